#include "internal/api/serving.h"

#include "internal/api/api.h"
#include "internal/api/middleware/middleware.h"
#include "internal/apperror/apperror.h"

namespace api {

httpserver::Handler FrameAnswers(const Server& s, httpserver::Handler inner) {
  httpserver::Handler framed = middleware::SecurityHeaders(middleware::AccessLog(
      middleware::RequestID(std::move(inner), *s.services().random), s.services().access_logger,
      [](const Request& r) { return r.remote_addr; }));
  // Every answer of the routes, the gate and the refusals passes here with
  // the request's ID assigned. A request whose client went away meanwhile,
  // or that its listener ended because it was closing, is logged here,
  // once, at info level; else a failed write of its answer is.
  return [&s, framed = std::move(framed)](Request& r) {
    Response w = framed(r);
    std::string_view ended;
    if (r.ClientGone()) {
      ended = kClientGoneMessage;
    } else if (r.ServerClosed()) {
      ended = kServerClosedMessage;
    } else {
      w.on_write_failure = s.LogWriteFailure(r);
      return w;
    }
    if (s.logger()) {
      s.logger().Info(ended, {{"request_id", r.request_id},
                              {"method", logging::ClientText(r.method)},
                              {"path", logging::ClientText(r.path)},
                              {"status", w.status}});
    }
    return w;
  };
}

bool AnswersInline(const httpserver::Request& r) {
  if (r.method != "GET") return false;
  return r.path == "/health/live" || r.path == "/api/v1/version" || r.path == "/api/v1/auth/status";
}

httpserver::RefusalHandler RefusalAnswers(std::weak_ptr<const Handler> handler) {
  return [handler = std::move(handler)](Request& r, const httpserver::Refusal& refusal) {
    auto h = handler.lock();
    if (!h) return Response{refusal.status, {}, ""};
    const Server& s = h->server();
    httpserver::Handler answer = [&s, &refusal](Request& req) {
      std::string cause = refusal.kind == httpserver::RefusalKind::kBodyTooLarge
                              ? std::string("invalid request body")
                              : refusal.cause;
      Response w;
      s.WriteApplicationError(req, w, apperror::New(apperror::kValidation, std::move(cause)));
      if (refusal.kind == httpserver::RefusalKind::kHeadersTooLarge) w.status = refusal.status;
      return w;
    };
    return FrameAnswers(s, std::move(answer))(r);
  };
}

httpserver::Options ServingOptions(const std::shared_ptr<const Handler>& handler,
                                   httpserver::Options base) {
  base.run_inline = AnswersInline;
  base.refuse = RefusalAnswers(handler);
  return base;
}

}  // namespace api
