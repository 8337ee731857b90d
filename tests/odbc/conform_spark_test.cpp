// ODBC conformance through the unixODBC driver manager against the real
// Spark Thrift Server: descriptors (implicit and explicit, field by field,
// with their errors), SQLSetPos, SQLProcedureColumns, asynchronous execution
// refused consistently, SQLGetFunctions telling the truth, SSP_ keys and
// UseNativeQuery; SQL_C_NUMERIC read (SQLGetData(SQL_ARD_TYPE)), bound and
// passed with the precision and scale of its descriptor record. The
// positioning body also runs against SQLite's ODBC driver, as a control
// that the test itself is right. The descriptor bodies
// are written for any driver, but SQLite's driver (libsqliteodbc 0.9998)
// cannot serve as their control: its descriptor functions answer every call
// with an error.
#include <sql.h>
#include <sqlext.h>

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "odbc/exec_fetch_support.h"

namespace {

using zyl::test::Odbc;
using zyl::test::Stmt;

constexpr const char* kSqliteDriver = "/usr/lib/x86_64-linux-gnu/odbc/libsqlite3odbc.so";

// The servers a body runs against: the driver with the real server, and
// SQLite's driver on a scratch database as the control.
struct Target {
    const char* name;
    bool control;
};

std::string sqlite_attributes() {
    static const std::string db = "/tmp/zyl-conform-" + std::to_string(getpid()) + ".db";
    return "Database=" + db;
}

// Opens a connection to the target; the control takes its driver by path.
std::unique_ptr<Odbc> open(const Target& t, const std::string& extra = "") {
    if (!t.control) return std::make_unique<Odbc>(zyl::test::real_server_attributes() + extra);
    return std::make_unique<Odbc>(sqlite_attributes(), kSqliteDriver);
}

SQLSMALLINT get_small(SQLHDESC d, SQLSMALLINT rec, SQLSMALLINT field, SQLRETURN* rc = nullptr) {
    SQLSMALLINT v = -999;
    const SQLRETURN r = SQLGetDescField(d, rec, field, &v, 0, nullptr);
    if (rc != nullptr) *rc = r;
    return v;
}

SQLHDESC stmt_desc(SQLHSTMT s, SQLINTEGER attr) {
    SQLHDESC d = nullptr;
    EXPECT_EQ(SQLGetStmtAttr(s, attr, &d, 0, nullptr), SQL_SUCCESS);
    return d;
}

std::string state_of(SQLSMALLINT type, SQLHANDLE h) { return zyl::test::first_diag(type, h).state; }

// The query both targets answer alike: three rows of an integer and a text.
constexpr const char* kThreeRows =
    "SELECT 1 AS n, 'one' AS t UNION ALL SELECT 2, 'two' UNION ALL SELECT 3, 'three' ORDER BY n";

class Conform : public ::testing::TestWithParam<Target> {
   protected:
    void SetUp() override {
        if (GetParam().control) {
            ASSERT_EQ(access(kSqliteDriver, R_OK), 0) << "SQLite's ODBC driver (libsqliteodbc) is not installed";
        } else {
            ASSERT_FALSE(zyl::test::real_server_attributes().empty())
                << "the real Spark Thrift Server is not running: start it with scripts/test-servers start";
        }
        conn_ = open(GetParam());
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    void TearDown() override {
        conn_.reset();
        if (GetParam().control) std::remove(sqlite_attributes().substr(sizeof "Database=" - 1).c_str());
    }
    std::unique_ptr<Odbc> conn_;
};

// Binding through the ARD: SQLSetDescField writes the record SQLFetch
// fills, and SQLBindCol's record reads back field by field.
TEST_P(Conform, ArdRecordsAreTheBindings) {
    Stmt s(*conn_);
    SQLHDESC ard = stmt_desc(s, SQL_ATTR_APP_ROW_DESC);
    SQLINTEGER n = 0;
    SQLLEN n_ind = 0, t_len = 0, t_ind = 0;
    char text[16] = {};
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_SLONG), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_INDICATOR_PTR, &n_ind, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_OCTET_LENGTH_PTR, &n_ind, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &n, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescRec(ard, 2, SQL_C_CHAR, 0, sizeof text, 0, 0, text, &t_len, &t_ind), SQL_SUCCESS)
        << state_of(SQL_HANDLE_DESC, ard);
    EXPECT_EQ(get_small(ard, 0, SQL_DESC_COUNT), 2);
    ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(std::string(text), "one");
    EXPECT_EQ(t_len, 3);
    // SQLBindCol's record, read back.
    SQLLEN ind = 0;
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SBIGINT, &n, 8, &ind), SQL_SUCCESS);
    EXPECT_EQ(get_small(ard, 1, SQL_DESC_CONCISE_TYPE), SQL_C_SBIGINT);
    SQLLEN octets = 0;
    ASSERT_EQ(SQLGetDescField(ard, 1, SQL_DESC_OCTET_LENGTH, &octets, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(octets, 8);
    SQLPOINTER p = nullptr;
    ASSERT_EQ(SQLGetDescField(ard, 1, SQL_DESC_DATA_PTR, &p, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(p, &n);
    ASSERT_EQ(SQLGetDescField(ard, 1, SQL_DESC_INDICATOR_PTR, &p, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(p, &ind);
    // A record past the count: SQL_NO_DATA from the descriptor functions.
    EXPECT_EQ(SQLGetDescField(ard, 5, SQL_DESC_CONCISE_TYPE, &octets, 0, nullptr), SQL_NO_DATA);
    SQLSMALLINT type = 0;
    EXPECT_EQ(SQLGetDescRec(ard, 5, nullptr, 0, nullptr, &type, nullptr, nullptr, nullptr, nullptr, nullptr),
              SQL_NO_DATA);
    SQLFreeStmt(s, SQL_CLOSE);
}

// The IRD describes the result as SQLDescribeCol does; it cannot be
// written; a record past the count is SQL_NO_DATA there while
// SQLColAttribute keeps 07009.
TEST_P(Conform, IrdDescribesTheResultAndIsReadOnly) {
    Stmt s(*conn_);
    ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
    SQLHDESC ird = stmt_desc(s, SQL_ATTR_IMP_ROW_DESC);
    EXPECT_EQ(get_small(ird, 0, SQL_DESC_COUNT), 2);
    EXPECT_EQ(get_small(ird, 0, SQL_DESC_ALLOC_TYPE), SQL_DESC_ALLOC_AUTO);
    for (SQLUSMALLINT c = 1; c <= 2; ++c) {
        SQLCHAR name[64];
        SQLSMALLINT name_len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN size = 0;
        ASSERT_EQ(SQLDescribeCol(s, c, name, sizeof name, &name_len, &type, &size, &digits, &nullable), SQL_SUCCESS);
        SQLCHAR rec_name[64];
        SQLSMALLINT rec_len = 0, rec_type = 0, sub = 0, prec = 0, scale = 0, rec_null = 0;
        SQLLEN octets = 0;
        ASSERT_EQ(SQLGetDescRec(ird, static_cast<SQLSMALLINT>(c), rec_name, sizeof rec_name, &rec_len, &rec_type, &sub,
                                &octets, &prec, &scale, &rec_null),
                  SQL_SUCCESS)
            << state_of(SQL_HANDLE_DESC, ird);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(rec_name)), std::string(reinterpret_cast<char*>(name)));
        EXPECT_EQ(rec_type, type);
        EXPECT_EQ(rec_null, nullable);
        EXPECT_EQ(get_small(ird, static_cast<SQLSMALLINT>(c), SQL_DESC_CONCISE_TYPE), type);
        char label[64];
        SQLINTEGER label_len = 0;
        ASSERT_EQ(SQLGetDescField(ird, static_cast<SQLSMALLINT>(c), SQL_DESC_LABEL, label, sizeof label, &label_len),
                  SQL_SUCCESS);
        EXPECT_EQ(std::string(label), std::string(reinterpret_cast<char*>(name)));
    }
    // The wide forms: SQLGetDescFieldW counts bytes, SQLGetDescRecW characters.
    SQLWCHAR wide[8] = {};
    SQLINTEGER wide_bytes = 0;
    ASSERT_EQ(SQLGetDescFieldW(ird, 2, SQL_DESC_NAME, wide, sizeof wide, &wide_bytes), SQL_SUCCESS);
    EXPECT_EQ(wide_bytes, 2);
    EXPECT_EQ(wide[0], 't');
    SQLSMALLINT wide_chars = 0, wide_type = 0;
    ASSERT_EQ(SQLGetDescRecW(ird, 1, wide, 8, &wide_chars, &wide_type, nullptr, nullptr, nullptr, nullptr, nullptr),
              SQL_SUCCESS);
    EXPECT_EQ(wide_chars, 1);
    EXPECT_EQ(wide[0], 'n');
    SQLSMALLINT v = 0;
    EXPECT_EQ(SQLGetDescField(ird, 3, SQL_DESC_TYPE, &v, 0, nullptr), SQL_NO_DATA);
    char buf[8];
    EXPECT_EQ(SQLColAttribute(s, 3, SQL_DESC_TYPE, buf, sizeof buf, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "07009");
    EXPECT_EQ(SQLSetDescField(ird, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_CHAR), 0), SQL_ERROR);
    EXPECT_EQ(state_of(SQL_HANDLE_DESC, ird), "HY016");
    // The row status pointer is the one IRD field an application sets.
    SQLUSMALLINT status[1];
    EXPECT_EQ(SQLSetDescField(ird, 0, SQL_DESC_ARRAY_STATUS_PTR, status, 0), SQL_SUCCESS);
    SQLPOINTER back = nullptr;
    ASSERT_EQ(SQLGetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, &back, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(back, status);
}

// Header fields the descriptors share with statement attributes, both ways.
struct shared_header {
    SQLINTEGER desc_attr;   // which descriptor
    SQLSMALLINT field;
    SQLINTEGER stmt_attr;
};
constexpr shared_header kSharedHeaders[] = {
    {SQL_ATTR_APP_ROW_DESC, SQL_DESC_ARRAY_SIZE, SQL_ATTR_ROW_ARRAY_SIZE},
    {SQL_ATTR_APP_ROW_DESC, SQL_DESC_BIND_TYPE, SQL_ATTR_ROW_BIND_TYPE},
    {SQL_ATTR_APP_ROW_DESC, SQL_DESC_BIND_OFFSET_PTR, SQL_ATTR_ROW_BIND_OFFSET_PTR},
    {SQL_ATTR_APP_ROW_DESC, SQL_DESC_ARRAY_STATUS_PTR, SQL_ATTR_ROW_OPERATION_PTR},
    {SQL_ATTR_IMP_ROW_DESC, SQL_DESC_ARRAY_STATUS_PTR, SQL_ATTR_ROW_STATUS_PTR},
    {SQL_ATTR_IMP_ROW_DESC, SQL_DESC_ROWS_PROCESSED_PTR, SQL_ATTR_ROWS_FETCHED_PTR},
    {SQL_ATTR_APP_PARAM_DESC, SQL_DESC_ARRAY_SIZE, SQL_ATTR_PARAMSET_SIZE},
    {SQL_ATTR_APP_PARAM_DESC, SQL_DESC_BIND_TYPE, SQL_ATTR_PARAM_BIND_TYPE},
    {SQL_ATTR_APP_PARAM_DESC, SQL_DESC_BIND_OFFSET_PTR, SQL_ATTR_PARAM_BIND_OFFSET_PTR},
    {SQL_ATTR_APP_PARAM_DESC, SQL_DESC_ARRAY_STATUS_PTR, SQL_ATTR_PARAM_OPERATION_PTR},
    {SQL_ATTR_IMP_PARAM_DESC, SQL_DESC_ARRAY_STATUS_PTR, SQL_ATTR_PARAM_STATUS_PTR},
    {SQL_ATTR_IMP_PARAM_DESC, SQL_DESC_ROWS_PROCESSED_PTR, SQL_ATTR_PARAMS_PROCESSED_PTR},
};

TEST_P(Conform, HeaderFieldsAreTheStatementAttributes) {
    for (const auto& h : kSharedHeaders) {
        SCOPED_TRACE("field " + std::to_string(h.field) + " attribute " + std::to_string(h.stmt_attr));
        Stmt s(*conn_);
        // The driver manager answers HY007 for an IRD of a statement not yet
        // prepared.
        if (h.desc_attr == SQL_ATTR_IMP_ROW_DESC) {
            ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
        }
        SQLHDESC d = stmt_desc(s, h.desc_attr);
        const bool is_pointer = h.field != SQL_DESC_ARRAY_SIZE && h.field != SQL_DESC_BIND_TYPE;
        static SQLULEN target[4];
        const SQLPOINTER a = is_pointer ? static_cast<SQLPOINTER>(&target[0]) : reinterpret_cast<SQLPOINTER>(16);
        const SQLPOINTER b = is_pointer ? static_cast<SQLPOINTER>(&target[2]) : reinterpret_cast<SQLPOINTER>(24);
        ASSERT_EQ(SQLSetDescField(d, 0, h.field, a, 0), SQL_SUCCESS) << state_of(SQL_HANDLE_DESC, d);
        SQLULEN got = 0;
        ASSERT_EQ(SQLGetStmtAttr(s, h.stmt_attr, &got, 0, nullptr), SQL_SUCCESS);
        EXPECT_EQ(got, reinterpret_cast<SQLULEN>(a));
        ASSERT_EQ(SQLSetStmtAttr(s, h.stmt_attr, b, 0), SQL_SUCCESS);
        SQLULEN field = 0;
        ASSERT_EQ(SQLGetDescField(d, 0, h.field, &field, sizeof field, nullptr), SQL_SUCCESS)
            << state_of(SQL_HANDLE_DESC, d) << " " << zyl::test::first_diag(SQL_HANDLE_DESC, d).text;
        if (h.field == SQL_DESC_BIND_TYPE) field &= 0xffffffffu;  // an SQLINTEGER field
        EXPECT_EQ(field, reinterpret_cast<SQLULEN>(b));
    }
}

// SQLCopyDesc: one statement's ARD onto another's binds the same buffers.
TEST_P(Conform, CopyDescCarriesTheBindings) {
    Stmt a(*conn_), b(*conn_);
    SQLINTEGER n = 0;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLBindCol(a, 1, SQL_C_SLONG, &n, 0, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLCopyDesc(stmt_desc(a, SQL_ATTR_APP_ROW_DESC), stmt_desc(b, SQL_ATTR_APP_ROW_DESC)), SQL_SUCCESS);
    ASSERT_EQ(b.exec(kThreeRows), SQL_SUCCESS) << b.diag().text;
    ASSERT_EQ(SQLFetch(b), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(b), SQL_SUCCESS);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(ind, 4);
    // Copying onto an IRD is refused.
    EXPECT_EQ(SQLCopyDesc(stmt_desc(a, SQL_ATTR_APP_ROW_DESC), stmt_desc(b, SQL_ATTR_IMP_ROW_DESC)), SQL_ERROR);
    EXPECT_EQ(state_of(SQL_HANDLE_DESC, stmt_desc(b, SQL_ATTR_IMP_ROW_DESC)), "HY016");
}

// An explicit descriptor as the ARD of a statement; freed, the statement
// falls back to its implicit ARD.
TEST_P(Conform, ExplicitDescriptorServesAsArd) {
    SQLHDESC d = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, conn_->dbc(), &d), SQL_SUCCESS);
    EXPECT_EQ(get_small(d, 0, SQL_DESC_ALLOC_TYPE), SQL_DESC_ALLOC_USER);
    SQLINTEGER n = 0;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLSetDescRec(d, 1, SQL_C_SLONG, 0, sizeof n, 0, 0, &n, &ind, &ind), SQL_SUCCESS)
        << state_of(SQL_HANDLE_DESC, d);
    Stmt s(*conn_);
    SQLHDESC implicit = stmt_desc(s, SQL_ATTR_APP_ROW_DESC);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_APP_ROW_DESC, d, 0), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(stmt_desc(s, SQL_ATTR_APP_ROW_DESC), d);
    ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(n, 1);
    // A change to the explicit descriptor reaches the statement using it.
    SQLINTEGER m = 0;
    ASSERT_EQ(SQLSetDescField(d, 1, SQL_DESC_DATA_PTR, &m, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(m, 2);
    EXPECT_EQ(n, 1);
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, d), SQL_SUCCESS);
    EXPECT_EQ(stmt_desc(s, SQL_ATTR_APP_ROW_DESC), implicit);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);  // nothing bound now
    EXPECT_EQ(m, 2);
}

