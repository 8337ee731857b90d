"""Starts, stops and reports the test Spark Thrift Servers (scripts/spark-server,
scripts/tls-servers).

Each mode is its own server process in local mode, bound to 127.0.0.1, with a
throw-away Derby metastore, warehouse and scratch folders under
<state dir>/<set folder>/<mode>/. Two sets of modes: "plain" (folder spark,
the default) and "tls" (folder spark-tls: servers with TLS, certificates of
the tests' own CA, tls_ca.py). The seed rows live in one shared folder
(<state dir>/spark/seed/<key>/) written once; every server with the seed
tables registers the same external tables and views over it
(tests/data/schema*.sql).
"""
from __future__ import annotations

import argparse
import dataclasses
import hashlib
import json
import os
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparkenv as env  # noqa: E402

START_TIMEOUT = float(os.environ.get("ZYL_SPARK_START_TIMEOUT", "300"))
STOP_TIMEOUT = 30.0
DRIVER_MEMORY = os.environ.get("ZYL_SPARK_DRIVER_MEMORY", "1536m")
# The TLS set: the servers with the seed tables, and those without (which
# only need to accept connections; Spark wants at least 450 MiB of heap).
TLS_DRIVER_MEMORY = os.environ.get("ZYL_SPARK_TLS_DRIVER_MEMORY", "768m")
TLS_SMALL_DRIVER_MEMORY = os.environ.get("ZYL_SPARK_TLS_SMALL_DRIVER_MEMORY", "512m")


def log(msg: str) -> None:
    print(f"spark-server: {msg}", flush=True)


def mode_dir(mode: str) -> str:
    return os.path.join(env.set_state_dir(), mode)


def pid_file(mode: str) -> str:
    return os.path.join(mode_dir(mode), "pid")


def log_file(mode: str) -> str:
    return os.path.join(mode_dir(mode), "server.log")


def port_file(mode: str) -> str:
    return os.path.join(mode_dir(mode), "port")


def live_info(mode: str) -> env.ServerInfo:
    """How to reach the server of mode: its recorded port once launched."""
    info = env.server_info(mode)
    try:
        with open(port_file(mode)) as f:
            return dataclasses.replace(info, port=int(f.read().strip()))
    except (OSError, ValueError):
        return info


def log_tail(mode: str, lines: int = 40) -> str:
    try:
        with open(log_file(mode), encoding="utf-8", errors="replace") as f:
            return "".join(f.readlines()[-lines:])
    except OSError:
        return "(no log)"


# ---------------------------------------------------------------------------
# Processes

