/*
 * Delivers the rows of an executed statement to the application's bound buffers and keeps the
 * cursor's position. The public calls take the statement mutex and pass to fetch_locked, or to
 * static_fetch for a static cursor. fetch_locked refills the row buffer through stmt_fetch_rows,
 * converts rows in chunks with convert_chunk and then walks them in order, handing the flagged
 * ones to deliver_row for exact diagnostics. A static cursor first loads the whole result into the
 * same row buffer, so static_fetch only chooses a start position and lets fetch_locked deliver
 * from there. The position, end and failure flags on the statement tie these steps together.
 */
#include "core/cursor.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "core/arrow_fill.h"
#include "core/batch_source.h"
#include "core/column_data.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "core/statement_exec.h"
#include "thrift/rpc_wait.h"
#include "utils/c_type_size.h"
#include "utils/log.h"
#include "utils/type_converter.h"

namespace {

constexpr char kEarlierFailure[] =
    "An earlier fetch on this result set failed, so it is incomplete. Re-execute the query.";
// Bounds the refill loop of fetch_locked, so that a server that keeps sending empty batches cannot
// hold the call forever. The count starts again at 0 for each chunk, and the pass after the
// 1,000,000th fails the result.
constexpr uint64_t kMaxEmptyAttempts = 1000000;

// Both flags are needed: fetch_exhausted stops further requests to the server, and result_failed
// makes later fetches return an error. With fetch_exhausted alone, the next call would return
// SQL_NO_DATA and a cut-off result would look complete.
void mark_failed(spark_stmt* stmt) {
    stmt->fetch_exhausted = true;
    stmt->result_failed = true;
}

// Size of one element of a column-wise bound array of this C type: a
// fixed-size type's own size, else the buffer length (intervals included,
// as they are bound by length).
int64_t c_type_width(SQLSMALLINT c_type, int64_t buffer_length) {
    const size_t size = conv_c_type_size(c_type);
    const bool interval = c_type >= SQL_C_INTERVAL_YEAR && c_type <= SQL_C_INTERVAL_MINUTE_TO_SECOND;
    return size > 0 && !interval ? static_cast<int64_t>(size) : buffer_length;
}

// A binding prepared once per rowset.
struct active_binding {
    int32_t index;  // column index (number - 1)
    SQLSMALLINT c_type;
    spark_type type;
    // Address for row 0 of the rowset with the bind offset already added; the value of row i goes
    // to target + target_stride * i.
    char* target;
    // Null when the application bound no indicator, in which case a NULL cell is an error (22002).
    char* indicator;
    // Bytes from one row to the next. A column-wise bound SQL_C_SBIGINT has a target stride of 8,
    // so row 3 is written at target + 24. With row-wise binding both strides are the size of the
    // application's row structure.
    int64_t target_stride;
    int64_t indicator_stride;
    int64_t buffer_length;
    // Bound as SQL_C_WCHAR: the value is taken from the batch's wide-string cache where that has
    // one, else converted from the cell text.
    bool wide;
    // SQL_C_NUMERIC with the precision and scale its ARD record was given
    // (SQLSetDescField); else the default precision 38, scale 0.
    bool scaled_numeric;
    int16_t precision;
    int16_t scale;
    conv_column_plan plan;  // how the column's cells are converted
};

// Writes one entry to out for each column that receives data and returns how many there are, so
// out needs room for the smaller of the bound and the result column counts. Bindings past the last
// result column are passed over, and so is a column without a target, whose indicator then stays
// untouched.
int prepare_bindings(spark_stmt* stmt, active_binding* out) {
    int n = 0;
    // The offset is in bytes and is read through the application's pointer at each fetch, so the
    // application can move all its buffers between two fetches without binding them again. It
    // applies to targets and indicators alike.
    const int64_t offset = stmt->row_bind_offset_ptr != nullptr ? *static_cast<SQLLEN*>(stmt->row_bind_offset_ptr) : 0;
    const int32_t limit = stmt->bound_column_count < stmt->column_count ? stmt->bound_column_count : stmt->column_count;
    for (int32_t i = 0; i < limit; ++i) {
        const column_binding& b = stmt->bindings[i];
        if (!b.bound || b.target == nullptr) continue;
        column_info& col = stmt->columns[i];
        active_binding& a = out[n++];
        a.index = i;
        a.type = column_spark_type(&col);
        a.c_type = b.c_type;
        // Kept apart from a.c_type because SQL_C_DEFAULT normally stays in place for the
        // conversion, while the stride needs a concrete type.
        SQLSMALLINT width_type = b.c_type;
        if (b.c_type == SQL_C_DEFAULT) {
            // A DECIMAL column that is described as BIGINT or DOUBLE is delivered as that type
            // under SQL_C_DEFAULT. Both the conversion type and the width change together;
            // otherwise the array would be stepped through by a size other than that of the values
            // written.
            if (a.type == SPARK_TYPE_DECIMAL && col.sql_type == SQL_BIGINT) a.c_type = width_type = SQL_C_SBIGINT;
            else if (a.type == SPARK_TYPE_DECIMAL && col.sql_type == SQL_DOUBLE) a.c_type = width_type = SQL_C_DOUBLE;
            else width_type = spark_type_to_c_type(a.type);
        }
        // Row-wise, row_bind_type is itself the length of one row structure. With a value of 24,
        // target and indicator of row 2 both lie 48 bytes after those of row 0.
        if (stmt->row_bind_type != SQL_BIND_BY_COLUMN) {
            a.target_stride = a.indicator_stride = stmt->row_bind_type;
        } else {
            a.target_stride = c_type_width(width_type, b.buffer_length);
            a.indicator_stride = static_cast<int64_t>(sizeof(SQLLEN));
        }
        a.target = static_cast<char*>(b.target) + offset;
        a.indicator = b.indicator != nullptr ? reinterpret_cast<char*>(b.indicator) + offset : nullptr;
        a.buffer_length = b.buffer_length;
        a.wide = a.c_type == SQL_C_WCHAR;
        a.scaled_numeric = a.c_type == SQL_C_NUMERIC && b.extra.precision > 0;
        a.precision = b.extra.precision;
        a.scale = b.extra.scale;
        // Comes after the SQL_C_DEFAULT cases above, because the plan must be made for the C type
        // that is really written.
        conv_column_plan_init(&a.plan, a.type, a.c_type, b.buffer_length, a.c_type == SQL_C_CHAR);
    }
    return n;
}

// Columns whose descriptor record has an octet length pointer apart from
// its indicator pointer (SQLSetDescField / SQLSetDescRec): the rows were
// delivered with the length in the indicator; it moves to the octet length
// pointer and the indicator keeps 0 (or SQL_NULL_DATA).
void split_lengths(spark_stmt* stmt, uint64_t rows) {
    const int32_t limit = stmt->bound_column_count < stmt->column_count ? stmt->bound_column_count : stmt->column_count;
    const int64_t offset = stmt->row_bind_offset_ptr != nullptr ? *static_cast<SQLLEN*>(stmt->row_bind_offset_ptr) : 0;
    const int64_t stride = stmt->row_bind_type != SQL_BIND_BY_COLUMN ? stmt->row_bind_type
                                                                     : static_cast<int64_t>(sizeof(SQLLEN));
    for (int32_t c = 0; c < limit; ++c) {
        const column_binding& b = stmt->bindings[c];
        if (!b.bound || !b.extra.split || b.extra.indicator_ptr == nullptr || b.extra.octet_length_ptr == nullptr)
            continue;
        char* ind = reinterpret_cast<char*>(b.extra.indicator_ptr) + offset;
        char* oct = reinterpret_cast<char*>(b.extra.octet_length_ptr) + offset;
        for (uint64_t r = 0; r < rows; ++r) {
            SQLLEN v;
            // The value is copied with memcpy because row-wise bound structures and byte offsets
            // give no promise of alignment. For a 5-byte text the octet length becomes 5 and the
            // indicator 0; for a NULL the octet length is left as it was.
            std::memcpy(&v, ind + stride * static_cast<int64_t>(r), sizeof v);
            if (v == SQL_NULL_DATA) continue;
            std::memcpy(oct + stride * static_cast<int64_t>(r), &v, sizeof v);
            v = 0;
            std::memcpy(ind + stride * static_cast<int64_t>(r), &v, sizeof v);
        }
    }
}

// What happened to the cells of one row. fetch_locked turns it into the row's status, where any
// error outranks both kinds of truncation.
struct row_outcome {
    int errors = 0;
    bool string_truncated = false;
    bool fraction_truncated = false;
};

// Delivers one row cell by cell and records a diagnostic for each cell that fails; a bad cell does
// not stop the ones after it. row_index is the row's place in the batch, while i is its place in
// the rowset, used for buffer addresses and, plus one, for the row number of the diagnostics. The
// caller must have advanced stmt->row_number already, since the messages quote it.
void deliver_row(spark_stmt* stmt, const buffered_row& row, uint64_t row_index, uint64_t i, const active_binding* bs,
                 int nb, row_outcome* out) {
    for (int k = 0; k < nb; ++k) {
        const active_binding& a = bs[k];
        void* target = a.target + a.target_stride * static_cast<int64_t>(i);
        SQLLEN* ind = a.indicator != nullptr ? reinterpret_cast<SQLLEN*>(a.indicator + a.indicator_stride * static_cast<int64_t>(i))
                                            : nullptr;
        // Must come before the cell is read, because a column that arrived as Arrow data may not
        // have its texts yet.
        if (stmt_column_texts(stmt, a.index) != 0) {  // diagnostic recorded
            ++out->errors;
            continue;
        }
        const int64_t len = row.lengths[a.index];
        const char* text = row.cells[a.index];
        // A negative length marks NULL. Only the indicator can express it, so the target stays
        // untouched and a missing indicator is an error of this cell.
        if (len < 0) {
            if (ind != nullptr) {
                *ind = SQL_NULL_DATA;
            } else {
                char msg[128];
                std::snprintf(msg, sizeof msg, "Indicator variable required but not supplied (column %d is NULL)",
                              a.index + 1);
                diag_add_row_error(stmt, "22002", static_cast<int64_t>(i + 1), a.index + 1, msg);
                ++out->errors;
            }
            continue;
        }
        // A length without a text contradicts itself. It is reported as an error, since passing it
        // off as NULL or as an empty value would hide lost data.
        if (text == nullptr) {
            char msg[128];
            std::snprintf(msg, sizeof msg, "Internal error: column %d of row %lld has no value", a.index + 1,
                          static_cast<long long>(stmt->row_number));
            diag_add_row_error(stmt, "HY000", static_cast<int64_t>(i + 1), a.index + 1, msg);
            if (ind != nullptr) *ind = SQL_NULL_DATA;
            ++out->errors;
            continue;
        }
        int outcome = 0;
        // The indicator is set only for outcomes up to CONV_FRACTION_TRUNCATED, which count as
        // delivered. The cell then skips both the character and the general conversion below and
        // goes straight to the handling of its outcome, so it is not converted a second time with
        // the default precision.
        if (a.scaled_numeric) {
            SQLLEN n = 0;
            outcome = conv_to_numeric_scaled(text, a.precision, a.scale, static_cast<SQL_NUMERIC_STRUCT*>(target), &n);
            if (outcome <= CONV_FRACTION_TRUNCATED && ind != nullptr) *ind = n;
        }
        // Cell texts are already the character form, except a BOOLEAN's
        // and a number's that must be cut to fit.
        if (a.c_type == SQL_C_CHAR && a.type != SPARK_TYPE_BOOLEAN &&
            (len < a.buffer_length || !conv_is_numeric_type(a.type))) {
            // Copied by length, so a value with an embedded zero byte keeps
            // its full length.
            if (ind != nullptr) *ind = static_cast<SQLLEN>(len);
            if (a.buffer_length <= 0) continue;
            // One byte is kept for the terminator. With a buffer of 5, the text "abcdef" leaves
            // room for 4: the target gets "abcd" and a zero byte, the indicator says 6, and the
            // row is marked as truncated. A number that does not fit never gets here, because
            // dropping digits blindly could change its value.
            const int64_t room = a.buffer_length - 1;
            const int64_t n = len <= room ? len : room;
            std::memcpy(target, text, static_cast<size_t>(n));
            static_cast<char*>(target)[n] = '\0';
            if (n < len) out->string_truncated = true;
            continue;
        }
        if (a.wide) {
            int32_t units = 0;
            const char16_t* w = stmt_wstr_cell(stmt, row_index, a.index, &units);
            if (w != nullptr) {
                const int rc = convert_to_sql_wchar_cached(w, static_cast<size_t>(units), target, a.buffer_length, ind);
                // A return of 0 is success and 1 is truncation; anything else, negative values
                // included, is a failed conversion.
                outcome = rc == 1 ? CONV_STRING_TRUNCATED : rc > 1 || rc < 0 ? CONV_FAILED : CONV_SUCCESS;
            } else {
                convert_value_ex(a.type, text, len, a.c_type, target, a.buffer_length, ind, &outcome);
            }
        } else if (!a.scaled_numeric) {
            convert_value_ex(a.type, text, len, a.c_type, target, a.buffer_length, ind, &outcome);
            // When this returns true the cell is finished: no diagnostic is added and the row does
            // not count as an error. It is asked only for outcomes from CONV_OUT_OF_RANGE upward,
            // so successes and truncations pass by it.
            if (outcome >= CONV_OUT_OF_RANGE && stmt_decimal_bigint_overflow(stmt, a.index, a.c_type, outcome, ind))
                continue;
        }
        if (outcome == CONV_SUCCESS) continue;
        if (outcome == CONV_STRING_TRUNCATED) {
            out->string_truncated = true;
        } else if (outcome == CONV_FRACTION_TRUNCATED) {
            out->fraction_truncated = true;
        } else {
            // The indicator is set to NULL as well, so that an application that does not look at
            // the row status will not take the old contents of its buffer for the value.
            if (ind != nullptr) *ind = SQL_NULL_DATA;
            const column_info& col = stmt->columns[a.index];
            char msg[512];
            std::snprintf(msg, sizeof msg, "%s: column %d (%s) of row %lld cannot be converted to C type %d",
                          conv_outcome_message(outcome), a.index + 1, col.name,
                          static_cast<long long>(stmt->row_number), a.c_type);
            diag_add_row_error(stmt, conv_outcome_sqlstate(outcome), static_cast<int64_t>(i + 1), a.index + 1, msg);
            zyl_dbg("spark_fetch: CONVERSION FAILED [%s] row=%lld col=%d name=%s spark_type=%d target_c_type=%d",
                    conv_outcome_sqlstate(outcome), static_cast<long long>(stmt->row_number), a.index + 1, col.name,
                    static_cast<int>(a.type), a.c_type);
            ++out->errors;
        }
    }
}

// Rows converted column by column at a time.
constexpr uint64_t kChunkRows = 256;

// Converts the bound cells of rows [first, first + n) of the batch (rowset
// positions [i, i + n)) column by column. Every cell that succeeds is
// written as deliver_row writes it; a failing cell writes nothing and marks
// its row with CONV_ROW_FAILED, and the caller delivers such a row again
// through deliver_row, which records its diagnostics in order.
void convert_chunk(spark_stmt* stmt, uint64_t first, uint64_t i, uint64_t n, const active_binding* bs, int nb,
                   uint8_t* flags) {
    // Both arrays hold one chunk, so n must not exceed kChunkRows; fetch_locked cuts its chunks to
    // that size.
    const char* texts[kChunkRows];
    int64_t lengths[kChunkRows];
    const buffered_row* rows = stmt->row_buffer + first;
    // Rows whose cell arrays lie back to back (the batch-wide arrays) are
    // read in place; others are gathered column by column.
    const ptrdiff_t k_cols = rows[0].column_count;
    // With 4 columns, the cells of row 3 must start exactly 12 entries after those of row 0, and
    // the lengths likewise. A single row elsewhere makes the whole chunk use the gathered copies.
    bool strided = true;
    for (uint64_t r = 1; r < n && strided; ++r)
        strided = rows[r].cells == rows[0].cells + k_cols * static_cast<ptrdiff_t>(r) &&
                  rows[r].lengths == rows[0].lengths + k_cols * static_cast<ptrdiff_t>(r);
    for (int k = 0; k < nb; ++k) {
        const active_binding& a = bs[k];
        const int32_t c = a.index;
        char* target = a.target + a.target_stride * static_cast<int64_t>(i);
        char* ind = a.indicator != nullptr ? a.indicator + a.indicator_stride * static_cast<int64_t>(i) : nullptr;
        // The flag is no error here, only a request for deliver_row, since the column plan is not
        // given the precision and scale of the binding. One such column therefore sends all rows
        // of the chunk, with all their bound columns, through the cell-by-cell path.
        if (a.scaled_numeric) {  // converted row by row from the texts
            for (uint64_t r = 0; r < n; ++r) flags[r] |= CONV_ROW_FAILED;
            continue;
        }
        if (stmt_texts_pending(stmt, c)) {
            // Arrow values go to the buffers without their texts where the
            // binding allows it; otherwise the column's texts are rendered.
            const arrow_run_plan run = stmt_arrow_run_plan(stmt, c, &a.plan, a.wide);
            if (run.route != ARROW_ROUTE_TEXTS) {
                stmt_convert_arrow_cells(stmt, &a.plan, &run, c, first, n, target, a.target_stride, ind,
                                         a.indicator_stride, flags);
                continue;
            }
            if (stmt_column_texts(stmt, c) != 0) {  // each row is delivered again and fails
                for (uint64_t r = 0; r < n; ++r) flags[r] |= CONV_ROW_FAILED;
                continue;
            }
        }
        // Reads the column in place: k_cols is the step from one row's cell to the next row's, so
        // nothing has to be copied first.
        if (!a.wide && strided) {
            conv_column_cells(&a.plan, rows[0].cells + c, rows[0].lengths + c, k_cols, n, target, a.target_stride, ind,
                              a.indicator_stride, flags);
            continue;
        }
        for (uint64_t r = 0; r < n; ++r) {
            texts[r] = rows[r].cells[c];
            lengths[r] = rows[r].lengths[c];
        }
        if (!a.wide) {
            conv_column(&a.plan, texts, lengths, n, target, a.target_stride, ind, a.indicator_stride, flags);
            continue;
        }
        for (uint64_t r = 0; r < n; ++r) {
            // The whole row will be delivered again, so work on it here would be wasted. This also
            // passes over the row that fetch_locked flags in advance to build the wide-string
            // cache, which must not be built here.
            if (flags[r] & CONV_ROW_FAILED) continue;  // delivered again cell by cell
            SQLLEN* cell_ind =
                ind != nullptr ? reinterpret_cast<SQLLEN*>(ind + a.indicator_stride * static_cast<int64_t>(r)) : nullptr;
            if (lengths[r] < 0) {
                // A NULL without an indicator is flagged rather than reported, so that deliver_row
                // records the 22002 in row and column order with the other diagnostics.
                if (cell_ind != nullptr) *cell_ind = SQL_NULL_DATA;
                else flags[r] |= CONV_ROW_FAILED;
                continue;
            }
            if (texts[r] == nullptr) {
                flags[r] |= CONV_ROW_FAILED;
                continue;
            }
            void* cell_target = target + a.target_stride * static_cast<int64_t>(r);
            int32_t units = 0;
            const char16_t* w = stmt_wstr_cell(stmt, first + r, c, &units);
            int outcome = CONV_SUCCESS;
            if (w != nullptr) {
                const int rc =
                    convert_to_sql_wchar_cached(w, static_cast<size_t>(units), cell_target, a.buffer_length, cell_ind);
                outcome = rc == 1 ? CONV_STRING_TRUNCATED : rc > 1 || rc < 0 ? CONV_FAILED : CONV_SUCCESS;
            } else {
                convert_value_ex(a.type, texts[r], lengths[r], a.c_type, cell_target, a.buffer_length, cell_ind,
                                 &outcome);
            }
            // Flags are added to those of the columns before, so one row can carry both
            // truncations. CONV_ROW_FAILED overrides them later, as deliver_row then works out the
            // outcome anew.
            if (outcome == CONV_STRING_TRUNCATED) flags[r] |= CONV_ROW_STRING_TRUNCATED;
            else if (outcome == CONV_FRACTION_TRUNCATED) flags[r] |= CONV_ROW_FRACTION_TRUNCATED;
            else if (outcome != CONV_SUCCESS) flags[r] |= CONV_ROW_FAILED;
        }
    }
}

// Number of rows to ask the server for. An Arrow batch size set in the configuration is used as it
// is, even when the rowset is larger; fetch_locked then fills the rowset from several batches.
// Otherwise it is the larger of rowset and fetch size: a fetch size of 500 gives 500 for
// single-row fetches and 1000 for a rowset of 1000. Without a usable fetch size, 10000 takes its
// place.
int64_t request_size(spark_stmt* stmt, uint64_t rowset) {
    const auto u = static_cast<int64_t>(rowset);
    if (stmt->conn == nullptr) return u > 10000 ? u : 10000;
    const spark_config& cfg = stmt->conn->config;
    if (cfg.enable_arrow && cfg.arrow_max_records_per_batch > 0) return cfg.arrow_max_records_per_batch;
    const int64_t fs = cfg.fetch_size > 0 ? cfg.fetch_size : 10000;
    return u > fs ? u : fs;
}

void set_status(spark_stmt* stmt, uint64_t i, SQLUSMALLINT status) {
    if (stmt->row_status_ptr != nullptr) static_cast<SQLUSMALLINT*>(stmt->row_status_ptr)[i] = status;
}

// Besides telling the application, this keeps the count in rowset_rows, from which spark_set_pos
// checks row numbers. It must therefore be set even when no row was delivered.
void set_rows_fetched(spark_stmt* stmt, uint64_t n) {
    stmt->rowset_rows = n;
    if (stmt->rows_fetched_ptr != nullptr) *static_cast<SQLULEN*>(stmt->rows_fetched_ptr) = n;
}

// The diagnostics of the failure are left in place by fetch_locked once result_failed is set, so
// the original reason is reported again. The general message is used only when that record is
// gone.
void record_earlier_failure(spark_stmt* stmt) {
    if (stmt->diag.count == 0) set_error(stmt, "HY000", 0, "%s", kEarlierFailure);
    else stmt->diag.return_code = SQL_ERROR;
}

// An executed statement without a result set has no cursor to fetch from
// (24000); one not executed yet is out of sequence (HY010).
const char* no_result_state(const spark_stmt* stmt) {
    return stmt->state == STMT_STATE_EXECUTED_NO_RESULT ? "24000" : "HY010";
}

// Delivers the next rowset starting at buf_pos, across batch borders if needed. The caller holds
// the statement mutex. It returns SQL_NO_DATA only when not one row was delivered; a short last
// rowset is a success, with its unused rows marked SQL_ROW_NOROW.
SQLRETURN fetch_locked(spark_stmt* stmt) {
    if (!stmt->result_failed) diag_clear(&stmt->diag);
    if (!stmt->has_result_set) {
        set_error(stmt, no_result_state(stmt), 0, "No result set");
        return SQL_ERROR;
    }
    if (stmt_cancel_requested(stmt)) {
        stmt_cancel_honour(stmt);
        return SQL_ERROR;
    }
    if (stmt->result_failed) {
        record_earlier_failure(stmt);
        set_rows_fetched(stmt, 0);
        return SQL_ERROR;
    }
    const bool perf = spark_perf_enabled();
    const int64_t t_call = perf ? spark_perf_now_us() : 0;
    stmt->state = STMT_STATE_FETCHING;
    // Counted only after the checks above, so a refused call does not count as the first fetch.
    // static_cursor depends on this: the cursor type still decides how the result is read as long
    // as the count is 0.
    stmt->fetch_calls += 1;
    const uint64_t u = stmt->row_array_size > 0 ? static_cast<uint64_t>(stmt->row_array_size) : 1;
    int bound_cols = 0;
    for (int32_t i = 0; i < stmt->bound_column_count; ++i)
        if (stmt->bindings[i].bound) ++bound_cols;
    const spark_config* cfg = stmt->conn != nullptr ? &stmt->conn->config : nullptr;
    if (stmt->fetch_calls == 1) {
        if (perf && stmt->perf_first_fetch_us == 0) stmt->perf_first_fetch_us = t_call;
        zyl_dbg("spark_fetch FIRST: row_array_size=%llu cols=%d fetch_size=%d enable_arrow=%d enable_cloud_fetch=%d "
                "bound_cols=%d (row_array_size=1 => row-by-row delivery, no block cursor)",
                static_cast<unsigned long long>(u), stmt->column_count, cfg ? cfg->fetch_size : 0,
                cfg ? cfg->enable_arrow : 0, cfg ? cfg->enable_cloud_fetch : 0, bound_cols);
        if (perf)
            SPARK_LOG_INFO("[PERF] spark_fetch FIRST: fetch_size=%d enable_arrow=%d enable_cloud_fetch=%d "
                           "prefetch=NEXT_BATCH compression=NONE row_array_size=%llu cols=%d (a full batch has the "
                           "next FetchResults sent before it is converted and delivered; no background worker)",
                           cfg ? cfg->fetch_size : 0, cfg ? cfg->enable_arrow : 0, cfg ? cfg->enable_cloud_fetch : 0,
                           static_cast<unsigned long long>(u), stmt->column_count);
    }
    if (perf && (stmt->fetch_calls == 1 || stmt->fetch_calls % 1000 == 0))
        SPARK_LOG_INFO("[PERF] spark_fetch entry call=%llu row_array_size=%llu buf_pos=%d buf_cnt=%d",
                       static_cast<unsigned long long>(stmt->fetch_calls), static_cast<unsigned long long>(u),
                       static_cast<int>(stmt->buf_pos), static_cast<int>(stmt->buf_count));

    // Bindings are resolved afresh at each call, so a bind offset, row size or binding changed
    // between two fetches takes effect with the next one.
    active_binding bindings[STMT_MAX_BOUND_COLUMNS];
    const int nb = prepare_bindings(stmt, bindings);
    bool has_wide = false;
    for (int k = 0; k < nb; ++k) has_wide |= bindings[k].wide;
    SQLRETURN result = SQL_SUCCESS;
    bool failed = false;
    bool with_info = false;
    uint64_t delivered = 0, error_rows = 0;
    const uint64_t rows_before = stmt->perf_rows;
    // The waits for replies of this call end at the query time-out or at
    // SQLCancel; set up at the first refill, so that rows served from the
    // buffer cost nothing for it.
    std::optional<rpc_wait_scope> waits;
    // Each pass delivers one chunk out of one batch, and i advances with the rows further down.
    // For a rowset of 1000 with 300 rows left in the batch, the first passes deliver 256 and 44
    // rows, and the next one refills the buffer.
    for (uint64_t i = 0; i < u && !failed;) {
        uint64_t attempts = 0;
        bool ended = false;
        // A loop and not a single test, since a successful reply may hold no rows. Each turn looks
        // at cancellation and the end of the result again before it asks the server for more.
        while (stmt->row_buffer == nullptr || stmt->buf_pos >= stmt->buf_count) {
            if (stmt_cancel_requested(stmt)) {
                stmt_cancel_honour(stmt);
                failed = true;
                break;
            }
            // The buffer is used up and nothing more will come. If the end was caused by a failure
            // it is reported as an error; otherwise the rows delivered so far make up a short
            // rowset.
            if (stmt->fetch_exhausted) {
                if (stmt->result_failed) {
                    record_earlier_failure(stmt);
                    failed = true;
                }
                ended = true;
                break;
            }
            if (++attempts > kMaxEmptyAttempts) {
                mark_failed(stmt);
                set_error(stmt, "HY000", 0,
                          "The server returned %llu consecutive empty batches without ending the result set. The "
                          "result set may be incomplete; re-execute the query.",
                          static_cast<unsigned long long>(kMaxEmptyAttempts));
                failed = true;
                break;
            }
            // Without a server operation there is nothing left to ask. Setting the flag and going
            // round again lets the branch for an exhausted result end the loop in one place.
            if (stmt->operation == nullptr) {
                stmt->fetch_exhausted = true;
                continue;
            }
            // Set up once per call, so all batches that one rowset needs share a single deadline
            // instead of each starting the query time-out again.
            if (!waits) waits.emplace(&stmt->cancel_signal, rpc_deadline_after(stmt->query_timeout));
            const int rc = stmt_fetch_rows(stmt, request_size(stmt, u));
            if (rc == SQL_NO_DATA) {
                stmt->fetch_exhausted = true;
            } else if (rc == 1) {
                with_info = true;
            } else if (rc != 0) {
                // The buffers are released too, so that no row of a batch that did not arrive
                // properly can be delivered by a later call.
                mark_failed(stmt);
                stmt_release_row_buffers(stmt);
                if (stmt->diag.count == 0)
                    set_error(stmt, "HY000", 0,
                              "Fetching the next batch of rows failed. The result set is incomplete; re-execute "
                              "the query.");
                failed = true;
                break;
            }
        }
        if (failed || ended) break;
        // The rows of this rowset that the current batch holds, a chunk at
        // a time: converted column by column, then delivered in order.
        const uint64_t first = stmt->buf_pos;
        // The smallest of what the batch holds, what the rowset still needs and the chunk size.
        // With 1000 rows buffered, position 300 and a rowset of 500, the first chunk has 256 rows
        // and the second 244.
        uint64_t n = stmt->buf_count - first;
        if (n > u - i) n = u - i;
        if (n > kChunkRows) n = kChunkRows;
        // Any partly read SQLGetData value belongs to the row the cursor is about to leave, so its
        // state is dropped before the position moves.
        if (stmt->gd_column != 0 || stmt->gd_buffer != nullptr) stmt_getdata_reset(stmt);
        stmt->gd_row = -1;
        uint8_t flags[kChunkRows];
        std::memset(flags, 0, static_cast<size_t>(n));
        // Wide columns need their texts before the cache test below can look at the cells. If
        // rendering fails, the whole result is marked as failed and the call ends before a row of
        // this chunk is counted.
        for (int k = 0; k < nb && has_wide && stmt->texts_pending != nullptr; ++k) {
            if (!bindings[k].wide || stmt_column_texts(stmt, bindings[k].index) == 0) continue;
            mark_failed(stmt);
            failed = true;
        }
        if (failed) break;
        if (has_wide && !stmt->wstr_built) {
            // The first wide cell with a value builds the batch's wide-string
            // cache (and logs it): that row is delivered cell by cell and ends
            // the chunk, so the build comes where it always came, after the
            // diagnostics of the rows and cells before it.
            for (uint64_t r = 0; r < n; ++r) {
                const buffered_row& row = stmt->row_buffer[first + r];
                bool reads_cache = false;
                for (int k = 0; k < nb && !reads_cache; ++k)
                    reads_cache = bindings[k].wide && row.lengths[bindings[k].index] >= 0 &&
                                  row.cells[bindings[k].index] != nullptr;
                if (reads_cache) {
                    // If rows 0 to 4 hold only NULLs in the wide columns and row 5 has a value,
                    // the chunk shrinks to 6 rows. The rows after it are taken by the next pass of
                    // the outer loop, with the cache already built.
                    n = r + 1;
                    flags[r] = CONV_ROW_FAILED;
                    break;
                }
            }
        }
        // With no bound columns the rows are still counted and given a status, so that the
        // application can read them with SQLGetData.
        if (nb > 0) convert_chunk(stmt, first, i, n, bindings, nb, flags);
        for (uint64_t r = 0; r < n; ++r, ++i) {
            const uint64_t row_index = first + r;
            // The counters move before the row is delivered, because the diagnostics quote
            // row_number. From here on buf_pos is one past the current row, a rule that
            // spark_set_pos also keeps when it places the cursor.
            stmt->row_number += 1;
            stmt->buf_pos += 1;
            ++delivered;
            if (perf) ++stmt->perf_rows;
            row_outcome ro;
            if (flags[r] & CONV_ROW_FAILED) {
                deliver_row(stmt, stmt->row_buffer[row_index], row_index, i, bindings, nb, &ro);
            } else {
                ro.string_truncated = (flags[r] & CONV_ROW_STRING_TRUNCATED) != 0;
                ro.fraction_truncated = (flags[r] & CONV_ROW_FRACTION_TRUNCATED) != 0;
            }
            if (ro.errors > 0) {
                set_status(stmt, i, SQL_ROW_ERROR);
                ++error_rows;
            } else if (ro.string_truncated || ro.fraction_truncated) {
                if (ro.string_truncated) set_warning(stmt, "01004", "String data, right truncated");
                if (ro.fraction_truncated) set_warning(stmt, "01S07", "Fractional truncation");
                set_status(stmt, i, SQL_ROW_SUCCESS_WITH_INFO);
                with_info = true;
            } else {
                set_status(stmt, i, SQL_ROW_SUCCESS);
            }
        }
    }
    for (uint64_t i = delivered; i < u; ++i) set_status(stmt, i, SQL_ROW_NOROW);
    // Has to wait until all rows are written, since the conversions put the length into the
    // indicator and this step moves it from there. A second run over the same rows would overwrite
    // the lengths with 0.
    if (nb > 0) split_lengths(stmt, delivered);
    set_rows_fetched(stmt, delivered);
    // A failed call outranks everything, even if rows were delivered before the failure. Rows with
    // errors give SQL_ERROR only when no row came through: 3 bad rows of 10 give
    // SQL_SUCCESS_WITH_INFO, 10 of 10 give SQL_ERROR, and so does a bad row fetched alone.
    if (failed) {
        result = SQL_ERROR;
    } else if (error_rows > 0) {
        result = error_rows == delivered ? SQL_ERROR : SQL_SUCCESS_WITH_INFO;
        stmt->diag.return_code = result == SQL_ERROR ? SQL_ERROR : SQL_SUCCESS_WITH_INFO;
    } else if (delivered == 0) {
        result = SQL_NO_DATA;
    } else {
        result = with_info ? SQL_SUCCESS_WITH_INFO : SQL_SUCCESS;
    }
    if (perf) {
        const int64_t now = spark_perf_now_us();
        stmt->perf_fetch_us += now - t_call;
        // Logs at the end of the result and each time the total passes a full million. Going from
        // 999,990 to 1,000,010 rows changes the quotient from 0 to 1, so it works for rowsets that
        // do not land on the exact number.
        if (delivered == 0 || stmt->perf_rows / 1000000 != rows_before / 1000000) {
            const double wall = static_cast<double>(now - stmt->perf_first_fetch_us) / 1e6;
            const double fetch_us = stmt->perf_fetch_us > 0 ? static_cast<double>(stmt->perf_fetch_us) : 1.0;
            const double mb = static_cast<double>(stmt->perf_arrow_bytes) / 1048576.0;
            SPARK_LOG_INFO(
                "[PERF] %s rows=%llu batches=%llu wall_s=%.2f rows/s=%.0f arrow_MB=%.1f MB/s=%.1f thrift_pct=%.1f "
                "decode_pct=%.1f getdata_pct=%.1f getdata_calls=%llu getdata_ms=%.1f getdata_us_avg=%.2f",
                delivered == 0 ? "fetch_done" : "fetch_progress", static_cast<unsigned long long>(stmt->perf_rows),
                static_cast<unsigned long long>(stmt->perf_batches), wall,
                wall > 0 ? static_cast<double>(stmt->perf_rows) / wall : 0.0, mb, wall > 0 ? mb / wall : 0.0,
                100.0 * static_cast<double>(stmt->perf_thrift_us) / fetch_us,
                100.0 * static_cast<double>(stmt->perf_decode_us) / fetch_us,
                wall > 0 ? 100.0 * static_cast<double>(stmt->perf_getdata_us) / (wall * 1e6) : 0.0,
                static_cast<unsigned long long>(stmt->perf_getdata_calls),
                static_cast<double>(stmt->perf_getdata_us) / 1000.0,
                stmt->perf_getdata_calls ? static_cast<double>(stmt->perf_getdata_us) /
                                               static_cast<double>(stmt->perf_getdata_calls)
                                         : 0.0);
        }
    }
    // Limited to the first three rows, the end and errors, so that row-by-row fetching does not
    // write a line for each row.
    if (stmt->row_number <= 3 || result == SQL_NO_DATA || result == SQL_ERROR)
        zyl_dbg("spark_fetch: RETURN rows_returned=%llu overall_ret=%d final_ret=%d buf_pos=%d buf_count=%d "
                "fetch_exhausted=%d",
                static_cast<unsigned long long>(delivered), static_cast<int>(result), static_cast<int>(result),
                static_cast<int>(stmt->buf_pos), static_cast<int>(stmt->buf_count), stmt->fetch_exhausted ? 1 : 0);
    return result;
}

}  // namespace

