/*
 * Takes a statement from its SQL text to a finished server operation and back to an empty handle.
 * Preparing stores the text after the escape rewrite. Executing submits it, polls the operation
 * state and then decides from the schema whether there is a result set. Work on a statement runs
 * under stmt->mutex, while the cancel flags have cancel_mutex, so that a second thread can ask for
 * a cancel during a long execution. RPC waits are bounded by an rpc_wait_scope, whose stop reason
 * later decides which SQLSTATE is reported. Results are cleared before a new text is stored, and
 * execution requires the prepared state.
 */
#include "core/statement_exec.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "arrow/arrow.h"
#include "core/column_data.h"
#include "core/connection.h"
#include "core/error.h"
#include "core/param_exec.h"
#include "core/reconnect.h"
#include "core/row_buffer.h"
#include "core/sql_rewriter.h"
#include "core/statement.h"
#include "core/statement_kind.h"
#include "thrift/rpc_wait.h"
#include "thrift/thrift_client.h"
#include "thrift/thrift_result.h"
#include "utils/log.h"

namespace {

// Null when the statement has no connection or the connection has no client, so callers test the
// result before any RPC.
thrift_client* client_of(spark_stmt* stmt) {
    return stmt->conn != nullptr ? stmt->conn->client : nullptr;
}

// Takes cancel_mutex because spark_cancel sets these flags without holding stmt->mutex. A cancel
// that arrived before this call is forgotten.
void clear_cancel(spark_stmt* stmt) {
    std::lock_guard lock(stmt->cancel_mutex);
    stmt->cancel_requested = false;
    stmt->cancel_honoured = false;
    stmt->cancel_signal.store(false, std::memory_order_release);
}

// Bound of the clean-up RPCs of a call being stopped.
constexpr int kCleanupMs = 1000;

// Discards this statement's outstanding FetchResults sent ahead, if any.
void drain_own_pipeline(spark_stmt* stmt) {
    // This reply has already been received, so freeing it needs no traffic on the connection.
    if (stmt->stashed_reply != nullptr) {
        thrift_free_result_set(stmt->stashed_reply);
        stmt->stashed_reply = nullptr;
    }
    if (!stmt->pipelined_pending) return;
    // Cleared before the drain, so a drain that fails is not tried a second time.
    stmt->pipelined_pending = false;
    thrift_client* c = client_of(stmt);
    // Another statement may own the outstanding reply of this connection; its claim must stay.
    if (stmt->conn != nullptr && stmt->conn->pipelined_owner == stmt) stmt->conn->pipelined_owner = nullptr;
    if (c != nullptr && thrift_fetch_results_drain(c) != 0)
        SPARK_LOG_ERROR("Cloud fetch: pipelined reply could not be drained; the connection cannot be used for further "
                        "RPCs and this result set is incomplete");
}

// The operation runs on the server in the background, so that the status
// polls can enforce the query time-out and see a cancel; a server asked to
// run it in the foreground holds ExecuteStatement until the query is done.
struct run_async_scope {
    spark_stmt* stmt;
    // The setting found on entry, put back by the destructor on every way out of the scope.
    bool saved;
    explicit run_async_scope(spark_stmt* s) : stmt(s), saved(s->async_enable) { s->async_enable = true; }
    ~run_async_scope() { stmt->async_enable = saved; }
};

// The text the server is sent: the prepared text, or the prepared text with
// the parameter values substituted.
const char* wire_text(const spark_stmt* stmt) {
    return stmt->use_wire_text ? stmt->wire_text.c_str() : stmt->sql_text.c_str();
}

// Returns 0 on success. The asynchronous setting ends with this call, which is why the
// re-execution in execute_locked opens a scope of its own.
int submit(spark_stmt* stmt) {
    run_async_scope scope(stmt);
    return execute_with_reconnect(stmt, wire_text(stmt));
}

// At most the first 100 bytes, with line breaks turned into blanks so that the log entry stays on
// one line. It reads sql_text and not wire_text, so substituted parameter values do not appear.
std::string sql_for_log(const spark_stmt* stmt) {
    if (stmt->sql_text.empty()) return "(null)";
    std::string s = stmt->sql_text.substr(0, 100);
    for (char& ch : s)
        if (ch == '\r' || ch == '\n') ch = ' ';
    return s;
}

// The caller holds stmt->mutex. The old result goes first, then the text is stored, rewritten and
// scanned for parameters, and only then does the state become prepared.
SQLRETURN prepare_locked(spark_stmt* stmt, const SQLCHAR* text, SQLINTEGER length) {
    stmt_clear_results(stmt);
    // The markers of an earlier text must not outlive it, even when this
    // text is refused.
    stmt->markers.clear();
    stmt->markers_known = false;
    const char* src = reinterpret_cast<const char*>(text);
    size_t n;
    // Any negative length is treated like SQL_NTS, so the text must then be NUL-terminated.
    if (length == SQL_NTS || length < 0) {
        n = std::strlen(src);
    } else {
        // A given length is an upper bound, and a NUL inside it ends the text earlier. For "SELECT
        // 1" followed by a NUL, length 9 finds the NUL at offset 8 and n is 8; length 6 finds none
        // and n is 6.
        const void* z = std::memchr(src, '\0', static_cast<size_t>(length));
        n = z != nullptr ? static_cast<size_t>(static_cast<const char*>(z) - src) : static_cast<size_t>(length);
    }
    // Running out of memory becomes SQL_ERROR here, so that no exception leaves through the ODBC
    // entry points.
    try {
        stmt->sql_text.assign(src, n);
    } catch (...) {
        return SQL_ERROR;
    }
    stmt->sql_length = static_cast<int64_t>(n);
    const char* error_text = nullptr;
    // UseNativeQuery=1: the text goes to the server as written.
    const bool native = stmt->conn != nullptr && stmt->conn->config.use_native_query == 1;
    // There are three outcomes: a new text, a null with error_text set (the rewrite failed), or a
    // null without it (the text is kept as it is). Empty text and native mode skip the call and
    // end up in the third.
    char* translated = n > 0 && !native ? sql_rewrite(stmt->sql_text.data(), n, &error_text) : nullptr;
    if (translated != nullptr) {
        try {
            stmt->sql_text.assign(translated);
        } catch (...) {
            // The rewritten text is a separate heap block, so it has to be freed on this path as
            // well as after a successful copy.
            std::free(translated);
            return SQL_ERROR;
        }
        std::free(translated);
        // The rewrite can change the length, so the value taken from n no longer holds.
        stmt->sql_length = static_cast<int64_t>(stmt->sql_text.size());
        zyl_dbg("spark_prepare: ODBC escapes TRANSLATED (unq=%d noscan=%llu): %.400s",
                stmt->conn != nullptr ? stmt->conn->config.use_native_query : -1,
                static_cast<unsigned long long>(stmt->noscan), stmt->sql_text.c_str());
    } else if (error_text != nullptr) {
        zyl_dbg("spark_prepare: escape translation FAILED (%s), statement rejected: %.400s", error_text,
                stmt->sql_text.c_str());
        set_error(stmt, "HY001", 0, "Could not translate the ODBC escape clauses in this statement: %s", error_text);
        return SQL_ERROR;
    }
    // Must follow the rewrite, so that it works on the text that will be executed.
    stmt_params_prepared(stmt);
    stmt->state = STMT_STATE_PREPARED;
    SPARK_LOG_DEBUG("Statement prepared: %.100s...", stmt->sql_text.c_str());
    return SQL_SUCCESS;
}

// Turns a final state other than 2 into a diagnostic; the result is SQL_ERROR for each of them.
// States 0, 1 and 7 do not get here, because the polling loop keeps waiting on them.
SQLRETURN fail_state(spark_stmt* stmt, int32_t state) {
    switch (state) {
        case 3:
            set_error(stmt, "HY008", 0, "Operation canceled");
            break;
        case 5:
            // Here the SQLSTATE comes from the client's error, not from a fixed code, so the
            // application sees the cause of the failure.
            set_error(stmt, stmt_client_state(stmt).text, 0, "Operation failed: %s", stmt_client_error(stmt));
            break;
        case 8:
            set_error(stmt, "HYT00", 0, "Operation timed out");
            break;
        default:
            set_error(stmt, "HY000", 0,
                      "The server reported operation state %d (%s) while the query was running; it will not "
                      "complete. Re-execute the query.",
                      state, state == 4 ? "closed" : state == 6 ? "unknown" : "unrecognised");
            break;
    }
    return SQL_ERROR;
}

// The caller holds stmt->mutex. Submits the text, polls until the state is 2, then sets the
// statement to a ready result or to no result. Failures found before that point return without
// changing the state here.
SQLRETURN execute_locked(spark_stmt* stmt) {
    if (stmt->state != STMT_STATE_PREPARED) {
        set_error(stmt, "HY010", 0, "Function sequence error");
        return SQL_ERROR;
    }
    clear_cancel(stmt);
    // -1 means the count is not known; it is replaced only when the server reports modified rows.
    stmt->row_count = -1;
    const bool perf = spark_perf_enabled();
    const int64_t t_start = perf ? spark_perf_now_us() : 0;
    if (stmt->conn == nullptr || stmt->conn->client == nullptr) {
        set_error(stmt, "08003", 0, "Connection not open");
        return SQL_ERROR;
    }
    // Every wait for a reply of this call ends at the query time-out, or at
    // once when SQLCancel is called (rpc_wait.h).
    rpc_wait_scope scope(&stmt->cancel_signal, rpc_deadline_after(stmt->query_timeout));
    if (submit(stmt) != 0) {
        // If the submission failed because its wait was given up, this cleans up and records the
        // time-out or the cancel. The call fails either way, so the return value is not needed.
        stmt_wait_abandoned(stmt);
        return SQL_ERROR;
    }
    const int64_t t_submitted = perf ? spark_perf_now_us() : 0;
    // Starts after the submission, whereas the deadline of the scope above was set before it. The
    // loop check and the RPC deadline therefore run on slightly different clocks.
    const auto clock_start = std::chrono::steady_clock::now();
    thrift_client* client = stmt->conn->client;
    bool re_executed = false;
    // Each pass looks for a cancel, asks for the state, and then sleeps, re-executes or leaves. A
    // cancel that arrives during the sleep is seen at the start of the next pass, about 100 ms
    // later at most.
    for (;;) {
        if (stmt_cancel_requested(stmt)) {
            stmt_cancel_honour(stmt);
            return SQL_ERROR;
        }
        int32_t state = 0;
        if (thrift_get_operation_status(stmt->conn->client, stmt->operation, &state) != 0) {
            // Has to come before the test for a lost connection: a wait given up on purpose must
            // not lead to a reconnect and a second run of the statement.
            if (stmt_wait_abandoned(stmt)) return SQL_ERROR;
            // One re-execution per call: a server that loses every status
            // poll must not make the statement run again and again.
            if (!re_executed && stmt_connection_lost(stmt) && reconnect_session(stmt->conn) == 0) {
                re_executed = true;
                SPARK_LOG_INFO("GetOperationStatus lost connection — reconnected, retrying execute");
                // submit has already restored async_enable, and without this the server could hold
                // the call until the query is done.
                run_async_scope scope(stmt);
                hs2_operation_handle* op = thrift_execute_statement(stmt->conn->client, stmt->conn->session,
                                                                    wire_text(stmt), stmt->async_enable);
                if (op != nullptr) {
                    // Only the local handle is freed and no close is sent, since the operation was
                    // started before the connection was lost. The new handle is polled by the same
                    // loop, and clock_start is not reset, so both runs share one query time-out.
                    if (stmt->operation != nullptr) thrift_operation_handle_free(stmt->operation);
                    stmt->operation = op;
                    continue;
                }
            }
            // Reached when the connection was not lost, when the one re-execution is used up, or
            // when the reconnect or the new submission failed.
            set_error(stmt, stmt_client_state(stmt).text, 0, "GetOperationStatus failed: %s", stmt_client_error(stmt));
            return SQL_ERROR;
        }
        // Read again in case the reconnect replaced the client; the clean-up below must use the
        // current one.
        client = stmt->conn->client;
        SPARK_LOG_DEBUG("Operation status: state=%d", state);
        if (state == 0 || state == 1 || state == 7) {
            // A query_timeout of 0 means no limit.
            if (stmt->query_timeout != 0) {
                const double elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - clock_start).count();
                // With a time-out of 30, a poll at 29.95 s sleeps once more and the next one, at
                // about 30.05 s, cancels the operation.
                if (elapsed >= static_cast<double>(stmt->query_timeout)) {
                    {
                        // The outer deadline is due by now and would cut the cancel short, so it
                        // gets its own limit: 1000 ms * 1000 = 1,000,000 µs, one second.
                        rpc_wait_scope cleanup(rpc_wait_scope::detached, rpc_now_us() + kCleanupMs * 1000);
                        // The connection is given up only when the wait for this reply was itself
                        // cut short. The late reply could otherwise be taken for the answer to the
                        // next request.
                        if (thrift_cancel_operation(client, stmt->operation) != 0 && cleanup.stop != RPC_STOP_NONE)
                            thrift_abandon_connection(client);
                    }
                    set_error(stmt, "HYT00", 0, "Query timeout expired (%.0fs > %lus)", elapsed,
                              static_cast<unsigned long>(stmt->query_timeout));
                    return SQL_ERROR;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(STMT_POLL_INTERVAL_MS));
            continue;
        }
        if (state != 2) return fail_state(stmt, state);
        break;
    }
    // A statement that never returns rows, described with the server's
    // placeholder column, has no result set either.
    const int schema = stmt_get_schema(stmt);
    // An INSERT described with one STRING column "Result" matches both inner tests and falls
    // through to the no-result branch. SELECT 'x' AS Result has the same column, but SELECT is not
    // a rowless keyword, so it keeps its result set.
    if (schema == 0 && stmt->column_count > 0 &&
        !(is_placeholder_schema(stmt->columns, stmt->column_count) &&
          sql_is_rowless_command(stmt->sql_text.c_str(), stmt->sql_text.size()))) {
        stmt->state = STMT_STATE_RESULT_READY;
        stmt->has_result_set = true;
    } else if (schema < 0 && (stmt->operation == nullptr || stmt->operation->has_result_set)) {
        // The server said this statement has a result; without its columns
        // the rows cannot be read, and reporting no result would hide them.
        stmt_wait_abandoned(stmt);
        stmt->state = STMT_STATE_EXECUTED_NO_RESULT;
        stmt->has_result_set = false;
        stmt->column_count = 0;
        return SQL_ERROR;
    } else {
        // A positive value is not treated as a failure, so messages recorded while asking for the
        // schema must not stay on a successful call. A negative value also gets here when the
        // operation has no result set, and then the messages are kept.
        if (schema > 0) diag_clear(&stmt->diag);
        stmt->state = STMT_STATE_EXECUTED_NO_RESULT;
        stmt->has_result_set = false;
        // A statement without columns leaves the previous result's columns
        // behind otherwise.
        stmt->column_count = 0;
        // Affected rows, where the server reports them.
        if (stmt->operation != nullptr && stmt->operation->has_modified_row_count)
            stmt->row_count = static_cast<int64_t>(stmt->operation->modified_row_count);
    }
    SPARK_LOG_DEBUG("Statement executed, has_result_set=%d", stmt->has_result_set ? 1 : 0);
    if (perf) {
        const int64_t now = spark_perf_now_us();
        // Runs from the end of the submission to this point, so it includes the sleeps between
        // polls and the schema request.
        double server_ms = static_cast<double>(now - t_submitted) / 1000.0;
        if (server_ms < 0) server_ms = 0;
        SPARK_LOG_INFO(
            "[PERF] execute submit_ms=%.2f server_ms=%.2f total_ms=%.2f has_result_set=%d cols=%d sql=\"%s\"",
            static_cast<double>(t_submitted - t_start) / 1000.0, server_ms,
            static_cast<double>(now - t_start) / 1000.0, stmt->has_result_set ? 1 : 0, stmt->column_count,
            sql_for_log(stmt).c_str());
    }
    return SQL_SUCCESS;
}

}  // namespace

