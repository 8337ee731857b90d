#!/usr/bin/env python3
"""Fetch speed over TLS against plain, and of two builds, from the scriptable server.

Serves one generated Arrow result (--rows rows of a BIGINT and a STRING
column, in 20 000-row batches) from tests/hs2server over SASL on the binary
transport and over HTTPS, plain and with TLS (a test CA made by
tests/hs2server/testca.py), and reads it with bench/fetch_bench of each build
in turns (bound 10 000-row arrays, a fresh server for every run), the order
of builds and of plain and TLS alternating from round to round. Prints per round and as medians the rows/s of every build, transport
and TLS setting, then the ratios TLS/plain and after/before.

  .venv/bin/python bench/peers/tls_cost.py --after BUILD [--before OLD_BUILD] [--rows 2000000] [--rounds 5]

A build directory holds libzylsparkodbc.so and bench/fetch_bench. The server
is the same Python process for both sides of a comparison, so the figures
compare the driver's reading, not a real server's speed.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile
import time
import json

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PY = os.path.join(ROOT, ".venv", "bin", "python")
BATCH = 20000


def scenario(rows):
    arrow = {"form": "batch_eos", "schema": [{"name": "id", "type": "int64"}, {"name": "s", "type": "string"}],
             "generate_rows": BATCH}
    return {"schema": [{"name": "id", "type": "BIGINT"}, {"name": "s", "type": "STRING"}],
            "methods": {"FetchResults": [{"arrow": arrow, "hasMoreRows": True, "times": rows // BATCH},
                                         {"rows": []}]}}


class Server:
    def __init__(self, work, transport, tls_dir):
        self.port_file = os.path.join(work, "%s-%s.port" % (transport, bool(tls_dir)))
        if os.path.exists(self.port_file):
            os.remove(self.port_file)
        args = [PY, os.path.join(ROOT, "tests", "hs2server", "hs2server.py"), "--scenario",
                os.path.join(work, "scenario.json"), "--transport", transport, "--port", "0",
                "--port-file", self.port_file]
        if tls_dir:
            args += ["--tls-cert", os.path.join(tls_dir, "server.pem"), "--tls-key", os.path.join(tls_dir, "server.key")]
        self.proc = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        while not os.path.exists(self.port_file):
            if self.proc.poll() is not None:
                raise RuntimeError("hs2server exited")
            time.sleep(0.05)
        self.port = int(open(self.port_file).read().strip())

    def stop(self):
        self.proc.terminate()
        self.proc.wait()


def run(build, port, transport, tls, ca):
    keys = "AuthMech=3;UID=bench;PWD=unused;"
    if transport == "http":
        keys += "TransportMode=%s;" % ("https" if tls else "http")
    elif tls:
        keys += "SSL=1;"
    if tls:
        keys += "SSLCACert=%s;" % os.path.join(ca, "ca.pem")
    cs = "DRIVER={%s};Host=127.0.0.1;Port=%d;%s" % (os.path.join(build, "libzylsparkodbc.so"), port, keys)
    p = subprocess.run([os.path.join(build, "bench", "fetch_bench"), "--conn", cs, "--query", "SELECT * FROM t",
                        "--mode", "bind", "--rowset", "10000"], capture_output=True, text=True)
    if p.returncode != 0 or "rows=" not in p.stdout:
        raise RuntimeError("fetch_bench of %s failed: %s %s" % (build, p.stdout, p.stderr))
    out = p.stdout
    rows = int(re.search(r"\brows=(\d+)", out).group(1))
    rate = float(re.search(r"rows_per_s=([\d.]+)", out).group(1))
    return rows, rate


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--after", required=True)
    ap.add_argument("--before")
    ap.add_argument("--rows", type=int, default=2_000_000)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--transports", default="sasl,http")
    args = ap.parse_args(argv)
    builds = {"after": args.after}
    if args.before:
        builds["before"] = args.before
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "scenario.json"), "w") as f:
            json.dump(scenario(args.rows), f)
        ca = subprocess.run([PY, os.path.join(ROOT, "tests", "hs2server", "testca.py"), os.path.join(work, "ca")],
                            capture_output=True, text=True, check=True).stdout.strip()
        results = {}
        for transport in args.transports.split(","):
            for r in range(args.rounds):
                order = sorted(builds) if r % 2 == 0 else sorted(builds, reverse=True)
                for tls in (False, True) if r % 2 == 0 else (True, False):
                    for b in order:
                        # The build before TLS cannot speak it.
                        if tls and b == "before":
                            continue
                        # A fresh server per run: the scenario's replies are
                        # counted over the server's life.
                        srv = Server(work, transport, ca if tls else None)
                        try:
                            rows, rate = run(builds[b], srv.port, transport, tls, ca)
                        finally:
                            srv.stop()
                        if rows != args.rows:
                            raise RuntimeError("%s read %d rows of %d" % (b, rows, args.rows))
                        results.setdefault((b, transport, tls), []).append(rate)
                        print("round %d %-6s %-5s %-5s %10.0f rows/s" % (r, b, transport,
                                                                        "tls" if tls else "plain", rate), flush=True)
        print("\nmedians (rows/s):")
        med = {k: statistics.median(v) for k, v in results.items()}
        for k in sorted(med):
            print("  %-6s %-5s %-5s %10.0f" % (k[0], k[1], "tls" if k[2] else "plain", med[k]))
        for transport in args.transports.split(","):
            p, t = med.get(("after", transport, False)), med.get(("after", transport, True))
            if p and t:
                print("  %s: TLS/plain = %.3f (%.1f%% fewer rows/s)" % (transport, t / p, 100 * (1 - t / p)))
            b = med.get(("before", transport, False))
            if b and p:
                print("  %s plain: after/before = %.3f" % (transport, p / b))


if __name__ == "__main__":
    main(sys.argv[1:])
