/*
 * Turns a connection string into a spark_config record, manages the strings that record owns, and
 * checks, rebuilds and masks such settings. spark_parse_dsn sets the defaults, then goes through
 * kRules in table order, looks up each rule's keys and hands the value to the rule's function.
 * Some rules read fields that earlier rules filled, so the order of the table is part of the
 * logic. Lookup, unknown-key reporting and masking share one scanner, for_each_entry, and
 * therefore split a string at the same places. The owned strings are listed in kTextMembers, which
 * drives wiping, freeing and copying.
 */
#include "utils/config.h"

#include <cctype>
#include <climits>
#include <cstring>
#include <string_view>

#include "utils/log.h"
#include "utils/string_utils.h"

namespace {

// ---------------------------------------------------------------------------
// Owned texts of the record.

struct text_member {
    // A pointer to member, so that one loop can visit the same field in whichever record it is
    // given.
    char* spark_config::*field;
    // Marks a text that is overwritten with zeros before its memory is released.
    bool secret;
};

// A char* member that owns memory has to be listed here. One left out would leak in
// spark_config_free and, after the memcpy in spark_config_copy, be shared by two records.
constexpr text_member kTextMembers[] = {
    {&spark_config::host, false},          {&spark_config::catalog, false},
    {&spark_config::database, false},      {&spark_config::schema, false},
    {&spark_config::uid, false},           {&spark_config::pwd, true},
    {&spark_config::access_token, true},   {&spark_config::client_id, false},
    {&spark_config::client_secret, true},  {&spark_config::scope, false},
    {&spark_config::token_endpoint, false}, {&spark_config::discovery_endpoint, false},
    {&spark_config::tenant_id, false},     {&spark_config::authority, false},
    {&spark_config::http_path, false},     {&spark_config::ssl_ca_cert, false},
    {&spark_config::proxy_host, false},    {&spark_config::proxy_uid, false},
    {&spark_config::proxy_pwd, true},      {&spark_config::no_proxy, false},
    {&spark_config::http_headers, false},
    {&spark_config::ssl_client_cert, false}, {&spark_config::ssl_client_key, false},
    {&spark_config::ssl_client_key_password, true},
    {&spark_config::zk_namespace, false},  {&spark_config::zk_quorum, false},
    {&spark_config::server_side_properties, false},
    {&spark_config::krb_realm, false},     {&spark_config::krb_host_fqdn, false},
    {&spark_config::krb_service_name, false}, {&spark_config::krb_keytab, false},
    {&spark_config::krb_principal, false},
};

// Takes the pointer by reference and clears it, so a second pass over the record does not release
// the same block again.
void free_text(char*& text) {
    spark_free(text);
    text = nullptr;
}

// ---------------------------------------------------------------------------
// Connection-string scanning.

inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// One entry of a connection string.
struct dsn_entry {
    // The pointers of an entry lead into the scanned text and own nothing; they are good for as
    // long as that text is.
    const char* key;        // entry start
    // Blanks before "=" count: "PWD =x" has a key_len of 4. Callers that want the bare name trim
    // it themselves.
    size_t key_len;         // bytes before "=" (or the whole entry without "=")
    const char* value;      // just after "=", or null when there is none
    const char* open;       // the "{" of a braced value, or null
    const char* close;      // its closing "}" (null when never closed)
    bool malformed;         // unclosed brace, or text after the closing brace
    const char* next;       // the ";" ending the entry, or the terminating NUL
};

// Reads the entry starting at p (p is not white space or ";").
dsn_entry scan_entry(const char* p) {
    // Zeroed first, so value, open and close stay null and malformed stays false unless the scan
    // finds otherwise.
    dsn_entry e{};
    e.key = p;
    const char* q = p;
    while (*q != '\0' && *q != '=' && *q != ';') ++q;
    e.key_len = static_cast<size_t>(q - p);
    // An entry without "=" keeps a null value, which is how callers recognise and skip it.
    if (*q != '=') {
        e.next = q;
        return e;
    }
    e.value = q + 1;
    const char* v = e.value;
    while (*v != '\0' && *v != ';' && is_space(*v)) ++v;
    // Braces count just at the start of a value, after optional blanks. In "a{b}" they are
    // ordinary characters and the value runs to the next ";".
    if (*v != '{') {
        while (*v != '\0' && *v != ';') ++v;
        e.next = v;
        return e;
    }
    e.open = v;
    const char* c = v + 1;
    for (;;) {
        // An unclosed brace takes the rest of the string with it: in "PWD={a;UID=b" there is one
        // malformed entry, and UID is not seen as a key.
        if (*c == '\0') {
            e.malformed = true;
            e.next = c;
            return e;
        }
        if (*c == '}') {
            // A doubled brace stands for one "}" and does not close the value: "{a}}b}" closes at
            // its last character.
            if (c[1] == '}') {
                c += 2;
                continue;
            }
            break;
        }
        ++c;
    }
    e.close = c;
    const char* r = c + 1;
    while (*r != '\0' && *r != ';' && is_space(*r)) ++r;
    // Just blanks may follow the closing brace. "{a}b;" is malformed, but the scan still runs on
    // to the ";" so that the entries after it are read normally.
    if (*r != '\0' && *r != ';') {
        e.malformed = true;
        while (*r != '\0' && *r != ';') ++r;
    }
    e.next = r;
    return e;
}

// Calls fn(entry) for each entry; fn returns false to stop.
template <typename Fn>
void for_each_entry(const char* text, Fn&& fn) {
    const char* p = text;
    for (;;) {
        while (*p != '\0' && (*p == ';' || is_space(*p))) ++p;
        if (*p == '\0') return;
        dsn_entry e = scan_entry(p);
        if (!fn(e)) return;
        // e.next lies beyond p, because an entry starts with neither a blank nor ";". The loop
        // therefore advances on each round, and the skip above steps over the ";".
        p = e.next;
    }
}

// Needs an entry with a value that is not malformed, since a braced one is measured up to close.
// The result is a new block for the caller to release with spark_free, or null when memory runs
// out.
char* entry_value(const dsn_entry& e) {
    // Unbraced values lose the blanks at both ends, so "UID= a ;" gives "a"; braced ones keep
    // theirs.
    if (e.open == nullptr) {
        const char* b = e.value;
        const char* end = e.next;
        while (b < end && is_space(*b)) ++b;
        while (end > b && is_space(end[-1])) --end;
        return spark_strndup(b, static_cast<size_t>(end - b));
    }
    const char* b = e.open + 1;
    size_t raw = static_cast<size_t>(e.close - b);
    // The raw length is enough room, since undoing the doubled braces can only shorten the text.
    char* out = static_cast<char*>(spark_malloc(raw + 1));
    if (out == nullptr) return nullptr;
    size_t n = 0;
    for (const char* s = b; s < e.close; ++s) {
        out[n++] = *s;
        // close is the first unpaired "}", so a "}" met before it has its twin right behind:
        // "a}}b" is 4 bytes raw and 3 in the result.
        if (*s == '}') ++s;  // "}}" inside braces is one "}"
    }
    out[n] = '\0';
    return out;
}

// ---------------------------------------------------------------------------
// Value parsing helpers.

// atoi / atol with the result saturated instead of overflowing.
long long parse_integer(const char* s, long long lo, long long hi) {
    // A null text and one without digits both give 0, and reading stops at the first non-digit:
    // "12abc" is 12.
    if (s == nullptr) return 0;
    while (is_space(*s)) ++s;
    bool neg = false;
    if (*s == '+' || *s == '-') neg = (*s++ == '-');
    long long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        int d = *s - '0';
        // Tested before multiplying, because signed overflow is undefined. On saturation the
        // remaining digits are skipped.
        if (v > (LLONG_MAX - d) / 10) {
            v = LLONG_MAX;
            while (*s >= '0' && *s <= '9') ++s;
            break;
        }
        v = v * 10 + d;
    }
    // v is at most LLONG_MAX here, so negating it cannot overflow. The range is applied after the
    // sign.
    if (neg) v = -v;
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    return v;
}

