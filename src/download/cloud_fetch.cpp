/*
 * Runs the threads that download and decode links ahead of one consumer, who receives the results
 * in link order. Workers claim the next index under the mutex, fetch without it, and store the
 * outcome in the ring position of that index; the consumer waits for its own position, empties it
 * and moves on, which makes room for another claim. Failures travel through the same positions, so
 * they surface in order too. One condition variable wakes workers, the other the consumer.
 * Destruction raises the stop flag, joins the threads and only then frees the shared state.
 */
#include "download/cloud_fetch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "download/http_download.h"
#include "utils/config.h"
#include "utils/log.h"

namespace {

// A worker fills a position and sets ready; the consumer resets the whole of it, both under the
// pool's mutex. A failed link is ready as well, with failed set and no batch.
struct cf_slot {
  void* batch = nullptr;
  int64_t rows = 0;
  bool ready = false;
  bool failed = false;
  char error[CF_ERROR_SIZE] = {0};
  int32_t kind = CF_FAIL_NONE;
  int64_t start_row = 0;
};

// Texts in a 403 body that mean the signed URL expired or its signature went
// stale, so that a renewed URL can succeed. "AuthenticationFailed" is what the
// Azure service sends for an expired SAS token.
constexpr const char* kExpiredCodes[] = {
    "RequestHasExpired", "AccessDenied", "SignatureDoesNotMatch", "RequestTimeTooSkewed",
    "ExpiredToken",      "TokenExpired", "InvalidAccessKeyId",    "AuthenticationFailed",
};

bool body_says_expired(const http_response* r) {
  // A 403 without a body gives no reason, so it counts as expired, which a renewed URL may cure.
  if (!r->body || r->body_len == 0) return true;
  // Only the first 511 bytes are searched.
  std::string head(reinterpret_cast<const char*>(r->body), std::min<uint64_t>(r->body_len, 511));
  for (const char* code : kExpiredCodes) {
    if (head.find(code) != std::string::npos) return true;
  }
  return false;
}

int64_t now_seconds() { return static_cast<int64_t>(std::time(nullptr)); }

bool near_expiry(const cloud_link& l) {
  // With the guard of 30 s, an expiry time of 1000 counts as near from 970 on. An expiry time of 0
  // or less turns the check off.
  return l.expiry_time > 0 && now_seconds() >= l.expiry_time - CF_EXPIRY_GUARD_S;
}

}  // namespace

struct cloud_fetch {
  std::vector<cloud_link> links;
  // deliver <= claim <= links.size() holds throughout: links below deliver are handed out, those
  // from deliver up to claim are in flight or wait in the ring, and those from claim on are
  // untouched.
  size_t claim = 0;
  size_t deliver = 0;
  // Index of the link handed out last, failed ones included; -1 before the first.
  int64_t consumed = -1;
  // One position per prefetch slot and one per worker: up to `prefetch`
  // finished objects wait for the consumer while every worker still has a
  // download of its own, so one slow object at the head of the ring does not
  // idle the other workers. Link i uses position i modulo the ring's size.
  std::vector<cf_slot> ring;
  int32_t prefetch = 0;
  // Set once, by the first decoded object that brings a schema, and kept until the pool is freed,
  // so a pointer to it stays valid that long.
  void* schema = nullptr;
  cloud_fetch_settings settings;
  // The pool's own copy of the path; the caller's pointer in settings is cleared at the start.
  std::string ca_file;
  cf_object_codec codec{};
  std::vector<std::thread> workers;
  // Atomic because a running download watches it without the mutex.
  std::atomic<bool> stop{false};
  std::mutex mu;
  std::condition_variable work;
  std::condition_variable result;
  // Time the consumer spent waiting for an object that was not ready yet
  // (reported with performance logging).
  int64_t consumer_wait_us = 0;
  int32_t consumer_waits = 0;
  int32_t last_kind = CF_FAIL_NONE;
  int64_t last_start_row = 0;
  char last_error[CF_ERROR_SIZE] = {0};

