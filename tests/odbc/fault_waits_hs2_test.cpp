// Never a short result, never an endless wait: replies that do not add up,
// result metadata that fails, and servers that stop answering, through the
// unixODBC driver manager against the scriptable HiveServer2 server. Every
// case ends with the exact rows or with an error, within a bound.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "odbc/exec_fetch_support.h"
#include "support/hs2_server.h"

using zyl::test::Hs2Server;
using zyl::test::Odbc;
using zyl::test::Stmt;

namespace {

// Elapsed time since t on steady_clock, which adjustments of the wall clock cannot move, so the
// bounds checked with it measure only real waiting.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Builds the driver's keywords without DRIVER=, so a direct SQLDriverConnect has to add that
// itself. The port is read from the running server, which therefore has to be constructed first.
// extra is appended last and needs no leading semicolon, because the part before it ends with one.
std::string connection_string(const Hs2Server& srv, const std::string& transport, const std::string& extra) {
    std::string s = "Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";";
    // The client has to speak the transport the server was started with, so a caller passes the
    // same name to both. Only "sasl" adds the authentication keywords; another name, such as
    // "unframed", leaves the string without them.
    if (transport == "sasl") s += "AuthMech=3;UID=u;PWD=p;";
    return s + extra;
}

// Reads every row of a one- or two-column INT result: the values of column 1,
// and column 2 when there is one. Stops at the first failure, which it
// returns (SQLSTATE and text); nullopt when the result ended with SQL_NO_DATA.
std::optional<zyl::test::diag_rec> fetch_all(Stmt& s, std::vector<int64_t>* out) {
    // Stays 0 if the count cannot be read; rows would then be fetched without storing a value, and
    // a comparison with expected values would show it.
    SQLSMALLINT cols = 0;
    SQLNumResultCols(s, &cols);
    for (;;) {
        const SQLRETURN rc = SQLFetch(s);
        if (rc == SQL_NO_DATA) return std::nullopt;
        // Values stored before the failure remain in out, so a caller can check what arrived
        // first, for example {1} ahead of a time-out in the second reply.
        if (!SQL_SUCCEEDED(rc)) return s.diag();
        for (SQLUSMALLINT c = 1; c <= static_cast<SQLUSMALLINT>(cols); ++c) {
            // A 64-bit target holds every INT value, and one conversion serves both columns.
            SQLBIGINT v = 0;
            SQLLEN ind = 0;
            if (!SQL_SUCCEEDED(SQLGetData(s, c, SQL_C_SBIGINT, &v, 0, &ind))) return s.diag();
            // Values are appended row by row: rows (1, 2) and (3, 4) give 1, 2, 3, 4. NULL is
            // stored as -1, so a scenario that uses a real -1 could not tell the two apart.
            out->push_back(ind == SQL_NULL_DATA ? -1 : v);
        }
    }
}

// A JSON member without enclosing braces, so that a case can append further members such as
// "methods"; the test body adds the outer braces.
constexpr char kTwoInts[] = R"("schema": [{"name": "a", "type": "INT"}, {"name": "b", "type": "INT"}])";
constexpr char kOneInt[] = R"("schema": [{"name": "a", "type": "INT"}])";

// The call in which a case expects its wait or failure. catalog is used by the cancellation cases,
// for SQLTables.
enum class Where { exec, fetch, catalog };

// One scripted conversation and its expected outcome. A null state means that the rows must match
// exactly; a non-null state means that a failure is expected, and text must then be set as well,
// since it is compared without a null check. The cases use designated initializers, which must
// follow the order of declaration, so moving a field here means reordering the cases.
struct FaultCase {
    const char* name;
    std::string scenario;           // the scenario's JSON object body
    // Joined to the connection string unchanged, for example "SocketTimeout=1".
    std::string extra = "";         // connection-string additions
    // Given to both the server options and connection_string, so the two ends agree.
    std::string transport = "unframed";
    // In seconds; 0 leaves the statement attribute untouched. With a value of 1 and a reply
    // trickled at one byte per 400 ms, no single silence lasts a second, so only a deadline over
    // the whole wait can end it.
    uint64_t query_timeout = 0;
    // Either the exact values read (row by row, column by column)...
    std::vector<int64_t> rows = {};
    // ...or the failure, where it happens, its SQLSTATE and text (prefix).
    Where where = Where::fetch;
    // Also selects the branch of the test: nullptr means that the result must end normally.
    const char* state = nullptr;
    const char* text = nullptr;
    // Bounds the execution and all fetches together, without the connecting. Cases with a 1 s
    // time-out use 2.5, which leaves 1.5 s for scheduling and cleanup yet still fails if the wait
    // is merely long.
    double max_seconds = 5.0;
};

class FaultReplies : public ::testing::TestWithParam<FaultCase> {};

// Runs one case from execution to the end of its result and reduces either kind of failure to a
// single diagnostic record, so the checks after it are shared by execute and fetch failures.
TEST_P(FaultReplies, EndCompleteOrWithAnErrorInTime) {
    const FaultCase& fc = GetParam();
    // Declared before the connection and the statement, so it is destroyed after them and can
    // still answer whatever they send while closing.
    Hs2Server srv("{" + fc.scenario + "}", Hs2Server::Options{.transport = fc.transport});
    Odbc c(connection_string(srv, fc.transport, fc.extra));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    if (fc.query_timeout != 0)
        SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(fc.query_timeout), 0);
    // Taken after the connection is open, so the time for login does not count against
    // max_seconds.
    const auto t0 = std::chrono::steady_clock::now();
    const SQLRETURN rc = s.exec("SELECT a FROM t");
    std::optional<zyl::test::diag_rec> failure;
    std::vector<int64_t> got;
    if (!SQL_SUCCEEDED(rc)) {
        failure = s.diag();
        // An unexpected execute failure is recorded without leaving the test, so the time and the
        // diagnostic are still checked and reported.
        EXPECT_TRUE(fc.state != nullptr && fc.where == Where::exec)
            << "execute failed: " << failure->state << " " << failure->text;
    } else {
        failure = fetch_all(s, &got);
    }
    const double secs = seconds_since(t0);
    // Checked before the branches, so that a correct result that arrives too late fails as well.
    EXPECT_LT(secs, fc.max_seconds);
    if (fc.state == nullptr) {
        // The message reads through failure, which is valid here because GoogleTest evaluates the
        // streamed operands only when the expectation fails, and that is when failure holds a
        // record.
        EXPECT_FALSE(failure.has_value()) << failure->state << " " << failure->text;
        // Comparing the whole sequence catches missing, repeated and reordered values alike; a row
        // count would miss a repeat that hides a loss.
        EXPECT_EQ(got, fc.rows);
        return;
    }
    // Has to be an ASSERT: the lines below dereference failure.
    ASSERT_TRUE(failure.has_value()) << "the result ended as if complete after " << got.size() << " values";
    EXPECT_EQ(failure->state, fc.state) << failure->text;
    // rfind with position 0 can match only at the start, so this is a prefix test. A case may
    // therefore give just the stable beginning of a message and leave out details such as the
    // cause of a dropped connection.
    EXPECT_EQ(failure->text.rfind(fc.text, 0), 0u) << failure->text;
    // Only a failed fetch leaves an executed statement on which to fetch again.
    if (fc.where == Where::fetch) {
        // Sticky: no later fetch reports the end of the data.
        for (int i = 0; i < 2; ++i) {
            // SQL_NO_DATA here would tell an application that ignored the first error that it had
            // read the complete result.
            EXPECT_EQ(SQLFetch(s), SQL_ERROR);
            const auto d = s.diag();
            // Both wordings are accepted: the general message about an earlier failure, or the
            // first failure repeated.
            EXPECT_TRUE(d.text == "An earlier fetch on this result set failed, so it is incomplete. Re-execute the query." ||
                        d.text == failure->text)
                << d.state << " " << d.text;
        }
    }
}

