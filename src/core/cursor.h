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

// One refill of the row buffer from the result's current batch source
// (batch_source.h): 0 (a batch was buffered, possibly empty), 1
// (buffered with a warning), 100 (the result has ended) or -1 (failed,
// diagnostic recorded, result_failed set). The caller holds the statement
// mutex.
int stmt_fetch_rows(spark_stmt* stmt, int64_t request_size);
