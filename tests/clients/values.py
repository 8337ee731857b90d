"""Comparison of client values with the oracle's normalised cells."""
from __future__ import annotations

import datetime
import decimal
import math
import struct


# Every seed table the client tests read, except seed.all_types and
# seed.big_strings, whose queries depend on what the client can hold.
SEED_TABLE_QUERIES = [
    "SELECT * FROM seed.wide_table ORDER BY id",
    "SELECT * FROM seed.items ORDER BY id",
    "SELECT * FROM seed_alt.items ORDER BY id",
    "SELECT * FROM seed_alt.v_items ORDER BY id",
    "SELECT * FROM seed.v_all_types ORDER BY id",
    "SELECT * FROM seed.odd_names ORDER BY 1",
]

# DECIMAL columns whose scale equals their precision, with their extreme
# negative values: the driver delivers these without the leading zero
# ("-.9"), so each text fits the display size, precision + 2.
NEGATIVE_FRACTIONS_QUERY = (
    "SELECT id, CAST(a AS DECIMAL(38,38)) AS d38, CAST(b AS DECIMAL(1,1)) AS d1 FROM VALUES "
    "(1, '-0.99999999999999999999999999999999999999', '-0.9'), "
    "(2, '-0.00000000000000000000000000000000000001', '-0.1'), "
    "(3, '0.99999999999999999999999999999999999999', '0.9'), "
    "(4, '0.00000000000000000000000000000000000001', '0.0'), "
    "(5, NULL, NULL) AS t(id, a, b) ORDER BY id")


def _double(o):
    if isinstance(o, str):
        return {"NaN": math.nan, "Infinity": math.inf, "-Infinity": -math.inf}[o]
    return float(o)


def same(value, column: dict, expected) -> bool:
    """True when a value read by a client equals the oracle's cell of that
    column (column type by its TTypeId name)."""
    if expected is None or value is None:
        return expected is None and value is None
    t = column["type"]
    if t == "BOOLEAN_TYPE":
        return bool(value) is expected
    if t in ("TINYINT_TYPE", "SMALLINT_TYPE", "INT_TYPE", "BIGINT_TYPE"):
        return int(value) == expected
    if t in ("FLOAT_TYPE", "DOUBLE_TYPE"):
        e = _double(expected)
        v = float(value)
        if math.isnan(e):
            return math.isnan(v)
        return v == e and math.copysign(1, v) == math.copysign(1, e)
    if t == "DECIMAL_TYPE":
        return decimal.Decimal(str(value)) == decimal.Decimal(expected)
    if t == "DATE_TYPE":
        return isinstance(value, datetime.date) and value.isoformat() == expected
    if t == "TIMESTAMP_TYPE":
        return value == datetime.datetime.fromisoformat(expected)
    if t == "BINARY_TYPE":
        return bytes(value).hex() == expected
    return value == expected


def mismatches(rows, result) -> list:
    """Every (row, column name, client value, oracle cell) that differs."""
    out = []
    if len(rows) != len(result.rows):
        return [("row count", len(rows), len(result.rows))]
    for i, (got, want) in enumerate(zip(rows, result.rows)):
        for col, g, w in zip(result.columns, got, want):
            if not same(g, col, w):
                out.append((i, col["name"], g, w))
    return out


def as_float32(rows: list[list], columns: list[dict]) -> list[list]:
    """FLOAT cells rounded to single precision, the precision of the value.
    (The thrift format carries a FLOAT as the double of Java's shortest text of
    it, the Arrow format as the float itself, which the driver renders with the
    fewest of 6 to 9 digits that give it back: 2^-149 is 1.4E-45 in one,
    1.4013e-45 in the other, the same float.)"""
    floats = [i for i, c in enumerate(columns) if c["type"] == "FLOAT_TYPE"]
    for row in rows:
        for i in floats:
            if isinstance(row[i], float):
                row[i] = struct.unpack("f", struct.pack("f", row[i]))[0]
    return rows
