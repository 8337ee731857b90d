// Results that arrive as download links, through the unixODBC driver manager
// against the scriptable HiveServer2 server (links in the binary-column
// payload and in the row set's link field) and its HTTPS object server: link
// windows read one after another or collected eagerly, out-of-order downloads
// delivered in link order, renewal of expired links by re-reading the result
// from its start, and every way a link result can be refused.

#include <sql.h>
#include <sqlext.h>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "odbc/exec_fetch_support.h"
#include "support/hs2_server.h"
#include "support/threads.h"

using nlohmann::json;
using zyl::test::Hs2Server;
using zyl::test::thread_count;
using zyl::test::Odbc;
using zyl::test::Stmt;

namespace {

// Passed to each server the tests below start, so they all run over the same transport setting.
const Hs2Server::Options kUnframed{.transport = "unframed"};
// link() appends this query string to every URL it builds. Objects are registered under the bare
// path, and the GET check in ExpiredLinkRenewedByReadingFromTheStart also compares a bare path.
constexpr const char* kSig = "sig=SECRETSIG";

// Each column is a list of pairs that start with a string, which nlohmann::json turns into an
// object. The column order must match the value order in rows_from().
const json kSchema = json::array({{{"name", "id"}, {"type", "BIGINT"}}, {{"name", "s"}, {"type", "STRING"}}});

// Rows [first, first + n) of the result: (i, "v<i>").
json rows_from(int64_t first, int64_t n) {
    json r = json::array();
    // The pair starts with a number, so json keeps it as a two-element array, one value per column
    // of kSchema.
    for (int64_t i = first; i < first + n; ++i) r.push_back({i, "v" + std::to_string(i)});
    return r;
}

// Builds the same rows in the "id|s" form that read_rows() returns, so a test can compare whole
// vectors. expected(7, 2) gives "7|v7" and "8|v8". Because the id is in every row, the comparison
// catches lost, repeated and reordered rows alike.
std::vector<std::string> expected(int64_t first, int64_t n) {
    std::vector<std::string> out;
    for (int64_t i = first; i < first + n; ++i) out.push_back(std::to_string(i) + "|v" + std::to_string(i));
    return out;
}

// A link to object `name`; expiry 0 keeps the server's default (far future).
json link(const std::string& name, int64_t start, int64_t rows, int64_t expiry = 0) {
    json l = {{"url", "{objects}/o/" + name + "?" + kSig}, {"startRow", start}, {"rowCount", rows}};
    // The expiry is in seconds since the epoch, the form kSoon has. Left out, the link counts as
    // fresh for the whole test.
    if (expiry != 0) l["expiry"] = expiry;
    return l;
}

// Links are taken as a vector: a braced list of one json value would be that
// value, not an array.
json payload_reply(const std::vector<json>& links, bool more = true) {
    // Puts the links in the binary-column payload. With the default more = true the driver has to
    // ask again, so a script built from such windows needs a later reply that ends the result.
    return {{"link_payload", {{"links", json(links)}}}, {"hasMoreRows", more}};
}
// Carries the same links in the row set's own link field. Mixing this with payload_reply() in one
// script covers both places a link can arrive.
json field_reply(const std::vector<json>& links, bool more = true) {
    return {{"links", json(links)}, {"hasMoreRows", more}};
}
// The reply that ends a result, with no rows and nothing more to come. Each script here finishes
// with it, even where the last link window already says hasMoreRows is false.
json end_reply() { return {{"rows", json::array()}, {"hasMoreRows", false}}; }

// Collects the script for one server. Fill it completely before calling dump(): the server is
// built from the resulting string, so later changes to the scenario do not reach it.
struct scenario {
    json objects = json::object();
    // Entries carrying a "match" are pushed ahead of the plain ones, so a request they describe
    // finds them first and other requests fall through to the ordinary windows.
    json fetch = json::array();  // FetchResults entries
    // A phase is entered through an entry whose "phase" names it, as renewal_time_cap does to
    // change the replies after the first re-read.
    json phases = json::object();  // name -> FetchResults entries of that phase
    // Adds object `name` holding rows [first, first + n).
    void object(const std::string& name, int64_t first, int64_t n, int delay_ms = 0) {
        json item = {{"arrow", {{"rows", rows_from(first, n)}}}};
        if (delay_ms) item["delay_ms"] = delay_ms;
        // Adding a name twice replaces the earlier object. Several links may point to one object.
        objects["/o/" + name] = item;
    }
    std::string dump() const {
        json doc = {{"schema", kSchema}, {"objects", {{"items", objects}}}, {"methods", {{"FetchResults", fetch}}}};
        // The "phases" key is created by the first assignment, so a scenario without phases has no
        // such key in its document.
        for (auto& [name, entries] : phases.items()) doc["phases"][name] = {{"FetchResults", entries}};
        return doc.dump();
    }
};

// The port and certificate path come from the running server, so the server must be built first.
// Tests also declare it before the connection, and reverse destruction then closes statement and
// connection while the server is still up.
std::unique_ptr<Odbc> connect(const Hs2Server& srv, const std::string& extra = "") {
    auto c = std::make_unique<Odbc>("Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";SSLCACert=" +
                                    srv.ca_cert_path() + ";" + extra);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use ASSERT. A
    // failed connection is reported and the object is still returned.
    EXPECT_TRUE(c->connected()) << c->error();
    return c;
}

// Rows as "id|s" until the fetch stops; *last gets the last return code.
std::vector<std::string> read_rows(Stmt& s, SQLRETURN* last, size_t max_rows = SIZE_MAX) {
    std::vector<std::string> out;
    SQLRETURN rc = SQL_SUCCESS;
    // The size test comes before SQLFetch, so reaching max_rows makes no further call. With
    // max_rows = 3 there are exactly three fetches, *last holds the third one's code, and the
    // fourth row is still there for the next reader.
    while (out.size() < max_rows && ((rc = SQLFetch(s)) == SQL_SUCCESS || rc == SQL_SUCCESS_WITH_INFO)) {
        char id[64], text[256];
        SQLLEN a = 0, b = 0;
        SQLGetData(s, 1, SQL_C_CHAR, id, sizeof id, &a);
        SQLGetData(s, 2, SQL_C_CHAR, text, sizeof text, &b);
        // The indicator decides before text is read, since the buffer holds no usable string for a
        // NULL column.
        out.push_back(std::string(id) + "|" + (b == SQL_NULL_DATA ? "<NULL>" : text));
    }
    if (last) *last = rc;
    return out;
}

// Counts the FetchResults calls the server recorded. The default of -1 counts them all; the
// renewal tests pass 4, which is FETCH_FIRST in HiveServer2's TFetchOrientation, to count only
// reads from the start.
size_t fetch_calls(const Hs2Server& srv, int orientation = -1) {
    size_t n = 0;
    for (auto& r : srv.requests("FetchResults")) {
        if (orientation < 0) {
            ++n;
        } else {
            const json& f = r["fields"];
            // is_object() has to be tested first because value() throws on anything else. A
            // request without an orientation counts as 0, and the boolean adds 0 or 1.
            n += f.is_object() && f.value("orientation", 0) == orientation;
        }
    }
    return n;
}

// ---- Results delivered whole ----------------------------------------------

TEST(CloudFetch, WindowsInLinkOrderDespiteOutOfOrderDownloads) {
    scenario sc;
    // First window (binary-column payload): the first object is the slowest.
    sc.object("a", 0, 40, 600);
    // With delays of 600, 300 and 0 ms, parallel downloads finish in the order c, b, a, the
    // reverse of the order the rows must come out in.
    sc.object("b", 40, 30, 300);
    sc.object("c", 70, 30);
    // Second window (row set link field).
    sc.object("d", 100, 25, 200);
    sc.object("e", 125, 5);
    // Each start is the previous start plus its row count: 0 + 40 = 40, 40 + 30 = 70, 70 + 30 =
    // 100. The next window has to go on at 100.
    sc.fetch.push_back(payload_reply({link("a", 0, 40), link("b", 40, 30), link("c", 70, 30)}));
    sc.fetch.push_back(field_reply({link("d", 100, 25), link("e", 125, 5)}, false));
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv, "CloudFetchEagerLinks=0;");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS) << s.diag().text;
    SQLRETURN last;
    auto rows = read_rows(s, &last);
    EXPECT_EQ(last, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(rows, expected(0, 130));
    // Every object fetched once, with the driver's agent.
    auto gets = srv.requests("GET");
    // One GET for each of the five objects; a repeated download would raise the count.
    EXPECT_EQ(gets.size(), 5u);
}

