// Text of Arrow values: the plain form of scalars (what the value converter
// parses back), a JSON form for lists, maps and structs and the elements
// inside them, and the formatters the row building calls directly.
// Rendering never fails on a value; it fails only when memory runs out.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arrow/arrow.h"

// A growable NUL-terminated text. Once an append fails, failed is set and
// every later append is skipped.
struct string_builder {
    char* data = nullptr;
    size_t len = 0;
    size_t cap = 0;
    bool failed = false;
};

void sb_free(string_builder* sb);
void sb_put(string_builder* sb, const char* bytes, size_t length);
void sb_printf(string_builder* sb, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put_json_string(string_builder* sb, const char* bytes, size_t length);
void put_base64(string_builder* sb, const uint8_t* bytes, size_t length);
void put_json_float(string_builder* sb, double value, bool single);
void put_time_of_day(string_builder* sb, int64_t value, int32_t unit);

// Longest text of a date or timestamp these formatters write (without NUL).
constexpr size_t ARROW_DATETIME_TEXT_MAX = 48;

// Each writes a NUL-terminated text like snprintf and returns its length.
int arrow_format_date(int64_t days, char* buffer, size_t size);
int arrow_format_timestamp(int64_t value, int32_t unit, int32_t offset_seconds, char* buffer, size_t size);
// Empty (0) unless byte_count is 4, 8, 12, ..., 32.
int arrow_format_decimal(const uint8_t* bytes, int32_t byte_count, int32_t scale, char* buffer, size_t size);

// A column's timestamp: its zone's offset at that instant (or its fixed
// offset). out holds at least ARROW_DATETIME_TEXT_MAX + 1 bytes.
size_t arrow_render_timestamp(const arrow_column* col, int64_t value, char* out);
// The local time arrow_render_timestamp renders: days since 1970-01-01, the
// second of the day and the nanoseconds of the second.
void arrow_timestamp_local(const arrow_column* col, int64_t value, int64_t* days, int64_t* second_of_day,
                           int64_t* nanos);

// True when every value of the column is NULL for want of its primary
// buffer (offsets of strings, binaries, lists and maps; children of structs
// and fixed-size lists; data otherwise) or because the type is Null.
bool arrow_primary_absent(const arrow_column* col);
inline bool arrow_value_is_null(const arrow_column* col, int64_t index) {
    return arrow_primary_absent(col) || !arrow_is_valid(col, index);
}

// The text form of value index (the caller has handled NULL at this level).
void render_text(string_builder* sb, const arrow_column* col, int64_t index);
// The JSON form; "null" for a NULL value.
void render_json(string_builder* sb, const arrow_column* col, int64_t index);
// One value's text form in a new allocation (std::free), or null (length 0)
// when memory ran out.
char* arrow_render_value(const arrow_column* col, int64_t index, size_t* length);

// Widens a half-precision value exactly.
float arrow_half_to_float(uint16_t h);
