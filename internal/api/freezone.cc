/*
 * Decides whether a zone of the free provider type may take more records or an address of a given
 * kind, and keeps what the hub said about each zone in a cache. The cache is one JSON document,
 * keyed by zone ID, in a single row of application_metadata. Both checks first look at the zone's
 * provider type, then use a fresh cache entry, else ask the hub, else fall back on older or
 * default values. Every change to the document loads it, edits it and writes it back whole, so the
 * writers hold the hub state's notice mutex from load to save.
 */
#include "internal/api/freezone.h"

#include <nlohmann/json.hpp>

#include "internal/api/hub.h"
#include "internal/api/settings_attachment.h"
#include "internal/apperror/apperror.h"
#include "internal/database/database.h"
#include "internal/dnsrecord/desired.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/jsonx/jsonx.h"
#include "internal/settings/settings.h"
#include "internal/text/text.h"
#include "internal/timeutil/timeutil.h"

namespace api {
namespace detail_freezone {

std::string NowSeconds() { return timeutil::FormatRFC3339Seconds(std::chrono::system_clock::now()); }

// An empty status or policy is left out; LoadCachedZoneQuotas reads a missing member as unset, so
// the entry survives the round trip.
nlohmann::json QuotaJSON(const CachedZoneQuota& q) {
  nlohmann::ordered_json j;
  j["max_records"] = q.max_records;
  if (!q.status.empty()) j["status"] = q.status;
  if (!q.target_ip_policy.empty()) j["target_ip_policy"] = q.target_ip_policy;
  j["updated_at"] = q.updated_at;
  return nlohmann::json(j);
}

// The caller holds the notice mutex and passes the complete map, because the stored document is
// replaced and a zone missing from the map is lost. A failed write is dropped: the cache can be
// filled again from the hub and must not fail the caller's operation.
void SaveQuotasLocked(const Server& s, const ctx::Context& c,
                      const std::map<std::string, CachedZoneQuota>& quotas) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  for (const auto& [zone, q] : quotas) doc[zone] = QuotaJSON(q);
  std::string text;
  try {
    text = doc.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // a text that cannot be encoded is not written
  }
  (void)metadata::Write(s, c, kFreeZoneQuotasKey, text);
}

// The zone's name and its provider's type; nullopt when the zone is
// missing or the read fails.
std::optional<std::pair<std::string, std::string>> ZoneAndType(const Server& s, const ctx::Context& c,
                                                               std::string_view zone_id) {
  std::string name;
  std::string type;
  // The database pointer is used unchecked, so callers test it first. The inner join means that a
  // zone without a provider row also gives nullopt.
  auto row = s.services().database->QueryRow(
      c,
      "SELECT z.zone_name, p.type FROM dns_zones z JOIN dns_providers p ON p.id = z.provider_id "
      "WHERE z.id = ?",
      {std::string(zone_id)});
  if (!row.Scan(&name, &type)) return std::nullopt;
  return std::make_pair(std::move(name), std::move(type));
}

// How long a cached entry is trusted before the hub is asked again.
constexpr auto kCacheTrust = std::chrono::seconds(15);

// An entry stamped 12:00:00 is fresh at 12:00:14 and stale at 12:00:15. A missing or unreadable
// time counts as stale, which sends the checks to the hub.
bool Fresh(const CachedZoneQuota& q) {
  auto at = timeutil::ParseRFC3339(q.updated_at);
  return at && std::chrono::system_clock::now() - *at < kCacheTrust;
}

// The lease of the zone as its hub reports it now; nullopt when the hub
// cannot be asked or gives no lease.
std::optional<FreeLeaseStatusView> AskHub(const Server& s, const Request& r, std::string_view zone_id) {
  // The settings manager's client comes first, so that the outbound settings of the program apply;
  // the plain client with a 5 second timeout only stands in when there is no manager.
  std::optional<httpclient::Client> client;
  if (auto resolved = ResolveSettingsManager(s, r); resolved && resolved->manager) {
    client = resolved->manager->OutboundClient();
  } else {
    auto transport = httpclient::NewCurlTransport();
    if (!transport) return std::nullopt;
    client.emplace(*transport, std::chrono::seconds(5));
  }
  auto leases = InspectFreeZoneLeases(s, r.context, *client, zone_id, std::nullopt);
  // A hub that could not be read gives no lease.
  if (!leases || leases->empty() || leases->front().status == "unreachable") return std::nullopt;
  // The inspection was asked for this one zone, so the first lease is the one wanted.
  return std::move(leases->front());
}

}  // namespace detail_freezone

