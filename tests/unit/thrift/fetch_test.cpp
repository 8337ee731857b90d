// FetchResults: decoding of every row-set form and its conversion into the
// texts a statement reads. Wire replies come from the scriptable server;
// shapes it cannot produce (unknown union ids, wrong field types) are built
// with the driver's own Thrift writer and decoded from memory.
#include "thrift/hs2_fetch.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "fetch_reply_builder.h"
#include "loopback_peer.h"
#include "support/hs2_server.h"
#include "thrift/sasl_transport.h"

using nlohmann::json;
using zyl::test::Hs2Server;
using zyl::test::LoopbackPeer;
using zyl::test::MemoryClient;
using zyl::test::PeerConn;
using zyl::test::ReplyWriter;
using zyl::test::columnar_reply;
using zyl::test::row_reply;

namespace {

// A cell as text, "<NULL>" for NULL, "<none>" for a cell without text.
std::string cell(const ThriftResultSet* rs, int r, int c) {
  const thrift_row& row = rs->rows[r];
  if (row.nulls[c]) return "<NULL>";
  if (!row.cells[c]) return "<none>";
  // The stored length must agree with strlen, so a text with an embedded zero byte would be
  // reported here. EXPECT is used because ASSERT returns without a value and does not compile in a
  // function that returns a string.
  EXPECT_EQ(static_cast<size_t>(row.lengths[c]), std::strlen(row.cells[c]));
  return row.cells[c];
}

// Owns one converted result set and frees it at scope end. Tests also wrap the null of a refused
// reply, so the free call is made with null too. Keep one owner per set, since a copy would free
// the same pointer again. The arrow does no null check, which is why tests assert on rs.rs before
// using it.
struct ResultSet {
  ThriftResultSet* rs = nullptr;
  explicit ResultSet(ThriftResultSet* r) : rs(r) {}
  ~ResultSet() { thrift_free_result_set(rs); }
  ThriftResultSet* operator->() const { return rs; }
};

// Runs one prepared reply through receive and conversion. The request has to be marked as sent
// first, because receive refuses to run with none outstanding. The raw row set goes to the
// conversion and is not released here; the caller owns the returned set. Null means the receive or
// the conversion failed, with the reason in the client's error text.
ThriftResultSet* decode(MemoryClient& mc, const std::vector<uint8_t>& reply) {
  mc.serve(reply);
  mc.pretend_sent();
  hs2_row_set* raw = hs2_fetch_results_recv(mc.c(), 100);
  return raw ? hs2_rowset_to_thrift_result(raw) : nullptr;
}

// Writes one column: union id 4, holding a struct with the values list in field 1 and the NULL
// bitmap in field 2. The bitmap is least significant bit first, so row r is bit r % 8 of byte r /
// 8, and an empty bitmap means no NULLs.
void i32_column(ReplyWriter& w, const std::vector<int32_t>& values, const std::string& nulls) {
  w.field(T_STRUCT, 4);
  w.field(T_LIST, 1);
  w.list(T_I32, static_cast<int32_t>(values.size()));
  for (int32_t v : values) protocol_write_i32(w.p(), v);
  w.field(T_STRING, 2);
  w.binary(nulls);
  // The first stop ends the column struct, the second the union around it. Leaving one out would
  // make the reader take the next column's bytes as more fields of this one.
  w.stop();
  w.stop();
}

// One TRow of i32 values.
void i32_row(ReplyWriter& w, const std::vector<int32_t>& values) {
  // A row is a struct whose field 1 lists the cells. Each cell is a union (id 4 here) around a
  // struct with the value in field 1, so it needs two stops, and the row needs one more: {1, 2}
  // ends up with five stops in all.
  w.field(T_LIST, 1);
  w.list(T_STRUCT, static_cast<int32_t>(values.size()));
  for (int32_t v : values) {
    w.field(T_STRUCT, 4);
    w.field(T_I32, 1);
    protocol_write_i32(w.p(), v);
    w.stop();
    w.stop();
  }
  w.stop();
}

// Same layout as i32_column, but under union id 8 with string elements and an empty bitmap, so no
// value is NULL. A column with a single value is how a test wraps a link payload.
void binary_column(ReplyWriter& w, const std::vector<std::string>& values) {
  w.field(T_STRUCT, 8);
  w.field(T_LIST, 1);
  w.list(T_STRING, static_cast<int32_t>(values.size()));
  for (const auto& v : values) w.binary(v);
  w.field(T_STRING, 2);
  w.binary("", 0);
  w.stop();
  w.stop();
}

// Most significant byte first, the order the link payload uses for its counts and lengths. The
// shifts run 24, 16, 8, 0 and the cast keeps the low byte: 100001 (0x186A1) becomes 00 01 86 A1.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
  return s;
}
// The 64-bit counterpart, with shifts from 56 down to 0. The value is made unsigned first so that
// the shift is a plain move of bits for negative numbers too. 1700000000 becomes 00 00 00 00 65 53
// F1 00.
std::string be64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  return s;
}

// ---------------------------------------------------------------------------
// Decoding from memory

TEST(RowSetDecode, NullBitmapFollowsTheColumnRules) {
  MemoryClient mc;
  ResultSet rs(decode(mc, columnar_reply([](ReplyWriter& w) {
    w.list(T_STRUCT, 2);
    i32_column(w, {10, 11, 12, 13, 14}, "");
    // 0x05 is binary 101, so bits 0 and 2 are set and rows 0 and 2 are NULL. The values 20 and 22
    // are still in the list and must be stepped over, or 21 would land in the wrong row.
    i32_column(w, {20, 21, 22, 23, 24}, std::string(1, '\x05'));
  })));
  ASSERT_NE(rs.rs, nullptr) << hs2_get_error(mc.c());
  EXPECT_EQ(rs->row_count, 5);
  EXPECT_EQ(rs->column_count, 2);
  EXPECT_EQ(rs->has_more_rows, 0);
  const std::vector<std::vector<std::string>> want = {{"10", "<NULL>"}, {"11", "21"}, {"12", "<NULL>"},
                                                      {"13", "23"}, {"14", "24"}};
  for (int r = 0; r < 5; ++r) {
    ASSERT_EQ(rs->rows[r].cell_count, 2);
    for (int c = 0; c < 2; ++c) EXPECT_EQ(cell(rs.rs, r, c), want[r][c]) << "row " << r << " col " << c;
  }
}

