"""Starts, stops and reports the test Kyuubi gateways (scripts/kyuubi-server).

Two gateways of one Kyuubi home, every listener on 127.0.0.1, each with its
own state folder under <state dir>/kyuubi/<instance>/:

  none    authentication NONE: binary Thrift (SASL PLAIN) on base + 0, HTTP
          Thrift on base + 1 (path cliservice), ZooKeeper on base + 3
  custom  authentication CUSTOM (a user and password from a 0600 file):
          binary on base + 10, HTTP on base + 11, ZooKeeper on base + 13
  tls     authentication NONE, both frontends with TLS (Kyuubi's SSL
          frontend settings, the key store of the tests' CA, tls_ca.py):
          binary on base + 20, HTTPS on base + 21, ZooKeeper on base + 23;
          started only when named (--instance tls); stop and status
          with "all" include it
  krb     authentication KERBEROS with the tests' realm (kdc.py): binary
          Thrift (SASL GSSAPI) on base + 30, REST on base + 31, ZooKeeper
          on base + 33; like tls, started only when named (--instance krb)

The base is ZYL_KYUUBI_PORT_BASE (default 23100). The engines are Spark SQL
engines (share level USER, local[2]) from the pyspark package of the project
venv, with an in-memory catalog whose initialisation registers the seed tables
and views over the seed rows of the Spark harness (tests/data), with the same
SQL settings and session time zone as the Spark Thrift Servers and the oracle.
The Kyuubi home is KYUUBI_HOME when given (an existing installation), else
<repo>/.cache/kyuubi/home, made by the bundle's install-kyuubi
(ZYL_KYUUBI_BUNDLE, default ../shared/kyuubi beside the repository).
servers.json in <state dir>/kyuubi lists the ready endpoints.

  start [--background]   start (or keep) the gateways; --background returns
                         at once, and `wait` then waits for that start
  wait | stop | status
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import spark_server  # noqa: E402
import sparkenv as env  # noqa: E402

GATEWAY = os.path.join(env.HARNESS_DIR, "kyuubi", "kyuubi-gateway")
INSTANCES = ("none", "custom", "tls", "krb")
# What --instance all starts.
DEFAULT_INSTANCES = ("none", "custom")
# Below the kernel's ephemeral port range (32768-60999 here): a fixed port
# inside it can be taken by any outgoing connection or by a listener that asks
# for a free port (the Spark JVMs starting beside the gateways do).
DEFAULT_PORT_BASE = 23100
INSTANCE_OFFSET = {"none": 0, "custom": 10, "tls": 20, "krb": 30}
START_TIMEOUT = float(os.environ.get("ZYL_KYUUBI_START_TIMEOUT", "300"))
ENGINE_MEMORY = os.environ.get("ZYL_KYUUBI_ENGINE_MEMORY", "4g")
# The TLS gateway's tests read small results only.
TLS_ENGINE_MEMORY = os.environ.get("ZYL_KYUUBI_TLS_ENGINE_MEMORY", "1g")

# The user every test session of the "none" gateway uses (one engine for all).
TEST_USER = "zyl_kyuubi"
# Sessions of this user get an engine of their own (share level CONNECTION),
# launched at OpenSession and ended at CloseSession.
COLD_USER = "zyl_kyuubi_cold"
# The engine of this user fails while it starts: its initialisation reads a
# table that does not exist.
NO_ENGINE_USER = "zyl_kyuubi_no_engine"
NO_ENGINE_TABLE = "seed.no_such_table_for_engine_start"


def log(msg: str) -> None:
    print(f"kyuubi-server: {msg}", flush=True)


def kyuubi_state_dir() -> str:
    return os.path.join(env.state_dir(), "kyuubi")


def servers_json_path() -> str:
    return os.path.join(kyuubi_state_dir(), "servers.json")


def instance_dir(instance: str) -> str:
    return os.path.join(kyuubi_state_dir(), instance)


def port_base() -> int:
    return int(os.environ.get("ZYL_KYUUBI_PORT_BASE") or DEFAULT_PORT_BASE)


def instance_port(instance: str) -> int:
    return port_base() + INSTANCE_OFFSET[instance]


def custom_credentials() -> tuple[str, str]:
    return (os.environ.get("ZYL_KYUUBI_CUSTOM_USER") or env.DEFAULT_CUSTOM_USER,
            os.environ.get("ZYL_KYUUBI_CUSTOM_PASSWORD") or env.DEFAULT_CUSTOM_PASSWORD)


def endpoints() -> dict[str, env.ServerInfo]:
    """Every endpoint the gateways serve, by name."""
    import tls_ca  # noqa: PLC0415

    user, password = custom_credentials()
    import kdc  # noqa: PLC0415

    none, custom, tls = instance_port("none"), instance_port("custom"), instance_port("tls")
    krb = instance_port("krb")
    ca = os.path.join(tls_ca.ca_dir_path(), "ca.pem")
    names = tls_ca.SERVER_NAMES["server"]
    return {
        "binary": env.ServerInfo("binary", env.HOST, none, "binary", "NONE", user=TEST_USER, password="unused"),
        "http": env.ServerInfo("http", env.HOST, none + 1, "http", "NONE", user=TEST_USER, password="unused",
                               http_path=env.HTTP_PATH),
        "custom": env.ServerInfo("custom", env.HOST, custom, "binary", "CUSTOM", user=user, password=password),
        "custom_http": env.ServerInfo("custom_http", env.HOST, custom + 1, "http", "CUSTOM", user=user,
                                      password=password, http_path=env.HTTP_PATH),
        "tls_binary": env.ServerInfo("tls_binary", env.HOST, tls, "binary", "NONE", user=TEST_USER,
                                     password="unused", cert="server", ca_cert=ca, cert_names=names),
        "tls_http": env.ServerInfo("tls_http", env.HOST, tls + 1, "http", "NONE", user=TEST_USER,
                                   password="unused", http_path=env.HTTP_PATH, cert="server", ca_cert=ca,
                                   cert_names=names),
        # SASL GSSAPI, the session user from the ticket; Kyuubi 1.12 has no
        # Kerberos for Thrift over HTTP.
        "krb_binary": env.ServerInfo("krb_binary", env.HOST, krb, "binary", "KERBEROS",
                                     principal=kdc.HIVE_SERVICE, qop="auth"),
    }


def instance_of(endpoint: str) -> str:
    return endpoint.split("_")[0] if endpoint.startswith(("custom", "tls", "krb")) else "none"


def tls_conf() -> str:
    """Kyuubi's SSL frontend settings: binary Thrift and HTTP, with the key
    store of the tests' CA."""
    import tls_ca  # noqa: PLC0415

    ca = tls_ca.ensure()
    store, pw = ca.keystore("server"), ca.keystore_password
    return "\n".join([
        "kyuubi.frontend.thrift.binary.ssl.enabled=true",
        f"kyuubi.frontend.ssl.keystore.path={_conf_value(store)}",
        f"kyuubi.frontend.ssl.keystore.password={_conf_value(pw)}",
        "kyuubi.frontend.ssl.keystore.type=PKCS12",
        "kyuubi.frontend.thrift.http.use.SSL=true",
        f"kyuubi.frontend.thrift.http.ssl.keystore.path={_conf_value(store)}",
        f"kyuubi.frontend.thrift.http.ssl.keystore.password={_conf_value(pw)}",
    ]) + "\n"


