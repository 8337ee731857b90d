"""Kerberos through the driver to the real Kerberized Spark Thrift Servers
(scripts/krb-servers) and the tests' real KDC (realm ZYL.TEST), with pyodbc
and isql: SASL GSSAPI on the binary transport (QOP auth, and auth-int over
TLS, auth-conf: every frame wrapped), SPNEGO on HTTP and HTTPS; every seed
table equal to the oracle; the failures a user meets (no ticket, expired
ticket, wrong service, wrong realm, KDC down, clock skew, a token the server
refuses) named with what to do, with SQLSTATE 28000 for refused credentials
and 08001 otherwise, within the login time-out; a keytab login; 8 threads on
one ticket cache; the pool and the reconnect with the principal; no ticket
or token bytes in the driver's logs.
"""
from __future__ import annotations

import base64
import concurrent.futures
import copy
import glob
import json
import os
import re
import socket
import subprocess
import sys
import threading
import time

import pyodbc
import pytest

import kdc
import sparkenv as env
from krb_driver import (DSNS, LOGIN_TIMEOUT, CutRelay, default_ticket, isql, keys, odbc_config,  # noqa: F401
                        server_keys, use_ccache)
from values import SEED_TABLE_QUERIES, as_float32, mismatches

pytestmark = pytest.mark.usefixtures("default_ticket")

SEED_QUERIES = ["SELECT * FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES + [
    "SELECT * FROM seed.big_strings ORDER BY id"]

# Rows the servers without the seed tables make: every value computable
# here, with frames of several hundred kB, so that a reply spans many
# wrapped frames under a security layer.
GENERATED = ("SELECT id, concat('row-', cast(id AS STRING), '-', repeat('x', id % 97)) AS s, id * 2.5d AS d "
             "FROM range(0, 30000) ORDER BY id")


def generated_rows() -> list[tuple]:
    return [(i, f"row-{i}-" + "x" * (i % 97), i * 2.5) for i in range(30000)]


def connect(conn_str: str) -> pyodbc.Connection:
    return pyodbc.connect(conn_str, autocommit=True)


def who(conn_str: str) -> str:
    c = connect(conn_str)
    try:
        return c.cursor().execute("SELECT current_user()").fetchone()[0]
    finally:
        c.close()


def refusal(conn_str: str) -> tuple[str, str, float]:
    t0 = time.monotonic()
    with pytest.raises(pyodbc.Error) as ei:
        connect(conn_str).close()
    return ei.value.args[0], str(ei.value.args[1]), time.monotonic() - t0


def log_mark(directory: str) -> dict[str, int]:
    return {p: os.path.getsize(p) for p in glob.glob(os.path.join(directory, "*.log"))}


def log_since(directory: str, mark: dict[str, int]) -> str:
    """What the driver wrote to its log and debug trace after the mark."""
    out = []
    for path in sorted(glob.glob(os.path.join(directory, "*.log"))):
        with open(path, encoding="utf-8", errors="replace") as f:
            f.seek(mark.get(path, 0))
            out.append(f.read())
    return "".join(out)


# ---------------------------------------------------------------------------
# Results

# The data sources, and the Kerberized Kyuubi gateway's binary frontend.
@pytest.fixture(scope="module", params=list(DSNS) + ["kyuubi"])
def dsn_conn(request, odbc_config, keys):
    """(data source or "kyuubi", its connection)"""
    c = pyodbc.connect(keys("kyuubi") if request.param == "kyuubi" else f"DSN={request.param}")
    yield request.param, c
    c.close()


@pytest.mark.parametrize("query", SEED_QUERIES)
def test_seed_tables_equal_oracle(dsn_conn, oracle, query):
    target, conn = dsn_conn
    want = oracle.query(query)
    cur = conn.cursor()
    cur.execute(query)
    assert [d[0] for d in cur.description] == want.names
    rows = [list(r) for r in cur.fetchall()]
    if target == "kyuubi":
        # The gateway's engine sends Arrow: a FLOAT is the float itself.
        want = copy.copy(want)
        want.rows = as_float32([list(r) for r in want.rows], want.columns)
        as_float32(rows, want.columns)
    assert mismatches(rows, want) == []


@pytest.mark.parametrize("mode", ["authconf", "https", "tls_authint", "binary"])
def test_generated_rows_exact(keys, mode):
    c = connect(keys(mode))
    try:
        rows = [tuple(r) for r in c.cursor().execute(GENERATED).fetchall()]
    finally:
        c.close()
    assert rows == generated_rows()


