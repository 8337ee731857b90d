// Per-cell cost of converting result text into C types, with plain C-library
// baselines over the same texts. Each iteration converts one cell; the cells
// cycle through a table of varied values so branch prediction sees realistic
// input.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "utils/type_converter.h"

namespace {

// The loops wrap their index with & (CELLS - 1), which works for a power of two only: 4095 is
// followed by 0. It must also stay a multiple of the 256-cell runs in column_loop.
constexpr size_t CELLS = 4096;  // a power of two

std::vector<std::string> make_texts(std::string (*gen)(std::mt19937&)) {
    // The fixed seed gives the same texts on every run of the program, so timings of two runs are
    // over equal input.
    std::mt19937 rng(42);
    std::vector<std::string> v;
    v.reserve(CELLS);
    for (size_t i = 0; i < CELLS; ++i) v.push_back(gen(rng));
    return v;
}

std::string int32_text(std::mt19937& rng) {
    const int digits = 1 + static_cast<int>(rng() % 9);
    int64_t v = rng() % 1000000000;
    // Drops digits to vary the length: with digits = 3, 123456789 is divided six times and becomes
    // 123. Nine digits at most keep the value inside 32 bits with either sign.
    for (int d = digits; d < 9; ++d) v /= 10;
    return std::to_string(rng() & 1 ? -v : v);
}

std::string int64_text(std::mt19937& rng) {
    // Two 32-bit draws form 64 bits, and the shift by 0 to 39 spreads the magnitudes from short to
    // full length.
    const uint64_t v = (static_cast<uint64_t>(rng()) << 32 | rng()) >> (rng() % 40);
    // The extra shift clears the top bit, so the value fits a signed 64-bit integer and can be
    // negated without overflow.
    const int64_t s = static_cast<int64_t>(v >> 1);
    return std::to_string(rng() & 1 ? -s : s);
}

std::string double_text(std::mt19937& rng) {
    char buf[64];
    const double v = static_cast<double>(rng() % 100000000) / std::pow(10.0, rng() % 8);
    // Prints 0 to 6 decimals and no exponent: 12345678 / 10^3 with two decimals gives "12345.68".
    // Small values may round to "0.00" or "-0.00".
    std::snprintf(buf, sizeof buf, "%.*f", static_cast<int>(rng() % 7), rng() & 1 ? -v : v);
    return buf;
}

std::string timestamp_text(std::mt19937& rng) {
    char buf[64];
    auto r = [&rng](unsigned n) { return static_cast<unsigned>(rng() % n); };
    // Days stop at 28 so that the date exists in every month; the fraction is padded to six
    // digits.
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%06u", 1970 + r(100), 1 + r(12),
                  1 + r(28), r(24), r(60), r(60), r(1000000));
    return buf;
}

std::string decimal_text(std::mt19937& rng) {
    char buf[64];
    // At most "9999999.99", 10 characters, so neither the 64-byte nor the 48-byte character target
    // truncates it.
    std::snprintf(buf, sizeof buf, "%u.%02u", static_cast<unsigned>(rng() % 10000000),
                  static_cast<unsigned>(rng() % 100));
    return buf;
}

std::string ascii_text(std::mt19937& rng) {
    // 16 to 47 letters, one byte each in UTF-8 and one unit each in UTF-16.
    std::string s(16 + rng() % 32, ' ');
    for (char& c : s) c = static_cast<char>('a' + rng() % 26);
    return s;
}

// Words of Latin with accents, Cyrillic, CJK and emoji: each word in one
// script, as in real multilingual text.
std::string mixed_words(std::mt19937& rng) {
    static const char* const scripts[][3] = {
        {"a", "\xc3\xa9", "r"},                            // Latin, accented
        {"\xd0\x96", "\xd0\xb8", "\xd0\xbb"},              // Cyrillic
        {"\xe4\xb8\xad", "\xe6\x96\x87", "\xe5\xad\x97"},  // CJK
        {"\xf0\x9f\x98\x80", "\xf0\x9f\x8e\x89", "!"},     // emoji
    };
    std::string s;
    const size_t words = 3 + rng() % 4;
    for (size_t w = 0; w < words; ++w) {
        // The script is drawn once per word, so the length of the UTF-8 sequences changes mostly
        // between words and not inside them.
        const auto& script = scripts[rng() % 4];
        const size_t letters = 3 + rng() % 6;
        for (size_t i = 0; i < letters; ++i) s += script[rng() % 3];
        s += ' ';
    }
    return s;
}

