/*
 * Authenticates a connection with SASL messages and then installs a framing on the same transport,
 * so that later reads and writes travel as length-prefixed frames. Opening runs the negotiation
 * directly on the socket, each message being a status byte, a four-byte length and a payload.
 * Success picks plain frames, or frames wrapped by the GSS context when a security layer was
 * agreed. From then on the read and write functions merely forward to the inner transport, whose
 * framing does the work. Mechanism and credentials must therefore be set before opening, and the
 * authenticated transport can afterwards be detached from its SASL wrapper.
 */
#include "thrift/sasl_transport.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "platform/socket.h"
#include "thrift/sasl_gssapi.h"
#include "utils/log.h"

namespace sock = zyl::platform;

namespace {

// The index is the mechanism number stored in the transport. Numbers 0 and 3 both mean PLAIN, and
// GSSAPI must stay at 2, because negotiate and sasl_transport_open compare with that number.
constexpr const char* kMechanismNames[] = {"PLAIN", "ANONYMOUS", "GSSAPI", "PLAIN"};

// Text longer than the error array is cut off and still NUL-terminated. The format attribute lets
// the compiler check the arguments against the format.
__attribute__((format(printf, 2, 3))) void set_error(sasl_transport* s, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(s->error, sizeof s->error, fmt, ap);
    va_end(ap);
}

// ": " before the TLS failure of the transport, "" without one.
const char* tls_cause_sep(const transport* t) {
    return *transport_tls_error(t) != '\0' ? ": " : "";
}

__attribute__((format(printf, 2, 3))) void set_error(transport* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t->error, sizeof t->error, fmt, ap);
    va_end(ap);
}

double ms_between(int64_t from_us, int64_t to_us) {
    return static_cast<double>(to_us - from_us) / 1000.0;
}

// The leading space lets read_raw print the name straight after the number; an unlisted code adds
// nothing.
const char* errno_suffix(int code) {
    switch (code) {
        case ECONNRESET:
            return " ECONNRESET";
        case ETIMEDOUT:
            return " ETIMEDOUT";
        case ECONNABORTED:
            return " ECONNABORTED";
        default:
            return "";
    }
}

// Receives exactly len bytes from the transport's stack. Returns len, the
// bytes received before the peer closed or an error, or -1 when none arrived.
int64_t read_raw(transport* t, uint8_t* buf, size_t len) {
    const int64_t start = spark_perf_now_us();
    int64_t first_byte = 0;
    int64_t last_progress_log = start;
    size_t got = 0;
    size_t calls = 0;
    size_t min_chunk = 0;
    size_t max_chunk = 0;
    // Timing of single chunks is followed only for reads above 65535 bytes, so that headers and
    // small messages do not fill the log.
    const bool big = len > 65535;
    const bool perf = big && spark_perf_enabled();
    while (got < len) {
        // A receive may return fewer bytes than asked for, so the loop goes on at buf + got until
        // len is reached.
        ssize_t n = transport_socket_recv(t, buf + got, len - got);
        ++calls;
        if (n <= 0) {
            // The error code is fetched before anything is logged, since a later call could
            // overwrite it. A result of 0 means that the peer closed the connection and has no
            // error code, so 0 is reported.
            int code = n < 0 ? sock::socket_last_error() : 0;
            SPARK_LOG_ERROR("SASL read_raw: recv failed (n=%zd, errno=%d%s)", n, code,
                            errno_suffix(code));
            // A short count tells the caller that the stream broke off inside a header or payload.
            // The callers here compare the result with the full length and so treat both outcomes
            // as failure.
            return got > 0 ? static_cast<int64_t>(got) : -1;
        }
        if (got == 0) first_byte = spark_perf_now_us();
        size_t chunk = static_cast<size_t>(n);
        got += chunk;
        // Zero stands for "no chunk yet"; a real chunk is at least 1 byte, so the first one
        // replaces it.
        min_chunk = min_chunk == 0 ? chunk : std::min(min_chunk, chunk);
        max_chunk = std::max(max_chunk, chunk);
        if (perf) {
            int64_t now = spark_perf_now_us();
            // Progress is reported at most once a second (1000000 microseconds), however many
            // small chunks arrive.
            if (now - last_progress_log >= 1000000) {
                last_progress_log = now;
                SPARK_LOG_INFO(
                    "[PERF] read_raw progress: got=%zu/%zu (%.1f%%) elapsed_ms=%.2f recv_calls=%zu "
                    "avg_chunk=%zu",
                    got, len, 100.0 * static_cast<double>(got) / static_cast<double>(len),
                    ms_between(start, now), calls, got / calls);
            }
        }
    }
    const int64_t end = spark_perf_now_us();
    const double total_ms = ms_between(start, end);
    // Large reads get this summary whatever their speed, small ones only when they took 300 ms or
    // longer. The time to the first byte is kept apart from the transfer time, which separates a
    // slow server from a slow link.
    if (perf || total_ms >= 300.0 || big) {
        const double ttfb_ms = ms_between(start, first_byte);
        const double read_ms = ms_between(first_byte, end);
        const size_t avg = calls > 0 ? got / calls : 0;
        if (perf) {
            double mbs =
                read_ms > 0 ? (static_cast<double>(got) / 1048576.0) / (read_ms / 1000.0) : 0.0;
            SPARK_LOG_INFO(
                "[PERF] read_raw DONE: bytes=%zu total_ms=%.2f ttfb_ms=%.2f read_ms=%.2f MB/s=%.2f "
                "recv_calls=%zu "
                "min_chunk=%zu max_chunk=%zu avg_chunk=%zu",
                got, total_ms, ttfb_ms, read_ms, mbs, calls, min_chunk, max_chunk, avg);
        }
        zyl_dbg(
            "SASL read_raw: BREAKDOWN bytes=%zu total_ms=%.2f ttfb_ms=%.2f read_ms=%.2f "
            "recv_calls=%zu min_chunk=%zu "
            "max_chunk=%zu avg_chunk=%zu (ttfb=server-wait, read=transfer; "
            "many-small-chunks=>drip/RWND, "
            "few-large=>steady-bw)",
            got, total_ms, ttfb_ms, read_ms, calls, min_chunk, max_chunk, avg);
    }
    return static_cast<int64_t>(got);
}

