#include "core/connection_lifecycle.h"

#include <odbcinst.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "core/conn_liveness.h"
#include "core/conn_pool.h"
#include "core/discovery.h"
#include "core/connection.h"
#include "core/environment.h"
#include "core/error.h"
#include "core/statement.h"
#include "core/statement_exec.h"
#include "platform/credential.h"
#include "thrift/rpc_wait.h"
#include "thrift/thrift_client.h"
#include "utils/log.h"
#include "utils/string_utils.h"

const char* const SPARK_DSN_KEYS[58] = {
    "Host",         "Port",           "Catalog",
    "Database",     "Schema",         "TransportMode",
    "HTTPPath",     "AuthMech",       "UID",
    "PWD",          "AccessToken",    "SSL",
    "SSLVerify",    "FetchSize",      "SocketTimeout",
    "QueryTimeout", "Auth_Flow",      "Auth_TenantID",
    "Auth_Client_ID", "Auth_Client_Secret", "Auth_Scope",
    "OIDCDiscoveryEndpoint", "Auth_TokenEndpoint", "EnableArrow",
    "EnableCloudFetch", "CloudFetchThreads", "CloudFetchPrefetch",
    "CloudFetchMinSize", "CloudFetchMaxLinks", "EnableAutoReconnect",
    "PoolTimeout",  "PoolMaxSize",    "ArrowMaxRecordsPerBatch",
    "EnableIncrementalCollect", "ArrowMaxBatchSize", "ResultSaveToFile",
    "ConnectionPooling", "StaticCursorMaxMB", "StringColumnSize",
    "ProxyHost",    "ProxyPort",      "ProxyUID",
    "ProxyPWD",     "NoProxy",        "HTTPHeaders",
    // The TLS files (the key's passphrase is read from the connection
    // string only: a data source would hold it in clear).
    "SSLCACert",    "SSLClientCert",  "SSLClientKey",
    "LoginTimeout",
    // Service discovery.
    "ServiceDiscoveryMode", "DiscoveryMode", "ZKNamespace",
    // Kerberos.
    "KrbRealm",     "Realm",          "KrbHostFQDN",
    "KrbServiceName", "KrbKeytab",    "KrbPrincipal",
};

