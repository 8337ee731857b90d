// Kerberos through MIT's GSS-API (libgssapi_krb5.so.2), loaded with dlopen on
// the first Kerberos connection, so that a machine without the library still
// loads the driver; only a Kerberos connection then fails, naming the
// library.
//
// A gss_context is one client-side security context towards one service
// principal: the Kerberos mechanism (SASL GSSAPI on the binary transport) or
// SPNEGO (HTTP Negotiate). Its credentials are the user's ticket cache
// (KRB5CCNAME or the default cache), or, with a keytab and a principal, a
// ticket obtained from the keytab into a private memory cache.
//
// The first step of a context asks the KDC for a service ticket (and, with a
// keytab, for the ticket-granting ticket) inside the library, which has no
// time-out of its own that the caller could set: that step runs on a helper
// thread and the caller stops waiting at its time-out. A helper left behind
// finishes on its own and releases what it holds.
//
// Token bytes are never logged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace zyl::platform {

extern const char* const GSS_LIBRARY;

enum class gss_mech : int32_t { krb5 = 0, spnego = 1 };

// What went wrong, for the SQLSTATE and the advice in the message.
enum class gss_failure : int32_t {
    none = 0,
    library,          // libgssapi_krb5 could not be loaded
    no_ticket,        // nothing in the ticket cache
    expired,          // the ticket (or the cache's TGT) has expired
    unknown_service,  // the KDC does not know the service principal
    unknown_client,   // the KDC does not know the client principal / bad keytab
    clock_skew,
    kdc_unreachable,  // no KDC answered, or the realm has none
    timeout,          // the KDC did not answer within the time-out
    refused,          // the server refused the token (integrity, replay)
    other,
};

struct gss_error {
    gss_failure kind = gss_failure::none;
    std::string text;
    // The credentials themselves are at fault (SQLSTATE 28000), rather than
    // the configuration or the network (08001).
    bool credentials_refused() const {
        return kind == gss_failure::no_ticket || kind == gss_failure::expired ||
               kind == gss_failure::unknown_client || kind == gss_failure::refused;
    }
};

struct gss_client_options {
    // "service/host@REALM", or "service/host" for the default realm of
    // krb5.conf.
    std::string service_principal;
    gss_mech mech = gss_mech::krb5;
    // Ask for integrity and confidentiality (a SASL security layer may need
    // them), and for mutual authentication (the server's token verified).
    bool protection = true;
    bool mutual = true;
    // Both set: a ticket from this keytab for this principal, kept in a
    // memory cache of the context's own.
    std::string keytab;
    std::string client_principal;
    // The longest the first step may take (<= 0: no limit).
    int32_t timeout_ms = 0;
};

class gss_context {
  public:
    // Null with *error set when the library cannot be loaded or the
    // principal is not a name.
    static std::unique_ptr<gss_context> create(const gss_client_options& options, gss_error* error);
    // A new context to the same principal with the same credentials (a
    // keytab login is not repeated): one per HTTP request that needs a new
    // token.
    std::unique_ptr<gss_context> fresh() const;
    ~gss_context();
    gss_context(const gss_context&) = delete;
    gss_context& operator=(const gss_context&) = delete;

    // Starts the first step (which may ask the KDC) on a helper thread, so
    // that the caller can open its connection meanwhile; the first step()
    // then takes its result, waiting at most the time-out counted from
    // here.
    void prepare();
    // One step of the context: the server's token (empty for the first
    // step) in, the next token to send out (may be empty). 1 when the
    // context is established, 0 when the server's next token is awaited,
    // -1 with *error set.
    int step(const uint8_t* in, size_t in_len, std::string* out, gss_error* error);
    bool established() const;
    // Whether the established context offers integrity and confidentiality.
    bool has_integrity() const;
    bool has_confidentiality() const;

    // Per-message protection of the established context: 0, or -1 with
    // *error set (an unwrap of a token that does not verify is refused).
    int wrap(const uint8_t* data, size_t len, bool confidential, std::string* out, gss_error* error);
    int unwrap(const uint8_t* data, size_t len, std::string* out, gss_error* error);
    // The largest message whose wrapped form fits in max_wrapped bytes.
    size_t wrap_size_limit(bool confidential, size_t max_wrapped) const;

    const std::string& service_principal() const;

    struct state;

  private:
    gss_context() = default;
    std::shared_ptr<state> st_;
    // A first step that ran past its time-out: its helper still uses st_.
    bool abandoned_ = false;
    struct first_step;
    std::shared_ptr<first_step> first_;
};

// Whether the GSS-API library can be loaded (after the first try, the
// answer is remembered); *error names the library when it cannot.
bool gss_library_available(std::string* error);

// Tests: the library to load instead of GSS_LIBRARY (null: GSS_LIBRARY),
// before it is first loaded.
void gss_set_library_for_tests(const char* name);

// The principal of the user's default ticket cache ("" when there is no
// cache or the library is missing); no traffic.
std::string gss_default_client_principal();

// "<service>/<host>@<realm>" ("<service>/<host>" without a realm).
std::string krb_service_principal(const std::string& service, const std::string& host, const std::string& realm);

// The host part of the service principal: fqdn itself, or, when it is empty
// or "_HOST", the connection's host canonicalised (krb_canonical_host).
std::string krb_principal_host(const char* fqdn, const std::string& connection_host);

// The host's canonical name: the address of a forward lookup, looked up in
// reverse (127.0.0.1 gives "localhost"), in lower case; the host as given,
// in lower case, when either lookup fails.
std::string krb_canonical_host(const std::string& host);

}  // namespace zyl::platform
