// Service discovery and failover through the unixODBC driver manager against
// the servers of scripts/ha-servers: a real ZooKeeper and two real Kyuubi
// gateways registered in it under one namespace, sharing one engine. Which
// gateway served a connection is read from the gateways themselves: the
// session's handle (kyuubi.session.handle, set by the gateway that opened
// it) appears in that gateway's log as it opens the session.
//
// Gateways are killed (SIGKILL of the server process, as a crash would) and
// started again by the tests: the suite runs alone.

#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#define THREADED 1
#include <zookeeper/zookeeper.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "odbc/oracle_suite.h"

using zyl::test::expect_cell;
using zyl::test::get_text;
using zyl::test::Odbc;
using zyl::test::Stmt;
using json = nlohmann::json;

namespace {

json g_ha;  // <state dir>/ha/servers.json

std::string quorum() { return g_ha["quorum"].get<std::string>(); }
std::string ns() { return g_ha["namespace"].get<std::string>(); }
int gateway_port(const std::string& g) { return g_ha["gateways"][g]["port"].get<int>(); }
std::string gateway_address(const std::string& g) { return "127.0.0.1:" + std::to_string(gateway_port(g)); }

// Connection attributes through discovery.
std::string through_zk(const std::string& extra = "", const std::string& namespace_ = "") {
    return "Host=" + quorum() + ";ServiceDiscoveryMode=ZooKeeper;ZKNamespace=" + (namespace_.empty() ? ns() : namespace_) +
           ";AuthMech=PLAIN;UID=" + g_ha["user"].get<std::string>() + ";PWD=unused;EnableArrow=0;" + extra;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int ha_servers(const std::string& args) {
    const std::string cmd = zyl::test::source_dir() + "/scripts/ha-servers " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
}

// The handle of the connection's server session, as its gateway named it.
std::string session_handle(Odbc& c) {
    Stmt s(c);
    if (s.exec("SET kyuubi.session.handle") != SQL_SUCCESS || SQLFetch(s) != SQL_SUCCESS) return "";
    auto v = get_text(s, 2);
    return v ? *v : "";
}

// Which gateway ("a" or "b") opened the session with this handle, by its log.
std::string gateway_of(const std::string& handle) {
    if (handle.empty()) return "";
    const std::string line = "SessionHandle [" + handle + "] is opened";
    std::string found;
    for (const char* g : {"a", "b"}) {
        if (read_file(g_ha["gateways"][g]["log"].get<std::string>()).find(line) != std::string::npos) found += g;
    }
    return found;
}

std::string served_by(Odbc& c) { return gateway_of(session_handle(c)); }

// The driver's log of this process (set before the driver loads).
std::string driver_log_path() { return "/tmp/zyl_ha_test_" + std::to_string(getpid()) + ".log"; }

// Writes znodes into the real ZooKeeper (the tests' own registrations).
class Zk {
   public:
    Zk() {
        zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
        zh_ = zookeeper_init(quorum().c_str(), nullptr, 10000, nullptr, nullptr, 0);
        for (int i = 0; i < 100 && zoo_state(zh_) != ZOO_CONNECTED_STATE; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ~Zk() { zookeeper_close(zh_); }
    bool connected() const { return zoo_state(zh_) == ZOO_CONNECTED_STATE; }
    // Creates path with data (a node that exists is written again).
    int put(const std::string& path, const std::string& data) {
        int rc = zoo_create(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), &ZOO_OPEN_ACL_UNSAFE, 0,
                            nullptr, 0);
        if (rc == ZNODEEXISTS) rc = zoo_set(zh_, path.c_str(), data.data(), static_cast<int>(data.size()), -1);
        return rc;
    }
    // Removes path and its children.
    void remove_tree(const std::string& path) {
        String_vector kids{};
        if (zoo_get_children(zh_, path.c_str(), 0, &kids) == ZOK) {
            for (int i = 0; i < kids.count; ++i) remove_tree(path + "/" + kids.data[i]);
            deallocate_String_vector(&kids);
        }
        zoo_delete(zh_, path.c_str(), -1);
    }
    std::vector<std::string> children(const std::string& path) {
        std::vector<std::string> out;
        String_vector kids{};
        if (zoo_get_children(zh_, path.c_str(), 0, &kids) == ZOK) {
            for (int i = 0; i < kids.count; ++i) out.emplace_back(kids.data[i]);
            deallocate_String_vector(&kids);
        }
        return out;
    }

   private:
    zhandle_t* zh_ = nullptr;
};


// A listener on loopback that accepts connections and never answers.
struct SilentServer {
    int fd = -1;
    int port = 0;
    SilentServer() {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 64) != 0) return;
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentServer() { close(fd); }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
};

// This process's threads, and its TCP connections to a port (its own socket
// descriptors matched against the kernel's table).
size_t thread_count() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
    return n;
}

size_t sockets_to_port(int port) {
    std::set<std::string> mine;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("socket:[", 0) == 0) mine.insert(target.substr(8, target.size() - 9));
    }
    size_t n = 0;
    std::istringstream table(read_file("/proc/self/net/tcp") + read_file("/proc/self/net/tcp6"));
    std::string line;
    char hex[8];
    std::snprintf(hex, sizeof hex, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (remote.size() >= 5 && remote.substr(remote.size() - 5) == hex && mine.count(inode) != 0) ++n;
    }
    return n;
}

