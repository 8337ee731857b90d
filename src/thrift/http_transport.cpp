/*
 * Turns each buffered Thrift message into one HTTP POST and leaves the reply body in the
 * transport's read buffer for the protocol decoder. A flush takes the libcurl path in
 * exchange_frame when opening created an exchange; otherwise http_round sends head and body
 * itself, reads the response head byte by byte, then the body by length or by chunks. Bytes
 * received beyond the head wait in the stage buffer, which has to be drained before the socket is
 * read again, or the body would lose its start. A non-2xx reply sets the error text but still
 * returns 0, so callers look at http_status as well.
 */
#include "thrift/http_transport.h"

#include <strings.h>

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/tls.h"
#include "thrift/http_exchange.h"
#include "utils/log.h"

namespace sock = zyl::platform;

namespace {

constexpr size_t kHttpStageBytes = 16384;
// Size of the stack buffer for a request head. The terminating NUL takes one byte of it, so the
// longest head that can be sent is 16383 bytes.
constexpr size_t kHttpHeadLimit = 16384;
constexpr size_t kHttpResponseHeadLimit = 4096;
// Counts the closing CRLF too, which leaves 61 characters for the hexadecimal size and its
// extensions.
constexpr size_t kChunkLineLimit = 63;

// The HTTP layer's own state: the bytes received past a response head, and
// the libcurl exchange when the connection runs on one.
struct http_framing final : transport_framing {
    ~http_framing() override { http_exchange_destroy(exchange); }
    int flush(transport* t) override;
    int64_t recv(transport* t, void* buf, size_t len) override;

