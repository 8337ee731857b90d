"""Fixtures for the tests against the real Kyuubi gateways (scripts/kyuubi-server):
the built driver registered in a test-local unixODBC configuration with one
data source per gateway endpoint, and the PySpark oracle.

  kyuubi      -- the parsed <state dir>/kyuubi/servers.json
  odbc_config -- the directory holding odbcinst.ini and odbc.ini; ODBCSYSINI
                 and ODBCINI point at it for the whole session
  dsn_of      -- dsn_of(endpoint, result_format) names the data source of an
                 endpoint ("binary", "http", "custom") reading results in the
                 "thrift" format (EnableArrow=0) or as Arrow record batches
                 ("arrow", EnableArrow=1)
  oracle      -- one oracle.Oracle for the session
"""
from __future__ import annotations

import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))
from odbc_setup import DRIVER, oracle, register_driver  # noqa: E402, F401 (oracle: the shared fixture)
import sparkenv as env  # noqa: E402

ENDPOINTS = ("binary", "http", "custom")
FORMATS = {"thrift": "EnableArrow=0", "arrow": "EnableArrow=1"}


@pytest.fixture(scope="session")
def kyuubi() -> dict:
    path = os.path.join(env.state_dir(), "kyuubi", "servers.json")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        pytest.fail(f"the Kyuubi gateways are not running ({path}: {e}); "
                    f"start them with scripts/kyuubi-server start", pytrace=False)
    missing = [e for e in ENDPOINTS + ("users",) if e not in data]
    if missing:
        pytest.fail(f"Kyuubi endpoints {missing} are not running (see {path})", pytrace=False)
    return data


def endpoint_keys(info: dict, user: str | None = None) -> str:
    keys = f"Host={info['host']};Port={info['port']};AuthMech=PLAIN;UID={user or info['user']};PWD={info['password']}"
    if info["transport"] == "http":
        keys += f";TransportMode=http;HTTPPath={info['http_path']}"
    return keys


def dsn_name(endpoint: str, fmt: str) -> str:
    return f"zyl_kyuubi_{endpoint}_{fmt}"


@pytest.fixture(scope="session")
def odbc_config(tmp_path_factory, kyuubi) -> str:
    return register_driver(str(tmp_path_factory.mktemp("odbc")),
                           {dsn_name(endpoint, fmt): endpoint_keys(kyuubi[endpoint]) + ";" + keys
                            for endpoint in ENDPOINTS for fmt, keys in FORMATS.items()})


@pytest.fixture(scope="session")
def dsn_of(odbc_config):
    return dsn_name


@pytest.fixture(scope="session")
def conn_str_of(odbc_config, kyuubi):
    def conn_str(endpoint: str, fmt: str, user: str | None = None) -> str:
        return f"Driver={{{DRIVER}}};" + endpoint_keys(kyuubi[endpoint], user) + ";" + FORMATS[fmt]
    return conn_str
