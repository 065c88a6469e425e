// In-memory stand-ins for the stores and services the engine, the preview
// service and the actual-state loader consume, plus a harness that wires
// them with the fake provider. For tests and benchmarks.
#pragma once

#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/dnsrecord/loader/loader.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/reconcile/desired_state.h"
#include "internal/reconcile/engine.h"
#include "internal/reconcile/preview.h"
#include "internal/testing/fakeprovider/fakeprovider.h"
#include "internal/timeutil/timeutil.h"

namespace reconcile::reconciletest {

// Zone rows and whether their providers are enabled.
class MemoryZones final : public ZoneGetter, public ZoneLister, public dnsrecord::loader::ZoneReader {
 public:
  errs::Result<dnszone::Zone> Get(const ctx::Context& ctx, std::string_view zone_id) override;
  errs::Result<bool> ProviderEnabled(const ctx::Context& ctx, std::string_view zone_id) override;
  // Enabled zones of enabled providers, in insertion order (the preview
  // sorts them).
  errs::Result<std::vector<dnszone::Zone>> ListReconcilable(const ctx::Context& ctx) override;

  void Put(dnszone::Zone zone);
  void SetProviderEnabled(std::string provider_id, bool enabled);
  // Get of this zone fails with err (none: works again).
  void FailGet(std::string zone_id, errs::Error err);
  // Get of this zone fails after `after` successful reads.
  void FailGetAfter(std::string zone_id, int after, errs::Error err);
  void FailList(errs::Error err);
  // Changes the zone's row from now on (e.g. disable it after listing).
  void Disable(std::string_view zone_id);

 private:
  mutable std::mutex mu_;
  std::vector<dnszone::Zone> zones_;
  std::map<std::string, bool, std::less<>> provider_enabled_;
  std::map<std::string, errs::Error, std::less<>> get_errors_;
  std::map<std::string, std::pair<int, errs::Error>, std::less<>> get_errors_after_;
  errs::Error list_error_;
};

// Managed-record rows with the store's Ensure rule: one row per zone and
// provider record ID, and per owner and type. As the database does, reading
// one row and deleting refuse a context that ended.
class MemoryManagedRecords final : public ManagedRecordWriter,
                                   public ManagedRecordReader,
                                   public dnsrecord::loader::ManagedRecordLister {
 public:
  errs::Status Create(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) override;
  errs::Status Delete(const ctx::Context& ctx, std::string_view id) override;
  errs::Status DeleteIfExists(const ctx::Context& ctx, std::string_view id) override;
  errs::Status Ensure(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) override;
  errs::Status Update(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) override;
  errs::Result<dnsrecord::ManagedRecord> GetByZone(const ctx::Context& ctx,
                                                   std::string_view zone_id,
                                                   std::string_view id) override;
  errs::Result<std::vector<dnsrecord::ManagedRecord>> ListByZone(const ctx::Context& ctx,
                                                                 std::string_view zone_id) override;

  void Put(dnsrecord::ManagedRecord record);
  std::vector<dnsrecord::ManagedRecord> All() const;
  std::optional<dnsrecord::ManagedRecord> Find(std::string_view id) const;
  void FailEnsure(errs::Error err);
  void FailDeleteIfExists(errs::Error err);
  void FailList(errs::Error err);
  int64_t EnsureCalls() const;
  int64_t DeleteCalls() const;

 private:
  mutable std::mutex mu_;
  std::vector<dnsrecord::ManagedRecord> rows_;
  errs::Error ensure_error_;
  errs::Error delete_error_;
  errs::Error list_error_;
  int64_t ensure_calls_ = 0;
  int64_t delete_calls_ = 0;
};

// A managed-record writer that cannot read single rows.
class WriteOnlyManagedRecords final : public ManagedRecordWriter {
 public:
  explicit WriteOnlyManagedRecords(std::shared_ptr<MemoryManagedRecords> rows)
      : rows_(std::move(rows)) {}
  errs::Status Create(const ctx::Context& c, const dnsrecord::ManagedRecord& r) override {
    return rows_->Create(c, r);
  }
  errs::Status Delete(const ctx::Context& c, std::string_view id) override {
    return rows_->Delete(c, id);
  }
  errs::Status DeleteIfExists(const ctx::Context& c, std::string_view id) override {
    return rows_->DeleteIfExists(c, id);
  }
  errs::Status Ensure(const ctx::Context& c, const dnsrecord::ManagedRecord& r) override {
    return rows_->Ensure(c, r);
  }
  errs::Status Update(const ctx::Context& c, const dnsrecord::ManagedRecord& r) override {
    return rows_->Update(c, r);
  }

 private:
  std::shared_ptr<MemoryManagedRecords> rows_;
};

// Run and action rows with the run store's checks and pruning order.
class MemoryRunStore final : public RunStore {
 public:
  errs::Status Finish(const ctx::Context& ctx, const ReconcileRun& run) override;
  errs::Status PruneHistory(const ctx::Context& ctx, int64_t keep) override;
  errs::Status RecordAction(const ctx::Context& ctx, const ReconcileAction& action) override;
  errs::Status Start(const ctx::Context& ctx, const ReconcileRun& run) override;

  std::vector<ReconcileRun> Runs() const;  // in start order
  std::vector<ReconcileAction> Actions() const;
  std::vector<ReconcileAction> ActionsOf(std::string_view run_id) const;
  std::optional<ReconcileRun> Run(std::string_view id) const;
  int64_t PruneCalls() const;
  int64_t LastPruneKeep() const;
  void FailStart(errs::Error err);
  void FailFinish(errs::Error err);
  void FailRecordAction(errs::Error err);

