// Statements with parameter markers through the unixODBC driver manager
// against the real Spark Thrift Server: every bound value comes back exactly
// as bound, values built to break out of their literal stay data, markers
// inside literals, identifiers and comments are left alone, parameter arrays
// and data at execution behave as ODBC says.
#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "odbc/exec_fetch_support.h"
#include "platform/utf.h"

namespace {

using zyl::test::Odbc;
using zyl::test::Stmt;

// ODBC entry points take a non-const SQLCHAR*, so the constness is cast away. The pointer is good
// only while s lives, which for a temporary argument means until the end of the full call
// expression.
SQLCHAR* sql(const std::string& s) { return reinterpret_cast<SQLCHAR*>(const_cast<char*>(s.c_str())); }

// The whole value of one column of the current row, read in pieces; nullopt
// for NULL.
std::optional<std::string> get_value(SQLHSTMT s, SQLUSMALLINT col, SQLSMALLINT c_type) {
    // Collects the pieces as raw bytes, so a SQL_C_WCHAR read would give UTF-16 bytes rather than
    // UTF-8. An empty value comes back as an empty string and stays distinct from NULL.
    std::string out;
    std::vector<char> buf(1 << 16);
    // Data bytes that fit in one call. Character reads give up room for a terminator, one byte for
    // SQL_C_CHAR and two for SQL_C_WCHAR, while binary uses the full 65536.
    const size_t avail = buf.size() - (c_type == SQL_C_CHAR ? 1 : c_type == SQL_C_WCHAR ? 2 : 0);
    for (;;) {
        SQLLEN ind = 0;
        const SQLRETURN rc = SQLGetData(s, col, c_type, buf.data(), static_cast<SQLLEN>(buf.size()), &ind);
        if (rc == SQL_NO_DATA) break;
        EXPECT_TRUE(SQL_SUCCEEDED(rc)) << zyl::test::first_diag(SQL_HANDLE_STMT, s).text;
        if (!SQL_SUCCEEDED(rc)) return std::string("<error>");
        // This must come before the length arithmetic: SQL_NULL_DATA is negative, and cast to
        // size_t it would look like a huge length and append a buffer full of bytes.
        if (ind == SQL_NULL_DATA) return std::nullopt;
        // The indicator gives the bytes left before this call, not the bytes written. For a
        // 100000-byte text the first call reports 100000, more than 65535, so 65535 bytes are
        // taken; the second reports 34465 and all of those are taken.
        const size_t got = ind == SQL_NO_TOTAL || static_cast<size_t>(ind) > avail ? avail : static_cast<size_t>(ind);
        out.append(buf.data(), got);
        // SQL_SUCCESS marks the last piece. SQL_SUCCESS_WITH_INFO means the piece was truncated,
        // so the loop goes round for the rest.
        if (rc == SQL_SUCCESS) break;
    }
    return out;
}

// Builds a select list of n markers and no FROM clause, so the result is one row with a column per
// bound value: markers(3) gives "SELECT ?, ?, ?".
std::string markers(size_t n) {
    std::string s = "SELECT ";
    for (size_t k = 0; k < n; ++k) s += k ? ", ?" : "?";
    return s;
}

// Gives each test its own connection and a seeded random generator. A missing server fails the
// test instead of skipping it.
class Params : public ::testing::Test {
   protected:
    void SetUp() override {
        // The assertions here are fatal, and googletest does not run a test body after a fatal
        // failure in SetUp, so the tests can use conn_ without checking it.
        const std::string attrs = zyl::test::real_server_attributes();
        ASSERT_FALSE(attrs.empty())
            << "the real Spark Thrift Server is not running: start it with scripts/spark-server start --mode none";
        conn_ = std::make_unique<Odbc>(attrs);
        ASSERT_TRUE(conn_->connected()) << conn_->error();
        const char* seed = std::getenv("ZYL_PARAM_SEED");
        // ZYL_PARAM_SEED repeats an earlier run with the seed printed in its failure messages.
        // Without it the clock supplies the seed, so successive runs try different values.
        seed_ = seed != nullptr ? std::strtoull(seed, nullptr, 10)
                                : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        rng_.seed(seed_);
        RecordProperty("seed", std::to_string(seed_));
    }

    // Binds the strings as markers 1..n of one SELECT and checks that each
    // column brings back its string.
    void round_trip_strings(const std::vector<std::string>& values, SQLSMALLINT c_type) {
        Stmt s(*conn_);
        // SQLBindParameter keeps addresses and the driver reads through them at execution. Both
        // vectors therefore get their full size before the first bind and must not grow or go away
        // until exec has returned.
        std::vector<std::string> storage(values.size());
        std::vector<SQLLEN> ind(values.size());
        for (size_t k = 0; k < values.size(); ++k) {
            if (c_type == SQL_C_WCHAR) {
                // UTF-16 needs no more units than UTF-8 has bytes: a four-byte character becomes
                // two units, a one-byte character becomes one. The size of the UTF-8 text plus one
                // is thus enough room.
                std::u16string w(values[k].size() + 1, u'\0');
                const auto r = zyl::platform::utf8_to_utf16(values[k].data(), values[k].size(), w.data(), w.size());
                storage[k].assign(reinterpret_cast<const char*>(w.data()), 2 * r.written);
            } else {
                storage[k] = values[k];
            }
            // The length is given in bytes rather than as SQL_NTS because random_string can put
            // NUL characters inside a value, and SQL_NTS would end the value at the first one.
            ind[k] = static_cast<SQLLEN>(storage[k].size());
            // Marker numbers start at 1. The extra 1 in the column size keeps it above zero for an
            // empty string.
            ASSERT_EQ(SQLBindParameter(s, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT, c_type,
                                       c_type == SQL_C_WCHAR ? SQL_WVARCHAR : SQL_VARCHAR, storage[k].size() + 1, 0,
                                       storage[k].data(), static_cast<SQLLEN>(storage[k].size()), &ind[k]),
                      SQL_SUCCESS);
        }
        ASSERT_EQ(s.exec(markers(values.size())), SQL_SUCCESS) << s.diag().text << " seed " << seed_;
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        for (size_t k = 0; k < values.size(); ++k) {
            // Reads SQL_C_CHAR even when the value was bound as SQL_C_WCHAR, so the wide case also
            // checks the conversion from UTF-16 back to the original UTF-8.
            const auto got = get_value(s, static_cast<SQLUSMALLINT>(k + 1), SQL_C_CHAR);
            ASSERT_TRUE(got.has_value());
            EXPECT_EQ(*got, values[k]) << "column " << k + 1 << " seed " << seed_;
        }
        // Exactly one row is expected; a second one would mean that a value had changed the shape
        // of the statement.
        EXPECT_EQ(SQLFetch(s), SQL_NO_DATA);
    }