namespace {

constexpr size_t kDsnConnStrSize = 4096;
constexpr size_t kDsnConnStrStop = 3995;
constexpr size_t kDsnValueSize = 1024;

// A stack buffer for texts that may hold secrets: wiped when it goes.
template <size_t N>
struct secret_buffer {
    char text[N];
    secret_buffer() { std::memset(text, 0, N); }
    ~secret_buffer() { spark_secure_zero(text, N); }
    secret_buffer(const secret_buffer&) = delete;
    secret_buffer& operator=(const secret_buffer&) = delete;
};

spark_conn* as_conn(SQLHDBC handle) {
    return is_valid_conn(handle) ? static_cast<spark_conn*>(handle) : nullptr;
}

const char* client_error(thrift_client* client) {
    const char* e = client != nullptr ? thrift_get_last_error(client) : nullptr;
    return e != nullptr && *e != '\0' ? e : "unknown error";
}

// The client's error without the "Connection failed: " the layers below
// may already have put in front: the connect failure shows it once.
const char* connect_error(thrift_client* client) {
    const char* e = client_error(client);
    static constexpr char kPrefix[] = "Connection failed: ";
    while (std::strncmp(e, kPrefix, sizeof kPrefix - 1) == 0) e += sizeof kPrefix - 1;
    return e;
}

// What to add to a failed session request whose AuthMech named no mechanism
// (the connection then used none, and the server's first answer is where a
// server that expects one refuses): the value, and the values there are.
std::string auth_mech_hint(const spark_config& c) {
    if (c.auth_mech_unknown[0] == '\0' || c.auth_mode != AUTH_NONE) return "";
    return std::string(" (AuthMech=") + c.auth_mech_unknown +
           " is not a known value, so no authentication mechanism was used (as with AuthMech=NONE); "
           "the AuthMech values are " +
           SPARK_AUTH_MECH_VALUES + ")";
}

// A connect that failed: 28000 when the server refused the credentials,
// else 08001.
const char* connect_failure_state(thrift_client* client) {
    const char* s = client != nullptr ? thrift_get_server_state(client) : "";
    return std::strcmp(diag_state_from_server(s).text, "28000") == 0 ? "28000" : "08001";
}

// The connection's copy of the caller's configuration, with the values that
// must never be zero or out of range put right.
int copy_config(spark_conn* conn, const spark_config* config) {
    // A switch the application turned off through the connection attribute
    // stays off: the connection string cannot turn it back on by default.
    const uint8_t auto_reconnect = conn->config.auto_reconnect;
    if (spark_config_copy(&conn->config, config) != 0) return -1;
    spark_config& c = conn->config;
    if (!auto_reconnect) c.auto_reconnect = 0;
    if (c.port <= 0) c.port = 10000;
    if (c.fetch_size <= 0)
        c.fetch_size = 10000;
    else if (c.fetch_size < 1024)
        c.fetch_size = 1024;
    else if (c.fetch_size > 1048576)
        c.fetch_size = 1048576;
    if (c.socket_timeout <= 0) c.socket_timeout = 300;
    // LoginTimeout in the connection string, else SQL_ATTR_LOGIN_TIMEOUT.
    if (c.login_timeout < 0) c.login_timeout = conn->login_timeout;
    if (c.pool_timeout <= 0) c.pool_timeout = 600;
    if (c.pool_max_size <= 0) c.pool_max_size = 10;
    if (c.cloud_fetch_threads <= 0) c.cloud_fetch_threads = 8;
    c.cloud_fetch_compression[sizeof c.cloud_fetch_compression - 1] = '\0';
    c.arrow_max_batch_size[sizeof c.arrow_max_batch_size - 1] = '\0';
    return 0;
}

// Tears down a parked connection record that no environment lists.
void free_parked(spark_conn* parked) {
    conn_cleanup(parked);
    delete parked;
}

// The pool a connection parks in and takes sessions from: the process's
// pool for its settings when its configuration switches ConnectionPooling
// on, else its environment's pool when the application switched that on;
// null when neither.
conn_pool* pool_of(spark_conn* conn) {
    if (conn->config.connection_pooling) return pool_for_config(&conn->config);
    if (conn->env != nullptr && pool_is_enabled(&conn->env->pool)) return &conn->env->pool;
    return nullptr;
}

// A parked transport whose session was closed (it had run a statement that
// may have changed its state) gets a fresh session for the new user.
bool renew_parked_session(spark_conn* conn, spark_conn* parked) {
    if (parked->session != nullptr) return true;
    hs2_session_handle* session = thrift_open_session(parked->client, &conn->config);
    if (session == nullptr) return false;
    parked->session = session;
    SPARK_LOG_INFO("Session opened successfully");
    return true;
}

// Step 2 of connect: a parked session with the same settings. Returns true
// when the connection took one over.
bool take_pooled_session(spark_conn* conn) {
    conn_pool* pool = pool_of(conn);
    if (pool == nullptr) return false;
    pool_key key;
    pool_key_from_config(&conn->config, &key);
    spark_conn* parked = nullptr;
    if (pool_acquire(pool, &key, &parked) != 0 || parked == nullptr) return false;
    const bool usable = is_valid_conn(parked) && parked->state == 1 && parked->client != nullptr &&
                        conn_client_transport_alive(parked->client) &&
                        renew_parked_session(conn, parked);
    if (usable) {
        if (conn->client != nullptr && conn->client != parked->client)
            thrift_client_destroy(conn->client);
        conn->client = parked->client;
        conn->session = parked->session;
        conn->state = 1;
        conn->from_pool = true;
        conn->session_dirty = false;
        parked->state = 0;
        parked->client = nullptr;
        parked->session = nullptr;
        pool_remove(pool, parked);
        free_parked(parked);
        SPARK_LOG_INFO("Reused pooled connection to %s:%d", conn->config.host, conn->config.port);
        zyl_dbg("MARKER connect: reused pooled session to %s:%d", conn->config.host, conn->config.port);
        return true;
    }
    SPARK_LOG_WARN("Pooled connection dead, creating fresh connection");
    pool_remove(pool, parked);
    spark_disconnect(parked);
    SPARK_LOG_DEBUG("Freeing connection: %p", static_cast<void*>(parked));
    free_parked(parked);
    return false;
}

// Opens the transport and the session to the server conn->config names;
// the connection mutex is held.
SQLRETURN connect_server(spark_conn* conn) {
    if (conn->config.auth_mode == AUTH_OAUTH2) {
        set_error(conn, "HY000", 0,
                  "OAuth2 authentication not available: driver built without libcurl. Rebuild "
                  "with -DWITH_OAUTH2=ON");
        return SQL_ERROR;
    }
    // A client that went into the pool with an earlier session is not
    // coming back: this connection gets a fresh one.
    if (conn->client == nullptr) conn->client = thrift_client_create();
    if (conn->client == nullptr) {
        set_error(conn, "08001", 0, "Thrift client not initialized");
        return SQL_ERROR;
    }
    SPARK_LOG_INFO("MARKER connect: opening transport to %s:%d", conn->config.host,
                   conn->config.port);
    zyl_dbg("MARKER connect: opening transport to %s:%d (transport=%d auth=%d)", conn->config.host,
            conn->config.port, static_cast<int>(conn->config.transport_mode),
            static_cast<int>(conn->config.auth_mode));
    // Connecting and opening the session end at the login time-out.
    rpc_wait_scope login(nullptr, rpc_deadline_after(static_cast<uint64_t>(conn->config.login_timeout)));
    int rc = thrift_connect(conn->client, &conn->config);
    if (rc != 0 && login.stop != RPC_STOP_NONE) {
        set_error(conn, "HYT00", 0, "Login timeout expired (%d s): %s", conn->config.login_timeout,
                  client_error(conn->client));
        thrift_disconnect(conn->client);
        return SQL_ERROR;
    }
    if (rc != 0) {
        set_error(conn, connect_failure_state(conn->client), rc, "Connection failed: %s",
                  connect_error(conn->client));
        zyl_dbg("MARKER connect: transport failed rc=%d", rc);
        return SQL_ERROR;
    }
    zyl_dbg("MARKER connect: transport open, opening session");
    hs2_session_handle* session = thrift_open_session(conn->client, &conn->config);
    if (session == nullptr) {
        if (login.stop != RPC_STOP_NONE) {
            set_error(conn, "HYT00", 0, "Login timeout expired (%d s): %s", conn->config.login_timeout,
                      client_error(conn->client));
        } else {
            set_error(conn, connect_failure_state(conn->client), 0, "Failed to open session: %s%s",
                      client_error(conn->client), auth_mech_hint(conn->config).c_str());
        }
        zyl_dbg("MARKER connect: OpenSession failed");
        thrift_disconnect(conn->client);
        return SQL_ERROR;
    }
    conn->session = session;
    conn->state = 1;
    conn->session_dirty = false;
    SPARK_LOG_INFO("Session opened successfully");
    SPARK_LOG_INFO("Connected to %s:%d", conn->config.host, conn->config.port);
    zyl_dbg("MARKER connect: session open");
    return SQL_SUCCESS;
}

// The first message of the connection's diagnostics, or fallback.
std::string first_diag_message(spark_conn* conn, const char* fallback) {
    if (conn->diag.count > 0 && conn->diag.records[0].message[0] != '\0') return conn->diag.records[0].message;
    return fallback;
}

// Service discovery: the servers registered at the quorum in Host, tried in
// random order until one opens a session; the connection mutex is held.
SQLRETURN connect_discovered(spark_conn* conn) {
    spark_config base;
    spark_config_init(&base);
    if (spark_config_copy(&base, &conn->config) != 0) {
        set_error(conn, "HY001", 0, "Memory allocation failure");
        return SQL_ERROR;
    }
    discovery_remember(base, &conn->discovery);
    auto attempt = [conn](const spark_config& candidate, std::string* why) {
        if (spark_config_copy(&conn->config, &candidate) != 0) {
            *why = "Memory allocation failure";
            return -1;
        }
        diag_clear(&conn->diag);
        if (SQL_SUCCEEDED(connect_server(conn))) return 0;
        *why = first_diag_message(conn, "unknown error");
        return -1;
    };
    const int timeout_s = conn->config.login_timeout > 0 ? conn->config.login_timeout : DISCOVERY_DEFAULT_TIMEOUT_S;
    spark_config chosen;
    spark_config_init(&chosen);
    std::string error;
    const int rc = discovery_connect(base, timeout_s * 1000, attempt, &chosen, &error);
    spark_config_free(&chosen);
    if (rc != 0) {
        spark_config_copy(&conn->config, &base);
        diag_clear(&conn->diag);
        set_error(conn, "08001", 0, "Connection failed: %s", error.c_str());
    }
    spark_config_free(&base);
    return rc == 0 ? SQL_SUCCESS : SQL_ERROR;
}

// The connect algorithm after the checks; the connection mutex is held.
SQLRETURN connect_locked(spark_conn* conn, const spark_config* config) {
    if (copy_config(conn, config) != 0) {
        set_error(conn, "HY001", 0, "Memory allocation failure");
        return SQL_ERROR;
    }
    // Proxy and header keys that cannot work are refused before any byte
    // goes out.
    std::string bad_key;
    if (!spark_config_check_http(&conn->config, &bad_key)) {
        set_error(conn, "08001", 0, "%s", bad_key.c_str());
        return SQL_ERROR;
    }
    if (take_pooled_session(conn)) return SQL_SUCCESS;
    conn->from_pool = false;
    if (conn->config.discovery_mode == DISCOVERY_ZOOKEEPER) return connect_discovered(conn);
    return connect_server(conn);
}

// Closes the cursor of every statement of the connection (their server
// operations and results); the connection mutex is held.
void close_statement_cursors(spark_conn* conn) {
    for (spark_stmt* stmt : conn->statements)
        if (is_valid_stmt(stmt)) spark_close_cursor(stmt);
    conn->pipelined_owner = nullptr;
}

// Step 2 of disconnect: parks client and session in the pool. True when the
// pool kept them.
bool park_session(spark_conn* conn) {
    conn_pool* pool = pool_of(conn);
    if (pool == nullptr || conn->state != 1 || conn->client == nullptr ||
        !thrift_is_connected(conn->client)) {
        return false;
    }
    auto* parked = new (std::nothrow) spark_conn;
    if (parked == nullptr) return false;
    conn_init(parked);
    if (conn->session_dirty.exchange(false)) {
        // Whatever the statements changed in the session (settings, current
        // database, temporary views) ends with it; only the transport waits
        // in the pool, and the next connect opens a fresh session on it.
        conn_close_session(conn);
        conn->state = 1;
    }
    parked->state = 1;
    parked->client = conn->client;
    parked->session = conn->session;
    // Only what makes up the pool key goes with it.
    spark_config& d = parked->config;
    const spark_config& s = conn->config;
    d.host = spark_strdup(s.host);
    d.port = s.port;
    d.database = spark_strdup(s.database);
    d.auth_mode = s.auth_mode;
    d.uid = spark_strdup(s.uid);
    d.transport_mode = s.transport_mode;
    d.http_path = spark_strdup(s.http_path);
    d.ssl = s.ssl;
    d.pwd = spark_strdup(s.pwd);
    d.access_token = spark_strdup(s.access_token);
    d.proxy_host = spark_strdup(s.proxy_host);
    d.proxy_port = s.proxy_port;
    d.proxy_uid = spark_strdup(s.proxy_uid);
    d.proxy_pwd = spark_strdup(s.proxy_pwd);
    d.no_proxy = spark_strdup(s.no_proxy);
    d.http_headers = spark_strdup(s.http_headers);
    d.discovery_mode = s.discovery_mode;
    d.zk_namespace = spark_strdup(s.zk_namespace);
    d.zk_quorum = spark_strdup(s.zk_quorum);
    d.ssl_verify = s.ssl_verify;
    d.ssl_ca_cert = spark_strdup(s.ssl_ca_cert);
    d.ssl_client_cert = spark_strdup(s.ssl_client_cert);
    d.ssl_client_key = spark_strdup(s.ssl_client_key);
    d.ssl_client_key_password = spark_strdup(s.ssl_client_key_password);
    d.krb_realm = spark_strdup(s.krb_realm);
    d.krb_host_fqdn = spark_strdup(s.krb_host_fqdn);
    d.krb_service_name = spark_strdup(s.krb_service_name);
    d.krb_keytab = spark_strdup(s.krb_keytab);
    d.krb_principal = spark_strdup(s.krb_principal);
    auto kept = [](const char* from, const char* to) { return from == nullptr || to != nullptr; };
    const bool copied = kept(s.ssl_ca_cert, d.ssl_ca_cert) && kept(s.ssl_client_cert, d.ssl_client_cert) &&
                        kept(s.ssl_client_key, d.ssl_client_key) &&
                        kept(s.ssl_client_key_password, d.ssl_client_key_password) &&
                        kept(s.krb_realm, d.krb_realm) && kept(s.krb_host_fqdn, d.krb_host_fqdn) &&
                        kept(s.krb_service_name, d.krb_service_name) && kept(s.krb_keytab, d.krb_keytab) &&
                        kept(s.krb_principal, d.krb_principal) &&
                        kept(s.proxy_host, d.proxy_host) && kept(s.proxy_uid, d.proxy_uid) &&
                        kept(s.proxy_pwd, d.proxy_pwd) && kept(s.no_proxy, d.no_proxy) &&
                        kept(s.http_headers, d.http_headers) && kept(s.zk_namespace, d.zk_namespace) &&
                        kept(s.zk_quorum, d.zk_quorum) &&
                        (s.host == nullptr || d.host != nullptr) &&
                        (s.database == nullptr || d.database != nullptr) &&
                        (s.uid == nullptr || d.uid != nullptr) &&
                        (s.http_path == nullptr || d.http_path != nullptr) &&
                        (s.pwd == nullptr || d.pwd != nullptr) &&
                        (s.access_token == nullptr || d.access_token != nullptr) &&
                        (s.zk_namespace == nullptr || d.zk_namespace != nullptr) &&
                        (s.zk_quorum == nullptr || d.zk_quorum != nullptr);
    if (copied && pool_release(pool, parked) == 0) {
        conn->state = 0;
        conn->client = nullptr;
        conn->session = nullptr;
        SPARK_LOG_INFO("Connection returned to pool");
        return true;
    }
    parked->state = 0;
    parked->client = nullptr;
    parked->session = nullptr;
    free_parked(parked);
    return false;
}

void set_error_locked(spark_conn* conn, const char* sqlstate, const char* message) {
    std::lock_guard lock(conn->mutex);
    set_error(conn, sqlstate, 0, "%s", message);
}

// Reads one stored attribute of a data source ("" when absent).
void read_dsn_value(const char* dsn, const char* key, char* out, size_t size) {
    out[0] = '\0';
    SQLGetPrivateProfileString(dsn, key, "", out, static_cast<int>(size), "odbc.ini");
    out[size - 1] = '\0';
}

// A protected secret of a data source: `enc_key` when stored (and then only
// what it decrypts to), else the plain attribute.
// Returns why the protected attribute could not be decrypted, or null.
const char* read_dsn_secret(const char* dsn, const char* enc_key, const char* plain_key, char* out,
                            size_t size) {
    secret_buffer<CREDENTIAL_TEXT_MAX> enc;
    read_dsn_value(dsn, enc_key, enc.text, sizeof enc.text);
    out[0] = '\0';
    if (enc.text[0] != '\0') {
        if (!DriverDecryptCredential(enc.text, out, size)) {
            out[0] = '\0';
            return DriverCredentialFailure();
        }
        return nullptr;
    }
    read_dsn_value(dsn, plain_key, out, size);
    return nullptr;
}

bool get_dsn_value_present(const char* conn_str, const char* key) {
    char* v = get_dsn_value(conn_str, key);
    const bool present = v != nullptr;
    spark_free(v);
    return present;
}

// Replaces a text member, wiping the old one when it is a secret.
bool replace_text(char*& member, const char* value, bool secret) {
    char* copy = spark_strdup(value);
    if (copy == nullptr) return false;
    if (member != nullptr) {
        if (secret) spark_secure_zero(member, std::strlen(member));
        spark_free(member);
    }
    member = copy;
    return true;
}

}  // namespace

