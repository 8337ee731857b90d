"""Fetch comparison of the driver against its peers, side by side in one run
(started by bench/run-peers; options: --help).

Every contender runs in turn, as its own process, on the same server and
the same query; each reads every value and reports its row count and
per-column checksums, which must agree before its timing counts. The table
shows rows/s, MB/s of wire data (the FetchResults reply bytes the null
client counted for the same query), CPU seconds and peak RSS of the process
(from wait4) and the time from execute to the first row.
"""
import argparse
import base64
import json
import math
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PY = os.path.join(ROOT, ".venv", "bin", "python")
HERE = os.path.dirname(os.path.abspath(__file__))
HIVE_JDBC = "org.apache.hive:hive-jdbc:3.1.3:jar:standalone"
KYUUBI_JDBC = "org.apache.kyuubi:kyuubi-hive-jdbc-shaded:1.9.2"
FULL_ROWS = 10_000_000
KYUUBI_ROWS = FULL_ROWS
# Incremental collection on and off: (name in the table, the session's value).
KYUUBI_COLLECT = (("incremental collect", "true"), ("full collect", "false"))


def log(msg):
    print("run-peers: " + msg, file=sys.stderr, flush=True)


def state_dir():
    return os.environ.get("ZYL_TEST_STATE_DIR", os.path.join(ROOT, ".test-state"))


def use_bench_log_dir():
    """Every driver a benchmark loads keeps its logs (below TMPDIR) in the
    state folder, swept within small limits (as bench/driver-log-env does for
    the shell runners)."""
    tmp = os.path.join(state_dir(), "bench", "tmp")
    os.makedirs(tmp, exist_ok=True)
    os.environ["TMPDIR"] = tmp
    tempfile.tempdir = None
    os.environ.update({"ZYL_LOG_MAX_FILE_SIZE": "16M", "ZYL_LOG_MAX_FILES": "4",
                       "ZYL_LOG_RETENTION_DAYS": "1", "ZYL_LOG_MAX_TOTAL_SIZE": "512M"})


use_bench_log_dir()


# ---------------------------------------------------------------- preparation

def build(build_dir):
    if not os.path.exists(os.path.join(build_dir, "build.ninja")):
        subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja",
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo"], check=True, stdout=subprocess.DEVNULL)
    targets = ["zylsparkodbc", "null_client"]
    listed = subprocess.run(["ninja", "-C", build_dir, "-t", "targets", "all"], capture_output=True,
                            text=True).stdout
    if "bench/fetch_bench:" in listed:
        targets.append("fetch_bench")
    subprocess.run(["cmake", "--build", build_dir, "--target"] + targets, check=True, stdout=subprocess.DEVNULL)


def python_packages():
    req = os.path.join(HERE, "..", "requirements-bench.txt")
    subprocess.run([PY, "-m", "pip", "install", "-q", "-r", req], check=True)


def maven_jar(artifact, name):
    """A jar from Maven Central, cached under the state directory."""
    d = os.path.join(state_dir(), "bench", "jdbc")
    jar = os.path.join(d, name)
    if not os.path.exists(jar):
        os.makedirs(d, exist_ok=True)
        log("fetching " + artifact)
        subprocess.run(["mvn", "-B", "-q", "-Dstyle.color=never", "dependency:copy", "-Dartifact=" + artifact,
                        "-DoutputDirectory=" + d, "-Dmdep.overWriteIfNewer=true"], check=True, cwd=d)
    return jar


def jdbc_classpath(artifact=HIVE_JDBC, name="hive-jdbc-3.1.3-standalone.jar"):
    """The JDBC jar (the standalone HiveServer2 one unless told) and the
    compiled Fetch class."""
    jar = maven_jar(artifact, name)
    d = os.path.dirname(jar)
    classes = os.path.join(d, "classes")
    src = os.path.join(ROOT, "bench", "jdbc", "Fetch.java")
    cls = os.path.join(classes, "Fetch.class")
    if not os.path.exists(cls) or os.path.getmtime(cls) < os.path.getmtime(src):
        os.makedirs(classes, exist_ok=True)
        subprocess.run(["javac", "-d", classes, src], check=True)
    return jar + ":" + classes


def spark_server(port_base):
    """The real server in mode "none"; started when not running. Returns
    (host, port, started_here)."""
    env = dict(os.environ, ZYL_SPARK_PORT_BASE=str(port_base))
    script = os.path.join(ROOT, "scripts", "spark-server")
    st = subprocess.run([script, "status", "--mode", "none"], env=env, capture_output=True, text=True)
    started = False
    if st.returncode != 0 or "running" not in st.stdout + st.stderr:
        log("starting the Spark Thrift Server (mode none, port base %d)" % port_base)
        subprocess.run([script, "start", "--mode", "none"], env=env, check=True)
        started = True
    with open(os.path.join(state_dir(), "spark", "servers.json")) as f:
        info = json.load(f)["none"]
    return info["host"], int(info["port"]), started


def kyuubi_server():
    """The binary endpoint of the Kyuubi gateways of scripts/kyuubi-server
    (started when not ready). Returns (info, started_here)."""
    path = os.path.join(state_dir(), "kyuubi", "servers.json")
    started = False
    if subprocess.run([os.path.join(ROOT, "scripts", "kyuubi-server"), "status", "--instance", "none"],
                      capture_output=True).returncode != 0:
        log("starting the Kyuubi gateway")
        subprocess.run([os.path.join(ROOT, "scripts", "kyuubi-server"), "start", "--instance", "none"], check=True)
        started = True
    with open(path) as f:
        return json.load(f)["binary"], started


