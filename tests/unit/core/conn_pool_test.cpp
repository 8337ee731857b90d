// The connection pool: slots, keys, eviction by idle time, capacity, and the
// pool under real parked sessions of the scriptable HiveServer2 server.
#include "core/conn_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/connection.h"
#include "core/connection_lifecycle.h"
#include "core/environment.h"
#include "support/hs2_server.h"
#include "utils/config.h"

namespace {

// Tests the pool at three levels: bare connection records released and acquired by hand, keys and
// pools compared for pairs of connection strings, and whole connect and disconnect rounds against
// a scripted server. Time is shared state: the fixtures install a clock that reads g_now, so a
// test ages an idle entry by setting a number and does not sleep. A fixture sets the time and the
// clock before its pool is used and clears the clock only after the pool is gone. Several tests
// read slots and counters directly, so they depend on the pool's layout as well as its calls.
std::atomic<int64_t> g_now{1000};
// Handed to pool_set_clock as a plain function, so the time it returns has to live in a global.
// That global is atomic because the four threads of the concurrency test can reach this clock at
// once.
int64_t test_clock() { return g_now.load(); }

// A parked connection record as a disconnect leaves it (no environment);
// with state 0 its eviction closes nothing.
spark_conn* parked(const std::string& conn_str) {
    // The caller owns the record until a release returns 0. After a refusal it has to free the
    // record itself, as the full-pool and concurrency tests do.
    auto* c = new spark_conn;
    conn_init(c);
    spark_parse_dsn(conn_str.c_str(), &c->config);
    return c;
}

// The key is used after the config it was built from has been freed, so it has to stand on its own
// and may not point into the config's strings.
pool_key key_of(const std::string& conn_str) {
    spark_config cfg;
    spark_parse_dsn(conn_str.c_str(), &cfg);
    pool_key k;
    pool_key_from_config(&cfg, &k);
    spark_config_free(&cfg);
    return k;
}

// A fresh pool of 10 slots with a 600 second time-out, starting at time 1000. The numbers in the
// tests follow from these: the eleventh release is refused, and an entry last used at 1000
// survives up to and including 1600.
class PoolTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 1000;
        // Installed before the pool is initialised, so that times the pool records are measured on
        // the same clock the tests move.
        pool_set_clock(test_clock);
        ASSERT_EQ(pool_init(&pool, 10, 600), 0);
    }
    void TearDown() override {
        // Destroyed while the test clock is still in place. Records still parked are left to the
        // pool here, since the tests do not free them.
        pool_destroy(&pool);
        pool_set_clock(nullptr);
    }
    conn_pool pool;
};

TEST(PoolInit, RefusesBadArgumentsAndDefaultsTheTimeout) {
    conn_pool p;
    EXPECT_EQ(pool_init(nullptr, 10, 600), -1);
    EXPECT_EQ(pool_init(&p, 0, 600), -1);
    EXPECT_EQ(pool_init(&p, -1, 600), -1);
    // The three refusals must leave the pool unusable, which also relies on a default-constructed
    // pool reading as disabled.
    EXPECT_FALSE(pool_is_enabled(&p));
    // A time-out of 0 is not an error but asks for the default of 600 seconds, whereas a capacity
    // of 0 is refused above.
    EXPECT_EQ(pool_init(&p, 3, 0), 0);
    EXPECT_EQ(p.timeout_seconds, 600);
    EXPECT_EQ(p.capacity, 3);
    EXPECT_TRUE(pool_is_enabled(&p));
    pool_destroy(&p);
    EXPECT_FALSE(pool_is_enabled(&p));
    // A destroyed or never-initialised pool takes and gives nothing.
    spark_conn* c = parked("Host=h");
    spark_conn* out = c;
    pool_key k = key_of("Host=h");
    // 100 is ODBC's SQL_NO_DATA, kept apart from the -1 for bad arguments. A refused record stays
    // with the caller, which is why c can be offered to a second pool and is then freed once at
    // the end.
    EXPECT_EQ(pool_release(&p, c), 100);
    EXPECT_EQ(pool_acquire(&p, &k, &out), 100);
    conn_pool never;
    EXPECT_EQ(pool_release(&never, c), 100);
    pool_destroy(&never);
    spark_conn_free(c);
}

