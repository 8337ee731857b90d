// TCP sockets for the HiveServer2 transports: resolution, connect with a
// time-out, the connection options, send and receive, and system error texts.
#pragma once

#include <sys/types.h>

#include <cstddef>

struct addrinfo;

namespace zyl::platform {

constexpr int invalid_socket = -1;

// Resolves host and port (decimal) for TCP stream sockets of any family.
// Returns 0 with the list in *out (free it with socket_free_addresses), or a
// resolver code with its text in *error_text.
int socket_resolve(const char* host, int port, addrinfo** out, const char** error_text);
void socket_free_addresses(addrinfo* list);

// Creates a socket for one resolved address (TCP_NODELAY on, non-blocking)
// and connects it, waiting at most timeout_ms for the connect to complete.
// Returns the connected socket, left in non-blocking mode, or -1 with the
// errno-style code in *error; *creation_failed tells that the socket itself
// could not be created.
int socket_connect(const addrinfo* address, int timeout_ms, int* error, bool* creation_failed);

// Options of a connected socket: blocking mode, receive and send time-outs,
// keep-alive (15 s idle, 5 s probe interval), 4 MiB socket buffers. Failures
// of the option calls are ignored.
// Tries each address of the list in order (socket_connect) and returns the
// first connected socket, or -1 with *error set to the code of the last
// connect failure, or of the last socket-creation failure if no connect was
// attempted.
int socket_connect_first(const addrinfo* list, int timeout_ms, int* error);

void socket_configure(int fd, int recv_timeout_ms, int send_timeout_ms);

// One send that never raises SIGPIPE; interrupted calls are retried.
// Returns the bytes sent or -1 (errno set).
ssize_t socket_send(int fd, const void* data, size_t len);

// Sends all bytes, looping over partial sends. 0 or -1 (errno set).
int socket_send_all(int fd, const void* data, size_t len);

// Sends a then b as one gathered write (one segment for a small message),
// looping over partial sends. Returns 0, or -1 with errno set and *sent
// holding the bytes that went out before the failure.
int socket_send_all2(int fd, const void* a, size_t alen, const void* b, size_t blen, size_t* sent);

// One receive; interrupted calls are retried and an expired receive
// time-out is reported as ETIMEDOUT. Returns the bytes received, 0 at end
// of stream, or -1 (errno set).
ssize_t socket_recv(int fd, void* data, size_t len);

// One receive that never blocks: bytes received, 0 at end of stream, -1 on
// an error (errno set), or socket_would_block when nothing is waiting.
constexpr ssize_t socket_would_block = -2;
ssize_t socket_recv_now(int fd, void* data, size_t len);

// Waits until fd is readable, wake_fd (when not -1) is signalled, or
// timeout_ms passes (-1: no limit). Returns 1 readable, 2 woken (the wake-up
// is consumed), 0 timed out, -1 on an error (errno set).
int socket_wait_readable(int fd, int wake_fd, int timeout_ms);

// Waits until fd is writable or timeout_ms passes (-1: no limit). Returns 1
// writable (or failed: the send that follows tells), 0 timed out, -1 on an
// error (errno set).
int socket_wait_writable(int fd, int timeout_ms);

// Puts a connected socket into non-blocking mode (for TLS, whose calls must
// never wait inside the library).
void socket_set_nonblocking(int fd);

// A wake-up another thread can trigger for socket_wait_readable: an eventfd.
// -1 when it cannot be made.
int socket_wake_create();
void socket_wake_signal(int wake_fd);
void socket_wake_close(int wake_fd);

// The errno value of the last failed socket call of this thread.
int socket_last_error();

// The system text for an error code, with trailing line feeds, carriage
// returns, blanks and full stops removed; "socket error %d" when the system
// has none; "Success" for 0. The text lives in a per-thread 256-byte buffer
// until the next call on the same thread.
const char* socket_error_text(int code);

void socket_close(int fd);

}  // namespace zyl::platform
