// The statement's current batch of result rows (text cells with lengths)
// and its companions: the batch-wide cell storage, the SQLGetData state and
// the wide-string cache.
#pragma once

#include <cstddef>
#include <cstdint>

struct spark_stmt;

// Releases the current batch and everything that belongs to it; the read
// position and counts become 0. A null statement is ignored; releasing twice
// is harmless.
void stmt_release_row_buffers(spark_stmt* stmt);

// A text block of `bytes` for the row buffer's cells, from batch storage:
// it becomes stmt->cell_arena (released with the row buffer). Null when out
// of memory.
char* stmt_alloc_cell_arena(spark_stmt* stmt, size_t bytes);

// Allocates the arrays of a batch of `rows` arena rows of the statement's
// column count: the row array and the shared cell pointer and length arrays
// (the row buffer is released first). Sets buf_capacity and buf_count to
// `rows` and buf_pos to 0. Returns 0, or -1 (nothing allocated, the buffer
// released) when memory runs out; no diagnostic is recorded.
int stmt_alloc_arena_rows(spark_stmt* stmt, uint64_t rows);
