// Release versions, feed addresses and the jittered interval.
#include <algorithm>
#include <vector>

#include "internal/httpclient/url.h"
#include "internal/text/text.h"
#include "internal/update/update.h"

namespace update {
namespace detail_version {

bool IsDigit(char ch) { return ch >= '0' && ch <= '9'; }

bool IsIdentChar(char ch) {
  return IsDigit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '-';
}

bool AllDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), IsDigit); }

// A parsed version: numbers as digit texts (no leading zeros), the
// pre-release identifiers; build metadata is dropped.
struct Parsed {
  std::string major, minor = "0", patch = "0";
  std::vector<std::string> prerelease;
};

// Reads a number without leading zeros from the front of s.
bool TakeNumber(std::string_view& s, std::string& out) {
  size_t n = 0;
  while (n < s.size() && IsDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return false;
  out.assign(s.substr(0, n));
  s.remove_prefix(n);
  return true;
}

// Dot-separated non-empty identifiers of [0-9A-Za-z-]; numeric ones
// without leading zeros when numeric_rule is set.
bool TakeIdentifiers(std::string_view s, bool numeric_rule, std::vector<std::string>* out) {
  for (std::string_view part : text::Split(s, ".")) {
    if (part.empty() || !std::all_of(part.begin(), part.end(), IsIdentChar)) return false;
    if (numeric_rule && part.size() > 1 && part[0] == '0' && AllDigits(part)) return false;
    if (out) out->emplace_back(part);
  }
  return true;
}

std::optional<Parsed> Parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  if (!TakeNumber(v, p.major)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!TakeNumber(v, p.minor)) return std::nullopt;
  if (v.empty()) return p;
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  if (!TakeNumber(v, p.patch)) return std::nullopt;
  size_t plus = v.find('+');
  std::string_view build = plus == std::string_view::npos ? std::string_view() : v.substr(plus + 1);
  std::string_view pre = v.substr(0, plus);
  if (plus != std::string_view::npos && !TakeIdentifiers(build, false, nullptr)) return std::nullopt;
  if (!pre.empty()) {
    if (pre[0] != '-' || !TakeIdentifiers(pre.substr(1), true, &p.prerelease)) return std::nullopt;
  }
  return p;
}

// Compares two numbers written without leading zeros.
int CompareNumbers(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

int ComparePrerelease(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;  // a release ranks above its pre-releases
  }
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = AllDigits(a[i]), bn = AllDigits(b[i]);
    int c = 0;
    if (an && bn) {
      c = CompareNumbers(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers rank lower
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace detail_version

std::string NormalizeVersion(std::string_view version) {
  std::string_view v = text::TrimSpace(version);
  if (v.empty() || text::EqualFold(v, "dev") || text::EqualFold(v, "test-version")) return "";
  std::string out;
  out.reserve(v.size() + 1);
  if (v[0] != 'v') out += 'v';
  out += v;
  return detail_version::Parse(out) ? out : "";
}

std::string DisplayVersion(std::string_view version) {
  std::string normalized = NormalizeVersion(version);
  if (!normalized.empty()) return normalized;
  std::string_view trimmed = text::TrimSpace(version);
  return trimmed.empty() ? "dev" : std::string(trimmed);
}

int CompareVersions(std::string_view a, std::string_view b) {
  namespace d = detail_version;
  auto pa = d::Parse(a), pb = d::Parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;  // anything ranks above no version
  }
  for (auto part : {&d::Parsed::major, &d::Parsed::minor, &d::Parsed::patch}) {
    if (int c = d::CompareNumbers((*pa).*part, (*pb).*part); c != 0) return c;
  }
  return d::ComparePrerelease(pa->prerelease, pb->prerelease);
}

errs::Status ValidateHTTPSURL(std::string_view url) {
  std::string_view trimmed = text::TrimSpace(url);
  auto parsed = httpclient::ParseURL(trimmed);
  bool ok = parsed && parsed->scheme == "https" && parsed->has_authority && !parsed->Hostname().empty() &&
            parsed->userinfo.empty() &&
            parsed->fragment.empty() && trimmed.find('#') == std::string_view::npos;
  if (!ok) return errs::Fail(errs::New("URL must be an absolute HTTPS URL without credentials"));
  return {};
}

timeutil::Duration IntervalWithJitter(timeutil::Duration interval,
                                      const std::function<int64_t(int64_t)>& draw) {
  timeutil::Duration jitter = std::min<timeutil::Duration>(interval / 20, std::chrono::minutes(30));
  if (jitter <= timeutil::Duration::zero()) return interval;
  return interval + timeutil::Duration(draw(jitter.count()));
}

}  // namespace update
