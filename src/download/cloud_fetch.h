// The download worker pool of one result: a fixed set of worker threads
// downloads the links of the result (signed URLs of objects that each hold one
// record batch), decodes each object, and hands the batches to the one
// consumer strictly in link order. The downloads run ahead of the consumer by
// at most the prefetch slots plus one object per worker, so memory stays
// bounded by (slots + workers) objects and a slow object at the head of the
// order does not idle the other workers; more links may be appended while the
// pool runs, so the workers stay busy from one window of links to the next.
//
// The pool knows nothing of the object format: a cf_object_codec decodes a
// body into an opaque batch and learns the result's schema from the first
// object that carries one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "download/cloud_link.h"

struct spark_config;

enum cf_failure_kind : int32_t {
  CF_FAIL_NONE = 0,
  CF_FAIL_EXPIRED = 1,   // the signed URL expired; a renewed URL can fix it
  CF_FAIL_DOWNLOAD = 2,  // the download failed
  CF_FAIL_CORRUPT = 3,   // not exactly one decodable record batch
};

constexpr int CF_MAX_ATTEMPTS = 3;
constexpr int CF_BACKOFF_BASE_MS = 200;
constexpr int CF_EXPIRY_GUARD_S = 30;
constexpr int CF_DEFAULT_WORKERS = 8;
constexpr int CF_DEFAULT_TIMEOUT_MS = 300000;
constexpr size_t CF_ERROR_SIZE = 256;

// Decoding of one object body. decode returns the number of record batches
// the body holds, or -1 when it cannot be decoded (err filled). schema is the
// pool's schema so far (null before the first object that carried one); a
// body without a schema of its own is decoded against it. With exactly one
// batch: *batch and *rows are set, and *schema_out is the body's own schema
// when schema was null and the body carried one (else null). With more than
// one: nothing is returned (the codec frees what it decoded) and
// *dropped_rows is the number of rows of the batches after the first.
// *body (from malloc) may be taken over by the batch (its values stay in it,
// uncopied): *body is then null, whatever the result.
struct cf_object_codec {
  int (*decode)(uint8_t** body, size_t len, const void* schema, void** batch, int64_t* rows,
                void** schema_out, int64_t* dropped_rows, char* err, size_t err_size);
  void (*free_batch)(void* batch);
  void (*free_schema)(void* schema);
};

struct cloud_fetch_settings {
  int32_t threads = 0;    // 0 or less: 8
  int32_t prefetch = 0;   // 0 or less: the worker count
  int32_t timeout_ms = CF_DEFAULT_TIMEOUT_MS;
  bool verify = true;
  const char* ca_file = nullptr;  // copied
};

// Settings of a connection: CloudFetchThreads, CloudFetchPrefetch,
// SocketTimeout, SSLVerify and SSLCACert. Null gives the defaults.
cloud_fetch_settings cloud_fetch_settings_from_config(const spark_config* config) noexcept;

struct cloud_fetch;

// Copies the links (each URL duplicated) and calls cloud_fetch_init_owned;
// null when links is null, count is below 1 or the copy fails.
cloud_fetch* cloud_fetch_init(const cloud_link* links, int32_t count, const cloud_fetch_settings& settings,
                              const cf_object_codec* codec) noexcept;
// Takes ownership of the array and its URLs (freed on every failure), starts
// the workers and returns the pool, or null.
cloud_fetch* cloud_fetch_init_owned(cloud_link* links, int32_t count, const cloud_fetch_settings& settings,
                                    const cf_object_codec* codec) noexcept;
// Appends links (taking ownership; the array is freed, its URLs moved). They
// are downloaded after those already held, by the same workers. Returns
// false (links freed) when memory runs out or the pool is stopping.
bool cloud_fetch_append_owned(cloud_fetch* pool, cloud_link* links, int32_t count) noexcept;

// Blocks until the next link's object is ready and returns its batch (the
// caller owns it; *rows, when given, receives its row count). Null when that
// link failed (the last failure is set), when every link has been handed out
// (the last failure is cleared), or when the pool is stopping.
void* cloud_fetch_next(cloud_fetch* pool, int64_t* rows = nullptr) noexcept;
// The same, asking interrupt(ctx) every 100 ms while it waits: when that
// returns true, null with *interrupted set (nothing is handed out).
void* cloud_fetch_next_interruptible(cloud_fetch* pool, int64_t* rows, bool (*interrupt)(void* ctx), void* ctx,
                                     bool* interrupted) noexcept;
// The last failure's kind (0 when none or pool null); its start row and text.
int32_t cloud_fetch_last_error(cloud_fetch* pool, int64_t* start_row, char* text, size_t text_size) noexcept;
// start_row and row_count of the link handed out last; false before the first.
bool cloud_fetch_consumed_link(cloud_fetch* pool, int64_t* start_row, int64_t* row_count) noexcept;
// The schema learned so far (owned by the pool), or null.
const void* cloud_fetch_get_schema(cloud_fetch* pool) noexcept;
// True while links remain to be handed out.
bool cloud_fetch_has_more(cloud_fetch* pool) noexcept;
// Worker threads and prefetch slots of the pool.
int32_t cloud_fetch_worker_count(cloud_fetch* pool) noexcept;
int32_t cloud_fetch_slot_count(cloud_fetch* pool) noexcept;
int32_t cloud_fetch_link_count(cloud_fetch* pool) noexcept;
// Links no worker has taken up yet.
int32_t cloud_fetch_unclaimed(cloud_fetch* pool) noexcept;
// Stops and joins the workers (a back-off or a download in progress ends at
// once) and frees everything. Null is ignored.
void cloud_fetch_destroy(cloud_fetch* pool) noexcept;