// Unlike spark_execute, this takes no lock, leaves the diagnostics in place and does not write the
// count of processed parameter sets.
SQLRETURN stmt_execute_locked(spark_stmt* stmt) { return execute_locked(stmt); }

// Works from the current rpc_wait_scope, so it must be called while the scope of the failed call
// still exists. Without a scope, or with one that was not stopped, nothing is changed.
bool stmt_wait_abandoned(spark_stmt* stmt, const char* what) {
    rpc_wait_scope* scope = rpc_wait_current();
    if (scope == nullptr || scope->stop == RPC_STOP_NONE) return false;
    const int32_t stop = scope->stop;
    thrift_client* c = client_of(stmt);
    if (c != nullptr) {
        // The connection is still busy with the request whose reply was not
        // awaited; a server reads a cancel sent behind it only once that
        // request is done, so it goes over a connection of its own.
        if (stop != RPC_STOP_STALLED && stmt->operation != nullptr)
            (void)thrift_cancel_operation_aside(c, stmt->operation, kCleanupMs);
        // Done for every stop reason: the unread reply would otherwise be the first thing the next
        // request receives.
        thrift_abandon_connection(c);
    }
    // The flags are cleared without a drain, because the connection that would deliver the reply
    // has just been given up.
    stmt->pipelined_pending = false;
    if (stmt->conn != nullptr && stmt->conn->pipelined_owner == stmt) stmt->conn->pipelined_owner = nullptr;
    switch (stop) {
        // Marks the cancel as dealt with, so that a later stmt_cancel_honour does not send another
        // CancelOperation. The inner braces release the lock before the error is recorded.
        case RPC_STOP_CANCELLED: {
            std::lock_guard lock(stmt->cancel_mutex);
            stmt->cancel_honoured = true;
        }
            set_error(stmt, "HY008", 0, "Operation canceled");
            break;
        case RPC_STOP_DEADLINE: {
            // The time-out plus the time since the deadline, clean-up above included. With a
            // time-out of 30 and a clock 2,000,000 µs past the deadline this gives 32, reported as
            // "(32s > 30s)".
            const double elapsed = static_cast<double>(stmt->query_timeout) +
                                   static_cast<double>(rpc_now_us() - scope->deadline_us) / 1e6;
            set_error(stmt, "HYT00", 0, "%s timeout expired (%.0fs > %lus)", what, elapsed,
                      static_cast<unsigned long>(stmt->query_timeout));
            break;
        }
        default:
            set_error(stmt, "HYT01", 0,
                      "Connection timeout expired: the server sent nothing for %d s (SocketTimeout). The connection "
                      "was given up and the statement did not complete; re-execute the query.",
                      stmt->conn != nullptr ? stmt->conn->config.socket_timeout : 0);
            break;
    }
    return true;
}