 private:
  mutable std::mutex mu_;
  std::vector<ReconcileRun> runs_;
  std::vector<ReconcileAction> actions_;
  int64_t prune_calls_ = 0;
  int64_t last_keep_ = 0;
  errs::Error start_error_;
  errs::Error finish_error_;
  errs::Error action_error_;
};

// One recorded audit event.
struct AuditEntry {
  std::string action;
  std::string resource;
  std::string resource_id;
  std::string result;
  std::string detail;
  std::string run_id;
  std::string action_id;
};

// The audit recorder's two engine operations, composing details the same
// way ("%s（%s）").
class MemoryAudit final : public AuditRecorder {
 public:
  errs::Status DNS(const ctx::Context& ctx, std::string_view run_id, std::string_view action_id,
                   std::string_view resource_id, std::string_view text,
                   std::string_view operation, std::string_view result,
                   const std::vector<std::string>& messages) override;
  errs::Status Reconcile(const ctx::Context& ctx, std::string_view run_id,
                         std::string_view result, const std::vector<std::string>& messages) override;

  std::vector<AuditEntry> Events() const;
  void Fail(errs::Error err);

 private:
  mutable std::mutex mu_;
  std::vector<AuditEntry> events_;
  errs::Error error_;
};

// A contributor with fixed contributions or a fixed failure.
class StaticContributor final : public DesiredContributor {
 public:
  errs::Result<dnsrecord::Contributions> BuildDesiredRecords(const ctx::Context& ctx) override;
  void Set(dnsrecord::Contributions contributions);
  void Add(dnsrecord::DesiredRecord record);
  void AddHold(dnsrecord::Hold hold);
  // Drops the owner's records and holds (the owner was deleted).
  void Drop(const dnsrecord::OwnerRef& owner);
  void Fail(errs::Error err);
  int64_t Calls() const;

 private:
  mutable std::mutex mu_;
  dnsrecord::Contributions contributions_;
  errs::Error error_;
  int64_t calls_ = 0;
};

// Holds one call at a fake provider until released: the first call of op
// made after the gate was set waits (in the provider's sleeper, with a
// latency of 1 ns) until Release, and Reached waits until it is held.
// Later calls pass. The provider must see one call at a time, as the
// engine makes them. The gate releases its call when it goes.
class CallGate {
 public:
  CallGate(std::shared_ptr<fakeprovider::FakeProvider> fake, fakeprovider::Op op);
  CallGate(const CallGate&) = delete;
  CallGate& operator=(const CallGate&) = delete;
  ~CallGate();

  void Reached() const;
  void Release();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// A logger that keeps every record in memory.
class CaptureLog {
 public:
  CaptureLog();
  logging::Logger Logger() const { return logger_; }
  std::vector<logging::Record> Records() const;
  // The records with this message.
  std::vector<logging::Record> WithMessage(std::string_view message) const;
  // The text form of an attribute of a record, empty when absent.
  static std::string Attr(const logging::Record& record, std::string_view key);
  static bool HasAttr(const logging::Record& record, std::string_view key);

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  logging::Logger logger_;
};

// Everything wired: two contributors (node publications first, DDNS
// records second), the real desired-state service, loader and preview
// service over the in-memory stores, the fake factory and one fake
// provider per provider ID, and the engine with a fake clock and a
// deterministic random source.
struct Harness {
  Harness();

  // A zone "<name>" of provider_id (enabled, provider enabled), with a fake
  // provider for the provider ID made on first use.
  dnszone::Zone AddZone(std::string id, std::string name, std::string provider_id = "p1");
  std::shared_ptr<fakeprovider::FakeProvider> Provider(const std::string& provider_id);
  // A desired A/AAAA record of a node publication (contributor 1) or a
  // DDNS record (contributor 2) in the zone.
  dnsrecord::DesiredRecord Want(const dnszone::Zone& zone, dnsrecord::OwnerRef owner,
                                std::string label, std::string value, std::string type = "A",
                                int64_t ttl = 0);
  // A record at the provider, managed for owner when owner.id is not empty.
  provider::Record Have(const dnszone::Zone& zone, dnsrecord::OwnerRef owner, std::string label,
                        std::string value, std::string type = "A", int64_t ttl = 0);

  std::shared_ptr<fakeprovider::FakeFactory> factory;
  std::map<std::string, std::shared_ptr<fakeprovider::FakeProvider>> providers;
  std::shared_ptr<MemoryZones> zones;
  std::shared_ptr<MemoryManagedRecords> managed;
  std::shared_ptr<MemoryRunStore> runs;
  std::shared_ptr<MemoryAudit> audit;
  std::shared_ptr<StaticContributor> publications;
  std::shared_ptr<StaticContributor> ddns;
  std::shared_ptr<DesiredStateService> desired;
  std::shared_ptr<dnsrecord::loader::Loader> loader;
  std::shared_ptr<PreviewService> preview;
  std::shared_ptr<timeutil::FakeClock> clock;
  std::shared_ptr<ident::FakeRandom> random;
  std::shared_ptr<Engine> engine;
  int64_t next_managed_ = 0;
};

dnsrecord::OwnerRef Publication(std::string id);
dnsrecord::OwnerRef DDNS(std::string id);

}  // namespace reconcile::reconciletest
