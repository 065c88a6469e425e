// Desired record state: the address records the system wants, who wants
// them, records to be left alone in a run, and the merge of every
// contributor's wishes into one sorted state with its name collisions.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/errs/errs.h"

namespace dnsrecord {

// Owner kinds: who wants a record.
inline constexpr std::string_view kOwnerKindNodePublication = "node_publication";
inline constexpr std::string_view kOwnerKindDDNSRecord = "ddns_record";

// The address record types the system publishes.
inline constexpr std::string_view kRecordTypeA = "A";
inline constexpr std::string_view kRecordTypeAAAA = "AAAA";

// The code of every name collision.
inline constexpr std::string_view kConflictCodeDuplicateDNSName = "duplicate_dns_name";

using OwnerKind = std::string;

// Who wants a record. Two references are the same owner when both fields
// are equal; they order by kind, then ID (bytes).
struct OwnerRef {
  OwnerKind kind;  // JSON "kind"
  std::string id;  // JSON "id"

  friend bool operator==(const OwnerRef&, const OwnerRef&) = default;
  friend std::strong_ordering operator<=>(const OwnerRef&, const OwnerRef&) = default;
};

// An owner and a record type: one owner has at most one record per type and
// zone, so the engine pairs desired, held and actual records under it.
struct OwnerSlot {
  OwnerRef owner;
  std::string type;

  friend bool operator==(const OwnerSlot&, const OwnerSlot&) = default;
  friend std::strong_ordering operator<=>(const OwnerSlot&, const OwnerSlot&) = default;
};

struct OwnerSlotHash {
  size_t operator()(const OwnerSlot& slot) const;
};

// One wanted record.
struct DesiredRecord {
  OwnerRef owner;
  std::string provider_id;
  std::string zone_id;
  std::string name;   // fully qualified, normalised
  std::string type;   // "A" or "AAAA"
  std::string value;  // the address text
  int64_t ttl = 0;    // seconds; 0 leaves the choice to the provider

  friend bool operator==(const DesiredRecord&, const DesiredRecord&) = default;
};

// A record the owner wants left untouched in this run; the engine plans a
// no-op with the reason for the owner's record of that type in that zone.
struct Hold {
  OwnerRef owner;
  std::string zone_id;
  std::string type;
  std::string name;
  std::string reason;  // a short English sentence, e.g. "DDNS source is unavailable"

  friend bool operator==(const Hold&, const Hold&) = default;
};

// What one contributor returns.
struct Contributions {
  std::vector<DesiredRecord> records;
  std::vector<Hold> holds;
};

// A record name and type that more than one owner wants in one zone of one
// provider.
struct Conflict {
  std::string code;         // JSON "code": always "duplicate_dns_name"
  std::string provider_id;  // JSON "provider_id"
  std::string zone_id;      // JSON "zone_id"
  std::string name;         // JSON "name"
  std::string type;         // JSON "type"
  std::vector<OwnerRef> owners;  // JSON "owners": distinct, sorted by kind, then ID

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// The merged wishes of every contributor.
struct DesiredState {
  std::vector<DesiredRecord> records;
  std::vector<Hold> holds;
  std::vector<Conflict> conflicts;
};

// "DNS owner ID is required" (checked first) or "unsupported DNS owner kind
// %q".
errs::Status Validate(const OwnerRef& owner);

// Orders owners by kind, then ID.
bool OwnerLess(const OwnerRef& a, const OwnerRef& b);
// Orders records by provider ID, zone ID, name, type, value, owner kind and
// owner ID; the TTL is not compared.
bool DesiredLess(const DesiredRecord& a, const DesiredRecord& b);
// Orders holds by zone ID, name, owner kind and owner ID.
bool HoldLess(const Hold& a, const Hold& b);
// Orders conflicts by provider ID, zone ID, name and type.
bool ConflictLess(const Conflict& a, const Conflict& b);

// Merges the contributions, in the given order, into one state: checks every
// record and hold (the first broken one ends the merge with an error and an
// empty state), reports every provider/zone/name/type that more than one
// owner wants as a conflict and drops all records of it, keeps every hold,
// and sorts the three lists. Elements equal under their order keep their
// input order. The contributions are taken by value: hand them over with
// std::move to spare copying every record.
errs::Result<DesiredState> Aggregate(std::vector<Contributions> contributions);

// JSON forms: {"kind","id"} and {"code","provider_id","zone_id","name",
// "type","owners"}.
nlohmann::ordered_json ToJson(const OwnerRef& owner);
nlohmann::ordered_json ToJson(const Conflict& conflict);
// Lenient reading (see jsonx); a member of the wrong type fails the read.
errs::Result<OwnerRef> OwnerRefFromJson(const nlohmann::json& j);
errs::Result<Conflict> ConflictFromJson(const nlohmann::json& j);

}  // namespace dnsrecord
