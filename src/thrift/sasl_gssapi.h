// The security-layer negotiation that ends SASL GSSAPI (RFC 4752, 3.1), as
// HiveServer2's server speaks it. Once the GSS-API context is established,
// the server sends a wrapped 4-byte offer: a bit mask of the layers it
// accepts and the largest message it will receive; the client answers with
// a wrapped choice: one layer, the largest message it will receive (0 with
// no layer) and the authorisation identity.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

enum sasl_gss_layer : uint8_t {
    SASL_GSS_LAYER_NONE = 1,       // auth
    SASL_GSS_LAYER_INTEGRITY = 2,  // auth-int
    SASL_GSS_LAYER_PRIVACY = 4,    // auth-conf
};

// The largest message this client takes under a layer.
constexpr uint32_t SASL_GSS_CLIENT_MAX_MESSAGE = 0xFFFFFF;

struct sasl_gss_offer {
    uint8_t layers = 0;
    uint32_t max_message = 0;
};

// The unwrapped offer: exactly 4 bytes with at least one known layer. False
// for anything else.
bool sasl_gss_parse_offer(const uint8_t* data, size_t len, sasl_gss_offer* out);

// No security layer when the server accepts that, else the strongest it
// offers (privacy before integrity); 0 when it offers none of them.
uint8_t sasl_gss_choose_layer(uint8_t offered);

// The 4 bytes of the choice followed by authzid (not yet wrapped).
std::string sasl_gss_pack_choice(uint8_t layer, uint32_t max_message, const std::string& authzid);

// "auth", "auth-int", "auth-conf" for a single layer, "?" otherwise.
const char* sasl_gss_layer_name(uint8_t layer);
