// The concrete stores behind the interfaces the engine, the preview service
// and the actual-state loader declare: the zone store, the managed-record
// store, the reconcile run store and the audit recorder.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/audit/audit.h"
#include "internal/dnsrecord/loader/loader.h"
#include "internal/reconcile/engine.h"
#include "internal/reconcile/preview.h"
#include "internal/repository/managed_record_store.h"
#include "internal/repository/reconcile_store.h"
#include "internal/repository/zone_store.h"

namespace reconcile::storeadapter {

// The zone store as ZoneGetter (engine), ZoneLister (preview) and
// ZoneReader (loader).
class Zones final : public ZoneGetter, public ZoneLister, public dnsrecord::loader::ZoneReader {
 public:
  // Takes the store by value and moves it in, so the adapter keeps its own store and the caller's
  // need not outlive it. The other adapters of stores do the same.
  explicit Zones(repository::ZoneStore store) : store_(std::move(store)) {}
  errs::Result<dnszone::Zone> Get(const ctx::Context& ctx, std::string_view zone_id) override;
  // Two layers of truth: the Result tells whether the lookup worked, the bool inside it whether
  // the provider is enabled. A Result tests true on success, so check it first and then read the
  // value, or a disabled provider passes for an enabled one.
  errs::Result<bool> ProviderEnabled(const ctx::Context& ctx, std::string_view zone_id) override;
  // Takes no zone or filter from the caller, so which zones qualify is decided behind this call.
  errs::Result<std::vector<dnszone::Zone>> ListReconcilable(const ctx::Context& ctx) override;

 private:
  repository::ZoneStore store_;
};

// The managed-record store as ManagedRecordWriter and ManagedRecordReader
// (engine) and ManagedRecordLister (loader).
class ManagedRecords final : public ManagedRecordWriter,
                             public ManagedRecordReader,
                             public dnsrecord::loader::ManagedRecordLister {
 public:
  explicit ManagedRecords(repository::ManagedRecordStore store) : store_(std::move(store)) {}
  errs::Status Create(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) override;
  errs::Status Delete(const ctx::Context& ctx, std::string_view id) override;
  // Same parameters and return type as Delete, so a mix-up of the two still compiles.
  errs::Status DeleteIfExists(const ctx::Context& ctx, std::string_view id) override;
  errs::Status Ensure(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) override;
  errs::Status Update(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) override;
  // Zone first, record second: both are string views, so swapped arguments go unnoticed by the
  // compiler.
  errs::Result<dnsrecord::ManagedRecord> GetByZone(const ctx::Context& ctx,
                                                   std::string_view zone_id,
                                                   std::string_view id) override;
  errs::Result<std::vector<dnsrecord::ManagedRecord>> ListByZone(const ctx::Context& ctx,
                                                                 std::string_view zone_id) override;

 private:
  repository::ManagedRecordStore store_;
};

// The reconcile run store as RunStore.
class Runs final : public RunStore {
 public:
  explicit Runs(repository::ReconcileStore store) : store_(std::move(store)) {}
  errs::Status Finish(const ctx::Context& ctx, const ReconcileRun& run) override;
  // The number of runs to keep, not of actions or days: in the adapter test 202 runs end as 200
  // rows, and a dropped run takes its action rows along.
  errs::Status PruneHistory(const ctx::Context& ctx, int64_t keep) override;
  errs::Status RecordAction(const ctx::Context& ctx, const ReconcileAction& action) override;
  errs::Status Start(const ctx::Context& ctx, const ReconcileRun& run) override;

 private:
  repository::ReconcileStore store_;
};

// The audit recorder as AuditRecorder.
class Audit final : public AuditRecorder {
 public:
  // Shares the recorder instead of copying it. Since the pointer is to const, its clock has to be
  // set before it is handed over here.
  explicit Audit(std::shared_ptr<const audit::Recorder> recorder) : recorder_(std::move(recorder)) {}
  // Six string views in a row: run, action, resource, text, operation, result. Nothing but the
  // order tells them apart, so check each call against this list.
  errs::Status DNS(const ctx::Context& ctx, std::string_view run_id, std::string_view action_id,
                   std::string_view resource_id, std::string_view text,
                   std::string_view operation, std::string_view result,
                   const std::vector<std::string>& messages) override;
  // Speaks for the run as a whole and so takes no action or resource ID.
  errs::Status Reconcile(const ctx::Context& ctx, std::string_view run_id,
                         std::string_view result, const std::vector<std::string>& messages) override;

 private:
  std::shared_ptr<const audit::Recorder> recorder_;
};

}  // namespace reconcile::storeadapter
