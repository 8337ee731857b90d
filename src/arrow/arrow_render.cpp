/*
 * Turns one value of an Arrow column into text, either plain or JSON. The two main renderers call
 * each other: render_text hands nested types to render_json, which recurses into child columns and
 * comes back to render_text for integers, decimals, dates and times. Both append to a
 * string_builder whose failed flag sticks after a failed allocation, so a chain of appends can be
 * checked once at the end. Dates, times and decimals are first written into plain char arrays by
 * helpers that advance a pointer and rely on the caller for room.
 */
#include "arrow/arrow_render.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/tzdb.h"
#include "utils/number_text.h"

namespace {

constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Indexed by the time unit, 0 for seconds to 3 for nanoseconds. kFractionDigits must stay in step
// with it: each entry is the number of zeros in the divisor here.
constexpr int64_t kUnitsPerSecond[] = {1, 1000, 1000000, 1000000000};
constexpr int kFractionDigits[] = {0, 3, 6, 9};

// Rounds towards minus infinity, where C++ division rounds towards zero. floor_div(-1, 86400000)
// first gets q = 0 with a nonzero remainder and opposite signs, so it returns -1.
int64_t floor_div(int64_t a, int64_t b) {
    const int64_t q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// A unit outside 0 to 3 counts as seconds, which keeps the table index in range and the divisor
// nonzero.
int64_t ups(int32_t unit) { return unit >= 0 && unit <= 3 ? kUnitsPerSecond[unit] : 1; }

// value = q * d + r with 0 <= r < d (d > 0), without overflow.
void split(int64_t value, int64_t d, int64_t* q, int64_t* r) {
    *r = value % d;
    *q = value / d;
    // The C++ remainder takes the sign of the dividend, so negative values need this step.
    // Splitting -1 by 86400 gives r = -1 and q = 0, corrected to r = 86399 and q = -1, the last
    // second of the previous day.
    if (*r < 0) {
        *r += d;
        *q -= 1;
    }
}

// Makes room for extra more bytes and a terminator, but changes neither len nor the text; the
// caller writes the bytes, moves len and terminates. Pointers into sb->data may be stale after
// this call, because realloc can move the block.
bool grow(string_builder* sb, size_t extra) {
    if (sb->failed) return false;
    const size_t need = sb->len + extra + 1;
    if (need <= sb->cap) return true;
    size_t cap = sb->cap == 0 ? 64 : sb->cap;
    while (cap < need) cap *= 2;
    // The result goes to p first: on failure realloc leaves the old block allocated, and sb->data
    // must still point to it so that sb_free can release it.
    char* p = static_cast<char*>(std::realloc(sb->data, cap));
    if (p == nullptr) {
        sb->failed = true;
        return false;
    }
    sb->data = p;
    sb->cap = cap;
    return true;
}

// v must be 0 to 99; a larger value would make the first character something other than a digit.
char* put2(char* p, int v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
    return p + 2;
}

// "%04lld-%02d-%02d" at out; returns the end.
char* write_date(int64_t days, char* out) {
    int64_t y;
    int m, d;
    zyl::platform::civil_from_days(days, &y, &m, &d);
    if (y >= 0 && y <= 9999) {
        const int yy = static_cast<int>(y);
        out = put2(out, yy / 100);
        out = put2(out, yy % 100);
    } else {
        // The minus sign counts towards the width of four, so year -5 becomes "-005". Years above
        // 9999 simply take more digits.
        out += std::snprintf(out, 24, "%04lld", static_cast<long long>(y));
    }
    *out++ = '-';
    out = put2(out, m);
    *out++ = '-';
    return put2(out, d);
}

// "." and the fraction of rem (0 <= rem < units per second), trailing zeros
// removed but one digit kept; nothing for unit seconds.
char* write_fraction(int64_t rem, int32_t unit, char* out) {
    const int digits = unit >= 1 && unit <= 3 ? kFractionDigits[unit] : 0;
    if (digits == 0) return out;
    *out++ = '.';
    char tmp[9];
    // Filling from the right keeps leading zeros: rem 50 in milliseconds gives "050", which is
    // then cut to ".05".
    for (int i = digits - 1; i >= 0; --i) {
        tmp[i] = static_cast<char>('0' + rem % 10);
        rem /= 10;
    }
    // Stopping at one digit means that a zero fraction in units 1 to 3 is written as ".0".
    int keep = digits;
    while (keep > 1 && tmp[keep - 1] == '0') --keep;
    std::memcpy(out, tmp, static_cast<size_t>(keep));
    return out + keep;
}

// Expects a second of the day from 0 to 86399, as split by 86400 delivers it.
char* write_hms(int64_t sod, char* out) {
    out = put2(out, static_cast<int>(sod / 3600));
    *out++ = ':';
    out = put2(out, static_cast<int>(sod / 60 % 60));
    *out++ = ':';
    return put2(out, static_cast<int>(sod % 60));
}

// The local day, second of the day and part of a second of a value in
// units of `unit` at `offset` seconds east of UTC.
void local_time(int64_t value, int32_t unit, int32_t offset, int64_t* days, int64_t* sod, int64_t* rem) {
    int64_t secs, carry;
    switch (unit) {  // constant divisors for the usual units
        case 1: split(value, 1000, &secs, rem); break;
        case 2: split(value, 1000000, &secs, rem); break;
        case 3: split(value, 1000000000, &secs, rem); break;
        default: split(value, ups(unit), &secs, rem);
    }
    // The offset is added to the second of the day, so no sum can overflow.
    split(secs, 86400, days, sod);
    // The shifted second can leave the day on either side. Second 3600 with offset -7200 gives
    // -3600, so carry is -1 and sod becomes 82800. The part of a second needs no change, since
    // offsets are whole seconds.
    split(*sod + offset, 86400, &carry, sod);
    *days += carry;
}

// Writes "date hh:mm:ss" with a fraction for units 1 to 3, terminates it and returns the length
// without the terminator. out must be large enough, as no size is passed.
size_t timestamp_text(int64_t value, int32_t unit, int32_t offset, char* out) {
    int64_t rem, days, sod;
    local_time(value, unit, offset, &days, &sod, &rem);
    char* p = write_date(days, out);
    *p++ = ' ';
    p = write_hms(sod, p);
    p = write_fraction(rem, unit, p);
    *p = '\0';
    return static_cast<size_t>(p - out);
}

// Follows the snprintf convention: copies what fits, terminates it, and returns the full length
// even when the text was cut. With len 10 and size 5, four bytes and the terminator are stored and
// 10 is returned. A null buffer or zero size only measures.
int finish(const char* text, size_t len, char* buffer, size_t size) {
    if (buffer != nullptr && size > 0) {
        const size_t n = len < size ? len : size - 1;
        std::memmove(buffer, text, n);
        buffer[n] = '\0';
    }
    return static_cast<int>(len);
}

// Decimal digits of a little-endian two's-complement integer of n bytes:
// writes them at digits (most significant first) and returns their count;
// *negative tells the sign.
int decimal_digits(const uint8_t* bytes, int32_t n, bool* negative, char* digits) {
    // Eight words hold up to 32 bytes. n must be a multiple of 4 from 4 to 32, which
    // arrow_format_decimal checks before it gets here.
    uint32_t words[8] = {};
    const int nw = n / 4;
    for (int i = 0; i < nw; ++i) std::memcpy(&words[i], bytes + 4 * i, 4);
    *negative = (bytes[n - 1] & 0x80) != 0;
    // Negates by inverting all words and adding 1, with the carry running from the low word
    // upwards. The magnitude is unsigned, so even the most negative value fits.
    if (*negative) {
        uint64_t carry = 1;
        for (int i = 0; i < nw; ++i) {
            const uint64_t v = static_cast<uint64_t>(~words[i]) + carry;
            words[i] = static_cast<uint32_t>(v);
            carry = v >> 32;
        }
    }
    char rev[96];
    int k = 0;
    int top = nw;
    while (top > 0 && words[top - 1] == 0) --top;
    if (top <= 2) {  // a magnitude of 64 bits: two digits at a time
        const uint64_t v = top == 0 ? 0 : top == 1 ? words[0] : (static_cast<uint64_t>(words[1]) << 32) | words[0];
        return static_cast<int>(arrow_write_u64(v, digits) - digits);
    }
    // Each pass divides the whole number by 10^9, from the top word down, and the remainder is the
    // next nine decimal digits. rem stays below 10^9, so each quotient fits in 32 bits. Digits are
    // collected lowest first and reversed at the end.
    while (top > 0) {
        uint64_t rem = 0;
        for (int i = top - 1; i >= 0; --i) {
            const uint64_t cur = (rem << 32) | words[i];
            words[i] = static_cast<uint32_t>(cur / 1000000000u);
            rem = cur % 1000000000u;
        }
        while (top > 0 && words[top - 1] == 0) --top;
        for (int j = 0; j < 9; ++j) {
            rev[k++] = static_cast<char>('0' + rem % 10);
            rem /= 10;
            // Only the leading group may stop early. The others need all nine digits: a remainder
            // of 5 in a lower group stands for 000000005, and dropping those zeros would change
            // the number.
            if (top == 0 && rem == 0) break;
        }
    }
    if (k == 0) rev[k++] = '0';
    for (int i = 0; i < k; ++i) digits[i] = rev[k - 1 - i];
    return k;
}

size_t decimal_text(const uint8_t* bytes, int32_t n, int32_t scale, char* out) {
    // The limit bounds the zeros added below, so that sign, at most 78 digits, point and padding
    // stay within the 192 bytes that arrow_format_decimal provides. Outside it the result is empty
    // text.
    if (scale < -76 || scale > 76) {
        *out = '\0';
        return 0;
    }
    bool neg = false;
    char d[96];
    const int k = decimal_digits(bytes, n, &neg, d);
    const bool zero = k == 1 && d[0] == '0';
    char* p = out;
    if (neg && !zero) *p++ = '-';
    // A negative scale multiplies by a power of ten: digits 12 with scale -2 give "1200". Zero
    // gets no padding and stays "0".
    if (scale <= 0) {
        std::memcpy(p, d, static_cast<size_t>(k));
        p += k;
        if (!zero)
            for (int i = 0; i < -scale; ++i) *p++ = '0';
    } else if (scale < k) {
        // The last scale digits go behind the point: 12345 with scale 2 gives "123.45".
        std::memcpy(p, d, static_cast<size_t>(k - scale));
        p += k - scale;
        *p++ = '.';
        std::memcpy(p, d + k - scale, static_cast<size_t>(scale));
        p += scale;
    } else {
        *p++ = '0';
        *p++ = '.';
        // With no digits left for the integer part, zeros fill the gap after the point: digit 5
        // with scale 3 needs two of them, giving "0.005".
        for (int i = 0; i < scale - k; ++i) *p++ = '0';
        std::memcpy(p, d, static_cast<size_t>(k));
        p += k;
    }
    *p = '\0';
    return static_cast<size_t>(p - out);
}

void put_hex(string_builder* sb, const uint8_t* b, size_t n) {
    // Space is reserved once for the whole value, so the loop can write straight into the buffer.
    // If that fails, the text so far is left as it was.
    if (!grow(sb, 2 * n)) return;
    char* o = sb->data + sb->len;
    for (size_t i = 0; i < n; ++i) {
        o[2 * i] = kHex[b[i] >> 4];
        o[2 * i + 1] = kHex[b[i] & 15];
    }
    sb->len += 2 * n;
    sb->data[sb->len] = '\0';
}

// "%s%llu %02u:%02u:%02u.%09llu" of a signed count in a time unit.
void put_duration(string_builder* sb, int64_t v, int32_t unit) {
    const bool neg = v < 0;
    // Negating as unsigned is defined even for the smallest int64_t, whose magnitude does not fit
    // the signed type.
    const uint64_t a = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
    const uint64_t u = static_cast<uint64_t>(ups(unit));
    const uint64_t secs = a / u;
    // Scales the part of a second to nanoseconds. For -90061001 in milliseconds, secs is 90061 and
    // nanos 1000000, which prints as "-1 01:01:01.001000000".
    const uint64_t nanos = (a % u) * (1000000000ull / u);
    sb_printf(sb, "%s%llu %02u:%02u:%02u.%09llu", neg ? "-" : "", static_cast<unsigned long long>(secs / 86400),
              static_cast<unsigned>(secs / 3600 % 24), static_cast<unsigned>(secs / 60 % 60),
              static_cast<unsigned>(secs % 60), static_cast<unsigned long long>(nanos));
}

// Appends only the nonzero parts, each followed by a blank. Division truncates towards zero, so
// each part carries its own sign: -14 months become "-1 years -2 months".
void put_month_day_nano(string_builder* sb, int32_t months, int32_t days, int64_t nanos) {
    const size_t start = sb->len;
    if (months >= 12 || months <= -12) sb_printf(sb, "%lld %s ", static_cast<long long>(months / 12), "years");
    if (months % 12 != 0) sb_printf(sb, "%lld %s ", static_cast<long long>(months % 12), "months");
    if (days != 0) sb_printf(sb, "%lld %s ", static_cast<long long>(days), "days");
    constexpr int64_t kHour = 3600000000000LL, kMinute = 60000000000LL, kSecond = 1000000000LL;
    if (nanos >= kHour || nanos <= -kHour) {
        sb_printf(sb, "%lld %s ", static_cast<long long>(nanos / kHour), "hours");
        nanos %= kHour;
    }
    if (nanos / kMinute != 0) {
        sb_printf(sb, "%lld %s ", static_cast<long long>(nanos / kMinute), "minutes");
        nanos %= kMinute;
    }
    if (nanos != 0) {
        // The sign is written apart from the number because whole seconds may be zero: -500000000
        // would otherwise lose its minus, and comes out as "-0.5 seconds".
        const bool neg = nanos < 0;
        const uint64_t a = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
        char frac[12] = "";
        uint64_t f = a % static_cast<uint64_t>(kSecond);
        if (f != 0) {
            char digits[10];
            // Padding to nine digits keeps the leading zeros of the fraction; the trailing ones
            // are cut next.
            std::snprintf(digits, sizeof digits, "%09llu", static_cast<unsigned long long>(f));
            int keep = 9;
            while (keep > 1 && digits[keep - 1] == '0') --keep;
            digits[keep] = '\0';
            std::snprintf(frac, sizeof frac, ".%s", digits);
        }
        sb_printf(sb, "%s%llu%s seconds ", neg ? "-" : "",
                  static_cast<unsigned long long>(a / static_cast<uint64_t>(kSecond)), frac);
    }
    if (sb->failed) return;
    // The builder may already hold other text, so the comparison is with start rather than with
    // zero. Growth means that at least one part was written and its blank must go.
    if (sb->len > start) {
        sb->len -= 1;  // the final blank
        sb->data[sb->len] = '\0';
    } else {
        sb_put(sb, "0 seconds", 9);
    }
}

const uint8_t* value_at(const arrow_column* c, int64_t i, size_t width) { return c->data + width * i; }

// A column without its main buffer counts as null in every row, and this is tested before the
// validity of the row.
bool is_null(const arrow_column* c, int64_t i) { return arrow_primary_absent(c) || !arrow_is_valid(c, i); }

}  // namespace

// Tells whether the buffer that a type cannot be read without is missing. Strings, binaries, lists
// and maps are judged by their offsets, of either width, and not by data. Structs and fixed-size
// lists are judged by their children.
bool arrow_primary_absent(const arrow_column* c) {
    switch (c->type) {
        case ARROW_UTF8:
        case ARROW_BINARY:
        case ARROW_LARGE_UTF8:
        case ARROW_LARGE_BINARY:
        case ARROW_LIST:
        case ARROW_LARGE_LIST:
        case ARROW_MAP: return c->offsets32 == nullptr && c->offsets64 == nullptr;
        case ARROW_STRUCT:
        case ARROW_FIXED_SIZE_LIST: return c->children == nullptr;
        case ARROW_NULL: return true;
        default: return c->data == nullptr;
    }
}

float arrow_half_to_float(uint16_t h) {
    const uint32_t sign = static_cast<uint32_t>(h & 0x8000u) << 16;
    const uint32_t exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FFu;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else {
            // A subnormal half is normal as a float, so the mantissa is shifted until its leading
            // bit reaches 0x400 and the exponent is lowered to match. For h = 0x0001 that takes
            // ten shifts, e ends at 9, and the exponent field 103 gives 2^-24.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while ((mant & 0x400u) == 0);
            bits = sign | static_cast<uint32_t>(127 - 15 - e) << 23 | (mant & 0x3FFu) << 13;
        }
    } else if (exp == 31) {
        // A zero mantissa gives infinity, any other a NaN whose payload bits are kept.
        bits = sign | 0x7F800000u | mant << 13;
    } else {
        // 112 is the difference of the exponent biases, 127 - 15. For 0x3C00 the exponent 15
        // becomes 127, which is 1.0.
        bits = sign | (exp + 112) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// Releases the text and resets the builder, including its failed flag, so it can be used again or
// freed twice without harm.
void sb_free(string_builder* sb) {
    std::free(sb->data);
    *sb = string_builder{};
}

// After a failure this does nothing, so callers need not check between appends. bytes must not
// point into the builder's own text, because growing may move it.
void sb_put(string_builder* sb, const char* bytes, size_t length) {
    if (!grow(sb, length)) return;
    // The guard matters for empty input, where bytes may be null, which memcpy does not permit
    // even for a length of 0.
    if (length > 0) std::memcpy(sb->data + sb->len, bytes, length);
    sb->len += length;
    sb->data[sb->len] = '\0';
}

void sb_printf(string_builder* sb, const char* format, ...) {
    if (sb->failed) return;
    char tmp[128];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(tmp, sizeof tmp, format, ap);
    va_end(ap);
    // A formatting error appends nothing and does not set failed.
    if (n < 0) return;
    // n excludes the terminator, so a text of 127 characters still fits in tmp while one of 128
    // was cut and must be formatted again.
    if (n < static_cast<int>(sizeof tmp)) {
        sb_put(sb, tmp, static_cast<size_t>(n));
        return;
    }
    if (!grow(sb, static_cast<size_t>(n))) return;
    // The first vsnprintf used up the argument list, so it has to be started anew. The extra byte
    // in the size below is the one grow reserves for the terminator.
    va_start(ap, format);
    std::vsnprintf(sb->data + sb->len, static_cast<size_t>(n) + 1, format, ap);
    va_end(ap);
    sb->len += static_cast<size_t>(n);
}

// Copies stretches of ordinary bytes in one go and breaks them only at a character that needs an
// escape; run marks the start of the stretch not yet written. Bytes from 0x80 up pass unchanged,
// so UTF-8 text stays as it is.
void put_json_string(string_builder* sb, const char* s, size_t n) {
    sb_put(sb, "\"", 1);
    size_t run = 0;
    for (size_t i = 0; i < n; ++i) {
        // Without the unsigned type, bytes from 0x80 up could be negative and be taken for control
        // characters below 0x20.
        const auto c = static_cast<unsigned char>(s[i]);
        const char* esc = nullptr;
        char buf[8];
        switch (c) {
            case '"': esc = "\\\""; break;
            case '\\': esc = "\\\\"; break;
            case '\b': esc = "\\b"; break;
            case '\t': esc = "\\t"; break;
            case '\n': esc = "\\n"; break;
            case '\f': esc = "\\f"; break;
            case '\r': esc = "\\r"; break;
            default:
                if (c < 0x20) {
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    esc = buf;
                }
        }
        if (esc == nullptr) continue;
        sb_put(sb, s + run, i - run);
        sb_put(sb, esc, std::strlen(esc));
        run = i + 1;
    }
    // Writes what follows the last escape, or the whole string if there was none.
    sb_put(sb, s + run, n - run);
    sb_put(sb, "\"", 1);
}

void put_base64(string_builder* sb, const uint8_t* b, size_t n) {
    // Every started group of three bytes yields four characters, hence the rounding up: 4 bytes
    // need 8.
    if (!grow(sb, (n + 2) / 3 * 4)) return;
    char* o = sb->data + sb->len;
    size_t k = 0;
    for (size_t i = 0; i < n; i += 3) {
        // Missing bytes of the last group count as zero and their characters become '='. A single
        // byte 0x4D gives the indices 19 and 16, so "TQ==".
        const uint32_t v = static_cast<uint32_t>(b[i]) << 16 | (i + 1 < n ? static_cast<uint32_t>(b[i + 1]) << 8 : 0) |
                           (i + 2 < n ? b[i + 2] : 0);
        o[k++] = kB64[v >> 18 & 63];
        o[k++] = kB64[v >> 12 & 63];
        o[k++] = i + 1 < n ? kB64[v >> 6 & 63] : '=';
        o[k++] = i + 2 < n ? kB64[v & 63] : '=';
    }
    sb->len += k;
    sb->data[sb->len] = '\0';
}

void put_json_float(string_builder* sb, double v, bool single) {
    // JSON has no number for NaN or infinity, so these go out as quoted strings.
    if (std::isnan(v)) return sb_put(sb, "\"NaN\"", 5);
    if (std::isinf(v)) return v < 0 ? sb_put(sb, "\"-Infinity\"", 11) : sb_put(sb, "\"Infinity\"", 10);
    char buf[64];
    // For values that began as a float or half, narrowing back loses nothing, and the digits are
    // those of the float instead of its widened double.
    const int n = single ? arrow_format_float(static_cast<float>(v), buf, sizeof buf)
                         : arrow_format_double(v, buf, sizeof buf);
    sb_put(sb, buf, static_cast<size_t>(n));
}

// Whole days are dropped and negative values wrap: 25 hours show as 01:00:00, and -1 second as
// 23:59:59.
void put_time_of_day(string_builder* sb, int64_t value, int32_t unit) {
    int64_t secs, rem, days, sod;
    split(value, ups(unit), &secs, &rem);
    split(secs, 86400, &days, &sod);
    char buf[32];
    char* p = write_hms(sod, buf);
    p = write_fraction(rem, unit, p);
    sb_put(sb, buf, static_cast<size_t>(p - buf));
}

int arrow_format_date(int64_t days, char* buffer, size_t size) {
    char text[ARROW_DATETIME_TEXT_MAX + 1];
    char* end = write_date(days, text);
    return finish(text, static_cast<size_t>(end - text), buffer, size);
}

int arrow_format_timestamp(int64_t value, int32_t unit, int32_t offset, char* buffer, size_t size) {
    char text[ARROW_DATETIME_TEXT_MAX + 1];
    return finish(text, timestamp_text(value, unit, offset, text), buffer, size);
}

namespace {

int32_t offset_of(const arrow_column* col, int64_t value) {
    // In a zone the offset depends on the instant, so the value is first turned into whole
    // seconds. Flooring puts -1 ms into second -1; truncation would look up second 0. Without a
    // zone the fixed offset of the column applies.
    return col->zone != nullptr ? arrow_tz_offset_at(col->zone, 0, floor_div(value, ups(col->unit))) : col->tz_offset;
}

}  // namespace

size_t arrow_render_timestamp(const arrow_column* col, int64_t value, char* out) {
    return timestamp_text(value, col->unit, offset_of(col, value), out);
}

// Gives the same local day and time that arrow_render_timestamp prints, as numbers. The part of a
// second is scaled to nanoseconds, so 7 ms yield 7000000, and the result stays below 10^9 for
// negative values too.
void arrow_timestamp_local(const arrow_column* col, int64_t value, int64_t* days, int64_t* second_of_day,
                           int64_t* nanos) {
    int64_t rem = 0;
    local_time(value, col->unit, offset_of(col, value), days, second_of_day, &rem);
    *nanos = rem * (1000000000 / ups(col->unit));
}

int arrow_format_decimal(const uint8_t* bytes, int32_t n, int32_t scale, char* buffer, size_t size) {
    if (bytes != nullptr && n == 16 && scale >= 0 && scale <= 18 && size >= 48) {
        // A value of 64 bits written in place: the text of decimal_text.
        int64_t lo, hi;
        std::memcpy(&lo, bytes, 8);
        std::memcpy(&hi, bytes + 8, 8);
        // The upper half must be nothing but the sign extension of the lower, 0 or -1. Then lo
        // alone is the value; anything wider takes the general path below.
        if (hi == (lo >> 63)) {
            const uint64_t mag = lo < 0 ? 0 - static_cast<uint64_t>(lo) : static_cast<uint64_t>(lo);
            char* p = buffer;
            if (lo < 0) *p++ = '-';
            if (scale == 0) {
                p = arrow_write_u64(mag, p);
            } else {
                const uint64_t unit = kPowersOfTenU64[scale];
                p = arrow_write_u64(mag / unit, p);
                *p++ = '.';
                // The remainder is written with scale digits, so -5 with scale 2 reads "-0.05", as
                // it does in decimal_text.
                p = arrow_write_u64_digits(mag % unit, scale, p);
            }
            *p = '\0';
            return static_cast<int>(p - buffer);
        }
    }
    char text[192];
    size_t len = 0;
    text[0] = '\0';
    // A null pointer or an unsupported width leaves the text empty and the returned length 0.
    if (bytes != nullptr && n >= 4 && n <= 32 && n % 4 == 0) len = decimal_text(bytes, n, scale, text);
    return finish(text, len, buffer, size);
}

// Scalar values are read without a null test, so the caller must have dealt with null rows and a
// missing data buffer. Only nested types get that check, through render_json. A type not listed
// appends nothing.
void render_text(string_builder* sb, const arrow_column* c, int64_t i) {
    char buf[192];
    switch (c->type) {
        case ARROW_NULL: return;
        // Booleans are packed eight to a byte, lowest bit first: row 10 is bit 2 of byte 1.
        case ARROW_BOOL: return sb_put(sb, ((c->data[i >> 3] >> (i & 7)) & 1) ? "1" : "0", 1);
        case ARROW_INT8: return sb_printf(sb, "%d", static_cast<int>(static_cast<int8_t>(c->data[i])));
        case ARROW_UINT8: return sb_printf(sb, "%u", static_cast<unsigned>(c->data[i]));
        case ARROW_INT16:
        case ARROW_UINT16: {
            uint16_t v;
            std::memcpy(&v, value_at(c, i, 2), 2);
            if (c->type == ARROW_INT16) return sb_printf(sb, "%d", static_cast<int>(static_cast<int16_t>(v)));
            return sb_printf(sb, "%u", static_cast<unsigned>(v));
        }
        case ARROW_INT32: return sb_printf(sb, "%d", arrow_load_i32(value_at(c, i, 4)));
        case ARROW_UINT32: return sb_printf(sb, "%u", static_cast<uint32_t>(arrow_load_i32(value_at(c, i, 4))));
        case ARROW_INT64: return sb_printf(sb, "%lld", static_cast<long long>(arrow_load_i64(value_at(c, i, 8))));
        case ARROW_UINT64:
            return sb_printf(sb, "%llu", static_cast<unsigned long long>(arrow_load_i64(value_at(c, i, 8))));
        case ARROW_FLOAT16: {
            uint16_t h;
            std::memcpy(&h, value_at(c, i, 2), 2);
            const int n = arrow_format_float(arrow_half_to_float(h), buf, sizeof buf);
            return sb_put(sb, buf, static_cast<size_t>(n));
        }
        case ARROW_FLOAT32: {
            float f;
            std::memcpy(&f, value_at(c, i, 4), 4);
            const int n = arrow_format_float(f, buf, sizeof buf);
            return sb_put(sb, buf, static_cast<size_t>(n));
        }
        case ARROW_FLOAT64: {
            double d;
            std::memcpy(&d, value_at(c, i, 8), 8);
            const int n = arrow_format_double(d, buf, sizeof buf);
            return sb_put(sb, buf, static_cast<size_t>(n));
        }
        case ARROW_UTF8:
        case ARROW_LARGE_UTF8:
        case ARROW_BINARY:
        case ARROW_LARGE_BINARY: {
            int64_t s, e;
            arrow_value_range(c, i, &s, &e);
            // Strings are copied raw, without quotes or escapes. Binary values become upper-case
            // hex here, while render_json writes them as Base64.
            if (c->type == ARROW_UTF8 || c->type == ARROW_LARGE_UTF8)
                return sb_put(sb, reinterpret_cast<const char*>(c->data) + s, static_cast<size_t>(e - s));
            return put_hex(sb, c->data + s, static_cast<size_t>(e - s));
        }
        case ARROW_FIXED_SIZE_BINARY:
            return put_hex(sb, value_at(c, i, static_cast<size_t>(c->width)), static_cast<size_t>(c->width));
        case ARROW_DATE32:
        case ARROW_DATE64: {
            // The 64-bit date counts milliseconds, floored so that -1 ms falls on day -1 and not
            // on day 0.
            const int64_t days = c->type == ARROW_DATE32 ? arrow_load_i32(value_at(c, i, 4))
                                                         : floor_div(arrow_load_i64(value_at(c, i, 8)), 86400000);
            const int n = arrow_format_date(days, buf, sizeof buf);
            return sb_put(sb, buf, static_cast<size_t>(n));
        }
        case ARROW_TIMESTAMP: {
            const size_t n = arrow_render_timestamp(c, arrow_load_i64(value_at(c, i, 8)), buf);
            return sb_put(sb, buf, n);
        }
        case ARROW_TIME32: return put_time_of_day(sb, arrow_load_i32(value_at(c, i, 4)), c->unit);
        case ARROW_TIME64: return put_time_of_day(sb, arrow_load_i64(value_at(c, i, 8)), c->unit);
        case ARROW_DECIMAL128:
        case ARROW_DECIMAL: {
            // The 128-bit type has a fixed width of 16 bytes; the general one takes it from the
            // column.
            const int32_t w = c->type == ARROW_DECIMAL128 ? 16 : c->width;
            const int n = arrow_format_decimal(value_at(c, i, static_cast<size_t>(w)), w, c->scale, buf, sizeof buf);
            return sb_put(sb, buf, static_cast<size_t>(n));
        }
        case ARROW_DURATION: return put_duration(sb, arrow_load_i64(value_at(c, i, 8)), c->unit);
        case ARROW_INTERVAL_YEAR_MONTH: {
            const int32_t m = arrow_load_i32(value_at(c, i, 4));
            // The sign is taken off first, so that -14 months give "-1-2" and not a minus on both
            // parts.
            const uint32_t a = m < 0 ? 0u - static_cast<uint32_t>(m) : static_cast<uint32_t>(m);
            return sb_printf(sb, "%s%u-%u", m < 0 ? "-" : "", a / 12, a % 12);
        }
        case ARROW_INTERVAL_DAY_TIME: {
            const uint8_t* p = value_at(c, i, 8);
            // Days are widened to 64 bits before the multiplication, which would overflow 32 bits
            // beyond 24 days. Both fields merge into one count, so 1 day and -1 ms print as "0
            // 23:59:59.999000000".
            const int64_t ms = static_cast<int64_t>(arrow_load_i32(p)) * 86400000 + arrow_load_i32(p + 4);
            return put_duration(sb, ms, 1);
        }
        case ARROW_INTERVAL_MONTH_DAY_NANO: {
            const uint8_t* p = value_at(c, i, 16);
            return put_month_day_nano(sb, arrow_load_i32(p), arrow_load_i32(p + 4), arrow_load_i64(p + 8));
        }
        case ARROW_LIST:
        case ARROW_LARGE_LIST:
        case ARROW_FIXED_SIZE_LIST:
        case ARROW_STRUCT:
        case ARROW_MAP: return render_json(sb, c, i);
        default: return;
    }
}

// Appends one value as JSON, calling itself for child values. Nulls are settled before any buffer
// is read, at every level, so null list items and struct fields also come out as null.
void render_json(string_builder* sb, const arrow_column* c, int64_t i) {
    if (sb->failed) return;
    if (c->type == ARROW_NULL || is_null(c, i)) return sb_put(sb, "null", 4);
    switch (c->type) {
        case ARROW_BOOL: {
            const bool v = ((c->data[i >> 3] >> (i & 7)) & 1) != 0;
            return v ? sb_put(sb, "true", 4) : sb_put(sb, "false", 5);
        }
        case ARROW_FLOAT16: {
            uint16_t h;
            std::memcpy(&h, value_at(c, i, 2), 2);
            return put_json_float(sb, arrow_half_to_float(h), true);
        }
        case ARROW_FLOAT32: {
            float f;
            std::memcpy(&f, value_at(c, i, 4), 4);
            return put_json_float(sb, f, true);
        }
        case ARROW_FLOAT64: {
            double d;
            std::memcpy(&d, value_at(c, i, 8), 8);
            return put_json_float(sb, d, false);
        }
        case ARROW_UTF8:
        case ARROW_LARGE_UTF8: {
            int64_t s, e;
            arrow_value_range(c, i, &s, &e);
            return put_json_string(sb, reinterpret_cast<const char*>(c->data) + s, static_cast<size_t>(e - s));
        }
        case ARROW_BINARY:
        case ARROW_LARGE_BINARY:
        case ARROW_FIXED_SIZE_BINARY: {
            const uint8_t* b;
            size_t n;
            if (c->type == ARROW_FIXED_SIZE_BINARY) {
                b = value_at(c, i, static_cast<size_t>(c->width));
                n = static_cast<size_t>(c->width);
            } else {
                int64_t s, e;
                arrow_value_range(c, i, &s, &e);
                b = c->data + s;
                n = static_cast<size_t>(e - s);
            }
            // The Base64 alphabet holds nothing that JSON must escape, so the quotes are put
            // around it directly.
            sb_put(sb, "\"", 1);
            put_base64(sb, b, n);
            return sb_put(sb, "\"", 1);
        }
        case ARROW_DATE32:
        case ARROW_DATE64:
        case ARROW_TIMESTAMP:
        case ARROW_TIME32:
        case ARROW_TIME64:
        case ARROW_DURATION:
        case ARROW_INTERVAL_YEAR_MONTH:
        case ARROW_INTERVAL_DAY_TIME:
        case ARROW_INTERVAL_MONTH_DAY_NANO: {
            // The text is built apart because it has to be quoted and escaped as a whole. A
            // failure there is passed on to sb, and tmp is released on both paths. Its data is
            // still null if nothing was appended.
            string_builder tmp;
            render_text(&tmp, c, i);
            if (tmp.failed) sb->failed = true;
            else put_json_string(sb, tmp.data != nullptr ? tmp.data : "", tmp.len);
            return sb_free(&tmp);
        }
        case ARROW_LIST:
        case ARROW_LARGE_LIST:
        case ARROW_FIXED_SIZE_LIST: {
            int64_t s, e;
            if (c->type == ARROW_FIXED_SIZE_LIST) {
                // Fixed-size lists have no offsets: with width 4, row 3 covers the child rows 12
                // to 15.
                s = i * c->width;
                e = s + c->width;
            } else {
                arrow_value_range(c, i, &s, &e);
            }
            sb_put(sb, "[", 1);
            for (int64_t k = s; k < e && !sb->failed; ++k) {
                if (k > s) sb_put(sb, ",", 1);
                render_json(sb, &c->children[0], k);
            }
            return sb_put(sb, "]", 1);
        }
        case ARROW_STRUCT: {
            sb_put(sb, "{", 1);
            for (int32_t k = 0; k < c->child_count && !sb->failed; ++k) {
                if (k > 0) sb_put(sb, ",", 1);
                const char* nm = c->children[k].name != nullptr ? c->children[k].name : "";
                put_json_string(sb, nm, std::strlen(nm));
                sb_put(sb, ":", 1);
                // Fields share the row number of the struct itself, unlike list items, which have
                // their own range.
                render_json(sb, &c->children[k], i);
            }
            return sb_put(sb, "}", 1);
        }
        case ARROW_MAP: {
            int64_t s, e;
            arrow_value_range(c, i, &s, &e);
            // The map's range counts rows of its single child, the entries, whose own children
            // hold the keys and the values side by side.
            const arrow_column* entries = &c->children[0];
            const arrow_column* keys = &entries->children[0];
            const arrow_column* vals = &entries->children[1];
            sb_put(sb, "{", 1);
            for (int64_t k = s; k < e && !sb->failed; ++k) {
                if (k > s) sb_put(sb, ",", 1);
                if (keys->type == ARROW_UTF8 && !is_null(keys, k)) {
                    render_json(sb, keys, k);
                } else if (keys->type != ARROW_LARGE_UTF8 && !is_null(keys, k)) {
                    string_builder tmp;
                    // A JSON key has to be a string, so other key types are rendered as text and
                    // quoted: the integer 5 becomes "5", and a list key becomes its JSON text with
                    // the quotes inside escaped.
                    render_text(&tmp, keys, k);
                    if (tmp.failed) sb->failed = true;
                    else put_json_string(sb, tmp.data != nullptr ? tmp.data : "", tmp.len);
                    sb_free(&tmp);
                } else {
                    render_json(sb, keys, k);
                }
                sb_put(sb, ":", 1);
                render_json(sb, vals, k);
            }
            return sb_put(sb, "}", 1);
        }
        default: {
            // Integers and decimals: the text form, unquoted.
            return render_text(sb, c, i);
        }
    }
}

// The caller owns the returned block and releases it with free, as it comes from realloc. Null is
// returned only when memory ran out, with length 0. The text can contain zero bytes, so length
// counts and not strlen.
char* arrow_render_value(const arrow_column* col, int64_t index, size_t* length) {
    string_builder sb;
    // Allocating up front lets an empty result come back as a non-null empty string, distinct from
    // failure. 63 bytes and the terminator match the initial capacity of 64.
    if (!grow(&sb, 63)) {
        *length = 0;
        return nullptr;
    }
    sb.data[0] = '\0';
    render_text(&sb, col, index);
    if (sb.failed) {
        sb_free(&sb);
        *length = 0;
        return nullptr;
    }
    *length = sb.len;
    return sb.data;
}
