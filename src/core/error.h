// The diagnostic area every handle record embeds, the routines that record
// errors and warnings on a handle, and the readers behind SQLGetDiagRec and
// SQLGetDiagField. Nothing here allocates: the records live in the handle.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>

constexpr int DIAG_MAX_RECORDS = 16;
// Messages hold at most 1023 characters plus the terminating zero.
constexpr size_t DIAG_MESSAGE_SIZE = 1024;

struct diag_record {
    char sqlstate[6];
    int32_t native;
    char message[DIAG_MESSAGE_SIZE];
    int32_t column;  // -1 when the record concerns no column
    int64_t row;     // -1 when the record concerns no row
};

struct diag_area {
    diag_record records[DIAG_MAX_RECORDS];  // slots 1..16 in order of addition
    uint32_t count;
    int64_t cursor_row_count;
    int16_t return_code;  // 0, 1 after a warning, -1 after an error
    int64_t row_count;
};

// Zero-fills the area; row_count starts at -1.
void diag_init(diag_area* area);
// Hides every record (count 0) and resets the return code.
void diag_clear(diag_area* area);
// Appends one record (null sqlstate -> "HY000", null message -> empty).
// Returns 0, or -1 when the area is full or null. The return code is left
// to the caller.
int diag_add_record(diag_area* area, const char* sqlstate, int32_t native, const char* message);

// The area of any of the four handle records, found by its signature; null
// for a null or unknown handle.
diag_area* diag_area_of(void* handle);

// Replaces the handle's records with one error and logs it at ERROR level.
void set_error(void* handle, const char* sqlstate, int32_t native, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// While one lives on a thread, set_error logs the SQLSTATE of the errors it
// records but not their messages: a server's message can quote the statement
// text, and a text with substituted parameter values must not reach the log.
struct diag_withhold_scope {
    diag_withhold_scope();
    ~diag_withhold_scope();
    diag_withhold_scope(const diag_withhold_scope&) = delete;
    diag_withhold_scope& operator=(const diag_withhold_scope&) = delete;
    bool saved;
};

// Adds a warning unless one with the same SQLSTATE is present.
void set_warning(void* handle, const char* sqlstate, const char* message);
// Adds an error that concerns one row and column of a block fetch.
void diag_add_row_error(void* handle, const char* sqlstate, int64_t row, int32_t column,
                        const char* message);
// An SQLSTATE as a value.
struct odbc_state {
    char text[6];
};

// The ODBC SQLSTATE for a state a server reported with an error: syntax and
// access rule violations (class 42) become 42000, except a table or view not
// found (42P01) 42S02, a table that already exists (42P07) 42S01, a column
// not found (42703) 42S22 and ODBC's own 42Sxx states, which stay; data
// exceptions (class 22) stay as given; refused credentials (class 28) become
// 28000; anything else, and no state, HY000.
odbc_state diag_state_from_server(const char* server_state);

// The message of record 1, or null when there is none.
const char* spark_get_last_error(void* handle);

SQLRETURN spark_get_diag_rec(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT rec_number,
                             SQLCHAR* sqlstate, SQLINTEGER* native, SQLCHAR* message_text,
                             SQLSMALLINT buffer_length, SQLSMALLINT* text_length);

SQLRETURN spark_get_diag_field(SQLSMALLINT handle_type, SQLHANDLE handle, SQLSMALLINT rec_number,
                               SQLSMALLINT diag_identifier, SQLPOINTER diag_info,
                               SQLSMALLINT buffer_length, SQLSMALLINT* string_length);
