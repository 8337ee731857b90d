#include "utils/type_converter.h"

#include <locale.h>

#include <cerrno>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/utf.h"
#include "utils/pow10.h"

namespace {

// ---------------------------------------------------------------------------
// Outcomes

struct outcome_text {
    const char* sqlstate;
    const char* message;
};

constexpr outcome_text OUTCOMES[] = {
    {"00000", "Success"},
    {"01004", "String data, right truncated"},
    {"01S07", "Fractional truncation"},
    {"22003", "Numeric value out of range"},
    {"22018", "Invalid character value for cast specification"},
    {"22007", "Invalid datetime format"},
    {"22008", "Datetime field overflow"},
    {"07006", "Restricted data type attribute violation"},
    {"HY000", "Data conversion failed"},
};

inline int return_code(int outcome) {
    if (outcome == CONV_SUCCESS) return SQL_SUCCESS;
    if (outcome == CONV_STRING_TRUNCATED || outcome == CONV_FRACTION_TRUNCATED) {
        return SQL_SUCCESS_WITH_INFO;
    }
    return SQL_ERROR;
}

// ---------------------------------------------------------------------------
// Character classes (ASCII, whatever the locale)

inline bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}
inline bool is_blank(char c) {
    return c == ' ' || c == '\t';
}
inline bool is_digit(char c) {
    return static_cast<unsigned char>(c - '0') < 10;
}
inline bool is_alpha(char c) {
    return static_cast<unsigned char>((c | 0x20) - 'a') < 26;
}
inline char lower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c | 0x20) : c;
}

inline int hex_value(char c) {
    if (is_digit(c)) return c - '0';
    const char l = lower(c);
    if (l >= 'a' && l <= 'f') return l - 'a' + 10;
    return -1;
}

inline void trim(const char*& b, const char*& e) {
    while (b < e && is_space(*b)) ++b;
    while (e > b && is_space(e[-1])) --e;
}

// Case-insensitive equality of [b, e) with a lower-case word.
inline bool equals_word(const char* b, const char* e, const char* word) {
    const size_t n = std::strlen(word);
    if (static_cast<size_t>(e - b) != n) return false;
    for (size_t i = 0; i < n; ++i) {
        if (lower(b[i]) != word[i]) return false;
    }
    return true;
}

inline bool is_string_type(spark_type type) {
    return type == SPARK_TYPE_STRING || type == SPARK_TYPE_VARCHAR || type == SPARK_TYPE_CHAR;
}

template <typename T>
inline void store(void* target, const T& value) {
    std::memcpy(target, &value, sizeof(T));
}

// ---------------------------------------------------------------------------
// Locale-independent double conversion

locale_t c_numeric_locale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// strtod in the "C" locale over a span that is not NUL-terminated. Used only
// for values out of double range, where the exact strtod result (an infinity
// or a zero, with ERANGE) is wanted.
double strtod_c_locale(const char* b, const char* e, const char** end_out, bool* range_error) {
    const size_t n = static_cast<size_t>(e - b);
    char stack_copy[128];
    char* copy = stack_copy;
    if (n > sizeof stack_copy - 1) {
        copy = static_cast<char*>(std::malloc(n + 1));
        if (copy == nullptr) {
            *end_out = b;
            return 0.0;
        }
    }
    std::memcpy(copy, b, n);
    copy[n] = '\0';
    char* end = nullptr;
    errno = 0;
    const locale_t loc = c_numeric_locale();
    const double v =
        loc != static_cast<locale_t>(nullptr) ? strtod_l(copy, &end, loc) : std::strtod(copy, &end);
    *range_error = errno == ERANGE;
    *end_out = b + (end - copy);
    if (copy != stack_copy) std::free(copy);
    return v;
}

// Converts [b, e) as strtod does in the "C" locale (leading white space, one
// optional sign, a decimal numeral with optional exponent, "inf",
// "infinity", "nan"), never reading past `e`. *overflow is set when the
// value is out of range and rounds to an infinity.
double strtod_span(const char* b, const char* e, const char** end_out, bool* overflow) {
    *overflow = false;
    const char* p = b;
    while (p < e && is_space(*p)) ++p;
    const char* number = p;
    bool negative = false;
    if (p < e && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    if (p < e && (*p == '+' || *p == '-')) {  // from_chars would take a second "-"
        *end_out = b;
        return 0.0;
    }
    double v = 0.0;
    const std::from_chars_result r = std::from_chars(p, e, v, std::chars_format::general);
    if (r.ec == std::errc()) {
        *end_out = r.ptr;
        return negative ? -v : v;
    }
    if (r.ec == std::errc::result_out_of_range) {
        bool range_error = false;
        const double exact = strtod_c_locale(number, r.ptr, end_out, &range_error);
        *overflow = range_error && std::isinf(exact);
        return exact;
    }
    *end_out = b;
    return 0.0;
}

// ---------------------------------------------------------------------------
// Number parsing

const char ONE_DIGIT[] = "1";

// Parses [b, e). The double value of a plain numeral is computed only when
// `want_value` is set; every other field is always filled.
bool parse_number(const char* b, const char* e, parsed_number* out, bool want_value) {
    *out = parsed_number{};
    trim(b, e);
    if (b == e) return false;

    if (equals_word(b, e, "true")) {
        out->exact = true;
        out->integer_magnitude = 1;
        out->first_significant = ONE_DIGIT;
        out->significant_digits = 1;
        out->value = 1.0;
        return true;
    }
    if (equals_word(b, e, "false")) {
        out->exact = true;
        return true;
    }

    const char* p = b;
    bool negative = false;
    if (*p == '+' || *p == '-') {
        negative = *p == '-';
        ++p;
    }

    // Plain numeral: digits, optionally "." and digits, at least one digit.
    const char* q = p;
    while (q < e && *q == '0') ++q;
    const char* significant = q;
    uint64_t magnitude = 0;
    bool overflow = false;
    while (q < e && is_digit(*q)) {
        const auto d = static_cast<uint64_t>(*q - '0');
        if (!overflow) {
            if (magnitude > (UINT64_MAX - d) / 10) {
                overflow = true;
            } else {
                magnitude = magnitude * 10 + d;
            }
        }
        ++q;
    }
    const bool integer_digits = q > p;
    const int significant_digits = static_cast<int>(q - significant);
    bool fraction_digits = false;
    bool fraction_nonzero = false;
    if (q < e && *q == '.') {
        ++q;
        while (q < e && is_digit(*q)) {
            fraction_digits = true;
            fraction_nonzero |= *q != '0';
            ++q;
        }
    }
    if (q == e && (integer_digits || fraction_digits)) {
        out->exact = true;
        out->negative = negative;
        out->integer_overflow = overflow;
        out->integer_magnitude = magnitude;
        out->first_significant = significant_digits > 0 ? significant : nullptr;
        out->significant_digits = significant_digits;
        out->fraction_nonzero = fraction_nonzero;
        if (want_value) {
            const char* end = nullptr;
            out->value = strtod_span(b, e, &end, &out->double_overflow);
            if (end != e) return false;
        }
        return true;
    }

    // Anything else: exponent notation, infinity and NaN words.
    if (e - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) return false;
    if (p < e && (*p == 'I' || *p == 'N' || *p == 'i' || *p == 'n')) {
        out->special_text = true;
        if (!equals_word(p, e, "nan") && !equals_word(p, e, "inf") &&
            !equals_word(p, e, "infinity")) {
            return false;
        }
    }
    const char* end = nullptr;
    out->value = strtod_span(b, e, &end, &out->double_overflow);
    if (end != e || end == b) return false;
    out->negative = out->value < 0;
    return true;
}

inline bool parse_number_text(const char* text, parsed_number* out, bool want_value) {
    return parse_number(text, text + std::strlen(text), out, want_value);
}

// ---------------------------------------------------------------------------
// Integer targets
//
// The integer targets are inlined into the dispatch, the hottest path; the
// other targets stay out of line (noinline) so that the dispatch keeps a
// small frame.

struct integer_target {
    unsigned width;         // bytes
    uint64_t max_positive;  // largest magnitude of a positive value
    uint64_t max_negative;  // largest magnitude of a negative value (0: unsigned)
};

constexpr double TWO_TO_64 = 18446744073709551616.0;

// The value of eight ASCII digits held in a little-endian word (first digit
// in the lowest byte), combined in parallel.
inline uint64_t eight_digits_word(uint64_t v) {
    v -= 0x3030303030303030ull;
    v = v * 10 + (v >> 8);
    v = ((v & 0x000000FF000000FFull) * (100 + (1000000ull << 32)) +
         ((v >> 16) & 0x000000FF000000FFull) * (1 + (10000ull << 32))) >>
        32;
    return v & 0xFFFFFFFFull;
}

inline uint64_t load8(const char* s) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
}

// The value of eight ASCII digits at s.
inline uint64_t eight_digits(const char* s) {
    return eight_digits_word(load8(s));
}

// True when every byte of the word is an ASCII digit.
inline bool all_digits_word(uint64_t w) {
    return ((w & 0xF0F0F0F0F0F0F0F0ull) |
            (((w + 0x0606060606060606ull) & 0xF0F0F0F0F0F0F0F0ull) >> 4)) == 0x3333333333333333ull;
}

// True when the eight bytes at s are all ASCII digits.
inline bool all_digits(const char* s) {
    return all_digits_word(load8(s));
}

