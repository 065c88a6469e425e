/*
 * Builds the wanted DNS state by asking the contributors one after another and handing the
 * collected answers to dnsrecord::Aggregate. The factory turns away null entries beforehand, so
 * the build loop calls through the pointers without testing them.
 */
#include "internal/reconcile/desired_state.h"

#include <utility>

namespace reconcile {

errs::Result<std::shared_ptr<DesiredStateService>> NewDesiredStateService(
    std::vector<std::shared_ptr<DesiredContributor>> contributors) {
  for (const auto& c : contributors) {
    if (c == nullptr) return errs::Fail(errs::New("desired state contributor must not be nil"));
  }
  // Uses new because the constructor is private: this friend function may call it,
  // std::make_shared may not.
  return std::shared_ptr<DesiredStateService>(new DesiredStateService(std::move(contributors)));
}

errs::Result<dnsrecord::DesiredState> DesiredStateService::BuildDesiredState(
    const ctx::Context& ctx) {
  std::vector<dnsrecord::Contributions> results;
  results.reserve(contributors_.size());
  errs::Error first;
  for (const auto& contributor : contributors_) {
    errs::Result<dnsrecord::Contributions> got = contributor->BuildDesiredRecords(ctx);
    if (!got) {
      if (!first) first = got.error();
      continue;
    }
    results.push_back(std::move(*got));
  }
  // Tested only after the loop, so contributors behind a failed one are still asked, though their
  // answers are then thrown away.
  if (first) return errs::Fail(first);
  return dnsrecord::Aggregate(std::move(results));
}

}  // namespace reconcile
