// Applying zone plans: what reaches the provider, how the managed rows
// follow, and how failures are counted.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/engine.h"
#include "internal/reconcile/reconciletest/reconciletest.h"

namespace reconcile {
namespace detail_apply_test {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using reconciletest::DDNS;
using reconciletest::Harness;
using reconciletest::Publication;

const ctx::Context kCtx = ctx::Context::Background();

// Hands the engine fixed plans.
class FixedPreview final : public PreviewLoader {
 public:
  // Returns the public preview field as it stands at the time of the call, so a test can replace
  // the plan up to the moment it runs the engine.
  errs::Result<reconcile::Preview> Preview(const ctx::Context&) override { return preview; }
  reconcile::Preview preview;
};

// Replaces the harness's engine with one that reads its plan from FixedPreview, while the factory,
// stores and audit stay shared with the base. The clock and random source have to be set again
// because this is a new engine. With no real planning involved, tests can feed it actions a
// planner might not produce.
struct PlannedHarness : Harness {
  PlannedHarness() {
    fixed = std::make_shared<FixedPreview>();
    engine = NewEngine(factory, managed, fixed, runs, zones, audit);
    engine->SetClock(clock);
    engine->SetRandom(random);
    zone = AddZone("z1", "example.com");
  }
  void Plan(std::vector<Action> actions) {
    ZonePreview zp;
    zp.zone_id = zone.id;
    zp.zone_name = zone.name;
    // The blocked flag is worked out before the actions are moved into the preview, since the
    // vector can't be relied on afterwards. One conflict is enough to set it.
    for (const auto& a : actions) zp.plan.blocked = zp.plan.blocked || a.kind == kActionConflict;
    zp.plan.actions = std::move(actions);
    fixed->preview.zones = {std::move(zp)};
  }
  std::shared_ptr<FixedPreview> fixed;
  dnszone::Zone zone;
};

// Hand-made actions refer to texts and records; they are kept here.
struct Made {
  // Deques matter here: adding at the end leaves references to existing elements valid. In a
  // vector, growth would move the elements and leave earlier actions with dangling views and
  // pointers. Actions built by a Made must not be used after it is gone.
  std::deque<std::string> texts;
  std::deque<std::vector<dnsrecord::OwnerRef>> owner_lists;
  std::deque<dnsrecord::OwnerRef> owners;
  std::deque<dnsrecord::DesiredRecord> desired;
  std::deque<dnsrecord::ActualRecord> actual;

  // The returned view points at the stored copy, so callers may pass temporaries.
  std::string_view Text(std::string s) { return texts.emplace_back(std::move(s)); }

  Action Conflict(std::string name) {
    Action a;
    a.kind = kActionConflict;
    a.name = Text(std::move(name));
    a.type = "A";
    a.owners = owner_lists.emplace_back(std::vector{Publication("n1"), DDNS("d1")});
    a.reason = kReasonNamingConflict;
    return a;
  }

  // Builds a complete create action. Label "b" in zone example.com gives the name b.example.com,
  // used both for the action and for its desired record. Neither actual nor missing is set, so
  // Mutate generates a fresh row ID.
  Action Create(const dnszone::Zone& zone, dnsrecord::OwnerRef owner, std::string label,
                std::string value) {
    Action a;
    a.kind = kActionCreate;
    a.name = Text(label + "." + zone.name);
    a.type = "A";
    a.value = Text(value);
    a.owner = &owners.emplace_back(owner);
    a.desired = &desired.emplace_back(dnsrecord::DesiredRecord{
        owner, zone.provider_id, zone.id, std::string(a.name), "A", value, 0});
    a.reason = kReasonAbsent;
    return a;
  }

