// Execution and fetch through the unixODBC driver manager against the
// scriptable HiveServer2 server: what the driver sends, and replies and
// faults a real server does not produce on demand.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "odbc/exec_fetch_support.h"
#include "support/hs2_server.h"

using zyl::test::Hs2Server;
using zyl::test::Odbc;
using zyl::test::Stmt;

namespace {

std::unique_ptr<Odbc> connect(const Hs2Server& srv, const std::string& extra = "") {
    auto c = std::make_unique<Odbc>("Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";" + extra);
    EXPECT_TRUE(c->connected()) << c->error();
    return c;
}

// The driver without authentication speaks bare Thrift messages.
const Hs2Server::Options kUnframed{.transport = "unframed"};

std::string statement_of(const nlohmann::json& exec) { return exec["fields"]["statement"].get<std::string>(); }

TEST(ScriptedServer, TextReachesTheServerTranslatedWithMarkersUnchangedAndRunAsynchronously) {
    Hs2Server srv(R"({"schema": [{"name": "x", "type": "INT"}]})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT {d '2024-01-02'}, ? FROM t WHERE a = '{d x}?' AND b = {fn UCASE(?)}"), SQL_SUCCESS)
        << s.diag().text;
    SQLFreeStmt(s, SQL_CLOSE);
    // Prepared with a length: only those bytes are the statement.
    const char text[] = "SELECT 1 AND NOT THIS";
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), 8), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    auto execs = srv.requests("ExecuteStatement");
    ASSERT_EQ(execs.size(), 2u);
    const std::string first = statement_of(execs[0]);
    EXPECT_EQ(first.find("{d '2024-01-02'}"), std::string::npos) << first;
    EXPECT_EQ(first.rfind("SELECT DATE '2024-01-02', ? FROM t WHERE a = '{d x}?' AND b = ", 0), 0u) << first;
    EXPECT_EQ(first.find("{fn"), std::string::npos) << first;
    EXPECT_NE(first.find("(?)"), std::string::npos) << first;
    EXPECT_EQ(statement_of(execs[1]), "SELECT 1");
    EXPECT_EQ(execs[0]["fields"]["runAsync"], true);
    EXPECT_FALSE(execs[0]["fields"].contains("queryTimeout"));
}

TEST(ScriptedServer, ParamsProcessedCountIsOneAfterEachSuccessfulExecution) {
    Hs2Server srv(R"({"schema": [{"name": "x", "type": "INT"}]})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    SQLULEN processed = 77;
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS) << s.diag().text;
    SQLPOINTER back = nullptr;
    ASSERT_EQ(SQLGetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &back, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(back, &processed);
    ASSERT_EQ(s.exec("SELECT 1"), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(processed, 1u);
    SQLFreeStmt(s, SQL_CLOSE);
    processed = 77;
    const char text[] = "SELECT 2";
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(processed, 77u) << "preparing processes no parameter set";
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(processed, 1u);
    // Without a pointer nothing is written.
    SQLFreeStmt(s, SQL_CLOSE);
    processed = 77;
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, nullptr, 0), SQL_SUCCESS);
    ASSERT_EQ(s.exec("SELECT 3"), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(processed, 77u);
}

TEST(ScriptedServer, StatementWithoutColumnsHasNoResultSet) {
    Hs2Server srv(R"({"methods": {"GetResultSetMetadata": {"schema": []}}})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("CREATE TABLE t (a INT)"), SQL_SUCCESS) << s.diag().text;
    SQLSMALLINT n = -1;
    SQLNumResultCols(s, &n);
    EXPECT_EQ(n, 0);
    SQLLEN rows = 0;
    SQLRowCount(s, &rows);
    EXPECT_EQ(rows, -1);
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY010");
    EXPECT_EQ(s.diag().text, "No result set");
    EXPECT_EQ(SQLMoreResults(s), SQL_NO_DATA);
}

// A fetch that fails leaves the result failed for good: every later fetch
// fails too (keeping the first diagnostic or saying that an earlier fetch
// failed) and none reports the end of the data.
void expect_sticky_failure(Stmt& s, const std::string& first_state, const std::string& first_text) {
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
    EXPECT_EQ(s.diag().state, first_state) << s.diag().text;
    EXPECT_NE(s.diag().text.find(first_text), std::string::npos) << s.diag().text;
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(SQLFetch(s), SQL_ERROR) << "fetch " << i << " after the failure";
        const auto d = s.diag();
        EXPECT_TRUE(d.text == "An earlier fetch on this result set failed, so it is incomplete. Re-execute the query." ||
                    (d.state == first_state && d.text.find(first_text) != std::string::npos))
            << d.state << " " << d.text;
    }
}

TEST(ScriptedServer, ConnectionDroppedMidFetchIsStickyConnectionFailure) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "INT"}],
      "methods": {"FetchResults": [
        {"columns": [[1, 2]], "hasMoreRows": true},
        {"fault": "drop"}]}})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER id = 0;
    SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, nullptr);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(id, 2);
    expect_sticky_failure(s, "08S01", "Connection lost during fetch. Re-execute the query.");
    EXPECT_EQ(srv.requests("FetchResults").size(), 2u) << "a failed result does not ask the server again";
}

struct UndecodableCase {
    const char* name;
    const char* reply;
    const char* counts;
};

class UndecodableReplies : public ::testing::TestWithParam<UndecodableCase> {};

