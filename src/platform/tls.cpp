/*
 * Runs the client side of TLS over sockets the caller owns and waits on. tls_context_create builds
 * the trust store and client identity once, tls_session_create binds a session to one descriptor,
 * tls_handshake_step is repeated until it returns 1, and then tls_recv and tls_send carry data.
 * Each of these three clears OpenSSL's per-thread error queue and errno before calling the
 * library, because failure_text reads both to turn a failure into a sentence. That sentence stays
 * in the session for tls_session_error. A failed certificate check takes its own path, through the
 * certificate kept by the verify callback.
 */
#include "platform/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>

namespace zyl::platform {

// Owns one reference to the SSL_CTX. SSL_new takes a reference of its own, so a session keeps
// working after the tls_context it was made from is gone.
struct tls_context {
    SSL_CTX* ctx = nullptr;
    bool verify = true;
    ~tls_context() {
        if (ctx) SSL_CTX_free(ctx);
    }
};

// Lives on the heap at a fixed address, since the SSL's extra data points back to it for the
// verify callback. It must not be copied: the destructor releases the SSL and the kept
// certificate.
struct tls_session {
    SSL* ssl = nullptr;
    bool verify = true;
    std::string host;
    // Overwritten by each failure and not reset by a later success, so it means something only
    // after a call returned -1.
    std::string error;
    // The certificate whose check failed first (owned), for the error text.
    X509* failed_cert = nullptr;
    ~tls_session() {
        // Also frees the attached BIO; the descriptor stays open because the BIO was set up with
        // BIO_NOCLOSE.
        if (ssl) SSL_free(ssl);
        if (failed_cert) X509_free(failed_cert);
    }
};

// Defined here because tls_context is an incomplete type in the header, where delete could not run
// its destructor.
void tls_context_deleter::operator()(tls_context* c) const {
    delete c;
}

namespace {

// The reason of the newest entry of this thread's OpenSSL error queue ("" when
// it is empty); the queue is cleared.
std::string openssl_reason() {
    // ERR_get_error hands out the oldest entry first and removes it, so running to the end leaves
    // the newest code in last and the queue empty.
    unsigned long code = 0;
    unsigned long last = 0;
    while ((code = ERR_get_error()) != 0) last = code;
    if (last == 0) return std::string();
    const char* r = ERR_reason_error_string(last);
    if (r != nullptr) return r;
    // Codes without a reason string still get a text, one that holds the numeric code.
    char buf[256];
    ERR_error_string_n(last, buf, sizeof buf);
    return buf;
}

// Lets callers append the reason unconditionally: an empty one adds nothing, while "no start line"
// becomes " (OpenSSL: no start line)".
std::string openssl_suffix(const std::string& reason) {
    return reason.empty() ? std::string() : " (OpenSSL: " + reason + ")";
}

// The key's passphrase, from the context's user data; never a prompt.
int password_callback(char* buf, int size, int, void* user) {
    const auto* pw = static_cast<const std::string*>(user);
    if (pw == nullptr || size <= 0) return 0;
    // OpenSSL takes the length from the return value, so no terminating null is written, and the
    // copy is held to the size bytes of its buffer.
    const size_t n = std::min(pw->size(), static_cast<size_t>(size));
    std::memcpy(buf, pw->data(), n);
    return static_cast<int>(n);
}

// The slot number under which an SSL stores its tls_session. It is allocated once per process, by
// a thread-safe static, and must be the same for the SSL_set_ex_data call and the callback's
// lookup.
int session_index() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Keeps the first certificate that fails its check; the verdict stays
// OpenSSL's.
int keep_failed_certificate(int ok, X509_STORE_CTX* store) {
    // OpenSSL also calls this for certificates that pass. Returning the 0 unchanged for a failing
    // one stops the verification, which makes the handshake fail.
    if (ok) return ok;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* s = ssl ? static_cast<tls_session*>(SSL_get_ex_data(ssl, session_index())) : nullptr;
    X509* cert = X509_STORE_CTX_get_current_cert(store);
    // The store context only lends the certificate, so a reference is taken to keep it alive until
    // the error text is built; ~tls_session drops it.
    if (s != nullptr && s->failed_cert == nullptr && cert != nullptr && X509_up_ref(cert) == 1) s->failed_cert = cert;
    return ok;
}

bool is_ip_literal(const char* host) {
    unsigned char buf[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// The names a certificate holds: its subject alternative names (DNS and IP)
// and its common name.
std::string certificate_names(X509* cert) {
    std::string out;
    auto add = [&](const std::string& s) {
        if (!out.empty()) out += ", ";
        out += s;
    };
    if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr))) {
        for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
            const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
            if (g->type == GEN_DNS) {
                const auto* s = g->d.dNSName;
                // ASN.1 strings carry their own length and need not end in a null, hence the
                // explicit size.
                add("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                         static_cast<size_t>(ASN1_STRING_length(s))));
            } else if (g->type == GEN_IPADD) {
                const auto* s = g->d.iPAddress;
                char text[INET6_ADDRSTRLEN] = "?";
                const int len = ASN1_STRING_length(s);
                // An address is 4 bytes for IPv4 or 16 for IPv6; with another length the text
                // remains "?".
                if (len == 4 || len == 16)
                    inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(s), text, sizeof text);
                add(std::string("IP:") + text);
            }
        }
        GENERAL_NAMES_free(names);
    }
    char cn[256];
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn) > 0)
        add(std::string("CN=") + cn);
    return out.empty() ? "no names" : out;
}

