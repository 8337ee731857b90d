// Numeric targets: integers of every width and sign, SQL_C_BIT, SQL_C_FLOAT,
// SQL_C_DOUBLE and SQL_C_NUMERIC, the number parser, and their independence
// from the process locale.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "utils/c_type_size.h"
#include "utils/type_converter.h"

namespace {

// The fill pattern is non-zero, so even a stored zero shows up as a change. Only a write of the
// same byte value would go unnoticed.
constexpr unsigned char GUARD = 0xA5;
constexpr size_t PAD = 16;

// A target of `size` bytes with guard bytes on both sides.
struct guarded {
    std::vector<unsigned char> bytes;
    size_t size;
    // The buffer holds the target and 16 bytes on each side: for a 4-byte target that is 36 bytes,
    // with the target at offsets 16 to 19 and the rear guard at 20 to 35.
    explicit guarded(size_t n) : bytes(n + 2 * PAD, GUARD), size(n) {}
    // An offset of 16 keeps whatever alignment the vector's buffer has, up to 16 bytes, so the
    // converters get a target aligned like the start of the buffer.
    void* data() { return bytes.data() + PAD; }
    // Checks the front and rear guards in one pass and leaves out the target itself, so it holds
    // after a successful store as well as after a failure.
    bool guards_intact() const {
        for (size_t i = 0; i < PAD; ++i) {
            if (bytes[i] != GUARD || bytes[PAD + size + i] != GUARD) return false;
        }
        return true;
    }
    // Stricter than guards_intact(): the target bytes must also still hold the fill, so this is
    // only meaningful after a conversion that was meant to store nothing.
    bool untouched() const {
        for (unsigned char b : bytes) {
            if (b != GUARD) return false;
        }
        return true;
    }
};

// Maps the detailed outcome to the plain return code: 0 stays 0, 1 and 2 (a value was stored, with
// a notice) become 1, and anything higher becomes -1. The same split at 2 decides throughout these
// tests whether a target may be read.
int expected_return(int outcome) {
    return outcome == 0 ? 0 : outcome <= 2 ? 1 : -1;
}

// Runs one conversion into a guarded target of `width` bytes and checks the
// return code, the outcome, the guards, and that a failure leaves the
// target and the length untouched.
void run(spark_type type, const char* text, SQLSMALLINT c_type, size_t width, int outcome,
         guarded& g, SQLLEN* len) {
    // This and the odd starting length are values no case expects, so a conversion that forgets to
    // report its outcome, or writes a length on failure, is caught.
    int got = -99;
    *len = -12345;
    const int rc = convert_value_ex(type, text, -1, c_type, g.data(), 0, len, &got);
    EXPECT_EQ(got, outcome);
    EXPECT_EQ(rc, expected_return(outcome));
    EXPECT_TRUE(g.guards_intact());
    // From 3 upwards nothing may be stored. A caller that reuses its buffers then still finds the
    // old contents, not half of a new value.
    if (outcome > 2) {
        EXPECT_EQ(*len, -12345) << "length written on failure";
        EXPECT_TRUE(g.untouched()) << "target written on failure";
    } else {
        // On success the length is the full width of the C type, whatever the length of the text:
        // "7" into a 4-byte integer reports 4.
        EXPECT_EQ(*len, static_cast<SQLLEN>(width));
    }
}

// ---------------------------------------------------------------------------
// Integer targets

struct integer_case {
    const char* text;
    SQLSMALLINT c_type;
    // In these cases 0 means stored exactly, 2 means stored with a non-zero fraction dropped, 3
    // means a number the target can't hold, and 4 means the text is not a number.
    int outcome;
    int64_t value;  // two's complement image; only the target's width counts
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// integer_case. Without it a failing case would be shown as raw bytes.
void PrintTo(const integer_case& c, std::ostream* os) {
    *os << "\"" << c.text << "\" -> C type " << c.c_type;
}

class IntegerTargets : public ::testing::TestWithParam<integer_case> {};

TEST_P(IntegerTargets, Convert) {
    const integer_case& c = GetParam();
    // The width comes from the library's own size table, so the length and guard checks in run()
    // also tie that table to what the converter really writes.
    const size_t width = conv_c_type_size(c.c_type);
    guarded g(width);
    SQLLEN len;
    run(SPARK_TYPE_STRING, c.text, c.c_type, width, c.outcome, g, &len);
    // After a failure the target still holds guard bytes, so there is no value to compare.
    if (c.outcome <= 2) {
        // Comparing the first `width` bytes of a 64-bit value relies on little-endian order, where
        // the low bytes come first. For -128 and a 1-byte target only the byte 0x80 is compared.
        EXPECT_EQ(std::memcmp(g.data(), &c.value, width), 0)
            << "stored value differs from " << c.value;
    }
}

// The minimum can't be written as a plain literal: 9223372036854775808 doesn't fit a signed 64-bit
// integer, and the minus sign is applied only afterwards.
const int64_t I64_MIN = std::numeric_limits<int64_t>::min();

// Most limits come as a pair, the last value that fits and the first that doesn't. "-0" is
// accepted by unsigned targets while "-1" is out of range, so the sign alone must not decide. The
// largest unsigned 64-bit value is expected as -1, which has the same 64 bits. The long run of
// leading zeros before 42 shows that range depends on the value and not on the count of digits.
INSTANTIATE_TEST_SUITE_P(
    Boundaries, IntegerTargets,
    ::testing::Values(
        // signed 8-bit
        integer_case{"127", SQL_C_STINYINT, 0, 127}, integer_case{"128", SQL_C_STINYINT, 3, 0},
        integer_case{"-128", SQL_C_STINYINT, 0, -128}, integer_case{"-129", SQL_C_STINYINT, 3, 0},
        integer_case{"127", SQL_C_TINYINT, 0, 127}, integer_case{"-128", SQL_C_TINYINT, 0, -128},
        integer_case{"128", SQL_C_TINYINT, 3, 0},
        // unsigned 8-bit
        integer_case{"255", SQL_C_UTINYINT, 0, 255}, integer_case{"256", SQL_C_UTINYINT, 3, 0},
        integer_case{"-1", SQL_C_UTINYINT, 3, 0}, integer_case{"-0", SQL_C_UTINYINT, 0, 0},
        // signed and unsigned 16-bit
        integer_case{"32767", SQL_C_SSHORT, 0, 32767}, integer_case{"32768", SQL_C_SSHORT, 3, 0},
        integer_case{"-32768", SQL_C_SSHORT, 0, -32768}, integer_case{"-32769", SQL_C_SSHORT, 3, 0},
        integer_case{"-32768", SQL_C_SHORT, 0, -32768}, integer_case{"32768", SQL_C_SHORT, 3, 0},
        integer_case{"65535", SQL_C_USHORT, 0, 65535}, integer_case{"65536", SQL_C_USHORT, 3, 0},
        integer_case{"-5", SQL_C_USHORT, 3, 0},
        // signed and unsigned 32-bit
        integer_case{"2147483647", SQL_C_SLONG, 0, 2147483647},
        integer_case{"2147483648", SQL_C_SLONG, 3, 0},
        integer_case{"-2147483648", SQL_C_SLONG, 0, -2147483648LL},
        integer_case{"-2147483649", SQL_C_SLONG, 3, 0},
        integer_case{"-2147483648", SQL_C_LONG, 0, -2147483648LL},
        integer_case{"2147483648", SQL_C_LONG, 3, 0},
        integer_case{"4294967295", SQL_C_ULONG, 0, 4294967295LL},
        integer_case{"4294967296", SQL_C_ULONG, 3, 0}, integer_case{"-0", SQL_C_ULONG, 0, 0},
        integer_case{"-1", SQL_C_ULONG, 3, 0},
        // signed and unsigned 64-bit
        integer_case{"9223372036854775807", SQL_C_SBIGINT, 0, 9223372036854775807LL},
        integer_case{"9223372036854775808", SQL_C_SBIGINT, 3, 0},
        integer_case{"-9223372036854775808", SQL_C_SBIGINT, 0, I64_MIN},
        integer_case{"-9223372036854775809", SQL_C_SBIGINT, 3, 0},
        integer_case{"18446744073709551615", SQL_C_UBIGINT, 0, -1},
        integer_case{"18446744073709551616", SQL_C_UBIGINT, 3, 0},
        integer_case{"99999999999999999999999", SQL_C_UBIGINT, 3, 0},
        integer_case{"-1", SQL_C_UBIGINT, 3, 0},
        integer_case{"000000000000000000000000000042", SQL_C_SBIGINT, 0, 42}));

// Range is judged after the fraction is cut off: "127.9" fits a signed byte as 127 with outcome 2,
// and "-0.5" fits an unsigned target as 0. "1.8446744073709552e19" is the double 2^64, one past
// the unsigned range, so it gives 3. Infinity and nan are recognised as numbers without an integer
// value and give 3, while malformed texts give 4. Words such as "no" belong to the bit target
// alone.
INSTANTIATE_TEST_SUITE_P(
    Forms, IntegerTargets,
    ::testing::Values(
        integer_case{"12.7", SQL_C_SLONG, 2, 12}, integer_case{"-12.7", SQL_C_SLONG, 2, -12},
        integer_case{"12.000", SQL_C_SLONG, 0, 12}, integer_case{"12.", SQL_C_SLONG, 0, 12},
        integer_case{".5", SQL_C_SLONG, 2, 0}, integer_case{"-0.5", SQL_C_ULONG, 2, 0},
        integer_case{"+7", SQL_C_SLONG, 0, 7}, integer_case{"  42  ", SQL_C_SLONG, 0, 42},
        integer_case{"\t42\n", SQL_C_SLONG, 0, 42}, integer_case{"127.9", SQL_C_STINYINT, 2, 127},
        integer_case{"255.5", SQL_C_UTINYINT, 2, 255},
        integer_case{"18446744073709551615.5", SQL_C_UBIGINT, 2, -1},
        // exponent notation goes through the double value
        integer_case{"1e3", SQL_C_SLONG, 0, 1000}, integer_case{"1.5e1", SQL_C_SLONG, 0, 15},
        integer_case{"1.55e1", SQL_C_SLONG, 2, 15}, integer_case{"-2.5E0", SQL_C_SLONG, 2, -2},
        integer_case{"1e-3", SQL_C_SLONG, 2, 0}, integer_case{"-1e-3", SQL_C_ULONG, 2, 0},
        integer_case{"3e9", SQL_C_SLONG, 3, 0},
        integer_case{"1e19", SQL_C_UBIGINT, 0, static_cast<int64_t>(10000000000000000000ULL)},
        integer_case{"1.8446744073709552e19", SQL_C_UBIGINT, 3, 0},
        integer_case{"-9.223372036854775808e18", SQL_C_SBIGINT, 0, I64_MIN},
        integer_case{"1e400", SQL_C_SBIGINT, 3, 0}, integer_case{"inf", SQL_C_SLONG, 3, 0},
        integer_case{"-Infinity", SQL_C_SLONG, 3, 0}, integer_case{"nan", SQL_C_SLONG, 3, 0},
        // the words true and false
        integer_case{"true", SQL_C_SLONG, 0, 1}, integer_case{"FALSE", SQL_C_SLONG, 0, 0},
        integer_case{" True ", SQL_C_UTINYINT, 0, 1},
        // refused texts
        integer_case{"0x10", SQL_C_SLONG, 4, 0}, integer_case{"-0X1f", SQL_C_SLONG, 4, 0},
        integer_case{"", SQL_C_SLONG, 4, 0}, integer_case{"   ", SQL_C_SLONG, 4, 0},
        integer_case{"abc", SQL_C_SLONG, 4, 0}, integer_case{"12abc", SQL_C_SLONG, 4, 0},
        integer_case{"1 2", SQL_C_SLONG, 4, 0}, integer_case{"--1", SQL_C_SLONG, 4, 0},
        integer_case{"+-1", SQL_C_SLONG, 4, 0}, integer_case{".", SQL_C_SLONG, 4, 0},
        integer_case{"-", SQL_C_SLONG, 4, 0}, integer_case{"1e", SQL_C_SLONG, 4, 0},
        integer_case{"1,5", SQL_C_SLONG, 4, 0}, integer_case{"infinit", SQL_C_SLONG, 4, 0},
        integer_case{"nan(1)", SQL_C_SLONG, 4, 0}, integer_case{"no", SQL_C_SLONG, 4, 0},
        integer_case{"1.2.3", SQL_C_SLONG, 4, 0}));

// ---------------------------------------------------------------------------
// SQL_C_BIT

struct bit_case {
    const char* text;
    int outcome;
    // Compared only when the outcome is 2 or lower; the refused cases carry 0 as a filler.
    uint8_t value;
};

void PrintTo(const bit_case& c, std::ostream* os) {
    *os << "\"" << c.text << "\"";
}

class BitTarget : public ::testing::TestWithParam<bit_case> {};

TEST_P(BitTarget, Convert) {
    const bit_case& c = GetParam();
    guarded g(1);
    SQLLEN len;
    // A bit target is one byte wide, so the guards directly around that byte catch a converter
    // that stores a wider integer.
    run(SPARK_TYPE_STRING, c.text, SQL_C_BIT, 1, c.outcome, g, &len);
    if (c.outcome <= 2) {
        EXPECT_EQ(*static_cast<uint8_t*>(g.data()), c.value);
    }
}

// Words match in any letter case and with blanks around them, but only as a whole: "t" and "true"
// are accepted, "tru" is not, and "o" is refused because it could start either "on" or "off".
INSTANTIATE_TEST_SUITE_P(
    Words, BitTarget,
    ::testing::Values(bit_case{"true", 0, 1}, bit_case{"TRUE", 0, 1}, bit_case{"false", 0, 0},
                      bit_case{"t", 0, 1}, bit_case{"F", 0, 0}, bit_case{"YES", 0, 1},
                      bit_case{"no", 0, 0}, bit_case{"y", 0, 1}, bit_case{"N", 0, 0},
                      bit_case{"on", 0, 1}, bit_case{"Off", 0, 0}, bit_case{"  yes \t", 0, 1},
                      bit_case{"maybe", 4, 0}, bit_case{"", 4, 0}, bit_case{"  ", 4, 0},
                      bit_case{"ye", 4, 0}, bit_case{"tru", 4, 0}, bit_case{"o", 4, 0}));

// Numbers from 0 up to but not including 2 are accepted, and a fraction is cut off with outcome 2.
// Unlike the integer targets, the sign is judged before the cut: "-0.5" gives 3 here, not 0. The
// long decimals need the exact digits: as a double, 1.99999999999999999999 becomes 2 and would be
// refused, and 1.00000000000000000001 becomes 1 and would lose its truncation notice.
INSTANTIATE_TEST_SUITE_P(
    Numbers, BitTarget,
    ::testing::Values(bit_case{"0", 0, 0}, bit_case{"1", 0, 1}, bit_case{"-0", 0, 0},
                      bit_case{"1.0", 0, 1}, bit_case{"0.000", 0, 0}, bit_case{"1.5", 2, 1},
                      bit_case{"0.5", 2, 0}, bit_case{"1.999", 2, 1}, bit_case{"2", 3, 0},
                      bit_case{"-1", 3, 0}, bit_case{"-0.5", 3, 0}, bit_case{"10", 3, 0},
                      bit_case{"1e0", 0, 1}, bit_case{"5e-1", 2, 0}, bit_case{"2e0", 3, 0},
                      bit_case{"-1e-9", 3, 0}, bit_case{"nan", 3, 0}, bit_case{"inf", 3, 0},
                      bit_case{"99999999999999999999999", 3, 0},
                      // exact decimal comparison, not the rounded double
                      bit_case{"1.00000000000000000001", 2, 1},
                      bit_case{"1.99999999999999999999", 2, 1}, bit_case{"0x1", 4, 0}));

// ---------------------------------------------------------------------------
// SQL_C_FLOAT and SQL_C_DOUBLE

enum class fp { value, nan, pos_inf, neg_inf };

struct float_case {
    const char* text;
    SQLSMALLINT c_type;
    int outcome;
    // Always held as a double; for SQL_C_FLOAT it is narrowed just before the comparison. It
    // counts only when kind is fp::value and the conversion succeeds.
    double value;
    // Selects how the result is checked. A nan compares unequal even to itself, so it can't be
    // listed as an expected value and needs its own test.
    fp kind;
};

void PrintTo(const float_case& c, std::ostream* os) {
    *os << "\"" << c.text << "\" -> C type " << c.c_type;
}

class FloatTargets : public ::testing::TestWithParam<float_case> {};

TEST_P(FloatTargets, Convert) {
    const float_case& c = GetParam();
    const size_t width = c.c_type == SQL_C_FLOAT ? 4 : 8;
    guarded g(width);
    SQLLEN len;
    run(SPARK_TYPE_DOUBLE, c.text, c.c_type, width, c.outcome, g, &len);
    // Failed conversions leave guard bytes in the target, which would read back as a meaningless
    // number.
    if (c.outcome > 2) return;
    double got;
    if (width == 4) {
        float f;
        // The target is a raw byte buffer, so the bytes are copied into a real float instead of
        // being read through a cast pointer.
        std::memcpy(&f, g.data(), 4);
        // Widening a float to a double is exact and keeps nan and infinity, so both widths can
        // share the checks below.
        got = f;
    } else {
        std::memcpy(&got, g.data(), 8);
    }
    switch (c.kind) {
        case fp::nan:
            EXPECT_TRUE(std::isnan(got));
            break;
        case fp::pos_inf:
            EXPECT_TRUE(std::isinf(got) && got > 0);
            break;
        case fp::neg_inf:
            EXPECT_TRUE(std::isinf(got) && got < 0);
            break;
        case fp::value:
            if (width == 4) {
                // The expected double has to be rounded to float first: a value such as 3.25 is
                // exact in both types, but most decimals are not and would differ from the stored
                // float.
                EXPECT_EQ(static_cast<float>(got), static_cast<float>(c.value));
            } else {
                EXPECT_EQ(got, c.value);  // correctly rounded, bit for bit
            }
            break;
    }
}

// Overflow and underflow are treated differently: "1e400" is refused with 3, while "1e-400" is
// stored as 0 with outcome 0. A written "inf" is a legitimate value and succeeds. Hexadecimal
// forms are refused although strtod takes them. For float, 3.4028235677973362e38 still rounds down
// to the largest float, and the next double, ...366e38, lies halfway to 2^128 and rounds to
// infinity, so it gives 3.
INSTANTIATE_TEST_SUITE_P(
    Values, FloatTargets,
    ::testing::Values(
        float_case{"3.25", SQL_C_DOUBLE, 0, 3.25, fp::value},
        float_case{"-0.1", SQL_C_DOUBLE, 0, -0.1, fp::value},
        float_case{"  1e3 ", SQL_C_DOUBLE, 0, 1000.0, fp::value},
        float_case{"+.5", SQL_C_DOUBLE, 0, 0.5, fp::value},
        float_case{"5.", SQL_C_DOUBLE, 0, 5.0, fp::value},
        float_case{"2.2250738585072011e-308", SQL_C_DOUBLE, 0, 2.2250738585072011e-308, fp::value},
        float_case{"4.9e-324", SQL_C_DOUBLE, 0, 4.9e-324, fp::value},
        float_case{"1e-400", SQL_C_DOUBLE, 0, 0.0, fp::value},
        float_case{"1.7976931348623157e308", SQL_C_DOUBLE, 0, 1.7976931348623157e308, fp::value},
        float_case{"0.1000000000000000055511151231257827021181583404541015625", SQL_C_DOUBLE, 0,
                   0.1, fp::value},
        float_case{"123456789012345678901234567890", SQL_C_DOUBLE, 0,
                   123456789012345678901234567890.0, fp::value},
        float_case{"true", SQL_C_DOUBLE, 0, 1.0, fp::value},
        float_case{"1e400", SQL_C_DOUBLE, 3, 0, fp::value},
        float_case{"-1e400", SQL_C_DOUBLE, 3, 0, fp::value},
        float_case{"1.8e308", SQL_C_DOUBLE, 3, 0, fp::value},
        float_case{"3.5e38", SQL_C_DOUBLE, 0, 3.5e38, fp::value},
        float_case{"nan", SQL_C_DOUBLE, 0, 0, fp::nan},
        float_case{"-NaN", SQL_C_DOUBLE, 0, 0, fp::nan},
        float_case{"inf", SQL_C_DOUBLE, 0, 0, fp::pos_inf},
        float_case{"-Infinity", SQL_C_DOUBLE, 0, 0, fp::neg_inf},
        float_case{"0x1p3", SQL_C_DOUBLE, 4, 0, fp::value},
        float_case{"1,5", SQL_C_DOUBLE, 4, 0, fp::value},
        float_case{"", SQL_C_DOUBLE, 4, 0, fp::value},
        float_case{"infinityy", SQL_C_DOUBLE, 4, 0, fp::value},
        float_case{"1e5x", SQL_C_DOUBLE, 4, 0, fp::value},
        // float: the overflow threshold is the smallest value that rounds
        // to a float infinity
        float_case{"3.25", SQL_C_FLOAT, 0, 3.25, fp::value},
        float_case{"3.4028234663852886e38", SQL_C_FLOAT, 0, 3.4028234663852886e38, fp::value},
        float_case{"3.4028235677973362e38", SQL_C_FLOAT, 0, 3.4028234663852886e38, fp::value},
        float_case{"3.4028235677973366e38", SQL_C_FLOAT, 3, 0, fp::value},
        float_case{"-3.4028235677973366e38", SQL_C_FLOAT, 3, 0, fp::value},
        float_case{"3.5e38", SQL_C_FLOAT, 3, 0, fp::value},
        float_case{"1e400", SQL_C_FLOAT, 3, 0, fp::value},
        float_case{"1e-50", SQL_C_FLOAT, 0, 0.0, fp::value},
        float_case{"inf", SQL_C_FLOAT, 0, 0, fp::pos_inf},
        float_case{"-inf", SQL_C_FLOAT, 0, 0, fp::neg_inf},
        float_case{"NAN", SQL_C_FLOAT, 0, 0, fp::nan}));

// ---------------------------------------------------------------------------
// SQL_C_NUMERIC

struct numeric_case {
    const char* text;
    int outcome;
    // 1 stands for zero or positive and 0 for negative, as in the ODBC numeric structure. For
    // failing cases it is not looked at.
    uint8_t sign;
    const char* magnitude;  // decimal digits of the expected 128-bit magnitude
};

void PrintTo(const numeric_case& c, std::ostream* os) {
    *os << "\"" << c.text << "\"";
}

// Builds the expected value digit by digit, since the language has no 128-bit literals. It does no
// checking: the input must be digits only and small enough for 128 bits, which 38 digits are
// (10^38 is below 2^128). An empty string gives 0.
unsigned __int128 decimal128(const char* digits) {
    unsigned __int128 v = 0;
    for (const char* p = digits; *p; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    return v;
}

class NumericTarget : public ::testing::TestWithParam<numeric_case> {};

TEST_P(NumericTarget, Convert) {
    const numeric_case& c = GetParam();
    guarded g(sizeof(SQL_NUMERIC_STRUCT));
    SQLLEN len;
    // 19 is the size of the packed structure: one byte each for precision, scale and sign, and 16
    // for the magnitude. The guards sit at sizeof(SQL_NUMERIC_STRUCT), so the two have to agree.
    run(SPARK_TYPE_DECIMAL, c.text, SQL_C_NUMERIC, 19, c.outcome, g, &len);
    if (c.outcome > 2) return;
    SQL_NUMERIC_STRUCT n;
    std::memcpy(&n, g.data(), sizeof n);
    // Without a descriptor the result has the full precision of 38 and scale 0, which is why any
    // non-zero fraction is dropped with outcome 2.
    EXPECT_EQ(n.precision, 38);
    EXPECT_EQ(n.scale, 0);
    EXPECT_EQ(n.sign, c.sign);
    unsigned __int128 expected = decimal128(c.magnitude);
    // The magnitude is stored lowest byte first, so the expected value is consumed from its low
    // end. 1500 is 0x05DC and gives val[0] = 0xDC and val[1] = 0x05.
    for (int i = 0; i < 16; ++i) {
        EXPECT_EQ(n.val[i], static_cast<uint8_t>(expected & 0xFF)) << "byte " << i;
        expected >>= 8;
    }
}

// The limit is 38 decimal digits, not 128 bits: 10^38 written out has 39 digits and gives 3
// although it would fit the magnitude. Leading zeros don't count. A negative number cut to zero,
// such as "-0.5", gets the positive sign, so no negative zero is stored. Exponent forms take the
// digits of the nearest double, which is why "1e37" doesn't give a one followed by zeros.
INSTANTIATE_TEST_SUITE_P(
    Values, NumericTarget,
    ::testing::Values(numeric_case{"123.45", 2, 1, "123"}, numeric_case{"123", 0, 1, "123"},
                      numeric_case{"-123", 0, 0, "123"}, numeric_case{"-0.5", 2, 1, "0"},
                      numeric_case{"-0", 0, 1, "0"}, numeric_case{"0.000", 0, 1, "0"},
                      numeric_case{"true", 0, 1, "1"},
                      numeric_case{"18446744073709551616", 0, 1, "18446744073709551616"},
                      numeric_case{"99999999999999999999999999999999999999", 0, 1,
                                   "99999999999999999999999999999999999999"},
                      numeric_case{"-00099999999999999999999999999999999999999.9", 2, 0,
                                   "99999999999999999999999999999999999999"},
                      numeric_case{"100000000000000000000000000000000000000", 3, 0, ""},
                      numeric_case{"1.5e3", 0, 1, "1500"}, numeric_case{"1.55e1", 2, 1, "15"},
                      numeric_case{"-2.5e0", 2, 0, "2"}, numeric_case{"-1e-5", 2, 1, "0"},
                      numeric_case{"1e37", 0, 1, "9999999999999999538762658202121142272"},
                      numeric_case{"9.9e37", 0, 1, "98999999999999993426744560981400092672"},
                      // the double nearest 1e38 prints with 38 digits; the next one up
                      // with 39
                      numeric_case{"1e38", 0, 1, "99999999999999997748809823456034029568"},
                      numeric_case{"1.0000000000000001e38", 3, 0, ""},
                      numeric_case{"1e300", 3, 0, ""}, numeric_case{"nan", 3, 0, ""},
                      numeric_case{"-inf", 3, 0, ""}, numeric_case{"12x", 4, 0, ""},
                      numeric_case{"", 4, 0, ""}));

// Calls the converter without convert_value_ex, so the result is the outcome itself and not the
// mapped return code. This TEST can share its name with the fixture because the parameterised
// suite is registered with the prefix "Values/".
TEST(NumericTarget, DirectEntryReportsLength) {
    SQL_NUMERIC_STRUCT n;
    SQLLEN len = 0;
    EXPECT_EQ(conv_to_numeric("42.5", &n, &len), 2);
    EXPECT_EQ(len, 19);
    EXPECT_EQ(n.val[0], 42);
    // A null text is a failure of its own, with outcome 8, and not the 4 used for text that is not
    // a number.
    EXPECT_EQ(conv_to_numeric(nullptr, &n, &len), 8);
}

// A precision and scale from the application's descriptor record.
struct scaled_numeric_case {
    const char* text;
    // Precision must be 1 to 38 and scale no larger than precision;
    // RefusesAnInconsistentPrecisionOrScale covers the values outside that.
    int precision, scale;
    int outcome;
    uint8_t sign;
    // The unscaled digits, that is the value times 10^scale: 12345.67 at scale 2 is "1234567".
    const char* magnitude;
};

void PrintTo(const scaled_numeric_case& c, std::ostream* os) {
    *os << "\"" << c.text << "\" (" << c.precision << "," << c.scale << ")";
}

class ScaledNumericTarget : public ::testing::TestWithParam<scaled_numeric_case> {};

TEST_P(ScaledNumericTarget, Convert) {
    const scaled_numeric_case& c = GetParam();
    SQL_NUMERIC_STRUCT n;
    // The fill makes a field that the converter leaves unset differ from the small values expected
    // for precision, scale and sign.
    std::memset(&n, 0xAB, sizeof n);
    SQLLEN len = -7;
    // This has to be an ASSERT: the checks below read the structure, which is filled only if the
    // outcome is the expected one.
    ASSERT_EQ(conv_to_numeric_scaled(c.text, c.precision, c.scale, &n, &len), c.outcome);
    // On failure the length must keep its starting value of -7, so the caller can't take an old
    // structure for a new result.
    if (c.outcome > CONV_FRACTION_TRUNCATED) {
        EXPECT_EQ(len, -7);
        return;
    }
    EXPECT_EQ(len, 19);
    EXPECT_EQ(n.precision, c.precision);
    EXPECT_EQ(n.scale, c.scale);
    EXPECT_EQ(n.sign, c.sign);
    unsigned __int128 got = 0;
    // The highest index holds the most significant byte, so the loop runs downwards and shifts
    // each byte in from the right.
    for (int i = SQL_MAX_NUMERIC_LEN - 1; i >= 0; --i) got = (got << 8) | n.val[i];
    EXPECT_TRUE(got == decimal128(c.magnitude));
}

// The digits needed are those before the point plus the scale. 12345.6789 at scale 6 needs 5 + 6 =
// 11 and gives 3 for precision 10; at scale 2 it keeps 1234567 and reports the lost 89. A missing
// fraction is padded with zeros, and dropped zeros lose nothing: "7.500" at scale 1 is 75 with
// outcome 0. "1.5e3" at scale 2 is 150000, which just fits precision 6. Here "nan" gives 4, while
// the unscaled conversion gives 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaledNumericTarget,
    ::testing::Values(scaled_numeric_case{"-12345.6789", 10, 4, 0, 0, "123456789"},
                      scaled_numeric_case{"-12345.6789", 10, 2, 2, 0, "1234567"},
                      scaled_numeric_case{"-12345.6789", 10, 6, 3, 0, ""},
                      scaled_numeric_case{"12345.6789", 38, 8, 0, 1, "1234567890000"},
                      scaled_numeric_case{"7.500", 3, 1, 0, 1, "75"},
                      scaled_numeric_case{"-0.004", 5, 2, 2, 1, "0"},  // no negative zero
                      scaled_numeric_case{"000123.4", 4, 1, 0, 1, "1234"},
                      scaled_numeric_case{".5", 1, 1, 0, 1, "5"},
                      scaled_numeric_case{" 42 ", 2, 0, 0, 1, "42"},
                      scaled_numeric_case{"1.5e3", 6, 2, 0, 1, "150000"},
                      scaled_numeric_case{"-1.25E-1", 4, 3, 0, 0, "125"},
                      scaled_numeric_case{"1e-9", 10, 2, 2, 1, "0"},
                      scaled_numeric_case{"1e300", 38, 0, 3, 0, ""},
                      scaled_numeric_case{"99999999999999999999999999999999999999", 38, 0, 0, 1,
                                          "99999999999999999999999999999999999999"},
                      scaled_numeric_case{"99999999999999999999999999999999999999", 38, 1, 3, 0, ""},
                      scaled_numeric_case{"1.", 3, 2, 0, 1, "100"}, scaled_numeric_case{"abc", 5, 0, 4, 0, ""},
                      scaled_numeric_case{"1e", 5, 0, 4, 0, ""}, scaled_numeric_case{"-", 5, 0, 4, 0, ""},
                      scaled_numeric_case{"1.2.3", 5, 0, 4, 0, ""}, scaled_numeric_case{"nan", 5, 0, 4, 0, ""}));

// The text "1" is valid throughout, so each refusal is due to the arguments: precision below 1,
// precision above 38, scale above precision, and a null text.
TEST(ScaledNumericTarget, RefusesAnInconsistentPrecisionOrScale) {
    SQL_NUMERIC_STRUCT n;
    SQLLEN len = 0;
    EXPECT_EQ(conv_to_numeric_scaled("1", 0, 0, &n, &len), CONV_FAILED);
    EXPECT_EQ(conv_to_numeric_scaled("1", 39, 0, &n, &len), CONV_FAILED);
    EXPECT_EQ(conv_to_numeric_scaled("1", 5, 6, &n, &len), CONV_FAILED);
    EXPECT_EQ(conv_to_numeric_scaled(nullptr, 5, 0, &n, &len), CONV_FAILED);
}

// ---------------------------------------------------------------------------
// The number parser

TEST(ParseNumber, ExactFields) {
    parsed_number pn;
    // The integer part has 21 digits after its leading zeros and exceeds 2^64, about 1.8e19. The
    // parser still succeeds: it flags the overflow and offers the digits through
    // first_significant, so a target wider than 64 bits can use them.
    ASSERT_TRUE(conv_parse_number("  -000123456789012345678901.2500 ", &pn));
    EXPECT_TRUE(pn.exact);
    EXPECT_TRUE(pn.negative);
    EXPECT_TRUE(pn.integer_overflow);
    EXPECT_EQ(pn.significant_digits, 21);
    ASSERT_NE(pn.first_significant, nullptr);
    // The pointer and the count both skip the leading zeros, and the count ends at the decimal
    // point, so the digits are taken by length.
    EXPECT_EQ(std::string(pn.first_significant, 21), "123456789012345678901");
    EXPECT_TRUE(pn.fraction_nonzero);
    EXPECT_DOUBLE_EQ(pn.value, -123456789012345678901.25);
    EXPECT_FALSE(pn.special_text);

    // The same structure is reused on purpose: fraction_nonzero was true after the previous parse
    // and must be reset. Zero has no significant digits at all, not one.
    ASSERT_TRUE(conv_parse_number("0.000", &pn));
    EXPECT_TRUE(pn.exact);
    EXPECT_EQ(pn.significant_digits, 0);
    EXPECT_FALSE(pn.fraction_nonzero);
    EXPECT_EQ(pn.integer_magnitude, 0u);
}

TEST(ParseNumber, OtherForms) {
    parsed_number pn;
    ASSERT_TRUE(conv_parse_number("-1.5e2", &pn));
    // An exponent makes the parse inexact, so users of the result must work from value and not
    // from the integer fields.
    EXPECT_FALSE(pn.exact);
    EXPECT_TRUE(pn.negative);
    EXPECT_EQ(pn.value, -150.0);

    ASSERT_TRUE(conv_parse_number("1e999", &pn));
    EXPECT_TRUE(pn.double_overflow);
    // The digits stay exact even though the double overflows; the two flags are independent. The
    // string is a temporary that ends with this statement, so no pointer in pn may be followed
    // afterwards.
    ASSERT_TRUE(conv_parse_number(std::string(400, '9').c_str(), &pn));
    EXPECT_TRUE(pn.exact);
    EXPECT_TRUE(pn.double_overflow);

    ASSERT_TRUE(conv_parse_number("Inf", &pn));
    // This flag is what separates a written infinity from a number too large for a double: both
    // have no finite value, but only the second sets double_overflow.
    EXPECT_TRUE(pn.special_text);
    EXPECT_FALSE(pn.double_overflow);
    EXPECT_FALSE(conv_parse_number("nope", &pn));
    // The flag is also set when parsing fails, so it has to be valid after a false return.
    EXPECT_TRUE(pn.special_text);
    EXPECT_FALSE(conv_parse_number("0x1A", &pn));
    EXPECT_FALSE(conv_parse_number(nullptr, &pn));
}

TEST(ParseNumber, StrtodSpanStopsAtTheEnd) {
    const char text[] = "12.5e1 and more";
    const char* end = nullptr;
    // The second argument bounds the reading, not a terminator: four characters give 12.5, and two
    // more take in the exponent and give 125.
    EXPECT_EQ(conv_strtod_c(text, text + 4, &end), 12.5);
    EXPECT_EQ(end, text + 4);
    EXPECT_EQ(conv_strtod_c(text, text + 6, &end), 125.0);
    EXPECT_EQ(end, text + 6);
    // If no number starts at the given position the result is 0 and end stays at the start. That
    // is how a caller tells this from a real zero.
    EXPECT_EQ(conv_strtod_c(text + 6, text + 15, &end), 0.0);
    EXPECT_EQ(end, text + 6);
    // Long spans go through the same path as short ones.
    std::string long_text = "1." + std::string(300, '0') + "1";
    // The last digit is far below double precision, so the value is 1, but end must still pass
    // over all 303 characters.
    EXPECT_EQ(conv_strtod_c(long_text.data(), long_text.data() + long_text.size(), &end), 1.0);
    EXPECT_EQ(end, long_text.data() + long_text.size());
    std::string huge = std::string(320, '9');
    // 320 nines are beyond the largest double, about 1.8e308. The result is infinity, and the
    // whole span still counts as read.
    EXPECT_TRUE(std::isinf(conv_strtod_c(huge.data(), huge.data() + huge.size(), &end)));
    EXPECT_EQ(end, huge.data() + huge.size());
}

// ---------------------------------------------------------------------------
// Random numeral-like texts: the integer and double targets agree with the
// number parser and with strtod in the "C" locale.

// The integer and double targets give `text` the outcome and value the
// number parser and strtod in the "C" locale give it.
void expect_agrees_with_parser(const std::string& text) {
    parsed_number pn;
    const bool parsed = conv_parse_number(text.c_str(), &pn);

    int64_t i64 = 0;
    int outcome = -1;
    SQLLEN len = 0;
    convert_value_ex(SPARK_TYPE_STRING, text.c_str(), -1, SQL_C_SBIGINT, &i64, 0, &len, &outcome);
    // Starts from "not a number"; the block below replaces it only if the parser accepted the
    // text.
    int want = 4;
    int64_t want_value = 0;
    if (parsed) {
        uint64_t m = 0;
        bool neg = false, lost = false, range = false;
        // Plain decimals use the parser's 64-bit integer fields, because a double can't hold every
        // integer above 2^53. Other forms have only the double value to go by.
        if (pn.exact) {
            range = pn.integer_overflow;
            m = pn.integer_magnitude;
            neg = pn.negative;
            lost = pn.fraction_nonzero;
        } else if (!std::isfinite(pn.value) ||
                   std::fabs(std::trunc(pn.value)) >= 18446744073709551616.0) {
            // This test comes before the conversion below, since casting nan, infinity or anything
            // from 2^64 upwards to uint64_t is undefined.
            range = true;
        } else {
            const double t = std::trunc(pn.value);
            m = static_cast<uint64_t>(std::fabs(t));
            neg = t < 0;
            lost = t != pn.value;
        }
        // The negative side reaches one further than the positive: a magnitude of 2^63 is allowed
        // with a minus sign only.
        if (!range && m != 0) range = neg ? m > 9223372036854775808ull : m > 9223372036854775807ull;
        // Range outranks a lost fraction: "9223372036854775808.5" is expected to give 3, not 2.
        want = range ? 3 : lost ? 2 : 0;
        // The negation is done in unsigned arithmetic, so a magnitude of 2^63 becomes the smallest
        // int64_t without signed overflow.
        want_value = m == 0 ? 0 : static_cast<int64_t>(neg ? 0 - m : m);
    }
    EXPECT_EQ(outcome, want) << "\"" << text << "\"";
    if (want <= 2) {
        EXPECT_EQ(i64, want_value) << "\"" << text << "\"";
    }

    double d = 0;
    convert_value_ex(SPARK_TYPE_STRING, text.c_str(), -1, SQL_C_DOUBLE, &d, 0, &len, &outcome);
    // A double target never reports a dropped fraction: rounding to the nearest double counts as
    // success, and only overflow gives 3.
    EXPECT_EQ(outcome, !parsed ? 4 : pn.double_overflow ? 3 : 0) << "\"" << text << "\"";
    if (parsed && !pn.double_overflow) {
        // strtod in the "C" locale over the trimmed text gives the same value.
        size_t b = text.find_first_not_of(" \t");
        // Space and tab are the only blanks the random generators produce. A text the parser
        // accepted has other characters too, so both searches find something.
        size_t e = text.find_last_not_of(" \t");
        const std::string core = text.substr(b, e - b + 1);
        char* end = nullptr;
        const double ref = std::strtod(core.c_str(), &end);
        // A nan can have many bit patterns, so only its being a nan is compared.
        if (std::isnan(ref)) {
            EXPECT_TRUE(std::isnan(d)) << text;
        } else {
            // Comparing bytes instead of values also tells -0.0 from 0.0, so "-0" must keep its
            // sign.
            EXPECT_EQ(std::memcmp(&d, &ref, sizeof d), 0)
                << "\"" << text << "\" " << d << " vs " << ref;
        }
    }
}

TEST(NumberTargets, AgreeWithTheParserOnRandomTexts) {
    // A fixed seed and plain remainders instead of library distributions keep the sequence the
    // same from run to run, so a failing text can be reproduced.
    std::mt19937 rng(2024);
    // 0 and 9 appear more often to favour long runs of zeros and carries in rounding. The letters
    // allow exponents, "inf" and "nan" as well as near misses.
    const char alphabet[] = "0123456789000999+-. eE\tinfa";
    for (int iter = 0; iter < 200000; ++iter) {
        std::string text(1 + rng() % 24, ' ');
        for (char& ch : text) ch = alphabet[rng() % (sizeof alphabet - 1)];
        expect_agrees_with_parser(text);
        // The checks in the helper don't stop the test, so this ends it at the first bad text
        // instead of reporting thousands.
        if (::testing::Test::HasFailure()) return;
    }
}

// Texts shaped like the common cells (a sign, up to 22 digits, a point at
// any place), some with one byte replaced by a near-digit character or a
// blank: every digit count, point position and position of the bad byte.
TEST(NumberTargets, AgreeWithTheParserOnDigitRuns) {
    std::mt19937 rng(99);
    // '/' and ':' are the direct neighbours of '0' and '9' in ASCII, and the last two bytes of
    // this line's set are negative where char is signed. The literal is split because a hex escape
    // takes as many hex digits as follow, so "0e" would otherwise become part of \xff.
    const char spoilers[] =
        "/:.+- \t\x80\xff"
        "0e";
    for (int iter = 0; iter < 200000; ++iter) {
        std::string text = rng() % 3 == 0 ? "-" : rng() % 5 == 0 ? "+" : "";
        const int digits = 1 + static_cast<int>(rng() % 22);
        for (int i = 0; i < digits; ++i) text += static_cast<char>('0' + rng() % 10);
        // Counting back from the end by 0 to `digits` places keeps the point behind the sign:
        // "-123" can become "-123." or "-.123", but never ".-123".
        if (rng() % 2) text.insert(text.size() - rng() % (digits + 1), ".");
        // The replaced byte may also be the sign or the point, so texts without a point or with
        // two signs occur too.
        if (rng() % 4 == 0) text[rng() % text.size()] = spoilers[rng() % (sizeof spoilers - 1)];
        expect_agrees_with_parser(text);
        if (::testing::Test::HasFailure()) return;
    }
}

// Well-formed decimals of every digit count, point position and exponent
// near the limits of exact arithmetic: bit-for-bit the value strtod gives.
TEST(NumberTargets, DoublesMatchStrtodBitForBit) {
    std::mt19937_64 rng(77);
    for (int iter = 0; iter < 200000; ++iter) {
        const int digits = 1 + static_cast<int>(rng() % 22);
        std::string text = rng() % 3 == 0 ? "-" : "";
        std::string mantissa;
        for (int i = 0; i < digits; ++i) mantissa += static_cast<char>('0' + rng() % 10);
        // This integer lies exactly between two doubles, 9007199254740992 and 9007199254740994, so
        // a wrong tie rule or a second rounding step shows up.
        if (rng() % 4 == 0) mantissa = "9007199254740993";  // 2^53 + 1
        // Both ends are possible, which gives forms such as ".5" and "5.".
        const size_t point = rng() % (mantissa.size() + 1);
        text += mantissa.substr(0, point) + "." + mantissa.substr(point);
        // Exponents run from -30 to 30, on both sides of 10^22, the largest power of ten that a
        // double holds exactly.
        if (rng() % 2) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
        if (text == "." || text == "-.") continue;
        double d = 0;
        int outcome = -1;
        SQLLEN len = 0;
        convert_value_ex(SPARK_TYPE_DOUBLE, text.c_str(), -1, SQL_C_DOUBLE, &d, 0, &len, &outcome);
        // No generated value overflows: at most 22 digits and an exponent of 30 stay below 1e52,
        // so any other outcome is an error.
        ASSERT_EQ(outcome, 0) << text;
        // strtod follows the process locale, so this reference value is right only while the "C"
        // locale is active.
        const double ref = std::strtod(text.c_str(), nullptr);
        ASSERT_EQ(std::memcmp(&d, &ref, sizeof d), 0) << text << ": " << d << " vs " << ref;
    }
}

// ---------------------------------------------------------------------------
// Locale independence: a process locale whose decimal point is a comma
// changes nothing.

class CommaLocale : public ::testing::Test {
  protected:
    void SetUp() override {
        // If this fails, GoogleTest skips the test body but still runs TearDown().
        ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
            << "locale de_DE.UTF-8 missing; scripts/install-deps generates it";
        // Confirms that the locale really uses a comma; otherwise the test would pass without
        // showing anything.
        ASSERT_STREQ(std::localeconv()->decimal_point, ",");
    }
    // The locale belongs to the whole process, so it must be put back: the tests that take strtod
    // as reference would read "3.25" as 3 under a comma locale.
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
};

TEST_F(CommaLocale, SameResults) {
    double d = 0;
    SQLLEN len;
    int outcome = -1;
    convert_value_ex(SPARK_TYPE_DOUBLE, "3.25", -1, SQL_C_DOUBLE, &d, 0, &len, &outcome);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(d, 3.25);
    // The comma is refused even though it is this locale's own decimal point, where strtod itself
    // would accept it.
    convert_value_ex(SPARK_TYPE_DOUBLE, "3,25", -1, SQL_C_DOUBLE, &d, 0, &len, &outcome);
    EXPECT_EQ(outcome, 4);
    convert_value_ex(SPARK_TYPE_DOUBLE, "1.5e-3", -1, SQL_C_DOUBLE, &d, 0, &len, &outcome);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(d, 1.5e-3);
    convert_value_ex(SPARK_TYPE_DOUBLE, "1e400", -1, SQL_C_DOUBLE, &d, 0, &len, &outcome);
    EXPECT_EQ(outcome, 3);
    int32_t i = 0;
    // The exponent form takes the route through the double value, the one a locale could disturb,
    // and still has to give 25.
    convert_value_ex(SPARK_TYPE_STRING, "2.5e1", -1, SQL_C_SLONG, &i, 0, &len, &outcome);
    EXPECT_EQ(outcome, 0);
    EXPECT_EQ(i, 25);
    SQL_NUMERIC_STRUCT n;
    convert_value_ex(SPARK_TYPE_STRING, "1.5e3", -1, SQL_C_NUMERIC, &n, 0, &len, &outcome);
    EXPECT_EQ(outcome, 0);
    // The two low bytes are put together again: 0xDC + (0x05 << 8) = 220 + 1280 = 1500.
    EXPECT_EQ(n.val[0] | n.val[1] << 8, 1500);
    // Starts at neither 0 nor 1, so the check below proves that a 0 was really stored.
    uint8_t bit = 9;
    convert_value_ex(SPARK_TYPE_STRING, "0.5", -1, SQL_C_BIT, &bit, 0, &len, &outcome);
    EXPECT_EQ(outcome, 2);
    EXPECT_EQ(bit, 0);
    const char span[] = "0.75";
    const char* end = nullptr;
    EXPECT_EQ(conv_strtod_c(span, span + 4, &end), 0.75);
    EXPECT_EQ(end, span + 4);
}

}  // namespace
