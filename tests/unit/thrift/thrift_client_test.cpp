// The client facade against the scriptable server: how each configuration
// connects, what OpenSession sends, pipelined FetchResults shared between
// statements, and reconnect while another thread uses the connection.
#include "thrift/thrift_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/hs2_server.h"
#include "utils/config.h"

using nlohmann::json;
using zyl::test::Hs2Server;

namespace {

// kBasicAlice below and the auth block of the ConnectMatrix server spell out this same password,
// so a change here must be made in all three places.
const char* const kPassword = "made-up-pass";
// "Basic " and the Base64 of "alice:made-up-pass".
const char* const kBasicAlice = "Basic YWxpY2U6bWFkZS11cC1wYXNz";

// A configuration from a connection string plus direct field settings.
struct Config {
  // The config starts zeroed, is filled by the parser and is freed at the end of the scope. Fields
  // set through the arrow or get() come after parsing, so they win over the string.
  spark_config c{};
  explicit Config(const std::string& conn) { spark_parse_dsn(conn.c_str(), &c); }
  ~Config() { spark_config_free(&c); }
  spark_config* operator->() { return &c; }
  spark_config* get() { return &c; }
};

std::string conn_string(int port, const std::string& extra = "") {
  return "Host=127.0.0.1;Port=" + std::to_string(port) + ";" + extra;
}

// Frees the caller's session handle, then the client. A test that swaps the session must free the
// old handle and store the new one here; one that destroys tc itself must set it to null, or it
// would be destroyed twice.
struct Facade {
  thrift_client* tc = thrift_client_create();
  hs2_session_handle* session = nullptr;
  ~Facade() {
    thrift_session_handle_free(session);
    thrift_client_destroy(tc);
  }
  std::string error() const { return thrift_get_last_error(tc); }
};

// ---------------------------------------------------------------------------
// OpenSession configuration map

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Some settings are sent twice, first with the set:hiveconf: prefix and then bare:
// both("kyuubi.engine.type", "SPARK_SQL") is two entries. The order within the pair matters,
// because the tests compare position by position.
Pairs both(const std::string& key, const std::string& value) {
  return {{"set:hiveconf:" + key, value}, {key, value}};
}

Pairs concat(std::initializer_list<Pairs> parts) {
  Pairs out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Pairs kAlways = concat({both("kyuubi.operation.getTables.ignoreTableProperties", "true"),
                              both("kyuubi.engine.type", "SPARK_SQL")});
const Pairs kFetchDefaults = {{"set:hiveconf:thrift.client.max.message.size", "2147483647"},
                              {"set:hiveconf:hive.server2.thrift.resultset.default.fetch.size", "1000"},
                              {"set:hiveconf:hive.server2.long.polling.timeout", "50ms"}};

// Builds the entries expected when results come as Arrow. A max_records of 0 or an empty
// batch_size leaves its entries out. With (true, 20000, "64m") the list has 3 + 1 + 1 + 2 + 3 = 10
// entries; with (false, 0, "") it has 3 + 2 + 3 = 8.
Pairs arrow_group(bool incremental, int max_records, const std::string& batch_size) {
  Pairs p = {{"set:hiveconf:kyuubi.operation.result.format", "arrow"},
             {"set:hiveconf:kyuubi.operation.result.arrow.timestampAsString", "false"},
             {"set:hiveconf:kyuubi.operation.result.saveToFile.enabled", "false"}};
  if (incremental) {
    p.push_back({"set:hiveconf:kyuubi.operation.incremental.collect", "true"});
  } else {
    p.push_back({"set:hiveconf:kyuubi.operation.incremental.collect", "false"});
    p.push_back({"set:hiveconf:spark.sql.thriftServer.incrementalCollect", "false"});
  }
  if (max_records > 0) {
    p.push_back({"set:hiveconf:spark.sql.execution.arrow.maxRecordsPerBatch", std::to_string(max_records)});
  }
  if (!batch_size.empty()) {
    Pairs b = both("spark.connect.grpc.arrow.maxBatchSize", batch_size);
    p.insert(p.end(), b.begin(), b.end());
  }
  p.push_back({"set:hiveconf:spark.thriftserver.arrowBased.rowSet.enabled", "true"});
  p.push_back({"set:hiveconf:spark.thriftserver.arrowBased.rowSet.timestampAsString", "false"});
  p.push_back({"set:hiveconf:spark.resultSet.arrow.enabled", "true"});
  return p;
}

// conn is parsed first and tweak then changes the parsed fields, so a case can reach a setting
// without spelling it in the string. tweak is a plain function pointer, so the lambdas in the
// table cannot capture.
struct SessionCase {
  const char* name;
  std::string conn;  // connection-string settings
  void (*tweak)(spark_config*);
  Pairs expected;
};

void no_tweak(spark_config*) {}

class SessionConfig : public ::testing::TestWithParam<SessionCase> {};

TEST_P(SessionConfig, RecordedRequestMatchesFieldByField) {
  const SessionCase& sc = GetParam();
  Hs2Server srv("{}", {.transport = "unframed"});
  Config cfg(conn_string(srv.port(), "AuthMech=0;" + sc.conn));
  // The tweak has to come before connecting: the same config then feeds the connection, the
  // session request and the pure builder, whose results are compared.
  sc.tweak(cfg.get());
  Facade f;
  ASSERT_EQ(thrift_connect(f.tc, cfg.get()), 0) << f.error();
  f.session = thrift_open_session(f.tc, cfg.get());
  ASSERT_NE(f.session, nullptr) << f.error();
  json opens = srv.requests("OpenSession");
  ASSERT_EQ(opens.size(), 1u);
  // The server records the keys twice: as a list in the order sent and as a map by key. The map
  // hides order and repeats, so the list covers those and the map covers the values.
  const json& order = opens[0]["configuration_order"];
  const json& map = opens[0]["configuration"];
  ASSERT_EQ(order.size(), sc.expected.size()) << order.dump(1);
  for (size_t i = 0; i < sc.expected.size(); ++i) {
    EXPECT_EQ(order[i], sc.expected[i].first) << "entry " << i;
  }
  // A key sent twice keeps one value in the map; each value is as expected.
  for (const auto& [k, v] : sc.expected) EXPECT_EQ(map[k], v) << k;
  // The pure builder gives the same list.
  thrift_session_conf built;
  thrift_build_session_config(cfg.get(), &built);
  EXPECT_EQ(built, sc.expected);
}

// With no tweak the defaults show: the database comes first, then 10 Arrow entries, 4 fixed, 3
// fetch and 3 pairs of cloud fetch entries, 24 in all. minSize and distributedWrite are absent
// until a case sets them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SessionConfig,
    ::testing::Values(
        SessionCase{"defaults_with_database", "Schema=seed;Database=seed", no_tweak,
                    concat({{{"use:database", "seed"}},
                            arrow_group(true, 20000, "64m"),
                            kAlways,
                            kFetchDefaults,
                            both("kyuubi.operation.result.arrow.cloudFetch.enabled", "true"),
                            both("kyuubi.operation.result.arrow.cloudFetch.maxLinksPerFetch", "32"),
                            both("kyuubi.operation.result.arrow.cloudFetch.compression", "zstd")})},
        SessionCase{"arrow_without_incremental_or_caps", "",
                    [](spark_config* c) {
                      // Zero and the empty string mean "send nothing" for the two Arrow caps,
                      // whereas the zero cloud fetch flag is still sent, as "false".
                      c->enable_incremental_collect = 0;
                      c->arrow_max_records_per_batch = 0;
                      c->arrow_max_batch_size[0] = '\0';
                      c->enable_cloud_fetch = 0;
                    },
                    concat({arrow_group(false, 0, ""), kAlways, kFetchDefaults,
                            both("kyuubi.operation.result.arrow.cloudFetch.enabled", "false")})},
        SessionCase{"save_to_file_wins_over_arrow", "",
                    [](spark_config* c) {
                      // Both formats are asked for at once. The expected list has the "thrift"
                      // format, none of the Arrow row-set entries, and incremental collection off,
                      // though the defaults turn it on.
                      c->result_save_to_file = 1;
                      c->enable_arrow = 1;
                      c->enable_cloud_fetch = 0;
                    },
                    concat({{{"set:hiveconf:kyuubi.operation.result.format", "thrift"},
                             {"set:hiveconf:kyuubi.operation.result.saveToFile.enabled", "true"},
                             {"set:hiveconf:kyuubi.operation.incremental.collect", "false"},
                             {"set:hiveconf:spark.sql.thriftServer.incrementalCollect", "false"}},
                            kAlways, kFetchDefaults,
                            both("kyuubi.operation.result.arrow.cloudFetch.enabled", "false")})},
        SessionCase{"no_format_and_cloud_fetch_off_sends_only_the_flag", "",
                    [](spark_config* c) {
                      c->enable_arrow = 0;
                      c->enable_cloud_fetch = 0;
                      // These two would add entries of their own if cloud fetch were on; with the
                      // flag off they must be dropped.
                      c->cloud_fetch_min_size = 1000;
                      c->cloud_fetch_distributed_write = 1;
                    },
                    concat({kAlways, kFetchDefaults,
                            both("kyuubi.operation.result.arrow.cloudFetch.enabled", "false")})},
        SessionCase{"cloud_fetch_every_setting", "",
                    [](spark_config* c) {
                      c->enable_arrow = 0;
                      c->cloud_fetch_min_size = 1048576;
                      c->cloud_fetch_max_links = 10;
                      std::strcpy(c->cloud_fetch_compression, "lz4");
                      // Zero here is a choice and goes out as "false"; the default case, which
                      // leaves the field alone, sends no distributedWrite entry.
                      c->cloud_fetch_distributed_write = 0;
                    },
                    concat({kAlways, kFetchDefaults, both("kyuubi.operation.result.arrow.cloudFetch.enabled", "true"),
                            both("kyuubi.operation.result.arrow.cloudFetch.minSize", "1048576"),
                            both("kyuubi.operation.result.arrow.cloudFetch.maxLinksPerFetch", "10"),
                            both("kyuubi.operation.result.arrow.cloudFetch.compression", "lz4"),
                            both("kyuubi.operation.result.arrow.cloudFetch.distributedWrite", "false")})},
        SessionCase{"routing_engine_and_group", "UID=spark3&gold&extra",
                    [](spark_config* c) {
                      // UID is split at "&": the first part is the engine, the second the resource
                      // group, and the third, "extra", is ignored. Arrow and cloud fetch are off,
                      // which keeps the expected list to 4 + 2 + 3 + 2 = 11 entries.
                      c->enable_arrow = 0;
                      c->enable_cloud_fetch = 0;
                    },
                    concat({kAlways,
                            {{"set:hiveconf:spark.engine", "spark3"}, {"set:hiveconf:spark.resourcegroup", "gold"}},
                            kFetchDefaults, both("kyuubi.operation.result.arrow.cloudFetch.enabled", "false")})},
        SessionCase{"routing_group_only", "UID=&gold",
                    [](spark_config* c) {
                      // The engine part before "&" is empty, so no spark.engine entry is sent, not
                      // one with an empty value.
                      c->enable_arrow = 0;
                      c->enable_cloud_fetch = 0;
                    },
                    concat({kAlways, {{"set:hiveconf:spark.resourcegroup", "gold"}}, kFetchDefaults,
                            both("kyuubi.operation.result.arrow.cloudFetch.enabled", "false")})},
        SessionCase{"routing_engine_only", "UID=spark3&",
                    [](spark_config* c) {
                      c->enable_arrow = 0;
                      c->enable_cloud_fetch = 0;
                    },
                    concat({kAlways, {{"set:hiveconf:spark.engine", "spark3"}}, kFetchDefaults,
                            both("kyuubi.operation.result.arrow.cloudFetch.enabled", "false")})},
        SessionCase{"routing_parts_longer_than_255_are_dropped", "UID=" + std::string(256, 'e') + "&" +
                                                                     std::string(255, 'g'),
                    [](spark_config* c) {
                      // The engine has 256 characters and disappears; the group has 255 and is
                      // sent whole. A long part is left out, not cut.
                      c->enable_arrow = 0;
                      c->enable_cloud_fetch = 0;
                    },
                    concat({kAlways, {{"set:hiveconf:spark.resourcegroup", std::string(255, 'g')}}, kFetchDefaults,
                            both("kyuubi.operation.result.arrow.cloudFetch.enabled", "false")})}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Connect matrix

struct ConnectCase {
  const char* name;
  const char* server_transport;
  std::string conn;
  bool sasl;               // a SASL PLAIN exchange carries the credentials
  const char* bearer;      // expected Authorization header ("" for none), HTTP only
  bool password_in_open;   // OpenSession carries the password
};

class ConnectMatrix : public ::testing::TestWithParam<ConnectCase> {};

TEST_P(ConnectMatrix, TransportAuthenticationAndSessionCredentials) {
  const ConnectCase& cc = GetParam();
  Hs2Server srv(R"({"auth": {"user": "alice", "password": "made-up-pass"}})", {.transport = cc.server_transport});
  Config cfg(conn_string(srv.port(), "UID=alice;PWD=" + std::string(kPassword) + ";" + cc.conn));
  Facade f;
  ASSERT_EQ(thrift_connect(f.tc, cfg.get()), 0) << f.error();
  EXPECT_TRUE(thrift_is_connected(f.tc));
  f.session = thrift_open_session(f.tc, cfg.get());
  ASSERT_NE(f.session, nullptr) << f.error();
  json all = srv.requests();
  json sasl = srv.requests("SASL");
  // The server records the SASL exchange like a method call, so the credentials it carried can be
  // read back; for the other cases the list must be empty.
  if (cc.sasl) {
    ASSERT_EQ(sasl.size(), 1u);
    EXPECT_EQ(sasl[0]["fields"]["mechanism"], "PLAIN");
    EXPECT_EQ(sasl[0]["fields"]["username"], "alice");
    EXPECT_EQ(sasl[0]["fields"]["password"], kPassword);
  } else {
    EXPECT_TRUE(sasl.empty());
  }
  json open = srv.requests("OpenSession");
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0]["fields"]["username"], "alice");
  if (cc.password_in_open) {
    EXPECT_EQ(open[0]["fields"]["password"], kPassword);
  } else {
    // The field must be missing altogether, not sent empty. This covers the SASL cases and the
    // token over a binary transport.
    EXPECT_FALSE(open[0]["fields"].contains("password")) << open[0].dump();
  }
  if (std::string(cc.server_transport) == "http") {
    const json& http = open[0]["http"];
    // auth stays empty when no Authorization header was recorded, so a missing header fails the
    // comparison with the case's expected value.
    std::string auth;
    for (const auto& h : http["headers"]) {
      if (h[0] == "Authorization") auth = h[1];
    }
    EXPECT_EQ(auth, cc.bearer);
    // The path is given as "gateway/cli" and must go out with a leading slash; without HTTPPath
    // the default is "/cliservice".
    EXPECT_EQ(http["path"], cfg->http_path ? "/gateway/cli" : "/cliservice");
  }
  // Closing the session needs the connection still open; it does not free the handle, which Facade
  // does at the end.
  EXPECT_EQ(thrift_close_session(f.tc, f.session), 0);
  EXPECT_EQ(srv.requests("CloseSession").size(), 1u);
  EXPECT_EQ(thrift_disconnect(f.tc), 0);
  EXPECT_FALSE(thrift_is_connected(f.tc));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectMatrix,
    ::testing::Values(
        ConnectCase{"none_binary", "unframed", "AuthMech=0", false, "", true},
        ConnectCase{"plain_binary_sasl", "sasl", "AuthMech=PLAIN", true, "", false},
        ConnectCase{"ldap_binary_sasl", "sasl", "AuthMech=LDAP", true, "", false},
        ConnectCase{"token_binary_without_auth", "unframed", "AuthMech=TOKEN;AccessToken=tok-1", false, "", false},
        ConnectCase{"token_http_bearer", "http", "AuthMech=TOKEN;AccessToken=tok-1;TransportMode=http", false,
                    "Bearer tok-1", true},
        // HTTP servers want Basic credentials on every request; the password
        // also goes in OpenSession.
        ConnectCase{"plain_http_basic_and_password_in_session", "http", "AuthMech=PLAIN;TransportMode=http", false,
                    kBasicAlice, true},
        ConnectCase{"none_http_custom_path", "http", "AuthMech=0;TransportMode=http;HTTPPath=gateway/cli", false,
                    kBasicAlice, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A listening socket that nobody should connect to.
struct Listener {
  // Binds to port 0 on loopback so that the system picks a free port, which getsockname then reads
  // back. Nothing accepts here: a client's connect would complete into the listen queue and make
  // the socket readable, which connection_waiting looks for.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = 0;
  Listener() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(fd, 4);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { close(fd); }
  bool connection_waiting() const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 100) > 0;
  }
};

TEST(Connect, BearerWithoutTokenFailsWithoutOpeningASocket) {
  for (const char* mode : {"TransportMode=http", "TransportMode=https"}) {
    Listener l;
    // The listener is there to catch a socket opened too early: the missing token must be noticed
    // before any connect, in both HTTP modes.
    Config cfg(conn_string(l.port, std::string("AuthMech=TOKEN;") + mode));
    Facade f;
    EXPECT_EQ(thrift_connect(f.tc, cfg.get()), -1);
    EXPECT_EQ(f.error(), "HTTP Bearer token auth requested but no access_token available");
    EXPECT_FALSE(l.connection_waiting());
    EXPECT_FALSE(thrift_is_connected(f.tc));
  }
}

TEST(Connect, FailuresAndArgumentChecks) {
  Facade f;
  Config nohost("Port=1");
  EXPECT_EQ(thrift_connect(f.tc, nohost.get()), -1);
  EXPECT_EQ(thrift_connect(f.tc, nullptr), -1);
  EXPECT_EQ(thrift_connect(nullptr, nohost.get()), -1);
  int port;
  {
    Listener closed;  // a port that refuses once its listener is gone
    port = closed.port;
  }
  Config refused(conn_string(port, "AuthMech=0"));
  EXPECT_EQ(thrift_connect(f.tc, refused.get()), -1);
  EXPECT_EQ(f.error().rfind("Connection failed: ", 0), 0u) << f.error();
  EXPECT_EQ(thrift_open_session(f.tc, refused.get()), nullptr);
  EXPECT_STREQ(thrift_get_last_error(nullptr), "Invalid client");
  // After the refused connection the client has no open transport, so a zeroed handle will do: the
  // call must return null instead of sending anything.
  hs2_session_handle dummy{};
  EXPECT_EQ(thrift_execute_statement(f.tc, &dummy, "SELECT 1", false), nullptr);
}

// ---------------------------------------------------------------------------
// Statements, status, catalog calls

TEST(Facade, StatementLifecycleAndCatalogCalls) {
  // An array gives one reply per call, so the first status call gets 42 and the second FINISHED;
  // an object answers whichever call comes.
  json scenario = {
      {"methods",
       {{"GetOperationStatus", json::array({{{"operationState", 42}}, {{"operationState", "FINISHED"}}})},
        {"CloseOperation", {{"error", "already closed"}}},
        {"FetchResults", {{"columns", {{{"kind", "string"}, {"values", {"x"}}}}}}}}}};
  Hs2Server srv(scenario.dump(), {.transport = "unframed"});
  Config cfg(conn_string(srv.port(), "AuthMech=0"));
  Facade f;
  ASSERT_EQ(thrift_connect(f.tc, cfg.get()), 0);
  f.session = thrift_open_session(f.tc, cfg.get());
  ASSERT_NE(f.session, nullptr);
  hs2_operation_handle* op = thrift_execute_statement(f.tc, f.session, "SELECT 'x'", true);
  ASSERT_NE(op, nullptr) << f.error();
  int32_t state = -1;
  ASSERT_EQ(thrift_get_operation_status(f.tc, op, &state), 0);
  EXPECT_EQ(state, HS2_OP_UNKNOWN);  // 42 is not a state
  ASSERT_EQ(thrift_get_operation_status(f.tc, op, &state), 0);
  EXPECT_EQ(state, HS2_OP_FINISHED);
  ThriftResultSet* rs = thrift_fetch_results(f.tc, op, HS2_FETCH_NEXT, 500);
  ASSERT_NE(rs, nullptr) << f.error();
  EXPECT_STREQ(rs->rows[0].cells[0], "x");
  thrift_free_result_set(rs);
  EXPECT_EQ(thrift_cancel_operation(f.tc, op), 0);
  // CloseOperation fails; the handle is freed anyway (the leak checker of the
  // sanitizer build would report it otherwise).
  EXPECT_EQ(thrift_close_operation(f.tc, op), -1);

  const char* types[] = {"TABLE", "VIEW"};
  // Each catalog call starts an operation and hands its handle to the test, which frees it without
  // closing the operation on the server.
  std::vector<hs2_operation_handle*> ops = {
      thrift_get_catalogs(f.tc, f.session), thrift_get_schemas(f.tc, f.session, "spark", "seed%"),
      thrift_get_tables(f.tc, f.session, nullptr, "seed", "%", types, 2),
      thrift_get_columns(f.tc, f.session, nullptr, "seed", "items", "%"), thrift_get_table_types(f.tc, f.session),
      thrift_get_type_info(f.tc, f.session)};
  for (auto* o : ops) {
    ASSERT_NE(o, nullptr) << f.error();
    thrift_operation_handle_free(o);
  }
  json tables = srv.requests("GetTables");
  ASSERT_EQ(tables.size(), 1u);
  EXPECT_EQ(tables[0]["fields"]["tableTypes"], json::array({"TABLE", "VIEW"}));
  json exec = srv.requests("ExecuteStatement");
  ASSERT_EQ(exec.size(), 1u);
  EXPECT_EQ(exec[0]["fields"]["runAsync"], true);
  EXPECT_FALSE(exec[0]["fields"].contains("queryTimeout"));
  // Every call used the session OpenSession returned.
  const json sess = srv.requests("OpenSession").size() == 1 ? exec[0]["fields"]["sessionHandle"] : json();
  // ExecuteStatement's handle is the reference: each listed catalog call has to carry the same
  // one. If there had been more than one OpenSession, sess would be a null JSON value and the
  // comparisons would fail.
  for (const char* m : {"GetCatalogs", "GetSchemas", "GetColumns", "GetTableTypes", "GetTypeInfo"}) {
    EXPECT_EQ(srv.requests(m)[0]["fields"]["sessionHandle"], sess) << m;
  }
  // Destroying the facade closes the session it holds.
  thrift_client_destroy(f.tc);
  f.tc = nullptr;
  EXPECT_EQ(srv.requests("CloseSession").size(), 1u);
}

TEST(Facade, HandleClonesAreIndependentCopies) {
  hs2_session_handle s{};
  // Different fill bytes, 7 and 9, so that a clone that mixed up guid and secret would be caught.
  std::memset(s.id.guid, 7, 16);
  std::memset(s.id.secret, 9, 16);
  s.has_launch_handle = true;
  hs2_session_handle* c = thrift_session_handle_clone(&s);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::memcmp(c->id.guid, s.id.guid, 16), 0);
  EXPECT_EQ(std::memcmp(c->id.secret, s.id.secret, 16), 0);
  EXPECT_FALSE(c->has_launch_handle);  // guid and secret only
  thrift_session_handle_free(c);
  hs2_operation_handle o{};
  o.operation_type = 3;
  o.modified_row_count = 2;
  hs2_operation_handle* oc = thrift_operation_handle_clone(&o);
  ASSERT_NE(oc, nullptr);
  EXPECT_EQ(oc->operation_type, 3);
  thrift_operation_handle_free(oc);
  EXPECT_EQ(thrift_session_handle_clone(nullptr), nullptr);
}

// ---------------------------------------------------------------------------
// Pipelining

struct Pipeline : ::testing::Test {
  // Made in start(), once the scripted replies are known. It is declared before f because members
  // are destroyed in reverse order: the client goes first and can still reach the server while it
  // shuts down.
  std::unique_ptr<Hs2Server> srv;
  Facade f;
  hs2_operation_handle* a = nullptr;  // the statement that sends ahead
  hs2_operation_handle* b = nullptr;  // another statement on the connection

