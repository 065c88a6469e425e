// The zone service: binds DNS zones that a provider account already serves
// to that account and keeps their settings (record prefix, default TTL,
// enabled flag). A zone is stored only after its provider listed its
// records; it is listed again each time it is enabled. Zones are never
// created or deleted at a provider, and no record is changed there.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/dnszone/dnszone.h"
#include "internal/errs/errs.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/reconcile/factory.h"
#include "internal/repository/zone_store.h"

namespace dnszone::service {

// Builds the adapter of a stored provider account, a fresh one per call.
using AdapterFactory = reconcile::ProviderFactory;

// The operations of the verification log lines ("operation").
inline constexpr std::string_view kOperationCreate = "zone.create";
inline constexpr std::string_view kOperationEnable = "zone.enable";

// A zone to bind; filled by the API from its request.
struct CreateInput {
  std::string provider_id{};
  std::string name{};           // any case, one trailing dot allowed
  std::string record_prefix{};  // labels, any case; may be empty
  int64_t default_ttl = 0;      // seconds; 0 leaves it to the provider
  bool enabled = false;
};

// A partial change: absent fields keep their stored values. Name and
// provider of a zone never change.
struct UpdateInput {
  std::optional<std::string> record_prefix{};
  std::optional<int64_t> default_ttl{};
  std::optional<bool> enabled{};

  // Whether no field is present.
  bool Empty() const;
};

// One zone as the API answers it.
struct View {
  std::string id{};             // "id"
  std::string provider_id{};    // "provider_id"
  std::string name{};           // "name"
  std::string record_prefix{};  // "record_prefix"
  int64_t default_ttl = 0;      // "default_ttl"
  bool enabled = false;         // "enabled"

  friend bool operator==(const View&, const View&) = default;
};
View ViewOf(const dnszone::Zone& zone);
void to_json(nlohmann::ordered_json& j, const View& view);
void to_json(nlohmann::json& j, const View& view);

class Manager;
// Refuses a missing dependency with "DNS zone manager dependencies must not
// be nil". IDs come from the secure random source.
errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<AdapterFactory> adapters,
                                                  std::shared_ptr<const repository::ZoneStore> zones);

// The texts of an update refused because the zone or its provider moved
// while the update was under way (conflict).
inline constexpr std::string_view kProviderChangedDuringCheck =
    "DNS provider changed while the zone was being checked; try again";
inline constexpr std::string_view kDisabledMeanwhile =
    "DNS zone was disabled while it was being changed; try again";

// Built once and shared by every request; takes no lock. The provider is
// contacted outside any database transaction, before the store writes.
class Manager {
 public:
  // Normalises and validates the zone, lists its records at the provider
  // (enabled or not) and stores it.
  errs::Result<View> Create(const ctx::Context& c, const CreateInput& input) const;
  // Every zone ordered by name, then ID.
  errs::Result<std::vector<View>> List(const ctx::Context& c) const;
  errs::Result<View> Get(const ctx::Context& c, std::string_view id) const;
  // Applies the present fields on top of the zone as stored when it
  // writes: reading and writing are one transaction, so a change of other
  // fields made meanwhile stays. A zone going from disabled to enabled is
  // listed at its provider first, outside the transaction; when its
  // provider account changed during that check, or the zone is to be
  // enabled and no check ran, the change is refused (conflict) and nothing
  // is stored. A changed prefix renames the custom record names of the
  // zone's publications and DDNS records from the prefix stored before the
  // change to the one stored by it.
  errs::Result<View> Update(const ctx::Context& c, std::string_view id, const UpdateInput& input) const;
  // Deletes the zone and everything in it; the provider keeps its records.
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;

  // Set-up, before the first request.
  void SetLogger(logging::Logger logger) { logger_ = std::move(logger); }
  // Replaces the random source of zone IDs (tests); null restores the
  // secure source.
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }

 private:
  friend errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<AdapterFactory> adapters,
                                                           std::shared_ptr<const repository::ZoneStore> zones);
  Manager(std::shared_ptr<AdapterFactory> adapters, std::shared_ptr<const repository::ZoneStore> zones)
      : adapters_(std::move(adapters)), zones_(std::move(zones)) {}

  // Lists the zone's records through its provider's adapter; the failure
  // is "verify DNS zone %q: <cause>" with the cause's kind.
  errs::Status verify(const ctx::Context& c, std::string_view operation, const dnszone::Zone& zone) const;
  errs::Result<std::string> newID() const;

  std::shared_ptr<AdapterFactory> adapters_;
  logging::Logger logger_;
  std::shared_ptr<const repository::ZoneStore> zones_;
  std::shared_ptr<ident::Random> random_;
};

}  // namespace dnszone::service
