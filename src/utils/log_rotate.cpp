/*
 * Log files are kept within limits on size, number, age and total space. The limits are read once
 * per process from the environment or odbcinst.ini. An append that brings the shared file to its
 * limit starts a rotation, which renames the file into a numbered chain of backups, and a sweep
 * deletes old files picked out by their names. Rotation and sweep are meant to run under a lock
 * file in the log's directory, which works across processes; functions ending in _locked expect
 * the caller to have dealt with that lock already.
 */
#include "utils/log_rotate.h"

#include <odbcinst.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/files.h"

namespace {

constexpr const char* kDriverSection = "ZYL Spark ODBC Driver";
// The name shares the logs' prefix, but classify finds no digit after it and returns
// LOG_FILE_OTHER, so a sweep leaves the lock file alone.
constexpr const char* kLockName = "zylodbc_log_rotate.lock";

// ---------------------------------------------------------------------------
// Limits

log_limits g_limits;
pthread_once_t g_limits_once = PTHREAD_ONCE_INIT;
// The settings that were refused, as name='value' separated by spaces. Written only inside the
// once routine, so it can be read without a lock afterwards.
char g_fallbacks[512];

void note_fallback(const char* name, const char* value) {
    size_t used = std::strlen(g_fallbacks);
    // Once the buffer is full, further entries are left out.
    if (used >= sizeof g_fallbacks - 1) return;
    std::snprintf(g_fallbacks + used, sizeof g_fallbacks - used, "%s%s='%.63s'", used ? " " : "", name,
                  value);
}

// The text of one setting: the environment variable when it holds 1 to 63
// characters, else the driver's odbcinst.ini value when it holds 1 to 63.
// *source receives the name of the setting used.
bool read_setting(const char* env, const char* ini, char* out, size_t size, const char** source) {
    // An empty variable counts as unset and leads on to the ini value, as does one that is too
    // long.
    const char* v = std::getenv(env);
    if (v != nullptr && *v != '\0') {
        size_t len = strnlen(v, size);
        if (len < size) {
            std::memcpy(out, v, len + 1);
            *source = env;
            return true;
        }
        note_fallback(env, "(64 characters or more)");
    }
    char value[256] = "";
    int n = SQLGetPrivateProfileString(kDriverSection, ini, "", value, static_cast<int>(sizeof value),
                                       "ODBCINST.INI");
    // The result is measured again within the buffer, so an error or an odd return value cannot
    // lead past its end.
    size_t len = n > 0 ? strnlen(value, sizeof value) : 0;
    if (len == 0) return false;
    if (len >= size) {
        note_fallback(ini, "(64 characters or more)");
        return false;
    }
    std::memcpy(out, value, len + 1);
    *source = ini;
    return true;
}

bool parse_count(const char* text, int32_t maximum, int32_t* out) {
    if (text == nullptr) return false;
    size_t len = std::strlen(text);
    // The last character must be a digit, which refuses the unit suffixes that log_parse_size
    // would accept: "5" passes, "5K" does not.
    if (len == 0 || text[len - 1] < '0' || text[len - 1] > '9') return false;
    int64_t v = 0;
    if (!log_parse_size(text, 1, &v)) return false;
    // A value above the maximum is capped, not refused: 5000 files become 1000.
    if (v > maximum) v = maximum;
    *out = static_cast<int32_t>(v);
    return true;
}

// Runs once through pthread_once. The defaults go in first, and a setting replaces its default
// only when it parses. A variable that was read but does not parse leaves the default in place;
// the ini value is not tried in its stead.
void read_limits() {
    log_limits_defaults(&g_limits);
    g_fallbacks[0] = '\0';
    char buf[64];
    const char* source = "";
    int64_t size = 0;
    int32_t count = 0;
    if (read_setting("ZYL_LOG_MAX_FILE_SIZE", "LogMaxFileSize", buf, sizeof buf, &source)) {
        // A number without a unit is taken as megabytes: "50" gives 52428800 bytes.
        if (log_parse_size(buf, 1048576, &size)) g_limits.max_file_size = size;
        else note_fallback(source, buf);
    }
    if (read_setting("ZYL_LOG_MAX_FILES", "LogMaxFiles", buf, sizeof buf, &source)) {
        if (parse_count(buf, 1000, &count)) g_limits.max_files = count;
        else note_fallback(source, buf);
    }
    if (read_setting("ZYL_LOG_RETENTION_DAYS", "LogRetentionDays", buf, sizeof buf, &source)) {
        if (parse_count(buf, 36500, &count)) g_limits.retention_days = count;
        else note_fallback(source, buf);
    }
    if (read_setting("ZYL_LOG_MAX_TOTAL_SIZE", "LogMaxTotalSize", buf, sizeof buf, &source)) {
        if (log_parse_size(buf, 1048576, &size)) g_limits.max_total_size = size;
        else note_fallback(source, buf);
    }
}

// ---------------------------------------------------------------------------
// Files

int64_t monotonic_ms() {
    struct timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

// True when path names a regular file of this user (a symbolic link is not).
bool own_regular_file(const char* path, struct stat* st = nullptr) {
    struct stat s {};
    if (::lstat(path, &s) != 0) return false;
    // Filled whenever lstat succeeds, even when the result is then false.
    if (st != nullptr) *st = s;
    return S_ISREG(s.st_mode) && s.st_uid == ::geteuid();
}

// True when nothing is at path, or this user's regular file.
bool free_or_own(const char* path) {
    struct stat s {};
    // Only a missing file counts as free. Other errors, such as a denied search of the directory,
    // count as taken.
    if (::lstat(path, &s) != 0) return errno == ENOENT;
    return S_ISREG(s.st_mode) && s.st_uid == ::geteuid();
}

bool remove_own(const char* path) { return own_regular_file(path) && ::unlink(path) == 0; }

// Renames from to to when from is this user's file and to is free or ours.
bool rename_own(const char* from, const char* to) {
    // rename silently replaces an existing target, so the target is checked as well as the source.
    return own_regular_file(from) && free_or_own(to) && ::rename(from, to) == 0;
}

const char* file_part(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

void local_hms(int* h, int* m, int* s) {
    time_t now = std::time(nullptr);
    struct tm tm {};
    if (localtime_r(&now, &tm) == nullptr) {
        *h = *m = *s = 0;
        return;
    }
    *h = tm.tm_hour;
    *m = tm.tm_min;
    *s = tm.tm_sec;
}

// Shared rotation back-off (monotonic milliseconds).
std::atomic<int64_t> g_shared_retry_after{0};

// Called after an append has reached the limit, with the file already closed again.
void rotate_shared(const char* path, const log_limits* limits) {
    if (monotonic_ms() < g_shared_retry_after.load(std::memory_order_relaxed)) return;
    std::string dir = log_dir_of(path);
    // A timeout of 0 means a single try, so a thread that writes a trace line does not wait for
    // another's rotation.
    int token = log_lock(dir.c_str(), 0);
    if (token == -1) return;  // another process or thread is rotating
    struct stat st {};
    // The size is checked again under the lock. Another process may have rotated since the append,
    // and the path then names a new, small file that must not be moved.
    if (own_regular_file(path, &st) && st.st_size >= limits->max_file_size) {
        if (log_rotate_files(path, limits->max_files) != 0) {
            // The file stays over the limit after a failed rotation, so without this pause each
            // following line would try again.
            g_shared_retry_after.store(monotonic_ms() + 30000, std::memory_order_relaxed);
        } else {
            char backup[PATH_MAX];
            log_backup_name(path, 1, backup, sizeof backup);
            int h, m, s;
            local_hms(&h, &m, &s);
            char line[1184];
            int n = std::snprintf(line, sizeof line,
                                  "[%02d:%02d:%02d pid=%lu] log rotated at %lld bytes; earlier lines are in %s "
                                  "(keeping %d older files)\r\n",
                                  h, m, s, static_cast<unsigned long>(::getpid()),
                                  static_cast<long long>(limits->max_file_size), file_part(backup),
                                  limits->max_files);
            if (n > 0 && static_cast<size_t>(n) < sizeof line) {
                // The null limits and LOG_APPEND_NO_ROTATE both keep this append from calling
                // rotate_shared again.
                log_append_shared(path, line, static_cast<size_t>(n), nullptr, LOG_APPEND_NO_ROTATE);
            }
            if (limits->retention_days > 0 || limits->max_total_size > 0) {
                log_sweep_dir_locked(dir.c_str(), static_cast<unsigned long>(::getpid()), limits);
            }
        }
    }
    log_unlock(token);
}

// Digits of name from *p up to a non-digit; false when there are none or
// the value passes 4294967295 (a value above 429496729 before a further
// digit).
bool read_number(const char*& p, unsigned long* out) {
    if (*p < '0' || *p > '9') return false;
    unsigned long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        // Checked before the multiplication, so v * 10 cannot overflow where unsigned long has 32
        // bits. "4294967295" is accepted; "4294967296" is refused by the test after the addition.
        if (v > 429496729UL) return false;
        v = v * 10 + static_cast<unsigned long>(*p - '0');
        if (v > 4294967295UL) return false;
    }
    *out = v;
    return true;
}

// One file the sweep may delete. The name is copied because the entry returned by readdir may be
// overwritten by the next call.
struct candidate {
    char name[260];
    size_t base_len;  // the name's part before the backup number
    unsigned long number;  // backup number; 0 for a live log
    int64_t size;
    int64_t mtime;    // seconds since 1970
    int64_t age_key;  // nanoseconds since 1970, never newer than a lower-numbered backup's
};

}  // namespace

// ---------------------------------------------------------------------------

void log_limits_defaults(log_limits* limits) noexcept {
    if (limits == nullptr) return;
    limits->max_file_size = 104857600LL;
    limits->max_files = 100;
    limits->retention_days = 7;
    limits->max_total_size = 10737418240LL;
}

// The caller gets a copy. Changes to the environment after the first call are not noticed.
void log_limits_get(log_limits* limits) noexcept {
    pthread_once(&g_limits_once, read_limits);
    if (limits != nullptr) *limits = g_limits;
}

const char* log_limits_fallbacks() noexcept {
    pthread_once(&g_limits_once, read_limits);
    return g_fallbacks;
}

// Accepts a number with an optional unit B, K, M or G in either case, with blanks around both.
// *out is left unchanged when the text is refused.
bool log_parse_size(const char* text, int64_t default_unit, int64_t* out) noexcept {
    if (text == nullptr || out == nullptr) return false;
    const char* p = text;
    while (*p == ' ' || *p == '\t') ++p;
    if (*p < '0' || *p > '9') return false;
    int64_t v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        int d = *p - '0';
        // Tests before multiplying that v * 10 + d still fits, because signed overflow is
        // undefined.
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
        // 0 marks that no unit letter was found, so p is not moved and the default unit applies.
        default: unit = 0; break;
    }
    if (unit == 0) {
        unit = default_unit;
    } else {
        bool bytes = (*p == 'B' || *p == 'b');
        ++p;
        // A B may follow K, M or G, so "10K" and "10KB" both give 10240, while "10BB" is refused
        // for the letter left over.
        if (!bytes && (*p == 'B' || *p == 'b')) ++p;
    }
    while (*p == ' ' || *p == '\t') ++p;
    if (*p != '\0') return false;
    if (unit <= 0) return false;
    if (v > INT64_MAX / unit) return false;
    *out = v * unit;
    return true;
}