def krb_conf() -> str:
    """Kerberos frontend authentication with the tests' realm (kdc.py): the
    gateway logs in as hive/localhost from its keytab (Kyuubi runs kinit
    itself), engines run as the gateway's user (no impersonation). Thrift
    over HTTP with Kerberos is refused by Kyuubi 1.12 ("Kerberos is not
    supported for Thrift HTTP mode"): binary Thrift and the REST frontend
    (on the HTTP port) only."""
    import kdc  # noqa: PLC0415

    return "\n".join([
        "kyuubi.authentication=KERBEROS",
        f"kyuubi.kinit.principal={kdc.HIVE_SERVICE}",
        f"kyuubi.kinit.keytab={_conf_value(kdc.keytab('hive'))}",
        "kyuubi.engine.doAs.enabled=false",
        "kyuubi.frontend.protocols=THRIFT_BINARY,REST",
        f"kyuubi.frontend.rest.bind.port={instance_port('krb') + 1}",
        "kyuubi.frontend.rest.bind.host=127.0.0.1",
    ]) + "\n"


def _krb_env(instance_folder: str) -> dict[str, str]:
    """The realm's settings for the gateway and its engines, and Hadoop's
    security mode (a core-site.xml of the instance's own)."""
    import kdc  # noqa: PLC0415

    hconf = os.path.join(instance_folder, "hadoop-conf")
    os.makedirs(hconf, exist_ok=True)
    with open(os.path.join(hconf, "core-site.xml"), "w", encoding="utf-8") as f:
        f.write("<?xml version=\"1.0\"?>\n<configuration><property><name>hadoop.security.authentication</name>"
                "<value>kerberos</value></property></configuration>\n")
    e = kdc.env(os.path.join(instance_folder, "gateway.krb5cc"))
    e["HADOOP_CONF_DIR"] = hconf
    e["JAVA_TOOL_OPTIONS"] = " ".join(kdc.java_options())
    return e


