"""Long values read as SQL_C_WCHAR in pieces, the way a C application does
it: every buffer size, odd byte lengths included, delivers each value
whole, with no unit lost or repeated, and every piece but the last fills
its buffer (a surrogate pair may be split between two pieces). Through the
unixODBC driver manager (which has no SQLGetDataW: it hands SQLGetData with
SQL_C_WCHAR to the driver's SQLGetData), through the driver's own
SQLGetDataW with the library loaded directly, through pyodbc (which reads
text as SQL_C_WCHAR in growing pieces and takes a truncated piece as its
buffer minus the terminator) and through iusql (unixODBC's wide client,
which narrows each unit to one byte).
"""
from __future__ import annotations

import ctypes
import ctypes.util
import subprocess

import pyodbc
import pytest

SQL_HANDLE_ENV, SQL_HANDLE_DBC, SQL_HANDLE_STMT = 1, 2, 3
SQL_ATTR_ODBC_VERSION, SQL_OV_ODBC3 = 200, 3
SQL_NTS = -3
SQL_C_WCHAR, SQL_C_CHAR = -8, 1
SQL_SUCCESS, SQL_SUCCESS_WITH_INFO, SQL_NO_DATA = 0, 1, 100
SQL_NULL_DATA = -1
SQL_DRIVER_NOPROMPT = 0

H = ctypes.c_void_p
LEN = ctypes.c_long


def check(rc, what):
    assert rc in (SQL_SUCCESS, SQL_SUCCESS_WITH_INFO), f"{what} returned {rc}"


class Api:
    def __init__(self, lib, get_data):
        self.lib = lib
        self.get_data = getattr(lib, get_data)

    def __getattr__(self, name):
        return getattr(self.lib, name)


@pytest.fixture(scope="module", params=["driver_manager", "driver"])
def api(request, odbc_config):
    if request.param == "driver_manager":
        return Api(ctypes.CDLL(ctypes.util.find_library("odbc") or "libodbc.so.2"), "SQLGetData")
    from conftest import driver_path  # noqa: PLC0415
    return Api(ctypes.CDLL(driver_path()), "SQLGetDataW")


@pytest.fixture(scope="module")
def stmt_factory(api, conn_str):
    odbc = api
    env, dbc = H(), H()
    check(odbc.SQLAllocHandle(SQL_HANDLE_ENV, None, ctypes.byref(env)), "SQLAllocHandle(ENV)")
    check(odbc.SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, H(SQL_OV_ODBC3), 0), "SQLSetEnvAttr")
    check(odbc.SQLAllocHandle(SQL_HANDLE_DBC, env, ctypes.byref(dbc)), "SQLAllocHandle(DBC)")
    cs = conn_str.encode("utf-16-le") + b"\0\0"
    check(odbc.SQLDriverConnectW(dbc, None, ctypes.c_char_p(cs), SQL_NTS, None, 0, None,
                                 SQL_DRIVER_NOPROMPT), "SQLDriverConnectW")
    made = []

    def make(sql: str) -> H:
        st = H()
        check(odbc.SQLAllocHandle(SQL_HANDLE_STMT, dbc, ctypes.byref(st)), "SQLAllocHandle(STMT)")
        text = sql.encode("utf-16-le") + b"\0\0"
        check(odbc.SQLExecDirectW(st, ctypes.c_char_p(text), SQL_NTS), "SQLExecDirectW")
        made.append(st)
        return st

    yield make
    for st in made:
        odbc.SQLFreeHandle(SQL_HANDLE_STMT, st)
    odbc.SQLDisconnect(dbc)
    odbc.SQLFreeHandle(SQL_HANDLE_DBC, dbc)
    odbc.SQLFreeHandle(SQL_HANDLE_ENV, env)


