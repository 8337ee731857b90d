// The SASL layer of the transport stack: the SASL negotiation on a freshly
// connected transport, then every message framed as a 4-byte big-endian
// length followed by the message bytes (the framing it installs on that
// transport, see transport_set_framing). The driver uses PLAIN, or GSSAPI
// (Kerberos, RFC 4752) with a GSS-API context given by
// sasl_transport_set_gssapi: when the server requires a security layer
// (integrity or confidentiality), every frame then carries a wrapped
// message.
//
// A sasl_transport holds the transport it negotiates on until
// transport_create_from_sasl hands it over; the transport keeps no pointer
// back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/gss.h"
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
    // The transport below (owned when owns_inner); after a successful open
    // its messages are SASL frames.
    transport* inner = nullptr;
    int32_t owns_inner = 1;
    int32_t mechanism = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    int32_t negotiation_state = SASL_NEGOTIATION_NONE;
    bool is_open = false;
    // The server refused the credentials (a BAD or ERROR status).
    bool rejected = false;
    // GSSAPI: the context (handed to the framing when a security layer is
    // chosen), the layer chosen (sasl_gssapi.h) and what failed in Kerberos.
    std::unique_ptr<zyl::platform::gss_context> gss;
    uint8_t gss_layer = 0;
    uint32_t gss_max_send = 0;
    zyl::platform::gss_failure gss_failure = zyl::platform::gss_failure::none;
    // The negotiation's failure ("" once open: the transport's error then).
    char error[512] = {};
};

sasl_transport* sasl_transport_create(transport* inner);
sasl_transport* sasl_transport_create_ex(transport* inner, int owns_inner);
void sasl_transport_destroy(sasl_transport* s);

// The negotiated transport, handed over to the caller; s is destroyed.
// Null when s is not open (s is then left as it was).
transport* transport_create_from_sasl(sasl_transport* s);

int sasl_transport_set_mechanism(sasl_transport* s, int index);
// The GSSAPI mechanism with this context (its first step not yet run).
int sasl_transport_set_gssapi(sasl_transport* s, std::unique_ptr<zyl::platform::gss_context> context);
int sasl_transport_set_credentials(sasl_transport* s, const char* user, const char* password);
int sasl_transport_handshake(sasl_transport* s, const char* user, const char* password);
int sasl_transport_open(sasl_transport* s);
int sasl_transport_close(sasl_transport* s);
bool sasl_transport_is_open(const sasl_transport* s);

int64_t sasl_transport_read(sasl_transport* s, void* buf, size_t len);
int64_t sasl_transport_write(sasl_transport* s, const void* buf, size_t len);
int sasl_transport_flush(sasl_transport* s);
int64_t sasl_transport_read_frame(sasl_transport* s);

// The reads and writes of the negotiated transport (transport_read, ...):
// -1 or null while s is not open.
// Makes the next len bytes available contiguously (reading and appending
// further frames when the current one holds fewer); see transport_ensure.
const uint8_t* sasl_transport_ensure(sasl_transport* s, size_t len);
void sasl_transport_consume(sasl_transport* s, size_t len);

const char* sasl_transport_get_error(const sasl_transport* s);
const char* sasl_mechanism_name(int index);