  // Frees what was not consumed, the URLs and the schema. Destroying a joinable std::thread ends
  // the process, so the workers have to be joined before this runs.
  ~cloud_fetch() {
    for (cf_slot& s : ring) {
      if (s.batch && codec.free_batch) codec.free_batch(s.batch);
    }
    for (cloud_link& l : links) std::free(l.url);
    if (schema && codec.free_schema) codec.free_schema(schema);
  }
};

namespace {

// A worker's private result for one link, filled without the mutex and copied into the ring
// afterwards.
struct outcome {
  void* batch = nullptr;
  int64_t rows = 0;
  int32_t kind = CF_FAIL_NONE;
  char text[CF_ERROR_SIZE] = {0};
};

void decode_body(cloud_fetch* pool, int index, http_response* r, const void* schema, outcome& out) {
  void* batch = nullptr;
  void* own_schema = nullptr;
  int64_t rows = 0, dropped = 0;
  char reason[CF_ERROR_SIZE] = {0};
  uint8_t head[8] = {0};
  // The first bytes are kept for the debug line below, since the body may be gone after decoding.
  std::memcpy(head, r->body, std::min<uint64_t>(r->body_len, sizeof head));
  // The body may go to the batch (then r->body is null and not recycled).
  int n = pool->codec.decode(&r->body, r->body_len, schema, &batch, &rows, &own_schema, &dropped, reason,
                             sizeof reason);
  if (n == 1 && batch) {
    out.batch = batch;
    out.rows = rows;
    if (own_schema) {
      // Several workers may decode their first objects at the same time, each with a schema of its
      // own. The first to get here installs its schema; the others still hold theirs and free it
      // just below.
      std::lock_guard<std::mutex> lock(pool->mu);
      if (!pool->schema) {
        pool->schema = own_schema;
        own_schema = nullptr;
      }
    }
    if (own_schema && pool->codec.free_schema) pool->codec.free_schema(own_schema);
  } else if (n > 1) {
    SPARK_LOG_ERROR("Cloud fetch: link %d object carries %d RecordBatches (contract is exactly 1); refusing to "
                    "deliver a partial object that would drop %lld rows",
                    index, n, static_cast<long long>(dropped));
    out.kind = CF_FAIL_CORRUPT;
    std::snprintf(out.text, sizeof out.text,
                  "object for link %d contains %d Arrow record batches but the protocol allows one; delivering it "
                  "would discard %lld rows",
                  index, n, static_cast<long long>(dropped));
  } else {
    if (batch && pool->codec.free_batch) pool->codec.free_batch(batch);
    if (own_schema && pool->codec.free_schema) pool->codec.free_schema(own_schema);
    out.kind = CF_FAIL_CORRUPT;
    std::snprintf(out.text, sizeof out.text, "Arrow decode failed for link %d (%zu bytes): %.160s", index,
                  static_cast<size_t>(r->body_len), reason[0] ? reason : "no record batch in the object");
  }
  zyl_dbg("CloudFetch decode: link=%d ok=%d bytes=%zu head=%02x %02x %02x %02x %02x %02x %02x %02x rows=%lld err=%s",
          index, out.kind == CF_FAIL_NONE ? 1 : 0, static_cast<size_t>(r->body_len), head[0], head[1], head[2],
          head[3], head[4], head[5], head[6], head[7], static_cast<long long>(out.kind == CF_FAIL_NONE ? out.rows : -1),
          out.kind == CF_FAIL_NONE ? "-" : out.text);
}

// Downloads and decodes link `index`; never under the mutex.
void fetch_link(cloud_fetch* pool, http_session* session, int index, const cloud_link& link, const void* schema,
                outcome& out) {
  SPARK_LOG_DEBUG("Cloud fetch worker: downloading link %d (%lld rows, %zu bytes)", index,
                  static_cast<long long>(link.row_count), static_cast<size_t>(link.bytes > 0 ? link.bytes : 0));
  // A link may sit in the list for long before a worker reaches it, so its age is checked at
  // download time, and no request is made for a stale one.
  if (near_expiry(link)) {
    out.kind = CF_FAIL_EXPIRED;
    std::snprintf(out.text, sizeof out.text,
                  "Signed URL for link %d expired before download (expiryTime=%lld now=%lld guard=%ds)", index,
                  static_cast<long long>(link.expiry_time), static_cast<long long>(now_seconds()),
                  CF_EXPIRY_GUARD_S);
    SPARK_LOG_WARN("Cloud fetch: %s", out.text);
    return;
  }
  char shown[200];
  // The signature in the URL grants access to the object, so the log gets this shortened form
  // instead of the URL itself.
  http_redact_url(link.url, 159, shown, sizeof shown);
  for (int attempt = 1; attempt <= CF_MAX_ATTEMPTS; ++attempt) {
    http_options opt;
    opt.timeout_ms = pool->settings.timeout_ms;
    opt.verify = pool->settings.verify;
    opt.ca_file = pool->ca_file.empty() ? nullptr : pool->ca_file.c_str();
    opt.attempt = attempt;
    // The stop flag goes along so that destroying the pool need not wait for a transfer to run its
    // course.
    opt.abort = &pool->stop;
    opt.session = session;
    http_response* r = http_get(link.url, opt);
    bool retry = false;
    // A download failure is the default; success, a corrupt object and expiry each override it.
    out.kind = CF_FAIL_DOWNLOAD;
    if (!r) {
      std::snprintf(out.text, sizeof out.text, "http_get returned NULL for link %d", index);
      retry = true;
    } else if (r->error[0] && (r->status == 0 || r->status == 200)) {
      // No reply, or a body cut short: what arrived cannot be decoded as a whole.
      std::snprintf(out.text, sizeof out.text, "Download error: %.230s", r->error);
      retry = true;
    } else if (r->status == 200 && r->body_len == 0) {
      std::snprintf(out.text, sizeof out.text, "Empty response for link %d", index);
      retry = true;
    } else if (r->status == 200) {
      // decode_body writes a kind only on failure, so success is put in place first. A corrupt
      // object is not fetched again, as retry stays false.
      out.kind = CF_FAIL_NONE;
      out.text[0] = '\0';
      decode_body(pool, index, r, schema, out);
    } else if (r->status == 403 && body_says_expired(r)) {
      // Another attempt would use the same URL, so this is final for the link.
      out.kind = CF_FAIL_EXPIRED;
      std::snprintf(out.text, sizeof out.text, "HTTP 403 (expired signed URL) for link %d", index);
    } else {
      std::snprintf(out.text, sizeof out.text, "HTTP %d for link %d", r->status, index);
      // Server errors, 408 (request timeout) and 429 (too many requests) may pass with time; other
      // codes end the link at once.
      retry = r->status >= 500 || r->status == 408 || r->status == 429;
    }
    zyl_dbg("CloudFetch download: link=%d attempt=%d/%d url=%s http_status=%d size=%zu err=%s", index, attempt,
            CF_MAX_ATTEMPTS, shown, r ? r->status : 0, r ? static_cast<size_t>(r->body_len) : 0,
            r && r->error[0] ? r->error : "-");
    // The reply goes back to the session here, so r must not be used below; the text in out is a
    // copy.
    http_response_recycle(session, r);
    if (!retry) return;
    if (attempt == CF_MAX_ATTEMPTS) {
      out.kind = CF_FAIL_DOWNLOAD;
      return;
    }
    SPARK_LOG_WARN("Cloud fetch: link %d attempt %d/%d failed (%s), retrying after backoff", index, attempt,
                   CF_MAX_ATTEMPTS, out.text);
    {
      std::unique_lock<std::mutex> lock(pool->mu);
      // Waits 200 ms after the first attempt and 400 ms after the second. Workers share this
      // condition variable with the claim wait, so a notification for new links wakes the thread
      // too, but the predicate lets only a stop cut the wait short.
      pool->work.wait_for(lock, std::chrono::milliseconds(CF_BACKOFF_BASE_MS << (attempt - 1)),
                          [&] { return pool->stop.load(); });
    }
    if (pool->stop.load()) {
      out.kind = CF_FAIL_DOWNLOAD;
      return;
    }
    // The wait may have carried the link into its expiry guard.
    if (near_expiry(link)) {
      out.kind = CF_FAIL_EXPIRED;
      std::snprintf(out.text, sizeof out.text, "Signed URL for link %d expired during retry backoff (expiryTime=%lld)",
                    index, static_cast<long long>(link.expiry_time));
      return;
    }
  }
}

// Body of each worker thread: claim, fetch, store, until the pool stops. The session is used by
// this thread alone and lasts across links.
void worker_main(cloud_fetch* pool) {
  http_session* session = http_session_create();
  // The ring gets its final size before the first thread starts, so the size can be read without
  // the mutex.
  const size_t ring = pool->ring.size();
  std::unique_lock<std::mutex> lock(pool->mu);
  // A worker may claim when a link is left, it lies less than one ring ahead of the consumer, and
  // its position is empty. With 4 positions and deliver at 2, link 5 may be claimed (5 - 2 = 3)
  // but link 6 may not (6 - 2 = 4), as it would share position 2 with link 2.
  auto can_go = [&] {
    return pool->stop.load() || (pool->claim < pool->links.size() && pool->claim - pool->deliver < ring &&
                                 !pool->ring[pool->claim % ring].ready);
  };
  for (;;) {
    if (!can_go()) {
      // An idle worker holds no body buffer, so memory stays bounded by the
      // ring whatever the consumer's pace.
      lock.unlock();
      http_session_drop_spare(session);
      lock.lock();
      // The state may have changed while the mutex was free, but wait tests the predicate before
      // it sleeps, so no notification is missed.
      pool->work.wait(lock, can_go);
    }
    if (pool->stop.load()) break;
    // Claiming under the mutex gives each index to exactly one worker.
    size_t index = pool->claim++;
    // A copy, because an append may move the vector's storage during the download. The URL it
    // points to stays allocated until the pool is freed.
    cloud_link link = pool->links[index];
    // Null until some object has brought a schema; an object fetched with null is decoded without
    // the pool's help.
    const void* schema = pool->schema;
    lock.unlock();

    outcome out;
    fetch_link(pool, session, static_cast<int>(index), link, schema, out);

    lock.lock();
    cf_slot& slot = pool->ring[index % ring];
    slot.batch = out.batch;
    slot.rows = out.rows;
    slot.ready = true;
    slot.failed = out.kind != CF_FAIL_NONE;
    slot.kind = out.kind;
    slot.start_row = link.start_row;
    std::snprintf(slot.error, sizeof slot.error, "%s", slot.failed ? out.text : "");
    // There is one consumer, so one wake-up is enough. If it waits for an earlier link, its
    // predicate sends it back to sleep.
    pool->result.notify_one();
  }
  lock.unlock();
  http_session_destroy(session);
}

}  // namespace

