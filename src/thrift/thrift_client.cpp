/*
 * Lets several statements share one hs2_client, its connection and its session. An ordinary
 * request takes the client's mutex, first collects a FetchResults reply that is still outstanding,
 * and then makes its hs2 call. connect_locked and open_session_locked expect the mutex to be held,
 * and thrift_reconnect_atomic runs both under one lock. Callers receive their own copies of
 * session and operation handles. A reply read on behalf of another statement waits in
 * parked_reply, or is recorded as lost in pipeline_poisoned, until that statement receives it or
 * the connection is replaced.
 */
#include "thrift/thrift_client.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "thrift/hs2_client.h"
#include "thrift/hs2_fetch.h"
#include "thrift/hs2_metadata.h"
#include "thrift/rpc_wait.h"
#include "platform/socket.h"
#include "thrift/thrift_client_settings.h"
#include "utils/log.h"

namespace {

using lock = std::lock_guard<std::mutex>;

// The hs2_client's state for its current error, refused HTTP credentials
// included.
const char* hs2_state(const hs2_client* c) {
  if (!c) return "";
  // A recorded server_state wins; the transport is consulted only when there is none.
  if (c->server_state[0]) return c->server_state;
  const transport* t = c->transport;
  // 28000 is the SQLSTATE for an invalid authorization specification, so a 401 or 403 reaches the
  // application as a login failure and not as a general connection error.
  if (t && t->type == TRANSPORT_HTTP && (t->http_status == 401 || t->http_status == 403)) return "28000";
  if (t && t->credentials_refused) return "28000";
  return "";
}

// Formats into a local buffer first, so an argument may point into tc->error itself: vsnprintf
// with overlapping source and destination is undefined. A longer text is cut to the size of
// tc->error.
__attribute__((format(printf, 2, 3))) void set_error(thrift_client* tc, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  char buf[sizeof tc->error];
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  std::memcpy(tc->error, buf, sizeof buf);
  // A text that carries the hs2_client's error carries its state too.
  const hs2_client* c = tc->client;
  // "OpenSession failed: X" contains the hs2_client's error X and so takes its state, while "no
  // host configured" does not and clears the state. The test of c->error[0] is needed because
  // strstr finds an empty string in every text.
  const char* state = c && c->error[0] && std::strstr(buf, c->error) ? hs2_state(c) : "";
  std::snprintf(tc->server_state, sizeof tc->server_state, "%s", state);
}

// The client pointer is set at creation and cleared only on destruction, so this check can run
// before the mutex is taken.
bool usable(const thrift_client* tc) { return tc && tc->client; }

// Hands the string to thrift_wipe while it still exists; reset alone would release the memory with
// the secret's characters in it. The optional is empty afterwards in either case.
void wipe_opt(std::optional<std::string>* s) {
  if (*s) thrift_wipe(&**s);
  s->reset();
}

// Drops a parked reply and the poisoned mark (the transport is being replaced).
void discard_parked(thrift_client* tc) {
  if (tc->parked_reply || tc->pipeline_poisoned) {
    zyl_dbg("thrift: discarding a parked pipelined reply (reply=%d failed=%d) because the transport is being replaced",
            tc->parked_reply ? 1 : 0, tc->pipeline_poisoned ? 1 : 0);
  }
  hs2_free_row_set(tc->parked_reply);
  tc->parked_reply = nullptr;
  tc->pipeline_poisoned = false;
}

// Collects a FetchResults reply that another statement left outstanding, so
// that the caller's own request can use the connection. Called under the mutex.
void cf_settle_pipeline(thrift_client* tc, const char* method) {
  hs2_client* c = tc->client;
  // A parked reply does not count here: it has already been read, so the connection is free for
  // the next request.
  if (!c->fetch_pending) return;
  SPARK_LOG_DEBUG("%s: collecting a pipelined FetchResults reply first (another statement on this connection left it "
                  "outstanding)",
                  method);
  hs2_row_set* rs = hs2_fetch_results_recv(c, 0);
  if (rs) {
    hs2_free_row_set(tc->parked_reply);
    // The owner gets this from recv_locked, which looks here before it reads from the connection.
    tc->parked_reply = rs;
    tc->pipeline_poisoned = false;
    zyl_dbg("%s: parked a pipelined FetchResults reply for its owner", method);
    return;
  }
  // The mark is meant for the statement that sent the lost request: its next recv_locked fails
  // once and clears the mark.
  tc->pipeline_poisoned = true;
  set_error(tc, "%s: connection poisoned \xe2\x80\x94 could not read a pipelined FetchResults reply", method);
  SPARK_LOG_ERROR("%s", tc->error);
}

// The connect algorithm; the caller holds the mutex.
int connect_locked(thrift_client* tc, const thrift_client_settings& s) {
  // A parked reply belongs to the old connection and must not be delivered as an answer from the
  // new one.
  discard_parked(tc);
  tc->host = s.host;
  tc->port = s.port;
  // Each old value is wiped before the new one is stored, since plain assignment could leave the
  // old characters in released memory.
  wipe_opt(&tc->database);
  tc->database = s.database;
  wipe_opt(&tc->uid);
  tc->uid = s.uid;
  wipe_opt(&tc->pwd);
  tc->pwd = s.pwd;
  // TransportMode=https is HTTP with TLS: the connection is made as HTTP with
  // TLS requested, so no path below can open it in clear.
  const bool https = s.transport_mode == THRIFT_TRANSPORT_HTTPS;
  // From here on only BINARY and HTTP need to be told apart. https survives as the pair HTTP and
  // ssl = 1, which is also what thrift_cancel_operation_aside copies for its second connection.
  tc->transport_mode = https ? THRIFT_TRANSPORT_HTTP : s.transport_mode;
  tc->auth_mode = s.auth_mode;
  // The condition groups as (ssl != 0 || https) ? 1 : 0, so ssl = 0 with https still gives 1.
  tc->ssl = s.ssl != 0 || https ? 1 : 0;
  tc->http_path = s.http_path;
  wipe_opt(&tc->access_token);
  tc->access_token = s.access_token;
  tc->socket_timeout = s.socket_timeout;
  tc->login_timeout = s.login_timeout;
  tc->krb = s.krb;
  SPARK_LOG_INFO("Connecting to %s:%d (transport=%d, auth=%d, ssl=%d)", tc->host.c_str(), tc->port, tc->transport_mode,
                 tc->auth_mode, tc->ssl);
  hs2_client* c = tc->client;
  // The TLS files are read and checked before any traffic.
  tc->tls_context = s.tls_context;
  // A context that came with the settings is used as it is, as for the side connection of a
  // cancel. One is built only when TLS is on and none was given, and a failure ends the attempt
  // here.
  if (tc->ssl && !tc->tls_context) {
    std::string error;
    tc->tls_context = zyl::platform::tls_context_create(s.tls, &error);
    if (!tc->tls_context) {
      set_error(tc, "Connection failed: %s", error.c_str());
      SPARK_LOG_ERROR("%s", tc->error);
      return -1;
    }
  }
  c->tls_context = tc->tls_context;
  c->wake_fd = tc->wake_fd;
  // Settings are in seconds, the hs2_client works in milliseconds: 30 becomes 30000. Zero or a
  // negative value becomes -1, not a timeout of zero.
  c->reply_timeout_ms = s.socket_timeout > 0 ? s.socket_timeout * 1000 : -1;
  c->connect_timeout_ms = s.login_timeout > 0 ? s.login_timeout * 1000 : -1;
  c->http_proxy = s.proxy;
  c->http_no_proxy = s.no_proxy;
  c->http_extra_headers = s.http_headers;
  c->http_tls = s.tls;
  const bool http = tc->transport_mode == THRIFT_TRANSPORT_HTTP;
  // These pointers lead into tc's own strings, which do not change while the mutex is held, so
  // they stay valid through the connect calls below.
  const char* host = tc->host.c_str();
  const char* uid = tc->uid ? tc->uid->c_str() : nullptr;
  const char* pwd = tc->pwd ? tc->pwd->c_str() : nullptr;
  int rc;
  // The order of the branches matters. Kerberos comes first whatever the transport. The HTTP
  // branch with a user comes before the one for no authentication, so AUTH_NONE over HTTP with a
  // user still sends Basic credentials, and without a user falls through to a plain hs2_connect.
  if (s.auth_mode == THRIFT_AUTH_KERBEROS) {
    hs2_kerberos krb;
    krb.service = s.krb.service;
    krb.host_fqdn = s.krb.host_fqdn;
    krb.realm = s.krb.realm;
    krb.keytab = s.krb.keytab;
    krb.principal = s.krb.principal;
    rc = hs2_connect_kerberos(c, host, tc->port, http ? HS2_TRANSPORT_HTTP : HS2_TRANSPORT_BINARY, tc->ssl, krb);
  } else if (http && s.auth_mode != THRIFT_AUTH_TOKEN &&
      s.auth_mode != THRIFT_AUTH_OAUTH2 && uid) {
    // HiveServer2's HTTP servlet refuses every request without Basic
    // credentials, whatever its authentication mode, so a configured user
    // goes into that header (the password also travels in OpenSession).
    rc = hs2_connect_with_auth(c, host, tc->port, HS2_TRANSPORT_HTTP, 0, tc->ssl, uid, pwd);
  } else if (s.auth_mode == THRIFT_AUTH_NONE) {
    rc = hs2_connect(c, host, tc->port, http ? HS2_TRANSPORT_HTTP : HS2_TRANSPORT_BINARY, tc->ssl);
  } else if (s.auth_mode == THRIFT_AUTH_TOKEN || s.auth_mode == THRIFT_AUTH_OAUTH2) {
    if (http) {
      // Without a token the attempt stops before any traffic instead of sending a request the
      // server would have to refuse.
      if (!s.access_token) {
        set_error(tc, "HTTP Bearer token auth requested but no access_token available");
        SPARK_LOG_ERROR("%s", tc->error);
        return -1;
      }
      rc = hs2_connect_http_with_bearer(c, host, tc->port, HS2_TRANSPORT_HTTP, tc->ssl, s.access_token->c_str());
    } else {
      rc = hs2_connect(c, host, tc->port, HS2_TRANSPORT_BINARY, tc->ssl);
    }
  } else if (!http) {
    // Reached by the binary modes that authenticate with a user and password; Kerberos, no
    // authentication and tokens have been handled above.
    rc = hs2_connect_with_auth(c, host, tc->port, HS2_TRANSPORT_BINARY, 1, tc->ssl, uid, pwd);
  } else {
    // HTTP with no user configured: there is no name to put into a Basic header, so the connection
    // is made without one.
    rc = hs2_connect(c, host, tc->port, HS2_TRANSPORT_HTTP, tc->ssl);
  }
  // The path is stored on the transport, which is there only once a connect call has succeeded. A
  // failure sets the hs2_client's error, because the common error branch below takes its text from
  // there.
  if (rc == 0 && c->transport && c->transport->type == TRANSPORT_HTTP) {
    rc = transport_set_http_path(c->transport, tc->http_path.c_str());
    if (rc != 0) hs2_set_error(c, "Failed to set the HTTP path");
  }
  if (rc != 0) {
    // The hs2_client may have said "Connection failed: " already.
    const char* e = hs2_get_error(c);
    // 19 is the length of the prefix with its trailing space; comparing exactly that many
    // characters avoids a doubled "Connection failed: ".
    if (std::strncmp(e, "Connection failed: ", 19) == 0)
      set_error(tc, "%s", e);
    else
      set_error(tc, "Connection failed: %s", e);
    SPARK_LOG_ERROR("%s", tc->error);
    return -1;
  }
  tc->connected = true;
  SPARK_LOG_INFO("Connected successfully to %s:%d", tc->host.c_str(), tc->port);
  return 0;
}

// The copy carries the session id and nothing else. Returns null when memory runs out.
hs2_session_handle* copy_session(const hs2_session_handle* s) {
  auto* out = new (std::nothrow) hs2_session_handle;
  if (out) out->id = s->id;
  return out;
}

// The OpenSession algorithm; the caller holds the mutex. Returns the caller's
// copy of the new session.
hs2_session_handle* open_session_locked(thrift_client* tc, const spark_config* config) {
  thrift_log_session_request(config);
  thrift_session_conf conf;
  thrift_build_session_config(config, &conf);
  // keys[i] belongs to values[i]. Both hold pointers into the strings of conf, so conf must stay
  // alive and unchanged until hs2_open_session returns.
  std::vector<const char*> keys, values;
  keys.reserve(conf.size());
  values.reserve(conf.size());
  for (const auto& kv : conf) {
    keys.push_back(kv.first.c_str());
    values.push_back(kv.second.c_str());
  }
  const char* user = tc->uid ? tc->uid->c_str() : nullptr;
  // Over HTTP, and with no authentication, the password travels in OpenSession. Over binary with a
  // user and password it has already been used to connect, so it is not sent again; with Kerberos
  // it is never sent.
  const bool send_password = tc->auth_mode != THRIFT_AUTH_KERBEROS &&
                             (tc->transport_mode != THRIFT_TRANSPORT_BINARY || tc->auth_mode == THRIFT_AUTH_NONE);
  const char* password = send_password && tc->pwd ? tc->pwd->c_str() : nullptr;
  hs2_session_handle* s = hs2_open_session(tc->client, user, password, keys.data(), values.data(),
                                           static_cast<int>(conf.size()));
  if (!s) {
    set_error(tc, "OpenSession failed: %s", hs2_get_error(tc->client));
    SPARK_LOG_ERROR("%s", tc->error);
    return nullptr;
  }
  // The copy is made before tc->session changes. If it fails, the new session is closed on the
  // server and freed, and tc keeps the state it had.
  hs2_session_handle* copy = copy_session(s);
  if (!copy) {
    (void)hs2_close_session(tc->client, s);
    hs2_free_session_handle(s);
    set_error(tc, "OpenSession failed: %s", "out of memory");
    return nullptr;
  }
  hs2_free_session_handle(tc->session);
  // The client keeps this handle and the caller owns the copy, so either can be freed without
  // affecting the other.
  tc->session = s;
  SPARK_LOG_INFO("Session opened successfully");
  return copy;
}

// The fetch methods call this after releasing the mutex, so converting a large batch does not hold
// up other statements on the connection.
ThriftResultSet* convert(thrift_client* tc, hs2_row_set* rs) {
  ThriftResultSet* out = hs2_rowset_to_thrift_result(rs);
  if (!out) set_error(tc, "FetchResults: out of memory while converting the reply");
  return out;
}

// Shared path of the catalog requests. The caller's session only has to be non-null: the request
// uses tc->session, since a reconnect may have replaced the session the caller's copy was made
// from.
template <typename Call>
hs2_operation_handle* catalog_call(thrift_client* tc, const hs2_session_handle* session, const char* method,
                                   Call&& call) {
  if (!usable(tc) || !session) return nullptr;
  hs2_operation_handle* op;
  {
    lock g(tc->mutex);
    if (!tc->session) {
      set_error(tc, "%s: no open session", method);
      return nullptr;
    }
    cf_settle_pipeline(tc, method);
    op = call(tc->client, tc->session);
  }
  if (!op) return nullptr;
  // The caller owns the clone and gives it up through thrift_close_operation or
  // thrift_operation_handle_free. Null is returned when the clone cannot be allocated.
  hs2_operation_handle* copy = thrift_operation_handle_clone(op);
  hs2_free_operation_handle(op);
  return copy;
}

}  // namespace

