// The cost of logging: main-log lines and debug-trace lines per second from
// 1 and 16 threads (rotation included as it comes: 64 MiB files), and the
// cost of one rotation with a short and a full chain of backups.
//
//   build/bench/bench_log --benchmark_counters_tabular=true
//
// The logs go to a private directory below $TMPDIR, removed at the end.
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "utils/log.h"
#include "utils/log_rotate.h"

namespace {

namespace fs = std::filesystem;

// The directory and limits are set before the first log call of the
// process: the logger reads them once.
struct LogDir {
    std::string dir;
    LogDir() {
        std::string tmpl = (fs::temp_directory_path() / "zylbenchlogXXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) std::abort();
        dir = tmpl;
        setenv("SPARK_LOG_DIR", dir.c_str(), 1);
        setenv("TMPDIR", dir.c_str(), 1);
        unsetenv("SPARK_LOG_FILE");
        setenv("ZYL_LOG_MAX_FILE_SIZE", "64M", 1);
        setenv("ZYL_LOG_MAX_FILES", "2", 1);
        setenv("ZYL_LOG_RETENTION_DAYS", "0", 1);
        setenv("ZYL_LOG_MAX_TOTAL_SIZE", "0", 1);
    }
    ~LogDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

LogDir& log_dir() {
    static LogDir d;
    return d;
}

void BM_MainLogLine(benchmark::State& state) {
    log_dir();
    int64_t i = 0;
    for (auto _ : state) {
        SPARK_LOG_INFO("FetchResults reply: %d rows in %lld bytes (stmt=%p)", 10000, static_cast<long long>(i++),
                       static_cast<void*>(&i));
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MainLogLine)->Threads(1)->Threads(16)->UseRealTime();

void BM_DebugTraceLine(benchmark::State& state) {
    log_dir();
    int64_t i = 0;
    for (auto _ : state) {
        zyl_dbg("SQLFetch: ENTER stmt=%p row=%lld", static_cast<void*>(&i), static_cast<long long>(i++));
    }
    state.counters["lines/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                   benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DebugTraceLine)->Threads(1)->Threads(16)->UseRealTime();

// One rotation of a 1 MiB file with `backups` backups already there (each
// rename of the chain is a step of the cost).
void BM_Rotation(benchmark::State& state) {
    const int backups = static_cast<int>(state.range(0));
    std::string dir = log_dir().dir + "/rot" + std::to_string(backups);
    fs::create_directories(dir);
    std::string live = dir + "/zylodbc_1.log";
    const std::string mib(1 << 20, 'x');
    for (int k = 1; k <= backups; ++k) {
        char name[4096];
        log_backup_name(live.c_str(), k, name, sizeof name);
        std::ofstream(name) << "b";
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::ofstream(live, std::ios::binary) << mib;
        state.ResumeTiming();
        if (log_rotate_files(live.c_str(), backups) != 0) state.SkipWithError("rotation failed");
    }
    fs::remove_all(dir);
}
BENCHMARK(BM_Rotation)->Arg(1)->Arg(10)->Arg(100)->Unit(benchmark::kMicrosecond);

}  // namespace
