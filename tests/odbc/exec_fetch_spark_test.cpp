// Execution and fetch through the unixODBC driver manager against the real
// Spark Thrift Server (mode "none" of scripts/spark-server), every value
// compared with the Spark oracle.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <optional>
#include <thread>

#include "odbc/exec_fetch_support.h"

using zyl::test::expect_cell;
using zyl::test::get_text;
using zyl::test::Odbc;
using zyl::test::Stmt;
using json = nlohmann::json;

namespace {

// The text of the query doubles as the lookup key in oracle_of, and ORDER BY id lets the tests
// compare rows by position.
constexpr char kAllTypes[] = "SELECT * FROM seed.all_types ORDER BY id";
constexpr char kBigStrings[] = "SELECT id, s FROM seed.big_strings WHERE id <= 2 ORDER BY id";

// Created once per test suite by SetUpTestSuite and deleted by TearDownTestSuite. It stays null
// when the server is down or the oracle throws, and RealServer::SetUp then fails the test before
// its body can dereference it.
std::vector<json>* g_oracle = nullptr;

// Finds an answer by exact comparison of the query text, so callers pass the same constants that
// SetUpTestSuite gave to the oracle. Any other text throws, which fails the test. The reference
// points into g_oracle and is valid until the suite is torn down.
const json& oracle_of(const char* query) {
    for (const auto& o : *g_oracle)
        if (o["query"] == query) return o;
    throw std::runtime_error(std::string("no oracle answer for ") + query);
}

// Reads the resident set size of this process from Linux procfs. The prefix "VmRSS:" is six
// characters long, and std::stol skips the blanks after it and stops at the unit, so the result is
// in kB. Returns -1 when the file or the line is absent.
long rss_kb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

// Fixture for tests that open their own connections to the running server. BoundRowsets and
// Rowsets derive from it, so they share its static members, and the suite setup and teardown run
// again for each of those suites.
class RealServer : public ::testing::Test {
   protected:
    // Failures are only recorded here: an empty attrs_ means no server, and an exception from the
    // oracle is kept as text. SetUp then reports the cause for every test of the suite.
    static void SetUpTestSuite() {
        attrs_ = new std::string(zyl::test::real_server_attributes());
        if (attrs_->empty()) return;
        try {
            g_oracle = new std::vector<json>(zyl::test::oracle({kAllTypes, kBigStrings}));
        } catch (const std::exception& e) {
            oracle_error_ = new std::string(e.what());
        }
    }
    // The pointers go back to null because derived suites reuse the same statics. A stale
    // oracle_error_ would fail every test of the next suite in SetUp.
    static void TearDownTestSuite() {
        delete attrs_;
        delete g_oracle;
        delete oracle_error_;
        attrs_ = nullptr;
        g_oracle = nullptr;
        oracle_error_ = nullptr;
    }
    // A fatal failure here keeps the test body from running. The server check comes first because
    // without a server the oracle was never asked. The message operand *oracle_error_ is evaluated
    // only when the assertion fails, so a null pointer is not dereferenced on success.
    void SetUp() override {
        ASSERT_FALSE(attrs_->empty())
            << "the real Spark Thrift Server is not running: start it with scripts/spark-server start --mode none";
        ASSERT_EQ(oracle_error_, nullptr) << *oracle_error_;
    }
    // Opens a new connection with extra appended to the common attributes. It uses EXPECT because
    // the ASSERT macros need a void function, so the caller gets the object even after a failed
    // connect. Declare the connection before its statements, so that they are destroyed first.
    std::unique_ptr<Odbc> connect(const std::string& extra = "") {
        auto c = std::make_unique<Odbc>(*attrs_ + ";" + extra);
        EXPECT_TRUE(c->connected()) << c->error();
        return c;
    }
    static std::string* attrs_;
    static std::string* oracle_error_;
};
std::string* RealServer::attrs_ = nullptr;
std::string* RealServer::oracle_error_ = nullptr;

// Reads each value with SQLGetData as text, one row per SQLFetch, and compares it with the oracle
// cell at the same position. ODBC columns count from 1 and the oracle's arrays from 0, hence col -
// 1.
TEST_F(RealServer, EverySeedTypeThroughGetDataMatchesTheOracle) {
    auto c = connect();
    Stmt s(*c);
    ASSERT_EQ(s.exec(kAllTypes), SQL_SUCCESS) << s.diag().text;
    const json& o = oracle_of(kAllTypes);
    SQLSMALLINT ncols = 0;
    ASSERT_EQ(SQLNumResultCols(s, &ncols), SQL_SUCCESS);
    ASSERT_EQ(static_cast<size_t>(ncols), o["columns"].size());
    size_t r = 0;
    // The loop ends on an error as well as at the end of the data. The row count check after it
    // catches a result that stopped early.
    while (SQLFetch(s) == SQL_SUCCESS) {
        // Keeps r inside the oracle's array if the server returns more rows than expected.
        ASSERT_LT(r, o["rows"].size());
        for (SQLSMALLINT col = 1; col <= ncols; ++col) {
            expect_cell(o["rows"][r][col - 1], get_text(s, static_cast<SQLUSMALLINT>(col)), o["columns"][col - 1],
                        "row " + std::to_string(r) + " col " + o["columns"][col - 1]["name"].get<std::string>());
        }
        ++r;
    }
    EXPECT_EQ(r, o["rows"].size());
}

// Asks for SQL_C_DEFAULT and lets the driver pick the C type from the column's SQL type. The
// buffer is then read as the type that belongs to the oracle's column type, so a wrong default
// shows up as a wrong value.
TEST_F(RealServer, DefaultCTypesDeliverTheNativeValues) {
    auto c = connect();
    Stmt s(*c);
    ASSERT_EQ(s.exec(kAllTypes), SQL_SUCCESS) << s.diag().text;
    const json& o = oracle_of(kAllTypes);
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(s, &ncols);
    size_t r = 0;
    while (SQLFetch(s) == SQL_SUCCESS) {
        for (SQLSMALLINT col = 1; col <= ncols; ++col) {
            const json& want = o["rows"][r][col - 1];
            const std::string type = o["columns"][col - 1]["type"];
            // One buffer receives every type, so it is aligned strictly enough for the widest
            // struct or number it is read as.
            alignas(16) unsigned char buf[4096] = {};
            SQLLEN ind = 0;
            const SQLRETURN rc = SQLGetData(s, static_cast<SQLUSMALLINT>(col), SQL_C_DEFAULT, buf, sizeof buf, &ind);
            const std::string where = "row " + std::to_string(r) + " " + o["columns"][col - 1]["name"].get<std::string>();
            ASSERT_TRUE(SQL_SUCCEEDED(rc)) << where << " " << s.diag().text;
            // For a NULL only the indicator is defined; the buffer is not looked at.
            if (want.is_null()) {
                EXPECT_EQ(ind, SQL_NULL_DATA) << where;
                continue;
            }
            ASSERT_NE(ind, SQL_NULL_DATA) << where;
            if (type == "INT_TYPE") {
                EXPECT_EQ(*reinterpret_cast<SQLINTEGER*>(buf), want.get<long long>()) << where;
            } else if (type == "TINYINT_TYPE") {
                EXPECT_EQ(*reinterpret_cast<signed char*>(buf), want.get<long long>()) << where;
            } else if (type == "SMALLINT_TYPE") {
                EXPECT_EQ(*reinterpret_cast<SQLSMALLINT*>(buf), want.get<long long>()) << where;
            } else if (type == "BIGINT_TYPE") {
                EXPECT_EQ(*reinterpret_cast<SQLBIGINT*>(buf), want.get<long long>()) << where;
            } else if (type == "BOOLEAN_TYPE") {
                // A boolean arrives as a single byte holding 0 or 1.
                EXPECT_EQ(buf[0], want.get<bool>() ? 1 : 0) << where;
            } else if (type == "DOUBLE_TYPE" || type == "FLOAT_TYPE") {
                // A FLOAT column fills only four bytes, so it must be read as float before it is
                // widened.
                const double g = type == "DOUBLE_TYPE" ? *reinterpret_cast<double*>(buf)
                                                       : static_cast<double>(*reinterpret_cast<float*>(buf));
                // JSON has no literals for non-finite numbers, so the oracle gives them as
                // strings. Any string other than "NaN" and "Infinity" is taken as negative
                // infinity.
                if (want.is_string()) {
                    const std::string w = want.get<std::string>();
                    if (w == "NaN") EXPECT_TRUE(std::isnan(g)) << where;
                    else EXPECT_EQ(g, w == "Infinity" ? HUGE_VAL : -HUGE_VAL) << where;
                } else if (type == "FLOAT_TYPE") {
                    // Both sides are narrowed to float. The oracle's 0.1 parsed as a double
                    // differs from 0.1f widened to double (about 0.10000000149), so comparing as
                    // doubles would fail on correct values.
                    EXPECT_EQ(static_cast<float>(g), static_cast<float>(want.get<double>())) << where;
                } else {
                    EXPECT_EQ(g, want.get<double>()) << where;
                }
            } else if (type == "DATE_TYPE") {
                const auto* d = reinterpret_cast<SQL_DATE_STRUCT*>(buf);
                char text[32];
                std::snprintf(text, sizeof text, "%04d-%02u-%02u", d->year, d->month, d->day);
                EXPECT_EQ(text, want.get<std::string>()) << where;
            } else if (type == "TIMESTAMP_TYPE") {
                const auto* t = reinterpret_cast<SQL_TIMESTAMP_STRUCT*>(buf);
                char text[64];
                std::snprintf(text, sizeof text, "%04d-%02u-%02u %02u:%02u:%02u", t->year, t->month, t->day, t->hour,
                              t->minute, t->second);
                std::string w = want.get<std::string>();
                // The first 19 characters are "YYYY-MM-DD hh:mm:ss". Position 19 holds the decimal
                // point when there is a fraction, so the digits start at position 20.
                EXPECT_EQ(text, w.substr(0, 19)) << where;
                const std::string frac = w.size() > 20 ? w.substr(20) : "";
                // SQL_TIMESTAMP_STRUCT counts the fraction in nanoseconds, so the digits are
                // padded on the right to nine: "5" becomes 500000000 and "123456" becomes
                // 123456000.
                const unsigned long want_ns = frac.empty() ? 0 : std::stoul((frac + "000000000").substr(0, 9));
                EXPECT_EQ(t->fraction, want_ns) << where;
            } else if (type == "BINARY_TYPE") {
                std::string hex;
                char two[3];
                // The indicator is the length in bytes, so zero bytes inside the value are kept.
                // Each byte gives two hex digits; two has a third place for the terminator.
                for (SQLLEN i = 0; i < ind; ++i) {
                    std::snprintf(two, sizeof two, "%02x", buf[i]);
                    hex += two;
                }
                EXPECT_EQ(hex, want.get<std::string>()) << where;
            } else {
                // The remaining types are compared as text. The string is built from the
                // indicator's length, and delivered_text turns the oracle's value into the form
                // expected from the driver for that column.
                EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(ind)),
                          zyl::test::delivered_text(o["columns"][col - 1], want.get<std::string>()))
                    << where;
            }
        }
        ++r;
    }
    EXPECT_EQ(r, o["rows"].size());
}