# A request longer than the server takes in one protected message (64 KiB
# on these servers) goes out as several wrapped frames, which the server
# joins into one request.
@pytest.mark.parametrize("mode", ["authconf", "tls_authint", "binary"])
def test_long_statement_spans_frames(keys, mode):
    text = "".join(chr(0x41 + i % 26) for i in range(300_000))
    c = connect(keys(mode))
    try:
        row = c.cursor().execute(f"SELECT length('{text}'), substr('{text}', 299990)").fetchone()
    finally:
        c.close()
    assert tuple(row) == (300_000, text[299_989:])


@pytest.mark.parametrize("dsn", list(DSNS))
def test_isql(odbc_config, dsn):
    p = isql(dsn, "SELECT id, c_string FROM seed.all_types WHERE id = 3")
    assert p.returncode == 0, p.stdout + p.stderr
    assert p.stdout.decode().strip() == "3|Grüße 日本語 😀🎉"


# The layer the driver chose for each server's one QOP, as its log says.
@pytest.mark.parametrize("mode,layer", [("binary", "auth"), ("tls_authint", "auth-int"), ("authconf", "auth-conf")])
def test_security_layer_follows_the_server(keys, odbc_config, mode, layer):
    mark = log_mark(odbc_config)
    assert who(keys(mode)) == kdc.USER.name
    logged = log_since(odbc_config, mark)
    assert f"SASL GSSAPI negotiation complete (security layer {layer}," in logged


# ---------------------------------------------------------------------------
# Credentials

def test_keytab_login_without_a_ticket_cache(keys, use_ccache, tmp_path):
    missing = str(tmp_path / "no-cache")
    use_ccache(missing)
    for mode in ("binary", "http"):
        assert who(keys(mode, KrbKeytab=kdc.keytab("user"), KrbPrincipal=kdc.USER.principal)) == kdc.USER.name
    assert not os.path.exists(missing), "the keytab's ticket stays in the driver's memory cache"


def test_eight_threads_on_one_ticket_cache(keys, use_ccache, ccache):
    use_ccache(ccache)
    modes = ["binary", "http"] * 4

    # Every connection closes only once all are open: a closing session of
    # these servers removes a folder the opening ones share.
    opened = threading.Barrier(8, timeout=60)

    def one(mode: str) -> tuple[str, int]:
        start.wait()
        c = connect(keys(mode))
        try:
            row = tuple(c.cursor().execute("SELECT current_user(), count(*) FROM range(1000)").fetchone())
            opened.wait()
            return row
        finally:
            c.close()

    start = threading.Event()
    with concurrent.futures.ThreadPoolExecutor(max_workers=8) as pool:
        futures = [pool.submit(one, m) for m in modes]
        start.set()
        results = [f.result(timeout=120) for f in futures]
    assert results == [(kdc.USER.name, 1000)] * 8


# name, server mode, keys, how the ticket cache is made, SQLSTATE, texts of
# the message ({principal} stands for the principal tried)
FAILURES = [
    ("no_ticket_binary", "binary", {}, "none", "28000",
     ["no Kerberos ticket for hive/localhost@ZYL.TEST", "run kinit", "GSS-API: "]),
    ("no_ticket_http", "http", {}, "none", "28000", ["no Kerberos ticket for HTTP/localhost@ZYL.TEST", "run kinit"]),
    ("expired_binary", "binary", {}, "expired", "28000", ["has expired", "run kinit"]),
    ("expired_https", "https", {}, "expired", "28000", ["has expired", "run kinit"]),
    ("wrong_service_binary", "binary", {"KrbServiceName": "nosuch"}, "user", "08001",
     ["nosuch/localhost@ZYL.TEST", "KrbServiceName", "Server not found in Kerberos database"]),
    ("wrong_service_http", "http", {"KrbServiceName": "nosuch"}, "user", "08001", ["nosuch/localhost@ZYL.TEST"]),
    ("wrong_realm_binary", "binary", {"KrbRealm": "WRONG.TEST"}, "user", "08001",
     ["hive/localhost@WRONG.TEST", "KrbRealm"]),
    ("wrong_host_binary", "binary", {"KrbHostFQDN": "other.zyl.invalid"}, "user", "08001",
     ["hive/other.zyl.invalid@ZYL.TEST"]),
    # A ticket the server cannot read (made for another of the realm's
    # services): the server refuses it. (The HTTP servers take a ticket for
    # either of their two principals.)
    ("server_refuses_binary", "binary", {"KrbServiceName": "HTTP"}, "user", "28000",
     ["SASL authentication failed"]),
    ("no_ticket_kyuubi", "kyuubi", {}, "none", "28000", ["no Kerberos ticket for hive/localhost@ZYL.TEST", "run kinit"]),
    ("server_refuses_kyuubi", "kyuubi", {"KrbServiceName": "HTTP"}, "user", "28000",
     ["SASL authentication failed"]),
    # This Kyuubi release has no Kerberos on its Thrift HTTP frontend; its
    # HTTP port serves REST, which redirects a Thrift request to its web UI.
    ("kyuubi_http_frontend", "kyuubi_http", {}, "user", "08001",
     ["HTTP error status 302", "no HiveServer2 endpoint at HTTP path '/cliservice'"]),
]