    std::string random_string() {
        // Fragments that matter to SQL quoting, escapes, variable substitution and comments, mixed
        // with plain text. The NUL needs std::string(1, '\0') because a "\0" literal would convert
        // to an empty string. The non-ASCII entries are whole UTF-8 sequences, so joining pieces
        // in any order keeps the text valid.
        static const std::vector<std::string> pieces = {
            "'",   "\\",  "\\'", "\\\\'", "''",    "\"",     "`",    "${",  "}",    "${env:HOME}", "${x}", "$",
            "{",   "--",  "/*",  "*/",    "\n",    "\r\n",   "\t",   " ",   ";",    "?",           "%",    "_",
            "\\u0041",    "\\n", std::string(1, '\0'), "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80",
            "\xf0\x90\x8d\x88", " OR 1=1", "DROP TABLE x", "a", "Z", "0", "x"};
        // Both bounds are inclusive, so a value has 0 to 24 pieces and is sometimes empty. The
        // last index has to be size() - 1.
        std::uniform_int_distribution<size_t> count(0, 24), pick(0, pieces.size() - 1);
        std::string s;
        for (size_t n = count(rng_); n > 0; --n) s += pieces[pick(rng_)];
        return s;
    }

    std::unique_ptr<Odbc> conn_;
    uint64_t seed_ = 0;
    std::mt19937_64 rng_;
};

TEST_F(Params, RandomStringsComeBackExactly) {
    // 30 batches of 100 give 3000 narrow strings and the second loop adds 500 wide ones. Putting
    // many values in one statement saves round trips and also shows whether one value disturbs its
    // neighbours.
    constexpr size_t kPerStatement = 100;
    for (int batch = 0; batch < 30; ++batch) {
        std::vector<std::string> values;
        for (size_t k = 0; k < kPerStatement; ++k) values.push_back(random_string());
        round_trip_strings(values, SQL_C_CHAR);
        // A fatal assertion inside round_trip_strings returns only from that helper. Without this
        // check the loop would go on and bury the first failing batch under later ones.
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
    for (int batch = 0; batch < 5; ++batch) {
        std::vector<std::string> values;
        for (size_t k = 0; k < kPerStatement; ++k) values.push_back(random_string());
        round_trip_strings(values, SQL_C_WCHAR);
        if (HasFatalFailure() || HasNonfatalFailure()) return;
    }
}

TEST_F(Params, OneMebibyteValueComesBackWhole) {
    // The ASCII text added after each random string makes the loop progress even when that string
    // is empty. It also keeps runs of non-ASCII bytes short, so the trimming at the end removes
    // little.
    std::string big;
    big.reserve(1 << 20);
    while (big.size() < (1u << 20)) big += random_string() + "abcdefghijklmnopqrstuvwxyz0123456789";
    // The trimming that follows drops every trailing byte with the high bit set, even a complete
    // last character, so the value can end up slightly under 1 MiB.
    big.resize(1 << 20);
    // Cutting may split a UTF-8 sequence; end on a character boundary.
    while (!big.empty() && (static_cast<unsigned char>(big.back()) & 0x80) != 0) big.pop_back();
    // The value is larger than the 64 KiB buffer of get_value, so reading it also exercises
    // SQLGetData in pieces. The short second value shows that the column after a very long one is
    // still intact.
    round_trip_strings({big, "after"}, SQL_C_CHAR);
}

// Values built to end their literal early, comment out the rest or start a
// second statement: each comes back as the string it is, and the statement
// keeps its one column.
class Injection : public Params, public ::testing::WithParamInterface<const char*> {};

TEST_P(Injection, ValueStaysData) {
    const std::string value = GetParam();
    Stmt s(*conn_);
    // This length and the buffer of value stay bound for both statements below, so neither may
    // change before the second exec.
    SQLLEN ind = static_cast<SQLLEN>(value.size());
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 255, 0, const_cast<char*>(value.data()),
                               static_cast<SQLLEN>(value.size()), &ind),
              SQL_SUCCESS);
    // AND binds tighter than OR, so the part after OR is false for every row and the filter comes
    // down to name = ?. If a value such as ' OR 1=1 -- left its literal, the filter would hold for
    // all rows and the count would no longer be 0.
    ASSERT_EQ(s.exec("SELECT count(*), max(name) FROM seed.items WHERE name = ? OR name IS NULL AND 1 = 0"),
              SQL_SUCCESS)
        << s.diag().text;
    SQLSMALLINT cols = 0;
    ASSERT_EQ(SQLNumResultCols(s, &cols), SQL_SUCCESS);
    EXPECT_EQ(cols, 2);
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(get_value(s, 1, SQL_C_CHAR), std::optional<std::string>("0"));
    // The cursor must be closed before the handle can run another query. Closing it keeps the
    // parameter binding, so SELECT ? below gets the same value without a new bind.
    ASSERT_EQ(SQLCloseCursor(s), SQL_SUCCESS);
    ASSERT_EQ(s.exec("SELECT ?"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(get_value(s, 1, SQL_C_CHAR), std::optional<std::string>(value));
}

// The values target different quoting mistakes. If only quotes were escaped, with a backslash,
// then \' would become \\' and the quote would close the literal. The ${...} entries would change
// if Spark substituted variables in the statement text, and those with a newline would end a line
// comment.
INSTANTIATE_TEST_SUITE_P(Values, Injection,
                         ::testing::Values("' OR 1=1 --", "' OR '1'='1", "\\'", "\\\\'", "\\", "'; DROP TABLE seed.items; --",
                                           "') OR 1=1 --", "*/ OR 1=1 /*", "apple' --", "apple\\' OR name = 'apple",
                                           "${hiveconf:spark.sql.shuffle.partitions}", "${env:HOME}", "$' '{x}",
                                           "\\u0027 OR 1=1 --", "\" OR \"\"=\"", "` OR 1=1 --", "?", "' ? '",
                                           "'\n-- ", "apple'\n;SELECT 1;--"));

TEST_F(Params, DoublesComeBackBitExact) {
    constexpr size_t kPerStatement = 100;
    // The edge cases: both zeros, the smallest subnormals, the smallest normal number, the largest
    // finite values, fractions with no exact binary form, NaN and the infinities.
    std::vector<double> all = {0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308, 1.7976931348623157e308,
                               -1.7976931348623157e308, 0.1, 1.0 / 3, std::nan(""), INFINITY, -INFINITY};
    std::uniform_int_distribution<uint64_t> bits;
    // Random bit patterns spread the values over the whole exponent range, which a uniform
    // distribution over a numeric interval would not. Patterns for NaN or infinity are dropped
    // because the fixed list already has them.
    while (all.size() < 2000) {
        const uint64_t b = bits(rng_);
        double d;
        std::memcpy(&d, &b, sizeof d);
        if (std::isfinite(d)) all.push_back(d);
    }
    for (size_t at = 0; at < all.size(); at += kPerStatement) {
        const size_t n = std::min(kPerStatement, all.size() - at);
        Stmt s(*conn_);
        // The driver gets addresses inside all, which is no longer changed at this point. A
        // fixed-size C type that is not NULL needs neither a buffer length nor an indicator.
        for (size_t k = 0; k < n; ++k)
            ASSERT_EQ(SQLBindParameter(s, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT, SQL_C_DOUBLE, SQL_DOUBLE,
                                       15, 0, &all[at + k], 0, nullptr),
                      SQL_SUCCESS);
        ASSERT_EQ(s.exec(markers(n)), SQL_SUCCESS) << s.diag().text;
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        for (size_t k = 0; k < n; ++k) {
            double got = 0;
            SQLLEN ind = 0;
            ASSERT_EQ(SQLGetData(s, static_cast<SQLUSMALLINT>(k + 1), SQL_C_DOUBLE, &got, 0, &ind), SQL_SUCCESS);
            const double want = all[at + k];
            // NaN is checked by kind only, since its payload bits need not survive the trip
            // through text or another runtime.
            if (std::isnan(want)) {
                EXPECT_TRUE(std::isnan(got));
            } else {
                // Comparing bytes tells -0.0 from 0.0, which == would treat as equal, and accepts
                // no rounding in the last bit.
                EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0) << want << " came back as " << got << " seed " << seed_;
            }
        }
    }
}

// "-0012.3400" and "-1.234E+1" are the same number: sign, digits without
// leading or trailing zeros, and the power of ten of the last digit.
std::string canonical_decimal(const std::string& text) {
    // Traced for "-0012.3400": the sign goes, four digits after the point make the exponent -4,
    // the digits become 123400, and two trailing zeros move into the exponent, giving -1234e-2.
    // "-1.234E+1" starts with exponent 1, loses 3 for its decimals and ends as -1234e-2 too.
    std::string s = text;
    bool negative = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        negative = s[0] == '-';
        s.erase(0, 1);
    }
    long exponent = 0;
    const size_t e = s.find_first_of("eE");
    if (e != std::string::npos) {
        exponent = std::stol(s.substr(e + 1));
        s.resize(e);
    }
    const size_t point = s.find('.');
    if (point != std::string::npos) {
        // The digits after the point must be counted before the point is erased. Each one lowers
        // the power of ten of the last digit by one.
        exponent -= static_cast<long>(s.size() - point - 1);
        s.erase(point, 1);
    }
    const size_t first = s.find_first_not_of('0');
    // Every form of zero becomes "0", so "-0.00" equals "0" and both sign and scale are lost. The
    // decimal test therefore checks the scale separately, from the column description.
    if (first == std::string::npos) return "0";
    s.erase(0, first);
    while (s.size() > 1 && s.back() == '0') {
        s.pop_back();
        ++exponent;
    }
    return (negative ? "-" : "") + s + "e" + std::to_string(exponent);
}

