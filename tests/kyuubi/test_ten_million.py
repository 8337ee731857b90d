"""Ten million rows (seed.gen_10m: BIGINT, DOUBLE, DECIMAL(18,2), STRING,
DATE, TIMESTAMP) through isql, pyodbc, turbodbc and arrow-odbc, the driver
and the real Kyuubi gateway, checked against what Spark computes over the
same query: the exact row count; every column's non-NULL count, exact
aggregates of its values and of them weighted by their row's key (so that a
value in the wrong row shows too); and sampled rows compared cell by cell.

Each client reads the whole result once, in a Latin square over result
format and transport, so every client, both result formats and both
transports carry the ten million rows at least once without running the
whole matrix."""
from __future__ import annotations

import array
import datetime
import decimal
import itertools
import math
import operator
import random
import subprocess
import zlib

import arrow_odbc
import numpy
import pyarrow
import pyarrow.compute as pc
import pyodbc
import pytest
import turbodbc

import sparkenv as env
from values import mismatches

QUERY = "SELECT * FROM seed.gen_10m"
ROWS = 10_000_000
# The rows compared cell by cell: both ends, the first NULLs of c_double
# (every 97th) and c_string (every 101st), batch and partition borders, and a
# few drawn at random (the same ones every run).
SAMPLE_IDS = sorted({0, 1, 96, 97, 101, 9797, 9999, 10000, 10001, 499999, 500000, 4999999, 5000000,
                     9999998, 9999999} | set(random.Random(17).sample(range(ROWS), 8)))
SAMPLE_QUERY = f"SELECT * FROM ({QUERY}) q WHERE c_bigint IN ({', '.join(map(str, SAMPLE_IDS))}) ORDER BY c_bigint"

# In the thrift result format the driver asks nothing about collection, and
# the engine then collects the whole result in its driver JVM before the
# first batch (about 5 GB for these rows); the sessions reading the thrift
# format ask for a partition at a time themselves, as the driver does for
# Arrow.
INCREMENTAL = "SET kyuubi.operation.incremental.collect=true"

# (client, result format, endpoint)
CASES = [
    ("isql", "arrow", "binary"),
    ("pyodbc", "thrift", "http"),
    ("turbodbc", "arrow", "http"),
    ("arrow-odbc", "thrift", "binary"),
]

EPOCH = datetime.date(1970, 1, 1).toordinal()
INTEGERS = ("TINYINT_TYPE", "SMALLINT_TYPE", "INT_TYPE", "BIGINT_TYPE")
MOD = 1 << 64
# The weight of a row in the paired sums: its key (the first column) modulo
# this prime, plus one.
PAIR_PRIME = 1009


def _wall_micros(t: datetime.datetime) -> int:
    """A timestamp's wall-clock time (as the application sees it, in the
    session time zone) in microseconds since 1970-01-01 00:00."""
    return ((t.toordinal() - EPOCH) * 86400 + t.hour * 3600 + t.minute * 60 + t.second) * 1_000_000 + t.microsecond


def _images(values: list, t: str, scale: int):
    """The integer images of Python values without NULLs."""
    if t in INTEGERS:
        return values
    if t == "DOUBLE_TYPE":
        return map(math.floor, values)
    if t == "DECIMAL_TYPE":
        return map(int, map(operator.methodcaller("scaleb", scale), values))
    if t == "STRING_TYPE":
        return map(zlib.crc32, map(str.encode, values))
    if t == "DATE_TYPE":
        return (d - EPOCH for d in map(datetime.date.toordinal, values))
    if t == "TIMESTAMP_TYPE":
        return map(_wall_micros, values)
    raise AssertionError(f"no checksum for {t}")


def _arrow_image(valid, t: str, scale: int):
    """The integer images of an Arrow array without NULLs, as uint64 (modulo 2^64)."""
    if t in INTEGERS:
        return valid.cast(pyarrow.int64()).to_numpy().astype(numpy.uint64)
    if t == "DATE_TYPE":
        return valid.cast(pyarrow.int32()).to_numpy().astype(numpy.int64).astype(numpy.uint64)
    if t == "DOUBLE_TYPE":
        return numpy.floor(valid.to_numpy()).astype(numpy.int64).astype(numpy.uint64)
    if t == "DECIMAL_TYPE":
        if pyarrow.types.is_decimal128(valid.type):
            # The low 64 bits of each 128-bit unscaled value.
            words = numpy.frombuffer(valid.buffers()[1], dtype=numpy.uint64)
            return words[2 * valid.offset:2 * (valid.offset + len(valid)):2]
        # turbodbc delivers a DECIMAL as the nearest double of each value.
        return numpy.rint(valid.to_numpy() * 10 ** scale).astype(numpy.int64).astype(numpy.uint64)
    if t == "STRING_TYPE":
        return numpy.fromiter((zlib.crc32(v.encode()) for v in valid.to_pylist()), numpy.uint64, len(valid))
    if t == "TIMESTAMP_TYPE":
        assert valid.type == pyarrow.timestamp("us"), valid.type
        return valid.cast(pyarrow.int64()).to_numpy().astype(numpy.uint64)
    raise AssertionError(f"no checksum for {t}")