def stop_spark(port_base):
    env = dict(os.environ, ZYL_SPARK_PORT_BASE=str(port_base))
    subprocess.run([os.path.join(ROOT, "scripts", "spark-server"), "stop", "--mode", "none"], env=env)


# ------------------------------------------------------------------ contenders

def run_measured(cmd, timeout, env=None):
    """Runs one contender; returns (json result or None, cpu s, peak RSS MB, error)."""
    out = tempfile.TemporaryFile()
    err = tempfile.TemporaryFile()
    p = subprocess.Popen(cmd, stdout=out, stderr=err, start_new_session=True, env=env)
    deadline = time.monotonic() + timeout
    while True:
        pid, status, ru = os.wait4(p.pid, os.WNOHANG)
        if pid != 0:
            break
        if time.monotonic() > deadline:
            os.killpg(p.pid, signal.SIGKILL)
            pid, status, ru = os.wait4(p.pid, 0)
            return None, 0, 0, "timed out after %d s" % timeout
        time.sleep(0.02)
    p.returncode = os.waitstatus_to_exitcode(status)
    cpu = ru.ru_utime + ru.ru_stime
    rss = ru.ru_maxrss / 1024.0
    out.seek(0)
    err.seek(0)
    text = out.read().decode(errors="replace")
    etext = err.read().decode(errors="replace")
    res = None
    for line in reversed(text.splitlines()):
        if line.startswith("{"):
            res = json.loads(line)
            break
        if line.startswith("mode="):
            res = parse_fetch_bench(line)
            break
    if p.returncode != 0 or res is None:
        lines = [ln for ln in etext.splitlines() if ln.strip() and not ln.startswith("\t")]
        return None, cpu, rss, (lines[-1] if lines else "exit %d" % p.returncode)[:160]
    return res, cpu, rss, None


def parse_fetch_bench(line):
    """The result line of bench/fetch_bench: key=value fields (checksums= as
    JSON without spaces)."""
    kv = dict(f.split("=", 1) for f in line.split() if "=" in f)
    if kv.get("mode") == "select1":
        return {"select1_s": float(kv["select1_s"]), "select1_connect_s": float(kv["select1_connect_s"])}
    res = {"rows": int(kv["rows"]), "fetch_s": float(kv["seconds"])}
    res["first_row_s"] = float(kv["first_row_s"]) if "first_row_s" in kv else None
    if "checksums" in kv:
        res["checksums"] = json.loads(kv["checksums"])
    if "checksum_s" in kv:
        res["checksum_s"] = float(kv["checksum_s"])
    return res


