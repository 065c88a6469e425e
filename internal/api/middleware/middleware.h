// Layers of the API handler chain: security headers, request IDs and the
// access log.
#pragma once

#include <functional>
#include <string>

#include "internal/httpserver/httpserver.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"

namespace api::middleware {

using Handler = httpserver::Handler;

// Sets the six fixed security headers on every answer, replacing earlier
// values.
Handler SecurityHeaders(Handler next);

// Gives every request a fresh 32-hex identifier (never the client's),
// sends it back in X-Request-ID and keeps it on the request. When the
// random source fails: 500 "INTERNAL_ERROR" with an empty request_id.
Handler RequestID(Handler next, ident::Random& random);

// Writes one access record per request after the inner layers answered:
// request_id, method, path, status, duration_ms and, when client_address
// gives a text, client_ip (client-supplied texts cut as
// logging::ClientText does). Status 500 and above: error "HTTP request
// failed"; below 400: info "HTTP request completed"; else warn "HTTP request
// returned an error status"; whatever the status, info "HTTP client went
// away" when the client left before the answer, and info "HTTP request
// ended by server shutdown" when the listener ended the request because it
// was closing. With no logger nothing is written.
Handler AccessLog(Handler next, logging::Logger logger,
                  std::function<std::string(const httpserver::Request&)> client_address);

// The identifier the RequestID layer assigned, or empty.
std::string RequestIDFromContext(const httpserver::Request& request);

}  // namespace api::middleware
