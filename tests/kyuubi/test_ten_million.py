"""Ten million rows (seed.gen_10m: BIGINT, DOUBLE, DECIMAL(18,2), STRING,
DATE, TIMESTAMP) through isql, pyodbc, turbodbc and arrow-odbc, the driver
and the real Kyuubi gateway, checked against what Spark computes over the
same query: the exact row count, every column's non-NULL count and exact
aggregates of its values, and sampled rows compared cell by cell.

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
US_PER_DAY = 86_400_000_000
INTEGERS = ("TINYINT_TYPE", "SMALLINT_TYPE", "INT_TYPE", "BIGINT_TYPE")


def _wall_micros(t: datetime.datetime) -> int:
    """A timestamp's wall-clock time (as the application sees it, in the
    session time zone) in microseconds since 1970-01-01 00:00."""
    return ((t.toordinal() - EPOCH) * 86400 + t.hour * 3600 + t.minute * 60 + t.second) * 1_000_000 + t.microsecond


class Checksums:
    """What a client read, column by column: the non-NULL count and exact
    aggregates of the values, and the sampled rows.

      integer    sum
      double     sum of the doubles, correctly rounded
      decimal    sum of the unscaled values
      string     sum of the lengths in characters, sum of the CRC-32 of the UTF-8 bytes
      date       sum of the days since 1970-01-01
      timestamp  sum of the wall-clock microseconds since 1970-01-01 00:00
    """

    def __init__(self, columns: list[dict]):
        self.columns = columns
        self.types = [c["type"] for c in columns]
        self.rows = 0
        self.count = [0] * len(columns)
        self.sums = [[0, 0] for _ in columns]
        self.doubles: list[list] = [[] for _ in columns]  # chunks of the values, summed at the end
        self.decimals = [decimal.Decimal(0) for _ in columns]
        self.samples: list[list] = []
        self._sample_ids = set(SAMPLE_IDS)
        self._sample_array = pyarrow.array(SAMPLE_IDS, pyarrow.int64())

    # -- rows of Python values (pyodbc, isql)

    def add_rows(self, rows) -> None:
        for i, t in enumerate(self.types):
            values = [r[i] for r in rows if r[i] is not None]
            self.count[i] += len(values)
            s = self.sums[i]
            if t in INTEGERS:
                s[0] += sum(values)
            elif t == "DOUBLE_TYPE":
                self.doubles[i].append(array.array("d", values))
            elif t == "DECIMAL_TYPE":
                with decimal.localcontext(decimal.Context(prec=60)):
                    self.decimals[i] += sum(values, decimal.Decimal(0))
            elif t == "STRING_TYPE":
                s[0] += sum(map(len, values))
                s[1] += sum(zlib.crc32(v.encode()) for v in values)
            elif t == "DATE_TYPE":
                s[0] += sum(v.toordinal() for v in values) - EPOCH * len(values)
            elif t == "TIMESTAMP_TYPE":
                s[0] += sum(map(_wall_micros, values))
            else:
                raise AssertionError(f"no checksum for {t}")
        self.rows += len(rows)
        self.samples += [list(r) for r in rows if r[0] in self._sample_ids]

    # -- Arrow record batches (turbodbc, arrow-odbc)

    def add_arrow(self, batch) -> None:
        for i, t in enumerate(self.types):
            col = batch.column(i)
            valid = col.drop_null()
            self.count[i] += len(valid)
            s = self.sums[i]
            if t in INTEGERS:
                s[0] += pc.sum(valid.cast(pyarrow.int64())).as_py() or 0
            elif t == "DOUBLE_TYPE":
                self.doubles[i].append(valid.to_numpy(zero_copy_only=False))
            elif t == "DECIMAL_TYPE":
                if pyarrow.types.is_decimal(valid.type):
                    self.decimals[i] += pc.sum(valid).as_py() or 0
                else:
                    # turbodbc delivers a DECIMAL as a double: the nearest
                    # double of each value, its unscaled value restored.
                    unscaled = numpy.rint(valid.to_numpy(zero_copy_only=False) * 10 ** self.columns[i]["scale"])
                    self.decimals[i] += decimal.Decimal(int(unscaled.astype(numpy.int64).sum())).scaleb(
                        -self.columns[i]["scale"])
            elif t == "STRING_TYPE":
                s[0] += pc.sum(pc.utf8_length(valid)).as_py() or 0
                s[1] += sum(zlib.crc32(v.encode()) for v in valid.to_pylist())
            elif t == "DATE_TYPE":
                s[0] += pc.sum(valid.cast(pyarrow.int32()).cast(pyarrow.int64())).as_py() or 0
            elif t == "TIMESTAMP_TYPE":
                assert valid.type == pyarrow.timestamp("us"), valid.type
                us = valid.cast(pyarrow.int64()).to_numpy()
                # In two parts, each of whose sums stays inside 64 bits.
                s[0] += int((us // 1_000_000).sum()) * 1_000_000 + int((us % 1_000_000).sum())
            else:
                raise AssertionError(f"no checksum for {t}")
        self.rows += batch.num_rows
        picked = batch.filter(pc.is_in(batch.column(0), value_set=self._sample_array))
        self.samples += [list(r.values()) for r in picked.to_pylist()]

    def result(self) -> list[tuple]:
        out = []
        for i, t in enumerate(self.types):
            if t == "DOUBLE_TYPE":
                out.append((self.count[i], math.fsum(itertools.chain.from_iterable(self.doubles[i]))))
            elif t == "DECIMAL_TYPE":
                out.append((self.count[i], int(self.decimals[i].scaleb(self.columns[i]["scale"]))))
            elif t == "STRING_TYPE":
                out.append((self.count[i], self.sums[i][0], self.sums[i][1]))
            else:
                out.append((self.count[i], self.sums[i][0]))
        return out


def spark_checksums(oracle, columns: list[dict], query: str) -> tuple[int, list[tuple]]:
    """The row count and Checksums.result() of a query as Spark computes them."""
    parts = ["count(*)"]
    for c in columns:
        n, t = f"`{c['name']}`", c["type"]
        parts.append(f"count({n})")
        if t in INTEGERS:
            parts.append(f"CAST(sum(CAST({n} AS DECIMAL(38,0))) AS STRING)")
        elif t == "DOUBLE_TYPE":
            # Exact as long as every value has at most 10 decimal places.
            parts.append(f"CAST(sum(CAST({n} AS DECIMAL(38,10))) AS STRING)")
        elif t == "DECIMAL_TYPE":
            parts.append(f"CAST(sum(CAST({n} AS DECIMAL(38,{c['scale']}))) AS STRING)")
        elif t == "STRING_TYPE":
            parts += [f"sum(char_length({n}))", f"sum(crc32(CAST({n} AS BINARY)))"]
        elif t == "DATE_TYPE":
            parts.append(f"sum(unix_date({n}))")
        elif t == "TIMESTAMP_TYPE":
            # The wall clock of the session time zone, read as if it were UTC.
            parts.append(f"CAST(sum(CAST(unix_micros(from_utc_timestamp({n}, '{env.SESSION_TIME_ZONE}')) "
                         f"AS DECIMAL(38,0))) AS STRING)")
        else:
            raise AssertionError(f"no checksum for {t}")
    row = oracle.query(f"SELECT {', '.join(parts)} FROM ({query}) q").rows[0]
    out, k = [], 1
    for c in columns:
        t = c["type"]
        count, agg = row[k], row[k + 1]
        k += 2
        if t == "DOUBLE_TYPE":
            out.append((count, float(decimal.Decimal(agg or 0))))
        elif t == "DECIMAL_TYPE":
            out.append((count, int(decimal.Decimal(agg or 0).scaleb(c["scale"]))))
        elif t == "STRING_TYPE":
            out.append((count, agg or 0, row[k] or 0))
            k += 1
        else:
            out.append((count, int(agg or 0)))
    return row[0], out


@pytest.fixture(scope="module")
def expected(oracle):
    columns = oracle.query(f"{QUERY} LIMIT 0").columns
    rows, sums = spark_checksums(oracle, columns, QUERY)
    assert rows == ROWS
    return columns, sums, oracle.query(SAMPLE_QUERY)


# -- the clients

def _isql_value(text: str, t: str):
    if text == "":
        return None
    if t in INTEGERS:
        return int(text)
    if t == "DOUBLE_TYPE":
        return float(text)
    if t == "DECIMAL_TYPE":
        return decimal.Decimal(text)
    if t == "DATE_TYPE":
        return datetime.date.fromisoformat(text)
    if t == "TIMESTAMP_TYPE":
        return datetime.datetime.fromisoformat(text)
    return text


def read_isql(dsn, sums, before):
    script = "".join(s + "\n" for s in before + [QUERY])
    p = subprocess.Popen(["isql", dsn, "-b", "-d|"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE)
    p.stdin.write(script.encode())
    p.stdin.close()
    types = sums.types
    lines = p.stdout
    for _ in before:
        lines.readline()  # the setting's one row
    rows = []
    for line in lines:
        # No value of this result holds the delimiter or a line break.
        rows.append([_isql_value(v, t) for v, t in zip(line.decode("utf-8").rstrip("\n").split("|"), types)])
        if len(rows) == 10000:
            sums.add_rows(rows)
            rows = []
    sums.add_rows(rows)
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
            sums.add_rows(rows)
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
