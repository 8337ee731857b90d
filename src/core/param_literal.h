// Spark SQL literals for bound parameter values: one value of a C type, read
// as ODBC says, written as the literal of the SQL type the application named.
// Strings are quoted so that no value can end its literal early, and a "${"
// inside one is split across two adjacent literals, which the server joins,
// so that its variable substitution never sees it.
//
// Nothing here locks or logs; the functions are safe on any thread.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>
#include <string>

// Why a value could not be written: an SQLSTATE and a fixed message.
struct param_fault {
    const char* sqlstate = nullptr;
    const char* message = nullptr;
};

// What SQLDescribeParam answers for a parameter it knows nothing about:
// SQL_VARCHAR of this size, with the decimal digits of a timestamp. Clients that describe before they bind pass that
// SQL type back with values of every C type, so a value of a non-character C
// type bound as SQL_VARCHAR is written as the literal of its own C type (a
// number as a number, bytes as bytes), not as text: the SQL type carried no
// knowledge of the column, the C type does.
constexpr uint64_t PARAM_UNKNOWN_COLUMN_SIZE = 8000;

// Outcome of param_append_literal.
enum : int {
    PARAM_LITERAL_OK = 0,
    PARAM_LITERAL_TRUNCATED = 1,  // fractional digits dropped (01S07)
    PARAM_LITERAL_FAULT = -1,     // *fault says why; `out` may hold a partial literal
};

// Appends the literal of one non-null value. `data` points at the value;
// `length` is its byte count for character and binary C types (already
// resolved from SQL_NTS) and is ignored for fixed-size ones.
int param_append_literal(std::string& out, int16_t c_type, int16_t sql_type, uint64_t column_size,
                         int16_t decimal_digits, const void* data, int64_t length, param_fault* fault);

// Appends a NULL typed as the SQL type ("CAST(NULL AS BIGINT)"), or a bare
// NULL for a character type and for a type the server has no name for.
void param_append_null(std::string& out, int16_t sql_type, uint64_t column_size, int16_t decimal_digits);

// The C type SQL_C_DEFAULT stands for with this SQL type.
int16_t param_default_c_type(int16_t sql_type);

// Appends the bytes quoted as one Spark SQL string literal.
void param_append_quoted(std::string& out, const char* bytes, size_t n);
