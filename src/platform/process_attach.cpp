// What the driver library does when it is loaded and unloaded: the load
// marker in the debug trace and the crash report's handlers. Nothing else
// of the host's process state changes.
#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <ctime>
#include <string>

#include "platform/crash_report.h"
#include "platform/files.h"
#include "utils/log_rotate.h"

namespace {

__attribute__((constructor)) void zyl_process_attach() {
    try {
        std::string trace = zyl::platform::temp_path("zylodbc_debug.log");
        if (trace.size() >= PATH_MAX) return;
        Dl_info self {};
        const char* module = "(unknown)";
        if (dladdr(reinterpret_cast<void*>(&zyl_process_attach), &self) != 0 && self.dli_fname != nullptr) {
            module = self.dli_fname;
        }
        char exe[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
        exe[n > 0 ? n : 0] = '\0';
        time_t now = std::time(nullptr);
        struct tm tm {};
        localtime_r(&now, &tm);
        char line[700];
        int len = std::snprintf(line, sizeof line, "[%02d:%02d:%02d pid=%lu] DLL_PROCESS_ATTACH module=%.260s host_exe=%.260s\r\n",
                                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<unsigned long>(getpid()), module,
                                exe);
        if (len > 0 && static_cast<size_t>(len) < sizeof line) {
            log_append_shared(trace.c_str(), line, static_cast<size_t>(len), nullptr,
                              LOG_APPEND_FLUSH | LOG_APPEND_NO_ROTATE);
        }
        zyl::platform::crash_report_install(trace.c_str());
    } catch (...) {
        // Out of memory at load: the library loads without its crash report.
    }
}

// At unload the handlers go, so that no fault afterwards calls into code
// that is no longer mapped (a handler installed over ours stays).
__attribute__((destructor)) void zyl_process_detach() { zyl::platform::crash_report_uninstall(); }

}  // namespace
