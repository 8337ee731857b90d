// The HTTP transport behind a real HTTP proxy (squid, scripts/proxy-server),
// through the unixODBC driver manager, against the scriptable HiveServer2
// server in HTTP mode: ProxyHost/ProxyPort with and without Basic proxy
// authentication, the environment's proxy, NoProxy / no_proxy, HTTPHeaders
// on every request, refusals naming the proxy, and bad keys refused before
// any byte goes out. No proxy password is ever logged.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "odbc/connect_support.h"
#include "support/hs2_server.h"
#include "support/proxy_server.h"
#include "support/test_ca.h"
#include "unit/thrift/loopback_peer.h"

namespace {

using nlohmann::json;
using zyl::test::DmConnection;
using zyl::test::Hs2Server;
using zyl::test::OdbcSandbox;
using zyl::test::ProxyServer;

constexpr const char* kDriver = "DRIVER={ZYL Spark ODBC Driver};";
constexpr const char* kScenario =
    R"({"schema": [{"name": "x", "type": "INT"}], "http": {"path": "/cliservice"},
        "methods": {"FetchResults": [{"columns": [[7, 8]]}, {"columns": [[]]}]}})";

// {AUTH}, {OPEN}, {USER}, {PW}, {CLOSED}, {ca} in a text: squid's ports,
// its user and password, a closed port, the test CA's directory.
std::string fill(std::string s, const ProxyServer& p, int closed) {
    const std::pair<std::string, std::string> subs[] = {
        {"{AUTH}", std::to_string(p.auth_port)}, {"{OPEN}", std::to_string(p.open_port)},
        {"{USER}", p.user},                      {"{PW}", p.password},
        {"{CLOSED}", std::to_string(closed)}};
    for (size_t at = s.find("{ca}"); at != std::string::npos; at = s.find("{ca}"))
        s.replace(at, 4, zyl::test::test_ca_dir());
    for (const auto& [from, to] : subs) {
        for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
            s.replace(at, from.size(), to);
    }
    return s;
}

// The headers of one recorded HTTP request, by lower-case name.
std::optional<std::string> header(const json& record, const std::string& name) {
    if (!record.contains("http")) return std::nullopt;
    for (const auto& h : record["http"]["headers"]) {
        std::string n = h[0];
        for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (n == name) return h[1].get<std::string>();
    }
    return std::nullopt;
}

// Sets environment variables for one test and puts them back after it.
class EnvVars {
public:
    explicit EnvVars(const std::vector<std::pair<std::string, std::string>>& vars) {
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy",
                              "NO_PROXY"}) {
            const char* old = std::getenv(v);
            saved_.emplace_back(v, old ? std::optional<std::string>(old) : std::nullopt);
            unsetenv(v);
        }
        for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
    }
    ~EnvVars() {
        for (auto& [k, v] : saved_) {
            if (v)
                setenv(k.c_str(), v->c_str(), 1);
            else
                unsetenv(k.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

class HttpProxyTest : public ::testing::Test {
protected:
    static std::vector<std::pair<std::string, std::string>> filled(
        const std::vector<std::pair<std::string, std::string>>& env, int closed) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [k, v] : env) out.emplace_back(k, fill(v, *squid_, closed));
        return out;
    }
    static void SetUpTestSuite() {
        sandbox_ = zyl::test::shared_sandbox();
        squid_ = ProxyServer::shared();
    }
    std::string conn_str(const Hs2Server& srv, const std::string& keys, int closed = 0) const {
        const bool mode_given = keys.find("TransportMode=") != std::string::npos;
        return kDriver + std::string("Host=127.0.0.1;Port=") + std::to_string(srv.port()) + ";" +
               (mode_given ? "" : "TransportMode=http;") +
               "HTTPPath=cliservice;AuthMech=PLAIN;UID=ann;PWD=Server-Pw-1;" + fill(keys, *squid_, closed);
    }
    void expect_not_logged(const std::string& secret) const {
        const std::string logs = sandbox_->logs();
        EXPECT_EQ(logs.find(secret), std::string::npos) << secret;
    }
    static OdbcSandbox* sandbox_;
    static ProxyServer* squid_;
};
OdbcSandbox* HttpProxyTest::sandbox_ = nullptr;
ProxyServer* HttpProxyTest::squid_ = nullptr;

// Connected through the proxy: a query read to its end, every request of
// the connection with the extra headers and squid's Via, the request lines
// in squid's log.
struct ViaCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* keys;
    bool through_proxy;
};