cloud_fetch_settings cloud_fetch_settings_from_config(const spark_config* config) noexcept {
  cloud_fetch_settings s;
  if (!config) return s;
  s.threads = config->cloud_fetch_threads;
  s.prefetch = config->cloud_fetch_prefetch;
  // Seconds become milliseconds: 60 gives 60000.
  s.timeout_ms = config->socket_timeout > 0 ? config->socket_timeout * 1000 : CF_DEFAULT_TIMEOUT_MS;
  s.verify = config->ssl_verify != 0;
  // Still the config's pointer, so the config must live until the pool has been started and has
  // copied the path.
  s.ca_file = config->ssl_ca_cert;
  return s;
}

cloud_fetch* cloud_fetch_init(const cloud_link* links, int32_t count, const cloud_fetch_settings& settings,
                              const cf_object_codec* codec) noexcept {
  if (!links || count < 1) return nullptr;
  auto* copy = static_cast<cloud_link*>(std::calloc(static_cast<size_t>(count), sizeof(cloud_link)));
  if (!copy) return nullptr;
  for (int32_t i = 0; i < count; ++i) {
    copy[i] = links[i];
    // Replaces the caller's pointer copied just above, so that the pool frees only its own
    // strings.
    copy[i].url = links[i].url ? strdup(links[i].url) : nullptr;
    if (links[i].url && !copy[i].url) {
      // The i entries before this one hold duplicated URLs; entry i holds none.
      cloud_links_free(copy, i);
      return nullptr;
    }
  }
  return cloud_fetch_init_owned(copy, count, settings, codec);
}