std::string asn1_time_text(const ASN1_TIME* t) {
    // ASN1_TIME_print writes only to a BIO, so a memory BIO collects the text before it is copied
    // out. The usual form, like "Jan  1 00:00:00 2030 GMT", fits easily in the 63 bytes read.
    BIO* b = BIO_new(BIO_s_mem());
    if (b == nullptr) return "?";
    ASN1_TIME_print(b, t);
    char buf[64] = {};
    const int n = BIO_read(b, buf, sizeof buf - 1);
    BIO_free(b);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "?";
}

// The cause of a failed certificate check, in words.
std::string verify_failure(tls_session* s) {
    SSL* ssl = s->ssl;
    const std::string& host = s->host;
    const long code = SSL_get_verify_result(ssl);
    const std::string reason = X509_verify_cert_error_string(code);
    // Prefers the certificate that failed, which may be an issuer further up the chain, so the
    // dates shown belong to the right one. Both pointers are borrowed here and must not be freed.
    X509* cert = s->failed_cert != nullptr ? s->failed_cert : SSL_get0_peer_certificate(ssl);
    switch (code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "the server's certificate is not valid for the host name '" + host +
                   "' (the certificate holds: " + (cert ? certificate_names(cert) : "no certificate") +
                   "): connect by a name the certificate holds" + openssl_suffix(reason);
        case X509_V_ERR_CERT_HAS_EXPIRED:
            return "the server's certificate has expired (not valid after " +
                   (cert ? asn1_time_text(X509_get0_notAfter(cert)) : std::string("?")) + ")" +
                   openssl_suffix(reason);
        case X509_V_ERR_CERT_NOT_YET_VALID:
            return "the server's certificate is not yet valid (not valid before " +
                   (cert ? asn1_time_text(X509_get0_notBefore(cert)) : std::string("?")) + ")" +
                   openssl_suffix(reason);
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return "the server's certificate is not signed by a trusted CA (self-signed or an unknown CA): set "
                   "SSLCACert to the CA that signed it" +
                   openssl_suffix(reason);
        default:
            return "the server's certificate could not be verified" + openssl_suffix(reason);
    }
}

