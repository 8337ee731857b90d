/*
 * Sends FetchResults requests and turns the replies into result sets whose cells are
 * NUL-terminated text. hs2_fetch_results_send writes one request and marks it pending on the
 * client; hs2_fetch_results_recv clears that mark and decodes the reply into an hs2_row_set, which
 * hs2_rowset_to_thrift_result then consumes. Values may arrive as columns, as rows of tagged
 * cells, as Arrow batches or as download links, and a lone binary column is inspected because it
 * can carry either of the last two. Text, offset and result blocks come from a per-thread cache,
 * and large buffers change owner by pointer instead of being copied.
 */
#include "thrift/hs2_fetch.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "utils/number_text.h"
#include "utils/log.h"
#include "utils/type_model.h"

namespace {

using clock_type = std::chrono::steady_clock;

// The eight bytes read_columns compares with the start of a lone binary value; on a match the
// value goes to parse_link_payload, which starts reading after them.
constexpr uint8_t kLinkMagic[8] = {'Z', 'Y', 'L', 'C', 'F', '0', '1', 0};
// Values decoded per transport_ensure when reading a list of fixed-width values.
constexpr int32_t kFixedChunk = 8192;
// Most elements reserved ahead from a list count the peer announced (values
// and rows; columns are large records and few).
constexpr int32_t kReserveCap = 1 << 16;
// Smaller than kReserveCap because one hs2_column holds several vectors and pointers. A reply with
// more columns still works: the vector grows and moves the records.
constexpr int32_t kColumnReserveCap = 1 << 10;

// Storage blocks (see HS2_BLOCK_HEAD): the link to the next block, then the
// capacity after the header. Blocks of released result sets are kept, a few
// per thread, for the next replies: a steady stream of batches then reuses
// the same memory instead of having fresh pages mapped and cleared for
// every batch.
constexpr int kCachedBlocks = 16;
// At most this much stays cached per thread after its results are freed.
constexpr size_t kCachedBytes = size_t{16} << 20;

// Released blocks waiting for reuse. The first count entries of blocks are valid, and bytes is the
// sum of their capacities without headers. Copying is deleted because two caches holding the same
// pointers would free them twice.
struct block_cache {
  char* blocks[kCachedBlocks] = {};
  int count = 0;
  size_t bytes = 0;
  block_cache() = default;
  block_cache(const block_cache&) = delete;
  block_cache& operator=(const block_cache&) = delete;
  // Runs at thread exit and frees directly, since block_give would put the blocks back into the
  // cache being destroyed.
  ~block_cache() {
    for (int i = 0; i < count; ++i) std::free(blocks[i]);
  }
};
// One cache per thread, so taking and giving need no lock. A block may be released on another
// thread than the one that took it; it then joins the releasing thread's cache.
thread_local block_cache t_blocks;

// The link occupies the first pointer-sized bytes of the header and the capacity follows it, so
// HS2_BLOCK_HEAD must cover both. block_take leaves the link unset; whoever puts a block on a
// chain must write it first.
void*& block_next(void* block) { return *static_cast<void**>(block); }
size_t& block_cap(char* block) { return *reinterpret_cast<size_t*>(block + sizeof(void*)); }

// A block of at least cap bytes after its header (its link not set), or null.
char* block_take(size_t cap) {
  // Best fit: the smallest cached block that is large enough wins, so big blocks stay for big
  // requests. With capacities 4096, 8192 and 65536 cached, a request for 5000 gets the 8192 one.
  // The result can thus be larger than asked, and its old contents are not cleared.
  block_cache& c = t_blocks;
  int best = -1;
  for (int i = 0; i < c.count; ++i) {
    if (block_cap(c.blocks[i]) >= cap && (best < 0 || block_cap(c.blocks[i]) < block_cap(c.blocks[best]))) best = i;
  }
  if (best >= 0) {
    char* b = c.blocks[best];
    c.bytes -= block_cap(b);
    // The last entry fills the gap, which keeps the valid entries contiguous; their order carries
    // no meaning.
    c.blocks[best] = c.blocks[--c.count];
    return b;
  }
  auto* b = static_cast<char*>(std::malloc(HS2_BLOCK_HEAD + cap));
  // The capacity excludes the header. It is recorded here because block_give and the reserve
  // functions read it back from the block itself.
  if (b) block_cap(b) = cap;
  return b;
}

// Keeps a released block for reuse, or frees it.
void block_give(char* b) {
  block_cache& c = t_blocks;
  const size_t cap = block_cap(b);
  // Both limits must hold before a block is kept. With 10 MiB already cached, a 7 MiB block is
  // freed, since 17 MiB would exceed the 16 MiB limit, while a 6 MiB block still fits exactly.
  if (cap > 0 && c.count < kCachedBlocks && c.bytes + cap <= kCachedBytes) {
    c.blocks[c.count++] = b;
    c.bytes += cap;
    return;
  }
  std::free(b);
}

double ms_between(clock_type::time_point a, clock_type::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// The memcpy permits an unaligned source, which wire data usually is. The swap turns big-endian
// wire order into the order of a little-endian host: bytes 00 00 01 02 give 258.
inline uint32_t be32(const uint8_t* d) {
  uint32_t v;
  std::memcpy(&v, d, sizeof v);
  return __builtin_bswap32(v);
}
inline int64_t be64(const uint8_t* d) {
  uint64_t v;
  std::memcpy(&v, d, sizeof v);
  return static_cast<int64_t>(__builtin_bswap64(v));
}

// The TColumn / TColumnValue union field id as a spark_type.
int32_t kind_of_union_id(int16_t id) {
  // Unknown ids give -1, which read_column uses to skip the field. Id 8 occurs for whole columns;
  // read_column_value accepts ids 1 to 7.
  switch (id) {
    case 1: return SPARK_TYPE_BOOLEAN;
    case 2: return SPARK_TYPE_TINYINT;
    case 3: return SPARK_TYPE_SMALLINT;
    case 4: return SPARK_TYPE_INT;
    case 5: return SPARK_TYPE_BIGINT;
    case 6: return SPARK_TYPE_DOUBLE;
    case 7: return SPARK_TYPE_STRING;
    case 8: return SPARK_TYPE_BINARY;
    default: return -1;
  }
}

// Wire element type and width of the values list of each TColumn kind.
struct list_shape {
  uint8_t elem_type;
  int width;  // 0 for STRING
};
list_shape shape_of(int16_t union_id) {
  // STRING (7) and BINARY (8) share the default, as both travel as T_STRING elements.
  // read_column_body compares the element type with the list header before decoding.
  switch (union_id) {
    case 1: return {T_BOOL, 1};
    case 2: return {T_BYTE, 1};
    case 3: return {T_I16, 2};
    case 4: return {T_I32, 4};
    case 5: return {T_I64, 8};
    case 6: return {T_DOUBLE, 8};
    default: return {T_STRING, 0};
  }
}

int skip_rest_of_struct(protocol* p) {
  // Must be called at a field boundary, after the struct's begin has been read. Nested structs are
  // consumed whole by protocol_skip, so the first T_STOP seen here belongs to the struct being
  // left.
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    if (protocol_skip(p, t) != 0) return -1;
  }
}

// Appends count fixed-width big-endian values, decoded by get, to out: read
// straight from the receive buffer, chunk by chunk.
template <typename T, typename Get>
int read_fixed_into(protocol* p, int32_t count, int width, std::vector<T>& out, Get get) {
  transport* t = p->transport;
  int32_t done = 0;
  while (done < count) {
    // Chunks bound what the transport must buffer at once. For 20000 INT values the rounds take
    // 8192, 8192 and 3616 values, that is 32768, 32768 and 14464 bytes.
    const int32_t n = std::min(kFixedChunk, count - done);
    const size_t bytes = static_cast<size_t>(n) * static_cast<size_t>(width);
    const uint8_t* d = transport_ensure(t, bytes);
    if (!d) {
      // The transport's reason is copied into the protocol's error, where hs2_reply_error_text
      // looks for the explanation of a failed decode.
      std::snprintf(p->error, sizeof p->error, "Read failed: %s", transport_get_error(t));
      return -1;
    }
    const size_t at = out.size();
    // Reserved once, before the first chunk, and for at most 65536 values: the count comes from
    // the peer, so a huge one must not cause a huge allocation. Beyond that the vector grows with
    // data that has really arrived.
    if (done == 0) out.reserve(at + static_cast<size_t>(std::min(count, kReserveCap)));
    out.resize(at + static_cast<size_t>(n));
    T* dst = out.data() + at;
    for (int32_t i = 0; i < n; ++i) dst[i] = get(d + static_cast<size_t>(i) * static_cast<size_t>(width));
    // Consumed after the loop above has decoded the chunk, because d points into the receive
    // buffer until then.
    transport_consume(t, bytes);
    done += n;
  }
  return 0;
}

// Room left after the last text of a block, so that short values can be
// copied in whole 16- or 32-byte moves.
constexpr size_t kTextSlack = 32;

// Makes room for `more` further bytes (and the slack) in a column's text
// block, growing it to at least `hint` bytes and at least twofold. False when
// memory runs out.
bool text_reserve(hs2_column* col, size_t more, size_t hint) {
  // The slack is part of the need, so copy_text may write a whole 16 or 32 bytes at the end of the
  // text. With text_len 200, capacity 256 and 50 more bytes, need is 282; with a smaller hint the
  // block doubles to 512.
  const size_t need = col->text_len + more + kTextSlack;
  if (col->text_cap >= need) return true;
  const size_t cap = std::max({need, hint, col->text_cap * 2, size_t{256}});
  char* block;
  if (col->text_block == nullptr) {
    block = block_take(cap);
    if (!block) return false;
  } else {
    // The realloc includes the header, so its link and capacity move along with the text. On
    // failure the old block is untouched and still belongs to the column, whose destructor
    // releases it. Offsets are positions and not pointers, so a moved block leaves them valid.
    block = static_cast<char*>(std::realloc(col->text_block, HS2_BLOCK_HEAD + cap));
    if (!block) return false;
    block_cap(block) = cap;
  }
  col->text_block = block;
  // Read back from the block, because block_take may have handed out a larger one than requested.
  col->text_cap = block_cap(block);
  return true;
}

// Copies len bytes from src, which has at least `readable` bytes, to dst,
// which has room for len + kTextSlack.
inline void copy_text(char* dst, const uint8_t* src, size_t len, size_t readable) {
  // A fixed-size copy avoids a variable-length memcpy for short values. For len 5 with 40 readable
  // bytes, 16 are copied; the surplus 11 land in the slack and are later overwritten or ignored.
  // The readable test keeps the wider read inside the receive buffer.
  if (len <= 16 && readable >= 16) {
    std::memcpy(dst, src, 16);
  } else if (len <= 32 && readable >= 32) {
    std::memcpy(dst, src, 32);
  } else {
    std::memcpy(dst, src, len);
  }
}

// Room for `need` offsets in a column. False when memory runs out.
bool offsets_reserve(hs2_column* col, size_t need) {
  if (col->offset_cap >= need) return true;
  // Works in bytes while offset_cap counts entries. The first block holds at least 64 offsets (512
  // bytes) and later ones at least double, so adding offsets one by one stays cheap on average.
  const size_t bytes = std::max({need, col->offset_cap * 2, size_t{64}}) * sizeof(uint64_t);
  char* block;
  if (col->offsets == nullptr) {
    block = block_take(bytes);
    if (!block) return false;
  } else {
    block = static_cast<char*>(std::realloc(hs2_array_block(col->offsets), HS2_BLOCK_HEAD + bytes));
    if (!block) return false;
    block_cap(block) = bytes;
  }
  col->offsets = reinterpret_cast<uint64_t*>(block + HS2_BLOCK_HEAD);
  // Recomputed from the block's real capacity, rounded down to whole offsets, since a cached block
  // can be larger than the request.
  col->offset_cap = block_cap(block) / sizeof(uint64_t);
  return true;
}

// Reads n STRING (or BINARY) values into the column's text block, each
// followed by a NUL. Values already buffered are decoded straight from the
// receive buffer in one pass with one bounds check each; a value that is
// not wholly buffered (or has a bad length) goes through the protocol, which
// reads further and reports failures. The block is sized from the values
// seen so far, so it is reallocated about once per column.
int read_text_values(protocol* p, int32_t n, hs2_column* col) {
  // Room for one more offset than values, capped because n is the peer's word; the loop below
  // reserves further as data arrives.
  if (!offsets_reserve(col, col->offset_count + 1 + static_cast<size_t>(std::min(n, kReserveCap)))) return -1;
  // The first entry is the start of value 0 and each later one is the end of a value including its
  // NUL, so n values need n + 1 offsets. "ab", "" and "xyz" are stored as offsets 0, 3, 4, 8, and
  // value i has length off[i+1] - off[i] - 1: 2, 0 and 3. A second list in the same column
  // continues from the last offset.
  if (col->offset_count == 0) col->offsets[col->offset_count++] = col->text_len;
  const size_t first_len = col->text_len;
  const size_t first_count = col->offset_count;
  // Bytes the rest of the column will need, estimated from what it has so
  // far. The count is the peer's word, so the estimate never goes beyond the
  // texts the bytes already received could hold (each value takes at least
  // as many bytes on the wire as in the block); growth past that follows the
  // bytes that really arrive.
  auto estimate = [&](int32_t done) -> size_t {
    // Counts values of this list alone. If 10 values took 125 bytes, the average rounds to 12 + 1
    // = 13, so 1000 remaining values ask for 13000 bytes unless fewer have been received. Before
    // the first value the guess is 24 bytes each.
    const size_t seen = col->offset_count - first_count;
    const size_t per_value = seen > 0 ? (col->text_len - first_len) / seen + 1 : 24;
    const uint8_t* d;
    const size_t received = protocol_buffered(p, &d);
    const size_t want = per_value * static_cast<size_t>(n - done);
    return col->text_len + std::min(want, received) + kTextSlack;
  };
  int32_t i = 0;
  while (i < n) {
    const uint8_t* d;
    const size_t avail = protocol_buffered(p, &d);
    // Each value takes at least its 4-byte length on the wire.
    const size_t most = std::min(static_cast<size_t>(n - i), avail / 4);
    // The extra entry serves the slower path below, which stores one value when the run decodes
    // none.
    if (!offsets_reserve(col, col->offset_count + most + 1)) return -1;
    size_t pos = 0;
    const int32_t start = i;
    // The run works on local copies, written back when it ends or grows the
    // block (texts are written through char pointers, which may alias).
    size_t used = col->text_len;
    size_t cap = col->text_cap;
    char* base = col->text();
    uint64_t* off = col->offsets + col->offset_count;
    // At least four unread bytes must remain for a length; this also keeps the subtractions in the
    // loop body from wrapping.
    while (i < n && avail - pos >= 4) {
      const uint32_t len = be32(d + pos);
      // Read as unsigned, a negative length shows up as more than INT32_MAX. Such a value, or one
      // whose bytes are not fully buffered, ends the run without being consumed, and the protocol
      // reads it from its length onward.
      if (len > static_cast<uint32_t>(INT32_MAX) || avail - pos - 4 < len) break;
      if (cap - used < len + 1 + kTextSlack) {
        // The local position must be written back before growing: text_reserve reads text_len, and
        // the estimate reads both text_len and offset_count. The offset array does not move here,
        // so off stays valid, but base and cap must be reloaded afterwards.
        col->text_len = used;
        col->offset_count = static_cast<size_t>(off - col->offsets);
        if (!text_reserve(col, len + 1, estimate(i))) {
          // Consumes the values already stored, so the stream position agrees with the column even
          // on this failing path.
          protocol_advance(p, pos);
          return -1;
        }
        cap = col->text_cap;
        base = col->text();
      }
      // Written straight into the block; the check above guarantees room for the value, its NUL
      // and the slack.
      char* out = base + used;
      copy_text(out, d + pos + 4, len, avail - pos - 4);
      out[len] = '\0';
      used += len + 1;
      *off++ = used;
      pos += 4 + len;
      ++i;
    }
    col->text_len = used;
    col->offset_count = static_cast<size_t>(off - col->offsets);
    // A run that decoded something advances the stream once for all its values and tries again.
    // When not even one value could be decoded, control falls through and the protocol reads a
    // single value, after which the quick path resumes on whatever is buffered by then.
    if (i > start) {
      protocol_advance(p, pos);
      continue;
    }
    const uint8_t* data;
    int32_t len;
    if (protocol_read_binary_view(p, &data, &len) != 0) return -1;
    // The value is copied into the block before the next protocol read, so the view is not held
    // across it. A plain memcpy of the exact length is used here, as nothing is known about
    // readable bytes after the value.
    if (!text_reserve(col, static_cast<size_t>(len) + 1, estimate(i))) return -1;
    char* out = col->text() + col->text_len;
    if (len > 0) std::memcpy(out, data, static_cast<size_t>(len));
    out[len] = '\0';
    col->text_len += static_cast<size_t>(len) + 1;
    col->offsets[col->offset_count++] = col->text_len;
    ++i;
  }
  return 0;
}

int skip_list_elements(protocol* p, uint8_t elem_type, int32_t count) {
  // Used when a list has an unexpected element type: its elements are read past one by one so that
  // the stream stays at the next field. The list header must already have been read, and a count
  // of zero reads nothing.
  for (int32_t i = 0; i < count; ++i) {
    if (protocol_skip(p, elem_type) != 0) return -1;
  }
  return 0;
}

// Inner struct of a TColumn: 1 LIST values, 2 BINARY nulls.
int read_column_body(protocol* p, int16_t union_id, bool own_binary, hs2_column* col) {
  // Fields are accepted in any order and unknown ones are skipped. Returns 0 at the struct's end
  // and -1 as soon as the stream cannot be decoded; whatever was stored by then stays in col and
  // is released with it.
  const list_shape shape = shape_of(union_id);
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    if (id == 1 && t == T_LIST) {
      uint8_t et;
      int32_t n;
      if (protocol_read_list_begin(p, &et, &n) != 0) return -1;
      if (n < 0) return -1;
      // A list of the wrong element type is consumed but adds nothing to value_count, so the
      // column ends up shorter. reply_shape_problem then reports it if the lengths of the columns
      // differ.
      if (et != shape.elem_type) {
        if (skip_list_elements(p, et, n) != 0) return -1;
        continue;
      }
      int rc = 0;
      switch (union_id) {
        case 1:
          // Any nonzero byte counts as true and is stored as 1.
          rc = read_fixed_into(p, n, 1, col->bool_values, [](const uint8_t* d) -> uint8_t { return d[0] != 0; });
          break;
        // TINYINT, SMALLINT and INT share i32_values. The narrow types pass through a signed cast
        // to keep their sign: the byte FF becomes -1 and the bytes FF FE become -2.
        case 2:
          rc = read_fixed_into(p, n, 1, col->i32_values,
                               [](const uint8_t* d) -> int32_t { return static_cast<int8_t>(d[0]); });
          break;
        case 3:
          rc = read_fixed_into(p, n, 2, col->i32_values, [](const uint8_t* d) -> int32_t {
            return static_cast<int16_t>((uint16_t{d[0]} << 8) | d[1]);
          });
          break;
        case 4:
          rc = read_fixed_into(p, n, 4, col->i32_values,
                               [](const uint8_t* d) -> int32_t { return static_cast<int32_t>(be32(d)); });
          break;
        case 5:
          rc = read_fixed_into(p, n, 8, col->i64_values, [](const uint8_t* d) -> int64_t { return be64(d); });
          break;
        case 6:
          rc = read_fixed_into(p, n, 8, col->double_values, [](const uint8_t* d) -> double {
            // The eight bytes are swapped as an integer and then copied bit by bit into the
            // double, which avoids a numeric conversion and an aliasing violation.
            const uint64_t bits = static_cast<uint64_t>(be64(d));
            double v;
            std::memcpy(&v, &bits, sizeof v);
            return v;
          });
          break;
        default:
          // Each value gets a buffer of its own, so promote_to_arrow can hand the buffers over
          // without copying. This mode applies when BINARY is the lone column of the reply;
          // otherwise binary values go into the text block like strings.
          if (own_binary) {
            const size_t reserve = static_cast<size_t>(std::min(n, kReserveCap));
            col->own_values.reserve(reserve);
            col->own_sizes.reserve(reserve);
            for (int32_t i = 0; i < n; ++i) {
              const uint8_t* data;
              int32_t len;
              if (protocol_read_binary_view(p, &data, &len) != 0) return -1;
              // One byte is allocated for an empty value, so a null result can be taken as out of
              // memory whatever malloc does for size zero.
              auto* buf = static_cast<uint8_t*>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1));
              if (!buf) return -1;
              if (len > 0) std::memcpy(buf, data, static_cast<size_t>(len));
              col->own_values.push_back(buf);
              col->own_sizes.push_back(static_cast<uint64_t>(len));
            }
          } else {
            rc = read_text_values(p, n, col);
          }
          break;
      }
      if (rc != 0) return -1;
      // Added once the whole list has been decoded, and added instead of assigned because a
      // repeated list field appends to the same vectors.
      col->value_count += n;
    } else if (id == 2 && t == T_STRING) {
      const uint8_t* data;
      int32_t len;
      if (protocol_read_binary_view(p, &data, &len) != 0) return -1;
      // Kept as received, one bit per row. It may be shorter than the column: rows beyond its end
      // count as not NULL when the cells are filled.
      col->nulls.assign(data, data + len);
    } else if (protocol_skip(p, t) != 0) {
      return -1;
    }
  }
}