// Sends one negotiation message: the status byte, the payload length as four big-endian bytes,
// then the payload. A length of 300 is sent as 00 00 01 2c. Header and payload go out in a single
// call, and a null payload is passed with length 0.
int send_message(sasl_transport* s, uint8_t status, const uint8_t* payload, size_t len) {
    SPARK_LOG_DEBUG("SASL send: status=%d, payload_len=%zu", status, len);
    uint8_t hdr[5] = {status, static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    size_t sent = 0;
    if (transport_socket_send(s->inner, hdr, sizeof hdr, payload, len, &sent) != 0) {
        // The count of bytes sent tells which part failed: below 5 the header itself was
        // incomplete.
        set_error(s, "%s%s%s", sent < sizeof hdr ? "Failed to send SASL header" : "Failed to send SASL payload",
                  tls_cause_sep(s->inner), transport_tls_error(s->inner));
        return -1;
    }
    return 0;
}

struct sasl_message {
    uint8_t status = 0;
    size_t len = 0;
    std::unique_ptr<char[]> payload;  // NUL-terminated, null when empty
};

// Reads one negotiation message into m. The five header bytes are first checked for replies of
// servers that do not speak SASL, because those would otherwise be decoded as a status and a
// length.
int receive_message(sasl_transport* s, sasl_message* m) {
    uint8_t hdr[5];
    if (read_raw(s->inner, hdr, sizeof hdr) != 5) {
        set_error(s, "Failed to read SASL header%s%s", tls_cause_sep(s->inner), transport_tls_error(s->inner));
        return -1;
    }
    // This test must precede the decoding: the last four characters of "HTTP/" would read as a
    // payload length of 1414811695.
    if (std::memcmp(hdr, "HTTP/", 5) == 0) {
        set_error(s, "%s", THRIFT_HTTP_REPLY_ERROR);
        return -1;
    }
    // Only a plain connection is tested; on a TLS connection the bytes read here have already been
    // decrypted, so a record header would mean nothing.
    if (!transport_is_tls(s->inner) && sock::tls_looks_like_record(hdr, sizeof hdr)) {
        set_error(s,
                  "the server at %s:%d answered with TLS (a TLS record): it expects a TLS connection on this port; "
                  "connect with SSL=1",
                  s->inner->host.c_str(), s->inner->port);
        return -1;
    }
    m->status = hdr[0];
    m->len = (size_t{hdr[1]} << 24) | (size_t{hdr[2]} << 16) | (size_t{hdr[3]} << 8) | hdr[4];
    SPARK_LOG_DEBUG("SASL recv: status=%d, payload_len=%zu", m->status, m->len);
    // The length comes from the peer, so it is bounded before it decides the size of an
    // allocation.
    if (m->len > SASL_MAX_PAYLOAD) {
        set_error(s, "SASL payload too large: %zu", m->len);
        return -1;
    }
    if (m->len == 0) return 0;
    // The extra byte holds the terminating NUL, which lets the payload be printed as text when it
    // is the server's refusal message.
    m->payload.reset(new (std::nothrow) char[m->len + 1]);
    if (!m->payload) {
        set_error(s, "Out of memory for SASL payload");
        return -1;
    }
    if (read_raw(s->inner, reinterpret_cast<uint8_t*>(m->payload.get()), m->len) !=
        static_cast<int64_t>(m->len)) {
        set_error(s, "Failed to read SASL payload%s%s", tls_cause_sep(s->inner), transport_tls_error(s->inner));
        return -1;
    }
    m->payload[m->len] = '\0';
    return 0;
}

// After a failed send of the handshake: a server that speaks HTTP has
// answered the first bytes with an HTTP status line and closed; say so
// instead of the failed send. Returns -1.
int send_failed(sasl_transport* s) {
    uint8_t hdr[5];
    // If no HTTP reply is found, the error that send_message stored stays in place, with its TLS
    // cause if there was one.
    if (read_raw(s->inner, hdr, sizeof hdr) == 5 && std::memcmp(hdr, "HTTP/", 5) == 0)
        set_error(s, "%s", THRIFT_HTTP_REPLY_ERROR);
    return -1;
}

// Receives one negotiation message; BAD and ERROR are the server's refusal.
int receive_checked(sasl_transport* s, sasl_message* m) {
    if (receive_message(s, m) != 0) return -1;
    if (m->status == SASL_BAD || m->status == SASL_ERROR) {
        // Marks a refusal by the server, as distinct from a broken connection or a malformed
        // message, which leave the flag alone.
        s->rejected = true;
        set_error(s, "SASL authentication failed: %s", m->payload && m->payload[0] ? m->payload.get() : "unknown error");
        return -1;
    }
    if (m->status != SASL_OK && m->status != SASL_COMPLETE) {
        set_error(s, "Unexpected SASL status: %d", m->status);
        return -1;
    }
    return 0;
}

// Keeps the kind of the GSS failure beside its text and returns -1, so that callers can report and
// leave in one statement.
int gss_failed(sasl_transport* s, const zyl::platform::gss_error& e) {
    s->gss_failure = e.kind;
    set_error(s, "%s", e.text.c_str());
    return -1;
}

// GSSAPI (RFC 4752): the context's tokens until it is established, then
// the security-layer offer and the client's choice. No token is logged.
int negotiate_gssapi(sasl_transport* s) {
    if (!s->gss) {
        set_error(s, "SASL GSSAPI needs a Kerberos context");
        return -1;
    }
    zyl::platform::gss_error e;
    std::string token;
    // The first token is made before anything is sent: a local Kerberos failure ends the attempt
    // without the server having seen a message.
    int rc = s->gss->step(nullptr, 0, &token, &e);
    if (rc < 0) return gss_failed(s, e);
    const char* name = "GSSAPI";
    if (send_message(s, SASL_START, reinterpret_cast<const uint8_t*>(name), std::strlen(name)) != 0)
        return send_failed(s);
    SPARK_LOG_INFO("SASL GSSAPI: sending the initial context token (len=%zu)", token.size());
    if (send_message(s, SASL_OK, reinterpret_cast<const uint8_t*>(token.data()), token.size()) != 0)
        return send_failed(s);
    sasl_message m;
    // Each turn takes one server token and answers with one of ours. The answer is sent even when
    // this step has just established the context and the token may be empty, since the server
    // waits for it before it makes its layer offer. If the first step already established the
    // context, the loop is skipped.
    while (!s->gss->established()) {
        if (receive_checked(s, &m) != 0) return -1;
        // Completion is refused at this point because the rest of the exchange needs an
        // established context to unwrap the offer and wrap the choice.
        if (m.status == SASL_COMPLETE) {
            set_error(s, "the server ended the SASL GSSAPI exchange before the Kerberos context was established");
            return -1;
        }
        rc = s->gss->step(reinterpret_cast<const uint8_t*>(m.payload.get()), m.len, &token, &e);
        if (rc < 0) return gss_failed(s, e);
        if (send_message(s, SASL_OK, reinterpret_cast<const uint8_t*>(token.data()), token.size()) != 0) return -1;
    }
    // The security-layer offer.
    if (receive_checked(s, &m) != 0) return -1;
    if (m.status == SASL_COMPLETE) {
        set_error(s, "the server ended the SASL GSSAPI exchange without offering a security layer");
        return -1;
    }
    std::string plain;
    if (s->gss->unwrap(reinterpret_cast<const uint8_t*>(m.payload.get()), m.len, &plain, &e) != 0) return gss_failed(s, e);
    sasl_gss_offer offer;
    // A successful parse guarantees at least one known layer, so the choice below cannot be 0.
    if (!sasl_gss_parse_offer(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), &offer)) {
        set_error(s, "the server's SASL GSSAPI security-layer offer is malformed (%zu bytes)", plain.size());
        return -1;
    }
    const uint8_t layer = sasl_gss_choose_layer(offer.layers);
    // The server's mask says what it accepts, not what this context can do. Without this check a
    // layer could be agreed whose messages the context is unable to protect.
    if ((layer == SASL_GSS_LAYER_INTEGRITY && !s->gss->has_integrity()) ||
        (layer == SASL_GSS_LAYER_PRIVACY && !s->gss->has_confidentiality())) {
        set_error(s, "the server requires the SASL security layer %s, which the Kerberos context does not offer",
                  sasl_gss_layer_name(layer));
        return -1;
    }
    // The authorisation identity is left empty. The maximum size passed here counts only with a
    // layer; sasl_gss_pack_choice writes 0 when none was chosen.
    const std::string choice = sasl_gss_pack_choice(layer, SASL_GSS_CLIENT_MAX_MESSAGE, "");
    std::string wrapped;
    // The choice is wrapped without confidentiality whatever layer it names, because the layer
    // applies only to the data that follows the negotiation.
    if (s->gss->wrap(reinterpret_cast<const uint8_t*>(choice.data()), choice.size(), false, &wrapped, &e) != 0)
        return gss_failed(s, e);
    if (send_message(s, SASL_COMPLETE, reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size()) != 0) return -1;
    if (receive_checked(s, &m) != 0) return -1;
    // The server has to confirm the choice with COMPLETE; an OK, which receive_checked lets
    // through, is an error here.
    if (m.status != SASL_COMPLETE) {
        set_error(s, "Unexpected SASL status: %d (expected COMPLETE)", m.status);
        return -1;
    }
    // The results are stored only after the server's confirmation. sasl_transport_open reads them
    // to decide on the framing and on the size of the frames it may send.
    s->gss_layer = layer;
    s->gss_max_send = offer.max_message;
    SPARK_LOG_INFO("SASL GSSAPI negotiation complete (security layer %s, server takes messages up to %u bytes)",
                   sasl_gss_layer_name(layer), offer.max_message);
    return 0;
}

