/*
 * Carries Thrift messages between a pair of in-memory buffers and a stack of byte layers, with an
 * optional framing in between. The caller creates a transport, sets host, time-outs and TLS, then
 * opens it, since opening is what turns these settings into the stack. Writes gather in write_buf
 * until a flush sends them; replies land in read_buf, where read_pos to read_len marks the bytes
 * not yet consumed. Refills ask the framing first and the stack when there is none. A memory
 * transport follows the same paths but counts its requests and is handed its replies.
 */
#include "thrift/transport.h"

#include <netdb.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "platform/socket.h"
#include "thrift/http_transport.h"
#include "thrift/rpc_wait.h"
#include "utils/log.h"

namespace sock = zyl::platform;

namespace {

// Starting size of both buffers, and the least capacity transport_ensure aims for when it grows
// the receive buffer, unless the request itself is smaller.
constexpr size_t kInitialBufferBytes = 65536;
const char kDefaultHttpPath[] = "/cliservice";

// The format attribute lets the compiler check the arguments against fmt, so text from elsewhere
// has to be passed as an argument of "%s". Text longer than the error array is cut and stays
// terminated.
__attribute__((format(printf, 2, 3))) void set_error(transport* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t->error, sizeof t->error, fmt, ap);
    va_end(ap);
}

// Replaces the array without keeping its contents. The old array is released only once the new one
// exists, so a failed allocation leaves b as it was.
bool buffer_alloc(transport_buffer& b, size_t cap) {
    auto* p = new (std::nothrow) uint8_t[cap];
    if (!p) return false;
    b.data.reset(p);
    b.cap = cap;
    return true;
}

// Receives into dst from the framing (HTTP: the bytes staged after the
// response head first) or the stack. Returns bytes received, 0 at end, -1
// on error.
int64_t raw_recv(transport* t, uint8_t* dst, size_t cap) {
    // The framing has to come first: it may hold reply bytes already taken off the socket, and a
    // direct receive would skip them. Without a framing, a memory transport reports end of stream,
    // as nothing more can arrive.
    if (t->framing) return t->framing->recv(t, dst, cap);
    if (t->memory) return 0;
    return transport_socket_recv(t, dst, cap);
}

// HTTP: a reply that needs more bytes than its delimited body holds. The
// error text of a non-2xx exchange is kept: it tells why.
bool past_http_body(transport* t) {
    if (t->type != TRANSPORT_HTTP || !t->http_body_delimited) return false;
    // Status 0 means no exchange has taken place yet. For a status such as 503 the text already in
    // t->error is left alone, while true is still returned so that the caller stops reading.
    if (t->http_status == 0 || (t->http_status >= 200 && t->http_status <= 299)) {
        set_error(t, "HTTP response body too short for the reply (%zu bytes)", t->read_len);
    }
    return true;
}

// The move assignment takes next out of a node before deleting that node, so each destructor finds
// an empty next. Left to the default destructors, every header would add a nested call.
void free_headers(transport* t) {
    // Iterative, so a long header list cannot exhaust the stack.
    auto h = std::move(t->http_headers);
    while (h) h = std::move(h->next);
}

}  // namespace

// Grows to at least cap bytes, keeping the first keep bytes.
bool transport_buffer_grow(transport_buffer& b, size_t cap, size_t keep) {
    // keep must not exceed the old capacity. Pointers into the old array are invalid after a
    // successful growth; on failure the buffer and its contents are untouched.
    if (cap <= b.cap) return true;
    auto* p = new (std::nothrow) uint8_t[cap];
    if (!p) return false;
    if (keep > 0) std::memcpy(p, b.data.get(), keep);
    b.data.reset(p);
    b.cap = cap;
    return true;
}

// The cause of the last failed receive or send: TLS's own text when the
// session failed, else the system's.
const char* transport_last_error_text(const transport* t) {
    // Call it directly after the failing receive or send: the fallback is the system's last error,
    // which a later call may overwrite.
    if (*transport_tls_error(t) != '\0') return transport_tls_error(t);
    return sock::socket_error_text(sock::socket_last_error());
}

