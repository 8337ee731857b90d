// Downloads of result objects through the worker pool, side by side in one
// run: 1 against 8 workers under a per-connection bandwidth cap (as object
// stores have), and, with no cap, the pool against plain libcurl with the
// same number of parallel connections. Objects are Arrow streams written by
// pyarrow and served over HTTPS by the project's object server; every
// variant reads the same objects from the same server.
//
//   build/bench/bench_download --benchmark_counters_tabular=true
//
// BM_Uncapped runs the three uncapped variants inside each iteration, in an
// order that rotates from one iteration to the next, so that a change of
// machine load between them weighs on all three alike:
//   curl_ms       libcurl alone: N threads, one easy handle each, bodies
//                 counted and dropped;
//   pool_ms       the pool with default settings and N workers, bodies kept
//                 and handed to the consumer in link order, not decoded;
//   decoded_ms    the same with each object decoded as an Arrow stream (what
//                 a query does);
//   pool/curl, decoded/curl   throughput against libcurl alone (curl time
//                 over the variant's time, summed over all iterations).
// BM_UncappedAzurite does the same with the objects in Azurite (the storage
// emulator the tests use), read through its signed links.
//
// The rest reads whole results through the unixODBC driver manager and the
// driver (column-wise binding, 10 000 rows a fetch: BIGINT into SQL_C_SBIGINT,
// STRING into SQL_C_CHAR), from the scriptable HiveServer2 server handing out
// links to the same object server, with the driver's default download
// settings (8 workers, 8 prefetch slots):
//   BM_ConsumerOverlap/capped   download_ms  the result's objects through
//                 the pool alone (decoded, nothing converted); e2e_ms  execute
//                 to the last fetch; wait_ms  time the fetching thread waited
//                 for an object not downloaded yet (the pool's performance
//                 log line); convert_ms = e2e_ms - wait_ms, the fetching
//                 thread's own work; e2e/max  e2e_ms over the larger of
//                 download_ms and convert_ms (1.0: the consumer never waits
//                 while downloads are ahead, nor the downloads for it).
//   BM_InlineVsDownloaded  the same rows as Arrow batches inline in the
//                 FetchResults replies and as links, every connection (the
//                 Thrift one and each download) capped at the same rate:
//                 inline_ms, downloaded_ms, speedup.
//   BM_PeakMemory/rows   peak resident memory above the level before the
//                 query (peak_MB: the kernel's high-water mark, reset first;
//                 hwm_MB: the process's whole peak; live_MB: the peak of
//                 the heap's allocated bytes above the level before the
//                 query, sampled every millisecond) for 100 000, 1 000 000
//                 and 10 000 000 rows of the same objects, and bound_MB =
//                 (prefetch slots + workers) x object size.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <malloc.h>
#include <sql.h>
#include <sqlext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/arrow_codec.h"
#include "download/cloud_fetch.h"
#include "../tests/support/hs2_server.h"
#include "../tests/unit/download/download_fixtures.h"

