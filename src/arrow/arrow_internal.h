// Pieces shared by the message decoder and the column decoder.
#pragma once

#include <cstddef>
#include <cstdint>

#include "arrow/arrow.h"

namespace zyl::arrow {

constexpr int kMaxDepth = 32;

// One batch being decoded: its field nodes and buffers (16-byte records in
// the metadata), its body and codec.
struct decode_ctx {
    arrow_batch* batch;
    const uint8_t* nodes;
    uint32_t node_count, node_pos;
    const uint8_t* buffers;
    uint32_t buffer_count, buffer_pos;
    const uint8_t* body;
    size_t body_size;
    int32_t codec;  // -1 without compression
};

bool decode_column(decode_ctx* ctx, const arrow_field* field, arrow_column* col, int64_t expected, int index,
                   int depth);

}  // namespace zyl::arrow
