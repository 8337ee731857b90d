/*
 * Turns one downloaded body into a single Arrow batch for the download pool. The body is first
 * read as a full stream; when that gives no batch, the pool's schema is known and the buffer was
 * not taken over, it is tried again as a bare record batch message. The table at the end hands
 * this decoding and the matching free routines to the pool.
 */
#include "download/arrow_codec.h"

#include <cstdio>
#include <cstdlib>

#include "arrow/arrow.h"

namespace {

constexpr int kRecordBatchMessage = 3;

int decode_object(uint8_t** handed, size_t len, const void* pool_schema, void** batch, int64_t* rows,
                  void** schema_out, int64_t* dropped, char* err, size_t err_size) {
  const auto* known = static_cast<const arrow_schema*>(pool_schema);
  arrow_schema* own = nullptr;
  int32_t count = 0;
  arrow_clear_last_error();
  // The batch keeps its values in the downloaded body rather than a copy.
  const uint8_t* body = *handed;
  bool taken = false;
  // With a known schema none is asked for, so own stays null.
  arrow_batch** batches = arrow_decode_stream_taking(*handed, len, known ? nullptr : &own, &count, &taken);
  // The buffer has a new owner; clearing the caller's pointer keeps it from being freed twice.
  if (taken) *handed = nullptr;
  if (batches && count == 1) {
    *batch = batches[0];
    *rows = batches[0]->row_count;
    // Frees the array only; the batch goes to the caller.
    std::free(batches);
    *schema_out = own;
    return 1;
  }
  if (batches && count > 1) {
    // Batches of 10, 4 and 6 rows give 10 dropped rows, as the first is not counted.
    int64_t later = 0;
    for (int32_t i = 1; i < count; ++i) later += batches[i]->row_count;
    *dropped = later;
    arrow_free_batches(batches, count);
    arrow_free_schema(own);
    return count;
  }
  if (batches) arrow_free_batches(batches, count);
  arrow_free_schema(own);
  const char* reason = arrow_get_last_error();
  std::snprintf(err, err_size, "%s", reason && *reason ? reason : "no record batch in the object");
  if (known && !taken && arrow_detect_message_type(body, len) == kRecordBatchMessage) {
    arrow_clear_last_error();
    arrow_batch* b = arrow_decode_batch(body, len, known);
    if (b) {
      *batch = b;
      *rows = b->row_count;
      err[0] = '\0';
      return 1;
    }
    reason = arrow_get_last_error();
    std::snprintf(err, err_size, "%s", reason && *reason ? reason : "unrecognised Arrow record batch");
    return -1;
  }
  // A readable stream without batches gives 0, unless an error was recorded.
  return count == 0 && !(reason && *reason) ? 0 : -1;
}

}  // namespace

const cf_object_codec cf_arrow_codec = {
    decode_object,
    [](void* b) { arrow_free_batch(static_cast<arrow_batch*>(b)); },
    [](void* s) { arrow_free_schema(static_cast<arrow_schema*>(s)); },
};
