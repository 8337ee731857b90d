"""Arrow IPC data for scenario replies and result objects, built with pyarrow.

An Arrow description (JSON object) gives the data and how it is cut into IPC pieces:

  schema       list of {"name", "type"}: Arrow type texts ("int32", "string",
               "timestamp[us, tz=UTC]", "decimal128(10,2)", "list<int32>", ...)
               or HiveServer2 type names ("INT", "DECIMAL" with precision and
               scale, ...). Defaults to the scenario's result schema.
  rows         row-major values, or
  columns      column-major values
  generate_rows  n generated rows instead of rows/columns (see generated_array)
  batch_rows   rows per record batch (default: all rows in one batch)
  compression  null, "lz4" (LZ4 frame) or "zstd" (Arrow body compression)
  form         "stream"   one piece: schema, batches, end-of-stream marker
               "messages" schema message, then one piece per batch (default)
               "bare"     one piece per batch, no schema message
               "batch_eos"  one piece per batch: the record batch message
                          followed by the end-of-stream marker, no schema
                          message (as Kyuubi sends each batch)
  eos          for "stream": false leaves out the end-of-stream marker
"""

import array
import base64
import datetime
import decimal
import re

import pyarrow as pa
import pyarrow.ipc as ipc

_HIVE_TO_ARROW = {
    "BOOLEAN": "bool", "TINYINT": "int8", "SMALLINT": "int16", "INT": "int32",
    "BIGINT": "int64", "FLOAT": "float32", "DOUBLE": "float64", "STRING": "string",
    "VARCHAR": "string", "CHAR": "string", "TIMESTAMP": "timestamp[us]", "DATE": "date32",
    "BINARY": "binary",
}

_SIMPLE = {
    "null": pa.null(), "bool": pa.bool_(), "boolean": pa.bool_(),
    "int8": pa.int8(), "int16": pa.int16(), "int32": pa.int32(), "int64": pa.int64(),
    "uint8": pa.uint8(), "uint16": pa.uint16(), "uint32": pa.uint32(), "uint64": pa.uint64(),
    "float16": pa.float16(), "float32": pa.float32(), "float": pa.float32(),
    "float64": pa.float64(), "double": pa.float64(),
    "string": pa.string(), "utf8": pa.string(), "large_string": pa.large_string(),
    "binary": pa.binary(), "large_binary": pa.large_binary(),
    "date32": pa.date32(), "date64": pa.date64(),
}


def _split_top(text):
    """Splits "a:int32,b:list<int32>" at top-level commas."""
    parts, depth, cur = [], 0, ""
    for ch in text:
        if ch in "<(":
            depth += 1
        elif ch in ">)":
            depth -= 1
        if ch == "," and depth == 0:
            parts.append(cur.strip())
            cur = ""
        else:
            cur += ch
    if cur.strip():
        parts.append(cur.strip())
    return parts


def parse_type(text):
    t = text.strip()
    if t in _SIMPLE:
        return _SIMPLE[t]
    m = re.fullmatch(r"(timestamp|time32|time64|duration)\[(s|ms|us|ns)(?:,\s*tz=(.+))?\]", t)
    if m:
        kind, unit, tz = m.group(1), m.group(2), m.group(3)
        if kind == "timestamp":
            return pa.timestamp(unit, tz=tz)
        if kind == "time32":
            return pa.time32(unit)
        if kind == "time64":
            return pa.time64(unit)
        return pa.duration(unit)
    m = re.fullmatch(r"decimal(128|256)?\((\d+),\s*(-?\d+)\)", t)
    if m:
        p, s = int(m.group(2)), int(m.group(3))
        return pa.decimal256(p, s) if m.group(1) == "256" else pa.decimal128(p, s)
    m = re.fullmatch(r"fixed_size_binary\((\d+)\)", t)
    if m:
        return pa.binary(int(m.group(1)))
    m = re.fullmatch(r"(list|large_list)<(.+)>", t)
    if m:
        inner = parse_type(m.group(2))
        return pa.large_list(inner) if m.group(1) == "large_list" else pa.list_(inner)
    m = re.fullmatch(r"map<(.+)>", t)
    if m:
        k, v = _split_top(m.group(1))
        return pa.map_(parse_type(k), parse_type(v))
    m = re.fullmatch(r"struct<(.*)>", t)
    if m:
        fields = []
        for part in _split_top(m.group(1)):
            name, _, ftype = part.partition(":")
            fields.append(pa.field(name.strip(), parse_type(ftype)))
        return pa.struct(fields)
    if t.lower() == "interval_month_day_nano":
        return pa.month_day_nano_interval()
    raise ValueError("unknown Arrow type text: %r" % text)


