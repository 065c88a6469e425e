// The reconciliation engine: the only object that changes records at DNS
// providers. A run plans every reconcilable zone (PreviewLoader), applies
// each zone's plan through a fresh adapter, keeps the managed records in
// step with what the provider confirmed, records the run, its actions and
// audit events, and hands quota and IP-policy refusals and the outcome to
// hooks. One lock makes runs, previews, forced deletes and the removal of
// record owners strictly sequential.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/apperror/apperror.h"
#include "internal/ctx/ctx.h"
#include "internal/dnsrecord/actual.h"
#include "internal/dnsrecord/desired.h"
#include "internal/dnszone/dnszone.h"
#include "internal/errs/errs.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"
#include "internal/reconcile/factory.h"
#include "internal/reconcile/plan.h"
#include "internal/reconcile/preview.h"
#include "internal/repository/reconcile_store.h"
#include "internal/timeutil/timeutil.h"

namespace reconcile {

// Run statuses.
inline constexpr std::string_view kStatusRunning = "running";
inline constexpr std::string_view kStatusSucceeded = "succeeded";
inline constexpr std::string_view kStatusPartial = "partial";
inline constexpr std::string_view kStatusFailed = "failed";
inline constexpr std::string_view kStatusBlocked = "blocked";
// Result of a skipped action row.
inline constexpr std::string_view kResultSkipped = "skipped";

// How many runs the history keeps.
inline constexpr int64_t kRunHistoryLimit = repository::kRunHistoryLimit;
// Deadline of the bookkeeping after a run (hooks, run row, audit).
inline constexpr std::chrono::seconds kBookkeepingTimeout{5};
// Deadline of one provider call when the request timeout reads 0 or less.
inline constexpr std::chrono::seconds kDefaultRequestTimeout{30};

// --- stored rows ---

// One run and one recorded action of a run, as the run store keeps them.
using ReconcileRun = repository::ReconcileRun;
using ReconcileAction = repository::ReconcileAction;

// --- dependencies, each satisfied by a store or service the shell wires in ---

// Managed-record rows. The engine calls only Ensure and DeleteIfExists.
class ManagedRecordWriter {
 public:
  virtual ~ManagedRecordWriter() = default;
  virtual errs::Status Create(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) = 0;
  virtual errs::Status Delete(const ctx::Context& ctx, std::string_view id) = 0;
  virtual errs::Status DeleteIfExists(const ctx::Context& ctx, std::string_view id) = 0;
  virtual errs::Status Ensure(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) = 0;
  virtual errs::Status Update(const ctx::Context& ctx, const dnsrecord::ManagedRecord& record) = 0;
};

// Offered by a ManagedRecordWriter that can also read rows; the forced
// deletes of managed records need it.
class ManagedRecordReader {
 public:
  virtual ~ManagedRecordReader() = default;
  virtual errs::Result<dnsrecord::ManagedRecord> GetByZone(const ctx::Context& ctx,
                                                           std::string_view zone_id,
                                                           std::string_view id) = 0;
  virtual errs::Result<std::vector<dnsrecord::ManagedRecord>> ListByZone(
      const ctx::Context& ctx, std::string_view zone_id) = 0;
};

// Run and action rows.
class RunStore {
 public:
  virtual ~RunStore() = default;
  virtual errs::Status Finish(const ctx::Context& ctx, const ReconcileRun& run) = 0;
  virtual errs::Status PruneHistory(const ctx::Context& ctx, int64_t keep) = 0;
  virtual errs::Status RecordAction(const ctx::Context& ctx, const ReconcileAction& action) = 0;
  virtual errs::Status Start(const ctx::Context& ctx, const ReconcileRun& run) = 0;
};

// Zone rows. The engine calls only Get.
class ZoneGetter {
 public:
  virtual ~ZoneGetter() = default;
  virtual errs::Result<dnszone::Zone> Get(const ctx::Context& ctx, std::string_view zone_id) = 0;
  virtual errs::Result<bool> ProviderEnabled(const ctx::Context& ctx, std::string_view zone_id) = 0;
};

// The audit events of DNS changes and of runs (the audit recorder).
class AuditRecorder {
 public:
  virtual ~AuditRecorder() = default;
  // Action "dns.<operation>", resource "dns"; the detail is text followed
  // by the first message in full-width parentheses.
  virtual errs::Status DNS(const ctx::Context& ctx, std::string_view run_id,
                           std::string_view action_id, std::string_view resource_id,
                           std::string_view text, std::string_view operation,
                           std::string_view result, const std::vector<std::string>& messages) = 0;
  // Action and resource "reconcile"; the first message is the detail.
  virtual errs::Status Reconcile(const ctx::Context& ctx, std::string_view run_id,
                                 std::string_view result,
                                 const std::vector<std::string>& messages) = 0;
};

// --- refusals and hooks ---

// A create refused because the zone's record quota is used up.
struct QuotaOverflowEvent {
  std::string zone_id;
  std::string zone_name;
  dnsrecord::OwnerRef owner;
  std::string record_name;
  std::string cause;

