"""LibreOffice (headless, driven over Python-UNO) reading the test Spark Thrift
Server through the driver and a unixODBC data source, as its users do: the
table list of a Base data source, a query's and a table's rows browsed
through a row set, and both imported into a Calc sheet. Every row must
arrive, with the values PySpark computes."""
from __future__ import annotations

import datetime
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pyodbc
import pytest

from values import SEED_TABLE_QUERIES, mismatches

# python3-uno installs the bridge for the system interpreter.
for p in ("/usr/lib/python3/dist-packages", "/usr/lib/libreoffice/program"):
    if p not in sys.path:
        sys.path.append(p)
import uno  # noqa: E402
from com.sun.star.beans import PropertyValue  # noqa: E402

SOFFICE = "/usr/lib/libreoffice/program/soffice.bin"
PORT = int(os.environ.get("ZYL_LIBREOFFICE_PORT", "24101"))
DATA_SOURCE = "zyl_spark_lo"

# (what LibreOffice opens, command type, the query whose rows it must show).
# Command types: 0 a table, 2 an SQL command.
SOURCES = [
    ("SELECT id, name, price FROM seed.items ORDER BY id", 2,
     "SELECT id, name, price FROM seed.items ORDER BY id"),
    ("SELECT id, name FROM seed_alt.items WHERE id > 0 ORDER BY id", 2,
     "SELECT id, name FROM seed_alt.items WHERE id > 0 ORDER BY id"),
    # More rows than one batch of the server.
    ("SELECT c_bigint FROM seed.gen_10m_narrow WHERE c_bigint < 25000", 2,
     "SELECT c_bigint FROM seed.gen_10m_narrow WHERE c_bigint < 25000"),
    ("seed.items", 0, "SELECT id, name, price FROM seed.items"),
    ("seed_alt.items", 0, "SELECT id, name, price, in_stock FROM seed_alt.items"),
    ("seed.odd_names", 0, "SELECT * FROM seed.odd_names"),
]


def prop(name, value):
    p = PropertyValue()
    p.Name = name
    p.Value = value
    return p