  // Sets no desired, actual or missing record. The engine therefore only counts it, and the
  // malformed cases below use it as a bare starting point.
  Action Noop(std::string name) {
    Action a;
    a.kind = kActionNoop;
    a.name = Text(std::move(name));
    a.type = "A";
    a.reason = kReasonMatches;
    return a;
  }
};

// Two owners want www with different values, which gives the conflict; api is wanted and present
// with the same value, which gives the noop.
TEST(ApplyZone, ConflictsAndNoopsNeedNoAdapter) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  h.Want(z, DDNS("d1"), "www", "203.0.113.1");
  h.Want(z, Publication("n2"), "api", "100.64.0.2");
  h.Have(z, Publication("n2"), "api", "100.64.0.2");
  // The listing works (the loader built its adapter), then the provider is
  // disabled before the engine would build one.
  int64_t builds_before_apply = 0;
  h.Provider("p1")->SetLatency(std::chrono::nanoseconds(1));
  h.Provider("p1")->SetSleeper([&](const ctx::Context&, timeutil::Duration) {
    builds_before_apply = h.factory->Builds("p1");
    // From here on any further build for p1 fails, so an engine that built an adapter too early
    // would end the run with an error.
    h.factory->SetError("p1", apperror::New(apperror::kConflict, "DNS provider is disabled"));
    return errs::Error();
  });
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(out.result.conflict_count, 1);
  EXPECT_EQ(out.result.noop_count, 1);
  // Compared with the count taken during the listing, so the check shows that applying added no
  // build, however many the loader needed.
  EXPECT_EQ(h.factory->Builds("p1"), builds_before_apply);
}

// The conflict is handled before an adapter is needed. The first create then fails to get one and
// ends the zone, so the noop and the second create are never reached: one conflict, one error and
// no noops.
TEST(ApplyZone, AdapterFailureDropsTheRestOfTheZone) {
  PlannedHarness h;
  Made m;
  h.Plan({m.Conflict("a.example.com"), m.Create(h.zone, Publication("n2"), "b", "100.64.0.2"),
          m.Noop("c.example.com"), m.Create(h.zone, Publication("n3"), "d", "100.64.0.3")});
  h.factory->SetError("p1", apperror::New(apperror::kConflict, "DNS provider is disabled"));
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.err.Message(),
            "load DNS provider for zone \"z1\": conflict error: DNS provider is disabled");
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.conflict_count, 1);
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(out.result.noop_count, 0);
  auto rows = h.runs->ActionsOf(out.result.id);
  // An adapter failure belongs to the zone and writes no action row, which leaves the conflict's
  // row as the only one.
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].action, "conflict");
  EXPECT_EQ(rows[0].record_type, "A");
}