  // Leaves the fixture with one connection, one session and two asynchronous statements, a and b,
  // that share it. The array in fetch_replies is dealt out by the order of FetchResults requests,
  // whichever statement sends them.
  void start(const json& fetch_replies) {
    srv = std::make_unique<Hs2Server>(json{{"methods", {{"FetchResults", fetch_replies}}}}.dump(),
                                      Hs2Server::Options{.transport = "unframed"});
    Config cfg(conn_string(srv->port(), "AuthMech=0"));
    ASSERT_EQ(thrift_connect(f.tc, cfg.get()), 0);
    f.session = thrift_open_session(f.tc, cfg.get());
    ASSERT_NE(f.session, nullptr);
    a = thrift_execute_statement(f.tc, f.session, "SELECT a", true);
    b = thrift_execute_statement(f.tc, f.session, "SELECT b", true);
    ASSERT_TRUE(a && b);
  }
  void TearDown() override {
    thrift_operation_handle_free(a);
    thrift_operation_handle_free(b);
  }
};

// One i32 column with a row per value: int_reply({1, 2, 3}) gives three rows, and the result set
// shows them as the strings "1", "2" and "3".
json int_reply(std::initializer_list<int> values) { return {{"columns", {{{"kind", "i32"}, {"values", values}}}}}; }

TEST_F(Pipeline, AnotherStatementsCallParksTheReplyForItsOwner) {
  start(json::array({int_reply({1, 2, 3}), int_reply({4})}));
  // Replies on one connection come in the order of the requests. The status call for b must
  // therefore read a's FetchResults reply first, keep it for a, and then read its own.
  ASSERT_EQ(thrift_fetch_results_send(f.tc, a, HS2_FETCH_NEXT, 3), 0);
  EXPECT_TRUE(thrift_fetch_is_pending(f.tc));
  // A second send while one is outstanding is refused.
  EXPECT_EQ(thrift_fetch_results_send(f.tc, b, HS2_FETCH_NEXT, 3), -1);
  int32_t state = -1;
  ASSERT_EQ(thrift_get_operation_status(f.tc, b, &state), 0) << f.error();
  EXPECT_EQ(state, HS2_OP_FINISHED);
  EXPECT_TRUE(thrift_fetch_is_pending(f.tc));  // parked
  ThriftResultSet* rs = thrift_fetch_results_recv(f.tc, 3);
  ASSERT_NE(rs, nullptr) << f.error();
  ASSERT_EQ(rs->row_count, 3);
  EXPECT_STREQ(rs->rows[2].cells[0], "3");
  thrift_free_result_set(rs);
  EXPECT_FALSE(thrift_fetch_is_pending(f.tc));
  // The connection is in step: the next fetch gets the next reply.
  rs = thrift_fetch_results(f.tc, a, HS2_FETCH_NEXT, 3);
  ASSERT_NE(rs, nullptr) << f.error();
  EXPECT_STREQ(rs->rows[0].cells[0], "4");
  thrift_free_result_set(rs);
  // The status request went on the wire after the pipelined FetchResults.
  json all = srv->requests();
  std::vector<std::string> methods;
  for (const auto& r : all) methods.push_back(r["method"]);
  // The three requests before these are OpenSession and the two ExecuteStatement calls of start(),
  // so only the last three are compared.
  const std::vector<std::string> tail(methods.end() - 3, methods.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"FetchResults", "GetOperationStatus", "FetchResults"}));
}

