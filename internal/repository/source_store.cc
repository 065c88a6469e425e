/*
 * Stores address sources in the sources table and checks them before each write. The public
 * methods are thin: the plain forms pass the shared handle and the Tx forms the caller's
 * transaction to the same helper functions, which take an Executor. Creating and updating go
 * through ValidateSource first, and reads map rows with ScanSource, which relies on the column
 * order of kColumns. Cascading deletion walks a fixed table of statements and then removes the
 * source row, so it needs a surrounding transaction to be undone as a whole.
 */
#include "internal/repository/source_store.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/source/wanip/config.h"
#include "internal/text/text.h"

namespace repository {

namespace detail_repository_source {

constexpr std::string_view kNilTx = "source transaction must not be nil";
constexpr std::string_view kNotFound = "source not found";
constexpr std::string_view kColumns =
    "id, name, type, credential_id, config, enabled, last_sync_at, last_sync_status, last_error";

// The statements of a cascading deletion, in the order they run.
struct CascadeStep {
  // Completes the error context, as in "delete source node publications".
  std::string_view label;
  std::string_view sql;
  // Must equal the number of placeholders in sql; DeleteCascadeTx handles one and two.
  int bindings;  // how many times the source ID is bound
};
// The order matters because later rows are how earlier ones are found: managed DNS records are
// located through node_publications and ddns_records, and publications through nodes. Deleting
// nodes first would leave the subqueries with nothing to match.
constexpr CascadeStep kCascadeSteps[] = {
    {"managed DNS records",
     "DELETE FROM managed_dns_records WHERE (owner_kind = 'node_publication' AND owner_id IN (\n"
     "    SELECT publications.id FROM node_publications AS publications\n"
     "    JOIN nodes ON nodes.id = publications.node_id\n"
     "    WHERE nodes.source_id = ?))\n"
     " OR (owner_kind = 'ddns_record' AND owner_id IN (\n"
     "    SELECT id FROM ddns_records WHERE source_id = ?))",
     2},
    {"node publications", "DELETE FROM node_publications WHERE node_id IN (SELECT id FROM nodes WHERE source_id = ?)",
     1},
    {"DDNS records", "DELETE FROM ddns_records WHERE source_id = ?", 1},
    {"network nodes", "DELETE FROM nodes WHERE source_id = ?", 1},
};

// The members of a Tailscale source's configuration the store checks.
struct TailscaleConfig {
  std::string tailnet;
  std::string auth_mode;
};

errs::Result<TailscaleConfig> DecodeTailscaleConfig(std::string_view config) {
  auto parsed = jsonx::Parse(config);
  if (!parsed) return errs::Fail(parsed.error());
  TailscaleConfig out;
  // A JSON null counts as a configuration with both members empty. ValidateTailscaleSource then
  // treats the mode as the default and refuses the missing tailnet.
  if (parsed->is_null()) return out;
  jsonx::Reader r(*parsed, "tailscale config");
  // The reads are chained and their failure is checked once, afterwards.
  r.String("tailnet", out.tailnet).String("auth_mode", out.auth_mode);
  if (!r) return errs::Fail(r.Err());
  return out;
}

// Two kinds of refusal are told apart by text: a document that does not parse gets the "invalid
// wan-ip source config" context, while a broken rule keeps the message of Validate. Both carry the
// validation kind.
errs::Status ValidateWANIPSource(const Source& s) {
  auto config = source::wanip::ParseConfig(s.config);
  if (!config) {
    return std::unexpected(ValidationCause(errs::Wrap(config.error(), "invalid wan-ip source config")));
  }
  if (auto st = config->Validate(); !st) return std::unexpected(ValidationCause(st.error()));
  if (!s.credential_id.empty()) return std::unexpected(Validation("wan-ip source must not have a credential"));
  return {};
}

errs::Status ValidateTailscaleSource(const Source& s) {
  auto config = DecodeTailscaleConfig(s.config);
  if (!config) return std::unexpected(Validation("source config must contain valid JSON"));
  // Normalised for the comparison only: " OAuth " is accepted as "oauth", but the configuration is
  // stored as it was passed. An empty mode follows the same rules as api_key and oauth.
  std::string mode = text::ToLower(text::TrimSpace(config->auth_mode));
  if (mode == "api_key" || mode == "oauth" || mode.empty()) {
    if (config->tailnet.empty()) return std::unexpected(Validation("source config must contain a tailnet"));
    // A disabled source may be saved without a credential; enabling it through an update runs this
    // check again.
    if (s.enabled && s.credential_id.empty()) {
      return std::unexpected(Validation("enabled source requires a credential"));
    }
    return {};
  }
  if (mode == "local_cli") {
    if (!s.credential_id.empty()) {
      return std::unexpected(Validation("local_cli tailscale source must not store a credential"));
    }
    return {};
  }
  return std::unexpected(Validation(fmt::format("unsupported tailscale auth_mode {}", text::Quote(config->auth_mode))));
}

// The checks that need only the source itself run first, so the database is queried only for a
// source that passed them and names a credential. Create and update both depend on this function
// for their rules.
errs::Status ValidateSource(const ctx::Context& c, database::Executor& ex, const Source& s) {
  if (s.id.empty() || s.name.empty()) return std::unexpected(Validation("source ID and name are required"));
  errs::Status typed;
  if (s.type == kSourceTypeWANIP) {
    typed = ValidateWANIPSource(s);
  } else if (s.type == kSourceTypeTailscale) {
    typed = ValidateTailscaleSource(s);
  } else {
    typed = std::unexpected(Validation(fmt::format("unsupported source type {}", text::Quote(s.type))));
  }
  if (!typed) return typed;
  if (!s.credential_id.empty()) {
    bool exists = false;
    // Runs on the caller's executor, so a credential inserted earlier in the same transaction is
    // found. EXISTS yields one row either way, which keeps a missing credential apart from a
    // failed query.
    auto st = ex.QueryRow(c, "SELECT EXISTS(SELECT 1 FROM credentials WHERE id = ?)", {s.credential_id})
                  .Scan(&exists);
    if (!st) return std::unexpected(errs::Wrap(st.error(), "check source credential"));
    if (!exists) return std::unexpected(NotFound("source credential not found"));
  }
  return {};
}

errs::Status CreateSource(const ctx::Context& c, database::Executor& ex, const Source& s) {
  if (auto st = ValidateSource(c, ex, s); !st) return st;
  auto inserted = ex.Exec(c,
                          "INSERT INTO sources (id, name, type, credential_id, config, enabled) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          {s.id, s.name, s.type, OptionalText(s.credential_id), s.config, BoolArg(s.enabled)});
  // A failed write gets the conflict kind, a duplicate name for example; the database's own
  // message stays in the text.
  if (!inserted) return std::unexpected(Conflict(inserted.error(), "create source"));
  return {};
}

errs::Status UpdateSource(const ctx::Context& c, database::Executor& ex, const Source& s) {
  if (auto st = ValidateSource(c, ex, s); !st) return st;
  // type is not among the columns written, so the row keeps the one it was created with. The
  // synchronisation columns are left to RecordSyncResult.
  auto updated = ex.Exec(c, "UPDATE sources SET name = ?, credential_id = ?, config = ?, enabled = ? WHERE id = ?",
                         {s.name, OptionalText(s.credential_id), s.config, BoolArg(s.enabled), s.id});
  if (!updated) return std::unexpected(Conflict(updated.error(), "update source"));
  // An unknown ID is no SQL error; it shows only as zero affected rows.
  if (updated->rows_affected != 1) return std::unexpected(NotFound(std::string(kNotFound)));
  return {};
}

// Maps the current row. A failed read is returned unchanged; a sync time
// that does not parse has its own text.
errs::Result<Source> ScanSource(database::Scanner& row, bool* scan_failed) {
  Source s;
  std::optional<std::string> credential_id;
  std::optional<std::string> last_sync_at;
  std::optional<std::string> last_sync_status;
  std::optional<std::string> last_error;
  // The targets must follow the order of kColumns. The flag is set on failure but not cleared on
  // success, so callers pass it in as false.
  if (auto st = row.Scan(&s.id, &s.name, &s.type, &credential_id, &s.config, &s.enabled, &last_sync_at,
                         &last_sync_status, &last_error);
      !st) {
    *scan_failed = true;
    return errs::Fail(st.error());
  }
  // Reverses OptionalText: NULL becomes empty text again.
  s.credential_id = credential_id.value_or("");
  s.last_sync_status = last_sync_status.value_or("");
  s.last_error = last_error.value_or("");
  // A failure here leaves scan_failed false, which is how callers tell an unreadable time from a
  // failed read.
  auto synced = ParseSourceTime(last_sync_at);
  if (!synced) return errs::Fail(synced.error());
  s.last_sync_at = *synced;
  return s;
}

errs::Result<Source> GetSource(const ctx::Context& c, database::Executor& ex, std::string_view id) {
  database::Row row = ex.QueryRow(c, fmt::format("SELECT {} FROM sources WHERE id = ?", kColumns), {id});
  bool scan_failed = false;
  auto s = ScanSource(row, &scan_failed);
  if (!s && scan_failed) {
    // A missing row surfaces through Scan, so it arrives as a scan failure and has to be separated
    // before the general wrapping.
    if (s.error() == database::ErrNoRows()) return errs::Fail(NotFound(std::string(kNotFound)));
    return errs::Fail(errs::Wrap(s.error(), "get source"));
  }
  return s;
}

// Shared last step of DeleteTx and DeleteCascadeTx. A row that still refers to the source makes
// the statement fail and so becomes a conflict; an unknown ID becomes not found.
errs::Status DeleteSourceRow(const ctx::Context& c, database::Tx& tx, std::string_view id) {
  auto deleted = tx.Exec(c, "DELETE FROM sources WHERE id = ?", {id});
  if (!deleted) return std::unexpected(Conflict(deleted.error(), "delete source"));
  if (deleted->rows_affected != 1) return std::unexpected(NotFound(std::string(kNotFound)));
  return {};
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
  }
  return true;
}

// Whether text is "YYYY-MM-DD HH:MM:SS" with an optional fraction of one to
// nine digits after a dot.
bool IsSpaceSeparatedTime(std::string_view text) {
  // The fixed part is 10 characters of date, a space and 8 of time, 19 in all. Checking the length
  // first keeps the indexes below within bounds.
  if (text.size() < 19) return false;
  const std::string_view base = text.substr(0, 19);
  for (size_t i : {4u, 7u}) {
    if (base[i] != '-') return false;
  }
  if (base[10] != ' ' || base[13] != ':' || base[16] != ':') return false;
  // Pairs of offset and length for year, month, day, hour, minute and second. Only digits are
  // checked here; whether month 13 exists is left to ParseTime.
  for (auto [pos, len] : {std::pair{0u, 4u}, {5u, 2u}, {8u, 2u}, {11u, 2u}, {14u, 2u}, {17u, 2u}}) {
    if (!AllDigits(base.substr(pos, len))) return false;
  }
  std::string_view rest = text.substr(19);
  if (rest.empty()) return true;
  // Size 2 to 10 means the dot plus one to nine digits: ".5" passes, while "." and a trailing "Z"
  // do not.
  return rest.front() == '.' && rest.size() >= 2 && rest.size() <= 10 && AllDigits(rest.substr(1));
}

}  // namespace detail_repository_source

namespace drs = detail_repository_source;

// Tries RFC 3339 first and falls back to the space-separated form by rewriting it: "2026-01-01
// 02:00:00.5" becomes "2026-01-01T02:00:00.5Z" and goes through the same parser.
errs::Result<timeutil::Time> ParseSourceTime(const std::optional<std::string>& text) {
  if (!text || text->empty()) return timeutil::Time{};
  if (auto t = ParseTime(*text)) return t;
  if (drs::IsSpaceSeparatedTime(*text)) {
    std::string rfc3339 = *text;
    // Position 10 holds the space that IsSpaceSeparatedTime has just confirmed.
    rfc3339[10] = 'T';
    rfc3339 += 'Z';
    if (auto t = ParseTime(rfc3339)) return t;
  }
  // Quotes the stored text, not the rewritten one, so the value can be found in the table.
  return errs::Fail(errs::Newf("parse source sync time {}", text::Quote(*text)));
}

// The constructor is private, so stores are built through this check, and the methods use db_
// without testing it. Copies of a store share the same handle.
errs::Result<SourceStore> NewSourceStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("source store database must not be nil"));
  return SourceStore(std::move(db));
}