// Binding every column as SQL_C_CHAR, column-wise or row-wise, with a bind
// offset, in rowsets of 4 rows over the 10 rows.
class BoundRowsets : public RealServer, public ::testing::WithParamInterface<bool> {};

// Computes the address of each value and indicator for both layouts, binds the columns kOffset
// bytes too low, and lets the driver add the offset at fetch time. Each rowset is then read back
// through the same address functions and compared with the oracle.
TEST_P(BoundRowsets, BoundCharacterTargetsMatchTheOracle) {
    const bool row_wise = GetParam();
    auto c = connect();
    Stmt s(*c);
    const json& o = oracle_of(kAllTypes);
    const size_t ncols = o["columns"].size();
    // Ten rows in rowsets of four arrive as 4, 4 and 2, so the last fetch leaves two status
    // entries without a row.
    constexpr SQLULEN kRows = 4;
    constexpr SQLLEN kWidth = 1200;
    // The offset and kWidth are both multiples of 8, which keeps the indicators aligned where
    // SQLLEN has 8 bytes.
    constexpr SQLLEN kOffset = 24;
    // Row-wise: one record per row holding every value and indicator.
    const SQLLEN record = static_cast<SQLLEN>(ncols) * (kWidth + static_cast<SQLLEN>(sizeof(SQLLEN)));
    // Both layouts need the same space, record * kRows bytes after the offset. The fill byte 0xEE
    // lets the end of the test see whether anything was written in front of it.
    std::vector<unsigned char> area(static_cast<size_t>(kOffset + record * kRows) + 64, 0xEE);
    // 99 is not an ODBC row status, so an entry the driver failed to set is noticed.
    std::vector<SQLUSMALLINT> status(kRows, 99);
    SQLULEN fetched = 0;
    // The driver gets the address of this variable and reads it at fetch time, so it must stay
    // alive as long as rows are fetched.
    SQLLEN offset = kOffset;
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0), SQL_SUCCESS);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_BIND_OFFSET_PTR, &offset, 0);
    // Without this attribute binding is column-wise, the ODBC default. With it the driver steps
    // values and indicators alike by record bytes from row to row.
    if (row_wise) SQLSetStmtAttr(s, SQL_ATTR_ROW_BIND_TYPE, reinterpret_cast<SQLPOINTER>(record), 0);
    // Gives the real address, offset included. With an 8-byte SQLLEN a column takes 4 * 1208 =
    // 4832 bytes column-wise, so column 1, row 2 lies at 24 + 4832 + 2 * 1200 = 7256. Row-wise it
    // lies at 24 + 2 * record + 1208.
    auto value_at = [&](size_t col, SQLULEN row) -> unsigned char* {
        if (row_wise) return area.data() + kOffset + record * row + col * (kWidth + sizeof(SQLLEN));
        return area.data() + kOffset + col * kRows * (kWidth + sizeof(SQLLEN)) + row * kWidth;
    };
    // Row-wise the indicator directly follows its value. Column-wise the four indicators follow
    // the four values of their column, so column 0, row 1 has its indicator at 24 + 4800 + 8 =
    // 4832.
    auto ind_at = [&](size_t col, SQLULEN row) -> SQLLEN* {
        if (row_wise) return reinterpret_cast<SQLLEN*>(value_at(col, row) + kWidth);
        return reinterpret_cast<SQLLEN*>(area.data() + kOffset + col * kRows * (kWidth + sizeof(SQLLEN)) +
                                         kRows * kWidth + row * sizeof(SQLLEN));
    };
    ASSERT_EQ(s.exec(kAllTypes), SQL_SUCCESS) << s.diag().text;
    // Both addresses are bound with kOffset subtracted. The driver adds the bind offset to value
    // and indicator pointers, which lands them on the addresses value_at and ind_at return.
    for (size_t col = 0; col < ncols; ++col)
        ASSERT_EQ(SQLBindCol(s, static_cast<SQLUSMALLINT>(col + 1), SQL_C_CHAR, value_at(col, 0) - kOffset, kWidth,
                             reinterpret_cast<SQLLEN*>(reinterpret_cast<unsigned char*>(ind_at(col, 0)) - kOffset)),
                  SQL_SUCCESS);
    size_t r = 0;
    for (;;) {
        const SQLRETURN rc = SQLFetch(s);
        if (rc == SQL_NO_DATA) break;
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << s.diag().text;
        // i counts within the rowset and restarts at each fetch, while r runs on through the whole
        // result and indexes the oracle.
        for (SQLULEN i = 0; i < fetched; ++i, ++r) {
            EXPECT_EQ(status[i], SQL_ROW_SUCCESS) << "row " << r;
            for (size_t col = 0; col < ncols; ++col) {
                const SQLLEN ind = *ind_at(col, i);
                std::optional<std::string> got;
                // An empty optional stands for NULL, which keeps it apart from an empty string
                // with an indicator of 0.
                if (ind != SQL_NULL_DATA) got.emplace(reinterpret_cast<char*>(value_at(col, i)), static_cast<size_t>(ind));
                expect_cell(o["rows"][r][col], got, o["columns"][col],
                            "row " + std::to_string(r) + " col " + std::to_string(col + 1));
            }
        }
        // Entries beyond the last row must be marked as having no row, not left over from the
        // previous rowset.
        for (SQLULEN i = fetched; i < kRows; ++i) {
            EXPECT_EQ(status[i], SQL_ROW_NOROW);
        }
    }
    EXPECT_EQ(r, 10u);
    // Nothing was written in front of the offset.
    for (SQLLEN i = 0; i < kOffset; ++i) ASSERT_EQ(area[static_cast<size_t>(i)], 0xEE) << i;
}