void spark_apply_driver_section(const char* conn_str, const char* dsn, spark_config* config) {
    if (config == nullptr) return;
    static constexpr const char* kKeys[] = {"ConnectionPooling", "PoolMaxSize", "PoolTimeout"};
    char section[kDsnValueSize] = "ZYL Spark ODBC Driver";
    char* named = get_dsn_value(conn_str, "DRIVER");
    if (named != nullptr && named[0] != '\0' && std::strchr(named, '/') == nullptr) {
        spark_copy_string(named, section, sizeof section);
    } else if (named == nullptr && dsn != nullptr && dsn[0] != '\0') {
        char value[kDsnValueSize];
        read_dsn_value(dsn, "Driver", value, sizeof value);
        if (value[0] != '\0' && std::strchr(value, '/') == nullptr)
            spark_copy_string(value, section, sizeof section);
    }
    spark_free(named);
    std::string found;
    for (const char* key : kKeys) {
        if (get_dsn_value_present(conn_str, key)) continue;
        char value[kDsnValueSize] = "";
        SQLGetPrivateProfileString(section, key, "", value, static_cast<int>(sizeof value),
                                   "ODBCINST.INI");
        value[sizeof value - 1] = '\0';
        if (value[0] != '\0') spark_append_dsn_pair(found, key, value);
    }
    if (found.empty()) return;
    spark_config from_driver;
    spark_parse_dsn(found.c_str(), &from_driver);
    if (get_dsn_value_present(found.c_str(), "ConnectionPooling"))
        config->connection_pooling = from_driver.connection_pooling;
    if (get_dsn_value_present(found.c_str(), "PoolMaxSize"))
        config->pool_max_size = from_driver.pool_max_size;
    if (get_dsn_value_present(found.c_str(), "PoolTimeout"))
        config->pool_timeout = from_driver.pool_timeout;
    spark_config_free(&from_driver);
}