// The eight bytes of w with all but the last t (0 to 8) replaced by "0".
inline uint64_t masked_group(uint64_t w, unsigned t) {
    const uint64_t fill = (~uint64_t{0} >> (4 * t)) >> (4 * t);
    return (w & ~fill) | (0x3030303030303030ull & fill);
}

// The value of the digits [p, e), at most 19 of them, into *value. Returns
// false when a byte of the span is not a digit. e must be the text's
// terminator. Loads stay inside [base, e]: whole groups of eight are read
// from p, the rest as the eight bytes ending at e with the bytes before the
// rest replaced by "0"; a text shorter than eight bytes is read with its
// terminator.
inline __attribute__((always_inline)) bool digits_value(const char* base, const char* p,
                                                        const char* e, uint64_t* value) {
    const auto d = static_cast<size_t>(e - p);
    uint64_t v = 0;
    bool ok = true;
    if (d > 16) {
        // Eight digits at p, one to three in the middle, eight ending at e.
        const auto middle = static_cast<unsigned>(d - 16);
        const uint64_t w0 = load8(p);
        const uint64_t w1 = masked_group(load8(e - 16), middle);
        const uint64_t w2 = load8(e - 8);
        ok = all_digits_word(w0) & all_digits_word(w1) & all_digits_word(w2);
        v = (eight_digits_word(w0) * kPowersOfTenU64[middle] + eight_digits_word(w1)) *
                100000000ull +
            eight_digits_word(w2);
    } else if (d > 8) {
        // Eight digits at p, then one to eight ending at e.
        const auto last = static_cast<unsigned>(d - 8);
        const uint64_t w0 = load8(p);
        const uint64_t w1 = masked_group(load8(e - 8), last);
        ok = all_digits_word(w0) & all_digits_word(w1);
        v = eight_digits_word(w0) * kPowersOfTenU64[last] + eight_digits_word(w1);
    } else if (e - base >= 8) {
        const uint64_t w = masked_group(load8(e - 8), static_cast<unsigned>(d));
        ok = all_digits_word(w);
        v = eight_digits_word(w);
    } else {
        // A text of fewer than eight bytes: its bytes and the terminator
        // at e are read in two overlapping pieces, moved to the top of a
        // word and the bytes before the digits replaced by "0".
        const auto m = static_cast<size_t>(e - base) + 1;  // 2 to 8 bytes
        uint64_t w;
        if (m >= 4) {
            uint32_t lo, hi;
            std::memcpy(&lo, base, 4);
            std::memcpy(&hi, base + m - 4, 4);
            w = static_cast<uint64_t>(lo) | static_cast<uint64_t>(hi) << (8 * (m - 4));
        } else {
            w = static_cast<unsigned char>(base[0]) |
                static_cast<uint64_t>(static_cast<unsigned char>(base[1])) << 8 |
                (m > 2 ? static_cast<uint64_t>(static_cast<unsigned char>(base[2])) << 16 : 0);
        }
        w = masked_group(w << (8 * (9 - m)), static_cast<unsigned>(d));
        ok = all_digits_word(w);
        v = eight_digits_word(w);
    }
    *value = v;
    return ok;
}

// Appends the digits [p, e) (at most 19 digits in all, so `*acc` never
// wraps) to the decimal accumulator `*acc`. Returns false when a byte of
// the span is not a digit. Loads stay inside [base, e): the last partial
// group is read as the eight bytes ending at e, its earlier bytes replaced
// by "0".
inline bool append_digits(const char* base, const char* p, const char* e, uint64_t* acc) {
    uint64_t v = *acc;
    bool ok = true;
    auto d = static_cast<size_t>(e - p);
    while (d >= 8) {
        const uint64_t w = load8(p);
        ok &= all_digits_word(w);
        v = v * 100000000 + eight_digits_word(w);
        p += 8;
        d -= 8;
    }
    if (d != 0) {
        if (e - base >= 8) {
            const uint64_t fill = ~uint64_t{0} >> (8 * d);  // the bytes before p
            const uint64_t w = (load8(e - 8) & ~fill) | (0x3030303030303030ull & fill);
            ok &= all_digits_word(w);
            v = v * kPowersOfTenU64[d] + eight_digits_word(w);
        } else {
            for (; p < e; ++p) {
                ok &= is_digit(*p);
                v = v * 10 + static_cast<uint64_t>(static_cast<unsigned char>(*p - '0'));
            }
        }
    }
    *acc = v;
    return ok;
}

// The end of a cell text whose length the caller gave: text + text_len when
// that is where the text's terminator stands, else null (the length is
// absent or disagrees with the text). A fast path that takes this end and
// accepts only bytes other than NUL inside it sees exactly the measured
// text; any other text takes the measuring path.
inline const char* given_end(const char* text, SQLLEN text_len) {
    return text_len >= 0 && text[text_len] == '\0' ? text + text_len : nullptr;
}

// The common integer cell [text, end): an optional sign and 1 to 19 digits,
// nothing else. Gives the same magnitude and sign as the general parser;
// any other text (white space around it included) returns false and takes
// the general path.
inline __attribute__((always_inline)) bool plain_integer(const char* text, const char* end,
                                                         uint64_t* magnitude, bool* negative) {
    const char* s = text;
    *negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    const auto n = end - s;
    if (n < 1 || n > 19) return false;
    return digits_value(text, s, end, magnitude);
}

// The integer cell through the general parser (white space, fractions,
// exponents, words), measured up to its terminator.
__attribute__((noinline)) int general_integer(const char* text, uint64_t* magnitude, bool* negative,
                                              bool* fraction_lost) {
    parsed_number pn;
    if (!parse_number_text(text, &pn, false)) return CONV_INVALID_CHARACTER;
    if (pn.exact) {
        if (pn.integer_overflow) return CONV_OUT_OF_RANGE;
        *magnitude = pn.integer_magnitude;
        *negative = pn.negative;
        *fraction_lost = pn.fraction_nonzero;
        return CONV_SUCCESS;
    }
    if (!std::isfinite(pn.value)) return CONV_OUT_OF_RANGE;
    const double truncated = std::trunc(pn.value);
    const double abs_value = std::fabs(truncated);
    if (abs_value >= TWO_TO_64) return CONV_OUT_OF_RANGE;
    *magnitude = static_cast<uint64_t>(abs_value);
    *negative = truncated < 0;
    *fraction_lost = truncated != pn.value;
    return CONV_SUCCESS;
}

