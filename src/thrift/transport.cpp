#include "thrift/transport.h"

#include <netdb.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "platform/socket.h"
#include "thrift/rpc_wait.h"
#include "utils/log.h"

namespace sock = zyl::platform;

namespace {

constexpr size_t kInitialBufferBytes = 65536;
constexpr size_t kHttpStageBytes = 16384;
constexpr size_t kHttpHeadLimit = 2048;
constexpr size_t kHttpResponseHeadLimit = 4096;
constexpr size_t kChunkLineLimit = 63;
const char kDefaultHttpPath[] = "/cliservice";

__attribute__((format(printf, 2, 3))) void set_error(transport* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t->error, sizeof t->error, fmt, ap);
    va_end(ap);
}

// The error text of a non-2xx exchange (the body stays for the decoder).
void http_status_error(transport* t) {
    const int status_code = t->http_status;
    const char* via = "";
    std::string proxy;
    if (t->exchange && !t->exchange_options.proxy.host.empty()) {
        proxy = " (through the HTTP proxy " + t->exchange_options.proxy.host + ":" +
                std::to_string(t->exchange_options.proxy.port) + ")";
        via = proxy.c_str();
    }
    if (status_code == 404 || status_code == 405) {
        set_error(t,
                  "HTTP error status %d from server (body %zu bytes): the server has no "
                  "HiveServer2 endpoint at HTTP path '%s'; check HTTPPath (the server's thrift "
                  "HTTP path, for example cliservice)%s",
                  status_code, t->read_len, t->http_path.c_str(), via);
    } else {
        set_error(t, "HTTP error status %d from server (body %zu bytes)%s", status_code,
                  t->read_len, via);
    }
}

bool buffer_alloc(transport_buffer& b, size_t cap) {
    auto* p = new (std::nothrow) uint8_t[cap];
    if (!p) return false;
    b.data.reset(p);
    b.cap = cap;
    return true;
}