TEST_F(Params, DecimalsAtEveryScaleComeBackExactWithTheirScale) {
    std::uniform_int_distribution<int> digit(0, 9), sign(0, 1);
    for (int scale = 0; scale <= 38; ++scale) {
        constexpr size_t kPerStatement = 20;
        std::vector<std::string> values;
        for (size_t k = 0; k < kPerStatement; ++k) {
            std::string v = sign(rng_) ? "-" : "";
            // The precision is always 38, so each digit of scale takes one from the integer part:
            // scale 10 leaves 28 integer digits and scale 38 leaves none.
            const int int_digits = 38 - scale;
            // The first value at each scale uses every integer digit and so fills all 38 places;
            // the others take a random width, including none.
            const int used = k == 0 ? int_digits : std::uniform_int_distribution<int>(0, int_digits)(rng_);
            // The first digit is drawn from 1 to 9, because 1 + digit % 9 cannot be 0. A leading
            // zero would make the value narrower than intended.
            for (int d = 0; d < used; ++d) v += static_cast<char>('0' + (d == 0 ? 1 + digit(rng_) % 9 : digit(rng_)));
            if (used == 0) v += "0";
            if (scale > 0) {
                v += ".";
                for (int d = 0; d < scale; ++d) v += static_cast<char>('0' + digit(rng_));
            }
            values.push_back(v);
        }
        Stmt s(*conn_);
        std::vector<SQLLEN> ind(values.size());
        // Binding waits until values is complete, since push_back could move the strings and leave
        // bound addresses dangling. SQL_NTS works here because the texts hold only a sign, digits
        // and a point.
        for (size_t k = 0; k < values.size(); ++k) {
            ind[k] = SQL_NTS;
            ASSERT_EQ(SQLBindParameter(s, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL,
                                       38, static_cast<SQLSMALLINT>(scale), values[k].data(), 0, &ind[k]),
                      SQL_SUCCESS);
        }
        ASSERT_EQ(s.exec(markers(values.size())), SQL_SUCCESS) << s.diag().text;
        // The column description is checked for the scale that was bound, so a value such as 1.500
        // at scale 3 must not turn into a column of scale 1.
        for (size_t k = 0; k < values.size(); ++k) {
            SQLSMALLINT type = 0, digits = -1, nullable = 0, name_len = 0;
            SQLULEN size = 0;
            SQLCHAR name[64];
            ASSERT_EQ(SQLDescribeCol(s, static_cast<SQLUSMALLINT>(k + 1), name, sizeof name, &name_len, &type, &size,
                                     &digits, &nullable),
                      SQL_SUCCESS);
            EXPECT_EQ(digits, scale) << values[k];
        }
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        for (size_t k = 0; k < values.size(); ++k) {
            const auto got = get_value(s, static_cast<SQLUSMALLINT>(k + 1), SQL_C_CHAR);
            ASSERT_TRUE(got.has_value());
            // Compares numbers instead of texts, so a different but equal spelling, such as
            // exponent notation for a tiny value, is accepted.
            EXPECT_EQ(canonical_decimal(*got), canonical_decimal(values[k]))
                << values[k] << " came back as " << *got << " (scale " << scale << ")";
        }
    }
}

