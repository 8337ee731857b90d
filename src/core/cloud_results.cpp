/*
 * Turns FetchResults replies that carry download links into rows of a statement. A link-bearing
 * reply enters through stmt_cloud_reply, which checks that the links join up with what came before
 * and hands them to a download pool; stmt_fetch_cloud then moves one decoded batch per call from
 * the pool into the row buffer. Depending on configuration and on how the links are numbered, the
 * links are either gathered eagerly up front or taken window by window, with the next request sent
 * ahead. Progress lives in stmt->cloud and in rows_received, which also decide whether expired
 * links can be renewed from the first undelivered row. A connection carries one request sent ahead
 * at a time, so that reply has to be received or drained before another request goes out.
 */
#include "core/cloud_results.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "arrow/arrow.h"
#include "core/arrow_fill.h"
#include "core/batch_source.h"
#include "core/column_data.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "core/statement_exec.h"
#include "download/arrow_codec.h"
#include "download/cf_manifest.h"
#include "download/cloud_fetch.h"
#include "thrift/hs2_types.h"
#include "thrift/thrift_client.h"
#include "thrift/thrift_result.h"
#include "utils/log.h"

namespace {

// Holds what cf_collect_more gathers until cf_install_links passes it on. The destructor frees
// what is still held, including an inline reply that was never handed to the statement.
struct link_collection {
  std::vector<cloud_link> links;  // URLs owned
  // True only after the server answered with a reply that had neither links nor data. A stop by a
  // cap leaves it false, and then no total can be derived from the links.
  bool complete = false;
  ThriftResultSet* inline_reply = nullptr;
  // Counts the requests made by cf_collect_more. The reply that started an eager collection was
  // received earlier and is not included.
  int32_t rpcs = 0;
  // Points to a string literal and is used for logging only; control flow relies on complete and
  // inline_reply instead.
  const char* stop = nullptr;

