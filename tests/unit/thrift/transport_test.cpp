// The socket and HTTP transport against scripted loopback peers.
#include "thrift/transport.h"

#include <gtest/gtest.h>
#include <netdb.h>

#include <memory>
#include <string>
#include <vector>

#include "loopback_peer.h"
#include "platform/socket.h"

using zyl::test::be32;
using zyl::test::ClosedPort;
using zyl::test::LoopbackPeer;
using zyl::test::PeerConn;

namespace {

// Owns one transport for a test's scope, so a failed ASSERT that returns early still destroys it.
// The conversion operator lets it go straight into the transport_* functions. Pass the object by
// reference or through that conversion, because the destructor of each instance destroys the
// pointer it holds.
struct TransportPtr {
    transport* t;
    explicit TransportPtr(int32_t type, int port = 0) : t(transport_create(type)) {
        // Port 0 leaves the host unset, for the tests that set it themselves or need a transport
        // without one.
        if (port) transport_set_host(t, "127.0.0.1", port);
    }
    ~TransportPtr() { transport_destroy(t); }
    transport* operator->() const { return t; }
    operator transport*() const { return t; }
};

// The bytes received but not yet consumed, from read_pos up to read_len. It does no reading of its
// own, so a test sees just what the previous call left in the buffer.
std::string buffered(const transport* t) {
    return std::string(reinterpret_cast<const char*>(t->read_buf.data.get()) + t->read_pos,
                       t->read_len - t->read_pos);
}

// --- opening --------------------------------------------------------------

TEST(TransportOpen, RefusedPortNamesTheSystemError) {
    ClosedPort closed;
    TransportPtr t(TRANSPORT_SOCKET, closed.port());
    EXPECT_EQ(transport_open(t), -1);
    EXPECT_FALSE(transport_is_open(t));
    EXPECT_EQ(
        std::string(transport_get_error(t)),
        "Failed to connect to 127.0.0.1:" + std::to_string(closed.port()) + ": Connection refused");
}

TEST(TransportOpen, UnresolvableHostReportsTheResolverText) {
    TransportPtr t(TRANSPORT_SOCKET);
    transport_set_host(t, "", 1);
    EXPECT_EQ(transport_open(t), -1);
    // rfind with position 0 is a prefix test. The resolver's own text follows the prefix and
    // differs between systems, so it is not compared.
    EXPECT_EQ(std::string(transport_get_error(t)).rfind("Failed to resolve host : ", 0), 0u)
        << transport_get_error(t);
}

TEST(TransportOpen, NoHostIsRefused) {
    TransportPtr t(TRANSPORT_SOCKET);
    EXPECT_EQ(transport_open(t), -1);
}

// A TLS transport against a peer that reads the ClientHello and closes: the
// open fails naming the server, and the peer got a TLS handshake record only.
TEST(TransportOpen, TlsAgainstAPlainPeerFailsAfterTheClientHelloAlone) {
    // A sentinel: if the peer's script did not run, the text stays and the check of the first byte
    // fails, rather than an empty string leaving the cause open.
    std::string received = "untouched";
    LoopbackPeer peer([&](PeerConn& c, int) { received = c.drain(); });
    TransportPtr t(TRANSPORT_SOCKET, peer.port());
    // A null context is accepted and still turns TLS on, as the handshake error expected below
    // shows.
    ASSERT_EQ(transport_set_tls(t, nullptr), 0);
    EXPECT_EQ(transport_open(t), -1);
    EXPECT_FALSE(transport_is_open(t));
    EXPECT_EQ(transport_fd(t), -1);
    EXPECT_EQ(std::string(transport_get_error(t))
                  .rfind("TLS handshake with 127.0.0.1:" + std::to_string(peer.port()) + " failed: ", 0),
              0u)
        << transport_get_error(t);
    // The peer's thread writes received, so it must have ended before the bytes are looked at.
    peer.join();
    EXPECT_EQ(peer.accepted(), 1);
    // A TLS record header is five bytes: the content type, two version bytes and two length bytes.
    // The checks below read the type and the major version.
    ASSERT_GE(received.size(), 5u);
    EXPECT_EQ(received[0], 22);  // handshake record
    EXPECT_EQ(received[1], 3);
}

// Builds a two-entry address list by hand: the first address refuses.
TEST(SocketConnectFirst, SecondAddressIsTriedWhenTheFirstRefuses) {
    ClosedPort closed;
    LoopbackPeer peer([](PeerConn& c, int) { c.write("x"); });
    addrinfo* refused = nullptr;
    addrinfo* open = nullptr;
    const char* err = nullptr;
    ASSERT_EQ(zyl::platform::socket_resolve("127.0.0.1", closed.port(), &refused, &err), 0);
    ASSERT_EQ(zyl::platform::socket_resolve("127.0.0.1", peer.port(), &open, &err), 0);
    // Keeps the resolver's own tail of the first list, because the next line links the second list
    // in its place. Each list has to be freed by itself, so this link is put back before the
    // frees.
    addrinfo* saved = refused->ai_next;
    refused->ai_next = open;
    int code = 0;
    int fd = zyl::platform::socket_connect_first(refused, 5000, &code);
    EXPECT_GE(fd, 0);
    zyl::platform::socket_close(fd);
    // Both refusing: the last connect error is reported.
    refused->ai_next = nullptr;
    // The list now ends after the refusing address, so there is no successful connect to hide its
    // error code.
    fd = zyl::platform::socket_connect_first(refused, 5000, &code);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(code, ECONNREFUSED);
    // Restores the list as the resolver built it. Freeing walks ai_next, so anything dropped from
    // the chain would leak, and a list still linked to the other would free it twice.
    refused->ai_next = saved;
    zyl::platform::socket_free_addresses(refused);
    zyl::platform::socket_free_addresses(open);
}

TEST(SocketErrorText, TrimsAndFallsBack) {
    EXPECT_STREQ(zyl::platform::socket_error_text(0), "Success");
    EXPECT_STREQ(zyl::platform::socket_error_text(ECONNREFUSED), "Connection refused");
    // A number the system has no message for is reported by its value, so the log still identifies
    // it.
    EXPECT_STREQ(zyl::platform::socket_error_text(99999), "socket error 99999");
}

// --- unframed socket ------------------------------------------------------

TEST(SocketTransport, UnframedWritesGoOutAsIsAndRepliesAreReadFromTheStream) {
    std::string request;
    LoopbackPeer peer([&](PeerConn& c, int) {
        // Five bytes are exactly "hello". Were a length header sent on an unframed transport,
        // these bytes would be the four header bytes and the "h", and the comparison at the end
        // would fail.
        request = c.read(5);
        c.write("reply");
        c.write(std::string(100000, 'z'));
    });
    TransportPtr t(TRANSPORT_SOCKET, peer.port());
    ASSERT_EQ(transport_open(t), 0);
    // Stray bytes from this flush would arrive ahead of "hello" and shift what the peer reads.
    EXPECT_EQ(transport_flush(t), 0);  // nothing buffered: nothing sent
    ASSERT_EQ(transport_write(t, "hello", 5), 5);
    ASSERT_EQ(transport_flush(t), 0);
    // Without framing there is no announced length to return. How much arrives in one receive
    // depends on timing, so the check asks for some bytes and not for a number.
    EXPECT_GT(transport_read_frame(t), 0);
    char buf[5];
    ASSERT_EQ(transport_read(t, buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "reply");
    // A value larger than the buffer is assembled contiguously.
    const uint8_t* big = transport_ensure(t, 100000);
    // ensure hands out a pointer into the read buffer without consuming. The first and last of the
    // 100000 bytes are checked through that one pointer, then consume moves past them.
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big[0], 'z');
    EXPECT_EQ(big[99999], 'z');
    transport_consume(t, 100000);
    peer.join();
    EXPECT_EQ(request, "hello");
}

TEST(SocketTransport, PeerClosingAfterPartOfAReadReturnsThoseBytes) {
    LoopbackPeer peer([&](PeerConn& c, int) { c.write("abc"); });
    TransportPtr t(TRANSPORT_SOCKET, peer.port());
    ASSERT_EQ(transport_open(t), 0);
    // Waiting for the peer's script to end means "abc" has been written before the first read asks
    // for ten bytes.
    peer.join();
    char buf[10];
    // A read that got something before the close returns the short count, 3 of 10, and no error.
    // The next read finds nothing at all and is the one that fails.
    EXPECT_EQ(transport_read(t, buf, 10), 3);
    EXPECT_EQ(transport_read(t, buf, 10), -1);
    EXPECT_STREQ(transport_get_error(t), "Connection closed by server");
}

TEST(SocketTransport, ReceiveTimeoutIsAReadError) {
    // drain keeps the peer silent with the connection open, so the read below can end through its
    // timeout alone.
    LoopbackPeer peer([&](PeerConn& c, int) { c.drain(); });
    TransportPtr t(TRANSPORT_SOCKET, peer.port());
    transport_set_timeouts(t, 0, 150, 0);
    // A zero passed to transport_set_timeouts leaves the default in force: the connect timeout
    // stays at 30000 ms, while the receive timeout becomes 150 ms.
    EXPECT_EQ(t->connect_timeout_ms, 30000);
    ASSERT_EQ(transport_open(t), 0);
    char buf[1];
    EXPECT_EQ(transport_read(t, buf, 1), -1);
    EXPECT_STREQ(transport_get_error(t), "Read error: Connection timed out");
    // Ends the peer's drain, which waits for this side to close.
    transport_close(t);
}

// --- framed socket --------------------------------------------------------

struct FrameCase {
    const char* name;
    uint32_t length;
};

class FramedReply : public ::testing::TestWithParam<FrameCase> {};

TEST_P(FramedReply, ReadsExactlyOneFrame) {
    const uint32_t len = GetParam().length;
    std::string request;
    LoopbackPeer peer([&](PeerConn& c, int) {
        // Four bytes of length header and the three of "abc".
        request = c.read(4 + 3);
        // Header and the start of the frame in one segment, then the rest, then
        // the next frame, which must stay unread.
        std::string frame(len, 'f');
        c.write(be32(len) + frame + be32(2) + "nx");
    });
    TransportPtr t(TRANSPORT_SOCKET, peer.port());
    transport_set_framed(t, true);
    ASSERT_EQ(transport_open(t), 0);
    transport_write(t, "abc", 3);
    ASSERT_EQ(transport_flush(t), 0);
    // The return value is the payload length without the header. An empty frame therefore returns
    // 0, which is a success, and failures are negative.
    ASSERT_EQ(transport_read_frame(t), static_cast<int64_t>(len));
    // The buffer starts at 65536 bytes and grows to the frame's exact length when that is larger:
    // lengths 0, 10 and 65536 leave it alone, 200001 makes it 200001.
    EXPECT_EQ(t->read_buf.cap, std::max<size_t>(65536, len));
    // Compares the first len bytes alone, so the result does not depend on whether part of the
    // next frame is already in the buffer.
    EXPECT_EQ(buffered(t).substr(0, len), std::string(len, 'f'));
    transport_consume(t, len);
    // Succeeds only if the first read and the consume stopped exactly at the frame's end; one byte
    // off and the next header would be read from the wrong place.
    ASSERT_EQ(transport_read_frame(t), 2);
    EXPECT_EQ(buffered(t), "nx");
    // A small frame after a large one does not shrink the buffer.
    EXPECT_EQ(t->read_buf.cap, std::max<size_t>(65536, len));
    peer.join();
    EXPECT_EQ(request, be32(3) + "abc");
}

// The lengths sit around the 65536-byte buffer: nothing, a little, exactly full, and more than
// fits, which forces the growth.
INSTANTIATE_TEST_SUITE_P(Lengths, FramedReply,
                         ::testing::Values(FrameCase{"empty", 0}, FrameCase{"small", 10},
                                           FrameCase{"buffer_size", 65536},
                                           FrameCase{"larger_than_buffer", 200001}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FramedSocket, PeerClosingMidFrame) {
    // The header promises 100 bytes and 9 follow. The frame is incomplete, so the call fails
    // instead of returning the part, unlike an unframed read.
    LoopbackPeer peer([&](PeerConn& c, int) { c.write(be32(100) + "only-part"); });
    TransportPtr t(TRANSPORT_SOCKET, peer.port());
    transport_set_framed(t, true);
    ASSERT_EQ(transport_open(t), 0);
    peer.join();
    EXPECT_EQ(transport_read_frame(t), -1);
    EXPECT_STREQ(transport_get_error(t), "Connection closed while reading frame");
}

// A peer announcing far more than it sends costs no allocation of the
// announced size.
TEST(FramedSocket, HugeAnnouncedFrameGrowsOnlyWithTheBytesThatArrive) {
    // Announces 2147483647 bytes and sends 100000.
    LoopbackPeer peer(
        [&](PeerConn& c, int) { c.write(be32(0x7fffffff) + std::string(100000, 'p')); });
    TransportPtr t(TRANSPORT_SOCKET, peer.port());
    transport_set_framed(t, true);
    ASSERT_EQ(transport_open(t), 0);
    peer.join();
    EXPECT_EQ(transport_read_frame(t), -1);
    EXPECT_STREQ(transport_get_error(t), "Connection closed while reading frame");
    // The first growth is cut to the trusted limit, and 100000 bytes do not fill it, so no further
    // growth is asked for.
    EXPECT_EQ(t->read_buf.cap, TRANSPORT_TRUSTED_ALLOCATION);
    // The bytes that did arrive stay counted in read_len after the failure.
    EXPECT_EQ(t->read_len, 100000u);
}

TEST(TransportCapacity, TrustsAnnouncedLengthsUpToTheLimit) {
    // A need of 1000 fits the present capacity, which stays. A need of 5000000 is above it but
    // within the limit and is granted in one step. A need of 2^40 is cut to the limit.
    EXPECT_EQ(transport_next_capacity(65536, 0, 1000), 65536u);
    EXPECT_EQ(transport_next_capacity(65536, 0, 5000000), 5000000u);
    EXPECT_EQ(transport_next_capacity(65536, 0, size_t{1} << 40), TRANSPORT_TRUSTED_ALLOCATION);
    // With the limit already filled by real bytes the capacity doubles, so memory follows what the
    // peer has actually sent.
    EXPECT_EQ(transport_next_capacity(TRANSPORT_TRUSTED_ALLOCATION, TRANSPORT_TRUSTED_ALLOCATION,
                                      size_t{1} << 40),
              2 * TRANSPORT_TRUSTED_ALLOCATION);
    // Doubling stops at the need: ten bytes over the limit give the limit plus ten, not twice the
    // limit.
    EXPECT_EQ(transport_next_capacity(TRANSPORT_TRUSTED_ALLOCATION, TRANSPORT_TRUSTED_ALLOCATION,
                                      TRANSPORT_TRUSTED_ALLOCATION + 10),
              TRANSPORT_TRUSTED_ALLOCATION + 10);
}

// --- HTTP -----------------------------------------------------------------

struct HttpExchange {
    std::string head;  // request head as the peer received it
    std::string body;
};

// Runs one POST of `body` against a peer that answers `response`.
class HttpTest : public ::testing::Test {
  protected:
    // Returns the result of the flush, or -2 when the open failed, so a case that expects -1
    // cannot pass on a connection that was not made. An HTTP error status is still 0 here. Each
    // call replaces the peer and the transport, which lets one test run several exchanges.
    int exchange(const std::string& response, const std::string& body = "BODY") {
        // response is captured by value because the script runs on another thread and may outlast
        // the caller's string if this function returns early.
        peer_ = std::make_unique<LoopbackPeer>([this, response](PeerConn& c, int) {
            seen_.head = c.read_until("\r\n\r\n");
            auto pos = seen_.head.find("Content-Length: ");
            // 16 is the length of "Content-Length: ". The body is read by count because the client
            // keeps the connection open for the reply, so waiting for its end would block both
            // sides.
            size_t n = pos == std::string::npos ? 0 : std::stoul(seen_.head.substr(pos + 16));
            seen_.body = c.read(n);
            c.write(response);
        });
        t_ = std::make_unique<TransportPtr>(TRANSPORT_HTTP, peer_->port());
        if (transport_open(*t_) != 0) return -2;
        transport_begin_frame(*t_);
        transport_write(*t_, body.data(), body.size());
        // The flush sends the request and also reads the reply, so once it returns 0 the decoded
        // body is in the read buffer and no read_frame call is needed.
        int rc = transport_flush(*t_);
        peer_->join();
        return rc;
    }
    transport* t() { return *t_; }
    // Declared before t_, so the transport is destroyed first and its connection closed before the
    // peer goes away.
    std::unique_ptr<LoopbackPeer> peer_;
    std::unique_ptr<TransportPtr> t_;
    HttpExchange seen_;
};

TEST_F(HttpTest, RequestHeadAndHeaderOrder) {
    // Scripts its own peer instead of calling exchange(), since the headers have to be added to
    // the transport before the request is sent.
    peer_ = std::make_unique<LoopbackPeer>([this](PeerConn& c, int) {
        seen_.head = c.read_until("\r\n\r\n");
        seen_.body = c.read(4);
        c.write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    });
    TransportPtr t(TRANSPORT_HTTP, peer_->port());
    // The path a new HTTP transport has before anyone sets one.
    EXPECT_EQ(t->http_path, "/cliservice");
    transport_add_http_header(t, "A", "1");
    transport_add_http_header(t, "B", "2");
    ASSERT_EQ(transport_open(t), 0);
    EXPECT_EQ(transport_flush(t), 0);  // nothing written: nothing sent
    transport_begin_frame(t);
    transport_write(t, "BODY", 4);
    ASSERT_EQ(transport_flush(t), 0);
    peer_->join();
    const std::string port = std::to_string(peer_->port());
    // Compares the whole head, so the order and spelling of its lines are fixed too. Added headers
    // come after the built-in ones and in reverse order of adding: A then B goes out as B then A.
    EXPECT_EQ(seen_.head,
              "POST /cliservice HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                  "\r\nContent-Type: application/x-thrift\r\nContent-Length: 4\r\nAccept: "
                  "application/x-thrift\r\nUser-Agent: VavadUZIV/1.0\r\nB: 2\r\nA: 1\r\n\r\n");
    EXPECT_EQ(seen_.body, "BODY");
    EXPECT_EQ(buffered(t), "ok");
}

// rc is what exchange() must return, and it decides how body_or_error is read: the decoded body
// for 0, the complete error text otherwise.
struct HttpBodyCase {
    const char* name;
    std::string response;
    int rc;
    std::string body_or_error;
};

class HttpBody : public HttpTest, public ::testing::WithParamInterface<HttpBodyCase> {};

TEST_P(HttpBody, Decodes) {
    const auto& c = GetParam();
    // Prints the transport's error when the result differs, which tells a failed decode from a
    // failed open.
    ASSERT_EQ(exchange(c.response), c.rc) << transport_get_error(t());
    if (c.rc == 0) {
        EXPECT_EQ(buffered(t()), c.body_or_error);
    } else {
        EXPECT_EQ(std::string(transport_get_error(t())), c.body_or_error);
    }
}

// Chunk sizes are hexadecimal: 1a is 26 letters, 30d40 is 200000 bytes, 10 is 16. The line of
// seventy zeros and a 1 has the value 1 and is refused for its length alone. A reply with neither
// a length nor chunks gives an empty body and success. The two huge cases announce about 10^12
// bytes and send three; they must fail with the count received, which a buffer sized from the
// announcement would put at risk.
INSTANTIATE_TEST_SUITE_P(
    Responses, HttpBody,
    ::testing::Values(
        HttpBodyCase{"content_length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0,
                     "hello"},
        HttpBodyCase{"lower_case_length", "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n\r\nabc", 0,
                     "abc"},
        HttpBodyCase{"other_encoding_falls_back_to_length",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nxyz",
                     0, "xyz"},
        HttpBodyCase{"chunked_with_extension",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: "
                     "chunked\r\n\r\n1a;name=value\r\nabcdefghijklmnopqrstuvwxyz"
                     "\r\n3\r\n123\r\n0\r\n\r\n",
                     0, "abcdefghijklmnopqrstuvwxyz123"},
        HttpBodyCase{"chunked_any_case",
                     "HTTP/1.1 200 OK\r\ntransfer-encoding:  \tChunked\r\n\r\n2\r\nok\r\n0\r\n\r\n",
                     0, "ok"},
        HttpBodyCase{"large_chunk",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n30d40\r\n" +
                         std::string(200000, 'q') + "\r\n0\r\n\r\n",
                     0, std::string(200000, 'q')},
        HttpBodyCase{"no_length_no_chunks", "HTTP/1.1 200 OK\r\n\r\n", 0, ""},
        HttpBodyCase{"chunk_line_too_long",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                         std::string(70, '0') + "1\r\n",
                     -1, "Chunk size line too long"},
        HttpBodyCase{"missing_crlf_after_chunk",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nokXX0\r\n\r\n", -1,
                     "Missing CRLF after chunk data"},
        HttpBodyCase{"short_chunk",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nshort", -1,
                     "Failed to read chunk data (got 5 of 16)"},
        HttpBodyCase{"eof_in_chunk_size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n1",
                     -1, "Failed to read chunk size"},
        HttpBodyCase{"short_body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", -1,
                     "Failed to read HTTP response body (got 3 of 10)"},
        HttpBodyCase{"huge_length_short_body",
                     "HTTP/1.1 200 OK\r\nContent-Length: 1000000000000\r\n\r\nabc", -1,
                     "Failed to read HTTP response body (got 3 of 1000000000000)"},
        HttpBodyCase{"huge_chunk_short_body",
                     "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nffffffffff\r\nabc", -1,
                     "Failed to read chunk data (got 3 of 1099511627775)"},
        HttpBodyCase{"head_cut_off", "HTTP/1.1 200 OK\r\nContent-Le", -1,
                     "Failed to read HTTP response headers"},
        HttpBodyCase{"head_too_long",
                     "HTTP/1.1 200 OK\r\nX: " + std::string(5000, 'x') + "\r\n\r\n", -1,
                     "Failed to read HTTP response headers"}),
    [](const auto& info) { return std::string(info.param.name); });

// A first answer that is no HTTP at all (a binary Thrift or SASL port) says
// where the connection went and what it may be.
struct NotHttpCase {
    const char* name;
    std::string response;
};

class HttpNotHttp : public HttpTest, public ::testing::WithParamInterface<NotHttpCase> {};

TEST_P(HttpNotHttp, SaysTheServerDidNotAnswerWithHttp) {
    // -1 and not -2: the connection was made, and the failure comes from reading the answer.
    ASSERT_EQ(exchange(GetParam().response), -1);
    EXPECT_EQ(std::string(transport_get_error(t())),
              "Failed to read HTTP response headers: the server at 127.0.0.1:" + std::to_string(peer_->port()) +
                  " did not answer with HTTP; it may be a binary Thrift port (TransportMode=binary) rather "
                  "than the server's HTTP port");
}

// The binary answers contain zero bytes, so their lengths, 10 and 8, are passed explicitly; built
// from the literal alone, the strings would end at the first zero.
INSTANTIATE_TEST_SUITE_P(Answers, HttpNotHttp,
                         ::testing::Values(NotHttpCase{"closed_at_once", ""},
                                           NotHttpCase{"sasl_error_frame", std::string("\x04\0\0\0\x05nope!", 10)},
                                           NotHttpCase{"thrift_frame", std::string("\0\0\0\x10\x80\x01\0\x02", 8)}),
                         [](const auto& info) { return std::string(info.param.name); });

// A connection that answered before and then closes without a byte of the
// next reply lost the connection (the server restarted or dropped it while
// idle); a reply that started and broke off is a failed reply, not a lost
// connection.
struct LaterReplyCase {
    const char* name;
    std::string reply;
    std::string error;
};

class HttpLaterReply : public ::testing::Test, public ::testing::WithParamInterface<LaterReplyCase> {};

TEST_P(HttpLaterReply, TellsALostConnectionFromABrokenReply) {
    const auto& c = GetParam();
    LoopbackPeer peer([&c](PeerConn& conn, int) {
        // The null entry stands for the first round, which gets a fixed good reply; the second
        // round gets the case's reply. Both rounds use the same connection.
        for (const std::string* reply : {static_cast<const std::string*>(nullptr), &c.reply}) {
            conn.read_until("\r\n\r\n");
            conn.read(4);
            conn.write(reply == nullptr ? std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok") : *reply);
        }
    });
    TransportPtr t(TRANSPORT_HTTP, peer.port());
    ASSERT_EQ(transport_open(t), 0);
    for (int i = 0; i < 2; ++i) {
        transport_begin_frame(t);
        transport_write(t, "BODY", 4);
        const int rc = transport_flush(t);
        // The first exchange has to succeed, as it is what marks the connection as one that has
        // answered before. The second must fail in all the cases, and the error text tells them
        // apart.
        if (i == 0) ASSERT_EQ(rc, 0) << transport_get_error(t);
        else EXPECT_EQ(rc, -1);
    }
    peer.join();
    std::string want = c.error;
    const std::string port = std::to_string(peer.port());
    // 6 is the length of "{port}". Errors without the placeholder are compared as written.
    if (const size_t at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, port);
    EXPECT_EQ(std::string(transport_get_error(t)), want);
}

// The empty reply shows the difference history makes: here it is a lost connection, while the same
// silence after a first request is reported as a server that did not answer with HTTP.
INSTANTIATE_TEST_SUITE_P(
    Replies, HttpLaterReply,
    ::testing::Values(
        LaterReplyCase{"closed_before_any_byte", "",
                       "Connection closed by the server at 127.0.0.1:{port} before any reply to the request"},
        LaterReplyCase{"head_cut_off", "HTTP/1.1 200 OK\r\nContent-Le", "Failed to read HTTP response headers"},
        LaterReplyCase{"body_cut_off", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
                       "Failed to read HTTP response body (got 3 of 10)"}),
    [](const auto& info) { return std::string(info.param.name); });

// 404 and 405, and a redirect (another service on the port), name the HTTP
// path the request went to.
TEST_F(HttpTest, NoEndpointAtThePathNamesIt) {
    for (int status : {404, 405, 302}) {
        // The flush succeeds although the status is an error: a complete HTTP reply was read, and
        // the error text is set beside the 0. Callers therefore have to look at http_status as
        // well as the return value.
        ASSERT_EQ(exchange("HTTP/1.1 " + std::to_string(status) + " Nope\r\nContent-Length: 0\r\n\r\n"), 0);
        EXPECT_EQ(std::string(transport_get_error(t())),
                  "HTTP error status " + std::to_string(status) +
                      " from server (body 0 bytes): the server has no HiveServer2 endpoint at HTTP path "
                      "'/cliservice'; check HTTPPath (the server's thrift HTTP path, for example cliservice)");
    }
}

TEST_F(HttpTest, ErrorStatusKeepsTheBodyForTheDecoder) {
    // Again 0 with an error text: the status, the message and the twelve body bytes are all kept,
    // so a decoder can still make use of what the server sent.
    ASSERT_EQ(exchange("HTTP/1.1 401 Unauthorized\r\nContent-Length: 12\r\n\r\nUnauthorized"), 0);
    EXPECT_STREQ(transport_get_error(t()), "HTTP error status 401 from server (body 12 bytes)");
    EXPECT_EQ(t()->http_status, 401);
    EXPECT_EQ(buffered(t()), "Unauthorized");
}

// A reply that needs more than the delimited body fails at once instead of
// waiting on the kept-open connection.
TEST_F(HttpTest, ReadsStopAtTheEndOfADelimitedBody) {
    ASSERT_EQ(exchange("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nab"), 0);
    // Asks for four bytes of a two-byte body. The body's end is known from Content-Length, so the
    // call returns without touching the socket.
    EXPECT_EQ(transport_ensure(t(), 4), nullptr);
    EXPECT_STREQ(transport_get_error(t()), "HTTP response body too short for the reply (2 bytes)");
    char buf[4];
    // The failed ensure consumed nothing; a read still returns the two bytes there are.
    EXPECT_EQ(transport_read(t(), buf, 4), 2);
}

TEST_F(HttpTest, EmptyErrorBodyKeepsTheStatusText) {
    ASSERT_EQ(exchange("HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n"), 0);
    EXPECT_EQ(transport_ensure(t(), 4), nullptr);
    // Unlike the 200 reply above, running short of body here does not replace the message: the
    // status is the real cause, and "too short" would hide it.
    EXPECT_STREQ(transport_get_error(t()), "HTTP error status 502 from server (body 0 bytes)");
}

TEST_F(HttpTest, OversizedRequestHeadIsRejectedWithoutSending) {
    peer_ = std::make_unique<LoopbackPeer>([this](PeerConn& c, int) { seen_.head = c.drain(); });
    TransportPtr t(TRANSPORT_HTTP, peer_->port());
    // The value alone, 16400 characters, is longer than the 16384 bytes the whole head may take.
    transport_add_http_header(t, "Authorization", std::string(16400, 'k').c_str());
    ASSERT_EQ(transport_open(t), 0);
    transport_begin_frame(t);
    transport_write(t, "BODY", 4);
    EXPECT_EQ(transport_flush(t), -1);
    EXPECT_STREQ(transport_get_error(t), "HTTP request head does not fit in 16384 bytes");
    // Has to come before the join: the peer's drain ends when this side closes, so joining first
    // would wait for ever.
    transport_close(t);
    peer_->join();
    EXPECT_EQ(seen_.head, "");
}

TEST(HttpTransport, PathAndFramingSettersAreModeSpecific) {
    // One transport of each kind, unconnected, as the setters work without a connection.
    TransportPtr h(TRANSPORT_HTTP);
    TransportPtr s(TRANSPORT_SOCKET);
    EXPECT_EQ(transport_set_http_path(h, "/other"), 0);
    EXPECT_EQ(h->http_path, "/other");
    // Null means back to the default path, not an empty one.
    EXPECT_EQ(transport_set_http_path(h, nullptr), 0);
    EXPECT_EQ(h->http_path, "/cliservice");
    // A setter of the other mode returns -1 instead of being ignored, so a wrong combination shows
    // at the call.
    EXPECT_EQ(transport_set_http_path(s, "/x"), -1);
    EXPECT_EQ(transport_begin_frame(s), -1);
    EXPECT_EQ(transport_add_http_header(s, "A", "b"), -1);
    EXPECT_EQ(transport_set_framed(h, true), -1);
    transport_set_host(h, "example", 99);
    // Setting the host also builds the Host header value, with the port included.
    EXPECT_EQ(h->host_header, "example:99");
    // A null transport gets a fixed text, so an error can be asked for even when there is no
    // transport.
    EXPECT_STREQ(transport_get_error(nullptr), "Invalid transport");
}

}  // namespace

// A per-request authentication (SPNEGO's place in the HTTP layer) against a
// scripted server: the server's session cookie stands in for the
// Authorization while it is valid, a Secure cookie only over TLS; a 401 to
// a request that carried only the cookie is answered with a new
// Authorization, once, with the same body; a Max-Age of 0 ends the cookie.
namespace {

// Hands out a new numbered token for every successful call, so a request's header shows which call
// it came from. The contract it follows: 0 with value set, or -1 with error set and refused
// telling whether the credentials themselves were turned down.
struct counting_auth final : transport_http_auth {
    // Counts successful calls; a failing call returns before the increment.
    int made = 0;
    bool fail = false;
    int authorization(std::string* value, std::string* error, bool* refused) override {
        if (fail) {
            *error = "no Kerberos ticket for HTTP/localhost@ZYL.TEST: run kinit";
            *refused = true;
            return -1;
        }
        *value = "Negotiate tok" + std::to_string(++made);
        return 0;
    }
};

// The Cookie and Authorization lines of a request head ("" when absent).
std::string header_line(const std::string& head, const std::string& name) {
    const size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the line break, the name and ": ", which is 2 + 2 characters plus the name: for
    // "Cookie" the value starts 10 after the match.
    const size_t from = at + 4 + name.size();
    return head.substr(from, head.find("\r\n", from) - from);
}

// One request as the server received it, in order of arrival; a repeated request has an entry of
// its own.
struct exchange_seen {
    std::string cookie, authorization, body;
};

}  // namespace

// Four messages make five requests, because the refused m3 is sent twice.
TEST(HttpAuth, CookieStandsInUntil401ThenANewAuthorization) {
    std::vector<exchange_seen> seen;
    // The replies, in order: a cookie; accepted by it; refused (expired on
    // the server); the retry with a token; then a cookie that ends at once.
    const std::vector<std::string> replies = {
        "HTTP/1.1 200 OK\r\nSet-Cookie: hive.server2.auth=c1; Max-Age=86400; HttpOnly\r\n"
        "Set-Cookie: other=x; Secure\r\nContent-Length: 2\r\n\r\nr1",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr2",
        "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nSet-Cookie: hive.server2.auth=c2; Max-Age=0\r\nContent-Length: 2\r\n\r\nr3",
        "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nr4",
    };
    LoopbackPeer peer([&](PeerConn& c, int) {
        // Answers all the requests on one connection, so the repeat after the 401 has to go out on
        // the connection that was refused.
        for (const std::string& reply : replies) {
            const std::string head = c.read_until("\r\n\r\n");
            const size_t pos = head.find("Content-Length: ");
            const size_t n = pos == std::string::npos ? 0 : std::stoul(head.substr(pos + 16));
            // The body is read before the reply is written; left unread, it would be taken for the
            // start of the next head.
            seen.push_back({header_line(head, "Cookie"), header_line(head, "Authorization"), c.read(n)});
            c.write(reply);
        }
    });
    TransportPtr t(TRANSPORT_HTTP, peer.port());
    // The test shares ownership with the transport so that it can read the call count at the end.
    auto auth = std::make_shared<counting_auth>();
    t->http_auth = auth;
    ASSERT_EQ(transport_open(t), 0);
    for (const char* body : {"m1", "m2", "m3", "m4"}) {
        transport_begin_frame(t);
        transport_write(t, body, 2);
        ASSERT_EQ(transport_flush(t), 0) << transport_get_error(t);
        // Holds for m3 too: the 401 is dealt with inside the flush, and the caller sees the final
        // status alone.
        EXPECT_EQ(t->http_status, 200);
    }
    peer.join();
    ASSERT_EQ(seen.size(), 5u);
    // m1: a token; m2: the cookie (the Secure one stays off plain HTTP).
    EXPECT_EQ(seen[0].authorization, "Negotiate tok1");
    EXPECT_EQ(seen[0].cookie, "");
    // Just the name and value go back; Max-Age and HttpOnly are instructions to the client.
    EXPECT_EQ(seen[1].cookie, "hive.server2.auth=c1");
    EXPECT_EQ(seen[1].authorization, "");
    // m3: the cookie is refused, the same request goes again with a token.
    EXPECT_EQ(seen[2].cookie, "hive.server2.auth=c1");
    EXPECT_EQ(seen[3].cookie, "");
    EXPECT_EQ(seen[3].authorization, "Negotiate tok2");
    EXPECT_EQ(seen[2].body, "m3");
    EXPECT_EQ(seen[3].body, "m3");
    // m4: the server ended its cookie (Max-Age=0): a token again.
    EXPECT_EQ(seen[4].cookie, "");
    EXPECT_EQ(seen[4].authorization, "Negotiate tok3");
    // Tokens for m1, the repeat of m3 and m4. The two requests that carried the cookie did not ask
    // for one.
    EXPECT_EQ(auth->made, 3);
}

TEST(HttpAuth, FailedAuthorizationSendsNothingAndMarksTheCredentials) {
    std::string seen;
    LoopbackPeer peer([&](PeerConn& c, int) { seen = c.drain(); });
    TransportPtr t(TRANSPORT_HTTP, peer.port());
    auto auth = std::make_shared<counting_auth>();
    auth->fail = true;
    t->http_auth = auth;
    ASSERT_EQ(transport_open(t), 0);
    transport_begin_frame(t);
    transport_write(t, "m1", 2);
    EXPECT_EQ(transport_flush(t), -1);
    // The authentication's own text reaches the caller unchanged, with no HTTP wording around it.
    EXPECT_STREQ(transport_get_error(t), "no Kerberos ticket for HTTP/localhost@ZYL.TEST: run kinit");
    // Carries over the refused flag set by the authentication, so a caller can tell bad
    // credentials from a failed connection without parsing the text.
    EXPECT_TRUE(t->credentials_refused);
    // Closes first so that the peer's drain, and with it the join, can end.
    transport_close(t);
    peer.join();
    EXPECT_EQ(seen, "");
}
