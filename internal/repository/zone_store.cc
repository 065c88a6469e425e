/*
 * Stores DNS zones and keeps the record names under a zone in step with its record prefix. Free
 * functions hold the SQL and accept an executor or a transaction, so the plain methods and their
 * Tx variants share one implementation; the Tx variants first refuse a null transaction. An update
 * reads the old prefix, writes the zone and then renames dependent records, and a deletion clears
 * dependent tables before the zone, each within one transaction. Missing rows become not-found
 * errors, and failed writes to the zone table go through the conflict mapping.
 */
#include "internal/repository/zone_store.h"

#include <fmt/format.h>

#include "internal/repository/repository.h"

namespace repository {

namespace detail_repository_zone {

constexpr std::string_view kNilTx = "DNS zone transaction must not be nil";
constexpr std::string_view kNotFound = "DNS zone not found";
// The order must match the targets in ScanZone, which reads by position. ListReconcilable spells
// out the same list with a table alias, so a new column has to be added there too.
constexpr std::string_view kColumns = "id, provider_id, zone_name, record_prefix, default_ttl, enabled";

// Serves both single-row reads and CollectRows. It returns the scan error unwrapped so that
// GetZone can still compare it with ErrNoRows.
errs::Result<dnszone::Zone> ScanZone(database::Scanner& row) {
  dnszone::Zone z;
  if (auto st = row.Scan(&z.id, &z.provider_id, &z.name, &z.record_prefix, &z.default_ttl, &z.enabled); !st) {
    return errs::Fail(st.error());
  }
  return z;
}

errs::Status CreateZone(const ctx::Context& c, database::Executor& ex, const dnszone::Zone& z) {
  // Validation comes before any SQL, so an invalid zone is reported as a validation error and not
  // as a failed insert.
  if (auto st = dnszone::Validate(z); !st) return std::unexpected(ValidationCause(st.error()));
  auto inserted = ex.Exec(c,
                          "INSERT INTO dns_zones (id, provider_id, zone_name, record_prefix, default_ttl, enabled) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          {z.id, z.provider_id, z.name, z.record_prefix, z.default_ttl, BoolArg(z.enabled)});
  if (!inserted) return std::unexpected(Conflict(inserted.error(), "create DNS zone"));
  return {};
}

errs::Result<dnszone::Zone> GetZone(const ctx::Context& c, database::Executor& ex, std::string_view id) {
  database::Row row = ex.QueryRow(c, fmt::format("SELECT {} FROM dns_zones WHERE id = ?", kColumns), {id});
  auto z = ScanZone(row);
  if (!z) {
    // The comparison needs the bare scan error, so it comes before the wrapping that other
    // failures get.
    if (z.error() == database::ErrNoRows()) return errs::Fail(NotFound(std::string(kNotFound)));
    return errs::Fail(errs::Wrap(z.error(), "scan DNS zone"));
  }
  return z;
}

// Gives the name that the zone's records hang from: prefix "home" in example.com gives
// home.example.com, and an empty prefix gives example.com without a leading dot.
std::string RecordBaseOf(std::string_view prefix, std::string_view zone_name) {
  if (prefix.empty()) return std::string(zone_name);
  return fmt::format("{}.{}", prefix, zone_name);
}

// A LIKE pattern matching any text, a dot, then base literally.
std::string SubdomainPattern(std::string_view base) {
  std::string pattern = "%.";
  for (char ch : base) {
    // In LIKE, % and _ are wildcards, so a base such as a_b.example.com becomes
    // %.a\_b.example.com. The backslash is escaped as well because the query declares it as the
    // escape character.
    if (ch == '%' || ch == '_' || ch == '\\') pattern.push_back('\\');
    pattern.push_back(ch);
  }
  return pattern;
}

// Moves the record names that follow the old record base to the new one.
errs::Status RewriteZoneRecordNames(const ctx::Context& c, database::Tx& tx, const dnszone::Zone& zone,
                                    std::string_view old_prefix) {
  // Both bases use the same zone name, so they differ by the prefix alone.
  const std::string old_base = RecordBaseOf(old_prefix, zone.name);
  const std::string new_base = RecordBaseOf(zone.record_prefix, zone.name);
  const std::string now = FormatTime(timeutil::SystemClock().Now());
  const std::string pattern = SubdomainPattern(old_base);
  struct Step {
    std::string_view table;
    std::string_view filter;
    std::string_view label;
  };
  // Publications are renamed in custom mode only, while DDNS records have no such condition. The
  // filter is pasted into the SQL after the zone condition, so it has to start with AND.
  const Step steps[] = {
      {"node_publications", " AND mode = 'custom'", "node publications"},
      {"ddns_records", "", "DDNS records"},
  };
  for (const Step& step : steps) {
    auto done = tx.Exec(
        c,
        fmt::format("UPDATE {} SET record_name = CASE WHEN record_name = ?1 THEN ?2 "
                    "ELSE substr(record_name, 1, length(record_name) - length(?1)) || ?2 END, "
                    "updated_at = ?3 "
                    "WHERE zone_id = ?4{} AND (record_name = ?1 OR record_name LIKE ?5 ESCAPE '\\')",
                    step.table, step.filter),
        {old_base, new_base, now, zone.id, pattern});
    // A failure in the second step leaves the first table already renamed inside tx, so the caller
    // has to roll back rather than commit.
    if (!done) {
      return std::unexpected(errs::Wrap(done.error(), fmt::format("rewrite zone record names for {}", step.label)));
    }
  }
  return {};
}

// Reads the stored prefix of the zone, writes the zone and renames the
// records that follow the prefix, inside tx.
errs::Status UpdateZone(const ctx::Context& c, database::Tx& tx, const dnszone::Zone& zone) {
  if (auto st = dnszone::Validate(zone); !st) return std::unexpected(ValidationCause(st.error()));
  std::string old_prefix;
  // Has to run before the UPDATE below, which overwrites the prefix that the renaming needs to
  // find the old names.
  if (auto st = tx.QueryRow(c, "SELECT record_prefix FROM dns_zones WHERE id = ?", {zone.id}).Scan(&old_prefix); !st) {
    if (st.error() == database::ErrNoRows()) return std::unexpected(NotFound(std::string(kNotFound)));
    return std::unexpected(errs::Wrap(st.error(), "read DNS zone prefix"));
  }
  // Writes just the prefix, TTL and enabled flag; a different provider or zone name in the
  // argument is not stored.
  auto updated = tx.Exec(c, "UPDATE dns_zones SET record_prefix = ?, default_ttl = ?, enabled = ? WHERE id = ?",
                         {zone.record_prefix, zone.default_ttl, BoolArg(zone.enabled), zone.id});
  if (!updated) return std::unexpected(Conflict(updated.error(), "update DNS zone"));
  if (updated->rows_affected != 1) return std::unexpected(NotFound(std::string(kNotFound)));
  // An unchanged prefix skips the renaming, so dependent records keep their updated_at.
  if (old_prefix != zone.record_prefix) return RewriteZoneRecordNames(c, tx, zone, old_prefix);
  return {};
}

errs::Result<ZoneProviderState> GetProviderState(const ctx::Context& c, database::Executor& ex,
                                                 std::string_view id) {
  ZoneProviderState state;
  // The credential column can be NULL, which a plain string target could not tell apart; it is
  // turned into an empty string before returning.
  std::optional<std::string> credential_id;
  auto st = ex.QueryRow(c,
                        "SELECT p.enabled, p.credential_id, p.config FROM dns_zones z "
                        "JOIN dns_providers p ON p.id = z.provider_id WHERE z.id = ?",
                        {id})
                .Scan(&state.enabled, &credential_id, &state.config);
  if (!st) {
    // The inner join yields no row when the zone is absent, which is reported as a missing zone.
    if (st.error() == database::ErrNoRows()) return errs::Fail(NotFound(std::string(kNotFound)));
    return errs::Fail(errs::Wrap(st.error(), "get DNS zone provider state"));
  }
  state.credential_id = credential_id.value_or("");
  return state;
}

constexpr TxTexts kUpdateTexts{"begin DNS zone update", "commit DNS zone update", "rollback DNS zone update"};

}  // namespace detail_repository_zone

namespace drz = detail_repository_zone;

errs::Result<ZoneStore> NewZoneStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("zone store database must not be nil"));
  return ZoneStore(std::move(db));
}

