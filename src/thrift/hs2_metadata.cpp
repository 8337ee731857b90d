/*
 * Asks the server for the result schema of an operation and turns the answer into C-style column
 * descriptors. hs2_get_result_metadata writes the request, reads the reply frame and passes
 * control to the reply decoder, whose nested readers follow the Thrift structure down from schema
 * to column, type and qualifiers, filling one hs2_column_entry as they go. Each reader consumes
 * its struct up to and including the STOP byte and skips fields it does not know, so its caller
 * resumes at the right byte. A failed read returns -1 through all levels, and the half-built
 * schema is freed at the top.
 */
#include "thrift/hs2_metadata.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "utils/log.h"

namespace {

constexpr std::string_view kFormatHint = "__kyuubi_operation_result_format__=";
// Upper bound on what a column count from the wire may reserve ahead of decoding. A reply claiming
// 2,000,000,000 columns reserves 4096 entries; one claiming 10 reserves 10.
constexpr int32_t kReserveCap = 1 << 12;

// Reads on from the middle of a struct until its STOP byte is consumed, ignoring the values.
int skip_rest_of_struct(protocol* p) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    if (protocol_skip(p, t) != 0) return -1;
  }
}

// TTypeQualifierValue: 1 I32 i32Value, 2 STRING stringValue.
int read_qualifier_value(protocol* p, bool* has_i32, int32_t* i32, bool* has_string, std::string* text) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    int rc;
    // Id and type must both match. A known id with another type goes to the skip branch, which
    // uses the type actually sent, so the position stays on a field boundary.
    if (id == 1 && t == T_I32) {
      rc = protocol_read_i32(p, i32);
      *has_i32 = rc == 0;
    } else if (id == 2 && t == T_STRING) {
      rc = protocol_read_string(p, text);
      *has_string = rc == 0;
    } else {
      rc = protocol_skip(p, t);
    }
    if (rc != 0) return -1;
  }
}

// TTypeQualifiers: 1 MAP<STRING, TTypeQualifierValue>.
int read_qualifiers(protocol* p, hs2_column_entry* col) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    if (id != 1 || t != T_MAP) {
      if (protocol_skip(p, t) != 0) return -1;
      continue;
    }
    uint8_t kt, vt;
    int32_t n;
    if (protocol_read_map_begin(p, &kt, &vt, &n) != 0 || n < 0) return -1;
    for (int32_t i = 0; i < n; ++i) {
      // Key and value types are declared once for the whole map, so a mismatch holds for every
      // pair; each is still skipped to reach the end of the map.
      if (kt != T_STRING || vt != T_STRUCT) {
        if (protocol_skip(p, kt) != 0 || protocol_skip(p, vt) != 0) return -1;
        continue;
      }
      std::string_view key_view;
      if (protocol_read_string_view(p, &key_view) != 0) return -1;
      // The view points into the receive buffer, and reading the value below may fetch more bytes
      // into it. The key is compared only after that read, so it needs its own copy.
      const std::string key(key_view);
      bool has_i32 = false, has_string = false;
      int32_t i32 = 0;
      std::string text;
      if (read_qualifier_value(p, &has_i32, &i32, &has_string, &text) != 0) return -1;
      if (key == "precision") {
        // A precision or scale sent as a string is ignored and the entry keeps its earlier value,
        // 0 by default.
        if (has_i32) col->precision = i32;
      } else if (key == "scale") {
        if (has_i32) col->scale = i32;
      } else if (key == "session.timeZone") {
        if (has_string) {
          col->has_time_zone = true;
          col->time_zone = std::move(text);
        }
      }
    }
    protocol_read_map_end(p);
  }
}

// TPrimitiveTypeEntry: 1 I32 type, 2 STRUCT typeQualifiers.
int read_primitive_entry(protocol* p, hs2_column_entry* col) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    int rc;
    if (id == 1 && t == T_I32) {
      rc = protocol_read_i32(p, &col->type_id);
    } else if (id == 2 && t == T_STRUCT) {
      rc = read_qualifiers(p, col);
    } else {
      rc = protocol_skip(p, t);
    }
    if (rc != 0) return -1;
  }
}

// TTypeDesc: 1 LIST<TTypeEntry>; a TTypeEntry union whose field 1 is the
// primitive entry.
int read_type_desc(protocol* p, hs2_column_entry* col) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    if (id != 1 || t != T_LIST) {
      if (protocol_skip(p, t) != 0) return -1;
      continue;
    }
    uint8_t et;
    int32_t n;
    if (protocol_read_list_begin(p, &et, &n) != 0 || n < 0) return -1;
    for (int32_t i = 0; i < n; ++i) {
      if (et != T_STRUCT) {
        if (protocol_skip(p, et) != 0) return -1;
        continue;
      }
      // A Thrift union is encoded like a struct, so it is read field by field until STOP.
      for (;;) {
        uint8_t ft;
        int16_t fid;
        if (protocol_read_field_begin(p, &ft, &fid) != 0) return -1;
        if (ft == T_STOP) break;
        // All entries of the list write into the same column entry, so with several primitive
        // entries the last one decides type_id.
        int rc = fid == 1 && ft == T_STRUCT ? read_primitive_entry(p, col) : protocol_skip(p, ft);
        if (rc != 0) return -1;
      }
    }
    protocol_read_list_end(p);
  }
}

