"""What the driver's Kerberos tests share: the Kerberos Spark Thrift Servers
of scripts/krb-servers (their servers.json), the driver registered in a
test-local unixODBC configuration with a data source per server, the realm's
client configuration and ticket caches (tests/harness/kdc.py) in the
environment the driver reads, and a TCP relay that can cut its connections.

The driver runs inside the test process (pyodbc): KRB5_CONFIG and KRB5CCNAME
are set in os.environ, which the Kerberos library reads at each connect.
Test modules import the fixtures they use from here.
"""
from __future__ import annotations

import os
import socket
import subprocess
import sys
import threading

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))
from odbc_setup import DRIVER, oracle, register_driver  # noqa: E402, F401 (oracle: the shared fixture)
import kdc  # noqa: E402
import sparkenv as env  # noqa: E402

env.use_server_set("krb")

# Data sources in odbc.ini: Kerberos to the servers with the seed tables.
DSNS = {"zyl_krb_binary": "binary", "zyl_krb_http": "http", "zyl_krb_tls_authint": "tls_authint"}
LOGIN_TIMEOUT = 20


@pytest.fixture(scope="session")
def krb() -> dict:
    path = env.servers_json_path()
    try:
        data = env.read_servers_json()
    except (OSError, ValueError) as e:
        pytest.fail(f"the Kerberos Spark Thrift Servers are not running ({path}: {e}); "
                    f"start them with scripts/krb-servers start", pytrace=False)
    missing = [m for m in env.KRB_MODES if m not in data]
    if missing:
        pytest.fail(f"Kerberos Spark Thrift Server modes {missing} are not running (see {path}); "
                    f"start them with scripts/krb-servers start", pytrace=False)
    if not kdc.running("main"):
        pytest.fail("the tests' KDC is not running: start it with scripts/krb-servers start", pytrace=False)
    return data


def mode_keys(server: dict, extra: dict) -> str:
    """Connection keys (no Driver) for one server of servers.json: the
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


@pytest.fixture(scope="session")
def krb_env(krb) -> dict:
    """The realm's client configuration in the environment, and a ticket
    cache of the test user's as the default one."""
    os.environ.update(kdc.env())
    cc = kdc.kinit(kdc.USER)
    os.environ["KRB5CCNAME"] = f"FILE:{cc}"
    return {"ccache": cc}


@pytest.fixture(scope="session")
def odbc_config(tmp_path_factory, krb, krb_env) -> str:
    return register_driver(str(tmp_path_factory.mktemp("odbc")),
                           {dsn: mode_keys(krb[mode], {}) for dsn, mode in DSNS.items()})


@pytest.fixture(scope="session")
def keys(odbc_config, krb):
    def conn_str(mode: str, **extra) -> str:
        return f"Driver={{{DRIVER}}};" + mode_keys(krb[mode], extra)
    return conn_str


@pytest.fixture
def ccache(monkeypatch, krb_env):
    """Sets KRB5CCNAME for this test: ccache(path) (a FILE cache)."""
    def use(path: str) -> str:
        monkeypatch.setenv("KRB5CCNAME", path if ":" in path else f"FILE:{path}")
        return path
    return use


def isql(dsn_or_conn: str, sql: str, *, conn_str: bool = False, env_extra: dict | None = None,
         timeout: float = 120) -> subprocess.CompletedProcess:
    argv = ["isql", "-b", "-d|"] + (["-k", dsn_or_conn] if conn_str else [dsn_or_conn])
    e = dict(os.environ)
    e.update(env_extra or {})
    return subprocess.run(argv, input=sql.encode() + b"\n", capture_output=True, timeout=timeout, env=e)


class CutRelay:
    """A TCP relay on 127.0.0.1 to upstream that forwards both ways until
    cut() closes every connection it holds; it keeps accepting new ones."""

    def __init__(self, upstream: tuple[str, int]):
        self.upstream = upstream
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        self.lock = threading.Lock()
        self.sockets: list[socket.socket] = []
        self.accepted = 0
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self) -> None:
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            try:
                server = socket.create_connection(self.upstream, timeout=10)
            except OSError:
                client.close()
                continue
            server.settimeout(None)
            with self.lock:
                self.accepted += 1
                self.sockets += [client, server]
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _pump(a: socket.socket, b: socket.socket) -> None:
        try:
            while True:
                data = a.recv(65536)
                if not data:
                    break
                b.sendall(data)
        except OSError:
            pass
        for s in (a, b):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def cut(self) -> None:
        with self.lock:
            for s in self.sockets:
                try:
                    s.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                s.close()
            self.sockets.clear()

    def close(self) -> None:
        self.listener.close()
        self.cut()

    def __enter__(self) -> "CutRelay":
        return self

    def __exit__(self, *exc) -> None:
        self.close()
