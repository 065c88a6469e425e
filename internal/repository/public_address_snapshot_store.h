// The last public addresses of each WAN-address source: one row of
// public_address_snapshots per source, deleted together with the source.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/netip/netip.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

struct PublicAddressSnapshot {
  std::string source_id;
  std::optional<netip::Addr> ipv4;  // absent when the probe found none
  std::optional<netip::Addr> ipv6;
  timeutil::Time captured_at{};

  friend bool operator==(const PublicAddressSnapshot&, const PublicAddressSnapshot&) = default;
};

class PublicAddressSnapshotStore;
// Refuses a missing handle with "public address snapshot store database
// must not be nil". The clock is the system clock.
errs::Result<PublicAddressSnapshotStore> NewPublicAddressSnapshotStore(std::shared_ptr<database::DB> db);

class PublicAddressSnapshotStore {
 public:
  // Replaces the source's snapshot (both addresses and the time); an unset
  // capture time takes the store's clock.
  errs::Status Upsert(const ctx::Context& c, const PublicAddressSnapshot& snapshot) const;
  errs::Result<PublicAddressSnapshot> Get(const ctx::Context& c, std::string_view source_id) const;
  // Every snapshot, ordered by source ID, in one query.
  errs::Result<std::vector<PublicAddressSnapshot>> List(const ctx::Context& c) const;

  // Fixes the capture time of snapshots without one to another clock; null
  // restores the system clock.
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }

 private:
  friend errs::Result<PublicAddressSnapshotStore> NewPublicAddressSnapshotStore(std::shared_ptr<database::DB> db);
  explicit PublicAddressSnapshotStore(std::shared_ptr<database::DB> db);

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<const timeutil::Clock> clock_;
};

}  // namespace repository