// The cause of a failed handshake, read or write, from OpenSSL's state.
std::string failure_text(tls_session* s, int ssl_error, bool handshaking) {
    // A failed check also surfaces as SSL_ERROR_SSL, with only a general reason in the queue. The
    // verify result is more exact, so it is consulted first. With verification off it is ignored,
    // since a bad certificate is then no cause of failure.
    if (ssl_error == SSL_ERROR_SSL && s->verify && SSL_get_verify_result(s->ssl) != X509_V_OK) {
        ERR_clear_error();
        return verify_failure(s);
    }
    // errno is saved before other library calls can change it, and the code is peeked at before
    // openssl_reason empties the queue.
    const int sys = errno;
    unsigned long code = ERR_peek_last_error();
    const int reason_code = ERR_GET_REASON(code);
    const std::string reason = openssl_reason();
    // An empty queue means the trouble came from the socket itself. The session calls set errno to
    // 0 beforehand, so a 0 here means the peer simply ended the connection, not that an old value
    // was left behind.
    if (ssl_error == SSL_ERROR_SYSCALL && code == 0) {
        if (sys != 0) return std::string("socket error during TLS: ") + std::strerror(sys);
        return handshaking ? "the server closed the connection during the TLS handshake: it may not speak TLS on this "
                             "port (a plain port?), or it refused the client"
                           : "the server closed the connection without ending the TLS stream";
    }
    switch (reason_code) {
        case SSL_R_WRONG_VERSION_NUMBER:
        case SSL_R_PACKET_LENGTH_TOO_LONG:
        case SSL_R_HTTP_REQUEST:
        case SSL_R_RECORD_LENGTH_MISMATCH:
            return "the server does not speak TLS on this port (it answered with bytes that are no TLS record): connect "
                   "to the server's TLS port, or without SSL=1 to a plain port" +
                   openssl_suffix(reason);
        // The same event as the errno 0 case above; which of the two forms appears depends on the
        // OpenSSL version.
        case SSL_R_UNEXPECTED_EOF_WHILE_READING:
            return std::string(handshaking ? "the server closed the connection during the TLS handshake: it may not "
                                             "speak TLS on this port (a plain port?), or it refused the client"
                                           : "the server closed the connection without ending the TLS stream") +
                   openssl_suffix(reason);
        case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
        case SSL_R_UNSUPPORTED_PROTOCOL:
        case SSL_R_NO_PROTOCOLS_AVAILABLE:
            return "the server and the driver share no TLS protocol version (the driver offers TLS 1.2 and 1.3)" +
                   openssl_suffix(reason);
        case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
            return "the server refused the handshake: it may demand a client certificate (set SSLClientCert and "
                   "SSLClientKey) or share no cipher with the driver" +
                   openssl_suffix(reason);
        // Under TLS 1.3 a server can reject the client's certificate after the client has finished
        // its handshake, so these alerts may first show up in tls_recv or tls_send.
        case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
        case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
        case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
        case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
        case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
            return "the server refused the client's certificate (none sent, or not one it trusts): set SSLClientCert "
                   "and SSLClientKey to a certificate the server accepts" +
                   openssl_suffix(reason);
        default:
            return std::string(handshaking ? "the TLS handshake was refused" : "TLS failure") + openssl_suffix(reason);
    }
}

// Whether path names a file of at least one PEM certificate.
bool holds_certificate(const std::string& path) {
    // Reads just the first certificate. The queue is cleared afterwards so that a parse error here
    // does not turn up as the reason in a later message.
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    X509* x = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    ERR_clear_error();
    if (x == nullptr) return false;
    X509_free(x);
    return true;
}

// Follows symbolic links. *is_dir is written only when the result is true, so callers must test
// the result first.
bool exists(const std::string& path, bool* is_dir) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    *is_dir = S_ISDIR(st.st_mode);
    return true;
}