  friend bool operator==(const QuotaOverflowEvent&, const QuotaOverflowEvent&) = default;
};

// A create or update refused because the provider does not accept the
// target address.
struct PolicyRejectionEvent {
  std::string zone_id;
  std::string zone_name;
  dnsrecord::OwnerRef owner;
  std::string record_name;
  std::string target_ip;
  std::string inferred_policy;  // "private_tailscale", "public" or empty
  std::string cause;

  friend bool operator==(const PolicyRejectionEvent&, const PolicyRejectionEvent&) = default;
};

struct Result;

using QuotaOverflowHandler =
    std::function<void(const ctx::Context&, const std::vector<QuotaOverflowEvent>&)>;
using PolicyRejectionHandler =
    std::function<void(const ctx::Context&, const std::vector<PolicyRejectionEvent>&)>;
using RunOutcomeHandler = std::function<void(const ctx::Context&, const Result& result,
                                             bool full_run, int64_t unexplained_errors)>;

// Hooks of the forced deletes, called once the record is gone.
using ManagedDeleteHook =
    std::function<errs::Status(const ctx::Context&, const dnsrecord::ManagedRecord&)>;
using RemoteDeleteHook =
    std::function<errs::Status(const ctx::Context&, const provider::Record&)>;

// --- removing owners ---

// The managed records one owner (a DDNS record or a node publication)
// holds in one zone.
struct OwnerZone {
  dnsrecord::OwnerRef owner;
  std::string zone_id;
};

// What the removal of owners' provider records did.
struct OwnerCleanup {
  int64_t removed = 0;
  // Records whose removal failed; their managed rows stay for the next run.
  int64_t left_behind = 0;
  // The first failure (a listing failure counts as one), none when all went.
  errs::Error first_error;
  // The rows of the records left behind.
  std::vector<dnsrecord::ManagedRecord> kept;
};

// Names, under the engine lock, the owners whose records go.
using OwnerLister =
    std::function<errs::Result<std::vector<OwnerZone>>(const ctx::Context&)>;
// Deletes the owners' rows once their records went (or failed to go).
using OwnerRemover = std::function<void(const ctx::Context&, const OwnerCleanup&)>;

// --- results ---

// The outcome of one run or forced delete. JSON: "id", "started_at",
// "finished_at", "status", "created_count", "updated_count",
// "deleted_count", "noop_count", "conflict_count", "error_count",
// "auto_disabled_count" (left out when 0), "failure" (left out when
// absent), "confirmed_count".
struct Result {
  std::string id;
  timeutil::Time started_at{};
  timeutil::Time finished_at{};
  std::string status;
  int64_t created_count = 0;
  int64_t updated_count = 0;
  int64_t deleted_count = 0;
  int64_t noop_count = 0;
  int64_t conflict_count = 0;
  int64_t error_count = 0;
  int64_t auto_disabled_count = 0;
  std::optional<apperror::Detail> failure;
  int64_t confirmed_count = 0;
};

nlohmann::ordered_json ToJson(const Result& result);

// Returned by an engine operation that a hook called while the engine lock
// was held on the same thread: "reconcile engine is busy: called from
// within its own run".
const errs::Error& ErrEngineReentered();
// Returned by a removal of owners that took the engine lock after the
// engine's lifetime ended: "reconcile engine is stopping". Nothing was
// removed.
const errs::Error& ErrEngineStopping();

// Shortens an error text for users: drops the "apply ..." prefix of a
// failed action, "create reconciliation plan:" and known kind and provider
// prefixes.
std::string HumanizeReconcileCause(std::string_view text);

// A fresh 32-hex identifier (runs, actions, markers, managed rows).
errs::Result<std::string> NewRunID(ident::Random& random);

// The record a forced delete removes: by provider ID, else by name (letter
// case, blanks and one trailing dot aside), type (letter case aside) and
// exact value. Nothing else matches.
std::optional<provider::Record> MatchRemoteRecordForDelete(
    const std::vector<provider::Record>& records, std::string_view provider_record_id,
    std::string_view name, std::string_view type, std::string_view value);

// Trimmed, lower case, one trailing dot dropped.
std::string NormalizeDNSRecordName(std::string_view name);

// How a run treats its caller's context.
struct RunOptions {
  // Once the run holds the engine lock it no longer ends with the caller's
  // context (a client that stopped waiting): it applies every zone and
  // writes its managed records, action rows and audit events, and only the
  // engine's lifetime context (SetLifetime) ends it early. Waiting for the
  // lock still ends with the caller's context.
  bool outlive_caller = false;
};

// A Result with the error that came with it. Once a run (or forced delete)
// has begun, `result` is complete (ID, status, counts, finish time) whether
// or not `err` is set; an error before that comes with an all-zero Result.
struct Outcome {
  Result result;
  errs::Error err;
};

class Engine;

// The engine over its dependencies, with the system clock, the secure
// random source, no logger and no hooks. The audit recorder may be null.
std::shared_ptr<Engine> NewEngine(std::shared_ptr<ProviderFactory> adapters,
                                  std::shared_ptr<ManagedRecordWriter> managed,
                                  std::shared_ptr<PreviewLoader> preview,
                                  std::shared_ptr<RunStore> runs,
                                  std::shared_ptr<ZoneGetter> zones,
                                  std::shared_ptr<AuditRecorder> audit);

class Engine {
 public:
  Engine(std::shared_ptr<ProviderFactory> adapters, std::shared_ptr<ManagedRecordWriter> managed,
         std::shared_ptr<PreviewLoader> preview, std::shared_ptr<RunStore> runs,
         std::shared_ptr<ZoneGetter> zones, std::shared_ptr<AuditRecorder> audit);
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Setters: plain assignments, for use before the engine is shared.
  void SetLogger(logging::Logger logger) { logger_ = std::move(logger); }
  void SetQuotaOverflowHandler(QuotaOverflowHandler hook) { on_quota_overflow_ = std::move(hook); }
  void SetPolicyRejectionHandler(PolicyRejectionHandler hook) {
    on_policy_rejection_ = std::move(hook);
  }
  void SetRunOutcomeHandler(RunOutcomeHandler hook) { on_run_outcome_ = std::move(hook); }
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }
  // The deadline of every provider call (the request timeout of the
  // runtime settings, read at each call); 0 or less means 30 s.
  void SetRequestTimeout(std::function<timeutil::Duration()> timeout) {
    request_timeout_ = std::move(timeout);
  }
  // The context that ends with the backend: it ends the runs that outlive
  // their callers. Without one they always finish.
  void SetLifetime(ctx::Context lifetime) { lifetime_ = std::move(lifetime); }
  // Called on a caller's thread when it finds the engine lock taken and has
  // joined the queue of its waiters (tests act on a waiting caller through
  // it).
  void SetLockWaitHook(std::function<void()> hook) { on_lock_wait_ = std::move(hook); }

