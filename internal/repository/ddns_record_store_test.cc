/*
 * Checks the DDNS record store against a real test database with a fake clock, so that stamps can
 * be compared exactly. The fixture supplies a provider, two zones and two sources, and each test
 * adds its own records through the store. Where the store offers no way to a state, such as an
 * unreadable column or a refused write, the tests use SQL directly. Errors are checked by kind and
 * text, since callers see both.
 */
#include "internal/repository/ddns_record_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/repository.h"
#include "internal/repository/store_test_values.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using test_values::At;
using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::StartsWith;

// SetUp runs anew for each test, so no rows or clock changes carry over.
class DDNSRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewDDNSRecordStore(t_.db());
    ASSERT_TRUE(store.has_value());
    // The store has no default constructor, so it waits in an optional until the factory has
    // delivered it.
    store_.emplace(*store);
    store_->SetClock(clock_);
    // Parents before children: the zones name the provider, and records name a zone and a source.
    // The second zone and source exist so that an update naming them is refused as a change of
    // source or zone, not for pointing at nothing.
    t_.AddProvider("p1", "one");
    t_.AddZone("z1", "p1", "example.com");
    t_.AddZone("z2", "p1", "example.org");
    t_.Exec("INSERT INTO sources (id, name, type) VALUES ('s1', 'wan one', 'wan-ip'), ('s2', 'wan two', 'wan-ip')");
  }

  // A valid, enabled record with TTL 0 and all times unset; tests change just what they are about.
  static DDNSRecord Record(std::string id, std::string name = "home.example.com", std::string type = "A") {
    return DDNSRecord{std::move(id), "s1", "z1", std::move(name), std::move(type), 0, true, {}, {}, {}};
  }

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(At("2025-01-02T03:04:05Z"));
  // Comes before store_, so the store is destroyed first.
  TestDB t_;
  std::optional<DDNSRecordStore> store_;
};

TEST_F(DDNSRecordStoreTest, NilHandle) {
  auto nil = NewDDNSRecordStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "DDNS record store database must not be nil");
}

// First a record with blanks around every text and no times, then one with a given creation time.
TEST_F(DDNSRecordStoreTest, CreateNormalisesAndStamps) {
  DDNSRecord messy{" r1 ", " s1", "z1 ", "  Home.Example.com ", " aaaa ", 60, true, {}, {}, {}};
  ASSERT_TRUE(store_->Create(Bg(), messy).has_value());
  // The ID is trimmed on reading as well, so it still finds r1.
  auto got = store_->Get(Bg(), "  r1  ");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // Compares all fields at once. The type is upper-cased but the name keeps its capitals, and both
  // stamps equal the clock, which has not moved.
  EXPECT_EQ(*got, (DDNSRecord{"r1", "s1", "z1", "Home.Example.com", "AAAA", 60, true, {}, clock_->Now(),
                              clock_->Now()}));

  // Leaves updated_at unset, which must then copy created_at and not take the clock's time. A
  // retirement given on creation is stored as it is.
  DDNSRecord dated = Record("r2");
  dated.created_at = At("2024-01-01T00:00:00Z");
  dated.retired_at = At("2024-02-01T00:00:00Z");
  ASSERT_TRUE(store_->Create(Bg(), dated).has_value());
  auto second = store_->Get(Bg(), "r2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->created_at, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(second->updated_at, At("2024-01-01T00:00:00Z"));
  EXPECT_EQ(second->retired_at, At("2024-02-01T00:00:00Z"));
}

// The first eight cases break one input rule each and never reach the database. The last two are
// well formed and are refused by the database for a missing parent row.
TEST_F(DDNSRecordStoreTest, CreateRefusals) {
  struct Case {
    const char* name;
    DDNSRecord record;
    std::string kind;
    std::string text;  // for conflicts: the prefix
  };
  // Each case starts from a fresh valid record, so the one change made is the only possible cause
  // of the refusal.
  auto with = [](auto change) {
    DDNSRecord r = Record("r1");
    change(r);
    return r;
  };
  const std::string required = "DDNS record ID, source ID, zone ID, and record name are required";
  // The TTL cases sit just outside the range, at -1 and at one above 2147483647.
  const Case cases[] = {
      {"blank source", with([](DDNSRecord& r) { r.source_id = "  "; }), "validation", required},
      {"no id", with([](DDNSRecord& r) { r.id = ""; }), "validation", required},
      {"no zone", with([](DDNSRecord& r) { r.zone_id = ""; }), "validation", required},
      {"no name", with([](DDNSRecord& r) { r.record_name = " "; }), "validation", required},
      {"cname", with([](DDNSRecord& r) { r.record_type = "CNAME"; }), "validation",
       "DDNS record type must be A or AAAA"},
      {"empty type", with([](DDNSRecord& r) { r.record_type = ""; }), "validation",
       "DDNS record type must be A or AAAA"},
      {"negative ttl", with([](DDNSRecord& r) { r.ttl = -1; }), "validation", "DDNS record TTL is invalid"},
      {"huge ttl", with([](DDNSRecord& r) { r.ttl = 2147483648; }), "validation", "DDNS record TTL is invalid"},
      {"unknown source", with([](DDNSRecord& r) { r.source_id = "s9"; }), "conflict", "create DDNS record: "},
      {"unknown zone", with([](DDNSRecord& r) { r.zone_id = "z9"; }), "conflict", "create DDNS record: "},
  };
  for (const Case& tc : cases) {
    auto st = store_->Create(Bg(), tc.record);
    ASSERT_FALSE(st.has_value()) << tc.name;
    if (tc.kind == "validation") {
      ExpectKinded(st.error(), tc.kind, tc.text);
    } else {
      EXPECT_EQ(apperror::KindOf(st.error()), tc.kind) << tc.name;
      // Only the prefix is fixed, as the database's own wording follows it.
      EXPECT_THAT(st.error().Message(), StartsWith("conflict error: " + tc.text)) << tc.name;
    }
  }
  // No refused record left a row behind.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM ddns_records"), 0);
}

TEST_F(DDNSRecordStoreTest, GetRules) {
  ExpectKinded(store_->Get(Bg(), "  ").error(), "validation", "DDNS record ID must not be empty");
  ExpectKinded(store_->Get(Bg(), "r1").error(), "not_found", "DDNS record not found");
  ASSERT_TRUE(store_->Create(Bg(), Record("r1")).has_value());
  // Needs no WHERE clause, as r1 is the only row.
  t_.Exec("UPDATE ddns_records SET created_at = 'later'");
  auto bad = store_->Get(Bg(), "r1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse DDNS record timestamp: "));
  // A row that cannot be read is the database's own error, without context.
  t_.Exec("UPDATE ddns_records SET created_at = 't', ttl = 1.5");
  // Both the TTL and the creation time are unreadable now. The scan comes before the time parsing,
  // so the TTL is reported. Columns count from 0: id, source_id, zone_id, record_name and
  // record_type are 0 to 4, ttl is 5.
  auto unreadable = store_->Get(Bg(), "r1");
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().Message(), StartsWith("scan column 5 \"ttl\""));
}

