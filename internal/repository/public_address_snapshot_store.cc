#include "internal/repository/public_address_snapshot_store.h"

#include <fmt/format.h>

#include "internal/repository/node_store.h"
#include "internal/repository/repository.h"

namespace repository {

namespace detail_repository_snapshot {

database::Arg AddressArg(const std::optional<netip::Addr>& addr) {
  if (!addr) return database::Null{};
  return addr->String();
}

errs::Status ValidateSnapshot(const PublicAddressSnapshot& s) {
  if (s.source_id.empty() || (!s.ipv4 && !s.ipv6)) return std::unexpected(Validation("public address snapshot is incomplete"));
  if (s.ipv4 && !s.ipv4->Is4()) return std::unexpected(Validation("public IPv4 snapshot is invalid"));
  if (s.ipv6 && (!s.ipv6->Is6() || s.ipv6->Is4In6())) {
    return std::unexpected(Validation("public IPv6 snapshot is invalid"));
  }
  return {};
}

constexpr std::string_view kColumns = "source_id, ipv4, ipv6, captured_at";

// Reads the current row; a failure to read it sets scan_failed, a value
// that does not parse leaves it unset.
errs::Result<PublicAddressSnapshot> ScanSnapshot(database::Scanner& row, bool* scan_failed) {
  PublicAddressSnapshot s;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::string captured_at;
  if (auto st = row.Scan(&s.source_id, &ipv4, &ipv6, &captured_at); !st) {
    *scan_failed = true;
    return errs::Fail(st.error());
  }
  auto v4 = ParseInventoryAddress(ipv4, AddressFamily::kIPv4);
  if (!v4) return errs::Fail(v4.error());
  auto v6 = ParseInventoryAddress(ipv6, AddressFamily::kIPv6);
  if (!v6) return errs::Fail(v6.error());
  auto captured = ParseTime(captured_at);
  if (!captured) return errs::Fail(errs::Wrap(captured.error(), "parse public address snapshot time"));
  s.ipv4 = *v4;
  s.ipv6 = *v6;
  s.captured_at = *captured;
  return s;
}

}  // namespace detail_repository_snapshot

namespace drsn = detail_repository_snapshot;

errs::Result<PublicAddressSnapshotStore> NewPublicAddressSnapshotStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("public address snapshot store database must not be nil"));
  return PublicAddressSnapshotStore(std::move(db));
}

PublicAddressSnapshotStore::PublicAddressSnapshotStore(std::shared_ptr<database::DB> db)
    : db_(std::move(db)), clock_(std::make_shared<timeutil::SystemClock>()) {}

errs::Status PublicAddressSnapshotStore::Upsert(const ctx::Context& c, const PublicAddressSnapshot& snapshot) const {
  if (auto st = drsn::ValidateSnapshot(snapshot); !st) return st;
  timeutil::Time captured = snapshot.captured_at;
  if (IsZeroTime(captured)) captured = clock_ ? clock_->Now() : timeutil::SystemClock().Now();
  auto done = db_->Exec(c,
                        "INSERT INTO public_address_snapshots (source_id, ipv4, ipv6, captured_at)\n"
                        "VALUES (?, ?, ?, ?)\n"
                        "ON CONFLICT(source_id) DO UPDATE SET ipv4 = excluded.ipv4, ipv6 = excluded.ipv6, "
                        "captured_at = excluded.captured_at",
                        {snapshot.source_id, drsn::AddressArg(snapshot.ipv4), drsn::AddressArg(snapshot.ipv6),
                         FormatTime(captured)});
  if (!done) return std::unexpected(errs::Wrap(done.error(), "upsert public address snapshot"));
  return {};
}

errs::Result<PublicAddressSnapshot> PublicAddressSnapshotStore::Get(const ctx::Context& c,
                                                                    std::string_view source_id) const {
  database::Row row = db_->QueryRow(
      c, fmt::format("SELECT {} FROM public_address_snapshots WHERE source_id = ?", drsn::kColumns), {source_id});
  bool scan_failed = false;
  auto s = drsn::ScanSnapshot(row, &scan_failed);
  if (!s && scan_failed) {
    if (s.error() == database::ErrNoRows()) return errs::Fail(NotFound("public address snapshot not found"));
    return errs::Fail(errs::Wrap(s.error(), "get public address snapshot"));
  }
  return s;
}

errs::Result<std::vector<PublicAddressSnapshot>> PublicAddressSnapshotStore::List(const ctx::Context& c) const {
  auto rows = db_->Query(
      c, fmt::format("SELECT {} FROM public_address_snapshots ORDER BY source_id", drsn::kColumns));
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list public address snapshots"));
  std::vector<PublicAddressSnapshot> out;
  while (rows->Next()) {
    bool scan_failed = false;
    auto s = drsn::ScanSnapshot(*rows, &scan_failed);
    if (!s) {
      rows->Close();
      if (scan_failed) return errs::Fail(errs::Wrap(s.error(), "scan public address snapshot"));
      return errs::Fail(s.error());
    }
    out.push_back(std::move(*s));
  }
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, "iterate public address snapshots"));
  rows->Close();
  return out;
}

}  // namespace repository