namespace dfz = detail_freezone;

namespace metadata {

// No database, an unknown key and a failed read all give nullopt, so a caller cannot tell them
// apart and has to have a default.
std::optional<std::string> Read(const Server& s, const ctx::Context& c, std::string_view key) {
  const auto& db = s.services().database;
  if (!db) return std::nullopt;
  std::string value;
  auto row = db->QueryRow(c, "SELECT value FROM application_metadata WHERE key = ?",
                          {std::string(key)});
  if (!row.Scan(&value)) return std::nullopt;
  return value;
}

// Inserts the key or overwrites its value and time in one statement, so no read is needed
// beforehand. Without a database nothing is stored and the result is still success.
errs::Status Write(const Server& s, const ctx::Context& c, std::string_view key,
                   std::string_view value) {
  const auto& db = s.services().database;
  if (!db) return {};
  auto done = db->Exec(c,
                       "INSERT INTO application_metadata (key, value, updated_at) VALUES (?, ?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value, "
                       "updated_at = excluded.updated_at",
                       {std::string(key), std::string(value),
                        timeutil::FormatRFC3339(std::chrono::system_clock::now())});
  if (!done) return errs::Fail(errs::Wrap(done.error(), "store metadata"));
  return {};
}

// Deleting a key that does not exist succeeds, as does a call without a database.
errs::Status Delete(const Server& s, const ctx::Context& c, std::string_view key) {
  const auto& db = s.services().database;
  if (!db) return {};
  auto done = db->Exec(c, "DELETE FROM application_metadata WHERE key = ?", {std::string(key)});
  if (!done) return errs::Fail(errs::Wrap(done.error(), "delete metadata"));
  return {};
}

}  // namespace metadata

// Blanks around the word and its case do not matter. An unknown word gives the empty string, which
// callers treat as "no policy given" and not as a policy.
std::string NormalizeTargetIPPolicy(std::string_view policy) {
  std::string word = text::AsciiToLower(text::TrimSpace(policy));
  if (word == kPolicyAll || word == kPolicyPublic || word == kPolicyPrivateTailscale) return word;
  return "";
}

// Zero and negative limits mean that none was given, so they become the default and never "no
// records allowed".
int64_t EffectiveQuota(int64_t max_records) {
  return max_records < 1 ? kDefaultFreeZoneQuota : max_records;
}

