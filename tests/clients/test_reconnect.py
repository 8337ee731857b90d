"""Auto-reconnect through the driver to the real Spark Thrift Servers over
binary Thrift and plain HTTP, through a relay that drops the connection
while it is idle between statements (what a server restart does to an open
connection): the next statement runs on a new connection and session. A
connection cut while a result is being fetched ends the fetch in an error,
never in a short or repeated result.
"""
from __future__ import annotations

import pyodbc
import pytest

from conftest import DRIVER
from cut_relay import CutRelay
import sparkenv as env

# server mode, its connection keys besides host and port
MODES = [("none", "AuthMech=PLAIN;UID=client_tests;PWD=unused"),
         ("http", "AuthMech=PLAIN;UID=client_tests;PWD=unused;TransportMode=http;HTTPPath=cliservice")]
ROWS = 300_000


@pytest.fixture(scope="module")
def servers(odbc_config) -> dict:
    data = env.read_servers_json()
    for mode, _ in MODES:
        if mode not in data:
            pytest.fail(f"the test Spark Thrift Server mode {mode!r} is not running (see "
                        f"{env.servers_json_path()}); start it with scripts/spark-server start --mode none,http",
                        pytrace=False)
    return data


def relayed(keys: str, relay: CutRelay) -> str:
    return (f"Driver={{{DRIVER}}};Host=127.0.0.1;Port={relay.port};{keys};"
            "LoginTimeout=20;RowsFetchedPerBlock=1000")


@pytest.mark.parametrize("mode,keys", MODES, ids=[m for m, _ in MODES])
def test_connection_dropped_between_statements(servers, mode, keys):
    s = servers[mode]
    with CutRelay((s["host"], s["port"])) as relay:
        c = pyodbc.connect(relayed(keys, relay), autocommit=True)
        try:
            assert c.cursor().execute("SELECT 1").fetchone()[0] == 1
            relay.cut()
            assert tuple(c.cursor().execute("SELECT 2, count(*) FROM range(10)").fetchone()) == (2, 10)
            assert relay.accepted == 2
        finally:
            c.close()


@pytest.mark.parametrize("mode,keys", MODES, ids=[m for m, _ in MODES])
def test_cut_while_fetching_ends_in_an_error(servers, mode, keys):
    s = servers[mode]
    with CutRelay((s["host"], s["port"])) as relay:
        c = pyodbc.connect(relayed(keys, relay), autocommit=True)
        try:
            cur = c.cursor().execute(f"SELECT id FROM range(0, {ROWS}) ORDER BY id")
            first = cur.fetchmany(10)
            relay.cut()
            with pytest.raises(pyodbc.Error) as ei:
                cur.fetchall()
            assert ei.value.args[0] == "08S01", ei.value
            assert [r[0] for r in first] == list(range(10))
            # The statement was not run again on a new connection.
            assert relay.accepted == 1
        finally:
            c.close()
