// The download worker pool: worker and slot counts, delivery in link order
// whatever order the downloads finish in, retries with back-off, final and
// renewable failures, the expiry pre-check, objects that are not exactly one
// record batch, links appended while the pool runs, destruction during
// back-off and the threads all gone afterwards. Objects are written by
// pyarrow and served by the project's object server and by Azurite. No log
// written during these tests may carry a link's signature.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "arrow/arrow.h"
#include "download/arrow_codec.h"
#include "download/cloud_fetch.h"
#include "support/threads.h"
#include "unit/download/download_fixtures.h"

namespace {

using zyl::test::Hs2Server;
using zyl::test::thread_count;

// Appended as the query of each object server URL, so that a log line that copies a whole URL is
// caught by the scan in LogScan.
constexpr const char* kSignature = "sig=SECRETSIGNATURE";

// Every log of this program goes to a private directory, scanned at the end.
class LogScan : public ::testing::Environment {
 public:
  // Runs during static initialisation, before any test creates a pool, so the variables are set
  // before the tests can cause a log to be written. mkdtemp replaces the X characters in place,
  // which is why it gets the writable buffer of tmpl, and dir_ keeps a copy of the result.
  LogScan() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "zyl-cf-logs-XXXXXX").string();
    dir_ = mkdtemp(tmpl.data());
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("SPARK_LOG_FILE", (dir_ + "/driver.log").c_str(), 1);
  }
  // Google Test calls this once, after the last test, so the scan covers the output of the whole
  // program.
  void TearDown() override {
    size_t scanned = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      if (!e.is_regular_file()) continue;
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      std::string text = ss.str();
      // Adding up the sizes lets the check after the loop reject a run in which nothing was
      // logged, which would otherwise pass without proving anything.
      scanned += text.size();
      EXPECT_EQ(text.find("SECRETSIGNATURE"), std::string::npos) << e.path() << " carries a signature";
      // Wider than the check above: it also catches the signatures of the Azurite links, whose
      // values are not known beforehand.
      EXPECT_EQ(text.find("sig="), std::string::npos) << e.path() << " carries a query string";
    }
    EXPECT_GT(scanned, 0u) << "no log was written to " << dir_;
    std::filesystem::remove_all(dir_);
  }

 private:
  std::string dir_;
};
::testing::Environment* const kLogScan = ::testing::AddGlobalTestEnvironment(new LogScan);

// Destroys the pool at the end of the scope, including when a failed ASSERT leaves the test early.
// The conversion to cloud_fetch* lets a holder be passed straight to the cloud_fetch functions. A
// null pool is fine, as cloud_fetch_destroy accepts it.
struct pool_ptr {
  cloud_fetch* p = nullptr;
  ~pool_ptr() { cloud_fetch_destroy(p); }
  cloud_fetch* operator->() const { return p; }
  operator cloud_fetch*() const { return p; }
};

// Numbers the links by row: each start is the previous start plus the previous count, so rows {10,
// 11, 12, 13} from 0 give starts 0, 10, 21 and 33. A link without an entry in rows counts as one
// row. The links point into the strings of urls, so that vector must stay alive and unchanged
// while they are used.
std::vector<cloud_link> links_to(const std::vector<std::string>& urls, int64_t first_row = 0,
                                 const std::vector<int64_t>& rows = {}) {
  std::vector<cloud_link> out;
  int64_t start = first_row;
  for (size_t i = 0; i < urls.size(); ++i) {
    int64_t n = i < rows.size() ? rows[i] : 1;
    out.push_back(cloud_link{const_cast<char*>(urls[i].c_str()), start, n, 0, 0});
    start += n;
  }
  return out;
}

// The four vectors grow together, so index i in each describes the link at position i.
struct delivered {
  std::vector<int64_t> rows;  // per batch, -1 for a failed link
  std::vector<int32_t> kinds;
  std::vector<std::string> texts;
  std::vector<int64_t> start_rows;
};

