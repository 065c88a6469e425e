/*
 * Stores managed DNS records in managed_dns_records and turns database failures into validation,
 * conflict and not_found errors. Writes of a whole record validate it before any SQL runs, and
 * reads share one column list and one row scanner. Create inserts plainly, Ensure clears clashing
 * rows and upserts in a transaction, and Update rewrites a row only for its owner. Ensure and
 * Update also clear the stale_at and pending_delete_at marks, which are not part of the record
 * that is read back.
 */
#include "internal/repository/managed_record_store.h"

#include <fmt/format.h>

#include "internal/repository/repository.h"

namespace repository {

namespace detail_repository_managed {

constexpr std::string_view kNotFound = "managed DNS record not found";
// The order is shared: the scanner's targets and the value lists of Create and Ensure must follow
// it. A column added here needs a placeholder and a value in both inserts and a target in the
// scan.
constexpr std::string_view kColumns =
    "id, owner_kind, owner_id, zone_id, provider_record_id, name, type, value, last_applied_at, last_seen_at";

// Unlike the other stores, a time that does not parse reads as unset.
timeutil::Time LenientTime(const std::optional<std::string>& text) {
  // A bad stored time therefore does not make the whole record unreadable.
  auto t = ParseOptionalTime(text);
  return t ? *t : timeutil::Time{};
}

errs::Result<dnsrecord::ManagedRecord> ScanManagedRecord(database::Scanner& row) {
  dnsrecord::ManagedRecord r;
  // Both time columns can be NULL, so they are read as optional text before conversion.
  std::optional<std::string> applied, seen;
  if (auto st = row.Scan(&r.id, &r.owner.kind, &r.owner.id, &r.zone_id, &r.provider_record_id, &r.name, &r.type,
                         &r.value, &applied, &seen);
      !st) {
    // The error goes back unwrapped because GetByZone compares it with ErrNoRows to tell a missing
    // row from a failed read.
    return errs::Fail(st.error());
  }
  r.last_applied_at = LenientTime(applied);
  r.last_seen_at = LenientTime(seen);
  return r;
}

// The affected-row check of ensure, update and delete.
errs::Status RequireManagedRecordUpdate(const database::ExecResult& result) {
  // The statements checked here pick their row by ID, so a count other than one means that no row
  // matched, which is reported as not_found.
  if (result.rows_affected != 1) return std::unexpected(NotFound(std::string(kNotFound)));
  return {};
}

errs::Status ValidateRecord(const dnsrecord::ManagedRecord& r) {
  if (auto st = dnsrecord::Validate(r); !st) return std::unexpected(ValidationCause(st.error()));
  return {};
}

}  // namespace detail_repository_managed

namespace drm = detail_repository_managed;

errs::Result<ManagedRecordStore> NewManagedRecordStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("managed record store database must not be nil"));
  return ManagedRecordStore(std::move(db));
}

errs::Status ManagedRecordStore::Create(const ctx::Context& c, const dnsrecord::ManagedRecord& r) const {
  if (auto st = drm::ValidateRecord(r); !st) return st;
  auto inserted = db_->Exec(c,
                            fmt::format("INSERT INTO managed_dns_records ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                        drm::kColumns),
                            {r.id, r.owner.kind, r.owner.id, r.zone_id, r.provider_record_id, r.name, r.type, r.value,
                             OptionalTime(r.last_applied_at), OptionalTime(r.last_seen_at)});
  // A broken constraint arrives here as a failed insert, for example a second A record for the
  // same owner, and is reported as a conflict with the database's text kept.
  if (!inserted) return std::unexpected(Conflict(inserted.error(), "create managed DNS record"));
  return {};
}

errs::Status ManagedRecordStore::Ensure(const ctx::Context& c, const dnsrecord::ManagedRecord& r) const {
  // An invalid record is refused before the transaction starts, so it cannot remove any rows.
  if (auto st = drm::ValidateRecord(r); !st) return st;
  // The removal of clashing rows and the upsert commit together, so a failed
  // upsert cannot lose the rows the system owns.
  return RunInTransaction(
      c, *db_,
      TxTexts{"begin managed DNS record ensure", "commit managed DNS record ensure",
              "rollback managed DNS record ensure"},
      [&](database::Tx& tx) -> errs::Status {
        // The outcome of the removal is not examined: the upsert below fails
        // on any clash that is left.
        (void)tx.Exec(c,
                      "DELETE FROM managed_dns_records WHERE id <> ? AND "
                      "((zone_id = ? AND provider_record_id = ?) OR (owner_kind = ? AND owner_id = ? AND type = ?))",
                      {r.id, r.zone_id, r.provider_record_id, r.owner.kind, r.owner.id, r.type});
        // The DELETE above spares the row with this ID, so the upsert can rewrite it in place. The
        // removal covers both uniqueness rules: zone with provider record ID, and owner with type.
        // The two marks are set to NULL in the insert and again in the update, since kColumns does
        // not name them.
        auto upserted = tx.Exec(
            c,
            fmt::format("INSERT INTO managed_dns_records ({}, stale_at, pending_delete_at) "
                        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, NULL, NULL) "
                        "ON CONFLICT(id) DO UPDATE SET owner_kind = excluded.owner_kind, "
                        "owner_id = excluded.owner_id, zone_id = excluded.zone_id, "
                        "provider_record_id = excluded.provider_record_id, name = excluded.name, "
                        "type = excluded.type, value = excluded.value, "
                        "last_applied_at = excluded.last_applied_at, last_seen_at = excluded.last_seen_at, "
                        "stale_at = NULL, pending_delete_at = NULL",
                        drm::kColumns),
            {r.id, r.owner.kind, r.owner.id, r.zone_id, r.provider_record_id, r.name, r.type, r.value,
             OptionalTime(r.last_applied_at), OptionalTime(r.last_seen_at)});
        // Returning an error from here makes the transaction roll back, which brings the removed
        // rows back.
        if (!upserted) return std::unexpected(Conflict(upserted.error(), "ensure managed DNS record"));
        // An insert and an update through ON CONFLICT both count as one affected row.
        return drm::RequireManagedRecordUpdate(*upserted);
      });
}

