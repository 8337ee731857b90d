// Fetch benchmark client: runs one query through the unixODBC driver manager
// and the driver, reads every row with column-wise binding or with
// SQLGetData per cell, and prints one result line of key=value fields:
// rows, seconds (execute to last fetch), first_row_s (execute to the first
// fetch's return), rows/s, cells/s, peak RSS, the per-column checksums
// (checksums=, JSON) and the seconds of them spent on the checksums
// (checksum_s=, bound mode).
//
// With --verify-checksums, every batch's checksums are also computed by the
// per-cell reference and compared (the run dies on the first difference;
// checksum_s then includes both).
//
//   fetch_bench --conn "DRIVER={...};Host=...;Port=..." [--query SQL]
//               [--mode bind|getdata] [--rowset N] [--text-width BYTES]
//               [--verify-checksums]
//   fetch_bench --conn ... --select1 N
//   fetch_bench --conn ... --connects N [--connect-query SQL]
//
// With --select1: the median seconds of N "SELECT 1" round trips on one
// connection (select1_s=) and of N connect + SELECT 1 + disconnect
// (select1_connect_s=).
//
// With --connects: N rounds of what a connect-per-request application does
// (environment, connection, optionally one query read to its end, disconnect,
// both handles freed, so that the driver manager frees the driver's
// environment every time), after five unmeasured ones: connects_per_s=, and
// the process's open descriptors, threads and resident memory before and
// after the measured rounds. Add ConnectionPooling=1 to --conn to measure the
// driver's pool.
//
// Replaying captured replies from memory (measures the driver alone): the
// replies of one query are captured once from a real server through the
// scriptable HiveServer2 server, then its first data batch is served
// `--batches` times followed by the end of the result:
//
//   fetch_bench --replay-from HOST:PORT --batches K [--mode ...] [--rowset N]
//               [--capture-query SQL] [--sasl-user U]
//
// The capture connection uses SASL PLAIN (user U, any password); the replay
// server speaks bare Thrift messages.

#include <dirent.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    std::string conn;
    std::string query = "SELECT * FROM seed.gen_10m";
    std::string mode = "bind";
    SQLULEN rowset = 10000;
    std::string replay_from;
    std::string capture_query = "SELECT * FROM seed.gen_10m LIMIT 20000";
    std::string sasl_user = "bench";
    long batches = 100;
    SQLLEN text_width = 48;
    int select1 = 0;
    int connects = 0;
    std::string connect_query;
    bool verify_checksums = false;
};

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "fetch_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string diag(SQLSMALLINT type, SQLHANDLE h) {
    SQLCHAR state[6] = {}, text[1024] = {};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    if (SQLGetDiagRec(type, h, 1, state, &native, text, sizeof text, &len) != SQL_SUCCESS) return "(no diagnostic)";
    return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(text);
}

// Per-column checksums, value for value the ones of the other contenders of
// bench/run-peers (bench/jdbc/Fetch.java, bench/peers/py_clients.py): the
// count of non-NULL values and the sum, wrapping at 64 bits, of
//   integers: the value;           DOUBLE / REAL: the value, as a double;
//   DECIMAL: the unscaled value at the column's scale;
//   DATE: days since 1970-01-01;   TIMESTAMP: microseconds since
//   1970-01-01 00:00:00 of the wall-clock value;
//   any other type: the length in characters of the value's text.
// They are computed over the bound buffers, one pass per column per fetched
// batch: arithmetic on the buffers' bytes, no formatting call per cell.
enum class kind { i64, i32, i16, i8, f64, f32, decimal, date, timestamp, text };

struct column {
    kind k = kind::text;
    SQLSMALLINT c_type = SQL_C_CHAR;
    SQLLEN width = 48;
    int scale = 0;
    long long count = 0;
    uint64_t isum = 0;
    double dsum = 0;
};

// Days from 1970-01-01 of a proleptic Gregorian date.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The unscaled value at `scale` of a decimal text ("-123.45"), modulo 2^64.
[[gnu::noinline]] uint64_t unscaled(const char* p, size_t n, int scale) {
    size_t i = 0;
    bool neg = false;
    if (i < n && (p[i] == '-' || p[i] == '+')) neg = p[i++] == '-';
    uint64_t v = 0;
    int frac = -1;
    for (; i < n; ++i) {
        const char ch = p[i];
        if (ch == '.' && frac < 0) {
            frac = 0;
            continue;
        }
        if (ch < '0' || ch > '9') die("decimal text not understood: " + std::string(p, n));
        if (frac >= 0 && ++frac > scale) {
            if (ch != '0') die("decimal text with more digits than its scale: " + std::string(p, n));
            continue;
        }
        v = v * 10 + static_cast<uint64_t>(ch - '0');
    }
    for (int f = frac < 0 ? 0 : frac; f < scale; ++f) v *= 10;
    return neg ? 0 - v : v;
}

// Characters of UTF-8 text: its bytes that do not continue a sequence.
long long utf8_chars(const unsigned char* p, size_t n) {
    long long c = 0;
    for (size_t i = 0; i < n; ++i) c += (p[i] & 0xC0) != 0x80;
    return c;
}

