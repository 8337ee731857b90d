"""Booleans as parameters into a BOOLEAN column, as each client binds them,
against the driver and the real Spark Thrift Server: turbodbc's executemany
(a bit array whose parameter type it takes from SQLDescribeParam), pyodbc's
execute and fast_executemany, and arrow-odbc's inserter of a boolean Arrow
column. Every value, NULL included, comes back as it was bound.
"""
from __future__ import annotations

import os

import arrow_odbc
import pyarrow as pa
import pyodbc
import pytest
import turbodbc

VALUES = [True, False, None, True, True, False]


@pytest.fixture(scope="module")
def conn(conn_str):
    c = pyodbc.connect(conn_str, autocommit=True)
    yield c
    c.close()


@pytest.fixture
def table(conn):
    name = f"default.zyl_booleans_{os.getpid()}"
    cur = conn.cursor()
    cur.execute(f"DROP TABLE IF EXISTS {name}")
    cur.execute(f"CREATE TABLE {name} (id BIGINT, b BOOLEAN) USING parquet")
    yield name
    cur.execute(f"DROP TABLE IF EXISTS {name}")


def read_back(conn, table):
    return [tuple(r) for r in conn.cursor().execute(f"SELECT id, b FROM {table} ORDER BY id").fetchall()]


def rows():
    return [(k, v) for k, v in enumerate(VALUES)]


def insert_turbodbc(conn, table, dsn, conn_str):
    t = turbodbc.connect(dsn=dsn)
    try:
        cur = t.cursor()
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", rows())
        t.commit()
    finally:
        t.close()


def insert_pyodbc_rows(conn, table, dsn, conn_str):
    cur = conn.cursor()
    for r in rows():
        cur.execute(f"INSERT INTO {table} VALUES (?, ?)", *r)


def insert_pyodbc_fast(conn, table, dsn, conn_str):
    cur = conn.cursor()
    cur.fast_executemany = True
    cur.executemany(f"INSERT INTO {table} VALUES (?, ?)", rows())


def insert_arrow_odbc(conn, table, dsn, conn_str):
    batch = pa.record_batch([pa.array([k for k, _ in rows()], pa.int64()), pa.array(VALUES, pa.bool_())],
                            names=["id", "b"])
    reader = pa.RecordBatchReader.from_batches(batch.schema, [batch])
    arrow_odbc.insert_into_table(reader, chunk_size=4, table=table, connection_string=conn_str)


@pytest.mark.parametrize("insert", [insert_turbodbc, insert_pyodbc_rows, insert_pyodbc_fast, insert_arrow_odbc],
                         ids=["turbodbc_executemany", "pyodbc_execute", "pyodbc_fast_executemany",
                              "arrow_odbc_inserter"])
def test_booleans_reach_a_boolean_column(conn, conn_str, dsn, table, insert):
    insert(conn, table, dsn, conn_str)
    assert read_back(conn, table) == rows()