# ---------------------------------------------------------------------------
# Kyuubi home

def bundle_dir() -> str:
    given = os.environ.get("ZYL_KYUUBI_BUNDLE")
    if given:
        return given
    candidates = [os.path.join(os.path.dirname(env.REPO_ROOT), "shared", "kyuubi")]
    # A linked work tree: the bundle beside the main checkout.
    try:
        common = subprocess.run(["git", "-C", env.REPO_ROOT, "rev-parse", "--path-format=absolute",
                                 "--git-common-dir"], capture_output=True, text=True, check=True).stdout.strip()
        candidates.append(os.path.join(os.path.dirname(os.path.dirname(common)), "shared", "kyuubi"))
    except (OSError, subprocess.CalledProcessError):
        pass
    for c in candidates:
        if os.path.exists(os.path.join(c, "install-kyuubi")):
            return c
    raise RuntimeError("the Kyuubi bundle was not found (looked in " + ", ".join(candidates) +
                       "); set ZYL_KYUUBI_BUNDLE or KYUUBI_HOME")


def kyuubi_home() -> str:
    given = os.environ.get("KYUUBI_HOME")
    if given:
        return given
    cache = os.path.join(env.REPO_ROOT, ".cache", "kyuubi")
    home = os.path.join(cache, "home")
    e = dict(os.environ)
    e.setdefault("MAVEN_REPO_LOCAL", os.path.join(cache, "m2"))
    os.makedirs(cache, exist_ok=True)
    with env.file_lock(os.path.join(cache, "install.lock")):
        r = subprocess.run([os.path.join(bundle_dir(), "install-kyuubi"), home], env=e,
                           capture_output=True, text=True)
    if r.returncode != 0:
        raise RuntimeError(f"install-kyuubi failed:\n{r.stdout}{r.stderr}")
    last = r.stdout.strip().splitlines()
    if last:
        log(last[-1].removeprefix("install-kyuubi: "))
    return home


# ---------------------------------------------------------------------------
# Configuration of the gateways and their engines

def _conf_value(v: str) -> str:
    # kyuubi-defaults.conf is read as a Java properties file.
    return v.replace("\\", "\\\\").replace("\n", " ")


def engine_initialize_sql() -> str:
    """The seed catalog, run by every engine as it starts: one line, the
    statements separated by semicolons."""
    stmts = [" ".join(s.split()) for s in env.schema_statements()]
    for s in stmts:
        if ";" in s:
            raise RuntimeError(f"a seed schema statement holds a semicolon: {s[:80]}")
    return ";".join(stmts)


def extra_conf() -> str:
    lines = [f"spark.{k}={_conf_value(v)}" if not k.startswith("spark.") else f"{k}={_conf_value(v)}"
             for k, v in env.SQL_CONF.items()]
    lines += [
        "spark.sql.catalogImplementation=in-memory",
        "spark.driver.extraJavaOptions=" + " ".join(env.JVM_OPTIONS),
        "kyuubi.engine.initialize.sql=" + _conf_value(engine_initialize_sql()),
        f"___{COLD_USER}___.kyuubi.engine.share.level=CONNECTION",
        f"___{NO_ENGINE_USER}___.kyuubi.engine.initialize.sql=SELECT * FROM {NO_ENGINE_TABLE}",
    ]
    return "\n".join(lines) + "\n"