// Adds `n` values laid out `stride` bytes apart (with their indicators) to
// the column's checksum, one cell at a time. This is the definition the
// batch loops below must reproduce value for value (`--verify-checksums`
// runs both over every batch).
void add_values_per_cell(column& col, const unsigned char* data, const SQLLEN* ind, size_t n, size_t stride) {
    long long count = 0;
    uint64_t isum = 0;
    double dsum = col.dsum;
    for (size_t r = 0; r < n; ++r) {
        const SQLLEN len = ind[r];
        if (len == SQL_NULL_DATA) continue;
        ++count;
        const unsigned char* v = data + r * stride;
        switch (col.k) {
            case kind::i64: {
                int64_t x;
                std::memcpy(&x, v, 8);
                isum += static_cast<uint64_t>(x);
                break;
            }
            case kind::i32: {
                int32_t x;
                std::memcpy(&x, v, 4);
                isum += static_cast<uint64_t>(static_cast<int64_t>(x));
                break;
            }
            case kind::i16: {
                int16_t x;
                std::memcpy(&x, v, 2);
                isum += static_cast<uint64_t>(static_cast<int64_t>(x));
                break;
            }
            case kind::i8:
                isum += static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(v[0])));
                break;
            case kind::f64: {
                double x;
                std::memcpy(&x, v, 8);
                dsum += x;
                break;
            }
            case kind::f32: {
                float x;
                std::memcpy(&x, v, 4);
                dsum += static_cast<double>(x);
                break;
            }
            case kind::date: {
                SQL_DATE_STRUCT d;
                std::memcpy(&d, v, sizeof d);
                isum += static_cast<uint64_t>(days_from_civil(d.year, d.month, d.day));
                break;
            }
            case kind::timestamp: {
                SQL_TIMESTAMP_STRUCT t;
                std::memcpy(&t, v, sizeof t);
                const int64_t secs = days_from_civil(t.year, t.month, t.day) * 86400 + t.hour * 3600 +
                                     t.minute * 60 + t.second;
                isum += static_cast<uint64_t>(secs * 1000000 + static_cast<int64_t>(t.fraction / 1000));
                break;
            }
            case kind::decimal:
            case kind::text: {
                if (len == SQL_NO_TOTAL || len >= col.width)
                    die("a value is longer than its bound buffer (" + std::to_string(col.width - 1) +
                        " bytes)" + (col.k == kind::text ? ": raise --text-width" : ""));
                const auto bytes = static_cast<size_t>(len);
                if (col.k == kind::decimal)
                    isum += unscaled(reinterpret_cast<const char*>(v), bytes, col.scale);
                else
                    isum += static_cast<uint64_t>(utf8_chars(v, bytes));
                break;
            }
        }
    }
    col.count += count;
    col.isum += isum;
    col.dsum = dsum;
}

// The same checksums, one tight loop per kind over a batch: the kind is
// chosen once per column and batch, and each loop works on whole words.
// The word tricks read words in little-endian order.
static_assert(std::endian::native == std::endian::little, "the batch checksums read little-endian words");

template <typename T>
T load(const unsigned char* p) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

constexpr uint64_t ones_bytes = 0x0101010101010101ULL;
constexpr uint64_t high_bits = 0x8080808080808080ULL;

// How many of the eight bytes of `w` continue a UTF-8 sequence (10xxxxxx).
inline uint64_t continuation_bytes(uint64_t w) {
    const uint64_t marks = (w & ~(w << 1) & high_bits) >> 7;  // bit 0 of each such byte
    return (marks * ones_bytes) >> 56;
}

// Characters of the UTF-8 text p[0, n), eight bytes at a time. With
// `word_readable`, the eight bytes from p may be read even when n < 8.
inline uint64_t utf8_chars_words(const unsigned char* p, size_t n, bool word_readable) {
    if (n < 8) {
        if (word_readable) return n - continuation_bytes(load<uint64_t>(p) & ((uint64_t{1} << (8 * n)) - 1));
        return static_cast<uint64_t>(utf8_chars(p, n));
    }
    uint64_t continuing = 0;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) continuing += continuation_bytes(load<uint64_t>(p + i));
    // The last n - i bytes: the word that ends at the text's end, its earlier
    // bytes (already counted) shifted out.
    if (i < n) continuing += continuation_bytes(load<uint64_t>(p + n - 8) >> (8 * (8 - (n - i))));
    return n - continuing;
}

// 10^k modulo 2^64, k up to 38 (the largest decimal scale).
constexpr std::array<uint64_t, 39> pow10_wrapping = [] {
    std::array<uint64_t, 39> t{};
    uint64_t v = 1;
    for (auto& x : t) x = v, v *= 10;
    return t;
}();

// Eight ASCII digits less '0' each: `bad` gets the high bit of each byte
// that was not a digit (a byte below '0' borrows and sets its own high bit,
// one above '9' reaches it when 0x76 is added; a borrow or carry only
// arises next to a non-digit).
inline uint64_t less_zeros(uint64_t w, uint64_t& bad) {
    w -= 0x3030303030303030ULL;
    bad |= (w | (w + 0x7676767676767676ULL)) & high_bits;
    return w;
}

// The value of eight digits less '0' (see less_zeros), the first (most
// significant) in the lowest byte.
inline uint64_t eight_digits(uint64_t w) {
    w = w * 10 + (w >> 8);  // even bytes: the value of each pair of digits
    return ((w & 0x000000FF000000FFULL) * (100 + (1000000ULL << 32)) +
            ((w >> 16) & 0x000000FF000000FFULL) * (1 + (10000ULL << 32))) >>
           32;
}