errs::Status ManagedRecordStore::Update(const ctx::Context& c, const dnsrecord::ManagedRecord& r) const {
  if (auto st = drm::ValidateRecord(r); !st) return st;
  // The owner is part of the match, so a record cannot be taken over by another owner through this
  // call. The zone_id of the argument is validated but not written; moving a record to another
  // zone takes Ensure.
  auto updated = db_->Exec(c,
                           "UPDATE managed_dns_records SET provider_record_id = ?, name = ?, type = ?, value = ?, "
                           "last_applied_at = ?, last_seen_at = ?, stale_at = NULL, pending_delete_at = NULL "
                           "WHERE id = ? AND owner_kind = ? AND owner_id = ?",
                           {r.provider_record_id, r.name, r.type, r.value, OptionalTime(r.last_applied_at),
                            OptionalTime(r.last_seen_at), r.id, r.owner.kind, r.owner.id});
  if (!updated) return std::unexpected(Conflict(updated.error(), "update managed DNS record"));
  // A wrong owner and an unknown ID give the same not_found error.
  return drm::RequireManagedRecordUpdate(*updated);
}

errs::Status ManagedRecordStore::Delete(const ctx::Context& c, std::string_view id) const {
  if (id.empty()) return std::unexpected(Validation("managed DNS record ID must not be empty"));
  auto deleted = db_->Exec(c, "DELETE FROM managed_dns_records WHERE id = ?", {id});
  if (!deleted) return std::unexpected(Conflict(deleted.error(), "delete managed DNS record"));
  return drm::RequireManagedRecordUpdate(*deleted);
}

errs::Status ManagedRecordStore::DeleteIfExists(const ctx::Context& c, std::string_view id) const {
  if (id.empty()) return std::unexpected(Validation("managed DNS record ID must not be empty"));
  auto deleted = db_->Exec(c, "DELETE FROM managed_dns_records WHERE id = ?", {id});
  if (!deleted) return std::unexpected(Conflict(deleted.error(), "delete managed DNS record"));
  // The row count is ignored on purpose of the contract: deleting an ID twice succeeds both times,
  // where Delete fails the second time.
  return {};
}

errs::Result<dnsrecord::ManagedRecord> ManagedRecordStore::GetByZone(const ctx::Context& c,
                                                                     std::string_view zone_id,
                                                                     std::string_view id) const {
  if (zone_id.empty() || id.empty()) {
    return errs::Fail(Validation("DNS zone ID and managed DNS record ID are required"));
  }
  // Zone and ID must both match, so an existing record asked for under another zone is not found.
  database::Row row = db_->QueryRow(
      c, fmt::format("SELECT {} FROM managed_dns_records WHERE zone_id = ? AND id = ?", drm::kColumns), {zone_id, id});
  auto r = drm::ScanManagedRecord(row);
  if (!r) {
    // Only the no-rows error becomes not_found; other failures are wrapped and keep their cause.
    if (r.error() == database::ErrNoRows()) return errs::Fail(NotFound(std::string(drm::kNotFound)));
    return errs::Fail(errs::Wrap(r.error(), "get managed DNS record"));
  }
  return r;
}

errs::Result<std::vector<dnsrecord::ManagedRecord>> ManagedRecordStore::ListByZone(const ctx::Context& c,
                                                                                   std::string_view zone_id) const {
  // An empty or unknown zone is not an error here, unlike in GetByZone; it gives an empty list.
  // The ID as last sort key makes the order fixed when name and type are equal.
  return CollectRows<dnsrecord::ManagedRecord>(
      db_->Query(c,
                 fmt::format("SELECT {} FROM managed_dns_records WHERE zone_id = ? ORDER BY name, type, id",
                             drm::kColumns),
                 {zone_id}),
      ListTexts{"list managed DNS records", "scan managed DNS record", "iterate managed DNS records"},
      drm::ScanManagedRecord);
}

}  // namespace repository
