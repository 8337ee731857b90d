// The driver's connection pool as an application reaches it through the
// unixODBC driver manager: the "ConnectionPooling" key (connection string,
// data source or the driver's odbcinst.ini section) against the real Spark
// Thrift Server. The usual connect-query-disconnect loop, in which the
// driver manager frees the driver's environment every time, reuses parked
// sessions without growing sockets, threads or memory; a session never
// carries what one user changed in it to the next; PoolMaxSize and
// PoolTimeout are honoured; unloading the library closes what is parked.
#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "odbc/connect_support.h"
#include "odbc/spark_servers.h"

namespace {

using nlohmann::json;
using zyl::test::count_of;
using zyl::test::DmConnection;
using zyl::test::OdbcSandbox;


// The driver and the keys that reach one server mode.
std::string conn_str_for(const std::string& mode, const json& info, const std::string& extra) {
    std::string s = "DRIVER={ZYL Spark ODBC Driver};Host=" + info["host"].get<std::string>() +
                    ";Port=" + std::to_string(info["port"].get<int>()) + ";";
    if (mode == "none") s += "AuthMech=PLAIN;UID=zyl_pool;PWD=pool-secret;";
    if (mode == "nosasl") s += "AuthMech=NONE;UID=zyl_pool;";
    if (mode == "http")
        s += "TransportMode=http;HTTPPath=" + info.value("http_path", "cliservice") +
             ";AuthMech=PLAIN;UID=zyl_pool;PWD=pool-secret;";
    return s + extra;
}

// The inodes of the process's open sockets.
std::set<std::string> open_sockets() {
    std::set<std::string> out;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr) return out;
    while (dirent* e = readdir(d)) {
        char target[256] = {};
        const std::string path = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = readlink(path.c_str(), target, sizeof target - 1);
        if (n > 0 && std::string(target, static_cast<size_t>(n)).rfind("socket:", 0) == 0)
            out.insert(std::string(target, static_cast<size_t>(n)));
    }
    closedir(d);
    return out;
}

