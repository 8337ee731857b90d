// SPNEGO for the HTTP transports ("Authorization: Negotiate <token>"): a
// new GSS-API context, and so a new token, for every request the server's
// cookie does not cover, made on the context's helper while the previous
// reply is awaited. The server keeps a replay cache, so a token is never
// sent twice.
#pragma once

#include <memory>
#include <string>

#include "platform/gss.h"
#include "thrift/transport.h"

// The authentication of an HTTP transport from a context whose first token
// has already been made (first_token, used by the first request): later
// tokens come from new contexts with the same credentials.
std::shared_ptr<transport_http_auth> http_negotiate_create(std::unique_ptr<zyl::platform::gss_context> context,
                                                           std::string first_token);
