// The libcurl HTTP exchange of the HTTP transports: which proxy a server is
// reached through (keys, environment, exclusions), one kept-open connection
// with headers and cookies, the waits (cancel, reply time-out, deadline),
// and the real squid of scripts/proxy-server: forwarding, CONNECT to a TLS
// server, refusals naming the proxy.
#include "thrift/http_exchange.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "support/hs2_server.h"
#include "support/proxy_server.h"
#include "thrift/rpc_wait.h"
#include "unit/thrift/loopback_peer.h"

namespace {

using zyl::test::ClosedPort;
using zyl::test::LoopbackPeer;
using zyl::test::PeerConn;

// ---------------------------------------------------------------------------
// NO_PROXY-style lists.

struct NoProxyCase {
    const char* name;
    // A null list is a valid input: the "null" row passes nullptr and expects the same answer as
    // an empty list, no match.
    const char* list;
    const char* host;
    bool match;
};

class NoProxy : public ::testing::TestWithParam<NoProxyCase> {};

// The function gets list and host exactly as the row spells them, so letter case, brackets around
// an IPv6 address and blanks between entries have to be handled inside the matcher.
TEST_P(NoProxy, Matches) {
    const auto& c = GetParam();
    EXPECT_EQ(http_exchange_no_proxy_match(c.list, c.host), c.match);
}

INSTANTIATE_TEST_SUITE_P(
    Lists, NoProxy,
    ::testing::Values(NoProxyCase{"star", "*", "spark.example.com", true},
                      NoProxyCase{"exact", "localhost,spark.example.com", "spark.example.com", true},
                      NoProxyCase{"subdomain", "example.com", "spark.example.com", true},
                      NoProxyCase{"leading_dot", ".example.com", "spark.example.com", true},
                      NoProxyCase{"any_case", "EXAMPLE.com", "Spark.Example.COM", true},
                      NoProxyCase{"suffix_is_not_a_domain", "ample.com", "spark.example.com", false},
                      NoProxyCase{"blank_separated", "a.test  127.0.0.1", "127.0.0.1", true},
                      NoProxyCase{"address_exact", "127.0.0.1", "127.0.0.10", false},
                      NoProxyCase{"ipv6_brackets", "::1", "[::1]", true},
                      NoProxyCase{"empty", "", "localhost", false},
                      NoProxyCase{"null", nullptr, "localhost", false}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Which proxy: configured keys, then the environment.

constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// Clears the proxy variables for one test and puts them back after it.
class ProxyEnv {
public:
    // Each old value is copied into a std::string before unsetenv, because the pointer from getenv
    // need not stay valid once the variable is removed. A variable that was unset is kept as
    // nullopt, which differs from one set to an empty string.
    ProxyEnv() {
        for (const char* v : kProxyVars) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
    }
    // Running as a destructor, the restore also happens when a failed ASSERT returns early from
    // the test. Names without a saved value are unset again, which removes what the test body put
    // there.
    ~ProxyEnv() {
        for (auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }

private:
    // One entry for each name in kProxyVars, in that order. A variable outside that array is
    // neither cleared nor restored, so a new row that uses another name needs it added there.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

struct ResolveCase {
    const char* name;
    // Variables set for this row, on top of an environment in which the names of kProxyVars have
    // been cleared.
    std::vector<std::pair<const char*, const char*>> env;
    const char* configured_host;  // ProxyHost (port 3128), or null
    const char* no_proxy;         // NoProxy
    bool tls;
    bool ok;
    // The meaning depends on ok. With ok true, an empty string means a direct connection, which is
    // a success and not an error; with ok false, the text is compared with the start of the error
    // message.
    std::string host;  // resolved proxy ("" none) or the error's start
    int port;
    std::string source;
    std::string user;
};

class Resolve : public ::testing::TestWithParam<ResolveCase> {};

TEST_P(Resolve, PicksTheProxy) {
    const auto& c = GetParam();
    // Must come before the setenv loop: it first removes proxy settings inherited from the shell
    // or build machine, and its destructor later removes the ones this row adds.
    ProxyEnv clean;
    for (auto& [k, v] : c.env) setenv(k, v, 1);
    http_exchange_proxy configured;
    // The user is set even when no proxy host is configured. This lets the rows show that the
    // configured credentials also serve a proxy found in the environment (user "u"), unless its
    // URL carries its own, as in "ann:pw@cred", which gives "ann".
    configured.user = "u";  // ProxyUID
    if (c.configured_host) {
        configured.host = c.configured_host;
        configured.port = 3128;
    }
    http_exchange_proxy out;
    std::string error;
    ASSERT_EQ(http_exchange_resolve_proxy("spark.example.com", c.tls, configured, c.no_proxy, &out, &error), c.ok);
    if (!c.ok) {
        // rfind with start position 0 can match just at the beginning, so this is a prefix test;
        // the rest of the message is left open.
        EXPECT_EQ(error.rfind(c.host, 0), 0u) << error;
        return;
    }
    EXPECT_EQ(out.host, c.host);
    // Without a proxy the port, source and user carry no meaning, so they are not compared.
    if (!c.host.empty()) {
        EXPECT_EQ(out.port, c.port);
        EXPECT_EQ(out.source, c.source);
        EXPECT_EQ(out.user, c.user);
    }
}

// Rows that set two variables show precedence: https_uses_https_proxy expects secure:8443, so
// reading http_proxy for a TLS server would give plain:1 and fail. NoProxy overrides even a
// configured ProxyHost. A URL without a port gets 1080, libcurl's default for proxies, and 99999
// is refused because ports end at 65535.
INSTANTIATE_TEST_SUITE_P(
    Cases, Resolve,
    ::testing::Values(
        ResolveCase{"nothing_set", {}, nullptr, nullptr, false, true, "", 0, "", ""},
        ResolveCase{"key_wins_over_environment",
                    {{"http_proxy", "http://envproxy:8080"}},
                    "keyproxy", nullptr, false, true, "keyproxy", 3128, "ProxyHost", "u"},
        ResolveCase{"key_excluded_by_noproxy", {}, "keyproxy", "example.com", false, true, "", 0, "", ""},
        ResolveCase{"https_uses_https_proxy",
                    {{"http_proxy", "http://plain:1"}, {"https_proxy", "http://secure:8443"}},
                    nullptr, nullptr, true, true, "secure", 8443, "environment variable https_proxy", "u"},
        ResolveCase{"https_upper_case", {{"HTTPS_PROXY", "secure2:9443"}}, nullptr, nullptr, true, true,
                    "secure2", 9443, "environment variable HTTPS_PROXY", "u"},
        ResolveCase{"http_uses_http_proxy", {{"https_proxy", "http://secure:8443"}, {"http_proxy", "plain:8080"}},
                    nullptr, nullptr, false, true, "plain", 8080, "environment variable http_proxy", "u"},
        // Upper-case HTTP_PROXY is what a CGI program gets from a request's
        // "Proxy:" header: never read.
        ResolveCase{"upper_case_http_proxy_ignored", {{"HTTP_PROXY", "http://evil:1"}}, nullptr, nullptr, false,
                    true, "", 0, "", ""},
        ResolveCase{"all_proxy_fallback", {{"all_proxy", "http://every:3129/"}}, nullptr, nullptr, false, true,
                    "every", 3129, "environment variable all_proxy", "u"},
        ResolveCase{"key_credentials_serve_environment_proxy", {{"http_proxy", "http://plain:8080"}}, nullptr,
                    nullptr, false, true, "plain", 8080, "environment variable http_proxy", "u"},
        ResolveCase{"default_port", {{"http_proxy", "http://noport"}}, nullptr, nullptr, false, true, "noport",
                    1080, "environment variable http_proxy", "u"},
        ResolveCase{"credentials_in_url", {{"http_proxy", "http://ann:pw@cred:8000"}}, nullptr, nullptr, false,
                    true, "cred", 8000, "environment variable http_proxy", "ann"},
        ResolveCase{"environment_no_proxy", {{"http_proxy", "http://plain:8080"}, {"no_proxy", ".example.com"}},
                    nullptr, nullptr, false, true, "", 0, "", ""},
        ResolveCase{"upper_case_no_proxy", {{"http_proxy", "http://plain:8080"}, {"NO_PROXY", "*"}}, nullptr,
                    nullptr, false, true, "", 0, "", ""},
        ResolveCase{"socks_is_refused", {{"http_proxy", "socks5://s:1080"}}, nullptr, nullptr, false, false,
                    "The environment variable http_proxy holds no usable HTTP proxy", 0, "", ""},
        ResolveCase{"port_out_of_range", {{"https_proxy", "http://p:99999"}}, nullptr, nullptr, true, false,
                    "The environment variable https_proxy holds no usable HTTP proxy", 0, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Exchanges against a scripted peer.

struct Exchange {
    // Owned by this struct. A test that needs the connection closed early destroys the handle
    // itself and must then set this to null, or the destructor would destroy it a second time.
    http_exchange* x = nullptr;
    // Deliberately tiny, so that a longer reply has to replace the buffer. post passes both buf
    // and cap by address, and the larger buffer is then reused by the next call.
    std::unique_ptr<uint8_t[]> buf{new uint8_t[16]};
    size_t cap = 16;
    size_t len = 0;
    int32_t status = 0;
    char error[HTTP_EXCHANGE_ERROR_SIZE] = {};

    // Creation can yield null; the first exchange test checks for that before using the handle.
    // The unique_ptr member prevents copying, so two objects cannot end up owning the same handle.
    explicit Exchange(http_exchange_options o) : x(http_exchange_create(o)) {}
    ~Exchange() { http_exchange_destroy(x); }
    // Returns 0 once a response has been read in full, whatever its HTTP status, and -1 when the
    // exchange failed, with the reason in error. The reply replaces the previous one in buf, with
    // its size in len.
    int post(const std::string& body) {
        return http_exchange_post(x, reinterpret_cast<const uint8_t*>(body.data()), body.size(), &buf, &cap, &len,
                                  &status, error, sizeof error);
    }
    // Uses len rather than a terminator, so replies with zero bytes compare correctly and
    // leftovers of a longer earlier reply in the buffer are not included.
    std::string body() const { return std::string(reinterpret_cast<const char*>(buf.get()), len); }
};

// Baseline options for a plain HTTP server on loopback. The tests override single fields, such as
// the proxy, TLS or the receive time-out, before they create the exchange.
http_exchange_options direct(int port) {
    http_exchange_options o;
    o.host = "127.0.0.1";
    o.port = port;
    o.path = "/cliservice";
    o.connect_timeout_ms = 5000;
    o.recv_timeout_ms = 10000;
    return o;
}

std::string head_of(PeerConn& c) { return c.read_until("\r\n\r\n"); }

// The 16 skips the length of "Content-Length: ", and stoul stops at the carriage return, so
// "Content-Length: 13" gives 13. The search is case-sensitive, and a missing header counts as an
// empty body.
size_t content_length(const std::string& head) {
    auto p = head.find("Content-Length: ");
    return p == std::string::npos ? 0 : std::stoul(head.substr(p + 16));
}

// Two messages on one connection: headers on both, the body of each
// request intact, a large reply and a chunked one into the buffer, the
// server's cookie sent back.
TEST(HttpExchange, KeptOpenConnectionWithHeadersAndCookie) {
    // Written by the peer's handler and read by the test after peer.join(), which makes the
    // unsynchronised access valid. They are declared before the peer so that they outlive it.
    std::string heads[2], bodies[2];
    const std::string big(300000, 'b');
    LoopbackPeer peer([&](PeerConn& c, int) {
        for (int i = 0; i < 2; ++i) {
            heads[i] = head_of(c);
            bodies[i] = c.read(content_length(heads[i]));
            if (i == 0) {
                c.write("HTTP/1.1 200 OK\r\nSet-Cookie: hive.server2.auth=tok123; Path=/\r\nContent-Length: " +
                        std::to_string(big.size()) + "\r\n\r\n" + big);
            } else {
                // Two chunks of 3 and 2 bytes, then the zero-length chunk that ends the body: the
                // caller should see "abcde" without any of the framing.
                c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
            }
        }
        c.drain();
    });
    Exchange e(direct(peer.port()));
    ASSERT_NE(e.x, nullptr);
    ASSERT_EQ(http_exchange_set_headers(e.x, {{"Authorization", "Basic Ym9iOng="}, {"X-Tenant", "blue"}}), 0);
    ASSERT_EQ(e.post("first-message"), 0) << e.error;
    EXPECT_EQ(e.status, 200);
    EXPECT_EQ(e.body(), big);
    // The explicit length 4 is needed because the message contains a zero byte; built from the
    // literal alone, the string would end after two bytes.
    ASSERT_EQ(e.post(std::string("\x80\x01\0\x01", 4)), 0) << e.error;
    // The buffer still has the capacity grown for the 300000-byte reply, so this also checks that
    // len is set anew for each exchange.
    EXPECT_EQ(e.body(), "abcde");
    // Destroying the handle closes the kept-open connection, which the peer is still draining.
    // Joining first would mean waiting for a connection that this thread itself holds open.
    http_exchange_destroy(e.x);
    e.x = nullptr;
    peer.join();
    // Both messages travelled over a single accepted connection; a client that reconnected for the
    // second would not be served by the two-round loop above.
    EXPECT_EQ(peer.accepted(), 1);
    EXPECT_EQ(bodies[0], "first-message");
    EXPECT_EQ(bodies[1], std::string("\x80\x01\0\x01", 4));
    for (const std::string& h : heads) {
        EXPECT_EQ(h.rfind("POST /cliservice HTTP/1.1\r\n", 0), 0u) << h;
        EXPECT_NE(h.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << h;
        EXPECT_NE(h.find("Content-Type: application/x-thrift\r\n"), std::string::npos) << h;
        EXPECT_NE(h.find("Authorization: Basic Ym9iOng=\r\n"), std::string::npos) << h;
        EXPECT_NE(h.find("X-Tenant: blue\r\n"), std::string::npos) << h;
        // A client that sends Expect: 100-continue waits for an interim response before its body,
        // and this peer sends none.
        EXPECT_EQ(h.find("Expect:"), std::string::npos) << h;
    }
    // The cookie arrives with the first reply, so just the second request can carry it, and it
    // goes back as name and value without the Path attribute.
    EXPECT_EQ(heads[0].find("Cookie:"), std::string::npos) << heads[0];
    EXPECT_NE(heads[1].find("Cookie: hive.server2.auth=tok123\r\n"), std::string::npos) << heads[1];
}

// A non-2xx answer is a completed exchange: the caller reads status and body.
TEST(HttpExchange, ErrorStatusKeepsTheBody) {
    LoopbackPeer peer([&](PeerConn& c, int) {
        auto h = head_of(c);
        c.read(content_length(h));
        c.write("HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nUnauthorized");
        c.drain();
    });
    // Declared after the peer and therefore destroyed before it, so the connection is closed by
    // the time the peer is torn down.
    Exchange e(direct(peer.port()));
    ASSERT_EQ(e.post("x"), 0) << e.error;
    EXPECT_EQ(e.status, 401);
    EXPECT_EQ(e.body(), "Unauthorized");
}

TEST(HttpExchange, ShortBodyIsAnError) {
    LoopbackPeer peer([&](PeerConn& c, int) {
        auto h = head_of(c);
        c.read(content_length(h));
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
        // The close is what reveals the short body: 10 bytes are announced and 3 sent. With the
        // connection left open, the client would wait for the other 7 until its receive time-out.
        c.close();
    });
    Exchange e(direct(peer.port()));
    ASSERT_EQ(e.post("x"), -1);
    EXPECT_STREQ(e.error, "Failed to read HTTP response body (got 3 of 10)");
}

TEST(HttpExchange, RefusedConnectNamesTheServer) {
    ClosedPort closed;
    Exchange e(direct(closed.port()));
    ASSERT_EQ(e.post("x"), -1);
    // The text after the last colon is the cause of the failed connect, which is not compared.
    const std::string want = "Failed to connect to 127.0.0.1:" + std::to_string(closed.port()) + ": ";
    EXPECT_EQ(std::string(e.error).rfind(want, 0), 0u) << e.error;
}

// A server that takes the request and never answers: each way of ending the
// wait ends it, with its reason in the scope.
struct WaitCase {
    const char* name;
    int recv_timeout_ms;
    int deadline_ms;  // 0: none
    bool cancel;      // raised (and the wake fd signalled) after 150 ms
    // The value expected in the wait scope's stop field, which tells a stalled server from an
    // expired deadline; err is ETIMEDOUT for both.
    int32_t stop;
    int err;
};

class HttpExchangeWait : public ::testing::TestWithParam<WaitCase> {};

TEST_P(HttpExchangeWait, EndsTheWait) {
    const auto& c = GetParam();
    // Keeps the handler, and with it the silent connection, alive until the test has measured the
    // wait. If the peer hung up earlier, the post would end for that reason instead.
    std::atomic<bool> done{false};
    LoopbackPeer peer([&](PeerConn& conn, int) {
        auto h = head_of(conn);
        conn.read(content_length(h));
        while (!done.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    });
    const int wake = zyl::platform::socket_wake_create();
    ASSERT_GE(wake, 0);
    http_exchange_options o = direct(peer.port());
    o.recv_timeout_ms = c.recv_timeout_ms;
    o.wake_fd = wake;
    Exchange e(o);
    std::atomic<bool> cancel{false};
    std::thread canceller;
    if (c.cancel) {
        // Order matters: the flag is stored before the wake fd is signalled, so a waiter woken by
        // the signal finds the cancellation already set.
        canceller = std::thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            cancel.store(true);
            zyl::platform::socket_wake_signal(wake);
        });
    }
    const auto t0 = std::chrono::steady_clock::now();
    int rc;
    int32_t stop;
    int err;
    {
        // The deadline is an absolute time in microseconds, so 300 ms becomes now plus 300000; 0
        // means no deadline. The scope wraps just the post, which picks up the flag and deadline
        // without receiving them as arguments.
        rpc_wait_scope scope(&cancel, c.deadline_ms ? rpc_now_us() + c.deadline_ms * 1000LL : 0);
        rc = e.post("wait for me");
        // errno is saved straight after the post, before the scope's destructor or another call
        // can change it, and stop is copied out because the scope ends with this block.
        err = errno;
        stop = scope.stop;
    }
    const auto waited = std::chrono::steady_clock::now() - t0;
    // The canceller is joined before the wake fd is closed, since it signals that fd. Setting done
    // then releases the handler, which would otherwise loop forever. The expectations come after
    // this cleanup.
    if (canceller.joinable()) canceller.join();
    done.store(true);
    zyl::platform::socket_wake_close(wake);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(stop, c.stop);
    EXPECT_EQ(err, c.err);
    EXPECT_LT(waited, std::chrono::seconds(3));
    // The lower bound shows that the call really waited and did not fail at once: the earliest
    // trigger is the cancel at about 150 ms, and the clock starts slightly after that thread does.
    // The upper bound of 3 seconds is far below the 60-second time-out.
    EXPECT_GE(waited, std::chrono::milliseconds(100));
}

// Each row leaves one way out within the test's limit: the cancel and deadline rows set the
// receive time-out to 60000 ms, while the stall row shortens it to 300 ms and sets neither of the
// others.
INSTANTIATE_TEST_SUITE_P(
    Ways, HttpExchangeWait,
    ::testing::Values(WaitCase{"cancel_wakes_the_wait", 60000, 0, true, RPC_STOP_CANCELLED, ECANCELED},
                      WaitCase{"silent_server_stalls", 300, 0, false, RPC_STOP_STALLED, ETIMEDOUT},
                      WaitCase{"call_deadline", 60000, 300, false, RPC_STOP_DEADLINE, ETIMEDOUT}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Through the real squid (scripts/proxy-server).

const std::string kWrongText = "status 407 (the proxy refused the credentials of ProxyUID and ProxyPWD)";

class ThroughSquid : public ::testing::Test {
protected:
    static void SetUpTestSuite() { squid_ = zyl::test::ProxyServer::shared(); }
    // The password is a parameter so that a test can pass a wrong one. The source is the label
    // that error messages show in brackets after the proxy's address, which is why the expected
    // texts contain "(ProxyHost)".
    static http_exchange_proxy proxy(bool auth, const std::string& password) {
        http_exchange_proxy p;
        p.host = squid_->host;
        p.port = auth ? squid_->auth_port : squid_->open_port;
        p.source = "ProxyHost";
        if (auth) {
            p.user = squid_->user;
            p.password = password;
        }
        return p;
    }
    static std::string access_log() { return squid_->access_log(); }
    // Set once per suite and not released here. ProxyRefusal inherits the set-up function and so
    // fills the same pointer.
    static zyl::test::ProxyServer* squid_;
};
zyl::test::ProxyServer* ThroughSquid::squid_ = nullptr;

// Plain HTTP is forwarded: the peer sees squid's Via, squid logs the POST.
TEST_F(ThroughSquid, PlainHttpIsForwarded) {
    std::string head;
    LoopbackPeer peer([&](PeerConn& c, int) {
        head = head_of(c);
        c.read(content_length(head));
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        c.drain();
    });
    http_exchange_options o = direct(peer.port());
    o.proxy = proxy(true, squid_->password);
    Exchange e(o);
    ASSERT_EQ(http_exchange_set_headers(e.x, {{"X-Tenant", "green"}}), 0);
    ASSERT_EQ(e.post("through"), 0) << e.error;
    EXPECT_EQ(e.body(), "ok");
    // As in the kept-open test, the connection is closed before the join, and head is read after
    // it. Here the peer's connection comes from squid, not directly from the client.
    http_exchange_destroy(e.x);
    e.x = nullptr;
    peer.join();
    EXPECT_NE(head.find("Via: 1.1 "), std::string::npos) << head;
    EXPECT_NE(head.find("X-Tenant: green\r\n"), std::string::npos) << head;
    // The proxy credentials are meant for squid alone and must not reach the server, while the
    // caller's own X-Tenant header must.
    EXPECT_EQ(head.find("Proxy-Authorization"), std::string::npos) << head;
    // The log entry has the user name after the URL, so this also shows that squid accepted the
    // credentials.
    EXPECT_NE(access_log().find("POST http://127.0.0.1:" + std::to_string(peer.port()) + "/cliservice " +
                                squid_->user),
              std::string::npos);
}

// HTTPS goes through a CONNECT tunnel and is verified end to end against
// the server's CA (the object server of tests/hs2server, a TLS server).
TEST_F(ThroughSquid, HttpsGoesThroughConnectAndIsVerified) {
    zyl::test::Hs2Server srv(R"({"objects": {"items": {"/obj/1": {"body": "tunnelled"}}}})");
    const std::string base = srv.objects_base();
    ASSERT_EQ(base.rfind("https://127.0.0.1:", 0), 0u) << base;
    // Skips the fixed prefix checked above; stoi then reads the digits and stops at whatever
    // follows the port.
    const int port = std::stoi(base.substr(std::string("https://127.0.0.1:").size()));
    http_exchange_options o = direct(port);
    o.tls = true;
    o.ca_file = srv.ca_cert_path();
    o.path = "/obj/1";
    o.proxy = proxy(true, squid_->password);
    Exchange e(o);
    ASSERT_EQ(e.post("any"), 0) << e.error;
    // Which status the object server gives to a POST does not matter here; a nonzero one proves
    // that an HTTP answer came back through the tunnel.
    EXPECT_NE(e.status, 0);
    EXPECT_NE(access_log().find("CONNECT 127.0.0.1:" + std::to_string(port) + " " + squid_->user),
              std::string::npos);
    // The same tunnel with verification against no CA the server's
    // certificate chains to fails as a TLS failure.
    http_exchange_options bad = o;
    bad.ca_file = "/etc/ssl/certs/ca-certificates.crt";
    Exchange refused(bad);
    ASSERT_EQ(refused.post("any"), -1);
    // The message names the server as the failed TLS peer and the proxy as the route, which sets
    // it apart from a refusal by the proxy itself.
    EXPECT_EQ(std::string(refused.error).rfind("TLS handshake with 127.0.0.1:" + std::to_string(port) +
                                                   " through the HTTP proxy 127.0.0.1:" +
                                                   std::to_string(squid_->auth_port) + " failed",
                                               0),
              0u)
        << refused.error;
}

// A CONNECT tunnel gives the caller a socket of its own that carries its
// bytes both ways untouched (the transport runs its TLS on it); a refused
// tunnel names the proxy.
TEST_F(ThroughSquid, TunnelCarriesRawBytes) {
    std::string got;
    LoopbackPeer peer([&](PeerConn& c, int) {
        got = c.read(5);
        c.write("olleh");
        c.drain();
    });
    http_exchange_options o = direct(peer.port());
    o.proxy = proxy(true, squid_->password);
    int fd = -1;
    char error[HTTP_EXCHANGE_ERROR_SIZE] = {};
    ASSERT_EQ(http_exchange_tunnel(o, &fd, error, sizeof error), 0) << error;
    ASSERT_GE(fd, 0);
    zyl::platform::socket_configure(fd, 5000, 5000);  // blocking, as the transport sets it
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it, SIGPIPE
    // would by default end the whole test process.
    ASSERT_EQ(::send(fd, "hello", 5, MSG_NOSIGNAL), 5);
    char back[5] = {};
    size_t n = 0;
    // A stream socket may deliver the five bytes in pieces, so the loop reads until the array is
    // full. End of stream or an error stops it early, and the comparison then uses just the n
    // bytes received.
    while (n < sizeof back) {
        const ssize_t r = ::recv(fd, back + n, sizeof back - n, 0);
        if (r <= 0) break;
        n += static_cast<size_t>(r);
    }
    ::close(fd);
    peer.join();
    EXPECT_EQ(got, "hello");
    EXPECT_EQ(std::string(back, n), "olleh");

    o.proxy.password = "wrong";
    // With nothing listening at the target, a tunnel attempt that got past the password check
    // would fail with a different message, so the expected 407 shows that the credentials were
    // checked first.
    ClosedPort target;
    o.port = target.port();
    ASSERT_EQ(http_exchange_tunnel(o, &fd, error, sizeof error), -1);
    // fd still held the number of the socket closed above, so a failed call has to reset it;
    // otherwise the caller could close a descriptor that by then belongs to something else.
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(std::string(error).rfind("The HTTP proxy 127.0.0.1:" + std::to_string(squid_->auth_port) +
                                           " (ProxyHost) refused the tunnel to 127.0.0.1:" +
                                           std::to_string(target.port()) + ": CONNECT answered with " + kWrongText,
                                       0),
              0u)
        << error;
}

// Squid refuses before it connects anywhere: the target port is closed.
struct RefusalCase {
    const char* name;
    bool tls;
    // False clears the user name, and the refusal must then ask for credentials instead of calling
    // them wrong.
    bool credentials;
    std::string text;    // after "The HTTP proxy 127.0.0.1:<auth port> (ProxyHost) "
    std::string reason;  // how the error ends
};

// WithParamInterface adds the parameter alone. TestWithParam would bring in a second
// ::testing::Test base next to the one from ThroughSquid.
class ProxyRefusal : public ThroughSquid, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(ProxyRefusal, NamesTheProxy) {
    const auto& c = GetParam();
    ClosedPort target;
    http_exchange_options o = direct(target.port());
    o.tls = c.tls;
    o.proxy = proxy(true, "wrong-" + squid_->password);
    // The password stays set, so this also checks that an empty user name alone is treated as
    // having no credentials.
    if (!c.credentials) o.proxy.user.clear();
    Exchange e(o);
    ASSERT_EQ(e.post("x"), -1);
    const std::string error = e.error;
    const std::string want = "The HTTP proxy 127.0.0.1:" + std::to_string(squid_->auth_port) + " (ProxyHost) " +
                             c.text + "127.0.0.1:" + std::to_string(target.port()) + ": ";
    EXPECT_EQ(error.rfind(want, 0), 0u) << error;
    // Guards the subtraction below: with a shorter error the unsigned difference would wrap round,
    // and substr would throw instead of reporting a readable failure.
    ASSERT_GE(error.size(), c.reason.size());
    EXPECT_EQ(error.substr(error.size() - c.reason.size()), c.reason) << error;
    // The password sent is the real one with "wrong-" in front, so a message that echoed it would
    // contain the real password and be caught here.
    EXPECT_EQ(error.find(squid_->password), std::string::npos);
}

const std::string kWrong = kWrongText;
const std::string kNone = "status 407 (the proxy requires authentication: set ProxyUID and ProxyPWD)";

// A plain HTTP request is refused as a request, with the status directly after the target. For TLS
// it is the tunnel that is refused, so the reason starts with "CONNECT answered with".
INSTANTIATE_TEST_SUITE_P(
    Refusals, ProxyRefusal,
    ::testing::Values(RefusalCase{"wrong_password_http", false, true, "refused the request to ", kWrong},
                      RefusalCase{"no_credentials_http", false, false, "refused the request to ", kNone},
                      RefusalCase{"wrong_password_connect", true, true, "refused the tunnel to ",
                                  "CONNECT answered with " + kWrong},
                      RefusalCase{"no_credentials_connect", true, false, "refused the tunnel to ",
                                  "CONNECT answered with " + kNone}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ThroughSquid, UnreachableProxyIsNamed) {
    ClosedPort closed;
    // The server address is squid's open port, which does accept connections, so an exchange that
    // skipped the dead proxy and connected directly would not produce this error.
    http_exchange_options o = direct(squid_->open_port);
    o.proxy.host = "127.0.0.1";
    o.proxy.port = closed.port();
    // The label is set by hand, without touching the environment, to show that the message repeats
    // whatever source the options carry.
    o.proxy.source = "environment variable https_proxy";
    Exchange e(o);
    ASSERT_EQ(e.post("x"), -1);
    const std::string want = "Failed to connect to the HTTP proxy 127.0.0.1:" + std::to_string(closed.port()) +
                             " (environment variable https_proxy) for 127.0.0.1:" +
                             std::to_string(squid_->open_port) + ": ";
    EXPECT_EQ(std::string(e.error).rfind(want, 0), 0u) << e.error;
}

}  // namespace
