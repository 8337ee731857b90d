"""Starts, stops and reports the servers of the high-availability tests
(scripts/ha-servers): a real ZooKeeper and two Kyuubi gateways registered in
it, every listener on 127.0.0.1.

  ZooKeeper  Debian's zookeeper package (/usr/share/java/zookeeper.jar), one
             standalone server on base + 0
  gateway a  binary Thrift on base + 10, HTTP Thrift on base + 11
  gateway b  binary Thrift on base + 20, HTTP Thrift on base + 21

The base is ZYL_HA_PORT_BASE (default 24100, below the ephemeral range). Both
gateways register under the namespace NAMESPACE of that ZooKeeper
(kyuubi.ha.addresses, kyuubi.ha.namespace) and find their engines through it:
one Spark SQL engine (share level USER, driver memory ZYL_HA_ENGINE_MEMORY,
default 1g) serves the sessions of both, with the seed tables of the Spark
harness. State (logs, pids, servers.json) under <state dir>/ha.

  start [--background]   start (or keep) the servers; `wait` then waits
  wait | stop | status
  kill a|b               SIGKILL the gateway's server process (its engine
                         lives on); its registration stays in ZooKeeper
                         until its session expires
  revive a|b             start a killed gateway again and wait for a session
"""
from __future__ import annotations

import argparse
import json
import os
import signal
import socket
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kyuubi_server  # noqa: E402
import spark_server  # noqa: E402
import sparkenv as env  # noqa: E402

NAMESPACE = "zyl_ha"
GATEWAYS = ("a", "b")
GATEWAY_OFFSET = {"a": 10, "b": 20}
ZK_JAR = "/usr/share/java/zookeeper.jar"
START_TIMEOUT = float(os.environ.get("ZYL_HA_START_TIMEOUT", "300"))
ENGINE_MEMORY = os.environ.get("ZYL_HA_ENGINE_MEMORY", "1g")
SERVER_HEAP = os.environ.get("ZYL_HA_SERVER_HEAP", "512m")
# The ZooKeeper session of a gateway: a killed gateway's registration stays
# this long (the server's maxSessionTimeout caps it).
ZK_SESSION_MS = 60000


def log(msg: str) -> None:
    print(f"ha-servers: {msg}", flush=True)


def ha_dir() -> str:
    return os.path.join(env.state_dir(), "ha")


def servers_json_path() -> str:
    return os.path.join(ha_dir(), "servers.json")


def port_base() -> int:
    return int(os.environ.get("ZYL_HA_PORT_BASE") or 24100)


def zk_port() -> int:
    return port_base()


def quorum() -> str:
    return f"{env.HOST}:{zk_port()}"


def gateway_port(name: str) -> int:
    return port_base() + GATEWAY_OFFSET[name]


def gateway_dir(name: str) -> str:
    return os.path.join(ha_dir(), "gateway-" + name)


def _port_open(port: int) -> bool:
    try:
        with socket.create_connection((env.HOST, port), timeout=0.5):
            return True
    except OSError:
        return False


def _starttime(pid: int) -> str | None:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[19]
    except (OSError, IndexError):
        return None


def _alive(record: dict) -> bool:
    return _starttime(record["pid"]) == record["start"]


# ---------------------------------------------------------------------------
# ZooKeeper

def zk_pid_path() -> str:
    return os.path.join(ha_dir(), "zookeeper", "pid.json")


def zk_running() -> bool:
    try:
        with open(zk_pid_path()) as f:
            return _alive(json.load(f))
    except (OSError, ValueError, KeyError):
        return False


