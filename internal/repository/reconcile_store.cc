#include "internal/repository/reconcile_store.h"

#include "internal/repository/repository.h"

namespace repository {

namespace detail_repository_reconcile {

constexpr std::string_view kNewestRuns =
    "SELECT id FROM reconcile_runs ORDER BY started_at DESC, id DESC LIMIT ?";

std::string_view FinalStatus(std::string_view status) {
  if (status == "succeeded" || status == "partial" || status == "failed" || status == "blocked") return status;
  return "failed";
}

bool ValidAction(const ReconcileAction& a) {
  return !a.id.empty() && !a.run_id.empty() && !a.zone_id.empty() && !a.action.empty() &&
         !a.record_name.empty() && (!a.record_type.empty() || a.action == "conflict") && !a.result.empty() &&
         a.duration >= timeutil::Duration::zero();
}

}  // namespace detail_repository_reconcile

namespace drr = detail_repository_reconcile;

errs::Result<ReconcileStore> NewReconcileStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("reconcile store database must not be nil"));
  return ReconcileStore(std::move(db));
}

errs::Status ReconcileStore::Start(const ctx::Context& c, const ReconcileRun& run) const {
  if (run.id.empty() || IsZeroTime(run.started_at)) return std::unexpected(errs::New("invalid reconcile run start"));
  std::string_view status = run.status.empty() ? std::string_view("running") : std::string_view(run.status);
  auto inserted = db_->Exec(c, "INSERT INTO reconcile_runs (id, started_at, status) VALUES (?, ?, ?)",
                            {run.id, FormatTime(run.started_at), status});
  if (!inserted) return std::unexpected(errs::Wrap(inserted.error(), "start reconcile run"));
  return {};
}

errs::Status ReconcileStore::RecordAction(const ctx::Context& c, const ReconcileAction& action) const {
  if (action.action == "noop") return {};
  if (!drr::ValidAction(action)) return std::unexpected(errs::New("invalid reconcile action"));
  database::Arg owner_kind = database::Null{};
  database::Arg owner_id = database::Null{};
  if (!action.owner.id.empty()) {
    owner_kind = action.owner.kind;
    owner_id = action.owner.id;
  }
  const int64_t duration_ms = action.duration.count() / 1'000'000;
  auto inserted = db_->Exec(c,
                            "INSERT INTO reconcile_actions (id, run_id, zone_id, owner_kind, owner_id, action, "
                            "record_name, record_type, record_value, provider_record_id, result, error, duration_ms) "
                            "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                            {action.id, action.run_id, action.zone_id, owner_kind, owner_id, action.action,
                             action.record_name, action.record_type, OptionalText(action.record_value),
                             OptionalText(action.provider_record_id), action.result, OptionalText(action.error),
                             duration_ms});
  if (!inserted) return std::unexpected(errs::Wrap(inserted.error(), "record reconcile action"));
  return {};
}

errs::Status ReconcileStore::Finish(const ctx::Context& c, const ReconcileRun& run) const {
  if (run.id.empty() || IsZeroTime(run.finished_at)) {
    return std::unexpected(errs::New("invalid reconcile run finish"));
  }
  auto updated = db_->Exec(c,
                           "UPDATE reconcile_runs SET finished_at = ?, status = ?, created_count = ?, "
                           "updated_count = ?, deleted_count = ?, noop_count = ?, conflict_count = ?, "
                           "error_count = ? WHERE id = ?",
                           {FormatTime(run.finished_at), drr::FinalStatus(run.status), run.created_count,
                            run.updated_count, run.deleted_count, run.noop_count, run.conflict_count,
                            run.error_count, run.id});
  if (!updated) return std::unexpected(errs::Wrap(updated.error(), "finish reconcile run"));
  return {};
}

errs::Status ReconcileStore::PruneHistory(const ctx::Context& c, int64_t keep) const {
  if (keep <= 0) return {};
  // When this fails, the runs that still have actions make the next
  // statement fail as a whole, and that error is the one reported.
  (void)db_->Exec(c, std::string("DELETE FROM reconcile_actions WHERE run_id NOT IN (") +
                         std::string(drr::kNewestRuns) + ")",
                  {keep});
  auto pruned = db_->Exec(c, std::string("DELETE FROM reconcile_runs WHERE id NOT IN (") +
                                 std::string(drr::kNewestRuns) + ")",
                          {keep});
  if (!pruned) return std::unexpected(pruned.error());
  return {};
}

}  // namespace repository
