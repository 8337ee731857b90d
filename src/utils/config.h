// The connection configuration record and the connection-string parser.
//
// spark_config is a plain record: it may be zero-filled, it is filled by
// spark_config_init / spark_parse_dsn, and released with spark_config_free.
// Text members are separately allocated with spark_malloc, NUL-terminated and
// owned by the record; an absent text is null. Never copy a record by
// assignment (the texts would be shared): use spark_config_copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

enum spark_transport_mode : int32_t {
    TRANSPORT_BINARY = 0,  // TCP, Thrift framed or SASL
    TRANSPORT_HTTP = 1,
    TRANSPORT_HTTPS = 2,
};

enum spark_auth_mode : int32_t {
    AUTH_NONE = 0,      // no SASL negotiation
    AUTH_PLAIN = 1,     // SASL PLAIN with user and password
    AUTH_KERBEROS = 2,
    AUTH_LDAP = 3,      // user and password
    AUTH_TOKEN = 4,     // bearer access token
    AUTH_OAUTH2 = 11,   // set only by auto-detection from the OAuth 2.0 fields
};

enum spark_discovery_mode : int32_t {
    DISCOVERY_NONE = 0,       // Host and Port name the server
    DISCOVERY_ZOOKEEPER = 1,  // Host is a ZooKeeper quorum; the servers are read from it
};

// Sizes of the inline text members (including the terminating NUL).
constexpr size_t SPARK_CF_COMPRESSION_SIZE = 16;
constexpr size_t SPARK_ARROW_BATCH_SIZE_SIZE = 24;
constexpr size_t SPARK_AUTH_MECH_TEXT_SIZE = 32;
constexpr size_t SPARK_PROXY_PORT_TEXT_SIZE = 16;