int read_column_desc(protocol* p, hs2_column_entry* col) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    int rc;
    if (id == 1 && t == T_STRING) {
      rc = protocol_read_string(p, &col->name);
    } else if (id == 2 && t == T_STRUCT) {
      rc = read_type_desc(p, col);
    } else if (id == 3 && t == T_I32) {
      rc = protocol_read_i32(p, &col->position);
    } else if (id == 4 && t == T_STRING) {
      rc = protocol_read_string(p, &col->comment);
      col->has_comment = rc == 0;
    } else {
      rc = protocol_skip(p, t);
    }
    if (rc != 0) return -1;
  }
}

// TTableSchema: 1 LIST<TColumnDesc>.
int read_table_schema(protocol* p, hs2_table_schema* schema) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    if (id != 1 || t != T_LIST) {
      if (protocol_skip(p, t) != 0) return -1;
      continue;
    }
    uint8_t et;
    int32_t n;
    if (protocol_read_list_begin(p, &et, &n) != 0 || n < 0) return -1;
    if (et != T_STRUCT) {
      // Elements of another type are skipped one by one, leaving the columns as they were.
      for (int32_t i = 0; i < n; ++i) {
        if (protocol_skip(p, et) != 0) return -1;
      }
      continue;
    }
    // If the field occurs twice, the later list replaces the earlier one instead of adding to it.
    schema->columns.clear();
    schema->columns.reserve(static_cast<size_t>(n < kReserveCap ? n : kReserveCap));
    for (int32_t i = 0; i < n; ++i) {
      // The entry is added before it is decoded, so a failure leaves a partly filled last column;
      // the reply decoder then frees the whole schema.
      schema->columns.emplace_back();
      if (read_column_desc(p, &schema->columns.back()) != 0) return -1;
    }
    schema->column_count = n;
    protocol_read_list_end(p);
  }
}

void log_hints(const hs2_status& st) {
  const int n = static_cast<int>(st.info_messages.size());
  for (int i = 0; i < n; ++i) {
    const std::string& hint = st.info_messages[static_cast<size_t>(i)];
    SPARK_LOG_INFO("GetResultSetMetadata hint[%d/%d]: %s", i, n, hint.c_str());
    // substr stops at the end of a short hint, so a hint shorter than the prefix compares unequal
    // instead of reading past its end.
    if (std::string_view(hint).substr(0, kFormatHint.size()) == kFormatHint) {
      SPARK_LOG_INFO("Kyuubi result format (from metadata hint): %s", hint.c_str() + kFormatHint.size());
    }
  }
}

// Copies into malloc'd memory because thrift_free_column_desc releases the texts with free.
// Returns null when memory runs out.
char* dup_text(const std::string& s) {
  auto* out = static_cast<char*>(std::malloc(s.size() + 1));
  if (out) {
    std::memcpy(out, s.data(), s.size());
    out[s.size()] = '\0';
  }
  return out;
}

}  // namespace

// The returned texts are literals and must not be freed. Ids 10 to 14 and 16 have no entry here
// and give "UNKNOWN".
const char* hs2_type_id_name(int32_t type_id) {
  switch (type_id) {
    case 0: return "BOOLEAN";
    case 1: return "TINYINT";
    case 2: return "SMALLINT";
    case 3: return "INT";
    case 4: return "BIGINT";
    case 5: return "FLOAT";
    case 6: return "DOUBLE";
    case 7: return "STRING";
    case 8: return "TIMESTAMP";
    case 9: return "BINARY";
    case 15: return "DECIMAL";
    case 17: return "DATE";
    case 18: return "VARCHAR";
    case 19: return "CHAR";
    default: return "UNKNOWN";
  }
}

void hs2_free_table_schema(hs2_table_schema* schema) { delete schema; }

// Takes partly filled arrays too, as long as unset pointers are null: free ignores those. count
// must not exceed the number of entries allocated.
void thrift_free_column_desc(column_desc* columns, int32_t count) {
  if (!columns) return;
  for (int32_t i = 0; i < count; ++i) {
    std::free(columns[i].name);
    std::free(columns[i].type_name);
    std::free(columns[i].comment);
    std::free(columns[i].time_zone);
  }
  std::free(columns);
}

