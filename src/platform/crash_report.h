// The crash report: handlers for SIGSEGV, SIGBUS, SIGILL and SIGFPE that
// write where the fault happened (signal, address, module and offset, the
// access, the registers, up to 16 frames) to the debug trace, then let the
// handler that was there before run exactly as it would have, so a fault is
// never swallowed. The report is written with async-signal-safe calls only,
// into a descriptor opened when the handlers are installed.
#pragma once

#include <csignal>
#include <cstddef>
#include <sys/types.h>

namespace zyl::platform {

// Installs the handlers (once; a second call while installed does nothing)
// with the debug trace at trace_path. Returns false when a handler could not
// be installed.
bool crash_report_install(const char* trace_path) noexcept;

// Removes each handler that is still this module's, putting back the one it
// replaced; a handler installed over ours is left alone. Closes the
// descriptor.
void crash_report_uninstall() noexcept;

// True while the handlers are installed.
bool crash_report_installed() noexcept;

// Called by the debug-trace writer with the identity of the file it just
// appended to: when the trace was rotated since, the report descriptor is
// moved onto the live file.
void crash_report_trace_seen(const char* trace_path, dev_t dev, ino_t ino) noexcept;

// The signal handler itself (for tests that check who is installed).
void crash_report_handler(int sig, siginfo_t* info, void* context) noexcept;

}  // namespace zyl::platform