TEST_F(Pipeline, FailedCollectionPoisonsAndTheOwnerLearnsAtItsDrain) {
  start(json::array({{{"exception", {{"message", "lost"}}}}, int_reply({5})}));
  ASSERT_EQ(thrift_fetch_results_send(f.tc, a, HS2_FETCH_NEXT, 3), 0);
  int32_t state = -1;
  // The collection fails; the status call still goes through.
  ASSERT_EQ(thrift_get_operation_status(f.tc, b, &state), 0);
  EXPECT_EQ(f.error(), "GetOperationStatus: connection poisoned \xe2\x80\x94 could not read a pipelined FetchResults reply");
  EXPECT_TRUE(thrift_fetch_is_pending(f.tc));
  // The failure is kept as a pending item for its owner. The first drain reports it and clears it,
  // so the second finds nothing and returns 0.
  EXPECT_EQ(thrift_fetch_results_drain(f.tc), -1);
  EXPECT_FALSE(thrift_fetch_is_pending(f.tc));
  EXPECT_EQ(thrift_fetch_results_drain(f.tc), 0);
  // The exception was a complete reply, so the stream is still in step and the next fetch gets 5.
  ThriftResultSet* rs = thrift_fetch_results(f.tc, a, HS2_FETCH_NEXT, 3);
  ASSERT_NE(rs, nullptr) << f.error();
  EXPECT_STREQ(rs->rows[0].cells[0], "5");
  thrift_free_result_set(rs);
}

