// Fuzzes the filling of bound buffers from Arrow values against the text
// rules: arbitrary values of every fixed-size type Arrow results carry (and
// strings), into every C target, buffer length, with or without indicators,
// packed or strided, in one batch or two. Both ways must write the same
// bytes, lengths and row flags. Input layout: byte 0 picks the column, byte
// 1 the C target, byte 2 the buffer length, byte 3 the options (bit 0
// indicator, bit 1 packed, bit 2 split at row 8, bit 3 NULLs), byte 4 the
// NULL pattern; the rest are the values' bytes (strings: a length byte
// before each).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "../unit/core/arrow_convert_diff.h"

namespace {

using zyl::test::ArrowValues;

struct Column {
    arrow_type_id type;
    int width;
    spark_type st;
    int16_t sql;
    uint64_t size;
    int16_t digits;
    int32_t unit, offset;
    const char* zone;
};

constexpr Column kColumns[] = {
    {ARROW_INT8, 1, SPARK_TYPE_TINYINT, SQL_TINYINT, 3, 0, 0, 0, nullptr},
    {ARROW_INT16, 2, SPARK_TYPE_SMALLINT, SQL_SMALLINT, 5, 0, 0, 0, nullptr},
    {ARROW_INT32, 4, SPARK_TYPE_INT, SQL_INTEGER, 10, 0, 0, 0, nullptr},
    {ARROW_INT64, 8, SPARK_TYPE_BIGINT, SQL_BIGINT, 19, 0, 0, 0, nullptr},
    {ARROW_FLOAT32, 4, SPARK_TYPE_FLOAT, SQL_REAL, 7, 0, 0, 0, nullptr},
    {ARROW_FLOAT64, 8, SPARK_TYPE_DOUBLE, SQL_DOUBLE, 15, 0, 0, 0, nullptr},
    {ARROW_BOOL, 0, SPARK_TYPE_BOOLEAN, SQL_BIT, 1, 0, 0, 0, nullptr},
    {ARROW_DATE32, 4, SPARK_TYPE_DATE, SQL_TYPE_DATE, 10, 0, 0, 0, nullptr},
    {ARROW_DATE64, 8, SPARK_TYPE_DATE, SQL_TYPE_DATE, 10, 0, 0, 0, nullptr},
    {ARROW_TIMESTAMP, 8, SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6, 2, 0, nullptr},
    {ARROW_TIMESTAMP, 8, SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6, 3, -36000, nullptr},
    {ARROW_TIMESTAMP, 8, SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6, 0, 19800, nullptr},
    {ARROW_TIMESTAMP, 8, SPARK_TYPE_TIMESTAMP, SQL_TYPE_TIMESTAMP, 29, 6, 1, 0, "Europe/London"},
    {ARROW_DECIMAL128, 16, SPARK_TYPE_DECIMAL, SQL_DECIMAL, 18, 2, 0, 0, nullptr},
    {ARROW_DECIMAL128, 16, SPARK_TYPE_DECIMAL, SQL_DECIMAL, 5, 5, 0, 0, nullptr},
    {ARROW_DECIMAL128, 16, SPARK_TYPE_DECIMAL, SQL_DECIMAL, 38, 0, 0, 0, nullptr},
    {ARROW_DECIMAL128, 16, SPARK_TYPE_DECIMAL, SQL_DECIMAL, 38, 20, 0, 0, nullptr},
    {ARROW_DECIMAL128, 16, SPARK_TYPE_DECIMAL, SQL_BIGINT, 19, 0, 0, 0, nullptr},
    {ARROW_UTF8, -1, SPARK_TYPE_STRING, SQL_VARCHAR, 1024, 0, 0, 0, nullptr},
    {ARROW_UTF8, -1, SPARK_TYPE_MAP, SQL_VARCHAR, 1024, 0, 0, 0, nullptr},
};


}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 6) return 0;
    const Column& col = kColumns[data[0] % (sizeof kColumns / sizeof kColumns[0])];
    const auto& targets = zyl::test::kArrowConvertTargets;
    const SQLSMALLINT c_type = targets[data[1] % (sizeof targets / sizeof targets[0])];
    const SQLLEN buffer_length = data[2] % 80;
    const uint8_t options = data[3];
    const uint8_t null_pattern = data[4];
    const uint8_t* p = data + 5;
    size_t n = size - 5;
    ArrowValues v;
    if (col.width < 0) {
        std::vector<std::string> texts;
        while (n > 0 && texts.size() < 64) {
            const size_t len = p[0] % 24 < n - 1 ? p[0] % 24 : n - 1;
            texts.emplace_back(reinterpret_cast<const char*>(p + 1), len);
            p += len + 1;
            n -= len + 1;
        }
        v = ArrowValues::utf8(texts);
    } else if (col.width == 0) {
        std::vector<bool> bits;
        for (size_t i = 0; i < n * 8 && bits.size() < 64; ++i) bits.push_back(((p[i / 8] >> (i % 8)) & 1) != 0);
        v = ArrowValues::bools(bits);
    } else {
        const size_t rows = n / static_cast<size_t>(col.width) < 64 ? n / static_cast<size_t>(col.width) : 64;
        v.type = col.type;
        v.rows = static_cast<int32_t>(rows);
        v.data.assign(p, p + rows * static_cast<size_t>(col.width));
    }
    if (v.rows == 0) return 0;
    v.precision = static_cast<int32_t>(col.size);
    v.scale = col.sql == SQL_BIGINT && col.type == ARROW_DECIMAL128 ? 2 : col.digits;
    v.unit = col.unit;
    v.tz_offset = col.offset;
    if (col.zone != nullptr) {
        int32_t off = 0;
        arrow_tz_resolve(col.zone, &off, &v.zone);
    }
    if (options & 8) v.nulls(null_pattern % 7 + 1, null_pattern / 7 % 8);
    int route = 0;
    const std::string diff = zyl::test::arrow_convert_difference(
        v, (options & 4) ? 8 : 0, col.st, col.sql, col.size, col.sql == SQL_BIGINT ? 0 : col.digits, c_type,
        buffer_length, (options & 1) != 0, (options & 2) != 0, &route);
    if (!diff.empty()) {
        std::fprintf(stderr, "arrow type %d, C type %d, buffer length %lld: %s\n", col.type, c_type,
                     static_cast<long long>(buffer_length), diff.c_str());
        std::abort();
    }
    return 0;
}