TEST(CloudFetch, EagerCollectionEndsWithoutAnotherRequest) {
    scenario sc;
    json replies = json::array();
    // Running start row across all windows. Each window adds 10 + 11 + 12 = 33 rows, so it ends at
    // 99, which is also the expected total.
    int64_t row = 0;
    for (int w = 0; w < 3; ++w) {
        json links = json::array();
        for (int k = 0; k < 3; ++k) {
            std::string name = "w" + std::to_string(w) + "k" + std::to_string(k);
            sc.object(name, row, 10 + k);
            links.push_back(link(name, row, 10 + k));
            row += 10 + k;
        }
        std::vector<json> v(links.begin(), links.end());
        // Windows 0 and 2 use the payload and window 1 the link field, so eager collection has to
        // join links from both places.
        sc.fetch.push_back(w % 2 ? field_reply(v) : payload_reply(v));
    }
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    // The cap of 100 is far above the nine links scripted, so the collection ends because the
    // result does and not because of the cap.
    auto c = connect(srv, "CloudFetchEagerLinks=2;CloudFetchEagerMaxLinks=100;");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    auto rows = read_rows(s, &last);
    EXPECT_EQ(last, SQL_NO_DATA) << s.diag().text;
    // The link windows all say more is to come, so the driver learns of the end only from the
    // fourth reply. A fifth call would mean it asked again after that.
    EXPECT_EQ(rows, expected(0, row));
    // Three replies of links and the empty one: four calls, none after.
    EXPECT_EQ(fetch_calls(srv), 4u);
}