TEST_F(Pipeline, FailedCollectionIsReportedByTheNextReceive) {
  start(json::array({{{"exception", {{"message", "lost"}}}}, int_reply({6})}));
  ASSERT_EQ(thrift_fetch_results_send(f.tc, a, HS2_FETCH_NEXT, 3), 0);
  hs2_operation_handle* c = thrift_execute_statement(f.tc, f.session, "SELECT c", true);
  ASSERT_NE(c, nullptr);
  thrift_operation_handle_free(c);
  EXPECT_EQ(thrift_fetch_results_recv(f.tc, 3), nullptr);
  EXPECT_EQ(f.error(),
            "FetchResults: the pipelined reply for this result set could not be read while another request used the "
            "connection");
  EXPECT_FALSE(thrift_fetch_is_pending(f.tc));
}

TEST_F(Pipeline, DrainDiscardsAParkedReplyAndDisconnectDropsIt) {
  // Three sends, three replies: the first is parked and then drained, the second is drained
  // straight from the connection, the third is parked and dropped by disconnect.
  start(json::array({int_reply({1}), int_reply({2}), int_reply({3})}));
  ASSERT_EQ(thrift_fetch_results_send(f.tc, a, HS2_FETCH_NEXT, 3), 0);
  int32_t state;
  ASSERT_EQ(thrift_get_operation_status(f.tc, b, &state), 0);
  EXPECT_EQ(thrift_fetch_results_drain(f.tc), 0);
  EXPECT_FALSE(thrift_fetch_is_pending(f.tc));
  ASSERT_EQ(thrift_fetch_results_send(f.tc, a, HS2_FETCH_NEXT, 3), 0);
  EXPECT_EQ(thrift_fetch_results_drain(f.tc), 0);  // a pending reply is read and dropped
  ASSERT_EQ(thrift_fetch_results_send(f.tc, a, HS2_FETCH_NEXT, 3), 0);
  ASSERT_EQ(thrift_get_operation_status(f.tc, b, &state), 0);
  EXPECT_EQ(thrift_disconnect(f.tc), 0);
  EXPECT_FALSE(thrift_fetch_is_pending(f.tc));
}

