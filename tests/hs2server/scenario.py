"""Scenario state and reply construction for the scriptable HiveServer2 server.

See README.md beside this file for the scenario format.
"""

import base64
import copy
import json
import os
import re
import struct
import threading

import arrowgen
from hs2types import TCLIService as S
from hs2types import ttypes as T

OP_TYPES = {
    "ExecuteStatement": 0, "GetTypeInfo": 1, "GetCatalogs": 2, "GetSchemas": 3,
    "GetTables": 4, "GetTableTypes": 5, "GetColumns": 6,
}
OPERATION_METHODS = set(OP_TYPES)
STATUS_ONLY_METHODS = {"CloseSession", "CloseOperation", "CancelOperation"}

STATUS_CODES = {"SUCCESS": 0, "SUCCESS_WITH_INFO": 1, "STILL_EXECUTING": 2, "ERROR": 3,
                "INVALID_HANDLE": 4}
OPERATION_STATES = {"INITIALIZED": 0, "RUNNING": 1, "FINISHED": 2, "CANCELED": 3, "CLOSED": 4,
                    "ERROR": 5, "UNKNOWN": 6, "UKNOWN": 6, "PENDING": 7, "TIMEDOUT": 8}

LAUNCH_GUID_KEY = "kyuubi.session.engine.launch.handle.guid"
LAUNCH_SECRET_KEY = "kyuubi.session.engine.launch.handle.secret"
LINK_MAGIC = b"ZYLCF01\x00"
# TFetchOrientation by name, for "match": {"orientation": "FIRST"}.
FETCH_ORIENTATIONS = {"NEXT": 0, "PRIOR": 1, "RELATIVE": 2, "ABSOLUTE": 3, "FIRST": 4, "LAST": 5}


def _enum(value, table, suffix):
    if isinstance(value, int):
        return value
    name = str(value).upper()
    if name.endswith(suffix):
        name = name[: -len(suffix)]
    if name not in table:
        raise ValueError("unknown value %r (one of %s)" % (value, ", ".join(sorted(table))))
    return table[name]


def status_code(value):
    return _enum(value, STATUS_CODES, "_STATUS")


def operation_state(value):
    return _enum(value, OPERATION_STATES, "_STATE")


def type_id(value):
    if isinstance(value, int):
        return value
    name = str(value).upper()
    if name.endswith("_TYPE"):
        name = name[:-5]
    if name not in arrowgen.HIVE_TYPE_IDS:
        raise ValueError("unknown HiveServer2 type %r" % value)
    return arrowgen.HIVE_TYPE_IDS[name]


def raw_bytes(desc, prefix):
    """Bytes given as <prefix>_hex, <prefix>_base64 or <prefix>_file; None if absent."""
    if desc.get(prefix + "_hex") is not None:
        return bytes.fromhex(desc[prefix + "_hex"])
    if desc.get(prefix + "_base64") is not None:
        return base64.b64decode(desc[prefix + "_base64"])
    if desc.get(prefix + "_file") is not None:
        with open(desc[prefix + "_file"], "rb") as f:
            return f.read()
    return None


def hexbytes(value, length=None):
    if isinstance(value, (bytes, bytearray)):
        b = bytes(value)
    else:
        b = bytes.fromhex(value)
    if length is not None and len(b) != length:
        pass  # wrong lengths are allowed on purpose (short handle tests)
    return b


def build_status(desc):
    """TStatus from a reply desc's "status" (code, name or object) and "error"."""
    st = desc.get("status", 0)
    err = desc.get("error")
    if isinstance(st, dict):
        d = st
        code = status_code(d.get("code", 0))
    else:
        d = {}
        code = status_code(st)
    if err is not None:
        d = dict(d)
        if isinstance(err, str):
            err = {"message": err}
        code = status_code(err.get("code", 3))
        d.setdefault("errorMessage", err.get("message"))
        d.setdefault("sqlState", err.get("sqlState"))
        d.setdefault("errorCode", err.get("errorCode"))
    info = d.get("info", d.get("infoMessages"))
    return T.TStatus(statusCode=code, infoMessages=info, sqlState=d.get("sqlState"),
                     errorCode=d.get("errorCode"), errorMessage=d.get("errorMessage"))