int32_t parse_int(const char* s) {
    // The clamp makes the cast keep the value: "3000000000" becomes 2147483647.
    return static_cast<int32_t>(parse_integer(s, INT32_MIN, INT32_MAX));
}

// Decides by the first character alone: "true", "Yes" and "10" are true, while "on" is false.
bool truthy(const char* v) {
    if (v == nullptr) return false;
    switch (v[0]) {
        case '1': case 'T': case 't': case 'Y': case 'y': return true;
        default: return false;
    }
}

// Compares whole words without regard to case. It does not trim, so callers that accept blanks
// around a value remove them first.
bool equals_any(const char* v, std::initializer_list<const char*> words) {
    for (const char* w : words) {
        if (spark_strcasecmp(v, w) == 0) return true;
    }
    return false;
}

// ---------------------------------------------------------------------------
// The key table.

struct key_rule;
using apply_fn = void (*)(spark_config& c, char*& value, const key_rule& r);

// Rows are filled by position, so a row that uses num passes nullptr for text first, and one that
// uses flag passes two. The member a row names must be the one its apply function writes.
struct key_rule {
    // The order is the order of preference, whatever the order in the connection string. Unused
    // slots are null and end the search.
    const char* keys[5];  // first present wins; none for the derived rules
    // The value comes by reference: a function that keeps the block sets it to null, and
    // spark_parse_dsn then has nothing to free.
    apply_fn apply;       // called with the value (null when absent); may take it
    char* spark_config::*text = nullptr;
    int32_t spark_config::*num = nullptr;
    uint8_t spark_config::*flag = nullptr;
    // Read by set_ranged: a number below min is refused and the default stays, one above cap is
    // lowered to cap.
    int32_t min = 0;
    int32_t cap = INT32_MAX;
    const char* log_fmt = nullptr;  // INFO line when the value is taken
};

void set_text(spark_config& c, char*& v, const key_rule& r) {
    if (v == nullptr) return;
    // The field takes over the block without freeing an old one. That holds because the record
    // starts zeroed and one rule fills each text field; a second rule for the same field would
    // leak the first text.
    c.*r.text = v;
    v = nullptr;
}

void set_atoi(spark_config& c, char*& v, const key_rule& r) {
    // There is no range check, and text without digits stores 0 over the default.
    if (v != nullptr) c.*r.num = parse_int(v);
}

void set_ranged(spark_config& c, char*& v, const key_rule& r) {
    if (v == nullptr) return;
    int32_t n = parse_int(v);
    // With CloudFetchThreads (1 to 64), "0" is ignored and leaves 8, while "100" is stored as 64.
    if (n < r.min) return;
    if (n > r.cap) n = r.cap;
    c.*r.num = n;
    if (r.log_fmt != nullptr) SPARK_LOG_INFO(r.log_fmt, n);
}

void set_truthy(spark_config& c, char*& v, const key_rule& r) {
    if (v == nullptr) return;
    // A key that is present sets the flag either way: a word truthy() does not know, or an empty
    // value, turns it off.
    c.*r.flag = truthy(v) ? 1 : 0;
    if (r.log_fmt != nullptr) SPARK_LOG_INFO(r.log_fmt, c.*r.flag);
}

void set_transport(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    // Anything but "http" and "https" selects the binary transport, without a message.
    c.transport_mode = spark_strcasecmp(v, "http") == 0    ? TRANSPORT_HTTP
                       : spark_strcasecmp(v, "https") == 0 ? TRANSPORT_HTTPS
                                                           : TRANSPORT_BINARY;
}

void set_auth(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    if (equals_any(v, {"PLAIN", "3"})) {
        c.auth_mode = AUTH_PLAIN;
    } else if (equals_any(v, {"KERBEROS", "1"})) {
        c.auth_mode = AUTH_KERBEROS;
    } else if (equals_any(v, {"LDAP", "2"})) {
        c.auth_mode = AUTH_LDAP;
    } else if (equals_any(v, {"TOKEN", "4", "11"})) {
        c.auth_mode = AUTH_TOKEN;
    } else {
        // An unknown mechanism falls back to AUTH_NONE, and its text is kept in auth_mech_unknown
        // so that it can be told from a deliberate NONE, which leaves that buffer empty.
        c.auth_mode = AUTH_NONE;
        if (!equals_any(v, {"NONE", "NOSASL", "0", ""}))
            spark_copy_string(v, c.auth_mech_unknown, sizeof c.auth_mech_unknown);
    }
}

// Has to run after the AuthMech and PWD rules, whose results it reads.
void set_access_token(spark_config& c, char*& v, const key_rule&) {
    if (v != nullptr) {
        c.access_token = v;
        v = nullptr;
        // A token given without a mechanism selects token authentication; a mechanism chosen
        // explicitly stands.
        if (c.auth_mode == AUTH_NONE) c.auth_mode = AUTH_TOKEN;
    } else if (c.auth_mode == AUTH_TOKEN && c.pwd != nullptr) {
        // Token authentication without a token uses the password. It is duplicated because
        // access_token and pwd are freed separately.
        c.access_token = spark_strdup(c.pwd);
    }
}

