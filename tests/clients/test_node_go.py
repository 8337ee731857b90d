"""Parameterised statements through the Node.js odbc package and Go's
database/sql with github.com/alexbrainman/odbc, both installed project-local
by scripts/setup-clients (tests/clients/node, tests/clients/go). Each client
program runs against the driver and the real Spark Thrift Server and fails on
the first value that does not come back as bound."""
from __future__ import annotations

import os
import shutil
import subprocess

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))


def run(cmd, cwd, env, what):
    out = subprocess.run(cmd, cwd=cwd, env=env, capture_output=True, text=True, timeout=600)
    assert out.returncode == 0, f"{what} failed:\n{out.stdout[-4000:]}\n{out.stderr[-4000:]}"
    return out.stdout


def test_node_odbc_queries_and_prepared_inserts(conn_str):
    node_dir = os.path.join(HERE, "node")
    assert shutil.which("node"), "node is not installed (scripts/install-deps)"
    assert os.path.exists(os.path.join(node_dir, "node_modules", "odbc", "lib", "bindings")), \
        "the odbc package is not built: run scripts/setup-clients"
    out = run(["node", "params.mjs", conn_str, f"default.zyl_params_node_{os.getpid()}"], node_dir,
              dict(os.environ), "node odbc")
    assert "as bound" in out


def test_go_database_sql_queries_and_prepared_inserts(conn_str):
    go_dir = os.path.join(HERE, "go")
    assert shutil.which("go"), "go is not installed (scripts/install-deps)"
    env = dict(os.environ, ZYL_ODBC_CONN=conn_str, ZYL_ODBC_TABLE=f"default.zyl_params_go_{os.getpid()}",
               GOFLAGS="-mod=readonly")
    out = run(["go", "test", "-count=1", "-v", "./..."], go_dir, env, "go database/sql")
    assert "rows inserted and read back" in out