// '0' in the bytes of a word below its top `d` bytes (d from 0 to 8).
constexpr std::array<uint64_t, 9> zeros_below = [] {
    std::array<uint64_t, 9> t{};
    for (size_t d = 0; d < 8; ++d) t[d] = 0x3030303030303030ULL >> (8 * d);
    return t;
}();

// The first `d` bytes (1 to 8) of `w` as the last ones of a word led by '0's.
inline uint64_t led_by_zeros(uint64_t w, size_t d) {
    return (w << (64 - 8 * d)) | zeros_below[d];
}

// The value modulo 2^64 of the digits p[0, n), eight at a time; `bad` gets
// a high bit for any byte that is not a digit. Reads the eight bytes from p
// also when n < 8 (those past n do not count).
inline uint64_t digit_run(const unsigned char* p, size_t n, uint64_t& bad) {
    uint64_t v = 0;
    size_t i = n % 8;
    if (i != 0) v = eight_digits(less_zeros(led_by_zeros(load<uint64_t>(p), i), bad));
    for (; i < n; i += 8) v = v * 100000000 + eight_digits(less_zeros(load<uint64_t>(p + i), bad));
    return v;
}

// `unscaled` at one scale with a fast path for the canonical text the
// driver writes: an optional '-', at least one digit and, for a scale above
// zero, a point followed by exactly `scale` digits. Any other text (a
// negative value of a scale equal to its precision, "-.5", has no digit
// before the point) goes to `unscaled`, which accepts or rejects it. `room`
// is the bytes readable from the start of each text (at least its length +
// 8 for the fast path). Both compute modulo 2^64, where int * 10^scale +
// fraction equals the digit-by-digit accumulation. `Fixed` is the scale when known at compile
// time (the common small ones), -1 when it is only known at run time.
template <int Fixed>
struct decimal_reader {
    int run_scale;
    size_t room;

    int scale() const { return Fixed >= 0 ? Fixed : run_scale; }
    bool canonical_scale() const { return scale() >= 0 && scale() < static_cast<int>(pow10_wrapping.size()); }
    // The point and the fraction.
    size_t tail() const { return scale() > 0 ? static_cast<size_t>(scale()) + 1 : 0; }
    // Texts of up to eight bytes after the sign are read as one word with
    // the text in its top bytes: the point (scale 1 to 6) is then at byte
    // 7 - scale; the bytes above it stay and those below move up one.
    unsigned point_shift() const { return scale() > 0 && scale() < 7 ? static_cast<unsigned>(8 * (7 - scale())) : 0; }
    uint64_t above_point() const { return ~uint64_t{0} << point_shift() << 8; }

    [[gnu::always_inline]] uint64_t operator()(const unsigned char* p, size_t n) const {
        const size_t neg = n > 0 && p[0] == '-';
        const size_t tail = this->tail();
        if (canonical_scale() && n + 8 <= room && n >= neg + 1 + tail) {
            const size_t m = n - neg;  // digits and point
            uint64_t bad = 0, v;
            if (m <= 8) {
                // m >= tail + 1, so a point here has a scale of 1 to 6.
                uint64_t w = load<uint64_t>(p + neg) << (64 - 8 * m);
                size_t digits = m;
                if (tail != 0) {
                    const unsigned at = point_shift();
                    const uint64_t above = above_point();
                    bad |= ((w >> at) & 0xFF) ^ '.';
                    w = (w & above) | ((w & ~(above | uint64_t{0xFF} << at)) << 8);  // zero in byte 0
                    digits = m - 1;
                }
                v = eight_digits(less_zeros(w | zeros_below[digits], bad));
            } else {
                bad |= tail != 0 && p[n - tail] != '.';
                v = digit_run(p + neg, m - tail, bad);
                if (tail != 0)
                    v = v * pow10_wrapping[static_cast<size_t>(scale())] + digit_run(p + n - tail + 1, tail - 1, bad);
            }
            if (bad == 0) return neg ? 0 - v : v;
        }
        return unscaled(reinterpret_cast<const char*>(p), n, scale());
    }
};

// f(reader) with the decimal_reader of `scale`, the scale a constant in it
// where it is a small one.
template <typename F>
decltype(auto) with_decimal_reader(int scale, size_t room, F&& f) {
    switch (scale) {
        case 0: return f(decimal_reader<0>{scale, room});
        case 1: return f(decimal_reader<1>{scale, room});
        case 2: return f(decimal_reader<2>{scale, room});
        case 3: return f(decimal_reader<3>{scale, room});
        case 4: return f(decimal_reader<4>{scale, room});
        case 5: return f(decimal_reader<5>{scale, room});
        case 6: return f(decimal_reader<6>{scale, room});
        default: return f(decimal_reader<-1>{scale, room});
    }
}

// The unscaled value of one decimal text, as the batch loop reads it.
uint64_t unscaled_fast(const unsigned char* p, size_t n, int scale, size_t room) {
    return with_decimal_reader(scale, room, [&](const auto& read) { return read(p, n); });
}

struct batch {
    const unsigned char* data;
    const SQLLEN* ind;
    size_t n;
    size_t stride;
};

template <typename T>
void add_integers(column& col, const batch& b) {
    long long count = 0;
    uint64_t isum = 0;
    auto cell = [&](size_t r, const unsigned char* v) {
        const bool present = b.ind[r] != SQL_NULL_DATA;
        count += present;
        isum += present ? static_cast<uint64_t>(static_cast<int64_t>(load<T>(v))) : 0;
    };
    if (b.stride == sizeof(T))  // the bound array: contiguous
        for (size_t r = 0; r < b.n; ++r) cell(r, b.data + r * sizeof(T));
    else
        for (size_t r = 0; r < b.n; ++r) cell(r, b.data + r * b.stride);
    col.count += count;
    col.isum += isum;
}