class Contenders:
    def __init__(self, args, build_dir, classpath):
        self.args = args
        self.null = os.path.join(build_dir, "bench", "null_client")
        self.fetch_bench = args.fetch_bench or os.path.join(build_dir, "bench", "fetch_bench")
        self.driver = os.path.join(build_dir, "libzylsparkodbc.so")
        self.classpath = classpath
        try:
            subprocess.run([PY, "-c", "import turbodbc"], check=True, capture_output=True)
            self.turbodbc = True
        except subprocess.CalledProcessError:
            self.turbodbc = False

    def connstr(self, host, port, batch=None):
        # The driver asks for as many rows per FetchResults as every other
        # contender (its own default request is 20 000 rows).
        return "DRIVER={%s};Host=%s;Port=%d;AuthMech=3;UID=bench;PWD=unused%s" % (
            self.driver, host, port, ";ArrowMaxRecordsPerBatch=%d" % batch if batch else "")

    def all(self, host, port, query, batch):
        """(name, command or an error text, slow) for each contender."""
        cs = self.connstr(host, port, batch)
        fb = self.fetch_bench if os.path.exists(self.fetch_bench) else None
        no_fb = "bench/fetch_bench is not built"
        return [
            ("null client (C++ wire)", [self.null, "--host", host, "--port", str(port), "--query", query,
                                        "--fetch-size", str(batch)], False),
            ("driver: bound, 10000-row array",
             [fb, "--conn", cs, "--query", query, "--mode", "bind", "--rowset", "10000"] if fb else no_fb,
             False),
            ("driver: SQLGetData per cell",
             [fb, "--conn", cs, "--query", query, "--mode", "getdata", "--rowset", "1"] if fb else no_fb, False),
            ("driver: pyodbc fetchmany", [PY, os.path.join(HERE, "py_clients.py"), "pyodbc", cs, query,
                                          str(batch)], True),
            ("driver: turbodbc fetchallarrow",
             [PY, os.path.join(HERE, "py_clients.py"), "turbodbc", cs, query, str(batch)] if self.turbodbc
             else "turbodbc is not installed (see bench/requirements-bench.txt)", False),
            ("HiveServer2 JDBC 3.1.3", ["java", "-Xmx2g", "-cp", self.classpath, "Fetch",
                                        "jdbc:hive2://%s:%d/default" % (host, port), "bench", query,
                                        str(batch)], False),
            ("PyHive 0.7.0", [PY, os.path.join(HERE, "py_clients.py"), "pyhive", host, str(port), query,
                              str(batch)], True),
        ]

    def kyuubi(self, host, port, query, batch):
        """Contenders through a Kyuubi gateway: what the gateway serves (rows
        counted, nothing decoded), the driver with each result format, the
        Kyuubi JDBC driver with each. Incremental collection (the driver's
        default with Arrow: the engine computes a partition when its first
        batch is asked for) is run on and off on both sides, so that each
        pair compares the same work of the server; without it the engine
        collects the whole result before the first batch, which is also the
        gateway's default that the thrift format and the Kyuubi JDBC driver
        get unless they ask."""
        fb = self.fetch_bench if os.path.exists(self.fetch_bench) else None
        no_fb = "bench/fetch_bench is not built"
        user = self.kyuubi_user
        base = "DRIVER={%s};Host=%s;Port=%d;AuthMech=3;UID=%s;PWD=unused;FetchSize=%d" % (
            self.driver, host, port, user, batch)
        arrow = ";EnableArrow=1;ArrowMaxRecordsPerBatch=%d" % batch
        out = []
        for collect in KYUUBI_COLLECT:
            conf = ["kyuubi.operation.result.format=arrow", "kyuubi.operation.result.arrow.timestampAsString=false",
                    "kyuubi.operation.incremental.collect=%s" % collect[1],
                    "spark.sql.execution.arrow.maxRecordsPerBatch=%d" % batch]
            out.append(("Kyuubi wire (Arrow rows counted), %s" % collect[0],
                        [PY, os.path.join(HERE, "kyuubi_wire.py"), host, str(port), user, query, str(batch)] + conf,
                        False))
        for fmt, keys in (("arrow, %s" % KYUUBI_COLLECT[0][0], arrow),
                          ("arrow, %s" % KYUUBI_COLLECT[1][0], arrow + ";EnableIncrementalCollect=0"),
                          ("thrift", ";EnableArrow=0")):
            out.append(("driver: bound, 10000-row array, %s" % fmt,
                        [fb, "--conn", base + keys, "--query", query, "--mode", "bind", "--rowset", "10000"]
                        if fb else no_fb, False))
        jdbc = ["java", "-Xmx2g", "--add-opens=java.base/java.nio=ALL-UNNAMED", "-Duser.timezone=America/New_York",
                "-Dfetch.driver=org.apache.kyuubi.jdbc.KyuubiHiveDriver", "-cp", self.kyuubi_classpath, "Fetch"]
        # The URL's part after "?" goes to the session configuration of
        # OpenSession, as the driver's entries do.
        for fmt, conf in (("arrow, %s" % KYUUBI_COLLECT[0][0], "kyuubi.operation.result.format=arrow;"
                           "kyuubi.operation.incremental.collect=true"),
                          ("arrow, %s" % KYUUBI_COLLECT[1][0], "kyuubi.operation.result.format=arrow;"
                           "kyuubi.operation.incremental.collect=false"),
                          ("thrift", "kyuubi.operation.result.format=thrift")):
            if fmt.startswith("arrow"):
                conf += ";spark.sql.execution.arrow.maxRecordsPerBatch=%d" % batch
            url = "jdbc:kyuubi://%s:%d/default?%s" % (host, port, conf)
            out.append(("Kyuubi JDBC 1.9.2, %s" % fmt, jdbc + [url, user, query, str(batch)], False))
        return out

    def select1(self, host, port, n):
        cs = self.connstr(host, port)
        fb = self.fetch_bench if os.path.exists(self.fetch_bench) else None
        return [
            ("null client (C++ wire)", [self.null, "--host", host, "--port", str(port), "--select1", str(n)]),
            ("driver: fetch_bench", [fb, "--conn", cs, "--select1", str(n)] if fb
             else "bench/fetch_bench is not built"),
            ("driver: pyodbc", [PY, os.path.join(HERE, "py_clients.py"), "pyodbc", cs, "--select1", str(n)]),
            ("HiveServer2 JDBC 3.1.3", ["java", "-cp", self.classpath, "Fetch",
                                        "jdbc:hive2://%s:%d/default" % (host, port), "bench", "--select1",
                                        str(n)]),
            ("PyHive 0.7.0", [PY, os.path.join(HERE, "py_clients.py"), "pyhive", host, str(port), "--select1",
                              str(n)]),
        ]


# --------------------------------------------------------------- the replay

