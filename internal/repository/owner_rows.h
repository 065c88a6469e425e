// The lifecycle shared by the two kinds of rows that own managed DNS
// records, node publications and DDNS records: retiring, restoring,
// deleting, explaining an update that changed nothing, and the summary of
// the managed records an owner has. Each store passes its table and its own
// table of texts.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

// The summary of the managed DNS records one owner has.
struct ManagedState {
  // At least one managed record has this owner.
  bool managed = false;
  // At least one of them is stale or pending deletion.
  bool safe_delete = false;
  // The smallest stale and pending-deletion times; unset when none.
  timeutil::Time stale_at{};
  timeutil::Time pending_delete_at{};

  friend bool operator==(const ManagedState&, const ManagedState&) = default;
};

namespace owner_rows {

// The table of one kind of owner row and the texts of its failures (the
// contexts are followed by ": <cause>"). The affected-row count comes with
// the statement's own result, so reading it cannot fail on its own.
struct Texts {
  std::string_view table;       // "node_publications"
  std::string_view owner_kind;  // "node_publication"
  // The two columns that never change, as "node_id" and "zone_id".
  std::string_view fixed_first;
  std::string_view fixed_second;

  std::string_view empty_id;   // validation: "node publication ID must not be empty"
  std::string_view not_found;  // not_found: "node publication not found"
  std::string_view parse_time;  // "parse node publication timestamp"

  std::string_view update;               // conflict context
  std::string_view check_update_target;  // plain context
  std::string_view not_updated;          // conflict text
  std::string_view immutable;            // conflict text

  std::string_view retire;                   // conflict context
  std::string_view check_retirement_target;  // plain context
  std::string_view restore;                  // conflict context
  std::string_view check_restoration_target;  // plain context

  std::string_view managed_state;  // plain context
  std::string_view remove;          // conflict context
};

// The clock's time in UTC; the system clock when none is set.
timeutil::Time CurrentTime(const std::shared_ptr<const timeutil::Clock>& clock);

// The ID with surrounding white space removed; empty is the validation
// error texts.empty_id.
errs::Result<std::string> TrimmedID(std::string_view id, const Texts& texts);

// NULL or empty text is the unset time; other text must parse.
errs::Result<timeutil::Time> ParseTime(const std::optional<std::string>& text, const Texts& texts);

// Judges the outcome of an update statement on the row with id whose two
// fixed columns had to equal first and second: one changed row is success;
// otherwise the stored row says why nothing changed.
errs::Status CheckUpdate(const ctx::Context& c, database::Executor& ex, const Texts& texts,
                         const errs::Result<database::ExecResult>& outcome, std::string_view id,
                         std::string_view first, std::string_view second);

// Disables the row and marks it retired at now; an already retired row
// keeps its first retirement.
errs::Status Retire(const ctx::Context& c, database::Executor& ex, const Texts& texts, std::string_view id,
                    timeutil::Time now);

// Clears the retirement and enables the row (setting the mode too when one
// is given); a row that is not retired is left as it is.
errs::Status Restore(const ctx::Context& c, database::Executor& ex, const Texts& texts, std::string_view id,
                     const std::optional<std::string>& mode, timeutil::Time now);

// Removes exactly one row.
errs::Status Delete(const ctx::Context& c, database::Executor& ex, const Texts& texts, std::string_view id);

// Summarises the managed DNS records the owner with id has; the owner row
// itself need not exist.
errs::Result<ManagedState> GetManagedState(const ctx::Context& c, database::Executor& ex, const Texts& texts,
                                           std::string_view id);

// The summaries of every owner of this kind that has managed DNS records,
// by owner ID, in one query; an owner without any has none here.
errs::Result<std::map<std::string, ManagedState, std::less<>>> ListManagedStates(const ctx::Context& c,
                                                                                 database::Executor& ex,
                                                                                 const Texts& texts);

}  // namespace owner_rows
}  // namespace repository