void detect_oauth2(spark_config& c, char*&, const key_rule&) {
    // Acts when nothing before it chose a mechanism, so an access token, which has already set
    // AUTH_TOKEN, takes precedence. A client id alone is not enough: a tenant or a discovery
    // endpoint must come with it.
    if (c.auth_mode != AUTH_NONE || c.client_id == nullptr ||
        (c.tenant_id == nullptr && c.discovery_endpoint == nullptr)) {
        return;
    }
    c.auth_mode = AUTH_OAUTH2;
    // An Auth_Flow other than 0 is kept. Without one, a client secret selects flow 1, and without
    // a secret the flow stays 0.
    if (c.auth_flow == 0 && c.client_secret != nullptr) c.auth_flow = 1;
    SPARK_LOG_INFO("Auto-detected auth_mode=AUTH_OAUTH2 (flow=%d) from OAuth2 config fields",
                   c.auth_flow);
}

void set_discovery_mode(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    const char* t = spark_trim(v);
    if (equals_any(t, {"ZooKeeper", "ZK", "1"})) {
        c.discovery_mode = DISCOVERY_ZOOKEEPER;
    } else if (equals_any(t, {"NoDiscovery", "None", "0", ""})) {
        c.discovery_mode = DISCOVERY_NONE;
    } else {
        SPARK_LOG_WARN("parse_dsn: ignoring invalid ServiceDiscoveryMode=[%s] (expected ZooKeeper or "
                       "NoDiscovery)",
                       t);
    }
}

void set_ssl(spark_config& c, char*& v, const key_rule&) {
    // Matches whole words instead of using truthy(), so "yes" gives 0 here.
    if (v != nullptr) c.ssl = equals_any(v, {"1", "true"}) ? 1 : 0;
}

void set_ssl_verify(spark_config& c, char*& v, const key_rule&) {
    // The test is the reverse of set_ssl: verification stays on unless the value is exactly "0" or
    // "false", so a misspelt word does not turn it off.
    if (v != nullptr) c.ssl_verify = equals_any(v, {"0", "false"}) ? 0 : 1;
}

void set_enable_arrow(spark_config& c, char*& v, const key_rule&) {
    // Logged before the null test, so the log also shows when the key was absent.
    SPARK_LOG_INFO("parse_dsn: EnableArrow raw value = '%s'", v != nullptr ? v : "(NULL)");
    if (v == nullptr) return;
    c.enable_arrow = truthy(v) ? 1 : 0;
    SPARK_LOG_INFO("parse_dsn: enable_arrow set to %d", c.enable_arrow);
}

void set_native_query(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    // The value must be a single digit: "10" fails the test on v[1] and leaves the default, 0.
    if (v[0] >= '0' && v[0] <= '2' && v[1] == '\0') {
        c.use_native_query = v[0] - '0';
        SPARK_LOG_INFO("parse_dsn: use_native_query set to %d", c.use_native_query);
    } else {
        SPARK_LOG_WARN("parse_dsn: invalid UseNativeQuery '%s' (expected 0, 1 or 2), using 0", v);
    }
}

void match_prefetch(spark_config& c, char*&, const key_rule&) {
    // A prefetch of 0, the default, is left alone. This rule must follow those of both thread
    // count and prefetch, because it compares their final values.
    if (c.cloud_fetch_prefetch <= 0 || c.cloud_fetch_prefetch >= c.cloud_fetch_threads) return;
    // With 16 threads a prefetch of 4 is raised to 16. The limit of 256 repeats the cap of the
    // CloudFetchPrefetch rule; it takes effect only if the thread cap of 64 is raised beyond it.
    int32_t raised = c.cloud_fetch_threads > 256 ? 256 : c.cloud_fetch_threads;
    SPARK_LOG_INFO("parse_dsn: raising cloud_fetch_prefetch %d -> %d to match cloud_fetch_threads "
                   "(in-flight downloads are bounded by the prefetch ring, so a smaller value "
                   "would idle workers)",
                   c.cloud_fetch_prefetch, raised);
    c.cloud_fetch_prefetch = raised;
}

void set_min_size(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    long long n = parse_integer(v, LLONG_MIN, LLONG_MAX);
    // A negative size is ignored and a larger one than fits is cut to 2147483647. Text without
    // digits counts as 0.
    if (n < 0) return;
    if (n > INT32_MAX) n = INT32_MAX;
    c.cloud_fetch_min_size = static_cast<int32_t>(n);
    SPARK_LOG_INFO("parse_dsn: cloud_fetch_min_size set to %ld",
                   static_cast<long>(c.cloud_fetch_min_size));
}

void set_compression(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    // A key with an empty value differs from an absent key: it removes the "zstd" default.
    if (v[0] == '\0') {
        c.cloud_fetch_compression[0] = '\0';
        SPARK_LOG_INFO("parse_dsn: cloud_fetch_compression cleared (engine default will be used)");
    } else if (equals_any(v, {"none", "lz4_frame", "zstd"})) {
        spark_copy_string(v, c.cloud_fetch_compression, sizeof c.cloud_fetch_compression);
        SPARK_LOG_INFO("parse_dsn: cloud_fetch_compression set to %s", c.cloud_fetch_compression);
    } else {
        SPARK_LOG_WARN("parse_dsn: ignoring invalid CloudFetchCompression=[%s] (expected "
                       "none|zstd|lz4_frame); keeping %s",
                       v, c.cloud_fetch_compression[0] != '\0' ? c.cloud_fetch_compression
                                                               : "(engine default)");
    }
}

void set_distributed_write(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    // The field has three states, so truthy() would not do: an unrecognised word must leave -1
    // rather than become 0.
    switch (v[0]) {
        case '1': case 'T': case 't': case 'Y': case 'y':
            c.cloud_fetch_distributed_write = 1;
            SPARK_LOG_INFO("parse_dsn: cloud_fetch_distributed_write set to true");
            break;
        case '0': case 'F': case 'f': case 'N': case 'n':
            c.cloud_fetch_distributed_write = 0;
            SPARK_LOG_INFO("parse_dsn: cloud_fetch_distributed_write set to false");
            break;
        default:
            SPARK_LOG_WARN("parse_dsn: ignoring invalid CloudFetchDistributedWrite=[%s] (expected "
                           "0|1|true|false); keeping -1 (engine default)",
                           v);
            break;
    }
}

