/*
 * Tests connection string handling: parsing into a spark_config, copying, wiping and freeing that
 * record, looking up and appending single pairs, masking secrets, naming unknown keys and
 * splitting HTTP header lists. Much of it is table driven, with a case struct and a parameterised
 * test that runs each row. The parse tests turn the whole record into a text map through fields()
 * and compare it with the defaults plus the expected changes, so an unwanted side effect fails as
 * well. The log tests share one log file, created before the tests start, and read only the part
 * written since a remembered offset.
 */
#include "utils/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "utils/log.h"
#include "utils/string_utils.h"

namespace {

// Every log line of this executable goes to a private directory, set before
// the first line is written, so the tests can read what the parser logged.
class LogDir : public ::testing::Environment {
public:
    // Runs once before the first test. log_file must be set here, because log_size() and
    // log_since() read it through g_log, and both variables must be in the environment before
    // anything is logged.
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so this has to be a writable array
        // that ends in them, not a pointer to a literal.
        char tmpl[] = "/tmp/zylcfgtestXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log_file = dir + "/config.log";
        // TMPDIR is redirected as well as the log file, so files created through it also land in
        // the directory that the secrets test scans and TearDown removes.
        setenv("TMPDIR", dir.c_str(), 1);
        setenv("SPARK_LOG_FILE", log_file.c_str(), 1);
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::string dir;
    std::string log_file;
};

// Registration happens during static initialisation, which is early enough for googletest to call
// SetUp before the tests. Googletest takes ownership of the object and deletes it, so g_log is
// only a borrowed pointer and must not be deleted here.
LogDir* g_log = static_cast<LogDir*>(::testing::AddGlobalTestEnvironment(new LogDir));

// A file that cannot be opened reads as an empty string, so a log that does not exist yet has size
// 0 and the log tests can start from that offset.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

size_t log_size() { return read_file(g_log->log_file).size(); }

// Returns what was appended after an earlier log_size() call. The size check matters because
// substr throws when the offset lies beyond the end; an offset at or past the end gives an empty
// string instead.
std::string log_since(size_t offset) {
    std::string all = read_file(g_log->log_file);
    return offset < all.size() ? all.substr(offset) : std::string();
}

// Keeps a null pointer apart from an empty string: an absent key leaves "<null>", while "Host="
// gives "". Several parse cases depend on that difference.
std::string text(const char* s) { return s == nullptr ? "<null>" : s; }

// Every field of the record as text, so a case can compare all of them.
std::map<std::string, std::string> fields(const spark_config& c) {
    // Widens each numeric, flag or enum field to long long so that one lambda can print them all.
    // Fields passed without text() or n() go straight into a std::string and therefore must hold a
    // terminated string even in a fresh record. A field missing from this map is invisible to the
    // comparisons, so a new one needs an entry here and in the Defaults test.
    // ssl_client_key_password and auth_mech_unknown are not in the map; tests of their own look at
    // them.
    auto n = [](long long v) { return std::to_string(v); };
    return {
        {"host", text(c.host)},
        {"port", n(c.port)},
        {"catalog", text(c.catalog)},
        {"database", text(c.database)},
        {"schema", text(c.schema)},
        {"uid", text(c.uid)},
        {"pwd", text(c.pwd)},
        {"transport_mode", n(c.transport_mode)},
        {"auth_mode", n(c.auth_mode)},
        {"ssl", n(c.ssl)},
        {"ssl_verify", n(c.ssl_verify)},
        {"access_token", text(c.access_token)},
        {"auth_flow", n(c.auth_flow)},
        {"client_id", text(c.client_id)},
        {"client_secret", text(c.client_secret)},
        {"scope", text(c.scope)},
        {"token_endpoint", text(c.token_endpoint)},
        {"discovery_endpoint", text(c.discovery_endpoint)},
        {"tenant_id", text(c.tenant_id)},
        {"authority", text(c.authority)},
        {"redirect_port", n(c.redirect_port)},
        {"fetch_size", n(c.fetch_size)},
        {"socket_timeout", n(c.socket_timeout)},
        {"login_timeout", n(c.login_timeout)},
        {"use_native_query", n(c.use_native_query)},
        {"auto_reconnect", n(c.auto_reconnect)},
        {"pool_timeout", n(c.pool_timeout)},
        {"pool_max_size", n(c.pool_max_size)},
        {"enable_arrow", n(c.enable_arrow)},
        {"enable_cloud_fetch", n(c.enable_cloud_fetch)},
        {"cloud_fetch_threads", n(c.cloud_fetch_threads)},
        {"cloud_fetch_prefetch", n(c.cloud_fetch_prefetch)},
        {"cloud_fetch_min_size", n(c.cloud_fetch_min_size)},
        {"cloud_fetch_max_links", n(c.cloud_fetch_max_links)},
        {"cloud_fetch_compression", c.cloud_fetch_compression},
        {"cloud_fetch_distributed_write", n(c.cloud_fetch_distributed_write)},
        {"cloud_fetch_eager_links", n(c.cloud_fetch_eager_links)},
        {"cloud_fetch_eager_max_links", n(c.cloud_fetch_eager_max_links)},
        {"cloud_fetch_eager_max_seconds", n(c.cloud_fetch_eager_max_seconds)},
        {"enable_incremental_collect", n(c.enable_incremental_collect)},
        {"arrow_max_records_per_batch", n(c.arrow_max_records_per_batch)},
        {"arrow_max_batch_size", c.arrow_max_batch_size},
        {"http_path", text(c.http_path)},
        {"ssl_ca_cert", text(c.ssl_ca_cert)},
        {"enable_wstr_predecode", n(c.enable_wstr_predecode)},
        {"use_decimal_as_double", n(c.use_decimal_as_double)},
        {"use_decimal_as_bigint", n(c.use_decimal_as_bigint)},
        {"result_save_to_file", n(c.result_save_to_file)},
        {"string_column_size", n(c.string_column_size)},
        {"connection_pooling", n(c.connection_pooling)},
        {"static_cursor_max_mb", n(c.static_cursor_max_mb)},
        {"proxy_host", text(c.proxy_host)},
        {"proxy_port", n(c.proxy_port)},
        {"proxy_port_text", c.proxy_port_text},
        {"proxy_uid", text(c.proxy_uid)},
        {"proxy_pwd", text(c.proxy_pwd)},
        {"no_proxy", text(c.no_proxy)},
        {"http_headers", text(c.http_headers)},
        {"krb_realm", text(c.krb_realm)},
        {"krb_host_fqdn", text(c.krb_host_fqdn)},
        {"krb_service_name", text(c.krb_service_name)},
        {"krb_keytab", text(c.krb_keytab)},
        {"krb_principal", text(c.krb_principal)},
    };
}

// Pins the literal defaults. The parse tests take their baseline from spark_config_init itself, so
// a changed default shows up here and not there. Two of the values are -1 because 0 has a meaning
// of its own: LoginTimeout=0 and CloudFetchDistributedWrite=false both store 0, which must stay
// distinguishable from a key that was not given.
TEST(ConfigInit, Defaults) {
    spark_config c;
    std::memset(&c, 0x5a, sizeof c);  // init must not depend on the previous contents
    spark_config_init(&c);
    std::map<std::string, std::string> expected = {
        {"host", "<null>"}, {"port", "10000"}, {"catalog", "<null>"}, {"database", "<null>"},
        {"schema", "<null>"}, {"uid", "<null>"}, {"pwd", "<null>"}, {"transport_mode", "0"},
        {"auth_mode", "0"}, {"ssl", "0"}, {"ssl_verify", "1"}, {"access_token", "<null>"},
        {"auth_flow", "0"}, {"client_id", "<null>"}, {"client_secret", "<null>"},
        {"scope", "<null>"}, {"token_endpoint", "<null>"}, {"discovery_endpoint", "<null>"},
        {"tenant_id", "<null>"}, {"authority", "<null>"}, {"redirect_port", "0"},
        {"fetch_size", "10000"}, {"socket_timeout", "300"}, {"login_timeout", "-1"}, {"use_native_query", "0"},
        {"auto_reconnect", "1"}, {"pool_timeout", "600"}, {"pool_max_size", "10"},
        {"enable_arrow", "1"}, {"enable_cloud_fetch", "1"}, {"cloud_fetch_threads", "8"},
        {"cloud_fetch_prefetch", "0"}, {"cloud_fetch_min_size", "0"},
        {"cloud_fetch_max_links", "32"}, {"cloud_fetch_compression", "zstd"},
        {"cloud_fetch_distributed_write", "-1"}, {"cloud_fetch_eager_links", "1"},
        {"cloud_fetch_eager_max_links", "32"}, {"cloud_fetch_eager_max_seconds", "120"},
        {"enable_incremental_collect", "1"}, {"arrow_max_records_per_batch", "20000"},
        {"arrow_max_batch_size", "64m"}, {"http_path", "<null>"}, {"ssl_ca_cert", "<null>"}, {"enable_wstr_predecode", "1"},
        {"use_decimal_as_double", "0"}, {"use_decimal_as_bigint", "0"},
        {"result_save_to_file", "0"}, {"string_column_size", "1024"},
        {"connection_pooling", "0"}, {"static_cursor_max_mb", "512"},
        {"proxy_host", "<null>"}, {"proxy_port", "0"}, {"proxy_port_text", ""}, {"proxy_uid", "<null>"},
        {"proxy_pwd", "<null>"}, {"no_proxy", "<null>"}, {"http_headers", "<null>"},
        {"krb_realm", "<null>"}, {"krb_host_fqdn", "<null>"}, {"krb_service_name", "<null>"},
        {"krb_keytab", "<null>"}, {"krb_principal", "<null>"},
    };
    EXPECT_EQ(fields(c), expected);
    // Both functions must accept null; there is nothing to compare, and the test passes if the
    // calls return.
    spark_config_init(nullptr);
    spark_config_free(nullptr);
}

// The record is not freed because a freshly initialised one owns no text: the Defaults test
// requires its pointer fields to be null.
std::map<std::string, std::string> default_fields() {
    spark_config c;
    spark_config_init(&c);
    return fields(c);
}

// ---------------------------------------------------------------------------
// The parser: a connection string and the fields that must differ from the
// defaults; every other field must keep its default.

struct ParseCase {
    // Becomes the suffix of the test name, so it must be unique in the table and hold only
    // letters, digits and underscores, as googletest demands.
    const char* name;
    const char* conn_str;
    // Keys are the names used by fields() and values their text form. An empty map means the
    // string must leave the record at its defaults, which covers both an unrecognised key and a
    // rejected value. Fields set as a consequence must be listed too: "AccessToken=t" changes
    // access_token and also turns auth_mode from 0 into 4.
    std::map<std::string, std::string> changed;
};

// Googletest finds this by argument-dependent lookup, so it must stay in the namespace of
// ParseCase. Without it a failing case would be shown as a dump of the raw struct.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.conn_str; }

class Parse : public ::testing::TestWithParam<ParseCase> {};

// Starts from the defaults, overlays the changes of the case and compares complete maps, so a
// parser that also touches an unrelated field fails even though the case never mentions that
// field.
TEST_P(Parse, Fields) {
    const ParseCase& pc = GetParam();
    spark_config c;
    spark_config_init(&c);
    ASSERT_EQ(spark_parse_dsn(pc.conn_str, &c), 0);
    auto expected = default_fields();
    for (const auto& [k, v] : pc.changed) {
        // Catches a misspelt field name in the table. Without the check, operator[] below would
        // insert the bad name, and the failure would appear as a confusing difference between two
        // long maps.
        ASSERT_TRUE(expected.count(k)) << "unknown field " << k;
        expected[k] = v;
    }
    EXPECT_EQ(fields(c), expected);
    spark_config_free(&c);
}

// Among aliases, rank decides and not position: "Server=b;Host=a" gives a. The number in AuthMech
// is not the stored auth_mode: 3 is stored as 1, 1 as 2, 2 as 3 and 11 as 4, while detected OAuth
// 2.0 is stored as 11. Detection needs a client id plus a tenant or a discovery endpoint, and
// gives way to an explicit AuthMech. A prefetch that was given is raised to the thread count (16
// and 4 give 16, 2 with the default 8 threads gives 8), but an unset one stays 0. In "{a}}b}}}"
// each doubled brace yields one and the last closes, giving "a}b}".
const ParseCase kParseCases[] = {
    // Keys are case-insensitive; blanks and semicolons between entries are skipped.
    {"KeysIgnoreCase", "host=h;PORT=1;uid=u", {{"host", "h"}, {"port", "1"}, {"uid", "u"}}},
    {"BlankBeforeEquals", "Host = h", {}},
    {"BlankAfterEqualsTrimmed", "Host= h ;", {{"host", "h"}}},
    {"LeadingSeparators", " ;; \t Host=h;;", {{"host", "h"}}},
    {"FirstEntryWins", "Host=a;Host=b", {{"host", "a"}}},
    {"FirstAliasWins", "Server=b;Host=a", {{"host", "a"}}},
    {"SecondAlias", "Server=b", {{"host", "b"}}},
    {"KeyPrefixIsNotKey", "HostName=x;Hostx=y", {}},
    {"EmptyValue", "Host=;UID=", {{"host", ""}, {"uid", ""}}},
    {"EntryWithoutEquals", "Host;Port=5", {{"port", "5"}}},
    // Text fields and their aliases.
    {"Database", "Database=d1;DefaultDatabase=d2", {{"database", "d1"}}},
    {"DefaultDatabase", "DefaultDatabase=d2", {{"database", "d2"}}},
    {"Catalog", "DefaultCatalog=c2;Catalog=c1", {{"catalog", "c1"}}},
    {"DefaultCatalog", "DefaultCatalog=c2", {{"catalog", "c2"}}},
    {"Schema", "Schema=s1;DefaultSchema=s2", {{"schema", "s1"}}},
    {"DefaultSchema", "DefaultSchema=s2", {{"schema", "s2"}}},
    {"User", "User=u2;Username=u3", {{"uid", "u2"}}},
    {"Username", "Username=u3", {{"uid", "u3"}}},
    {"UidBeforeUser", "Username=u3;UID=u1", {{"uid", "u1"}}},
    {"Password", "Password=p2", {{"pwd", "p2"}}},
    {"PwdBeforePassword", "Password=p2;PWD=p1", {{"pwd", "p1"}}},
    {"HttpPath", "HTTPPath=/cliservice", {{"http_path", "/cliservice"}}},
    {"SslCaCert", "SSLCACert={/etc/ssl/a b;c.pem}", {{"ssl_ca_cert", "/etc/ssl/a b;c.pem"}}},
    {"OAuthTexts",
     "Auth_Scope=sc;Auth_TokenEndpoint=te;Auth_Authority=au;OAuth2RedirectUrlPort=8400",
     {{"scope", "sc"}, {"token_endpoint", "te"}, {"authority", "au"}, {"redirect_port", "8400"}}},
    {"OAuthTextAliases", "OAuth2Scope=sc;OAuth2TokenEndpoint=te;OAuth2Authority=au;OAuth2Flow=3",
     {{"scope", "sc"}, {"token_endpoint", "te"}, {"authority", "au"}, {"auth_flow", "3"}}},
    {"ClientIdAliases", "ClientID=c4;OAuth2ClientID=c3;Auth_ClientID=c2", {{"client_id", "c2"}}},
    {"ClientIdFirst", "ClientID=c4;Auth_Client_ID=c1", {{"client_id", "c1"}}},
    {"ClientSecretAliases", "ClientSecret=s4;OAuth2ClientSecret=s3",
     {{"client_secret", "s3"}}},
    {"ClientSecretFirst", "Auth_ClientSecret=s2;Auth_Client_Secret=s1",
     {{"client_secret", "s1"}}},
    {"ClientSecretLast", "ClientSecret=s4", {{"client_secret", "s4"}}},
    {"TenantAlone", "TenantID=t;OAuth2TenantID=t2", {{"tenant_id", "t2"}}},
    {"DiscoveryAlias", "OAuth2DiscoveryEndpoint=d", {{"discovery_endpoint", "d"}}},
    // Numbers by atoi.
    {"PortNonNumeric", "Port=abc", {{"port", "0"}}},
    {"PortTrailingText", "Port=10001x", {{"port", "10001"}}},
    {"PortOverflowSaturates", "Port=99999999999999999999", {{"port", "2147483647"}}},
    {"FetchSizeAlias", "RowsFetchedPerBlock=500", {{"fetch_size", "500"}}},
    {"LoginTimeout", "LoginTimeout=4", {{"login_timeout", "4"}}},
    {"LoginTimeoutNoLimit", "LoginTimeout=0", {{"login_timeout", "0"}}},
    {"FetchSizeNoRange", "FetchSize=-5;SocketTimeout=0", {{"fetch_size", "-5"},
                                                          {"socket_timeout", "0"}}},
    // Transport.
    {"TransportHttp", "TransportMode=HTTP", {{"transport_mode", "1"}}},
    {"TransportHttps", "Transport=https", {{"transport_mode", "2"}}},
    {"TransportSasl", "TransportMode=SASL", {}},
    {"TransportBinary", "TransportMode=binary;Transport=http", {}},
    // Authentication.
    {"AuthMech3", "AuthMech=3", {{"auth_mode", "1"}}},
    {"AuthMech1", "AuthMech=1", {{"auth_mode", "2"}}},
    {"AuthMech2", "AuthMech=2", {{"auth_mode", "3"}}},
    {"AuthMech11", "AuthMech=11", {{"auth_mode", "4"}}},
    {"AuthMechPlainWord", "AuthMech=plain", {{"auth_mode", "1"}}},
    {"AuthWords", "Auth=Kerberos", {{"auth_mode", "2"}}},
    {"AuthLdap", "Auth=ldap", {{"auth_mode", "3"}}},
    {"AuthUnknown", "AuthMech=7", {}},
    {"AccessTokenAlone", "AccessToken=t", {{"access_token", "t"}, {"auth_mode", "4"}}},
    {"TokenAlias", "Token=t2;AuthToken=t3", {{"access_token", "t2"}, {"auth_mode", "4"}}},
    {"AuthTokenAlias", "AuthToken=t3", {{"access_token", "t3"}, {"auth_mode", "4"}}},
    {"TokenKeepsExplicitAuth", "AuthMech=3;AccessToken=t", {{"access_token", "t"},
                                                            {"auth_mode", "1"}}},
    {"TokenFromPassword", "AuthMech=TOKEN;PWD=p", {{"pwd", "p"}, {"access_token", "p"},
                                                   {"auth_mode", "4"}}},
    {"TokenModeWithoutPassword", "AuthMech=4", {{"auth_mode", "4"}}},
    // OAuth 2.0 auto-detection.
    {"OAuthDetected", "Auth_ClientID=c;TenantID=t;ClientSecret=s",
     {{"client_id", "c"}, {"tenant_id", "t"}, {"client_secret", "s"}, {"auth_mode", "11"},
      {"auth_flow", "1"}}},
    {"OAuthFlowKept", "Auth_ClientID=c;TenantID=t;ClientSecret=s;Auth_Flow=2",
     {{"client_id", "c"}, {"tenant_id", "t"}, {"client_secret", "s"}, {"auth_mode", "11"},
      {"auth_flow", "2"}}},
    {"OAuthDiscoveryNoSecret", "ClientID=c;OIDCDiscoveryEndpoint=https://idp/x",
     {{"client_id", "c"}, {"discovery_endpoint", "https://idp/x"}, {"auth_mode", "11"}}},
    {"OAuthNeedsTenantOrDiscovery", "ClientID=c;ClientSecret=s",
     {{"client_id", "c"}, {"client_secret", "s"}}},
    {"OAuthNotOverExplicitMode", "AuthMech=3;ClientID=c;TenantID=t",
     {{"client_id", "c"}, {"tenant_id", "t"}, {"auth_mode", "1"}}},
    // TLS flags.
    {"SslTrue", "SSL=TRUE", {{"ssl", "1"}}},
    {"SslOne", "SSL=1", {{"ssl", "1"}}},
    {"SslYesIsNot", "SSL=yes", {}},
    {"SslVerifyFalse", "SSLVerify=False", {{"ssl_verify", "0"}}},
    {"SslVerifyZero", "SSLVerify=0", {{"ssl_verify", "0"}}},
    {"SslVerifyOther", "SSLVerify=no", {}},
    // Truthy flags.
    {"ArrowOnIsNotTruthy", "EnableArrow=on", {{"enable_arrow", "0"}}},
    {"ArrowYes", "EnableArrow=Yes", {}},
    {"ArrowEmpty", "EnableArrow=", {{"enable_arrow", "0"}}},
    {"TruthyFlags",
     "EnableCloudFetch=false;EnableIncrementalCollect=0;ResultSaveToFile=true;"
     "EnableWstrPredecode=n;UseDecimalAsDouble=t;UseDecimalAsBigint=Y",
     {{"enable_cloud_fetch", "0"}, {"enable_incremental_collect", "0"},
      {"result_save_to_file", "1"}, {"enable_wstr_predecode", "0"}, {"use_decimal_as_double", "1"},
      {"use_decimal_as_bigint", "1"}}},
    {"NativeQuery2", "UseNativeQuery=2", {{"use_native_query", "2"}}},
    {"NativeQueryBad", "UseNativeQuery=12", {}},
    {"NativeQueryWord", "UseNativeQuery=true", {}},
    // Cloud Fetch numbers and caps.
    {"ThreadsCapped", "CloudFetchThreads=100", {{"cloud_fetch_threads", "64"}}},
    {"StaticCursorBound", "StaticCursorMaxMB=64", {{"static_cursor_max_mb", "64"}}},
    {"StaticCursorBoundZeroIgnored", "StaticCursorMaxMB=0", {}},
    {"StaticCursorBoundCapped", "StaticCursorMaxMB=99999999", {{"static_cursor_max_mb", "1048576"}}},
    {"ThreadsZeroIgnored", "CloudFetchThreads=0", {}},
    {"ThreadsNegativeIgnored", "CloudFetchThreads=-3", {}},
    {"PrefetchRaised", "CloudFetchThreads=16;CloudFetchPrefetch=4",
     {{"cloud_fetch_threads", "16"}, {"cloud_fetch_prefetch", "16"}}},
    {"PrefetchRaisedToDefaultThreads", "CloudFetchPrefetch=2", {{"cloud_fetch_prefetch", "8"}}},
    {"PrefetchUnsetStaysZero", "CloudFetchThreads=16", {{"cloud_fetch_threads", "16"}}},
    {"PrefetchCapped", "CloudFetchPrefetch=1000", {{"cloud_fetch_prefetch", "256"}}},
    {"PrefetchAboveThreads", "CloudFetchThreads=4;CloudFetchPrefetch=6",
     {{"cloud_fetch_threads", "4"}, {"cloud_fetch_prefetch", "6"}}},
    {"MinSize", "CloudFetchMinSize=1048576", {{"cloud_fetch_min_size", "1048576"}}},
    {"MinSizeNegative", "CloudFetchMinSize=-1", {}},
    {"MinSizeHuge", "CloudFetchMinSize=3000000000", {{"cloud_fetch_min_size", "2147483647"}}},
    {"MaxLinksCapped", "CloudFetchMaxLinks=20000", {{"cloud_fetch_max_links", "10000"}}},
    {"MaxLinksZero", "CloudFetchMaxLinks=0", {}},
    {"EagerMaxCaps", "CloudFetchEagerMaxLinks=200000;CloudFetchEagerMaxSeconds=9999",
     {{"cloud_fetch_eager_max_links", "100000"}, {"cloud_fetch_eager_max_seconds", "3600"}}},
    {"EagerMaxZero", "CloudFetchEagerMaxLinks=0;CloudFetchEagerMaxSeconds=0", {}},
    {"RecordsPerBatchZero", "ArrowMaxRecordsPerBatch=0", {{"arrow_max_records_per_batch", "0"}}},
    {"RecordsPerBatchNegative", "ArrowMaxRecordsPerBatch=-1", {}},
    // The column size of STRING.
    {"StringColumnSize", "StringColumnSize=65536", {{"string_column_size", "65536"}}},
    {"StringColumnSizeOne", "StringColumnSize=1", {{"string_column_size", "1"}}},
    {"StringColumnSizeLargest", "StringColumnSize=2147483647", {{"string_column_size", "2147483647"}}},
    {"StringColumnSizeHuge", "StringColumnSize=3000000000", {{"string_column_size", "2147483647"}}},
    {"StringColumnSizeZeroIgnored", "StringColumnSize=0", {}},
    {"StringColumnSizeNegativeIgnored", "StringColumnSize=-5", {}},
    // Compression.
    {"CompressionAsWritten", "CloudFetchCompression=LZ4_FRAME",
     {{"cloud_fetch_compression", "LZ4_FRAME"}}},
    {"CompressionNone", "CloudFetchCompression=none", {{"cloud_fetch_compression", "none"}}},
    {"CompressionCleared", "CloudFetchCompression=", {{"cloud_fetch_compression", ""}}},
    {"CompressionBad", "CloudFetchCompression=gzip", {}},
    // Distributed write.
    {"DistWriteTrue", "CloudFetchDistributedWrite=Yes", {{"cloud_fetch_distributed_write", "1"}}},
    {"DistWriteFalse", "CloudFetchDistributedWrite=false",
     {{"cloud_fetch_distributed_write", "0"}}},
    {"DistWriteBad", "CloudFetchDistributedWrite=maybe", {}},
    {"DistWriteEmpty", "CloudFetchDistributedWrite=", {}},
    // Eager links.
    {"EagerAlways", "CloudFetchEagerLinks=always", {{"cloud_fetch_eager_links", "2"}}},
    {"EagerOnMeansAlways", "CloudFetchEagerLinks=ON", {{"cloud_fetch_eager_links", "2"}}},
    {"EagerNever", "CloudFetchEagerLinks=never", {{"cloud_fetch_eager_links", "0"}}},
    {"EagerBracedBlanks", "CloudFetchEagerLinks={\t off}", {{"cloud_fetch_eager_links", "0"}}},
    {"EagerBad", "CloudFetchEagerLinks=sometimes", {}},
    // Spark byte strings.
    {"BatchSizeUnit", "ArrowMaxBatchSize=256M", {{"arrow_max_batch_size", "256M"}}},
    {"BatchSizePlain", "ArrowMaxBatchSize=268435456", {{"arrow_max_batch_size", "268435456"}}},
    {"BatchSizeZero", "ArrowMaxBatchSize=0", {{"arrow_max_batch_size", ""}}},
    {"BatchSizeZeros", "ArrowMaxBatchSize=000", {{"arrow_max_batch_size", ""}}},
    {"BatchSizeZeroWithUnit", "ArrowMaxBatchSize=0k", {{"arrow_max_batch_size", "0k"}}},
    {"BatchSizeTwoLetters", "ArrowMaxBatchSize=64mb", {}},
    {"BatchSizeFraction", "ArrowMaxBatchSize=1.5g", {}},
    {"BatchSizeUnitOnly", "ArrowMaxBatchSize=m", {}},
    {"BatchSizeEmpty", "ArrowMaxBatchSize=", {}},
    {"BatchSize23", "ArrowMaxBatchSize=1234567890123456789012t",
     {{"arrow_max_batch_size", "1234567890123456789012t"}}},
    {"BatchSize24", "ArrowMaxBatchSize=123456789012345678901234", {}},
    {"BatchSizeBracedTrimmed", "ArrowMaxBatchSize={ 8g }", {{"arrow_max_batch_size", "8g"}}},
    // Keys that are recognised elsewhere do not touch the record.
    {"KeysReadElsewhere", "EnableAutoReconnect=0;QueryTimeout=3;Realm=r", {{"krb_realm", "r"}}},
    // The proxy and header keys; a ProxyPort that is no port keeps its text
    // for the error of the connect.
    {"ProxyKeys",
     "ProxyHost=proxy.corp;ProxyPort= 3128 ;ProxyUID=ann;ProxyPWD={p;w};NoProxy=.local,10.0.0.1;"
     "HTTPHeaders={X-A: 1; X-B: 2}",
     {{"proxy_host", "proxy.corp"}, {"proxy_port", "3128"}, {"proxy_port_text", "3128"}, {"proxy_uid", "ann"},
      {"proxy_pwd", "p;w"}, {"no_proxy", ".local,10.0.0.1"}, {"http_headers", "X-A: 1; X-B: 2"}}},
    {"ProxyPortOutOfRange", "ProxyPort=65536", {{"proxy_port", "-1"}, {"proxy_port_text", "65536"}}},
    {"ProxyPortNegative", "ProxyPort=-1", {{"proxy_port", "-1"}, {"proxy_port_text", "-1"}}},
    {"ProxyPortHuge", "ProxyPort=99999999999999999999",
     {{"proxy_port", "-1"}, {"proxy_port_text", "999999999999999"}}},
    {"ProxyPortEmpty", "ProxyPort=", {{"proxy_port", "-1"}}},
    {"ProxyPortMax", "ProxyPort=65535", {{"proxy_port", "65535"}, {"proxy_port_text", "65535"}}},
    // The process pool's switch and limits.
    {"PoolKeys", "ConnectionPooling=Yes;PoolTimeout=5;PoolMaxSize=1",
     {{"connection_pooling", "1"}, {"pool_timeout", "5"}, {"pool_max_size", "1"}}},
    {"PoolingOff", "ConnectionPooling=0", {{"connection_pooling", "0"}}},
    {"PoolingOnIsNotTruthy", "ConnectionPooling=on", {{"connection_pooling", "0"}}},
    {"PoolLimitsBelowOneIgnored", "PoolTimeout=0;PoolMaxSize=-3;ConnectionPooling=1",
     {{"connection_pooling", "1"}}},
    // Braced values.
    {"BracedSemicolon", "PWD={a;b};Host=h", {{"pwd", "a;b"}, {"host", "h"}}},
    {"BracedDoubledClose", "PWD={a}}b}}}", {{"pwd", "a}b}"}}},
    {"BracedKeepsBlanks", "UID={ u };PWD={}", {{"uid", " u "}, {"pwd", ""}}},
    {"BracedBlanksAround", "Host= {h} ;Port=7", {{"host", "h"}, {"port", "7"}}},
    {"BracedHidesEntries", "PWD={x;Host=evil;AuthMech=3};Host=good",
     {{"pwd", "x;Host=evil;AuthMech=3"}, {"host", "good"}}},
    {"BracedSkippedEntryHides", "Foo={;Host=evil};Host=good", {{"host", "good"}}},
    {"BracedUnterminated", "Host=h;PWD={abc;Port=5", {{"host", "h"}}},
    {"BracedUnterminatedEarly", "PWD={abc;Host=h", {}},
    {"BracedTextAfterClose", "Host={a}b;Host=c", {{"host", "c"}}},
    {"BracedMalformedNextAlias", "Server={a}b;Server=c", {{"host", "c"}}},
    {"BraceNotAtStart", "PWD=a{b;Host=h}", {{"pwd", "a{b"}, {"host", "h}"}}},
    {"BracedOpenInside", "PWD={{x}", {{"pwd", "{x"}}},
    // Kerberos: AuthMech by name or number; Realm is KrbRealm's other name.
    {"KerberosByName", "AuthMech=KERBEROS;KrbRealm=ZYL.TEST;Realm=OTHER",
     {{"auth_mode", "2"}, {"krb_realm", "ZYL.TEST"}}},
    {"KerberosByNumber", "AuthMech=1;Realm=ZYL.TEST", {{"auth_mode", "2"}, {"krb_realm", "ZYL.TEST"}}},
    {"KerberosPrincipalParts", "AuthMech=1;KrbHostFQDN=_HOST;KrbServiceName=spark",
     {{"auth_mode", "2"}, {"krb_host_fqdn", "_HOST"}, {"krb_service_name", "spark"}}},
    {"KerberosKeytab", "authmech=kerberos;KrbKeytab={/k/user.keytab};KrbPrincipal=u@ZYL.TEST",
     {{"auth_mode", "2"}, {"krb_keytab", "/k/user.keytab"}, {"krb_principal", "u@ZYL.TEST"}}},
};

// The generator replaces the default numeric suffixes with the case names, so a single row can be
// selected with a filter and a new row does not rename the others.
INSTANTIATE_TEST_SUITE_P(Table, Parse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Either argument being null is an error, reported as -1. An empty string, tested next, is valid
// input and returns 0.
TEST(ParseDsn, NullArguments) {
    spark_config c;
    spark_config_init(&c);
    EXPECT_EQ(spark_parse_dsn(nullptr, &c), -1);
    EXPECT_EQ(spark_parse_dsn("Host=h", nullptr), -1);
    EXPECT_EQ(c.host, nullptr);
}

TEST(ParseDsn, EmptyStringGivesDefaults) {
    spark_config c;
    spark_config_init(&c);
    EXPECT_EQ(spark_parse_dsn("", &c), 0);
    EXPECT_EQ(fields(c), default_fields());
}

// Contrasts the two kinds of text field. The host has no length limit here, so all 70000
// characters must come back. The two overlong option values are rejected outright rather than cut,
// which leaves the defaults "zstd" and "64m" in place.
TEST(ParseDsn, LongValuesAreKeptWhole) {
    std::string host(70000, 'h');
    std::string s = "Host=" + host + ";CloudFetchCompression=" + std::string(5000, 'z') +
                    ";ArrowMaxBatchSize=" + std::string(5000, '9');
    spark_config c;
    spark_config_init(&c);
    ASSERT_EQ(spark_parse_dsn(s.c_str(), &c), 0);
    EXPECT_EQ(text(c.host), host);
    EXPECT_STREQ(c.cloud_fetch_compression, "zstd");
    EXPECT_STREQ(c.arrow_max_batch_size, "64m");
    spark_config_free(&c);
}

// ---------------------------------------------------------------------------
// Parser log lines.

struct LogCase {
    const char* conn_str;
    std::vector<std::string> lines;  // each must appear, as "[LEVEL] config.cpp:N - text"
};

void PrintTo(const LogCase& c, std::ostream* os) { *os << c.conn_str; }

// Carries no state of its own; the parameter supplies the string to parse and the lines to look
// for.
class ParseLog : public ::testing::TestWithParam<LogCase> {};

// Checks that `log` holds "[<level>] config.cpp:<digits> - <text>" followed by
// the end of the line.
bool has_line(const std::string& log, const std::string& level_and_text) {
    // Splits at the first blank, so "[INFO] parse_dsn: x" becomes the level "[INFO]" and the
    // message "parse_dsn: x". The level must therefore contain no blank. The source position
    // stands between the two in the log, which is why they are searched for separately.
    size_t sp = level_and_text.find(' ');
    std::string level = level_and_text.substr(0, sp);
    std::string msg = level_and_text.substr(sp + 1);
    std::string head = level + " config.cpp:";
    // The same level and file name begin many log entries, so a mismatch moves on to the next
    // occurrence instead of giving up. The digits after the colon are skipped without being
    // checked, which keeps the tests independent of where the log call stands in config.cpp.
    for (size_t pos = log.find(head); pos != std::string::npos; pos = log.find(head, pos + 1)) {
        size_t p = pos + head.size();
        while (p < log.size() && std::isdigit(static_cast<unsigned char>(log[p]))) ++p;
        // The order of these comparisons keeps each position within the log: compare throws if its
        // start lies past the end, and a later one runs only after the earlier text was found in
        // full. The newline test makes the match exact, so an expected "cloud_fetch_threads set to
        // 6" does not accept a line that ends in 64.
        if (log.compare(p, 3, " - ") == 0 && log.compare(p + 3, msg.size(), msg) == 0 &&
            log.compare(p + 3 + msg.size(), 1, "\n") == 0) {
            return true;
        }
    }
    return false;
}

// Takes the log size first so that lines from earlier tests cannot satisfy this case. It needs the
// logger to have its lines in the file by the time the parse returns. The listed lines are
// required but not exhaustive: additional output does not fail the test, and their order is not
// checked.
TEST_P(ParseLog, WritesLines) {
    size_t off = log_size();
    spark_config c;
    spark_config_init(&c);
    spark_parse_dsn(GetParam().conn_str, &c);
    spark_config_free(&c);
    std::string log = log_since(off);
    for (const std::string& l : GetParam().lines) EXPECT_TRUE(has_line(log, l)) << l << "\n" << log;
}

// The cases pin wording as well as level, so changing a message in the parser means changing it
// here. With threads 100 and prefetch 4, the thread count is logged after capping as 64, the
// prefetch first as the given 4, and a further line then reports raising it from 4 to 64. These
// rows have no names, so googletest numbers them and a failure shows the connection string through
// PrintTo.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseLog,
    ::testing::Values(
        LogCase{"Host=h", {"[INFO] parse_dsn: EnableArrow raw value = '(NULL)'"}},
        LogCase{"EnableArrow=Yes",
                {"[INFO] parse_dsn: EnableArrow raw value = 'Yes'",
                 "[INFO] parse_dsn: enable_arrow set to 1"}},
        LogCase{"UseNativeQuery=1", {"[INFO] parse_dsn: use_native_query set to 1"}},
        LogCase{"UseNativeQuery=x",
                {"[WARN] parse_dsn: invalid UseNativeQuery 'x' (expected 0, 1 or 2), using 0"}},
        LogCase{"CloudFetchThreads=100;CloudFetchPrefetch=4",
                {"[INFO] parse_dsn: cloud_fetch_threads set to 64",
                 "[INFO] parse_dsn: cloud_fetch_prefetch set to 4",
                 "[INFO] parse_dsn: raising cloud_fetch_prefetch 4 -> 64 to match "
                 "cloud_fetch_threads (in-flight downloads are bounded by the prefetch ring, so a "
                 "smaller value would idle workers)"}},
        LogCase{"CloudFetchMinSize=77;CloudFetchMaxLinks=9",
                {"[INFO] parse_dsn: cloud_fetch_min_size set to 77",
                 "[INFO] parse_dsn: cloud_fetch_max_links set to 9"}},
        LogCase{"CloudFetchCompression=",
                {"[INFO] parse_dsn: cloud_fetch_compression cleared (engine default will be "
                 "used)"}},
        LogCase{"CloudFetchCompression=Zstd",
                {"[INFO] parse_dsn: cloud_fetch_compression set to Zstd"}},
        LogCase{"CloudFetchCompression=gzip",
                {"[WARN] parse_dsn: ignoring invalid CloudFetchCompression=[gzip] (expected "
                 "none|zstd|lz4_frame); keeping zstd"}},
        LogCase{"CloudFetchDistributedWrite=1",
                {"[INFO] parse_dsn: cloud_fetch_distributed_write set to true"}},
        LogCase{"CloudFetchDistributedWrite=no",
                {"[INFO] parse_dsn: cloud_fetch_distributed_write set to false"}},
        LogCase{"CloudFetchDistributedWrite=x",
                {"[WARN] parse_dsn: ignoring invalid CloudFetchDistributedWrite=[x] (expected "
                 "0|1|true|false); keeping -1 (engine default)"}},
        LogCase{"CloudFetchEagerLinks=sometimes",
                {"[WARN] parse_dsn: ignoring invalid CloudFetchEagerLinks=[sometimes] (expected "
                 "0|1|2 or off|auto|always)",
                 "[INFO] parse_dsn: cloud_fetch_eager_links=1 (0=off 1=auto 2=always)"}},
        LogCase{"CloudFetchEagerLinks=force;CloudFetchEagerMaxLinks=5;"
                "CloudFetchEagerMaxSeconds=6",
                {"[INFO] parse_dsn: cloud_fetch_eager_links=2 (0=off 1=auto 2=always)",
                 "[INFO] parse_dsn: cloud_fetch_eager_max_links set to 5",
                 "[INFO] parse_dsn: cloud_fetch_eager_max_seconds set to 6"}},
        LogCase{"EnableIncrementalCollect=0;ArrowMaxRecordsPerBatch=100;ResultSaveToFile=1;"
                "EnableWstrPredecode=1;UseDecimalAsDouble=0;UseDecimalAsBigint=1",
                {"[INFO] parse_dsn: enable_incremental_collect set to 0",
                 "[INFO] parse_dsn: arrow_max_records_per_batch set to 100",
                 "[INFO] parse_dsn: result_save_to_file set to 1",
                 "[INFO] parse_dsn: enable_wstr_predecode set to 1",
                 "[INFO] parse_dsn: use_decimal_as_double set to 0",
                 "[INFO] parse_dsn: use_decimal_as_bigint set to 1"}},
        LogCase{"ArrowMaxBatchSize=128k", {"[INFO] parse_dsn: arrow_max_batch_size set to 128k"}},
        LogCase{"ArrowMaxBatchSize=0",
                {"[INFO] parse_dsn: ArrowMaxBatchSize=0 -> not sending "
                 "spark.connect.grpc.arrow.maxBatchSize (engine default)"}},
        LogCase{"ArrowMaxBatchSize=64mb",
                {"[WARN] parse_dsn: ArrowMaxBatchSize='64mb' is not a valid Spark byte string "
                 "(expected e.g. 64m / 268435456); ignoring"}},
        LogCase{"ClientID=c;TenantID=t;ClientSecret=s",
                {"[INFO] Auto-detected auth_mode=AUTH_OAUTH2 (flow=1) from OAuth2 config "
                 "fields"}}));

// Three unusable numbers must be dropped without a trace. The search is for the bare field names,
// so it also rules out the line about raising the prefetch: a refused prefetch counts as unset and
// is not lifted to the thread count.
TEST(ParseLogQuiet, RejectedSilentlyWhereNoLineIsDefined) {
    size_t off = log_size();
    spark_config c;
    spark_config_init(&c);
    spark_parse_dsn("CloudFetchThreads=0;CloudFetchPrefetch=-1;CloudFetchMaxLinks=x", &c);
    spark_config_free(&c);
    std::string log = log_since(off);
    EXPECT_EQ(log.find("cloud_fetch_threads"), std::string::npos) << log;
    EXPECT_EQ(log.find("cloud_fetch_prefetch"), std::string::npos) << log;
    EXPECT_EQ(log.find("cloud_fetch_max_links"), std::string::npos) << log;
}

// ---------------------------------------------------------------------------
// Secrets never reach a log file, even when the string is logged masked by a
// caller or holds entries that the parser logs.

TEST(Secrets, NeverLogged) {
    // Each secret carries its own numbered marker, and several are placed where splitting naively
    // at semicolons would expose them. In the second string, UseNativeQuery=Sec5 lies inside a
    // braced password; read as an entry of its own, it would be quoted in the warning about an
    // invalid value. The unterminated brace before CloudFetchCompression=Sec15 does the same for
    // another key whose value is logged.
    const char* strings[] = {
        "Host=h;UID=u;PWD=Sec1PwdValue;AccessToken=Sec2TokValue;ClientSecret=Sec3CliValue",
        "Password={Sec4;UseNativeQuery=Sec5;EnableArrow=Sec6};EnableArrow=1",
        "Token={Sec7}}x};AuthToken=Sec8;Auth_Client_Secret=Sec9;Auth_ClientSecret=Sec10",
        "OAuth2ClientSecret=Sec11;ProxyPWD=Sec12;AuthMech=TOKEN;PWD=Sec13",
        "PWD={Sec14 unterminated;CloudFetchCompression=Sec15",
        "PWD = Sec16;Token\t=Sec17;ClientID=c;TenantID=t;ClientSecret={Sec18}",
        "SSL=1;SSLClientKey=/k.pem;SSLClientKeyPassword=Sec19",
    };
    // Parses the string so that the parser writes its own lines, then masks it and sends the
    // result through both logging calls. The checks come afterwards, over everything written in
    // the whole run so far.
    for (const char* s : strings) {
        spark_config c;
        spark_config_init(&c);
        spark_parse_dsn(s, &c);
        spark_config_free(&c);
        char masked[1024];
        spark_mask_conn_str(s, masked, sizeof masked);
        SPARK_LOG_INFO("conn_str (PWD redacted) = [%s]", masked);
        zyl_dbg("preview=[%s]", masked);
    }
    // Guards against passing for the wrong reason: if nothing had been logged, no marker could be
    // found, and the scan would prove nothing.
    bool scanned = false;
    // Goes through the whole directory instead of just the configured log file, because TMPDIR
    // points there too and other files may have been written beside it.
    for (const auto& f : std::filesystem::directory_iterator(g_log->dir)) {
        std::string content = read_file(f.path());
        scanned = scanned || !content.empty();
        // The upper bound must match the highest marker in the strings above; a new marker with a
        // larger number is not searched for until this is raised.
        for (int i = 1; i <= 19; ++i) {
            std::string marker = "Sec" + std::to_string(i);
            // "Sec1" is a prefix of "Sec10".."Sec18": look for the marker as a whole word.
            for (size_t p = content.find(marker); p != std::string::npos;
                 p = content.find(marker, p + 1)) {
                // A hit passes only if a digit follows, which means it belongs to a longer marker.
                // "Sec1" found in "Sec12" is let through here and caught when i is 12, whereas
                // "Sec1PwdValue" is followed by P and fails at once. The end of the file counts as
                // a blank, so a marker in last place fails too.
                char after = p + marker.size() < content.size() ? content[p + marker.size()] : ' ';
                EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(after)))
                    << marker << " in " << f.path() << ":\n" << content;
            }
        }
    }
    EXPECT_TRUE(scanned);
}

