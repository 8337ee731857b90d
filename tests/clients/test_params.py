"""Statements with parameters, as applications write them, against the driver
and the real Spark Thrift Server: pyodbc execute with parameters and
executemany (row by row, and fast_executemany's parameter arrays), pandas
read_sql(params=) and executemany inserts of a frame, and arrow-odbc's
inserter. Values come back exactly as they were bound.

pyodbc binds str as SQL_C_WCHAR / SQL_WVARCHAR (long ones as data at
execution, put in pieces), int as SQL_C_SBIGINT, float as SQL_C_DOUBLE,
Decimal as SQL_C_CHAR / SQL_NUMERIC with the value's precision and scale,
bytes as SQL_C_BINARY, date and datetime as their ODBC structures.
fast_executemany binds every column as an array and executes once.
"""
from __future__ import annotations

import datetime
import decimal
import math
import os
import random
import struct
import subprocess
import sys
import time

import arrow_odbc
import pandas as pd
import pyarrow as pa
import pyodbc
import pytest

SEED = int(os.environ.get("ZYL_PARAM_SEED", time.time_ns() % 2**32))
PIECES = ["'", "\\", "\\'", "\\\\'", "''", '"', "`", "${", "}", "${env:HOME}", "${x}", "$", "{",
          "--", "/*", "*/", "\n", "\r\n", "\t", " ", ";", "?", "%", "_", "\\u0041", "\\n", "\x00",
          "é", "€", "😀", "𐍈", " OR 1=1", "DROP TABLE x", "a", "Z", "0"]


@pytest.fixture(scope="module")
def conn(conn_str):
    c = pyodbc.connect(conn_str, autocommit=True)
    yield c
    c.close()


@pytest.fixture
def rng():
    print(f"ZYL_PARAM_SEED={SEED}")
    return random.Random(SEED)


def random_string(rng: random.Random) -> str:
    return "".join(rng.choice(PIECES) for _ in range(rng.randint(0, 24)))


def select_markers(n: int) -> str:
    return "SELECT " + ", ".join("?" for _ in range(n))


def round_trip(conn, values):
    row = conn.cursor().execute(select_markers(len(values)), *values).fetchone()
    return list(row)


def test_random_strings_come_back_exactly(conn, rng):
    for _ in range(30):
        values = [random_string(rng) for _ in range(100)]
        assert round_trip(conn, values) == values, f"seed {SEED}"


def test_one_mebibyte_string_comes_back_whole(conn, rng):
    big = ""
    while len(big) < 1 << 20:
        big += random_string(rng) + "abcdefghijklmnopqrstuvwxyz"
    big = big[: 1 << 20]
    assert round_trip(conn, [big, "after"]) == [big, "after"]


def test_doubles_come_back_bit_exact(conn, rng):
    values = [0.0, -0.0, 5e-324, 1.7976931348623157e308, 0.1, 1 / 3, math.inf, -math.inf]
    while len(values) < 1000:
        d = struct.unpack("d", struct.pack("Q", rng.getrandbits(64)))[0]
        if math.isfinite(d):
            values.append(d)
    for at in range(0, len(values), 100):
        chunk = values[at:at + 100]
        got = round_trip(conn, chunk)
        assert [struct.pack("d", g) for g in got] == [struct.pack("d", v) for v in chunk], f"seed {SEED}"
    assert math.isnan(round_trip(conn, [math.nan])[0])


def test_decimals_at_every_scale(conn, rng):
    for scale in range(0, 39):
        values = []
        for k in range(10):
            int_digits = rng.randint(1 if scale < 38 else 0, 38 - scale) if k else 38 - scale
            digits = "".join(rng.choice("0123456789") for _ in range(int_digits)) or "0"
            frac = "".join(rng.choice("0123456789") for _ in range(scale))
            text = ("-" if rng.random() < 0.5 else "") + digits + ("." + frac if scale else "")
            values.append(decimal.Decimal(text))
        assert round_trip(conn, values) == values, f"scale {scale} seed {SEED}"


