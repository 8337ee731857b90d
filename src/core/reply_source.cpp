// Batches carried by the FetchResults replies themselves: the reply of a
// request sent ahead (parked for this statement by another one, or still to
// be read) or of a new request, with the request for the following batch
// sent before this one is converted; its startRowOffset and shape checked
// against the result; its Arrow batches, HiveServer2 columns or rows put into
// the row buffer. A reply of download links goes to the download pool.

#include <cstdio>

#include "core/arrow_fill.h"
#include "core/batch_source.h"
#include "core/catalog.h"
#include "core/cloud_results.h"
#include "core/columnar_fetch.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/row_buffer.h"
#include "core/statement.h"
#include "thrift/thrift_client.h"
#include "thrift/thrift_result.h"
#include "utils/log.h"

namespace {

void mark_failed(spark_stmt* stmt) {
    stmt->fetch_exhausted = true;
    stmt->result_failed = true;
}

// Why the rows of a reply do not fit the result's columns, or null. Catalog
// results are reshaped by the catalog layer and are not checked here.
const char* reply_shape_mismatch(const spark_stmt* stmt, const ThriftResultSet* rs) {
    thread_local char why[160];
    if (stmt->catalog_result || stmt->column_count <= 0) return nullptr;
    if (rs->column_count > 0 && rs->column_count != stmt->column_count) {
        std::snprintf(why, sizeof why, "%d columns in the reply, %d in the result", rs->column_count,
                      stmt->column_count);
        return why;
    }
    if (rs->column_count == 0) {
        for (int32_t r = 0; r < rs->row_count; ++r) {
            if (rs->rows[r].cell_count != stmt->column_count) {
                std::snprintf(why, sizeof why, "row %d of the reply has %d values, the result has %d columns", r + 1,
                              rs->rows[r].cell_count, stmt->column_count);
                return why;
            }
        }
    }
    return nullptr;
}

// Whether a reply's startRowOffset fits the rows received before it. The
// Spark Thrift Server counts rows there (0, then the rows sent so far, also
// in the final empty reply); a Kyuubi gateway's thrift replies count the rows
// through the end of the reply (1000, 2000, 2500, and 2500 again in the final
// empty reply); other servers send 0 throughout or count batches (Arrow
// replies of a Kyuubi gateway). So a reply in row or column form is checked
// only while its offsets count rows in one of those two ways: an offset of 0,
// or of the number of earlier replies, before either way was seen marks the
// field as something else and ends the check for this result. Arrow
// batches, download links and catalog results are not checked.
bool offset_follows(spark_stmt* stmt, const ThriftResultSet* rs) {
    if (stmt->catalog_result || stmt->offset_rule < 0 || rs->arrow_batch_count > 0 || rs->link_count > 0) return true;
    const int64_t offset = rs->start_row_offset;
    const auto expected = static_cast<int64_t>(stmt->rows_received);
    const int64_t end = expected + (rs->row_count > 0 ? rs->row_count : 0);
    if (stmt->offset_rule == 2) return offset == end;
    if (offset == expected) {
        if (expected > 0 && stmt->offset_rule == 0) stmt->offset_rule = 1;
        return true;
    }
    if (stmt->offset_rule == 0 && rs->row_count > 0 && offset == end) {
        stmt->offset_rule = 2;
        return true;
    }
    if (stmt->offset_rule == 0 && (offset == 0 || offset == static_cast<int64_t>(stmt->replies_received))) {
        SPARK_LOG_INFO("Fetch: the server's startRowOffset (%lld after %lld rows) does not count rows; not checked",
                       static_cast<long long>(offset), static_cast<long long>(expected));
        stmt->offset_rule = -1;
        return true;
    }
    return false;
}

const char* path_name(const spark_stmt* stmt) {
    if (stmt->path_arrow) return "Arrow IPC";
    if (stmt->path_columnar) return "HS2 Columnar";
    return "Row-based (legacy)";
}

// The reply of this refill, in this order: the inline reply that ended eager
// link collection, the reply to the request sent ahead (stashed by another
// statement on the connection, or still to be read), a new FetchResults.
// Null when the RPC failed.
ThriftResultSet* take_reply(spark_stmt* stmt, int64_t req) {
    thrift_client* client = stmt->conn->client;
    ThriftResultSet* rs = nullptr;
    // A full batch of a query result has the request for the next one sent
    // before it is converted (see thrift_fetch_batch): one of the request
    // size, or of as many rows as the largest earlier reply (a server may
    // cap its batches below the request). Catalog results may end on a short
    // reply without another request, so they never send ahead. Another
    // statement's outstanding reply keeps the connection for its owner.
    bool sent_ahead = false;
    const spark_stmt* owner = stmt->conn->pipelined_owner;
    bool* ahead = !stmt->catalog_result && (owner == nullptr || owner == stmt) ? &sent_ahead : nullptr;
    const int64_t full_rows = stmt->largest_reply > 0 && stmt->largest_reply < static_cast<uint64_t>(req)
                                  ? static_cast<int64_t>(stmt->largest_reply)
                                  : req;
    if (stmt->eager_inline_reply != nullptr) {
        rs = stmt->eager_inline_reply;
        stmt->eager_inline_reply = nullptr;
        SPARK_LOG_DEBUG("stmt_fetch_rows: serving the inline reply that ended eager link collection");
    } else if (stmt->pipelined_pending) {
        stmt->pipelined_pending = false;
        if (stmt->conn->pipelined_owner == stmt) stmt->conn->pipelined_owner = nullptr;
        if (stmt->stashed_reply != nullptr) {
            rs = stmt->stashed_reply;
            stmt->stashed_reply = nullptr;
            SPARK_LOG_DEBUG("stmt_fetch_rows: taking pipelined reply stashed by another statement on this connection");
        } else {
            SPARK_LOG_DEBUG("stmt_fetch_rows: collecting pipelined FetchResults reply");
            rs = thrift_fetch_batch(client, stmt->operation, true, req, full_rows, ahead);
        }
    } else {
        rs = thrift_fetch_batch(client, stmt->operation, false, req, full_rows, ahead);
    }
    if (sent_ahead) {
        stmt->pipelined_pending = true;
        stmt->conn->pipelined_owner = stmt;
        zyl_dbg("stmt_fetch_rows: pipelined next FetchResults while converting the current batch");
    }
    return rs;
}

// Whether the reply's offset and shape fit the result; false with a
// diagnostic (the reply released, the result failed).
bool reply_fits_result(spark_stmt* stmt, ThriftResultSet* rs) {
    if (!offset_follows(stmt, rs)) {
        if (stmt->offset_rule == 2) {
            // This server's offsets count the rows through the end of each
            // reply.
            const int32_t in_reply = rs->row_count > 0 ? rs->row_count : 0;
            set_error(stmt, "HY000", 0,
                      "The server's reply to this fetch ends at row %lld, but %llu rows were received through it "
                      "(%llu before it and %d in it), so rows would be skipped or repeated. The result set is "
                      "incomplete; re-execute the query.",
                      static_cast<long long>(rs->start_row_offset),
                      static_cast<unsigned long long>(stmt->rows_received + static_cast<uint64_t>(in_reply)),
                      static_cast<unsigned long long>(stmt->rows_received), in_reply);
            SPARK_LOG_ERROR("Fetch reply ends at row %lld after %llu rows and %d in it",
                            static_cast<long long>(rs->start_row_offset),
                            static_cast<unsigned long long>(stmt->rows_received), in_reply);
        } else {
            set_error(stmt, "HY000", 0,
                      "The server's reply to this fetch starts at row %lld, but %llu rows were received before it, so "
                      "rows would be skipped or repeated. The result set is incomplete; re-execute the query.",
                      static_cast<long long>(rs->start_row_offset),
                      static_cast<unsigned long long>(stmt->rows_received));
            SPARK_LOG_ERROR("Fetch reply starts at row %lld after %llu rows",
                            static_cast<long long>(rs->start_row_offset),
                            static_cast<unsigned long long>(stmt->rows_received));
        }
        thrift_free_result_set(rs);
        mark_failed(stmt);
        return false;
    }
    stmt->replies_received += 1;
    if (const char* why = reply_shape_mismatch(stmt, rs)) {
        set_error(stmt, "HY000", 0,
                  "The server's reply to this fetch is inconsistent (%s). The result set is incomplete; re-execute "
                  "the query.",
                  why);
        SPARK_LOG_ERROR("Fetch reply does not match the result's %d columns: %s", stmt->column_count, why);
        thrift_free_result_set(rs);
        mark_failed(stmt);
        return false;
    }
    return true;
}

// A reply none of whose forms buffered rows: an empty reply ends the result
// (unless it says more rows follow), Arrow batches without rows ask for the
// next reply, anything else is data that could not be decoded. The reply is
// released.
int reply_without_rows(spark_stmt* stmt, ThriftResultSet* rs, int fill, bool arrow_empty) {
    zyl_dbg("stmt_fetch_rows: DONE rc=%d path=%s buf_count=%lld buf_capacity=%lld", fill, "NONE(rc!=SUCCESS)",
            static_cast<long long>(stmt->buf_count), static_cast<long long>(stmt->buf_capacity));
    if (rs->row_count == 0 && rs->arrow_batch_count == 0 && rs->link_count == 0) {
        const bool more = rs->has_more_rows != 0;
        thrift_free_result_set(rs);
        if (more) {
            // An empty reply that says more rows follow does not end the
            // result; the caller asks again (up to its empty-reply limit).
            SPARK_LOG_DEBUG("stmt_fetch_rows: empty reply with hasMoreRows=true; asking for the next batch");
            stmt->fetch_exhausted = false;
            return BATCH_BUFFERED;
        }
        if (!stmt_verify_manifest_total(stmt)) return BATCH_FAILED;
        stmt->fetch_exhausted = true;
        return BATCH_END;
    }
    if (arrow_empty && rs->row_count == 0 && rs->link_count == 0) {
        zyl_dbg("stmt_fetch_rows: Arrow batch(es) decoded with 0 rows; requesting the next window instead of "
                "ending the result");
        thrift_free_result_set(rs);
        stmt->fetch_exhausted = false;
        return BATCH_BUFFERED;
    }
    if (stmt->diag.count == 0)
        set_error(stmt, "HY000", 0,
                  "The server returned data for this fetch (%d rows, %d Arrow batches, %d Cloud Fetch links) but "
                  "none of it could be decoded. The result set is incomplete; re-execute the query.",
                  rs->row_count, rs->arrow_batch_count, rs->link_count);
    SPARK_LOG_ERROR("Fetch produced no rows despite a non-empty response (rows=%d arrow_batches=%d cloud_links=%d); "
                    "reporting an error rather than end-of-data",
                    rs->row_count, rs->arrow_batch_count, rs->link_count);
    thrift_free_result_set(rs);
    mark_failed(stmt);
    return BATCH_FAILED;
}

int reply_next_batch(spark_stmt* stmt, int64_t req) {
    const bool perf = spark_perf_enabled();
    const int64_t t0 = perf ? spark_perf_now_us() : 0;
    ThriftResultSet* rs = take_reply(stmt, req);
    if (rs == nullptr) {
        stmt_fetch_rpc_failed(stmt, req, "stmt_fetch_rows");
        return BATCH_FAILED;
    }
    const int64_t t1 = perf ? spark_perf_now_us() : 0;
    SPARK_LOG_INFO("Fetch response: %d rows (row-based), %d cols (columnar), %d Arrow batches, %d Cloud Fetch links, "
                   "has_more=%d",
                   rs->row_count, rs->column_count, rs->arrow_batch_count, rs->link_count, rs->has_more_rows);
    zyl_dbg("stmt_fetch_rows: server returned rows(row-based)=%d cols(columnar)=%d arrow_batches=%d cloud_links=%d "
            "has_more=%d (req_count=%lld)",
            rs->row_count, rs->column_count, rs->arrow_batch_count, rs->link_count, rs->has_more_rows,
            static_cast<long long>(req));
    stmt_release_row_buffers(stmt);
    if (rs->link_count > 0 && stmt->conn->config.enable_cloud_fetch) return stmt_cloud_reply(stmt, rs, req);
    if (!reply_fits_result(stmt, rs)) return BATCH_FAILED;

    int fill = -1;
    bool buffered = false;
    bool arrow_empty = false;
    const char* path = "row";
    // Download links with EnableCloudFetch off fall through to the "could not
    // be decoded" failure below rather than ending the result.
    if (rs->arrow_batch_count > 0) {
        SPARK_LOG_DEBUG("Using Arrow IPC path (%d batches)", rs->arrow_batch_count);
        if (perf)
            for (int32_t i = 0; i < rs->arrow_batch_count; ++i) stmt->perf_arrow_bytes += rs->arrow_batch_sizes[i];
        fill = arrow_fill_buffer(stmt, rs->arrow_batches, rs->arrow_batch_sizes, rs->arrow_batch_count);
        if (fill == 0) {
            stmt->path_arrow = true;
            stmt->path_columnar = false;
            buffered = true;
            path = "arrow";
        } else if (fill == SQL_NO_DATA) {
            SPARK_LOG_DEBUG("Arrow: batches decoded but contained no rows");
            arrow_empty = true;
        } else {
            SPARK_LOG_ERROR("Arrow decode failed for %d batches; reporting instead of falling back, because the "
                            "fallback paths cannot see this data",
                            rs->arrow_batch_count);
            thrift_free_result_set(rs);
            mark_failed(stmt);
            return BATCH_FAILED;
        }
    }
    if (!buffered && rs->column_count > 0 && rs->row_count > 0) {
        SPARK_LOG_WARN("Arrow not engaged — falling back to HS2 columnar path (%d rows, %d cols).  Throughput will "
                       "be ~4-10x lower; verify kyuubi.operation.result.format=arrow is honoured.",
                       rs->row_count, rs->column_count);
        fill = columnar_fill_buffer(stmt, rs);
        if (fill == 0) {
            stmt->path_columnar = true;
            stmt->path_arrow = false;
            buffered = true;
            path = "columnar";
        } else {
            SPARK_LOG_WARN("Columnar fill failed, falling back to row-based path");
        }
    }
    if (!buffered && rs->row_count > 0 && (rs->column_count == 0 || fill != 0)) {
        SPARK_LOG_WARN("Arrow + columnar both unavailable — using legacy row-based path (%d rows).  This is the "
                       "slowest path; expect dramatic performance loss.",
                       rs->row_count);
        fill = row_based_fill_buffer(stmt, rs);
        if (fill == 0) {
            stmt->path_columnar = stmt->path_arrow = false;
            buffered = true;
        } else if (stmt->diag.count == 0) {
            set_error(stmt, "HY000", 0, "All fetch paths failed");
        }
    }
    if (!buffered) return reply_without_rows(stmt, rs, fill, arrow_empty);
    // Arrow batches were copied out of the reply as they were decoded.
    if (stmt->path_arrow && stmt->batch_reply != rs) thrift_free_result_set(rs);
    // Catalog results get their corrections (SEARCHABLE, ODBC type codes,
    // the SQLGetTypeInfo type filter) batch by batch, before any read.
    catalog_patch_batch(stmt);
    // The reply now belongs to the batch.
    const uint64_t count = stmt->buf_count;
    SPARK_LOG_INFO("Fetch path: %s — %d rows buffered", path_name(stmt), static_cast<int>(count));
    zyl_dbg("stmt_fetch_rows: DONE rc=%d path=%s buf_count=%lld buf_capacity=%lld", 0, path_name(stmt),
            static_cast<long long>(count), static_cast<long long>(stmt->buf_capacity));
    SPARK_LOG_INFO("post-fill: is_type_info_stmt=%d, buf_count=%lld, col_count=%d", 0,
                   static_cast<long long>(count), stmt->column_count);
    if (perf) {
        const int64_t t2 = spark_perf_now_us();
        stmt->perf_batches += 1;
        stmt->perf_thrift_us += t1 - t0;
        stmt->perf_decode_us += t2 - t1;
        const double total_ms = static_cast<double>(t2 - t0) / 1000.0;
        SPARK_LOG_INFO("[PERF] fetch_batch path=%s req=%llu rows=%llu thrift_ms=%.2f decode_ms=%.2f total_ms=%.2f "
                       "rows/s=%.0f arrow_bytes=%llu",
                       path, static_cast<unsigned long long>(req), static_cast<unsigned long long>(count),
                       static_cast<double>(t1 - t0) / 1000.0, static_cast<double>(t2 - t1) / 1000.0, total_ms,
                       total_ms > 0 ? static_cast<double>(count) * 1000.0 / total_ms : 0.0, 0ULL);
    }
    const bool has_more = stmt->batch_reply != nullptr && stmt->batch_reply->has_more_rows;
    if (stmt->catalog_result && !has_more && count < static_cast<uint64_t>(req < 10000 ? req : 10000)) {
        stmt->fetch_exhausted = true;
        SPARK_LOG_DEBUG("stmt_fetch_rows: catalog reply of %lld rows < %lld with hasMoreRows=false ends the result set",
                        static_cast<long long>(count), static_cast<long long>(req));
    } else {
        stmt->fetch_exhausted = false;
    }
    stmt->rows_received += count;
    if (count > stmt->largest_reply) stmt->largest_reply = count;
    return BATCH_BUFFERED;
}

}  // namespace

const batch_source reply_batch_source = {reply_next_batch};