// Walks one record through parse, wipe, free and reuse. The wipe has to overwrite the bytes
// without releasing the memory, since the test reads it afterwards through the old pointers.
TEST(Secrets, WipedInPlaceBeforeRelease) {
    spark_config c;
    spark_config_init(&c);
    ASSERT_EQ(spark_parse_dsn("UID=user;PWD=pw12;AccessToken=tok345;ClientSecret=cs6789;SSLClientKeyPassword=kp12",
                              &c),
              0);
    // The addresses are saved before the wipe so that the original buffers are inspected, whatever
    // the wipe does to the pointers in the record. They are valid only until spark_config_free
    // below.
    char* pwd = c.pwd;
    char* tok = c.access_token;
    char* cs = c.client_secret;
    char* kp = c.ssl_client_key_password;
    spark_config_wipe_secrets(&c);
    // The loop bounds are the lengths of the secrets in the string: 4 for kp12 and pw12, 6 for
    // tok345 and cs6789. Checking every byte matters, because clearing only the first would
    // already make the text look empty.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(kp[i], '\0');
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pwd[i], '\0');
    for (int i = 0; i < 6; ++i) EXPECT_EQ(tok[i], '\0');
    for (int i = 0; i < 6; ++i) EXPECT_EQ(cs[i], '\0');
    // The user name is not treated as a secret and must survive the wipe; it goes away only with
    // the free.
    EXPECT_STREQ(c.uid, "user");
    spark_config_free(&c);
    EXPECT_EQ(c.pwd, nullptr);
    EXPECT_EQ(c.uid, nullptr);
    // Freeing leaves the port at 0, not at the default 10000, so a freed record does not count as
    // an initialised one. It needs spark_config_init before the next parse, as done below.
    EXPECT_EQ(c.port, 0);
    // A freed record can be initialised and used again.
    spark_config_init(&c);
    ASSERT_EQ(spark_parse_dsn("Host=again", &c), 0);
    EXPECT_STREQ(c.host, "again");
    spark_config_free(&c);
}