// The number goes before a ".log" ending, whose case is kept: "a.log" with 3 gives "a.3.log", and
// "trace" gives "trace.3". The result is snprintf's, so a value of size or more means the name was
// cut.
int log_backup_name(const char* path, int n, char* buffer, size_t size) noexcept {
    if (path == nullptr || buffer == nullptr || size == 0) return -1;
    size_t len = std::strlen(path);
    if (len > 4 && strncasecmp(path + len - 4, ".log", 4) == 0) {
        return std::snprintf(buffer, size, "%.*s.%d%s", static_cast<int>(len - 4), path, n, path + len - 4);
    }
    return std::snprintf(buffer, size, "%s.%d", path, n);
}

int log_rotate_files(const char* path, int max_files) noexcept {
    if (path == nullptr || *path == '\0') return -1;
    // With no backups allowed the live file is simply deleted.
    if (max_files <= 0) return remove_own(path) ? 0 : -1;
    char b0[PATH_MAX];
    int len = log_backup_name(path, 0, b0, sizeof b0);
    // Every backup name must fit, or the chain cannot be kept.
    if (len < 0 || static_cast<size_t>(len) + 4 >= sizeof b0) return -1;
    // The live file first moves aside under number 0. If that fails nothing else has been touched,
    // and the existing backups keep their numbers.
    if (!rename_own(path, b0)) return -1;
    const int n = std::min(max_files, 1000) - 1;
    char from[PATH_MAX], to[PATH_MAX];
    log_backup_name(path, n + 1, to, sizeof to);
    // The highest number is removed to make room. With max_files 3, n is 2: backup 3 goes, 2
    // becomes 3, 1 becomes 2, and last 0 becomes 1.
    remove_own(to);
    // Runs from the highest number down so that each target has already been vacated. A missing
    // number makes its rename fail, and the loop goes on.
    for (int k = n; k >= 1; --k) {
        log_backup_name(path, k, from, sizeof from);
        log_backup_name(path, k + 1, to, sizeof to);
        rename_own(from, to);
    }
    log_backup_name(path, 1, to, sizeof to);
    rename_own(b0, to);
    return 0;
}

