/*
 * Sends Thrift calls as HTTP POSTs through libcurl, one at a time on a kept connection, and opens
 * CONNECT tunnels for callers that run their own protocol over a proxy. A caller settles the proxy
 * first, creates an exchange with it, may replace path and headers between calls, then posts. The
 * post drives libcurl's multi interface itself, so a reply time-out, a call deadline, a cancel
 * flag or a wake-up descriptor can end the wait. Callbacks append the reply to the caller's own
 * buffer and note when bytes last moved, and failures end as one readable message.
 */
#include "thrift/http_exchange.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "thrift/rpc_wait.h"
#include "thrift/transport.h"
#include "utils/log.h"

namespace {

constexpr long kReadBufferBytes = 512 * 1024;
// Upper bound of a single poll. The wait loop comes round at least this often even with no
// time-out, deadline or wake-up descriptor set, and then looks at the cancel flag again.
constexpr int kLongestPollMs = 60000;
const char kUserAgent[] = "VavadUZIV/1.0";

// Global initialisation runs once per process, whichever thread comes first, and its result is
// kept: after a failure every later http_exchange_create returns null without another attempt.
bool curl_ready() {
    static std::once_flag once;
    static bool ok = false;
    std::call_once(once, [] { ok = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
    return ok;
}

__attribute__((format(printf, 3, 4))) void put(char* out, size_t size, const char* fmt, ...) {
    if (out == nullptr || size == 0) return;
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(out, size, fmt, ap);
    va_end(ap);
}

// A colon in a bare host means an IPv6 literal, which a URL needs in brackets so that the port can
// be told apart: "::1" becomes "[::1]". The host must come without brackets, or it would get a
// second pair.
std::string url_host(const std::string& host) {
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The body of the response in progress.
struct sink {
    CURL* curl = nullptr;
    // buf and cap point at the caller's variables and are set anew by each http_exchange_post, so
    // a grown buffer stays with the caller and can serve the next reply without a new allocation.
    std::unique_ptr<uint8_t[]>* buf = nullptr;
    size_t* cap = nullptr;
    size_t len = 0;
    // Set once the first piece of a reply has looked at the announced length, so that the lookup
    // happens once per reply.
    bool sized = false;
    bool oom = false;
    // Start of the current silence, for the reply time-out. It is set when a post begins and moved
    // on by on_body and by on_progress.
    int64_t last_activity_us = 0;
};

// libcurl hands over the body in pieces, and each is appended at len. Returning fewer bytes than
// were given makes libcurl abort the transfer, which is how a failed allocation ends it; the oom
// flag then tells http_exchange_post the real cause.
size_t on_body(char* data, size_t size, size_t nmemb, void* user) {
    auto* s = static_cast<sink*>(user);
    const size_t n = size * nmemb;
    s->last_activity_us = rpc_now_us();
    size_t need = s->len + n;
    if (!s->sized) {
        s->sized = true;
        // With a Content-Length the buffer is sized for the whole body at the first piece: 16384
        // bytes received of 1000000 announced ask for 1000000 at once. A chunked reply announces
        // nothing and grows as it arrives.
        curl_off_t announced = -1;
        if (curl_easy_getinfo(s->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
            announced > 0 && static_cast<uint64_t>(announced) > need) {
            need = static_cast<size_t>(announced);
        }
    }
    if (need > *s->cap) {
        // Growth asks for at least double the old capacity, which keeps the number of copies low
        // on long replies. The max with len + n guarantees room for this piece whatever capacity
        // is suggested.
        const size_t cap = transport_next_capacity(*s->cap, s->len, std::max(need, *s->cap * 2));
        auto* p = new (std::nothrow) uint8_t[std::max(cap, s->len + n)];
        if (p == nullptr) {
            s->oom = true;
            return 0;
        }
        // The bytes so far must be copied before reset, because reset frees the old block.
        if (s->len > 0) std::memcpy(p, s->buf->get(), s->len);
        s->buf->reset(p);
        *s->cap = std::max(cap, s->len + n);
    }
    std::memcpy(s->buf->get() + s->len, data, n);
    s->len += n;
    return n;
}

struct progress {
    curl_off_t down = 0;
    curl_off_t up = 0;
};

}  // namespace

struct http_exchange {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    curl_slist* headers = nullptr;
    http_exchange_options options;
    std::string url;
    std::string proxy_url;
    std::string host_port;   // host:port of the server, for messages
    std::string proxy_name;  // host:port of the proxy, for messages
    char curl_error[CURL_ERROR_SIZE] = {};
    sink body;
    progress seen;
    bool broken = false;
    // CONNECT only: the tunnel's socket, duplicated before libcurl lets go.
    bool tunnel_only = false;
    int tunnel_fd = -1;
};

namespace {

// libcurl also calls this while nothing moves, so only a change in either counter counts as
// activity. Upload progress counts too, hence a long request body does not use up the reply
// time-out. Any return value but 0 would abort the transfer.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
    auto* x = static_cast<http_exchange*>(user);
    if (dlnow != x->seen.down || ulnow != x->seen.up) {
        x->seen.down = dlnow;
        x->seen.up = ulnow;
        x->body.last_activity_us = rpc_now_us();
    }
    return 0;
}

bool is_space_or_comma(char c) { return c == ',' || c == ' ' || c == '\t'; }

// Tests whether host ends in the n bytes of name, ignoring case, at a label boundary. For
// "example.com" (n = 11), "db.example.com" has at = 3 and a dot before it, so it matches;
// "myexample.com" has at = 2 and a "y" before it, so it does not. An equal host gives at = 0 and
// matches.
bool iequals_tail(const std::string& host, const char* name, size_t n) {
    if (n > host.size()) return false;
    const size_t at = host.size() - n;
    for (size_t i = 0; i < n; ++i) {
        const char a = static_cast<char>(std::tolower(static_cast<unsigned char>(host[at + i])));
        const char b = static_cast<char>(std::tolower(static_cast<unsigned char>(name[i])));
        if (a != b) return false;
    }
    return at == 0 || host[at - 1] == '.';
}

// A proxy URL of the environment: [http://][user[:password]@]host[:port][/].
bool parse_proxy_url(const char* text, http_exchange_proxy* out) {
    std::string s = text;
    const size_t scheme = s.find("://");
    if (scheme != std::string::npos) {
        const std::string name = s.substr(0, scheme);
        if (name != "http" && name != "HTTP") return false;
        s = s.substr(scheme + 3);
    }
    const size_t slash = s.find('/');
    if (slash != std::string::npos) s.resize(slash);
    // The last "@" ends the credentials, so a password may contain one, while the first colon ends
    // the user name, so a password may contain colons as well.
    const size_t at = s.rfind('@');
    if (at != std::string::npos) {
        const std::string cred = s.substr(0, at);
        s = s.substr(at + 1);
        const size_t colon = cred.find(':');
        out->user = cred.substr(0, colon);
        if (colon != std::string::npos) out->password = cred.substr(colon + 1);
    }
    std::string host = s;
    // Used when the URL names no port; 1080 is also libcurl's own default for proxies.
    int port = 1080;
    if (!s.empty() && s[0] == '[') {
        const size_t close = s.find(']');
        if (close == std::string::npos) return false;
        host = s.substr(1, close - 1);
        s = s.substr(close + 1);
        if (!s.empty() && s[0] != ':') return false;
        if (!s.empty()) s = s.substr(1);
        else s.clear();
        if (!s.empty()) port = std::atoi(s.c_str());
    } else {
        const size_t colon = s.rfind(':');
        if (colon != std::string::npos) {
            host = s.substr(0, colon);
            const std::string digits = s.substr(colon + 1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos ||
                digits.size() > 5)
                return false;
            port = std::atoi(digits.c_str());
        }
    }
    if (host.empty() || port < 1 || port > 65535) return false;
    out->host = host;
    out->port = port;
    return true;
}

// A variable set to the empty string counts as unset, so the search goes on to the next name.
const char* env_of(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? v : nullptr;
}

void fail(http_exchange* x, char* error, size_t size, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));
// error must be a real buffer, since the trace line prints the finished message back from it.
void fail(http_exchange* x, char* error, size_t size, const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(error, size, fmt, ap);
    va_end(ap);
    zyl_dbg("http_exchange to %s: %s", x->host_port.c_str(), error);
}

// What a failed transfer was stopped by, in the caller's words.
void describe_failure(http_exchange* x, CURLcode rc, int32_t status, char* error, size_t size) {
    // libcurl's error buffer has the specific reason but can stay empty, in which case the general
    // text of the code stands in.
    const char* detail = x->curl_error[0] != '\0' ? x->curl_error : curl_easy_strerror(rc);
    const bool via_proxy = !x->options.proxy.host.empty();
    long connect_code = 0;
    curl_easy_getinfo(x->easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // Checked before the result code, because a refused CONNECT surfaces as a general transfer
    // error that would hide the proxy's answer. The connect code is 0 when no proxy answered a
    // CONNECT.
    if (via_proxy && connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
        fail(x, error, size,
             "The HTTP proxy %s (%s) refused the tunnel to %s: CONNECT answered with status %ld%s",
             x->proxy_name.c_str(), x->options.proxy.source.c_str(), x->host_port.c_str(),
             connect_code,
             connect_code == 407 ? (x->options.proxy.user.empty()
                                        ? " (the proxy requires authentication: set ProxyUID and ProxyPWD)"
                                        : " (the proxy refused the credentials of ProxyUID and ProxyPWD)")
                                 : "");
        return;
    }
    switch (rc) {
        case CURLE_COULDNT_RESOLVE_PROXY:
            fail(x, error, size, "Failed to resolve the HTTP proxy %s (%s): %s", x->proxy_name.c_str(),
                 x->options.proxy.source.c_str(), detail);
            return;
        case CURLE_COULDNT_RESOLVE_HOST:
            fail(x, error, size, "Failed to resolve host %s: %s", x->options.host.c_str(), detail);
            return;
        // The only time limit given to libcurl is the one for connecting, so its time-out belongs
        // with the failed connects. A silent server is noticed by the loop in http_exchange_post
        // and does not come through here.
        case CURLE_COULDNT_CONNECT:
        case CURLE_OPERATION_TIMEDOUT:
            if (via_proxy) {
                fail(x, error, size, "Failed to connect to the HTTP proxy %s (%s) for %s: %s",
                     x->proxy_name.c_str(), x->options.proxy.source.c_str(), x->host_port.c_str(),
                     detail);
            } else {
                fail(x, error, size, "Failed to connect to %s: %s", x->host_port.c_str(), detail);
            }
            return;
        case CURLE_PARTIAL_FILE: {
            curl_off_t announced = -1;
            curl_easy_getinfo(x->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
            fail(x, error, size, "Failed to read HTTP response body (got %zu of %lld)", x->body.len,
                 static_cast<long long>(announced));
            return;
        }
        case CURLE_GOT_NOTHING:
        case CURLE_WEIRD_SERVER_REPLY:
        case CURLE_UNSUPPORTED_PROTOCOL:
            // The hint at a wrong port holds only if no status line was read. Once there is a
            // status the peer does speak HTTP, and the general message below is used.
            if (status == 0) {
                fail(x, error, size,
                     "Failed to read HTTP response headers: the server at %s did not answer with "
                     "HTTP; it may be a binary Thrift port (TransportMode=binary) rather than the "
                     "server's HTTP port%s%s (curl error %d: %s)",
                     x->host_port.c_str(), via_proxy ? ", reached through the HTTP proxy " : "",
                     via_proxy ? x->proxy_name.c_str() : "", static_cast<int>(rc), detail);
                return;
            }
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_ISSUER_ERROR:
            fail(x, error, size, "TLS handshake with %s%s%s failed: %s", x->host_port.c_str(),
                 via_proxy ? " through the HTTP proxy " : "", via_proxy ? x->proxy_name.c_str() : "",
                 detail);
            return;
        default:
            break;
    }
    fail(x, error, size, "HTTP request to %s%s%s failed (curl error %d: %s)", x->host_port.c_str(),
         via_proxy ? " through the HTTP proxy " : "", via_proxy ? x->proxy_name.c_str() : "",
         static_cast<int>(rc), detail);
}

}  // namespace

// Runs a bodyless exchange that stops once the proxy has opened the tunnel, then hands over a
// duplicate of its socket. On 0 the caller owns *fd and must close it; on -1 *fd is -1 and error
// holds the reason.
int http_exchange_tunnel(const http_exchange_options& options, int* fd, char* error,
                         size_t error_size) {
    *fd = -1;
    http_exchange_options o = options;
    o.tls = false;  // the tunnel's bytes are the caller's: libcurl does no TLS
    http_exchange* x = http_exchange_create(o);
    if (x == nullptr) {
        put(error, error_size, "Failed to set up the HTTP client for %s:%d", options.host.c_str(),
            options.port);
        return -1;
    }
    x->tunnel_only = true;
    curl_easy_setopt(x->easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
    curl_easy_setopt(x->easy, CURLOPT_CONNECT_ONLY, 1L);
    std::unique_ptr<uint8_t[]> none;
    size_t cap = 0, len = 0;
    int32_t status = 0;
    int rc = http_exchange_post(x, nullptr, 0, &none, &cap, &len, &status, error, error_size);
    if (rc == 0 && x->tunnel_fd < 0) {
        fail(x, error, error_size, "The CONNECT tunnel through the HTTP proxy %s to %s gave no socket",
             x->proxy_name.c_str(), x->host_port.c_str());
        rc = -1;
    }
    if (rc == 0) {
        *fd = x->tunnel_fd;
        // Ownership has passed to the caller, so the field is cleared to keep the close below from
        // shutting the tunnel.
        x->tunnel_fd = -1;
        SPARK_LOG_INFO("CONNECT tunnel to %s through the HTTP proxy %s open", x->host_port.c_str(),
                       x->proxy_name.c_str());
    }
    if (x->tunnel_fd >= 0) ::close(x->tunnel_fd);
    http_exchange_destroy(x);
    return rc;
}

// Entries are separated by commas or blanks, and "*" matches every host. A leading dot is dropped,
// so ".example.com" and "example.com" mean the same: the domain itself and everything below it.
// Brackets round an IPv6 host are removed first, as entries are compared as plain text. A null
// list matches nothing.
bool http_exchange_no_proxy_match(const char* list, const std::string& host) {
    if (list == nullptr) return false;
    std::string h = host;
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    const char* p = list;
    while (*p != '\0') {
        while (is_space_or_comma(*p)) ++p;
        const char* b = p;
        while (*p != '\0' && !is_space_or_comma(*p)) ++p;
        size_t n = static_cast<size_t>(p - b);
        if (n == 0) continue;
        if (n == 1 && *b == '*') return true;
        if (*b == '.') {
            ++b;
            --n;
        }
        if (n > 0 && iequals_tail(h, b, n)) return true;
    }
    return false;
}

// True with an empty out->host means a direct connection. False comes only from an unusable
// environment variable. A configured proxy shuts out the environment altogether: a host on its
// no_proxy list goes direct even if https_proxy is set.
bool http_exchange_resolve_proxy(const std::string& host, bool tls,
                                 const http_exchange_proxy& configured, const char* no_proxy,
                                 http_exchange_proxy* out, std::string* error) {
    *out = http_exchange_proxy{};
    if (!configured.host.empty()) {
        if (http_exchange_no_proxy_match(no_proxy, host)) return true;
        *out = configured;
        if (out->source.empty()) out->source = "ProxyHost";
        return true;
    }
    const char* env_no = env_of("no_proxy");
    if (env_no == nullptr) env_no = env_of("NO_PROXY");
    if (http_exchange_no_proxy_match(env_no, host)) return true;
    // http_proxy only in lower case, as libcurl reads it: a CGI program's
    // HTTP_PROXY comes from the request's "Proxy:" header.
    const char* names_tls[] = {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"};
    const char* names_plain[] = {"http_proxy", "all_proxy", "ALL_PROXY"};
    const char* const* names = tls ? names_tls : names_plain;
    const size_t count = tls ? 4 : 3;
    for (size_t i = 0; i < count; ++i) {
        const char* v = env_of(names[i]);
        if (v == nullptr) continue;
        http_exchange_proxy p;
        // The first variable with a value decides. If it cannot be parsed the call fails, rather
        // than trying the next name or silently connecting without the proxy.
        if (!parse_proxy_url(v, &p)) {
            if (error != nullptr)
                *error = std::string("The environment variable ") + names[i] +
                         " holds no usable HTTP proxy (expected [http://][user:password@]host[:port])";
            return false;
        }
        p.source = std::string("environment variable ") + names[i];
        // ProxyUID/ProxyPWD serve the environment's proxy when its URL
        // carries no credentials of its own.
        if (p.user.empty()) {
            p.user = configured.user;
            p.password = configured.password;
        }
        *out = std::move(p);
        return true;
    }
    return true;
}

// Returns null when libcurl or memory fails; otherwise the caller owns the result and frees it
// with http_exchange_destroy. libcurl keeps pointers to the error buffer, the body state and the
// exchange itself, so the struct must stay at its address.
http_exchange* http_exchange_create(const http_exchange_options& options) {
    if (!curl_ready()) return nullptr;
    auto* x = new (std::nothrow) http_exchange;
    if (x == nullptr) return nullptr;
    x->options = options;
    x->multi = curl_multi_init();
    x->easy = curl_easy_init();
    if (x->multi == nullptr || x->easy == nullptr) {
        http_exchange_destroy(x);
        return nullptr;
    }
    x->host_port = options.host + ":" + std::to_string(options.port);
    x->options.path.clear();
    // The URL is still empty here, which makes http_exchange_set_path build it even when the path
    // is empty.
    http_exchange_set_path(x, options.path);
    CURL* c = x->easy;
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, options.tls ? "https" : "http");
    // Keeps libcurl from using signals for its time-outs, which would not suit a process with
    // several threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, x->curl_error);
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, kReadBufferBytes);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &x->body);
    // Without this libcurl leaves the progress callback uncalled, and upload activity would go
    // unnoticed.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, x);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout_ms > 0 ? options.connect_timeout_ms : 30000));
    // The server's cookies (a session cookie after the first authenticated
    // request) go back on the later requests of this connection.
    curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
    // A redirect is not followed but comes back to the caller as an ordinary reply with its 3xx
    // status.
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    if (options.tls) {
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, options.verify ? 1L : 0L);
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, options.verify ? 2L : 0L);
        if (!options.ca_file.empty()) {
            // "<path>/." exists only if the path is a directory, so "/etc/ssl/certs" is passed as
            // a certificate directory and a PEM file as a bundle, with no setting to tell them
            // apart.
            const bool dir = options.ca_file.back() == '/' ||
                             access((options.ca_file + "/.").c_str(), F_OK) == 0;
            curl_easy_setopt(c, dir ? CURLOPT_CAPATH : CURLOPT_CAINFO, options.ca_file.c_str());
        }
        if (!options.client_cert.empty()) curl_easy_setopt(c, CURLOPT_SSLCERT, options.client_cert.c_str());
        if (!options.client_key.empty()) curl_easy_setopt(c, CURLOPT_SSLKEY, options.client_key.c_str());
        if (!options.client_key_password.empty())
            curl_easy_setopt(c, CURLOPT_KEYPASSWD, options.client_key_password.c_str());
    }
    const http_exchange_proxy& p = options.proxy;
    if (p.host.empty()) {
        // No proxy, whatever the environment says: the caller resolved it.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
    } else {
        x->proxy_name = p.host + ":" + std::to_string(p.port);
        x->proxy_url = "http://" + url_host(p.host) + ":" + std::to_string(p.port);
        curl_easy_setopt(c, CURLOPT_PROXY, x->proxy_url.c_str());
        // The exceptions were already applied when the proxy was resolved. An empty list stops
        // libcurl from reading no_proxy itself and going round the chosen proxy.
        curl_easy_setopt(c, CURLOPT_NOPROXY, "");
        if (!p.user.empty()) {
            curl_easy_setopt(c, CURLOPT_PROXYAUTH, static_cast<long>(CURLAUTH_BASIC));
            curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, p.user.c_str());
            curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, p.password.c_str());
        }
        SPARK_LOG_INFO("HTTP transport to %s through the HTTP proxy %s (%s, %s)", x->host_port.c_str(),
                       x->proxy_name.c_str(), p.source.c_str(),
                       p.user.empty() ? "no proxy authentication" : "Basic proxy authentication");
    }
    // Installs the fixed Thrift headers, so an exchange can post even if the caller adds none of
    // its own.
    if (http_exchange_set_headers(x, {}) != 0) {
        http_exchange_destroy(x);
        return nullptr;
    }
    return x;
}

