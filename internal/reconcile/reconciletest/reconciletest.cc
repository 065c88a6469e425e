/*
 * Gives reconcile tests in-memory stores, an audit sink, desired-record sources, a call gate and a
 * log capture, and wires them to the real services in Harness. Tests usually seed the wanted side
 * with Want and the existing side with Have, run a preview or the engine, then read the stores
 * back. The stores guard their state with a mutex and hand out copies, so a test can inspect them
 * while calls are running. An injected error stays in force until it is replaced, and setting an
 * empty error switches it off. A CallGate holds one provider call so that a test can act in the
 * middle of it.
 */
#include "internal/reconcile/reconciletest/reconciletest.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"

namespace reconcile::reconciletest {

// The owner kind set here and in DDNS also decides which contributor Harness::Want feeds.
dnsrecord::OwnerRef Publication(std::string id) {
  return {std::string(dnsrecord::kOwnerKindNodePublication), std::move(id)};
}
dnsrecord::OwnerRef DDNS(std::string id) {
  return {std::string(dnsrecord::kOwnerKindDDNSRecord), std::move(id)};
}

// --- MemoryZones ---

errs::Result<dnszone::Zone> MemoryZones::Get(const ctx::Context& /*ctx*/,
                                             std::string_view zone_id) {
  std::lock_guard lock(mu_);
  // A lasting error comes first and leaves the countdown below untouched. The extra check on the
  // stored error lets FailGet with an empty error restore normal lookups.
  if (auto it = get_errors_.find(zone_id); it != get_errors_.end() && it->second) {
    return errs::Fail(it->second);
  }
  // Lets a set number of calls through, then fails all later ones. With 2, the first two calls
  // count down to 1 and 0, and the third finds 0 and fails; the count then stays at 0. With 0 the
  // first call already fails.
  if (auto it = get_errors_after_.find(zone_id); it != get_errors_after_.end()) {
    if (it->second.first <= 0) return errs::Fail(it->second.second);
    --it->second.first;
  }
  for (const auto& z : zones_) {
    // Disabled zones are returned as well; judging the flag is left to the caller.
    if (z.id == zone_id) return z;
  }
  return errs::Fail(apperror::New(apperror::kNotFound, "DNS zone not found"));
}

errs::Result<bool> MemoryZones::ProviderEnabled(const ctx::Context& /*ctx*/,
                                                std::string_view zone_id) {
  std::lock_guard lock(mu_);
  for (const auto& z : zones_) {
    if (z.id != zone_id) continue;
    auto it = provider_enabled_.find(z.provider_id);
    // A provider counts as enabled until SetProviderEnabled says otherwise, so tests need not
    // register it. An unknown zone gives false and no error.
    return it == provider_enabled_.end() || it->second;
  }
  return false;
}

// Returns zones in the order they were first put, not sorted by name. A zone needs both its own
// flag and its provider's to be listed.
errs::Result<std::vector<dnszone::Zone>> MemoryZones::ListReconcilable(
    const ctx::Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  if (list_error_) return errs::Fail(list_error_);
  std::vector<dnszone::Zone> out;
  for (const auto& z : zones_) {
    auto it = provider_enabled_.find(z.provider_id);
    bool provider_on = it == provider_enabled_.end() || it->second;
    if (z.enabled && provider_on) out.push_back(z);
  }
  return out;
}

// Replaces a zone with the same ID in place, so the store holds one row per ID and the zone keeps
// its position in listings.
void MemoryZones::Put(dnszone::Zone zone) {
  std::lock_guard lock(mu_);
  for (auto& z : zones_) {
    if (z.id == zone.id) {
      z = std::move(zone);
      return;
    }
  }
  zones_.push_back(std::move(zone));
}

void MemoryZones::SetProviderEnabled(std::string provider_id, bool enabled) {
  std::lock_guard lock(mu_);
  provider_enabled_[std::move(provider_id)] = enabled;
}

void MemoryZones::FailGet(std::string zone_id, errs::Error err) {
  std::lock_guard lock(mu_);
  get_errors_[std::move(zone_id)] = std::move(err);
}

void MemoryZones::FailGetAfter(std::string zone_id, int after, errs::Error err) {
  std::lock_guard lock(mu_);
  // Calling this again for the same zone overwrites both the error and the remaining count, which
  // restarts the countdown.
  get_errors_after_[std::move(zone_id)] = {after, std::move(err)};
}

void MemoryZones::FailList(errs::Error err) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(err);
}