// Two prefixes for two kinds of contradiction. This one is expected when a reply disagrees with
// itself, such as rows of widths 2 and 1. The next is expected when a reply disagrees with the
// result's schema, such as two columns for a schema of one. Both stop at the parenthesis, so the
// detail is not compared.
const char kInconsistent[] = "Fetch failed: FetchResults: the server's reply is inconsistent (";
const char kMismatch[] = "The server's reply to this fetch is inconsistent (";

// The offset cases turn on which count a server keeps. For replies of 2, 1 and 0 rows, offsets 0,
// 2, 3 count the rows before each reply and 2, 3, 3 count through its end; both are accepted and
// then enforced, so 0, 2, 3 followed by a mismatch is an error. Constant zeros, and 0, 1, 2, 3 for
// batches, must not be mistaken for a damaged row count. Each name becomes part of the test's
// name, so it must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, FaultReplies,
    ::testing::Values(
        // An empty reply that says more rows follow does not end the result.
        FaultCase{.name = "empty_reply_with_more_rows_is_followed",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "hasMoreRows": true},
                      {"rows": [], "hasMoreRows": true},
                      {"rows": [], "hasMoreRows": true},
                      {"columns": [[3]], "hasMoreRows": false},
                      {"rows": []}]})",
                  .rows = {1, 2, 3}},
        // startRowOffset: checked where it counts rows, as the Spark Thrift
        // Server's does; left alone where a server sends 0 or counts batches.
        FaultCase{.name = "offsets_counting_rows",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 0},
                      {"columns": [[3]], "startRowOffset": 2},
                      {"rows": [], "startRowOffset": 3}]})",
                  .rows = {1, 2, 3}},
        FaultCase{.name = "offset_jumps_ahead",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 0},
                      {"columns": [[3]], "startRowOffset": 999999},
                      {"rows": [], "startRowOffset": 1000000}]})",
                  .state = "HY000",
                  .text = "The server's reply to this fetch starts at row 999999, but 2 rows were received before it, "
                          "so rows would be skipped or repeated. The result set is incomplete; re-execute the query."},
        FaultCase{.name = "offset_overlaps",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 0},
                      {"columns": [[3, 4]], "startRowOffset": 2},
                      {"columns": [[4, 5]], "startRowOffset": 3},
                      {"rows": [], "startRowOffset": 5}]})",
                  .state = "HY000",
                  .text = "The server's reply to this fetch starts at row 3, but 4 rows were received before it"},
        // A Kyuubi gateway's thrift replies count the rows through their end.
        FaultCase{.name = "offsets_counting_rows_through_each_reply",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 2},
                      {"columns": [[3]], "startRowOffset": 3},
                      {"rows": [], "startRowOffset": 3}]})",
                  .rows = {1, 2, 3}},
        // There the message says where the reply ends and what came through it.
        FaultCase{.name = "offset_through_the_reply_jumps_ahead",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 2},
                      {"columns": [[3]], "startRowOffset": 9},
                      {"rows": [], "startRowOffset": 9}]})",
                  .state = "HY000",
                  .text = "The server's reply to this fetch ends at row 9, but 3 rows were received through it (2 "
                          "before it and 1 in it), so rows would be skipped or repeated. The result set is "
                          "incomplete; re-execute the query."},
        FaultCase{.name = "offset_through_the_reply_repeats_rows",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 2},
                      {"columns": [[2, 3]], "startRowOffset": 3},
                      {"rows": [], "startRowOffset": 3}]})",
                  .state = "HY000",
                  .text = "The server's reply to this fetch ends at row 3, but 4 rows were received through it (2 "
                          "before it and 2 in it)"},
        FaultCase{.name = "final_reply_counts_a_row_never_received",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 2},
                      {"columns": [[3]], "startRowOffset": 3},
                      {"rows": [], "startRowOffset": 4}]})",
                  .state = "HY000",
                  .text = "The server's reply to this fetch ends at row 4, but 3 rows were received through it (3 "
                          "before it and 0 in it)"},
        FaultCase{.name = "offsets_always_zero",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]]}, {"columns": [[3]]}, {"rows": []}]})",
                  .rows = {1, 2, 3}},
        FaultCase{.name = "offsets_counting_batches",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "startRowOffset": 0},
                      {"columns": [[3]], "startRowOffset": 1},
                      {"columns": [[4]], "startRowOffset": 2},
                      {"rows": [], "startRowOffset": 3}]})",
                  .rows = {1, 2, 3, 4}},
        FaultCase{.name = "columns_of_different_lengths",
                  .scenario = std::string(kTwoInts) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1], [1, 2, 3]], "hasMoreRows": true}, {"rows": []}]})",
                  .state = "HY000",
                  .text = "Fetch failed: FetchResults: the server's reply is inconsistent (column 2 has 3 values, "
                          "column 1 has 1). The result set is incomplete; re-execute the query."},
        FaultCase{.name = "fewer_columns_than_the_schema",
                  .scenario = std::string(kTwoInts) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]]}, {"rows": []}]})",
                  .state = "HY000",
                  .text = "The server's reply to this fetch is inconsistent (1 columns in the reply, 2 in the result). "
                          "The result set is incomplete; re-execute the query."},
        FaultCase{.name = "more_columns_than_the_schema",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1], [2]], "kinds": ["i32", "i32"]}, {"rows": []}]})",
                  .state = "HY000",
                  .text = kMismatch},
        FaultCase{.name = "rows_of_different_widths",
                  .scenario = std::string(kTwoInts) + R"(, "methods": {"FetchResults": [
                      {"rows": [[1, 2], [3]], "kinds": ["i32", "i32"]}, {"rows": []}]})",
                  .state = "HY000",
                  .text = kInconsistent},
        FaultCase{.name = "rows_narrower_than_the_schema",
                  .scenario = std::string(kTwoInts) + R"(, "methods": {"FetchResults": [
                      {"rows": [[1], [3]], "kinds": ["i32"]}, {"rows": []}]})",
                  .state = "HY000",
                  .text = "The server's reply to this fetch is inconsistent (row 1 of the reply has 1 values, the "
                          "result has 2 columns)."},
        // Result metadata of a statement the server says has a result.
        FaultCase{.name = "metadata_error_status",
                  .scenario = std::string(kOneInt) + R"(, "methods": {
                      "GetResultSetMetadata": {"error": "metadata exploded"},
                      "FetchResults": [{"columns": [[1]]}, {"rows": []}]})",
                  .where = Where::exec,
                  .state = "HY000",
                  .text = "Failed to get metadata: GetResultSetMetadata failed: metadata exploded"},
        FaultCase{.name = "metadata_dropped",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"GetResultSetMetadata": {"fault": "drop"}})",
                  .where = Where::exec,
                  .state = "HY000",
                  .text = "Failed to get metadata: "},
        FaultCase{.name = "metadata_cut",
                  .scenario = std::string(kOneInt) +
                              R"(, "methods": {"GetResultSetMetadata": {"fault": {"drop_after": 12}}})",
                  .where = Where::exec,
                  .state = "HY000",
                  .text = "Failed to get metadata: "},
        FaultCase{.name = "metadata_without_schema",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"GetResultSetMetadata": {"schema": null}})",
                  .where = Where::exec,
                  .state = "HY000",
                  .text = "Failed to get metadata: GetResultSetMetadata returned no schema"},
        // Servers that stop answering: SocketTimeout bounds each silence.
        FaultCase{.name = "metadata_never_answered",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"GetResultSetMetadata": {"fault": "hang"}})",
                  .extra = "SocketTimeout=1",
                  .where = Where::exec,
                  .state = "HYT01",
                  .text = "Connection timeout expired: the server sent nothing for 1 s (SocketTimeout).",
                  .max_seconds = 2.5},
        FaultCase{.name = "fetch_never_answered",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "hasMoreRows": true}, {"fault": "hang"}]})",
                  .extra = "SocketTimeout=1",
                  .state = "HYT01",
                  .text = "Connection timeout expired: the server sent nothing for 1 s (SocketTimeout).",
                  .max_seconds = 2.5},
        FaultCase{.name = "frame_announces_more_than_is_sent",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "hasMoreRows": true},
                      {"columns": [[3]], "fault": {"frame_length_delta": 100}}]})",
                  .extra = "SocketTimeout=1",
                  .transport = "sasl",
                  .state = "HYT01",
                  .text = "Connection timeout expired",
                  .max_seconds = 2.5},
        FaultCase{.name = "status_never_answered",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"GetOperationStatus": {"fault": "hang"}})",
                  .extra = "SocketTimeout=1",
                  .where = Where::exec,
                  .state = "HYT01",
                  .text = "Connection timeout expired",
                  .max_seconds = 2.5},
        // The query time-out is a deadline, whatever the server trickles.
        FaultCase{.name = "status_trickled_past_the_query_timeout",
                  .scenario = std::string(kOneInt) +
                              R"(, "methods": {"GetOperationStatus": {"fault": {"drip_bytes": 1, "drip_ms": 400}}})",
                  .query_timeout = 1,
                  .where = Where::exec,
                  .state = "HYT00",
                  .text = "Query timeout expired (1s > 1s)",
                  .max_seconds = 2.5},
        FaultCase{.name = "fetch_held_past_the_query_timeout",
                  .scenario = std::string(kOneInt) + R"(, "methods": {"FetchResults": [
                      {"columns": [[1, 2]], "hasMoreRows": true}, {"fault": "hang"}]})",
                  .query_timeout = 1,
                  .state = "HYT00",
                  .text = "Query timeout expired (1s > 1s)",
                  .max_seconds = 2.5}),
    [](const auto& info) { return std::string(info.param.name); });

