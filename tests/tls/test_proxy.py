"""HTTPS to the real TLS Spark Thrift Server through the real squid proxy
(scripts/proxy-server): CONNECT through the open port and through the port
that wants Basic proxy authentication, a wrong proxy password, an
unreachable proxy, and the proxy taken from the environment (https_proxy,
no_proxy) when no key names one. Squid's access log shows which connections
went through it.
"""
from __future__ import annotations

import os
import socket
import subprocess
import sys
import time

import pyodbc
import pytest

from values import mismatches

QUERY = "SELECT * FROM seed.items ORDER BY id"


def _tunnels(proxy: dict, target: str) -> int:
    """CONNECT lines for target (host:port) in squid's access log."""
    try:
        with open(proxy["access_log"], encoding="utf-8", errors="replace") as f:
            return sum(1 for line in f if f" CONNECT {target} " in line)
    except OSError:
        return 0


def _wait_tunnels(proxy: dict, target: str, want: int) -> int:
    # Squid writes a tunnel's line when the tunnel closes.
    deadline = time.monotonic() + 10
    n = _tunnels(proxy, target)
    while n < want and time.monotonic() < deadline:
        time.sleep(0.2)
        n = _tunnels(proxy, target)
    return n


def _target(tls: dict) -> str:
    return f"{tls['http']['host']}:{tls['http']['port']}"


@pytest.mark.parametrize("port_kind", ["open_port", "auth_port"])
def test_https_through_proxy(keys, tls, proxy, oracle, port_kind):
    extra = {"ProxyHost": proxy["host"], "ProxyPort": str(proxy[port_kind])}
    if port_kind == "auth_port":
        extra.update({"ProxyUID": proxy["user"], "ProxyPWD": proxy["password"]})
    before = _tunnels(proxy, _target(tls))
    c = pyodbc.connect(keys("http", **extra), autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(QUERY)
        want = oracle.query(QUERY)
        assert mismatches([list(r) for r in cur.fetchall()], want) == []
    finally:
        c.close()
    assert _wait_tunnels(proxy, _target(tls), before + 1) > before, "no CONNECT in squid's access log"


def _refused(conn_str: str) -> tuple[str, str]:
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(conn_str, autocommit=True)
    return raised.value.args[0], raised.value.args[1]


def _closed_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("case", ["wrong_password", "no_credentials", "unreachable"])
def test_proxy_refusal_names_the_proxy(keys, proxy, case):
    port = _closed_port() if case == "unreachable" else proxy["auth_port"]
    extra = {"ProxyHost": proxy["host"], "ProxyPort": str(port)}
    if case == "wrong_password":
        extra.update({"ProxyUID": proxy["user"], "ProxyPWD": "Not-The-Proxy-Password-7a"})
    state, msg = _refused(keys("http", **extra))
    assert state == "08001", msg
    assert f"{proxy['host']}:{port}" in msg, msg
    assert "proxy" in msg.lower(), msg
    if case != "unreachable":
        assert "407" in msg, msg
    assert "Not-The-Proxy-Password-7a" not in msg
    assert proxy["password"] not in msg


# The driver in a process of its own, with the proxy variables of the case.
CHILD = """
import sys, pyodbc
c = pyodbc.connect(sys.argv[1], autocommit=True)
print(c.cursor().execute("SELECT 41 + 1").fetchone()[0])
c.close()
"""


@pytest.mark.parametrize("no_proxy, through", [("", True), ("127.0.0.1", False)], ids=["proxy", "no_proxy"])
def test_proxy_from_environment(keys, tls, proxy, no_proxy, through):
    env = {k: v for k, v in os.environ.items() if k.lower() not in ("https_proxy", "http_proxy", "no_proxy")}
    env["https_proxy"] = f"http://{proxy['host']}:{proxy['open_port']}"
    if no_proxy:
        env["no_proxy"] = no_proxy
    before = _tunnels(proxy, _target(tls))
    p = subprocess.run([sys.executable, "-c", CHILD, keys("http")], env=env, capture_output=True, text=True,
                       timeout=120)
    assert p.returncode == 0, p.stderr
    assert p.stdout.strip() == "42"
    if through:
        assert _wait_tunnels(proxy, _target(tls), before + 1) > before, "no CONNECT in squid's access log"
    else:
        time.sleep(1)
        assert _tunnels(proxy, _target(tls)) == before, "no_proxy named the server, yet it went through squid"