void set_eager_links(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    const char* w = v;
    while (*w == ' ' || *w == '\t') ++w;
    // Just leading blanks were skipped above; trailing ones inside braces make the word unknown.
    if (equals_any(w, {"0", "off", "false", "no", "never"})) {
        c.cloud_fetch_eager_links = 0;
    } else if (equals_any(w, {"1", "auto", "true", "yes"})) {
        // "true" and "yes" mean 1, but "on" in the next branch means 2.
        c.cloud_fetch_eager_links = 1;
    } else if (equals_any(w, {"2", "always", "on", "force"})) {
        c.cloud_fetch_eager_links = 2;
    } else {
        SPARK_LOG_WARN("parse_dsn: ignoring invalid CloudFetchEagerLinks=[%s] (expected 0|1|2 or "
                       "off|auto|always)",
                       v);
    }
    // Logged after a refused value as well, and then shows the setting that stays in force.
    SPARK_LOG_INFO("parse_dsn: cloud_fetch_eager_links=%d (0=off 1=auto 2=always)",
                   c.cloud_fetch_eager_links);
}

// A Spark byte string: 1-23 characters, digits and at most one unit letter
// (b, k, m, g, t) at the very end.
bool spark_byte_string(const char* s, bool* has_unit, bool* is_zero) {
    size_t len = std::strlen(s);
    // The empty string has to be refused before s[len - 1] is read.
    if (len == 0 || len >= SPARK_ARROW_BATCH_SIZE_SIZE) return false;
    size_t digits = len;
    *has_unit = std::strchr("bkmgtBKMGT", s[len - 1]) != nullptr;
    // "64m" has 2 digits and a unit. "m" leaves no digits and is refused, and "6m4" fails in the
    // loop below.
    if (*has_unit) --digits;
    if (digits == 0) return false;
    *is_zero = true;
    for (size_t i = 0; i < digits; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        if (s[i] != '0') *is_zero = false;
    }
    return true;
}

void set_arrow_batch_size(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    const char* t = spark_trim(v);
    bool has_unit = false, is_zero = false;
    if (!spark_byte_string(t, &has_unit, &is_zero)) {
        SPARK_LOG_WARN("parse_dsn: ArrowMaxBatchSize='%s' is not a valid Spark byte string "
                       "(expected e.g. 64m / 268435456); ignoring",
                       t);
        return;
    }
    // A plain zero, "0" or "000", clears the setting. "0m" has a unit and is stored as written.
    if (!has_unit && is_zero) {
        c.arrow_max_batch_size[0] = '\0';
        SPARK_LOG_INFO("parse_dsn: ArrowMaxBatchSize=0 -> not sending "
                       "spark.connect.grpc.arrow.maxBatchSize (engine default)");
        return;
    }
    spark_copy_string(t, c.arrow_max_batch_size, sizeof c.arrow_max_batch_size);
    SPARK_LOG_INFO("parse_dsn: arrow_max_batch_size set to %s", c.arrow_max_batch_size);
}

// ProxyPort: the number when the value is one in 1-65535, else -1 with the
// value kept (cut) for the message of spark_config_check_http.
void set_proxy_port(spark_config& c, char*& v, const key_rule&) {
    if (v == nullptr) return;
    const char* t = spark_trim(v);
    // The text is stored for valid ports too; the check function reads it when proxy_port is
    // negative.
    spark_copy_string(t, c.proxy_port_text, sizeof c.proxy_port_text);
    long port = 0;
    const char* p = t;
    // Stopping once the number exceeds 65535 keeps a long run of digits from overflowing; the
    // range test then refuses it.
    for (; *p >= '0' && *p <= '9' && port <= 65535; ++p) port = port * 10 + (*p - '0');
    // An empty value also gives -1, which keeps "ProxyPort=" apart from an absent key, whose port
    // stays 0.
    c.proxy_port = (p != t && *p == '\0' && port >= 1 && port <= 65535) ? static_cast<int32_t>(port) : -1;
}

using C = spark_config;