// Asks is_connection_error first and searches the client's last error text only when that says no.
// No connection or no text counts as not lost.
bool stmt_connection_lost(spark_stmt* stmt) {
    if (stmt == nullptr || stmt->conn == nullptr) return false;
    if (is_connection_error(SQL_ERROR, stmt->conn)) return true;
    thrift_client* c = client_of(stmt);
    const char* text = c != nullptr ? thrift_get_last_error(c) : nullptr;
    if (text == nullptr) return false;
    // Matched as case-sensitive substrings of the client's messages: "write failed" does not match
    // "Write failed". Rewording a message in the transport without changing this list would stop
    // the reconnect for that failure.
    static const char* const kBrokenStream[] = {
        "Connection closed", "failed to read response frame", "transport_read_frame failed",
        "Read error", "Write error", "write failed", "Read failed: ", "Failed to read frame",
    };
    for (const char* t : kBrokenStream)
        if (std::strstr(text, t) != nullptr) return true;
    return false;
}

// Unlike stmt_clear_results, this frees the columns but leaves the operation handle, the flags and
// the state alone. The pointers released here are set to null, so a second call does not free them
// twice.
void stmt_release_result_memory(spark_stmt* stmt) {
    if (stmt == nullptr) return;
    stmt_cloud_reset(stmt);
    stmt_release_row_buffers(stmt);
    if (stmt->stashed_reply != nullptr) {
        thrift_free_result_set(stmt->stashed_reply);
        stmt->stashed_reply = nullptr;
    }
    if (stmt->eager_inline_reply != nullptr) {
        thrift_free_result_set(stmt->eager_inline_reply);
        stmt->eager_inline_reply = nullptr;
    }
    std::free(stmt->columns);
    stmt->columns = nullptr;
    stmt->column_count = 0;
    arrow_free_schema(stmt->arrow_result_schema);
    stmt->arrow_result_schema = nullptr;
}

