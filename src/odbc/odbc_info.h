// Driver information: SQLGetInfo (every information type the driver
// answers) and SQLGetFunctions (the functions reported as supported).
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <span>

SQLRETURN odbc_get_info(SQLHDBC conn, SQLUSMALLINT info_type, SQLPOINTER value,
                        SQLSMALLINT buffer_length, SQLSMALLINT* string_length);
SQLRETURN odbc_get_functions(SQLHDBC conn, SQLUSMALLINT function_id, SQLUSMALLINT* supported);

// How an information type is answered.
enum class info_kind : uint8_t {
    text,           // the fixed text of the row
    u16,            // the 16-bit value of the row
    u32,            // the 32-bit value of the row
    server_name,    // server name, else the configured host, else "localhost"
    database_name,  // current catalog, else the configured catalog, else "default"
    dbms_ver,       // the server's version, else "3.0.0"
    user_name,      // the configured uid, else ""
    data_source_name,  // the data source of the connect, else ""
};

struct info_row {
    uint16_t type;
    info_kind kind;
    uint32_t value;
    const char* text;
};

// Every information type the driver answers, in ascending type order.
std::span<const info_row> info_rows() noexcept;
// The row of a type, or null when the type is not answered.
const info_row* find_info_row(uint16_t type) noexcept;
// True when SQLGetInfo answers the type with a text.
bool info_type_is_text(uint16_t type) noexcept;

// The function identifiers reported as supported, in their reporting order.
std::span<const uint16_t> supported_functions() noexcept;

// Copies a text answer under the rules SQLGetInfo and SQLColAttribute share:
// nothing written for a null buffer or a length below 1; cut to
// buffer_length-1 bytes and terminated, with SQL_SUCCESS_WITH_INFO and no
// record, when it does not fit; the full length through `length_out`.
SQLRETURN odbc_copy_text_answer(const char* text, SQLPOINTER buffer, SQLSMALLINT buffer_length,
                                SQLSMALLINT* length_out) noexcept;