class ThroughProxy : public HttpProxyTest, public ::testing::WithParamInterface<ViaCase> {};

TEST_P(ThroughProxy, EveryRequestCarriesTheHeaders) {
    const auto& c = GetParam();
    zyl::test::ClosedPort closed;
    EnvVars vars(filled(c.env, closed.port()));
    Hs2Server srv(kScenario, Hs2Server::Options{.transport = "http"});
    const std::string before = squid_->access_log();
    {
        DmConnection dm;
        ASSERT_EQ(dm.driver_connect(conn_str(srv,
                                             std::string(c.keys) +
                                                 "HTTPHeaders={X-Tenant: blue; X-Trace-Id:  t-42 ;};",
                                             closed.port())),
                  SQL_SUCCESS)
            << dm.diag().state << " " << dm.diag().message;
        SQLHSTMT st = nullptr;
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dm.dbc(), &st), SQL_SUCCESS);
        ASSERT_EQ(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT x FROM t")), SQL_NTS),
                  SQL_SUCCESS);
        std::vector<int> got;
        while (SQLFetch(st) == SQL_SUCCESS) {
            SQLINTEGER v = 0;
            SQLLEN ind = 0;
            ASSERT_EQ(SQLGetData(st, 1, SQL_C_SLONG, &v, 0, &ind), SQL_SUCCESS);
            got.push_back(v);
        }
        EXPECT_EQ(got, (std::vector<int>{7, 8}));
        SQLFreeHandle(SQL_HANDLE_STMT, st);
        EXPECT_EQ(dm.disconnect(), SQL_SUCCESS);
    }
    const json all = srv.requests();
    ASSERT_GE(all.size(), 4u) << all.dump();  // OpenSession, ExecuteStatement, ..., CloseSession
    for (const auto& r : all) {
        EXPECT_EQ(header(r, "x-tenant"), std::optional<std::string>("blue")) << r.dump();
        EXPECT_EQ(header(r, "x-trace-id"), std::optional<std::string>("t-42")) << r.dump();
        EXPECT_EQ(header(r, "via").has_value(), c.through_proxy) << r.dump();
        EXPECT_FALSE(header(r, "proxy-authorization").has_value()) << r.dump();
    }
    // squid writes a request's log line after the reply has gone out, so the
    // last one may still be on its way when the client is done.
    const std::string line = "POST http://127.0.0.1:" + std::to_string(srv.port()) + "/cliservice ";
    const size_t expected = c.through_proxy ? all.size() : 0u;
    std::string logged;
    size_t lines = 0;
    for (int i = 0; i < 50; ++i) {
        logged = squid_->access_log().substr(before.size());
        lines = 0;
        for (size_t at = logged.find(line); at != std::string::npos; at = logged.find(line, at + 1)) ++lines;
        if (lines >= expected) break;
        usleep(100000);
    }
    EXPECT_EQ(lines, expected) << logged;
    if (c.through_proxy) {
        EXPECT_NE(logged.find("X-Tenant: blue"), std::string::npos);
    }
    expect_not_logged(squid_->password);
    expect_not_logged("Server-Pw-1");
}

