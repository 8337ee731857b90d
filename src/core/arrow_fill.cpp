#include "core/arrow_fill.h"

#include <cstdlib>
#include <cstring>

#include "arrow/arrow.h"
#include "arrow/arrow_render.h"
#include "core/column_data.h"
#include "core/columnar_fetch.h"
#include "core/error.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "thrift/hs2_fetch.h"
#include "utils/log.h"
#include "utils/number_text.h"

namespace {

constexpr int64_t kMaxText = 2147483646;
constexpr size_t kSlot = 32;

arrow_type_id synthesised_type(column_info* col) {
    arrow_type_id t;
    switch (col->sql_type) {
        case SQL_BIT: t = ARROW_BOOL; break;
        case SQL_TINYINT: t = ARROW_INT8; break;
        case SQL_BIGINT: t = ARROW_INT64; break;
        case SQL_LONGVARBINARY:
        case SQL_VARBINARY:
        case SQL_BINARY: t = ARROW_BINARY; break;
        case SQL_NUMERIC:
        case SQL_DECIMAL: t = ARROW_DECIMAL128; break;
        case SQL_INTEGER: t = ARROW_INT32; break;
        case SQL_SMALLINT: t = ARROW_INT16; break;
        case SQL_FLOAT:
        case SQL_DOUBLE: t = ARROW_FLOAT64; break;
        case SQL_REAL: t = ARROW_FLOAT32; break;
        case SQL_DATE:
        case SQL_TYPE_DATE: t = ARROW_DATE32; break;
        case SQL_TIMESTAMP:
        case SQL_TYPE_TIMESTAMP: t = ARROW_TIMESTAMP; break;
        default: t = ARROW_UTF8;
    }
    switch (column_spark_type(col)) {
        // A DECIMAL remapped to SQL_BIGINT or SQL_DOUBLE still arrives as
        // Decimal128 values: read as 64-bit numbers they would be wrong.
        case SPARK_TYPE_DECIMAL: return ARROW_DECIMAL128;
        case SPARK_TYPE_NULL: return ARROW_NULL;
        case SPARK_TYPE_INTERVAL_YEAR_MONTH: return ARROW_INTERVAL_YEAR_MONTH;
        case SPARK_TYPE_INTERVAL_DAY_TIME: return ARROW_DURATION;
        default: return t;
    }
}

// Renders a value of a slot type (numbers, dates, timestamps, decimals) at
// out (room for 192 bytes); returns its length.
size_t render_fast(const arrow_column* c, int64_t i, char* out) {
    switch (c->type) {
        case ARROW_BOOL:
            out[0] = ((c->data[i >> 3] >> (i & 7)) & 1) ? '1' : '0';
            out[1] = '\0';
            return 1;
        case ARROW_INT8: {
            char* e = arrow_write_i64(static_cast<int8_t>(c->data[i]), out);
            *e = '\0';
            return static_cast<size_t>(e - out);
        }
        case ARROW_INT16: {
            int16_t v;
            std::memcpy(&v, c->data + 2 * i, 2);
            char* e = arrow_write_i64(v, out);
            *e = '\0';
            return static_cast<size_t>(e - out);
        }
        case ARROW_INT32: {
            char* e = arrow_write_i64(arrow_load_i32(c->data + 4 * i), out);
            *e = '\0';
            return static_cast<size_t>(e - out);
        }
        case ARROW_INT64: {
            char* e = arrow_write_i64(arrow_load_i64(c->data + 8 * i), out);
            *e = '\0';
            return static_cast<size_t>(e - out);
        }
        case ARROW_FLOAT32: {
            float f;
            std::memcpy(&f, c->data + 4 * i, 4);
            return static_cast<size_t>(arrow_format_float(f, out, 64));
        }
        case ARROW_FLOAT64: {
            double d;
            std::memcpy(&d, c->data + 8 * i, 8);
            return arrow_render_double(d, out);
        }
        case ARROW_DATE32: return static_cast<size_t>(arrow_format_date(arrow_load_i32(c->data + 4 * i), out, 64));
        case ARROW_DATE64: {
            const int64_t ms = arrow_load_i64(c->data + 8 * i);
            const int64_t days = ms / 86400000 - ((ms % 86400000 != 0 && ms < 0) ? 1 : 0);
            return static_cast<size_t>(arrow_format_date(days, out, 64));
        }
        case ARROW_TIMESTAMP: return arrow_render_timestamp(c, arrow_load_i64(c->data + 8 * i), out);
        case ARROW_DECIMAL128:
            return static_cast<size_t>(arrow_format_decimal(c->data + 16 * i, 16, c->scale, out, 192));
        default: return 0;
    }
}

bool fast_type(arrow_type_id t) {
    switch (t) {
        case ARROW_BOOL:
        case ARROW_INT8:
        case ARROW_INT16:
        case ARROW_INT32:
        case ARROW_INT64:
        case ARROW_FLOAT32:
        case ARROW_FLOAT64:
        case ARROW_DATE32:
        case ARROW_DATE64:
        case ARROW_TIMESTAMP:
        case ARROW_DECIMAL128: return true;
        default: return false;
    }
}

const char kHex[] = "0123456789ABCDEF";

}  // namespace