cloud_fetch* cloud_fetch_init_owned(cloud_link* links, int32_t count, const cloud_fetch_settings& settings,
                                    const cf_object_codec* codec) noexcept {
  if (!links) return nullptr;
  if (count < 1 || !codec || !codec->decode) {
    cloud_links_free(links, count);
    return nullptr;
  }
  cloud_fetch* pool = nullptr;
  try {
    pool = new cloud_fetch;
    pool->links.assign(links, links + count);
    // The entries and their URL pointers now live in the vector, so only the array is freed. The
    // null in links tells the handler at the end that the URLs belong to the pool.
    std::free(links);
    links = nullptr;
    pool->settings = settings;
    if (settings.ca_file) pool->ca_file = settings.ca_file;
    pool->settings.ca_file = nullptr;
    if (pool->settings.timeout_ms <= 0) pool->settings.timeout_ms = CF_DEFAULT_TIMEOUT_MS;
    pool->codec = *codec;

    // For 100 links: nothing set gives 8 workers and 8 slots; threads 4 alone gives 4 and 4;
    // prefetch 2 alone gives 8 workers and raises the slots to 8; threads 4 with prefetch 10 gives
    // 4 and 10. Neither number exceeds the links given at the start, and later appends do not
    // enlarge them.
    int32_t t = settings.threads, f = settings.prefetch, workers = 0, slots = 0;
    if (t <= 0 && f <= 0) {
      workers = slots = std::min(count, CF_DEFAULT_WORKERS);
    } else {
      if (t <= 0) t = CF_DEFAULT_WORKERS;
      if (f <= 0) f = t;
      workers = std::min(t, count);
      if (f < workers) {
        SPARK_LOG_INFO("Cloud fetch: raising prefetch %d -> %d to match worker count (in-flight downloads are "
                       "bounded by the prefetch ring, so the extra workers would never get a slot)",
                       f, workers);
        slots = workers;
      } else {
        slots = std::min(f, count);
      }
    }
    pool->prefetch = slots;
    // 10 slots and 4 workers make 14 positions. The ring must not be resized later, since the
    // threads index it by its size.
    pool->ring.resize(static_cast<size_t>(slots) + static_cast<size_t>(workers));

    for (int32_t i = 0; i < workers; ++i) {
      try {
        pool->workers.emplace_back(worker_main, pool);
      } catch (...) {
        // One failed start is not fatal: the pool runs with the threads it already has.
        SPARK_LOG_ERROR("Failed to create cloud fetch worker %d", i);
        break;
      }
    }
    if (pool->workers.empty()) {
      SPARK_LOG_ERROR("Cloud fetch: no worker thread could be started");
      // No thread exists to be joined, so a plain delete is enough; it frees the URLs too.
      delete pool;
      return nullptr;
    }
    {
      std::lock_guard<std::mutex> lock(pool->mu);
      pool->work.notify_all();
    }
    SPARK_LOG_INFO("Cloud fetch initialized: %d links, %d workers, %d prefetch slots", count,
                   static_cast<int>(pool->workers.size()), slots);
    return pool;
  } catch (...) {
    if (links) cloud_links_free(links, count);
    if (pool) cloud_fetch_destroy(pool);
    return nullptr;
  }
}