  ~link_collection() {
    for (cloud_link& l : links) std::free(l.url);
    thrift_free_result_set(inline_reply);
  }
};

// The attribute lets the compiler check arguments against the format: parameter 3 is the format
// string and the variadic ones start at 4. It sits on a separate prototype because GCC does not
// accept it after the declarator of a definition.
void cloud_fail(spark_stmt* stmt, const char* state, const char* format, ...) __attribute__((format(printf, 3, 4)));

// Ends the result as failed: both flags are set together with the diagnostic, so callers only have
// to return their own failure value. Messages longer than 1023 characters are cut off by
// vsnprintf.
void cloud_fail(spark_stmt* stmt, const char* state, const char* format, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(msg, sizeof msg, format, ap);
  va_end(ap);
  stmt->fetch_exhausted = true;
  stmt->result_failed = true;
  // The text is already formatted, so it goes through "%s"; passing it as the format would
  // interpret any percent sign that came in with an error detail.
  set_error(stmt, state, 0, "%s", msg);
  zyl_dbg("cloud fetch FAILED [%s]: %s", state, msg);
}

thrift_client* client_of(spark_stmt* stmt) { return stmt->conn != nullptr ? stmt->conn->client : nullptr; }

// Moves the reply's links into out (the reply keeps no links).
void take_links(ThriftResultSet* rs, std::vector<cloud_link>& out, int64_t min_start) {
  for (int32_t i = 0; i < rs->link_count; ++i) {
    cloud_link& l = rs->links[i];
    if (min_start >= 0 && l.start_row < min_start) {
      std::free(l.url);
      continue;
    }
    out.push_back(l);
  }
  // The kept URLs now belong to out. Clearing the pointer and the count keeps a later
  // thrift_free_result_set on this reply from reaching them again.
  std::free(rs->links);
  rs->links = nullptr;
  rs->link_count = 0;
}

// A malloc'd copy of the records (URLs moved, the vector emptied).
cloud_link* to_owned_array(std::vector<cloud_link>& links) {
  auto* a = static_cast<cloud_link*>(std::malloc(links.size() * sizeof(cloud_link)));
  if (a == nullptr) return nullptr;
  std::memcpy(a, links.data(), links.size() * sizeof(cloud_link));
  links.clear();
  return a;
}

void clear_pipeline_mark(spark_stmt* stmt) {
  stmt->pipelined_pending = false;
  // The connection's owner is cleared only if it is this statement; a request sent ahead by
  // another statement keeps its mark.
  if (stmt->conn != nullptr && stmt->conn->pipelined_owner == stmt) stmt->conn->pipelined_owner = nullptr;
}

// Sends the next FetchResults ahead unless a request is outstanding on the
// connection already.
void pipeline_next(spark_stmt* stmt) {
  thrift_client* c = client_of(stmt);
  if (c == nullptr || stmt->operation == nullptr || stmt->pipelined_pending || thrift_fetch_is_pending(c)) return;
  // An owner other than this statement means that the reply still expected on the connection
  // belongs to that statement, so nothing is sent.
  const spark_stmt* owner = stmt->conn->pipelined_owner;
  if (owner != nullptr && owner != stmt) return;
  // The marks are set only after a successful send, because next_reply will wait for a reply when
  // it sees them. A failed send is not an error for the result: next_reply then makes an ordinary
  // request.
  if (thrift_fetch_results_send(c, stmt->operation, HS2_FETCH_NEXT, stmt->cloud.request_size) == 0) {
    stmt->pipelined_pending = true;
    stmt->conn->pipelined_owner = stmt;
    zyl_dbg("stmt_fetch_rows: pipelined next FetchResults while consuming current link window");
  } else {
    SPARK_LOG_DEBUG("Cloud fetch: could not pipeline next FetchResults (%s); will request on demand",
                    thrift_get_last_error(c));
  }
}

// The reply of the next FetchResults: the one sent ahead when there is one.
ThriftResultSet* next_reply(spark_stmt* stmt, int32_t orientation, int64_t req) {
  thrift_client* c = client_of(stmt);
  if (c == nullptr) return nullptr;
  // A reply already in memory comes first, whatever the orientation. A caller that wants to rewind
  // therefore has to discard it beforehand, as stmt_cloud_renew_links does.
  if (stmt->stashed_reply != nullptr) {
    ThriftResultSet* rs = stmt->stashed_reply;
    stmt->stashed_reply = nullptr;
    clear_pipeline_mark(stmt);
    return rs;
  }
  // A reply sent ahead answers a FETCH_NEXT, so it can serve only that orientation. The mark is
  // cleared before the receive, so a failed receive does not leave a reply expected that will not
  // come.
  if (orientation == HS2_FETCH_NEXT && stmt->pipelined_pending) {
    clear_pipeline_mark(stmt);
    return thrift_fetch_results_recv(c, req);
  }
  return thrift_fetch_results(c, stmt->operation, orientation, req);
}

// Uses the steady clock, so changes to the system time cannot shorten or stretch the time caps.
// The value is meaningful only as a difference between two calls.
int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The reply carries links and inline data: the inline part has no place.
bool refuse_mixed(spark_stmt* stmt, const ThriftResultSet* rs) {
  if (rs->row_count == 0 && rs->arrow_batch_count == 0) return false;
  SPARK_LOG_ERROR("Cloud fetch: reply carries %d links and inline data (%d rows, %d Arrow batches)", rs->link_count,
                  rs->row_count, rs->arrow_batch_count);
  cloud_fail(stmt, "HY000",
             "The server's reply carries both Cloud Fetch links and inline data (%d rows, %d Arrow batches); the "
             "inline part cannot be placed in the result. Re-execute the query.",
             rs->row_count, rs->arrow_batch_count);
  return true;
}

// Checks a window that follows the current state (windowed reading) and
// moves the state past it. False with a diagnostic.
bool accept_window(spark_stmt* stmt, const cloud_link* links, int32_t n) {
  cloud_state& cs = stmt->cloud;
  // A negative next_expected_row means that no row position has been established from links, so
  // the count of rows delivered so far is the best starting point.
  const int64_t expected = cs.next_expected_row >= 0 ? cs.next_expected_row : static_cast<int64_t>(stmt->rows_received);
  int32_t brk = -1;
  if (cf_manifest_classify(links, n, expected, &brk) == CF_MANIFEST_BROKEN) {
    SPARK_LOG_ERROR("Cloud fetch: link window is not contiguous at link %d (startRow=%lld, expected row %lld)", brk,
                    static_cast<long long>(links[brk].start_row), static_cast<long long>(expected));
    cloud_fail(stmt, "HY000",
               "The server's Cloud Fetch links do not form a contiguous result (link %d starts at %lld, %d links in "
               "this window, %lld rows received so far). The result set would be incomplete; re-execute the query.",
               brk, static_cast<long long>(links[brk].start_row), n, static_cast<long long>(stmt->rows_received));
    return false;
  }
  const cloud_link& last = links[n - 1];
  // The numbering is still undecided here. With no earlier link to compare, the window passes on
  // the classification above; otherwise it must follow the last link seen, either by rows or by a
  // start one higher.
  if (cs.next_expected_row < 0) {
    if (cs.last_link_start >= 0) {
      const int64_t after = cs.last_link_start + cs.last_link_rows;
      const int shape = cf_manifest_classify(links, n, after, nullptr);
      // Two continuations are accepted. After a link starting at 4 with 1000 rows, a window that
      // classifies as row-addressed from 1004 passes, and so does one starting at 5, where the
      // start counts up by one per link. Anything else would skip or repeat data.
      if (shape != CF_MANIFEST_ROW_ADDRESSED && links[0].start_row != cs.last_link_start + 1) {
        SPARK_LOG_ERROR("Cloud fetch: link window does not follow the previous one (startRow=%lld after "
                        "startRow=%lld rowCount=%lld)",
                        static_cast<long long>(links[0].start_row), static_cast<long long>(cs.last_link_start),
                        static_cast<long long>(cs.last_link_rows));
        cloud_fail(stmt, "HY000",
                   "The server's Cloud Fetch links skip or repeat data (a link starting at %lld follows one starting "
                   "at %lld with %lld rows). The result set would be incomplete; re-execute the query.",
                   static_cast<long long>(links[0].start_row), static_cast<long long>(cs.last_link_start),
                   static_cast<long long>(cs.last_link_rows));
        return false;
      }
      // If the previous link had exactly one row, both readings give the same start and nothing is
      // proven, so the choice stays open. With more rows only row numbering fits, and from here on
      // each window is held to an exact row: links of 50 rows at 1004 and 1054 make the next
      // expected row 1104.
      if (shape == CF_MANIFEST_ROW_ADDRESSED && links[0].start_row != cs.last_link_start + 1) {
        cs.row_addressed = true;
        cs.next_expected_row = last.start_row + last.row_count;
      }
    }
  } else {
    // Once a row position is known, only a window that continues exactly there by rows is
    // accepted; a start that merely counts up by one no longer passes.
    const int shape = cf_manifest_classify(links, n, cs.next_expected_row, nullptr);
    if (shape != CF_MANIFEST_ROW_ADDRESSED) {
      SPARK_LOG_ERROR("Cloud fetch: link window does not continue the result (expected startRow=%lld, first link "
                      "startRow=%lld, shape=%s)",
                      static_cast<long long>(cs.next_expected_row), static_cast<long long>(links[0].start_row),
                      cf_manifest_shape_name(shape));
      cloud_fail(stmt, "HY000",
                 "The server's Cloud Fetch links skip or repeat rows (expected the next link to start at row %lld, got "
                 "%lld). The result set would be incomplete; re-execute the query.",
                 static_cast<long long>(cs.next_expected_row), static_cast<long long>(links[0].start_row));
      return false;
    }
    cs.next_expected_row = last.start_row + last.row_count;
  }
  // Recorded for both kinds of numbering, since the next window may have to be compared with this
  // link when next_expected_row is still negative.
  cs.last_link_start = last.start_row;
  cs.last_link_rows = last.row_count;
  return true;
}

void add_totals(spark_stmt* stmt, const cloud_link* links, int32_t n) {
  stmt->cloud_links_total += n;
  // Sizes that are zero or negative add nothing, so one undeclared size cannot lower the total.
  for (int32_t i = 0; i < n; ++i) stmt->cloud_bytes_total += links[i].bytes > 0 ? links[i].bytes : 0;
}

// Moves the links into a new pool and stores it in stmt->cloud.pool. Both windowed reading and
// cf_install_links end here; install_form changes only the wording of the log line.
bool start_pool(spark_stmt* stmt, std::vector<cloud_link>& links, bool install_form) {
  const int32_t n = static_cast<int32_t>(links.size());
  // to_owned_array empties the vector, so the records are copied first for add_totals. The copy
  // shares the URL pointers, not the strings, and after the pool has started only the byte counts
  // are read from it.
  std::vector<cloud_link> copy_for_totals(links.begin(), links.end());
  cloud_link* owned = to_owned_array(links);
  cloud_fetch* pool = nullptr;
  if (owned != nullptr) {
    pool = cloud_fetch_init_owned(owned, n, cloud_fetch_settings_from_config(&stmt->conn->config), &cf_arrow_codec);
  } else {
    for (cloud_link& l : copy_for_totals) std::free(l.url);
  }
  if (pool == nullptr) {
    if (install_form) {
      SPARK_LOG_ERROR("Cloud Fetch: could not start the download pool for %d links", n);
    } else {
      SPARK_LOG_ERROR("Cloud Fetch: could not start the download pool for %d links; the rows for this window are in "
                      "object storage and no inline path can supply them",
                      n);
    }
    cloud_fail(stmt, "HY000",
               "Could not start the Cloud Fetch download pool for %d result links (out of memory or unable to create "
               "worker threads). The result set is incomplete; re-execute the query, or set EnableCloudFetch=0 to "
               "have the server return rows inline.",
               n);
    return false;
  }
  stmt->cloud.pool = pool;
  add_totals(stmt, copy_for_totals.data(), n);
  return true;
}

// Requests replies until the server has no more, an inline reply turns up, or a cap is reached,
// and notes the reason in coll.stop. Returning true means that collecting ended in an orderly way,
// not that links were found; the callers check for an empty collection. False means the statement
// has already been failed or canceled.
bool cf_collect_more(spark_stmt* stmt, link_collection& coll, int64_t req, int32_t orientation, int64_t min_start,
                     bool stop_at_window, int32_t link_cap, int64_t start_ms, int64_t time_cap_s, const char* name) {
  auto time_up = [&] { return now_ms() - start_ms >= time_cap_s * 1000; };
  // Running out of time is an error only with nothing in hand, as when a renewal has not yet
  // reached min_start. With links collected, the result goes on from those and later windows are
  // fetched as usual.
  auto time_cap_reached = [&] {
    if (coll.links.empty()) {
      cloud_fail(stmt, "HYT01", "Cloud Fetch %s did not reach row %lld within %llu seconds. Re-execute the query.",
                 name, static_cast<long long>(min_start), static_cast<unsigned long long>(time_cap_s));
      return false;
    }
    coll.stop = "time cap";
    return true;
  };
  // Tested before the first request because an eager collection already starts with the links of
  // the first reply, which may be enough on their own.
  if (static_cast<int32_t>(coll.links.size()) >= link_cap) {
    coll.stop = "link cap";
    return true;
  }
  if (time_up()) return time_cap_reached();
  bool first = true;
  for (;;) {
    // Cancellation is looked at before each request. This path does not pass through cloud_fail,
    // so the two flags that end the result are set here.
    if (stmt_cancel_requested(stmt)) {
      stmt_cancel_honour(stmt);
      stmt->fetch_exhausted = true;
      stmt->result_failed = true;
      return false;
    }
    // The caller's orientation applies to the first request only. A renewal rewinds with
    // FETCH_FIRST and then has to go forward; repeating the rewind would bring the same first
    // reply again.
    ThriftResultSet* rs = next_reply(stmt, first ? orientation : HS2_FETCH_NEXT, req);
    first = false;
    ++coll.rpcs;
    if (rs == nullptr) {
      stmt_fetch_rpc_failed(stmt, req, name);
      return false;
    }
    if (rs->link_count == 0) {
      if (rs->row_count == 0 && rs->arrow_batch_count == 0) {
        thrift_free_result_set(rs);
        coll.complete = true;
        coll.stop = "server end";
      } else {
        // Data without links ends the collection but not the result. The reply is kept, and
        // cf_install_links passes it to the statement to be served after the downloaded rows.
        coll.inline_reply = rs;
        coll.stop = "inline reply";
      }
      return true;
    }
    if (refuse_mixed(stmt, rs)) {
      thrift_free_result_set(rs);
      return false;
    }
    const size_t before = coll.links.size();
    take_links(rs, coll.links, min_start);
    thrift_free_result_set(rs);
    // Compares with the size before the reply, so in a renewal a window whose links were all
    // dropped by min_start does not count and the search goes on.
    if (stop_at_window && coll.links.size() > before) {
      coll.stop = "window";
      return true;
    }
    // The cap is tested after a whole reply has been added, so it can be exceeded: with a cap of
    // 20000, 19990 links held and a reply of 50, collecting stops at 20040.
    if (static_cast<int32_t>(coll.links.size()) >= link_cap) {
      coll.stop = "link cap";
      return true;
    }
    if (time_up()) return time_cap_reached();
  }
}

// Checks the collected links as one sequence starting at rows_before, brings the position in
// stmt->cloud in line with them and starts the pool. strict is used for renewals, where the links
// must continue by row number from exactly that row.
bool cf_install_links(spark_stmt* stmt, link_collection& coll, int64_t rows_before, bool strict, const char* name,
                      int64_t elapsed_ms) {
  cloud_state& cs = stmt->cloud;
  const int32_t n = static_cast<int32_t>(coll.links.size());
  if (n == 0) {
    cloud_fail(stmt, "HY000", "Cloud Fetch %s produced no download links. The result set is incomplete; re-execute "
               "the query.", name);
    return false;
  }
  const cloud_link* links = coll.links.data();
  int32_t brk = -1;
  const int shape = cf_manifest_classify(links, n, rows_before, &brk);
  if (shape == CF_MANIFEST_BROKEN) {
    // A break at link 0 has no predecessor, so the message then names the link itself instead of
    // reading before the array.
    const cloud_link& prev = links[brk > 0 ? brk - 1 : 0];
    SPARK_LOG_ERROR("Cloud fetch: %s links are not contiguous at link %d (startRow=%lld after startRow=%lld "
                    "rowCount=%lld)",
                    name, brk, static_cast<long long>(links[brk].start_row), static_cast<long long>(prev.start_row),
                    static_cast<long long>(prev.row_count));
    cloud_fail(stmt, "HY000",
               "The server's Cloud Fetch links do not form a contiguous result (link %d starts at %lld, after a link "
               "starting at %lld with %lld rows). The result set would be incomplete; re-execute the query.",
               brk, static_cast<long long>(links[brk].start_row), static_cast<long long>(prev.start_row),
               static_cast<long long>(prev.row_count));
    return false;
  }
  // After a rewind, numbering that is contiguous in itself is not enough: if the links do not
  // start at the first undelivered row, rows would be lost or delivered twice.
  if (strict && shape != CF_MANIFEST_ROW_ADDRESSED) {
    cloud_fail(stmt, "HY000",
               "The renewed Cloud Fetch links do not continue the result at row %lld (first link starts at %lld). "
               "Re-execute the query.",
               static_cast<long long>(rows_before), static_cast<long long>(links[0].start_row));
    return false;
  }
  // A single link does not switch row addressing on, even if it classifies that way. This matters
  // later because stmt_cloud_renew_links refuses results that are not row-addressed.
  if (shape == CF_MANIFEST_ROW_ADDRESSED && n > 1 && cf_manifest_rows_proven(links, n)) cs.row_addressed = true;
  if (shape == CF_MANIFEST_BATCH_ADDRESSED) cs.row_addressed = false;
  int32_t unknown = 0;
  const int64_t declared = cf_manifest_declared_rows(links, n, &unknown);
  if (coll.complete) {
    // Only a complete set of links gives a total. A renewal at row 300 whose links declare 700
    // rows gives 1000, which must equal the total found before. The comparison is skipped if a
    // link has no known count or if the counts have already proved unreliable.
    const int64_t total = rows_before + declared;
    if (cs.declared_total >= 0 && cs.declared_total != total && unknown == 0 && !cs.row_counts_unreliable) {
      cloud_fail(stmt, "HY000",
                 "The renewed Cloud Fetch links describe a result of %lld rows, but the original links declared %lld. "
                 "Re-execute the query.",
                 static_cast<long long>(total), static_cast<long long>(cs.declared_total));
      return false;
    }
    cs.manifest_complete = true;
    cs.declared_total = total;
  } else {
    cs.manifest_complete = false;
  }
  const cloud_link& last = links[n - 1];
  cs.last_link_start = last.start_row;
  cs.last_link_rows = last.row_count;
  // Without proven row addressing the position is reset to -1, which makes accept_window compare
  // the next window with the last link instead of with a row number.
  cs.next_expected_row = shape == CF_MANIFEST_ROW_ADDRESSED && cs.row_addressed ? last.start_row + last.row_count : -1;
  // Ownership passes to the statement; clearing the collection's pointer keeps its destructor from
  // freeing the reply.
  stmt->eager_inline_reply = coll.inline_reply;
  coll.inline_reply = nullptr;
  // Links without an expiry time are left out. The result is used only in the debug line, which
  // prints -1 if no link carries one.
  int64_t earliest = -1;
  for (int32_t i = 0; i < n; ++i) {
    if (links[i].expiry_time > 0 && (earliest < 0 || links[i].expiry_time < earliest)) earliest = links[i].expiry_time;
  }
  uint64_t bytes = 0;
  for (int32_t i = 0; i < n; ++i) bytes += links[i].bytes > 0 ? static_cast<uint64_t>(links[i].bytes) : 0;
  zyl_dbg("%s: links=%d rpcs=%d elapsed_ms=%llu stop=%s complete=%d shape=%s row_addressed=%d rows_before=%lld "
          "declared_rows=%lld unknown_rowcount_links=%d bytes=%llu earliest_url_expiry_in_s=%lld",
          name, n, coll.rpcs, static_cast<unsigned long long>(elapsed_ms), coll.stop ? coll.stop : "-",
          coll.complete ? 1 : 0, cf_manifest_shape_name(shape), cs.row_addressed ? 1 : 0,
          static_cast<long long>(rows_before), static_cast<long long>(declared), unknown,
          static_cast<unsigned long long>(bytes),
          static_cast<long long>(earliest > 0 ? earliest - static_cast<int64_t>(std::time(nullptr)) : -1));
  SPARK_LOG_INFO("Cloud Fetch: %s collected %d links in %d RPC(s), %llu ms (stop=%s, complete=%d)", name, n, coll.rpcs,
                 static_cast<unsigned long long>(elapsed_ms), coll.stop ? coll.stop : "-", coll.complete ? 1 : 0);
  // Everything that reads the links has to come before this call, because start_pool empties the
  // vector that links and last point into.
  if (!start_pool(stmt, coll.links, true)) return false;
  // Nothing is sent ahead when the set is complete or an inline reply is waiting, as that reply
  // has to be served first.
  if (!cs.manifest_complete && stmt->eager_inline_reply == nullptr) pipeline_next(stmt);
  return true;
}

// The connection is dereferenced without a check, so callers need a statement that still has one.
const spark_config* config_of(spark_stmt* stmt) { return &stmt->conn->config; }

// While the pool's last links are downloading, the reply sent ahead is taken
// and its links appended, so that the workers go on without a pause between
// windows. A reply without links is kept to be served when the pool is done.
bool extend_window(spark_stmt* stmt) {
  cloud_state& cs = stmt->cloud;
  // With no request sent ahead there is nothing to take. This never starts a request by itself, so
  // the pipeline_next call after each window is what keeps the chain going.
  if (cs.pool == nullptr || !stmt->pipelined_pending || cs.manifest_complete || stmt->eager_inline_reply != nullptr)
    return true;
  // As long as some links have not been picked up by a worker, the workers are busy and the reply
  // can wait.
  if (cloud_fetch_unclaimed(cs.pool) > 0) return true;
  ThriftResultSet* rs = next_reply(stmt, HS2_FETCH_NEXT, cs.request_size);
  if (rs == nullptr) {
    stmt_fetch_rpc_failed(stmt, cs.request_size, "Cloud fetch next window");
    return false;
  }
  if (rs->link_count == 0) {
    // Keeping the reply here also turns later calls into no-ops through the test at the top, and
    // stops download_next_batch from ending the result while it is waiting.
    stmt->eager_inline_reply = rs;
    return true;
  }
  // Both checks run while the reply still owns its links, so on refusal freeing the reply is
  // enough.
  if (refuse_mixed(stmt, rs) || !accept_window(stmt, rs->links, rs->link_count)) {
    thrift_free_result_set(rs);
    return false;
  }
  std::vector<cloud_link> links;
  take_links(rs, links, -1);
  thrift_free_result_set(rs);
  const int32_t n = static_cast<int32_t>(links.size());
  add_totals(stmt, links.data(), n);
  cloud_link* owned = to_owned_array(links);
  if (owned == nullptr || !cloud_fetch_append_owned(cs.pool, owned, n)) {
    if (owned == nullptr)
      for (cloud_link& l : links) std::free(l.url);
    cloud_fail(stmt, "HY001", "Out of memory collecting Cloud Fetch links");
    return false;
  }
  zyl_dbg("stmt_fetch_cloud: next link window of %d links appended to the running download pool", n);
  pipeline_next(stmt);
  return true;
}

// The statement's own copy of the pool's schema (parallel arrays and names).
void copy_schema(spark_stmt* stmt, const arrow_schema* src) {
  arrow_schema* s = arrow_schema_alloc(src->column_count);
  bool ok = s != nullptr;
  for (int32_t i = 0; ok && i < src->column_count; ++i) {
    s->types[i] = src->types[i];
    s->precisions[i] = src->precisions[i];
    s->scales[i] = src->scales[i];
    s->units[i] = src->units[i];
    s->tz_offsets[i] = src->tz_offsets[i];
    s->zones[i] = src->zones[i];
    const char* name = src->column_names[i] != nullptr ? src->column_names[i] : "";
    char* copy = static_cast<char*>(std::malloc(std::strlen(name) + 1));
    if (copy == nullptr) {
      ok = false;
      break;
    }
    std::strcpy(copy, name);
    // Releases whatever arrow_schema_alloc placed in the slot before the copied name replaces it.
    std::free(s->column_names[i]);
    s->column_names[i] = copy;
  }
  if (!ok) {
    arrow_free_schema(s);
    SPARK_LOG_ERROR("stmt_fetch_cloud: out of memory copying the CloudFetch schema (%d columns)", src->column_count);
    return;
  }
  stmt->arrow_result_schema = s;
}

// The first batch of a window just installed; a window without rows lets the
// caller go on with the next one.
int deliver_first(spark_stmt* stmt) {
  const int rc = stmt_fetch_cloud(stmt);
  if (rc == SQL_NO_DATA && stmt->cloud.pool == nullptr) {
    stmt->fetch_exhausted = false;
    zyl_dbg("stmt_fetch_rows: link window held no rows; continuing with the next window instead of ending the result "
            "set");
    return 0;
  }
  return rc;
}

}  // namespace

