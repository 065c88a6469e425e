// Previews: every reconcilable zone's plan, or the error that kept the zone
// from being planned. Runs apply previews; the API shows them.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/dnsrecord/actual.h"
#include "internal/dnsrecord/desired.h"
#include "internal/dnszone/dnszone.h"
#include "internal/errs/errs.h"
#include "internal/reconcile/desired_state.h"
#include "internal/reconcile/plan.h"

namespace reconcile {

// Builds one zone's actual state (implemented by dnsrecord::loader::Loader).
class ActualStateLoader {
 public:
  virtual ~ActualStateLoader() = default;
  virtual errs::Result<dnsrecord::ActualState> LoadZone(const ctx::Context& ctx,
                                                        std::string_view zone_id) = 0;
};

// The zones a run works on: enabled zones of enabled providers (the zone
// store).
class ZoneLister {
 public:
  virtual ~ZoneLister() = default;
  virtual errs::Result<std::vector<dnszone::Zone>> ListReconcilable(const ctx::Context& ctx) = 0;
};

// One zone of a preview. A zone that could not be planned has an empty,
// blocked plan, a user text in `error` and the full error in `load_err`.
// JSON: "zone_id", "zone_name", "plan", "error" (left out when empty).
struct ZonePreview {
  std::string zone_id;
  std::string zone_name;
  Plan plan;
  std::string error;
  errs::Error load_err;
  // Owners with a desired record, hold or naming conflict in this zone,
  // sorted and distinct (not serialised). An owner run uses it to tell
  // whether a zone that failed to load concerns its owner.
  std::vector<dnsrecord::OwnerRef> desired_owners;
};

// JSON: "zones" (an array, empty when there is no zone).
struct Preview {
  std::vector<ZonePreview> zones;
};

// What the engine needs of previews.
class PreviewLoader {
 public:
  virtual ~PreviewLoader() = default;
  virtual errs::Result<reconcile::Preview> Preview(const ctx::Context& ctx) = 0;
};

// Plans every reconcilable zone afresh; keeps nothing between calls.
class PreviewService final : public PreviewLoader {
 public:
  PreviewService(std::shared_ptr<ActualStateLoader> actual,
                 std::shared_ptr<DesiredStateLoader> desired, std::shared_ptr<ZoneLister> zones)
      : actual_(std::move(actual)), desired_(std::move(desired)), zones_(std::move(zones)) {}

  // The desired state is built once; the zones are planned in name, then
  // ID order, disabled ones skipped. A zone whose loading or diff fails gets
  // an error entry and the others are still planned. A failure of the
  // desired state or of the zone list fails the whole preview, unchanged.
  errs::Result<reconcile::Preview> Preview(const ctx::Context& ctx) override;

 private:
  std::shared_ptr<ActualStateLoader> actual_;
  std::shared_ptr<DesiredStateLoader> desired_;
  std::shared_ptr<ZoneLister> zones_;
};

std::shared_ptr<PreviewService> NewPreviewService(std::shared_ptr<ActualStateLoader> actual,
                                                  std::shared_ptr<DesiredStateLoader> desired,
                                                  std::shared_ptr<ZoneLister> zones);

// The records, holds and conflicts of one zone (exact zone ID), in input
// order.
dnsrecord::DesiredState DesiredForZone(const dnsrecord::DesiredState& desired,
                                       std::string_view zone_id);

nlohmann::ordered_json ToJson(const ZonePreview& zone);
nlohmann::ordered_json ToJson(const Preview& preview);

}  // namespace reconcile
