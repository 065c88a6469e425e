// The history of reconciliation runs: one row of reconcile_runs per run and
// one row of reconcile_actions per action that was more than a no-op.
// Every error of this store is plain (no kind).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/dnsrecord/desired.h"
#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

// How many runs the engine keeps after each full run.
inline constexpr int64_t kRunHistoryLimit = 200;

struct ReconcileRun {
  std::string id;
  timeutil::Time started_at{};
  timeutil::Time finished_at{};
  // "running" while the run lasts; then "succeeded", "partial", "failed" or
  // "blocked".
  std::string status;
  int64_t created_count = 0;
  int64_t updated_count = 0;
  int64_t deleted_count = 0;
  int64_t noop_count = 0;
  int64_t conflict_count = 0;
  int64_t error_count = 0;

  friend bool operator==(const ReconcileRun&, const ReconcileRun&) = default;
};

struct ReconcileAction {
  std::string id;
  std::string run_id;
  std::string zone_id;
  dnsrecord::OwnerRef owner;  // stored as NULLs when the owner's ID is empty
  std::string action;         // "create", "update", "delete" or "conflict"; "noop" is not stored
  std::string record_name;
  std::string record_type;  // may be empty for "conflict" only
  std::string record_value;
  std::string provider_record_id;
  std::string result;  // "succeeded", "failed" or "skipped"
  std::string error;
  timeutil::Duration duration{};  // stored as whole milliseconds

  friend bool operator==(const ReconcileAction&, const ReconcileAction&) = default;
};

class ReconcileStore;
// Refuses a missing handle with "reconcile store database must not be nil".
errs::Result<ReconcileStore> NewReconcileStore(std::shared_ptr<database::DB> db);

class ReconcileStore {
 public:
  // Inserts the run's ID, start time and status ("running" when empty).
  errs::Status Start(const ctx::Context& c, const ReconcileRun& run) const;
  // Inserts one action; a "noop" action is accepted and not stored.
  errs::Status RecordAction(const ctx::Context& c, const ReconcileAction& action) const;
  // Writes finish time, final status and counts of the run with the same
  // ID. A status other than "succeeded", "partial", "failed" or "blocked"
  // is stored as "failed"; an unknown ID changes nothing.
  errs::Status Finish(const ctx::Context& c, const ReconcileRun& run) const;
  // Deletes every run but the newest keep (by start time text, then ID),
  // with their actions. keep <= 0 deletes nothing.
  errs::Status PruneHistory(const ctx::Context& c, int64_t keep) const;

 private:
  friend errs::Result<ReconcileStore> NewReconcileStore(std::shared_ptr<database::DB> db);
  explicit ReconcileStore(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  std::shared_ptr<database::DB> db_;
};

}  // namespace repository