bool cloud_fetch_append_owned(cloud_fetch* pool, cloud_link* links, int32_t count) noexcept {
  // A null array passes only as an empty append.
  if (!links) return count == 0;
  if (!pool || count < 1) {
    cloud_links_free(links, count);
    return pool != nullptr && count == 0;
  }
  std::lock_guard<std::mutex> lock(pool->mu);
  if (pool->stop.load()) {
    cloud_links_free(links, count);
    return false;
  }
  try {
    // New links continue the index sequence. The ring needs no change, as a position follows from
    // the index modulo the ring's size.
    pool->links.insert(pool->links.end(), links, links + count);
  } catch (...) {
    cloud_links_free(links, count);
    return false;
  }
  std::free(links);
  // Idle workers sleep on this condition, and several of them may now find a link to claim.
  pool->work.notify_all();
  SPARK_LOG_INFO("Cloud fetch: %d links appended (%zu in all, %zu handed out)", count, pool->links.size(),
                 pool->deliver);
  return true;
}

void* cloud_fetch_next(cloud_fetch* pool, int64_t* rows) noexcept {
  return cloud_fetch_next_interruptible(pool, rows, nullptr, nullptr, nullptr);
}

void* cloud_fetch_next_interruptible(cloud_fetch* pool, int64_t* rows, bool (*interrupt)(void* ctx), void* ctx,
                                     bool* interrupted) noexcept {
  if (rows) *rows = 0;
  if (interrupted) *interrupted = false;
  if (!pool) return nullptr;
  std::unique_lock<std::mutex> lock(pool->mu);
  // The end and a failed link both return null; the cleared error is what tells them apart.
  if (pool->deliver >= pool->links.size()) {
    pool->last_kind = CF_FAIL_NONE;
    pool->last_start_row = 0;
    pool->last_error[0] = '\0';
    return nullptr;
  }
  const size_t ring = pool->ring.size();
  auto ready = [&] { return pool->stop.load() || pool->ring[pool->deliver % ring].ready; };
  const bool waits = !ready();
  const auto wait_from = waits ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
  if (interrupt == nullptr) {
    pool->result.wait(lock, ready);
  } else {
    while (!pool->result.wait_for(lock, std::chrono::milliseconds(100), ready)) {
      // The callback runs without the mutex, so workers can store results meanwhile.
      lock.unlock();
      const bool stop = interrupt(ctx);
      lock.lock();
      // If the object arrived while the callback ran, it is handed out in spite of the request to
      // stop, because the next wait ends at once.
      if (stop && !ready()) {
        if (interrupted) *interrupted = true;
        return nullptr;
      }
    }
  }
  if (waits) {
    pool->consumer_wait_us +=
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - wait_from).count();
    ++pool->consumer_waits;
  }
  // A stopping pool hands out nothing and leaves the last error as it was.
  if (pool->stop.load()) return nullptr;
  cf_slot& slot = pool->ring[pool->deliver % ring];
  void* batch = slot.batch;
  if (slot.failed) {
    pool->last_kind = slot.kind;
    pool->last_start_row = slot.start_row;
    std::snprintf(pool->last_error, sizeof pool->last_error, "%s", slot.error);
    SPARK_LOG_WARN("Cloud fetch link %d failed (kind=%d startRow=%lld): %s", static_cast<int>(pool->deliver),
                   slot.kind, static_cast<long long>(slot.start_row), slot.error);
  } else {
    pool->last_kind = CF_FAIL_NONE;
    pool->last_start_row = 0;
    pool->last_error[0] = '\0';
    if (rows) *rows = slot.rows;
  }
  // Drops the pool's pointer to the batch, which is the caller's from now on, and opens the
  // position to a later link.
  slot = cf_slot{};
  pool->consumed = static_cast<int64_t>(pool->deliver);
  // Failed links advance as well, so the next call goes on to the following link rather than
  // repeating the failure.
  ++pool->deliver;
  // Moving deliver lets the claims reach one link further.
  pool->work.notify_all();
  return batch;
}

