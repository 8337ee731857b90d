// The static cursor against the scriptable HiveServer2 server: a result that
// breaks off while it is being read whole (a dropped connection, an error
// reply, a reply nothing can be decoded from) fails at the first fetch and
// stays failed; no part of it is ever scrolled over as if it were all.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include "odbc/catalog_support.h"
#include "support/hs2_server.h"

using namespace zyl::catalog_test;
using zyl::test::Hs2Server;

namespace {

const Hs2Server::Options kUnframed{.transport = "unframed"};

struct BreakCase {
    const char* name;
    const char* fault;  // the reply after two full batches
    const char* sqlstate;
};

class StaticCursorBreaks : public ::testing::TestWithParam<BreakCase> {};

TEST_P(StaticCursorBreaks, FirstFetchFailsAndStaysFailed) {
    Hs2Server srv(std::string(R"({"schema": [{"name": "id", "type": "INT"}],
      "methods": {"FetchResults": [
        {"columns": [[1, 2]], "hasMoreRows": true},
        {"columns": [[3, 4]], "hasMoreRows": true},
        )") + GetParam().fault + "]}}",
                  kUnframed);
    Conn c("Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";EnableArrow=0");
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(s, text("SELECT id FROM t"), SQL_NTS), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER id = -1;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(SQLFetchScroll(s, SQL_FETCH_FIRST, 0), SQL_ERROR);
    EXPECT_EQ(s.diag().state, GetParam().sqlstate) << s.diag().text;
    EXPECT_EQ(id, -1) << "no row was delivered";
    for (SQLSMALLINT o : {SQL_FETCH_FIRST, SQL_FETCH_LAST, SQL_FETCH_NEXT, SQL_FETCH_PRIOR}) {
        EXPECT_EQ(SQLFetchScroll(s, o, 0), SQL_ERROR) << o;
    }
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
    // The third reply may have had the next request sent ahead of it before
    // it was found undecodable; nothing is asked after the failure.
    const size_t asked = srv.requests("FetchResults").size();
    EXPECT_GE(asked, 3u);
    EXPECT_LE(asked, 4u) << "a failed result does not ask the server again";
}

INSTANTIATE_TEST_SUITE_P(
    Faults, StaticCursorBreaks,
    ::testing::Values(BreakCase{"dropped", R"({"fault": "drop"})", "08S01"},
                      BreakCase{"error_reply", R"({"error": {"message": "executor lost"}})", "HY000"},
                      BreakCase{"undecodable", R"({"binary_column": [{"hex": "ffffffff00010000"}]})", "HY000"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(StaticCursorType, NotChangedInTheMiddleOfAResult) {
    Hs2Server srv(R"({"schema": [{"name": "id", "type": "INT"}],
      "methods": {"FetchResults": [{"columns": [[1, 2, 3]], "hasMoreRows": false}, {"rows": []}]}})",
                  kUnframed);
    Conn c("Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";EnableArrow=0");
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    ASSERT_EQ(SQLExecDirect(s, text("SELECT id FROM t"), SQL_NTS), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER id = -1;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(id, 1);
    // The driver manager refuses the change while the cursor is open (24000);
    // the driver would leave the result forward only as well.
    EXPECT_EQ(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_ERROR);
    EXPECT_EQ(s.diag().state, "24000");
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(id, 2);
    EXPECT_EQ(SQLFetchScroll(s, SQL_FETCH_LAST, 0), SQL_ERROR) << "still forward only";
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(id, 3);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

}  // namespace