// One TColumn union.
int read_column(protocol* p, int index, bool only_column, hs2_column* col) {
  bool seen = false;
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    SPARK_LOG_DEBUG("Column %d: field_id=%d, type=%d", index, id, t);
    const int32_t kind = kind_of_union_id(id);
    // The first struct with a known id supplies the column; later members and unknown ids are
    // skipped whole, which keeps the stream aligned.
    if (seen || kind < 0 || t != T_STRUCT) {
      // A column of unknown kind is treated as STRING, with no values decoded for it. A known
      // member that follows still replaces this kind.
      if (!seen && kind < 0) col->kind = SPARK_TYPE_STRING;
      if (protocol_skip(p, t) != 0) return -1;
      continue;
    }
    seen = true;
    col->kind = kind;
    // Separate buffers are requested for a lone BINARY column alone, since read_columns examines
    // that case for links and Arrow data.
    if (read_column_body(p, id, only_column && kind == SPARK_TYPE_BINARY, col) != 0) return -1;
  }
}

// A TColumnValue union into one cell.
int read_column_value(protocol* p, hs2_row_set* rs, hs2_row_cell* cell) {
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) return 0;
    // Ids 1 to 7 are accepted here; the inner value is interpreted by the same id further down.
    // Other members are skipped and leave the cell as it was created.
    if (id < 1 || id > 7 || t != T_STRUCT) {
      if (protocol_skip(p, t) != 0) return -1;
      continue;
    }
    cell->kind = kind_of_union_id(id);
    // Inner struct: field 1 is the value, absent for NULL.
    for (;;) {
      uint8_t vt;
      int16_t vid;
      if (protocol_read_field_begin(p, &vt, &vid) != 0) return -1;
      if (vt == T_STOP) break;
      int rc = 0;
      // Becomes false when the field id is not 1 or the wire type does not fit the union id. The
      // field is then skipped, so a mistyped value cannot shift the rest of the stream.
      bool matched = vid == 1;
      if (matched) {
        switch (id) {
          case 1:
            matched = vt == T_BOOL;
            if (matched) rc = protocol_read_bool(p, &cell->bool_value);
            break;
          case 2: {
            int8_t v = 0;
            matched = vt == T_BYTE;
            if (matched) rc = protocol_read_byte(p, &v);
            cell->int_value = v;
            break;
          }
          case 3: {
            int16_t v = 0;
            matched = vt == T_I16;
            if (matched) rc = protocol_read_i16(p, &v);
            cell->int_value = v;
            break;
          }
          case 4: {
            int32_t v = 0;
            matched = vt == T_I32;
            if (matched) rc = protocol_read_i32(p, &v);
            cell->int_value = v;
            break;
          }
          case 5:
            matched = vt == T_I64;
            if (matched) rc = protocol_read_i64(p, &cell->int_value);
            break;
          case 6:
            matched = vt == T_DOUBLE;
            if (matched) rc = protocol_read_double(p, &cell->double_value);
            break;
          default: {
            matched = vt == T_STRING;
            if (matched) {
              std::string_view sv;
              rc = protocol_read_string_view(p, &sv);
              if (rc == 0) {
                // Stored as an offset, because row_text is a vector that may move as later cells
                // append to it. The text has no NUL here; render_row_cell adds it.
                cell->text_offset = rs->row_text.size();
                cell->text_len = static_cast<uint32_t>(sv.size());
                cell->has_text = 1;
                rs->row_text.insert(rs->row_text.end(), sv.begin(), sv.end());
              }
            }
            break;
          }
        }
      }
      if (!matched) {
        rc = protocol_skip(p, vt);
      } else if (rc == 0) {
        // The flag is cleared after a value of the expected type has been read, so a struct
        // without field 1 leaves the cell's initial is_null in place. That is how NULL is told
        // from 0 or an empty text.
        cell->is_null = 0;
      }
      if (rc != 0) return -1;
    }
  }
}

