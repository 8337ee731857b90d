// TLS through the unixODBC driver manager against the scriptable HiveServer2
// server serving TLS with a test CA made at test time: a connection that asks
// for TLS never sends a byte of the session in clear; verified TLS on every
// transport fetches the exact rows; every refusal names its cause within the
// login time-out; bad TLS files are refused before any traffic; a connection
// cut mid-fetch over TLS ends in an error.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "odbc/connect_support.h"
#include "odbc/exec_fetch_support.h"
#include "support/hs2_server.h"

using zyl::test::Hs2Server;
using zyl::test::Odbc;
using zyl::test::Stmt;

namespace {

// Measured on the steady clock, so a change of the system time during a test cannot upset the time
// bounds checked with it.
double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A plain TCP listener on 127.0.0.1 that answers nothing and records every
// byte any client sends, until the client closes or 1 s passes in silence.
class PlainRecorder {
public:
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns. The thread serves one client at a time; others wait in the
    // backlog of 8 and are not counted until they are accepted.
    PlainRecorder() {
        // Close-on-exec keeps the listener from being inherited by programs started while it is
        // open, which would hold the port after the destructor closed it here.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        // The port stays 0 from the zero initialisation, so the system picks a free one and test
        // processes running side by side do not collide. getsockname then reads back which port it
        // was.
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("plain recorder: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // Started last, once fd_ and port_ have their final values: the thread uses fd_ without a
        // lock, and neither field is written again.
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                // The wait is cut into slices of 50 ms so that stop_ is noticed soon while no
                // client comes. A plain blocking accept would leave the destructor waiting in
                // join.
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                accepted_.fetch_add(1);
                for (;;) {
                    pollfd q{c, POLLIN, 0};
                    // After 1 s without a byte the recorder hangs up. A client still waiting for a
                    // TLS answer then sees the connection close and need not run into its own
                    // login time-out.
                    if (::poll(&q, 1, 1000) <= 0) break;
                    char buf[4096];
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    // Locked for each piece and not for the whole connection, so received() can
                    // take a copy while a client is still sending. The bytes of successive
                    // connections are appended to one string with no mark between them.
                    std::lock_guard<std::mutex> g(mu_);
                    got_.append(buf, static_cast<size_t>(n));
                }
                ::close(c);
            }
        });
    }
    // The order matters: the flag ends the loop, join waits for the thread, and only then is the
    // listener closed. Closing it earlier would leave the thread polling a descriptor number that
    // may already belong to something else. With a client still connected and silent, the join can
    // take about a second.
    ~PlainRecorder() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    int accepted() const { return accepted_.load(); }
    // Returns a copy made under the lock, because the thread may append to the string at the same
    // moment.
    std::string received() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    // Set by the destructor and polled by the thread, hence atomic; accepted_ crosses the threads
    // the other way.
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    // Guards got_ alone.
    std::mutex mu_;
    std::string got_;
    std::thread thread_;
};

struct ClearCase {
    const char* name;
    const char* keys;  // after Host and Port
};

// Each case is a set of connection keys that asks for TLS in some way; the test runs it against a
// PlainRecorder instead of a scripted server.
class TlsNeverInClear : public ::testing::TestWithParam<ClearCase> {};

// Whatever the transport and authentication, a connection that asks for TLS
// fails against a plain listener, and what the listener received holds
// nothing of the session: no user, password, token, SASL mechanism, HTTP
// request or Thrift call; at most the opening of a TLS handshake.
TEST_P(TlsNeverInClear, PlainListenerGetsNothingOfTheSession) {
    PlainRecorder rec;
    const auto t0 = std::chrono::steady_clock::now();
    Odbc c("Host=127.0.0.1;Port=" + std::to_string(rec.port()) + ";LoginTimeout=5;" + GetParam().keys);
    EXPECT_FALSE(c.connected());
    // The login time-out of 5 s plus 3 s of slack for a slow machine. It shows that a listener
    // which never answers cannot hold the connect for good.
    EXPECT_LT(seconds_since(t0), 8.0);
    const std::string got = rec.received();
    // The first three are the values used in the case table. The rest are words of the protocols,
    // needed because a credential can travel in a form this search would miss: HTTP Basic sends
    // user and password in base64, but then "Authorization" and "POST" stand in clear beside them.
    for (const char* secret : {"tlsuser", "tlssecret", "tlstoken", "PLAIN", "POST", "OpenSession", "Authorization"})
        EXPECT_EQ(got.find(secret), std::string::npos) << secret << " reached a plain listener";
    // Receiving nothing is a pass as well: a driver that gives up before it sends has leaked
    // nothing. If anything did arrive, it has to start like a TLS handshake.
    if (!got.empty()) {
        // A TLS record of type handshake (22), version 3.x.
        EXPECT_EQ(static_cast<unsigned char>(got[0]), 22u);
        EXPECT_EQ(static_cast<unsigned char>(got[1]), 3u);
    }
}

