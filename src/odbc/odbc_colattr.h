// Column attributes of a result set: SQLColAttribute and its wide form, and
// the transfer octet length of a column.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

SQLRETURN odbc_col_attribute(SQLHSTMT stmt, SQLUSMALLINT column, SQLUSMALLINT field,
                             SQLPOINTER char_attr, SQLSMALLINT buffer_length,
                             SQLSMALLINT* string_length, SQLLEN* numeric_attr);
// Lengths in bytes; text answers widened to UTF-16.
SQLRETURN odbc_col_attribute_w(SQLHSTMT stmt, SQLUSMALLINT column, SQLUSMALLINT field,
                               SQLPOINTER char_attr, SQLSMALLINT buffer_length,
                               SQLSMALLINT* string_length, SQLLEN* numeric_attr);

// Octet length of a column of `sql_type` and `column_size`.
int64_t get_octet_length(int16_t sql_type, uint64_t column_size) noexcept;
// Display size of a column of `sql_type` and `column_size`: at least the
// longest text the driver delivers for such a column.
int64_t get_display_size(int16_t sql_type, uint64_t column_size) noexcept;
// True for the field identifiers SQLColAttribute answers with a number only.
bool col_attribute_is_numeric(SQLUSMALLINT field) noexcept;