// The row stays: Get still finds the zone with enabled set to false, while ListReconcilable drops
// it. An unknown ID changes nothing.
void MemoryZones::Disable(std::string_view zone_id) {
  std::lock_guard lock(mu_);
  for (auto& z : zones_) {
    if (z.id == zone_id) z.enabled = false;
  }
}

// --- MemoryManagedRecords ---

errs::Status MemoryManagedRecords::Create(const ctx::Context& /*ctx*/,
                                          const dnsrecord::ManagedRecord& record) {
  // Only the ID is checked for duplicates. Unlike Ensure, this neither validates the record nor
  // removes rows that clash on other fields.
  std::lock_guard lock(mu_);
  for (const auto& r : rows_) {
    if (r.id == record.id) {
      return errs::Fail(apperror::New(apperror::kConflict, "create managed DNS record: duplicate ID"));
    }
  }
  rows_.push_back(record);
  return {};
}

// A missing row is an error here, whereas DeleteIfExists treats it as success.
errs::Status MemoryManagedRecords::Delete(const ctx::Context& /*ctx*/, std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(rows_.begin(), rows_.end(), [&](const auto& r) { return r.id == id; });
  if (it == rows_.end()) {
    return errs::Fail(apperror::New(apperror::kNotFound, "managed DNS record not found"));
  }
  rows_.erase(it);
  return {};
}

errs::Status MemoryManagedRecords::DeleteIfExists(const ctx::Context& ctx,
                                                  std::string_view id) {
  // Checked before the counter, so a call with a finished context is not counted and removes
  // nothing.
  if (errs::Error done = ctx.Err()) return errs::Fail(done);
  std::lock_guard lock(mu_);
  // Counts attempts: calls that then fail on the injected error or on an empty ID are included.
  ++delete_calls_;
  if (delete_error_) return errs::Fail(delete_error_);
  if (id.empty()) {
    return errs::Fail(apperror::New(apperror::kValidation, "managed DNS record ID must not be empty"));
  }
  // Removing no row is a success too, so repeating a delete gives the same result.
  std::erase_if(rows_, [&](const auto& r) { return r.id == id; });
  return {};
}

errs::Status MemoryManagedRecords::Ensure(const ctx::Context& /*ctx*/,
                                          const dnsrecord::ManagedRecord& record) {
  std::lock_guard lock(mu_);
  // Counted before the injected error and the validation, so EnsureCalls reports attempts and not
  // stored rows.
  ++ensure_calls_;
  if (ensure_error_) return errs::Fail(ensure_error_);
  if (errs::Status valid = dnsrecord::Validate(record); !valid) {
    return errs::Fail(apperror::New(apperror::kValidation, valid.error()));
  }
  // Makes room for the record by removing rows with another ID that describe the same provider
  // record in the same zone, or that have the same owner and type. The second test looks at
  // neither zone nor name: if m1 belongs to n1 with type A, ensuring m9 for n1 with type A removes
  // m1 even when m1 is in another zone. The row with the record's own ID is spared, so the loop
  // below can replace it where it stands.
  std::erase_if(rows_, [&](const dnsrecord::ManagedRecord& r) {
    if (r.id == record.id) return false;
    bool same_record = r.zone_id == record.zone_id && r.provider_record_id == record.provider_record_id;
    bool same_slot = r.owner == record.owner && r.type == record.type;
    return same_record || same_slot;
  });
  for (auto& r : rows_) {
    if (r.id == record.id) {
      r = record;
      return {};
    }
  }
  rows_.push_back(record);
  return {};
}

errs::Status MemoryManagedRecords::Update(const ctx::Context& /*ctx*/,
                                          const dnsrecord::ManagedRecord& record) {
  std::lock_guard lock(mu_);
  for (auto& r : rows_) {
    if (r.id == record.id) {
      // The zone of an existing row cannot be changed by an update. It is saved before the
      // assignment overwrites the row and put back afterwards; the other fields are taken from the
      // argument.
      std::string zone = r.zone_id;
      r = record;
      r.zone_id = zone;
      return {};
    }
  }
  return errs::Fail(apperror::New(apperror::kNotFound, "managed DNS record not found"));
}

