#include "internal/httpclient/url.h"

#include <algorithm>

#include "internal/text/text.h"

namespace httpclient {

namespace detail_httpclient_url {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsUnreserved(char c) {
  return IsAlpha(c) || IsDigit(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Every "%" must start a two-digit hexadecimal escape.
bool ValidEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return false;
    i += 2;
  }
  return true;
}

errs::Error ParseError(std::string_view text, std::string_view reason) {
  return errs::Newf("parse {}: {}", text::Quote(text), reason);
}

errs::Status CheckHost(std::string_view original, std::string_view host) {
  if (host.empty()) return {};
  std::string_view port;
  if (host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return errs::Fail(ParseError(original, "missing ']' in host"));
    }
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return errs::Fail(ParseError(original, "invalid port after host"));
      }
      port = rest.substr(1);
    }
    std::string_view inner = host.substr(1, close - 1);
    for (char c : inner) {
      if (!(IsHex(c) || c == ':' || c == '.' || c == '%' || IsAlpha(c) || IsDigit(c) ||
            c == '-' || c == '_')) {
        return errs::Fail(ParseError(original, "invalid IPv6 host"));
      }
    }
  } else {
    size_t colon = host.rfind(':');
    std::string_view name = host;
    if (colon != std::string_view::npos) {
      port = host.substr(colon + 1);
      name = host.substr(0, colon);
    }
    for (char c : name) {
      if (c == ' ' || c == '<' || c == '>' || c == '"' || c == '{' || c == '}' || c == '|' ||
          c == '\\' || c == '^' || c == '`' || c == '[' || c == ']' || c == ':') {
        return errs::Fail(ParseError(original, fmt::format("invalid character {} in host name",
                                                           text::Quote(std::string(1, c)))));
      }
    }
    if (!ValidEscapes(name)) return errs::Fail(ParseError(original, "invalid URL escape"));
  }
  for (char c : port) {
    if (!IsDigit(c)) {
      return errs::Fail(
          ParseError(original, fmt::format("invalid port {} after host", text::Quote(port))));
    }
  }
  return {};
}

}  // namespace detail_httpclient_url

using namespace detail_httpclient_url;

std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.size() - 1 : close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  if (!h.empty() && h.front() == '[') {
    size_t close = h.find(']');
    if (close == std::string_view::npos || close + 1 >= h.size() || h[close + 1] != ':') return "";
    return std::string(h.substr(close + 2));
  }
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out += ':';
  }
  if (has_authority) {
    out += "//";
    if (!userinfo.empty()) {
      out += userinfo;
      out += '@';
    }
    out += host;
  }
  out += path;
  if (!raw_query.empty() || force_query) {
    out += '?';
    out += raw_query;
  }
  if (!fragment.empty()) {
    out += '#';
    out += fragment;
  }
  return out;
}

std::string URL::Redacted() const {
  URL copy = *this;
  copy.userinfo.clear();
  copy.fragment.clear();
  if (!copy.raw_query.empty() || copy.force_query) {
    copy.raw_query = "...";
    copy.force_query = false;
  }
  return copy.String();
}

errs::Result<URL> ParseURL(std::string_view original) {
  for (char c : original) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return errs::Fail(ParseError(original, "invalid control character in URL"));
    }
  }
  URL url;
  std::string_view rest = original;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return errs::Fail(ParseError(original, "missing protocol scheme"));
      url.scheme = text::AsciiToLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    url.force_query = url.raw_query.empty();
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (auto ok = CheckHost(original, authority); !ok) return errs::Fail(ok.error());
    url.host = std::string(authority);
    url.has_authority = true;
  }
  if (!ValidEscapes(rest)) return errs::Fail(ParseError(original, "invalid URL escape"));
  url.path = std::string(rest);
  return url;
}

std::string RedactURL(std::string_view text) {
  if (auto url = ParseURL(text)) return url->Redacted();
  size_t q = text.find_first_of("?#");
  if (q == std::string_view::npos) return std::string(text);
  return std::string(text.substr(0, q)) + (text[q] == '?' ? "?..." : "");
}

std::string PathEscape(std::string_view s) {
  bool only_dots = !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c == '.'; });
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    bool keep = IsUnreserved(c) || c == '$' || c == '&' || c == '+' || c == '=' || c == ':' ||
                c == '@';
    if (only_dots) keep = false;
    if (keep) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (IsUnreserved(c)) {
      out += c;
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", static_cast<unsigned char>(c));
    }
  }
  return out;
}

errs::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        size_t end = std::min(s.size(), i + 3);
        return errs::Fail(errs::Newf("invalid URL escape {}", text::Quote(s.substr(i, end - i))));
      }
      out += static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

QueryValues ParseQuery(std::string_view raw) {
  QueryValues values;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
    size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
    auto k = QueryUnescape(key);
    auto v = QueryUnescape(value);
    if (!k || !v) continue;
    values.emplace_back(std::move(*k), std::move(*v));
  }
  return values;
}

std::string EncodeQuery(QueryValues values) {
  std::stable_sort(values.begin(), values.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

void SetQuery(QueryValues& values, std::string key, std::string value) {
  std::erase_if(values, [&](const auto& kv) { return kv.first == key; });
  values.emplace_back(std::move(key), std::move(value));
}

URL JoinPath(URL base, const std::vector<std::string>& segments) {
  while (!base.path.empty() && base.path.back() == '/') base.path.pop_back();
  for (const std::string& segment : segments) {
    base.path += '/';
    base.path += PathEscape(segment);
  }
  return base;
}

URL WithQuery(URL base, const QueryValues& members) {
  QueryValues values = ParseQuery(base.raw_query);
  for (const auto& [k, v] : members) SetQuery(values, k, v);
  base.raw_query = EncodeQuery(std::move(values));
  base.force_query = false;
  return base;
}

errs::Result<std::string> ResolveReference(std::string_view base_text, std::string_view reference) {
  auto ref = ParseURL(reference);
  if (!ref) return errs::Fail(ref.error());
  if (!ref->scheme.empty()) return ref->String();
  auto base = ParseURL(base_text);
  if (!base) return errs::Fail(base.error());
  URL out = *base;
  out.fragment = ref->fragment;
  if (ref->has_authority) {
    out.userinfo = ref->userinfo;
    out.host = ref->host;
    out.path = ref->path;
    out.raw_query = ref->raw_query;
    return out.String();
  }
  if (ref->path.empty()) {
    if (!ref->raw_query.empty() || ref->force_query) out.raw_query = ref->raw_query;
    return out.String();
  }
  if (ref->path[0] == '/') {
    out.path = ref->path;
  } else {
    size_t slash = base->path.rfind('/');
    out.path = (slash == std::string::npos ? "/" : base->path.substr(0, slash + 1)) + ref->path;
  }
  out.raw_query = ref->raw_query;
  return out.String();
}

}  // namespace httpclient