// TLS is asked for in two ways, by TransportMode=https or by SSL=1, and SSL=0 must not undo the
// first. A new case should use the same user, password and token values, since the test searches
// only for the ones it lists.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsNeverInClear,
    ::testing::Values(
        ClearCase{"https_with_password", "TransportMode=https;AuthMech=3;UID=tlsuser;PWD=tlssecret;"},
        ClearCase{"https_without_auth", "TransportMode=https;UID=tlsuser;PWD=tlssecret;"},
        ClearCase{"https_with_token", "TransportMode=https;AuthMech=11;Auth_Flow=0;AccessToken=tlstoken;"},
        ClearCase{"https_ssl_0_is_still_tls", "TransportMode=https;SSL=0;AuthMech=3;UID=tlsuser;PWD=tlssecret;"},
        ClearCase{"http_ssl", "TransportMode=http;SSL=1;AuthMech=3;UID=tlsuser;PWD=tlssecret;"},
        ClearCase{"binary_sasl_ssl", "SSL=1;AuthMech=3;UID=tlsuser;PWD=tlssecret;"},
        ClearCase{"binary_no_auth_ssl", "SSL=1;UID=tlsuser;PWD=tlssecret;"}),
    [](const ::testing::TestParamInfo<ClearCase>& i) { return std::string(i.param.name); });

// ---------------------------------------------------------------------------
// The test CA (tests/hs2server/testca.py), made once per process.

// Removed with the process's static objects.
struct TestCa {
    // top is the directory mkdtemp creates and the destructor removes; dir is the path below it
    // that is handed to the script to fill.
    std::string top, dir;
    TestCa() {
        // A writable array and not a string literal, because mkdtemp puts the generated name over
        // the X characters in place.
        char tmpl[] = "/tmp/zyl-testca-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        top = tmpl;
        dir = top + "/ca";
        std::string log;
        const std::string root = zyl::test::source_dir();
        if (zyl::test::run_command(zyl::test::shell_quote(root + "/.venv/bin/python") + " " +
                                       zyl::test::shell_quote(root + "/tests/hs2server/testca.py") + " " +
                                       zyl::test::shell_quote(dir),
                                   &log) != 0)
            throw std::runtime_error("testca.py failed: " + log);
    }
    ~TestCa() {
        // With an error code remove_all reports a failed removal there instead of throwing, and an
        // exception leaving a destructor would end the process.
        std::error_code ec;
        std::filesystem::remove_all(top, ec);
    }
};

const std::string& ca_dir() {
    // Built on the first call and shared by the tests after it. The case tables hold the text {ca}
    // and not the real path, so registering or listing the tests does not run the script; the
    // first test that needs a certificate does. If the constructor throws, the next call tries
    // again.
    static const TestCa ca;
    return ca.dir;
}

std::string ca(const std::string& name) {
    return ca_dir() + "/" + name;
}

// A FetchResults reply of rows [first, first + n) of one INT column, row i
// holding i, and more replies following when `more`; extra: further keys.
std::string int_reply(int first, int n, bool more, const std::string& extra = "") {
    // int_reply(2000, 2, false) gives {"columns": [[2000,2001]], "hasMoreRows": false}. The text
    // in extra goes in just before the closing brace, so it has to bring its own leading comma.
    std::string v;
    for (int i = first; i < first + n; ++i) v += (v.empty() ? "" : ",") + std::to_string(i);
    return R"({"columns": [[)" + v + "]], \"hasMoreRows\": " + (more ? "true" : "false") + extra + "}";
}