// Returns the descriptor that holds the lock, -1 when someone else still holds it after the
// timeout, or -2 when no lock can be made there. Callers here give up on -1 but carry on without a
// lock on -2.
int log_lock(const char* directory, int timeout_ms) noexcept {
    if (directory == nullptr || *directory == '\0') return -2;
    char path[PATH_MAX];
    size_t dlen = std::strlen(directory);
    while (dlen > 1 && directory[dlen - 1] == '/') --dlen;
    int n = std::snprintf(path, sizeof path, "%.*s/%s", static_cast<int>(dlen), directory, kLockName);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof path) return -2;
    // O_NOFOLLOW refuses a symbolic link at this name. O_CLOEXEC keeps a program started through
    // exec from inheriting the descriptor, and with it the lock.
    int fd = ::open(path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -2;
    }
    const int64_t deadline = monotonic_ms() + (timeout_ms > 0 ? timeout_ms : 0);
    for (;;) {
        // flock has no timeout of its own, so it is tried without blocking every 2 ms. The
        // deadline is tested after the attempt, so a timeout of 0 still gets one.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return fd;
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(fd);
            return -2;
        }
        if (monotonic_ms() >= deadline) break;
        struct timespec pause {0, 2000000};
        nanosleep(&pause, nullptr);
    }
    ::close(fd);
    return -1;
}

