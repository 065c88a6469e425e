#include "internal/repository/node_publication_store.h"

#include <fmt/format.h>

#include "internal/repository/repository.h"

namespace repository {

namespace detail_repository_node_publication {

constexpr std::string_view kNilTx = "node publication transaction must not be nil";
constexpr std::string_view kColumns =
    "id, node_id, zone_id, mode, record_name, record_type, ttl, enabled, retired_at, created_at, updated_at";

constexpr owner_rows::Texts kTexts{
    .table = "node_publications",
    .owner_kind = "node_publication",
    .fixed_first = "node_id",
    .fixed_second = "zone_id",
    .empty_id = "node publication ID must not be empty",
    .not_found = "node publication not found",
    .parse_time = "parse node publication timestamp",
    .update = "update node publication",
    .check_update_target = "check node publication update target",
    .not_updated = "node publication was not updated",
    .immutable = "node publication node and zone are immutable",
    .retire = "retire node publication",
    .check_retirement_target = "check node publication retirement target",
    .restore = "restore node publication",
    .check_restoration_target = "check node publication restoration target",
    .managed_state = "get node publication managed state",
    .remove = "delete node publication",
};

bool Retired(const nodepublication::NodePublication& p) {
  return p.retired_at.has_value() && !IsZeroTime(*p.retired_at);
}

// Maps the current row. A failed read is wrapped, except the "no rows"
// outcome of a single-row read, which the caller turns into not_found.
errs::Result<nodepublication::NodePublication> ScanNodePublication(database::Scanner& row) {
  nodepublication::NodePublication p;
  std::optional<std::string> retired_at;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
  if (auto st = row.Scan(&p.id, &p.node_id, &p.zone_id, &p.mode, &p.record_name, &p.record_type, &p.ttl,
                         &p.enabled, &retired_at, &created_at, &updated_at);
      !st) {
    if (st.error() == database::ErrNoRows()) return errs::Fail(st.error());
    return errs::Fail(errs::Wrap(st.error(), "scan node publication"));
  }
  auto retired = owner_rows::ParseTime(retired_at, kTexts);
  if (!retired) return errs::Fail(retired.error());
  if (!IsZeroTime(*retired)) p.retired_at = *retired;
  auto created = owner_rows::ParseTime(created_at, kTexts);
  if (!created) return errs::Fail(created.error());
  p.created_at = *created;
  auto updated = owner_rows::ParseTime(updated_at, kTexts);
  if (!updated) return errs::Fail(updated.error());
  p.updated_at = *updated;
  return p;
}

errs::Result<nodepublication::NodePublication> GetNodePublication(const ctx::Context& c, database::Executor& ex,
                                                                  std::string_view id) {
  database::Row row =
      ex.QueryRow(c, fmt::format("SELECT {} FROM node_publications WHERE id = ?", kColumns), {id});
  auto p = ScanNodePublication(row);
  if (!p && p.error() == database::ErrNoRows()) return errs::Fail(NotFound(std::string(kTexts.not_found)));
  return p;
}

// Every publication ordered by node ID, zone ID, then ID.
errs::Result<std::vector<nodepublication::NodePublication>> ListNodePublications(const ctx::Context& c,
                                                                                database::Executor& ex);

}  // namespace detail_repository_node_publication

namespace drnp = detail_repository_node_publication;

errs::Result<NodePublicationStore> NewNodePublicationStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("node publication store database must not be nil"));
  return NodePublicationStore(std::move(db));
}

NodePublicationStore::NodePublicationStore(std::shared_ptr<database::DB> db)
    : db_(std::move(db)), clock_(std::make_shared<timeutil::SystemClock>()) {}

timeutil::Time NodePublicationStore::currentTime() const { return owner_rows::CurrentTime(clock_); }

errs::Status NodePublicationStore::Create(const ctx::Context& c,
                                          const nodepublication::NodePublication& publication) const {
  return create(c, *db_, publication);
}

errs::Status NodePublicationStore::CreateTx(const ctx::Context& c, database::Tx* tx,
                                            const nodepublication::NodePublication& publication) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drnp::kNilTx)));
  return create(c, *tx, publication);
}

errs::Status NodePublicationStore::create(const ctx::Context& c, database::Executor& ex,
                                          const nodepublication::NodePublication& publication) const {
  if (auto st = nodepublication::Validate(publication); !st) {
    return std::unexpected(ValidationCause(st.error()));
  }
  timeutil::Time created = IsZeroTime(publication.created_at) ? currentTime() : publication.created_at;
  timeutil::Time updated = IsZeroTime(publication.updated_at) ? created : publication.updated_at;
  database::Arg retired = drnp::Retired(publication) ? database::Arg(FormatTime(*publication.retired_at))
                                                     : database::Arg(database::Null{});
  auto inserted = ex.Exec(
      c, fmt::format("INSERT INTO node_publications ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", drnp::kColumns),
      {publication.id, publication.node_id, publication.zone_id, publication.mode, publication.record_name,
       publication.record_type, publication.ttl, BoolArg(publication.enabled), retired, FormatTime(created),
       FormatTime(updated)});
  if (!inserted) return std::unexpected(Conflict(inserted.error(), "create node publication"));
  return {};
}

