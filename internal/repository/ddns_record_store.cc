/*
 * Stores DDNS records as rows of ddns_records and reads them back. Create and Update clean their
 * input with NormalizeDDNSRecord before they write, while reads share one column list and one row
 * mapper. Retiring, restoring, deleting and the managed-state queries go to owner_rows, which
 * learns table, columns and messages from kTexts. A database and a transaction both serve as
 * Executor, so the plain and the Tx methods share their bodies, the Tx ones after refusing a null
 * transaction. Broken input rules come back as validation errors, refused inserts and updates as
 * conflicts.
 */
#include "internal/repository/ddns_record_store.h"

#include <fmt/format.h>

#include "internal/repository/repository.h"
#include "internal/text/text.h"

namespace repository {

namespace detail_repository_ddns {

// The largest 32-bit signed value, itself allowed: 2147483647 passes and 2147483648 is refused.
constexpr int64_t kMaxTTL = 2147483647;
constexpr std::string_view kNilTx = "DDNS record transaction must not be nil";
// The order is binding: ScanDDNSRecord reads the columns by position and the INSERT in create
// binds its ten values in the same order. A new column has to be added in all three places.
constexpr std::string_view kColumns =
    "id, source_id, zone_id, record_name, record_type, ttl, enabled, retired_at, created_at, updated_at";

// What owner_rows needs to act on this table. The two fixed columns are those an update may not
// change, in the order in which update passes their values to CheckUpdate. Tests compare several
// of the messages word for word.
constexpr owner_rows::Texts kTexts{
    .table = "ddns_records",
    .owner_kind = "ddns_record",
    .fixed_first = "source_id",
    .fixed_second = "zone_id",
    .empty_id = "DDNS record ID must not be empty",
    .not_found = "DDNS record not found",
    .parse_time = "parse DDNS record timestamp",
    .update = "update DDNS record",
    .check_update_target = "check DDNS record update target",
    .not_updated = "DDNS record was not updated",
    .immutable = "DDNS record source and zone are immutable",
    .retire = "retire DDNS record",
    .check_retirement_target = "check DDNS record retirement target",
    .restore = "restore DDNS record",
    .check_restoration_target = "check DDNS record restoration target",
    .managed_state = "get DDNS managed state",
    .remove = "delete DDNS record",
};

// Maps the current row; a failed read is the database's error unchanged.
errs::Result<DDNSRecord> ScanDDNSRecord(database::Scanner& row) {
  DDNSRecord r;
  // Times arrive as text that may be NULL, which is how a record that is not retired is stored.
  // They are parsed after the scan.
  std::optional<std::string> retired_at;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  if (auto st = row.Scan(&r.id, &r.source_id, &r.zone_id, &r.record_name, &r.record_type, &r.ttl, &r.enabled,
                         &retired_at, &created_at, &updated_at);
      !st) {
    // GetDDNSRecord compares this error with ErrNoRows, so it is passed on without context.
    return errs::Fail(st.error());
  }
  // A NULL becomes the zero time, the mark for "not retired". Text that is no time fails the whole
  // read, so no half-filled record gets out.
  auto retired = owner_rows::ParseTime(retired_at, kTexts);
  if (!retired) return errs::Fail(retired.error());
  auto created = owner_rows::ParseTime(created_at, kTexts);
  if (!created) return errs::Fail(created.error());
  auto updated = owner_rows::ParseTime(updated_at, kTexts);
  if (!updated) return errs::Fail(updated.error());
  r.retired_at = *retired;
  r.created_at = *created;
  r.updated_at = *updated;
  return r;
}

errs::Result<DDNSRecord> GetDDNSRecord(const ctx::Context& c, database::Executor& ex, std::string_view id) {
  // A blank ID is refused here, before a query is sent.
  auto trimmed = owner_rows::TrimmedID(id, kTexts);
  if (!trimmed) return errs::Fail(trimmed.error());
  // QueryRow reports nothing itself; a failed query and a missing row both surface in the scan.
  database::Row row =
      ex.QueryRow(c, fmt::format("SELECT {} FROM ddns_records WHERE id = ?", kColumns), {*trimmed});
  auto r = ScanDDNSRecord(row);
  // Only the missing row turns into "not found". Other failures keep their own error, so a
  // database fault does not look like an absent record.
  if (!r && r.error() == database::ErrNoRows()) return errs::Fail(NotFound(std::string(kTexts.not_found)));
  return r;
}

}  // namespace detail_repository_ddns

namespace drd = detail_repository_ddns;

// The first broken rule wins, in the order required fields, type, TTL: a record with a blank ID
// and type CNAME is reported for the ID. TTL, enabled flag and times are copied as they are, and
// the name keeps its letter case.
errs::Result<DDNSRecord> NormalizeDDNSRecord(const DDNSRecord& record) {
  DDNSRecord out = record;
  out.id = std::string(text::TrimSpace(record.id));
  out.source_id = std::string(text::TrimSpace(record.source_id));
  out.zone_id = std::string(text::TrimSpace(record.zone_id));
  out.record_name = std::string(text::TrimSpace(record.record_name));
  out.record_type = text::AsciiToUpper(text::TrimSpace(record.record_type));
  // Tested after trimming, so a field of blanks counts as missing.
  if (out.id.empty() || out.source_id.empty() || out.zone_id.empty() || out.record_name.empty()) {
    return errs::Fail(errs::New("DDNS record ID, source ID, zone ID, and record name are required"));
  }
  // The type is already upper case here, so " aaaa " has become "AAAA" and passes.
  if (out.record_type != "A" && out.record_type != "AAAA") {
    return errs::Fail(errs::New("DDNS record type must be A or AAAA"));
  }
  if (out.ttl < 0 || out.ttl > drd::kMaxTTL) return errs::Fail(errs::New("DDNS record TTL is invalid"));
  return out;
}

// The one way to get a store from a handle: the constructor is private and does not check for null
// itself.
errs::Result<DDNSRecordStore> NewDDNSRecordStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("DDNS record store database must not be nil"));
  return DDNSRecordStore(std::move(db));
}