TEST_P(UndecodableReplies, FailAsIncompleteInsteadOfEndingTheResult) {
    const auto& p = GetParam();
    Hs2Server srv(std::string(R"({"schema": [{"name": "id", "type": "BIGINT"}], "methods": {"FetchResults": [)") +
                  p.reply + R"(, {"rows": []}]}})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    expect_sticky_failure(s, "HY000",
                          std::string("The server returned data for this fetch (") + p.counts +
                              ") but none of it could be decoded. The result set is incomplete; re-execute the query.");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UndecodableReplies,
    ::testing::Values(
        UndecodableCase{"ArrowBatches",
                        R"({"arrow": {"rows": [[1], [2]], "placement": "field4"}, "hasMoreRows": true})",
                        "0 rows, 2 Arrow batches, 0 Cloud Fetch links"},
        UndecodableCase{"DownloadLinks",
                        R"({"links": [{"url": "https://127.0.0.1:9/r/0", "startRow": 0, "rowCount": 2, "bytes": 100}],
                            "hasMoreRows": true})",
                        "0 rows, 0 Arrow batches, 1 Cloud Fetch links"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ScriptedServer, LostConnectionWhilePollingReExecutesOnceOnTheNewSession) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "INT"}],
      "methods": {"GetOperationStatus": [{"operationState": "RUNNING"}, {"fault": "drop"},
                                         {"operationState": "FINISHED"}],
                  "FetchResults": [{"columns": [[42]]}, {"rows": []}]}})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER id = 0;
    SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, nullptr);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(id, 42);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
    EXPECT_EQ(srv.requests("OpenSession").size(), 2u);
    auto execs = srv.requests("ExecuteStatement");
    ASSERT_EQ(execs.size(), 2u) << "exactly one re-execution";
    EXPECT_EQ(statement_of(execs[1]), "SELECT id FROM t");
    EXPECT_NE(execs[0]["conn"], execs[1]["conn"]) << "the retry runs on the new connection";
}

TEST(ScriptedServer, LostConnectionWhilePollingWithoutReconnectFails) {
    Hs2Server srv(R"({"methods": {"GetOperationStatus": {"fault": "drop"}}})", kUnframed);
    auto c = connect(srv);
    constexpr SQLINTEGER kAutoReconnect = 1200;
    ASSERT_EQ(SQLSetConnectAttr(c->dbc(), kAutoReconnect, nullptr, SQL_IS_UINTEGER), SQL_SUCCESS);
    Stmt s(*c);
    EXPECT_EQ(s.exec("SELECT 1"), SQL_ERROR);
    EXPECT_EQ(s.diag().text.rfind("GetOperationStatus failed: ", 0), 0u) << s.diag().text;
    EXPECT_EQ(srv.requests("ExecuteStatement").size(), 1u);
    EXPECT_EQ(srv.requests("OpenSession").size(), 1u);
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

constexpr char kRunsForever[] = R"({"methods": {"GetOperationStatus": {"operationState": "RUNNING"}}})";

TEST(ScriptedServer, QueryTimeoutCancelsTheOperationWithinOnePoll) {
    Hs2Server srv(kRunsForever, kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(1), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.exec("SELECT slow()"), SQL_ERROR);
    const double secs = seconds_since(t0);
    EXPECT_EQ(s.diag().state, "HYT00");
    EXPECT_EQ(s.diag().text, "Query timeout expired (1s > 1s)");
    EXPECT_GE(secs, 1.0);
    EXPECT_LT(secs, 1.25);
    EXPECT_EQ(srv.requests("CancelOperation").size(), 1u);
}

TEST(ScriptedServer, CancelFromAnotherThreadStopsPollingAndCancelsOnce) {
    Hs2Server srv(kRunsForever, kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    std::chrono::steady_clock::time_point cancelled;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        cancelled = std::chrono::steady_clock::now();
        EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
    });
    EXPECT_EQ(s.exec("SELECT slow()"), SQL_ERROR);
    const auto returned = std::chrono::steady_clock::now();
    t.join();
    EXPECT_EQ(s.diag().state, "HY008");
    EXPECT_EQ(s.diag().text, "Operation canceled");
    using ms = std::chrono::duration<double, std::milli>;
    EXPECT_LT(ms(returned - cancelled).count(), 150.0);
    EXPECT_EQ(srv.requests("CancelOperation").size(), 1u);
}

TEST(ScriptedServer, ServerStatesThatEndTheOperation) {
    Hs2Server srv(R"({"methods": {"GetOperationStatus": [
        {"operationState": "ERROR", "sqlState": "42000", "errorCode": 40000, "errorMessage": "table not found"},
        {"operationState": "CANCELED"}, {"operationState": "TIMEDOUT"}, {"operationState": "CLOSED"}]}})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    EXPECT_EQ(s.exec("SELECT 1"), SQL_ERROR);
    EXPECT_EQ(s.diag().text, "Operation failed: [sqlState=42000 errorCode=40000] table not found");
    EXPECT_EQ(s.exec("SELECT 1"), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY008");
    EXPECT_EQ(s.exec("SELECT 1"), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HYT00");
    EXPECT_EQ(s.diag().text, "Operation timed out");
    EXPECT_EQ(s.exec("SELECT 1"), SQL_ERROR);
    EXPECT_EQ(s.diag().text,
              "The server reported operation state 4 (closed) while the query was running; it will not complete. "
              "Re-execute the query.");
}

}  // namespace
