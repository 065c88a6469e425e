#include "internal/repository/public_address_snapshot_store.h"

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
  PublicAddressSnapshot s;
  std::optional<std::string> ipv4;
  std::optional<std::string> ipv6;
  std::string captured_at;
  auto st = db_->QueryRow(c, "SELECT source_id, ipv4, ipv6, captured_at FROM public_address_snapshots WHERE source_id = ?",
                          {source_id})
                .Scan(&s.source_id, &ipv4, &ipv6, &captured_at);
  if (!st) {
    if (st.error() == database::ErrNoRows()) return errs::Fail(NotFound("public address snapshot not found"));
    return errs::Fail(errs::Wrap(st.error(), "get public address snapshot"));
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

}  // namespace repository