// Takes batches until the pool has no more, and goes on past failed links so that a test sees the
// outcome of each position. It owns every batch it receives and frees it at once, keeping only the
// numbers.
delivered drain(cloud_fetch* pool) {
  delivered d;
  while (cloud_fetch_has_more(pool)) {
    int64_t rows = 0;
    void* b = cloud_fetch_next(pool, &rows);
    char text[CF_ERROR_SIZE];
    int64_t start = 0;
    // Must be read before the next cloud_fetch_next, because it describes the link that was just
    // handed out.
    int32_t kind = cloud_fetch_last_error(pool, &start, text, sizeof text);
    if (b) {
      EXPECT_EQ(static_cast<arrow_batch*>(b)->row_count, rows);
      cf_arrow_codec.free_batch(b);
    }
    // A failed link gives a null batch. Recording -1 keeps it apart from a batch that has zero
    // rows.
    d.rows.push_back(b ? rows : -1);
    d.kinds.push_back(kind);
    d.texts.push_back(text);
    d.start_rows.push_back(start);
  }
  return d;
}

// ca_file borrows the characters of ca. Callers pass the temporary from ca() inside the
// cloud_fetch_init expression, and it lives until that whole expression ends, so the pointer is
// valid during the call. Storing the settings in a variable first would leave it dangling.
cloud_fetch_settings settings(int threads, int prefetch, const std::string& ca) {
  cloud_fetch_settings s;
  s.threads = threads;
  s.prefetch = prefetch;
  s.timeout_ms = 10000;
  s.ca_file = ca.c_str();
  return s;
}

// ---- Against the project's object server ----------------------------------

class PoolTest : public ::testing::Test {
 protected:
  // Each fixture derived from PoolTest is a suite of its own, so this runs once for each of them
  // and starts a new server in the shared srv_. Suites run one after another, so they never need
  // two servers at once. An item that is an array answers successive requests with successive
  // entries.
  static void SetUpTestSuite() {
    nlohmann::json items = nlohmann::json::object();
    auto arrow = [](int rows) { return nlohmann::json{{"arrow", {{"generate_rows", rows}}}}; };
    // Object i has i + 1 rows, so the row count alone tells which object was delivered and shows a
    // swap or a repeat.
    for (int i = 0; i < 12; ++i) items["/r/" + std::to_string(i)] = arrow(i + 1);
    // Finish in reverse order: the first link is the slowest.
    for (int i = 0; i < 4; ++i) {
      auto a = arrow(10 + i);
      // The delays are 900, 600, 300 and 0 ms, with 10 to 13 rows.
      a["delay_ms"] = 900 - 300 * i;
      items["/slow/" + std::to_string(i)] = a;
    }
    items["/503-then-ok"] = nlohmann::json::array({{{"status", 503}}, arrow(5)});
    items["/503-twice-then-ok"] = nlohmann::json::array({{{"status", 503}}, {{"status", 500}}, arrow(6)});
    items["/503-always"] = {{"status", 503}};
    items["/429-then-ok"] = nlohmann::json::array({{{"status", 429}}, arrow(3)});
    items["/404"] = {{"status", 404}};
    items["/400"] = {{"status", 400}, {"body", "bad request"}};
    items["/403-signature"] = {{"status", 403}, {"body", "<Error><Code>SignatureDoesNotMatch</Code></Error>"}};
    items["/403-azure-expired"] = {{"status", 403}, {"body", "<Error><Code>AuthenticationFailed</Code></Error>"}};
    items["/403-denied"] = {{"status", 403}, {"body", "<Error><Code>AuthorizationFailure</Code></Error>"}};
    items["/403-empty"] = {{"status", 403}, {"body", ""}};
    items["/empty-then-ok"] = nlohmann::json::array({{{"body", ""}}, arrow(2)});
    items["/cut-then-ok"] = nlohmann::json::array({{{"body", "0123456789"}, {"truncate", 4}}, arrow(2)});
    // Ten rows in batches of four make three batches of 4, 4 and 2. Keeping only the first would
    // lose 6 rows, the number the failure text must name.
    items["/two-batches"] = {{"arrow", {{"generate_rows", 10}, {"batch_rows", 4}}}};
    items["/bare"] = {{"arrow", {{"generate_rows", 7}, {"form", "bare"}}}};
    items["/garbage"] = {{"body", "this is not an Arrow stream"}};
    items["/schema-only"] = {{"arrow", {{"rows", nlohmann::json::array()}}}};
    nlohmann::json scenario = {{"schema", {{{"name", "id"}, {"type", "BIGINT"}}, {{"name", "s"}, {"type", "STRING"}}}},
                               {"objects", {{"items", items}}}};
    srv_ = new Hs2Server(scenario.dump());
  }
  static void TearDownTestSuite() { delete srv_; }