// Both columns must be read through to their ends even where their content is not understood. Only
// then does the decoder get past the trailing field and report differing value counts instead of a
// read failure.
TEST(RowSetDecode, UnknownUnionIdsAndMisTypedFieldsAreSkipped) {
  MemoryClient mc;
  ResultSet rs(decode(mc, columnar_reply([](ReplyWriter& w) {
    w.list(T_STRUCT, 2);
    // Column 0: a union id no kind has (a list of strings inside).
    w.field(T_STRUCT, 12);
    w.field(T_LIST, 1);
    w.list(T_STRING, 2);
    w.binary("x");
    w.binary("y");
    w.stop();
    w.stop();
    // Column 1: an I64 column whose values list holds I32 elements, then a
    // proper i32 column body under the right id is absent: no values.
    w.field(T_STRUCT, 4);
    // Union id 4 is the one i32_column writes, so these two I32 elements count as values. They are
    // the "2 values" of column 2 in the expected message.
    w.field(T_LIST, 1);
    w.list(T_I32, 2);
    protocol_write_i32(w.p(), 7);
    protocol_write_i32(w.p(), 8);
    // In Thrift's binary protocol each field carries its type, so a reader can skip four bytes
    // here although it expected a string under this id.
    w.field(T_I32, 2);  // nulls with the wrong type
    protocol_write_i32(w.p(), 1);
    w.field(T_STRING, 9);  // unknown field
    w.binary("zz");
    w.stop();
    w.stop();
    // An unknown TRowSet field after the columns.
    w.field(T_STRING, 9);
    w.binary("future");
  })));
  // The values of the unknown kind cannot be read, so the reply's rows
  // would lack them: the reply is refused rather than padded.
  EXPECT_EQ(rs.rs, nullptr);
  // Columns are numbered from 1 in the message, and the first one is the reference. The skipped
  // union id leaves column 1 with 0 values, so column 2 is the one reported.
  EXPECT_STREQ(hs2_get_error(mc.c()),
               "FetchResults: the server's reply is inconsistent (column 2 has 2 values, column 1 has 0). The "
               "result set is incomplete; re-execute the query.");
}

// Replies whose columns or rows are not one block: refused whole, with the
// reason, never padded with NULLs or cut.
struct ShapeCase {
  // Becomes the suffix of the test's name, so it must be unique in the suite and made of letters,
  // digits and underscores, which is all GoogleTest accepts there.
  const char* name;
  // Writes the list header as well as its elements, because the reply wrappers only open the list
  // field. The header's count must match what follows.
  std::function<void(ReplyWriter&)> body;
  // Selects the wrapper: true puts the body in the columns list after an empty rows list, false
  // makes it the rows list itself.
  bool columnar;
  // The part of the error between the parentheses; the test adds the fixed text around it.
  const char* why;
};

class InconsistentReply : public ::testing::TestWithParam<ShapeCase> {};

