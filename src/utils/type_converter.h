// Conversion of result-cell text (UTF-8, NUL-terminated) into the C type an
// application asks for, with one conversion outcome per value. Callers turn
// every outcome above 2 into a diagnostic (conv_outcome_sqlstate and
// conv_outcome_message give its SQLSTATE and text). All functions are
// re-entrant and keep no state; none allocates.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstddef>
#include <cstdint>

#include "utils/type_model.h"

enum conv_outcome : int {
    CONV_SUCCESS = 0,             // "00000"
    CONV_STRING_TRUNCATED = 1,    // "01004"
    CONV_FRACTION_TRUNCATED = 2,  // "01S07"
    CONV_OUT_OF_RANGE = 3,        // "22003"
    CONV_INVALID_CHARACTER = 4,   // "22018"
    CONV_INVALID_DATETIME = 5,    // "22007"
    CONV_DATETIME_OVERFLOW = 6,   // "22008"
    CONV_RESTRICTED_TYPE = 7,     // "07006"
    CONV_FAILED = 8,              // "HY000"
};

// The SQLSTATE and message of an outcome; unknown codes give "HY000" and
// "Data conversion failed".
const char* conv_outcome_sqlstate(int outcome);
const char* conv_outcome_message(int outcome);

// A numeral as the converters see it.
struct parsed_number {
    bool exact;  // plain decimal numeral: the fields below are valid
    bool negative;
    bool integer_overflow;  // the integer part does not fit in 64 unsigned bits
    uint64_t integer_magnitude;
    const char* first_significant;  // first non-zero digit of the integer part
    int significant_digits;         // integer digits from first_significant (0 for zero)
    bool fraction_nonzero;          // a digit other than 0 after the point
    bool special_text;              // an infinity or NaN word was attempted
    bool double_overflow;           // the value overflowed to an infinity
    double value;
};

struct parsed_datetime {
    bool has_date;
    bool has_time;
    int32_t year, month, day, hour, minute, second;
    uint32_t fraction;        // nanoseconds
    bool fraction_truncated;  // a non-zero digit beyond the ninth was dropped
};

// Parses a number (see the number rules in type_converter.cpp). Leading and
// trailing white space is ignored. Returns false for anything else.
bool conv_parse_number(const char* text, parsed_number* out);

// Parses a date, a time, or a date and a time. Returns 0 (valid),
// CONV_INVALID_CHARACTER (malformed) or CONV_DATETIME_OVERFLOW (a field out
// of range).
int conv_parse_datetime(const char* text, parsed_datetime* out);

// Converts a number text into an SQL_NUMERIC_STRUCT of precision 38, scale 0.
// Returns an outcome code; stores 19 through `length` on success.
int conv_to_numeric(const char* text, SQL_NUMERIC_STRUCT* out, SQLLEN* length);

// Converts a number text into an SQL_NUMERIC_STRUCT of the given precision
// (1..38) and scale (0..precision), as an application descriptor record
// sets them: digits beyond the scale are cut (CONV_FRACTION_TRUNCATED when
// any was not zero), a whole-number part longer than precision - scale is
// CONV_OUT_OF_RANGE. Stores 19 through `length` on success.
int conv_to_numeric_scaled(const char* text, int precision, int scale, SQL_NUMERIC_STRUCT* out, SQLLEN* length);

// Converts [start, end) to a double whatever the process locale: "." is the
// decimal point. *end_out receives the end of the converted part (start when
// nothing was converted, then the result is 0).
double conv_strtod_c(const char* start, const char* end, const char** end_out);

// Converts `text` (a cell of column type `type`) into C type `c_type` at
// `target`. `text_len` is the text's byte length, or negative to measure it;
// only the binary target reads it. `buffer_length` (bytes) bounds the
// character, wide-character and binary targets; fixed-size targets ignore it.
// `length_out` (may be null) receives the value's length in bytes; it is not
// written on failure. `outcome_out` (may be null) receives the outcome.
// Returns 0 (SQL_SUCCESS), 1 (SQL_SUCCESS_WITH_INFO) or -1 (SQL_ERROR).
// A given `text_len` must not exceed the text's storage: text[text_len] is
// read to see whether it is the terminator.
int convert_value_ex(spark_type type, const char* text, SQLLEN text_len, SQLSMALLINT c_type,
                     void* target, SQLLEN buffer_length, SQLLEN* length_out, int* outcome_out);

int convert_value(spark_type type, const char* text, SQLLEN text_len, SQLSMALLINT c_type,
                  void* target, SQLLEN buffer_length, SQLLEN* length_out);

// Fixed-size conversions of a text taken as a STRING cell.
int convert_to_sql_integer(const char* text, void* target, SQLSMALLINT c_type, SQLLEN* length_out);
// SQL_C_FLOAT when c_type is 7, SQL_C_DOUBLE otherwise.
int convert_to_sql_float(const char* text, void* target, SQLSMALLINT c_type, SQLLEN* length_out);
int convert_to_sql_date(const char* text, void* target, SQLLEN* length_out);
int convert_to_sql_timestamp(const char* text, void* target, SQLLEN* length_out);
int convert_to_sql_bit(const char* text, void* target, SQLLEN* length_out);

// Bounded, NUL-terminated copy of `text`. Returns -1 for a null text or
// target, 1 when truncated, else 0; `length_out` receives the full length.
int convert_to_sql_char(const char* text, void* target, SQLLEN buffer_length, SQLLEN* length_out);

