"""Writes the Arrow IPC test vectors of the Arrow decoder tests, built with
pyarrow: for each case <dir>/<name>.stream (schema, batches, end-of-stream
marker) and <dir>/<name>.msg<i> (each encapsulated message of the stream).

usage: arrow_vectors.py <output dir>
"""
import datetime as dt
import decimal
import os
import sys

import pyarrow as pa
import pyarrow.ipc as ipc

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "hs2server"))
import arrowgen  # noqa: E402

D = decimal.Decimal
UTC = dt.timezone.utc


def ts(*a):
    return dt.datetime(*a, tzinfo=UTC)


# name -> (arrow type, values, write options)
CASES = {
    "int8": (pa.int8(), [-128, 127, None, 0], {}),
    "int16": (pa.int16(), [-32768, 32767], {}),
    "int32": (pa.int32(), [-2147483648, 2147483647, None], {}),
    "int64": (pa.int64(), [-9223372036854775808, 9223372036854775807], {}),
    "uint8": (pa.uint8(), [255, 0], {}),
    "uint16": (pa.uint16(), [65535], {}),
    "uint32": (pa.uint32(), [4294967295], {}),
    "uint64": (pa.uint64(), [18446744073709551615], {}),
    "float16": (pa.float16(), None, {}),  # filled below (numpy halves)
    "float32": (pa.float32(), [0.1, -1.5, float("nan"), float("inf"), None], {}),
    "float64": (pa.float64(), [0.1, 1 / 3, float("-inf"), 1e300, -0.0], {}),
    "bool": (pa.bool_(), [True, False, None, True, False, False, False, False, True], {}),
    "utf8": (pa.string(), ["héllo", "", None, "x\ny"], {}),
    "large_utf8": (pa.large_string(), ["large", None, ""], {}),
    "binary": (pa.binary(), [b"\x0a\xff", b"", None], {}),
    "large_binary": (pa.large_binary(), [b"\x00\x01", None], {}),
    "fixed_size_binary": (pa.binary(3), [b"abc", None, b"\x00\x10\xff"], {}),
    "date32": (pa.date32(), [dt.date(2024, 2, 29), dt.date(1969, 12, 31), dt.date(1, 1, 1)], {}),
    "date64": (pa.date64(), None, {}),  # raw values below
    "timestamp_s": (pa.timestamp("s"), [dt.datetime(2024, 1, 5, 10, 20, 30)], {}),
    "timestamp_ms": (pa.timestamp("ms", tz="+05:30"), [ts(2024, 1, 5, 10, 20, 30, 123000)], {}),
    "timestamp_us_kolkata": (pa.timestamp("us", tz="Asia/Kolkata"), [ts(2024, 1, 5, 10, 20, 30, 500000)], {}),
    "timestamp_ns": (pa.timestamp("ns", tz="UTC"), None, {}),  # raw values below
    "timestamp_london": (pa.timestamp("us", tz="Europe/London"),
                         [ts(2024, 3, 31, 0, 59, 59), ts(2024, 3, 31, 1, 0, 0), ts(2024, 10, 27, 0, 59, 59),
                          ts(2024, 10, 27, 1, 0, 0)], {}),
    "timestamp_unknown_zone": (pa.timestamp("us", tz="Mars/Olympus_Mons"), None, {}),
    "time32_s": (pa.time32("s"), [dt.time(1, 1, 1)], {}),
    "time32_ms": (pa.time32("ms"), [dt.time(0, 0, 1, 500000), dt.time(23, 59, 59)], {}),
    "time64_us": (pa.time64("us"), [dt.time(0, 0, 0), dt.time(12, 0, 0, 1)], {}),
    "time64_ns": (pa.time64("ns"), None, {}),
    "duration_s": (pa.duration("s"), [dt.timedelta(seconds=-90061)], {}),
    "duration_us": (pa.duration("us"), [dt.timedelta(days=2, microseconds=5)], {}),
    "month_day_nano": (pa.month_day_nano_interval(),
                       [pa.MonthDayNano([14, 3, 1500000000]), pa.MonthDayNano([0, 0, 0]),
                        pa.MonthDayNano([-1, -2, -3723000000001])], {}),
    "decimal128": (pa.decimal128(38, 10), [D("-0.0000000001"), D("12345678901234567890.1234567890"), None], {}),
    "decimal128_s2": (pa.decimal128(5, 2), [D("123.45"), D("-0.05"), D("0.00")], {}),
    "decimal128_neg_scale": (pa.decimal128(5, -3), [D("7E+3"), D("0")], {}),
    "decimal256": (pa.decimal256(76, 0), [D("-" + "9" * 76)], {}),
    "list_int32": (pa.list_(pa.int32()), [[1, None, 3], [], None], {}),
    "large_list_bool": (pa.large_list(pa.bool_()), [[True, False]], {}),
    "fixed_size_list": (pa.list_(pa.int16(), 2), [[1, 2], None, [3, 4]], {}),
    "list_list": (pa.list_(pa.list_(pa.string())), [[["a"], [], None, ["\"q\""]]], {}),
    "list_binary_float": (pa.struct([pa.field("b", pa.list_(pa.binary())), pa.field("f", pa.list_(pa.float64()))]),
                          [{"b": [b"\x0a\xff"], "f": [float("nan"), 1.5]}], {}),
    "struct": (pa.struct([pa.field("a", pa.int32()), pa.field("b", pa.string())]),
               [{"a": 5, "b": "x\ny"}, None, {"a": None, "b": None}], {}),
    "map_int_string": (pa.map_(pa.int32(), pa.string()), [[(1, "a"), (2, None)], []], {}),
    "map_string_date": (pa.map_(pa.string(), pa.date32()), [[("d", dt.date(2024, 1, 2))]], {}),
    "struct_timestamp": (pa.struct([pa.field("t", pa.timestamp("ms")), pa.field("u", pa.uint8())]),
                         [{"t": dt.datetime(2024, 1, 5, 0, 0, 0, 500000), "u": 200}], {}),
    "null": (pa.null(), [None, None], {}),
    "long_utf8": (pa.string(), ["x" * 10000, "y" * 5000], {}),
    "lz4_frame": (pa.string(), ["lz4 %d" % (i % 7) for i in range(2000)], {"compression": "lz4"}),
    "zstd": (pa.int64(), list(range(3000)), {"compression": "zstd"}),
    "legacy_prefix": (pa.int32(), [1, 2, None], {"use_legacy_format": True}),
}


