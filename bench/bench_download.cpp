// Downloads of result objects through the worker pool, side by side in one
// run: 1 against 8 workers under a per-connection bandwidth cap (as object
// stores have), and the pool against plain libcurl with the same number of
// parallel connections and no cap. Objects are Arrow streams written by
// pyarrow and served over HTTPS by the project's object server.
//
//   build/bench/bench_download --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <atomic>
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
constexpr int kRowsPerObject = 100000;  // about 1.5 MB per object
constexpr int kCapBytesPerSecond = 8 << 20;

struct fixture {
  std::unique_ptr<zyl::test::Hs2Server> srv;
  std::vector<std::string> capped, open;
  int64_t object_bytes = 0;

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

void run_pool(benchmark::State& state, const std::vector<std::string>& urls) {
  fixture& f = fixture::get();
  const std::string ca = f.srv->ca_cert_path();
  int64_t rows = 0;
  for (auto _ : state) {
    auto links = links_of(urls);
    cloud_fetch_settings s;
    s.threads = static_cast<int32_t>(state.range(0));
    s.ca_file = ca.c_str();
    cloud_fetch* pool = cloud_fetch_init(links.data(), kObjects, s, &cf_arrow_codec);
    while (cloud_fetch_has_more(pool)) {
      int64_t n = 0;
      void* b = cloud_fetch_next(pool, &n);
      if (b == nullptr) {
        state.SkipWithError("a download failed");
        break;
      }
      rows += n;
      cf_arrow_codec.free_batch(b);
    }
    cloud_fetch_destroy(pool);
  }
  state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kObjects), benchmark::Counter::kIsRate);
}

void BM_PoolCapped(benchmark::State& state) { run_pool(state, fixture::get().capped); }
void BM_PoolUncapped(benchmark::State& state) { run_pool(state, fixture::get().open); }

size_t count_bytes(char*, size_t size, size_t n, void* user) {
  *static_cast<size_t*>(user) += size * n;
  return size * n;
}

// libcurl alone: the same objects, the same number of parallel connections,
// bodies counted and dropped (no decoding).
void BM_CurlAlone(benchmark::State& state) {
  fixture& f = fixture::get();
  const std::string ca = f.srv->ca_cert_path();
  const int workers = static_cast<int>(state.range(0));
  size_t total = 0;
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::atomic<size_t> bytes{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&] {
        CURL* c = curl_easy_init();
        size_t mine = 0;
        for (int k; (k = next++) < kObjects;) {
          curl_easy_setopt(c, CURLOPT_URL, f.open[static_cast<size_t>(k)].c_str());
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
    total += bytes;
  }
  state.counters["MB/s"] = benchmark::Counter(static_cast<double>(total) / 1048576.0, benchmark::Counter::kIsRate);
  state.counters["objects/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kObjects), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_PoolCapped)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_PoolUncapped)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CurlAlone)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