  // A full run of every reconcilable zone. A caller whose context ended
  // while it waited for the lock gets no run.
  Outcome Run(const ctx::Context& ctx, RunOptions options = {});
  // The same full run; the list of synchronised sources does not narrow it.
  Outcome RunAfterSourceSync(const ctx::Context& ctx, const std::vector<std::string>& source_ids,
                             RunOptions options = {});
  // A run limited to the actions of one owner (validated first).
  Outcome RunOwner(const ctx::Context& ctx, const dnsrecord::OwnerRef& owner, RunOptions options = {});
  // Every zone's plan, made under the engine lock.
  errs::Result<reconcile::Preview> Preview(const ctx::Context& ctx);

  // The zone's records as the provider lists them (no lock).
  errs::Result<std::vector<provider::Record>> ListRemoteRecords(const ctx::Context& ctx,
                                                                std::string_view zone_id);
  // Removes a managed record at the provider and its managed row.
  Outcome ForceDeleteManagedRecord(const ctx::Context& ctx, std::string_view zone_id,
                                   std::string_view managed_id,
                                   const std::vector<ManagedDeleteHook>& hooks);
  // Removes a provider record that no managed row covers.
  Outcome ForceDeleteRemoteRecord(const ctx::Context& ctx, std::string_view zone_id,
                                  const provider::Record& record,
                                  const std::vector<RemoteDeleteHook>& hooks);
  // Deletes owners with their provider records, so that no run crosses the
  // delete. Under the engine lock: list names the owners, the managed rows
  // of every zone they hold records in are read, then every managed record
  // each owner holds there is force-deleted as ForceDeleteManagedRecord
  // does without hooks (a small run each), and remove deletes the owner
  // rows, before the lock goes. A run therefore either ended before (and
  // what it made is removed here) or begins after (and finds no owner).
  // list and remove must not use the engine (a call from them gets
  // ErrEngineReentered).
  //
  // The removal either changes nothing and fails, or goes to its end:
  // - a caller whose context ends before the lock is its own gets that
  //   error, and an engine whose lifetime (SetLifetime) ended by then gives
  //   ErrEngineStopping; a failure of list or of reading the managed rows
  //   is returned as it is. Then nothing was deleted anywhere and remove
  //   does not run, so no owner goes whose records were not all read;
  // - from the first provider call on, the work no longer ends with the
  //   caller: the forced deletes end only with the engine's lifetime (a
  //   record they could not remove is reported in OwnerCleanup, its row
  //   kept), and remove runs on ctx::Detached, so an owner whose records
  //   went (or failed to go) is deleted all the same. The reads before run
  //   on ctx::Detached too, so that the engine stopping meanwhile does not
  //   cut them.
  errs::Result<OwnerCleanup> RemoveOwners(const ctx::Context& ctx, const OwnerLister& list,
                                          const OwnerRemover& remove);