INSTANTIATE_TEST_SUITE_P(
    Proxies, ThroughProxy,
    ::testing::Values(
        ViaCase{"open_proxy", {}, "ProxyHost=127.0.0.1;ProxyPort={OPEN};", true},
        ViaCase{"basic_authentication", {}, "ProxyHost=127.0.0.1;ProxyPort={AUTH};ProxyUID={USER};ProxyPWD={PW};",
                true},
        ViaCase{"environment_with_credentials", {{"http_proxy", "http://{USER}:{PW}@127.0.0.1:{AUTH}"}}, "", true},
        ViaCase{"environment_with_key_credentials", {{"http_proxy", "http://127.0.0.1:{AUTH}"}},
                "ProxyUID={USER};ProxyPWD={PW};", true},
        ViaCase{"key_over_environment", {{"http_proxy", "http://127.0.0.1:{CLOSED}"}},
                "ProxyHost=127.0.0.1;ProxyPort={OPEN};", true},
        ViaCase{"noproxy_key_excludes", {}, "ProxyHost=127.0.0.1;ProxyPort={CLOSED};NoProxy=localhost,127.0.0.1;",
                false},
        ViaCase{"no_proxy_environment_excludes", {{"http_proxy", "http://127.0.0.1:{CLOSED}"}, {"no_proxy", "127.0.0.1"}},
                "", false},
        ViaCase{"no_proxy_at_all", {}, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// The same keys from a stored data source (SQLConnect).
TEST_F(HttpProxyTest, DataSourceKeysTakeEffect) {
    EnvVars vars({});
    Hs2Server srv(kScenario, Hs2Server::Options{.transport = "http"});
    sandbox_->add_dsn("proxied_" + std::to_string(srv.port()),
                      {{"Host", "127.0.0.1"},
                       {"Port", std::to_string(srv.port())},
                       {"TransportMode", "http"},
                       {"HTTPPath", "cliservice"},
                       {"AuthMech", "PLAIN"},
                       {"ProxyHost", "127.0.0.1"},
                       {"ProxyPort", std::to_string(squid_->auth_port)},
                       {"ProxyUID", squid_->user},
                       {"ProxyPWD", squid_->password},
                       {"HTTPHeaders", "X-Tenant: stored"}});
    {
        DmConnection dm;
        ASSERT_EQ(dm.connect(("proxied_" + std::to_string(srv.port())).c_str(), "ann", "Server-Pw-1"), SQL_SUCCESS)
            << dm.diag().state << " " << dm.diag().message;
        EXPECT_EQ(dm.disconnect(), SQL_SUCCESS);
    }
    const json all = srv.requests();
    ASSERT_FALSE(all.empty());
    for (const auto& r : all) {
        EXPECT_EQ(header(r, "x-tenant"), std::optional<std::string>("stored")) << r.dump();
        EXPECT_TRUE(header(r, "via").has_value()) << r.dump();
    }
    expect_not_logged(squid_->password);
}

// HTTPS through the CONNECT tunnel: the driver's own TLS on the tunnel, so
// the server's certificate is checked end to end with the connection's
// settings and refusals read as on a direct connection; the headers inside
// the tunnel (squid sees only the CONNECT); a client certificate where the
// server demands one.
struct HttpsCase {
    const char* name;
    bool demand_client_cert;
    const char* keys;
    const char* error;  // null: connects
};

class HttpsThroughProxy : public HttpProxyTest, public ::testing::WithParamInterface<HttpsCase> {};

TEST_P(HttpsThroughProxy, TunnelsAndVerifies) {
    const auto& c = GetParam();
    EnvVars vars({});
    const std::string ca = zyl::test::test_ca_dir();
    Hs2Server::Options o{.transport = "http"};
    o.extra_args = {"--tls-cert", ca + "/server.pem", "--tls-key", ca + "/server.key"};
    if (c.demand_client_cert) {
        o.extra_args.push_back("--tls-client-ca");
        o.extra_args.push_back(ca + "/ca.pem");
    }
    Hs2Server srv(kScenario, o);
    const std::string before = squid_->access_log();
    DmConnection dm;
    const SQLRETURN rc = dm.driver_connect(
        conn_str(srv, std::string("TransportMode=https;ProxyHost=127.0.0.1;ProxyPort={AUTH};ProxyUID={USER};") +
                          "HTTPHeaders={X-Tenant: blue};" + c.keys));
    if (c.error != nullptr) {
        EXPECT_EQ(rc, SQL_ERROR);
        EXPECT_EQ(dm.diag().state, "08001") << dm.diag().message;
        EXPECT_NE(dm.diag().message.find(fill(c.error, *squid_, 0)), std::string::npos) << "[" << dm.diag().message << "]";
        for (const auto& r : srv.requests()) EXPECT_FALSE(r.contains("http")) << r.dump();
        return;
    }
    ASSERT_EQ(rc, SQL_SUCCESS) << dm.diag().state << " " << dm.diag().message;
    SQLHSTMT st = nullptr;
    ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_STMT, dm.dbc(), &st), SQL_SUCCESS);
    ASSERT_EQ(SQLExecDirect(st, reinterpret_cast<SQLCHAR*>(const_cast<char*>("SELECT x FROM t")), SQL_NTS),
              SQL_SUCCESS);
    int rows = 0;
    while (SQLFetch(st) == SQL_SUCCESS) ++rows;
    EXPECT_EQ(rows, 2);
    SQLFreeHandle(SQL_HANDLE_STMT, st);
    EXPECT_EQ(dm.disconnect(), SQL_SUCCESS);
    // The handshakes are records of their own; every HTTP request carries
    // the headers and no Via (squid saw only the tunnel).
    json http;
    for (const auto& r : srv.requests())
        if (r.contains("http")) http.push_back(r);
    ASSERT_GE(http.size(), 4u) << srv.requests().dump();
    for (const auto& r : http) {
        EXPECT_EQ(header(r, "x-tenant"), std::optional<std::string>("blue")) << r.dump();
        EXPECT_FALSE(header(r, "via").has_value()) << r.dump();
    }
    // squid logs a tunnel when it closes.
    std::string logged;
    for (int i = 0; i < 50; ++i) {
        logged = squid_->access_log().substr(before.size());
        if (logged.find("CONNECT") != std::string::npos) break;
        usleep(100000);
    }
    EXPECT_NE(logged.find("CONNECT 127.0.0.1:" + std::to_string(srv.port()) + " " + squid_->user),
              std::string::npos)
        << logged;
    EXPECT_EQ(logged.find("X-Tenant"), std::string::npos) << logged;
    expect_not_logged(squid_->password);
}

INSTANTIATE_TEST_SUITE_P(
    Https, HttpsThroughProxy,
    ::testing::Values(
        HttpsCase{"verified", false, "ProxyPWD={PW};SSLCACert={ca}/ca.pem;", nullptr},
        HttpsCase{"ca_directory", false, "ProxyPWD={PW};SSLCACert={ca}/cadir;", nullptr},
        HttpsCase{"client_certificate", true,
                  "ProxyPWD={PW};SSLCACert={ca}/ca.pem;SSLClientCert={ca}/client.pem;SSLClientKey={ca}/client.key;",
                  nullptr},
        // Demanded and not given: the server ends the handshake.
        HttpsCase{"client_certificate_missing", true, "ProxyPWD={PW};SSLCACert={ca}/ca.pem;",
                  "the server refused the client's certificate"},
        HttpsCase{"verification_off", false, "ProxyPWD={PW};SSLVerify=0;", nullptr},
        HttpsCase{"unknown_ca", false, "ProxyPWD={PW};", "set SSLCACert to the CA"},
        HttpsCase{"wrong_proxy_password", false, "ProxyPWD=Wrong-Proxy-Pw-9;SSLCACert={ca}/ca.pem;",
                  "The HTTP proxy 127.0.0.1:{AUTH} (ProxyHost) refused the tunnel to 127.0.0.1:"}),
    [](const auto& info) { return std::string(info.param.name); });

// A proxy that refuses or cannot be reached: 08001 naming the proxy, and
// nothing reached the server.
struct RefusedCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> env;
    const char* keys;
    const char* text;
};