// The outstanding reply is drained before the operation is closed, because both use the same
// connection and the close would otherwise meet the older reply first. The column array is not
// freed here.
void stmt_clear_results(spark_stmt* stmt) {
    clear_cancel(stmt);
    stmt_cloud_reset(stmt);
    drain_own_pipeline(stmt);
    if (stmt->eager_inline_reply != nullptr) {
        thrift_free_result_set(stmt->eager_inline_reply);
        stmt->eager_inline_reply = nullptr;
    }
    thrift_client* c = client_of(stmt);
    // Without a client there is nobody to send the close to, so only the local handle is freed.
    // Setting the pointer to null keeps a later call from closing the operation again.
    if (stmt->operation != nullptr) {
        if (c != nullptr) {
            thrift_close_operation(c, stmt->operation);
        } else {
            thrift_operation_handle_free(stmt->operation);
        }
        stmt->operation = nullptr;
    }
    stmt_release_row_buffers(stmt);
    stmt->fetch_exhausted = false;
    stmt->result_failed = false;
    stmt->path_arrow = stmt->path_columnar = false;
    arrow_free_schema(stmt->arrow_result_schema);
    stmt->arrow_result_schema = nullptr;
    stmt->rows_received = 0;
    stmt->offset_rule = 0;
    stmt->replies_received = 0;
    stmt->largest_reply = 0;
    stmt->fetch_calls = 0;
    stmt->catalog_result = false;
    stmt->static_loaded = false;
    stmt->static_start = -1;
    stmt->perf_rows = stmt->perf_batches = 0;
    stmt->perf_thrift_us = stmt->perf_decode_us = stmt->perf_fetch_us = stmt->perf_getdata_us = 0;
    stmt->perf_getdata_calls = stmt->perf_arrow_bytes = 0;
    stmt->perf_first_fetch_us = 0;
    stmt->catalog_kind = STMT_CATALOG_NONE;
    stmt->has_result_set = false;
    stmt->row_number = 0;
    stmt->row_count = -1;
    // Only a statement with an open result falls back to allocated; a prepared one keeps its
    // state. Closing the cursor relies on this when it picks the next state.
    if (stmt->state == STMT_STATE_RESULT_READY || stmt->state == STMT_STATE_FETCHING)
        stmt->state = STMT_STATE_ALLOCATED;
}