namespace {

constexpr int kObjects = 32;
constexpr int kRowsPerObject = 130000;  // about 2 MB per object
constexpr int kCapBytesPerSecond = 8 << 20;

// Results read through the driver: objects of 50 000 rows (about 1.1 MB),
// links cycling over a few distinct ones.
constexpr int kResultObjectRows = 50000;
constexpr int kDistinct = 4;
constexpr int kWindow = 32;  // links per FetchResults reply
constexpr int kRuns = 8;     // executions prepared per kind of result

// One kind of result the scriptable server hands out: run r of it answers
// "SELECT id, s FROM q_<name>_<r>".
struct result_kind {
  const char* name;
  int64_t rows;
  bool capped;
  bool inline_arrow;
};
constexpr result_kind kOverlapCapped{"overlap_capped", 1600000, true, false};
constexpr result_kind kOverlapOpen{"overlap_open", 3200000, false, false};
constexpr result_kind kDownloadedCapped{"downloaded_capped", 800000, true, false};
constexpr result_kind kInlineCapped{"inline_capped", 800000, true, true};
constexpr result_kind kMem100k{"mem_100000", 100000, false, false};
constexpr result_kind kMem1m{"mem_1000000", 1000000, false, false};
constexpr result_kind kMem10m{"mem_10000000", 10000000, false, false};
constexpr result_kind kKinds[] = {kOverlapCapped, kOverlapOpen, kDownloadedCapped, kInlineCapped,
                                  kMem100k,       kMem1m,      kMem10m};

std::string object_path(const result_kind& k, int64_t link) {
  return std::string(k.capped ? "/c50/" : "/o50/") + std::to_string(link % kDistinct);
}

// FetchResults replies of one execution: windows of links, or one Arrow
// batch a reply; then the end.
nlohmann::json replies_of(const result_kind& k) {
  nlohmann::json out = nlohmann::json::array();
  const int64_t n = k.rows / kResultObjectRows;
  if (k.inline_arrow) {
    for (int64_t i = 0; i < n; ++i)
      out.push_back({{"arrow", {{"generate_rows", kResultObjectRows}}},
                     {"hasMoreRows", true},
                     {"fault", {{"rate_bps", kCapBytesPerSecond}}}});
  } else {
    for (int64_t first = 0; first < n; first += kWindow) {
      nlohmann::json links = nlohmann::json::array();
      for (int64_t i = first; i < std::min<int64_t>(n, first + kWindow); ++i)
        links.push_back({{"url", "{objects}" + object_path(k, i) + "?sig=bench"},
                         {"startRow", i * kResultObjectRows},
                         {"rowCount", kResultObjectRows}});
      out.push_back({{"links", links}, {"hasMoreRows", true}});
    }
  }
  out.push_back({{"rows", nlohmann::json::array()}, {"hasMoreRows", false}});
  return out;
}

std::string query_of(const result_kind& k, int run) {
  return "SELECT id, s FROM q_" + std::string(k.name) + "_" + std::to_string(run);
}

struct fixture {
  std::unique_ptr<zyl::test::Hs2Server> srv;
  std::vector<std::string> capped, open;
  std::vector<std::string> result_capped, result_open;  // the distinct objects of the driver's results
  std::string ca;
  std::string log_file;

