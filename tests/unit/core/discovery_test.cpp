// Registrations as servers write them into ZooKeeper, parsed; what a
// registration overrides of the connection's settings; the connect without
// the ZooKeeper client library.

#include "core/discovery.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Follows discovery from registration text to usable settings without a live ZooKeeper. Table rows
// go through the parser, one parsed registration is laid over a connection's settings and then
// undone, and two lookups are made to fail so that their error texts can be checked. The library
// name override outlasts the call that sets it, so the test using it clears it before the next
// lookup test runs.
struct ParseCase {
    const char* name;
    const char* znode;
    const char* data;
    bool ok;
    // Null in the refused rows, where the test returns before reading it.
    const char* host;
    int port;
    int transport;     // -1: not set by the registration
    const char* path;  // null: not set
    // -1 when the registration says nothing about SSL, which is distinct from 0 for an explicit
    // use.SSL=false.
    int ssl;
    // -1 when not set. NOSASL gives 0 and KERBEROS 2, while NONE and LDAP both give 1: a
    // HiveServer2 set to NONE still speaks SASL PLAIN.
    int auth;
};

// Data goes before the name: gw1.example.org is taken although the name says gw1. In HTTP mode the
// HTTP port counts, so hs2_http_ssl gives 10001 even with thrift.port=10000 present. The name's
// address serves only when the data is empty; settings_without_address fails although its name
// holds h:1. An unknown transport or a port that is not a number refuses the whole registration
// instead of dropping that one setting.
const ParseCase kParseCases[] = {
    // Kyuubi 1.12.0: the data is only host:port.
    {"kyuubi", "serverUri=127.0.0.1:21360;version=1.12.0;sequence=0000000001", "127.0.0.1:21360", true,
     "127.0.0.1", 21360, -1, nullptr, -1, -1},
    {"kyuubi_hostname_newline", "serverUri=gw1:10009;version=1.12.0;sequence=0000000003", "gw1.example.org:10009\n",
     true, "gw1.example.org", 10009, -1, nullptr, -1, -1},
    // HiveServer2 with dynamic service discovery: its settings.
    {"hs2_binary", "serverUri=h1:10000;version=3.1.3;sequence=0000000000",
     "hive.server2.instance.uri=h1:10000;hive.server2.authentication=NONE;hive.server2.transport.mode=binary;"
     "hive.server2.thrift.sasl.qop=auth;hive.server2.thrift.bind.host=h1;hive.server2.thrift.port=10000;"
     "hive.server2.use.SSL=false",
     true, "h1", 10000, 0, nullptr, 0, 1},
    {"hs2_http_ssl", "serverUri=h2:10001;version=3.1.3;sequence=0000000001",
     "hive.server2.instance.uri=h2:10001;hive.server2.authentication=LDAP;hive.server2.transport.mode=http;"
     "hive.server2.thrift.http.path=gateway;hive.server2.thrift.bind.host=h2;hive.server2.thrift.http.port=10001;"
     "hive.server2.thrift.port=10000;hive.server2.use.SSL=true",
     true, "h2", 10001, 1, "gateway", 1, 1},
    {"hs2_nosasl_uri_only", "anything", "hive.server2.instance.uri=10.0.0.5:10010;hive.server2.authentication=NOSASL",
     true, "10.0.0.5", 10010, -1, nullptr, -1, 0},
    {"hs2_kerberos", "serverUri=h3:10000", "hive.server2.thrift.bind.host=h3;hive.server2.thrift.port=10000;"
     "hive.server2.authentication=KERBEROS", true, "h3", 10000, -1, nullptr, -1, 2},
    // No data: the address in the name.
    {"name_only", "serverUri=10.1.1.1:10009;version=1.12.0;sequence=0000000007", "", true, "10.1.1.1", 10009, -1,
     nullptr, -1, -1},
    {"ipv6", "serverUri=[::1]:10009;version=1", "[::1]:10009", true, "::1", 10009, -1, nullptr, -1, -1},
    // What a namespace may hold besides registrations.
    {"garbage_data", "serverUri=x", "not an address", false, nullptr, 0, -1, nullptr, -1, -1},
    {"no_port", "junk", "127.0.0.1", false, nullptr, 0, -1, nullptr, -1, -1},
    {"port_out_of_range", "junk", "127.0.0.1:70000", false, nullptr, 0, -1, nullptr, -1, -1},
    {"port_zero", "junk", "127.0.0.1:0", false, nullptr, 0, -1, nullptr, -1, -1},
    {"host_with_shell_characters", "junk", "a;b$(x):10000", false, nullptr, 0, -1, nullptr, -1, -1},
    {"empty_no_uri", "lock-0000000001", "", false, nullptr, 0, -1, nullptr, -1, -1},
    {"settings_without_address", "serverUri=h:1", "hive.server2.transport.mode=binary", false, nullptr, 0, -1,
     nullptr, -1, -1},
    {"unknown_transport", "serverUri=h:1", "hive.server2.thrift.bind.host=h;hive.server2.thrift.port=1;"
     "hive.server2.transport.mode=carrier-pigeon", false, nullptr, 0, -1, nullptr, -1, -1},
    {"bad_port_setting", "serverUri=h:1", "hive.server2.thrift.bind.host=h;hive.server2.thrift.port=ten", false,
     nullptr, 0, -1, nullptr, -1, -1},
};