class Handles:
    """Deterministic 16-byte guids and secrets: a 4-byte tag and a counter."""

    def __init__(self):
        self._n = {}
        self._lock = threading.Lock()

    @staticmethod
    def guid(tag, n):
        return tag.encode()[:4].ljust(4, b"_") + struct.pack(">Q", n) + b"\0\0\0\0"

    def make(self, tag):
        with self._lock:
            n = self._n.get(tag, 0) + 1
            self._n[tag] = n
        guid = self.guid(tag, n)
        secret = b"sec" + tag.encode()[:1] + struct.pack(">Q", n) + b"\0\0\0\0"
        return guid, secret


def handle_identifier(desc, default):
    if desc is None:
        return T.THandleIdentifier(guid=default[0], secret=default[1])
    guid = hexbytes(desc["guid"]) if "guid" in desc else default[0]
    secret = hexbytes(desc["secret"]) if "secret" in desc else default[1]
    return T.THandleIdentifier(guid=guid, secret=secret)


def rows_kind_for(col):
    """TColumnValue / TColumn union kind used for a result column's values."""
    t = type_id(col.get("type", "STRING")) if col else 7
    return {0: "bool", 1: "byte", 2: "i16", 3: "i32", 4: "i64", 5: "double", 6: "double",
            9: "binary"}.get(t, "string")


_VALUE_CLASSES = {
    "bool": ("boolVal", T.TBoolValue), "byte": ("byteVal", T.TByteValue),
    "i16": ("i16Val", T.TI16Value), "i32": ("i32Val", T.TI32Value),
    "i64": ("i64Val", T.TI64Value), "double": ("doubleVal", T.TDoubleValue),
    "string": ("stringVal", T.TStringValue),
}
_COLUMN_CLASSES = {
    "bool": ("boolVal", T.TBoolColumn, False), "byte": ("byteVal", T.TByteColumn, 0),
    "i16": ("i16Val", T.TI16Column, 0), "i32": ("i32Val", T.TI32Column, 0),
    "i64": ("i64Val", T.TI64Column, 0), "double": ("doubleVal", T.TDoubleColumn, 0.0),
    "string": ("stringVal", T.TStringColumn, ""), "binary": ("binaryVal", T.TBinaryColumn, b""),
}


def _cell_value(kind, v):
    if kind == "string" and not isinstance(v, str):
        return json.dumps(v) if isinstance(v, (dict, list)) else str(v)
    if kind == "double":
        return float(v)
    if kind in ("byte", "i16", "i32", "i64"):
        return int(v)
    return v


def build_row(values, kinds):
    cells = []
    for i, v in enumerate(values):
        kind = kinds[i] if i < len(kinds) else "string"
        if isinstance(v, dict) and "kind" in v:
            kind, v = v["kind"], v.get("value")
        if kind == "binary":
            kind = "string"
        field, cls = _VALUE_CLASSES[kind]
        inner = cls(value=None if v is None else _cell_value(kind, v))
        cells.append(T.TColumnValue(**{field: inner}))
    return T.TRow(colVals=cells)