// Both IDs must match, so asking for an existing record under the wrong zone gives the same
// not-found error as an unknown ID. Empty arguments are rejected before any lookup.
errs::Result<dnsrecord::ManagedRecord> MemoryManagedRecords::GetByZone(const ctx::Context& ctx,
                                                                       std::string_view zone_id,
                                                                       std::string_view id) {
  if (errs::Error done = ctx.Err()) return errs::Fail(done);
  if (zone_id.empty() || id.empty()) {
    return errs::Fail(apperror::New(apperror::kValidation,
                                    "DNS zone ID and managed DNS record ID are required"));
  }
  std::lock_guard lock(mu_);
  for (const auto& r : rows_) {
    if (r.zone_id == zone_id && r.id == id) return r;
  }
  return errs::Fail(apperror::New(apperror::kNotFound, "managed DNS record not found"));
}

errs::Result<std::vector<dnsrecord::ManagedRecord>> MemoryManagedRecords::ListByZone(
    const ctx::Context& /*ctx*/, std::string_view zone_id) {
  std::lock_guard lock(mu_);
  if (list_error_) return errs::Fail(list_error_);
  std::vector<dnsrecord::ManagedRecord> out;
  for (const auto& r : rows_) {
    if (r.zone_id == zone_id) out.push_back(r);
  }
  // Sorts by name, then type, then ID, so the result does not depend on the order in which rows
  // were stored.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.name, a.type, a.id) < std::tie(b.name, b.type, b.id);
  });
  return out;
}

// Seeds a row as it is, without validation, a duplicate check or the eviction that Ensure does.
// Tests can thus set up states that the regular calls would refuse or tidy up.
void MemoryManagedRecords::Put(dnsrecord::ManagedRecord record) {
  std::lock_guard lock(mu_);
  rows_.push_back(std::move(record));
}

std::vector<dnsrecord::ManagedRecord> MemoryManagedRecords::All() const {
  std::lock_guard lock(mu_);
  return rows_;
}

// Looks across all zones. If Put has stored an ID twice, the row stored first is returned.
std::optional<dnsrecord::ManagedRecord> MemoryManagedRecords::Find(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& r : rows_) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

// Takes effect on the next Ensure. A failed Ensure returns before it touches the rows, so the
// stored state stays as it was.
void MemoryManagedRecords::FailEnsure(errs::Error err) {
  std::lock_guard lock(mu_);
  ensure_error_ = std::move(err);
}

void MemoryManagedRecords::FailDeleteIfExists(errs::Error err) {
  std::lock_guard lock(mu_);
  delete_error_ = std::move(err);
}

void MemoryManagedRecords::FailList(errs::Error err) {
  std::lock_guard lock(mu_);
  list_error_ = std::move(err);
}

int64_t MemoryManagedRecords::EnsureCalls() const {
  std::lock_guard lock(mu_);
  return ensure_calls_;
}

int64_t MemoryManagedRecords::DeleteCalls() const {
  std::lock_guard lock(mu_);
  return delete_calls_;
}

// --- MemoryRunStore ---

errs::Status MemoryRunStore::Start(const ctx::Context& /*ctx*/, const ReconcileRun& run) {
  std::lock_guard lock(mu_);
  if (start_error_) return errs::Fail(start_error_);
  // A default-constructed time counts as not set, so a run needs both an ID and a start time.
  if (run.id.empty() || run.started_at == timeutil::Time{}) {
    return errs::Fail(errs::New("invalid reconcile run start"));
  }
  for (const auto& r : runs_) {
    if (r.id == run.id) return errs::Fail(errs::New("start reconcile run: duplicate ID"));
  }
  // Copies three fields and ignores the rest of the argument, so results filled in too early do
  // not show until Finish. An empty status becomes the running status.
  ReconcileRun row;
  row.id = run.id;
  row.started_at = run.started_at;
  row.status = run.status.empty() ? std::string(kStatusRunning) : run.status;
  runs_.push_back(std::move(row));
  return {};
}