TEST(Copy, DeepCopyOwnsItsTexts) {
    spark_config a, b;
    spark_config_init(&a);
    spark_config_init(&b);
    ASSERT_EQ(spark_parse_dsn("Host=h;PWD=p;CloudFetchThreads=3;CloudFetchCompression=none", &a),
              0);
    // The target is filled beforehand so that the copy has something to replace. Schema is set
    // only here, and must be null afterwards because the source has none: the copy overwrites the
    // record and does not merge into it.
    ASSERT_EQ(spark_parse_dsn("Host=old;Schema=s", &b), 0);
    ASSERT_EQ(spark_config_copy(&b, &a), 0);
    EXPECT_EQ(fields(a), fields(b));
    // Equal contents alone would also hold for shared pointers, so the addresses are compared too.
    // Freeing the source and then reading the host from the copy shows the same from the other
    // side.
    EXPECT_NE(a.host, b.host);
    EXPECT_NE(a.pwd, b.pwd);
    spark_config_free(&a);
    EXPECT_STREQ(b.host, "h");
    EXPECT_EQ(b.schema, nullptr);
    // Copying a record onto itself must succeed and keep its texts. Releasing the target first
    // would destroy the source in this case.
    EXPECT_EQ(spark_config_copy(&b, &b), 0);
    EXPECT_STREQ(b.host, "h");
    EXPECT_EQ(spark_config_copy(nullptr, &b), -1);
    spark_config_free(&b);
}