// The whole message is compared, not a fragment, so a change to its wording or numbering has to be
// made here too.
TEST_P(InconsistentReply, IsRefusedWithTheReason) {
  const ShapeCase& sc = GetParam();
  MemoryClient mc;
  ResultSet rs(decode(mc, sc.columnar ? columnar_reply(sc.body) : row_reply(sc.body)));
  EXPECT_EQ(rs.rs, nullptr);
  EXPECT_EQ(std::string(hs2_get_error(mc.c())),
            std::string("FetchResults: the server's reply is inconsistent (") + sc.why +
                "). The result set is incomplete; re-execute the query.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, InconsistentReply,
    ::testing::Values(ShapeCase{"one_and_three_values",
                                [](ReplyWriter& w) {
                                  w.list(T_STRUCT, 2);
                                  i32_column(w, {1}, "");
                                  i32_column(w, {1, 2, 3}, "");
                                },
                                true, "column 2 has 3 values, column 1 has 1"},
                      ShapeCase{"third_column_short",
                                [](ReplyWriter& w) {
                                  // Columns 1 and 2 agree, so the check has to go on past the
                                  // first pair to find the short third column.
                                  w.list(T_STRUCT, 3);
                                  i32_column(w, {1, 2}, "");
                                  i32_column(w, {1, 2}, "");
                                  i32_column(w, {1}, "");
                                },
                                true, "column 3 has 1 values, column 1 has 2"},
                      ShapeCase{"row_with_extra_cell",
                                [](ReplyWriter& w) {
                                  // A cell too many is refused just like one too few. The first
                                  // row sets the expected width, so the message blames row 2.
                                  w.list(T_STRUCT, 2);
                                  i32_row(w, {1, 2});
                                  i32_row(w, {3, 4, 5});
                                },
                                false, "row 2 has 3 values, row 1 has 2"},
                      ShapeCase{"row_with_missing_cell",
                                [](ReplyWriter& w) {
                                  // The odd row is the last one, so this fails only if every row
                                  // is compared with row 1.
                                  w.list(T_STRUCT, 3);
                                  i32_row(w, {1, 2});
                                  i32_row(w, {3, 4});
                                  i32_row(w, {5});
                                },
                                false, "row 3 has 1 values, row 1 has 2"}),
    [](const auto& info) { return std::string(info.param.name); });

// Row-based replies: each TColumnValue kind, an absent value (NULL) and an
// unknown union id (NULL).
TEST(RowSetDecode, RowBasedCellsByKind) {
  // Built by hand rather than with row_reply, so this reply has neither the more-rows flag nor the
  // start offset that rowset_reply writes. The decoder must accept both as absent.
  ReplyWriter w;
  w.begin_reply();
  w.status(0);
  w.field(T_STRUCT, 3);
  w.field(T_LIST, 2);
  w.list(T_STRUCT, 1);
  w.field(T_LIST, 1);
  w.list(T_STRUCT, 9);
  // Writes one cell under the given union id. T_STOP as the type is a marker of this lambda: it
  // leaves the value field out, producing the empty struct that stands for NULL. The two stops
  // close that struct and the union.
  auto value = [&](int16_t id, uint8_t type, auto write) {
    w.field(T_STRUCT, id);
    if (type != T_STOP) {
      w.field(type, 1);
      write();
    }
    w.stop();
    w.stop();
  };
  protocol* p = w.p();
  value(1, T_BOOL, [&] { protocol_write_bool(p, true); });
  value(2, T_BYTE, [&] { protocol_write_byte(p, -128); });
  value(3, T_I16, [&] { protocol_write_i16(p, -32768); });
  value(4, T_I32, [&] { protocol_write_i32(p, 2147483647); });
  value(5, T_I64, [&] { protocol_write_i64(p, INT64_MIN); });
  // The sum is not exactly 0.3 and needs 17 significant digits, so a conversion that rounds to
  // fewer would fail against 0.30000000000000004.
  value(6, T_DOUBLE, [&] { protocol_write_double(p, 0.1 + 0.2); });
  // The literal is split before the final e because e is a hex digit: written together, the escape
  // would swallow it.
  value(7, T_STRING, [&] { protocol_write_string(p, "Gr\xc3\xbc\xc3\x9f" "e"); });
  value(7, T_STOP, [] {});
  value(15, T_STRING, [&] { protocol_write_string(p, "unknown"); });
  w.stop();  // TRow
  w.stop();  // TRowSet
  w.end_reply();
  MemoryClient mc;
  ResultSet rs(decode(mc, w.bytes()));
  ASSERT_NE(rs.rs, nullptr) << hs2_get_error(mc.c());
  ASSERT_EQ(rs->row_count, 1);
  // Row-based sets report no column count; the width is found in each row's cell_count.
  EXPECT_EQ(rs->column_count, 0);
  ASSERT_EQ(rs->rows[0].cell_count, 9);
  const std::vector<std::string> want = {"true", "-128", "-32768", "2147483647", "-9223372036854775808",
                                         "0.30000000000000004", "Gr\xc3\xbc\xc3\x9f" "e", "<NULL>", "<NULL>"};
  for (int c = 0; c < 9; ++c) EXPECT_EQ(cell(rs.rs, 0, c), want[c]) << "cell " << c;
}

TEST(RowSetDecode, TruncatedReplyFails) {
  std::vector<uint8_t> reply = columnar_reply([](ReplyWriter& w) {
    w.list(T_STRUCT, 1);
    i32_column(w, {1, 2, 3, 4}, "");
  });
  // The last 12 bytes are the empty bitmap field (3 bytes of header, 4 of length) and five stops:
  // column struct, union, row set, response and result. The cut therefore falls right after the
  // fourth value, and the failure comes from the missing end, not from a half-read number.
  reply.resize(reply.size() - 12);
  MemoryClient mc;
  EXPECT_EQ(decode(mc, reply), nullptr);
  // A failed read must clear the flag as well, or the client would refuse later sends as if a
  // reply were still due.
  EXPECT_FALSE(mc.c()->fetch_pending);
}

// Builds a payload of an 8-byte magic, a 4-byte count and one record per link: URL length, URL,
// then four 64-bit numbers, of which the second is the start row. With a one-letter URL a record
// takes 4 + 1 + 32 = 37 bytes. The declared count and the number of records are separate arguments
// so that they can disagree.
std::string link_payload(uint32_t count, uint32_t links_written) {
  // The explicit length keeps the literal's terminator out; the zero byte that belongs to the
  // magic is appended on the next line.
  std::string s("ZYLCF01", 7);
  s.push_back('\0');
  s += be32(count);
  for (uint32_t i = 0; i < links_written; ++i) {
    s += be32(1);
    s += "u";
    s += be64(1700000000);
    s += be64(i);
    s += be64(1);
    s += be64(100);
  }
  return s;
}

TEST(RowSetDecode, LinkCountCeilingIsInclusive) {
  for (uint32_t count : {100000u, 100001u}) {
    MemoryClient mc;
    // For 100001 only 100000 records are written. The declared count alone must cause the refusal,
    // before the missing record could raise a truncation error.
    const std::string payload = link_payload(count, std::min(count, 100000u));
    ResultSet rs(decode(mc, columnar_reply([&](ReplyWriter& w) {
      w.list(T_STRUCT, 1);
      binary_column(w, {payload});
    })));
    if (count == 100000u) {
      ASSERT_NE(rs.rs, nullptr) << hs2_get_error(mc.c());
      EXPECT_EQ(rs->link_count, 100000);
      EXPECT_EQ(rs->row_count, 0);
      // The start row equals the record's index, so a parser that drifted by even a byte would not
      // find 99999 in the last link.
      EXPECT_EQ(rs->links[99999].start_row, 99999);
    } else {
      EXPECT_EQ(rs.rs, nullptr);
      EXPECT_STREQ(hs2_get_error(mc.c()), "CloudFetch payload declares 100001 links, above the 100000 ceiling");
    }
  }
}

// ---------------------------------------------------------------------------
// Against the scriptable server

struct Conn {
  // Connects a client to the scripted server and holds a ready operation handle for fetches. The
  // constructor can only use EXPECT, since ASSERT does not compile there, so a failed connect
  // shows up again in the first fetch.
  hs2_client* c = hs2_client_create();
  hs2_operation_handle op{};
  explicit Conn(const Hs2Server& srv) {
    EXPECT_EQ(hs2_connect(c, "127.0.0.1", srv.port(), HS2_TRANSPORT_BINARY, 0), 0) << hs2_get_error(c);
    op.operation_type = 0;
    op.has_result_set = true;
    // Exactly 16 characters are copied, without the literal's terminator: the id is a fixed-size
    // byte field, not a C string.
    std::memcpy(op.id.guid, "oper0000oper0000", 16);
  }
  ~Conn() { hs2_client_destroy(c); }
  // The same receive and conversion as decode, but with a real request sent first. The caller owns
  // the result; null means failure, explained by error().
  ThriftResultSet* fetch(int64_t rows = 1000) {
    hs2_row_set* raw = hs2_fetch_results(c, &op, HS2_FETCH_NEXT, rows);
    return raw ? hs2_rowset_to_thrift_result(raw) : nullptr;
  }
  std::string error() const { return hs2_get_error(c); }
};

// Scripts the FetchResults method only. An object is a single reply, an array gives successive
// fetches their replies in order. Mind the braces at the call: the json library reads a list of
// string-first pairs as an object and anything else as an array.
json fetch_scenario(const json& replies) { return {{"methods", {{"FetchResults", replies}}}}; }

TEST(FetchServer, ColumnarTypedValuesConvertToTheirTexts) {
  json cols = json::array({
      {{"kind", "bool"}, {"values", {true, false, nullptr}}},
      {{"kind", "byte"}, {"values", {-128, 127, nullptr}}},
      {{"kind", "i16"}, {"values", {-32768, 32767, nullptr}}},
      {{"kind", "i32"}, {"values", {-2147483648LL, 2147483647, nullptr}}},
      {{"kind", "i64"}, {"values", {INT64_MIN, INT64_MAX, nullptr}}},
      {{"kind", "double"}, {"values", {0.1, -1.7976931348623157e308, nullptr}}},
      {{"kind", "string"}, {"values", {"\xc3\xa9\xf0\x9f\x98\x80", "", nullptr}}},
      {{"kind", "binary"}, {"values", {{{"hex", "00ff10"}}, {{"hex", ""}}, nullptr}}},
  });
  Hs2Server srv(fetch_scenario({{"columns", cols}, {"hasMoreRows", true}}).dump(), {.transport = "unframed"});
  Conn cn(srv);
  ResultSet rs(cn.fetch());
  ASSERT_NE(rs.rs, nullptr) << cn.error();
  // The server's true arrives as 1, since the converted set keeps the flag as an integer.
  EXPECT_EQ(rs->has_more_rows, 1);
  ASSERT_EQ(rs->row_count, 3);
  ASSERT_EQ(rs->column_count, 8);
  const std::vector<std::vector<std::string>> want = {
      {"true", "-128", "-32768", "-2147483648", "-9223372036854775808", "0.1", "\xc3\xa9\xf0\x9f\x98\x80", "00FF10"},
      {"false", "127", "32767", "2147483647", "9223372036854775807", "-1.7976931348623157e+308", "", ""},
  };
  // The scripted data is by column and the expectations are by row. Binary bytes come back as
  // upper-case hex (00ff10 as "00FF10"), and the empty string and empty binary of row 1 must be ""
  // and not NULL.
  for (int r = 0; r < 2; ++r) {
    for (int c = 0; c < 8; ++c) EXPECT_EQ(cell(rs.rs, r, c), want[r][c]) << "row " << r << " col " << c;
  }
  for (int c = 0; c < 8; ++c) EXPECT_EQ(cell(rs.rs, 2, c), "<NULL>") << "col " << c;
}

TEST(FetchServer, EmptyRowSetWithoutMoreRows) {
  // An empty scenario leaves the reply to the server's defaults. No rows is still a success: the
  // result is an empty set, and null stays reserved for failures.
  Hs2Server srv("{}", {.transport = "unframed"});
  Conn cn(srv);
  ResultSet rs(cn.fetch());
  ASSERT_NE(rs.rs, nullptr) << cn.error();
  EXPECT_EQ(rs->row_count, 0);
  EXPECT_EQ(rs->arrow_batch_count, 0);
  EXPECT_EQ(rs->link_count, 0);
  EXPECT_EQ(rs->has_more_rows, 0);
}

// One payload and its outcome. The payload is passed to the server as it is, including overrides
// that make it inconsistent; the error text is looked at only when links is negative.
struct LinkCase {
  const char* name;
  json payload;
  int links;           // expected links, or -1 for a failed fetch
  const char* error;   // expected client error on failure
};

class LinkPayload : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkPayload, ParsesOrFailsTheFetch) {
  const LinkCase& lc = GetParam();
  // The second reply proves the connection is still in step after the first.
  Hs2Server srv(fetch_scenario({{{"link_payload", lc.payload}, {"hasMoreRows", true}},
                                {{"columns", {{{"kind", "i32"}, {"values", {1}}}}}}})
                    .dump(),
                {.transport = "unframed"});
  Conn cn(srv);
  {
    ResultSet rs(cn.fetch());
    if (lc.links < 0) {
      EXPECT_EQ(rs.rs, nullptr);
      EXPECT_EQ(cn.error(), lc.error);
    } else {
      ASSERT_NE(rs.rs, nullptr) << cn.error();
      EXPECT_EQ(rs->link_count, lc.links);
      EXPECT_EQ(rs->row_count, 0);
      EXPECT_EQ(rs->column_count, 0);
      EXPECT_EQ(rs->has_more_rows, 1);
      // Chosen by count, so any case with two links has to use two_links() or these field checks
      // will not match.
      if (lc.links == 2) {
        EXPECT_STREQ(rs->links[0].url, "https://objects.example/r/0?sig=a");
        EXPECT_EQ(rs->links[0].start_row, 0);
        EXPECT_EQ(rs->links[0].row_count, 5);
        EXPECT_EQ(rs->links[0].bytes, 1234);
        // two_links() gives no expiry, so this is the value the server fills in by itself.
        EXPECT_EQ(rs->links[0].expiry_time, 4102444800);
        EXPECT_STREQ(rs->links[1].url, "https://objects.example/r/1");
        EXPECT_EQ(rs->links[1].start_row, 5);
        EXPECT_EQ(rs->links[1].row_count, 7);
      }
    }
  }
  ResultSet next(cn.fetch());
  ASSERT_NE(next.rs, nullptr) << cn.error();
  EXPECT_EQ(cell(next.rs, 0, 0), "1");
}

