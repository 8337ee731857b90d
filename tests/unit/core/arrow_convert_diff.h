// The two ways a statement fills a bound column from Arrow values, side by
// side: from the values (stmt_convert_arrow_cells) and from the cell texts
// every reader sees (stmt_column_texts, then conv_column_cells, the text
// conversion). Both must write the same bytes, lengths and row flags. Shared
// by the differential unit test and its fuzz target.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arrow/arrow.h"
#include "core/arrow_fill.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "utils/c_type_size.h"
#include "utils/type_converter.h"

namespace zyl::test {

// One result column of values laid out as Arrow lays them out. The buffers
// stay the caller's; batches() hands out batches that point into them.
struct ArrowValues {
    arrow_type_id type = ARROW_INT64;
    int32_t precision = 0, scale = 0, unit = 2, tz_offset = 0;
    const arrow_zone* zone = nullptr;
    std::vector<uint8_t> data;
    std::vector<int32_t> offsets;  // Utf8: value count + 1
    std::vector<uint8_t> validity;  // empty: no NULLs
    int32_t rows = 0;

    template <typename T>
    static ArrowValues of(arrow_type_id type, const std::vector<T>& values) {
        ArrowValues v;
        v.type = type;
        v.rows = static_cast<int32_t>(values.size());
        v.data.resize(values.size() * sizeof(T));
        if (!values.empty()) std::memcpy(v.data.data(), values.data(), v.data.size());
        return v;
    }
    static ArrowValues bools(const std::vector<bool>& values) {
        ArrowValues v;
        v.type = ARROW_BOOL;
        v.rows = static_cast<int32_t>(values.size());
        v.data.assign((values.size() + 7) / 8, 0);
        for (size_t i = 0; i < values.size(); ++i)
            if (values[i]) v.data[i / 8] = static_cast<uint8_t>(v.data[i / 8] | (1u << (i % 8)));
        return v;
    }
    static ArrowValues utf8(const std::vector<std::string>& values) {
        ArrowValues v;
        v.type = ARROW_UTF8;
        v.rows = static_cast<int32_t>(values.size());
        v.offsets.push_back(0);
        for (const auto& s : values) {
            v.data.insert(v.data.end(), s.begin(), s.end());
            v.offsets.push_back(static_cast<int32_t>(v.data.size()));
        }
        return v;
    }
    // 128-bit two's complement values from (high, low) halves.
    static ArrowValues decimals(int32_t precision, int32_t scale, const std::vector<std::pair<int64_t, uint64_t>>& v) {
        ArrowValues a;
        a.type = ARROW_DECIMAL128;
        a.precision = precision;
        a.scale = scale;
        a.rows = static_cast<int32_t>(v.size());
        a.data.resize(v.size() * 16);
        for (size_t i = 0; i < v.size(); ++i) {
            std::memcpy(a.data.data() + 16 * i, &v[i].second, 8);
            std::memcpy(a.data.data() + 16 * i + 8, &v[i].first, 8);
        }
        return a;
    }
    // Every `every`-th row NULL (from row `from`).
    ArrowValues& nulls(int every, int from = 0) {
        validity.assign((static_cast<size_t>(rows) + 7) / 8, 0xFF);
        for (int r = from; r < rows; r += every) validity[r / 8] = static_cast<uint8_t>(validity[r / 8] & ~(1u << (r % 8)));
        return *this;
    }

    // A heap batch of rows [from, from + n) as the decoder builds one (the
    // statement frees it with arrow_free_batch; its buffers stay ours).
    arrow_batch* batch(int32_t from, int32_t n) const {
        auto* b = static_cast<arrow_batch*>(std::calloc(1, sizeof(arrow_batch)));
        b->columns = static_cast<arrow_column*>(std::calloc(1, sizeof(arrow_column)));
        b->column_count = 1;
        b->row_count = n;
        arrow_column& c = b->columns[0];
        c.type = type;
        c.value_count = n;
        c.precision = precision;
        c.scale = scale;
        c.unit = unit;
        c.tz_offset = tz_offset;
        c.zone = zone;
        c.width = type == ARROW_DECIMAL128 ? 16 : 0;
        // Offsets into the buffers: a batch starting at a byte boundary of
        // the bitmaps keeps them exact (callers split at multiples of 8).
        const size_t width = type == ARROW_BOOL || type == ARROW_UTF8 ? 0 : data.size() / (rows > 0 ? rows : 1);
        if (type == ARROW_BOOL) c.data = data.data() + from / 8;
        else if (type == ARROW_UTF8) c.data = data.data();
        else c.data = data.data() + width * static_cast<size_t>(from);
        if (type == ARROW_UTF8) c.offsets32 = reinterpret_cast<const uint8_t*>(offsets.data() + from);
        if (!validity.empty()) c.validity = validity.data() + from / 8;
        int32_t nulls = 0;
        for (int32_t r = 0; r < n; ++r)
            if (c.validity != nullptr && !arrow_is_valid(&c, r)) ++nulls;
        c.null_count = nulls;
        return b;
    }
};

// A statement of one result column described like a server describes it.
struct OneColumnStatement {
    spark_stmt stmt;
    column_info col = {};

