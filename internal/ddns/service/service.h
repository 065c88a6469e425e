// The DDNS record service: checks and stores the records that follow the
// public WAN address of a WAN-address source, presents them with their
// source's current address and the state of their managed provider records,
// and contributes to each reconciliation the record with the current address
// or a hold that leaves the provider's record alone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/dnsrecord/desired.h"
#include "internal/errs/errs.h"
#include "internal/ident/ident.h"
#include "internal/provider/provider.h"
#include "internal/reconcile/factory.h"
#include "internal/repository/ddns_record_store.h"
#include "internal/repository/managed_record_store.h"
#include "internal/repository/public_address_snapshot_store.h"
#include "internal/repository/source_store.h"
#include "internal/repository/zone_store.h"
#include "internal/timeutil/timeutil.h"

namespace ddns::service {

// The hold reasons, in the order the contributor tests for them.
inline constexpr std::string_view kHoldRecordDisabled = "DDNS record is disabled";
inline constexpr std::string_view kHoldSourceUnavailable = "DDNS source is unavailable";
inline constexpr std::string_view kHoldSourceDisabled = "DDNS source is disabled";
inline constexpr std::string_view kHoldSourceConfigInvalid = "DDNS source config is invalid";
inline constexpr std::string_view kHoldFamilyDisabled = "DDNS source address family is disabled";
inline constexpr std::string_view kHoldNoSnapshot = "DDNS source has no complete public address snapshot";
inline constexpr std::string_view kHoldSnapshotFamilyMissing =
    "DDNS snapshot does not contain the required address family";

// The view statuses.
inline constexpr std::string_view kStatusRetired = "retired";
inline constexpr std::string_view kStatusSafeDelete = "safe_delete";
inline constexpr std::string_view kStatusEnabled = "enabled";
inline constexpr std::string_view kStatusDisabled = "disabled";

// Builds the adapter of a DNS provider account, a fresh one per call; the
// one adapter factory interface of the system. Only adoption uses it.
using ProviderFactory = reconcile::ProviderFactory;

// What a new record is made of; filled by the API from its request.
struct CreateInput {
  std::string source_id;
  std::string zone_id;
  std::string record_name;  // a bare label is completed with the zone's record base
  std::string record_type;  // "A" or "AAAA", any case
  int64_t ttl = 0;          // 0 takes the zone's default TTL
  bool enabled = false;
};

// A partial change: absent fields keep their stored values. Source and
// zone of a record never change.
struct UpdateInput {
  std::optional<std::string> record_name{};
  std::optional<std::string> record_type{};
  std::optional<int64_t> ttl{};
  std::optional<bool> enabled{};

  // Whether no field is present.
  bool Empty() const;
};

// One record as the API answers it. Keys commented "omitted when empty"
// are left out when their value is empty or unset; unset times of the
// others are null.
struct View {
  std::string id;           // "id"
  std::string source_id;    // "source_id"
  std::string source_name;  // "source_name"
  std::string zone_id;      // "zone_id"
  std::string zone_name;    // "zone_name"
  std::string provider_id;  // "provider_id"
  std::string record_name;  // "record_name"
  std::string record_type;  // "record_type"
  int64_t ttl = 0;          // "ttl"
  bool enabled = false;     // "enabled": false whenever retired
  std::optional<timeutil::Time> retired_at{};    // "retired_at"
  std::string current_ipv4;                    // "current_ipv4", omitted when empty
  std::string current_ipv6;                    // "current_ipv6", omitted when empty
  std::string current_ip;                      // "current_ip", omitted when empty
  std::optional<timeutil::Time> last_sync_at{};  // "last_sync_at", omitted when unset
  std::string last_sync_status;                // "last_sync_status", omitted when empty
  std::string last_error;                      // "last_error", omitted when empty
  std::optional<timeutil::Time> last_read_at{};  // "last_read_at", omitted when unset
  std::string read_status;                     // "read_status", omitted when empty
  std::string read_error;                      // "read_error", omitted when empty
  bool managed = false;                        // "managed"
  bool safe_delete = false;                    // "safe_delete"
  std::optional<timeutil::Time> stale_at{};            // "stale_at"
  std::optional<timeutil::Time> pending_delete_at{};   // "pending_delete_at"
  std::optional<timeutil::Time> delete_eligible_at{};  // "delete_eligible_at"
  std::string status;                                // "status"
  timeutil::Time created_at{};                       // "created_at"
  timeutil::Time updated_at{};                       // "updated_at"

