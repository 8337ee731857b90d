// The statement's result columns and everything that reads one column of
// the current row: metadata (with the DECIMAL remappings), SQLNumResultCols,
// SQLDescribeCol, SQLBindCol, SQLGetData with piecewise reads, catalog-column
// substitution and the per-batch wide-string cache.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

#include "utils/type_model.h"

struct spark_stmt;
struct column_info;
struct spark_config;

// Reads the result columns of the statement's operation. 0; 1 when the
// server describes a result of no columns; or -1 (HY000 "Failed to get
// metadata: %s" unless memory ran out; also recorded for 1).
int stmt_get_schema(spark_stmt* stmt);

// The SQL type, column size and decimal digits a result column of Spark type
// `t` is described with (SQLDescribeCol); the catalog's column rows give the
// same. `precision` and `scale` are the server's type qualifiers (0 / -1 when
// absent).
void describe_column_type(column_info* out, spark_type t, int32_t precision, int32_t scale, const spark_config& cfg);

SQLRETURN spark_num_result_cols(SQLHSTMT stmt, SQLSMALLINT* out);
SQLRETURN spark_describe_col(SQLHSTMT stmt, SQLUSMALLINT column, column_info* out);
SQLRETURN spark_bind_col(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER target,
                         SQLLEN buffer_length, SQLLEN* indicator);
SQLRETURN spark_get_data(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER target,
                         SQLLEN buffer_length, SQLLEN* indicator);

// SQLGetData into an SQL_NUMERIC_STRUCT of the given precision and scale
// (those of the column's application descriptor record).
SQLRETURN spark_get_data_numeric(SQLHSTMT stmt, SQLUSMALLINT column, int precision, int scale, SQLPOINTER target,
                                 SQLLEN* indicator);

// Clears the SQLGetData state and frees its buffer.
void stmt_getdata_reset(spark_stmt* stmt);

// Builds the UTF-16 cache of the string columns of the current batch. 0, or
// -1 when memory ran out (readers then convert per call).
int stmt_build_wstr_cache(spark_stmt* stmt);

// The cached UTF-16 text of a cell, or null when the cell is not cached.
// Builds the cache of the batch on first use.
const char16_t* stmt_wstr_cell(spark_stmt* stmt, uint64_t row, int32_t column_index, int32_t* units);

// Turns a failed out-of-range conversion of a DECIMAL column remapped to
// SQL_BIGINT into NULL (-1 through the indicator). True when it did.
bool stmt_decimal_bigint_overflow(spark_stmt* stmt, int32_t column_index, SQLSMALLINT c_type,
                                  int outcome, SQLLEN* indicator);

// The Spark type of a column, derived from its type name when unknown.
spark_type column_spark_type(column_info* column);

// The C type that SQL_C_DEFAULT stands for in SQLGetData on this column.
SQLSMALLINT column_default_c_type(column_info* column);
