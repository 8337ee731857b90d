/*
 * Two logs are written here in different ways. The main log keeps one open descriptor and its byte
 * count under log_mu, while the debug trace holds no descriptor and hands each line to
 * log_append_shared. The first line accepted by spark_log reads the limits, chooses the path, runs
 * the once-per-process sweep and opens the file; after every line the byte count decides whether
 * the file is rotated. The perf, API and wire trace switches are looked up on first use and then
 * cached in atomics.
 */
#include "utils/log.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/crash_report.h"
#include "platform/files.h"
#include "utils/log_rotate.h"

int g_debuglevel = 0;

namespace {

// ---------------------------------------------------------------------------
// Switches

// -1 undecided, then 0 or 1 for the life of the process.
std::atomic<int> g_perf_flag{-1};
std::atomic<int> g_apitrace_flag{-1};
std::atomic<int> g_wiretrace_flag{-1};

// Only the first character counts: "true", "Yes" and "10" switch on, while "on", "0" and an empty
// value do not.
bool truthy_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    switch (v[0]) {
        case '1': case 'T': case 't': case 'Y': case 'y': return true;
        default: return false;
    }
}

// Relaxed order is enough because the flag guards no other data. Two threads that both find -1
// each read the variable and store their answer, which does no harm while the environment stays
// the same.
bool decide_perf() {
    int f = g_perf_flag.load(std::memory_order_relaxed);
    if (f < 0) {
        f = truthy_env("SPARK_PERF_LOG") ? 1 : 0;
        g_perf_flag.store(f, std::memory_order_relaxed);
    }
    return f == 1;
}

// ---------------------------------------------------------------------------
// Housekeeping: the sweep of the driver's log directories, once per process,
// before the first line of either log. It covers the main log's directory
// (none when the path came from "SPARK_LOG_FILE") and the debug trace's.

pthread_once_t g_housekeeping_once = PTHREAD_ONCE_INIT;
// Number of files deleted from the main log's directory, for the opening line. It is written only
// inside the once routine, so a reader that has passed pthread_once needs no lock. It stays 0 when
// that directory is not swept.
int g_swept_main = 0;

std::string trace_path() { return zyl::platform::temp_path("zylodbc_debug.log"); }

// The directory swept for old main logs, or "" when there is none.
std::string main_log_dir() {
    const char* file = std::getenv("SPARK_LOG_FILE");
    if (file != nullptr && *file != '\0') return std::string();
    const char* dir = std::getenv("SPARK_LOG_DIR");
    // Trailing slashes are dropped below, but a lone "/" stays: "/var/log//" becomes "/var/log".
    std::string d = (dir != nullptr && *dir != '\0') ? std::string(dir) : zyl::platform::temp_dir();
    while (d.size() > 1 && d.back() == '/') d.pop_back();
    return d;
}

// Must not log anything itself. log_open_locked arrives here holding log_mu, which is not
// recursive, and a trace line would enter the same pthread_once again.
void housekeeping() {
    try {
        log_limits lim;
        log_limits_get(&lim);
        const unsigned long me = static_cast<unsigned long>(getpid());
        std::string main_dir = main_log_dir();
        std::string trace_dir = zyl::platform::temp_dir();
        if (!main_dir.empty() && main_dir.size() < PATH_MAX) g_swept_main = log_sweep_dir(main_dir.c_str(), me, &lim);
        // When both logs live in the same directory one sweep covers them. The count of this
        // second sweep is not kept.
        if (trace_dir != main_dir && trace_dir.size() < PATH_MAX) log_sweep_dir(trace_dir.c_str(), me, &lim);
    } catch (...) {
        // Out of memory: no sweep this time.
    }
}

int housekeeping_once() {
    pthread_once(&g_housekeeping_once, housekeeping);
    return g_swept_main;
}

// ---------------------------------------------------------------------------
// Main log, all under log_mu.

pthread_mutex_t log_mu = PTHREAD_MUTEX_INITIALIZER;
// Set at the first attempt to open, whether or not it succeeds. After a failed attempt log_fd
// stays -1 and the lines go to standard error.
int log_initialised = 0;
int log_fd = -1;
char log_path[PATH_MAX];
// Empty when the path came from "SPARK_LOG_FILE". Rotation then takes the directory from log_path
// for its lock and does not sweep it.
char log_dir[PATH_MAX];
// The file's length when it was opened plus what this process has written since. Appends by other
// processes are not seen until the file is opened again.
int64_t log_bytes = 0;
log_limits log_lim;
int64_t log_retry_after = 0;  // seconds since 1970

