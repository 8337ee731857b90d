// Keeps the driver's log files bounded: the limits record, size-based
// rotation into numbered backups, appends to files shared by many processes,
// the sweep of a log directory by age and by total size, and the lock that
// serialises rotations and sweeps across processes (flock on
// "zylodbc_log_rotate.lock" in the directory concerned).
//
// Every function here is safe against a hostile log directory: symbolic
// links are never followed, and a file that is not a regular file owned by
// this user is never written, rotated or deleted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/stat.h>

// Limits of the driver's log files, read once per process.
struct log_limits {
    int64_t max_file_size;   // bytes; 0: never rotate
    int32_t max_files;       // rotated backups kept; 0: a rotated file is deleted
    int32_t retention_days;  // 0: no age limit
    int64_t max_total_size;  // bytes; 0: no total limit
};

// Fills the defaults: 100 MiB, 100 files, 7 days, 10 GiB.
void log_limits_defaults(log_limits* limits) noexcept;

// On the first call in the process reads each limit from its environment
// variable ("ZYL_LOG_MAX_FILE_SIZE", "ZYL_LOG_MAX_FILES",
// "ZYL_LOG_RETENTION_DAYS", "ZYL_LOG_MAX_TOTAL_SIZE"; used when it holds 1
// to 63 characters), else from the driver's section of odbcinst.ini
// ("LogMaxFileSize", "LogMaxFiles", "LogRetentionDays", "LogMaxTotalSize");
// a missing or malformed value gives the default. Always copies the stored
// limits out.
void log_limits_get(log_limits* limits) noexcept;

// The settings that were given but not used (malformed, or an environment
// value of 64 characters or more), as one text for the log
// ("ZYL_LOG_MAX_FILES='5k' ..."); empty when there were none. Valid after
// log_limits_get.
const char* log_limits_fallbacks() noexcept;

// Parses a size ("512K", "1 GB", "5" in default_unit bytes). Returns true and
// stores the bytes in *out; false for null or malformed text or overflow.
bool log_parse_size(const char* text, int64_t default_unit, int64_t* out) noexcept;

// The name of backup n of path: "x.log" -> "x.<n>.log" (the extension kept as
// written, in any case), any other name -> "<path>.<n>". Returns the length
// the name has (as snprintf does).
int log_backup_name(const char* path, int n, char* buffer, size_t size) noexcept;

// Rotates path into its numbered backups, 1 the newest, keeping max_files of
// them (at most 1000); with max_files 0 the file is deleted. 0 on success, -1
// when the file could not be moved (or deleted).
int log_rotate_files(const char* path, int max_files) noexcept;

// Takes the rotation lock of a log directory (the lock file
// "zylodbc_log_rotate.lock" in it), polling for at most timeout_ms (0: one
// try). Returns a token for log_unlock (>= 0) when the lock was obtained, or
// when the lock file cannot be used at all (the caller then proceeds
// unserialised: the token is then -2); -1 on time-out. A holder that died
// has released the lock.
int log_lock(const char* directory, int timeout_ms) noexcept;
void log_unlock(int token) noexcept;

// Appends bytes to a file shared between processes (one write to a file
// opened for appending, so concurrent lines land whole). Flag 1: flush to
// disk before closing. Flag 2: skip the rotation check. With limits, a file
// that reached max_file_size is rotated (by one process only). Returns true
// when the file could be opened; *opened, when given, receives the status of
// the file written.
enum { LOG_APPEND_FLUSH = 1, LOG_APPEND_NO_ROTATE = 2 };
bool log_append_shared(const char* path, const char* bytes, size_t length, const log_limits* limits,
                       int flags, struct stat* opened = nullptr) noexcept;

// Sweeps a directory of driver logs: deletes, oldest first, the driver's log
// files older than retention_days and, while the driver's files together are
// above max_total_size, the oldest ones. Never deletes the shared debug trace
// or the live log of own_pid. log_sweep_dir takes the directory's lock
// (waiting at most 5000 ms; 0 files when it is not obtained);
// log_sweep_dir_locked is for a caller that holds it. Return the number of
// files deleted.
int log_sweep_dir(const char* directory, unsigned long own_pid, const log_limits* limits) noexcept;
int log_sweep_dir_locked(const char* directory, unsigned long own_pid, const log_limits* limits) noexcept;

// The directory part of a path ("." when it has none).
std::string log_dir_of(const char* path);

// How a file name of a log directory is recognised.
enum log_file_kind {
    LOG_FILE_OTHER = 0,      // not the driver's: never counted nor deleted
    LOG_FILE_DEBUG,          // zylodbc_debug.log: counted, never deleted
    LOG_FILE_DEBUG_BACKUP,   // zylodbc_debug.N.log
    LOG_FILE_MAIN,           // zylodbc_P.log (*pid receives P)
    LOG_FILE_MAIN_BACKUP,    // zylodbc_P.N.log
};
log_file_kind log_classify_name(const char* name, unsigned long* pid) noexcept;