@pytest.mark.parametrize("name,mode,extra,cache,state,texts", FAILURES, ids=[f[0] for f in FAILURES])
def test_failure_names_the_cause(keys, use_ccache, kinit_cache, empty_ccache, name, mode, extra, cache, state,
                                 texts):
    if cache == "none":
        use_ccache(empty_ccache)
        texts = texts + [empty_ccache]
    elif cache == "expired":
        use_ccache(kinit_cache(kdc.USER, lifetime="2s"))
        time.sleep(3.5)
    else:
        use_ccache(kinit_cache(kdc.USER))
    got_state, msg, seconds = refusal(keys(mode, **extra))
    assert got_state == state, msg
    for t in texts:
        assert t in msg
    assert seconds < LOGIN_TIMEOUT


@pytest.mark.parametrize("mode", ["binary", "http"])
def test_kdc_down_ends_within_the_login_timeout(keys, use_ccache, ccache, fault_kdc, monkeypatch, mode):
    # The ticket-granting ticket comes from the main KDC; the service
    # ticket would come from the fault KDC, which is stopped.
    use_ccache(ccache)
    monkeypatch.setenv("KRB5_CONFIG", kdc.krb5_conf("fault"))
    fault_kdc.stop()
    state, msg, seconds = refusal(keys(mode, LoginTimeout="5"))
    assert state == "08001", msg
    assert "no KDC could be reached for the realm of" in msg
    assert "Cannot contact any KDC" in msg
    assert seconds < 5


# A KDC that takes the connection and never answers: the library would wait
# for it far longer than the login time-out, which holds anyway.
@pytest.mark.parametrize("mode", ["binary", "https"])
def test_silent_kdc_ends_at_the_login_timeout(keys, use_ccache, monkeypatch, tmp_path, mode):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    conf = tmp_path / "krb5.conf"
    conf.write_text("[libdefaults]\n default_realm = ZYL.TEST\n dns_lookup_kdc = false\n rdns = false\n"
                    " udp_preference_limit = 1\n[realms]\n ZYL.TEST = {\n"
                    f"  kdc = 127.0.0.1:{listener.getsockname()[1]}\n }}\n")
    monkeypatch.setenv("KRB5_CONFIG", str(conf))
    use_ccache(str(tmp_path / "none"))
    try:
        state, msg, seconds = refusal(keys(mode, LoginTimeout="3", KrbKeytab=kdc.keytab("user"),
                                           KrbPrincipal=kdc.USER.principal))
    finally:
        listener.close()
    assert state == "HYT00", msg
    assert "Login timeout expired (3 s)" in msg and "the KDC did not answer within" in msg
    assert 2.5 < seconds < 4.5


# A client whose clock is 10 minutes off: the KDC refuses its requests.
# The driver runs in a process of its own under libfaketime.
def test_clock_skew(keys, ccache, krb_env):
    code = ("import pyodbc, sys\n"
            "try:\n"
            "    pyodbc.connect(sys.argv[1], autocommit=True)\n"
            "except pyodbc.Error as e:\n"
            "    print(e.args[0]); print(e.args[1])\n")
    e = krb_env(ccache, faketime="-10m")
    p = subprocess.run([sys.executable, "-c", code, keys("binary")], env=e, capture_output=True, text=True,
                       timeout=60)
    assert p.stdout.startswith("08001"), p.stdout + p.stderr
    assert "clock skew" in p.stdout and "synchronise the clocks" in p.stdout, p.stdout


# ---------------------------------------------------------------------------
# Pool and reconnect

def test_pool_key_holds_the_principal(keys, use_ccache, ccache, odbc_config):
    cc = use_ccache(ccache)
    conn_str = keys("binary", ConnectionPooling="1")
    assert who(conn_str) == kdc.USER.name
    mark = log_mark(odbc_config)
    assert who(conn_str) == kdc.USER.name
    assert "Reused pooled connection" in log_since(odbc_config, mark)
    # Someone else's ticket in the same cache: the parked session, opened as
    # the first user, is not handed out.
    kdc.kinit(kdc.OTHER_USER, cc)
    mark = log_mark(odbc_config)
    assert who(conn_str) == kdc.OTHER_USER.name
    assert "Reused pooled connection" not in log_since(odbc_config, mark)


