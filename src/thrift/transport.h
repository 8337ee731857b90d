// The byte pipe under the Thrift binary protocol: buffered reads and writes
// on top of a stack of byte layers (transport_layer.h: a socket, with TLS on
// it when asked, see transport_set_tls), framed in one of three modes by the
// transport's framing (transport_framing).
//
//   SOCKET  Thrift messages written straight onto the socket and read back
//           from the byte stream (the unframed transport HiveServer2 speaks
//           without SASL); optionally Thrift framed (4-byte big-endian length
//           before every message), see transport_set_framed.
//   HTTP    one HTTP/1.1 POST per message on a kept-open connection; the
//           reply is the response body. The HTTP layer's framing
//           (http_transport.h) writes the request and reads the response
//           through the stack, or runs the exchange on libcurl.
//   SASL    after the SASL negotiation (sasl_transport.h) on the same
//           stack, every message is a frame of the SASL layer's framing
//           (transport_framing), which reads and writes through the stack;
//           a reply may span frames.
//
// The receive buffer grows to the largest frame or body seen and keeps that
// size, so a reply is read with at most one allocation and decoded in place
// (transport_ensure / transport_consume).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/tls.h"
#include "thrift/http_exchange.h"
#include "thrift/transport_layer.h"

struct transport;

enum transport_type : int32_t { TRANSPORT_SOCKET = 0, TRANSPORT_HTTP = 1, TRANSPORT_SASL = 2 };

// A byte array that is allocated without being zero-filled.
struct transport_buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t cap = 0;
};

struct transport_http_header {
    std::string name;
    std::string value;
    std::unique_ptr<transport_http_header> next;
};

// The framing of a transport's messages when it is not the bare byte stream:
// Thrift framed (transport_set_framed), SASL's data frames (installed when
// its negotiation completes) or HTTP's exchanges. It reads and writes
// through the transport's stack and fills the transport's buffers; it keeps
// no pointer to the transport.
struct transport_framing {
    virtual ~transport_framing() = default;
    // Sends t's buffered message (one frame, one request) and, for an
    // exchange, reads the reply into t's receive buffer. 0, or -1 with t's
    // error set.
    virtual int flush(transport* t) = 0;
    // Before a reply is decoded (transport_read_frame): reads the reply's
    // first frame into t's receive buffer. Its length, or -1 (t's error set
    // when there was one; without frames: -1).
    virtual int64_t read_frame(transport* t);
    // Reads one frame and appends it after the unread bytes of t's receive
    // buffer (which move to its start). The frame's length, or -1 with t's
    // error set.
    virtual int64_t read_frame_appending(transport* t);
    // Reply bytes past what flush buffered (HTTP: a body without a length),
    // as transport_socket_recv.
    virtual int64_t recv(transport* t, void* buf, size_t len);
};

// HTTP authentication that changes from request to request (SPNEGO): asked
// for the Authorization value of each request the server's cookie does not
// cover.
struct transport_http_auth {
    virtual ~transport_http_auth() = default;
    // The Authorization value for the next request. 0, or -1 with error
    // set and *refused telling that the credentials are at fault.
    virtual int authorization(std::string* value, std::string* error, bool* refused) = 0;
    // A request carrying a new Authorization has been sent and its reply is
    // awaited: the next value may be made meanwhile.
    virtual void request_sent() {}
};

