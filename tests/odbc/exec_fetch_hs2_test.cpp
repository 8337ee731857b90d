// Execution and fetch through the unixODBC driver manager against the
// scriptable HiveServer2 server: what the driver sends, and replies and
// faults a real server does not produce on demand.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <vector>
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

TEST(ScriptedServer, TextReachesTheServerTranslatedWithValuesForItsMarkersAndRunAsynchronously) {
    Hs2Server srv(R"({"schema": [{"name": "x", "type": "INT"}]})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    // Two markers, one bound: refused before anything is sent.
    SQLINTEGER five = 5;
    char name[] = "it's";
    SQLLEN nts = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &five, 0, nullptr), SQL_SUCCESS);
    const std::string text_with_markers = "SELECT {d '2024-01-02'}, ? FROM t WHERE a = '{d x}?' AND b = {fn UCASE(?)}";
    ASSERT_EQ(s.exec(text_with_markers), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "07002");
    EXPECT_TRUE(srv.requests("ExecuteStatement").empty());
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, name, sizeof name, &nts),
              SQL_SUCCESS);
    ASSERT_EQ(s.exec(text_with_markers), SQL_SUCCESS) << s.diag().text;
    SQLFreeStmt(s, SQL_CLOSE);
    // Prepared with a length: only those bytes are the statement.
    const char text[] = "SELECT 1 AND NOT THIS";
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), 8), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    auto execs = srv.requests("ExecuteStatement");
    ASSERT_EQ(execs.size(), 2u);
    const std::string first = statement_of(execs[0]);
    EXPECT_EQ(first, "SELECT DATE '2024-01-02', 5 FROM t WHERE a = '{d x}?' AND b = upper('it\\'s')");
    EXPECT_EQ(statement_of(execs[1]), "SELECT 1");
    EXPECT_EQ(execs[0]["fields"]["runAsync"], true);
    EXPECT_FALSE(execs[0]["fields"].contains("queryTimeout"));
}

TEST(ScriptedServer, ParameterArrayOfAnInsertIsOneStatementWithARowPerSet) {
    Hs2Server srv(R"({"schema": [{"name": "Result", "type": "STRING"}]})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    int64_t ids[3] = {1, -2, 3};
    char names[3][8] = {"a", "b'c", "${d}"};
    SQLLEN name_ind[3] = {SQL_NTS, SQL_NULL_DATA, SQL_NTS};
    SQLUSMALLINT status[3] = {9, 9, 9};
    SQLULEN processed = 0;
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, ids, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 7, 0, names, 8, name_ind), SQL_SUCCESS);
    ASSERT_EQ(s.exec("INSERT INTO t (id, name) VALUES (?, ?) -- ?"), SQL_SUCCESS) << s.diag().text;
    auto execs = srv.requests("ExecuteStatement");
    ASSERT_EQ(execs.size(), 1u);
    EXPECT_EQ(statement_of(execs[0]), "INSERT INTO t (id, name) VALUES (1L, 'a'), (-2L, NULL), (3L, '$' '{d}') -- ?");
    EXPECT_EQ(processed, 3u);
    EXPECT_EQ(std::vector<SQLUSMALLINT>(status, status + 3),
              (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS}));
    // Any other statement runs once per set.
    SQLFreeStmt(s, SQL_CLOSE);
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 7, 0, names, 8, name_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, ids, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(s.exec("UPDATE t SET name = ? WHERE id = ?"), SQL_SUCCESS) << s.diag().text;
    execs = srv.requests("ExecuteStatement");
    ASSERT_EQ(execs.size(), 4u);
    EXPECT_EQ(statement_of(execs[1]), "UPDATE t SET name = 'a' WHERE id = 1L");
    EXPECT_EQ(statement_of(execs[2]), "UPDATE t SET name = NULL WHERE id = -2L");
    EXPECT_EQ(statement_of(execs[3]), "UPDATE t SET name = '$' '{d}' WHERE id = 3L");
}

