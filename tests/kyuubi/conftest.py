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

import importlib.util
import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))
import oracle as oracle_mod  # noqa: E402
import sparkenv as env  # noqa: E402

# The driver's name and library as the Spark client tests find them.
_spec = importlib.util.spec_from_file_location("clients_conftest", os.path.join(ROOT, "tests", "clients",
                                                                               "conftest.py"))
_clients = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_clients)
DRIVER = _clients.DRIVER
driver_path = _clients.driver_path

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
    d = str(tmp_path_factory.mktemp("odbc"))
    subprocess.run([os.path.join(ROOT, "packaging", "register-driver"), driver_path(), d],
                   check=True, capture_output=True)
    with open(os.path.join(d, "odbc.ini"), "w") as f:
        for endpoint in ENDPOINTS:
            for fmt, keys in FORMATS.items():
                f.write(f"[{dsn_name(endpoint, fmt)}]\nDriver={DRIVER}\n")
                for kv in (endpoint_keys(kyuubi[endpoint]) + ";" + keys).split(";"):
                    f.write(kv + "\n")
    os.environ["ODBCSYSINI"] = d
    os.environ["ODBCINI"] = os.path.join(d, "odbc.ini")
    os.environ["TMPDIR"] = d
    return d


@pytest.fixture(scope="session")
def dsn_of(odbc_config):
    return dsn_name


@pytest.fixture(scope="session")
def conn_str_of(odbc_config, kyuubi):
    def conn_str(endpoint: str, fmt: str, user: str | None = None) -> str:
        return f"Driver={{{DRIVER}}};" + endpoint_keys(kyuubi[endpoint], user) + ";" + FORMATS[fmt]
    return conn_str


@pytest.fixture(scope="session")
def oracle():
    o = oracle_mod.Oracle()
    yield o
    o.close()
