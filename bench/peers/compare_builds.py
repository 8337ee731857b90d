#!/usr/bin/env python3
"""Fetch speed of two builds of the driver side by side, in one run.

Captures the replies of one query from the real Spark Thrift Server once,
then replays them from memory (tests/hs2server) to bench/fetch_bench of each
build in turns (bound 10 000-row arrays, then SQLGetData per cell), and
prints per round and as medians the rows/s by wall clock and per CPU second
of fetch_bench, and the after/before ratios. The order of the two builds
alternates from round to round.

  .venv/bin/python bench/peers/compare_builds.py --before OLD_BUILD --after NEW_BUILD \\
      [--host 127.0.0.1 --port 21050] [--rows 1000000] [--rounds 10]

A build directory holds libzylsparkodbc.so and bench/fetch_bench.
"""
import argparse
import os
import resource
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_peers as rp  # noqa: E402

MODES = (("bind", "10000"), ("getdata", "1"))


def main(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--before", required=True, help="build directory of the reference")
    ap.add_argument("--after", required=True, help="build directory under test")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=21050, help="real server (mode none) to capture from")
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--batch", type=int, default=10000)
    args = ap.parse_args(argv)
    builds = {"before": args.before, "after": args.after}
    query = "SELECT * FROM seed.gen_10m LIMIT %d" % args.rows
    with tempfile.TemporaryDirectory() as work:
        rep = rp.Replay(work)
        null_client = os.path.join(args.after, "bench", "null_client")
        wire = rep.capture(null_client, args.host, args.port, query, args.batch)
        print("captured %d wire bytes of %r" % (wire, query), flush=True)
        wall = {(b, m): [] for b in builds for m, _ in MODES}
        cpu = {(b, m): [] for b in builds for m, _ in MODES}
        for r in range(args.rounds):
            order = list(builds) if r % 2 == 0 else list(reversed(list(builds)))
            for mode, rowset in MODES:
                for b in order:
                    port = rep.serve()
                    try:
                        cs = ("DRIVER={%s};Host=127.0.0.1;Port=%d;AuthMech=3;UID=bench;PWD=unused;"
                              "ArrowMaxRecordsPerBatch=%d" % (os.path.join(builds[b], "libzylsparkodbc.so"), port,
                                                              args.batch))
                        r0 = resource.getrusage(resource.RUSAGE_CHILDREN)
                        out = subprocess.run([os.path.join(builds[b], "bench", "fetch_bench"), "--conn", cs, "--query",
                                              query, "--mode", mode, "--rowset", rowset],
                                             capture_output=True, text=True, check=True).stdout
                        r1 = resource.getrusage(resource.RUSAGE_CHILDREN)
                    finally:
                        rep.stop()
                    kv = rp.parse_fetch_bench([line for line in out.splitlines() if "rows=" in line][-1])
                    if kv["rows"] != args.rows:
                        raise SystemExit("%s %s: %d rows, want %d" % (b, mode, kv["rows"], args.rows))
                    secs = (r1.ru_utime - r0.ru_utime) + (r1.ru_stime - r0.ru_stime)
                    wall[(b, mode)].append(kv["rows"] / kv["fetch_s"])
                    cpu[(b, mode)].append(kv["rows"] / secs)
                    print("round %d %-6s %-7s %10.0f rows/s wall %10.0f rows/CPU-s" % (
                        r, b, mode, wall[(b, mode)][-1], cpu[(b, mode)][-1]), flush=True)
        for name, table in (("wall", wall), ("CPU", cpu)):
            for mode, _ in MODES:
                before = statistics.median(table[("before", mode)])
                after = statistics.median(table[("after", mode)])
                print("%-7s %-4s median before %10.0f after %10.0f after/before %.3f" % (
                    mode, name, before, after, after / before))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