// A refused INSERT of a parameter array: a refusal of some rows is narrowed
// down to them by halving; a refusal of the statement (SQLSTATE class 42)
// is reported for every set without trying them one by one.
struct RefusalCase {
    const char* name;
    std::vector<size_t> bad;  // sets whose value the server refuses
    bool all_fail;
    size_t max_statements;
};

// Rows named 'bad' are refused when the statement is sent; with every row
// refused the statement fails as the server fails an unknown table, in the
// status poll with SQLSTATE 42P01.
constexpr const char* kRowRefusals = R"({"schema": [{"name": "Result", "type": "STRING"}], "methods": {
    "ExecuteStatement": [{"match": {"statement": "'bad'"}, "status": {"code": "ERROR", "sqlState": "22003",
                          "errorMessage": "[CAST_OVERFLOW_IN_TABLE_INSERT] overflow"}}]}})";
constexpr const char* kStatementRefusal = R"({"schema": [{"name": "Result", "type": "STRING"}], "methods": {
    "GetOperationStatus": {"operationState": "ERROR", "sqlState": "42P01",
                           "errorMessage": "[TABLE_OR_VIEW_NOT_FOUND] The table or view t cannot be found"}}})";

class InsertRefused : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(InsertRefused, OnlyTheFailingSetsAreReported) {
    const RefusalCase& c = GetParam();
    Hs2Server srv(c.all_fail ? kStatementRefusal : kRowRefusals, kUnframed);
    auto conn = connect(srv);
    Stmt s(*conn);
    constexpr size_t kSets = 64;
    std::vector<std::array<char, 8>> names(kSets);
    for (size_t k = 0; k < kSets; ++k) std::snprintf(names[k].data(), 8, "n%zu", k);
    for (size_t k : c.bad) std::snprintf(names[k].data(), 8, "bad");
    std::vector<SQLLEN> ind(kSets, SQL_NTS);
    std::vector<SQLUSMALLINT> status(kSets, 9);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kSets), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 7, 0, names.data(), 8, ind.data()),
              SQL_SUCCESS);
    const SQLRETURN rc = s.exec("INSERT INTO t VALUES (?)");
    EXPECT_EQ(rc, c.all_fail ? SQL_ERROR : SQL_SUCCESS_WITH_INFO) << s.diag().text;
    for (size_t k = 0; k < kSets; ++k) {
        const bool bad = c.all_fail || std::find(c.bad.begin(), c.bad.end(), k) != c.bad.end();
        EXPECT_EQ(status[k], bad ? SQL_PARAM_ERROR : SQL_PARAM_SUCCESS) << "set " << k;
    }
    const auto records = zyl::test::diags(SQL_HANDLE_STMT, s);
    EXPECT_EQ(records.size(), c.all_fail ? 16u : c.bad.size()) << "one record per failing set, at most 16";
    EXPECT_LE(srv.requests("ExecuteStatement").size(), c.max_statements);
}

INSTANTIATE_TEST_SUITE_P(
    Arrays, InsertRefused,
    ::testing::Values(RefusalCase{"one_bad_row", {37}, false, 1 + 2 * 6},
                      RefusalCase{"two_bad_rows_apart", {5, 40}, false, 1 + 2 * 2 * 6},
                      RefusalCase{"first_and_last", {0, 63}, false, 1 + 2 * 2 * 6},
                      RefusalCase{"statement_refused", {}, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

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
    EXPECT_EQ(s.diag().state, "24000");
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
    const char* options;  // connection string
};

class UndecodableReplies : public ::testing::TestWithParam<UndecodableCase> {};

TEST_P(UndecodableReplies, FailAsIncompleteInsteadOfEndingTheResult) {
    const auto& p = GetParam();
    Hs2Server srv(std::string(R"({"schema": [{"name": "id", "type": "BIGINT"}], "methods": {"FetchResults": [)") +
                  p.reply + R"(, {"rows": []}]}})", kUnframed);
    auto c = connect(srv, p.options);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    expect_sticky_failure(s, "HY000",
                          std::string("The server returned data for this fetch (") + p.counts +
                              ") but none of it could be decoded. The result set is incomplete; re-execute the query.");
}

INSTANTIATE_TEST_SUITE_P(
    Forms, UndecodableReplies,
    ::testing::Values(
        // Links are downloaded only with EnableCloudFetch on.
        UndecodableCase{"DownloadLinksWithDownloadsOff",
                        R"({"links": [{"url": "https://127.0.0.1:9/r/0", "startRow": 0, "rowCount": 2, "bytes": 100}],
                            "hasMoreRows": true})",
                        "0 rows, 0 Arrow batches, 1 Cloud Fetch links", "EnableCloudFetch=0;"}),
    [](const auto& info) { return std::string(info.param.name); });

