// Node: one device reported by a network source (a Tailscale device), as the
// source adapters deliver it and the node store keeps it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/netip/netip.h"
#include "internal/timeutil/timeutil.h"

namespace node {

struct Node {
  // The device's identifier within its source; required.
  std::string external_id;
  // The host name as the source reports it, only trimmed; it becomes a DNS
  // label when an automatic record name is built.
  std::string hostname;
  // The name shown to users.
  std::string display_name;
  // Absent when the source gives no address of the family.
  std::optional<netip::Addr> ipv4;
  std::optional<netip::Addr> ipv6;
  // Whether the source reports the device as connected.
  bool online = false;
  // Trimmed, without empty entries or duplicates, sorted by bytes.
  std::vector<std::string> tags;
  // When the source last saw the device.
  timeutil::Time last_seen{};

  friend bool operator==(const Node&, const Node&) = default;
};

// A cleaned copy: texts trimmed (case kept), IPv4-mapped IPv6 addresses in
// either address field turned into plain IPv4, tags normalised.
Node Normalize(const Node& node);

// The first broken rule: an external ID, an IPv4 field holding IPv4 and an
// IPv6 field holding IPv6 that is not IPv4-mapped. Names and tags are not
// examined.
errs::Status Validate(const Node& node);

}  // namespace node