// ---------------------------------------------------------------------------
// get_dsn_value directly.

struct ValueCase {
    const char* conn_str;
    const char* key;
    // An empty string here means the key is present with no value, which is a different result
    // from absent.
    const char* value;  // null: absent
};

void PrintTo(const ValueCase& c, std::ostream* os) {
    *os << (c.conn_str ? c.conn_str : "<null>") << " / " << (c.key ? c.key : "<null>");
}

class DsnValue : public ::testing::TestWithParam<ValueCase> {};

// The lookup returns a string that the caller owns and hands back with spark_free. That call also
// runs for the absent cases, so it has to accept null.
TEST_P(DsnValue, Lookup) {
    const ValueCase& c = GetParam();
    char* v = get_dsn_value(c.conn_str, c.key);
    if (c.value == nullptr) {
        EXPECT_EQ(v, nullptr) << v;
    } else {
        ASSERT_NE(v, nullptr);
        EXPECT_STREQ(v, c.value);
    }
    spark_free(v);
}

// In "k={a}};b};c=1" the doubled brace is a literal one, the semicolon after it is still inside
// the value, and the next single brace closes it, so k is "a};b" and c is 1. By the same rule
// "{}}}" holds one brace, while "{}}" never closes and counts as absent. Text after a closing
// brace spoils only its own entry, so a later one with the same key is used. A blank before the
// equals sign keeps a key from matching: "Host =h;Host= h2" gives h2.
INSTANTIATE_TEST_SUITE_P(
    Table, DsnValue,
    ::testing::Values(ValueCase{nullptr, "Host", nullptr}, ValueCase{"", "Host", nullptr},
                      ValueCase{"Host=h", nullptr, nullptr}, ValueCase{"Host=h", "", nullptr},
                      ValueCase{"Host=", "Host", ""}, ValueCase{"Host=  ", "host", ""},
                      ValueCase{"Host=\t a b \t", "HOST", "a b"},
                      ValueCase{"Host =h;Host= h2", "Host", "h2"},
                      ValueCase{"XHost=a;Host=b", "Host", "b"},
                      ValueCase{"Hos=a", "Host", nullptr},
                      ValueCase{"Host", "Host", nullptr},
                      ValueCase{"Host;=x;Host=y", "Host", "y"},
                      ValueCase{"a=1;;;  ;b=2", "b", "2"},
                      ValueCase{"DSN=x;Host=a=b", "Host", "a=b"},
                      ValueCase{"PWD={}}}", "PWD", "}"},
                      ValueCase{"PWD={}}", "PWD", nullptr},
                      ValueCase{"PWD={a}", "PWD", "a"},
                      ValueCase{"PWD={a} \t;x=1", "PWD", "a"},
                      ValueCase{"PWD={a} b;PWD=c", "PWD", "c"},
                      ValueCase{"PWD={a;x=1", "x", nullptr},
                      ValueCase{"PWD={=;}", "PWD", "=;"},
                      ValueCase{"k={a}};b};c=1", "c", "1"},
                      ValueCase{"k={a}};b};c=1", "k", "a};b"},
                      ValueCase{"k=a}b", "k", "a}b"}));