// Makes no connection yet. Returns null when either allocation fails; a missing wake-up descriptor
// is only logged and the client is returned all the same.
thrift_client* thrift_client_create() {
  auto* tc = new (std::nothrow) thrift_client;
  if (!tc) return nullptr;
  tc->client = hs2_client_create();
  if (!tc->client) {
    delete tc;
    return nullptr;
  }
  tc->wake_fd = zyl::platform::socket_wake_create();
  if (tc->wake_fd < 0) SPARK_LOG_WARN("Thrift client: no wake-up for waits (eventfd failed); SQLCancel acts between replies only");
  SPARK_LOG_DEBUG("Thrift client created: %p", static_cast<void*>(tc));
  return tc;
}

// Takes no lock, because the mutex is destroyed along with the client: no other thread may still
// be using tc.
void thrift_client_destroy(thrift_client* tc) {
  if (!tc) return;
  if (tc->client && tc->session) {
    if (hs2_is_connected(tc->client)) {
      // Replies arrive in the order of the requests, so an outstanding FetchResults reply has to
      // be read first or it would stand in front of the one to CloseSession. The result of the
      // close is ignored, as the client goes away regardless.
      if (tc->client->fetch_pending) (void)hs2_fetch_results_drain(tc->client);
      (void)hs2_close_session(tc->client, tc->session);
    }
  }
  hs2_free_session_handle(tc->session);
  tc->session = nullptr;
  hs2_client_destroy(tc->client);
  tc->client = nullptr;
  hs2_free_row_set(tc->parked_reply);
  tc->parked_reply = nullptr;
  wipe_opt(&tc->pwd);
  wipe_opt(&tc->access_token);
  wipe_opt(&tc->uid);
  wipe_opt(&tc->database);
  // Closed after hs2_client_destroy, since connect_locked gave the hs2_client the same descriptor.
  zyl::platform::socket_wake_close(tc->wake_fd);
  SPARK_LOG_DEBUG("Thrift client destroyed: %p", static_cast<void*>(tc));
  delete tc;
}