// Doubles are added in row order, as the reference does (no reassociation);
// a NULL adds -0.0, which leaves every double unchanged.
template <typename T>
void add_floats(column& col, const batch& b) {
    long long count = 0;
    double dsum = col.dsum;
    for (size_t r = 0; r < b.n; ++r) {
        const bool present = b.ind[r] != SQL_NULL_DATA;
        const double x = static_cast<double>(load<T>(b.data + r * b.stride));
        count += present;
        dsum += present ? x : -0.0;
    }
    col.count += count;
    col.dsum = dsum;
}

// Day numbers a month at a time: for every day d >= 1,
// days_from_civil(y, m, d) is days_from_civil(y, m, 1) + d - 1 (the day only
// adds to the day of the year, without wrapping), so a run of cells in the
// same month costs one call.
struct day_numbers {
    uint64_t month = ~uint64_t{0};  // year and month of `first`; matches none at the start
    int64_t first = 0;

    int64_t operator()(SQLSMALLINT y, SQLUSMALLINT m, SQLUSMALLINT d) {
        if (d == 0) return days_from_civil(y, m, d);
        const uint64_t key = uint64_t{static_cast<uint16_t>(y)} | uint64_t{m} << 16;
        if (key != month) month = key, first = days_from_civil(y, m, 1);
        return first + (d - 1);
    }
};

// The loop of every kind summed as integers: the non-NULL cells are counted
// and value(cell, its length indicator) of each is added.
template <typename Value>
void add_sums(column& col, const batch& b, const Value& value) {
    long long count = 0;
    uint64_t isum = 0;
    for (size_t r = 0; r < b.n; ++r) {
        const SQLLEN len = b.ind[r];
        if (len == SQL_NULL_DATA) continue;
        ++count;
        isum += value(b.data + r * b.stride, len);
    }
    col.count += count;
    col.isum += isum;
}

void add_dates(column& col, const batch& b) {
    day_numbers days;
    add_sums(col, b, [&](const unsigned char* v, SQLLEN) {
        const auto d = load<SQL_DATE_STRUCT>(v);
        return static_cast<uint64_t>(days(d.year, d.month, d.day));
    });
}

void add_timestamps(column& col, const batch& b) {
    day_numbers days;
    add_sums(col, b, [&](const unsigned char* v, SQLLEN) {
        const auto t = load<SQL_TIMESTAMP_STRUCT>(v);
        // (days * 86400 + s) * 10^6 + us taken apart modulo 2^64.
        const auto day_us = static_cast<uint64_t>(days(t.year, t.month, t.day)) * 86400000000ULL;
        const auto time_s = static_cast<uint64_t>(t.hour * 3600 + t.minute * 60 + t.second);
        return day_us + time_s * 1000000 + t.fraction / 1000;
    });
}

// The byte length of a text cell; dies when the value did not fit.
[[noreturn, gnu::cold, gnu::noinline]] void value_too_long(const column& col) {
    die("a value is longer than its bound buffer (" + std::to_string(col.width - 1) + " bytes)" +
        (col.k == kind::text ? ": raise --text-width" : ""));
}

inline size_t text_length(const column& col, SQLLEN len) {
    if (len < 0 || len >= col.width) value_too_long(col);
    return static_cast<size_t>(len);
}

template <typename Reader>
void add_decimals(column& col, const batch& b, const Reader& read) {
    add_sums(col, b, [&](const unsigned char* v, SQLLEN len) { return read(v, text_length(col, len)); });
}

void add_texts(column& col, const batch& b) {
    const bool word_readable = col.width >= 8;
    add_sums(col, b, [&](const unsigned char* v, SQLLEN len) {
        return static_cast<uint64_t>(utf8_chars_words(v, text_length(col, len), word_readable));
    });
}

// Adds a batch to the column's checksum: `add_values_per_cell`, one loop per
// kind.
void add_values(column& col, const unsigned char* data, const SQLLEN* ind, size_t n, size_t stride) {
    const batch b{data, ind, n, stride};
    switch (col.k) {
        case kind::i64: return add_integers<int64_t>(col, b);
        case kind::i32: return add_integers<int32_t>(col, b);
        case kind::i16: return add_integers<int16_t>(col, b);
        case kind::i8: return add_integers<signed char>(col, b);
        case kind::f64: return add_floats<double>(col, b);
        case kind::f32: return add_floats<float>(col, b);
        case kind::date: return add_dates(col, b);
        case kind::timestamp: return add_timestamps(col, b);
        case kind::decimal:
            return with_decimal_reader(col.scale, static_cast<size_t>(col.width),
                                       [&](const auto& read) { add_decimals(col, b, read); });
        case kind::text: return add_texts(col, b);
    }
}

// --verify-checksums: every batch also goes through `add_values_per_cell`,
// and the first difference ends the run.
struct checker {
    bool verify = false;
    long long batches = 0;
    long long cells = 0;

