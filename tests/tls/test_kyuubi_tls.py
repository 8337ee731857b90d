"""The driver through Kyuubi's SSL frontends (scripts/kyuubi-server --instance
tls): binary Thrift over TLS and HTTPS, verified against the tests' CA, with
the seed tables equal to the oracle; an untrusted CA refused."""
from __future__ import annotations

import json
import os

import pyodbc
import pytest

from conftest import DRIVER
from values import SEED_TABLE_QUERIES, mismatches
import sparkenv as env

ENDPOINTS = ("tls_binary", "tls_http")
UNKNOWN_CA = "self-signed certificate in certificate chain"


@pytest.fixture(scope="session")
def kyuubi_tls() -> dict:
    path = os.path.join(env.state_dir(), "kyuubi", "servers.json")
    try:
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
    except (OSError, ValueError) as e:
        pytest.fail(f"the Kyuubi TLS gateway is not running ({path}: {e}); "
                    f"start it with scripts/kyuubi-server start --instance tls", pytrace=False)
    missing = [e for e in ENDPOINTS if e not in data]
    if missing:
        pytest.fail(f"Kyuubi endpoints {missing} are not running (see {path}); "
                    f"start them with scripts/kyuubi-server start --instance tls", pytrace=False)
    return data


def _conn_str(info: dict, ca_cert: str | None) -> str:
    s = (f"Driver={{{DRIVER}}};Host={info['host']};Port={info['port']};AuthMech=PLAIN;UID={info['user']};"
         f"PWD={info['password']};LoginTimeout=60;EnableArrow=0")
    s += f";TransportMode=https;HTTPPath={info['http_path']}" if info["transport"] == "http" else ";SSL=1"
    if ca_cert:
        s += f";SSLCACert={ca_cert}"
    return s


@pytest.mark.parametrize("endpoint", ENDPOINTS)
@pytest.mark.parametrize("query", ["SELECT * FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES)
def test_seed_tables_equal_oracle(odbc_config, kyuubi_tls, oracle, endpoint, query):
    info = kyuubi_tls[endpoint]
    want = oracle.query(query)
    c = pyodbc.connect(_conn_str(info, info["ca_cert"]), autocommit=True)
    try:
        cur = c.cursor()
        cur.execute(query)
        assert mismatches([list(r) for r in cur.fetchall()], want) == []
    finally:
        c.close()


@pytest.mark.parametrize("endpoint", ENDPOINTS)
def test_untrusted_ca_refused(odbc_config, kyuubi_tls, ca, endpoint):
    info = kyuubi_tls[endpoint]
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(_conn_str(info, ca.other_ca_cert), autocommit=True)
    assert raised.value.args[0] == "08001"
    assert UNKNOWN_CA in raised.value.args[1] and str(info["port"]) in raised.value.args[1]
