// TLS through the unixODBC driver manager: a connection that asks for TLS
// never sends a byte of the session in clear.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "odbc/exec_fetch_support.h"

using zyl::test::Odbc;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// A plain TCP listener on 127.0.0.1 that answers nothing and records every
// byte any client sends, until the client closes or 1 s passes in silence.
class PlainRecorder {
public:
    PlainRecorder() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            throw std::runtime_error("plain recorder: cannot listen");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] {
            while (!stop_.load()) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 50) <= 0) continue;
                const int c = ::accept(fd_, nullptr, nullptr);
                if (c < 0) continue;
                for (;;) {
                    pollfd q{c, POLLIN, 0};
                    if (::poll(&q, 1, 1000) <= 0) break;
                    char buf[4096];
                    const ssize_t n = ::recv(c, buf, sizeof buf, 0);
                    if (n <= 0) break;
                    std::lock_guard<std::mutex> g(mu_);
                    got_.append(buf, static_cast<size_t>(n));
                }
                ::close(c);
            }
        });
    }
    ~PlainRecorder() {
        stop_.store(true);
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }
    std::string received() {
        std::lock_guard<std::mutex> g(mu_);
        return got_;
    }

private:
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::string got_;
    std::thread thread_;
};

struct ClearCase {
    const char* name;
    const char* keys;  // after Host and Port
};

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
    EXPECT_LT(seconds_since(t0), 8.0);
    const std::string got = rec.received();
    for (const char* secret : {"tlsuser", "tlssecret", "tlstoken", "PLAIN", "POST", "OpenSession", "Authorization"})
        EXPECT_EQ(got.find(secret), std::string::npos) << secret << " reached a plain listener";
    if (!got.empty()) {
        // A TLS record of type handshake (22), version 3.x.
        EXPECT_EQ(static_cast<unsigned char>(got[0]), 22u);
        EXPECT_EQ(static_cast<unsigned char>(got[1]), 3u);
    }
}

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

}  // namespace
