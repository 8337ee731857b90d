// One HTTP/1.1 POST per Thrift message on libcurl (easy handle driven by a
// multi handle), for the plain HTTP transport through an HTTP proxy; and the
// CONNECT tunnel of an HTTPS transport through one.
//
// The exchange keeps its connection open between messages (libcurl's
// connection cache), sends the caller's headers on every request, keeps the
// cookies the server sets for the later requests of the connection, and
// reads the reply body straight into the caller's growing receive buffer
// (one copy, out of libcurl's read buffer).
//
// Proxy: with a proxy host, plain HTTP requests are forwarded by the proxy;
// for HTTPS, http_exchange_tunnel opens a CONNECT tunnel that the transport
// runs its own TLS and HTTP on. Basic proxy authentication when a proxy
// user is given. Without a proxy host, the standard environment
// variables decide as libcurl does for downloads (https_proxy / HTTPS_PROXY
// for HTTPS, http_proxy for HTTP, then all_proxy / ALL_PROXY; no_proxy /
// NO_PROXY lists the exclusions). http_exchange_resolve_proxy tells which
// proxy, if any, a server is reached through.
//
// Waits: connecting is bounded by the connect time-out; a reply by the reply
// time-out (the longest the server may send nothing) and by the deadline and
// the cancel flag of the thread's rpc_wait_scope (rpc_wait.h). The wake fd
// (an eventfd) ends a wait at once so the cancel flag is seen. A wait given
// up records the reason in the scope and leaves the connection unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

constexpr size_t HTTP_EXCHANGE_ERROR_SIZE = 512;

struct http_exchange_proxy {
    std::string host;  // empty: no proxy
    int32_t port = 0;
    std::string user;      // empty: no proxy authentication
    std::string password;  // secret: never logged
    // Where the proxy came from, for messages: "ProxyHost" or the
    // environment variable's name.
    std::string source;
};

struct http_exchange_options {
    std::string host;
    int32_t port = 0;
    bool tls = false;
    std::string path = "/cliservice";
    int32_t connect_timeout_ms = 30000;
    int32_t recv_timeout_ms = 3600000;  // <= 0: no limit
    int32_t wake_fd = -1;               // not owned
    // TLS (HTTPS): trust and client certificate as the connection sets them.
    bool verify = true;
    std::string ca_file;
    std::string client_cert;
    std::string client_key;
    std::string client_key_password;  // secret
    http_exchange_proxy proxy;
};

struct http_exchange;

http_exchange* http_exchange_create(const http_exchange_options& options);
void http_exchange_destroy(http_exchange* x);

// Replaces the headers sent with every request (name, value), besides the
// exchange's own Content-Type, Accept, User-Agent and Host.
int http_exchange_set_headers(http_exchange* x,
                              const std::vector<std::pair<std::string, std::string>>& headers);

// The path of the requests from now on (the server stays).
int http_exchange_set_path(http_exchange* x, const std::string& path);

// Sends body as one POST and reads the response. On 0 the response arrived
// whole: *status is its status code (any status) and the body fills
// (*buf)[0, *body_len), the buffer grown as needed (capacity *cap). On -1
// error names what failed (the proxy when it was the proxy) and *status is
// the status seen, if any.
int http_exchange_post(http_exchange* x, const uint8_t* body, size_t len,
                       std::unique_ptr<uint8_t[]>* buf, size_t* cap, size_t* body_len,
                       int32_t* status, char* error, size_t error_size);

// A CONNECT tunnel through options.proxy to options.host:options.port, with
// the waits of an exchange: on 0, *fd is a connected socket of the caller's
// own (TLS then runs on it as on a direct one); on -1 error names what
// failed, the proxy when it refused.
int http_exchange_tunnel(const http_exchange_options& options, int* fd, char* error,
                         size_t error_size);

// The proxy for a connection to host over HTTP (tls false) or HTTPS: the
// configured one when configured.host is set and host is not excluded by
// no_proxy (a NO_PROXY-style list: "*", or names and addresses separated by
// commas or blanks, a name matching itself and its subdomains, a leading "."
// allowed), else the environment's (with configured.user and password when
// the variable's URL has no credentials). Returns false with error set when an
// environment variable holds no usable proxy URL.
bool http_exchange_resolve_proxy(const std::string& host, bool tls,
                                 const http_exchange_proxy& configured, const char* no_proxy,
                                 http_exchange_proxy* out, std::string* error);

// True when host matches the NO_PROXY-style list.
bool http_exchange_no_proxy_match(const char* list, const std::string& host);
