"""Insert comparison of the driver against the HiveServer2 JDBC driver, in one
run against the real Spark Thrift Server: ROWS generated rows of six columns
(BIGINT, DOUBLE, DECIMAL(18,2), STRING, DATE, TIMESTAMP) through pyodbc's
fast_executemany (one parameter array), and through JDBC's PreparedStatement
with addBatch/executeBatch (bench/jdbc/Insert.java; the HiveServer2 driver of
the Spark distribution refuses addBatch and runs one statement per row, so it
gets JDBC_ROWS rows). Prints rows per second of each and their ratio.

  bench/insert-peers [--rows 100000] [--jdbc-rows 200]
"""
from __future__ import annotations

import argparse
import datetime
import decimal
import glob
import json
import os
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import sparkenv  # noqa: E402

import pyodbc  # noqa: E402

DDL = "(id BIGINT, x DOUBLE, amount DECIMAL(18,2), name STRING, d DATE, ts TIMESTAMP) USING parquet"


def rows(n):
    for k in range(n):
        yield (k, k * 0.25, decimal.Decimal(k).scaleb(-2), f"customer name {k:06d}",
               datetime.date(1900 + k % 200, 1 + k % 12, 1 + k % 28),
               datetime.datetime(2000 + k % 30, 1 + k % 12, 1 + k % 28, k % 24, k % 60, k % 60))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--jdbc-rows", type=int, default=200)
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build"))
    args = ap.parse_args()
    server = sparkenv.read_servers_json()["none"]
    host, port = server["host"], server["port"]
    odbc_dir = tempfile.mkdtemp(prefix="insert-peers-")
    subprocess.run([os.path.join(ROOT, "packaging", "register-driver"),
                    os.path.join(args.build_dir, "libzylsparkodbc.so"), odbc_dir], check=True, capture_output=True)
    os.environ["ODBCSYSINI"] = odbc_dir
    conn = pyodbc.connect(f"Driver={{ZYL Spark ODBC Driver}};Host={host};Port={port};AuthMech=PLAIN;"
                          f"UID=bench;PWD=unused", autocommit=True)
    cur = conn.cursor()
    table = f"default.zyl_insert_peers_{os.getpid()}"
    results = {}
    try:
        cur.execute(f"DROP TABLE IF EXISTS {table}")
        cur.execute(f"CREATE TABLE {table} {DDL}")
        data = list(rows(args.rows))
        cur.fast_executemany = True
        t0 = time.perf_counter()
        cur.executemany(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?, ?)", data)
        results["pyodbc fast_executemany"] = (args.rows, time.perf_counter() - t0)
        got = cur.execute(f"SELECT count(*), sum(id), sum(amount) FROM {table}").fetchone()
        want = (args.rows, sum(r[0] for r in data), sum(r[2] for r in data))
        assert tuple(got) == want, (tuple(got), want)
        cur.execute(f"TRUNCATE TABLE {table}")

        jars = glob.glob(os.path.join(ROOT, ".venv", "lib", "python3*", "site-packages", "pyspark", "jars"))[0]
        classes = os.path.join(odbc_dir, "classes")
        subprocess.run(["javac", "-d", classes, os.path.join(ROOT, "bench", "jdbc", "Insert.java")], check=True)
        out = subprocess.run(["java", "-cp", f"{classes}:{jars}/*", "Insert", f"jdbc:hive2://{host}:{port}/default",
                              "bench", table, str(args.jdbc_rows), "1000"], check=True, capture_output=True,
                             text=True).stdout
        j = json.loads(out.strip().splitlines()[-1])
        results["HiveServer2 JDBC " + ("executeBatch" if j["batched"] else "executeUpdate per row")] = (
            j["rows"], j["seconds"])
        assert cur.execute(f"SELECT count(*) FROM {table}").fetchone()[0] == args.jdbc_rows
    finally:
        cur.execute(f"DROP TABLE IF EXISTS {table}")
        conn.close()
    print("| contender | rows | seconds | rows/s |")
    print("|---|---:|---:|---:|")
    rates = {}
    for name, (n, s) in results.items():
        rates[name] = n / s
        print(f"| {name} | {n} | {s:.2f} | {n / s:,.0f} |")
    names = list(rates)
    if len(names) == 2:
        print(f"\n{names[0]} / {names[1]}: {rates[names[0]] / rates[names[1]]:,.1f}x rows per second")


if __name__ == "__main__":
    main()