    // Unread bytes are those from stage_pos up to stage_len, and stage_pos never passes stage_len.
    // Equal values mean the stage is empty and the next read goes to the socket.
    transport_buffer stage;
    size_t stage_pos = 0;
    size_t stage_len = 0;
    // Owned here. A non-null pointer is also the switch that sends http_flush to exchange_frame.
    http_exchange* exchange = nullptr;
    // The http_headers_version last handed to the exchange. UINT32_MAX stands for none yet, so the
    // first exchange sets its headers.
    uint32_t exchange_headers_version = UINT32_MAX;
    // The server's cookies, kept while the transport authenticates per
    // request (transport::http_auth).
    struct cookie {
        std::string name;
        std::string value;
        bool secure = false;
        std::chrono::steady_clock::time_point expires{};  // epoch: at the end of the connection
    };
    // Holds one entry per name: store_cookies erases the old entry before it appends the new one.
    std::vector<cookie> cookies;
};

// The cast is unchecked, so t->framing must be set and must be an http_framing.
http_framing& L(transport* t) {
    return static_cast<http_framing&>(*t->framing);
}

// Text longer than t->error is cut and still terminated. The attribute lets the compiler check the
// arguments against fmt, which is parameter 2, with the variable ones starting at 3.
__attribute__((format(printf, 2, 3))) void set_error(transport* t, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(t->error, sizeof t->error, fmt, ap);
    va_end(ap);
}

// HTTP: receives into dst, first from the bytes staged after the response
// head, then from the socket. Returns bytes received, 0 at end, -1 on error.
int64_t http_recv(transport* t, uint8_t* dst, size_t cap) {
    if (L(t).stage_pos < L(t).stage_len) {
        // Hands out staged bytes only, even when cap asks for more. With 100 bytes staged and cap
        // 4096 this call returns 100, and the next one reads the socket straight into dst without
        // passing through the stage.
        size_t n = std::min(cap, L(t).stage_len - L(t).stage_pos);
        std::memcpy(dst, L(t).stage.data.get() + L(t).stage_pos, n);
        L(t).stage_pos += n;
        return static_cast<int64_t>(n);
    }
    // A memory transport has no socket: what was staged is the whole input, so an empty stage is
    // the end of it.
    if (t->memory) return 0;
    return transport_socket_recv(t, dst, cap);
}

// Receives exactly n bytes through http_recv; returns the bytes received.
size_t http_recv_exact(transport* t, uint8_t* dst, size_t n, int64_t* last) {
    // One receive may bring less than asked for, hence the loop. On a short result, *last tells an
    // end of stream (0) from an error (negative).
    size_t got = 0;
    *last = 0;
    while (got < n) {
        int64_t r = http_recv(t, dst + got, n - got);
        *last = r;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return got;
}

// The error text of a non-2xx exchange (the body stays for the decoder).
void http_status_error(transport* t) {
    const int status_code = t->http_status;
    const char* via = "";
    // Declared outside the if because via points into it until set_error has formatted the
    // message.
    std::string proxy;
    if (L(t).exchange && !t->exchange_options.proxy.host.empty()) {
        proxy = " (through the HTTP proxy " + t->exchange_options.proxy.host + ":" +
                std::to_string(t->exchange_options.proxy.port) + ")";
        via = proxy.c_str();
    }
    // A Thrift endpoint answers every request itself: a redirect (a web
    // interface or another service on the port) means there is none here.
    if (status_code == 404 || status_code == 405 || (status_code >= 300 && status_code <= 399)) {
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

// HTTP: next byte of the response stream, refilling the stage buffer.
int next_byte(transport* t) {
    if (L(t).stage_pos >= L(t).stage_len) {
        if (t->memory) return -1;
        // The stage is used up at this point, so nothing in it has to be kept when the buffer
        // grows.
        if (!transport_buffer_grow(L(t).stage, kHttpStageBytes, 0)) return -1;
        // Asks for a full buffer rather than one byte. Whatever follows the head in the same
        // receive stays staged for the body reads.
        int64_t n = transport_socket_recv(t, L(t).stage.data.get(), L(t).stage.cap);
        if (n <= 0) return -1;
        L(t).stage_pos = 0;
        L(t).stage_len = static_cast<size_t>(n);
    }
    // The buffer holds unsigned bytes, so a result is 0 to 255 and a 0xff byte can't be mistaken
    // for the -1 that means failure.
    return L(t).stage.data[L(t).stage_pos++];
}

// Compares without regard to case and returns the position just past name, so callers pass the
// colon along and skip the blanks before the value themselves. Null when there is no match.
const char* find_header(const char* head, const char* name) {
    size_t n = std::strlen(name);
    for (const char* p = head; *p; ++p) {
        if (strncasecmp(p, name, n) == 0) return p + n;
    }
    return nullptr;
}

// Joins the chunks into one contiguous body in read_buf, with the framing removed. For example
// "4\r\nabcd\r\n3\r\nefg\r\n0\r\n\r\n" leaves the seven bytes "abcdefg" and read_len 7.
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
            // Checked before the store, so n ends at 63 at most and the index stays inside line.
            if (n >= kChunkLineLimit) {
                set_error(t, "Chunk size line too long");
                return -1;
            }
            line[n++] = static_cast<char>(c);
            if (n >= 2 && line[n - 2] == '\r' && line[n - 1] == '\n') done = true;
        }
        // Ends the text where the CR was, then at the first semicolon, so that only the size is
        // parsed: "1a;ext=1\r\n" becomes "1a", which is 26 bytes.
        line[n - 2] = '\0';
        if (char* semi = std::strchr(line, ';')) *semi = '\0';
        unsigned long size = std::strtoul(line, nullptr, 16);
        if (size == 0) {
            // The chunk of size 0 ends the body. The CRLF behind it is taken off the stream as
            // well, since the connection stays open and the next response head has to start at its
            // first byte.
            uint8_t crlf[2];
            int64_t last;
            (void)http_recv_exact(t, crlf, 2, &last);
            return 0;
        }
        size_t need = t->read_len + size;
        // The sum is unsigned and wraps when the server announces a huge size; a result smaller
        // than read_len shows that it did.
        if (need < t->read_len) {
            set_error(t, "Out of memory for chunked body (need %zu bytes)", need);
            return -1;
        }
        // Asks for at least double the capacity so that many small chunks don't each cause a copy.
        // With cap 16384, 10000 bytes held and a chunk of 10000, need is 20000 and the capacity
        // asked for is 32768. The read_len bytes already collected have to survive the growth.
        if (need > t->read_buf.cap &&
            !transport_buffer_grow(t->read_buf,
                         transport_next_capacity(t->read_buf.cap, t->read_len,
                                                 std::max(t->read_buf.cap * 2, need)),
                         t->read_len)) {
            set_error(t, "Out of memory for chunked body (need %zu bytes)", need);
            return -1;
        }
        int64_t last;
        bool oom;
        // Appends at offset read_len. read_len itself moves only once the whole chunk has arrived,
        // so it doesn't count a partial chunk.
        size_t got = transport_recv_growing(t, t->read_buf, t->read_len, size, &last, &oom);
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
        // Chunk data is followed by its own CRLF. Anything else means the size and the data
        // disagree, and the next size line would be read from the wrong place.
        if (http_recv_exact(t, crlf, 2, &last) != 2 || crlf[0] != '\r' || crlf[1] != '\n') {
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
    // Only the exact value "libcurl" forces the exchange; with another value, or none, the proxy
    // alone decides.
    const char* forced = std::getenv("ZYL_HTTP_EXCHANGE");
    const bool use = !proxy.host.empty() || (forced != nullptr && std::strcmp(forced, "libcurl") == 0);
    if (!use) return 1;
    http_exchange_options& o = t->exchange_options;
    if (tls && !proxy.host.empty()) {
        // Works on a copy, so t->exchange_options keeps no proxy for a tunnel. The TLS and HTTP
        // layers that run on the tunnel take their settings from the transport itself.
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
    // A reopened transport may still hold the exchange of its previous connection, which is
    // released before the pointer is overwritten.
    http_exchange_destroy(L(t).exchange);
    L(t).exchange = http_exchange_create(o);
    if (!L(t).exchange) {
        set_error(t, "Failed to set up the HTTP client for %s:%d", t->host.c_str(), t->port);
        return -1;
    }
    // The new exchange has no headers yet, whatever version the old one had been given.
    L(t).exchange_headers_version = UINT32_MAX;
    t->is_open = true;
    // Resets both buffers so that neither an unread reply nor an unsent message of an earlier
    // connection carries over.
    t->read_pos = 0;
    t->read_len = 0;
    t->write_len = 0;
    return 0;
}

// Declared ahead because exchange_frame needs it before its definition further down.
int next_authorization(transport* t, std::string* value);

// HTTP on libcurl: one exchange, the reply body into the receive buffer.
// libcurl keeps the server's cookies by the cookie rules itself; a request
// with a per-request authentication gets a new Authorization every time.
int exchange_frame(transport* t) {
    // Headers are rebuilt when their version changed, or for every exchange when there is
    // per-request authentication, as each request then carries a fresh value.
    if (L(t).exchange_headers_version != t->http_headers_version || t->http_auth) {
        std::vector<std::pair<std::string, std::string>> list;
        for (const transport_http_header* h = t->http_headers.get(); h; h = h->next.get())
            list.emplace_back(h->name, h->value);
        std::reverse(list.begin(), list.end());
        if (t->http_auth) {
            std::string value;
            if (next_authorization(t, &value) != 0) return -1;
            list.emplace_back("Authorization", std::move(value));
        }
        const int rc = http_exchange_set_headers(L(t).exchange, list);
        // Overwrites the header values, credentials included, before the list is freed. It comes
        // ahead of the check of rc so that the failure path is covered too.
        for (auto& kv : list) std::fill(kv.second.begin(), kv.second.end(), '\0');
        if (rc != 0) {
            set_error(t, "Out of memory for the HTTP request headers");
            return -1;
        }
        // Recorded only after success, so headers that could not be set are tried again with the
        // next exchange.
        L(t).exchange_headers_version = t->http_headers_version;
    }
    // Set for every exchange, so a changed http_path takes effect without reopening.
    http_exchange_set_path(L(t).exchange, t->http_path);
    size_t body_len = 0;
    int32_t status = 0;
    // Gets the addresses of the read buffer's pointer and capacity, so the body ends up where the
    // socket path puts it and the decoder sees no difference.
    const int rc = http_exchange_post(L(t).exchange, t->write_buf.data.get(), t->write_len,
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
    // Clears old text first, so after a return of 0 a non-empty error belongs to this reply's
    // status.
    t->error[0] = '\0';
    if (status < 200 || status > 299) http_status_error(t);
    return 0;
}

// Strips a trailing CR as well, because store_cookies splits lines at LF only.
std::string trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
}

// Keeps the cookies of a response head ("Set-Cookie: name=value; Secure;
// Max-Age=N; ..."); a Max-Age of 0 or less removes the cookie.
void store_cookies(http_framing& h, const char* head) {
    // The search begins at the first line feed, so the status line is passed over. "Set-Cookie:
    // sid=abc; Max-Age=60; Secure" gives the name sid, the value abc, an expiry 60 seconds from
    // now and the secure flag.
    const char* p = head;
    while ((p = std::strchr(p, '\n')) != nullptr) {
        ++p;
        if (strncasecmp(p, "Set-Cookie:", 11) != 0) continue;
        const char* end = std::strchr(p, '\n');
        std::string_view line(p + 11, end != nullptr ? static_cast<size_t>(end - p - 11) : std::strlen(p + 11));
        http_framing::cookie c;
        bool remove = false;
        bool first = true;
        while (!line.empty()) {
            const size_t semi = line.find(';');
            const std::string part = trimmed(line.substr(0, semi));
            line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
            const size_t eq = part.find('=');
            if (first) {
                first = false;
                // The first part has to be name=value. Without a name the loop stops, c.name stays
                // empty and the line is dropped below.
                if (eq == std::string::npos || eq == 0) break;
                // Splits at the first equals sign only, so "a=b=c" is the cookie a with the value
                // "b=c".
                c.name = part.substr(0, eq);
                c.value = part.substr(eq + 1);
            } else if (strcasecmp(part.c_str(), "Secure") == 0) {
                c.secure = true;
            } else if (eq != std::string::npos && strncasecmp(part.c_str(), "Max-Age", eq) == 0 && eq == 7) {
                // Without a Max-Age, expires stays at the epoch, which cookie_header reads as
                // having no time limit.
                const long long age = std::strtoll(part.c_str() + eq + 1, nullptr, 10);
                if (age <= 0) remove = true;
                else c.expires = std::chrono::steady_clock::now() + std::chrono::seconds(age);
            }
        }
        if (c.name.empty()) continue;
        // Erases the entry of the same name in either case: a new value replaces it, and a removal
        // is this erase without the append.
        h.cookies.erase(std::remove_if(h.cookies.begin(), h.cookies.end(),
                                       [&](const http_framing::cookie& k) { return k.name == c.name; }),
                        h.cookies.end());
        if (!remove) h.cookies.push_back(std::move(c));
    }
}

// "name=value; ..." of the cookies to send back: unexpired, and a Secure one
// only over TLS. Empty when there is none.
std::string cookie_header(http_framing& h, bool tls) {
    const auto now = std::chrono::steady_clock::now();
    h.cookies.erase(std::remove_if(h.cookies.begin(), h.cookies.end(),
                                   [&](const http_framing::cookie& k) {
                                       // The test against the epoch has to be there, or a cookie
                                       // without a Max-Age would count as long expired.
                                       return k.expires.time_since_epoch().count() != 0 && k.expires <= now;
                                   }),
                    h.cookies.end());
    std::string out;
    for (const http_framing::cookie& k : h.cookies) {
        if (k.secure && !tls) continue;
        if (!out.empty()) out += "; ";
        out += k.name + "=" + k.value;
    }
    return out;
}

// Declared here for http_flush, and the default argument has to stand on this first declaration.
int http_round(transport* t, const std::string& extra, bool new_authorization = false);

// The Authorization value of the transport's per-request authentication; -1
// with the error set.
int next_authorization(transport* t, std::string* value) {
    std::string why;
    bool refused = false;
    if (t->http_auth->authorization(value, &why, &refused) != 0) {
        // Passes on whether the credentials themselves were turned down, as opposed to some other
        // failure to produce a value.
        t->credentials_refused = refused;
        set_error(t, "%s", why.c_str());
        // Drops the message that can't be sent, so it isn't put in front of the next one.
        t->write_len = 0;
        return -1;
    }
    return 0;
}

// Writes the buffered message as one request and reads the response. With a
// per-request authentication, the server's cookie stands in for it while
// valid; a 401 to a request that carried only the cookie is answered with a
// new Authorization, once.
int http_flush(transport* t) {
    if (L(t).exchange) return exchange_frame(t);
    if (!t->http_auth) return http_round(t, std::string());
    // http_round sets write_len to 0 once the request is out but leaves the bytes in write_buf.
    // Restoring the length on each pass makes the same message ready to send again.
    const size_t body = t->write_len;
    for (int attempt = 0;; ++attempt) {
        t->write_len = body;
        // The second pass sends no cookie and therefore takes the Authorization branch. Its 401
        // fails the test on cookies below, so the loop makes two requests at most.
        const std::string cookies = attempt == 0 ? cookie_header(L(t), transport_is_tls(t)) : std::string();
        std::string extra;
        if (!cookies.empty()) {
            zyl_dbg("HTTP request: the server's session cookie stands in for the Authorization");
            extra = "Cookie: " + cookies + "\r\n";
        } else {
            zyl_dbg("HTTP request: a new Authorization (no session cookie to send)");
            std::string value;
            if (next_authorization(t, &value) != 0) return -1;
            extra = "Authorization: " + value + "\r\n";
            // Overwrites the credential in both strings once it has been used, so it doesn't
            // linger in freed memory.
            std::fill(value.begin(), value.end(), '\0');
        }
        const int rc = http_round(t, extra, cookies.empty());
        std::fill(extra.begin(), extra.end(), '\0');
        if (rc != 0) return rc;
        if (t->http_status == 401 && !cookies.empty()) {
            SPARK_LOG_INFO("HTTP: the server no longer takes its session cookie (401): authenticating again");
            // Clears the whole list, including whatever the 401 reply itself has just set.
            L(t).cookies.clear();
            continue;
        }
        return 0;
    }
}

// One request with the extra head lines (each ending in CRLF) and its
// response; with new_authorization, the authentication may make its next
// value while the response is awaited.
int http_round(transport* t, const std::string& extra, bool new_authorization) {
    char head[kHttpHeadLimit];
    int n = std::snprintf(
        head, sizeof head,
        "POST %s HTTP/1.1\r\nHost: %s\r\nContent-Type: %s\r\nContent-Length: %zu\r\nAccept: "
        "%s\r\nUser-Agent: VavadUZIV/1.0\r\n",
        t->http_path.c_str(), t->host_header.c_str(), "application/x-thrift", t->write_len,
        "application/x-thrift");
    // snprintf returns the length the text would have had, so used can exceed the buffer. Each
    // later step runs only while used is below the limit, which keeps the remaining size from
    // wrapping, and a single check at the end catches a cut head.
    size_t used = n < 0 ? sizeof head : static_cast<size_t>(n);
    for (const transport_http_header* h = t->http_headers.get(); h && used < sizeof head;
         h = h->next.get()) {
        n = std::snprintf(head + used, sizeof head - used, "%s: %s\r\n", h->name.c_str(),
                          h->value.c_str());
        used = n < 0 ? sizeof head : used + static_cast<size_t>(n);
    }
    if (used < sizeof head && !extra.empty()) {
        n = std::snprintf(head + used, sizeof head - used, "%s", extra.c_str());
        used = n < 0 ? sizeof head : used + static_cast<size_t>(n);
    }
    if (used < sizeof head) {
        n = std::snprintf(head + used, sizeof head - used, "\r\n");
        used = n < 0 ? sizeof head : used + static_cast<size_t>(n);
    }
    // Equality counts as too long, since the terminating NUL then displaced the last character.
    if (used >= sizeof head) {
        set_error(t, "HTTP request head does not fit in %zu bytes", sizeof head);
        t->write_len = 0;
        return -1;
    }
    if (!t->memory) {
        size_t sent = 0;
        if (transport_socket_send(t, head, used, t->write_buf.data.get(), t->write_len, &sent) != 0) {
            // sent counts head and body together, so a value below the head's length means that
            // the head itself did not get out completely.
            if (sent < used) {
                set_error(t, "Failed to write HTTP header: %s", transport_last_error_text(t));
            } else {
                set_error(t, "Failed to write HTTP body: %s", transport_last_error_text(t));
            }
            return -1;
        }
    } else {
        t->memory_bytes_sent += used + t->write_len;
    }
    t->write_len = 0;
    // Called only after the send, and only for a request that carried a new value, not for one
    // that went out with a cookie.
    if (new_authorization && t->http_auth) t->http_auth->request_sent();

    char resp[kHttpResponseHeadLimit];
    size_t got = 0;
    for (;;) {
        // Keeps one byte free for the NUL written below, so a head of more than 4095 bytes fails
        // the test for its closing blank line.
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
        // The bytes received so far are still in resp, so a server that speaks TLS on a plain
        // connection can be recognised and named in the error.
        if (!transport_is_tls(t) && sock::tls_looks_like_record(reinterpret_cast<const uint8_t*>(resp), got)) {
            set_error(t, TRANSPORT_TLS_SERVER_ON_PLAIN, t->host.c_str(), t->port);
        } else if (got == 0 && t->http_status != 0) {
            // This connection answered before and closed without a byte of
            // this reply: the server restarted or the connection was dropped
            // while idle. The request got no answer at all, so the connection
            // is lost (a reply cut part-way is not: it stays an error below).
            set_error(t, "Connection closed by the server at %s before any reply to the request%s%s",
                      t->host_header.c_str(), *transport_tls_error(t) != '\0' ? ": " : "",
                      transport_tls_error(t));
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
    // Runs before the status is looked at, so cookies are taken from error replies too.
    if (t->http_auth) store_cookies(L(t), resp);

    char status_line[128];
    size_t sl = 0;
    while (sl < got && sl < sizeof status_line - 1 && resp[sl] != '\r' && resp[sl] != '\n') {
        status_line[sl] = resp[sl];
        ++sl;
    }
    status_line[sl] = '\0';
    int status_code = 0;
    // For "HTTP/1.1 200 OK" atoi starts behind the first blank, reads 200 and stops at the next
    // one.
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

    // False when the head gives neither a length nor chunks. No body is read in that case and
    // read_len stays 0.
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
                // The old contents aren't needed, so a new block is allocated instead of growing
                // with a copy. It is checked before cap and data change, so a failed allocation
                // leaves the buffer as it was.
                auto* p = new (std::nothrow)
                    uint8_t[transport_next_capacity(t->read_buf.cap, 0, content_length)];
                if (!p) {
                    set_error(t, "Out of memory for response size %zu", content_length);
                    return -1;
                }
                // Has to be computed while cap still holds the old value, so that it gives the
                // size just allocated.
                t->read_buf.cap = transport_next_capacity(t->read_buf.cap, 0, content_length);
                t->read_buf.data.reset(p);
            }
            int64_t last;
            bool oom;
            size_t body = transport_recv_growing(t, t->read_buf, 0, content_length, &last, &oom);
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

    // Three characters for each of 16 bytes and one NUL. Every write ends with a NUL that the next
    // one overwrites, which is why snprintf gets a size of 4.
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
        // The body remains in read_buf with read_len set; only the error text is added.
        http_status_error(t);
    }
    return 0;
}


int http_framing::flush(transport* t) {
    return http_flush(t);
}

int64_t http_framing::recv(transport* t, void* buf, size_t len) {
    return http_recv(t, static_cast<uint8_t*>(buf), len);
}

}  // namespace

std::unique_ptr<transport_framing> http_framing_create() {
    return std::unique_ptr<transport_framing>(new (std::nothrow) http_framing);
}

int http_framing_open(transport* t, int* tunnel_fd) {
    return open_http_exchange(t, tunnel_fd);
}

bool http_framing_close(transport* t) {
    http_framing& h = L(t);
    if (!h.exchange) return false;
    http_exchange_destroy(h.exchange);
    // Cleared so that the destructor doesn't destroy the exchange a second time.
    h.exchange = nullptr;
    return true;
}

int http_framing_stage(transport* t, const void* data, size_t len) {
    http_framing& h = L(t);
    if (len > h.stage.cap && !transport_buffer_grow(h.stage, len, 0)) return -1;
    // A length of 0 skips the copy, so data may be null for an empty response.
    if (len > 0) std::memcpy(h.stage.data.get(), data, len);
    h.stage_pos = 0;
    h.stage_len = len;
    return 0;
}
