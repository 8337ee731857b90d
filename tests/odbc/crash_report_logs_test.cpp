// The crash report of the loaded driver, in child processes that crash on
// purpose: one report per fault in the debug trace, the fault never
// swallowed (the child still dies of its signal, or a host handler that was
// there first still gets the signal unchanged), nothing left behind after
// dlclose, and the host's other signal state untouched.
#include <dlfcn.h>
#include <fcntl.h>
#include <setjmp.h>
#include <signal.h>
#include <sql.h>
#include <sqlext.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "odbc/connect_support.h"
#include "support/hs2_server.h"

namespace {

using zyl::test::shell_quote;
using zyl::test::slurp;

// Matches may overlap because the search resumes one character after each hit: "aa" is found twice
// in "aaa". The markers counted here cannot overlap themselves, so the result is their plain
// number of appearances.
size_t count_of(const std::string& s, const std::string& what) {
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
    return n;
}

// The value after "label" up to the end of its line or the next blank.
std::string field(const std::string& report, const std::string& label) {
    size_t p = report.find(label);
    // A missing label gives a text that names it instead of throwing, so the failed comparison
    // shows what was absent. Two different missing labels also give different texts and cannot
    // compare equal by accident.
    if (p == std::string::npos) return "<missing " + label + ">";
    p += label.size();
    // When no blank or line end follows, e is npos and the length is huge, which substr cuts to
    // the rest of the string.
    size_t e = report.find_first_of(" \r\n", p);
    return report.substr(p, e - p);
}

// RTLD_NOW makes an unresolved symbol fail the load here rather than at a later call. RTLD_LOCAL
// keeps the driver's symbols out of the global scope, so the tests reach its functions through
// dlsym.
void* load_driver() { return dlopen(ZYL_DRIVER_PATH, RTLD_NOW | RTLD_LOCAL); }

// A dlclose that returns 0 may still leave the library in memory, so the process's own map is
// searched for the driver's file name.
bool driver_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    std::string name = std::filesystem::path(ZYL_DRIVER_PATH).filename().string();
    while (std::getline(maps, line)) {
        if (line.find(name) != std::string::npos) return true;
    }
    return false;
}

// A write to address 0x10 inside a function of the driver: SQLGetEnvAttr
// stores the ODBC version where it is told to.
void crash_in_driver(void* lib) {
    auto alloc = reinterpret_cast<decltype(&::SQLAllocHandle)>(dlsym(lib, "SQLAllocHandle"));
    auto get = reinterpret_cast<decltype(&::SQLGetEnvAttr)>(dlsym(lib, "SQLGetEnvAttr"));
    // Each failed step in a child ends it with its own exit code, so the parent can tell which one
    // it was. _exit also skips the exit handlers and static destructors inherited from the test
    // program.
    if (alloc == nullptr || get == nullptr) _exit(90);
    SQLHENV env = nullptr;
    if (alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env) != SQL_SUCCESS) _exit(91);
    get(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(0x10), 0, nullptr);
    _exit(92);
}

