#include "internal/api/middleware/middleware.h"

#include "internal/api/response/response.h"

namespace api::middleware {

Handler SecurityHeaders(Handler next) {
  return [next = std::move(next)](httpserver::Request& req) {
    httpserver::Response res = next(req);
    res.SetHeader("Cache-Control", "no-store");
    res.SetHeader("Content-Security-Policy",
                  "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'");
    res.SetHeader("Permissions-Policy", "geolocation=(), microphone=(), camera=()");
    res.SetHeader("Referrer-Policy", "no-referrer");
    res.SetHeader("X-Content-Type-Options", "nosniff");
    res.SetHeader("X-Frame-Options", "DENY");
    return res;
  };
}

Handler RequestID(Handler next, ident::Random& random) {
  return [next = std::move(next), &random](httpserver::Request& req) {
    auto id = ident::NewID(random);
    if (!id) {
      httpserver::Response res;
      response::WriteError(res, 500, "INTERNAL_ERROR", "internal server error", "");
      return res;
    }
    req.request_id = *id;
    httpserver::Response res = next(req);
    res.SetHeader("X-Request-ID", *id);
    return res;
  };
}

std::string RequestIDFromContext(const httpserver::Request& request) { return request.request_id; }

}  // namespace api::middleware