// Each malformed action is followed by a valid create. Mutate must turn the first away before
// calling the provider, and ApplyZone must still go on to the second.
TEST(ApplyZone, MalformedActionsFailOneByOne) {
  struct Case {
    Action action;
    std::string want;
  };
  // Declared outside the loop because the cases hold views and pointers into it, and they are used
  // with a new harness on each pass.
  Made m;
  Action create_without_desired = m.Noop("x.example.com");
  create_without_desired.kind = "create";
  Action delete_unmanaged = m.Noop("y.example.com");
  delete_unmanaged.kind = "delete";
  // This record is present but has managed set to false and no row ID, so the delete is refused
  // for being unmanaged and not for lacking a record.
  delete_unmanaged.actual = &m.actual.emplace_back(dnsrecord::ActualRecord{{"r1", "y.example.com", "A", "1.1.1.1", 0, ""},
                                                    false, "", {}});
  // Create fills in desired but not actual, so once the kind is changed it is the absent actual
  // record that trips the update check. The zone is written out by hand because no harness exists
  // yet at this point.
  Action update_without_actual = m.Create(dnszone::Zone{.id = "z1",
                                                      .provider_id = "p1",
                                                      .name = "example.com",
                                                      .record_prefix = "",
                                                      .default_ttl = 0,
                                                      .enabled = true},
                                        Publication("n1"), "z", "1.1.1.1");
  update_without_actual.kind = "update";
  Action strange = m.Noop("s.example.com");
  // A kind that matches no branch falls through to the last return in Mutate.
  strange.kind = "rename";
  std::vector<Case> cases = {
      {create_without_desired,
       "apply create DNS record \"x.example.com\" \"A\": create action has no desired record"},
      {delete_unmanaged,
       "apply delete DNS record \"y.example.com\" \"A\": delete action lacks a managed record"},
      {update_without_actual,
       "apply update DNS record \"z.example.com\" \"A\": update action lacks a target record"},
      {strange,
       "apply rename DNS record \"s.example.com\" \"A\": unsupported reconcile action \"rename\""},
  };
  for (const Case& c : cases) {
    PlannedHarness h;
    h.Plan({c.action, m.Create(h.zone, Publication("ok"), "ok", "100.64.0.9")});
    Outcome out = h.engine->Run(kCtx);
    EXPECT_EQ(out.err.Message(), c.want);
    EXPECT_EQ(out.result.error_count, 1);
    EXPECT_EQ(out.result.created_count, 1);  // the next action still runs
    // One confirmed change next to one error makes the run partial; the adapter test above, with
    // an error and nothing confirmed, ends as failed.
    EXPECT_EQ(out.result.status, "partial");
    // The single mutation is the valid create, which shows that the malformed action never reached
    // the provider.
    EXPECT_EQ(h.Provider("p1")->MutationCount(), 1);
  }
}

// The record exists at the provider but has no owner, so the plan is an update that takes it over.
// Provider TTLs of 0 and 600 must both count as equal to the desired record.
TEST(ApplyAction, MatchingUpdateMakesNoProviderCall) {
  for (int64_t provider_ttl : {int64_t{0}, int64_t{600}}) {
    Harness h;
    auto z = h.AddZone("z1", "example.com");
    h.Want(z, Publication("n1"), "www", "100.64.0.1");
    provider::Record existing = h.Have(z, {}, "www", "100.64.0.1", "A", provider_ttl);
    Outcome out = h.engine->Run(kCtx);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.result.updated_count, 1);
    EXPECT_EQ(out.result.confirmed_count, 1);
    // updated_count is 1 although the provider saw no mutation: RecordsEqual held, so Mutate
    // skipped the call and only wrote the managed row.
    EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
    auto rows = h.managed->All();
    ASSERT_THAT(rows, SizeIs(1));
    // The new row points at the record that was already there, under its existing provider ID.
    EXPECT_EQ(rows[0].provider_record_id, existing.id);
    EXPECT_EQ(rows[0].owner, Publication("n1"));
    EXPECT_EQ(h.audit->Events().at(0).result, "succeeded");
    EXPECT_EQ(h.audit->Events().at(0).action, "dns.update");
  }
}

// The owner stays the same while name, value and TTL all change. This must be a single update of
// the existing record and not a delete plus a create.
TEST(ApplyAction, UpdateSendsTheDesiredRecordUnderTheProviderID) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "renamed", "100.64.0.5", "A", 300);
  provider::Record old = h.Have(z, Publication("n1"), "www", "100.64.0.1", "A", 600);
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err);
  auto calls = h.Provider("p1")->Calls();
  // The loader's listing comes first, so the engine's update is the second call.
  ASSERT_THAT(calls, SizeIs(2));
  EXPECT_EQ(calls[1].op, fakeprovider::Op::kUpdate);
  // The ID comes from the existing record, the other fields from the desired one, and the marker
  // is empty because updates don't send one.
  EXPECT_EQ(calls[1].record, (provider::Record{old.id, "renamed.example.com", "A", "100.64.0.5",
                                               300, ""}));
  // The row is still found under its earlier ID, since Mutate prefers the row already tied to the
  // actual record.
  auto row = h.managed->Find("m1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "renamed.example.com");
  EXPECT_EQ(row->value, "100.64.0.5");
  EXPECT_EQ(row->provider_record_id, old.id);
}