// Reads the settings before taking the mutex, so the lock covers only the connection work. No
// session is opened; that is thrift_open_session's part.
int thrift_connect(thrift_client* tc, const spark_config* config) {
  if (!usable(tc) || !config) return -1;
  thrift_client_settings s;
  thrift_read_settings(config, &s);
  if (!s.has_host) {
    set_error(tc, "Connection failed: %s", "no host configured");
    return -1;
  }
  lock g(tc->mutex);
  return connect_locked(tc, s);
}

// Must not take the mutex: the thread to be woken holds it while it waits for a reply, so locking
// here would block until that wait had ended.
void thrift_client_wake(thrift_client* tc) {
  if (tc) zyl::platform::socket_wake_signal(tc->wake_fd);
}

// Sends nothing, not even CloseSession, because a new reply could not be told from the unread
// bytes. tc->session stays set until a later close, reconnect or destroy frees it.
void thrift_abandon_connection(thrift_client* tc) {
  if (!usable(tc)) return;
  lock g(tc->mutex);
  if (!hs2_is_connected(tc->client)) return;
  SPARK_LOG_WARN("Giving up the connection to %s:%d: a reply was left unread, so its byte stream cannot be used again",
                 tc->host.c_str(), tc->port);
  hs2_disconnect(tc->client);
  discard_parked(tc);
  tc->connected = false;
}