// Takes over rs, which is freed on each path, whether it is refused, collected eagerly or read as
// a window. Returns -1 with the statement marked as failed, otherwise the result of deliver_first.
int stmt_cloud_reply(spark_stmt* stmt, ThriftResultSet* rs, int64_t req) {
  cloud_state& cs = stmt->cloud;
  cs.request_size = req;
  SPARK_LOG_INFO("Cloud Fetch: server provided %d download links, initializing...", rs->link_count);
  if (refuse_mixed(stmt, rs)) {
    thrift_free_result_set(rs);
    return -1;
  }
  const spark_config* cfg = config_of(stmt);
  // The choice between eager and windowed reading is made once per result, from its first window.
  // Later link replies that arrive here skip to the windowed part.
  if (!cs.first_window_seen) {
    cs.first_window_seen = true;
    // Rows may already have been delivered inline before the first links arrive, so the links are
    // expected to start at that count rather than at 0.
    const int64_t at = static_cast<int64_t>(stmt->rows_received);
    const int shape = cf_manifest_classify(rs->links, rs->link_count, at, nullptr);
    if (shape == CF_MANIFEST_ROW_ADDRESSED && rs->link_count > 1 && cf_manifest_rows_proven(rs->links, rs->link_count)) {
      cs.row_addressed = true;
      // Set to the start of this window, not its end: if the window is read in windowed mode,
      // accept_window checks it against this row and then moves the position past it.
      cs.next_expected_row = at;
    }
    // Setting 2 collects eagerly whatever the numbering, 1 only if the links are proven to be
    // row-addressed, and other values read window by window.
    cs.eager = cfg->cloud_fetch_eager_links == 2 || (cfg->cloud_fetch_eager_links == 1 && cs.row_addressed);
    zyl_dbg("stmt_fetch_rows: first CloudFetch window links=%d shape=%s row_addressed=%d eager_mode=%d -> %s",
            rs->link_count, cf_manifest_shape_name(shape), cs.row_addressed ? 1 : 0, cfg->cloud_fetch_eager_links,
            cs.eager ? "eager collection" : "windowed");
    if (cs.eager) {
      link_collection coll;
      const int64_t t0 = now_ms();
      take_links(rs, coll.links, -1);
      thrift_free_result_set(rs);
      // A configured cap below 1 falls back to 20000 links, and the time cap below to 120 seconds,
      // so neither can be switched off with zero.
      const int32_t cap = cfg->cloud_fetch_eager_max_links < 1 ? 20000 : cfg->cloud_fetch_eager_max_links;
      const int64_t secs = cfg->cloud_fetch_eager_max_seconds < 1 ? 120 : cfg->cloud_fetch_eager_max_seconds;
      if (!cf_collect_more(stmt, coll, req, HS2_FETCH_NEXT, -1, false, cap, t0, secs, "eager link collection") ||
          !cf_install_links(stmt, coll, at, false, "eager link collection", now_ms() - t0))
        return -1;
      return deliver_first(stmt);
    }
  }
  if (!accept_window(stmt, rs->links, rs->link_count)) {
    thrift_free_result_set(rs);
    return -1;
  }
  std::vector<cloud_link> links;
  take_links(rs, links, -1);
  thrift_free_result_set(rs);
  if (!start_pool(stmt, links, false)) return -1;
  // Sent before the first batch is awaited, so the server can prepare the next window during the
  // downloads. extend_window depends on this request to have a reply to append.
  pipeline_next(stmt);
  return deliver_first(stmt);
}