errs::Status MemoryRunStore::RecordAction(const ctx::Context& /*ctx*/,
                                          const ReconcileAction& action) {
  std::lock_guard lock(mu_);
  // A no-op is accepted but not stored. This comes before the injected error and the checks, so a
  // no-op succeeds even after FailRecordAction.
  if (action.action == kActionNoop) return {};
  if (action_error_) return errs::Fail(action_error_);
  // The record type may be empty for a conflict only. A duration of zero is valid; a negative one
  // is not.
  if (action.id.empty() || action.run_id.empty() || action.zone_id.empty() ||
      action.action.empty() || action.record_name.empty() ||
      (action.record_type.empty() && action.action != kActionConflict) || action.result.empty() ||
      action.duration < timeutil::Duration::zero()) {
    return errs::Fail(errs::New("invalid reconcile action"));
  }
  // The run must have been started first. An action for a run that was pruned or never started is
  // refused, so stored actions belong to a stored run.
  bool run_known = std::any_of(runs_.begin(), runs_.end(),
                               [&](const auto& r) { return r.id == action.run_id; });
  if (!run_known) return errs::Fail(errs::New("record reconcile action: unknown run"));
  ReconcileAction row = action;
  // Cut down to whole milliseconds, not rounded: 1999 microseconds is stored as 1 ms. Tests must
  // compare against the shortened value.
  row.duration = std::chrono::duration_cast<std::chrono::milliseconds>(action.duration);
  actions_.push_back(std::move(row));
  return {};
}

errs::Status MemoryRunStore::Finish(const ctx::Context& /*ctx*/, const ReconcileRun& run) {
  std::lock_guard lock(mu_);
  if (finish_error_) return errs::Fail(finish_error_);
  if (run.id.empty() || run.finished_at == timeutil::Time{}) {
    return errs::Fail(errs::New("invalid reconcile run finish"));
  }
  // Only the four final statuses are kept. Anything else, such as an empty or still running
  // status, is stored as failed, so a finished run does not look active.
  std::string status = run.status;
  if (status != kStatusSucceeded && status != kStatusPartial && status != kStatusFailed &&
      status != kStatusBlocked) {
    status = std::string(kStatusFailed);
  }
  for (auto& r : runs_) {
    if (r.id != run.id) continue;
    // The whole row is replaced by the argument except for the start time, which stays as Start
    // recorded it. An ID that matches no run changes nothing and gives no error.
    timeutil::Time started = r.started_at;
    r = run;
    r.started_at = started;
    r.status = status;
  }
  return {};
}

errs::Status MemoryRunStore::PruneHistory(const ctx::Context& /*ctx*/, int64_t keep) {
  std::lock_guard lock(mu_);
  // Noted before the early return, so tests can see the call and its argument even when nothing is
  // pruned.
  ++prune_calls_;
  last_keep_ = keep;
  // Zero or a negative number means no pruning at all, not the removal of everything. Past this
  // line keep is smaller than the number of runs, which keeps the index into sorted within range.
  if (keep <= 0 || static_cast<int64_t>(runs_.size()) <= keep) return {};
  // Sorts a copy, so the surviving runs stay in the order they were started. Newest come first,
  // with the higher ID winning a tie: for r1 at 10:00 and r2 and r3 both at 11:00, the order is
  // r3, r2, r1, and a keep of 2 drops r1.
  std::vector<ReconcileRun> sorted = runs_;
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) {
    if (a.started_at != b.started_at) return a.started_at > b.started_at;
    return a.id > b.id;
  });
  std::vector<std::string> kept;
  for (int64_t i = 0; i < keep; ++i) kept.push_back(sorted[static_cast<size_t>(i)].id);
  auto is_kept = [&](const std::string& id) {
    return std::find(kept.begin(), kept.end(), id) != kept.end();
  };
  // Actions go with their run, so none is left pointing at a run that no longer exists.
  std::erase_if(actions_, [&](const auto& a) { return !is_kept(a.run_id); });
  std::erase_if(runs_, [&](const auto& r) { return !is_kept(r.id); });
  return {};
}

// A snapshot in storage order; later changes to the store do not affect it. The other list getters
// of this store work the same way.
std::vector<ReconcileRun> MemoryRunStore::Runs() const {
  std::lock_guard lock(mu_);
  return runs_;
}

std::vector<ReconcileAction> MemoryRunStore::Actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

std::vector<ReconcileAction> MemoryRunStore::ActionsOf(std::string_view run_id) const {
  std::lock_guard lock(mu_);
  std::vector<ReconcileAction> out;
  for (const auto& a : actions_) {
    if (a.run_id == run_id) out.push_back(a);
  }
  return out;
}

std::optional<ReconcileRun> MemoryRunStore::Run(std::string_view id) const {
  std::lock_guard lock(mu_);
  for (const auto& r : runs_) {
    if (r.id == id) return r;
  }
  return std::nullopt;
}

