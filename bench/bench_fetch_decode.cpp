// Decoding a FetchResults reply of 10 000 rows and 10 columns in HiveServer2
// columnar form (from the receive buffer, as it arrives on a socket) and
// converting it into the ThriftResultSet a statement reads. Reports cells per
// second for the decode alone, the conversion alone, and both; the *Mixed
// runs decode a reply shaped like the generated benchmark table (BIGINT,
// DOUBLE, and decimal, string, date and timestamp values as the server
// sends them: texts).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../tests/unit/thrift/fetch_reply_builder.h"
#include "mixed_reply.h"
#include "thrift/hs2_fetch.h"

namespace {

constexpr int kRows = 10000;
constexpr int kCols = 10;

// Columns: BIGINT, INT, DOUBLE, STRING (20 chars), BOOLEAN, SMALLINT,
// DOUBLE, STRING (8 chars), BIGINT, BINARY (6 bytes); every 97th value NULL.
std::vector<uint8_t> build_reply() {
  return zyl::test::columnar_reply([](zyl::test::ReplyWriter& w) {
    protocol* p = w.p();
    w.list(T_STRUCT, kCols);
    std::string nulls((kRows + 7) / 8, '\0');
    for (int r = 0; r < kRows; r += 97) nulls[r / 8] = static_cast<char>(nulls[r / 8] | (1 << (r % 8)));
    const int16_t ids[kCols] = {5, 4, 6, 7, 1, 3, 6, 7, 5, 8};
    const uint8_t elems[kCols] = {T_I64, T_I32, T_DOUBLE, T_STRING, T_BOOL, T_I16, T_DOUBLE, T_STRING, T_I64, T_STRING};
    char text[32];
    for (int c = 0; c < kCols; ++c) {
      w.field(T_STRUCT, ids[c]);
      w.field(T_LIST, 1);
      w.list(elems[c], kRows);
      for (int r = 0; r < kRows; ++r) {
        switch (c) {
          case 0: protocol_write_i64(p, 1000000000000LL + r); break;
          case 1: protocol_write_i32(p, r * 7 - 30000); break;
          case 2: protocol_write_double(p, r * 1.25); break;
          case 3:
            std::snprintf(text, sizeof text, "row-%016d", r);
            protocol_write_string(p, text);
            break;
          case 4: protocol_write_bool(p, r % 3 == 0); break;
          case 5: protocol_write_i16(p, static_cast<int16_t>(r % 30000)); break;
          case 6: protocol_write_double(p, 0.1 * r + 1e-7); break;
          case 7:
            std::snprintf(text, sizeof text, "v%07d", r);
            protocol_write_string(p, text);
            break;
          case 8: protocol_write_i64(p, -static_cast<int64_t>(r) * 123456789LL); break;
          default: {
            const uint8_t b[6] = {0xde, 0xad, static_cast<uint8_t>(r), static_cast<uint8_t>(r >> 8), 0x00, 0xff};
            protocol_write_binary(p, b, 6);
          }
        }
      }
      w.field(T_STRING, 2);
      w.binary(nulls);
      w.stop();
      w.stop();
    }
  }, true);
}

const std::vector<uint8_t>& reply() {
  static const std::vector<uint8_t> r = build_reply();
  return r;
}

// 20 000 rows of: id, id * 1.25 (NULL every 97th), (id - 5000000) / 100 as
// text, "row-" and id in 16 digits (NULL every 101st), a date and a
// timestamp as text.
constexpr int kMixedRows = 20000;
constexpr int kMixedCols = 6;

std::vector<uint8_t> build_mixed_reply() { return zyl::bench::mixed_columnar_reply(kMixedRows); }

const std::vector<uint8_t>& mixed_reply() {
  static const std::vector<uint8_t> r = build_mixed_reply();
  return r;
}

hs2_row_set* decode(zyl::test::MemoryClient& mc, const std::vector<uint8_t>& bytes) {
  mc.serve(bytes);
  mc.pretend_sent();
  return hs2_fetch_results_recv(mc.c(), kMixedRows);
}

void BM_MixedDecodeAndConvert(benchmark::State& state) {
  zyl::test::MemoryClient mc;
  for (auto _ : state) {
    ThriftResultSet* rs = hs2_rowset_to_thrift_result(decode(mc, mixed_reply()));
    if (!rs || rs->row_count != kMixedRows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rs);
    thrift_free_result_set(rs);
  }
  state.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(kMixedRows) * kMixedCols,
                                                     benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(mixed_reply().size()));
}
BENCHMARK(BM_MixedDecodeAndConvert)->Unit(benchmark::kMicrosecond);

void BM_MixedDecodeOnly(benchmark::State& state) {
  zyl::test::MemoryClient mc;
  for (auto _ : state) {
    hs2_row_set* raw = decode(mc, mixed_reply());
    if (!raw) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(raw);
    hs2_free_row_set(raw);
  }
  state.counters["cells_per_s"] = benchmark::Counter(static_cast<double>(kMixedRows) * kMixedCols,
                                                     benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_MixedDecodeOnly)->Unit(benchmark::kMicrosecond);

hs2_row_set* decode(zyl::test::MemoryClient& mc) {
  mc.serve(reply());
  mc.pretend_sent();
  return hs2_fetch_results_recv(mc.c(), kRows);
}

void BM_DecodeAndConvert(benchmark::State& state) {
  zyl::test::MemoryClient mc;
  for (auto _ : state) {
    hs2_row_set* raw = decode(mc);
    ThriftResultSet* rs = hs2_rowset_to_thrift_result(raw);
    if (!rs || rs->row_count != kRows) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(rs);
    thrift_free_result_set(rs);
  }
  state.counters["cells_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * kCols, benchmark::Counter::kIsIterationInvariantRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(reply().size()));
}
BENCHMARK(BM_DecodeAndConvert)->Unit(benchmark::kMicrosecond);

void BM_DecodeOnly(benchmark::State& state) {
  zyl::test::MemoryClient mc;
  for (auto _ : state) {
    hs2_row_set* raw = decode(mc);
    if (!raw) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(raw);
    hs2_free_row_set(raw);
  }
  state.counters["cells_per_s"] =
      benchmark::Counter(static_cast<double>(kRows) * kCols, benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_DecodeOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