// The keys in the order they are read.
const key_rule kRules[] = {
    {{"Host", "Server"}, set_text, &C::host},
    {{"Port"}, set_atoi, nullptr, &C::port},
    {{"Database", "DefaultDatabase"}, set_text, &C::database},
    {{"Catalog", "DefaultCatalog"}, set_text, &C::catalog},
    {{"Schema", "DefaultSchema"}, set_text, &C::schema},
    {{"UID", "User", "Username"}, set_text, &C::uid},
    {{"PWD", "Password"}, set_text, &C::pwd},
    {{"TransportMode", "Transport"}, set_transport},
    {{"AuthMech", "Auth"}, set_auth},
    {{"AccessToken", "Token", "AuthToken"}, set_access_token},
    {{"Auth_Flow", "OAuth2Flow"}, set_atoi, nullptr, &C::auth_flow},
    {{"Auth_Client_ID", "Auth_ClientID", "OAuth2ClientID", "ClientID"}, set_text, &C::client_id},
    {{"Auth_Client_Secret", "Auth_ClientSecret", "OAuth2ClientSecret", "ClientSecret"}, set_text,
     &C::client_secret},
    {{"Auth_Scope", "OAuth2Scope"}, set_text, &C::scope},
    {{"OIDCDiscoveryEndpoint", "OAuth2DiscoveryEndpoint"}, set_text, &C::discovery_endpoint},
    {{"Auth_TenantID", "OAuth2TenantID", "TenantID"}, set_text, &C::tenant_id},
    {{"Auth_TokenEndpoint", "OAuth2TokenEndpoint"}, set_text, &C::token_endpoint},
    {{"Auth_Authority", "OAuth2Authority"}, set_text, &C::authority},
    {{"OAuth2RedirectUrlPort"}, set_atoi, nullptr, &C::redirect_port},
    {{}, detect_oauth2},
    {{"SSL"}, set_ssl},
    {{"SSLVerify"}, set_ssl_verify},
    {{"SSLCACert"}, set_text, &C::ssl_ca_cert},
    {{"SSLClientCert"}, set_text, &C::ssl_client_cert},
    {{"SSLClientKey"}, set_text, &C::ssl_client_key},
    {{"SSLClientKeyPassword"}, set_text, &C::ssl_client_key_password},
    {{"HTTPPath"}, set_text, &C::http_path},
    {{"ProxyHost"}, set_text, &C::proxy_host},
    {{"ProxyPort"}, set_proxy_port},
    {{"ProxyUID"}, set_text, &C::proxy_uid},
    {{"ProxyPWD"}, set_text, &C::proxy_pwd},
    {{"NoProxy"}, set_text, &C::no_proxy},
    {{"HTTPHeaders"}, set_text, &C::http_headers},
    {{"FetchSize", "RowsFetchedPerBlock"}, set_atoi, nullptr, &C::fetch_size},
    {{"SocketTimeout"}, set_atoi, nullptr, &C::socket_timeout},
    {{"LoginTimeout"}, set_atoi, nullptr, &C::login_timeout},
    {{"EnableArrow"}, set_enable_arrow},
    {{"EnableCloudFetch"}, set_truthy, nullptr, nullptr, &C::enable_cloud_fetch},
    {{"UseNativeQuery"}, set_native_query},
    {{"CloudFetchThreads"}, set_ranged, nullptr, &C::cloud_fetch_threads, nullptr, 1, 64,
     "parse_dsn: cloud_fetch_threads set to %d"},
    {{"CloudFetchPrefetch"}, set_ranged, nullptr, &C::cloud_fetch_prefetch, nullptr, 1, 256,
     "parse_dsn: cloud_fetch_prefetch set to %d"},
    {{}, match_prefetch},
    {{"CloudFetchMinSize"}, set_min_size},
    {{"CloudFetchMaxLinks"}, set_ranged, nullptr, &C::cloud_fetch_max_links, nullptr, 1, 10000,
     "parse_dsn: cloud_fetch_max_links set to %d"},
    {{"CloudFetchCompression"}, set_compression},
    {{"CloudFetchDistributedWrite"}, set_distributed_write},
    {{"CloudFetchEagerLinks"}, set_eager_links},
    {{"CloudFetchEagerMaxLinks"}, set_ranged, nullptr, &C::cloud_fetch_eager_max_links, nullptr, 1,
     100000, "parse_dsn: cloud_fetch_eager_max_links set to %d"},
    {{"CloudFetchEagerMaxSeconds"}, set_ranged, nullptr, &C::cloud_fetch_eager_max_seconds, nullptr,
     1, 3600, "parse_dsn: cloud_fetch_eager_max_seconds set to %d"},
    {{"EnableIncrementalCollect"}, set_truthy, nullptr, nullptr, &C::enable_incremental_collect, 0,
     0, "parse_dsn: enable_incremental_collect set to %d"},
    {{"ArrowMaxRecordsPerBatch"}, set_ranged, nullptr, &C::arrow_max_records_per_batch, nullptr, 0,
     INT32_MAX, "parse_dsn: arrow_max_records_per_batch set to %d"},
    {{"ArrowMaxBatchSize"}, set_arrow_batch_size},
    {{"ConnectionPooling"}, set_truthy, nullptr, nullptr, &C::connection_pooling, 0, 0,
     "parse_dsn: connection_pooling set to %d"},
    {{"PoolMaxSize"}, set_ranged, nullptr, &C::pool_max_size, nullptr, 1, INT32_MAX,
     "parse_dsn: pool_max_size set to %d"},
    {{"PoolTimeout"}, set_ranged, nullptr, &C::pool_timeout, nullptr, 1, INT32_MAX,
     "parse_dsn: pool_timeout set to %d"},
    {{"ResultSaveToFile"}, set_truthy, nullptr, nullptr, &C::result_save_to_file, 0, 0,
     "parse_dsn: result_save_to_file set to %d"},
    {{"EnableWstrPredecode"}, set_truthy, nullptr, nullptr, &C::enable_wstr_predecode, 0, 0,
     "parse_dsn: enable_wstr_predecode set to %d"},
    {{"UseDecimalAsDouble"}, set_truthy, nullptr, nullptr, &C::use_decimal_as_double, 0, 0,
     "parse_dsn: use_decimal_as_double set to %d"},
    {{"UseDecimalAsBigint"}, set_truthy, nullptr, nullptr, &C::use_decimal_as_bigint, 0, 0,
     "parse_dsn: use_decimal_as_bigint set to %d"},
    {{"StringColumnSize"}, set_ranged, nullptr, &C::string_column_size, nullptr, 1, INT32_MAX,
     "parse_dsn: string_column_size set to %d"},
    {{"StaticCursorMaxMB"}, set_ranged, nullptr, &C::static_cursor_max_mb, nullptr, 1, 1048576,
     "parse_dsn: static_cursor_max_mb set to %d"},
    // Service discovery through ZooKeeper.
    {{"ServiceDiscoveryMode", "DiscoveryMode"}, set_discovery_mode},
    {{"ZKNamespace", "zooKeeperNamespace"}, set_text, &C::zk_namespace},
    // Kerberos.
    {{"KrbRealm", "Realm"}, set_text, &C::krb_realm},
    {{"KrbHostFQDN"}, set_text, &C::krb_host_fqdn},
    {{"KrbServiceName"}, set_text, &C::krb_service_name},
    {{"KrbKeytab"}, set_text, &C::krb_keytab},
    {{"KrbPrincipal"}, set_text, &C::krb_principal},
};

// Holds each spelling that kRules accepts for a secret field. A new alias for such a field must be
// added here too, or spark_mask_conn_str would show its value.
constexpr const char* kSecretKeys[] = {
    "PWD",           "Password",          "AccessToken",        "Token",        "AuthToken",
    "Auth_Client_Secret", "Auth_ClientSecret", "OAuth2ClientSecret", "ClientSecret", "ProxyPWD",
    "SSLClientKeyPassword",
};

bool value_needs_braces(const char* v) {
    size_t len = std::strlen(v);
    // These are the values scan_entry would otherwise cut short, trim or take for a braced one. A
    // "}" alone needs no braces, since an unbraced value runs to the next ";".
    return len > 0 && (v[0] == '{' || std::strchr(v, ';') != nullptr || is_space(v[0]) ||
                       is_space(v[len - 1]));
}

}  // namespace

// ---------------------------------------------------------------------------

void spark_config_init(spark_config* config) {
    if (config == nullptr) return;
    // Makes the text pointers null and the character buffers empty. Old pointers are overwritten
    // without being freed, so a record that owns strings must go through spark_config_free first.
    std::memset(config, 0, sizeof *config);
    config->port = 10000;
    config->transport_mode = TRANSPORT_BINARY;
    config->auth_mode = AUTH_NONE;
    config->ssl = 0;
    config->ssl_verify = 1;
    config->fetch_size = 10000;
    config->static_cursor_max_mb = 512;
    config->socket_timeout = 300;
    config->login_timeout = -1;
    config->use_native_query = 0;
    config->auto_reconnect = 1;
    config->pool_timeout = 600;
    config->pool_max_size = 10;
    config->enable_arrow = 1;
    config->enable_cloud_fetch = 1;
    config->cloud_fetch_threads = 8;
    // With 0, match_prefetch does not raise the value to the thread count.
    config->cloud_fetch_prefetch = 0;
    config->cloud_fetch_min_size = 0;
    config->cloud_fetch_max_links = 32;
    spark_copy_string("zstd", config->cloud_fetch_compression,
                      sizeof config->cloud_fetch_compression);
    config->cloud_fetch_distributed_write = -1;
    config->cloud_fetch_eager_links = 1;
    config->cloud_fetch_eager_max_links = 32;
    config->cloud_fetch_eager_max_seconds = 120;
    config->enable_incremental_collect = 1;
    config->arrow_max_records_per_batch = 20000;
    spark_copy_string("64m", config->arrow_max_batch_size, sizeof config->arrow_max_batch_size);
    config->enable_wstr_predecode = 1;
    config->use_decimal_as_double = 0;
    config->use_decimal_as_bigint = 0;
    config->result_save_to_file = 0;
    config->string_column_size = 1024;
}