// Cancels over a second, short-lived client, so the request does not have to share the byte stream
// of the main connection. The mutex of tc is held only while the settings are copied, never during
// network traffic, and the calling thread must not hold it already.
int thrift_cancel_operation_aside(thrift_client* tc, const hs2_operation_handle* operation, int timeout_ms) {
  if (!usable(tc) || !operation) return -1;
  thrift_client_settings s;
  {
    lock g(tc->mutex);
    s.has_host = !tc->host.empty();
    s.host = tc->host;
    s.port = tc->port;
    s.uid = tc->uid;
    s.pwd = tc->pwd;
    s.access_token = tc->access_token;
    s.transport_mode = tc->transport_mode;
    s.auth_mode = tc->auth_mode;
    s.ssl = tc->ssl;
    // Reusing the context means that the TLS files are not read again.
    s.tls_context = tc->tls_context;
    s.http_path = tc->http_path;
    s.proxy = tc->client->http_proxy;
    s.no_proxy = tc->client->http_no_proxy;
    s.http_headers = tc->client->http_extra_headers;
    s.tls = tc->client->http_tls;
    s.krb = tc->krb;
  }
  // Rounds up to whole seconds: 1500 ms gives (1500 + 999) / 1000 = 2, and 1 ms gives 1 instead of
  // 0, which would turn the limit off. The scope below applies the exact time in microseconds.
  const int seconds = timeout_ms > 0 ? (timeout_ms + 999) / 1000 : 0;
  s.socket_timeout = seconds;
  s.login_timeout = seconds;
  thrift_client* side = thrift_client_create();
  if (!side) return -1;
  // Becomes 0 when either the cancel or the close succeeds; a failed close does not undo a
  // successful cancel.
  int rc = -1;
  {
    // Not stopped by the cancel flag that asked for this.
    rpc_wait_scope scope(rpc_wait_scope::detached, rpc_now_us() + static_cast<int64_t>(timeout_ms) * 1000);
    // Nobody else knows this client, so the lock is never contended; it is taken because
    // connect_locked requires it.
    lock g(side->mutex);
    if (connect_locked(side, s) == 0) {
      rc = hs2_cancel_operation(side->client, operation);
      if (rc != 0) SPARK_LOG_WARN("CancelOperation over a separate connection failed: %s", hs2_get_error(side->client));
      // A server that streams the result from FetchResults counts the
      // operation as finished and ignores the cancel; closing it stops the
      // work. The result cannot be read any more in either case.
      if (hs2_is_connected(side->client) && hs2_close_operation(side->client, operation) == 0) rc = 0;
    } else {
      SPARK_LOG_WARN("CancelOperation: no separate connection could be opened: %s", side->error);
    }
  }
  if (rc == 0) SPARK_LOG_INFO("CancelOperation sent over a separate connection");
  // Runs after the block above has released side->mutex, since destroying a locked mutex is
  // undefined. The side client opened no session, so there is none to close.
  thrift_client_destroy(side);
  return rc;
}

