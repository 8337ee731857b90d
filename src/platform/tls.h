// TLS on a connected TCP socket (OpenSSL): the client context with its trust
// settings and client certificate, and one session per socket.
//
// A context is made once per connection from the configured files, which are
// checked there (before any traffic). A session runs on a non-blocking
// socket: its calls never wait; they say when the socket must become readable
// or writable, and the caller waits the way it waits for plain bytes, so time-
// outs and wake-ups end a TLS wait exactly as they end a plain one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace zyl::platform {

struct tls_options {
    // Verify the peer's certificate chain and its host name or IP address.
    bool verify = true;
    // A PEM file of CAs, or a directory of hashed certificates, trusted
    // besides the system's store (empty: the system's store alone).
    std::string ca_path;
    // A client certificate (PEM, may carry its chain) and its private key
    // (PEM; empty: the certificate file), for servers that ask for one.
    std::string client_cert;
    std::string client_key;
    std::string client_key_password;  // secret
};

struct tls_context;
struct tls_context_deleter {
    void operator()(tls_context* c) const;
};
using tls_context_ptr = std::shared_ptr<tls_context>;

// Builds a client context: TLS 1.2 at least, the system's trust store plus
// options.ca_path, the client certificate and key. Null with the reason in
// *error (naming the connection key whose file is wrong) when a file does not
// exist, is no certificate or key, or the key does not match the certificate.
tls_context_ptr tls_context_create(const tls_options& options, std::string* error);
bool tls_context_verifies(const tls_context* ctx);

struct tls_session;

// What a session call asks of the caller besides its result.
constexpr ssize_t tls_want_read = -2;   // wait until the socket is readable, then call again
constexpr ssize_t tls_want_write = -3;  // wait until the socket is writable, then call again

// A session on connected socket fd for host (sent as SNI when it is a name;
// checked against the certificate when the context verifies). Null only when
// out of memory.
tls_session* tls_session_create(const tls_context* ctx, int fd, const char* host);
void tls_session_destroy(tls_session* s);

// One step of the handshake: 1 when it is complete, tls_want_read or
// tls_want_write, or -1 with the cause in tls_session_error.
int tls_handshake_step(tls_session* s);
// One receive: bytes, 0 when the peer closed the TLS stream, tls_want_read /
// tls_want_write, or -1 (tls_session_error says why; errno is EIO).
ssize_t tls_recv(tls_session* s, void* buf, size_t len);
// One send of at most len bytes: bytes sent, tls_want_read / tls_want_write,
// or -1. After a want, the same buffer must be passed again.
ssize_t tls_send(tls_session* s, const void* buf, size_t len);
// Sends close_notify without waiting for the peer's.
void tls_shutdown(tls_session* s);

// The last failure of the session: the cause in words with OpenSSL's reason
// (certificate not trusted, expired, wrong host name with the names the
// certificate holds, protocol version, not a TLS peer, ...).
const char* tls_session_error(const tls_session* s);
// The negotiated protocol and cipher ("TLSv1.3 TLS_AES_256_GCM_SHA384").
std::string tls_session_description(const tls_session* s);

// Whether the first bytes a peer sent look like a TLS record (a handshake or
// alert record of version 3.x): a TLS server answering a plain client.
bool tls_looks_like_record(const unsigned char* p, size_t n);

}  // namespace zyl::platform
