"""Over TLS: a connection cut mid-fetch ends in an error, never a short
result (a cutting relay between the driver and the real TLS servers); the
extra headers of HTTPHeaders arrive on every HTTP request (a recording relay
that terminates TLS with the tests' CA); result downloads from Azurite are
verified against the same CA as the connection (the scriptable server hands
out the links behind a TLS front of the tests' own).
"""
from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import pyodbc
import pytest

from conftest import DRIVER, ROOT
from relays import CuttingRelay, RecordingRelay, TLSFront

sys.path.insert(0, os.path.join(ROOT, "tests", "hs2server"))

ROWS = 3_000_000
RESULT = f"SELECT id FROM range(0, {ROWS})"
# Well past the login, well before the end of the result.
CUT_AFTER = 1_500_000


def _read_all(conn_str: str) -> int:
    """Reads RESULT, checking that the ids come in order without a gap;
    returns how many came."""
    c = pyodbc.connect(conn_str, autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(RESULT)
        n = 0
        while True:
            rows = cur.fetchmany(50_000)
            if not rows:
                return n
            for (i,) in rows:
                assert i == n, f"row {n} holds id {i}"
                n += 1
    finally:
        try:
            c.close()
        except pyodbc.Error:
            pass


@pytest.mark.parametrize("how", ["fin", "record", "rst"])
@pytest.mark.parametrize("mode", ["binary", "http"])
def test_cut_mid_fetch_is_an_error(keys, tls, mode, how):
    """The promise under faults: a result is complete and exact, or it ends
    in an error before the end. Only the first connection is cut; one made
    after it passes, so a driver that went on over a new connection must
    still deliver every row once."""
    server = tls[mode]
    with CuttingRelay((server["host"], server["port"]), CUT_AFTER, how) as relay:
        conn_str = keys(mode, Port=str(relay.port), SocketTimeout="60")
        t0 = time.monotonic()
        try:
            n = _read_all(conn_str)
        except pyodbc.Error as e:
            assert relay.cut.is_set(), e
            assert e.args[0] not in ("HYT00", "HYT01"), f"the cut was not noticed, the wait ran out: {e}"
            assert time.monotonic() - t0 < 50
            return
        assert relay.cut.is_set(), "the result ended before the relay cut the connection"
        assert n == ROWS, f"a short result: {n} of {ROWS} rows and no error"


HEADERS = [("X-Zyl-Trace", "t-1f2e"), ("X-Zyl-Tenant", "a b, c=d")]


def test_http_headers_on_every_request(keys, tls, ca):
    server = tls["http"]
    with RecordingRelay((server["host"], server["port"]), ca.cert("server"), ca.key("server"),
                        ca.ca_cert) as relay:
        value = "; ".join(f"{n}: {v}" for n, v in HEADERS)
        c = pyodbc.connect(keys("http", Port=str(relay.port), HTTPHeaders="{" + value + "}"), autocommit=True)
        try:
            cur = c.cursor()
            assert cur.execute("SELECT 41 + 1").fetchone()[0] == 42
            assert len(cur.execute("SELECT id FROM range(0, 30000)").fetchall()) == 30000
            cur.tables(schema="seed").fetchall()
        finally:
            c.close()
        requests = list(relay.requests)
    # OpenSession, statements, fetches, catalog call, closes.
    assert len(requests) >= 6, requests
    for n, method, path, headers in requests:
        assert method == "POST" and path.startswith("/cliservice"), (method, path)
        for name, v in HEADERS:
            assert [hv for hn, hv in headers if hn.lower() == name.lower()] == [v], (name, headers)
        # The driver's own Authorization stays one header, its own.
        assert len([h for h, _ in headers if h.lower() == "authorization"]) == 1, headers


# ---------------------------------------------------------------------------
# Result downloads

OBJECTS = 4
PER_OBJECT = 5000
GUID = "7c5e1a0d" * 4


def _object(first: int) -> bytes:
    import pyarrow as pa  # noqa: PLC0415
    import pyarrow.ipc as ipc  # noqa: PLC0415

    batch = pa.record_batch([pa.array(range(first, first + PER_OBJECT), type=pa.int64())], names=["id"])
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, batch.schema) as w:
        w.write_batch(batch)
    return sink.getvalue().to_pybytes()