// Delivers at most one non-empty batch per call. Returns 0 with rows in the row buffer,
// SQL_NO_DATA once the window is used up and its pool destroyed, and -1 on failure or
// cancellation, or when there is no pool.
int stmt_fetch_cloud(spark_stmt* stmt) {
  if (stmt == nullptr || stmt->cloud.pool == nullptr) return -1;
  cloud_state& cs = stmt->cloud;
  const bool perf = spark_perf_enabled();
  const int64_t t0 = perf ? spark_perf_now_us() : 0;
  // Zero stands for not yet set, so only the first measured fetch of the statement is recorded.
  if (perf && stmt->perf_first_fetch_us == 0) stmt->perf_first_fetch_us = t0;
  stmt_release_row_buffers(stmt);
  for (;;) {
    int64_t rows = 0;
    bool canceled = false;
    // The callback is given the statement so that the wait for a download can end early when a
    // cancel is requested. The lambda captures nothing, which allows it to be passed as a plain
    // function pointer.
    auto* batch = static_cast<arrow_batch*>(cloud_fetch_next_interruptible(
        cs.pool, &rows, [](void* s) { return stmt_cancel_requested(static_cast<spark_stmt*>(s)); }, stmt, &canceled));
    if (canceled) {
      // SQLCancel while the next object is still downloading.
      stmt_cancel_honour(stmt);
      stmt->fetch_exhausted = true;
      stmt->result_failed = true;
      return -1;
    }
    if (batch == nullptr) {
      int64_t start = 0;
      char text[CF_ERROR_SIZE];
      const int32_t kind = cloud_fetch_last_error(cs.pool, &start, text, sizeof text);
      if (kind == CF_FAIL_EXPIRED) {
        zyl_dbg("stmt_fetch_cloud: link at startRow=%lld expired (%s); row_addressed=%d renewals=%d",
                static_cast<long long>(start), text, cs.row_addressed ? 1 : 0, cs.renewals);
        // A successful renewal has replaced cs.pool, so the loop asks the new pool for the same
        // rows. The number of such rounds is limited by the renewal budget.
        if (!stmt_cloud_renew_links(stmt, start)) return -1;
        continue;
      }
      // No batch, no error and nothing left is the regular end of a window, not necessarily of the
      // result; download_next_batch decides which it is. The same without has_more being false
      // means that data is missing and is treated as a failure.
      if (kind == CF_FAIL_NONE && !cloud_fetch_has_more(cs.pool)) {
        SPARK_LOG_DEBUG("Cloud fetch: link window consumed, releasing pool so the next FetchResults can supply more "
                        "links");
        cloud_fetch_destroy(cs.pool);
        cs.pool = nullptr;
        return SQL_NO_DATA;
      }
      if (kind == CF_FAIL_NONE) {
        SPARK_LOG_ERROR("Cloud fetch: no batch and no error recorded while links remain (next_consume vs link_count "
                        "out of step, or pool shut down mid-fetch)");
        cloud_fail(stmt, "HY000",
                   "Cloud Fetch stopped delivering data while downloads were still outstanding. The result set is "
                   "incomplete; re-execute the query.");
        return -1;
      }
      const char* word = kind == CF_FAIL_DOWNLOAD ? "download failed"
                         : kind == CF_FAIL_CORRUPT ? "corrupt Arrow payload"
                                                   : "unknown error";
      SPARK_LOG_ERROR("Cloud fetch: unrecoverable %s at startRow=%lld: %s", word, static_cast<long long>(start),
                      text[0] ? text : "(no detail)");
      cloud_fail(stmt, "HY000",
                 "Cloud Fetch failed to retrieve rows starting at %lld (%s): %s. The result set is incomplete; "
                 "re-execute the query.",
                 static_cast<long long>(start), word, text[0] ? text : "no further detail");
      return -1;
    }
    int64_t link_start = 0, declared = 0;
    cloud_fetch_consumed_link(cs.pool, &link_start, &declared);
    // A link that declares no rows but decodes to some shows that the server's counts cannot be
    // used as a total. The rows are still delivered, and the flag makes stmt_verify_manifest_total
    // skip its comparison.
    if (declared < 1 && rows > 0) {
      if (!cs.row_counts_unreliable) {
        cs.row_counts_unreliable = true;
        zyl_dbg("stmt_fetch_cloud: object at startRow=%lld declared %lld rows but decoded %lld; manifest total is a "
                "lower bound, final row-count check disabled",
                static_cast<long long>(link_start), static_cast<long long>(declared), static_cast<long long>(rows));
      }
    } else if (declared >= 1 && declared != rows) {
      SPARK_LOG_ERROR("Cloud fetch: object at startRow=%lld decoded to %lld rows but the server declared %lld",
                      static_cast<long long>(link_start), static_cast<long long>(rows),
                      static_cast<long long>(declared));
      zyl_dbg("stmt_fetch_cloud: ROWCOUNT MISMATCH startRow=%lld decoded=%lld declared=%lld",
              static_cast<long long>(link_start), static_cast<long long>(rows), static_cast<long long>(declared));
      arrow_free_batch(batch);
      cloud_fail(stmt, "HY000",
                 "Cloud Fetch object for rows starting at %lld held %lld rows, but the server declared %lld. The "
                 "result set is incomplete; re-execute the query.",
                 static_cast<long long>(link_start), static_cast<long long>(rows), static_cast<long long>(declared));
      return -1;
    }
    if (stmt->arrow_result_schema == nullptr) {
      if (const auto* s = static_cast<const arrow_schema*>(cloud_fetch_get_schema(cs.pool))) copy_schema(stmt, s);
    }
    if (rows == 0) {
      arrow_free_batch(batch);
      SPARK_LOG_DEBUG("Cloud fetch: zero-row batch skipped, window_has_more=%d", cloud_fetch_has_more(cs.pool) ? 1 : 0);
      // An object without rows still uses up a link, so the next window is given the chance to
      // join the pool before the loop asks for another batch.
      if (!extend_window(stmt)) return -1;
      continue;
    }
    arrow_fill_timing timing{};
    arrow_batch* one[1] = {batch};
    // The row buffer takes the batch over.
    const int rc = arrow_batches_to_rowbuffer(stmt, one, 1, rows, perf ? &timing : nullptr);
    // The batch is not freed here because the row buffer code has already taken it over. A
    // diagnostic set during the conversion is kept; the general one is added only if there is
    // none.
    if (rc != 0) {
      stmt->fetch_exhausted = true;
      stmt->result_failed = true;
      if (stmt->diag.count == 0)
        set_error(stmt, "HY001", 0, "Cloud Fetch: out of memory materialising %d rows x %d cols",
                  static_cast<int>(rows), stmt->column_count);
      return -1;
    }
    // Must stay an exact count of delivered rows: renewal compares it with the start of the
    // expired link, and the final check compares it with the declared total.
    stmt->rows_received += static_cast<uint64_t>(rows);
    stmt->path_arrow = true;
    stmt->path_columnar = false;
    if (!extend_window(stmt)) return -1;
    const bool more = cloud_fetch_has_more(cs.pool);
    SPARK_LOG_INFO("Cloud Fetch: delivered %d rows, window_has_more=%d", static_cast<int>(rows), more ? 1 : 0);
    if (perf) {
      const int64_t t1 = spark_perf_now_us();
      // The time runs from the entry of this call, so it includes waiting for the download as well
      // as decoding. The lower limit of 0.001 ms avoids a division by zero; 5000 rows in 2 ms are
      // logged as 2500000 rows/s.
      double ms = static_cast<double>(t1 - t0) / 1000.0;
      if (ms <= 0) ms = 0.001;
      stmt->perf_rows += static_cast<uint64_t>(rows);
      stmt->perf_batches += 1;
      stmt->perf_decode_us += t1 - t0;
      SPARK_LOG_INFO("[PERF] cloud_batch rows=%llu decode_ms=%.2f rows/s=%.0f stringify_ms=%.2f memcpy_ms=%.2f "
                     "arena_MB=%.2f window_has_more=%d",
                     static_cast<unsigned long long>(rows), ms, static_cast<double>(rows) * 1000.0 / ms,
                     static_cast<double>(timing.pass1_end_us - timing.pass1_start_us) / 1000.0,
                     static_cast<double>(timing.pass2_end_us - timing.pass1_end_us) / 1000.0,
                     static_cast<double>(timing.arena_bytes) / 1048576.0, more ? 1 : 0);
    }
    return 0;
  }
}

