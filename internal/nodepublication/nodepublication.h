// Node publications: one inventory device published into one DNS zone under
// an automatic or a custom name, or not at all; and Build, which turns
// devices, publications and zones into desired address records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dnsrecord/desired.h"
#include "internal/dnszone/dnszone.h"
#include "internal/errs/errs.h"
#include "internal/netip/netip.h"
#include "internal/timeutil/timeutil.h"

namespace nodepublication {

// How the record name is chosen.
using Mode = std::string;
// The name is built from the device's host name.
inline constexpr std::string_view kModeAutomatic = "automatic";
// The stored record name is used.
inline constexpr std::string_view kModeCustom = "custom";
// No record is published; a record name may be kept for later.
inline constexpr std::string_view kModeDisabled = "disabled";

// Record type wanting both families, each when the device has an address.
inline constexpr std::string_view kRecordTypeAuto = "auto";

inline constexpr int64_t kMaxTTL = 2147483647;

struct NodePublication {
  std::string id;
  std::string node_id;  // the inventory node it publishes
  std::string zone_id;  // the zone it publishes into
  Mode mode;
  // The custom name (a full DNS name inside the zone's record base); empty
  // for "automatic"; optional for "disabled".
  std::string record_name;
  std::string record_type;  // "A", "AAAA" or "auto"
  int64_t ttl = 0;          // 0 takes the zone's default TTL
  bool enabled = false;
  // Set when the publication was retired; a retired publication produces no
  // records.
  std::optional<timeutil::Time> retired_at;
  timeutil::Time created_at{};
  timeutil::Time updated_at{};

  friend bool operator==(const NodePublication&, const NodePublication&) = default;
};

// The reduced device Build works on.
struct Node {
  std::string id;  // the inventory node's identifier
  std::string hostname;
  std::optional<netip::Addr> ipv4;
  std::optional<netip::Addr> ipv6;

  friend bool operator==(const Node&, const Node&) = default;
};

// A cleaned copy: IDs and record name trimmed, mode lower-cased, record type
// in its canonical spelling ("A", "AAAA", "auto"; empty means "A"; anything
// else in capitals), a given record name normalised as a DNS name.
errs::Result<NodePublication> Normalize(const NodePublication& publication);

// The first broken rule: IDs, TTL range, record type, then the record name
// as the mode requires.
errs::Status Validate(const NodePublication& publication);

// A custom record name must equal the zone's record base or end in "." and
// the record base. Other modes always pass.
errs::Status ValidateForZone(const NodePublication& publication, const dnszone::Zone& zone);

// The name to publish under: built from the host name for "automatic",
// the stored name (inside the zone) for "custom", the stored name as it is
// for any other mode.
errs::Result<std::string> RecordName(const NodePublication& publication, const Node& node,
                                     const dnszone::Zone& zone);

// Desired A/AAAA records of every publishable publication, ordered by
// publication ID, "A" before "AAAA". Malformed nodes, zones or publications
// fail the whole build; publications that merely cannot be published
// (disabled, retired, orphaned, disabled zone, no usable name) are skipped.
// Holds are always empty.
errs::Result<dnsrecord::Contributions> Build(const std::vector<Node>& nodes,
                                             const std::vector<NodePublication>& publications,
                                             const std::vector<dnszone::Zone>& zones);

}  // namespace nodepublication