// The operation of a statement whose wait was given up is cancelled over a
// separate connection, and the abandoned connection is replaced on next use.
TEST(FaultWaits, QueryTimeoutDuringFetchCancelsOverASeparateConnectionAndTheNextStatementReconnects) {
    // Entries are chosen per operation. Operation 1 gets one row and then a held reply; the
    // unmatched entries serve the later statement, which reads 7 and then the end. The literal
    // closes the FetchResults array, the methods object and the outer object, whose opening brace
    // is added separately.
    Hs2Server srv(std::string("{") + kOneInt + R"(, "methods": {"FetchResults": [
        {"match": {"operation": 1}, "replies": [{"columns": [[1]], "hasMoreRows": true}, {"fault": "hang"}]},
        {"columns": [[7]]}, {"rows": []}]}})",
                  Hs2Server::Options{.transport = "unframed"});
    Odbc c(connection_string(srv, "unframed", ""));
    ASSERT_TRUE(c.connected()) << c.error();
    {
        // The inner scope ends this statement before the requests are inspected and before the
        // next statement is created on the same connection.
        Stmt s(c);
        // ODBC passes integer attributes by value in the pointer argument; this is 1 second, not
        // an address.
        SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
        // The execution has to succeed, because the held reply is the second FetchResults;
        // otherwise the time-out would not be tested during a fetch.
        ASSERT_EQ(s.exec("SELECT a FROM t"), SQL_SUCCESS) << s.diag().text;
        std::vector<int64_t> got;
        const auto failure = fetch_all(s, &got);
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->state, "HYT00");
        // The row of the first reply was delivered before the time-out, and nothing was added for
        // the reply that never came.
        EXPECT_EQ(got, std::vector<int64_t>{1});
    }
    auto cancels = srv.requests("CancelOperation");
    // Exactly one, so a repeated cancel fails too; the ASSERT also guards the indexing below.
    ASSERT_EQ(cancels.size(), 1u);
    auto fetches = srv.requests("FetchResults");
    // fetches[0] is the request answered with the row 1, and fetches[1] is the held one, which the
    // next checks compare with the cancel.
    ASSERT_GE(fetches.size(), 2u);
    EXPECT_NE(cancels[0]["conn"], fetches[1]["conn"]) << "the cancel cannot wait behind the held request";
    // The new connection must name the operation of the held query, or the server would go on
    // running it.
    EXPECT_EQ(cancels[0]["fields"]["operationHandle"], fetches[1]["fields"]["operationHandle"]);
    // The same connection handle runs the next statement on a new session.
    Stmt s2(c);
    ASSERT_EQ(s2.exec("SELECT a FROM t"), SQL_SUCCESS) << s2.diag().text;
    std::vector<int64_t> got;
    // No record means that the result reached SQL_NO_DATA, so 7 is the complete result and not
    // merely its first part.
    EXPECT_FALSE(fetch_all(s2, &got).has_value());
    EXPECT_EQ(got, std::vector<int64_t>{7});
    // The server counts over its whole life: one session from the first connect and one from the
    // reconnection. A third would mean an extra reconnect.
    EXPECT_EQ(srv.requests("OpenSession").size(), 2u);
}

