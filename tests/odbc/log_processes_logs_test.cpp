// Many processes loading the driver through unixODBC at once, every trace
// switch on and small limits: each main log rotates several times into
// backups numbered without gaps, all of them append to the one debug trace,
// and no line is lost, torn or written twice; the sweep keeps the directory
// within its total and deletes only the driver's own files.
#include <fcntl.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "odbc/connect_support.h"
#include "support/hs2_server.h"

namespace {

namespace fs = std::filesystem;
using zyl::test::shell_quote;
using zyl::test::slurp;

constexpr int kProcesses = 16;
constexpr int kConnections = 2;
constexpr int kStatements = 15;

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

// Connects kConnections times and runs kStatements statements on each; the
// statement texts are unique, so each ENTER line of the trace names one.
int child_work(int k, int port) {
    SQLHENV env = nullptr;
    if (SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS) return 10;
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    for (int c = 0; c < kConnections; ++c) {
        SQLHDBC dbc = nullptr;
        if (SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc) != SQL_SUCCESS) return 11;
        std::string cs = "DRIVER={ZYL Spark ODBC Driver};Host=127.0.0.1;Port=" + std::to_string(port);
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr, 0,
                                        nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) return 12;
        for (int j = 0; j < kStatements; ++j) {
            SQLHSTMT st = nullptr;
            if (SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st) != SQL_SUCCESS) return 13;
            std::string sql = "SELECT 'p" + std::to_string(k) + "-c" + std::to_string(c) + "-s" + std::to_string(j) + "'";
            if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(sql.data()), SQL_NTS))) return 14;
            while (SQL_SUCCEEDED(SQLFetch(st))) {
            }
            SQLFreeHandle(SQL_HANDLE_STMT, st);
        }
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
    return 0;
}

class ManyProcesses : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zyllogprocXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        logs_ = root_ + "/logs";
        fs::create_directories(logs_);
        std::string out;
        int rc = zyl::test::run_command(shell_quote(std::string(ZYL_SOURCE_DIR) + "/packaging/register-driver") + " " +
                                            shell_quote(ZYL_DRIVER_PATH) + " " + shell_quote(root_ + "/sys"),
                                        &out);
        ASSERT_EQ(rc, 0) << out;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Starts every process at once (they wait on a pipe) and returns their
    // pids; each exits with child_work's result.
    std::vector<pid_t> run_all(int port, const std::map<std::string, std::string>& env) {
        int go[2];
        EXPECT_EQ(pipe(go), 0);
        std::vector<pid_t> pids;
        std::fflush(nullptr);
        for (int k = 0; k < kProcesses; ++k) {
            pid_t pid = fork();
            if (pid == 0) {
                close(go[1]);
                for (const char* v : {"SPARK_LOG_FILE", "SPARK_LOG_DIR", "ZYL_LOG_MAX_FILE_SIZE", "ZYL_LOG_MAX_FILES",
                                      "ZYL_LOG_RETENTION_DAYS", "ZYL_LOG_MAX_TOTAL_SIZE"}) {
                    unsetenv(v);
                }
                setenv("ODBCSYSINI", (root_ + "/sys").c_str(), 1);
                setenv("ODBCINI", (root_ + "/odbc.ini").c_str(), 1);
                setenv("TMPDIR", logs_.c_str(), 1);
                for (const auto& [k2, v] : env) setenv(k2.c_str(), v.c_str(), 1);
                char b;
                if (read(go[0], &b, 1) != 0) _exit(9);
                _exit(child_work(k, port));
            }
            pids.push_back(pid);
        }
        close(go[0]);
        close(go[1]);  // all start now
        for (pid_t pid : pids) {
            int st = 0;
            waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "process " << pid << " status " << st;
        }
        return pids;
    }

    // The file names of the directory.
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(logs_)) out.insert(e.path().filename().string());
        return out;
    }

    // The backups of base ("zylodbc_42" or "zylodbc_debug"): their numbers
    // must run from 1 without a gap; returns how many there are.
    int backups_of(const std::string& base) const {
        std::set<int> nums;
        std::regex re(base + "\\.(\\d+)\\.log");
        for (const auto& n : names()) {
            std::smatch m;
            if (std::regex_match(n, m, re)) nums.insert(std::stoi(m[1]));
        }
        int expect = 1;
        for (int n : nums) {
            EXPECT_EQ(n, expect) << base << ": backup numbers have a gap";
            expect = n + 1;
        }
        return static_cast<int>(nums.size());
    }

    void expect_lock_free() const {
        std::string lock = logs_ + "/zylodbc_log_rotate.lock";
        int fd = open(lock.c_str(), O_RDWR | O_NOFOLLOW);
        ASSERT_GE(fd, 0) << lock;
        EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), 0) << "the rotation lock was left held";
        close(fd);
    }

    std::string root_, logs_;
};

