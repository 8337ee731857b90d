"""Connection errors that say what to fix, as isql and pyodbc show them,
against the real Spark Thrift Servers (every mode of servers.json): the
SQLSTATE and the whole text of the one diagnostic record.
"""
from __future__ import annotations

import subprocess

import pyodbc
import pytest

import sparkenv as env

HTTP_REPLY = ("the server speaks HTTP (it answered with an HTTP status line), not the binary Thrift "
              "protocol: connect with TransportMode=HTTP and HTTPPath set to the server's HTTP path "
              "(for example cliservice)")
AUTH_MECHS = "NONE (or 0), PLAIN (or 3), KERBEROS (or 1), LDAP (or 2), TOKEN (or 4, 11)"
# Nothing listens there (a port of this test's own block).
CLOSED_PORT = 24299


def not_http(host_port: str) -> str:
    return ("Failed to open session: OpenSession failed: Failed to flush: Write failed: Failed to read "
            f"HTTP response headers: the server at {host_port} did not answer with HTTP; it may be a "
            "binary Thrift port (TransportMode=binary) rather than the server's HTTP port")


# name, server mode ("" for no server), keys after Host and Port, state,
# native code, text (a function of "host:port")
CASES = [
    ("binary_to_http", "http", "AuthMech=PLAIN;UID=u;PWD=p", "08001", -1,
     lambda hp: "Connection failed: SASL handshake failed: " + HTTP_REPLY),
    ("unframed_to_http", "http", "AuthMech=NONE;UID=u", "08001", 0,
     lambda hp: "Failed to open session: OpenSession failed: Failed to read response: " + HTTP_REPLY),
    ("http_to_sasl_port", "none", "TransportMode=http;HTTPPath=cliservice;AuthMech=PLAIN;UID=u;PWD=p",
     "08001", 0, not_http),
    ("http_to_unframed_port", "nosasl", "TransportMode=http;HTTPPath=cliservice", "08001", 0, not_http),
    ("wrong_http_path", "http", "TransportMode=http;HTTPPath=hive/wrong;AuthMech=PLAIN;UID=u;PWD=p",
     "08001", 0,
     lambda hp: ("Failed to open session: OpenSession failed: Failed to read response: HTTP error status "
                 "405 from server (body 0 bytes): the server has no HiveServer2 endpoint at HTTP path "
                 "'/hive/wrong'; check HTTPPath (the server's thrift HTTP path, for example cliservice)")),
    ("unknown_auth_mech", "none", "AuthMech=SASL_PLAIN;UID=u;PWD=p", "08001", 0,
     lambda hp: ("Failed to open session: OpenSession failed: Failed to read response: Non-strict message "
                 "in strict mode (AuthMech=SASL_PLAIN is not a known value, so no authentication "
                 "mechanism was used (as with AuthMech=NONE); the AuthMech values are " + AUTH_MECHS + ")")),
    ("refused_port", "", "AuthMech=NONE", "08001", -1,
     lambda hp: f"Connection failed: Failed to connect to {hp}: Connection refused"),
    ("refused_login", "custom", "AuthMech=PLAIN;UID={user};PWD=Not-The-Password-1f2e", "28000", -1,
     lambda hp: "Connection failed: SASL handshake failed: SASL authentication failed: Error validating "
                "the login"),
]


def target(mode: str) -> tuple[str, str]:
    """The connection keys up to the port, and "host:port"."""
    if not mode:
        return f"Host=127.0.0.1;Port={CLOSED_PORT};", f"127.0.0.1:{CLOSED_PORT}"
    data = env.read_servers_json()
    if mode not in data:
        pytest.fail(f"the server mode {mode!r} is not running (see {env.servers_json_path()})",
                    pytrace=False)
    s = data[mode]
    return f"Host={s['host']};Port={s['port']};", f"{s['host']}:{s['port']}"


def keys_for(mode: str, keys: str) -> str:
    if "{user}" in keys:
        keys = keys.replace("{user}", env.read_servers_json()[mode]["user"])
    return keys


def isql_diag(conn_str: str) -> str:
    p = subprocess.run(["isql", "-v", "-k", conn_str], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    assert p.returncode != 0
    lines = (p.stdout + p.stderr).decode().splitlines()
    return next(line for line in lines if line.startswith("["))


@pytest.mark.parametrize("name,mode,keys,state,native,text", CASES, ids=[c[0] for c in CASES])
def test_connect_error(odbc_config, name, mode, keys, state, native, text):
    prefix, host_port = target(mode)
    conn_str = "Driver={ZYL Spark ODBC Driver};" + prefix + keys_for(mode, keys)
    want = text(host_port)
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(conn_str, autocommit=True, timeout=30)
    assert raised.value.args[0] == state
    assert raised.value.args[1] == f"[{state}] {want} ({native}) (SQLDriverConnect)"
    assert isql_diag(conn_str) == f"[{state}]{want}"


def test_missing_host_names_odbc_ini(odbc_config):
    want = ("Missing 'Host' (or 'Server') in connection string. Add Host=<hostname> to the data source "
            "in odbc.ini (~/.odbc.ini or /etc/odbc.ini) or include Host=<hostname> in the connection "
            "string.")
    conn_str = "Driver={ZYL Spark ODBC Driver};Port=10000;AuthMech=NONE"
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(conn_str, autocommit=True)
    assert raised.value.args == ("08001", f"[08001] {want} (0) (SQLDriverConnect)")
    assert isql_diag(conn_str) == f"[08001]{want}"


def test_unknown_keywords_still_connect(conn_str):
    # The driver reports them (01S00, see the driver-manager test); the
    # connection is made as without them.
    c = pyodbc.connect(conn_str + ";Hots=elsewhere;Prot=1", autocommit=True)
    try:
        assert c.cursor().execute("SELECT 41 + 1").fetchone()[0] == 42
    finally:
        c.close()
    p = subprocess.run(["isql", "-k", conn_str + ";Hots=elsewhere;Prot=1"], input=b"SELECT 41 + 1\n",
                       capture_output=True, timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    assert "| 42 " in p.stdout.decode(), p.stdout
