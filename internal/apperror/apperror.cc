#include "internal/apperror/apperror.h"

#include <re2/re2.h>

#include <deque>

#include <nlohmann/json.hpp>

#include "internal/text/text.h"

namespace apperror {
namespace detail_apperror {

constexpr size_t kMaxDetailBytes = 4096;

struct Mask {
  RE2 pattern;
  std::string replacement;
  Mask(const char* re, const char* rewrite) : pattern(re), replacement(rewrite) {}
};

// The six masks, compiled once and read-only afterwards.
const std::deque<Mask>& Masks() {
  static const std::deque<Mask>* const kMasks = [] {
    auto* masks = new std::deque<Mask>();
    // 1. Authorization headers up to the next line break or comma.
    masks->emplace_back(R"re((?i)(?:proxy-)?authorization[ \t\n\f\r]*[:=][ \t\n\f\r]*[^\r\n,]+)re",
                        "Authorization=[REDACTED]");
    // 2. key=value and "key": value assignments of secret-looking keys.
    masks->emplace_back(
        R"re((?i)['"]?(api[_-]?(?:key|token|secret)|access[_-]?key(?:id)?|auth[_-]?key|client[_-]?secret|credential|password|secret|authorization|signature|session[_-]?token|token)['"]?[ \t\n\f\r]*[=:][ \t\n\f\r]*(?:"[^"]*"|'[^']*'|[^&\t\n\f\r ,]+))re",
        "\\1=[REDACTED]");
    // 3. "<key> is <value>".
    masks->emplace_back(
        R"re((?i)(api_key|api_token|token|password|secret|authorization|credential)[ \t\n\f\r]+is[ \t\n\f\r]+[^\t\n\f\r ",]+)re",
        "\\1 is [REDACTED]");
    // 4. Bearer credentials.
    masks->emplace_back(R"re((?i)bearer[ \t\n\f\r]+[A-Za-z0-9._-]+)re", "Bearer [REDACTED]");
    // 5. Tailscale auth keys.
    masks->emplace_back(R"re(tskey-[a-z0-9-]+)re", "[REDACTED]");
    // User information of URLs ("scheme://user:password@host"): a proxy or
    // endpoint address can carry a password there.
    masks->emplace_back(R"re(([a-z][a-z0-9+.-]*://)[^\t\n\f\r "/?#@]+@)re", "\\1[REDACTED]@");
    // 6. Query strings of URLs.
    masks->emplace_back(R"re(([a-z][a-z0-9+.-]*://[^\t\n\f\r "?]+)\?[^\t\n\f\r "]*)re",
                        "\\1?...");
    return masks;
  }();
  return *kMasks;
}

std::string DetailTextWithoutUpstream(const errs::Error& err) {
  if (const Error* kinded = errs::As<Error>(err)) {
    return SanitizeDetailText(kinded->cause().Message());
  }
  return SanitizeDetailText(err.Message());
}

