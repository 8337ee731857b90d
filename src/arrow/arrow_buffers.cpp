// The columns of a record batch: field nodes and buffers taken in Arrow's
// depth-first order, every length and offset checked against the declared
// counts and the body, and compressed buffers decompressed once.
#include <lz4frame.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arrow/arrow.h"
#include "arrow/arrow_internal.h"
#include "utils/log.h"

namespace zyl::arrow {

namespace {

// Byte width of one value of a fixed-width type (0: not fixed-width; Bool
// is handled by the caller).
int32_t fixed_width(const arrow_field* f) {
    // The result has three outcomes the caller tells apart: a positive width, 0 for a fixed-size
    // binary or decimal whose schema gives no positive width, and -1 for a type that falls through
    // to the default, such as Bool or a list. A new fixed-width type must be added here, or
    // decode_column rejects its columns.
    switch (f->type) {
        case ARROW_INT8:
        case ARROW_UINT8: return 1;
        case ARROW_INT16:
        case ARROW_UINT16:
        case ARROW_FLOAT16: return 2;
        case ARROW_INT32:
        case ARROW_UINT32:
        case ARROW_FLOAT32:
        case ARROW_DATE32:
        case ARROW_TIME32:
        case ARROW_INTERVAL_YEAR_MONTH: return 4;
        case ARROW_INT64:
        case ARROW_UINT64:
        case ARROW_FLOAT64:
        case ARROW_DATE64:
        case ARROW_TIMESTAMP:
        case ARROW_TIME64:
        case ARROW_DURATION:
        case ARROW_INTERVAL_DAY_TIME: return 8;
        case ARROW_DECIMAL128:
        case ARROW_INTERVAL_MONTH_DAY_NANO: return 16;
        case ARROW_FIXED_SIZE_BINARY:
        case ARROW_DECIMAL: return f->width > 0 ? f->width : 0;
        default: return -1;
    }
}

// Takes the next buffer record in message order and resolves it to bytes, decompressing when the
// context has a codec. Success with *data null means the buffer is empty, and callers decide
// whether that is acceptable. The returned bytes lie in the message body or in an allocation
// listed in batch->owned, so they must not be freed by the caller.
bool dc_buffer(decode_ctx* ctx, int index, const char* role, const uint8_t** data, size_t* len) {
    *data = nullptr;
    *len = 0;
    if (ctx->buffers == nullptr || ctx->buffer_pos >= ctx->buffer_count) {
        arrow_set_error("Arrow record batch lists %d buffers but column %d needs another one (%s)",
                        static_cast<int>(ctx->buffer_count), index, role);
        return false;
    }
    // Each record is 16 bytes, an int64 offset then an int64 length, so record 3 starts at byte
    // 48. The cursor moves before the record is checked, which keeps later calls aligned with the
    // depth-first order.
    const uint8_t* rec = ctx->buffers + 16 * static_cast<size_t>(ctx->buffer_pos);
    ctx->buffer_pos += 1;
    const int64_t off = arrow_load_i64(rec);
    const int64_t blen = arrow_load_i64(rec + 8);
    if (blen < 0) {
        arrow_set_error("%s of Arrow column %d has a negative length", role, index);
        return false;
    }
    // An empty buffer counts as absent, and its offset is not examined.
    if (blen == 0) return true;
    char why[256];
    why[0] = '\0';
    // The offset is compared first, so the subtraction cannot wrap, and off + blen is never formed
    // because it could overflow. With a 100-byte body, offset 96 and length 8 fail because 8
    // exceeds the remaining 4.
    if (off < 0 || static_cast<uint64_t>(off) > ctx->body_size ||
        static_cast<uint64_t>(blen) > ctx->body_size - static_cast<uint64_t>(off)) {
        std::snprintf(why, sizeof why,
                      "Arrow buffer [offset %lld, length %lld] lies outside the %zu-byte message body (truncated or "
                      "corrupt data)",
                      static_cast<long long>(off), static_cast<long long>(blen), ctx->body_size);
    } else if (ctx->codec < 0) {
        *data = ctx->body + off;
        *len = static_cast<size_t>(blen);
        return true;
    } else {
        const uint8_t* out = nullptr;
        size_t out_len = 0;
        bool owned = false;
        // Clearing first ensures that any text found after the call belongs to this buffer. Some
        // failures, such as the null-argument code -1, set no text and get the generic message
        // further down.
        arrow_clear_last_error();
        const int rc = arrow_decompress_buffer(ctx->codec, ctx->body + off, static_cast<size_t>(blen), &out, &out_len,
                                               &owned);
        if (rc == 0) {
            if (owned) {
                arrow_batch* b = ctx->batch;
                // The list grows by one slot for each decompressed buffer. If realloc fails, the
                // old array is still valid and still belongs to the batch, so only the new buffer,
                // not yet listed anywhere, is freed here.
                auto** grown = static_cast<void**>(std::realloc(b->owned, (b->owned_count + 1) * sizeof(void*)));
                if (grown == nullptr) {
                    std::free(const_cast<uint8_t*>(out));
                    std::snprintf(why, sizeof why, "out of memory tracking a decompressed Arrow buffer");
                    goto failed;
                }
                b->owned = grown;
                b->owned[b->owned_count++] = const_cast<uint8_t*>(out);
            }
            // A compressed buffer can hold no bytes at all. It is reported as null, the same way
            // as a buffer of length zero, so callers have one test for absence.
            if (out_len == 0) out = nullptr;
            *data = out;
            *len = out_len;
            return true;
        }
        if (arrow_get_last_error() != nullptr) {
            // The text is copied out because the final message embeds it and is itself written to
            // the last-error text.
            std::snprintf(why, sizeof why, "%s", arrow_get_last_error());
        } else {
            std::snprintf(why, sizeof why, "failed to decompress a %lld-byte Arrow buffer (codec %d, error %d)",
                          static_cast<long long>(blen), ctx->codec, rc);
        }
    }
failed:
    // Limits the embedded reason to 199 characters, leaving the rest of the message room for the
    // role and column.
    why[199] = '\0';
    arrow_set_error("%s of Arrow column %d could not be read: %s", role, index, why[0] ? why : "unknown reason");
    return false;
}

// Checks the n + 1 offsets that delimit n values, reading whichever of the two widths is given. A
// first offset of at least 0, no decrease afterwards and a last offset within avail together bound
// each range, so no value needs its own check against avail. For offsets 0, 3, 3, 7 the middle
// value is empty, and avail must be at least 7.
bool dc_check_offsets(const uint8_t* off32, const uint8_t* off64, size_t off_len, int64_t n, int64_t avail,
                      int index, const char* unit) {
    const size_t w = off64 != nullptr ? 8 : 4;
    const uint8_t* p = off64 != nullptr ? off64 : off32;
    // Dividing the byte length avoids multiplying a declared count. Three 32-bit values need four
    // offsets: 16 bytes pass, while 15 bytes give 15 / 4 = 3 and fail.
    if (off_len / w < static_cast<uint64_t>(n) + 1) {
        arrow_set_error("offsets of Arrow column %d are %zu bytes, too short for %lld values", index, off_len,
                        static_cast<long long>(n));
        return false;
    }
    auto at = [&](int64_t i) -> int64_t {
        return w == 8 ? arrow_load_i64(p + 8 * i) : static_cast<int64_t>(arrow_load_i32(p + 4 * i));
    };
    int64_t prev = at(0);
    // The first offset may be above zero, in which case the leading bytes or elements belong to no
    // value.
    if (prev < 0) {
        arrow_set_error("Arrow column %d has a negative first offset", index);
        return false;
    }
    for (int64_t i = 1; i <= n; ++i) {
        const int64_t cur = at(i);
        if (cur < prev) {
            // The offsets at i - 1 and i delimit value i - 1, which is the one named.
            arrow_set_error("offsets of Arrow column %d decrease at value %lld (corrupt data)", index,
                            static_cast<long long>(i - 1));
            return false;
        }
        prev = cur;
    }
    if (prev > avail) {
        arrow_set_error("Arrow column %d needs %lld %s but only %lld are present", index, static_cast<long long>(prev),
                        unit, static_cast<long long>(avail));
        return false;
    }
    return true;
}

// The offsets of a column of n values into `avail` units of its data or
// children; a column without an offsets buffer holds only NULLs.
bool dc_offsets_fit(const uint8_t* offsets, bool large, size_t olen, int64_t n, int64_t non_null, int64_t avail,
                    int index, const char* unit) {
    if (offsets == nullptr) {
        // With no non-null values declared, the offsets stay null and the column is accepted.
        // Readers therefore have to test validity before asking for a value's range.
        if (non_null == 0) return true;
        arrow_set_error("Arrow column %d has %lld non-null values but no offsets buffer", index,
                        static_cast<long long>(non_null));
        return false;
    }
    return dc_check_offsets(large ? nullptr : offsets, large ? offsets : nullptr, olen, n, avail, index, unit);
}

}  // namespace

// Decodes one column and, by recursion, its children. Nodes and buffers are consumed strictly in
// order through the cursors in ctx, so each type must take exactly its own buffers (validity, then
// offsets, then data) even when it has no values; otherwise the next column would read the wrong
// ones. An expected of -1 leaves the value count open. index stays that of the top-level column
// throughout and serves the error texts. col must arrive zeroed, since several successful paths
// leave its pointers untouched.
bool decode_column(decode_ctx* ctx, const arrow_field* field, arrow_column* col, int64_t expected, int index,
                   int depth) {
    // Bounds the recursion, whose depth follows the nesting in the schema.
    if (depth > kMaxDepth) {
        arrow_set_error("Arrow column %d nests deeper than %d levels", index, kMaxDepth);
        return false;
    }
    if (ctx->nodes == nullptr || ctx->node_pos >= ctx->node_count) {
        arrow_set_error("Arrow record batch has %d field nodes but column %d needs another one",
                        static_cast<int>(ctx->node_count), index);
        return false;
    }
    // A field node is 16 bytes: the value count, then the null count, both int64.
    const uint8_t* node = ctx->nodes + 16 * static_cast<size_t>(ctx->node_pos);
    ctx->node_pos += 1;
    const int64_t n = arrow_load_i64(node);
    const int64_t nulls = arrow_load_i64(node + 8);
    const char* sep = depth > 0 ? " child " : "";
    const char* cname = depth > 0 && field->name != nullptr ? field->name : "";
    if (expected != -1 && n != expected) {
        arrow_set_error("Arrow column %d%s%s holds %lld values but %lld were expected", index, sep, cname,
                        static_cast<long long>(n), static_cast<long long>(expected));
        return false;
    }
    // The count is stored in an int32 below. This test also catches a count of -1, which passes
    // the comparison above when expected is -1.
    if (n < 0 || n > 2147483647) {
        arrow_set_error("Arrow column %d declares %lld values", index, static_cast<long long>(n));
        return false;
    }
    if (nulls < 0 || nulls > n) {
        arrow_set_error("Arrow column %d declares an invalid null count %lld for %lld values", index,
                        static_cast<long long>(nulls), static_cast<long long>(n));
        return false;
    }
    col->type = field->type;
    col->value_count = static_cast<int32_t>(n);
    col->null_count = static_cast<int32_t>(nulls);
    col->precision = field->precision;
    col->scale = field->scale;
    col->unit = field->unit;
    col->tz_offset = field->tz_offset;
    col->zone = field->zone;
    col->width = field->width;
    if (field->type == ARROW_UNSUPPORTED) {
        arrow_set_error("Arrow column %d%s%s has type %s, which this driver cannot decode", index, sep, cname,
                        field->unsupported_reason != nullptr ? field->unsupported_reason : "(unknown)");
        return false;
    }
    // A Null column has a field node but no buffers, not even a validity bitmap, so it must return
    // before one is taken.
    if (field->type == ARROW_NULL) return true;

    const uint8_t* validity = nullptr;
    size_t vlen = 0;
    if (!dc_buffer(ctx, index, "validity bitmap", &validity, &vlen)) return false;
    if (validity != nullptr) {
        // One bit per value, rounded up to whole bytes: 9 values need (9 + 7) / 8 = 2 bytes.
        if (vlen < static_cast<size_t>((n + 7) / 8)) {
            arrow_set_error("validity bitmap of Arrow column %d is %zu bytes, too short for %lld values", index, vlen,
                            static_cast<long long>(n));
            return false;
        }
        // Without a bitmap and without declared nulls, col->validity stays null, which
        // arrow_is_valid reads as every value being present.
        col->validity = validity;
    } else if (nulls > 0) {
        arrow_set_error("Arrow column %d declares %lld nulls but has no validity bitmap", index,
                        static_cast<long long>(nulls));
        return false;
    }
    // This count decides whether a missing offsets or data buffer is acceptable: 10 values with 10
    // nulls can do without one, 10 values with 3 nulls cannot.
    const int64_t non_null = n - nulls;
    const uint8_t* offsets = nullptr;
    size_t olen = 0;
    switch (field->type) {
        case ARROW_LIST:
        case ARROW_MAP:
        case ARROW_LARGE_LIST:
        case ARROW_FIXED_SIZE_LIST:
        case ARROW_STRUCT:
            if (field->child_count < 1) {
                arrow_set_error("Arrow column %d is a nested %s but the schema describes no child fields", index,
                                arrow_type_name(field->type));
                return false;
            }
            // Struct and FixedSizeList have no buffer besides validity. The three list types have
            // offsets, which must be taken now, ahead of the children's buffers, but can be
            // checked only once the child's value count is known.
            if (field->type == ARROW_LIST || field->type == ARROW_MAP || field->type == ARROW_LARGE_LIST) {
                if (!dc_buffer(ctx, index, "offsets", &offsets, &olen)) return false;
                if (field->type == ARROW_LARGE_LIST) col->offsets64 = offsets;
                else col->offsets32 = offsets;
            }
            break;
        case ARROW_UTF8:
        case ARROW_BINARY:
        case ARROW_LARGE_UTF8:
        case ARROW_LARGE_BINARY: {
            const bool large = field->type == ARROW_LARGE_UTF8 || field->type == ARROW_LARGE_BINARY;
            const uint8_t* data = nullptr;
            size_t dlen = 0;
            if (!dc_buffer(ctx, index, "offsets", &offsets, &olen)) return false;
            if (!dc_buffer(ctx, index, "data", &data, &dlen)) return false;
            // Both buffers have been consumed by this point, so an empty column can skip the
            // checks without shifting the cursor. Its offsets and data pointers stay null.
            if (n == 0) return true;
            if (!dc_offsets_fit(offsets, large, olen, n, non_null, static_cast<int64_t>(dlen), index,
                                "bytes of values"))
                return false;
            if (large) col->offsets64 = offsets;
            else col->offsets32 = offsets;
            // An empty data buffer with valid offsets: every value is empty.
            col->data = data != nullptr ? data : reinterpret_cast<const uint8_t*>("");
            return true;
        }
        default: {
            // Bool is packed as bits and has no byte width, so it uses 0 as a marker that the next
            // test lets through. For other types 0 or less means the column cannot be decoded.
            const int32_t w = field->type == ARROW_BOOL ? 0 : fixed_width(field);
            if (w < 0 || (w == 0 && field->type != ARROW_BOOL)) {
                arrow_set_error("Arrow column %d has type %s, which this driver cannot decode", index,
                                arrow_type_name(field->type));
                return false;
            }
            const uint8_t* data = nullptr;
            size_t dlen = 0;
            if (!dc_buffer(ctx, index, "data", &data, &dlen)) return false;
            if (n == 0) return true;
            // Null slots take up space too, so the size follows n and not non_null. Ten Int32
            // values need 40 bytes, ten Bool values need 2.
            const size_t need = field->type == ARROW_BOOL ? static_cast<size_t>((n + 7) / 8)
                                                           : static_cast<size_t>(n) * static_cast<size_t>(w);
            if (data == nullptr) {
                if (non_null > 0) {
                    arrow_set_error("Arrow column %d has %lld non-null values but no data buffer", index,
                                    static_cast<long long>(non_null));
                    return false;
                }
                // All values are declared null, so col->data stays null and readers must test
                // validity first.
                return true;
            }
            if (dlen < need) {
                arrow_set_error("data of Arrow column %d is %zu bytes, too short for %lld values (needs %zu)", index,
                                dlen, static_cast<long long>(n), need);
                return false;
            }
            col->data = data;
            return true;
        }
    }
    // Nested: the children.
    col->children = static_cast<arrow_column*>(std::calloc(static_cast<size_t>(field->child_count), sizeof(arrow_column)));
    if (col->children == nullptr) {
        arrow_set_error("out of memory decoding nested Arrow column %d", index);
        return false;
    }
    // Set as soon as the zeroed array exists, so that a failure in a later child leaves col
    // describing the whole array, with the entries not yet reached still null.
    col->child_count = field->child_count;
    int64_t child_expected = -1;
    if (field->type == ARROW_STRUCT) {
        // A struct's children run parallel to it, with one slot for each struct value, nulls
        // included.
        child_expected = n;
    } else if (field->type == ARROW_FIXED_SIZE_LIST) {
        // Each list takes width child slots, null lists included: 4 lists of width 3 need 12 child
        // values. Both factors fit in 31 bits, so the int64 product cannot overflow before it is
        // compared with the limit.
        child_expected = n * static_cast<int64_t>(field->width);
        if (child_expected > 2147483647) {
            arrow_set_error("Arrow column %d holds too many list elements", index);
            return false;
        }
    }
    for (int32_t i = 0; i < field->child_count; ++i) {
        const arrow_field* cf = &field->children[i];
        // Siblings share the cursors in ctx, so they have to be decoded in schema order, each one
        // completely before the next.
        if (!decode_column(ctx, cf, &col->children[i], child_expected, index, depth + 1)) return false;
        const char* nm = cf->name != nullptr ? cf->name : "";
        const size_t len = std::strlen(nm);
        // The child gets its own copy of the name, so the column does not depend on the schema's
        // string staying alive.
        col->children[i].name = static_cast<char*>(std::malloc(len + 1));
        if (col->children[i].name == nullptr) {
            arrow_set_error("out of memory decoding nested Arrow column %d", index);
            return false;
        }
        std::memcpy(col->children[i].name, nm, len + 1);
    }
    // The offsets index child elements, so the first child's value count is the limit. Offsets 0,
    // 2, 5 describe two lists and need at least 5 child values. An empty list column skips the
    // check and may come without offsets.
    if ((field->type == ARROW_LIST || field->type == ARROW_LARGE_LIST || field->type == ARROW_MAP) && n > 0 &&
        !dc_offsets_fit(offsets, field->type == ARROW_LARGE_LIST, olen, n, non_null, col->children[0].value_count,
                        index, "child elements"))
        return false;
    return true;
}

}  // namespace zyl::arrow

