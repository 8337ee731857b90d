"""Wire-only contender of bench/run-peers --kyuubi: what the Kyuubi gateway
serves, with nothing decoded. One session with the given configuration (the
driver's Arrow entries), one query, FetchResults until a reply without
columns; of each Arrow reply only the row count of its record batches is read
(from the message header), of a columnar reply only the length of its first
column. No client that reads the values can be faster through this gateway.

  kyuubi_wire.py HOST PORT USER QUERY FETCH_SIZE [KEY=VALUE ...]

Prints one JSON object: rows, wire_bytes (the replies' Arrow or column
bytes), first_row_s, fetch_s and wait_s (the time spent waiting for
FetchResults replies)."""
import json
import struct
import sys
import time

import thrift_sasl
from pyhive.sasl_compat import PureSASLClient
from TCLIService import TCLIService, ttypes as T
from thrift.protocol import TBinaryProtocol
from thrift.transport import TSocket

RUNNING = (T.TOperationState.INITIALIZED_STATE, T.TOperationState.RUNNING_STATE, T.TOperationState.PENDING_STATE)


def check(reply, what):
    if reply.status.statusCode not in (T.TStatusCode.SUCCESS_STATUS, T.TStatusCode.SUCCESS_WITH_INFO_STATUS):
        raise RuntimeError("%s: %s" % (what, reply.status.errorMessage))
    return reply


def _table(buf, pos):
    """The vtable of the flatbuffer table at pos: a function giving the
    absolute position of field i, or None when the field is absent."""
    vt = pos - struct.unpack_from("<i", buf, pos)[0]
    vt_len = struct.unpack_from("<H", buf, vt)[0]

    def field(i):
        at = 4 + 2 * i
        if at >= vt_len:
            return None
        off = struct.unpack_from("<H", buf, vt + at)[0]
        return pos + off if off else None
    return field


def arrow_rows(blob):
    """The rows of the record batches of one Arrow IPC stream (continuation
    marker, metadata length, Message flatbuffer, body; end marker last)."""
    rows, pos = 0, 0
    while pos + 8 <= len(blob):
        marker, size = struct.unpack_from("<Ii", blob, pos)
        if marker != 0xFFFFFFFF:  # the legacy form without the marker
            marker, size = 0xFFFFFFFF, marker
            pos -= 4
        pos += 8
        if size == 0:
            break
        meta = pos
        message = _table(blob, meta + struct.unpack_from("<I", blob, meta)[0])
        header_type = blob[message(1)] if message(1) else 0
        body = struct.unpack_from("<q", blob, message(3))[0] if message(3) else 0
        if header_type == 3:  # RecordBatch
            h = message(2)
            batch = _table(blob, h + struct.unpack_from("<I", blob, h)[0])
            rows += struct.unpack_from("<q", blob, batch(0))[0] if batch(0) else 0
        pos = meta + size + body
    return rows


def reply_rows(rowset):
    """(rows, bytes) of one FetchResults reply; rows -1 for the end."""
    if not rowset.columns:
        return -1, 0
    col = rowset.columns[0]
    if col.binaryVal is not None and not rowset.rows and len(rowset.columns) == 1 and col.binaryVal.values and \
            col.binaryVal.values[0][:4] == b"\xff\xff\xff\xff":
        blobs = col.binaryVal.values
        return sum(arrow_rows(b) for b in blobs), sum(len(b) for b in blobs)
    for v in vars(col).values():
        if v is not None:
            return len(v.values), 0
    return 0, 0


def main(argv):
    host, port, user, query, fetch = argv[0], int(argv[1]), argv[2], argv[3], int(argv[4])
    conf = dict(kv.split("=", 1) for kv in argv[5:])
    sock = TSocket.TSocket(host, port)
    sock.setTimeout(900_000)
    trans = thrift_sasl.TSaslClientTransport(
        lambda: PureSASLClient(host, "PLAIN", username=user, password="unused"), "PLAIN", sock)
    trans.open()
    cli = TCLIService.Client(TBinaryProtocol.TBinaryProtocol(trans))
    sess = check(cli.OpenSession(T.TOpenSessionReq(client_protocol=T.TProtocolVersion.HIVE_CLI_SERVICE_PROTOCOL_V10,
                                                   username=user, password="unused", configuration=conf)),
                 "OpenSession").sessionHandle
    t0 = time.monotonic()
    op = check(cli.ExecuteStatement(T.TExecuteStatementReq(sessionHandle=sess, statement=query, runAsync=True)),
               "ExecuteStatement").operationHandle
    while True:
        st = cli.GetOperationStatus(T.TGetOperationStatusReq(operationHandle=op))
        if st.operationState not in RUNNING:
            break
        time.sleep(0.02)
    if st.operationState != T.TOperationState.FINISHED_STATE:
        raise RuntimeError("%s: %s" % (query, st.errorMessage))
    check(cli.GetResultSetMetadata(T.TGetResultSetMetadataReq(operationHandle=op)), "GetResultSetMetadata")
    rows, nbytes, first, wait = 0, 0, None, 0.0
    while True:
        t = time.monotonic()
        fr = check(cli.FetchResults(T.TFetchResultsReq(operationHandle=op, orientation=T.TFetchOrientation.FETCH_NEXT,
                                                       maxRows=fetch)), "FetchResults")
        wait += time.monotonic() - t
        n, b = reply_rows(fr.results)
        if n <= 0:
            break
        if first is None:
            first = time.monotonic() - t0
        rows += n
        nbytes += b
    fetch_s = time.monotonic() - t0
    cli.CloseOperation(T.TCloseOperationReq(operationHandle=op))
    cli.CloseSession(T.TCloseSessionReq(sessionHandle=sess))
    trans.close()
    print(json.dumps({"rows": rows, "wire_bytes": nbytes, "first_row_s": first, "fetch_s": fetch_s,
                      "wait_s": wait}))


if __name__ == "__main__":
    main(sys.argv[1:])
