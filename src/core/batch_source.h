// Where the cursor's batches come from. A result is read from one source at a
// time: the FetchResults replies themselves (rows, columns or Arrow batches
// inline), or, once a reply hands out download links, the pool that
// downloads the linked objects. Each source puts its next batch into the
// statement's row buffer; the cursor asks the current source and does not
// know which one it reads.
#pragma once

#include <cstdint>

struct spark_stmt;

// What one call of next_batch gives.
enum batch_outcome : int {
    // Failed: a diagnostic is recorded, fetch_exhausted and result_failed are
    // set.
    BATCH_FAILED = -1,
    // A batch is in the row buffer; an empty buffer asks for another call.
    BATCH_BUFFERED = 0,
    // Buffered, with a warning recorded.
    BATCH_WARNING = 1,
    // This source has nothing more; the result goes on from the source that
    // is current now (a used-up window of links, after which the next
    // FetchResults reply brings more links or the end). Never returned by
    // the source of replies, so one refill asks at most two sources.
    BATCH_DRAINED = 2,
    // The result has ended; fetch_exhausted is set.
    BATCH_END = 100,
};

struct batch_source {
    // The next batch into the row buffer. request_size is the number of rows
    // a FetchResults asks for. The caller holds the statement mutex and has
    // checked that the statement has a connection and a client.
    int (*next_batch)(spark_stmt* stmt, int64_t request_size);
};

// FetchResults replies: the one sent ahead or parked for this statement, or a
// new request; the reply's offset and shape checked against the result and
// its Arrow, columnar or row form put into the row buffer. A reply of links
// starts the download pool and gives its first batch.
extern const batch_source reply_batch_source;

// The download pool of a result whose replies carry links: objects in link
// order, expired links renewed, and the end of a complete manifest checked
// against the rows its links declared.
extern const batch_source download_batch_source;

// The source the statement's result reads from now: the download pool while
// one runs, or while a complete manifest has been read through it, else the
// replies.
const batch_source* stmt_batch_source(const spark_stmt* stmt);

// The failure path of a FetchResults that returned no reply: the result
// fails with 08S01 when the connection was lost, else with the client's
// error.
void stmt_fetch_rpc_failed(spark_stmt* stmt, int64_t request_size, const char* context);