// Address 0x10 lies in the first page, which is normally unmapped, so the access raises SIGSEGV
// with 0x10 as the fault address. The volatile access keeps the compiler from dropping it.
__attribute__((noinline)) void host_write() { *reinterpret_cast<volatile int*>(0x10) = 1; }
__attribute__((noinline)) int host_read() { return *reinterpret_cast<volatile int*>(0x10); }
__attribute__((noinline)) void host_trap() { __builtin_trap(); }
// Volatile operands stop the compiler from working out the division in advance; the integer divide
// by zero then happens at run time and arrives as SIGFPE.
__attribute__((noinline)) int host_divide() {
    volatile int zero = 0;
    volatile int one = 1;
    return one / zero;
}
// The file is empty, so mapping a page of it succeeds but no file data lies behind that page.
// Reading it raises SIGBUS, not SIGSEGV. If the mapping fails, the function returns and the child
// ends with code 93 instead of a signal.
__attribute__((noinline)) int host_bus(const std::string& dir) {
    std::string p = dir + "/empty.map";
    int fd = open(p.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    void* m = mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
    if (m == MAP_FAILED) return -1;
    return *static_cast<volatile int*>(m);
}

// A host's own SIGSEGV handler, installed before the driver is loaded. It
// notes what it was given in the trace file (after the driver's report) and
// on a pipe, then either ends the process the default way or recovers.
int g_host_pipe = -1;
int g_host_trace = -1;
bool g_host_recovers = false;
sigjmp_buf g_recover;

// Formats by hand because snprintf is not async-signal-safe. Digits come out lowest first and are
// then copied in reverse: 0x10 gives '0', '1' in tmp and "0x10" in out. Zero still yields one
// digit, and a 64-bit value needs at most 16 of the 20 places. No terminator is written; n carries
// the length.
void put_hex(char* out, size_t* n, unsigned long v) {
    char tmp[20];
    int k = 0;
    do {
        tmp[k++] = "0123456789abcdef"[v & 15];
        v >>= 4;
    } while (v != 0);
    out[(*n)++] = '0';
    out[(*n)++] = 'x';
    while (k > 0) out[(*n)++] = tmp[--k];
}

void host_handler(int sig, siginfo_t* info, void*) {
    // The longest line is 17 characters of text, 2 of signal number, 6 of label, 18 of address and
    // a newline, 44 in all. A longer text must still fit in 64.
    char line[64];
    size_t n = 0;
    for (const char* s = "HOST HANDLER sig="; *s; ++s) line[n++] = *s;
    line[n++] = static_cast<char>('0' + sig / 10);
    line[n++] = static_cast<char>('0' + sig % 10);
    for (const char* s = " addr="; *s; ++s) line[n++] = *s;
    put_hex(line, &n, reinterpret_cast<unsigned long>(info->si_addr));
    line[n++] = '\n';
    if (write(g_host_pipe, line, n) < 0) _exit(95);
    if (g_host_trace >= 0 && write(g_host_trace, line, n) < 0) _exit(96);
    // The signal is blocked while its handler runs. The jump restores the mask saved by sigsetjmp,
    // so SIGSEGV does not stay blocked after the recovery.
    if (g_host_recovers) siglongjmp(g_recover, 1);
    // Returning runs the faulting instruction again. With the default action now in place, the
    // second fault kills the process with the same signal.
    signal(sig, SIG_DFL);
}

struct Outcome {
    int status = 0;        // waitpid status
    std::string trace;     // the debug trace
    std::string host;      // what the host handler saw
};

class CrashReport : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the template has to be a writable array
        // and not a string literal.
        char tmpl[] = "/tmp/zylcrashXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::string trace_path() const { return dir_ + "/zylodbc_debug.log"; }

    // Runs fn in a child with its own temporary directory (no core file).
    Outcome run(const std::function<void()>& fn) {
        // Some tests call run several times in the same directory. Removing the old trace makes
        // the counts cover a single child.
        std::filesystem::remove(trace_path());
        int p[2];
        EXPECT_EQ(pipe(p), 0);
        // Output still buffered at the fork would be copied into the child and printed twice if
        // anything there flushed it.
        std::fflush(nullptr);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            g_host_pipe = p[1];
            struct rlimit no_core {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            // The variables are set before fn, and the children load the driver inside fn, so its
            // load code already sees the new directory.
            setenv("TMPDIR", dir_.c_str(), 1);
            setenv("SPARK_LOG_DIR", dir_.c_str(), 1);
            fn();
            _exit(0);
        }
        // The parent has to drop its own write end, or the read loop below would never see end of
        // file and would hang.
        close(p[1]);
        Outcome o;
        char buf[512];
        // Reads until the child's death closes the last write end. Draining the pipe before
        // waitpid also means a child cannot block on a full pipe while the parent waits for it.
        for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) o.host.append(buf, static_cast<size_t>(n));
        close(p[0]);
        waitpid(pid, &o.status, 0);
        o.trace = slurp(trace_path());
        return o;
    }

    // Has to be called in the child and before load_driver, so that the driver finds this handler
    // already in place. The trace is opened with O_APPEND, so the handler's line lands after
    // whatever the driver has written by then, and the two positions can be compared.
    void install_host_handler(bool recovers) {
        g_host_recovers = recovers;
        g_host_trace = open(trace_path().c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        struct sigaction a {};
        a.sa_sigaction = host_handler;
        a.sa_flags = SA_SIGINFO;
        sigemptyset(&a.sa_mask);
        sigaction(SIGSEGV, &a, nullptr);
    }

    std::string dir_;
};