TEST(CloudFetch, EagerLinkCapThenNextWindowAfterThePoolDrains) {
    scenario sc;
    int64_t row = 0;
    for (int w = 0; w < 3; ++w) {
        json links = json::array();
        // Windows of 10, 10 and 5 links with 3 rows each make 25 links and 75 rows.
        for (int k = 0; k < (w < 2 ? 10 : 5); ++k) {
            std::string name = "c" + std::to_string(w) + "_" + std::to_string(k);
            sc.object(name, row, 3);
            links.push_back(link(name, row, 3));
            row += 3;
        }
        sc.fetch.push_back(field_reply(std::vector<json>(links.begin(), links.end())));
    }
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    // The first window alone reaches the cap of 10 links, so the other 15 can only be read after
    // collection has stopped. Losing them at that point would show as fewer than 75 rows.
    auto c = connect(srv, "CloudFetchEagerLinks=2;CloudFetchEagerMaxLinks=10;");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    auto rows = read_rows(s, &last);
    EXPECT_EQ(last, SQL_NO_DATA) << s.diag().text;
    EXPECT_EQ(rows, expected(0, 75));
    EXPECT_EQ(srv.requests("GET").size(), 25u);
}

TEST(CloudFetch, EagerTimeCapThenTheRestWindowByWindow) {
    scenario sc;
    int64_t row = 0;
    for (int w = 0; w < 4; ++w) {
        std::vector<json> links;
        for (int k = 0; k < 3; ++k) {
            std::string name = "t" + std::to_string(w) + "_" + std::to_string(k);
            sc.object(name, row, 4);
            links.push_back(link(name, row, 4));
            row += 4;
        }
        json r = field_reply(links);
        // The second and third replies are slow: the 1 s cap ends the
        // collection after the third.
        if (w == 1 || w == 2) r["delay_ms"] = 700;
        sc.fetch.push_back(r);
    }
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv, "CloudFetchEagerLinks=2;CloudFetchEagerMaxLinks=1000;CloudFetchEagerMaxSeconds=1;");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    EXPECT_EQ(read_rows(s, &last), expected(0, row));
    EXPECT_EQ(last, SQL_NO_DATA) << s.diag().text;
    // Four windows and the closing reply. Switching from eager collection to single windows must
    // neither repeat nor skip a request.
    EXPECT_EQ(fetch_calls(srv), 5u);
}

