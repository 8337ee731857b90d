// Filling the statement's row buffer from Arrow data: the schema of the
// result (from the IPC data, or built from the column metadata when the
// server sends bare record batches), every batch decoded and kept as the
// row buffer's values, each column's cell texts rendered when first read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/arrow_convert.h"

struct spark_stmt;
struct arrow_batch;
struct arrow_schema;

// Phase times of one row building (spark_perf_now_us) and the arena bytes used.
struct arrow_fill_timing {
    int64_t pass1_start_us;
    int64_t pass1_end_us;
    int64_t pass2_end_us;
    int64_t arena_bytes;
};

// The buffers of one FetchResults reply (IPC messages or streams). 0 with
// rows buffered, 100 when they held no rows (no diagnostic), -1 with a
// diagnostic (the result is then marked failed when decoding failed). -1
// without a diagnostic for a null statement, null arrays or a count below 1.
int arrow_fill_buffer(spark_stmt* stmt, const uint8_t* const* buffers, const uint64_t* lengths, int32_t count);

// Makes the batches the statement's row buffer, taking them over (also on
// failure; the array itself stays the caller's): their values are read
// where they are, a column's texts rendered when first needed. 0, or -1
// with a diagnostic (-1 without one for a null statement or array, counts
// below 1 or a statement without columns).
int arrow_batches_to_rowbuffer(spark_stmt* stmt, arrow_batch* const* batches, int32_t count, int64_t total_rows,
                               arrow_fill_timing* timing);

// True while column c of the current batch has only its Arrow values (its
// cell texts not rendered yet).
bool stmt_texts_pending(const spark_stmt* stmt, int32_t c);

// Renders the cell texts of column c of the current batch when they are
// still pending (every reader of texts calls it first). 0, or -1 with a
// diagnostic (HY001; HY000 for a value over 2 GB as text).
int stmt_column_texts(spark_stmt* stmt, int32_t c);
// The same for every column.
int stmt_all_texts(spark_stmt* stmt);

// How a binding of column c of the current batch is filled: from the Arrow
// values (route not ARROW_ROUTE_TEXTS) or from the cell texts.
arrow_run_plan stmt_arrow_run_plan(const spark_stmt* stmt, int32_t c, const conv_column_plan* plan, bool wide);

// Converts rows [first, first + n) of column c of the current batch from its
// Arrow values (arrow_convert_run over the batches they lie in).
void stmt_convert_arrow_cells(const spark_stmt* stmt, const conv_column_plan* plan, const arrow_run_plan* run,
                              int32_t c, uint64_t first, uint64_t n, char* target, ptrdiff_t target_stride,
                              char* indicator, ptrdiff_t indicator_stride, uint8_t* row_flags);

// The schema of a result whose batches come without one, from the
// statement's column metadata (null without columns or memory).
arrow_schema* arrow_schema_for_statement(spark_stmt* stmt);
