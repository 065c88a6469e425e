// The engine wired to a migrated SQLite database through the concrete
// stores, with the fake provider at the other end.
#include "internal/reconcile/storeadapter/storeadapter.h"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/reconcile/reconciletest/reconciletest.h"
#include "internal/repository/test_helpers.h"
#include "internal/testing/fakeprovider/fakeprovider.h"

namespace reconcile::storeadapter {
namespace detail_storeadapter_test {

using reconciletest::DDNS;
using reconciletest::Publication;
using reconciletest::StaticContributor;
using repository::testing_helpers::TestDB;

const ctx::Context kCtx = ctx::Context::Background();

// Builds the whole chain from database to engine for one test. Tests add wanted records to the two
// contributors after construction, then call Run; the engine still sees them because the
// contributors are shared, not copied.
struct Wired {
  Wired() {
    // The provider row comes first because the zone row refers to it by its ID.
    db.AddProvider("p1", "one");
    db.AddZone("z1", "p1", "example.com");
    fake = std::make_shared<fakeprovider::FakeProvider>();
    factory = std::make_shared<fakeprovider::FakeFactory>();
    // Registered under the ID of the provider row, so a lookup for zone z1's provider ends at this
    // fake.
    factory->Add("p1", fake);
    zones = std::make_shared<Zones>(*repository::NewZoneStore(db.db()));
    managed = std::make_shared<ManagedRecords>(*repository::NewManagedRecordStore(db.db()));
    runs = std::make_shared<Runs>(*repository::NewReconcileStore(db.db()));
    auto audit_store = std::make_shared<const audit::AuditStore>(*audit::NewAuditStore(db.db()));
    auto recorder = std::make_shared<audit::Recorder>(*audit::NewRecorder(audit_store));
    // The recorder and the engine get the same fake clock. It must be set here, while the recorder
    // is still reachable as non-const; Audit keeps it as const.
    recorder->SetClock(clock);
    publications = std::make_shared<StaticContributor>();
    ddns = std::make_shared<StaticContributor>();
    auto desired = *NewDesiredStateService({publications, ddns});
    // The one Zones object serves loader, preview and engine, each through its own interface, and
    // the one ManagedRecords object serves loader and engine. All of them therefore look at the
    // same database.
    auto loader = *dnsrecord::loader::New(factory, managed, zones);
    auto preview = NewPreviewService(loader, desired, zones);
    engine = NewEngine(factory, managed, preview, runs, zones, std::make_shared<Audit>(recorder));
    engine->SetClock(clock);
  }

  // Tests vary only owner, name and value; provider, zone and type are fixed, so two calls with
  // the same name ask for the same record twice.
  dnsrecord::DesiredRecord Want(dnsrecord::OwnerRef owner, std::string name, std::string value) {
    return {std::move(owner), "p1", "z1", std::move(name), "A", std::move(value), 0};
  }

  // Declared first and so destroyed last, after the stores and the engine that work on it.
  TestDB db;
  // Needs its initialiser here: the constructor body already hands the clock to the recorder and
  // the engine.
  std::shared_ptr<timeutil::FakeClock> clock = std::make_shared<timeutil::FakeClock>(
      timeutil::Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7}});
  std::shared_ptr<fakeprovider::FakeProvider> fake;
  std::shared_ptr<fakeprovider::FakeFactory> factory;
  std::shared_ptr<Zones> zones;
  std::shared_ptr<ManagedRecords> managed;
  std::shared_ptr<Runs> runs;
  std::shared_ptr<StaticContributor> publications;
  std::shared_ptr<StaticContributor> ddns;
  std::shared_ptr<Engine> engine;
};

