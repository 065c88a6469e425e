// A zone's records as the provider lists them, the user's forced deletes
// of one managed or unmanaged record, each recorded as a small run, and
// the removal of owners with their records.
#include <map>
#include <memory>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/engine.h"
#include "internal/text/text.h"

namespace reconcile {

namespace detail_remote {

// Runs its function on every way out of a scope (the engine lock's
// release, the end of a removal's own context).
class OnExit {
 public:
  // The function must not be empty: the destructor calls it unchecked, and an exception leaving a
  // destructor ends the process. Whatever it captures by reference has to be declared before the
  // guard, so that it still exists when the guard runs.
  explicit OnExit(std::function<void()> run) : run_(std::move(run)) {}
  // A copy would run the function a second time, releasing the engine lock twice for one Acquire.
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  ~OnExit() { run_(); }

 private:
  std::function<void()> run_;
};

}  // namespace detail_remote

std::string NormalizeDNSRecordName(std::string_view name) {
  std::string out = text::ToLower(text::TrimSpace(name));
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

// Tries the provider's record ID first, then name, type and value together; the first hit in
// listing order wins. The second pass also serves an ID that is no longer listed, such as that of
// a record recreated with the same content.
std::optional<provider::Record> MatchRemoteRecordForDelete(
    const std::vector<provider::Record>& records, std::string_view provider_record_id,
    std::string_view name, std::string_view type, std::string_view value) {
  std::string_view id = text::TrimSpace(provider_record_id);
  // Without this check, a blank ID would match the first listed record that has no ID, whatever
  // its name.
  if (!id.empty()) {
    for (const auto& r : records) {
      // An ID match is enough by itself: a record whose value was changed at the provider since is
      // still found.
      if (r.id == id) return r;
    }
  }
  std::string want_name = NormalizeDNSRecordName(name);
  std::string_view want_type = text::TrimSpace(type);
  std::string_view want_value = text::TrimSpace(value);
  for (const auto& r : records) {
    // Name and type ignore case, the value does not: type "a" matches "A", but a value "Key" does
    // not match "key".
    if (NormalizeDNSRecordName(r.name) == want_name &&
        text::EqualFold(text::TrimSpace(r.type), want_type) &&
        text::TrimSpace(r.value) == want_value) {
      return r;
    }
  }
  // A record that matches only by name and type could hold another value
  // than the one the user chose to delete: nothing matches then.
  return std::nullopt;
}

// Reads without taking the engine lock, so the listing can show a run's changes half done. The
// checks fail before any provider call is made.
errs::Result<std::vector<provider::Record>> Engine::ListRemoteRecords(const ctx::Context& ctx,
                                                                      std::string_view zone_id) {
  if (text::TrimSpace(zone_id).empty()) {
    return errs::Fail(apperror::New(apperror::kValidation, "DNS zone ID is required"));
  }
  errs::Result<dnszone::Zone> zone = zones_->Get(ctx, zone_id);
  if (!zone) return errs::Fail(zone.error());
  errs::Result<std::shared_ptr<provider::Provider>> adapter =
      adapters_->Provider(ctx, zone->provider_id);
  if (!adapter) return errs::Fail(adapter.error());
  if (*adapter == nullptr) return errs::Fail(errs::New("DNS provider adapter is missing"));
  // Each provider call gets a context of its own, ended as soon as the call returns; the listing's
  // error, if there is one, passes through unchanged.
  auto [call_ctx, cancel] = CallContext(ctx);
  errs::Result<std::vector<provider::Record>> records = (*adapter)->ListRecords(call_ctx, zone->name);
  cancel();
  return records;
}

// Takes the engine lock for the whole deletion and leaves the work to ForceDeleteManagedLocked.
// The two are separate because RemoveOwners calls the latter in a loop under a lock it already
// holds.
Outcome Engine::ForceDeleteManagedRecord(const ctx::Context& ctx, std::string_view zone_id,
                                         std::string_view managed_id,
                                         const std::vector<ManagedDeleteHook>& hooks) {
  if (zone_id.empty() || managed_id.empty()) {
    return Outcome{{}, apperror::New(apperror::kValidation,
                                     "DNS zone ID and managed DNS record ID are required")};
  }
  if (errs::Status got = Acquire(ctx); !got) return Outcome{{}, got.error()};
  // Made only once Acquire has succeeded, so a failed wait never releases a lock that another call
  // holds.
  detail_remote::OnExit release([this] { Release(); });
  return ForceDeleteManagedLocked(ctx, zone_id, managed_id, hooks);
}

// The caller must hold the engine lock. A failure up to the adapter check returns an empty result
// with the error and records no run; from ForceDeleteCore on, the attempt is a run of its own.
Outcome Engine::ForceDeleteManagedLocked(const ctx::Context& ctx, std::string_view zone_id,
                                         std::string_view managed_id,
                                         const std::vector<ManagedDeleteHook>& hooks) {
  // Reading rows is an ability the configured writer may lack, so it is looked up at run time; the
  // cast gives null for a store that only writes.
  auto* reader = dynamic_cast<ManagedRecordReader*>(managed_.get());
  if (reader == nullptr) {
    return Outcome{{}, errs::New("managed DNS record reader is not configured")};
  }
  errs::Result<dnsrecord::ManagedRecord> row = reader->GetByZone(ctx, zone_id, managed_id);
  if (!row) return Outcome{{}, row.error()};
  errs::Result<dnszone::Zone> zone = zones_->Get(ctx, zone_id);
  if (!zone) return Outcome{{}, zone.error()};
  errs::Result<std::shared_ptr<provider::Provider>> adapter =
      adapters_->Provider(ctx, zone->provider_id);
  if (!adapter) return Outcome{{}, adapter.error()};
  if (*adapter == nullptr) return Outcome{{}, errs::New("DNS provider adapter is missing")};

  ForceDeleteTarget target;
  target.action.kind = kActionDelete;
  target.action.name = row->name;
  target.action.type = row->type;
  target.action.value = row->value;
  // Points into the local row, which must therefore outlive the target; both last until
  // ForceDeleteCore has returned.
  target.action.owner = &row->owner;
  target.provider_record_id = row->provider_record_id;
  target.fallback_record_id = row->provider_record_id;
  target.managed_id = row->id;
  const dnsrecord::ManagedRecord& managed_row = *row;
  // Capturing by reference works because ForceDeleteCore calls this before it returns. A hook's
  // failure is only logged: the deletion has already happened, and the remaining hooks still run.
  target.run_hooks = [&](const ctx::Context& hook_ctx) {
    for (const auto& hook : hooks) {
      if (!hook) continue;
      if (errs::Status done = hook(hook_ctx, managed_row); !done && logger_) {
        logger_.Warn("post-force-delete owner hook failed",
                     {{"zone_id", std::string(zone_id)},
                      {"managed_id", managed_row.id},
                      logging::ErrorAttr(done.error())});
      }
    }
  };
  return ForceDeleteCore(ctx, *zone, **adapter, target);
}

// Works in three steps under one lock: read all affected rows, delete them one by one, then call
// remove. An error is returned only while nothing has been deleted; later failures are counted in
// the cleanup instead.
errs::Result<OwnerCleanup> Engine::RemoveOwners(const ctx::Context& caller, const OwnerLister& list,
                                                const OwnerRemover& remove) {
  if (errs::Status got = Acquire(caller); !got) return errs::Fail(got.error());
  detail_remote::OnExit release([this] { Release(); });
  // The lock may come free just as the caller gives up, or after the
  // backend began to stop (the forced deletes would all be cut short).
  if (errs::Error gone = caller.Err()) return errs::Fail(gone);
  if (lifetime_.Err()) return errs::Fail(ErrEngineStopping());

  // Everything that goes is read first, on a context of its own: a read
  // that fails leaves every owner and record in place.
  std::vector<std::pair<std::string, dnsrecord::ManagedRecord>> doomed;  // zone ID, row
  {
    auto [read_ctx, end_reads] = ctx::Detached(caller);
    detail_remote::OnExit end_read_context([&end_reads] { end_reads(); });
    // Without a lister the owners stay an empty list: no row is deleted, and remove still runs
    // with zero counts.
    errs::Result<std::vector<OwnerZone>> owners = std::vector<OwnerZone>{};
    if (list) owners = list(read_ctx);
    if (!owners) return errs::Fail(owners.error());
    // The owners by zone, so that each zone's managed rows are listed once.
    std::map<std::string, std::set<dnsrecord::OwnerRef>> by_zone;
    for (const OwnerZone& owner : *owners) {
      // An owner without a zone has no rows to look up. The set absorbs an owner listed twice for
      // the same zone, so its rows are not queued twice.
      if (!owner.zone_id.empty()) by_zone[owner.zone_id].insert(owner.owner);
    }
    auto* reader = dynamic_cast<ManagedRecordReader*>(managed_.get());
    // The reader is needed only when there is a zone to read, so owners without zones can go even
    // with a store that only writes.
    if (!by_zone.empty() && reader == nullptr) {
      return errs::Fail(errs::New("managed DNS record reader is not configured"));
    }
    for (const auto& [zone_id, zone_owners] : by_zone) {
      errs::Result<std::vector<dnsrecord::ManagedRecord>> rows = reader->ListByZone(read_ctx, zone_id);
      if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list managed records"));
      for (dnsrecord::ManagedRecord& row : *rows) {
        // Only rows of the listed owners are taken: in a zone with two rows of a listed owner and
        // one of another, two are queued and the third stays.
        if (zone_owners.contains(row.owner)) doomed.emplace_back(zone_id, std::move(row));
      }
    }
  }

  // From here the removal goes to its end; only the engine stopping cuts
  // the provider calls short, and what they left is reported.
  auto [ctx, end] = ctx::WithCancel(lifetime_);
  detail_remote::OnExit end_context([&end] { end(); });
  OwnerCleanup cleanup;
  for (const auto& [zone_id, row] : doomed) {
    Outcome out = ForceDeleteManagedLocked(ctx, zone_id, row.id, {});
    // One failure does not stop the loop. If the second of three rows fails, removed is 2,
    // left_behind is 1, and kept holds that row. A row that could not be dropped after its
    // provider record went counts as left behind too.
    if (out.err) {
      ++cleanup.left_behind;
      if (!cleanup.first_error) cleanup.first_error = out.err;
      cleanup.kept.push_back(row);
    } else {
      ++cleanup.removed;
    }
  }
  // Called even when records were left behind; the cleanup tells it which. It runs with the lock
  // still held, on a detached context, so an engine that stops now does not cut it short.
  if (remove) {
    auto [remove_ctx, cancel] = ctx::Detached(ctx);
    remove(remove_ctx, cleanup);
    cancel();
  }
  return cleanup;
}

// An error means that work did not run: it returns nothing, so its own failures have to be
// reported another way. The lock is held throughout, so the forced deletes called from within work
// would ask for it a second time.
errs::Status Engine::Exclusive(const ctx::Context& caller,
                               const std::function<void(const ctx::Context&)>& work) {
  if (errs::Status got = Acquire(caller); !got) return got;
  detail_remote::OnExit release([this] { Release(); });
  // The caller may have given up while waiting for the lock; nothing has begun yet, so the work is
  // refused. Once started, it runs on a detached context.
  if (errs::Error gone = caller.Err()) return errs::Fail(gone);
  if (work) {
    auto [work_ctx, cancel] = ctx::Detached(caller);
    work(work_ctx);
    cancel();
  }
  return {};
}

// Deletes a record by the caller's description of it, without reading or removing a managed row.
// The record's ID may be empty; name, type and value then have to match.
Outcome Engine::ForceDeleteRemoteRecord(const ctx::Context& ctx, std::string_view zone_id,
                                        const provider::Record& record,
                                        const std::vector<RemoteDeleteHook>& hooks) {
  if (text::TrimSpace(zone_id).empty()) {
    return Outcome{{}, apperror::New(apperror::kValidation, "DNS zone ID is required")};
  }
  if (errs::Status got = Acquire(ctx); !got) return Outcome{{}, got.error()};
  detail_remote::OnExit release([this] { Release(); });

  errs::Result<dnszone::Zone> zone = zones_->Get(ctx, zone_id);
  if (!zone) return Outcome{{}, zone.error()};
  errs::Result<std::shared_ptr<provider::Provider>> adapter =
      adapters_->Provider(ctx, zone->provider_id);
  if (!adapter) return Outcome{{}, adapter.error()};
  if (*adapter == nullptr) return Outcome{{}, errs::New("DNS provider adapter is missing")};

  ForceDeleteTarget target;
  target.action.kind = kActionDelete;
  target.action.name = record.name;
  target.action.type = record.type;
  target.action.value = record.value;
  target.provider_record_id = record.id;
  target.fallback_record_id = record.id;
  // There is no managed row to clean up here, so a record missing at the provider leaves nothing
  // to do and is reported as not found rather than as a success.
  target.require_match = true;
  target.run_hooks = [&](const ctx::Context& hook_ctx) {
    for (const auto& hook : hooks) {
      if (!hook) continue;
      if (errs::Status done = hook(hook_ctx, record); !done && logger_) {
        logger_.Warn("post-remote-delete hook failed", {{"zone_id", std::string(zone_id)},
                                                        {"record_name", record.name},
                                                        logging::ErrorAttr(done.error())});
      }
    }
  };
  return ForceDeleteCore(ctx, *zone, **adapter, target);
}

// Lists the zone, deletes the match at the provider, then drops the managed row, runs the hooks
// and records the result. The run ends as failed, as partial when the provider record went but its
// row stayed, or as succeeded. Failures to write the run and action rows are ignored, so they
// never change the answer.
Outcome Engine::ForceDeleteCore(const ctx::Context& ctx, const dnszone::Zone& zone,
                                provider::Provider& adapter, const ForceDeleteTarget& target) {
  timeutil::Time start = Now();
  errs::Result<std::string> id = NewID();
  if (!id) return Outcome{{}, errs::Wrap(id.error(), "create reconcile run ID")};
  Result result;
  result.id = *id;
  result.started_at = start;
  result.status = std::string(kStatusRunning);
  (void)runs_->Start(ctx, ReconcileRun{.id = result.id,
                                       .started_at = result.started_at,
                                       .status = result.status});

  // Closes the run row on a detached context with its own time limit, so a cancelled caller does
  // not leave the run marked as running. A finish time already set is kept, which makes the run
  // row agree with the duration in the action row.
  auto finish = [&](std::string_view status) {
    result.status = std::string(status);
    if (result.finished_at == timeutil::Time{}) result.finished_at = Now();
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
    cancel();
  };
  // For failures that concern the record itself: writes a failed action row before closing the
  // run. A failed listing calls finish directly and leaves no action row.
  auto fail_with_row = [&](const errs::Error& err, const std::string& record_id,
                           std::string_view status) {
    result.error_count = 1;
    result.status = std::string(status);
    result.finished_at = Now();
    auto [book_ctx, cancel] = ctx::Detached(ctx, kBookkeepingTimeout);
    (void)RecordActionRow(book_ctx, result.id, zone.id, kStatusFailed, target.action,
                          apperror::DetailText(err), result.finished_at - start, record_id);
    cancel();
    finish(status);
    return Outcome{result, err};
  };

  errs::Result<std::vector<provider::Record>> listed = [&] {
    auto [call_ctx, cancel] = CallContext(ctx);
    auto out = adapter.ListRecords(call_ctx, zone.name);
    cancel();
    return out;
  }();
  if (!listed) {
    result.error_count = 1;
    finish(kStatusFailed);
    return Outcome{result, listed.error()};
  }

  std::optional<provider::Record> found =
      MatchRemoteRecordForDelete(*listed, target.provider_record_id, target.action.name,
                                 target.action.type, target.action.value);
  // Names the record in the action row: the listed ID if there is one, otherwise the ID the caller
  // or the managed row supplied.
  std::string record_id =
      found && !found->id.empty() ? found->id : target.fallback_record_id;
  // With no match and no require_match, neither branch runs: the record is already gone at the
  // provider, and the code goes on to drop the managed row.
  if (found) {
    errs::Status deleted = [&] {
      auto [call_ctx, cancel] = CallContext(ctx);
      // Passes the record as just listed, not the stored description, so the provider gets its
      // current ID and value.
      errs::Status out = adapter.DeleteRecord(call_ctx, zone.name, *found);
      cancel();
      return out;
    }();
    // Returning here keeps the managed row, which still describes a record that may exist.
    // Dropping the row first would lose track of that record whenever this call fails.
    if (!deleted) return fail_with_row(deleted.error(), record_id, kStatusFailed);
  } else if (target.require_match) {
    errs::Error missing = apperror::New(
        apperror::kNotFound,
        errs::Newf("DNS record {} {} not found at the provider", text::Quote(target.action.name),
                   text::Quote(target.action.type)));
    return fail_with_row(missing, record_id, kStatusFailed);
  }

  // What is left once the provider record went runs to its end, also when
  // the caller or the engine's lifetime ends meanwhile, so that the answer
  // tells what happened at the provider.
  auto [after_ctx, end_after] = ctx::Detached(ctx);
  detail_remote::OnExit end_after_context([&end_after] { end_after(); });
  if (!target.managed_id.empty()) {
    if (errs::Status gone = managed_->DeleteIfExists(after_ctx, target.managed_id); !gone) {
      if (!found) {
        // Nothing was removed at the provider: a plain failure.
        result.error_count = 1;
        finish(kStatusFailed);
        return Outcome{result, gone.error()};
      }
      // The provider record is gone although the row stays: the deletion is
      // confirmed, and the next run retires the row.
      result.confirmed_count = 1;
      RecordAuditDNS(after_ctx, result.id, kStatusFailed,
                     {HumanizeReconcileCause(apperror::DetailText(gone.error()))}, zone,
                     target.action);
      // The result then has error_count 1, deleted_count 0 and confirmed_count 1; the last is only
      // in the returned result, as finish does not write it to the run row.
      return fail_with_row(gone.error(), record_id, kStatusPartial);
    }
  }

  // Reached only after the provider and managed-row steps went through, so no hook sees a deletion
  // that failed.
  if (target.run_hooks) target.run_hooks(after_ctx);

  // Also 1 when a managed record was already missing at the provider and only its row was removed.
  result.deleted_count = 1;
  result.confirmed_count = 1;
  result.status = std::string(kStatusSucceeded);
  // Set before the action row is written, because its duration is computed from this time; finish
  // then keeps it.
  result.finished_at = Now();
  RecordAuditDNS(after_ctx, result.id, kStatusSucceeded, {}, zone, target.action);
  (void)RecordActionRow(after_ctx, result.id, zone.id, kStatusSucceeded, target.action, "",
                        result.finished_at - start, record_id);
  finish(kStatusSucceeded);
  return Outcome{result, {}};
}

}  // namespace reconcile