  // The server's request log is matched on the path without this query, so gets_of takes the bare
  // path.
  static std::string url(const std::string& path) { return srv_->objects_base() + path + "?" + kSignature; }
  static std::vector<std::string> urls(const std::vector<std::string>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(url(p));
    return out;
  }
  // Counts the requests since the server started, not since the test began. Tests in a suite share
  // the server and its paths, so they take the count before and compare the difference.
  static size_t gets_of(const std::string& path) {
    size_t n = 0;
    for (auto& r : srv_->requests("GET")) n += r.value("path", "") == path;
    return n;
  }
  static std::string ca() { return srv_->ca_cert_path(); }

  static Hs2Server* srv_;
};
Hs2Server* PoolTest::srv_ = nullptr;

// threads and prefetch are the settings asked for, with 0 meaning unset; workers and slots are
// what the pool must make of them.
struct size_case {
  int links, threads, prefetch, workers, slots;
};

class PoolSize : public PoolTest, public ::testing::WithParamInterface<size_case> {};

// The drain afterwards shows that each of these sizes still delivers all links in order, including
// a ring much smaller than the list of links.
TEST_P(PoolSize, WorkersAndSlots) {
  const size_case& c = GetParam();
  std::vector<std::string> paths;
  for (int i = 0; i < c.links; ++i) paths.push_back("/r/" + std::to_string(i));
  auto u = urls(paths);
  auto l = links_to(u);
  pool_ptr pool{cloud_fetch_init(l.data(), c.links, settings(c.threads, c.prefetch, ca()), &cf_arrow_codec)};
  ASSERT_NE(pool.p, nullptr);
  EXPECT_EQ(cloud_fetch_worker_count(pool), c.workers);
  EXPECT_EQ(cloud_fetch_slot_count(pool), c.slots);
  delivered d = drain(pool);
  ASSERT_EQ(d.rows.size(), static_cast<size_t>(c.links));
  for (int i = 0; i < c.links; ++i) EXPECT_EQ(d.rows[i], i + 1);
}

// Workers are the threads asked for, or 8 when unset, but no more than the links. Slots are the
// larger of prefetch and workers, again capped by the links. With 10 links, 8 threads and prefetch
// 2, the slots rise from 2 to 8; with 12 links, 4 threads and prefetch 16, they drop to 12.
INSTANTIATE_TEST_SUITE_P(Settings, PoolSize,
                         ::testing::Values(size_case{3, 8, 0, 3, 3},    // fewer links than workers
                                           size_case{10, 8, 2, 8, 8},   // ring raised to the workers
                                           size_case{10, 0, 0, 8, 8},   // defaults
                                           size_case{12, 4, 16, 4, 12}, // ring bounded by the links
                                           size_case{5, 2, 3, 2, 3},
                                           size_case{2, 0, 6, 2, 2},    // threads unset: 8
                                           size_case{12, 1, 1, 1, 1}));

// Four workers and four slots let all the downloads run at the same time, so the last link
// finishes first and must wait in its slot for the three before it.
TEST_F(PoolTest, OutOfOrderCompletionDeliveredInLinkOrder) {
  auto u = urls({"/slow/0", "/slow/1", "/slow/2", "/slow/3"});
  auto l = links_to(u, 0, {10, 11, 12, 13});
  auto t0 = std::chrono::steady_clock::now();
  pool_ptr pool{cloud_fetch_init(l.data(), 4, settings(4, 4, ca()), &cf_arrow_codec)};
  ASSERT_NE(pool.p, nullptr);
  delivered d = drain(pool);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_EQ(d.rows, (std::vector<int64_t>{10, 11, 12, 13}));
  // In parallel: about the slowest object's delay, not the sum (1800 ms).
  EXPECT_LT(ms, 1600);
  int64_t start = -1, count = -1;
  // Reports the link consumed last. Its start is 10 + 11 + 12 = 33.
  ASSERT_TRUE(cloud_fetch_consumed_link(pool, &start, &count));
  EXPECT_EQ(start, 33);
  EXPECT_EQ(count, 13);
  // Asking again after the end gives null without a failure, so a null batch alone does not mean
  // an error; the kind has to be checked too.
  EXPECT_EQ(cloud_fetch_next(pool), nullptr);
  EXPECT_EQ(cloud_fetch_last_error(pool, nullptr, nullptr, 0), CF_FAIL_NONE);
}