// One run that has to create, delete and skip at once, then a run with nothing to do, then a
// forced delete.
TEST(StoreAdapters, EngineRunsAgainstTheDatabase) {
  Wired w;
  // Kept for its ID, which ties the managed row inserted next to this record at the provider.
  provider::Record old =
      w.fake->AddRecord("example.com", {"", "old.example.com", "A", "203.0.113.9", 0, ""});
  // A managed row whose owner no contributor names any more. The run has to remove it, along with
  // the provider's record.
  w.db.Exec(
      "INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, "
      "name, type, value) VALUES ('m-old', 'ddns_record', 'gone', 'z1', ?, 'old.example.com', "
      "'A', '203.0.113.9')",
      {old.id});
  // Two names with one owner each, then one name claimed by a publication and a DDNS record with
  // different values. The first two are created; the claimed name is a conflict and gets no
  // record.
  w.publications->Add(w.Want(Publication("n1"), "www.example.com", "100.64.0.1"));
  w.ddns->Add(w.Want(DDNS("d1"), "home.example.com", "203.0.113.1"));
  w.publications->Add(w.Want(Publication("n2"), "clash.example.com", "100.64.0.2"));
  w.ddns->Add(w.Want(DDNS("d2"), "clash.example.com", "203.0.113.2"));

  Outcome out = w.engine->Run(kCtx);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(out.result.created_count, 2);
  EXPECT_EQ(out.result.deleted_count, 1);
  EXPECT_EQ(out.result.conflict_count, 1);

  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM reconcile_runs WHERE id = ? AND status = "
                       "'succeeded' AND created_count = 2 AND deleted_count = 1 AND "
                       "conflict_count = 1 AND finished_at IS NOT NULL",
                       {out.result.id}),
            1);
  // Two creates, one delete and one conflict: skipped work is recorded as an action too.
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM reconcile_actions WHERE run_id = ?", {out.result.id}),
            4);
  // The owner stays NULL because two owners claim the name. No run ID is needed in the filter, as
  // only one run exists so far.
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM reconcile_actions WHERE action = 'conflict' AND "
                       "result = 'skipped' AND record_type = 'A' AND owner_id IS NULL"),
            1);
  // One seeded row plus two created minus one deleted; the conflict adds none.
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM managed_dns_records"), 2);
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM managed_dns_records WHERE owner_id = 'gone'"), 0);
  // One event each for the two creates and the delete. The conflict shows up only in the reconcile
  // event checked next.
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM audit_events WHERE action LIKE 'dns.%' AND "
                       "result = 'succeeded' AND run_id = ?",
                       {out.result.id}),
            3);
  // The whole detail text is compared, so a change in its wording or its count fails here.
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM audit_events WHERE action = 'reconcile' AND "
                       "detail = '跳过 1 条同名冲突记录'"),
            1);

  // Steady state: one listing, nothing changed.
  w.fake->ResetCalls();
  Outcome again = w.engine->Run(kCtx);
  ASSERT_FALSE(again.err);
  // The records for www and home. The name in conflict is not counted as unchanged.
  EXPECT_EQ(again.result.noop_count, 2);
  EXPECT_EQ(w.fake->MutationCount(), 0);
  EXPECT_EQ(w.fake->CallCount(fakeprovider::Op::kList), 1);

  // A forced delete of a managed record goes through GetByZone.
  auto ids = w.db.Strings("SELECT id FROM managed_dns_records WHERE owner_id = 'd1'");
  // Stops the test before ids[0] is read from an empty list.
  ASSERT_EQ(ids.size(), 1u);
  // Contributor ddns still wants d1, yet the forced delete removes its row.
  Outcome forced = w.engine->ForceDeleteManagedRecord(kCtx, "z1", ids[0], {});
  ASSERT_FALSE(forced.err) << forced.err.Message();
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM managed_dns_records WHERE owner_id = 'd1'"), 0);
  // The forced delete is recorded as a run of its own. Filtering by its ID matters, since the
  // first run recorded a delete as well.
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM reconcile_actions WHERE run_id = ? AND action = "
                       "'delete' AND result = 'succeeded'",
                       {forced.result.id}),
            1);
}

// One run plus 201 more makes 202, so the two oldest must go.
TEST(StoreAdapters, HistoryIsPrunedTo200Runs) {
  Wired w;
  w.publications->Add(w.Want(Publication("n1"), "www.example.com", "100.64.0.1"));
  // The only run that changes something; the later ones find the record in place and write no
  // action rows.
  ASSERT_FALSE(w.engine->Run(kCtx).err);
  for (int i = 0; i < 201; ++i) {
    // Under a fake clock that stood still, all runs would bear the same time, and their times
    // could not tell older from newer.
    w.clock->Advance(std::chrono::seconds(1));
    ASSERT_FALSE(w.engine->Run(kCtx).err);
  }
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM reconcile_runs"), 200);
  // The first run's create row went with its run.
  EXPECT_EQ(w.db.Count("SELECT COUNT(*) FROM reconcile_actions"), 0);
}

}  // namespace detail_storeadapter_test
}  // namespace reconcile::storeadapter
