// Kinded application errors, remote-service context and the sanitised
// user-facing detail of an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/errs/errs.h"

namespace apperror {

// The error kinds. Any text is accepted as a kind; these are the ones the
// system uses.
using Kind = std::string;
inline constexpr std::string_view kValidation = "validation";
inline constexpr std::string_view kNotFound = "not_found";
inline constexpr std::string_view kConflict = "conflict";
inline constexpr std::string_view kTemporary = "temporary";
inline constexpr std::string_view kRateLimit = "rate_limit";
inline constexpr std::string_view kAuthorization = "authorization";
inline constexpr std::string_view kPermanentProvider = "permanent_provider";
inline constexpr std::string_view kInternal = "internal";
// Only the API's reply table knows this one; nothing creates it.
inline constexpr std::string_view kAuthentication = "authentication";

// The kinded error: "<kind> error: <cause text>".
class Error final : public errs::ErrorNode {
 public:
  Error(Kind kind, errs::Error cause) : kind_(std::move(kind)), cause_(std::move(cause)) {}
  std::string Message() const override;
  std::vector<errs::Error> Unwrap() const override { return {cause_}; }
  const Kind& kind() const { return kind_; }
  const errs::Error& cause() const { return cause_; }

 private:
  Kind kind_;
  errs::Error cause_;
};

// Remote-service context of an error, also its serialised form.
struct UpstreamDetail {
  std::string service;     // "service", always written
  int http_status = 0;     // "http_status", omitted when 0
  std::string request_id;  // "request_id", omitted when empty
  std::string response;    // "response" (sanitised), omitted when empty
};

// An error with remote-service context. Its text is the cause's text,
// "upstream <service>", "HTTP <status>", "request_id=<id>" and
// "response=<reply>" joined by "; ", the last three only when set.
class UpstreamError final : public errs::ErrorNode {
 public:
  UpstreamError(errs::Error cause, UpstreamDetail upstream)
      : cause_(std::move(cause)), upstream_(std::move(upstream)) {}
  std::string Message() const override;
  std::vector<errs::Error> Unwrap() const override { return {cause_}; }
  const errs::Error& cause() const { return cause_; }
  const UpstreamDetail& upstream() const { return upstream_; }

 private:
  errs::Error cause_;
  UpstreamDetail upstream_;
};

// The user-facing form of an error.
struct Detail {
  std::string kind;                        // "kind", always written
  std::string cause;                       // "cause", omitted when empty
  std::optional<UpstreamDetail> upstream;  // "upstream", omitted when absent
};

// The parts of an HTTP reply that upstream errors take their context from.
struct HTTPReply {
  int status_code = 0;
  // Header names as received; looked up without regard to case.
  std::vector<std::pair<std::string, std::string>> headers;
};

// A kinded error around cause. Without a cause: the plain error
// "create <kind> error: cause must not be nil".
errs::Error New(std::string_view kind, errs::Error cause);
// Shorthand: a kinded error around a plain error with the given text.
errs::Error New(std::string_view kind, std::string message);
template <typename... Args>
errs::Error Newf(std::string_view kind, fmt::format_string<Args...> format, Args&&... args) {
  return New(kind, errs::New(fmt::format(format, std::forward<Args>(args)...)));
}

// Upstream context around cause; no cause gives no error.
errs::Error WithUpstream(const errs::Error& cause, std::string_view service, int http_status,
                         std::string_view request_id, std::string_view body);
// The same, taking the status and request ID from a reply (none: status 0,
// no request ID).
errs::Error WithUpstreamResponse(const errs::Error& cause, std::string_view service,
                                 const HTTPReply* reply, std::string_view body);

// The first request-ID header of a reply: X-Request-ID, X-Amzn-RequestId,
// X-TC-RequestId, X-Correlation-ID, CF-RAY, in this order.
std::string UpstreamRequestID(const HTTPReply& reply);

// The kind of the first kinded error in the chain, else "internal".
Kind KindOf(const errs::Error& err);
bool HasUpstreamDetail(const errs::Error& err);
std::optional<Detail> DetailOf(const errs::Error& err);
std::string DetailText(const errs::Error& err);

// Masks credentials, tokens and URL query strings, collapses white space
// and caps the text at 4096 bytes on a character boundary.
std::string SanitizeDetailText(std::string_view text);

// JSON forms (members in the order of the structs, empty ones left out).
void to_json(nlohmann::ordered_json& j, const UpstreamDetail& d);
void to_json(nlohmann::ordered_json& j, const Detail& d);
void to_json(nlohmann::json& j, const UpstreamDetail& d);
void to_json(nlohmann::json& j, const Detail& d);

}  // namespace apperror
