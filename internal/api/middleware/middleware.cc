/*
 * Three handler wrappers, each taking the next handler and returning one that calls it and then
 * works on its answer. RequestID stores the fresh ID on the request before the inner call, so
 * inner handlers can read it through RequestIDFromContext, and puts it on the answer afterwards.
 * AccessLog reads the ID back from that answer header, so it has to wrap RequestID to log one.
 */
#include "internal/api/middleware/middleware.h"

#include "internal/api/response/response.h"

namespace api::middleware {

Handler SecurityHeaders(Handler next) {
  // The headers are set after next has returned; set earlier, they would not be on the answer that
  // next builds.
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

// The random source is captured by reference and must outlive the returned handler.
Handler RequestID(Handler next, ident::Random& random) {
  return [next = std::move(next), &random](httpserver::Request& req) {
    auto id = ident::NewID(random);
    if (!id) {
      // Without an ID the inner handler does not run, and this answer carries no X-Request-ID
      // header.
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

Handler AccessLog(Handler next, logging::Logger logger,
                  std::function<std::string(const httpserver::Request&)> client_address) {
  return [next = std::move(next), logger = std::move(logger),
          client_address = std::move(client_address)](httpserver::Request& req) {
    auto start = std::chrono::steady_clock::now();
    httpserver::Response res = next(req);
    if (!logger) return res;
    // An unset status of 0 is logged as 200; the answer itself keeps its 0.
    int status = res.status == 0 ? 200 : res.status;
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    std::vector<logging::Attr> attrs = {
        {"request_id", res.Header("X-Request-ID")},
        {"method", logging::ClientText(req.method)},
        {"path", logging::ClientText(req.path)},
        {"status", status},
        {"duration_ms", static_cast<int64_t>(elapsed.count())},
    };
    std::string client = client_address ? client_address(req) : std::string();
    if (!client.empty()) attrs.push_back({"client_ip", logging::ClientText(client)});
    // Both early endings are tested before the status, so a 503 whose client has left is logged as
    // info, not as an error.
    if (req.ClientGone()) {
      logger.Info("HTTP client went away", std::move(attrs));
    } else if (req.ServerClosed()) {
      logger.Info("HTTP request ended by server shutdown", std::move(attrs));
    } else if (status >= 500) {
      logger.Error("HTTP request failed", std::move(attrs));
    } else if (status < 400) {
      logger.Info("HTTP request completed", std::move(attrs));
    } else {
      logger.Warn("HTTP request returned an error status", std::move(attrs));
    }
    return res;
  };
}

std::string RequestIDFromContext(const httpserver::Request& request) { return request.request_id; }

}  // namespace api::middleware