def _gateway(instance: str, command: str, home: str | None = None) -> subprocess.CompletedProcess:
    d = instance_dir(instance)
    e = dict(os.environ)
    e.update({
        "KYUUBI_STATE_DIR": d,
        "PYTHON": os.path.join(env.REPO_ROOT, ".venv", "bin", "python"),
        "KYUUBI_ENGINE_DRIVER_MEMORY": TLS_ENGINE_MEMORY if instance in ("tls", "krb") else ENGINE_MEMORY,
        "TZ": env.SESSION_TIME_ZONE,
    })
    if home:
        e["KYUUBI_HOME"] = home
    if instance == "krb":
        env.ensure_private_dir(d)
        e.update(_krb_env(d))
    args = [GATEWAY, command, "--port-base", str(instance_port(instance)),
            "--auth", "custom" if instance == "custom" else "none"]
    if command == "start":
        env.ensure_private_dir(d)
        conf = os.path.join(d, "extra.conf")
        # 0600: the TLS instance's lines hold its key store password.
        fd = os.open(conf, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w", encoding="utf-8") as f:
            f.write(extra_conf() + (tls_conf() if instance == "tls" else "")
                    + (krb_conf() if instance == "krb" else ""))
        e["KYUUBI_EXTRA_CONF"] = conf
        if instance == "custom":
            user, password = custom_credentials()
            e["KYUUBI_AUTH_USER"], e["KYUUBI_AUTH_PASSWORD"] = user, password
            # Written again at each start from the values above.
            try:
                os.unlink(os.path.join(d, "auth", "passwd"))
            except OSError:
                pass
    return subprocess.run(args, env=e, capture_output=True, text=True)


def running(instance: str) -> bool:
    if not os.path.isdir(instance_dir(instance)):
        return False
    return _gateway(instance, "status").returncode == 0


# ---------------------------------------------------------------------------
# Start, seed, stop

def _session(info: env.ServerInfo):
    return env.connect(info, user=info.user, password=info.password)


def _query(info: env.ServerInfo, sql: str) -> list:
    conn = _session(info)
    try:
        cur = conn.cursor()
        cur.execute(sql)
        return cur.fetchall()
    finally:
        conn.close()


def _seed_tables() -> list[str]:
    out = []
    for s in env.schema_statements():
        words = s.split()
        if len(words) > 5 and [w.upper() for w in words[:5]] == ["CREATE", "TABLE", "IF", "NOT", "EXISTS"]:
            out.append(words[5].split("(")[0])
    return out


def seed(info: env.ServerInfo) -> str:
    """Makes sure the seed rows exist (writing them through this engine when
    no server has), and that this engine reads their current files."""
    conn = _session(info)
    try:
        cur = conn.cursor()
        loaded = env.ensure_seed_data(cur.execute, log)
        # The engine registered the tables as it started, possibly before
        # the rows were complete: its file listings are read again.
        for t in _seed_tables():
            cur.execute(f"REFRESH TABLE {t}")
        return "seed rows loaded" if loaded else "seed tables registered"
    finally:
        conn.close()


def wait_session(info: env.ServerInfo, deadline: float, seeded: bool = True) -> None:
    """Waits until a session can be opened and a query answered (one over the
    seed rows when seeded)."""
    last = "no answer"
    while time.monotonic() < deadline:
        try:
            rows = _query(info, "SELECT count(*) FROM seed.items" if seeded else "SELECT 4")
            if rows and rows[0][0] == 4:
                return
            last = f"seed.items has {rows}"
        except Exception as e:  # noqa: BLE001 (any failure means not ready yet)
            last = f"{type(e).__name__}: {e}"
        time.sleep(1)
    raise RuntimeError(f"{info.mode}: no session with the seed tables after {START_TIMEOUT:.0f}s ({last})")


def write_servers_json(ready: list[str]) -> None:
    eps = endpoints()
    d: dict = {}
    for name, info in eps.items():
        if instance_of(name) in ready:
            d[name] = info.as_json()
    if "none" in ready:
        d["users"] = {"test": TEST_USER, "cold": COLD_USER, "no_engine": NO_ENGINE_USER,
                      "no_engine_table": NO_ENGINE_TABLE}
    env.ensure_private_dir(kyuubi_state_dir())
    path = servers_json_path()
    tmp = f"{path}.{os.getpid()}.tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        json.dump(d, f, indent=2)
        f.write("\n")
    os.replace(tmp, path)


def ready_instances() -> list[str]:
    return [i for i in INSTANCES if os.path.exists(os.path.join(instance_dir(i), "ready")) and running(i)]


def stop(instances: list[str]) -> int:
    rc = 0
    for inst in instances:
        try:
            os.unlink(os.path.join(instance_dir(inst), "ready"))
        except OSError:
            pass
        if not os.path.isdir(instance_dir(inst)):
            continue
        r = _gateway(inst, "stop")
        out = (r.stdout + r.stderr).strip()
        if out:
            log(f"{inst}: " + out.replace("kyuubi-gateway: ", "").replace("\n", "; "))
        rc = rc or r.returncode
    if os.path.isdir(kyuubi_state_dir()):
        write_servers_json(ready_instances())
    return rc


def start(instances: list[str]) -> int:
    t0 = time.monotonic()
    env.ensure_private_dir(kyuubi_state_dir())
    home = kyuubi_home()
    key_file = lambda i: os.path.join(instance_dir(i), "ready")  # noqa: E731
    want = env.seed_key() + " " + engine_initialize_sql()
    if "krb" in instances:
        # The KDC (shared with scripts/krb-servers, which stops it) and a
        # ticket of the test user for the harness's own sessions.
        import kdc  # noqa: PLC0415

        kdc.start_kdc("main")
        cc = os.path.join(kyuubi_state_dir(), "harness.krb5cc")
        kdc.kinit(kdc.USER, cc)
        os.environ.update(kdc.env(cc))
    started = []
    for inst in instances:
        if running(inst):
            try:
                with open(key_file(inst), encoding="utf-8") as f:
                    if f.read() == want:
                        log(f"{inst}: already running from port {instance_port(inst)}")
                        continue
            except OSError:
                pass
            _gateway(inst, "stop")
        for off in (0, 1, 3):
            if not spark_server._port_free(instance_port(inst) + off):
                raise RuntimeError(f"port {env.HOST}:{instance_port(inst) + off} is in use "
                                   f"(set ZYL_KYUUBI_PORT_BASE to use other ports)")
        r = _gateway(inst, "start", home)
        if r.returncode != 0:
            sys.stderr.write(r.stdout + r.stderr)
            stop(started)
            return 1
        started.append(inst)
        log(f"{inst}: " + r.stdout.strip().splitlines()[-1].replace("kyuubi-gateway: ", ""))
    eps = endpoints()
    try:
        deadline = t0 + START_TIMEOUT
        for inst in started:
            if inst == "none":
                wait_session(eps["binary"], deadline, seeded=False)
                what = seed(eps["binary"])
                wait_session(eps["binary"], deadline)
                wait_session(eps["http"], deadline)
            elif inst == "tls":
                wait_session(eps["tls_binary"], deadline, seeded=False)
                what = seed(eps["tls_binary"])
                wait_session(eps["tls_binary"], deadline)
                wait_session(eps["tls_http"], deadline)
            elif inst == "krb":
                wait_session(eps["krb_binary"], deadline, seeded=False)
                what = seed(eps["krb_binary"])
                wait_session(eps["krb_binary"], deadline)
            else:
                wait_session(eps["custom"], deadline)
                what = "seed tables registered"
            with open(key_file(inst), "w", encoding="utf-8") as f:
                f.write(want)
            log(f"{inst}: engine ready after {time.monotonic() - t0:.1f}s, {what}")
    except Exception as e:  # noqa: BLE001
        sys.stderr.write(f"kyuubi-server: start failed: {e}\n")
        for inst in started:
            sys.stderr.write(f"--- last lines of {instance_dir(inst)}/logs/server.out:\n")
            try:
                with open(os.path.join(instance_dir(inst), "logs", "server.out"), errors="replace") as f:
                    sys.stderr.write("".join(f.readlines()[-30:]))
            except OSError:
                pass
        stop(started)
        return 1
    write_servers_json(ready_instances())
    log(f"ready in {time.monotonic() - t0:.1f}s; {servers_json_path()}")
    return 0


# ---------------------------------------------------------------------------
# A start in the background (scripts/test builds meanwhile)

def _starter_files(selection: str = "all") -> tuple[str, str, str]:
    """A background start's files: one set for each --instance selection, so
    the test plan can start the TLS gateway while the default ones run."""
    d = kyuubi_state_dir()
    stem = "starter" if selection in ("all", "default") else f"starter-{selection}"
    return tuple(os.path.join(d, f"{stem}.{ext}") for ext in ("pid", "log", "rc"))


def _starter_pid(selection: str = "all") -> int | None:
    """The pid of a background start still under way (checked against its
    command line, which names its log)."""
    pid_path, log_path, _ = _starter_files(selection)
    try:
        with open(pid_path) as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().decode(errors="replace").split("\0")
    except (OSError, ValueError):
        return None
    return pid if log_path in cmd else None


def start_background(instances: list[str], selection: str) -> int:
    env.ensure_private_dir(kyuubi_state_dir())
    pid_path, log_path, rc_path = _starter_files(selection)
    if _starter_pid(selection) is not None:
        log(f"a start is already under way (pid {_starter_pid(selection)})")
        return 0
    try:
        os.unlink(rc_path)
    except OSError:
        pass
    args = [sys.executable, os.path.abspath(__file__), "start"] + (
        ["--instance", instances[0]] if len(instances) == 1 else [])
    script = '"$@" > "$LOG" 2>&1; echo $? > "$RC.tmp"; mv "$RC.tmp" "$RC"'
    e = dict(os.environ, LOG=log_path, RC=rc_path)
    # In its own session, so that stop can end it and all it started.
    p = subprocess.Popen(["bash", "-c", script, log_path] + args, env=e, stdin=subprocess.DEVNULL,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    with open(pid_path, "w") as f:
        f.write(str(p.pid))
    log(f"starting the Kyuubi gateways in the background (log: {log_path})")
    return 0


def wait_background(selection: str) -> int:
    pid_path, log_path, rc_path = _starter_files(selection)
    if not os.path.exists(pid_path):
        sys.stderr.write("kyuubi-server: no background start to wait for; run scripts/kyuubi-server start\n")
        return 2
    t0 = time.monotonic()
    deadline = t0 + START_TIMEOUT + 600  # the Kyuubi home may be installed first
    while not os.path.exists(rc_path):
        if _starter_pid(selection) is None:
            time.sleep(1)
            if not os.path.exists(rc_path):
                sys.stderr.write("kyuubi-server: the background start ended without a result\n")
                break
        if time.monotonic() > deadline:
            sys.stderr.write("kyuubi-server: the background start did not end in time\n")
            break
        time.sleep(1)
    try:
        with open(log_path, errors="replace") as f:
            sys.stdout.write(f.read())
        with open(rc_path) as f:
            rc = int(f.read().strip())
    except (OSError, ValueError):
        rc = 1
    log(f"waited {time.monotonic() - t0:.0f}s here")
    return rc


def stop_background(selection: str) -> None:
    for sel in (["all"] + list(INSTANCES)) if selection == "all" else [selection]:
        pid = _starter_pid(sel)
        if pid is not None:
            try:
                os.killpg(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
            for _ in range(50):
                try:
                    os.killpg(pid, 0)
                except ProcessLookupError:
                    break
                time.sleep(0.2)
        try:
            os.unlink(_starter_files(sel)[0])
        except OSError:
            pass


def status(instances: list[str]) -> int:
    rc = 0
    for inst in instances:
        r = _gateway(inst, "status") if os.path.isdir(instance_dir(inst)) else None
        if r is None or r.returncode != 0:
            print(f"{inst}: stopped")
            rc = 3
            continue
        ready = os.path.exists(os.path.join(instance_dir(inst), "ready"))
        print(f"{inst}: {'running' if ready else 'starting'}")
        print(r.stdout.rstrip())
        rc = rc if ready else 3
    return rc


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(prog="kyuubi-server", description=__doc__.split("\n")[0])
    ap.add_argument("command", choices=["start", "wait", "stop", "status"])
    ap.add_argument("--instance", default="all", choices=list(INSTANCES) + ["all", "default"])
    ap.add_argument("--background", action="store_true",
                    help="start: return at once; `wait` waits for the start and reports it")
    a = ap.parse_args(argv)
    # "all" starts the default gateways and stops (or reports) every one;
    # "default" is the default gateways alone for every command (the test
    # plan's Kyuubi group, which must leave the TLS gateway running).
    if a.instance == "default":
        instances = list(DEFAULT_INSTANCES)
    elif a.instance != "all":
        instances = [a.instance]
    else:
        instances = list(DEFAULT_INSTANCES) if a.command == "start" else list(INSTANCES)
    try:
        if a.command == "start":
            return start_background(instances, a.instance) if a.background else start(instances)
        if a.command == "wait":
            return wait_background(a.instance)
        if a.command == "stop":
            stop_background(a.instance)
            return stop(instances)
        return status(instances)
    except RuntimeError as e:
        sys.stderr.write(f"kyuubi-server: {e}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