def zk_start() -> None:
    if zk_running():
        return
    if not os.path.exists(ZK_JAR):
        raise RuntimeError(f"{ZK_JAR} is missing: install Debian's zookeeper package (scripts/install-deps)")
    d = os.path.join(ha_dir(), "zookeeper")
    env.ensure_private_dir(d)
    data = os.path.join(d, "data")
    # Registrations of an earlier run (ephemeral ones of dead sessions) go.
    subprocess.run(["rm", "-rf", data], check=True)
    os.makedirs(data)
    if _port_open(zk_port()):
        raise RuntimeError(f"port {quorum()} is in use (set ZYL_HA_PORT_BASE to use other ports)")
    cfg = os.path.join(d, "zoo.cfg")
    with open(cfg, "w") as f:
        f.write(f"tickTime=2000\ndataDir={data}\nclientPort={zk_port()}\nclientPortAddress={env.HOST}\n"
                f"admin.enableServer=false\nmaxSessionTimeout={ZK_SESSION_MS}\n"
                "4lw.commands.whitelist=ruok,srvr,stat\n")
    out = open(os.path.join(d, "zookeeper.log"), "ab")
    p = subprocess.Popen(["java", "-Xmx128m", "-Dzookeeper.jmx.log4j.disable=true", "-cp", ZK_JAR,
                          "org.apache.zookeeper.server.ZooKeeperServerMain", cfg],
                         stdout=out, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
    with open(zk_pid_path(), "w") as f:
        json.dump({"pid": p.pid, "start": _starttime(p.pid)}, f)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if zk_answers():
            log(f"ZooKeeper ready on {quorum()} (pid {p.pid})")
            return
        if p.poll() is not None:
            break
        time.sleep(0.2)
    raise RuntimeError(f"ZooKeeper did not start on {quorum()} (log: {d}/zookeeper.log)")


def zk_answers() -> bool:
    try:
        with socket.create_connection((env.HOST, zk_port()), timeout=1) as s:
            s.sendall(b"ruok")
            return s.recv(4) == b"imok"
    except OSError:
        return False


def zk_stop() -> None:
    try:
        with open(zk_pid_path()) as f:
            rec = json.load(f)
    except (OSError, ValueError):
        return
    if _alive(rec):
        os.killpg(rec["pid"], signal.SIGTERM)
        for _ in range(100):
            if not spark_server._group_alive(rec["pid"]):
                break
            time.sleep(0.1)
        if spark_server._group_alive(rec["pid"]):
            os.killpg(rec["pid"], signal.SIGKILL)
    os.unlink(zk_pid_path())


# ---------------------------------------------------------------------------
# Gateways

def gateway_info(name: str) -> env.ServerInfo:
    return env.ServerInfo("binary", env.HOST, gateway_port(name), "binary", "NONE",
                          user=kyuubi_server.TEST_USER, password="unused")


def extra_conf() -> str:
    return kyuubi_server.extra_conf() + "\n".join([
        f"kyuubi.ha.addresses={quorum()}",
        f"kyuubi.ha.namespace={NAMESPACE}",
        "kyuubi.ha.zookeeper.auth.type=NONE",
        f"kyuubi.ha.zookeeper.session.timeout={ZK_SESSION_MS}",
        "kyuubi.ha.zookeeper.connection.timeout=15000",
    ]) + "\n"


def _gateway(name: str, command: str, home: str | None = None) -> subprocess.CompletedProcess:
    d = gateway_dir(name)
    e = dict(os.environ)
    e.update({
        "KYUUBI_STATE_DIR": d,
        "PYTHON": os.path.join(env.REPO_ROOT, ".venv", "bin", "python"),
        "KYUUBI_ENGINE_DRIVER_MEMORY": ENGINE_MEMORY,
        "KYUUBI_SERVER_HEAP": SERVER_HEAP,
        "TZ": env.SESSION_TIME_ZONE,
    })
    if home:
        e["KYUUBI_HOME"] = home
    if command == "start":
        env.ensure_private_dir(d)
        conf = os.path.join(d, "extra.conf")
        with open(conf, "w", encoding="utf-8") as f:
            f.write(extra_conf())
        e["KYUUBI_EXTRA_CONF"] = conf
    return subprocess.run([kyuubi_server.GATEWAY, command, "--port-base", str(gateway_port(name)), "--auth", "none"],
                          env=e, capture_output=True, text=True)


def gateway_pid(name: str) -> int | None:
    """The pid of the gateway's server process (the leader of its process
    group), while it runs."""
    try:
        with open(os.path.join(gateway_dir(name), "server.pid")) as f:
            pid, start = f.read().split()[:2]
    except (OSError, ValueError):
        return None
    return int(pid) if _starttime(int(pid)) == start else None


def gateway_start(name: str, home: str) -> None:
    if gateway_pid(name) is not None and _port_open(gateway_port(name)):
        return
    # A killed gateway's process group may still hold its engine: it is
    # recorded for stop, and the gateway starts again beside it.
    _retire_group(name)
    r = _gateway(name, "start", home)
    if r.returncode != 0:
        raise RuntimeError(f"gateway {name} did not start:\n{r.stdout}{r.stderr}")
    log(f"gateway {name}: " + r.stdout.strip().splitlines()[-1].replace("kyuubi-gateway: ", ""))


def _retired_path() -> str:
    return os.path.join(ha_dir(), "retired-groups.json")


def _retired() -> list[int]:
    try:
        with open(_retired_path()) as f:
            return [int(p) for p in json.load(f)]
    except (OSError, ValueError):
        return []


def _retire_group(name: str) -> None:
    pid_file = os.path.join(gateway_dir(name), "server.pid")
    try:
        with open(pid_file) as f:
            pgid = int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return
    if spark_server._group_alive(pgid):
        groups = _retired() + [pgid]
        with open(_retired_path(), "w") as f:
            json.dump(groups, f)
    os.unlink(pid_file)


def _stop_group(pgid: int) -> None:
    if not spark_server._group_alive(pgid):
        return
    os.killpg(pgid, signal.SIGTERM)
    for _ in range(100):
        if not spark_server._group_alive(pgid):
            return
        time.sleep(0.2)
    os.killpg(pgid, signal.SIGKILL)


def write_servers_json() -> None:
    d = {
        "quorum": quorum(),
        "namespace": NAMESPACE,
        "user": kyuubi_server.TEST_USER,
        "gateways": {g: {"host": env.HOST, "port": gateway_port(g), "http_port": gateway_port(g) + 1,
                         "state_dir": gateway_dir(g), "log": os.path.join(gateway_dir(g), "logs", "server.out")}
                     for g in GATEWAYS},
        "zookeeper_port": zk_port(),
        "engine_namespace_prefix": NAMESPACE + "_",
    }
    tmp = servers_json_path() + ".tmp"
    with open(os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600), "w") as f:
        json.dump(d, f, indent=2)
        f.write("\n")
    os.replace(tmp, servers_json_path())