// ---------------------------------------------------------------------------
// Braced appending and masking.

struct AppendCase {
    // May be null, which has to be written like an empty value.
    const char* value;
    const char* written;
};

class AppendPair : public ::testing::TestWithParam<AppendCase> {};

// Checks a round trip: what the append writes must be read back by get_dsn_value as the original
// value. The string form and the buffer form share one name, and both are held to the same output.
TEST_P(AppendPair, WritesAndReadsBack) {
    const AppendCase& c = GetParam();
    std::string s = "Host=h;";
    spark_append_dsn_pair(s, "PWD", c.value);
    EXPECT_EQ(s, std::string("Host=h;PWD=") + c.written + ";");
    char* back = get_dsn_value(s.c_str(), "PWD");
    ASSERT_NE(back, nullptr);
    EXPECT_STREQ(back, c.value ? c.value : "");
    spark_free(back);
    char* host = get_dsn_value((s + "Host=x").c_str(), "Host");
    EXPECT_STREQ(host, "h");
    spark_free(host);

    // The buffer form writes the same text, and only when all of it fits.
    char buf[64] = "Host=h;";
    ASSERT_TRUE(spark_append_dsn_pair(buf, sizeof buf, "PWD", c.value));
    EXPECT_EQ(std::string(buf), s);
    // Exactly one byte too small, because the terminator needs a place as well. For the value
    // "plain" the result has 17 characters, so 17 bytes must be refused and the 18 of the next
    // buffer accepted. After the refusal the old content has to be intact, with no half-written
    // pair behind it.
    std::vector<char> tight(s.size(), '\0');
    // The 8 bytes are the 7 characters of "Host=h;" and their terminator. They fit in every case,
    // since even an empty value gives a result of 12 characters.
    std::memcpy(tight.data(), "Host=h;", 8);
    EXPECT_FALSE(spark_append_dsn_pair(tight.data(), tight.size(), "PWD", c.value));
    EXPECT_STREQ(tight.data(), "Host=h;");
    std::vector<char> exact(s.size() + 1, '\0');
    std::memcpy(exact.data(), "Host=h;", 8);
    EXPECT_TRUE(spark_append_dsn_pair(exact.data(), exact.size(), "PWD", c.value));
    EXPECT_EQ(std::string(exact.data()), s);
}

