// Fixtures of the download tests: objects in Azurite (scripts/azurite-server)
// with signed links made by tests/hs2server/azurite.py, and a record-batch
// codec that reads just enough of an Arrow IPC stream (message headers, the
// row count of each record batch) to give the download pool real objects
// written by pyarrow.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "download/cloud_fetch.h"
#include "support/hs2_server.h"

namespace zyl::test {

inline std::string repo_root() {
  const char* s = std::getenv("ZYL_SOURCE_DIR");
  if (s && *s) return s;
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
}

inline std::string state_dir() {
  const char* s = std::getenv("ZYL_TEST_STATE_DIR");
  return s && *s ? s : repo_root() + "/.test-state";
}

inline nlohmann::json azurite_info() {
  std::ifstream in(state_dir() + "/azurite/azurite.json");
  if (!in) throw std::runtime_error("Azurite is not running: no " + state_dir() + "/azurite/azurite.json (scripts/azurite-server start)");
  return nlohmann::json::parse(in);
}

// Uploads the objects of `request` (see tests/hs2server/azurite.py) and
// returns {name: signed URL}.
inline nlohmann::json azurite_put(const nlohmann::json& request) {
  namespace fs = std::filesystem;
  std::string tmpl = (fs::temp_directory_path() / "zyl-azurite-XXXXXX").string();
  int fd = mkstemp(tmpl.data());
  if (fd < 0) throw std::runtime_error("azurite_put: mkstemp failed");
  std::string text = request.dump();
  if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) throw std::runtime_error("write");
  close(fd);
  const std::string root = repo_root();
  std::string cmd = root + "/.venv/bin/python " + root + "/tests/hs2server/azurite.py < " + tmpl + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = p ? pclose(p) : -1;
  std::remove(tmpl.c_str());
  if (rc != 0) throw std::runtime_error("azurite.py failed: " + out);
  return nlohmann::json::parse(out);
}

// ---------------------------------------------------------------------------
// Arrow IPC message walk (flatbuffers read by hand): Message{version,
// header_type, header, bodyLength}; RecordBatch{length, ...}.

struct walked_batch {
  int64_t rows;
};
struct walked_schema {
  int fields;
};

inline const uint8_t* fb_field(const uint8_t* table, int field) {
  int32_t soff;
  std::memcpy(&soff, table, 4);
  const uint8_t* vt = table - soff;
  uint16_t vt_size;
  std::memcpy(&vt_size, vt, 2);
  if (4 + 2 * field + 2 > vt_size) return nullptr;
  uint16_t off;
  std::memcpy(&off, vt + 4 + 2 * field, 2);
  return off ? table + off : nullptr;
}

inline const uint8_t* fb_table(const uint8_t* at) {
  uint32_t off;
  std::memcpy(&off, at, 4);
  return at + off;
}

inline int walk_decode(const uint8_t* body, size_t len, const void* schema, void** batch, int64_t* rows,
                       void** schema_out, int64_t* dropped, char* err, size_t err_size) {
  size_t pos = 0;
  int batches = 0, schemas = 0;
  int64_t first_rows = 0, later_rows = 0;
  while (pos + 8 <= len) {
    uint32_t cont, meta_len;
    std::memcpy(&cont, body + pos, 4);
    if (cont != 0xFFFFFFFFu) {
      std::snprintf(err, err_size, "no continuation marker at byte %zu", pos);
      return -1;
    }
    std::memcpy(&meta_len, body + pos + 4, 4);
    if (meta_len == 0) break;  // end of stream
    if (pos + 8 + meta_len > len) {
      std::snprintf(err, err_size, "message metadata cut short at byte %zu", pos);
      return -1;
    }
    const uint8_t* msg = fb_table(body + pos + 8);
    const uint8_t* type = fb_field(msg, 1);
    const uint8_t* body_len_p = fb_field(msg, 3);
    int64_t body_len = 0;
    if (body_len_p) std::memcpy(&body_len, body_len_p, 8);
    uint8_t t = type ? *type : 0;
    if (t == 1) {
      ++schemas;
    } else if (t == 3) {
      const uint8_t* hdr = fb_field(msg, 2);
      int64_t n = 0;
      if (hdr) {
        const uint8_t* lenp = fb_field(fb_table(hdr), 0);
        if (lenp) std::memcpy(&n, lenp, 8);
      }
      (batches == 0 ? first_rows : later_rows) += n;
      ++batches;
    }
    pos += 8 + meta_len + static_cast<size_t>(body_len);
    if (pos > len) {
      std::snprintf(err, err_size, "message body cut short");
      return -1;
    }
  }
  if (schemas == 0 && schema == nullptr) {
    std::snprintf(err, err_size, "a record batch without a schema");
    return -1;
  }
  if (batches == 0) {
    std::snprintf(err, err_size, "no record batch in the object");
    return 0;
  }
  if (batches > 1) {
    *dropped = later_rows;
    return batches;
  }
  *batch = new walked_batch{first_rows};
  *rows = first_rows;
  if (schemas > 0 && schema == nullptr) *schema_out = new walked_schema{1};
  return 1;
}

inline const cf_object_codec kWalkCodec = {
    walk_decode,
    [](void* b) { delete static_cast<walked_batch*>(b); },
    [](void* s) { delete static_cast<walked_schema*>(s); },
};

}  // namespace zyl::test