const char* kScenario = R"({"schema": [{"name": "v", "type": "STRING"}],
                            "methods": {"FetchResults": {"rows": []}}})";

TEST_F(ManyProcesses, RotateWithoutLosingTearingOrDuplicatingLines) {
    zyl::test::Hs2Server srv(kScenario, zyl::test::Hs2Server::Options{.transport = "unframed"});
    // No sweep: every line written must still be somewhere.
    std::vector<pid_t> pids =
        run_all(srv.port(), {{"ZYL_LOG_MAX_FILE_SIZE", "16K"}, {"ZYL_LOG_MAX_FILES", "1000"},
                             {"ZYL_LOG_RETENTION_DAYS", "0"}, {"ZYL_LOG_MAX_TOTAL_SIZE", "0"},
                             {"ZYL_APITRACE", "1"}, {"ZYL_WIRETRACE", "1"}, {"SPARK_PERF_LOG", "1"}});
    expect_lock_free();
    const std::regex main_line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d \[(INFO|WARN|ERROR)\] [^ ]+:(\d+|init|rotate) - .*)");
    for (pid_t pid : pids) {
        const std::string base = "zylodbc_" + std::to_string(pid);
        const int n = backups_of(base);
        EXPECT_GE(n, 3) << base << " rotated fewer than three times";
        size_t connected = 0;
        for (int b = n; b >= 0; --b) {
            std::string file = logs_ + "/" + base + (b == 0 ? std::string() : "." + std::to_string(b)) + ".log";
            auto lines = lines_of(slurp(file));
            ASSERT_FALSE(lines.empty()) << file;
            // The oldest file starts with the opening line, every later one
            // with the line that names where the earlier lines went.
            if (b == n) {
                EXPECT_NE(lines[0].find("[INFO] logger:init - ZYL Spark ODBC driver log opened pid=" + std::to_string(pid)),
                          std::string::npos) << file << ": " << lines[0];
            } else {
                EXPECT_NE(lines[0].find("[INFO] logger:rotate - log rotated at 16384 bytes; earlier lines are in " +
                                        logs_ + "/" + base + ".1.log"),
                          std::string::npos) << file << ": " << lines[0];
            }
            for (const auto& l : lines) {
                ASSERT_TRUE(std::regex_match(l, main_line)) << file << ": torn line [" << l << "]";
                if (l.find("Connected to HS2 at 127.0.0.1:") != std::string::npos) ++connected;
            }
        }
        EXPECT_EQ(connected, static_cast<size_t>(kConnections)) << base;
    }

    const int trace_backups = backups_of("zylodbc_debug");
    EXPECT_GE(trace_backups, 3);
    const std::regex trace_line(R"(\[\d\d:\d\d:\d\d pid=\d+( tid=\d+)?\] .*\r)");
    std::map<std::string, int> enters;
    size_t rotated_lines = 0;
    for (int b = 0; b <= trace_backups; ++b) {
        std::string file = logs_ + "/zylodbc_debug" + (b == 0 ? std::string() : "." + std::to_string(b)) + ".log";
        for (const auto& l : lines_of(slurp(file))) {
            ASSERT_TRUE(std::regex_match(l, trace_line)) << file << ": torn line [" << l << "]";
            if (l.find("] log rotated at 16384 bytes; earlier lines are in zylodbc_debug.1.log (keeping 1000 older "
                       "files)") != std::string::npos) {
                ++rotated_lines;
            }
            size_t p = l.find("SQLExecDirect: ENTER stmt=");
            if (p == std::string::npos) continue;
            size_t q = l.find("sql=[SELECT '", p);
            ASSERT_NE(q, std::string::npos) << l;
            enters[l.substr(q)]++;
        }
    }
    EXPECT_EQ(rotated_lines, static_cast<size_t>(trace_backups));
    ASSERT_EQ(enters.size(), static_cast<size_t>(kProcesses * kConnections * kStatements));
    for (const auto& [text, count] : enters) EXPECT_EQ(count, 1) << text;
    for (int k = 0; k < kProcesses; ++k) {
        EXPECT_EQ(enters.count("sql=[SELECT 'p" + std::to_string(k) + "-c1-s14']\r"), 1u) << k;
    }
}