struct transport {
    int32_t type = TRANSPORT_SOCKET;
    bool is_open = false;
    std::string host;
    bool has_host = false;
    int32_t port = 0;
    int32_t connect_timeout_ms = 30000;
    // The longest a wait for reply bytes may see nothing arrive (<= 0: no
    // limit); see rpc_wait.h.
    int32_t recv_timeout_ms = 3600000;
    // Signalled by another thread to wake a wait (not owned; -1: none).
    int32_t wake_fd = -1;
    int32_t send_timeout_ms = 30000;
    std::string http_path;
    std::string host_header;
    std::unique_ptr<transport_http_header> http_headers;
    transport_buffer read_buf;
    size_t read_pos = 0;
    size_t read_len = 0;
    transport_buffer write_buf;
    size_t write_len = 0;
    // The framing (null: the bare byte stream, unframed).
    std::unique_ptr<transport_framing> framing;
    // The next flushed frame carries a secret: its data is not traced.
    bool redact_next_frame = false;
    // SOCKET type: each message carries a 4-byte length prefix (the Thrift
    // framing is installed).
    bool framed = false;
    // No socket: replies come from transport_memory_set_reply, flushed
    // requests are counted and dropped (decoding captured replies).
    bool memory = false;
    size_t memory_bytes_sent = 0;
    // HTTP: status code of the last exchange (0 before the first).
    int32_t http_status = 0;
    // HTTP: the per-request authentication (null: the fixed headers only).
    // With it, the server's cookie is kept and sent back while it is valid
    // (a Secure cookie over TLS only), and a request the server answers 401
    // to while a cookie stood in for the Authorization is sent once more
    // with a new one.
    std::shared_ptr<transport_http_auth> http_auth;
    // The authentication failed because of the credentials (SQLSTATE
    // 28000), before or without a status from the server.
    bool credentials_refused = false;
    // HTTP: the last response body had a length or chunks, so a reply is
    // never read past its end.
    bool http_body_delimited = false;
    // HTTP: the proxy settings and the libcurl exchange's options (see
    // http_transport.h); the headers' version changes with every header
    // added.
    http_exchange_proxy http_proxy_configured;
    std::string http_no_proxy;
    http_exchange_options exchange_options;
    uint32_t http_headers_version = 0;
    // TLS on the socket: the context it is made from (set before open).
    zyl::platform::tls_context_ptr tls_context;
    // The byte layers once open (a socket layer, a TLS layer over it when
    // tls_context is set); null when closed. Every byte passes through
    // transport_socket_send / transport_socket_recv, which go to its top.
    std::unique_ptr<byte_layer> stream;
    char error[512] = {};
};

// What a binary-protocol read says when the server answered with an HTTP
// status line.
constexpr char THRIFT_HTTP_REPLY_ERROR[] =
    "the server speaks HTTP (it answered with an HTTP status line), not the binary Thrift protocol: "
    "connect with TransportMode=HTTP and HTTPPath set to the server's HTTP path (for example "
    "cliservice)";

// A length announced by the peer (frame, body, chunk) is given one
// allocation of that size up to this many bytes; beyond it the buffer grows
// with the bytes that really arrive, so a bogus length cannot make the
// driver allocate memory the peer never fills.
constexpr size_t TRANSPORT_TRUSTED_ALLOCATION = 16u << 20;

// What a plain connection says when the server answered with a TLS record
// (format: host, port).
constexpr char TRANSPORT_TLS_SERVER_ON_PLAIN[] =
    "the server at %s:%d answered with TLS (a TLS record): it expects a TLS connection on this port; connect "
    "with SSL=1";

// Capacity to grow a buffer of capacity cap, holding filled bytes, towards
// need bytes.
size_t transport_next_capacity(size_t cap, size_t filled, size_t need);
// Moves the unread bytes of t's receive buffer to its start, the buffer
// grown towards need bytes in all (one allocation of at most
// TRANSPORT_TRUSTED_ALLOCATION beyond what is there). False when out of
// memory (nothing changed).
bool transport_compact_for(transport* t, size_t need);
// Grows b to at least cap bytes, keeping its first keep bytes; false when
// out of memory.
bool transport_buffer_grow(transport_buffer& b, size_t cap, size_t keep);
// Receives n reply bytes into b at offset at (the first at bytes are kept),
// growing b as they arrive, through the framing's recv or the stack. The
// bytes received; *last is the last receive's result, *oom tells that the
// buffer could not grow.
size_t transport_recv_growing(transport* t, transport_buffer& b, size_t at, size_t n, int64_t* last, bool* oom);
// The cause of the last failed receive or send: TLS's own text when the
// session failed, else the system's.
const char* transport_last_error_text(const transport* t);