TEST_F(PoolTest, ReleasesFillSlotsInOrderAndAcquireCountsUses) {
    spark_conn* a = parked("Host=a;Port=1;UID=u;PWD=p");
    spark_conn* b = parked("Host=b;Port=1;UID=u;PWD=p");
    EXPECT_EQ(pool_release(&pool, a), 0);
    EXPECT_EQ(pool_release(&pool, b), 0);
    // The lowest free slot is taken first, so a lands in 0 and b in 1. Acquiring b below then
    // shows that the search goes by key and does not simply return the first idle entry.
    EXPECT_EQ(pool.entries[0].conn, a);
    EXPECT_EQ(pool.entries[1].conn, b);
    EXPECT_EQ(pool.idle_count, 2);
    spark_conn* out = nullptr;
    pool_key kb = key_of("Host=b;Port=1;UID=u;PWD=p");
    ASSERT_EQ(pool_acquire(&pool, &kb, &out), 0);
    EXPECT_EQ(out, b);
    EXPECT_EQ(pool.entries[1].state, POOL_ENTRY_IN_USE);
    // The first release already counts as one use, so the first acquire makes it two.
    EXPECT_EQ(pool.entries[1].use_count, 2u);
    EXPECT_EQ(pool.idle_count, 1);
    EXPECT_EQ(pool.in_use_count, 1);
    // The same record comes back to its own slot.
    g_now = 1100;
    // The pool has to recognise b as a record it lent out. Parking it as new would take another
    // slot, reset created to 1100 and leave in_use_count at 1.
    EXPECT_EQ(pool_release(&pool, b), 0);
    EXPECT_EQ(pool.entries[1].state, POOL_ENTRY_IDLE);
    EXPECT_EQ(pool.entries[1].last_used, 1100);
    EXPECT_EQ(pool.entries[1].created, 1000);
    EXPECT_EQ(pool.in_use_count, 0);
    // Nothing idle matches a third key.
    pool_key kc = key_of("Host=c;Port=1;UID=u;PWD=p");
    // Starts non-null, so the check below proves that a failed acquire clears the pointer.
    out = a;
    EXPECT_EQ(pool_acquire(&pool, &kc, &out), 100);
    EXPECT_EQ(out, nullptr);
}

// Idle time runs from the latest release and must exceed 600 before an entry goes. At 1600 the
// entry is 600 old and is still handed out; released then, it is 601 old at 2201 and is dropped.
TEST_F(PoolTest, IdleEntriesAreEvictedAfterTheTimeOut) {
    // No pointer to this record is kept: once the release succeeds, disposing of it at eviction is
    // the pool's business.
    EXPECT_EQ(pool_release(&pool, parked("Host=h")), 0);
    pool_key k = key_of("Host=h");
    spark_conn* out = nullptr;
    g_now = 1000 + 600;  // exactly the time-out: still there
    ASSERT_EQ(pool_acquire(&pool, &k, &out), 0);
    ASSERT_EQ(pool_release(&pool, out), 0);  // idle again from now
    g_now = 1600 + 601;
    // The acquire itself evicts. No other pool call happens between moving the clock and finding
    // slot 0 free, so stale entries are cleared during the search and not by a background task.
    EXPECT_EQ(pool_acquire(&pool, &k, &out), 100);
    EXPECT_EQ(pool.idle_count, 0);
    EXPECT_EQ(pool.entries[0].state, POOL_ENTRY_FREE);
    EXPECT_EQ(pool.entries[0].conn, nullptr);
}

// Holds a full connection string to compare with the base in the test body. Each non-matching row
// departs from the base in one setting, or one related pair such as proxy host and port, so a
// failing row names the field the key has lost.
struct KeyCase {
    const char* name;
    const char* other;
    bool matches;
};

class PoolKeys : public ::testing::TestWithParam<KeyCase> {};

