"""arrow-odbc (row arrays with column-wise binding, buffers sized from the
reported column sizes) against the driver and the real Spark Thrift Server,
through the registered data source.

arrow-odbc connects with SQLDriverConnect, sets SQL_ATTR_PARAMSET_SIZE to 1
before every query, executes with SQLExecDirect, describes every column with
SQLDescribeCol (and SQLColAttribute for the display size of text columns),
binds one buffer per column with SQLBindCol, sets SQL_ATTR_ROW_BIND_TYPE,
SQL_ATTR_ROW_ARRAY_SIZE and SQL_ATTR_ROWS_FETCHED_PTR, and fetches whole
row arrays with SQLFetch. Text buffers hold four bytes per character of the
reported column size (STRING 1024: 4096 bytes), binary buffers the column
size in bytes; a longer value is not cut: arrow-odbc stops with its
truncation error, naming the length the driver indicated.
"""
from __future__ import annotations

import math
import struct

import arrow_odbc
import pytest

from values import NEGATIVE_FRACTIONS_QUERY, SEED_TABLE_QUERIES, mismatches

SEED_QUERIES = (["SELECT * FROM seed.all_types ORDER BY id"] + SEED_TABLE_QUERIES +
                ["SELECT id, n_chars FROM seed.big_strings ORDER BY id"])

TRUNCATED = ("A value (at least one) is too large to be written into the allocated "
             "buffer without truncation. Size in bytes indicated by ODBC driver: ")


def _as_float32(x: float) -> float:
    return struct.unpack("f", struct.pack("f", x))[0]


def _with_float_cells_as_float32(result):
    """FLOAT columns arrive as Arrow float32: the oracle's cells (the double
    of Java's decimal text of the float) rounded back to float32."""
    floats = [i for i, c in enumerate(result.columns) if c["type"] == "FLOAT_TYPE"]
    for row in result.rows:
        for i in floats:
            if isinstance(row[i], (int, float)) and not math.isnan(row[i]):
                row[i] = _as_float32(row[i])
    return result


def _read(dsn: str, query: str, **options):
    reader = arrow_odbc.read_arrow_batches_from_odbc(query, f"DSN={dsn}", **options)
    names = reader.schema.names
    batches = list(reader)
    rows = [list(r.values()) for b in batches for r in b.to_pylist()]
    return names, batches, rows


@pytest.mark.parametrize("batch_size, encoding", [
    (65535, arrow_odbc.TextEncoding.AUTO),
    (2, arrow_odbc.TextEncoding.AUTO),
    (2, arrow_odbc.TextEncoding.UTF16),
], ids=["one_batch", "batches_of_2", "batches_of_2_utf16"])
@pytest.mark.parametrize("query", SEED_QUERIES)
def test_batches_equal_oracle(dsn, oracle, query, batch_size, encoding):
    """UTF-8 text is bound as SQL_C_CHAR, UTF-16 text as SQL_C_WCHAR."""
    want = _with_float_cells_as_float32(oracle.query(query))
    names, batches, rows = _read(dsn, query, batch_size=batch_size,
                                 payload_text_encoding=encoding)
    assert names == want.names
    assert mismatches(rows, want) == []
    assert [b.num_rows for b in batches] == [
        min(batch_size, len(want.rows) - i) for i in range(0, len(want.rows), batch_size)]


@pytest.mark.parametrize("batch_size, encoding", [
    (65535, arrow_odbc.TextEncoding.AUTO),
    (2, arrow_odbc.TextEncoding.UTF16),
], ids=["one_batch", "batches_of_2_utf16"])
def test_negative_fractions_equal_oracle(dsn, oracle, batch_size, encoding):
    """DECIMAL(38,38) and DECIMAL(1,1) arrive as Arrow decimals, read from
    text buffers of precision + 2 characters: the extreme negative values
    fit and read as Spark's."""
    want = oracle.query(NEGATIVE_FRACTIONS_QUERY)
    _, batches, rows = _read(dsn, NEGATIVE_FRACTIONS_QUERY, batch_size=batch_size,
                             payload_text_encoding=encoding)
    assert [str(t) for t in batches[0].schema.types][1:] == ["decimal128(38, 38)", "decimal128(1, 1)"]
    assert mismatches(rows, want) == []