// Replaces expired links by rewinding the server's result and collecting links again from row s.
// It works only if the rows before s are exactly those already delivered, so the tests below
// refuse it before anything is torn down.
bool stmt_cloud_renew_links(spark_stmt* stmt, int64_t s) {
  cloud_state& cs = stmt->cloud;
  const char* why = nullptr;
  if (!cs.row_addressed) {
    why = "the result's links are not row-addressed (the engine did not use distributed write), so a rewind could "
          "recompute the result";
  } else if (stmt->conn == nullptr || stmt->conn->client == nullptr || stmt->operation == nullptr) {
    why = "the connection is closed";
  } else if (cs.renewals >= CF_MAX_RENEWALS) {
    why = "the renewal budget for this result set is spent";
  } else if (s <= cs.last_renewed_start) {
    why = "a freshly renewed URL expired again before it could be downloaded (the server's URL lifetime is shorter "
          "than one download)";
  } else if (s != static_cast<int64_t>(stmt->rows_received)) {
    why = "the expired object does not start at the first undelivered row";
  }
  if (why != nullptr) {
    SPARK_LOG_ERROR("Cloud fetch: cannot renew URL for startRow=%lld: %s", static_cast<long long>(s), why);
    cloud_fail(stmt, "HY000",
               "Cloud Fetch download URL for rows starting at %lld expired and could not be renewed: %s. Re-execute "
               "the query, or raise the server's kyuubi.operation.result.arrow.cloudFetch.urlExpireMs.",
               static_cast<long long>(s), why);
    return false;
  }
  // Counted before the attempt, so a renewal that fails also uses up budget.
  cs.renewals += 1;
  cs.last_renewed_start = s;
  SPARK_LOG_WARN("Cloud fetch: signed URL expired, renewing links from startRow=%lld (renewal %d/%d)",
                 static_cast<long long>(s), cs.renewals, CF_MAX_RENEWALS);
  const spark_config* cfg = config_of(stmt);
  zyl_dbg("stmt_cloud_renew_links: ENTER need_start_row=%lld renewal=%d/%d eager_mode=%d", static_cast<long long>(s),
          cs.renewals, CF_MAX_RENEWALS, cfg->cloud_fetch_eager_links);
  cloud_fetch_destroy(cs.pool);
  cs.pool = nullptr;
  // The rewind needs a connection without leftover replies. A reply in memory is discarded, and
  // one still on its way is read off; otherwise next_reply would serve the old one, or the
  // rewind's answer would be mistaken for it.
  if (stmt->stashed_reply != nullptr) {
    thrift_free_result_set(stmt->stashed_reply);
    stmt->stashed_reply = nullptr;
    clear_pipeline_mark(stmt);
  } else if (stmt->pipelined_pending) {
    clear_pipeline_mark(stmt);
    if (thrift_fetch_results_drain(stmt->conn->client) != 0) {
      SPARK_LOG_ERROR("Cloud fetch: pipelined reply could not be drained; the connection cannot be used for further "
                      "RPCs and this result set is incomplete");
      const char* e = thrift_get_last_error(stmt->conn->client);
      cloud_fail(stmt, "08S01",
                 "The connection could not be resynchronised after a pipelined fetch (%s). The result set is "
                 "incomplete; re-execute the query.",
                 e && *e ? e : "no further detail");
      return false;
    }
  }
  // This reply followed the old links. The rewind reaches that part of the result again, so
  // keeping it would deliver its rows twice.
  thrift_free_result_set(stmt->eager_inline_reply);
  stmt->eager_inline_reply = nullptr;
  cs.manifest_complete = false;
  link_collection coll;
  const int64_t t0 = now_ms();
  const int32_t cap = cfg->cloud_fetch_eager_max_links < 1 ? 20000 : cfg->cloud_fetch_eager_max_links;
  const int64_t secs = cfg->cloud_fetch_eager_max_seconds < 1 ? 120 : cfg->cloud_fetch_eager_max_seconds;
  // Starts over with FETCH_FIRST and drops links that begin before s. With the eager setting at 0
  // it stops at the first reply that contributes a link, and the remaining windows follow in the
  // normal way.
  if (!cf_collect_more(stmt, coll, cs.request_size, HS2_FETCH_FIRST, s, cfg->cloud_fetch_eager_links == 0, cap, t0,
                       secs, "URL renewal"))
    return false;
  // Reached when the server ended or switched to inline data before any link at or after s
  // appeared. An inline reply held by the collection is freed by its destructor.
  if (coll.links.empty()) {
    cloud_fail(stmt, "HY000",
               "Cloud Fetch URL renewal did not find the rows starting at %lld on the server any more. Re-execute the "
               "query.",
               static_cast<long long>(s));
    return false;
  }
  if (!cf_install_links(stmt, coll, s, true, "URL renewal", now_ms() - t0)) return false;
  SPARK_LOG_INFO("Cloud fetch: renewed links from startRow=%lld", static_cast<long long>(s));
  return true;
}