// Brings the next batch into the row buffer. The callers rely on these results: 0 for success, 1
// for success with a warning, SQL_NO_DATA at the end, and a negative value for a failure.
// BATCH_DRAINED stays inside this loop, which looks up the current source again on each turn.
int stmt_fetch_rows(spark_stmt* stmt, int64_t req) {
    if (stmt->conn == nullptr || stmt->conn->client == nullptr) {
        mark_failed(stmt);
        set_error(stmt, "08003", 0, "Connection is not open; the result set cannot be fetched.");
        return -1;
    }
    // A source with nothing more to give hands the result on to the one that
    // is current now: a used-up window of links goes on with the next
    // FetchResults reply.
    for (;;) {
        const int rc = stmt_batch_source(stmt)->next_batch(stmt, req);
        if (rc != BATCH_DRAINED) return rc;
    }
}

namespace {

// A result is read through a static cursor when the cursor type was static
// at its first fetch; a type changed in the middle of a result leaves it as
// it is.
bool static_cursor(const spark_stmt* stmt) {
    return stmt->has_result_set &&
           (stmt->static_loaded || (stmt->cursor_type == SQL_CURSOR_STATIC && stmt->fetch_calls == 0));
}

// Reads the rest of the result into one block of cell texts and makes it the
// row buffer: 0, or -1 with a diagnostic (the result then counts as failed).
// The block and its cell arrays may use StaticCursorMaxMB.
int load_static_result(spark_stmt* stmt) {
    const int32_t k = stmt->column_count;
    const int32_t max_mb = stmt->conn != nullptr ? stmt->conn->config.static_cursor_max_mb : 512;
    // Megabytes to bytes: 512 becomes 536,870,912. A setting of 0 or less counts as 512.
    const uint64_t limit = static_cast<uint64_t>(max_mb > 0 ? max_mb : 512) << 20;
    const uint64_t u = stmt->row_array_size > 0 ? static_cast<uint64_t>(stmt->row_array_size) : 1;
    // Offsets and not pointers, because the text block may move each time it grows. These two
    // vectors and the later cell arrays are counted as 32 bytes per cell, so 10 million cells use
    // 320,000,000 bytes of the limit before any text.
    std::vector<int64_t> offsets;  // per cell: where its text starts, -1 for NULL
    std::vector<int64_t> lengths;
    char* text = nullptr;
    size_t used = 0, capacity = 0;
    // Shared way out for failures: frees the collected text, drops the row buffer and marks the
    // result as failed. A null message means that a diagnostic has already been recorded and must
    // not be replaced.
    auto fail = [&](const char* sqlstate, const char* message, int32_t mb) {
        std::free(text);
        stmt_release_row_buffers(stmt);
        if (message != nullptr) set_error(stmt, sqlstate, 0, message, mb);
        mark_failed(stmt);
        return -1;
    };
    for (;;) {
        // All columns are rendered, bound or not, because Arrow data of this batch is gone once
        // the next one replaces it and any column may be asked for later.
        if (stmt_all_texts(stmt) != 0) return fail(nullptr, nullptr, 0);
        for (uint64_t r = stmt->buf_pos; stmt->row_buffer != nullptr && r < stmt->buf_count; ++r) {
            const buffered_row& row = stmt->row_buffer[r];
            for (int32_t c = 0; c < k; ++c) {
                // A row with fewer cells than the result has columns is filled up with NULLs,
                // which keeps exactly k entries per row. The row count and the cell positions
                // computed below depend on that.
                const bool null = row.cells == nullptr || c >= row.column_count || row.cells[c] == nullptr ||
                                  row.lengths[c] < 0;
                if (null) {
                    offsets.push_back(-1);
                    lengths.push_back(-1);
                    continue;
                }
                const auto len = static_cast<size_t>(row.lengths[c]);
                if (used + len + 1 > capacity) {
                    // Doubling keeps the number of reallocations small. With 65536 bytes
                    // allocated, 60000 used and a text of 10000, 70001 bytes are needed and the
                    // block grows to 131072.
                    size_t grown = capacity < 65536 ? 65536 : capacity * 2;
                    while (grown < used + len + 1) grown *= 2;
                    // Growth stops at the bound, so that a result that fits
                    // is never refused for the slack of a doubling.
                    if (grown > limit && used + len + 1 <= limit) grown = static_cast<size_t>(limit);
                    char* bigger = static_cast<char*>(std::realloc(text, grown));
                    if (bigger == nullptr)
                        return fail("HY001",
                                    "Out of memory keeping the rows of a scrollable cursor (StaticCursorMaxMB=%d). "
                                    "Reduce the fetch batch size and retry.",
                                    max_mb);
                    text = bigger;
                    capacity = grown;
                }
                std::memcpy(text + used, row.cells[c], len);
                text[used + len] = '\0';
                offsets.push_back(static_cast<int64_t>(used));
                lengths.push_back(static_cast<int64_t>(len));
                used += len + 1;
            }
            // Texts, the kept offsets and lengths, and the cell arrays of the
            // finished buffer.
            if (used + offsets.size() * 4 * sizeof(int64_t) > limit)
                return fail("HY000",
                            "The result is larger than the %d MB a scrollable cursor may keep (StaticCursorMaxMB). "
                            "Raise StaticCursorMaxMB or read the result with a forward-only cursor. The result "
                            "set is incomplete; re-execute the query.",
                            max_mb);
        }
        if (stmt->fetch_exhausted || stmt->operation == nullptr) break;
        // Checked between batches, since loading a large result can take many requests. The rows
        // read so far are dropped, as a partly loaded static cursor would give wrong answers for
        // its last row and row count.
        if (stmt_cancel_requested(stmt)) {
            stmt_cancel_honour(stmt);
            return fail(nullptr, nullptr, 0);
        }
        const int rc = stmt_fetch_rows(stmt, request_size(stmt, u));
        if (rc == SQL_NO_DATA) break;
        if (rc < 0) {
            if (stmt->diag.count == 0)
                set_error(stmt, "HY000", 0,
                          "Fetching the next batch of rows failed. The result set is incomplete; re-execute the "
                          "query.");
            return fail(nullptr, nullptr, 0);
        }
    }
    const uint64_t rows = k > 0 ? offsets.size() / static_cast<size_t>(k) : 0;
    if (rows == 0) {
        std::free(text);
        stmt_release_row_buffers(stmt);
    } else {
        // Done only after the last batch has been copied, because from here on the row buffer
        // stands for the whole result instead of one batch.
        if (stmt_alloc_arena_rows(stmt, rows) != 0)
            return fail("HY001",
                        "Out of memory keeping the rows of a scrollable cursor (StaticCursorMaxMB=%d). Reduce the "
                        "fetch batch size and retry.",
                        max_mb);
        // The kept texts move into batch storage, which the row buffer
        // releases as it releases every batch's text block.
        char* arena = stmt_alloc_cell_arena(stmt, used > 0 ? used : 1);
        if (arena == nullptr)
            return fail("HY001",
                        "Out of memory keeping the rows of a scrollable cursor (StaticCursorMaxMB=%d). Reduce the "
                        "fetch batch size and retry.",
                        max_mb);
        // Nothing was used only when each cell is NULL, as even an empty text takes one byte for
        // its terminator. The text pointer is then null and must not be passed to memcpy.
        if (used > 0) std::memcpy(arena, text, used);
        std::free(text);
        text = nullptr;
        stmt->arena_used = used;
        // Cells lie row after row, in the order they were collected: with 3 columns, column 1 of
        // row 2 is entry 7.
        for (size_t i = 0; i < offsets.size(); ++i) {
            stmt->cell_ptrs[i] = offsets[i] < 0 ? nullptr : arena + offsets[i];
            stmt->cell_lens[i] = lengths[i];
        }
    }
    // Marking the result as exhausted keeps fetch_locked from asking the server again, so reaching
    // the end of the buffer is the end of the result. The cursor starts before the first row.
    stmt->fetch_exhausted = true;
    stmt->static_loaded = true;
    stmt->static_start = -1;
    SPARK_LOG_INFO("Static cursor: %llu row(s) kept, %llu bytes of cell text",
                   static_cast<unsigned long long>(rows), static_cast<unsigned long long>(used));
    return 0;
}

constexpr char kBeforeFirst[] = "Attempt to fetch before the result set returned the first rowset";

// The first row (0-based) of the rowset SQL_FETCH_ABSOLUTE names; -1 before
// the start, n after the end.
int64_t absolute_start(int64_t offset, int64_t n, int64_t u, bool* warn) {
    // Negative offsets count back from the end: with 10 rows, -2 gives row 8 and -10 gives row 0.
    // Beyond the start the rowset size decides. For 10 rows and -12, a rowset of 5 ends before the
    // start, while a rowset of 20 starts at row 0 with a warning.
    if (offset < 0) {
        if (-offset <= n) return n + offset;
        if (-offset > u) return -1;
        *warn = true;
        return 0;
    }
    // Positive offsets are 1-based, so 4 gives row 3. Offset 0 lies before the first row, and with
    // 10 rows an offset of 11 gives 10, the position after the end.
    if (offset == 0) return -1;
    return offset <= n ? offset - 1 : n;
}

// SQLFetchScroll over a static cursor, by the ODBC rules for the start of
// the new rowset.
SQLRETURN static_fetch(spark_stmt* stmt, SQLSMALLINT orientation, SQLLEN offset) {
    if (!stmt->result_failed) diag_clear(&stmt->diag);
    // fetch_locked already knows how to report an earlier failure, whatever the orientation, so no
    // position is worked out for it.
    if (stmt->result_failed) return fetch_locked(stmt);
    if (!stmt->static_loaded && load_static_result(stmt) != 0) {
        set_rows_fetched(stmt, 0);
        return SQL_ERROR;
    }
    const auto n = static_cast<int64_t>(stmt->buf_count);
    const int64_t u = stmt->row_array_size > 0 ? stmt->row_array_size : 1;
    // The start of the current rowset is kept apart from buf_pos, which fetch_locked and
    // spark_set_pos move within the rowset. A value of -1 means before the first row, and n means
    // after the last.
    const int64_t cur = stmt->static_start;
    const bool before = cur < 0, after = cur >= n;
    bool warn = false;
    int64_t start = -1;
    switch (orientation) {
        case SQL_FETCH_NEXT:
            // With 10 rows and a rowset of 4, repeated calls start at 0, 4 and 8; the next start
            // would be 12, which is treated as after the end.
            start = before ? 0 : after ? n : cur + u;
            break;
        case SQL_FETCH_PRIOR:
            // With 10 rows and a rowset of 4, going back from after the end starts at 6, then at
            // 2, then at 0 with a warning because only part of a rowset lay before it. From 0 the
            // cursor moves before the start.
            if (before || cur == 0) start = -1;
            else if (after) start = n > u ? n - u : 0;
            else if (cur < u) start = 0, warn = true;
            else start = cur - u;
            break;
        case SQL_FETCH_RELATIVE:
            // From outside the result, a move towards it is counted like an absolute one: +3 from
            // before the start gives row 2, and -1 from after the end gives the last row.
            if ((before && offset > 0) || (after && offset < 0)) {
                start = absolute_start(offset, n, u, &warn);
            } else if (before) {
                start = -1;
            } else if (after) {
                start = n;
            } else if (cur + offset < 0) {
                // From row 2 with a rowset of 4, an offset of -3 is cut to row 0 with a warning,
                // but -5 exceeds the rowset size and ends before the start.
                if (-static_cast<int64_t>(offset) > u) start = -1;
                else start = 0, warn = true;
            } else {
                start = cur + offset < n ? cur + offset : n;
            }
            break;
        case SQL_FETCH_ABSOLUTE:
            start = absolute_start(offset, n, u, &warn);
            break;
        case SQL_FETCH_FIRST:
            start = 0;
            break;
        case SQL_FETCH_LAST:
            // The last full rowset: 10 rows with a rowset of 4 start at 6, and a result shorter
            // than the rowset starts at 0.
            start = n > u ? n - u : 0;
            break;
        default:
            set_error(stmt, "HY106", 0, "Fetch type out of range: orientation %d is not supported",
                      static_cast<int>(orientation));
            return SQL_ERROR;
    }
    // An empty result has no row 0, so the start computed above is replaced: SQL_FETCH_PRIOR
    // leaves the cursor before the start, the other orientations after the end.
    if (n == 0) start = orientation == SQL_FETCH_PRIOR ? -1 : n;
    stmt_getdata_reset(stmt);
    if (start < 0 || start >= n) {
        // Before the start or after the end: no row, SQL_NO_DATA.
        stmt->static_start = start < 0 ? -1 : n;
        // Placing the buffer position at the end makes fetch_locked deliver nothing, yet it still
        // sets the row statuses, the fetched count and SQL_NO_DATA. For a cursor before the start
        // the position goes back to 0 only afterwards.
        stmt->buf_pos = static_cast<uint64_t>(n);
        const SQLRETURN rc = fetch_locked(stmt);
        if (start < 0) stmt->buf_pos = 0;
        stmt->row_number = 0;
        return rc;
    }
    stmt->static_start = start;
    stmt->buf_pos = static_cast<uint64_t>(start);
    stmt->row_number = start;
    SQLRETURN rc = fetch_locked(stmt);
    // The warning is added after the fetch, because fetch_locked clears the diagnostics when it
    // starts and would remove it.
    if (warn && SQL_SUCCEEDED(rc)) {
        set_warning(stmt, "01S06", kBeforeFirst);
        rc = SQL_SUCCESS_WITH_INFO;
    }
    return rc;
}

}  // namespace