class Checksums:
    """What a client read: the row count; per column the non-NULL count, the
    sum of the integer images of its values and their sum weighted by the
    row's key (the first column), which ties each value to its row (both
    modulo 2^64); the correctly rounded sum of a DOUBLE column and the sum of
    the lengths of a STRING column; and the sampled rows. Integer images:

      integer    the value
      double     its floor
      decimal    the unscaled value
      string     the CRC-32 of its UTF-8 bytes
      date       days since 1970-01-01
      timestamp  wall-clock microseconds since 1970-01-01 00:00
    """

    def __init__(self, columns: list[dict]):
        assert columns[0]["type"] in INTEGERS
        self.columns = columns
        self.types = [c["type"] for c in columns]
        self.scales = [c.get("scale", 0) for c in columns]
        self.rows = 0
        self.count = [0] * len(columns)
        self.sums = [0] * len(columns)
        self.paired = [0] * len(columns)
        self.lengths = [0] * len(columns)
        self.doubles: list[list] = [[] for _ in columns]  # chunks of the values, summed at the end
        self.samples: list[list] = []
        self._sample_ids = set(SAMPLE_IDS)
        self._sample_array = pyarrow.array(SAMPLE_IDS, pyarrow.int64())

    # -- rows of Python values (pyodbc, isql)

    def add_columns(self, columns: list) -> None:
        """One batch of Python values (None for NULL), column by column."""
        weights = [k % PAIR_PRIME + 1 for k in columns[0]]
        for i, t in enumerate(self.types):
            col = columns[i]
            if None in col:
                w = list(itertools.compress(weights, [v is not None for v in col]))
                col = [v for v in col if v is not None]
            else:
                w = weights
            images = list(_images(col, t, self.scales[i]))
            self.count[i] += len(col)
            self.sums[i] += sum(images)
            self.paired[i] += sum(map(operator.mul, w, images))
            if t == "DOUBLE_TYPE":
                self.doubles[i].append(array.array("d", col))
            elif t == "STRING_TYPE":
                self.lengths[i] += sum(map(len, col))
        self.rows += len(columns[0])
        self.samples += [[c[j] for c in columns] for j, k in enumerate(columns[0]) if k in self._sample_ids]

    # -- Arrow record batches (turbodbc, arrow-odbc)

    def add_arrow(self, batch) -> None:
        if isinstance(batch, pyarrow.Table):
            for b in batch.to_batches():
                self.add_arrow(b)
            return
        keys = batch.column(0)
        all_weights = (keys.cast(pyarrow.int64()).to_numpy() % PAIR_PRIME + 1).astype(numpy.uint64)
        for i, t in enumerate(self.types):
            col = batch.column(i)
            valid = col.drop_null()
            weights = all_weights[col.is_valid().to_numpy(zero_copy_only=False)]
            images = _arrow_image(valid, t, self.scales[i])
            self.count[i] += len(valid)
            self.sums[i] += int(images.sum(dtype=numpy.uint64))
            self.paired[i] += int((weights * images).sum(dtype=numpy.uint64))
            if t == "DOUBLE_TYPE":
                self.doubles[i].append(valid.to_numpy())
            elif t == "STRING_TYPE":
                self.lengths[i] += pc.sum(pc.utf8_length(valid)).as_py() or 0
        self.rows += batch.num_rows
        picked = batch.filter(pc.is_in(keys, value_set=self._sample_array))
        self.samples += [list(r.values()) for r in picked.to_pylist()]

    def result(self) -> list[tuple]:
        out = []
        for i, t in enumerate(self.types):
            r = (self.count[i], self.sums[i] % MOD, self.paired[i] % MOD)
            if t == "DOUBLE_TYPE":
                r += (math.fsum(itertools.chain.from_iterable(self.doubles[i])),)
            elif t == "STRING_TYPE":
                r += (self.lengths[i],)
            out.append(r)
        return out


def _spark_image(n: str, t: str, scale: int) -> str:
    if t in INTEGERS:
        return n
    if t == "DOUBLE_TYPE":
        return f"floor({n})"
    if t == "DECIMAL_TYPE":
        return f"{n} * {10 ** scale}"
    if t == "STRING_TYPE":
        return f"crc32(CAST({n} AS BINARY))"
    if t == "DATE_TYPE":
        return f"unix_date({n})"
    if t == "TIMESTAMP_TYPE":
        # The wall clock of the session time zone, read as if it were UTC.
        return f"unix_micros(from_utc_timestamp({n}, '{env.SESSION_TIME_ZONE}'))"
    raise AssertionError(f"no checksum for {t}")