# Over HTTP the lost connection shows as a request that got no reply at
# all; the reconnect makes its new tokens from the renewed ticket.
@pytest.mark.parametrize("mode", ["binary", "authconf", "http"])
def test_reconnect_after_ticket_renewal(keys, krb, use_ccache, ccache, mode):
    cc = use_ccache(ccache)
    server = krb[mode]
    with CutRelay((server["host"], server["port"])) as relay:
        c = pyodbc.connect(keys(mode, Port=str(relay.port), EnableAutoReconnect="1"), autocommit=True)
        try:
            assert c.cursor().execute("SELECT 1").fetchone()[0] == 1
            # A renewed ticket (a new TGT in the same cache), then the
            # connection lost: the reconnect authenticates with the new one.
            kdc.kdestroy(cc)
            kdc.kinit(kdc.USER, cc)
            relay.cut()
            row = c.cursor().execute("SELECT 2, current_user()").fetchone()
            assert tuple(row) == (2, kdc.USER.name)
            assert relay.accepted >= 2
        finally:
            c.close()


# Over HTTPS the server's Secure cookie carries the session after the first
# request; over plain HTTP a client may not send it back, so every request
# gets a token of its own (the server refuses a token seen before).
@pytest.mark.parametrize("mode,tokens", [("https", 1), ("http", None)])
def test_session_cookie_saves_tokens(keys, odbc_config, mode, tokens):
    mark = log_mark(odbc_config)
    c = connect(keys(mode))
    try:
        for i in range(5):
            assert c.cursor().execute(f"SELECT {i}").fetchone()[0] == i
    finally:
        c.close()
    logged = log_since(odbc_config, mark)
    made = logged.count("HTTP request: a new Authorization")
    by_cookie = logged.count("HTTP request: the server's session cookie stands in")
    if tokens is None:
        assert made >= 10 and by_cookie == 0
    else:
        assert made == tokens and by_cookie >= 10


# Through the squid of scripts/proxy-server (its open port): plain HTTP goes
# through the proxy's forwarding, one new token per request; HTTPS through a
# CONNECT tunnel, on which the session cookie carries the session again.
@pytest.mark.parametrize("mode", ["http", "https"])
def test_through_http_proxy(keys, krb, odbc_config, mode):
    path = os.path.join(env.state_dir(), "proxy", "servers.json")
    try:
        with open(path, encoding="utf-8") as f:
            proxy = json.load(f)
    except (OSError, ValueError) as e:
        pytest.fail(f"the squid proxy is not running ({path}: {e}); start it with scripts/proxy-server start",
                    pytrace=False)
    access = os.path.join(env.state_dir(), "proxy", "access.log")
    seen = os.path.getsize(access)
    mark = log_mark(odbc_config)
    c = connect(keys(mode, ProxyHost=proxy["host"], ProxyPort=str(proxy["open_port"])))
    try:
        for i in range(3):
            assert tuple(c.cursor().execute(f"SELECT {i}, current_user()").fetchone()) == (i, kdc.USER.name)
    finally:
        c.close()
    logged = log_since(odbc_config, mark)
    if mode == "https":
        assert logged.count("HTTP request: the server's session cookie stands in") >= 5
    # squid writes its log line when a request (a tunnel: when it) ends.
    deadline = time.monotonic() + 10
    while True:
        with open(access, encoding="utf-8", errors="replace") as f:
            f.seek(seen)
            lines = f.read()
        if f"127.0.0.1:{krb[mode]['port']}" in lines or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    assert f"127.0.0.1:{krb[mode]['port']}" in lines, "the requests did not go through the proxy"


# ---------------------------------------------------------------------------
# Logs

def test_no_ticket_or_token_bytes_in_logs(keys, odbc_config):
    mark = log_mark(odbc_config)
    for mode in ("binary", "http", "authconf"):
        assert who(keys(mode)) == kdc.USER.name
    logged = log_since(odbc_config, mark)
    assert "SASL GSSAPI" in logged, "the log tells of the negotiation"
    # An initial context token starts 60 82 (its DER header); in Base64
    # "YII"; a Negotiate header would carry it.
    assert "Negotiate " not in logged
    assert not re.search(r"YII[A-Za-z0-9+/]{20}", logged)
    assert not re.search(r"(?i)\b6082[0-9a-f]{4}06", logged)
    # Nor the KDC's ticket: the service principal's ticket sits in the cache.
    ticket = open(os.environ["KRB5CCNAME"].split(":", 1)[1], "rb").read()
    assert base64.b64encode(ticket[-64:]).decode()[:24] not in logged