@pytest.mark.parametrize("value", [
    datetime.date(1, 1, 1), datetime.date(9999, 12, 31), datetime.date(1582, 10, 4),
    datetime.date(2024, 2, 29),
    # pyodbc cuts a datetime's fraction to the digits the driver's type
    # information promises for timestamps: every microsecond must survive.
    datetime.datetime(1, 1, 1, 0, 0, 0), datetime.datetime(1, 1, 1, 0, 0, 0, 1),
    datetime.datetime(9999, 12, 31, 23, 59, 59, 999999),
    datetime.datetime(1970, 1, 1, 0, 0, 1, 500000), datetime.datetime(2024, 11, 3, 0, 59, 59, 123456),
    datetime.datetime(1969, 12, 31, 23, 59, 59, 10),
    b"", b"\x00\xff'\\", bytes(range(256)),
    True, False, None, -(2**63), 2**63 - 1, "",
], ids=repr)
def test_typed_values_come_back_as_bound(conn, value):
    got = round_trip(conn, [value])[0]
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize("value", [
    "' OR 1=1 --", "' OR '1'='1", "\\'", "\\\\'", "'; DROP TABLE seed.items; --", "') OR 1=1 --",
    "*/ OR 1=1 /*", "apple' --", "apple\\' OR name = 'apple", "${hiveconf:spark.sql.shuffle.partitions}",
    "${env:HOME}", "${system:user.name}", "$' '{x}", '" OR ""="', "` OR 1=1 --", "'\n-- ", "?",
])
def test_injection_values_stay_data(conn, value):
    cur = conn.cursor()
    assert cur.execute("SELECT count(*) FROM seed.items WHERE name = ?", value).fetchone()[0] == 0
    assert cur.execute("SELECT ?", value).fetchone()[0] == value


def test_markers_inside_literals_comments_and_identifiers_are_left_alone(conn):
    cur = conn.cursor()
    cur.execute("SELECT '?' AS a, ? AS `?`, \"?\" AS c /* ? */ -- ?\n", "v")
    assert [d[0] for d in cur.description] == ["a", "?", "c"]
    assert list(cur.fetchone()) == ["?", "v", "?"]


def test_unbound_marker_is_refused_by_pyodbc_before_it_reaches_the_server(conn):
    with pytest.raises(pyodbc.Error, match="2 parameter markers"):
        conn.cursor().execute("SELECT ?, ?", 1)


@pytest.fixture
def table(conn):
    name = f"default.zyl_params_py_{os.getpid()}"
    cur = conn.cursor()
    cur.execute(f"DROP TABLE IF EXISTS {name}")
    cur.execute(f"CREATE TABLE {name} (id BIGINT, name STRING, amount DECIMAL(18,2), d DATE, "
                f"ts TIMESTAMP, x DOUBLE) USING parquet")
    yield name
    cur.execute(f"DROP TABLE IF EXISTS {name}")


def make_rows(rng, n):
    rows = []
    for k in range(n):
        rows.append((k, random_string(rng) if k % 9 else None,
                     decimal.Decimal(f"{rng.randint(-10**15, 10**15)}.{rng.randint(0, 99):02d}"),
                     datetime.date(1 + k % 9999, 1 + k % 12, 1 + k % 28),
                     datetime.datetime(2000 + k % 30, 1 + k % 12, 1 + k % 28, k % 24, k % 60, k % 60,
                                       rng.randint(0, 999999) if k % 7 else 0),
                     rng.uniform(-1e300, 1e300)))
    return rows


def read_back(conn, table):
    return [tuple(r) for r in conn.cursor().execute(f"SELECT * FROM {table} ORDER BY id").fetchall()]


@pytest.mark.parametrize("fast", [False, True], ids=["row_by_row", "fast_executemany"])
def test_executemany_inserts_every_row(conn, table, rng, fast):
    rows = make_rows(rng, 40 if not fast else 2000)
    cur = conn.cursor()
    cur.fast_executemany = fast
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?)", rows)
    assert read_back(conn, table) == rows, f"seed {SEED}"


