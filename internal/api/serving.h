// How the API's listeners serve it: which requests are answered on the
// connection's own thread, and the API-framed answers to requests the HTTP
// server refuses before any route sees them.
#pragma once

#include <memory>

#include "internal/httpserver/httpserver.h"

namespace api {

class Handler;
class Server;

// inner framed as every API answer is: a request ID, an access record, the
// security headers, and the log record of an answer that cannot be written
// (Server::LogWriteFailure).
httpserver::Handler FrameAnswers(const Server& s, httpserver::Handler inner);

// Cheap routes that never block (liveness, version, login status): GET of
// "/health/live", "/api/v1/version" and "/api/v1/auth/status".
bool AnswersInline(const httpserver::Request& r);

// Answers a refused request in the API's form: security headers, a request
// ID, an access record and the error body. A body over the limit is the
// 400 "invalid request body" of body decoding; a bad transfer encoding or a
// malformed request is 400 "VALIDATION_ERROR" with the cause in the detail;
// header fields over the limit are 431 with the same body. The handler is
// not kept alive by the answers.
httpserver::RefusalHandler RefusalAnswers(std::weak_ptr<const Handler> handler);

// base with the API's inline routes and refusal answers.
httpserver::Options ServingOptions(const std::shared_ptr<const Handler>& handler,
                                   httpserver::Options base = {});

}  // namespace api