  // Runs work under the engine lock, so that no run, preview, forced delete
  // or removal of owners crosses it (deleting a zone or a provider account,
  // whose rows a run would otherwise write to while they go). A caller
  // whose context ends before the lock is its own gets that error and work
  // does not run; from then on work runs on ctx::Detached, so that the
  // caller leaving does not cut it short. work must not use the engine.
  errs::Status Exclusive(const ctx::Context& ctx,
                         const std::function<void(const ctx::Context&)>& work);

 private:
  // The refusals of one run: at most one event per owner in each list,
  // and the number of reports (every refused create or update).
  struct Collectors {
    std::vector<QuotaOverflowEvent> quota;
    std::set<dnsrecord::OwnerRef> quota_owners;
    std::vector<PolicyRejectionEvent> policy;
    std::set<dnsrecord::OwnerRef> policy_owners;
    int64_t reported = 0;

    void Report(QuotaOverflowEvent event);
    void Report(PolicyRejectionEvent event);
  };

  Outcome RunCore(const ctx::Context& caller, const std::optional<dnsrecord::OwnerRef>& owner,
                  RunOptions options);
  errs::Error ApplyZone(const ctx::Context& ctx, Result& result, Collectors& collectors,
                        const ZonePreview& zone);
  errs::Error ApplyAction(const ctx::Context& ctx, Result& result, provider::Provider& adapter,
                          Collectors& collectors, const dnszone::Zone& zone, const Action& action);
  struct Mutation {
    std::string provider_record_id;
    errs::Error err;
  };
  Mutation Mutate(const ctx::Context& ctx, provider::Provider& adapter, const dnszone::Zone& zone,
                  const Action& action);