const char* const kQueries[] = {
    "SELECT * FROM seed.all_types ORDER BY id",
    "SELECT * FROM seed.items ORDER BY id",
};

class Ha : public zyl::test::OracleSuite<Ha> {
   public:
    static std::vector<std::string> queries() { return {std::begin(kQueries), std::end(kQueries)}; }
    static std::string find_server() {
        std::ifstream in(zyl::test::state_dir() + "/ha/servers.json");
        try {
            g_ha = json::parse(in);
        } catch (const std::exception&) {
            return "the HA servers are not running (" + zyl::test::state_dir() +
                   "/ha/servers.json): start them with scripts/ha-servers start";
        }
        return "";
    }
    static constexpr bool kConnectEachTest = false;

   protected:
    // Every test leaves both gateways running for the next.
    void TearDown() override {
        for (const std::string g : {"a", "b"}) {
            if (killed_.count(g) != 0) {
                EXPECT_EQ(ha_servers("revive " + g), 0) << "gateway " << g << " did not start again";
            }
        }
    }
    void kill(const std::string& g) {
        ASSERT_EQ(ha_servers("kill " + g), 0);
        killed_.insert(g);
    }
    static std::string other(const std::string& g) { return g == "a" ? "b" : "a"; }

    std::set<std::string> killed_;
};

// Reads a query's whole result as text cells and checks them against the oracle.
void expect_oracle_result(Odbc& c, const json& o) {
    Stmt s(c);
    ASSERT_EQ(s.exec(o["query"].get<std::string>()), SQL_SUCCESS) << s.diag().text;
    SQLSMALLINT ncols = 0;
    ASSERT_EQ(SQLNumResultCols(s, &ncols), SQL_SUCCESS);
    ASSERT_EQ(static_cast<size_t>(ncols), o["columns"].size());
    size_t r = 0;
    SQLRETURN rc;
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) {
        ASSERT_LT(r, o["rows"].size());
        for (SQLSMALLINT col = 1; col <= ncols; ++col)
            expect_cell(o["rows"][r][col - 1], get_text(s, static_cast<SQLUSMALLINT>(col), 4096), o["columns"][col - 1],
                        "row " + std::to_string(r), false);
        ++r;
    }
    EXPECT_EQ(rc, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(r, o["rows"].size());
}

