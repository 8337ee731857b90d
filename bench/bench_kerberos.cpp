// Connecting with Kerberos against connecting with SASL PLAIN:
// SQLDriverConnect + SQLDisconnect through the unixODBC driver manager, to
// the Kerberos Spark Thrift Servers of scripts/krb-servers (SASL GSSAPI on
// the binary one, SPNEGO on the HTTP and HTTPS ones; the ticket cached) and
// to the SASL PLAIN servers of scripts/spark-server (modes none and http:
// binary and HTTP with Basic credentials) and of scripts/tls-servers (mode
// http: HTTPS with Basic credentials), servers of the same build on the
// same machine. The driver's own Kerberos work per
// connect (the service principal's host canonicalised, a context made and
// its first token, inline or on the helper thread that bounds it) is
// measured alone too.
//
//   scripts/spark-server start --mode none,http
//   scripts/spark-server start --set tls --mode http
//   ZYL_KRB_SERVER_MODES=binary,http,https scripts/krb-servers start
//   eval "$(scripts/krb-servers env)"
//   build/bench/bench_kerberos --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true

#include <sql.h>
#include <sqlext.h>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>

#include "platform/gss.h"

namespace {

std::string state_dir() {
    const char* d = std::getenv("ZYL_TEST_STATE_DIR");
    return d != nullptr && *d != '\0' ? d : std::string(ZYL_BENCH_SOURCE_DIR) + "/.test-state";
}

nlohmann::json servers(const std::string& set) {
    std::ifstream f(state_dir() + "/" + set + "/servers.json");
    if (!f) throw std::runtime_error("no " + set + "/servers.json: start the servers (see the head of this file)");
    return nlohmann::json::parse(f);
}

// What each capture connects to: the server set and mode, and the keys
// besides host and port. Over plain HTTP every request carries a new token
// (the server's session cookie is Secure); over HTTPS the cookie stands in
// for it after the first request.
struct target {
    const char* kind;
    const char* set;
    const char* mode;
    const char* keys;
};
constexpr target kTargets[] = {
    {"plain", "spark", "none", "AuthMech=PLAIN;UID=zyl_bench;PWD=unused"},
    {"kerberos_binary", "spark-krb", "binary", "AuthMech=KERBEROS;KrbRealm=ZYL.TEST"},
    {"plain_http", "spark", "http", "AuthMech=PLAIN;UID=zyl_bench;PWD=unused;TransportMode=http"},
    {"spnego_http", "spark-krb", "http", "AuthMech=KERBEROS;KrbRealm=ZYL.TEST;KrbServiceName=HTTP;TransportMode=http"},
    {"plain_https", "spark-tls", "http", "AuthMech=PLAIN;UID=zyl_bench;PWD=unused;TransportMode=https"},
    {"spnego_https", "spark-krb", "https",
     "AuthMech=KERBEROS;KrbRealm=ZYL.TEST;KrbServiceName=HTTP;TransportMode=https"},
};

std::string conn_str(const std::string& kind) {
    for (const target& t : kTargets) {
        if (kind != t.kind) continue;
        const auto srv = servers(t.set)[t.mode];
        std::string s = std::string("Driver=") + ZYL_DRIVER_PATH + ";LoginTimeout=20;Host=" +
                        srv["host"].get<std::string>() + ";Port=" + std::to_string(srv["port"].get<int>()) + ";" +
                        t.keys;
        if (srv.contains("http_path")) s += ";HTTPPath=" + srv["http_path"].get<std::string>();
        if (srv.contains("ca_cert")) s += ";SSLCACert=" + srv["ca_cert"].get<std::string>();
        return s;
    }
    throw std::runtime_error("no capture " + kind);
}

void BM_Connect(benchmark::State& state, const std::string& kind) {
    const std::string cs = conn_str(kind);
    SQLHENV env = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    for (auto _ : state) {
        SQLHDBC dbc = SQL_NULL_HDBC;
        SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
        SQLRETURN rc = SQLDriverConnect(dbc, nullptr, reinterpret_cast<SQLCHAR*>(const_cast<char*>(cs.c_str())),
                                        SQL_NTS, nullptr, 0, nullptr, SQL_DRIVER_NOPROMPT);
        if (!SQL_SUCCEEDED(rc)) {
            SQLCHAR st[6] = {}, msg[512] = {};
            SQLINTEGER native = 0;
            SQLSMALLINT len = 0;
            SQLGetDiagRec(SQL_HANDLE_DBC, dbc, 1, st, &native, msg, sizeof msg, &len);
            state.SkipWithError(reinterpret_cast<char*>(msg));
            SQLFreeHandle(SQL_HANDLE_DBC, dbc);
            break;
        }
        SQLDisconnect(dbc);
        SQLFreeHandle(SQL_HANDLE_DBC, dbc);
    }
    SQLFreeHandle(SQL_HANDLE_ENV, env);
}
BENCHMARK_CAPTURE(BM_Connect, plain, std::string("plain"))->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Connect, kerberos_binary, std::string("kerberos_binary"))
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Connect, plain_http, std::string("plain_http"))->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Connect, spnego_http, std::string("spnego_http"))->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Connect, plain_https, std::string("plain_https"))->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK_CAPTURE(BM_Connect, spnego_https, std::string("spnego_https"))->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The driver's Kerberos work before the first byte to the server.
void BM_FirstToken(benchmark::State& state) {
    const bool bounded = state.range(0) != 0;
    for (auto _ : state) {
        zyl::platform::gss_client_options o;
        o.service_principal = zyl::platform::krb_service_principal(
            "hive", zyl::platform::krb_principal_host("", "127.0.0.1"), "ZYL.TEST");
        o.timeout_ms = bounded ? 20000 : 0;
        zyl::platform::gss_error e;
        auto c = zyl::platform::gss_context::create(o, &e);
        std::string token;
        if (!c || c->step(nullptr, 0, &token, &e) < 0) {
            state.SkipWithError(e.text.c_str());
            break;
        }
        benchmark::DoNotOptimize(token.data());
    }
}
BENCHMARK(BM_FirstToken)->ArgName("bounded")->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_CanonicalHost(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(zyl::platform::krb_canonical_host("127.0.0.1"));
}
BENCHMARK(BM_CanonicalHost)->Unit(benchmark::kMicrosecond);

}  // namespace