// Cuts off everything before the banner, so that field looks up its labels in the report and not
// in the load marker. Without a banner the result is empty, and field then returns its missing
// text.
std::string report_of(const std::string& trace) {
    size_t p = trace.find("========== VEH CAUGHT EXCEPTION ==========");
    return p == std::string::npos ? std::string() : trace.substr(p);
}

// One row of the fault table. The last three members are the exact texts expected in the report,
// and av_op also selects the host's access: "1" writes, anything else reads.
struct FaultCase {
    const char* name;
    int signal;
    bool in_driver;
    const char* is_av;
    const char* av_op;
    const char* av_target;
};

class Faults : public CrashReport, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(Faults, OneReportThenDeathBySameSignal) {
    const FaultCase& c = GetParam();
    const std::string dir = dir_;
    Outcome o = run([&] {
        void* lib = load_driver();
        if (lib == nullptr) _exit(89);
        switch (c.signal) {
            case SIGSEGV:
                // crash_in_driver does not return: it dies of the signal or leaves through _exit.
                // The host access below is therefore not reached for driver cases.
                if (c.in_driver) crash_in_driver(lib);
                if (std::string(c.av_op) == "1") host_write(); else host_read();
                break;
            case SIGILL: host_trap(); break;
            case SIGFPE: host_divide(); break;
            case SIGBUS: host_bus(dir); break;
        }
        // Reached when the fault did not end the child. The normal exit then fails the WIFSIGNALED
        // check, which prints code 93.
        _exit(93);
    });
    ASSERT_TRUE(WIFSIGNALED(o.status)) << "exit " << WEXITSTATUS(o.status) << "\n" << o.trace;
    EXPECT_EQ(WTERMSIG(o.status), c.signal);
    EXPECT_EQ(count_of(o.trace, "DLL_PROCESS_ATTACH module="), 1u) << o.trace;
    // An assertion, because the checks below read fields out of a single report and mean little
    // without one.
    ASSERT_EQ(count_of(o.trace, "========== VEH CAUGHT EXCEPTION =========="), 1u) << o.trace;
    std::string r = report_of(o.trace);
    char code[16];
    // The code is the signal number as eight hex digits: SIGSEGV, 11, becomes 0x0000000B.
    std::snprintf(code, sizeof code, "0x%08X", c.signal);
    EXPECT_EQ(field(r, "  code  = "), code) << r;
    EXPECT_EQ(field(r, "  is_AV = "), c.is_av) << r;
    EXPECT_EQ(field(r, "av_op="), c.av_op) << r;
    EXPECT_EQ(field(r, "av_target="), c.av_target) << r;
    const std::string module = field(r, "  module= ");
    if (c.in_driver) {
        // The report is expected to hold the resolved path, so symbolic links in the configured
        // path are followed before comparing.
        EXPECT_EQ(module, std::filesystem::canonical(ZYL_DRIVER_PATH).string()) << r;
    } else {
        // The faulting code is in the test program itself, so this name has to match the test
        // executable.
        EXPECT_EQ(std::filesystem::path(module).filename(), "odbc_logs_tests") << r;
    }
    // The address is RIP, and the module offset is below it.
    EXPECT_EQ(field(r, "  addr  = "), field(r, "RIP=")) << r;
    EXPECT_TRUE(std::regex_search(r, std::regex("\r\n  RAX=0x[0-9A-F]{16}  RCX=0x[0-9A-F]{16}  RDX=0x[0-9A-F]{16}  "
                                                "R8 =0x[0-9A-F]{16}  R9 =0x[0-9A-F]{16}\r\n")))
        << r;
    // Expects 1 to 16 frames, with the first one given as an address followed by its module and
    // offset.
    EXPECT_TRUE(std::regex_search(r, std::regex("\r\n  stack\\(([1-9]|1[0-6]) frames\\):\r\n    \\[0\\] 0x[0-9A-F]{16}  "
                                                "[^\r\n]+\\+0x[0-9A-F]+\r\n")))
        << r;
    EXPECT_NE(r.find("\r\n==========================================\r\n"), std::string::npos);
}