std::string TrimmedCopy(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace detail_apperror

std::string Error::Message() const { return kind_ + " error: " + cause_.Message(); }

std::string UpstreamError::Message() const {
  std::string out = cause_.Message();
  out += "; upstream ";
  out += upstream_.service;
  if (upstream_.http_status != 0) out += "; HTTP " + std::to_string(upstream_.http_status);
  if (!upstream_.request_id.empty()) out += "; request_id=" + upstream_.request_id;
  if (!upstream_.response.empty()) out += "; response=" + upstream_.response;
  return out;
}

errs::Error New(std::string_view kind, errs::Error cause) {
  if (!cause) return errs::Newf("create {} error: cause must not be nil", kind);
  return errs::Error(std::make_shared<Error>(Kind(kind), std::move(cause)));
}

errs::Error New(std::string_view kind, std::string message) {
  return New(kind, errs::New(std::move(message)));
}

errs::Error WithUpstream(const errs::Error& cause, std::string_view service, int http_status,
                         std::string_view request_id, std::string_view body) {
  if (!cause) return errs::Error();
  UpstreamDetail d;
  d.service = detail_apperror::TrimmedCopy(service);
  d.http_status = http_status;
  d.request_id = detail_apperror::TrimmedCopy(request_id);
  d.response = SanitizeDetailText(body);
  return errs::Error(std::make_shared<UpstreamError>(cause, std::move(d)));
}

errs::Error WithUpstreamResponse(const errs::Error& cause, std::string_view service,
                                 const HTTPReply* reply, std::string_view body) {
  if (reply == nullptr) return WithUpstream(cause, service, 0, "", body);
  return WithUpstream(cause, service, reply->status_code, UpstreamRequestID(*reply), body);
}

std::string UpstreamRequestID(const HTTPReply& reply) {
  static constexpr std::string_view kHeaders[] = {"X-Request-ID", "X-Amzn-RequestId",
                                                  "X-TC-RequestId", "X-Correlation-ID", "CF-RAY"};
  for (std::string_view name : kHeaders) {
    for (const auto& [key, value] : reply.headers) {
      if (text::EqualFold(key, name)) {
        // The first value of a header counts.
        if (!value.empty()) return value;
        break;
      }
    }
  }
  return "";
}

Kind KindOf(const errs::Error& err) {
  if (const Error* kinded = errs::As<Error>(err)) return kinded->kind();
  return Kind(kInternal);
}

bool HasUpstreamDetail(const errs::Error& err) { return errs::As<UpstreamError>(err) != nullptr; }

std::optional<Detail> DetailOf(const errs::Error& err) {
  if (!err) return std::nullopt;
  Detail d;
  d.kind = KindOf(err);
  if (const UpstreamError* up = errs::As<UpstreamError>(err)) {
    UpstreamDetail copy = up->upstream();
    copy.response = SanitizeDetailText(copy.response);
    d.upstream = std::move(copy);
    d.cause = detail_apperror::DetailTextWithoutUpstream(up->cause());
    return d;
  }
  d.cause = DetailText(err);
  if (d.cause.empty()) return std::nullopt;
  return d;
}

std::string DetailText(const errs::Error& err) {
  if (!err) return "";
  if (const UpstreamError* up = errs::As<UpstreamError>(err)) {
    return SanitizeDetailText(up->Message());
  }
  return detail_apperror::DetailTextWithoutUpstream(err);
}

std::string SanitizeDetailText(std::string_view input) {
  std::string s(text::TrimSpace(text::ToValidUTF8(input, "?")));
  for (const auto& mask : detail_apperror::Masks()) {
    RE2::GlobalReplace(&s, mask.pattern, mask.replacement);
  }
  std::string joined = text::Join(text::Fields(s), " ");
  std::string_view cut = text::TruncateUTF8(joined, detail_apperror::kMaxDetailBytes);
  return std::string(text::TrimSpace(cut));
}

namespace detail_apperror {
template <typename J>
void UpstreamToJson(J& j, const UpstreamDetail& d) {
  j = J::object();
  j["service"] = d.service;
  if (d.http_status != 0) j["http_status"] = d.http_status;
  if (!d.request_id.empty()) j["request_id"] = d.request_id;
  if (!d.response.empty()) j["response"] = d.response;
}

template <typename J>
void DetailToJson(J& j, const Detail& d) {
  j = J::object();
  j["kind"] = d.kind;
  if (!d.cause.empty()) j["cause"] = d.cause;
  if (d.upstream) {
    J up;
    UpstreamToJson(up, *d.upstream);
    j["upstream"] = std::move(up);
  }
}
}  // namespace detail_apperror

void to_json(nlohmann::ordered_json& j, const UpstreamDetail& d) {
  detail_apperror::UpstreamToJson(j, d);
}
void to_json(nlohmann::ordered_json& j, const Detail& d) { detail_apperror::DetailToJson(j, d); }
void to_json(nlohmann::json& j, const UpstreamDetail& d) { detail_apperror::UpstreamToJson(j, d); }
void to_json(nlohmann::json& j, const Detail& d) { detail_apperror::DetailToJson(j, d); }

}  // namespace apperror
