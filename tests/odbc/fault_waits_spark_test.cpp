// Never a short result, never an endless wait, against the real Spark Thrift
// Server: SQLCancel and the query time-out stop a query whose work runs
// inside FetchResults (the harness collects results incrementally), and the
// server stops the operation's work.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/statement.h"
#include "odbc/exec_fetch_support.h"
#include "thrift/hs2_client.h"

using zyl::test::Odbc;
using zyl::test::Stmt;
using json = nlohmann::json;

namespace {

// Sleeps 10 s in the first row's evaluation; with incremental collect the
// job runs inside the first FetchResults. The marker finds the statement in
// the server's log.
std::string slow_during_fetch(const std::string& marker) {
    return "SELECT reflect('java.lang.Thread', 'sleep', CAST(10000 AS BIGINT)) AS slept, '" + marker + "' AS marker";
}

std::string unique_marker(const char* what) {
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

// Whether the server's log shows the Spark job group of the statement with
// this marker cancelled, waiting up to wait_ms for the line. The server
// streams rows from FetchResults, so it reports such an operation FINISHED
// and stops its work when the operation is closed, cancelling the job group.
bool job_group_cancelled(const std::string& marker, int wait_ms) {
    const std::string log = zyl::test::state_dir() + "/spark/none/server.log";
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        std::ifstream in(log, std::ios::binary);
        std::string line, group;
        bool cancelled = false;
        while (std::getline(in, line)) {
            if (group.empty()) {
                const auto at = line.find("Submitting query '");
                const auto with = line.rfind("' with ");
                if (at != std::string::npos && with != std::string::npos && line.find(marker) != std::string::npos)
                    group = line.substr(with + 7);
            } else if (line.find("cancel job group " + group) != std::string::npos ||
                       line.find("cancelled job group " + group) != std::string::npos) {
                cancelled = true;
                break;
            }
        }
        if (cancelled) return true;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

json server_of(const char* mode) {
    std::ifstream in(zyl::test::state_dir() + "/spark/servers.json");
    json j = in ? json::parse(in, nullptr, false) : json();
    return j.is_object() && j.contains(mode) ? j[mode] : json();
}

// The operation handle the driver holds for a statement (the driver's own
// statement record, reached through the driver manager).
hs2_operation_handle operation_of(SQLHDBC dbc, SQLHSTMT dm_stmt) {
    SQLHANDLE driver = dm_stmt;
    EXPECT_EQ(SQLGetInfo(dbc, SQL_DRIVER_HSTMT, &driver, sizeof driver, nullptr), SQL_SUCCESS);
    hs2_operation_handle out{};
    const auto* stmt = static_cast<const spark_stmt*>(driver);
    if (stmt != nullptr && stmt->operation != nullptr) out = *stmt->operation;
    return out;
}

// The state the server reports for an operation, asked over a connection of
// the test's own (SASL PLAIN, as mode "none" wants); -1 when it cannot say.
int server_state(const hs2_operation_handle& op) {
    const json s = server_of("none");
    hs2_client* c = hs2_client_create();
    int32_t state = -1;
    if (hs2_connect_with_auth(c, s.value("host", std::string("127.0.0.1")).c_str(), s.value("port", 0),
                              HS2_TRANSPORT_BINARY, 1, 0, "odbc_test", "unused") == 0) {
        if (hs2_get_operation_status(c, &op, &state) != 0) state = -1;
    }
    hs2_client_destroy(c);
    return state;
}

class RealServerWaits : public ::testing::Test {
   protected:
    void SetUp() override {
        attrs_ = zyl::test::real_server_attributes();
        ASSERT_FALSE(attrs_.empty()) << "the real Spark Thrift Server is not running: start it with "
                                        "scripts/spark-server start --mode none";
        conn_ = std::make_unique<Odbc>(attrs_);
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    std::string attrs_;
    std::unique_ptr<Odbc> conn_;
};

double ms_between(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

TEST_F(RealServerWaits, CancelFromAnotherThreadStopsAQueryRunningInsideFetch) {
    Stmt s(*conn_);
    const std::string marker = unique_marker("cancel");
    const auto t_exec = std::chrono::steady_clock::now();
    ASSERT_EQ(s.exec(slow_during_fetch(marker)), SQL_SUCCESS) << s.diag().text;
    ASSERT_LT(ms_between(t_exec, std::chrono::steady_clock::now()), 5000.0)
        << "the query ran during the execution: incremental collect is off on this server";
    const hs2_operation_handle op = operation_of(conn_->dbc(), s);
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancelled_at = std::chrono::steady_clock::now();
        EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
    });
    const SQLRETURN rc = SQLFetch(s);
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY008") << s.diag().text;
    EXPECT_LT(ms_between(cancelled_at, returned_at), 1000.0);
    // Not running on: closed (the handle is gone) or cancelled.
    const int state = server_state(op);
    EXPECT_TRUE(state == -1 || state == 3 || state == 4) << "server state " << state;
    EXPECT_TRUE(job_group_cancelled(marker, 1000)) << "the server's log shows no cancelled job for " << marker;
    // The connection was given up; the next statement runs on a new session.
    Stmt s2(*conn_);
    ASSERT_EQ(s2.exec("SELECT 41 + 1"), SQL_SUCCESS) << s2.diag().text;
    ASSERT_EQ(SQLFetch(s2), SQL_SUCCESS) << s2.diag().text;
    SQLINTEGER v = 0;
    SQLGetData(s2, 1, SQL_C_SLONG, &v, 0, nullptr);
    EXPECT_EQ(v, 42);
}

TEST_F(RealServerWaits, QueryTimeoutStopsAQueryRunningInsideFetch) {
    Stmt s(*conn_);
    SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0);
    const std::string marker = unique_marker("timeout");
    ASSERT_EQ(s.exec(slow_during_fetch(marker)), SQL_SUCCESS) << s.diag().text;
    const hs2_operation_handle op = operation_of(conn_->dbc(), s);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
    const double ms = ms_between(t0, std::chrono::steady_clock::now());
    EXPECT_EQ(s.diag().state, "HYT00") << s.diag().text;
    EXPECT_GE(ms, 1900.0);
    EXPECT_LT(ms, 3000.0);
    const int state = server_state(op);
    EXPECT_TRUE(state == -1 || state == 3 || state == 4) << "server state " << state;
    EXPECT_TRUE(job_group_cancelled(marker, 1000)) << "the server's log shows no cancelled job for " << marker;
}

// What the server puts in startRowOffset: the rows it sent before the
// reply (0, 20000, 40000, ... and the total in the final empty reply), so
// the driver checks it on every reply of the result.
TEST_F(RealServerWaits, StartRowOffsetCountsRowsAndIsChecked) {
    Stmt s(*conn_);
    ASSERT_EQ(s.exec("SELECT id FROM range(50000)"), SQL_SUCCESS) << s.diag().text;
    SQLHANDLE driver = s.h;
    ASSERT_EQ(SQLGetInfo(conn_->dbc(), SQL_DRIVER_HSTMT, &driver, sizeof driver, nullptr), SQL_SUCCESS);
    const auto* stmt = static_cast<const spark_stmt*>(driver);
    long long rows = 0, sum = 0;
    SQLBIGINT v = 0;
    SQLBindCol(s, 1, SQL_C_SBIGINT, &v, 0, nullptr);
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        ++rows;
        sum += v;
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(rows, 50000);
    EXPECT_EQ(sum, 50000LL * 49999 / 2);
    EXPECT_GE(stmt->replies_received, 3u) << "the result should span several replies";
    EXPECT_EQ(stmt->offset_rule, 1) << "the server's startRowOffset did not count rows";
}

}  // namespace
