// What the API knows about free zones (zones of "tamrik_free" providers):
// the cached record quota and target-IP policy per zone, the hub's policy,
// the count of records the local configuration places in a zone, and the
// two guards the DDNS-record and node-publication routes call before a
// binding is created or enabled in a free zone.
//
// The caches live in application_metadata ("free_zone_quotas",
// "hub_client_policy"); every write runs under the handler's notice lock.
// Without a database the loads give nothing, the saves do nothing and the
// guards allow.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace api {

// Target-IP policy words.
inline constexpr std::string_view kPolicyAll = "all";
inline constexpr std::string_view kPolicyPublic = "public";
inline constexpr std::string_view kPolicyPrivateTailscale = "private_tailscale";

// application_metadata keys of the caches.
inline constexpr std::string_view kFreeZoneQuotasKey = "free_zone_quotas";
inline constexpr std::string_view kHubPolicyKey = "hub_client_policy";

// One owner of records ("ddns_record" or "node_publication" and its ID).
struct OwnerKey {
  std::string kind;
  std::string id;
};

// The cached quota of one free zone.
struct CachedZoneQuota {
  int64_t max_records = 0;        // "max_records"; below 1 counts as 20
  std::string status;             // "status", left out when empty
  std::string target_ip_policy;   // "target_ip_policy", left out when empty
  std::string updated_at;         // "updated_at", RFC 3339 to the second
};

// The policy word of a text (trimmed, any case), or empty.
std::string NormalizeTargetIPPolicy(std::string_view policy);

// The quota to use for a cached maximum: below 1 gives 20.
int64_t EffectiveQuota(int64_t max_records);

// Zone ID to cached quota; empty when nothing valid is stored.
std::map<std::string, CachedZoneQuota> LoadCachedZoneQuotas(const Server& s, const ctx::Context& c);
// Stores the zone's quota (status "active" when empty); the zone keeps its
// cached policy unless policy normalises to a word. Ignored without a
// database, for a blank zone or a maximum below 1.
void SaveCachedZoneQuota(const Server& s, const ctx::Context& c, std::string_view zone_id,
                         int64_t max_records, std::string_view status,
                         std::optional<std::string_view> policy);
// Stores what the hub told of the zone on top of its cached entry as it is
// when the entry is written, so an answer that carries no maximum or
// status leaves the stored one (another path may have stored it while this
// one waited for the hub). A new entry takes 20 and "active" for what is
// missing. The entry counts as fresh again only when a maximum or a
// status is given. Ignored like SaveCachedZoneQuota.
void UpdateCachedZoneQuota(const Server& s, const ctx::Context& c, std::string_view zone_id,
                           std::optional<int64_t> max_records, std::optional<std::string_view> status,
                           std::optional<std::string_view> policy);
// The stored hub policy, normalised; "all" when none.
std::string LoadCachedHubTargetIPPolicy(const Server& s, const ctx::Context& c);
// Stores the hub policy and applies it to every cached zone. Ignored for a
// text that is no policy word.
void SaveCachedHubTargetIPPolicy(const Server& s, const ctx::Context& c, std::string_view policy);

// Records a publication of record_type needs for a node with these
// addresses: 1 for "A" or "AAAA", else one per non-blank address (at
// least 1).
int64_t EstimateRecordsForNode(std::string_view record_type, std::string_view ipv4,
                               std::string_view ipv6);
// The records the enabled, unretired publications and DDNS records of the
// zone place there, leaving out one owner.
int64_t CountLocalDesiredRecords(const Server& s, const ctx::Context& c, std::string_view zone_id,
                                 const std::optional<OwnerKey>& exclude);

// Before a binding that needs `needed` records is created or enabled in
// the zone: allowed, or a "conflict" error naming the quota (or a lease
// that is suspended or no longer valid). exclude leaves the changed owner
// out of the count. The cached quota and lease status are trusted for 15
// seconds; older ones are refreshed from the hub.
errs::Status CheckLocalFreeZoneQuota(const Server& s, const Request& r, std::string_view zone_id,
                                     const std::optional<OwnerKey>& exclude, int64_t needed);
// Before a binding is created or enabled in the zone: allowed, or a
// "validation" error when the zone's target-IP policy refuses it. DDNS
// records publish the public WAN address (true); node publications do not.
errs::Status CheckLocalFreeZoneIPPolicy(const Server& s, const Request& r, std::string_view zone_id,
                                        bool public_wan_address);

// Metadata documents (shared by the notices and the caches).
namespace metadata {
// The stored value, nullopt when missing or unreadable.
std::optional<std::string> Read(const Server& s, const ctx::Context& c, std::string_view key);
// Inserts or replaces the value with updated_at now.
errs::Status Write(const Server& s, const ctx::Context& c, std::string_view key,
                   std::string_view value);
errs::Status Delete(const Server& s, const ctx::Context& c, std::string_view key);
}  // namespace metadata

}  // namespace api