size_t thread_count() {
    size_t n = 0;
    DIR* d = opendir("/proc/self/task");
    if (d == nullptr) return 0;
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

long rss_kb() {
    std::ifstream in("/proc/self/statm");
    long size = 0, resident = 0;
    in >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// One whole round as applications write it: environment, connection,
// query, disconnect, everything freed (the driver manager then frees the
// driver's environment too).
struct Round {
    SQLHENV env = SQL_NULL_HENV;
    SQLHDBC dbc = SQL_NULL_HDBC;
    std::string error;

    // SQLDriverConnect, or SQLConnect with a data-source name.
    bool connect(const std::string& conn_str, bool by_name = false) {
        SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        auto* text = reinterpret_cast<SQLCHAR*>(const_cast<char*>(conn_str.c_str()));
        SQLRETURN rc = by_name ? SQLConnect(dbc, text, SQL_NTS, nullptr, 0, nullptr, 0)
                               : SQLDriverConnect(dbc, nullptr, text, SQL_NTS, nullptr, 0, nullptr,
                                                  SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) error = zyl::test::read_diag(&::SQLGetDiagRec, SQL_HANDLE_DBC, dbc).message;
        return SQL_SUCCEEDED(rc);
    }
    // The first row of a statement's result, its columns as text joined by
    // "|" ("" for a statement without rows); error is set on failure.
    std::string run(const std::string& sql) {
        SQLHSTMT st = SQL_NULL_HSTMT;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
        std::string value;
        SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
        if (!SQL_SUCCEEDED(rc)) {
            error = sql + ": " + zyl::test::read_diag(&::SQLGetDiagRec, SQL_HANDLE_STMT, st).message;
        } else {
            SQLSMALLINT cols = 0;
            SQLNumResultCols(st, &cols);
            if (cols > 0 && SQLFetch(st) == SQL_SUCCESS) {
                for (SQLSMALLINT i = 1; i <= cols; ++i) {
                    char buf[4096] = {};
                    SQLLEN ind = 0;
                    if (i > 1) value += "|";
                    if (SQL_SUCCEEDED(SQLGetData(st, static_cast<SQLUSMALLINT>(i), SQL_C_CHAR, buf, sizeof buf, &ind)))
                        value += ind == SQL_NULL_DATA ? "NULL" : buf;
                }
            }
        }
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return value;
    }
    void finish() {
        if (dbc != SQL_NULL_HDBC) {
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
        }
        if (env != SQL_NULL_HENV) SQLFreeHandle(SQL_HANDLE_ENV, env);
        dbc = SQL_NULL_HDBC;
        env = SQL_NULL_HENV;
    }
    ~Round() { finish(); }
};

// One OpenSession request, whichever path sent it, and one connect that
// took a parked session over, as the debug trace records them.
constexpr char kOpenSession[] = "OpenSession EFFECTIVE:";
constexpr char kReused[] = "MARKER connect: reused pooled session";

// One sandbox for every suite here, kept to the end of the program: the
// driver manager keeps the driver loaded and remembers where it found it.
// Besides the driver's own entry it registers the same library a second
// time, with the pool switched on in its odbcinst.ini section.
constexpr char kPooledDriver[] = "ZYL Spark ODBC Driver Pooled";

OdbcSandbox& sandbox() {
    static OdbcSandbox s;
    static bool registered = [] {
        std::ofstream(s.root() + "/sys/odbcinst.ini", std::ios::app)
            << "\n[" << kPooledDriver << "]\nDriver=" << ZYL_DRIVER_PATH << "\nConnectionPooling=Yes\n";
        return true;
    }();
    (void)registered;
    return s;
}

class SparkPool : public ::testing::Test {
protected:
    size_t logged(const char* line) const { return count_of(zyl::test::slurp(sandbox_->debug_trace()), line); }
    void SetUp() override {
        sandbox_ = &sandbox();
        all_ = zyl::test::spark_servers();
        ASSERT_TRUE(all_.is_object() && all_.contains("nosasl") && all_.contains("none") && all_.contains("http"))
            << "The real Spark Thrift Server is not running: no " << zyl::test::spark_state_dir()
            << "/spark/servers.json with the server modes. Start it with scripts/test-servers start.";
    }
    // A connection string of its own per test (a pool per set of settings),
    // told apart by a database that exists on every server.
    std::string conn_str(const std::string& mode, const std::string& extra) const {
        return conn_str_for(mode, all_[mode], extra);
    }
    json all_;
    OdbcSandbox* sandbox_ = nullptr;
};

struct ChurnCase {
    const char* name;
    const char* mode;
    bool pooling;
};

class SparkPoolChurn : public SparkPool, public ::testing::WithParamInterface<ChurnCase> {};

// Connect, SELECT 1, disconnect, free everything, many times over.
TEST_P(SparkPoolChurn, ConnectQueryDisconnectLoop) {
    const ChurnCase& c = GetParam();
    const std::string in =
        conn_str(c.mode, std::string(c.pooling ? "ConnectionPooling=1;" : "") + "Schema=churn_" + c.name + ";");
    constexpr int kWarmup = 20;
    constexpr int kRounds = 200;
    const size_t reused_before = logged(kReused);
    const size_t opened_before = logged(kOpenSession);
    std::set<std::string> sockets_after_warmup;
    size_t threads_after_warmup = 0;
    long rss_after_warmup = 0;
    std::set<std::string> pooled_socket;
    const auto t0 = std::chrono::steady_clock::now();
    auto t_measured = t0;
    for (int i = 0; i < kWarmup + kRounds; ++i) {
        Round r;
        ASSERT_TRUE(r.connect(in)) << c.name << " round " << i << ": " << r.error;
        ASSERT_EQ(r.run("SELECT 1"), "1") << r.error;
        if (c.pooling && i >= kWarmup) {
            // The same transport every time: the pooled session's socket.
            const std::set<std::string> now = open_sockets();
            if (pooled_socket.empty()) pooled_socket = now;
            EXPECT_EQ(now, pooled_socket) << "round " << i;
        }
        r.finish();
        if (i == kWarmup - 1) {
            sockets_after_warmup = open_sockets();
            threads_after_warmup = thread_count();
            rss_after_warmup = rss_kb();
            t_measured = std::chrono::steady_clock::now();
        }
        if (HasFailure()) return;
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t_measured).count();
    std::cout << "churn " << c.name << ": " << kRounds / seconds << " connects/s (" << kRounds
              << " rounds of connect + SELECT 1 + disconnect through the driver manager)\n";
    EXPECT_EQ(open_sockets(), sockets_after_warmup);
    EXPECT_EQ(thread_count(), threads_after_warmup);
    EXPECT_LT(rss_kb() - rss_after_warmup, 4096) << "resident memory grew over " << kRounds << " rounds";

    const size_t reused = logged(kReused) - reused_before;
    const size_t opened = logged(kOpenSession) - opened_before;
    if (c.pooling) {
        EXPECT_EQ(opened, 1u);
        EXPECT_EQ(reused, static_cast<size_t>(kWarmup + kRounds - 1));
    } else {
        EXPECT_EQ(opened, static_cast<size_t>(kWarmup + kRounds));
        EXPECT_EQ(reused, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, SparkPoolChurn,
                         ::testing::Values(ChurnCase{"binary_pooled", "nosasl", true},
                                           ChurnCase{"binary_unpooled", "nosasl", false},
                                           ChurnCase{"sasl_pooled", "none", true},
                                           ChurnCase{"http_pooled", "http", true},
                                           ChurnCase{"http_unpooled", "http", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct StateCase {
    const char* name;
    std::vector<const char*> change;  // what the first user runs
    const char* probe;                // what the next one reads
};

class SparkPoolState : public SparkPool, public ::testing::WithParamInterface<StateCase> {};

// Whatever one user changes in the session, the next connect from the pool
// sees what a fresh session shows: the server itself says what that is.
TEST_P(SparkPoolState, NeverCarriedToTheNextConnect) {
    const StateCase& c = GetParam();
    const std::string pooled = conn_str("nosasl", std::string("ConnectionPooling=1;Schema=state_") + c.name + ";");
    std::string fresh_value;
    {
        Round fresh;
        ASSERT_TRUE(fresh.connect(conn_str("nosasl", "")));
        fresh_value = fresh.run(c.probe);
        ASSERT_EQ(fresh.error, "");
    }
    {
        Round first;
        ASSERT_TRUE(first.connect(pooled)) << first.error;
        for (const char* sql : c.change) {
            first.run(sql);
            ASSERT_EQ(first.error, "") << sql;
        }
        const std::string changed = first.run(c.probe);
        ASSERT_EQ(first.error, "");
        ASSERT_NE(changed, fresh_value) << "the change shows nothing in its own session";
    }
    const size_t reused_before = logged(kReused);
    const std::set<std::string> parked = open_sockets();
    Round next;
    ASSERT_TRUE(next.connect(pooled)) << next.error;
    EXPECT_EQ(open_sockets(), parked) << "the parked transport was not reused";
    EXPECT_EQ(logged(kReused), reused_before + 1);
    EXPECT_EQ(next.run(c.probe), fresh_value);
    EXPECT_EQ(next.error, "");
}

INSTANTIATE_TEST_SUITE_P(
    Statements, SparkPoolState,
    ::testing::Values(
        StateCase{"set", {"SET spark.sql.shuffle.partitions=7"}, "SET spark.sql.shuffle.partitions"},
        StateCase{"use", {"USE seed"}, "SELECT current_database()"},
        StateCase{"time_zone", {"SET TIME ZONE 'Pacific/Chatham'"}, "SELECT current_timezone()"},
        StateCase{"temp_view",
                  {"CREATE OR REPLACE TEMPORARY VIEW pool_probe AS SELECT 42 AS v"},
                  "SHOW VIEWS LIKE 'pool_probe'"},
        StateCase{"commented_set", {"/* tuning */ -- and more\n SET spark.sql.ansi.enabled=true"},
                  "SET spark.sql.ansi.enabled"}),
    [](const auto& info) { return std::string(info.param.name); });

// A session that only ran queries is handed on as it is: no new session.
TEST_F(SparkPool, AQuerySessionIsReusedWhole) {
    const std::string in = conn_str("none", "ConnectionPooling=1;Schema=whole;");
    {
        Round r;
        ASSERT_TRUE(r.connect(in)) << r.error;
        EXPECT_EQ(r.run("  (SELECT 2)"), "2");
        EXPECT_EQ(r.run("WITH t AS (SELECT 3 AS x) SELECT x FROM t"), "3");
        r.run("SHOW DATABASES");
        EXPECT_EQ(r.error, "");
    }
    const size_t opened_before = logged(kOpenSession);
    Round r;
    ASSERT_TRUE(r.connect(in)) << r.error;
    EXPECT_EQ(r.run("SELECT 4"), "4");
    EXPECT_EQ(logged(kOpenSession), opened_before);
}

// The key from a data source and from the driver's odbcinst.ini section;
// the connection string's own value wins over both.
TEST_F(SparkPool, KeyFromDataSourceAndDriverSection) {
    const json& info = all_["nosasl"];
    const std::string host = info["host"].get<std::string>();
    const std::string port = std::to_string(info["port"].get<int>());
    sandbox_->add_dsn("pool_dsn", {{"Host", host}, {"Port", port}, {"AuthMech", "NONE"}, {"Schema", "dsn"},
                                   {"ConnectionPooling", "1"}});
    auto reuses = [&](const std::string& in, bool by_name = false) {
        {
            Round r;
            EXPECT_TRUE(r.connect(in, by_name)) << r.error;
        }
        const size_t before = logged(kReused);
        Round r;
        EXPECT_TRUE(r.connect(in, by_name)) << r.error;
        return logged(kReused) - before;
    };
    EXPECT_EQ(reuses("DSN=pool_dsn"), 1u);
    EXPECT_EQ(reuses("pool_dsn", true), 1u);
    EXPECT_EQ(reuses("DSN=pool_dsn;ConnectionPooling=0"), 0u);

    // The driver's own odbcinst.ini section.
    const std::string plain = std::string("DRIVER={") + kPooledDriver + "};Host=" + host + ";Port=" + port +
                              ";AuthMech=NONE;Schema=driver_section;";
    EXPECT_EQ(reuses(plain), 1u);
    EXPECT_EQ(reuses(plain + "ConnectionPooling=no;"), 0u);
}

// PoolMaxSize sessions stay parked, the rest are closed; a session idle
// for longer than PoolTimeout seconds is closed instead of reused.
TEST_F(SparkPool, MaxSizeAndTimeoutAreHonoured) {
    const std::string in = conn_str("nosasl", "ConnectionPooling=1;PoolMaxSize=2;PoolTimeout=1;Schema=limits;");
    const std::set<std::string> before = open_sockets();
    {
        Round a, b, c;
        ASSERT_TRUE(a.connect(in)) << a.error;
        ASSERT_TRUE(b.connect(in)) << b.error;
        ASSERT_TRUE(c.connect(in)) << c.error;
        EXPECT_EQ(open_sockets().size(), before.size() + 3);
    }
    EXPECT_EQ(open_sockets().size(), before.size() + 2) << "PoolMaxSize=2 keeps two sessions parked";

    std::this_thread::sleep_for(std::chrono::milliseconds(2200));
    const size_t reused_before = logged(kReused);
    {
        Round r;
        ASSERT_TRUE(r.connect(in)) << r.error;
        EXPECT_EQ(r.run("SELECT 1"), "1");
        // Both parked sessions were idle too long: closed, a fresh one.
        EXPECT_EQ(open_sockets().size(), before.size() + 1);
    }
    EXPECT_EQ(logged(kReused), reused_before);
}

// Threads connecting and disconnecting at once share the pool: every round
// works, and no more than PoolMaxSize sessions stay parked afterwards.
TEST_F(SparkPool, ThreadsShareThePool) {
    const std::string in = conn_str("none", "ConnectionPooling=1;PoolMaxSize=2;Schema=threads;");
    const std::set<std::string> before = open_sockets();
    constexpr int kThreads = 4;
    constexpr int kRounds = 25;
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds && errors[t].empty(); ++i) {
                Round r;
                if (!r.connect(in)) {
                    errors[t] = "connect: " + r.error;
                } else if (r.run("SELECT " + std::to_string(t * 100 + i)) != std::to_string(t * 100 + i)) {
                    errors[t] = "query: " + r.error;
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
    EXPECT_LE(open_sockets().size(), before.size() + 2);
    EXPECT_GT(logged(kReused), 0u);
}

// Unloading the library closes the sessions its pool still holds. A copy
// of the library under its own name is a separate instance from the one the
// driver manager keeps loaded.
TEST_F(SparkPool, UnloadClosesParkedSessions) {
    const std::string copy = sandbox_->root() + "/libzylsparkodbc_unload.so";
    std::filesystem::copy_file(ZYL_DRIVER_PATH, copy, std::filesystem::copy_options::overwrite_existing);
    const std::set<std::string> before = open_sockets();
    void* lib = dlopen(copy.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto alloc = reinterpret_cast<decltype(&::SQLAllocHandle)>(dlsym(lib, "SQLAllocHandle"));
    auto free_handle = reinterpret_cast<decltype(&::SQLFreeHandle)>(dlsym(lib, "SQLFreeHandle"));
    auto driver_connect = reinterpret_cast<decltype(&::SQLDriverConnect)>(dlsym(lib, "SQLDriverConnect"));
    auto disconnect = reinterpret_cast<decltype(&::SQLDisconnect)>(dlsym(lib, "SQLDisconnect"));
    ASSERT_TRUE(alloc && free_handle && driver_connect && disconnect);
    SQLHENV env = nullptr;
    SQLHDBC dbc = nullptr;
    ASSERT_EQ(alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env), SQL_SUCCESS);
    ASSERT_EQ(alloc(SQL_HANDLE_DBC, env, &dbc), SQL_SUCCESS);
    const std::string in = conn_str("nosasl", "ConnectionPooling=1;Schema=unload;");
    ASSERT_EQ(driver_connect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(in.c_str())), SQL_NTS,
                             nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT),
              SQL_SUCCESS);
    disconnect(dbc);
    free_handle(SQL_HANDLE_DBC, dbc);
    free_handle(SQL_HANDLE_ENV, env);
    EXPECT_EQ(open_sockets().size(), before.size() + 1) << "the session stays parked after the environment";
    dlclose(lib);
    EXPECT_EQ(open_sockets(), before);
}

}  // namespace
