// Arrow values converted straight into the application's bound buffers.
//
// The text of a value (what SQLGetData and the character targets return)
// and its conversion into a C type are defined by the text rules: the
// value's rendered text converted by the cell converters. A run of an Arrow
// column is converted here without building the batch's texts, by one of
// two routes that give the same bytes, lengths and outcomes as those rules:
//   - from the value itself, for the pairs written out below (integers into
//     integer and double targets, doubles into doubles, dates, timestamps,
//     strings into character buffers), every value the pair cannot take
//     directly (an infinity, a year outside 1..9999) going the second way;
//   - each value rendered into a small scratch text and converted as its
//     text, for the other fixed-size values (decimals, booleans, floats,
//     ...) into any target but wide characters.
// Everything else (wide-character targets, binaries and nested values,
// strings into non-character targets) reads the batch's texts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arrow/arrow.h"

struct conv_column_plan;

// The largest text a fixed-size value renders to, with its terminator.
constexpr size_t ARROW_SLOT_TEXT_MAX = 200;

// True for the fixed-size types arrow_slot_text renders.
bool arrow_slot_type(arrow_type_id type);

// Renders value i (valid, not NULL) of a column of a slot type at out (room
// for ARROW_SLOT_TEXT_MAX bytes) with its terminator; returns its length.
size_t arrow_slot_text(const arrow_column* col, int64_t i, char* out);

// How the values of a column's runs reach the buffers of a binding.
struct arrow_run_plan {
    int route;              // ARROW_ROUTE_*
    bool json_null;         // a Utf8 "null" is NULL (ARRAY, MAP, STRUCT as text)
    bool decimal_fraction;  // DECIMAL(p,p): "-0.ddd" is delivered as "-.ddd"
};

enum : int {
    ARROW_ROUTE_TEXTS = 0,  // the batch's texts
    ARROW_ROUTE_VALUES = 1,
    ARROW_ROUTE_RENDERED = 2,
};

// Chooses the route for values of `col` under `plan` (`wide`: the binding
// is SQL_C_WCHAR, whose conversion reads the batch's wide-string cache).
arrow_run_plan arrow_run_plan_for(const conv_column_plan* plan, const arrow_column* col, bool wide, bool json_null,
                                  bool decimal_fraction);

// Converts `count` values of `col` from row `first` (route not TEXTS) as
// conv_column_cells converts their texts: a converted value is written with
// its length or SQL_NULL_DATA through the indicator, and row_flags[j] gets
// the cell's flags (CONV_ROW_FAILED: nothing written; the caller delivers
// the row again from the texts, which records the diagnostic).
void arrow_convert_run(const conv_column_plan* plan, const arrow_run_plan* run, const arrow_column* col,
                       int64_t first, size_t count, char* target, ptrdiff_t target_stride, char* indicator,
                       ptrdiff_t indicator_stride, uint8_t* row_flags);