def null_bitmap(nulls, count):
    if not any(nulls):
        return b""
    out = bytearray((count + 7) // 8)
    for i, isnull in enumerate(nulls):
        if isnull:
            out[i // 8] |= 1 << (i % 8)
    return bytes(out)


def build_column(values, kind):
    """A TColumn from a value list (None = NULL) or an explicit column object
    {"kind", "values", "nulls": [row indexes] | "nulls_hex"}."""
    nulls_override = None
    if isinstance(values, dict):
        kind = values.get("kind", kind)
        if "nulls_hex" in values:
            nulls_override = bytes.fromhex(values["nulls_hex"])
        explicit = values.get("nulls")
        vals = list(values.get("values", []))
        if explicit is not None:
            for i in explicit:
                if i < len(vals):
                    vals[i] = None
        values = vals
    field, cls, placeholder = _COLUMN_CLASSES[kind]
    out = []
    for v in values:
        if v is None:
            out.append(placeholder)
        elif kind == "binary":
            out.append(arrowgen.binary_value(v))
        else:
            out.append(_cell_value(kind, v))
    bitmap = nulls_override if nulls_override is not None else null_bitmap([v is None for v in values],
                                                                           len(values))
    return T.TColumn(**{field: cls(values=out, nulls=bitmap)})


def link_payload(desc, resolve_url, object_size):
    """The result-download link payload carried in a single binary column."""
    links = desc.get("links", [])
    magic = bytes.fromhex(desc["magic_hex"]) if "magic_hex" in desc else LINK_MAGIC
    count = desc.get("count", len(links))
    out = bytearray(magic + struct.pack(">I", count & 0xFFFFFFFF))
    for link in links:
        url = resolve_url(link.get("url", "")).encode("utf-8")
        url_len = link.get("url_len", len(url))
        out += struct.pack(">I", url_len & 0xFFFFFFFF) + url
        size = link.get("bytes")
        if size is None:
            size = object_size(link.get("url", ""))
        out += struct.pack(">qqqq", int(link.get("expiry", link.get("expiryTime", 4102444800))),
                           int(link.get("startRow", 0)), int(link.get("rowCount", 0)), int(size or 0))
    if "trailing_hex" in desc:
        out += bytes.fromhex(desc["trailing_hex"])
    if "truncate" in desc:
        out = out[: int(desc["truncate"])]
    return bytes(out)


TOP_KEYS = {"schema", "script", "methods", "phases", "strict", "auth", "sasl", "http", "objects", "replay",
            "comment"}
ENTRY_KEYS = {
    # choosing and sequencing
    "method", "times", "phase", "match", "replies", "comment",
    # every reply
    "status", "error", "exception", "delay_ms", "raw_hex", "raw_base64", "raw_file", "patch_seqid",
    "wire_hex", "wire_base64", "wire_file", "zero_frames_before", "close_after", "fault", "http",
    # OpenSession
    "serverProtocolVersion", "sessionHandle", "configuration", "launch_engine",
    # GetInfo
    "infoValue",
    # operations
    "operationHandle",
    # GetOperationStatus
    "operationState", "sqlState", "errorCode", "errorMessage", "taskStatus", "operationStarted",
    "operationCompleted", "hasResultSet",
    # GetResultSetMetadata and FetchResults
    "schema", "hasMoreRows", "startRowOffset", "rows", "columns", "arrow", "arrow_batches", "binary_column",
    "link_payload", "links", "rowset", "omit_rows", "kinds",
}


def check_keys(obj, allowed, where):
    """Rejects misspelt keys: a scenario that says something the server does
    not do would make a test pass or fail for the wrong reason."""
    if not isinstance(obj, dict):
        raise ValueError("%s must be a JSON object" % where)
    for key in obj:
        if key not in allowed and not key.startswith("_"):
            raise ValueError("unknown key %r in %s" % (key, where))


HTTP_KEYS = {"path", "bearer", "basic", "unauthorized_status", "status", "reason", "body", "body_hex", "chunked",
             "chunk_size", "chunk_ext", "content_length", "no_length", "headers", "header_case", "close",
             "content_type"}
SASL_KEYS = {"reply", "message", "status", "payload_len", "ok_payload_hex", "delay_ms", "drop"}
FAULT_KEYS = {"type", "hold_ms", "drop_after", "frame_length", "frame_length_delta", "drip_bytes", "drip_ms",
              "rate_bps"}
ARROW_KEYS = {"rows", "columns", "schema", "batch_rows", "compression", "form", "eos", "empty_batch",
              "placement", "generate_rows"}
OBJECT_KEYS = {"arrow", "status", "body", "body_hex", "body_file", "delay_ms", "drip_bytes", "drip_ms", "rate_bps",
               "truncate", "no_content_length", "chunked", "content_length", "reset", "headers", "content_type"}
LINK_PAYLOAD_KEYS = {"links", "count", "trailing_hex", "truncate", "magic_hex"}
MATCH_KEYS = {"statement", "operation", "session", "orientation"}
AUTH_KEYS = {"user", "password", "check_open_session"}


def known_method(name):
    return hasattr(S, name + "_args")


def check_entry(entry, where):
    check_keys(entry, ENTRY_KEYS, where)
    if entry.get("method") is not None and not known_method(entry["method"]):
        raise ValueError("unknown method %r in %s" % (entry["method"], where))
    for key, allowed in (("http", HTTP_KEYS), ("arrow", ARROW_KEYS), ("link_payload", LINK_PAYLOAD_KEYS),
                         ("match", MATCH_KEYS)):
        if entry.get(key) is not None:
            check_keys(entry[key], allowed, "%s.%s" % (where, key))
    if isinstance(entry.get("fault"), dict):
        check_keys(entry["fault"], FAULT_KEYS, where + ".fault")
    for i, sub in enumerate(entry.get("replies") or []):
        check_entry(sub, "%s.replies[%d]" % (where, i))


def check_transport_settings(doc):
    for key, allowed in (("sasl", SASL_KEYS), ("http", HTTP_KEYS)):
        v = doc.get(key)
        for i, item in enumerate(v if isinstance(v, list) else [v] if v is not None else []):
            check_keys(item, allowed, "%s[%d]" % (key, i))
    if doc.get("auth") is not None:
        check_keys(doc["auth"], AUTH_KEYS, "auth")
    objects = doc.get("objects")
    if objects is not None:
        check_keys(objects, {"tls", "items"}, "objects")
        for path, items in (objects.get("items") or {}).items():
            for i, item in enumerate(items if isinstance(items, list) else [items]):
                check_keys(item, OBJECT_KEYS, "objects.items[%r][%d]" % (path, i))
                if item.get("arrow") is not None:
                    check_keys(item["arrow"], ARROW_KEYS, "objects.items[%r][%d].arrow" % (path, i))


class Scenario:
    """Holds the scenario document and hands out the reply desc for each call:
    the next "script" entry when its method matches (or it names none), else the
    next entry of "methods"[name] (an entry with "times": n serves n calls, the
    last entry repeats), else the built-in default."""

    def __init__(self, doc, base_dir=None):
        check_keys(doc, TOP_KEYS, "the scenario")
        check_transport_settings(doc)
        self.doc = doc
        self.base_dir = base_dir or os.getcwd()
        script = list(doc.get("script", []))
        for i, entry in enumerate(script):
            check_entry(entry, "script[%d]" % i)
        if doc.get("replay"):
            path = doc["replay"]
            if not os.path.isabs(path):
                path = os.path.join(self.base_dir, path)
            with open(path) as f:
                script += [json.loads(line) for line in f if line.strip()]
        # Raw replies are decoded once, so replays serve them from memory.
        for entry in script:
            self._preload(entry)
        self.script = script
        self.script_pos = 0
        self.script_used = 0
        self.methods = self._method_table(doc.get("methods", {}))
        self.phases = {name: self._method_table(table) for name, table in (doc.get("phases") or {}).items()}
        self.method_pos = {}
        self.reply_counts = {}
        self.arrow_pieces = {}
        self.schema = doc.get("schema")
        self.strict = bool(doc.get("strict", False))
        self.handles = Handles()
        self.lock = threading.Lock()
        self.objects_base = None
        self.object_sizes = {}

    def _method_table(self, table):
        out = {}
        for name, entries in table.items():
            if not known_method(name):
                raise ValueError("unknown method %r in methods" % name)
            lst = entries if isinstance(entries, list) else [entries]
            for i, e in enumerate(lst):
                check_entry(e, "methods.%s[%d]" % (name, i))
                self._preload(e)
            out[name] = lst
        return out

    def _served(self, entry):
        """After an entry answered: "phase" switches the methods of that phase in."""
        phase = entry.get("phase")
        if phase is not None:
            if phase not in self.phases:
                raise ValueError("unknown phase %r" % phase)
            for name, lst in self.phases[phase].items():
                self.methods[name] = lst
                self.method_pos.pop(name, None)

    def _preload(self, entry):
        if not isinstance(entry, dict):
            return
        for sub in entry.get("replies") or []:
            self._preload(sub)
        for prefix in ("raw", "wire"):
            b = raw_bytes(entry, prefix)
            if b is not None:
                entry["_" + prefix] = b

    def per_connection(self, key, conn_index):
        """A transport-level setting: an object, or a list indexed by connection
        (the last entry serves every later connection)."""
        v = self.doc.get(key)
        if isinstance(v, list):
            if not v:
                return {}
            return v[min(conn_index, len(v) - 1)] or {}
        return v or {}

    def matches(self, cond, req):
        """Whether a request satisfies an entry's "match" conditions."""
        if req is None:
            return False
        if "orientation" in cond:
            want = cond["orientation"]
            if isinstance(want, str):
                want = FETCH_ORIENTATIONS[want.upper()]
            if getattr(req, "orientation", None) != want:
                return False
        if "statement" in cond:
            if not isinstance(getattr(req, "statement", None), str) or not re.search(cond["statement"],
                                                                                   req.statement):
                return False
        for key, attr, tag in (("operation", "operationHandle", "oper"), ("session", "sessionHandle", "sess")):
            if key in cond:
                handle = getattr(req, attr, None)
                ident = getattr(handle, "operationId" if key == "operation" else "sessionId", None)
                guid = getattr(ident, "guid", None)
                want = cond[key]
                want = self.handles.guid(tag, want) if isinstance(want, int) else hexbytes(want)
                if guid != want:
                    return False
        return True

    def _take(self, entry, source):
        """Serves an entry; one with "replies" hands those out in turn (the last repeats)."""
        seq = entry.get("replies")
        if seq:
            n = self.reply_counts.get(id(entry), 0)
            self.reply_counts[id(entry)] = n + 1
            i = min(n, len(seq) - 1)
            entry, source = seq[i], "%s.replies[%d]" % (source, i)
        self._served(entry)
        return entry, source

    def next_reply(self, method, req=None):
        with self.lock:
            if self.script_pos < len(self.script):
                entry = self.script[self.script_pos]
                want = entry.get("method")
                if (want is None or want == method) and ("match" not in entry or self.matches(entry["match"], req)):
                    source = "script[%d]" % self.script_pos
                    self.script_used += 1
                    if self.script_used >= int(entry.get("times", 1)):
                        self.script_pos += 1
                        self.script_used = 0
                    return self._take(entry, source)
                if self.strict:
                    return {"exception": {"message": "unexpected call %s (the script expects %s)"
                                          % (method, want), "type": 1}}, "unexpected"
            lst = self.methods.get(method)
            if lst:
                for i, entry in enumerate(lst):
                    if "match" in entry and self.matches(entry["match"], req):
                        return self._take(entry, "methods.%s[%d]" % (method, i))
                plain = [(i, e) for i, e in enumerate(lst) if "match" not in e]
                if plain:
                    pos, used = self.method_pos.get(method, (0, 0))
                    i, entry = plain[pos]
                    used += 1
                    if used >= int(entry.get("times", 1)) and pos + 1 < len(plain):
                        pos, used = pos + 1, 0
                    self.method_pos[method] = (pos, used)
                    return self._take(entry, "methods.%s[%d]" % (method, i))
        return {}, "default"

    # ---- URLs of result objects -------------------------------------------------

    def resolve_url(self, url):
        if self.objects_base and "{objects}" in url:
            return url.replace("{objects}", self.objects_base)
        return url

    def object_size(self, url):
        if "{objects}" not in url:
            return 0
        path = url.split("{objects}", 1)[1].split("?", 1)[0]
        return self.object_sizes.get(path, 0)

    # ---- reply bodies -----------------------------------------------------------

    def build_result(self, method, req, desc):
        """The success struct of the reply to `method` given its request."""
        builder = getattr(self, "_reply_" + method, None)
        if builder is None:
            return None
        return builder(req, desc)

    def _status(self, desc):
        return None if "status" in desc and desc["status"] is None else build_status(desc)

    def _reply_OpenSession(self, req, desc):
        version = desc.get("serverProtocolVersion")
        if version is None and "serverProtocolVersion" not in desc:
            version = req.client_protocol if req is not None and req.client_protocol is not None else 8
        handle = None
        if desc.get("sessionHandle", {}) is not None:
            ident = handle_identifier(desc.get("sessionHandle"), self.handles.make("sess"))
            handle = T.TSessionHandle(sessionId=ident)
        conf = copy.copy(desc.get("configuration"))
        launch = desc.get("launch_engine")
        if launch:
            conf = dict(conf or {})
            if launch is True:
                launch = {}
            default = self.handles.make("lnch")
            if "guid_base64" in launch:
                conf[LAUNCH_GUID_KEY] = launch["guid_base64"]
            else:
                g = hexbytes(launch["guid"]) if "guid" in launch else default[0]
                conf[LAUNCH_GUID_KEY] = base64.b64encode(g).decode()
            if "secret_base64" in launch:
                conf[LAUNCH_SECRET_KEY] = launch["secret_base64"]
            else:
                s = hexbytes(launch["secret"]) if "secret" in launch else default[1]
                conf[LAUNCH_SECRET_KEY] = base64.b64encode(s).decode()
        return T.TOpenSessionResp(status=self._status(desc), serverProtocolVersion=version,
                                  sessionHandle=handle, configuration=conf)

    def _operation_handle(self, method, desc):
        if "operationHandle" in desc and desc["operationHandle"] is None:
            return None
        h = desc.get("operationHandle") or {}
        ident = handle_identifier(h, self.handles.make("oper"))
        return T.TOperationHandle(operationId=ident,
                                  operationType=h.get("operationType", OP_TYPES.get(method, 0)),
                                  hasResultSet=h.get("hasResultSet", True),
                                  modifiedRowCount=h.get("modifiedRowCount"))

    def _op_reply(cls):
        def build(self, req, desc, _cls=cls):
            method = _cls.__name__[1:-4]
            return getattr(T, _cls.__name__)(status=self._status(desc),
                                             operationHandle=self._operation_handle(method, desc))
        return build

    _reply_ExecuteStatement = _op_reply(T.TExecuteStatementResp)
    _reply_GetTypeInfo = _op_reply(T.TGetTypeInfoResp)
    _reply_GetCatalogs = _op_reply(T.TGetCatalogsResp)
    _reply_GetSchemas = _op_reply(T.TGetSchemasResp)
    _reply_GetTables = _op_reply(T.TGetTablesResp)
    _reply_GetTableTypes = _op_reply(T.TGetTableTypesResp)
    _reply_GetColumns = _op_reply(T.TGetColumnsResp)

    def _reply_CloseSession(self, req, desc):
        return T.TCloseSessionResp(status=self._status(desc))

    def _reply_CloseOperation(self, req, desc):
        return T.TCloseOperationResp(status=self._status(desc))

    def _reply_CancelOperation(self, req, desc):
        return T.TCancelOperationResp(status=self._status(desc))

    def _reply_GetInfo(self, req, desc):
        # "infoValue": one TGetInfoValue field, e.g. {"stringValue": "3.5.8"};
        # absent: no value (as a server that has nothing to say).
        value = desc.get("infoValue")
        return T.TGetInfoResp(status=self._status(desc),
                              infoValue=T.TGetInfoValue(**value) if value is not None else None)

    def _reply_GetOperationStatus(self, req, desc):
        state = desc.get("operationState", 2)
        return T.TGetOperationStatusResp(
            status=self._status(desc),
            operationState=None if state is None else operation_state(state),
            sqlState=desc.get("sqlState"), errorCode=desc.get("errorCode"),
            errorMessage=desc.get("errorMessage"), taskStatus=desc.get("taskStatus"),
            operationStarted=desc.get("operationStarted"),
            operationCompleted=desc.get("operationCompleted"),
            hasResultSet=desc.get("hasResultSet"))

    def _column_desc(self, i, col):
        if "type_entries" in col:
            entries = []
            for e in col["type_entries"]:
                if "primitive" in e:
                    entries.append(T.TTypeEntry(primitiveEntry=T.TPrimitiveTypeEntry(
                        type=type_id(e["primitive"]))))
                elif "array" in e:
                    entries.append(T.TTypeEntry(arrayEntry=T.TArrayTypeEntry(objectTypePtr=e["array"])))
                elif "map" in e:
                    k, v = e["map"]
                    entries.append(T.TTypeEntry(mapEntry=T.TMapTypeEntry(keyTypePtr=k, valueTypePtr=v)))
                elif "struct" in e:
                    entries.append(T.TTypeEntry(structEntry=T.TStructTypeEntry(nameToTypePtr=e["struct"])))
        else:
            quals = {}
            for key in ("precision", "scale"):
                if key in col:
                    quals[key] = T.TTypeQualifierValue(i32Value=int(col[key]))
            if "timeZone" in col:
                quals["session.timeZone"] = T.TTypeQualifierValue(stringValue=col["timeZone"])
            for key, val in (col.get("qualifiers") or {}).items():
                quals[key] = (T.TTypeQualifierValue(i32Value=val) if isinstance(val, int)
                              else T.TTypeQualifierValue(stringValue=str(val)))
            prim = T.TPrimitiveTypeEntry(type=type_id(col.get("type", "STRING")),
                                         typeQualifiers=T.TTypeQualifiers(qualifiers=quals) if quals else None)
            entries = [T.TTypeEntry(primitiveEntry=prim)]
        return T.TColumnDesc(columnName=col.get("name", "col%d" % (i + 1)),
                             typeDesc=T.TTypeDesc(types=entries),
                             position=col.get("position", i + 1), comment=col.get("comment"))

    def _reply_GetResultSetMetadata(self, req, desc):
        cols = desc.get("schema", self.schema)
        if "schema" not in desc and cols is None:
            cols = [{"name": "col1", "type": "STRING"}]
        schema = None if cols is None else T.TTableSchema(
            columns=[self._column_desc(i, c) for i, c in enumerate(cols)])
        return T.TGetResultSetMetadataResp(status=self._status(desc), schema=schema)

    def _kinds(self, desc, n):
        if "kinds" in desc:
            return desc["kinds"]
        schema = desc.get("schema", self.schema) or []
        return [rows_kind_for(schema[i] if i < len(schema) else None) for i in range(n)]

    def build_rowset(self, desc):
        rs = T.TRowSet(startRowOffset=desc.get("startRowOffset", 0), rows=[])
        if "rows" in desc:
            rows = desc["rows"]
            n = max((len(r) for r in rows), default=0)
            kinds = self._kinds(desc, n)
            rs.rows = [build_row(r, kinds) for r in rows]
        if "columns" in desc:
            kinds = self._kinds(desc, len(desc["columns"]))
            rs.columns = [build_column(c, kinds[i] if i < len(kinds) else "string")
                          for i, c in enumerate(desc["columns"])]
        binary_values = []
        if "arrow" in desc:
            a = desc["arrow"]
            # Built once per entry: a benchmark serves the same batch many times.
            key = id(a)
            cached = self.arrow_pieces.get(key)
            if cached is None or cached[0] is not a:
                cached = self.arrow_pieces[key] = (a, arrowgen.build_pieces(a, desc.get("schema", self.schema)))
            pieces = cached[1]
            if a.get("placement", "column") == "field4":
                rs.arrowBatches = (rs.arrowBatches or []) + pieces
            else:
                binary_values += pieces
        if "arrow_batches" in desc:
            rs.arrowBatches = (rs.arrowBatches or []) + [arrowgen.binary_value(v)
                                                         for v in desc["arrow_batches"]]
        if "link_payload" in desc:
            binary_values.append(link_payload(desc["link_payload"], self.resolve_url, self.object_size))
        if "binary_column" in desc:
            binary_values += [arrowgen.binary_value(v) for v in desc["binary_column"]]
        if binary_values:
            rs.columns = (rs.columns or []) + [T.TColumn(binaryVal=T.TBinaryColumn(
                values=binary_values, nulls=b""))]
        if "links" in desc:
            rs.resultLinks = []
            for link in desc["links"]:
                size = link.get("bytes")
                if size is None:
                    size = self.object_size(link.get("url", ""))
                rs.resultLinks.append(T.TResultLink(
                    url=self.resolve_url(link.get("url", "")),
                    expiryTime=link.get("expiry", link.get("expiryTime", 4102444800)),
                    startRow=link.get("startRow", 0), rowCount=link.get("rowCount", 0), bytes=size))
        if desc.get("omit_rows"):
            rs.rows = None
        return rs

    def _reply_FetchResults(self, req, desc):
        rs = None if "rowset" in desc and desc["rowset"] is None else self.build_rowset(desc)
        return T.TFetchResultsResp(status=self._status(desc),
                                   hasMoreRows=desc.get("hasMoreRows", False), results=rs)
