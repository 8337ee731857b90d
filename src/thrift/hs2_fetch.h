// FetchResults: the request, the decoding of a TFetchResultsResp into a raw
// row set (rows, columns, Arrow IPC batches, Cloud Fetch links) and the
// conversion of a raw row set into the ThriftResultSet a statement consumes.
//
// Memory: a reply is decoded in one pass from the transport's receive buffer.
// Column values land in one array per column (texts and binaries back to back
// in one NUL-separated block with offsets, which the converted result keeps
// as its cell texts), so decoding allocates per column, not per value. Arrow batches and link URLs are copied out of the receive buffer
// once, into their final malloc'd buffers, and from there only moved.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "thrift/hs2_client.h"
#include "thrift/thrift_result.h"

// ---------------------------------------------------------------------------
// Raw row set: the decoded TRowSet before conversion.

// Blocks of a result set's storage are chained: each malloc'd block begins
// with this header, the link to the next block (see thrift_free_result_set).
constexpr size_t HS2_BLOCK_HEAD = 16;

// Batch-sized arrays drawn from the same per-thread reuse as the storage
// blocks of replies: at least `bytes` bytes, or null when memory runs out.
// Released with hs2_array_free (null is ignored), never with free.
void* hs2_array_alloc(size_t bytes);
void hs2_array_free(void* array);
// The storage block an array of hs2_array_alloc lives in.
inline char* hs2_array_block(void* array) { return static_cast<char*>(array) - HS2_BLOCK_HEAD; }

// One TColumn. kind is a spark_type value. Exactly one value array is used:
// bool_values (BOOLEAN), i32_values (TINYINT, SMALLINT, INT), i64_values
// (BIGINT), double_values (DOUBLE), or, for STRING and BINARY, the text
// block: value i is the bytes at text() + offsets[i] up to offsets[i+1] - 1,
// followed by a NUL (offsets holds value_count + 1 entries). The text block is
// a storage block (HS2_BLOCK_HEAD bytes of header, then text_cap bytes), so
// the conversion hands it to the result set and its cells point into it.
// A BINARY column that is the only column of its set keeps each value in
// its own malloc'd buffer instead (own_values / own_sizes), so that values
// that turn out to be Arrow IPC messages are moved, not copied.
struct hs2_column {
  int32_t kind = 7;
  int32_t value_count = 0;
  std::vector<uint8_t> nulls;
  std::vector<uint8_t> bool_values;
  std::vector<int32_t> i32_values;
  std::vector<int64_t> i64_values;
  std::vector<double> double_values;
  char* text_block = nullptr;
  size_t text_len = 0;
  size_t text_cap = 0;
  uint64_t* offsets = nullptr;  // malloc'd: offset_count used of offset_cap
  size_t offset_count = 0;
  size_t offset_cap = 0;
  std::vector<uint8_t*> own_values;
  std::vector<uint64_t> own_sizes;

  char* text() const { return text_block ? text_block + HS2_BLOCK_HEAD : nullptr; }

  hs2_column() = default;
  hs2_column(const hs2_column&) = delete;
  hs2_column& operator=(const hs2_column&) = delete;
  hs2_column(hs2_column&& o) noexcept;
  hs2_column& operator=(hs2_column&& o) noexcept;
  ~hs2_column();
};

// One cell of a row-based reply. Every cell starts as NULL. A text value
// lives in the row set's text block at [text_offset, text_offset+text_len).
struct hs2_row_cell {
  int32_t kind = 7;
  uint8_t is_null = 1;
  bool bool_value = false;
  int64_t int_value = 0;  // byte, i16, i32 and i64 values, sign-extended
  double double_value = 0;
  uint64_t text_offset = 0;
  uint32_t text_len = 0;
  uint8_t has_text = 0;
};

struct hs2_row {
  uint32_t first_cell = 0;  // index into hs2_row_set::cells
  int32_t cell_count = 0;
};

struct hs2_row_set {
  int64_t start_row_offset = 0;
  std::vector<hs2_row> rows;
  std::vector<hs2_row_cell> cells;
  std::vector<char> row_text;
  int32_t row_count = 0;
  bool has_more_rows = false;
  std::vector<hs2_column> columns;
  int32_t column_count = 0;
  std::vector<uint8_t*> arrow_batches;  // each malloc'd
  std::vector<uint64_t> arrow_batch_sizes;
  std::vector<cloud_link> links;

  hs2_row_set() = default;
  hs2_row_set(const hs2_row_set&) = delete;
  hs2_row_set& operator=(const hs2_row_set&) = delete;
  ~hs2_row_set();
};

void hs2_free_row_set(hs2_row_set* rs);

// Link payload of a single BINARY column: "ZYLCF01", 0x00, then a big-endian
// link count (at most this many) and the links.
constexpr uint32_t HS2_CLOUD_FETCH_MAX_LINKS = 100000;
constexpr uint32_t HS2_CLOUD_FETCH_MAX_URL_LEN = 65536;

// Name of a TFetchOrientation value as used in trace lines ("UNKNOWN" for others).
const char* hs2_fetch_orientation_name(int32_t orientation);

// Writes and flushes a FetchResults request and marks it pending. Refused
// while one is pending.
int hs2_fetch_results_send(hs2_client* c, const hs2_operation_handle* operation, int32_t orientation,
                           int64_t max_rows);
// Reads the pending reply; null on failure (message in the client's error).
hs2_row_set* hs2_fetch_results_recv(hs2_client* c, int64_t max_rows);
hs2_row_set* hs2_fetch_results(hs2_client* c, const hs2_operation_handle* operation, int32_t orientation,
                               int64_t max_rows);
// Reads and discards a pending reply: 0 (also when none was pending) or -1.
int hs2_fetch_results_drain(hs2_client* c);

// Converts and consumes rs (always freed). Null only when memory runs out.
ThriftResultSet* hs2_rowset_to_thrift_result(hs2_row_set* rs);

// Decodes the TRowSet struct at the protocol's position (its struct header
// not yet read) into rs. 0, or -1 with rs partly filled; a malformed link
// payload sets the client's error text. Used by the reply reader and by tests.
int hs2_read_row_set(hs2_client* c, hs2_row_set* rs);