    // Adds the batch of rows first_row + 1 to first_row + n of column index + 1.
    void add(column& col, size_t index, long long first_row, const unsigned char* data, const SQLLEN* ind, size_t n,
             size_t stride) {
        if (!verify) return add_values(col, data, ind, n, stride);
        column ref = col;
        add_values_per_cell(ref, data, ind, n, stride);
        add_values(col, data, ind, n, stride);
        ++batches;
        cells += static_cast<long long>(n);
        if (ref.count != col.count || ref.isum != col.isum ||
            std::bit_cast<uint64_t>(ref.dsum) != std::bit_cast<uint64_t>(col.dsum)) {
            char buf[256];
            std::snprintf(buf, sizeof buf,
                          "column %zu, rows %lld to %lld: count %lld sum %llu dsum %.17g, per cell: count %lld "
                          "sum %llu dsum %.17g",
                          index + 1, first_row + 1, first_row + static_cast<long long>(n), col.count,
                          static_cast<unsigned long long>(col.isum), col.dsum, ref.count,
                          static_cast<unsigned long long>(ref.isum), ref.dsum);
            die(std::string("the batch checksums differ from the per-cell ones: ") + buf);
        }
    }
};

// Part of --verify-checksums: the word routines and the day numbers against
// the per-cell ones over generated values the queries may not hold
// (multi-byte UTF-8, any byte, decimals of every length and scale,
// non-canonical decimal texts, any date), with arbitrary bytes after each
// text.
void verify_word_routines() {
    std::mt19937_64 rng(20261222);
    unsigned char buf[64];
    auto fill = [&] {
        for (auto& c : buf) c = static_cast<unsigned char>(rng());
    };
    long long cases = 0;
    for (int round = 0; round < 20000; ++round) {
        for (size_t n = 0; n <= 48; ++n) {
            fill();
            const auto want = static_cast<uint64_t>(utf8_chars(buf, n));
            for (const bool word_readable : {false, true})
                if (utf8_chars_words(buf, n, word_readable) != want)
                    die("utf8_chars_words differs from utf8_chars at " + std::to_string(n) + " bytes");
            ++cases;
        }
    }
    const char* shapes[] = {"0", "-0", "0.00", "-0.00", "+1.5", "1.5", "1", ".5", "-.5", "1.500", "00012.30",
                            "-", "", "1.", "-1.", "18446744073709551616", "-99999999999999999999999999999999999999",
                            "123456789012345678901234567890.12345678"};
    for (const char* s : shapes)
        for (int scale = 0; scale <= 38; ++scale) {
            const size_t n = std::strlen(s);
            // Only texts the general parser accepts (it dies on the others).
            bool accepted = true;
            if (const char* point = std::strchr(s, '.'); point != nullptr)
                for (const char* q = point + 1; q < s + n; ++q)
                    accepted = accepted && (q - point <= scale || *q == '0');
            if (!accepted) continue;
            fill();
            std::memcpy(buf, s, n);
            if (unscaled_fast(buf, n, scale, sizeof buf) != unscaled(s, n, scale))
                die(std::string("unscaled_fast differs from unscaled on \"") + s + "\" at scale " +
                    std::to_string(scale));
            ++cases;
        }
    for (int round = 0; round < 200000; ++round) {
        // Canonical texts of up to 56 bytes: sign, digits, point, `scale` digits.
        const int scale = static_cast<int>(rng() % 39);
        const size_t int_digits = 1 + rng() % (56 - 2 - static_cast<size_t>(scale));
        fill();
        size_t n = 0;
        if (rng() % 2) buf[n++] = '-';
        for (size_t i = 0; i < int_digits; ++i) buf[n++] = static_cast<unsigned char>('0' + rng() % 10);
        if (scale > 0) buf[n++] = '.';
        for (int i = 0; i < scale; ++i) buf[n++] = static_cast<unsigned char>('0' + rng() % 10);
        const char* text = reinterpret_cast<const char*>(buf);
        if (unscaled_fast(buf, n, scale, sizeof buf) != unscaled(text, n, scale))
            die("unscaled_fast differs from unscaled on \"" + std::string(text, n) + "\" at scale " +
                std::to_string(scale));
        ++cases;
    }
    // Day numbers: runs of dates in one month, any year, month and day.
    day_numbers days;
    for (int round = 0; round < 200000; ++round) {
        const auto y = static_cast<SQLSMALLINT>(rng() % 3 ? 1900 + rng() % 200 : rng());
        const auto m = static_cast<SQLUSMALLINT>(rng() % 8 ? rng() % 14 : rng());
        for (int i = 0; i < 4; ++i) {
            const auto d = static_cast<SQLUSMALLINT>(rng() % 8 ? rng() % 33 : rng());
            if (days(y, m, d) != days_from_civil(y, m, d))
                die("day_numbers differs from days_from_civil at " + std::to_string(y) + "-" + std::to_string(m) +
                    "-" + std::to_string(d));
            ++cases;
        }
    }
    std::fprintf(stderr, "fetch_bench: word routines agree with the per-character ones on %lld generated values\n",
                 cases);
}

std::string checksums_json(const std::vector<column>& cols) {
    std::string out = "[";
    char buf[64];
    for (size_t i = 0; i < cols.size(); ++i) {
        const column& c = cols[i];
        if (c.k == kind::f64 || c.k == kind::f32)
            std::snprintf(buf, sizeof buf, "[%lld,\"%.17g\"]", c.count, c.dsum);
        else
            std::snprintf(buf, sizeof buf, "[%lld,%lld]", c.count, static_cast<long long>(c.isum));
        out += (i ? "," : "") + std::string(buf);
    }
    return out + "]";
}