TEST_F(Ha, ThroughTheQuorumEverySeedCellEqualsTheOracle) {
    for (const char* q : kQueries) {
        Odbc c(through_zk());
        ASSERT_TRUE(c.connected()) << c.error();
        EXPECT_NE(served_by(c), "");
        expect_oracle_result(c, answer(q));
    }
}

TEST_F(Ha, ConnectionsSpreadOverBothGateways) {
    std::map<std::string, int> served;
    for (int i = 0; i < 40; ++i) {
        Odbc c(through_zk());
        ASSERT_TRUE(c.connected()) << c.error();
        const std::string g = served_by(c);
        ASSERT_TRUE(g == "a" || g == "b") << "session of connection " << i << " found in the logs of '" << g << "'";
        ++served[g];
    }
    // Random choice: each at least 25% (P(fail) for a fair choice < 0.2%).
    EXPECT_GE(served["a"], 10) << "a " << served["a"] << ", b " << served["b"];
    EXPECT_GE(served["b"], 10) << "a " << served["a"] << ", b " << served["b"];
}

TEST_F(Ha, AGatewayKilledWhileIdleIsSkippedWhileItStaysRegistered) {
    kill("a");
    Zk zk;
    ASSERT_TRUE(zk.connected());
    // Its ephemeral registration outlives it until its session expires.
    bool still_registered = false;
    for (const auto& child : zk.children("/" + ns()))
        if (child.find(gateway_address("a")) != std::string::npos) still_registered = true;
    EXPECT_TRUE(still_registered);
    for (int i = 0; i < 10; ++i) {
        Odbc c(through_zk("LoginTimeout=10;"));
        ASSERT_TRUE(c.connected()) << "connection " << i << ": " << c.error();
        EXPECT_EQ(served_by(c), "b");
    }
}

// The gateway that serves a query dies during the fetch: the result ends
// in an error, never short; the next connection goes to the survivor.
TEST_F(Ha, AGatewayKilledMidQueryEndsThatQueryInAnErrorAndTheNextConnectionSucceeds) {
    Odbc c(through_zk("FetchSize=1024;"));
    ASSERT_TRUE(c.connected()) << c.error();
    const std::string g = served_by(c);
    ASSERT_TRUE(g == "a" || g == "b") << g;
    Stmt s(c);
    const long total = 500000;
    ASSERT_EQ(s.exec("SELECT id, concat('row-', id) AS s FROM range(0, " + std::to_string(total) + ")"), SQL_SUCCESS)
        << s.diag().text;
    long rows = 0;
    SQLRETURN rc = SQL_SUCCESS;
    for (; rows < 100; ++rows) ASSERT_EQ(rc = SQLFetch(s), SQL_SUCCESS) << s.diag().text;
    kill(g);
    while ((rc = SQLFetch(s)) == SQL_SUCCESS) ++rows;
    EXPECT_EQ(rc, SQL_ERROR) << "the fetch ended with " << rc << " after " << rows << " rows";
    EXPECT_LT(rows, total);
    Odbc next(through_zk("LoginTimeout=10;"));
    ASSERT_TRUE(next.connected()) << next.error();
    EXPECT_EQ(served_by(next), other(g));
}

// The automatic reconnect of an idle connection whose gateway died asks the
// quorum again and goes to the survivor.
TEST_F(Ha, TheAutomaticReconnectGoesToALiveGateway) {
    Odbc c(through_zk("LoginTimeout=10;"));
    ASSERT_TRUE(c.connected()) << c.error();
    const std::string g = served_by(c);
    ASSERT_TRUE(g == "a" || g == "b") << g;
    kill(g);
    Stmt s(c);
    ASSERT_EQ(s.exec("SELECT count(*) FROM seed.items"), SQL_SUCCESS) << s.diag().text;
    ASSERT_EQ(SQLFetch(s), SQL_SUCCESS);
    EXPECT_EQ(get_text(s, 1), "4");
    SQLCloseCursor(s);
    EXPECT_EQ(served_by(c), other(g));
}

