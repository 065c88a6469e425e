/*
 * Creates, reads, changes and deletes zone bindings, with the provider listing as the gate before
 * a zone is stored or enabled. Create runs normalise, validate, verify and store in that order.
 * Update works in two phases: it reads the zone and runs the provider check outside the
 * transaction, then reads again inside it and confirms that the check still applies. Input errors
 * get the validation kind, lost races the conflict kind, and store errors pass through unchanged.
 */
#include "internal/dnszone/service/service.h"

#include <chrono>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/dnsname/dnsname.h"
#include "internal/text/text.h"

namespace dnszone::service {

namespace detail_dnszone_service {

// Gives a broken zone rule the validation kind, which sets bad input apart from provider and store
// failures.
errs::Error Validation(errs::Error cause) { return apperror::New(apperror::kValidation, std::move(cause)); }

// Uses the steady clock, so a change of the system time cannot distort the duration. Fractions are
// cut off: 1.9 ms gives 1.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// The zone with the input's fields applied; a field that breaks the zone
// rules is a validation error.
errs::Result<dnszone::Zone> Apply(dnszone::Zone zone, const UpdateInput& input) {
  // The prefix is normalised here because Validate does not look at it.
  if (input.record_prefix) {
    auto prefix = dnsname::NormalizeRecordPrefix(*input.record_prefix);
    if (!prefix) return errs::Fail(Validation(prefix.error()));
    zone.record_prefix = std::move(*prefix);
  }
  if (input.default_ttl) zone.default_ttl = *input.default_ttl;
  if (input.enabled) zone.enabled = *input.enabled;
  // Judges the merged zone, not just the changed fields, so it must come after all three have been
  // applied.
  if (auto st = dnszone::Validate(zone); !st) return errs::Fail(Validation(st.error()));
  return zone;
}

// True only for the step from disabled to enabled. Changing the TTL of a zone that is already
// enabled therefore needs no provider check.
bool Enables(const dnszone::Zone& stored, const dnszone::Zone& changed) { return !stored.enabled && changed.enabled; }

}  // namespace detail_dnszone_service

namespace dzs = detail_dnszone_service;

// Presence counts, not the value: an update with enabled set to false is not empty.
bool UpdateInput::Empty() const { return !record_prefix && !default_ttl && !enabled; }

View ViewOf(const dnszone::Zone& zone) {
  return View{
      .id = zone.id,
      .provider_id = zone.provider_id,
      .name = zone.name,
      .record_prefix = zone.record_prefix,
      .default_ttl = zone.default_ttl,
      .enabled = zone.enabled,
  };
}

// An ordered_json keeps the order of insertion, so the order of these lines is the order of the
// fields in the output.
void to_json(nlohmann::ordered_json& j, const View& view) {
  j = nlohmann::ordered_json::object();
  j["id"] = view.id;
  j["provider_id"] = view.provider_id;
  j["name"] = view.name;
  j["record_prefix"] = view.record_prefix;
  j["default_ttl"] = view.default_ttl;
  j["enabled"] = view.enabled;
}

// Goes through the ordered form and its text so that the list of fields exists once. The plain
// json type sorts its keys, so the field order is not kept here.
void to_json(nlohmann::json& j, const View& view) {
  nlohmann::ordered_json ordered;
  to_json(ordered, view);
  j = nlohmann::json::parse(ordered.dump());
}

errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<AdapterFactory> adapters,
                                                  std::shared_ptr<const repository::ZoneStore> zones) {
  if (adapters == nullptr || zones == nullptr) {
    return errs::Fail(errs::New("DNS zone manager dependencies must not be nil"));
  }
  return std::shared_ptr<Manager>(new Manager(std::move(adapters), std::move(zones)));
}

errs::Result<std::string> Manager::newID() const {
  // An injected source is shared by all calls on this manager; otherwise each call makes its own
  // SecureRandom.
  if (random_) return ident::NewID(*random_);
  ident::SecureRandom secure;
  return ident::NewID(secure);
}

// The check is whether the listing succeeds. The records themselves are only counted for the log,
// so a zone with no records passes.
errs::Status Manager::verify(const ctx::Context& c, std::string_view operation, const dnszone::Zone& zone) const {
  const auto start = std::chrono::steady_clock::now();
  logger_.Debug("DNS zone verification started",
                {{"operation", operation}, {"provider_id", zone.provider_id}, {"zone_name", zone.name}});
  // The failure exits of verify all go through here, so each one logs the same fields and the time
  // since the start.
  auto fail = [&](const errs::Error& cause) -> errs::Status {
    logger_.Error("DNS zone verification failed", {{"operation", operation},
                                                   {"provider_id", zone.provider_id},
                                                   {"zone_name", zone.name},
                                                   {"duration_ms", dzs::MillisecondsSince(start)},
                                                   logging::ErrorAttr(cause)});
    return std::unexpected(errs::WrapWithMessage(
        cause, fmt::format("verify DNS zone {}: {}", text::Quote(zone.name), cause.Message())));
  };
  auto adapter = adapters_->Provider(c, zone.provider_id);
  if (!adapter) return fail(adapter.error());
  // A successful result can still hold a null pointer, which must be caught before the call below.
  if (*adapter == nullptr) return fail(errs::New("DNS provider adapter is not available"));
  auto records = (*adapter)->ListRecords(c, zone.name);
  if (!records) return fail(records.error());
  logger_.Debug("DNS zone verification succeeded", {{"operation", operation},
                                                    {"provider_id", zone.provider_id},
                                                    {"zone_name", zone.name},
                                                    {"record_count", static_cast<int64_t>(records->size())},
                                                    {"duration_ms", dzs::MillisecondsSince(start)}});
  return {};
}