// The C type, element width and checksum kind each SQL type is read as.
column column_of(SQLSMALLINT sql, SQLSMALLINT digits, SQLLEN text_width) {
    column c;
    c.width = text_width;
    switch (sql) {
        case SQL_BIGINT: c.k = kind::i64, c.c_type = SQL_C_SBIGINT, c.width = 8; break;
        case SQL_INTEGER: c.k = kind::i32, c.c_type = SQL_C_SLONG, c.width = 4; break;
        case SQL_SMALLINT: c.k = kind::i16, c.c_type = SQL_C_SSHORT, c.width = 2; break;
        case SQL_TINYINT: c.k = kind::i8, c.c_type = SQL_C_STINYINT, c.width = 1; break;
        case SQL_DOUBLE:
        case SQL_FLOAT: c.k = kind::f64, c.c_type = SQL_C_DOUBLE, c.width = 8; break;
        case SQL_REAL: c.k = kind::f32, c.c_type = SQL_C_FLOAT, c.width = 4; break;
        case SQL_DECIMAL:
        case SQL_NUMERIC:  // up to 38 digits, sign, point
            c.k = kind::decimal, c.scale = digits, c.width = 48;
            break;
        case SQL_TYPE_DATE:
            c.k = kind::date, c.c_type = SQL_C_TYPE_DATE, c.width = static_cast<SQLLEN>(sizeof(SQL_DATE_STRUCT));
            break;
        case SQL_TYPE_TIMESTAMP:
            c.k = kind::timestamp, c.c_type = SQL_C_TYPE_TIMESTAMP,
            c.width = static_cast<SQLLEN>(sizeof(SQL_TIMESTAMP_STRUCT));
            break;
        default: break;
    }
    return c;
}

struct result {
    long long rows = 0;
    long long cells = 0;
    double seconds = 0;
    double first_row_s = 0;
    double checksum_s = 0;
    std::string checksums;
};

using clock_type = std::chrono::steady_clock;

double since(clock_type::time_point t0) {
    return std::chrono::duration<double>(clock_type::now() - t0).count();
}

SQLHENV make_env() {
    SQLHENV env;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    return env;
}

SQLHDBC connect(SQLHENV env, const std::string& conn_str) {
    SQLHDBC dbc;
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string cs = conn_str;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT)))
        die("connect: " + diag(SQL_HANDLE_DBC, dbc));
    return dbc;
}

void disconnect(SQLHDBC dbc) {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
}

// Runs the query and reads every row; the connection is opened and closed
// around it. The seconds run from the execute to the last fetch and include
// the checksums (checksum_s of them, bound mode only).
result run(const std::string& conn_str, const std::string& query, const std::string& mode, SQLULEN rowset,
           SQLLEN text_width, checker& sums) {
    SQLHENV env = make_env();
    SQLHDBC dbc = connect(env, conn_str);
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    const auto t0 = clock_type::now();
    if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.c_str())), SQL_NTS)))
        die("execute: " + diag(SQL_HANDLE_STMT, st));
    SQLSMALLINT ncols = 0;
    SQLNumResultCols(st, &ncols);
    std::vector<column> cols;
    for (SQLSMALLINT c = 1; c <= ncols; ++c) {
        SQLSMALLINT type = 0, digits = 0;
        SQLDescribeCol(st, static_cast<SQLUSMALLINT>(c), nullptr, 0, nullptr, &type, nullptr, &digits, nullptr);
        cols.push_back(column_of(type, digits, text_width));
    }
    result r;
    bool first = true;
    if (mode == "bind") {
        SQLULEN fetched = 0;
        SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(rowset), 0);
        SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
        std::vector<std::vector<unsigned char>> data(cols.size());
        std::vector<std::vector<SQLLEN>> ind(cols.size());
        for (size_t c = 0; c < cols.size(); ++c) {
            data[c].resize(static_cast<size_t>(cols[c].width) * rowset);
            ind[c].resize(rowset);
            SQLBindCol(st, static_cast<SQLUSMALLINT>(c + 1), cols[c].c_type, data[c].data(), cols[c].width,
                       ind[c].data());
        }
        SQLRETURN rc;
        while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            const auto t1 = clock_type::now();
            if (first) r.first_row_s = std::chrono::duration<double>(t1 - t0).count(), first = false;
            r.rows += static_cast<long long>(fetched);
            for (size_t c = 0; c < cols.size(); ++c)
                sums.add(cols[c], c, r.rows - static_cast<long long>(fetched), data[c].data(), ind[c].data(), fetched,
                         static_cast<size_t>(cols[c].width));
            r.checksum_s += since(t1);
        }
        if (rc != SQL_NO_DATA) die("fetch: " + diag(SQL_HANDLE_STMT, st));
    } else {
        std::vector<unsigned char> buf(static_cast<size_t>(std::max<SQLLEN>(text_width, 64)));
        SQLLEN ind = 0;
        SQLRETURN rc;
        while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            if (first) r.first_row_s = since(t0), first = false;
            for (size_t c = 0; c < cols.size(); ++c) {
                column& col = cols[c];
                const auto cn = static_cast<SQLUSMALLINT>(c + 1);
                SQLRETURN g = SQLGetData(st, cn, col.c_type, buf.data(), col.width, &ind);
                if (g == SQL_SUCCESS_WITH_INFO && col.k == kind::text && ind != SQL_NULL_DATA) {
                    // Text longer than the buffer comes in parts.
                    long long chars = 0;
                    while (g == SQL_SUCCESS_WITH_INFO) {
                        const bool more = ind == SQL_NO_TOTAL || ind >= col.width;
                        chars += utf8_chars(buf.data(), more ? static_cast<size_t>(col.width - 1)
                                                             : static_cast<size_t>(ind));
                        if (!more) break;
                        g = SQLGetData(st, cn, col.c_type, buf.data(), col.width, &ind);
                        if (g == SQL_SUCCESS) chars += utf8_chars(buf.data(), static_cast<size_t>(ind));
                    }
                    ++col.count;
                    col.isum += static_cast<uint64_t>(chars);
                    continue;
                }
                if (!SQL_SUCCEEDED(g)) die("SQLGetData: " + diag(SQL_HANDLE_STMT, st));
                sums.add(col, c, r.rows, buf.data(), &ind, 1, 0);
            }
            ++r.rows;
        }
        if (rc != SQL_NO_DATA) die("fetch: " + diag(SQL_HANDLE_STMT, st));
    }
    r.seconds = since(t0);
    if (first) r.first_row_s = r.seconds;
    r.cells = r.rows * ncols;
    r.checksums = checksums_json(cols);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    disconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return r;
}