int http_exchange_set_path(http_exchange* x, const std::string& path) {
    if (x == nullptr) return -1;
    if (!x->url.empty() && path == x->options.path) return 0;
    x->options.path = path;
    const std::string p = path.empty() ? std::string("/") : path;
    x->url = std::string(x->options.tls ? "https://" : "http://") + url_host(x->options.host) + ":" +
             std::to_string(x->options.port) + (p[0] == '/' ? "" : "/") + p;
    curl_easy_setopt(x->easy, CURLOPT_URL, x->url.c_str());
    return 0;
}

// Also takes a half-built exchange from a failed create, hence the null checks. The easy handle
// goes first, since it still refers to the header list and the error buffer.
void http_exchange_destroy(http_exchange* x) {
    if (x == nullptr) return;
    if (x->easy != nullptr) curl_easy_cleanup(x->easy);
    if (x->multi != nullptr) curl_multi_cleanup(x->multi);
    curl_slist_free_all(x->headers);
    auto wipe = [](std::string& s) {
        // The volatile pointer keeps the compiler from dropping writes to memory that is about to
        // be freed.
        volatile char* p = s.data();
        for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
    };
    wipe(x->options.proxy.password);
    wipe(x->options.client_key_password);
    delete x;
}

// Replaces the whole set, so headers from an earlier call do not carry over. On failure the
// previous list stays in force.
int http_exchange_set_headers(http_exchange* x,
                              const std::vector<std::pair<std::string, std::string>>& headers) {
    if (x == nullptr) return -1;
    curl_slist* list = nullptr;
    auto add = [&list](const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        // On failure the append returns null and leaves the list intact, so the head is kept for
        // freeing.
        if (next == nullptr) return false;
        list = next;
        return true;
    };
    // "Expect:" with no value removes the header libcurl would add to large bodies, which would
    // otherwise hold the body back for an interim answer from the server.
    bool ok = add("Host: " + x->host_port) && add("Content-Type: application/x-thrift") &&
              add("Accept: application/x-thrift") && add("Expect:");
    for (const auto& [name, value] : headers) ok = ok && add(name + ": " + value);
    if (!ok) {
        curl_slist_free_all(list);
        return -1;
    }
    // libcurl keeps the pointer and does not copy the list, so the new one is installed before the
    // old one is freed.
    curl_easy_setopt(x->easy, CURLOPT_HTTPHEADER, list);
    curl_slist_free_all(x->headers);
    x->headers = list;
    return 0;
}

