/*
 * Provides the two byte streams a connection runs on: a plain socket, and a TLS session that sits
 * on one. Both try the transfer first and wait when the lower call reports that it cannot go on
 * yet. The TLS side turns the session's want codes into waits of the socket layer, so time-outs
 * and the cancel flag are handled in one place. A TLS layer has no session until handshake()
 * creates it, so that call must succeed before recv or send. A read wait that gives up leaves
 * errno set and the reason in the current wait scope, if there is one.
 */
#include "thrift/transport_layer.h"

#include <cerrno>
#include <cstdio>

#include "platform/socket.h"
#include "thrift/rpc_wait.h"
#include "utils/log.h"

namespace sock = zyl::platform;

// ---------------------------------------------------------------------------
// socket

socket_layer::socket_layer(int fd, const transport_waits& waits) : fd_(fd), waits_(waits) {}

socket_layer::~socket_layer() {
    if (fd_ >= 0) sock::socket_close(fd_);
}

// Each pass recomputes the limits from the clock and the cancel flag, so a signal on wake_fd leads
// to a fresh check rather than to a return.
int socket_layer::wait_readable() {
    rpc_wait_scope* scope = rpc_wait_current();
    for (;;) {
        int stop = RPC_STOP_NONE;
        int timeout_ms = waits_.recv_timeout_ms > 0 ? waits_.recv_timeout_ms : -1;
        bool deadline_bounds = false;
        if (scope != nullptr) {
            // The cancel flag is tested before the deadline, so a call that is both cancelled and
            // late reports ECANCELED.
            if (scope->cancel != nullptr && scope->cancel->load(std::memory_order_acquire)) {
                stop = RPC_STOP_CANCELLED;
            } else if (scope->deadline_us != 0) {
                const int64_t left_us = scope->deadline_us - rpc_now_us();
                if (left_us <= 0) {
                    stop = RPC_STOP_DEADLINE;
                } else {
                    // Rounds up: 1500 us left becomes 2 ms. Rounding down would turn the last
                    // fraction of a millisecond into a zero wait and make the loop spin until the
                    // deadline.
                    const int64_t left_ms = (left_us + 999) / 1000;
                    // The shorter limit wins. With a reply time-out of 5000 ms and 2000 ms left,
                    // the wait is 2000 ms and its expiry means the deadline, not a silent server.
                    if (timeout_ms < 0 || left_ms < timeout_ms) {
                        timeout_ms = static_cast<int>(left_ms);
                        deadline_bounds = true;
                    }
                }
            }
        }
        if (stop == RPC_STOP_NONE) {
            const int rc = sock::socket_wait_readable(fd_, waits_.wake_fd, timeout_ms);
            if (rc == 1) return 1;
            if (rc < 0) return -1;
            if (rc == 2 || deadline_bounds) continue;  // woken, or the deadline is checked above
            stop = RPC_STOP_STALLED;
        }
        if (scope != nullptr) scope->stop = stop;
        zyl_dbg("transport: wait for reply bytes given up (%s) on socket %d",
                stop == RPC_STOP_CANCELLED  ? "cancelled"
                : stop == RPC_STOP_DEADLINE ? "call deadline passed"
                                            : "server silent for the reply time-out",
                fd_);
        // Deadline and silence share ETIMEDOUT; scope->stop is what tells them apart.
        errno = stop == RPC_STOP_CANCELLED ? ECANCELED : ETIMEDOUT;
        return -1;
    }
}

int socket_layer::wait_writable() {
    const int rc = sock::socket_wait_writable(fd_, waits_.send_timeout_ms > 0 ? waits_.send_timeout_ms : -1);
    if (rc == 0) errno = ETIMEDOUT;
    return rc;
}

int64_t socket_layer::recv(void* buf, size_t len) {
    for (;;) {
        const ssize_t n = sock::socket_recv_now(fd_, buf, len);
        // End of stream and real errors return at once; a wait is needed just when nothing has
        // arrived yet.
        if (n != sock::socket_would_block) return n;
        if (wait_readable() != 1) return -1;
    }
}

int socket_layer::send(const void* a, size_t alen, const void* b, size_t blen, size_t* sent) {
    *sent = 0;
    if (blen == 0) {
        if (sock::socket_send_all(fd_, a, alen) != 0) return -1;
        *sent = alen;
        return 0;
    }
    return sock::socket_send_all2(fd_, a, alen, b, blen, sent);
}

// ---------------------------------------------------------------------------
// TLS

