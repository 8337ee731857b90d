"""pyodbc's binary decimals against the driver and the real Spark Thrift Server.

With decimal_mode 'binary' pyodbc sets up the ARD record of every DECIMAL
column (SQLSetDescField SQL_DESC_TYPE = SQL_C_NUMERIC, SQL_DESC_PRECISION,
SQL_DESC_SCALE) and reads it with SQLGetData(SQL_ARD_TYPE); when that call
fails it quietly reads the text instead, so the tests also read the driver's
API trace to see that it did not. fast_executemany with setinputsizes naming
SQL_DECIMAL binds Decimals as SQL_C_NUMERIC arrays, their precision and
scale set on the APD.
"""
from __future__ import annotations

import decimal
import os
import subprocess
import sys
import textwrap

import pyodbc
import pytest

from values import SEED_TABLE_QUERIES, mismatches

SEED_QUERIES = ["SELECT * FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES

D = decimal.Decimal


@pytest.fixture(scope="module")
def conn(conn_str):
    c = pyodbc.connect(conn_str)
    c.decimal_mode = "binary"
    yield c
    c.close()


@pytest.mark.parametrize("query", SEED_QUERIES)
def test_binary_decimals_read_every_seed_table_equal_to_the_oracle(conn, oracle, query):
    assert conn.decimal_mode == "binary"
    want = oracle.query(query)
    cur = conn.cursor()
    cur.execute(query)
    got = [list(r) for r in cur.fetchall()]
    assert mismatches(got, want) == []


# Column 1 is the one the trace records on success; each query reads it
# and the rest through SQL_ARD_TYPE.
TRACED = [
    ("SELECT CAST('-12345.6789' AS DECIMAL(10,4)) a, CAST(NULL AS DECIMAL(5,2)) b, "
     "CAST('99999999999999999999999999999999999999' AS DECIMAL(38,0)) c, CAST('0.000001' AS DECIMAL(7,6)) d",
     [D("-12345.6789"), None, D("99999999999999999999999999999999999999"), D("0.000001")]),
    ("SELECT amount, id FROM VALUES (CAST('1.50' AS DECIMAL(18,2)), 1), (CAST('-0.01' AS DECIMAL(18,2)), 2), "
     "(CAST(NULL AS DECIMAL(18,2)), 3) AS t(amount, id) ORDER BY id",
     [D("1.50"), 1, D("-0.01"), 2, None, 3]),
]


@pytest.mark.parametrize("query, want", TRACED, ids=["mixed_scales_and_null", "rows"])
def test_binary_decimals_are_read_through_the_ard_per_the_api_trace(conn_str, tmp_path, query, want):
    # The API trace goes to zylodbc_debug.log in the temporary directory.
    log = tmp_path / "zylodbc_debug.log"
    script = textwrap.dedent("""
        import sys, pyodbc
        c = pyodbc.connect(sys.argv[1])
        c.decimal_mode = "binary"
        for row in c.cursor().execute(sys.argv[2]).fetchall():
            for v in row:
                print(repr(v))
    """)
    env = dict(os.environ, ZYL_APITRACE="1", TMPDIR=str(tmp_path))
    out = subprocess.run([sys.executable, "-c", script, conn_str, query], env=env, capture_output=True,
                         text=True, timeout=120, check=True).stdout
    got = [eval(line, {"Decimal": D}) for line in out.splitlines()]
    assert got == want
    assert [type(v) for v in got] == [type(v) for v in want]
    trace = log.read_text(errors="replace")
    set_type = [ln for ln in trace.splitlines() if "SQLSetDescField:" in ln and "field=1002 " in ln]
    assert set_type and all("ret=0" in ln for ln in set_type), set_type
    ard_reads = [ln for ln in trace.splitlines() if "SQLGetData:" in ln and "cType=-99 " in ln]
    assert ard_reads and all("ret=0" in ln for ln in ard_reads), ard_reads
    # No fallback to text for a decimal column.
    assert "cannot be converted to C type -99" not in trace


@pytest.fixture
def decimal_table(conn):
    name = f"default.zyl_pyodbc_decimals_{os.getpid()}"
    cur = conn.cursor()
    cur.execute(f"DROP TABLE IF EXISTS {name}")
    cur.execute(f"CREATE TABLE {name} (id BIGINT, amount DECIMAL(20,4)) USING parquet")
    yield name
    cur.execute(f"DROP TABLE IF EXISTS {name}")


AMOUNTS = [D("0"), D("1.5"), D("-1.2345"), D("9999999999999999.9999"), D("-9999999999999999.9999"),
           D("0.0001"), D("123"), None, D("42.10")]


def test_fast_executemany_of_decimals_with_setinputsizes_sql_decimal(conn, decimal_table):
    rows = [(k, a) for k, a in enumerate(AMOUNTS)]
    cur = conn.cursor()
    cur.fast_executemany = True
    cur.setinputsizes([(pyodbc.SQL_BIGINT, 0, 0), (pyodbc.SQL_DECIMAL, 20, 4)])
    cur.executemany(f"INSERT INTO {decimal_table} VALUES (?, ?)", rows)
    got = [tuple(r) for r in conn.cursor().execute(f"SELECT * FROM {decimal_table} ORDER BY id").fetchall()]
    assert got == rows