hs2_table_schema* hs2_read_result_metadata_reply(hs2_client* c) {
  protocol* p = c->protocol;
  if (protocol_read_message_begin(p, nullptr, nullptr, nullptr) != 0) {
    hs2_set_error(c, "GetResultSetMetadata: failed to read response: %s", hs2_reply_error_text(c));
    return nullptr;
  }
  uint8_t ft;
  int16_t fid;
  if (protocol_read_field_begin(p, &ft, &fid) != 0) {
    hs2_set_error(c, "GetResultSetMetadata: failed to read response: %s", protocol_get_error(p));
    return nullptr;
  }
  // A Thrift reply carries its return value as field 0, while an exception reply uses other ids
  // and ends up here. The remaining fields are read off before the error is set.
  if (fid != 0 || ft != T_STRUCT) {
    if (ft != T_STOP && protocol_skip(p, ft) == 0) (void)skip_rest_of_struct(p);
    hs2_set_error(c, "Unexpected GetResultSetMetadata response: field_id=%d, type=%d", fid, ft);
    return nullptr;
  }
  auto* schema = new (std::nothrow) hs2_table_schema;
  if (!schema) {
    hs2_set_error(c, "GetResultSetMetadata: out of memory");
    return nullptr;
  }
  // Shared exit for decoding errors once the schema exists; it frees the schema, so nothing may
  // use it afterwards.
  auto fail = [&]() -> hs2_table_schema* {
    hs2_set_error(c, "GetResultSetMetadata: failed to decode response: %s", protocol_get_error(p));
    hs2_free_table_schema(schema);
    return nullptr;
  };
  hs2_status status;
  for (;;) {
    if (protocol_read_field_begin(p, &ft, &fid) != 0) return fail();
    if (ft == T_STOP) break;
    int rc;
    if (fid == 1 && ft == T_STRUCT) {
      rc = hs2_read_status(p, &status);
      // Hints are logged before the status is judged, so those of a failed call show up in the log
      // as well.
      if (rc == 0) log_hints(status);
    } else if (fid == 2 && ft == T_STRUCT) {
      // Set before decoding so that a schema with no columns can be told from a reply without one.
      schema->present = true;
      rc = read_table_schema(p, schema);
    } else {
      rc = protocol_skip(p, ft);
    }
    if (rc != 0) return fail();
  }
  // The loop above ended at the STOP of the inner response struct; this consumes the STOP of the
  // result struct around it.
  if (skip_rest_of_struct(p) != 0) return fail();
  protocol_read_message_end(p);
  // Codes 0 to 2, which include "still executing", pass. A reply without a status also passes,
  // since status_code starts at 0.
  if (status.status_code >= 3) {
    // An error status describes no result, whatever else the reply holds.
    hs2_set_error(c, "GetResultSetMetadata failed: %s",
                  status.error_message.has_value() && !status.error_message->empty() ? status.error_message->c_str()
                                                                                      : "server returned error status");
    hs2_free_table_schema(schema);
    return nullptr;
  }
  schema->column_count = static_cast<int32_t>(schema->columns.size());
  SPARK_LOG_DEBUG("Got metadata: %d columns", schema->column_count);
  return schema;
}

hs2_table_schema* hs2_get_result_metadata(hs2_client* c, const hs2_operation_handle* operation) {
  if (!c) return nullptr;
  if (!operation) {
    hs2_set_error(c, "Invalid parameters");
    return nullptr;
  }
  if (!hs2_is_connected(c) || !c->protocol) {
    hs2_set_error(c, "Not connected");
    return nullptr;
  }
  protocol* p = c->protocol;
  // The chain stops at the first failed write, so nothing more is written after an error.
  if (hs2_write_call_begin(c, "GetResultSetMetadata") != 0 ||
      protocol_write_field_begin(p, "operationHandle", T_STRUCT, 1) != 0 ||
      hs2_write_operation_handle(p, operation) != 0 || protocol_write_field_end(p) != 0 ||
      hs2_write_call_end(c) != 0) {
    return nullptr;
  }
  // The decoder expects the reply frame to have been read already, so this has to come first.
  if (hs2_read_reply_frame(c) < 0) return nullptr;
  return hs2_read_result_metadata_reply(c);
}

// The caller owns the result and frees it with thrift_free_column_desc, passing the column count.
// Null also stands for an empty schema, not only for lack of memory.
column_desc* hs2_schema_to_column_desc(const hs2_table_schema* schema) {
  if (!schema || schema->columns.empty()) return nullptr;
  const size_t n = schema->columns.size();
  // Zeroed memory keeps the pointers of columns not yet reached null, which the cleanup below
  // relies on when it walks all n entries.
  auto* out = static_cast<column_desc*>(std::calloc(n, sizeof(column_desc)));
  if (!out) return nullptr;
  for (size_t i = 0; i < n; ++i) {
    const hs2_column_entry& src = schema->columns[i];
    column_desc& d = out[i];
    d.name = dup_text(src.name);
    d.type_name = dup_text(hs2_type_id_name(src.type_id));
    d.type_id = src.type_id;
    d.precision = src.precision;
    d.scale = src.scale;
    // The decoded entry holds nothing about nullability, so every column is reported as nullable.
    d.nullable = 1;
    d.comment = src.has_comment ? dup_text(src.comment) : nullptr;
    d.time_zone = src.has_time_zone ? dup_text(src.time_zone) : nullptr;
    // A missing comment or time zone is legitimately null; it counts as a failed copy only if the
    // source had one.
    if (!d.name || !d.type_name || (src.has_comment && !d.comment) || (src.has_time_zone && !d.time_zone)) {
      thrift_free_column_desc(out, static_cast<int32_t>(n));
      return nullptr;
    }
  }
  return out;
}
