// Column runs (conv_column) and given text lengths: every cell must come out
// exactly as convert_value_ex converts it alone with the text measured up to
// its terminator, whichever fast path the column takes: the same bytes in
// the target, the same length, the same outcome, nothing written for a
// failed cell.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "utils/type_converter.h"

namespace {

// A non-zero pattern, so that a stray zero byte or terminator written outside a cell's result
// shows up as a difference.
constexpr unsigned char FILL = 0x5A;
// Also the distance between neighbouring cells in the column runs. It must stay larger than every
// buffer_length in the case list (24 at most), so that each slot keeps untouched bytes behind the
// buffer that can be checked.
constexpr size_t SLOT = 64;  // target bytes per cell

// One column conversion under test: source type, C target and buffer size. The name doubles as the
// test name suffix, so it has to be unique and made of letters, digits and underscores. A
// buffer_length of 0 is used for the targets that are not character or binary buffers.
struct column_case {
    const char* name;
    spark_type type;
    SQLSMALLINT c_type;
    SQLLEN buffer_length;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name in its messages;
// without it the parameter would be shown as a raw byte dump.
void PrintTo(const column_case& c, std::ostream* os) { *os << c.name; }

// Texts for every target: canonical values, their neighbours and the texts
// that must leave the fast paths (white space, words, exponents, embedded
// zero bytes, too many digits, broken separators, out-of-range fields).
std::vector<std::string> cell_texts() {
    // Many entries come in pairs around a limit: 2147483647 is the largest signed 32-bit value and
    // 2147483648 the first beyond it, and 18446744073709551616 is one past the unsigned 64-bit
    // maximum. More texts can be added freely, since the tests take their cell count from the size
    // of this list.
    std::vector<std::string> t = {
        "0",
        "-0",
        "+7",
        "42",
        "-2147483648",
        "2147483647",
        "2147483648",
        "4294967295",
        "-9223372036854775808",
        "9223372036854775807",
        "9223372036854775808",
        "18446744073709551615",
        "18446744073709551616",
        "1234567",
        "12345678",
        "123456789",
        "1234567890123456",
        "12345678901234567",
        "1234567890123456789",
        "00000000000000000001",
        "12.7",
        "-49999.99",
        "0.5",
        ".5",
        "5.",
        "1e3",
        "1.25E7",
        " 42 ",
        "0x10",
        "true",
        "nan",
        "-inf",
        "abc",
        "",
        "-",
        "1-2",
        "3.4028235677973366e38",
        "1e400",
        "2024-02-29",
        "2023-02-29",
        "2024-13-01",
        "2024-00-10",
        "2024-01-32",
        "2024-1-05",
        "2024/01/05",
        "0000-01-01",
        "9999-12-31",
        "2024-01-05 10:20:30",
        "2024-01-05T10:20:30",
        "2024-01-05t10:20:30",
        "2024-01-05 00:00:00",
        "2024-01-05 00:00:00.000",
        "2024-01-05 10:20:30.1",
        "2024-01-05 10:20:30.12",
        "2024-01-05 10:20:30.123",
        "2024-01-05 10:20:30.000003",
        "2024-01-05 10:20:30.12345678",
        "2024-01-05 10:20:30.123456789",
        "2024-01-05 10:20:30.1234567891",
        "2024-01-05 10:20:30.",
        "2024-01-05 10:20:30.12a",
        "2024-01-05 24:00:00",
        "2024-01-05 23:60:00",
        "2024-01-05 23:59:60",
        "2024-01-05 10:20",
        "2024-01-05 10-20-30",
        "2024-01-05_10:20:30",
        "2024-01-05 1:20:30",
        "2024-01-05 10:20:30Z",
        "2024-01-05 10:20:30+05:30",
        "2024-01-05 10:20:30 Asia/Shanghai",
        " 2024-01-05",
        "2024-01-05 ",
        "1999-12-31 19:00:01.000003",
        "row-0000000000000001",
    };
    // Embedded zero bytes: the measured text ends at the first one.
    t.push_back(std::string("12\0" "34", 5));
    // The explicit length is needed because the constructor without it would stop at the first
    // zero byte. Here it is 10 date characters, the zero byte and 9 more, 20 in all, so the
    // measured text is just the date.
    t.push_back(std::string("2024-01-05\0" " 10:20:30", 20));
    t.push_back(std::string("2024-01-05 10:20:30\0" ".123", 23));
    t.push_back(std::string("1.5\0" "9", 5));
    // The literal is split after the zero escape because a digit following it directly would be
    // read as part of an octal escape: \012 is a line feed.
    t.push_back(std::string("123456789\0" "123456789", 19));
    return t;
}

// Holds no state of its own; it only carries the parameter, so each TEST_P below runs once for
// every column_case.
class ColumnRun : public ::testing::TestWithParam<column_case> {};

// What convert_value_ex gives for one cell converted alone.
struct single {
    // The whole slot rather than just the converted value, so comparing it also covers the bytes
    // that had to stay at FILL.
    std::vector<unsigned char> bytes;
    SQLLEN length;
    int outcome;
};

// A text_len of -1 asks for the text to be measured up to its terminator; any other value is
// handed on as the given length.
single convert_alone(const column_case& c, const std::string& text, SQLLEN text_len) {
    // The length and outcome start at values that stand out, so a call that leaves one of them
    // unset does not pass for an ordinary result.
    single s{std::vector<unsigned char>(SLOT, FILL), -4242, -1};
    convert_value_ex(c.type, text.c_str(), text_len, c.c_type, s.bytes.data(), c.buffer_length,
                     &s.length, &s.outcome);
    return s;
}

TEST_P(ColumnRun, EveryCellAsConvertedAlone) {
    const column_case& c = GetParam();
    const std::vector<std::string> texts = cell_texts();
    const size_t n = texts.size() + 2;  // and a NULL cell and an absent text
    std::vector<const char*> ptrs;
    std::vector<int64_t> lengths;
    // The pointers refer into the strings of texts, which is const and lives to the end of the
    // test, so they stay valid through the run and the comparisons.
    for (const std::string& t : texts) {
        ptrs.push_back(t.c_str());
        lengths.push_back(static_cast<int64_t>(t.size()));
    }
    // Two different cells without text: length -1 marks a NULL value, which succeeds and reports
    // SQL_NULL_DATA, while a null pointer with length 3 claims text that is not there and must
    // fail.
    ptrs.push_back(nullptr);
    lengths.push_back(-1);
    ptrs.push_back(nullptr);
    lengths.push_back(3);

    conv_column_plan plan;
    // With false as the last argument, character cells end at their first zero byte, as in
    // convert_alone; the ColumnRunCharByLength tests pass true.
    conv_column_plan_init(&plan, c.type, c.c_type, c.buffer_length, false);
    std::vector<unsigned char> target(SLOT * n, FILL);
    // The start value -4242 tells an indicator that was never written from one that received a
    // length or SQL_NULL_DATA.
    std::vector<SQLLEN> ind(n, -4242);
    std::vector<uint8_t> flags(n, 0);
    conv_column(&plan, ptrs.data(), lengths.data(), n, reinterpret_cast<char*>(target.data()), SLOT,
                reinterpret_cast<char*>(ind.data()), sizeof(SQLLEN), flags.data());

    for (size_t j = 0; j < texts.size(); ++j) {
        // The size is printed as well because an embedded zero byte is hard to see in the text
        // itself.
        SCOPED_TRACE("cell \"" + texts[j] + "\" (" + std::to_string(texts[j].size()) + " bytes)");
        const single measured = convert_alone(c, texts[j], -1);
        // A given length changes nothing but the binary target, which reads it.
        if (c.c_type != SQL_C_BINARY) {
            // For a cell of 5 bytes with a zero byte after "12", the given length 5 must lead to
            // the same result as measuring, which finds 2 characters.
            const single given = convert_alone(c, texts[j], static_cast<SQLLEN>(texts[j].size()));
            EXPECT_EQ(given.outcome, measured.outcome);
            EXPECT_EQ(given.length, measured.length);
            EXPECT_EQ(given.bytes, measured.bytes);
        }
        const single& expected =
            c.c_type == SQL_C_BINARY ? convert_alone(c, texts[j], lengths[j]) : measured;
        // Takes the cell's full 64-byte slot, so a write past the value or into a neighbouring
        // slot fails the comparison too.
        const std::vector<unsigned char> got(target.begin() + static_cast<long>(j * SLOT),
                                             target.begin() + static_cast<long>((j + 1) * SLOT));
        EXPECT_EQ(got, expected.bytes);
        // Relies on the order of the outcome codes: those up to CONV_FRACTION_TRUNCATED count as
        // delivered, with a length to compare, and those above it as failures that leave the
        // indicator alone. A new code has to be placed on the right side of this limit.
        if (expected.outcome <= CONV_FRACTION_TRUNCATED) {
            EXPECT_EQ(ind[j], expected.length);
        } else {
            EXPECT_EQ(ind[j], -4242);
        }
        // The column reports a flag per row instead of an outcome code. Both truncations keep
        // their own flag, success is 0, and every other outcome becomes CONV_ROW_FAILED.
        const uint8_t want = expected.outcome == CONV_STRING_TRUNCATED     ? CONV_ROW_STRING_TRUNCATED
                             : expected.outcome == CONV_FRACTION_TRUNCATED ? CONV_ROW_FRACTION_TRUNCATED
                             : expected.outcome == CONV_SUCCESS            ? 0
                                                                           : CONV_ROW_FAILED;
        EXPECT_EQ(flags[j], want);
    }
    const size_t null_cell = texts.size(), absent = texts.size() + 1;
    EXPECT_EQ(ind[null_cell], SQL_NULL_DATA);
    EXPECT_EQ(flags[null_cell], 0);
    EXPECT_EQ(flags[absent], CONV_ROW_FAILED);
    EXPECT_EQ(ind[absent], -4242);
    // Neither the NULL cell nor the absent text may touch its target slot, although the first
    // succeeds and the second fails.
    for (size_t j : {null_cell, absent}) {
        for (size_t b = 0; b < SLOT; ++b) EXPECT_EQ(target[j * SLOT + b], FILL);
    }
}

// With no indicator array there is nowhere to report SQL_NULL_DATA, so a NULL value has to fail
// its row. Only the second cell is checked, because whether "1" converts depends on the target
// type.
TEST_P(ColumnRun, NullWithoutIndicatorFailsTheCell) {
    const column_case& c = GetParam();
    const char* ptrs[] = {"1", nullptr};
    const int64_t lengths[] = {1, -1};
    conv_column_plan plan;
    conv_column_plan_init(&plan, c.type, c.c_type, c.buffer_length, false);
    std::vector<unsigned char> target(SLOT * 2, FILL);
    uint8_t flags[2] = {0, 0};
    conv_column(&plan, ptrs, lengths, 2, reinterpret_cast<char*>(target.data()), SLOT, nullptr, 0,
                flags);
    EXPECT_EQ(flags[1], CONV_ROW_FAILED);
    for (size_t b = SLOT; b < 2 * SLOT; ++b) EXPECT_EQ(target[b], FILL);
}

// Runs both TEST_P bodies for each pairing below. The character, wide character and binary buffers
// are shorter than the longest texts, which brings in truncation.
INSTANTIATE_TEST_SUITE_P(
    Targets, ColumnRun,
    ::testing::Values(column_case{"bigint_sbigint", SPARK_TYPE_BIGINT, SQL_C_SBIGINT, 0},
                      column_case{"bigint_ubigint", SPARK_TYPE_BIGINT, SQL_C_UBIGINT, 0},
                      column_case{"int_slong", SPARK_TYPE_INT, SQL_C_SLONG, 0},
                      column_case{"int_ulong", SPARK_TYPE_INT, SQL_C_ULONG, 0},
                      column_case{"smallint_sshort", SPARK_TYPE_SMALLINT, SQL_C_SSHORT, 0},
                      column_case{"tinyint_utinyint", SPARK_TYPE_TINYINT, SQL_C_UTINYINT, 0},
                      column_case{"int_default", SPARK_TYPE_INT, SQL_C_DEFAULT, 0},
                      column_case{"decimal_sbigint", SPARK_TYPE_DECIMAL, SQL_C_SBIGINT, 0},
                      column_case{"double_double", SPARK_TYPE_DOUBLE, SQL_C_DOUBLE, 0},
                      column_case{"float_float", SPARK_TYPE_FLOAT, SQL_C_FLOAT, 0},
                      column_case{"decimal_double", SPARK_TYPE_DECIMAL, SQL_C_DOUBLE, 0},
                      column_case{"date_type_date", SPARK_TYPE_DATE, SQL_C_TYPE_DATE, 0},
                      column_case{"string_date", SPARK_TYPE_STRING, SQL_C_DATE, 0},
                      column_case{"timestamp_type_timestamp", SPARK_TYPE_TIMESTAMP,
                                  SQL_C_TYPE_TIMESTAMP, 0},
                      column_case{"string_timestamp", SPARK_TYPE_STRING, SQL_C_TIMESTAMP, 0},
                      column_case{"timestamp_default", SPARK_TYPE_TIMESTAMP, SQL_C_DEFAULT, 0},
                      column_case{"timestamp_time", SPARK_TYPE_TIMESTAMP, SQL_C_TYPE_TIME, 0},
                      column_case{"string_char", SPARK_TYPE_STRING, SQL_C_CHAR, 16},
                      column_case{"string_wchar", SPARK_TYPE_STRING, SQL_C_WCHAR, 24},
                      column_case{"binary_binary", SPARK_TYPE_BINARY, SQL_C_BINARY, 12},
                      column_case{"string_bit", SPARK_TYPE_STRING, SQL_C_BIT, 0},
                      column_case{"decimal_numeric", SPARK_TYPE_DECIMAL, SQL_C_NUMERIC, 0},
                      column_case{"int_interval", SPARK_TYPE_INT, SQL_C_INTERVAL_DAY, 0}),
    [](const ::testing::TestParamInfo<column_case>& info) { return info.param.name; });

// SQL_C_CHAR by length copies a cell's bytes as they stand, embedded zero
// bytes included, and reports the cell length.
TEST(ColumnRunCharByLength, CopiesTheCellBytes) {
    const std::string cells[] = {std::string("ab\0cd", 5), "abcdefgh", "abc", ""};
    // Pointers and lengths are parallel arrays. The first length counts the embedded zero byte,
    // which measuring would have stopped at.
    const char* ptrs[] = {cells[0].c_str(), cells[1].c_str(), cells[2].c_str(), cells[3].c_str()};
    const int64_t lengths[] = {5, 8, 3, 0};
    conv_column_plan plan;
    conv_column_plan_init(&plan, SPARK_TYPE_STRING, SQL_C_CHAR, 6, true);
    // Slots are 8 bytes apart while the plan is given a buffer of 6, so the last 2 bytes of each
    // slot show any write beyond the buffer.
    char target[4][8];
    std::memset(target, 'x', sizeof target);
    SQLLEN ind[4] = {0, 0, 0, 0};
    uint8_t flags[4] = {0, 0, 0, 0};
    conv_column(&plan, ptrs, lengths, 4, &target[0][0], 8, reinterpret_cast<char*>(ind),
                sizeof(SQLLEN), flags);
    // Five bytes and the terminator fill the buffer of 6 exactly, so this cell is complete and its
    // flag stays 0.
    EXPECT_EQ(std::string(target[0], 6), std::string("ab\0cd\0", 6));
    // Eight bytes do not fit: five are kept, the sixth is the terminator, and the seventh must
    // still be the 'x' filled in before.
    EXPECT_EQ(std::string(target[1], 7), std::string("abcde\0x", 7));
    EXPECT_EQ(std::string(target[2], 5), std::string("abc\0x", 5));
    EXPECT_EQ(std::string(target[3], 2), std::string("\0x", 2));
    EXPECT_EQ(ind[0], 5);
    // The full length of the cell, not the 5 bytes that were kept, so a caller can tell how much
    // was cut off.
    EXPECT_EQ(ind[1], 8);
    EXPECT_EQ(ind[2], 3);
    EXPECT_EQ(ind[3], 0);
    EXPECT_EQ(flags[0], 0);
    EXPECT_EQ(flags[1], CONV_ROW_STRING_TRUNCATED);
    EXPECT_EQ(flags[2], 0);
    EXPECT_EQ(flags[3], 0);
}

// Every copy length up to past the buffer: the prefix that fits, its
// terminator, and nothing after it touched.
TEST(ColumnRunCharByLength, EveryLengthAroundTheBuffer) {
    constexpr SQLLEN kBuffer = 24;
    const std::string all = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::vector<std::string> cells;
    // Cell n is exactly n bytes long, which the checks below depend on when they use n as the
    // expected length. The source string has 36 characters, enough for the longest cell of 34.
    for (size_t n = 0; n <= 34; ++n) cells.push_back(all.substr(0, n));
    std::vector<const char*> ptrs;
    std::vector<int64_t> lengths;
    // Done only once cells is complete: a later push_back could move the strings and leave the
    // collected pointers dangling.
    for (const std::string& c : cells) {
        ptrs.push_back(c.c_str());
        lengths.push_back(static_cast<int64_t>(c.size()));
    }
    conv_column_plan plan;
    conv_column_plan_init(&plan, SPARK_TYPE_STRING, SQL_C_CHAR, kBuffer, true);
    // Leaves 16 bytes after the buffer of 24 in every slot, to catch a copy that runs too far.
    constexpr size_t kSlot = 40;
    std::vector<char> target(kSlot * cells.size(), '#');
    std::vector<SQLLEN> ind(cells.size(), 0);
    std::vector<uint8_t> flags(cells.size(), 0);
    conv_column(&plan, ptrs.data(), lengths.data(), cells.size(), target.data(), kSlot,
                reinterpret_cast<char*>(ind.data()), sizeof(SQLLEN), flags.data());
    for (size_t n = 0; n < cells.size(); ++n) {
        SCOPED_TRACE("length " + std::to_string(n));
        // One byte is reserved for the terminator. Length 23 still fits whole, while 24 is the
        // first to be cut, to 23 bytes, and the first to be flagged as truncated.
        const size_t keep = n < static_cast<size_t>(kBuffer) ? n : kBuffer - 1;
        const std::string got(target.data() + n * kSlot, kSlot);
        // Compares all 40 bytes: for length 5 that is five letters, the terminator and 34
        // untouched '#', and from length 23 on it is 23 characters, the terminator and 16 '#'.
        EXPECT_EQ(got, cells[n].substr(0, keep) + '\0' + std::string(kSlot - keep - 1, '#'));
        EXPECT_EQ(ind[n], static_cast<SQLLEN>(n));
        EXPECT_EQ(flags[n], keep < n ? CONV_ROW_STRING_TRUNCATED : 0);
    }
}

}  // namespace