// A provider whose IDs are made from a record's contents: an update gives
// the record a new ID, which the managed row then keeps.
class ContentIDProvider final : public provider::Provider {
 public:
  // Wraps another provider and forwards every call that reaches it. UpdatedRecordID is the one
  // method with its own answer, so whatever differs in the managed row comes from there.
  explicit ContentIDProvider(std::shared_ptr<provider::Provider> inner) : inner_(std::move(inner)) {}
  errs::Result<provider::Record> CreateRecord(const ctx::Context& c, std::string_view zone,
                                              const provider::Record& r) override {
    return inner_->CreateRecord(c, zone, r);
  }
  errs::Status DeleteRecord(const ctx::Context& c, std::string_view zone,
                            const provider::Record& r) override {
    return inner_->DeleteRecord(c, zone, r);
  }
  errs::Result<std::vector<provider::Record>> ListRecords(const ctx::Context& c,
                                                          std::string_view zone) override {
    return inner_->ListRecords(c, zone);
  }
  errs::Status TestConnection(const ctx::Context& c) override { return inner_->TestConnection(c); }
  errs::Status UpdateRecord(const ctx::Context& c, std::string_view zone,
                            const provider::Record& r) override {
    return inner_->UpdateRecord(c, zone, r);
  }
  std::string UpdatedRecordID(std::string_view zone, const provider::Record& r) const override {
    return r.type + "/" + r.name + "/" + r.value + "@" + std::string(zone);
  }

 private:
  std::shared_ptr<provider::Provider> inner_;
};

TEST(ApplyAction, UpdatedRecordKeepsTheIDTheProviderGivesIt) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  // The wrapper holds the harness's own p1 provider, so calls made through it still end up there.
  h.factory->Add("p1", std::make_shared<ContentIDProvider>(h.Provider("p1")));
  h.Want(z, Publication("n1"), "www", "100.64.0.5");
  provider::Record old = h.Have(z, Publication("n1"), "www", "100.64.0.1");
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.result.updated_count, 1);
  auto row = h.managed->Find("m1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->value, "100.64.0.5");
  EXPECT_EQ(row->provider_record_id, "A/www.example.com/100.64.0.5@example.com");
  EXPECT_NE(row->provider_record_id, old.id);
}

TEST(ApplyAction, RecreateKeepsTheMissingRowID) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  // This row names a provider record that doesn't exist, so the wanted record has to be created
  // again and the action carries the row along as missing.
  h.managed->Put({"row-1", Publication("n1"), "z1", "vanished", "www.example.com", "A",
                  "100.64.0.1", {}, {}});
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.result.created_count, 1);
  auto rows = h.managed->All();
  ASSERT_THAT(rows, SizeIs(1));
  // The row keeps its ID but now holds the new record's provider ID. With a freshly generated row
  // ID this check would fail.
  EXPECT_EQ(rows[0].id, "row-1");
  EXPECT_NE(rows[0].provider_record_id, "vanished");
}

// The provider creates the record, then storing the row fails. Mutate returns the new ID together
// with the error, so the action counts as confirmed and as failed, but not as created, and the run
// ends partial.
TEST(ApplyAction, CreateWithoutBookkeepingIsConfirmedButFailed) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  h.managed->FailEnsure(apperror::New(apperror::kConflict, "ensure managed DNS record: locked"));
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.result.confirmed_count, 1);
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(out.result.created_count, 0);
  EXPECT_EQ(out.result.status, "partial");
  EXPECT_THAT(out.err.Message(), HasSubstr("persist managed DNS record: conflict error"));
  auto rows = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(rows, SizeIs(1));
  EXPECT_EQ(rows[0].result, "failed");
  // The failed action's row still names the provider record, which is the trace left of it when no
  // managed row could be written.
  EXPECT_EQ(rows[0].provider_record_id, h.Provider("p1")->Records("example.com").at(0).id);
}