SQLRETURN spark_connect(SQLHDBC handle, const spark_config* config) {
    spark_conn* conn = as_conn(handle);
    if (conn == nullptr) return SQL_INVALID_HANDLE;
    SQLRETURN rc;
    {
        std::lock_guard lock(conn->mutex);
        diag_clear(&conn->diag);
        if (config == nullptr || config->host == nullptr || config->host[0] == '\0') {
            set_error(conn, "HY000", 0, "Invalid connection configuration");
            return SQL_ERROR;
        }
        if (conn->state != 0) {
            set_error(conn, "08002", 0, "Connection already open");
            return SQL_ERROR;
        }
        rc = connect_locked(conn, config);
    }
    if (SQL_SUCCEEDED(rc))
        SPARK_LOG_INFO(
            "session timezone probe disabled (not needed: per-column timezone comes from the "
            "session.timeZone type qualifier on the inline path, and from the Arrow IPC schema on "
            "the CloudFetch path)");
    return rc;
}

SQLRETURN spark_connect_dsn(SQLHDBC handle, const char* name, const char* user,
                            const char* password) {
    spark_conn* conn = as_conn(handle);
    if (conn == nullptr) return SQL_INVALID_HANDLE;
    {
        std::lock_guard lock(conn->mutex);
        diag_clear(&conn->diag);
    }
    const bool is_conn_str = name != nullptr && std::strchr(name, '=') != nullptr;
    if (name == nullptr || (!is_conn_str && name[0] == '\0')) {
        set_error_locked(conn, "HY000", "DSN name or connection string is empty");
        return SQL_ERROR;
    }

    spark_config local;
    spark_config_init(&local);
    int16_t parsed;
    const char* pwd_failure = nullptr;
    const char* secret_failure = nullptr;
    if (is_conn_str) {
        parsed = spark_parse_dsn(name, &local);
    } else {
        secret_buffer<kDsnConnStrSize> built;
        std::snprintf(built.text, sizeof built.text, "DSN=%s;", name);
        secret_buffer<kDsnValueSize> value;
        for (const char* key : SPARK_DSN_KEYS) {
            if (std::strlen(built.text) > kDsnConnStrStop) break;
            if (std::strcmp(key, "PWD") == 0)
                pwd_failure = read_dsn_secret(name, "PWD_ENC", "PWD", value.text, sizeof value.text);
            else if (std::strcmp(key, "Auth_Client_Secret") == 0)
                secret_failure = read_dsn_secret(name, "Auth_ClientSecret_ENC", "Auth_Client_Secret", value.text,
                                                 sizeof value.text);
            else
                read_dsn_value(name, key, value.text, sizeof value.text);
            // A pair that does not fit whole is left out, never cut.
            if (value.text[0] != '\0')
                spark_append_dsn_pair(built.text, sizeof built.text, key, value.text);
            spark_secure_zero(value.text, sizeof value.text);
        }
        char masked[kDsnValueSize];
        spark_mask_conn_str(built.text, masked, sizeof masked);
        SPARK_LOG_DEBUG("Built connection string from DSN '%s': %s", name, masked);
        zyl_dbg("Built connection string from DSN '%s': %s", name, masked);
        parsed = spark_parse_dsn(built.text, &local);
    }
    if (parsed != 0) {
        spark_config_free(&local);
        return parsed;
    }
    spark_apply_driver_section(is_conn_str ? name : "", is_conn_str ? nullptr : name, &local);
    bool ok = true;
    if (user != nullptr && user[0] != '\0') ok = replace_text(local.uid, user, false);
    if (ok && password != nullptr && password[0] != '\0') ok = replace_text(local.pwd, password, true);
    SQLRETURN rc;
    if (!ok) {
        set_error_locked(conn, "HY001", "Memory allocation failure");
        rc = SQL_ERROR;
    } else {
        rc = spark_connect(conn, &local);
        // A password given to SQLConnect is the one sent.
        if (pwd_failure != nullptr && (password == nullptr || password[0] == '\0'))
            rc = conn_warn_undecryptable(conn, rc, "PWD_ENC", pwd_failure);
        if (secret_failure != nullptr) rc = conn_warn_undecryptable(conn, rc, "Auth_ClientSecret_ENC", secret_failure);
    }
    spark_config_free(&local);
    if (SQL_SUCCEEDED(rc)) {
        char* named = is_conn_str ? get_dsn_value(name, "DSN") : nullptr;
        std::lock_guard lock(conn->mutex);
        conn->data_source = is_conn_str ? (named != nullptr ? named : "") : name;
        spark_free(named);
    }
    return rc;
}