// Must stay the sum of the rows in kScenario, 2000 + 500, as the connect tests compare the whole
// result with first_ints(kRows).
constexpr int kRows = 2500;
// Two batches, so that a result takes more than one FetchResults exchange over the TLS connection.
// The values run on from 1999 to 2000 across them, which makes a lost, repeated or swapped batch
// visible. The empty third reply answers a client that asks once more.
const std::string kScenario = R"({"schema": [{"name": "a", "type": "INT"}], "methods": {"FetchResults": [)" +
                              int_reply(0, 2000, true) + "," + int_reply(2000, 500, false) + R"(, {"rows": []}]}})";

// The server's certificate and what it demands of the client.
struct ServerTls {
    // The same base name gives both files: "expired" stands for expired.pem and expired.key in the
    // CA directory.
    std::string cert = "server";  // base name in the CA directory; "" serves no TLS
    bool demand_client_cert = false;
    // Empty sets no upper limit; otherwise it is passed on as it stands, for example "1.2".
    std::string max_version = "";
};

// Turns a case's wishes into arguments for the server. With an empty cert the other two fields
// have no effect either, because the arguments for them are added only inside the TLS branch.
Hs2Server::Options server_options(const std::string& transport, const ServerTls& tls) {
    Hs2Server::Options o{.transport = transport};
    if (!tls.cert.empty()) {
        o.extra_args = {"--tls-cert", ca(tls.cert + ".pem"), "--tls-key", ca(tls.cert + ".key")};
        // The server is given the test CA to judge clients by, so client.pem is accepted in the
        // connect cases while rogue-client.pem, from another CA, is refused.
        if (tls.demand_client_cert) {
            o.extra_args.push_back("--tls-client-ca");
            o.extra_args.push_back(ca("ca.pem"));
        }
        if (!tls.max_version.empty()) {
            o.extra_args.push_back("--tls-max-version");
            o.extra_args.push_back(tls.max_version);
        }
    }
    return o;
}

// "{ca}" in a key text stands for the CA directory.
std::string expand(std::string keys) {
    // Each turn replaces the first mark left and searches again from the start. This ends because
    // the directory path put in does not itself contain {ca}; the 4 is the length of the mark.
    // Text without a mark comes back unchanged.
    for (size_t at; (at = keys.find("{ca}")) != std::string::npos;) keys.replace(at, 4, ca_dir());
    return keys;
}

// Maps the server's transport to the keys a client needs to talk to it. A server run as "http" is
// addressed with TransportMode=https, which already asks for TLS, whereas for "sasl" and the
// unframed transport the case has to add SSL=1 itself.
std::string transport_keys(const std::string& transport) {
    if (transport == "sasl") return "AuthMech=3;UID=u;PWD=p;";
    if (transport == "http") return "TransportMode=https;AuthMech=3;UID=u;PWD=p;";
    return "";
}

// Every row of a one-INT-column result, or the first failure.
std::optional<zyl::test::diag_rec> read_ints(Stmt& s, std::vector<int64_t>* out) {
    SQLINTEGER v[500];
    SQLLEN ind[500];
    SQLULEN fetched = 0;
    // The size is an integer carried in the pointer argument, as ODBC defines for this attribute.
    // It must match the length of both arrays, since the driver writes up to that many entries
    // into each.
    SQLSetStmtAttr(s, SQL_ATTR_ROW_ARRAY_SIZE, reinterpret_cast<SQLPOINTER>(500), 0);
    SQLSetStmtAttr(s, SQL_ATTR_ROWS_FETCHED_PTR, &fetched, 0);
    SQLBindCol(s, 1, SQL_C_SLONG, v, 0, ind);
    for (;;) {
        const SQLRETURN rc = SQLFetch(s);
        if (rc == SQL_NO_DATA) return std::nullopt;
        if (!SQL_SUCCEEDED(rc)) return s.diag();
        // Only the first fetched entries belong to this rowset; in a shorter last one the rest of
        // the array still holds older values.
        for (SQLULEN i = 0; i < fetched; ++i) out->push_back(v[i]);
    }
}

// first_ints(3) is {0, 1, 2}: what int_reply batches starting at 0 and following one another
// should read back as.
std::vector<int64_t> first_ints(int n) {
    std::vector<int64_t> v(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<size_t>(i)] = i;
    return v;
}

struct ConnectCase {
    const char* name;
    std::string transport;  // sasl, unframed, framed or http (https through TransportMode)
    std::string keys;       // with {ca}
    ServerTls server = {};
    std::string host = "127.0.0.1";
    // Compared with what the server logged for its TLS connections, so a case that demands a
    // certificate also proves that the client presented one.
    bool client_cert_seen = false;
};

