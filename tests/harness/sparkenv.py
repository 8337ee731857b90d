"""Shared settings of the test Spark Thrift Servers, the seed data and the
oracle: paths, ports, server settings, seed SQL, and HiveServer2 sessions.

Everything here is used by scripts/spark-server (through spark_server.py),
by oracle.py and by the pytest fixtures in conftest.py.
"""
from __future__ import annotations

import fcntl
import hashlib
import json
import os
import re
import shutil
import time
from contextlib import contextmanager
from dataclasses import dataclass
from typing import Callable, Iterator

HARNESS_DIR = os.path.dirname(os.path.abspath(__file__))
REPO_ROOT = os.path.dirname(os.path.dirname(HARNESS_DIR))
DATA_DIR = os.path.join(REPO_ROOT, "tests", "data")
JAVA_SRC_DIR = os.path.join(HARNESS_DIR, "java")

HOST = "127.0.0.1"
DEFAULT_PORT_BASE = 21050
MODES = ("none", "nosasl", "http", "custom")
HTTP_PATH = "cliservice"

# The TLS server set (scripts/tls-servers): binary and HTTP with a valid
# certificate of the tests' CA (tls_ca.py) and the seed tables; binary with
# an expired certificate; HTTP with a certificate for another host name; and
# a plain NOSASL server, for TLS clients that reach a server without TLS.
DEFAULT_TLS_PORT_BASE = 21070
TLS_MODES = ("binary", "http", "expired", "otherhost", "plain")
# mode: (transport, auth, certificate kind of tls_ca.py or None, seed tables)
TLS_MODE_SPECS = {
    "binary": ("binary", "NONE", "server", True),
    "http": ("http", "NONE", "server", True),
    "expired": ("binary", "NONE", "expired", False),
    "otherhost": ("http", "NONE", "otherhost", False),
    "plain": ("binary", "NOSASL", None, False),
}

# The Kerberos server set (scripts/krb-servers): the tests' own realm
# (kdc.py). Ports: the KDC at ZYL_KRB_PORT_BASE (25100), the servers from
# that base + 10. Each server offers one SASL QOP (binary) or SPNEGO (HTTP).
DEFAULT_KRB_PORT_BASE = 25100
KRB_SERVER_PORT_OFFSET = 10
KRB_MODES = ("binary", "tls_authint", "authconf", "http", "https")
# mode: (transport, SASL QOP or None for HTTP, certificate kind or None, seed tables)
KRB_MODE_SPECS = {
    "binary": ("binary", "auth", None, True),
    "tls_authint": ("binary", "auth-int", "server", True),
    "authconf": ("binary", "auth-conf", None, False),
    "http": ("http", None, None, True),
    "https": ("http", None, "server", False),
}

# The session time zone of every server and of the oracle. It has a daylight
# saving change, which the seed timestamps straddle.
SESSION_TIME_ZONE = "America/New_York"

# Test credentials of the CUSTOM mode. Override with the environment.
DEFAULT_CUSTOM_USER = "zyl_test"
DEFAULT_CUSTOM_PASSWORD = "zyl-test-password-5c1e"

AUTH_CLASS = "org.zyl.testauth.FileCredentialAuthenticator"

# SQL settings shared by the servers and the oracle's local session, so both
# compute and render values the same way.
SQL_CONF = {
    "spark.sql.session.timeZone": SESSION_TIME_ZONE,
    "spark.sql.shuffle.partitions": "2",
    "spark.sql.parquet.datetimeRebaseModeInWrite": "CORRECTED",
    "spark.sql.parquet.datetimeRebaseModeInRead": "CORRECTED",
    "spark.sql.parquet.int96RebaseModeInWrite": "CORRECTED",
    "spark.sql.parquet.int96RebaseModeInRead": "CORRECTED",
    "spark.sql.parquet.outputTimestampType": "TIMESTAMP_MICROS",
}

# JVM options shared by the servers and the oracle: the JVM default time zone
# matches the session time zone (java.sql.Timestamp conversions use it).
JVM_OPTIONS = [f"-Duser.timezone={SESSION_TIME_ZONE}"]


def state_dir() -> str:
    d = os.environ.get("ZYL_TEST_STATE_DIR") or os.path.join(REPO_ROOT, ".test-state")
    return os.path.abspath(d)


def spark_state_dir() -> str:
    """What every server set shares: the seed rows, compiled classes, the
    loopback shim, the oracle's scratch."""
    return os.path.join(state_dir(), "spark")