arrow_schema* arrow_schema_for_statement(spark_stmt* stmt) {
    if (stmt == nullptr || stmt->column_count < 1 || stmt->columns == nullptr) return nullptr;
    const int32_t k = stmt->column_count;
    auto* meta = static_cast<arrow_column_meta*>(std::calloc(static_cast<size_t>(k), sizeof(arrow_column_meta)));
    if (meta == nullptr) return nullptr;
    for (int32_t i = 0; i < k; ++i) {
        column_info& c = stmt->columns[i];
        meta[i].name = c.name;
        meta[i].type = synthesised_type(&c);
        meta[i].column_size = static_cast<int64_t>(c.column_size > 2147483647u ? 2147483647u : c.column_size);
        const bool remapped = meta[i].type == ARROW_DECIMAL128 && c.sql_type != SQL_DECIMAL && c.sql_type != SQL_NUMERIC;
        meta[i].decimal_digits = remapped ? c.source_scale : c.decimal_digits;
        meta[i].time_zone = c.time_zone;
    }
    arrow_schema* s = arrow_schema_from_columns(meta, k);
    std::free(meta);
    return s;
}

int arrow_batches_to_rowbuffer(spark_stmt* stmt, arrow_batch* const* batches, int32_t count, int64_t total,
                               arrow_fill_timing* timing) {
    if (stmt == nullptr || batches == nullptr || count < 1 || total < 1 || stmt->column_count < 1) return -1;
    const int32_t k = stmt->column_count;
    for (int32_t b = 0; b < count; ++b) {
        if (batches[b] == nullptr) {
            set_error(stmt, "HY000", 0, "Internal error: Arrow batch %d of %d is missing.", b + 1, count);
            return -1;
        }
        if (batches[b]->column_count != k) {
            SPARK_LOG_ERROR("arrow_batches_to_rowbuffer: column count mismatch (metadata=%d, batch[%d]=%d) - failing "
                            "instead of padding with NULLs",
                            k, b, batches[b]->column_count);
            set_error(stmt, "07002", 0,
                      "Result set metadata and Arrow data disagree: the server reported %d column(s) but Arrow batch "
                      "%d of %d carries %d. Refusing to return a partial row set. This indicates the schema and the "
                      "data were produced inconsistently on the server side.",
                      k, b + 1, count, batches[b]->column_count);
            return -1;
        }
    }
    const bool perf = timing != nullptr;
    const uint64_t rows = static_cast<uint64_t>(total);
    const uint64_t cells = rows * static_cast<uint64_t>(k);
    if (stmt_alloc_arena_rows(stmt, rows) != 0) {
        set_error(stmt, "HY001", 0,
                  "Out of memory allocating the row buffer for %d rows x %d columns. Reduce the fetch batch size and "
                  "retry.",
                  static_cast<int>(total), k);
        return -1;
    }
    size_t arena_cap = cells * 24 > 4096 ? cells * 24 : 4096;
    // Batch-sized storage comes from the per-thread reuse of batch arrays,
    // so a refill finds its pages already mapped.
    stmt->cell_arena = static_cast<char*>(hs2_array_alloc(arena_cap));
    if (stmt->cell_arena == nullptr) {
        set_error(stmt, "HY001", 0,
                  "Out of memory allocating %.1f MB of column storage for %d rows x %d columns. Reduce the fetch batch "
                  "size and retry.",
                  static_cast<double>(arena_cap + cells * 16) / 1048576.0, static_cast<int>(total), k);
        stmt_release_row_buffers(stmt);
        return -1;
    }
    stmt->arena_capacity = arena_cap;
    stmt->arena_used = 0;
    // Per column: does a Utf8 "null" stand for NULL (ARRAY, MAP, STRUCT as text)?
    bool json_null[STMT_MAX_BOUND_COLUMNS];
    bool* jn = k <= STMT_MAX_BOUND_COLUMNS ? json_null : static_cast<bool*>(std::calloc(static_cast<size_t>(k), 1));
    auto fail = [&]() {
        if (jn != json_null) std::free(jn);
        stmt_release_row_buffers(stmt);
        return -1;
    };
    if (jn == nullptr) {
        set_error(stmt, "HY001", 0,
                  "Out of memory allocating %.1f MB of conversion scratch space for %lld cells. Reduce the fetch "
                  "batch size and retry.",
                  static_cast<double>(k) / 1048576.0, static_cast<long long>(cells));
        return fail();
    }
    for (int32_t c = 0; c < k; ++c) {
        const spark_type st = column_spark_type(&stmt->columns[c]);
        jn[c] = st == SPARK_TYPE_ARRAY || st == SPARK_TYPE_MAP || st == SPARK_TYPE_STRUCT;
    }
    if (perf) timing->pass1_start_us = spark_perf_now_us();

    // One pass, column by column within a batch (the type is decided once
    // per column, and a column's texts lie together for column-wise
    // conversion): each text is written once at the arena's end, its offset
    // kept in the cell pointer until the arena has its final place. The
    // arena starts at 24 bytes a cell and doubles when a batch needs more.
    char* arena = stmt->cell_arena;
    size_t cap = arena_cap;
    size_t used = 0;
    auto reserve = [&](size_t n) -> bool {
        if (n <= cap - used) return true;
        size_t grown = cap * 2;
        while (grown - used < n) grown *= 2;
        char* bigger = static_cast<char*>(hs2_array_alloc(grown));
        if (bigger == nullptr) {
            set_error(stmt, "HY001", 0,
                      "Out of memory growing the cell arena to %.1f MB for %d rows x %d columns. Reduce the fetch "
                      "batch size and retry.",
                      static_cast<double>(grown) / 1048576.0, static_cast<int>(total), k);
            return false;
        }
        std::memcpy(bigger, arena, used);
        hs2_array_free(arena);
        arena = stmt->cell_arena = bigger;
        cap = stmt->arena_capacity = grown;
        return true;
    };
    char** ptrs = stmt->cell_ptrs;
    int64_t* lens = stmt->cell_lens;
    uint64_t base = 0;
    for (int32_t b = 0; b < count; ++b) {
        const arrow_batch* batch = batches[b];
        const uint64_t nrows = static_cast<uint64_t>(batch->row_count);
        for (int32_t c = 0; c < k; ++c) {
            const arrow_column* col = &batch->columns[c];
            const bool absent = arrow_primary_absent(col);
            const bool fast = fast_type(col->type);
            const bool text = col->type == ARROW_UTF8 || col->type == ARROW_LARGE_UTF8;
            const bool bin = col->type == ARROW_BINARY || col->type == ARROW_LARGE_BINARY;
            for (uint64_t r = 0; r < nrows; ++r) {
                const uint64_t cell = (base + r) * static_cast<uint64_t>(k) + static_cast<uint64_t>(c);
                const auto ri = static_cast<int64_t>(r);
                if (absent || !arrow_is_valid(col, ri)) {
                    ptrs[cell] = nullptr;
                    lens[cell] = -1;
                    continue;
                }
                int64_t len = 0;
                if (text || bin) {
                    int64_t st, e;
                    arrow_value_range(col, ri, &st, &e);
                    len = e - st;
                    if (text && len == 4 && jn[c] && std::memcmp(col->data + st, "null", 4) == 0) {
                        ptrs[cell] = nullptr;
                        lens[cell] = -1;
                        continue;
                    }
                    if (bin) len *= 2;
                    if (len > kMaxText) {
                        set_error(stmt, "HY000", 0,
                                  "An Arrow value is larger than 2 GB once rendered as text and cannot be returned.");
                        return fail();
                    }
                    if (!reserve(static_cast<size_t>(len) + 1)) return fail();
                    char* dst = arena + used;
                    const uint8_t* src = col->data + st;
                    if (text) {
                        std::memcpy(dst, src, static_cast<size_t>(len));
                    } else {
                        for (int64_t j = 0; j < e - st; ++j) {
                            dst[2 * j] = kHex[src[j] >> 4];
                            dst[2 * j + 1] = kHex[src[j] & 15];
                        }
                    }
                    dst[len] = '\0';
                } else if (fast) {
                    if (!reserve(kSlot * 6 + 1)) return fail();
                    len = static_cast<int64_t>(render_fast(col, ri, arena + used));
                } else {
                    size_t n = 0;
                    char* rendered = arrow_render_value(col, ri, &n);
                    if (rendered == nullptr) {
                        set_error(stmt, "HY001", 0,
                                  "Out of memory rendering a nested or extended-type Arrow value. Reduce the fetch "
                                  "batch size and retry.");
                        return fail();
                    }
                    len = static_cast<int64_t>(n);
                    if (len > kMaxText || !reserve(n + 1)) {
                        std::free(rendered);
                        if (len > kMaxText)
                            set_error(stmt, "HY000", 0,
                                      "An Arrow value is larger than 2 GB once rendered as text and cannot be "
                                      "returned.");
                        return fail();
                    }
                    std::memcpy(arena + used, rendered, n + 1);
                    std::free(rendered);
                }
                ptrs[cell] = reinterpret_cast<char*>(static_cast<uintptr_t>(used));
                lens[cell] = len;
                used += static_cast<size_t>(len) + 1;
            }
        }
        base += nrows;
    }
    if (jn != json_null) std::free(jn);
    if (perf) timing->pass1_end_us = spark_perf_now_us();
    for (uint64_t i = 0; i < cells; ++i)
        if (lens[i] >= 0) ptrs[i] = arena + reinterpret_cast<uintptr_t>(ptrs[i]);
    stmt->arena_used = used;
    stmt_deliver_decimal_fractions(stmt, static_cast<int32_t>(total), k);
    if (perf) {
        timing->pass2_end_us = spark_perf_now_us();
        timing->arena_bytes = static_cast<int64_t>(used);
    }
    return 0;
}