SQL_TIMESTAMP_STRUCT timestamp(int y, int mo, int d, int h, int mi, int s, uint32_t micros) {
    SQL_TIMESTAMP_STRUCT t{};
    t.year = static_cast<SQLSMALLINT>(y);
    t.month = static_cast<SQLUSMALLINT>(mo);
    t.day = static_cast<SQLUSMALLINT>(d);
    t.hour = static_cast<SQLUSMALLINT>(h);
    t.minute = static_cast<SQLUSMALLINT>(mi);
    t.second = static_cast<SQLUSMALLINT>(s);
    // ODBC counts the fraction in nanoseconds, so 999999 microseconds become 999999000, which
    // still fits the 32-bit field. Only whole microseconds can be expressed, which matches Spark's
    // timestamp resolution.
    t.fraction = micros * 1000;
    return t;
}

TEST_F(Params, DatesAndTimestampsAtTheEdgesOfTheirRanges) {
    // Includes one microsecond either side of the Unix epoch, a leap day, and 4 and 15 October
    // 1582, the two sides of the switch from the Julian to the Gregorian calendar, where a mix-up
    // of calendars would shift the day.
    const std::vector<SQL_TIMESTAMP_STRUCT> stamps = {
        timestamp(1, 1, 1, 0, 0, 0, 0),          timestamp(9999, 12, 31, 23, 59, 59, 999999),
        timestamp(1970, 1, 1, 0, 0, 0, 1),        timestamp(1969, 12, 31, 23, 59, 59, 999999),
        timestamp(2024, 2, 29, 12, 0, 0, 500000), timestamp(1582, 10, 4, 1, 2, 3, 4),
        timestamp(1582, 10, 15, 1, 2, 3, 4),      timestamp(1900, 1, 1, 0, 0, 0, 0),
        timestamp(2000, 12, 31, 23, 59, 59, 0),   timestamp(2024, 11, 3, 0, 59, 59, 123456),
    };
    Stmt s(*conn_);
    std::vector<SQL_DATE_STRUCT> dates;
    for (const auto& t : stamps) dates.push_back(SQL_DATE_STRUCT{t.year, t.month, t.day});
    const size_t n = stamps.size();
    // Each stamp fills two neighbouring markers, the timestamp at 2k + 1 and its date at 2k + 2: k
    // = 0 uses 1 and 2, k = 9 uses 19 and 20. dates is complete by now, so its elements no longer
    // move.
    for (size_t k = 0; k < n; ++k) {
        // 26 is the length of yyyy-mm-dd hh:mm:ss.ffffff, and 6 is its number of fractional
        // digits.
        ASSERT_EQ(SQLBindParameter(s, static_cast<SQLUSMALLINT>(2 * k + 1), SQL_PARAM_INPUT, SQL_C_TYPE_TIMESTAMP,
                                   SQL_TYPE_TIMESTAMP, 26, 6, const_cast<SQL_TIMESTAMP_STRUCT*>(&stamps[k]), 0, nullptr),
                  SQL_SUCCESS);
        ASSERT_EQ(SQLBindParameter(s, static_cast<SQLUSMALLINT>(2 * k + 2), SQL_PARAM_INPUT, SQL_C_TYPE_DATE,
                                   SQL_TYPE_DATE, 10, 0, &dates[k], 0, nullptr),
                  SQL_SUCCESS);
    }
    ASSERT_EQ(s.exec(markers(2 * n)), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    for (size_t k = 0; k < n; ++k) {
        SQL_TIMESTAMP_STRUCT got{};
        SQL_DATE_STRUCT got_date{};
        SQLLEN ind = 0;
        ASSERT_EQ(SQLGetData(s, static_cast<SQLUSMALLINT>(2 * k + 1), SQL_C_TYPE_TIMESTAMP, &got, sizeof got, &ind),
                  SQL_SUCCESS);
        const auto& w = stamps[k];
        // The structs have no equality operator, so their fields are compared as tuples, the
        // fraction included.
        EXPECT_EQ(std::make_tuple(got.year, got.month, got.day, got.hour, got.minute, got.second, got.fraction),
                  std::make_tuple(w.year, w.month, w.day, w.hour, w.minute, w.second, w.fraction))
            << "timestamp " << k;
        ASSERT_EQ(SQLGetData(s, static_cast<SQLUSMALLINT>(2 * k + 2), SQL_C_TYPE_DATE, &got_date, sizeof got_date, &ind),
                  SQL_SUCCESS);
        EXPECT_EQ(std::make_tuple(got_date.year, got_date.month, got_date.day), std::make_tuple(w.year, w.month, w.day))
            << "date " << k;
    }
}

TEST_F(Params, BinariesComeBackExactly) {
    std::uniform_int_distribution<int> length(0, 300), byte(0, 255);
    constexpr size_t kPerStatement = 50;
    for (int batch = 0; batch < 4; ++batch) {
        std::vector<std::string> values(kPerStatement);
        std::vector<SQLLEN> ind(kPerStatement);
        Stmt s(*conn_);
        for (size_t k = 0; k < kPerStatement; ++k) {
            // The first value of each batch is always empty. It must come back as an empty value,
            // which get_value keeps apart from NULL.
            for (int n = k == 0 ? 0 : length(rng_); n > 0; --n) values[k] += static_cast<char>(byte(rng_));
            ind[k] = static_cast<SQLLEN>(values[k].size());
            ASSERT_EQ(SQLBindParameter(s, static_cast<SQLUSMALLINT>(k + 1), SQL_PARAM_INPUT, SQL_C_BINARY,
                                       SQL_VARBINARY, 300, 0, values[k].data(), static_cast<SQLLEN>(values[k].size()),
                                       &ind[k]),
                      SQL_SUCCESS);
        }
        ASSERT_EQ(s.exec(markers(kPerStatement)), SQL_SUCCESS) << s.diag().text;
        ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
        // Reading as SQL_C_BINARY adds no terminator and converts nothing, so zero bytes and bytes
        // that are not valid UTF-8 are compared as they were bound.
        for (size_t k = 0; k < kPerStatement; ++k)
            EXPECT_EQ(get_value(s, static_cast<SQLUSMALLINT>(k + 1), SQL_C_BINARY), std::optional<std::string>(values[k]))
                << "value " << k << " seed " << seed_;
    }
}

TEST_F(Params, TypedValuesAndNullsArriveAsTheirSparkTypes) {
    Stmt s(*conn_);
    // The lowest BIGINT is a hard case for a literal: its digits without the minus sign are one
    // above the largest BIGINT.
    int64_t big = INT64_MIN;
    int32_t i = -5;
    SQLCHAR yes = 1;
    // Marker 4 points at the same integer as marker 2, but this indicator makes it NULL. Its type
    // must still be reported as int, taken from the binding and not from the value.
    SQLLEN null_ind = SQL_NULL_DATA;
    char dec[] = "-12.5";
    SQLLEN nts = SQL_NTS;
    SQLGUID guid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}};
    // Zero initialization leaves interval_sign at SQL_FALSE, so the interval is positive: 3 days,
    // 4 hours, 5 minutes and 6 seconds.
    SQL_INTERVAL_STRUCT iv{};
    iv.interval_type = SQL_IS_DAY_TO_SECOND;
    iv.intval.day_second = {3, 4, 5, 6, 0};
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &big, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_BIT, SQL_BIT, 1, 0, &yes, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 4, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, &null_ind), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 5, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 10, 3, dec, 0, &nts), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 6, SQL_PARAM_INPUT, SQL_C_GUID, SQL_GUID, 36, 0, &guid, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 7, SQL_PARAM_INPUT, SQL_C_INTERVAL_DAY_TO_SECOND, SQL_INTERVAL_DAY_TO_SECOND, 0, 6,
                               &iv, 0, nullptr),
              SQL_SUCCESS);
    ASSERT_EQ(s.exec("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), ?, CAST(? AS STRING), 1 - ?"),
              SQL_ERROR)
        << "eight markers, seven bound";
    // ODBC state 07002 covers a statement with more markers than bound parameters. Binding marker
    // 8 afterwards is enough to run on the same handle, with the first seven bindings still in
    // place.
    EXPECT_EQ(s.diag().state, "07002");
    ASSERT_EQ(SQLBindParameter(s, 8, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, &i, 0, nullptr), SQL_SUCCESS);
    // The last expression is written 1-? without a space and gets -5. Pasted in plainly it would
    // read 1--5, where -- starts a comment; the result must be 6.
    ASSERT_EQ(s.exec("SELECT typeof(?), typeof(?), typeof(?), typeof(?), typeof(?), ?, CAST(? AS STRING), 1-?"),
              SQL_SUCCESS)
        << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    // The decimal is bound with precision 10 and scale 3 but is expected as decimal(5,3): -12.5 at
    // scale 3 is -12.500, which has five digits.
    const std::vector<std::string> want = {"bigint", "int", "boolean", "int", "decimal(5,3)",
                                           "00112233-4455-6677-8899-aabbccddeeff", "INTERVAL '3 04:05:06' DAY TO SECOND", "6"};
    for (size_t k = 0; k < want.size(); ++k)
        EXPECT_EQ(get_value(s, static_cast<SQLUSMALLINT>(k + 1), SQL_C_CHAR), std::optional<std::string>(want[k]))
            << "column " << k + 1;
}