// Every character from another script: the worst case for the decoder's
// branches.
std::string mixed_chars(std::mt19937& rng) {
    // The pieces cover UTF-8 sequences of one to four bytes; the four-byte one becomes a surrogate
    // pair in UTF-16.
    static const char* const pieces[] = {
        "ab", "\xc3\xa9", "\xd0\x96", "\xe4\xb8\xad", "\xe3\x81\x82", "\xf0\x9f\x98\x80", "x", " "};
    std::string s;
    const size_t n = 8 + rng() % 16;
    for (size_t i = 0; i < n; ++i) s += pieces[rng() % 8];
    return s;
}

// Each generator gets a table of its own, built on first use. A conversion and its baseline that
// name the same generator therefore read the very same strings.
template <std::string (*Gen)(std::mt19937&)>
const std::vector<std::string>& texts() {
    static const std::vector<std::string> v = make_texts(Gen);
    return v;
}

void convert_loop(benchmark::State& state, const std::vector<std::string>& cells, spark_type type,
                  SQLSMALLINT c_type, SQLLEN buffer_length) {
    // Must hold the largest buffer_length passed below, 1024 bytes; the alignment suits the C
    // structures and integers written into it.
    alignas(16) unsigned char out[1024];
    SQLLEN len = 0;
    int outcome = 0;
    size_t i = 0;
    size_t bytes = 0;
    for (auto _ : state) {
        const std::string& t = cells[i++ & (CELLS - 1)];
        // Lengths differ from cell to cell, so the bytes are summed as they are read instead of
        // multiplied out at the end.
        bytes += t.size();
        convert_value_ex(type, t.c_str(), static_cast<SQLLEN>(t.size()), c_type, out, buffer_length,
                         &len, &outcome);
        // Without these two the optimiser could drop work whose results nobody reads.
        benchmark::DoNotOptimize(out);
        benchmark::DoNotOptimize(len);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_slong(benchmark::State& s) {
    // The buffer length is 0 for the fixed-width C types, whose size follows from the type; the
    // character targets below pass a real one.
    convert_loop(s, texts<int32_text>(), SPARK_TYPE_INT, SQL_C_SLONG, 0);
}
void BM_sbigint(benchmark::State& s) {
    convert_loop(s, texts<int64_text>(), SPARK_TYPE_BIGINT, SQL_C_SBIGINT, 0);
}
void BM_double(benchmark::State& s) {
    convert_loop(s, texts<double_text>(), SPARK_TYPE_DOUBLE, SQL_C_DOUBLE, 0);
}
void BM_timestamp(benchmark::State& s) {
    convert_loop(s, texts<timestamp_text>(), SPARK_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP, 0);
}
void BM_decimal_to_char(benchmark::State& s) {
    convert_loop(s, texts<decimal_text>(), SPARK_TYPE_DECIMAL, SQL_C_CHAR, 64);
}
void BM_wchar_ascii(benchmark::State& s) {
    convert_loop(s, texts<ascii_text>(), SPARK_TYPE_STRING, SQL_C_WCHAR, 1024);
}
void BM_wchar_mixed_words(benchmark::State& s) {
    // The longest text here is 6 words of 8 emoji and a space, 102 UTF-16 units or 204 bytes, so
    // 1024 bytes never truncate.
    convert_loop(s, texts<mixed_words>(), SPARK_TYPE_STRING, SQL_C_WCHAR, 1024);
}
void BM_wchar_mixed_chars(benchmark::State& s) {
    convert_loop(s, texts<mixed_chars>(), SPARK_TYPE_STRING, SQL_C_WCHAR, 1024);
}

// Column runs as the bound fetch converts them: 256 cells of one column
// per call, into a column-wise array with indicators. Reported per cell.
std::string date_text(std::mt19937& rng) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02u", 1970 + static_cast<unsigned>(rng() % 100),
                  1 + static_cast<unsigned>(rng() % 12), 1 + static_cast<unsigned>(rng() % 28));
    return buf;
}