INSTANTIATE_TEST_SUITE_P(Binding, BoundRowsets, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "RowWise" : "ColumnWise"; });

// Row 9 has a NULL c_int and no indicator is bound, so the driver cannot report the NULL. In a
// rowset of two that costs only the one row; for a single row the whole fetch fails.
TEST_F(RealServer, NullWithoutIndicatorIsARowErrorAndWithOneIsNullData) {
    auto c = connect();
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, c_int FROM seed.all_types WHERE id IN (8, 9) ORDER BY id"), SQL_SUCCESS);
    SQLINTEGER ids[2] = {}, vals[2] = {};
    SQLUSMALLINT status[2] = {};
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    SQLBindCol(s, 1, SQL_C_SLONG, ids, 0, nullptr);
    SQLBindCol(s, 2, SQL_C_SLONG, vals, 0, nullptr);
    // One good row beside a failed one makes the call a success with information; the status array
    // tells which row failed.
    EXPECT_EQ(SQLFetch(s), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(status[0], SQL_ROW_SUCCESS);
    EXPECT_EQ(status[1], SQL_ROW_ERROR);
    EXPECT_EQ(s.diag().state, "22002");
    // The other column of the failed row is still delivered.
    EXPECT_EQ(ids[1], 9);

    // One row alone: the whole call fails; with an indicator it is NULL.
    Stmt t(*c);
    // The statement is prepared so that it can be executed a second time after only its binding
    // has changed.
    ASSERT_EQ(SQLPrepare(t, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT c_int FROM seed.all_types WHERE id = 9")),
                         SQL_NTS),
              SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(t), SQL_SUCCESS) << t.diag().text;
    SQLINTEGER v = 0;
    SQLBindCol(t, 1, SQL_C_SLONG, &v, 0, nullptr);
    EXPECT_EQ(SQLFetch(t), SQL_ERROR);
    EXPECT_EQ(t.diag().state, "22002");
    // The failed fetch leaves the cursor open, and it has to be closed before SQLExecute can run
    // again. The new SQLBindCol replaces the binding of column 1 with one that has an indicator.
    SQLCloseCursor(t);
    SQLLEN ind = 0;
    SQLBindCol(t, 1, SQL_C_SLONG, &v, 0, &ind);
    ASSERT_EQ(SQLExecute(t), SQL_SUCCESS) << t.diag().text;
    EXPECT_EQ(SQLFetch(t), SQL_SUCCESS);
    EXPECT_EQ(ind, SQL_NULL_DATA);
    // SQLGetData of a NULL without an indicator.
    EXPECT_EQ(SQLGetData(t, 1, SQL_C_SLONG, &v, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(t.diag().state, "22002");
}

// Each target holds three characters and the terminator, so both strings are cut. The indicators
// still give the full lengths, 5 and 11, which is how an application learns the size it needs.
TEST_F(RealServer, TruncatedStringsWarnAndMarkTheRow) {
    auto c = connect();
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT c_string FROM seed.all_types WHERE id IN (1, 10) ORDER BY id"), SQL_SUCCESS);
    char buf[2][4];
    SQLLEN ind[2];
    SQLUSMALLINT status[2];
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(2), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status, 0);
    // The buffer length of 4 is also the distance from one row's value to the next in column-wise
    // binding, so it must be the size of one element and not of the whole array.
    SQLBindCol(s, 1, SQL_C_CHAR, buf, sizeof buf[0], ind);
    EXPECT_EQ(SQLFetch(s), SQL_SUCCESS_WITH_INFO);
    EXPECT_EQ(s.diag().state, "01004");
    EXPECT_EQ(zyl::test::diags(SQL_HANDLE_STMT, s).size(), 1u) << "one warning for the rowset";
    EXPECT_STREQ(buf[0], "hel");
    EXPECT_EQ(ind[0], 5);
    EXPECT_STREQ(buf[1], "pla");
    EXPECT_EQ(ind[1], 11);
    EXPECT_EQ(status[0], SQL_ROW_SUCCESS_WITH_INFO);
    EXPECT_EQ(status[1], SQL_ROW_SUCCESS_WITH_INFO);
}

// Repeated SQLGetData calls on one column return successive pieces until SQL_NO_DATA. The second
// column is read twice per row, first as characters and then as binary, and each pass must rebuild
// the whole value.
TEST_F(RealServer, LongValuesArriveWholeInSmallPieces) {
    auto c = connect();
    Stmt s(*c);
    ASSERT_EQ(s.exec(kBigStrings), SQL_SUCCESS) << s.diag().text;
    const json& o = oracle_of(kBigStrings);
    for (size_t r = 0; r < 2; ++r) {
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        const std::string want = o["rows"][r][1];
        // SQL_C_CHAR in 4096-byte pieces: 4095 bytes each, indicators count down.
        std::string got;
        char buf[4096];
        SQLLEN ind = 0;
        // Each call reports what was left before it. A value of 10000 bytes would give indicators
        // 10000, 5905 and 1810 for pieces of 4095, 4095 and 1810 bytes.
        SQLLEN expect_remaining = static_cast<SQLLEN>(want.size());
        SQLRETURN rc;
        while ((rc = SQLGetData(s, 2, SQL_C_CHAR, buf, sizeof buf, &ind)) != SQL_NO_DATA) {
            ASSERT_TRUE(SQL_SUCCEEDED(rc));
            EXPECT_EQ(ind, expect_remaining);
            // The terminator takes the last byte of the buffer, so a remainder of exactly 4095
            // still fits and must return SQL_SUCCESS. Anything longer is truncated and returns
            // SQL_SUCCESS_WITH_INFO.
            const size_t n = static_cast<size_t>(ind < 4095 ? ind : 4095);
            EXPECT_EQ(rc, n == static_cast<size_t>(ind) ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO);
            got.append(buf, n);
            expect_remaining -= static_cast<SQLLEN>(n);
        }
        EXPECT_EQ(got, want);
        // The same value again, now as SQL_C_BINARY in 1000-byte pieces
        // (switching the C type restarts the value).
        std::string bin;
        // Binary data has no terminator, so all 1000 bytes of a piece are data: 2500 bytes would
        // come as 1000, 1000 and 500.
        while ((rc = SQLGetData(s, 2, SQL_C_BINARY, buf, 1000, &ind)) != SQL_NO_DATA) {
            ASSERT_TRUE(SQL_SUCCEEDED(rc)) << s.diag().text;
            bin.append(buf, static_cast<size_t>(ind < 1000 ? ind : 1000));
        }
        EXPECT_EQ(bin, want);
    }
}

// With this option a decimal of scale 0 is described as BIGINT. A value beyond the 64-bit range,
// at most 9223372036854775807, comes back as NULL if there is an indicator to say so, and as error
// 22003 if there is none.
TEST_F(RealServer, DecimalAsBigintMapsOutOfRangeToNull) {
    auto c = connect("UseDecimalAsBigint=1");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, c_decimal_38_0, c_decimal_10_2 FROM seed.all_types WHERE id IN (1, 3, 5) ORDER BY id"),
              SQL_SUCCESS)
        << s.diag().text;
    SQLSMALLINT type = 0, digits = -1;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(s, 2, nullptr, 0, nullptr, &type, &size, &digits, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_BIGINT);
    EXPECT_EQ(size, 19u);
    ASSERT_EQ(SQLDescribeCol(s, 3, nullptr, 0, nullptr, &type, &size, &digits, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_DECIMAL) << "a scale of 2 is not remapped to BIGINT";
    SQLBIGINT v = 0;
    SQLLEN ind = 0;
    // SQL_C_DEFAULT follows the described type, so the target for column 2 has to be a SQLBIGINT
    // here.
    SQLBindCol(s, 2, SQL_C_DEFAULT, &v, 0, &ind);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(v, 1);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;  // 38 nines: NULL
    EXPECT_EQ(ind, SQL_NULL_DATA);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);  // 12345678901234567890123456789012345678
    EXPECT_EQ(ind, SQL_NULL_DATA);
    SQLBIGINT g = 0;
    SQLLEN gi = 0;
    // The bound column can also be read with SQLGetData on the current row, and the same
    // out-of-range rule applies there.
    EXPECT_EQ(SQLGetData(s, 2, SQL_C_SBIGINT, &g, 0, &gi), SQL_SUCCESS);
    EXPECT_EQ(gi, SQL_NULL_DATA);
    // Without an indicator the overflow is an error.
    EXPECT_EQ(SQLGetData(s, 2, SQL_C_SBIGINT, &g, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "22003");
}

// Both decimals are delivered as doubles whatever their scale. The value 1.5 has an exact binary
// form, so the comparison needs no tolerance.
TEST_F(RealServer, DecimalAsDoubleDescribesAndDeliversDoubles) {
    auto c = connect("UseDecimalAsDouble=1");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT c_decimal_38_18, c_decimal_10_2 FROM seed.all_types WHERE id = 1"), SQL_SUCCESS);
    SQLSMALLINT type = 0, digits = -1;
    SQLULEN size = 0;
    ASSERT_EQ(SQLDescribeCol(s, 1, nullptr, 0, nullptr, &type, &size, &digits, nullptr), SQL_SUCCESS);
    EXPECT_EQ(type, SQL_DOUBLE);
    EXPECT_EQ(size, 15u);
    EXPECT_EQ(digits, 0);
    double d[2] = {};
    SQLLEN ind[2] = {};
    SQLBindCol(s, 1, SQL_C_DEFAULT, &d[0], 0, &ind[0]);
    SQLBindCol(s, 2, SQL_C_DEFAULT, &d[1], 0, &ind[1]);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(d[0], 1.5);
    EXPECT_EQ(d[1], 1.5);
}

// Rowsets of several sizes over a result that ends inside the last rowset.
class Rowsets : public RealServer, public ::testing::WithParamInterface<SQLULEN> {};

// Every value must equal a running counter, so a lost, repeated or misplaced row fails at once.
// The query has no ORDER BY; the test relies on range() rows arriving in ascending order.
TEST_P(Rowsets, DeliverEveryRowOnceInOrder) {
    const SQLULEN size = GetParam();
    // With 25050 rows, rowsets of 100 end in one of 50 rows, and rowsets of 10000 end in one of
    // 5050. A rowset size of 1 needs one SQLFetch per row, here 2345 of them.
    const long long total = size == 1 ? 2345 : 25050;
    auto c = connect();
    Stmt s(*c);
    std::vector<SQLBIGINT> ids(size);
    std::vector<SQLUSMALLINT> status(size);
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(size), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, status.data(), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    // Attributes and bindings are set before the query runs and stay in force for it. No indicator
    // is needed because the ids are not NULL.
    SQLBindCol(s, 1, SQL_C_SBIGINT, ids.data(), 0, nullptr);
    ASSERT_EQ(s.exec("SELECT id FROM range(0, " + std::to_string(total) + ")"), SQL_SUCCESS) << s.diag().text;
    long long next = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        ASSERT_GT(fetched, 0u);
        for (SQLULEN i = 0; i < fetched; ++i) ASSERT_EQ(ids[i], next++);
        for (SQLULEN i = fetched; i < size; ++i) ASSERT_EQ(status[i], SQL_ROW_NOROW);
    }
    // The loop stops on anything but SQL_SUCCESS, so this separates the regular end from an error
    // or a warning.
    EXPECT_EQ(rc, SQL_NO_DATA);
    EXPECT_EQ(fetched, 0u);
    EXPECT_EQ(next, total);
}

INSTANTIATE_TEST_SUITE_P(Sizes, Rowsets, ::testing::Values(1, 100, 10000));

// SQLExtendedFetch reports through its own count and status arguments. The pointers set as
// statement attributes must neither be written through during the call nor be changed after it.
TEST_F(RealServer, ExtendedFetchRestoresTheStatementPointers) {
    auto c = connect();
    Stmt s(*c);
    // The values 777 and 9 are markers; a write through the statement's own pointers would replace
    // them.
    SQLULEN own_fetched = 777;
    SQLUSMALLINT own_status[5] = {9, 9, 9, 9, 9};
    // SQLExtendedFetch takes its rowset size from SQL_ROWSET_SIZE, not from
    // SQL_ATTR_ROW_ARRAY_SIZE, which SQLFetch uses.
    SQLSetStmtAttr(s, SQL_ROWSET_SIZE, reinterpret_cast<SQLPOINTER>(5), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &own_fetched, 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, own_status, 0);
    SQLINTEGER ids[5] = {};
    SQLBindCol(s, 1, SQL_C_SLONG, ids, 0, nullptr);
    ASSERT_EQ(s.exec("SELECT id FROM seed.all_types ORDER BY id"), SQL_SUCCESS);
    SQLULEN count = 0;
    SQLUSMALLINT status[5] = {};
    ASSERT_EQ(SQLExtendedFetch(s, SQL_FETCH_NEXT, 0, &count, status), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(count, 5u);
    EXPECT_EQ(ids[4], 5);
    EXPECT_EQ(status[4], SQL_ROW_SUCCESS);
    EXPECT_EQ(own_fetched, 777u);
    EXPECT_EQ(own_status[0], 9);
    SQLPOINTER p = nullptr;
    SQLGetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &p, 0, nullptr);
    EXPECT_EQ(p, &own_fetched);
    SQLGetStmtAttr(s, SQL_ATTR_ROW_STATUS_PTR, &p, 0, nullptr);
    EXPECT_EQ(p, own_status);
}

// The cursor can go back to the start only while the first batch is still the one in hand. The
// small result allows it; the large one, read beyond its first batch, gives HY106.
TEST_F(RealServer, FetchFirstRewindsOnlyWithinTheFirstBatch) {
    auto c = connect();
    {
        Stmt s(*c);
        ASSERT_EQ(s.exec("SELECT id FROM seed.all_types ORDER BY id"), SQL_SUCCESS);
        SQLINTEGER id = 0;
        SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, nullptr);
        for (int i = 0; i < 10; ++i) ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        EXPECT_EQ(id, 10);
        ASSERT_EQ(SQLFetchScroll(s, SQL_FETCH_FIRST, 0), SQL_SUCCESS) << s.diag().text;
        EXPECT_EQ(id, 1);
        // Other scroll directions are not offered: SQL_FETCH_LAST reports the optional feature as
        // not implemented.
        EXPECT_EQ(SQLFetchScroll(s, SQL_FETCH_LAST, 0), SQL_ERROR);
        EXPECT_EQ(s.diag().state, "HYC00");
    }
    {
        Stmt s(*c);
        ASSERT_EQ(s.exec("SELECT id FROM range(0, 50000)"), SQL_SUCCESS);
        SQLBIGINT ids[1000];
        SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(1000), 0);
        SQLBindCol(s, 1, SQL_C_SBIGINT, ids, 0, nullptr);
        // Past the first batch of rows received.
        for (int i = 0; i < 30; ++i) ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        EXPECT_EQ(SQLFetchScroll(s, SQL_FETCH_FIRST, 0), SQL_ERROR);
        EXPECT_EQ(s.diag().state, "HY106");
    }
}