// Grows to at least cap bytes, keeping the first keep bytes.
bool buffer_grow(transport_buffer& b, size_t cap, size_t keep) {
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
const char* last_socket_error_text(const transport* t) {
    if (*transport_tls_error(t) != '\0') return transport_tls_error(t);
    return sock::socket_error_text(sock::socket_last_error());
}

constexpr char kTlsServerOnPlain[] =
    "the server at %s:%d answered with TLS (a TLS record): it expects a TLS connection on this port; connect "
    "with SSL=1";

// HTTP: receives into dst, first from the bytes staged after the response
// head, then from the socket. Returns bytes received, 0 at end, -1 on error.
int64_t raw_recv(transport* t, uint8_t* dst, size_t cap) {
    if (t->stage_pos < t->stage_len) {
        size_t n = std::min(cap, t->stage_len - t->stage_pos);
        std::memcpy(dst, t->stage.data.get() + t->stage_pos, n);
        t->stage_pos += n;
        return static_cast<int64_t>(n);
    }
    if (t->memory) return 0;
    return transport_socket_recv(t, dst, cap);
}

// Receives exactly n bytes through raw_recv; returns the bytes received.
size_t raw_recv_exact(transport* t, uint8_t* dst, size_t n, int64_t* last) {
    size_t got = 0;
    *last = 0;
    while (got < n) {
        int64_t r = raw_recv(t, dst + got, n - got);
        *last = r;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// Receives n bytes into b at offset at (the first at bytes are kept),
// growing b as they arrive. Returns the bytes received; *oom tells that the
// buffer could not grow.
size_t recv_growing(transport* t, transport_buffer& b, size_t at, size_t n, int64_t* last,
                    bool* oom) {
    size_t got = 0;
    *last = 0;
    *oom = false;
    while (got < n) {
        if (at + got == b.cap) {
            if (!buffer_grow(b, transport_next_capacity(b.cap, at + got, at + n), at + got)) {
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

// HTTP: a reply that needs more bytes than its delimited body holds. The
// error text of a non-2xx exchange is kept: it tells why.
bool past_http_body(transport* t) {
    if (t->type != TRANSPORT_HTTP || !t->http_body_delimited) return false;
    if (t->http_status == 0 || (t->http_status >= 200 && t->http_status <= 299)) {
        set_error(t, "HTTP response body too short for the reply (%zu bytes)", t->read_len);
    }
    return true;
}

// HTTP: next byte of the response stream, refilling the stage buffer.
int next_byte(transport* t) {
    if (t->stage_pos >= t->stage_len) {
        if (t->memory) return -1;
        if (!t->stage.data && !buffer_alloc(t->stage, kHttpStageBytes)) return -1;
        int64_t n = transport_socket_recv(t, t->stage.data.get(), t->stage.cap);
        if (n <= 0) return -1;
        t->stage_pos = 0;
        t->stage_len = static_cast<size_t>(n);
    }
    return t->stage.data[t->stage_pos++];
}

const char* find_header(const char* head, const char* name) {
    size_t n = std::strlen(name);
    for (const char* p = head; *p; ++p) {
        if (strncasecmp(p, name, n) == 0) return p + n;
    }
    return nullptr;
}

void free_headers(transport* t) {
    // Iterative, so a long header list cannot exhaust the stack.
    auto h = std::move(t->http_headers);
    while (h) h = std::move(h->next);
}

int read_chunked_body(transport* t) {
    t->read_pos = 0;
    t->read_len = 0;
    for (;;) {
        char line[kChunkLineLimit + 1];
        size_t n = 0;
        bool done = false;
        while (!done) {
            int c = next_byte(t);
            if (c < 0) {
                set_error(t, "Failed to read chunk size");
                return -1;
            }
            if (n >= kChunkLineLimit) {
                set_error(t, "Chunk size line too long");
                return -1;
            }
            line[n++] = static_cast<char>(c);
            if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') done = true;
        }
        line[n - 2] = '\0';
        if (char* semi = std::strchr(line, ';')) *semi = '\0';
        unsigned long size = std::strtoul(line, nullptr, 16);
        if (size == 0) {
            uint8_t crlf[2];
            int64_t last;
            (void)raw_recv_exact(t, crlf, 2, &last);
            return 0;
        }
        size_t need = t->read_len + size;
        if (need < t->read_len) {
            set_error(t, "Out of memory for chunked body (need %zu bytes)", need);
            return -1;
        }
        if (need > t->read_buf.cap &&
            !buffer_grow(t->read_buf,
                         transport_next_capacity(t->read_buf.cap, t->read_len,
                                                 std::max(t->read_buf.cap * 2, need)),
                         t->read_len)) {
            set_error(t, "Out of memory for chunked body (need %zu bytes)", need);
            return -1;
        }
        int64_t last;
        bool oom;
        size_t got = recv_growing(t, t->read_buf, t->read_len, size, &last, &oom);
        if (oom) {
            set_error(t, "Out of memory for chunked body (need %zu bytes)", need);
            return -1;
        }
        if (got < size) {
            set_error(t, "Failed to read chunk data (got %zu of %lu)", got, size);
            return -1;
        }
        t->read_len += size;
        uint8_t crlf[2];
        if (raw_recv_exact(t, crlf, 2, &last) != 2 || crlf[0] != '\r' || crlf[1] != '\n') {
            set_error(t, "Missing CRLF after chunk data");
            return -1;
        }
    }
}


// HTTP: whether this connection goes through libcurl. Plain HTTP through a
// proxy (or any HTTP when the environment asks for it) runs its exchanges on
// libcurl: 0, open. HTTPS through a proxy gets a CONNECT tunnel from
// libcurl, and TLS and HTTP run on it as on a direct socket: 1 with
// *tunnel_fd set. Direct: 1 (the socket is opened by the caller). -1:
// failure (error set).
int open_http_exchange(transport* t, int* tunnel_fd) {
    const bool tls = t->tls_context != nullptr;
    http_exchange_proxy proxy;
    std::string why;
    if (!http_exchange_resolve_proxy(t->host, tls, t->http_proxy_configured,
                                     t->http_no_proxy.c_str(), &proxy, &why)) {
        set_error(t, "%s", why.c_str());
        return -1;
    }
    const char* forced = std::getenv("ZYL_HTTP_EXCHANGE");
    const bool use = !proxy.host.empty() || (forced != nullptr && std::strcmp(forced, "libcurl") == 0);
    if (!use) return 1;
    http_exchange_options& o = t->exchange_options;
    if (tls && !proxy.host.empty()) {
        http_exchange_options tunnel = o;
        tunnel.host = t->host;
        tunnel.port = t->port;
        tunnel.connect_timeout_ms = t->connect_timeout_ms;
        tunnel.recv_timeout_ms = t->recv_timeout_ms;
        tunnel.wake_fd = t->wake_fd;
        tunnel.proxy = std::move(proxy);
        return http_exchange_tunnel(tunnel, tunnel_fd, t->error, sizeof t->error) == 0 ? 1 : -1;
    }
    o.host = t->host;
    o.port = t->port;
    o.tls = tls;
    o.path = t->http_path;
    o.connect_timeout_ms = t->connect_timeout_ms;
    o.recv_timeout_ms = t->recv_timeout_ms;
    o.wake_fd = t->wake_fd;
    o.proxy = std::move(proxy);
    http_exchange_destroy(t->exchange);
    t->exchange = http_exchange_create(o);
    if (!t->exchange) {
        set_error(t, "Failed to set up the HTTP client for %s:%d", t->host.c_str(), t->port);
        return -1;
    }
    t->exchange_headers_version = UINT32_MAX;
    t->is_open = true;
    t->read_pos = 0;
    t->read_len = 0;
    t->write_len = 0;
    return 0;
}

// HTTP on libcurl: one exchange, the reply body into the receive buffer.
int exchange_frame(transport* t) {
    if (t->exchange_headers_version != t->http_headers_version) {
        std::vector<std::pair<std::string, std::string>> list;
        for (const transport_http_header* h = t->http_headers.get(); h; h = h->next.get())
            list.emplace_back(h->name, h->value);
        std::reverse(list.begin(), list.end());
        if (http_exchange_set_headers(t->exchange, list) != 0) {
            set_error(t, "Out of memory for the HTTP request headers");
            return -1;
        }
        t->exchange_headers_version = t->http_headers_version;
    }
    http_exchange_set_path(t->exchange, t->http_path);
    size_t body_len = 0;
    int32_t status = 0;
    const int rc = http_exchange_post(t->exchange, t->write_buf.data.get(), t->write_len,
                                      &t->read_buf.data, &t->read_buf.cap, &body_len, &status,
                                      t->error, sizeof t->error);
    t->write_len = 0;
    t->read_pos = 0;
    t->read_len = rc == 0 ? body_len : 0;
    t->http_body_delimited = true;
    // A status seen on a failed exchange (a proxy's CONNECT answer) is not
    // the server's.
    t->http_status = rc == 0 ? status : 0;
    if (rc != 0) return -1;
    t->error[0] = '\0';
    if (status < 200 || status > 299) http_status_error(t);
    return 0;
}
}  // namespace

size_t transport_next_capacity(size_t cap, size_t filled, size_t need) {
    if (need <= cap) return cap;
    if (need <= TRANSPORT_TRUSTED_ALLOCATION) return need;
    return std::min(need, std::max({TRANSPORT_TRUSTED_ALLOCATION, cap * 2, filled * 2}));
}

transport* transport_create(int32_t type) {
    auto* t = new (std::nothrow) transport;
    if (!t) return nullptr;
    t->type = type;
    if (!buffer_alloc(t->read_buf, kInitialBufferBytes) ||
        !buffer_alloc(t->write_buf, kInitialBufferBytes)) {
        delete t;
        return nullptr;
    }
    if (type == TRANSPORT_HTTP) t->http_path = kDefaultHttpPath;
    SPARK_LOG_DEBUG("Transport created (type=%d)", type);
    return t;
}

int transport_set_framing(transport* t, std::unique_ptr<transport_framing> framing) {
    if (!t || !framing || t->type != TRANSPORT_SOCKET || !t->is_open || t->framed) return -1;
    t->type = TRANSPORT_SASL;
    t->framing = std::move(framing);
    t->read_pos = 0;
    t->read_len = 0;
    t->write_len = 0;
    return 0;
}

transport* transport_create_memory(int32_t type) {
    if (type != TRANSPORT_SOCKET && type != TRANSPORT_HTTP) return nullptr;
    transport* t = transport_create(type);
    if (!t) return nullptr;
    t->memory = true;
    t->is_open = true;
    return t;
}

int transport_memory_set_reply(transport* t, const void* data, size_t len) {
    if (!t || !t->memory) return -1;
    if (t->type == TRANSPORT_HTTP) {
        if (len > t->stage.cap && !buffer_grow(t->stage, len, 0)) {
            set_error(t, "Out of memory");
            return -1;
        }
        if (len > 0) std::memcpy(t->stage.data.get(), data, len);
        t->stage_pos = 0;
        t->stage_len = len;
        return 0;
    }
    if (len > t->read_buf.cap && !buffer_grow(t->read_buf, len, 0)) {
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
    http_exchange_destroy(t->exchange);
    free_headers(t);
    SPARK_LOG_DEBUG("Transport destroyed");
    delete t;
}

int transport_set_host(transport* t, const char* host, int port) {
    if (!t || !host) return -1;
    t->host = host;
    t->has_host = true;
    t->port = port;
    if (t->type == TRANSPORT_HTTP) {
        char buf[512];
        std::snprintf(buf, sizeof buf, "%s:%d", host, port);
        t->host_header = buf;
    }
    return 0;
}

int transport_set_http_path(transport* t, const char* path) {
    if (!t || t->type != TRANSPORT_HTTP) return -1;
    t->http_path = path ? path : kDefaultHttpPath;
    return 0;
}

int transport_set_timeouts(transport* t, int connect_ms, int recv_ms, int send_ms) {
    if (!t) return -1;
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
    if (!t || t->type != TRANSPORT_SOCKET) return -1;
    t->framed = framed;
    return 0;
}

int transport_add_http_header(transport* t, const char* name, const char* value) {
    if (!t || t->type != TRANSPORT_HTTP || !name || !value) return -1;
    auto* h = new (std::nothrow) transport_http_header;
    if (!h) return -1;
    h->name = name;
    h->value = value;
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
        int rc = open_http_exchange(t, &fd);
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
    t->read_pos = 0;
    t->read_len = 0;
    t->stage_pos = 0;
    t->stage_len = 0;
    t->write_len = 0;
    SPARK_LOG_INFO("Transport connected to %s:%d", t->host.c_str(), t->port);
    return 0;
}

int transport_close(transport* t) {
    if (!t) return -1;
    if (t->exchange) {
        http_exchange_destroy(t->exchange);
        t->exchange = nullptr;
        t->is_open = false;
        return 0;
    }
    if (!t->is_open) return 0;
    t->stream.reset();
    t->is_open = false;
    SPARK_LOG_DEBUG("Transport closed");
    return 0;
}

bool transport_is_open(const transport* t) {
    if (!t) return false;
    return t->is_open;
}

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
        if (past_http_body(t)) return delivered > 0 ? static_cast<int64_t>(delivered) : -1;
        if (t->framing) {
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
        int64_t n = raw_recv(t, t->read_buf.data.get(), t->read_buf.cap);
        if (n <= 0) {
            if (n == 0) {
                set_error(t, "Connection closed by server");
            } else {
                set_error(t, "Read error: %s", last_socket_error_text(t));
            }
            return delivered > 0 ? static_cast<int64_t>(delivered) : -1;
        }
        t->read_len = static_cast<size_t>(n);
    }
    return static_cast<int64_t>(delivered);
}

const uint8_t* transport_ensure(transport* t, size_t len) {
    if (!t) return nullptr;
    size_t avail = t->read_len - t->read_pos;
    if (avail >= len) return t->read_buf.data.get() + t->read_pos;
    if (past_http_body(t)) return nullptr;
    if (t->framing) {
        if (!t->is_open) {
            set_error(t, "SASL transport is not open");
            return nullptr;
        }
        while (t->read_len - t->read_pos < len) {
            if (t->framing->read_frame_appending(t) < 0) return nullptr;
        }
        return t->read_buf.data.get() + t->read_pos;
    }
    if (t->memory) {
        set_error(t, "Connection closed by server");
        return nullptr;
    }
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
            if (!buffer_grow(t->read_buf, cap, t->read_len)) {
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
                set_error(t, "Read error: %s", last_socket_error_text(t));
            }
            return nullptr;
        }
        t->read_len += static_cast<size_t>(n);
    }
    return t->read_buf.data.get();
}

void transport_consume(transport* t, size_t len) {
    t->read_pos += len;
}

int64_t transport_write(transport* t, const void* buf, size_t len) {
    if (!t) return -1;
    if (!t->is_open && t->framing) return -1;
    size_t need = t->write_len + len;
    if (need > t->write_buf.cap) {
        size_t cap = std::max<size_t>(t->write_buf.cap, 1);
        while (cap < need) cap *= 2;
        if (!buffer_grow(t->write_buf, cap, t->write_len)) {
            set_error(t, "Out of memory");
            return -1;
        }
    }
    if (len > 0) std::memcpy(t->write_buf.data.get() + t->write_len, buf, len);
    t->write_len = need;
    return static_cast<int64_t>(len);
}

int64_t transport_read_frame(transport* t) {
    if (t && t->framing) {
        if (!t->is_open) return -1;
        SPARK_LOG_INFO("SASL: Reading frame header...");
        t->read_pos = t->read_len = 0;
        return t->framing->read_frame_appending(t);
    }
    if (!t || t->type != TRANSPORT_SOCKET) return -1;
    if (!t->framed) {
        size_t avail = t->read_len - t->read_pos;
        if (avail > 0) return static_cast<int64_t>(avail);
        const uint8_t* p = transport_ensure(t, 1);
        if (!p) return -1;
        avail = t->read_len - t->read_pos;
        if (!transport_is_tls(t) && !t->memory && sock::tls_looks_like_record(p, avail)) {
            set_error(t, kTlsServerOnPlain, t->host.c_str(), t->port);
            return -1;
        }
        return static_cast<int64_t>(avail);
    }
    uint8_t hdr[4];
    if (transport_read(t, hdr, 4) != 4) return -1;
    if (!transport_is_tls(t) && sock::tls_looks_like_record(hdr, 4)) {
        set_error(t, kTlsServerOnPlain, t->host.c_str(), t->port);
        return -1;
    }
    uint32_t len =
        (uint32_t{hdr[0]} << 24) | (uint32_t{hdr[1]} << 16) | (uint32_t{hdr[2]} << 8) | hdr[3];
    // Bytes that arrived with the header (this frame, maybe the next) stay.
    const size_t have = t->read_len - t->read_pos;
    const size_t cap = std::max<size_t>(transport_next_capacity(t->read_buf.cap, have, len), have);
    if (cap > t->read_buf.cap) {
        auto* p = new (std::nothrow) uint8_t[cap];
        if (!p) {
            set_error(t, "Out of memory for frame size %u", len);
            return -1;
        }
        if (have > 0) std::memcpy(p, t->read_buf.data.get() + t->read_pos, have);
        t->read_buf.data.reset(p);
        t->read_buf.cap = cap;
    } else if (have > 0 && t->read_pos > 0) {
        std::memmove(t->read_buf.data.get(), t->read_buf.data.get() + t->read_pos, have);
    }
    t->read_pos = 0;
    t->read_len = have;
    if (len == 0 || have >= len) return len;
    int64_t last;
    bool oom;
    size_t got = recv_growing(t, t->read_buf, have, len - have, &last, &oom);
    t->read_len = have + got;
    if (oom) {
        set_error(t, "Out of memory for frame size %u", len);
        return -1;
    }
    if (got < len - have) {
        if (last == 0) {
            set_error(t, "Connection closed while reading frame");
        } else {
            set_error(t, "Read error: %s", last_socket_error_text(t));
        }
        return -1;
    }
    return len;
}

int transport_begin_frame(transport* t) {
    if (!t || t->type != TRANSPORT_HTTP) return -1;
    t->write_len = 0;
    return 0;
}

int transport_end_frame(transport* t) {
    if (!t || t->type != TRANSPORT_HTTP) return -1;
    if (t->write_len == 0) return 0;
    if (t->exchange) return exchange_frame(t);

    char head[kHttpHeadLimit];
    int n = std::snprintf(
        head, sizeof head,
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nAccept: "
        "%s\r\nUser-Agent: VavadUZIV/1.0\r\n",
        t->http_path.c_str(), t->host_header.c_str(), "application/x-thrift", t->write_len,
        "application/x-thrift");
    size_t used = n < 0 ? sizeof head : static_cast<size_t>(n);
    for (const transport_http_header* h = t->http_headers.get(); h && used < sizeof head;
         h = h->next.get()) {
        n = std::snprintf(head + used, sizeof head - used, "%s: %s\r\n", h->name.c_str(),
                          h->value.c_str());
        used = n < 0 ? sizeof head : used + static_cast<size_t>(n);
    }
    if (used < sizeof head) {
        n = std::snprintf(head + used, sizeof head - used, "\r\n");
        used = n < 0 ? sizeof head : used + static_cast<size_t>(n);
    }
    if (used >= sizeof head) {
        set_error(t, "HTTP request head does not fit in %zu bytes", sizeof head);
        t->write_len = 0;
        return -1;
    }
    if (!t->memory) {
        size_t sent = 0;
        if (transport_socket_send(t, head, used, t->write_buf.data.get(), t->write_len, &sent) != 0) {
            if (sent < used) {
                set_error(t, "Failed to write HTTP header: %s", last_socket_error_text(t));
            } else {
                set_error(t, "Failed to write HTTP body: %s", last_socket_error_text(t));
            }
            return -1;
        }
    } else {
        t->memory_bytes_sent += used + t->write_len;
    }
    t->write_len = 0;

    char resp[kHttpResponseHeadLimit];
    size_t got = 0;
    for (;;) {
        if (got >= kHttpResponseHeadLimit - 1) break;
        int c = next_byte(t);
        if (c < 0) break;
        resp[got++] = static_cast<char>(c);
        if (got >= 4 && std::memcmp(resp + got - 4, "\r\n\r\n", 4) == 0) break;
    }
    if (got < 4 || std::memcmp(resp + got - 4, "\r\n\r\n", 4) != 0) {
        zyl_dbg(
            "transport_end_frame: FAILED to read HTTP response headers (got %zu bytes before EOF)",
            got);
        if (!transport_is_tls(t) && sock::tls_looks_like_record(reinterpret_cast<const uint8_t*>(resp), got)) {
            set_error(t, kTlsServerOnPlain, t->host.c_str(), t->port);
        } else if (*transport_tls_error(t) != '\0') {
            set_error(t, "Failed to read HTTP response headers: %s", transport_tls_error(t));
        } else if (t->http_status == 0 && (got < 5 || std::memcmp(resp, "HTTP/", 5) != 0)) {
            // Nothing on this connection ever answered with HTTP.
            set_error(t,
                      "Failed to read HTTP response headers: the server at %s did not answer with "
                      "HTTP; it may be a binary Thrift port (TransportMode=binary) rather than the "
                      "server's HTTP port",
                      t->host_header.c_str());
        } else {
            set_error(t, "Failed to read HTTP response headers");
        }
        return -1;
    }
    resp[got] = '\0';

    char status_line[128];
    size_t sl = 0;
    while (sl < got && sl < sizeof status_line - 1 && resp[sl] != '\r' && resp[sl] != '\n') {
        status_line[sl] = resp[sl];
        ++sl;
    }
    status_line[sl] = '\0';
    int status_code = 0;
    if (const char* blank = std::strchr(status_line, ' ')) status_code = std::atoi(blank + 1);
    t->http_status = status_code;
    t->http_body_delimited = false;
    zyl_dbg("transport_end_frame: HTTP status_line=[%s] status_code=%d", status_line, status_code);

    size_t content_length = 0;
    if (const char* v = find_header(resp, "Content-Length:")) {
        while (*v == ' ' || *v == '\t') ++v;
        content_length = std::strtoull(v, nullptr, 10);
    }
    bool chunked = false;
    if (const char* v = find_header(resp, "Transfer-Encoding:")) {
        while (*v == ' ' || *v == '\t') ++v;
        chunked = strncasecmp(v, "chunked", 7) == 0;
    }

    t->http_body_delimited = chunked || find_header(resp, "Content-Length:") != nullptr;
    if (chunked) {
        if (read_chunked_body(t) != 0) {
            zyl_dbg("transport_end_frame: read_chunked_body FAILED err=[%s]", t->error);
            return -1;
        }
    } else {
        t->read_pos = 0;
        t->read_len = 0;
        if (content_length > 0) {
            if (content_length > t->read_buf.cap) {
                auto* p = new (std::nothrow)
                    uint8_t[transport_next_capacity(t->read_buf.cap, 0, content_length)];
                if (!p) {
                    set_error(t, "Out of memory for response size %zu", content_length);
                    return -1;
                }
                t->read_buf.cap = transport_next_capacity(t->read_buf.cap, 0, content_length);
                t->read_buf.data.reset(p);
            }
            int64_t last;
            bool oom;
            size_t body = recv_growing(t, t->read_buf, 0, content_length, &last, &oom);
            if (oom) {
                set_error(t, "Out of memory for response size %zu", content_length);
                return -1;
            }
            if (body < content_length) {
                zyl_dbg(
                    "transport_end_frame: content-length body read FAILED got %zu of %zu bytes "
                    "(socket read returned %zd)",
                    body, content_length, static_cast<ssize_t>(last));
                set_error(t, "Failed to read HTTP response body (got %zu of %zu)", body,
                          content_length);
                return -1;
            }
            t->read_len = body;
        }
    }

    char first16[16 * 3 + 1];
    first16[0] = '\0';
    size_t shown = std::min<size_t>(t->read_len, 16);
    for (size_t i = 0; i < shown; ++i)
        std::snprintf(first16 + i * 3, 4, "%02x ", t->read_buf.data[i]);
    zyl_dbg(
        "transport_end_frame: response body_bytes=%zu chunked=%d content_length=%zu first16=[%s]",
        t->read_len, chunked ? 1 : 0, content_length, first16);

    if (status_code != 0 && (status_code < 200 || status_code > 299)) {
        zyl_dbg(
            "transport_end_frame: *** NON-2XX HTTP STATUS %d *** the body below is an error "
            "response, NOT a thrift reply "
            "— this is why the thrift decoder fails on large queries",
            status_code);
        http_status_error(t);
    }
    return 0;
}

int transport_flush(transport* t) {
    if (!t) return -1;
    if (t->framing) {
        if (t->write_len == 0) return 0;
        return t->framing->flush(t);
    }
    if (t->type == TRANSPORT_HTTP) return transport_end_frame(t);
    if (t->write_len == 0) return 0;
    if (t->memory) {
        t->memory_bytes_sent += t->write_len + (t->framed ? 4 : 0);
        t->write_len = 0;
        return 0;
    }
    if (t->framed) {
        uint32_t len = static_cast<uint32_t>(t->write_len);
        uint8_t hdr[4] = {static_cast<uint8_t>(len >> 24), static_cast<uint8_t>(len >> 16),
                          static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
        size_t sent = 0;
        if (transport_socket_send(t, hdr, 4, t->write_buf.data.get(), t->write_len, &sent) != 0) {
            if (sent < 4) {
                set_error(t, "Failed to write frame header: %s", last_socket_error_text(t));
            } else {
                set_error(t, "Failed to write frame data: %s", last_socket_error_text(t));
            }
            return -1;
        }
    } else {
        size_t sent = 0;
        if (transport_socket_send(t, t->write_buf.data.get(), t->write_len, nullptr, 0, &sent) != 0) {
            set_error(t, "Failed to write frame data: %s", last_socket_error_text(t));
            return -1;
        }
    }
    t->write_len = 0;
    return 0;
}

int64_t transport_socket_recv(transport* t, void* buf, size_t len) {
    if (!t->stream) {
        errno = ENOTCONN;
        return -1;
    }
    return t->stream->recv(buf, len);
}

int transport_socket_send(transport* t, const void* a, size_t alen, const void* b, size_t blen, size_t* sent) {
    *sent = 0;
    if (!t->stream) {
        errno = ENOTCONN;
        return -1;
    }
    return t->stream->send(a, alen, b, blen, sent);
}

const char* transport_tls_error(const transport* t) {
    return t != nullptr && t->stream ? t->stream->failure() : "";
}

bool transport_is_tls(const transport* t) {
    return t != nullptr && t->stream && t->stream->encrypted();
}

int transport_fd(const transport* t) {
    return t != nullptr && t->stream ? t->stream->fd() : -1;
}

const char* transport_get_error(const transport* t) {
    return t ? t->error : "Invalid transport";
}