// Only the SIGSEGV rows expect access details. The SIGBUS row expects zeros, although its fault is
// also a memory read. The names become part of the test names, so they must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Faults,
    ::testing::Values(FaultCase{"DriverWrite", SIGSEGV, true, "1", "1", "0x0000000000000010"},
                      FaultCase{"HostWrite", SIGSEGV, false, "1", "1", "0x0000000000000010"},
                      FaultCase{"HostRead", SIGSEGV, false, "1", "0", "0x0000000000000010"},
                      FaultCase{"HostIllegal", SIGILL, false, "0", "0", "0x0000000000000000"},
                      FaultCase{"HostDivide", SIGFPE, false, "0", "0", "0x0000000000000000"},
                      FaultCase{"HostBus", SIGBUS, false, "0", "0", "0x0000000000000000"}),
    [](const auto& info) { return std::string(info.param.name); });

// A handler the host installed first (as a JVM or a language runtime does)
// still gets the fault, with the same address, after the report; whether it
// ends the process or recovers is its own decision.
TEST_F(CrashReport, HostHandlerInstalledFirstStillRuns) {
    for (bool recovers : {false, true}) {
        Outcome o = run([&] {
            install_host_handler(recovers);
            void* lib = load_driver();
            if (lib == nullptr) _exit(89);
            // sigsetjmp returns 0 the first time, which leads into the crash. After the handler's
            // siglongjmp it returns 1, the crash is skipped and the child exits with 42.
            if (sigsetjmp(g_recover, 1) == 0) crash_in_driver(lib);
            _exit(42);  // recovered
        });
        if (recovers) {
            ASSERT_TRUE(WIFEXITED(o.status)) << o.trace;
            EXPECT_EQ(WEXITSTATUS(o.status), 42);
        } else {
            ASSERT_TRUE(WIFSIGNALED(o.status)) << o.trace;
            EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
        }
        EXPECT_EQ(o.host, "HOST HANDLER sig=11 addr=0x10\n");
        EXPECT_EQ(count_of(o.trace, "VEH CAUGHT EXCEPTION"), 1u) << o.trace;
        size_t report = o.trace.find("VEH CAUGHT EXCEPTION");
        size_t host = o.trace.find("HOST HANDLER");
        EXPECT_LT(report, host) << o.trace;
        EXPECT_EQ(field(report_of(o.trace), "av_target="), "0x0000000000000010");
    }
}

// After dlclose the handlers are gone with the code: the host's own (or the
// default) is back, and a fault writes nothing.
TEST_F(CrashReport, NothingLeftAfterUnload) {
    for (bool host_first : {false, true}) {
        Outcome o = run([&] {
            if (host_first) install_host_handler(false);
            void* lib = load_driver();
            if (lib == nullptr) _exit(89);
            if (dlclose(lib) != 0) _exit(88);
            // Proves that the code is really gone. If the library were still mapped, the checks
            // below would say nothing about handlers after an unload.
            if (driver_mapped()) _exit(87);
            struct sigaction cur {};
            sigaction(SIGSEGV, nullptr, &cur);
            // Both host cases are checked through the matching member: the three-argument handler
            // when the host installed one, otherwise the default action.
            if (host_first ? cur.sa_sigaction != host_handler : cur.sa_handler != SIG_DFL) _exit(86);
            host_write();
            _exit(93);
        });
        ASSERT_TRUE(WIFSIGNALED(o.status)) << "exit " << WEXITSTATUS(o.status);
        EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
        // The marker shows that the trace was being written, so the zero count below means no
        // report rather than no trace.
        EXPECT_EQ(count_of(o.trace, "DLL_PROCESS_ATTACH"), 1u) << o.trace;
        EXPECT_EQ(count_of(o.trace, "VEH CAUGHT EXCEPTION"), 0u) << o.trace;
        EXPECT_EQ(o.host, host_first ? "HOST HANDLER sig=11 addr=0x10\n" : "");
    }
}