void spark_config_wipe_secrets(spark_config* config) {
    if (config == nullptr) return;
    for (const text_member& m : kTextMembers) {
        char* t = config->*m.field;
        // The blocks stay allocated and read as empty strings afterwards, so the record still has
        // to be freed.
        if (m.secret && t != nullptr) spark_secure_zero(t, std::strlen(t));
    }
}

void spark_config_free(spark_config* config) {
    if (config == nullptr) return;
    // Must come before the blocks are released; afterwards the memory is no longer ours to clear.
    spark_config_wipe_secrets(config);
    for (const text_member& m : kTextMembers) free_text(config->*m.field);
    // Leaves a record that can be freed again or used as the target of a copy. The fields are
    // zero, not the defaults of spark_config_init.
    std::memset(config, 0, sizeof *config);
}

int spark_config_copy(spark_config* dst, const spark_config* src) {
    if (dst == nullptr || src == nullptr) return -1;
    // Without this return, freeing dst would destroy the source.
    if (dst == src) return 0;
    // dst must have been initialised or zeroed, because its text pointers are freed here.
    spark_config_free(dst);
    // Brings over the numbers and fixed buffers, but also the source's pointers, which the loop
    // then replaces with copies.
    std::memcpy(dst, src, sizeof *dst);
    bool ok = true;
    for (const text_member& m : kTextMembers) {
        const char* s = src->*m.field;
        // Cleared before the duplicate is made, so that no pointer of src remains in dst.
        dst->*m.field = nullptr;
        if (s == nullptr) continue;
        dst->*m.field = spark_strdup(s);
        // The loop goes on after a failure: pointers of src not yet replaced would otherwise be
        // freed through dst below.
        if (dst->*m.field == nullptr) ok = false;
    }
    if (!ok) {
        spark_config_free(dst);
        return -1;
    }
    return 0;
}

// Returns the first usable match as a new block to release with spark_free. Null means absent,
// malformed or out of memory; a key with nothing after "=" gives an empty string.
char* get_dsn_value(const char* conn_str, const char* key) {
    if (conn_str == nullptr || *conn_str == '\0' || key == nullptr || *key == '\0') return nullptr;
    size_t klen = std::strlen(key);
    char* found = nullptr;
    for_each_entry(conn_str, [&](const dsn_entry& e) {
        // A malformed entry is passed over, so a later well-formed one with the same key is still
        // found. Comparing the lengths first keeps "UID" from matching the start of a longer key.
        if (e.value == nullptr || e.malformed || e.key_len != klen ||
            spark_strncasecmp(e.key, key, klen) != 0) {
            return true;
        }
        found = entry_value(e);
        return false;
    });
    return found;
}

// Fails on null arguments alone; bad values are logged, recorded in the record or replaced as
// their rule decides. config is reinitialised, so it must own no strings on entry.
int16_t spark_parse_dsn(const char* conn_str, spark_config* config) {
    if (conn_str == nullptr || config == nullptr) return -1;
    spark_config_init(config);
    // Each key is looked up in the whole string, so the table decides between aliases:
    // "User=a;UID=b" gives the uid "b".
    for (const key_rule& r : kRules) {
        char* value = nullptr;
        for (const char* k : r.keys) {
            if (k == nullptr) break;
            value = get_dsn_value(conn_str, k);
            if (value != nullptr) break;
        }
        // Called for an absent key too, with a null value: set_access_token and the keyless rules
        // have work to do then.
        r.apply(*config, value, r);
        // Null when the rule kept the block.
        spark_free(value);
    }
    // SSP_<name>=<value>: a property of the session; an invalid one is left
    // out (and named by spark_unknown_keys).
    std::string ssp;
    for_each_entry(conn_str, [&](const dsn_entry& e) {
        // The names after the prefix are open-ended, so they cannot be rows of kRules. A bare
        // "SSP_" has no name and is skipped.
        if (e.value == nullptr || e.malformed || e.key_len <= 4 || spark_strncasecmp(e.key, "SSP_", 4) != 0) return true;
        size_t len = e.key_len;
        while (len > 4 && is_space(e.key[len - 1])) --len;
        char* v = entry_value(e);
        if (v != nullptr && spark_ssp_valid(e.key + 4, len - 4, v)) {
            // One "name=value" line per property. spark_ssp_valid refuses "=" in names and control
            // characters in values, which is what lets spark_ssp_pairs split the text again.
            ssp.append(e.key + 4, len - 4).append("=").append(v).append("\n");
        } else {
            // Logs at most 64 bytes of the key and leaves the value out. The precision is needed
            // because the key is not terminated where it ends.
            SPARK_LOG_WARN("parse_dsn: server-side property key %.*s ignored: invalid name or value",
                           static_cast<int>(len > 64 ? 64 : len), e.key);
        }
        spark_free(v);
        return true;
    });
    if (!ssp.empty()) config->server_side_properties = spark_strdup(ssp.c_str());
    return 0;
}

bool spark_ssp_valid(const char* name, size_t name_len, const char* value) {
    if (name_len == 0 || name_len > 256 || value == nullptr) return false;
    for (size_t k = 0; k < name_len; ++k) {
        const unsigned char c = static_cast<unsigned char>(name[k]);
        // The name set leaves out "=", the separator of the stored form.
        if (std::isalnum(c) == 0 && c != '.' && c != '_' && c != '-') return false;
    }
    const size_t vlen = std::strlen(value);
    if (vlen == 0 || vlen > 256) return false;
    for (size_t k = 0; k < vlen; ++k) {
        const unsigned char c = static_cast<unsigned char>(value[k]);
        // Refuses line breaks and other control characters, quotes, and the characters ; $ { } `
        // and backslash. Bytes from 0x80 up pass, so UTF-8 text is accepted.
        if (c < 0x20 || c == 0x7f || std::strchr("'\"`\\;${}", c) != nullptr) return false;
    }
    return true;
}

