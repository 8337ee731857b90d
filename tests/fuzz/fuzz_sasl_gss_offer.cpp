// Arbitrary bytes as the server's unwrapped SASL GSSAPI security-layer
// offer: parsing never crashes, accepts exactly 4 bytes with a known layer,
// and the answer chosen is always a single layer the server offered, packed
// into 4 bytes with a size of 0 for no layer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "thrift/sasl_gssapi.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sasl_gss_offer o;
    if (!sasl_gss_parse_offer(data, size, &o)) {
        if (size == 4 && (data[0] & 7) != 0) std::abort();
        return 0;
    }
    if (size != 4 || o.max_message > 0xFFFFFF) std::abort();
    const uint8_t layer = sasl_gss_choose_layer(o.layers);
    if (layer != 1 && layer != 2 && layer != 4) std::abort();
    if ((o.layers & layer) == 0) std::abort();
    const std::string answer = sasl_gss_pack_choice(layer, o.max_message, "");
    if (answer.size() != 4 || static_cast<uint8_t>(answer[0]) != layer) std::abort();
    if (layer == 1 && (answer[1] != 0 || answer[2] != 0 || answer[3] != 0)) std::abort();
    return 0;
}
