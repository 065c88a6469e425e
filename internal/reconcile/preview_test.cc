/*
 * Checks previews from end to end, mostly through a Harness that joins the real services to
 * in-memory stores and fake providers. Tests seed zones and desired records, inject failures, then
 * inspect the entries or their JSON. Where the zone list must disagree with the zone store, a
 * fixed lister takes the store's place in a separately built service. The last test covers the
 * single-zone filter on its own.
 */
#include "internal/reconcile/preview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/reconciletest/reconciletest.h"

namespace reconcile {
namespace detail_preview_test {

using ::testing::ElementsAre;
using ::testing::SizeIs;
using reconciletest::DDNS;
using reconciletest::Harness;
using reconciletest::Publication;

const ctx::Context kCtx = ctx::Context::Background();

// A lister that returns fixed rows, disabled ones included.
class FixedZones final : public ZoneLister {
 public:
  explicit FixedZones(std::vector<dnszone::Zone> zones) : zones_(std::move(zones)) {}
  errs::Result<std::vector<dnszone::Zone>> ListReconcilable(const ctx::Context&) override {
    // Returns a copy without filtering, so a test can hand the service rows that the harness's
    // zone store would hold back.
    return zones_;
  }

 private:
  std::vector<dnszone::Zone> zones_;
};

TEST(PreviewService, NoZonesGiveAnEmptyArray) {
  Harness h;
  auto p = h.preview->Preview(kCtx);
  ASSERT_TRUE(p);
  EXPECT_EQ(ToJson(*p).dump(), R"({"zones":[]})");
}

// Zones are added out of order, and two share the name b.example under different providers. The
// names give z2 first and z3 last; the ID tie-break puts z1 before z9 although z9 was added first.
TEST(PreviewService, ZonesAreOrderedByNameThenID) {
  Harness h;
  h.AddZone("z9", "b.example");
  h.AddZone("z3", "c.example");
  h.AddZone("z2", "a.example");
  h.AddZone("z1", "b.example", "p2");
  auto p = h.preview->Preview(kCtx);
  ASSERT_TRUE(p);
  std::vector<std::string> ids;
  for (const auto& z : p->zones) ids.push_back(z.zone_id);
  EXPECT_THAT(ids, ElementsAre("z2", "z1", "z9", "z3"));
}

// Each zone has its own provider, so the failure set on p1 hits za alone and zb shows that the
// loop carries on.
TEST(PreviewService, FailedZoneGetsAnErrorEntryAndOthersArePlanned) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  auto b = h.AddZone("zb", "b.example", "p2");
  h.Want(a, Publication("n1"), "www", "100.64.0.1");
  h.Want(b, DDNS("d1"), "home", "203.0.113.1");
  h.Provider("p1")->FailAlways(
      fakeprovider::Op::kList,
      apperror::WithUpstream(apperror::New(apperror::kAuthorization, "token rejected"), "cloudflare",
                             403, "", ""));
  auto p = h.preview->Preview(kCtx);
  ASSERT_TRUE(p);
  ASSERT_THAT(p->zones, SizeIs(2));
  const ZonePreview& failed = p->zones[0];
  EXPECT_EQ(failed.zone_name, "a.example");
  EXPECT_TRUE(failed.plan.blocked);
  EXPECT_TRUE(failed.plan.actions.empty());
  // The display text holds only the cause with its upstream details; load_err below adds one
  // prefix from the preview and one from the loader.
  EXPECT_EQ(failed.error, "authorization error: token rejected; upstream cloudflare; HTTP 403");
  EXPECT_EQ(failed.load_err.Message(),
            "load actual DNS state for zone \"a.example\": load provider records for DNS zone "
            "\"a.example\": authorization error: token rejected; upstream cloudflare; HTTP 403");
  // The load failed, yet the owner is known, because owners come from the desired state and not
  // from the provider.
  EXPECT_THAT(failed.desired_owners, ElementsAre(Publication("n1")));
  EXPECT_FALSE(p->zones[1].load_err);
  ASSERT_THAT(p->zones[1].plan.actions, SizeIs(1));
  EXPECT_EQ(p->zones[1].plan.actions[0].kind, "create");