@pytest.fixture(scope="module")
def links(ca):
    import azurite  # noqa: PLC0415

    store = azurite.AzuriteStore.from_state()
    with open(store.ca_cert, "rb") as a, open(ca.ca_cert, "rb") as b:
        assert a.read() == b.read(), "Azurite's certificate is not of the tests' CA; restart scripts/azurite-server"
    links = []
    for k in range(OBJECTS):
        data = _object(k * PER_OBJECT)
        url = store.put("tlsdownload", f"r/part-{k}.arrow", data, expires_in=3600)
        links.append({"url": url, "startRow": k * PER_OBJECT, "rowCount": PER_OBJECT, "bytes": len(data),
                      "expiry": int(time.time()) + 3600})
    return links


@pytest.fixture
def link_server(tmp_path_factory, odbc_config, ca, links):
    """A scriptable server whose one result is the links (each server hands
    them out once), plain and behind a TLS front."""
    scenario = {"schema": [{"name": "id", "type": "BIGINT"}],
                "methods": {
                    "ExecuteStatement": [{"match": {"statement": "download_result"},
                                          "operationHandle": {"guid": GUID}}],
                    "FetchResults": [{"match": {"operation": GUID},
                                      "replies": [{"links": links, "hasMoreRows": True},
                                                  {"rows": [], "hasMoreRows": False}]},
                                     {"rows": [], "hasMoreRows": False}]}}
    d = tmp_path_factory.mktemp("download")
    (d / "scenario.json").write_text(json.dumps(scenario))
    port_file = d / "port"
    log = open(d / "server.log", "w")
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "hs2server", "hs2server.py"),
                             "--scenario", str(d / "scenario.json"), "--transport", "unframed", "--port", "0",
                             "--port-file", str(port_file)], stdout=log, stderr=subprocess.STDOUT)
    try:
        for _ in range(300):
            if port_file.exists() and port_file.read_text().strip():
                break
            if proc.poll() is not None:
                pytest.fail("hs2server did not start: %s" % (d / "server.log").read_text(), pytrace=False)
            time.sleep(0.1)
        port = int(port_file.read_text())
        with TLSFront(("127.0.0.1", port), ca.cert("server"), ca.key("server")) as front:
            yield {"plain_port": port, "tls_port": front.port}
    finally:
        proc.terminate()
        proc.wait(timeout=10)
        log.close()


def _download(port: int, extra: str) -> list[int]:
    c = pyodbc.connect(f"Driver={{{DRIVER}}};Host=127.0.0.1;Port={port};AuthMech=NOSASL;LoginTimeout=20;"
                       + extra, autocommit=True)
    try:
        return [r[0] for r in c.cursor().execute("SELECT id FROM download_result").fetchall()]
    finally:
        c.close()


def test_download_over_tls_with_the_tests_ca(link_server, ca):
    """One CA file verifies the TLS connection and the object store."""
    ids = _download(link_server["tls_port"], f"SSL=1;SSLCACert={ca.ca_cert}")
    assert ids == list(range(OBJECTS * PER_OBJECT))


@pytest.mark.parametrize("extra", ["SSLCACert={other_ca}", ""], ids=["other_ca", "system_store"])
def test_download_from_an_unknown_ca_is_an_error(link_server, ca, extra):
    with pytest.raises(pyodbc.Error) as raised:
        _download(link_server["plain_port"], extra.format(other_ca=ca.other_ca_cert))
    assert "certificate" in raised.value.args[1], raised.value.args
