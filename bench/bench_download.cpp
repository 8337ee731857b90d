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
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "download/arrow_codec.h"
#include "download/cloud_fetch.h"
#include "../tests/support/hs2_server.h"

namespace {

constexpr int kObjects = 32;
constexpr int kRowsPerObject = 130000;  // about 2 MB per object
constexpr int kCapBytesPerSecond = 8 << 20;

struct fixture {
  std::unique_ptr<zyl::test::Hs2Server> srv;
  std::vector<std::string> capped, open;
  std::string ca;

  fixture() {
    nlohmann::json items = nlohmann::json::object();
    for (int k = 0; k < kObjects; ++k) {
      nlohmann::json arrow = {{"generate_rows", kRowsPerObject}};
      items["/capped/" + std::to_string(k)] = {{"arrow", arrow}, {"rate_bps", kCapBytesPerSecond}};
      items["/open/" + std::to_string(k)] = {{"arrow", arrow}};
    }
    nlohmann::json scenario = {
        {"schema", {{{"name", "id"}, {"type", "BIGINT"}}, {{"name", "s"}, {"type", "STRING"}}}},
        {"objects", {{"items", items}}}};
    srv = std::make_unique<zyl::test::Hs2Server>(scenario.dump());
    ca = srv->ca_cert_path();
    for (int k = 0; k < kObjects; ++k) {
      capped.push_back(srv->objects_base() + "/capped/" + std::to_string(k) + "?sig=bench");
      open.push_back(srv->objects_base() + "/open/" + std::to_string(k) + "?sig=bench");
    }
  }
  static fixture& get() {
    static fixture f;
    return f;
  }
};

std::vector<cloud_link> links_of(const std::vector<std::string>& urls) {
  std::vector<cloud_link> l;
  for (size_t i = 0; i < urls.size(); ++i)
    l.push_back(cloud_link{const_cast<char*>(urls[i].c_str()), static_cast<int64_t>(i) * kRowsPerObject,
                           kRowsPerObject, 0, 0});
  return l;
}

// A codec that keeps nothing of the body: the pool's transfer alone.
int count_only(const uint8_t*, size_t len, const void*, void** batch, int64_t* rows, void** schema_out, int64_t*,
               char*, size_t) {
  *batch = reinterpret_cast<void*>(static_cast<uintptr_t>(len));
  *rows = kRowsPerObject;
  *schema_out = nullptr;
  return 1;
}
const cf_object_codec kTransferOnly = {count_only, [](void*) {}, [](void*) {}};

// One pass over the objects through a pool; the rows handed out, or -1.
int64_t pool_pass(const std::vector<std::string>& urls, int workers, const cf_object_codec* codec) {
  fixture& f = fixture::get();
  auto links = links_of(urls);
  cloud_fetch_settings s;
  s.threads = workers;
  s.ca_file = f.ca.c_str();
  cloud_fetch* pool = cloud_fetch_init(links.data(), kObjects, s, codec);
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
size_t curl_pass(const std::vector<std::string>& urls, int workers) {
  fixture& f = fixture::get();
  std::atomic<int> next{0};
  std::atomic<size_t> bytes{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      CURL* c = curl_easy_init();
      size_t mine = 0;
      for (int k; (k = next++) < static_cast<int>(urls.size());) {
        curl_easy_setopt(c, CURLOPT_URL, urls[static_cast<size_t>(k)].c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, f.ca.c_str());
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

void BM_Uncapped(benchmark::State& state) {
  fixture& f = fixture::get();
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
        bytes += curl_pass(f.open, workers);
      } else {
        ok = pool_pass(f.open, workers, which == 1 ? &kTransferOnly : &cf_arrow_codec) ==
             static_cast<int64_t>(kObjects) * kRowsPerObject;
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

BENCHMARK(BM_PoolCapped)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_Uncapped)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

}  // namespace
