"""SQLSTATEs of real server errors as pyodbc sees them through unixODBC.

The Spark Thrift Server reports a state with each error (TStatus.sqlState,
the failed operation's sqlState). The driver answers the ODBC state for it:
42000 for syntax and access errors, 42S02 / 42S01 / 42S22 for a table not
found / already there / a column not found, data exceptions (22xxx) as the
server gives them, 28000 for refused credentials and HY000 for the rest;
the message keeps the server's own state and text. pyodbc chooses its
exception class by that state.
"""
from __future__ import annotations

import re

import pyodbc
import pytest

import sparkenv as env

ANSI = "SET spark.sql.ansi.enabled=true"

# name, statements run first on the connection, the failing statement, the
# state the server reports, the ODBC state, pyodbc's exception class
CASES = [
    ("syntax", [], "SELEC 1", "42601", "42000", pyodbc.ProgrammingError),
    ("table_not_found", [], "SELECT * FROM seed.no_such_table", "42P01", "42S02",
     pyodbc.ProgrammingError),
    ("database_not_found", [], "SELECT * FROM no_such_db.t", "42P01", "42S02",
     pyodbc.ProgrammingError),
    ("column_not_found", [], "SELECT no_such_column FROM seed.all_types", "42703", "42S22",
     pyodbc.ProgrammingError),
    ("table_exists", [], "CREATE TABLE seed.all_types (a INT)", "42P07", "42S01",
     pyodbc.ProgrammingError),
    ("function_not_found", [], "SELECT no_such_function(1)", "42883", "42000",
     pyodbc.ProgrammingError),
    ("divide_by_zero", [ANSI], "SELECT 1/0", "22012", "22012", pyodbc.DataError),
    ("invalid_cast", [ANSI], "SELECT CAST('abc' AS INT)", "22018", "22018", pyodbc.DataError),
    ("cast_overflow", [ANSI], "SELECT CAST(2147483648 AS INT)", "22003", "22003",
     pyodbc.DataError),
    ("server_general", [ANSI], "SELECT make_date(2020, 13, 1)", "HY000", "HY000", pyodbc.Error),
    ("insert_arity", [], "INSERT INTO seed.all_types VALUES (1)", "21S01", "HY000", pyodbc.Error),
]


@pytest.mark.parametrize("name,setup,sql,server_state,odbc_state,error_class", CASES,
                         ids=[c[0] for c in CASES])
def test_server_error_states(conn_str, name, setup, sql, server_state, odbc_state, error_class):
    conn = pyodbc.connect(conn_str, autocommit=True)
    try:
        cur = conn.cursor()
        for s in setup:
            cur.execute(s)
        with pytest.raises(pyodbc.Error) as raised:
            cur.execute(sql)
            cur.fetchall()
    finally:
        conn.close()
    e = raised.value
    assert type(e) is error_class, e.args
    assert e.args[0] == odbc_state
    # The message is the driver's as before: the server's state and text in it.
    assert e.args[1].startswith(f"[{odbc_state}] Operation failed: [sqlState={server_state} "), e.args[1]


def test_error_at_fetch_keeps_hy000(conn_str):
    conn = pyodbc.connect(conn_str, autocommit=True)
    try:
        cur = conn.cursor()
        with pytest.raises(pyodbc.Error) as raised:
            cur.execute("SELECT raise_error('stop here')")
            cur.fetchall()
    finally:
        conn.close()
    assert type(raised.value) is pyodbc.Error
    assert raised.value.args[0] == "HY000"
    assert "stop here" in raised.value.args[1]


def test_refused_login_is_28000(odbc_config):
    data = env.read_servers_json()
    if "custom" not in data:
        pytest.fail("the password-checking server mode 'custom' is not running", pytrace=False)
    s = data["custom"]
    keys = f"Driver={{ZYL Spark ODBC Driver}};Host={s['host']};Port={s['port']};AuthMech=PLAIN;UID={s['user']}"
    with pytest.raises(pyodbc.Error) as raised:
        pyodbc.connect(keys + ";PWD=Not-The-Password-9a8b", autocommit=True)
    e = raised.value
    assert type(e) is pyodbc.InterfaceError
    assert e.args[0] == "28000"
    assert re.search(r"SASL authentication failed: Error validating the login", e.args[1]), e.args[1]
    assert "Not-The-Password-9a8b" not in e.args[1]