int64_t MemoryRunStore::PruneCalls() const {
  std::lock_guard lock(mu_);
  return prune_calls_;
}

// Returns the argument of the latest PruneHistory call, including values that led to no pruning.
int64_t MemoryRunStore::LastPruneKeep() const {
  std::lock_guard lock(mu_);
  return last_keep_;
}

void MemoryRunStore::FailStart(errs::Error err) {
  std::lock_guard lock(mu_);
  start_error_ = std::move(err);
}

void MemoryRunStore::FailFinish(errs::Error err) {
  std::lock_guard lock(mu_);
  finish_error_ = std::move(err);
}

void MemoryRunStore::FailRecordAction(errs::Error err) {
  std::lock_guard lock(mu_);
  action_error_ = std::move(err);
}

// --- MemoryAudit ---

errs::Status MemoryAudit::DNS(const ctx::Context& /*ctx*/, std::string_view run_id,
                              std::string_view action_id, std::string_view resource_id,
                              std::string_view text, std::string_view operation,
                              std::string_view result, const std::vector<std::string>& messages) {
  std::lock_guard lock(mu_);
  if (error_) return errs::Fail(error_);
  // Combines the text with the first message only; further messages are dropped. Text "a" and
  // message "b" give "a（b）" with full-width brackets, an empty text gives "b" alone, and without a
  // message the text stays as it is.
  std::string detail(text);
  if (!messages.empty() && !messages.front().empty()) {
    detail = detail.empty() ? messages.front() : fmt::format("{}（{}）", detail, messages.front());
  }
  events_.push_back(AuditEntry{.action = fmt::format("dns.{}", operation),
                               .resource = "dns",
                               .resource_id = std::string(resource_id),
                               .result = std::string(result),
                               .detail = std::move(detail),
                               .run_id = std::string(run_id),
                               .action_id = std::string(action_id)});
  return {};
}

errs::Status MemoryAudit::Reconcile(const ctx::Context& /*ctx*/, std::string_view run_id,
                                    std::string_view result,
                                    const std::vector<std::string>& messages) {
  std::lock_guard lock(mu_);
  if (error_) return errs::Fail(error_);
  // The run ID is stored twice, as the resource and as the run, because the run itself is what
  // this event is about. The action ID stays empty, which sets these events apart from those of
  // single DNS changes.
  events_.push_back(AuditEntry{.action = "reconcile",
                               .resource = "reconcile",
                               .resource_id = std::string(run_id),
                               .result = std::string(result),
                               .detail = messages.empty() ? std::string() : messages.front(),
                               .run_id = std::string(run_id),
                               .action_id = ""});
  return {};
}

std::vector<AuditEntry> MemoryAudit::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Affects both kinds of event. While the error is set, nothing is appended to the list.
void MemoryAudit::Fail(errs::Error err) {
  std::lock_guard lock(mu_);
  error_ = std::move(err);
}

// --- StaticContributor ---

errs::Result<dnsrecord::Contributions> StaticContributor::BuildDesiredRecords(
    const ctx::Context& /*ctx*/) {
  std::lock_guard lock(mu_);
  // Counted before the error check, so Calls includes failed builds.
  ++calls_;
  if (error_) return errs::Fail(error_);
  // Hands out a copy and keeps the contributions, so repeated previews see the same wanted state
  // until a test changes it.
  return contributions_;
}

// Replaces records and holds together, including those put in earlier through Add and AddHold.
void StaticContributor::Set(dnsrecord::Contributions contributions) {
  std::lock_guard lock(mu_);
  contributions_ = std::move(contributions);
}

void StaticContributor::Add(dnsrecord::DesiredRecord record) {
  std::lock_guard lock(mu_);
  contributions_.records.push_back(std::move(record));
}

void StaticContributor::AddHold(dnsrecord::Hold hold) {
  std::lock_guard lock(mu_);
  contributions_.holds.push_back(std::move(hold));
}

// Removes the owner's records and holds, so the next build looks as if the owner had gone away.
void StaticContributor::Drop(const dnsrecord::OwnerRef& owner) {
  std::lock_guard lock(mu_);
  std::erase_if(contributions_.records, [&](const auto& r) { return r.owner == owner; });
  std::erase_if(contributions_.holds, [&](const auto& h) { return h.owner == owner; });
}

void StaticContributor::Fail(errs::Error err) {
  std::lock_guard lock(mu_);
  error_ = std::move(err);
}

