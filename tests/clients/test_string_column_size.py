"""The column size reported for STRING (connection key StringColumnSize,
default 1024) and the clients that size their buffers from it, against the
real Spark Thrift Server: seed.big_strings (values of 120 000 to 1 048 576
characters) read whole by arrow-odbc (with max_text_size bounding its
buffers) and by turbodbc once the size is raised, compared with the oracle.
"""
from __future__ import annotations

import arrow_odbc
import pyodbc
import pytest
import turbodbc

from values import mismatches

BIG = "SELECT id, s FROM seed.big_strings ORDER BY id"


@pytest.mark.parametrize("keys, size", [
    ("", 1024),
    (";StringColumnSize=1", 1),
    (";StringColumnSize=65536", 65536),
    (";StringColumnSize=2147483647", 2147483647),
    (";StringColumnSize=0", 1024),  # out of range: the default stays
])
def test_string_column_size_is_described(conn_str, keys, size):
    c = pyodbc.connect(conn_str + keys)
    try:
        # Only STRING follows the key: VARCHAR, CHAR and ARRAY keep their sizes.
        cur = c.cursor().execute(
            "SELECT c_string, c_varchar, c_char, c_array, c_int FROM seed.all_types WHERE id = 3")
        assert [(d[0], d[3]) for d in cur.description] == [
            ("c_string", size), ("c_varchar", 4000), ("c_char", 255), ("c_array", 4000), ("c_int", 10)]
        assert cur.fetchall()[0][0] == "Grüße 日本語 😀🎉"
    finally:
        c.close()


def test_arrow_odbc_reads_big_strings_whole(dsn, oracle):
    want = oracle.query(BIG)
    reader = arrow_odbc.read_arrow_batches_from_odbc(
        BIG, f"DSN={dsn};StringColumnSize=2147483647", batch_size=2, max_text_size=1048576)
    rows = []
    for batch in reader:
        rows.extend([list(r.values()) for r in batch.to_pylist()])
    assert mismatches(rows, want) == []


@pytest.mark.parametrize("prefer_unicode", [False, True])
def test_turbodbc_reads_big_strings_whole(dsn, oracle, prefer_unicode):
    want = oracle.query(BIG)
    c = turbodbc.connect(connection_string=f"DSN={dsn};StringColumnSize=1048576",
                         turbodbc_options=turbodbc.make_options(prefer_unicode=prefer_unicode))
    try:
        cur = c.cursor()
        cur.execute(BIG)
        assert mismatches([list(r) for r in cur.fetchall()], want) == []
    finally:
        c.close()