SQLRETURN spark_fetch(SQLHSTMT handle) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->mutex);
    if (static_cursor(stmt)) return static_fetch(stmt, SQL_FETCH_NEXT, 0);
    return fetch_locked(stmt);
}

SQLRETURN spark_fetch_scroll(SQLHSTMT handle, SQLSMALLINT orientation, SQLLEN offset) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->mutex);
    if (static_cursor(stmt)) return static_fetch(stmt, orientation, offset);
    if (orientation == SQL_FETCH_NEXT) return fetch_locked(stmt);
    // Clears here as well, since the refusals below return without reaching fetch_locked.
    // Diagnostics of a failed result are kept so that they can be reported again.
    if (!stmt->result_failed) diag_clear(&stmt->diag);
    if (!stmt->has_result_set) {
        set_error(stmt, no_result_state(stmt), 0, "No result set");
        return SQL_ERROR;
    }
    if (orientation != SQL_FETCH_FIRST) {
        set_error(stmt, "HYC00", 0, "Fetch orientation %d not supported (only NEXT and FIRST)",
                  static_cast<int>(orientation));
        return SQL_ERROR;
    }
    // A forward-only cursor can go back to the first row as long as the buffer still holds all
    // rows received. With one batch of 200 rows both counts are 200 and the position is reset;
    // after a second such batch 400 were received, and the first rows are gone.
    if (!stmt->result_failed && stmt->rows_received > 0) {
        if (stmt->row_buffer != nullptr && stmt->rows_received == stmt->buf_count) {
            stmt_getdata_reset(stmt);
            stmt->buf_pos = 0;
            stmt->row_number = 0;
        } else {
            zyl_dbg("spark_fetch_scroll: FETCH_FIRST refused (rows_received=%llu buf_count=%d)",
                    static_cast<unsigned long long>(stmt->rows_received), static_cast<int>(stmt->buf_count));
            set_error(stmt, "HY106", 0,
                      "Fetch type out of range: the cursor is forward-only and the first rows are no longer "
                      "available. Re-execute the query to read the result from the start.");
            return SQL_ERROR;
        }
    }
    return fetch_locked(stmt);
}