class TlsConnects : public ::testing::TestWithParam<ConnectCase> {};

// Success is checked from both ends: the client must read the exact rows, and the server's own log
// must show TLS connections without an error. The log rules out a connection that worked only
// because it was plain.
TEST_P(TlsConnects, ServesTheExactRowsOverTls) {
    const ConnectCase& cc = GetParam();
    Hs2Server srv(kScenario, server_options(cc.transport, cc.server));
    Odbc c("Host=" + cc.host + ";Port=" + std::to_string(srv.port()) + ";LoginTimeout=10;" +
           transport_keys(cc.transport) + expand(cc.keys));
    ASSERT_TRUE(c.connected()) << c.error() << "\n" << srv.log_text();
    Stmt s(c);
    ASSERT_TRUE(SQL_SUCCEEDED(s.exec("SELECT a FROM t"))) << s.diag().text;
    std::vector<int64_t> got;
    const auto failure = read_ints(s, &got);
    ASSERT_FALSE(failure.has_value()) << failure->state << " " << failure->text;
    // Compares length, order and values at once, so a short result fails just as a wrong value
    // does.
    EXPECT_EQ(got, first_ints(kRows));
    const auto tls = srv.requests("TLS");
    ASSERT_FALSE(tls.empty());
    for (const auto& r : tls) {
        EXPECT_FALSE(r.contains("error")) << r.dump();
        // An entry without the key counts as no client certificate.
        EXPECT_EQ(r.value("client_cert", false), cc.client_cert_seen) << r.dump();
        // Checked only where the server is limited to 1.2; in the other cases the version is left
        // to the two sides.
        if (cc.server.max_version == "1.2") {
            EXPECT_EQ(r.value("version", ""), "TLSv1.2");
        }
    }
}

// The two SSLVerify=0 cases use certificates that TlsRefused shows being turned down when
// verification is on, selfsigned and otherhost, and they name no CA. They therefore pass only if
// the key really switches off both the signature check and the host name check.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsConnects,
    ::testing::Values(
        ConnectCase{"binary_sasl", "sasl", "SSL=1;SSLCACert={ca}/ca.pem;"},
        ConnectCase{"binary_unframed", "unframed", "SSL=1;SSLCACert={ca}/ca.pem;"},
        ConnectCase{"https", "http", "SSLCACert={ca}/ca.pem;"},
        ConnectCase{"http_with_ssl_1", "http", "SSL=1;SSLCACert={ca}/ca.pem;"},
        ConnectCase{"ca_directory_of_hashed_certificates", "sasl", "SSL=1;SSLCACert={ca}/cadir;"},
        ConnectCase{.name = "by_host_name", .transport = "sasl", .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .host = "localhost"},
        ConnectCase{.name = "tls_1_2_server", .transport = "sasl", .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .server = {.max_version = "1.2"}},
        ConnectCase{.name = "ssl_verify_0_self_signed", .transport = "sasl", .keys = "SSL=1;SSLVerify=0;",
                    .server = {.cert = "selfsigned"}},
        ConnectCase{.name = "ssl_verify_0_wrong_host", .transport = "http", .keys = "SSLVerify=0;",
                    .server = {.cert = "otherhost"}},
        ConnectCase{.name = "client_certificate_demanded",
                    .transport = "sasl",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;SSLClientCert={ca}/client.pem;SSLClientKey={ca}/client.key;",
                    .server = {.demand_client_cert = true},
                    .client_cert_seen = true},
        ConnectCase{.name = "client_key_with_passphrase_over_https",
                    .transport = "http",
                    .keys = "SSLCACert={ca}/ca.pem;SSLClientCert={ca}/client.pem;SSLClientKey={ca}/client-enc.key;"
                            "SSLClientKeyPassword=tls-key-passphrase;",
                    .server = {.demand_client_cert = true},
                    .client_cert_seen = true},
        ConnectCase{.name = "client_certificate_demanded_tls_1_2",
                    .transport = "unframed",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;SSLClientCert={ca}/client.pem;SSLClientKey={ca}/client.key;",
                    .server = {.demand_client_cert = true, .max_version = "1.2"},
                    .client_cert_seen = true}),
    [](const ::testing::TestParamInfo<ConnectCase>& i) { return std::string(i.param.name); });