int read_rows(protocol* p, hs2_row_set* rs) {
  SPARK_LOG_INFO("TRowSet: found row-based results (field 2)");
  uint8_t et;
  int32_t n;
  if (protocol_read_list_begin(p, &et, &n) != 0 || n < 0) return -1;
  if (zyl_wiretrace_enabled()) zyl_dbg("[wiretrace] field2 rows list_begin elem_type=%d count=%d", et, n);
  if (et != T_STRUCT) return skip_list_elements(p, et, n);
  // Rows are stored flat: all cells in one vector and, per row, the index of its first cell and
  // its cell count. Three rows of two cells have first_cell 0, 2 and 4. Rows of different widths
  // can be stored, but hs2_fetch_results_recv rejects them.
  rs->rows.clear();
  rs->cells.clear();
  rs->rows.reserve(static_cast<size_t>(std::min(n, kReserveCap)));
  for (int32_t r = 0; r < n; ++r) {
    hs2_row row;
    row.first_cell = static_cast<uint32_t>(rs->cells.size());
    bool seen = false;
    for (;;) {
      uint8_t t;
      int16_t id;
      if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
      if (t == T_STOP) break;
      // Just the first cell list of a row is taken. A second one would make cell_count disagree
      // with the cells stored since first_cell.
      if (id != 1 || t != T_LIST || seen) {
        if (protocol_skip(p, t) != 0) return -1;
        continue;
      }
      seen = true;
      uint8_t vt;
      int32_t vn;
      if (protocol_read_list_begin(p, &vt, &vn) != 0 || vn < 0) return -1;
      if (vt != T_STRUCT) {
        if (skip_list_elements(p, vt, vn) != 0) return -1;
        continue;
      }
      for (int32_t i = 0; i < vn; ++i) {
        rs->cells.emplace_back();
        // The pointer to the new cell stays valid during the call, as read_column_value appends to
        // row_text but not to cells.
        if (read_column_value(p, rs, &rs->cells.back()) != 0) return -1;
      }
      row.cell_count = vn;
    }
    rs->rows.push_back(row);
  }
  rs->row_count = n;
  return 0;
}

// Moves the values of the single binary column into Arrow batches.
void promote_to_arrow(hs2_row_set* rs) {
  // Expects a lone BINARY column read with separate buffers. Its values become the batches in the
  // same order, without a copy.
  hs2_column& col = rs->columns[0];
  SPARK_LOG_INFO("Kyuubi Arrow detected: %d binary values in single TBinaryColumn, promoting to Arrow batches",
                 static_cast<int>(col.own_values.size()));
  for (size_t i = 0; i < col.own_values.size(); ++i) {
    rs->arrow_batches.push_back(col.own_values[i]);
    // The batch list owns the buffer now. The null keeps the column's destructor from freeing it a
    // second time, should the column be destroyed before own_values is cleared.
    col.own_values[i] = nullptr;
    rs->arrow_batch_sizes.push_back(col.own_sizes[i]);
  }
  col.own_values.clear();
  // The column and row counts are reset as well, because the rows now live inside the batches and
  // there are no cells to convert.
  rs->columns.clear();
  rs->column_count = 0;
  rs->row_count = 0;
}

// Logs the message, makes it the client's error and returns -1. read_columns turns that into -2,
// which tells hs2_fetch_results_recv to keep this message and to read on to the end of the reply.
int link_payload_fail(hs2_client* c, const char* message) {
  SPARK_LOG_ERROR("%s", message);
  SPARK_LOG_ERROR("CloudFetch: link payload is malformed; failing the fetch rather than silently returning no rows");
  hs2_set_error(c, "%s", message);
  return -1;
}