  fixture() {
    nlohmann::json items = nlohmann::json::object();
    for (int k = 0; k < kObjects; ++k) {
      nlohmann::json arrow = {{"generate_rows", kRowsPerObject}};
      items["/capped/" + std::to_string(k)] = {{"arrow", arrow}, {"rate_bps", kCapBytesPerSecond}};
      items["/open/" + std::to_string(k)] = {{"arrow", arrow}};
    }
    for (int k = 0; k < kDistinct; ++k) {
      nlohmann::json arrow = {{"generate_rows", kResultObjectRows}};
      items["/c50/" + std::to_string(k)] = {{"arrow", arrow}, {"rate_bps", kCapBytesPerSecond}};
      items["/o50/" + std::to_string(k)] = {{"arrow", arrow}};
    }
    // Each execution gets an operation handle of its own, and the fetches of
    // that handle its replies from the first.
    nlohmann::json exec = nlohmann::json::array(), fetch = nlohmann::json::array();
    int kind_no = 0;
    for (const result_kind& k : kKinds) {
      const nlohmann::json replies = replies_of(k);
      for (int r = 0; r < kRuns; ++r) {
        char guid[33];
        std::snprintf(guid, sizeof guid, "62656e63%04x%04x0000000000000000", kind_no, r);
        exec.push_back({{"match", {{"statement", "q_" + std::string(k.name) + "_" + std::to_string(r) + "$"}}},
                        {"operationHandle", {{"guid", guid}}}});
        fetch.push_back({{"match", {{"operation", guid}}}, {"replies", replies}});
      }
      ++kind_no;
    }
    nlohmann::json scenario = {
        {"schema", {{{"name", "id"}, {"type", "BIGINT"}}, {{"name", "s"}, {"type", "STRING"}}}},
        {"objects", {{"items", items}}},
        {"methods", {{"ExecuteStatement", exec}, {"FetchResults", fetch}}}};
    srv = std::make_unique<zyl::test::Hs2Server>(scenario.dump(), zyl::test::Hs2Server::Options{.transport = "unframed"});
    ca = srv->ca_cert_path();
    for (int k = 0; k < kObjects; ++k) {
      capped.push_back(srv->objects_base() + "/capped/" + std::to_string(k) + "?sig=bench");
      open.push_back(srv->objects_base() + "/open/" + std::to_string(k) + "?sig=bench");
    }
    for (int k = 0; k < kDistinct; ++k) {
      result_capped.push_back(srv->objects_base() + "/c50/" + std::to_string(k) + "?sig=bench");
      result_open.push_back(srv->objects_base() + "/o50/" + std::to_string(k) + "?sig=bench");
    }
    // The driver's log, for the pool's performance lines.
    log_file = (std::filesystem::temp_directory_path() / ("zyl-bench-download-" + std::to_string(getpid()) + ".log"))
                   .string();
    std::filesystem::remove(log_file);
    setenv("SPARK_LOG_FILE", log_file.c_str(), 1);
    setenv("SPARK_PERF_LOG", "1", 1);
  }
  ~fixture() { std::filesystem::remove(log_file); }
  static fixture& get() {
    static fixture f;
    return f;
  }
};

std::vector<cloud_link> links_of(const std::vector<std::string>& urls, int rows_per_object = kRowsPerObject) {
  std::vector<cloud_link> l;
  for (size_t i = 0; i < urls.size(); ++i)
    l.push_back(cloud_link{const_cast<char*>(urls[i].c_str()), static_cast<int64_t>(i) * rows_per_object,
                           rows_per_object, 0, 0});
  return l;
}

// A codec that keeps nothing of the body: the pool's transfer alone.
int count_only(uint8_t**, size_t len, const void*, void** batch, int64_t* rows, void** schema_out, int64_t*,
               char*, size_t) {
  *batch = reinterpret_cast<void*>(static_cast<uintptr_t>(len));
  *rows = kRowsPerObject;
  *schema_out = nullptr;
  return 1;
}
const cf_object_codec kTransferOnly = {count_only, [](void*) {}, [](void*) {}};

// One pass over the objects through a pool; the rows handed out, or -1.
int64_t pool_pass(const std::vector<std::string>& urls, int workers, const cf_object_codec* codec,
                  int rows_per_object = kRowsPerObject, const std::string* ca = nullptr) {
  fixture& f = fixture::get();
  auto links = links_of(urls, rows_per_object);
  cloud_fetch_settings s;
  s.threads = workers;
  s.ca_file = ca ? ca->c_str() : f.ca.c_str();
  cloud_fetch* pool = cloud_fetch_init(links.data(), static_cast<int32_t>(links.size()), s, codec);
  int64_t rows = 0;
  while (cloud_fetch_has_more(pool)) {
    int64_t n = 0;
    void* b = cloud_fetch_next(pool, &n);
    if (b == nullptr) {
      rows = -1;
      break;
    }
    rows += n;
    codec->free_batch(b);
  }
  cloud_fetch_destroy(pool);
  return rows;
}

size_t count_bytes(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

// One pass of libcurl alone over the objects: `workers` threads, one easy
// handle each, bodies counted and dropped. The bytes read.
size_t curl_pass(const std::vector<std::string>& urls, int workers, const std::string& ca) {
  std::atomic<int> next{0};
  std::atomic<size_t> bytes{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      CURL* c = curl_easy_init();
      size_t mine = 0;
      for (int k; (k = next++) < static_cast<int>(urls.size());) {
        curl_easy_setopt(c, CURLOPT_URL, urls[static_cast<size_t>(k)].c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &mine);
        curl_easy_perform(c);
      }
      bytes += mine;
      curl_easy_cleanup(c);
    });
  }
  for (auto& t : threads) t.join();
  return bytes;
}

void BM_PoolCapped(benchmark::State& state) {
  int64_t rows = 0;
  for (auto _ : state) {
    int64_t n = pool_pass(fixture::get().capped, static_cast<int>(state.range(0)), &cf_arrow_codec);
    if (n < 0) {
      state.SkipWithError("a download failed");
      break;
    }
    rows += n;
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kObjects), benchmark::Counter::kIsRate);
}

