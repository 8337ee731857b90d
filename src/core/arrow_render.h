// Text renderings of Arrow values shared by every result path. Each writes a
// NUL-terminated text like snprintf (truncated to size - 1 characters when the
// buffer is short) and returns the length of the full text. The texts never
// depend on the locale.
#pragma once

#include <cstddef>

// Longest text arrow_format_double or arrow_format_float can produce, without
// the terminating NUL ("-2.2250738585072014e-308").
constexpr size_t ARROW_FORMAT_REAL_MAX = 24;

// NaN gives "NaN", infinities "Infinity" and "-Infinity"; otherwise the
// shortest of "%.15g", "%.16g" and "%.17g" that reads back as the same value
// (for floats: "%.6g" to "%.9g", read back as single precision).
int arrow_format_double(double value, char* buffer, size_t size);
// The same text as arrow_format_double, written with its NUL at out, which
// holds at least ARROW_FORMAT_REAL_MAX + 1 bytes; returns its length.
size_t arrow_render_double(double value, char* out);
int arrow_format_float(float value, char* buffer, size_t size);
