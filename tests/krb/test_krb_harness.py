"""The tests' realm and the Kerberized Spark Thrift Servers, proved with
clients this project does not write: MIT's kinit/klist/kvno, the Hive JDBC
driver that ships with Spark, and MIT GSS-API through the Python kerberos
package (SASL GSSAPI, SPNEGO). What the servers do on the wire is recorded
in tests/harness/README.md."""
from __future__ import annotations

import base64
import http.client
import json
import os
import re
import subprocess
import sys
import time

import pytest

import kdc
import sparkenv as env

SEED_MODES = [m for m, (_, _, _, seeded) in env.KRB_MODE_SPECS.items() if seeded]


def run(argv, e, **kw):
    return subprocess.run(argv, env=e, capture_output=True, text=True, timeout=60, **kw)


# ---------------------------------------------------------------------------
# The realm

@pytest.mark.parametrize("login", ["password", "keytab"])
def test_kinit_gets_tickets_for_both_services(login, kinit_cache, krb_env, realm):
    cc = kinit_cache(kdc.USER, keytab_file=realm["keytabs"]["user"] if login == "keytab" else None)
    e = krb_env(cc)
    out = run(["klist", "-c", cc], e).stdout
    assert "Default principal: zyl_krb_user@ZYL.TEST" in out
    assert "krbtgt/ZYL.TEST@ZYL.TEST" in out
    r = run(["kvno", kdc.HIVE_SERVICE, kdc.HTTP_SERVICE], e)
    assert r.returncode == 0, r.stderr
    out = run(["klist", "-c", cc], e).stdout
    assert kdc.HIVE_SERVICE in out and kdc.HTTP_SERVICE in out


def test_wrong_password_is_refused(krb, krb_env, empty_ccache):
    r = run(["kinit", kdc.USER.principal], krb_env(empty_ccache), input="not-the-password\n")
    assert r.returncode != 0
    assert "Password incorrect" in r.stderr


def test_short_user_ticket_expires(kinit_cache, krb_env):
    cc = kinit_cache(kdc.SHORT_USER)
    e = krb_env(cc)
    out = run(["klist", "-c", cc], e).stdout
    m = re.search(r"(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)\s+(\d\d/\d\d/\d\d \d\d:\d\d:\d\d)\s+krbtgt/", out)
    assert m, out
    fmt = "%m/%d/%y %H:%M:%S"
    life = time.mktime(time.strptime(m.group(2), fmt)) - time.mktime(time.strptime(m.group(1), fmt))
    assert 0 < life <= kdc.SHORT_LIFE_SECONDS
    assert run(["klist", "-s", "-c", cc], e).returncode == 0
    time.sleep(life + 1.5)
    assert run(["klist", "-s", "-c", cc], e).returncode != 0, "the ticket outlived its lifetime"
    r = run(["kvno", kdc.HIVE_SERVICE], e)
    assert r.returncode != 0 and "expired" in r.stderr.lower(), r.stderr


def test_fault_kdc_stops_and_starts(fault_kdc, kinit_cache, krb_env):
    cc = kinit_cache(kdc.USER, instance="fault")
    fault_kdc.stop()
    assert not fault_kdc.running()
    t0 = time.monotonic()
    r = run(["kvno", kdc.HIVE_SERVICE], krb_env(cc, instance="fault"))
    assert r.returncode != 0 and "Cannot contact any KDC" in r.stderr, r.stderr
    assert time.monotonic() - t0 < 5
    assert kdc.running("main"), "stopping the fault KDC must leave the main one alone"
    fault_kdc.start()
    r = run(["kvno", kdc.HIVE_SERVICE], krb_env(cc, instance="fault"))
    assert r.returncode == 0, r.stderr


def test_faketime_skews_the_client_clock(ccache, krb_env):
    e = krb_env(ccache, faketime="+10m")
    shifted = float(run([sys.executable, "-c", "import time; print(time.time())"], e).stdout)
    assert 590 < shifted - time.time() < 610
    r = run(["kvno", kdc.HIVE_SERVICE], e)
    assert r.returncode != 0 and "Clock skew too great" in r.stderr, r.stderr


# ---------------------------------------------------------------------------
# The servers through the reference client (Hive JDBC)

@pytest.mark.parametrize("mode", env.KRB_MODES)
def test_jdbc_client_connects(mode, krb_info, jdbc, ccache):
    r = jdbc(krb_info(mode), "SELECT current_user()", ccache=ccache)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines()[0] == kdc.USER.name


@pytest.mark.parametrize("mode", SEED_MODES)
def test_seed_tables_over_kerberos(mode, krb_info, jdbc, ccache, oracle):
    sql = "SELECT count(*), sum(id) FROM seed.items"
    r = jdbc(krb_info(mode), sql, ccache=ccache)
    assert r.returncode == 0, r.stderr[-3000:]
    want = oracle.query(sql).rows[0]
    assert r.stdout.splitlines()[0].split("\t") == [str(v) for v in want]


@pytest.mark.parametrize("mode", ["binary", "http"])
def test_jdbc_client_without_ticket_fails(mode, krb_info, jdbc, empty_ccache):
    r = jdbc(krb_info(mode), "SELECT 1", ccache=empty_ccache, timeout=60)
    assert r.returncode != 0
    assert "GSS" in r.stderr or "Kerberos" in r.stderr or "401" in r.stderr, r.stderr[-3000:]


