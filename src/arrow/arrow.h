// Arrow IPC decoding: encapsulated messages (Schema, RecordBatch), whole
// streams, the column buffers of a batch (with LZ4-frame and Zstandard body
// decompression), and the records every Arrow consumer reads. Every failure
// is reported by the result and a per-thread last-error text.
//
// Two ways in:
//   - a stream or a run of messages: arrow_decode_stream (schema included);
//   - a bare RecordBatch message against a schema from elsewhere (a Schema
//     message, or one synthesised from the result's column descriptions):
//     arrow_decode_batch.
// Every read of a message stays inside the bytes given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zyl::platform {
struct tz_zone;
}

enum arrow_type_id : int32_t {
    ARROW_NULL = 0,
    ARROW_BOOL = 1,
    ARROW_INT8 = 2,
    ARROW_INT16 = 3,
    ARROW_INT32 = 4,
    ARROW_INT64 = 5,
    ARROW_FLOAT32 = 6,
    ARROW_FLOAT64 = 7,
    ARROW_UTF8 = 8,
    ARROW_BINARY = 9,
    ARROW_DATE32 = 10,
    ARROW_DATE64 = 11,
    ARROW_TIMESTAMP = 12,
    ARROW_DECIMAL128 = 13,
    ARROW_LIST = 14,
    ARROW_STRUCT = 15,
    ARROW_MAP = 16,
    ARROW_UINT8 = 17,
    ARROW_UINT16 = 18,
    ARROW_UINT32 = 19,
    ARROW_UINT64 = 20,
    ARROW_FLOAT16 = 21,
    ARROW_LARGE_UTF8 = 22,
    ARROW_LARGE_BINARY = 23,
    ARROW_FIXED_SIZE_BINARY = 24,
    ARROW_TIME32 = 25,
    ARROW_TIME64 = 26,
    ARROW_DURATION = 27,
    ARROW_INTERVAL_YEAR_MONTH = 28,
    ARROW_INTERVAL_DAY_TIME = 29,
    ARROW_INTERVAL_MONTH_DAY_NANO = 30,
    ARROW_DECIMAL = 31,
    ARROW_LARGE_LIST = 32,
    ARROW_FIXED_SIZE_LIST = 33,
    ARROW_UNSUPPORTED = 34,
};

using arrow_zone = zyl::platform::tz_zone;

// One decoded schema field.
struct arrow_field {
    arrow_type_id type;
    char* name;  // owned, "" when the field has none
    int32_t precision, scale;
    int32_t unit;       // time unit: 0 s, 1 ms, 2 us, 3 ns
    int32_t tz_offset;  // seconds east of UTC of a Timestamp with a fixed zone
    // A Timestamp in a named zone of the system time-zone database: its
    // offset is looked up per value (daylight saving included); tz_offset
    // is then 0. Process-lifetime, never freed.
    const arrow_zone* zone;
    int32_t width;  // FixedSizeBinary / decimal bytes, FixedSizeList size
    const char* unsupported_reason;
    int32_t child_count;
    arrow_field* children;  // owned
};

// A decoded (or synthesised) schema. fields is null for a schema built from
// the result's column descriptions; the parallel arrays are always set.
struct arrow_schema {
    int32_t column_count;
    char** column_names;
    int32_t* types;
    int32_t* precisions;
    int32_t* scales;
    int32_t* units;
    int32_t* tz_offsets;
    const arrow_zone** zones;
    arrow_field* fields;
};

// One decoded column of a batch; the buffers point into the batch.
// Multi-byte values are read with unaligned loads (arrow_load_*).
struct arrow_column {
    arrow_type_id type;
    int32_t value_count, null_count;
    const uint8_t* validity;  // null when absent
    const uint8_t* data;
    const uint8_t* offsets32;  // little-endian int32 per value + 1
    const uint8_t* offsets64;  // little-endian int64 per value + 1
    int32_t precision, scale, unit, tz_offset, width;
    const arrow_zone* zone;
    char* name;  // owned, child columns only
    int32_t child_count;
    arrow_column* children;  // owned
};

struct arrow_batch {
    arrow_column* columns;
    int32_t column_count;
    int32_t row_count;
    uint8_t* message;  // owned copy of the IPC message
    size_t message_length;
    size_t message_capacity;
    void** owned;  // decompressed buffers
    int32_t owned_count;
};