def field_type(col):
    """Arrow type of one schema entry ({"name", "type", "precision", "scale"})."""
    t = col.get("arrow_type") or col.get("type", "string")
    if isinstance(t, int):
        t = HIVE_TYPE_NAMES.get(t, "STRING")
    up = t.upper()
    if up == "DECIMAL":
        return pa.decimal128(int(col.get("precision", 10)), int(col.get("scale", 0)))
    if up in _HIVE_TO_ARROW:
        return parse_type(_HIVE_TO_ARROW[up])
    if up in HIVE_TYPE_IDS:
        return pa.string()
    return parse_type(t)


HIVE_TYPE_NAMES = {
    0: "BOOLEAN", 1: "TINYINT", 2: "SMALLINT", 3: "INT", 4: "BIGINT", 5: "FLOAT", 6: "DOUBLE",
    7: "STRING", 8: "TIMESTAMP", 9: "BINARY", 10: "ARRAY", 11: "MAP", 12: "STRUCT", 13: "UNION",
    14: "USER_DEFINED", 15: "DECIMAL", 16: "NULL", 17: "DATE", 18: "VARCHAR", 19: "CHAR",
    20: "INTERVAL_YEAR_MONTH", 21: "INTERVAL_DAY_TIME", 22: "TIMESTAMPLOCALTZ",
}
HIVE_TYPE_IDS = {v: k for k, v in HIVE_TYPE_NAMES.items()}


def binary_value(v):
    """JSON form of a binary value: {"hex": ...}, {"base64": ...} or text (UTF-8)."""
    if v is None or isinstance(v, (bytes, bytearray)):
        return v
    if isinstance(v, dict):
        if "hex" in v:
            return bytes.fromhex(v["hex"])
        if "base64" in v:
            return base64.b64decode(v["base64"])
    if isinstance(v, str):
        return v.encode("utf-8")
    raise ValueError("bad binary value %r" % (v,))


def _convert(v, t):
    if v is None:
        return None
    if pa.types.is_date(t) and isinstance(v, str):
        return datetime.date.fromisoformat(v)
    if pa.types.is_timestamp(t) and isinstance(v, str):
        d = datetime.datetime.fromisoformat(v)
        if t.tz is None and d.tzinfo is not None:
            d = d.astimezone(datetime.timezone.utc).replace(tzinfo=None)
        if t.tz is not None and d.tzinfo is None:
            d = d.replace(tzinfo=datetime.timezone.utc)
        return d
    if pa.types.is_decimal(t):
        return decimal.Decimal(str(v))
    if pa.types.is_binary(t) or pa.types.is_large_binary(t) or pa.types.is_fixed_size_binary(t):
        return binary_value(v)
    if pa.types.is_list(t) or pa.types.is_large_list(t):
        return [_convert(x, t.value_type) for x in v]
    if pa.types.is_struct(t):
        return {t.field(i).name: _convert(v.get(t.field(i).name), t.field(i).type)
                for i in range(t.num_fields)}
    if pa.types.is_map(t):
        items = v.items() if isinstance(v, dict) else v
        return [(_convert(k, t.key_type), _convert(x, t.item_type)) for k, x in items]
    if pa.types.is_time(t) and isinstance(v, str):
        return datetime.time.fromisoformat(v)
    return v


def schema_of(desc, default_schema):
    cols = desc.get("schema") or default_schema
    if not cols:
        raise ValueError("an Arrow reply needs a schema (in the Arrow description or the scenario)")
    return pa.schema([pa.field(c.get("name", "col%d" % (i + 1)), field_type(c))
                      for i, c in enumerate(cols)])


