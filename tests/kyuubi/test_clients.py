"""Real clients (pyodbc, turbodbc, arrow-odbc, isql) through the driver and
the real Kyuubi gateways: every seed table, equal cell by cell to the oracle,
over binary and HTTP Thrift and with CUSTOM password authentication, in the
thrift and the Arrow result format."""
from __future__ import annotations

import subprocess

import arrow_odbc
import pyodbc
import pytest
import turbodbc

from conftest import ENDPOINTS, FORMATS
from values import SEED_TABLE_QUERIES, as_float32, mismatches

ALL_TYPES = "SELECT * FROM seed.all_types ORDER BY id"
PYODBC_QUERIES = [ALL_TYPES] + SEED_TABLE_QUERIES + ["SELECT * FROM seed.big_strings ORDER BY id"]
# turbodbc refuses binary columns; arrow-odbc and turbodbc bind text buffers
# of the reported column size, too small for seed.big_strings.s.
NO_BINARY = ("SELECT id, label, c_boolean, c_tinyint, c_smallint, c_int, c_bigint, c_float, c_double, "
             "c_decimal_38_0, c_decimal_38_18, c_decimal_10_2, c_string, c_varchar, c_char, c_date, "
             "c_timestamp, c_timestamp_ntz, c_interval_ym, c_interval_dt, c_array, c_array_string, "
             "c_map, c_struct FROM seed.all_types ORDER BY id")
BOUND_QUERIES = SEED_TABLE_QUERIES + ["SELECT id, n_chars FROM seed.big_strings ORDER BY id"]

CASES = [(e, f) for e in ENDPOINTS for f in FORMATS]
CASE_IDS = [f"{e}-{f}" for e, f in CASES]


def _float32_cells(result):
    as_float32(result.rows, result.columns)
    return result


def _check(rows, want, fmt):
    if fmt == "arrow":
        _float32_cells(want)
        as_float32(rows, want.columns)
    assert mismatches(rows, want) == []


def _pyodbc(dsn):
    return pyodbc.connect(f"DSN={dsn}")


def _turbodbc(dsn):
    return turbodbc.connect(dsn=dsn, turbodbc_options=turbodbc.make_options(read_buffer_size=turbodbc.Rows(3)))


ROW_CLIENTS = [("pyodbc", _pyodbc, q) for q in PYODBC_QUERIES] + \
              [("turbodbc", _turbodbc, q) for q in [NO_BINARY] + BOUND_QUERIES]


@pytest.mark.parametrize("endpoint, fmt", CASES, ids=CASE_IDS)
@pytest.mark.parametrize("client, connect, query", ROW_CLIENTS, ids=[f"{c}-{q}" for c, _, q in ROW_CLIENTS])
def test_rows_equal_oracle(dsn_of, oracle, endpoint, fmt, client, connect, query):
    want = oracle.query(query)
    c = connect(dsn_of(endpoint, fmt))
    try:
        cur = c.cursor()
        cur.execute(query)
        assert [d[0] for d in cur.description] == want.names
        _check([list(r) for r in cur.fetchall()], want, fmt)
    finally:
        c.close()


@pytest.mark.parametrize("endpoint, fmt", CASES, ids=CASE_IDS)
@pytest.mark.parametrize("query", [ALL_TYPES] + BOUND_QUERIES)
def test_arrow_odbc_equals_oracle(dsn_of, oracle, endpoint, fmt, query):
    want = _float32_cells(oracle.query(query))
    reader = arrow_odbc.read_arrow_batches_from_odbc(query, f"DSN={dsn_of(endpoint, fmt)}", batch_size=2)
    assert reader.schema.names == want.names
    batches = list(reader)
    rows = [list(r.values()) for b in batches for r in b.to_pylist()]
    assert mismatches(rows, want) == []
    assert [b.num_rows for b in batches] == [min(2, len(want.rows) - i) for i in range(0, len(want.rows), 2)]


def _isql_cell(cell, column: dict, fmt: str) -> str:
    if cell is None:
        return ""
    # From Arrow the driver renders a timestamp's fraction with at least one digit.
    if fmt == "arrow" and column["type"] == "TIMESTAMP_TYPE" and "." not in cell:
        return cell + ".0"
    return str(cell)


@pytest.mark.parametrize("endpoint, fmt", CASES, ids=CASE_IDS)
@pytest.mark.parametrize("query", ["SELECT * FROM seed.items ORDER BY id",
                                   "SELECT id, c_string, c_decimal_38_18, c_date, c_timestamp "
                                   "FROM seed.all_types WHERE id IN (1, 3, 6, 9) ORDER BY id"])
def test_isql_prints_the_oracles_cells(dsn_of, oracle, endpoint, fmt, query):
    want = oracle.query(query)
    p = subprocess.run(["isql", dsn_of(endpoint, fmt), "-b", "-d|"], input=(query + "\n").encode(),
                       capture_output=True, timeout=120, check=True)
    lines = p.stdout.decode("utf-8").strip().split("\n")
    assert lines == ["|".join(_isql_cell(c, col, fmt) for c, col in zip(row, want.columns)) for row in want.rows]


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_insert_reports_no_row_count(conn_str_of, endpoint):
    """Kyuubi's Spark engine reports no count of changed rows for INSERT."""
    c = pyodbc.connect(conn_str_of(endpoint, "thrift"), autocommit=True)
    try:
        cur = c.cursor()
        table = f"default.zyl_kyuubi_insert_{endpoint}"
        cur.execute(f"DROP TABLE IF EXISTS {table}")
        cur.execute(f"CREATE TABLE {table} (a INT, b STRING) USING parquet")
        cur.execute(f"INSERT INTO {table} VALUES (1, 'x'), (2, 'y'), (3, NULL)")
        inserted = cur.rowcount
        assert tuple(cur.execute(f"SELECT count(*), count(b) FROM {table}").fetchone()) == (3, 2)
        cur.execute(f"DROP TABLE {table}")
        assert inserted == -1
    finally:
        c.close()