// libcurl alone, the pool's transfer and the pool with decoding, in turns.
void side_by_side(benchmark::State& state, const std::vector<std::string>& urls, const std::string& ca) {
  const int workers = static_cast<int>(state.range(0));
  double ms[3] = {0, 0, 0};
  size_t bytes = 0;
  int turn = 0;
  for (auto _ : state) {
    for (int k = 0; k < 3; ++k) {
      const int which = (turn + k) % 3;
      const auto t0 = std::chrono::steady_clock::now();
      bool ok = true;
      if (which == 0) {
        bytes += curl_pass(urls, workers, ca);
      } else {
        ok = pool_pass(urls, workers, which == 1 ? &kTransferOnly : &cf_arrow_codec, kRowsPerObject, &ca) ==
             static_cast<int64_t>(urls.size()) * kRowsPerObject;
      }
      ms[which] += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      if (!ok) state.SkipWithError("a download failed");
    }
    ++turn;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["curl_ms"] = ms[0] / n;
  state.counters["pool_ms"] = ms[1] / n;
  state.counters["decoded_ms"] = ms[2] / n;
  state.counters["pool/curl"] = ms[0] / ms[1];
  state.counters["decoded/curl"] = ms[0] / ms[2];
  state.counters["curl_MB/s"] = static_cast<double>(bytes) / 1048576.0 / (ms[0] / 1000.0);
}

void BM_Uncapped(benchmark::State& state) { side_by_side(state, fixture::get().open, fixture::get().ca); }

// The same against Azurite: the objects uploaded once, read through signed
// links of the storage service.
void BM_UncappedAzurite(benchmark::State& state) {
  static std::vector<std::string> urls;
  static std::string ca;
  if (urls.empty()) {
    try {
      ca = zyl::test::azurite_info()["ca_cert"].get<std::string>();
      nlohmann::json objects = nlohmann::json::object();
      for (int k = 0; k < kObjects; ++k)
        objects["bench/" + std::to_string(k)] = {{"arrow", {{"generate_rows", kRowsPerObject}}}};
      nlohmann::json req = {{"container", "cfbench"},
                            {"expires_in", 3600},
                            {"schema", {{{"name", "id"}, {"type", "BIGINT"}}, {{"name", "s"}, {"type", "STRING"}}}},
                            {"objects", objects}};
      nlohmann::json signed_urls = zyl::test::azurite_put(req);
      for (int k = 0; k < kObjects; ++k) urls.push_back(signed_urls["bench/" + std::to_string(k)]);
    } catch (const std::exception& e) {
      return state.SkipWithError(e.what());
    }
  }
  side_by_side(state, urls, ca);
}

// ---- Whole results through the driver --------------------------------------

struct odbc_session {
  SQLHENV env = SQL_NULL_HENV;
  SQLHDBC dbc = SQL_NULL_HDBC;
  std::string error;

  odbc_session() {
    fixture& f = fixture::get();
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    std::string cs = std::string("DRIVER={") + ZYL_DRIVER_PATH + "};Host=127.0.0.1;Port=" +
                     std::to_string(f.srv->port()) + ";SSLCACert=" + f.ca + ";";
    SQLCHAR out[1024];
    SQLSMALLINT out_len = 0;
    if (!SQL_SUCCEEDED(SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(cs.data()), SQL_NTS, out,
                                        sizeof out, &out_len, SQL_DRIVER_NOPROMPT)))
      error = diag(SQL_HANDLE_DBC, dbc);
  }
  ~odbc_session() {
    SQLDisconnect(dbc);
    SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    SQLFreeHandle(SQL_HANDLE_ENV, env);
  }
  static std::string diag(SQLSMALLINT type, SQLHANDLE h) {
    SQLCHAR state[6] = {0}, msg[1024] = {0};
    SQLINTEGER native = 0;
    SQLSMALLINT len = 0;
    SQLGetDiagRec(type, h, 1, state, &native, msg, sizeof msg, &len);
    return std::string(reinterpret_cast<char*>(state)) + " " + reinterpret_cast<char*>(msg);
  }

  // Every row of the query, 10 000 a fetch into bound arrays; the rows read,
  // or -1 with error set.
  int64_t read_all(const std::string& query) {
    constexpr SQLULEN kRowset = 10000;
    constexpr SQLLEN kText = 48;
    static std::vector<SQLBIGINT> ids(kRowset);
    static std::vector<char> texts(kRowset * kText);
    static std::vector<SQLLEN> ind(2 * kRowset);
    SQLULEN fetched = 0;
    SQLHSTMT st = SQL_NULL_HSTMT;
    SQLAllocHandle(SQL_HANDLE_STMT, dbc, &st);
    SQLSetStmtAttr(st, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(kRowset), 0);
    SQLSetStmtAttr(st, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLBindCol(st, 1, SQL_C_SBIGINT, ids.data(), sizeof(SQLBIGINT), ind.data());
    SQLBindCol(st, 2, SQL_C_CHAR, texts.data(), kText, ind.data() + kRowset);
    int64_t rows = 0;
    SQLRETURN rc = SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>(query.c_str())), SQL_NTS);
    if (SQL_SUCCEEDED(rc)) {
      while (SQL_SUCCEEDED(rc = SQLFetch(st))) rows += static_cast<int64_t>(fetched);
    }
    if (rc != SQL_NO_DATA) {
      error = diag(SQL_HANDLE_STMT, st);
      rows = -1;
    } else {
      error = "the query delivered " + std::to_string(rows) + " rows";
    }
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    return rows;
  }
};

double ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// The consumer's wait in the pools destroyed since the last call: the sum of
// consumer_wait_ms of the new "[PERF] cloud_pool" lines of the driver's log.
double consumer_wait_ms() {
  static std::streamoff seen = 0;
  std::ifstream in(fixture::get().log_file);
  in.seekg(seen);
  double total = 0;
  std::string line;
  while (std::getline(in, line)) {
    const size_t at = line.find("[PERF] cloud_pool ");
    const size_t w = line.find("consumer_wait_ms=");
    if (at != std::string::npos && w != std::string::npos) total += std::atof(line.c_str() + w + 17);
  }
  in.clear();
  in.seekg(0, std::ios::end);
  seen = in.tellg();
  return total;
}

void BM_ConsumerOverlap(benchmark::State& state) {
  fixture& f = fixture::get();
  const result_kind& kind = state.range(0) ? kOverlapCapped : kOverlapOpen;
  const int64_t objects = kind.rows / kResultObjectRows;
  std::vector<std::string> urls;
  for (int64_t i = 0; i < objects; ++i)
    urls.push_back((kind.capped ? f.result_capped : f.result_open)[static_cast<size_t>(i % kDistinct)]);
  odbc_session db;
  if (!db.error.empty()) return state.SkipWithError(db.error.c_str());
  consumer_wait_ms();
  double download = 0, e2e = 0, wait = 0;
  int run = 0;
  for (auto _ : state) {
    if (run >= kRuns) return state.SkipWithError("more iterations than prepared executions");
    for (int k = 0; k < 2; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      if ((run + k) % 2 == 0) {
        if (pool_pass(urls, CF_DEFAULT_WORKERS, &cf_arrow_codec, kResultObjectRows) != kind.rows)
          return state.SkipWithError("a download failed");
        download += ms_since(t0);
        consumer_wait_ms();  // this pool's own line (the benchmark's copy of the pool logs to the same file)
      } else {
        if (db.read_all(query_of(kind, run)) != kind.rows) return state.SkipWithError(db.error.c_str());
        e2e += ms_since(t0);
        wait += consumer_wait_ms();
      }
    }
    ++run;
  }
  const double n = static_cast<double>(state.iterations());
  const double convert = e2e - wait;
  state.counters["download_ms"] = download / n;
  state.counters["e2e_ms"] = e2e / n;
  state.counters["wait_ms"] = wait / n;
  state.counters["convert_ms"] = convert / n;
  state.counters["e2e/max"] = e2e / std::max(download, convert);
}