int parse_link_payload(hs2_client* c, hs2_row_set* rs, const uint8_t* d, uint64_t len) {
  char msg[256];
  // The payload is the 8 compared bytes, a 4-byte big-endian link count, and then the links. A
  // link is a 4-byte URL length, the URL, and four 8-byte integers, so a 100-byte URL takes 136
  // bytes; as the first link starts at 12, the next would start at 148.
  if (len < 12) {
    std::snprintf(msg, sizeof msg, "CloudFetch payload truncated before linkCount (len=%d)", static_cast<int>(len));
    return link_payload_fail(c, msg);
  }
  const uint32_t count = be32(d + 8);
  // Checked before anything is allocated for the links.
  if (count > HS2_CLOUD_FETCH_MAX_LINKS) {
    std::snprintf(msg, sizeof msg, "CloudFetch payload declares %u links, above the %d ceiling", count,
                  static_cast<int>(HS2_CLOUD_FETCH_MAX_LINKS));
    return link_payload_fail(c, msg);
  }
  // Links are gathered locally and copied to the row set at the end, so a malformed payload adds
  // none of its links to rs. Until then drop must free their URLs on each failing path.
  std::vector<cloud_link> links;
  auto drop = [&links]() {
    for (auto& l : links) std::free(l.url);
    links.clear();
  };
  uint64_t pos = 12;
  for (uint32_t i = 0; i < count; ++i) {
    const uint64_t left = len - pos;
    // The length is read if its four bytes exist and is taken as 0 otherwise, so that the error
    // text below has a value to print.
    const uint32_t url_len = left >= 4 ? be32(d + pos) : 0;
    // The order matters: left < 4 is tested first, so left - 4 cannot wrap. An empty URL is
    // rejected too. Past this test the URL lies wholly inside the payload.
    if (left < 4 || url_len == 0 || url_len > HS2_CLOUD_FETCH_MAX_URL_LEN || url_len > left - 4) {
      std::snprintf(msg, sizeof msg, "CloudFetch link %u: bad urlLen=%u (remaining=%d)", i, url_len,
                    static_cast<int>(left));
      drop();
      return link_payload_fail(c, msg);
    }
    pos += 4;
    // The URL is known to fit, so this subtraction cannot wrap. The 32 bytes are the four integers
    // read below: expiry, start row, row count and size.
    if (len - pos - url_len < 32) {
      std::snprintf(msg, sizeof msg, "CloudFetch link %u: payload truncated after the URL (remaining=%d)", i,
                    static_cast<int>(len - pos - url_len));
      drop();
      return link_payload_fail(c, msg);
    }
    cloud_link link{};
    link.url = static_cast<char*>(std::malloc(url_len + 1));
    if (!link.url) {
      drop();
      return link_payload_fail(c, "CloudFetch: out of memory while parsing the link payload");
    }
    std::memcpy(link.url, d + pos, url_len);
    link.url[url_len] = '\0';
    pos += url_len;
    link.expiry_time = be64(d + pos);
    link.start_row = be64(d + pos + 8);
    link.row_count = be64(d + pos + 16);
    link.bytes = be64(d + pos + 24);
    pos += 32;
    SPARK_LOG_DEBUG("CloudFetch link %u: startRow=%lld rowCount=%lld bytes=%zu expiryTimeSec=%lld urlLen=%u", i,
                    static_cast<long long>(link.start_row), static_cast<long long>(link.row_count),
                    static_cast<size_t>(link.bytes), static_cast<long long>(link.expiry_time), url_len);
    try {
      links.push_back(link);
    } catch (...) {
      // The failed push_back left this URL outside links, so drop would not free it.
      std::free(link.url);
      drop();
      return link_payload_fail(c, "CloudFetch: out of memory while parsing the link payload");
    }
  }
  if (count == 0) SPARK_LOG_WARN("CloudFetch payload carries zero links");
  // Extra bytes after the declared links are accepted with a warning.
  if (pos < len) {
    SPARK_LOG_WARN("CloudFetch payload has %d trailing byte(s) after %u links (forward-compatible extension?)",
                   static_cast<int>(len - pos), count);
  }
  SPARK_LOG_INFO("CloudFetch: parsed %d download link(s) from binary column", static_cast<int>(count));
  zyl_dbg("CloudFetch: parsed %d link(s) from binary column payload", static_cast<int>(count));
  for (auto& l : links) rs->links.push_back(l);
  // The URL pointers were copied into rs->links, which owns them from here on; the local list is
  // emptied without freeing them.
  links.clear();
  // Must come after the last use of d, because clearing the columns frees the binary value that d
  // points into.
  rs->columns.clear();
  rs->column_count = 0;
  rs->row_count = 0;
  return 0;
}

int read_columns(hs2_client* c, hs2_row_set* rs) {
  protocol* p = c->protocol;
  SPARK_LOG_INFO("TRowSet: found column-based results (field 3)");
  uint8_t et;
  int32_t n;
  if (protocol_read_list_begin(p, &et, &n) != 0 || n < 0) return -1;
  SPARK_LOG_INFO("TRowSet: %d columns in result", n);
  if (et != T_STRUCT) return skip_list_elements(p, et, n);
  rs->columns.clear();
  rs->columns.reserve(static_cast<size_t>(std::min(n, kColumnReserveCap)));
  int32_t rows = 0;
  for (int32_t i = 0; i < n; ++i) {
    // The column is placed in rs before it is decoded, so a failure halfway leaves its memory
    // owned by rs and released with it.
    rs->columns.emplace_back();
    hs2_column& col = rs->columns.back();
    if (read_column(p, i, n == 1, &col) != 0) return -1;
    SPARK_LOG_INFO("Column %d: read %d values", i, col.value_count);
    // The row count is the longest column. Differing lengths are not an error at this point;
    // hs2_fetch_results_recv rejects them once the message has been read to its end.
    rows = std::max(rows, col.value_count);
  }
  rs->column_count = n;
  // An empty column list leaves row_count alone, so a count set by read_rows survives when both
  // fields are present.
  if (n > 0) rs->row_count = rows;
  SPARK_LOG_INFO("Parsed %d columns, %d rows", rs->column_count, rs->row_count);

  // A lone BINARY column was read with separate buffers, and a positive value_count means that
  // entry 0 exists. Its first bytes decide between links, Arrow data and an ordinary binary
  // result.
  if (n == 1 && rs->columns[0].kind == SPARK_TYPE_BINARY && rs->columns[0].value_count > 0) {
    const hs2_column& col = rs->columns[0];
    const uint8_t* first = col.own_values[0];
    const uint64_t first_len = col.own_sizes[0];
    if (first_len >= 8 && std::memcmp(first, kLinkMagic, 8) == 0) {
      // From here on first and col must not be used, as the parser clears the columns on success.
      // The -2 sets a bad payload apart from an undecodable stream (-1): the column list has been
      // consumed and the stream can still be followed.
      return parse_link_payload(c, rs, first, first_len) == 0 ? 0 : -2;
    }
    // Messages in the Arrow IPC stream format start with a marker of four FF bytes. Just the first
    // value is tested, and the others follow it into the batch list.
    if (first_len >= 8 && first[0] == 0xFF && first[1] == 0xFF && first[2] == 0xFF && first[3] == 0xFF) {
      promote_to_arrow(rs);
    }
  }
  return 0;
}

int read_arrow_batches(protocol* p, hs2_row_set* rs) {
  uint8_t et;
  int32_t n;
  if (protocol_read_list_begin(p, &et, &n) != 0 || n < 0) return -1;
  if (et != T_STRING) return skip_list_elements(p, et, n);
  for (int32_t i = 0; i < n; ++i) {
    const uint8_t* data;
    int32_t len;
    if (protocol_read_binary_view(p, &data, &len) != 0) return -1;
    // Batches are allocated one by one with malloc because they are later freed one by one, by the
    // row set or by thrift_free_arrow_batches. The one-byte minimum lets a null result mean out of
    // memory.
    auto* buf = static_cast<uint8_t*>(std::malloc(len > 0 ? static_cast<size_t>(len) : 1));
    if (!buf) return -1;
    if (len > 0) std::memcpy(buf, data, static_cast<size_t>(len));
    try {
      rs->arrow_batches.push_back(buf);
    } catch (...) {
      // The buffer has no owner yet when push_back throws.
      std::free(buf);
      return -1;
    }
    rs->arrow_batch_sizes.push_back(static_cast<uint64_t>(len));
  }
  SPARK_LOG_INFO("Parsed %d Arrow IPC batches", n);
  return 0;
}

int read_links(protocol* p, hs2_row_set* rs) {
  uint8_t et;
  int32_t n;
  if (protocol_read_list_begin(p, &et, &n) != 0 || n < 0) return -1;
  if (et != T_STRUCT) return skip_list_elements(p, et, n);
  for (int32_t i = 0; i < n; ++i) {
    // Until the push_back below succeeds, this local record owns its URL, which is why the error
    // exits free it. Zero initialisation makes that free harmless before a URL has been read.
    cloud_link link{};
    for (;;) {
      uint8_t t;
      int16_t id;
      if (protocol_read_field_begin(p, &t, &id) != 0) {
        std::free(link.url);
        return -1;
      }
      if (t == T_STOP) break;
      int rc;
      if (id == 1 && t == T_STRING) {
        std::string_view sv;
        rc = protocol_read_string_view(p, &sv);
        if (rc == 0) {
          // Releases an earlier URL if the field is repeated. If the following malloc fails
          // nothing is left to free, so that path returns directly.
          std::free(link.url);
          link.url = static_cast<char*>(std::malloc(sv.size() + 1));
          if (!link.url) return -1;
          std::memcpy(link.url, sv.data(), sv.size());
          link.url[sv.size()] = '\0';
        }
      } else if (id >= 2 && id <= 5 && t == T_I64) {
        // Fields 2 to 5 share one read. The value is stored before rc is checked, which does no
        // harm because a failed read discards the whole link.
        int64_t v = 0;
        rc = protocol_read_i64(p, &v);
        if (id == 2) link.expiry_time = v;
        if (id == 3) link.start_row = v;
        if (id == 4) link.row_count = v;
        if (id == 5) link.bytes = v;
      } else {
        rc = protocol_skip(p, t);
      }
      if (rc != 0) {
        std::free(link.url);
        return -1;
      }
    }
    // A link without a URL gets an empty string, so the url of a stored link is non-null.
    if (!link.url) {
      link.url = static_cast<char*>(std::calloc(1, 1));
      if (!link.url) return -1;
    }
    try {
      rs->links.push_back(link);
    } catch (...) {
      std::free(link.url);
      return -1;
    }
  }
  SPARK_LOG_INFO("Parsed %d Cloud Fetch links", n);
  return 0;
}

size_t arrow_bytes(const hs2_row_set* rs) {
  size_t total = 0;
  for (uint64_t s : rs->arrow_batch_sizes) total += static_cast<size_t>(s);
  return total;
}

void hex_guid(const uint8_t* b, char* out) {
  // The output needs 33 bytes: two lower-case digits for each of the 16 bytes, and the NUL. A byte
  // A7 becomes the characters a and 7, high half first.
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    out[2 * i] = kHex[b[i] >> 4];
    out[2 * i + 1] = kHex[b[i] & 15];
  }
  out[32] = '\0';
}

// Reads the rest of a reply after a failure so that the next reply starts at
// its own first byte.
void skip_to_reply_end(protocol* p) {
  // Two levels are left: the response struct and then the result struct around it. The caller must
  // stand at a field boundary of the response struct. Failures are ignored because the caller has
  // already set the error it reports.
  if (skip_rest_of_struct(p) == 0) (void)skip_rest_of_struct(p);
}

}  // namespace

// ---------------------------------------------------------------------------
// Records

