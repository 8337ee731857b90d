// What the always-on logs may hold, through unixODBC in a child process of
// its own each time (the driver decides its switches once per process):
// result values never, unless the wire trace is on; the flushed hard-marker
// lines of SQLTablesW whatever the switches say.
#include <sql.h>
#include <sqlext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "odbc/connect_support.h"
#include "support/hs2_server.h"

namespace {

namespace fs = std::filesystem;
using zyl::test::shell_quote;
using zyl::test::slurp;

std::string hex_of(const std::string& s) {
    static const char* k = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += k[c >> 4];
        out += k[c & 15];
    }
    return out;
}

class LogContent : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zyllogcontentXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root_ = tmpl;
        std::string out;
        ASSERT_EQ(zyl::test::run_command(shell_quote(std::string(ZYL_SOURCE_DIR) + "/packaging/register-driver") + " " +
                                             shell_quote(ZYL_DRIVER_PATH) + " " + shell_quote(root_ + "/sys"),
                                         &out),
                  0)
            << out;
    }
    void TearDown() override { fs::remove_all(root_); }

    // Connects in a child with the given trace switch, runs fn on the
    // connection; the child's exit status is fn's result.
    int in_child(int port, const char* extra, bool wiretrace, const std::function<int(SQLHDBC)>& fn) {
        fs::remove_all(root_ + "/tmp");
        fs::create_directories(root_ + "/tmp");
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            setenv("ODBCSYSINI", (root_ + "/sys").c_str(), 1);
            setenv("TMPDIR", (root_ + "/tmp").c_str(), 1);
            setenv("SPARK_LOG_FILE", (root_ + "/tmp/main.log").c_str(), 1);
            if (wiretrace) setenv("ZYL_WIRETRACE", "1", 1); else unsetenv("ZYL_WIRETRACE");
            unsetenv("ZYL_APITRACE");
            SQLHENV env = nullptr;
            SQLHDBC dbc = nullptr;
            SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
            SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
            SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
            std::string cs = "DRIVER={ZYL Spark ODBC Driver};Host=127.0.0.1;Port=" + std::to_string(port) + ";" + extra;
            if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, nullptr,
                                                0, nullptr, SQL_DRIVER_NOPROMPT))) {
                _exit(70);
            }
            int rc = fn(dbc);
            SQLDisconnect(dbc);
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            SQLFreeHandle(SQL_HANDLE_ENV, env);
            _exit(rc);
        }
        int st = 0;
        waitpid(pid, &st, 0);
        return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + WTERMSIG(st);
    }
    std::string main_log() const { return slurp(root_ + "/tmp/main.log"); }
    std::string trace() const { return slurp(root_ + "/tmp/zylodbc_debug.log"); }

    std::string root_;
};

// A result value over SASL: the received frames' bytes are in the main log
// only with the wire trace on; without it the frame lines give lengths.
TEST_F(LogContent, ResultBytesOnlyWithTheWireTrace) {
    const std::string secret = "PERSONAL-DATA-4711";
    for (bool wiretrace : {false, true}) {
        // A server of its own each time: its replies are handed out in turn.
        zyl::test::Hs2Server srv(R"({"schema": [{"name": "v", "type": "STRING"}],
                                     "methods": {"FetchResults": [{"columns": [[")" + secret + R"("]]}, {"rows": []}]}})",
                                 zyl::test::Hs2Server::Options{.transport = "sasl"});
        int rc = in_child(srv.port(), "AuthMech=3;UID=u;PWD=p", wiretrace, [&](SQLHDBC dbc) {
            SQLHSTMT st = nullptr;
            SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
            if (!SQL_SUCCEEDED(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT v")), SQL_NTS)))
                return 71;
            char buf[64] = "";
            SQLLEN ind = 0;
            if (!SQL_SUCCEEDED(SQLFetch(st))) {
                SQLCHAR state[6] = "", msg[512] = "";
                SQLINTEGER native = 0;
                SQLSMALLINT len = 0;
                SQLGetDiagRec(SQL_HANDLE_STMT, st, 1, state, &native, msg, sizeof msg, &len);
                std::fprintf(stderr, "SQLFetch: [%s] %s\n", state, msg);
                return 72;
            }
            SQLGetData(st, 1, SQL_C_CHAR, buf, sizeof buf, &ind);
            SQLFreeHandle(SQL_HANDLE_STMT, st);
            return secret == buf ? 0 : 73;
        });
        ASSERT_EQ(rc, 0) << main_log();
        const std::string log = main_log() + trace();
        EXPECT_EQ(log.find(secret), std::string::npos);
        EXPECT_EQ(log.find(hex_of(secret)) != std::string::npos, wiretrace) << "wire trace " << wiretrace;
        EXPECT_NE(main_log().find(wiretrace ? "SASL recv frame data (first " : "SASL recv frame data ("),
                  std::string::npos);
        if (!wiretrace) {
            EXPECT_EQ(main_log().find("SASL recv frame data (first "), std::string::npos);
            EXPECT_EQ(main_log().find("SASL frame data (first "), std::string::npos);
        }
    }
}

// SQLTablesW's three hard markers reach the trace (with CR LF), whatever
// the switches say, around the call's own trace lines.
TEST_F(LogContent, TablesWHardMarkers) {
    zyl::test::Hs2Server srv(R"({})", zyl::test::Hs2Server::Options{.transport = "unframed"});
    int rc = in_child(srv.port(), "", false, [&](SQLHDBC dbc) {
        SQLHSTMT st = nullptr;
        SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
        SQLRETURN r = SQLTablesW(st, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0);
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        return SQL_SUCCEEDED(r) ? 0 : 74;
    });
    ASSERT_EQ(rc, 0);
    const std::string t = trace();
    size_t m1 = t.find("\n[SQLTablesW] HARD-MARKER #1 enter\r\n");
    size_t enter = t.find("] SQLTablesW: ENTER stmt=");
    size_t m2 = t.find("\n[SQLTablesW] HARD-MARKER #2 narrowed ok, about to call SQLTables\r\n");
    size_t m3 = t.find("\n[SQLTablesW] HARD-MARKER #3 SQLTables returned\r\n");
    size_t exit = t.find("] SQLTablesW: EXIT ret=0");
    ASSERT_NE(m1, std::string::npos) << t;
    ASSERT_NE(m2, std::string::npos) << t;
    ASSERT_NE(m3, std::string::npos) << t;
    EXPECT_LT(m1, enter);
    EXPECT_LT(enter, m2);
    EXPECT_LT(m2, m3);
    EXPECT_LT(m3, exit);
}

}  // namespace
