// The HiveServer2 TCLIService client: builds the transport stack, numbers
// its calls, writes each request struct and decodes each reply into small
// records. Callers serialise all use of one client.
#pragma once

#include <cstdint>
#include <string>

#include "thrift/hs2_types.h"
#include "thrift/protocol.h"
#include "thrift/transport.h"

constexpr int HS2_DEFAULT_PORT = 10000;

// Transport modes as configured: binary socket, HTTP, HTTPS.
enum hs2_transport_mode : int32_t {
    HS2_TRANSPORT_BINARY = 0,
    HS2_TRANSPORT_HTTP = 1,
    HS2_TRANSPORT_HTTPS = 2
};

struct hs2_client {
    ::transport* transport = nullptr;
    ::protocol* protocol = nullptr;
    int32_t seq_id = 0;
    int32_t server_protocol_version = 0;
    bool fetch_pending = false;
    int32_t pending_seq_id = 0;
    hs2_status last_status;
    // Pause between two polls of a launching Kyuubi engine, and the most polls.
    int32_t launch_poll_interval_ms = 100;
    int32_t launch_max_polls = 1200;
    // An error state reported without the error's text is asked again this
    // many times, this far apart, for the text (see hs2_get_operation_status).
    int32_t error_report_polls = 20;
    int32_t error_report_interval_ms = 10;
    // Given to every transport this client makes: the wake-up another thread
    // signals to stop a wait (not owned), the longest the server may stay
    // silent during a reply and the connect time-out, in ms (0: the
    // transport's defaults; a connect time-out of -1: no limit).
    int32_t wake_fd = -1;
    // The trust settings of the TLS connections this client makes (null: the
    // system's trust store, verified).
    zyl::platform::tls_context_ptr tls_context;
    int32_t reply_timeout_ms = 0;
    int32_t connect_timeout_ms = 0;
    // Given to every HTTP transport this client makes: the configured proxy
    // (no host: the environment's), the hosts reached without it, and the
    // extra headers of every request.
    http_exchange_proxy http_proxy;
    std::string http_no_proxy;
    std::vector<std::pair<std::string, std::string>> http_extra_headers;
    // The TLS settings again, for an HTTPS exchange that runs on libcurl
    // (ZYL_HTTP_EXCHANGE=libcurl), which cannot take tls_context.
    zyl::platform::tls_options http_tls;
    // Set by the last GetOperationStatus reply: error state, no errorMessage.
    bool error_without_report = false;
    // The errorMessage of the last GetOperationStatus reply in error state.
    std::string error_report;
    char error[1024] = {};
    // The SQLSTATE the server reported with the error in `error` (its
    // TStatus.sqlState or the operation's sqlState), "28000" when it refused
    // the credentials; empty when the error is not the server's own.
    char server_state[6] = {};
};

hs2_client* hs2_client_create();
void hs2_client_destroy(hs2_client* c);

int hs2_connect(hs2_client* c, const char* host, int port, int transport_mode, int use_ssl);
// SASL PLAIN on the binary transport. In HTTP mode the credentials go in an
// "Authorization: Basic" header of every request, as HiveServer2's HTTP
// servlet requires.
int hs2_connect_with_auth(hs2_client* c, const char* host, int port, int transport_mode,
                          int use_sasl, int use_ssl, const char* user, const char* password);
// Kerberos: SASL GSSAPI on the binary transport, SPNEGO on HTTP. The
// service principal is "<service>/<host>@<realm>" (no realm: the default
// realm of krb5.conf), the host being host_fqdn or, when that is empty or
// "_HOST", the connection's host canonicalised. Credentials: the user's
// ticket cache, or keytab and principal when both are set.
struct hs2_kerberos {
    std::string service = "hive";
    std::string host_fqdn;
    std::string realm;
    std::string keytab;
    std::string principal;
};
// The service principal the settings name for a connection to host.
std::string hs2_kerberos_service_principal(const hs2_kerberos& krb, const char* host);
int hs2_connect_kerberos(hs2_client* c, const char* host, int port, int transport_mode, int use_ssl,
                         const hs2_kerberos& krb);
int hs2_connect_http_with_bearer(hs2_client* c, const char* host, int port, int transport_mode,
                                 int use_ssl, const char* token);
int hs2_disconnect(hs2_client* c);
bool hs2_is_connected(const hs2_client* c);

// On an HTTP connection without an Authorization header, user and password
// also become its Basic header (for this and every later request).
hs2_session_handle* hs2_open_session(hs2_client* c, const char* user, const char* password,
                                     const char* const* keys, const char* const* values, int count);