// Braces are added only where the plain form would be misread: for a semicolon, an opening brace
// at the start, or blanks at the ends. A closing brace alone needs none, so "a}b" stays as it is.
// Once a value is braced, its closing braces are doubled and its opening ones are not: "a;}b}"
// becomes "{a;}}b}}}" and "{x" becomes "{{x}".
INSTANTIATE_TEST_SUITE_P(Table, AppendPair,
                         ::testing::Values(AppendCase{"plain", "plain"},
                                           AppendCase{"a}b", "a}b"},
                                           AppendCase{"a;b", "{a;b}"},
                                           AppendCase{"a;}b}", "{a;}}b}}}"},
                                           AppendCase{"{x", "{{x}"},
                                           AppendCase{"{x}", "{{x}}}"},
                                           AppendCase{" pad ", "{ pad }"},
                                           AppendCase{"", ""},
                                           AppendCase{nullptr, ""}));

struct MaskCase {
    const char* in;
    const char* out;
};

class Mask : public ::testing::TestWithParam<MaskCase> {};

// The return value is the length of the masked text without its terminator, which lets a caller
// use it without another strlen.
TEST_P(Mask, HidesSecretValues) {
    char out[1024];
    size_t n = spark_mask_conn_str(GetParam().in, out, sizeof out);
    EXPECT_STREQ(out, GetParam().out);
    EXPECT_EQ(n, std::strlen(GetParam().out));
}

