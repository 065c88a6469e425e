// Applying one zone's plan: conflicts skipped and recorded, noops passed
// over, creates, updates and deletes carried out through one adapter per
// zone, with the managed rows following every confirmed change.
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/engine.h"
#include "internal/text/text.h"

namespace reconcile {

// Works through the plan in order with an error policy in two parts. Failing to load the zone or
// build its adapter returns at once, so the remaining actions are not attempted. A failing action
// is counted by ApplyAction and the loop goes on. The caller gets only the first action error;
// later ones show up in the result's counters, logs and action rows.
errs::Error Engine::ApplyZone(const ctx::Context& ctx, Result& result, Collectors& collectors,
                              const ZonePreview& zone_preview) {
  errs::Result<dnszone::Zone> zone = zones_->Get(ctx, zone_preview.zone_id);
  if (!zone) {
    ++result.error_count;
    return errs::Wrap(zone.error(), fmt::format("load DNS zone {} for reconcile",
                                                text::Quote(zone_preview.zone_id)));
  }
  // Filled by the first action that is neither a conflict nor a noop, then reused for the rest of
  // the zone. A plan made up only of conflicts and noops therefore succeeds even when its provider
  // can't be built.
  std::shared_ptr<provider::Provider> adapter;
  errs::Error first_err;
  for (const Action& action : zone_preview.plan.actions) {
    if (action.kind == kActionConflict) {
      ++result.conflict_count;
      // A conflict is logged and recorded as skipped, with zero duration and no provider ID
      // because nothing was attempted. It leaves first_err alone, so conflicts by themselves don't
      // make this method return an error.
      LogDNS(result.id, kResultSkipped, timeutil::Duration{}, {std::string(action.reason)}, *zone,
             action);
      (void)RecordActionRow(ctx, result.id, zone->id, kResultSkipped, action, action.reason,
                            timeutil::Duration{}, "");
      continue;
    }
    if (action.kind == kActionNoop) {
      // Retires a managed row that the noop carries along. The outcome is ignored on purpose of
      // the cast: a failed delete still counts as a noop and raises no error.
      if (action.missing) (void)managed_->DeleteIfExists(ctx, action.missing->id);
      ++result.noop_count;
      continue;
    }
    if (adapter == nullptr) {
      errs::Result<std::shared_ptr<provider::Provider>> built =
          adapters_->Provider(ctx, zone->provider_id);
      // A successful result may still hold a null pointer, and then there is no error to wrap, so
      // one is made here. Returning can't hide an earlier action error: the adapter is built for
      // the first mutating action, and everything before it was a conflict or a noop.
      if (!built || *built == nullptr) {
        ++result.error_count;
        errs::Error cause = built ? errs::New("DNS provider adapter is missing") : built.error();
        return errs::Wrap(cause,
                          fmt::format("load DNS provider for zone {}", text::Quote(zone->id)));
      }
      adapter = std::move(*built);
    }
    errs::Error err = ApplyAction(ctx, result, *adapter, collectors, *zone, action);
    if (err && !first_err) first_err = err;
  }
  return first_err;
}

// Runs Mutate and turns its answer into counters, events, log, audit entry and action row. The
// error and the provider ID are read together: no error means full success, an error without an ID
// means no confirmed change, and an error with an ID means the provider changed but the managed
// row did not follow.
errs::Error Engine::ApplyAction(const ctx::Context& ctx, Result& result,
                                provider::Provider& adapter, Collectors& collectors,
                                const dnszone::Zone& zone, const Action& action) {
  // The measured time spans all of Mutate, so it includes the managed row's write as well as the
  // provider call.
  timeutil::Time begin = Now();
  Mutation m = Mutate(ctx, adapter, zone, action);
  timeutil::Duration duration = Now() - begin;

  if (m.err) {
    // One action can raise both counters. If a create yields an ID and the row then can't be
    // stored, it adds one to confirmed_count and one to error_count, but nothing to created_count.
    if (!m.provider_record_id.empty()) ++result.confirmed_count;
    ++result.error_count;
    std::string detail = apperror::DetailText(m.err);
    bool mutating = action.kind == kActionCreate || action.kind == kActionUpdate;
    // The check on desired is needed before its owner is read, since Mutate also fails creates
    // that have no desired record.
    if (action.kind == kActionCreate && action.desired && provider::IsQuotaExceeded(m.err)) {
      collectors.Report(QuotaOverflowEvent{.zone_id = zone.id,
                                           .zone_name = zone.name,
                                           .owner = action.desired->owner,
                                           .record_name = std::string(action.name),
                                           .cause = detail});
    } else if (mutating && action.desired && provider::IsIPPolicyRejected(m.err)) {
      // Reported for creates and updates, as both send an address taken from the desired record.
      // Deletes are left out by the mutating flag. A create already reported as a quota overflow
      // doesn't get here.
      collectors.Report(PolicyRejectionEvent{.zone_id = zone.id,
                                             .zone_name = zone.name,
                                             .owner = action.desired->owner,
                                             .record_name = std::string(action.name),
                                             .target_ip = action.desired->value,
                                             .inferred_policy = provider::InferRejectedIPPolicy(m.err),
                                             .cause = detail});
    }
    LogDNS(result.id, kStatusFailed, duration, {detail}, zone, action);
    // The audit entry gets the humanized cause, while the log above and the action row below keep
    // the detail text.
    RecordAuditDNS(ctx, result.id, kStatusFailed, {HumanizeReconcileCause(detail)}, zone, action);
    (void)RecordActionRow(ctx, result.id, zone.id, kStatusFailed, action, detail, duration,
                          m.provider_record_id);
    return errs::Wrap(m.err, fmt::format("apply {} DNS record {} {}", action.kind,
                                         text::Quote(action.name), text::Quote(action.type)));
  }

  ++result.confirmed_count;
  RecordAuditDNS(ctx, result.id, kStatusSucceeded, {}, zone, action);
  LogDNS(result.id, kStatusSucceeded, duration, {}, zone, action);
  (void)RecordActionRow(ctx, result.id, zone.id, kStatusSucceeded, action, "", duration,
                        m.provider_record_id);
  if (action.kind == kActionCreate) {
    ++result.created_count;
  } else if (action.kind == kActionDelete) {
    ++result.deleted_count;
  } else {
    // Only updates reach this branch, because Mutate returns an error for any kind other than
    // create, delete and update.
    ++result.updated_count;
  }
  return {};
}

// Carries out one action, provider first and managed row second. The ID in the returned pair stays
// empty until the provider call has succeeded; ApplyAction relies on that to tell a confirmed
// change from a failed one.
Engine::Mutation Engine::Mutate(const ctx::Context& ctx, provider::Provider& adapter,
                                const dnszone::Zone& zone, const Action& action) {
  if (action.kind == kActionCreate) {
    if (!action.desired) return {"", errs::New("create action has no desired record")};
    const dnsrecord::DesiredRecord& d = *action.desired;
    // The marker and the row ID are both obtained before the provider is called, so a failure to
    // generate either leaves the provider untouched.
    errs::Result<std::string> marker = NewID();
    if (!marker) return {"", marker.error()};
    std::string row_id;
    // Recreating a record that vanished from the provider reuses its old row ID, so the existing
    // row is taken over instead of a second one appearing beside it.
    if (action.missing && !action.missing->id.empty()) {
      row_id = action.missing->id;
    } else {
      errs::Result<std::string> fresh = NewID();
      if (!fresh) return {"", fresh.error()};
      row_id = std::move(*fresh);
    }
    provider::Record want{.id = "",
                          .name = d.name,
                          .type = d.type,
                          .value = d.value,
                          .ttl = d.ttl,
                          .marker = std::move(*marker)};
    errs::Result<provider::Record> created = [&] {
      // The derived context covers just the provider call and is cancelled as soon as that
      // returns. The row write further down uses the caller's ctx.
      auto [call_ctx, cancel] = CallContext(ctx);
      errs::Result<provider::Record> out = adapter.CreateRecord(call_ctx, zone.name, want);
      cancel();
      return out;
    }();
    if (!created) return {"", created.error()};
    timeutil::Time now = Now();
    // The row takes its ID, name, type and value from what the provider returned, not from what
    // was requested.
    errs::Status ensured = managed_->Ensure(ctx, dnsrecord::ManagedRecord{
                                                     .id = row_id,
                                                     .owner = d.owner,
                                                     .zone_id = zone.id,
                                                     .provider_record_id = created->id,
                                                     .name = created->name,
                                                     .type = created->type,
                                                     .value = created->value,
                                                     .last_applied_at = now,
                                                     .last_seen_at = now});
    if (!ensured) return {created->id, errs::Wrap(ensured.error(), "persist managed DNS record")};
    return {created->id, {}};
  }

  if (action.kind == kActionDelete) {
    // A delete goes out only for a record marked as managed and tied to a row; otherwise it fails
    // before the provider is called.
    if (!action.actual || !action.actual->managed || action.actual->managed_record_id.empty()) {
      return {"", errs::New("delete action lacks a managed record")};
    }
    const dnsrecord::ActualRecord& a = *action.actual;
    errs::Status deleted = [&] {
      auto [call_ctx, cancel] = CallContext(ctx);
      errs::Status out = adapter.DeleteRecord(call_ctx, zone.name, a.record);
      cancel();
      return out;
    }();
    if (!deleted) return {"", deleted.error()};
    // The row goes only after the provider has confirmed the delete. In the other order, a failed
    // provider call would leave a live record with no row to show that it is managed.
    if (errs::Status gone = managed_->DeleteIfExists(ctx, a.managed_record_id); !gone) {
      return {a.record.id, errs::Wrap(gone.error(), "delete managed DNS record")};
    }
    return {a.record.id, {}};
  }

  if (action.kind == kActionUpdate) {
    if (!action.desired || !action.actual) {
      return {"", errs::New("update action lacks a target record")};
    }
    const dnsrecord::DesiredRecord& d = *action.desired;
    const dnsrecord::ActualRecord& a = *action.actual;
    // The row ID is picked in order of preference: the row tied to the actual record, then the
    // missing row, then a fresh ID. The last case takes over a provider record that no row
    // describes yet.
    std::string row_id = a.managed_record_id;
    if (row_id.empty() && action.missing) row_id = action.missing->id;
    if (row_id.empty()) {
      errs::Result<std::string> fresh = NewID();
      if (!fresh) return {"", fresh.error()};
      row_id = std::move(*fresh);
    }
    provider::Record update{.id = a.record.id,
                            .name = d.name,
                            .type = d.type,
                            .value = d.value,
                            .ttl = d.ttl,
                            .marker = ""};
    // The ID the record has afterwards: some providers make IDs from a
    // record's contents, so an update changes it.
    std::string stored_id = a.record.id;
    // When the provider already holds an equal record, only the row is written. ApplyAction still
    // counts that as a confirmed update.
    if (!RecordsEqual(d, a.record)) {
      errs::Status updated = [&] {
        auto [call_ctx, cancel] = CallContext(ctx);
        errs::Status out = adapter.UpdateRecord(call_ctx, zone.name, update);
        cancel();
        return out;
      }();
      if (!updated) return {"", updated.error()};
      // An empty answer means the ID from before the update stays in use.
      if (std::string id = adapter.UpdatedRecordID(zone.name, update); !id.empty()) {
        stored_id = std::move(id);
      }
    }
    timeutil::Time now = Now();
    // UpdateRecord returns only a status, so the row is filled from the record that was sent,
    // together with stored_id.
    errs::Status ensured = managed_->Ensure(ctx, dnsrecord::ManagedRecord{
                                                     .id = row_id,
                                                     .owner = d.owner,
                                                     .zone_id = zone.id,
                                                     .provider_record_id = stored_id,
                                                     .name = update.name,
                                                     .type = update.type,
                                                     .value = update.value,
                                                     .last_applied_at = now,
                                                     .last_seen_at = now});
    if (!ensured) return {stored_id, errs::Wrap(ensured.error(), "persist managed DNS record")};
    return {stored_id, {}};
  }

  return {"", errs::Newf("unsupported reconcile action {}", text::Quote(action.kind))};
}

}  // namespace reconcile
