// Connecting through service discovery against connecting directly to the
// same gateway: SQLDriverConnect + SQLDisconnect through the unixODBC driver
// manager against the servers of scripts/ha-servers. The discovery
// connections read a namespace that this program fills with one
// registration, of gateway a, so both connect to the same gateway; the
// lookup alone (connect to the quorum, list, read, close) is measured too.
//
//   build/bench/bench_discovery --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true
//
// (the interleaving spreads the server's drift over both contenders).

#include <sql.h>
#include <sqlext.h>

// Must come before zookeeper.h, which declares the synchronous calls used below, such as
// zoo_create, only when THREADED is defined.
#define THREADED 1
#include <zookeeper/zookeeper.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/discovery.h"
#include "utils/config.h"

namespace {

// Held without a slash, the form the ZKNamespace key takes; the setup puts the slash in front to
// make the node path. Both uses must name the same node, or the lookup would not find the
// registration.
constexpr const char* kNamespace = "zyl_ha_bench";

// Builds both connection strings and registers the gateway, all in the constructor, which throws
// when the server list cannot be opened or the registration fails.
struct Setup {
    std::string direct, discovery, quorum;
    Setup() {
        const char* s = std::getenv("ZYL_TEST_STATE_DIR");
        const std::string state = s != nullptr ? s : std::string(ZYL_BENCH_SOURCE_DIR) + "/.test-state";
        std::ifstream in(state + "/ha/servers.json");
        if (!in) throw std::runtime_error("start the HA servers first: scripts/ha-servers start");
        const nlohmann::json ha = nlohmann::json::parse(in);
        quorum = ha["quorum"].get<std::string>();
        const int port = ha["gateways"]["a"]["port"].get<int>();
        const std::string common = "AuthMech=PLAIN;UID=" + ha["user"].get<std::string>() +
                                   ";PWD=unused;EnableArrow=0;LoginTimeout=10;";
        // Both strings end in the same common part, so the contenders differ only in how the
        // gateway's address is found.
        direct = std::string("DRIVER={") + ZYL_DRIVER_PATH + "};Host=127.0.0.1;Port=" + std::to_string(port) + ";" +
                 common;
        discovery = std::string("DRIVER={") + ZYL_DRIVER_PATH + "};Host=" + quorum +
                    ";ServiceDiscoveryMode=ZooKeeper;ZKNamespace=" + kNamespace + ";" + common;
        // One registration, written the way the gateway writes its own.
        zoo_set_debug_level(ZOO_LOG_LEVEL_ERROR);
        // Returns before the session is established, and no watcher is passed, so the loop below
        // polls the state.
        zhandle_t* zh = zookeeper_init(quorum.c_str(), nullptr, 10000, nullptr, nullptr, 0);
        // Waits at most 100 x 50 ms = 5 s. Running out is not reported here; the result of the
        // second create decides.
        for (int i = 0; i < 100 && zoo_state(zh) != ZOO_CONNECTED_STATE; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string addr = "127.0.0.1:" + std::to_string(port);
        const std::string path = std::string("/") + kNamespace;
        // The parent has to exist before the child can be created. Its result is ignored because a
        // node left by an earlier run is fine, and any other failure shows up in the child's
        // create.
        zoo_create(zh, path.c_str(), "", 0, &ZOO_OPEN_ACL_UNSAFE, 0, nullptr, 0);
        const std::string child = path + "/serverUri=" + addr + ";version=1.12.0;sequence=0000000000";
        // Flags 0 make a persistent node, which outlives the session closed just below and is
        // still there for the measured lookups.
        const int rc = zoo_create(zh, child.c_str(), addr.data(), static_cast<int>(addr.size()), &ZOO_OPEN_ACL_UNSAFE,
                                  0, nullptr, 0);
        zookeeper_close(zh);
        // An existing node counts as success, since a rerun meets its own earlier registration.
        if (rc != ZOK && rc != ZNODEEXISTS) throw std::runtime_error("could not register the gateway in ZooKeeper");
    }
};

// The first call runs the constructor and later ones reuse the object. The benchmarks call it
// ahead of their timed loops, so the registration is not measured.
const Setup& setup() {
    static const Setup s;
    return s;
}

// The environment is shared by all iterations; each one pays for a new connection handle, the
// connect, the disconnect and the free.
void connect_disconnect(benchmark::State& state, const std::string& conn_str) {
    SQLHENV env = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The driver manager requires the version before it will allocate a connection handle on this
    // environment.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    for (auto _ : state) {
        SQLHDBC dbc = nullptr;
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        const SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_str.c_str())),
                                              SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            state.SkipWithError("connect failed");
            // A failed connect leaves nothing to disconnect, but the handle must still go before
            // the environment is freed.
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            break;
        }
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
}

void BM_ConnectDirect(benchmark::State& state) { connect_disconnect(state, setup().direct); }
void BM_ConnectThroughDiscovery(benchmark::State& state) { connect_disconnect(state, setup().discovery); }

void BM_LookupOnly(benchmark::State& state) {
    spark_config c;
    spark_parse_dsn(("Host=" + setup().quorum + ";ServiceDiscoveryMode=ZooKeeper;ZKNamespace=" + kNamespace).c_str(),
                    &c);
    for (auto _ : state) {
        // Declared inside the loop so that each lookup starts from an empty list.
        std::vector<zk_registration> out;
        std::string error;
        if (discovery_lookup(c, 10000, &out, &error) != 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    spark_config_free(&c);
}

// The lookup followed by the direct connect: what the discovery connect
// should cost.
void BM_LookupThenConnectDirect(benchmark::State& state) {
    spark_config c;
    spark_parse_dsn(("Host=" + setup().quorum + ";ServiceDiscoveryMode=ZooKeeper;ZKNamespace=" + kNamespace).c_str(),
                    &c);
    SQLHENV env = nullptr;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    // Refers to the static setup object, so it stays valid for the whole run.
    const std::string& conn_str = setup().direct;
    for (auto _ : state) {
        // The registrations found are not used: the connect below takes the fixed direct string,
        // so the time is the plain sum of both steps.
        std::vector<zk_registration> out;
        std::string error;
        if (discovery_lookup(c, 10000, &out, &error) != 0) {
            state.SkipWithError(error.c_str());
            break;
        }
        SQLHDBC dbc = nullptr;
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_str.c_str())),
                                            SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT))) {
            state.SkipWithError("connect failed");
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            break;
        }
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    spark_config_free(&c);
}

// Wall time is what counts here, as CPU time would leave out the waits for the servers.
BENCHMARK(BM_ConnectDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ConnectThroughDiscovery)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LookupThenConnectDirect)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_LookupOnly)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace
