#!/usr/bin/env python3
"""Fetch speed over the HTTP transport: the socket reader against libcurl.

Serves one columnar result (FetchResults replies of --batch rows, encoded
once and then served from memory by tests/hs2server over HTTP) to
bench/fetch_bench of one build, in turns: the HTTP transport on its own
socket reader, on libcurl (ZYL_HTTP_EXCHANGE=libcurl), and, with --proxy,
on libcurl through the squid of scripts/proxy-server (its open port). The
order alternates from round to round. Prints per round and as medians the
rows/s by wall clock (execute to last fetch) and per CPU second of
fetch_bench, and the ratios to the socket reader.

  .venv/bin/python bench/peers/compare_http_engines.py --build build \\
      [--rows 2000000] [--batch 10000] [--rounds 5] [--mode bind|getdata] [--proxy]
"""
import argparse
import json
import os
import resource
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_peers as rp  # noqa: E402

SCHEMA = [{"name": "id", "type": "BIGINT"}, {"name": "qty", "type": "INT"},
          {"name": "amount", "type": "DOUBLE"}, {"name": "name", "type": "STRING"},
          {"name": "note", "type": "STRING"}]


def scenario(rows, batch):
    cols = [list(range(batch)), [i % 1000 for i in range(batch)], [i * 0.25 for i in range(batch)],
            ["row-%d" % i for i in range(batch)], ["note %08d of the benchmark" % i for i in range(batch)]]
    kinds = ["i64", "i32", "double", "string", "string"]
    full = {"columns": [{"kind": k, "values": v} for k, v in zip(kinds, cols)], "hasMoreRows": True}
    n = rows // batch
    # The result ends with an empty reply (the driver reads until one).
    replies = [dict(full, times=n), {"columns": [{"kind": k, "values": []} for k in kinds], "hasMoreRows": False}]
    return {"schema": SCHEMA, "methods": {"FetchResults": replies}}


class Server:
    def __init__(self, work, scen):
        self.path = os.path.join(work, "scenario.json")
        with open(self.path, "w") as f:
            json.dump(scen, f)
        self.work = work
        self.proc = None

    def start(self):
        port_file = os.path.join(self.work, "port")
        if os.path.exists(port_file):
            os.remove(port_file)
        self.proc = subprocess.Popen([rp.PY, os.path.join(rp.ROOT, "tests", "hs2server", "hs2server.py"),
                                      "--scenario", self.path, "--transport", "http", "--port", "0",
                                      "--port-file", port_file],
                                     stdout=open(os.path.join(self.work, "server.log"), "w"),
                                     stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + 120
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("hs2server did not start: " + open(os.path.join(self.work, "server.log")).read())
            time.sleep(0.05)
        return int(open(port_file).read().strip())

    def stop(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            self.proc.wait(30)
            self.proc = None


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--build", required=True, help="build directory (libzylsparkodbc.so, bench/fetch_bench)")
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--batch", type=int, default=10000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--mode", default="bind", choices=["bind", "getdata"])
    ap.add_argument("--proxy", action="store_true", help="also through squid (scripts/proxy-server start)")
    args = ap.parse_args(argv)
    engines = [("socket", {}, ""), ("libcurl", {"ZYL_HTTP_EXCHANGE": "libcurl"}, "")]
    if args.proxy:
        info = json.load(open(os.path.join(os.environ.get("ZYL_TEST_STATE_DIR", os.path.join(rp.ROOT, ".test-state")),
                                           "proxy", "servers.json")))
        engines.append(("squid", {}, "ProxyHost=127.0.0.1;ProxyPort=%d;" % info["open_port"]))
    driver = os.path.abspath(os.path.join(args.build, "libzylsparkodbc.so"))
    bench = os.path.abspath(os.path.join(args.build, "bench", "fetch_bench"))
    rowset = "10000" if args.mode == "bind" else "1"
    wall = {e[0]: [] for e in engines}
    cpu = {e[0]: [] for e in engines}
    with tempfile.TemporaryDirectory() as work:
        srv = Server(work, scenario(args.rows, args.batch))
        for r in range(args.rounds):
            order = engines if r % 2 == 0 else list(reversed(engines))
            for name, env, extra in order:
                port = srv.start()
                try:
                    cs = ("DRIVER={%s};Host=127.0.0.1;Port=%d;TransportMode=http;HTTPPath=cliservice;"
                          "AuthMech=3;UID=bench;PWD=unused;EnableArrow=0;FetchSize=%d;%s" % (
                              driver, port, args.batch, extra))
                    r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    out = subprocess.run([bench, "--conn", cs, "--query", "SELECT * FROM bench", "--mode",
                                          args.mode, "--rowset", rowset],
                                         capture_output=True, text=True, check=True,
                                         env=dict(os.environ, **env)).stdout
                    r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                finally:
                    srv.stop()
                kv = rp.parse_fetch_bench([line for line in out.splitlines() if "rows=" in line][-1])
                if kv["rows"] != args.rows:
                    raise SystemExit("%s: %d rows, want %d" % (name, kv["rows"], args.rows))
                secs = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
                wall[name].append(kv["rows"] / kv["fetch_s"])
                cpu[name].append(kv["rows"] / secs)
                print("round %d %-8s %s %10.0f rows/s wall %10.0f rows/CPU-s" % (
                    r, name, args.mode, wall[name][-1], cpu[name][-1]), flush=True)
    for label, table in (("wall", wall), ("CPU", cpu)):
        base = statistics.median(table["socket"])
        for name, _, _ in engines:
            m = statistics.median(table[name])
            print("%-4s %-8s median %10.0f rows/s  /socket %.3f" % (label, name, m, m / base))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