// One SELECT 1 round trip on an open connection: execute, fetch the row,
// close the cursor.
void select_one(SQLHDBC dbc) {
    SQLHSTMT st;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT 1")), SQL_NTS)))
        die("SELECT 1: " + diag(SQL_HANDLE_STMT, st));
    SQLINTEGER v = 0;
    SQLLEN ind = 0;
    if (SQLFetch(st) != SQL_SUCCESS || !SQL_SUCCEEDED(SQLGetData(st, 1, SQL_C_SLONG, &v, 0, &ind)) || v != 1)
        die("SELECT 1 did not return 1: " + diag(SQL_HANDLE_STMT, st));
    SQLFreeHandle(SQL_HANDLE_STMT, st);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The median of n SELECT 1 round trips on one connection (after three
// unmeasured ones), and of n connect + SELECT 1 + disconnect.
int run_select1(const std::string& conn_str, int n) {
    SQLHENV env = make_env();
    std::vector<double> warm, cold;
    SQLHDBC dbc = connect(env, conn_str);
    for (int i = 0; i < n + 3; ++i) {
        const auto t0 = clock_type::now();
        select_one(dbc);
        if (i >= 3) warm.push_back(since(t0));
    }
    disconnect(dbc);
    for (int i = 0; i < n; ++i) {
        const auto t0 = clock_type::now();
        dbc = connect(env, conn_str);
        select_one(dbc);
        disconnect(dbc);
        cold.push_back(since(t0));
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    std::printf("mode=select1 rounds=%d select1_s=%.6f select1_connect_s=%.6f\n", n, median(warm), median(cold));
    return 0;
}

// Open descriptors, threads and resident kilobytes of this process.
struct process_use {
    long fds = 0, threads = 0, rss_kb = 0;
};

process_use process_now() {
    process_use u;
    for (const char* dir : {"/proc/self/fd", "/proc/self/task"}) {
        long n = 0;
        if (DIR* d = opendir(dir)) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') ++n;
            closedir(d);
        }
        (dir[11] == 'f' ? u.fds : u.threads) = n;
    }
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    u.rss_kb = resident * (sysconf(_SC_PAGESIZE) / 1024);
    return u;
}

int run_connects(const std::string& conn_str, int n, const std::string& query) {
    auto round = [&] {
        SQLHENV env = make_env();
        SQLHDBC dbc = connect(env, conn_str);
        if (!query.empty()) {
            SQLHSTMT st;
            SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
            if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.c_str())), SQL_NTS)))
                die("query: " + diag(SQL_HANDLE_STMT, st));
            SQLRETURN rc;
            while ((rc = SQLFetch(st)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO) {
            }
            if (rc != SQL_NO_DATA) die("fetch: " + diag(SQL_HANDLE_STMT, st));
            SQLFreeHandle(SQL_HANDLE_STMT, st);
        }
        disconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_ENV, env);
    };
    for (int i = 0; i < 5; ++i) round();
    const process_use before = process_now();
    const auto t0 = clock_type::now();
    for (int i = 0; i < n; ++i) round();
    const double s = since(t0);
    const process_use after = process_now();
    std::printf("mode=connects rounds=%d seconds=%.3f connects_per_s=%.1f fds=%ld->%ld threads=%ld->%ld "
                "rss_kb=%ld->%ld\n",
                n, s, n / s, before.fds, after.fds, before.threads, after.threads, before.rss_kb, after.rss_kb);
    return 0;
}

std::string repo_dir() {
    const char* s = std::getenv("ZYL_SOURCE_DIR");
    return s != nullptr ? s : ZYL_SOURCE_DIR;
}

