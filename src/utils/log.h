// The driver log (spark_log), the debug trace (zyl_dbg) and the process-wide
// trace switches. Logging never throws and never writes a secret.
#pragma once

#include <cstdint>

#include "platform/export.h"

extern "C" {
// Exported for hosts that look for it; no driver code reads or writes it.
ZYL_EXPORT extern int g_debuglevel;
}

enum spark_log_level { SPARK_LOG_ERROR_LEVEL = 0, SPARK_LOG_WARN_LEVEL = 1, SPARK_LOG_INFO_LEVEL = 2,
                       SPARK_LOG_DEBUG_LEVEL = 3 };

// One line to the main log: "<time> [<LEVEL>] <file>:<line> - <message>".
// Levels above 2 are dropped without formatting.
void spark_log(int level, const char* source_file, int line, const char* format, ...) noexcept
    __attribute__((format(printf, 4, 5)));

// One line to the shared debug trace. Returns 0, or the negative formatting
// result when the line cannot be formatted.
int zyl_dbg(const char* format, ...) noexcept __attribute__((format(printf, 1, 2)));

bool spark_perf_enabled() noexcept;
int64_t spark_perf_now_us() noexcept;
bool zyl_apitrace_enabled() noexcept;
bool zyl_wiretrace_enabled() noexcept;
// Set on a thread while it runs a statement with substituted parameter
// values: server messages, which can quote the statement, are then logged
// without their text. Returns the previous setting.
bool spark_log_withhold_server_text(bool on) noexcept;
bool spark_log_server_text_withheld() noexcept;

// Limits of the driver's log files, read once per process.
struct log_limits {
    int64_t max_file_size;   // bytes; 0: never rotate
    int32_t max_files;       // rotated backups kept; 0: a rotated file is deleted
    int32_t retention_days;  // 0: no age limit
    int64_t max_total_size;  // bytes; 0: no total limit
};

// Fills the defaults: 100 MiB, 100 files, 7 days, 10 GiB.
void log_limits_defaults(log_limits* limits) noexcept;

// On the first call in the process reads "ZYL_LOG_MAX_FILE_SIZE",
// "ZYL_LOG_MAX_FILES", "ZYL_LOG_RETENTION_DAYS" and "ZYL_LOG_MAX_TOTAL_SIZE"
// (a value is used when it holds 1 to 63 characters; a malformed one gives
// the default); always copies the stored limits out.
void log_limits_get(log_limits* limits) noexcept;

// Parses a size ("512K", "1 GB", "5" in default_unit bytes). Returns true and
// stores the bytes in *out; false for null or malformed text or overflow.
bool log_parse_size(const char* text, int64_t default_unit, int64_t* out) noexcept;

#define SPARK_LOG_ERROR(...) spark_log(SPARK_LOG_ERROR_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
#define SPARK_LOG_WARN(...) spark_log(SPARK_LOG_WARN_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
#define SPARK_LOG_INFO(...) spark_log(SPARK_LOG_INFO_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
#define SPARK_LOG_DEBUG(...) spark_log(SPARK_LOG_DEBUG_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