  friend bool operator==(const View&, const View&) = default;
};
void to_json(nlohmann::ordered_json& j, const View& view);
void to_json(nlohmann::json& j, const View& view);

class Manager;
// Refuses a missing store with "DDNS manager dependencies must not be nil".
// The clock is the system clock, IDs come from the secure random source.
errs::Result<std::shared_ptr<Manager>> NewManager(
    std::shared_ptr<const repository::DDNSRecordStore> records,
    std::shared_ptr<const repository::PublicAddressSnapshotStore> snapshots,
    std::shared_ptr<const repository::SourceStore> sources, std::shared_ptr<const repository::ZoneStore> zones);

// Holds no lock and no state beyond its dependencies: every call reads the
// database afresh. A change reads the record and what it refers to, checks
// and writes it in one transaction.
class Manager {
 public:
  // Checks the new record (source, its configuration, zone, name, type,
  // family, TTL), stores it and answers it as read back.
  errs::Result<View> Create(const ctx::Context& c, const CreateInput& input) const;
  errs::Result<View> Get(const ctx::Context& c, std::string_view id) const;
  // Every record ordered by record name, record type, then ID; the
  // sources, zones, snapshots and managed records they refer to are read
  // one query per table.
  errs::Result<std::vector<View>> List(const ctx::Context& c) const;
  // Applies the present fields, checks the result like Create and stores
  // it; a retired record is refused.
  errs::Result<View> Update(const ctx::Context& c, std::string_view id, const UpdateInput& input) const;
  // Deletes the record row only; its managed records are the caller's.
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;
  // For every live record in an enabled zone: the record with its source's
  // current address, or a hold with the reason it cannot be published.
  // Records in a zone that does not exist or is disabled are skipped; any
  // other failure to read a zone or a snapshot fails the whole build. The
  // zones, sources and snapshots are read one query per table.
  errs::Result<dnsrecord::Contributions> BuildDesiredRecords(const ctx::Context& c) const;
  errs::Status Retire(const ctx::Context& c, std::string_view id) const;
  // Makes the record live again (retirement cleared, enabled) after the
  // same check as Update.
  errs::Result<View> Restore(const ctx::Context& c, std::string_view id) const;
  // Takes over the one provider record with the record's name and type as
  // a managed record of it; the provider is only listed, not changed.
  errs::Status Adopt(const ctx::Context& c, std::string_view id) const;

  void SetAdoptionDependencies(std::shared_ptr<ProviderFactory> providers,
                               std::shared_ptr<const repository::ManagedRecordStore> managed) {
    providers_ = std::move(providers);
    managed_ = std::move(managed);
  }
  // The grace period after which a stale managed record may be deleted;
  // shown in the views only.
  void SetSafeDeleteGrace(timeutil::Duration grace) { grace_ = grace; }
  // Replace the clock and the random source (tests); null restores the
  // system clock or the secure source.
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }

 private:
  friend errs::Result<std::shared_ptr<Manager>> NewManager(
      std::shared_ptr<const repository::DDNSRecordStore> records,
      std::shared_ptr<const repository::PublicAddressSnapshotStore> snapshots,
      std::shared_ptr<const repository::SourceStore> sources, std::shared_ptr<const repository::ZoneStore> zones);
  Manager(std::shared_ptr<const repository::DDNSRecordStore> records,
          std::shared_ptr<const repository::PublicAddressSnapshotStore> snapshots,
          std::shared_ptr<const repository::SourceStore> sources, std::shared_ptr<const repository::ZoneStore> zones)
      : records_(std::move(records)),
        snapshots_(std::move(snapshots)),
        sources_(std::move(sources)),
        zones_(std::move(zones)) {}

  timeutil::Time currentTime() const;
  errs::Result<std::string> newID() const;
  // The record to store, or the first failure of the check; what it
  // refers to is read on the caller's transaction.
  errs::Result<repository::DDNSRecord> prepare(const ctx::Context& c, database::Tx& tx,
                                               const repository::DDNSRecord& record) const;

  std::shared_ptr<const repository::DDNSRecordStore> records_;
  std::shared_ptr<const repository::PublicAddressSnapshotStore> snapshots_;
  std::shared_ptr<const repository::SourceStore> sources_;
  std::shared_ptr<const repository::ZoneStore> zones_;
  std::shared_ptr<ProviderFactory> providers_;
  std::shared_ptr<const repository::ManagedRecordStore> managed_;
  timeutil::Duration grace_{0};
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<ident::Random> random_;
};

}  // namespace ddns::service
