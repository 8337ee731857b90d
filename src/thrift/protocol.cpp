/*
 * Encodes and decodes the strict Thrift binary protocol directly on the transport's buffers.
 * Writers go through put, which appends to write_buf, and protocol_flush then hands the message
 * on; readers go through take, which returns pointers into read_buf and moves read_pos. No nesting
 * state is kept, so callers must make the calls in wire order. Functions return 0 or -1, and the
 * text for a failed read or write is kept in the protocol for protocol_get_error.
 */
#include "thrift/protocol.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "thrift/transport.h"
#include "utils/log.h"

namespace {

// The upper 16 bits of the first word are the version and the lowest 8 the message type:
// 0x80010002 is version 0x80010000 with type 2.
constexpr uint32_t kVersionMask = 0xffff0000u;
constexpr uint32_t kVersion1 = 0x80010000u;
// Skipped data is taken in pieces of this size, so a large value need not be buffered whole: 2500
// bytes go as 1024, 1024 and 452.
constexpr size_t kDiscardPiece = 1024;

__attribute__((format(printf, 2, 3))) void set_error(protocol* p, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(p->error, sizeof p->error, fmt, ap);
    va_end(ap);
}

// The next n bytes of the reply, consumed; null on failure. Bytes already
// buffered are taken in place; only a shortfall goes through the transport.
inline const uint8_t* take(protocol* p, size_t n) {
    transport* t = p->transport;
    // Relies on read_pos not exceeding read_len, as the unsigned difference would wrap otherwise.
    // The pointer returned is into the buffer, and a later read may refill or move that buffer, so
    // callers decode or copy before they take again.
    if (t->read_len - t->read_pos >= n) {
        const uint8_t* d = t->read_buf.data.get() + t->read_pos;
        t->read_pos += n;
        return d;
    }
    const uint8_t* d = transport_ensure(t, n);
    if (!d) {
        set_error(p, "Read failed: %s", transport_get_error(t));
        return nullptr;
    }
    // Consumes only after the bytes are known to be there, so a failed read does not advance the
    // position here.
    transport_consume(t, n);
    return d;
}

int discard(protocol* p, size_t n) {
    while (n > 0) {
        size_t piece = std::min(n, kDiscardPiece);
        if (!take(p, piece)) return -1;
        n -= piece;
    }
    return 0;
}

inline int put(protocol* p, const void* data, size_t n) {
    transport* t = p->transport;
    if (t->write_buf.cap - t->write_len >= n) {
        std::memcpy(t->write_buf.data.get() + t->write_len, data, n);
        t->write_len += n;
        return 0;
    }
    // Taken when the free space is too small. A count other than n, a partial write included, is a
    // failure.
    if (transport_write(t, data, n) != static_cast<int64_t>(n)) {
        set_error(p, "Write failed: %s", transport_get_error(t));
        return -1;
    }
    return 0;
}

inline uint16_t be16(const uint8_t* d) {
    return static_cast<uint16_t>((d[0] << 8) | d[1]);
}
// Each byte is widened before the shift, since a byte of 0x80 or more moved up by 24 would not fit
// a signed int. The bytes 00 00 01 02 give 258.
inline uint32_t be32(const uint8_t* d) {
    return (uint32_t{d[0]} << 24) | (uint32_t{d[1]} << 16) | (uint32_t{d[2]} << 8) | d[3];
}
inline uint64_t be64(const uint8_t* d) {
    return (uint64_t{be32(d)} << 32) | be32(d + 4);
}

inline int put_u8(protocol* p, uint8_t v) {
    return put(p, &v, 1);
}
inline int put_u16(protocol* p, uint16_t v) {
    uint8_t b[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return put(p, b, 2);
}
inline int put_u32(protocol* p, uint32_t v) {
    uint8_t b[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                    static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
    return put(p, b, 4);
}
inline int put_u64(protocol* p, uint64_t v) {
    uint8_t b[8];
    // The shift runs from 56 down to 0, which puts the most significant byte first.
    for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (56 - 8 * i));
    return put(p, b, 8);
}

// Reads a string or binary length and the bytes that follow, in place.
int read_bytes(protocol* p, bool is_string, const uint8_t** data, int32_t* len) {
    const uint8_t* d = take(p, 4);
    if (!d) return -1;
    // The length is signed on the wire, so ff ff ff ff reads as -1 and is refused below instead of
    // being taken as 4 GB.
    int32_t n = static_cast<int32_t>(be32(d));
    if (n < 0) {
        if (is_string) {
            set_error(p, "Negative string length: %d", n);
        } else {
            set_error(p, "Negative binary length: %d", n);
        }
        return -1;
    }
    // A limit of 0 or less means no limit. It applies to strings only, and is checked before any
    // of the content is requested.
    if (is_string && p->string_limit > 0 && p->string_limit < n) {
        set_error(p, "String length %d exceeds limit %d", n, p->string_limit);
        return -1;
    }
    *len = n;
    // A null data pointer means the caller wants the value passed over; *len is set all the same.
    if (!data) return discard(p, static_cast<size_t>(n));
    // An empty value gets a non-null pointer, because null from take is the sign of failure.
    if (n == 0) {
        *data = reinterpret_cast<const uint8_t*>("");
        return 0;
    }
    *data = take(p, static_cast<size_t>(n));
    return *data ? 0 : -1;
}

// Reads exactly the bytes of one value and drops them, calling itself for the contents of
// containers. The position is then right behind the value, where the next field can be read.
int skip_value(protocol* p, uint8_t type, int depth) {
    switch (type) {
        case T_BOOL:
        case T_BYTE:
            return take(p, 1) ? 0 : -1;
        case T_I16:
            return take(p, 2) ? 0 : -1;
        case T_I32:
            return take(p, 4) ? 0 : -1;
        case T_DOUBLE:
        case T_I64:
            return take(p, 8) ? 0 : -1;
        case T_STRING: {
            int32_t len;
            // Read as binary, so string_limit doesn't stop a long string that is only being
            // skipped.
            return read_bytes(p, false, nullptr, &len);
        }
        default:
            break;
    }
    if (type != T_STRUCT && type != T_MAP && type != T_SET && type != T_LIST) {
        set_error(p, "Unknown type to skip: %d", type);
        return -1;
    }
    // Bounds the recursion, whose depth is set by the reply. Scalars and strings have returned
    // above, so only containers count as levels.
    if (depth >= PROTOCOL_MAX_SKIP_DEPTH) {
        set_error(p, "Nesting deeper than %d levels while skipping", PROTOCOL_MAX_SKIP_DEPTH);
        return -1;
    }
    if (type == T_STRUCT) {
        for (;;) {
            uint8_t ft;
            int16_t id;
            if (protocol_read_field_begin(p, &ft, &id) != 0) return -1;
            // The stop byte is consumed by the field header read, so nothing is left of the
            // struct.
            if (ft == T_STOP) return 0;
            if (skip_value(p, ft, depth + 1) != 0) return -1;
        }
    }
    if (type == T_MAP) {
        uint8_t kt, vt;
        int32_t count;
        if (protocol_read_map_begin(p, &kt, &vt, &count) != 0) return -1;
        for (int32_t i = 0; i < count; ++i) {
            if (skip_value(p, kt, depth + 1) != 0 || skip_value(p, vt, depth + 1) != 0) return -1;
        }
        return 0;
    }
    // A set has the same layout as a list, so both are handled here.
    uint8_t et;
    int32_t count;
    if (protocol_read_list_begin(p, &et, &count) != 0) return -1;
    for (int32_t i = 0; i < count; ++i) {
        if (skip_value(p, et, depth + 1) != 0) return -1;
    }
    return 0;
}

}  // namespace

protocol* protocol_create(transport* t) {
    if (!t) return nullptr;
    auto* p = new (std::nothrow) protocol;
    if (!p) return nullptr;
    // Stores the pointer only, so the transport must live as long as the protocol is used.
    p->transport = t;
    SPARK_LOG_DEBUG("Protocol created");
    return p;
}

void protocol_destroy(protocol* p) {
    if (!p) return;
    SPARK_LOG_DEBUG("Protocol destroyed");
    delete p;
}

int protocol_write_message_begin(protocol* p, const char* name, int32_t type, int32_t seqid) {
    if (!p || !name) return -1;
    // Type 1 gives the word 0x80010001. The name and the sequence number follow in that order, as
    // protocol_read_message_begin expects them.
    uint32_t word = kVersion1 | static_cast<uint32_t>(type & 0xff);
    if (put_u32(p, word) != 0 || protocol_write_string(p, name) != 0) return -1;
    return put_u32(p, static_cast<uint32_t>(seqid));
}
// The binary protocol has no bytes for the end of a message, struct, field or container, nor for
// the start of a struct. Those calls only check p.
int protocol_write_message_end(protocol* p) {
    return p ? 0 : -1;
}
int protocol_write_struct_begin(protocol* p, const char*) {
    return p ? 0 : -1;
}
int protocol_write_struct_end(protocol* p) {
    return p ? 0 : -1;
}
int protocol_write_field_begin(protocol* p, const char*, uint8_t type, int16_t id) {
    if (!p) return -1;
    // Going through uint16_t makes the shift work on the plain bit pattern: an id of -2 is 0xfffe
    // and goes out as ff fe.
    uint8_t b[3] = {type, static_cast<uint8_t>(static_cast<uint16_t>(id) >> 8),
                    static_cast<uint8_t>(id)};
    return put(p, b, 3);
}
int protocol_write_field_end(protocol* p) {
    return p ? 0 : -1;
}
// Has to follow the last field of a struct, since a reader goes on taking field headers until it
// meets this byte.
int protocol_write_field_stop(protocol* p) {
    return p ? put_u8(p, T_STOP) : -1;
}
// Writes the six-byte header only. The caller then writes count pairs, each key before its value,
// and nothing here checks that the number agrees.
int protocol_write_map_begin(protocol* p, uint8_t key_type, uint8_t value_type, int32_t count) {
    if (!p) return -1;
    uint8_t b[2] = {key_type, value_type};
    if (put(p, b, 2) != 0) return -1;
    return put_u32(p, static_cast<uint32_t>(count));
}
int protocol_write_map_end(protocol* p) {
    return p ? 0 : -1;
}
int protocol_write_list_begin(protocol* p, uint8_t elem_type, int32_t count) {
    if (!p) return -1;
    if (put_u8(p, elem_type) != 0) return -1;
    return put_u32(p, static_cast<uint32_t>(count));
}
int protocol_write_list_end(protocol* p) {
    return p ? 0 : -1;
}
int protocol_write_set_begin(protocol* p, uint8_t elem_type, int32_t count) {
    return protocol_write_list_begin(p, elem_type, count);
}
int protocol_write_set_end(protocol* p) {
    return p ? 0 : -1;
}
int protocol_write_bool(protocol* p, bool value) {
    return p ? put_u8(p, value ? 1 : 0) : -1;
}
int protocol_write_byte(protocol* p, int8_t value) {
    return p ? put_u8(p, static_cast<uint8_t>(value)) : -1;
}
int protocol_write_i16(protocol* p, int16_t value) {
    return p ? put_u16(p, static_cast<uint16_t>(value)) : -1;
}
int protocol_write_i32(protocol* p, int32_t value) {
    return p ? put_u32(p, static_cast<uint32_t>(value)) : -1;
}
int protocol_write_i64(protocol* p, int64_t value) {
    return p ? put_u64(p, static_cast<uint64_t>(value)) : -1;
}
int protocol_write_double(protocol* p, double value) {
    if (!p) return -1;
    uint64_t bits;
    // Copies the bit pattern rather than converting the number: 1.0 goes out as 3f f0 followed by
    // six zero bytes.
    std::memcpy(&bits, &value, sizeof bits);
    return put_u64(p, bits);
}
int protocol_write_string(protocol* p, const char* text) {
    if (!p) return -1;
    // Null is written as an empty string. The length comes from strlen, so data that may contain a
    // NUL belongs in protocol_write_binary.
    return protocol_write_binary(p, text, text ? static_cast<int32_t>(std::strlen(text)) : 0);
}
int protocol_write_binary(protocol* p, const void* data, int32_t len) {
    if (!p || len < 0) return -1;
    if (put_u32(p, static_cast<uint32_t>(len)) != 0) return -1;
    // Returns before data is touched, so a null pointer is fine with a length of 0.
    if (len == 0) return 0;
    return put(p, data, static_cast<size_t>(len));
}

int protocol_read_message_begin(protocol* p, std::string* name, int32_t* type, int32_t* seqid) {
    if (!p) return -1;
    const uint8_t* d = take(p, 4);
    if (!d) return -1;
    uint32_t word = be32(d);
    // Has to come before the next check: "HTTP" read as a number is 0x48545450, which is positive
    // and would be reported as a non-strict message.
    if (std::memcmp(d, "HTTP", 4) == 0) {
        set_error(p, "%s", THRIFT_HTTP_REPLY_ERROR);
        return -1;
    }
    // The strict version word has its top bit set and so is negative as a signed number. A
    // non-strict message starts with the length of its name, which is not.
    if (static_cast<int32_t>(word) >= 0) {
        set_error(p, "Non-strict message in strict mode");
        return -1;
    }
    if ((word & kVersionMask) != kVersion1) {
        set_error(p, "Invalid protocol version: 0x%08x (first4bytes=0x%08x)", word & kVersionMask,
                  word);
        return -1;
    }
    if (type) *type = static_cast<int32_t>(word & 0xff);
    const int32_t saved_limit = p->string_limit;
    // The name gets a limit of its own for this one read. The caller's limit is put back before rc
    // is checked, so a failure doesn't leave the wrong one behind.
    p->string_limit = PROTOCOL_METHOD_NAME_LIMIT;
    int rc = protocol_read_string(p, name);
    p->string_limit = saved_limit;
    if (rc != 0) return -1;
    return protocol_read_i32(p, seqid);
}
int protocol_read_message_end(protocol* p) {
    return p ? 0 : -1;
}
int protocol_read_struct_begin(protocol* p) {
    return p ? 0 : -1;
}
int protocol_read_struct_end(protocol* p) {
    return p ? 0 : -1;
}

int protocol_read_field_begin(protocol* p, uint8_t* type, int16_t* id) {
    if (!p) return -1;
    const uint8_t* d = take(p, 1);
    if (!d) return -1;
    uint8_t t = d[0];
    int16_t fid = 0;
    // A stop byte stands alone. Taking an id after it would eat two bytes of whatever follows the
    // struct.
    if (t != T_STOP) {
        d = take(p, 2);
        if (!d) return -1;
        fid = static_cast<int16_t>(be16(d));
    }
    if (zyl_wiretrace_enabled()) {
        if (t == T_STOP) {
            zyl_dbg("[wiretrace] field_begin raw type_byte=0x00 (T_STOP)");
        } else {
            zyl_dbg("[wiretrace] field_begin raw type_byte=0x%02x (%d) id=%d", t, t, fid);
        }
    }
    if (type) *type = t;
    if (id) *id = fid;
    return 0;
}
int protocol_read_field_end(protocol* p) {
    return p ? 0 : -1;
}

int protocol_read_map_begin(protocol* p, uint8_t* key_type, uint8_t* value_type, int32_t* count) {
    if (!p) return -1;
    // One byte for each type and four for the count, taken together. The count is passed on as
    // read, so a caller has to check its range before sizing anything by it.
    const uint8_t* d = take(p, 6);
    if (!d) return -1;
    if (key_type) *key_type = d[0];
    if (value_type) *value_type = d[1];
    if (count) *count = static_cast<int32_t>(be32(d + 2));
    return 0;
}
int protocol_read_map_end(protocol* p) {
    return p ? 0 : -1;
}

int protocol_read_list_begin(protocol* p, uint8_t* elem_type, int32_t* count) {
    if (!p) return -1;
    // One byte for the element type and four for the count.
    const uint8_t* d = take(p, 5);
    if (!d) return -1;
    if (elem_type) *elem_type = d[0];
    if (count) *count = static_cast<int32_t>(be32(d + 1));
    return 0;
}
int protocol_read_list_end(protocol* p) {
    return p ? 0 : -1;
}
int protocol_read_set_begin(protocol* p, uint8_t* elem_type, int32_t* count) {
    return protocol_read_list_begin(p, elem_type, count);
}
int protocol_read_set_end(protocol* p) {
    return p ? 0 : -1;
}

int protocol_read_bool(protocol* p, bool* value) {
    if (!p) return -1;
    const uint8_t* d = take(p, 1);
    if (!d) return -1;
    // Any byte other than 0 is true, although protocol_write_bool writes only 1. As in the other
    // scalar readers, a null value still consumes the bytes.
    if (value) *value = d[0] != 0;
    return 0;
}
int protocol_read_byte(protocol* p, int8_t* value) {
    if (!p) return -1;
    const uint8_t* d = take(p, 1);
    if (!d) return -1;
    if (value) *value = static_cast<int8_t>(d[0]);
    return 0;
}
int protocol_read_i16(protocol* p, int16_t* value) {
    if (!p) return -1;
    const uint8_t* d = take(p, 2);
    if (!d) return -1;
    if (value) *value = static_cast<int16_t>(be16(d));
    return 0;
}
int protocol_read_i32(protocol* p, int32_t* value) {
    if (!p) return -1;
    const uint8_t* d = take(p, 4);
    if (!d) return -1;
    if (value) *value = static_cast<int32_t>(be32(d));
    return 0;
}
int protocol_read_i64(protocol* p, int64_t* value) {
    if (!p) return -1;
    const uint8_t* d = take(p, 8);
    if (!d) return -1;
    if (value) *value = static_cast<int64_t>(be64(d));
    return 0;
}
int protocol_read_double(protocol* p, double* value) {
    if (!p) return -1;
    const uint8_t* d = take(p, 8);
    if (!d) return -1;
    if (value) {
        uint64_t bits = be64(d);
        std::memcpy(value, &bits, sizeof bits);
    }
    return 0;
}

int protocol_read_string(protocol* p, std::string* out) {
    if (!p) return -1;
    const uint8_t* data;
    int32_t len;
    // With a null out the string is skipped, but string_limit still applies because it is read as
    // a string.
    if (read_bytes(p, true, out ? &data : nullptr, &len) != 0) return -1;
    if (out) out->assign(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return 0;
}

int protocol_read_binary(protocol* p, std::vector<uint8_t>* out) {
    if (!p) return -1;
    const uint8_t* data;
    int32_t len;
    if (read_bytes(p, false, out ? &data : nullptr, &len) != 0) return -1;
    // Copies, so the result stays valid after later reads, unlike that of
    // protocol_read_binary_view.
    if (out) out->assign(data, data + len);
    return 0;
}

int protocol_read_string_view(protocol* p, std::string_view* out) {
    // out is required here: a null would make read_bytes skip the value. The view points into the
    // read buffer, so it should be used up or copied before the next read.
    if (!p || !out) return -1;
    const uint8_t* data;
    int32_t len;
    if (read_bytes(p, true, &data, &len) != 0) return -1;
    *out = std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(len));
    return 0;
}

int protocol_read_binary_view(protocol* p, const uint8_t** data, int32_t* len) {
    if (!p || !data || !len) return -1;
    return read_bytes(p, false, data, len);
}

// Shows what can be decoded without another receive and consumes nothing; protocol_advance does
// that afterwards. data itself must not be null.
size_t protocol_buffered(protocol* p, const uint8_t** data) {
    if (!p || !p->transport) {
        *data = nullptr;
        return 0;
    }
    const transport* t = p->transport;
    if (t->type == TRANSPORT_SASL && !t->is_open) {
        *data = nullptr;
        return 0;
    }
    *data = t->read_buf.data.get() + t->read_pos;
    return t->read_len - t->read_pos;
}

void protocol_advance(protocol* p, size_t n) {
    // n must not exceed the count protocol_buffered returned. Past read_len, the unsigned
    // difference in take would wrap and look like plenty of data.
    p->transport->read_pos += n;
}

int protocol_skip(protocol* p, uint8_t type) {
    if (!p) return -1;
    // type is the one from the field header, which has been consumed already; only the value is
    // skipped.
    return skip_value(p, type, 0);
}

int protocol_flush(protocol* p) {
    if (!p) return -1;
    if (transport_flush(p->transport) != 0) {
        // Copies the transport's text, so protocol_get_error is enough for the caller to learn the
        // cause.
        set_error(p, "Write failed: %s", transport_get_error(p->transport));
        return -1;
    }
    return 0;
}

const char* protocol_get_error(const protocol* p) {
    return p ? p->error : "Invalid protocol";
}
