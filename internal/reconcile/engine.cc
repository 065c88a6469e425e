/*
 * Takes one caller at a time through a reconcile run: wait for the engine lock, store a running
 * row, get a preview, apply it zone by zone, settle the status, then finish the row, audit event,
 * outcome hook and log line. The three run methods differ only in what they pass to RunCore, while
 * Preview takes the same lock but stores no run. The lock passes from holder to waiter in arrival
 * order through a queue guarded by run_mutex_. ApplyZone adds to the run's Result and Collectors,
 * from which the status and the hook calls are worked out.
 */
#include "internal/reconcile/engine.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/timeutil/timeutil.h"

namespace reconcile {

namespace detail_engine {

// Runs its function on every way out of a scope (the engine lock's
// release, the end of a run's own context).
class OnExit {
 public:
  explicit OnExit(std::function<void()> run) : run_(std::move(run)) {}
  // A copy would run the function a second time, for instance releasing the engine lock twice.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { run_(); }

 private:
  std::function<void()> run_;
};

// An owner can be tied to an action as its own owner, through the desired or the actual record, or
// through the owners list, and a match in one of them is enough. action.owner must be set, as it
// is dereferenced untested.
bool ActionConcerns(const Action& action, const dnsrecord::OwnerRef& owner) {
  if (*action.owner == owner) return true;
  if (action.desired && action.desired->owner == owner) return true;
  if (action.actual && action.actual->owner == owner) return true;
  for (const auto& o : action.owners) {
    if (o == owner) return true;
  }
  return false;
}

bool NamesOwner(const ZonePreview& zone, const dnsrecord::OwnerRef& owner) {
  // Binary search needs desired_owners sorted by the owner's ordering; in an unsorted list an
  // owner could be missed.
  return std::binary_search(zone.desired_owners.begin(), zone.desired_owners.end(), owner);
}

// The zone previews narrowed to one owner's actions. A zone that failed to
// load is kept (and so counted as an error) when the owner wants records
// there: its outcome for the owner is unknown, not "nothing to do".
std::vector<ZonePreview> PreviewForOwner(std::vector<ZonePreview> zones,
                                         const dnsrecord::OwnerRef& owner) {
  std::vector<ZonePreview> out;
  for (ZonePreview& zone : zones) {
    if (zone.load_err) {
      if (NamesOwner(zone, owner)) out.push_back(std::move(zone));
      continue;
    }
    ZonePreview kept;
    kept.zone_id = zone.zone_id;
    kept.zone_name = zone.zone_name;
    kept.desired_owners = zone.desired_owners;
    kept.plan.records = zone.plan.records;
    for (Action& action : zone.plan.actions) {
      if (!ActionConcerns(action, owner)) continue;
      // The blocked flag is worked out anew from the actions kept, so a conflict that does not
      // involve this owner does not mark the narrowed plan as blocked.
      if (action.kind == kActionConflict) kept.plan.blocked = true;
      kept.plan.actions.push_back(std::move(action));
    }
    // A zone without actions for the owner is dropped, so RunCore neither applies it nor counts it
    // as a clean zone.
    if (!kept.plan.actions.empty()) out.push_back(std::move(kept));
  }
  return out;
}

}  // namespace detail_engine

const errs::Error& ErrEngineReentered() {
  // Built once, on first use, and thread-safe as a local static; the returned reference stays
  // valid afterwards.
  static const errs::Error err =
      errs::New("reconcile engine is busy: called from within its own run");
  return err;
}

const errs::Error& ErrEngineStopping() {
  static const errs::Error err = errs::New("reconcile engine is stopping");
  return err;
}

errs::Result<std::string> NewRunID(ident::Random& random) { return ident::NewID(random); }

std::shared_ptr<Engine> NewEngine(std::shared_ptr<ProviderFactory> adapters,
                                  std::shared_ptr<ManagedRecordWriter> managed,
                                  std::shared_ptr<PreviewLoader> preview,
                                  std::shared_ptr<RunStore> runs,
                                  std::shared_ptr<ZoneGetter> zones,
                                  std::shared_ptr<AuditRecorder> audit) {
  return std::make_shared<Engine>(std::move(adapters), std::move(managed), std::move(preview),
                                  std::move(runs), std::move(zones), std::move(audit));
}

Engine::Engine(std::shared_ptr<ProviderFactory> adapters,
               std::shared_ptr<ManagedRecordWriter> managed,
               std::shared_ptr<PreviewLoader> preview, std::shared_ptr<RunStore> runs,
               std::shared_ptr<ZoneGetter> zones, std::shared_ptr<AuditRecorder> audit)
    : adapters_(std::move(adapters)),
      managed_(std::move(managed)),
      preview_(std::move(preview)),
      runs_(std::move(runs)),
      zones_(std::move(zones)),
      clock_(std::make_shared<timeutil::SystemClock>()),
      audit_(std::move(audit)),
      random_(std::make_shared<ident::SecureRandom>()) {}

void Engine::Collectors::Report(QuotaOverflowEvent event) {
  // Counts every event, even one dropped below, because RunCore subtracts this number from
  // error_count. Three events for one owner give reported = 3 but a single entry in quota.
  ++reported;
  if (event.owner.id.empty() || !quota_owners.insert(event.owner).second) return;
  quota.push_back(std::move(event));
}

void Engine::Collectors::Report(PolicyRejectionEvent event) {
  ++reported;
  // The policy owners have a set of their own, so an owner that hits both limits is listed once in
  // each and adds 2 to auto_disabled_count.
  if (event.owner.id.empty() || !policy_owners.insert(event.owner).second) return;
  policy.push_back(std::move(event));
}

timeutil::Time Engine::Now() const { return clock_->Now(); }

errs::Result<std::string> Engine::NewID() { return NewRunID(*random_); }

std::pair<ctx::Context, ctx::CancelFunc> Engine::CallContext(const ctx::Context& ctx) const {
  timeutil::Duration timeout = request_timeout_ ? request_timeout_() : timeutil::Duration{};
  // An unset hook, a zero and a negative value all end in the default, so no call gets a deadline
  // that has already passed.
  if (timeout <= timeutil::Duration::zero()) timeout = kDefaultRequestTimeout;
  return ctx::WithTimeout(ctx, std::chrono::duration_cast<ctx::Duration>(timeout));
}

errs::Status Engine::Acquire(const ctx::Context& ctx) {
  // A thread that holds the lock and asks again would wait for itself forever. The test needs no
  // mutex: only this thread ever stores its own ID, so other threads cannot make it true by
  // racing.
  if (holder_.load() == std::this_thread::get_id()) return errs::Fail(ErrEngineReentered());
  std::unique_lock lock(run_mutex_);
  if (!running_) {
    // No holder means no waiter either: Release hands the lock on while
    // anyone waits.
    running_ = true;
    holder_.store(std::this_thread::get_id());
    return {};
  }
  // The waiter lives on this stack frame while the queue holds a pointer to it, so it must be out
  // of the queue before the function returns: Release pops it on a grant, and the erase below does
  // so when the caller gives up.
  LockWaiter self;
  auto place = waiters_.insert(waiters_.end(), &self);
  if (on_lock_wait_) {
    // The hook runs without the mutex so that other callers are not held up. The waiter is already
    // queued, so a grant may arrive during the hook; the wait then finds granted set and ends at
    // once.
    lock.unlock();
    on_lock_wait_();
    lock.lock();
  }
  if (!ctx.WaitUntil(lock, self.cv, std::nullopt, [&self] { return self.granted; })) {
    // Not granted, so still queued: leave without holding back those
    // behind.
    waiters_.erase(place);
    errs::Error err = ctx.Err();
    return errs::Fail(err ? err : ctx::Canceled());
  }
  // Set by the new holder itself, since Release knows the waiter but not its thread. running_ has
  // stayed true through the handover.
  holder_.store(std::this_thread::get_id());
  return {};
}

void Engine::Release() {
  // Cleared before the handover: done later, it could wipe the ID that the next holder has just
  // stored.
  holder_.store(std::thread::id{});
  std::lock_guard lock(run_mutex_);
  if (waiters_.empty()) {
    running_ = false;
    return;
  }
  LockWaiter* next = waiters_.front();
  waiters_.pop_front();
  // running_ stays true here, so a newcomer cannot slip in ahead of the queue. If A holds the lock
  // while B and C wait, A's release grants B, and a D arriving then queues behind C.
  next->granted = true;
  // Notified under the mutex: the waiter cannot see its grant and return
  // (ending `next`) before this call is done.
  next->cv.notify_one();
}

Outcome Engine::Run(const ctx::Context& ctx, RunOptions options) {
  return RunCore(ctx, std::nullopt, options);
}

Outcome Engine::RunAfterSourceSync(const ctx::Context& ctx,
                                   const std::vector<std::string>& /*source_ids*/,
                                   RunOptions options) {
  // The source IDs are ignored: a run after a source sync covers all owners, just as Run does.
  return RunCore(ctx, std::nullopt, options);
}

Outcome Engine::RunOwner(const ctx::Context& ctx, const dnsrecord::OwnerRef& owner, RunOptions options) {
  // Checked before the lock is asked for, so an invalid owner fails at once instead of waiting for
  // its turn.
  if (errs::Status valid = dnsrecord::Validate(owner); !valid) return Outcome{{}, valid.error()};
  return RunCore(ctx, owner, options);
}

errs::Result<Preview> Engine::Preview(const ctx::Context& ctx) {
  if (errs::Status got = Acquire(ctx); !got) return errs::Fail(got.error());
  detail_engine::OnExit release([this] { Release(); });
  // The result is built before release is destroyed, so the lock is held for the whole preview.
  return preview_->Preview(ctx);
}

Outcome Engine::RunCore(const ctx::Context& caller, const std::optional<dnsrecord::OwnerRef>& owner,
                        RunOptions options) {
  if (errs::Status got = Acquire(caller); !got) return Outcome{{}, got.error()};
  // Declared before end_context and so destroyed after it: the run's own context has ended by the
  // time the next caller gets the lock.
  detail_engine::OnExit release([this] { Release(); });
  // The lock may come free just as the caller gives up.
  if (errs::Error gone = caller.Err()) return Outcome{{}, gone};
  // The context of everything the run does from here on.
  ctx::Context ctx = caller;
  ctx::CancelFunc end_run;
  // With outlive_caller the run hangs on lifetime_ instead of the caller's context, so a caller
  // that gives up after this point no longer stops it.
  if (options.outlive_caller) std::tie(ctx, end_run) = ctx::WithCancel(lifetime_);
  detail_engine::OnExit end_context([&end_run] { end_run(); });

  timeutil::Time start = Now();
  errs::Result<std::string> id = NewID();
  if (!id) return Outcome{{}, errs::Wrap(id.error(), "create reconcile run ID")};

  Result result;
  result.id = *id;
  result.started_at = start;
  result.status = std::string(kStatusRunning);
  // A failure up to and including this step returns an empty result and skips the finalisation.
  // Once the row is stored, errors are gathered in first_err instead, so that the row is always
  // brought to an end below.
  if (errs::Status started = runs_->Start(ctx, ReconcileRun{.id = result.id,
                                                            .started_at = result.started_at,
                                                            .status = result.status});
      !started) {
    return Outcome{{}, started.error()};
  }

  errs::Error first_err;
  Collectors collectors;
  // The type needs its namespace here, because inside the class the plain name means the Preview
  // method.
  errs::Result<reconcile::Preview> preview = preview_->Preview(ctx);
  if (!preview) {
    // The status is left at running, which the finalisation turns into failed.
    result.error_count = 1;
    first_err = errs::Wrap(preview.error(), "create reconciliation plan");
  } else {
    std::vector<ZonePreview> zones = std::move(preview->zones);
    if (owner) zones = detail_engine::PreviewForOwner(std::move(zones), *owner);
    int64_t clean_zones = 0;
    for (const ZonePreview& zone : zones) {
      if (zone.load_err) {
        ++result.error_count;
        if (!first_err) first_err = zone.load_err;
        continue;
      }
      // An error in one zone does not stop the others; only the first error is kept for the
      // caller.
      errs::Error err = ApplyZone(ctx, result, collectors, zone);
      if (!err) {
        ++clean_zones;
      } else if (!first_err) {
        first_err = err;
      }
    }

    if (!collectors.quota.empty()) {
      // The owners are counted even when no hook is set. The hook gets a context of its own,
      // bounded by kBookkeepingTimeout, instead of the run's.
      result.auto_disabled_count += static_cast<int64_t>(collectors.quota.size());
      if (on_quota_overflow_) {
        auto [hook_ctx, cancel] = ctx::Detached(ctx, kBookkeepingTimeout);
        on_quota_overflow_(hook_ctx, collectors.quota);
        cancel();
      }
    }
    if (!collectors.policy.empty()) {
      result.auto_disabled_count += static_cast<int64_t>(collectors.policy.size());
      if (on_policy_rejection_) {
        auto [hook_ctx, cancel] = ctx::Detached(ctx, kBookkeepingTimeout);
        on_policy_rejection_(hook_ctx, collectors.policy);
        cancel();
      }
    }

    // Failed needs an error, no clean zone and nothing confirmed. With one zone that failed to
    // load and one clean zone, clean_zones is 1 and error_count 1, so the run is partial.
    if (first_err && clean_zones == 0 && result.confirmed_count == 0) {
      result.status = std::string(kStatusFailed);
    } else if (result.error_count > 0) {
      result.status = std::string(kStatusPartial);
    } else if (result.conflict_count == 0 || result.confirmed_count > 0 ||
               result.noop_count > 0) {
      result.status = std::string(kStatusSucceeded);
    } else {
      // Reached when conflicts are all there is: 2 conflicts with nothing confirmed and no noop
      // give blocked, while a single noop beside them gives succeeded.
      result.status = std::string(kStatusBlocked);
    }
  }

  // Finalisation.
  if (first_err && !result.failure) result.failure = apperror::DetailOf(first_err);
  result.finished_at = Now();
  // Only a failed preview still has the running status here, as each path through the zones sets
  // another one.
  if (result.status == kStatusRunning) result.status = std::string(kStatusFailed);
  // The row, the pruning, the audit event and the outcome hook share this separate time limit, so
  // they can complete after the run's own context was cancelled.
  auto [book_ctx, cancel] = ctx::Detached(ctx, kBookkeepingTimeout);
  (void)runs_->Finish(book_ctx, ReconcileRun{.id = result.id,
                                             .started_at = result.started_at,
                                             .finished_at = result.finished_at,
                                             .status = result.status,
                                             .created_count = result.created_count,
                                             .updated_count = result.updated_count,
                                             .deleted_count = result.deleted_count,
                                             .noop_count = result.noop_count,
                                             .conflict_count = result.conflict_count,
                                             .error_count = result.error_count});
  (void)runs_->PruneHistory(book_ctx, kRunHistoryLimit);
  if (audit_ != nullptr) {
    std::string message;
    // A failure's cause takes precedence over conflicts; without one, 2 conflicts give "跳过 2
    // 条同名冲突记录". A cause that shortens to nothing leaves the message list empty.
    if (result.failure && !result.failure->cause.empty()) {
      message = HumanizeReconcileCause(result.failure->cause);
    } else if (result.conflict_count > 0) {
      message = fmt::format("跳过 {} 条同名冲突记录", result.conflict_count);
    }
    std::vector<std::string> messages;
    if (!message.empty()) messages.push_back(std::move(message));
    if (errs::Status audited = audit_->Reconcile(book_ctx, result.id, result.status, messages);
        !audited && logger_) {
      logger_.Error("record reconcile audit event failed",
                    {{"run_id", result.id}, logging::ErrorAttr(audited.error())});
    }
  }
  if (on_run_outcome_) {
    // Errors not covered by a quota or policy event: 5 errors with 3 reported leave 2. The clamp
    // keeps the number from going negative when events outnumber the counted errors.
    int64_t unexplained = result.error_count - collectors.reported;
    if (unexplained < 0) unexplained = 0;
    // The third argument is true for a run over all owners and false for one narrowed to a single
    // owner.
    on_run_outcome_(book_ctx, result, !owner.has_value(), unexplained);
  }
  LogReconcile(result);
  cancel();

  errs::Error returned;
  // Must come before the move of result in the next line, as it reads the status. Succeeded and
  // blocked runs return no error.
  if (result.status == kStatusFailed || result.status == kStatusPartial) returned = first_err;
  return Outcome{std::move(result), std::move(returned)};
}

nlohmann::ordered_json ToJson(const Result& result) {
  // The ordered type keeps the keys in the order they are assigned, so moving a line changes the
  // output.
  nlohmann::ordered_json j;
  j["id"] = result.id;
  j["started_at"] = timeutil::FormatRFC3339(result.started_at);
  j["finished_at"] = timeutil::FormatRFC3339(result.finished_at);
  j["status"] = result.status;
  j["created_count"] = result.created_count;
  j["updated_count"] = result.updated_count;
  j["deleted_count"] = result.deleted_count;
  j["noop_count"] = result.noop_count;
  j["conflict_count"] = result.conflict_count;
  j["error_count"] = result.error_count;
  // Left out when zero, as failure is when unset; readers must treat both keys as optional, while
  // the other counts are written even when zero.
  if (result.auto_disabled_count != 0) j["auto_disabled_count"] = result.auto_disabled_count;
  if (result.failure) j["failure"] = *result.failure;
  j["confirmed_count"] = result.confirmed_count;
  return j;
}

}  // namespace reconcile
