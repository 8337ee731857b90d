// What the client facade takes from a connection's configuration. The
// facade's own source cannot include the configuration header together with
// the transport headers (their transport-mode names clash), so the
// configuration is read in a source of its own into this record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/tls.h"
#include "thrift/http_exchange.h"
#include "thrift/thrift_client.h"

struct thrift_client_settings {
  bool has_host = false;
  std::string host;
  int32_t port = 10000;
  std::optional<std::string> database;
  std::optional<std::string> uid;
  std::optional<std::string> pwd;           // secret
  std::optional<std::string> access_token;  // secret
  int32_t transport_mode = 0;
  int32_t auth_mode = 0;
  uint8_t ssl = 0;
  // The TLS trust settings and client certificate (the passphrase is a
  // secret), and the context made from them once it is made.
  zyl::platform::tls_options tls;
  zyl::platform::tls_context_ptr tls_context;
  std::string http_path;  // with its leading "/"
  // The longest the server may stay silent during a reply, and the bound of
  // connecting and opening the session, in seconds (0: no limit).
  int32_t socket_timeout = 300;
  int32_t login_timeout = 0;
  // HTTP transports: ProxyHost/ProxyPort/ProxyUID/ProxyPWD (no host: the
  // environment's proxy), NoProxy, HTTPHeaders.
  http_exchange_proxy proxy;
  std::string no_proxy;
  std::vector<std::pair<std::string, std::string>> http_headers;
  thrift_kerberos krb;

  thrift_client_settings() = default;
  thrift_client_settings(const thrift_client_settings&) = delete;
  thrift_client_settings& operator=(const thrift_client_settings&) = delete;
  ~thrift_client_settings();
};

// Transport and authentication modes as configured.
constexpr int32_t THRIFT_TRANSPORT_BINARY = 0;
constexpr int32_t THRIFT_TRANSPORT_HTTP = 1;
constexpr int32_t THRIFT_TRANSPORT_HTTPS = 2;
constexpr int32_t THRIFT_AUTH_NONE = 0;
constexpr int32_t THRIFT_AUTH_KERBEROS = 2;
constexpr int32_t THRIFT_AUTH_TOKEN = 4;
constexpr int32_t THRIFT_AUTH_OAUTH2 = 11;

void thrift_read_settings(const spark_config* config, thrift_client_settings* out);
// Writes the log lines that open an OpenSession (user, configured flags).
void thrift_log_session_request(const spark_config* config);
// Overwrites a secret text in place before it is released.
void thrift_wipe(std::string* s);