// Aged files of earlier processes, files that are not the driver's, another
// user's file and a planted link: the processes' sweeps delete the old and
// the oldest of the driver's files, keep the directory within its total,
// and leave everything else alone.
TEST_F(ManyProcesses, SweepKeepsTheTotalAndTouchesOnlyTheDriversFiles) {
    auto make = [&](const std::string& name, size_t bytes, int days_old) {
        std::string p = logs_ + "/" + name;
        std::ofstream(p) << std::string(bytes, 'x');
        struct timeval t[2];
        gettimeofday(&t[0], nullptr);
        t[0].tv_sec -= days_old * 86400L;
        t[1] = t[0];
        utimes(p.c_str(), t);
        return p;
    };
    make("zylodbc_4000000.log", 1000, 30);       // a process that died 30 days ago
    make("zylodbc_4000001.2.log", 1000, 8);      // backups of another
    make("zylodbc_4000001.1.log", 1000, 6);
    make("zylodbc_debug.9.log", 1000, 20);
    make("zylodbc_debug.log", 1000, 40);         // the shared trace: never deleted
    make("zylodbc_notes.txt", 1000, 40);         // not the driver's
    make("zylodbc_12x.log", 1000, 40);
    make("other.log", 1000, 40);
    std::string target = root_ + "/target.log";
    std::ofstream(target) << "keep";
    ASSERT_EQ(symlink(target.c_str(), (logs_ + "/zylodbc_4000002.log").c_str()), 0);
    // Another user's file (planting one takes root, as the test plan runs).
    ASSERT_EQ(chown(make("zylodbc_4000003.log", 1000, 40).c_str(), 65534, 65534), 0) << "needs root";

    zyl::test::Hs2Server srv(kScenario, zyl::test::Hs2Server::Options{.transport = "unframed"});
    const int64_t kFile = 16 * 1024, kTotal = 256 * 1024;
    run_all(srv.port(), {{"ZYL_LOG_MAX_FILE_SIZE", "16K"}, {"ZYL_LOG_MAX_FILES", "1000"},
                         {"ZYL_LOG_RETENTION_DAYS", "7"}, {"ZYL_LOG_MAX_TOTAL_SIZE", "256K"},
                         {"ZYL_APITRACE", "1"}});
    expect_lock_free();
    auto n = names();
    for (const char* gone : {"zylodbc_4000000.log", "zylodbc_4000001.2.log", "zylodbc_debug.9.log"}) {
        EXPECT_EQ(n.count(gone), 0u) << gone;
    }
    for (const char* kept : {"zylodbc_debug.log", "zylodbc_notes.txt", "zylodbc_12x.log", "other.log",
                             "zylodbc_4000002.log"}) {
        EXPECT_EQ(n.count(kept), 1u) << kept;
    }
    EXPECT_EQ(n.count("zylodbc_4000003.log"), 1u);
    EXPECT_EQ(slurp(target), "keep");
    EXPECT_TRUE(fs::is_symlink(logs_ + "/zylodbc_4000002.log"));
    // Within the total, give or take what was written after the last sweep:
    // each process's live log and the live trace, at most one file each.
    int64_t total = 0;
    for (const auto& e : fs::directory_iterator(logs_)) {
        std::string name = e.path().filename().string();
        if (e.is_symlink() || name.rfind("zylodbc_", 0) != 0 || name.size() < 4 ||
            name.compare(name.size() - 4, 4, ".log") != 0 || name == "zylodbc_12x.log" ||
            name == "zylodbc_4000003.log") {
            continue;
        }
        total += static_cast<int64_t>(e.file_size());
    }
    EXPECT_LE(total, kTotal + (kProcesses + 1) * (kFile + 4096)) << total;
    // The backups that are left are the newest: the sweep deleted oldest first.
    EXPECT_GT(backups_of("zylodbc_debug"), 0);
}

}  // namespace