struct RefusedCase {
    const char* name;
    std::string transport;
    std::string keys;  // with {ca}
    ServerTls server = {};
    std::string text;  // in the diagnostic
    std::string host = "127.0.0.1";
    // 08001; a login time-out that ended the wait is reported as such.
    std::string state = "08001";
    // Leaves 2 s above the login time-out of 3 s that the test sets. The plain-server cases need
    // that room, because they end only when the time-out does.
    double max_seconds = 5.0;
};

class TlsRefused : public ::testing::TestWithParam<RefusedCase> {};

// The connection fails with 08001, the text naming the TLS cause and the
// server, within the login time-out (3 s).
TEST_P(TlsRefused, NamesTheCauseWithinTheLoginTimeout) {
    const RefusedCase& rc = GetParam();
    Hs2Server srv(kScenario, server_options(rc.transport, rc.server));
    // Taken after the server is up, so that its start does not count against the bound.
    const auto t0 = std::chrono::steady_clock::now();
    // Keys naming their own transport mode come with the credentials alone.
    std::string keys = (rc.keys.rfind("TransportMode=", 0) == 0 ? std::string("AuthMech=3;UID=u;PWD=p;")
                                                                : transport_keys(rc.transport)) +
                       expand(rc.keys);
    Odbc c("Host=" + rc.host + ";Port=" + std::to_string(srv.port()) + ";LoginTimeout=3;" + keys);
    const double secs = seconds_since(t0);
    ASSERT_FALSE(c.connected());
    EXPECT_LT(secs, rc.max_seconds);
    // Six characters are the five of the SQLSTATE and the space after it, for example "08001 ".
    EXPECT_EQ(c.error().substr(0, 6), rc.state + " ") << c.error();
    EXPECT_NE(c.error().find(expand(rc.text)), std::string::npos) << c.error();
    // The message has to carry the address as host:port in the form the user gave it, so localhost
    // must not turn into an IP address.
    EXPECT_NE(c.error().find(rc.host + ":" + std::to_string(srv.port())), std::string::npos) << c.error();
    // The refusal must come before the session: the server may have seen a handshake, but no
    // OpenSession call.
    EXPECT_TRUE(srv.requests("OpenSession").empty());
}

// Ends inside the parenthesis on purpose. The unknown_ca case accepts whatever reason OpenSSL
// gives there, while self_signed appends the exact one.
const char kUntrusted[] =
    "the server's certificate is not signed by a trusted CA (self-signed or an unknown CA): set SSLCACert to the CA "
    "that signed it (OpenSSL: ";
// Under TLS 1.3 a client can finish its side of the handshake before the server has judged its
// certificate, so this refusal may arrive only with a later read. Under TLS 1.2 a missing
// certificate brings just a general handshake failure alert, which is why that case expects a
// different text.
const char kClientRefused[] = "the server refused the client's certificate";
const char kTlsOnPlain[] = "answered with TLS (a TLS record): it expects a TLS connection on this port; connect with SSL=1";