// Compares the delivered rows with the total from a complete set of links. A negative total means
// none was established, so there is nothing to check and the result passes.
bool stmt_verify_manifest_total(spark_stmt* stmt) {
  cloud_state& cs = stmt->cloud;
  if (cs.declared_total < 0) return true;
  if (cs.row_counts_unreliable) {
    zyl_dbg("manifest check: SKIPPED (server row counts unreliable) received=%llu declared_at_least=%lld",
            static_cast<unsigned long long>(stmt->rows_received), static_cast<long long>(cs.declared_total));
    return true;
  }
  if (static_cast<int64_t>(stmt->rows_received) == cs.declared_total) {
    zyl_dbg("manifest check: OK rows=%llu", static_cast<unsigned long long>(stmt->rows_received));
    return true;
  }
  SPARK_LOG_ERROR("Cloud fetch: result set delivered %llu rows but its links declared %lld",
                  static_cast<unsigned long long>(stmt->rows_received), static_cast<long long>(cs.declared_total));
  zyl_dbg("manifest check: MISMATCH received=%llu declared=%lld", static_cast<unsigned long long>(stmt->rows_received),
          static_cast<long long>(cs.declared_total));
  cloud_fail(stmt, "HY000",
             "The result set delivered %llu rows, but the server's Cloud Fetch links declared %lld. The result set is "
             "incomplete; re-execute the query.",
             static_cast<unsigned long long>(stmt->rows_received), static_cast<long long>(cs.declared_total));
  return false;
}