struct outcome_case {
  const char* name;
  const char* path;
  int64_t rows;       // rows delivered, -1 for a failed link
  int32_t kind;
  const char* text;   // start of the failure text
  size_t requests;
  int min_ms;         // back-off the outcome must have waited
};

class LinkOutcome : public PoolTest, public ::testing::WithParamInterface<outcome_case> {};

// One link, one worker and one slot, so the time and the number of requests belong to this link
// alone.
TEST_P(LinkOutcome, KindTextAndAttempts) {
  const outcome_case& c = GetParam();
  size_t before = gets_of(c.path);
  auto u = urls({c.path});
  // Starting at row 500 shows that the failure reports the link's own start row and not its index,
  // 0. A link expected to fail has -1 in rows, so it declares one row instead.
  auto l = links_to(u, 500, {c.rows > 0 ? c.rows : 1});
  auto t0 = std::chrono::steady_clock::now();
  pool_ptr pool{cloud_fetch_init(l.data(), 1, settings(1, 1, ca()), &cf_arrow_codec)};
  ASSERT_NE(pool.p, nullptr);
  delivered d = drain(pool);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  ASSERT_EQ(d.rows.size(), 1u);
  EXPECT_EQ(d.rows[0], c.rows);
  EXPECT_EQ(d.kinds[0], c.kind);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. An empty expected text matches anything, so successful cases do not check the text.
  EXPECT_EQ(d.texts[0].rfind(c.text, 0), 0u) << d.texts[0];
  if (c.kind != CF_FAIL_NONE) {
    EXPECT_EQ(d.start_rows[0], 500);
  }
  EXPECT_EQ(gets_of(c.path) - before, c.requests);
  // Only a lower bound, since a slow machine may take longer. The waits are 200 ms after the first
  // attempt and 400 ms after the second, so two retries need at least 600 ms.
  EXPECT_GE(ms, c.min_ms);
}

// A link gets at most three attempts. 429, 5xx, an empty body and a cut body are retried; 400 and
// 404 are final at once. For 403 the body decides: a signature or authentication error, or no
// body, asks for a new link, while AuthorizationFailure is final. Objects that arrive whole but
// cannot be used are not fetched again, hence one request each.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LinkOutcome,
    ::testing::Values(
        outcome_case{"retried_503", "/503-then-ok", 5, CF_FAIL_NONE, "", 2, 200},
        outcome_case{"retried_twice", "/503-twice-then-ok", 6, CF_FAIL_NONE, "", 3, 600},
        outcome_case{"retried_429", "/429-then-ok", 3, CF_FAIL_NONE, "", 2, 200},
        outcome_case{"retried_empty_body", "/empty-then-ok", 2, CF_FAIL_NONE, "", 2, 200},
        outcome_case{"retried_cut_body", "/cut-then-ok", 2, CF_FAIL_NONE, "", 2, 200},
        outcome_case{"three_503", "/503-always", -1, CF_FAIL_DOWNLOAD, "HTTP 503 for link 0", 3, 600},
        outcome_case{"not_found_final", "/404", -1, CF_FAIL_DOWNLOAD, "HTTP 404 for link 0", 1, 0},
        outcome_case{"bad_request_final", "/400", -1, CF_FAIL_DOWNLOAD, "HTTP 400 for link 0", 1, 0},
        outcome_case{"signature_renewable", "/403-signature", -1, CF_FAIL_EXPIRED,
                     "HTTP 403 (expired signed URL) for link 0", 1, 0},
        outcome_case{"azure_expiry_renewable", "/403-azure-expired", -1, CF_FAIL_EXPIRED,
                     "HTTP 403 (expired signed URL) for link 0", 1, 0},
        outcome_case{"empty_403_renewable", "/403-empty", -1, CF_FAIL_EXPIRED,
                     "HTTP 403 (expired signed URL) for link 0", 1, 0},
        outcome_case{"denied_final", "/403-denied", -1, CF_FAIL_DOWNLOAD, "HTTP 403 for link 0", 1, 0},
        outcome_case{"two_batches_refused", "/two-batches", -1, CF_FAIL_CORRUPT,
                     "object for link 0 contains 3 Arrow record batches but the protocol allows one; delivering it "
                     "would discard 6 rows",
                     1, 0},
        outcome_case{"bare_batch_first_refused", "/bare", -1, CF_FAIL_CORRUPT, "Arrow decode failed for link 0 (",
                     1, 0},
        outcome_case{"garbage_refused", "/garbage", -1, CF_FAIL_CORRUPT, "Arrow decode failed for link 0 (27 bytes): ",
                     1, 0},
        outcome_case{"no_batch_refused", "/schema-only", -1, CF_FAIL_CORRUPT, "Arrow decode failed for link 0", 1,
                     0}),
    [](const auto& info) { return std::string(info.param.name); });