errs::Status SourceStore::Create(const ctx::Context& c, const Source& source) const {
  return drs::CreateSource(c, *db_, source);
}

errs::Status SourceStore::CreateTx(const ctx::Context& c, database::Tx* tx, const Source& source) const {
  // A missing transaction is a caller's mistake and gets a plain error without a kind, unlike the
  // refusals of ValidateSource.
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drs::kNilTx)));
  return drs::CreateSource(c, *tx, source);
}

errs::Status SourceStore::Update(const ctx::Context& c, const Source& source) const {
  return drs::UpdateSource(c, *db_, source);
}

errs::Status SourceStore::UpdateTx(const ctx::Context& c, database::Tx* tx, const Source& source) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drs::kNilTx)));
  return drs::UpdateSource(c, *tx, source);
}

errs::Result<Source> SourceStore::Get(const ctx::Context& c, std::string_view id) const {
  return drs::GetSource(c, *db_, id);
}

errs::Result<Source> SourceStore::GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drs::kNilTx)));
  return drs::GetSource(c, *tx, id);
}

errs::Result<std::vector<Source>> SourceStore::List(const ctx::Context& c) const {
  auto rows = db_->Query(c, fmt::format("SELECT {} FROM sources ORDER BY name, id", drs::kColumns));
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list sources"));
  std::vector<Source> out;
  // Written out instead of using CollectRows, which has a single context for a failing row; here a
  // failed read and an unreadable time get different ones. One bad row fails the whole list.
  while (rows->Next()) {
    bool scan_failed = false;
    auto s = drs::ScanSource(*rows, &scan_failed);
    if (!s) {
      rows->Close();
      if (scan_failed) return errs::Fail(errs::Wrap(s.error(), "scan source"));
      return errs::Fail(errs::Wrap(s.error(), "parse source sync time"));
    }
    out.push_back(std::move(*s));
  }
  // Next also returns false when iteration breaks off, so without this check a partial list would
  // pass as complete.
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, "iterate sources"));
  rows->Close();
  return out;
}