// Fills in the cursor row count of the diagnostics. The number of rows of a static cursor is known
// only after loading all of them, so this call may read the whole result before the first fetch.
// Without a static cursor, or after a failure, the count is 0 and the call still returns 0; -1
// means that loading failed.
int spark_cursor_row_count(SQLHSTMT handle) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return 0;
    std::lock_guard lock(stmt->mutex);
    if (!static_cursor(stmt) || stmt->result_failed) {
        stmt->diag.cursor_row_count = 0;
        return 0;
    }
    if (!stmt->static_loaded && load_static_result(stmt) != 0) {
        stmt->diag.cursor_row_count = 0;
        return -1;
    }
    stmt->diag.cursor_row_count = static_cast<int64_t>(stmt->buf_count);
    return 0;
}

// Moves the current row within the rowset last fetched, or delivers that rowset again. Row numbers
// are 1-based, and 0 stands for the whole rowset. All checks come before the first change of
// position, so a refused call leaves the cursor where it was.
SQLRETURN spark_set_pos(SQLHSTMT handle, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock_type) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->mutex);
    diag_clear(&stmt->diag);
    switch (operation) {
        case SQL_POSITION:
        case SQL_REFRESH:
            break;
        case SQL_UPDATE:
        case SQL_DELETE:
        case SQL_ADD:
            set_error(stmt, "HYC00", 0, "Optional feature not implemented: the result is read-only");
            return SQL_ERROR;
        default:
            set_error(stmt, "HY092", 0, "Invalid attribute/option identifier: operation %u",
                      static_cast<unsigned>(operation));
            return SQL_ERROR;
    }
    if (lock_type != SQL_LOCK_NO_CHANGE && lock_type != SQL_LOCK_EXCLUSIVE && lock_type != SQL_LOCK_UNLOCK) {
        set_error(stmt, "HY092", 0, "Invalid attribute/option identifier: lock type %u",
                  static_cast<unsigned>(lock_type));
        return SQL_ERROR;
    }
    if (lock_type != SQL_LOCK_NO_CHANGE) {
        set_error(stmt, "HYC00", 0, "Optional feature not implemented: row locks");
        return SQL_ERROR;
    }
    // The fetch count is tested too, because spark_cursor_row_count may have loaded a static
    // result: then there is a row buffer, but no rowset yet.
    if (!stmt->has_result_set || stmt->row_buffer == nullptr || stmt->fetch_calls == 0) {
        set_error(stmt, "24000", 0, "Invalid cursor state: no rowset has been fetched");
        return SQL_ERROR;
    }
    const bool is_static = static_cursor(stmt);
    const auto n = static_cast<int64_t>(stmt->buf_count);
    int64_t first = 0;  // row index of the rowset's first row
    // Rows really delivered by the last fetch, which may be fewer than the row array size at the
    // end of the result.
    uint64_t rows = stmt->rowset_rows;
    if (is_static) {
        if (stmt->static_start < 0 || stmt->static_start >= n) {
            set_error(stmt, "24000", 0, "Invalid cursor state: the cursor is before the start or after the end");
            return SQL_ERROR;
        }
        first = stmt->static_start;
    } else {
        if (rows == 0 || stmt->buf_pos == 0) {
            set_error(stmt, "24000", 0, "Invalid cursor state: the cursor is after the end of the result");
            return SQL_ERROR;
        }
        first = static_cast<int64_t>(stmt->buf_pos) - static_cast<int64_t>(rows);
    }
    if (row > rows) {
        set_error(stmt, "HY107", 0, "Row value out of range: %llu (rowset of %llu)",
                  static_cast<unsigned long long>(row), static_cast<unsigned long long>(rows));
        return SQL_ERROR;
    }
    if (operation == SQL_POSITION && row == 0) {
        set_error(stmt, "HY109", 0, "Invalid cursor position: SQL_POSITION needs a row of the rowset");
        return SQL_ERROR;
    }
    if (!is_static) {
        // A forward-only cursor keeps the rowset's rows only while they are
        // in one batch: its current (last) row always, the others only then.
        if (operation == SQL_REFRESH) {
            set_error(stmt, "HYC00", 0, "Optional feature not implemented: SQL_REFRESH needs a static cursor");
            return SQL_ERROR;
        }
        if (row != rows) {
            set_error(stmt, "HY109", 0,
                      "Invalid cursor position: a forward-only cursor is positioned on the last row of its "
                      "rowset; use a static cursor to position within a rowset");
            return SQL_ERROR;
        }
        // The last row is already the current one, so only the SQLGetData state is reset, which
        // lets its columns be read again from the start.
        stmt_getdata_reset(stmt);
        return SQL_SUCCESS;
    }
    SQLRETURN rc = SQL_SUCCESS;
    if (operation == SQL_REFRESH) {
        // The static result does not change: the rowset is delivered again
        // into the bound buffers and its status array.
        const int64_t start = first;
        stmt->static_start = start;
        stmt->buf_pos = static_cast<uint64_t>(start);
        // fetch_locked counts up from here, so the rows get the same numbers in diagnostics as
        // when they were first delivered.
        stmt->row_number = start;
        stmt_getdata_reset(stmt);
        rc = fetch_locked(stmt);
        stmt->static_start = start;
        if (!SQL_SUCCEEDED(rc)) return rc;
        // Refreshing the whole rowset names no single row, so the cursor is put on its first one.
        if (row == 0) row = 1;
    }
    stmt_getdata_reset(stmt);
    // One past the chosen row, as after a fetch: with the rowset starting at row index 20, row 3
    // gives 23, and the current row is index 22. static_start stays the same, so the next scroll
    // is still counted from the start of the rowset.
    stmt->buf_pos = static_cast<uint64_t>(first) + row;
    stmt->row_number = first + static_cast<int64_t>(row);
    return rc;
}
