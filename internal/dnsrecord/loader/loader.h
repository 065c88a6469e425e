// The actual state of one zone: the records its DNS provider lists, joined
// with the zone's managed rows.
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/dnsrecord/actual.h"
#include "internal/dnszone/dnszone.h"
#include "internal/errs/errs.h"
#include "internal/reconcile/factory.h"
#include "internal/reconcile/preview.h"
#include "internal/timeutil/timeutil.h"

namespace dnsrecord::loader {

// The adapter factory (one interface for every user of it).
using AdapterFactory = reconcile::ProviderFactory;

// One zone row by ID (the zone store).
class ZoneReader {
 public:
  virtual ~ZoneReader() = default;
  virtual errs::Result<dnszone::Zone> Get(const ctx::Context& ctx, std::string_view zone_id) = 0;
};

// A zone's managed rows (the managed-record store).
class ManagedRecordLister {
 public:
  virtual ~ManagedRecordLister() = default;
  virtual errs::Result<std::vector<ManagedRecord>> ListByZone(const ctx::Context& ctx,
                                                              std::string_view zone_id) = 0;
};

// Reads fresh data on every call; keeps nothing.
class Loader final : public reconcile::ActualStateLoader {
 public:
  // The zone (absent: the store's not_found), refused when disabled
  // (conflict "DNS zone is not enabled"), its provider's records through a
  // new adapter ("load provider records for DNS zone %q: %w"), the zone's
  // managed rows, joined by BuildActualState.
  errs::Result<ActualState> LoadZone(const ctx::Context& ctx, std::string_view zone_id) override;

  // The deadline of the provider listing (the request timeout of the
  // runtime settings); 0 or less means 30 s.
  void SetRequestTimeout(std::function<timeutil::Duration()> timeout) {
    request_timeout_ = std::move(timeout);
  }

 private:
  friend errs::Result<std::shared_ptr<Loader>> New(std::shared_ptr<AdapterFactory> adapters,
                                                   std::shared_ptr<ManagedRecordLister> records,
                                                   std::shared_ptr<ZoneReader> zones);
  Loader(std::shared_ptr<AdapterFactory> adapters, std::shared_ptr<ManagedRecordLister> records,
         std::shared_ptr<ZoneReader> zones)
      : adapters_(std::move(adapters)), records_(std::move(records)), zones_(std::move(zones)) {}

  std::shared_ptr<AdapterFactory> adapters_;
  std::shared_ptr<ManagedRecordLister> records_;
  std::shared_ptr<ZoneReader> zones_;
  std::function<timeutil::Duration()> request_timeout_;
};

// Refuses a missing dependency with "actual state loader dependencies must
// not be nil".
errs::Result<std::shared_ptr<Loader>> New(std::shared_ptr<AdapterFactory> adapters,
                                          std::shared_ptr<ManagedRecordLister> records,
                                          std::shared_ptr<ZoneReader> zones);

}  // namespace dnsrecord::loader