// The re-execution sends what the first execution sent: the text as written,
// or with the values of its markers.
struct ReExecCase {
    const char* name;
    const char* text;
    const char* sent;
};

class LostConnectionWhilePolling : public ::testing::TestWithParam<ReExecCase> {};

TEST_P(LostConnectionWhilePolling, ReExecutesOnceOnTheNewSession) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "INT"}],
      "methods": {"GetOperationStatus": [{"operationState": "RUNNING"}, {"fault": "drop"},
                                         {"operationState": "FINISHED"}],
                  "FetchResults": [{"columns": [[42]]}, {"rows": []}]}})", kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    SQLINTEGER wanted = 42;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &wanted, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(s.exec(GetParam().text), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER id = 0;
    SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, nullptr);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(id, 42);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
    EXPECT_EQ(srv.requests("OpenSession").size(), 2u);
    auto execs = srv.requests("ExecuteStatement");
    ASSERT_EQ(execs.size(), 2u) << "exactly one re-execution";
    EXPECT_EQ(statement_of(execs[0]), GetParam().sent);
    EXPECT_EQ(statement_of(execs[1]), GetParam().sent);
    EXPECT_NE(execs[0]["conn"], execs[1]["conn"]) << "the retry runs on the new connection";
}

INSTANTIATE_TEST_SUITE_P(ScriptedServer, LostConnectionWhilePolling,
                         ::testing::Values(ReExecCase{"as_written", "SELECT id FROM t", "SELECT id FROM t"},
                                           ReExecCase{"with_a_marker", "SELECT id FROM t WHERE id = ?",
                                                      "SELECT id FROM t WHERE id = 42"}),
                         [](const auto& info) { return std::string(info.param.name); });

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

// The methods of the recorded requests, in the order the server saw them,
// leaving out the session set-up and the statement's status polls.
std::vector<std::string> calls_after_connect(const Hs2Server& srv) {
    std::vector<std::string> out;
    for (const auto& r : srv.requests()) {
        if (!r.contains("method") || !r["method"].is_string()) continue;
        const std::string m = r["method"];
        if (m == "OpenSession" || m == "SASL" || m == "GetOperationStatus" || m == "GetResultSetMetadata") continue;
        out.push_back(m);
    }
    return out;
}

// Waits (bounded) until the server has recorded `n` FetchResults requests:
// a request sent ahead reaches it while the application works on a batch.
size_t wait_for_fetches(const Hs2Server& srv, size_t n) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    size_t seen = 0;
    while ((seen = srv.requests("FetchResults").size()) < n && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return seen;
}

std::vector<long long> fetch_ids(Stmt& s, size_t at_most = SIZE_MAX) {
    std::vector<long long> ids;
    SQLBIGINT id = 0;
    SQLBindCol(s, 1, SQL_C_SBIGINT, &id, 0, nullptr);
    SQLRETURN rc;
    while (ids.size() < at_most && (rc = SQLFetch(s)) == SQL_SUCCESS) ids.push_back(id);
    return ids;
}

// A reply of ids first..last as one BIGINT column.
std::string id_batch(long long first, long long last, bool more = false) {
    std::string ids;
    for (long long i = first; i <= last; ++i) ids += (ids.empty() ? "" : ",") + std::to_string(i);
    return R"({"columns": [[)" + ids + "]]" + (more ? R"(, "hasMoreRows": true})" : "}");
}

