#include "internal/api/response/response.h"

#include <nlohmann/json.hpp>

namespace api::response {

KindReply ReplyForKind(std::string_view kind) {
  if (kind == apperror::kValidation) return {400, "VALIDATION_ERROR", "invalid request", true};
  if (kind == apperror::kNotFound) return {404, "NOT_FOUND", "resource not found", false};
  if (kind == apperror::kConflict) {
    return {409, "CONFLICT", "request conflicts with existing state", true};
  }
  if (kind == apperror::kTemporary) {
    return {503, "TEMPORARY_ERROR", "service temporarily unavailable", true};
  }
  if (kind == apperror::kRateLimit) return {429, "RATE_LIMITED", "too many requests", false};
  if (kind == apperror::kAuthorization) {
    return {403, "AUTHORIZATION_ERROR", "permission denied", false};
  }
  if (kind == apperror::kAuthentication) {
    return {401, "AUTHENTICATION_ERROR", "authentication required", false};
  }
  if (kind == apperror::kPermanentProvider) {
    return {502, "PROVIDER_ERROR", "provider request failed", true};
  }
  if (kind == apperror::kInternal || kind.empty()) {
    return {500, "INTERNAL_ERROR", "internal server error", true};
  }
  return {500, "INTERNAL_ERROR", "internal server error", false};
}

void WriteJSON(httpserver::Response& w, int status, const nlohmann::ordered_json& value) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  w.body += '\n';
}

void WriteJSON(httpserver::Response& w, int status, const nlohmann::json& value) {
  w.SetHeader("Content-Type", "application/json; charset=utf-8");
  w.status = status;
  w.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  w.body += '\n';
}

namespace detail_response {
nlohmann::ordered_json ErrorBody(std::string_view code, std::string_view message,
                                 std::string_view request_id,
                                 const std::optional<apperror::Detail>& detail) {
  nlohmann::ordered_json e;
  e["code"] = std::string(code);
  e["message"] = std::string(message);
  e["request_id"] = std::string(request_id);
  if (detail) {
    nlohmann::ordered_json d = *detail;
    e["detail"] = std::move(d);
  }
  nlohmann::ordered_json body;
  body["error"] = std::move(e);
  return body;
}
}  // namespace detail_response

void WriteError(httpserver::Response& w, int status, std::string_view code,
                std::string_view message, std::string_view request_id) {
  WriteJSON(w, status, detail_response::ErrorBody(code, message, request_id, std::nullopt));
}

std::optional<apperror::Detail> BuildDetail(std::string_view kind, const errs::Error& err) {
  bool always = kind == apperror::kValidation || kind == apperror::kConflict ||
                kind == apperror::kTemporary || kind == apperror::kPermanentProvider ||
                kind == apperror::kInternal;
  if (always || apperror::HasUpstreamDetail(err)) return apperror::DetailOf(err);
  return std::nullopt;
}

void WriteApplicationErrorWithDetail(httpserver::Response& w, const errs::Error& err,
                                     std::string_view request_id, bool include_detail) {
  std::string kind = apperror::KindOf(err);
  KindReply reply = ReplyForKind(kind);
  std::optional<apperror::Detail> detail;
  if (include_detail) detail = BuildDetail(kind, err);
  WriteJSON(w, reply.status,
            detail_response::ErrorBody(reply.code, reply.message, request_id, detail));
}

}  // namespace api::response