// Drops the connection without sending CloseSession, and leaves the handle in tc->session.
int thrift_disconnect(thrift_client* tc) {
  if (!usable(tc)) return -1;
  {
    lock g(tc->mutex);
    hs2_disconnect(tc->client);
    discard_parked(tc);
    tc->connected = false;
  }
  SPARK_LOG_INFO("Disconnected from server");
  return 0;
}

bool thrift_is_connected(thrift_client* tc) {
  if (!usable(tc)) return false;
  lock g(tc->mutex);
  // Asks the hs2_client and not tc->connected, which only records what the methods here did. The
  // call can wait, as a running request holds the mutex.
  return hs2_is_connected(tc->client);
}

hs2_session_handle* thrift_open_session(thrift_client* tc, const spark_config* config) {
  if (!usable(tc) || !config) return nullptr;
  lock g(tc->mutex);
  if (!tc->connected || !hs2_is_connected(tc->client)) {
    set_error(tc, "OpenSession failed: %s", "not connected");
    return nullptr;
  }
  return open_session_locked(tc, config);
}

// Closes the client's current session whichever handle is passed. The stored handle is freed even
// when the request fails, so a second call returns -1; the caller's own copy remains the caller's
// to free.
int thrift_close_session(thrift_client* tc, const hs2_session_handle* session) {
  if (!usable(tc) || !session) return -1;
  SPARK_LOG_DEBUG("Closing session");
  lock g(tc->mutex);
  if (!tc->session) return -1;
  cf_settle_pipeline(tc, "CloseSession");
  int rc = hs2_close_session(tc->client, tc->session);
  hs2_free_session_handle(tc->session);
  tc->session = nullptr;
  return rc;
}

int thrift_get_info(thrift_client* tc, const hs2_session_handle* session, int32_t info_type, std::string* out) {
  if (!usable(tc) || !session || !out) return -1;
  lock g(tc->mutex);
  cf_settle_pipeline(tc, "GetInfo");
  // Passes on the caller's session handle, unlike the statement and catalog requests, which use
  // tc->session.
  if (hs2_get_info(tc->client, session, info_type, out) != 0) {
    set_error(tc, "GetInfo failed: %s", hs2_get_error(tc->client));
    return -1;
  }
  return 0;
}

// Holds the mutex from closing the old session until the new one is open, so no other thread can
// meet a fresh connection without a session. *out_session is null on every failure.
int thrift_reconnect_atomic(thrift_client* tc, const spark_config* config, hs2_session_handle** out_session) {
  if (out_session) *out_session = nullptr;
  if (!usable(tc) || !config || !out_session) return -1;
  thrift_client_settings s;
  thrift_read_settings(config, &s);
  // A unique_lock, so that the failure paths can release the mutex before they log.
  std::unique_lock<std::mutex> g(tc->mutex);
  if (tc->session) {
    if (hs2_is_connected(tc->client)) {
      if (tc->client->fetch_pending) (void)hs2_fetch_results_drain(tc->client);
      (void)hs2_close_session(tc->client, tc->session);
    }
    hs2_free_session_handle(tc->session);
    tc->session = nullptr;
  }
  hs2_disconnect(tc->client);
  discard_parked(tc);
  tc->connected = false;
  // connect_locked reports its own failures; the missing host is reported here because the short
  // circuit then skips that call.
  if (!s.has_host || connect_locked(tc, s) != 0) {
    if (!s.has_host) set_error(tc, "Connection failed: %s", "no host configured");
    g.unlock();
    SPARK_LOG_ERROR("Reconnect: transport could not be re-established");
    return -1;
  }
  hs2_session_handle* copy = open_session_locked(tc, config);
  if (!copy) {
    // A connection without a session is dropped, so a failed reconnect leaves the client plainly
    // disconnected and not half ready.
    hs2_disconnect(tc->client);
    tc->connected = false;
    g.unlock();
    SPARK_LOG_ERROR("Reconnect: session could not be re-opened");
    return -1;
  }
  *out_session = copy;
  return 0;
}

