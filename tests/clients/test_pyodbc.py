"""pyodbc against the driver and the real Spark Thrift Server.

pyodbc connects with SQLDriverConnectW, turns autocommit off, asks
SQLGetInfo for SQL_DRIVER_ODBC_VER, SQL_DESCRIBE_PARAMETER,
SQL_NEED_LONG_DATA_LEN and SQL_DBMS_NAME and SQLGetTypeInfo for four types
(refused by the driver manager: the driver does not export it; pyodbc then
keeps its defaults). It executes with SQLExecDirectW, describes with
SQLDescribeColW and SQLColAttribute(SQL_DESC_UNSIGNED), binds nothing and
reads every text column as SQL_C_WCHAR through SQLGetData, in growing pieces
for long values.
"""
from __future__ import annotations

import datetime
import decimal
import resource

import pyodbc
import pytest

from values import SEED_TABLE_QUERIES, mismatches

SEED_QUERIES = (["SELECT * FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES +
                ["SELECT * FROM seed.big_strings ORDER BY id"])


@pytest.fixture(scope="module")
def conn(conn_str):
    c = pyodbc.connect(conn_str)
    yield c
    c.close()


@pytest.mark.parametrize("query", SEED_QUERIES)
def test_fetchall_equals_oracle(conn, oracle, query):
    want = oracle.query(query)
    cur = conn.cursor()
    cur.execute(query)
    assert [d[0] for d in cur.description] == want.names
    got = [list(r) for r in cur.fetchall()]
    assert mismatches(got, want) == []


def test_connect_through_dsn(dsn):
    c = pyodbc.connect(f"DSN={dsn}")
    try:
        assert c.cursor().execute("SELECT 'Grüße 😀'").fetchone()[0] == "Grüße 😀"
        assert c.getinfo(pyodbc.SQL_DBMS_NAME) == "Apache Spark"
    finally:
        c.close()


@pytest.mark.parametrize("info, expected", [
    (pyodbc.SQL_DBMS_NAME, "Apache Spark"),
    (pyodbc.SQL_DRIVER_ODBC_VER, "03.80"),
    (pyodbc.SQL_IDENTIFIER_QUOTE_CHAR, "`"),
    (pyodbc.SQL_CATALOG_NAME_SEPARATOR, "."),
    (pyodbc.SQL_DATABASE_NAME, "default"),
    (pyodbc.SQL_SERVER_NAME, "127.0.0.1"),
    (pyodbc.SQL_CURSOR_COMMIT_BEHAVIOR, 1),
    (pyodbc.SQL_MAX_COLUMN_NAME_LEN, 128),
    (pyodbc.SQL_GETDATA_EXTENSIONS, 3),  # any column, any order; no block (no SQLSetPos)
])
def test_getinfo(conn, info, expected):
    assert conn.getinfo(info) == expected


# What the driver reports for each column type of seed.all_types.
DESCRIPTION = {
    "id": (int, 10, 0),
    "c_boolean": (bool, 1, 0),
    "c_tinyint": (int, 3, 0),
    "c_bigint": (int, 19, 0),
    "c_double": (float, 15, 0),
    "c_decimal_10_2": (decimal.Decimal, 10, 2),
    "c_decimal_38_18": (decimal.Decimal, 38, 18),
    "c_string": (str, 1024, 0),
    "c_varchar": (str, 4000, 0),
    "c_char": (str, 255, 0),
    "c_binary": (bytearray, 1024, 0),
    "c_date": (datetime.date, 10, 0),
    "c_timestamp": (datetime.datetime, 26, 6),
    "c_array": (str, 4000, 0),
}


def test_description(conn):
    cur = conn.cursor()
    cur.execute("SELECT * FROM seed.all_types WHERE id = 1")
    desc = {d[0]: d for d in cur.description}
    for name, (type_code, size, scale) in DESCRIPTION.items():
        d = desc[name]
        assert (d[1], d[3], d[5]) == (type_code, size, scale), name
        assert d[6] is True


def test_long_values_through_small_wide_pieces(conn):
    """Values far longer than pyodbc's first 4096-byte piece, with pairs of
    UTF-16 units (U+1F600) across every piece boundary."""
    cur = conn.cursor()
    cur.execute("SELECT id, s, n_chars FROM seed.big_strings ORDER BY id")
    rows = cur.fetchall()
    assert rows[0][1] == "abcdefghij" * 12000
    assert rows[1][1] == "é😀" * 30000
    assert rows[2][1] == "x" * 1048576
    assert [len(r[1]) for r in rows] == [r[2] for r in rows]


def test_query_text_with_characters_outside_the_bmp(conn):
    cur = conn.cursor()
    cur.execute("SELECT '😀🎉 é' AS `列😀`, length('😀🎉 é')")
    row = cur.fetchone()
    assert row[0] == "😀🎉 é"
    assert row[1] == 4
    # The column name loses its supplementary character on the way out.
    assert cur.description[0][0] == "列"


def _rss_kb() -> int:
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss


def test_fetchmany_ten_million_rows_in_bounded_memory(conn):
    cur = conn.cursor()
    cur.execute("SELECT c_bigint, c_int FROM seed.gen_10m_narrow")
    count = total = 0
    rss_after_first_million = None
    while True:
        rows = cur.fetchmany(20000)
        if not rows:
            break
        for a, b in rows:
            total += a
            assert b == a % 1000000
        count += len(rows)
        if rss_after_first_million is None and count >= 1_000_000:
            rss_after_first_million = _rss_kb()
    n = 10_000_000
    assert count == n
    assert total == n * (n - 1) // 2
    grown_mb = (_rss_kb() - rss_after_first_million) / 1024
    assert grown_mb < 64, f"resident memory grew {grown_mb:.0f} MB over 9 million rows"


def test_pandas_read_sql(conn, oracle):
    import pandas  # noqa: PLC0415

    query = "SELECT id, name, price FROM seed.items ORDER BY id"
    want = oracle.query(query)
    df = pandas.read_sql(query, conn)
    assert list(df.columns) == want.names
    got = [[None if pandas.isna(v) else v for v in row] for row in df.itertuples(index=False)]
    assert mismatches(got, want) == []