class RegistrationParse : public ::testing::TestWithParam<ParseCase> {};

TEST_P(RegistrationParse, AsTheServerWroteIt) {
    const ParseCase& c = GetParam();
    zk_registration r;
    std::string why;
    const bool ok = discovery_parse_registration(c.znode, c.data, &r, &why);
    ASSERT_EQ(ok, c.ok) << why;
    if (!ok) {
        // A refusal has to come with a reason. The registration's fields are not looked at in that
        // case.
        EXPECT_FALSE(why.empty());
        return;
    }
    EXPECT_EQ(r.znode, c.znode);
    EXPECT_EQ(r.host, c.host);
    EXPECT_EQ(r.port, c.port);
    EXPECT_EQ(r.transport_mode, c.transport);
    EXPECT_EQ(r.has_http_path, c.path != nullptr);
    // The path is compared only where one is expected, since a null pointer cannot be compared
    // with a string.
    if (c.path != nullptr) {
        EXPECT_EQ(r.http_path, c.path);
    }
    EXPECT_EQ(r.ssl, c.ssl);
    EXPECT_EQ(r.auth_mode, c.auth);
}

INSTANTIATE_TEST_SUITE_P(Registrations, RegistrationParse, ::testing::ValuesIn(kParseCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Ties a parsed config to a scope, so its strings are freed even when an ASSERT leaves the test
// early.
struct Config {
    spark_config c;
    explicit Config(const char* conn_str) { spark_parse_dsn(conn_str, &c); }
    ~Config() { spark_config_free(&c); }
};

TEST(DiscoveryKeys, ModeNamespaceAndAliases) {
    {
        // The mode is matched without regard to case and the slashes around the namespace are
        // trimmed. Under discovery Host is the quorum, so the whole list is kept as written,
        // including zk2 without a port.
        Config k("Host=zk1:2181,zk2;ServiceDiscoveryMode=ZooKeeper;ZKNamespace=/kyuubi/");
        EXPECT_EQ(k.c.discovery_mode, DISCOVERY_ZOOKEEPER);
        EXPECT_EQ(discovery_namespace(k.c), "kyuubi");
        EXPECT_STREQ(discovery_quorum(k.c), "zk1:2181,zk2");
    }
    {
        // DiscoveryMode is accepted as an alias, and without ZKNamespace the namespace falls back
        // to hiveserver2.
        Config k("Host=zk1;DiscoveryMode=zookeeper");
        EXPECT_EQ(k.c.discovery_mode, DISCOVERY_ZOOKEEPER);
        EXPECT_EQ(discovery_namespace(k.c), "hiveserver2");
    }
    {
        Config k("Host=h;Port=10000");
        EXPECT_EQ(k.c.discovery_mode, DISCOVERY_NONE);
    }
    {
        Config k("Host=h;ServiceDiscoveryMode=NoDiscovery");
        EXPECT_EQ(k.c.discovery_mode, DISCOVERY_NONE);
    }
    {
        // An unknown mode is treated as no discovery, the same result as leaving the key out.
        Config k("Host=h;ServiceDiscoveryMode=Eureka");
        EXPECT_EQ(k.c.discovery_mode, DISCOVERY_NONE);
    }
}

// What a registration overrides, and that it never turns SSL off.
TEST(DiscoveryApply, RegistrationSettingsOverrideTheConnectionString) {
    // Transport and authentication are set here to values the registration contradicts, so the
    // checks below show which side wins. SSL is the exception, and UID, which the registration
    // does not mention, must come through unchanged.
    Config base("Host=zk:2181;ServiceDiscoveryMode=ZooKeeper;AuthMech=NONE;SSL=1;TransportMode=binary;UID=u");
    zk_registration r;
    std::string why;
    ASSERT_TRUE(discovery_parse_registration(
        "serverUri=h2:10001", "hive.server2.authentication=LDAP;hive.server2.transport.mode=http;"
        "hive.server2.thrift.http.path=gw;hive.server2.thrift.bind.host=h2;hive.server2.thrift.http.port=10001;"
        "hive.server2.use.SSL=false", &r, &why)) << why;
    spark_config t;
    // The target has to be an initialised config before settings are applied to it.
    spark_config_init(&t);
    ASSERT_EQ(discovery_apply(r, base.c, &t), 0);
    EXPECT_STREQ(t.host, "h2");
    EXPECT_EQ(t.port, 10001);
    // Host now names the chosen server, so the ZooKeeper address is kept in a field of its own.
    EXPECT_STREQ(t.zk_quorum, "zk:2181");
    EXPECT_EQ(t.transport_mode, TRANSPORT_HTTP);
    EXPECT_STREQ(t.http_path, "gw");
    EXPECT_EQ(t.ssl, 1);  // kept: the connection string asks for it
    EXPECT_EQ(t.auth_mode, AUTH_PLAIN);
    EXPECT_STREQ(t.uid, "u");
    // The connection string's own settings come back for the next lookup.
    discovery_origin o;
    // The origin is taken from the untouched base, not from t, which already carries the
    // registration's values. Without the restore, a later registration that is silent about
    // transport would inherit HTTP and the path gw from this one.
    discovery_remember(base.c, &o);
    ASSERT_EQ(discovery_restore(o, &t), 0);
    EXPECT_EQ(t.transport_mode, TRANSPORT_BINARY);
    EXPECT_EQ(t.http_path, nullptr);
    EXPECT_EQ(t.auth_mode, AUTH_NONE);
    spark_config_free(&t);
}

// Runs first in its own process (ctest runs each unit test file alone): the
// library has not been loaded yet.
TEST(DiscoveryLibrary, AMissingClientLibraryFailsOnlyTheLookupAndNamesIt) {
    // Set before the first lookup of the process: the tests above only parse, apply and restore
    // settings, so none of them has needed the library.
    discovery_set_library_for_tests("libzookeeper_mt.so.missing");
    Config k("Host=127.0.0.1:1;ServiceDiscoveryMode=ZooKeeper");
    std::vector<zk_registration> out;
    std::string error;
    // The missing library comes back as an ordinary -1 with a message, so a program that does not
    // use discovery can run without it.
    EXPECT_EQ(discovery_lookup(k.c, 1000, &out, &error), -1);
    EXPECT_NE(error.find("libzookeeper_mt.so.missing"), std::string::npos) << error;
    EXPECT_NE(error.find("127.0.0.1:1"), std::string::npos) << error;
    // Clears the override, so that the lookup in the next test does not ask for the missing name.
    discovery_set_library_for_tests(nullptr);
}

// Against nothing listening: the lookup ends at its time-out and names the
// quorum (a default port added where none is given).
TEST(DiscoveryLookup, AnUnreachableQuorumFailsWithinTheTimeout) {
    // The second host has no port and follows a blank. The expected text shows both tidied: the
    // blank is gone and ZooKeeper's default port 2181 is added, while the explicit 9 stays.
    Config k("Host=127.0.0.1:9, 127.0.0.3;ServiceDiscoveryMode=ZooKeeper");
    std::vector<zk_registration> out;
    std::string error;
    // A steady clock, so that a change of the system time cannot distort the measured wait.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(discovery_lookup(k.c, 1500, &out, &error), -1);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    // Twice the 1500 ms allowed, which leaves slack for a slow machine but still catches a lookup
    // that waits the full time-out for each of several attempts.
    EXPECT_LT(ms.count(), 3000);
    EXPECT_NE(error.find("127.0.0.1:9,127.0.0.3:2181"), std::string::npos) << error;
    EXPECT_NE(error.find("did not answer within the login time-out"), std::string::npos) << error;
}

}  // namespace