  // What a forced delete removes and how it reports.
  struct ForceDeleteTarget {
    Action action;                   // the delete, for the action row and audit event
    std::string provider_record_id;  // matched first
    std::string fallback_record_id;  // the row's provider record ID when the match has none
    bool require_match = false;      // an unmatched record is not_found (remote records)
    std::string managed_id;          // the managed row to remove, if any
    std::function<void(const ctx::Context&)> run_hooks;
  };
  Outcome ForceDeleteCore(const ctx::Context& ctx, const dnszone::Zone& zone,
                          provider::Provider& adapter, const ForceDeleteTarget& target);
  // ForceDeleteManagedRecord once the lock is held.
  Outcome ForceDeleteManagedLocked(const ctx::Context& ctx, std::string_view zone_id,
                                   std::string_view managed_id,
                                   const std::vector<ManagedDeleteHook>& hooks);
  // Bookkeeping.
  errs::Status RecordActionRow(const ctx::Context& ctx, std::string_view run_id,
                               std::string_view zone_id, std::string_view result,
                               const Action& action, std::string_view error_text,
                               timeutil::Duration duration, std::string_view provider_record_id);
  void RecordAuditDNS(const ctx::Context& ctx, std::string_view run_id, std::string_view result,
                      const std::vector<std::string>& messages, const dnszone::Zone& zone,
                      const Action& action);
  void LogDNS(std::string_view run_id, std::string_view result, timeutil::Duration duration,
              const std::vector<std::string>& messages, const dnszone::Zone& zone,
              const Action& action);
  void LogReconcile(const Result& result);

  // The context of one provider call: the caller's, with the request
  // timeout as deadline.
  std::pair<ctx::Context, ctx::CancelFunc> CallContext(const ctx::Context& ctx) const;
  timeutil::Time Now() const;
  errs::Result<std::string> NewID();

  // Waits for the engine lock (or the context's end); the lock goes to its
  // waiters in the order they came. A caller on the thread that holds it
  // gets ErrEngineReentered at once.
  errs::Status Acquire(const ctx::Context& ctx);
  // Hands the lock to the longest waiter, or frees it.
  void Release();

  std::shared_ptr<ProviderFactory> adapters_;
  std::shared_ptr<ManagedRecordWriter> managed_;
  std::shared_ptr<PreviewLoader> preview_;
  std::shared_ptr<RunStore> runs_;
  std::shared_ptr<ZoneGetter> zones_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<AuditRecorder> audit_;
  logging::Logger logger_;
  QuotaOverflowHandler on_quota_overflow_;
  PolicyRejectionHandler on_policy_rejection_;
  RunOutcomeHandler on_run_outcome_;
  std::shared_ptr<ident::Random> random_;
  std::function<timeutil::Duration()> request_timeout_;
  ctx::Context lifetime_ = ctx::Context::Background();
  std::function<void()> on_lock_wait_;

  // The engine lock: a flag and the queue of its waiters under a mutex, so
  // that waiting can end with the caller's context, plus the holder's
  // thread to refuse re-entry. Release hands the lock to the front waiter
  // itself (running_ stays set), so a caller that comes meanwhile queues
  // behind it; a waiter whose context ends leaves the queue.
  struct LockWaiter {
    std::condition_variable cv;
    bool granted = false;
  };
  std::mutex run_mutex_;
  bool running_ = false;
  std::list<LockWaiter*> waiters_;
  std::atomic<std::thread::id> holder_{};
};

}  // namespace reconcile