// Pooled sessions of a discovered service: reused while their gateway
// lives; one whose gateway died is dropped and the connect discovers again.
TEST_F(Ha, ThePoolReusesAndRediscovers) {
    const std::string attrs = through_zk("ConnectionPooling=1;PoolMaxSize=4;LoginTimeout=10;");
    std::string first_handle, g;
    {
        Odbc c(attrs);
        ASSERT_TRUE(c.connected()) << c.error();
        first_handle = session_handle(c);
        g = gateway_of(first_handle);
        ASSERT_TRUE(g == "a" || g == "b") << g;
    }
    {
        Odbc c(attrs);
        ASSERT_TRUE(c.connected()) << c.error();
        // SET changes the session: the transport is reused with a fresh session of the same gateway.
        EXPECT_EQ(served_by(c), g);
    }
    kill(g);
    for (int i = 0; i < 3; ++i) {
        Odbc c(attrs);
        ASSERT_TRUE(c.connected()) << c.error();
        EXPECT_EQ(served_by(c), other(g));
    }
}

// Each address once, also where a restarted gateway's dead registration
// still stands beside its new one (written here as a second registration).
TEST_F(Ha, BothGatewaysDeadIsOneErrorNamingEach) {
    Zk zk;
    ASSERT_TRUE(zk.connected());
    const std::string stale = "/" + ns() + "/serverUri=" + gateway_address("a") + ";version=1.12.0;sequence=0000099999";
    ASSERT_EQ(zk.put(stale, gateway_address("a")), ZOK);
    kill("a");
    kill("b");
    const auto t0 = std::chrono::steady_clock::now();
    Odbc c(through_zk("LoginTimeout=5;"));
    ASSERT_FALSE(c.connected());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(c.error().substr(0, 5), "08001") << c.error();
    EXPECT_NE(c.error().find("every server registered under /" + ns() + " at " + quorum()), std::string::npos)
        << c.error();
    EXPECT_NE(c.error().find(gateway_address("a") + " ("), std::string::npos) << c.error();
    EXPECT_NE(c.error().find(gateway_address("b") + " ("), std::string::npos) << c.error();
    for (const char* g : {"a", "b"}) {
        const std::string tried = gateway_address(g) + " (";
        const size_t first = c.error().find(tried);
        EXPECT_EQ(c.error().find(tried, first + 1), std::string::npos) << "tried twice: " << c.error();
    }
    zk.remove_tree(stale);
}

// A quorum where nothing listens, and one that accepts but never answers:
// the connect fails within the login time-out and names the quorum.
TEST_F(Ha, AQuorumThatIsDownFailsWithinTheLoginTimeout) {
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    socklen_t len = sizeof a;
    getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string silent_quorum = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    // A port nobody listens on: one just closed.
    int gone = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in b = a;
    b.sin_port = 0;
    ASSERT_EQ(bind(gone, reinterpret_cast<sockaddr*>(&b), sizeof b), 0);
    len = sizeof b;
    getsockname(gone, reinterpret_cast<sockaddr*>(&b), &len);
    close(gone);
    const std::string refused_quorum = "127.0.0.1:" + std::to_string(ntohs(b.sin_port));
    for (const std::string& q : {refused_quorum, silent_quorum}) {
        const auto t0 = std::chrono::steady_clock::now();
        Odbc c("Host=" + q + ";ServiceDiscoveryMode=ZooKeeper;ZKNamespace=" + ns() +
               ";AuthMech=PLAIN;UID=u;PWD=p;LoginTimeout=3;");
        const auto took = std::chrono::steady_clock::now() - t0;
        ASSERT_FALSE(c.connected()) << q;
        EXPECT_LT(took, std::chrono::milliseconds(4500)) << q;
        EXPECT_NE(c.error().find("the ZooKeeper quorum " + q + " did not answer within the login time-out (3 s)"),
                  std::string::npos)
            << c.error();
    }
    close(silent);
}