def raw_array(name, t):
    import numpy as np
    if name == "float16":
        return pa.array(np.array([0.1, 1.5, 65504, -2.0 ** -24, np.nan], dtype=np.float16), type=t)
    if name == "date64":
        return pa.array([-1, 86400000 * 366], type=pa.int64()).view(pa.date64())
    if name == "timestamp_ns":
        return pa.array([1, -1], type=pa.int64()).view(t)
    if name == "timestamp_unknown_zone":
        return pa.array([0], type=pa.int64()).view(t)
    if name == "time64_ns":
        return pa.array([1, 86399999999999], type=pa.int64()).view(t)
    raise KeyError(name)


def write(out_dir, name, t, arr, opts, batch_rows=None):
    schema = pa.schema([pa.field("c", t)])
    table = pa.Table.from_arrays([arr], schema=schema)
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, schema, options=ipc.IpcWriteOptions(**opts)) as w:
        for b in table.to_batches(max_chunksize=batch_rows or max(len(arr), 1)):
            w.write_batch(b)
    data = sink.getvalue().to_pybytes()
    with open(os.path.join(out_dir, name + ".stream"), "wb") as f:
        f.write(data)
    for i, msg in enumerate(arrowgen.split_messages(data)):
        with open(os.path.join(out_dir, "%s.msg%d" % (name, i)), "wb") as f:
            f.write(msg)


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    for name, (t, values, opts) in CASES.items():
        arr = raw_array(name, t) if values is None else pa.array(values, type=t)
        write(out, name, t, arr, opts)
    # Two batches of a dictionary-encoded column: the stream holds a
    # DictionaryBatch message.
    d = pa.array(["a", "b", "a"]).dictionary_encode()
    write(out, "dictionary", d.type, d, {})
    # Three batches of one column (the third one checked by the failure tests).
    write(out, "three_batches", pa.int32(), pa.array([1, 2, 3]), {}, batch_rows=1)


if __name__ == "__main__":
    main()