INSTANTIATE_TEST_SUITE_P(Targets, Conform,
                         ::testing::Values(Target{"Spark", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- The driver's own answers (against the real server only) ----

class Driver : public ::testing::Test {
   protected:
    void SetUp() override {
        const std::string attrs = zyl::test::real_server_attributes();
        ASSERT_FALSE(attrs.empty()) << "the real Spark Thrift Server is not running: scripts/test-servers start";
        conn_ = std::make_unique<Odbc>(attrs);
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    std::unique_ptr<Odbc> conn_;
};

// Bad descriptor input: ODBC's SQLSTATEs, never a crash.
struct bad_desc_case {
    const char* name;
    SQLINTEGER which;     // descriptor of the statement
    bool set;             // SQLSetDescField, else SQLGetDescField
    SQLSMALLINT rec;
    SQLSMALLINT field;
    SQLINTEGER buffer_length;
    const char* state;
};
constexpr bad_desc_case kBadDesc[] = {
    {"UnknownField", SQL_ATTR_APP_ROW_DESC, false, 1, 9999, 0, "HY091"},
    {"UnknownFieldSet", SQL_ATTR_APP_ROW_DESC, true, 1, 9999, 0, "HY091"},
    {"IrdOnlyFieldOfArd", SQL_ATTR_APP_ROW_DESC, false, 1, SQL_DESC_LABEL, 64, "HY091"},
    {"ReadOnlyAllocType", SQL_ATTR_APP_ROW_DESC, true, 0, SQL_DESC_ALLOC_TYPE, 0, "HY091"},
    {"WriteIpdDataPtr", SQL_ATTR_IMP_PARAM_DESC, true, 1, SQL_DESC_DATA_PTR, 0, "HY091"},
    {"WriteIrd", SQL_ATTR_IMP_ROW_DESC, true, 1, SQL_DESC_TYPE, 0, "HY016"},
    {"RecordZero", SQL_ATTR_APP_ROW_DESC, false, 0, SQL_DESC_CONCISE_TYPE, 0, "07009"},
    {"RecordNegative", SQL_ATTR_APP_PARAM_DESC, true, -1, SQL_DESC_CONCISE_TYPE, 0, "07009"},
    {"RecordPastMaximum", SQL_ATTR_APP_ROW_DESC, true, 30000, SQL_DESC_CONCISE_TYPE, 0, "07009"},
    {"NegativeTextBuffer", SQL_ATTR_IMP_ROW_DESC, false, 1, SQL_DESC_NAME, -1, "HY090"},
    {"IrdBeforeExecution", SQL_ATTR_IMP_ROW_DESC, false, 1, SQL_DESC_NAME, 64, "HY007"},
};

class BadDescriptorInput : public Driver, public ::testing::WithParamInterface<bad_desc_case> {};

TEST_P(BadDescriptorInput, GivesItsState) {
    const auto& c = GetParam();
    Stmt s(*conn_);
    if (std::string(c.state) != "HY007" && c.which == SQL_ATTR_IMP_ROW_DESC) {
        ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
    }
    SQLHDESC d = stmt_desc(s, c.which);
    char buf[64] = {};
    const SQLRETURN rc = c.set ? SQLSetDescField(d, c.rec, c.field, reinterpret_cast<SQLPOINTER>(1), c.buffer_length)
                               : SQLGetDescField(d, c.rec, c.field, buf, c.buffer_length, nullptr);
    EXPECT_EQ(rc, SQL_ERROR);
    EXPECT_EQ(state_of(SQL_HANDLE_DESC, d), c.state);
}

INSTANTIATE_TEST_SUITE_P(Cases, BadDescriptorInput, ::testing::ValuesIn(kBadDesc),
                         [](const auto& info) { return std::string(info.param.name); });

// Setting the data pointer checks the record: an unknown C type is HY021.
TEST_F(Driver, DataPointerChecksTheRecord) {
    Stmt s(*conn_);
    SQLHDESC ard = stmt_desc(s, SQL_ATTR_APP_ROW_DESC);
    char buf[8];
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(1234), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, buf, 0), SQL_ERROR);
    EXPECT_EQ(state_of(SQL_HANDLE_DESC, ard), "HY021");
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_NUMERIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(5), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(9), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, buf, 0), SQL_ERROR);
    EXPECT_EQ(state_of(SQL_HANDLE_DESC, ard), "HY021");
}