TEST_F(Params, MarkersInsideLiteralsIdentifiersAndCommentsAreLeftAlone) {
    Stmt s(*conn_);
    // Only the second select item is a real marker. The other question marks stand in a string, a
    // backquoted identifier, a double-quoted string, a string with a doubled quote, a block
    // comment and a line comment.
    const std::string text = "SELECT '?' AS a, ? AS `?`, \"?\" AS c, 'it''s ?' AS d /* ? */ -- ?\n";
    ASSERT_EQ(SQLPrepare(s, sql(text), SQL_NTS), SQL_SUCCESS) << s.diag().text;
    SQLSMALLINT n = 0;
    ASSERT_EQ(SQLNumParams(s, &n), SQL_SUCCESS);
    EXPECT_EQ(n, 1);
    char v[] = "value";
    SQLLEN ind = SQL_NTS;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 5, 0, v, sizeof v, &ind), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    SQLCHAR name[16];
    SQLSMALLINT name_len = 0;
    // The name of column 2 comes from the backquoted alias, so it would change if the marker
    // search had replaced the question mark inside the backquotes.
    ASSERT_EQ(SQLColAttribute(s, 2, SQL_DESC_NAME, name, sizeof name, &name_len, nullptr), SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(name), "?");
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(get_value(s, 1, SQL_C_CHAR), std::optional<std::string>("?"));
    EXPECT_EQ(get_value(s, 2, SQL_C_CHAR), std::optional<std::string>("value"));
    EXPECT_EQ(get_value(s, 3, SQL_C_CHAR), std::optional<std::string>("?"));
    // Spark reads 'it''s ?' as two adjacent literals and joins them, so the result has no
    // apostrophe.
    EXPECT_EQ(get_value(s, 4, SQL_C_CHAR), std::optional<std::string>("its ?"));
}

