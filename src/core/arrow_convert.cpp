/*
 * Converts runs of Arrow values into strided application buffers, giving each cell its value, a
 * length or NULL mark, and flags. A plan is made first from the column's type and the target's
 * kind, and the run is then sent to values_run or rendered_run. values_run tries one bulk copy,
 * then a loop specialised for the pair, where a value the direct conversion declines goes alone
 * through convert_as_text. rendered_run writes texts into a per-thread scratch block and passes
 * them to conv_column_cells batch by batch. The loops here only OR bits into the row flags, so the
 * caller must initialise those before a run.
 */
#include "core/arrow_convert.h"

#include <sql.h>
#include <sqlext.h>

#include <cmath>
#include <cstddef>
#include <cstring>

#include "arrow/arrow_render.h"
#include "platform/tzdb.h"
#include "utils/number_text.h"
#include "utils/type_converter.h"

namespace {

// Rows per batch in rendered_run. It sizes the scratch block, 256 * 200 = 51200 bytes for each
// thread that renders, and two arrays on the stack.
constexpr size_t kScratchRows = 256;

// Copied bytewise because a caller's byte stride may place the indicator at an address not aligned
// for SQLLEN.
inline void put_length(char* indicator, SQLLEN value) { std::memcpy(indicator, &value, sizeof value); }

// The text of a DECIMAL(p,p) value as it is delivered: "-0.ddd" becomes
// "-.ddd" (conv_decimal_fraction_cells on one cell).
inline void deliver_fraction(char** text, int64_t* len) { conv_decimal_fraction_cells(text, len, 1, 1); }

// One value rendered and converted as its text, as the text rules convert
// it (a value the direct conversion does not take).
void convert_as_text(const conv_column_plan* plan, const arrow_run_plan* run, const arrow_column* col, int64_t i,
                     char* target, char* indicator, uint8_t* flag) {
    // Large enough for slot types only; the conversions that ask for this route read doubles,
    // dates and timestamps, which are all slot types.
    char buf[ARROW_SLOT_TEXT_MAX];
    char* text = buf;
    int64_t len = static_cast<int64_t>(arrow_slot_text(col, i, buf));
    if (run->decimal_fraction) deliver_fraction(&text, &len);
    const char* texts[1] = {text};
    conv_column_cells(plan, texts, &len, 1, 1, target, 0, indicator, 0, flag);
}

// The integer range of an integer target: width, largest value, largest
// magnitude of a negative value.
struct int_range {
    int width;
    uint64_t max;
    // Held as an unsigned magnitude because 9223372036854775808 does not fit int64_t. The 0 of the
    // unsigned targets makes every negative value out of range.
    uint64_t neg;
};

int_range range_of(SQLSMALLINT c_type) {
    switch (c_type) {
        case SQL_C_TINYINT:
        case SQL_C_STINYINT: return {1, 127, 128};
        case SQL_C_UTINYINT: return {1, 255, 0};
        case SQL_C_SHORT:
        case SQL_C_SSHORT: return {2, 32767, 32768};
        case SQL_C_USHORT: return {2, 65535, 0};
        case SQL_C_LONG:
        case SQL_C_SLONG: return {4, 2147483647u, 2147483648u};
        case SQL_C_ULONG: return {4, 4294967295u, 0};
        case SQL_C_SBIGINT: return {8, 9223372036854775807ull, 9223372036854775808ull};
        // Any type not listed gets the full unsigned 64-bit range and a width of 8, so this must
        // be asked about integer targets only.
        default: return {8, UINT64_MAX, 0};
    }
}

// Sign-extends the stored value to 64 bits. Any type other than the three narrow ones is read as 8
// bytes, so callers establish an integer type first.
inline int64_t load_int(const arrow_column* c, int64_t i) {
    switch (c->type) {
        case ARROW_INT8: return static_cast<int8_t>(c->data[i]);
        case ARROW_INT16: {
            int16_t v;
            std::memcpy(&v, c->data + 2 * i, 2);
            return v;
        }
        case ARROW_INT32: return arrow_load_i32(c->data + 4 * i);
        default: return arrow_load_i64(c->data + 8 * i);
    }
}

// The types load_int reads correctly; a narrower type added here needs its own case there.
bool integer_type(arrow_type_id t) {
    return t == ARROW_INT8 || t == ARROW_INT16 || t == ARROW_INT32 || t == ARROW_INT64;
}

// The NULL frame of every route: true when the cell is done (NULL stored,
// or flagged failed for want of an indicator).
inline bool null_cell(const arrow_column* col, bool absent, int64_t i, char* ind, uint8_t* flag) {
    // The column-wide answer comes in as a parameter so that a run works it out once, and it is
    // tested before the row's validity bit.
    if (!absent && arrow_is_valid(col, i)) return false;
    // ODBC reports NULL only through the indicator. Without one the row is flagged, since the old
    // buffer contents would otherwise pass for a value.
    if (ind != nullptr) put_length(ind, SQL_NULL_DATA);
    else *flag |= CONV_ROW_FAILED;
    return true;
}

// Calls fn for each row that is not NULL. A negative result sends the value through
// convert_as_text, success and truncation store the length fn set, and any other result flags the
// row failed and leaves its indicator alone. A new fn should decline before it writes to out.
template <typename Fn>
inline __attribute__((always_inline)) void value_loop(const conv_column_plan* plan, const arrow_run_plan* run,
                                                      const arrow_column* col, int64_t first, size_t count,
                                                      char* target, ptrdiff_t target_stride, char* indicator,
                                                      ptrdiff_t indicator_stride, uint8_t* row_flags, Fn fn) {
    const bool absent = arrow_primary_absent(col);
    // Without a validity bitmap no row can be NULL, so the per-row test is skipped for the whole
    // run.
    const bool no_nulls = !absent && col->validity == nullptr;
    for (size_t j = 0; j < count; ++j) {
        // Two indexes are in play: i is the row in the column, j the cell in the run. With first =
        // 100 and j = 3, row 103 goes to the fourth target cell and to row_flags[3].
        const int64_t i = first + static_cast<int64_t>(j);
        char* out = target + target_stride * static_cast<ptrdiff_t>(j);
        char* ind = indicator != nullptr ? indicator + indicator_stride * static_cast<ptrdiff_t>(j) : nullptr;
        if (!no_nulls && null_cell(col, absent, i, ind, &row_flags[j])) continue;
        SQLLEN len = 0;
        const int outcome = fn(i, out, &len);
        if (outcome < 0) {
            // The text conversion gets the indicator and flag itself, so len, which fn may not
            // have set, is not stored here.
            convert_as_text(plan, run, col, i, out, ind, &row_flags[j]);
        } else if (outcome == CONV_SUCCESS) {
            if (ind != nullptr) put_length(ind, len);
        } else if (outcome == CONV_STRING_TRUNCATED) {
            if (ind != nullptr) put_length(ind, len);
            row_flags[j] |= CONV_ROW_STRING_TRUNCATED;
        } else {
            row_flags[j] |= CONV_ROW_FAILED;
        }
    }
}

// The fields go straight to the target, one store each (a struct built on
// the stack and copied would be read back before its stores complete).
inline void put16(char* out, size_t at, uint16_t v) { std::memcpy(out + at, &v, 2); }

// The caller has already limited y to 1..9999, so narrowing it to 16 bits loses nothing.
void store_date(char* out, int64_t y, int m, int d) {
    put16(out, offsetof(SQL_DATE_STRUCT, year), static_cast<uint16_t>(y));
    put16(out, offsetof(SQL_DATE_STRUCT, month), static_cast<uint16_t>(m));
    put16(out, offsetof(SQL_DATE_STRUCT, day), static_cast<uint16_t>(d));
}

// Declared ahead because values_run falls back to it.
void rendered_run(const conv_column_plan* plan, const arrow_run_plan* run, const arrow_column* col, int64_t first,
                  size_t count, char* target, ptrdiff_t ts, char* indicator, ptrdiff_t is, uint8_t* flags);

// The width of a value that lands in its target unchanged: a signed
// integer into the signed target of its width, a double into SQL_C_DOUBLE.
// 0 for every other pair.
int same_width(const conv_column_plan* plan, arrow_type_id t) {
    if (plan->kind == CONV_KIND_DOUBLE) return t == ARROW_FLOAT64 ? 8 : 0;
    if (plan->kind != CONV_KIND_INTEGER) return 0;
    switch (plan->c_type) {
        case SQL_C_TINYINT:
        case SQL_C_STINYINT: return t == ARROW_INT8 ? 1 : 0;
        case SQL_C_SHORT:
        case SQL_C_SSHORT: return t == ARROW_INT16 ? 2 : 0;
        case SQL_C_LONG:
        case SQL_C_SLONG: return t == ARROW_INT32 ? 4 : 0;
        case SQL_C_SBIGINT: return t == ARROW_INT64 ? 8 : 0;
        // Unsigned targets end here even when the widths match, because a negative value must
        // still meet the range check in values_run.
        default: return 0;
    }
}

// A run without NULLs into a column-wise array of the values' own width:
// one copy, then the lengths (a double that is not finite is converted
// again as its text). False when the run is not of that shape.
bool copy_run(const conv_column_plan* plan, const arrow_run_plan* run, const arrow_column* col, int64_t first,
              size_t count, char* target, ptrdiff_t ts, char* indicator, ptrdiff_t is, uint8_t* flags) {
    const int w = same_width(plan, col->type);
    // The stride must equal the width, meaning the target cells are packed: INT32 values with a
    // stride of 4 qualify, but with a stride of 24, as in a row-wise binding, they do not. A
    // validity bitmap rules the copy out even if it marks no NULL.
    if (w == 0 || ts != w || col->validity != nullptr || arrow_primary_absent(col)) return false;
    std::memcpy(target, col->data + static_cast<size_t>(w) * static_cast<size_t>(first), count * static_cast<size_t>(w));
    if (indicator != nullptr) {
        const SQLLEN len = w;
        for (size_t j = 0; j < count; ++j) put_length(indicator + is * static_cast<ptrdiff_t>(j), len);
    }
    if (col->type == ARROW_FLOAT64) {
        // Runs after the lengths are stored, so that what convert_as_text puts in the indicator of
        // an infinity or NaN is not overwritten.
        for (size_t j = 0; j < count; ++j) {
            double d;
            std::memcpy(&d, target + 8 * j, 8);
            if (std::isfinite(d)) continue;
            convert_as_text(plan, run, col, first + static_cast<int64_t>(j), target + 8 * j,
                            indicator != nullptr ? indicator + is * static_cast<ptrdiff_t>(j) : nullptr, &flags[j]);
        }
    }
    return true;
}

// The branches from ARROW_FLOAT64 on test only the value's type and assume the target fits it. The
// plan must therefore come from arrow_run_plan_for, which checks the target kind for each pair.
void values_run(const conv_column_plan* plan, const arrow_run_plan* run, const arrow_column* col, int64_t first,
                size_t count, char* target, ptrdiff_t ts, char* indicator, ptrdiff_t is, uint8_t* flags) {
    const arrow_type_id t = col->type;
    if (copy_run(plan, run, col, first, count, target, ts, indicator, is, flags)) return;
    if (integer_type(t) && plan->kind == CONV_KIND_INTEGER) {
        const int_range r = range_of(plan->c_type);
        value_loop(plan, run, col, first, count, target, ts, indicator, is, flags,
                   [col, r](int64_t i, char* out, SQLLEN* len) {
                       const int64_t v = load_int(col, i);
                       // Negated in unsigned arithmetic, because negating the smallest int64_t as
                       // a signed value would overflow; here it gives 9223372036854775808.
                       const uint64_t mag = v >= 0 ? static_cast<uint64_t>(v) : 0 - static_cast<uint64_t>(v);
                       // For SQL_C_STINYINT, -128 has magnitude 128 and passes, while -129 fails.
                       // For SQL_C_UTINYINT, -1 has magnitude 1, above the limit of 0, and fails.
                       // Nothing has been written at this point.
                       if (v >= 0 ? mag > r.max : mag > r.neg) return static_cast<int>(CONV_OUT_OF_RANGE);
                       std::memcpy(out, &v, static_cast<size_t>(r.width));  // little-endian low bytes
                       *len = r.width;
                       return static_cast<int>(CONV_SUCCESS);
                   });
        return;
    }
    if (integer_type(t) && plan->kind == CONV_KIND_DOUBLE) {
        value_loop(plan, run, col, first, count, target, ts, indicator, is, flags,
                   [col](int64_t i, char* out, SQLLEN* len) {
                       // Exact up to a magnitude of 2^53; beyond that the value is rounded, so
                       // 9007199254740993 becomes 9007199254740992.
                       const double d = static_cast<double>(load_int(col, i));
                       std::memcpy(out, &d, sizeof d);
                       *len = sizeof d;
                       return static_cast<int>(CONV_SUCCESS);
                   });
        return;
    }
    if (t == ARROW_FLOAT64) {  // into SQL_C_DOUBLE
        value_loop(plan, run, col, first, count, target, ts, indicator, is, flags,
                   [col](int64_t i, char* out, SQLLEN* len) {
                       double d;
                       std::memcpy(&d, col->data + 8 * i, 8);
                       if (!std::isfinite(d)) return -1;
                       std::memcpy(out, &d, sizeof d);
                       *len = sizeof d;
                       return static_cast<int>(CONV_SUCCESS);
                   });
        return;
    }
    if (t == ARROW_DATE32) {  // into SQL_C_TYPE_DATE / SQL_C_DATE
        value_loop(plan, run, col, first, count, target, ts, indicator, is, flags,
                   [col](int64_t i, char* out, SQLLEN* len) {
                       int64_t y;
                       int m, d;
                       zyl::platform::civil_from_days(arrow_load_i32(col->data + 4 * i), &y, &m, &d);
                       // Tested before any field is stored, so a year that would not fit 16 bits
                       // is never narrowed.
                       if (y < 1 || y > 9999) return -1;
                       store_date(out, y, m, d);
                       *len = sizeof(SQL_DATE_STRUCT);
                       return static_cast<int>(CONV_SUCCESS);
                   });
        return;
    }
    if (t == ARROW_TIMESTAMP) {  // into SQL_C_TYPE_TIMESTAMP / SQL_C_TIMESTAMP
        value_loop(plan, run, col, first, count, target, ts, indicator, is, flags,
                   [col](int64_t i, char* out, SQLLEN* len) {
                       int64_t days, sod, nanos, y;
                       int m, d;
                       // Unit and time zone are dealt with in this call; the fields below are only
                       // split out of the local day and second.
                       arrow_timestamp_local(col, arrow_load_i64(col->data + 8 * i), &days, &sod, &nanos);
                       zyl::platform::civil_from_days(days, &y, &m, &d);
                       if (y < 1 || y > 9999) return -1;
                       using T = SQL_TIMESTAMP_STRUCT;
                       put16(out, offsetof(T, year), static_cast<uint16_t>(y));
                       put16(out, offsetof(T, month), static_cast<uint16_t>(m));
                       put16(out, offsetof(T, day), static_cast<uint16_t>(d));
                       // For sod = 45296 the three divisions give 12, 34 and 56, that is 12:34:56.
                       put16(out, offsetof(T, hour), static_cast<uint16_t>(sod / 3600));
                       put16(out, offsetof(T, minute), static_cast<uint16_t>(sod / 60 % 60));
                       put16(out, offsetof(T, second), static_cast<uint16_t>(sod % 60));
                       // The ODBC fraction field counts billionths of a second, so nanoseconds
                       // need no scaling: half a second is 500000000.
                       const auto fraction = static_cast<SQLUINTEGER>(nanos);
                       std::memcpy(out + offsetof(T, fraction), &fraction, sizeof fraction);
                       *len = sizeof(T);
                       return static_cast<int>(CONV_SUCCESS);
                   });
        return;
    }
    if (t != ARROW_UTF8) {  // not a pair of this route: converted as texts
        // Types that arrow_slot_text cannot render have no text to convert here, so their rows are
        // only flagged, with target and indicator left as they were.
        if (arrow_slot_type(t)) rendered_run(plan, run, col, first, count, target, ts, indicator, is, flags);
        else
            for (size_t j = 0; j < count; ++j) flags[j] |= CONV_ROW_FAILED;
        return;
    }
    // Utf8 into SQL_C_CHAR: the bytes, as the character copy of the text.
    const SQLLEN bl = plan->buffer_length;
    const bool json_null = run->json_null;
    const bool absent = arrow_primary_absent(col);
    for (size_t j = 0; j < count; ++j) {
        const int64_t i = first + static_cast<int64_t>(j);
        char* out = target + ts * static_cast<ptrdiff_t>(j);
        char* ind = indicator != nullptr ? indicator + is * static_cast<ptrdiff_t>(j) : nullptr;
        if (null_cell(col, absent, i, ind, &flags[j])) continue;
        int64_t s, e;
        // The range is in bytes within the column's data, so n is a byte count and the text has no
        // terminator of its own.
        arrow_value_range(col, i, &s, &e);
        const int64_t n = e - s;
        const char* text = reinterpret_cast<const char*>(col->data + s);
        // Applies only when the plan asks for it and only to exactly these four lower-case bytes;
        // in an ordinary string column the word null is delivered as text.
        if (json_null && n == 4 && std::memcmp(text, "null", 4) == 0) {
            if (ind != nullptr) put_length(ind, SQL_NULL_DATA);
            else flags[j] |= CONV_ROW_FAILED;
            continue;
        }
        // The full length is reported even when the copy below is cut, which tells the application
        // how large a buffer it needs.
        if (ind != nullptr) put_length(ind, static_cast<SQLLEN>(n));
        // With no room even for a terminator only the length is delivered, without a truncation
        // flag; going on would make keep -1.
        if (bl <= 0) continue;
        // One byte is reserved for the terminator. With bl = 5, "abcd" fits whole, while "abcde"
        // keeps 4 bytes, reports length 5 and is flagged as truncated.
        const int64_t keep = n < bl ? n : bl - 1;
        std::memcpy(out, text, static_cast<size_t>(keep));
        out[keep] = '\0';
        if (keep < n) flags[j] |= CONV_ROW_STRING_TRUNCATED;
    }
}

// Each value rendered into a scratch text, the run then converted as texts.
void rendered_run(const conv_column_plan* plan, const arrow_run_plan* run, const arrow_column* col, int64_t first,
                  size_t count, char* target, ptrdiff_t ts, char* indicator, ptrdiff_t is, uint8_t* flags) {
    // One block per thread, reused by each batch, so the texts must be converted before the next
    // batch is rendered.
    thread_local char scratch[kScratchRows * ARROW_SLOT_TEXT_MAX];
    char* texts[kScratchRows];
    int64_t lens[kScratchRows];
    const bool absent = arrow_primary_absent(col);
    for (size_t done = 0; done < count;) {
        // A run of 600 rows is handled as batches of 256, 256 and 88.
        const size_t n = count - done < kScratchRows ? count - done : kScratchRows;
        for (size_t j = 0; j < n; ++j) {
            const int64_t i = first + static_cast<int64_t>(done + j);
            if (absent || !arrow_is_valid(col, i)) {
                // NULL is passed on as a null text with length -1, and its scratch slot stays
                // unused.
                texts[j] = nullptr;
                lens[j] = -1;
                continue;
            }
            texts[j] = scratch + j * ARROW_SLOT_TEXT_MAX;
            lens[j] = static_cast<int64_t>(arrow_slot_text(col, i, texts[j]));
        }
        // Works on the rendered texts, so it has to come after the loop above and before the
        // conversion.
        if (run->decimal_fraction) conv_decimal_fraction_cells(texts, lens, 1, n);
        const ptrdiff_t at = static_cast<ptrdiff_t>(done);
        // Target and indicator advance by byte strides, the flags by one element per row; all
        // three must move by the same number of rows to stay in step.
        conv_column_cells(plan, texts, lens, 1, n, target + ts * at, ts,
                          indicator != nullptr ? indicator + is * at : nullptr, is, flags + done);
        done += n;
    }
}

}  // namespace

