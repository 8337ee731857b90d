"""turbodbc (row arrays with column-wise binding; rows, NumPy and Arrow
results) against the driver and the real Spark Thrift Server, through the
registered data source.

turbodbc connects with SQLDriverConnect, asks SQLGetFunctions, turns
autocommit off; per query it calls SQLPrepare, SQLNumParams, sets
SQL_ATTR_PARAMS_PROCESSED_PTR, SQLExecute, SQLNumResultCols and
SQLDescribeCol (twice per column), sets SQL_ATTR_ROW_ARRAY_SIZE, binds one
buffer per column with SQLBindCol (text: SQL_C_CHAR of column size + 1
bytes, or SQL_C_WCHAR of column size + 1 units with prefer_unicode), sets
SQL_ATTR_ROWS_FETCHED_PTR, SQLRowCount, then SQLFetchScroll until
SQL_NO_DATA. It ends the connection with SQLEndTran.
"""
from __future__ import annotations

import turbodbc
import pytest

from values import NEGATIVE_FRACTIONS_QUERY, SEED_TABLE_QUERIES, mismatches

ALL_TYPES_COLUMNS = (
    "id, label, c_boolean, c_tinyint, c_smallint, c_int, c_bigint, c_float, c_double, "
    "c_decimal_38_0, c_decimal_38_18, c_decimal_10_2, c_string, c_varchar, c_char, c_date, "
    "c_timestamp, c_timestamp_ntz, c_interval_ym, c_interval_dt, c_array, c_array_string, "
    "c_map, c_struct")

# Every seed table; turbodbc refuses binary columns (test_binary_columns_are_refused).
SEED_QUERIES = ([f"SELECT {ALL_TYPES_COLUMNS} FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES +
                ["SELECT id, n_chars FROM seed.big_strings ORDER BY id"])

# Row 2 of seed.all_types holds the year 1, which turbodbc's NumPy and Arrow
# results cannot hold (test_columnar_results_refuse_years_before_1400).
COLUMNAR_QUERIES = [q.replace(" ORDER BY id", " WHERE id <> 2 ORDER BY id")
                    if "all_types" in q else q for q in SEED_QUERIES]


def _rows(cur):
    return [list(r) for r in cur.fetchall()]


def _many(cur):
    out = []
    while True:
        chunk = cur.fetchmany(2)
        if not chunk:
            return out
        out.extend(list(r) for r in chunk)


def _numpy(cur):
    columns = [c.tolist() for c in cur.fetchallnumpy().values()]
    return [list(r) for r in zip(*columns)]


def _arrow(cur):
    return [list(r.values()) for r in cur.fetchallarrow().to_pylist()]


FETCHES = {"fetchall": _rows, "fetchmany": _many, "fetchallnumpy": _numpy,
           "fetchallarrow": _arrow}


def _connect(dsn, **options):
    return turbodbc.connect(dsn=dsn, turbodbc_options=turbodbc.make_options(**options))


@pytest.fixture(scope="module")
def conn(dsn):
    c = _connect(dsn, read_buffer_size=turbodbc.Rows(3))
    yield c
    c.close()


def _check(conn, oracle, query, fetch):
    want = oracle.query(query)
    cur = conn.cursor()
    cur.execute(query)
    assert [d[0] for d in cur.description] == want.names
    assert mismatches(FETCHES[fetch](cur), want) == []
    cur.close()


@pytest.mark.parametrize("fetch", ["fetchall", "fetchmany"])
@pytest.mark.parametrize("query", SEED_QUERIES)
def test_rows_equal_oracle(conn, oracle, query, fetch):
    _check(conn, oracle, query, fetch)


@pytest.mark.parametrize("fetch", ["fetchallnumpy", "fetchallarrow"])
@pytest.mark.parametrize("query", COLUMNAR_QUERIES)
def test_columnar_results_equal_oracle(conn, oracle, query, fetch):
    _check(conn, oracle, query, fetch)


@pytest.mark.parametrize("fetch", list(FETCHES))
def test_negative_fractions_equal_oracle(conn, oracle, fetch):
    """turbodbc binds DECIMAL(38,38) as text of precision + 2 characters and
    DECIMAL(1,1) as a double: -0.99999999999999999999999999999999999999 and
    -0.00000000000000000000000000000000000001 arrive whole."""
    _check(conn, oracle, NEGATIVE_FRACTIONS_QUERY, fetch)


@pytest.mark.parametrize("fetch", ["fetchallnumpy", "fetchallarrow"])
@pytest.mark.parametrize("column", ["c_date", "c_timestamp"])
def test_columnar_results_refuse_years_before_1400(conn, fetch, column):
    cur = conn.cursor()
    cur.execute(f"SELECT {column} FROM seed.all_types WHERE id = 2")
    with pytest.raises(Exception, match=r"Year is out of valid range: 1400\.\.9999"):
        FETCHES[fetch](cur)


def test_binary_columns_are_refused(conn):
    cur = conn.cursor()
    with pytest.raises(RuntimeError) as e:
        cur.execute("SELECT id, c_binary FROM seed.all_types")
    assert str(e.value).endswith(
        "Unsupported type identifier for column c_binary @ NULLABLE SQL_VARBINARY "
        "(precision 1024, scale 0))")


BIG = {1: "abcdefghij" * 12000, 2: "é😀" * 30000, 3: "x" * 1048576}


def _cut_utf8(text, size):
    return text.encode()[:size].decode(errors="ignore")


def _cut_utf16(text, units):
    return text.encode("utf-16-le")[:2 * units].decode("utf-16-le", errors="ignore")


@pytest.mark.parametrize("options, cut", [
    ({}, lambda s: _cut_utf8(s, 1024)),
    ({"varchar_max_character_limit": 2_000_000, "limit_varchar_results_to_max": True},
     lambda s: _cut_utf8(s, 1024)),
    ({"varchar_max_character_limit": 100, "limit_varchar_results_to_max": True},
     lambda s: _cut_utf8(s, 100)),
    ({"prefer_unicode": True}, lambda s: _cut_utf16(s, 1024)),
], ids=["default", "limit_above", "limit_100", "prefer_unicode"])
@pytest.mark.parametrize("fetch", ["fetchall", "fetchmany", "fetchallnumpy"])
def test_big_strings_come_back_cut_to_the_reported_size(dsn, options, cut, fetch):
    """turbodbc sizes its text buffers from the reported column size (STRING
    1024), or lower with limit_varchar_results_to_max, and no option raises
    them. The driver fills each buffer, reports the full length and 01004;
    turbodbc takes the part that fitted (bytes of UTF-8, or UTF-16 units with
    prefer_unicode), without an error or a warning."""
    c = _connect(dsn, **options)
    try:
        cur = c.cursor()
        cur.execute("SELECT id, s FROM seed.big_strings ORDER BY id")
        got = {r[0]: r[1] for r in FETCHES[fetch](cur)}
    finally:
        c.close()
    assert got == {k: cut(v) for k, v in BIG.items()}
    assert all(len(got[k]) < len(BIG[k]) for k in BIG)