void log_unlock(int token) noexcept {
    // The negative results of log_lock can be passed in and do nothing. The lock file itself
    // stays, since deleting it could let two processes lock different files of the same name.
    if (token < 0) return;
    ::flock(token, LOCK_UN);
    ::close(token);
}

bool log_append_shared(const char* path, const char* bytes, size_t length, const log_limits* limits,
                       int flags, struct stat* opened) noexcept {
    if (path == nullptr || bytes == nullptr) return false;
    struct stat st {};
    int fd = zyl::platform::open_append_private(path, &st);
    if (fd < 0) return false;
    // The size found at opening, before this write. With a limit of 1000, a size of 950 and a line
    // of 60 bytes the sum is 1010, so the line goes into the old file and rotation follows.
    const int64_t end = static_cast<int64_t>(st.st_size);
    if (opened != nullptr) *opened = st;
    const size_t done = zyl::platform::write_all(fd, bytes, length) ? length : 0;
    if ((flags & LOG_APPEND_FLUSH) != 0) ::fdatasync(fd);
    ::close(fd);
    if (limits != nullptr && (flags & LOG_APPEND_NO_ROTATE) == 0 && limits->max_file_size > 0 &&
        end + static_cast<int64_t>(done) >= limits->max_file_size) {
        rotate_shared(path, limits);
    }
    return true;
}

