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
        // A negative DECIMAL(p,p) value as delivered: the sign, then the point.
        cut_case{"decimal_fraction_form_fits", SPARK_TYPE_DECIMAL, "-.99999999999999999999999999999999999999", 41,
                 CONV_SUCCESS, "-.99999999999999999999999999999999999999"},
        cut_case{"decimal_fraction_form_cut", SPARK_TYPE_DECIMAL, "-.99999999999999999999999999999999999999", 10,
                 CONV_STRING_TRUNCATED, "-.9999999"},
        cut_case{"decimal_fraction_form_one_digit", SPARK_TYPE_DECIMAL, "-.95", 4, CONV_STRING_TRUNCATED, "-.9"},
        cut_case{"decimal_fraction_form_no_digit", SPARK_TYPE_DECIMAL, "-.95", 3, CONV_OUT_OF_RANGE, ""},
        cut_case{"decimal_fraction_form_sign_only", SPARK_TYPE_DECIMAL, "-.9", 2, CONV_OUT_OF_RANGE, ""},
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

// The cells of a DECIMAL(p,p) column as delivered: a negative value loses
// its leading zero and so fits p + 2 characters; everything else is
// Spark's text.
struct fraction_case {
    const char* name;
    const char* spark;      // the server's text; nullptr for NULL
    const char* delivered;  // the cell's text after the rewrite
    int precision;          // of the DECIMAL(p,p) the text belongs to
};

void PrintTo(const fraction_case& c, std::ostream* os) { *os << c.name; }

class DecimalFraction : public ::testing::TestWithParam<fraction_case> {};

TEST_P(DecimalFraction, CellTakesTheDeliveredForm) {
    const fraction_case& c = GetParam();
    // The cell between two cells of another column (stride 2): only every
    // second cell is the column's.
    std::string other = "-0.5";
    std::string cell = c.spark != nullptr ? c.spark : "";
    char* texts[3] = {other.data(), c.spark != nullptr ? cell.data() : nullptr, other.data()};
    int64_t lengths[3] = {4, c.spark != nullptr ? static_cast<int64_t>(cell.size()) : -1, 4};
    conv_decimal_fraction_cells(texts + 1, lengths + 1, 2, 1);
    EXPECT_EQ(texts[0], other.data());
    EXPECT_EQ(texts[2], other.data());
    EXPECT_EQ(lengths[0], 4);
    EXPECT_EQ(lengths[2], 4);
    EXPECT_EQ(other, "-0.5");
    if (c.spark == nullptr) {
        EXPECT_EQ(texts[1], nullptr);
        EXPECT_EQ(lengths[1], -1);
        return;
    }
    EXPECT_EQ(std::string(texts[1]), c.delivered);
    EXPECT_EQ(lengths[1], static_cast<int64_t>(std::strlen(c.delivered)));
    EXPECT_LE(lengths[1], c.precision + 2) << "longer than the display size";
    // Read once more the rewrite leaves the text as it is.
    conv_decimal_fraction_cells(texts + 1, lengths + 1, 2, 1);
    EXPECT_EQ(std::string(texts[1]), c.delivered);
}

// The numeric targets read the delivered text as they read Spark's.
TEST_P(DecimalFraction, NumericTargetsUnchanged) {
    const fraction_case& c = GetParam();
    if (c.spark == nullptr) return;
    struct target {
        SQLSMALLINT c_type;
        size_t width;
    };
    for (const target t : {target{SQL_C_DOUBLE, 8}, target{SQL_C_FLOAT, 4}, target{SQL_C_NUMERIC, 19},
                           target{SQL_C_SBIGINT, 8}, target{SQL_C_SLONG, 4}, target{SQL_C_BIT, 1}}) {
        SCOPED_TRACE(t.c_type);
        alignas(16) unsigned char from_spark[32] = {}, from_delivered[32] = {};
        SQLLEN len_spark = -7, len_delivered = -7;
        int out_spark = -1, out_delivered = -1;
        convert_value_ex(SPARK_TYPE_DECIMAL, c.spark, static_cast<SQLLEN>(std::strlen(c.spark)), t.c_type,
                         from_spark, sizeof from_spark, &len_spark, &out_spark);
        convert_value_ex(SPARK_TYPE_DECIMAL, c.delivered, static_cast<SQLLEN>(std::strlen(c.delivered)), t.c_type,
                         from_delivered, sizeof from_delivered, &len_delivered, &out_delivered);
        EXPECT_EQ(out_delivered, out_spark);
        EXPECT_EQ(len_delivered, len_spark);
        if (out_spark <= CONV_FRACTION_TRUNCATED) {
            EXPECT_EQ(std::memcmp(from_delivered, from_spark, t.width), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cells, DecimalFraction,
    ::testing::Values(
        fraction_case{"largest_negative_38", "-0.99999999999999999999999999999999999999",
                      "-.99999999999999999999999999999999999999", 38},
        fraction_case{"smallest_negative_38", "-0.00000000000000000000000000000000000001",
                      "-.00000000000000000000000000000000000001", 38},
        fraction_case{"negative_1_1", "-0.9", "-.9", 1},
        fraction_case{"negative_2_2", "-0.05", "-.05", 2},
        fraction_case{"positive_keeps_its_zero", "0.99999999999999999999999999999999999999",
                      "0.99999999999999999999999999999999999999", 38},
        fraction_case{"positive_1_1", "0.9", "0.9", 1},
        fraction_case{"zero", "0.00", "0.00", 2},
        fraction_case{"already_delivered", "-.9", "-.9", 1},
        fraction_case{"null", nullptr, nullptr, 1}),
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
