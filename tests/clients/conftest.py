"""Fixtures for the real-client tests: the built driver registered in a
test-local unixODBC configuration, a data source for the test Spark Thrift
Server (mode "none"), and the PySpark oracle.

  odbc_config -- the directory holding odbcinst.ini and odbc.ini; ODBCSYSINI
                 and ODBCINI point at it for the whole session
  conn_str    -- a DSN-less connection string for the server
  dsn         -- the name of the data source registered for the server
  oracle      -- one oracle.Oracle for the session
"""
from __future__ import annotations

import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
from odbc_setup import DRIVER, driver_path, oracle, register_driver  # noqa: E402, F401 (driver_path, oracle: shared)
import sparkenv as env  # noqa: E402

DSN = "zyl_spark_clients"


@pytest.fixture(scope="session")
def server() -> dict:
    path = env.servers_json_path()
    try:
        data = env.read_servers_json()
    except (OSError, ValueError) as e:
        pytest.fail(f"the test Spark Thrift Server is not running ({path}: {e}); "
                    f"start it with scripts/spark-server start --mode none", pytrace=False)
    if "none" not in data:
        pytest.fail(f"the test Spark Thrift Server mode 'none' is not running (see {path})",
                    pytrace=False)
    return data["none"]


def server_keys(server: dict) -> str:
    return f"Host={server['host']};Port={server['port']};AuthMech=PLAIN;UID=client_tests;PWD=unused"


@pytest.fixture(scope="session")
def odbc_config(tmp_path_factory, server) -> str:
    return register_driver(str(tmp_path_factory.mktemp("odbc")), {DSN: server_keys(server)})


@pytest.fixture(scope="session")
def conn_str(odbc_config, server) -> str:
    return f"Driver={{{DRIVER}}};" + server_keys(server)


@pytest.fixture(scope="session")
def dsn(odbc_config) -> str:
    return DSN
