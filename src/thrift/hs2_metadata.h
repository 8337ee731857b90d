// GetResultSetMetadata: the request, the decoding of the TTableSchema and the
// driver's column descriptors built from it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "thrift/hs2_client.h"
#include "thrift/thrift_result.h"

struct hs2_column_entry {
  std::string name;
  int32_t type_id = 0;
  int32_t precision = 0;
  int32_t scale = 0;
  bool has_comment = false;
  std::string comment;
  int32_t position = 0;
  bool has_time_zone = false;
  std::string time_zone;
};

struct hs2_table_schema {
  std::vector<hs2_column_entry> columns;
  int32_t column_count = 0;
  // The reply carried a schema (possibly of no columns).
  bool present = false;
};

void hs2_free_table_schema(hs2_table_schema* schema);

// "BOOLEAN" ... "CHAR" for the listed TTypeIds, "UNKNOWN" for every other.
const char* hs2_type_id_name(int32_t type_id);

// Sends GetResultSetMetadata and decodes the reply; null on failure.
hs2_table_schema* hs2_get_result_metadata(hs2_client* c, const hs2_operation_handle* operation);
// Decodes a GetResultSetMetadata reply whose request was sent (after its frame
// was read). Used by the call above and by tests.
hs2_table_schema* hs2_read_result_metadata_reply(hs2_client* c);

// Builds the descriptor array from a schema; null when memory runs out.
column_desc* hs2_schema_to_column_desc(const hs2_table_schema* schema);