void column_loop(benchmark::State& state, const std::vector<std::string>& cells, spark_type type,
                 SQLSMALLINT c_type, SQLLEN width, bool char_by_length) {
    constexpr size_t RUN = 256;
    // Pointers and lengths are gathered before timing starts; they point into the static table,
    // which outlives the loop.
    std::vector<const char*> texts(CELLS);
    std::vector<int64_t> lengths(CELLS);
    for (size_t i = 0; i < CELLS; ++i) {
        texts[i] = cells[i].c_str();
        lengths[i] = static_cast<int64_t>(cells[i].size());
    }
    conv_column_plan plan;
    // One plan serves all runs, so choosing the conversion is not part of the time per cell.
    conv_column_plan_init(&plan, type, c_type, width, char_by_length);
    // Cells are packed: width is both the size of a cell and the stride passed to conv_column.
    std::vector<char> target(RUN * static_cast<size_t>(width));
    std::vector<SQLLEN> ind(RUN);
    uint8_t flags[RUN];
    size_t at = 0;
    for (auto _ : state) {
        // The flags start from zero for each run, as they do in the cursor's runs.
        std::memset(flags, 0, sizeof flags);
        conv_column(&plan, texts.data() + at, lengths.data() + at, RUN, target.data(), width,
                    reinterpret_cast<char*>(ind.data()), sizeof(SQLLEN), flags);
        // Steps through 16 different runs: after the one at 3840 the sum is 4096 and the mask
        // brings it back to 0, so a run never reads past the table.
        at = (at + RUN) & (CELLS - 1);
        benchmark::DoNotOptimize(target.data());
        benchmark::DoNotOptimize(flags);
    }
    // An item is one cell, so the rate can be set against the single-cell benchmarks, where an
    // iteration is one cell.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * RUN));
}

void BM_column_sbigint(benchmark::State& s) {
    column_loop(s, texts<int64_text>(), SPARK_TYPE_BIGINT, SQL_C_SBIGINT, 8, false);
}
void BM_column_double(benchmark::State& s) {
    column_loop(s, texts<double_text>(), SPARK_TYPE_DOUBLE, SQL_C_DOUBLE, 8, false);
}
void BM_column_date(benchmark::State& s) {
    // 6 is the size of SQL_DATE_STRUCT, three 16-bit fields; the 16 for timestamps is six such
    // fields and a 32-bit fraction.
    column_loop(s, texts<date_text>(), SPARK_TYPE_DATE, SQL_C_TYPE_DATE, 6, false);
}
void BM_column_timestamp(benchmark::State& s) {
    column_loop(s, texts<timestamp_text>(), SPARK_TYPE_TIMESTAMP, SQL_C_TYPE_TIMESTAMP, 16, false);
}
void BM_column_decimal_to_char(benchmark::State& s) {
    // The one column run with a character target, and the one that passes true for char_by_length.
    column_loop(s, texts<decimal_text>(), SPARK_TYPE_DECIMAL, SQL_C_CHAR, 48, true);
}

