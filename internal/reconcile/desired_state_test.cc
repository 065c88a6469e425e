/*
 * Checks how DesiredStateService is built and how it merges its contributors, using
 * StaticContributor fakes that return preset records, holds or errors and count their calls. The
 * tests cover null and empty contributor lists, conflicts between owners, failing contributors,
 * adapted services and errors that come from the merge itself.
 */
#include "internal/reconcile/desired_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/reconcile/reconciletest/reconciletest.h"

namespace reconcile {
namespace detail_desired_state_test {

using reconciletest::DDNS;
using reconciletest::Publication;
using reconciletest::StaticContributor;

const ctx::Context kCtx = ctx::Context::Background();

// Provider, zone, type and the last field are the same for all records, so two of them clash
// exactly when their names are equal.
dnsrecord::DesiredRecord Rec(dnsrecord::OwnerRef owner, std::string name, std::string value) {
  return {std::move(owner), "p1", "z1", std::move(name), "A", std::move(value), 0};
}

TEST(DesiredStateService, RefusesAMissingContributor) {
  auto ok = std::make_shared<StaticContributor>();
  // The null entry comes second, which shows that the whole list is checked and not just its head.
  auto got = NewDesiredStateService({ok, nullptr});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "desired state contributor must not be nil");
}

TEST(DesiredStateService, NoContributorsGiveAnEmptyState) {
  auto service = NewDesiredStateService({});
  ASSERT_TRUE(service);
  auto state = (*service)->BuildDesiredState(kCtx);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->records.empty());
  EXPECT_TRUE(state->holds.empty());
  EXPECT_TRUE(state->conflicts.empty());
}

TEST(DesiredStateService, MergesContributionsInOrderWithConflicts) {
  auto pubs = std::make_shared<StaticContributor>();
  auto ddns = std::make_shared<StaticContributor>();
  pubs->Add(Rec(Publication("n1"), "b.example.com", "100.64.0.1"));
  pubs->Add(Rec(Publication("n2"), "same.example.com", "100.64.0.2"));
  ddns->Add(Rec(DDNS("d1"), "a.example.com", "203.0.113.1"));
  // Same name and type as n2's record but another owner and value, which makes the two a conflict.
  ddns->Add(Rec(DDNS("d2"), "same.example.com", "203.0.113.2"));
  ddns->AddHold({DDNS("d3"), "z1", "A", "c.example.com", "DDNS source is unavailable"});
  auto service = *NewDesiredStateService({pubs, ddns});
  auto state = service->BuildDesiredState(kCtx);
  ASSERT_TRUE(state) << state.error().Message();
  // Of the four records added, the two for same.example.com are withdrawn into one conflict, which
  // leaves 2.
  ASSERT_EQ(state->records.size(), 2u);
  // The merged records are ordered by name, not by contributor: "a" comes first although ddns is
  // asked second.
  EXPECT_EQ(state->records[0].name, "a.example.com");
  EXPECT_EQ(state->records[1].name, "b.example.com");
  ASSERT_EQ(state->conflicts.size(), 1u);
  EXPECT_EQ(state->conflicts[0].owners.size(), 2u);
  ASSERT_EQ(state->holds.size(), 1u);
  EXPECT_EQ(pubs->Calls(), 1);
  EXPECT_EQ(ddns->Calls(), 1);
}

// Any failing contributor fails the whole build (with the first failure),
// so no owner's records are planned for deletion by mistake.
TEST(DesiredStateService, AnyContributorFailureFailsTheBuild) {
  struct Case {
    bool pubs_fail;
    bool ddns_fail;
    std::string want;
  };
  // In the last row both fail, and the error wanted is that of the contributor listed first.
  for (const Case& c : std::vector<Case>{{false, true, "ddns down"},
                                         {true, false, "publications down"},
                                         {true, true, "publications down"}}) {
    auto pubs = std::make_shared<StaticContributor>();
    auto ddns = std::make_shared<StaticContributor>();
    // This good record must not show up as a partial state when only ddns fails; the build gives
    // an error and nothing else.
    pubs->Add(Rec(Publication("n1"), "b.example.com", "100.64.0.1"));
    if (c.pubs_fail) pubs->Fail(errs::New("publications down"));
    if (c.ddns_fail) ddns->Fail(errs::New("ddns down"));
    auto state = (*NewDesiredStateService({pubs, ddns}))->BuildDesiredState(kCtx);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().Message(), c.want);
    // Every contributor is still asked.
    EXPECT_EQ(ddns->Calls(), 1);
  }
}

// A service of another package whose operation is const and which does not
// derive from DesiredContributor.
class ConstService {
 public:
  errs::Result<dnsrecord::Contributions> BuildDesiredRecords(const ctx::Context&) const {
    dnsrecord::Contributions c;
    c.records.push_back(Rec(DDNS("d1"), "home.example.com", "203.0.113.1"));
    return c;
  }
};

TEST(DesiredStateService, AdaptsServicesOfTheContributorShape) {
  // The service type is const here, so this compiles only because the adapter calls nothing but
  // the const BuildDesiredRecords.
  auto adapted = AsDesiredContributor(std::make_shared<const ConstService>());
  ASSERT_NE(adapted, nullptr);
  // A null service must stay a null contributor. Wrapped in an adapter it would pass the factory's
  // null check and be called through later.
  EXPECT_EQ(AsDesiredContributor(std::shared_ptr<ConstService>()), nullptr);
  auto state = (*NewDesiredStateService({adapted}))->BuildDesiredState(kCtx);
  ASSERT_TRUE(state);
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].owner, DDNS("d1"));
}

TEST(DesiredStateService, IncompleteRecordFailsWithAggregateError) {
  auto pubs = std::make_shared<StaticContributor>();
  // The empty name is what makes the record incomplete. The contributor itself succeeds, so the
  // error comes from Aggregate and reaches the caller unchanged.
  pubs->Add(Rec(Publication("n1"), "", "100.64.0.1"));
  auto state = (*NewDesiredStateService({pubs}))->BuildDesiredState(kCtx);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "desired DNS record is incomplete");
}

}  // namespace detail_desired_state_test
}  // namespace reconcile