std::vector<std::pair<std::string, std::string>> spark_ssp_pairs(const spark_config* config) {
    std::vector<std::pair<std::string, std::string>> out;
    if (config == nullptr || config->server_side_properties == nullptr) return out;
    std::string_view all(config->server_side_properties);
    while (!all.empty()) {
        const size_t nl = all.find('\n');
        // When no newline is left, nl is npos and substr takes the rest, so a last line without a
        // newline is read as well.
        const std::string_view line = all.substr(0, nl);
        // Splits at the first "=", so "a=b=c" gives the name "a" and the value "b=c".
        const size_t eq = line.find('=');
        if (eq != std::string_view::npos) out.emplace_back(std::string(line.substr(0, eq)), std::string(line.substr(eq + 1)));
        if (nl == std::string_view::npos) break;
        all.remove_prefix(nl + 1);
    }
    return out;
}

const char* const SPARK_AUTH_MECH_VALUES =
    "NONE (or 0), PLAIN (or 3), KERBEROS (or 1), LDAP (or 2), TOKEN (or 4, 11)";

// Returns the names alone, separated by ", ", so that no value reaches a message. An empty result
// means that nothing was unknown.
std::string spark_unknown_keys(const char* conn_str) {
    // Keys a connection string may carry besides those of the table: the
    // driver manager's, a data source's own attributes, and the keys read
    // elsewhere or passed through.
    static constexpr const char* kOther[] = {
        "DSN",          "DRIVER",        "FILEDSN",       "SAVEFILE",      "Description",
        "PWD_ENC",      "Auth_ClientSecret_ENC", "QueryTimeout",  "LoginTimeout",
        "EnableAutoReconnect",
    };
    auto known = [](const char* key, size_t len) {
        auto is = [&](const char* k) { return std::strlen(k) == len && spark_strncasecmp(key, k, len) == 0; };
        for (const key_rule& r : kRules)
            for (const char* k : r.keys)
                if (k != nullptr && is(k)) return true;
        for (const char* k : kOther)
            if (is(k)) return true;
        return false;
    };
    // A server-side property key is known when its name and value are valid.
    auto valid_ssp = [](const dsn_entry& e) {
        size_t len = e.key_len;
        while (len > 4 && is_space(e.key[len - 1])) --len;
        // The malformed test must come before entry_value, which needs a closed brace.
        if (e.malformed || len <= 4 || spark_strncasecmp(e.key, "SSP_", 4) != 0) return false;
        char* v = entry_value(e);
        const bool ok = v != nullptr && spark_ssp_valid(e.key + 4, len - 4, v);
        spark_free(v);
        return ok;
    };
    std::string out;
    if (conn_str == nullptr) return out;
    for_each_entry(conn_str, [&](const dsn_entry& e) {
        // known() gets the untrimmed key, as the lookup does: "UID =x" is not matched by the
        // parser and is therefore listed, with the blank removed below.
        if (e.value == nullptr || e.key_len == 0 || known(e.key, e.key_len) || valid_ssp(e)) return true;
        size_t shown = e.key_len;
        while (shown > 0 && is_space(e.key[shown - 1])) --shown;
        if (!out.empty()) out += ", ";
        out.append(e.key, shown);
        return true;
    });
    return out;
}

