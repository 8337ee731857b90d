// Descriptors: SQLGetDescField, SQLSetDescField, SQLGetDescRec,
// SQLSetDescRec, SQLCopyDesc and their wide forms; explicit descriptors
// (SQLAllocHandle(SQL_HANDLE_DESC)) and their use as a statement's ARD or APD.
#pragma once

#include <sql.h>
#include <sqlext.h>

struct spark_stmt;

SQLRETURN odbc_get_desc_field(SQLHDESC desc, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER value,
                              SQLINTEGER buffer_length, SQLINTEGER* string_length);
SQLRETURN odbc_set_desc_field(SQLHDESC desc, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER value,
                              SQLINTEGER buffer_length);
SQLRETURN odbc_get_desc_rec(SQLHDESC desc, SQLSMALLINT rec, SQLCHAR* name, SQLSMALLINT buffer_length,
                            SQLSMALLINT* string_length, SQLSMALLINT* type, SQLSMALLINT* sub_type, SQLLEN* length,
                            SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable);
SQLRETURN odbc_set_desc_rec(SQLHDESC desc, SQLSMALLINT rec, SQLSMALLINT type, SQLSMALLINT sub_type, SQLLEN length,
                            SQLSMALLINT precision, SQLSMALLINT scale, SQLPOINTER data, SQLLEN* string_length,
                            SQLLEN* indicator);
SQLRETURN odbc_copy_desc(SQLHDESC source, SQLHDESC target);
// Wide forms: text fields in UTF-16; SQLGetDescFieldW's lengths in bytes,
// SQLGetDescRecW's in characters.
SQLRETURN odbc_get_desc_field_w(SQLHDESC desc, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER value,
                                SQLINTEGER buffer_length, SQLINTEGER* string_length);
SQLRETURN odbc_set_desc_field_w(SQLHDESC desc, SQLSMALLINT rec, SQLSMALLINT field, SQLPOINTER value,
                                SQLINTEGER buffer_length);
SQLRETURN odbc_get_desc_rec_w(SQLHDESC desc, SQLSMALLINT rec, SQLWCHAR* name, SQLSMALLINT buffer_length,
                              SQLSMALLINT* string_length, SQLSMALLINT* type, SQLSMALLINT* sub_type,
                              SQLLEN* length, SQLSMALLINT* precision, SQLSMALLINT* scale, SQLSMALLINT* nullable);

// Explicit descriptors.
SQLRETURN odbc_alloc_desc(SQLHDBC conn, SQLHANDLE* out);
SQLRETURN odbc_free_desc(SQLHDESC desc);
// Frees the explicit descriptors still allocated on a connection.
void odbc_free_conn_descs(SQLHDBC conn);
// SQL_ATTR_APP_ROW_DESC / SQL_ATTR_APP_PARAM_DESC: set and read.
SQLRETURN odbc_set_app_desc(spark_stmt* stmt, SQLINTEGER attribute, SQLPOINTER value);
SQLPOINTER odbc_app_desc(spark_stmt* stmt, SQLINTEGER attribute);
// After SQLBindCol, SQLBindParameter, SQLFreeStmt or a statement attribute
// that is a descriptor header field: the statement's records written
// through to the explicit descriptors it uses.
void odbc_desc_sync_from_stmt(spark_stmt* stmt);
// Before a statement is freed: it stops using explicit descriptors.
void odbc_desc_detach_stmt(spark_stmt* stmt);