// The smallest request is 1024 rows. A reply of 1024 rows fills it, so the
// request for the next batch goes out before the first row is handed over; so
// does a shorter reply that says more rows follow. A short reply without that
// flag is normally the last one: nothing is sent ahead of it, and the result
// still ends only with an empty reply.
TEST(FetchAhead, FullBatchesHaveTheNextRequestSentShortOnesDoNot) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "BIGINT"}], "methods": {"FetchResults": [)" +
                      id_batch(1, 1024) + "," + id_batch(1025, 1030, true) + "," + id_batch(1031, 1031) +
                      R"(, {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv, "EnableArrow=0;FetchSize=1024");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(fetch_ids(s, 1), std::vector<long long>({1}));
    EXPECT_EQ(wait_for_fetches(srv, 2), 2u) << "the second batch is asked for while the first is delivered";
    // To the end of the second batch: it was sent ahead and, collected, has
    // the third sent ahead in turn.
    std::vector<long long> want(1029);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<long long>(i) + 2;
    EXPECT_EQ(fetch_ids(s, want.size()), want);
    EXPECT_EQ(wait_for_fetches(srv, 3), 3u) << "a short reply that says more follow has the next one sent";
    EXPECT_EQ(fetch_ids(s, 1), std::vector<long long>({1031}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(srv.requests("FetchResults").size(), 3u) << "nothing is sent ahead of a short last batch";
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(srv.requests("FetchResults").size(), 4u);
    for (const auto& f : srv.requests("FetchResults")) {
        EXPECT_EQ(f["fields"]["orientation"], 0);
        EXPECT_EQ(f["fields"]["maxRows"], 1024);
    }
}

// A server that caps its batches below the request (1500 of 2048 rows here)
// fills them all the same: the first reply shows the cap, and from the second
// reply of that size on the next request is sent ahead.
TEST(FetchAhead, BatchesCappedByTheServerCountAsFullFromTheSecondOn) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "BIGINT"}], "methods": {"FetchResults": [)" +
                      id_batch(1, 1500) + "," + id_batch(1501, 3000) + "," + id_batch(3001, 3700) +
                      R"(, {"rows": []}]}})",
                  kUnframed);
    auto c = connect(srv, "EnableArrow=0;FetchSize=2048");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(fetch_ids(s, 1), std::vector<long long>({1}));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(srv.requests("FetchResults").size(), 1u) << "a first reply short of the request is not known full";
    EXPECT_EQ(fetch_ids(s, 1500).back(), 1501);
    EXPECT_EQ(wait_for_fetches(srv, 3), 3u) << "a reply as large as the first one is full";
    std::vector<long long> want(2199);
    for (size_t i = 0; i < want.size(); ++i) want[i] = static_cast<long long>(i) + 1502;
    EXPECT_EQ(fetch_ids(s, want.size()), want);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(srv.requests("FetchResults").size(), 4u);
}

// A statement closed before its end collects the reply sent ahead before it
// closes the operation, so the connection stays in step: the next query on
// the same connection gets its own rows, not the stale batch.
TEST(FetchAhead, ClosingEarlyCollectsTheOutstandingReplyFirst) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "BIGINT"}],
      "methods": {"FetchResults": [
        {"match": {"operation": 1}, "replies": [{"columns": [[1, 2]], "hasMoreRows": true},
                                                {"columns": [[3, 4]], "hasMoreRows": true}, {"rows": []}]},
        {"match": {"operation": 2}, "replies": [{"columns": [[7]]}, {"rows": []}]}]}})", kUnframed);
    auto c = connect(srv, "EnableArrow=0");
    {
        Stmt s(*c);
        ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
        EXPECT_EQ(fetch_ids(s, 1), std::vector<long long>({1}));
        ASSERT_EQ(SQLFreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
        ASSERT_EQ(s.exec("SELECT id FROM u"), SQL_SUCCESS) << s.diag().text;
        EXPECT_EQ(fetch_ids(s), std::vector<long long>({7}));
    }
    EXPECT_EQ(calls_after_connect(srv),
              std::vector<std::string>({"ExecuteStatement", "FetchResults", "FetchResults", "CloseOperation",
                                        "ExecuteStatement", "FetchResults", "FetchResults", "CloseOperation"}));
}