// Header type of the message at data (1 Schema, 2 DictionaryBatch, 3
// RecordBatch), 0 when the envelope is too short or the type absent or
// outside 1..3.
int arrow_detect_message_type(const uint8_t* data, size_t length);
arrow_schema* arrow_decode_schema(const uint8_t* data, size_t length);
arrow_batch* arrow_decode_batch(const uint8_t* data, size_t length, const arrow_schema* schema);
// An owned array of batches (free each, then the array with std::free), or
// null (count 0): on failure with the last error set, or when the stream held
// no batch. *schema_out, when given, receives the stream's schema.
arrow_batch** arrow_decode_stream(const uint8_t* data, size_t length, arrow_schema** schema_out, int32_t* count);
// As arrow_decode_stream for a buffer from malloc that the caller hands
// over: the first record batch keeps its values where they are in `data`
// (and frees it with itself) instead of copying them. *taken is true when
// data went to a batch, also one this call then freed again (on a later
// failure, or with the array); when false data stays the caller's.
arrow_batch** arrow_decode_stream_taking(uint8_t* data, size_t length, arrow_schema** schema_out, int32_t* count,
                                         bool* taken);

// Fixed offsets and the built-in zone table: true when recognised.
bool arrow_tz_name_to_offset(const char* name, int32_t* offset);
// A zone text as a Timestamp column uses it: a fixed offset, a UTC name, a
// named zone of the system database (*zone set, *offset 0) or, when the
// database lacks it, the built-in table. False when none of these knows it.
bool arrow_tz_resolve(const char* name, int32_t* offset, const arrow_zone** zone);
// Seconds east of UTC at an instant for a column's zone or fixed offset.
int32_t arrow_tz_offset_at(const arrow_zone* zone, int32_t fixed_offset, int64_t utc_seconds);

const char* arrow_type_name(int32_t type);

void arrow_free_schema(arrow_schema* schema);
void arrow_free_batch(arrow_batch* batch);
void arrow_field_clear(arrow_field* field);
void arrow_column_clear(arrow_column* column);
// Frees an array of batches from arrow_decode_stream (each and the array).
void arrow_free_batches(arrow_batch** batches, int32_t count);

// A schema with n columns and every parallel array allocated (zeroed,
// names ""), no field records; null when memory runs out.
arrow_schema* arrow_schema_alloc(int32_t n);

void arrow_set_error(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* arrow_get_last_error();
void arrow_clear_last_error();

// Decompresses one body buffer (8-byte uncompressed-length prefix, then the
// compressed bytes); codec 0 LZ4 frame, 1 Zstandard. 0 on success, with
// *out inside buf (*owned false) or a new allocation to std::free (*owned
// true); a negative code with the last error set on failure.
int arrow_decompress_buffer(int32_t codec, const uint8_t* buf, size_t len, const uint8_t** out, size_t* out_len,
                            bool* owned);

// Unaligned little-endian loads.
inline int32_t arrow_load_i32(const uint8_t* p) {
    int32_t v;
    __builtin_memcpy(&v, p, 4);
    return v;
}
inline int64_t arrow_load_i64(const uint8_t* p) {
    int64_t v;
    __builtin_memcpy(&v, p, 8);
    return v;
}
inline bool arrow_is_valid(const arrow_column* c, int64_t i) {
    return c->validity == nullptr || ((c->validity[i >> 3] >> (i & 7)) & 1) != 0;
}
// Start and end offsets of value i of a variable-width column.
inline void arrow_value_range(const arrow_column* c, int64_t i, int64_t* start, int64_t* end) {
    if (c->offsets64 != nullptr) {
        *start = arrow_load_i64(c->offsets64 + 8 * i);
        *end = arrow_load_i64(c->offsets64 + 8 * (i + 1));
    } else {
        *start = arrow_load_i32(c->offsets32 + 4 * i);
        *end = arrow_load_i32(c->offsets32 + 4 * (i + 1));
    }
}

// One result column as the result's metadata describes it, for batches that
// arrive without a Schema message: its Arrow type as the caller maps it.
struct arrow_column_meta {
    const char* name;
    arrow_type_id type;
    int64_t column_size;  // becomes the precision
    int32_t decimal_digits;  // becomes the scale
    const char* time_zone;  // the session time-zone qualifier, or null/""
};

// The schema of such a result (parallel arrays only): timestamps in
// microseconds in their qualifier's zone, durations in microseconds. Null for
// no columns or when memory runs out.
arrow_schema* arrow_schema_from_columns(const arrow_column_meta* columns, int32_t count);