// The flags are tested and set in one step under cancel_mutex, so repeated calls send a single
// cancel. The RPCs run after the lock is released, so spark_cancel does not wait on the network
// for it.
int stmt_cancel_honour(spark_stmt* stmt) {
    bool send = false;
    {
        std::lock_guard lock(stmt->cancel_mutex);
        if (stmt->cancel_requested && !stmt->cancel_honoured) {
            stmt->cancel_honoured = true;
            send = true;
        }
    }
    if (send) {
        // The cancel signal is still set and would end these RPCs at once, hence the detached
        // scope. Its one second is shared by the drain and the cancel.
        rpc_wait_scope cleanup(rpc_wait_scope::detached, rpc_now_us() + kCleanupMs * 1000);
        // The reply sent ahead comes before the reply to CancelOperation on this connection, so it
        // has to be read first.
        drain_own_pipeline(stmt);
        thrift_client* c = client_of(stmt);
        if (cleanup.stop != RPC_STOP_NONE && c != nullptr) {
            // The reply sent ahead did not come in time: the server is still
            // producing it.
            if (stmt->operation != nullptr) (void)thrift_cancel_operation_aside(c, stmt->operation, kCleanupMs);
            thrift_abandon_connection(c);
        } else if (stmt->operation != nullptr && c != nullptr) {
            SPARK_LOG_INFO("Cancel requested — sending CancelOperation from the executing thread");
            if (thrift_cancel_operation(c, stmt->operation) != 0) {
                SPARK_LOG_WARN("CancelOperation RPC failed (%s); reporting the cancellation to the application anyway",
                               stmt_client_error(stmt));
                if (cleanup.stop != RPC_STOP_NONE) thrift_abandon_connection(c);
            }
        }
    }
    // Recorded even if the cancel was already sent, so each caller finds HY008 on the statement.
    set_error(stmt, "HY008", 0, "Operation canceled");
    return 1;
}