int arrow_fill_buffer(spark_stmt* stmt, const uint8_t* const* buffers, const uint64_t* lengths, int32_t count) {
    if (stmt == nullptr || buffers == nullptr || lengths == nullptr || count < 1) return -1;
    const bool perf = spark_perf_enabled();
    const int64_t t0 = perf ? spark_perf_now_us() : 0;
    if (stmt->arrow_result_schema == nullptr) {
        for (int32_t i = 0; i < count; ++i) {
            if (arrow_detect_message_type(buffers[i], static_cast<size_t>(lengths[i])) == 1) {
                stmt->arrow_result_schema = arrow_decode_schema(buffers[i], static_cast<size_t>(lengths[i]));
                break;
            }
        }
        if (stmt->arrow_result_schema == nullptr) {
            int32_t n = 0;
            arrow_schema* s = nullptr;
            arrow_batch** bs = arrow_decode_stream(buffers[0], static_cast<size_t>(lengths[0]), &s, &n);
            arrow_free_batches(bs, n);
            stmt->arrow_result_schema = s;
        }
        if (stmt->arrow_result_schema == nullptr) {
            SPARK_LOG_INFO("Arrow: no IPC Schema in batch, synthesizing from HS2 metadata (TIMESTAMP_NTZ is "
                           "indistinguishable from TIMESTAMP here and receives the same session-timezone shift)");
            stmt->arrow_result_schema = arrow_schema_for_statement(stmt);
        }
        if (stmt->arrow_result_schema == nullptr) {
            SPARK_LOG_ERROR("Arrow: failed to decode schema from IPC data");
            set_error(stmt, "HY000", 0,
                      "Could not determine the Arrow schema for this result set (neither the IPC stream nor the HS2 "
                      "column metadata yielded one). No rows can be returned; re-execute the query.");
            return -1;
        }
        stmt->path_arrow = true;
    }
    const arrow_schema* schema = stmt->arrow_result_schema;
    const int64_t t_schema = perf ? spark_perf_now_us() : 0;
    int32_t cap = count * 2;
    int32_t n = 0;
    auto** list = static_cast<arrow_batch**>(std::malloc(static_cast<size_t>(cap) * sizeof(arrow_batch*)));
    if (list == nullptr) {
        set_error(stmt, "HY001", 0, "Out of memory tracking %d Arrow batches", count);
        return -1;
    }
    arrow_clear_last_error();
    int32_t failed = 0;
    char first_failure[512] = "";
    int64_t total = 0;
    uint64_t in_bytes = 0;
    auto append = [&](arrow_batch* b) -> bool {
        if (n == cap) {
            auto** grown = static_cast<arrow_batch**>(std::realloc(list, static_cast<size_t>(cap) * 2 * sizeof(arrow_batch*)));
            if (grown == nullptr) return false;
            list = grown;
            cap *= 2;
        }
        list[n++] = b;
        total += b->row_count;
        return true;
    };
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t* data = buffers[i];
        const size_t len = static_cast<size_t>(lengths[i]);
        in_bytes += lengths[i];
        const int type = arrow_detect_message_type(data, len);
        if (type == 3) {
            arrow_batch* b = arrow_decode_batch(data, len, schema);
            if (b == nullptr) {
                if (failed++ == 0) {
                    const char* why = arrow_get_last_error();
                    std::snprintf(first_failure, sizeof first_failure, "batch %d of %d (%zu bytes): %s", i + 1, count,
                                  len, why != nullptr ? why : "unrecognised Arrow record batch");
                }
            } else if (b->row_count == 0) {
                arrow_free_batch(b);
            } else if (!append(b)) {
                arrow_free_batch(b);
                if (failed++ == 0)
                    std::snprintf(first_failure, sizeof first_failure,
                                  "out of memory collecting the record batches of value %d of %d", i + 1, count);
            }
            arrow_clear_last_error();
            continue;
        }
        int32_t got = 0;
        arrow_batch** bs = arrow_decode_stream(data, len, nullptr, &got);
        bool grown_ok = true;
        for (int32_t j = 0; j < got; ++j) {
            if (!grown_ok || bs[j]->row_count == 0) {
                arrow_free_batch(bs[j]);
                continue;
            }
            if (!append(bs[j])) {
                arrow_free_batch(bs[j]);
                grown_ok = false;
            }
        }
        std::free(bs);
        if (!grown_ok) {
            if (failed++ == 0)
                std::snprintf(first_failure, sizeof first_failure,
                              "out of memory collecting the record batches of value %d of %d", i + 1, count);
        } else if (got == 0 && (type != 1 || arrow_get_last_error() != nullptr)) {
            if (failed++ == 0) {
                const char* why = arrow_get_last_error();
                std::snprintf(first_failure, sizeof first_failure,
                              "batch %d of %d (%zu bytes) is not a decodable Arrow message: %s", i + 1, count, len,
                              why != nullptr ? why : "unrecognised format");
            }
        }
        arrow_clear_last_error();
    }
    if (failed > 0) {
        for (int32_t j = 0; j < n; ++j) arrow_free_batch(list[j]);
        std::free(list);
        stmt->fetch_exhausted = true;
        stmt->result_failed = true;
        SPARK_LOG_ERROR("Arrow: %d of %d batches failed to decode; first failure: %s", failed, count,
                        first_failure[0] ? first_failure : "(no detail)");
        set_error(stmt, "HY000", 0,
                  "Failed to decode %d of %d Arrow batches returned by the server: %s. The result set is incomplete; "
                  "re-execute the query.",
                  failed, count, first_failure[0] ? first_failure : "no further detail");
        return -1;
    }
    if (total == 0) {
        for (int32_t j = 0; j < n; ++j) arrow_free_batch(list[j]);
        std::free(list);
        return 100;
    }
    if (total > 2147483647) {
        for (int32_t j = 0; j < n; ++j) arrow_free_batch(list[j]);
        std::free(list);
        stmt->fetch_exhausted = true;
        stmt->result_failed = true;
        set_error(stmt, "HY000", 0,
                  "Failed to decode %d of %d Arrow batches returned by the server: %s. The result set is incomplete; "
                  "re-execute the query.",
                  count, count, "the reply holds more rows than one batch of this driver can");
        return -1;
    }
    const int64_t t_decode = perf ? spark_perf_now_us() : 0;
    arrow_fill_timing timing{};
    const int rc = arrow_batches_to_rowbuffer(stmt, list, n, total, perf ? &timing : nullptr);
    for (int32_t j = 0; j < n; ++j) arrow_free_batch(list[j]);
    std::free(list);
    if (rc == 0 && perf) {
        const double mb = 1048576.0;
        SPARK_LOG_INFO("[PERF] arrow_fill rows=%d cols=%d batches=%d arrow_in_MB=%.2f arena_MB=%.2f schema_ms=%.2f "
                       "decode_ms=%.2f alloc_ms=%.2f stringify_ms=%.2f memcpy_ms=%.2f total_ms=%.2f",
                       static_cast<int>(total), stmt->column_count, n, static_cast<double>(in_bytes) / mb,
                       static_cast<double>(timing.arena_bytes) / mb, static_cast<double>(t_schema - t0) / 1000.0,
                       static_cast<double>(t_decode - t_schema) / 1000.0,
                       static_cast<double>(timing.pass1_start_us - t_decode) / 1000.0,
                       static_cast<double>(timing.pass1_end_us - timing.pass1_start_us) / 1000.0,
                       static_cast<double>(timing.pass2_end_us - timing.pass1_end_us) / 1000.0,
                       static_cast<double>(timing.pass2_end_us - t0) / 1000.0);
    }
    return rc;
}
