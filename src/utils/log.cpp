/*
 * Writes diagnostics to two places: a main log, opened by the first accepted spark_log call, and a
 * debug file in the temporary directory that zyl_dbg opens and closes for each line. log_mu guards
 * the main log's state, while zyl_dbg takes no lock and so can run whether or not log_mu is held.
 * Size limits and the perf, API and wire trace switches are worked out on first use and then stay
 * fixed, so later environment changes have no effect. If the main log cannot be opened, its
 * messages go to stderr.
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
#include <unistd.h>

#include "platform/files.h"

int g_debuglevel = 0;

namespace {

// ---------------------------------------------------------------------------
// Limits

log_limits g_limits;
pthread_once_t g_limits_once = PTHREAD_ONCE_INIT;

// Copies a variable only if it is non-empty and fits with its terminator; a longer one counts as
// unset rather than being cut. With the 64-byte buffer of read_limits, 63 characters is the
// longest accepted value.
bool env_setting(const char* name, char* out, size_t size) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    size_t len = strnlen(v, size);
    if (len == 0 || len >= size) return false;
    std::memcpy(out, v, len + 1);
    return true;
}

// Requires a digit as the last character, which rejects the unit suffixes log_parse_size would
// take: "10k" fails here. Values above maximum are clamped, so "5000" with a maximum of 1000 gives
// 1000.
bool parse_count(const char* text, int32_t maximum, int32_t* out) {
    if (text == nullptr) return false;
    size_t len = std::strlen(text);
    if (len == 0 || text[len - 1] < '0' || text[len - 1] > '9') return false;
    int64_t v = 0;
    if (!log_parse_size(text, 1, &v)) return false;
    if (v > maximum) v = maximum;
    *out = static_cast<int32_t>(v);
    return true;
}

// Runs once, through pthread_once in log_limits_get. Defaults go in first, so a missing or
// unparsable variable leaves its default in place. It can run while log_mu is held, so it must not
// call spark_log.
void read_limits() {
    log_limits_defaults(&g_limits);
    char buf[64];
    int64_t size = 0;
    int32_t count = 0;
    if (env_setting("ZYL_LOG_MAX_FILE_SIZE", buf, sizeof buf) &&
        log_parse_size(buf, 1048576, &size)) {
        g_limits.max_file_size = size;
    }
    if (env_setting("ZYL_LOG_MAX_FILES", buf, sizeof buf) && parse_count(buf, 1000, &count)) {
        g_limits.max_files = count;
    }
    if (env_setting("ZYL_LOG_RETENTION_DAYS", buf, sizeof buf) &&
        parse_count(buf, 36500, &count)) {
        g_limits.retention_days = count;
    }
    if (env_setting("ZYL_LOG_MAX_TOTAL_SIZE", buf, sizeof buf) &&
        log_parse_size(buf, 1048576, &size)) {
        g_limits.max_total_size = size;
    }
}

// ---------------------------------------------------------------------------
// Switches

// -1 undecided, then 0 or 1 for the life of the process.
std::atomic<int> g_perf_flag{-1};
std::atomic<int> g_apitrace_flag{-1};
std::atomic<int> g_wiretrace_flag{-1};

// Looks at the first character only: "1", "true" and "Yes" count as on, while "on", " 1" and an
// empty value count as off.
bool truthy_env(const char* name) {
    const char* v = std::getenv(name);
    if (v == nullptr) return false;
    switch (v[0]) {
        case '1': case 'T': case 't': case 'Y': case 'y': return true;
        default: return false;
    }
}

bool decide_perf() {
    // Threads racing here may each read the environment, but they store the same answer. Relaxed
    // order is enough because the flag publishes no other data.
    int f = g_perf_flag.load(std::memory_order_relaxed);
    if (f < 0) {
        f = truthy_env("SPARK_PERF_LOG") ? 1 : 0;
        g_perf_flag.store(f, std::memory_order_relaxed);
    }
    return f == 1;
}

// ---------------------------------------------------------------------------
// Main log, all under log_mu.

pthread_mutex_t log_mu = PTHREAD_MUTEX_INITIALIZER;
int log_initialised = 0;
FILE* log_file = nullptr;
char log_path[PATH_MAX];
char log_dir[PATH_MAX];
int64_t log_bytes = 0;
log_limits log_lim;

void format_time(char* out, size_t size, const char* fmt, const char* fallback) {
    time_t now = std::time(nullptr);
    struct tm tm {};
    // strftime returns 0 when the text does not fit and leaves the buffer unspecified, so the
    // fallback then overwrites it.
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
    // snprintf returns the length the full path would need, so a result of size or more means it
    // was cut and is refused.
    int n = std::snprintf(out, size, "%.*s/%s", static_cast<int>(dlen), dir, name);
    return n > 0 && static_cast<size_t>(n) < size;
}

// Call with log_mu held. The flag is set before any step that can fail, so a failed open is not
// retried and spark_log stays on stderr. Calling spark_log from here would deadlock on log_mu.
void log_open_locked() {
    log_initialised = 1;
    log_limits_get(&log_lim);
    const char* file = std::getenv("SPARK_LOG_FILE");
    const char* dir = std::getenv("SPARK_LOG_DIR");
    bool have_path = false;
    log_dir[0] = '\0';
    // A non-empty SPARK_LOG_FILE wins outright: if it is too long, no path is set and
    // SPARK_LOG_DIR is not tried instead.
    if (file != nullptr && *file != '\0') {
        size_t len = strnlen(file, sizeof log_path);
        if (len < sizeof log_path) {
            std::memcpy(log_path, file, len + 1);
            have_path = true;
        }
    } else {
        // Declared outside the inner block because dir may point into it until the path has been
        // built.
        std::string tmp;
        if (dir == nullptr || *dir == '\0') {
            try {
                tmp = zyl::platform::temp_dir();
            } catch (...) {
                return;
            }
            dir = tmp.c_str();
        }
        char name[64];
        std::snprintf(name, sizeof name, "zylodbc_%lu.log", static_cast<unsigned long>(getpid()));
        // The raw directory needs its own length check: join_path drops trailing slashes, so the
        // joined path can fit where dir itself does not.
        if (join_path(log_path, sizeof log_path, dir, name) &&
            std::strlen(dir) < sizeof log_dir) {
            std::snprintf(log_dir, sizeof log_dir, "%s", dir);
            have_path = true;
        }
    }
    if (!have_path) return;
    int fd = zyl::platform::open_append_private(log_path);
    if (fd < 0) return;
    FILE* f = fdopen(fd, "a");
    if (f == nullptr) {
        ::close(fd);
        return;
    }
    log_file = f;
    // Appending to an existing file starts the count at its present size, not at zero.
    off_t end = ::lseek(fd, 0, SEEK_END);
    log_bytes = end > 0 ? static_cast<int64_t>(end) : 0;
    bool perf = decide_perf();
    char ts[32];
    format_time(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", "?");
    // Old logs are swept by the retention task; none here.
    int swept = 0;
    int n = std::fprintf(log_file,
                         "%s [INFO] logger:init - ZYL Spark ODBC driver log opened pid=%lu "
                         "perf=%s max_file=%lld max_files=%d retention_days=%d max_total=%lld "
                         "swept=%d\n",
                         ts, static_cast<unsigned long>(getpid()), perf ? "ON" : "off",
                         static_cast<long long>(log_lim.max_file_size), log_lim.max_files,
                         log_lim.retention_days, static_cast<long long>(log_lim.max_total_size),
                         swept);
    if (n > 0) log_bytes += n;
    std::fflush(log_file);
}

}  // namespace

// ---------------------------------------------------------------------------

void log_limits_defaults(log_limits* limits) noexcept {
    if (limits == nullptr) return;
    // The size defaults are 100 MiB per file (100 * 1048576) and 10 GiB in total (10 *
    // 1073741824).
    limits->max_file_size = 104857600LL;
    limits->max_files = 100;
    limits->retention_days = 7;
    limits->max_total_size = 10737418240LL;
}

void log_limits_get(log_limits* limits) noexcept {
    pthread_once(&g_limits_once, read_limits);
    if (limits != nullptr) *limits = g_limits;
}

// Accepts digits with an optional B, K, KB, M, MB, G or GB in either case, and blanks around both
// parts. With a default unit of 1048576, "100" gives 104857600, "64 kb" gives 65536 and "5B" gives
// 5. Signs, fractions, trailing text and overflow return false and leave *out untouched.
bool log_parse_size(const char* text, int64_t default_unit, int64_t* out) noexcept {
    if (text == nullptr || out == nullptr) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int d = *p - '0';
        // Tests before multiplying, because signed overflow is undefined. The largest int64_t ends
        // in 7, so with v at 922337203685477580 a next digit of 7 passes and 8 is refused.
        if (v > (INT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    while (*p == ' ' || *p == '\t') ++p;
    int64_t unit = default_unit;
    switch (*p) {
        case 'B': case 'b': unit = 1; break;
        case 'K': case 'k': unit = 1024; break;
        case 'M': case 'm': unit = 1048576; break;
        case 'G': case 'g': unit = 1073741824; break;
        default: unit = 0; break;
    }
    // No unit letter was found, so p stays put; an unknown letter is then caught by the
    // end-of-text check below.
    if (unit == 0) {
        unit = default_unit;
    } else {
        bool bytes = (*p == 'B' || *p == 'b');
        ++p;
        if (!bytes && (*p == 'B' || *p == 'b')) ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return false;
    if (unit <= 0) return false;
    if (v > INT64_MAX / unit) return false;
    *out = v * unit;
    return true;
}

// The message goes straight to the stream, so it has no length limit. The lock spans prefix, text
// and newline to keep lines from different threads whole, and the flush hands each line over
// before the call returns.
void spark_log(int level, const char* source_file, int line, const char* format, ...) noexcept {
    if (level > SPARK_LOG_INFO_LEVEL || format == nullptr) return;
    char ts[32];
    format_time(ts, sizeof ts, "%Y-%m-%d %H:%M:%S", "?");
    pthread_mutex_lock(&log_mu);
    if (!log_initialised) log_open_locked();
    FILE* out = log_file != nullptr ? log_file : stderr;
    int n1 = std::fprintf(out, "%s [%s] %s:%d - ", ts, level_name(level), base_name(source_file),
                          line);
    va_list ap;
    va_start(ap, format);
    int n2 = std::vfprintf(out, format, ap);
    va_end(ap);
    int n3 = std::fputc('\n', out) == EOF ? 0 : 1;
    std::fflush(out);
    if (log_file != nullptr) {
        if (n1 > 0) log_bytes += n1;
        if (n2 > 0) log_bytes += n2;
        log_bytes += n3;
    }
    pthread_mutex_unlock(&log_mu);
}

int zyl_dbg(const char* format, ...) noexcept {
    if (format == nullptr) return 0;
    char msg[1280];
    va_list ap;
    va_start(ap, format);
    // Longer messages are cut to 1279 characters; a negative result is a formatting error and is
    // returned to the caller.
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
    // snprintf reports the uncut length, which would make the write read past the buffer.
    if (static_cast<size_t>(len) >= sizeof line) len = static_cast<int>(sizeof line) - 1;
    try {
        std::string path = zyl::platform::temp_path("zylodbc_debug.log");
        int fd = zyl::platform::open_append_private(path.c_str());
        if (fd < 0) return 0;
        ssize_t w = ::write(fd, line, static_cast<size_t>(len));
        (void)w;
        ::close(fd);
    } catch (...) {
        // A line that cannot be appended is dropped.
    }
    return 0;
}

bool spark_perf_enabled() noexcept { return decide_perf(); }

int64_t spark_perf_now_us() noexcept {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    // Whole microseconds, rounded down: 2 s and 500000999 ns give 2500000. The monotonic clock has
    // an arbitrary start, so only differences between two calls mean anything.
    return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

bool zyl_apitrace_enabled() noexcept {
    int f = g_apitrace_flag.load(std::memory_order_relaxed);
    if (f >= 0) return f == 1;
    bool on = truthy_env("ZYL_APITRACE");
    // The marker file is consulted whenever the variable does not switch tracing on, so
    // ZYL_APITRACE=0 does not override an existing marker.
    if (!on) {
        try {
            on = zyl::platform::regular_file_exists(
                zyl::platform::temp_path("zylodbc_apitrace.on").c_str());
        } catch (...) {
            on = false;
        }
    }
    // Stored before the notice is written, so later calls return early and skip the file check.
    g_apitrace_flag.store(on ? 1 : 0, std::memory_order_relaxed);
    if (on) {
        zyl_dbg("API tracing ENABLED (per-row SQLFetch/SQLGetData/SQLBindCol logging) — expect a "
                "large log and slow fetches");
    }
    return on;
}

namespace {
thread_local bool t_withhold_server_text = false;
}  // namespace

// Sets the flag for the calling thread only and returns the previous value, which lets nested
// callers restore it. The log functions here do not consult it; code that logs server text has to
// ask spark_log_server_text_withheld.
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
