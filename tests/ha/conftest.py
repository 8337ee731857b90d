"""Fixtures for the real clients against the HA servers (scripts/ha-servers):
the built driver registered in a test-local unixODBC configuration with a
data source that finds the Kyuubi gateways through ZooKeeper, and the PySpark
oracle.

  ha      -- the parsed <state dir>/ha/servers.json
  ha_dsn  -- the name of the data source (ServiceDiscoveryMode=ZooKeeper)
  oracle  -- one oracle.Oracle for the session
"""
from __future__ import annotations

import json
import os
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
sys.path.insert(0, os.path.join(ROOT, "tests", "clients"))
from odbc_setup import DRIVER, oracle, register_driver  # noqa: E402, F401 (oracle: the shared fixture)
import sparkenv as env  # noqa: E402

DSN = "zyl_ha_kyuubi"


@pytest.fixture(scope="session")
def ha() -> dict:
    path = os.path.join(env.state_dir(), "ha", "servers.json")
    try:
        with open(path, encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError) as e:
        pytest.fail(f"the HA servers are not running ({path}: {e}); start them with scripts/ha-servers start",
                    pytrace=False)


def discovery_keys(ha: dict) -> str:
    return (f"Host={ha['quorum']};ServiceDiscoveryMode=ZooKeeper;ZKNamespace={ha['namespace']};"
            f"AuthMech=PLAIN;UID={ha['user']};PWD=unused;LoginTimeout=10;EnableArrow=0")


@pytest.fixture(scope="session")
def ha_dsn(tmp_path_factory, ha) -> str:
    register_driver(str(tmp_path_factory.mktemp("odbc")), {DSN: discovery_keys(ha)})
    return DSN


@pytest.fixture(scope="session")
def conn_str(ha) -> str:
    return f"Driver={{{DRIVER}}};" + discovery_keys(ha)