// Must agree with the cases of arrow_slot_text: a type accepted here without a case there would be
// delivered as an empty text.
bool arrow_slot_type(arrow_type_id t) {
    switch (t) {
        case ARROW_BOOL:
        case ARROW_INT8:
        case ARROW_INT16:
        case ARROW_INT32:
        case ARROW_INT64:
        case ARROW_FLOAT32:
        case ARROW_FLOAT64:
        case ARROW_DATE32:
        case ARROW_DATE64:
        case ARROW_TIMESTAMP:
        case ARROW_DECIMAL128: return true;
        default: return false;
    }
}

// Validity is not looked at here, so a NULL row would render whatever bytes its slot holds;
// callers test for NULL first.
size_t arrow_slot_text(const arrow_column* c, int64_t i, char* out) {
    switch (c->type) {
        case ARROW_BOOL:
            // Booleans are packed eight to a byte, lowest bit first: row 10 is bit 2 of byte 1.
            out[0] = ((c->data[i >> 3] >> (i & 7)) & 1) ? '1' : '0';
            out[1] = '\0';
            return 1;
        case ARROW_INT8:
        case ARROW_INT16:
        case ARROW_INT32:
        case ARROW_INT64: {
            // The returned pointer marks the end of the digits, which gives both the place of the
            // terminator and the length.
            char* e = arrow_write_i64(load_int(c, i), out);
            *e = '\0';
            return static_cast<size_t>(e - out);
        }
        case ARROW_FLOAT32: {
            float f;
            std::memcpy(&f, c->data + 4 * i, 4);
            return static_cast<size_t>(arrow_format_float(f, out, ARROW_SLOT_TEXT_MAX));
        }
        case ARROW_FLOAT64: {
            double d;
            std::memcpy(&d, c->data + 8 * i, 8);
            return arrow_render_double(d, out);
        }
        case ARROW_DATE32:
            return static_cast<size_t>(arrow_format_date(arrow_load_i32(c->data + 4 * i), out, ARROW_SLOT_TEXT_MAX));
        case ARROW_DATE64: {
            const int64_t ms = arrow_load_i64(c->data + 8 * i);
            // Rounds down rather than toward zero, so that times before 1970 fall on the right
            // day: -1 ms gives day -1 (1969-12-31), while exactly -86400000 ms has no remainder
            // and needs no correction.
            const int64_t days = ms / 86400000 - ((ms % 86400000 != 0 && ms < 0) ? 1 : 0);
            return static_cast<size_t>(arrow_format_date(days, out, ARROW_SLOT_TEXT_MAX));
        }
        case ARROW_TIMESTAMP: return arrow_render_timestamp(c, arrow_load_i64(c->data + 8 * i), out);
        case ARROW_DECIMAL128:
            return static_cast<size_t>(arrow_format_decimal(c->data + 16 * i, 16, c->scale, out, ARROW_SLOT_TEXT_MAX));
        default: out[0] = '\0'; return 0;
    }
}

