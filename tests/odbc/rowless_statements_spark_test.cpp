// Statements without rows against the real Spark Thrift Server, through the
// unixODBC driver manager. The server describes every statement whose
// result is empty with one STRING column "Result"; for a statement that
// never returns rows (by its first keyword) the driver describes no result
// set: no columns, SQLFetch 24000, SQLRowCount -1 (the server does not say
// how many rows changed). Queries keep the columns the server gives, also
// when they look exactly like that placeholder.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odbc/exec_fetch_support.h"

using zyl::test::Odbc;
using zyl::test::Stmt;

namespace {

// One statement and the shape expected of it, used by both parameterised tests. The columns select
// the branch in expect_shape: an empty list demands that there is no result set, otherwise the
// names must match in number and order.
struct rowless_case {
    const char* name;
    const char* sql;
    std::vector<std::string> columns;  // empty: no result set
    // Not looked at when columns is empty. A negative number leaves the count unchecked, as the
    // describe case does with -1, but the rows are still fetched to the end.
    int rows;                          // rows of a result set
};

// GoogleTest finds this overload by the argument's namespace, so it must stay in the same one as
// rowless_case. Failures then show the SQL instead of the bytes of the struct.
void PrintTo(const rowless_case& c, std::ostream* os) { *os << c.sql; }

class Statements : public ::testing::TestWithParam<rowless_case> {
   protected:
    // Runs once per suite, before its first test. The early returns report nothing themselves:
    // SetUp checks what was left behind and fails each test with a reason.
    static void SetUpTestSuite() {
        attrs_ = new std::string(zyl::test::real_server_attributes());
        if (attrs_->empty()) return;
        Odbc c(*attrs_);
        if (!c.connected()) return;
        Stmt s(c);
        // The order matters: the database must exist before its tables are named, and the old
        // tables must go before t is created anew. Each pass overwrites ready_, so it ends up with
        // the result of the last statement, CREATE TABLE.
        for (const char* sql : {"CREATE DATABASE IF NOT EXISTS zyl_rowless", "DROP TABLE IF EXISTS zyl_rowless.t",
                                "DROP TABLE IF EXISTS zyl_rowless.t2", "DROP TABLE IF EXISTS zyl_rowless.t3",
                                "CREATE TABLE zyl_rowless.t (id INT) USING parquet"})
            ready_ = s.exec(sql) == SQL_SUCCESS;
    }
    static void TearDownTestSuite() {
        delete attrs_;
        attrs_ = nullptr;
    }
    // A fatal failure here keeps the test body from running, so the bodies may use conn_
    // unchecked. The fixture outlives the body, so a Stmt made there is gone before its connection
    // is.
    void SetUp() override {
        ASSERT_FALSE(attrs_->empty())
            << "the real Spark Thrift Server is not running: start it with scripts/spark-server start --mode none";
        ASSERT_TRUE(ready_) << "could not create zyl_rowless.t";
        conn_ = std::make_unique<Odbc>(*attrs_);
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    // Owned by the suite: allocated in SetUpTestSuite, freed and reset in TearDownTestSuite.
    static std::string* attrs_;
    static bool ready_;
    std::unique_ptr<Odbc> conn_;
};
std::string* Statements::attrs_ = nullptr;
bool Statements::ready_ = false;

// Expects a statement that has just been executed and not yet fetched from. ASSERT failures leave
// only this function, so both callers have it as their last step.
void expect_shape(Stmt& s, const rowless_case& c) {
    // Starts at -1 so that an output left unwritten is not taken for "no columns".
    SQLSMALLINT n = -1;
    ASSERT_EQ(SQLNumResultCols(s, &n), SQL_SUCCESS);
    ASSERT_EQ(n, static_cast<SQLSMALLINT>(c.columns.size()));
    SQLLEN count = 0;
    if (c.columns.empty()) {
        // An error, not SQL_NO_DATA, which would mean an empty result set. The state is read
        // before the next call on the handle replaces the diagnostics.
        EXPECT_EQ(SQLFetch(s), SQL_ERROR);
        EXPECT_EQ(s.diag().state, "24000");
        EXPECT_EQ(SQLRowCount(s, &count), SQL_SUCCESS);
        EXPECT_EQ(count, -1);
        SQLCHAR name[64];
        SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        EXPECT_EQ(SQLDescribeCol(s, 1, name, sizeof name, &len, &type, &size, &digits, &nullable), SQL_ERROR);
        EXPECT_EQ(s.diag().state, "07009");
        EXPECT_EQ(SQLMoreResults(s), SQL_NO_DATA);
        return;
    }
    // ODBC numbers columns from 1 and the vector from 0, hence i - 1 below.
    for (SQLUSMALLINT i = 1; i <= c.columns.size(); ++i) {
        SQLCHAR name[64];
        SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        ASSERT_EQ(SQLDescribeCol(s, i, name, sizeof name, &len, &type, &size, &digits, &nullable), SQL_SUCCESS);
        EXPECT_EQ(reinterpret_cast<char*>(name), c.columns[i - 1]);
    }
    int rows = 0;
    // Kept outside the loop because the value that ended it tells the end of the rows from a
    // failed fetch.
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) ++rows;
    EXPECT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    if (c.rows >= 0) {
        EXPECT_EQ(rows, c.rows);
    }
}

TEST_P(Statements, DescribeAResultSetOnlyWhereOneCanHaveRows) {
    const rowless_case& c = GetParam();
    Stmt s(*conn_);
    ASSERT_EQ(s.exec(c.sql), SQL_SUCCESS) << s.diag().text;
    expect_shape(s, c);
}

// Runs every statement a second time on the same tables, so each case must be repeatable.
TEST_P(Statements, PreparedAndExecutedTheSame) {
    const rowless_case& c = GetParam();
    Stmt s(*conn_);
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(c.sql)), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    expect_shape(s, c);
}