errs::Status ZoneStore::Create(const ctx::Context& c, const dnszone::Zone& zone) const {
  return drz::CreateZone(c, *db_, zone);
}

errs::Status ZoneStore::CreateTx(const ctx::Context& c, database::Tx* tx, const dnszone::Zone& zone) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drz::kNilTx)));
  return drz::CreateZone(c, *tx, zone);
}

// The query must select the six zone columns in ScanZone's order, since the rows are read by
// position.
errs::Result<std::vector<dnszone::Zone>> ZoneStore::ListQuery(const ctx::Context& c, std::string_view sql) const {
  return CollectRows<dnszone::Zone>(db_->Query(c, sql),
                                    ListTexts{"list DNS zones", "scan DNS zone", "iterate DNS zones"},
                                    drz::ScanZone);
}

errs::Result<std::vector<dnszone::Zone>> ZoneStore::List(const ctx::Context& c) const {
  // The ID breaks ties between zones of the same name, so the order is stable from call to call.
  return ListQuery(c, fmt::format("SELECT {} FROM dns_zones ORDER BY zone_name, id", drz::kColumns));
}

errs::Result<std::vector<dnszone::Zone>> ZoneStore::ListReconcilable(const ctx::Context& c) const {
  // A zone is listed only when both it and its provider are enabled; disabling a provider drops
  // its zones here without changing their own flags.
  return ListQuery(c,
                   "SELECT z.id, z.provider_id, z.zone_name, z.record_prefix, z.default_ttl, z.enabled "
                   "FROM dns_zones z JOIN dns_providers p ON p.id = z.provider_id "
                   "WHERE z.enabled = 1 AND p.enabled = 1 ORDER BY z.zone_name, z.id");
}