def test_pandas_read_sql_with_params_and_a_frame_inserted(conn, table, rng):
    rows = make_rows(rng, 300)
    frame = pd.DataFrame(rows, columns=["id", "name", "amount", "d", "ts", "x"])
    cur = conn.cursor()
    cur.fast_executemany = True
    # What DataFrame.to_sql does with a DB-API connection: one executemany.
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?)",
                    list(frame.astype(object).where(frame.notna(), None).itertuples(index=False, name=None)))
    got = pd.read_sql(f"SELECT * FROM {table} WHERE id >= ? AND id < ? AND (name <> ? OR name IS NULL) ORDER BY id",
                      conn, params=[10, 20, "no such name"], coerce_float=False)
    want = frame[(frame.id >= 10) & (frame.id < 20)].reset_index(drop=True)

    def cells(f):
        return list(f.astype(object).where(f.notna(), None).itertuples(index=False, name=None))

    assert cells(got) == cells(want)


def test_arrow_odbc_inserter_writes_every_row(conn, conn_str, table, rng):
    n = 1000
    ids = list(range(n))
    names = [random_string(rng) if k % 5 else None for k in ids]
    xs = [rng.uniform(-1e9, 1e9) for _ in ids]
    days = [datetime.date(1970, 1, 1) + datetime.timedelta(days=k * 37) for k in ids]
    # Afternoons: a wall time in a daylight-saving gap of the session's time
    # zone is not a timestamp the server can hold.
    stamps = [datetime.datetime(1970, 1, 1, 12) + datetime.timedelta(days=k * 37,
                                                                      microseconds=rng.randint(0, 43_199_999_999))
              for k in ids]
    batch = pa.record_batch([pa.array(ids, pa.int64()), pa.array(names, pa.string()), pa.array(days, pa.date32()),
                             pa.array(stamps, pa.timestamp("us")), pa.array(xs, pa.float64())],
                            names=["id", "name", "d", "ts", "x"])
    reader = pa.RecordBatchReader.from_batches(batch.schema, [batch])
    arrow_odbc.insert_into_table(reader, chunk_size=300, table=table, connection_string=conn_str)
    got = conn.cursor().execute(f"SELECT id, name, d, ts, x FROM {table} ORDER BY id").fetchall()
    assert [tuple(r) for r in got] == list(zip(ids, names, days, stamps, xs))


@pytest.mark.parametrize("wiretrace", [False, True], ids=["trace_off", "wire_trace_on"])
def test_log_shows_markers_and_types_never_the_values(tmp_path, conn_str, wiretrace):
    """The always-on driver log names each parameter's type and length; a
    value, even in a statement the server refuses, never reaches it. The
    debug trace has it only when the user turns the wire trace on."""
    log = tmp_path / "driver.log"
    secret = "s3cr3t-value-7f2c"
    script = (
        "import pyodbc, sys\n"
        f"c = pyodbc.connect({conn_str!r}, autocommit=True)\n"
        "cur = c.cursor()\n"
        f"assert cur.execute('SELECT ?', {secret!r}).fetchone()[0] == {secret!r}\n"
        "try:\n"
        f"    cur.execute('SELECT ? FROM no_such_table_zyl', {secret!r})\n"
        "except pyodbc.Error as e:\n"
        "    print('refused', e)\n"
    )
    env = dict(os.environ, SPARK_LOG_FILE=str(log), TMPDIR=str(tmp_path))
    env.pop("ZYL_WIRETRACE", None)
    if wiretrace:
        env["ZYL_WIRETRACE"] = "1"
    out = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert "refused" in out.stdout
    text = log.read_text(errors="replace")
    assert "parameter marker" in text and "SELECT ? FROM no_such_table_zyl" in text
    assert secret not in text
    trace = tmp_path / "zylodbc_debug.log"
    traced = trace.read_text(errors="replace") if trace.exists() else ""
    assert (f"SELECT '{secret}'" in traced) == wiretrace