def generated_array(t, n):
    """n deterministic values of type t: row i holds i (as a number, date,
    timestamp in seconds, decimal), "row-i" as text, i odd as a boolean."""
    import pyarrow.compute as pc
    idx = pa.Array.from_buffers(pa.int64(), n, [None, pa.py_buffer(array.array("q", range(n)))])
    if pa.types.is_integer(t) or pa.types.is_floating(t) or pa.types.is_decimal(t):
        if pa.types.is_integer(t) and t.bit_width < 64:
            idx = pc.bit_wise_and(idx, (1 << (t.bit_width - 1)) - 1)
        if pa.types.is_floating(t):
            return pc.cast(pc.multiply(pc.cast(idx, pa.float64()), 0.5), t)
        if pa.types.is_decimal(t):
            bits = min(62, (10 ** (t.precision - t.scale)).bit_length() - 1)
            wide = pa.decimal256(76, t.scale) if t.bit_width == 256 else pa.decimal128(38, t.scale)
            return pc.cast(pc.cast(pc.bit_wise_and(idx, (1 << bits) - 1), wide), t)
        return pc.cast(idx, t)
    if pa.types.is_boolean(t):
        return pc.equal(pc.bit_wise_and(idx, 1), 1)
    if pa.types.is_string(t) or pa.types.is_large_string(t):
        return pc.cast(pc.binary_join_element_wise("row-", pc.cast(idx, pa.string()), ""), t)
    if pa.types.is_binary(t) or pa.types.is_large_binary(t):
        return pc.cast(pc.cast(idx, pa.string()), t)
    if pa.types.is_date32(t):
        return pc.cast(pc.cast(idx, pa.int32()), t)
    if pa.types.is_timestamp(t):
        factor = {"s": 1, "ms": 1000, "us": 1000000, "ns": 1000000000}[t.unit]
        return pc.cast(pc.multiply(idx, factor), pa.int64()).cast(t)
    return pa.nulls(n, type=t)


def build_stream(desc, default_schema):
    """Returns (schema, IPC stream bytes including the end-of-stream marker)."""
    schema = schema_of(desc, default_schema)
    if "generate_rows" in desc:
        nrows = int(desc["generate_rows"])
        arrays = [generated_array(f.type, nrows) for f in schema]
        return _write(desc, schema, pa.Table.from_arrays(arrays, schema=schema), nrows)
    if "columns" in desc:
        cols = desc["columns"]
        nrows = max((len(c) for c in cols), default=0)
    else:
        rows = desc.get("rows", [])
        nrows = len(rows)
        cols = [[r[i] for r in rows] for i in range(len(schema))]
    arrays = [pa.array([_convert(v, schema.field(i).type) for v in cols[i]], type=schema.field(i).type)
              for i in range(len(schema))]
    return _write(desc, schema, pa.Table.from_arrays(arrays, schema=schema), nrows)


def _write(desc, schema, table, nrows):
    step = int(desc.get("batch_rows") or nrows or 1)
    compression = desc.get("compression")
    options = ipc.IpcWriteOptions(compression=compression)
    sink = pa.BufferOutputStream()
    with ipc.new_stream(sink, schema, options=options) as writer:
        if nrows == 0 and desc.get("empty_batch", False):
            writer.write_batch(pa.RecordBatch.from_arrays(
                [pa.array([], type=f.type) for f in schema], schema=schema))
        for start in range(0, nrows, step):
            for b in table.slice(start, step).to_batches(max_chunksize=step):
                writer.write_batch(b)
    return schema, sink.getvalue().to_pybytes()


EOS = b"\xff\xff\xff\xff\x00\x00\x00\x00"


def split_messages(stream):
    """Cuts an IPC stream into its encapsulated messages (end marker dropped)."""
    reader = ipc.MessageReader.open_stream(pa.BufferReader(stream))
    out = []
    while True:
        try:
            msg = reader.read_next_message()
        except StopIteration:
            break
        if msg is None:
            break
        out.append(msg.serialize().to_pybytes())
    return out


def build_pieces(desc, default_schema):
    """The binary values one Arrow desc stands for, in order."""
    _, stream = build_stream(desc, default_schema)
    form = desc.get("form", "messages")
    if form == "stream":
        if desc.get("eos", True) is False:
            stream = stream[:-8]
        return [stream]
    msgs = split_messages(stream)
    if form == "messages":
        return msgs
    if form == "bare":
        return msgs[1:]
    if form == "batch_eos":
        return [m + EOS for m in msgs[1:]]
    raise ValueError("unknown Arrow form %r" % form)


def build_object(desc, default_schema):
    """One downloadable Arrow object: all pieces of the desc concatenated
    (form "stream" unless the desc says otherwise)."""
    s = dict(desc)
    s.setdefault("form", "stream")
    return b"".join(build_pieces(s, default_schema))