// Writes of the session's socket: send with MSG_NOSIGNAL, so a peer that has
// closed makes a write fail with EPIPE instead of raising SIGPIPE, which
// would end the application.
int write_without_sigpipe(BIO* b, const char* data, int len) {
    int fd = -1;
    BIO_get_fd(b, &fd);
    // Cleared so that failure_text sees the errno of this send and nothing older.
    errno = 0;
    BIO_clear_retry_flags(b);
    const ssize_t n = ::send(fd, data, static_cast<size_t>(len), MSG_NOSIGNAL);
    // On a full socket buffer send fails with EAGAIN; the retry flag makes SSL_get_error report
    // SSL_ERROR_WANT_WRITE, which becomes tls_want_write, instead of a fatal error.
    if (n < 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
    return static_cast<int>(n);
}

int puts_without_sigpipe(BIO* b, const char* text) {
    return write_without_sigpipe(b, text, static_cast<int>(std::strlen(text)));
}

// The socket BIO with its writes replaced (made once; never freed).
const BIO_METHOD* socket_method() {
    // Only write and puts are replaced; read, ctrl, create and destroy are borrowed from OpenSSL's
    // own socket BIO. The static makes the set-up run once even with several threads, and a null
    // from a failed allocation is kept too, so tls_session_create checks for it.
    static const BIO_METHOD* method = [] {
        const BIO_METHOD* base = BIO_s_socket();
        BIO_METHOD* m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (m == nullptr) return static_cast<const BIO_METHOD*>(nullptr);
        BIO_meth_set_write(m, write_without_sigpipe);
        BIO_meth_set_puts(m, puts_without_sigpipe);
        BIO_meth_set_read(m, BIO_meth_get_read(base));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(base));
        BIO_meth_set_create(m, BIO_meth_get_create(base));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(base));
        return static_cast<const BIO_METHOD*>(m);
    }();
    return method;
}

}  // namespace