tls_layer::tls_layer(std::unique_ptr<socket_layer> lower, sock::tls_context_ptr ctx, const std::string& host,
                     int port)
    : lower_(std::move(lower)), ctx_(std::move(ctx)), host_(host), port_(port) {}

tls_layer::~tls_layer() {
    // The session is null when the handshake was not run or could not create one. Otherwise it is
    // shut down here, while lower_ still holds the descriptor open, since members are destroyed
    // after this body.
    if (session_ == nullptr) return;
    sock::tls_shutdown(session_);
    sock::tls_session_destroy(session_);
}

// The direction comes from the session, not from the caller: a TLS send may need to read first.
// Codes other than tls_want_read wait for writing, so callers must sort out failures beforehand.
int tls_layer::wait(ssize_t want) {
    return want == sock::tls_want_read ? lower_->wait_readable() : lower_->wait_writable();
}

int tls_layer::handshake(int32_t connect_timeout_ms, char* error, size_t error_size) {
    sock::socket_set_nonblocking(lower_->fd());
    session_ = sock::tls_session_create(ctx_.get(), lower_->fd(), host_.c_str());
    if (session_ == nullptr) {
        std::snprintf(error, error_size, "TLS handshake with %s:%d failed: out of memory", host_.c_str(), port_);
        return -1;
    }
    // The handshake is part of connecting: bounded by the connect time-out
    // too, besides the waits of the call in progress.
    const int64_t deadline = connect_timeout_ms > 0 ? rpc_now_us() + int64_t{connect_timeout_ms} * 1000 : 0;
    // A time-out of 5000 gives now plus 5,000,000 us. Zero or less gives deadline 0, which
    // wait_readable takes as no deadline.
    rpc_wait_scope scope(nullptr, deadline);
    for (;;) {
        const int rc = sock::tls_handshake_step(session_);
        if (rc == 1) break;
        if (rc != sock::tls_want_read && rc != sock::tls_want_write) {
            std::snprintf(error, error_size, "TLS handshake with %s:%d failed: %s", host_.c_str(), port_,
                          sock::tls_session_error(session_));
            return -1;
        }
        if (wait(rc) != 1) {
            std::snprintf(error, error_size,
                          "TLS handshake with %s:%d failed: %s while waiting for the server's TLS answer: it may "
                          "not speak TLS on this port (a plain port?)",
                          host_.c_str(), port_, errno == ECANCELED ? "cancelled" : "timed out");
            return -1;
        }
    }
    if (!sock::tls_context_verifies(ctx_.get())) {
        SPARK_LOG_WARN("SSLVerify=0: the certificate and host name of %s:%d are NOT verified on this connection",
                       host_.c_str(), port_);
    }
    SPARK_LOG_INFO("TLS established with %s:%d (%s)", host_.c_str(), port_,
                   sock::tls_session_description(session_).c_str());
    return 0;
}

int64_t tls_layer::recv(void* buf, size_t len) {
    for (;;) {
        const ssize_t n = sock::tls_recv(session_, buf, len);
        // Zero is end of stream and -1 a failure; the other negative values are want codes for
        // wait().
        if (n >= 0 || n == -1) return n;
        if (wait(n) != 1) return -1;
    }
}

int tls_layer::send(const void* a, size_t alen, const void* b, size_t blen, size_t* sent) {
    *sent = 0;
    const void* parts[2] = {a, b};
    const size_t lens[2] = {alen, blen};
    for (int i = 0; i < 2; ++i) {
        const auto* p = static_cast<const uint8_t*>(parts[i]);
        size_t left = lens[i];
        while (left > 0) {
            // The position moves by what the session accepted, so a retry after a want code offers
            // the same bytes again, and *sent stays exact when a later step fails.
            const ssize_t n = sock::tls_send(session_, p, left);
            if (n > 0) {
                p += n;
                left -= static_cast<size_t>(n);
                *sent += static_cast<size_t>(n);
                continue;
            }
            if (n == -1) return -1;
            if (wait(n) != 1) return -1;
        }
    }
    return 0;
}

const char* tls_layer::failure() const {
    if (session_ == nullptr || *sock::tls_session_error(session_) == '\0') return "";
    // The text stays valid until the same thread calls failure() again, on this or another TLS
    // layer.
    thread_local char text[768];
    std::snprintf(text, sizeof text, "TLS with %s:%d failed: %s", host_.c_str(), port_,
                  sock::tls_session_error(session_));
    return text;
}