const std::vector<std::string> kNone;
const std::vector<std::string> kPlaceholder{"Result"};

// Cases build on earlier ones in the list: insert_overwrite needs the t2 that create makes, and
// truncate needs the t3 of create_as_select, since SetUpTestSuite drops both. Some check that only
// the leading keyword counts: comment_then_select has INSERT in a comment and explain has it after
// EXPLAIN, yet both expect one row.
INSTANTIATE_TEST_SUITE_P(
    RealServer, Statements,
    ::testing::Values(
        rowless_case{"insert", "INSERT INTO zyl_rowless.t VALUES (42), (17)", kNone, 0},
        rowless_case{"insert_lower", "insert into zyl_rowless.t select 1", kNone, 0},
        rowless_case{"create", "CREATE TABLE IF NOT EXISTS zyl_rowless.t2 (id INT) USING parquet", kNone, 0},
        rowless_case{"insert_overwrite", "INSERT OVERWRITE zyl_rowless.t2 SELECT * FROM zyl_rowless.t", kNone, 0},
        rowless_case{"create_as_select", "CREATE TABLE IF NOT EXISTS zyl_rowless.t3 USING parquet AS SELECT 1 AS x",
                     kNone, 0},
        rowless_case{"comments_first",
                     "-- a line comment\n  /* a block /* nested */ comment */\n\tALTER TABLE zyl_rowless.t SET "
                     "TBLPROPERTIES ('k' = 'v')",
                     kNone, 0},
        rowless_case{"truncate", "TRUNCATE TABLE zyl_rowless.t3", kNone, 0},
        rowless_case{"cache", "CACHE TABLE zyl_rowless.t", kNone, 0},
        rowless_case{"uncache", "UNCACHE TABLE zyl_rowless.t", kNone, 0},
        rowless_case{"refresh", "REFRESH TABLE zyl_rowless.t", kNone, 0},
        rowless_case{"analyze", "ANALYZE TABLE zyl_rowless.t COMPUTE STATISTICS", kNone, 0},
        rowless_case{"comment_on", "COMMENT ON TABLE zyl_rowless.t IS 'rows'", kNone, 0},
        rowless_case{"use", "USE zyl_rowless", kNone, 0},
        rowless_case{"temp_view", "CREATE OR REPLACE TEMPORARY VIEW zyl_rowless_v AS SELECT 1 AS x", kNone, 0},
        rowless_case{"drop", "DROP TABLE IF EXISTS zyl_rowless.t_none", kNone, 0},
        // Queries: the server's columns as they are, the placeholder's
        // look-alikes included.
        rowless_case{"select_like_placeholder_empty", "SELECT 'x' AS Result WHERE 1 = 0", kPlaceholder, 0},
        rowless_case{"select_like_placeholder", "SELECT 'x' AS Result", kPlaceholder, 1},
        rowless_case{"with", "WITH a AS (SELECT 1 AS n) SELECT 'x' AS Result FROM a WHERE n = 2", kPlaceholder, 0},
        rowless_case{"parenthesised", "(SELECT 'y' AS Result)", kPlaceholder, 1},
        rowless_case{"comment_then_select", "/* INSERT */ SELECT 'z' AS Result", kPlaceholder, 1},
        rowless_case{"set", "SET spark.sql.shuffle.partitions=3", {"key", "value"}, 1},
        rowless_case{"show", "SHOW TABLES IN zyl_rowless LIKE 'none'", {"namespace", "tableName", "isTemporary"}, 0},
        rowless_case{"describe", "DESCRIBE zyl_rowless.t", {"col_name", "data_type", "comment"}, -1},
        rowless_case{"explain", "EXPLAIN INSERT INTO zyl_rowless.t VALUES (1)", {"plan"}, 1},
        rowless_case{"values", "VALUES (1)", {"col1"}, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// The statements without result sets did run: the rows they inserted are
// there, and a statement after them on the same handle has its own result.
TEST_F(Statements, InsertedRowsArriveAndTheHandleGoesOn) {
    // A plain TEST_F on this fixture has no parameter, so GetParam must not be called here.
    Stmt s(*conn_);
    // SetUpTestSuite does not drop this table, and rows from an earlier run would raise the
    // totals.
    ASSERT_EQ(s.exec("DROP TABLE IF EXISTS zyl_rowless.counted"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(s.exec("CREATE TABLE zyl_rowless.counted (id INT) USING parquet"), SQL_SUCCESS) << s.diag().text;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(s.exec("INSERT INTO zyl_rowless.counted VALUES (42), (17)"), SQL_SUCCESS) << s.diag().text;
        SQLSMALLINT n = -1;
        SQLNumResultCols(s, &n);
        EXPECT_EQ(n, 0);
    }
    // The same handle goes straight from INSERT to SELECT with no SQLFreeStmt in this test.
    ASSERT_EQ(s.exec("SELECT count(*), sum(id) FROM zyl_rowless.counted"), SQL_SUCCESS) << s.diag().text;
    SQLSMALLINT n = -1;
    SQLNumResultCols(s, &n);
    ASSERT_EQ(n, 2);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    SQLBIGINT count = 0, sum = 0;
    // The length is ignored for a fixed-size C type. The null indicator is acceptable because
    // neither value is NULL once rows exist.
    SQLGetData(s, 1, SQL_C_SBIGINT, &count, 0, nullptr);
    SQLGetData(s, 2, SQL_C_SBIGINT, &sum, 0, nullptr);
    // Three rounds of two rows make 6, and three times 59 makes 177.
    EXPECT_EQ(count, 6);
    EXPECT_EQ(sum, 3 * (42 + 17));
    // An aggregate without GROUP BY gives exactly one row.
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

}  // namespace
