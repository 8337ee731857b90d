"""Python contenders of bench/run-peers: pyodbc (fetchmany through the
unixODBC driver manager and the driver), turbodbc (fetchallarrow) and PyHive.
Each reads every value of every row and prints one JSON object with the row
count, per-column checksums and timings (checksums as bench/jdbc/Fetch.java).

  py_clients.py pyodbc|turbodbc CONNECT_STRING QUERY BATCH
  py_clients.py pyhive HOST PORT QUERY BATCH
  py_clients.py pyodbc|pyhive ... --select1 N      (QUERY and BATCH left out)
"""
import datetime
import decimal
import json
import statistics
import sys
import time

EPOCH_DAYS = datetime.date(1970, 1, 1).toordinal()


def wrap64(v):
    v &= (1 << 64) - 1
    return v - (1 << 64) if v >= 1 << 63 else v


def kind_of(type_code, scale):
    """The checksum kind of a column from its DB-API description."""
    t = type_code if isinstance(type_code, str) else getattr(type_code, "__name__", str(type_code))
    t = t.upper()
    if t in ("INT", "BIGINT_TYPE", "INT_TYPE", "SMALLINT_TYPE", "TINYINT_TYPE"):
        return ("int", 0)
    if t in ("FLOAT", "DOUBLE_TYPE", "FLOAT_TYPE"):
        return ("float", 0)
    if t in ("DECIMAL", "DECIMAL_TYPE"):
        return ("decimal", scale or 0)
    if t in ("DATE", "DATE_TYPE"):
        return ("date", 0)
    if t in ("DATETIME", "TIMESTAMP_TYPE"):
        return ("timestamp", 0)
    return ("string", 0)


def as_int(kind, scale, v):
    if kind == "int":
        return int(v)
    if kind == "decimal":
        d = decimal.Decimal(v)
        # Without a scale in the description, the value's own (the server
        # renders decimals with all their scale digits).
        return int(d.scaleb(scale if scale > 0 else -d.as_tuple().exponent))
    if kind == "date":
        if isinstance(v, str):
            v = datetime.date.fromisoformat(v)
        return v.toordinal() - EPOCH_DAYS
    if kind == "timestamp":
        if isinstance(v, str):
            v = datetime.datetime.fromisoformat(v)
        return ((v.toordinal() - EPOCH_DAYS) * 86400 + v.hour * 3600 + v.minute * 60 + v.second) * 1000000 \
            + v.microsecond
    return len(v)


class Sums:
    def __init__(self, kinds):
        self.kinds = kinds
        self.count = [0] * len(kinds)
        self.sum = [0.0 if k == "float" else 0 for k, _ in kinds]

    def add_rows(self, rows):
        kinds, count, sums = self.kinds, self.count, self.sum
        for i, (kind, scale) in enumerate(kinds):
            c, s = 0, sums[i]
            if kind == "float":
                for r in rows:
                    v = r[i]
                    if v is not None:
                        c += 1
                        s += v
            elif kind == "int":
                for r in rows:
                    v = r[i]
                    if v is not None:
                        c += 1
                        s += v
            else:
                for r in rows:
                    v = r[i]
                    if v is not None:
                        c += 1
                        s += as_int(kind, scale, v)
            count[i] += c
            sums[i] = s

    def result(self):
        return [[c, "%.17g" % s if k == "float" else wrap64(s)]
                for c, s, (k, _) in zip(self.count, self.sum, self.kinds)]


def fetch_dbapi(cursor, query, batch, scale_of):
    t0 = time.perf_counter()
    cursor.execute(query)
    kinds = [kind_of(d[1], scale_of(d)) for d in cursor.description]
    sums = Sums(kinds)
    rows, first = 0, None
    while True:
        chunk = cursor.fetchmany(batch)
        if not chunk:
            break
        if first is None:
            first = time.perf_counter() - t0
        rows += len(chunk)
        sums.add_rows(chunk)
    total = time.perf_counter() - t0
    return {"rows": rows, "checksums": sums.result(), "first_row_s": first or total, "fetch_s": total}


