// Numbers and booleans into character buffers: a number is cut only in its
// fractional digits (01004); when its sign and whole-number part, or the
// exponent of an exponent form, do not fit, nothing usable is delivered
// (22003). BOOLEAN cells are delivered as "1" / "0". Every case runs through
// the single-value conversion (SQL_C_CHAR and SQL_C_WCHAR) and the column
// conversion that bound columns use.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/type_converter.h"

namespace {

struct cut_case {
    const char* name;
    spark_type type;
    const char* text;
    SQLLEN chars;        // buffer room in characters, the terminator included
    int outcome;         // CONV_SUCCESS, CONV_STRING_TRUNCATED or CONV_OUT_OF_RANGE
    const char* result;  // what the buffer holds when the outcome is not 22003
};

void PrintTo(const cut_case& c, std::ostream* os) { *os << c.name; }

class NumberIntoText : public ::testing::TestWithParam<cut_case> {};

std::string narrow(const std::vector<char16_t>& w) {
    std::string s;
    for (char16_t u : w) {
        if (u == 0) break;
        s += static_cast<char>(u);
    }
    return s;
}

TEST_P(NumberIntoText, SingleValues) {
    const cut_case& c = GetParam();
    const auto full = static_cast<SQLLEN>(std::strlen(c.text));
    std::vector<char> out(static_cast<size_t>(c.chars) + 8, '#');
    SQLLEN len = -7;
    int outcome = -1;
    convert_value_ex(c.type, c.text, full, SQL_C_CHAR, out.data(), c.chars, &len, &outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(out[static_cast<size_t>(c.chars)], '#') << "wrote past the buffer";
    if (c.outcome != CONV_OUT_OF_RANGE) {
        EXPECT_EQ(std::string(out.data()), c.result);
        EXPECT_EQ(len, c.type == SPARK_TYPE_BOOLEAN ? 1 : full);
    } else {
        EXPECT_EQ(len, -7) << "a failed conversion reports no length";
    }

    std::vector<char16_t> wide(static_cast<size_t>(c.chars) + 4, u'#');
    len = -7;
    convert_value_ex(c.type, c.text, full, SQL_C_WCHAR, wide.data(), c.chars * 2, &len, &outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(wide[static_cast<size_t>(c.chars)], u'#') << "wrote past the buffer";
    if (c.outcome != CONV_OUT_OF_RANGE) {
        EXPECT_EQ(narrow(wide), c.result);
        EXPECT_EQ(len, 2 * (c.type == SPARK_TYPE_BOOLEAN ? 1 : full));
    }
}

TEST_P(NumberIntoText, BoundColumns) {
    const cut_case& c = GetParam();
    for (bool by_length : {false, true}) {
        conv_column_plan plan{};
        conv_column_plan_init(&plan, c.type, SQL_C_CHAR, c.chars, by_length);
        const char* texts[2] = {c.text, "1"};
        const int64_t lengths[2] = {static_cast<int64_t>(std::strlen(c.text)), 1};
        std::vector<char> out(static_cast<size_t>(c.chars) * 2, '#');
        SQLLEN ind[2] = {-7, -7};
        uint8_t flags[2] = {0, 0};
        conv_column(&plan, texts, lengths, 2, out.data(), c.chars, reinterpret_cast<char*>(ind), sizeof(SQLLEN),
                    flags);
        SCOPED_TRACE(by_length);
        if (c.outcome == CONV_OUT_OF_RANGE) {
            EXPECT_EQ(flags[0], CONV_ROW_FAILED);
        } else {
            EXPECT_EQ(flags[0], c.outcome == CONV_STRING_TRUNCATED ? CONV_ROW_STRING_TRUNCATED : 0);
            EXPECT_EQ(std::string(out.data()), c.result);
        }
        if (c.chars >= 2) {
            EXPECT_EQ(flags[1], 0) << "the next cell is independent";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Conversion, NumberIntoText,
    ::testing::Values(
        // Integers: every digit is a whole-number digit.
        cut_case{"bigint_fits", SPARK_TYPE_BIGINT, "9223372036854775807", 20, CONV_SUCCESS, "9223372036854775807"},
        cut_case{"bigint_one_short", SPARK_TYPE_BIGINT, "9223372036854775807", 19, CONV_OUT_OF_RANGE, ""},
        cut_case{"bigint_cut", SPARK_TYPE_BIGINT, "9223372036854775807", 5, CONV_OUT_OF_RANGE, ""},
        cut_case{"negative_sign_counts", SPARK_TYPE_TINYINT, "-128", 4, CONV_OUT_OF_RANGE, ""},
        cut_case{"negative_fits", SPARK_TYPE_TINYINT, "-128", 5, CONV_SUCCESS, "-128"},
        cut_case{"int_into_one_byte", SPARK_TYPE_INT, "7", 1, CONV_OUT_OF_RANGE, ""},
        // Decimals: fractional digits may go, the point with the last.
        cut_case{"decimal_fraction_cut", SPARK_TYPE_DECIMAL, "-123.45", 7, CONV_STRING_TRUNCATED, "-123.4"},
        cut_case{"decimal_point_goes_with_digits", SPARK_TYPE_DECIMAL, "-123.45", 6, CONV_STRING_TRUNCATED, "-123"},
        cut_case{"decimal_whole_part_exactly", SPARK_TYPE_DECIMAL, "-123.45", 5, CONV_STRING_TRUNCATED, "-123"},
        cut_case{"decimal_whole_part_cut", SPARK_TYPE_DECIMAL, "-123.45", 4, CONV_OUT_OF_RANGE, ""},
        cut_case{"decimal_38_38", SPARK_TYPE_DECIMAL, "-0.99999999999999999999999999999999999999", 10,
                 CONV_STRING_TRUNCATED, "-0.999999"},
        // Doubles: the exponent is kept whole, the mantissa's fraction cut.
        cut_case{"float_max_cut", SPARK_TYPE_FLOAT, "3.4028235e+38", 9, CONV_STRING_TRUNCATED, "3.40e+38"},
        cut_case{"float_only_exponent_and_whole", SPARK_TYPE_FLOAT, "3.4028235e+38", 6, CONV_STRING_TRUNCATED,
                 "3e+38"},
        cut_case{"float_exponent_cut", SPARK_TYPE_FLOAT, "3.4028235e+38", 5, CONV_OUT_OF_RANGE, ""},
        cut_case{"double_small", SPARK_TYPE_DOUBLE, "1e-05", 5, CONV_OUT_OF_RANGE, ""},
        cut_case{"double_small_fits", SPARK_TYPE_DOUBLE, "1e-05", 6, CONV_SUCCESS, "1e-05"},
        cut_case{"double_fraction", SPARK_TYPE_DOUBLE, "123456789.5", 10, CONV_STRING_TRUNCATED, "123456789"},
        cut_case{"double_whole_cut", SPARK_TYPE_DOUBLE, "10000000", 8, CONV_OUT_OF_RANGE, ""},
        cut_case{"infinity", SPARK_TYPE_DOUBLE, "-Infinity", 9, CONV_OUT_OF_RANGE, ""},
        cut_case{"nan_fits", SPARK_TYPE_DOUBLE, "NaN", 4, CONV_SUCCESS, "NaN"},
        // BOOLEAN in the character form of SQL_BIT.
        cut_case{"boolean_true", SPARK_TYPE_BOOLEAN, "true", 2, CONV_SUCCESS, "1"},
        cut_case{"boolean_false", SPARK_TYPE_BOOLEAN, "false", 8, CONV_SUCCESS, "0"},
        // Text keeps its plain cut.
        cut_case{"string_of_digits", SPARK_TYPE_STRING, "9223372036854775807", 5, CONV_STRING_TRUNCATED, "9223"}),
    [](const auto& info) { return std::string(info.param.name); });

// A BOOLEAN keeps its value for the other targets.
TEST(BooleanTargets, BitAndNumbersUnchanged) {
    unsigned char bit = 9;
    SQLLEN len = 0;
    int outcome = -1;
    convert_value_ex(SPARK_TYPE_BOOLEAN, "true", 4, SQL_C_BIT, &bit, 0, &len, &outcome);
    EXPECT_EQ(outcome, CONV_SUCCESS);
    EXPECT_EQ(bit, 1);
    SQLINTEGER i = 9;
    convert_value_ex(SPARK_TYPE_BOOLEAN, "false", 5, SQL_C_SLONG, &i, 0, &len, &outcome);
    EXPECT_EQ(outcome, CONV_SUCCESS);
    EXPECT_EQ(i, 0);
    unsigned char dflt = 9;
    convert_value_ex(SPARK_TYPE_BOOLEAN, "true", 4, SQL_C_DEFAULT, &dflt, 0, &len, &outcome);
    EXPECT_EQ(outcome, CONV_SUCCESS);
    EXPECT_EQ(dflt, 1);
}

}  // namespace
