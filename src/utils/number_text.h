// Texts of numbers shared by every result decoder (Arrow and HiveServer2).
// Each writes a NUL-terminated text like snprintf (truncated to size - 1
// characters when the buffer is short) and returns the length of the full
// text. The texts never depend on the locale.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "utils/pow10.h"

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

// Writes the decimal digits of v at out (no terminator) and returns the end.
// out has room for 20 characters.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline char* arrow_write_u64(uint64_t v, char* out) {
  const char* kPairs = kDigitPairs;
  // Digits: about log10(2^bits), one more when v reaches the next power
  // (v | 1 makes 0 one digit long and leaves the rest alone, the powers of
  // ten above 1 being even).
  const uint64_t odd = v | 1;
  const int t = ((64 - __builtin_clzll(odd)) * 1233) >> 12;
  const int n = t + (odd >= kPowersOfTenU64[t] ? 1 : 0);
  char* end = out + n;
  char* p = end;
  while (v >= 100) {
    const uint64_t q = v / 100;
    p -= 2;
    std::memcpy(p, kPairs + 2 * (v - q * 100), 2);
    v = q;
  }
  if (v >= 10) {
    std::memcpy(p - 2, kPairs + 2 * v, 2);
  } else {
    p[-1] = static_cast<char>('0' + v);
  }
  return end;
}

// Writes the low `width` decimal digits of v at out, zero-padded (no
// terminator), and returns the end.
inline char* arrow_write_u64_digits(uint64_t v, int width, char* out) {
  char* p = out + width;
  for (int i = width; i >= 2; i -= 2) {
    p -= 2;
    std::memcpy(p, kDigitPairs + 2 * (v % 100), 2);
    v /= 100;
  }
  if (width % 2 != 0) p[-1] = static_cast<char>('0' + v % 10);
  return out + width;
}

// The same for a signed value, with a leading "-" when negative (21 characters).
inline char* arrow_write_i64(int64_t v, char* out) {
  if (v < 0) {
    *out++ = '-';
    return arrow_write_u64(0 - static_cast<uint64_t>(v), out);
  }
  return arrow_write_u64(static_cast<uint64_t>(v), out);
}