struct spark_config {
    char* host;
    int32_t port;  // default 10000
    char* catalog;
    char* database;
    char* schema;
    char* uid;
    char* pwd;  // secret
    spark_transport_mode transport_mode;
    spark_auth_mode auth_mode;
    uint8_t ssl;         // default 0
    uint8_t ssl_verify;  // default 1
    char* access_token;  // secret
    int32_t auth_flow;
    char* client_id;
    char* client_secret;  // secret
    char* scope;
    char* token_endpoint;
    char* discovery_endpoint;
    char* tenant_id;
    char* authority;
    int32_t redirect_port;
    int32_t fetch_size;        // default 10000
    int32_t socket_timeout;    // default 300 (seconds)
    int32_t login_timeout;     // seconds; default -1: SQL_ATTR_LOGIN_TIMEOUT decides
    int32_t use_native_query;  // 0, 1 or 2
    uint8_t auto_reconnect;    // default 1
    int32_t pool_timeout;      // default 600
    int32_t pool_max_size;     // default 10
    uint8_t connection_pooling;  // default 0: the process-wide pool of parked sessions
    // An AuthMech value that names no mechanism (it means AUTH_NONE), as
    // given (cut to 31 characters); empty otherwise.
    char auth_mech_unknown[SPARK_AUTH_MECH_TEXT_SIZE];
    uint8_t enable_arrow;        // default 1
    uint8_t enable_cloud_fetch;  // default 1
    int32_t cloud_fetch_threads;   // default 8, 1-64
    int32_t cloud_fetch_prefetch;  // default 0 (not set), 1-256 when set
    int32_t cloud_fetch_min_size;  // bytes
    int32_t cloud_fetch_max_links;  // default 32, 1-10000
    char cloud_fetch_compression[SPARK_CF_COMPRESSION_SIZE];  // default "zstd"
    int32_t cloud_fetch_distributed_write;  // default -1 (engine default)
    int32_t cloud_fetch_eager_links;        // default 1 (0 off, 1 auto, 2 always)
    int32_t cloud_fetch_eager_max_links;    // default 32, 1-100000
    int32_t cloud_fetch_eager_max_seconds;  // default 120, 1-3600
    uint8_t enable_incremental_collect;     // default 1
    int32_t arrow_max_records_per_batch;    // default 20000
    char arrow_max_batch_size[SPARK_ARROW_BATCH_SIZE_SIZE];  // default "64m"
    char* http_path;
    // A PEM file (or a directory of hashed certificates) of CAs trusted for
    // the server's TLS and the downloads, besides the system's store.
    char* ssl_ca_cert;
    char* ssl_client_cert;          // PEM client certificate for TLS
    char* ssl_client_key;           // its PEM private key
    char* ssl_client_key_password;  // secret: the key's passphrase
    uint8_t enable_wstr_predecode;  // default 1
    uint8_t use_decimal_as_double;
    uint8_t use_decimal_as_bigint;
    uint8_t result_save_to_file;
    int32_t string_column_size;  // default 1024, 1-2147483647: column size of STRING
    // Memory a scrollable (static) cursor may keep of one result, in MB;
    // default 512, 1-1048576.
    int32_t static_cursor_max_mb;
    // HTTP proxy of the HTTP transports (null: the environment's, if any).
    char* proxy_host;
    int32_t proxy_port;  // 0: not given; -1: given but not a port (proxy_port_text)
    char proxy_port_text[SPARK_PROXY_PORT_TEXT_SIZE];
    char* proxy_uid;
    char* proxy_pwd;  // secret
    char* no_proxy;   // hosts reached without the proxy (NO_PROXY-style list)
    // Extra headers of every HTTP request: "Name: value" pairs separated by
    // ";" (see spark_parse_http_headers).
    char* http_headers;
    // Server-side properties from the SSP_<name>=<value> keys: "name=value"
    // lines, each checked by spark_ssp_valid.
    char* server_side_properties;
    // Service discovery: with DISCOVERY_ZOOKEEPER, Host holds the quorum
    // ("host1:port1,host2:port2", port default 2181) as given; the connect
    // moves it to zk_quorum and puts the chosen server into host and port.
    spark_discovery_mode discovery_mode;  // default DISCOVERY_NONE
    char* zk_namespace;                   // default null: "hiveserver2"
    // Kerberos (AuthMech=KERBEROS): the service principal is
    // "<service>/<host>@<realm>"; null service: "hive"; null or "_HOST"
    // host: the connection's host canonicalised; null realm: the default
    // realm of krb5.conf. Keytab and principal together: a ticket from the
    // keytab instead of the user's ticket cache.
    char* krb_realm;
    char* krb_host_fqdn;
    char* krb_service_name;
    char* krb_keytab;
    char* krb_principal;
    char* zk_quorum;                      // set by the connect, null before
};

// Zero-fills the record and sets every default. Null is ignored.
void spark_config_init(spark_config* config);

// Releases every owned text (secrets are overwritten with zeros first), then
// zero-fills the record. Null is ignored. The record may be initialised again.
void spark_config_free(spark_config* config);

// Overwrites the texts of pwd, access_token and client_secret with zeros over
// their whole length, in place (the texts stay allocated, now empty).
void spark_config_wipe_secrets(spark_config* config);

// Makes dst a deep copy of src: dst's previous texts are released first
// (spark_config_free), every text of src is duplicated. Returns 0, or -1 when
// memory runs out (dst is then released and zero-filled). dst == src does
// nothing.
int spark_config_copy(spark_config* dst, const spark_config* src);

// Parses a connection string into config (zero-filled and given the defaults
// first). Returns -1 when either argument is null, otherwise 0: bad values are
// ignored. config must be released with spark_config_free.
int16_t spark_parse_dsn(const char* conn_str, spark_config* config);