  nlohmann::ordered_json j = ToJson(*p);
  // Compares the whole text, which also fixes the key order and shows that load_err and
  // desired_owners are not written.
  EXPECT_EQ(j["zones"][0].dump(),
            R"({"zone_id":"za","zone_name":"a.example","plan":{"actions":[],"blocked":true},)"
            R"("error":"authorization error: token rejected; upstream cloudflare; HTTP 403"})");
  EXPECT_FALSE(j["zones"][1].contains("error"));
}

// Plays a zone that is switched off between listing and loading.
TEST(PreviewService, ZoneDisabledAfterListingReportsNotEnabled) {
  Harness h;
  h.AddZone("za", "a.example");
  // The lister's row still says enabled, so it passes the check in the preview loop, while the
  // loader reads the harness's store, where the zone is disabled by then.
  auto lister = std::make_shared<FixedZones>(std::vector<dnszone::Zone>{
      {.id = "za", .provider_id = "p1", .name = "a.example", .record_prefix = "", .default_ttl = 0, .enabled = true}});
  h.zones->Disable("za");
  PreviewService service(h.loader, h.desired, lister);
  auto p = service.Preview(kCtx);
  ASSERT_TRUE(p);
  ASSERT_THAT(p->zones, SizeIs(1));
  EXPECT_EQ(p->zones[0].error, "DNS zone is not enabled");
  // The kind can still be read from load_err after the preview has wrapped it.
  EXPECT_EQ(apperror::KindOf(p->zones[0].load_err), "conflict");
}

// zb exists only in the lister's rows and not in the store. If it were not skipped, loading it
// would add a second entry and the size check would fail.
TEST(PreviewService, DisabledZonesInTheListAreSkipped) {
  Harness h;
  h.AddZone("za", "a.example");
  auto lister = std::make_shared<FixedZones>(std::vector<dnszone::Zone>{
      {.id = "za", .provider_id = "p1", .name = "a.example", .record_prefix = "", .default_ttl = 0, .enabled = true},
      {.id = "zb", .provider_id = "p1", .name = "b.example", .record_prefix = "", .default_ttl = 0, .enabled = false}});
  PreviewService service(h.loader, h.desired, lister);
  auto p = service.Preview(kCtx);
  ASSERT_TRUE(p);
  ASSERT_THAT(p->zones, SizeIs(1));
  EXPECT_EQ(p->zones[0].zone_id, "za");
}

TEST(PreviewService, DesiredStateAndZoneListFailuresFailThePreview) {
  {
    Harness h;
    h.AddZone("za", "a.example");
    h.ddns->Fail(errs::New("ddns down"));
    auto p = h.preview->Preview(kCtx);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "ddns down");
    // No provider listing took place, which shows that the desired state is built before any zone
    // is loaded.
    EXPECT_EQ(h.Provider("p1")->CallCount(fakeprovider::Op::kList), 0);
  }
  {
    Harness h;
    h.zones->FailList(errs::New("list DNS zones: locked"));
    auto p = h.preview->Preview(kCtx);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().Message(), "list DNS zones: locked");
  }
}

// Both zones use the label www, so a mix-up between them would show in the names. In zb, n3 and d3
// want the same name and type with different values, which blocks that zone while za stays free.
TEST(PreviewService, RecordsOfOtherZonesNeverShowUp) {
  Harness h;
  auto a = h.AddZone("za", "a.example");
  auto b = h.AddZone("zb", "b.example");
  h.Want(a, Publication("n1"), "www", "100.64.0.1");
  h.Want(b, Publication("n2"), "www", "100.64.0.2");
  h.Want(b, Publication("n3"), "dup", "100.64.0.3");
  h.Want(b, DDNS("d3"), "dup", "203.0.113.3");
  h.ddns->AddHold({DDNS("d4"), "zb", "A", "held.b.example", "DDNS source is unavailable"});
  auto p = h.preview->Preview(kCtx);
  ASSERT_TRUE(p);
  ASSERT_THAT(p->zones, SizeIs(2));
  ASSERT_THAT(p->zones[0].plan.actions, SizeIs(1));
  EXPECT_EQ(p->zones[0].plan.actions[0].name, "www.a.example");
  EXPECT_FALSE(p->zones[0].plan.blocked);
  EXPECT_TRUE(p->zones[1].plan.blocked);
  // The expected owners come from all three sources: n2 from a record, d4 from a hold, and n3 and
  // d3 from the clash over dup. The order is that of OwnerRef, not the order of insertion.
  EXPECT_THAT(p->zones[1].desired_owners,
              ElementsAre(DDNS("d3"), DDNS("d4"), Publication("n2"), Publication("n3")));
  for (const auto& action : p->zones[1].plan.actions) {
    EXPECT_THAT(action.name, ::testing::EndsWith(".b.example"));
  }
}

// The z1 rows surround a z2 row and their owners are not in sorted order, so both filtering and
// order are tested.
TEST(DesiredForZone, KeepsOnlyTheZoneInInputOrder) {
  dnsrecord::DesiredState state;
  state.records = {{Publication("n2"), "p", "z1", "b", "A", "1.1.1.1", 0},
                   {Publication("n1"), "p", "z2", "a", "A", "1.1.1.2", 0},
                   {Publication("n3"), "p", "z1", "a", "A", "1.1.1.3", 0}};
  state.holds = {{DDNS("d1"), "z2", "A", "h", "r"}, {DDNS("d2"), "z1", "A", "h", "r"}};
  // The first zone ID ends in a space. Only an exact comparison drops it and leaves one conflict.
  state.conflicts = {{"duplicate_dns_name", "p", "z1 ", "c", "A", {}},
                     {"duplicate_dns_name", "p", "z1", "c", "A", {}}};
  dnsrecord::DesiredState z1 = DesiredForZone(state, "z1");
  ASSERT_THAT(z1.records, SizeIs(2));
  EXPECT_EQ(z1.records[0].owner, Publication("n2"));
  EXPECT_EQ(z1.records[1].owner, Publication("n3"));
  ASSERT_THAT(z1.holds, SizeIs(1));
  EXPECT_EQ(z1.holds[0].owner, DDNS("d2"));
  EXPECT_THAT(z1.conflicts, SizeIs(1));
}

}  // namespace detail_preview_test
}  // namespace reconcile