SQLRETURN conn_warn_undecryptable(spark_conn* conn, SQLRETURN rc, const char* attribute, const char* why) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "The data source's protected %s could not be decrypted (%s), so it was not sent to the server. "
                  "Store the secret again with the DSN setup of this user.",
                  attribute, why != nullptr && why[0] != '\0' ? why : "unknown reason");
    SPARK_LOG_WARN("%s", text);
    std::lock_guard lock(conn->mutex);
    set_warning(conn, "01000", text);
    return rc == SQL_SUCCESS ? SQL_SUCCESS_WITH_INFO : rc;
}

SQLRETURN spark_disconnect(SQLHDBC handle) {
    spark_conn* conn = as_conn(handle);
    if (conn == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(conn->mutex);
    diag_clear(&conn->diag);
    if (conn->state == 0) return SQL_SUCCESS;
    close_statement_cursors(conn);
    if (park_session(conn)) return SQL_SUCCESS;
    conn_close_session(conn);
    if (conn->client != nullptr) thrift_disconnect(conn->client);
    conn->from_pool = false;
    SPARK_LOG_INFO("Disconnected from server");
    return SQL_SUCCESS;
}

int conn_open_session(spark_conn* conn) {
    if (conn == nullptr) return -1;
    if (conn->client == nullptr) {
        set_error(conn, "08001", 0, "Thrift client not initialized");
        return -1;
    }
    hs2_session_handle* session = thrift_open_session(conn->client, &conn->config);
    if (session == nullptr) {
        set_error(conn, "08001", 0, "Failed to open session: %s", client_error(conn->client));
        return -1;
    }
    if (conn->session != nullptr) thrift_session_handle_free(conn->session);
    conn->session = session;
    conn->state = 1;
    SPARK_LOG_INFO("Session opened successfully");
    return 0;
}

int conn_close_session(spark_conn* conn) {
    if (conn == nullptr) return 0;
    if (conn->session != nullptr) {
        if (conn->client != nullptr) thrift_close_session(conn->client, conn->session);
        thrift_session_handle_free(conn->session);
        conn->session = nullptr;
        SPARK_LOG_INFO("Session closed");
    }
    conn->state = 0;
    return 0;
}
