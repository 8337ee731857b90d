"""What the real Kyuubi gateway puts on the wire in the thrift result format,
read with plain Thrift calls (PyHive's TCLIService): the facts the driver's
fetch and error paths rely on."""
from __future__ import annotations

import base64
import time

import pytest
import thrift_sasl
from pyhive.sasl_compat import PureSASLClient
from thrift.protocol import TBinaryProtocol
from thrift.transport import THttpClient, TSocket
from TCLIService import TCLIService, ttypes as T

RUNNING = (T.TOperationState.INITIALIZED_STATE, T.TOperationState.RUNNING_STATE, T.TOperationState.PENDING_STATE)


class Session:
    def __init__(self, info: dict, user: str | None = None, conf: dict | None = None):
        user = user or info["user"]
        if info["transport"] == "http":
            self.trans = THttpClient.THttpClient(f"http://{info['host']}:{info['port']}/{info['http_path']}")
            token = base64.b64encode(f"{user}:{info['password']}".encode()).decode()
            self.trans.setCustomHeaders({"Authorization": "Basic " + token})
        else:
            sock = TSocket.TSocket(info["host"], info["port"])
            sock.setTimeout(300_000)
            self.trans = thrift_sasl.TSaslClientTransport(
                lambda: PureSASLClient(info["host"], "PLAIN", username=user, password=info["password"]),
                "PLAIN", sock)
        self.trans.open()
        self.cli = TCLIService.Client(TBinaryProtocol.TBinaryProtocol(self.trans))
        self.reply = self.cli.OpenSession(T.TOpenSessionReq(
            client_protocol=T.TProtocolVersion.HIVE_CLI_SERVICE_PROTOCOL_V10, username=user,
            password=info["password"], configuration=conf or {}))
        assert self.reply.status.statusCode == T.TStatusCode.SUCCESS_STATUS, self.reply.status
        self.handle = self.reply.sessionHandle

    def launch_operation(self) -> T.TOperationHandle:
        conf = self.reply.configuration
        guid = base64.b64decode(conf["kyuubi.session.engine.launch.handle.guid"], validate=True)
        secret = base64.b64decode(conf["kyuubi.session.engine.launch.handle.secret"], validate=True)
        assert (len(guid), len(secret)) == (16, 16)
        return T.TOperationHandle(operationId=T.THandleIdentifier(guid=guid, secret=secret),
                                  operationType=T.TOperationType.UNKNOWN, hasResultSet=False)

    def wait(self, op) -> list:
        """The states an operation went through, ending with its final status."""
        states = []
        while True:
            st = self.cli.GetOperationStatus(T.TGetOperationStatusReq(operationHandle=op))
            if not states or states[-1] != st.operationState:
                states.append(st.operationState)
            if st.operationState not in RUNNING:
                return states, st
            time.sleep(0.05)

    def execute(self, sql: str):
        ex = self.cli.ExecuteStatement(T.TExecuteStatementReq(sessionHandle=self.handle, statement=sql,
                                                              runAsync=True))
        assert ex.status.statusCode == T.TStatusCode.SUCCESS_STATUS, ex.status
        return ex.operationHandle

    def close(self):
        try:
            self.cli.CloseSession(T.TCloseSessionReq(sessionHandle=self.handle))
        finally:
            self.trans.close()


def test_engine_takes_the_launching_sessions_configuration(kyuubi):
    """An engine is launched with the session configuration of the session
    that launched it as its Spark configuration, which every session it serves
    then has as its default (the cold user's engine serves only that one)."""
    s = Session(kyuubi["binary"], kyuubi["users"]["cold"], conf={"kyuubi.operation.incremental.collect": "true"})
    try:
        assert s.wait(s.launch_operation())[0][-1] == T.TOperationState.FINISHED_STATE
        op = s.execute("SET spark.kyuubi.operation.incremental.collect")
        assert s.wait(op)[0][-1] == T.TOperationState.FINISHED_STATE
        f = s.cli.FetchResults(T.TFetchResultsReq(operationHandle=op, orientation=T.TFetchOrientation.FETCH_NEXT,
                                                  maxRows=10))
        assert [c.stringVal.values for c in f.results.columns] == [["spark.kyuubi.operation.incremental.collect"],
                                                                   ["true"]]
    finally:
        s.close()


def _rows(rowset) -> int:
    if not rowset.columns:
        return -1
    col = rowset.columns[0]
    for v in vars(col).values():
        if v is not None:
            return len(v.values)
    return -1


