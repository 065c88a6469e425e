/*
 * Turns the desired state and the live DNS state into one plan per zone. A preview builds the
 * desired state once, lists and sorts the zones, splits the state by zone ID, then loads and diffs
 * the enabled zones one after another. Failures before the zone loop end the preview, while a
 * failure inside it becomes a blocked entry for that zone and the loop goes on. The owners of each
 * zone's desired state are attached to planned and failed entries alike. The JSON functions render
 * the result for output.
 */
#include "internal/reconcile/preview.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/text/text.h"

namespace reconcile {

namespace detail_preview {

// The distinct owners a zone's desired state names, sorted.
std::vector<dnsrecord::OwnerRef> OwnersOf(const dnsrecord::DesiredState& state) {
  // Owners are gathered with repeats and reduced at the end. The sort must come first because
  // std::unique only drops neighbours that are equal: n2, n1, n2 becomes n1, n2, n2 and then n1,
  // n2.
  std::vector<dnsrecord::OwnerRef> owners;
  for (const auto& r : state.records) owners.push_back(r.owner);
  for (const auto& h : state.holds) owners.push_back(h.owner);
  for (const auto& c : state.conflicts) owners.insert(owners.end(), c.owners.begin(), c.owners.end());
  std::sort(owners.begin(), owners.end());
  owners.erase(std::unique(owners.begin(), owners.end()), owners.end());
  return owners;
}

// Splits the desired state by zone ID in one pass, keeping input order.
// Each zone's part is shared with the plans that refer to it.
std::unordered_map<std::string, std::shared_ptr<dnsrecord::DesiredState>> ByZone(
    dnsrecord::DesiredState state) {
  std::unordered_map<std::string, std::shared_ptr<dnsrecord::DesiredState>> out;
  // Creates a zone's part on first use, so a zone without records, holds or conflicts has no key
  // in the map. Callers must handle a failed lookup.
  auto part = [&out](const std::string& zone) -> dnsrecord::DesiredState& {
    std::shared_ptr<dnsrecord::DesiredState>& p = out[zone];
    if (p == nullptr) p = std::make_shared<dnsrecord::DesiredState>();
    return *p;
  };
  for (auto& r : state.records) {
    // The ID is copied out so the map key does not depend on an element that is about to be moved
    // from.
    std::string zone = r.zone_id;
    part(zone).records.push_back(std::move(r));
  }
  for (auto& h : state.holds) {
    std::string zone = h.zone_id;
    part(zone).holds.push_back(std::move(h));
  }
  for (auto& c : state.conflicts) {
    std::string zone = c.zone_id;
    part(zone).conflicts.push_back(std::move(c));
  }
  return out;
}

// Fills everything but desired_owners, which the caller must set. The plan has no actions and is
// marked blocked, so it cannot be mistaken for a zone that is already up to date.
ZonePreview FailedZone(const dnszone::Zone& zone, std::string user_text, errs::Error err) {
  ZonePreview zp;
  zp.zone_id = zone.id;
  zp.zone_name = zone.name;
  zp.plan.blocked = true;
  zp.error = std::move(user_text);
  zp.load_err = std::move(err);
  return zp;
}

}  // namespace detail_preview

std::shared_ptr<PreviewService> NewPreviewService(std::shared_ptr<ActualStateLoader> actual,
                                                  std::shared_ptr<DesiredStateLoader> desired,
                                                  std::shared_ptr<ZoneLister> zones) {
  return std::make_shared<PreviewService>(std::move(actual), std::move(desired), std::move(zones));
}

// Does for one zone what ByZone does for all, but copies the matches and leaves the input intact.
dnsrecord::DesiredState DesiredForZone(const dnsrecord::DesiredState& desired,
                                       std::string_view zone_id) {
  dnsrecord::DesiredState out;
  for (const auto& r : desired.records) {
    if (r.zone_id == zone_id) out.records.push_back(r);
  }
  for (const auto& h : desired.holds) {
    if (h.zone_id == zone_id) out.holds.push_back(h);
  }
  for (const auto& c : desired.conflicts) {
    if (c.zone_id == zone_id) out.conflicts.push_back(c);
  }
  return out;
}

errs::Result<Preview> PreviewService::Preview(const ctx::Context& ctx) {
  using namespace detail_preview;
  errs::Result<dnsrecord::DesiredState> desired = desired_->BuildDesiredState(ctx);
  if (!desired) return errs::Fail(desired.error());
  errs::Result<std::vector<dnszone::Zone>> zones = zones_->ListReconcilable(ctx);
  if (!zones) return errs::Fail(zones.error());
  // std::sort is not stable, so the ID breaks ties between zones of the same name and keeps the
  // output order repeatable.
  std::sort(zones->begin(), zones->end(), [](const dnszone::Zone& a, const dnszone::Zone& b) {
    if (a.name != b.name) return a.name < b.name;
    return a.id < b.id;
  });

  // Each record, hold and conflict belongs to exactly one zone, so grouping
  // them once gives every zone's restricted state (DesiredForZone) without
  // walking the whole state per zone.
  std::unordered_map<std::string, std::shared_ptr<dnsrecord::DesiredState>> by_zone =
      ByZone(std::move(*desired));
  // Stands in for zones that nothing desired refers to. They are still loaded and diffed, and the
  // one const instance can be shared between them.
  const auto empty = std::make_shared<const dnsrecord::DesiredState>();

  reconcile::Preview preview;
  preview.zones.reserve(zones->size());
  for (const dnszone::Zone& zone : *zones) {
    // The lister's result is not relied on to hold enabled zones only. Skipped zones cause no load
    // and get no entry.
    if (!zone.enabled) continue;
    auto it = by_zone.find(zone.id);
    std::shared_ptr<const dnsrecord::DesiredState> zone_desired =
        it == by_zone.end() ? empty : it->second;
    // Must be read before Diff, since zone_desired is moved into that call and the failure branch
    // after it needs the owners too.
    std::vector<dnsrecord::OwnerRef> owners = OwnersOf(*zone_desired);

    errs::Result<dnsrecord::ActualState> actual = actual_->LoadZone(ctx, zone.id);
    if (!actual) {
      // The two texts differ on purpose: error carries the cause alone for display, while load_err
      // wraps the same cause with the zone name.
      ZonePreview zp = FailedZone(
          zone, apperror::DetailText(actual.error()),
          errs::WrapWithMessage(actual.error(),
                                fmt::format("load actual DNS state for zone {}: {}",
                                            text::Quote(zone.name), actual.error().Message())));
      zp.desired_owners = std::move(owners);
      preview.zones.push_back(std::move(zp));
      continue;
    }
    errs::Result<Plan> plan =
        Diff(std::move(zone_desired), std::make_shared<const dnsrecord::ActualState>(std::move(*actual)));
    if (!plan) {
      ZonePreview zp = FailedZone(
          zone, plan.error().Message(),
          errs::WrapWithMessage(plan.error(), fmt::format("diff DNS zone {}: {}", text::Quote(zone.name),
                                                          plan.error().Message())));
      zp.desired_owners = std::move(owners);
      preview.zones.push_back(std::move(zp));
      continue;
    }
    ZonePreview zp;
    zp.zone_id = zone.id;
    zp.zone_name = zone.name;
    zp.plan = std::move(*plan);
    zp.desired_owners = std::move(owners);
    preview.zones.push_back(std::move(zp));
  }
  return preview;
}

// load_err and desired_owners are left out, so the wrapped error does not reach the JSON. The
// ordered type keeps keys in the order they are inserted here.
nlohmann::ordered_json ToJson(const ZonePreview& zone) {
  nlohmann::ordered_json j;
  j["zone_id"] = zone.zone_id;
  j["zone_name"] = zone.zone_name;
  j["plan"] = ToJson(zone.plan);
  if (!zone.error.empty()) j["error"] = zone.error;
  return j;
}

nlohmann::ordered_json ToJson(const Preview& preview) {
  // Starts as an explicit array because a default-constructed value is null; a preview without
  // zones must give [] instead.
  nlohmann::ordered_json zones = nlohmann::ordered_json::array();
  for (const auto& z : preview.zones) zones.push_back(ToJson(z));
  nlohmann::ordered_json j;
  j["zones"] = std::move(zones);
  return j;
}

}  // namespace reconcile
