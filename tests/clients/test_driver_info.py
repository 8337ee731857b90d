"""What pyodbc reads from SQLGetInfo about the driver and the data source, on
the test Spark Thrift Server: the data source in use, the library's file
name, the server's own version, the SQLGetData extensions that work and the
driver version the build carries."""
from __future__ import annotations

import os
import re

import pyodbc
import pytest


def connect(how, conn_str, dsn):
    return pyodbc.connect({"dsn": f"DSN={dsn}", "dsn_less": conn_str}[how], autocommit=True)


@pytest.mark.parametrize("how, expected", [("dsn", "zyl_spark_clients"), ("dsn_less", "")])
def test_data_source_name_is_the_one_in_use(conn_str, dsn, how, expected):
    c = connect(how, conn_str, dsn)
    try:
        assert c.getinfo(pyodbc.SQL_DATA_SOURCE_NAME) == expected
        assert c.getinfo(pyodbc.SQL_DRIVER_NAME) == "libzylsparkodbc.so"
    finally:
        c.close()


@pytest.fixture(scope="module")
def conn(conn_str):
    c = pyodbc.connect(conn_str, autocommit=True)
    yield c
    c.close()


def test_dbms_version_is_the_servers(conn):
    # Spark's version() is "<version> <commit>".
    spark = conn.cursor().execute("SELECT version()").fetchone()[0].split()[0]
    assert conn.getinfo(pyodbc.SQL_DBMS_VER) == spark
    assert conn.getinfo(pyodbc.SQL_DBMS_NAME) == "Apache Spark"


def test_getdata_extensions_claim_only_what_works(conn):
    # SQL_GD_ANY_COLUMN (1) | SQL_GD_ANY_ORDER (2); no SQL_GD_BLOCK (4):
    # SQLSetPos positions a forward-only cursor on the last row of its
    # rowset only.
    assert conn.getinfo(pyodbc.SQL_GETDATA_EXTENSIONS) == 1 | 2
    # Both claims hold: columns read out of order, after an unread one.
    row = conn.cursor().execute("SELECT 1 AS a, 'x' AS b, 3.5D AS c").fetchone()
    assert (row.c, row.a) == (3.5, 1)


def test_driver_version_is_the_builds(conn):
    binary = os.environ.get("ZYL_BINARY_DIR", os.path.join(os.path.dirname(__file__), "..", "..", "build"))
    with open(os.path.join(binary, "CMakeCache.txt")) as f:
        version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", f.read(), re.M).group(1)
    major, minor, patch = (int(x) for x in version.split("."))
    assert conn.getinfo(pyodbc.SQL_DRIVER_VER) == f"{major:02d}.{minor:02d}.{patch:04d}"
    assert version == "1.1.7"