class RefusedByProxy : public HttpProxyTest, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedByProxy, Is08001NamingTheProxy) {
    const auto& c = GetParam();
    zyl::test::ClosedPort closed;
    EnvVars vars(filled(c.env, closed.port()));
    Hs2Server srv(kScenario, Hs2Server::Options{.transport = "http"});
    DmConnection dm;
    EXPECT_EQ(dm.driver_connect(conn_str(srv, c.keys, closed.port())), SQL_ERROR);
    const zyl::test::Diag d = dm.diag();
    EXPECT_EQ(d.state, "08001") << d.message;
    EXPECT_NE(d.message.find(fill(c.text, *squid_, closed.port())), std::string::npos) << d.message;
    EXPECT_EQ(d.count, 1);
    EXPECT_TRUE(srv.requests().empty()) << srv.requests().dump();
    expect_not_logged("Wrong-Proxy-Pw-9");
    expect_not_logged(squid_->password);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RefusedByProxy,
    ::testing::Values(
        RefusedCase{"wrong_password", {},
                    "ProxyHost=127.0.0.1;ProxyPort={AUTH};ProxyUID={USER};ProxyPWD=Wrong-Proxy-Pw-9;",
                    "The HTTP proxy 127.0.0.1:{AUTH} (ProxyHost) refused the request to 127.0.0.1:"},
        RefusedCase{"no_credentials", {}, "ProxyHost=127.0.0.1;ProxyPort={AUTH};",
                    "status 407 (the proxy requires authentication: set ProxyUID and ProxyPWD)"},
        RefusedCase{"wrong_password_from_environment", {{"http_proxy", "http://{USER}:Wrong-Proxy-Pw-9@127.0.0.1:{AUTH}"}},
                    "", "The HTTP proxy 127.0.0.1:{AUTH} (environment variable http_proxy) refused the request"},
        RefusedCase{"unreachable", {}, "ProxyHost=127.0.0.1;ProxyPort={CLOSED};",
                    "Failed to connect to the HTTP proxy 127.0.0.1:{CLOSED} (ProxyHost) for 127.0.0.1:"},
        RefusedCase{"unresolvable", {}, "ProxyHost=no-such-proxy.invalid;ProxyPort=3128;",
                    "Failed to resolve the HTTP proxy no-such-proxy.invalid:3128 (ProxyHost)"},
        RefusedCase{"bad_environment_proxy", {{"http_proxy", "socks5://127.0.0.1:1080"}}, "",
                    "The environment variable http_proxy holds no usable HTTP proxy"}),
    [](const auto& info) { return std::string(info.param.name); });