// A bare batch carries no schema and is refused when it comes first, as LinkOutcome shows. The
// single worker matters: it decodes /r/0 before it turns to /bare, so the schema is there in time.
// With more workers the order would be a race.
TEST_F(PoolTest, BareBatchAcceptedOnceThePoolHasASchema) {
  auto u = urls({"/r/0", "/bare"});
  auto l = links_to(u, 0, {1, 7});
  pool_ptr pool{cloud_fetch_init(l.data(), 2, settings(1, 1, ca()), &cf_arrow_codec)};
  delivered d = drain(pool);
  EXPECT_EQ(d.rows, (std::vector<int64_t>{1, 7}));
  EXPECT_NE(cloud_fetch_get_schema(pool), nullptr);
}

// The failure takes up its own turn in the sequence, and its start row, 1, tells the caller which
// rows are lacking. The error state must be clear again for the link after it.
TEST_F(PoolTest, FailedLinkSurfacesAtItsPositionAndOthersGoOn) {
  auto u = urls({"/r/0", "/404", "/r/2"});
  auto l = links_to(u, 0, {1, 1, 3});
  pool_ptr pool{cloud_fetch_init(l.data(), 3, settings(3, 3, ca()), &cf_arrow_codec)};
  delivered d = drain(pool);
  EXPECT_EQ(d.rows, (std::vector<int64_t>{1, -1, 3}));
  EXPECT_EQ(d.kinds, (std::vector<int32_t>{0, CF_FAIL_DOWNLOAD, 0}));
  EXPECT_EQ(d.start_rows[1], 1);
}

struct expiry_case {
  const char* name;
  int64_t expires_in;  // seconds from now; 0: no expiry
  int32_t kind;
  size_t requests;
};

class ExpiryPreCheck : public PoolTest, public ::testing::WithParamInterface<expiry_case> {};

// Compares request counts as well as kinds, because a refusal by the pre-check must cost no
// request at all.
TEST_P(ExpiryPreCheck, NearExpiryIsNotRequested) {
  const expiry_case& c = GetParam();
  size_t before = gets_of("/r/3");
  std::string u = url("/r/3");
  // Zero has to stay zero here: adding it to the current time would turn "no expiry" into "expires
  // now".
  cloud_link l{const_cast<char*>(u.c_str()), 0, 4, 0, c.expires_in ? std::time(nullptr) + c.expires_in : 0};
  pool_ptr pool{cloud_fetch_init(&l, 1, settings(1, 1, ca()), &cf_arrow_codec)};
  delivered d = drain(pool);
  EXPECT_EQ(d.kinds[0], c.kind);
  if (c.kind == CF_FAIL_EXPIRED) {
    EXPECT_EQ(d.texts[0].rfind("Signed URL for link 0 expired before download (expiryTime=", 0), 0u) << d.texts[0];
    EXPECT_NE(d.texts[0].find("guard=30s)"), std::string::npos) << d.texts[0];
  }
  EXPECT_EQ(gets_of("/r/3") - before, c.requests);
}