TEST(CloudFetch, RetriedServerErrorsAndZeroRowObjects) {
    scenario sc;
    sc.object("x", 0, 7);
    // The array answers successive requests for this object: 503, then 500, then the rows. The
    // rows from 7 to 10 arrive only if the driver tries at least three times.
    sc.objects["/o/flaky"] = json::array({{{"status", 503}}, {{"status", 500}}, {{"arrow", {{"rows", rows_from(7, 4)}}}}});
    sc.objects["/o/empty"] = {{"arrow", {{"rows", json::array()}, {"empty_batch", true}}}};
    // The zero-row link starts at 7 + 4 = 11, where the data ends, so it keeps the links
    // contiguous and adds nothing to the 11 rows.
    sc.fetch.push_back(payload_reply({link("x", 0, 7), link("flaky", 7, 4), link("empty", 11, 0)}, false));
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    EXPECT_EQ(read_rows(s, &last), expected(0, 11));
    EXPECT_EQ(last, SQL_NO_DATA) << s.diag().text;
}

// ---- Results refused -------------------------------------------------------

struct refusal {
    // Also used as the suffix of the generated test name, so it must be unique and hold only
    // letters, digits and underscores.
    const char* name;
    std::string extra;  // connection string
    // Fills the scenario that the test body then starts the server with; it runs once per test,
    // before the connection exists.
    std::function<void(scenario&)> build;
    // Zero where the fault must be noticed before the first row is handed out, otherwise the rows
    // of the good links ahead of it.
    size_t rows_before;  // rows delivered before the failure
    const char* state;
    std::string text;
};

// Adds nothing to the fixture; it only ties the refusal table to TEST_P.
class Refused : public ::testing::TestWithParam<refusal> {};

// Runs one table row: execution has to succeed, the fetch loop has to stop with an error after
// exactly rows_before rows, and the failure has to persist.
TEST_P(Refused, FailsBeforeEndOfDataAndStaysFailed) {
    const refusal& r = GetParam();
    scenario sc;
    r.build(sc);
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv, r.extra);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS) << s.diag().text;
    SQLRETURN last;
    auto rows = read_rows(s, &last);
    EXPECT_EQ(rows.size(), r.rows_before);
    // SQL_NO_DATA here would tell an application that a partial result is complete, so only
    // SQL_ERROR passes.
    ASSERT_EQ(last, SQL_ERROR);
    auto d = s.diag();
    EXPECT_EQ(d.state, r.state) << d.text << "\n" << srv.log_text();
    EXPECT_EQ(d.text, r.text);
    // An application may fetch again after an error. Both extra fetches must fail too, with either
    // the original text or the general one, and never report the end of the data.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(SQLFetch(s), SQL_ERROR) << "fetch " << i << " after the failure";
        const std::string t = s.diag().text;
        EXPECT_TRUE(t == r.text || t == "An earlier fetch on this result set failed, so it is incomplete. Re-execute "
                                        "the query.")
            << t;
    }
}

// Computed once at program start. A test that runs later finds it nearer or already past, which
// still counts as expired.
const int64_t kSoon = std::time(nullptr) + 20;  // inside the 30 s guard