int32_t cloud_fetch_last_error(cloud_fetch* pool, int64_t* start_row, char* text, size_t text_size) noexcept {
  if (start_row) *start_row = 0;
  if (text && text_size) text[0] = '\0';
  if (!pool) return CF_FAIL_NONE;
  std::lock_guard<std::mutex> lock(pool->mu);
  if (start_row) *start_row = pool->last_start_row;
  if (text && text_size) std::snprintf(text, text_size, "%s", pool->last_error);
  return pool->last_kind;
}

bool cloud_fetch_consumed_link(cloud_fetch* pool, int64_t* start_row, int64_t* row_count) noexcept {
  if (!pool) return false;
  std::lock_guard<std::mutex> lock(pool->mu);
  if (pool->consumed < 0) return false;
  // Links stay in the vector after they are handed out, so this index remains valid across
  // appends.
  const cloud_link& l = pool->links[static_cast<size_t>(pool->consumed)];
  if (start_row) *start_row = l.start_row;
  if (row_count) *row_count = l.row_count;
  return true;
}

const void* cloud_fetch_get_schema(cloud_fetch* pool) noexcept {
  if (!pool) return nullptr;
  std::lock_guard<std::mutex> lock(pool->mu);
  return pool->schema;
}

bool cloud_fetch_has_more(cloud_fetch* pool) noexcept {
  if (!pool) return false;
  std::lock_guard<std::mutex> lock(pool->mu);
  // Counts links, not finished batches: true also while the remaining ones are in flight or have
  // failed.
  return pool->deliver < pool->links.size();
}