def wait_gateway(name: str, deadline: float, seeded: bool = True) -> None:
    kyuubi_server.wait_session(gateway_info(name), deadline, seeded=seeded)


def start() -> int:
    t0 = time.monotonic()
    env.ensure_private_dir(ha_dir())
    try:
        for g in GATEWAYS:
            for off in (0, 1, 3):
                if gateway_pid(g) is None and not spark_server._port_free(gateway_port(g) + off):
                    raise RuntimeError(f"port {env.HOST}:{gateway_port(g) + off} is in use "
                                       "(set ZYL_HA_PORT_BASE to use other ports)")
        home = kyuubi_server.kyuubi_home()
        zk_start()
        for g in GATEWAYS:
            gateway_start(g, home)
        deadline = t0 + START_TIMEOUT
        wait_gateway("a", deadline, seeded=False)
        what = kyuubi_server.seed(gateway_info("a"))
        for g in GATEWAYS:
            wait_gateway(g, deadline)
        write_servers_json()
        log(f"ready in {time.monotonic() - t0:.1f}s ({what}); {servers_json_path()}")
        return 0
    except Exception as e:  # noqa: BLE001
        sys.stderr.write(f"ha-servers: start failed: {e}\n")
        for g in GATEWAYS:
            p = os.path.join(gateway_dir(g), "logs", "server.out")
            if os.path.exists(p):
                with open(p, errors="replace") as f:
                    sys.stderr.write(f"--- last lines of {p}:\n" + "".join(f.readlines()[-20:]))
        stop()
        return 1


def stop() -> int:
    rc = 0
    for g in GATEWAYS:
        if os.path.isdir(gateway_dir(g)):
            r = _gateway(g, "stop")
            rc = rc or r.returncode
            out = (r.stdout + r.stderr).strip().replace("kyuubi-gateway: ", "")
            if out:
                log(f"gateway {g}: " + out.replace("\n", "; "))
    for pgid in _retired():
        _stop_group(pgid)
    try:
        os.unlink(_retired_path())
    except OSError:
        pass
    zk_stop()
    try:
        os.unlink(servers_json_path())
    except OSError:
        pass
    return rc