// Runs the whole exchange for the selected mechanism and returns 0 once the server has reported
// COMPLETE. On failure it returns -1 with the error set, and the caller moves the state to FAILED.
int negotiate(sasl_transport* s) {
    const char* name = sasl_mechanism_name(s->mechanism);
    SPARK_LOG_INFO("Starting SASL negotiation with mechanism: %s", name);
    s->negotiation_state = SASL_NEGOTIATION_NEGOTIATING;
    // GSSAPI takes several rounds and has its own function; the mechanisms below need a single
    // response, sent right after START without waiting for the server.
    if (s->mechanism == 2) {
        if (negotiate_gssapi(s) != 0) return -1;
        s->negotiation_state = SASL_NEGOTIATION_COMPLETE;
        return 0;
    }
    const size_t name_len = std::strlen(name);
    SPARK_LOG_INFO("SASL: Sending START message with mechanism '%s' (len=%zu)", name, name_len);
    if (send_message(s, SASL_START, reinterpret_cast<const uint8_t*>(name), name_len) != 0)
        return send_failed(s);

    std::string response;
    switch (s->mechanism) {
        case 0:
        case 3: {
            const std::string& user = s->username ? *s->username : std::string();
            const std::string& pass = s->password ? *s->password : std::string();
            // PLAIN sends an empty authorisation identity, NUL, user, NUL, password. User "ann"
            // with password "pw" makes 2 + 3 + 2 = 7 bytes. Reserving them all keeps the appends
            // from reallocating, which would leave a part of the response in memory that the wipe
            // below does not reach.
            response.reserve(2 + user.size() + pass.size());
            response.push_back('\0');
            response += user;
            response.push_back('\0');
            response += pass;
            break;
        }
        case 1:
            response = s->username ? *s->username : std::string("anonymous");
            break;
        default:
            set_error(s, "Unsupported SASL mechanism: %s", name);
            return -1;
    }
    SPARK_LOG_INFO("SASL: Sending initial response (len=%zu) with OK status", response.size());
    int rc = send_message(s, SASL_OK, reinterpret_cast<const uint8_t*>(response.data()),
                          response.size());
    // The response holds the password: wipe it before the memory is released.
    std::fill(response.begin(), response.end(), '\0');
    if (rc != 0) return send_failed(s);

    SPARK_LOG_INFO("SASL: Initial messages sent, waiting for server response...");
    sasl_message m;
    if (receive_message(s, &m) != 0) return -1;
    SPARK_LOG_INFO("SASL: Received server response: status=%d, payload_len=%zu", m.status, m.len);
    if (m.status == SASL_BAD || m.status == SASL_ERROR) {
        s->rejected = true;
        set_error(s, "SASL authentication failed: %s",
                  m.payload && m.payload[0] ? m.payload.get() : "unknown error");
        return -1;
    }
    // A server may end in two ways: with COMPLETE at once, or with OK, after which the client
    // sends an empty COMPLETE and must receive one in return.
    if (m.status == SASL_OK) {
        SPARK_LOG_INFO("SASL: Server sent OK, sending COMPLETE");
        if (send_message(s, SASL_COMPLETE, nullptr, 0) != 0) return -1;
        sasl_message m2;
        if (receive_message(s, &m2) != 0) return -1;
        if (m2.status != SASL_COMPLETE) {
            set_error(s, "Unexpected SASL status: %d (expected COMPLETE)", m2.status);
            return -1;
        }
    } else if (m.status != SASL_COMPLETE) {
        set_error(s, "Unexpected SASL status: %d", m.status);
        return -1;
    }
    s->negotiation_state = SASL_NEGOTIATION_COMPLETE;
    SPARK_LOG_INFO("SASL negotiation complete");
    return 0;
}

