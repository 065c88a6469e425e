#include "internal/source/tailscale/devices.h"

#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/netip/netip.h"
#include "internal/text/text.h"
#include "internal/timeutil/timeutil.h"

namespace source::tailscale {

namespace detail_tailscale_devices {

errs::Status ReadDevice(const jsonx::Json& item, RemoteDevice& device) {
  if (item.is_null()) return {};
  jsonx::Reader r(item, "remoteDevice");
  r.String("id", device.id)
      .String("name", device.name)
      .Strings("addresses", device.addresses)
      .Bool("connectedToControl", device.connected_to_control)
      .String("lastSeen", device.last_seen)
      .Strings("tags", device.tags);
  return errs::ToStatus(r.Err());
}

errs::Status ReadPeer(const jsonx::Json& item, LocalPeerStatus& peer) {
  jsonx::Reader r(item, "localPeerStatus");
  r.String("ID", peer.id)
      .Int("NodeID", peer.node_id)
      .String("HostName", peer.host_name)
      .String("DNSName", peer.dns_name)
      .Strings("TailscaleIPs", peer.tailscale_ips)
      .Bool("Online", peer.online)
      .String("LastSeen", peer.last_seen)
      .Strings("Tags", peer.tags)
      .Bool("ShareeNode", peer.sharee_node);
  return errs::ToStatus(r.Err());
}

std::string_view TrimOneTrailingDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string_view TrimHyphens(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// An RFC 3339 time, or none. Years that a nanosecond time cannot hold
// (Go's zero time "0001-01-01T00:00:00Z" among them) give none instead of
// an overflowed value.
std::optional<timeutil::Time> ParseSeenTime(std::string_view value) {
  if (value.size() < 4) return std::nullopt;
  int year = 0;
  for (char c : value.substr(0, 4)) {
    if (c < '0' || c > '9') return std::nullopt;
    year = year * 10 + (c - '0');
  }
  if (year < 1679 || year > 2261) return std::nullopt;
  auto parsed = timeutil::ParseRFC3339(value);
  if (!parsed) return std::nullopt;
  return *parsed;
}

}  // namespace detail_tailscale_devices

errs::Result<std::vector<RemoteDevice>> DecodeDeviceList(std::string_view body) {
  auto parsed = jsonx::Parse(body);
  if (!parsed) return errs::Fail(parsed.error());
  const jsonx::Json& doc = *parsed;
  if (!doc.is_object()) {
    return errs::Fail(errs::Newf("json: cannot unmarshal {} into nodeListResponse",
                                 jsonx::TypeName(doc)));
  }
  const jsonx::Json* devices = jsonx::Member(doc, "devices");
  if (devices == nullptr || devices->is_null()) {
    return errs::Fail(errs::New("device list has no devices member"));
  }
  if (!devices->is_array()) {
    return errs::Fail(errs::Newf("json: cannot unmarshal {} into field devices",
                                 jsonx::TypeName(*devices)));
  }
  std::vector<RemoteDevice> out;
  out.reserve(devices->size());
  for (const jsonx::Json& item : *devices) {
    RemoteDevice device;
    if (auto st = detail_tailscale_devices::ReadDevice(item, device); !st) {
      return errs::Fail(st.error());
    }
    out.push_back(std::move(device));
  }
  return out;
}

errs::Result<std::string> MagicDNSLabel(std::string_view name) {
  std::string_view trimmed = detail_tailscale_devices::TrimOneTrailingDot(text::TrimSpace(name));
  if (trimmed.empty()) return errs::Fail(errs::New("tailscale device has no valid name"));
  const size_t dot = trimmed.find('.');
  if (dot == std::string_view::npos) return std::string(trimmed);
  if (dot == 0) return errs::Fail(errs::New("tailscale device has no valid MagicDNS name"));
  return std::string(trimmed.substr(0, dot));
}

AddressPair PickAddresses(const std::vector<std::string>& entries) {
  AddressPair pair;
  for (const std::string& entry : entries) {
    auto addr = netip::ParseAddr(text::TrimSpace(entry));
    if (!addr) continue;
    if (addr->Is4()) {
      if (!pair.ipv4) pair.ipv4 = *addr;
    } else if (!addr->Is4In6()) {
      if (!pair.ipv6) pair.ipv6 = *addr;
    }
  }
  return pair;
}

errs::Result<node::Node> NormalizeDevice(const RemoteDevice& device) {
  auto label = MagicDNSLabel(device.name);
  if (!label) return errs::Fail(label.error());
  node::Node n;
  n.external_id = device.id;
  n.hostname = *label;
  n.display_name = device.name;
  n.online = device.connected_to_control;
  n.tags = device.tags;
  AddressPair addresses = PickAddresses(device.addresses);
  n.ipv4 = addresses.ipv4;
  n.ipv6 = addresses.ipv6;
  if (!device.last_seen.empty()) {
    if (auto seen = detail_tailscale_devices::ParseSeenTime(device.last_seen)) n.last_seen = *seen;
  }
  n = node::Normalize(n);
  if (auto st = node::Validate(n); !st) return errs::Fail(st.error());
  return n;
}

errs::Result<LocalStatus> DecodeLocalStatus(std::string_view output) {
  auto parsed = jsonx::Parse(output);
  if (!parsed) return errs::Fail(parsed.error());
  const jsonx::Json& doc = *parsed;
  LocalStatus status;
  if (doc.is_null()) return status;
  jsonx::Reader r(doc, "localStatusResponse");
  r.String("BackendState", status.backend_state).String("MagicDNSSuffix", status.magic_dns_suffix);
  if (!r) return errs::Fail(r.Err());
  if (const jsonx::Json* self = jsonx::Member(doc, "Self"); self != nullptr && !self->is_null()) {
    LocalPeerStatus peer;
    if (auto st = detail_tailscale_devices::ReadPeer(*self, peer); !st) {
      return errs::Fail(errs::Wrap(st.error(), "Self"));
    }
    status.self = std::move(peer);
  }
  if (const jsonx::Json* peers = jsonx::Member(doc, "Peer"); peers != nullptr && !peers->is_null()) {
    if (!peers->is_object()) {
      return errs::Fail(errs::Newf("json: cannot unmarshal {} into field Peer",
                                   jsonx::TypeName(*peers)));
    }
    for (auto it = peers->begin(); it != peers->end(); ++it) {
      if (it.value().is_null()) continue;
      LocalPeerStatus peer;
      if (auto st = detail_tailscale_devices::ReadPeer(it.value(), peer); !st) {
        return errs::Fail(errs::Wrap(st.error(), "Peer"));
      }
      status.peers.push_back(std::move(peer));
    }
  }
  return status;
}

bool IsMullvadExitNode(const LocalPeerStatus& peer) {
  const std::string dns = text::ToLower(
      detail_tailscale_devices::TrimOneTrailingDot(text::TrimSpace(peer.dns_name)));
  if (dns.size() >= kMullvadExitNodeSuffix.size() && text::HasSuffix(dns, kMullvadExitNodeSuffix)) {
    return true;
  }
  for (const std::string& tag : peer.tags) {
    if (text::EqualFold(text::TrimSpace(tag), kMullvadExitNodeTag)) return true;
  }
  return false;
}

errs::Result<std::string> SanitizeDNSLabel(std::string_view input) {
  const std::string lowered = text::ToLower(text::TrimSpace(input));
  if (lowered.empty()) return errs::Fail(errs::New("empty hostname"));
  std::string out;
  out.reserve(lowered.size());
  size_t pos = 0;
  while (pos < lowered.size()) {
    auto rune = text::DecodeRune(lowered, pos);
    const size_t size = rune ? rune->size : 1;
    const char32_t value = rune ? rune->value : U'\uFFFD';
    pos += size;
    if ((value >= U'a' && value <= U'z') || (value >= U'0' && value <= U'9')) {
      out.push_back(static_cast<char>(value));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  std::string label(detail_tailscale_devices::TrimHyphens(out));
  if (label.size() >= 64) {
    label.resize(63);
    while (!label.empty() && label.back() == '-') label.pop_back();
  }
  if (label.empty()) return errs::Fail(errs::New("hostname contains no valid DNS characters"));
  return label;
}

errs::Result<std::string> PeerHostname(const LocalPeerStatus& peer) {
  const std::string_view dns = text::TrimSpace(peer.dns_name);
  if (!dns.empty()) {
    if (auto label = MagicDNSLabel(dns); label && !label->empty()) return SanitizeDNSLabel(*label);
  }
  return SanitizeDNSLabel(peer.host_name);
}

errs::Result<node::Node> NormalizeLocalPeer(const LocalPeerStatus& peer) {
  auto label = PeerHostname(peer);
  if (!label) return errs::Fail(label.error());
  node::Node n;
  n.external_id = peer.node_id > 0 ? std::to_string(peer.node_id)
                                   : std::string(text::TrimSpace(peer.id));
  if (n.external_id.empty()) return errs::Fail(errs::New("tailscale local peer has no ID"));
  std::string display(
      detail_tailscale_devices::TrimOneTrailingDot(text::TrimSpace(peer.dns_name)));
  if (display.empty()) display = std::string(text::TrimSpace(peer.host_name));
  if (display.empty()) display = *label;
  n.hostname = *label;
  n.display_name = std::move(display);
  n.online = peer.online;
  n.tags = peer.tags;
  AddressPair addresses = PickAddresses(peer.tailscale_ips);
  n.ipv4 = addresses.ipv4;
  n.ipv6 = addresses.ipv6;
  if (auto seen = detail_tailscale_devices::ParseSeenTime(peer.last_seen)) {
    const auto day = std::chrono::floor<std::chrono::days>(*seen);
    if (std::chrono::year_month_day(day).year() >= std::chrono::year(1972)) n.last_seen = *seen;
  }
  n = node::Normalize(n);
  if (auto st = node::Validate(n); !st) return errs::Fail(st.error());
  return n;
}

std::vector<node::Node> ExtractNodesFromLocalStatus(const LocalStatus& status) {
  std::vector<const LocalPeerStatus*> candidates;
  LocalPeerStatus self;
  if (status.self) {
    self = *status.self;
    self.online = true;
    candidates.push_back(&self);
  }
  for (const LocalPeerStatus& peer : status.peers) candidates.push_back(&peer);

  std::vector<node::Node> out;
  std::set<std::string, std::less<>> seen;
  for (const LocalPeerStatus* peer : candidates) {
    if (!IsTailnetDevice(*peer)) continue;
    auto converted = NormalizeLocalPeer(*peer);
    if (!converted) continue;
    if (!seen.insert(converted->external_id).second) continue;
    out.push_back(std::move(*converted));
  }
  return out;
}

bool IsTailnetDevice(const LocalPeerStatus& peer) {
  return !peer.sharee_node && !IsMullvadExitNode(peer);
}

size_t CountLocalCandidates(const LocalStatus& status) {
  size_t count = 0;
  if (status.self && IsTailnetDevice(*status.self)) ++count;
  for (const LocalPeerStatus& peer : status.peers) {
    if (IsTailnetDevice(peer)) ++count;
  }
  return count;
}

}  // namespace source::tailscale
