// Rotation, the shared append, the sweep and the rotation lock on a real
// directory, including a hostile one (planted links, another user's files,
// a directory that cannot be written); the main log's rotation and the
// limits' sources in forked children (they are decided once per process).
#include "utils/log.h"
#include "utils/log_rotate.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> lines_of(const std::string& s) {
    std::vector<std::string> out;
    std::stringstream ss(s);
    for (std::string l; std::getline(ss, l);) out.push_back(l);
    return out;
}

int in_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        for (const char* v : {"SPARK_LOG_FILE", "SPARK_LOG_DIR", "SPARK_PERF_LOG", "ZYL_APITRACE", "ZYL_WIRETRACE",
                              "ZYL_LOG_MAX_FILE_SIZE", "ZYL_LOG_MAX_FILES", "ZYL_LOG_RETENTION_DAYS",
                              "ZYL_LOG_MAX_TOTAL_SIZE", "ODBCSYSINI", "ODBCINSTINI"}) {
            unsetenv(v);
        }
        int rc = fn();
        std::fflush(nullptr);
        _exit(rc);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 200 + WTERMSIG(st);
}

class Dir : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zylrotXXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        fs::remove_all(dir_);
    }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }
    // A file with the given content, last written days_old days ago.
    std::string make(const std::string& name, const std::string& content, double days_old = 0) {
        std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        struct timeval t[2];
        gettimeofday(&t[0], nullptr);
        t[0].tv_sec -= static_cast<time_t>(days_old * 86400);
        t[1] = t[0];
        utimes(p.c_str(), t);
        return p;
    }
    // Another user's file (root plants it, as the test plan runs).
    std::string make_foreign(const std::string& name, const std::string& content, double days_old = 0) {
        std::string p = make(name, content, days_old);
        EXPECT_EQ(chown(p.c_str(), 65534, 65534), 0) << "planting another user's file needs root";
        return p;
    }
    std::set<std::string> names() const {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename().string());
        return out;
    }
    std::string dir_;
};

struct BackupCase {
    const char* path;
    int n;
    const char* expected;
};

class BackupName : public ::testing::TestWithParam<BackupCase> {};

TEST_P(BackupName, Table) {
    char buf[64];
    int len = log_backup_name(GetParam().path, GetParam().n, buf, sizeof buf);
    EXPECT_STREQ(buf, GetParam().expected);
    EXPECT_EQ(len, static_cast<int>(std::strlen(GetParam().expected)));
}

INSTANTIATE_TEST_SUITE_P(Table, BackupName,
                         ::testing::Values(BackupCase{"/t/zylodbc_42.log", 1, "/t/zylodbc_42.1.log"},
                                           BackupCase{"/t/APP.LOG", 3, "/t/APP.3.LOG"},
                                           BackupCase{"/t/a.Log", 0, "/t/a.0.Log"},
                                           BackupCase{".log", 2, ".log.2"},
                                           BackupCase{"/t/trace.txt", 12, "/t/trace.txt.12"},
                                           BackupCase{"x", 1, "x.1"}));

struct NameCase {
    const char* name;
    log_file_kind kind;
    unsigned long pid;
};

class ClassifyName : public ::testing::TestWithParam<NameCase> {};

