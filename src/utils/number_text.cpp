#include "utils/number_text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>

namespace {

constexpr size_t kScratch = ARROW_FORMAT_REAL_MAX + 16;

// std::to_chars with a precision writes exactly what printf's "%.*g" writes
// in the C locale, so every text below equals the snprintf rendering with the
// decimal point normalised to ".".
template <typename T>
size_t printf_g(T value, int precision, char* out) {
  auto res = std::to_chars(out, out + kScratch, value, std::chars_format::general, precision);
  return static_cast<size_t>(res.ptr - out);
}

template <typename T>
bool reads_back(const char* text, size_t len, T value) {
  T back{};
  auto parsed = std::from_chars(text, text + len, back);
  return parsed.ec == std::errc() && back == value;
}

// "%.*g" with the given precision, from the decimal digits of a value
// (digits[0..k), no trailing zeros, value = d0.d1d2... * 10^exp10) that the
// precision can hold exactly (k <= precision).
size_t format_g(bool negative, const char* digits, int k, int exp10, int precision, char* out) {
  char* p = out;
  if (negative) *p++ = '-';
  if (exp10 < precision && exp10 >= -4) {
    if (exp10 >= 0) {
      const int int_digits = exp10 + 1;
      for (int i = 0; i < int_digits; ++i) *p++ = i < k ? digits[i] : '0';
      if (k > int_digits) {
        *p++ = '.';
        for (int i = int_digits; i < k; ++i) *p++ = digits[i];
      }
    } else {
      *p++ = '0';
      *p++ = '.';
      for (int i = 0; i < -exp10 - 1; ++i) *p++ = '0';
      for (int i = 0; i < k; ++i) *p++ = digits[i];
    }
  } else {
    *p++ = digits[0];
    if (k > 1) {
      *p++ = '.';
      for (int i = 1; i < k; ++i) *p++ = digits[i];
    }
    *p++ = 'e';
    int e = exp10;
    if (e < 0) {
      *p++ = '-';
      e = -e;
    } else {
      *p++ = '+';
    }
    if (e >= 100) *p++ = static_cast<char>('0' + e / 100);
    *p++ = static_cast<char>('0' + (e / 10) % 10);
    *p++ = static_cast<char>('0' + e % 10);
  }
  return static_cast<size_t>(p - out);
}

// The first precision from first to last whose "%.*g" text reads back as the
// value (last when none does).
//
// Fast path: the shortest round-trip digits S (k of them) of a normal value
// lie within half a unit in the last place of it. For k <= first that
// distance is below half a step of the first-precision grid (the unit in the
// last place is at most 2^-(mantissa bits) of the value), so "%.{first}g"
// rounds to exactly S and reads back: the text is S laid out the "%g" way.
// For k > first no precision below k reads back (S would be shorter), so the
// search starts at k.
template <typename T>
size_t render_real(T value, int first, int last, char* out) {
  if (std::isnan(value)) {
    std::memcpy(out, "NaN", 3);
    return 3;
  }
  if (std::isinf(value)) {
    if (value < 0) {
      std::memcpy(out, "-Infinity", 9);
      return 9;
    }
    std::memcpy(out, "Infinity", 8);
    return 8;
  }
  int start = first;
  if (value == 0 || std::fabs(value) >= std::numeric_limits<T>::min()) {
    char sci[kScratch];
    auto res = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
    const char* s = sci;
    const char* end = res.ptr;
    const bool negative = *s == '-';
    if (negative) ++s;
    char digits[kScratch];
    int k = 0;
    while (s < end && *s != 'e') {
      if (*s != '.') digits[k++] = *s;
      ++s;
    }
    int exp10 = 0;
    if (s < end) std::from_chars(s + 1 + (s[1] == '+' ? 1 : 0), end, exp10);
    if (k <= first) return format_g(negative, digits, k, exp10, first, out);
    start = k;
  }
  for (int precision = start;; ++precision) {
    const size_t len = printf_g(value, precision, out);
    if (precision >= last || reads_back(out, len, value)) return len;
  }
}

// Fast path for doubles that are short decimals (prices, quarters, most
// integers): the smallest j for which p = round(value * 10^j) gives back the
// value as p / 10^j (both exact below 2^53 and 10^22, the quotient correctly
// rounded) means value is the double nearest to D = p * 10^-j. With D of at
// most 15 significant digits, value lies within half a unit in its last
// place of D, below half a unit of the 15th digit, so "%.15g" prints exactly
// D's digits, and they read back. Such a value (at least 1e-4, below 1e15)
// is printed in fixed notation by "%.15g". Returns 0 when the value is not
// such a decimal, for the general path to decide.
size_t render_short_decimal(double value, char* out) {
  constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  constexpr double kLimit = 1e15;  // p below this has at most 15 digits
  // Adding and taking away 2^52 rounds a value in [0, 2^52) to the nearest
  // integer, ties to even, as nearbyint does in the default rounding mode.
  constexpr double kRound = 4503599627370496.0;
  const bool negative = std::signbit(value);
  const double a = negative ? -value : value;
  if (!(a >= 1e-4) || !(a < kLimit)) return 0;
  // Up to nine fraction digits: longer ones are rare and go the general way.
  for (int j = 0; j < 10; ++j) {
    const double m = a * kPow10[j];
    if (m >= kLimit) return 0;
    const double p = (m + kRound) - kRound;
    if (p / kPow10[j] != a) continue;
    char* o = out;
    if (negative) *o++ = '-';
    // The digits of p go straight to the output; the point is put in after.
    char* end = arrow_write_u64(static_cast<uint64_t>(p), o);
    if (j == 0) return static_cast<size_t>(end - out);
    const int nd = static_cast<int>(end - o);
    const int int_digits = nd - j;  // digits before the point (may be <= 0)
    if (int_digits > 0) {
      for (int i = nd; i > int_digits; --i) o[i] = o[i - 1];
      o[int_digits] = '.';
      ++end;
    } else {
      const int shift = 2 - int_digits;  // "0." and the zeros after the point
      for (int i = nd - 1; i >= 0; --i) o[i + shift] = o[i];
      o[0] = '0';
      o[1] = '.';
      for (int i = 0; i < -int_digits; ++i) o[2 + i] = '0';
      end += shift;
    }
    while (end[-1] == '0') --end;
    if (end[-1] == '.') --end;
    return static_cast<size_t>(end - out);
  }
  return 0;
}

int finish(const char* text, size_t len, char* buffer, size_t size) {
  if (buffer && size > 0) {
    const size_t n = len < size ? len : size - 1;
    std::memcpy(buffer, text, n);
    buffer[n] = '\0';
  }
  return static_cast<int>(len);
}

}  // namespace

int arrow_format_double(double value, char* buffer, size_t size) {
  char text[kScratch];
  size_t len = render_short_decimal(value, text);
  if (len == 0) len = render_real(value, 15, 17, text);
  return finish(text, len, buffer, size);
}

size_t arrow_render_double(double value, char* out) {
  size_t len = render_short_decimal(value, out);
  if (len == 0) {
    char text[kScratch];
    len = render_real(value, 15, 17, text);
    std::memcpy(out, text, len);
  }
  out[len] = '\0';
  return len;
}

int arrow_format_float(float value, char* buffer, size_t size) {
  char text[kScratch];
  return finish(text, render_real(value, 6, 9, text), buffer, size);
}