// An explicit descriptor of another connection, or an implicit one of
// another statement, is refused as a statement's ARD.
TEST_F(Driver, ForeignDescriptorsAreRefused) {
    Odbc other(zyl::test::real_server_attributes());
    ASSERT_TRUE(other.connected()) << other.error();
    SQLHDESC d = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, other.dbc(), &d), SQL_SUCCESS);
    Stmt s(*conn_), t(*conn_);
    EXPECT_EQ(SQLSetStmtAttr(s, SQL_ATTR_APP_ROW_DESC, d, 0), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY024");
    EXPECT_EQ(SQLSetStmtAttr(s, SQL_ATTR_APP_ROW_DESC, stmt_desc(t, SQL_ATTR_APP_ROW_DESC), 0), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY017");
    EXPECT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, d), SQL_SUCCESS);
}

// Parameters through the APD and IPD: the bound value arrives.
TEST_F(Driver, ParametersThroughDescriptors) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT ? + 1")), SQL_NTS), SQL_SUCCESS);
    SQLHDESC apd = stmt_desc(s, SQL_ATTR_APP_PARAM_DESC), ipd = stmt_desc(s, SQL_ATTR_IMP_PARAM_DESC);
    SQLINTEGER v = 41;
    ASSERT_EQ(SQLSetDescField(ipd, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_INTEGER), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ipd, 1, SQL_DESC_PARAMETER_TYPE, reinterpret_cast<SQLPOINTER>(SQL_PARAM_INPUT), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescRec(apd, 1, SQL_C_SLONG, 0, sizeof v, 0, 0, &v, nullptr, nullptr), SQL_SUCCESS)
        << state_of(SQL_HANDLE_DESC, apd);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 1).value_or("<null>"), "42");
    // A text whose length and indicator pointers are set apart: the length
    // comes from the one, NULL from the other.
    SQLFreeStmt(s, SQL_CLOSE);
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT concat('<', ?, '>')")), SQL_NTS),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ipd, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_VARCHAR), 0),
              SQL_SUCCESS);
    char abc[] = "abcdef";
    SQLLEN octets = 3, indicator = 0;
    ASSERT_EQ(SQLSetDescRec(apd, 1, SQL_C_CHAR, 0, sizeof abc, 0, 0, abc, &octets, &indicator), SQL_SUCCESS)
        << state_of(SQL_HANDLE_DESC, apd);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 1).value_or("<null>"), "<abc>");
    SQLFreeStmt(s, SQL_CLOSE);
    indicator = SQL_NULL_DATA;
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 1), std::nullopt);
    // SQLBindParameter's record, read back from the IPD.
    SQLFreeStmt(s, SQL_CLOSE);
    char text[8] = "x";
    SQLLEN len = 1;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 20, 0, text, 8, &len), SQL_SUCCESS);
    EXPECT_EQ(get_small(ipd, 1, SQL_DESC_CONCISE_TYPE), SQL_VARCHAR);
    SQLULEN length = 0;
    ASSERT_EQ(SQLGetDescField(ipd, 1, SQL_DESC_LENGTH, &length, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(length, 20u);
    EXPECT_EQ(get_small(apd, 1, SQL_DESC_CONCISE_TYPE), SQL_C_CHAR);
}

// SQLSetPos on the static cursor, a row at a time: SQL_POSITION puts
// SQLGetData on the row, SQL_REFRESH delivers it again into the bound
// buffer, a row past the rowset is HY107. ODBC's own behaviour: the body
// also runs against SQLite's driver.
class Positioning : public Conform {};

TEST_P(Positioning, SetPosOnTheRowOfTheRowset) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_SUCCESS);
    SQLINTEGER n = 0;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SLONG, &n, 0, &ind), SQL_SUCCESS);
    ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
    static const char* const kTexts[] = {"one", "two", "three"};
    for (SQLLEN k : {3, 1, 2}) {
        ASSERT_EQ(SQLFetchScroll(s, SQL_FETCH_ABSOLUTE, k), SQL_SUCCESS) << s.diag().text;
        ASSERT_EQ(SQLSetPos(s, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << s.diag().text;
        EXPECT_EQ(zyl::test::get_text(s, 2).value_or("<null>"), kTexts[k - 1]);
        n = 0;
        ASSERT_EQ(SQLSetPos(s, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << s.diag().text;
        EXPECT_EQ(n, k);
        // SQLite's driver checks the row number against the whole result,
        // not the rowset: the one part of the body it does not share.
        if (GetParam().control) continue;
        EXPECT_EQ(SQLSetPos(s, 2, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
        EXPECT_EQ(s.diag().state, "HY107");
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, Positioning,
                         ::testing::Values(Target{"Spark", false}, Target{"SQLiteControl", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Within a rowset of three rows: SQLSetPos picks any of them for SQLGetData
// and refreshes them all. (SQLite's driver is no control here: it counts
// the row number from the rowset's last row.)
TEST_F(Driver, SetPosPositionsWithinTheRowset) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    SQLINTEGER n[3] = {};
    SQLLEN ind[3] = {};
    SQLULEN fetched = 0;
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_SLONG, n, 0, ind), SQL_SUCCESS);
    ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetchScroll(s, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    ASSERT_EQ(fetched, 3u);
    static const char* const kTexts[] = {"one", "two", "three"};
    for (SQLSETPOSIROW r : {2, 1, 3}) {
        ASSERT_EQ(SQLSetPos(s, r, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << s.diag().text;
        EXPECT_EQ(zyl::test::get_text(s, 2).value_or("<null>"), kTexts[r - 1]);
    }
    n[0] = n[1] = n[2] = 0;
    ASSERT_EQ(SQLSetPos(s, 0, SQL_REFRESH, SQL_LOCK_NO_CHANGE), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(n[0] + n[1] + n[2], 6);
    EXPECT_EQ(SQLSetPos(s, 4, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY107");
}

// The result is read-only: SQLSetPos before a fetch has no rowset, changes
// are refused, and SQLGetInfo says exactly what SQLSetPos does.
TEST_F(Driver, SetPosRefusesChanges) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
              SQL_SUCCESS);
    ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(SQLSetPos(s, 1, SQL_POSITION, SQL_LOCK_NO_CHANGE), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "24000");
    ASSERT_EQ(SQLFetchScroll(s, SQL_FETCH_NEXT, 0), SQL_SUCCESS);
    for (SQLUSMALLINT op : {SQL_UPDATE, SQL_DELETE, SQL_ADD}) {
        EXPECT_EQ(SQLSetPos(s, 1, op, SQL_LOCK_NO_CHANGE), SQL_ERROR);
        EXPECT_EQ(s.diag().state, "HYC00");
    }
    EXPECT_EQ(SQLBulkOperations(s, SQL_ADD), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HYC00");
    SQLUINTEGER pos_ops = 0, static1 = 0;
    ASSERT_EQ(SQLGetInfo(conn_->dbc(), SQL_POS_OPERATIONS, &pos_ops, sizeof pos_ops, nullptr), SQL_SUCCESS);
    EXPECT_EQ(pos_ops, static_cast<SQLUINTEGER>(SQL_POS_POSITION | SQL_POS_REFRESH));
    ASSERT_EQ(SQLGetInfo(conn_->dbc(), SQL_STATIC_CURSOR_ATTRIBUTES1, &static1, sizeof static1, nullptr), SQL_SUCCESS);
    EXPECT_EQ(static1 & (SQL_CA1_POS_POSITION | SQL_CA1_POS_REFRESH | SQL_CA1_POS_UPDATE | SQL_CA1_POS_DELETE |
                         SQL_CA1_BULK_ADD),
              static_cast<SQLUINTEGER>(SQL_CA1_POS_POSITION | SQL_CA1_POS_REFRESH));
}

// SQLProcedureColumns: the 19 standard columns, no rows; the wide form too.
TEST_F(Driver, ProcedureColumnsIsEmptyWithTheStandardColumns) {
    static const char* const kNames[] = {
        "PROCEDURE_CAT", "PROCEDURE_SCHEM", "PROCEDURE_NAME", "COLUMN_NAME",      "COLUMN_TYPE",
        "DATA_TYPE",     "TYPE_NAME",       "COLUMN_SIZE",    "BUFFER_LENGTH",    "DECIMAL_DIGITS",
        "NUM_PREC_RADIX", "NULLABLE",       "REMARKS",        "COLUMN_DEF",       "SQL_DATA_TYPE",
        "SQL_DATETIME_SUB", "CHAR_OCTET_LENGTH", "ORDINAL_POSITION", "IS_NULLABLE"};
    for (bool wide : {false, true}) {
        Stmt s(*conn_);
        const SQLRETURN rc = wide ? SQLProcedureColumnsW(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0)
                                  : SQLProcedureColumns(s, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        ASSERT_EQ(rc, SQL_SUCCESS) << s.diag().text;
        SQLSMALLINT cols = 0;
        ASSERT_EQ(SQLNumResultCols(s, &cols), SQL_SUCCESS);
        ASSERT_EQ(cols, 19);
        for (SQLUSMALLINT c = 1; c <= 19; ++c) {
            SQLCHAR name[64];
            SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
            SQLULEN size = 0;
            ASSERT_EQ(SQLDescribeCol(s, c, name, sizeof name, &len, &type, &size, &digits, &nullable), SQL_SUCCESS);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), kNames[c - 1]);
        }
        EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
    }
}

// Asynchronous execution is refused consistently: HYC00 for ON on the
// statement and the connection, OFF reads back, SQL_AM_NONE.
TEST_F(Driver, AsynchronousExecutionIsRefused) {
    Stmt s(*conn_);
    EXPECT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ASYNC_ENABLE, reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0),
              SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HYC00");
    SQLULEN v = 99;
    ASSERT_EQ(SQLGetStmtAttr(s, SQL_ATTR_ASYNC_ENABLE, &v, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(v, static_cast<SQLULEN>(SQL_ASYNC_ENABLE_OFF));
    EXPECT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ASYNC_ENABLE, reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_OFF), 0),
              SQL_SUCCESS);
    EXPECT_EQ(SQLSetConnectAttr(conn_->dbc(), SQL_ATTR_ASYNC_ENABLE,
                                reinterpret_cast<SQLPOINTER>(SQL_ASYNC_ENABLE_ON), 0),
              SQL_ERROR);
    EXPECT_EQ(zyl::test::first_diag(SQL_HANDLE_DBC, conn_->dbc()).state, "HYC00");
    SQLUINTEGER mode = 99, max = 99;
    ASSERT_EQ(SQLGetInfo(conn_->dbc(), SQL_ASYNC_MODE, &mode, sizeof mode, nullptr), SQL_SUCCESS);
    EXPECT_EQ(mode, static_cast<SQLUINTEGER>(SQL_AM_NONE));
    ASSERT_EQ(SQLGetInfo(conn_->dbc(), SQL_MAX_ASYNC_CONCURRENT_STATEMENTS, &max, sizeof max, nullptr), SQL_SUCCESS);
    EXPECT_EQ(max, 0u);
}

// Every function SQLGetFunctions claims is exported by the driver (so the
// driver manager reaches it), and the descriptor functions are claimed.
TEST_F(Driver, GetFunctionsTellsTheTruth) {
    struct fn {
        SQLUSMALLINT id;
        const char* name;
    };
    static const fn kAll[] = {
        {SQL_API_SQLALLOCHANDLE, "SQLAllocHandle"},   {SQL_API_SQLBINDCOL, "SQLBindCol"},
        {SQL_API_SQLBINDPARAMETER, "SQLBindParameter"}, {SQL_API_SQLBULKOPERATIONS, "SQLBulkOperations"},
        {SQL_API_SQLCANCEL, "SQLCancel"},             {SQL_API_SQLCLOSECURSOR, "SQLCloseCursor"},
        {SQL_API_SQLCOLATTRIBUTE, "SQLColAttribute"}, {SQL_API_SQLCOLUMNPRIVILEGES, "SQLColumnPrivileges"},
        {SQL_API_SQLCOLUMNS, "SQLColumns"},           {SQL_API_SQLCONNECT, "SQLConnect"},
        {SQL_API_SQLCOPYDESC, "SQLCopyDesc"},         {SQL_API_SQLDESCRIBECOL, "SQLDescribeCol"},
        {SQL_API_SQLDESCRIBEPARAM, "SQLDescribeParam"}, {SQL_API_SQLDISCONNECT, "SQLDisconnect"},
        {SQL_API_SQLDRIVERCONNECT, "SQLDriverConnect"}, {SQL_API_SQLENDTRAN, "SQLEndTran"},
        {SQL_API_SQLEXECDIRECT, "SQLExecDirect"},     {SQL_API_SQLEXECUTE, "SQLExecute"},
        {SQL_API_SQLEXTENDEDFETCH, "SQLExtendedFetch"}, {SQL_API_SQLFETCH, "SQLFetch"},
        {SQL_API_SQLFETCHSCROLL, "SQLFetchScroll"},   {SQL_API_SQLFOREIGNKEYS, "SQLForeignKeys"},
        {SQL_API_SQLFREEHANDLE, "SQLFreeHandle"},     {SQL_API_SQLFREESTMT, "SQLFreeStmt"},
        {SQL_API_SQLGETCONNECTATTR, "SQLGetConnectAttr"}, {SQL_API_SQLGETCURSORNAME, "SQLGetCursorName"},
        {SQL_API_SQLGETDATA, "SQLGetData"},           {SQL_API_SQLGETDESCFIELD, "SQLGetDescField"},
        {SQL_API_SQLGETDESCREC, "SQLGetDescRec"},     {SQL_API_SQLGETDIAGFIELD, "SQLGetDiagField"},
        {SQL_API_SQLGETDIAGREC, "SQLGetDiagRec"},     {SQL_API_SQLGETENVATTR, "SQLGetEnvAttr"},
        {SQL_API_SQLGETFUNCTIONS, "SQLGetFunctions"}, {SQL_API_SQLGETINFO, "SQLGetInfo"},
        {SQL_API_SQLGETSTMTATTR, "SQLGetStmtAttr"},   {SQL_API_SQLGETTYPEINFO, "SQLGetTypeInfo"},
        {SQL_API_SQLMORERESULTS, "SQLMoreResults"},   {SQL_API_SQLNATIVESQL, "SQLNativeSql"},
        {SQL_API_SQLNUMPARAMS, "SQLNumParams"},       {SQL_API_SQLNUMRESULTCOLS, "SQLNumResultCols"},
        {SQL_API_SQLPARAMDATA, "SQLParamData"},       {SQL_API_SQLPREPARE, "SQLPrepare"},
        {SQL_API_SQLPRIMARYKEYS, "SQLPrimaryKeys"},   {SQL_API_SQLPROCEDURECOLUMNS, "SQLProcedureColumns"},
        {SQL_API_SQLPROCEDURES, "SQLProcedures"},     {SQL_API_SQLPUTDATA, "SQLPutData"},
        {SQL_API_SQLROWCOUNT, "SQLRowCount"},         {SQL_API_SQLSETCONNECTATTR, "SQLSetConnectAttr"},
        {SQL_API_SQLSETCURSORNAME, "SQLSetCursorName"}, {SQL_API_SQLSETDESCFIELD, "SQLSetDescField"},
        {SQL_API_SQLSETDESCREC, "SQLSetDescRec"},     {SQL_API_SQLSETENVATTR, "SQLSetEnvAttr"},
        {SQL_API_SQLSETPOS, "SQLSetPos"},             {SQL_API_SQLSETSTMTATTR, "SQLSetStmtAttr"},
        {SQL_API_SQLSPECIALCOLUMNS, "SQLSpecialColumns"}, {SQL_API_SQLSTATISTICS, "SQLStatistics"},
        {SQL_API_SQLTABLEPRIVILEGES, "SQLTablePrivileges"}, {SQL_API_SQLTABLES, "SQLTables"},
        {SQL_API_SQLBROWSECONNECT, "SQLBrowseConnect"},
    };
    void* lib = dlopen(ZYL_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    SQLUSMALLINT bits[SQL_API_ODBC3_ALL_FUNCTIONS_SIZE] = {};
    ASSERT_EQ(SQLGetFunctions(conn_->dbc(), SQL_API_ODBC3_ALL_FUNCTIONS, bits), SQL_SUCCESS);
    for (const auto& f : kAll) {
        const bool claimed = SQL_FUNC_EXISTS(bits, f.id) == SQL_TRUE;
        const bool exported = dlsym(lib, f.name) != nullptr;
        EXPECT_EQ(claimed, exported) << f.name;
    }
    for (SQLUSMALLINT id : {SQL_API_SQLGETDESCFIELD, SQL_API_SQLSETDESCFIELD, SQL_API_SQLGETDESCREC,
                            SQL_API_SQLSETDESCREC, SQL_API_SQLCOPYDESC, SQL_API_SQLPROCEDURECOLUMNS})
        EXPECT_EQ(SQL_FUNC_EXISTS(bits, id), SQL_TRUE) << id;
    dlclose(lib);
}

// The first column of the only row a query answers on statement `s`.
std::string scalar_of(Stmt& s, const std::string& sql) {
    SQLFreeStmt(s, SQL_CLOSE);
    if (s.exec(sql) != SQL_SUCCESS) return "<error " + s.diag().state + " " + s.diag().text + ">";
    if (SQLFetch(s) != SQL_SUCCESS) return "<no row>";
    return zyl::test::get_text(s, 1).value_or("<null>");
}

// The first column of the only row a query answers, as text.
std::string scalar(Odbc& c, const std::string& sql) {
    Stmt s(c);
    if (s.exec(sql) != SQL_SUCCESS) return "<error " + s.diag().state + " " + s.diag().text + ">";
    if (SQLFetch(s) != SQL_SUCCESS) return "<no row>";
    return zyl::test::get_text(s, 1).value_or("<null>");
}

// SSP_<name>=<value>: the session runs with the property; a key whose name
// or value could carry more than one property is left out and named in the
// 01S00 warning.
TEST_F(Driver, ServerSidePropertiesApplyToTheSession) {
    Odbc c(zyl::test::real_server_attributes() + ";SSP_spark.sql.shuffle.partitions=7;SSP_spark.sql.ansi.enabled=true");
    ASSERT_TRUE(c.connected()) << c.error();
    EXPECT_EQ(scalar(c, "SET spark.sql.shuffle.partitions"), "spark.sql.shuffle.partitions");
    Stmt s(c);
    ASSERT_EQ(s.exec("SET spark.sql.shuffle.partitions"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 2).value_or("<null>"), "7");
    SQLFreeStmt(s, SQL_CLOSE);
    ASSERT_EQ(s.exec("SET spark.sql.ansi.enabled"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 2).value_or("<null>"), "true");
    // A session without the key keeps the server's value.
    EXPECT_NE(scalar(*conn_, "SELECT 1"), "");
    Stmt d(*conn_);
    ASSERT_EQ(d.exec("SET spark.sql.shuffle.partitions"), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(d), SQL_SUCCESS);
    EXPECT_NE(zyl::test::get_text(d, 2).value_or("<null>"), "7");
}

struct bad_ssp_case {
    const char* name;
    const char* key;  // appended to the connection string
};
constexpr bad_ssp_case kBadSsp[] = {
    {"QuoteInValue", ";SSP_spark.sql.shuffle.partitions={7'}"},
    {"SemicolonInValue", ";SSP_spark.sql.shuffle.partitions={7;SET spark.sql.ansi.enabled=true}"},
    {"SemicolonInBracedName", ";SSP_spark.sql.shuffle.partitions;x=7"},
    {"VariableInValue", ";SSP_spark.sql.shuffle.partitions=${env:HOME}"},
    {"QuoteInName", ";SSP_spark.sql.shuffle'.partitions=7"},
    {"EmptyName", ";SSP_=7"},
};

class BadServerSideProperty : public Driver, public ::testing::WithParamInterface<bad_ssp_case> {};

TEST_P(BadServerSideProperty, IsLeftOutAndNamed) {
    Odbc c(zyl::test::real_server_attributes() + GetParam().key);
    ASSERT_TRUE(c.connected()) << c.error();
    const auto diag = zyl::test::first_diag(SQL_HANDLE_DBC, c.dbc());
    EXPECT_EQ(diag.state, "01S00") << diag.text;
    Stmt s(c);
    ASSERT_EQ(s.exec("SET spark.sql.ansi.enabled"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_NE(zyl::test::get_text(s, 2).value_or("<null>"), "true");
    SQLFreeStmt(s, SQL_CLOSE);
    ASSERT_EQ(s.exec("SET spark.sql.shuffle.partitions"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_NE(zyl::test::get_text(s, 2).value_or("<null>"), "7");
}

INSTANTIATE_TEST_SUITE_P(Cases, BadServerSideProperty, ::testing::ValuesIn(kBadSsp),
                         [](const auto& info) { return std::string(info.param.name); });

// UseNativeQuery=1: escapes reach the server unchanged (the server then
// refuses the ODBC escape); 0 translates them.
TEST_F(Driver, UseNativeQuerySendsTheTextUnchanged) {
    const std::string escaped = "SELECT {fn UCASE('abc')}";
    EXPECT_EQ(scalar(*conn_, escaped), "ABC");
    Odbc native(zyl::test::real_server_attributes() + ";UseNativeQuery=1");
    ASSERT_TRUE(native.connected()) << native.error();
    EXPECT_EQ(scalar(native, escaped).rfind("<error ", 0), 0u) << scalar(native, escaped);
    EXPECT_EQ(scalar(native, "SELECT upper('abc')"), "ABC");
    // Markers still take parameters.
    Stmt s(native);
    SQLINTEGER v = 6;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &v, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(s.exec("SELECT ? * 7"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 1).value_or("<null>"), "42");
}

// An integer bound to a marker that stands for a BOOLEAN column becomes a
// BOOLEAN literal (the server does not cast a number into one): by position,
// through a column list in another order, NULL included; 2 is out of range.
TEST_F(Driver, IntegersIntoBooleanColumnsAreBooleans) {
    const std::string table = "default.zyl_conform_bool_" + std::to_string(getpid());
    Stmt s(*conn_);
    ASSERT_EQ(s.exec("DROP TABLE IF EXISTS " + table), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(s.exec("CREATE TABLE " + table + " (id BIGINT, b BOOLEAN) USING parquet"), SQL_SUCCESS)
        << s.diag().text;
    struct insert_case {
        const char* text;  // {t} is the table
        SQLBIGINT id;
        SQLINTEGER b;
        SQLLEN b_ind;
        const char* state;  // null: inserted
    };
    const insert_case cases[] = {
        {"INSERT INTO {t} VALUES (?, ?)", 1, 1, 0, nullptr},
        {"INSERT INTO TABLE {t} (b, id) VALUES (?, ?)", 2, 0, 0, nullptr},
        {"INSERT INTO {t} VALUES (?, ?)", 3, 0, SQL_NULL_DATA, nullptr},
        {"INSERT INTO {t} VALUES (?, ?), (4, true)", 5, 1, 0, nullptr},
        {"INSERT INTO {t} VALUES (?, ?)", 6, 2, 0, "22003"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        text.replace(text.find("{t}"), 3, table);
        SCOPED_TRACE(text);
        Stmt ins(*conn_);
        ASSERT_EQ(SQLPrepare(ins, reinterpret_cast<SQLCHAR*>(text.data()), SQL_NTS), SQL_SUCCESS) << ins.diag().text;
        SQLBIGINT id = c.id;
        SQLINTEGER b = c.b;
        SQLLEN b_ind = c.b_ind;
        const bool b_first = text.find("(b, id)") != std::string::npos;
        ASSERT_EQ(SQLBindParameter(ins, b_first ? 2 : 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 0, 0, &id, 0,
                                   nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(ins, b_first ? 1 : 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &b, 0,
                                   &b_ind),
                  SQL_SUCCESS);
        const SQLRETURN rc = SQLExecute(ins);
        if (c.state == nullptr) {
            EXPECT_TRUE(SQL_SUCCEEDED(rc)) << ins.diag().text;
        } else {
            EXPECT_EQ(rc, SQL_ERROR);
            EXPECT_EQ(ins.diag().state, c.state) << ins.diag().text;
        }
    }
    Stmt q(*conn_);
    ASSERT_EQ(q.exec("SELECT concat_ws(',', collect_list(concat(id, ':', coalesce(cast(b AS STRING), 'null')))) "
                     "FROM (SELECT * FROM " + table + " ORDER BY id)"),
              SQL_SUCCESS)
        << q.diag().text;
    ASSERT_EQ(SQLFetch(q), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(q, 1).value_or("<null>"), "1:true,2:false,3:null,4:true,5:true");
    SQLFreeStmt(q, SQL_CLOSE);
    EXPECT_EQ(q.exec("DROP TABLE IF EXISTS " + table), SQL_SUCCESS);
}

// What a scrollable client does to re-read a row (SQLFetchScroll with
// SQL_FETCH_RELATIVE 0, or SQLSetPos with SQL_REFRESH) leaves the cursor
// where it was: moving on from there reaches the rows asked for.
TEST_F(Driver, RereadingARowKeepsTheStaticCursorWhereItWas) {
    for (bool set_pos : {false, true}) {
        SCOPED_TRACE(set_pos ? "SQLSetPos SQL_REFRESH" : "SQLFetchScroll SQL_FETCH_RELATIVE 0");
        Stmt s(*conn_);
        ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_CURSOR_TYPE, reinterpret_cast<SQLPOINTER>(SQL_CURSOR_STATIC), 0),
                  SQL_SUCCESS);
        ASSERT_EQ(s.exec(kThreeRows), SQL_SUCCESS) << s.diag().text;
        for (SQLLEN k : {3, 2, 1}) {
            ASSERT_EQ(SQLFetchScroll(s, SQL_FETCH_ABSOLUTE, k), SQL_SUCCESS) << k << " " << s.diag().text;
            const SQLRETURN rc = set_pos ? SQLSetPos(s, 1, SQL_REFRESH, SQL_LOCK_NO_CHANGE)
                                         : SQLFetchScroll(s, SQL_FETCH_RELATIVE, 0);
            ASSERT_EQ(rc, SQL_SUCCESS) << k << " " << s.diag().text;
            EXPECT_EQ(zyl::test::get_text(s, 1).value_or("<null>"), std::to_string(k));
        }
    }
}

// Cursor names through the driver manager: a set name reads back, a
// statement without one gets a generated name, two statements of a
// connection cannot share one.
TEST_F(Driver, CursorNamesAreKeptAndUnique) {
    Stmt a(*conn_), b(*conn_);
    SQLCHAR name[64];
    SQLSMALLINT len = 0;
    ASSERT_EQ(SQLGetCursorName(a, name, sizeof name, &len), SQL_SUCCESS) << a.diag().text;
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name)).rfind("SQL_CUR", 0), 0u);
    ASSERT_EQ(SQLSetCursorName(a, reinterpret_cast<SQLCHAR*>(const_cast<char*>("orders")), SQL_NTS), SQL_SUCCESS);
    ASSERT_EQ(SQLGetCursorName(a, name, sizeof name, &len), SQL_SUCCESS);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(name)), "orders");
    EXPECT_EQ(len, 6);
    EXPECT_EQ(SQLSetCursorName(b, reinterpret_cast<SQLCHAR*>(const_cast<char*>("orders")), SQL_NTS), SQL_ERROR);
    EXPECT_EQ(b.diag().state, "3C000");
    SQLWCHAR wide[8];
    ASSERT_EQ(SQLGetCursorNameW(a, wide, 4, &len), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(len, 6);
    EXPECT_EQ(wide[0], 'o');
    EXPECT_EQ(wide[3], 0);
}

// One explicit descriptor as the APD of two statements: a value bound
// through it reaches both; SQLBindParameter on one of them writes it.
TEST_F(Driver, ExplicitDescriptorSharedAsApd) {
    SQLHDESC d = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, conn_->dbc(), &d), SQL_SUCCESS);
    SQLINTEGER v = 20;
    ASSERT_EQ(SQLSetDescRec(d, 1, SQL_C_SLONG, 0, sizeof v, 0, 0, &v, nullptr, nullptr), SQL_SUCCESS)
        << state_of(SQL_HANDLE_DESC, d);
    Stmt a(*conn_), b(*conn_);
    for (Stmt* s : {&a, &b}) {
        ASSERT_EQ(SQLSetStmtAttr(*s, SQL_ATTR_APP_PARAM_DESC, d, 0), SQL_SUCCESS) << s->diag().text;
        SQLHDESC ipd = stmt_desc(*s, SQL_ATTR_IMP_PARAM_DESC);
        ASSERT_EQ(SQLSetDescField(ipd, 1, SQL_DESC_CONCISE_TYPE, reinterpret_cast<SQLPOINTER>(SQL_INTEGER), 0),
                  SQL_SUCCESS);
    }
    EXPECT_EQ(scalar_of(a, "SELECT ? + 1"), "21");
    EXPECT_EQ(scalar_of(b, "SELECT ? + 2"), "22");
    SQLINTEGER w = 5;
    ASSERT_EQ(SQLBindParameter(a, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 0, 0, &w, 0, nullptr), SQL_SUCCESS);
    SQLPOINTER p = nullptr;
    ASSERT_EQ(SQLGetDescField(d, 1, SQL_DESC_DATA_PTR, &p, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(p, &w);
    EXPECT_EQ(scalar_of(b, "SELECT ? + 2"), "7");
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_DESC, d), SQL_SUCCESS);
}

}  // namespace

namespace {

// An SQL_NUMERIC_STRUCT as its unscaled value with sign, and its scale:
// "-123456789/4".
std::string numeric_text(const SQL_NUMERIC_STRUCT& n) {
    unsigned __int128 m = 0;
    for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) m = (m << 8) | n.val[i];
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
        m /= 10;
    } while (m != 0);
    return (n.sign == 0 ? "-" : "") + digits + "/" + std::to_string(static_cast<int>(n.scale));
}

// SQLGetData(SQL_ARD_TYPE) of a DECIMAL value, its ARD record set to
// SQL_C_NUMERIC with a precision and scale.
struct ard_numeric_case {
    const char* name;
    const char* value;  // an SQL expression
    int precision, scale;
    SQLRETURN rc;
    const char* state;  // "" for none
    const char* want;   // numeric_text, or "NULL"
};

const ard_numeric_case kArdNumeric[] = {
    {"exact", "CAST('-12345.6789' AS DECIMAL(10,4))", 10, 4, SQL_SUCCESS, "", "-123456789/4"},
    {"wider_scale", "CAST('-12345.6789' AS DECIMAL(10,4))", 38, 8, SQL_SUCCESS, "", "-1234567890000/8"},
    {"fewer_digits_cut", "CAST('-12345.6789' AS DECIMAL(10,4))", 10, 2, SQL_SUCCESS_WITH_INFO, "01S07",
     "-1234567/2"},
    {"whole_part_too_long", "CAST('-12345.6789' AS DECIMAL(10,4))", 10, 6, SQL_ERROR, "22003", ""},
    {"scale_zero", "CAST('1.50' AS DECIMAL(18,2))", 5, 0, SQL_SUCCESS_WITH_INFO, "01S07", "1/0"},
    {"zeros_cut_silently", "CAST('7.500' AS DECIMAL(6,3))", 3, 1, SQL_SUCCESS, "", "75/1"},
    {"zero", "CAST('0.00' AS DECIMAL(5,2))", 3, 1, SQL_SUCCESS, "", "0/1"},
    {"thirty_eight_digits", "CAST('99999999999999999999999999999999999999' AS DECIMAL(38,0))", 38, 0, SQL_SUCCESS,
     "", "99999999999999999999999999999999999999/0"},
    {"tiny_fraction", "CAST('-0.000001' AS DECIMAL(7,6))", 7, 6, SQL_SUCCESS, "", "-1/6"},
    {"fraction_below_scale", "CAST('0.000001' AS DECIMAL(7,6))", 5, 2, SQL_SUCCESS_WITH_INFO, "01S07", "0/2"},
    {"null", "CAST(NULL AS DECIMAL(10,2))", 10, 2, SQL_SUCCESS, "", "NULL"},
    {"integer_column", "CAST(-42 AS INT)", 6, 2, SQL_SUCCESS, "", "-4200/2"},
};

class ArdTypeNumeric : public Driver, public ::testing::WithParamInterface<ard_numeric_case> {};

TEST_P(ArdTypeNumeric, ReadsWithTheRecordsPrecisionAndScale) {
    const ard_numeric_case& c = GetParam();
    Stmt s(*conn_);
    ASSERT_EQ(s.exec(std::string("SELECT ") + c.value + " AS a"), SQL_SUCCESS) << s.diag().text;
    SQLHDESC ard = stmt_desc(s, SQL_ATTR_APP_ROW_DESC);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_NUMERIC), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(c.precision)), 0),
              SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(static_cast<intptr_t>(c.scale)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    SQL_NUMERIC_STRUCT n;
    std::memset(&n, 0xAB, sizeof n);
    SQLLEN ind = 0;
    const SQLRETURN rc = SQLGetData(s, 1, SQL_ARD_TYPE, &n, sizeof n, &ind);
    ASSERT_EQ(rc, c.rc) << s.diag().text;
    if (c.state[0] != '\0') {
        EXPECT_EQ(s.diag().state, c.state);
    }
    if (rc == SQL_ERROR) return;
    if (std::strcmp(c.want, "NULL") == 0) {
        EXPECT_EQ(ind, SQL_NULL_DATA);
        return;
    }
    EXPECT_EQ(ind, static_cast<SQLLEN>(sizeof n));
    EXPECT_EQ(static_cast<int>(n.precision), c.precision);
    EXPECT_EQ(numeric_text(n), c.want);
    // Read again: the same value, not SQL_NO_DATA.
    SQL_NUMERIC_STRUCT again{};
    ASSERT_EQ(SQLGetData(s, 1, SQL_ARD_TYPE, &again, sizeof again, &ind), c.rc);
    EXPECT_EQ(numeric_text(again), c.want);
}

INSTANTIATE_TEST_SUITE_P(Cases, ArdTypeNumeric, ::testing::ValuesIn(kArdNumeric),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// SQL_ARD_TYPE with a record of another C type reads that type; a record
// never given a type reads the column's default; plain SQL_C_NUMERIC keeps
// the default precision 38, scale 0 whatever the record says.
TEST_F(Driver, ArdTypeTakesTheRecordsCType) {
    Stmt s(*conn_);
    ASSERT_EQ(s.exec("SELECT CAST(7 AS INT) AS a, 'xyz' AS b, CAST('3.75' AS DECIMAL(5,2)) AS c"), SQL_SUCCESS)
        << s.diag().text;
    SQLHDESC ard = stmt_desc(s, SQL_ATTR_APP_ROW_DESC);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_DOUBLE), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 3, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_NUMERIC), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 3, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(2), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    double d = 0;
    SQLLEN ind = 0;
    ASSERT_EQ(SQLGetData(s, 1, SQL_ARD_TYPE, &d, sizeof d, &ind), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(d, 7.0);
    char text[8] = {};
    ASSERT_EQ(SQLGetData(s, 2, SQL_ARD_TYPE, text, sizeof text, &ind), SQL_SUCCESS) << s.diag().text;
    EXPECT_STREQ(text, "xyz");
    SQL_NUMERIC_STRUCT n{};
    ASSERT_EQ(SQLGetData(s, 3, SQL_C_NUMERIC, &n, sizeof n, &ind), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(s.diag().state, "01S07");
    EXPECT_EQ(numeric_text(n), "3/0");
    ASSERT_EQ(SQLGetData(s, 3, SQL_ARD_TYPE, &n, sizeof n, &ind), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(numeric_text(n), "375/2");
}

// A column bound as SQL_C_NUMERIC takes the precision and scale set on its
// ARD record after binding (the data pointer set again, as the record's
// consistency check asks); bound without them it keeps 38, 0.
TEST_F(Driver, BoundNumericColumnTakesTheArdsPrecisionAndScale) {
    Stmt s(*conn_);
    ASSERT_EQ(s.exec("SELECT amount, id FROM VALUES (CAST('1.25' AS DECIMAL(18,3)), 1), "
                     "(CAST(NULL AS DECIMAL(18,3)), 2), (CAST('-98765.4321' AS DECIMAL(18,4)), 3), "
                     "(CAST('1234567890.5' AS DECIMAL(18,1)), 4) AS t(amount, id) ORDER BY id"),
              SQL_SUCCESS)
        << s.diag().text;
    SQL_NUMERIC_STRUCT n{}, plain{};
    SQLLEN ind = 0, plain_ind = 0;
    ASSERT_EQ(SQLBindCol(s, 1, SQL_C_NUMERIC, &n, sizeof n, &ind), SQL_SUCCESS);
    SQLHDESC ard = stmt_desc(s, SQL_ATTR_APP_ROW_DESC);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(12), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(ard, 1, SQL_DESC_DATA_PTR, &n, 0), SQL_SUCCESS) << state_of(SQL_HANDLE_DESC, ard);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(numeric_text(n), "1250/3");
    EXPECT_EQ(ind, static_cast<SQLLEN>(sizeof n));
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(ind, SQL_NULL_DATA);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(s.diag().state, "01S07");
    EXPECT_EQ(numeric_text(n), "-98765432/3");
    // 10 whole digits do not fit precision 12 with scale 3.
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "22003");
    // Bound afresh, without precision and scale: 38, 0.
    Stmt t(*conn_);
    ASSERT_EQ(t.exec("SELECT CAST('1.25' AS DECIMAL(18,3))"), SQL_SUCCESS) << t.diag().text;
    ASSERT_EQ(SQLBindCol(t, 1, SQL_C_NUMERIC, &plain, sizeof plain, &plain_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(t), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(numeric_text(plain), "1/0");
}

// A SQL_C_NUMERIC parameter: the structure's own scale, or the APD
// record's once set through the descriptor; the exact decimal literal.
TEST_F(Driver, NumericParameterTakesTheApdsPrecisionAndScale) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT CAST(? AS STRING)")), SQL_NTS),
              SQL_SUCCESS);
    SQL_NUMERIC_STRUCT n{};
    n.precision = 10;
    n.scale = 2;
    n.sign = 0;
    n.val[0] = 0x39;  // 12345
    n.val[1] = 0x30;
    SQLLEN len = sizeof n;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_NUMERIC, SQL_DECIMAL, 10, 2, &n, sizeof n, &len),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 1).value_or("<null>"), "-123.45");
    SQLFreeStmt(s, SQL_CLOSE);
    SQLHDESC apd = stmt_desc(s, SQL_ATTR_APP_PARAM_DESC), ipd = stmt_desc(s, SQL_ATTR_IMP_PARAM_DESC);
    // The IPD's scale too: the parameter is DECIMAL(10,4) now.
    ASSERT_EQ(SQLSetDescField(ipd, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(4), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_TYPE, reinterpret_cast<SQLPOINTER>(SQL_C_NUMERIC), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_PRECISION, reinterpret_cast<SQLPOINTER>(10), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_SCALE, reinterpret_cast<SQLPOINTER>(4), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(apd, 1, SQL_DESC_DATA_PTR, &n, 0), SQL_SUCCESS) << state_of(SQL_HANDLE_DESC, apd);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(zyl::test::get_text(s, 1).value_or("<null>"), "-1.2345");
}
