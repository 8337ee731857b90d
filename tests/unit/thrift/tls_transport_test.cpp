// TLS under the socket transport against the scriptable server serving TLS
// with the test CA: a verification switched off is logged at WARN once per
// connection, and a wait for TLS bytes ends on the cancel wake-up and on the
// call's deadline like a wait for plain bytes; a server that closes after the
// handshake makes a send fail, never raise SIGPIPE.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/socket.h"
#include "platform/tls.h"
#include "support/hs2_server.h"
#include "thrift/rpc_wait.h"
#include "thrift/transport.h"

using zyl::test::Hs2Server;
namespace sock = zyl::platform;

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The driver log of this process, and the test CA, in a directory of its own.
struct TlsEnv : ::testing::Environment {
    std::string dir, log_file, ca;
    void SetUp() override {
        char tmpl[] = "/tmp/zyl-tlsunit-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        log_file = dir + "/driver.log";
        setenv("SPARK_LOG_FILE", log_file.c_str(), 1);
        const char* src = std::getenv("ZYL_SOURCE_DIR");
        const std::string root = src ? src : std::filesystem::path(__FILE__).parent_path().parent_path().parent_path().parent_path().string();
        ca = dir + "/ca";
        const std::string cmd = root + "/.venv/bin/python " + root + "/tests/hs2server/testca.py " + ca + " >/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};
TlsEnv* g_env = static_cast<TlsEnv*>(::testing::AddGlobalTestEnvironment(new TlsEnv));

Hs2Server tls_server(const std::string& cert) {
    return Hs2Server("{}", Hs2Server::Options{.transport = "unframed",
                                              .extra_args = {"--tls-cert", g_env->ca + "/" + cert + ".pem",
                                                             "--tls-key", g_env->ca + "/" + cert + ".key"}});
}

struct Transport {
    transport* t = transport_create(TRANSPORT_SOCKET);
    ~Transport() { transport_destroy(t); }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TlsTransport, VerificationOffIsLoggedAtWarnOncePerConnection) {
    Hs2Server srv = tls_server("selfsigned");
    std::string error;
    sock::tls_options off;
    off.verify = false;
    auto ctx = sock::tls_context_create(off, &error);
    ASSERT_TRUE(ctx) << error;
    const size_t before = read_file(g_env->log_file).size();
    for (int i = 0; i < 2; ++i) {
        Transport tr;
        transport_set_host(tr.t, "127.0.0.1", srv.port());
        ASSERT_EQ(transport_set_tls(tr.t, ctx), 0);
        ASSERT_EQ(transport_open(tr.t), 0) << transport_get_error(tr.t);
    }
    const std::string log = read_file(g_env->log_file).substr(before);
    const std::string line = "SSLVerify=0: the certificate and host name of 127.0.0.1:" + std::to_string(srv.port()) +
                             " are NOT verified on this connection";
    EXPECT_EQ(count(log, line), 2u) << log;
    EXPECT_NE(log.find("WARN"), std::string::npos) << log;
    // A verifying context (the test CA trusted) logs no such line.
    sock::tls_options on;
    on.ca_path = g_env->ca + "/ca.pem";
    Hs2Server good = tls_server("server");
    auto verifying = sock::tls_context_create(on, &error);
    ASSERT_TRUE(verifying) << error;
    const size_t mid = read_file(g_env->log_file).size();
    Transport tr;
    transport_set_host(tr.t, "127.0.0.1", good.port());
    ASSERT_EQ(transport_set_tls(tr.t, verifying), 0);
    ASSERT_EQ(transport_open(tr.t), 0) << transport_get_error(tr.t);
    EXPECT_EQ(read_file(g_env->log_file).substr(mid).find("SSLVerify=0"), std::string::npos);
}

// Open over TLS to a server that then sends nothing: a receive waits until
// the cancel flag is raised and the wake-up signalled (ECANCELED), or until
// the call's deadline (ETIMEDOUT), each within a bound.
TEST(TlsTransport, WaitForTlsBytesEndsOnCancelAndDeadline) {
    Hs2Server srv = tls_server("server");
    std::string error;
    sock::tls_options on;
    on.ca_path = g_env->ca + "/ca.pem";
    auto ctx = sock::tls_context_create(on, &error);
    ASSERT_TRUE(ctx) << error;
    const int wake = sock::socket_wake_create();
    ASSERT_GE(wake, 0);
    Transport tr;
    tr.t->wake_fd = wake;
    transport_set_host(tr.t, "127.0.0.1", srv.port());
    ASSERT_EQ(transport_set_tls(tr.t, ctx), 0);
    ASSERT_EQ(transport_open(tr.t), 0) << transport_get_error(tr.t);
    char buf[16];
    {
        std::atomic<bool> cancel{false};
        rpc_wait_scope scope(&cancel, 0);
        std::thread canceller([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            cancel.store(true);
            sock::socket_wake_signal(wake);
        });
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(transport_socket_recv(tr.t, buf, sizeof buf), -1);
        EXPECT_EQ(errno, ECANCELED);
        EXPECT_EQ(scope.stop, RPC_STOP_CANCELLED);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
        canceller.join();
    }
    {
        rpc_wait_scope scope(nullptr, rpc_now_us() + 300000);
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(transport_socket_recv(tr.t, buf, sizeof buf), -1);
        EXPECT_EQ(errno, ETIMEDOUT);
        EXPECT_EQ(scope.stop, RPC_STOP_DEADLINE);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
    }
    sock::socket_wake_close(wake);
}

// A TLS server of the test's own (OpenSSL, the test CA's server certificate)
// that completes one handshake and closes the connection at once, the way a
// server refusing a client without a certificate does under TLS 1.3.
TEST(TlsTransport, SendToAServerThatClosedFailsWithoutSigpipe) {
    // The default disposition: a SIGPIPE would end this test program.
    const auto old = std::signal(SIGPIPE, SIG_DFL);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    SSL_CTX* server_ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(server_ctx, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_chain_file(server_ctx, (g_env->ca + "/server.pem").c_str()), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(server_ctx, (g_env->ca + "/server.key").c_str(), SSL_FILETYPE_PEM), 1);
    std::atomic<bool> closed{false};
    std::thread server([&] {
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd >= 0) {
            SSL* ssl = SSL_new(server_ctx);
            SSL_set_fd(ssl, fd);
            (void)SSL_accept(ssl);
            SSL_free(ssl);
            ::close(fd);
        }
        closed.store(true);
    });
    std::string error;
    sock::tls_options on;
    on.ca_path = g_env->ca + "/ca.pem";
    auto ctx = sock::tls_context_create(on, &error);
    ASSERT_TRUE(ctx) << error;
    {
        Transport tr;
        transport_set_host(tr.t, "127.0.0.1", ntohs(addr.sin_port));
        ASSERT_EQ(transport_set_tls(tr.t, ctx), 0);
        ASSERT_EQ(transport_open(tr.t), 0) << transport_get_error(tr.t);
        server.join();
        ASSERT_TRUE(closed.load());
        // The first send after the close is answered with a reset; a later
        // one fails with EPIPE, which must come back as an error.
        const std::string block(65536, 'x');
        int rc = 0;
        for (int i = 0; i < 50 && rc == 0; ++i) {
            size_t sent = 0;
            rc = transport_socket_send(tr.t, block.data(), block.size(), nullptr, 0, &sent);
            if (rc == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(rc, -1);
    }
    if (server.joinable()) server.join();
    SSL_CTX_free(server_ctx);
    ::close(listener);
    std::signal(SIGPIPE, old);
}

}  // namespace