errs::Result<nodepublication::NodePublication> NodePublicationStore::Get(const ctx::Context& c,
                                                                         std::string_view id) const {
  return drnp::GetNodePublication(c, *db_, id);
}

errs::Result<nodepublication::NodePublication> NodePublicationStore::GetTx(const ctx::Context& c,
                                                                           database::Tx* tx,
                                                                           std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drnp::kNilTx)));
  return drnp::GetNodePublication(c, *tx, id);
}

errs::Result<std::vector<nodepublication::NodePublication>> NodePublicationStore::List(
    const ctx::Context& c) const {
  return drnp::ListNodePublications(c, *db_);
}

errs::Result<std::vector<nodepublication::NodePublication>> NodePublicationStore::ListTx(const ctx::Context& c,
                                                                                         database::Tx* tx) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drnp::kNilTx)));
  return drnp::ListNodePublications(c, *tx);
}

errs::Result<std::vector<nodepublication::NodePublication>> drnp::ListNodePublications(const ctx::Context& c,
                                                                                      database::Executor& ex) {
  auto rows = ex.Query(
      c, fmt::format("SELECT {} FROM node_publications ORDER BY node_id, zone_id, id", kColumns));
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list node publications"));
  std::vector<nodepublication::NodePublication> out;
  while (rows->Next()) {
    auto p = ScanNodePublication(*rows);
    if (!p) {
      rows->Close();
      return errs::Fail(p.error());
    }
    out.push_back(std::move(*p));
  }
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, "iterate node publications"));
  rows->Close();
  return out;
}

errs::Status NodePublicationStore::Update(const ctx::Context& c,
                                          const nodepublication::NodePublication& publication) const {
  return update(c, *db_, publication);
}

errs::Status NodePublicationStore::UpdateTx(const ctx::Context& c, database::Tx* tx,
                                            const nodepublication::NodePublication& publication) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drnp::kNilTx)));
  return update(c, *tx, publication);
}

errs::Status NodePublicationStore::update(const ctx::Context& c, database::Executor& ex,
                                          const nodepublication::NodePublication& publication) const {
  if (auto st = nodepublication::Validate(publication); !st) {
    return std::unexpected(ValidationCause(st.error()));
  }
  auto outcome = ex.Exec(c,
                           "UPDATE node_publications SET mode = ?, record_name = ?, record_type = ?, ttl = ?, "
                           "enabled = ?, retired_at = NULL, updated_at = ? "
                           "WHERE id = ? AND node_id = ? AND zone_id = ?",
                           {publication.mode, publication.record_name, publication.record_type, publication.ttl,
                            BoolArg(publication.enabled), FormatTime(currentTime()), publication.id,
                            publication.node_id, publication.zone_id});
  return owner_rows::CheckUpdate(c, ex, drnp::kTexts, outcome, publication.id, publication.node_id,
                                 publication.zone_id);
}

errs::Status NodePublicationStore::Retire(const ctx::Context& c, std::string_view id) const {
  return owner_rows::Retire(c, *db_, drnp::kTexts, id, currentTime());
}

errs::Status NodePublicationStore::Restore(const ctx::Context& c, std::string_view id,
                                           const nodepublication::Mode& mode) const {
  return owner_rows::Restore(c, *db_, drnp::kTexts, id, mode, currentTime());
}

errs::Status NodePublicationStore::RestoreTx(const ctx::Context& c, database::Tx* tx, std::string_view id,
                                             const nodepublication::Mode& mode) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drnp::kNilTx)));
  return owner_rows::Restore(c, *tx, drnp::kTexts, id, mode, currentTime());
}

errs::Status NodePublicationStore::Transaction(const ctx::Context& c, const TxFunc& work) const {
  return RunInTransaction(c, *db_,
                          TxTexts{"begin node publication transaction", "commit node publication transaction",
                                  "rollback node publication transaction"},
                          work);
}

errs::Result<repository::ManagedState> NodePublicationStore::ManagedState(const ctx::Context& c,
                                                                          std::string_view id) const {
  return owner_rows::GetManagedState(c, *db_, drnp::kTexts, id);
}

errs::Status NodePublicationStore::Delete(const ctx::Context& c, std::string_view id) const {
  return owner_rows::Delete(c, *db_, drnp::kTexts, id);
}

}  // namespace repository
