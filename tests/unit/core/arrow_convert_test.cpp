// Bound buffers filled from Arrow values give exactly what the text rules
// give: every value set below (the edges of each type, NULLs, values the
// direct conversion must hand to the text rules) into every C target, with
// and without indicators, short and long buffers, in one batch and split
// across two.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

#include "arrow_convert_diff.h"

namespace {

using zyl::test::ArrowValues;

// Sizes of the bound buffer, from none at all upwards. 300 is exactly the byte length of the
// longest string value below, so that text fits only without its terminator.
constexpr SQLLEN kLengths[] = {0, 1, 2, 4, 7, 12, 25, 64, 300};

// Entries of kSets fill these fields by position, so the order here and there must agree. The last
// four go unchanged to arrow_convert_difference, which lets a set describe its column as something
// other than its values: decimal_38_10_as_bigint holds decimals but says SQL_BIGINT.
struct ValueSet {
    const char* name;
    // A function instead of finished values, so arrays are built and time zones resolved when a
    // test runs and not during static initialisation.
    std::function<ArrowValues()> values;
    spark_type type;
    int16_t sql_type;
    uint64_t column_size;
    int16_t digits;
};

// Null when the name does not resolve. The offset that arrow_tz_resolve also returns is dropped,
// so callers pass 0 as the offset beside a zone.
const arrow_zone* zone(const char* name) {
    int32_t offset = 0;
    const arrow_zone* z = nullptr;
    return arrow_tz_resolve(name, &offset, &z) ? z : nullptr;
}

// Units are 0 for seconds, 1 for milliseconds, 2 for microseconds and 3 for nanoseconds; the
// offset is in seconds, positive to the east. An offset can carry a value over a date edge: with
// 19800, second 253402300799, the last of year 9999, falls in local year 10000, while 253402280000
// stays in 9999. With -28800, 28799999 ms is the last millisecond of 1969.
ArrowValues timestamps(int32_t unit, int32_t offset, const arrow_zone* z, std::vector<int64_t> v) {
    ArrowValues a = ArrowValues::of(ARROW_TIMESTAMP, v);
    a.unit = unit;
    a.tz_offset = offset;
    a.zone = z;
    return a;
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores. Nine or more values put rows on both sides of the split at 8. The _no_nulls sets
// repeat types whose other set has NULLs, so columns without NULLs are covered too.
const ValueSet kSets[] = {
    {"int8", [] { return ArrowValues::of<int8_t>(ARROW_INT8, {0, 1, -1, 127, -128, 5, 0, 100, 9}).nulls(4, 2); },
     SPARK_TYPE_TINYINT, SQL_TINYINT, 3, 0},
    {"int16",
     [] { return ArrowValues::of<int16_t>(ARROW_INT16, {0, 32767, -32768, 255, 256, -129, 127, -128, 1}); },
     SPARK_TYPE_SMALLINT, SQL_SMALLINT, 5, 0},
    {"int32",
     [] {
         // 65535 and 65536 lie on either side of the unsigned 16-bit limit and -32769 is just
         // below the signed one. 16777217 is 2^24 + 1, the first whole number a float cannot hold.
         return ArrowValues::of<int32_t>(ARROW_INT32, {0, 2147483647, -2147483647 - 1, 65535, 65536, -32769, 1, -1,
                                                        16777217, 2, 3})
             .nulls(5, 1);
     },
     SPARK_TYPE_INT, SQL_INTEGER, 10, 0},
    {"int64",
     [] {
         // The 32-bit limits are crossed from both directions. 9007199254740993 is 2^53 + 1, which
         // a double would round to ...992, so a conversion that passes through double shows up.
         return ArrowValues::of<int64_t>(
                    ARROW_INT64, {0, INT64_MAX, INT64_MIN, 4294967295LL, 4294967296LL, -2147483649LL,
                                  9007199254740993LL, -9007199254740993LL, 1, -1, 255, 4000000, 20200101, 1})
             .nulls(7, 3);
     },
     SPARK_TYPE_BIGINT, SQL_BIGINT, 19, 0},
    {"float32",
     [] {
         return ArrowValues::of<float>(ARROW_FLOAT32, {0.0f, -0.0f, 1.1f, 3.4e38f, 1e-45f, 16777217.0f, 0.5f, -2.5f,
                                                       static_cast<float>(kNan), static_cast<float>(kInf), 1e10f});
     },
     SPARK_TYPE_FLOAT, SQL_REAL, 7, 0},
    {"float64",
     [] {
         // 5e-324 is the smallest subnormal and 2.2250738585072014e-308 the smallest normal
         // double. 3.4e38 fits a float and 3.5e38 does not. 127.9 and -128.9 lie outside the
         // signed byte range as they stand, but inside it once the fraction is cut off.
         return ArrowValues::of<double>(
                    ARROW_FLOAT64, {0.0, -0.0, 0.1, 1e308, 5e-324, 2.2250738585072014e-308, kNan, kInf, -kInf,
                                    1.2345678901234568e20, 1.25, 4e15 + 0.5, 5000000.0, -1.0 / 3, 255.0, 1e-7, 1e7,
                                    9007199254740993.0, 3.4e38, 3.5e38, 127.9, -128.9, 0.999999})
             .nulls(6, 5);
     },
     SPARK_TYPE_DOUBLE, SQL_DOUBLE, 15, 0},
    {"int64_no_nulls",
     [] { return ArrowValues::of<int64_t>(ARROW_INT64, {0, INT64_MAX, INT64_MIN, -1, 4294967296LL, 7, 8, 9, 10}); },
     SPARK_TYPE_BIGINT, SQL_BIGINT, 19, 0},
    {"int32_no_nulls",
     [] { return ArrowValues::of<int32_t>(ARROW_INT32, {0, 2147483647, -2147483647 - 1, -1, 65536, 7, 8, 9, 10}); },
     SPARK_TYPE_INT, SQL_INTEGER, 10, 0},
    {"float64_no_nulls",
     [] { return ArrowValues::of<double>(ARROW_FLOAT64, {0.0, -0.0, kNan, 1e308, -kInf, 0.1, 5e-324, 2.5, kInf, 1.0}); },
     SPARK_TYPE_DOUBLE, SQL_DOUBLE, 15, 0},
    {"bool", [] { return ArrowValues::bools({true, false, true, true, false, false, true, false, true}).nulls(3); },
     SPARK_TYPE_BOOLEAN, SQL_BIT, 1, 0},
    {"date32",
     [] {
         // Days from 1970-01-01: -719162 is 0001-01-01 and 2932896 is 9999-12-31, each followed by
         // the day just outside. 11016 is the leap day 2000-02-29, and -719528 is the first day of
         // year 0.
         return ArrowValues::of<int32_t>(ARROW_DATE32, {0, -719162, 2932896, -719163, 2932897, 18000, -1, 11016, -719528,
                                                         -800000, 10957})
             .nulls(4, 3);
     },
     SPARK_TYPE_DATE, SQL_TYPE_DATE, 10, 0},
    {"date64", [] { return ArrowValues::of<int64_t>(ARROW_DATE64, {0, -1, 86400000, 951782400000LL, -62135596800000LL}); },
     SPARK_TYPE_DATE, SQL_TYPE_DATE, 10, 0},
    {"timestamp_us_utc",
     [] {
         // The four long values around years 1 and 9999 are the first and last microseconds of
         // that range and their neighbours outside it. -1 must round down to 1969-12-31
         // 23:59:59.999999; division towards zero would give the wrong day.
         return timestamps(2, 0, nullptr,
                           {0, -1, 1, 951782400123456LL, -62135596800000000LL, 253402300799999999LL,
                            253402300800000000LL, -62135596800000001LL, 1700000000000000LL, -86400000000LL, 500000,
                            946684800000000LL})
             .nulls(5, 4);
     },
     SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6},
    {"timestamp_s_offset",
     [] { return timestamps(0, 19800, nullptr, {0, -1, 951782400, -62135596800LL, 253402300799LL, 253402280000LL}); },
     SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6},
    {"timestamp_ms_west",
     [] { return timestamps(1, -28800, nullptr, {0, -1, 951782400999LL, -62135596800000LL, 28799999, 28800000}); },
     SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6},
    {"timestamp_ns_new_york",
     [] {
         // Both sides of the spring and autumn changes of 2024.
         return timestamps(3, 0, zone("America/New_York"),
                           {1710053999999999999LL, 1710054000000000000LL, 1730613599000000001LL,
                            1730613600000000000LL, 0, -1, 1000});
     },
     SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6},
    {"timestamp_us_london",
     [] {
         // The first pair is one second apart but reads 00:59:59 and 02:00:00 on the local clock.
         // The third value is the autumn change itself, local 01:00:00 again, and the fourth is an
         // hour later.
         return timestamps(2, 0, zone("Europe/London"),
                           {1711846799000000LL, 1711846800000000LL, 1729990800000000LL, 1729994400000000LL});
     },
     SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6},
    {"decimal_18_2",
     [] {
         // Pairs are the high and low halves of a 128-bit two's complement number, so a negative
         // value needs -1 as its high half. At scale 2, 25500 is 255.00 and -12800 is -128.00, the
         // edges of the byte targets.
         return ArrowValues::decimals(18, 2, {{0, 0}, {0, 12345}, {-1, static_cast<uint64_t>(-12345)}, {0, 99},
                                              {-1, static_cast<uint64_t>(-1)}, {0, 999999999999999999ULL},
                                              {0, 100}, {0, 25500}, {-1, static_cast<uint64_t>(-12800)}})
             .nulls(4, 1);
     },
     SPARK_TYPE_DECIMAL, SQL_DECIMAL, 18, 2},
    {"decimal_2_2",
     [] {
         // Precision equals scale, so no digit is left before the point: 99 is 0.99 and 1 is 0.01.
         return ArrowValues::decimals(2, 2, {{0, 0}, {0, 99}, {-1, static_cast<uint64_t>(-99)}, {0, 1},
                                             {-1, static_cast<uint64_t>(-1)}, {0, 50}});
     },
     SPARK_TYPE_DECIMAL, SQL_DECIMAL, 2, 2},
    {"decimal_38_0",
     [] {
         // 10^38 - 1 and its negative, 2^63, -2^63 - 1.
         return ArrowValues::decimals(38, 0, {{0x4B3B4CA85A86C47ALL, 0x098A223FFFFFFFFFULL},
                                              {static_cast<int64_t>(0xB4C4B357A5793B85ULL), 0xF675DDC000000001ULL},
                                              {0, 9223372036854775808ULL},
                                              {-1, 9223372036854775807ULL},
                                              {0, 42}});
     },
     SPARK_TYPE_DECIMAL, SQL_DECIMAL, 38, 0},
    {"decimal_38_10_as_bigint",
     [] { return ArrowValues::decimals(38, 10, {{0, 123456789012ULL}, {-1, static_cast<uint64_t>(-5)}, {0, 0}}); },
     SPARK_TYPE_DECIMAL, SQL_BIGINT, 19, 0},
    {"string",
     [] {
         // "null" is ordinary text in a STRING column, and 1e400 is a number beyond the range of
         // double. The accented letter takes two bytes and the emoji four, or two UTF-16 units, so
         // short buffers can end inside a character.
         return ArrowValues::utf8({"", "abc", "null", "12", " 42 ", "2020-01-01", "true", std::string(300, 'q'),
                                   "h\xC3\xA9llo \xF0\x9F\x98\x80", "1e400", "-0", "2024-03-10 02:30:00", "x"})
             .nulls(6, 2);
     },
     SPARK_TYPE_STRING, SQL_VARCHAR, 1024, 0},
    {"array_text",
     [] { return ArrowValues::utf8({"[1,2,null]", "null", "[]", "nul", "nulls", "null"}).nulls(5, 4); },
     SPARK_TYPE_ARRAY, SQL_VARCHAR, 1024, 0},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ValueSet; without it a failure would print the parameter as raw bytes.
void PrintTo(const ValueSet& set, std::ostream* os) { *os << set.name; }

class Differential : public ::testing::TestWithParam<ValueSet> {};

// Runs 72 combinations for each C target: nine lengths, times two each for indicator, split and
// layout. Differences are expected, not asserted, so one failing combination does not hide the
// rest.
TEST_P(Differential, ValuesConvertAsTheirTexts) {
    const ValueSet& set = GetParam();
    const ArrowValues v = set.values();
    int compared = 0;
    for (const SQLSMALLINT c : zyl::test::kArrowConvertTargets) {
        for (const SQLLEN len : kLengths) {
            for (const bool with_indicator : {true, false}) {
                for (const int32_t split : {0, 8}) {
                    for (const bool packed : {true, false}) {
                        int route = 0;
                        const std::string diff = zyl::test::arrow_convert_difference(
                            v, split, set.type, set.sql_type, set.column_size, set.digits, c, len, with_indicator,
                            packed, &route);
                        EXPECT_EQ(diff, "") << "C type " << c << ", buffer length " << len
                                            << (with_indicator ? ", indicator" : ", no indicator") << ", split "
                                            << split << (packed ? ", packed" : ", strided");
                        // Combinations answered through the texts do not count, since they say
                        // nothing about direct conversion. Without this count a set that always
                        // fell back to texts would pass.
                        if (route != ARROW_ROUTE_TEXTS) ++compared;
                    }
                }
            }
        }
    }
    // Every value set has targets that are filled from the values.
    EXPECT_GT(compared, 0);
}

INSTANTIATE_TEST_SUITE_P(Types, Differential, ::testing::ValuesIn(kSets),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Differential, ConversionSpanningTwoBatchesStartsInTheSecondWhereAsked) {
    // Rows 6..13 of values split at 8 read the end of the first batch and the
    // start of the second.
    std::vector<int64_t> ids;
    for (int64_t i = 0; i < 16; ++i) ids.push_back(1000 + i);
    const ArrowValues v = ArrowValues::of(ARROW_INT64, ids);
    zyl::test::OneColumnStatement s(SPARK_TYPE_BIGINT, SQL_BIGINT, 19);
    ASSERT_TRUE(s.load(v, 8));
    conv_column_plan plan;
    conv_column_plan_init(&plan, SPARK_TYPE_BIGINT, SQL_C_SBIGINT, 8, false);
    const arrow_run_plan run = stmt_arrow_run_plan(&s.stmt, 0, &plan, false);
    // Asserted first because the call below is meant to read values directly; on the text route it
    // would not test the batch boundary.
    ASSERT_EQ(run.route, ARROW_ROUTE_VALUES);
    int64_t out[8] = {};
    SQLLEN ind[8] = {};
    uint8_t flags[8] = {};
    // Starts at row 6 and takes 8 rows. The 8 after out and the sizeof after ind are the steps in
    // bytes from one row's slot to the next.
    stmt_convert_arrow_cells(&s.stmt, &plan, &run, 0, 6, 8, reinterpret_cast<char*>(out), 8,
                             reinterpret_cast<char*>(ind), sizeof(SQLLEN), flags);
    // 1006 and 1007 come from the first batch; out[2] is 1008, the first row of the second. The
    // indicator is the byte size of an int64.
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(out[i], 1006 + i);
        EXPECT_EQ(ind[i], 8);
        EXPECT_EQ(flags[i], 0);
    }
}

}  // namespace

namespace {

TEST(Differential, BatchesOfDifferentFormsInOneReplyAreReadThroughTheirTexts) {
    // Two streams of one reply, each with its own schema: the column is an
    // int64 in the first and a string in the second.
    const ArrowValues numbers = ArrowValues::of<int64_t>(ARROW_INT64, {1, 2});
    const ArrowValues texts = ArrowValues::utf8({"3", "x"});
    zyl::test::OneColumnStatement s(SPARK_TYPE_BIGINT, SQL_BIGINT, 19);
    arrow_batch* b[2] = {numbers.batch(0, 2), texts.batch(0, 2)};
    ASSERT_EQ(arrow_batches_to_rowbuffer(&s.stmt, b, 2, 4, nullptr), 0);
    conv_column_plan plan;
    conv_column_plan_init(&plan, SPARK_TYPE_BIGINT, SQL_C_SBIGINT, 8, false);
    // One run plan covers the whole column, and no single value form fits both batches.
    EXPECT_EQ(stmt_arrow_run_plan(&s.stmt, 0, &plan, false).route, ARROW_ROUTE_TEXTS);
    // Texts are made on demand here, so this must come before cell_ptrs and cell_lens are read.
    ASSERT_EQ(stmt_column_texts(&s.stmt, 0), 0);
    std::vector<std::string> cells;
    // With one column the cell index equals the row index. The cast is fine only because no cell
    // is NULL; a NULL's negative length would become a huge size.
    for (int r = 0; r < 4; ++r) cells.emplace_back(s.stmt.cell_ptrs[r], static_cast<size_t>(s.stmt.cell_lens[r]));
    EXPECT_EQ(cells, (std::vector<std::string>{"1", "2", "3", "x"}));
}

}  // namespace