// One asterisk stands for each character of the raw value, braces, doubled braces and blanks
// included: "{a;b}};c}" turns into nine and " b" into two. An unterminated brace hides everything
// to the end of the string. Keys with a blank before the equals sign are masked although the
// lookup does not recognise them. A secret's name inside another key's braced value is ordinary
// text and stays readable.
INSTANTIATE_TEST_SUITE_P(
    Table, Mask,
    ::testing::Values(
        MaskCase{"Host=h;PWD=abc;UID=u", "Host=h;PWD=***;UID=u"},
        MaskCase{"password=abc", "password=***"},
        MaskCase{"PWD={a;b}};c};UID=u", "PWD=*********;UID=u"},
        MaskCase{"PWD={a;b;UID=u", "PWD=**********"},
        MaskCase{"PWD={a}x;y;UID=u", "PWD=****;y;UID=u"},
        MaskCase{"Host={PWD=x;y};Token=t", "Host={PWD=x;y};Token=*"},
        MaskCase{"PWD =a; Token\t= b", "PWD =*; Token\t=**"},
        MaskCase{"AccessToken=1;AuthToken=2;Auth_Client_Secret=3;Auth_ClientSecret=4;"
                 "OAuth2ClientSecret=5;ClientSecret=6;ProxyPWD=7",
                 "AccessToken=*;AuthToken=*;Auth_Client_Secret=*;Auth_ClientSecret=*;"
                 "OAuth2ClientSecret=*;ClientSecret=*;ProxyPWD=*"},
        MaskCase{"SSLClientKey=k.pem;SSLClientKeyPassword=pass", "SSLClientKey=k.pem;SSLClientKeyPassword=****"},
        MaskCase{"PWDX=keep;ClientID=keep", "PWDX=keep;ClientID=keep"},
        MaskCase{"", ""}));

