// Whether an idle client's TCP connection still stands. Kept apart from the
// lifecycle code: the transport's names clash with the configuration's.
#include "core/conn_liveness.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "thrift/hs2_client.h"
#include "thrift/transport.h"
#include "thrift/thrift_client.h"
#include "thrift/transport.h"

bool conn_client_transport_alive(thrift_client* client) {
    if (client == nullptr || !thrift_is_connected(client)) return false;
    std::lock_guard lock(client->mutex);
    hs2_client* hs2 = client->client;
    if (hs2 == nullptr || hs2->transport == nullptr) return false;
    // A reply that is on its way makes the socket readable for good reasons.
    if (hs2->fetch_pending || client->parked_reply != nullptr) return true;
    const transport* t = hs2->transport;
    // Over HTTP the server may close an idle kept-open connection at any
    // time; the session itself does not live in that connection.
    if (t->type == TRANSPORT_HTTP) return true;
    if (t->memory) return true;
    const int fd = transport_fd(t);
    if (fd < 0) return false;
    pollfd p{};
    p.fd = fd;
    p.events = POLLIN | POLLRDHUP;
    int n = poll(&p, 1, 0);
    if (n < 0) return false;
    if (n == 0) return true;
    if ((p.revents & (POLLERR | POLLHUP | POLLRDHUP | POLLNVAL)) != 0) return false;
    // Readable while nothing was asked: either the peer closed (0 bytes) or
    // it sent something unasked; the stream cannot be trusted either way.
    char byte;
    ssize_t got = recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}
