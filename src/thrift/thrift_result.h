// The records through which results reach the statement: one decoded
// FetchResults reply (ThriftResultSet with its rows, Arrow batches and Cloud
// Fetch links) and the result column descriptors. This header depends on no
// transport or configuration header, so that any layer can include it.
#pragma once

#include <cstdint>

#include "download/cloud_link.h"

// One materialised row. cells[i] is a NUL-terminated text, or null for a NULL
// or absent value; nulls[i] is 1 for NULL; lengths[i] is the byte length of
// cells[i] (0 without text). The texts live in storage of the result set and
// are released with it, never one by one.
struct thrift_row {
  char** cells;
  uint8_t* nulls;
  int32_t* lengths;
  int32_t cell_count;
};

// One decoded FetchResults reply, owned by the caller and released with
// thrift_free_result_set. A consumer may take over the links or the Arrow
// batches: copy the array pointers, then set the count to 0 (and preferably
// the pointers to null); the free function then leaves them alone. An array
// whose count is 0 is never freed by the result set, so such arrays are
// always null here.
struct ThriftResultSet {
  thrift_row* rows;
  int32_t row_count;
  // Columns of a reply that arrived in HiveServer2 columnar form (0 for a
  // row-based reply and for one that carries only batches or links).
  int32_t column_count;
  uint8_t has_more_rows;
  uint8_t** arrow_batches;      // each element malloc'd
  uint64_t* arrow_batch_sizes;  // malloc'd
  int32_t arrow_batch_count;
  cloud_link* links;  // malloc'd, each url malloc'd
  int32_t link_count;
  // Storage of the row texts and cell arrays: a chain of malloc'd blocks,
  // each beginning with the pointer to the next (null in the last).
  void* storage;
  // The TRowSet's startRowOffset as the server sent it.
  int64_t start_row_offset;
};

void thrift_free_result_set(ThriftResultSet* rs);
// Frees Arrow batches taken over from a result set (each buffer and both arrays).
void thrift_free_arrow_batches(uint8_t** batches, uint64_t* sizes, int32_t count);

// One result column as the server describes it. Texts are malloc'd;
// comment and time_zone may be null.
struct column_desc {
  char* name;
  char* type_name;
  int32_t type_id;  // TTypeId, equal to the spark_type number
  int32_t precision;
  int32_t scale;
  uint8_t nullable;  // always 1
  char* comment;
  char* time_zone;  // the "session.timeZone" qualifier
};

// Frees the texts of every element and the array.
void thrift_free_column_desc(column_desc* columns, int32_t count);