// Several texts include the reason in OpenSSL's own words, so a library release that words them
// differently needs these rows adapted. The two HYT00 cases are the ones where neither side ever
// answers and the login time-out ends the wait.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsRefused,
    ::testing::Values(
        RefusedCase{.name = "unknown_ca", .transport = "sasl", .keys = "SSL=1;", .text = kUntrusted},
        RefusedCase{.name = "self_signed",
                    .transport = "http",
                    .keys = "SSLCACert={ca}/ca.pem;",
                    .server = {.cert = "selfsigned"},
                    .text = std::string(kUntrusted) + "self-signed certificate)"},
        RefusedCase{.name = "expired",
                    .transport = "sasl",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .server = {.cert = "expired"},
                    .text = "the server's certificate has expired (not valid after Jan  1 00:00:00 2021 GMT) "
                            "(OpenSSL: certificate has expired)"},
        RefusedCase{.name = "ip_not_in_certificate",
                    .transport = "unframed",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .server = {.cert = "otherhost"},
                    .text = "the server's certificate is not valid for the host name '127.0.0.1' (the certificate "
                            "holds: DNS:other.invalid, CN=other.invalid)"},
        RefusedCase{.name = "name_not_in_certificate",
                    .transport = "http",
                    .keys = "SSLCACert={ca}/ca.pem;",
                    .server = {.cert = "otherhost"},
                    .text = "the server's certificate is not valid for the host name 'localhost' (the certificate "
                            "holds: DNS:other.invalid, CN=other.invalid)",
                    .host = "localhost"},
        RefusedCase{.name = "client_certificate_missing",
                    .transport = "sasl",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .server = {.demand_client_cert = true},
                    .text = kClientRefused},
        RefusedCase{.name = "client_certificate_of_another_ca",
                    .transport = "http",
                    .keys = "SSLCACert={ca}/ca.pem;SSLClientCert={ca}/rogue-client.pem;"
                            "SSLClientKey={ca}/rogue-client.key;",
                    .server = {.demand_client_cert = true},
                    .text = kClientRefused},
        RefusedCase{.name = "client_certificate_missing_tls_1_2",
                    .transport = "unframed",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .server = {.demand_client_cert = true, .max_version = "1.2"},
                    .text = "the server refused the handshake: it may demand a client certificate (set SSLClientCert "
                            "and SSLClientKey) or share no cipher with the driver (OpenSSL: sslv3 alert handshake "
                            "failure)"},
        // The driver offers TLS 1.2 and 1.3 only.
        RefusedCase{.name = "server_of_tls_1_1",
                    .transport = "sasl",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .server = {.max_version = "1.1"},
                    .text = "the server and the driver share no TLS protocol version (the driver offers TLS 1.2 and "
                            "1.3) (OpenSSL: "},
        // Plain server, TLS client: the server waits for a SASL message
        // the ClientHello never completes.
        RefusedCase{.name = "plain_sasl_server_tls_client",
                    .transport = "sasl",
                    .keys = "SSL=1;SSLCACert={ca}/ca.pem;",
                    .server = {.cert = ""},
                    .text = "failed: timed out while waiting for the server's TLS answer: it may not speak TLS on "
                            "this port (a plain port?)",
                    .state = "HYT00"},
        RefusedCase{.name = "plain_http_server_tls_client",
                    .transport = "http",
                    .keys = "SSLCACert={ca}/ca.pem;",
                    .server = {.cert = ""},
                    .text = "failed: timed out while waiting for the server's TLS answer: it may not speak TLS on "
                            "this port (a plain port?)",
                    .state = "HYT00"},
        // TLS server, plain client.
        RefusedCase{.name = "tls_sasl_server_plain_client", .transport = "sasl", .keys = "", .text = kTlsOnPlain},
        RefusedCase{.name = "tls_http_server_plain_client",
                    .transport = "http",
                    .keys = "TransportMode=http;",
                    .text = kTlsOnPlain},
        RefusedCase{.name = "tls_unframed_server_plain_client",
                    .transport = "unframed",
                    .keys = "",
                    .text = kTlsOnPlain}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) { return std::string(i.param.name); });

struct BadInputCase {
    const char* name;
    std::string keys;  // with {ca}
    std::string text;  // with {ca}
};

class TlsBadInput : public ::testing::TestWithParam<BadInputCase> {};

// Refused with a text naming the key before any connection is made: the
// listener accepts nothing.
TEST_P(TlsBadInput, RefusedBeforeAnyTraffic) {
    // Used here for its count of connections: one that is opened and closed without a byte sent
    // would still be noticed.
    PlainRecorder rec;
    // The keys before the case's own are complete and ask for TLS, so the file or key named by the
    // case is what the refusal has to be about.
    Odbc c("Host=127.0.0.1;Port=" + std::to_string(rec.port()) + ";LoginTimeout=3;SSL=1;AuthMech=3;UID=u;PWD=p;" +
           expand(GetParam().keys));
    ASSERT_FALSE(c.connected());
    EXPECT_EQ(c.error().substr(0, 6), "08001 ") << c.error();
    EXPECT_NE(c.error().find(expand(GetParam().text)), std::string::npos) << c.error();
    EXPECT_EQ(c.error().find("tls-key-passphrase"), std::string::npos) << c.error();
    EXPECT_EQ(rec.accepted(), 0);
}