hs2_operation_handle* thrift_execute_statement(thrift_client* tc, const hs2_session_handle* session,
                                               const char* statement, bool run_async) {
  if (!usable(tc) || !session || !statement) return nullptr;
  // Logs at most the first 100 bytes of the statement: one of 150 is cut to 100 and marked with
  // "...", one of exactly 100 appears whole.
  SPARK_LOG_DEBUG("Executing SQL: %.100s%s", statement, std::strlen(statement) > 100 ? "..." : "");
  hs2_operation_handle* op;
  {
    lock g(tc->mutex);
    if (!tc->session) {
      set_error(tc, "ExecuteStatement failed: %s", "no open session");
      SPARK_LOG_ERROR("%s", tc->error);
      return nullptr;
    }
    cf_settle_pipeline(tc, "ExecuteStatement");
    op = hs2_execute_statement(tc->client, tc->session, statement, run_async, 0);
    if (!op) {
      set_error(tc, "ExecuteStatement failed: %s", hs2_get_error(tc->client));
      // A server message can repeat parts of the statement or its data, so the log may get a
      // neutral text; tc->error keeps the full message for the caller.
      SPARK_LOG_ERROR("%s", spark_log_server_text_withheld() ? "ExecuteStatement failed (server message not logged)" : tc->error);
      return nullptr;
    }
  }
  hs2_operation_handle* copy = thrift_operation_handle_clone(op);
  hs2_free_operation_handle(op);
  return copy;
}

int thrift_get_operation_status(thrift_client* tc, const hs2_operation_handle* operation, int32_t* state) {
  if (!usable(tc) || !operation || !state) return -1;
  lock g(tc->mutex);
  cf_settle_pipeline(tc, "GetOperationStatus");
  // The reply goes into a local first, so *state is untouched on failure. Values outside 0 to 8
  // are reported as HS2_OP_UNKNOWN: a 9 never reaches the caller.
  int32_t st = 0;
  if (hs2_get_operation_status(tc->client, operation, &st) != 0) return -1;
  *state = st >= 0 && st <= 8 ? st : HS2_OP_UNKNOWN;
  return 0;
}

// Uses the shared connection, so it waits for a running request to release the mutex and for any
// outstanding reply. thrift_cancel_operation_aside sends the cancel over a connection of its own.
int thrift_cancel_operation(thrift_client* tc, const hs2_operation_handle* operation) {
  if (!usable(tc) || !operation) return -1;
  SPARK_LOG_DEBUG("Cancelling operation");
  lock g(tc->mutex);
  cf_settle_pipeline(tc, "CancelOperation");
  return hs2_cancel_operation(tc->client, operation);
}

// Takes ownership of operation: a non-null handle is freed on every path, also when the client is
// unusable or the server reports an error, so the caller must not use it again.
int thrift_close_operation(thrift_client* tc, hs2_operation_handle* operation) {
  if (!operation) return -1;
  if (!usable(tc)) {
    thrift_operation_handle_free(operation);
    return -1;
  }
  SPARK_LOG_DEBUG("Closing operation");
  int rc;
  {
    lock g(tc->mutex);
    cf_settle_pipeline(tc, "CloseOperation");
    rc = hs2_close_operation(tc->client, operation);
  }
  thrift_operation_handle_free(operation);
  return rc;
}

// Like a statement, a catalog request yields an operation handle: its rows come through the fetch
// methods and it ends with thrift_close_operation.
hs2_operation_handle* thrift_get_catalogs(thrift_client* tc, const hs2_session_handle* session) {
  return catalog_call(tc, session, "GetCatalogs",
                      [](hs2_client* c, const hs2_session_handle* s) { return hs2_get_catalogs(c, s); });
}

hs2_operation_handle* thrift_get_schemas(thrift_client* tc, const hs2_session_handle* session, const char* catalog,
                                         const char* schema) {
  // Capturing by reference is enough, as catalog_call runs the lambda before it returns and does
  // not keep it.
  return catalog_call(tc, session, "GetSchemas", [&](hs2_client* c, const hs2_session_handle* s) {
    return hs2_get_schemas(c, s, catalog, schema);
  });
}

hs2_operation_handle* thrift_get_tables(thrift_client* tc, const hs2_session_handle* session, const char* catalog,
                                        const char* schema, const char* table, const char* const* types,
                                        int type_count) {
  return catalog_call(tc, session, "GetTables", [&](hs2_client* c, const hs2_session_handle* s) {
    return hs2_get_tables(c, s, catalog, schema, table, types, type_count);
  });
}

hs2_operation_handle* thrift_get_columns(thrift_client* tc, const hs2_session_handle* session, const char* catalog,
                                         const char* schema, const char* table, const char* column) {
  return catalog_call(tc, session, "GetColumns", [&](hs2_client* c, const hs2_session_handle* s) {
    return hs2_get_columns(c, s, catalog, schema, table, column);
  });
}