namespace {

// The headers the driver writes itself on every request.
constexpr const char* kDriverHeaders[] = {
    "Host",          "Content-Type",        "Content-Length", "Transfer-Encoding",
    "Accept",        "User-Agent",          "Authorization",  "Proxy-Authorization",
    "Connection",    "Expect",              "Cookie",
};

bool is_token_char(unsigned char c) {
    // The test for zero is needed because strchr also finds the terminating NUL of its set.
    return std::isalnum(c) != 0 || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool valid_proxy_host(const char* h) {
    if (*h == '\0') return false;
    for (const char* p = h; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Checks characters, not structure. Colons and square brackets are allowed, as IPv6
        // addresses need them; a slash is not, which rules out a scheme or a path.
        if (std::isalnum(c) == 0 && std::strchr(".-_:[]", c) == nullptr) return false;
    }
    return true;
}

}  // namespace

// Fills out in the order given and stops at the first bad entry, leaving out empty and the reason
// in error. Null or empty text is valid and gives no headers.
bool spark_parse_http_headers(const char* text, std::vector<std::pair<std::string, std::string>>* out,
                              std::string* error) {
    out->clear();
    if (text == nullptr) return true;
    auto refuse = [&](const std::string& why) {
        *error = "HTTPHeaders: " + why;
        out->clear();
        return false;
    };
    const char* p = text;
    size_t index = 0;
    for (;;) {
        // The split comes before any other reading, so a header value cannot contain ";", not even
        // in quotes.
        const char* end = std::strchr(p, ';');
        std::string entry(p, end != nullptr ? static_cast<size_t>(end - p) : std::strlen(p));
        // Empty entries are counted as well: in "A: 1;;B" the entry without a colon is reported as
        // number 3.
        ++index;
        // Trims spaces and tabs but not line breaks, so that a CR or LF at either end still
        // reaches the test below and is refused.
        size_t b = 0, e = entry.size();
        while (b < e && (entry[b] == ' ' || entry[b] == '\t')) ++b;
        while (e > b && (entry[e - 1] == ' ' || entry[e - 1] == '\t')) --e;
        entry = entry.substr(b, e - b);
        if (!entry.empty()) {
            for (char ch : entry) {
                if (ch == '\r' || ch == '\n')
                    return refuse("entry " + std::to_string(index) +
                                  " holds a CR or LF character; a header cannot carry a line break");
            }
            // The first colon separates, so "X-A: b:c" has the value "b:c".
            const size_t colon = entry.find(':');
            if (colon == std::string::npos)
                return refuse("entry " + std::to_string(index) + " (\"" + entry.substr(0, 40) +
                              "\") has no colon; expected \"Name: value\" pairs separated by \";\"");
            std::string name = entry.substr(0, colon);
            while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.pop_back();
            if (name.empty())
                return refuse("entry " + std::to_string(index) + " has no header name before its colon");
            for (char ch : name) {
                if (!is_token_char(static_cast<unsigned char>(ch)))
                    return refuse("the header name \"" + name.substr(0, 40) +
                                  "\" holds a character a header name cannot have");
            }
            size_t v = colon + 1;
            while (v < entry.size() && (entry[v] == ' ' || entry[v] == '\t')) ++v;
            std::string value = entry.substr(v);
            for (char ch : value) {
                const unsigned char c = static_cast<unsigned char>(ch);
                // A tab is the one control character a value may hold. An empty value is accepted.
                if ((c < 0x20 && c != '\t') || c == 0x7f)
                    return refuse("the value of header " + name + " holds a control character");
            }
            for (const char* own : kDriverHeaders) {
                // Header names do not depend on case, so "HOST" is refused just as "Host" is; the
                // same goes for the duplicate test below.
                if (spark_strcasecmp(name.c_str(), own) == 0)
                    return refuse("the header " + name +
                                  " is set by the driver itself and cannot be given in HTTPHeaders");
            }
            for (const auto& [seen, unused] : *out) {
                (void)unused;
                if (spark_strcasecmp(seen.c_str(), name.c_str()) == 0)
                    return refuse("the header " + name + " is given twice");
            }
            // name and value are moved from here, so this must stay the last use of them in the
            // round.
            out->emplace_back(std::move(name), std::move(value));
        }
        if (end == nullptr) break;
        p = end + 1;
    }
    return true;
}

bool spark_config_check_http(const spark_config* c, std::string* error) {
    if (c == nullptr) return true;
    const bool http = c->transport_mode == TRANSPORT_HTTP || c->transport_mode == TRANSPORT_HTTPS;
    // An empty text counts as not given, so "ProxyHost=" is the same as leaving the key out.
    auto given = [](const char* t) { return t != nullptr && t[0] != '\0'; };
    // -1 comes from set_proxy_port for an unusable value, and 0 means that no port was given.
    // Testing it first keeps a bad port from being reported as a missing one.
    if (c->proxy_port < 0) {
        *error = std::string("ProxyPort=") + c->proxy_port_text +
                 " is not a port number (expected 1-65535)";
        return false;
    }
    if (given(c->proxy_host) && !valid_proxy_host(c->proxy_host)) {
        *error = std::string("ProxyHost=") + c->proxy_host +
                 " is not a host name or address (give the port in ProxyPort, no scheme or path)";
        return false;
    }
    if (given(c->proxy_host) && c->proxy_port == 0) {
        *error = "ProxyHost is set without ProxyPort (the proxy's port, 1-65535)";
        return false;
    }
    if (!given(c->proxy_host) && c->proxy_port > 0) {
        *error = "ProxyPort is set without ProxyHost";
        return false;
    }
    if (given(c->proxy_pwd) && !given(c->proxy_uid)) {
        *error = "ProxyPWD is set without ProxyUID (the proxy user)";
        return false;
    }
    std::vector<std::pair<std::string, std::string>> headers;
    // Runs for the binary transport too, so a malformed header list is reported before the message
    // that headers do not apply.
    if (!spark_parse_http_headers(c->http_headers, &headers, error)) return false;
    if (!http) {
        // Names the first HTTP-only setting found. ProxyPort and ProxyPWD need no place here: the
        // checks above have already refused them without ProxyHost and ProxyUID.
        const char* key = given(c->proxy_host)     ? "ProxyHost"
                          : given(c->proxy_uid)    ? "ProxyUID"
                          : given(c->no_proxy)     ? "NoProxy"
                          : !headers.empty()       ? "HTTPHeaders"
                                                   : nullptr;
        if (key != nullptr) {
            *error = std::string(key) +
                     " applies to the HTTP transports only (TransportMode=http or https); this "
                     "connection uses the binary transport";
            return false;
        }
    }
    return true;
}

void spark_append_dsn_pair(std::string& out, const char* key, const char* value) {
    // A null key adds nothing, while a null value is written as an empty one. The key itself is
    // copied as it is.
    if (key == nullptr) return;
    if (value == nullptr) value = "";
    out += key;
    out += '=';
    if (value_needs_braces(value)) {
        out += '{';
        for (const char* p = value; *p != '\0'; ++p) {
            out += *p;
            // Doubles the brace as entry_value expects: the value a;b} is written as {a;b}}} and
            // reads back unchanged.
            if (*p == '}') out += '}';
        }
        out += '}';
    } else {
        out += value;
    }
    out += ';';
}

bool spark_append_dsn_pair(char* buffer, size_t size, const char* key, const char* value) {
    if (buffer == nullptr || key == nullptr || size == 0) return false;
    if (value == nullptr) value = "";
    // A buffer without a terminator inside size gives used == size and is refused, so nothing is
    // read or written past its end.
    size_t used = strnlen(buffer, size);
    if (used >= size) return false;
    bool braced = value_needs_braces(value);
    size_t need = std::strlen(key) + 2;  // "=" and ";"
    // The full length is worked out before the first byte is written, so a pair that does not fit
    // leaves the buffer as it was.
    for (const char* p = value; *p != '\0'; ++p) need += (braced && *p == '}') ? 2 : 1;
    if (braced) need += 2;
    // Equality fails too, because the terminating NUL needs a byte: "UID=sa;" needs 7 and fits an
    // empty buffer of 8, but not one of 7.
    if (need >= size - used) return false;
    char* w = buffer + used;
    size_t klen = std::strlen(key);
    std::memcpy(w, key, klen);
    w += klen;
    *w++ = '=';
    if (braced) *w++ = '{';
    for (const char* p = value; *p != '\0'; ++p) {
        *w++ = *p;
        if (braced && *p == '}') *w++ = '}';
    }
    if (braced) *w++ = '}';
    *w++ = ';';
    *w = '\0';
    return true;
}

bool spark_is_secret_key(const char* key, size_t len) {
    if (key == nullptr) return false;
    for (const char* k : kSecretKeys) {
        // The length is compared first because key points into a longer string and need not be
        // terminated.
        if (std::strlen(k) == len && spark_strncasecmp(key, k, len) == 0) return true;
    }
    return false;
}

size_t spark_mask_conn_str(const char* conn_str, char* out, size_t size) {
    if (out == nullptr || size == 0) return 0;
    if (conn_str == nullptr) {
        out[0] = '\0';
        return 0;
    }
    // The copy is made first and then overwritten in place, so offsets in conn_str are also
    // offsets in out.
    size_t n = spark_copy_string(conn_str, out, size);
    // Scans the whole source and not the copy, so a secret cut off by a short buffer is still
    // recognised and its visible part masked.
    for_each_entry(conn_str, [&](const dsn_entry& e) {
        if (e.value == nullptr) return true;
        size_t klen = e.key_len;
        while (klen > 0 && is_space(e.key[klen - 1])) --klen;
        if (!spark_is_secret_key(e.key, klen)) return true;
        // The range runs from just after "=" to the end of the entry, braces and blanks included.
        // Malformed entries are masked too, so an unclosed brace hides everything up to the end of
        // the string.
        size_t from = static_cast<size_t>(e.value - conn_str);
        size_t to = static_cast<size_t>(e.next - conn_str);
        // One star replaces one byte, which keeps the length as it was; n stops the loop where the
        // copy ends.
        for (size_t i = from; i < to && i < n; ++i) out[i] = '*';
        return true;
    });
    return n;
}