void BM_InlineVsDownloaded(benchmark::State& state) {
  odbc_session db;
  if (!db.error.empty()) return state.SkipWithError(db.error.c_str());
  double inline_ms = 0, downloaded_ms = 0;
  int run = 0;
  for (auto _ : state) {
    if (run >= kRuns) return state.SkipWithError("more iterations than prepared executions");
    for (int k = 0; k < 2; ++k) {
      const bool inl = (run + k) % 2 == 0;
      const result_kind& kind = inl ? kInlineCapped : kDownloadedCapped;
      const auto t0 = std::chrono::steady_clock::now();
      if (db.read_all(query_of(kind, run)) != kind.rows) return state.SkipWithError(db.error.c_str());
      (inl ? inline_ms : downloaded_ms) += ms_since(t0);
    }
    ++run;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["inline_ms"] = inline_ms / n;
  state.counters["downloaded_ms"] = downloaded_ms / n;
  state.counters["speedup"] = inline_ms / downloaded_ms;
  state.counters["rows"] = static_cast<double>(kInlineCapped.rows);
}

// Resident and peak resident kilobytes of this process.
std::pair<long, long> rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  long rss = 0, hwm = 0;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::atol(line.c_str() + 6);
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::atol(line.c_str() + 6);
  }
  return {rss, hwm};
}

void BM_PeakMemory(benchmark::State& state) {
  fixture& f = fixture::get();
  const result_kind& kind = state.range(0) == kMem10m.rows ? kMem10m : state.range(0) == kMem1m.rows ? kMem1m : kMem100k;
  odbc_session db;
  if (!db.error.empty()) return state.SkipWithError(db.error.c_str());
  // A warm-up with the small result (the driver's one-off allocations), so
  // that both sizes start from the same state; run each size in a process of
  // its own (bench/run-downloads does).
  if (db.read_all(query_of(kMem100k, kRuns - 1)) != kMem100k.rows) return state.SkipWithError(db.error.c_str());
  size_t object_bytes = 0;
  {
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, f.result_open[0].c_str());
    curl_easy_setopt(c, CURLOPT_CAINFO, f.ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, count_bytes);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &object_bytes);
    curl_easy_perform(c);
    curl_easy_cleanup(c);
  }
  long peak = 0, hwm = 0;
  int64_t live_max = 0;
  int run = 0;
  for (auto _ : state) {
    if (run >= kRuns - 1) return state.SkipWithError("more iterations than prepared executions");
    std::ofstream("/proc/self/clear_refs") << "5";
    const long base = rss_kb().first;
    // The heap's live bytes, sampled every millisecond while the query runs.
    auto live = [] {
      const struct mallinfo2 m = mallinfo2();
      return static_cast<int64_t>(m.uordblks + m.hblkhd);
    };
    const int64_t live_base = live();
    std::atomic<bool> done{false};
    std::atomic<int64_t> live_peak{live_base};
    std::thread sampler([&] {
      while (!done.load()) {
        live_peak = std::max(live_peak.load(), live());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    const int64_t got = db.read_all(query_of(kind, run));
    done = true;
    sampler.join();
    if (got != kind.rows) return state.SkipWithError(db.error.c_str());
    live_max = std::max(live_max, live_peak.load() - live_base);
    const auto after = rss_kb();
    peak = std::max(peak, after.second - base);
    hwm = std::max(hwm, after.second);
    ++run;
  }
  const int64_t links = kind.rows / kResultObjectRows;
  const int64_t ring = std::min<int64_t>(links, CF_DEFAULT_WORKERS) * 2;  // default slots + workers
  state.counters["rows"] = static_cast<double>(kind.rows);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1024.0;
  state.counters["hwm_MB"] = static_cast<double>(hwm) / 1024.0;
  state.counters["live_MB"] = static_cast<double>(live_max) / 1048576.0;
  state.counters["object_MB"] = static_cast<double>(object_bytes) / 1048576.0;
  state.counters["bound_MB"] = static_cast<double>(ring * static_cast<int64_t>(object_bytes)) / 1048576.0;
}

BENCHMARK(BM_PoolCapped)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Uncapped)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_UncappedAzurite)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_ConsumerOverlap)->ArgName("capped")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(4);
BENCHMARK(BM_InlineVsDownloaded)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_PeakMemory)->ArgName("rows")->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond)->UseRealTime()
    ->Iterations(1);

}  // namespace