def decimal_scales(connstr, query):
    """The scale of each DECIMAL column of the query's result (None for the
    other columns), from the driver's description of an empty result:
    turbodbc delivers DECIMAL columns of up to 18 digits as doubles and
    describes no scale."""
    import pyodbc
    conn = pyodbc.connect(connstr, autocommit=True)
    try:
        cur = conn.cursor()
        cur.execute("SELECT * FROM (%s) q LIMIT 0" % query)
        return [d[5] if d[1] is decimal.Decimal else None for d in cur.description]
    finally:
        conn.close()


def fetch_turbodbc(cursor, query, scales):
    import pyarrow as pa
    import pyarrow.compute as pc
    t0 = time.perf_counter()
    cursor.execute(query)
    table = cursor.fetchallarrow()
    first = total = time.perf_counter() - t0
    out = []
    for col, scale in zip(table.columns, scales):
        t = col.type
        nn = len(col) - col.null_count
        if pa.types.is_floating(t) and scale is not None:
            # A decimal read as a double: its scaled integer, as the others report.
            scaled = pc.cast(pc.round(pc.multiply(col, float(10 ** scale))), pa.int64())
            out.append([nn, wrap64(pc.sum(scaled).as_py() or 0)])
        elif pa.types.is_floating(t):
            out.append([nn, "%.17g" % (pc.sum(col).as_py() or 0.0)])
        elif pa.types.is_integer(t):
            out.append([nn, wrap64(pc.sum(col).as_py() or 0)])
        elif pa.types.is_date(t):
            out.append([nn, wrap64(pc.sum(col.cast(pa.int32())).as_py() or 0)])
        elif pa.types.is_timestamp(t):
            out.append([nn, wrap64(pc.sum(col.cast(pa.timestamp("us")).cast(pa.int64())).as_py() or 0)])
        else:
            lengths = pc.utf8_length(col) if pa.types.is_string(t) else pc.binary_length(col)
            out.append([nn, wrap64(pc.sum(lengths).as_py() or 0)])
    return {"rows": table.num_rows, "checksums": out, "first_row_s": first, "fetch_s": total}


def select1(cursor_factory, close, n):
    warm, cold = [], []
    conn, cur = cursor_factory()
    for i in range(n + 3):
        t0 = time.perf_counter()
        cur.execute("SELECT 1")
        assert cur.fetchall()[0][0] == 1
        if i >= 3:
            warm.append(time.perf_counter() - t0)
    close(conn, cur)
    for _ in range(n):
        t0 = time.perf_counter()
        conn, cur = cursor_factory()
        cur.execute("SELECT 1")
        cur.fetchall()
        close(conn, cur)
        cold.append(time.perf_counter() - t0)
    return {"select1_s": statistics.median(warm), "select1_connect_s": statistics.median(cold)}


def main(argv):
    client = argv[0]
    if client == "pyhive":
        from pyhive import hive
        host, port = argv[1], int(argv[2])

        def connect():
            conn = hive.connect(host=host, port=port, username="bench", auth="NONE")
            return conn, conn.cursor()
        rest = argv[3:]
        scale_of = lambda d: d[5]  # noqa: E731
    elif client in ("pyodbc", "turbodbc"):
        connstr = argv[1]
        if client == "pyodbc":
            import pyodbc

            def connect():
                conn = pyodbc.connect(connstr, autocommit=True)
                return conn, conn.cursor()
        else:
            import turbodbc

            def connect():
                conn = turbodbc.connect(connection_string=connstr)
                return conn, conn.cursor()
        rest = argv[2:]
        scale_of = lambda d: d[5]  # noqa: E731
    else:
        raise SystemExit("unknown client " + client)

    def close(conn, cur):
        cur.close()
        conn.close()

    if rest[0] == "--select1":
        out = select1(connect, close, int(rest[1]))
    else:
        query, batch = rest[0], int(rest[1])
        conn, cur = connect()
        if client == "pyhive":
            cur.arraysize = batch
        if client == "turbodbc":
            out = fetch_turbodbc(cur, query, decimal_scales(connstr, query))
        else:
            out = fetch_dbapi(cur, query, batch, scale_of)
        close(conn, cur)
    print(json.dumps(out))


if __name__ == "__main__":
    main(sys.argv[1:])
