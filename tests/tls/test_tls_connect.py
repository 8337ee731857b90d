"""TLS connections through the driver to the real TLS Spark Thrift Servers
(scripts/tls-servers), with pyodbc and isql: verified connections over binary
Thrift and HTTPS with every seed table equal to the oracle, the certificate
faults refused with OpenSSL's reason and the server, SSLVerify=0, and plain
and TLS ends that do not match, which must fail within the login time-out.

The servers present certificates of the tests' own CA (tls_ca.py): "binary"
and "http" one valid for 127.0.0.1 and localhost, "expired" an expired one,
"otherhost" one for other-host.zyl.invalid only; "plain" speaks no TLS.
"""
from __future__ import annotations

import re
import subprocess
import time

import pyodbc
import pytest

from conftest import DSNS, USER, log_mark, log_since
from values import SEED_TABLE_QUERIES, mismatches

SEED_QUERIES = (["SELECT * FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES +
                ["SELECT * FROM seed.big_strings ORDER BY id"])
TLS_MODES = ("binary", "http")

# OpenSSL's reasons (X509_verify_cert_error_string) for what the servers
# present. The servers send their chain with the CA, so a CA the driver does
# not trust shows as a self-signed certificate in the chain.
UNKNOWN_CA = "self-signed certificate in certificate chain"
EXPIRED = "certificate has expired"
IP_MISMATCH = "IP address mismatch"
NAME_MISMATCH = "hostname mismatch"
OTHER_HOST = "other-host.zyl.invalid"


@pytest.fixture(scope="module", params=TLS_MODES)
def dsn_conn(request, odbc_config):
    dsn = next(d for d, m in DSNS.items() if m == request.param)
    c = pyodbc.connect(f"DSN={dsn}")
    yield c
    c.close()


@pytest.mark.parametrize("query", SEED_QUERIES)
def test_seed_tables_equal_oracle(dsn_conn, oracle, query):
    want = oracle.query(query)
    cur = dsn_conn.cursor()
    cur.execute(query)
    assert [d[0] for d in cur.description] == want.names
    assert mismatches([list(r) for r in cur.fetchall()], want) == []


def _answer(conn_str: str) -> tuple[int, str]:
    c = pyodbc.connect(conn_str, autocommit=True)
    try:
        row = c.cursor().execute("SELECT 41 + 1, current_user()").fetchone()
        return row[0], row[1]
    finally:
        c.close()


@pytest.mark.parametrize("mode", TLS_MODES)
@pytest.mark.parametrize("host", ["127.0.0.1", "localhost"])
@pytest.mark.parametrize("ca_form", ["file", "hashed_dir"])
def test_verified_connection(keys, ca, mode, host, ca_form):
    """The certificate holds the address (checked as an IP address) and the
    name localhost (checked as a DNS name); SSLCACert is a file or a
    directory of hashed certificates."""
    conn_str = keys(mode, Host=host, SSLCACert=ca.ca_cert if ca_form == "file" else ca.ca_dir)
    assert _answer(conn_str) == (42, USER)


def _refusal(conn_str: str, timeout: float = 30) -> tuple[str, str, float]:
    t0 = time.monotonic()
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(conn_str, autocommit=True, timeout=int(timeout))
    return raised.value.args[0], raised.value.args[1], time.monotonic() - t0


def _isql_diag(conn_str: str) -> str:
    p = subprocess.run(["isql", "-v", "-k", conn_str], stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=120)
    assert p.returncode != 0
    lines = (p.stdout + p.stderr).decode().splitlines()
    return next(line for line in lines if line.startswith("["))


# name, server mode, keys, texts the message must hold ({host} and {port}
# stand for the server's)
REFUSED = [
    ("unknown_ca_system_store_binary", "binary", {"SSLCACert": None}, [UNKNOWN_CA]),
    ("unknown_ca_system_store_https", "http", {"SSLCACert": None}, [UNKNOWN_CA]),
    ("unknown_ca_other_ca_file", "binary", {"SSLCACert": "{other_ca}"}, [UNKNOWN_CA]),
    ("expired_binary", "expired", {}, [EXPIRED]),
    # The expired server speaks binary Thrift: over HTTPS the handshake
    # fails the same way before any HTTP byte.
    ("expired_https", "expired", {"TransportMode": "https", "HTTPPath": "cliservice", "SSL": None},
     [EXPIRED]),
    ("other_host_by_address", "otherhost", {}, [IP_MISMATCH, "127.0.0.1", OTHER_HOST]),
    ("other_host_by_name", "otherhost", {"Host": "localhost"}, [NAME_MISMATCH, "localhost", OTHER_HOST]),
]


@pytest.mark.parametrize("name,mode,extra,texts", REFUSED, ids=[c[0] for c in REFUSED])
def test_certificate_refused(keys, tls, ca, name, mode, extra, texts):
    extra = {k: (v.format(other_ca=ca.other_ca_cert) if isinstance(v, str) else v) for k, v in extra.items()}
    conn_str = keys(mode, **extra)
    state, msg, _ = _refusal(conn_str)
    server = tls[mode]
    assert state == "08001", msg
    for t in texts + [str(server["port"])]:
        assert t in msg, f"{t!r} not in {msg!r}"
    assert _isql_diag(conn_str).startswith("[08001]")


@pytest.mark.parametrize("mode,extra", [
    ("expired", {}),
    ("otherhost", {}),
    ("binary", {"SSLCACert": None}),
    ("http", {"SSLCACert": None}),
], ids=["expired", "other_host", "unknown_ca_binary", "unknown_ca_https"])
def test_ssl_verify_off_connects(keys, odbc_config, mode, extra):
    """SSLVerify=0 takes what the driver otherwise refuses, and the log says
    so at WARN, once per connection."""
    before = log_mark(odbc_config)
    conn_str = keys(mode, SSLVerify="0", **extra)
    for _ in range(2):
        assert _answer(conn_str) == (42, USER)
    warns = [line for line in log_since(odbc_config, before).splitlines()
             if "[WARN]" in line and "SSLVerify=0" in line]
    assert len(warns) == 2, warns


LOGIN_TIMEOUT = 5
# What a refused connection may take beyond the login time-out.
SLACK = 3

# name, server mode, keys: a client without TLS at a TLS server
PLAIN_AT_TLS = [
    ("sasl_at_tls_binary", "binary", {"SSL": "0"}),
    ("nosasl_at_tls_binary", "binary", {"SSL": "0", "AuthMech": "NOSASL", "UID": None, "PWD": None}),
    ("http_at_https", "http", {"TransportMode": "http"}),
]


@pytest.mark.parametrize("name,mode,extra", PLAIN_AT_TLS, ids=[c[0] for c in PLAIN_AT_TLS])
def test_plain_client_at_tls_server(keys, name, mode, extra):
    state, msg, took = _refusal(keys(mode, LoginTimeout=str(LOGIN_TIMEOUT), **extra), LOGIN_TIMEOUT)
    assert took < LOGIN_TIMEOUT + SLACK, (took, msg)
    assert state == "08001", msg
    assert re.search(r"\b(TLS|SSL)\b", msg), msg
    assert "SASL payload too large" not in msg


# A TLS client at the plain NOSASL server, which reads the ClientHello as the
# start of a Thrift message hundreds of megabytes long and waits for the rest.
TLS_AT_PLAIN = [
    ("binary_tls_at_plain", {"SSL": "1", "SSLCACert": "{ca}"}),
    ("https_at_plain", {"TransportMode": "https", "HTTPPath": "cliservice", "SSLCACert": "{ca}"}),
]


@pytest.mark.parametrize("name,extra", TLS_AT_PLAIN, ids=[c[0] for c in TLS_AT_PLAIN])
def test_tls_client_at_plain_server(keys, ca, name, extra):
    extra = {k: v.format(ca=ca.ca_cert) for k, v in extra.items()}
    state, msg, took = _refusal(keys("plain", LoginTimeout=str(LOGIN_TIMEOUT), **extra), LOGIN_TIMEOUT)
    assert took < LOGIN_TIMEOUT + SLACK, (took, msg)
    assert state in ("08001", "HYT00"), msg
    assert re.search(r"\b(TLS|SSL)\b", msg), msg


def _isql(dsn: str, sql: str) -> str:
    p = subprocess.run(["isql", dsn, "-b", "-d|"], input=sql.encode() + b"\n", capture_output=True,
                       timeout=120)
    assert p.returncode == 0, p.stdout + p.stderr
    return p.stdout.decode("utf-8").strip()


@pytest.mark.parametrize("dsn", list(DSNS))
def test_isql_through_tls(odbc_config, dsn):
    assert _isql(dsn, "SELECT id, c_string FROM seed.all_types WHERE id = 3") == "3|Grüße 日本語 😀🎉"



# A TLS front of the suite's own (relays.TLSFront) before the plain Spark
# Thrift Server, for what the Spark servers cannot be made to present:
# name, certificate kind, highest TLS version, texts of the refusal (None:
# the connection works).
FRONTS = [
    ("valid", "server", None, None),
    ("not_yet_valid", "notyet", None, ["certificate is not yet valid"]),
    ("tls_1_1_only", "server", "TLSv1_1", ["protocol"]),
]


@pytest.mark.parametrize("name,kind,max_version,texts", FRONTS, ids=[c[0] for c in FRONTS])
def test_tls_front_of_plain_server(keys, tls, ca, name, kind, max_version, texts):
    from relays import TLSFront  # noqa: PLC0415

    plain = tls["plain"]
    with TLSFront((plain["host"], plain["port"]), ca.cert(kind), ca.key(kind), max_version) as front:
        conn_str = keys("plain", Port=str(front.port), SSL="1", SSLCACert=ca.ca_cert)
        if texts is None:
            c = pyodbc.connect(conn_str, autocommit=True)
            try:
                assert c.cursor().execute("SELECT 41 + 1").fetchone()[0] == 42
            finally:
                c.close()
            return
        state, msg, _ = _refusal(conn_str)
    assert state == "08001", msg
    for t in texts + [str(front.port)]:
        assert t in msg, f"{t!r} not in {msg!r}"