// The output is cut to the buffer size minus the terminator: 1024 bytes leave 1023 characters, of
// which "Host=h;PWD=" takes 11 and asterisks fill the other 1012. The return value is the length
// actually written, not the length the full text would need.
TEST(Mask, CutToBuffer) {
    std::string s = "Host=h;PWD=" + std::string(3000, 's') + ";UID=u";
    std::vector<char> out(1024);
    size_t n = spark_mask_conn_str(s.c_str(), out.data(), out.size());
    EXPECT_EQ(n, 1023u);
    std::string m(out.data());
    EXPECT_EQ(m, "Host=h;PWD=" + std::string(1023 - 11, '*'));
    // A secret that starts beyond the cut is still found (the scan reads the whole string).
    std::string late = std::string(1010, 'a') + "=1;PWD=xyz";
    spark_mask_conn_str(late.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.data()).find('x'), std::string::npos);
    // A null input still writes an empty string, so the buffer can be printed afterwards. A null
    // buffer gives 0 whatever size is passed with it.
    EXPECT_EQ(spark_mask_conn_str(nullptr, out.data(), out.size()), 0u);
    EXPECT_STREQ(out.data(), "");
    EXPECT_EQ(spark_mask_conn_str("PWD=x", nullptr, 5), 0u);
}

}  // namespace

namespace {

// Keywords the driver does not know, as the connect warning names them.
struct UnknownKeysCase {
    const char* name;
    const char* conn_str;
    // The expected names in the order they appear, joined by a comma and a blank, or empty when
    // the string holds no unknown key.
    const char* unknown;
};

class UnknownKeys : public ::testing::TestWithParam<UnknownKeysCase> {};

TEST_P(UnknownKeys, AreNamedInOrder) { EXPECT_EQ(spark_unknown_keys(GetParam().conn_str), GetParam().unknown); }

// "Host =h" is reported as "Host": the blank keeps the key from being recognised, but is dropped
// from the name shown. Text inside braces is not searched for keys, so Bogus goes unmentioned
// while Other after the closing brace is named. An entry without an equals sign is not reported at
// all.
INSTANTIATE_TEST_SUITE_P(
    Table, UnknownKeys,
    ::testing::Values(
        UnknownKeysCase{"all_known", "DRIVER={x};Host=h;Port=1;UID=u;PWD=p;AuthMech=PLAIN;ConnectionPooling=1", ""},
        UnknownKeysCase{"aliases_and_case", "server=h;USER=u;password=p;transport=http;DefaultDatabase=d", ""},
        UnknownKeysCase{"driver_manager_and_stored", "DSN=d;FILEDSN=f;SAVEFILE=s;Description=x;PWD_ENC=e", ""},
        UnknownKeysCase{"passed_through", "ProxyHost=p;SSLCACert=c;QueryTimeout=3;LoginTimeout=4;Realm=r", ""},
        UnknownKeysCase{"typos", "Hots=h;Host=h;Prot=1;PWD=p", "Hots, Prot"},
        UnknownKeysCase{"blank_before_equals", "Host =h", "Host"},
        UnknownKeysCase{"braced_value_hides_nothing", "Host={a;Bogus=1};Other=2", "Other"},
        UnknownKeysCase{"entry_without_equals", "Host=h;garbage;", ""},
        UnknownKeysCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

struct AuthMechCase {
    const char* value;
    // Held as an int and filled from the AUTH_ constants; the test casts the record's auth_mode to
    // int to compare the two.
    int mode;
    // What auth_mech_unknown must hold after the parse: the rejected text, or an empty string when
    // the value was understood.
    const char* unknown;
};

// The test that belongs to this fixture follows further down, after the header cases.
class AuthMechUnknown : public ::testing::TestWithParam<AuthMechCase> {};

// HTTPHeaders that parse: the pairs in order, blanks dropped around entries
// and after the colon, empty entries skipped, a value may hold a colon.
struct HeadersCase {
    const char* name;
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
};

class HttpHeadersParse : public ::testing::TestWithParam<HeadersCase> {};

// Success is reported by the return value, the pairs through the second argument and a message
// through the third, which is printed if the parse is refused. Comparing vectors checks order and
// count together, so a dropped or additional pair fails as well.
TEST_P(HttpHeadersParse, Pairs) {
    std::vector<std::pair<std::string, std::string>> out;
    std::string error;
    ASSERT_TRUE(spark_parse_http_headers(GetParam().text, &out, &error)) << error;
    EXPECT_EQ(out, GetParam().pairs);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HttpHeadersParse,
    ::testing::Values(HeadersCase{"none", nullptr, {}}, HeadersCase{"empty", "", {}},
                      HeadersCase{"one", "X-Tenant: blue", {{"X-Tenant", "blue"}}},
                      HeadersCase{"two_trimmed", "  X-A:1 ;\tX-B:   two words  ;", {{"X-A", "1"}, {"X-B", "two words"}}},
                      HeadersCase{"empty_entries", ";;X-A: 1;;", {{"X-A", "1"}}},
                      HeadersCase{"colon_in_value", "X-Url: http://h:1/p", {{"X-Url", "http://h:1/p"}}},
                      HeadersCase{"empty_value", "X-Flag:", {{"X-Flag", ""}}},
                      HeadersCase{"token_characters", "X_a.b~c!#$%&'*+^`|: v", {{"X_a.b~c!#$%&'*+^`|", "v"}}}),
    [](const auto& info) { return std::string(info.param.name); });

// An AuthMech value that names nothing still means no mechanism, and is kept
// for the message of a failed connect.
TEST_P(AuthMechUnknown, KeepsTheMappingAndTheValue) {
    spark_config c;
    spark_parse_dsn((std::string("AuthMech=") + GetParam().value).c_str(), &c);
    EXPECT_EQ(static_cast<int>(c.auth_mode), GetParam().mode);
    EXPECT_STREQ(c.auth_mech_unknown, GetParam().unknown);
    spark_config_free(&c);
}

// AUTH_NONE comes from two kinds of input, and only the kept text tells them apart: "NONE",
// "nosasl", "0" and an empty value are understood and leave it empty, while "SASL_PLAIN" and "5"
// are recorded. The last row shows the length limit: of its 40 characters the first 31 are kept.
INSTANTIATE_TEST_SUITE_P(Table, AuthMechUnknown,
                         ::testing::Values(AuthMechCase{"PLAIN", AUTH_PLAIN, ""}, AuthMechCase{"3", AUTH_PLAIN, ""},
                                           AuthMechCase{"NONE", AUTH_NONE, ""}, AuthMechCase{"nosasl", AUTH_NONE, ""},
                                           AuthMechCase{"0", AUTH_NONE, ""}, AuthMechCase{"", AUTH_NONE, ""},
                                           AuthMechCase{"SASL_PLAIN", AUTH_NONE, "SASL_PLAIN"},
                                           AuthMechCase{"5", AUTH_NONE, "5"},
                                           AuthMechCase{"0123456789012345678901234567890123456789", AUTH_NONE,
                                                        "0123456789012345678901234567890"}));

}  // namespace
