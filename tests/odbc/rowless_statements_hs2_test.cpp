// Statements without rows against the scriptable HiveServer2 server: the
// affected-row count a server may report in the operation handle, and the
// placeholder column a statement that never returns rows is described with.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include "odbc/exec_fetch_support.h"
#include "support/hs2_server.h"

using zyl::test::Hs2Server;
using zyl::test::Odbc;
using zyl::test::Stmt;

namespace {

struct count_case {
    const char* name;
    const char* handle;  // the ExecuteStatement reply's operation handle
    const char* sql;
    SQLSMALLINT columns;
    SQLLEN row_count;
};

class ReportedCounts : public ::testing::TestWithParam<count_case> {};

TEST_P(ReportedCounts, RowCountIsWhatTheServerSays) {
    const count_case& c = GetParam();
    Hs2Server srv(std::string(R"({"schema": [{"name": "Result", "type": "STRING"}],
                                 "methods": {"ExecuteStatement": {"operationHandle": )") +
                      c.handle + "}}}",
                  {.transport = "unframed"});
    Odbc conn("Host=127.0.0.1;Port=" + std::to_string(srv.port()));
    ASSERT_TRUE(conn.connected()) << conn.error();
    Stmt s(conn);
    ASSERT_EQ(s.exec(c.sql), SQL_SUCCESS) << s.diag().text;
    SQLSMALLINT n = -1;
    SQLNumResultCols(s, &n);
    EXPECT_EQ(n, c.columns);
    SQLLEN count = 0;
    EXPECT_EQ(SQLRowCount(s, &count), SQL_SUCCESS);
    EXPECT_EQ(count, c.row_count);
    // The operation is closed when the statement is.
    SQLFreeStmt(s, SQL_CLOSE);
    EXPECT_EQ(srv.requests("CloseOperation").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    ScriptedServer, ReportedCounts,
    ::testing::Values(count_case{"reported", R"({"modifiedRowCount": 2})", "INSERT INTO t VALUES (1), (2)", 0, 2},
                      count_case{"reported_zero", R"({"modifiedRowCount": 0})", "DELETE FROM t WHERE false", 0, 0},
                      count_case{"not_reported", "{}", "UPDATE t SET a = 1", 0, -1},
                      // A query keeps its columns and its count stays -1.
                      count_case{"query", R"({"modifiedRowCount": 5})", "SELECT 'x' AS Result WHERE false", 1, -1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