def kill(name: str) -> int:
    pid = gateway_pid(name)
    if pid is None:
        log(f"gateway {name} is not running")
        return 1
    os.kill(pid, signal.SIGKILL)
    for _ in range(100):
        if _starttime(pid) is None:
            break
        time.sleep(0.05)
    log(f"gateway {name}: server process {pid} killed (SIGKILL)")
    return 0


def revive(name: str) -> int:
    t0 = time.monotonic()
    gateway_start(name, kyuubi_server.kyuubi_home())
    wait_gateway(name, t0 + START_TIMEOUT)
    log(f"gateway {name}: ready again after {time.monotonic() - t0:.1f}s")
    return 0


def status() -> int:
    rc = 0
    print(f"zookeeper {quorum()}: {'running' if zk_answers() else 'stopped'}")
    rc = rc if zk_answers() else 3
    for g in GATEWAYS:
        pid = gateway_pid(g)
        up = pid is not None and _port_open(gateway_port(g))
        print(f"gateway {g} {env.HOST}:{gateway_port(g)}: {'running, pid ' + str(pid) if up else 'stopped'}")
        rc = rc if up else 3
    return rc


# ---------------------------------------------------------------------------
# A start in the background (the test plan builds meanwhile)

def _starter_files() -> tuple[str, str, str]:
    d = ha_dir()
    return os.path.join(d, "starter.pid"), os.path.join(d, "starter.log"), os.path.join(d, "starter.rc")


def start_background() -> int:
    env.ensure_private_dir(ha_dir())
    pid_path, log_path, rc_path = _starter_files()
    for p in (rc_path,):
        try:
            os.unlink(p)
        except OSError:
            pass
    script = '"$@" > "$LOG" 2>&1; echo $? > "$RC.tmp"; mv "$RC.tmp" "$RC"'
    e = dict(os.environ, LOG=log_path, RC=rc_path)
    p = subprocess.Popen(["bash", "-c", script, log_path, sys.executable, os.path.abspath(__file__), "start"], env=e,
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                         start_new_session=True)
    with open(pid_path, "w") as f:
        json.dump({"pid": p.pid, "start": _starttime(p.pid)}, f)
    log(f"starting ZooKeeper and the HA gateways in the background (log: {log_path})")
    return 0


def wait_background() -> int:
    pid_path, log_path, rc_path = _starter_files()
    if not os.path.exists(pid_path):
        sys.stderr.write("ha-servers: no background start to wait for; run scripts/ha-servers start\n")
        return 2
    deadline = time.monotonic() + START_TIMEOUT + 600
    while not os.path.exists(rc_path) and time.monotonic() < deadline:
        try:
            with open(pid_path) as f:
                if not _alive(json.load(f)) and not os.path.exists(rc_path):
                    time.sleep(1)
                    break
        except (OSError, ValueError):
            break
        time.sleep(1)
    try:
        with open(log_path, errors="replace") as f:
            sys.stdout.write(f.read())
        with open(rc_path) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        sys.stderr.write("ha-servers: the background start ended without a result\n")
        return 1


def stop_background() -> None:
    pid_path = _starter_files()[0]
    try:
        with open(pid_path) as f:
            rec = json.load(f)
        if _alive(rec):
            os.killpg(rec["pid"], signal.SIGTERM)
            for _ in range(50):
                if not spark_server._group_alive(rec["pid"]):
                    break
                time.sleep(0.2)
        os.unlink(pid_path)
    except (OSError, ValueError, KeyError):
        pass


def main(argv: list[str]) -> int:
    ap = argparse.ArgumentParser(prog="ha-servers", description=__doc__.split("\n")[0])
    ap.add_argument("command", choices=["start", "wait", "stop", "status", "kill", "revive"])
    ap.add_argument("gateway", nargs="?", choices=list(GATEWAYS))
    ap.add_argument("--background", action="store_true")
    a = ap.parse_args(argv)
    try:
        if a.command == "start":
            return start_background() if a.background else start()
        if a.command == "wait":
            return wait_background()
        if a.command == "stop":
            stop_background()
            return stop()
        if a.command in ("kill", "revive"):
            if a.gateway is None:
                ap.error(f"{a.command} needs a gateway (a or b)")
            return kill(a.gateway) if a.command == "kill" else revive(a.gateway)
        return status()
    except RuntimeError as e:
        sys.stderr.write(f"ha-servers: {e}\n")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
