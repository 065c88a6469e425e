/*
 * Builds the actual state of one zone in a fixed chain: zone row, provider adapter, provider
 * listing, managed rows, then the join. The first failure ends the chain, so BuildActualState only
 * sees inputs that were read in full.
 */
#include "internal/dnsrecord/loader/loader.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/text/text.h"

namespace dnsrecord::loader {

errs::Result<std::shared_ptr<Loader>> New(std::shared_ptr<AdapterFactory> adapters,
                                          std::shared_ptr<ManagedRecordLister> records,
                                          std::shared_ptr<ZoneReader> zones) {
  if (adapters == nullptr || records == nullptr || zones == nullptr) {
    return errs::Fail(errs::New("actual state loader dependencies must not be nil"));
  }
  return std::shared_ptr<Loader>(new Loader(std::move(adapters), std::move(records), std::move(zones)));
}

errs::Result<ActualState> Loader::LoadZone(const ctx::Context& ctx, std::string_view zone_id) {
  errs::Result<dnszone::Zone> zone = zones_->Get(ctx, zone_id);
  if (!zone) return errs::Fail(zone.error());
  // Checked before the adapter is built, so a disabled zone causes no provider call.
  if (!zone->enabled) {
    return errs::Fail(apperror::New(apperror::kConflict, "DNS zone is not enabled"));
  }
  errs::Result<std::shared_ptr<provider::Provider>> adapter =
      adapters_->Provider(ctx, zone->provider_id);
  if (!adapter) return errs::Fail(adapter.error());
  if (*adapter == nullptr) return errs::Fail(errs::New("DNS provider adapter is missing"));

  // The function is asked on each load, so a changed setting applies to the next one. When none is
  // set the zero duration takes the 30 s fallback below.
  timeutil::Duration timeout = request_timeout_ ? request_timeout_() : timeutil::Duration{};
  if (timeout <= timeutil::Duration::zero()) timeout = std::chrono::seconds(30);
  auto [call_ctx, cancel] =
      ctx::WithTimeout(ctx, std::chrono::duration_cast<ctx::Duration>(timeout));
  // Only the listing runs under call_ctx. The managed rows are read with the caller's ctx, so time
  // used up at the provider does not cut that read short.
  errs::Result<std::vector<provider::Record>> records = (*adapter)->ListRecords(call_ctx, zone->name);
  // Comes before the error check so that the derived context is released on both paths.
  cancel();
  if (!records) {
    return errs::Fail(errs::Wrap(
        records.error(), fmt::format("load provider records for DNS zone {}", text::Quote(zone->name))));
  }
  errs::Result<std::vector<ManagedRecord>> managed = records_->ListByZone(ctx, zone->id);
  if (!managed) return errs::Fail(managed.error());
  return BuildActualState(zone->id, *records, *managed);
}

}  // namespace dnsrecord::loader
