// Filling a statement's row buffer from Arrow replies (pyarrow vectors of
// tests/unit/arrow/arrow_vectors.py): the schema from the reply or from the
// column metadata, cells of every kind, an arena that must grow, and the
// refusals.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "arrow/arrow.h"
#include "core/arrow_fill.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "support/arrow_vectors.h"

namespace {

const auto* const g_env = ::testing::AddGlobalTestEnvironment(new zyl::test::ArrowVectors);

std::vector<uint8_t> file(const std::string& name) { return zyl::test::arrow_vector(name); }

// A statement whose result has one column of the given description.
struct OneColumn {
    spark_stmt stmt;
    column_info col{};
    OneColumn(int16_t sql_type, int32_t st, const char* tz = "") {
        stmt_init(&stmt);
        std::snprintf(col.name, sizeof col.name, "c");
        col.sql_type = sql_type;
        col.spark_type = st;
        col.column_size = 38;
        col.decimal_digits = 10;
        col.source_scale = 10;
        std::snprintf(col.time_zone, sizeof col.time_zone, "%s", tz);
        stmt.columns = &col;
        stmt.column_count = 1;
    }
    ~OneColumn() {
        stmt_release_row_buffers(&stmt);
        arrow_free_schema(stmt.arrow_result_schema);
        stmt.columns = nullptr;
    }
    int fill(const std::vector<std::vector<uint8_t>>& bufs) {
        std::vector<const uint8_t*> p;
        std::vector<uint64_t> n;
        for (const auto& b : bufs) {
            p.push_back(b.data());
            n.push_back(b.size());
        }
        const int rc = arrow_fill_buffer(&stmt, p.data(), n.data(), static_cast<int32_t>(bufs.size()));
        // The texts every reader sees, rendered as a reader renders them.
        if (rc == 0 && stmt_all_texts(&stmt) != 0) return -1;
        return rc;
    }
    std::vector<std::string> cells() const {
        std::vector<std::string> out;
        for (uint64_t r = 0; r < stmt.buf_count; ++r) {
            const buffered_row& row = stmt.row_buffer[r];
            if (row.lengths[0] < 0) {
                out.emplace_back("<NULL>");
                continue;
            }
            EXPECT_EQ(row.cells[0][row.lengths[0]], '\0');
            out.emplace_back(row.cells[0], static_cast<size_t>(row.lengths[0]));
        }
        return out;
    }
};

struct FillCase {
    const char* vector;
    int16_t sql_type;
    int32_t spark_type;
    bool with_schema;  // the schema message first, else bare batches (schema from the metadata)
    std::vector<std::string> cells;
};

class Fill : public ::testing::TestWithParam<FillCase> {};

TEST_P(Fill, CellsOfTheReply) {
    const auto& p = GetParam();
    OneColumn s(p.sql_type, p.spark_type);
    std::vector<std::vector<uint8_t>> bufs;
    if (p.with_schema) bufs.push_back(file(std::string(p.vector) + ".msg0"));
    bufs.push_back(file(std::string(p.vector) + ".msg1"));
    ASSERT_EQ(s.fill(bufs), 0) << (s.stmt.diag.count ? s.stmt.diag.records[0].message : "");
    EXPECT_TRUE(s.stmt.path_arrow);
    EXPECT_EQ(s.cells(), p.cells);
}

INSTANTIATE_TEST_SUITE_P(
    Vectors, Fill,
    ::testing::Values(
        FillCase{"int64", SQL_BIGINT, 4, false, {"-9223372036854775808", "9223372036854775807"}},
        FillCase{"float64", SQL_DOUBLE, 6, false, {"0.1", "0.3333333333333333", "-Infinity", "1e+300", "-0"}},
        FillCase{"bool", SQL_BIT, 0, false, {"1", "0", "<NULL>", "1", "0", "0", "0", "0", "1"}},
        FillCase{"utf8", SQL_VARCHAR, 7, false, {"héllo", "", "<NULL>", "x\ny"}},
        FillCase{"binary", SQL_VARBINARY, 9, false, {"0AFF", "", "<NULL>"}},
        FillCase{"date32", SQL_TYPE_DATE, 17, false, {"2024-02-29", "1969-12-31", "0001-01-01"}},
        FillCase{"decimal128", SQL_DECIMAL, 15, false,
                 {"-0.0000000001", "12345678901234567890.1234567890", "<NULL>"}},
        FillCase{"struct", SQL_VARCHAR, 12, true, {R"({"a":5,"b":"x\ny"})", "<NULL>", R"({"a":null,"b":null})"}},
        FillCase{"list_list", SQL_VARCHAR, 10, true, {R"([["a"],[],null,["\"q\""]])"}},
        FillCase{"timestamp_london", SQL_TYPE_TIMESTAMP, 8, true,
                 {"2024-03-31 00:59:59.0", "2024-03-31 02:00:00.0", "2024-10-27 01:59:59.0",
                  "2024-10-27 01:00:00.0"}},
        FillCase{"lz4_frame", SQL_VARCHAR, 7, true, [] {
                     std::vector<std::string> v;
                     for (int i = 0; i < 2000; ++i) v.push_back("lz4 " + std::to_string(i % 7));
                     return v;
                 }()}),
    [](const auto& info) { return std::string(info.param.vector); });