// Reads all or nothing: one entry of the wrong shape gives an empty map, as if nothing had been
// cached. Missing and null members keep the defaults of CachedZoneQuota, and unknown members are
// ignored, so they vanish at the next save.
std::map<std::string, CachedZoneQuota> LoadCachedZoneQuotas(const Server& s, const ctx::Context& c) {
  std::map<std::string, CachedZoneQuota> out;
  auto text = metadata::Read(s, c, kFreeZoneQuotasKey);
  if (!text) return out;
  auto parsed = jsonx::Parse(*text);
  if (!parsed || !parsed->is_object()) return out;
  const nlohmann::json& doc = *parsed;
  for (const auto& [zone, entry] : doc.items()) {
    if (!entry.is_object()) return {};
    CachedZoneQuota q;
    // Returns false only for a value that is neither null nor a string; a missing member is fine
    // and leaves the target untouched.
    auto read_text = [&](const char* name, std::string& into) {
      auto it = entry.find(name);
      if (it == entry.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      into = it->get<std::string>();
      return true;
    };
    if (auto it = entry.find("max_records"); it != entry.end() && !it->is_null()) {
      // Only integers pass; a number written as 5.0 is a float to the parser and rejects the
      // document.
      if (!it->is_number_integer()) return {};
      q.max_records = it->get<int64_t>();
    }
    if (!read_text("status", q.status) || !read_text("target_ip_policy", q.target_ip_policy) ||
        !read_text("updated_at", q.updated_at)) {
      return {};
    }
    out[zone] = std::move(q);
  }
  return out;
}

// The form for a complete answer, where quota and status are both known; a quota below 1 makes the
// call do nothing.
void SaveCachedZoneQuota(const Server& s, const ctx::Context& c, std::string_view zone_id,
                         int64_t max_records, std::string_view status,
                         std::optional<std::string_view> policy) {
  UpdateCachedZoneQuota(s, c, zone_id, max_records, status, policy);
}

// Changes only the fields that are given; nullopt keeps what is cached. A zone seen for the first
// time gets an entry.
void UpdateCachedZoneQuota(const Server& s, const ctx::Context& c, std::string_view zone_id,
                           std::optional<int64_t> max_records, std::optional<std::string_view> status,
                           std::optional<std::string_view> policy) {
  if (!s.services().database || text::TrimSpace(zone_id).empty()) return;
  // A given quota below 1 discards the whole update, its status and policy included.
  if (max_records && *max_records < 1) return;
  // Taken before the load, since two updates that both read the old document would otherwise
  // overwrite each other's zone.
  std::lock_guard lock(s.services().hub->notice_mutex());
  auto quotas = LoadCachedZoneQuotas(s, c);
  auto [it, added] = quotas.try_emplace(std::string(zone_id));
  CachedZoneQuota& q = it->second;
  if (policy) {
    // An unknown policy word keeps the one cached before.
    if (std::string word = NormalizeTargetIPPolicy(*policy); !word.empty()) q.target_ip_policy = word;
  }
  if (max_records) q.max_records = *max_records;
  // An entry created from a policy or status alone still has no quota, so it is completed with the
  // default here and with the status "active" below.
  if (q.max_records < 1) q.max_records = kDefaultFreeZoneQuota;
  if (status) q.status = std::string(*status);
  if (q.status.empty()) q.status = "active";
  // A new policy alone does not renew the time of an existing entry. Otherwise a quota and status
  // read long ago would count as fresh for another 15 seconds.
  if (added || max_records || status) q.updated_at = dfz::NowSeconds();
  dfz::SaveQuotasLocked(s, c, quotas);
}

// With nothing stored, or an unknown word stored, all addresses are allowed.
std::string LoadCachedHubTargetIPPolicy(const Server& s, const ctx::Context& c) {
  auto text = metadata::Read(s, c, kHubPolicyKey);
  std::string word = text ? NormalizeTargetIPPolicy(*text) : "";
  return word.empty() ? std::string(kPolicyAll) : word;
}

// Stores the hub-wide policy and copies it into every cached zone. CheckLocalFreeZoneIPPolicy
// prefers a zone's own entry, so an old word left there would override the new one. The entries
// keep their times, because their quotas were not read anew.
void SaveCachedHubTargetIPPolicy(const Server& s, const ctx::Context& c, std::string_view policy) {
  std::string word = NormalizeTargetIPPolicy(policy);
  if (!s.services().database || word.empty()) return;
  std::lock_guard lock(s.services().hub->notice_mutex());
  (void)metadata::Write(s, c, kHubPolicyKey, word);
  auto quotas = LoadCachedZoneQuotas(s, c);
  bool changed = false;
  for (auto& [zone, q] : quotas) {
    if (q.target_ip_policy != word) {
      q.target_ip_policy = word;
      changed = true;
    }
  }
  if (changed) dfz::SaveQuotasLocked(s, c, quotas);
}

// Gives the number of records a node will need: always 1 for type A or AAAA, otherwise one per
// address present. A node with both addresses needs 2, one with none still counts as 1.
// CountLocalDesiredRecords applies the same rule in SQL, so the two have to change together.
int64_t EstimateRecordsForNode(std::string_view record_type, std::string_view ipv4,
                               std::string_view ipv6) {
  std::string type = text::AsciiToUpper(text::TrimSpace(record_type));
  if (type == "A" || type == "AAAA") return 1;
  int64_t n = (text::TrimSpace(ipv4).empty() ? 0 : 1) + (text::TrimSpace(ipv6).empty() ? 0 : 1);
  return n == 0 ? 1 : n;
}

// Counts what is configured locally, not what exists at the provider; disabled and retired rows do
// not count. An enabled A publication, an "auto" one whose node has both addresses and one DDNS
// record make 1 + 2 + 1 = 4.
int64_t CountLocalDesiredRecords(const Server& s, const ctx::Context& c, std::string_view zone_id,
                                 const std::optional<OwnerKey>& exclude) {
  const auto& db = s.services().database;
  if (!db || text::TrimSpace(zone_id).empty()) return 0;
  // The owner left out, as the one ID of its kind that is not counted (an
  // empty ID matches no row).
  auto left_out = [&](std::string_view kind) {
    return exclude && exclude->kind == kind ? exclude->id : std::string();
  };
  // One query counts both kinds. A publication of type "A" or "AAAA" needs
  // one record, of type "auto" one per address its node has (at least one;
  // a publication without node counts one); the table's check allows no
  // other type.
  int64_t count = 0;
  // Each "<> ''" comparison yields 0 or 1, so adding the two counts the addresses. The left join
  // keeps publications without a node, and COALESCE turns the sum over no rows into 0, since a
  // NULL would make the whole total NULL.
  auto row = db->QueryRow(
      c,
      "SELECT "
      "(SELECT COALESCE(SUM(CASE WHEN np.record_type IN ('A', 'AAAA') THEN 1 ELSE max(1, "
      "(trim(COALESCE(n.ipv4, ''), ' ' || char(9, 10, 11, 12, 13)) <> '') + "
      "(trim(COALESCE(n.ipv6, ''), ' ' || char(9, 10, 11, 12, 13)) <> '')) END), 0) "
      "FROM node_publications np LEFT JOIN nodes n ON n.id = np.node_id "
      "WHERE np.zone_id = ?1 AND np.enabled = 1 AND np.retired_at IS NULL AND np.id <> ?2) + "
      "(SELECT COUNT(*) FROM ddns_records "
      "WHERE zone_id = ?1 AND enabled = 1 AND retired_at IS NULL AND id <> ?3)",
      {std::string(zone_id), left_out(dnsrecord::kOwnerKindNodePublication),
       left_out(dnsrecord::kOwnerKindDDNSRecord)});
  if (!row.Scan(&count)) return 0;
  return count;
}

// Passes when needed more records fit in the zone's limit, else gives a conflict error. When an
// existing record is changed, exclude names it, so that it is not counted once as stored and again
// in needed.
errs::Status CheckLocalFreeZoneQuota(const Server& s, const Request& r, std::string_view zone_id,
                                     const std::optional<OwnerKey>& exclude, int64_t needed) {
  if (!s.services().database || text::TrimSpace(zone_id).empty()) return {};
  auto zone = dfz::ZoneAndType(s, r.context, zone_id);
  // Only zones of the free provider type have this quota; a zone that cannot be found passes as
  // well.
  if (!zone || zone->second != kFreeProviderType) return {};
  const std::string& name = zone->first;

  // A cached entry is trusted for a short while only: a lease the hub
  // suspended and later restored must not stay blocked. Older entries are
  // refreshed from the hub and used as they are only when it cannot answer.
  int64_t max_records = kDefaultFreeZoneQuota;
  std::string status = "active";
  auto cached = LoadCachedZoneQuotas(s, r.context);
  auto entry = cached.find(std::string(zone_id));
  // An entry without a quota is not used even if it has a status; the hub is asked instead.
  const bool usable = entry != cached.end() && entry->second.max_records > 0;
  if (usable && dfz::Fresh(entry->second)) {
    max_records = entry->second.max_records;
    status = entry->second.status;
  } else if (auto lease = dfz::AskHub(s, r, zone_id)) {
    max_records = EffectiveQuota(lease->max_records);
    status = lease->status;
    // Storing the answer lets further checks within the next 15 seconds do without the hub.
    SaveCachedZoneQuota(s, r.context, zone_id, max_records, status,
                        std::string_view(lease->target_ip_policy));
  } else if (usable) {
    max_records = entry->second.max_records;
    status = entry->second.status;
  }
  auto refuse = [](std::string message) {
    return errs::Fail(apperror::New(apperror::kConflict, errs::New(std::move(message))));
  };
  // The status is judged before the count, so a suspended zone is refused even when it has room
  // left.
  if (status == "suspended" || status == "root_disabled") {
    return refuse(fmt::format("免费子域名 {} 已被服务端停用，无法新增或启用解析记录", name));
  }
  if (status == "invalid_token") {
    return refuse(fmt::format("免费子域名 {} 访问凭证已失效，无法新增或启用解析记录", name));
  }
  const int64_t current = CountLocalDesiredRecords(s, r.context, zone_id, exclude);
  const int64_t limit = EffectiveQuota(max_records);
  // With a limit of 5 and 4 records in use, needed = 1 passes, while needed = 2 gives 6 and is
  // refused below with the detailed message. At 5 in use the shorter "limit reached" message
  // applies, whatever is needed.
  if (current + needed <= limit) return {};
  if (current >= limit) {
    return refuse(fmt::format("已达到免费子域名 {} 的解析记录数量上限（{} / {} 条），无法继续添加", name,
                              current, limit));
  }
  std::string suffix;
  // More than one record means a node with both address types, so the message also suggests
  // publishing only A or only AAAA.
  if (needed > 1) {
    suffix = fmt::format("（该双栈设备需占用 A+AAAA 共 {} 条记录，可在解析设置中改为「仅 A」或「仅 AAAA」）",
                         needed);
  }
  return refuse(fmt::format("超出免费子域名 {} 的解析记录数量上限（当前已配置 {} / {} 条，本次需占用 {} 条）{}",
                            name, current, limit, needed, suffix));
}

// Checks the kind of address against the zone's policy: true stands for a public DDNS address,
// false for a Tailscale node. A refusal is a validation error, not the conflict of the quota
// check.
errs::Status CheckLocalFreeZoneIPPolicy(const Server& s, const Request& r, std::string_view zone_id,
                                        bool public_wan_address) {
  if (!s.services().database || text::TrimSpace(zone_id).empty()) return {};
  auto zone = dfz::ZoneAndType(s, r.context, zone_id);
  if (!zone || zone->second != kFreeProviderType) return {};
  const std::string& name = zone->first;

  std::string policy;
  bool fresh = false;
  auto cached = LoadCachedZoneQuotas(s, r.context);
  if (auto it = cached.find(std::string(zone_id)); it != cached.end()) {
    policy = NormalizeTargetIPPolicy(it->second.target_ip_policy);
    // An entry without a valid policy is never fresh here, however new it is, so the hub is asked
    // for the missing word.
    fresh = !policy.empty() && dfz::Fresh(it->second);
  }
  if (!fresh) {
    if (auto lease = dfz::AskHub(s, r, zone_id)) {
      // A lease without a known policy leaves the older cached word in force.
      if (std::string word = NormalizeTargetIPPolicy(lease->target_ip_policy); !word.empty()) {
        policy = word;
      }
    }
  }
  // The hub-wide policy is the last resort and is never empty, so the comparisons below have a
  // known word.
  if (policy.empty()) policy = LoadCachedHubTargetIPPolicy(s, r.context);
  auto refuse = [](std::string message) {
    return errs::Fail(apperror::New(apperror::kValidation, errs::New(std::move(message))));
  };
  if (public_wan_address && policy == kPolicyPrivateTailscale) {
    return refuse(fmt::format("免费子域名 {} 当前仅允许解析私网或 Tailscale 地址，不支持公网 DDNS", name));
  }
  if (!public_wan_address && policy == kPolicyPublic) {
    return refuse(
        fmt::format("免费子域名 {} 当前仅允许解析公共互联网 IP 地址，不支持绑定 Tailscale 内网节点", name));
  }
  return {};
}

}  // namespace api