TEST_F(Params, DataAtExecutionArrivesInPieces) {
    Stmt s(*conn_);
    ASSERT_EQ(SQLPrepare(s, sql("SELECT ?, ?, ?"), SQL_NTS), SQL_SUCCESS);
    // Covers both ways to announce data at execution: with a length built by SQL_LEN_DATA_AT_EXEC
    // and with the plain SQL_DATA_AT_EXEC constant. The indicators are read at each execute, so
    // they must outlive all the runs below.
    SQLLEN dae1 = SQL_LEN_DATA_AT_EXEC(0), dae2 = SQL_DATA_AT_EXEC, dae3 = SQL_DATA_AT_EXEC;
    // Only the addresses of the tokens matter. SQLParamData hands each one back to say which
    // parameter wants data, and the contents are not sent.
    int token1 = 1, token2 = 2;
    int64_t token3 = 0;
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_LONGVARCHAR, 1 << 21, 0, &token1, 0, &dae1),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 10, 0, &token2, 0, &dae2), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &token3, 0, &dae3), SQL_SUCCESS);
    ASSERT_EQ(SQLExecute(s), SQL_NEED_DATA);
    std::string want;
    SQLPOINTER token = nullptr;
    // Each SQLParamData call finishes the parameter before it and names the next one, so calls to
    // it and to SQLPutData must alternate in this order.
    ASSERT_EQ(SQLParamData(s, &token), SQL_NEED_DATA);
    EXPECT_EQ(token, &token1);
    std::string piece(100000, 'x');
    // Sends 11 pieces of 100000 bytes, 1100000 in all and within the bound size of 1 << 21. Each
    // piece starts with its own letter from a to k, so a lost or swapped piece shows, and has a
    // quote that must be escaped wherever the piece falls.
    for (int k = 0; k < 11; ++k) {
        piece[0] = static_cast<char>('a' + k);
        piece[1] = '\'';
        want += piece;
        ASSERT_EQ(SQLPutData(s, piece.data(), static_cast<SQLLEN>(piece.size())), SQL_SUCCESS);
    }
    ASSERT_EQ(SQLParamData(s, &token), SQL_NEED_DATA);
    EXPECT_EQ(token, &token2);
    ASSERT_EQ(SQLPutData(s, nullptr, SQL_NULL_DATA), SQL_SUCCESS);
    ASSERT_EQ(SQLParamData(s, &token), SQL_NEED_DATA);
    EXPECT_EQ(token, &token3);
    int64_t v = -77;
    // The length is ignored for a fixed-size C type, so 0 still sends the whole eight-byte
    // integer.
    ASSERT_EQ(SQLPutData(s, &v, 0), SQL_SUCCESS);
    // With no parameter left to ask for, this call runs the statement and returns its result in
    // place of SQL_NEED_DATA.
    ASSERT_EQ(SQLParamData(s, &token), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(get_value(s, 1, SQL_C_CHAR), std::optional<std::string>(want));
    EXPECT_EQ(get_value(s, 2, SQL_C_CHAR), std::nullopt);
    EXPECT_EQ(get_value(s, 3, SQL_C_CHAR), std::optional<std::string>("-77"));
    ASSERT_EQ(SQLCloseCursor(s), SQL_SUCCESS);
    // A second piece of a fixed-size value is refused and ends the sequence;
    // so does a cancel. The statement can run again after either.
    ASSERT_EQ(SQLExecute(s), SQL_NEED_DATA);
    // The first two parameters are character data and get one byte each. The third is the integer,
    // which takes its full value in a single call, so the next SQLPutData is one piece too many.
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(SQLParamData(s, &token), SQL_NEED_DATA);
        ASSERT_EQ(SQLPutData(s, &v, k == 2 ? 0 : 1), SQL_SUCCESS);
    }
    EXPECT_EQ(SQLPutData(s, &v, 0), SQL_ERROR);
    EXPECT_EQ(s.diag().state, "HY019");
    ASSERT_EQ(SQLExecute(s), SQL_NEED_DATA);
    ASSERT_EQ(SQLCancel(s), SQL_SUCCESS);
    EXPECT_EQ(SQLPutData(s, piece.data(), 1), SQL_ERROR);
    // Shows that the cancel left the prepared statement and its bindings usable. The test ends
    // with the statement waiting for data again.
    ASSERT_EQ(SQLExecute(s), SQL_NEED_DATA);
}