namespace {

// The classification, with the backup number and where it starts.
log_file_kind classify(const char* name, unsigned long* pid, unsigned long* number, size_t* base_len) {
    *number = 0;
    if (name == nullptr || std::strncmp(name, "zylodbc_", 8) != 0) return LOG_FILE_OTHER;
    const char* p = name + 8;
    if (std::strcmp(p, "debug.log") == 0) return LOG_FILE_DEBUG;
    unsigned long first = 0, second = 0;
    if (std::strncmp(p, "debug.", 6) == 0) {
        // Stops on the dot, so that base_len covers "zylodbc_debug".
        p += 5;
        *base_len = static_cast<size_t>(p - name);
        ++p;
        if (!read_number(p, &second)) return LOG_FILE_OTHER;
        *number = second;
        return std::strcmp(p, ".log") == 0 ? LOG_FILE_DEBUG_BACKUP : LOG_FILE_OTHER;
    }
    if (!read_number(p, &first)) return LOG_FILE_OTHER;
    if (pid != nullptr) *pid = first;
    *base_len = static_cast<size_t>(p - name);
    if (std::strcmp(p, ".log") == 0) return LOG_FILE_MAIN;
    if (*p != '.') return LOG_FILE_OTHER;
    ++p;
    if (!read_number(p, &second)) return LOG_FILE_OTHER;
    *number = second;
    return std::strcmp(p, ".log") == 0 ? LOG_FILE_MAIN_BACKUP : LOG_FILE_OTHER;
}

}  // namespace

log_file_kind log_classify_name(const char* name, unsigned long* pid) noexcept {
    unsigned long number = 0;
    size_t base_len = 0;
    return classify(name, pid, &number, &base_len);
}

