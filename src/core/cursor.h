// The forward-only result cursor: SQLFetch / SQLFetchScroll over the row
// buffer, refills with FetchResults, delivery of bound columns.
#pragma once

#include <sql.h>
#include <sqlext.h>

#include <cstdint>

struct spark_stmt;

SQLRETURN spark_fetch(SQLHSTMT stmt);
// With a static cursor every orientation but SQL_FETCH_BOOKMARK is served
// from the result, read whole on the first fetch; otherwise NEXT, and FIRST
// while the first rows are still buffered.
SQLRETURN spark_fetch_scroll(SQLHSTMT stmt, SQLSMALLINT orientation, SQLLEN offset = 0);
// SQLSetPos: SQL_POSITION and SQL_REFRESH (the static cursor's rowset
// delivered again) with SQL_LOCK_NO_CHANGE; the result is read-only, so
// SQL_UPDATE, SQL_DELETE and SQL_ADD are refused with HYC00. A forward-only
// cursor is positioned on the last row of its rowset only.
SQLRETURN spark_set_pos(SQLHSTMT stmt, SQLSETPOSIROW row, SQLUSMALLINT operation, SQLUSMALLINT lock_type);

// Brings SQL_DIAG_CURSOR_ROW_COUNT of the statement's diagnostic header up
// to date: for a static cursor the number of rows of its result, read whole
// first if no fetch has read it yet; 0 for every other statement. 0, or -1
// when reading the result failed (the diagnostic recorded, the result
// failed as it would have on the next fetch).
int spark_cursor_row_count(SQLHSTMT stmt);

// One refill of the row buffer from the result's current batch source
// (batch_source.h): 0 (a batch was buffered, possibly empty), 1
// (buffered with a warning), 100 (the result has ended) or -1 (failed,
// diagnostic recorded, result_failed set). The caller holds the statement
// mutex.
int stmt_fetch_rows(spark_stmt* stmt, int64_t request_size);