int hs2_close_session(hs2_client* c, const hs2_session_handle* session);
// GetInfo of a text answer (info_type a TGetInfoType, e.g. 18 for the DBMS
// version): 0 with the text in *out, or -1 with the reason in the error.
int hs2_get_info(hs2_client* c, const hs2_session_handle* session, int32_t info_type, std::string* out);
hs2_operation_handle* hs2_execute_statement(hs2_client* c, const hs2_session_handle* session,
                                            const char* statement, bool run_async,
                                            int64_t query_timeout_seconds);
int hs2_get_operation_status(hs2_client* c, const hs2_operation_handle* operation, int32_t* state);
int hs2_close_operation(hs2_client* c, const hs2_operation_handle* operation);
int hs2_cancel_operation(hs2_client* c, const hs2_operation_handle* operation);

hs2_operation_handle* hs2_get_catalogs(hs2_client* c, const hs2_session_handle* session);
hs2_operation_handle* hs2_get_schemas(hs2_client* c, const hs2_session_handle* session,
                                      const char* catalog, const char* schema);
hs2_operation_handle* hs2_get_tables(hs2_client* c, const hs2_session_handle* session,
                                     const char* catalog, const char* schema, const char* table,
                                     const char* const* table_types, int type_count);
hs2_operation_handle* hs2_get_columns(hs2_client* c, const hs2_session_handle* session,
                                      const char* catalog, const char* schema, const char* table,
                                      const char* column);
hs2_operation_handle* hs2_get_table_types(hs2_client* c, const hs2_session_handle* session);
hs2_operation_handle* hs2_get_type_info(hs2_client* c, const hs2_session_handle* session);

// The text of a server's error report without its Java stack frames ("at
// ..." and "... N more" lines), the remaining lines joined by single spaces.
std::string hs2_launch_failure_reason(const std::string& report);

const char* hs2_get_error(const hs2_client* c);
const hs2_status* hs2_get_last_status(const hs2_client* c);

// ---------------------------------------------------------------------------
// Building blocks for the request writers and reply readers of this client
// (also used by the FetchResults and metadata calls).

// Sets the error text and forgets any server state of the previous error.
__attribute__((format(printf, 2, 3))) void hs2_set_error(hs2_client* c, const char* fmt, ...);
// After hs2_set_error with a text from the server: keeps the state it
// reported with it (null or empty: none).
void hs2_set_server_state(hs2_client* c, const char* state);
// The same from the last status read.
void hs2_note_status_state(hs2_client* c);

// Starts a CALL: in HTTP mode begins the frame, increments seq_id, writes the
// message header, the "<method>_args" struct and the header of its field 1
// `req`. The caller writes the request struct's fields next.
int hs2_write_call_begin(hs2_client* c, const char* method);
// Ends the request struct, the args struct and the message, and flushes.
int hs2_write_call_end(hs2_client* c);
int hs2_write_session_handle(protocol* p, const hs2_session_handle* session);
int hs2_write_operation_handle(protocol* p, const hs2_operation_handle* operation);
// TFetchResultsReq: 1 operationHandle, 2 orientation, 3 maxRows; flushed.
int hs2_write_fetch_results_request(hs2_client* c, const hs2_operation_handle* operation,
                                    int32_t orientation, int64_t max_rows);

// Before a reply is decoded: reads the frame of a framed SOCKET transport.
// Returns the frame length (unframed: the bytes already buffered), 0 in the
// other modes, or -1.
int64_t hs2_read_reply_frame(hs2_client* c);
// The text that explains a failed decode: the transport's when the HTTP
// exchange ended with an error status, else the protocol's.
const char* hs2_reply_error_text(const hs2_client* c);

int hs2_read_status(protocol* p, hs2_status* status);
int hs2_read_handle_id(protocol* p, hs2_handle_id* id);
int hs2_read_operation_handle(protocol* p, hs2_operation_handle* operation);
// TApplicationException body: 1 message, 2 type; other fields skipped.
int hs2_read_application_exception(protocol* p, std::optional<std::string>* message, int32_t* type);

// Reply readers: each decodes the reply of a request already sent.
hs2_session_handle* hs2_read_open_session_reply(hs2_client* c);
int hs2_read_status_only_reply(hs2_client* c, const char* method);
hs2_operation_handle* hs2_read_execute_statement_reply(hs2_client* c);
int hs2_read_operation_status_reply(hs2_client* c, int32_t* state);
hs2_operation_handle* hs2_read_catalog_reply(hs2_client* c, const char* method);

// Puts an already open transport under the client (taking ownership) as a
// new connection; used to decode captured replies from memory.
int hs2_client_attach_transport(hs2_client* c, transport* t);

// Standard Base64; blanks, tabs, CR, LF and '=' are ignored. Returns the
// decoded length (at most max_out), or -1 for another character or when
// more than max_out bytes would result.
int hs2_base64_decode(const char* text, size_t len, uint8_t* out, size_t max_out);
// Standard Base64 with padding.
std::string hs2_base64_encode(const std::string& in);