// An empty table gives an empty list, not an error.
TEST_F(DDNSRecordStoreTest, ListOrderIsByteOrder) {
  auto empty = store_->List(Bg());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  // Inserted in an order that differs from the expected one, so insertion order cannot pass the
  // test.
  for (auto [id, name, type] : {std::tuple{"r1", "b.example.com", "AAAA"}, {"r2", "b.example.com", "A"},
                                {"r3", "a.example.com", "AAAA"}, {"r4", "B.example.com", "A"}}) {
    ASSERT_TRUE(store_->Create(Bg(), Record(id, name, type)).has_value());
  }
  auto list = store_->List(Bg());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  // Capital "B" sorts before small "a", which puts r4 ahead of r3. The last two share a name, and
  // "A" comes before "AAAA".
  EXPECT_THAT(ids, ElementsAre("r4", "r3", "r2", "r1"));
}

TEST_F(DDNSRecordStoreTest, UpdateRules) {
  ASSERT_TRUE(store_->Create(Bg(), Record("r1")).has_value());
  // Retired first, so that the update has a retirement to clear.
  ASSERT_TRUE(store_->Retire(Bg(), "r1").has_value());
  // Moves the clock, so that a new update stamp can be told from the creation stamp, which must
  // stay.
  clock_->Set(At("2025-05-05T05:05:05Z"));
  DDNSRecord change = Record(" r1 ", " v6.example.com ", "aaaa");
  change.ttl = 120;
  change.enabled = false;
  ASSERT_TRUE(store_->Update(Bg(), change).has_value());
  auto got = store_->Get(Bg(), "r1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->record_name, "v6.example.com");
  EXPECT_EQ(got->record_type, "AAAA");
  EXPECT_EQ(got->ttl, 120);
  EXPECT_FALSE(got->enabled);
  EXPECT_TRUE(IsZeroTime(got->retired_at));
  EXPECT_EQ(got->updated_at, At("2025-05-05T05:05:05Z"));
  EXPECT_EQ(got->created_at, At("2025-01-02T03:04:05Z"));

  // Both name rows that exist, so only the rule that source and zone are fixed can refuse them.
  DDNSRecord other_source = Record("r1");
  other_source.source_id = "s2";
  DDNSRecord other_zone = Record("r1");
  other_zone.zone_id = "z2";
  ExpectKinded(store_->Update(Bg(), other_source).error(), "conflict", "DDNS record source and zone are immutable");
  ExpectKinded(store_->Update(Bg(), other_zone).error(), "conflict", "DDNS record source and zone are immutable");
  // Matches no row either, just like the two before, but must be told apart from them.
  ExpectKinded(store_->Update(Bg(), Record("r9")).error(), "not_found", "DDNS record not found");
  // Input rules are checked before any SQL runs, hence a validation error and not a conflict.
  ExpectKinded(store_->Update(Bg(), Record("r1", "x", "TXT")).error(), "validation",
               "DDNS record type must be A or AAAA");
  // A write the database refuses is a conflict.
  t_.Exec("CREATE TRIGGER refuse_ddns BEFORE UPDATE ON ddns_records BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // The record itself is valid; the trigger aborts the statement.
  auto refused = store_->Update(Bg(), Record("r1"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().Message(), StartsWith("conflict error: update DDNS record: "));
}

// Takes one record through its life: created, retired, restored, given a managed DNS record,
// deleted.
TEST_F(DDNSRecordStoreTest, RetireRestoreDeleteAndManagedState) {
  ASSERT_TRUE(store_->Create(Bg(), Record("r1")).has_value());
  ASSERT_TRUE(store_->Restore(Bg(), "r1").has_value());  // not retired: nothing changes
  EXPECT_EQ(store_->Get(Bg(), "r1")->updated_at, At("2025-01-02T03:04:05Z"));

  clock_->Set(At("2025-06-01T00:00:00Z"));
  ASSERT_TRUE(store_->Retire(Bg(), "r1").has_value());
  clock_->Set(At("2025-06-02T00:00:00Z"));
  // A second retirement a day later succeeds but keeps the first stamp. Retiring also switches the
  // record off.
  ASSERT_TRUE(store_->Retire(Bg(), " r1").has_value());
  auto retired = store_->Get(Bg(), "r1");
  EXPECT_EQ(retired->retired_at, At("2025-06-01T00:00:00Z"));
  EXPECT_FALSE(retired->enabled);

  // Restoring undoes both parts, the stamp and the disabled flag, and marks the record as updated
  // at the clock's present time.
  ASSERT_TRUE(store_->Restore(Bg(), "r1 ").has_value());
  auto restored = store_->Get(Bg(), "r1");
  EXPECT_TRUE(IsZeroTime(restored->retired_at));
  EXPECT_TRUE(restored->enabled);
  EXPECT_EQ(restored->updated_at, At("2025-06-02T00:00:00Z"));

  auto none = store_->ManagedState(Bg(), "r1");
  ASSERT_TRUE(none.has_value());
  // Owning nothing is a plain answer here, equal to a default-built state.
  EXPECT_EQ(*none, repository::ManagedState{});
  // Inserted by hand, since this store only reads that table. Owner kind and owner ID tie the row
  // to r1.
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, "
          "value, pending_delete_at) VALUES ('m1', 'ddns_record', 'r1', 'z1', 'p1', 'home.example.com', 'A', "
          "'1.1.1.1', '2025-07-01T00:00:00.25Z')");
  auto state = store_->ManagedState(Bg(), "r1");
  ASSERT_TRUE(state.has_value());
  // The quarter second in the stored text must survive the parsing.
  EXPECT_EQ(*state, (repository::ManagedState{true, true, timeutil::Time{}, At("2025-07-01T00:00:00.25Z")}));

  for (const char* blank : {"", "   "}) {
    ExpectKinded(store_->Retire(Bg(), blank).error(), "validation", "DDNS record ID must not be empty");
    ExpectKinded(store_->Restore(Bg(), blank).error(), "validation", "DDNS record ID must not be empty");
    ExpectKinded(store_->Delete(Bg(), blank).error(), "validation", "DDNS record ID must not be empty");
    // The same blank ID gets another message here: this query speaks of a DNS owner, not of a DDNS
    // record.
    ExpectKinded(store_->ManagedState(Bg(), blank).error(), "validation", "DNS owner ID is required");
  }
  ExpectKinded(store_->Retire(Bg(), "r9").error(), "not_found", "DDNS record not found");
  ExpectKinded(store_->Restore(Bg(), "r9").error(), "not_found", "DDNS record not found");

  ASSERT_TRUE(store_->Delete(Bg(), "r1").has_value());
  // Deleting is not silent about a missing row: the second call reports it.
  ExpectKinded(store_->Delete(Bg(), "r1").error(), "not_found", "DDNS record not found");
  // The managed row outlives its owner; deleting the DDNS record does not touch it.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM managed_dns_records"), 1);
}

}  // namespace
}  // namespace repository