errs::Result<dnszone::Zone> ZoneStore::Get(const ctx::Context& c, std::string_view id) const {
  return drz::GetZone(c, *db_, id);
}

errs::Result<dnszone::Zone> ZoneStore::GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drz::kNilTx)));
  return drz::GetZone(c, *tx, id);
}

errs::Result<bool> ZoneStore::ProviderEnabled(const ctx::Context& c, std::string_view id) const {
  bool enabled = false;
  auto st = db_->QueryRow(c,
                          "SELECT p.enabled FROM dns_zones z JOIN dns_providers p ON p.id = z.provider_id "
                          "WHERE z.id = ?",
                          {id})
                .Scan(&enabled);
  if (!st) {
    // An unknown zone counts as not enabled and gives no error, unlike ProviderState, which
    // answers not-found for the same ID.
    if (st.error() == database::ErrNoRows()) return false;
    return errs::Fail(errs::Wrap(st.error(), "get DNS zone provider state"));
  }
  return enabled;
}

errs::Result<ZoneProviderState> ZoneStore::ProviderState(const ctx::Context& c, std::string_view id) const {
  return drz::GetProviderState(c, *db_, id);
}

errs::Result<ZoneProviderState> ZoneStore::ProviderStateTx(const ctx::Context& c, database::Tx* tx,
                                                           std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drz::kNilTx)));
  return drz::GetProviderState(c, *tx, id);
}

errs::Status ZoneStore::Update(const ctx::Context& c, const dnszone::Zone& zone) const {
  // Checked before the transaction begins, so an invalid zone begins none.
  if (auto st = dnszone::Validate(zone); !st) return std::unexpected(ValidationCause(st.error()));
  // UpdateZone validates once more, because UpdateTx reaches it without passing through the check
  // above. The prefix read, the zone write and the renames share this one transaction.
  return RunInTransaction(c, *db_, drz::kUpdateTexts,
                          [&](database::Tx& tx) { return drz::UpdateZone(c, tx, zone); });
}

errs::Status ZoneStore::UpdateTx(const ctx::Context& c, database::Tx* tx, const dnszone::Zone& zone) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drz::kNilTx)));
  return drz::UpdateZone(c, *tx, zone);
}

// Lets a caller combine several Tx methods into one unit of work; the functions above must be
// given the tx that work receives.
errs::Status ZoneStore::Transaction(const ctx::Context& c, const TxFunc& work) const {
  return RunInTransaction(
      c, *db_, TxTexts{"begin DNS zone transaction", "commit DNS zone transaction", "rollback DNS zone transaction"},
      work);
}

errs::Status ZoneStore::Delete(const ctx::Context& c, std::string_view id) const {
  return RunInTransaction(
      c, *db_, TxTexts{"begin DNS zone deletion", "commit DNS zone deletion", "rollback DNS zone deletion"},
      [&](database::Tx& tx) -> errs::Status {
        // Dependents go before the zone row they refer to. Table names cannot be bound as
        // parameters, so they come from this fixed list, while the ID is bound. The zone's
        // reconcile actions are removed as well, so its action history does not outlive it.
        for (std::string_view table : {"managed_dns_records", "reconcile_actions", "node_publications", "ddns_records"}) {
          auto done = tx.Exec(c, fmt::format("DELETE FROM {} WHERE zone_id = ?", table), {id});
          if (!done) return std::unexpected(Conflict(done.error(), "clean up DNS zone dependents"));
        }
        auto deleted = tx.Exec(c, "DELETE FROM dns_zones WHERE id = ?", {id});
        if (!deleted) return std::unexpected(Conflict(deleted.error(), "delete DNS zone"));
        // An unknown ID passes the loop without matching a zone and is detected here by the row
        // count; returning an error keeps the transaction from being committed.
        if (deleted->rows_affected != 1) return std::unexpected(NotFound(std::string(drz::kNotFound)));
        return {};
      });
}

}  // namespace repository
