/*
 * Decodes the server's four-byte security-layer offer, picks one layer from its mask and encodes
 * the client's answer. The functions keep no state; the GSSAPI negotiation calls them in that
 * order.
 */
#include "thrift/sasl_gssapi.h"

bool sasl_gss_parse_offer(const uint8_t* data, size_t len, sasl_gss_offer* out) {
    if (data == nullptr || len != 4) return false;
    const uint8_t known = SASL_GSS_LAYER_NONE | SASL_GSS_LAYER_INTEGRITY | SASL_GSS_LAYER_PRIVACY;
    if ((data[0] & known) == 0) return false;
    out->layers = data[0];
    // The size is three bytes, big-endian: 01 00 00 gives 65536, and the greatest possible value
    // is 16777215.
    out->max_message = (uint32_t{data[1]} << 16) | (uint32_t{data[2]} << 8) | data[3];
    return true;
}

uint8_t sasl_gss_choose_layer(uint8_t offered) {
    if (offered & SASL_GSS_LAYER_NONE) return SASL_GSS_LAYER_NONE;
    if (offered & SASL_GSS_LAYER_PRIVACY) return SASL_GSS_LAYER_PRIVACY;
    if (offered & SASL_GSS_LAYER_INTEGRITY) return SASL_GSS_LAYER_INTEGRITY;
    return 0;
}

std::string sasl_gss_pack_choice(uint8_t layer, uint32_t max_message, const std::string& authzid) {
    if (layer == SASL_GSS_LAYER_NONE) max_message = 0;
    // Only three bytes hold the size, so a greater value is capped instead of losing its high
    // bits.
    if (max_message > 0xFFFFFF) max_message = 0xFFFFFF;
    std::string out;
    out.reserve(4 + authzid.size());
    out.push_back(static_cast<char>(layer));
    out.push_back(static_cast<char>((max_message >> 16) & 0xFF));
    out.push_back(static_cast<char>((max_message >> 8) & 0xFF));
    out.push_back(static_cast<char>(max_message & 0xFF));
    out += authzid;
    return out;
}

const char* sasl_gss_layer_name(uint8_t layer) {
    switch (layer) {
        case SASL_GSS_LAYER_NONE: return "auth";
        case SASL_GSS_LAYER_INTEGRITY: return "auth-int";
        case SASL_GSS_LAYER_PRIVACY: return "auth-conf";
        default: return "?";
    }
}