TEST_F(Ha, AMissingOrEmptyNamespaceNamesItAndTheQuorum) {
    Zk zk;
    ASSERT_TRUE(zk.connected());
    zk.remove_tree("/zyl_ha_empty");
    ASSERT_EQ(zk.put("/zyl_ha_empty", ""), ZOK);
    for (const std::string n : {"zyl_ha_missing", "zyl_ha_empty"}) {
        Odbc c(through_zk("", n));
        ASSERT_FALSE(c.connected());
        EXPECT_NE(c.error().find("no server registered under /" + n + " at " + quorum()), std::string::npos)
            << c.error();
    }
    zk.remove_tree("/zyl_ha_empty");
}

// A namespace holding garbage beside a registration in the JDBC driver's
// HiveServer2 format: the garbage is skipped with a WARN naming each znode,
// the registration is used, its settings override the connection string's.
TEST_F(Ha, GarbageZnodesAreSkippedAndAHiveServer2RegistrationIsUsed) {
    Zk zk;
    ASSERT_TRUE(zk.connected());
    const std::string n = "/zyl_ha_mixed";
    zk.remove_tree(n);
    ASSERT_EQ(zk.put(n, ""), ZOK);
    const std::map<std::string, std::string> garbage = {
        {"serverUri=nonsense;version=1;sequence=0000000001", "not an address"},
        {"lock-0000000002", ""},
        {"serverUri=127.0.0.1:99999;version=1;sequence=0000000003", "127.0.0.1:99999"},
    };
    for (const auto& [name, data] : garbage) ASSERT_EQ(zk.put(n + "/" + name, data), ZOK);
    const int port = gateway_port("b");
    // The registration says binary; the connection string asks for HTTP.
    ASSERT_EQ(zk.put(n + "/serverUri=127.0.0.1:" + std::to_string(port) + ";version=3.1.3;sequence=0000000004",
                     "hive.server2.instance.uri=127.0.0.1:" + std::to_string(port) +
                         ";hive.server2.authentication=NONE;hive.server2.transport.mode=binary;"
                         "hive.server2.thrift.sasl.qop=auth;hive.server2.thrift.bind.host=127.0.0.1;"
                         "hive.server2.thrift.port=" + std::to_string(port) + ";hive.server2.use.SSL=false"),
              ZOK);
    for (int i = 0; i < 3; ++i) {
        Odbc c(through_zk("TransportMode=http;HTTPPath=nothing;", n.substr(1)));
        ASSERT_TRUE(c.connected()) << c.error();
        EXPECT_EQ(served_by(c), "b");
    }
    const std::string log = read_file(driver_log_path());
    for (const auto& [name, data] : garbage) {
        if (name.find("99999") != std::string::npos) continue;
        EXPECT_NE(log.find("skipping the registration " + n + "/" + name), std::string::npos) << name;
    }
    EXPECT_NE(log.find("skipping the registration " + n + "/serverUri=127.0.0.1:99999"), std::string::npos);
    EXPECT_NE(log.find("sets TransportMode=binary (the connection string has http)"), std::string::npos);
    zk.remove_tree(n);
}