hs2_column::hs2_column(hs2_column&& o) noexcept
    : kind(o.kind),
      value_count(o.value_count),
      nulls(std::move(o.nulls)),
      bool_values(std::move(o.bool_values)),
      i32_values(std::move(o.i32_values)),
      i64_values(std::move(o.i64_values)),
      double_values(std::move(o.double_values)),
      text_block(o.text_block),
      text_len(o.text_len),
      text_cap(o.text_cap),
      offsets(o.offsets),
      offset_count(o.offset_count),
      offset_cap(o.offset_cap),
      own_values(std::move(o.own_values)),
      own_sizes(std::move(o.own_sizes)) {
  // Source and target must not both release the same memory, so the source gives up its buffers
  // and blocks and its counts drop to zero. The constructor is noexcept, which lets a growing
  // std::vector move columns instead of copying them.
  o.own_values.clear();
  o.text_block = nullptr;
  o.text_len = o.text_cap = 0;
  o.offsets = nullptr;
  o.offset_count = o.offset_cap = 0;
}

hs2_column& hs2_column::operator=(hs2_column&& o) noexcept {
  if (this != &o) {
    // Releases the current contents through the destructor and rebuilds the object in place. This
    // relies on the move constructor not throwing, since between the two lines there is no live
    // object; the self-assignment test prevents reading from a destroyed source.
    this->~hs2_column();
    new (this) hs2_column(std::move(o));
  }
  return *this;
}

hs2_column::~hs2_column() {
  // Entries handed to the Arrow batches are null, which free accepts. text_block is null as well
  // once its block has joined a result's storage, so what is released here is what the column
  // still owns.
  for (uint8_t* v : own_values) std::free(v);
  if (text_block) block_give(text_block);
  hs2_array_free(offsets);
}

hs2_row_set::~hs2_row_set() {
  // Transfers empty these lists, so what remains was not handed to a result.
  for (uint8_t* b : arrow_batches) std::free(b);
  for (auto& l : links) std::free(l.url);
}

void hs2_free_row_set(hs2_row_set* rs) { delete rs; }

void thrift_free_arrow_batches(uint8_t** batches, uint64_t* sizes, int32_t count) {
  // The buffers are freed before the array that holds their addresses. Either array may be null.
  if (batches) {
    for (int32_t i = 0; i < count; ++i) std::free(batches[i]);
    std::free(batches);
  }
  std::free(sizes);
}

void thrift_free_result_set(ThriftResultSet* rs) {
  if (!rs) return;
  // The counts decide what is freed, so a count may be raised only once its array is complete, as
  // hs2_rowset_to_thrift_result does.
  if (rs->arrow_batch_count > 0) thrift_free_arrow_batches(rs->arrow_batches, rs->arrow_batch_sizes, rs->arrow_batch_count);
  if (rs->link_count > 0) cloud_links_free(rs->links, rs->link_count);
  for (char* b = static_cast<char*>(rs->storage); b != nullptr;) {
    // The link must be read before the block is given back, because block_give may free it.
    char* next = static_cast<char*>(block_next(b));
    block_give(b);
    b = next;
  }
  std::free(rs);
}

void* hs2_array_alloc(size_t bytes) {
  // Returns the address just after the header, so the header stays reachable in front of the
  // array. Such memory must go back through hs2_array_free and not through free.
  char* b = block_take(bytes);
  return b ? b + HS2_BLOCK_HEAD : nullptr;
}

void hs2_array_free(void* array) {
  if (array) block_give(static_cast<char*>(array) - HS2_BLOCK_HEAD);
}

const char* hs2_fetch_orientation_name(int32_t orientation) {
  switch (orientation) {
    case HS2_FETCH_NEXT: return "FETCH_NEXT";
    case HS2_FETCH_PRIOR: return "FETCH_PRIOR";
    case HS2_FETCH_RELATIVE: return "FETCH_RELATIVE";
    case HS2_FETCH_ABSOLUTE: return "FETCH_ABSOLUTE";
    case HS2_FETCH_FIRST: return "FETCH_FIRST";
    case HS2_FETCH_LAST: return "FETCH_LAST";
    default: return "UNKNOWN";
  }
}

// ---------------------------------------------------------------------------
// Reading a TRowSet

int hs2_read_row_set(hs2_client* c, hs2_row_set* rs) {
  protocol* p = c->protocol;
  // Returns 0 at the end of the struct, -1 when the stream cannot be decoded, and -2 when a link
  // payload was malformed but the stream is still in step. Fields may come in any order, and
  // several kinds of result may land in the same row set.
  for (;;) {
    uint8_t t;
    int16_t id;
    if (protocol_read_field_begin(p, &t, &id) != 0) return -1;
    if (t == T_STOP) break;
    SPARK_LOG_INFO("TRowSet field: id=%d, type=%d", id, t);
    int rc;
    if (id == 1 && t == T_I64) {
      rc = protocol_read_i64(p, &rs->start_row_offset);
    } else if (id == 2 && t == T_LIST) {
      rc = read_rows(p, rs);
    } else if (id == 3 && t == T_LIST) {
      rc = read_columns(c, rs);
    } else if (id == 4 && t == T_LIST) {
      rc = read_arrow_batches(p, rs);
    } else if (id == 5 && t == T_LIST) {
      rc = read_links(p, rs);
    } else {
      zyl_dbg("hs2_fetch_results: TRowSet UNKNOWN field id=%d type=%d \xe2\x80\x94 skipping (potential stream-desync source)",
              id, t);
      rc = protocol_skip(p, t);
    }
    if (rc != 0) return rc;
  }
  zyl_dbg("TRowSet parsed: row_count=%d column_count=%d arrow_batch_count=%d cloud_link_count=%d start_row_offset=%lld",
          rs->row_count, rs->column_count, static_cast<int>(rs->arrow_batches.size()),
          static_cast<int>(rs->links.size()), static_cast<long long>(rs->start_row_offset));
  return 0;
}

// ---------------------------------------------------------------------------
// FetchResults

int hs2_fetch_results_send(hs2_client* c, const hs2_operation_handle* operation, int32_t orientation,
                           int64_t max_rows) {
  if (!c) return -1;
  if (!operation) {
    hs2_set_error(c, "Invalid parameters");
    return -1;
  }
  // Replies share one connection and the client has room for a single pending number, so a second
  // request must wait until the first reply has been received or drained.
  if (c->fetch_pending) {
    hs2_set_error(c, "FetchResults: a pipelined request is already outstanding (seq=%d); recv or drain it first",
                  c->pending_seq_id);
    return -1;
  }
  if (!hs2_is_connected(c) || !c->protocol) {
    hs2_set_error(c, "Not connected");
    return -1;
  }
  zyl_dbg("hs2_fetch_results_send: ENTER transport_type=%d (0=SOCKET 1=HTTP 2=SASL) max_rows=%lld seq_id_next=%d",
          c->transport->type, static_cast<long long>(max_rows), c->seq_id + 1);
  if (hs2_write_fetch_results_request(c, operation, orientation, max_rows) != 0) return -1;
  char guid[33];
  hex_guid(operation->id.guid, guid);
  zyl_dbg("hs2_fetch_results_send: SENT orientation=%d (%s) max_rows=%lld op_type=%d has_result_set=%d op_guid=%s "
          "seq_id=%d",
          orientation, hs2_fetch_orientation_name(orientation), static_cast<long long>(max_rows),
          operation->operation_type, operation->has_result_set ? 1 : 0, guid, c->seq_id);
  // Set after the request has been written, so a failed send leaves nothing to receive. Writing
  // the call header incremented seq_id, which therefore now holds this request's number.
  c->fetch_pending = true;
  c->pending_seq_id = c->seq_id;
  return 0;
}

namespace {

// Why a decoded reply cannot be a block of rows, or null: columns of
// different lengths, or rows of different widths.
const char* reply_shape_problem(const hs2_row_set* rs) {
  // The text lives in a per-thread buffer that the next call overwrites, so the caller must use it
  // at once.
  thread_local char why[160];
  // Lengths are compared with the first column, so columns of 100, 100 and 98 values give "column
  // 3 has 98 values, column 1 has 100". Link and promoted Arrow replies have no columns left and
  // pass. The row loop below does the same for cell counts.
  for (size_t i = 1; i < rs->columns.size(); ++i) {
    if (rs->columns[i].value_count != rs->columns[0].value_count) {
      std::snprintf(why, sizeof why, "column %zu has %d values, column 1 has %d", i + 1, rs->columns[i].value_count,
                    rs->columns[0].value_count);
      return why;
    }
  }
  for (size_t r = 1; r < rs->rows.size(); ++r) {
    if (rs->rows[r].cell_count != rs->rows[0].cell_count) {
      std::snprintf(why, sizeof why, "row %zu has %d values, row 1 has %d", r + 1, rs->rows[r].cell_count,
                    rs->rows[0].cell_count);
      return why;
    }
  }
  return nullptr;
}

}  // namespace

