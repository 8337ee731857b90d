// The statement entry layer: what SQLPrepare, SQLExecute, SQLExecDirect,
// SQLFetch, SQLFetchScroll, SQLExtendedFetch, SQLGetData, SQLBindCol,
// SQLDescribeCol, SQLNumResultCols, SQLRowCount, SQLFreeStmt,
// SQLCloseCursor, SQLCancel, SQLMoreResults and SQLNativeSql do before and
// after the driver core.
#pragma once

#include <sql.h>
#include <sqlext.h>

SQLRETURN odbc_prepare(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length);
SQLRETURN odbc_execute(SQLHSTMT stmt);
SQLRETURN odbc_exec_direct(SQLHSTMT stmt, SQLCHAR* text, SQLINTEGER length);
SQLRETURN odbc_cancel(SQLHSTMT stmt);
SQLRETURN odbc_close_cursor(SQLHSTMT stmt);
SQLRETURN odbc_fetch(SQLHSTMT stmt);
SQLRETURN odbc_fetch_scroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset);
SQLRETURN odbc_extended_fetch(SQLHSTMT stmt, SQLUSMALLINT orientation, SQLLEN offset, SQLULEN* row_count,
                              SQLUSMALLINT* row_status);
SQLRETURN odbc_get_data(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER target,
                        SQLLEN buffer_length, SQLLEN* indicator);
SQLRETURN odbc_num_result_cols(SQLHSTMT stmt, SQLSMALLINT* count);
SQLRETURN odbc_row_count(SQLHSTMT stmt, SQLLEN* count);
SQLRETURN odbc_describe_col(SQLHSTMT stmt, SQLUSMALLINT column, SQLCHAR* name, SQLSMALLINT buffer_length,
                            SQLSMALLINT* name_length, SQLSMALLINT* data_type, SQLULEN* column_size,
                            SQLSMALLINT* decimal_digits, SQLSMALLINT* nullable);
SQLRETURN odbc_bind_col(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type, SQLPOINTER target,
                        SQLLEN buffer_length, SQLLEN* indicator);
SQLRETURN odbc_free_stmt(SQLHSTMT stmt, SQLUSMALLINT option);
SQLRETURN odbc_more_results(SQLHSTMT stmt);
SQLRETURN odbc_native_sql(SQLHDBC conn, SQLCHAR* in_text, SQLINTEGER in_length, SQLCHAR* out_text,
                          SQLINTEGER buffer_length, SQLINTEGER* out_length);
SQLRETURN odbc_set_pos(SQLHSTMT stmt, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock_type);
SQLRETURN odbc_bulk_operations(SQLHSTMT stmt, SQLSMALLINT operation);
// Cursor names: unique per connection, at most 128 bytes, not starting with
// "SQL_CUR" or "SQLCUR" (the prefix of the generated ones).
SQLRETURN odbc_set_cursor_name(SQLHSTMT stmt, SQLCHAR* name, SQLSMALLINT length);
SQLRETURN odbc_get_cursor_name(SQLHSTMT stmt, SQLCHAR* name, SQLSMALLINT buffer_length, SQLSMALLINT* length);
// Lengths in characters (UTF-16 units).
SQLRETURN odbc_set_cursor_name_w(SQLHSTMT stmt, SQLWCHAR* name, SQLSMALLINT length);
SQLRETURN odbc_get_cursor_name_w(SQLHSTMT stmt, SQLWCHAR* name, SQLSMALLINT buffer_length, SQLSMALLINT* length);
