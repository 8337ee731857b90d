"""Fixtures for the Kerberos tests against the tests' own realm ZYL.TEST
(tests/harness/kdc.py) and the Kerberized Spark Thrift Servers
(scripts/krb-servers).

Importing this module points the whole test process at the harness's realm
(KRB5_CONFIG, KRB5_KDC_PROFILE): nothing here reads /etc/krb5.conf.

  krb          -- the parsed <state dir>/spark-krb/servers.json (mode -> host,
                  port, transport, auth, principal, qop, tls, cert, ca_cert,
                  seed, http_path); fails the test with a clear message when
                  the KDC is not running
  krb_info     -- krb_info(mode) gives that server's sparkenv.ServerInfo;
                  fails the test with a clear message when it is not running
  realm        -- kdc.info(): realm, KDC address, configuration files,
                  service principals, keytabs, users and their passwords
  ccache       -- a fresh ticket cache holding the test user's TGT (password
                  login), destroyed after the test
  kinit_cache  -- kinit_cache(user=kdc.USER, keytab_file=None, lifetime=None,
                  instance="main") gives a fresh cache with that user's TGT;
                  every cache it made is destroyed after the test
  empty_ccache -- the path of a ticket cache that does not exist (no ticket)
  krb_env      -- krb_env(ccache, instance="main", faketime=None) gives
                  os.environ with the realm's variables, KRB5CCNAME=ccache
                  and, with faketime ("+10m"), libfaketime's clock shift, for
                  a child process (the driver under test, isql, kinit)
  fault_kdc    -- the fault KDC (127.0.0.1:base+1, same database; clients
                  reach it through realm["krb5_fault_conf"], i.e.
                  krb_env(cc, instance="fault")): .stop(), .start(),
                  .running(); running again after the test whatever the
                  test did. The main KDC is never stopped by a test.
  jdbc         -- jdbc(info, *sql, ccache, url_extra="") runs the reference
                  client (Hive JDBC from Spark's jars, JdbcProbe.java) and
                  returns its CompletedProcess
  kyuubi_krb   -- the ServerInfo of the Kerberized Kyuubi gateway
                  (scripts/kyuubi-server start --instance krb; binary, SASL
                  GSSAPI): <state dir>/kyuubi/servers.json "krb_binary"
  oracle       -- one oracle.Oracle for the session (tests/harness)
"""
from __future__ import annotations

import glob
import hashlib
import os
import shutil
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import kdc  # noqa: E402
import oracle as oracle_mod  # noqa: E402
import sparkenv as env  # noqa: E402

env.use_server_set("krb")
# The realm's configuration for everything this process and its children do;
# a test that wants a ticket names its own cache.
os.environ.update({k: v for k, v in kdc.env().items()})
os.environ.pop("KRB5CCNAME", None)


@pytest.fixture(scope="session")
def krb() -> dict:
    path = env.servers_json_path()
    hint = "start them with scripts/krb-servers start"
    if not kdc.running("main"):
        pytest.fail(f"the tests' KDC is not running on 127.0.0.1:{kdc.kdc_port()}; {hint}", pytrace=False)
    try:
        return env.read_servers_json()
    except (OSError, ValueError) as e:
        pytest.fail(f"the Kerberos Spark Thrift Servers are not running ({path}: {e}); {hint}", pytrace=False)


@pytest.fixture(scope="session")
def krb_info(krb):
    def info(mode: str) -> env.ServerInfo:
        if mode not in krb:
            pytest.fail(f"the Kerberos Spark Thrift Server of mode {mode!r} is not running (see "
                        f"{env.servers_json_path()}); start the servers with scripts/krb-servers start",
                        pytrace=False)
        return env.ServerInfo.from_json(mode, krb[mode])
    return info


@pytest.fixture(scope="session")
def kyuubi_krb(krb) -> env.ServerInfo:
    from krb_driver import kyuubi_entry  # noqa: PLC0415

    return env.ServerInfo.from_json("krb_binary", kyuubi_entry())


@pytest.fixture(scope="session")
def realm(krb) -> dict:
    return kdc.info()


@pytest.fixture
def kinit_cache(krb):
    made: list[str] = []

    def make(user: kdc.User | str = kdc.USER, keytab_file: str | None = None, lifetime: str | None = None,
             instance: str = "main") -> str:
        cc = kdc.kinit(user, keytab_file=keytab_file, lifetime=lifetime, instance=instance)
        made.append(cc)
        return cc

    yield make
    for cc in made:
        kdc.kdestroy(cc)