@pytest.fixture(scope="module")
def office(odbc_config, dsn):
    """A headless soffice with its own profile, listening on PORT; the UNO
    component context of a connection to it. Stopped by its pid."""
    if not os.path.exists(SOFFICE):
        pytest.fail(f"{SOFFICE} missing: scripts/install-deps installs LibreOffice", pytrace=False)
    profile = tempfile.mkdtemp(prefix="zyl-lo-profile-")

    def start():
        return subprocess.Popen(
            [SOFFICE, "--headless", "--invisible", "--norestore", "--nologo", "--nodefault",
             f"-env:UserInstallation=file://{profile}",
             f"--accept=socket,host=127.0.0.1,port={PORT};urp;StarOffice.ComponentContext"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)

    proc = start()
    local = uno.getComponentContext()
    resolver = local.ServiceManager.createInstanceWithContext(
        "com.sun.star.bridge.UnoUrlResolver", local)
    ctx = None
    deadline = time.monotonic() + 90
    while ctx is None:
        try:
            ctx = resolver.resolve(
                f"uno:socket,host=127.0.0.1,port={PORT};urp;StarOffice.ComponentContext")
        except Exception:
            # A fresh profile makes the first start exit with 81 (restart).
            if proc.poll() == 81:
                proc = start()
            elif proc.poll() is not None or time.monotonic() > deadline:
                proc.kill()
                pytest.fail("soffice did not accept a UNO connection", pytrace=False)
            time.sleep(0.5)
    # A registered Base data source over the unixODBC data source.
    smgr = ctx.ServiceManager
    dbctx = smgr.createInstanceWithContext("com.sun.star.sdb.DatabaseContext", ctx)
    ds = dbctx.createInstance()
    ds.URL = f"sdbc:odbc:{dsn}"
    odb = os.path.join(profile, "spark.odb")
    ds.DatabaseDocument.storeAsURL(uno.systemPathToFileUrl(odb), ())
    if dbctx.hasByName(DATA_SOURCE):
        dbctx.revokeObject(DATA_SOURCE)
    dbctx.registerObject(DATA_SOURCE, dbctx.getByName(uno.systemPathToFileUrl(odb)))
    yield ctx
    try:
        smgr.createInstanceWithContext("com.sun.star.frame.Desktop", ctx).terminate()
    except Exception:
        pass
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    shutil.rmtree(profile, ignore_errors=True)


@pytest.fixture(scope="module")
def lo_conn(office):
    dbctx = office.ServiceManager.createInstanceWithContext("com.sun.star.sdb.DatabaseContext", office)
    conn = dbctx.getByName(DATA_SOURCE).getConnection("", "")
    yield conn
    conn.close()


def oracle_rows(oracle, sql):
    return oracle.query(sql)


def lo_text(v):
    """The oracle's cell as LibreOffice's row set gives it as text."""
    if v is None:
        return None
    if isinstance(v, bool):
        return "1" if v else "0"
    return str(v)


def rowset_rows(office, lo_conn, command, command_type):
    rs = office.ServiceManager.createInstanceWithContext("com.sun.star.sdb.RowSet", office)
    rs.ActiveConnection = lo_conn
    rs.CommandType = command_type
    rs.Command = command
    rs.execute()
    ncols = rs.Columns.Count
    rows = []
    while rs.next():
        rows.append([None if (rs.getString(i + 1) == "" and rs.wasNull()) else rs.getString(i + 1)
                     for i in range(ncols)])
    names = list(rs.Columns.ElementNames)
    rs.dispose()
    return names, rows


@pytest.mark.parametrize("command, command_type, oracle_sql", SOURCES,
                         ids=[s[0] for s in SOURCES])
def test_row_set_shows_every_row(office, lo_conn, oracle, command, command_type, oracle_sql):
    res = oracle_rows(oracle, oracle_sql)
    names, rows = rowset_rows(office, lo_conn, command, command_type)
    assert len(rows) == len(res.rows), (command, rows)
    assert names == [c["name"] for c in res.columns]
    # Every cell, as LibreOffice's text of it, order of rows ignored.
    assert sorted(rows, key=repr) == sorted(([lo_text(v) for v in r] for r in res.rows), key=repr)


def calc_import(office, command, command_type):
    """Data > Import into a new Calc sheet: the cells of the used area."""
    smgr = office.ServiceManager
    desktop = smgr.createInstanceWithContext("com.sun.star.frame.Desktop", office)
    doc = desktop.loadComponentFromURL("private:factory/scalc", "_blank", 0, (prop("Hidden", True),))
    try:
        sheet = doc.Sheets.getByIndex(0)
        mode = uno.Enum("com.sun.star.sheet.DataImportMode", "SQL" if command_type == 2 else "TABLE")
        sheet.getCellRangeByName("A1").doImport((
            prop("DatabaseName", DATA_SOURCE), prop("SourceType", mode),
            prop("SourceObject", command), prop("IsNative", True)))
        cursor = sheet.createCursor()
        cursor.gotoEndOfUsedArea(False)
        last_col = cursor.RangeAddress.EndColumn
        last_row = cursor.RangeAddress.EndRow
        data = sheet.getCellRangeByPosition(0, 0, last_col, last_row).DataArray
        return [list(r) for r in data]
    finally:
        doc.close(True)


def sheet_value(v):
    """A cell of the sheet or of the oracle, compared as Calc holds it."""
    if v is None or v == "":
        return ""
    if isinstance(v, bool):
        return 1.0 if v else 0.0
    try:
        return round(float(v), 9)
    except (TypeError, ValueError):
        return str(v)


@pytest.mark.parametrize("command, command_type, oracle_sql", SOURCES,
                         ids=[s[0] for s in SOURCES])
def test_calc_import_has_every_row(office, oracle, command, command_type, oracle_sql):
    res = oracle_rows(oracle, oracle_sql)
    cells = calc_import(office, command, command_type)
    header, body = cells[0], cells[1:]
    assert [str(h) for h in header] == [c["name"] for c in res.columns]
    assert len(body) == len(res.rows), body
    # Every cell: Calc keeps numbers as numbers, text as text, NULL empty.
    got = sorted(([sheet_value(v) for v in r] for r in body), key=repr)
    want = sorted(([sheet_value(v) for v in r] for r in res.rows), key=repr)
    assert got == want


def spark_tables(conn_str):
    """Spark's own list: SHOW TABLES in every database, as schema.table."""
    c = pyodbc.connect(conn_str, autocommit=True)
    try:
        cur = c.cursor()
        dbs = [r[0] for r in cur.execute("SHOW DATABASES").fetchall()]
        names = set()
        for db in dbs:
            for r in cur.execute(f"SHOW TABLES IN `{db}`").fetchall():
                if not r.isTemporary:
                    names.add(f"{db}.{r.tableName}")
        return names
    finally:
        c.close()


def test_base_table_list_is_sparks(lo_conn, conn_str):
    # Other suites create and drop tables of their own meanwhile: the seed
    # databases are compared exactly, and every seed table must be listed.
    listed = set(lo_conn.getTables().ElementNames)
    own = spark_tables(conn_str)
    seed = lambda names: {n for n in names if n.split(".")[0] in ("seed", "seed_alt")}  # noqa: E731
    assert seed(listed) == seed(own)
    assert {"seed.items", "seed.all_types", "seed.v_all_types", "seed_alt.items"} <= listed


# --- Scrolling a result set of the driver itself -------------------------
# A statement of the connection (not a row set, which caches rows of its own)
# asks for a scrollable, read-only result (LibreOffice asks for a
# keyset-driven, insensitive cursor and gets the static one): every move
# below reaches the driver as SQLFetchScroll with its orientation, and
# refreshRow as SQLFetchScroll(SQL_FETCH_RELATIVE, 0). Before it moves,
# LibreOffice reads SQL_STATIC_CURSOR_ATTRIBUTES2; without an exact cursor
# row count and no holes for deleted rows it would count rows itself and
# return to them by bookmark, which a result without bookmarks cannot do.
SCROLL_INSENSITIVE = 1004
READ_ONLY = 1007
# LibreOffice reads a VARCHAR value with SQL_C_CHAR in pieces of 2048 bytes
# and decodes each piece on its own, so a character whose UTF-8 bytes span
# two pieces turns into replacement characters. Of seed.big_strings it holds
# the ASCII rows only; row 2 is 60 000 multi-byte characters.
SCROLL_QUERIES = (["SELECT * FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES +
                  ["SELECT * FROM seed.big_strings WHERE id <> 2 ORDER BY id"])


def lo_value(rs, meta, i):
    """Column i of the current row through the getter LibreOffice offers for
    its SDBC type, as a Python value values.same() compares."""
    t = meta.getColumnType(i)
    if t in (-7, 16):  # BIT, BOOLEAN
        v = rs.getBoolean(i)
    elif t in (-6, 5, 4, -5):  # TINYINT .. BIGINT
        v = rs.getLong(i)
    elif t in (6, 7, 8):  # FLOAT, REAL, DOUBLE
        v = rs.getDouble(i)
    elif t == 91:  # DATE
        v = rs.getDate(i)
    elif t == 93:  # TIMESTAMP
        v = rs.getTimestamp(i)
    elif t in (-2, -3, -4):  # BINARY, VARBINARY, LONGVARBINARY
        v = bytes(rs.getBytes(i).value)
    else:
        v = rs.getString(i)
    if rs.wasNull():
        return None
    if t == 91:
        return datetime.date(v.Year, v.Month, v.Day)
    if t == 93:
        return datetime.datetime(v.Year, v.Month, v.Day, v.Hours, v.Minutes, v.Seconds,
                                 v.NanoSeconds // 1000)
    return v


def scroll_plan(n):
    """The moves the test makes over a result of n rows, each with the row it
    must then stand on (0 before the first, n + 1 after the last): backwards
    from the end, jumps by absolute position in both directions, relative
    steps and first/last."""
    plan = [("last", None, n)]
    plan += [("previous", None, r) for r in range(n - 1, 0, -1)]
    plan += [("previous", None, 0)]
    plan += [("absolute", r, r) for r in range(n, 0, -1)]
    plan += [("absolute", r, r) for r in range(1, n + 1, 2)]
    plan += [("first", None, 1)]
    plan += [("relative", 2, min(3, n + 1)), ("relative", -1, min(2, n + 1))]
    plan += [("absolute", -1, n), ("relative", 1, n + 1), ("previous", None, n),
             ("absolute", n + 1, n + 1)]
    return plan


@pytest.mark.parametrize("query", SCROLL_QUERIES)
def test_scrolled_result_equals_oracle(lo_conn, oracle, query):
    want = oracle.query(query)
    n = len(want.rows)
    st = lo_conn.createStatement()
    st.ResultSetType = SCROLL_INSENSITIVE
    st.ResultSetConcurrency = READ_ONLY
    rs = st.executeQuery(query)
    try:
        meta = rs.getMetaData()
        ncols = meta.getColumnCount()
        assert [meta.getColumnName(i + 1) for i in range(ncols)] == want.names
        got = {}
        for move, arg, row in scroll_plan(n):
            where = (move, arg, row)
            ok = getattr(rs, move)() if arg is None else getattr(rs, move)(arg)
            assert ok == (1 <= row <= n), where
            if not ok:
                assert (rs.isBeforeFirst(), rs.isAfterLast()) == (row == 0, row == n + 1), where
                continue
            assert rs.getRow() == row, where
            values = [lo_value(rs, meta, i + 1) for i in range(ncols)]
            # Read again after the row is fetched anew from the cursor.
            rs.refreshRow()
            assert rs.getRow() == row, where
            again = [lo_value(rs, meta, i + 1) for i in range(ncols)]
            one = type(want)(want.query, want.columns, [want.rows[row - 1]])
            assert mismatches([values], one) == [], where
            assert mismatches([again], one) == [], where
            got[row] = values
        assert sorted(got) == list(range(1, n + 1))
    finally:
        rs.close()
        st.close()
