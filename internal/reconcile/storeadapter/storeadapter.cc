/*
 * Passes calls on to a store or an audit recorder and returns the answer as it came. Zones,
 * ManagedRecords and Runs forward to their store_, and Audit forwards to the object behind
 * recorder_. Nothing is checked, cached, retried or locked on the way, so errors keep their kind
 * and text, and any rule on arguments or on the order of calls has to be kept by the two sides.
 */
#include "internal/reconcile/storeadapter/storeadapter.h"

namespace reconcile::storeadapter {

errs::Result<dnszone::Zone> Zones::Get(const ctx::Context& ctx, std::string_view zone_id) {
  return store_.Get(ctx, zone_id);
}

errs::Result<bool> Zones::ProviderEnabled(const ctx::Context& ctx, std::string_view zone_id) {
  return store_.ProviderEnabled(ctx, zone_id);
}

errs::Result<std::vector<dnszone::Zone>> Zones::ListReconcilable(const ctx::Context& ctx) {
  return store_.ListReconcilable(ctx);
}

errs::Status ManagedRecords::Create(const ctx::Context& ctx,
                                    const dnsrecord::ManagedRecord& record) {
  return store_.Create(ctx, record);
}

errs::Status ManagedRecords::Delete(const ctx::Context& ctx, std::string_view id) {
  return store_.Delete(ctx, id);
}

// This stays apart from Delete so that the store decides what a missing row means for each of the
// two.
errs::Status ManagedRecords::DeleteIfExists(const ctx::Context& ctx, std::string_view id) {
  return store_.DeleteIfExists(ctx, id);
}

errs::Status ManagedRecords::Ensure(const ctx::Context& ctx,
                                    const dnsrecord::ManagedRecord& record) {
  return store_.Ensure(ctx, record);
}

errs::Status ManagedRecords::Update(const ctx::Context& ctx,
                                    const dnsrecord::ManagedRecord& record) {
  return store_.Update(ctx, record);
}

// Both IDs have the same type, so swapping them would still compile. The zone comes first, here
// and in the store.
errs::Result<dnsrecord::ManagedRecord> ManagedRecords::GetByZone(const ctx::Context& ctx,
                                                                 std::string_view zone_id,
                                                                 std::string_view id) {
  return store_.GetByZone(ctx, zone_id, id);
}

errs::Result<std::vector<dnsrecord::ManagedRecord>> ManagedRecords::ListByZone(
    const ctx::Context& ctx, std::string_view zone_id) {
  return store_.ListByZone(ctx, zone_id);
}

errs::Status Runs::Finish(const ctx::Context& ctx, const ReconcileRun& run) {
  return store_.Finish(ctx, run);
}

errs::Status Runs::PruneHistory(const ctx::Context& ctx, int64_t keep) {
  return store_.PruneHistory(ctx, keep);
}

errs::Status Runs::RecordAction(const ctx::Context& ctx, const ReconcileAction& action) {
  return store_.RecordAction(ctx, action);
}

errs::Status Runs::Start(const ctx::Context& ctx, const ReconcileRun& run) {
  return store_.Start(ctx, run);
}

// Six string views stand in a row, and the compiler cannot notice two that change places. Keep
// their order equal to the recorder's. recorder_ has to point to a live recorder whenever this is
// called.
errs::Status Audit::DNS(const ctx::Context& ctx, std::string_view run_id,
                        std::string_view action_id, std::string_view resource_id,
                        std::string_view text, std::string_view operation,
                        std::string_view result, const std::vector<std::string>& messages) {
  return recorder_->DNS(ctx, run_id, action_id, resource_id, text, operation, result, messages);
}

errs::Status Audit::Reconcile(const ctx::Context& ctx, std::string_view run_id,
                              std::string_view result, const std::vector<std::string>& messages) {
  return recorder_->Reconcile(ctx, run_id, result, messages);
}

}  // namespace reconcile::storeadapter