def read_wide(odbc, st, column: int, buffer_bytes: int) -> tuple[bytes | None, list]:
    """Reads one value with SQLGetDataW into a buffer of buffer_bytes bytes
    until SQL_NO_DATA; returns its UTF-16LE bytes and the (rc, indicator,
    units) of every call."""
    buf = ctypes.create_string_buffer(buffer_bytes + 8)
    guard = b"\xAB" * 8
    ind = LEN(0)
    pieces = []
    calls = []
    while True:
        ctypes.memmove(ctypes.addressof(buf) + buffer_bytes, guard, 8)
        rc = odbc.get_data(st, column, SQL_C_WCHAR, buf, LEN(buffer_bytes), ctypes.byref(ind))
        assert buf.raw[buffer_bytes:buffer_bytes + 8] == guard, "wrote past BufferLength"
        if rc == SQL_NO_DATA:
            break
        check(rc, "SQLGetDataW")
        if ind.value == SQL_NULL_DATA:
            return None, calls
        raw = buf.raw[:buffer_bytes // 2 * 2]
        units = next(i for i in range(0, len(raw), 2) if raw[i:i + 2] == b"\0\0") // 2
        piece = raw[:units * 2]
        if rc == SQL_SUCCESS_WITH_INFO:
            assert units == buffer_bytes // 2 - 1, "a truncated piece leaves part of its buffer unused"
        calls.append((rc, ind.value, units))
        pieces.append(piece)
        assert len(calls) < 200000
        if rc == SQL_SUCCESS:
            # A complete value: the next call reports SQL_NO_DATA.
            assert odbc.get_data(st, column, SQL_C_WCHAR, buf, LEN(buffer_bytes),
                                    ctypes.byref(ind)) == SQL_NO_DATA
            break
    return b"".join(pieces), calls


@pytest.mark.parametrize("buffer_bytes", [6, 7, 9, 4097, 65537])
def test_big_strings_in_pieces(api, stmt_factory, buffer_bytes):
    odbc = api
    st = stmt_factory("SELECT id, s FROM seed.big_strings WHERE id IN (1, 2) ORDER BY id")
    expected = {1: "abcdefghij" * 12000, 2: "é😀" * 30000}
    for row in (1, 2):
        assert odbc.SQLFetch(st) == SQL_SUCCESS
        got, calls = read_wide(odbc, st, 2, buffer_bytes)
        want = expected[row].encode("utf-16-le")
        assert got == want
        # The first indicator is the whole value in bytes; each later one
        # what remained.
        assert calls[0][1] == len(want)
        remaining = len(want)
        for rc, ind, units in calls:
            assert ind == remaining
            remaining -= units * 2
        assert remaining == 0
        assert calls[-1][0] == SQL_SUCCESS
        assert all(rc == SQL_SUCCESS_WITH_INFO for rc, _, _ in calls[:-1])
    assert odbc.SQLFetch(st) == SQL_NO_DATA


def test_null_and_supplementary_values(api, stmt_factory):
    odbc = api
    st = stmt_factory("SELECT c_string FROM seed.all_types WHERE id IN (3, 9) ORDER BY id")
    assert odbc.SQLFetch(st) == SQL_SUCCESS
    got, calls = read_wide(odbc, st, 1, 64)
    assert got.decode("utf-16-le") == "Grüße 日本語 😀🎉"
    assert calls == [(SQL_SUCCESS, len(got), len(got) // 2)]
    assert odbc.SQLFetch(st) == SQL_SUCCESS
    buf = ctypes.create_string_buffer(b"\x55" * 8)
    ind = LEN(0)
    assert odbc.get_data(st, 1, SQL_C_WCHAR, buf, LEN(8), ctypes.byref(ind)) == SQL_SUCCESS
    assert ind.value == SQL_NULL_DATA
    # SQLGetDataW also leaves an empty text behind; SQLGetData only the
    # indicator.
    assert buf.raw[:2] == (b"\0\0" if odbc.get_data.__name__ == "SQLGetDataW" else b"UU")


def test_narrow_target(api, stmt_factory):
    odbc = api
    st = stmt_factory("SELECT c_string FROM seed.all_types WHERE id = 3")
    assert odbc.SQLFetch(st) == SQL_SUCCESS
    buf = ctypes.create_string_buffer(64)
    ind = LEN(0)
    assert odbc.get_data(st, 1, SQL_C_CHAR, buf, LEN(64), ctypes.byref(ind)) == SQL_SUCCESS
    assert buf.value.decode() == "Grüße 日本語 😀🎉"
    assert ind.value == len("Grüße 日本語 😀🎉".encode())


# Texts of four-byte characters (two units each) whose lengths in units meet
# the piece sizes of pyodbc's reads and of common C buffers (1023/1024/1025,
# 4095/4096 units, 100 000) from both sides.
WIDE_VALUES = [
    ("repeat('😀', {n})", n) for n in (511, 512, 513, 2047, 2048, 2500, 5000, 50000)
] + [
    ("concat('a', repeat('😀', {n}))", n) for n in (511, 512, 2047, 2048, 49999)
] + [
    ("repeat('é€😀', {n})", n) for n in (256, 1024, 30000)
]


@pytest.mark.parametrize("expr, n", WIDE_VALUES, ids=[e.split("(")[0] + str(n) for e, n in WIDE_VALUES])
def test_pyodbc_reads_long_wide_text_whole(conn_str, oracle, expr, n):
    query = "SELECT " + expr.format(n=n) + " AS v"
    want = oracle.query(query).rows[0][0]
    c = pyodbc.connect(conn_str)
    try:
        got = c.cursor().execute(query).fetchone()[0]
    finally:
        c.close()
    assert "\0" not in got
    assert len(got) == len(want)
    assert got == want


def iusql_line(dsn: str, query: str) -> bytes:
    p = subprocess.run(["iusql", dsn, "-b", "-d|"], input=query.encode() + b"\n",
                       capture_output=True, timeout=120, check=True)
    return p.stdout.rstrip(b"\n")


# iusql reads each column with SQLGetData(SQL_C_WCHAR) into a buffer of 300
# units and a terminator, prints a value that fits as one byte per unit (the
# unit's low byte, up to the first that is zero) and nothing for one that
# does not fit. Its statement text must be ASCII: the characters are made by
# the server.
EURO, GRIN = "decode(unhex('E282AC'), 'UTF-8')", "decode(unhex('F09F9880'), 'UTF-8')"


@pytest.mark.parametrize("expr, fits", [
    ("repeat(chr(233), 300)", True),
    (f"concat(repeat(chr(233), 299), {EURO})", True),
    (f"concat('a', repeat({GRIN}, 149), 'b')", True),
    ("repeat(chr(233), 301)", False),
    (f"concat('a', repeat({GRIN}, 150))", False),
])
def test_iusql_narrows_wide_reads(dsn, oracle, expr, fits):
    query = "SELECT " + expr + " AS v, 'end' AS w"
    want = oracle.query(query).rows[0][0]
    printed = bytes(u & 0xFF for u in memoryview(want.encode("utf-16-le")).cast("H")).split(b"\0")[0]
    assert iusql_line(dsn, query) == (printed if fits else b"") + b"|end"