// Returns the number of files deleted. It first collects and sorts the candidates, then deletes
// from the oldest on while a limit is exceeded.
int log_sweep_dir_locked(const char* directory, unsigned long own_pid, const log_limits* limits) noexcept {
    if (directory == nullptr || *directory == '\0' || limits == nullptr) return 0;
    if (limits->retention_days <= 0 && limits->max_total_size <= 0) return 0;
    int dfd = ::open(directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd < 0) return 0;
    // From here the stream owns dfd, and closedir closes it. The later fstatat and unlinkat calls
    // use dfd, so they act on this directory even if its path is renamed meanwhile.
    DIR* d = fdopendir(dfd);
    if (d == nullptr) {
        ::close(dfd);
        return 0;
    }
    std::vector<candidate> cands;
    int64_t total = 0;
    const uid_t me = ::geteuid();
    try {
        cands.reserve(64);
        while (struct dirent* e = readdir(d)) {
            unsigned long pid = 0, number = 0;
            size_t base_len = 0;
            log_file_kind kind = classify(e->d_name, &pid, &number, &base_len);
            if (kind == LOG_FILE_OTHER) continue;
            struct stat st {};
            if (fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            // Links, directories and other users' files are not ours to count or delete.
            if (!S_ISREG(st.st_mode) || st.st_uid != me) continue;
            // Live files count towards the total although some of them cannot be deleted below.
            total += static_cast<int64_t>(st.st_size);
            // The live trace and this process's own main log are kept. Main logs of other process
            // ids are candidates, as are this process's own backups.
            if (kind == LOG_FILE_DEBUG || (kind == LOG_FILE_MAIN && pid == own_pid)) continue;
            if (std::strlen(e->d_name) >= sizeof(candidate::name)) continue;
            candidate c {};
            std::snprintf(c.name, sizeof c.name, "%s", e->d_name);
            c.base_len = base_len;
            c.number = number;
            c.size = static_cast<int64_t>(st.st_size);
            c.mtime = static_cast<int64_t>(st.st_mtime);
            c.age_key = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            cands.push_back(c);
        }
    } catch (...) {
        // Out of memory: work with what was collected.
    }
    // Oldest first, and within one file's chain of backups always the highest
    // number first, so the backups left are numbered without a gap (a late
    // write into a file just rotated can make a backup look newer than the
    // one below it).
    auto same_chain_order = [](const candidate& a, const candidate& b) {
        int c = std::strncmp(a.name, b.name, std::max(a.base_len, b.base_len));
        if (a.base_len != b.base_len || c != 0) return a.base_len != b.base_len ? a.base_len < b.base_len : c < 0;
        return a.number < b.number;
    };
    // The first sort puts each chain together in rising number, which the next loop relies on.
    std::sort(cands.begin(), cands.end(), same_chain_order);
    for (size_t i = 1; i < cands.size(); ++i) {
        const candidate& prev = cands[i - 1];
        candidate& cur = cands[i];
        if (prev.base_len == cur.base_len && std::strncmp(prev.name, cur.name, cur.base_len) == 0) {
            // Carries the smallest time up the chain. If backup 1 has time 100 and backup 2 has
            // 120, backup 2 also gets 100; the tie is then settled by the higher number, so 2 goes
            // before 1.
            cur.age_key = std::min(cur.age_key, prev.age_key);
        }
    }
    std::sort(cands.begin(), cands.end(), [](const candidate& a, const candidate& b) {
        if (a.age_key != b.age_key) return a.age_key < b.age_key;
        return a.number > b.number;
    });
    const int64_t now = static_cast<int64_t>(std::time(nullptr));
    int deleted = 0;
    for (const candidate& c : cands) {
        // Age is taken from the file's own time, not from age_key. Seven days are 604800 seconds.
        bool too_old = limits->retention_days > 0 &&
                       now - c.mtime > static_cast<int64_t>(limits->retention_days) * 86400;
        // Tested afresh for each file as the total shrinks. With twelve files of 1 GB and a limit
        // of 10 GB, two deletions bring the total to the limit and the test turns false.
        bool too_big = limits->max_total_size > 0 && total > limits->max_total_size;
        if (!too_old && !too_big) continue;
        // Checked again just before the delete: the name must still be our file.
        struct stat st {};
        if (fstatat(dfd, c.name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me)
            continue;
        if (unlinkat(dfd, c.name, 0) == 0) {
            // Lowered only after a successful delete, so a file that could not be removed still
            // counts.
            total -= c.size;
            ++deleted;
        }
    }
    closedir(d);
    return deleted;
}

int log_sweep_dir(const char* directory, unsigned long own_pid, const log_limits* limits) noexcept {
    if (directory == nullptr || *directory == '\0' || limits == nullptr) return 0;
    // The same tests as in the locked variant, made first so that no lock file is created when
    // both limits are off.
    if (limits->retention_days <= 0 && limits->max_total_size <= 0) return 0;
    int token = log_lock(directory, 5000);
    // After five seconds without the lock the sweep is skipped and 0 is returned.
    if (token == -1) return 0;
    int n = log_sweep_dir_locked(directory, own_pid, limits);
    log_unlock(token);
    return n;
}

// "/a/b.log" gives "/a", "/b.log" gives "/" and "b.log" gives ".", so the result is never empty
// and log_lock can use it.
std::string log_dir_of(const char* path) {
    if (path == nullptr) return ".";
    const char* slash = std::strrchr(path, '/');
    if (slash == nullptr) return ".";
    if (slash == path) return "/";
    return std::string(path, static_cast<size_t>(slash - path));
}