@dataclass(frozen=True)
class ServerSet:
    """One family of servers started and stopped together, with its own
    state folder, ports and servers.json."""
    name: str
    subdir: str
    modes: tuple[str, ...]
    default_port_base: int
    port_base_var: str
    # Added to the variable's value (the Kerberos set's variable names the
    # KDC's port; its servers come after).
    port_offset: int = 0


SERVER_SETS = {
    "plain": ServerSet("plain", "spark", MODES, DEFAULT_PORT_BASE, "ZYL_SPARK_PORT_BASE"),
    "tls": ServerSet("tls", "spark-tls", TLS_MODES, DEFAULT_TLS_PORT_BASE, "ZYL_SPARK_TLS_PORT_BASE"),
    "krb": ServerSet("krb", "spark-krb", KRB_MODES, DEFAULT_KRB_PORT_BASE + KRB_SERVER_PORT_OFFSET,
                     "ZYL_KRB_PORT_BASE", KRB_SERVER_PORT_OFFSET),
}
_server_set = SERVER_SETS["plain"]


def use_server_set(name: str) -> ServerSet:
    """Selects the server set that the functions below describe."""
    global _server_set
    _server_set = SERVER_SETS[name]
    return _server_set


def server_set() -> ServerSet:
    return _server_set


def modes() -> tuple[str, ...]:
    return _server_set.modes


def set_state_dir() -> str:
    return os.path.join(state_dir(), _server_set.subdir)


def servers_json_path() -> str:
    return os.path.join(set_state_dir(), "servers.json")


def port_base_file() -> str:
    return os.path.join(set_state_dir(), "port_base")


def port_base() -> int:
    """ZYL_SPARK_PORT_BASE (ZYL_SPARK_TLS_PORT_BASE for the TLS set) if set;
    else the base the last start chose (the default, or the next free block
    when the default's ports were taken)."""
    v = os.environ.get(_server_set.port_base_var)
    if v:
        return int(v) + _server_set.port_offset
    try:
        with open(port_base_file()) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return _server_set.default_port_base


def mode_port(mode: str) -> int:
    return port_base() + modes().index(mode)


def custom_credentials() -> tuple[str, str]:
    return (os.environ.get("ZYL_SPARK_CUSTOM_USER") or DEFAULT_CUSTOM_USER,
            os.environ.get("ZYL_SPARK_CUSTOM_PASSWORD") or DEFAULT_CUSTOM_PASSWORD)


def spark_home() -> str:
    import pyspark  # noqa: PLC0415 (only needed where Spark runs)
    return os.path.dirname(os.path.abspath(pyspark.__file__))


def spark_version() -> str:
    import pyspark  # noqa: PLC0415
    return pyspark.__version__


def ensure_private_dir(path: str) -> None:
    os.makedirs(path, mode=0o700, exist_ok=True)


