/*
 * Tests the loader on in-memory stores and a fake provider, joined by a Harness that each LoadZone
 * test builds anew. The tests cover the null checks of New, the join of listed records with
 * managed rows, the error of each loading step and the deadline put on the listing. Failures are
 * compared by full message, and those of LoadZone by kind as well.
 */
#include "internal/dnsrecord/loader/loader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/reconciletest/reconciletest.h"
#include "internal/testing/fakeprovider/fakeprovider.h"

namespace dnsrecord::loader {
namespace detail_loader_test {

using ::testing::SizeIs;
using reconcile::reconciletest::DDNS;
using reconcile::reconciletest::Harness;

// Background has no deadline of its own, so a deadline seen by the provider must come from the
// loader.
const ctx::Context kCtx = ctx::Context::Background();

TEST(LoaderNew, RefusesMissingDependencies) {
  auto factory = std::make_shared<fakeprovider::FakeFactory>();
  auto managed = std::make_shared<reconcile::reconciletest::MemoryManagedRecords>();
  auto zones = std::make_shared<reconcile::reconciletest::MemoryZones>();
  EXPECT_TRUE(New(factory, managed, zones));
  // Each result has exactly one null argument, so each of the three checks has to work by itself.
  for (auto got : {New(nullptr, managed, zones), New(factory, nullptr, zones),
                   New(factory, managed, nullptr)}) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "actual state loader dependencies must not be nil");
  }
}

TEST(LoaderLoadZone, JoinsProviderRecordsWithManagedRows) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  provider::Record managed = h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  // The empty owner makes this a record that exists at the provider without a managed row, which
  // records[1] confirms below.
  h.Have(z, {}, "www", "198.51.100.1");
  h.Provider("p1")->AddRecord("example.com", {"", "example.com", "MX", "mail.example.com", 0, ""});
  // No record at the provider matches this row, so it must turn up in missing_managed and not
  // among the records.
  h.managed->Put({"gone-row", DDNS("d2"), "z1", "vanished", "nas.example.com", "A", "1.1.1.1", {}, {}});
  auto state = h.loader->LoadZone(kCtx, "z1");
  ASSERT_TRUE(state) << state.error().Message();
  EXPECT_EQ(state->zone_id, "z1");
  ASSERT_THAT(state->records, SizeIs(2));  // the MX record takes no part
  EXPECT_EQ(state->records[0].record.id, managed.id);
  EXPECT_TRUE(state->records[0].managed);
  EXPECT_EQ(state->records[0].owner, DDNS("d1"));
  EXPECT_FALSE(state->records[1].managed);
  ASSERT_THAT(state->missing_managed, SizeIs(1));
  EXPECT_EQ(state->missing_managed[0].id, "gone-row");
  // One load makes one provider call, and that call carries the zone's name, not its ID "z1".
  auto calls = h.Provider("p1")->Calls();
  ASSERT_THAT(calls, SizeIs(1));
  EXPECT_EQ(calls[0].zone, "example.com");
}

TEST(LoaderLoadZone, Failures) {
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::string want;
    std::string kind;
  };
  // The cases follow the order of the steps in LoadZone, and each breaks one step while the
  // earlier ones succeed. Only the listing error gains a prefix; it still keeps its kind
  // "temporary" through the wrapping. The last case starts from a plain error without a kind,
  // which KindOf reports as "internal".
  std::vector<Case> cases = {
      {"absent zone", [](Harness& h) { h.zones->FailGet("z1", apperror::New(apperror::kNotFound, "DNS zone not found")); },
       "not_found error: DNS zone not found", "not_found"},
      {"disabled zone", [](Harness& h) { h.zones->Disable("z1"); },
       "conflict error: DNS zone is not enabled", "conflict"},
      {"adapter", [](Harness& h) {
         h.factory->SetError("p1", apperror::New(apperror::kConflict, "DNS provider is disabled"));
       },
       "conflict error: DNS provider is disabled", "conflict"},
      {"listing", [](Harness& h) {
         h.Provider("p1")->FailAlways(fakeprovider::Op::kList, fakeprovider::TemporaryError("busy"));
       },
       "load provider records for DNS zone \"example.com\": temporary error: busy", "temporary"},
      {"managed rows", [](Harness& h) { h.managed->FailList(errs::New("list managed DNS records: locked")); },
       "list managed DNS records: locked", "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps a failure set by one case from reaching the next.
    Harness h;
    h.AddZone("z1", "example.com");
    c.setup(h);
    auto state = h.loader->LoadZone(kCtx, "z1");
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().Message(), c.want);
    EXPECT_EQ(apperror::KindOf(state.error()), c.kind);
  }
}

TEST(LoaderLoadZone, ListingHasTheRequestTimeout) {
  Harness h;
  h.AddZone("z1", "example.com");
  h.loader->SetRequestTimeout([] { return std::chrono::milliseconds(100); });
  std::optional<ctx::Duration> left;
  h.Provider("p1")->SetLatency(std::chrono::nanoseconds(1));
  // Takes the place of a real wait: it notes how much time the context has left and reports an
  // expired deadline at once, so the test does not sleep.
  h.Provider("p1")->SetSleeper([&](const ctx::Context& c, timeutil::Duration) {
    left = c.Remaining();
    return ctx::DeadlineExceeded();
  });
  auto state = h.loader->LoadZone(kCtx, "z1");
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(),
            "load provider records for DNS zone \"example.com\": context deadline exceeded");
  // Proves that the sleeper ran and that its context had a deadline.
  ASSERT_TRUE(left);
  // An upper bound, not an equality, because some time passes between setting the deadline and
  // reading it. The 30 s fallback would fail here.
  EXPECT_LE(*left, std::chrono::milliseconds(100));
}

}  // namespace detail_loader_test
}  // namespace dnsrecord::loader