class Replay:
    """tests/hs2server replaying captured FetchResults replies from memory."""

    def __init__(self, workdir):
        self.workdir = workdir
        self.proc = None

    def _start(self, extra, tag):
        port_file = os.path.join(self.workdir, tag + ".port")
        if os.path.exists(port_file):
            os.remove(port_file)
        log_path = os.path.join(self.workdir, tag + ".log")
        self.proc = subprocess.Popen([PY, os.path.join(ROOT, "tests", "hs2server", "hs2server.py"),
                                      "--transport", "sasl", "--port", "0", "--port-file", port_file] + extra,
                                     stdout=open(log_path, "w"), stderr=subprocess.STDOUT,
                                     start_new_session=True)
        deadline = time.monotonic() + 120
        while not os.path.exists(port_file):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError("hs2server did not start: " + open(log_path).read()[-2000:])
            time.sleep(0.05)
        return int(open(port_file).read().strip())

    def stop(self):
        if self.proc is not None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
            self.proc = None

    def capture(self, null_client, host, port, query, batch):
        """Captures the replies of one null-client run against the real server
        and turns them into a scenario: the FetchResults replies in order, the
        other methods' last replies for every call."""
        cap = os.path.join(self.workdir, "captured.jsonl")
        if os.path.exists(cap):
            os.remove(cap)
        rec = os.path.join(self.workdir, "capture-record.jsonl")
        if os.path.exists(rec):
            os.remove(rec)
        p = self._start(["--capture", "%s:%d" % (host, port), "--capture-out", cap, "--record", rec], "capture")
        try:
            subprocess.run([null_client, "--host", "127.0.0.1", "--port", str(p), "--query", query,
                            "--fetch-size", str(batch)], check=True, stdout=subprocess.DEVNULL)
        finally:
            self.stop()
        # Streamed line by line: a child process's peak RSS starts from this
        # process's size at fork, so this process stays small.
        # The captured rows answer only FetchResults on the captured query's
        # operation; a client's other operations (SQLGetTypeInfo at connect,
        # say) get the empty last reply.
        guid = None
        with open(rec) as f:
            for line in f:
                r = json.loads(line)
                if r.get("method") == "FetchResults":
                    guid = r["fields"]["operationHandle"]["operationId"]["guid"]
                    break
        match = {"match": {"operation": guid}} if guid else {}
        self.scenario = os.path.join(self.workdir, "replay.json")
        methods, last_fetch, wire_bytes, first = {}, None, 0, True
        with open(cap) as f, open(self.scenario, "w") as out:
            out.write('{"script": [')
            for line in f:
                e = json.loads(line)
                if e["method"] == "FetchResults":
                    out.write(("" if first else ",\n") + json.dumps(dict(e, **match)))
                    first = False
                    wire_bytes += len(base64.b64decode(e["raw_base64"])) + 4
                    last_fetch = e
                elif e["method"] not in ("OpenSession", "CloseSession"):
                    # OpenSession is left to the server's default reply, which
                    # agrees to each client's own protocol version.
                    methods[e["method"]] = e
                del e
            # Every FetchResults after the captured ones gets the last (empty) reply.
            methods["FetchResults"] = last_fetch
            methods["OpenSession"] = {"configuration": {}}
            out.write('], "methods": ' + json.dumps(methods) + "}")
        return wire_bytes

    def serve(self):
        return self._start(["--scenario", self.scenario], "replay")


# ------------------------------------------------------------------- report

def same_checksums(a, b):
    if len(a) != len(b):
        return False
    for (ca, sa), (cb, sb) in zip(a, b):
        if ca != cb:
            return False
        if isinstance(sa, str) or isinstance(sb, str) or isinstance(sa, float) or isinstance(sb, float):
            fa, fb = float(sa), float(sb)
            if not math.isclose(fa, fb, rel_tol=1e-12, abs_tol=1e-6):
                return False
        elif int(sa) != int(sb):
            return False
    return True


# Contenders that bring the replies home without decoding a value: they are
# checked on their row count only.
WIRE_ONLY = ("null client", "Kyuubi wire")
# The contender whose checksums the others are held to, in this order of
# preference: independent clients first, the first reporter otherwise.
REFERENCE_ORDER = ("HiveServer2 JDBC", "Kyuubi JDBC 1.9.2, thrift", "PyHive")
FAILURES = []


def check_results(out):
    """Sets each row's check: its row count against the query's, and its
    checksums against the reference of the same row count. A mismatch, a
    decoding contender without checksums or a failed contender is recorded
    in FAILURES (the run then exits non-zero)."""
    done = [r for r in out if r.get("rows") is not None]
    refs = {}
    for r in sorted((r for r in done if r["checksums"] is not None and r["rows"] == r["n"]),
                    key=lambda r: next((i for i, p in enumerate(REFERENCE_ORDER) if r["name"].startswith(p)),
                                       len(REFERENCE_ORDER))):
        refs.setdefault(r["n"], r)
    for r in out:
        if r.get("failed"):
            FAILURES.append("%s: %s" % (r["name"], r["error"]))
            continue
        if r.get("rows") is None:
            continue
        ok = True
        if r["rows"] != r["n"]:
            check, ok = "ROWS %d != %d" % (r["rows"], r["n"]), False
        elif r["checksums"] is None:
            if r["name"].startswith(WIRE_ONLY):
                check = "rows ok (wire only, values not decoded)"
            else:
                check, ok = "NO CHECKSUMS REPORTED", False
        else:
            ref = refs[r["n"]]
            if ref is r:
                check = "checksums: reference"
            else:
                bad = checksum_diff(ref["checksums"], r["checksums"])
                if bad:
                    check, ok = "CHECKSUM MISMATCH vs %s in column %s" % (ref["name"], bad), False
                else:
                    check = "checksums ok"
        r["check"], r["ok"] = check, ok
        if not ok:
            FAILURES.append("%s: %s" % (r["name"], check))


def checksum_diff(a, b):
    """The 1-based columns whose checksums differ, as text ("" when equal)."""
    if len(a) != len(b):
        return "count (%d vs %d columns)" % (len(a), len(b))
    return ", ".join(str(i + 1) for i, (ca, cb) in enumerate(zip(a, b)) if not same_checksums([ca], [cb]))