// The value of `key` in a connection string: a newly allocated copy (free it
// with spark_free), an empty text when the key is present with an empty
// value, or null when the key is absent, an argument is null or empty, or
// memory runs out. Keys match case-insensitively and must be followed
// directly by "=". A plain value is trimmed and ends at the next ";". A value
// that starts with "{" runs to the matching "}" and may hold ";" and other
// special characters; "}}" inside it stands for one "}"; the braces are not
// part of the value and its text is taken as written. An entry whose brace is
// never closed, or which has anything but blanks between "}" and the next
// ";", is malformed and does not count as present; an unclosed brace takes the
// rest of the text with it.
char* get_dsn_value(const char* conn_str, const char* key);

// Appends "key=value;" to out, writing the value in braced form ("{...}",
// every "}" doubled) when it holds a ";" or starts with "{" (or would
// otherwise lose characters: leading or trailing blanks). A null value is
// written as empty.
void spark_append_dsn_pair(std::string& out, const char* key, const char* value);

// The same into a NUL-terminated buffer of `size` bytes: the pair is appended
// only when it fits completely (with its terminator); returns true when it
// was appended, false (buffer unchanged) otherwise.
bool spark_append_dsn_pair(char* buffer, size_t size, const char* key, const char* value);

// True when `key` names a password, token or secret ("PWD", "Password",
// "AccessToken", "Token", "AuthToken", "Auth_Client_Secret",
// "Auth_ClientSecret", "OAuth2ClientSecret", "ClientSecret", "ProxyPWD"),
// compared case-insensitively over `len` bytes.
bool spark_is_secret_key(const char* key, size_t len);

// The keys of conn_str (the application's own connection string) that the
// driver does not know, in order, separated by ", "; empty when it knows
// them all. Keys the driver manager reads (DSN, DRIVER, FILEDSN, SAVEFILE)
// and stored data-source attributes count as known.
std::string spark_unknown_keys(const char* conn_str);

// Whether an SSP_<name>=<value> key may set a session property: a name of
// letters, digits, ".", "_" and "-", a value without quotes, backslashes,
// ";", "$", braces or control characters (neither can then change what the
// server is asked to do beyond setting that one property). Both at most 256
// bytes, neither empty.
bool spark_ssp_valid(const char* name, size_t name_len, const char* value);
// The server-side properties of a configuration, in key order.
std::vector<std::pair<std::string, std::string>> spark_ssp_pairs(const spark_config* config);

// HTTPHeaders: "Name: value" entries separated by ";" (blanks around each
// entry and after the colon are dropped). Fills out with the pairs in order,
// or returns false with error naming the key and the fault: an entry without
// a colon, a name that is not an HTTP token, a CR, LF or other control
// character in a value, or a header the driver sets itself (Host,
// Content-Type, Content-Length, Transfer-Encoding, Accept, User-Agent,
// Authorization, Proxy-Authorization, Connection, Expect, Cookie).
bool spark_parse_http_headers(const char* text, std::vector<std::pair<std::string, std::string>>* out,
                              std::string* error);

// The checks of the proxy and header keys, before any network traffic:
// false with error naming the key when ProxyPort is not a port (1-65535),
// ProxyHost is not a host name or address, ProxyHost comes without
// ProxyPort (or ProxyPort without ProxyHost), ProxyPWD without ProxyUID,
// HTTPHeaders does not parse, or a proxy or header key is given for the
// binary transport (they apply to TransportMode=http and https only).
// Nothing of ProxyPWD goes into the error.
bool spark_config_check_http(const spark_config* config, std::string* error);

// The AuthMech values the parser knows, for messages.
extern const char* const SPARK_AUTH_MECH_VALUES;

// Writes a copy of a connection string for logging into `out` (size bytes,
// always terminated, cut to size-1 bytes): the value of every secret entry is
// replaced character for character by "*" up to the next ";", or for a braced
// value up to its closing "}" and the next ";" after it (an unclosed brace:
// up to the end). Entries are found the way get_dsn_value finds them, so a
// braced value never hides or fakes an entry. Returns the length written.
size_t spark_mask_conn_str(const char* conn_str, char* out, size_t size);