def _read_pid(mode: str) -> int | None:
    try:
        with open(pid_file(mode)) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def _is_ours(pid: int, mode: str) -> bool:
    """True when pid is alive and is the server this script started for
    mode (its command line names the mode's folder), not a recycled pid."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().decode(errors="replace")
        with open(f"/proc/{pid}/stat") as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return state != "Z" and ("derby.system.home=" + mode_dir(mode)) in cmd


def running_pid(mode: str) -> int | None:
    pid = _read_pid(mode)
    return pid if pid is not None and _is_ours(pid, mode) else None


def _group_alive(pgid: int) -> bool:
    try:
        os.killpg(pgid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def stop_modes(modes: list[str]) -> None:
    """Ends the servers of modes that this script started (by recorded pid,
    whole process group), all at once, and waits for them."""
    t0 = time.monotonic()
    pids: dict[str, int] = {}
    for mode in modes:
        pid = running_pid(mode)
        if pid is None:
            try:
                os.unlink(pid_file(mode))
            except OSError:
                pass
            continue
        pids[mode] = pid
        # Started in its own session: the pid is also the process group.
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
    deadline = time.monotonic() + STOP_TIMEOUT
    while any(_group_alive(p) for p in pids.values()) and time.monotonic() < deadline:
        time.sleep(0.2)
    for mode, pid in pids.items():
        if _group_alive(pid):
            log(f"{mode}: still running after {STOP_TIMEOUT:.0f}s, killing")
            try:
                os.killpg(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            while _group_alive(pid):
                time.sleep(0.1)
        try:
            os.unlink(pid_file(mode))
        except OSError:
            pass
        log(f"{mode}: stopped (pid {pid})")
    if pids:
        log(f"stopped in {time.monotonic() - t0:.1f}s")


def stop_mode(mode: str) -> None:
    stop_modes([mode])


# ---------------------------------------------------------------------------
# Start

def _compile_auth_classes() -> str:
    """Compiles the CUSTOM-mode password check against the Spark jars, once
    per source version. Returns the class folder."""
    src_root = env.JAVA_SRC_DIR
    sources = []
    for root, _, files in os.walk(src_root):
        sources += [os.path.join(root, f) for f in files if f.endswith(".java")]
    sources.sort()
    h = hashlib.sha256(env.spark_version().encode())
    for s in sources:
        with open(s, "rb") as f:
            h.update(f.read())
    out = os.path.join(env.spark_state_dir(), "java", h.hexdigest()[:16])
    if os.path.exists(os.path.join(out, ".complete")):
        return out
    with env.file_lock(out + ".lock"):
        if os.path.exists(os.path.join(out, ".complete")):
            return out
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        cp = os.path.join(env.spark_home(), "jars", "*")
        r = subprocess.run(["javac", "-nowarn", "--release", "8", "-cp", cp, "-d", out] + sources,
                           capture_output=True, text=True)
        if r.returncode != 0:
            raise RuntimeError(f"javac failed:\n{r.stdout}{r.stderr}")
        open(os.path.join(out, ".complete"), "w").close()
    return out


def _build_loopback_shim() -> str:
    """Builds the LD_PRELOAD library that keeps every listener of the server
    JVMs on loopback (native/loopback_bind.c), once per source version."""
    src = os.path.join(env.HARNESS_DIR, "native", "loopback_bind.c")
    with open(src, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()[:16]
    out_dir = os.path.join(env.spark_state_dir(), "native", digest)
    lib = os.path.join(out_dir, "libloopback_bind.so")
    if os.path.exists(lib):
        return lib
    with env.file_lock(out_dir + ".lock"):
        if not os.path.exists(lib):
            os.makedirs(out_dir, exist_ok=True)
            cc = os.environ.get("CC") or "cc"
            r = subprocess.run([cc, "-shared", "-fPIC", "-O2", "-Wall", "-Werror", "-o", lib + ".tmp", src, "-ldl"],
                               capture_output=True, text=True)
            if r.returncode != 0:
                raise RuntimeError(f"building {src} failed:\n{r.stdout}{r.stderr}")
            os.replace(lib + ".tmp", lib)
    return lib


def _write_credentials(mode: str) -> str:
    user, password = env.custom_credentials()
    path = os.path.join(mode_dir(mode), "credentials")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(f"{user}\n{password}\n")
    return path


def _driver_memory(info: env.ServerInfo) -> str:
    if env.server_set().name == "plain":
        return DRIVER_MEMORY
    return TLS_DRIVER_MEMORY if info.seed else TLS_SMALL_DRIVER_MEMORY


def _xml_escape(v: str) -> str:
    return v.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def _write_site_file(mode: str, name: str, props: dict[str, str]) -> None:
    body = "".join(f"  <property><name>{k}</name><value>{_xml_escape(v)}</value></property>\n"
                   for k, v in props.items())
    path = os.path.join(mode_dir(mode), "conf", name)
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(f"<?xml version=\"1.0\"?>\n<configuration>\n{body}</configuration>\n")


def _write_site_settings(mode: str, info: env.ServerInfo) -> None:
    """Settings in the mode's own configuration folder (on the server's
    class path): the key store of the mode's certificate, so that its
    password stays off the command line; for Kerberos, the service
    principals and keytabs and the SASL QOP (hive-site.xml), and Hadoop's
    security mode (core-site.xml, read by Hadoop's login code)."""
    props: dict[str, str] = {}
    if info.cert is not None:
        import tls_ca  # noqa: PLC0415

        ca = tls_ca.ensure()
        props.update({"hive.server2.use.SSL": "true",
                      "hive.server2.keystore.path": ca.keystore(info.cert),
                      "hive.server2.keystore.password": ca.keystore_password})
    if info.auth == "KERBEROS":
        import kdc  # noqa: PLC0415

        props.update({"hive.server2.authentication.kerberos.principal": kdc.HIVE_SERVICE,
                      "hive.server2.authentication.kerberos.keytab": kdc.keytab("hive")})
        if info.transport == "http":
            props.update({"hive.server2.authentication.spnego.principal": kdc.HTTP_SERVICE,
                          "hive.server2.authentication.spnego.keytab": kdc.keytab("http")})
        else:
            props["hive.server2.thrift.sasl.qop"] = info.qop or "auth"
        _write_site_file(mode, "core-site.xml", {"hadoop.security.authentication": "kerberos"})
    if props:
        _write_site_file(mode, "hive-site.xml", props)


def _command(mode: str, classes: str) -> list[str]:
    d = mode_dir(mode)
    info = env.server_info(mode)
    _write_site_settings(mode, info)
    java_opts = [f"-Dderby.system.home={d}", f"-Djava.io.tmpdir={d}/tmp"] + env.JVM_OPTIONS
    if info.auth == "KERBEROS":
        import kdc  # noqa: PLC0415
        java_opts += kdc.java_options()
    hive = {
        "hive.server2.thrift.bind.host": env.HOST,
        "hive.server2.enable.doAs": "false",
        "hive.exec.scratchdir": f"{d}/scratch",
        "hive.exec.local.scratchdir": f"{d}/scratch-local",
        # A folder per session: a session that closes deletes its folder,
        # which must not be one that a session opening meanwhile uses.
        "hive.downloaded.resources.dir": f"{d}/resources/${{hive.session.id}}_resources",
        "hive.querylog.location": f"{d}/querylog",
        "hive.server2.logging.operation.log.location": f"{d}/operation_logs",
    }
    if info.transport == "http":
        hive["hive.server2.transport.mode"] = "http"
        hive["hive.server2.thrift.http.port"] = str(info.port)
        hive["hive.server2.thrift.http.path"] = env.HTTP_PATH
    else:
        hive["hive.server2.transport.mode"] = "binary"
        hive["hive.server2.thrift.port"] = str(info.port)
    hive["hive.server2.authentication"] = info.auth
    if info.auth == "CUSTOM":
        hive["hive.server2.custom.authentication.class"] = env.AUTH_CLASS
        java_opts.append(f"-Dzyl.test.auth.file={_write_credentials(mode)}")
    conf = {
        "spark.ui.enabled": "false",
        "spark.driver.host": env.HOST,
        "spark.driver.bindAddress": env.HOST,
        "spark.sql.warehouse.dir": f"{d}/warehouse",
        "spark.local.dir": f"{d}/local",
        "spark.sql.catalogImplementation": "hive",
        "spark.sql.thriftServer.incrementalCollect": "true",
        "spark.hadoop.javax.jdo.option.ConnectionURL":
            f"jdbc:derby:;databaseName={d}/metastore_db;create=true",
        "spark.hadoop.datanucleus.schema.autoCreateAll": "true",
        "spark.hadoop.hive.metastore.schema.verification": "false",
    }
    conf.update(env.SQL_CONF)
    cmd = [os.path.join(env.spark_home(), "bin", "spark-submit"),
           "--class", "org.apache.spark.sql.hive.thriftserver.HiveThriftServer2",
           "--name", f"zyl-test-{mode}",
           "--master", "local[2]",
           "--driver-memory", _driver_memory(info),
           "--driver-class-path", classes,
           "--driver-java-options", " ".join(shlex.quote(o) for o in java_opts)]
    for k, v in conf.items():
        cmd += ["--conf", f"{k}={v}"]
    for k, v in hive.items():
        cmd += ["--hiveconf", f"{k}={v}"]
    return cmd


def _port_free(port: int) -> bool:
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((env.HOST, port))
            return True
        except OSError:
            return False


PORT_BASE_STEP = 10
PORT_BASE_TRIES = 50


def choose_port_base() -> None:
    """Without ZYL_SPARK_PORT_BASE, and with none of our servers running,
    takes the default port block, or the next block whose four ports are
    free (other checkouts on this machine may run their own servers), and
    records it for status, stop and the tests."""
    sset = env.server_set()
    if any(running_pid(m) is not None for m in sset.modes):
        return
    if os.environ.get(sset.port_base_var):
        # Recorded too, so that a later start of one mode without the
        # variable (a test restarting a server) comes back on the same port.
        with open(env.port_base_file(), "w") as f:
            f.write(f"{env.port_base()}\n")
        return
    base = sset.default_port_base
    n = len(sset.modes)
    for _ in range(PORT_BASE_TRIES):
        if all(_port_free(base + i) for i in range(n)):
            break
        base += PORT_BASE_STEP
    else:
        raise RuntimeError(f"no free block of {n} ports from {sset.default_port_base} on {env.HOST}")
    if base != sset.default_port_base:
        log(f"ports {sset.default_port_base}-{sset.default_port_base + n - 1} are taken; using base {base}")
    with open(env.port_base_file(), "w") as f:
        f.write(f"{base}\n")


def _harness_ticket() -> None:
    """The KDC running, and a ticket of the test user in a cache of this
    process's own, for the harness's sessions (readiness, seed tables)."""
    import kdc  # noqa: PLC0415

    kdc.start_kdc("main")
    cc = os.path.join(env.set_state_dir(), "harness.krb5cc")
    kdc.kinit(kdc.USER, cc)
    os.environ.update(kdc.env(cc))


def launch(mode: str, classes: str, shim: str) -> int:
    port = env.mode_port(mode)
    if not _port_free(port):
        raise RuntimeError(f"port {env.HOST}:{port} is already in use by another process "
                           f"(set {env.server_set().port_base_var} to use other ports)")
    d = mode_dir(mode)
    shutil.rmtree(d, ignore_errors=True)
    env.ensure_private_dir(d)
    for sub in ("tmp", "local", "scratch", "scratch-local", "resources", "querylog", "operation_logs", "conf"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    e = dict(os.environ)
    e.update({
        "SPARK_HOME": env.spark_home(),
        "SPARK_CONF_DIR": os.path.join(d, "conf"),  # no site settings
        "SPARK_LOCAL_IP": env.HOST,
        "SPARK_LOG_DIR": d,
        "SPARK_PID_DIR": d,
        "TZ": env.SESSION_TIME_ZONE,
        "LD_PRELOAD": shim,
    })
    if env.server_set().name == "krb":
        import kdc  # noqa: PLC0415
        e.update(kdc.env(os.path.join(d, "krb5cc")))
    with open(log_file(mode), "wb") as out:
        p = subprocess.Popen(_command(mode, classes), cwd=d, env=e, stdin=subprocess.DEVNULL,
                             stdout=out, stderr=subprocess.STDOUT, start_new_session=True)
    with open(pid_file(mode), "w") as f:
        f.write(str(p.pid))
    with open(port_file(mode), "w") as f:
        f.write(str(port))
    return p.pid


def _exited(pid: int, mode: str) -> bool:
    """True when the server started as pid has ended. For our own child the
    answer comes from waitpid; otherwise /proc is read, and only a server
    missing for over a second counts as gone: while the launcher scripts exec
    into java, the process's command line can briefly read empty."""
    try:
        done, _ = os.waitpid(pid, os.WNOHANG)
        return done == pid
    except ChildProcessError:
        pass
    for _ in range(3):
        if _is_ours(pid, mode):
            return False
        time.sleep(0.5)
    return True


def wait_ready(mode: str, pid: int, deadline: float) -> None:
    """Waits until a session can be opened and a query answered."""
    info = live_info(mode)
    last_err = "no answer"
    while time.monotonic() < deadline:
        if _exited(pid, mode):
            raise RuntimeError(f"{mode}: server exited during start-up")
        try:
            with socket.create_connection((info.host, info.port), timeout=1):
                pass
        except OSError as e:
            last_err = str(e)
            time.sleep(0.5)
            continue
        try:
            conn = env.connect(info)
            try:
                cur = conn.cursor()
                cur.execute("SELECT 1")
                cur.fetchall()
            finally:
                conn.close()
            return
        except Exception as e:  # noqa: BLE001 (any failure means not ready yet)
            last_err = f"{type(e).__name__}: {e}"
            time.sleep(1)
    raise RuntimeError(f"{mode}: no session after {START_TIMEOUT:.0f}s (last error: {last_err})")


def ready_file(mode: str) -> str:
    return os.path.join(mode_dir(mode), "ready")


def is_ready(mode: str, seed_key: str | None = None) -> bool:
    """The server of mode is up with the seed tables (of seed_key, if given)."""
    try:
        with open(ready_file(mode)) as f:
            key = f.read().strip()
    except OSError:
        return False
    return running_pid(mode) is not None and (seed_key is None or key == seed_key)


def seed_mode(mode: str) -> str:
    info = live_info(mode)
    if not info.seed:
        return "no seed tables"
    conn = env.connect(info)
    try:
        cur = conn.cursor()
        loaded = env.ensure_seed_data(cur.execute, log)
        if not loaded:
            for s in env.schema_statements():
                cur.execute(s)
        return "seed rows loaded" if loaded else "seed tables registered"
    finally:
        conn.close()


def rss_file(mode: str) -> str:
    return os.path.join(mode_dir(mode), "rss_kb")


def group_rss_kb(pgid: int) -> int:
    """Resident memory of every process of the process group, in KiB (what
    ps -o rss reports, summed: the launcher shell and the JVM)."""
    r = subprocess.run(["ps", "-o", "rss=", "-g", str(pgid)], capture_output=True, text=True)
    return sum(int(x) for x in r.stdout.split() if x.isdigit())


def write_servers_json() -> None:
    d = {}
    for mode in env.modes():
        if is_ready(mode):
            d[mode] = live_info(mode).as_json()
            try:
                with open(rss_file(mode)) as f:
                    d[mode]["rss_kb_at_start"] = int(f.read().strip())
            except (OSError, ValueError):
                pass
    path = env.servers_json_path()
    env.ensure_private_dir(os.path.dirname(path))
    tmp = path + ".tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(d, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def start(modes: list[str]) -> int:
    t0 = time.monotonic()
    env.ensure_private_dir(env.spark_state_dir())
    env.ensure_private_dir(env.set_state_dir())
    if env.server_set().name in ("tls", "krb"):
        import tls_ca  # noqa: PLC0415
        tls_ca.ensure()
    if env.server_set().name == "krb":
        _harness_ticket()
    classes = _compile_auth_classes()
    shim = _build_loopback_shim()
    seed_key = env.seed_key()
    pids: dict[str, int] = {}
    already = []
    errors: dict[str, str] = {}
    # A running server is kept only if it serves the current seed.
    stop_modes([m for m in modes if running_pid(m) is not None and not is_ready(m, seed_key)])
    choose_port_base()
    for mode in modes:
        if is_ready(mode, seed_key):
            already.append(mode)
            continue
        try:
            pids[mode] = launch(mode, classes, shim)
        except (OSError, RuntimeError) as e:
            errors[mode] = str(e)
    for mode in already:
        info = live_info(mode)
        log(f"{mode}: already running on {info.host}:{info.port}")

    results: dict[str, str] = {}
    ready_at: dict[str, float] = {}
    lock = threading.Lock()
    builder_done = threading.Event()
    # One server writes the seed rows (the first mode named that has the
    # seed tables); the others only register the tables, after the rows exist.
    builder = next((m for m in pids if live_info(m).seed), None)
    if builder is None:
        builder_done.set()

    def bring_up(mode: str, pid: int) -> None:
        try:
            wait_ready(mode, pid, t0 + START_TIMEOUT)
            with lock:
                ready_at[mode] = time.monotonic() - t0
            if mode != builder:
                builder_done.wait()
            what = seed_mode(mode)
            rss = group_rss_kb(pid)
            with open(rss_file(mode), "w") as f:
                f.write(f"{rss}\n")
            what += f", {rss / 1024:.0f} MiB resident"
            with open(ready_file(mode), "w") as f:
                f.write(seed_key)
            with lock:
                results[mode] = what
        except Exception as e:  # noqa: BLE001
            with lock:
                errors[mode] = str(e)
        finally:
            if mode == builder:
                builder_done.set()

    threads = [threading.Thread(target=bring_up, args=(m, p)) for m, p in pids.items()]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    write_servers_json()
    total = time.monotonic() - t0
    for mode in pids:
        info = live_info(mode)
        if mode in results:
            log(f"{mode}: ready on {info.host}:{info.port} ({info.transport}, {info.auth}) "
                f"session after {ready_at[mode]:.1f}s, {results[mode]}")
    for mode, err in errors.items():
        tail = f"--- last lines of {log_file(mode)}:\n{log_tail(mode)}---\n" if mode in pids else ""
        sys.stderr.write(f"spark-server: {mode}: start failed: {err}\n{tail}")
    stop_modes(list(errors))
    if errors:
        write_servers_json()
        return 1
    log(f"all requested servers ready in {total:.1f}s; {env.servers_json_path()}")
    return 0


def status(modes: list[str]) -> int:
    rc = 0
    for mode in modes:
        info = live_info(mode)
        pid = running_pid(mode)
        if pid is None:
            print(f"{mode}: stopped")
            rc = 3
        elif not is_ready(mode):
            print(f"{mode}: starting (pid {pid}) on {info.host}:{info.port}")
            rc = 3
        else:
            print(f"{mode}: running (pid {pid}) on {info.host}:{info.port} ({info.transport}, {info.auth})")
    return rc


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(prog="spark-server", description=__doc__.split("\n")[0])
    ap.add_argument("command", choices=["start", "stop", "status"])
    ap.add_argument("--set", default="plain", choices=list(env.SERVER_SETS),
                    help="plain: the servers of scripts/spark-server; tls: those of scripts/tls-servers; "
                         "krb: those of scripts/krb-servers")
    ap.add_argument("--mode", default="all")
    a = ap.parse_args(argv)
    sset = env.use_server_set(a.set)
    modes = list(sset.modes) if a.mode == "all" else a.mode.split(",")
    if any(m not in sset.modes for m in modes):
        ap.error(f"--mode must be all or one or more (comma-separated) of {', '.join(sset.modes)} (set {a.set})")
    if a.command == "start":
        return start(modes)
    if a.command == "stop":
        stop_modes(modes)
        if os.path.isdir(env.set_state_dir()):
            write_servers_json()
        return 0
    return status(modes)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