tls_context_ptr tls_context_create(const tls_options& o, std::string* error) {
    // Returning an empty pointer also drops c, which frees a half-built context on each early
    // exit.
    auto fail = [&](const std::string& text) {
        *error = text;
        return tls_context_ptr();
    };
    ERR_clear_error();
    auto c = tls_context_ptr(new (std::nothrow) tls_context, tls_context_deleter());
    if (!c) return fail("out of memory");
    c->verify = o.verify;
    c->ctx = SSL_CTX_new(TLS_client_method());
    if (c->ctx == nullptr) return fail("cannot create a TLS context" + openssl_suffix(openssl_reason()));
    SSL_CTX_set_min_proto_version(c->ctx, TLS1_2_VERSION);
    // Lets a write that is repeated after a want come from a different address, provided the bytes
    // are the same.
    SSL_CTX_set_mode(c->ctx, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // A missing system store is tolerated, as ca_path may supply the trust; the queue is cleared
    // to keep this out of later messages.
    if (SSL_CTX_set_default_verify_paths(c->ctx) != 1) ERR_clear_error();
    if (!o.ca_path.empty()) {
        bool dir = false;
        if (!exists(o.ca_path, &dir)) return fail("SSLCACert: '" + o.ca_path + "' does not exist");
        if (!dir && !holds_certificate(o.ca_path))
            return fail("SSLCACert: '" + o.ca_path + "' holds no PEM certificate");
        // A file is parsed now, whereas a directory is searched by hashed file name only during
        // verification, so its contents are not checked here.
        const int rc = dir ? SSL_CTX_load_verify_locations(c->ctx, nullptr, o.ca_path.c_str())
                           : SSL_CTX_load_verify_locations(c->ctx, o.ca_path.c_str(), nullptr);
        if (rc != 1)
            return fail("SSLCACert: '" + o.ca_path + "' cannot be loaded" + openssl_suffix(openssl_reason()));
    }
    // tls_session_create sets the mode again, with the callback, on each verifying session.
    SSL_CTX_set_verify(c->ctx, o.verify ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
    if (o.client_cert.empty() && !o.client_key.empty())
        return fail("SSLClientKey is set without SSLClientCert");
    if (!o.client_cert.empty()) {
        bool dir = false;
        if (!exists(o.client_cert, &dir) || dir)
            return fail("SSLClientCert: '" + o.client_cert + "' does not exist");
        // The file must start with the client's own certificate, followed by any chain. It is
        // loaded before the key so that the key can be compared with it.
        if (SSL_CTX_use_certificate_chain_file(c->ctx, o.client_cert.c_str()) != 1)
            return fail("SSLClientCert: '" + o.client_cert + "' holds no PEM certificate" +
                        openssl_suffix(openssl_reason()));
        // One PEM file may hold both parts. key_name follows the same choice, so messages name the
        // setting that was actually given.
        const std::string& key = o.client_key.empty() ? o.client_cert : o.client_key;
        const char* key_name = o.client_key.empty() ? "SSLClientCert" : "SSLClientKey";
        if (!exists(key, &dir) || dir) return fail(std::string(key_name) + ": '" + key + "' does not exist");
        // The passphrase is used during this read only (never a prompt).
        EVP_PKEY* pkey = nullptr;
        if (FILE* f = std::fopen(key.c_str(), "r")) {
            pkey = PEM_read_PrivateKey(f, nullptr, password_callback, const_cast<std::string*>(&o.client_key_password));
            std::fclose(f);
        }
        if (pkey == nullptr)
            return fail(std::string(key_name) + ": '" + key +
                        "' holds no PEM private key that can be read (for a key with a passphrase, set "
                        "SSLClientKeyPassword)" +
                        openssl_suffix(openssl_reason()));
        const int rc = SSL_CTX_use_PrivateKey(c->ctx, pkey);
        // The context holds its own reference to the key, so this one is released whether or not
        // the call succeeded.
        EVP_PKEY_free(pkey);
        if (rc != 1 || SSL_CTX_check_private_key(c->ctx) != 1)
            return fail(std::string(key_name) + ": the key in '" + key + "' does not match the certificate in '" +
                        o.client_cert + "'" + openssl_suffix(openssl_reason()));
    }
    return c;
}

bool tls_context_verifies(const tls_context* ctx) {
    return ctx != nullptr && ctx->verify;
}

// The order matters: the BIO, the name checks and the back pointer must all be in place before the
// first handshake step. The host text is copied, and the caller still owns fd and must keep it
// open as long as the session is used.
tls_session* tls_session_create(const tls_context* ctx, int fd, const char* host) {
    if (ctx == nullptr || host == nullptr) return nullptr;
    auto* s = new (std::nothrow) tls_session;
    if (s == nullptr) return nullptr;
    s->verify = ctx->verify;
    s->host = host;
    s->ssl = SSL_new(ctx->ctx);
    BIO* bio = s->ssl != nullptr && socket_method() != nullptr ? BIO_new(socket_method()) : nullptr;
    if (bio == nullptr) {
        delete s;
        return nullptr;
    }
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    // One BIO serves both directions, and the SSL takes over the single reference to it.
    SSL_set_bio(s->ssl, bio, bio);
    const bool ip = is_ip_literal(host);
    // Server name indication is defined for DNS names only, so an address is not sent.
    if (!ip) SSL_set_tlsext_host_name(s->ssl, host);
    if (ctx->verify) {
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), host);
        } else {
            // A wildcard must fill a whole label: "*.example.com" can match, "db*.example.com"
            // cannot.
            SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            SSL_set1_host(s->ssl, host);
        }
    }
    SSL_set_ex_data(s->ssl, session_index(), s);
    if (ctx->verify) SSL_set_verify(s->ssl, SSL_VERIFY_PEER, keep_failed_certificate);
    SSL_set_connect_state(s->ssl);
    return s;
}

void tls_session_destroy(tls_session* s) {
    delete s;
}

int tls_handshake_step(tls_session* s) {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_do_handshake(s->ssl);
    if (rc == 1) return 1;
    // Must directly follow the TLS call, as SSL_get_error also looks at this thread's error queue,
    // which is why the queue is emptied first.
    const int e = SSL_get_error(s->ssl, rc);
    if (e == SSL_ERROR_WANT_READ) return static_cast<int>(tls_want_read);
    if (e == SSL_ERROR_WANT_WRITE) return static_cast<int>(tls_want_write);
    s->error = failure_text(s, e, true);
    return -1;
}