transport* transport_create(int32_t type);
// An open SOCKET transport becomes a SASL one: its messages from now on go
// through framing.
int transport_set_framing(transport* t, std::unique_ptr<transport_framing> framing);
void transport_destroy(transport* t);

int transport_set_host(transport* t, const char* host, int port);
int transport_set_http_path(transport* t, const char* path);
int transport_set_timeouts(transport* t, int connect_ms, int recv_ms, int send_ms);
// TLS on the socket with the trust settings of ctx: transport_open then
// completes the handshake (bounded like a wait for reply bytes) before it
// reports the transport open. Null ctx: the system's trust store, verified.
int transport_set_tls(transport* t, zyl::platform::tls_context_ptr ctx);
int transport_set_framed(transport* t, bool framed);
int transport_add_http_header(transport* t, const char* name, const char* value);
// HTTP: the proxy to use unless no_proxy (a NO_PROXY-style list) excludes
// the host; without a proxy host, the environment's (http_exchange.h).
// HTTPS through a proxy runs the transport's TLS on a CONNECT tunnel; tls
// serves an HTTPS exchange that runs on libcurl (ZYL_HTTP_EXCHANGE).
int transport_set_http_proxy(transport* t, const http_exchange_proxy& proxy, const char* no_proxy,
                             const zyl::platform::tls_options& tls);

int transport_open(transport* t);
int transport_close(transport* t);
bool transport_is_open(const transport* t);

// Bytes delivered (fewer than len only when the peer closed or an error
// occurred after some bytes were delivered), or -1.
int64_t transport_read(transport* t, void* buf, size_t len);
int64_t transport_write(transport* t, const void* buf, size_t len);

// Makes the next len bytes of the reply available contiguously and returns
// them without consuming them; the pointer stays valid until the next read
// call on this transport. Null on failure (error set).
const uint8_t* transport_ensure(transport* t, size_t len);
// Consumes len bytes made available by transport_ensure.
void transport_consume(transport* t, size_t len);

// Before a reply is decoded. Framed SOCKET: reads one length-prefixed frame
// into the receive buffer and returns its length. Unframed SOCKET: waits for
// the first bytes of the reply and returns how many are buffered.
int64_t transport_read_frame(transport* t);
int transport_begin_frame(transport* t);
int transport_end_frame(transport* t);
int transport_flush(transport* t);

const char* transport_get_error(const transport* t);

// One receive from the transport's socket: what is already there, else a wait
// for readiness bounded as rpc_wait.h says. Bytes received, 0 at end of
// stream, or -1 with errno set (ECANCELED, ETIMEDOUT when a wait was given up;
// the scope of the call tells why).
int64_t transport_socket_recv(transport* t, void* buf, size_t len);
// Sends a then b (b may be empty) on the transport's socket, through TLS when
// it has a session; a wait for the socket to take more is bounded by the send
// time-out. 0, or -1 with errno set and *sent holding the bytes sent.
int transport_socket_send(transport* t, const void* a, size_t alen, const void* b, size_t blen, size_t* sent);
// The last TLS failure of the transport's session ("" without one).
const char* transport_tls_error(const transport* t);
// Whether the transport's bytes run over TLS.
bool transport_is_tls(const transport* t);
// The connected socket at the bottom of the stack, or -1.
int transport_fd(const transport* t);

// A SOCKET- or HTTP-type transport without a socket, open from the start.
transport* transport_create_memory(int32_t type = TRANSPORT_SOCKET);
// Replaces the unread reply bytes of a memory transport with a copy of data
// (HTTP: the bytes of the next response, head included).
int transport_memory_set_reply(transport* t, const void* data, size_t len);