int32_t cloud_fetch_worker_count(cloud_fetch* pool) noexcept {
  // Needs no mutex, as the thread list is left alone between the start of the pool and its
  // destruction.
  return pool ? static_cast<int32_t>(pool->workers.size()) : 0;
}

int32_t cloud_fetch_slot_count(cloud_fetch* pool) noexcept {
  return pool ? pool->prefetch : 0;
}

int32_t cloud_fetch_link_count(cloud_fetch* pool) noexcept {
  if (!pool) return 0;
  std::lock_guard<std::mutex> lock(pool->mu);
  return static_cast<int32_t>(pool->links.size());
}

int32_t cloud_fetch_unclaimed(cloud_fetch* pool) noexcept {
  if (!pool) return 0;
  std::lock_guard<std::mutex> lock(pool->mu);
  // claim never passes the number of links, so the unsigned subtraction cannot wrap.
  return static_cast<int32_t>(pool->links.size() - pool->claim);
}

void cloud_fetch_destroy(cloud_fetch* pool) noexcept {
  if (!pool) return;
  {
    // Setting the flag under the mutex keeps a thread from finding it clear and then going to
    // sleep just after the notification.
    std::lock_guard<std::mutex> lock(pool->mu);
    pool->stop.store(true);
    pool->work.notify_all();
    pool->result.notify_all();
  }
  // Joined without the mutex, which each worker takes again on its way out.
  for (std::thread& t : pool->workers) {
    if (t.joinable()) t.join();
  }
  // With the workers gone, the counters are read without the mutex.
  if (spark_perf_enabled()) {
    SPARK_LOG_INFO("[PERF] cloud_pool links=%zu handed_out=%zu workers=%zu slots=%d consumer_waits=%d "
                   "consumer_wait_ms=%.2f",
                   pool->links.size(), pool->deliver, pool->workers.size(), pool->prefetch, pool->consumer_waits,
                   static_cast<double>(pool->consumer_wait_us) / 1000.0);
  }
  // Calls on the pool from other threads must have returned by now, since the mutex goes with it.
  delete pool;
  SPARK_LOG_INFO("Cloud fetch destroyed");
}