// The mark {ca} is expanded in the expected text as well as in the keys, so the message must quote
// the full path the user gave. Some cases name a file that exists but is of the wrong kind, such
// as ca.key where a certificate belongs, to tell that apart from a missing file.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsBadInput,
    ::testing::Values(
        BadInputCase{"ca_missing", "SSLCACert={ca}/none.pem;", "SSLCACert: '{ca}/none.pem' does not exist"},
        BadInputCase{"ca_not_a_certificate", "SSLCACert={ca}/ca.key;", "SSLCACert: '{ca}/ca.key' holds no PEM certificate"},
        BadInputCase{"client_cert_missing", "SSLClientCert={ca}/none.pem;SSLClientKey={ca}/client.key;",
                     "SSLClientCert: '{ca}/none.pem' does not exist"},
        BadInputCase{"client_cert_not_a_certificate", "SSLClientCert={ca}/client.key;SSLClientKey={ca}/client.key;",
                     "SSLClientCert: '{ca}/client.key' holds no PEM certificate"},
        BadInputCase{"client_key_of_another_certificate",
                     "SSLClientCert={ca}/client.pem;SSLClientKey={ca}/rogue-client.key;",
                     "SSLClientKey: the key in '{ca}/rogue-client.key' does not match the certificate in "
                     "'{ca}/client.pem'"},
        BadInputCase{"client_key_without_its_passphrase", "SSLClientCert={ca}/client.pem;SSLClientKey={ca}/client-enc.key;",
                     "SSLClientKey: '{ca}/client-enc.key' holds no PEM private key that can be read (for a key with a "
                     "passphrase, set SSLClientKeyPassword)"},
        BadInputCase{"client_key_wrong_passphrase",
                     "SSLClientCert={ca}/client.pem;SSLClientKey={ca}/client-enc.key;SSLClientKeyPassword=wrong;",
                     "SSLClientKey: '{ca}/client-enc.key' holds no PEM private key that can be read"},
        BadInputCase{"client_key_without_certificate", "SSLClientKey={ca}/client.key;",
                     "SSLClientKey is set without SSLClientCert"}),
    [](const ::testing::TestParamInfo<BadInputCase>& i) { return std::string(i.param.name); });

struct CutCase {
    const char* name;
    std::string transport;
    // Empty selects the default fault, a reply of 1000 rows that the server drops part way.
    std::string fetch_fault;  // the JSON of the second FetchResults reply
    // In seconds; 0 leaves the statement attribute unset.
    uint64_t query_timeout = 0;
    const char* state;
    double max_seconds = 5.0;
};

class TlsFaults : public ::testing::TestWithParam<CutCase> {};

// The first batch arrives, the second is cut or held: the result ends in an
// error, never as if complete, and within its bound.
TEST_P(TlsFaults, EndInAnErrorNeverShort) {
    const CutCase& fc = GetParam();
    std::string second = fc.fetch_fault;
    // The reply to be cut claims to be the last, with hasMoreRows false. A driver that took the
    // broken connection for the end of the data would therefore return 1000 rows and look
    // finished, which is the mistake this test is after.
    if (second.empty()) second = int_reply(1000, 1000, false, R"(, "fault": {"drop_after": 700})");
    Hs2Server srv(R"({"schema": [{"name": "a", "type": "INT"}], "methods": {"FetchResults": [)" +
                      int_reply(0, 1000, true) + ", " + second + R"(, {"rows": []}]}})",
                  server_options(fc.transport, {}));
    Odbc c("Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";LoginTimeout=5;SSL=1;SSLCACert=" +
           ca("ca.pem") + ";" + transport_keys(fc.transport));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    if (fc.query_timeout != 0)
        SQLSetStmtAttr(s, SQL_ATTR_QUERY_TIMEOUT, reinterpret_cast<SQLPOINTER>(fc.query_timeout), 0);
    // Started after the connect, so the bound covers execution and fetching only.
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(SQL_SUCCEEDED(s.exec("SELECT a FROM t"))) << s.diag().text;
    std::vector<int64_t> got;
    const auto failure = read_ints(s, &got);
    EXPECT_LT(seconds_since(t0), fc.max_seconds);
    // The central check: read_ints returns nothing when the fetch ends in SQL_NO_DATA, and that
    // would mean the missing rows went unreported.
    ASSERT_TRUE(failure.has_value()) << "the result ended as if complete after " << got.size() << " rows";
    EXPECT_EQ(failure->state, fc.state) << failure->text;
    // No row of the damaged second reply may be delivered. Fewer than 1000 is allowed, as the
    // error may surface before the first batch has been handed out in full.
    EXPECT_LE(got.size(), 1000u);
}