DDNSRecordStore::DDNSRecordStore(std::shared_ptr<database::DB> db)
    : db_(std::move(db)), clock_(std::make_shared<timeutil::SystemClock>()) {}

// SetClock stores a null as it is, so falling back to the system clock is left to CurrentTime.
timeutil::Time DDNSRecordStore::currentTime() const { return owner_rows::CurrentTime(clock_); }

errs::Status DDNSRecordStore::Create(const ctx::Context& c, const DDNSRecord& record) const {
  return create(c, *db_, record);
}

errs::Status DDNSRecordStore::CreateTx(const ctx::Context& c, database::Tx* tx, const DDNSRecord& record) const {
  // Has to come before the dereference below.
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drd::kNilTx)));
  return create(c, *tx, record);
}

errs::Status DDNSRecordStore::create(const ctx::Context& c, database::Executor& ex, const DDNSRecord& record) const {
  auto clean = NormalizeDDNSRecord(record);
  if (!clean) return std::unexpected(ValidationCause(clean.error()));
  // The order matters: updated_at copies created_at once that is filled. With both unset they get
  // the same instant from one clock reading; with only created_at given, updated_at takes that
  // value and not the present.
  if (IsZeroTime(clean->created_at)) clean->created_at = currentTime();
  if (IsZeroTime(clean->updated_at)) clean->updated_at = clean->created_at;
  auto inserted =
      ex.Exec(c, fmt::format("INSERT INTO ddns_records ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", drd::kColumns),
                {clean->id, clean->source_id, clean->zone_id, clean->record_name, clean->record_type, clean->ttl,
                 BoolArg(clean->enabled), OptionalTime(clean->retired_at), FormatTime(clean->created_at),
                 FormatTime(clean->updated_at)});
  // Whatever made the insert fail, it is reported as a conflict, for example an unknown source or
  // zone or an ID already in use.
  if (!inserted) return std::unexpected(Conflict(inserted.error(), "create DDNS record"));
  return {};
}

errs::Result<DDNSRecord> DDNSRecordStore::Get(const ctx::Context& c, std::string_view id) const {
  return drd::GetDDNSRecord(c, *db_, id);
}

errs::Result<DDNSRecord> DDNSRecordStore::GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drd::kNilTx)));
  return drd::GetDDNSRecord(c, *tx, id);
}