// strftime returns 0 when the text does not fit and leaves the buffer undefined, so the fallback
// then overwrites it.
void format_time(char* out, size_t size, const char* fmt, const char* fallback) {
    time_t now = std::time(nullptr);
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr || std::strftime(out, size, fmt, &tm) == 0) {
        std::snprintf(out, size, "%s", fallback);
    }
}

const char* level_name(int level) {
    switch (level) {
        case 1: return "WARN";
        case 2: return "INFO";
        default: return "ERROR";
    }
}

const char* base_name(const char* path) {
    if (path == nullptr) return "?";
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Builds "<dir>/<name>" into out; false when it does not fit.
bool join_path(char* out, size_t size, const char* dir, const char* name) {
    size_t dlen = std::strlen(dir);
    while (dlen > 1 && dir[dlen - 1] == '/') --dlen;
    // snprintf returns the length it needed, so n equal to size or above means the path was cut.
    // "/tmp//" and "a.log" give "/tmp/a.log".
    int n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(dlen), dir, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// One whole line to the log file, or to standard error when there is none.
// A single write, so lines of processes sharing one "SPARK_LOG_FILE" never
// interleave.
void emit_locked(const char* line, size_t len) {
    if (log_fd >= 0) {
        zyl::platform::write_all(log_fd, line, len);
        log_bytes += static_cast<int64_t>(len);
    } else {
        zyl::platform::write_all(2, line, len);
    }
}

// Writes a line formatted from a printf format into a stack buffer, or a
// heap one when it is longer.
void emit_formatted_locked(const char* format, ...) __attribute__((format(printf, 1, 2)));
void emit_formatted_locked(const char* format, ...) {
    char buf[1536];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n <= 0) return;
    if (static_cast<size_t>(n) >= sizeof buf) n = static_cast<int>(sizeof buf) - 1;
    emit_locked(buf, static_cast<size_t>(n));
}

bool open_log_fd_locked() {
    int fd = zyl::platform::open_append_private(log_path);
    if (fd < 0) return false;
    log_fd = fd;
    // An existing file may already hold lines, so the count starts at its end and not at zero.
    off_t end = ::lseek(fd, 0, SEEK_END);
    log_bytes = end > 0 ? static_cast<int64_t>(end) : 0;
    return true;
}

// Runs once, from the first accepted spark_log call. The sweep comes before the open, and the
// opening line is written before the caller's own line.
void log_open_locked() {
    log_initialised = 1;
    log_limits_get(&log_lim);
    const char* file = std::getenv("SPARK_LOG_FILE");
    bool have_path = false;
    log_dir[0] = '\0';
    try {
        if (file != nullptr && *file != '\0') {
            // A path that does not fit is not used at all, since a shortened one would name a
            // different file.
            size_t len = strnlen(file, sizeof log_path);
            if (len < sizeof log_path) {
                std::memcpy(log_path, file, len + 1);
                have_path = true;
            }
        } else {
            std::string dir = main_log_dir();
            char name[64];
            // The process id gives each process its own file in a shared directory, and the sweep
            // recognises files by this name.
            std::snprintf(name, sizeof name, "zylodbc_%lu.log", static_cast<unsigned long>(getpid()));
            if (join_path(log_path, sizeof log_path, dir.c_str(), name) && dir.size() < sizeof log_dir) {
                std::snprintf(log_dir, sizeof log_dir, "%s", dir.c_str());
                have_path = true;
            }
        }
    } catch (...) {
        have_path = false;
    }
    int swept = housekeeping_once();
    if (!have_path || !open_log_fd_locked()) return;
    bool perf = decide_perf();
    char ts[32];
    format_time(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", "?");
    emit_formatted_locked("%s [INFO] logger:init - ZYL Spark ODBC driver log opened pid=%lu "
                          "perf=%s max_file=%lld max_files=%d retention_days=%d max_total=%lld "
                          "swept=%d\n",
                          ts, static_cast<unsigned long>(getpid()), perf ? "ON" : "off",
                          static_cast<long long>(log_lim.max_file_size), log_lim.max_files,
                          log_lim.retention_days, static_cast<long long>(log_lim.max_total_size),
                          log_dir[0] != '\0' ? swept : 0);
    const char* fallbacks = log_limits_fallbacks();
    if (*fallbacks != '\0') {
        emit_formatted_locked("%s [WARN] logger:init - log limit settings not used, their defaults apply: %s\n", ts,
                              fallbacks);
    }
}

// True when the open log file is no longer the file at log_path (another
// process sharing the path rotated it, or a sweep deleted it).
bool log_file_replaced_locked() {
    struct stat open_st {}, path_st {};
    // fstat describes the file behind the descriptor, lstat what the path names now. After another
    // process renames the log and starts a new one, the descriptor still leads to the renamed file
    // and the inodes differ. A failing call counts as replaced, so the path is opened again.
    if (::fstat(log_fd, &open_st) != 0) return true;
    if (open_st.st_nlink == 0) return true;
    if (::lstat(log_path, &path_st) != 0) return true;
    return open_st.st_dev != path_st.st_dev || open_st.st_ino != path_st.st_ino;
}

// Called after a line is written, so a file can pass the limit by that line. A limit of 0 or less
// turns rotation off.
void spark_log_rotate_locked() {
    if (log_fd < 0 || log_lim.max_file_size <= 0 || log_bytes < log_lim.max_file_size) return;
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    if (now < log_retry_after) return;
    std::string dir;
    try {
        dir = log_dir[0] != '\0' ? std::string(log_dir) : log_dir_of(log_path);
    } catch (...) {
        return;
    }
    int token = log_lock(dir.c_str(), 2000);
    // -1 means the lock was still held by someone else after two seconds; logging goes on in the
    // same file and the next try waits five seconds. With -2 no lock could be made and rotation
    // proceeds without one.
    if (token == -1) {
        log_retry_after = now + 5;
        return;
    }
    // A file that someone else already moved away is not rotated again: the
    // path is simply opened afresh.
    bool replaced = log_file_replaced_locked();
    ::close(log_fd);
    // Cleared before the reopen, so that if the reopen fails, later lines go to standard error and
    // not to a closed descriptor.
    log_fd = -1;
    bool rotated = false;
    if (!replaced) {
        rotated = log_rotate_files(log_path, log_lim.max_files) == 0;
        if (rotated && log_dir[0] != '\0') {
            // The directory lock is still held, so the variant that takes no lock is needed.
            // log_sweep_dir would open the lock file a second time and wait for this very lock
            // until its timeout.
            log_sweep_dir_locked(log_dir, static_cast<unsigned long>(getpid()), &log_lim);
        }
    }
    log_unlock(token);
    if (!open_log_fd_locked()) return;
    // The old file could not be moved and is still over the limit. Without this pause each further
    // line would close, lock and try again.
    if (!replaced && !rotated) {
        log_retry_after = now + 30;
        return;
    }
    // When someone else moved the file, this process writes no rotation note.
    if (!rotated) return;
    char ts[32];
    format_time(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", "?");
    char backup[PATH_MAX];
    log_backup_name(log_path, 1, backup, sizeof backup);
    emit_formatted_locked("%s [INFO] logger:rotate - log rotated at %lld bytes; earlier lines are in %s\n", ts,
                          static_cast<long long>(log_lim.max_file_size), backup);
}

}  // namespace

// ---------------------------------------------------------------------------

void spark_log(int level, const char* source_file, int line, const char* format, ...) noexcept {
    // Negative levels pass this test and are labelled ERROR by level_name.
    if (level > SPARK_LOG_INFO_LEVEL || format == nullptr) return;
    char ts[32];
    format_time(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", "?");
    char buf[2048];
    int prefix = std::snprintf(buf, sizeof buf, "%s [%s] %s:%d - ", ts, level_name(level), base_name(source_file),
                               line);
    if (prefix < 0) return;
    // Leaves room for the line feed even when the prefix alone fills the buffer.
    if (static_cast<size_t>(prefix) >= sizeof buf - 2) prefix = static_cast<int>(sizeof buf) - 2;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(buf + prefix, sizeof buf - static_cast<size_t>(prefix), format, ap);
    va_end(ap);
    char* text = buf;
    std::string big;
    size_t len = static_cast<size_t>(prefix);
    // With a prefix of 60 characters, a message of up to 1986 stays on the stack, and one of 1987
    // goes to the heap. A negative n leaves only the prefix in the line.
    if (n > 0 && static_cast<size_t>(prefix) + static_cast<size_t>(n) + 1 < sizeof buf) {
        len += static_cast<size_t>(n);
    } else if (n > 0) {
        // The message is written whole: a longer line is formatted on the heap
        // (when that fails, the line is cut to the stack buffer).
        try {
            big.assign(buf, static_cast<size_t>(prefix));
            big.resize(static_cast<size_t>(prefix) + static_cast<size_t>(n) + 2);
            std::vsnprintf(big.data() + prefix, static_cast<size_t>(n) + 1, format, ap2);
            text = big.data();
            len += static_cast<size_t>(n);
        } catch (...) {
            len = sizeof buf - 2;
        }
    }
    va_end(ap2);
    text[len++] = '\n';
    // Formatting is finished by now, so the mutex covers only opening, writing and rotating.
    pthread_mutex_lock(&log_mu);
    if (!log_initialised) log_open_locked();
    emit_locked(text, len);
    spark_log_rotate_locked();
    pthread_mutex_unlock(&log_mu);
}

int zyl_dbg(const char* format, ...) noexcept {
    if (format == nullptr) return 0;
    char msg[1280];
    va_list ap;
    va_start(ap, format);
    // The message is cut to 1279 characters here. The return value is used only to detect a
    // formatting error.
    int n = std::vsnprintf(msg, sizeof msg, format, ap);
    va_end(ap);
    if (n < 0) return n;
    char ts[16];
    format_time(ts, sizeof ts, "%H:%M:%S", "");
    char line[1536];
    int len = std::snprintf(line, sizeof line, "[%s pid=%lu tid=%lu] %s\r\n", ts,
                            static_cast<unsigned long>(getpid()),
                            static_cast<unsigned long>(gettid()), msg);
    if (len <= 0) return len;
    if (static_cast<size_t>(len) >= sizeof line) {
        // Cut lines keep their line ending.
        len = static_cast<int>(sizeof line) - 1;
        line[len - 2] = '\r';
        line[len - 1] = '\n';
    }
    try {
        std::string path = trace_path();
        if (path.size() >= PATH_MAX) return 0;
        log_limits lim;
        log_limits_get(&lim);
        housekeeping_once();
        struct stat st {};
        // On success st identifies the file that was opened, and the crash reporter is given that
        // device and inode along with the path.
        if (log_append_shared(path.c_str(), line, static_cast<size_t>(len), &lim, 0, &st)) {
            zyl::platform::crash_report_trace_seen(path.c_str(), st.st_dev, st.st_ino);
        }
    } catch (...) {
        // A line that cannot be appended is dropped.
    }
    return 0;
}

// Writes the text as it is, with no time or process id in front. The limits are passed on, so this
// line too can start a rotation.
void zyl_dbg_hard(const char* text) noexcept {
    if (text == nullptr) return;
    try {
        std::string path = trace_path();
        if (path.size() >= PATH_MAX) return;
        std::string line(text);
        line += "\r\n";
        log_limits lim;
        log_limits_get(&lim);
        housekeeping_once();
        log_append_shared(path.c_str(), line.data(), line.size(), &lim, LOG_APPEND_FLUSH);
    } catch (...) {
        // A line that cannot be appended is dropped.
    }
}

bool spark_perf_enabled() noexcept { return decide_perf(); }

int64_t spark_perf_now_us() noexcept {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // 5 s and 250000 ns give 5000250. The clock has no fixed calendar origin, so only differences
    // between two readings mean anything.
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool zyl_apitrace_enabled() noexcept {
    int f = g_apitrace_flag.load(std::memory_order_relaxed);
    if (f >= 0) return f == 1;
    bool on = truthy_env("ZYL_APITRACE");
    if (!on) {
        try {
            // The marker file is looked for only when the variable does not switch tracing on, so
            // a variable set to "0" does not override an existing file. The answer is cached, and
            // a file created later has no effect.
            on = zyl::platform::regular_file_exists(
                zyl::platform::temp_path("zylodbc_apitrace.on").c_str());
        } catch (...) {
            on = false;
        }
    }
    // Stored before the notice is written. Threads that decide at the same moment can each write
    // one.
    g_apitrace_flag.store(on ? 1 : 0, std::memory_order_relaxed);
    if (on) {
        zyl_dbg("API tracing ENABLED (per-row SQLFetch/SQLGetData/SQLBindCol logging) — expect a "
                "large log and slow fetches");
    }
    return on;
}

namespace {
// Per thread, so a statement on one connection's thread does not change what other threads log.
thread_local bool t_withhold_server_text = false;
}  // namespace

// A caller keeps the returned value and passes it back when done, so nested uses do not switch the
// setting off too early.
bool spark_log_withhold_server_text(bool on) noexcept {
    const bool was = t_withhold_server_text;
    t_withhold_server_text = on;
    return was;
}

bool spark_log_server_text_withheld() noexcept { return t_withhold_server_text; }

bool zyl_wiretrace_enabled() noexcept {
    int f = g_wiretrace_flag.load(std::memory_order_relaxed);
    if (f < 0) {
        f = truthy_env("ZYL_WIRETRACE") ? 1 : 0;
        g_wiretrace_flag.store(f, std::memory_order_relaxed);
    }
    return f == 1;
}