TEST_P(PoolKeys, EveryFieldTakesPart) {
    const std::string base =
        "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN";
    pool_key a = key_of(base);
    pool_key b = key_of(GetParam().other);
    EXPECT_EQ(pool_key_matches(&a, &b), GetParam().matches);
    // Asked both ways round because a match has to be symmetric. A comparison that looked only at
    // the fields set on one side could pass in one direction and fail in the other.
    EXPECT_EQ(pool_key_matches(&b, &a), GetParam().matches);
}

// Keywords match in any order and case, and so do http with HTTP, 1 with true and PLAIN with
// plain, because the parser has already turned them into values. Host, UID and password are
// compared exactly, so SPARK.example is another host. Rows that leave a setting out, such as
// transport and ssl, set the parser's default against the base's explicit value.
INSTANTIATE_TEST_SUITE_P(
    Fields, PoolKeys,
    ::testing::Values(
        KeyCase{"same", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", true},
        KeyCase{"key_order_and_case", "uid=u;pwd=pw;host=spark.example;PORT=10001;database=db;transportmode=HTTP;httppath=cli;ssl=true;authmech=plain", true},
        KeyCase{"host_case", "Host=SPARK.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"port", "Host=spark.example;Port=10002;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"database", "Host=spark.example;Port=10001;Database=dc;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"uid", "Host=spark.example;Port=10001;Database=db;UID=U;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"password", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pW;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"no_password", "Host=spark.example;Port=10001;Database=db;UID=u;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"token", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;AccessToken=t;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"transport", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;HTTPPath=cli;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"http_path", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cl;SSL=1;AuthMech=PLAIN", false},
        KeyCase{"ssl", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;AuthMech=PLAIN", false},
        KeyCase{"auth", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=LDAP", false},
        KeyCase{"ssl_verify", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;SSLVerify=0", false},
        KeyCase{"ca", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;SSLCACert=/ca.pem", false},
        KeyCase{"client_cert", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;SSLClientCert=/c.pem", false},
        KeyCase{"client_key", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;SSLClientKey=/k.pem", false},
        KeyCase{"client_key_password", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;SSLClientKeyPassword=x", false},
        // A session reached through another proxy, or sent other headers,
        // is not the one asked for.
        KeyCase{"proxy_host", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;ProxyHost=p;ProxyPort=3128", false},
        KeyCase{"proxy_password", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;ProxyUID=a;ProxyPWD=b", false},
        KeyCase{"no_proxy", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;NoProxy=*", false},
        KeyCase{"http_headers", "Host=spark.example;Port=10001;Database=db;UID=u;PWD=pw;TransportMode=http;HTTPPath=cli;SSL=1;AuthMech=PLAIN;HTTPHeaders={X-A: 1}", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The process pools: one per set of settings, what the session is opened
// with and the pool's limits included.
struct ProcessPoolCase {
    const char* name;
    const char* other;
    // Pointer identity: true means both strings must yield the very same conn_pool object, not
    // merely an equal one.
    bool same_pool;
};

class ProcessPools : public ::testing::TestWithParam<ProcessPoolCase> {};

TEST_P(ProcessPools, OnePerSetOfSettings) {
    const std::string base = "Host=pools.example;Port=1;UID=u;ConnectionPooling=1;PoolMaxSize=3;PoolTimeout=9";
    spark_config a, b;
    spark_parse_dsn(base.c_str(), &a);
    spark_parse_dsn(GetParam().other, &b);
    // The test does not own the pools it gets and destroys neither. The base string is the same in
    // each row, so rows run in one process share its pool.
    conn_pool* pa = pool_for_config(&a);
    conn_pool* pb = pool_for_config(&b);
    ASSERT_NE(pa, nullptr);
    ASSERT_NE(pb, nullptr);
    EXPECT_EQ(pa == pb, GetParam().same_pool);
    // 3 and 9 are the base's PoolMaxSize and PoolTimeout. Checking them after the second lookup
    // shows that asking for other limits did not alter the first pool.
    EXPECT_EQ(pa->capacity, 3);
    EXPECT_EQ(pa->timeout_seconds, 9);
    spark_config_free(&a);
    spark_config_free(&b);
}

// The fetch_size row also omits ConnectionPooling and still expects the base's pool, so neither
// setting is part of a pool's identity. The limits are: PoolMaxSize=4 against 3 gives a second
// pool instead of resizing the first.
INSTANTIATE_TEST_SUITE_P(
    Settings, ProcessPools,
    ::testing::Values(
        ProcessPoolCase{"same", "uid=u;host=pools.example;port=1;ConnectionPooling=yes;PoolTimeout=9;PoolMaxSize=3", true},
        ProcessPoolCase{"fetch_size_is_the_clients_own", "Host=pools.example;Port=1;UID=u;PoolMaxSize=3;PoolTimeout=9;FetchSize=5000", true},
        ProcessPoolCase{"user", "Host=pools.example;Port=1;UID=v;PoolMaxSize=3;PoolTimeout=9", false},
        ProcessPoolCase{"max_size", "Host=pools.example;Port=1;UID=u;PoolMaxSize=4;PoolTimeout=9", false},
        ProcessPoolCase{"timeout", "Host=pools.example;Port=1;UID=u;PoolMaxSize=3;PoolTimeout=10", false},
        ProcessPoolCase{"session_configuration", "Host=pools.example;Port=1;UID=u;PoolMaxSize=3;PoolTimeout=9;EnableArrow=0", false},
        ProcessPoolCase{"arrow_batch", "Host=pools.example;Port=1;UID=u;PoolMaxSize=3;PoolTimeout=9;ArrowMaxRecordsPerBatch=7", false},
        ProcessPoolCase{"catalog", "Host=pools.example;Port=1;UID=u;PoolMaxSize=3;PoolTimeout=9;Catalog=c", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct ReadOnlyCase {
    const char* name;
    const char* sql;
    bool read_only;
};

class ReadOnlyStatements : public ::testing::TestWithParam<ReadOnlyCase> {};

TEST_P(ReadOnlyStatements, ByTheFirstKeyword) {
    EXPECT_EQ(pool_statement_is_read_only(GetParam().sql), GetParam().read_only) << GetParam().sql;
}

INSTANTIATE_TEST_SUITE_P(
    Keywords, ReadOnlyStatements,
    ::testing::Values(ReadOnlyCase{"select", "SELECT 1", true}, ReadOnlyCase{"lower_case", "select 1", true},
                      ReadOnlyCase{"parenthesised", "  ((SELECT 1))", true},
                      ReadOnlyCase{"with", "WITH t AS (SELECT 1) SELECT * FROM t", true},
                      ReadOnlyCase{"values", "VALUES (1)", true}, ReadOnlyCase{"show", "SHOW TABLES", true},
                      ReadOnlyCase{"describe", "DESCRIBE t", true}, ReadOnlyCase{"desc", "desc t", true},
                      ReadOnlyCase{"explain", "EXPLAIN SELECT 1", true},
                      ReadOnlyCase{"comments", "-- note\n/* more */ SELECT 1", true},
                      ReadOnlyCase{"set", "SET a=b", false}, ReadOnlyCase{"reset", "RESET", false},
                      ReadOnlyCase{"use", "USE seed", false},
                      ReadOnlyCase{"commented_set", "/* SELECT */ SET a=b", false},
                      ReadOnlyCase{"select_prefix_word", "SELECTED", false},
                      ReadOnlyCase{"temp_view", "CREATE TEMPORARY VIEW v AS SELECT 1", false},
                      ReadOnlyCase{"insert", "INSERT INTO t VALUES (1)", false},
                      ReadOnlyCase{"add_jar", "ADD JAR x.jar", false},
                      ReadOnlyCase{"cache", "CACHE TABLE c AS SELECT 1", false},
                      ReadOnlyCase{"unclosed_comment", "/* SELECT 1", false}, ReadOnlyCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PoolKey, SecretsAreNotKeptAndTextsAreCut) {
    pool_key k = key_of("Host=" + std::string(400, 'h') + ";PWD=Key-Secret-77;UID=" + std::string(200, 'u'));
    // The text fields have a fixed size: 400 characters of host are cut to 255 and 200 of uid to
    // 127, each leaving room for the terminator.
    EXPECT_EQ(std::string(k.host), std::string(255, 'h'));
    EXPECT_EQ(std::string(k.uid), std::string(127, 'u'));
    // Searches the raw bytes of the whole struct, so a password copied into any field is found,
    // even one added later. The password rows above still need it to affect matching, so the key
    // has to carry something derived from it.
    const std::string bytes(reinterpret_cast<const char*>(&k), sizeof k);
    EXPECT_EQ(bytes.find("Key-Secret-77"), std::string::npos);
    EXPECT_FALSE(pool_key_matches(&k, nullptr));
    EXPECT_FALSE(pool_key_matches(nullptr, &k));
}

TEST_F(PoolTest, AFullPoolRefusesAndRemoveOfAStrangerChangesNothing) {
    for (int i = 0; i < 10; ++i) EXPECT_EQ(pool_release(&pool, parked("Host=h" + std::to_string(i))), 0);
    spark_conn* eleventh = parked("Host=h10");
    EXPECT_EQ(pool_release(&pool, eleventh), 100);
    EXPECT_EQ(pool.idle_count, 10);
    // The pool has never held this record, so removing it must leave the counts alone. The test
    // still owns it after the refusal and frees it.
    pool_remove(&pool, eleventh);
    EXPECT_EQ(pool.idle_count, 10);
    spark_conn_free(eleventh);
    // Removing a member frees its slot for the next release.
    spark_conn* third = pool.entries[3].conn;
    pool_remove(&pool, third);
    EXPECT_EQ(pool.idle_count, 9);
    EXPECT_EQ(pool.entries[3].state, POOL_ENTRY_FREE);
    // Removal only detaches a record; freeing it is left to the caller.
    spark_conn_free(third);
    spark_conn* again = parked("Host=again");
    EXPECT_EQ(pool_release(&pool, again), 0);
    EXPECT_EQ(pool.entries[3].conn, again);
}

// Each thread has its own key and can acquire only what it parked itself. At most four records are
// in the pool at once, below the capacity of 10, and the clock stands still, so no release is
// refused and nothing is evicted: 4 times 200 gives exactly 800.
TEST_F(PoolTest, ConcurrentReleaseAndAcquireKeepTheCounts) {
    std::vector<std::thread> threads;
    std::atomic<int> acquired{0};
    for (int t = 0; t < 4; ++t) {
        // t is captured by value because the loop changes it while earlier threads run. The pool
        // and the counter are shared by reference and outlive the threads, which are joined below.
        threads.emplace_back([&, t] {
            pool_key k = key_of("Host=t" + std::to_string(t));
            for (int i = 0; i < 200; ++i) {
                spark_conn* c = parked("Host=t" + std::to_string(t));
                if (pool_release(&pool, c) != 0) {
                    spark_conn_free(c);
                    continue;
                }
                spark_conn* out = nullptr;
                if (pool_acquire(&pool, &k, &out) == 0) {
                    ++acquired;
                    // Taken out before it is freed, so no slot is left pointing at a dead record.
                    // This also brings in_use_count back down, since the record is never released
                    // again.
                    pool_remove(&pool, out);
                    spark_conn_free(out);
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(acquired.load(), 800);
    EXPECT_EQ(pool.idle_count, 0);
    EXPECT_EQ(pool.in_use_count, 0);
}

// Parked sessions of a real server: eviction closes them, a full pool
// closes the one it refuses, freeing the environment closes the rest.
class PooledSessions : public ::testing::Test {
protected:
    void SetUp() override {
        g_now = 5000;
        pool_set_clock(test_clock);
        SQLHANDLE h = nullptr;
        ASSERT_EQ(spark_env_alloc(&h), SQL_SUCCESS);
        env = static_cast<spark_env*>(h);
        // ODBC passes integer attributes through the pointer argument, so the 1 is a value and not
        // an address. Pooling is switched on before the first connection is allocated from this
        // environment.
        ASSERT_EQ(spark_env_set_attr(env, SQL_ATTR_CONNECTION_POOLING, reinterpret_cast<SQLPOINTER>(1), 0),
                  SQL_SUCCESS);
        ASSERT_TRUE(env->pool_enabled);
        spark_parse_dsn(("Host=127.0.0.1;AuthMech=NONE;Port=" + std::to_string(srv.port())).c_str(), &cfg);
    }
    void TearDown() override {
        spark_config_free(&cfg);
        // A test that frees the environment itself sets env to null and must have freed its
        // connections too, since both steps are skipped then. Otherwise the connections go before
        // the environment they were allocated from.
        if (env != nullptr) {
            for (spark_conn* c : conns) spark_conn_free(c);
            spark_env_free(env);
        }
        pool_set_clock(nullptr);
    }
    // Records each connection for TearDown, so a test that frees one itself must also take it out
    // of conns.
    spark_conn* new_conn() {
        SQLHANDLE h = nullptr;
        EXPECT_EQ(spark_conn_alloc(env, &h), SQL_SUCCESS);
        conns.push_back(static_cast<spark_conn*>(h));
        return conns.back();
    }
    // Counts the calls of one method as the server received them, which shows sessions really
    // being opened and closed and not just the driver's own bookkeeping.
    size_t count(const char* method) { return srv.requests(method).size(); }

    // Declared first and so destroyed last among the members. It is still alive when TearDown
    // frees the connections and the environment, which may still have sessions to close on it.
    zyl::test::Hs2Server srv{"{}", zyl::test::Hs2Server::Options{.transport = "unframed"}};
    spark_env* env = nullptr;
    spark_config cfg{};
    std::vector<spark_conn*> conns;
};

TEST_F(PooledSessions, EvictionClosesTheParkedSession) {
    spark_conn* c = new_conn();
    ASSERT_EQ(spark_connect(c, &cfg), SQL_SUCCESS);
    ASSERT_EQ(spark_disconnect(c), SQL_SUCCESS);
    EXPECT_EQ(c->client, nullptr);  // the client went into the pool
    EXPECT_EQ(env->pool.idle_count, 1);
    // The same settings lead back to the parked session, so the server still counts a single
    // OpenSession.
    ASSERT_EQ(spark_connect(c, &cfg), SQL_SUCCESS);
    EXPECT_TRUE(c->from_pool);
    EXPECT_EQ(count("OpenSession"), 1u);
    ASSERT_EQ(spark_disconnect(c), SQL_SUCCESS);
    // Long enough for the entry to expire. The next connect drops it and opens a new session,
    // giving one CloseSession and two OpenSessions; nothing is idle afterwards because the new
    // session is in use.
    g_now += 601;
    ASSERT_EQ(spark_connect(c, &cfg), SQL_SUCCESS);
    EXPECT_FALSE(c->from_pool);
    EXPECT_EQ(count("CloseSession"), 1u);  // the evicted one
    EXPECT_EQ(count("OpenSession"), 2u);
    EXPECT_EQ(env->pool.idle_count, 0);
}

TEST_F(PooledSessions, AFullPoolClosesTheRefusedSessionAndTheEnvironmentTheRest) {
    std::vector<spark_conn*> mine;
    // All eleven are connected before the first disconnect, so none can reuse a parked session.
    // Disconnecting them in order then parks ten and finds the pool full for the last.
    for (int i = 0; i < 11; ++i) {
        mine.push_back(new_conn());
        ASSERT_EQ(spark_connect(mine.back(), &cfg), SQL_SUCCESS);
    }
    for (spark_conn* c : mine) ASSERT_EQ(spark_disconnect(c), SQL_SUCCESS);
    EXPECT_EQ(env->pool.idle_count, 10);
    EXPECT_EQ(count("CloseSession"), 1u);
    EXPECT_NE(mine.back()->client, nullptr);  // kept its client for a later connect
    // mine holds the same pointers, so only conns is walked. Clearing it and setting env to null
    // keeps TearDown from freeing anything twice.
    for (spark_conn* c : conns) spark_conn_free(c);
    conns.clear();
    spark_env_free(env);
    env = nullptr;
    // One for the refused session and ten for the parked ones.
    EXPECT_EQ(count("CloseSession"), 11u);
}

}  // namespace