// The second link starts at row 5, where the first one's five rows end. The first URL is 33 bytes
// long, and the truncation case depends on that length.
json two_links() {
  return json::array({{{"url", "https://objects.example/r/0?sig=a"}, {"startRow", 0}, {"rowCount", 5}, {"bytes", 1234}},
                      {{"url", "https://objects.example/r/1"}, {"startRow", 5}, {"rowCount", 7}, {"bytes", 99}}});
}

// Magic and count take 12 bytes, and a record is 4 + URL + 32. With URL "x" that makes 37, so
// "remaining" for a bad length still includes the length's own four bytes. Cutting at 60 leaves 60
// - 12 - 4 - 33 = 11 bytes after the first URL. With three links declared and two present, nothing
// is left for the third length, which is then reported as 0.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkPayload,
    ::testing::Values(
        LinkCase{"two_links", {{"links", two_links()}}, 2, ""},
        LinkCase{"trailing_bytes", {{"links", two_links()}, {"trailing_hex", "abcd"}}, 2, ""},
        LinkCase{"zero_links", {{"links", json::array()}}, 0, ""},
        LinkCase{"count_above_ceiling", {{"links", json::array()}, {"count", 100001}}, -1,
                 "CloudFetch payload declares 100001 links, above the 100000 ceiling"},
        LinkCase{"url_len_zero", {{"links", {{{"url", "x"}, {"url_len", 0}}}}}, -1,
                 "CloudFetch link 0: bad urlLen=0 (remaining=37)"},
        LinkCase{"url_len_above_limit", {{"links", {{{"url", "x"}, {"url_len", 65537}}}}}, -1,
                 "CloudFetch link 0: bad urlLen=65537 (remaining=37)"},
        LinkCase{"url_len_beyond_payload", {{"links", {{{"url", "x"}, {"url_len", 40}}}}}, -1,
                 "CloudFetch link 0: bad urlLen=40 (remaining=37)"},
        LinkCase{"count_beyond_links", {{"links", two_links()}, {"count", 3}}, -1,
                 "CloudFetch link 2: bad urlLen=0 (remaining=0)"},
        LinkCase{"truncated_in_link", {{"links", two_links()}, {"truncate", 60}}, -1,
                 "CloudFetch link 0: payload truncated after the URL (remaining=11)"},
        LinkCase{"truncated_before_count", {{"links", json::array()}, {"truncate", 10}}, -1,
                 "CloudFetch payload truncated before linkCount (len=10)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FetchServer, SingleBinaryColumnOfArrowMessagesBecomesBatches) {
  json schema = json::array({{{"name", "id"}, {"type", "INT"}}});
  Hs2Server srv(json{{"schema", schema},
                     {"methods",
                      {{"FetchResults", json::array({{{"arrow", {{"rows", {{1}, {2}, {3}}}, {"batch_rows", 1}}}},
                                                     {{"arrow", {{"rows", {{4}}}, {"placement", "field4"}}}},
                                                     {{"binary_column", {{{"hex", "0102"}}, {{"hex", "ff"}}}}}})}}}}
                    .dump(),
                {.transport = "unframed"});
  Conn cn(srv);
  {
    // A schema message and three one-row batches.
    ResultSet rs(cn.fetch());
    ASSERT_NE(rs.rs, nullptr) << cn.error();
    EXPECT_EQ(rs->row_count, 0);
    EXPECT_EQ(rs->column_count, 0);
    // Three rows in batches of one give three record batches, and the schema message comes first,
    // hence four.
    ASSERT_EQ(rs->arrow_batch_count, 4);
    for (int i = 0; i < 4; ++i) {
      // Checked before the comparison below reads the bytes. An Arrow IPC message starts with four
      // 0xFF bytes followed by a 4-byte metadata length.
      ASSERT_GE(rs->arrow_batch_sizes[i], 8u);
      EXPECT_EQ(std::memcmp(rs->arrow_batches[i], "\xff\xff\xff\xff", 4), 0);
    }
  }
  {
    ResultSet rs(cn.fetch());
    ASSERT_NE(rs.rs, nullptr) << cn.error();
    // Schema plus one batch, this time from the other placement in the reply; both forms must end
    // up in the same batch list.
    EXPECT_EQ(rs->arrow_batch_count, 2);
    EXPECT_EQ(rs->row_count, 0);
  }
  {
    // Short binary values are an ordinary BINARY column.
    ResultSet rs(cn.fetch());
    ASSERT_NE(rs.rs, nullptr) << cn.error();
    // Values of two and one bytes are too short for the Arrow marker, so the column stays ordinary
    // rows shown as hex.
    EXPECT_EQ(rs->arrow_batch_count, 0);
    ASSERT_EQ(rs->row_count, 2);
    EXPECT_EQ(cell(rs.rs, 0, 0), "0102");
    EXPECT_EQ(cell(rs.rs, 1, 0), "FF");
  }
}

TEST(FetchServer, LinksInTheirOwnField) {
  // The links travel as a field of the row set instead of inside a binary column. All four numbers
  // differ, so two swapped members would be noticed.
  Hs2Server srv(fetch_scenario({{"links", {{{"url", "https://o/1"}, {"expiry", 5}, {"startRow", 3},
                                            {"rowCount", 4}, {"bytes", 6}}}}})
                    .dump(),
                {.transport = "unframed"});
  Conn cn(srv);
  ResultSet rs(cn.fetch());
  ASSERT_NE(rs.rs, nullptr) << cn.error();
  ASSERT_EQ(rs->link_count, 1);
  EXPECT_STREQ(rs->links[0].url, "https://o/1");
  EXPECT_EQ(rs->links[0].expiry_time, 5);
  EXPECT_EQ(rs->links[0].start_row, 3);
  EXPECT_EQ(rs->links[0].row_count, 4);
  EXPECT_EQ(rs->links[0].bytes, 6);
}

// One scripted first reply and the client error it must cause; the reply after it is the same for
// every case.
struct StatusCase {
  const char* name;
  json reply;
  const char* error;  // null: the fetch succeeds
};

class FetchStatus : public ::testing::TestWithParam<StatusCase> {};

TEST_P(FetchStatus, FailsOnErrorStatusesAndExceptions) {
  const StatusCase& sc = GetParam();
  // The second reply with the value 9 shows that a failure reported by the server uses up exactly
  // one reply and leaves the connection usable.
  Hs2Server srv(fetch_scenario({sc.reply, {{"columns", {{{"kind", "i32"}, {"values", {9}}}}}}}).dump(),
                {.transport = "unframed"});
  Conn cn(srv);
  {
    ResultSet rs(cn.fetch());
    if (sc.error) {
      EXPECT_EQ(rs.rs, nullptr);
      EXPECT_EQ(cn.error(), sc.error);
    } else {
      EXPECT_NE(rs.rs, nullptr) << cn.error();
    }
  }
  ResultSet next(cn.fetch());
  ASSERT_NE(next.rs, nullptr) << cn.error();
  EXPECT_EQ(cell(next.rs, 0, 0), "9");
}

// Two statuses other than plain success still yield a set. An error status without a message gets
// the fixed fallback text, while an application exception replaces the response altogether and is
// reported with its type number.
INSTANTIATE_TEST_SUITE_P(
    Cases, FetchStatus,
    ::testing::Values(
        StatusCase{"still_executing", {{"status", "STILL_EXECUTING"}, {"rows", json::array()}}, nullptr},
        StatusCase{"success_with_info", {{"status", "SUCCESS_WITH_INFO"}, {"rows", json::array()}}, nullptr},
        StatusCase{"error", {{"error", {{"message", "Invalid OperationHandle"}}}}, "FetchResults failed: Invalid OperationHandle"},
        StatusCase{"invalid_handle", {{"status", "INVALID_HANDLE"}}, "FetchResults failed: server returned error status"},
        StatusCase{"application_exception", {{"exception", {{"message", "boom"}, {"type", 6}}}},
                   "FetchResults: server TApplicationException type=6: boom"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FetchServer, DroppedConnectionFailsTheRead) {
  Hs2Server srv(fetch_scenario({{"fault", "drop"}}).dump(), {.transport = "unframed"});
  Conn cn(srv);
  // The result can be compared directly because a null leaves nothing to free.
  EXPECT_EQ(cn.fetch(), nullptr);
  EXPECT_EQ(cn.error(), "FetchResults: failed to read response frame from server");
}

TEST(FetchPipeline, SendWhilePendingIsRefusedAndThePendingReplySurvives) {
  Hs2Server srv(fetch_scenario({{{"columns", {{{"kind", "i32"}, {"values", {1, 2}}}}}},
                                {{"columns", {{{"kind", "i32"}, {"values", {3}}}}}}})
                    .dump(),
                {.transport = "unframed"});
  Conn cn(srv);
  // Nothing has been sent yet, so there is no reply to wait for and the call must fail at once.
  EXPECT_EQ(hs2_fetch_results_recv(cn.c, 10), nullptr);
  EXPECT_EQ(cn.error(), "FetchResults: recv called with no request outstanding");
  ASSERT_EQ(hs2_fetch_results_send(cn.c, &cn.op, HS2_FETCH_NEXT, 10), 0) << cn.error();
  // Saved now because the refusal quotes the number of the request that is still pending, not that
  // of the refused one.
  const int seq = cn.c->pending_seq_id;
  EXPECT_EQ(hs2_fetch_results_send(cn.c, &cn.op, HS2_FETCH_NEXT, 10), -1);
  EXPECT_EQ(cn.error(), "FetchResults: a pipelined request is already outstanding (seq=" + std::to_string(seq) +
                            "); recv or drain it first");
  // A null operation is refused too, and like the refusal before it must leave the pending request
  // untouched.
  EXPECT_EQ(hs2_fetch_results_send(cn.c, nullptr, HS2_FETCH_NEXT, 10), -1);
  EXPECT_TRUE(cn.c->fetch_pending);
  hs2_row_set* raw = hs2_fetch_results_recv(cn.c, 10);
  ASSERT_NE(raw, nullptr) << cn.error();
  EXPECT_FALSE(cn.c->fetch_pending);
  ResultSet rs(hs2_rowset_to_thrift_result(raw));
  // Two rows means this is the first scripted reply, so the refused sends did not consume one.
  ASSERT_EQ(rs->row_count, 2);
  EXPECT_EQ(cell(rs.rs, 1, 0), "2");
  // Exactly two requests reached the server.
  EXPECT_EQ(srv.requests("FetchResults").size(), 1u);
  // Drain: a pending reply is read and discarded; nothing pending is fine.
  ASSERT_EQ(hs2_fetch_results_send(cn.c, &cn.op, HS2_FETCH_NEXT, 10), 0);
  // The first drain reads the outstanding reply and throws it away; the second finds nothing
  // pending and still reports success, so callers need not check beforehand.
  EXPECT_EQ(hs2_fetch_results_drain(cn.c), 0);
  EXPECT_EQ(hs2_fetch_results_drain(cn.c), 0);
  json reqs = srv.requests("FetchResults");
  ASSERT_EQ(reqs.size(), 2u);
  // Orientation 0 is FETCH_NEXT, and maxRows is the 10 passed to send.
  EXPECT_EQ(reqs[0]["fields"]["orientation"], 0);
  EXPECT_EQ(reqs[0]["fields"]["maxRows"], 10);
  EXPECT_FALSE(reqs[0]["fields"].contains("fetchType"));
}

TEST(FetchPipeline, DrainOfALostReplyFails) {
  Hs2Server srv(fetch_scenario({{"fault", "drop"}}).dump(), {.transport = "unframed"});
  Conn cn(srv);
  ASSERT_EQ(hs2_fetch_results_send(cn.c, &cn.op, HS2_FETCH_NEXT, 10), 0);
  EXPECT_EQ(hs2_fetch_results_drain(cn.c), -1);
  // Draining fails, yet the flag is cleared: the reply is gone for good, and keeping it pending
  // would block further sends.
  EXPECT_FALSE(cn.c->fetch_pending);
}

TEST(FetchOrientation, NamesForTraceLines) {
  EXPECT_STREQ(hs2_fetch_orientation_name(0), "FETCH_NEXT");
  EXPECT_STREQ(hs2_fetch_orientation_name(4), "FETCH_FIRST");
  EXPECT_STREQ(hs2_fetch_orientation_name(5), "FETCH_LAST");
  // 6 is the first number after FETCH_LAST and -1 lies below the range; both get a printable name
  // instead of a null.
  EXPECT_STREQ(hs2_fetch_orientation_name(6), "UNKNOWN");
  EXPECT_STREQ(hs2_fetch_orientation_name(-1), "UNKNOWN");
}

// A consumer that takes the links over leaves the set to free the rest.
TEST(ResultSetOwnership, TakenLinksAndBatchesAreNotFreedWithTheSet) {
  Hs2Server srv(fetch_scenario({{"links", {{{"url", "https://o/1"}}, {{"url", "https://o/2"}}}},
                                {"arrow_batches", {{{"hex", "ffffffff00000000"}}}}})
                    .dump(),
                {.transport = "unframed"});
  Conn cn(srv);
  ThriftResultSet* rs = cn.fetch();
  ASSERT_NE(rs, nullptr) << cn.error();
  ASSERT_EQ(rs->link_count, 2);
  ASSERT_EQ(rs->arrow_batch_count, 1);
  cloud_link* links = rs->links;
  const int32_t n = rs->link_count;
  // Setting the count to zero is what hands the array over; the pointer in the set stays as it is.
  // The count is saved first, because the new owner needs it to free the links.
  rs->link_count = 0;
  uint8_t** batches = rs->arrow_batches;
  uint64_t* sizes = rs->arrow_batch_sizes;
  // One count covers both the batch pointers and their sizes, so the two arrays are taken over
  // together.
  rs->arrow_batch_count = 0;
  thrift_free_result_set(rs);
  // Read after the set is gone, to show that the links outlived it. The consumer then frees links
  // and batches with the counts it kept.
  EXPECT_STREQ(links[1].url, "https://o/2");
  EXPECT_EQ(sizes[0], 8u);
  cloud_links_free(links, n);
  thrift_free_arrow_batches(batches, sizes, 1);
}

// ---------------------------------------------------------------------------
// Text columns whose values straddle the pieces the reply arrives in

// Values of every length around the short-copy widths (16, 32), long ones,
// empty ones and bytes that are not text; every fifth row NULL.
struct TextColumns {
  std::vector<std::string> text, bin;
  // One bitmap shared by the text and binary columns.
  std::string nulls;
  std::vector<uint8_t> reply;

  TextColumns() {
    // The 14 lengths repeat over 60 rows. Since 14 and 5 have no common factor, a length's first
    // four rows differ modulo 5 and at most one of them is NULL, so every length is also checked
    // as a real value.
    const size_t lengths[] = {0, 1, 2, 15, 16, 17, 30, 31, 32, 33, 47, 64, 200, 5000};
    for (int r = 0; r < 60; ++r) {
      std::string t;
      const size_t n = lengths[r % 14];
      // The alphabet starts one letter later in each row, so a value read from the neighbouring
      // row or a shifted offset does not match.
      for (size_t i = 0; i < n; ++i) t += static_cast<char>('a' + (r + i) % 26);
      text.push_back(t);
      std::string b;
      // The remainder keeps binaries short: 47 becomes 7, 64 becomes 24, and 200 and 5000 become
      // 0. The bytes cover values above 127 as well as zeros.
      for (size_t i = 0; i < n % 40; ++i) b += static_cast<char>((r * 7 + i * 13) & 0xff);
      bin.push_back(b);
    }
    nulls.assign((text.size() + 7) / 8, '\0');
    // Row 10 sets bit 2 of byte 1. NULL rows keep their values in the list (row 5 still has 17
    // characters), so the decoder must step over them.
    for (size_t r = 0; r < text.size(); r += 5) nulls[r / 8] = static_cast<char>(nulls[r / 8] | (1 << (r % 8)));
    reply = columnar_reply([&](ReplyWriter& w) {
      w.list(T_STRUCT, 3);
      for (int16_t id : {int16_t{7}, int16_t{8}}) {
        const auto& values = id == 7 ? text : bin;
        w.field(T_STRUCT, id);
        w.field(T_LIST, 1);
        w.list(T_STRING, static_cast<int32_t>(values.size()));
        for (const auto& v : values) w.binary(v);
        w.field(T_STRING, 2);
        w.binary(nulls);
        w.stop();
        w.stop();
      }
      // This column comes after both text columns, so a length misjudged earlier would also upset
      // these numbers. From row 3 on, the value is the row number.
      std::vector<int32_t> ints = {0, -7, 2147483647};
      for (int32_t r = 3; r < static_cast<int32_t>(text.size()); ++r) ints.push_back(r);
      i32_column(w, ints, "");
    });
  }

  // ASSERT ends only this function, so a caller goes on after a failure here.
  void check(const ThriftResultSet* rs) const {
    ASSERT_NE(rs, nullptr);
    ASSERT_EQ(rs->row_count, static_cast<int32_t>(text.size()));
    const char* ints[] = {"0", "-7", "2147483647"};
    for (size_t r = 0; r < text.size(); ++r) {
      // Compared before the NULL branch, because the integer column has no NULLs and must be right
      // in every row.
      EXPECT_EQ(cell(rs, static_cast<int>(r), 2), r < 3 ? std::string(ints[r]) : std::to_string(r)) << "row " << r;
      if (r % 5 == 0) {
        EXPECT_EQ(cell(rs, static_cast<int>(r), 0), "<NULL>");
        EXPECT_EQ(cell(rs, static_cast<int>(r), 1), "<NULL>");
        continue;
      }
      EXPECT_EQ(cell(rs, static_cast<int>(r), 0), text[r]) << "row " << r;
      std::string hex;
      // Unsigned, so that bytes from 0x80 up index the digit table correctly: 0xFF gives "FF",
      // high half first.
      for (unsigned char ch : bin[r]) {
        hex += "0123456789ABCDEF"[ch >> 4];
        hex += "0123456789ABCDEF"[ch & 15];
      }
      EXPECT_EQ(cell(rs, static_cast<int>(r), 1), hex) << "row " << r;
    }
  }
};

// Built on first use and then shared, so the whole-buffer test and every frame size compare
// against the same reply.
const TextColumns& text_columns() {
  static const TextColumns t;
  return t;
}

TEST(TextColumnDecode, WholeReplyInOneBuffer) {
  MemoryClient mc;
  ResultSet rs(decode(mc, text_columns().reply));
  text_columns().check(rs.rs);
}

// Reads one SASL negotiation message.
void read_sasl_message(PeerConn& c) {
  // A negotiation message is a status byte, a big-endian 4-byte length and that many bytes, which
  // are discarded. A short header means the peer has gone, so there is no length to use. The casts
  // stop bytes above 127 from being sign-extended.
  const std::string h = c.read(5);
  if (h.size() != 5) return;
  c.read((uint32_t{static_cast<uint8_t>(h[1])} << 24) | (uint32_t{static_cast<uint8_t>(h[2])} << 16) |
         (uint32_t{static_cast<uint8_t>(h[3])} << 8) | static_cast<uint8_t>(h[4]));
}

// The reply in SASL data frames of the given size: frame boundaries fall
// inside length prefixes and values, so values are decoded partly from the
// buffered frame and partly by reading the next frames.
class SaslFrameSplit : public ::testing::TestWithParam<size_t> {};

TEST_P(SaslFrameSplit, TextsAreTheSame) {
  const std::vector<uint8_t>& reply = text_columns().reply;
  const size_t piece = GetParam();
  LoopbackPeer peer([&](PeerConn& c, int) {
    read_sasl_message(c);  // START
    read_sasl_message(c);  // initial response
    // COMPLETE with a length of zero ends the negotiation; from here on both sides exchange
    // length-prefixed data frames.
    c.write(std::string(1, static_cast<char>(SASL_COMPLETE)) + std::string(4, '\0'));
    std::string frames;
    for (size_t off = 0; off < reply.size(); off += piece) {
      // The last frame carries only what is left, so its prefix must give the shorter length.
      const size_t n = std::min(piece, reply.size() - off);
      frames += zyl::test::be32(static_cast<uint32_t>(n));
      frames.append(reinterpret_cast<const char*>(reply.data()) + off, n);
    }
    c.write(frames);
    c.drain();
  });
  transport* inner = transport_create(TRANSPORT_SOCKET);
  transport_set_host(inner, "127.0.0.1", peer.port());
  // The layers are stacked socket, SASL, client, and only the client is destroyed at the end; the
  // test frees neither inner transport itself.
  sasl_transport* s = sasl_transport_create(inner);
  ASSERT_EQ(sasl_transport_handshake(s, "u", "p"), 0) << sasl_transport_get_error(s);
  hs2_client* c = hs2_client_create();
  ASSERT_EQ(hs2_client_attach_transport(c, transport_create_from_sasl(s)), 0);
  // The same two steps as MemoryClient::pretend_sent, needed because this client was built by hand
  // and the peer answers without reading a request.
  c->fetch_pending = true;
  c->pending_seq_id = ++c->seq_id;
  hs2_row_set* raw = hs2_fetch_results_recv(c, 100);
  ASSERT_NE(raw, nullptr) << hs2_get_error(c);
  ResultSet rs(hs2_rowset_to_thrift_result(raw));
  text_columns().check(rs.rs);
  // The converted set is still alive and is freed afterwards, at scope end, so it must not depend
  // on the client.
  hs2_client_destroy(c);
}

// Sizes below 4 split every 4-byte length prefix, 17 and 33 are one past the short-copy widths,
// and at 65536 the whole reply, under 24 KB, fits in one frame.
INSTANTIATE_TEST_SUITE_P(PieceSizes, SaslFrameSplit, ::testing::Values(1, 3, 5, 17, 33, 1000, 65536),
                         [](const auto& info) { return "bytes" + std::to_string(info.param); });

// A text column that announces far more values than the reply holds fails
// at the end of the reply, having reserved no more than the bytes received.
TEST(TextColumnDecode, AnnouncedCountBeyondTheReplyFails) {
  std::vector<uint8_t> reply = columnar_reply([](ReplyWriter& w) {
    w.list(T_STRUCT, 1);
    w.field(T_STRUCT, 7);
    w.field(T_LIST, 1);
    // About a billion values are announced and two follow. After them come only three stop bytes,
    // fewer than the four a length needs, so the third read runs into the end of the reply.
    w.list(T_STRING, 1 << 30);
    w.binary(std::string("first"));
    w.binary(std::string("second"));
  });
  MemoryClient mc;
  mc.serve(reply);
  mc.pretend_sent();
  EXPECT_EQ(hs2_fetch_results_recv(mc.c(), 100), nullptr);
  EXPECT_NE(std::string(hs2_get_error(mc.c())).find("Read failed"), std::string::npos) << hs2_get_error(mc.c());
}

// A bad length in the middle of a text column fails the read with the
// protocol's message: one longer than the rest of the reply is not read past
// its end, a negative one is refused.
struct BadLengthCase {
  const char* name;
  int32_t length;
  // Searched for within the client's error, which may have more text around it.
  const char* message;
};

class TextColumnBadLength : public ::testing::TestWithParam<BadLengthCase> {};

TEST_P(TextColumnBadLength, FailsTheRead) {
  std::vector<uint8_t> reply = columnar_reply([](ReplyWriter& w) {
    w.list(T_STRUCT, 1);
    w.field(T_STRUCT, 7);
    w.field(T_LIST, 1);
    w.list(T_STRING, 3);
    w.binary(std::string("ok"));
    w.binary(std::string(40, 'x'));
    // A string on the wire is a 4-byte length and its bytes, so a bare integer here is the length
    // of the third value with no content behind it. GetParam is static, which lets a lambda
    // without captures call it.
    protocol_write_i32(w.p(), GetParam().length);
  });
  MemoryClient mc;
  mc.serve(reply);
  mc.pretend_sent();
  EXPECT_EQ(hs2_fetch_results_recv(mc.c(), 100), nullptr);
  EXPECT_NE(std::string(hs2_get_error(mc.c())).find(GetParam().message), std::string::npos) << hs2_get_error(mc.c());
}

// 1 << 20 asks for 1048576 bytes where only the three closing stop bytes remain. The value -1 must
// be caught as a length before it is used as a size.
INSTANTIATE_TEST_SUITE_P(Cases, TextColumnBadLength,
                         ::testing::Values(BadLengthCase{"PastTheEnd", 1 << 20, "Read failed: Connection closed by server"},
                                           BadLengthCase{"Negative", -1, "Negative binary length: -1"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