@pytest.mark.parametrize("endpoint", ["binary", "http", "custom"])
def test_launch_handle_of_a_running_engine_is_finished_at_once(kyuubi, endpoint):
    s = Session(kyuubi[endpoint])
    try:
        states, st = s.wait(s.launch_operation())
        assert states == [T.TOperationState.FINISHED_STATE]
        assert s.reply.serverProtocolVersion == T.TProtocolVersion.HIVE_CLI_SERVICE_PROTOCOL_V10
    finally:
        s.close()


def test_launch_of_a_new_engine_runs_then_finishes(kyuubi):
    s = Session(kyuubi["binary"], kyuubi["users"]["cold"])
    try:
        t0 = time.monotonic()
        states, st = s.wait(s.launch_operation())
        took = time.monotonic() - t0
        # The gateway holds a GetOperationStatus of a running operation for up
        # to kyuubi.operation.status.polling.timeout (5 s) and answers at once
        # when it ends, so an engine that starts within that time is FINISHED
        # at the first answer; the wait still shows that an engine started.
        if took < 5:
            assert states in ([T.TOperationState.FINISHED_STATE],
                              [T.TOperationState.RUNNING_STATE, T.TOperationState.FINISHED_STATE])
        else:
            assert states == [T.TOperationState.RUNNING_STATE, T.TOperationState.FINISHED_STATE]
        assert took > 1, f"a new engine was ready after {took:.2f}s: no engine was launched"
    finally:
        s.close()


def test_failed_launch_carries_the_reason_in_the_status(kyuubi):
    s = Session(kyuubi["binary"], kyuubi["users"]["no_engine"])
    try:
        states, st = s.wait(s.launch_operation())
        assert states[-1] == T.TOperationState.ERROR_STATE
        assert st.status.statusCode == T.TStatusCode.SUCCESS_STATUS
        assert (st.sqlState, st.errorCode) == (None, 0)
        # The engine's own reason follows the gateway's exception; which
        # lines of the engine's log come with it depends on when the gateway
        # reads them (the driver's test checks the reason it reports).
        assert st.errorMessage.startswith("org.apache.kyuubi.KyuubiSQLException")
        assert len(st.errorMessage) > len("org.apache.kyuubi.KyuubiSQLException: ")
    finally:
        s.close()


@pytest.mark.parametrize("rows, max_rows, sizes", [
    (2500, 1000, [1000, 1000, 500]),
    (2000, 1000, [1000, 1000]),
    (1, 1000, [1]),
    (0, 1000, []),
])
def test_thrift_batches(kyuubi, rows, max_rows, sizes):
    """startRowOffset is the count of rows through the end of the batch (not
    its first row); hasMoreRows is always false; the end is a batch of no rows
    that still carries its columns."""
    s = Session(kyuubi["binary"])
    try:
        op = s.execute(f"SELECT id FROM range({rows})")
        assert s.wait(op)[0][-1] == T.TOperationState.FINISHED_STATE
        got, offsets = [], []
        while True:
            f = s.cli.FetchResults(T.TFetchResultsReq(operationHandle=op, orientation=T.TFetchOrientation.FETCH_NEXT,
                                                      maxRows=max_rows))
            assert f.hasMoreRows is False
            n = _rows(f.results)
            offsets.append(f.results.startRowOffset)
            if n == 0:
                break
            got.append(n)
        assert got == sizes
        assert offsets == [sum(sizes[:i + 1]) for i in range(len(sizes))] + [rows]
    finally:
        s.close()


@pytest.mark.parametrize("sql, error_class", [
    ("SELECT * FROM seed.no_such_table", "[TABLE_OR_VIEW_NOT_FOUND]"),
    ("SELEC 1", "[PARSE_SYNTAX_ERROR]"),
    ("SELECT assert_true(false)", "SparkException"),
])
def test_errors_come_without_sql_state(kyuubi, sql, error_class):
    """A failing statement is accepted, then reported in the ERROR state with no
    sqlState, errorCode 0 and the Spark message (with its stack trace)."""
    s = Session(kyuubi["binary"])
    try:
        states, st = s.wait(s.execute(sql))
        assert states[-1] == T.TOperationState.ERROR_STATE
        assert (st.sqlState, st.errorCode) == (None, 0)
        assert error_class in st.errorMessage
        assert "KyuubiSQLException" in st.errorMessage
    finally:
        s.close()