// Loading twice installs once (one report, not one per load); loading
// again after an unload installs again.
TEST_F(CrashReport, InstalledOncePerLoad) {
    struct Case {
        bool unload_between;
        size_t attach_lines;
    } cases[] = {{false, 1}, {true, 2}};
    // A second dlopen without an unload only raises the reference count, so the load code runs
    // once and leaves one marker. After a real unload it runs again and leaves two. Either way the
    // crash must give a single report.
    for (const Case& c : cases) {
        Outcome o = run([&] {
            void* a = load_driver();
            if (a == nullptr) _exit(89);
            if (c.unload_between && (dlclose(a) != 0 || driver_mapped())) _exit(88);
            void* b = load_driver();
            if (b == nullptr) _exit(89);
            crash_in_driver(b);
        });
        ASSERT_TRUE(WIFSIGNALED(o.status));
        EXPECT_EQ(WTERMSIG(o.status), SIGSEGV);
        EXPECT_EQ(count_of(o.trace, "DLL_PROCESS_ATTACH"), c.attach_lines) << o.trace;
        EXPECT_EQ(count_of(o.trace, "VEH CAUGHT EXCEPTION"), 1u) << o.trace;
    }
}

// The load marker names the library and the host program.
TEST_F(CrashReport, LoadMarkerLine) {
    Outcome o = run([&] {
        if (load_driver() == nullptr) _exit(89);
        // _exit flushes no stdio buffers and runs no destructors, so the marker must have reached
        // the file while the driver was loading.
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(o.status));
    std::smatch m;
    ASSERT_TRUE(std::regex_search(o.trace, m,
                                  std::regex("^\\[\\d\\d:\\d\\d:\\d\\d pid=(\\d+)\\] DLL_PROCESS_ATTACH module=(\\S+) "
                                             "host_exe=(\\S+)\r\n$")))
        << o.trace;
    EXPECT_EQ(std::filesystem::path(m[2].str()).filename(), std::filesystem::path(ZYL_DRIVER_PATH).filename());
    EXPECT_EQ(std::filesystem::path(m[3].str()).filename(), "odbc_logs_tests");
}

// Loading, using and unloading the driver leaves every other signal's
// disposition, the signal mask and the alternate stack as they were.
TEST_F(CrashReport, HostSignalStateUntouched) {
    Outcome o = run([&] {
        struct state {
            struct sigaction act[NSIG];
            sigset_t mask;
            stack_t alt;
        };
        auto take = [](state* s) {
            // A null new action makes sigaction a pure query. Arrays are indexed by signal number,
            // so slot 0 stays unused.
            for (int i = 1; i < NSIG; ++i) sigaction(i, nullptr, &s->act[i]);
            pthread_sigmask(SIG_BLOCK, nullptr, &s->mask);
            sigaltstack(nullptr, &s->alt);
        };
        auto same = [](const struct sigaction& a, const struct sigaction& b) {
            // glibc adds its restorer flag to every action it sets.
            constexpr int kRestorer = 0x04000000;
            if (a.sa_handler != b.sa_handler || (a.sa_flags & ~kRestorer) != (b.sa_flags & ~kRestorer)) return false;
            for (int s = 1; s < NSIG; ++s) {
                if (sigismember(&a.sa_mask, s) != sigismember(&b.sa_mask, s)) return false;
            }
            return true;
        };
        // Static storage starts zeroed. A signal number that sigaction refuses, such as those
        // glibc reserves for itself, leaves its slot zero in every snapshot and compares equal.
        static state before, loaded, after;
        take(&before);
        void* lib = load_driver();
        if (lib == nullptr) _exit(89);
        auto alloc = reinterpret_cast<decltype(&::SQLAllocHandle)>(dlsym(lib, "SQLAllocHandle"));
        auto free_handle = reinterpret_cast<decltype(&::SQLFreeHandle)>(dlsym(lib, "SQLFreeHandle"));
        SQLHENV env = nullptr;
        alloc(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
        free_handle(SQL_HANDLE_ENV, env);
        take(&loaded);
        for (int i = 1; i < NSIG; ++i) {
            bool crash_signal = i == SIGSEGV || i == SIGBUS || i == SIGILL || i == SIGFPE;
            // Fails in two cases: a crash signal whose action is unchanged by the load, or another
            // signal whose action has changed. For SIGSEGV the left side is true and same must be
            // false; for SIGINT it is the reverse.
            if (crash_signal == same(before.act[i], loaded.act[i])) {
                std::fprintf(stderr, "signal %d changed %p/%x -> %p/%x\n", i, reinterpret_cast<void*>(before.act[i].sa_handler), before.act[i].sa_flags, reinterpret_cast<void*>(loaded.act[i].sa_handler), loaded.act[i].sa_flags);
                _exit(60);
            }
        }
        for (int s = 1; s < NSIG; ++s) {
            if (sigismember(&before.mask, s) != sigismember(&loaded.mask, s)) _exit(50);
        }
        if (before.alt.ss_sp != loaded.alt.ss_sp || before.alt.ss_flags != loaded.alt.ss_flags) _exit(51);
        dlclose(lib);
        take(&after);
        for (int i = 1; i < NSIG; ++i) {
            // After the unload there is no exception for the crash signals: every action must
            // equal the first snapshot.
            if (!same(before.act[i], after.act[i])) {
                std::fprintf(stderr, "signal %d differs after dlclose (driver still mapped: %d)\n", i, driver_mapped());
                _exit(52);
            }
        }
        _exit(0);
    });
    ASSERT_TRUE(WIFEXITED(o.status));
    EXPECT_EQ(WEXITSTATUS(o.status), 0);
}

// A real host: Python with its own fault handler, using the driver through
// pyodbc, crashes; the driver's report is in the trace and Python still
// prints its traceback and dies of SIGSEGV.
TEST_F(CrashReport, PythonFaultHandlerStillPrintsItsTraceback) {
    zyl::test::Hs2Server srv(R"({"schema": [{"name": "v", "type": "INT"}],
                                 "methods": {"FetchResults": [{"rows": [[7]]}, {"rows": []}]}})",
                             zyl::test::Hs2Server::Options{.transport = "unframed"});
    std::string out;
    // Registers the driver in a private directory, which ODBCSYSINI points to below, so the
    // machine's own ODBC setup is not touched.
    int rc = zyl::test::run_command(shell_quote(std::string(ZYL_SOURCE_DIR) + "/packaging/register-driver") + " " +
                                        shell_quote(ZYL_DRIVER_PATH) + " " + shell_quote(dir_ + "/sys"),
                                    &out);
    ASSERT_EQ(rc, 0) << out;
    const std::string script =
        "import ctypes, pyodbc\n"
        "c = pyodbc.connect('DRIVER={ZYL Spark ODBC Driver};Host=127.0.0.1;Port=" + std::to_string(srv.port()) +
        "', autocommit=True)\n"
        "print('rows', c.cursor().execute('SELECT 7').fetchall(), flush=True)\n"
        "ctypes.string_at(0x10)\n";
    std::ofstream(dir_ + "/crash.py") << script;
    // The -X faulthandler option installs Python's handler at startup, before pyodbc loads the
    // driver, so the host's handler comes first here too. The trailing echo makes the exit status
    // part of the captured output.
    const std::string cmd = "cd " + shell_quote(dir_) + " && env ODBCSYSINI=" + shell_quote(dir_ + "/sys") +
                            " TMPDIR=" + shell_quote(dir_) + " SPARK_LOG_DIR=" + shell_quote(dir_) + " " +
                            zyl::test::sanitizer_preload() + shell_quote(std::string(ZYL_SOURCE_DIR) + "/.venv/bin/python") +
                            " -X faulthandler crash.py; echo \"exit=$?\"";
    // The subshell confines the core file limit to this command. Standard error is merged in
    // because Python's fault handler prints there.
    zyl::test::run_command("(ulimit -c 0; " + cmd + ") 2>&1", &out);
    EXPECT_NE(out.find("rows ["), std::string::npos) << out;
    EXPECT_NE(out.find("Fatal Python error: Segmentation fault"), std::string::npos) << out;
    EXPECT_NE(out.find("File \"" + dir_ + "/crash.py\", line 4"), std::string::npos) << out;
    EXPECT_NE(out.find("exit=139"), std::string::npos) << out;  // 128 + SIGSEGV
    std::string trace = slurp(trace_path());
    EXPECT_EQ(count_of(trace, "VEH CAUGHT EXCEPTION"), 1u) << trace;
    std::string r = report_of(trace);
    EXPECT_EQ(field(r, "av_op="), "0") << r;
    EXPECT_EQ(field(r, "av_target="), "0x0000000000000010") << r;
}

}  // namespace