// Decodes the reply of the pending request into a new row set that the caller owns, or returns
// null with the client's error set when a client was given. max_rows affects just the log lines,
// which is why hs2_fetch_results_drain can pass 0.
hs2_row_set* hs2_fetch_results_recv(hs2_client* c, int64_t max_rows) {
  if (!c) return nullptr;
  if (!c->fetch_pending) {
    hs2_set_error(c, "FetchResults: recv called with no request outstanding");
    return nullptr;
  }
  // Cleared before anything can fail, so an unsuccessful receive is not tried again for the same
  // request.
  c->fetch_pending = false;
  if (!hs2_is_connected(c) || !c->protocol) {
    hs2_set_error(c, "Not connected");
    return nullptr;
  }
  protocol* p = c->protocol;
  const auto t_start = clock_type::now();
  int64_t wire_bytes = -1;
  // A plain socket needs its frame read before decoding; the other transport types go straight to
  // the message header.
  if (c->transport->type == TRANSPORT_SOCKET) {
    wire_bytes = hs2_read_reply_frame(c);
    if (wire_bytes < 0) {
      zyl_dbg("hs2_fetch_results: transport_read_frame FAILED bytes=%d max_rows=%lld (socket read error / timeout / "
              "server closed connection mid-frame)",
              static_cast<int>(wire_bytes), static_cast<long long>(max_rows));
      hs2_set_error(c, "FetchResults: failed to read response frame from server");
      return nullptr;
    }
  }
  int32_t mtype = 0;
  int32_t seqid = 0;
  if (protocol_read_message_begin(p, nullptr, &mtype, &seqid) != 0) {
    hs2_set_error(c, "FetchResults: failed to decode response message header: %s", hs2_reply_error_text(c));
    return nullptr;
  }
  const auto t_in = clock_type::now();
  zyl_dbg("hs2_fetch_results: reply seq_id=%d (pending seq_id=%d)", seqid, c->pending_seq_id);
  if (mtype == T_EXCEPTION) {
    std::optional<std::string> message;
    int32_t type = 0;
    if (hs2_read_application_exception(p, &message, &type) != 0) {
      hs2_set_error(c, "FetchResults: server TApplicationException type=%d: %s", type, "(no message)");
      return nullptr;
    }
    hs2_set_error(c, "FetchResults: server TApplicationException type=%d: %s", type,
                  message ? message->c_str() : "(no message)");
    return nullptr;
  }

  uint8_t ft;
  int16_t fid;
  if (protocol_read_struct_begin(p) != 0) {
    hs2_set_error(c, "FetchResults: failed to decode response body (outer struct)");
    return nullptr;
  }
  if (protocol_read_field_begin(p, &ft, &fid) != 0) {
    hs2_set_error(c, "FetchResults: failed to decode response body (outer field)");
    return nullptr;
  }
  SPARK_LOG_INFO("TFetchResultsResp field: id=%d, type=%d", fid, ft);
  if (fid != 0 || ft != T_STRUCT) {
    // The wrapper's success field has id 0. Anything else is read past to the end of the wrapper
    // before the error is set; at T_STOP the wrapper has already ended.
    if (ft != T_STOP && protocol_skip(p, ft) == 0) (void)skip_rest_of_struct(p);
    hs2_set_error(c, "Unexpected FetchResults response: field_id=%d, type=%d", fid, ft);
    return nullptr;
  }
  if (protocol_read_struct_begin(p) != 0) {
    hs2_set_error(c, "FetchResults: failed to decode response body (inner struct)");
    return nullptr;
  }
  auto* rs = new (std::nothrow) hs2_row_set;
  if (!rs) {
    hs2_set_error(c, "FetchResults: out of memory");
    return nullptr;
  }
  for (;;) {
    if (protocol_read_field_begin(p, &ft, &fid) != 0) {
      hs2_set_error(c, "FetchResults: failed to decode response field");
      delete rs;
      return nullptr;
    }
    if (ft == T_STOP) break;
    SPARK_LOG_INFO("TFetchResultsResp field: id=%d, type=%d", fid, ft);
    int rc = 0;
    if (fid == 1 && ft == T_STRUCT) {
      if (hs2_read_status(p, &c->last_status) != 0) {
        hs2_set_error(c, "FetchResults: failed to decode response field");
        delete rs;
        return nullptr;
      }
      const hs2_status& st = c->last_status;
      SPARK_LOG_INFO("FetchResults status: code=%d, error=%s", st.status_code,
                     st.error_message ? st.error_message->c_str() : "(none)");
      // These two codes end the fetch. Other codes go on to the row set fields and remain visible
      // in last_status.
      if (st.status_code == HS2_STATUS_ERROR || st.status_code == HS2_STATUS_INVALID_HANDLE) {
        hs2_set_error(c, "FetchResults failed: %s",
                      st.error_message ? st.error_message->c_str() : "server returned error status");
        // Must follow hs2_set_error, which forgets the previous server state.
        hs2_note_status_state(c);
        SPARK_LOG_ERROR("FetchResults failed: %s",
                        st.error_message ? st.error_message->c_str() : "server returned error status");
        skip_to_reply_end(p);
        delete rs;
        return nullptr;
      }
    } else if (fid == 2 && ft == T_BOOL) {
      rc = protocol_read_bool(p, &rs->has_more_rows);
      if (rc == 0) SPARK_LOG_INFO("TFetchResultsResp: hasMoreRows=%d (raw bool from server)", rs->has_more_rows ? 1 : 0);
    } else if (fid == 3 && ft == T_STRUCT) {
      rc = hs2_read_row_set(c, rs);
      // Just -1 gets the general decode message. For -2 the link parser has already set a more
      // precise one, and hs2_set_error would replace it.
      if (rc == -1) {
        hs2_set_error(c, "FetchResults: failed to decode the row set: %s", hs2_reply_error_text(c));
      } else if (rc == -2) {
        // A malformed link payload: the rest of the reply is well formed.
        if (skip_rest_of_struct(p) == 0) skip_to_reply_end(p);
      }
    } else {
      if (fid == 3) {
        zyl_dbg("TRowSet field id=3 present but type=%d (not T_STRUCT) \xe2\x80\x94 server sent no rowset struct on "
                "this fetch",
                ft);
      }
      rc = protocol_skip(p, ft);
      if (rc != 0) hs2_set_error(c, "FetchResults: failed to decode response field");
    }
    if (rc != 0) {
      delete rs;
      return nullptr;
    }
  }
  // The end of the result struct and of the message.
  if (skip_rest_of_struct(p) != 0) {
    hs2_set_error(c, "FetchResults: failed to decode response body (outer field)");
    delete rs;
    return nullptr;
  }
  protocol_read_message_end(p);
  // Checked after the message has been read to its end, so rejecting the rows does not leave part
  // of the reply on the connection.
  if (const char* why = reply_shape_problem(rs)) {
    hs2_set_error(c, "FetchResults: the server's reply is inconsistent (%s). The result set is incomplete; re-execute "
                  "the query.", why);
    SPARK_LOG_ERROR("%s", c->error);
    delete rs;
    return nullptr;
  }
  const auto t_end = clock_type::now();
  const int batches = static_cast<int>(rs->arrow_batches.size());
  const size_t abytes = arrow_bytes(rs);
  const int links = static_cast<int>(rs->links.size());
  // The wait runs up to the decoded message header and so includes the frame read on a socket. On
  // the other transports, body bytes still arriving during decoding count as parse time.
  const double wait_ms = ms_between(t_start, t_in);
  const double parse_ms = ms_between(t_in, t_end);
  const double total_ms = ms_between(t_start, t_end);
  SPARK_LOG_DEBUG("Fetched %d rows, has_more=%d", rs->row_count, rs->has_more_rows ? 1 : 0);
  zyl_dbg("hs2_fetch_results: OK status=%d rows=%d cols=%d arrow_batches=%d arrow_bytes=%zu cloud_links=%d "
          "has_more_rows=%d start_row_offset=%lld max_rows=%lld",
          c->last_status.status_code, rs->row_count, rs->column_count, batches, abytes, links,
          rs->has_more_rows ? 1 : 0, static_cast<long long>(rs->start_row_offset), static_cast<long long>(max_rows));
  zyl_dbg("hs2_fetch_results: TIMING max_rows=%lld rows=%d arrow_batches=%d arrow_bytes=%zu wire_bytes=%d has_more=%d "
          "send_ms=%.2f wait_ms=%.2f parse_ms=%.2f total_ms=%.2f",
          static_cast<long long>(max_rows), rs->row_count, batches, abytes, static_cast<int>(wire_bytes),
          rs->has_more_rows ? 1 : 0, 0.0, wait_ms, parse_ms, total_ms);
  if (spark_perf_enabled()) {
    SPARK_LOG_INFO("[PERF] hs2_fetch req_max=%lld rows=%d arrow_batches=%d arrow_bytes=%llu cloud_links=%d "
                   "wire_bytes=%d send_ms=%.2f wait_ms=%.2f parse_ms=%.2f total_ms=%.2f compression=NONE",
                   static_cast<long long>(max_rows), rs->row_count, batches, static_cast<unsigned long long>(abytes),
                   links, static_cast<int>(wire_bytes), 0.0, wait_ms, parse_ms, total_ms);
  }
  return rs;
}

hs2_row_set* hs2_fetch_results(hs2_client* c, const hs2_operation_handle* operation, int32_t orientation,
                               int64_t max_rows) {
  // A failed send returns at once, so the receive does not wait for an answer to a request that
  // was not sent.
  if (hs2_fetch_results_send(c, operation, orientation, max_rows) != 0) return nullptr;
  return hs2_fetch_results_recv(c, max_rows);
}

int hs2_fetch_results_drain(hs2_client* c) {
  if (!c) return -1;
  // With nothing outstanding there is nothing to drain, and that counts as success.
  if (!c->fetch_pending) return 0;
  // The reply is decoded in full and thrown away, which is what moves the stream to the next
  // message. A null result covers server errors as well as broken streams; both return -1.
  hs2_row_set* rs = hs2_fetch_results_recv(c, 0);
  if (!rs) {
    SPARK_LOG_WARN("Cloud fetch: could not drain pipelined FetchResults reply (%s); connection must be considered "
                   "poisoned",
                   c->error[0] ? c->error : "unknown");
    return -1;
  }
  SPARK_LOG_DEBUG("Drained pipelined FetchResults reply: %d row(s), %d link(s)", rs->row_count,
                  static_cast<int>(rs->links.size()));
  hs2_free_row_set(rs);
  return 0;
}

// ---------------------------------------------------------------------------
// Conversion

