// Long text read as SQL_C_WCHAR through the unixODBC driver manager against
// the real Spark Thrift Server: values of four-byte characters (surrogate
// pairs) at lengths around the piece sizes applications use, read with
// SQLGetData in pieces and through bound columns that truncate, compared
// with the Spark oracle. Every truncated piece fills its buffer; a surrogate
// pair split between two pieces arrives whole when the pieces are joined.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "odbc/oracle_suite.h"

using zyl::test::Odbc;
using zyl::test::Stmt;
using json = nlohmann::json;

namespace {

// Lengths in characters of the text "😀" x n; with a leading "a" the value
// has 2n + 1 units, so both parities meet every piece boundary.
constexpr char kValues[] =
    "SELECT n, repeat('\xF0\x9F\x98\x80', n) AS even, concat('a', repeat('\xF0\x9F\x98\x80', n)) AS odd, "
    "repeat('\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80', n) AS mixed "
    "FROM VALUES (1), (511), (512), (513), (1023), (2047), (2048), (2049), (50000) AS t(n) ORDER BY n";

// UTF-8 to UTF-16 for the expected values (the oracle's texts are valid).
std::u16string utf16(const std::string& s) {
    std::u16string out;
    for (size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const int len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? b : len == 2 ? b & 0x1F : len == 3 ? b & 0x0F : b & 0x07;
        for (int k = 1; k < len; ++k) cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        i += static_cast<size_t>(len);
        if (cp >= 0x10000) {
            out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

class WideText : public zyl::test::OracleSuite<WideText, ::testing::TestWithParam<SQLLEN>> {
   public:
    static std::vector<std::string> queries() { return {kValues}; }
};

// SQLGetData(SQL_C_WCHAR) in pieces of `piece` bytes: each indicator is
// what remains, each truncated piece holds piece / 2 - 1 units and its
// terminator, the last piece the rest; then SQL_NO_DATA.
TEST_P(WideText, GetDataPiecesFillTheBufferAndJoinToTheValue) {
    const SQLLEN piece = GetParam();
    const auto room = static_cast<size_t>(piece / 2 - 1);
    Stmt s(*conn_);
    ASSERT_EQ(s.exec(kValues), SQL_SUCCESS) << s.diag().text;
    std::vector<char16_t> buf(static_cast<size_t>(piece) / 2 + 4);
    for (const auto& row : answer()["rows"]) {
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS) << s.diag().text;
        for (SQLUSMALLINT col = 2; col <= 4; ++col) {
            const std::u16string want = utf16(row[col - 1].get<std::string>());
            const std::string where = "n=" + std::to_string(row[0].get<int>()) + " column " + std::to_string(col);
            std::u16string got;
            size_t remaining = want.size();
            SQLRETURN rc;
            SQLLEN ind = 0;
            int calls = 0;
            while ((rc = SQLGetData(s, col, SQL_C_WCHAR, buf.data(), piece, &ind)) != SQL_NO_DATA) {
                ASSERT_TRUE(SQL_SUCCEEDED(rc)) << where << ": " << s.diag().text;
                ASSERT_EQ(ind, static_cast<SQLLEN>(remaining * 2)) << where << " call " << calls;
                const size_t n = remaining > room ? room : remaining;
                ASSERT_EQ(rc, n == remaining ? SQL_SUCCESS : SQL_SUCCESS_WITH_INFO) << where;
                ASSERT_EQ(buf[n], u'\0') << where << " call " << calls << ": the piece holds " << n << " units";
                got.append(buf.data(), n);
                remaining -= n;
                ASSERT_LT(++calls, 1000000);
            }
            EXPECT_EQ(remaining, 0u) << where;
            EXPECT_TRUE(got == want) << where << ": " << got.size() << " units read, " << want.size() << " wanted";
        }
    }
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

// Bound SQL_C_WCHAR columns of `piece` bytes: a value that does not fit
// fills the buffer (its last unit may be the high half of a pair), the
// indicator is the whole value in bytes and the row reports 01004.
TEST_P(WideText, BoundColumnsThatTruncateFillTheBuffer) {
    const SQLLEN piece = GetParam();
    const auto room = static_cast<size_t>(piece / 2 - 1);
    Stmt s(*conn_);
    ASSERT_EQ(s.exec(kValues), SQL_SUCCESS) << s.diag().text;
    std::vector<std::vector<char16_t>> bufs(3, std::vector<char16_t>(static_cast<size_t>(piece) / 2 + 4));
    SQLLEN inds[3] = {};
    for (SQLUSMALLINT col = 2; col <= 4; ++col)
        ASSERT_EQ(SQLBindCol(s, col, SQL_C_WCHAR, bufs[col - 2].data(), piece, &inds[col - 2]), SQL_SUCCESS);
    for (const auto& row : answer()["rows"]) {
        for (auto& b : bufs) std::fill(b.begin(), b.end(), u'\xFFFF');
        const SQLRETURN rc = SQLFetch(s);
        ASSERT_TRUE(SQL_SUCCEEDED(rc)) << s.diag().text;
        bool truncated = false;
        for (SQLUSMALLINT col = 2; col <= 4; ++col) {
            const std::u16string want = utf16(row[col - 1].get<std::string>());
            const std::string where = "n=" + std::to_string(row[0].get<int>()) + " column " + std::to_string(col);
            const auto& b = bufs[col - 2];
            EXPECT_EQ(inds[col - 2], static_cast<SQLLEN>(want.size() * 2)) << where;
            const size_t n = want.size() > room ? room : want.size();
            truncated = truncated || n < want.size();
            EXPECT_TRUE(std::u16string(b.data(), n) == want.substr(0, n)) << where;
            EXPECT_EQ(b[n], u'\0') << where << ": the buffer holds " << n << " units";
        }
        EXPECT_EQ(rc, truncated ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS);
        if (truncated) {
            EXPECT_EQ(s.diag().state, "01004");
        }
    }
    EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
}

// 2048 and 4096 bytes: the piece sizes of common clients (1023 and 2047
// units each); 2050 leaves room for a whole pair where 2048 splits one; 8
// bytes is three units; 9 an odd length; 200002 holds the longest value.
INSTANTIATE_TEST_SUITE_P(PieceBytes, WideText, ::testing::Values(8, 9, 2048, 2050, 4096, 8192, 200002),
                         [](const auto& info) { return std::to_string(info.param); });

}  // namespace
