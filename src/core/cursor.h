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

// One refill of the row buffer from the result's current batch source
// (batch_source.h): 0 (a batch was buffered, possibly empty), 1
// (buffered with a warning), 100 (the result has ended) or -1 (failed,
// diagnostic recorded, result_failed set). The caller holds the statement
// mutex.
int stmt_fetch_rows(spark_stmt* stmt, int64_t request_size);