// A parameter array into a real table, read back.
class ParamArrays : public Params {
   protected:
    void SetUp() override {
        // A fatal failure in the base SetUp returns only from that function, so it has to be
        // checked before conn_ is used.
        Params::SetUp();
        if (HasFatalFailure()) return;
        // The process id keeps test processes that run side by side out of each other's table.
        // Tests in one process share the name, hence the drop before the create.
        table_ = "default.zyl_param_arrays_" + std::to_string(getpid());
        Stmt s(*conn_);
        ASSERT_EQ(s.exec("DROP TABLE IF EXISTS " + table_), SQL_SUCCESS) << s.diag().text;
        ASSERT_EQ(s.exec("CREATE TABLE " + table_ + " (id INT, name STRING, amount DECIMAL(18,2)) USING parquet"),
                  SQL_SUCCESS)
            << s.diag().text;
    }
    void TearDown() override {
        // TearDown also runs when SetUp has failed, so the connection may be missing and table_
        // may still be empty.
        if (conn_ && conn_->connected() && !table_.empty()) {
            Stmt s(*conn_);
            s.exec("DROP TABLE IF EXISTS " + table_);
        }
    }
    // Returns each row as id|name|amount with NULL spelled out. Ordering by the integer id makes
    // the result comparable, because a table scan promises no order.
    std::vector<std::string> rows() {
        Stmt s(*conn_);
        EXPECT_EQ(s.exec("SELECT id, name, amount FROM " + table_ + " ORDER BY id"), SQL_SUCCESS) << s.diag().text;
        std::vector<std::string> out;
        while (SQLFetch(s) == SQL_SUCCESS) {
            std::string r;
            for (SQLUSMALLINT c = 1; c <= 3; ++c) r += (c > 1 ? "|" : "") + get_value(s, c, SQL_C_CHAR).value_or("NULL");
            out.push_back(r);
        }
        return out;
    }
    std::string table_;
};

TEST_F(ParamArrays, ColumnWiseSetsBecomeRowsAndABadSetIsReported) {
    constexpr SQLULEN kSets = 500;
    // In column-wise binding each parameter is an array of its own with fixed-width slots: set k
    // has its name at names[k * 32] and its amount at amounts[k * 24].
    std::vector<int32_t> ids(kSets);
    std::vector<char> names(kSets * 32);
    std::vector<SQLLEN> name_ind(kSets);
    std::vector<char> amounts(kSets * 24);
    std::vector<SQLLEN> amount_ind(kSets, SQL_NTS);
    // Statuses start at 0xFFFF, which is none of the expected codes, so an entry the driver leaves
    // unwritten fails the check.
    std::vector<SQLUSMALLINT> status(kSets, 0xFFFF), ops(kSets, SQL_PARAM_PROCEED);
    std::vector<std::string> want;
    for (SQLULEN k = 0; k < kSets; ++k) {
        ids[k] = static_cast<int32_t>(k);
        const std::string name = "n'" + std::to_string(k) + "\\${x}";
        std::memcpy(&names[k * 32], name.c_str(), name.size() + 1);
        // Every seventh set from 3 on has a NULL name although its slot holds text, so the
        // indicator has to win over the buffer.
        name_ind[k] = k % 7 == 3 ? SQL_NULL_DATA : SQL_NTS;
        // Always writes two decimals, so 5 gives 5.05 and 123 gives 123.23. With the column at
        // DECIMAL(18,2), the text read back can be compared as it stands.
        std::snprintf(&amounts[k * 24], 24, "%llu.%02llu", static_cast<unsigned long long>(k),
                      static_cast<unsigned long long>(k % 100));
    }
    std::snprintf(&amounts[17 * 24], 24, "not a number");  // refused before sending
    ops[42] = SQL_PARAM_IGNORE;
    // Leaves out the refused set 17 and the ignored set 42, so 498 rows should reach the table.
    for (SQLULEN k = 0; k < kSets; ++k) {
        if (k == 17 || k == 42) continue;
        char amount[32];
        std::snprintf(amount, sizeof amount, "%s", &amounts[k * 24]);
        want.push_back(std::to_string(k) + "|" + (name_ind[k] == SQL_NULL_DATA ? "NULL" : &names[k * 32]) + "|" + amount);
    }
    Stmt s(*conn_);
    SQLULEN processed = 0;
    // The set count is passed by value inside the pointer argument. The three attributes after it
    // take addresses that the driver uses during execution, so those arrays and processed must
    // stay alive until then.
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(kSets), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_OPERATION_PTR, ops.data(), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, ids.data(), 0, nullptr),
              SQL_SUCCESS);
    // The buffer length of 32 is also the distance from one set's name to the next. It has to
    // match the slot width used when filling names.
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 31, 0, names.data(), 32, name_ind.data()),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 3, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_DECIMAL, 18, 2, amounts.data(), 24,
                               amount_ind.data()),
              SQL_SUCCESS);
    ASSERT_EQ(s.exec("INSERT INTO " + table_ + " VALUES (?, ?, ?)"), SQL_SUCCESS_WITH_INFO) << s.diag().text;
    const auto d = zyl::test::diags(SQL_HANDLE_STMT, s);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].state, "22018");
    SQLLEN row = 0;
    // ODBC numbers the sets from 1, so the bad set at index 17 is reported as row 18.
    ASSERT_EQ(SQLGetDiagField(SQL_HANDLE_STMT, s, 1, SQL_DIAG_ROW_NUMBER, &row, 0, nullptr), SQL_SUCCESS);
    EXPECT_EQ(row, 18);
    // ODBC counts a set that ended in an error as processed, so the one missing from the 500 is
    // set 42, which was ignored.
    EXPECT_EQ(processed, kSets - 1);
    for (SQLULEN k = 0; k < kSets; ++k) {
        const SQLUSMALLINT expect = k == 17 ? SQL_PARAM_ERROR : k == 42 ? SQL_PARAM_UNUSED : SQL_PARAM_SUCCESS;
        ASSERT_EQ(status[k], expect) << "set " << k;
    }
    std::vector<std::string> got = rows();
    // std::stoi stops at the first |, so the rows are ordered by numeric id, in which 10 follows
    // 9, just as in rows().
    std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
        return std::stoi(a) < std::stoi(b);
    });
    EXPECT_EQ(got, want);
}

