// Arbitrary bytes as Arrow IPC data: decoded as a stream, and as one bare
// record batch against a schema built from the first bytes (the way a
// Kyuubi result's batches are decoded), then every value of every accepted
// batch rendered in both text forms. The input is copied into an allocation
// of exactly its size, so any read beyond it is caught by the address
// sanitizer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "arrow/arrow.h"
#include "arrow/arrow_render.h"

namespace {

void render_batch(const arrow_batch* b) {
    for (int32_t c = 0; c < b->column_count; ++c) {
        const arrow_column* col = &b->columns[c];
        for (int32_t r = 0; r < b->row_count; ++r) {
            string_builder sb;
            render_json(&sb, col, r);
            if (!arrow_value_is_null(col, r)) {
                size_t len = 0;
                std::free(arrow_render_value(col, r, &len));
                if (col->type == ARROW_TIMESTAMP) {
                    char buf[ARROW_DATETIME_TEXT_MAX + 1];
                    arrow_render_timestamp(col, arrow_load_i64(col->data + 8 * r), buf);
                }
            }
            sb_free(&sb);
        }
    }
}

// Column types a result described by HiveServer2 metadata can have.
constexpr arrow_type_id kFlat[] = {ARROW_BOOL,    ARROW_INT8,    ARROW_INT16,   ARROW_INT32,
                                   ARROW_INT64,   ARROW_FLOAT32, ARROW_FLOAT64, ARROW_UTF8,
                                   ARROW_BINARY,  ARROW_DATE32,  ARROW_TIMESTAMP, ARROW_DECIMAL128,
                                   ARROW_NULL,    ARROW_INTERVAL_YEAR_MONTH, ARROW_DURATION};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto* copy = static_cast<uint8_t*>(std::malloc(size ? size : 1));
    if (size) std::memcpy(copy, data, size);

    int32_t n = 0;
    arrow_schema* schema = nullptr;
    arrow_batch** batches = arrow_decode_stream(copy, size, &schema, &n);
    for (int32_t i = 0; i < n; ++i) render_batch(batches[i]);
    arrow_free_batches(batches, n);
    arrow_free_schema(schema);

    // A bare batch: the first byte gives the column count (1..4), the next
    // ones the column types; the batch follows.
    if (size >= 5) {
        const int cols = 1 + copy[0] % 4;
        arrow_column_meta meta[4];
        for (int i = 0; i < cols; ++i) {
            meta[i] = arrow_column_meta{"c", kFlat[copy[1 + i] % (sizeof kFlat / sizeof kFlat[0])], 38,
                                        static_cast<int32_t>(copy[1 + i] % 39), (copy[1 + i] & 0x80) ? "Europe/London" : ""};
        }
        arrow_schema* s = arrow_schema_from_columns(meta, cols);
        arrow_batch* b = arrow_decode_batch(copy + 5, size - 5, s);
        if (b != nullptr) render_batch(b);
        arrow_free_batch(b);
        arrow_free_schema(s);
    }
    std::free(copy);
    return 0;
}