// Two statements of one connection read their results in turns. A reply sent
// ahead for one is collected and kept for it whenever the other needs the
// connection; each statement gets exactly its own rows, in order.
TEST(FetchAhead, StatementsSharingAConnectionEachGetTheirOwnRows) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "BIGINT"}],
      "methods": {"FetchResults": [
        {"match": {"operation": 1}, "replies": [{"columns": [[1, 2]], "hasMoreRows": true},
                                                {"columns": [[3, 4]], "hasMoreRows": true},
                                                {"columns": [[5, 6]], "hasMoreRows": true}, {"rows": []}]},
        {"match": {"operation": 2}, "replies": [{"columns": [[10, 20]], "hasMoreRows": true},
                                                {"columns": [[30, 40]], "hasMoreRows": true},
                                                {"columns": [[50]], "hasMoreRows": true}, {"rows": []}]}]}})", kUnframed);
    auto c = connect(srv, "EnableArrow=0");
    Stmt a(*c), b(*c);
    SQLBIGINT va = 0, vb = 0;
    ASSERT_EQ(a.exec("SELECT id FROM a"), SQL_SUCCESS) << a.diag().text;
    SQLBindCol(a, 1, SQL_C_SBIGINT, &va, 0, nullptr);
    ASSERT_EQ(SQLFetch(a), SQL_SUCCESS);
    ASSERT_EQ(b.exec("SELECT id FROM b"), SQL_SUCCESS) << b.diag().text;
    SQLBindCol(b, 1, SQL_C_SBIGINT, &vb, 0, nullptr);
    std::vector<long long> got_a{va}, got_b;
    bool a_open = true, b_open = true;
    // b reads two rows for each row of a. A reply sent ahead for one
    // statement is kept for it while the other asks for rows, and either may
    // read from its own buffer meanwhile.
    auto read = [](Stmt& st, SQLBIGINT& v, std::vector<long long>& got, bool& open) {
        if (!open) return;
        const SQLRETURN rc = SQLFetch(st);
        if (rc == SQL_SUCCESS) {
            got.push_back(v);
        } else {
            EXPECT_EQ(rc, SQL_NO_DATA) << st.diag().text;
            open = false;
        }
    };
    while (a_open || b_open) {
        read(b, vb, got_b, b_open);
        read(b, vb, got_b, b_open);
        read(a, va, got_a, a_open);
    }
    EXPECT_EQ(got_a, std::vector<long long>({1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(got_b, std::vector<long long>({10, 20, 30, 40, 50}));
    EXPECT_EQ(srv.requests("FetchResults").size(), 8u) << "no batch was asked for twice or lost";
}

// A reply sent ahead that fails ends the result with the failure once the rows
// before it have been delivered, exactly where an on-demand request would have.
struct AheadFailureCase {
    const char* name;
    const char* reply;
    const char* state;
    const char* text;
};

class FailedReplySentAhead : public ::testing::TestWithParam<AheadFailureCase> {};

TEST_P(FailedReplySentAhead, EndsTheResultWithTheFailureAfterTheEarlierRows) {
    const auto& p = GetParam();
    Hs2Server srv(std::string(R"({"schema": [{"name": "id", "type": "BIGINT"}],
      "methods": {"FetchResults": [{"columns": [[1, 2]], "hasMoreRows": true}, )") + p.reply + R"(, {"rows": []}]}})", kUnframed);
    auto c = connect(srv, "EnableArrow=0");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM t"), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(fetch_ids(s, 2), std::vector<long long>({1, 2}));
    expect_sticky_failure(s, p.state, p.text);
    EXPECT_EQ(srv.requests("FetchResults").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FailedReplySentAhead,
    ::testing::Values(AheadFailureCase{"Dropped", R"({"fault": "drop"})", "08S01",
                                       "Connection lost during fetch. Re-execute the query."},
                      AheadFailureCase{"ErrorStatus", R"({"error": {"message": "executor lost", "sqlState": "HY000"}})",
                                       "HY000", "executor lost"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
