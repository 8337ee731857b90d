"""pyodbc and isql through a data source that finds the Kyuubi gateways
through ZooKeeper: the seed tables equal to the oracle, and the gateway that
served each session, read from the gateways' own logs."""
from __future__ import annotations

import subprocess

import pyodbc
import pytest

from values import SEED_TABLE_QUERIES, mismatches

ALL_TYPES = "SELECT * FROM seed.all_types ORDER BY id"


def _served_by(ha: dict, cursor) -> str:
    cursor.execute("SET kyuubi.session.handle")
    handle = cursor.fetchone()[1]
    opened = f"SessionHandle [{handle}] is opened"
    found = ""
    for name, g in sorted(ha["gateways"].items()):
        with open(g["log"], errors="replace") as f:
            if opened in f.read():
                found += name
    return found


@pytest.mark.parametrize("via", ["dsn", "connection string"])
@pytest.mark.parametrize("query", [ALL_TYPES] + SEED_TABLE_QUERIES)
def test_pyodbc_rows_equal_oracle(ha, ha_dsn, conn_str, oracle, via, query):
    want = oracle.query(query)
    c = pyodbc.connect(f"DSN={ha_dsn}" if via == "dsn" else conn_str)
    try:
        cur = c.cursor()
        assert _served_by(ha, cur) in ("a", "b")
        cur.execute(query)
        assert [d[0] for d in cur.description] == want.names
        assert mismatches([list(r) for r in cur.fetchall()], want) == []
    finally:
        c.close()


def test_pyodbc_connections_reach_both_gateways(ha, ha_dsn):
    served = {"a": 0, "b": 0}
    for _ in range(20):
        c = pyodbc.connect(f"DSN={ha_dsn}")
        try:
            served[_served_by(ha, c.cursor())] += 1
        finally:
            c.close()
    # Random choice of 20: each at least 3 fails for a fair choice with p < 0.03%.
    assert served["a"] >= 3 and served["b"] >= 3, served


def test_isql_prints_the_oracles_cells(ha_dsn, oracle):
    query = "SELECT * FROM seed.items ORDER BY id"
    want = oracle.query(query)
    p = subprocess.run(["isql", ha_dsn, "-b", "-d|"], input=(query + "\n").encode(), capture_output=True,
                       timeout=120, check=True)
    lines = p.stdout.decode("utf-8").strip().split("\n")
    assert lines == ["|".join("" if c is None else str(c) for c in row) for row in want.rows]


def test_isql_names_the_quorum_when_nothing_is_registered(ha, ha_dsn):
    # isql gets the connection string on its command line (-k).
    keys = (f"Driver={{ZYL Spark ODBC Driver}};Host={ha['quorum']};ServiceDiscoveryMode=ZooKeeper;"
            f"ZKNamespace=zyl_ha_nothing_here;UID=u;PWD=p")
    p = subprocess.run(["isql", "-v", "-k", keys, "-b"], input=b"", capture_output=True, timeout=60)
    out = (p.stdout + p.stderr).decode("utf-8", "replace")
    assert p.returncode != 0
    assert f"no server registered under /zyl_ha_nothing_here at {ha['quorum']}" in out
