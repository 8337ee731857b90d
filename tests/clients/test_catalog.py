"""pyodbc's catalog calls against the test Spark Thrift Server: tables,
columns, type information and the metadata Spark has nothing to report for,
and what pyodbc reads from SQLGetTypeInfo when it connects."""
from __future__ import annotations

import pyodbc
import pytest


@pytest.fixture(scope="module")
def conn(conn_str):
    c = pyodbc.connect(conn_str, autocommit=True)
    yield c
    c.close()


def test_tables_of_a_schema(conn):
    rows = conn.cursor().tables(schema="seed", table="%").fetchall()
    names = {r.table_name: r.table_type for r in rows}
    assert names["items"] == "TABLE"
    assert names["v_all_types"] == "VIEW"
    assert {"all_types", "wide_table", "big_strings", "odd_names"} <= set(names)
    assert all(r.table_schem == "seed" for r in rows)


@pytest.mark.parametrize("kwargs, expected", [
    ({"table": "items"}, {("seed", "items"), ("seed_alt", "items")}),
    ({"table": "items", "schema": "seed\\_%"}, {("seed_alt", "items")}),
    ({"table": "%items", "tableType": "VIEW"}, {("seed_alt", "v_items")}),
])
def test_table_patterns_and_types(conn, kwargs, expected):
    rows = conn.cursor().tables(**kwargs).fetchall()
    assert {(r.table_schem, r.table_name) for r in rows} == expected


def test_schema_and_table_type_lists(conn):
    # The five SQLTables columns, the enumerated value in its own column:
    # clients that read by position see the same as by name.
    cur = conn.cursor().tables(catalog="", schema="%", table="")
    assert [d[0] for d in cur.description] == ["table_cat", "table_schem", "table_name", "table_type", "remarks"]
    rows = cur.fetchall()
    assert {"default", "seed", "seed_alt"} <= {r[1] for r in rows}
    assert all(r[0] is None and r[2] is None for r in rows)
    types = [tuple(r) for r in conn.cursor().tables(catalog="", schema="", table="", tableType="%").fetchall()]
    assert sorted(types) == [(None, None, None, "TABLE", None), (None, None, None, "VIEW", None)]


@pytest.mark.parametrize("types", ["TABLE,VIEW", "'TABLE','VIEW'", "VIEW,TABLE,%,"])
def test_table_type_lists(conn, types):
    rows = conn.cursor().tables(schema="seed_alt", tableType=types).fetchall()
    assert {(r.table_name, r.table_type) for r in rows} == {("items", "TABLE"), ("v_items", "VIEW")}


def test_columns_with_odbc_type_codes(conn):
    cur = conn.cursor()
    rows = cur.columns(table="all_types", schema="seed").fetchall()
    by_name = {r.column_name: r for r in rows}
    assert [r.column_name for r in rows][:3] == ["id", "label", "c_boolean"]
    assert by_name["c_boolean"].data_type == pyodbc.SQL_BIT
    assert by_name["c_int"].data_type == pyodbc.SQL_INTEGER
    assert by_name["c_bigint"].data_type == pyodbc.SQL_BIGINT
    assert by_name["c_decimal_38_18"].data_type == pyodbc.SQL_DECIMAL
    assert by_name["c_decimal_38_18"].decimal_digits == 18
    assert by_name["c_date"].data_type == pyodbc.SQL_TYPE_DATE
    assert by_name["c_timestamp"].data_type == pyodbc.SQL_TYPE_TIMESTAMP
    for complex_col in ("c_array", "c_map", "c_struct"):
        assert by_name[complex_col].data_type == pyodbc.SQL_VARCHAR, complex_col


def test_columns_of_the_wide_table(conn):
    rows = conn.cursor().columns(table="wide_table", schema="seed").fetchall()
    assert len(rows) == 251
    assert [r.column_name for r in rows[1:]] == [f"c{k:03d}" for k in range(1, 251)]


@pytest.mark.parametrize("sql_type, first", [
    (pyodbc.SQL_VARCHAR, "STRING"),
    (pyodbc.SQL_INTEGER, "INT"),
    (pyodbc.SQL_BIT, "BOOLEAN"),
    (pyodbc.SQL_TYPE_TIMESTAMP, "TIMESTAMP"),
])
def test_type_info_of_one_type(conn, sql_type, first):
    rows = conn.cursor().getTypeInfo(sql_type).fetchall()
    assert rows, sql_type
    assert rows[0].type_name == first
    assert all(r.data_type == sql_type for r in rows)