// The ID comes last to settle ties between rows of equal name and type. The comparison is SQLite's
// bytewise default, so "B" sorts before "a".
errs::Result<std::vector<DDNSRecord>> DDNSRecordStore::List(const ctx::Context& c) const {
  auto rows = db_->Query(
      c, fmt::format("SELECT {} FROM ddns_records ORDER BY record_name, record_type, id", drd::kColumns));
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list DDNS records"));
  std::vector<DDNSRecord> out;
  while (rows->Next()) {
    auto r = drd::ScanDDNSRecord(*rows);
    if (!r) {
      // One unreadable row ends the listing with an error instead of being left out. The cursor is
      // released first.
      rows->Close();
      return errs::Fail(r.error());
    }
    out.push_back(std::move(*r));
  }
  // Next returns false at the end and also on failure. Without this check an aborted read would
  // pass for a shorter list.
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, "iterate DDNS records"));
  rows->Close();
  return out;
}

errs::Status DDNSRecordStore::Update(const ctx::Context& c, const DDNSRecord& record) const {
  return update(c, *db_, record);
}

errs::Status DDNSRecordStore::UpdateTx(const ctx::Context& c, database::Tx* tx, const DDNSRecord& record) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drd::kNilTx)));
  return update(c, *tx, record);
}

// Ignores the times in the given record: the retirement is cleared, the update stamp comes from
// the clock and created_at stays. Source and zone stand in the WHERE clause, so a differing one
// matches no row rather than moving the record.
errs::Status DDNSRecordStore::update(const ctx::Context& c, database::Executor& ex, const DDNSRecord& record) const {
  auto clean = NormalizeDDNSRecord(record);
  if (!clean) return std::unexpected(ValidationCause(clean.error()));
  auto outcome = ex.Exec(c,
                           "UPDATE ddns_records SET record_name = ?, record_type = ?, ttl = ?, enabled = ?, "
                           "retired_at = NULL, updated_at = ? WHERE id = ? AND source_id = ? AND zone_id = ?",
                           {clean->record_name, clean->record_type, clean->ttl, BoolArg(clean->enabled),
                            FormatTime(currentTime()), clean->id, clean->source_id, clean->zone_id});
  // No matching row can mean an unknown ID or a changed source or zone. The three values let
  // CheckUpdate tell "not found" from "immutable".
  return owner_rows::CheckUpdate(c, ex, drd::kTexts, outcome, clean->id, clean->source_id, clean->zone_id);
}

errs::Status DDNSRecordStore::Retire(const ctx::Context& c, std::string_view id) const {
  return owner_rows::Retire(c, *db_, drd::kTexts, id, currentTime());
}

errs::Status DDNSRecordStore::Restore(const ctx::Context& c, std::string_view id) const {
  return owner_rows::Restore(c, *db_, drd::kTexts, id, std::nullopt, currentTime());
}

// Runs on the caller's transaction, so the restoration stands or falls with the other work in it.
errs::Status DDNSRecordStore::RestoreTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drd::kNilTx)));
  return owner_rows::Restore(c, *tx, drd::kTexts, id, std::nullopt, currentTime());
}

// Inside work, use the Tx methods with the transaction given to it. The plain methods go to db_
// and are not part of it. The three texts go by position: begin, commit, rollback.
errs::Status DDNSRecordStore::Transaction(const ctx::Context& c, const TxFunc& work) const {
  return RunInTransaction(
      c, *db_,
      TxTexts{"begin DDNS record transaction", "commit DDNS record transaction", "rollback DDNS record transaction"},
      work);
}

// The type needs its namespace because the method of the same name hides it inside the class. A
// record that owns nothing yields a default state, not an error.
errs::Result<repository::ManagedState> DDNSRecordStore::ManagedState(const ctx::Context& c,
                                                                     std::string_view id) const {
  return owner_rows::GetManagedState(c, *db_, drd::kTexts, id);
}

// std::less<> lets callers look up a string_view without building a string. Expect missing keys: a
// record that owns nothing has no entry here.
errs::Result<std::map<std::string, repository::ManagedState, std::less<>>> DDNSRecordStore::ManagedStates(
    const ctx::Context& c) const {
  return owner_rows::ListManagedStates(c, *db_, drd::kTexts);
}

errs::Status DDNSRecordStore::Delete(const ctx::Context& c, std::string_view id) const {
  return owner_rows::Delete(c, *db_, drd::kTexts, id);
}

}  // namespace repository