INSTANTIATE_TEST_SUITE_P(
    Links, Refused,
    ::testing::Values(
        refusal{"links_and_inline_rows", "",
                [](scenario& sc) {
                    sc.object("a", 0, 5);
                    json r = field_reply({link("a", 0, 5)});
                    // Rows are added to a reply that already has links. These five are the "5
                    // rows" in the expected text.
                    r["rows"] = rows_from(0, 5);
                    sc.fetch.push_back(r);
                    sc.fetch.push_back(end_reply());
                },
                0, "HY000",
                "The server's reply carries both Cloud Fetch links and inline data (5 rows, 0 Arrow batches); the "
                "inline part cannot be placed in the result. Re-execute the query."},
        refusal{"window_skips_rows", "CloudFetchEagerLinks=0;",
                [](scenario& sc) {
                    sc.object("a", 0, 10);
                    sc.object("b", 10, 10);
                    // The first window ends at 10 + 10 = 20, but this object starts at 25, so rows
                    // 20 to 24 are covered by no link.
                    sc.object("c", 25, 5);
                    sc.fetch.push_back(field_reply({link("a", 0, 10), link("b", 10, 10)}));
                    sc.fetch.push_back(field_reply({link("c", 25, 5)}));
                    sc.fetch.push_back(end_reply());
                },
                // The next window is checked as soon as it arrives, while the
                // first one still downloads.
                0, "HY000",
                "The server's Cloud Fetch links skip or repeat rows (expected the next link to start at row 20, got "
                "25). The result set would be incomplete; re-execute the query."},
        refusal{"window_repeats_batches", "CloudFetchEagerLinks=0;",
                [](scenario& sc) {
                    // Numbered by object: the second window starts over at 0.
                    sc.object("a", 0, 4);
                    sc.object("b", 4, 4);
                    // The starts are 0 and 1 although the first link has 4 rows, so they count
                    // objects and not rows. That is consistent inside one window, and the refusal
                    // comes only when the next window starts at 0 again.
                    sc.fetch.push_back(field_reply({link("a", 0, 4), link("b", 1, 4)}));
                    sc.fetch.push_back(field_reply({link("a", 0, 4), link("b", 1, 4)}));
                    sc.fetch.push_back(end_reply());
                },
                0, "HY000",
                "The server's Cloud Fetch links skip or repeat data (a link starting at 0 follows one starting at 1 "
                "with 4 rows). The result set would be incomplete; re-execute the query."},
        refusal{"window_not_contiguous", "",
                [](scenario& sc) {
                    sc.object("a", 0, 10);
                    // The second link ends at row 20 and the third starts at 50. Links are
                    // numbered from 0, so the message calls it link 2. Reusing object a does no
                    // harm, since no row is delivered.
                    sc.fetch.push_back(field_reply({link("a", 0, 10), link("a", 10, 10), link("a", 50, 10)}));
                    sc.fetch.push_back(end_reply());
                },
                0, "HY000",
                "The server's Cloud Fetch links do not form a contiguous result (link 2 starts at 50, 3 links in this "
                "window, 0 rows received so far). The result set would be incomplete; re-execute the query."},
        refusal{"declared_rows_differ", "",
                [](scenario& sc) {
                    // One row short of the 1000 declared below. The object's 999 rows are withheld
                    // entirely, so rows_before is 0.
                    sc.object("a", 0, 999);
                    sc.fetch.push_back(field_reply({link("a", 0, 1000)}, false));
                    sc.fetch.push_back(end_reply());
                },
                0, "HY000",
                "Cloud Fetch object for rows starting at 0 held 999 rows, but the server declared 1000. The result set "
                "is incomplete; re-execute the query."},
        refusal{"not_found_final", "",
                [](scenario& sc) {
                    sc.object("a", 0, 3);
                    sc.objects["/o/gone"] = {{"status", 404}};
                    // The first link is good, so its 3 rows are delivered before the error for
                    // link 1, which starts at row 3.
                    sc.fetch.push_back(field_reply({link("a", 0, 3), link("gone", 3, 3)}, false));
                    sc.fetch.push_back(end_reply());
                },
                3, "HY000",
                "Cloud Fetch failed to retrieve rows starting at 3 (download failed): HTTP 404 for link 1. The result "
                "set is incomplete; re-execute the query."},
        refusal{"two_batches_in_one_object", "",
                [](scenario& sc) {
                    // Six rows in batches of at most 4 make batches of 4 and 2, hence the "2 rows"
                    // that would be discarded.
                    sc.objects["/o/two"] = {{"arrow", {{"rows", rows_from(0, 6)}, {"batch_rows", 4}}}};
                    sc.fetch.push_back(field_reply({link("two", 0, 6)}, false));
                    sc.fetch.push_back(end_reply());
                },
                0, "HY000",
                "Cloud Fetch failed to retrieve rows starting at 0 (corrupt Arrow payload): object for link 0 contains "
                "2 Arrow record batches but the protocol allows one; delivering it would discard 2 rows. The result "
                "set is incomplete; re-execute the query."},
        refusal{"renewal_changes_the_total", "CloudFetchEagerLinks=2;",
                [](scenario& sc) {
                    sc.object("a", 0, 10);
                    sc.object("b", 10, 10);
                    sc.object("c", 20, 15);
                    // Answers only a read from the start. Its links add up to 10 + 10 + 15 = 35
                    // rows, while the first manifest below declares 30.
                    sc.fetch.push_back({{"match", {{"orientation", "FIRST"}}},
                                        {"links", json::array({link("a", 0, 10), link("b", 10, 10),
                                                               link("c", 20, 15)})},
                                        {"hasMoreRows", true}});
                    // Rows 0 to 9 come from the fresh link a. Link b then needs renewal, and the
                    // differing total stops the result at 10 rows.
                    sc.fetch.push_back(field_reply({link("a", 0, 10), link("b", 10, 10, kSoon), link("c", 20, 10)}));
                    sc.fetch.push_back(end_reply());
                },
                10, "HY000",
                "The renewed Cloud Fetch links describe a result of 35 rows, but the original links declared 30. "
                "Re-execute the query."},
        refusal{"renewal_time_cap", "CloudFetchEagerLinks=2;CloudFetchEagerMaxSeconds=1;",
                [](scenario& sc) {
                    sc.object("a", 0, 10);
                    sc.object("b", 10, 10);
                    // Read again from the start, the server is slow and its
                    // replies stay before the expired row: the cap ends the
                    // renewal before it reaches row 10.
                    json stale = field_reply({link("a", 0, 10)});
                    stale["delay_ms"] = 600;
                    json first = stale;
                    first["match"] = {{"orientation", "FIRST"}};
                    // The first read from the start moves the server into this phase, where the
                    // reads that continue the renewal get the same slow reply in place of the
                    // original manifest.
                    first["phase"] = "rewound";
                    sc.fetch.push_back(first);
                    sc.fetch.push_back(field_reply({link("a", 0, 10), link("b", 10, 10, kSoon)}));
                    sc.fetch.push_back(end_reply());
                    sc.phases["rewound"] = json::array({stale});
                },
                10, "HYT01", "Cloud Fetch URL renewal did not reach row 10 within 1 seconds. Re-execute the query."},
        refusal{"renewed_result_ends_short", "CloudFetchEagerLinks=2;CloudFetchEagerMaxSeconds=1;",
                [](scenario& sc) {
                    sc.object("a", 0, 10);
                    sc.object("b", 10, 10);
                    sc.object("c", 20, 10);
                    // The renewal's slow reply stops the collection at its
                    // time cap; then the server ends the result without the
                    // rows from 20 that the original manifest declared.
                    sc.fetch.push_back({{"match", {{"orientation", "FIRST"}}},
                                        {"links", json::array({link("a", 0, 10), link("b", 10, 10)})},
                                        {"hasMoreRows", true},
                                        {"delay_ms", 1100}});
                    // The original manifest declares 30 rows. The renewal brings back links for
                    // only 20, so those are delivered and the check against the declared total
                    // turns the end of data into an error.
                    sc.fetch.push_back(field_reply({link("a", 0, 10), link("b", 10, 10, kSoon), link("c", 20, 10)}));
                    sc.fetch.push_back(end_reply());
                },
                20, "HY000",
                "The result set delivered 20 rows, but the server's Cloud Fetch links declared 30. The result set is "
                "incomplete; re-execute the query."},
        refusal{"expired_not_row_addressed", "CloudFetchEagerLinks=0;",
                [](scenario& sc) {
                    sc.object("a", 0, 5);
                    sc.object("b", 5, 5);
                    // Numbered by object: a rewind could recompute the result.
                    sc.fetch.push_back(field_reply({link("a", 0, 5), link("b", 1, 5, kSoon)}));
                    sc.fetch.push_back(end_reply());
                },
                5, "HY000",
                "Cloud Fetch download URL for rows starting at 1 expired and could not be renewed: the result's links "
                "are not row-addressed (the engine did not use distributed write), so a rewind could recompute the "
                "result. Re-execute the query, or raise the server's "
                "kyuubi.operation.result.arrow.cloudFetch.urlExpireMs."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Renewal of expired links ---------------------------------------------

TEST(CloudFetch, ExpiredLinkRenewedByReadingFromTheStart) {
    scenario sc;
    sc.object("a", 0, 10);
    sc.object("b", 10, 10);
    sc.object("c", 20, 10);
    // Entries matching a re-read from the start hand out fresh links.
    sc.fetch.push_back({{"match", {{"orientation", "FIRST"}}},
                        {"links", json::array({link("a", 0, 10), link("b", 10, 10), link("c", 20, 10)})},
                        {"hasMoreRows", false}});
    // Read first, as the ordinary opening window. Link a is delivered from it; b then forces the
    // re-read answered by the entry above, whose links for b and c must continue at row 10 without
    // repeating a.
    sc.fetch.push_back(field_reply({link("a", 0, 10), link("b", 10, 10, kSoon), link("c", 20, 10)}));
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv, "CloudFetchEagerLinks=0;");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    EXPECT_EQ(read_rows(s, &last), expected(0, 30));
    EXPECT_EQ(last, SQL_NO_DATA) << s.diag().text;
    // A single rewind has to serve the rest of the result.
    EXPECT_EQ(fetch_calls(srv, 4), 1u);
    // The expired link itself was never requested.
    size_t b_gets = 0;
    // The comparison adds 0 or 1. Requesting b through both its old and its renewed link would
    // give 2.
    for (auto& g : srv.requests("GET")) b_gets += g.value("path", "") == "/o/b";
    EXPECT_EQ(b_gets, 1u);
}

TEST(CloudFetch, NinthExpiryExceedsTheRenewalBudget) {
    scenario sc;
    // Objects of 2 rows; each renewal k hands out object k fresh and object
    // k + 1 expired, so every window ends in one more expiry.
    for (int k = 0; k <= 10; ++k) sc.object("r" + std::to_string(k), 2 * k, 2);
    json renewals = json::array();
    // Reply k = 1 has r0 and r1 fresh and r2 expired, reply k = 2 has r0 to r2 fresh and r3
    // expired, and so on. Ten replies are scripted, more than the budget allows, so it is the
    // driver's limit that ends the test and not the script.
    for (int k = 1; k <= 10; ++k) {
        json links = json::array();
        for (int j = 0; j <= k; ++j) links.push_back(link("r" + std::to_string(j), 2 * j, 2));
        links.push_back(link("r" + std::to_string(k + 1), 2 * (k + 1), 2, kSoon));
        renewals.push_back({{"links", links}, {"hasMoreRows", true}});
    }
    sc.fetch.push_back({{"match", {{"orientation", "FIRST"}}}, {"replies", renewals}});
    // The opening window delivers r0 and meets the first expiry at r1, before any renewal has been
    // made.
    sc.fetch.push_back(field_reply({link("r0", 0, 2), link("r1", 2, 2, kSoon)}));
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv, "CloudFetchEagerLinks=0;");
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    auto rows = read_rows(s, &last);
    // r0 comes from the opening window and r1 to r8 from eight renewals: nine objects of 2 rows
    // are 18 rows. The ninth expiry is r9, which starts at row 18.
    EXPECT_EQ(rows, expected(0, 18));
    ASSERT_EQ(last, SQL_ERROR);
    EXPECT_EQ(s.diag().text,
              "Cloud Fetch download URL for rows starting at 18 expired and could not be renewed: the renewal budget "
              "for this result set is spent. Re-execute the query, or raise the server's "
              "kyuubi.operation.result.arrow.cloudFetch.urlExpireMs.");
    // The ninth expiry must fail at once, without another read from the start.
    EXPECT_EQ(fetch_calls(srv, 4), 8u);
}

// ---- Sharing the connection and releasing the pool ------------------------

TEST(CloudFetch, TwoStatementsShareTheConnectionWhileLinksArePipelined) {
    scenario sc;
    sc.object("a", 0, 10);
    sc.object("b", 10, 10);
    // Statement A's windows; statement B runs a plain query in between.
    sc.fetch.push_back({{"match", {{"operation", 1}}},
                        {"replies", {field_reply({link("a", 0, 10)}), field_reply({link("b", 10, 10)}), end_reply()}}});
    // The operation numbers follow the order of execution, so statement a has to be executed
    // before b for each to get its own replies.
    sc.fetch.push_back({{"match", {{"operation", 2}}},
                        {"replies", {{{"rows", json::array({{1, "x"}, {2, "y"}})}, {"hasMoreRows", false}}, end_reply()}}});
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv, "CloudFetchEagerLinks=0;");
    Stmt a(*c);
    ASSERT_EQ(a.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    // Stops inside a's first object, with 7 of its 10 rows unread, so b starts while a is only
    // partly consumed.
    auto first = read_rows(a, &last, 3);  // A has its next FetchResults outstanding now
    Stmt b(*c);
    ASSERT_EQ(b.exec("SELECT id, s FROM u"), SQL_SUCCESS) << b.diag().text;
    EXPECT_EQ(read_rows(b, &last), (std::vector<std::string>{"1|x", "2|y"}));
    EXPECT_EQ(last, SQL_NO_DATA) << b.diag().text;
    auto rest = read_rows(a, &last);
    EXPECT_EQ(last, SQL_NO_DATA) << a.diag().text;
    // Joins the 3 rows read before b ran with the 17 read after it; a must have lost nothing to
    // the query in between.
    first.insert(first.end(), rest.begin(), rest.end());
    EXPECT_EQ(first, expected(0, 20));
}

TEST(CloudFetch, PoolThreadsGoneAfterFreeStmt) {
    scenario sc;
    // Only p0 is immediate. The other seven take 2 s, which keeps downloads running when the
    // threads are counted and when the handle is freed.
    for (int k = 0; k < 8; ++k) sc.object("p" + std::to_string(k), 10 * k, 10, k == 0 ? 0 : 2000);
    json links = json::array();
    for (int k = 0; k < 8; ++k) links.push_back(link("p" + std::to_string(k), 10 * k, 10));
    sc.fetch.push_back(field_reply(std::vector<json>(links.begin(), links.end()), false));
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv, "CloudFetchThreads=8;");
    // Taken after connecting, so threads that the connection itself needs belong to the baseline.
    const int before = thread_count();
    // A raw handle instead of a Stmt, because the test has to free it itself and count threads
    // straight afterwards.
    SQLHSTMT h = c->stmt();
    ASSERT_EQ(SQLExecDirect(h, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT id, s FROM t")), SQL_NTS),
              SQL_SUCCESS);
    ASSERT_EQ(SQLFetch(h), SQL_SUCCESS);
    EXPECT_GE(thread_count(), before + 8);
    ASSERT_EQ(SQLFreeHandle(SQL_HANDLE_STMT, h), SQL_SUCCESS);
    // Checked without waiting, so SQLFreeHandle may return only once the pool threads have ended,
    // even with downloads still under way.
    EXPECT_EQ(thread_count(), before);
}

TEST(CloudFetch, CancelStopsAFetchWaitingForADownload) {
    scenario sc;
    sc.object("a", 0, 5);
    sc.object("slow", 5, 5, 8000);
    sc.fetch.push_back(field_reply({link("a", 0, 5), link("slow", 5, 5)}, false));
    sc.fetch.push_back(end_reply());
    Hs2Server srv(sc.dump(), kUnframed);
    auto c = connect(srv);
    Stmt s(*c);
    ASSERT_EQ(s.exec("SELECT id, s FROM t"), SQL_SUCCESS);
    SQLRETURN last;
    // The limit of 5 matters: a sixth fetch inside read_rows() would block on the slow object
    // before the cancelling thread exists.
    EXPECT_EQ(read_rows(s, &last, 5), expected(0, 5));
    // ODBC allows SQLCancel on a statement while another thread is inside a call on it. The 300 ms
    // give the main thread time to be waiting in SQLFetch.
    std::thread canceller([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SQLCancel(s);
    });
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    // Joined before the diagnostics are read, so SQLCancel is no longer using the statement. The
    // checks above are EXPECTs because leaving early with an unjoined std::thread would terminate
    // the program.
    canceller.join();
    EXPECT_EQ(s.diag().state, "HY008") << s.diag().text;
    // The object takes 8 s, so finishing within 2 s shows that the cancel ended the wait and not
    // the download.
    EXPECT_LT(ms, 2000);
    // After a cancel the result is incomplete, so the next fetch must also fail and not report the
    // end of the data.
    EXPECT_EQ(SQLFetch(s), SQL_ERROR);
}

}  // namespace