// Writes two hex digits for each of the first max bytes, so byte 4f becomes "4f". The output needs
// room for twice the bytes shown plus the NUL, which is why the callers declare 2 * 600 + 1 and 2
// * 200 + 1.
void hex_prefix(const uint8_t* data, size_t len, size_t max, char* out) {
    static const char kHex[] = "0123456789abcdef";
    size_t n = std::min(len, max);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[data[i] >> 4];
        out[2 * i + 1] = kHex[data[i] & 15];
    }
    out[2 * n] = '\0';
}

// Reads one data frame and appends it after the unread bytes of the
// transport's receive buffer.
int64_t read_frame_appending(transport* t) {
    uint8_t hdr[4];
    if (read_raw(t, hdr, 4) != 4) {
        set_error(t, "Failed to read frame header%s%s", tls_cause_sep(t), transport_tls_error(t));
        return -1;
    }
    uint32_t len =
        (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
    SPARK_LOG_INFO("SASL read frame: len=%u", len);
    // With read_pos 100, read_len 130 and a frame of 50 bytes, keep is 30 and need is 80. After
    // the compaction the code below counts on the unread bytes lying at offset 0 with read_len
    // equal to keep.
    const size_t keep = t->read_len - t->read_pos;
    const size_t need = keep + len;
    if (!transport_compact_for(t, need)) {
        set_error(t, "Out of memory for frame size %u", len);
        return -1;
    }
    if (len == 0) return 0;
    // A frame beyond the trusted size is read as the buffer grows.
    while (t->read_len < need) {
        if (t->read_len == t->read_buf.cap) {
            // The buffer grows only once it is full of received bytes, so a huge announced length
            // does not by itself claim the memory. The old contents are copied before reset
            // releases them.
            size_t next = transport_next_capacity(t->read_buf.cap, t->read_len, need);
            auto* p = new (std::nothrow) uint8_t[next];
            if (!p) {
                set_error(t, "Out of memory for frame size %u", len);
                return -1;
            }
            std::memcpy(p, t->read_buf.data.get(), t->read_len);
            t->read_buf.data.reset(p);
            t->read_buf.cap = next;
        }
        // The read stops at the frame's end, even if the buffer has more room, so that the next
        // frame's header stays in the socket.
        size_t piece = std::min(need, t->read_buf.cap) - t->read_len;
        if (read_raw(t, t->read_buf.data.get() + t->read_len, piece) !=
            static_cast<int64_t>(piece)) {
            set_error(t, "Failed to read frame data%s%s", tls_cause_sep(t), transport_tls_error(t));
            return -1;
        }
        // The count advances only after the whole piece has arrived; a failed read leaves its
        // partial bytes outside the valid range.
        t->read_len += piece;
    }
    t->read_len = need;
    // Received frames carry result values: their bytes are logged only with
    // the wire trace on.
    if (zyl_wiretrace_enabled()) {
        char hex[2 * 600 + 1];
        hex_prefix(t->read_buf.data.get() + keep, len, 600, hex);
        SPARK_LOG_INFO("SASL recv frame data (first %zu bytes): %s", std::min<size_t>(len, 600), hex);
    } else {
        SPARK_LOG_INFO("SASL recv frame data (%u bytes)", len);
    }
    return len;
}

// Sends the transport's buffered message as one data frame.
int flush_frame(transport* t) {
    const uint32_t len = static_cast<uint32_t>(t->write_len);
    SPARK_LOG_INFO("SASL flush frame: len=%u", len);
    // The mark covers one frame and is cleared here. It suppresses the contents even while the
    // wire trace is on.
    if (t->redact_next_frame) {
        t->redact_next_frame = false;
    } else if (!zyl_wiretrace_enabled()) {
        // Sent frames carry statement texts and parameter values.
        SPARK_LOG_INFO("SASL frame data (%u bytes)", len);
    } else {
        char hex[2 * 200 + 1];
        hex_prefix(t->write_buf.data.get(), t->write_len, 200, hex);
        SPARK_LOG_INFO("SASL frame data (first %zu bytes): %s", std::min<size_t>(t->write_len, 200), hex);
    }
    uint8_t hdr[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                      static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
    size_t sent = 0;
    if (transport_socket_send(t, hdr, 4, t->write_buf.data.get(), t->write_len, &sent) != 0) {
        set_error(t, "%s%s%s", sent < 4 ? "Failed to write frame header" : "Failed to write frame data",
                  tls_cause_sep(t), transport_tls_error(t));
        return -1;
    }
    // The buffer is emptied only after a successful send.
    t->write_len = 0;
    return 0;
}

// The data phase of the SASL layer, on the transport it negotiated on.
struct sasl_framing final : transport_framing {
    // The leading :: is needed: without it the name would find this member and the call would
    // recurse without end.
    int64_t read_frame_appending(transport* t) override { return ::read_frame_appending(t); }
    int64_t read_frame(transport* t) override {
        if (!t->is_open) return -1;
        SPARK_LOG_INFO("SASL: Reading frame header...");
        // Unlike the appending form, this drops whatever is unread, so the new frame starts at
        // offset 0.
        t->read_pos = t->read_len = 0;
        return ::read_frame_appending(t);
    }
    int flush(transport* t) override { return flush_frame(t); }
};

// The data phase under a GSSAPI security layer: every frame holds one
// wrapped message (integrity, or integrity and confidentiality); a reply
// may span frames, and a request longer than the server takes is sent as
// several.
struct sasl_gss_framing final : transport_framing {
    sasl_gss_framing(std::unique_ptr<zyl::platform::gss_context> c, bool privacy, uint32_t server_max)
        : gss(std::move(c)), confidential(privacy) {
        // A server limit of 0 is replaced by the client's own maximum, so there is always a
        // positive size to derive the chunk from.
        const size_t wrapped_max = server_max > 0 ? server_max : SASL_GSS_CLIENT_MAX_MESSAGE;
        chunk = gss->wrap_size_limit(confidential, wrapped_max);
        // When the context gives no limit, 64 bytes are held back: 65536 yields chunks of 65472.
        // The chunk must not end up 0, because flush would then take no bytes per turn and never
        // finish.
        if (chunk == 0) chunk = wrapped_max > 64 ? wrapped_max - 64 : wrapped_max;
    }

    int64_t read_frame_appending(transport* t) override {
        uint8_t hdr[4];
        if (read_raw(t, hdr, 4) != 4) {
            set_error(t, "Failed to read frame header%s%s", tls_cause_sep(t), transport_tls_error(t));
            return -1;
        }
        const uint32_t len =
            (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
        // A length beyond the trusted size is read as the bytes arrive.
        wrapped.clear();
        size_t got = 0;
        while (got < len) {
            // Memory is claimed one piece at a time, and only after the previous piece has
            // arrived, so the announced length alone cannot cause a large allocation.
            const size_t piece = std::min<size_t>(len - got, TRANSPORT_TRUSTED_ALLOCATION);
            wrapped.resize(got + piece);
            if (read_raw(t, reinterpret_cast<uint8_t*>(wrapped.data()) + got, piece) != static_cast<int64_t>(piece)) {
                set_error(t, "Failed to read frame data%s%s", tls_cause_sep(t), transport_tls_error(t));
                return -1;
            }
            got += piece;
        }
        zyl::platform::gss_error e;
        // The message can be unwrapped only as a whole, so the frame is collected in a string of
        // its own, and the transport's buffer is touched only after unwrapping succeeds.
        if (gss->unwrap(reinterpret_cast<const uint8_t*>(wrapped.data()), wrapped.size(), &plain, &e) != 0) {
            set_error(t, "%s", e.text.c_str());
            return -1;
        }
        const size_t keep = t->read_len - t->read_pos;
        // The space is sized by the unwrapped length, which differs from the frame's. The unread
        // bytes move to the front and are kept if the buffer has to grow.
        if (!transport_compact_for(t, keep + plain.size()) ||
            !transport_buffer_grow(t->read_buf, keep + plain.size(), keep)) {
            set_error(t, "Out of memory for frame size %zu", plain.size());
            return -1;
        }
        // An empty message skips the copy, since memcpy must not be given a null pointer even for
        // zero bytes.
        if (!plain.empty()) std::memcpy(t->read_buf.data.get() + keep, plain.data(), plain.size());
        t->read_len = keep + plain.size();
        // The result counts unwrapped bytes; it is 0 for a frame holding an empty message, which
        // is not a failure.
        return static_cast<int64_t>(plain.size());
    }

    int64_t read_frame(transport* t) override {
        if (!t->is_open) return -1;
        t->read_pos = t->read_len = 0;
        return read_frame_appending(t);
    }

    int flush(transport* t) override {
        // This framing logs no frame contents, so the mark only has to be cleared; left standing,
        // it would apply to a later message.
        t->redact_next_frame = false;
        const uint8_t* data = t->write_buf.data.get();
        size_t left = t->write_len;
        // With a chunk of 65000, a message of 150000 bytes goes out as frames of 65000, 65000 and
        // 20000 bytes before wrapping. The test stands at the end so that an empty message still
        // produces one frame.
        do {
            const size_t n = std::min(left, chunk);
            zyl::platform::gss_error e;
            if (gss->wrap(data, n, confidential, &wrapped, &e) != 0) {
                set_error(t, "%s", e.text.c_str());
                return -1;
            }
            const uint32_t len = static_cast<uint32_t>(wrapped.size());
            uint8_t hdr[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                              static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
            size_t sent = 0;
            if (transport_socket_send(t, hdr, 4, wrapped.data(), wrapped.size(), &sent) != 0) {
                set_error(t, "%s%s%s", sent < 4 ? "Failed to write frame header" : "Failed to write frame data",
                          tls_cause_sep(t), transport_tls_error(t));
                return -1;
            }
            data += n;
            left -= n;
        } while (left > 0);
        t->write_len = 0;
        return 0;
    }

    std::unique_ptr<zyl::platform::gss_context> gss;
    bool confidential;
    size_t chunk = 0;
    // Reading and flushing share this string, so the two must not run at the same time on one
    // transport. Keeping it as a member lets its memory be reused from frame to frame.
    std::string wrapped;
    std::string plain;
};

}  // namespace

sasl_transport* sasl_transport_create(transport* inner) {
    return sasl_transport_create_ex(inner, 1);
}

// Only builds the object; nothing is sent until it is opened. With owns_inner set, destroying the
// result also destroys inner. When null is returned, inner has not been taken over and remains the
// caller's.
sasl_transport* sasl_transport_create_ex(transport* inner, int owns_inner) {
    if (!inner) return nullptr;
    auto* s = new (std::nothrow) sasl_transport;
    if (!s) return nullptr;
    s->inner = inner;
    s->owns_inner = owns_inner;
    SPARK_LOG_DEBUG("SASL transport created");
    return s;
}

void sasl_transport_destroy(sasl_transport* s) {
    if (!s) return;
    sasl_transport_close(s);
    if (s->owns_inner) transport_destroy(s->inner);
    // The password is overwritten before the string's memory is released.
    if (s->password) std::fill(s->password->begin(), s->password->end(), '\0');
    SPARK_LOG_DEBUG("SASL transport destroyed");
    delete s;
}

// Detaches the authenticated transport and destroys the SASL wrapper. The framing installed by the
// opening stays on the transport, so the caller goes on using it directly. If null is returned, s
// is unchanged and still belongs to the caller.
transport* transport_create_from_sasl(sasl_transport* s) {
    if (!s || !s->is_open) return nullptr;
    transport* t = s->inner;
    // All three fields must be reset before the destruction below, which would otherwise close or
    // destroy the transport being handed out.
    s->inner = nullptr;
    s->owns_inner = 0;
    s->is_open = false;
    sasl_transport_destroy(s);
    SPARK_LOG_DEBUG("Transport created from SASL");
    return t;
}

// The number is stored unchecked; one without a known mechanism makes the negotiation fail later,
// when the transport is opened.
int sasl_transport_set_mechanism(sasl_transport* s, int index) {
    if (!s) return -1;
    s->mechanism = index;
    return 0;
}

// Takes ownership of the context and selects GSSAPI in one step, so the negotiation finds both
// together.
int sasl_transport_set_gssapi(sasl_transport* s, std::unique_ptr<zyl::platform::gss_context> context) {
    if (!s || !context) return -1;
    s->mechanism = 2;
    s->gss = std::move(context);
    return 0;
}

int sasl_transport_set_credentials(sasl_transport* s, const char* user, const char* password) {
    if (!s) return -1;
    if (s->password) std::fill(s->password->begin(), s->password->end(), '\0');
    // Null and empty are kept apart: for ANONYMOUS a null user sends "anonymous", while an empty
    // one sends an empty response.
    s->username = user ? std::optional<std::string>(user) : std::nullopt;
    s->password = password ? std::optional<std::string>(password) : std::nullopt;
    return 0;
}

int sasl_transport_handshake(sasl_transport* s, const char* user, const char* password) {
    if (!s) return -1;
    sasl_transport_set_credentials(s, user, password);
    return sasl_transport_open(s);
}

int sasl_transport_open(sasl_transport* s) {
    if (!s) return -1;
    // Opening twice is harmless: the second call returns success without negotiating again.
    if (s->is_open) return 0;
    if (!transport_is_open(s->inner) && transport_open(s->inner) != 0) {
        set_error(s, "Failed to open underlying transport: %s", transport_get_error(s->inner));
        return -1;
    }
    // The negotiation has to run before the framing is installed, because its messages use a
    // different header and go directly over the socket.
    if (negotiate(s) != 0) {
        s->negotiation_state = SASL_NEGOTIATION_FAILED;
        return -1;
    }
    transport_framing* framing = nullptr;
    // Only GSSAPI with an agreed layer needs wrapped frames. The context then moves into the
    // framing, which uses it for as long as the connection carries data.
    if (s->mechanism == 2 && s->gss_layer != SASL_GSS_LAYER_NONE)
        framing = new (std::nothrow)
            sasl_gss_framing(std::move(s->gss), s->gss_layer == SASL_GSS_LAYER_PRIVACY, s->gss_max_send);
    else
        framing = new (std::nothrow) sasl_framing;
    // Without a layer the context has no further use.
    s->gss.reset();
    if (!framing || transport_set_framing(s->inner, std::unique_ptr<transport_framing>(framing)) != 0) {
        if (!framing) set_error(s, "Out of memory");
        else set_error(s, "SASL needs an open, unframed socket transport");
        s->negotiation_state = SASL_NEGOTIATION_FAILED;
        return -1;
    }
    s->is_open = true;
    // An empty error text makes sasl_transport_get_error report the inner transport's errors from
    // now on, so a message left from an earlier attempt must not remain.
    s->error[0] = '\0';
    return 0;
}

// Closing a transport that is not open does nothing and succeeds. A borrowed inner transport is
// left open for its owner.
int sasl_transport_close(sasl_transport* s) {
    if (!s) return -1;
    if (s->is_open) {
        s->is_open = false;
        s->negotiation_state = SASL_NEGOTIATION_NONE;
        if (s->owns_inner) transport_close(s->inner);
        SPARK_LOG_DEBUG("SASL transport closed");
    }
    return 0;
}

bool sasl_transport_is_open(const sasl_transport* s) {
    return s && s->is_open && s->negotiation_state == SASL_NEGOTIATION_COMPLETE;
}

int64_t sasl_transport_read_frame(sasl_transport* s) {
    if (!s || !s->is_open) return -1;
    return transport_read_frame(s->inner);
}

int64_t sasl_transport_read(sasl_transport* s, void* buf, size_t len) {
    if (!s || !s->is_open) return -1;
    return transport_read(s->inner, buf, len);
}

// The only reader here that records an error for a closed transport; the others just return -1.
const uint8_t* sasl_transport_ensure(sasl_transport* s, size_t len) {
    if (!s || !s->is_open) {
        if (s) set_error(s, "SASL transport is not open");
        return nullptr;
    }
    return transport_ensure(s->inner, len);
}

// Makes no check of its own: s must be non-null and still hold its inner transport.
void sasl_transport_consume(sasl_transport* s, size_t len) {
    transport_consume(s->inner, len);
}

int64_t sasl_transport_write(sasl_transport* s, const void* buf, size_t len) {
    if (!s || !s->is_open) return -1;
    return transport_write(s->inner, buf, len);
}

int sasl_transport_flush(sasl_transport* s) {
    if (!s) return -1;
    // Flushing a closed transport counts as success, whereas writing to one returns -1.
    if (!s->is_open) return 0;
    return transport_flush(s->inner);
}

const char* sasl_transport_get_error(const sasl_transport* s) {
    if (!s) return "Invalid transport";
    // While the transport is closed, or when the SASL layer recorded an error itself, its own text
    // is returned, possibly empty. Otherwise the inner transport is asked. The own text lives
    // inside s and must not be used after s is destroyed.
    if (s->error[0] != '\0' || !s->is_open) return s->error;
    return transport_get_error(s->inner);
}

const char* sasl_mechanism_name(int index) {
    // The bound equals the length of the name table and must change with it.
    if (index < 0 || index >= 4) return "UNKNOWN";
    return kMechanismNames[index];
}
