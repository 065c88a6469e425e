#include "internal/logging/httpdebug/httpdebug.h"

#include <nlohmann/json.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace logging::httpdebug {
namespace detail_httpdebug {

// JSON members are secret when their name holds one of these (besides the
// log's own fragments), without regard to case.
constexpr std::string_view kExtraJSONFragments[] = {"apikey", "access_key", "access_id"};

bool IsSecretJSONKey(std::string_view key) {
  if (IsSecretKey(key)) return true;
  std::string lower = text::ToLower(key);
  for (std::string_view fragment : kExtraJSONFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// Masks the value of every secret member, at any depth.
void MaskJSON(nlohmann::ordered_json& node) {
  if (node.is_object()) {
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (IsSecretJSONKey(it.key())) {
        if (!it.value().is_null()) it.value() = std::string(kRedacted);
      } else {
        MaskJSON(it.value());
      }
    }
  } else if (node.is_array()) {
    for (auto& item : node) MaskJSON(item);
  }
}

// The end of the JSON string that opens at s[start] (the index of its
// closing quote), or npos when it does not close.
size_t StringEnd(std::string_view s, size_t start) {
  for (size_t i = start + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

size_t SkipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

// For text that is not valid JSON (such as a body cut at the size limit):
// every "key": "value" pair with a secret key becomes "key":"[REDACTED]",
// also when the value's closing quote is missing.
std::string MaskQuotedPairs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '"') {
      out += s[i++];
      continue;
    }
    size_t key_end = StringEnd(s, i);
    if (key_end == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    std::string_view key = s.substr(i + 1, key_end - i - 1);
    size_t k = SkipBlanks(s, key_end + 1);
    if (k < s.size() && s[k] == ':') {
      size_t v = SkipBlanks(s, k + 1);
      if (v < s.size() && s[v] == '"' && IsSecretJSONKey(key)) {
        out += '"';
        out += key;
        out += "\":\"";
        out += kRedacted;
        out += '"';
        size_t value_end = StringEnd(s, v);
        if (value_end == std::string_view::npos) break;
        i = value_end + 1;
        continue;
      }
    }
    out.append(s.substr(i, key_end + 1 - i));
    i = key_end + 1;
  }
  return out;
}

// A body that reads as a URL-encoded form: no blanks, quotes or brackets,
// and at least one "=".
bool LooksLikeForm(std::string_view body) {
  if (body.find('=') == std::string_view::npos) return false;
  for (char c : body) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || c == '"' || c == '{' || c == '}' || c == '[' || c == ']' || c == '<' ||
        c == '>' || u == 0x7f) {
      return false;
    }
  }
  return true;
}

}  // namespace detail_httpdebug

namespace dh = detail_httpdebug;

bool IsSecretParam(std::string_view name) {
  if (IsSecretKey(name)) return true;
  return text::ToLower(name).find("apikey") != std::string::npos;
}

std::string RedactQuery(const httpclient::QueryValues& values) {
  httpclient::QueryValues masked;
  masked.reserve(values.size());
  for (const auto& [name, value] : values) {
    if (!IsSecretParam(name)) {
      masked.emplace_back(name, value);
      continue;
    }
    // A secret member keeps one masked value, however often it was sent.
    bool seen = false;
    for (const auto& [n, v] : masked) {
      if (n == name) seen = true;
    }
    if (!seen) masked.emplace_back(name, std::string(kRedacted));
  }
  return httpclient::EncodeQuery(std::move(masked));
}

std::string RedactedURL(std::string_view url) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return httpclient::RedactURL(url);
  parsed->userinfo.clear();
  if (!parsed->raw_query.empty()) {
    parsed->raw_query = RedactQuery(httpclient::ParseQuery(parsed->raw_query));
  }
  parsed->force_query = false;
  return parsed->String();
}

std::string RedactFormBody(std::string_view body) {
  std::string_view trimmed = text::TrimSpace(body);
  if (trimmed.empty()) return "";
  if (trimmed.front() == '{' || trimmed.front() == '[') {
    if (auto doc = jsonx::ParseOrdered(trimmed)) {
      dh::MaskJSON(*doc);
      return jsonx::Dump(*doc);
    }
    return dh::MaskQuotedPairs(body);
  }
  if (dh::LooksLikeForm(trimmed)) {
    httpclient::QueryValues values = httpclient::ParseQuery(trimmed);
    if (!values.empty()) return RedactQuery(values);
  }
  return dh::MaskQuotedPairs(body);
}

std::shared_ptr<DebugRoundTripper> NewDebugRoundTripper(
    std::shared_ptr<httpclient::Transport> base, Logger log) {
  return std::make_shared<DebugRoundTripper>(std::move(base), std::move(log));
}

void DebugRoundTripper::CloseIdleConnections() {
  if (base_) base_->CloseIdleConnections();
}

errs::Result<httpclient::Response> DebugRoundTripper::RoundTrip(
    const ctx::Context& context, const httpclient::Request& request) {
  if (!base_) return errs::Fail(errs::New("debug round tripper has no transport"));
  const bool tracing = log_.Enabled(Level::kDebug);
  std::string url;
  if (tracing) {
    url = RedactedURL(request.url);
    std::string body;
    if (!request.body.empty()) {
      body = RedactFormBody(std::string_view(request.body).substr(0, kMaxBodyBytes));
    }
    log_.Debug("HTTP request", {{"operation", "http.request"},
                                {"method", request.method},
                                {"url", url},
                                {"body", std::move(body)}});
  }
  auto response = base_->RoundTrip(context, request);
  if (tracing) {
    std::vector<Attr> attrs{{"operation", "http.response"}, {"method", request.method}, {"url", url}};
    if (response) {
      attrs.push_back({"status", response->status});
    } else {
      attrs.push_back(ErrorAttr(response.error()));
    }
    log_.Debug("HTTP response", std::move(attrs));
  }
  return response;
}

}  // namespace logging::httpdebug