// Fetches the whole table through bound arrays and samples the resident memory on the way. If the
// driver kept batches it has already delivered, memory would grow with the row count.
TEST_F(RealServer, TenMillionRowsToTheEndInBoundedMemory) {
    auto c = connect();
    Stmt s(*c);
    constexpr SQLULEN kRows = 10000;
    std::vector<SQLBIGINT> big(kRows);
    std::vector<double> dbl(kRows);
    std::vector<char> str(kRows * 32);
    std::vector<SQL_TIMESTAMP_STRUCT> ts(kRows);
    std::vector<SQLLEN> ind_d(kRows), ind_s(kRows), ind_t(kRows);
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    // Columns 3 and 5 stay unbound. Column 6 is bound so that timestamp conversion is part of the
    // run.
    SQLBindCol(s, 1, SQL_C_SBIGINT, big.data(), 0, nullptr);
    SQLBindCol(s, 2, SQL_C_DOUBLE, dbl.data(), 0, ind_d.data());
    SQLBindCol(s, 4, SQL_C_CHAR, str.data(), 32, ind_s.data());
    SQLBindCol(s, 6, SQL_C_TYPE_TIMESTAMP, ts.data(), 0, ind_t.data());
    ASSERT_EQ(s.exec("SELECT * FROM seed.gen_10m"), SQL_SUCCESS) << s.diag().text;
    long long rows = 0;
    long peak_growth = 0;
    long base = -1;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        for (SQLULEN i = 0; i < fetched; ++i) {
            const long long id = big[i];
            // The expected values follow from the id: the double is NULL at multiples of 97 and
            // the string at multiples of 101. Otherwise the double is id * 1.25, so id 4 gives
            // 5.0, and the string is 20 characters long.
            if (id % 97 == 0) ASSERT_EQ(ind_d[i], SQL_NULL_DATA);
            else ASSERT_EQ(dbl[i], static_cast<double>(id) * 1.25);
            if (id % 101 == 0) ASSERT_EQ(ind_s[i], SQL_NULL_DATA);
            else ASSERT_EQ(ind_s[i], 20);
        }
        rows += static_cast<long long>(fetched);
        // With full rowsets of 10000 the count reaches exactly 200000 after 20 fetches. The
        // baseline is taken there, once the first buffers have been allocated.
        if (rows == 200000) base = rss_kb();
        // Samples begin only once a baseline exists, and then come every 100 fetches. Only growth
        // above the baseline counts; the limit below is 64 MB expressed in KB.
        if (base > 0 && rows % 1000000 == 0) peak_growth = std::max(peak_growth, rss_kb() - base);
    }
    ASSERT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(rows, 10000000);
    // One batch at a time: after the first batches memory stays flat.
    EXPECT_LT(peak_growth, 64 * 1024) << "RSS grew by " << peak_growth << " KB while fetching";
}

