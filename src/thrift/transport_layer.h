// The byte layers of the transport stack. A transport (transport.h) keeps the
// receive and send buffers the protocol reads and writes in place; under them
// it holds a stack of layers, each a byte stream with one interface:
//
//   socket  owns the connected descriptor; every wait for it (readable or
//           writable) is bounded by the reply or send time-out, the call's
//           deadline and cancel flag (rpc_wait.h) and ends on the wake fd.
//   TLS     a TLS session over a socket layer (the only user of
//           platform/tls.h); it waits through the socket layer below, so a
//           TLS wait ends exactly as a plain one does.
//
// The framings (unframed, Thrift framed, SASL, HTTP) read and write through
// the top layer of the stack; a layer never knows what sits above it.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/tls.h"

// How long the layers of one connection may wait, fixed when it is opened.
struct transport_waits {
    // The longest a wait for reply bytes may see nothing arrive (<= 0: no
    // limit); see rpc_wait.h.
    int32_t recv_timeout_ms = 3600000;
    int32_t send_timeout_ms = 30000;
    // Signalled by another thread to wake a wait (not owned; -1: none).
    int32_t wake_fd = -1;
};

struct byte_layer {
    virtual ~byte_layer() = default;
    // One receive: what is already there, else a wait for it. Bytes
    // received, 0 at end of stream, or -1 with errno set (ECANCELED,
    // ETIMEDOUT when a wait was given up).
    virtual int64_t recv(void* buf, size_t len) = 0;
    // Sends a then b (b may be empty). 0, or -1 with errno set and *sent
    // holding the bytes sent.
    virtual int send(const void* a, size_t alen, const void* b, size_t blen, size_t* sent) = 0;
    // The layer's own account of its last failure ("" when the system's
    // errno tells it).
    virtual const char* failure() const { return ""; }
    // Whether the bytes are encrypted on the wire.
    virtual bool encrypted() const { return false; }
    // The descriptor at the bottom of the stack.
    virtual int fd() const = 0;
};

class socket_layer final : public byte_layer {
  public:
    // Takes ownership of connected socket fd.
    socket_layer(int fd, const transport_waits& waits);
    ~socket_layer() override;
    socket_layer(const socket_layer&) = delete;
    socket_layer& operator=(const socket_layer&) = delete;

    int64_t recv(void* buf, size_t len) override;
    int send(const void* a, size_t alen, const void* b, size_t blen, size_t* sent) override;
    int fd() const override { return fd_; }

    // Waits for the socket to become readable: 1 when it is, else -1 with
    // errno set and the stop reason recorded in the thread's rpc_wait_scope.
    int wait_readable();
    // Waits for room to send, for at most the send time-out: 1, or 0 (errno
    // ETIMEDOUT) / -1.
    int wait_writable();

  private:
    int fd_;
    transport_waits waits_;
};

class tls_layer final : public byte_layer {
  public:
    // A session over lower for host (SNI, and the name checked when ctx
    // verifies); the handshake is run by handshake().
    tls_layer(std::unique_ptr<socket_layer> lower, zyl::platform::tls_context_ptr ctx, const std::string& host,
              int port);
    ~tls_layer() override;
    tls_layer(const tls_layer&) = delete;
    tls_layer& operator=(const tls_layer&) = delete;

    // The handshake, bounded by connect_timeout_ms (<= 0: no limit of its
    // own) besides the waits of the call in progress. 0, or -1 with the
    // cause in words in error.
    int handshake(int32_t connect_timeout_ms, char* error, size_t error_size);

    int64_t recv(void* buf, size_t len) override;
    int send(const void* a, size_t alen, const void* b, size_t blen, size_t* sent) override;
    const char* failure() const override;
    bool encrypted() const override { return true; }
    int fd() const override { return lower_->fd(); }

  private:
    int wait(ssize_t want);

    std::unique_ptr<socket_layer> lower_;
    zyl::platform::tls_context_ptr ctx_;
    zyl::platform::tls_session* session_ = nullptr;
    std::string host_;
    int port_;
};