@pytest.mark.parametrize("sql_type, type_name", [
    (pyodbc.SQL_TYPE_TIMESTAMP, "TIMESTAMP"),
    (pyodbc.SQL_TYPE_DATE, "DATE"),
])
def test_type_info_size_of_date_and_time_is_what_a_column_describes(conn, sql_type, type_name):
    # pyodbc reads the TIMESTAMP row's size when it connects and cuts the
    # fraction of every datetime it binds to it (26: microseconds).
    row = conn.cursor().getTypeInfo(sql_type).fetchone()
    desc = conn.cursor().execute(f"SELECT CAST(NULL AS {type_name})").description[0]
    assert row.type_name == type_name
    assert row.column_size == desc[4] == {"TIMESTAMP": 26, "DATE": 10}[type_name]


@pytest.mark.parametrize("sql_type", [pyodbc.SQL_WVARCHAR, pyodbc.SQL_VARBINARY])
def test_type_info_of_a_type_spark_lacks_is_empty(conn, sql_type):
    assert conn.cursor().getTypeInfo(sql_type).fetchall() == []


def test_type_info_of_all_types(conn):
    rows = conn.cursor().getTypeInfo().fetchall()
    names = {r.type_name for r in rows}
    assert {"BOOLEAN", "INT", "BIGINT", "DOUBLE", "STRING", "DECIMAL", "DATE", "TIMESTAMP"} <= names
    for r in rows:
        if r.type_name not in ("BINARY", "ARRAY", "MAP", "STRUCT"):
            assert r.searchable == 3, r.type_name
        assert r.data_type not in (16, 1111, 2000, 2002, 2003), r.type_name


@pytest.mark.parametrize("call, ncols", [
    (lambda c: c.primaryKeys("items", schema="seed"), 6),
    (lambda c: c.foreignKeys(table="items", schema="seed"), 14),
    (lambda c: c.statistics("items", schema="seed"), 13),
    (lambda c: c.rowIdColumns("items", schema="seed"), 8),
    (lambda c: c.rowVerColumns("items", schema="seed"), 8),
    (lambda c: c.procedures(), 8),
])
def test_empty_metadata_of_the_standard_shape(conn, call, ncols):
    cur = call(conn.cursor())
    assert len(cur.description) == ncols
    assert cur.fetchall() == []


@pytest.mark.parametrize("table", ["seed.all_types", "seed.items", "seed_alt.items", "seed.big_strings",
                                   "seed.odd_names", "seed.v_all_types", "seed.wide_table"])
def test_column_listing_agrees_with_the_described_query(conn, table):
    schema, name = table.split(".")
    listed = conn.cursor().columns(table=name, schema=schema).fetchall()
    cur = conn.cursor().execute(f"SELECT * FROM {table} LIMIT 0")
    assert [r.column_name for r in listed] == [d[0] for d in cur.description]
    for i, (r, d) in enumerate(zip(listed, cur.description), start=1):
        assert r.ordinal_position == i, r.column_name
        # description: (name, type, display, internal size, precision, scale, null_ok)
        assert (r.column_size, r.decimal_digits) == (d[4], d[5]), r.column_name
        datetime_type = r.data_type in (pyodbc.SQL_TYPE_DATE, pyodbc.SQL_TYPE_TIME, pyodbc.SQL_TYPE_TIMESTAMP)
        assert r.sql_data_type == (9 if datetime_type else r.data_type), r.column_name
        assert r.is_nullable == ("YES" if r.nullable == 1 else "NO"), r.column_name
    by_name = {r.column_name: r for r in listed}
    if table == "seed.all_types":
        assert by_name["c_float"].data_type == pyodbc.SQL_REAL
        assert (by_name["c_decimal_10_2"].column_size, by_name["c_decimal_10_2"].decimal_digits) == (10, 2)
        assert by_name["c_date"].sql_datetime_sub == 1
        assert by_name["c_timestamp"].sql_datetime_sub == 3
