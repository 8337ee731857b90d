"""What the real-client tests against the Spark Thrift Server (tests/clients)
and against the Kyuubi gateways (tests/kyuubi) set up alike: the built driver
registered in a test-local unixODBC configuration with the data sources of
the servers, and one PySpark oracle for the session.

  DRIVER          -- the name the driver is registered under
  driver_path()   -- the built driver library
  register_driver -- writes the configuration and points unixODBC at it
  oracle          -- the session's oracle.Oracle (a pytest fixture; a
                     conftest that imports it offers it to its tests)
"""
from __future__ import annotations

import os
import subprocess
import sys

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(ROOT, "tests", "harness"))
import oracle as oracle_mod  # noqa: E402

DRIVER = "ZYL Spark ODBC Driver"


def driver_path() -> str:
    path = os.environ.get("ZYL_DRIVER_PATH") or os.path.join(
        os.environ.get("ZYL_BINARY_DIR", os.path.join(ROOT, "build")), "libzylsparkodbc.so")
    if not os.path.exists(path):
        pytest.fail(f"driver library {path} not built", pytrace=False)
    return path


def register_driver(directory: str, sources: dict[str, str]) -> str:
    """Registers the driver in `directory` (odbcinst.ini) with one data source
    per entry of `sources` (name: "Key=value;..." attributes, in odbc.ini), and
    points ODBCSYSINI and ODBCINI at them for the rest of the session; the
    driver's debug trace, which goes below TMPDIR, stays with them."""
    subprocess.run([os.path.join(ROOT, "packaging", "register-driver"), driver_path(), directory],
                   check=True, capture_output=True)
    with open(os.path.join(directory, "odbc.ini"), "w") as f:
        for name, keys in sources.items():
            f.write(f"[{name}]\nDriver={DRIVER}\n")
            for kv in keys.split(";"):
                f.write(kv + "\n")
    os.environ["ODBCSYSINI"] = directory
    os.environ["ODBCINI"] = os.path.join(directory, "odbc.ini")
    os.environ["TMPDIR"] = directory
    return directory


@pytest.fixture(scope="session")
def oracle():
    o = oracle_mod.Oracle()
    yield o
    o.close()