ssize_t tls_recv(tls_session* s, void* buf, size_t len) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    if (SSL_read_ex(s->ssl, buf, len, &got) == 1) return static_cast<ssize_t>(got);
    // The 0 stands for the failed result of SSL_read_ex, which returns only 1 or 0.
    const int e = SSL_get_error(s->ssl, 0);
    if (e == SSL_ERROR_WANT_READ) return tls_want_read;
    if (e == SSL_ERROR_WANT_WRITE) return tls_want_write;
    // The peer sent close_notify, an orderly end; a connection cut without it takes the failure
    // path below.
    if (e == SSL_ERROR_ZERO_RETURN) return 0;
    s->error = failure_text(s, e, !SSL_is_init_finished(s->ssl));
    // Set last, because building the text may change errno.
    errno = EIO;
    return -1;
}

ssize_t tls_send(tls_session* s, const void* buf, size_t len) {
    ERR_clear_error();
    errno = 0;
    size_t sent = 0;
    // Partial writes are not enabled on the context, so success means the whole buffer was taken;
    // until then the caller gets a want and repeats the call.
    if (SSL_write_ex(s->ssl, buf, len, &sent) == 1) return static_cast<ssize_t>(sent);
    const int e = SSL_get_error(s->ssl, 0);
    if (e == SSL_ERROR_WANT_READ) return tls_want_read;
    if (e == SSL_ERROR_WANT_WRITE) return tls_want_write;
    s->error = failure_text(s, e, false);
    if (e == SSL_ERROR_SYSCALL) {
        // A server that closed may have said why before (an alert: a client
        // certificate it wanted, ...): read what came, without waiting.
        ERR_clear_error();
        errno = 0;
        unsigned char rest[512];
        size_t got = 0;
        // Application data is discarded, as only the error that ends the loop matters. On a
        // non-blocking socket the loop stops once nothing more is waiting.
        while (SSL_read_ex(s->ssl, rest, sizeof rest, &got) == 1) {
        }
        const int r = SSL_get_error(s->ssl, 0);
        // An alert explains more than the failed write: "socket error during TLS: Broken pipe" can
        // give way to the text about a refused client certificate.
        if (r == SSL_ERROR_SSL) s->error = failure_text(s, r, false);
        ERR_clear_error();
    }
    errno = EIO;
    return -1;
}

void tls_shutdown(tls_session* s) {
    // SSL_shutdown is an error while the handshake is still running, so an unfinished session
    // sends nothing. Call this before tls_session_destroy and before the socket is closed.
    if (s != nullptr && s->ssl != nullptr && SSL_is_init_finished(s->ssl)) {
        (void)SSL_shutdown(s->ssl);
        ERR_clear_error();
    }
}

// The pointer belongs to the session: it is valid until the next failure replaces the text or the
// session is destroyed.
const char* tls_session_error(const tls_session* s) {
    return s != nullptr ? s->error.c_str() : "no TLS session";
}

std::string tls_session_description(const tls_session* s) {
    if (s == nullptr || s->ssl == nullptr) return std::string();
    const char* cipher = SSL_get_cipher_name(s->ssl);
    return std::string(SSL_get_version(s->ssl)) + " " + (cipher ? cipher : "");
}

bool tls_looks_like_record(const unsigned char* p, size_t n) {
    // The first byte is the record type, 21 for an alert and 22 for a handshake, followed by the
    // version, 3.0 to 3.4. Bytes 22, 3, 3 pass; a reply starting with "H" (72) does not, nor do
    // fewer than three bytes.
    return n >= 3 && (p[0] == 21 || p[0] == 22) && p[1] == 3 && p[2] <= 4;
}

}  // namespace zyl::platform
