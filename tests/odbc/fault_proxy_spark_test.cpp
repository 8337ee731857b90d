// A 1 000 000-row fetch from the real Spark Thrift Server that breaks on the
// way: through a loopback proxy of the test's own that cuts the connection
// after a random number of bytes or stops forwarding while keeping it open,
// and with a private server instance killed (SIGKILL) at a random moment.
// Every run ends with the complete result (row count and per-column
// checksums equal to the Spark oracle's) or with an error, never short, and
// a stalled connection ends within SocketTimeout.
//
// Runs are bounded (ZYL_FAULT_CUT_RUNS, ZYL_FAULT_STALL_RUNS,
// ZYL_FAULT_KILL_RUNS; 4, 2, 2 by default) so that the suite stays quick;
// ZYL_FAULT_SEED fixes the random choices. The killed server is started by
// the test with scripts/spark-server under a state directory of its own
// (ZYL_FAULT_SPARK_STATE_DIR, default zyl-fault-kill-spark-BASE-UID in the
// temporary directory; ports from ZYL_FAULT_SPARK_PORT_BASE, default 24500),
// never one of the shared ones.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "odbc/exec_fetch_support.h"

using zyl::test::Odbc;
using zyl::test::Stmt;
using json = nlohmann::json;

namespace {

// Drives one large query through the driver while its transport is being broken, and judges each
// run by comparing sums taken over the fetched rows with sums the oracle computed for the same
// rows. fetch_everything is the common path: it connects, executes, adds up bound batches and
// returns an Outcome, which the tests check against oracle_sums. Proxy supplies byte-exact breaks
// from a background thread, and PrivateServer supplies a process that can be killed. The random
// generator, the oracle's sums and the measured size of an undisturbed fetch are kept for the life
// of the process, so the tests share them.
constexpr char kQuery[] = "SELECT id, id * 3 AS t, CAST(id AS STRING) AS s FROM range(1000000)";
// Wraps the same SELECT as kQuery, so the two must change together. For ids 0 to 999999 the row
// count is 1000000, sum(id) is 499999500000, sum(t) is three times that, and the text lengths add
// up to 5888890.
constexpr char kChecksums[] =
    "SELECT count(*), sum(id), sum(t), sum(length(s)) FROM "
    "(SELECT id, id * 3 AS t, CAST(id AS STRING) AS s FROM range(1000000))";

// An empty variable counts as unset. Text that is not a number reads as 0 through atoi, and a run
// count of 0 makes the test's loop do nothing.
int env_int(const char* name, int fallback) {
    const char* v = std::getenv(name);
    return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// One generator serves all the tests, seeded and announced at the first draw. What a run draws
// depends on the draws before it, so filtering tests or changing a run count shifts the later
// choices even under the same seed.
std::mt19937_64& rng() {
    static std::mt19937_64 g([] {
        const int seed = env_int("ZYL_FAULT_SEED", 0);
        // A seed of 0 is the same as no seed: the clock is used instead.
        const uint64_t s = seed != 0 ? static_cast<uint64_t>(seed)
                                     : static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::printf("fault runs: ZYL_FAULT_SEED=%llu\n", static_cast<unsigned long long>(s));
        return s;
    }());
    return g;
}

// Totals over a whole result. A lost or repeated batch changes the row count, and wrong values
// show in the other sums even when the count is right.
struct Sums {
    long long rows = 0, id = 0, t = 0, len = 0;
    bool operator==(const Sums&) const = default;
};

// Lets a failed EXPECT_EQ on Sums print the totals by name.
std::ostream& operator<<(std::ostream& o, const Sums& s) {
    return o << "rows=" << s.rows << " sum(id)=" << s.id << " sum(t)=" << s.t << " sum(len(s))=" << s.len;
}

// The oracle is asked once per process. If that throws, the static stays uninitialized and the
// next call asks again.
const Sums& oracle_sums() {
    static const Sums sums = [] {
        const auto answers = zyl::test::oracle({kChecksums});
        const json& row = answers.at(0).at("rows").at(0);
        Sums s;
        s.rows = row.at(0).get<long long>();
        s.id = row.at(1).get<long long>();
        s.t = row.at(2).get<long long>();
        s.len = row.at(3).get<long long>();
        return s;
    }();
    return sums;
}

// The fetch of kQuery in bound arrays of 10 000 rows, with the checksums
// computed as the rows arrive. ok is false at the first failure (its
// SQLSTATE and text kept); a failure never counts as the end of the data.
struct Outcome {
    bool ok = false;
    Sums sums;
    std::string state, text;
    std::chrono::steady_clock::time_point ended;
};

// The end time is taken before the statement and connection are destroyed, so the time spent
// disconnecting is not part of a measured duration. On failure the sums keep what arrived so far
// and mean nothing without ok.
Outcome fetch_everything(const std::string& attributes) {
    Outcome out;
    Odbc c(attributes);
    if (!c.connected()) {
        // A connection failure puts SQLSTATE and message together in state and leaves text empty;
        // failures on the statement fill the two separately.
        out.state = c.error();
        out.ended = std::chrono::steady_clock::now();
        return out;
    }
    Stmt s(c);
    constexpr SQLULEN kRows = 10000;
    std::vector<SQLBIGINT> id(kRows), t(kRows);
    // 24 bytes per row, matching the buffer length given to SQLBindCol, which is also the distance
    // between rows. The longest value, "999999", needs 7 with its terminator.
    std::vector<char> text(kRows * 24);
    std::vector<SQLLEN> id_ind(kRows), t_ind(kRows), s_ind(kRows);
    SQLULEN fetched = 0;
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRows), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    // Reads the diagnostics at once, because a later call on the same statement handle would
    // discard them.
    auto fail = [&] {
        const auto d = s.diag();
        out.state = d.state;
        out.text = d.text;
        out.ended = std::chrono::steady_clock::now();
        return out;
    };
    if (!SQL_SUCCEEDED(s.exec(kQuery))) return fail();
    SQLBindCol(s, 1, SQL_C_SBIGINT, id.data(), 0, id_ind.data());
    SQLBindCol(s, 2, SQL_C_SBIGINT, t.data(), 0, t_ind.data());
    SQLBindCol(s, 3, SQL_C_CHAR, text.data(), 24, s_ind.data());
    for (;;) {
        const SQLRETURN rc = SQLFetch(s);
        // Only SQL_NO_DATA ends the loop as success. Treating an error as the end here would turn
        // a broken connection into a short result that looks complete.
        if (rc == SQL_NO_DATA) break;
        if (!SQL_SUCCEEDED(rc)) return fail();
        for (SQLULEN i = 0; i < fetched; ++i) {
            out.sums.id += id[i];
            out.sums.t += t[i];
            // The indicator holds the text's length without the terminator, so the characters
            // themselves need not be scanned. None of the three columns can be NULL, so no
            // negative indicator enters the sum.
            out.sums.len += s_ind[i];
        }
        out.sums.rows += static_cast<long long>(fetched);
    }
    out.ok = true;
    out.ended = std::chrono::steady_clock::now();
    return out;
}

// Forwards one client connection at a time to the server. After `limit`
// bytes from the server it either closes both sides (cut) or stops
// forwarding and keeps both open (stall), noting when.
class Proxy {
   public:
    enum Mode { cut, stall };
    Proxy(const std::string& host, int port, Mode mode, long long limit)
        : host_(host), port_(port), mode_(mode), limit_(limit) {
        listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int one = 1;
        // Successive proxies try the same ports from the start; this allows a bind while
        // connections of the previous one are still in TIME_WAIT.
        setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // A failed bind leaves the socket unbound, so the same socket can try the next port.
        for (int p = 24520; p < 24560 && port_listen_ == 0; ++p) {
            a.sin_port = htons(static_cast<uint16_t>(p));
            if (::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) port_listen_ = p;
        }
        ::listen(listen_, 4);
        thread_ = std::thread([this] { run(); });
    }
    // The thread polls with a 50 ms timeout and rechecks stop_, so the join is normally short. The
    // listening socket is closed only after the join, since the thread uses it until then.
    ~Proxy() {
        stop_ = true;
        thread_.join();
        ::close(listen_);
    }
    int port() const { return port_listen_; }
    bool tripped() const { return tripped_; }
    // Read this only after tripped() has returned true: the thread writes the time before it sets
    // the atomic flag, and that order is what makes the plain field readable from the test's
    // thread.
    std::chrono::steady_clock::time_point tripped_at() const { return tripped_at_; }
    long long forwarded() const { return forwarded_; }