    OneColumnStatement(spark_type type, int16_t sql_type, uint64_t column_size = 0, int16_t digits = 0) {
        stmt_init(&stmt);
        std::snprintf(col.name, sizeof col.name, "c");
        col.sql_type = sql_type;
        col.spark_type = type;
        col.column_size = column_size;
        col.decimal_digits = digits;
        col.source_scale = digits;
        stmt.columns = &col;
        stmt.column_count = 1;
    }
    ~OneColumnStatement() {
        stmt_release_row_buffers(&stmt);
        stmt.columns = nullptr;
    }
    // The values as the row buffer of one reply of batches split at `split`
    // (0: one batch).
    bool load(const ArrowValues& v, int32_t split) {
        arrow_batch* b[2];
        int32_t count = 1;
        if (split > 0 && split < v.rows) {
            b[0] = v.batch(0, split);
            b[1] = v.batch(split, v.rows - split);
            count = 2;
        } else {
            b[0] = v.batch(0, v.rows);
        }
        return arrow_batches_to_rowbuffer(&stmt, b, count, v.rows, nullptr) == 0;
    }
};

// Every C target a column can be bound to (and two it cannot).
inline constexpr SQLSMALLINT kArrowConvertTargets[] = {
    SQL_C_CHAR,      SQL_C_WCHAR,    SQL_C_BIT,        SQL_C_TINYINT,        SQL_C_STINYINT, SQL_C_UTINYINT,
    SQL_C_SHORT,     SQL_C_SSHORT,   SQL_C_USHORT,     SQL_C_LONG,           SQL_C_SLONG,    SQL_C_ULONG,
    SQL_C_SBIGINT,   SQL_C_UBIGINT,  SQL_C_FLOAT,      SQL_C_DOUBLE,         SQL_C_NUMERIC,  SQL_C_DATE,
    SQL_C_TYPE_DATE, SQL_C_TIME,     SQL_C_TYPE_TIME,  SQL_C_TIMESTAMP,      SQL_C_TYPE_TIMESTAMP,
    SQL_C_BINARY,    SQL_C_GUID,     SQL_C_DEFAULT,    SQL_C_INTERVAL_DAY,
};

// Bytes of one element of the target array: a column-wise array of the C
// type's own width when `packed` (as applications bind), else 64; the
// buffer length for the variable-length types.
inline size_t element_size(SQLSMALLINT c_type, SQLLEN buffer_length, bool packed) {
    if (c_type == SQL_C_DEFAULT) return 64;
    const size_t size = conv_c_type_size(c_type);
    if (size == 0) return buffer_length > 0 ? static_cast<size_t>(buffer_length) : 64;
    return packed ? size : 64;
}

// Converts rows [first, first + n) of the values both ways into arrays of n
// elements, prefilled alike. Returns "" when both wrote the same, otherwise
// what differed first; *route receives the route of the binding
// (ARROW_ROUTE_TEXTS: nothing to compare).
inline std::string arrow_convert_difference(const ArrowValues& v, int32_t split, spark_type type, int16_t sql_type,
                                            uint64_t column_size, int16_t digits, SQLSMALLINT c_type,
                                            SQLLEN buffer_length, bool with_indicator, bool packed, int* route) {
    OneColumnStatement s(type, sql_type, column_size, digits);
    if (!s.load(v, split)) return "the values could not be loaded";
    conv_column_plan plan;
    conv_column_plan_init(&plan, type, c_type, buffer_length, c_type == SQL_C_CHAR);
    const arrow_run_plan run = stmt_arrow_run_plan(&s.stmt, 0, &plan, c_type == SQL_C_WCHAR);
    *route = run.route;
    if (run.route == ARROW_ROUTE_TEXTS) return "";
    const size_t rows = static_cast<size_t>(v.rows);
    const size_t width = element_size(c_type, buffer_length, packed);
    std::vector<char> ta(rows * width, '\x5A'), tb(rows * width, '\x5A');
    std::vector<SQLLEN> ia(rows, -77), ib(rows, -77);
    std::vector<uint8_t> fa(rows, 0), fb(rows, 0);
    // Values first (the texts are still pending), then the texts.
    stmt_convert_arrow_cells(&s.stmt, &plan, &run, 0, 0, rows, ta.data(), static_cast<ptrdiff_t>(width),
                             with_indicator ? reinterpret_cast<char*>(ia.data()) : nullptr, sizeof(SQLLEN), fa.data());
    if (stmt_column_texts(&s.stmt, 0) != 0) return "the texts could not be rendered";
    conv_column_cells(&plan, s.stmt.cell_ptrs, s.stmt.cell_lens, 1, rows, tb.data(), static_cast<ptrdiff_t>(width),
                      with_indicator ? reinterpret_cast<char*>(ib.data()) : nullptr, sizeof(SQLLEN), fb.data());
    for (size_t r = 0; r < rows; ++r) {
        const char* text = s.stmt.cell_lens[r] < 0 ? "NULL" : s.stmt.cell_ptrs[r];
        char what[160];
        if (fa[r] != fb[r]) {
            std::snprintf(what, sizeof what, "row %zu (text \"%.60s\"): flags %d from the values, %d from the text", r,
                          text, fa[r], fb[r]);
            return what;
        }
        if (ia[r] != ib[r]) {
            std::snprintf(what, sizeof what, "row %zu (text \"%.60s\"): indicator %lld from the values, %lld from the text",
                          r, text, static_cast<long long>(ia[r]), static_cast<long long>(ib[r]));
            return what;
        }
        if (std::memcmp(ta.data() + r * width, tb.data() + r * width, width) != 0) {
            std::snprintf(what, sizeof what, "row %zu (text \"%.60s\"): the target bytes differ", r, text);
            return what;
        }
    }
    return "";
}

}  // namespace zyl::test