def test_sequential_fetch_equals_oracle(dsn, oracle):
    query = "SELECT * FROM seed.all_types ORDER BY id"
    want = _with_float_cells_as_float32(oracle.query(query))
    _, _, rows = _read(dsn, query, batch_size=3, fetch_concurrently=False)
    assert mismatches(rows, want) == []


@pytest.mark.parametrize("query, value, indicated", [
    ("SELECT repeat('x', 4096)", "x" * 4096, None),
    ("SELECT repeat('😀', 1024)", "😀" * 1024, None),
    ("SELECT repeat('x', 4097)", None, 4097),
    ("SELECT repeat('😀', 1025)", None, 4100),
    ("SELECT unhex(repeat('ab', 1024))", b"\xab" * 1024, None),
    ("SELECT unhex(repeat('ab', 1025))", None, 1025),
])
def test_buffer_limits_of_string_and_binary_columns(dsn, query, value, indicated):
    """STRING and BINARY report column size 1024: text up to 4096 UTF-8 bytes
    and binary up to 1024 bytes arrive whole, one byte more stops the read."""
    if indicated is None:
        _, _, rows = _read(dsn, query)
        assert rows == [[value]]
    else:
        with pytest.raises(arrow_odbc.Error) as e:
            _read(dsn, query)
        assert str(e.value).endswith(TRUNCATED + f"Some({indicated})")


@pytest.mark.parametrize("options, indicated", [
    ({}, 120000),
    ({"batch_size": 1}, 120000),
    ({"fetch_concurrently": False}, 120000),
    ({"max_text_size": 2_000_000}, 120000),
    ({"payload_text_encoding": arrow_odbc.TextEncoding.UTF16}, 240000),
    ({"payload_text_encoding": arrow_odbc.TextEncoding.UTF16, "max_text_size": 2_000_000},
     240000),
], ids=["default", "batch_1", "sequential", "max_text_size", "utf16", "utf16_max_text_size"])
def test_big_strings_stop_with_truncation_error(dsn, options, indicated):
    """seed.big_strings holds values of 120 000 to 1 048 576 characters. No
    arrow-odbc option raises the buffer above the reported column size
    (max_text_size only lowers it), so every read stops at the first row with
    the full length the driver indicated (bytes of UTF-8, or of UTF-16 for
    the wide encoding); no value is returned, cut or otherwise."""
    reader = arrow_odbc.read_arrow_batches_from_odbc(
        "SELECT * FROM seed.big_strings ORDER BY id", f"DSN={dsn}", **options)
    got = []
    with pytest.raises(arrow_odbc.Error) as e:
        for batch in reader:
            got.extend(batch.column("s").to_pylist())
    assert str(e.value).endswith(TRUNCATED + f"Some({indicated})")
    assert got == []


def test_big_strings_read_in_slices_equal_oracle(dsn, oracle):
    """The way a user reads the long values with arrow-odbc: slices no longer
    than the reported column size, joined afterwards."""
    query = ("SELECT id, pos, substr(s, pos, 1024) FROM seed.big_strings "
             "LATERAL VIEW explode(sequence(1, n_chars, 1024)) AS pos ORDER BY id, pos")
    want = oracle.query(query)
    _, _, rows = _read(dsn, query, batch_size=500)
    assert mismatches(rows, want) == []
    joined = {}
    for i, _, piece in rows:
        joined[i] = joined.get(i, "") + piece
    assert joined == {1: "abcdefghij" * 12000, 2: "é😀" * 30000, 3: "x" * 1048576}
