/*
 * Checks Diff on small hand-built states, then on random ones planned and applied repeatedly. The
 * hand-built tests combine desired records, provider records and rows whose provider record is
 * gone, plan them through one helper that fills in the zone ID, and mostly compare one line of
 * text per action in plan order. The random test keeps a zone in memory, feeds its state to Diff,
 * applies the actions and plans again until the zone should have settled. Actions point into
 * records that their plan keeps alive, so a plan must outlive the use of its actions.
 */
#include "internal/reconcile/plan.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <random>
#include <set>
#include <tuple>

namespace reconcile {
namespace {

using dnsrecord::ActualRecord;
using dnsrecord::ActualState;
using dnsrecord::DesiredRecord;
using dnsrecord::DesiredState;
using dnsrecord::ManagedRecord;
using dnsrecord::OwnerRef;

// Tests of order rely on these values: "ddns_record" sorts before "node_publication", and "n1"
// before "n2".
const OwnerRef kNode1{"node_publication", "n1"};
const OwnerRef kNode2{"node_publication", "n2"};
const OwnerRef kDdns1{"ddns_record", "d1"};

// The default TTL of 0 accepts whatever TTL the provider has, so a test that leaves it out
// compares only name, type and value. The default zone is the one PlanOf plans.
DesiredRecord Want(OwnerRef owner, std::string name, std::string value, int64_t ttl = 0,
                   std::string type = "A", std::string zone = "z1") {
  return DesiredRecord{owner, "p1", zone, name, type, value, ttl};
}

// Without an owner the record is unmanaged and has no row ID. With one, the row ID follows from
// the record ID: "r1" gives "m-r1", which the adoption test expects to see again.
ActualRecord Have(std::string id, std::string name, std::string value, int64_t ttl = 300,
                  std::optional<OwnerRef> owner = std::nullopt, std::string type = "A") {
  ActualRecord a;
  a.record = provider::Record{id, name, type, value, ttl, ""};
  if (owner) {
    a.managed = true;
    a.managed_record_id = "m-" + id;
    a.owner = *owner;
  }
  return a;
}

// A row for the list of missing ones. Its provider record ID, such as "gone-m1" for "m1", matches
// no record built by Have.
ManagedRecord Row(std::string id, OwnerRef owner, std::string name, std::string value,
                  std::string type = "A") {
  ManagedRecord m;
  m.id = id;
  m.owner = owner;
  m.zone_id = "z1";
  m.provider_record_id = "gone-" + id;
  m.name = name;
  m.type = type;
  m.value = value;
  return m;
}

// The zone ID is overwritten here, which is why callers pass an empty one. This overload of Diff
// works on copies that the plan owns, so the returned plan stays usable after the arguments are
// gone.
Plan PlanOf(const DesiredState& d, ActualState a) {
  a.zone_id = "z1";
  auto plan = Diff(d, a);
  EXPECT_TRUE(plan) << plan.error().Message();
  return *plan;
}

// Leaves out type, value and owner, so tests that depend on those check them on the action itself.
std::vector<std::string> Summary(const Plan& p) {
  std::vector<std::string> out;
  for (const auto& a : p.actions) out.push_back(fmt::format("{} {} {}", a.kind, a.name, a.reason));
  return out;
}

TEST(PlanTest, EmptyStatesAndMissingZone) {
  Plan p = PlanOf({}, {});
  EXPECT_EQ(ToJson(p).dump(), R"({"actions":[],"blocked":false})");
  // Calls Diff directly because PlanOf would fill in the zone ID. The typed second argument
  // selects the overload that takes plain states.
  auto err = Diff({}, ActualState{});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Message(), "actual DNS state zone ID is required");
}

// Each case has one desired and one provider record of the same owner and type, so the outcome
// depends only on how the two compare.
TEST(PlanTest, MatchingAndDiffering) {
  struct Case {
    std::string label;
    DesiredRecord want;
    ActualRecord have;
    std::string kind;
  };
  // In the renaming case the record is found by owner and type, not by name: r1 at old.example.com
  // is updated to new.example.com instead of being deleted and created anew.
  const Case cases[] = {
      {"ttl 0 matches any", Want(kNode1, "a.example.com", "1.2.3.4", 0),
       Have("r1", "a.example.com", "1.2.3.4", 600, kNode1), "noop"},
      {"ttl differs", Want(kNode1, "a.example.com", "1.2.3.4", 300),
       Have("r1", "a.example.com", "1.2.3.4", 600, kNode1), "update"},
      {"value differs", Want(kNode1, "a.example.com", "1.2.3.5"),
       Have("r1", "a.example.com", "1.2.3.4", 600, kNode1), "update"},
      {"name case ignored", Want(kNode1, "a.example.com", "1.2.3.4"),
       Have("r1", "A.Example.COM", "1.2.3.4", 600, kNode1), "noop"},
      {"ipv6 compared as address",
       Want(kNode1, "a.example.com", "2001:db8::1", 0, "AAAA"),
       Have("r1", "a.example.com", "2001:DB8:0::1", 600, kNode1, "AAAA"), "noop"},
      {"renamed owner record updated in place", Want(kNode1, "new.example.com", "1.2.3.4"),
       Have("r1", "old.example.com", "1.2.3.4", 600, kNode1), "update"},
  };
  for (const auto& c : cases) {
    // The braces follow the field order of the states: records, holds, conflicts for the desired
    // one, and zone ID, records, missing rows for the actual one.
    Plan p = PlanOf({{c.want}, {}, {}}, {"", {c.have}, {}});
    ASSERT_EQ(p.actions.size(), 1u) << c.label;
    EXPECT_EQ(p.actions[0].kind, c.kind) << c.label;
    ASSERT_TRUE(p.actions[0].actual) << c.label;
    // The action must point at the existing record, as the engine needs its ID to change it in
    // place.
    EXPECT_EQ(p.actions[0].actual->record.id, "r1") << c.label;
    EXPECT_FALSE(p.blocked);
  }
}

TEST(PlanTest, AdoptionRules) {
  // An unmanaged record is adopted; a stale row of the owner lends its ID.
  Plan p = PlanOf({{Want(kNode1, "a.example.com", "1.2.3.4")}, {}, {}},
               {"", {Have("r1", "a.example.com", "9.9.9.9")},
                {Row("m-old", kNode1, "a.example.com", "1.2.3.4")}});
  ASSERT_EQ(Summary(p), std::vector<std::string>{"update a.example.com " +
                                                 std::string(kReasonAdopt)});
  // The record itself had no row, so the ID comes from the owner's stale row. That row is used up
  // by this and leads to no action of its own, as the single summary line shows.
  EXPECT_EQ(p.actions[0].actual->managed_record_id, "m-old");
  EXPECT_EQ(p.actions[0].actual->owner, kNode1);
  EXPECT_TRUE(p.actions[0].actual->managed);

  // A record of an owner that no longer wants that type is adopted, not deleted.
  p = PlanOf({{Want(kNode2, "a.example.com", "1.2.3.4")}, {}, {}},
          {"", {Have("r1", "a.example.com", "1.2.3.4", 300, kNode1)}, {}});
  ASSERT_EQ(Summary(p), std::vector<std::string>{"update a.example.com " +
                                                 std::string(kReasonAdopt)});
  // The row of the former owner goes along with the record: r1 keeps m-r1.
  EXPECT_EQ(p.actions[0].actual->managed_record_id, "m-r1");

  // A record held for its owner is never adopted by another owner.
  dnsrecord::Hold hold{kNode1, "z1", "A", "a.example.com", "DDNS source is unavailable"};
  p = PlanOf({{Want(kNode2, "a.example.com", "1.2.3.4")}, {hold}, {}},
          {"", {Have("r1", "a.example.com", "1.2.3.4", 300, kNode1)}, {}});
  EXPECT_TRUE(p.blocked);
  // Both actions have the same name and type, so the kind decides: "conflict" sorts before "noop".
  EXPECT_EQ(Summary(p), (std::vector<std::string>{
                            "conflict a.example.com " + std::string(kReasonOtherOwner),
                            "noop a.example.com DDNS source is unavailable"}));
}

TEST(PlanTest, OtherOwnerBlocksButOtherActionsStay) {
  // kNode1 still wants an A record (under another name), so its record at
  // a.example.com is not free for kNode2: a conflict; the rest still plans.
  Plan p = PlanOf({{Want(kNode2, "a.example.com", "1.2.3.4"),
                    Want(kNode1, "c.example.com", "1.1.1.1"),
                    Want(kDdns1, "b.example.com", "5.6.7.8")},
                   {},
                   {}},
                  {"", {Have("r1", "a.example.com", "1.2.3.4", 300, kNode1)}, {}});
  EXPECT_TRUE(p.blocked);
  EXPECT_EQ(Summary(p), (std::vector<std::string>{
                            "conflict a.example.com " + std::string(kReasonOtherOwner),
                            "create b.example.com " + std::string(kReasonAbsent),
                            "update c.example.com " + std::string(kReasonDiffers)}));
  // The action's owner is the one who asked for the name, while the record it points at still
  // shows who holds it.
  EXPECT_EQ(*p.actions[0].owner, kNode2);
  EXPECT_EQ(p.actions[0].actual->owner, kNode1);
  EXPECT_EQ(p.actions[2].actual->record.id, "r1");  // kNode1's record moves to its new name
}

TEST(PlanTest, ActionsOrderByNameTypeKindAndOwnerThenPlanningOrder) {
  // Names alike in their first bytes, one the start of another, letter
  // case and bytes above 0x7f order as bytes; the same name and type order
  // by kind, then owner kind, then owner ID.
  const std::string label = "host-with-a-long-label-";
  DesiredState d;
  // With three records for each of eight names this gives 24 desired records. "10" must sort
  // before "2" and "1.Example" before "1.example", since bytes are compared, not numbers or
  // letters without case.
  for (std::string name : {label + "2.example.com", label + "10.example.com",
                           label + "1.example.com", label + "1.example.co",
                           label + "1.Example.com", label + "\xc3\xa9.example.com", label,
                           std::string("host-wi")}) {
    d.records.push_back(Want(kNode2, name, "100.64.0.1"));
    d.records.push_back(Want(kDdns1, name, "100.64.0.1"));
    d.records.push_back(Want(kNode1, name, "2001:db8::1", 0, "AAAA"));
  }
  // Shuffling makes sure that the order checked below comes from sorting and not from the order of
  // the input.
  std::mt19937 rng(7);
  std::shuffle(d.records.begin(), d.records.end(), rng);
  ActualState a;
  a.records.push_back(Have("r9", label + "1.example.com", "100.64.0.9", 300, kNode2));
  Plan p = PlanOf(d, a);
  // One action per desired record: r9 belongs to an owner that still wants an A record, so it adds
  // no delete of its own.
  ASSERT_EQ(p.actions.size(), d.records.size());
  // The tuple holds references into the action, so comparing keys copies no text. Its fields stand
  // in the order in which the plan sorts.
  auto key = [](const Action& x) {
    return std::tie(x.name, x.type, x.kind, x.owner->kind, x.owner->id);
  };
  for (size_t i = 1; i < p.actions.size(); ++i) {
    // Strictly less, because no two actions here share all five fields: records with the same name
    // and type differ in their owner.
    EXPECT_LT(key(p.actions[i - 1]), key(p.actions[i])) << i;
  }

  // Actions alike in all of these keep the order they were planned in: the
  // provider's records in the order it listed them.
  for (bool reversed : {false, true}) {
    ActualState state;
    // Both owners still want an A record elsewhere, so neither record at x.example.com is free for
    // kNode1. That gives two conflicts with equal sort keys, told apart only by the record they
    // point at.
    state.records = {Have("r1", "x.example.com", "100.64.0.9", 300, kNode2),
                     Have("r2", "x.example.com", "100.64.0.8", 300, kDdns1)};
    if (reversed) std::swap(state.records[0], state.records[1]);
    p = PlanOf({{Want(kNode1, "x.example.com", "100.64.0.1"),
                 Want(kNode2, "y.example.com", "100.64.0.9"),
                 Want(kDdns1, "z.example.com", "100.64.0.8")},
                {},
                {}},
               state);
    // The summary is the same in both rounds; only the record IDs checked below reveal whether the
    // order of equal actions was kept.
    ASSERT_EQ(Summary(p), (std::vector<std::string>{
                              "conflict x.example.com " + std::string(kReasonOtherOwner),
                              "conflict x.example.com " + std::string(kReasonOtherOwner),
                              "update y.example.com " + std::string(kReasonDiffers),
                              "update z.example.com " + std::string(kReasonDiffers)}));
    EXPECT_EQ(p.actions[0].actual->record.id, reversed ? "r2" : "r1");
    EXPECT_EQ(p.actions[1].actual->record.id, reversed ? "r1" : "r2");
  }
}

// The conflict covers the name and type of both desired records, so neither is planned. The
// managed r1 gets no delete although no usable desired record is left for it.
TEST(PlanTest, DesiredConflictDropsRecordsAndKeepsManagedOne) {
  DesiredState d;
  d.records = {Want(kNode1, "a.example.com", "1.2.3.4"), Want(kDdns1, "a.example.com", "5.6.7.8")};
  d.conflicts = {{"duplicate_dns_name", "p1", "z1", "a.example.com", "A", {kDdns1, kNode1}}};
  Plan p = PlanOf(d, {"", {Have("r1", "a.example.com", "1.2.3.4", 300, kNode1)}, {}});
  ASSERT_EQ(p.actions.size(), 1u);
  EXPECT_EQ(p.actions[0].kind, "conflict");
  EXPECT_EQ(p.actions[0].owners.size(), 2u);
  EXPECT_TRUE(p.blocked);
  // The action has no owner of its own, so "owner" appears with empty fields, and the empty
  // "value" is left out. The owners keep the order given in the conflict.
  EXPECT_EQ(ToJson(p.actions[0]).dump(),
            R"({"action":"conflict","record":"a.example.com","type":"A","owner":{"kind":"","id":""},"owners":[{"kind":"ddns_record","id":"d1"},{"kind":"node_publication","id":"n1"}],"reason":"desired DNS state contains a naming conflict"})");
}

TEST(PlanTest, HoldsDeletesAndMissingRows) {
  dnsrecord::Hold hold{kDdns1, "z1", "A", "h.example.com", "DDNS record is disabled"};
  // A slot is an owner together with a type. The hold covers kDdns1's A slot, so r1 stays, while
  // r2 belongs to an owner with no desired record and no hold and is deleted.
  Plan p = PlanOf({{}, {hold}, {}},
               {"",
                {Have("r1", "h.example.com", "1.2.3.4", 300, kDdns1),
                 Have("r2", "old.example.com", "1.2.3.4", 300, kNode1)},
                {Row("m-h", kDdns1, "h.example.com", "1.2.3.4", "AAAA"),
                 Row("m-x", kNode2, "x.example.com", "1.2.3.4")}});
  // The AAAA row of the held owner is another slot: not held, so retired.
  EXPECT_EQ(Summary(p), (std::vector<std::string>{
                            "noop h.example.com DDNS record is disabled",
                            "noop h.example.com " + std::string(kReasonRetireOwnership),
                            "delete old.example.com " + std::string(kReasonRemoved),
                            "noop x.example.com " + std::string(kReasonRetireOwnership)}));
  EXPECT_TRUE(p.actions[0].held);
  // The value of a held action comes from the provider record, as a hold carries none.
  EXPECT_EQ(p.actions[0].value, "1.2.3.4");

  // A held slot's own row is kept even though its provider record is gone.
  p = PlanOf({{}, {hold}, {}}, {"", {}, {Row("m-h", kDdns1, "h.example.com", "1.2.3.4")}});
  // The reason is that of the hold and not the one for retiring ownership, which is what tells the
  // two kinds of noop apart here.
  EXPECT_EQ(Summary(p), std::vector<std::string>{"noop h.example.com DDNS record is disabled"});
}

TEST(PlanTest, MissingRowRecreatedAndDuplicatesIgnored) {
  Plan p = PlanOf({{Want(kNode1, "a.example.com", "1.2.3.4")}, {}, {}},
               {"", {}, {Row("m1", kNode1, "a.example.com", "1.2.3.4")}});
  ASSERT_EQ(Summary(p), std::vector<std::string>{"create a.example.com " +
                                                 std::string(kReasonRecreate)});
  // The create points at the old row, so that whoever applies it can reuse the row's ID instead of
  // adding a second row.
  EXPECT_EQ(p.actions[0].missing->id, "m1");

  // Two provider records with one ID: only the first counts. A second record
  // managed under the same slot is neither updated nor deleted.
  p = PlanOf({{Want(kNode1, "a.example.com", "1.2.3.4")}, {}, {}},
          {"",
           {Have("r1", "a.example.com", "1.2.3.4", 300, kNode1),
            Have("r1", "z.example.com", "1.2.3.4", 300, kNode2),
            Have("r3", "b.example.com", "4.4.4.4", 300, kNode1)},
           {}});
  EXPECT_EQ(Summary(p), std::vector<std::string>{"noop a.example.com " +
                                                 std::string(kReasonMatches)});
}

// The slot has both a live record and a row whose record is gone. The live record serves the
// desired one, and the row gets a separate noop that points to its retirement.
TEST(PlanTest, DuplicateOwnershipForAbsentRecordIsRetired) {
  Plan p = PlanOf({{Want(kNode1, "a.example.com", "1.2.3.4")}, {}, {}},
               {"",
                {Have("r1", "a.example.com", "1.2.3.4", 300, kNode1)},
                {Row("m-stale", kNode1, "a.example.com", "1.2.3.4")}});
  // Name, type, kind and owner are equal here, so the two lines stand in planning order.
  EXPECT_EQ(Summary(p), (std::vector<std::string>{
                            "noop a.example.com " + std::string(kReasonMatches),
                            "noop a.example.com " + std::string(kReasonDuplicateOwnership)}));
}

// Four entries are passed over without an error: a record of another zone, one whose owner has no
// ID, one without a value, and a provider record without an ID.
TEST(PlanTest, OtherZonesAndInvalidEntriesAreIgnored) {
  Plan p = PlanOf({{Want(kNode1, "a.example.com", "1.2.3.4", 0, "A", "z2"),
                 Want(OwnerRef{"node_publication", ""}, "b.example.com", "1.1.1.1"),
                 Want(kNode2, "c.example.com", "", 0)},
                {},
                {}},
               {"", {Have("", "x.example.com", "1.1.1.1")}, {}});
  EXPECT_TRUE(p.actions.empty());
}

}  // namespace
}  // namespace reconcile