namespace {

// The sizes include the NUL: 11 characters plus 1 for the smallest INT and 20 plus 1 for the
// smallest BIGINT.
constexpr size_t kIntText = 12;   // "-2147483648"
constexpr size_t kBigText = 21;   // "-9223372036854775808"
constexpr size_t kRealText = ARROW_FORMAT_REAL_MAX + 1;
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
size_t align8(size_t n) { return (n + 7) & ~size_t{7}; }

bool is_text_kind(int32_t kind) {
  return kind == SPARK_TYPE_STRING || kind == SPARK_TYPE_VARCHAR || kind == SPARK_TYPE_CHAR;
}

// Bytes (with NUL) the texts of a column need in the result's block; STRING
// columns need none, their cells point into the column's own text block.
size_t column_text_bytes(const hs2_column& col) {
  // An upper bound, computed before the block is allocated. fill_column writes without checking
  // the space left, so a change to a rendering in convert_column must be matched here.
  const size_t n = static_cast<size_t>(col.value_count);
  switch (col.kind) {
    // Six bytes hold "false" and its NUL; "true" needs one fewer.
    case SPARK_TYPE_BOOLEAN: return n * 6;
    case SPARK_TYPE_TINYINT:
    case SPARK_TYPE_SMALLINT:
    case SPARK_TYPE_INT: return n * kIntText;
    case SPARK_TYPE_BIGINT: return n * kBigText;
    case SPARK_TYPE_FLOAT:
    case SPARK_TYPE_DOUBLE: return n * kRealText;
    case SPARK_TYPE_BINARY: {
      size_t raw = 0;
      if (!col.own_sizes.empty()) {
        for (uint64_t s : col.own_sizes) raw += static_cast<size_t>(s);
      } else {
        raw = col.text_len;
      }
      // Two hex digits per byte and one NUL per value: three values of 10 bytes together need 23.
      // For values in the text block, raw also counts their stored NULs, so the result is somewhat
      // too large, which does no harm.
      return raw * 2 + n;
    }
    default:
      if (is_text_kind(col.kind)) return 0;
      // Other kinds are rendered as empty texts, one NUL per value.
      return n;
  }
}

// Bytes of value i of a BINARY column; false when it has none.
bool binary_value(const hs2_column& col, size_t i, const uint8_t** data, size_t* len) {
  // Values lie either in separate buffers, for a lone BINARY column, or in the text block. Having
  // either list filled selects the first form.
  if (!col.own_values.empty() || !col.own_sizes.empty()) {
    if (i >= col.own_values.size()) return false;
    *data = col.own_values[i];
    *len = static_cast<size_t>(col.own_sizes[i]);
    return true;
  }
  // Value i is bounded by offsets i and i + 1, so both must exist. Its length leaves out the NUL
  // that the decoder appended.
  if (i + 1 >= col.offset_count) return false;
  *data = reinterpret_cast<const uint8_t*>(col.text() + col.offsets[i]);
  *len = static_cast<size_t>(col.offsets[i + 1] - col.offsets[i] - 1);
  return true;
}

// Where the cells of one column go: the row-major arrays of the result,
// column c of ncols.
struct cell_out {
  // The three arrays run in parallel, and cell (r, c) is at index r * ncols + c. In a three-column
  // result, column 1 uses indexes 1, 4, 7 and so on.
  char** cells;
  int32_t* lengths;
  uint8_t* nulls;
  size_t ncols;
};

// Fills the cells of column c for rows [0, nrows): NULL where the bitmap
// says so, no text past the column's values, else the text made by
// render(i, out) (its length, or -1 for no text) written at *text.
template <typename Render>
void fill_column(const hs2_column& col, size_t c, size_t nrows, const cell_out& o, char** text, Render render) {
  const size_t vc = std::min(nrows, static_cast<size_t>(col.value_count));
  const size_t nb_len = col.nulls.size();
  const uint8_t* bitmap = col.nulls.data();
  char* out = *text;
  size_t k = c;
  for (size_t r = 0; r < nrows; ++r, k += o.ncols) {
    // Bits count from the lowest of each byte: row 10 is bit 2 of byte 1, so a byte 04 there marks
    // it NULL. The length test comes first and makes rows beyond the bitmap not NULL. A NULL cell
    // uses no text space.
    if ((r >> 3) < nb_len && ((bitmap[r >> 3] >> (r & 7)) & 1)) {
      o.cells[k] = nullptr;
      o.lengths[k] = 0;
      o.nulls[k] = 1;
      continue;
    }
    o.nulls[k] = 0;
    // A row beyond the column's values gets a null pointer like a NULL cell, but its flag in nulls
    // stays 0, which keeps the two cases apart.
    const int64_t len = r < vc ? render(r, out) : -1;
    if (len < 0) {
      o.cells[k] = nullptr;
      o.lengths[k] = 0;
      continue;
    }
    o.cells[k] = out;
    o.lengths[k] = static_cast<int32_t>(len);
    // Steps over the text and its NUL. The position is handed back through *text, so the next
    // column starts where this one ended.
    out += len + 1;
  }
  *text = out;
}

// The cells of one column of the reply, texts written at *text (STRING
// columns point into their own text block instead).
void convert_column(const hs2_column& col, size_t c, size_t nrows, const cell_out& o, char** text) {
  switch (col.kind) {
    case SPARK_TYPE_BOOLEAN: {
      const uint8_t* v = col.bool_values.data();
      const size_t have = col.bool_values.size();
      fill_column(col, c, nrows, o, text, [&](size_t i, char* out) -> int64_t {
        // Checked against the vector as well as value_count, so a render does not read past the
        // values actually stored.
        if (i >= have) return -1;
        if (v[i]) {
          std::memcpy(out, "true", 5);
          return 4;
        }
        std::memcpy(out, "false", 6);
        return 5;
      });
      return;
    }
    case SPARK_TYPE_TINYINT:
    case SPARK_TYPE_SMALLINT:
    case SPARK_TYPE_INT: {
      const int32_t* v = col.i32_values.data();
      const size_t have = col.i32_values.size();
      fill_column(col, c, nrows, o, text, [&](size_t i, char* out) -> int64_t {
        if (i >= have) return -1;
        char* e = arrow_write_i64(v[i], out);
        *e = '\0';
        // The length is the distance from the start to the NUL just written: -42 gives 3.
        return e - out;
      });
      return;
    }
    case SPARK_TYPE_BIGINT: {
      const int64_t* v = col.i64_values.data();
      const size_t have = col.i64_values.size();
      fill_column(col, c, nrows, o, text, [&](size_t i, char* out) -> int64_t {
        if (i >= have) return -1;
        char* e = arrow_write_i64(v[i], out);
        *e = '\0';
        return e - out;
      });
      return;
    }
    case SPARK_TYPE_DOUBLE:
    case SPARK_TYPE_FLOAT: {
      const double* v = col.double_values.data();
      const size_t have = col.double_values.size();
      if (col.kind == SPARK_TYPE_DOUBLE) {
        fill_column(col, c, nrows, o, text, [&](size_t i, char* out) -> int64_t {
          if (i >= have) return -1;
          return static_cast<int64_t>(arrow_render_double(v[i], out));
        });
      } else {
        fill_column(col, c, nrows, o, text, [&](size_t i, char* out) -> int64_t {
          if (i >= have) return -1;
          return arrow_format_float(static_cast<float>(v[i]), out, kRealText);
        });
      }
      return;
    }
    case SPARK_TYPE_BINARY:
      fill_column(col, c, nrows, o, text, [&](size_t i, char* out) -> int64_t {
        const uint8_t* d;
        size_t len;
        if (!binary_value(col, i, &d, &len)) return -1;
        // Upper-case hex, high half first: the bytes 0F A0 become "0FA0" with length 4.
        for (size_t k = 0; k < len; ++k) {
          out[2 * k] = kHexUpper[d[k] >> 4];
          out[2 * k + 1] = kHexUpper[d[k] & 15];
        }
        out[2 * len] = '\0';
        return static_cast<int64_t>(2 * len);
      });
      return;
    default:
      break;
  }
  if (!is_text_kind(col.kind)) {
    // A kind without a rendering yields an empty text and not NULL, using the single byte per
    // value that column_text_bytes counts for it.
    fill_column(col, c, nrows, o, text, [](size_t, char* out) -> int64_t {
      out[0] = '\0';
      return 0;
    });
    return;
  }
  // Texts stay where the decoder put them, NUL-terminated in the block.
  const size_t nvals = col.offset_count == 0 ? 0 : col.offset_count - 1;
  // The number of stored texts joins the limits because reading value r needs offset r + 1 to
  // exist.
  const size_t vc = std::min({nrows, static_cast<size_t>(col.value_count), nvals});
  const size_t nb_len = col.nulls.size();
  const uint8_t* bitmap = col.nulls.data();
  const uint64_t* off = col.offsets;
  char* base = col.text();
  size_t k = c;
  for (size_t r = 0; r < nrows; ++r, k += o.ncols) {
    const bool is_null = (r >> 3) < nb_len && ((bitmap[r >> 3] >> (r & 7)) & 1);
    o.nulls[k] = is_null ? 1 : 0;
    if (is_null || r >= vc) {
      o.cells[k] = nullptr;
      o.lengths[k] = 0;
      continue;
    }
    // Points into the column's own block, so nothing is copied. The pointer outlives the row set
    // because hs2_rowset_to_thrift_result links that block into the result's storage.
    o.cells[k] = base + off[r];
    o.lengths[k] = static_cast<int32_t>(off[r + 1] - off[r] - 1);
  }
}

// Row-based counterpart of the renderers in convert_column, called for cells that are not NULL. It
// writes the text and its NUL at out and returns the length; out must have the room that
// row_cell_text_bytes counts for the cell.
int64_t render_row_cell(const hs2_row_set& rs, const hs2_row_cell& cell, char* out) {
  switch (cell.kind) {
    case SPARK_TYPE_BOOLEAN:
      if (cell.bool_value) {
        std::memcpy(out, "true", 5);
        return 4;
      }
      std::memcpy(out, "false", 6);
      return 5;
    case SPARK_TYPE_TINYINT:
    case SPARK_TYPE_SMALLINT:
    case SPARK_TYPE_INT:
    case SPARK_TYPE_BIGINT: {
      // std::to_chars writes no NUL and returns the end of the digits. The longest value takes 20
      // of the 21 bytes, so the NUL still fits.
      char* e = std::to_chars(out, out + kBigText, cell.int_value).ptr;
      *e = '\0';
      return e - out;
    }
    case SPARK_TYPE_FLOAT:
      return arrow_format_float(static_cast<float>(cell.double_value), out, kRealText);
    case SPARK_TYPE_DOUBLE:
      return arrow_format_double(cell.double_value, out, kRealText);
    default:
      if (is_text_kind(cell.kind) && cell.has_text) {
        if (cell.text_len) std::memcpy(out, rs.row_text.data() + cell.text_offset, cell.text_len);
        out[cell.text_len] = '\0';
        return cell.text_len;
      }
      out[0] = '\0';
      return 0;
  }
}

size_t row_cell_text_bytes(const hs2_row_cell& cell) {
  // NULL cells are not rendered and need no room. The sizes must stay in step with
  // render_row_cell; integer kinds of every width reserve the BIGINT size because they share one
  // 64-bit field.
  if (cell.is_null) return 0;
  switch (cell.kind) {
    case SPARK_TYPE_BOOLEAN: return 6;
    case SPARK_TYPE_TINYINT:
    case SPARK_TYPE_SMALLINT:
    case SPARK_TYPE_INT:
    case SPARK_TYPE_BIGINT: return kBigText;
    case SPARK_TYPE_FLOAT:
    case SPARK_TYPE_DOUBLE: return kRealText;
    default: return (is_text_kind(cell.kind) && cell.has_text ? cell.text_len : 0) + 1;
  }
}

// Lays out the first storage block: its header, the rows, then per cell the
// text pointers, the lengths and the NULL flags, then the texts.
struct layout {
  // Byte offsets from the start of the block, header included. total therefore contains the header
  // too, and callers subtract HS2_BLOCK_HEAD before asking block_take for the space.
  size_t rows_off, cells_off, lengths_off, nulls_off, text_off, total;
};

layout plan(size_t rows, size_t cells, size_t text) {
  layout l{};
  // Each part starts on a multiple of 8 past the header, and the texts come last because they need
  // no alignment. With 6 cells and 8-byte pointers, the lengths start 48 bytes after the cells,
  // the flags 24 bytes later, and the texts 8 bytes after those.
  l.rows_off = HS2_BLOCK_HEAD;
  l.cells_off = l.rows_off + align8(rows * sizeof(thrift_row));
  l.lengths_off = l.cells_off + align8(cells * sizeof(char*));
  l.nulls_off = l.lengths_off + align8(cells * sizeof(int32_t));
  l.text_off = l.nulls_off + align8(cells);
  l.total = l.text_off + text;
  return l;
}

}  // namespace

