// The HTTP layer of the transport stack: the framing of an HTTP-type
// transport (transport.h). Every message is one HTTP/1.1 POST on a kept-open
// connection and its reply the response body: written and read through the
// transport's byte layers (socket, TLS) by the hand-written exchange, or,
// for plain HTTP through an HTTP proxy (or any HTTP with
// ZYL_HTTP_EXCHANGE=libcurl in the environment, to compare the two), run as
// one exchange on libcurl (http_exchange.h) instead of the stack. HTTPS
// through a proxy gets a CONNECT tunnel from libcurl, and the stack (TLS,
// then this framing) runs on it as on a direct socket.
#pragma once

#include <cstddef>
#include <memory>

#include "thrift/transport.h"

// The framing a new HTTP transport starts with. Null when out of memory.
std::unique_ptr<transport_framing> http_framing_create();

// At open, whether the connection goes through libcurl: 0, open (no stack);
// 1, the caller builds the stack, on *tunnel_fd when it is set (a CONNECT
// tunnel) or on a socket of its own; -1, failure (error set).
int http_framing_open(transport* t, int* tunnel_fd);
// Ends a libcurl exchange: true when there was one.
bool http_framing_close(transport* t);
// Replaces the bytes staged ahead of the stack with a copy of data (a
// memory transport's next response; none: empty). 0, or -1 when out of
// memory.
int http_framing_stage(transport* t, const void* data, size_t len);