hs2_operation_handle* thrift_get_table_types(thrift_client* tc, const hs2_session_handle* session) {
  return catalog_call(tc, session, "GetTableTypes",
                      [](hs2_client* c, const hs2_session_handle* s) { return hs2_get_table_types(c, s); });
}

hs2_operation_handle* thrift_get_type_info(thrift_client* tc, const hs2_session_handle* session) {
  return catalog_call(tc, session, "GetTypeInfo",
                      [](hs2_client* c, const hs2_session_handle* s) { return hs2_get_type_info(c, s); });
}

namespace {

// Settles the pipeline, then sends FetchResults and reads its reply; the
// caller holds the mutex.
hs2_row_set* fetch_locked(thrift_client* tc, const hs2_operation_handle* operation, int32_t orientation,
                          int64_t max_rows) {
  SPARK_LOG_DEBUG("Fetching results (orientation=%d, max_rows=%lld)", orientation, static_cast<long long>(max_rows));
  // The outstanding reply comes first on the connection, so it must be read before this request's
  // own, or the rows of another statement would be returned here.
  cf_settle_pipeline(tc, "FetchResults");
  hs2_row_set* rs = hs2_fetch_results(tc->client, operation, orientation, max_rows);
  if (!rs) SPARK_LOG_ERROR("hs2_fetch_results returned NULL: %s", hs2_get_error(tc->client));
  return rs;
}

}  // namespace

ThriftResultSet* thrift_fetch_results(thrift_client* tc, const hs2_operation_handle* operation, int32_t orientation,
                                      int64_t max_rows) {
  if (!usable(tc) || !operation) return nullptr;
  hs2_row_set* rs;
  {
    lock g(tc->mutex);
    rs = fetch_locked(tc, operation, orientation, max_rows);
    if (!rs) return nullptr;
  }
  return convert(tc, rs);
}

// Only sends. The reply stays outstanding until thrift_fetch_results_recv takes it, a drain
// discards it, or another request parks it.
int thrift_fetch_results_send(thrift_client* tc, const hs2_operation_handle* operation, int32_t orientation,
                              int64_t max_rows) {
  if (!usable(tc) || !operation) return -1;
  SPARK_LOG_DEBUG("Fetch results SEND (orientation=%d, max_rows=%lld)", orientation, static_cast<long long>(max_rows));
  lock g(tc->mutex);
  return hs2_fetch_results_send(tc->client, operation, orientation, max_rows);
}

namespace {

// The reply of the request sent ahead; the caller holds the mutex.
hs2_row_set* recv_locked(thrift_client* tc, int64_t max_rows) {
  // The order matters: once a reply has been parked or lost, none is left on the connection, and
  // reading there would wait for something that will not come. No operation is passed, so only the
  // statement that sent the request may collect.
  if (tc->parked_reply) {
    zyl_dbg("thrift_fetch_results_recv: delivering a parked pipelined reply");
    hs2_row_set* rs = tc->parked_reply;
    tc->parked_reply = nullptr;
    return rs;
  }
  if (tc->pipeline_poisoned) {
    // Cleared as it is reported, so the loss is told once and later fetches are not affected.
    tc->pipeline_poisoned = false;
    set_error(tc,
              "FetchResults: the pipelined reply for this result set could not be read while another request used "
              "the connection");
    SPARK_LOG_ERROR("%s", tc->error);
    return nullptr;
  }
  hs2_row_set* rs = hs2_fetch_results_recv(tc->client, max_rows);
  if (!rs) SPARK_LOG_ERROR("hs2_fetch_results_recv returned NULL: %s", hs2_get_error(tc->client));
  return rs;
}

// A reply of rows that fills its batch (or says more follow), so that the
// next request will most likely bring rows too; or one of Arrow batches,
// whose result ends only with an empty reply, so the next request is needed
// in any case (Kyuubi's replies say no more rows follow throughout).
bool full_inline_batch(const hs2_row_set* rs, int64_t full_rows) {
  if (!rs->arrow_batches.empty()) return rs->links.empty();
  // With full_rows = 1000, a reply of 1000 rows counts, and so does one of 400 that announces
  // more; 400 rows without that, or 0 rows in any case, do not. A reply with links never counts,
  // here or in the Arrow case.
  return rs->row_count > 0 && (rs->row_count >= full_rows || rs->has_more_rows) && rs->links.empty();
}

}  // namespace

ThriftResultSet* thrift_fetch_results_recv(thrift_client* tc, int64_t max_rows) {
  if (!usable(tc)) return nullptr;
  hs2_row_set* rs;
  {
    lock g(tc->mutex);
    rs = recv_locked(tc, max_rows);
    if (!rs) return nullptr;
  }
  return convert(tc, rs);
}