// The sasl and unframed cuts are reported as a lost connection, 08S01. In the held case nothing
// breaks at all, so only the query time-out of 1 s can end the wait, and it has to do so within 3
// s.
INSTANTIATE_TEST_SUITE_P(
    Cases, TlsFaults,
    ::testing::Values(
        CutCase{"cut_mid_reply_sasl", "sasl", "", 0, "08S01"},
        // Over HTTP the cut shows on the next exchange, as a failed fetch.
        CutCase{"cut_mid_reply_https", "http", "", 0, "HY000"},
        CutCase{"cut_mid_reply_unframed", "unframed", "", 0,
                "08S01"},
        CutCase{"held_past_the_query_timeout", "sasl", R"({"fault": "hang"})", 1, "HYT00", 3.0}),
    [](const ::testing::TestParamInfo<CutCase>& i) { return std::string(i.param.name); });

class TlsDownloads : public ::testing::TestWithParam<const char*> {};

// Result links served over HTTPS with a certificate of the same test CA as
// the server's: the downloads trust what the connection trusts (SSLCACert as
// a file or a hashed directory, added to the system's store), and every row
// arrives.
TEST_P(TlsDownloads, TrustTheConnectionsCa) {
    const std::string schema = R"([{"name": "id", "type": "BIGINT"}, {"name": "s", "type": "STRING"}])";
    // rows(0, 2) gives [[0, "v0"],[1, "v1"]].
    auto rows = [](int first, int n) {
        std::string r;
        for (int i = first; i < first + n; ++i)
            r += (r.empty() ? "" : ",") + ("[" + std::to_string(i) + ", \"v" + std::to_string(i) + "\"]");
        return "[" + r + "]";
    };
    // link("b", 300, 200) describes the object /o/b as rows 300 to 499. The mark {objects} is not
    // one that expand() knows; it goes to the server as it stands.
    auto link = [](const char* name, int start, int count) {
        return std::string(R"({"url": "{objects}/o/)") + name + R"(?sig=S", "startRow": )" + std::to_string(start) +
               R"(, "rowCount": )" + std::to_string(count) + "}";
    };
    // The objects and the links have to agree: a holds rows 0 to 299 and b rows 300 to 499, so
    // together they make the 500 rows compared below. The FetchResults reply carries links and no
    // rows, so the data can reach the client only through the downloads.
    const std::string scenario = R"({"schema": )" + schema + R"(, "objects": {"items": {
        "/o/a": {"arrow": {"rows": )" + rows(0, 300) + R"(}}, "/o/b": {"arrow": {"rows": )" + rows(300, 200) + R"(}}}},
        "methods": {"FetchResults": [{"link_payload": {"links": [)" + link("a", 0, 300) + "," + link("b", 300, 200) +
                                 R"(]}, "hasMoreRows": false}, {"rows": [], "hasMoreRows": false}]}})";
    Hs2Server srv(scenario, server_options("sasl", {}));
    Odbc c("Host=127.0.0.1;Port=" + std::to_string(srv.port()) + ";LoginTimeout=10;AuthMech=3;UID=u;PWD=p;SSL=1;" +
           expand(GetParam()));
    ASSERT_TRUE(c.connected()) << c.error();
    Stmt s(c);
    ASSERT_TRUE(SQL_SUCCEEDED(s.exec("SELECT id, s FROM t"))) << s.diag().text;
    std::vector<int64_t> got;
    // Binds the id column alone, as a 32-bit integer, which is wide enough for these values though
    // the column is BIGINT; the string column is not read.
    const auto failure = read_ints(s, &got);
    ASSERT_FALSE(failure.has_value()) << failure->state << " " << failure->text;
    EXPECT_EQ(got, first_ints(500));
    // One download for each link: none was skipped, and none had to be repeated after a failed
    // attempt.
    EXPECT_EQ(srv.requests("GET").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TlsDownloads,
                         ::testing::Values("SSLCACert={ca}/ca.pem;", "SSLCACert={ca}/cadir;"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             // Named by position because the parameter itself holds characters
                             // such as = and / that a test name may not contain. A third value
                             // would need a name of its own here, since it would otherwise share
                             // the second one's.
                             return std::string(i.index == 0 ? "ca_file" : "ca_directory");
                         });

}  // namespace
