// The desired state of a run: what every contributor (node publications,
// DDNS records) wants, merged into one dnsrecord::DesiredState.
#pragma once

#include <memory>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/dnsrecord/desired.h"
#include "internal/errs/errs.h"

namespace reconcile {

// One source of wanted records and holds. Implemented by the node
// publication service and the DDNS record service.
class DesiredContributor {
 public:
  virtual ~DesiredContributor() = default;
  virtual errs::Result<dnsrecord::Contributions> BuildDesiredRecords(const ctx::Context& ctx) = 0;
};

// Adapts a service whose BuildDesiredRecords(ctx) has the contributor's
// shape (the node publication and DDNS record services) without making it
// derive from DesiredContributor.
template <typename Service>
class ContributorAdapter final : public DesiredContributor {
 public:
  explicit ContributorAdapter(std::shared_ptr<Service> service) : service_(std::move(service)) {}
  errs::Result<dnsrecord::Contributions> BuildDesiredRecords(const ctx::Context& ctx) override {
    return service_->BuildDesiredRecords(ctx);
  }

 private:
  std::shared_ptr<Service> service_;
};

// Null for a null service, so NewDesiredStateService refuses it.
template <typename Service>
std::shared_ptr<DesiredContributor> AsDesiredContributor(std::shared_ptr<Service> service) {
  if (service == nullptr) return nullptr;
  return std::make_shared<ContributorAdapter<Service>>(std::move(service));
}

// What the preview service needs of the desired state.
class DesiredStateLoader {
 public:
  virtual ~DesiredStateLoader() = default;
  virtual errs::Result<dnsrecord::DesiredState> BuildDesiredState(const ctx::Context& ctx) = 0;
};

// Merges the contributors' wishes, asked in list order.
class DesiredStateService final : public DesiredStateLoader {
 public:
  // Asks every contributor. When any of them fails, the build fails with
  // the first failure unchanged: a state without one contributor's owners
  // would plan the deletion of all their records. Otherwise the merge of
  // the contributions in contributor order (dnsrecord::Aggregate).
  errs::Result<dnsrecord::DesiredState> BuildDesiredState(const ctx::Context& ctx) override;

 private:
  friend errs::Result<std::shared_ptr<DesiredStateService>> NewDesiredStateService(
      std::vector<std::shared_ptr<DesiredContributor>> contributors);
  explicit DesiredStateService(std::vector<std::shared_ptr<DesiredContributor>> contributors)
      : contributors_(std::move(contributors)) {}

  std::vector<std::shared_ptr<DesiredContributor>> contributors_;
};

// Refuses a missing contributor with "desired state contributor must not be
// nil". No contributor at all gives a service that builds an empty state.
errs::Result<std::shared_ptr<DesiredStateService>> NewDesiredStateService(
    std::vector<std::shared_ptr<DesiredContributor>> contributors);

}  // namespace reconcile