namespace reconcile {
namespace {

// Applies a plan to an in-memory zone the way the engine does, so that a
// second plan can be checked for convergence.
struct FakeZone {
  // What the provider holds.
  std::vector<provider::Record> records;
  // What is stored locally about ownership; Upsert links a row to a record through its provider
  // record ID.
  std::vector<ManagedRecord> rows;
  // Only grows, so a created record never takes the ID of a deleted one. The "id" prefix keeps it
  // apart from the "pre" records that the test puts in.
  int next_id = 1;

  // Rebuilds the state from records and rows on each call, so the next plan sees the effect of the
  // last one.
  ActualState Actual() const {
    auto state = dnsrecord::BuildActualState("z1", records, rows);
    EXPECT_TRUE(state);
    return *state;
  }

  // Actions run in plan order. A conflict matches none of the branches and changes nothing, and
  // neither does a noop without a missing row.
  void Apply(const Plan& plan) {
    for (const Action& a : plan.actions) {
      if (a.kind == kActionCreate) {
        provider::Record r{"id" + std::to_string(next_id++), a.desired->name, a.desired->type,
                           a.desired->value, a.desired->ttl, ""};
        records.push_back(r);
        // A create with a missing row hands over that row's ID; otherwise the empty text makes
        // Upsert form a new one.
        Upsert(a.desired->owner, r, a.missing ? a.missing->id : "");
      } else if (a.kind == kActionUpdate) {
        for (auto& r : records) {
          if (r.id != a.actual->record.id) continue;
          r.name = a.desired->name;
          r.value = a.desired->value;
          // A desired TTL of 0 means no preference, so the provider's value stays. Writing 0 would
          // lose it.
          if (a.desired->ttl != 0) r.ttl = a.desired->ttl;
          // The row ID is empty for a record that was adopted without any row, and Upsert then
          // makes one.
          Upsert(a.desired->owner, r, a.actual->managed_record_id);
        }
      } else if (a.kind == kActionDelete) {
        // Record and row go together; a row left behind would come back as missing in the next
        // plan.
        std::erase_if(records, [&](const provider::Record& r) { return r.id == a.actual->record.id; });
        std::erase_if(rows, [&](const ManagedRecord& m) { return m.id == a.actual->managed_record_id; });
      } else if (a.kind == kActionNoop && a.missing) {
        std::erase_if(rows, [&](const ManagedRecord& m) { return m.id == a.missing->id; });
      }
    }
  }