TEST_P(ClassifyName, Table) {
    unsigned long pid = 0;
    EXPECT_EQ(log_classify_name(GetParam().name, &pid), GetParam().kind) << GetParam().name;
    if (GetParam().kind == LOG_FILE_MAIN || GetParam().kind == LOG_FILE_MAIN_BACKUP) {
        EXPECT_EQ(pid, GetParam().pid);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, ClassifyName,
    ::testing::Values(NameCase{"zylodbc_debug.log", LOG_FILE_DEBUG, 0},
                      NameCase{"zylodbc_debug.12.log", LOG_FILE_DEBUG_BACKUP, 0},
                      NameCase{"zylodbc_4242.log", LOG_FILE_MAIN, 4242},
                      NameCase{"zylodbc_4242.3.log", LOG_FILE_MAIN_BACKUP, 4242},
                      NameCase{"zylodbc_4294967295.log", LOG_FILE_MAIN, 4294967295UL},
                      NameCase{"zylodbc_4294967296.log", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_42949672950.log", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_debug.x.log", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_debug.log.1", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_12x.log", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_12.3x.log", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_.log", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_12.LOG", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_log_rotate.lock", LOG_FILE_OTHER, 0},
                      NameCase{"zylodbc_apitrace.on", LOG_FILE_OTHER, 0},
                      NameCase{"other_12.log", LOG_FILE_OTHER, 0}));

TEST_F(Dir, RotationKeepsMaxFilesNewestFirst) {
    std::string live = make("zylodbc_42.log", "live");
    make("zylodbc_42.1.log", "one");
    make("zylodbc_42.2.log", "two");
    make("zylodbc_42.3.log", "three");
    ASSERT_EQ(log_rotate_files(live.c_str(), 3), 0);
    EXPECT_EQ(names(), (std::set<std::string>{"zylodbc_42.1.log", "zylodbc_42.2.log", "zylodbc_42.3.log"}));
    EXPECT_EQ(slurp(path("zylodbc_42.1.log")), "live");
    EXPECT_EQ(slurp(path("zylodbc_42.2.log")), "one");
    EXPECT_EQ(slurp(path("zylodbc_42.3.log")), "two");
    // max_files 0: the file goes; a missing file cannot be rotated.
    make("zylodbc_42.log", "again");
    EXPECT_EQ(log_rotate_files(live.c_str(), 0), 0);
    EXPECT_FALSE(fs::exists(live));
    EXPECT_EQ(log_rotate_files(live.c_str(), 3), -1);
    EXPECT_EQ(log_rotate_files("", 3), -1);
    EXPECT_EQ(log_rotate_files(nullptr, 3), -1);
}

// A link planted at the live name, a backup name or the lock is never
// followed, and another user's file is never moved over or deleted.
TEST_F(Dir, RotationNeverFollowsLinksNorTouchesForeignFiles) {
    std::string target = make("target.txt", "target");
    std::string live = path("zylodbc_7.log");
    ASSERT_EQ(symlink(target.c_str(), live.c_str()), 0);
    EXPECT_EQ(log_rotate_files(live.c_str(), 3), -1);
    EXPECT_TRUE(fs::is_symlink(live));
    fs::remove(live);

    make("zylodbc_7.log", "live");
    ASSERT_EQ(symlink(target.c_str(), path("zylodbc_7.2.log").c_str()), 0);
    make_foreign("zylodbc_7.4.log", "foreign");
    make("zylodbc_7.1.log", "one");
    make("zylodbc_7.3.log", "three");
    ASSERT_EQ(log_rotate_files(live.c_str(), 3), 0);
    EXPECT_EQ(slurp(target), "target");
    EXPECT_TRUE(fs::is_symlink(path("zylodbc_7.2.log")));
    EXPECT_EQ(slurp(path("zylodbc_7.4.log")), "foreign");
    EXPECT_EQ(slurp(path("zylodbc_7.1.log")), "live");
    EXPECT_FALSE(fs::exists(live));

    // Another user's live file is not rotated.
    std::string theirs = make_foreign("zylodbc_8.log", "theirs");
    EXPECT_EQ(log_rotate_files(theirs.c_str(), 3), -1);
    EXPECT_EQ(slurp(theirs), "theirs");
    // The shared append never writes through a link or into their file.
    EXPECT_FALSE(log_append_shared(path("zylodbc_7.2.log").c_str(), "x\r\n", 3, nullptr, 0));
    EXPECT_FALSE(log_append_shared(theirs.c_str(), "x\r\n", 3, nullptr, 0));
    EXPECT_EQ(slurp(target), "target");
    EXPECT_EQ(slurp(theirs), "theirs");
}

TEST_F(Dir, SharedAppendRotatesOnceAtTheLimit) {
    log_limits lim {400, 50, 0, 0};
    std::string trace = path("zylodbc_debug.log");
    for (int i = 0; i < 40; ++i) {
        char l[64];
        int n = std::snprintf(l, sizeof l, "[00:00:00 pid=1 tid=1] line %03d xxxxxxxx\r\n", i);
        ASSERT_TRUE(log_append_shared(trace.c_str(), l, static_cast<size_t>(n), &lim, 0));
    }
    // Each file is rotated once it reaches 400 bytes; every file after the
    // first starts with the line that names where the earlier lines are.
    int backups = 0;
    while (fs::exists(path("zylodbc_debug." + std::to_string(backups + 1) + ".log"))) ++backups;
    ASSERT_GE(backups, 3);
    std::string all;
    for (int k = backups; k >= 0; --k) {
        std::string f = path(k == 0 ? "zylodbc_debug.log" : "zylodbc_debug." + std::to_string(k) + ".log");
        std::string text = slurp(f);
        if (k > 0) {
            EXPECT_GE(text.size(), 400u) << f;
        }
        if (k < backups) {
            EXPECT_NE(lines_of(text)[0].find(" pid=" + std::to_string(getpid()) +
                                             "] log rotated at 400 bytes; earlier lines are in zylodbc_debug.1.log "
                                             "(keeping 50 older files)\r"),
                      std::string::npos)
                << f;
        }
        all += text;
    }
    int next = 0;
    for (const auto& l : lines_of(all)) {
        size_t p = l.find("] line ");
        if (p != std::string::npos) {
            EXPECT_EQ(std::stoi(l.substr(p + 7, 3)), next++) << l;
        }
    }
    EXPECT_EQ(next, 40);
    // Flag 2 never rotates.
    std::string big(500, 'b');
    ASSERT_TRUE(log_append_shared(trace.c_str(), big.data(), big.size(), &lim, LOG_APPEND_NO_ROTATE));
    ASSERT_TRUE(log_append_shared(trace.c_str(), big.data(), big.size(), nullptr, 0));
    EXPECT_FALSE(fs::exists(path("zylodbc_debug." + std::to_string(backups + 1) + ".log")));
    // A path longer than the system allows is refused.
    std::string longp = dir_ + "/" + std::string(PATH_MAX, 'p');
    EXPECT_FALSE(log_append_shared(longp.c_str(), "x", 1, &lim, 0));
}

// Retention and total size: the oldest go first, the debug trace and the
// sweeper's own live log never, and nothing that is not the driver's.
TEST_F(Dir, SweepByAgeAndTotal) {
    const unsigned long me = 4242;
    make("zylodbc_9.3.log", "", 8);
    make("zylodbc_9.2.log", "", 6);
    make("zylodbc_77.log", "", 30);  // the live log of a process long gone
    make("zylodbc_4242.log", "", 30);
    make("zylodbc_debug.log", "", 400);
    make("zylodbc_notes.log.txt", "", 400);
    make("zylodbc_1x.log", "", 400);
    make_foreign("zylodbc_55.log", "", 400);
    fs::create_directory(path("zylodbc_66.log"));
    std::string target = make("target", "t", 400);
    ASSERT_EQ(symlink(target.c_str(), path("zylodbc_88.log").c_str()), 0);
    log_limits lim {0, 100, 7, 0};
    EXPECT_EQ(log_sweep_dir(dir_.c_str(), me, &lim), 2);
    EXPECT_EQ(names(), (std::set<std::string>{"zylodbc_9.2.log", "zylodbc_4242.log", "zylodbc_debug.log",
                                              "zylodbc_notes.log.txt", "zylodbc_1x.log", "zylodbc_55.log",
                                              "zylodbc_66.log", "target", "zylodbc_88.log",
                                              "zylodbc_log_rotate.lock"}));

    // 1 MiB allowed, 3 MiB of backups and 0.5 MiB of trace: the oldest go
    // until the total fits.
    fs::remove(path("zylodbc_9.2.log"));
    fs::remove(path("zylodbc_4242.log"));
    const std::string mib(1 << 20, 'x');
    make("zylodbc_5.3.log", mib, 3);
    make("zylodbc_5.2.log", mib, 2);
    make("zylodbc_5.1.log", mib, 1);
    make("zylodbc_debug.log", mib.substr(0, 1 << 19), 40);
    log_limits total {0, 100, 0, 1 << 20};
    EXPECT_EQ(log_sweep_dir(dir_.c_str(), me, &total), 3);
    EXPECT_EQ(names().count("zylodbc_debug.log"), 1u);
    EXPECT_EQ(names().count("zylodbc_5.1.log"), 0u);
    // Off when both limits are 0, and for a missing directory.
    make("zylodbc_5.1.log", mib, 100);
    log_limits off {0, 100, 0, 0};
    EXPECT_EQ(log_sweep_dir(dir_.c_str(), me, &off), 0);
    EXPECT_EQ(log_sweep_dir(path("missing").c_str(), me, &lim), 0);
    EXPECT_EQ(slurp(target), "t");
}

// Equal write times: the highest backup of a chain goes first, so what is
// left is numbered without gaps.
TEST_F(Dir, SweepKeepsChainsWithoutGaps) {
    const std::string kib(1024, 'x');
    for (int n = 1; n <= 6; ++n) make("zylodbc_debug." + std::to_string(n) + ".log", kib, 1);
    // A backup written late looks newer than the one below it.
    make("zylodbc_debug.5.log", kib, 0);
    log_limits lim {0, 100, 0, 3 * 1024};
    EXPECT_EQ(log_sweep_dir(dir_.c_str(), 1, &lim), 3);
    EXPECT_EQ(names(), (std::set<std::string>{"zylodbc_debug.1.log", "zylodbc_debug.2.log", "zylodbc_debug.3.log",
                                              "zylodbc_log_rotate.lock"}));
}

TEST_F(Dir, LockWaitsForItsHolderAndADeadHolderReleasesIt) {
    int held[2], release[2];
    ASSERT_EQ(pipe(held), 0);
    ASSERT_EQ(pipe(release), 0);
    std::string d = dir_;
    pid_t holder = fork();
    if (holder == 0) {
        int t = log_lock(d.c_str(), 0);
        char b = t >= 0 ? 'y' : 'n';
        if (write(held[1], &b, 1) != 1) _exit(2);
        if (read(release[0], &b, 1) < 0) _exit(3);
        _exit(0);
    }
    char b = 0;
    ASSERT_EQ(read(held[0], &b, 1), 1);
    ASSERT_EQ(b, 'y');
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(log_lock(dir_.c_str(), 150), -1);
    auto waited = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(waited, std::chrono::milliseconds(140));
    // A sweep gives up when it cannot have the lock.
    make("zylodbc_3.1.log", "old", 30);
    kill(holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    int t = log_lock(dir_.c_str(), 2000);
    EXPECT_GE(t, 0);
    log_unlock(t);
    // The lock file is private and the lock is free again.
    struct stat st {};
    ASSERT_EQ(lstat(path("zylodbc_log_rotate.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    t = log_lock(dir_.c_str(), 0);
    EXPECT_GE(t, 0);
    log_unlock(t);
}

TEST_F(Dir, LockFileThatIsALinkIsNotUsed) {
    std::string target = make("target", "t");
    ASSERT_EQ(symlink(target.c_str(), path("zylodbc_log_rotate.lock").c_str()), 0);
    // Unserialised, never through the link.
    EXPECT_EQ(log_lock(dir_.c_str(), 100), -2);
    EXPECT_EQ(slurp(target), "t");
    fs::remove(path("zylodbc_log_rotate.lock"));
    make_foreign("zylodbc_log_rotate.lock", "theirs");
    EXPECT_EQ(log_lock(dir_.c_str(), 100), -2);
}

// ---------------------------------------------------------------------------
// The main log's rotation and the limits' sources, in children.

TEST_F(Dir, MainLogRotatesIntoNumberedBackups) {
    std::string d = dir_;
    int pid = in_child([&] {
        setenv("SPARK_LOG_DIR", d.c_str(), 1);
        setenv("TMPDIR", d.c_str(), 1);
        setenv("ZYL_LOG_MAX_FILE_SIZE", "2K", 1);
        setenv("ZYL_LOG_MAX_FILES", "3", 1);
        for (int i = 0; i < 100; ++i) SPARK_LOG_INFO("line %03d %s", i, std::string(60, 'm').c_str());
        return 0;
    });
    ASSERT_EQ(pid, 0);
    std::string base;
    for (const auto& n : names()) {
        if (n.size() > 12 && n.rfind("zylodbc_", 0) == 0 && n.find('.') == n.rfind('.') && n != "zylodbc_debug.log" &&
            n != "zylodbc_log_rotate.lock") {
            base = n.substr(0, n.size() - 4);
        }
    }
    ASSERT_FALSE(base.empty());
    auto n = names();
    for (int k = 1; k <= 3; ++k) EXPECT_EQ(n.count(base + "." + std::to_string(k) + ".log"), 1u) << k;
    EXPECT_EQ(n.count(base + ".4.log"), 0u);
    auto live = lines_of(slurp(path(base + ".log")));
    ASSERT_FALSE(live.empty());
    EXPECT_NE(live[0].find(" [INFO] logger:rotate - log rotated at 2048 bytes; earlier lines are in " + path(base) +
                           ".1.log"),
              std::string::npos)
        << live[0];
    // Every line is in the live file or one of the three backups, whole, in order.
    std::string all = slurp(path(base + ".3.log")) + slurp(path(base + ".2.log")) + slurp(path(base + ".1.log")) +
                      slurp(path(base + ".log"));
    EXPECT_NE(all.find("line 099 "), std::string::npos);
    int last = -2;
    for (const auto& l : lines_of(all)) {
        size_t p = l.find("] log_rotate_test.cpp:");
        if (p == std::string::npos) continue;
        int i = std::stoi(l.substr(l.find("line ") + 5, 3));
        if (last != -2) {
            EXPECT_EQ(i, last + 1) << l;
        }
        last = i;
    }
    EXPECT_EQ(last, 99);
    for (const auto& k : {1, 2, 3}) {
        EXPECT_LE(fs::file_size(path(base + "." + std::to_string(k) + ".log")), 2048u + 200u);
    }
}

// Settings come from the environment first, then from the driver's section
// of odbcinst.ini; what is not used is logged once.
TEST_F(Dir, LimitsFromOdbcinstAndFallbacksLoggedOnce) {
    std::string d = dir_;
    std::ofstream(path("odbcinst.ini")) << "[ZYL Spark ODBC Driver]\nDriver=/nowhere.so\nLogMaxFileSize=512K\n"
                                           "LogMaxFiles=5k\nLogRetentionDays=3\nLogMaxTotalSize=" +
                                               std::string(70, '9') + "\n";
    std::string file = path("main.log");
    ASSERT_EQ(in_child([&] {
        setenv("ODBCSYSINI", d.c_str(), 1);
        setenv("TMPDIR", d.c_str(), 1);
        setenv("SPARK_LOG_FILE", file.c_str(), 1);
        setenv("ZYL_LOG_RETENTION_DAYS", "9", 1);
        setenv("ZYL_LOG_MAX_FILES", "-3", 1);
        SPARK_LOG_INFO("one");
        SPARK_LOG_INFO("two");
        return 0;
    }), 0);
    auto lines = lines_of(slurp(file));
    ASSERT_GE(lines.size(), 4u);
    EXPECT_NE(lines[0].find(" max_file=524288 max_files=100 retention_days=9 max_total=10737418240 swept=0"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(" [WARN] logger:init - log limit settings not used, their defaults apply: "
                            "ZYL_LOG_MAX_FILES='-3' LogMaxTotalSize='(64 characters or more)'"),
              std::string::npos)
        << lines[1];
    size_t warns = 0;
    for (const auto& l : lines) warns += l.find("[WARN] logger:init") != std::string::npos;
    EXPECT_EQ(warns, 1u);
}

// A log directory that cannot be written: the main log goes to standard
// error, the trace is dropped, and logging goes on. The child gives up root
// in a user namespace of its own, so the directory's mode holds.
TEST_F(Dir, UnwritableDirectoryFallsBackToStandardError) {
    std::string ro = path("ro");
    ASSERT_EQ(mkdir(ro.c_str(), 0555), 0);
    std::string err = path("stderr.txt");
    int rc = in_child([&] {
        int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        dup2(fd, 2);
        close(fd);
        if (geteuid() == 0 && unshare(CLONE_NEWUSER) != 0) return 3;
        if (access(ro.c_str(), W_OK) == 0) return 4;
        setenv("TMPDIR", ro.c_str(), 1);
        setenv("ZYL_LOG_MAX_TOTAL_SIZE", "1K", 1);
        SPARK_LOG_WARN("to standard error %d", 1);
        int r = zyl_dbg("dropped %d", 2);
        SPARK_LOG_INFO("still logging");
        return r == 0 ? 0 : 5;
    });
    ASSERT_EQ(rc, 0);
    auto lines = lines_of(slurp(err));
    ASSERT_EQ(lines.size(), 2u) << slurp(err);
    EXPECT_NE(lines[0].find("[WARN] log_rotate_test.cpp:"), std::string::npos);
    EXPECT_NE(lines[0].find(" - to standard error 1"), std::string::npos);
    EXPECT_TRUE(fs::is_empty(ro));
}

}  // namespace
