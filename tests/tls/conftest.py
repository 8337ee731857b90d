"""Fixtures for the tests of TLS, proxies and extra HTTP headers against the
TLS Spark Thrift Servers (scripts/tls-servers), the tests' own CA
(tests/harness/tls_ca.py) and the real squid proxy (scripts/proxy-server).

  tls         -- the parsed <state dir>/spark-tls/servers.json; fails the test
                 with a clear message when the servers are not running
  ca          -- the tls_ca.TestCA of the servers' certificates
  odbc_config -- the driver registered in a test-local unixODBC configuration
                 with the data sources DSNS (verified TLS to the servers)
  keys        -- keys(mode, **extra) gives the connection string of a server
                 mode ("Driver=...;Host=...;Port=...;..."), TLS on and verified
                 against the tests' CA unless extra says otherwise; extra
                 keys of value None are left out
  proxy       -- the parsed <state dir>/proxy/servers.json of squid
  oracle      -- one oracle.Oracle for the session

log_mark(odbc_config) and log_since(odbc_config, mark) give what the driver
wrote to its log and debug trace files (below its TMPDIR) after the mark.
"""
from __future__ import annotations

import glob
import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))
from odbc_setup import DRIVER, oracle, register_driver  # noqa: E402, F401 (oracle: the shared fixture)
import sparkenv as env  # noqa: E402
import tls_ca  # noqa: E402

env.use_server_set("tls")

# Data sources registered in odbc.ini: verified TLS to the servers with the
# seed tables.
DSNS = {"zyl_tls_binary": "binary", "zyl_tls_http": "http"}
USER = "zyl_tls_tests"


@pytest.fixture(scope="session")
def tls() -> dict:
    path = env.servers_json_path()
    try:
        data = env.read_servers_json()
    except (OSError, ValueError) as e:
        pytest.fail(f"the TLS Spark Thrift Servers are not running ({path}: {e}); "
                    f"start them with scripts/tls-servers start", pytrace=False)
    missing = [m for m in env.TLS_MODES if m not in data]
    if missing:
        pytest.fail(f"TLS Spark Thrift Server modes {missing} are not running (see {path}); "
                    f"start them with scripts/tls-servers start", pytrace=False)
    return data


@pytest.fixture(scope="session")
def ca(tls) -> tls_ca.TestCA:
    return tls_ca.ensure()


def mode_keys(server: dict, ca_cert: str, extra: dict) -> str:
    """Connection keys (no Driver) for one server of servers.json."""
    k = {"Host": server["host"], "Port": str(server["port"])}
    if server["auth"] == "NOSASL":
        k["AuthMech"] = "NOSASL"
    else:
        k.update({"AuthMech": "PLAIN", "UID": USER, "PWD": "unused"})
    if server["transport"] == "http":
        k.update({"TransportMode": "https" if server.get("tls") else "http", "HTTPPath": server["http_path"]})
    elif server.get("tls"):
        k["SSL"] = "1"
    if server.get("tls"):
        k["SSLCACert"] = ca_cert
    k["LoginTimeout"] = "20"
    for name, value in extra.items():
        # TransportMode given by the test replaces the server's; a key of
        # value None is dropped.
        if value is None:
            k.pop(name, None)
        else:
            k[name] = value
    return ";".join(f"{n}={v}" for n, v in k.items())


@pytest.fixture(scope="session")
def odbc_config(tmp_path_factory, tls, ca) -> str:
    return register_driver(str(tmp_path_factory.mktemp("odbc")),
                           {dsn: mode_keys(tls[mode], ca.ca_cert, {}) for dsn, mode in DSNS.items()})


@pytest.fixture(scope="session")
def keys(odbc_config, tls, ca):
    def conn_str(mode: str, **extra) -> str:
        return f"Driver={{{DRIVER}}};" + mode_keys(tls[mode], ca.ca_cert, extra)
    return conn_str


@pytest.fixture(scope="session")
def proxy() -> dict:
    path = os.path.join(env.state_dir(), "proxy", "servers.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        pytest.fail(f"the squid proxy is not running ({path}: {e}); start it with scripts/proxy-server start",
                    pytrace=False)


def log_mark(directory: str) -> dict[str, int]:
    return {p: os.path.getsize(p) for p in glob.glob(os.path.join(directory, "*.log"))}


def log_since(directory: str, mark: dict[str, int]) -> str:
    out = []
    for path in sorted(glob.glob(os.path.join(directory, "*.log"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            f.seek(mark.get(path, 0))
            out.append(f.read())
    return "".join(out)
