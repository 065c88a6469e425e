#include "internal/repository/owner_rows.h"

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/dnsrecord/desired.h"
#include "internal/repository/repository.h"
#include "internal/text/text.h"

namespace repository::owner_rows {

namespace detail_repository_owner_rows {

errs::Error ConflictText(std::string_view text) {
  return apperror::New(apperror::kConflict, errs::New(std::string(text)));
}

// After a statement that changed nothing: success when a row with id
// exists (it was already in the wanted state), else not_found.
errs::Status ExistingRowIsDone(const ctx::Context& c, database::Executor& ex, const Texts& texts,
                               std::string_view id, std::string_view check_context) {
  bool exists = false;
  auto st = ex.QueryRow(c, fmt::format("SELECT EXISTS(SELECT 1 FROM {} WHERE id = ?)", texts.table), {id})
                .Scan(&exists);
  if (!st) return std::unexpected(errs::Wrap(st.error(), check_context));
  if (!exists) return std::unexpected(NotFound(std::string(texts.not_found)));
  return {};
}

// The columns of an owner's summary over its managed DNS records.
constexpr std::string_view kSummaryColumns =
    "COUNT(*) > 0, "
    "COUNT(CASE WHEN stale_at IS NOT NULL OR pending_delete_at IS NOT NULL THEN 1 END) > 0, "
    "MIN(stale_at), MIN(pending_delete_at)";

errs::Result<ManagedState> Summary(bool managed, bool safe_delete, const std::optional<std::string>& stale_at,
                                   const std::optional<std::string>& pending_delete_at, const Texts& texts) {
  auto stale = ParseTime(stale_at, texts);
  if (!stale) return errs::Fail(stale.error());
  auto pending = ParseTime(pending_delete_at, texts);
  if (!pending) return errs::Fail(pending.error());
  return ManagedState{managed, safe_delete, *stale, *pending};
}

}  // namespace detail_repository_owner_rows

namespace dror = detail_repository_owner_rows;

timeutil::Time CurrentTime(const std::shared_ptr<const timeutil::Clock>& clock) {
  // sys_time counts in UTC already.
  if (clock == nullptr) return timeutil::SystemClock().Now();
  return clock->Now();
}

errs::Result<std::string> TrimmedID(std::string_view id, const Texts& texts) {
  std::string_view trimmed = text::TrimSpace(id);
  if (trimmed.empty()) return errs::Fail(Validation(std::string(texts.empty_id)));
  return std::string(trimmed);
}

errs::Result<timeutil::Time> ParseTime(const std::optional<std::string>& text, const Texts& texts) {
  auto t = ParseOptionalTime(text);
  if (!t) return errs::Fail(errs::Wrap(t.error(), texts.parse_time));
  return t;
}

errs::Status CheckUpdate(const ctx::Context& c, database::Executor& ex, const Texts& texts,
                         const errs::Result<database::ExecResult>& outcome, std::string_view id,
                         std::string_view first, std::string_view second) {
  if (!outcome) return std::unexpected(Conflict(outcome.error(), texts.update));
  if (outcome->rows_affected == 1) return {};
  std::string stored_first;
  std::string stored_second;
  auto st = ex.QueryRow(c,
                        fmt::format("SELECT {}, {} FROM {} WHERE id = ?", texts.fixed_first, texts.fixed_second,
                                    texts.table),
                        {id})
                .Scan(&stored_first, &stored_second);
  if (!st) {
    if (st.error() == database::ErrNoRows()) return std::unexpected(NotFound(std::string(texts.not_found)));
    return std::unexpected(errs::Wrap(st.error(), texts.check_update_target));
  }
  if (stored_first == first && stored_second == second) {
    return std::unexpected(dror::ConflictText(texts.not_updated));
  }
  return std::unexpected(dror::ConflictText(texts.immutable));
}

errs::Status Retire(const ctx::Context& c, database::Executor& ex, const Texts& texts, std::string_view id,
                    timeutil::Time now) {
  auto trimmed = TrimmedID(id, texts);
  if (!trimmed) return std::unexpected(trimmed.error());
  std::string stamp = FormatTime(now);
  auto outcome = ex.Exec(
      c, fmt::format("UPDATE {} SET enabled = 0, retired_at = ?, updated_at = ? WHERE id = ? AND retired_at IS NULL",
                     texts.table),
      {stamp, stamp, *trimmed});
  if (!outcome) return std::unexpected(Conflict(outcome.error(), texts.retire));
  if (outcome->rows_affected == 1) return {};
  return dror::ExistingRowIsDone(c, ex, texts, *trimmed, texts.check_retirement_target);
}

errs::Status Restore(const ctx::Context& c, database::Executor& ex, const Texts& texts, std::string_view id,
                     const std::optional<std::string>& mode, timeutil::Time now) {
  auto trimmed = TrimmedID(id, texts);
  if (!trimmed) return std::unexpected(trimmed.error());
  std::string stamp = FormatTime(now);
  errs::Result<database::ExecResult> outcome;
  if (mode) {
    outcome = ex.Exec(c,
                      fmt::format("UPDATE {} SET mode = ?, enabled = 1, retired_at = NULL, updated_at = ? "
                                  "WHERE id = ? AND retired_at IS NOT NULL",
                                  texts.table),
                      {*mode, stamp, *trimmed});
  } else {
    outcome = ex.Exec(c,
                      fmt::format("UPDATE {} SET enabled = 1, retired_at = NULL, updated_at = ? "
                                  "WHERE id = ? AND retired_at IS NOT NULL",
                                  texts.table),
                      {stamp, *trimmed});
  }
  if (!outcome) return std::unexpected(Conflict(outcome.error(), texts.restore));
  if (outcome->rows_affected == 1) return {};
  return dror::ExistingRowIsDone(c, ex, texts, *trimmed, texts.check_restoration_target);
}

errs::Status Delete(const ctx::Context& c, database::Executor& ex, const Texts& texts, std::string_view id) {
  auto trimmed = TrimmedID(id, texts);
  if (!trimmed) return std::unexpected(trimmed.error());
  auto outcome = ex.Exec(c, fmt::format("DELETE FROM {} WHERE id = ?", texts.table), {*trimmed});
  if (!outcome) return std::unexpected(Conflict(outcome.error(), texts.remove));
  if (outcome->rows_affected != 1) return std::unexpected(NotFound(std::string(texts.not_found)));
  return {};
}

errs::Result<ManagedState> GetManagedState(const ctx::Context& c, database::Executor& ex, const Texts& texts,
                                           std::string_view id) {
  dnsrecord::OwnerRef owner{std::string(texts.owner_kind), std::string(text::TrimSpace(id))};
  if (auto st = dnsrecord::Validate(owner); !st) return errs::Fail(ValidationCause(st.error()));
  bool managed = false;
  bool safe_delete = false;
  std::optional<std::string> stale_at;
  std::optional<std::string> pending_delete_at;
  auto st = ex.QueryRow(c,
                        fmt::format("SELECT {} FROM managed_dns_records WHERE owner_kind = ? AND owner_id = ?",
                                    dror::kSummaryColumns),
                        {owner.kind, owner.id})
                .Scan(&managed, &safe_delete, &stale_at, &pending_delete_at);
  if (!st) return errs::Fail(errs::Wrap(st.error(), texts.managed_state));
  return dror::Summary(managed, safe_delete, stale_at, pending_delete_at, texts);
}

errs::Result<std::map<std::string, ManagedState, std::less<>>> ListManagedStates(const ctx::Context& c,
                                                                                 database::Executor& ex,
                                                                                 const Texts& texts) {
  auto rows = ex.Query(c,
                       fmt::format("SELECT owner_id, {} FROM managed_dns_records WHERE owner_kind = ? "
                                   "GROUP BY owner_id",
                                   dror::kSummaryColumns),
                       {texts.owner_kind});
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), texts.managed_state));
  std::map<std::string, ManagedState, std::less<>> out;
  while (rows->Next()) {
    std::string owner_id;
    bool managed = false;
    bool safe_delete = false;
    std::optional<std::string> stale_at;
    std::optional<std::string> pending_delete_at;
    if (auto st = rows->Scan(&owner_id, &managed, &safe_delete, &stale_at, &pending_delete_at); !st) {
      return errs::Fail(errs::Wrap(st.error(), texts.managed_state));
    }
    auto state = dror::Summary(managed, safe_delete, stale_at, pending_delete_at, texts);
    if (!state) return errs::Fail(state.error());
    out.emplace(std::move(owner_id), *state);
  }
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, texts.managed_state));
  return out;
}

}  // namespace repository::owner_rows