// Without an ID the managed row is refused as incomplete, and the pair Mutate returns has an empty
// ID. To ApplyAction that looks the same as a create the provider refused, so nothing is confirmed
// and the run is failed instead of partial.
TEST(ApplyAction, CreatedRecordWithoutIDIsNotConfirmed) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  h.Provider("p1")->SetOmitCreatedID(true);
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.result.confirmed_count, 0);
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_THAT(out.err.Message(),
              HasSubstr("persist managed DNS record: validation error: managed DNS record is "
                        "incomplete"));
  EXPECT_THAT(h.managed->All(), IsEmpty());
}

TEST(ApplyAction, DeleteRemovesTheRowAfterTheProvider) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  // The record is managed but nobody wants it, so the plan is a delete.
  provider::Record gone = h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.result.deleted_count, 1);
  EXPECT_THAT(h.managed->All(), IsEmpty());
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), IsEmpty());
  auto calls = h.Provider("p1")->Calls();
  // The delete passes on the whole record as it was listed, not just its ID.
  EXPECT_EQ(calls.back().record, gone);
}

// The provider's delete succeeds and removing the row fails. As with the create above, the change
// is confirmed and the error counted, while deleted_count stays at 0 because it only rises on full
// success.
TEST(ApplyAction, DeleteWhoseRowStaysIsConfirmedButFailed) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  provider::Record gone = h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  h.managed->FailDeleteIfExists(errs::New("locked"));
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.result.confirmed_count, 1);
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(out.result.deleted_count, 0);
  EXPECT_EQ(out.err.Message(), "apply delete DNS record \"home.example.com\" \"A\": delete "
                               "managed DNS record: locked");
  EXPECT_EQ(h.runs->ActionsOf(out.result.id).at(0).provider_record_id, gone.id);
}

// The row points at a record the provider doesn't have, and nothing wants it. That leaves no work
// at the provider, just a noop carrying a row to retire. Both passes must report the same success,
// whether or not the row can be deleted.
TEST(ApplyAction, NoopRetiresMissingRowsAndIgnoresFailures) {
  for (bool fail : {false, true}) {
    Harness h;
    h.AddZone("z1", "example.com");
    h.managed->Put({"row-1", DDNS("gone"), "z1", "vanished", "old.example.com", "A", "1.1.1.1",
                    {}, {}});
    if (fail) h.managed->FailDeleteIfExists(errs::New("locked"));
    Outcome out = h.engine->Run(kCtx);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.result.status, "succeeded");
    EXPECT_EQ(out.result.noop_count, 1);
    EXPECT_EQ(h.managed->DeleteCalls(), 1);
    // The delete is tried once in either pass; only the stored row tells them apart, as it stays
    // behind when the delete fails.
    EXPECT_EQ(h.managed->All().size(), fail ? 1u : 0u);
    // Noops are counted but never recorded as actions.
    EXPECT_THAT(h.runs->ActionsOf(out.result.id), IsEmpty());
  }
}

TEST(ApplyAction, OneAdapterPerZoneAndNoneWithoutMutations) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  auto b = h.AddZone("zb", "b.example", "p2");
  // Three creates in one zone show that the adapter is reused: one build per action would bring p1
  // to four builds, counting the loader's.
  for (int i = 0; i < 3; ++i) {
    h.Want(a, Publication("n" + std::to_string(i)), "h" + std::to_string(i), "100.64.0.1");
  }
  h.Want(b, Publication("same"), "same", "100.64.0.2");
  h.Have(b, Publication("same"), "same", "100.64.0.2");
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err);
  // The loader builds one per zone for the listing; the engine one more
  // only for the zone with changes.
  EXPECT_EQ(h.factory->Builds("p1"), 2);
  EXPECT_EQ(h.factory->Builds("p2"), 1);
}

}  // namespace detail_apply_test
}  // namespace reconcile