// SQLCancel from another thread ends a wait for a reply at once, however
// long the server holds it.
struct CancelCase {
    const char* name;
    // The JSON value for "methods", with its own braces, unlike the scenario fragments of
    // FaultCase.
    const char* methods;
    // Chooses the call that the test blocks in, and whether an execution has to succeed first.
    Where where;
    // A request whose reply never came has no operation to cancel.
    size_t cancels = 1;
};

class CancelWhileWaiting : public ::testing::TestWithParam<CancelCase> {};

// The main thread blocks in the driver call while a second thread cancels the same statement, and
// the delay is measured between the two time stamps.
TEST_P(CancelWhileWaiting, ReturnsWithinAPollInterval) {
    const CancelCase& cc = GetParam();
    Hs2Server srv(std::string("{") + kOneInt + R"(, "methods": )" + cc.methods + "}",
                  Hs2Server::Options{.transport = "unframed"});
    Odbc c(connection_string(srv, "unframed", ""));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    // For a fetch case the execution is only preparation, so it finishes before the cancelling
    // thread starts its countdown.
    if (cc.where == Where::fetch) {
        ASSERT_EQ(s.exec("SELECT a FROM t"), SQL_SUCCESS) << s.diag().text;
    }
    // Written by the cancelling thread and read here only after join(), which orders the two
    // accesses, so it needs no lock or atomic.
    std::chrono::steady_clock::time_point cancelled;
    std::thread t([&] {
        // Gives the main thread time to enter the blocking call; a cancel sent earlier would find
        // no wait to interrupt.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        cancelled = std::chrono::steady_clock::now();
        EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
    });
    SQLRETURN rc;
    if (cc.where == Where::exec) {
        rc = s.exec("SELECT a FROM t");
    } else if (cc.where == Where::catalog) {
        // Null name arguments set no filter; the call matters only for the wait it causes.
        rc = SQLTables(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
    } else {
        std::vector<int64_t> got;
        // Turns the outcome into a return code like those of the other branches. A result that
        // ends normally becomes SQL_SUCCESS and fails the check below.
        rc = fetch_all(s, &got).has_value() ? SQL_ERROR : SQL_SUCCESS;
    }
    // Taken before join(), so time spent finishing the other thread is not counted as the call's
    // delay.
    const auto returned = std::chrono::steady_clock::now();
    // Must come before the diagnostics are read, so that SQLCancel is no longer using the
    // statement, and before t goes out of scope, since destroying a joinable thread terminates the
    // program.
    t.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY008") << s.diag().text;
    EXPECT_EQ(s.diag().text, "Operation canceled");
    using ms = std::chrono::duration<double, std::milli>;
    // Measured from just before SQLCancel was called, so the bound includes the time the cancel
    // itself needs to reach the waiting call.
    EXPECT_LT(ms(returned - cancelled).count(), 250.0);
    EXPECT_EQ(srv.requests("CancelOperation").size(), cc.cancels);
}

// The wait is placed at different stages: the status poll of an execution, a later fetch, the
// status poll of a catalog call, and the catalog request itself. Leaving out the last initializer
// keeps cancels at 1; the held GetTables case sets 0, because no operation handle came back that a
// cancel could name.
INSTANTIATE_TEST_SUITE_P(
    Cases, CancelWhileWaiting,
    ::testing::Values(CancelCase{"held_status_reply", R"({"GetOperationStatus": {"fault": "hang"}})", Where::exec},
                      CancelCase{"trickled_status_reply",
                                 R"({"GetOperationStatus": {"fault": {"drip_bytes": 1, "drip_ms": 400}}})",
                                 Where::exec},
                      CancelCase{"held_fetch_reply",
                                 R"({"FetchResults": [{"columns": [[1]], "hasMoreRows": true}, {"fault": "hang"}]})",
                                 Where::fetch},
                      CancelCase{"held_catalog_status_reply", R"({"GetOperationStatus": {"fault": "hang"}})",
                                 Where::catalog},
                      CancelCase{"held_catalog_request", R"({"GetTables": {"fault": "hang"}})", Where::catalog, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Connecting and opening the session end at the login time-out.
struct LoginCase {
    const char* name;
    // A complete JSON object, passed to the server unchanged.
    const char* scenario;
    std::string extra;
    // Sets the time-out through SQL_ATTR_LOGIN_TIMEOUT instead of the LoginTimeout keyword in
    // extra, so that each way is tested alone.
    bool set_attribute;
};

class LoginTimeout : public ::testing::TestWithParam<LoginCase> {};

// Uses bare ODBC handles because the login attribute has to be set between allocating the
// connection and connecting, and because the connect is expected to fail.
TEST_P(LoginTimeout, ServerThatNeverOpensTheSession) {
    const LoginCase& lc = GetParam();
    Hs2Server srv(lc.scenario, Hs2Server::Options{.transport = "unframed"});
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The driver manager requires the version before it allocates a connection from this
    // environment; without it the next allocation fails with a sequence error.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    if (lc.set_attribute) SQLSetConnectAttr(dbc, SQL_ATTR_LOGIN_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    // Must be a modifiable string, since SQLDriverConnect takes a non-const pointer. DRIVER names
    // the library by path, so no data source needs to be configured.
    std::string cs = std::string("DRIVER={") + ZYL_DRIVER_PATH + "};" + connection_string(srv, "unframed", lc.extra);
    const auto t0 = std::chrono::steady_clock::now();
    // With SQL_DRIVER_NOPROMPT a missing setting is an error and not a dialog, so the call cannot
    // wait for a user.
    const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                          nullptr, SQL_DRIVER_NOPROMPT);
    const double secs = seconds_since(t0);
    EXPECT_EQ(rc, SQL_ERROR);
    // Read before the handle is freed, since the diagnostics belong to it.
    const auto d = zyl::test::first_diag(SQL_HANDLE_DBC, dbc);
    EXPECT_EQ(d.state, "HYT00") << d.text;
    // Only the beginning is fixed; the text after the colon is left open.
    EXPECT_EQ(d.text.rfind("Login timeout expired (1 s): ", 0), 0u) << d.text;
    // The lower bound rules out an immediate failure, such as a refused connection, passing as a
    // time-out. It sits slightly under 1 s to tolerate timer rounding.
    EXPECT_GE(secs, 0.9);
    EXPECT_LT(secs, 2.5);
    // No SQLDisconnect is needed because the connect failed. The connection is freed before the
    // environment, which cannot be released while it still has one.
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
}

// In the trickled case a byte arrives every 300 ms, so the server is not silent for a full second;
// the login ends on time only if the limit covers the whole exchange and does not restart with
// each byte.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoginTimeout,
    ::testing::Values(LoginCase{"connection_string", R"({"methods": {"OpenSession": {"fault": "hang"}}})",
                                "LoginTimeout=1", false},
                      LoginCase{"connection_attribute", R"({"methods": {"OpenSession": {"fault": "hang"}}})", "",
                                true},
                      LoginCase{"trickled_reply",
                                R"({"methods": {"OpenSession": {"fault": {"drip_bytes": 1, "drip_ms": 300}}}})",
                                "LoginTimeout=1", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
