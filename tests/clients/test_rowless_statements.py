"""Statements without rows (INSERT, CREATE, DROP...) through pyodbc and
turbodbc against the real Spark Thrift Server. The server describes their
empty result with one STRING column "Result"; the driver describes no result
set, so the clients see a statement that is not a query: no description, a
fetch refused, the row count the driver knows (-1: the server does not say).
Queries keep their columns, also one that looks like that placeholder.
"""
from __future__ import annotations

import pyodbc
import pytest
import turbodbc

DB = "zyl_rowless_clients"

ROWLESS = [
    f"CREATE DATABASE IF NOT EXISTS {DB}",
    f"DROP TABLE IF EXISTS {DB}.t",
    f"CREATE TABLE {DB}.t (id INT) USING parquet",
    f"INSERT INTO {DB}.t VALUES (42), (17)",
    f"/* load */ -- twice\ninsert into {DB}.t select 5",
    f"ALTER TABLE {DB}.t SET TBLPROPERTIES ('k' = 'v')",
    f"CACHE TABLE {DB}.t",
    f"UNCACHE TABLE {DB}.t",
]

QUERIES = [
    (f"SELECT count(*) AS n, sum(id) AS s FROM {DB}.t", ["n", "s"], [[3, 64]]),
    ("SELECT 'x' AS Result WHERE 1 = 0", ["Result"], []),
    ("SELECT 'x' AS Result", ["Result"], [["x"]]),
    (f"SHOW TABLES IN {DB} LIKE 'none'", ["namespace", "tableName", "isTemporary"], []),
]


@pytest.fixture(scope="module")
def pyodbc_conn(conn_str):
    c = pyodbc.connect(conn_str, autocommit=True)
    yield c
    c.close()


@pytest.fixture(scope="module")
def turbodbc_conn(dsn):
    c = turbodbc.connect(dsn=dsn)
    yield c
    c.close()


def check_statements(cur, statements, error, message):
    """Each statement runs without a result set; each query has its
    columns and rows."""
    for sql in statements:
        cur.execute(sql)
        assert cur.description is None, sql
        # -1: the server does not say how many rows changed (turbodbc, without
        # parameters, takes its count from SQLRowCount too).
        assert cur.rowcount == -1, sql
        with pytest.raises(error, match=message):
            cur.fetchall()
    for sql, names, rows in QUERIES:
        cur.execute(sql)
        assert [d[0] for d in cur.description] == names, sql
        assert [list(r) for r in cur.fetchall()] == rows, sql


def test_pyodbc_sees_statements_that_are_not_queries(pyodbc_conn):
    check_statements(pyodbc_conn.cursor(), ROWLESS, pyodbc.ProgrammingError, "No results")


def test_turbodbc_sees_statements_that_are_not_queries(turbodbc_conn, pyodbc_conn):
    # The table is made anew by pyodbc's sequence when this test runs alone.
    test_pyodbc_sees_statements_that_are_not_queries(pyodbc_conn)
    check_statements(turbodbc_conn.cursor(), ROWLESS[1:], turbodbc.InterfaceError,
                     "No active result set")
