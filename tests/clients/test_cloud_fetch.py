"""A result of 2 000 000 rows in 200 objects, downloaded from Azurite through
signed links that the scriptable HiveServer2 server hands out in windows of
32, read by pyodbc, turbodbc and arrow-odbc through the registered driver and
compared with checksums Spark computes over the same rows (the oracle).

The objects are written by pyarrow (one Arrow IPC stream, one record batch
each) and uploaded with azure-storage-blob; the links are SAS URLs with a
real expiry. No log of these runs may carry a link's signature.
"""
from __future__ import annotations

import glob
import json
import os
import subprocess
import sys
import time
import urllib.parse
import zlib

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "hs2server"))
import azurite  # noqa: E402

ROWS = 2_000_000
OBJECTS = 200
PER_OBJECT = ROWS // OBJECTS
WINDOW = 32
# The rows, as Spark computes them for the oracle and pyarrow writes them.
SPARK_ROWS = "SELECT id, CAST(id * 7 %% 1000003 AS STRING) AS s, id * 0.5 AS d FROM range(%d)" % ROWS
CHECKSUM_QUERY = ("SELECT count(*), sum(id), sum(crc32(s)), sum(d) FROM (%s)" % SPARK_ROWS)


def _object(first: int) -> bytes:
    import pyarrow as pa
    import pyarrow.compute as pc
    import pyarrow.ipc as ipc

    ids = pa.array(range(first, first + PER_OBJECT), type=pa.int64())
    s = pa.array([str(i * 7 % 1000003) for i in range(first, first + PER_OBJECT)], type=pa.string())
    d = pc.multiply(pc.cast(ids, pa.float64()), 0.5)
    batch = pa.record_batch([ids, s, d], names=["id", "s", "d"])
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, batch.schema, options=ipc.IpcWriteOptions(compression="lz4")) as w:
        w.write_batch(batch)
    return sink.getvalue().to_pybytes()


@pytest.fixture(scope="module")
def links():
    store = azurite.AzuriteStore.from_state()
    out = []
    for k in range(OBJECTS):
        name = "r2m/part-%03d.arrow" % k
        data = _object(k * PER_OBJECT)
        url = store.put("cloudfetch", name, data, expires_in=3600)
        out.append({"url": url, "startRow": k * PER_OBJECT, "rowCount": PER_OBJECT, "bytes": len(data),
                    "expiry": int(time.time()) + 3600})
    return store, out


# The handle of the statement that reads the links; every other operation a
# client runs (catalog calls) gets an empty result.
GUID = "c10dfe7c" * 4


@pytest.fixture
def link_server(links, tmp_path_factory):
    store, link_list = links
    d = tmp_path_factory.mktemp("cloudfetch")
    fetch = []
    for w in range(0, OBJECTS, WINDOW):
        window = link_list[w:w + WINDOW]
        if (w // WINDOW) % 2 == 0:
            fetch.append({"link_payload": {"links": window}, "hasMoreRows": True})
        else:
            fetch.append({"links": window, "hasMoreRows": True})
    fetch.append({"rows": [], "hasMoreRows": False})
    scenario = {"schema": [{"name": "id", "type": "BIGINT"}, {"name": "s", "type": "STRING"},
                           {"name": "d", "type": "DOUBLE"}],
                "methods": {
                    "ExecuteStatement": [{"match": {"statement": "cloud_result"},
                                          "operationHandle": {"guid": GUID}}],
                    "FetchResults": [{"match": {"operation": GUID}, "replies": fetch},
                                     {"rows": [], "hasMoreRows": False}]}}
    scen = d / "scenario.json"
    scen.write_text(json.dumps(scenario))
    port_file = d / "port"
    log = open(d / "server.log", "w")
    proc = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests", "hs2server", "hs2server.py"),
                             "--scenario", str(scen), "--transport", "unframed", "--port", "0",
                             "--port-file", str(port_file)], stdout=log, stderr=subprocess.STDOUT)
    for _ in range(300):
        if port_file.exists() and port_file.read_text().strip():
            break
        if proc.poll() is not None:
            pytest.fail("hs2server did not start: %s" % (d / "server.log").read_text(), pytrace=False)
        time.sleep(0.1)
    port = int(port_file.read_text())
    yield {"port": port, "ca": store.ca_cert, "signatures": [_signature(l["url"]) for l in link_list]}
    proc.terminate()
    proc.wait(timeout=10)
    log.close()


