// The metadata functions Spark has nothing to report for: an empty result of
// the standard column layout (compared with tests/odbc/expected/*.out), and
// parameter bookkeeping, through the unixODBC driver manager.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include "odbc/catalog_support.h"
#include "support/hs2_server.h"

using namespace zyl::catalog_test;
using zyl::test::Hs2Server;

namespace {

// HiveServer2 without SASL, as the driver speaks it with no authentication.
const Hs2Server::Options kUnframed{.transport = "unframed"};

// Each suite built on this fixture opens one server and one connection in its own set-up and
// shares them among its tests. Each test allocates its own Stmt, so results and parameter bindings
// stay with that test. Both pointers are static and are assigned afresh by the set-up of the next
// suite.
class ServerFixture : public ::testing::Test {
   protected:
    static void SetUpTestSuite() {
        srv_ = new Hs2Server(R"({})", kUnframed);
        // The port is asked of the running server object, so the server has to be constructed
        // before the connection string is built.
        conn_ = new Conn("Host=127.0.0.1;Port=" + std::to_string(srv_->port()));
    }
    static void TearDownTestSuite() {
        // The connection goes first, while the server it talks to still exists.
        delete conn_;
        delete srv_;
    }
    // A failed connect is kept in the Conn object and reported here, so each test fails with the
    // connection's own error text before it allocates a statement.
    void SetUp() override { ASSERT_TRUE(conn_->connected()) << conn_->error(); }
    static Hs2Server* srv_;
    static Conn* conn_;
};
Hs2Server* ServerFixture::srv_ = nullptr;
Conn* ServerFixture::conn_ = nullptr;

// A path that cannot be opened gives an empty string rather than an error, so the caller has to
// check for that.
std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The shape of the statement's result in the golden-file form.
std::string shape_of(SQLHSTMT s) {
    std::ostringstream out;
    const auto cols = describe(s);
    out << "columns " << cols.size() << "\n";
    // Columns are numbered from 1 in the text, as ODBC counts them, so cols[0] is printed as
    // column 1.
    for (size_t i = 0; i < cols.size(); ++i)
        out << i + 1 << " " << cols[i].name << " type=" << cols[i].type << " size=" << cols[i].size
            << " digits=" << cols[i].digits << " nullable=" << cols[i].nullable << "\n";
    // This fetch moves the cursor, so the layout is described first and a later fetch by the
    // caller is the second one.
    out << (SQLFetch(s) == SQL_NO_DATA ? "fetch SQL_NO_DATA" : "fetch returned a row") << "\n";
    return out.str();
}

// The name serves twice: as the golden file's base name and as the test name's suffix, so it must
// hold only letters, digits and underscores.
struct ShapeCase {
    const char* name;
    std::function<SQLRETURN(SQLHSTMT)> call;
};

class FixedShape : public ServerFixture, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(FixedShape, MatchesTheGoldenLayoutAndHasNoRows) {
    Stmt s(*conn_);
    // A previous result on the statement is replaced.
    ASSERT_EQ(SQLExecDirect(s, text("SELECT 1"), SQL_NTS), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(GetParam().call(s), SQL_SUCCESS) << s.diag().text;
    const std::string want = read_file(source_dir() + "/tests/odbc/expected/" + GetParam().name + ".out");
    // A missing or empty golden file stops the test here instead of showing up as a layout
    // difference.
    ASSERT_FALSE(want.empty());
    EXPECT_EQ(shape_of(s), want);
    // shape_of has already fetched once, so this checks that the end of the data is reported again
    // on a repeated fetch.
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
    // Closing and asking again gives the same empty result.
    SQLFreeStmt(s, SQL_CLOSE);
    ASSERT_EQ(GetParam().call(s), SQL_SUCCESS);
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

SQLCHAR* arg(const char* s) { return text(s); }

// Names that are not given are passed as null with length 0, the others as zero-terminated strings
// with SQL_NTS.
INSTANTIATE_TEST_SUITE_P(
    Catalog, FixedShape,
    ::testing::Values(
        ShapeCase{"primary_keys",
                  [](SQLHSTMT s) { return SQLPrimaryKeys(s, nullptr, 0, arg("seed"), SQL_NTS, arg("items"), SQL_NTS); }},
        ShapeCase{"statistics",
                  [](SQLHSTMT s) {
                      return SQLStatistics(s, nullptr, 0, nullptr, 0, arg("items"), SQL_NTS, SQL_INDEX_ALL,
                                           SQL_QUICK);
                  }},
        ShapeCase{"foreign_keys",
                  [](SQLHSTMT s) {
                      // The first table is the one with the primary key and the second the one
                      // with the foreign key, so this asks for keys in b that refer to a.
                      return SQLForeignKeys(s, nullptr, 0, nullptr, 0, arg("a"), SQL_NTS, nullptr, 0, nullptr, 0,
                                            arg("b"), SQL_NTS);
                  }},
        ShapeCase{"special_columns",
                  [](SQLHSTMT s) {
                      return SQLSpecialColumns(s, SQL_BEST_ROWID, nullptr, 0, nullptr, 0, arg("items"), SQL_NTS,
                                               SQL_SCOPE_SESSION, SQL_NULLABLE);
                  }},
        ShapeCase{"table_privileges",
                  [](SQLHSTMT s) { return SQLTablePrivileges(s, nullptr, 0, nullptr, 0, arg("%"), SQL_NTS); }},
        ShapeCase{"column_privileges",
                  [](SQLHSTMT s) {
                      return SQLColumnPrivileges(s, nullptr, 0, nullptr, 0, arg("items"), SQL_NTS, arg("%"), SQL_NTS);
                  }},
        ShapeCase{"procedures",
                  [](SQLHSTMT s) { return SQLProcedures(s, nullptr, 0, nullptr, 0, arg("%"), SQL_NTS); }}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Parameter bookkeeping --------------------------------------------------

using ParameterBookkeeping = ServerFixture;

// Accepted parameter numbers run from 1 to 256. Both ends are bound successfully, then 257 and 0
// are refused with the same state.
TEST_F(ParameterBookkeeping, NumbersOutsideTheTableAndBadDirectionsAreRefused) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLPrepare(s, text("SELECT ?"), SQL_NTS), SQL_SUCCESS) << s.diag().text;
    SQLINTEGER v = 0;
    SQLLEN ind = 0;
    EXPECT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(SQLBindParameter(s, 256, SQL_PARAM_OUTPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, &ind), SQL_SUCCESS);
    EXPECT_EQ(SQLBindParameter(s, 257, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, &ind), SQL_ERROR);
    // The diagnostics are copied at once, because the next call on the statement replaces them.
    Diag d = s.diag();
    EXPECT_EQ(d.state, "07009");
    EXPECT_NE(d.text.find("Invalid parameter number 257 (max 256)"), std::string::npos) << d.text;
    EXPECT_EQ(SQLBindParameter(s, 0, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, &ind), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "07009");
    // Number 2 is in range, so only the direction can be at fault: 3 is SQL_RESULT_COL, which lies
    // between the input/output and output values but is no parameter direction.
    EXPECT_EQ(SQLBindParameter(s, 2, 3, SQL_C_SLONG, SQL_INTEGER, 10, 0, &v, 0, &ind), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY105");
    SQLSMALLINT n = -1;
    // Parameters 1 and 256 are bound by now, yet the count stays at the single marker in the text.
    ASSERT_EQ(SQLNumParams(s, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 1) << "a prepared text answers with its markers";
    EXPECT_EQ(SQLDescribeParam(s, 257, nullptr, nullptr, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "07009");
}

// Of the four question marks in the text only the first is a marker; the others stand in a string
// literal, a backquoted name and a comment.
TEST_F(ParameterBookkeeping, CountAndDescriptionFollowTheBindings) {
    Stmt s(*conn_);
    // The count is read from the prepared text: one marker, five bound.
    ASSERT_EQ(SQLPrepare(s, text("SELECT ?, '?', `?` -- ?"), SQL_NTS), SQL_SUCCESS) << s.diag().text;
    SQLSMALLINT n = -1;
    ASSERT_EQ(SQLNumParams(s, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 1);
    char buf[16] = "x";
    SQLLEN ind = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(s, 5, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 12, 3, buf, sizeof buf, &ind),
              SQL_SUCCESS);
    // Timestamps are described with the microseconds the server keeps,
    // whatever digits they were bound with; dates as bound.
    SQL_TIMESTAMP_STRUCT ts{};
    SQL_DATE_STRUCT day{};
    // The size expected back is 26: 19 characters for date and time to the second, one for the
    // point and six for the fraction. This binding has too few digits for that and the next one
    // too many.
    ASSERT_EQ(SQLBindParameter(s, 7, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 19, 0, &ts, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 8, SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 9, &ts, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 9, SQL_PARAM_INPUT, SQL_C_TYPE_DATE, SQL_TYPE_DATE, 10, 0, &day, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(SQLNumParams(s, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 1);
    struct Want {
        SQLUSMALLINT number;
        SQLSMALLINT type;
        SQLULEN size;
        SQLSMALLINT digits;
    };
    // A parameter nothing is known of may take a timestamp: it has the
    // timestamp's decimal digits, so that clients keep its fraction.
    for (const Want& w : {Want{3, SQL_VARCHAR, 8000, 6}, Want{5, SQL_DECIMAL, 12, 3}, Want{6, SQL_VARCHAR, 8000, 6},
                          Want{7, SQL_TYPE_TIMESTAMP, 26, 6}, Want{8, SQL_TYPE_TIMESTAMP, 26, 6},
                          Want{9, SQL_TYPE_DATE, 10, 0}, Want{10, SQL_VARCHAR, 8000, 6}}) {
        // Digits and nullability start at -1, so an output the driver leaves unwritten cannot pass
        // for a real answer.
        SQLSMALLINT type = 0, digits = -1, nullable = -1;
        SQLULEN size = 0;
        // Numbers 3 and 6 are gaps between bindings and 10 lies past the last one. They are
        // described with the default, not refused, although the text has just one marker.
        ASSERT_EQ(SQLDescribeParam(s, w.number, &type, &size, &digits, &nullable), SQL_SUCCESS);
        EXPECT_EQ(type, w.type) << w.number;
        EXPECT_EQ(size, w.size) << w.number;
        EXPECT_EQ(digits, w.digits) << w.number;
        EXPECT_EQ(nullable, SQL_NULLABLE_UNKNOWN);
    }
    // Rebinding a lower number and resetting leave the marker count alone; a
    // reset clears the bindings.
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT_OUTPUT, SQL_C_CHAR, SQL_INTEGER, 10, 0, buf, sizeof buf, &ind),
              SQL_SUCCESS);
    ASSERT_EQ(SQLNumParams(s, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(SQLFreeStmt(s, SQL_RESET_PARAMS), SQL_SUCCESS);
    ASSERT_EQ(SQLNumParams(s, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_CHAR, 4, 0, buf, sizeof buf, &ind),
              SQL_SUCCESS);
    SQLSMALLINT type = 0;
    SQLULEN size = 0;
    // Parameter 2 was bound as SQL_INTEGER before the reset. Binding 3 afterwards must not bring
    // that back, so 2 has the default description again. The outputs not wanted here are passed as
    // null.
    ASSERT_EQ(SQLDescribeParam(s, 2, &type, &size, nullptr, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_VARCHAR);
    EXPECT_EQ(size, 8000u);
}

}  // namespace