def test_kyuubi_gateway_with_kerberos(kyuubi_krb, jdbc, ccache, monkeypatch):
    r = jdbc(kyuubi_krb, "SELECT current_user()", "SELECT count(*) FROM seed.items", ccache=ccache)
    assert r.returncode == 0, r.stderr[-3000:]
    assert r.stdout.splitlines() == [kdc.USER.name, "--", "4", "--"]
    monkeypatch.setenv("KRB5CCNAME", ccache)
    conn = env.connect(kyuubi_krb)
    try:
        cur = conn.cursor()
        cur.execute("SELECT current_user()")
        assert cur.fetchall() == [(kdc.USER.name,)]
    finally:
        conn.close()


# ---------------------------------------------------------------------------
# SASL GSSAPI: each binary server offers exactly its QOP

@pytest.mark.parametrize("mode", [m for m, s in env.KRB_MODE_SPECS.items() if s[0] == "binary"])
def test_binary_server_offers_its_qop(mode, krb_info, ccache, monkeypatch):
    monkeypatch.setenv("KRB5CCNAME", ccache)
    info = krb_info(mode)
    conn = env.connect(info)
    try:
        assert conn._transport.sasl.qop.decode() == info.qop
        cur = conn.cursor()
        cur.execute("SELECT current_user()")
        assert cur.fetchall() == [(kdc.USER.name,)]
    finally:
        conn.close()


def test_server_refuses_a_skewed_client(krb_info, ccache, krb_env):
    # The service ticket is fetched with the right clock; only the
    # authenticator the client then sends the server carries the shifted time.
    assert run(["kvno", kdc.HIVE_SERVICE], krb_env(ccache)).returncode == 0
    code = ("import sys; sys.path.insert(0, sys.argv[1]); import sparkenv as env; env.use_server_set('krb');"
            "import json; d = json.loads(sys.argv[2]);"
            "c = env.connect(env.ServerInfo.from_json('binary', d)); c.close()")
    r = run([sys.executable, "-c", code, os.path.dirname(env.__file__), json.dumps(krb_info("binary").as_json())],
            krb_env(ccache, faketime="+10m"))
    assert r.returncode != 0 and "GSS initiate failed" in r.stderr, r.stderr[-2000:]
    # The same client with the right clock gets in.
    r = run([sys.executable, "-c", code, os.path.dirname(env.__file__), json.dumps(krb_info("binary").as_json())],
            krb_env(ccache))
    assert r.returncode == 0, r.stderr[-2000:]


# ---------------------------------------------------------------------------
# SPNEGO on the HTTP server: replay cache and cookie

def _open_session_body() -> bytes:
    from TCLIService import TCLIService, ttypes
    from thrift.protocol import TBinaryProtocol
    from thrift.transport import TTransport

    buf = TTransport.TMemoryBuffer()
    client = TCLIService.Client(TBinaryProtocol.TBinaryProtocol(buf))
    client.send_OpenSession(ttypes.TOpenSessionReq(
        client_protocol=ttypes.TProtocolVersion.HIVE_CLI_SERVICE_PROTOCOL_V10))
    return buf.getvalue()


def _spnego_token() -> str:
    import kerberos

    _, ctx = kerberos.authGSSClientInit("HTTP@localhost", gssflags=kerberos.GSS_C_MUTUAL_FLAG)
    try:
        kerberos.authGSSClientStep(ctx, "")
        return kerberos.authGSSClientResponse(ctx)
    finally:
        kerberos.authGSSClientClean(ctx)


def _post(info, headers: dict) -> http.client.HTTPResponse:
    c = http.client.HTTPConnection(info.host, info.port, timeout=30)
    c.request("POST", "/" + info.http_path, body=_open_session_body(),
              headers={"Content-Type": "application/x-thrift", **headers})
    r = c.getresponse()
    r.body = r.read()
    c.close()
    return r


def test_spnego_replay_cache_and_cookie(krb_info, ccache, monkeypatch):
    monkeypatch.setenv("KRB5CCNAME", ccache)
    info = krb_info("http")
    token = _spnego_token()
    base64.b64decode(token)
    first = _post(info, {"Authorization": "Negotiate " + token})
    assert first.status == 200, first.body[:500]
    cookie = first.getheader("Set-Cookie")
    assert cookie and cookie.startswith("hive.server2.auth=cu=zyl_krb_user&")
    attrs = [a.strip() for a in cookie.split(";")]
    assert "Secure" in attrs and "HttpOnly" in attrs
    # The same token again: refused by the server's replay cache.
    again = _post(info, {"Authorization": "Negotiate " + token})
    assert again.status == 401
    assert again.getheader("WWW-Authenticate") == "Negotiate"
    # The cookie alone is accepted (a client may send it back over HTTP
    # although it is marked Secure).
    by_cookie = _post(info, {"Cookie": cookie.split(";", 1)[0]})
    assert by_cookie.status == 200
    # A cookie whose user was changed: HTTP 500 (the signature check throws),
    # not 401.
    forged = cookie.split(";", 1)[0].replace("cu=zyl_krb_user", "cu=zyl_krb_other")
    assert _post(info, {"Cookie": forged}).status == 500
    # No credentials at all: 401 asking for Negotiate.
    none = _post(info, {})
    assert none.status == 401 and none.getheader("WWW-Authenticate") == "Negotiate"