// `end` is the text's end when known (given_end), else null.
inline __attribute__((always_inline)) int to_integer(const char* text, const char* end,
                                                     const integer_target& t, void* target,
                                                     SQLLEN* len) {
    uint64_t magnitude;
    bool negative;
    bool fraction_lost = false;
    if (end == nullptr) end = text + std::strlen(text);
    if (!plain_integer(text, end, &magnitude, &negative)) {
        const int rc = general_integer(text, &magnitude, &negative, &fraction_lost);
        if (rc != CONV_SUCCESS) return rc;
    }
    uint64_t bits = 0;  // two's complement image of the value
    if (magnitude != 0) {
        if (negative) {
            if (magnitude > t.max_negative) return CONV_OUT_OF_RANGE;
            bits = 0 - magnitude;
        } else {
            if (magnitude > t.max_positive) return CONV_OUT_OF_RANGE;
            bits = magnitude;
        }
    }
    switch (t.width) {
        case 1:
            store(target, static_cast<uint8_t>(bits));
            break;
        case 2:
            store(target, static_cast<uint16_t>(bits));
            break;
        case 4:
            store(target, static_cast<uint32_t>(bits));
            break;
        default:
            store(target, bits);
            break;
    }
    *len = t.width;
    return fraction_lost ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Boolean target

struct boolean_word {
    const char* word;
    uint8_t value;
};

constexpr boolean_word BOOLEAN_WORDS[] = {
    {"t", 1}, {"f", 0}, {"yes", 1}, {"no", 0}, {"y", 1}, {"n", 0}, {"on", 1}, {"off", 0},
};

__attribute__((noinline)) int to_bit(const char* text, void* target, SQLLEN* len) {
    const char* b = text;
    const char* e = text + std::strlen(text);
    trim(b, e);
    for (const boolean_word& w : BOOLEAN_WORDS) {
        if (equals_word(b, e, w.word)) {
            store(target, w.value);
            *len = 1;
            return CONV_SUCCESS;
        }
    }
    parsed_number pn;
    if (!parse_number(b, e, &pn, false)) return CONV_INVALID_CHARACTER;
    uint8_t value;
    bool fraction_lost;
    if (pn.exact) {
        // Exact decimal comparison: 1.00000000000000000001 is not 1, and
        // 1.99999999999999999999 is below 2.
        const bool zero = pn.integer_magnitude == 0 && !pn.integer_overflow;
        if (pn.negative && !(zero && !pn.fraction_nonzero)) return CONV_OUT_OF_RANGE;
        if (pn.integer_overflow || pn.integer_magnitude > 1) return CONV_OUT_OF_RANGE;
        value = static_cast<uint8_t>(pn.integer_magnitude);
        fraction_lost = pn.fraction_nonzero;
    } else {
        const double v = pn.value;
        if (std::isnan(v)) return CONV_OUT_OF_RANGE;
        if (v == 0.0 || v == 1.0) {
            value = v == 1.0 ? 1 : 0;
            fraction_lost = false;
        } else if (v > 0.0 && v < 2.0) {
            value = v >= 1.0 ? 1 : 0;
            fraction_lost = true;
        } else {
            return CONV_OUT_OF_RANGE;
        }
    }
    store(target, value);
    *len = 1;
    return fraction_lost ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Floating-point targets

// The smallest magnitude that rounds to a float infinity.
constexpr double FLOAT_OVERFLOW = 3.4028235677973366e38;

// The common floating-point cell: a numeral that starts with a digit or a
// point after optional white space and sign, converted in one step. Words,
// values out of double range and malformed texts return false and take the
// general path, which gives them their outcome.
constexpr double EXACT_POWERS_OF_TEN[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                            1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                            1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// A decimal numeral [s, e) (no sign) of at most 19 digits forming an
// integer below 2^53, with a decimal exponent within +-22: both the digits
// and the power of ten are exact doubles, so one IEEE multiplication or
// division gives the correctly rounded value, as strtod does. Returns false
// for every other text.
inline bool exact_decimal(const char* s, const char* e, double* out) {
    uint64_t m = 0;
    const char* p = s;
    while (e - p >= 8 && all_digits(p)) {
        m = m * 100000000 + eight_digits(p);
        p += 8;
    }
    for (; p < e && is_digit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
    auto digits = p - s;
    int exp10 = 0;
    if (p < e && *p == '.') {
        const char* fraction = ++p;
        while (e - p >= 8 && all_digits(p)) {
            m = m * 100000000 + eight_digits(p);
            p += 8;
        }
        for (; p < e && is_digit(*p); ++p) m = m * 10 + static_cast<uint64_t>(*p - '0');
        exp10 = -static_cast<int>(p - fraction);
        digits += p - fraction;
    }
    // More than 19 digits may have wrapped m; such texts take the general path.
    if (digits == 0 || digits > 19) return false;
    if (p < e && (*p == 'e' || *p == 'E')) {
        ++p;
        bool negative_exponent = false;
        if (p < e && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
        if (p == e || !is_digit(*p)) return false;
        int x = 0;
        for (; p < e && is_digit(*p); ++p) {
            if (x < 100000) x = x * 10 + (*p - '0');
        }
        exp10 += negative_exponent ? -x : x;
    }
    if (p != e) return false;
    if (m == 0) {
        *out = 0.0;
        return true;
    }
    if (m > (uint64_t{1} << 53) || exp10 < -22 || exp10 > 22) return false;
    const double v = static_cast<double>(m);
    *out = exp10 < 0 ? v / EXACT_POWERS_OF_TEN[-exp10] : v * EXACT_POWERS_OF_TEN[exp10];
    return true;
}

// The most common floating-point cell, converted without the general
// scanner: an optional sign, digits, optionally "." and digits, at most 19
// digits in all forming an integer up to 2^53 and at most 22 fraction
// digits, nothing else. Exact by the same argument as exact_decimal.
inline bool plain_fixed_point(const char* text, const char* end, double* value) {
    const char* s = text;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    const auto n = end - s;
    if (n < 1 || n > 20) return false;
    const char* dot = static_cast<const char*>(std::memchr(s, '.', static_cast<size_t>(n)));
    uint64_t m = 0;
    int exp10 = 0;
    if (dot == nullptr) {
        if (n > 19 || !append_digits(text, s, end, &m)) return false;
    } else {
        if (n < 2 || !append_digits(text, s, dot, &m) || !append_digits(text, dot + 1, end, &m)) {
            return false;
        }
        exp10 = -static_cast<int>(end - (dot + 1));
    }
    if (m > (uint64_t{1} << 53)) return false;
    const double v = static_cast<double>(m) / EXACT_POWERS_OF_TEN[-exp10];
    *value = negative ? -v : v;
    return true;
}

// [s, e) is the text up to its terminator, or a given length whose end is
// a terminator (given_end): a text with a zero byte inside it is refused
// here, since no accepted form contains one, and takes the general path.
inline bool plain_floating(const char* s, const char* e, double* value) {
    if (plain_fixed_point(s, e, value)) return true;
    while (is_space(*s)) ++s;
    const bool negative = *s == '-';
    if (*s == '-' || *s == '+') ++s;
    if (!is_digit(*s) && *s != '.') return false;
    while (e > s && is_space(e[-1])) --e;
    double v;
    if (!exact_decimal(s, e, &v)) {
        const std::from_chars_result r = std::from_chars(s, e, v, std::chars_format::general);
        if (r.ec != std::errc() || r.ptr != e) return false;
    }
    *value = negative ? -v : v;
    return true;
}

// `end` is the text's end when known (given_end), else null.
__attribute__((noinline)) int to_floating(const char* text, const char* end, bool single,
                                          void* target, SQLLEN* len) {
    double value;
    if (!plain_floating(text, end != nullptr ? end : text + std::strlen(text), &value)) {
        parsed_number pn;
        if (!parse_number_text(text, &pn, true)) return CONV_INVALID_CHARACTER;
        if (pn.double_overflow) return CONV_OUT_OF_RANGE;
        value = pn.value;
    }
    if (single) {
        if (std::isfinite(value) && std::fabs(value) >= FLOAT_OVERFLOW) return CONV_OUT_OF_RANGE;
        store(target, static_cast<float>(value));
        *len = sizeof(float);
    } else {
        store(target, value);
        *len = sizeof(double);
    }
    return CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// SQL_NUMERIC_STRUCT

using uint128 = unsigned __int128;

constexpr uint128 pow10_38() {
    uint128 v = 1;
    for (int i = 0; i < 38; ++i) v *= 10;
    return v;
}

__attribute__((noinline)) int numeric_from_text(const char* text, SQL_NUMERIC_STRUCT* out,
                                                SQLLEN* len) {
    parsed_number pn;
    if (!parse_number_text(text, &pn, false)) return CONV_INVALID_CHARACTER;
    uint128 magnitude = 0;
    bool negative;
    bool fraction_lost;
    if (pn.exact) {
        if (pn.significant_digits > 38) return CONV_OUT_OF_RANGE;
        if (!pn.integer_overflow) {
            magnitude = pn.integer_magnitude;
        } else {
            for (int i = 0; i < pn.significant_digits; ++i) {
                magnitude = magnitude * 10 + static_cast<unsigned>(pn.first_significant[i] - '0');
            }
        }
        negative = pn.negative;
        fraction_lost = pn.fraction_nonzero;
    } else {
        if (!std::isfinite(pn.value)) return CONV_OUT_OF_RANGE;
        const double truncated = std::trunc(pn.value);
        const double abs_value = std::fabs(truncated);
        // 2^128 has 39 digits; below it the integral double converts exactly.
        if (abs_value >= 340282366920938463463374607431768211456.0) return CONV_OUT_OF_RANGE;
        magnitude = static_cast<uint128>(abs_value);
        if (magnitude >= pow10_38()) return CONV_OUT_OF_RANGE;
        negative = truncated < 0;
        fraction_lost = truncated != pn.value;
    }
    SQL_NUMERIC_STRUCT n{};
    n.precision = 38;
    n.scale = 0;
    n.sign = (negative && magnitude != 0) ? 0 : 1;
    for (int i = 0; i < SQL_MAX_NUMERIC_LEN; ++i) {
        n.val[i] = static_cast<SQLCHAR>(magnitude & 0xFF);
        magnitude >>= 8;
    }
    std::memcpy(out, &n, sizeof n);
    *len = sizeof(SQL_NUMERIC_STRUCT);
    return fraction_lost ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Date-time parsing

constexpr int DAYS_PER_MONTH[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

inline bool leap_year(int32_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Reads between `min` and `max` digits at p. Returns the position after
// them, or null when fewer than `min` digits stand there. With max digits
// read, a further digit is left for the caller to reject.
inline const char* read_digits(const char* p, const char* e, int min, int max, int32_t* value) {
    int32_t v = 0;
    int n = 0;
    while (n < max && p < e && is_digit(*p)) {
        v = v * 10 + (*p - '0');
        ++p;
        ++n;
    }
    if (n < min) return nullptr;
    *value = v;
    return p;
}

constexpr uint32_t FRACTION_SCALE[10] = {1000000000, 100000000, 10000000, 1000000, 100000,
                                         10000,      1000,      100,      10,      1};

// hour ":" minute [":" second] ["." fraction]
const char* parse_time(const char* p, const char* e, parsed_datetime* dt) {
    p = read_digits(p, e, 1, 2, &dt->hour);
    if (p == nullptr || p == e || *p != ':') return nullptr;
    p = read_digits(p + 1, e, 2, 2, &dt->minute);
    if (p == nullptr) return nullptr;
    if (p < e && *p == ':') {
        p = read_digits(p + 1, e, 2, 2, &dt->second);
        if (p == nullptr) return nullptr;
    }
    if (p < e && *p == '.') {
        ++p;
        if (p == e || !is_digit(*p)) return nullptr;
        uint32_t fraction = 0;
        int n = 0;
        for (; p < e && is_digit(*p); ++p, ++n) {
            if (n < 9) {
                fraction = fraction * 10 + static_cast<uint32_t>(*p - '0');
            } else if (*p != '0') {
                dt->fraction_truncated = true;
            }
        }
        dt->fraction = fraction * FRACTION_SCALE[n < 9 ? n : 9];
    }
    dt->has_time = true;
    return p;
}

inline bool is_zone_char(char c) {
    return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '/' || c == ':' || c == '_';
}

// The optional zone suffix after a date and time; validated, never applied.
bool valid_suffix(const char* p, const char* e) {
    if (p == e) return true;
    if (*p == 'Z' || *p == 'z') return p + 1 == e;
    if (*p == '+' || *p == '-') {
        ++p;
        if (e - p < 2 || !is_digit(p[0]) || !is_digit(p[1])) return false;
        p += 2;
        if (p == e) return true;
        if (*p == ':') ++p;
        return e - p == 2 && is_digit(p[0]) && is_digit(p[1]);
    }
    if (!is_blank(*p)) return false;
    while (p < e && is_blank(*p)) ++p;
    if (p == e || !is_alpha(*p)) return false;
    for (++p; p < e; ++p) {
        if (!is_zone_char(*p)) return false;
    }
    return true;
}

inline bool two_digits(const char* p, int32_t* v) {
    if (!is_digit(p[0]) || !is_digit(p[1])) return false;
    *v = (p[0] - '0') * 10 + (p[1] - '0');
    return true;
}

// The canonical shapes "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS[.fraction]"
// (or with "T"), read at fixed positions. Fills the same fields as the
// general parser; any other text returns false and takes the general path.
bool canonical_datetime(const char* b, const char* e, parsed_datetime* dt) {
    const auto n = e - b;
    if (n != 10 && n < 19) return false;
    int32_t y1, y2;
    if (!two_digits(b, &y1) || !two_digits(b + 2, &y2) || b[4] != '-' ||
        !two_digits(b + 5, &dt->month) || b[7] != '-' || !two_digits(b + 8, &dt->day)) {
        return false;
    }
    dt->year = y1 * 100 + y2;
    dt->has_date = true;
    if (n == 10) return true;
    if ((b[10] != ' ' && b[10] != 'T') || !two_digits(b + 11, &dt->hour) || b[13] != ':' ||
        !two_digits(b + 14, &dt->minute) || b[16] != ':' || !two_digits(b + 17, &dt->second)) {
        return false;
    }
    dt->has_time = true;
    if (n == 19) return true;
    const char* p = b + 19;
    if (*p != '.') return false;
    ++p;
    if (p == e) return false;
    uint32_t fraction = 0;
    int digits = 0;
    for (; p < e; ++p, ++digits) {
        if (!is_digit(*p)) return false;
        if (digits < 9) {
            fraction = fraction * 10 + static_cast<uint32_t>(*p - '0');
        } else if (*p != '0') {
            dt->fraction_truncated = true;
        }
    }
    dt->fraction = fraction * FRACTION_SCALE[digits < 9 ? digits : 9];
    return true;
}

int check_ranges(const parsed_datetime* dt) {
    if (dt->has_date) {
        if (dt->month < 1 || dt->month > 12) return CONV_DATETIME_OVERFLOW;
        int days = DAYS_PER_MONTH[dt->month - 1];
        if (dt->month == 2 && leap_year(dt->year)) days = 29;
        if (dt->day < 1 || dt->day > days) return CONV_DATETIME_OVERFLOW;
        if (dt->year < -32768 || dt->year > 32767) return CONV_DATETIME_OVERFLOW;
    }
    if (dt->has_time) {
        if (dt->hour > 23 || dt->minute > 59 || dt->second > 59) return CONV_DATETIME_OVERFLOW;
    }
    return CONV_SUCCESS;
}

int parse_datetime(const char* b, const char* e, parsed_datetime* dt) {
    *dt = parsed_datetime{};
    trim(b, e);
    if (b == e) return CONV_INVALID_CHARACTER;
    if (canonical_datetime(b, e, dt)) return check_ranges(dt);
    *dt = parsed_datetime{};

    const char* q = b;
    bool negative = false;
    if (*q == '+' || *q == '-') {
        negative = *q == '-';
        ++q;
    }
    const char* digits_end = q;
    while (digits_end < e && is_digit(*digits_end)) ++digits_end;
    const bool date = digits_end > q && digits_end < e && *digits_end == '-' && digits_end + 1 < e;

    if (date) {
        if (digits_end - q > 6) return CONV_INVALID_CHARACTER;
        const char* p = read_digits(q, e, 1, 6, &dt->year);
        if (negative) dt->year = -dt->year;
        p = read_digits(p + 1, e, 1, 2, &dt->month);
        if (p == nullptr || p == e || *p != '-') return CONV_INVALID_CHARACTER;
        p = read_digits(p + 1, e, 1, 2, &dt->day);
        if (p == nullptr) return CONV_INVALID_CHARACTER;
        dt->has_date = true;
        if (p < e) {
            if (*p != 'T' && !is_blank(*p)) return CONV_INVALID_CHARACTER;
            ++p;
            while (p < e && is_blank(*p)) ++p;
            if (p < e) {
                p = parse_time(p, e, dt);
                if (p == nullptr || !valid_suffix(p, e)) return CONV_INVALID_CHARACTER;
            }
        }
    } else {
        const char* p = parse_time(b, e, dt);
        if (p != e) return CONV_INVALID_CHARACTER;
    }

    return check_ranges(dt);
}

// The canonical cell shapes "YYYY-MM-DD" and "YYYY-MM-DD HH:MM:SS" (or
// with "T"), optionally with "." and 1 to 9 fractional digits, in exactly
// [b, e) without white space. Fills the fields of a timestamp (a zero time
// for a date alone) and *has_time; returns CONV_SUCCESS,
// CONV_DATETIME_OVERFLOW (a field out of range, as the general parser
// reports it) or -1 for any other text, which then takes the general
// parser. Every byte of an accepted text is a digit or a separator.
inline __attribute__((always_inline)) int fast_datetime(const char* b, const char* e,
                                                        SQL_TIMESTAMP_STRUCT* ts, bool* has_time) {
    const auto n = e - b;
    if (n != 10 && (n < 19 || n == 20 || n > 29)) return -1;
    // Each byte XOR its expected digit zone ("0") or separator: digits
    // become 0 to 9, separators 0. A byte of 10 or more is wrong.
    const auto out_of_zone = [](uint64_t d) {
        return (d | (d + 0x7676767676767676ull)) & 0x8080808080808080ull;
    };
    const uint64_t d0 = load8(b) ^ 0x2D30302D30303030ull;  // "YYYY-MM-"
    uint16_t day_pair;
    std::memcpy(&day_pair, b + 8, 2);
    const uint64_t d1 = static_cast<uint64_t>(day_pair ^ 0x3030u);  // "DD"
    uint64_t bad = out_of_zone(d0) | (d0 & 0xFF0000FF00000000ull) | out_of_zone(d1);
    uint64_t d2 = 0;
    uint32_t fraction = 0;
    if (n > 10) {
        bad |= static_cast<uint64_t>(b[10] != ' ' && b[10] != 'T');
        d2 = load8(b + 11) ^ 0x30303A30303A3030ull;  // "HH:MM:SS"
        bad |= out_of_zone(d2) | (d2 & 0x0000FF0000FF0000ull);
        if (n > 19) {
            // "." and 1 to 9 digits: the last eight bytes hold them (all but
            // the first of nine), the bytes before them replaced by "0".
            const auto f = static_cast<unsigned>(n - 20);
            bad |= static_cast<uint64_t>(b[19] != '.');
            if (f == 9) {
                const auto d20 = static_cast<unsigned>(static_cast<unsigned char>(b[20]) - '0');
                const uint64_t w = load8(e - 8);
                bad |= static_cast<uint64_t>(d20 > 9 || !all_digits_word(w));
                fraction = static_cast<uint32_t>(d20 * 100000000u + eight_digits_word(w));
            } else {
                const uint64_t w = masked_group(load8(e - 8), f);
                bad |= static_cast<uint64_t>(!all_digits_word(w));
                fraction = static_cast<uint32_t>(eight_digits_word(w)) * FRACTION_SCALE[f];
            }
        }
    }
    if (bad != 0) return -1;
    // Byte i of d * 10 + (d >> 8) is the two-digit number at bytes i, i + 1.
    const uint64_t p0 = d0 * 10 + (d0 >> 8);
    const uint64_t p2 = d2 * 10 + (d2 >> 8);
    const auto at = [](uint64_t v, int i) { return static_cast<unsigned>((v >> (8 * i)) & 0xFF); };
    const unsigned year = at(p0, 0) * 100 + at(p0, 2);
    const unsigned month = at(p0, 5);
    const unsigned day = at(d1, 0) * 10 + at(d1, 1);
    const unsigned hour = at(p2, 0), minute = at(p2, 3), second = at(p2, 6);
    *has_time = n > 10;
    if (month - 1 > 11) return CONV_DATETIME_OVERFLOW;
    unsigned days = static_cast<unsigned>(DAYS_PER_MONTH[month - 1]);
    if (month == 2 && leap_year(static_cast<int32_t>(year))) days = 29;
    if (day - 1 >= days || hour > 23 || minute > 59 || second > 59) return CONV_DATETIME_OVERFLOW;
    ts->year = static_cast<SQLSMALLINT>(year);
    ts->month = static_cast<SQLUSMALLINT>(month);
    ts->day = static_cast<SQLUSMALLINT>(day);
    ts->hour = static_cast<SQLUSMALLINT>(hour);
    ts->minute = static_cast<SQLUSMALLINT>(minute);
    ts->second = static_cast<SQLUSMALLINT>(second);
    ts->fraction = fraction;
    return CONV_SUCCESS;
}

// Parses a cell for a date-time target; maps a malformed text to the
// outcome the column type calls for.
inline int parse_datetime_cell(spark_type type, const char* text, parsed_datetime* dt) {
    const int rc = parse_datetime(text, text + std::strlen(text), dt);
    if (rc == CONV_INVALID_CHARACTER && !is_string_type(type)) return CONV_INVALID_DATETIME;
    return rc;
}

inline int missing_part(spark_type type) {
    return is_string_type(type) ? CONV_INVALID_CHARACTER : CONV_RESTRICTED_TYPE;
}

// `end` is the text's end when known (given_end), else null.
// A date target from a canonical text [text, end): the outcome, or -1 when
// the text takes the general parser.
inline __attribute__((always_inline)) int date_fast(const char* text, const char* end, void* target,
                                                    SQLLEN* len) {
    SQL_TIMESTAMP_STRUCT fast;
    bool fast_time = false;
    const int fast_rc = fast_datetime(text, end, &fast, &fast_time);
    if (fast_rc != CONV_SUCCESS) return fast_rc;
    SQL_DATE_STRUCT d;
    d.year = fast.year;
    d.month = fast.month;
    d.day = fast.day;
    store(target, d);
    *len = sizeof d;
    const bool time_lost =
        fast_time && (fast.hour != 0 || fast.minute != 0 || fast.second != 0 || fast.fraction != 0);
    return time_lost ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

// A timestamp target from a canonical text, as date_fast.
inline __attribute__((always_inline)) int timestamp_fast(const char* text, const char* end,
                                                         void* target, SQLLEN* len) {
    SQL_TIMESTAMP_STRUCT fast;
    bool fast_time = false;
    const int fast_rc = fast_datetime(text, end, &fast, &fast_time);
    if (fast_rc != CONV_SUCCESS) return fast_rc;
    store(target, fast);
    *len = sizeof fast;
    return CONV_SUCCESS;
}

// `end` is the text's end when known (given_end), else null.
__attribute__((noinline)) int to_date(spark_type type, const char* text, const char* end,
                                      void* target, SQLLEN* len) {
    if (end != nullptr) {
        const int rc = date_fast(text, end, target, len);
        if (rc >= 0) return rc;
    }
    parsed_datetime dt;
    const int rc = parse_datetime_cell(type, text, &dt);
    if (rc != CONV_SUCCESS) return rc;
    if (!dt.has_date) return missing_part(type);
    SQL_DATE_STRUCT d;
    d.year = static_cast<SQLSMALLINT>(dt.year);
    d.month = static_cast<SQLUSMALLINT>(dt.month);
    d.day = static_cast<SQLUSMALLINT>(dt.day);
    store(target, d);
    *len = sizeof d;
    const bool time_lost = dt.has_time && (dt.hour != 0 || dt.minute != 0 || dt.second != 0 ||
                                           dt.fraction != 0 || dt.fraction_truncated);
    return time_lost ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

__attribute__((noinline)) int to_time(spark_type type, const char* text, void* target,
                                      SQLLEN* len) {
    if (type == SPARK_TYPE_DATE) return CONV_RESTRICTED_TYPE;
    parsed_datetime dt;
    const int rc = parse_datetime_cell(type, text, &dt);
    if (rc != CONV_SUCCESS) return rc;
    if (!dt.has_time) return missing_part(type);
    SQL_TIME_STRUCT t;
    t.hour = static_cast<SQLUSMALLINT>(dt.hour);
    t.minute = static_cast<SQLUSMALLINT>(dt.minute);
    t.second = static_cast<SQLUSMALLINT>(dt.second);
    store(target, t);
    *len = sizeof t;
    return (dt.fraction != 0 || dt.fraction_truncated) ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

// `end` is the text's end when known (given_end), else null.
__attribute__((noinline)) int to_timestamp(spark_type type, const char* text, const char* end,
                                           void* target, SQLLEN* len) {
    if (end != nullptr) {
        const int rc = timestamp_fast(text, end, target, len);
        if (rc >= 0) return rc;
    }
    parsed_datetime dt;
    const int rc = parse_datetime_cell(type, text, &dt);
    if (rc != CONV_SUCCESS) return rc;
    SQL_TIMESTAMP_STRUCT ts{};
    if (dt.has_date) {
        ts.year = static_cast<SQLSMALLINT>(dt.year);
        ts.month = static_cast<SQLUSMALLINT>(dt.month);
        ts.day = static_cast<SQLUSMALLINT>(dt.day);
    } else {
        const time_t now = std::time(nullptr);
        struct tm local {};
        localtime_r(&now, &local);
        ts.year = static_cast<SQLSMALLINT>(local.tm_year + 1900);
        ts.month = static_cast<SQLUSMALLINT>(local.tm_mon + 1);
        ts.day = static_cast<SQLUSMALLINT>(local.tm_mday);
    }
    if (dt.has_time) {
        ts.hour = static_cast<SQLUSMALLINT>(dt.hour);
        ts.minute = static_cast<SQLUSMALLINT>(dt.minute);
        ts.second = static_cast<SQLUSMALLINT>(dt.second);
        ts.fraction = dt.fraction;
    }
    store(target, ts);
    *len = sizeof ts;
    return dt.fraction_truncated ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Character and wide-character targets

__attribute__((noinline)) int char_copy(const char* text, void* target, SQLLEN buffer_length,
                                        SQLLEN* len) {
    const size_t n = std::strlen(text);
    *len = static_cast<SQLLEN>(n);
    if (buffer_length < 1) return CONV_SUCCESS;
    auto* out = static_cast<char*>(target);
    if (static_cast<size_t>(buffer_length) > n) {
        std::memcpy(out, text, n + 1);
        return CONV_SUCCESS;
    }
    const auto keep = static_cast<size_t>(buffer_length - 1);
    std::memcpy(out, text, keep);
    out[keep] = '\0';
    return CONV_STRING_TRUNCATED;
}

// A number's text into a character buffer: whole when it fits, else cut by
// conv_numeric_cut (only fractional digits go; 22003 otherwise).
int number_char_copy(const char* text, size_t n, void* target, SQLLEN buffer_length, SQLLEN* len) {
    *len = static_cast<SQLLEN>(n);
    if (buffer_length < 1) return CONV_SUCCESS;
    auto* out = static_cast<char*>(target);
    if (static_cast<size_t>(buffer_length) > n) {
        std::memcpy(out, text, n);
        out[n] = '\0';
        return CONV_SUCCESS;
    }
    size_t keep = 0, exponent_at = n;
    const int rc = conv_numeric_cut(text, n, static_cast<size_t>(buffer_length - 1), &keep, &exponent_at);
    if (rc != CONV_STRING_TRUNCATED) return rc;
    std::memcpy(out, text, keep);
    std::memcpy(out + keep, text + exponent_at, n - exponent_at);
    out[keep + n - exponent_at] = '\0';
    return CONV_STRING_TRUNCATED;
}

// Converts as much of [s, s + n) as fits in `room` units at `target`, whole
// characters only. Returns the conversion; works for any target alignment.
zyl::platform::utf16_conversion convert_into(const char* s, size_t n, void* target, size_t room) {
    if ((reinterpret_cast<uintptr_t>(target) & (alignof(char16_t) - 1)) == 0) {
        return zyl::platform::utf8_to_utf16(s, n, static_cast<char16_t*>(target), room);
    }
    char16_t chunk[128];
    auto* out = static_cast<unsigned char*>(target);
    zyl::platform::utf16_conversion total{0, 0};
    while (total.consumed < n && total.written < room) {
        const size_t cap = room - total.written < 128 ? room - total.written : 128;
        const auto part =
            zyl::platform::utf8_to_utf16(s + total.consumed, n - total.consumed, chunk, cap);
        if (part.written == 0) break;
        std::memcpy(out + total.written * 2, chunk, part.written * 2);
        total.written += part.written;
        total.consumed += part.consumed;
    }
    return total;
}

inline void put_unit(void* target, size_t index, char16_t unit) {
    std::memcpy(static_cast<unsigned char*>(target) + index * 2, &unit, 2);
}

__attribute__((noinline)) int wchar_copy(const char* text, void* target, SQLLEN buffer_length,
                                         SQLLEN* len) {
    const size_t bytes = std::strlen(text);
    if (buffer_length < 2) {
        *len = static_cast<SQLLEN>(2 * zyl::platform::utf8_to_utf16_length(text, bytes));
        return CONV_SUCCESS;
    }
    const auto room = static_cast<size_t>(buffer_length / 2 - 1);
    const auto conv = convert_into(text, bytes, target, room);
    size_t units = conv.written;
    size_t stored = conv.written;
    if (conv.consumed < bytes) {
        units += zyl::platform::utf8_to_utf16_length(text + conv.consumed, bytes - conv.consumed);
        // A truncated text fills the buffer: when only one unit is left for
        // a surrogate pair, its high half goes in.
        if (stored < room) {
            char16_t pair[2];
            const auto next = zyl::platform::utf8_to_utf16(text + conv.consumed, bytes - conv.consumed, pair, 2);
            if (next.written > 0) put_unit(target, stored++, pair[0]);
        }
    }
    // Every non-empty text converts to at least one unit, so an empty text is
    // the only one without units: it gets just the terminator.
    put_unit(target, stored, u'\0');
    *len = static_cast<SQLLEN>(2 * units);
    return conv.consumed < bytes ? CONV_STRING_TRUNCATED : CONV_SUCCESS;
}

// A number's text (ASCII: one unit per byte) into a wide buffer, by the
// rule of number_char_copy.
int number_wchar_copy(const char* text, size_t n, void* target, SQLLEN buffer_length, SQLLEN* len) {
    *len = static_cast<SQLLEN>(2 * n);
    if (buffer_length < 2) return CONV_SUCCESS;
    const auto room = static_cast<size_t>(buffer_length / 2 - 1);
    size_t keep = n, exponent_at = n;
    int rc = CONV_SUCCESS;
    if (n > room) {
        rc = conv_numeric_cut(text, n, room, &keep, &exponent_at);
        if (rc != CONV_STRING_TRUNCATED) return rc;
    }
    size_t k = 0;
    for (size_t i = 0; i < keep; ++i) put_unit(target, k++, static_cast<unsigned char>(text[i]));
    for (size_t i = exponent_at; i < n; ++i) put_unit(target, k++, static_cast<unsigned char>(text[i]));
    put_unit(target, k, u'\0');
    return rc;
}

int wchar_cached_copy(const char16_t* text, size_t units, void* target, SQLLEN buffer_length,
                      SQLLEN* len) {
    *len = static_cast<SQLLEN>(2 * units);
    if (buffer_length < 2) return CONV_SUCCESS;
    const auto room = static_cast<size_t>(buffer_length / 2 - 1);
    const size_t copy = units < room ? units : room;
    std::memcpy(target, text, copy * 2);
    put_unit(target, copy, u'\0');
    return room < units ? CONV_STRING_TRUNCATED : CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Binary target

// Decodes n hexadecimal pairs at `hex` (pairs `stride` characters apart)
// into at most `capacity` bytes.
inline void decode_pairs(const char* hex, size_t n, size_t stride, unsigned char* out,
                         size_t capacity) {
    const size_t m = n < capacity ? n : capacity;
    for (size_t i = 0; i < m; ++i) {
        const char* pair = hex + i * stride;
        out[i] = static_cast<unsigned char>(hex_value(pair[0]) << 4 | hex_value(pair[1]));
    }
}

// "[0a ff 10]": n pairs separated by single blanks. Returns the pair count,
// or -1 when the text is not of that form.
long bracket_pairs(const char* s, size_t n) {
    if (n < 2 || s[0] != '[' || s[n - 1] != ']') return -1;
    if (n == 2) return 0;
    if ((n - 1) % 3 != 0) return -1;
    const size_t pairs = (n - 1) / 3;
    for (size_t i = 0; i < pairs; ++i) {
        const char* p = s + 1 + i * 3;
        if (hex_value(p[0]) < 0 || hex_value(p[1]) < 0) return -1;
        if (p[2] != (i + 1 == pairs ? ']' : ' ')) return -1;
    }
    return static_cast<long>(pairs);
}

bool plain_hex(const char* s, size_t n) {
    if (n == 0 || n % 2 != 0) return false;
    for (size_t i = 0; i < n; ++i) {
        if (hex_value(s[i]) < 0) return false;
    }
    return true;
}

__attribute__((noinline)) int to_binary(spark_type type, const char* text, SQLLEN text_len,
                                        void* target, SQLLEN buffer_length, SQLLEN* len) {
    const size_t n = text_len < 0 ? std::strlen(text) : static_cast<size_t>(text_len);
    const size_t capacity = buffer_length < 0 ? 0 : static_cast<size_t>(buffer_length);
    auto* out = static_cast<unsigned char*>(target);
    size_t full;
    if (type == SPARK_TYPE_BINARY) {
        const long pairs = bracket_pairs(text, n);
        if (pairs >= 0) {
            full = static_cast<size_t>(pairs);
            decode_pairs(text + 1, full, 3, out, capacity);
        } else if (plain_hex(text, n)) {
            full = n / 2;
            decode_pairs(text, full, 2, out, capacity);
        } else {
            full = n;
            std::memcpy(out, text, n < capacity ? n : capacity);
        }
    } else {
        full = n;
        std::memcpy(out, text, n < capacity ? n : capacity);
    }
    *len = static_cast<SQLLEN>(full);
    return full > capacity ? CONV_STRING_TRUNCATED : CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// GUID target

__attribute__((noinline)) int to_guid(const char* text, void* target, SQLLEN* len) {
    const char* b = text;
    const char* e = text + std::strlen(text);
    trim(b, e);
    if (e - b == 38 && b[0] == '{' && e[-1] == '}') {
        ++b;
        --e;
    }
    if (e - b != 36) return CONV_INVALID_CHARACTER;
    unsigned char bytes[16];
    int k = 0;
    for (int i = 0; i < 36;) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (b[i] != '-') return CONV_INVALID_CHARACTER;
            ++i;
            continue;
        }
        const int hi = hex_value(b[i]);
        const int lo = hex_value(b[i + 1]);
        if (hi < 0 || lo < 0) return CONV_INVALID_CHARACTER;
        bytes[k++] = static_cast<unsigned char>(hi << 4 | lo);
        i += 2;
    }
    SQLGUID g;
    g.Data1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
              static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
    g.Data2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
    g.Data3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
    std::memcpy(g.Data4, bytes + 8, 8);
    store(target, g);
    *len = sizeof g;
    return CONV_SUCCESS;
}

// ---------------------------------------------------------------------------
// Dispatch

inline __attribute__((always_inline)) int convert(spark_type type, const char* text,
                                                  SQLLEN text_len, SQLSMALLINT c_type, void* target,
                                                  SQLLEN buffer_length, SQLLEN* len) {
    if (c_type == SQL_C_DEFAULT) c_type = get_type_mapping(type)->c_type;
    switch (c_type) {
        case SQL_C_CHAR:
        case SQL_C_WCHAR: {
            if (type == SPARK_TYPE_BOOLEAN || conv_is_numeric_type(type)) {
                // Measured like every character copy: a given length never
                // reaches past the text's terminator.
                int64_t n = text_len < 0 ? static_cast<int64_t>(std::strlen(text))
                                         : static_cast<int64_t>(strnlen(text, static_cast<size_t>(text_len)));
                conv_char_form(type, &text, &n);
                if (conv_is_numeric_type(type)) {
                    return c_type == SQL_C_CHAR
                               ? number_char_copy(text, static_cast<size_t>(n), target, buffer_length, len)
                               : number_wchar_copy(text, static_cast<size_t>(n), target, buffer_length, len);
                }
            }
            return c_type == SQL_C_CHAR ? char_copy(text, target, buffer_length, len)
                                        : wchar_copy(text, target, buffer_length, len);
        }
        case SQL_C_BIT:
            return to_bit(text, target, len);
        case SQL_C_FLOAT:
            return to_floating(text, given_end(text, text_len), true, target, len);
        case SQL_C_DOUBLE:
            return to_floating(text, given_end(text, text_len), false, target, len);
        case SQL_C_NUMERIC:
            return numeric_from_text(text, static_cast<SQL_NUMERIC_STRUCT*>(target), len);
        case SQL_C_DATE:
        case SQL_C_TYPE_DATE:
            return to_date(type, text, given_end(text, text_len), target, len);
        case SQL_C_TIME:
        case SQL_C_TYPE_TIME:
            return to_time(type, text, target, len);
        case SQL_C_TIMESTAMP:
        case SQL_C_TYPE_TIMESTAMP:
            return to_timestamp(type, text, given_end(text, text_len), target, len);
        case SQL_C_BINARY:
            return to_binary(type, text, text_len, target, buffer_length, len);
        case SQL_C_GUID:
            return to_guid(text, target, len);
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
            return to_integer(text, given_end(text, text_len), {1, 127, 128}, target, len);
        case SQL_C_UTINYINT:
            return to_integer(text, given_end(text, text_len), {1, 255, 0}, target, len);
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
            return to_integer(text, given_end(text, text_len), {2, 32767, 32768}, target, len);
        case SQL_C_USHORT:
            return to_integer(text, given_end(text, text_len), {2, 65535, 0}, target, len);
        case SQL_C_LONG:
        case SQL_C_SLONG:
            return to_integer(text, given_end(text, text_len), {4, 2147483647u, 2147483648u},
                              target, len);
        case SQL_C_ULONG:
            return to_integer(text, given_end(text, text_len), {4, 4294967295u, 0}, target, len);
        case SQL_C_SBIGINT:
            return to_integer(text, given_end(text, text_len),
                              {8, 9223372036854775807ull, 9223372036854775808ull}, target, len);
        case SQL_C_UBIGINT:
            return to_integer(text, given_end(text, text_len), {8, UINT64_MAX, 0}, target, len);
        default:
            return CONV_RESTRICTED_TYPE;
    }
}

}  // namespace

int conv_numeric_cut(const char* text, size_t n, size_t room, size_t* keep, size_t* exponent_at) {
    size_t whole = 0;
    while (whole < n && text[whole] != '.' && text[whole] != 'e' && text[whole] != 'E') ++whole;
    size_t exp = whole;
    while (exp < n && text[exp] != 'e' && text[exp] != 'E') ++exp;
    const size_t exponent_len = n - exp;
    if (whole + exponent_len > room) return CONV_OUT_OF_RANGE;
    size_t k = room - exponent_len;
    if (k > exp) k = exp;
    if (k == whole + 1) k = whole;
    // A sign alone is no number: "-.5" keeps at least "-.5".
    size_t digit = 0;
    while (digit < k && !is_digit(text[digit])) ++digit;
    if (digit == k) return CONV_OUT_OF_RANGE;
    *keep = k;
    *exponent_at = exp;
    return CONV_STRING_TRUNCATED;
}

const char* conv_outcome_sqlstate(int outcome) {
    if (outcome < 0 || outcome > CONV_FAILED) outcome = CONV_FAILED;
    return OUTCOMES[outcome].sqlstate;
}

const char* conv_outcome_message(int outcome) {
    if (outcome < 0 || outcome > CONV_FAILED) outcome = CONV_FAILED;
    return OUTCOMES[outcome].message;
}

bool conv_parse_number(const char* text, parsed_number* out) {
    if (text == nullptr || out == nullptr) {
        if (out != nullptr) *out = parsed_number{};
        return false;
    }
    return parse_number_text(text, out, true);
}

int conv_parse_datetime(const char* text, parsed_datetime* out) {
    if (out == nullptr) return CONV_INVALID_CHARACTER;
    if (text == nullptr) {
        *out = parsed_datetime{};
        return CONV_INVALID_CHARACTER;
    }
    return parse_datetime(text, text + std::strlen(text), out);
}

int conv_to_numeric(const char* text, SQL_NUMERIC_STRUCT* out, SQLLEN* length) {
    if (text == nullptr || out == nullptr) return CONV_FAILED;
    SQLLEN len = 0;
    const int rc = numeric_from_text(text, out, &len);
    if (length != nullptr && rc <= CONV_FRACTION_TRUNCATED) *length = len;
    return rc;
}

int conv_to_numeric_scaled(const char* text, int precision, int scale, SQL_NUMERIC_STRUCT* out, SQLLEN* length) {
    if (text == nullptr || out == nullptr || precision < 1 || precision > 38 || scale < 0 || scale > precision)
        return CONV_FAILED;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // The digits as one run (the point removed), and how many stood before
    // the point.
    std::string digits;
    long point = -1;
    bool any = false;
    for (;; ++p) {
        if (*p >= '0' && *p <= '9') {
            any = true;
            digits.push_back(*p);
        } else if (*p == '.' && point < 0) {
            point = static_cast<long>(digits.size());
        } else {
            break;
        }
        if (digits.size() > 4096) return CONV_OUT_OF_RANGE;
    }
    if (!any) return CONV_INVALID_CHARACTER;
    long exponent = 0;
    if (*p == 'e' || *p == 'E') {
        ++p;
        bool eneg = false;
        if (*p == '+' || *p == '-') eneg = *p++ == '-';
        if (*p < '0' || *p > '9') return CONV_INVALID_CHARACTER;
        while (*p >= '0' && *p <= '9') {
            if (exponent < 100000) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        if (eneg) exponent = -exponent;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return CONV_INVALID_CHARACTER;
    long point_at = point == -1 ? static_cast<long>(digits.size()) : point;
    point_at += exponent;
    // Keep the digits up to `scale` places after the point.
    const long keep = point_at + scale;
    bool lost = false;
    std::string kept;
    if (keep <= 0) {
        lost = !digits.empty();
    } else if (static_cast<size_t>(keep) < digits.size()) {
        kept = digits.substr(0, static_cast<size_t>(keep));
        for (size_t i = static_cast<size_t>(keep); i < digits.size(); ++i) lost |= digits[i] != '0';
    } else {
        kept = digits;
        kept.append(static_cast<size_t>(keep) - digits.size(), '0');
    }
    size_t first = kept.find_first_not_of('0');
    if (first == std::string::npos) kept.clear();
    else kept.erase(0, first);
    if (static_cast<long>(kept.size()) > precision) return CONV_OUT_OF_RANGE;
    uint128 magnitude = 0;
    for (char c : kept) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    SQL_NUMERIC_STRUCT n{};
    n.precision = static_cast<SQLCHAR>(precision);
    n.scale = static_cast<SQLSCHAR>(scale);
    n.sign = (negative && magnitude != 0) ? 0 : 1;
    for (int i = 0; i < SQL_MAX_NUMERIC_LEN; ++i) {
        n.val[i] = static_cast<SQLCHAR>(magnitude & 0xFF);
        magnitude >>= 8;
    }
    std::memcpy(out, &n, sizeof n);
    if (length != nullptr) *length = sizeof(SQL_NUMERIC_STRUCT);
    return lost ? CONV_FRACTION_TRUNCATED : CONV_SUCCESS;
}

double conv_strtod_c(const char* start, const char* end, const char** end_out) {
    const char* stop = start;
    double v = 0.0;
    if (start != nullptr && end != nullptr && end >= start) {
        bool overflow = false;
        v = strtod_span(start, end, &stop, &overflow);
    }
    if (end_out != nullptr) *end_out = stop;
    return v;
}

int convert_value_ex(spark_type type, const char* text, SQLLEN text_len, SQLSMALLINT c_type,
                     void* target, SQLLEN buffer_length, SQLLEN* length_out, int* outcome_out) {
    int outcome = CONV_FAILED;
    SQLLEN len = 0;
    if (text != nullptr && target != nullptr) {
        outcome = convert(type, text, text_len, c_type, target, buffer_length, &len);
    }
    if (length_out != nullptr && outcome <= CONV_FRACTION_TRUNCATED) *length_out = len;
    if (outcome_out != nullptr) *outcome_out = outcome;
    return return_code(outcome);
}

int convert_value(spark_type type, const char* text, SQLLEN text_len, SQLSMALLINT c_type,
                  void* target, SQLLEN buffer_length, SQLLEN* length_out) {
    return convert_value_ex(type, text, text_len, c_type, target, buffer_length, length_out,
                            nullptr);
}

int convert_to_sql_integer(const char* text, void* target, SQLSMALLINT c_type, SQLLEN* length_out) {
    return convert_value_ex(SPARK_TYPE_STRING, text, -1, c_type, target, 0, length_out, nullptr);
}

int convert_to_sql_float(const char* text, void* target, SQLSMALLINT c_type, SQLLEN* length_out) {
    const SQLSMALLINT t = c_type == SQL_C_FLOAT ? SQL_C_FLOAT : SQL_C_DOUBLE;
    return convert_value_ex(SPARK_TYPE_STRING, text, -1, t, target, 0, length_out, nullptr);
}

int convert_to_sql_date(const char* text, void* target, SQLLEN* length_out) {
    return convert_value_ex(SPARK_TYPE_STRING, text, -1, SQL_C_TYPE_DATE, target, 0, length_out,
                            nullptr);
}

int convert_to_sql_timestamp(const char* text, void* target, SQLLEN* length_out) {
    return convert_value_ex(SPARK_TYPE_STRING, text, -1, SQL_C_TYPE_TIMESTAMP, target, 0,
                            length_out, nullptr);
}

int convert_to_sql_bit(const char* text, void* target, SQLLEN* length_out) {
    return convert_value_ex(SPARK_TYPE_STRING, text, -1, SQL_C_BIT, target, 0, length_out, nullptr);
}

int convert_to_sql_char(const char* text, void* target, SQLLEN buffer_length, SQLLEN* length_out) {
    if (text == nullptr || target == nullptr) return SQL_ERROR;
    SQLLEN len = 0;
    const int rc = char_copy(text, target, buffer_length, &len);
    if (length_out != nullptr) *length_out = len;
    return return_code(rc);
}

int convert_to_sql_wchar(const char* text, void* target, SQLLEN buffer_length, SQLLEN* length_out) {
    if (text == nullptr || target == nullptr) return SQL_ERROR;
    SQLLEN len = 0;
    const int rc = wchar_copy(text, target, buffer_length, &len);
    if (length_out != nullptr) *length_out = len;
    return return_code(rc);
}

int convert_to_sql_wchar_cached(const char16_t* text, size_t units, void* target,
                                SQLLEN buffer_length, SQLLEN* length_out) {
    if (text == nullptr || target == nullptr) return SQL_ERROR;
    SQLLEN len = 0;
    const int rc = wchar_cached_copy(text, units, target, buffer_length, &len);
    if (length_out != nullptr) *length_out = len;
    return return_code(rc);
}

// ---------------------------------------------------------------------------
// Column runs

namespace {

// Copies k bytes; short copies stay inline (two overlapping moves), never
// touching a byte outside [0, k) of either side.
inline void copy_short(void* dst, const char* src, size_t k) {
    auto* d = static_cast<char*>(dst);
    if (k >= 8 && k <= 16) {
        uint64_t a, z;
        std::memcpy(&a, src, 8);
        std::memcpy(&z, src + k - 8, 8);
        std::memcpy(d, &a, 8);
        std::memcpy(d + k - 8, &z, 8);
    } else if (k >= 4 && k < 8) {
        uint32_t a, z;
        std::memcpy(&a, src, 4);
        std::memcpy(&z, src + k - 4, 4);
        std::memcpy(d, &a, 4);
        std::memcpy(d + k - 4, &z, 4);
    } else if (k < 4) {
        for (size_t i = 0; i < k; ++i) d[i] = src[i];
    } else {
        std::memcpy(d, src, k);
    }
}

inline void put_length(char* indicator, SQLLEN value) {
    std::memcpy(indicator, &value, sizeof value);
}

// The per-cell frame shared by every kind: NULL and absent cells, the
// indicator and the row flags around one conversion `fn` (text, length,
// target, out length) -> outcome.
template <typename Fn>
inline __attribute__((always_inline)) void column_loop(const char* const* texts,
                                                       const int64_t* lengths,
                                                       ptrdiff_t cell_stride, size_t count,
                                                       char* target, ptrdiff_t target_stride,
                                                       char* indicator, ptrdiff_t indicator_stride,
                                                       uint8_t* row_flags, Fn fn) {
    for (size_t j = 0; j < count; ++j) {
        const int64_t n = lengths[static_cast<ptrdiff_t>(j) * cell_stride];
        const char* text = texts[static_cast<ptrdiff_t>(j) * cell_stride];
        char* ind = indicator != nullptr ? indicator + indicator_stride * static_cast<ptrdiff_t>(j)
                                         : nullptr;
        if (n < 0) {
            if (ind != nullptr) {
                put_length(ind, SQL_NULL_DATA);
            } else {
                row_flags[j] |= CONV_ROW_FAILED;
            }
            continue;
        }
        if (text == nullptr) {
            row_flags[j] |= CONV_ROW_FAILED;
            continue;
        }
        SQLLEN len = 0;
        const int outcome = fn(text, static_cast<SQLLEN>(n),
                               target + target_stride * static_cast<ptrdiff_t>(j), &len);
        if (outcome == CONV_SUCCESS) {
            if (ind != nullptr) put_length(ind, len);
        } else if (outcome <= CONV_FRACTION_TRUNCATED) {
            if (ind != nullptr) put_length(ind, len);
            row_flags[j] |= outcome == CONV_STRING_TRUNCATED ? CONV_ROW_STRING_TRUNCATED
                                                             : CONV_ROW_FRACTION_TRUNCATED;
        } else {
            row_flags[j] |= CONV_ROW_FAILED;
        }
    }
}

__attribute__((noinline)) void integer_column(integer_target t, const char* const* texts,
                                              ptrdiff_t cell_stride, const int64_t* lengths,
                                              size_t count, char* target, ptrdiff_t target_stride,
                                              char* indicator, ptrdiff_t indicator_stride,
                                              uint8_t* row_flags) {
    column_loop(texts, lengths, cell_stride, count, target, target_stride, indicator,
                indicator_stride, row_flags,
                [t](const char* text, SQLLEN n, void* out, SQLLEN* len) {
                    return to_integer(text, given_end(text, n), t, out, len);
                });
}

}  // namespace

void conv_column_plan_init(conv_column_plan* plan, spark_type type, SQLSMALLINT c_type,
                           SQLLEN buffer_length, bool char_by_length) {
    plan->type = type;
    plan->c_type = c_type;
    plan->buffer_length = buffer_length;
    const SQLSMALLINT effective = c_type == SQL_C_DEFAULT ? get_type_mapping(type)->c_type : c_type;
    switch (effective) {
        case SQL_C_CHAR:
            plan->kind = char_by_length && c_type == SQL_C_CHAR && type != SPARK_TYPE_BOOLEAN
                             ? CONV_KIND_CHAR_BYTES
                             : CONV_KIND_GENERIC;
            break;
        case SQL_C_TINYINT:
        case SQL_C_STINYINT:
        case SQL_C_UTINYINT:
        case SQL_C_SHORT:
        case SQL_C_SSHORT:
        case SQL_C_USHORT:
        case SQL_C_LONG:
        case SQL_C_SLONG:
        case SQL_C_ULONG:
        case SQL_C_SBIGINT:
        case SQL_C_UBIGINT:
            plan->kind = CONV_KIND_INTEGER;
            plan->c_type = effective;
            break;
        case SQL_C_DOUBLE:
            plan->kind = CONV_KIND_DOUBLE;
            break;
        case SQL_C_FLOAT:
            plan->kind = CONV_KIND_FLOAT;
            break;
        case SQL_C_DATE:
        case SQL_C_TYPE_DATE:
            plan->kind = CONV_KIND_DATE;
            break;
        case SQL_C_TIMESTAMP:
        case SQL_C_TYPE_TIMESTAMP:
            plan->kind = CONV_KIND_TIMESTAMP;
            break;
        default:
            plan->kind = CONV_KIND_GENERIC;
            break;
    }
}

void conv_column(const conv_column_plan* plan, const char* const* texts, const int64_t* lengths,
                 size_t count, char* target, ptrdiff_t target_stride, char* indicator,
                 ptrdiff_t indicator_stride, uint8_t* row_flags) {
    conv_column_cells(plan, texts, lengths, 1, count, target, target_stride, indicator,
                      indicator_stride, row_flags);
}

void conv_column_cells(const conv_column_plan* plan, const char* const* texts,
                       const int64_t* lengths, ptrdiff_t cell_stride, size_t count, char* target,
                       ptrdiff_t target_stride, char* indicator, ptrdiff_t indicator_stride,
                       uint8_t* row_flags) {
    const spark_type type = plan->type;
    const SQLLEN buffer_length = plan->buffer_length;
    switch (plan->kind) {
        case CONV_KIND_CHAR_BYTES:
            column_loop(
                texts, lengths, cell_stride, count, target, target_stride, indicator,
                indicator_stride, row_flags,
                [buffer_length, numeric = conv_is_numeric_type(type)](const char* text, SQLLEN n, void* out,
                                                                      SQLLEN* len) {
                    if (numeric && n >= buffer_length && buffer_length > 0)
                        return number_char_copy(text, static_cast<size_t>(n), out, buffer_length, len);
                    *len = n;
                    if (buffer_length <= 0) return static_cast<int>(CONV_SUCCESS);
                    const SQLLEN keep = n < buffer_length ? n : buffer_length - 1;
                    copy_short(out, text, static_cast<size_t>(keep));
                    static_cast<char*>(out)[keep] = '\0';
                    return static_cast<int>(keep < n ? CONV_STRING_TRUNCATED : CONV_SUCCESS);
                });
            return;
        case CONV_KIND_INTEGER: {
            integer_target t{8, UINT64_MAX, 0};
            switch (plan->c_type) {
                case SQL_C_TINYINT:
                case SQL_C_STINYINT:
                    t = {1, 127, 128};
                    break;
                case SQL_C_UTINYINT:
                    t = {1, 255, 0};
                    break;
                case SQL_C_SHORT:
                case SQL_C_SSHORT:
                    t = {2, 32767, 32768};
                    break;
                case SQL_C_USHORT:
                    t = {2, 65535, 0};
                    break;
                case SQL_C_LONG:
                case SQL_C_SLONG:
                    t = {4, 2147483647u, 2147483648u};
                    break;
                case SQL_C_ULONG:
                    t = {4, 4294967295u, 0};
                    break;
                case SQL_C_SBIGINT:
                    t = {8, 9223372036854775807ull, 9223372036854775808ull};
                    break;
                default:
                    break;
            }
            integer_column(t, texts, cell_stride, lengths, count, target, target_stride, indicator,
                           indicator_stride, row_flags);
            return;
        }
        case CONV_KIND_DOUBLE:
        case CONV_KIND_FLOAT: {
            const bool single = plan->kind == CONV_KIND_FLOAT;
            column_loop(texts, lengths, cell_stride, count, target, target_stride, indicator,
                        indicator_stride, row_flags,
                        [single](const char* text, SQLLEN n, void* out, SQLLEN* len) {
                            const char* end = given_end(text, n);
                            double v;
                            if (!single && end != nullptr && plain_fixed_point(text, end, &v)) {
                                store(out, v);
                                *len = sizeof v;
                                return static_cast<int>(CONV_SUCCESS);
                            }
                            return to_floating(text, end, single, out, len);
                        });
            return;
        }
        case CONV_KIND_DATE:
            column_loop(texts, lengths, cell_stride, count, target, target_stride, indicator,
                        indicator_stride, row_flags,
                        [type](const char* text, SQLLEN n, void* out, SQLLEN* len) {
                            const char* end = given_end(text, n);
                            const int rc = end != nullptr ? date_fast(text, end, out, len) : -1;
                            return rc >= 0 ? rc : to_date(type, text, nullptr, out, len);
                        });
            return;
        case CONV_KIND_TIMESTAMP:
            column_loop(texts, lengths, cell_stride, count, target, target_stride, indicator,
                        indicator_stride, row_flags,
                        [type](const char* text, SQLLEN n, void* out, SQLLEN* len) {
                            const char* end = given_end(text, n);
                            const int rc =
                                end != nullptr ? timestamp_fast(text, end, out, len) : -1;
                            return rc >= 0 ? rc : to_timestamp(type, text, nullptr, out, len);
                        });
            return;
        default: {
            const SQLSMALLINT c_type = plan->c_type;
            column_loop(
                texts, lengths, cell_stride, count, target, target_stride, indicator,
                indicator_stride, row_flags,
                [type, c_type, buffer_length](const char* text, SQLLEN n, void* out, SQLLEN* len) {
                    return convert(type, text, n, c_type, out, buffer_length, len);
                });
            return;
        }
    }
}

void conv_decimal_fraction_cells(char** texts, int64_t* lengths, ptrdiff_t stride, size_t count) {
    for (size_t j = 0; j < count; ++j) {
        const ptrdiff_t at = static_cast<ptrdiff_t>(j) * stride;
        char* t = texts[at];
        if (lengths[at] < 3 || t == nullptr || t[0] != '-' || t[1] != '0' || t[2] != '.') continue;
        t[1] = '-';
        texts[at] = t + 1;
        lengths[at] -= 1;
    }
}
