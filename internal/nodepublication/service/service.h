// The node publication service: checks and stores publications of inventory
// nodes into DNS zones, presents them with the state of their managed
// provider records, and contributes the address records they want to each
// reconciliation.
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
#include "internal/nodepublication/nodepublication.h"
#include "internal/repository/node_publication_store.h"
#include "internal/repository/node_store.h"
#include "internal/repository/zone_store.h"
#include "internal/timeutil/timeutil.h"

namespace nodepublication::service {

// What a new publication is made of; filled by the API from its request.
struct CreateInput {
  std::string node_id;
  std::string zone_id;
  Mode mode;                // "automatic", "custom" or "disabled"
  std::string record_name;  // the custom name; a bare label is completed with the zone's record base
  std::string record_type;  // "A" (also when empty), "AAAA" or "auto"
  int64_t ttl = 0;          // 0 takes the zone's default TTL
  bool enabled = false;
};

// A partial change: absent fields keep their stored values. Node and zone
// of a publication never change.
struct UpdateInput {
  std::optional<std::string> mode{};
  std::optional<std::string> record_name{};
  std::optional<std::string> record_type{};
  std::optional<int64_t> ttl{};
  std::optional<bool> enabled{};

  // Whether no field is present.
  bool Empty() const;
};

// One publication as the API answers it.
struct View {
  std::string id;           // "id"
  std::string node_id;      // "node_id"
  std::string zone_id;      // "zone_id"
  std::string mode;         // "mode"
  std::string record_name;  // "record_name": empty for automatic publications
  std::string record_type;  // "record_type"
  int64_t ttl = 0;          // "ttl"
  bool enabled = false;     // "enabled": false whenever retired
  std::optional<timeutil::Time> retired_at{};  // "retired_at", null when unset
  bool managed = false;                      // "managed"
  bool safe_delete = false;                  // "safe_delete"
  std::optional<timeutil::Time> stale_at{};            // "stale_at"
  std::optional<timeutil::Time> pending_delete_at{};   // "pending_delete_at"
  std::optional<timeutil::Time> delete_eligible_at{};  // "delete_eligible_at"
  timeutil::Time created_at{};                       // "created_at"
  timeutil::Time updated_at{};                       // "updated_at"

  friend bool operator==(const View&, const View&) = default;
};
// Every key is always written; unset times are null.
void to_json(nlohmann::ordered_json& j, const View& view);
void to_json(nlohmann::json& j, const View& view);

class Manager;
// Refuses a missing store with "node publication manager dependencies must
// not be nil". The clock is the system clock, IDs come from the secure
// random source.
errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const repository::NodeStore> nodes,
                                                  std::shared_ptr<const repository::NodePublicationStore> publications,
                                                  std::shared_ptr<const repository::ZoneStore> zones);

// Holds no lock and no state beyond its dependencies: every call reads the
// database afresh. Check and write are separate statements.
class Manager {
 public:
  // Checks the new publication (normalisation, rules, node and zone, record
  // base, name collisions) and stores it; answers the checked publication.
  errs::Result<View> Create(const ctx::Context& c, const CreateInput& input) const;
  errs::Result<View> Get(const ctx::Context& c, std::string_view id) const;
  // Every publication ordered by node ID, zone ID, then ID.
  errs::Result<std::vector<View>> List(const ctx::Context& c) const;
  // Applies the present fields, checks the result like Create and stores
  // it; a retired publication is refused.
  errs::Result<View> Update(const ctx::Context& c, std::string_view id, const UpdateInput& input) const;
  // Deletes the publication row only; its managed records are the caller's.
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;
  // The A and AAAA records the live publications of active nodes want in
  // enabled zones. Never holds a record.
  errs::Result<dnsrecord::Contributions> BuildDesiredRecords(const ctx::Context& c) const;
  errs::Status Retire(const ctx::Context& c, std::string_view id) const;
  // Makes the publication live again: retirement cleared, enabled, and a
  // mode "disabled" turned into "automatic", after the same check as Update.
  errs::Result<View> Restore(const ctx::Context& c, std::string_view id) const;

  // The grace period after which a stale managed record may be deleted;
  // shown in the views only.
  void SetSafeDeleteGrace(timeutil::Duration grace) { grace_ = grace; }
  // Replace the clock and the random source (tests); null restores the
  // system clock or the secure source.
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }

 private:
  friend errs::Result<std::shared_ptr<Manager>> NewManager(
      std::shared_ptr<const repository::NodeStore> nodes,
      std::shared_ptr<const repository::NodePublicationStore> publications,
      std::shared_ptr<const repository::ZoneStore> zones);
  Manager(std::shared_ptr<const repository::NodeStore> nodes,
          std::shared_ptr<const repository::NodePublicationStore> publications,
          std::shared_ptr<const repository::ZoneStore> zones)
      : nodes_(std::move(nodes)), publications_(std::move(publications)), zones_(std::move(zones)) {}

  timeutil::Time currentTime() const;
  errs::Result<std::string> newID() const;
  // The publication to store, or the first failure of the check; the node,
  // the zone and the other publications are read on the caller's
  // transaction.
  errs::Result<NodePublication> prepare(const ctx::Context& c, database::Tx& tx,
                                        const NodePublication& publication) const;
  errs::Status ensureNoNodeRecordCollision(const ctx::Context& c, database::Tx& tx, const NodePublication& candidate,
                                           const std::string& name, const dnszone::Zone& zone,
                                           const std::string& hostname) const;
  errs::Result<View> view(const ctx::Context& c, const NodePublication& publication) const;

  std::shared_ptr<const repository::NodeStore> nodes_;
  std::shared_ptr<const repository::NodePublicationStore> publications_;
  std::shared_ptr<const repository::ZoneStore> zones_;
  timeutil::Duration grace_{0};
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<ident::Random> random_;
};

}  // namespace nodepublication::service
