// Filling the statement's row buffer from Arrow data: the schema of the
// result (from the IPC data, or built from the column metadata when the
// server sends bare record batches), every batch decoded, and all rows turned
// into text cells in one arena per batch.
#pragma once

#include <cstddef>
#include <cstdint>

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

// Builds the row buffer from batches the caller keeps owning. 0, or -1 with a
// diagnostic (-1 without one for a null statement or array, counts below 1
// or a statement without columns).
int arrow_batches_to_rowbuffer(spark_stmt* stmt, arrow_batch* const* batches, int32_t count, int64_t total_rows,
                               arrow_fill_timing* timing);

// The schema of a result whose batches come without one, from the
// statement's column metadata (null without columns or memory).
arrow_schema* arrow_schema_for_statement(spark_stmt* stmt);