// UTF-8 to UTF-16; a truncated text fills the buffer, so its last unit may be
// the high half of a surrogate pair.
// Returns -1 for a null text or target, 1 when truncated, else 0;
// `length_out` receives the full converted length in bytes.
int convert_to_sql_wchar(const char* text, void* target, SQLLEN buffer_length, SQLLEN* length_out);

// The character form of a cell for the SQL_C_CHAR and SQL_C_WCHAR targets:
// a BOOLEAN cell ("true" / "false") as "1" / "0", the character form of
// SQL_BIT; every other cell as its text.
inline void conv_char_form(spark_type type, const char** text, int64_t* len) {
    if (type != SPARK_TYPE_BOOLEAN || *text == nullptr) return;
    if (*len == 4 && (*text)[0] == 't' && (*text)[1] == 'r' && (*text)[2] == 'u' && (*text)[3] == 'e') {
        *text = "1";
        *len = 1;
    } else if (*len == 5 && (*text)[0] == 'f' && (*text)[1] == 'a' && (*text)[2] == 'l' && (*text)[3] == 's' &&
               (*text)[4] == 'e') {
        *text = "0";
        *len = 1;
    }
}

// The text delivered for a value of a DECIMAL column whose scale equals its
// precision (every value below 1 in magnitude). Spark writes a negative one
// with a leading zero, "-0.ddd", one character more than the column's
// display size (precision + 2); it is delivered without that zero, "-.ddd".
// Positive values, and every other scale, keep Spark's text. Rewrites the
// `count` cells texts[j * stride] / lengths[j * stride] in place: such a
// text starts one byte later and is one byte shorter. NULL cells (length
// -1) and cells already in that form are left alone.
void conv_decimal_fraction_cells(char** texts, int64_t* lengths, ptrdiff_t stride, size_t count);

// True for the types whose character form is a number (the integer types,
// FLOAT, DOUBLE and DECIMAL).
inline bool conv_is_numeric_type(spark_type type) {
    return (type >= SPARK_TYPE_TINYINT && type <= SPARK_TYPE_DOUBLE) || type == SPARK_TYPE_DECIMAL;
}

// Cuts the text of a number of `n` bytes, longer than `room` characters, to
// fit them: only fractional digits may go. CONV_OUT_OF_RANGE when the sign
// and whole-number part, with the exponent of an exponent form ("3.4E38"),
// do not fit, or when no digit would be left ("-.5" in two characters);
// otherwise CONV_STRING_TRUNCATED with the first *keep bytes of
// the text to be followed by the bytes from *exponent_at to n (the exponent;
// none when *exponent_at == n). A point left without digits goes too.
int conv_numeric_cut(const char* text, size_t n, size_t room, size_t* keep, size_t* exponent_at);

// Copies an already converted UTF-16 text of `units` units (the statement's
// wide-string cache). Returns -1 for a null text or target, 1 when
// truncated, else 0; `length_out` receives units * 2.
int convert_to_sql_wchar_cached(const char16_t* text, size_t units, void* target,
                                SQLLEN buffer_length, SQLLEN* length_out);

// Converting a column of cells: the decisions that depend only on the
// column (C type, target handling, widths, length rules) are made once by
// conv_column_plan_init, then conv_column converts a run of cells.
struct conv_column_plan {
    spark_type type;
    SQLSMALLINT c_type;  // as bound; SQL_C_DEFAULT is resolved per conversion rules
    SQLLEN buffer_length;
    int kind;  // target handling chosen for the column (CONV_KIND_*)
};

enum : int {
    CONV_KIND_GENERIC = 0,  // convert_value_ex per cell
    CONV_KIND_CHAR_BYTES,   // SQL_C_CHAR copied by length
    CONV_KIND_INTEGER,      // c_type is the integer target itself
    CONV_KIND_DOUBLE,
    CONV_KIND_FLOAT,
    CONV_KIND_DATE,
    CONV_KIND_TIMESTAMP,
};

// `char_by_length`: SQL_C_CHAR copies a cell's bytes by its length (a value
// with an embedded zero byte keeps its full length) instead of converting
// the text up to its terminator.
void conv_column_plan_init(conv_column_plan* plan, spark_type type, SQLSMALLINT c_type,
                           SQLLEN buffer_length, bool char_by_length);

// Flags conv_column sets per cell in `row_flags` (bits are only added).
enum : uint8_t {
    CONV_ROW_STRING_TRUNCATED = 1,
    CONV_ROW_FRACTION_TRUNCATED = 2,
    // The cell failed: NULL without an indicator, absent text, or an
    // outcome above 2. Nothing was written for it.
    CONV_ROW_FAILED = 4,
};

// Converts `count` cells: cell j is texts[j] with lengths[j] bytes (-1 for
// NULL), its value goes to target + j * target_stride and its length or
// indicator to indicator + j * indicator_stride (no indicators when null).
// A NULL cell stores SQL_NULL_DATA in its indicator. Each cell's outcome is
// what convert_value_ex gives for it (or, with char_by_length, the byte
// copy); row_flags[j] receives the cell's flags.
void conv_column(const conv_column_plan* plan, const char* const* texts, const int64_t* lengths,
                 size_t count, char* target, ptrdiff_t target_stride, char* indicator,
                 ptrdiff_t indicator_stride, uint8_t* row_flags);

// As conv_column, with cell j at texts[j * cell_stride] and
// lengths[j * cell_stride] (a batch's cell arrays, rows of cell_stride
// columns back to back).
void conv_column_cells(const conv_column_plan* plan, const char* const* texts,
                       const int64_t* lengths, ptrdiff_t cell_stride, size_t count, char* target,
                       ptrdiff_t target_stride, char* indicator, ptrdiff_t indicator_stride,
                       uint8_t* row_flags);