// Receives n bytes into b at offset at (the first at bytes are kept),
// growing b as they arrive. Returns the bytes received; *oom tells that the
// buffer could not grow.
size_t transport_recv_growing(transport* t, transport_buffer& b, size_t at, size_t n, int64_t* last,
                    bool* oom) {
    // Requires at <= b.cap. On a short result, *oom is true for a failed growth; otherwise *last
    // is 0 for end of stream and negative for an error. The bytes that did arrive stay in b.
    size_t got = 0;
    *last = 0;
    *oom = false;
    while (got < n) {
        if (at + got == b.cap) {
            // Reached only when the buffer is full and bytes are still missing, so need exceeds
            // the capacity and the new capacity is always larger. The room passed to raw_recv is
            // therefore never 0, which would look like end of stream.
            if (!transport_buffer_grow(b, transport_next_capacity(b.cap, at + got, at + n), at + got)) {
                *oom = true;
                break;
            }
        }
        int64_t r = raw_recv(t, b.data.get() + at + got, std::min(n - got, b.cap - at - got));
        *last = r;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

namespace {

// The Thrift framed transport: a 4-byte big-endian length before every
// message, each reply read as one frame before it is decoded.
struct thrift_framing final : transport_framing {
    int flush(transport* t) override {
        if (t->memory) {
            // Counts the 4-byte prefix too, so the total matches what a socket would have carried.
            t->memory_bytes_sent += t->write_len + 4;
            t->write_len = 0;
            return 0;
        }
        uint32_t len = static_cast<uint32_t>(t->write_len);
        // Big-endian by shifts, whatever the machine's byte order: a message of 256 bytes gets the
        // header 00 00 01 00.
        uint8_t hdr[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        size_t sent = 0;
        // Header and message go down in one call, so the message need not be copied behind its
        // prefix. sent counts across both parts, which is why a value below 4 means that the
        // header itself was cut off. On failure write_len keeps its value.
        if (transport_socket_send(t, hdr, 4, t->write_buf.data.get(), t->write_len, &sent) != 0) {
            if (sent < 4) {
                set_error(t, "Failed to write frame header: %s", transport_last_error_text(t));
            } else {
                set_error(t, "Failed to write frame data: %s", transport_last_error_text(t));
            }
            return -1;
        }
        t->write_len = 0;
        return 0;
    }

    int64_t read_frame(transport* t) override {
        uint8_t hdr[4];
        // transport_read fills the buffer with whatever has arrived, so this call for 4 bytes may
        // also bring in the frame's data.
        if (transport_read(t, hdr, 4) != 4) return -1;
        // Checked before the bytes are taken as a length: a TLS alert beginning 15 03 03 00 would
        // otherwise announce a frame of 352518912 bytes.
        if (!transport_is_tls(t) && sock::tls_looks_like_record(hdr, 4)) {
            set_error(t, TRANSPORT_TLS_SERVER_ON_PLAIN, t->host.c_str(), t->port);
            return -1;
        }
        uint32_t len =
            (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
        // Bytes that arrived with the header (this frame, maybe the next) stay.
        const size_t have = t->read_len - t->read_pos;
        // Moves the unread bytes to offset 0, so that the frame lies in one piece from the start
        // of the buffer. For a very large len this reserves only a first part;
        // transport_recv_growing adds the rest.
        if (!transport_compact_for(t, len)) {
            set_error(t, "Out of memory for frame size %u", len);
            return -1;
        }
        // With 300 bytes buffered and a len of 256, the frame is complete and the other 44 bytes,
        // the start of the next one, stay unread behind it.
        if (len == 0 || have >= len) return len;
        int64_t last;
        bool oom;
        // Asks for exactly the missing bytes, so this receive never runs into the following frame.
        size_t got = transport_recv_growing(t, t->read_buf, have, len - have, &last, &oom);
        // Set before the outcome is examined, so read_len covers the bytes that arrived even when
        // the frame is incomplete.
        t->read_len = have + got;
        if (oom) {
            set_error(t, "Out of memory for frame size %u", len);
            return -1;
        }
        if (got < len - have) {
            if (last == 0) {
                set_error(t, "Connection closed while reading frame");
            } else {
                set_error(t, "Read error: %s", transport_last_error_text(t));
            }
            return -1;
        }
        return len;
    }
};

}  // namespace

// Fallback for framings that do not override it. transport_read and transport_ensure call this
// method on SASL transports, whose framing therefore has to supply its own.
int64_t transport_framing::read_frame_appending(transport* t) {
    set_error(t, "This transport does not read frames");
    return -1;
}

int64_t transport_framing::read_frame(transport*) {
    return -1;
}

int64_t transport_framing::recv(transport* t, void* buf, size_t len) {
    if (t->memory) return 0;
    return transport_socket_recv(t, buf, len);
}

// With read_pos 4, read_len 104 and need 1000 in a 65536-byte buffer, 100 bytes move to the start,
// read_pos becomes 0 and read_len 100. Pointers obtained from transport_ensure do not survive
// this.
bool transport_compact_for(transport* t, size_t need) {
    const size_t keep = t->read_len - t->read_pos;
    const size_t cap = std::max(transport_next_capacity(t->read_buf.cap, keep, need), keep);
    if (cap > t->read_buf.cap) {
        // When the buffer grows, only the unread bytes are copied, straight to offset 0, which
        // spares a separate move. The positions change only after the allocation has succeeded.
        auto* p = new (std::nothrow) uint8_t[cap];
        if (!p) return false;
        if (keep > 0) std::memcpy(p, t->read_buf.data.get() + t->read_pos, keep);
        t->read_buf.data.reset(p);
        t->read_buf.cap = cap;
    } else if (keep > 0 && t->read_pos > 0) {
        std::memmove(t->read_buf.data.get(), t->read_buf.data.get() + t->read_pos, keep);
    }
    t->read_pos = 0;
    t->read_len = keep;
    return true;
}

// A need of 100 MiB on a 64 KiB buffer gives 16 MiB first; as each step fills up, the next ones
// give 32, 64 and finally 100 MiB. The result is never below cap and, when growth is needed, never
// above need.
size_t transport_next_capacity(size_t cap, size_t filled, size_t need) {
    if (need <= cap) return cap;
    if (need <= TRANSPORT_TRUSTED_ALLOCATION) return need;
    return std::min(need, std::max({TRANSPORT_TRUSTED_ALLOCATION, cap * 2, filled * 2}));
}

// Returns null when any allocation fails, with the partly built transport already deleted. An HTTP
// transport gets its framing here, which the HTTP paths below then use without a null check.
transport* transport_create(int32_t type) {
    auto* t = new (std::nothrow) transport;
    if (!t) return nullptr;
    t->type = type;
    if (!buffer_alloc(t->read_buf, kInitialBufferBytes) ||
        !buffer_alloc(t->write_buf, kInitialBufferBytes)) {
        delete t;
        return nullptr;
    }
    if (type == TRANSPORT_HTTP) {
        t->http_path = kDefaultHttpPath;
        t->framing = http_framing_create();
        if (!t->framing) {
            delete t;
            return nullptr;
        }
    }
    SPARK_LOG_DEBUG("Transport created (type=%d)", type);
    return t;
}

int transport_set_framing(transport* t, std::unique_ptr<transport_framing> framing) {
    // Only an open, unframed SOCKET transport qualifies. The framing is owned by the parameter, so
    // a refusal destroys it.
    if (!t || !framing || t->type != TRANSPORT_SOCKET || !t->is_open || t->framed) return -1;
    t->type = TRANSPORT_SASL;
    t->framing = std::move(framing);
    // Both buffers are emptied because bytes from before the switch do not belong to the new
    // frames; the negotiation must have consumed what it needs by now. The stack in stream is
    // kept.
    t->read_pos = 0;
    t->read_len = 0;
    t->write_len = 0;
    return 0;
}

transport* transport_create_memory(int32_t type) {
    // SASL is refused because that type only arises from a negotiation on an open socket
    // transport.
    if (type != TRANSPORT_SOCKET && type != TRANSPORT_HTTP) return nullptr;
    transport* t = transport_create(type);
    if (!t) return nullptr;
    t->memory = true;
    // Being open from the start makes transport_open return at once, before it looks for a host.
    t->is_open = true;
    return t;
}

int transport_memory_set_reply(transport* t, const void* data, size_t len) {
    if (!t || !t->memory) return -1;
    if (t->type == TRANSPORT_HTTP) {
        if (http_framing_stage(t, data, len) != 0) {
            set_error(t, "Out of memory");
            return -1;
        }
        return 0;
    }
    // Grows with keep 0, as the old reply is about to be overwritten. A len of 0 leaves nothing to
    // read, and data may then be null.
    if (len > t->read_buf.cap && !transport_buffer_grow(t->read_buf, len, 0)) {
        set_error(t, "Out of memory");
        return -1;
    }
    if (len > 0) std::memcpy(t->read_buf.data.get(), data, len);
    t->read_pos = 0;
    t->read_len = len;
    return 0;
}

void transport_destroy(transport* t) {
    if (!t) return;
    if (t->stream) {
        t->stream.reset();
        SPARK_LOG_DEBUG("Transport closed");
    }
    t->framing.reset();
    // Must come before the delete, which would otherwise take the header list down recursively.
    free_headers(t);
    SPARK_LOG_DEBUG("Transport destroyed");
    delete t;
}

int transport_set_host(transport* t, const char* host, int port) {
    if (!t || !host) return -1;
    t->host = host;
    t->has_host = true;
    t->port = port;
    // The Host value always carries the port, for example "db1:443", and is made only if the type
    // is already HTTP.
    if (t->type == TRANSPORT_HTTP) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s:%d", host, port);
        t->host_header = buf;
    }
    return 0;
}

int transport_set_http_path(transport* t, const char* path) {
    if (!t || t->type != TRANSPORT_HTTP) return -1;
    // Null goes back to the default path; any other text is stored as given, without adding a
    // leading slash.
    t->http_path = path ? path : kDefaultHttpPath;
    return 0;
}

int transport_set_timeouts(transport* t, int connect_ms, int recv_ms, int send_ms) {
    if (!t) return -1;
    // Zero or a negative value means "leave as it is", not "no limit": (0, 60000, 0) changes only
    // the receive time-out, to one minute. transport_open hands the values to the socket layer, so
    // set them before opening.
    if (connect_ms > 0) t->connect_timeout_ms = connect_ms;
    if (recv_ms > 0) t->recv_timeout_ms = recv_ms;
    if (send_ms > 0) t->send_timeout_ms = send_ms;
    return 0;
}

int transport_set_tls(transport* t, sock::tls_context_ptr ctx) {
    if (!t) return -1;
    if (!ctx) {
        std::string error;
        ctx = sock::tls_context_create(sock::tls_options{}, &error);
        if (!ctx) {
            set_error(t, "%s", error.c_str());
            return -1;
        }
    }
    // A non-null tls_context is what makes transport_open put a TLS layer on the socket. If
    // creating the default context fails, the earlier setting stays.
    t->tls_context = std::move(ctx);
    return 0;
}

int transport_set_http_proxy(transport* t, const http_exchange_proxy& proxy, const char* no_proxy,
                             const sock::tls_options& tls) {
    if (!t || t->type != TRANSPORT_HTTP) return -1;
    t->http_proxy_configured = proxy;
    t->http_no_proxy = no_proxy ? no_proxy : "";
    http_exchange_options& o = t->exchange_options;
    o.verify = tls.verify;
    o.ca_file = tls.ca_path;
    o.client_cert = tls.client_cert;
    o.client_key = tls.client_key;
    o.client_key_password = tls.client_key_password;
    return 0;
}

int transport_set_framed(transport* t, bool framed) {
    // Refusing other types keeps this call from dropping the framing of an HTTP or SASL transport.
    // Asking for the mode already in force changes nothing.
    if (!t || t->type != TRANSPORT_SOCKET) return -1;
    if (framed && !t->framed) {
        t->framing.reset(new (std::nothrow) thrift_framing);
        if (!t->framing) return -1;
    } else if (!framed) {
        t->framing.reset();
    }
    t->framed = framed;
    return 0;
}

int transport_add_http_header(transport* t, const char* name, const char* value) {
    if (!t || t->type != TRANSPORT_HTTP || !name || !value) return -1;
    auto* h = new (std::nothrow) transport_http_header;
    if (!h) return -1;
    h->name = name;
    h->value = value;
    // New headers go to the front, so adding A and then B leaves the list as B, A. A repeated name
    // is neither replaced nor merged.
    h->next = std::move(t->http_headers);
    t->http_headers.reset(h);
    ++t->http_headers_version;
    return 0;
}

int transport_open(transport* t) {
    if (!t) return -1;
    if (t->is_open) return 0;
    if (t->type == TRANSPORT_SASL) {
        // The SASL negotiation ran on the stack that was open; a closed one
        // is not negotiated again here.
        set_error(t, "SASL transport is not open");
        return -1;
    }
    if (!t->has_host) {
        set_error(t, "No host to connect to");
        return -1;
    }
    int fd = -1;
    if (t->type == TRANSPORT_HTTP && !t->memory) {
        // A result of 0 or less ends the open here. With a positive result the HTTP layer may have
        // supplied a connected socket in fd; if fd is still -1, the direct connection below is
        // made.
        int rc = http_framing_open(t, &fd);
        if (rc <= 0) return rc;
    }
    if (fd < 0) {
        SPARK_LOG_INFO("Opening transport to %s:%d", t->host.c_str(), t->port);
        addrinfo* list = nullptr;
        const char* resolve_text = nullptr;
        if (sock::socket_resolve(t->host.c_str(), t->port, &list, &resolve_text) != 0) {
            set_error(t, "Failed to resolve host %s: %s", t->host.c_str(),
                      resolve_text ? resolve_text : "unknown error");
            return -1;
        }
        int code = 0;
        fd = sock::socket_connect_first(list, t->connect_timeout_ms, &code);
        sock::socket_free_addresses(list);
        if (fd < 0) {
            set_error(t, "Failed to connect to %s:%d: %s", t->host.c_str(), t->port,
                      sock::socket_error_text(code));
            return -1;
        }
    }
    sock::socket_configure(fd, t->recv_timeout_ms, t->send_timeout_ms);
    transport_waits waits;
    waits.recv_timeout_ms = t->recv_timeout_ms;
    waits.send_timeout_ms = t->send_timeout_ms;
    waits.wake_fd = t->wake_fd;
    auto* bottom = new (std::nothrow) socket_layer(fd, waits);
    if (!bottom) {
        // Until a socket_layer exists nothing owns fd, so this path has to close it by hand.
        // Afterwards the layer holds it.
        sock::socket_close(fd);
        set_error(t, "Out of memory");
        return -1;
    }
    std::unique_ptr<socket_layer> base(bottom);
    if (t->tls_context) {
        auto* tls = new (std::nothrow) tls_layer(std::move(base), t->tls_context, t->host, t->port);
        if (!tls) {
            set_error(t, "Out of memory");
            return -1;
        }
        // The layer is handed to stream before the handshake, and a failed handshake drops the
        // whole stack again. is_open is still false then, so a later transport_open starts from a
        // new connection.
        t->stream.reset(tls);
        if (tls->handshake(t->connect_timeout_ms, t->error, sizeof t->error) != 0) {
            SPARK_LOG_ERROR("%s", t->error);
            t->stream.reset();
            return -1;
        }
    } else {
        t->stream = std::move(base);
    }
    t->is_open = true;
    // Bytes left over from an earlier connection must not be decoded as a reply on this one. The
    // HTTP framing stages bytes of its own, which the call with null and 0 clears as well.
    t->read_pos = 0;
    t->read_len = 0;
    if (t->type == TRANSPORT_HTTP) http_framing_stage(t, nullptr, 0);
    t->write_len = 0;
    SPARK_LOG_INFO("Transport connected to %s:%d", t->host.c_str(), t->port);
    return 0;
}

int transport_close(transport* t) {
    if (!t) return -1;
    // The HTTP layer is asked first, whatever is_open says. When it reports true there is only the
    // flag to clear; otherwise the stack is closed below like any other.
    if (t->type == TRANSPORT_HTTP && http_framing_close(t)) {
        t->is_open = false;
        return 0;
    }
    if (!t->is_open) return 0;
    t->stream.reset();
    // Host, headers and TLS context are kept, so a SOCKET or HTTP transport can be opened again;
    // transport_open refuses a SASL one.
    t->is_open = false;
    SPARK_LOG_DEBUG("Transport closed");
    return 0;
}

bool transport_is_open(const transport* t) {
    if (!t) return false;
    return t->is_open;
}

// Drains the buffer first and refills it only when it is empty. If 10 bytes are wanted and the
// peer closes after 4, the result is 4 with the error text set, so callers must compare the result
// with len.
int64_t transport_read(transport* t, void* buf, size_t len) {
    if (!t) return -1;
    auto* out = static_cast<uint8_t*>(buf);
    size_t delivered = 0;
    while (delivered < len) {
        if (t->read_pos < t->read_len) {
            size_t n = std::min(len - delivered, t->read_len - t->read_pos);
            std::memcpy(out + delivered, t->read_buf.data.get() + t->read_pos, n);
            t->read_pos += n;
            delivered += n;
            continue;
        }
        // Must precede the receive: on a kept-open connection, waiting for bytes past the end of
        // the body would last until the time-out.
        if (past_http_body(t)) return delivered > 0 ? static_cast<int64_t>(delivered) : -1;
        if (t->type == TRANSPORT_SASL) {
            if (!t->is_open) {
                set_error(t, "SASL transport is not open");
                return -1;
            }
            t->read_pos = 0;
            t->read_len = 0;
            if (t->framing->read_frame_appending(t) < 0) {
                zyl_dbg("transport_read: SASL frame read FAILED after total_read=%zu of requested len=%zu err=[%s]",
                        delivered, len, t->error);
                return delivered > 0 ? static_cast<int64_t>(delivered) : -1;
            }
            continue;
        }
        t->read_pos = 0;
        t->read_len = 0;
        // Offers the whole buffer rather than the few bytes wanted, so that many small reads share
        // one receive.
        int64_t n = raw_recv(t, t->read_buf.data.get(), t->read_buf.cap);
        if (n <= 0) {
            if (n == 0) {
                set_error(t, "Connection closed by server");
            } else {
                set_error(t, "Read error: %s", transport_last_error_text(t));
            }
            return delivered > 0 ? static_cast<int64_t>(delivered) : -1;
        }
        t->read_len = static_cast<size_t>(n);
    }
    return static_cast<int64_t>(delivered);
}

// When the bytes are already buffered, this is just a pointer into read_buf with no copying.
// Otherwise the unread part is moved or the buffer enlarged, which invalidates pointers returned
// earlier.
const uint8_t* transport_ensure(transport* t, size_t len) {
    if (!t) return nullptr;
    size_t avail = t->read_len - t->read_pos;
    if (avail >= len) return t->read_buf.data.get() + t->read_pos;
    if (past_http_body(t)) return nullptr;
    if (t->type == TRANSPORT_SASL) {
        if (!t->is_open) {
            set_error(t, "SASL transport is not open");
            return nullptr;
        }
        // A value may span several SASL frames, so frames are appended until len bytes are there.
        // The pointer is computed after the loop because appending moves the unread bytes.
        while (t->read_len - t->read_pos < len) {
            if (t->framing->read_frame_appending(t) < 0) return nullptr;
        }
        return t->read_buf.data.get() + t->read_pos;
    }
    if (t->memory) {
        set_error(t, "Connection closed by server");
        return nullptr;
    }
    // After this step read_pos is 0, which is why the loop below compares read_len alone with len
    // and the result is the start of the buffer.
    if (t->read_pos > 0) {
        if (avail > 0)
            std::memmove(t->read_buf.data.get(), t->read_buf.data.get() + t->read_pos, avail);
        t->read_pos = 0;
        t->read_len = avail;
    }
    while (t->read_len < len) {
        if (t->read_len == t->read_buf.cap) {
            // Grow with the bytes that really arrive, never ahead of them by
            // more than the buffer's own size.
            size_t cap = std::min(len, std::max(t->read_buf.cap * 2, kInitialBufferBytes));
            if (!transport_buffer_grow(t->read_buf, cap, t->read_len)) {
                set_error(t, "Out of memory");
                return nullptr;
            }
        }
        int64_t n =
            raw_recv(t, t->read_buf.data.get() + t->read_len, t->read_buf.cap - t->read_len);
        if (n <= 0) {
            if (n == 0) {
                set_error(t, "Connection closed by server");
            } else {
                set_error(t, "Read error: %s", transport_last_error_text(t));
            }
            return nullptr;
        }
        t->read_len += static_cast<size_t>(n);
    }
    return t->read_buf.data.get();
}

void transport_consume(transport* t, size_t len) {
    // Nothing is checked here: len must not exceed what transport_ensure made available. Past
    // read_len, the unsigned difference read_len - read_pos would wrap to a huge count of unread
    // bytes.
    t->read_pos += len;
}

// Only buffers; a flush does the sending. It takes all of len or, on failure, nothing, and the
// message gathered so far is kept.
int64_t transport_write(transport* t, const void* buf, size_t len) {
    if (!t) return -1;
    if (!t->is_open && t->type == TRANSPORT_SASL) return -1;
    size_t need = t->write_len + len;
    if (need > t->write_buf.cap) {
        // The floor of 1 keeps the doubling from looping forever on a capacity of 0. With 60000
        // bytes held and 100000 more, 65536 doubles to 262144.
        size_t cap = std::max<size_t>(t->write_buf.cap, 1);
        while (cap < need) cap *= 2;
        if (!transport_buffer_grow(t->write_buf, cap, t->write_len)) {
            set_error(t, "Out of memory");
            return -1;
        }
    }
    if (len > 0) std::memcpy(t->write_buf.data.get() + t->write_len, buf, len);
    t->write_len = need;
    return static_cast<int64_t>(len);
}

int64_t transport_read_frame(transport* t) {
    if (!t) return -1;
    if (t->framing) return t->framing->read_frame(t);
    if (t->type != TRANSPORT_SOCKET) return -1;
    // Unframed: the first bytes of the reply.
    size_t avail = t->read_len - t->read_pos;
    // This is the number of bytes at hand, not the length of the message, which an unframed stream
    // does not announce. The decoder gets the rest through transport_ensure.
    if (avail > 0) return static_cast<int64_t>(avail);
    const uint8_t* p = transport_ensure(t, 1);
    if (!p) return -1;
    // Counted again because the receive behind transport_ensure may have brought more than the one
    // byte asked for, and the TLS check can use them all.
    avail = t->read_len - t->read_pos;
    if (!transport_is_tls(t) && !t->memory && sock::tls_looks_like_record(p, avail)) {
        set_error(t, TRANSPORT_TLS_SERVER_ON_PLAIN, t->host.c_str(), t->port);
        return -1;
    }
    return static_cast<int64_t>(avail);
}

int transport_begin_frame(transport* t) {
    if (!t || t->type != TRANSPORT_HTTP) return -1;
    // Drops whatever was written but not sent, so a new request never starts behind the remains of
    // an abandoned one.
    t->write_len = 0;
    return 0;
}

int transport_end_frame(transport* t) {
    if (!t || t->type != TRANSPORT_HTTP) return -1;
    // An empty message sends no request at all and counts as success.
    if (t->write_len == 0) return 0;
    return t->framing->flush(t);
}

int transport_flush(transport* t) {
    if (!t) return -1;
    if (t->framing) {
        if (t->write_len == 0) return 0;
        return t->framing->flush(t);
    }
    if (t->write_len == 0) return 0;
    if (t->memory) {
        t->memory_bytes_sent += t->write_len;
        t->write_len = 0;
        return 0;
    }
    size_t sent = 0;
    if (transport_socket_send(t, t->write_buf.data.get(), t->write_len, nullptr, 0, &sent) != 0) {
        set_error(t, "Failed to write frame data: %s", transport_last_error_text(t));
        return -1;
    }
    // Cleared only after a complete send; a failed one leaves the message in the buffer.
    t->write_len = 0;
    return 0;
}

int64_t transport_socket_recv(transport* t, void* buf, size_t len) {
    if (!t->stream) {
        // Gives transport_last_error_text a real cause to report when there is no stack.
        errno = ENOTCONN;
        return -1;
    }
    return t->stream->recv(buf, len);
}

int transport_socket_send(transport* t, const void* a, size_t alen, const void* b, size_t blen, size_t* sent) {
    *sent = 0;
    // sent is zeroed before this test, so callers that work out from it which part failed get a
    // valid count even without a connection.
    if (!t->stream) {
        errno = ENOTCONN;
        return -1;
    }
    return t->stream->send(a, alen, b, blen, sent);
}

const char* transport_tls_error(const transport* t) {
    return t != nullptr && t->stream ? t->stream->failure() : "";
}

// Looks at the live stack and not at tls_context, so it is false until the transport is open, even
// with TLS configured.
bool transport_is_tls(const transport* t) {
    return t != nullptr && t->stream && t->stream->encrypted();
}

// The descriptor stays the property of the stack: callers may wait on it but must not close it,
// and it is replaced when the transport is reopened.
int transport_fd(const transport* t) {
    return t != nullptr && t->stream ? t->stream->fd() : -1;
}

// Meaningful only right after a failed call: success does not clear the text here, and the next
// failure overwrites it in the same array.
const char* transport_get_error(const transport* t) {
    return t ? t->error : "Invalid transport";
}
