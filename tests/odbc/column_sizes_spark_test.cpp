// Column sizes against the values: the extreme values of every type of the
// type table, read from the real Spark Thrift Server through the unixODBC
// driver manager as SQL_C_CHAR and SQL_C_WCHAR, fit in what the column
// describes. Every text fits its SQL_DESC_DISPLAY_SIZE; a type delivered as
// text by default (DECIMAL) also fits its SQL_DESC_OCTET_LENGTH and
// SQL_DESC_LENGTH, the sizes clients allocate from, which are its precision
// + 2. The texts are those Spark computes (the oracle), a negative value of a
// DECIMAL whose scale is its precision without its leading zero.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "odbc/oracle_suite.h"

using zyl::test::Odbc;
using zyl::test::Stmt;
using json = nlohmann::json;

namespace {

// The longest texts of each type: negative extremes, the most significant
// digits, the longest exponents.
const std::vector<std::string> kExtremes = {
    "true",
    "false",
    "CAST(-128 AS TINYINT)",
    "CAST(-32768 AS SMALLINT)",
    "CAST(-2147483648 AS INT)",
    "CAST(-9223372036854775808 AS BIGINT)",
    "CAST(-3.4028235E38 AS FLOAT)",
    "CAST(-1.33853645E-30 AS FLOAT)",
    "CAST(-0.000123456791 AS FLOAT)",
    "CAST(-1.4E-45 AS FLOAT)",
    "CAST('-Infinity' AS FLOAT)",
    "CAST(-1.7976931348623157E308 AS DOUBLE)",
    "CAST(-2.2250738585072014E-308 AS DOUBLE)",
    "CAST(-0.00012345678901234567 AS DOUBLE)",
    "CAST(-4.9E-324 AS DOUBLE)",
    "CAST(-0.99999999999999999999999999999999999999 AS DECIMAL(38,38))",
    "CAST(-0.00000000000000000000000000000000000001 AS DECIMAL(38,38))",
    "CAST(0.99999999999999999999999999999999999999 AS DECIMAL(38,38))",
    "CAST(-0.05 AS DECIMAL(2,2))",
    "CAST(-99999999999999999999999999999999999999 AS DECIMAL(38,0))",
    "CAST(-99999999999999999999.999999999999999999 AS DECIMAL(38,18))",
    "CAST(-0.9 AS DECIMAL(1,1))",
    "CAST(0.9 AS DECIMAL(1,1))",
    "CAST(-9 AS DECIMAL(1,0))",
    "CAST(-12345678.12 AS DECIMAL(10,2))",
    "DATE'0001-01-01'",
    "DATE'9999-12-31'",
    "TIMESTAMP'9999-12-31 23:59:59.999999'",
    "TIMESTAMP_NTZ'9999-12-31 23:59:59.999999'",
};

std::string query() {
    std::string q = "SELECT ";
    for (size_t i = 0; i < kExtremes.size(); ++i) q += (i ? ", " : "") + kExtremes[i] + " AS c" + std::to_string(i);
    return q;
}

class ColumnSizes : public zyl::test::OracleSuite<ColumnSizes> {
   public:
    static std::vector<std::string> queries() { return {query()}; }
};

SQLLEN attribute(SQLHSTMT s, SQLUSMALLINT col, SQLUSMALLINT field) {
    SQLLEN v = -1;
    EXPECT_EQ(SQLColAttribute(s, col, field, nullptr, 0, nullptr, &v), SQL_SUCCESS);
    return v;
}

TEST_F(ColumnSizes, ExtremeValuesFitWhatTheColumnsDescribe) {
    Stmt s(*conn_);
    ASSERT_EQ(s.exec(query()), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    const json& row = answer()["rows"][0];
    for (SQLUSMALLINT c = 1; c <= kExtremes.size(); ++c) {
        const std::string& expr = kExtremes[c - 1];
        char buf[256];
        SQLLEN ind = 0;
        ASSERT_EQ(SQLGetData(s, c, SQL_C_CHAR, buf, sizeof buf, &ind), SQL_SUCCESS) << expr;
        const std::string text(buf, static_cast<size_t>(ind));
        char16_t wide[256];
        SQLLEN wind = 0;
        ASSERT_EQ(SQLGetData(s, c, SQL_C_WCHAR, wide, sizeof wide, &wind), SQL_SUCCESS) << expr;
        EXPECT_EQ(wind, ind * 2) << expr;
        EXPECT_EQ(std::u16string(wide, static_cast<size_t>(wind / 2)), std::u16string(text.begin(), text.end())) << expr;

        const SQLLEN type = attribute(s, c, SQL_DESC_CONCISE_TYPE);
        const json& want = row[c - 1];
        if (want.is_boolean()) {
            EXPECT_EQ(text, want.get<bool>() ? "1" : "0") << expr;
        } else if (want.is_number_integer()) {
            EXPECT_EQ(text, std::to_string(want.get<long long>())) << expr;
        } else if (want.is_number_float() && type == SQL_REAL) {
            EXPECT_EQ(std::strtof(text.c_str(), nullptr), static_cast<float>(want.get<double>())) << expr;
        } else if (want.is_number_float()) {
            EXPECT_EQ(std::strtod(text.c_str(), nullptr), want.get<double>()) << expr;
        } else if (want.is_string()) {
            EXPECT_EQ(text, zyl::test::delivered_text(answer()["columns"][c - 1], want.get<std::string>())) << expr;
        }

        const SQLLEN display = attribute(s, c, SQL_DESC_DISPLAY_SIZE);
        EXPECT_LE(static_cast<SQLLEN>(text.size()), display) << expr << " delivered as " << text;
        if (type == SQL_DECIMAL || type == SQL_NUMERIC) {
            EXPECT_LE(static_cast<SQLLEN>(text.size()), attribute(s, c, SQL_DESC_OCTET_LENGTH)) << expr;
            EXPECT_LE(static_cast<SQLLEN>(text.size()), attribute(s, c, SQL_DESC_LENGTH)) << expr;
            const SQLLEN size = attribute(s, c, SQL_DESC_PRECISION) + 2;
            EXPECT_EQ(display, size) << expr;
            EXPECT_EQ(attribute(s, c, SQL_DESC_OCTET_LENGTH), size) << expr;
            EXPECT_EQ(attribute(s, c, SQL_DESC_LENGTH), size) << expr;
        }
    }
}

// StringColumnSize sets the size of STRING columns and the lengths that
// follow from it; other text types keep theirs.
TEST_F(ColumnSizes, StringColumnSizeSetsTheSizesOfStringColumns) {
    for (const auto& [keys, size] : std::vector<std::pair<std::string, SQLLEN>>{
             {"", 1024}, {"StringColumnSize=65536", 65536}, {"StringColumnSize=1", 1}}) {
        SCOPED_TRACE(keys);
        Odbc c(server_attributes() + ";" + keys);
        ASSERT_TRUE(c.connected()) << c.error();
        Stmt s(c);
        ASSERT_EQ(s.exec("SELECT c_string, c_varchar FROM seed.all_types WHERE id = 3"), SQL_SUCCESS) << s.diag().text;
        SQLCHAR name[64];
        SQLSMALLINT len = 0, type = 0, digits = 0, nullable = 0;
        SQLULEN column_size = 0;
        ASSERT_EQ(SQLDescribeCol(s, 1, name, sizeof name, &len, &type, &column_size, &digits, &nullable), SQL_SUCCESS);
        EXPECT_EQ(type, SQL_VARCHAR);
        EXPECT_EQ(static_cast<SQLLEN>(column_size), size);
        for (SQLUSMALLINT field : {SQL_DESC_LENGTH, SQL_DESC_OCTET_LENGTH, SQL_DESC_DISPLAY_SIZE})
            EXPECT_EQ(attribute(s, 1, field), size) << field;
        ASSERT_EQ(SQLDescribeCol(s, 2, name, sizeof name, &len, &type, &column_size, &digits, &nullable), SQL_SUCCESS);
        EXPECT_EQ(column_size, 4000u);
        // The value itself is not bounded by the size.
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        char buf[64];
        SQLLEN ind = 0;
        ASSERT_EQ(SQLGetData(s, 1, SQL_C_CHAR, buf, sizeof buf, &ind), SQL_SUCCESS);
        EXPECT_STREQ(buf, "Gr\xC3\xBC\xC3\x9F"
                          "e \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xF0\x9F\x98\x80\xF0\x9F\x8E\x89");
    }
}

}  // namespace