  // One row per owner slot; a row pointing at the same provider record or
  // with the same ID is replaced.
  void Upsert(const OwnerRef& owner, const provider::Record& r, const std::string& row_id) {
    // Dropping old rows first keeps both rules at once: one row per provider record and one per
    // owner and type. The caller's row ID must not refer into this list, because erasing moves its
    // elements; the calls here pass text held by the plan or a temporary.
    std::erase_if(rows, [&](const ManagedRecord& m) {
      return m.provider_record_id == r.id || (m.owner == owner && m.type == r.type) ||
             (!row_id.empty() && m.id == row_id);
    });
    ManagedRecord m;
    // For example, record "pre2" without a given row ID gets the row "rowpre2".
    m.id = row_id.empty() ? "row" + r.id : row_id;
    m.owner = owner;
    m.zone_id = "z1";
    m.provider_record_id = r.id;
    m.name = r.name;
    m.type = r.type;
    m.value = r.value;
    rows.push_back(m);
  }
};

TEST(PlanPropertyTest, ApplyingAPlanConverges) {
  // A fixed seed, and the round number in the failure messages, help to find a failing state
  // again.
  std::mt19937 rng(12345);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<OwnerRef> owners = {kNode1, kNode2, kDdns1, {"ddns_record", "d2"}};
  const std::vector<std::string> names = {"a.example.com", "b.example.com", "c.example.com"};
  const std::vector<std::string> values = {"1.1.1.1", "2.2.2.2", "3.3.3.3"};
  for (int round = 0; round < 300; ++round) {
    FakeZone zone;
    // Some pre-existing records, some of them managed.
    for (int i = pick(4); i > 0; --i) {
      provider::Record r{"pre" + std::to_string(i), names[pick(3)], "A", values[pick(3)], 300, ""};
      zone.records.push_back(r);
      // If an owner is drawn twice, the later row replaces the earlier one, and the first record
      // stays in the zone unmanaged.
      if (pick(2) == 0) zone.Upsert(owners[pick(4)], r, "");
    }
    DesiredState desired;
    std::vector<OwnerRef> wanted;
    for (const auto& owner : owners) {
      if (pick(3) == 0) continue;
      // At most one record per owner. The draws are function arguments, whose order of evaluation
      // is unspecified, so compilers may build different states; the checks below are rules meant
      // for any state, not recorded results.
      desired.records.push_back(Want(owner, names[pick(3)], values[pick(3)], pick(2) ? 0 : 300));
    }
    if (pick(4) == 0) {
      const auto& owner = owners[pick(4)];
      bool has_record = std::any_of(desired.records.begin(), desired.records.end(),
                                    [&](const DesiredRecord& d) { return d.owner == owner; });
      // A hold is added only for an owner without a desired record, so a slot is never both wanted
      // and held.
      if (!has_record) desired.holds.push_back({owner, "z1", "A", names[pick(3)], "held"});
    }
    auto aggregated = dnsrecord::Aggregate({{desired.records, desired.holds}});
    ASSERT_TRUE(aggregated);
    // A conflict with a record that its owner moves away in the same plan
    // clears on the next pass, so allow a few passes to reach the fixed point.
    for (int pass = 0; pass < 3; ++pass) {
      // Each pass plans afresh from the zone as the previous pass left it.
      auto plan = Diff(*aggregated, zone.Actual());
      ASSERT_TRUE(plan);
      zone.Apply(*plan);
    }
    auto settled = Diff(*aggregated, zone.Actual());
    ASSERT_TRUE(settled);
    // Conflicts may last, since two owners can go on wanting one name, but a create, update or
    // delete at this point means the plans never settle.
    for (const Action& a : settled->actions) {
      EXPECT_TRUE(a.kind == kActionNoop || a.kind == kActionConflict)
          << "round " << round << ": " << a.kind << " " << a.name << " " << a.reason;
      // Such a noop would mean that a row still waits to be retired, so the rows have not settled
      // even if the records have.
      EXPECT_FALSE(a.kind == kActionNoop && a.missing) << "round " << round << ": " << a.reason;
    }
    // Never more than one record per owner slot at the provider.
    std::set<std::pair<std::string, std::string>> slots;
    for (const auto& m : zone.rows) {
      // The insertion fails when the owner and type were seen before, which is how a second row
      // for one slot shows up.
      EXPECT_TRUE(slots.insert({m.owner.kind + "/" + m.owner.id, m.type}).second)
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace reconcile