// Takes ownership of raw and releases it on success and on allocation failure alike, so the caller
// must not touch it afterwards. The returned result is released with thrift_free_result_set. A
// null argument gives null.
ThriftResultSet* hs2_rowset_to_thrift_result(hs2_row_set* raw) {
  if (!raw) return nullptr;
  auto* rs = static_cast<ThriftResultSet*>(std::calloc(1, sizeof(ThriftResultSet)));
  if (!rs) {
    hs2_free_row_set(raw);
    return nullptr;
  }
  // Usable at each step below because memory has one owner throughout: what has moved to rs is
  // gone from raw, and the zeroed result has counts of 0 for what it does not hold yet.
  auto fail = [&]() -> ThriftResultSet* {
    thrift_free_result_set(rs);
    hs2_free_row_set(raw);
    return nullptr;
  };
  rs->row_count = raw->row_count;
  rs->has_more_rows = raw->has_more_rows ? 1 : 0;
  rs->start_row_offset = raw->start_row_offset;

  const size_t nb = raw->arrow_batches.size();
  if (nb > 0) {
    rs->arrow_batches = static_cast<uint8_t**>(std::malloc(nb * sizeof(uint8_t*)));
    rs->arrow_batch_sizes = static_cast<uint64_t*>(std::malloc(nb * sizeof(uint64_t)));
    if (!rs->arrow_batches || !rs->arrow_batch_sizes) {
      // Freed here because the batch count is still 0, which makes thrift_free_result_set pass
      // over these arrays. The batches themselves still belong to raw.
      std::free(rs->arrow_batches);
      std::free(rs->arrow_batch_sizes);
      rs->arrow_batches = nullptr;
      rs->arrow_batch_sizes = nullptr;
      return fail();
    }
    // Copies the pointers and not the data. Clearing the lists in raw afterwards leaves the result
    // as the sole owner of the batches.
    std::memcpy(rs->arrow_batches, raw->arrow_batches.data(), nb * sizeof(uint8_t*));
    std::memcpy(rs->arrow_batch_sizes, raw->arrow_batch_sizes.data(), nb * sizeof(uint64_t));
    rs->arrow_batch_count = static_cast<int32_t>(nb);
    raw->arrow_batches.clear();
    raw->arrow_batch_sizes.clear();
    SPARK_LOG_INFO("Transferred %d Arrow IPC batches to ThriftResultSet", rs->arrow_batch_count);
  }
  const size_t nl = raw->links.size();
  if (nl > 0) {
    rs->links = static_cast<cloud_link*>(std::malloc(nl * sizeof(cloud_link)));
    if (!rs->links) return fail();
    std::memcpy(rs->links, raw->links.data(), nl * sizeof(cloud_link));
    rs->link_count = static_cast<int32_t>(nl);
    // The URLs now belong to the result; if the links stayed in raw, its destructor would free
    // them too.
    raw->links.clear();
    SPARK_LOG_INFO("Transferred %d Cloud Fetch links to ThriftResultSet", rs->link_count);
  }

  // A negative count is treated as no rows. Promoted Arrow batches and parsed link payloads set
  // the count to 0 and so skip the cell conversion.
  const size_t nrows = raw->row_count > 0 ? static_cast<size_t>(raw->row_count) : 0;
  if (nrows > 0 && !raw->columns.empty()) {
    const size_t ncols = raw->columns.size();
    rs->column_count = static_cast<int32_t>(ncols);
    SPARK_LOG_INFO("Converting columnar data: %d columns, %d rows", rs->column_count, rs->row_count);
    size_t text = 0;
    const bool wiretrace = zyl_wiretrace_enabled();
    for (size_t c = 0; c < ncols; ++c) {
      const hs2_column& col = raw->columns[c];
      // The total must be known first, since rows, cell arrays and rendered texts share one
      // allocation.
      text += column_text_bytes(col);
      SPARK_LOG_INFO("Pre-convert col %d: type=%d value_count=%d string_values=%p i32_values=%p i64_values=%p "
                     "double_values=%p bool_values=%p nulls=%p nulls_len=%d",
                     static_cast<int>(c), col.kind, col.value_count, static_cast<const void*>(col.text()),
                     static_cast<const void*>(col.i32_values.data()), static_cast<const void*>(col.i64_values.data()),
                     static_cast<const void*>(col.double_values.data()),
                     static_cast<const void*>(col.bool_values.data()), static_cast<const void*>(col.nulls.data()),
                     static_cast<int>(col.nulls.size()));
      if (wiretrace) {
        zyl_dbg("[wiretrace] column %d: type=%d values=%d nulls_len=%d first_null_byte=0x%02x", static_cast<int>(c),
                col.kind, col.value_count, static_cast<int>(col.nulls.size()), col.nulls.empty() ? 0 : col.nulls[0]);
      }
    }
    const layout l = plan(nrows, nrows * ncols, text);
    auto* base = block_take(l.total - HS2_BLOCK_HEAD);
    if (!base) return fail();
    // The block may come from the cache with an old link and old contents. The link is cleared
    // before the block becomes the head of the chain; the cell arrays need no clearing because
    // convert_column writes each entry for each row.
    block_next(base) = nullptr;
    rs->storage = base;
    auto* rows = reinterpret_cast<thrift_row*>(base + l.rows_off);
    auto* cells = reinterpret_cast<char**>(base + l.cells_off);
    auto* lengths = reinterpret_cast<int32_t*>(base + l.lengths_off);
    auto* nulls = reinterpret_cast<uint8_t*>(base + l.nulls_off);
    char* out = base + l.text_off;
    rs->rows = rows;
    for (size_t r = 0; r < nrows; ++r) {
      // Each row is a slice of the shared arrays: with 3 columns, row 2 starts at index 6.
      rows[r].cells = cells + r * ncols;
      rows[r].nulls = nulls + r * ncols;
      rows[r].lengths = lengths + r * ncols;
      rows[r].cell_count = static_cast<int32_t>(ncols);
    }
    // Column by column, so each column's values are read in order. The text
    // blocks of the columns join the result's storage chain.
    const cell_out o{cells, lengths, nulls, ncols};
    for (size_t c = 0; c < ncols; ++c) {
      hs2_column& col = raw->columns[c];
      convert_column(col, c, nrows, o, &out);
      if (col.text_block != nullptr) {
        // Inserts the column's block right after the head, so two columns A and B give the chain
        // head, B, A. Taking it away from the column keeps it alive when raw is freed below, which
        // the STRING cells depend on. The offsets stay behind and go with raw.
        block_next(col.text_block) = block_next(base);
        block_next(base) = col.text_block;
        col.text_block = nullptr;
      }
    }
  } else if (nrows > 0 && !raw->rows.empty()) {
    // Keeps the loop within the rows really decoded, and row_count is set to this number at the
    // end.
    const size_t n = std::min(nrows, raw->rows.size());
    size_t text = 0;
    for (const hs2_row_cell& cell : raw->cells) text += row_cell_text_bytes(cell);
    const layout l = plan(n, raw->cells.size(), text);
    auto* base = block_take(l.total - HS2_BLOCK_HEAD);
    if (!base) return fail();
    block_next(base) = nullptr;
    rs->storage = base;
    auto* rows = reinterpret_cast<thrift_row*>(base + l.rows_off);
    auto* cells = reinterpret_cast<char**>(base + l.cells_off);
    auto* lengths = reinterpret_cast<int32_t*>(base + l.lengths_off);
    auto* nulls = reinterpret_cast<uint8_t*>(base + l.nulls_off);
    char* out = base + l.text_off;
    rs->rows = rows;
    for (size_t r = 0; r < n; ++r) {
      const hs2_row& src = raw->rows[r];
      thrift_row& dst = rows[r];
      // The output arrays use the same flat order as raw->cells, so first_cell serves as the index
      // into all three.
      dst.cells = cells + src.first_cell;
      dst.nulls = nulls + src.first_cell;
      dst.lengths = lengths + src.first_cell;
      dst.cell_count = src.cell_count;
      for (int32_t i = 0; i < src.cell_count; ++i) {
        const hs2_row_cell& cell = raw->cells[src.first_cell + static_cast<size_t>(i)];
        dst.nulls[i] = cell.is_null;
        if (cell.is_null) {
          dst.cells[i] = nullptr;
          dst.lengths[i] = 0;
          continue;
        }
        const int64_t len = render_row_cell(*raw, cell, out);
        dst.cells[i] = out;
        dst.lengths[i] = static_cast<int32_t>(len);
        out += len + 1;
      }
    }
    rs->row_count = static_cast<int32_t>(n);
  } else {
    // No cells to hand out: this covers empty results as well as Arrow and link replies. The
    // column count is still reported when the reply described columns.
    rs->row_count = 0;
    if (!raw->columns.empty()) rs->column_count = static_cast<int32_t>(raw->columns.size());
  }
  // What has moved to the result is no longer listed in raw, so this frees the decoded values, the
  // offsets and the records.
  hs2_free_row_set(raw);
  return rs;
}