@contextmanager
def file_lock(path: str) -> Iterator[None]:
    parent = os.path.dirname(os.path.abspath(path))
    if parent == state_dir():
        # The state root itself stays reachable by other users: squid (user
        # proxy) writes its logs in a folder below it.
        os.makedirs(parent, exist_ok=True)
    else:
        ensure_private_dir(parent)
    with open(path, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


# ---------------------------------------------------------------------------
# Seed SQL

def _seed_files(prefix: str) -> list[str]:
    names = sorted(n for n in os.listdir(DATA_DIR)
                   if n.startswith(prefix) and n.endswith(".sql"))
    return [os.path.join(DATA_DIR, n) for n in names]


def split_sql(text: str) -> list[str]:
    """Splits a script into statements at semicolons outside quotes and
    comments; drops the comments. Quotes: '...', "..." (backslash escapes
    inside) and `...` identifiers."""
    out: list[str] = []
    cur: list[str] = []
    i, n = 0, len(text)
    while i < n:
        ch = text[i]
        if ch in "'\"`":
            j = i + 1
            while j < n and text[j] != ch:
                if text[j] == "\\" and ch != "`":
                    j += 1
                j += 1
            if j >= n:
                raise ValueError("unterminated quote in seed SQL")
            cur.append(text[i:j + 1])
            i = j + 1
        elif text.startswith("--", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            if j < 0:
                raise ValueError("unterminated comment in seed SQL")
            i = j + 2
        elif ch == ";":
            stmt = "".join(cur).strip()
            if stmt:
                out.append(stmt)
            cur = []
            i += 1
        else:
            cur.append(ch)
            i += 1
    stmt = "".join(cur).strip()
    if stmt:
        out.append(stmt)
    return out


def sql_string_body(value: str) -> str:
    """Escapes text for the inside of a Spark SQL '...' literal."""
    return value.replace("\\", "\\\\").replace("'", "\\'")


def seed_key() -> str:
    """Names one version of the seed: the SQL files and the Spark version."""
    h = hashlib.sha256(spark_version().encode())
    for path in _seed_files("schema") + _seed_files("data"):
        h.update(os.path.basename(path).encode())
        with open(path, "rb") as f:
            h.update(f.read())
    return h.hexdigest()[:16]


def seed_data_dir() -> str:
    return os.path.join(spark_state_dir(), "seed", seed_key())


def _statements(prefix: str, data_dir: str) -> list[str]:
    stmts: list[str] = []
    for path in _seed_files(prefix):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        text = text.replace("${SEED_DATA}", sql_string_body(data_dir))
        stmts.extend(split_sql(text))
    return stmts


def schema_statements(data_dir: str | None = None) -> list[str]:
    return _statements("schema", data_dir or seed_data_dir())


def data_statements(data_dir: str | None = None) -> list[str]:
    return _statements("data", data_dir or seed_data_dir())


def ensure_seed_data(run: Callable[[str], None], log: Callable[[str], None] = lambda s: None) -> bool:
    """Makes sure the seed rows exist under seed_data_dir(): if they do not,
    runs schema and data statements through `run` (a session that can write
    files there) and marks the directory complete. Returns True when it
    loaded the rows, False when they were already there. The caller must run
    schema_statements() itself when it returns False."""
    data_dir = seed_data_dir()
    marker = os.path.join(data_dir, ".complete")
    with file_lock(data_dir + ".lock"):
        if os.path.exists(marker):
            return False
        shutil.rmtree(data_dir, ignore_errors=True)
        ensure_private_dir(data_dir)
        t0 = time.monotonic()
        for stmt in schema_statements(data_dir) + data_statements(data_dir):
            run(stmt)
        with open(marker, "w") as f:
            f.write(json.dumps({"spark": spark_version(), "seconds": round(time.monotonic() - t0, 1)}))
        log(f"seed rows written to {data_dir} in {time.monotonic() - t0:.1f}s")
        # Older versions of the seed are of no further use.
        parent = os.path.dirname(data_dir)
        for name in os.listdir(parent):
            p = os.path.join(parent, name)
            if name != os.path.basename(data_dir) and not name.endswith(".lock") and os.path.isdir(p):
                shutil.rmtree(p, ignore_errors=True)
        return True


# ---------------------------------------------------------------------------
# servers.json and HiveServer2 sessions

@dataclass
class ServerInfo:
    mode: str
    host: str
    port: int
    transport: str
    auth: str
    user: str | None = None
    password: str | None = None
    http_path: str | None = None
    # TLS servers: the certificate kind of tls_ca.py the server presents,
    # the CA file that signed it and the names the certificate holds.
    cert: str | None = None
    ca_cert: str | None = None
    cert_names: tuple[str, ...] | None = None
    seed: bool = True
    # Kerberos servers: the service principal (SASL GSSAPI or SPNEGO) and,
    # binary, the one SASL QOP the server offers.
    principal: str | None = None
    qop: str | None = None

    def as_json(self) -> dict:
        d = {"host": self.host, "port": self.port, "transport": self.transport, "auth": self.auth}
        if self.user is not None:
            d["user"] = self.user
            d["password"] = self.password
        if self.http_path is not None:
            d["http_path"] = self.http_path
        if self.cert is not None:
            d.update({"tls": True, "cert": self.cert, "ca_cert": self.ca_cert,
                      "cert_names": list(self.cert_names or ())})
        if self.principal is not None:
            d["principal"] = self.principal
            if self.qop is not None:
                d["qop"] = self.qop
        if server_set().name in ("tls", "krb"):
            d.setdefault("tls", False)
            d["seed"] = self.seed
        return d

    @classmethod
    def from_json(cls, mode: str, d: dict) -> "ServerInfo":
        names = d.get("cert_names")
        return cls(mode, d["host"], d["port"], d["transport"], d["auth"], user=d.get("user"),
                   password=d.get("password"), http_path=d.get("http_path"), cert=d.get("cert"),
                   ca_cert=d.get("ca_cert"), cert_names=tuple(names) if names is not None else None,
                   seed=d.get("seed", True), principal=d.get("principal"), qop=d.get("qop"))


def _tls_server_info(mode: str, port: int) -> ServerInfo:
    import tls_ca  # noqa: PLC0415

    transport, auth, cert, seed = TLS_MODE_SPECS[mode]
    info = ServerInfo(mode, HOST, port, transport, auth, seed=seed,
                      http_path=HTTP_PATH if transport == "http" else None)
    if cert is not None:
        info.cert = cert
        info.ca_cert = os.path.join(tls_ca.ca_dir_path(), "ca.pem")
        info.cert_names = tls_ca.SERVER_NAMES[cert]
    return info


def _krb_server_info(mode: str, port: int) -> ServerInfo:
    import kdc  # noqa: PLC0415
    import tls_ca  # noqa: PLC0415

    transport, qop, cert, seed = KRB_MODE_SPECS[mode]
    info = ServerInfo(mode, HOST, port, transport, "KERBEROS", seed=seed, qop=qop,
                      principal=kdc.HTTP_SERVICE if transport == "http" else kdc.HIVE_SERVICE,
                      http_path=HTTP_PATH if transport == "http" else None)
    if cert is not None:
        info.cert = cert
        info.ca_cert = os.path.join(tls_ca.ca_dir_path(), "ca.pem")
        info.cert_names = tls_ca.SERVER_NAMES[cert]
    return info


def server_info(mode: str) -> ServerInfo:
    port = mode_port(mode)
    if server_set().name == "tls":
        return _tls_server_info(mode, port)
    if server_set().name == "krb":
        return _krb_server_info(mode, port)
    if mode == "none":
        return ServerInfo(mode, HOST, port, "binary", "NONE")
    if mode == "nosasl":
        return ServerInfo(mode, HOST, port, "binary", "NOSASL")
    if mode == "http":
        return ServerInfo(mode, HOST, port, "http", "NONE", http_path=HTTP_PATH)
    if mode == "custom":
        user, password = custom_credentials()
        return ServerInfo(mode, HOST, port, "binary", "CUSTOM", user=user, password=password)
    raise ValueError(f"unknown mode {mode!r}")


def read_servers_json() -> dict:
    with open(servers_json_path(), encoding="utf-8") as f:
        return json.load(f)


def _ssl_context(info: ServerInfo):
    """Client TLS settings for a harness session: the server's own CA and its
    host name checked where the certificate is valid for the host; no check
    where the server is meant to be refused by the driver (expired, other
    host), since the harness only needs to know that the server runs."""
    import ssl  # noqa: PLC0415

    ctx = ssl.create_default_context(cafile=info.ca_cert)
    if info.cert != "server" or info.host not in (info.cert_names or ()):
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    return ctx


def _principal_parts(principal: str) -> tuple[str, str]:
    """hive/localhost@ZYL.TEST -> ("hive", "localhost")."""
    service, rest = principal.split("/", 1)
    return service, rest.split("@", 1)[0]


def _spnego_http_client(info: ServerInfo):
    """A Thrift HTTP client that sends a new SPNEGO token (MIT GSS-API, the
    ticket cache of KRB5CCNAME) with every request: the server keeps a
    replay cache, so a token can be used once, and its cookie is marked
    Secure, so over plain HTTP it is not sent back."""
    import base64  # noqa: PLC0415
    import kerberos  # noqa: PLC0415
    from thrift.transport import THttpClient  # noqa: PLC0415

    service, host = _principal_parts(info.principal)
    scheme = "https" if info.cert is not None else "http"
    url = f"{scheme}://{info.host}:{info.port}/{info.http_path}"

    class SpnegoHttpClient(THttpClient.THttpClient):
        def flush(self):
            _, ctx = kerberos.authGSSClientInit(f"{service}@{host}",
                                                gssflags=kerberos.GSS_C_MUTUAL_FLAG | kerberos.GSS_C_SEQUENCE_FLAG)
            try:
                kerberos.authGSSClientStep(ctx, "")
                token = kerberos.authGSSClientResponse(ctx)
            finally:
                kerberos.authGSSClientClean(ctx)
            base64.b64decode(token)  # a well-formed token or an error here
            self.setCustomHeaders({"Authorization": "Negotiate " + token})
            super().flush()

    if info.cert is not None:
        return SpnegoHttpClient(url, ssl_context=_ssl_context(info))
    return SpnegoHttpClient(url)


class _GssapiSasl:
    """SASL GSSAPI (pure-sasl over MIT GSS-API) with the interface that
    thrift_sasl expects of a SASL library: encode() gives a whole frame
    (length + wrapped message) once a security layer is chosen, and the
    message itself under QOP auth; decode() takes a whole frame."""

    def __init__(self, host: str, service: str):
        from puresasl.client import SASLClient  # noqa: PLC0415

        self._c = SASLClient(host, service=service, mechanism="GSSAPI")
        self._error: str | None = None

    def _call(self, fn, *args):
        try:
            return True, fn(*args)
        except Exception as e:  # noqa: BLE001 (handed to thrift_sasl as the error text)
            self._error = f"{type(e).__name__}: {e}"
            return False, None

    def start(self, mechanism: str):
        ok, out = self._call(self._c.process)
        return ok, "GSSAPI", out

    def step(self, challenge: bytes):
        return self._call(self._c.process, challenge)

    def _layer(self) -> bool:
        from puresasl import QOP  # noqa: PLC0415
        return self._c.qop != QOP.AUTH

    def encode(self, data: bytes):
        import struct  # noqa: PLC0415
        if not self._layer():
            return True, data
        ok, wrapped = self._call(self._c.wrap, data)
        return (ok, struct.pack(">I", len(wrapped)) + wrapped) if ok else (False, None)

    def decode(self, frame: bytes):
        return self._call(self._c.unwrap, frame[4:])

    def getError(self) -> str | None:  # noqa: N802 (thrift_sasl's name)
        return self._error

    @property
    def qop(self) -> bytes:
        return self._c.qop


def _kerberos_transport(info: ServerInfo):
    """SASL GSSAPI over a socket (TLS where the server has it), taking the
    strongest QOP the server offers; tickets from KRB5CCNAME."""
    import thrift_sasl  # noqa: PLC0415
    from thrift.transport import TSocket, TSSLSocket  # noqa: PLC0415

    service, host = _principal_parts(info.principal)
    if info.cert is not None:
        sock = TSSLSocket.TSSLSocket(info.host, info.port, ssl_context=_ssl_context(info),
                                     server_hostname=info.host, validate_callback=lambda cert, host: None)
    else:
        sock = TSocket.TSocket(info.host, info.port)
    return thrift_sasl.TSaslClientTransport(
        lambda: _GssapiSasl(host, service), "GSSAPI", sock)


def connect(info: ServerInfo, user: str = "zyl_harness", password: str | None = None,
            configuration: dict | None = None):
    """Opens a HiveServer2 session (pyhive) the way `info` says to."""
    from pyhive import hive  # noqa: PLC0415
    if info.auth == "KERBEROS":
        t = _spnego_http_client(info) if info.transport == "http" else _kerberos_transport(info)
        return hive.connect(thrift_transport=t, configuration=configuration)
    if info.transport == "http":
        import base64  # noqa: PLC0415
        from thrift.transport import THttpClient  # noqa: PLC0415
        if info.cert is not None:
            t = THttpClient.THttpClient(f"https://{info.host}:{info.port}/{info.http_path}",
                                        ssl_context=_ssl_context(info))
        else:
            t = THttpClient.THttpClient(f"http://{info.host}:{info.port}/{info.http_path}")
        pw = password if password is not None else (info.password or "unused")
        token = base64.b64encode(f"{info.user or user}:{pw}".encode()).decode()
        t.setCustomHeaders({"Authorization": "Basic " + token})
        return hive.connect(thrift_transport=t, configuration=configuration)
    if info.cert is not None:
        import thrift_sasl  # noqa: PLC0415
        from thrift.transport import TSSLSocket, TTransport  # noqa: PLC0415
        # The context checks the host name itself.
        sock = TSSLSocket.TSSLSocket(info.host, info.port, ssl_context=_ssl_context(info),
                                     server_hostname=info.host, validate_callback=lambda cert, host: None)
        if info.auth == "NOSASL":
            t = TTransport.TBufferedTransport(sock)
        else:
            sasl_user = info.user or user
            sasl_password = password if password is not None else (info.password or "x")
            t = thrift_sasl.TSaslClientTransport(
                lambda: hive.get_installed_sasl(host=info.host, sasl_auth="PLAIN", username=sasl_user,
                                                password=sasl_password), "PLAIN", sock)
        return hive.connect(thrift_transport=t, configuration=configuration)
    if info.auth == "CUSTOM":
        return hive.connect(host=info.host, port=info.port, auth="CUSTOM",
                            username=info.user, password=info.password if password is None else password,
                            configuration=configuration)
    return hive.connect(host=info.host, port=info.port, auth=info.auth, username=user,
                        configuration=configuration)
