// The per-connection HiveServer2 client facade. It owns one hs2_client,
// serialises every call on it with one mutex, chooses transport and
// authentication from the connection's configuration, opens the session with
// the configuration map that selects the result format, and arbitrates the one
// pipelined FetchResults reply that may be outstanding on the connection while
// other statements use it.
//
// Unless stated otherwise, functions return 0 or a new record on success and
// -1 or null on failure, and refuse a null client and null required
// arguments. The caller owns every handle, result set and descriptor array
// returned and frees it with the matching function.
//
// Lock order: connection and statement mutexes are taken before the facade
// mutex; the log mutex is taken inside it.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/tls.h"
#include "thrift/hs2_types.h"
#include "thrift/thrift_result.h"

// Only declared here, so that this header can be included together with the
// configuration header, whose transport-mode names clash with the transport's.
struct hs2_client;
struct hs2_row_set;
struct spark_config;

// The Kerberos settings of a connection (KrbServiceName, KrbHostFQDN,
// KrbRealm, KrbKeytab, KrbPrincipal).
struct thrift_kerberos {
  std::string service = "hive";
  std::string host_fqdn;
  std::string realm;
  std::string keytab;
  std::string principal;
};

struct thrift_client {
  hs2_client* client = nullptr;
  bool connected = false;
  hs2_session_handle* session = nullptr;
  std::string host;
  int32_t port = 10000;
  int32_t transport_mode = 0;
  int32_t auth_mode = 0;
  uint8_t ssl = 0;
  // The TLS context of this connection, kept for the connections made aside
  // (CancelOperation).
  zyl::platform::tls_context_ptr tls_context;
  std::optional<std::string> database;
  std::optional<std::string> uid;
  std::optional<std::string> pwd;  // secret; wiped when replaced or destroyed
  std::string http_path;
  std::optional<std::string> access_token;  // secret; for a connection of its own to cancel on
  thrift_kerberos krb;
  int32_t socket_timeout = 300;
  int32_t login_timeout = 0;
  // Signalled by thrift_client_wake to stop a wait for a reply (rpc_wait.h).
  int wake_fd = -1;
  char error[1024] = {};
  // The server's SQLSTATE for `error` (see thrift_get_server_state).
  char server_state[6] = {};
  // A FetchResults reply collected on behalf of the statement that sent it.
  hs2_row_set* parked_reply = nullptr;
  // Set when such a reply could not be read.
  bool pipeline_poisoned = false;
  // Held around every call into the hs2_client.
  std::mutex mutex;
};

thrift_client* thrift_client_create();
// Closes a held session (result ignored), closes the transport and frees
// everything. No other thread may use the client at this point.
void thrift_client_destroy(thrift_client* client);

int thrift_connect(thrift_client* client, const spark_config* config);
// Wakes the thread waiting for a reply on this client, so that it looks at its
// cancel flag; safe from any thread without the mutex.
void thrift_client_wake(thrift_client* client);
// Gives the connection up after a wait for a reply was abandoned: the
// transport is closed (the reply is never read), so the connection counts as
// lost and is never parked in the pool.
void thrift_abandon_connection(thrift_client* client);
// Sends CancelOperation, then CloseOperation, for operation over a
// connection of its own (same server, transport and credentials, no
// session), bounded by timeout_ms, for a server that is still busy with this
// connection's request and would read them only once that request is done.
// A server that produces the rows inside FetchResults reports such an
// operation finished and ignores the cancel; the close stops its work.
int thrift_cancel_operation_aside(thrift_client* client, const hs2_operation_handle* operation, int timeout_ms);
int thrift_disconnect(thrift_client* client);
bool thrift_is_connected(thrift_client* client);

// Opens a session; the facade keeps the full session record and returns a new
// handle (guid and secret) owned by the caller.
hs2_session_handle* thrift_open_session(thrift_client* client, const spark_config* config);
// Closes the facade's own session (session must be non-null but is not the one
// used). Returns the CloseSession result.
int thrift_close_session(thrift_client* client, const hs2_session_handle* session);
// GetInfo of a text answer on the session: 0 with the text, or -1 (reason in
// thrift_get_last_error).
int thrift_get_info(thrift_client* client, const hs2_session_handle* session, int32_t info_type, std::string* out);
// Closes session and transport and opens both again in one critical section.
// *out_session is set to null first, and to the new caller handle on success.
int thrift_reconnect_atomic(thrift_client* client, const spark_config* config, hs2_session_handle** out_session);