int64_t StaticContributor::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// --- CallGate ---

struct CallGate::State {
  // A plain pointer, because the provider owns the sleeper and the sleeper owns this state. A
  // shared pointer here would close a cycle and keep the provider alive for good.
  fakeprovider::FakeProvider* fake = nullptr;
  fakeprovider::Op op{};
  // The number of calls made before the gate was set up; only calls beyond it can be held.
  int64_t before = 0;
  // Set by the first call that is held, so the later ones pass straight through.
  std::atomic<bool> held{false};
  std::promise<void> reached;
  // Declared after its promise because members are initialised in order. A shared future lets
  // Reached be called more than once and from several threads; the same holds for opened below.
  std::shared_future<void> reached_future = reached.get_future().share();
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  // Setting a promise twice throws, and both the test and the destructor call Release.
  std::once_flag released;
};

CallGate::CallGate(std::shared_ptr<fakeprovider::FakeProvider> fake, fakeprovider::Op op)
    : state_(std::make_shared<State>()) {
  state_->fake = fake.get();
  state_->op = op;
  // Read before the sleeper is installed, so earlier calls, for instance from test setup, do not
  // trigger the gate.
  state_->before = fake->CallCount(op);
  fake->SetLatency(std::chrono::nanoseconds(1));
  // The provider keeps the sleeper (and so the state) as long as it lives.
  fake->SetSleeper([state = state_](const ctx::Context& c, timeutil::Duration) {
    // With a baseline of 3, a sleep at count 3 passes and the first one at count 4 is held. The
    // count is tested first so that earlier sleeps for other operations do not use up the single
    // hold. To hold the very call that raises the count, the provider must count it before it
    // sleeps.
    if (state->fake->CallCount(state->op) > state->before && !state->held.exchange(true)) {
      state->reached.set_value();
      // Signals the test first, then waits. The wait ignores the context, so a held call stays
      // blocked until Release even if it is cancelled.
      state->opened.wait();
    }
    // Evaluated after the wait, so a context cancelled while the call was held makes the sleep
    // fail as soon as the gate opens.
    return c.Err();
  });
}

// Opens the gate so that a test which leaves early does not strand a blocked call. The sleeper
// shares the state, which therefore outlives the gate.
CallGate::~CallGate() { Release(); }

// Blocks without a time limit until a call is held, so the call must be running on another thread
// or be started there.
void CallGate::Reached() const { state_->reached_future.wait(); }

void CallGate::Release() {
  std::call_once(state_->released, [&] { state_->open.set_value(); });
}

// --- CaptureLog ---

class CaptureLog::Handler final : public logging::Handler {
 public:
  // Accepts each level, so tests also see debug records.
  bool Enabled(logging::Level) const override { return true; }
  errs::Status Handle(const logging::Record& record) const override {
    std::lock_guard lock(mu_);
    // The handler interface is const, which is why the mutex and the list are mutable.
    records_.push_back(record);
    return {};
  }
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    // Returns the same handler, so records from derived loggers end up in the same list. The
    // attributes and groups passed here are dropped, and tests cannot find them through Attr.
    // shared_from_this needs a handler owned by a shared pointer, as the constructor of CaptureLog
    // provides.
    return shared_from_this();
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }
  std::vector<logging::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> records_;
};

// The logger is built from handler_, so handler_ must be declared before it in the class;
// initialisation follows declaration order.
CaptureLog::CaptureLog() : handler_(std::make_shared<Handler>()), logger_(handler_) {}

std::vector<logging::Record> CaptureLog::Records() const { return handler_->Records(); }

std::vector<logging::Record> CaptureLog::WithMessage(std::string_view message) const {
  std::vector<logging::Record> out;
  for (auto& r : handler_->Records()) {
    // Matches the whole message, not a part of it.
    if (r.message == message) out.push_back(r);
  }
  return out;
}

// Returns the first match as text. A missing key and an attribute with empty text both give an
// empty string; HasAttr tells them apart.
std::string CaptureLog::Attr(const logging::Record& record, std::string_view key) {
  for (const auto& a : record.attrs) {
    if (a.key == key) return a.value.String();
  }
  return {};
}

bool CaptureLog::HasAttr(const logging::Record& record, std::string_view key) {
  for (const auto& a : record.attrs) {
    if (a.key == key) return true;
  }
  return false;
}

// --- Harness ---

