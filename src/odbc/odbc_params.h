// Parameter entry points: SQLBindParameter, SQLNumParams, SQLDescribeParam,
// SQLParamData and SQLPutData. Bindings are recorded on the statement;
// execution reads the values through them (core/param_exec).
#pragma once

#include <sql.h>
#include <sqlext.h>

struct spark_stmt;
struct param_binding;

SQLRETURN odbc_bind_parameter(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT input_output_type,
                              SQLSMALLINT value_type, SQLSMALLINT parameter_type, SQLULEN column_size,
                              SQLSMALLINT decimal_digits, SQLPOINTER value, SQLLEN buffer_length,
                              SQLLEN* strlen_or_ind);
SQLRETURN odbc_num_params(SQLHSTMT stmt, SQLSMALLINT* count);
SQLRETURN odbc_describe_param(SQLHSTMT stmt, SQLUSMALLINT number, SQLSMALLINT* data_type, SQLULEN* size,
                              SQLSMALLINT* decimal_digits, SQLSMALLINT* nullable);

SQLRETURN odbc_param_data(SQLHSTMT stmt, SQLPOINTER* value);
SQLRETURN odbc_put_data(SQLHSTMT stmt, SQLPOINTER data, SQLLEN length);

// Copies a whole binding into entry number-1 without changing the count.
// 0, or -1 for a null statement or binding or a number outside 1-256.
int spark_bind_param(spark_stmt* stmt, int number, const param_binding* binding);