// With the guard of 30 s, a link with 20 s left is treated like one already expired, and one with
// 60 s left is still fetched.
INSTANTIATE_TEST_SUITE_P(Links, ExpiryPreCheck,
                         ::testing::Values(expiry_case{"in_20s", 20, CF_FAIL_EXPIRED, 0},
                                           expiry_case{"past", -100, CF_FAIL_EXPIRED, 0},
                                           expiry_case{"in_60s", 60, CF_FAIL_NONE, 1},
                                           expiry_case{"none", 0, CF_FAIL_NONE, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PoolTest, ExpiryDuringBackOffEndsTheRetries) {
  // Expires 31 s from now: the pre-check passes, the 200 ms back-off after
  // the 503 runs into the 30 s guard only if the clock moves on a second.
  size_t before = gets_of("/503-always");
  std::string u = url("/503-always");
  cloud_link l{const_cast<char*>(u.c_str()), 0, 1, 0, std::time(nullptr) + 31};
  // Wait until just before a second boundary so the back-off crosses it.
  while (std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
             .count() % 1000 < 900) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Set again because the wait above may have moved into a later second. Starting at x.9 s, the
  // first check sees 31 s left and passes; after 200 ms the clock reads x + 1, 30 s are left, and
  // the guard applies.
  l.expiry_time = std::time(nullptr) + 31;
  pool_ptr pool{cloud_fetch_init(&l, 1, settings(1, 1, ca()), &cf_arrow_codec)};
  delivered d = drain(pool);
  EXPECT_EQ(d.kinds[0], CF_FAIL_EXPIRED);
  EXPECT_EQ(d.texts[0].rfind("Signed URL for link 0 expired during retry backoff (expiryTime=", 0), 0u) << d.texts[0];
  // The first 503 is the only request: the expiry is noticed before the second attempt is sent.
  EXPECT_EQ(gets_of("/503-always") - before, 1u);
}

// Waits until all three workers have had their first 503, so that destroy meets them in the
// back-off and not in a transfer.
TEST_F(PoolTest, DestroyedDuringBackOffWithoutFurtherRequests) {
  int threads_before = thread_count();
  size_t before = gets_of("/503-always");
  auto u = urls({"/503-always", "/503-always", "/503-always"});
  auto l = links_to(u);
  cloud_fetch* pool = cloud_fetch_init(l.data(), 3, settings(3, 3, ca()), &cf_arrow_codec);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(thread_count(), threads_before + 3);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (gets_of("/503-always") - before < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Exactly three: fewer means that the deadline passed, more means that a retry was already sent
  // and the timing below would prove nothing.
  ASSERT_EQ(gets_of("/503-always") - before, 3u);
  auto t0 = std::chrono::steady_clock::now();
  cloud_fetch_destroy(pool);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // The limit lies below the 200 ms of the first back-off, so destroy has to wake the sleeping
  // workers to meet it.
  EXPECT_LT(ms, 150) << "destroy waited for the back-off";
  EXPECT_EQ(thread_count(), threads_before);
  // Both retries would fall within 200 + 400 = 600 ms, so after 700 ms of silence none is still to
  // come.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  EXPECT_EQ(gets_of("/503-always") - before, 3u);
}

// After 300 ms /slow/0 is still inside its 900 ms delay, while the other, undelayed objects have
// had time to arrive. Nothing was taken out, so destroy has to deal with a running transfer and
// finished batches together.
TEST_F(PoolTest, DestroyedMidDownloadAndWithUndeliveredBatches) {
  int threads_before = thread_count();
  auto u = urls({"/r/0", "/r/1", "/slow/0", "/r/3"});
  auto l = links_to(u);
  cloud_fetch* pool = cloud_fetch_init(l.data(), 4, settings(4, 4, ca()), &cf_arrow_codec);
  ASSERT_NE(pool, nullptr);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto t0 = std::chrono::steady_clock::now();
  cloud_fetch_destroy(pool);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
  // Leaves room for the slow transfer to run to its end; what matters is that destroy returns and
  // that its threads are gone.
  EXPECT_LT(ms, 1500);
  EXPECT_EQ(thread_count(), threads_before);
}

// Nothing is consumed: the workers download the prefetch slots' worth of
// objects and one more each, then wait. A slow object at the head holds back
// neither the workers nor more memory than that.
struct ahead_case {
  // ahead is the number of links the workers may take before anything is consumed.
  const char* name;
  int threads, prefetch, ahead;
  bool slow_head;
};

class DownloadsAhead : public PoolTest, public ::testing::WithParamInterface<ahead_case> {};

// Polls until the expected number of links has been requested, then waits longer to see that it
// does not grow. The first step alone would miss a pool that downloads too much.
TEST_P(DownloadsAhead, BoundedBySlotsPlusWorkers) {
  const ahead_case& c = GetParam();
  const int n = 12;
  std::vector<std::string> paths;
  for (int i = 0; i < n; ++i) paths.push_back(i == 0 && c.slow_head ? "/slow/0" : "/r/" + std::to_string(i));
  std::vector<size_t> before;
  // Counted for each path, since earlier cases in this suite have requested the same objects.
  for (const auto& p : paths) before.push_back(gets_of(p));
  auto u = urls(paths);
  auto l = links_to(u);
  pool_ptr pool{cloud_fetch_init(l.data(), n, settings(c.threads, c.prefetch, ca()), &cf_arrow_codec)};
  ASSERT_NE(pool.p, nullptr);
  // Counts links with at least one new request, not requests, so a repeated download of one object
  // would not be taken for progress.
  auto requested = [&] {
    int k = 0;
    for (int i = 0; i < n; ++i) k += gets_of(paths[i]) > before[i];
    return k;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (requested() < c.ahead && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Settled: no worker takes a further link while nothing is handed out.
  std::this_thread::sleep_for(std::chrono::milliseconds(c.slow_head ? 1200 : 400));
  EXPECT_EQ(requested(), c.ahead);
  // The pool's own count must agree with the server's: links that were not requested are also not
  // claimed by a worker.
  EXPECT_EQ(cloud_fetch_unclaimed(pool), n - c.ahead);
  delivered d = drain(pool);
  ASSERT_EQ(d.rows.size(), static_cast<size_t>(n));
  // /slow/0 has 10 rows, while /r/i has i + 1.
  for (int i = 0; i < n; ++i) EXPECT_EQ(d.rows[i], i == 0 && c.slow_head ? 10 : i + 1);
}

// Each value is slots plus workers. Prefetch 0 with 2 threads gives 2 slots, so 2 + 2 = 4;
// prefetch 5 gives 5 + 2 = 7. In "slow_head" the pause of 1200 ms outlasts the 900 ms delay of the
// first object, so its arrival must not let the workers go further.
INSTANTIATE_TEST_SUITE_P(Ring, DownloadsAhead,
                         ::testing::Values(ahead_case{"defaults", 2, 0, 4, false},
                                           ahead_case{"more_slots", 2, 5, 7, false},
                                           ahead_case{"one_worker", 1, 1, 2, false},
                                           ahead_case{"slow_head", 3, 3, 6, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Appends after one batch was taken and one is left, so the ring has to carry on across the border
// between the two windows.
TEST_F(PoolTest, AppendedLinksFollowWithoutNewWorkers) {
  auto first = urls({"/r/0", "/r/1"});
  auto l = links_to(first, 0, {1, 2});
  pool_ptr pool{cloud_fetch_init(l.data(), 2, settings(2, 4, ca()), &cf_arrow_codec)};
  ASSERT_NE(pool.p, nullptr);
  int workers = cloud_fetch_worker_count(pool);
  int64_t rows = 0;
  void* b = cloud_fetch_next(pool, &rows);
  ASSERT_NE(b, nullptr);
  cf_arrow_codec.free_batch(b);
  EXPECT_EQ(rows, 1);
  // The next window arrives while the first is still being handed out.
  auto more = urls({"/r/2", "/r/3", "/r/4"});
  // The new window starts at row 3, directly after the 1 + 2 rows of the first.
  auto m = links_to(more, 3, {3, 4, 5});
  // append_owned takes over the array and its URLs, so both are allocated with malloc and strdup
  // instead of pointing into the vectors. After the call the test must not free them.
  auto* owned = static_cast<cloud_link*>(std::malloc(3 * sizeof(cloud_link)));
  for (int i = 0; i < 3; ++i) {
    owned[i] = m[i];
    owned[i].url = strdup(m[i].url);
  }
  ASSERT_TRUE(cloud_fetch_append_owned(pool, owned, 3));
  // Links already delivered still count: 2 + 3 = 5, although one batch has been taken.
  EXPECT_EQ(cloud_fetch_link_count(pool), 5);
  delivered d = drain(pool);
  EXPECT_EQ(d.rows, (std::vector<int64_t>{2, 3, 4, 5}));
  EXPECT_EQ(cloud_fetch_worker_count(pool), workers);
  EXPECT_FALSE(cloud_fetch_has_more(pool));
}

// Covers both ways of creating a pool. cloud_fetch_init leaves the caller's array alone, so it can
// be given a link on the stack; cloud_fetch_init_owned takes the array even when it returns null,
// so the caller must not free it afterwards.
TEST(PoolCreate, RefusesNoLinksAndTakesOwnershipOnFailure) {
  EXPECT_EQ(cloud_fetch_init(nullptr, 1, {}, &cf_arrow_codec), nullptr);
  cloud_link one{nullptr, 0, 1, 0, 0};
  EXPECT_EQ(cloud_fetch_init(&one, 0, {}, &cf_arrow_codec), nullptr);
  EXPECT_EQ(cloud_fetch_init_owned(nullptr, 1, {}, &cf_arrow_codec), nullptr);
  // Refused and freed by the pool, URLs included (the sanitizer build
  // reports a leak otherwise): no links, and no codec.
  auto* none = static_cast<cloud_link*>(std::calloc(1, sizeof(cloud_link)));
  EXPECT_EQ(cloud_fetch_init_owned(none, 0, {}, &cf_arrow_codec), nullptr);
  auto* owned = static_cast<cloud_link*>(std::calloc(1, sizeof(cloud_link)));
  owned[0].url = strdup("https://127.0.0.1:1/x");
  EXPECT_EQ(cloud_fetch_init_owned(owned, 1, {}, nullptr), nullptr);
  // The functions accept a null pool, so a caller whose creation failed can still run its usual
  // loop and clean-up.
  EXPECT_EQ(cloud_fetch_next(nullptr), nullptr);
  EXPECT_EQ(cloud_fetch_last_error(nullptr, nullptr, nullptr, 0), CF_FAIL_NONE);
  EXPECT_FALSE(cloud_fetch_has_more(nullptr));
  cloud_fetch_destroy(nullptr);
}

// ---- Against Azurite ------------------------------------------------------

TEST(AzuritePool, SignedObjectsInLinkOrderAndDeniedLinksFinal) {
  nlohmann::json info = zyl::test::azurite_info();
  std::string ca = info["ca_cert"];
  nlohmann::json objects = nlohmann::json::object();
  std::vector<int64_t> rows;
  for (int i = 0; i < 24; ++i) {
    // The counts run from 1000 to 1851 in steps of 37. All differ, so comparing the whole list
    // also proves the order.
    rows.push_back(1000 + 37 * i);
    objects["pool/r" + std::to_string(i)] = {{"arrow", {{"generate_rows", rows.back()}, {"compression", "zstd"}}}};
  }
  objects["pool/expired"] = {{"arrow", {{"generate_rows", 5}}}, {"expires_in", -120}};
  nlohmann::json req = {{"container", "cfpool"},
                        {"schema", {{{"name", "id"}, {"type", "BIGINT"}}, {{"name", "s"}, {"type", "STRING"}}}},
                        {"objects", objects}};
  nlohmann::json urls = zyl::test::azurite_put(req);
  std::vector<std::string> u;
  for (int i = 0; i < 24; ++i) u.push_back(urls["pool/r" + std::to_string(i)]);
  auto l = links_to(u, 0, rows);
  pool_ptr pool{cloud_fetch_init(l.data(), 24, settings(8, 0, ca), &cf_arrow_codec)};
  ASSERT_NE(pool.p, nullptr);
  delivered d = drain(pool);
  EXPECT_EQ(d.rows, rows);
  for (int32_t k : d.kinds) EXPECT_EQ(k, CF_FAIL_NONE);

  // A SAS link past its expiry that the pre-check cannot see (no expiry in
  // the link): Azurite answers 403 AuthorizationFailure, a denial, final.
  std::string expired = urls["pool/expired"];
  // The final 0 says that no expiry is known, which makes the pool send the request. The link
  // borrows the characters of expired, which stays in scope for both pools below.
  cloud_link e{const_cast<char*>(expired.c_str()), 0, 5, 0, 0};
  pool_ptr p2{cloud_fetch_init(&e, 1, settings(1, 1, ca), &cf_arrow_codec)};
  delivered d2 = drain(p2);
  EXPECT_EQ(d2.kinds[0], CF_FAIL_DOWNLOAD);
  EXPECT_EQ(d2.texts[0], "HTTP 403 for link 0");

  // With the expiry the link carries, the pre-check sees it and asks for renewal.
  e.expiry_time = std::time(nullptr) - 120;
  // The same URL as before; only the expiry time differs, and it turns a final failure into a
  // renewable one.
  pool_ptr p3{cloud_fetch_init(&e, 1, settings(1, 1, ca), &cf_arrow_codec)};
  delivered d3 = drain(p3);
  EXPECT_EQ(d3.kinds[0], CF_FAIL_EXPIRED);
}

}  // namespace