errs::Result<View> Manager::Create(const ctx::Context& c, const CreateInput& input) const {
  // The ID is made first because Validate refuses a zone without one.
  auto id = newID();
  if (!id) return errs::Fail(errs::Wrap(id.error(), "create DNS zone ID"));
  auto zone = dnszone::Normalize(dnszone::Zone{
      .id = *id,
      .provider_id = input.provider_id,
      .name = input.name,
      .record_prefix = input.record_prefix,
      .default_ttl = input.default_ttl,
      .enabled = input.enabled,
  });
  if (!zone) return errs::Fail(dzs::Validation(zone.error()));
  if (auto st = dnszone::Validate(*zone); !st) return errs::Fail(dzs::Validation(st.error()));
  // Must come before the store write: when the listing fails, Create returns with nothing stored.
  if (auto st = verify(c, kOperationCreate, *zone); !st) return errs::Fail(st.error());
  if (auto st = zones_->Create(c, *zone); !st) return errs::Fail(st.error());
  return ViewOf(*zone);
}

errs::Result<std::vector<View>> Manager::List(const ctx::Context& c) const {
  auto zones = zones_->List(c);
  if (!zones) return errs::Fail(zones.error());
  std::vector<View> out;
  out.reserve(zones->size());
  for (const auto& zone : *zones) out.push_back(ViewOf(zone));
  return out;
}

errs::Result<View> Manager::Get(const ctx::Context& c, std::string_view id) const {
  auto zone = zones_->Get(c, id);
  if (!zone) return errs::Fail(zone.error());
  return ViewOf(*zone);
}

errs::Result<View> Manager::Update(const ctx::Context& c, std::string_view id, const UpdateInput& input) const {
  if (input.Empty()) {
    return errs::Fail(apperror::New(apperror::kValidation, "DNS zone update must include at least one field"));
  }
  // This first read only decides whether a provider check is needed. What gets written is based on
  // the second read, inside the transaction.
  auto stored = zones_->Get(c, id);
  if (!stored) return errs::Fail(stored.error());
  auto changed = dzs::Apply(*stored, input);
  if (!changed) return errs::Fail(changed.error());
  // The provider account as it was when the check began: the check holds
  // only while it stays so.
  std::optional<repository::ZoneProviderState> checked;
  if (dzs::Enables(*stored, *changed)) {
    // Taken before verify, so a provider change made during the listing shows up as a difference
    // later. Taken afterwards, it would hide that change.
    auto provider = zones_->ProviderState(c, id);
    if (!provider) return errs::Fail(provider.error());
    if (auto st = verify(c, kOperationEnable, *changed); !st) return errs::Fail(st.error());
    checked = std::move(*provider);
  }

  dnszone::Zone written;
  auto st = zones_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto current = zones_->GetTx(c, &tx, id);
    if (!current) return std::unexpected(current.error());
    // Applies the input again, to the row as it is now. If another request set the TTL to 600
    // during the check and this one only enables the zone, the row written has both changes.
    auto zone = dzs::Apply(*current, input);
    if (!zone) return std::unexpected(zone.error());
    if (dzs::Enables(*current, *zone)) {
      // Reached when the first read found the zone enabled, so no check ran, and another request
      // disabled it before this transaction. An input with enabled set to true would now enable it
      // unchecked.
      if (!checked) return std::unexpected(apperror::New(apperror::kConflict, std::string(kDisabledMeanwhile)));
      auto provider = zones_->ProviderStateTx(c, &tx, id);
      if (!provider) return std::unexpected(provider.error());
      // The listing only vouches for the provider account it ran against, so a changed state makes
      // its result void.
      if (*provider != *checked) {
        return std::unexpected(apperror::New(apperror::kConflict, std::string(kProviderChangedDuringCheck)));
      }
    }
    if (auto updated = zones_->UpdateTx(c, &tx, *zone); !updated) return updated;
    // Moved only after UpdateTx has used the zone. The view is built from it once the whole
    // transaction has succeeded.
    written = std::move(*zone);
    return {};
  });
  if (!st) return errs::Fail(st.error());
  return ViewOf(written);
}

errs::Status Manager::Delete(const ctx::Context& c, std::string_view id) const {
  // Trimming serves the check alone; the store gets the ID as it was given.
  if (text::TrimSpace(id).empty()) {
    return std::unexpected(apperror::New(apperror::kValidation, "DNS zone ID must not be empty"));
  }
  return zones_->Delete(c, id);
}

}  // namespace dnszone::service