SQLRETURN spark_prepare(SQLHSTMT handle, const SQLCHAR* text, SQLINTEGER length) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    if (text == nullptr) {
        set_error(stmt, "HY009", 0, "Invalid null pointer");
        return SQL_ERROR;
    }
    std::lock_guard lock(stmt->mutex);
    diag_clear(&stmt->diag);
    return prepare_locked(stmt, text, length);
}

SQLRETURN spark_execute(SQLHSTMT handle) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->mutex);
    diag_clear(&stmt->diag);
    // An execution is still waiting for its data-at-execution parameters, so a new one cannot
    // start.
    if (stmt->dae_active) {
        set_error(stmt, "HY010", 0, "Function sequence error");
        return SQL_ERROR;
    }
    // With markers the parameter sets are counted by their own path.
    if (!stmt->markers.empty()) return stmt_execute_with_params(stmt);
    const SQLRETURN rc = execute_locked(stmt);
    // One parameter set per execution: a successful one has processed it.
    // After a failure the application may not read the count.
    if (SQL_SUCCEEDED(rc) && stmt->params_processed_ptr != nullptr) {
        // Copied bytewise, so the application's pointer need not be aligned for SQLULEN.
        const SQLULEN one = 1;
        std::memcpy(stmt->params_processed_ptr, &one, sizeof one);
    }
    return rc;
}

