// The wide (UTF-16) entry layer and the conversions it rests on. The driver
// core works in UTF-8; every wide function narrows its text arguments, calls
// the narrow entry-layer function of the same meaning and widens the texts it
// gets back.
//
// Units: the lengths of SQLConnectW, SQLDriverConnectW, SQLPrepareW,
// SQLExecDirectW, SQLNativeSqlW, SQLDescribeColW, SQLGetDiagRecW and
// SQLGetCursorNameW count UTF-16 units; those of SQLGetInfoW,
// SQLGetDiagFieldW, SQLColAttributeW, SQLGetDataW and the text connection
// attribute count bytes. A returned length always describes the whole text.
#pragma once

#include <sql.h>
#include <sqlext.h>
#include <sqlucode.h>

#include <cstddef>
#include <cstdint>

// The one place where the driver manager's SQLWCHAR meets the driver's
// UTF-16 text type.
static_assert(sizeof(SQLWCHAR) == sizeof(char16_t), "SQLWCHAR must be a 16-bit UTF-16 unit");
inline char16_t* as_utf16(SQLWCHAR* p) { return reinterpret_cast<char16_t*>(p); }
inline const char16_t* as_utf16(const SQLWCHAR* p) { return reinterpret_cast<const char16_t*>(p); }

// Longest SQL text taken by the wide functions, in UTF-16 units: three bytes
// per unit plus one still fits a signed 32-bit size.
constexpr size_t ODBC_SQL_TEXT_MAX_UNITS = 715827882;
// Size of the buffer a catalog-function argument is narrowed into.
constexpr size_t ODBC_CATALOG_ARG_SIZE = 256;

// Units of a NUL-terminated UTF-16 text.
size_t utf16_strlen(const char16_t* s) noexcept;

// Narrows `count` UTF-16 units (SQL_NTS: up to the NUL unit; any other count
// of 0 or less: nothing) into `dst` of `size` bytes. Stops at a NUL unit,
// after `count` units, or before a character that would not fit into size-1
// bytes; a surrogate pair becomes one four-byte sequence, an unpaired
// surrogate U+FFFD. Always terminated when size >= 1. Returns the bytes
// written, terminator excluded.
size_t wchar_to_utf8(const char16_t* src, SQLINTEGER count, char* dst, size_t size) noexcept;

// Widens UTF-8 (`length` bytes; negative: up to the NUL byte). One-, two-
// (110xxxxx) and three-byte (1110xxxx) sequences are decoded without
// checking their continuation bytes; every other byte is skipped, so
// characters beyond U+FFFF are dropped; a lead byte whose sequence is cut off
// by the end of the text ends the conversion. Writes at most count-1 units
// and a NUL unit (nothing when count < 1) and returns the units written.
SQLLEN utf8_to_wchar(const char* src, SQLLEN length, char16_t* dst, SQLLEN count) noexcept;
// The units utf8_to_wchar produces for the whole text.
SQLLEN utf8_to_wchar_units(const char* src, SQLLEN length) noexcept;

// A new UTF-8 copy of wide SQL text (free with std::free), or null with a
// diagnostic on `handle`: HY090 for a negative length other than SQL_NTS or
// a text longer than ODBC_SQL_TEXT_MAX_UNITS, HY001 when memory runs out.
char* sql_text_to_utf8(void* handle, const SQLWCHAR* text, SQLINTEGER length);

SQLRETURN odbc_alloc_handle_w(SQLSMALLINT handle_type, SQLHANDLE input_handle,
                              SQLHANDLE* output_handle);
SQLRETURN odbc_set_connect_attr_w(SQLHDBC conn, SQLINTEGER attribute, SQLPOINTER value,
                                  SQLINTEGER length);
SQLRETURN odbc_get_connect_attr_w(SQLHDBC conn, SQLINTEGER attribute, SQLPOINTER value,
                                  SQLINTEGER buffer_length, SQLINTEGER* string_length);
SQLRETURN odbc_get_diag_rec_w(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT rec_number,
                              SQLWCHAR* sqlstate, SQLINTEGER* native, SQLWCHAR* message_text,
                              SQLSMALLINT buffer_length, SQLSMALLINT* text_length);
SQLRETURN odbc_get_diag_field_w(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT rec_number,
                                SQLSMALLINT diag_identifier, SQLPOINTER diag_info,
                                SQLSMALLINT buffer_length, SQLSMALLINT* string_length);
SQLRETURN odbc_get_info_w(SQLHDBC conn, SQLUSMALLINT info_type, SQLPOINTER value,
                          SQLSMALLINT buffer_length, SQLSMALLINT* string_length);

SQLRETURN odbc_connect_w(SQLHDBC conn, SQLWCHAR* server_name, SQLSMALLINT name_length1,
                         SQLWCHAR* user_name, SQLSMALLINT name_length2, SQLWCHAR* authentication,
                         SQLSMALLINT name_length3);
SQLRETURN odbc_driver_connect_w(SQLHDBC conn, SQLHWND window, SQLWCHAR* in_connection_string,
                                SQLSMALLINT string_length1, SQLWCHAR* out_connection_string,
                                SQLSMALLINT buffer_length, SQLSMALLINT* string_length2,
                                SQLUSMALLINT driver_completion);

SQLRETURN odbc_prepare_w(SQLHSTMT stmt, SQLWCHAR* text, SQLINTEGER length);
SQLRETURN odbc_exec_direct_w(SQLHSTMT stmt, SQLWCHAR* text, SQLINTEGER length);
SQLRETURN odbc_native_sql_w(SQLHDBC conn, SQLWCHAR* in_text, SQLINTEGER in_length,
                            SQLWCHAR* out_text, SQLINTEGER buffer_length, SQLINTEGER* out_length);
SQLRETURN odbc_describe_col_w(SQLHSTMT stmt, SQLUSMALLINT column, SQLWCHAR* name,
                              SQLSMALLINT buffer_length, SQLSMALLINT* name_length,
                              SQLSMALLINT* data_type, SQLULEN* column_size,
                              SQLSMALLINT* decimal_digits, SQLSMALLINT* nullable);
// SQL_C_WCHAR is read from the core in pieces that fill the buffer (a
// surrogate pair may be split between pieces); every other target type goes
// to SQLGetData unchanged.
SQLRETURN odbc_get_data_w(SQLHSTMT stmt, SQLUSMALLINT column, SQLSMALLINT c_type,
                          SQLPOINTER target, SQLLEN buffer_length, SQLLEN* indicator);
SQLRETURN odbc_num_result_cols_w(SQLHSTMT stmt, SQLSMALLINT* count);
