// Filling the statement's row buffer from a FetchResults reply whose values
// the reply decoder has already turned into text rows (the HiveServer2
// columnar form and the legacy row form).
#pragma once

#include <cstdint>

struct spark_stmt;
struct ThriftResultSet;
struct column_info;

// Both return 0 with rows buffered, 100 when the set has no rows (nothing
// allocated, cursor fields unchanged) and -1 on failure (HY001 recorded, the
// row buffer released; -1 without a diagnostic for a null statement or set).
//
// The cells point straight into the reply's own text storage, so a
// successful fill takes the reply over: it is released with the batch and
// the caller must not free it. On any other result the caller keeps it.
int columnar_fill_buffer(spark_stmt* stmt, ThriftResultSet* rs);
int row_based_fill_buffer(spark_stmt* stmt, ThriftResultSet* rs);

// The cells of the DECIMAL columns whose scale equals their precision, in
// the first `rows` rows of the row buffer (`columns` cells a row), take the
// form they are delivered in (conv_decimal_fraction_cells), so that every
// reader of the batch sees the same text, whatever form the reply had.
void stmt_deliver_decimal_fractions(spark_stmt* stmt, int32_t rows, int32_t columns);

// True for a DECIMAL column whose scale equals its precision: its negative
// values are delivered as "-.ddd".
bool column_delivers_decimal_fraction(column_info* col);