arrow_run_plan arrow_run_plan_for(const conv_column_plan* plan, const arrow_column* col, bool wide, bool json_null,
                                  bool decimal_fraction) {
    // Starts from the route that suits every type; the checks below only move away from it.
    arrow_run_plan r{ARROW_ROUTE_TEXTS, json_null, decimal_fraction};
    if (wide) return r;
    const arrow_type_id t = col->type;
    const int kind = plan->kind;
    // Each pair listed here needs a matching branch in values_run. Other pairs of slot types are
    // rendered, such as INT32 into a character buffer or a double into an integer.
    const bool values = (integer_type(t) && (kind == CONV_KIND_INTEGER || kind == CONV_KIND_DOUBLE)) ||
                        (t == ARROW_FLOAT64 && kind == CONV_KIND_DOUBLE) ||
                        (t == ARROW_DATE32 && kind == CONV_KIND_DATE) ||
                        (t == ARROW_TIMESTAMP && kind == CONV_KIND_TIMESTAMP) ||
                        (t == ARROW_UTF8 && kind == CONV_KIND_CHAR_BYTES && !conv_is_numeric_type(plan->type));
    // A type that is neither paired nor renderable keeps ARROW_ROUTE_TEXTS, for example Utf8 into
    // an integer target.
    if (values) r.route = ARROW_ROUTE_VALUES;
    else if (arrow_slot_type(t)) r.route = ARROW_ROUTE_RENDERED;
    return r;
}

void arrow_convert_run(const conv_column_plan* plan, const arrow_run_plan* run, const arrow_column* col,
                       int64_t first, size_t count, char* target, ptrdiff_t target_stride, char* indicator,
                       ptrdiff_t indicator_stride, uint8_t* row_flags) {
    // Any route other than ARROW_ROUTE_VALUES is rendered, so a plan with ARROW_ROUTE_TEXTS must
    // not get here: a Utf8 column would have each valid value rendered as an empty text.
    if (run->route == ARROW_ROUTE_VALUES)
        values_run(plan, run, col, first, count, target, target_stride, indicator, indicator_stride, row_flags);
    else
        rendered_run(plan, run, col, first, count, target, target_stride, indicator, indicator_stride, row_flags);
}