Harness::Harness()
    : factory(std::make_shared<fakeprovider::FakeFactory>()),
      zones(std::make_shared<MemoryZones>()),
      managed(std::make_shared<MemoryManagedRecords>()),
      runs(std::make_shared<MemoryRunStore>()),
      audit(std::make_shared<MemoryAudit>()),
      publications(std::make_shared<StaticContributor>()),
      ddns(std::make_shared<StaticContributor>()),
      clock(std::make_shared<timeutil::FakeClock>(
          timeutil::Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7}})),
      random(std::make_shared<ident::FakeRandom>(7)) {
  // Each object is passed to the ones built after it, so this order matters. The loader, the
  // preview and the engine share the same zones object, so a change such as Disable reaches all
  // three. Both contributors feed one desired state, which lets tests create conflicts between
  // publications and DDNS records.
  desired = *NewDesiredStateService({publications, ddns});
  loader = *dnsrecord::loader::New(factory, managed, zones);
  preview = NewPreviewService(loader, desired, zones);
  engine = NewEngine(factory, managed, preview, runs, zones, audit);
  // The clock starts at midnight UTC on 7 March 2026 and the random source has a fixed seed, so
  // times and generated IDs can be repeated between runs.
  engine->SetClock(clock);
  engine->SetRandom(random);
}

// Creates the provider on first use and registers it with the factory. Later calls return the same
// instance, so failures and records set by a test are seen by the loader and the engine.
std::shared_ptr<fakeprovider::FakeProvider> Harness::Provider(const std::string& provider_id) {
  auto it = providers.find(provider_id);
  if (it != providers.end()) return it->second;
  auto fake = std::make_shared<fakeprovider::FakeProvider>();
  providers[provider_id] = fake;
  factory->Add(provider_id, fake);
  return fake;
}

dnszone::Zone Harness::AddZone(std::string id, std::string name, std::string provider_id) {
  dnszone::Zone zone{.id = std::move(id),
                     .provider_id = std::move(provider_id),
                     .name = std::move(name),
                     .record_prefix = "",
                     .default_ttl = 0,
                     .enabled = true};
  zones->Put(zone);
  // Called for its side effect: the zone's provider must be in the factory before the zone can be
  // loaded.
  Provider(zone.provider_id);
  return zone;
}

dnsrecord::DesiredRecord Harness::Want(const dnszone::Zone& zone, dnsrecord::OwnerRef owner,
                                       std::string label, std::string value, std::string type,
                                       int64_t ttl) {
  dnsrecord::DesiredRecord d{.owner = std::move(owner),
                             .provider_id = zone.provider_id,
                             .zone_id = zone.id,
                             .name = label + "." + zone.name,
                             .type = std::move(type),
                             .value = std::move(value),
                             .ttl = ttl};
  // Routes by owner kind: DDNS owners go to the ddns contributor and all others to publications.
  if (d.owner.kind == dnsrecord::kOwnerKindDDNSRecord) {
    ddns->Add(d);
  } else {
    publications->Add(d);
  }
  return d;
}

// Sets up a record that already exists at the provider, together with its managed row if it has an
// owner.
provider::Record Harness::Have(const dnszone::Zone& zone, dnsrecord::OwnerRef owner,
                               std::string label, std::string value, std::string type,
                               int64_t ttl) {
  provider::Record stored = Provider(zone.provider_id)
                                ->AddRecord(zone.name, provider::Record{.id = "",
                                                                        .name = label + "." + zone.name,
                                                                        .type = std::move(type),
                                                                        .value = std::move(value),
                                                                        .ttl = ttl,
                                                                        .marker = ""});
  // An owner with an empty ID means a foreign record: it exists at the provider, but no managed
  // row claims it.
  if (!owner.id.empty()) {
    // Rows are numbered m1, m2 and so on, counting owned records only. The row takes its values
    // from the stored record, so it carries the ID the provider reports and both sides agree at
    // the start.
    managed->Put(dnsrecord::ManagedRecord{.id = fmt::format("m{}", ++next_managed_),
                                          .owner = std::move(owner),
                                          .zone_id = zone.id,
                                          .provider_record_id = stored.id,
                                          .name = stored.name,
                                          .type = stored.type,
                                          .value = stored.value,
                                          .last_applied_at = {},
                                          .last_seen_at = {}});
  }
  return stored;
}

}  // namespace reconcile::reconciletest