errs::Status SourceStore::DeleteTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drs::kNilTx)));
  return drs::DeleteSourceRow(c, *tx, id);
}

errs::Status SourceStore::DeleteCascadeTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  // The ID is trimmed for this test only; the statements bind it as given.
  if (tx == nullptr || text::TrimSpace(id).empty()) {
    return std::unexpected(errs::New("invalid source cascade deletion"));
  }
  for (const drs::CascadeStep& step : drs::kCascadeSteps) {
    // The first failing step ends the deletion, but what earlier steps removed stays removed
    // within the transaction. The caller must roll back, which Transaction does when its work
    // returns this error.
    auto done = step.bindings == 2 ? tx->Exec(c, step.sql, {id, id}) : tx->Exec(c, step.sql, {id});
    if (!done) return std::unexpected(errs::Wrap(done.error(), fmt::format("delete source {}", step.label)));
  }
  // For an unknown ID the steps above match nothing, and this call reports it as not found.
  return drs::DeleteSourceRow(c, *tx, id);
}

// Runs on the shared handle and has no Tx form, so it must not be called from work inside
// Transaction. The time stored is the moment of recording.
errs::Status SourceStore::RecordSyncResult(const ctx::Context& c, std::string_view id,
                                           const errs::Error& sync_error) const {
  std::string_view status = kSyncStatusSucceeded;
  // Stays NULL after a success, which clears the text of an earlier failure.
  database::Arg error_text = database::Null{};
  if (sync_error) {
    status = kSyncStatusFailed;
    // The detail text, with credentials, tokens and URL queries masked: a
    // probe URL or an upstream reply may carry a key.
    error_text = apperror::DetailText(sync_error);
  }
  auto updated = db_->Exec(c, "UPDATE sources SET last_sync_at = ?, last_sync_status = ?, last_error = ? WHERE id = ?",
                           {FormatTime(timeutil::SystemClock().Now()), status, error_text, id});
  if (!updated) return std::unexpected(errs::Wrap(updated.error(), "record source sync result"));
  if (updated->rows_affected != 1) {
    return std::unexpected(errs::Newf("record source sync result: source {} not found", text::Quote(id)));
  }
  return {};
}

// The callback receives the transaction by reference and passes its address to the Tx methods;
// returning an error from it undoes everything it wrote.
errs::Status SourceStore::Transaction(const ctx::Context& c, const TxFunc& work) const {
  return RunInTransaction(
      c, *db_, TxTexts{"begin source transaction", "commit source transaction", "rollback source transaction"}, work);
}

}  // namespace repository
