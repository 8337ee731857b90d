// Statement execution: prepare, execute with its status polling loop (query
// time-out and cancellation), cancel, close and clear, SQLMoreResults and
// SQLRowCount.
#pragma once

#include <sql.h>
#include <sqlext.h>

struct spark_stmt;

SQLRETURN spark_prepare(SQLHSTMT stmt, const SQLCHAR* text, SQLINTEGER length);
SQLRETURN spark_execute(SQLHSTMT stmt);
SQLRETURN spark_exec_direct(SQLHSTMT stmt, const SQLCHAR* text, SQLINTEGER length);
SQLRETURN spark_cancel(SQLHSTMT stmt);
SQLRETURN spark_close_cursor(SQLHSTMT stmt);
SQLRETURN spark_more_results(SQLHSTMT stmt);
SQLRETURN spark_row_count(SQLHSTMT stmt, SQLLEN* out);

// Called by the thread running the statement when it sees cancel_requested:
// sends CancelOperation once, records HY008 and returns 1.
int stmt_cancel_honour(spark_stmt* stmt);
// Runs the prepared statement once with the prepared text, or with the
// substituted text while use_wire_text is set (prepared state required). The caller holds the statement mutex.
SQLRETURN stmt_execute_locked(spark_stmt* stmt);
// Drops the current result. The caller holds the statement mutex.
void stmt_clear_results(spark_stmt* stmt);
// Releases everything a result holds without any server call (used when
// the statement record goes away).
void stmt_release_result_memory(spark_stmt* stmt);

// True when a failed server call lost the connection: the classification
// of is_connection_error, or a client error text that reports the peer gone
// or the stream broken (a transport that failed mid-reply).
bool stmt_connection_lost(spark_stmt* stmt);

// After a failed server call: when the call's wait for a reply was given up
// (SQLCancel, the query time-out, or a server silent for SocketTimeout; see
// rpc_wait.h), cancels the operation over a separate connection (not for a
// silent server), gives the connection up, records HY008, HYT00 or HYT01
// and returns true. False when no wait was given up.
// The query time-out is reported as "<what> timeout expired (%.0fs > %lus)".
bool stmt_wait_abandoned(spark_stmt* stmt, const char* what = "Query");

// The status polling interval in milliseconds.
constexpr int STMT_POLL_INTERVAL_MS = 100;