// Returns 0 for a complete HTTP reply of whatever status, 500 included, so the caller must check
// *status; a 407 from a configured proxy is the exception. The reply is the first *body_len bytes
// of *buf. The request body is not copied and must stay valid until the return.
int http_exchange_post(http_exchange* x, const uint8_t* body, size_t len,
                       std::unique_ptr<uint8_t[]>* buf, size_t* cap, size_t* body_len,
                       int32_t* status, char* error, size_t error_size) {
    *status = 0;
    *body_len = 0;
    if (x == nullptr) {
        put(error, error_size, "No HTTP exchange");
        return -1;
    }
    CURL* c = x->easy;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(body));
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
    x->curl_error[0] = '\0';
    x->body.curl = c;
    x->body.buf = buf;
    x->body.cap = cap;
    x->body.len = 0;
    x->body.sized = false;
    x->body.oom = false;
    x->body.last_activity_us = rpc_now_us();
    x->seen = progress{};
    if (curl_multi_add_handle(x->multi, c) != CURLM_OK) {
        put(error, error_size, "HTTP request to %s could not be started", x->host_port.c_str());
        return -1;
    }
    rpc_wait_scope* scope = rpc_wait_current();
    int32_t stop = RPC_STOP_NONE;
    int running = 1;
    for (;;) {
        if (curl_multi_perform(x->multi, &running) != CURLM_OK) break;
        if (running == 0) break;
        const int64_t now = rpc_now_us();
        int64_t wait_ms = kLongestPollMs;
        if (x->options.recv_timeout_ms > 0) {
            // With a time-out of 30000 ms and the last byte 12 s ago, left is 18000 and caps this
            // poll; any new byte starts the count afresh.
            const int64_t left = x->options.recv_timeout_ms - (now - x->body.last_activity_us) / 1000;
            if (left <= 0) {
                stop = RPC_STOP_STALLED;
                break;
            }
            wait_ms = std::min(wait_ms, left);
        }
        if (scope != nullptr) {
            if (scope->cancel != nullptr && scope->cancel->load(std::memory_order_acquire)) {
                stop = RPC_STOP_CANCELLED;
                break;
            }
            if (scope->deadline_us != 0) {
                const int64_t left_us = scope->deadline_us - now;
                if (left_us <= 0) {
                    stop = RPC_STOP_DEADLINE;
                    break;
                }
                // Rounded up so that the poll does not end just short of the deadline: 1500 us
                // left wait 2 ms, not 1.
                wait_ms = std::min<int64_t>(wait_ms, (left_us + 999) / 1000);
            }
        }
        curl_waitfd wake{};
        wake.fd = x->options.wake_fd;
        wake.events = CURL_WAIT_POLLIN;
        const bool has_wake = x->options.wake_fd >= 0;
        int ready = 0;
        if (curl_multi_poll(x->multi, has_wake ? &wake : nullptr, has_wake ? 1 : 0,
                            static_cast<int>(std::max<int64_t>(wait_ms, 1)), &ready) != CURLM_OK)
            break;
        // The signal is read away, or the descriptor would stay readable and each later poll would
        // return at once. The wake-up by itself stops nothing: the next round looks at the cancel
        // flag and the deadline.
        if (has_wake && (wake.revents & CURL_WAIT_POLLIN) != 0) {
            uint64_t v;
            while (::read(x->options.wake_fd, &v, sizeof v) < 0 && errno == EINTR) {
            }
        }
    }
    CURLcode rc = CURLE_OK;
    bool finished = false;
    int queued = 0;
    // Must come before the handle is removed, because removal discards its queued result. finished
    // stays false when the loop was left early.
    while (CURLMsg* m = curl_multi_info_read(x->multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == c) {
            rc = m->data.result;
            finished = true;
        }
    }
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    *status = static_cast<int32_t>(code);
    // The duplicate keeps the tunnel open after libcurl closes its own descriptor, and
    // close-on-exec keeps it out of child processes.
    if (x->tunnel_only && finished && rc == CURLE_OK && stop == RPC_STOP_NONE) {
        curl_socket_t sock = CURL_SOCKET_BAD;
        if (curl_easy_getinfo(c, CURLINFO_ACTIVESOCKET, &sock) == CURLE_OK && sock != CURL_SOCKET_BAD)
            x->tunnel_fd = ::fcntl(sock, F_DUPFD_CLOEXEC, 0);
    }
    // Leaves the connection in the multi handle's cache when the exchange
    // completed; a transfer stopped half-way closes it.
    curl_multi_remove_handle(x->multi, c);
    *body_len = x->body.len;
    // Judged first, since a stopped transfer is also unfinished and would otherwise get the vaguer
    // message below. The scope learns which limit was hit, and errno tells a cancel (ECANCELED)
    // from the two time limits (ETIMEDOUT).
    if (stop != RPC_STOP_NONE) {
        if (scope != nullptr) scope->stop = stop;
        x->broken = true;
        errno = stop == RPC_STOP_CANCELLED ? ECANCELED : ETIMEDOUT;
        fail(x, error, error_size, "Read error: %s", std::strerror(errno));
        zyl_dbg("http_exchange: wait for the reply given up (%s)",
                stop == RPC_STOP_CANCELLED  ? "cancelled"
                : stop == RPC_STOP_DEADLINE ? "call deadline passed"
                                            : "server silent for the reply time-out");
        return -1;
    }
    // Checked before the result code, in which libcurl would show only a general write error.
    if (x->body.oom) {
        fail(x, error, error_size, "Out of memory for response size %zu", x->body.len);
        return -1;
    }
    if (!finished) {
        fail(x, error, error_size, "HTTP request to %s failed: the transfer did not complete",
             x->host_port.c_str());
        return -1;
    }
    if (rc != CURLE_OK) {
        describe_failure(x, rc, *status, error, error_size);
        return -1;
    }
    // For a plain HTTP target the proxy answers the request itself, so its 407 arrives as a normal
    // reply with no transfer error. A 407 to a CONNECT is handled in describe_failure.
    if (code == 407 && !x->options.proxy.host.empty()) {
        fail(x, error, error_size, "The HTTP proxy %s (%s) refused the request to %s: status 407%s",
             x->proxy_name.c_str(), x->options.proxy.source.c_str(), x->host_port.c_str(),
             x->options.proxy.user.empty()
                 ? " (the proxy requires authentication: set ProxyUID and ProxyPWD)"
                 : " (the proxy refused the credentials of ProxyUID and ProxyPWD)");
        return -1;
    }
    return 0;
}
