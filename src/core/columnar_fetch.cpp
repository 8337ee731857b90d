#include "core/columnar_fetch.h"

#include "core/column_data.h"
#include "core/error.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "thrift/thrift_result.h"
#include "utils/type_converter.h"

namespace {

// The cell of column i of one row record: a text with its length, or NULL.
inline void place_cell(const thrift_row& src, int32_t i, char** cell, int64_t* length) {
    if (i >= src.cell_count || (src.nulls != nullptr && src.nulls[i] != 0) ||
        src.cells == nullptr || src.cells[i] == nullptr) {
        *cell = nullptr;
        *length = -1;
        return;
    }
    *cell = src.cells[i];
    *length = src.lengths != nullptr ? src.lengths[i] : static_cast<int64_t>(__builtin_strlen(src.cells[i]));
}

// True when every row record has exactly k cells with all three arrays,
// and the rows' arrays follow one another without gaps (as the reply
// decoder lays them out).
bool flat_cells(const ThriftResultSet* rs, int32_t r, int32_t k) {
    if (k <= 0) return false;
    const thrift_row& first = rs->rows[0];
    if (first.cells == nullptr || first.nulls == nullptr || first.lengths == nullptr) return false;
    for (int32_t j = 0; j < r; ++j) {
        const thrift_row& row = rs->rows[j];
        const size_t at = static_cast<size_t>(j) * static_cast<size_t>(k);
        if (row.cell_count != k || row.cells != first.cells + at || row.nulls != first.nulls + at ||
            row.lengths != first.lengths + at)
            return false;
    }
    return true;
}

int fill(spark_stmt* stmt, ThriftResultSet* rs, bool by_column) {
    if (stmt == nullptr || rs == nullptr) return -1;
    const int32_t r = rs->row_count;
    const int32_t k = stmt->column_count;
    if (r <= 0) return SQL_NO_DATA;
    if (rs->rows == nullptr) return -1;
    if (stmt_alloc_arena_rows(stmt, static_cast<uint64_t>(r)) != 0) {
        set_error(stmt, "HY001", 0,
                  "Out of memory allocating the row buffer for %d rows x %d columns. Reduce the "
                  "fetch batch size and retry.",
                  r, k);
        return -1;
    }
    if (by_column) stmt->path_columnar = true;
    if (flat_cells(rs, r, k)) {
        // One pass over the whole batch: the reply's cell arrays are laid out
        // row after row exactly as the row buffer's are.
        const thrift_row& first = rs->rows[0];
        char* const* src = first.cells;
        const uint8_t* nulls = first.nulls;
        const int32_t* lengths = first.lengths;
        char** dst = stmt->cell_ptrs;
        int64_t* dst_len = stmt->cell_lens;
        const size_t n = static_cast<size_t>(r) * static_cast<size_t>(k);
        for (size_t i = 0; i < n; ++i) {
            char* cell = nulls[i] != 0 ? nullptr : src[i];
            dst[i] = cell;
            dst_len[i] = cell != nullptr ? lengths[i] : -1;
        }
    } else if (by_column) {
        for (int32_t i = 0; i < k; ++i)
            for (int32_t j = 0; j < r; ++j) {
                buffered_row& row = stmt->row_buffer[j];
                place_cell(rs->rows[j], i, &row.cells[i], &row.lengths[i]);
            }
    } else {
        for (int32_t j = 0; j < r; ++j) {
            buffered_row& row = stmt->row_buffer[j];
            for (int32_t i = 0; i < k; ++i) place_cell(rs->rows[j], i, &row.cells[i], &row.lengths[i]);
        }
    }
    stmt_deliver_decimal_fractions(stmt, r, k);
    stmt->batch_reply = rs;
    return 0;
}

}  // namespace

int columnar_fill_buffer(spark_stmt* stmt, ThriftResultSet* rs) { return fill(stmt, rs, true); }
int row_based_fill_buffer(spark_stmt* stmt, ThriftResultSet* rs) { return fill(stmt, rs, false); }

// The cells of the DECIMAL columns whose scale equals their precision take
// the form they are delivered in (conv_decimal_fraction_cells), so that
// every reader of the batch sees the same text.
void stmt_deliver_decimal_fractions(spark_stmt* stmt, int32_t r, int32_t k) {
    if (stmt->columns == nullptr) return;
    for (int32_t i = 0; i < k; ++i)
        if (column_delivers_decimal_fraction(&stmt->columns[i]))
            conv_decimal_fraction_cells(stmt->cell_ptrs + i, stmt->cell_lens + i, k, static_cast<size_t>(r));
}

bool column_delivers_decimal_fraction(column_info* col) {
    return column_spark_type(col) == SPARK_TYPE_DECIMAL &&
           (col->sql_type == SQL_DECIMAL || col->sql_type == SQL_NUMERIC) && col->decimal_digits > 0 &&
           col->column_size == static_cast<uint64_t>(col->decimal_digits);
}