   private:
    // The host must be a dotted IPv4 address, as inet_pton does not resolve names.
    int connect_server() {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port_));
        inet_pton(AF_INET, host_.c_str(), &a.sin_addr);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    void run() {
        while (!stop_) {
            pollfd lp{listen_, POLLIN, 0};
            if (::poll(&lp, 1, 50) <= 0) continue;
            int client = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) continue;
            int server = connect_server();
            if (server < 0) {
                ::close(client);
                continue;
            }
            pump(client, server);
            ::close(client);
            ::close(server);
        }
    }
    // Returning closes both connections, in run(). The byte count runs on across connections, so
    // after a cut a reconnecting client gets nothing more: the room left is 0, recv returns 0 and
    // the pair is closed.
    void pump(int client, int server) {
        char buf[65536];
        bool held = false;
        while (!stop_) {
            // While held, the server's data is no longer asked for and stays unread, but the
            // client is still watched so that its closing ends the stall.
            pollfd p[2] = {{client, POLLIN, 0}, {server, static_cast<short>(held ? 0 : POLLIN), 0}};
            if (::poll(p, 2, 50) <= 0) continue;
            if (p[0].revents != 0) {
                const ssize_t n = ::recv(client, buf, sizeof buf, 0);
                if (n <= 0) return;  // the driver closed its side
                // While held, the client's bytes are read and dropped. MSG_NOSIGNAL turns a write
                // to a closed peer into an error instead of a SIGPIPE that would end the test
                // process.
                if (!held && ::send(server, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
            }
            if (!held && p[1].revents != 0) {
                // Caps each read so the break falls exactly on the limit: with a limit of 100000
                // and 65536 already forwarded, at most 34464 bytes are read.
                const long long room = limit_ - forwarded_;
                const ssize_t n = ::recv(server, buf, static_cast<size_t>(std::min<long long>(room, sizeof buf)), 0);
                if (n <= 0) return;
                if (::send(client, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
                forwarded_ += n;
                if (forwarded_ >= limit_ && !tripped_) {
                    // The time must be stored before the flag; see tripped_at().
                    tripped_at_ = std::chrono::steady_clock::now();
                    tripped_ = true;
                    if (mode_ == cut) return;
                    held = true;
                }
            }
        }
    }

    std::string host_;
    int port_;
    Mode mode_;
    long long limit_;
    int listen_ = -1;
    int port_listen_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<bool> tripped_{false};
    std::chrono::steady_clock::time_point tripped_at_{};
    std::atomic<long long> forwarded_{0};
    std::thread thread_;
};

// Gives a null value when the file is absent, does not parse or has no "none" entry, so callers
// test is_object(). The file is read anew on each call and so follows a server that was restarted.
json server_entry(const std::string& state_dir) {
    std::ifstream in(state_dir + "/spark/servers.json");
    json j = in ? json::parse(in, nullptr, false) : json();
    return j.is_object() && j.contains("none") ? j["none"] : json();
}

// What an undisturbed fetch sends: the bytes a proxy forwards for it.
long long g_undisturbed_bytes = 0;

class BrokenFetch : public ::testing::Test {
   protected:
    void SetUp() override {
        server_ = server_entry(zyl::test::state_dir());
        ASSERT_TRUE(server_.is_object()) << "the real Spark Thrift Server is not running: start it with "
                                            "scripts/spark-server start --mode none";
        // Asks the oracle before any connection is broken; a failure here stops the test before
        // its body runs.
        ASSERT_NO_THROW(oracle_sums());
    }
    std::string attributes(int port, const std::string& extra = "") const {
        return "Host=127.0.0.1;Port=" + std::to_string(port) + ";AuthMech=3;UID=odbc_test;PWD=unused;" + extra;
    }
    json server_;
};

TEST_F(BrokenFetch, CutAfterRandomBytesEndsCompleteOrWithAnError) {
    const int port = server_.value("port", 0);
    if (g_undisturbed_bytes == 0) {
        // A limit of 2^40 bytes is far beyond this result, so this proxy only counts.
        Proxy whole("127.0.0.1", port, Proxy::cut, 1LL << 40);
        const Outcome o = fetch_everything(attributes(whole.port()));
        ASSERT_TRUE(o.ok) << o.state << " " << o.text;
        EXPECT_EQ(o.sums, oracle_sums());
        g_undisturbed_bytes = whole.forwarded();
    }
    const int runs = env_int("ZYL_FAULT_CUT_RUNS", 4);
    // The range reaches 1000 bytes past an undisturbed fetch, so a cut may also come too late to
    // matter, and a complete result is then legitimate.
    std::uniform_int_distribution<long long> at(1, g_undisturbed_bytes + 1000);
    for (int run = 0; run < runs; ++run) {
        const long long n = at(rng());
        Proxy proxy("127.0.0.1", port, Proxy::cut, n);
        const Outcome o = fetch_everything(attributes(proxy.port(), "SocketTimeout=5"));
        if (o.ok) {
            EXPECT_EQ(o.sums, oracle_sums()) << "cut after " << n << " bytes: a short result reported complete";
        } else {
            // An error counts only if the proxy really cut; otherwise something else broke the
            // fetch.
            EXPECT_TRUE(proxy.tripped()) << "failed without a cut: " << o.state << " " << o.text;
            EXPECT_FALSE(o.state.empty()) << "cut after " << n << " bytes";
        }
        std::printf("cut run %d after %lld of %lld bytes: %s %s\n", run, n, g_undisturbed_bytes,
                    o.ok ? "complete" : o.state.c_str(), o.text.c_str());
    }
}

TEST_F(BrokenFetch, StalledConnectionEndsWithAnErrorWithinSocketTimeout) {
    const int port = server_.value("port", 0);
    const int runs = env_int("ZYL_FAULT_STALL_RUNS", 2);
    // Somewhere inside the rows: past the session and the first replies.
    std::uniform_int_distribution<long long> at(20000, 8000000);
    for (int run = 0; run < runs; ++run) {
        const long long n = at(rng());
        Proxy proxy("127.0.0.1", port, Proxy::stall, n);
        const Outcome o = fetch_everything(attributes(proxy.port(), "SocketTimeout=2"));
        std::printf("stall run %d after %lld bytes: %s %s\n", run, n, o.ok ? "complete" : o.state.c_str(),
                    o.text.c_str());
        // The drawn limit may lie beyond what the fetch transfers, in which case nothing stalls.
        if (o.ok) {
            EXPECT_EQ(o.sums, oracle_sums()) << "a short result reported complete";
            continue;
        }
        // Has to come before tripped_at() is used below.
        ASSERT_TRUE(proxy.tripped()) << o.state << " " << o.text;
        EXPECT_EQ(o.state, "HYT01") << o.text;
        // Measured from the moment forwarding stopped, not from the start of the fetch. An end
        // before 1.9 s would mean the error was not the 2 s timeout.
        const double secs = std::chrono::duration<double>(o.ended - proxy.tripped_at()).count();
        EXPECT_GE(secs, 1.9);
        EXPECT_LT(secs, 3.5) << "SocketTimeout=2";
    }
}

// A private server instance, killed and started again by the test.
class PrivateServer {
   public:
    // Only works out names; nothing is started. The default directory carries port base and user
    // id, so different users or port bases do not share state.
    PrivateServer() {
        const char* base = std::getenv("ZYL_FAULT_SPARK_PORT_BASE");
        port_base_ = base != nullptr && *base != '\0' ? base : "24500";
        const char* dir = std::getenv("ZYL_FAULT_SPARK_STATE_DIR");
        state_ = dir != nullptr && *dir != '\0'
                     ? std::string(dir)
                     : (std::filesystem::temp_directory_path() /
                        ("zyl-fault-kill-spark-" + port_base_ + "-" + std::to_string(::getuid())))
                           .string();
    }
    bool start() {
        // The variables are set for the script alone, so this process still finds the shared
        // server. Each start overwrites the log and stop() appends to it.
        const std::string cmd = "ZYL_TEST_STATE_DIR='" + state_ + "' ZYL_SPARK_PORT_BASE=" + port_base_ + " '" +
                                zyl::test::source_dir() + "/scripts/spark-server' start --mode none >'" + state_ +
                                ".log' 2>&1";
        (void)std::system(("mkdir -p '" + state_ + "'").c_str());
        return std::system(cmd.c_str()) == 0 && server_entry(state_).is_object();
    }
    void stop() {
        const std::string cmd = "ZYL_TEST_STATE_DIR='" + state_ + "' '" + zyl::test::source_dir() +
                                "/scripts/spark-server' stop --mode none >>'" + state_ + ".log' 2>&1";
        (void)std::system(cmd.c_str());
    }
    // SIGKILL to the recorded pid of this instance only.
    bool kill_now() {
        std::ifstream in(state_ + "/spark/none/pid");
        long pid = 0;
        // Besides a missing pid, this rejects values that kill() treats specially: 0 means the
        // caller's process group, -1 every process it may signal, and 1 is init.
        if (!(in >> pid) || pid <= 1) return false;
        return ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
    }
    // Call after start() has succeeded: value() throws on the null entry of a server that is not
    // recorded.
    int port() const { return server_entry(state_).value("port", 0); }
    // The path without its ".log" ending, which the caller adds.
    const std::string& log() const { return state_; }

   private:
    std::string port_base_, state_;
};

TEST_F(BrokenFetch, ServerKilledAtARandomMomentEndsCompleteOrWithAnError) {
    const int runs = env_int("ZYL_FAULT_KILL_RUNS", 2);
    PrivateServer srv;
    for (int run = 0; run < runs; ++run) {
        ASSERT_TRUE(srv.start()) << "private server did not start; see " << srv.log() << ".log";
        const int port = srv.port();
        // A first fetch tells how long an undisturbed one takes.
        static double whole_ms = 0;
        if (whole_ms == 0) {
            const auto t0 = std::chrono::steady_clock::now();
            const Outcome o = fetch_everything(attributes(port));
            ASSERT_TRUE(o.ok) << o.state << " " << o.text;
            EXPECT_EQ(o.sums, oracle_sums());
            whole_ms = std::chrono::duration<double, std::milli>(o.ended - t0).count();
        }
        // Staying within 70% of the measured time aims the kill inside the fetch: for 4000 ms the
        // delay is 0 to 2800 ms.
        std::uniform_int_distribution<int> at(0, static_cast<int>(whole_ms * 0.7));
        const int delay = at(rng());
        std::atomic<bool> killed{false};
        // Started before the fetch, so the delay also covers connecting, as the measured time
        // does.
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(delay));
            killed = srv.kill_now();
        });
        const Outcome o = fetch_everything(attributes(port, "SocketTimeout=10"));
        // Joined before killed is read and before the variables the lambda refers to go away.
        killer.join();
        std::printf("kill run %d at %d of %.0f ms: %s %s\n", run, delay, whole_ms, o.ok ? "complete" : o.state.c_str(),
                    o.text.c_str());
        // Without a delivered signal the run would have tested an undisturbed fetch.
        EXPECT_TRUE(killed);
        if (o.ok) {
            EXPECT_EQ(o.sums, oracle_sums()) << "a short result reported complete";
        } else {
            EXPECT_FALSE(o.state.empty());
        }
        srv.stop();
    }
}

}  // namespace