// thrift_fetch_batch sends the next request ahead exactly when the reply is a
// batch of rows at least full_rows long (or says more rows follow) and
// nothing else is outstanding on the connection.
struct AheadCase {
  const char* name;
  json reply;
  int64_t full_rows;
  bool other_outstanding;  // another statement's reply is parked meanwhile
  bool sent;
};

// Pipeline already derives from ::testing::Test, so the parameter comes through
// WithParamInterface; TestWithParam would bring in a second Test base.
class SendAhead : public Pipeline, public ::testing::WithParamInterface<AheadCase> {};

TEST_P(SendAhead, OnlyAfterAFullBatchOfRowsWithTheConnectionFree) {
  const AheadCase& p = GetParam();
  if (p.other_outstanding) {
    // b sent ahead and its reply (7) was parked by a's status call.
    start(json::array({int_reply({7}), p.reply, int_reply({9})}));
    ASSERT_EQ(thrift_fetch_results_send(f.tc, b, HS2_FETCH_NEXT, 3), 0);
    int32_t state;
    ASSERT_EQ(thrift_get_operation_status(f.tc, a, &state), 0);
  } else {
    start(json::array({p.reply, int_reply({9})}));
  }
  // Starts as the opposite of the expected value, so a call that leaves it alone fails the check.
  bool ahead = !p.sent;
  ThriftResultSet* rs = thrift_fetch_batch(f.tc, a, false, 3, p.full_rows, &ahead);
  ASSERT_NE(rs, nullptr) << f.error();
  thrift_free_result_set(rs);
  EXPECT_EQ(ahead, p.sent);
  // The reply that follows has one row, below each full_rows in the table, so the second batch
  // sends nothing ahead and the request count at the end holds.
  if (p.sent) {
    // The request sent ahead brings the next reply.
    rs = thrift_fetch_batch(f.tc, a, true, 3, p.full_rows, nullptr);
    ASSERT_NE(rs, nullptr) << f.error();
    ASSERT_EQ(rs->row_count, 1);
    EXPECT_STREQ(rs->rows[0].cells[0], "9");
    thrift_free_result_set(rs);
  }
  if (p.other_outstanding) {
    // b's parked reply is still there for b.
    rs = thrift_fetch_batch(f.tc, b, true, 3, 3, nullptr);
    ASSERT_NE(rs, nullptr) << f.error();
    EXPECT_STREQ(rs->rows[0].cells[0], "7");
    thrift_free_result_set(rs);
  }
  EXPECT_FALSE(thrift_fetch_is_pending(f.tc));
  // One request for the batch, one more if the next was sent ahead, and one for b if its reply was
  // parked: FullBatch makes 2, and the parked case 1 + 1 = 2.
  EXPECT_EQ(srv->requests("FetchResults").size(), (p.sent ? 2u : 1u) + (p.other_outstanding ? 1u : 0u));
}