def _signature(url: str) -> str:
    return urllib.parse.parse_qs(urllib.parse.urlsplit(url).query)["sig"][0]


@pytest.fixture(scope="module")
def expected(oracle):
    r = oracle.query(CHECKSUM_QUERY)
    (count, ids, crcs, ds), = r.rows
    return int(count), int(ids), int(crcs), float(ds)


def _conn_str(srv, odbc_config):
    return ("Driver={ZYL Spark ODBC Driver};Host=127.0.0.1;Port=%d;SSLCACert=%s;CloudFetchThreads=8"
            % (srv["port"], srv["ca"]))


def _check(got, want):
    count, ids, crcs, ds = got
    assert (count, ids, crcs) == want[:3]
    assert ds == pytest.approx(want[3], rel=1e-12)


def _sums(ids, texts, ds):
    return len(ids), sum(ids), sum(zlib.crc32(t.encode()) for t in texts), sum(ds)


def test_pyodbc_reads_every_row(link_server, odbc_config, expected):
    import pyodbc

    conn = pyodbc.connect(_conn_str(link_server, odbc_config), autocommit=True)
    cur = conn.cursor()
    cur.execute("SELECT id, s, d FROM cloud_result")
    count = ids = crcs = 0
    ds = 0.0
    last = -1
    while True:
        rows = cur.fetchmany(50_000)
        if not rows:
            break
        for r in rows:
            assert r[0] == last + 1
            last = r[0]
            count += 1
            ids += r[0]
            crcs += zlib.crc32(r[1].encode())
            ds += r[2]
    conn.close()
    _check((count, ids, crcs, ds), expected)


def test_turbodbc_reads_every_row(link_server, odbc_config, expected):
    import turbodbc

    conn = turbodbc.connect(connection_string=_conn_str(link_server, odbc_config),
                            turbodbc_options=turbodbc.make_options(prefer_unicode=False, autocommit=True))
    cur = conn.cursor()
    cur.execute("SELECT id, s, d FROM cloud_result")
    count = ids = crcs = 0
    ds = 0.0
    for batch in cur.fetcharrowbatches():
        i = batch.column(0).to_pylist()
        count, ids, crcs, ds = [a + b for a, b in zip((count, ids, crcs, ds),
                                                     _sums(i, batch.column(1).to_pylist(),
                                                           batch.column(2).to_pylist()))]
    conn.close()
    _check((count, ids, crcs, ds), expected)


def test_arrow_odbc_reads_every_row(link_server, odbc_config, expected):
    import arrow_odbc

    reader = arrow_odbc.read_arrow_batches_from_odbc(query="SELECT id, s, d FROM cloud_result",
                                                    connection_string=_conn_str(link_server, odbc_config),
                                                    batch_size=100_000)
    count = ids = crcs = 0
    ds = 0.0
    for batch in reader:
        got = _sums(batch.column(0).to_pylist(), batch.column(1).to_pylist(), batch.column(2).to_pylist())
        count, ids, crcs, ds = [a + b for a, b in zip((count, ids, crcs, ds), got)]
    _check((count, ids, crcs, ds), expected)


def test_no_log_carries_a_signature(link_server, odbc_config):
    # Runs after the readers (file order): every file the driver wrote below
    # its TMPDIR (debug trace, driver log) and the server's output.
    files = [p for p in glob.glob(os.path.join(odbc_config, "**"), recursive=True) if os.path.isfile(p)]
    assert files
    sigs = link_server["signatures"]
    for p in files:
        with open(p, "rb") as f:
            text = f.read().decode("utf-8", "replace")
        for sig in sigs[:5] + sigs[-5:]:
            assert sig not in text and urllib.parse.quote(sig, safe="") not in text, p
