// The driver log (spark_log), the debug trace (zyl_dbg) and the process-wide
// trace switches. Logging never throws and never writes a secret.
#pragma once

#include <cstdint>

#include "platform/export.h"
#include "utils/log_rotate.h"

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

// Appends one line to the debug trace whatever the switches say, flushed to
// disk before the call returns ("<text>" plus CR LF), for markers that must
// survive a crash right after them.
void zyl_dbg_hard(const char* text) noexcept;

#define SPARK_LOG_ERROR(...) spark_log(SPARK_LOG_ERROR_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
#define SPARK_LOG_WARN(...) spark_log(SPARK_LOG_WARN_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
#define SPARK_LOG_INFO(...) spark_log(SPARK_LOG_INFO_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
#define SPARK_LOG_DEBUG(...) spark_log(SPARK_LOG_DEBUG_LEVEL, __FILE__, __LINE__, __VA_ARGS__)