namespace {

// The next batch of the running pool. When its links are used up, a complete
// manifest ends the result after the check of its total; otherwise the next
// FetchResults reply brings the next window.
int download_next_batch(spark_stmt* stmt, int64_t) {
  // A missing pool is treated like a window that has been used up, so the first call and the call
  // after the last batch take the same path.
  const int crc = stmt->cloud.pool != nullptr ? stmt_fetch_cloud(stmt) : SQL_NO_DATA;
  if (crc != SQL_NO_DATA) return crc;
  // A waiting inline reply still holds rows, so the result is not ended and its total not compared
  // until that reply has been served.
  if (stmt->cloud.manifest_complete && stmt->eager_inline_reply == nullptr) {
    if (!stmt_verify_manifest_total(stmt)) return BATCH_FAILED;
    stmt->fetch_exhausted = true;
    return BATCH_END;
  }
  return BATCH_DRAINED;
}

}  // namespace

// Makes download_next_batch reachable through the batch_source interface although the function
// itself is local to this unit.
const batch_source download_batch_source = {download_next_batch};

void stmt_cloud_reset(spark_stmt* stmt) {
  if (stmt == nullptr) return;
  // The pool has to go first, since assigning a fresh cloud_state overwrites the only pointer to
  // it kept here. The stashed and eager replies and the pipeline mark are fields of the statement
  // itself and are not touched.
  cloud_fetch_destroy(stmt->cloud.pool);
  stmt->cloud = cloud_state{};
  stmt->cloud_links_total = stmt->cloud_bytes_total = 0;
}
