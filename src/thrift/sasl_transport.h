// The Thrift SASL transport: the SASL negotiation on a freshly connected
// socket, then every message framed as a 4-byte big-endian length followed
// by the message bytes. The driver uses the PLAIN mechanism.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "thrift/transport.h"

enum sasl_status : uint8_t {
    SASL_START = 1,
    SASL_OK = 2,
    SASL_BAD = 3,
    SASL_ERROR = 4,
    SASL_COMPLETE = 5,
};

enum sasl_negotiation_state : int32_t {
    SASL_NEGOTIATION_NONE = 0,
    SASL_NEGOTIATION_NEGOTIATING = 1,
    SASL_NEGOTIATION_COMPLETE = 2,
    SASL_NEGOTIATION_FAILED = 3,
};

constexpr size_t SASL_MAX_PAYLOAD = 1048576;

struct sasl_transport {
    transport* inner = nullptr;
    int32_t owns_inner = 1;
    int32_t mechanism = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    int32_t negotiation_state = SASL_NEGOTIATION_NONE;
    bool is_open = false;
    transport_buffer read_buf;
    size_t read_pos = 0;
    size_t read_len = 0;
    transport_buffer write_buf;
    size_t write_len = 0;
    // The next flushed frame carries a secret: its data is not traced.
    bool redact_next_frame = false;
    // The server refused the credentials (a BAD or ERROR status).
    bool rejected = false;
    char error[512] = {};
};

// What a binary-protocol read says when the server answered with an HTTP
// status line.
constexpr char THRIFT_HTTP_REPLY_ERROR[] =
    "the server speaks HTTP (it answered with an HTTP status line), not the binary Thrift protocol: "
    "connect with TransportMode=HTTP and HTTPPath set to the server's HTTP path (for example "
    "cliservice)";

sasl_transport* sasl_transport_create(transport* inner);
sasl_transport* sasl_transport_create_ex(transport* inner, int owns_inner);
void sasl_transport_destroy(sasl_transport* s);

int sasl_transport_set_mechanism(sasl_transport* s, int index);
int sasl_transport_set_credentials(sasl_transport* s, const char* user, const char* password);
int sasl_transport_handshake(sasl_transport* s, const char* user, const char* password);
int sasl_transport_open(sasl_transport* s);
int sasl_transport_close(sasl_transport* s);
bool sasl_transport_is_open(const sasl_transport* s);

int64_t sasl_transport_read(sasl_transport* s, void* buf, size_t len);
int64_t sasl_transport_write(sasl_transport* s, const void* buf, size_t len);
int sasl_transport_flush(sasl_transport* s);
int64_t sasl_transport_read_frame(sasl_transport* s);

// Makes the next len bytes available contiguously (reading and appending
// further frames when the current one holds fewer); see transport_ensure.
const uint8_t* sasl_transport_ensure(sasl_transport* s, size_t len);
void sasl_transport_consume(sasl_transport* s, size_t len);

const char* sasl_transport_get_error(const sasl_transport* s);
const char* sasl_mechanism_name(int index);
