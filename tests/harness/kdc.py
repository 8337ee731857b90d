"""The tests' own Kerberos realm: a real MIT KDC (Debian krb5-kdc) on
127.0.0.1, its configuration, principals and keytabs, and ticket caches.

Everything lives under <state dir>/krb (0700, made again at each start):

  krb5.conf         the client configuration of every test process (KRB5_CONFIG):
                    realm ZYL.TEST, its KDC at 127.0.0.1:<base>, no DNS
  krb5-fault.conf   the same realm, but its KDC is the fault KDC at <base>+1,
                    which a test may stop and start (kdc_down)
  kdc.conf          the KDC's profile (KRB5_KDC_PROFILE)
  db/               the KDC database and stash
  keytabs/          hive.keytab (hive/localhost), http.keytab (HTTP/localhost),
                    user.keytab (zyl_krb_user)
  kdc.log, main/ fault/   logs and pids of the two KDC processes
  ccache/           ticket caches handed out by new_ccache()

Every process of the tests (KDC, servers, driver under test, kinit) runs with
env() (KRB5_CONFIG, KRB5_KDC_PROFILE, KRB5CCNAME), so none of them reads the
machine's /etc/krb5.conf or asks DNS for a realm.

From the command line: `python tests/harness/kdc.py` prints info() as JSON.
"""
from __future__ import annotations

import hashlib
import json
import os
import secrets
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import sparkenv as senv  # noqa: E402

REALM = "ZYL.TEST"
HOST = "127.0.0.1"
DEFAULT_PORT_BASE = 25100
PORT_BASE_VAR = "ZYL_KRB_PORT_BASE"
# The fault KDC serves the same database on base + 1.
FAULT_PORT_OFFSET = 1
# Layout version of the state folder: a folder of another version is made again.
LAYOUT = "2"

# Service principals (the servers' host name is localhost; clients reach them
# as 127.0.0.1 and name the principal in full).
HIVE_SERVICE = f"hive/localhost@{REALM}"
HTTP_SERVICE = f"HTTP/localhost@{REALM}"


@dataclass(frozen=True)
class User:
    name: str          # the principal's first component, also the session user
    password: str
    max_life: str | None = None  # the KDC's maximum ticket lifetime, kadmin syntax

    @property
    def principal(self) -> str:
        return f"{self.name}@{REALM}"


def _password(setting: str, default: str) -> str:
    """A test user's password: the setting when given, else the default test
    value (a throw-away realm; the KDC database and keytabs stay in the 0700
    state folder)."""
    return os.environ.get(setting) or default


# The test users.
USER = User("zyl_krb_user", _password("ZYL_KRB_USER_PASSWORD", "zyl-krb-user-pw-7d31"))
OTHER_USER = User("zyl_krb_other", _password("ZYL_KRB_OTHER_PASSWORD", "zyl-krb-other-pw-42aa"))
# Tickets of this user live SHORT_LIFE_SECONDS at most (the expired-ticket tests).
SHORT_LIFE_SECONDS = 15
SHORT_USER = User("zyl_krb_short", _password("ZYL_KRB_SHORT_PASSWORD", "zyl-krb-short-pw-0b5e"),
                  max_life=f"{SHORT_LIFE_SECONDS} seconds")
USERS = {u.name: u for u in (USER, OTHER_USER, SHORT_USER)}

FAKETIME_LIB = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"
KDC_BIN = "/usr/sbin/krb5kdc"
START_TIMEOUT = 20.0


class KrbError(RuntimeError):
    pass


def port_base() -> int:
    v = os.environ.get(PORT_BASE_VAR)
    return int(v) if v else DEFAULT_PORT_BASE


def kdc_port(instance: str = "main") -> int:
    return port_base() + (FAULT_PORT_OFFSET if instance == "fault" else 0)


def state_dir() -> str:
    return os.path.join(senv.state_dir(), "krb")


def path(*parts: str) -> str:
    return os.path.join(state_dir(), *parts)


def krb5_conf(instance: str = "main") -> str:
    return path("krb5-fault.conf" if instance == "fault" else "krb5.conf")


def kdc_conf(instance: str = "main") -> str:
    return path("kdc-fault.conf" if instance == "fault" else "kdc.conf")


def keytab(name: str) -> str:
    """name: hive, http or user."""
    return path("keytabs", f"{name}.keytab")


def env(ccache: str | None = None, instance: str = "main") -> dict[str, str]:
    """The variables a process of the tests runs with: the harness's own
    krb5.conf (or the fault KDC's), the KDC profile and a ticket cache."""
    e = {"KRB5_CONFIG": krb5_conf(instance), "KRB5_KDC_PROFILE": kdc_conf(instance),
         "KRB5RCACHEDIR": path("rcache")}
    if ccache is not None:
        e["KRB5CCNAME"] = ccache if ":" in ccache else f"FILE:{ccache}"
    return e