def spark_checksums(oracle, columns: list[dict], query: str) -> tuple[int, list[tuple]]:
    """The row count and Checksums.result() of a query as Spark computes them
    (exactly, in DECIMAL(38,0))."""
    key = f"CAST(pmod(`{columns[0]['name']}`, {PAIR_PRIME}) + 1 AS DECIMAL(38,0))"
    parts = ["count(*)"]
    for c in columns:
        n, t = f"`{c['name']}`", c["type"]
        image = f"CAST({_spark_image(n, t, c.get('scale', 0))} AS DECIMAL(38,0))"
        parts += [f"count({n})", f"CAST(sum({image}) AS STRING)", f"CAST(sum({key} * {image}) AS STRING)"]
        if t == "DOUBLE_TYPE":
            # Exact as long as every value has at most 10 decimal places.
            parts.append(f"CAST(sum(CAST({n} AS DECIMAL(38,10))) AS STRING)")
        elif t == "STRING_TYPE":
            parts.append(f"sum(char_length({n}))")
    row = oracle.query(f"SELECT {', '.join(parts)} FROM ({query}) q").rows[0]
    out, k = [], 1
    for c in columns:
        r = (row[k], int(row[k + 1] or 0) % MOD, int(row[k + 2] or 0) % MOD)
        k += 3
        if c["type"] == "DOUBLE_TYPE":
            r += (float(decimal.Decimal(row[k] or 0)),)
            k += 1
        elif c["type"] == "STRING_TYPE":
            r += (row[k] or 0,)
            k += 1
        out.append(r)
    return row[0], out


@pytest.fixture(scope="module")
def expected(oracle):
    columns = oracle.query(f"{QUERY} LIMIT 0").columns
    rows, sums = spark_checksums(oracle, columns, QUERY)
    assert rows == ROWS
    return columns, sums, oracle.query(SAMPLE_QUERY)


# -- the clients

# What turns isql's text of a value into the Python value, by column type.
ISQL_VALUE = {"DOUBLE_TYPE": float, "DECIMAL_TYPE": decimal.Decimal, "DATE_TYPE": datetime.date.fromisoformat,
              "TIMESTAMP_TYPE": datetime.datetime.fromisoformat, "STRING_TYPE": str,
              **{t: int for t in INTEGERS}}


def read_isql(dsn, sums, before):
    script = "".join(s + "\n" for s in before + [QUERY])
    p = subprocess.Popen(["isql", dsn, "-b", "-d|"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(script.encode())
    p.stdin.close()
    values = [ISQL_VALUE[t] for t in sums.types]
    lines = p.stdout
    for _ in before:
        lines.readline()  # the setting's one row
    while batch := list(itertools.islice(lines, 10000)):
        # No value of this result holds the delimiter or a line break; an
        # empty field is a NULL (no text of this result is empty).
        texts = zip(*(line.decode("utf-8").rstrip("\n").split("|") for line in batch))
        sums.add_columns([[f(x) if x else None for x in col] for f, col in zip(values, texts)])
    err = p.stderr.read().decode(errors="replace")
    assert p.wait(60) == 0 and "[ISQL]ERROR" not in err, err


def read_pyodbc(dsn, sums, before):
    c = pyodbc.connect(f"DSN={dsn}")
    try:
        cur = c.cursor()
        for s in before:
            cur.execute(s)
            assert [tuple(r) for r in cur.fetchall()] == [tuple(s.split(" ", 1)[1].split("="))]
        cur.execute(QUERY)
        while rows := cur.fetchmany(10000):
            sums.add_columns(list(zip(*rows)))
    finally:
        c.close()


def read_turbodbc(dsn, sums, before):
    c = turbodbc.connect(dsn=dsn)
    try:
        cur = c.cursor()
        for s in before:
            cur.execute(s)
            cur.fetchall()
        cur.execute(QUERY)
        for batch in cur.fetcharrowbatches():
            sums.add_arrow(batch)
    finally:
        c.close()


def read_arrow_odbc(dsn, sums, before):
    c = arrow_odbc.connect(f"DSN={dsn}")
    for s in before:
        c.execute(s)
    for batch in c.read_arrow_batches(QUERY, batch_size=10000):
        sums.add_arrow(batch)


READERS = {"isql": read_isql, "pyodbc": read_pyodbc, "turbodbc": read_turbodbc, "arrow-odbc": read_arrow_odbc}


@pytest.mark.parametrize("client, fmt, endpoint", CASES, ids=[f"{c}-{f}-{e}" for c, f, e in CASES])
def test_ten_million_rows_equal_spark(dsn_of, expected, client, fmt, endpoint):
    columns, want, want_samples = expected
    sums = Checksums(columns)
    READERS[client](dsn_of(endpoint, fmt), sums, [INCREMENTAL] if fmt == "thrift" else [])
    assert sums.rows == ROWS
    got = sums.result()
    assert [(c["name"], g) for c, g, w in zip(columns, got, want) if g != w] == [], \
        f"client {got}\nSpark  {want}"
    assert mismatches(sorted(sums.samples, key=lambda r: r[0]), want_samples) == []