// The row count is compared with full_rows, not with the 3 rows asked for: 2 rows against 3 send
// nothing ahead, 2 against 2 do. One row with hasMoreRows set does as well. A full batch does not
// while b's reply is parked.
INSTANTIATE_TEST_SUITE_P(
    Replies, SendAhead,
    ::testing::Values(AheadCase{"FullBatch", int_reply({1, 2, 3}), 3, false, true},
                      AheadCase{"ShortBatch", int_reply({1, 2}), 3, false, false},
                      AheadCase{"ShortBatchOfTheServersSize", int_reply({1, 2}), 2, false, true},
                      AheadCase{"ShortBatchSayingMoreFollow",
                                {{"columns", {{{"kind", "i32"}, {"values", {1}}}}}, {"hasMoreRows", true}}, 3, false,
                                true},
                      AheadCase{"EmptyReply", {{"rows", json::array()}}, 3, false, false},
                      AheadCase{"FullBatchWhileAnotherStatementsReplyIsParked", int_reply({1, 2, 3}), 3, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Reconnect while another thread uses the connection

TEST(Reconnect, ReplacesTransportAndSessionAtomically) {
  Hs2Server srv(R"({"methods": {"FetchResults": {"columns": [{"kind": "i32", "values": [1, 2]}]}}})",
                {.transport = "unframed"});
  Config cfg(conn_string(srv.port(), "AuthMech=0"));
  Facade f;
  ASSERT_EQ(thrift_connect(f.tc, cfg.get()), 0);
  f.session = thrift_open_session(f.tc, cfg.get());
  ASSERT_NE(f.session, nullptr);
  hs2_operation_handle* op = thrift_execute_statement(f.tc, f.session, "SELECT 1", true);
  ASSERT_NE(op, nullptr);

  std::atomic<bool> stop{false};
  std::atomic<int> failures{0}, calls{0};
  // Works through the client and op alone, and leaves f.session to the main thread, which replaces
  // it in the loop below. A call must succeed whether it lands before or after a reconnect, since
  // any failure is counted.
  std::thread user([&] {
    while (!stop.load()) {
      int32_t state = 0;
      if (thrift_get_operation_status(f.tc, op, &state) != 0) ++failures;
      ThriftResultSet* rs = thrift_fetch_results(f.tc, op, HS2_FETCH_NEXT, 2);
      if (!rs || rs->row_count != 2) ++failures;
      thrift_free_result_set(rs);
      calls += 2;
    }
  });
  constexpr int kReconnects = 5;
  for (int i = 0; i < kReconnects; ++i) {
    hs2_session_handle* fresh = nullptr;
    ASSERT_EQ(thrift_reconnect_atomic(f.tc, cfg.get(), &fresh), 0) << f.error();
    ASSERT_NE(fresh, nullptr);
    // The new handle belongs to the test, so the old one is freed here and the last one is left to
    // Facade.
    thrift_session_handle_free(f.session);
    f.session = fresh;
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
  }
  // The thread uses op, so it has to be joined before op is freed.
  stop = true;
  user.join();
  thrift_operation_handle_free(op);
  EXPECT_EQ(failures.load(), 0);
  EXPECT_GT(calls.load(), 0);

  // Per connection: OpenSession first, and on every replaced connection
  // CloseSession last; no request ever followed a CloseSession.
  json all = srv.requests();
  // The map runs in order of connection number, so the first 5 are taken as the replaced ones and
  // the sixth as the one still open, whose session has not been closed.
  std::map<int, std::vector<json>> by_conn;
  for (const auto& r : all) by_conn[r["conn"].get<int>()].push_back(r);
  ASSERT_EQ(by_conn.size(), static_cast<size_t>(kReconnects + 1));
  int idx = 0;
  for (const auto& [conn, reqs] : by_conn) {
    SCOPED_TRACE("connection " + std::to_string(conn));
    EXPECT_EQ(reqs.front()["method"], "OpenSession");
    if (idx < kReconnects) {
      EXPECT_EQ(reqs.back()["method"], "CloseSession");
    }
    // The last request is left out, as it may be CloseSession. With i + 1 on the left an empty
    // list would not underflow.
    for (size_t i = 0; i + 1 < reqs.size(); ++i) EXPECT_NE(reqs[i]["method"], "CloseSession");
    ++idx;
  }
}

TEST(Reconnect, FailureLeavesTheFacadeDisconnected) {
  // Port 1 stands for a port that nobody listens on, so the connect itself fails.
  Config cfg(conn_string(1, "AuthMech=0"));
  Hs2Server srv("{}", {.transport = "unframed"});
  Config good(conn_string(srv.port(), "AuthMech=0"));
  Facade f;
  ASSERT_EQ(thrift_connect(f.tc, good.get()), 0);
  f.session = thrift_open_session(f.tc, good.get());
  // A non-null value that is never dereferenced, so the null check after the call shows that out
  // is cleared on failure.
  hs2_session_handle* out = reinterpret_cast<hs2_session_handle*>(&f);
  EXPECT_EQ(thrift_reconnect_atomic(f.tc, cfg.get(), &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(thrift_is_connected(f.tc));
  EXPECT_EQ(srv.requests("CloseSession").size(), 1u);
  // A session that cannot be opened again.
  Hs2Server refusing(R"({"methods": {"OpenSession": {"error": "no more sessions"}}})", {.transport = "unframed"});
  // This server accepts the connection but refuses OpenSession. The result must match a failed
  // connect: no handle, and no connection left open without a session. The client starts
  // disconnected here, after the first failure.
  Config bad_session(conn_string(refusing.port(), "AuthMech=0"));
  EXPECT_EQ(thrift_reconnect_atomic(f.tc, bad_session.get(), &out), -1);
  EXPECT_EQ(out, nullptr);
  EXPECT_FALSE(thrift_is_connected(f.tc));
  EXPECT_EQ(f.error().rfind("OpenSession failed: ", 0), 0u) << f.error();
}

}  // namespace
