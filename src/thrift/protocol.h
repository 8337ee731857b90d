// The Thrift binary protocol (strict form, version 1) over a transport. It
// knows no schema: request writers and reply readers drive it value by
// value. Readers decode in place from the transport's receive buffer; the
// *_view readers hand out the bytes of a string or binary without copying
// them (valid until the next read on the same protocol).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "thrift/transport.h"

enum thrift_type : uint8_t {
    T_STOP = 0,
    T_BOOL = 2,
    T_BYTE = 3,
    T_DOUBLE = 4,
    T_I16 = 6,
    T_I32 = 8,
    T_I64 = 10,
    T_STRING = 11,
    T_STRUCT = 12,
    T_MAP = 13,
    T_SET = 14,
    T_LIST = 15,
};

enum thrift_message_type : int32_t { T_CALL = 1, T_REPLY = 2, T_EXCEPTION = 3, T_ONEWAY = 4 };

// Deepest nesting of structs and containers that protocol_skip follows.
constexpr int PROTOCOL_MAX_SKIP_DEPTH = 64;
// Greatest method name accepted in a message header.
constexpr int32_t PROTOCOL_METHOD_NAME_LIMIT = 256;

struct protocol {
    ::transport* transport = nullptr;
    bool strict_read = true;
    bool strict_write = true;
    int32_t string_limit = 0;
    char error[512] = {};
};

protocol* protocol_create(transport* t);
void protocol_destroy(protocol* p);

int protocol_write_message_begin(protocol* p, const char* name, int32_t type, int32_t seqid);
int protocol_write_message_end(protocol* p);
int protocol_write_struct_begin(protocol* p, const char* name);
int protocol_write_struct_end(protocol* p);
int protocol_write_field_begin(protocol* p, const char* name, uint8_t type, int16_t id);
int protocol_write_field_end(protocol* p);
int protocol_write_field_stop(protocol* p);
int protocol_write_map_begin(protocol* p, uint8_t key_type, uint8_t value_type, int32_t count);
int protocol_write_map_end(protocol* p);
int protocol_write_list_begin(protocol* p, uint8_t elem_type, int32_t count);
int protocol_write_list_end(protocol* p);
int protocol_write_set_begin(protocol* p, uint8_t elem_type, int32_t count);
int protocol_write_set_end(protocol* p);
int protocol_write_bool(protocol* p, bool value);
int protocol_write_byte(protocol* p, int8_t value);
int protocol_write_i16(protocol* p, int16_t value);
int protocol_write_i32(protocol* p, int32_t value);
int protocol_write_i64(protocol* p, int64_t value);
int protocol_write_double(protocol* p, double value);
// A NUL-terminated text; null is written as an empty string.
int protocol_write_string(protocol* p, const char* text);
int protocol_write_binary(protocol* p, const void* data, int32_t len);

// Each output may be null: the value is then consumed and discarded.
int protocol_read_message_begin(protocol* p, std::string* name, int32_t* type, int32_t* seqid);
int protocol_read_message_end(protocol* p);
int protocol_read_struct_begin(protocol* p);
int protocol_read_struct_end(protocol* p);
int protocol_read_field_begin(protocol* p, uint8_t* type, int16_t* id);
int protocol_read_field_end(protocol* p);
int protocol_read_map_begin(protocol* p, uint8_t* key_type, uint8_t* value_type, int32_t* count);
int protocol_read_map_end(protocol* p);
int protocol_read_list_begin(protocol* p, uint8_t* elem_type, int32_t* count);
int protocol_read_list_end(protocol* p);
int protocol_read_set_begin(protocol* p, uint8_t* elem_type, int32_t* count);
int protocol_read_set_end(protocol* p);
int protocol_read_bool(protocol* p, bool* value);
int protocol_read_byte(protocol* p, int8_t* value);
int protocol_read_i16(protocol* p, int16_t* value);
int protocol_read_i32(protocol* p, int32_t* value);
int protocol_read_i64(protocol* p, int64_t* value);
int protocol_read_double(protocol* p, double* value);
int protocol_read_string(protocol* p, std::string* out);
int protocol_read_binary(protocol* p, std::vector<uint8_t>* out);
// Zero-copy forms: the bytes stay in the transport's buffer.
int protocol_read_string_view(protocol* p, std::string_view* out);
int protocol_read_binary_view(protocol* p, const uint8_t** data, int32_t* len);

// The reply bytes already buffered at the read position, without reading
// (0 when none are): a reader may decode a run of values from them directly
// and then consume what it decoded with protocol_advance (at most the count
// returned). The bytes stay valid until the next read on the protocol.
size_t protocol_buffered(protocol* p, const uint8_t** data);
void protocol_advance(protocol* p, size_t n);

// Consumes one value of the given type; structs and containers nested more
// than PROTOCOL_MAX_SKIP_DEPTH deep are refused.
int protocol_skip(protocol* p, uint8_t type);

int protocol_flush(protocol* p);
const char* protocol_get_error(const protocol* p);