def _tool_env(ccache: str | None = None, instance: str = "main") -> dict[str, str]:
    e = dict(os.environ)
    e.update(env(ccache, instance))
    return e


# ---------------------------------------------------------------------------
# Configuration

def _write_private(p: str, text: str) -> None:
    fd = os.open(p, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    with os.fdopen(fd, "w", encoding="utf-8") as f:
        f.write(text)


def _krb5_conf_text(port: int) -> str:
    # TCP only (udp_preference_limit 1): both the MIT library and Java then
    # use one transport, and a stopped KDC is a refused connection at once.
    return f"""[libdefaults]
    default_realm = {REALM}
    dns_lookup_realm = false
    dns_lookup_kdc = false
    dns_canonicalize_hostname = false
    rdns = false
    udp_preference_limit = 1
    kdc_timeout = 3000
    max_retries = 1
    ticket_lifetime = 10h
    renew_lifetime = 1d
    forwardable = true
    permitted_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96
    default_tkt_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96
    default_tgs_enctypes = aes256-cts-hmac-sha1-96 aes128-cts-hmac-sha1-96

[realms]
    {REALM} = {{
        kdc = {HOST}:{port}
    }}

[domain_realm]
    localhost = {REALM}
    .localhost = {REALM}
    {HOST} = {REALM}
"""


def _kdc_conf_text(port: int) -> str:
    db = path("db")
    return f"""[kdcdefaults]
    kdc_listen = {HOST}:{port}
    kdc_tcp_listen = {HOST}:{port}

[realms]
    {REALM} = {{
        database_name = {db}/principal
        key_stash_file = {db}/stash
        acl_file = {db}/kadm5.acl
        admin_keytab = {db}/kadm5.keytab
        max_life = 10h
        max_renewable_life = 1d
        master_key_type = aes256-cts-hmac-sha1-96
        supported_enctypes = aes256-cts-hmac-sha1-96:normal aes128-cts-hmac-sha1-96:normal
        default_principal_flags = +preauth
    }}

[dbmodules]
    {REALM} = {{
        disable_last_success = true
        disable_lockout = true
    }}

[logging]
    kdc = FILE:{path("kdc.log")}
    default = FILE:{path("kdc.log")}
"""


def _run(argv: list[str], ccache: str | None = None, instance: str = "main", stdin: str | None = None,
         timeout: float = 30) -> subprocess.CompletedProcess:
    return subprocess.run(argv, env=_tool_env(ccache, instance), input=stdin, capture_output=True,
                          text=True, timeout=timeout)


def _kadmin(query: str) -> str:
    r = _run(["kadmin.local", "-r", REALM, "-q", query])
    if r.returncode != 0 or "error" in r.stderr.lower() or "unknown" in r.stderr.lower():
        raise KrbError(f"kadmin.local {query!r} failed:\n{r.stdout}{r.stderr}")
    return r.stdout


def _layout_key() -> str:
    return json.dumps({"layout": LAYOUT, "base": port_base(),
                       "users": sorted((u.name, hashlib.sha256(u.password.encode()).hexdigest(), u.max_life)
                                 for u in USERS.values())})


def ensure_realm() -> None:
    """Writes the configuration and creates the database, principals and
    keytabs, unless the state folder already holds this layout."""
    marker = path(".complete")
    with senv.file_lock(state_dir() + ".lock"):
        try:
            with open(marker) as f:
                if f.read() == _layout_key():
                    return
        except OSError:
            pass
        if any(_running_pid(i) for i in ("main", "fault")):
            raise KrbError(f"a KDC of an older layout still runs from {state_dir()}; stop it first")
        shutil.rmtree(state_dir(), ignore_errors=True)
        senv.ensure_private_dir(state_dir())
        for sub in ("db", "keytabs", "ccache", "rcache", "main", "fault"):
            senv.ensure_private_dir(path(sub))
        _write_private(krb5_conf("main"), _krb5_conf_text(kdc_port("main")))
        _write_private(krb5_conf("fault"), _krb5_conf_text(kdc_port("fault")))
        _write_private(kdc_conf("main"), _kdc_conf_text(kdc_port("main")))
        _write_private(kdc_conf("fault"), _kdc_conf_text(kdc_port("fault")))
        _write_private(path("db", "kadm5.acl"), "")
        master = secrets.token_urlsafe(24)
        r = _run(["kdb5_util", "create", "-s", "-r", REALM, "-P", master])
        if r.returncode != 0:
            raise KrbError(f"kdb5_util create failed:\n{r.stdout}{r.stderr}")
        for svc, kt in ((HIVE_SERVICE, "hive"), (HTTP_SERVICE, "http")):
            _kadmin(f"addprinc -randkey {svc}")
            _kadmin(f"ktadd -k {keytab(kt)} {svc}")
        for u in USERS.values():
            life = f' -maxlife "{u.max_life}"' if u.max_life else ""
            _kadmin(f'addprinc{life} -pw "{u.password}" {u.name}')
        # A keytab for the keytab login: written with the password's own keys
        # (-norandkey), so password logins keep working beside it.
        _kadmin(f"ktadd -norandkey -k {keytab('user')} {USER.principal}")
        for kt in ("hive", "http", "user"):
            os.chmod(keytab(kt), 0o600)
        with open(marker, "w") as f:
            f.write(_layout_key())


# ---------------------------------------------------------------------------
# KDC processes: "main" on base + 0, "fault" on base + 1 (same database)

def _pid_file(instance: str) -> str:
    return path(instance, "pid")


def _kdc_pid_file(instance: str) -> str:
    """The pid file krb5kdc writes itself (-P); names the instance on its command line."""
    return path(instance, "krb5kdc.pid")


def _running_pid(instance: str) -> int | None:
    try:
        with open(_pid_file(instance)) as f:
            pid = int(f.read().strip())
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            cmd = f.read().decode(errors="replace").split("\0")
        with open(f"/proc/{pid}/stat") as f:
            st = f.read().rsplit(")", 1)[1].split()[0]
    except (OSError, ValueError):
        return None
    # Ours: krb5kdc with this instance's pid file on its command line.
    if st == "Z" or not cmd or os.path.basename(cmd[0]) != "krb5kdc" or _kdc_pid_file(instance) not in cmd:
        return None
    return pid


def running(instance: str = "main") -> bool:
    return _running_pid(instance) is not None


def _port_answers(port: int) -> bool:
    try:
        with socket.create_connection((HOST, port), timeout=1):
            return True
    except OSError:
        return False


def start_kdc(instance: str = "main") -> int:
    """Starts one KDC process (not a daemon; its own session) unless it runs.
    Returns its pid once it accepts TCP connections."""
    ensure_realm()
    # Two starters at once (the Spark set and the Kyuubi gateway) start one KDC.
    with senv.file_lock(path(instance, "start.lock")):
        return _start_kdc(instance)


def _start_kdc(instance: str) -> int:
    pid = _running_pid(instance)
    if pid is not None:
        return pid
    port = kdc_port(instance)
    if _port_answers(port):
        raise KrbError(f"port {HOST}:{port} is in use by another process (set {PORT_BASE_VAR} to use other ports)")
    e = _tool_env(instance=instance)
    # -n: stay in the foreground (the pid is the KDC's). The instance's
    # kdc.conf puts it on loopback only; both serve the same database.
    log = open(path(instance, "krb5kdc.out"), "ab")
    p = subprocess.Popen([KDC_BIN, "-n", "-r", REALM, "-P", _kdc_pid_file(instance)], env=e,
                         stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                         start_new_session=True, cwd=path(instance))
    log.close()
    with open(_pid_file(instance), "w") as f:
        f.write(f"{p.pid}\n")
    deadline = time.monotonic() + START_TIMEOUT
    while time.monotonic() < deadline:
        if p.poll() is not None:
            raise KrbError(f"krb5kdc ({instance}) exited with {p.returncode}:\n{_tail(path(instance, 'krb5kdc.out'))}"
                           f"{_tail(path('kdc.log'))}")
        if _port_answers(port):
            return p.pid
        time.sleep(0.05)
    stop_kdc(instance)
    raise KrbError(f"krb5kdc ({instance}) did not listen on {HOST}:{port} within {START_TIMEOUT:.0f}s")


def stop_kdc(instance: str = "main") -> None:
    """Ends the KDC process started here (recorded pid, checked) and waits."""
    pid = _running_pid(instance)
    if pid is not None:
        try:
            os.killpg(pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        deadline = time.monotonic() + 10
        while _running_pid(instance) is not None and time.monotonic() < deadline:
            try:
                os.waitpid(pid, os.WNOHANG)
            except ChildProcessError:
                pass
            time.sleep(0.05)
        if _running_pid(instance) is not None:
            os.killpg(pid, signal.SIGKILL)
    try:
        os.unlink(_pid_file(instance))
    except OSError:
        pass


def _tail(p: str, n: int = 20) -> str:
    try:
        with open(p, errors="replace") as f:
            return "".join(f.readlines()[-n:])
    except OSError:
        return ""


# ---------------------------------------------------------------------------
# Tickets

def new_ccache(tag: str = "t") -> str:
    """A fresh, empty FILE ticket cache path of its own under the state folder."""
    senv.ensure_private_dir(path("ccache"))
    fd, p = tempfile.mkstemp(prefix=f"{tag}-", dir=path("ccache"))
    os.close(fd)
    os.unlink(p)  # kinit makes it; an empty file is not a valid cache
    return p


def kinit(user: User | str = USER, ccache: str | None = None, *, keytab_file: str | None = None,
          lifetime: str | None = None, instance: str = "main", extra_env: dict | None = None) -> str:
    """Gets a TGT for user into ccache (a new one if None), with the user's
    password, or from keytab_file. Returns the cache path."""
    u = USERS[user] if isinstance(user, str) else user
    cc = ccache or new_ccache(u.name)
    argv = ["kinit"]
    if lifetime:
        argv += ["-l", lifetime]
    if keytab_file:
        argv += ["-k", "-t", keytab_file]
    argv.append(u.principal)
    e = _tool_env(cc, instance)
    if extra_env:
        e.update(extra_env)
    r = subprocess.run(argv, env=e, input=None if keytab_file else u.password + "\n",
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        raise KrbError(f"kinit {u.principal} failed ({r.returncode}): {r.stderr.strip() or r.stdout.strip()}")
    return cc


def klist(ccache: str) -> str:
    r = _run(["klist", "-c", ccache])
    if r.returncode != 0:
        raise KrbError(f"klist -c {ccache} failed: {r.stderr.strip()}")
    return r.stdout


def kdestroy(ccache: str) -> None:
    _run(["kdestroy", "-q", "-c", ccache])
    try:
        os.unlink(ccache)
    except OSError:
        pass


def faketime_env(offset: str) -> dict[str, str]:
    """The variables that run a process with its clock off by offset (for
    example "-10m", "+1h"; libfaketime), for the clock-skew tests: the
    process's Kerberos authenticators then carry the shifted time."""
    return {"LD_PRELOAD": FAKETIME_LIB, "FAKETIME": offset, "FAKETIME_DONT_FAKE_MONOTONIC": "1"}


def java_options(instance: str = "main") -> list[str]:
    """JVM options that make Java read the same realm configuration."""
    return [f"-Djava.security.krb5.conf={krb5_conf(instance)}", "-Dsun.security.krb5.disableReferrals=true"]


def info() -> dict:
    return {"realm": REALM, "kdc": f"{HOST}:{kdc_port('main')}", "fault_kdc": f"{HOST}:{kdc_port('fault')}",
            "krb5_conf": krb5_conf("main"), "krb5_fault_conf": krb5_conf("fault"), "kdc_conf": kdc_conf("main"),
            "services": {"hive": HIVE_SERVICE, "http": HTTP_SERVICE},
            "keytabs": {k: keytab(k) for k in ("hive", "http", "user")},
            "users": {u.name: {"principal": u.principal, "password": u.password,
                               **({"max_life": u.max_life} if u.max_life else {})} for u in USERS.values()},
            "running": {i: running(i) for i in ("main", "fault")}}


def main(argv: list[str]) -> int:
    cmd = argv[0] if argv else "info"
    if cmd == "start":
        ensure_realm()
        for inst in ("main", "fault"):
            print(f"kdc: {inst} KDC on {HOST}:{kdc_port(inst)} (pid {start_kdc(inst)})")
        return 0
    if cmd == "stop":
        for inst in ("main", "fault"):
            stop_kdc(inst)
        return 0
    if cmd in ("start-one", "stop-one"):
        inst = argv[1] if len(argv) > 1 else "main"
        if cmd == "start-one":
            start_kdc(inst)
        else:
            stop_kdc(inst)
        return 0
    if cmd == "status":
        for inst in ("main", "fault"):
            pid = _running_pid(inst)
            print(f"kdc {inst}: " + (f"running (pid {pid}) on {HOST}:{kdc_port(inst)}" if pid else "stopped"))
        return 0 if all(running(i) for i in ("main", "fault")) else 3
    if cmd == "env":
        # A fresh cache with the test user's ticket, for one run of tests.
        cc = kinit(USER, new_ccache("run"))
        e = env(cc)
        e[PORT_BASE_VAR] = str(port_base())
        for k, v in e.items():
            print(f"export {k}={shlex.quote(v)}")
        return 0
    if cmd == "info":
        print(json.dumps(info(), indent=2))
        return 0
    print("usage: kdc.py start|stop|status|env|start-one INSTANCE|stop-one INSTANCE|info", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