// Long texts: the character copies should run at memory speed.
void BM_long_char(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'q');
    // The extra byte is for the terminator, so the whole text fits and the full copy is measured.
    std::vector<char> out(text.size() + 1);
    SQLLEN len = 0;
    int outcome = 0;
    for (auto _ : state) {
        convert_value_ex(SPARK_TYPE_STRING, text.c_str(), -1, SQL_C_CHAR, out.data(),
                         static_cast<SQLLEN>(out.size()), &len, &outcome);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_long_wchar(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'q');
    // Each 'q' becomes one UTF-16 unit. The buffer length is given in bytes, so 4096 characters
    // need 4097 units, passed as 8194.
    std::vector<char16_t> out(text.size() + 1);
    SQLLEN len = 0;
    int outcome = 0;
    for (auto _ : state) {
        convert_value_ex(SPARK_TYPE_STRING, text.c_str(), -1, SQL_C_WCHAR, out.data(),
                         static_cast<SQLLEN>(out.size() * 2), &len, &outcome);
        benchmark::DoNotOptimize(out.data());
    }
    // Counts source bytes, as BM_long_char does; the bytes written are twice as many.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_long_memcpy_baseline(benchmark::State& state) {
    const std::string text(static_cast<size_t>(state.range(0)), 'q');
    std::vector<char> out(text.size() + 1);
    for (auto _ : state) {
        // Copies the terminator too, so the same bytes are written as for the whole text in
        // BM_long_char; its speed is the mark for that benchmark.
        std::memcpy(out.data(), text.c_str(), text.size() + 1);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// ---------------------------------------------------------------------------
// C-library baselines over the same texts

void BM_baseline_strtol(benchmark::State& state) {
    // The same table as BM_slong reads, in the same order.
    const auto& cells = texts<int32_text>();
    size_t i = 0;
    for (auto _ : state) {
        char* end;
        long v = std::strtol(cells[i++ & (CELLS - 1)].c_str(), &end, 10);
        benchmark::DoNotOptimize(v);
    }
}

void BM_baseline_strtoll(benchmark::State& state) {
    const auto& cells = texts<int64_text>();
    size_t i = 0;
    for (auto _ : state) {
        char* end;
        long long v = std::strtoll(cells[i++ & (CELLS - 1)].c_str(), &end, 10);
        benchmark::DoNotOptimize(v);
    }
}

void BM_baseline_strtod(benchmark::State& state) {
    const auto& cells = texts<double_text>();
    size_t i = 0;
    for (auto _ : state) {
        char* end;
        double v = std::strtod(cells[i++ & (CELLS - 1)].c_str(), &end);
        benchmark::DoNotOptimize(v);
    }
}

void BM_baseline_sscanf_timestamp(benchmark::State& state) {
    const auto& cells = texts<timestamp_text>();
    size_t i = 0;
    for (auto _ : state) {
        int y, mo, d, h, mi, s, f;
        // %d reads "08" as decimal 8, where %i would take it for octal. The fraction is read as a
        // plain integer, ".000123" giving 123, which means microseconds because the texts have six
        // digits.
        int n = std::sscanf(cells[i++ & (CELLS - 1)].c_str(), "%d-%d-%d %d:%d:%d.%d", &y, &mo, &d,
                            &h, &mi, &s, &f);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(f);
    }
}

void BM_baseline_snprintf_char(benchmark::State& state) {
    const auto& cells = texts<decimal_text>();
    char out[64];
    size_t i = 0;
    for (auto _ : state) {
        // Copies the text through a "%s" format, the plain counterpart of DECIMAL into SQL_C_CHAR.
        int n = std::snprintf(out, sizeof out, "%s", cells[i++ & (CELLS - 1)].c_str());
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(out);
    }
}

}  // namespace

// Results are printed in the order of registration, which puts the C-library baselines right after
// the conversions they belong to.
BENCHMARK(BM_slong);
BENCHMARK(BM_baseline_strtol);
BENCHMARK(BM_sbigint);
BENCHMARK(BM_baseline_strtoll);
BENCHMARK(BM_double);
BENCHMARK(BM_baseline_strtod);
BENCHMARK(BM_timestamp);
BENCHMARK(BM_baseline_sscanf_timestamp);
BENCHMARK(BM_decimal_to_char);
BENCHMARK(BM_baseline_snprintf_char);
BENCHMARK(BM_column_sbigint);
BENCHMARK(BM_column_double);
BENCHMARK(BM_column_date);
BENCHMARK(BM_column_timestamp);
BENCHMARK(BM_column_decimal_to_char);
BENCHMARK(BM_wchar_ascii);
BENCHMARK(BM_wchar_mixed_words);
BENCHMARK(BM_wchar_mixed_chars);
// The three long-text benchmarks take the same two sizes, 4096 and 1048576 characters, so their
// byte rates can be compared line by line.
BENCHMARK(BM_long_char)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_long_memcpy_baseline)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_long_wchar)->Arg(4096)->Arg(1 << 20);