// Both steps take stmt->mutex themselves. A prepare that fails returns its own code and nothing is
// executed.
SQLRETURN spark_exec_direct(SQLHSTMT handle, const SQLCHAR* text, SQLINTEGER length) {
    const SQLRETURN rc = spark_prepare(handle, text, length);
    if (rc != SQL_SUCCESS) return rc;
    return spark_execute(handle);
}

// Meant to be called while another thread executes the statement. The request is published first,
// then the waiting thread is woken, and only then is the mutex tried; waking first could let that
// thread look before the flag is set.
SQLRETURN spark_cancel(SQLHSTMT handle) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    {
        std::lock_guard lock(stmt->cancel_mutex);
        stmt->cancel_requested = true;
        stmt->cancel_signal.store(true, std::memory_order_release);
    }
    // A thread waiting for a reply on this connection looks at the flag now.
    if (stmt->conn != nullptr && stmt->conn->client != nullptr) thrift_client_wake(stmt->conn->client);
    // Only tried, not waited for: the executing thread holds this mutex for the whole call, and
    // blocking here would delay the cancel until the query ended.
    std::unique_lock lock(stmt->mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        SPARK_LOG_DEBUG("SQLCancel: statement is busy, cancel request handed to the executing thread");
        return SQL_SUCCESS;
    }
    {
        // Owning the mutex means nothing was running, so the request is withdrawn; left set, it
        // would outlive the call it was meant for.
        std::lock_guard cl(stmt->cancel_mutex);
        stmt->cancel_requested = false;
        stmt->cancel_signal.store(false, std::memory_order_release);
    }
    // A statement waiting for data at execution gives up the execution.
    if (stmt->dae_active) {
        stmt_params_end_dae(stmt);
        return SQL_SUCCESS;
    }
    SPARK_LOG_DEBUG("SQLCancel: nothing in progress on this statement — no effect (ODBC 3.x); use "
                    "SQLCloseCursor/SQLFreeStmt to close a cursor");
    return SQL_SUCCESS;
}

SQLRETURN spark_close_cursor(SQLHSTMT handle) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->mutex);
    // Must run before the state is tested, since it turns an open result into the allocated state.
    // A result without a statement text therefore leaves the handle allocated, not prepared.
    stmt_clear_results(stmt);
    // The prepared text can be executed again; a statement never prepared
    // stays allocated.
    if (!stmt->sql_text.empty() || stmt->state != STMT_STATE_ALLOCATED) stmt->state = STMT_STATE_PREPARED;
    return SQL_SUCCESS;
}

// A statement has one result at most here, so a valid handle gets SQL_NO_DATA, and the current
// result is dropped as the move to a next one requires.
SQLRETURN spark_more_results(SQLHSTMT handle) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    std::lock_guard lock(stmt->mutex);
    stmt_clear_results(stmt);
    // As after closing the cursor: a prepared text can be executed again.
    if (!stmt->sql_text.empty()) stmt->state = STMT_STATE_PREPARED;
    return SQL_NO_DATA;
}

// Gives -1 while no count is known, as after a query with a result set or once the results have
// been cleared.
SQLRETURN spark_row_count(SQLHSTMT handle, SQLLEN* out) {
    spark_stmt* stmt = as_stmt(handle);
    if (stmt == nullptr) return SQL_INVALID_HANDLE;
    if (out == nullptr) return SQL_ERROR;
    *out = static_cast<SQLLEN>(stmt->row_count);
    return SQL_SUCCESS;
}
