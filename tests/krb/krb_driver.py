"""What the driver's Kerberos tests add to the fixtures of conftest.py: the
driver registered in a test-local unixODBC configuration with a data source
per Kerberos server, connection strings for each server, the ticket cache
the driver reads, and a TCP relay that can cut its connections.

The driver runs inside the test process (pyodbc), so the ticket cache it
uses is KRB5CCNAME in os.environ, which the Kerberos library reads at each
connect: `default_ticket` (module-wide, autouse in the test modules) holds
the test user's ticket; `use_ccache(path)` sets another for one test.

  odbc_config   -- the driver registered with the data sources DSNS
  keys          -- keys(mode, **extra) gives the connection string of a
                   server mode (or of KYUUBI_MODES, the Kerberized Kyuubi
                   gateway); extra keys of value None are left out
  isql          -- runs isql on a data source or connection string
  CutRelay      -- (tests/harness/cut_relay.py) a loopback relay whose
                   connections cut() closes
"""
from __future__ import annotations

import json
import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))
from odbc_setup import DRIVER, register_driver  # noqa: E402
from cut_relay import CutRelay  # noqa: E402, F401 (shared with the tests)
import kdc  # noqa: E402
import sparkenv as env  # noqa: E402

# Data sources in odbc.ini: Kerberos to the servers with the seed tables.
DSNS = {"zyl_krb_binary": "binary", "zyl_krb_http": "http", "zyl_krb_tls_authint": "tls_authint"}
LOGIN_TIMEOUT = 20


def server_keys(server: dict, extra: dict) -> str:
    """Connection keys (no Driver) for a server (servers.json entry): the
    principal's host part from the connection's host (127.0.0.1 gives
    localhost), its service and realm from the server's principal."""
    service, rest = server["principal"].split("/", 1)
    realm = rest.split("@", 1)[1]
    k = {"Host": server["host"], "Port": str(server["port"]), "AuthMech": "KERBEROS", "KrbRealm": realm,
         "KrbServiceName": service}
    if server["transport"] == "http":
        k.update({"TransportMode": "https" if server.get("tls") else "http", "HTTPPath": server["http_path"]})
    elif server.get("tls"):
        k["SSL"] = "1"
    if server.get("tls"):
        k["SSLCACert"] = server["ca_cert"]
    k["LoginTimeout"] = str(LOGIN_TIMEOUT)
    for name, value in extra.items():
        if value is None:
            k.pop(name, None)
        else:
            k[name] = value
    return ";".join(f"{n}={v}" for n, v in k.items())


# The Kerberized Kyuubi gateway (scripts/kyuubi-server start --instance krb)
# as server modes: "kyuubi", its binary frontend (SASL GSSAPI), and
# "kyuubi_http", its HTTP port, where this Kyuubi release serves no Thrift
# with Kerberos (its REST frontend answers there).
KYUUBI_MODES = ("kyuubi", "kyuubi_http")


def kyuubi_entry() -> dict:
    """The gateway's servers.json entry ("krb_binary"); fails the test with a
    clear message when it is not running."""
    import kyuubi_server  # noqa: PLC0415

    path = kyuubi_server.servers_json_path()
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)["krb_binary"]
    except (OSError, ValueError, KeyError) as e:
        pytest.fail(f"the Kerberized Kyuubi gateway is not running ({path}: {e}); "
                    f"start it with scripts/kyuubi-server start --instance krb", pytrace=False)


def _kyuubi(mode: str) -> dict:
    binary = kyuubi_entry()
    if mode == "kyuubi":
        return binary
    return {**binary, "port": binary["port"] + 1, "transport": "http", "http_path": "cliservice"}


def _server(krb: dict, mode: str) -> dict:
    if mode in KYUUBI_MODES:
        return _kyuubi(mode)
    if mode not in krb:
        pytest.fail(f"the Kerberos Spark Thrift Server of mode {mode!r} is not running (see "
                    f"{env.servers_json_path()}); start the servers with scripts/krb-servers start", pytrace=False)
    return krb[mode]


@pytest.fixture(scope="module")
def default_ticket(krb):
    """The test user's ticket in the cache the driver reads, for the module."""
    cc = kdc.kinit(kdc.USER)
    with pytest.MonkeyPatch.context() as mp:
        mp.setenv("KRB5CCNAME", f"FILE:{cc}")
        yield cc
    kdc.kdestroy(cc)


@pytest.fixture
def use_ccache(monkeypatch):
    """use_ccache(path) points the driver at that ticket cache for this test."""
    def use(path: str) -> str:
        monkeypatch.setenv("KRB5CCNAME", path if ":" in path else f"FILE:{path}")
        return path
    return use


@pytest.fixture(scope="session")
def odbc_config(tmp_path_factory, krb) -> str:
    return register_driver(str(tmp_path_factory.mktemp("odbc")),
                           {dsn: server_keys(_server(krb, mode), {}) for dsn, mode in DSNS.items()})


@pytest.fixture(scope="session")
def keys(odbc_config, krb):
    def conn_str(mode: str, **extra) -> str:
        return f"Driver={{{DRIVER}}};" + server_keys(_server(krb, mode), extra)
    return conn_str


def isql(target: str, sql: str, *, conn_str: bool = False, timeout: float = 120) -> subprocess.CompletedProcess:
    argv = ["isql", "-b", "-d|"] + (["-k", target] if conn_str else [target])
    return subprocess.run(argv, input=sql.encode() + b"\n", capture_output=True, timeout=timeout)