hs2_operation_handle* thrift_execute_statement(thrift_client* client, const hs2_session_handle* session,
                                               const char* statement, bool run_async);
// Stores the operation state: 0 to 8 unchanged, any other value 6.
int thrift_get_operation_status(thrift_client* client, const hs2_operation_handle* operation, int32_t* state);
int thrift_cancel_operation(thrift_client* client, const hs2_operation_handle* operation);
// Frees operation whatever the result.
int thrift_close_operation(thrift_client* client, hs2_operation_handle* operation);

hs2_operation_handle* thrift_get_catalogs(thrift_client* client, const hs2_session_handle* session);
hs2_operation_handle* thrift_get_schemas(thrift_client* client, const hs2_session_handle* session,
                                         const char* catalog, const char* schema);
hs2_operation_handle* thrift_get_tables(thrift_client* client, const hs2_session_handle* session,
                                        const char* catalog, const char* schema, const char* table,
                                        const char* const* types, int type_count);
hs2_operation_handle* thrift_get_columns(thrift_client* client, const hs2_session_handle* session,
                                         const char* catalog, const char* schema, const char* table,
                                         const char* column);
hs2_operation_handle* thrift_get_table_types(thrift_client* client, const hs2_session_handle* session);
hs2_operation_handle* thrift_get_type_info(thrift_client* client, const hs2_session_handle* session);

// Settles the pipeline, sends FetchResults and returns the converted reply.
ThriftResultSet* thrift_fetch_results(thrift_client* client, const hs2_operation_handle* operation,
                                      int32_t orientation, int64_t max_rows);
// Sends FetchResults ahead without reading its reply; refused while any
// request is pending.
int thrift_fetch_results_send(thrift_client* client, const hs2_operation_handle* operation, int32_t orientation,
                              int64_t max_rows);
// Delivers the reply of a request sent ahead: a parked reply first, else the
// failure recorded by a poisoned collection, else the pending reply itself.
ThriftResultSet* thrift_fetch_results_recv(thrift_client* client, int64_t max_rows);
// FetchResults of the next rows for a result read batch by batch: with
// `collect` the reply of the request sent ahead (as thrift_fetch_results_recv),
// else the pipeline is settled and a request sent and read. With `ahead`
// non-null, a reply of at least full_rows rows (or one that says more
// follow) while nothing else is outstanding on the connection has the
// request for the following batch (max_rows) sent before this reply is
// converted, so that the server produces it while the caller converts and
// delivers this one; *ahead tells whether it went out (the caller then owns
// the outstanding reply).
ThriftResultSet* thrift_fetch_batch(thrift_client* client, const hs2_operation_handle* operation, bool collect,
                                    int64_t max_rows, int64_t full_rows, bool* ahead);
// A request pending, a reply parked, or the poisoned mark set.
bool thrift_fetch_is_pending(thrift_client* client);
// Discards a parked reply, the poisoned mark and a pending reply. -1 when the
// drain failed or the poisoned mark had been set.
int thrift_fetch_results_drain(thrift_client* client);

// The result columns of an operation; *count is set (0 on failure).
// *no_columns (when given) tells a reply whose schema has no columns (a
// statement without a result) from a failure.
column_desc* thrift_get_result_metadata(thrift_client* client, const hs2_operation_handle* operation,
                                        int32_t* count, bool* no_columns = nullptr);

// The facade's error text when not empty, else the hs2_client's.
const char* thrift_get_last_error(const thrift_client* client);

// The SQLSTATE the server reported with the error thrift_get_last_error
// gives: its TStatus.sqlState or the failed operation's, "28000" when it
// refused the credentials (SASL BAD/ERROR, HTTP 401 or 403); "" when the
// error is not the server's own.
const char* thrift_get_server_state(const thrift_client* client);

hs2_session_handle* thrift_session_handle_clone(const hs2_session_handle* session);
void thrift_session_handle_free(hs2_session_handle* session);
hs2_operation_handle* thrift_operation_handle_clone(const hs2_operation_handle* operation);
void thrift_operation_handle_free(hs2_operation_handle* operation);

// The OpenSession configuration map for a configuration, entries in the order
// they are sent.
using thrift_session_conf = std::vector<std::pair<std::string, std::string>>;
void thrift_build_session_config(const spark_config* config, thrift_session_conf* out);