namespace {

// A decompression call that failed (-7).
int decompress_failed(const char* codec, const char* call, const char* why, size_t src_len, size_t expected) {
    // Only reports and returns the code; the caller has already freed its output buffer.
    arrow_set_error("%s decompression failed: %s (%zu compressed bytes, expected %zu after decompression)", codec, why,
                    src_len, expected);
    SPARK_LOG_ERROR("arrow: %s failed: %s (compressed=%zu -> expected=%zu)", call, why, src_len, expected);
    return -7;
}

// Data that decompresses to another size than the buffer prefix declares (-8).
int decompressed_size_differs(const char* codec, const char* call, size_t produced, size_t expected) {
    arrow_set_error("%s decompression produced %zu bytes but the buffer prefix declared %zu; the payload is "
                    "truncated or corrupt",
                    codec, produced, expected);
    SPARK_LOG_ERROR("arrow: %s size mismatch (got %zu, expected %zu)", call, produced, expected);
    return -8;
}

}  // namespace

// The prefix selects the path: -1 means the bytes after it are stored uncompressed, 0 means no
// data, and a positive value is the exact size the output must have. The outputs are reset before
// any data is looked at, so a failure after the argument check leaves *out null and *owned false.
int arrow_decompress_buffer(int32_t codec, const uint8_t* buf, size_t len, const uint8_t** out, size_t* out_len,
                            bool* owned) {
    if (buf == nullptr || out == nullptr || out_len == nullptr || owned == nullptr) return -1;
    *out = nullptr;
    *out_len = 0;
    *owned = false;
    if (len < 8) {
        arrow_set_error("compressed buffer is %zu bytes, too short to hold the 8-byte uncompressed-length prefix", len);
        return -2;
    }
    const int64_t prefix = arrow_load_i64(buf);
    // The result points into buf, so it is valid only as long as buf is. This case and the zero
    // case come before the codec check and thus succeed with any codec id.
    if (prefix == -1) {
        *out = buf + 8;
        *out_len = len - 8;
        return 0;
    }
    if (prefix == 0) return 0;
    if (prefix < 0) {
        arrow_set_error("invalid uncompressed length %lld in buffer prefix", static_cast<long long>(prefix));
        return -3;
    }
    if (codec != 0 && codec != 1) {
        arrow_set_error("server compressed the Arrow data with codec id %d, which this driver cannot decompress; only "
                        "LZ4_FRAME and ZSTD are supported. Set the server side "
                        "kyuubi.operation.result.arrow.cloudFetch.compression to zstd, lz4_frame or none",
                        codec);
        SPARK_LOG_ERROR("arrow_decompress_buffer: unsupported codec %d; only LZ4_FRAME=%d and ZSTD=%d are supported",
                        codec, 0, 1);
        return -4;
    }
    const size_t expected = static_cast<size_t>(prefix);
    const uint8_t* src = buf + 8;
    const size_t src_len = len - 8;
    // The declared length drives one allocation: it must be one the data can
    // produce (one buffer holds at most 2^31 - 1 bytes here, LZ4 expands at
    // most 255 times, a Zstandard frame that states its size must agree).
    bool believable = prefix <= 2147483647;
    // The 64 spare bytes add slack for very small inputs. For 100 compressed bytes the quotient
    // may reach 164, so a declared size up to 42074 is accepted and 42075 is refused.
    if (believable && codec == 0) believable = expected / 255 <= src_len + 64;
    if (believable && codec == 1) {
        // When the frame does not state its size, or its header cannot be read, the decision is
        // left to ZSTD_decompress. A stated size that disagrees is refused here, before anything
        // is allocated.
        const unsigned long long declared = ZSTD_getFrameContentSize(src, src_len);
        if (declared != ZSTD_CONTENTSIZE_UNKNOWN && declared != ZSTD_CONTENTSIZE_ERROR && declared != expected)
            return decompressed_size_differs("ZSTD", "ZSTD_decompress", static_cast<size_t>(declared), expected);
    }
    if (!believable) {
        arrow_set_error("invalid uncompressed length %lld in buffer prefix", static_cast<long long>(prefix));
        return -3;
    }
    auto* dst = static_cast<uint8_t*>(std::malloc(expected));
    if (dst == nullptr) {
        arrow_set_error("out of memory allocating %zu bytes to decompress an Arrow buffer", expected);
        return -5;
    }
    size_t produced = 0;
    if (codec == 0) {
        LZ4F_dctx* dctx = nullptr;
        const size_t rc = LZ4F_createDecompressionContext(&dctx, LZ4F_VERSION);
        if (LZ4F_isError(rc)) {
            arrow_set_error("LZ4 decompression context could not be created: %s", LZ4F_getErrorName(rc));
            SPARK_LOG_ERROR("arrow: LZ4F_createDecompressionContext failed: %s", LZ4F_getErrorName(rc));
            std::free(dst);
            return -6;
        }
        // The whole frame in one call; the output may need several rounds
        // when the frame holds several blocks.
        size_t src_pos = 0;
        // Starts as a value that is neither an error nor 0 (frame complete). If there are no
        // compressed bytes the loop does not run, and the size comparison at the end reports the
        // mismatch.
        size_t r = 1;
        while (src_pos < src_len && produced < expected) {
            size_t dst_size = expected - produced;
            size_t src_size = src_len - src_pos;
            // Both sizes go in as the space or bytes available and come back as the amounts
            // written and consumed, so they are set afresh on each round.
            r = LZ4F_decompress(dctx, dst + produced, &dst_size, src + src_pos, &src_size, nullptr);
            if (LZ4F_isError(r)) break;
            produced += dst_size;
            src_pos += src_size;
            // A round that neither reads nor writes would repeat forever, so it ends the loop as
            // well.
            if (r == 0 || (dst_size == 0 && src_size == 0)) break;
        }
        if (!LZ4F_isError(r) && produced == expected && r != 0 && src_pos < src_len) {
            // Output full: data left over means the prefix is too small.
            size_t dst_size = 0;
            size_t src_size = src_len - src_pos;
            uint8_t scratch[1];
            // Offers the decoder one spare byte. If it writes it, produced becomes expected + 1
            // and the size comparison fails; if only the end of the frame was left, nothing is
            // written and the sizes still agree.
            dst_size = sizeof scratch;
            const size_t r2 = LZ4F_decompress(dctx, scratch, &dst_size, src + src_pos, &src_size, nullptr);
            if (!LZ4F_isError(r2)) produced += dst_size;
        }
        // Released before the error test so that both outcomes free it. r is a plain code, and its
        // name can still be looked up afterwards.
        LZ4F_freeDecompressionContext(dctx);
        if (LZ4F_isError(r)) {
            std::free(dst);
            return decompress_failed("LZ4", "LZ4F_decompress", LZ4F_getErrorName(r), src_len, expected);
        }
    } else {
        // Output that would exceed expected is an error from the library and gives -7, while a
        // shorter result reaches the comparison below and gives -8.
        const size_t r = ZSTD_decompress(dst, expected, src, src_len);
        if (ZSTD_isError(r)) {
            std::free(dst);
            return decompress_failed("ZSTD", "ZSTD_decompress", ZSTD_getErrorName(r), src_len, expected);
        }
        produced = r;
    }
    // Requires an exact match, because *out_len is reported as expected and the buffer was not
    // zeroed; a shorter result would expose unwritten bytes.
    if (produced != expected) {
        std::free(dst);
        return codec == 0 ? decompressed_size_differs("LZ4", "LZ4F_decompress", produced, expected)
                          : decompressed_size_differs("ZSTD", "ZSTD_decompress", produced, expected);
    }
    *out = dst;
    *out_len = expected;
    *owned = true;
    return 0;
}