TEST_F(ParamArrays, RowWiseSetsWithABindOffsetAndAServerRefusal) {
    // In row-wise binding a set is one struct with its values and their indicators. The driver
    // steps by sizeof(row) from set to set, padding included.
    struct row {
        int64_t id;
        SQLLEN id_ind;
        char name[16];
        SQLLEN name_ind;
    };
    // Two arrays of rows; the bind offset moves from the first to the second.
    std::vector<row> rows_a(4), rows_b(4);
    for (int k = 0; k < 4; ++k) {
        rows_a[k] = row{k, 0, {}, SQL_NTS};
        std::snprintf(rows_a[k].name, sizeof rows_a[k].name, "a%d", k);
        rows_b[k] = row{10 + k, 0, {}, SQL_NTS};
        std::snprintf(rows_b[k].name, sizeof rows_b[k].name, "b%d", k);
    }
    // Out of the INT column's range: the server refuses this one row.
    rows_b[2].id = 1LL << 40;
    Stmt s(*conn_);
    std::vector<SQLUSMALLINT> status(4);
    // The driver reads offset through its pointer at each execute, so changing this variable is
    // enough to move all the bindings.
    SQLULEN offset = 0;
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(4), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_BIND_TYPE, reinterpret_cast<SQLPOINTER>(sizeof(row)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_BIND_OFFSET_PTR, &offset, 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0), SQL_SUCCESS);
    // Only the first element is bound. The address for set k is the bound address plus offset plus
    // k * sizeof(row), for indicators as well as values.
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SBIGINT, SQL_BIGINT, 19, 0, &rows_a[0].id, 0,
                               &rows_a[0].id_ind),
              SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 2, SQL_PARAM_INPUT, SQL_C_CHAR, SQL_VARCHAR, 15, 0, rows_a[0].name, 16,
                               &rows_a[0].name_ind),
              SQL_SUCCESS);
    ASSERT_EQ(SQLPrepare(s, sql("INSERT INTO " + table_ + " (id, name) VALUES (?, ?)"), SQL_NTS), SQL_SUCCESS);
    // Executed again without closing the result the server gives an INSERT.
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS) << s.diag().text;
    // The distance in bytes between the two arrays. Added to the address of rows_a[0].id it gives
    // rows_b[0].id, and the same holds for the other bound fields, so nothing is bound again.
    offset = reinterpret_cast<char*>(rows_b.data()) - reinterpret_cast<char*>(rows_a.data());
    // The id is bound as BIGINT, so 1 << 40 is a valid parameter and fails only against the INT
    // column. The other three sets must still be stored.
    ASSERT_EQ(SQLExecute(s), SQL_SUCCESS_WITH_INFO) << s.diag().text;
    EXPECT_EQ(status, (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_ERROR,
                                                  SQL_PARAM_SUCCESS}));
    // Id 12 is the refused row. The amount is NULL throughout because the INSERT names only id and
    // name.
    EXPECT_EQ(rows(), (std::vector<std::string>{"0|a0|NULL", "1|a1|NULL", "2|a2|NULL", "3|a3|NULL", "10|b0|NULL",
                                                "11|b1|NULL", "13|b3|NULL"}));
}

TEST_F(ParamArrays, OtherStatementsRunOncePerSet) {
    Stmt s(*conn_);
    // An INSERT fed by SELECT ? has no VALUES list that could hold several sets, yet it must still
    // give one row and one status for each of the three ids.
    int32_t ids[3] = {7, 8, 9};
    std::vector<SQLUSMALLINT> status(3);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAMSET_SIZE, reinterpret_cast<SQLPOINTER>(3), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetStmtAttr(s, SQL_ATTR_PARAM_STATUS_PTR, status.data(), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLBindParameter(s, 1, SQL_PARAM_INPUT, SQL_C_SLONG, SQL_INTEGER, 10, 0, ids, 0, nullptr), SQL_SUCCESS);
    ASSERT_EQ(s.exec("INSERT INTO " + table_ + " (id) SELECT ?"), SQL_SUCCESS) << s.diag().text;
    EXPECT_EQ(status, (std::vector<SQLUSMALLINT>{SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS, SQL_PARAM_SUCCESS}));
    EXPECT_EQ(rows(), (std::vector<std::string>{"7|NULL|NULL", "8|NULL|NULL", "9|NULL|NULL"}));
}

}  // namespace
