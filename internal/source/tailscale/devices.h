// Turning what Tailscale reports into nodes: the devices of the API's
// device list and the peers of the local client's status document.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/netip/netip.h"
#include "internal/node/node.h"

namespace source::tailscale {

// One device of the API's device list; only these members are read.
struct RemoteDevice {
  std::string id;                      // "id"
  std::string name;                    // "name", the MagicDNS name
  std::vector<std::string> addresses;  // "addresses"
  bool connected_to_control = false;   // "connectedToControl"
  std::string last_seen;               // "lastSeen", RFC 3339
  std::vector<std::string> tags;       // "tags"
};

// Decodes a device-list reply: a JSON object whose "devices" member is an
// array of device objects (member names matched without regard to case;
// a null device reads as an empty one). Fails when the reply does not
// decode, a member has the wrong type, or "devices" is missing or null.
errs::Result<std::vector<RemoteDevice>> DecodeDeviceList(std::string_view body);

// The host label of a MagicDNS name: blanks trimmed and one trailing dot
// dropped, then the text before the first dot (the whole name when it has
// none), letter case kept. Fails with "tailscale device has no valid name"
// for an empty name and "tailscale device has no valid MagicDNS name" for
// an empty first label.
errs::Result<std::string> MagicDNSLabel(std::string_view name);

// The first IPv4 address and the first IPv6 address that is not
// IPv4-mapped among the entries (each trimmed; unparsable entries and
// IPv4-mapped ones are skipped).
struct AddressPair {
  std::optional<netip::Addr> ipv4;
  std::optional<netip::Addr> ipv6;
};
AddressPair PickAddresses(const std::vector<std::string>& entries);

// A device as a node: host label from its name, the name itself as display
// name, online from "connectedToControl", addresses, tags and the
// last-seen time (when it reads as RFC 3339), normalised and validated.
errs::Result<node::Node> NormalizeDevice(const RemoteDevice& device);

// One peer of the local client's status document.
struct LocalPeerStatus {
  std::string id;                          // "ID"
  int64_t node_id = 0;                     // "NodeID"
  std::string host_name;                   // "HostName"
  std::string dns_name;                    // "DNSName"
  std::vector<std::string> tailscale_ips;  // "TailscaleIPs"
  bool online = false;                     // "Online"
  std::string last_seen;                   // "LastSeen", RFC 3339
  std::vector<std::string> tags;           // "Tags"
  // "ShareeNode": a device of someone the node was shared with, present in
  // the status only because it may connect; no device of this network.
  bool sharee_node = false;
};

// The members of the status document (`tailscale status --json`) that are
// read.
struct LocalStatus {
  std::string backend_state;              // "BackendState"
  std::string magic_dns_suffix;           // "MagicDNSSuffix"
  std::optional<LocalPeerStatus> self;    // "Self"
  std::vector<LocalPeerStatus> peers;     // "Peer" members in document order
};

// Decodes the status document (member names matched without regard to
// case; null peers are left out). Fails on text that is not a JSON object
// or on a member of the wrong type.
errs::Result<LocalStatus> DecodeLocalStatus(std::string_view output);

// The DNS suffix under which the tailnet names the exit nodes of its VPN
// partner Mullvad.
inline constexpr std::string_view kMullvadExitNodeSuffix = ".mullvad.ts.net";
inline constexpr std::string_view kMullvadExitNodeTag = "tag:mullvad-exit-node";

// Whether the peer is an exit node of the VPN partner: its DNS name ends
// with the partner's suffix, or it carries the partner's exit-node tag (in
// any letter case).
bool IsMullvadExitNode(const LocalPeerStatus& peer);

// A DNS label made of a text: lower-cased, every run of characters other
// than a-z and 0-9 turned into one hyphen, no hyphen at either end, at most
// 63 characters. Fails with "empty hostname" or "hostname contains no
// valid DNS characters".
errs::Result<std::string> SanitizeDNSLabel(std::string_view text);

// The host label of a peer: the sanitised first label of its DNS name, or
// of its host name when the DNS name gives none.
errs::Result<std::string> PeerHostname(const LocalPeerStatus& peer);

// A peer as a node: external ID from "NodeID" (when positive) or "ID",
// host label, display name from the DNS name (without its trailing dot) or
// the host name, addresses, tags and the last-seen time (from 1972 on),
// normalised and validated.
errs::Result<node::Node> NormalizeLocalPeer(const LocalPeerStatus& peer);

// Whether a peer is a device of this network: neither an exit node of the
// VPN partner nor a device shared in from someone else.
bool IsTailnetDevice(const LocalPeerStatus& peer);

// The nodes of a status document: the self node first (always online),
// then the peers; peers that are no devices of this network, peers that do
// not convert and repeated external IDs are left out.
std::vector<node::Node> ExtractNodesFromLocalStatus(const LocalStatus& status);

// How many entries of the document are devices of the tailnet (the self
// node and every peer that is a device of this network).
size_t CountLocalCandidates(const LocalStatus& status);

}  // namespace source::tailscale
