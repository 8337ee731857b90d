// Results read through download links: the statement's link windows, their
// contiguity checks, eager collection of the whole manifest, renewal of
// expired links by re-reading the result from its start, the final check that
// the rows delivered equal the rows the links declared, and turning each
// downloaded batch into the row buffer in link order. Every failure ends the
// result with a diagnostic that tells the application to re-execute.
#pragma once

#include <cstdint>

struct spark_stmt;
struct cloud_fetch;
struct ThriftResultSet;

// Per-result state, reset by stmt_cloud_reset.
struct cloud_state {
  cloud_fetch* pool = nullptr;
  bool first_window_seen = false;
  bool manifest_complete = false;
  bool row_counts_unreliable = false;
  bool row_addressed = false;
  bool eager = false;
  int32_t renewals = 0;
  int64_t last_renewed_start = -1;
  int64_t next_expected_row = -1;
  int64_t last_link_start = -1;
  int64_t last_link_rows = 0;
  int64_t declared_total = -1;
  int64_t request_size = 0;
};

constexpr int32_t CF_MAX_RENEWALS = 8;

// A FetchResults reply that carries links (taken over; always released).
// Returns 0 with rows in the row buffer, or with an empty buffer when the
// window held no rows (the caller refills), -1 with a diagnostic.
int stmt_cloud_reply(spark_stmt* stmt, ThriftResultSet* rs, int64_t request_size);

// The next batch of the current pool: 0 with rows buffered, 100 when the
// pool's links are used up (the pool is then gone), -1 with a diagnostic.
// -1 without one for a null statement or one without a pool.
int stmt_fetch_cloud(spark_stmt* stmt);

// Fresh links from start_row on, by re-reading the result from its start.
bool stmt_cloud_renew_links(spark_stmt* stmt, int64_t start_row);

// True when the rows delivered equal the declared total or it cannot be
// checked; false with a diagnostic (the result failed).
bool stmt_verify_manifest_total(spark_stmt* stmt);

// Destroys the pool and resets the state of the current result.
void stmt_cloud_reset(spark_stmt* stmt);