// With collect, takes the reply to the request sent ahead; otherwise sends a request and waits for
// it. When *ahead comes back true, the next call must pass collect = true to pick up the reply
// already on its way.
ThriftResultSet* thrift_fetch_batch(thrift_client* tc, const hs2_operation_handle* operation, bool collect,
                                    int64_t max_rows, int64_t full_rows, bool* ahead) {
  if (ahead) *ahead = false;
  if (!usable(tc) || !operation) return nullptr;
  hs2_row_set* rs;
  {
    lock g(tc->mutex);
    rs = collect ? recv_locked(tc, max_rows) : fetch_locked(tc, operation, 0, max_rows);
    if (!rs) return nullptr;
    // There is one place for a parked reply and one poisoned mark per connection, so nothing is
    // sent ahead while either is in use or a reply is outstanding.
    if (ahead && full_inline_batch(rs, full_rows) && !tc->client->fetch_pending && !tc->parked_reply &&
        !tc->pipeline_poisoned) {
      // A failure here does not spoil the batch already read: *ahead stays false and rs is still
      // returned.
      if (hs2_fetch_results_send(tc->client, operation, 0, max_rows) == 0) {
        *ahead = true;
      } else {
        SPARK_LOG_DEBUG("FetchResults: could not send the next request ahead (%s); it will be sent on demand",
                        hs2_get_error(tc->client));
      }
    }
  }
  // The next request is already out, so the server can work on it during the conversion. If the
  // conversion fails, null is returned although *ahead may be true.
  return convert(tc, rs);
}

bool thrift_fetch_is_pending(thrift_client* tc) {
  if (!usable(tc)) return false;
  lock g(tc->mutex);
  // A parked or lost reply counts as pending too: its owner still has to receive or drain it, even
  // though nothing is left to read from the connection.
  return tc->client->fetch_pending || tc->parked_reply != nullptr || tc->pipeline_poisoned;
}

int thrift_fetch_results_drain(thrift_client* tc) {
  if (!usable(tc)) return -1;
  lock g(tc->mutex);
  hs2_free_row_set(tc->parked_reply);
  tc->parked_reply = nullptr;
  // Remembered before the mark is cleared, so a reply lost earlier still makes this call return
  // -1, just once.
  const bool poisoned = tc->pipeline_poisoned;
  tc->pipeline_poisoned = false;
  const int rc = hs2_fetch_results_drain(tc->client);
  return rc != 0 || poisoned ? -1 : 0;
}

column_desc* thrift_get_result_metadata(thrift_client* tc, const hs2_operation_handle* operation, int32_t* count,
                                        bool* no_columns) {
  // Both outputs are set before the checks, so they hold defined values on every failure.
  if (count) *count = 0;
  if (no_columns) *no_columns = false;
  if (!usable(tc) || !operation || !count) return nullptr;
  SPARK_LOG_DEBUG("Getting result metadata");
  hs2_table_schema* schema;
  {
    lock g(tc->mutex);
    cf_settle_pipeline(tc, "GetResultSetMetadata");
    schema = hs2_get_result_metadata(tc->client, operation);
    if (!schema) {
      // The server's own report of an error status is kept.
      const char* why = hs2_get_error(tc->client);
      // 29 is the length of the prefix with its trailing space. Any other failure gets the general
      // text with "NULL".
      if (std::strncmp(why, "GetResultSetMetadata failed: ", 29) == 0) {
        set_error(tc, "%s", why);
      } else {
        set_error(tc, "GetResultSetMetadata returned %s schema", "NULL");
      }
      return nullptr;
    }
    if (!schema->present) {
      set_error(tc, "GetResultSetMetadata returned %s schema", "no");
      hs2_free_table_schema(schema);
      return nullptr;
    }
    if (schema->columns.empty()) {
      // Tells a reply without columns apart from a failed request: both return null, but only this
      // one sets *no_columns.
      if (no_columns) *no_columns = true;
      set_error(tc, "GetResultSetMetadata returned %s schema", "empty");
      hs2_free_table_schema(schema);
      return nullptr;
    }
  }
  column_desc* out = hs2_schema_to_column_desc(schema);
  // The column count must be read before the schema is freed; *count stays 0 if the conversion
  // failed.
  const int32_t n = static_cast<int32_t>(schema->columns.size());
  hs2_free_table_schema(schema);
  if (!out) return nullptr;
  *count = n;
  return out;
}

// Takes no mutex and returns a pointer into the client's own buffer, so a caller that needs the
// text later must copy it before the next failure or the destroy.
const char* thrift_get_last_error(const thrift_client* tc) {
  if (!tc) return "Invalid client";
  if (!tc->client) return "Invalid internal state";
  if (tc->error[0]) return tc->error;
  return hs2_get_error(tc->client);
}

const char* thrift_get_server_state(const thrift_client* tc) {
  if (!tc || !tc->client) return "";
  // Follows the same choice as thrift_get_last_error, so that state and text belong to the same
  // failure; the state may be empty even when there is a text.
  if (tc->error[0]) return tc->server_state;
  return hs2_state(tc->client);
}

hs2_session_handle* thrift_session_handle_clone(const hs2_session_handle* session) {
  return session ? copy_session(session) : nullptr;
}

void thrift_session_handle_free(hs2_session_handle* session) { hs2_free_session_handle(session); }

hs2_operation_handle* thrift_operation_handle_clone(const hs2_operation_handle* operation) {
  if (!operation) return nullptr;
  // Copies the whole handle through its copy constructor, where copy_session takes over the id
  // alone. Returns null when memory runs out.
  return new (std::nothrow) hs2_operation_handle(*operation);
}

void thrift_operation_handle_free(hs2_operation_handle* operation) { hs2_free_operation_handle(operation); }