// A registered server that accepts but never answers is given up at the
// login time-out and the next one is tried.
TEST_F(Ha, AServerThatDoesNotAnswerIsSkippedAtTheLoginTimeout) {
    SilentServer silent;
    ASSERT_GT(silent.port, 0);
    Zk zk;
    ASSERT_TRUE(zk.connected());
    const std::string n = "/zyl_ha_silent";
    zk.remove_tree(n);
    ASSERT_EQ(zk.put(n, ""), ZOK);
    ASSERT_EQ(zk.put(n + "/serverUri=127.0.0.1:" + std::to_string(silent.port) + ";version=1.12.0;sequence=0000000000",
                     "127.0.0.1:" + std::to_string(silent.port)),
              ZOK);
    ASSERT_EQ(zk.put(n + "/serverUri=" + gateway_address("a") + ";version=1.12.0;sequence=0000000001",
                     gateway_address("a")),
              ZOK);
    for (int i = 0; i < 4; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        Odbc c(through_zk("LoginTimeout=2;", n.substr(1)));
        ASSERT_TRUE(c.connected()) << c.error();
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
        EXPECT_EQ(served_by(c), "a");
    }
    // With only the silent one left: one error, within the time-out, naming it.
    zk.remove_tree(n + "/serverUri=" + gateway_address("a") + ";version=1.12.0;sequence=0000000001");
    const auto t0 = std::chrono::steady_clock::now();
    Odbc c(through_zk("LoginTimeout=2;", n.substr(1)));
    ASSERT_FALSE(c.connected());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(4500));
    EXPECT_NE(c.error().find("127.0.0.1:" + std::to_string(silent.port) + " ("), std::string::npos) << c.error();
    EXPECT_NE(c.error().find("Login timeout expired"), std::string::npos) << c.error();
    zk.remove_tree(n);
}

// The ZooKeeper session of a lookup ends with it: no thread and no socket
// of the client are left once the connections are gone.
TEST_F(Ha, NoZooKeeperThreadOrSocketOutlivesTheConnections) {
    { Odbc warm(through_zk()); ASSERT_TRUE(warm.connected()) << warm.error(); }
    const size_t threads = thread_count();
    for (int i = 0; i < 3; ++i) {
        Odbc c(through_zk());
        ASSERT_TRUE(c.connected()) << c.error();
        EXPECT_EQ(sockets_to_port(g_ha["zookeeper_port"].get<int>()), 0u);
    }
    EXPECT_EQ(thread_count(), threads);
    EXPECT_EQ(sockets_to_port(g_ha["zookeeper_port"].get<int>()), 0u);
}

// A Spark Thrift Server does not register itself: the test registers it in
// the HiveServer2 format under a namespace of its own, beside a registration
// of a server that is gone.
TEST_F(Ha, ASparkThriftServerRegisteredTheHiveServer2Way) {
    std::ifstream in(zyl::test::state_dir() + "/spark/servers.json");
    json spark;
    ASSERT_NO_THROW(spark = json::parse(in)) << "the Spark Thrift Servers are not running: scripts/test-servers start";
    ASSERT_TRUE(spark.contains("none"));
    const int port = spark["none"]["port"].get<int>();
    Zk zk;
    ASSERT_TRUE(zk.connected());
    const std::string n = "/zyl_ha_hiveserver2";
    zk.remove_tree(n);
    ASSERT_EQ(zk.put(n, ""), ZOK);
    auto reg = [](int p) {
        return "hive.server2.instance.uri=127.0.0.1:" + std::to_string(p) +
               ";hive.server2.authentication=NONE;hive.server2.transport.mode=binary;"
               "hive.server2.thrift.bind.host=127.0.0.1;hive.server2.thrift.port=" + std::to_string(p);
    };
    ASSERT_EQ(zk.put(n + "/serverUri=127.0.0.1:" + std::to_string(port) + ";version=3.5;sequence=0000000000", reg(port)),
              ZOK);
    ASSERT_EQ(zk.put(n + "/serverUri=127.0.0.1:1;version=3.5;sequence=0000000001", reg(1)), ZOK);
    for (int i = 0; i < 4; ++i) {
        Odbc c("Host=" + quorum() + ";ServiceDiscoveryMode=ZooKeeper;ZKNamespace=" + n.substr(1) +
               ";UID=odbc_test;PWD=unused;LoginTimeout=10;");
        ASSERT_TRUE(c.connected()) << c.error();
        expect_oracle_result(c, answer(kQueries[1]));
    }
    zk.remove_tree(n);
}

}  // namespace

int main(int argc, char** argv) {
    setenv("SPARK_LOG_FILE", driver_log_path().c_str(), 1);
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    if (rc == 0) unlink(driver_log_path().c_str());
    return rc;
}
