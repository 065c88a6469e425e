/*
 * Builds and checks DNS names in two separate stages: normalising rewrites text and refuses only
 * what it cannot express, while validating checks text without changing it. AutomaticRecordName
 * runs both stages on its parts, joins label, prefix and zone, and validates the joined name
 * again. NormalizeRecordPrefix differs from the other normalisers in that it validates its pieces
 * itself. No state is kept between calls, and the first failure ends a call.
 */
#include "internal/dnsname/dnsname.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace dnsname {
namespace detail_dnsname {

bool IsLowerAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The unsigned char loop variable matters: where plain char is signed, bytes from 0x80 up would be
// negative and this comparison would never hold.
bool HasNonASCII(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return true;
  }
  return false;
}

// Lower-cases, trims and drops one trailing dot: the shared first steps of
// names and record prefixes.
std::string LowerTrimDropDot(std::string_view in) {
  std::string lowered = text::ToLower(in);
  std::string out(text::TrimSpace(lowered));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

}  // namespace detail_dnsname

errs::Result<std::string> NormalizeLabel(std::string_view in) {
  std::string lowered = text::ToLower(in);
  std::string_view s = text::TrimSpace(lowered);
  std::string out;
  out.reserve(s.size());
  // Set by a character that is to be replaced and spent only when the next letter or digit
  // arrives. In "my laptop (2)" the blank and "(" after "laptop" yield one hyphen before "2"; the
  // final ")" leaves the flag set with nothing written, so no hyphen trails.
  bool pending_separator = false;
  for (unsigned char c : s) {
    // Must precede the separator rule, which would otherwise turn these bytes into hyphens.
    if (c >= 0x80) {
      return errs::Fail(errs::New("DNS label contains an unsupported non-ASCII character"));
    }
    if (c == '\'') continue;
    if (detail_dnsname::IsLowerAlnum(c)) {
      if (pending_separator && !out.empty()) out.push_back('-');
      out.push_back(static_cast<char>(c));
      pending_separator = false;
      continue;
    }
    if (!out.empty()) pending_separator = true;
  }
  return out;
}

errs::Result<std::string> NormalizeFQDN(std::string_view in) {
  std::string out = detail_dnsname::LowerTrimDropDot(in);
  if (detail_dnsname::HasNonASCII(out)) {
    return errs::Fail(errs::New("DNS name contains an unsupported non-ASCII character"));
  }
  return out;
}

errs::Status ValidateLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabelLength) {
    return errs::Fail(errs::New("DNS label must contain between 1 and 63 characters"));
  }
  // front() and back() need the non-empty label that the length check ensures.
  if (label.front() == '-' || label.back() == '-') {
    return errs::Fail(errs::New("DNS label must not start or end with a hyphen"));
  }
  for (unsigned char c : label) {
    if (c != '-' && !detail_dnsname::IsLowerAlnum(c)) {
      return errs::Fail(errs::New("DNS label contains an invalid character"));
    }
  }
  return {};
}

errs::Status ValidateFQDN(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLength) {
    return errs::Fail(errs::New("DNS name must contain between 1 and 253 characters"));
  }
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view piece =
        name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (auto st = ValidateLabel(piece); !st) {
      return errs::Fail(errs::WrapWithMessage(
          st.error(),
          fmt::format("invalid DNS label {}: {}", text::Quote(piece), st.error().Message())));
    }
    // The last piece is checked before leaving, so a name ending in a dot fails on its empty final
    // piece.
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {};
}

errs::Result<std::string> NormalizeRecordPrefix(std::string_view in) {
  std::string prefix = detail_dnsname::LowerTrimDropDot(in);
  if (prefix.empty()) return prefix;
  std::string_view rest = prefix;
  while (true) {
    size_t dot = rest.find('.');
    std::string_view piece = rest.substr(0, dot);
    // Bytes outside ASCII are refused here too, as invalid label characters.
    if (auto st = ValidateLabel(piece); !st) {
      return errs::Fail(errs::WrapWithMessage(
          st.error(),
          fmt::format("invalid record prefix {}: {}", text::Quote(prefix), st.error().Message())));
    }
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  return prefix;
}

errs::Result<std::string> AutomaticRecordName(std::string_view hostname,
                                              std::string_view zone_name,
                                              std::string_view record_prefix) {
  auto label = NormalizeLabel(hostname);
  if (!label) return errs::Fail(label.error());
  // Normalising can leave an empty label, as it does for "!!!", or one that is too long.
  if (auto st = ValidateLabel(*label); !st) {
    return errs::Fail(errs::Wrap(st.error(), "automatic record hostname"));
  }
  auto zone = NormalizeFQDN(zone_name);
  if (!zone) return errs::Fail(zone.error());
  if (auto st = ValidateFQDN(*zone); !st) {
    return errs::Fail(errs::Wrap(st.error(), "automatic record zone"));
  }
  auto prefix = NormalizeRecordPrefix(record_prefix);
  if (!prefix) return errs::Fail(errs::Wrap(prefix.error(), "automatic record prefix"));

  std::string name = std::move(*label);
  if (!prefix->empty()) {
    name.push_back('.');
    name.append(*prefix);
  }
  name.push_back('.');
  name.append(*zone);
  // Valid parts can still join to too long a name: a 4-byte label, a dot and a 250-byte zone make
  // 255 bytes, over the limit of 253.
  if (auto st = ValidateFQDN(name); !st) {
    return errs::Fail(errs::Wrap(st.error(), "automatic record name"));
  }
  return name;
}

}  // namespace dnsname
