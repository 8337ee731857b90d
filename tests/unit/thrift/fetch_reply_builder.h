// Builds TFetchResultsResp / TGetResultSetMetadataResp reply messages with the
// driver's own Thrift binary writer (into a memory transport's write buffer),
// and decodes them through an hs2_client whose transport serves them from
// memory. Used by the fetch tests, the fuzz target and the benchmark.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "thrift/hs2_client.h"
#include "thrift/protocol.h"
#include "thrift/transport.h"

namespace zyl::test {

class ReplyWriter {
 public:
  ReplyWriter() : t_(transport_create_memory()), p_(protocol_create(t_)) {}
  ~ReplyWriter() {
    protocol_destroy(p_);
    transport_destroy(t_);
  }
  ReplyWriter(const ReplyWriter&) = delete;
  ReplyWriter& operator=(const ReplyWriter&) = delete;

  protocol* p() { return p_; }
  // The bytes written so far (the buffer is never flushed).
  std::vector<uint8_t> bytes() const {
    return std::vector<uint8_t>(t_->write_buf.data.get(), t_->write_buf.data.get() + t_->write_len);
  }

  // Message header, result struct field 0, TFetchResultsResp begins.
  void begin_reply(const char* method = "FetchResults", int32_t type = T_REPLY) {
    protocol_write_message_begin(p_, method, type, 1);
    protocol_write_struct_begin(p_, nullptr);
    protocol_write_field_begin(p_, "success", T_STRUCT, 0);
    protocol_write_struct_begin(p_, nullptr);
  }
  void end_reply() {
    protocol_write_field_stop(p_);  // response struct
    protocol_write_struct_end(p_);
    protocol_write_field_end(p_);
    protocol_write_field_stop(p_);  // result struct
    protocol_write_struct_end(p_);
    protocol_write_message_end(p_);
  }
  void status(int32_t code, const char* message = nullptr) {
    field(T_STRUCT, 1);
    field(T_I32, 1);
    protocol_write_i32(p_, code);
    if (message) {
      field(T_STRING, 5);
      protocol_write_string(p_, message);
    }
    stop();
  }
  void field(uint8_t type, int16_t id) { protocol_write_field_begin(p_, nullptr, type, id); }
  void stop() { protocol_write_field_stop(p_); }
  void list(uint8_t elem, int32_t n) { protocol_write_list_begin(p_, elem, n); }
  void binary(const void* d, size_t n) { protocol_write_binary(p_, d, static_cast<int32_t>(n)); }
  void binary(const std::string& s) { binary(s.data(), s.size()); }

 private:
  transport* t_;
  protocol* p_;
};

// An hs2_client whose connection is a memory transport serving one reply.
class MemoryClient {
 public:
  MemoryClient() : c_(hs2_client_create()) { hs2_client_attach_transport(c_, transport_create_memory()); }
  ~MemoryClient() { hs2_client_destroy(c_); }
  MemoryClient(const MemoryClient&) = delete;
  MemoryClient& operator=(const MemoryClient&) = delete;
  hs2_client* c() { return c_; }
  void serve(const std::vector<uint8_t>& reply) { transport_memory_set_reply(c_->transport, reply.data(), reply.size()); }
  void serve(const uint8_t* data, size_t n) { transport_memory_set_reply(c_->transport, data, n); }
  // Marks a FetchResults request as sent, as hs2_fetch_results_send does.
  void pretend_sent() {
    c_->fetch_pending = true;
    c_->pending_seq_id = ++c_->seq_id;
  }

 private:
  hs2_client* c_;
};

// A successful FetchResults reply whose TRowSet (start offset 0) carries
// the fields that body writes.
template <typename Fn>
std::vector<uint8_t> rowset_reply(Fn&& body, bool has_more) {
  ReplyWriter w;
  w.begin_reply();
  w.status(0);
  w.field(T_BOOL, 2);
  protocol_write_bool(w.p(), has_more);
  w.field(T_STRUCT, 3);
  w.field(T_I64, 1);
  protocol_write_i64(w.p(), 0);
  body(w);
  w.stop();
  w.end_reply();
  return w.bytes();
}

// A reply of no rows and the columns list that fn writes (list header and
// columns).
template <typename Fn>
std::vector<uint8_t> columnar_reply(Fn&& columns, bool has_more = false) {
  return rowset_reply(
      [&](ReplyWriter& w) {
        w.field(T_LIST, 2);
        w.list(T_STRUCT, 0);
        w.field(T_LIST, 3);
        columns(w);
      },
      has_more);
}

// A reply of the row-based rows list that fn writes (list header and rows)
// and no columns.
template <typename Fn>
std::vector<uint8_t> row_reply(Fn&& rows, bool has_more = false) {
  return rowset_reply(
      [&](ReplyWriter& w) {
        w.field(T_LIST, 2);
        rows(w);
      },
      has_more);
}

}  // namespace zyl::test