TEST(Fill, LongTextsGrowTheArenaAndKeepEveryCell) {
    // Two rows start with a 4096-byte arena; their 15 002 bytes outgrow it.
    OneColumn s(SQL_VARCHAR, 7);
    ASSERT_EQ(s.fill({file("long_utf8.msg1")}), 0);
    EXPECT_EQ(s.cells(), (std::vector<std::string>{std::string(10000, 'x'), std::string(5000, 'y')}));
    EXPECT_EQ(s.stmt.arena_used, 15002u);
    EXPECT_GE(s.stmt.arena_capacity, 15002u);
}

TEST(Fill, TimestampsFromTheMetadataQualifierFollowItsZone) {
    // Bare batches: the zone comes from the column's time-zone qualifier.
    OneColumn s(SQL_TYPE_TIMESTAMP, 8, "Europe/London");
    ASSERT_EQ(s.fill({file("timestamp_london.msg1")}), 0);
    EXPECT_EQ(s.cells(), (std::vector<std::string>{"2024-03-31 00:59:59.0", "2024-03-31 02:00:00.0",
                                                   "2024-10-27 01:59:59.0", "2024-10-27 01:00:00.0"}));
}

// A DECIMAL column remapped to SQL_DOUBLE (UseDecimalAsDouble, its decimal
// digits then 0) still receives Decimal128 values of its own scale in bare
// batches.
TEST(Fill, RemappedDecimalColumnsReadDecimalValues) {
    OneColumn s(SQL_DOUBLE, 15);
    s.col.decimal_digits = 0;
    s.col.source_scale = 2;
    ASSERT_EQ(s.fill({file("decimal128_s2.msg1")}), 0) << s.stmt.diag.records[0].message;
    EXPECT_EQ(s.cells(), (std::vector<std::string>{"123.45", "-0.05", "0.00"}));
}

TEST(Fill, NullTextOfANestedColumnIsNullButNotInAString) {
    for (int32_t st : {10, 11, 12, 7}) {
        OneColumn s(SQL_VARCHAR, st);
        ASSERT_EQ(s.fill({file("utf8.msg0"), file("utf8.msg1")}), 0);
        EXPECT_EQ(s.cells().size(), 4u);
    }
}

TEST(Fill, RefusalsLeaveNoRowsAndSayWhy) {
    {
        // A batch of a 1-column schema for a 2-column result.
        OneColumn s(SQL_INTEGER, 3);
        column_info two[2] = {s.col, s.col};
        s.stmt.columns = two;
        s.stmt.column_count = 2;
        EXPECT_EQ(s.fill({file("int32.msg0"), file("int32.msg1")}), -1);
        EXPECT_STREQ(s.stmt.diag.records[0].sqlstate, "07002");
        EXPECT_EQ(s.stmt.row_buffer, nullptr);
        s.stmt.columns = &s.col;
        s.stmt.column_count = 1;
    }
    {
        // One corrupt buffer of three fails the reply.
        OneColumn s(SQL_INTEGER, 3);
        auto bad = file("three_batches.msg2");
        bad.resize(bad.size() - 8);
        EXPECT_EQ(s.fill({file("three_batches.msg1"), bad, file("three_batches.msg3")}), -1);
        EXPECT_STREQ(s.stmt.diag.records[0].sqlstate, "HY000");
        EXPECT_NE(std::string(s.stmt.diag.records[0].message)
                      .find("Failed to decode 1 of 3 Arrow batches returned by the server: batch 2 of 3"),
                  std::string::npos)
            << s.stmt.diag.records[0].message;
        EXPECT_TRUE(s.stmt.result_failed);
        EXPECT_EQ(s.stmt.row_buffer, nullptr);
    }
    {
        // Only a schema: no rows, no diagnostic.
        OneColumn s(SQL_INTEGER, 3);
        EXPECT_EQ(s.fill({file("int32.msg0")}), 100);
        EXPECT_EQ(s.stmt.diag.count, 0u);
    }
}

}  // namespace