def print_table(title, rows):
    print()
    print("## " + title)
    print()
    print("| contender | rows | rows/s | rows/s after first row | MB/s wire | CPU s | peak RSS MB | first row s | check |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
    for r in rows:
        if r.get("error"):
            print("| %s | | | | | | | | %s |" % (r["name"], r["error"]))
            continue
        print("| %s | %d | %s | %s | %s | %.2f | %.0f | %s | %s |" % (
            r["name"], r["rows"], "{:,.0f}".format(r["rows_s"]),
            "{:,.0f}".format(r["stream_rows_s"]) if r["stream_rows_s"] is not None else "n/a",
            "%.1f" % r["mb_s"] if r["mb_s"] else "n/a", r["cpu"],
            r["rss"], "%.3f" % r["first"] if r["first"] is not None else "n/a", r["check"]))
    sys.stdout.flush()


# The contenders whose ratio is a goal on the real server run several times,
# in turns (null client, bound driver, null client, ...), and count with their
# median run; their ratio is the median of the ratios of the runs made one
# after the other. The server's own pace drifts by 10-30% between runs of a
# minute, so a single pair of runs decides little.
REPEATED = ("null client", "driver: bound")


def run_set(title, contenders, host, port, query, rows, slow_rows, batch, wire_bytes, args, replay=None,
            limit_query=None, repeat_names=REPEATED):
    """Runs every contender on one result; returns the rows of the table."""

    def run_one(index, name, cmd, slow):
        n = rows
        q = query
        if slow and slow_rows < rows:
            n = slow_rows
            q = limit_query(n)
        if isinstance(cmd, str):
            return {"name": name, "error": cmd}
        if slow and q != query:
            cmd = [q if c == query else c for c in cmd]
        if replay is not None:
            cmd = contenders(host, replay.serve(), q, batch)[index][1]
        log("%s: %s (%d rows)" % (title, name, n))
        try:
            res, cpu, rss, err = run_measured(cmd, args.timeout)
        finally:
            if replay is not None:
                replay.stop()
        if err:
            return {"name": name, "error": "failed: " + err.replace("|", "/"), "failed": True}
        fetch_s = max(res["fetch_s"], 1e-9)
        stream_s = fetch_s - (res["first_row_s"] or 0)
        # A contender that hands over the whole result at once (turbodbc's
        # fetchallarrow) has no rate after its first row.
        stream_rows_s = res["rows"] / stream_s if stream_s > 0.01 * fetch_s else None
        return {"name": name, "n": n, "rows": res["rows"], "rows_s": res["rows"] / fetch_s,
                "stream_rows_s": stream_rows_s,
                "mb_s": wire_bytes * (res["rows"] / rows) / fetch_s / 1e6, "cpu": cpu, "rss": rss,
                "first": res["first_row_s"], "fetch_s": fetch_s, "checksums": res.get("checksums"),
                "checksum_s": res.get("checksum_s")}

    listed = contenders(host, port, query, batch)
    out = [run_one(i, name, cmd, slow) for i, (name, cmd, slow) in enumerate(listed)]
    repeated = [i for i, (name, _, _) in enumerate(listed) if name.startswith(repeat_names)]
    if replay is None and args.repeat > 1 and repeated:
        runs = {i: [out[i]] for i in repeated}
        for _ in range(args.repeat - 1):
            for i in repeated:
                runs[i].append(run_one(i, *listed[i]))
        for i in repeated:
            failed = [r for r in runs[i] if r.get("error")]
            if failed:
                out[i] = failed[0]
                continue
            # Every run must bring the same rows and checksums as the first.
            if any(r["rows"] != runs[i][0]["rows"] or
                   (r["checksums"] is not None and checksum_diff(runs[i][0]["checksums"], r["checksums"]))
                   for r in runs[i]):
                out[i] = dict(runs[i][0], error="failed: runs of this contender disagree on rows or checksums",
                              failed=True)
                continue
            ordered = sorted(runs[i], key=lambda r: r["rows_s"])
            median = dict(ordered[len(ordered) // 2])
            median["name"] = "%s (median of %d: %s rows/s)" % (
                median["name"], len(ordered), ", ".join("{:,.0f}".format(r["rows_s"]) for r in runs[i]))
            median["runs"] = runs[i]
            out[i] = median
    check_results(out)
    print_table(title, out)
    spent = ["%s %.3f s of %.3f s" % (r["name"], r["checksum_s"], r["fetch_s"]) for r in out
             if r.get("checksum_s") and r.get("rows") is not None]
    print()
    print("Timings (rows/s, CPU s) include each contender's reading of every value and its checksums, computed in "
          "its fetch loop (turbodbc: on the Arrow table after the fetch, in CPU s only)"
          + ("; spent on the checksums, per bound batch: " + ", ".join(spent) if spent else "") + ".")
    return out


def find(rows, prefix):
    for r in rows:
        if r["name"].startswith(prefix) and r.get("ok"):
            return r
    return None


def ratio_line(goal, a, b, want, per_cell=False):
    """a against b: rows/s (after the first row when their row counts differ,
    so a shorter run is not charged the query's start-up alone), or with
    per_cell the CPU seconds per row of b against a."""
    if a is None or b is None:
        print("- %s: not measured" % goal)
        return
    note = ""
    if per_cell:
        v = (b["cpu"] / b["rows"]) / (a["cpu"] / a["rows"])
        note = " (CPU per cell)"
    elif len(a.get("runs", [])) > 1 and len(a["runs"]) == len(b.get("runs", [])):
        pairs = sorted(x["rows_s"] / y["rows_s"] for x, y in zip(a["runs"], b["runs"]))
        v = pairs[len(pairs) // 2]
        note = " (median of %d runs made in turns: %s)" % (
            len(pairs), ", ".join("%.2f" % (x["rows_s"] / y["rows_s"]) for x, y in zip(a["runs"], b["runs"])))
    elif a["rows"] != b["rows"]:
        v = a["stream_rows_s"] / b["stream_rows_s"]
        note = " (rows/s after the first row: %d vs %d rows)" % (a["rows"], b["rows"])
    else:
        v = a["rows_s"] / b["rows_s"]
    print("- %s: %.2fx%s (goal %s) %s" % (goal, v, note, want, "MET" if eval_goal(v, want) else "NOT MET"))


def eval_goal(v, want):
    op, num = want.split(" ")
    x = float(num.rstrip("x%"))
    if num.endswith("%"):
        x /= 100
    return v >= x if op == ">=" else v <= x


def main(argv):
    ap = argparse.ArgumentParser(prog="bench/run-peers", description=__doc__.split("\n")[0])
    ap.add_argument("--rows", type=int, default=FULL_ROWS,
                    help="rows of the mixed-type and narrow results (default 10000000, the whole result)")
    ap.add_argument("--slow-rows", type=int, default=200_000,
                    help="rows for the Python contenders, whose rate is measured on a shorter result")
    ap.add_argument("--replay-rows", type=int, default=1_000_000, help="rows of the captured replay")
    ap.add_argument("--select1", type=int, default=20, help="SELECT 1 round trips per contender")
    ap.add_argument("--batch", type=int, default=10000, help="rows per FetchResults (fetch size)")
    ap.add_argument("--repeat", type=int, default=5,
                    help="runs of the null client and the bound driver on the real server (median counts)")
    ap.add_argument("--port-base", type=int, default=int(os.environ.get("ZYL_SPARK_PORT_BASE", "29050")))
    ap.add_argument("--build-dir", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--fetch-bench", help="the driver's fetch benchmark client (default BUILD/bench/fetch_bench)")
    ap.add_argument("--keep-server", action="store_true", help="leave a Spark server started here running")
    ap.add_argument("--timeout", type=int, default=900, help="seconds one contender may take")
    ap.add_argument("--only", choices=["real", "replay", "kyuubi"], help="run one part")
    ap.add_argument("--kyuubi", action="store_true",
                    help="also run the contenders through the Kyuubi gateway of scripts/kyuubi-server")
    ap.add_argument("--kyuubi-rows", type=int, default=KYUUBI_ROWS,
                    help="rows of the mixed-type result through Kyuubi (default 10000000, the whole result; with "
                         "full collection the engine holds all of it, about 5 GB for 10 million rows)")
    args = ap.parse_args(argv)
    if args.only == "kyuubi":
        args.kyuubi = True

    build(args.build_dir)
    python_packages()
    classpath = jdbc_classpath()
    c = Contenders(args, args.build_dir, classpath)
    host, port, started = spark_server(args.port_base) if args.only != "kyuubi" else ("", 0, False)
    kyuubi_started = False
    work = tempfile.mkdtemp(prefix="run-peers-")
    try:
        def mixed(n):
            return "SELECT * FROM seed.gen_10m" + ("" if n >= FULL_ROWS else " LIMIT %d" % n)

        def narrow(n):
            return "SELECT * FROM seed.gen_10m_narrow" + ("" if n >= FULL_ROWS else " LIMIT %d" % n)

        def wire(q):
            res, _, _, err = run_measured([c.null, "--host", host, "--port", str(port), "--query", q,
                                           "--fetch-size", str(args.batch)], args.timeout)
            if err:
                raise RuntimeError("null client: " + err)
            return res["wire_bytes"]

        print("# Fetch comparison: %d rows (Python contenders %d), batch %d, replay %d rows" % (
            args.rows, min(args.slow_rows, args.rows), args.batch, args.replay_rows))
        real_mixed = real_narrow = replay_rows = None
        if args.only in (None, "real"):
            log("warming the server up")
            wire(mixed(10000))
            real_mixed = run_set("Real server, mixed types (BIGINT, DOUBLE, DECIMAL(18,2), STRING, DATE, TIMESTAMP)",
                                 c.all, host, port, mixed(args.rows), args.rows, args.slow_rows, args.batch,
                                 wire(mixed(args.rows)), args, limit_query=mixed)
            real_narrow = run_set("Real server, narrow (BIGINT, INT)", c.all, host, port, narrow(args.rows),
                                  args.rows, args.slow_rows, args.batch, wire(narrow(args.rows)), args,
                                  limit_query=narrow)
        real_kyuubi = kyuubi_extra = None
        if args.kyuubi:
            info, kyuubi_started = kyuubi_server()
            c.kyuubi_user = info["user"]
            c.kyuubi_classpath = jdbc_classpath(KYUUBI_JDBC, "kyuubi-hive-jdbc-shaded-1.9.2.jar")
            # A filter, not a LIMIT: a LIMIT read incrementally (the driver's
            # default with Arrow) makes the engine gather every row into one
            # partition before the first batch, which times the server only.
            def kyuubi_query(n):
                return "SELECT * FROM seed.gen_10m" + ("" if n >= FULL_ROWS else " WHERE c_bigint < %d" % n)

            kq = kyuubi_query(args.kyuubi_rows)
            log("warming the Kyuubi engine up")
            # A session that launches its user's engine passes its own
            # configuration to it as the engine's defaults (an engine launched
            # by an incrementally collecting session collects incrementally for
            # every session that does not say): the warm-up, which launches it
            # when it is not running, reads the thrift format, whose sessions
            # say nothing about collection.
            warm = [cmd for name, cmd, _ in c.kyuubi(info["host"], info["port"], mixed(10000), args.batch)
                    if name == "driver: bound, 10000-row array, thrift"][0]
            if not isinstance(warm, str):
                run_measured(warm, args.timeout)
            real_kyuubi = run_set("Real Kyuubi gateway, mixed types", c.kyuubi, info["host"], info["port"], kq,
                                  args.kyuubi_rows, args.kyuubi_rows, args.batch, 0, args,
                                  repeat_names=KYUUBI_REPEATED)
            kyuubi_extra = kyuubi_details(c, info, kyuubi_query, args, work)
        mem_small = None
        if args.only in (None, "real") and os.path.exists(c.fetch_bench):
            res, _, rss, err = run_measured([c.fetch_bench, "--conn", c.connstr(host, port, args.batch), "--query",
                                             mixed(100_000), "--mode", "bind", "--rowset", "10000"],
                                            args.timeout)
            mem_small = None if err else rss
        if args.only in (None, "replay"):
            rep = Replay(work)
            q = mixed(args.replay_rows)
            wire_bytes = rep.capture(c.null, host, port, q, args.batch)
            replay_rows = run_set("Replay from memory (tests/hs2server), mixed types", c.all, "127.0.0.1", 1, q,
                                  args.replay_rows, args.replay_rows, args.batch, wire_bytes, args, replay=rep)

        if args.only == "kyuubi":
            print()
            print("## Goals (ratios from this run)")
            print()
            kyuubi_goals(real_kyuubi, kyuubi_extra)
            return 1 if report_failures() else 0
        print()
        print("## SELECT 1 latency (median of %d)" % args.select1)
        print()
        print("| contender | connected s | with connect s |")
        print("|---|---:|---:|")
        lat = {}
        for name, cmd in c.select1(host, port, args.select1):
            if isinstance(cmd, str):
                print("| %s | %s | |" % (name, cmd))
                continue
            res, _, _, err = run_measured(cmd, args.timeout)
            if err:
                print("| %s | failed: %s | |" % (name, err.replace("|", "/")))
                FAILURES.append("SELECT 1, %s: %s" % (name, err))
                continue
            lat[name] = res
            print("| %s | %.4f | %.4f |" % (name, res["select1_s"], res["select1_connect_s"]))

        print()
        print("## Goals (ratios from this run)")
        print()
        if real_mixed:
            for title, rows in (("mixed", real_mixed), ("narrow", real_narrow)):
                b = find(rows, "driver: bound")
                ratio_line("real %s: bound vs JDBC rows/s" % title, b, find(rows, "HiveServer2 JDBC"), ">= 1.0x")
                ratio_line("real %s: bound vs PyHive rows/s" % title, b, find(rows, "PyHive"), ">= 10x")
                n = find(rows, "null client")
                p = find(rows, "PyHive")
                if n and p:
                    # What no client can pass on this server: the null client
                    # decodes nothing.
                    print("- real %s: null client vs PyHive rows/s after the first row: %.2fx (the ceiling "
                          "for any client on this server)" % (title, n["stream_rows_s"] / p["stream_rows_s"]))
                ratio_line("real %s: bound vs null client rows/s" % title, b, find(rows, "null client"), ">= 90%")
        if real_kyuubi:
            kyuubi_goals(real_kyuubi, kyuubi_extra)
        if replay_rows:
            b = find(replay_rows, "driver: bound")
            ratio_line("replay: bound vs JDBC rows/s", b, find(replay_rows, "HiveServer2 JDBC"), ">= 3x")
            ratio_line("replay: bound vs PyHive rows/s", b, find(replay_rows, "PyHive"), ">= 50x")
            if b:
                cells = b["rows_s"] * 6
                print("- replay: bound cells/s: %s (goal >= 15,000,000) %s" % (
                    "{:,.0f}".format(cells), "MET" if cells >= 15e6 else "NOT MET"))
            ratio_line("replay: SQLGetData cost per cell vs bound", b, find(replay_rows, "driver: SQLGetData"),
                       "<= 3x", per_cell=True)
        if real_mixed and mem_small:
            b = find(real_mixed, "driver: bound")
            if b:
                v = b["rss"] / mem_small
                print("- memory: peak RSS %d rows %.0f MB vs 100000 rows %.0f MB: %.2fx (goal <= 2x) %s" % (
                    b["rows"], b["rss"], mem_small, v, "MET" if v <= 2 else "NOT MET"))
        d = lat.get("driver: fetch_bench") or lat.get("driver: pyodbc")
        j = lat.get("HiveServer2 JDBC 3.1.3")
        if d and j:
            v = d["select1_s"] / j["select1_s"]
            print("- SELECT 1 without connect: driver/JDBC %.2fx (goal <= 1.5x) %s" % (v, "MET" if v <= 1.5
                                                                                        else "NOT MET"))
    finally:
        shutil.rmtree(work, ignore_errors=True)
        if started and not args.keep_server:
            stop_spark(args.port_base)
        if kyuubi_started and not args.keep_server:
            subprocess.run([os.path.join(ROOT, "scripts", "kyuubi-server"), "stop", "--instance", "none"])
    return 1 if report_failures() else 0


# Through Kyuubi, the contenders whose ratios are goals run in turns.
KYUUBI_REPEATED = ("Kyuubi wire", "driver: bound, 10000-row array, arrow", "Kyuubi JDBC 1.9.2, arrow")


def kyuubi_details(c, info, query_of, args, work):
    """Peak RSS of the driver (Arrow, its defaults) for 100 000 rows, and where
    its time goes on the whole result: one more run of each Arrow form with
    the driver's performance log, whose last line gives the share of the
    fetch calls' time spent waiting for FetchResults replies and decoding."""
    out = {}
    small = [cmd for name, cmd, _ in c.kyuubi(info["host"], info["port"], query_of(100_000), args.batch)
             if name == "driver: bound, 10000-row array, arrow, %s" % KYUUBI_COLLECT[0][0]][0]
    if not isinstance(small, str):
        res, _, rss, err = run_measured(small, args.timeout)
        out["rss_100k"] = None if err else rss
    out["perf"] = {}
    for name, cmd, _ in c.kyuubi(info["host"], info["port"], query_of(args.kyuubi_rows), args.batch):
        if not name.startswith("driver: bound") or isinstance(cmd, str):
            continue
        path = os.path.join(work, "perf-%d.log" % len(out["perf"]))
        env = dict(os.environ, SPARK_PERF_LOG="1", SPARK_LOG_FILE=path)
        res, cpu, _, err = run_measured(cmd, args.timeout, env=env)
        done = None
        try:
            with open(path, errors="replace") as f:
                for line in f:
                    if "[PERF] fetch_done" in line:
                        done = line
        except OSError:
            pass
        if err or done is None:
            out["perf"][name] = "failed: %s" % (err or "no [PERF] fetch_done line")
            continue
        kv = dict(f.split("=", 1) for f in done.split("[PERF] fetch_done", 1)[1].split() if "=" in f)
        out["perf"][name] = {"rows_s": res["rows"] / max(res["fetch_s"], 1e-9), "cpu": cpu,
                             "fetch_s": res["fetch_s"], "thrift_pct": float(kv["thrift_pct"]),
                             "decode_pct": float(kv["decode_pct"])}
    return out


def kyuubi_goals(rows, extra=None):
    on, off = (" %s" % c[0] for c in KYUUBI_COLLECT)
    a_on = find(rows, "driver: bound, 10000-row array, arrow," + on)
    a_off = find(rows, "driver: bound, 10000-row array, arrow," + off)
    j_on = find(rows, "Kyuubi JDBC 1.9.2, arrow," + on)
    j_off = find(rows, "Kyuubi JDBC 1.9.2, arrow," + off)
    ratio_line("kyuubi mixed: driver arrow vs driver thrift rows/s (each at its defaults)", a_on,
               find(rows, "driver: bound, 10000-row array, thrift"), ">= 1.3x")
    ratio_line("kyuubi mixed: driver arrow vs Kyuubi JDBC arrow rows/s, both with incremental collect", a_on, j_on,
               ">= 1.5x")
    ratio_line("kyuubi mixed: driver arrow vs Kyuubi JDBC arrow rows/s, both with full collect", a_off, j_off,
               ">= 1.5x")
    ratio_line("kyuubi mixed: driver arrow vs Kyuubi JDBC arrow rows/s, each at its defaults (incremental collect "
               "vs the gateway's full collect)", a_on, j_off, ">= 1.5x")
    for collect, j in ((on, j_on), (off, j_off)):
        d = find(rows, "driver: bound, 10000-row array, arrow," + collect)
        w = find(rows, "Kyuubi wire (Arrow rows counted)," + collect)
        if d and w:
            print("- kyuubi mixed, %s: driver arrow at %.0f%% of what the gateway serves (%s vs %s rows/s; "
                  "driver CPU %.1f s in %.1f s)" % (collect.strip(), 100 * d["rows_s"] / w["rows_s"],
                                                    "{:,.0f}".format(d["rows_s"]), "{:,.0f}".format(w["rows_s"]),
                                                    d["cpu"], d["fetch_s"]))
        if w and j:
            # No client passes the gateway: the ratio no driver can exceed.
            print("- kyuubi mixed, %s: what the gateway serves vs Kyuubi JDBC arrow rows/s: %.2fx (the ceiling of "
                  "any client's ratio)" % (collect.strip(), w["rows_s"] / j["rows_s"]))
    if not extra:
        return
    for name, p in extra.get("perf", {}).items():
        if isinstance(p, str):
            print("- %s, performance log: %s" % (name, p))
            continue
        print("- %s, performance log: %s rows/s, CPU %.1f s in %.1f s; of the fetch calls' time %.1f%% waiting for "
              "FetchResults replies, %.1f%% decoding" % (name, "{:,.0f}".format(p["rows_s"]), p["cpu"], p["fetch_s"],
                                                         p["thrift_pct"], p["decode_pct"]))
    small = extra.get("rss_100k")
    if a_on and small:
        v = a_on["rss"] / small
        print("- kyuubi memory: driver arrow peak RSS %d rows %.0f MB vs 100000 rows %.0f MB: %.2fx (goal <= 2x) %s" % (
            a_on["rows"], a_on["rss"], small, v, "MET" if v <= 2 else "NOT MET"))


def report_failures():
    if FAILURES:
        print()
        print("## FAILED")
        print()
        for f in FAILURES:
            print("- " + f)
        log("FAILED: %d contender result(s) failed or disagreed:\n  " % len(FAILURES) + "\n  ".join(FAILURES))
    return bool(FAILURES)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