// Runs commands and queries one after another on a single statement handle, so each step also
// shows that the one before it left the handle usable.
TEST_F(RealServer, StatementsWithoutResultSetsAndStatementSequence) {
    auto c = connect();
    Stmt s(*c);
    ASSERT_EQ(s.exec("CREATE DATABASE IF NOT EXISTS zyl_exec_tests"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(s.exec("DROP TABLE IF EXISTS zyl_exec_tests.t"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(s.exec("CREATE TABLE zyl_exec_tests.t (id INT) USING parquet"), SQL_SUCCESS) << s.diag().text;
    // The Spark Thrift Server describes a command's result as one STRING
    // column "Result" without rows; the driver describes no result set.
    SQLSMALLINT n = -1;
    SQLNumResultCols(s, &n);
    EXPECT_EQ(n, 0);
    // Without a result set there is no open cursor, so a fetch is an invalid cursor state.
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "24000");
    ASSERT_EQ(s.exec("INSERT INTO zyl_exec_tests.t VALUES (1), (2)"), SQL_SUCCESS) << s.diag().text;
    SQLLEN count = 0;
    EXPECT_EQ(SQLRowCount(s, &count), SQL_SUCCESS);
    // The number of affected rows is not known, which ODBC expresses as -1.
    EXPECT_EQ(count, -1);
    ASSERT_EQ(s.exec("SET spark.sql.shuffle.partitions=3"), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(SQLRowCount(s, &count), SQL_SUCCESS);
    EXPECT_EQ(count, -1);

    // Prepared with a length longer than the text, executed twice.
    const char text[] = "SELECT count(*) FROM zyl_exec_tests.t";
    // The text has 37 characters, so with a length of 100 the query is right only if reading stops
    // at the terminator.
    ASSERT_EQ(SQLPrepare(s, reinterpret_cast<SQLCHAR*>(const_cast<char*>(text)), 100), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    // The first execution left a cursor open, so executing again is a sequence error. SQL_CLOSE
    // drops the cursor but keeps the prepared query, and the next SQLExecute works.
    EXPECT_EQ(SQLExecute(s), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY010");
    ASSERT_EQ(SQLFreeStmt(s, SQL_CLOSE), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    SQLBIGINT v = 0;
    SQLGetData(s, 1, SQL_C_SBIGINT, &v, 0, nullptr);
    // Counts the two rows inserted above.
    EXPECT_EQ(v, 2);
    EXPECT_EQ(SQLMoreResults(s), SQL_NO_DATA);
    EXPECT_EQ(SQLFetch(s), SQL_ERROR) << "SQLMoreResults closed the cursor";
    // Cleans up without checking the result. If an assertion ends the test earlier, the DROP at
    // its beginning removes the leftover table in the next run.
    s.exec("DROP TABLE IF EXISTS zyl_exec_tests.t");
}

// A missing table must surface as the ODBC state 42S02, with the server's own state and message
// kept in the text.
TEST_F(RealServer, ServerErrorCarriesTheServersSqlState) {
    auto c = connect();
    Stmt s(*c);
    EXPECT_EQ(s.exec("SELECT * FROM seed.no_such_table"), SQL_ERROR);
    // The diagnostics are copied here because the next call on the statement clears them.
    const auto d = s.diag();
    EXPECT_EQ(d.state, "42S02");
    // rfind with position 0 matches only at the start of the text, so this is a prefix check.
    EXPECT_EQ(d.text.rfind("Operation failed: [sqlState=42", 0), 0u) << d.text;
    EXPECT_NE(d.text.find("no_such_table"), std::string::npos) << d.text;
    // The statement can run the next query.
    EXPECT_EQ(s.exec("SELECT 1"), SQL_SUCCESS) << s.diag().text;
}

// Calls Thread.sleep on the server for 10000 ms. Returning well before ten seconds therefore shows
// that the query was stopped. The cast gives the argument the long type that sleep takes.
constexpr char kSlow[] = "SELECT reflect('java.lang.Thread', 'sleep', CAST(10000 AS BIGINT))";

// The harness server collects results incrementally: a query then runs
// inside FetchResults. These sessions ask it to run the query during the
// execution, where the status polls see it.
constexpr char kCollectDuringExecute[] = "EnableIncrementalCollect=0";

// Checks both sides of the limit: the call must not give up before two seconds, and must notice
// the timeout soon after them.
TEST_F(RealServer, QueryTimeoutStopsALongQuery) {
    auto c = connect(kCollectDuringExecute);
    Stmt s(*c);
    SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(2), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.exec(kSlow), SQL_ERROR);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    EXPECT_EQ(s.diag().state, "HYT00") << s.diag().text;
    EXPECT_GE(secs, 2.0);
    EXPECT_LT(secs, 2.5) << "within one polling interval and a round trip of the limit (a server that holds each "
                            "GetOperationStatus for hive.server2.long.polling.timeout, 5 s by default, needs the "
                            "session to set it below the polling interval)";
    // The session is usable at once: the cancelled query does not hold it.
    SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(0), 0);
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(s.exec("SELECT 1"), SQL_SUCCESS) << s.diag().text;
    // The sleep would have had about eight seconds left, so an answer within five shows that the
    // new query did not wait for it.
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 5.0);
}

// SQLCancel is the ODBC call meant to be made from another thread while a statement is executing.
// The blocked SQLExecDirect must then return promptly with HY008.
TEST_F(RealServer, CancelFromAnotherThreadStopsExecution) {
    auto c = connect(kCollectDuringExecute);
    Stmt s(*c);
    std::atomic<bool> done{false};
    std::chrono::steady_clock::time_point cancelled_at;
    std::thread canceller([&] {
        // The delay gives the main thread time to be inside the execution when the cancel arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        cancelled_at = std::chrono::steady_clock::now();
        EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
        done = true;
    });
    EXPECT_EQ(s.exec(kSlow), SQL_ERROR);
    // Taken before the join, so waiting for the other thread is not counted. cancelled_at is
    // written by that thread and may be read only after the join.
    const auto returned_at = std::chrono::steady_clock::now();
    canceller.join();
    EXPECT_EQ(s.diag().state, "HY008");
    const double ms = std::chrono::duration<double, std::milli>(returned_at - cancelled_at).count();
    EXPECT_LT(ms, 250.0) << "SQLExecDirect returned " << ms << " ms after SQLCancel (see QueryTimeoutStopsALongQuery)";
}

// With nothing executing, SQLCancel must succeed without leaving a diagnostic.
TEST_F(RealServer, CancelOnAnIdleStatementChangesNothing) {
    auto c = connect();
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id FROM seed.all_types ORDER BY id"), SQL_SUCCESS);
    SQLINTEGER id = 0;
    SQLBindCol(s, 1, SQL_C_SLONG, &id, 0, nullptr);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(SQLCancel(s), SQL_SUCCESS);
    EXPECT_TRUE(zyl::test::diags(SQL_HANDLE_STMT, s).empty());
    // unixODBC closes its view of the cursor on SQLCancel; the statement
    // itself is untouched and runs the next query.
    ASSERT_EQ(s.exec("SELECT 7"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    // The binding made for the first query is still in place, so the new result lands in id
    // without another SQLBindCol.
    EXPECT_EQ(id, 7);
}

// The real server over both transports, with batches of 1024 rows so that
// every result below spans many of them (each full batch has the request for
// the next one sent before it is delivered).
std::string transport_attributes(const std::string& mode) {
    if (mode == "binary") return zyl::test::real_server_attributes();
    std::ifstream in(zyl::test::state_dir() + "/spark/servers.json");
    // Parsing with exceptions turned off yields a discarded value for malformed text. That is not
    // an object, so a missing file, a broken file and a missing "http" entry all lead to the empty
    // string, which the fixture reports as no server.
    const json j = in ? json::parse(in, nullptr, false) : json();
    if (!j.is_object() || !j.contains("http")) return {};
    const json& h = j["http"];
    return "Host=" + h.value("host", std::string("127.0.0.1")) + ";Port=" + std::to_string(h.value("port", 0)) +
           ";TransportMode=http;HTTPPath=" + h.value("http_path", std::string("cliservice")) +
           ";AuthMech=3;UID=odbc_test;PWD=unused";
}

// Opens one connection per test, which the statements of that test share. It does not use the
// oracle: the expected values are computed from the row number. conn_ outlives the readers because
// they are locals of the test body.
class BatchesSentAhead : public ::testing::TestWithParam<const char*> {
   protected:
    // The parameter picks the transport. The options after it are added for both transports alike,
    // so the tests run under the same batch settings.
    void SetUp() override {
        attrs_ = transport_attributes(GetParam());
        ASSERT_FALSE(attrs_.empty()) << "the real Spark Thrift Server is not running: start it with "
                                        "scripts/spark-server start --mode all";
        conn_ = std::make_unique<Odbc>(attrs_ + ";EnableArrow=0;FetchSize=1024");
        ASSERT_TRUE(conn_->connected()) << conn_->error();
    }
    std::string attrs_;
    std::unique_ptr<Odbc> conn_;
};

// A statement reading a result in rowsets of 700 with its own bound array.
struct RangeReader {
    Stmt st;
    // 700 does not divide 1024, so rowsets cross batch boundaries: the second one covers rows 700
    // to 1399 and spans the boundary at 1024.
    std::vector<SQLBIGINT> v = std::vector<SQLBIGINT>(700);
    // The statement holds the addresses of this member and of the data in v, so a reader must stay
    // where it was built.
    SQLULEN fetched = 0;
    // The number of rows checked so far, not a value; the value expected next is next * step.
    long long next = 0;
    long long step;
    // Turns false at the end of the result or on an error, so loops that wait for it also finish
    // after a failure.
    bool open = true;
    RangeReader(Odbc& c, const std::string& sql, long long step_) : st(c), step(step_) {
        SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(v.size()), 0);
        SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
        SQLBindCol(st, 1, SQL_C_SBIGINT, v.data(), 0, nullptr);
        EXPECT_EQ(st.exec(sql), SQL_SUCCESS) << st.diag().text;
    }
    // One rowset; every value must be the next one of the sequence.
    void read() {
        // Reading past the end does nothing, which lets a test take turns between results of
        // different length.
        if (!open) return;
        const SQLRETURN rc = SQLFetch(st);
        if (rc != SQL_SUCCESS) {
            EXPECT_EQ(rc, SQL_NO_DATA) << st.diag().text;
            open = false;
            return;
        }
        for (SQLULEN i = 0; i < fetched; ++i, ++next) ASSERT_EQ(v[i], next * step) << "row " << next;
    }
};

// Both results are open at once on one connection, so replies meant for one statement must not
// reach the other. The factor 3 makes mixed rows visible from row 1 on.
TEST_P(BatchesSentAhead, StatementsSharingTheConnectionReadInTurnsGetTheirOwnRows) {
    RangeReader a(*conn_, "SELECT id FROM range(0, 20000)", 1);
    RangeReader b(*conn_, "SELECT id * 3 FROM range(0, 15000)", 3);
    while (a.open || b.open) {
        // b is read twice per turn and needs 22 rowsets, so it ends in turn 12, while a needs 29
        // rowsets and goes on alone.
        a.read();
        b.read();
        b.read();
    }
    EXPECT_EQ(a.next, 20000);
    EXPECT_EQ(b.next, 15000);
}

// Closes a result while more batches are outstanding. If a reply to the abandoned query stayed on
// the connection, a later query would read it as its own. The factors 1, 5 and 7 tell the three
// results apart.
TEST_P(BatchesSentAhead, ClosingInTheMiddleLeavesTheConnectionInStep) {
    {
        RangeReader r(*conn_, "SELECT id FROM range(0, 50000)", 1);
        r.read();
        r.read();
        // 1400 rows lie beyond the first batch of 1024, and far short of the 50000 in the result.
        ASSERT_EQ(r.next, 1400);
        // SQL_CLOSE discards the cursor but keeps the bindings and attributes, so the next query
        // fills the same array.
        ASSERT_EQ(SQLFreeStmt(r.st, SQL_CLOSE), SQL_SUCCESS) << r.st.diag().text;
        // The same statement and another one run further queries to their end.
        ASSERT_EQ(r.st.exec("SELECT id * 5 FROM range(0, 3000)"), SQL_SUCCESS) << r.st.diag().text;
        // The counter and factor are set for the new query. open is still true because the first
        // result was never read to its end.
        r.next = 0;
        r.step = 5;
        while (r.open) r.read();
        EXPECT_EQ(r.next, 3000);
    }
    // A new statement on the same connection, created after the first reader is gone.
    RangeReader other(*conn_, "SELECT id * 7 FROM range(0, 5000)", 7);
    while (other.open) other.read();
    EXPECT_EQ(other.next, 5000);
}

// The parameter text serves both as the transport mode and as the test name suffix.
INSTANTIATE_TEST_SUITE_P(Transports, BatchesSentAhead, ::testing::Values("binary", "http"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