// Starts the scriptable server; returns its pid and port.
pid_t start_hs2server(const std::vector<std::string>& args, const std::string& port_file, int* port) {
    std::remove(port_file.c_str());
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    for (int i = 0; i < 600; ++i) {
        std::ifstream in(port_file);
        if (in >> *port) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    kill(pid, SIGTERM);
    die("the scriptable HiveServer2 server did not start");
}

void stop(pid_t pid) {
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

std::string json_text(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// Captures the replies of the capture query, then writes a scenario that
// serves its metadata once and its first data batch `batches` times.
std::string prepare_replay(const options& o, const std::string& dir, const std::string& driver) {
    const std::string python = repo_dir() + "/.venv/bin/python";
    const std::string server = repo_dir() + "/tests/hs2server/hs2server.py";
    const std::string capture = dir + "/capture.jsonl";
    std::remove(capture.c_str());
    int port = 0;
    const pid_t pid = start_hs2server({python, server, "--capture", o.replay_from, "--capture-out", capture,
                                       "--transport", "sasl", "--port", "0", "--port-file", dir + "/capture.port"},
                                      dir + "/capture.port", &port);
    const std::string cs = "DRIVER={" + driver + "};Host=127.0.0.1;Port=" + std::to_string(port) +
                           ";AuthMech=PLAIN;UID=" + o.sasl_user + ";PWD=unused";
    checker sums;
    const result cap = run(cs, o.capture_query, "bind", 10000, o.text_width, sums);
    stop(pid);
    std::fprintf(stderr, "captured %lld rows of: %s\n", cap.rows, o.capture_query.c_str());
    std::ifstream in(capture);
    std::string line, metadata, batch;
    while (std::getline(in, line)) {
        if (line.find("\"GetResultSetMetadata\"") != std::string::npos && metadata.empty()) metadata = line;
        // The first FetchResults reply is the one with the rows.
        if (line.find("\"FetchResults\"") != std::string::npos && batch.empty()) batch = line;
    }
    if (metadata.empty() || batch.empty()) die("the capture holds no metadata or no FetchResults reply");
    batch.insert(batch.rfind('}'), ", \"times\": " + std::to_string(o.batches));
    const std::string scenario = dir + "/replay.json";
    std::ofstream out(scenario);
    out << "{\"methods\": {\"GetResultSetMetadata\": " << metadata << ", \"FetchResults\": [" << batch
        << ", {\"rows\": []}]}}\n";
    (void)json_text;
    return scenario;
}

long peak_rss_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) die("missing value for " + a);
            return argv[++i];
        };
        if (a == "--conn") o.conn = next();
        else if (a == "--query") o.query = next();
        else if (a == "--mode") o.mode = next();
        else if (a == "--rowset") o.rowset = std::stoul(next());
        else if (a == "--replay-from") o.replay_from = next();
        else if (a == "--capture-query") o.capture_query = next();
        else if (a == "--batches") o.batches = std::stol(next());
        else if (a == "--sasl-user") o.sasl_user = next();
        else if (a == "--text-width") o.text_width = static_cast<SQLLEN>(std::stol(next()));
        else if (a == "--select1") o.select1 = std::stoi(next());
        else if (a == "--connects") o.connects = std::stoi(next());
        else if (a == "--connect-query") o.connect_query = next();
        else if (a == "--verify-checksums") o.verify_checksums = true;
        else die("unknown option " + a);
    }
    if (o.mode != "bind" && o.mode != "getdata") die("--mode is bind or getdata");
    if (o.text_width < 2) die("--text-width is at least 2");
    if (o.select1 > 0) {
        if (o.conn.empty()) die("--select1 needs --conn");
        return run_select1(o.conn, o.select1);
    }
    if (o.connects > 0) {
        if (o.conn.empty()) die("--connects needs --conn");
        return run_connects(o.conn, o.connects, o.connect_query);
    }
    const std::string driver = ZYL_DRIVER_PATH;
    pid_t replay_pid = 0;
    std::string conn = o.conn;
    std::string query = o.query;
    if (!o.replay_from.empty()) {
        char tmpl[] = "/tmp/zyl-fetch-bench-XXXXXX";
        const char* dir = mkdtemp(tmpl);
        if (dir == nullptr) die("mkdtemp");
        const std::string scenario = prepare_replay(o, dir, driver);
        int port = 0;
        replay_pid = start_hs2server({repo_dir() + "/.venv/bin/python", repo_dir() + "/tests/hs2server/hs2server.py",
                                      "--scenario", scenario, "--transport", "unframed", "--port", "0",
                                      "--port-file", std::string(dir) + "/replay.port"},
                                     std::string(dir) + "/replay.port", &port);
        conn = "DRIVER={" + driver + "};Host=127.0.0.1;Port=" + std::to_string(port);
        query = "SELECT replayed";
    }
    if (conn.empty()) die("--conn or --replay-from is required");
    checker sums;
    sums.verify = o.verify_checksums;
    if (sums.verify) verify_word_routines();
    const long rss_before = peak_rss_kb();
    const result r = run(conn, query, o.mode, o.rowset, o.text_width, sums);
    if (replay_pid != 0) stop(replay_pid);
    if (sums.verify)
        std::fprintf(stderr, "fetch_bench: batch checksums equal the per-cell ones after each of %lld column batches "
                     "(%lld cells)\n", sums.batches, sums.cells);
    std::printf("mode=%s rowset=%lu rows=%lld cells=%lld seconds=%.6f first_row_s=%.6f rows_per_s=%.0f "
                "cells_per_s=%.0f peak_rss_kb=%ld rss_before_query_kb=%ld checksum_s=%.6f checksums=%s\n",
                o.mode.c_str(), static_cast<unsigned long>(o.rowset), r.rows, r.cells, r.seconds, r.first_row_s,
                static_cast<double>(r.rows) / r.seconds, static_cast<double>(r.cells) / r.seconds, peak_rss_kb(),
                rss_before, o.mode == "bind" ? r.checksum_s : 0.0, r.checksums.c_str());
    return 0;
}
