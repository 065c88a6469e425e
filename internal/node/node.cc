/*
 * Brings a device record into canonical form and checks it. Normalize never fails and leaves bad
 * values in place, while Validate changes nothing and reports the first broken rule. Validate
 * expects normalised input: it does not trim, so an ID of blanks would pass, and an IPv4-mapped
 * address is refused in either field.
 */
#include "internal/node/node.h"

#include <algorithm>
#include <string>
#include <vector>

#include "internal/text/text.h"

namespace node {
namespace detail_node {

// An absent address stays absent, and anything not IPv4-mapped comes back unchanged.
std::optional<netip::Addr> UnmapAddr(const std::optional<netip::Addr>& addr) {
  if (addr && addr->Is4In6()) return addr->Unmap();
  return addr;
}

// Trims every tag, drops empty ones and duplicates, sorts by bytes.
std::vector<std::string> NormalizeTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  out.reserve(tags.size());
  for (const std::string& tag : tags) {
    std::string_view trimmed = text::TrimSpace(tag);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  // std::unique removes only neighbouring duplicates, so the sort has to come first.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace detail_node

Node Normalize(const Node& node) {
  Node out = node;
  out.external_id = std::string(text::TrimSpace(node.external_id));
  out.hostname = std::string(text::TrimSpace(node.hostname));
  out.display_name = std::string(text::TrimSpace(node.display_name));
  out.ipv4 = detail_node::UnmapAddr(node.ipv4);
  out.ipv6 = detail_node::UnmapAddr(node.ipv6);
  out.tags = detail_node::NormalizeTags(node.tags);
  return out;
}

errs::Status Validate(const Node& node) {
  if (node.external_id.empty()) {
    return errs::Fail(errs::New("node external ID must not be empty"));
  }
  if (node.ipv4 && !node.ipv4->Is4()) {
    return errs::Fail(
        errs::Newf("node IPv4 address {} is not IPv4", text::Quote(node.ipv4->String())));
  }
  // An address that is set but invalid is neither family, so it fails here as it does in the IPv4
  // check.
  if (node.ipv6 && (!node.ipv6->Is6() || node.ipv6->Is4In6())) {
    return errs::Fail(
        errs::Newf("node IPv6 address {} is not IPv6", text::Quote(node.ipv6->String())));
  }
  return {};
}

}  // namespace node