// Keys that cannot work: refused naming the key before any byte goes out
// (neither the server nor squid sees a request).
struct BadKeyCase {
    const char* name;
    const char* keys;
    const char* text;
};

class BadProxyKeys : public HttpProxyTest, public ::testing::WithParamInterface<BadKeyCase> {};

TEST_P(BadProxyKeys, RefusedBeforeAnyTraffic) {
    const auto& c = GetParam();
    Hs2Server srv(kScenario, Hs2Server::Options{.transport = "http"});
    const size_t logged = squid_->access_log().size();
    DmConnection dm;
    EXPECT_EQ(dm.driver_connect(conn_str(srv, c.keys)), SQL_ERROR);
    const zyl::test::Diag d = dm.diag();
    EXPECT_EQ(d.state, "08001") << d.message;
    EXPECT_NE(d.message.find(c.text), std::string::npos) << d.message;
    EXPECT_TRUE(srv.requests().empty());
    EXPECT_EQ(squid_->access_log().size(), logged);
    expect_not_logged("Lone-Proxy-Pw-7");
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BadProxyKeys,
    ::testing::Values(
        BadKeyCase{"port_out_of_range", "ProxyHost=127.0.0.1;ProxyPort=70000;",
                   "ProxyPort=70000 is not a port number (expected 1-65535)"},
        BadKeyCase{"port_zero", "ProxyHost=127.0.0.1;ProxyPort=0;", "ProxyPort=0 is not a port number"},
        BadKeyCase{"port_not_a_number", "ProxyHost=127.0.0.1;ProxyPort=31x;", "ProxyPort=31x is not a port number"},
        BadKeyCase{"host_without_port", "ProxyHost=127.0.0.1;", "ProxyHost is set without ProxyPort"},
        BadKeyCase{"host_with_scheme", "ProxyHost=http://proxy;ProxyPort=3128;",
                   "ProxyHost=http://proxy is not a host name or address"},
        BadKeyCase{"password_without_user", "ProxyHost=127.0.0.1;ProxyPort={OPEN};ProxyPWD=Lone-Proxy-Pw-7;",
                   "ProxyPWD is set without ProxyUID"},
        BadKeyCase{"header_without_colon", "HTTPHeaders={X-Tenant blue};",
                   "HTTPHeaders: entry 1 (\"X-Tenant blue\") has no colon"},
        BadKeyCase{"header_injecting_a_line", "HTTPHeaders={X-Tenant: blue\r\nX-Admin: yes};",
                   "HTTPHeaders: entry 1 holds a CR or LF character"},
        BadKeyCase{"header_injecting_lf", "HTTPHeaders={X-A: 1; X-B: 2\nX-C: 3};",
                   "HTTPHeaders: entry 2 holds a CR or LF character"},
        BadKeyCase{"authorization_override", "HTTPHeaders={Authorization: Basic Zm9vOmJhcg==};",
                   "HTTPHeaders: the header Authorization is set by the driver itself"},
        BadKeyCase{"host_override", "HTTPHeaders={host: elsewhere};", "HTTPHeaders: the header host is set by the driver"},
        BadKeyCase{"bad_header_name", "HTTPHeaders={X Tenant: blue};",
                   "HTTPHeaders: the header name \"X Tenant\" holds a character"},
        BadKeyCase{"binary_transport", "TransportMode=binary;ProxyHost=127.0.0.1;ProxyPort={OPEN};",
                   "ProxyHost applies to the HTTP transports only"},
        BadKeyCase{"headers_on_binary", "TransportMode=binary;HTTPHeaders={X-A: 1};",
                   "HTTPHeaders applies to the HTTP transports only"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