@pytest.fixture
def ccache(kinit_cache) -> str:
    return kinit_cache(kdc.USER)


@pytest.fixture
def empty_ccache(krb) -> str:
    cc = kdc.new_ccache("empty")
    yield cc
    kdc.kdestroy(cc)


@pytest.fixture(scope="session")
def krb_env():
    def make(ccache: str | None, instance: str = "main", faketime: str | None = None) -> dict:
        e = dict(os.environ)
        e.update(kdc.env(ccache, instance))
        if ccache is None:
            e.pop("KRB5CCNAME", None)
        if faketime:
            e.update(kdc.faketime_env(faketime))
        return e
    return make


class FaultKdc:
    def stop(self) -> None:
        kdc.stop_kdc("fault")

    def start(self) -> None:
        kdc.start_kdc("fault")

    def running(self) -> bool:
        return kdc.running("fault")


@pytest.fixture
def fault_kdc(krb):
    f = FaultKdc()
    f.start()
    yield f
    f.start()


@pytest.fixture(scope="session")
def oracle():
    o = oracle_mod.Oracle()
    yield o
    o.close()


# ---------------------------------------------------------------------------
# The reference client

def _spark_jars() -> str:
    return os.path.join(env.spark_home(), "jars")


@pytest.fixture(scope="session")
def jdbc_classes() -> str:
    """JdbcProbe.java compiled against Spark's jars, once per source version."""
    src = os.path.join(HERE, "java", "JdbcProbe.java")
    with open(src, "rb") as f:
        digest = hashlib.sha256(f.read() + env.spark_version().encode()).hexdigest()[:16]
    out = os.path.join(env.state_dir(), "krb-java", digest)
    if not os.path.exists(os.path.join(out, ".complete")):
        with env.file_lock(out + ".lock"):
            if not os.path.exists(os.path.join(out, ".complete")):
                shutil.rmtree(out, ignore_errors=True)
                os.makedirs(out)
                r = subprocess.run(["javac", "-nowarn", "--release", "8", "-d", out, src],
                                   capture_output=True, text=True)
                assert r.returncode == 0, f"javac failed:\n{r.stdout}{r.stderr}"
                open(os.path.join(out, ".complete"), "w").close()
    return out


@pytest.fixture(scope="session")
def truststore(krb) -> tuple[str, str]:
    """The tests' CA in a PKCS#12 trust store for Java: (path, password)."""
    import tls_ca  # noqa: PLC0415

    ca = tls_ca.ensure()
    path = os.path.join(kdc.state_dir(), "ca-trust.p12")
    password = "zyl-trust"
    if not os.path.exists(path):
        tmp = path + ".tmp"
        if os.path.exists(tmp):
            os.unlink(tmp)
        r = subprocess.run(["keytool", "-importcert", "-noprompt", "-alias", "zyl-ca", "-file", ca.ca_cert,
                            "-keystore", tmp, "-storetype", "PKCS12", "-storepass", password],
                           capture_output=True, text=True)
        assert r.returncode == 0, r.stdout + r.stderr
        os.replace(tmp, path)
    return path, password


def jdbc_url(info: env.ServerInfo, truststore: tuple[str, str] | None = None, extra: str = "") -> str:
    url = f"jdbc:hive2://{info.host}:{info.port}/default;principal={info.principal}"
    if info.transport == "http":
        url += f";transportMode=http;httpPath={info.http_path}"
    if info.cert is not None and truststore is not None:
        url += f";ssl=true;sslTrustStore={truststore[0]};trustStorePassword={truststore[1]}"
    return url + extra


@pytest.fixture(scope="session")
def jdbc(jdbc_classes, truststore, krb_env):
    cp = os.pathsep.join([jdbc_classes] + sorted(glob.glob(os.path.join(_spark_jars(), "*.jar"))))

    def run(info: env.ServerInfo, *sql: str, ccache: str | None, url_extra: str = "",
            timeout: float = 120) -> subprocess.CompletedProcess:
        argv = ["java", *kdc.java_options(), "-Djavax.security.auth.useSubjectCredsOnly=false",
                "-Dlog4j2.level=ERROR", "-cp", cp, "JdbcProbe", jdbc_url(info, truststore, url_extra), *sql]
        return subprocess.run(argv, env=krb_env(ccache), capture_output=True, text=True, timeout=timeout)
    return run

