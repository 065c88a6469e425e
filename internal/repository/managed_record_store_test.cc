/*
 * Exercises the managed record store on a test database with its real constraints, since several
 * expected errors are the database's own UNIQUE and FOREIGN KEY messages. The fixture adds one
 * provider and two zones, because records must refer to an existing zone. Tests write through the
 * store and check through GetByZone or direct SQL, which also sets states that the store cannot
 * write, such as the stale and pending-delete marks or a broken time.
 */
#include "internal/repository/managed_record_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;

// This is 2026-01-01T00:00:00Z plus 123 nanoseconds, so a loss of precision in the stored text
// would show.
const timeutil::Time kApplied = timeutil::Time(std::chrono::seconds(1767225600)) + std::chrono::nanoseconds(123);

// The defaults give a valid A record. Two calls with different owners and provider IDs do not
// clash, so each test sets up only the clash it needs.
dnsrecord::ManagedRecord Record(std::string id, std::string owner_id, std::string zone_id, std::string provider_id,
                                std::string name = "a.example.com", std::string type = "A",
                                std::string value = "192.0.2.1") {
  dnsrecord::ManagedRecord r;
  r.id = std::move(id);
  r.owner = dnsrecord::OwnerRef{"ddns_record", std::move(owner_id)};
  r.zone_id = std::move(zone_id);
  r.provider_record_id = std::move(provider_id);
  r.name = std::move(name);
  r.type = std::move(type);
  r.value = std::move(value);
  r.last_applied_at = kApplied;
  r.last_seen_at = kApplied;
  return r;
}

class ManagedRecordStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewManagedRecordStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    // The provider comes first because both zones name it.
    t_.AddProvider("p1", "one");
    t_.AddZone("z1", "p1", "example.com");
    t_.AddZone("z2", "p1", "example.net");
  }

  // Sorting by ID makes the expected lists independent of the order of insertion.
  std::vector<std::string> Ids() { return t_.Strings("SELECT id FROM managed_dns_records ORDER BY id"); }

  TestDB t_;
  std::optional<ManagedRecordStore> store_;
};

TEST_F(ManagedRecordStoreTest, NilHandle) {
  auto nil = NewManagedRecordStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "managed record store database must not be nil");
}

TEST_F(ManagedRecordStoreTest, CreateGetAndTimes) {
  dnsrecord::ManagedRecord r = Record("m1", "o1", "z1", "r1");
  // An unset time must be stored as NULL, which the count below checks, and must read back as
  // unset.
  r.last_seen_at = timeutil::Time{};
  ASSERT_TRUE(store_->Create(Bg(), r));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM managed_dns_records WHERE last_seen_at IS NULL AND stale_at IS NULL "
                     "AND pending_delete_at IS NULL AND last_applied_at = '2026-01-01T00:00:00.000000123Z'"),
            1);
  auto got = store_->GetByZone(Bg(), "z1", "m1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, r);

  // Another offset reads back as the same instant; unparsable text as unset.
  t_.Exec("UPDATE managed_dns_records SET last_applied_at = '2026-01-01T02:00:00.000000123+02:00', "
          "last_seen_at = 'garbage'");
  // 02:00 at offset +02:00 is midnight UTC, the same instant as kApplied.
  got = store_->GetByZone(Bg(), "z1", "m1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->last_applied_at, kApplied);
  EXPECT_EQ(got->last_seen_at, timeutil::Time{});

  // The record exists, but in z1, so the zone given must matter.
  auto other_zone = store_->GetByZone(Bg(), "z2", "m1");
  ASSERT_FALSE(other_zone.has_value());
  ExpectKinded(other_zone.error(), "not_found", "managed DNS record not found");
  for (auto [zone, id] : {std::pair{"", "m1"}, std::pair{"z1", ""}}) {
    auto refused = store_->GetByZone(Bg(), zone, id);
    ASSERT_FALSE(refused.has_value());
    ExpectKinded(refused.error(), "validation", "DNS zone ID and managed DNS record ID are required");
  }

  // The provider record ID differs from that of m1; the clash is owner o1 having a second A
  // record.
  auto dup = store_->Create(Bg(), Record("m2", "o1", "z1", "r2"));
  ASSERT_FALSE(dup.has_value());
  ExpectKinded(dup.error(), "conflict",
               "create managed DNS record: UNIQUE constraint failed: managed_dns_records.owner_kind, "
               "managed_dns_records.owner_id, managed_dns_records.type");
}

TEST_F(ManagedRecordStoreTest, ValidationWritesNothing) {
  struct Case {
    dnsrecord::ManagedRecord record;
    std::string text;
  };
  dnsrecord::ManagedRecord no_value = Record("m1", "o1", "z1", "r1");
  no_value.value = "";
  dnsrecord::ManagedRecord bad_kind = Record("m1", "o1", "z1", "r1");
  bad_kind.owner.kind = "node";
  const Case cases[] = {
      {no_value, "managed DNS record is incomplete"},
      {bad_kind, "unsupported DNS owner kind \"node\""},
  };
  for (const auto& c : cases) {
    // All three calls run while the list is built, before the first check. Update on an empty
    // table would give not_found if it reached the database, so the validation error shows that
    // the record is checked first.
    for (auto st : {store_->Create(Bg(), c.record), store_->Ensure(Bg(), c.record), store_->Update(Bg(), c.record)}) {
      ASSERT_FALSE(st.has_value());
      ExpectKinded(st.error(), "validation", c.text);
    }
  }
  EXPECT_TRUE(Ids().empty());
}

TEST_F(ManagedRecordStoreTest, EnsureReplacesClashingRows) {
  // The four rows differ in what they share with the record ensured below. The first has its zone
  // and provider record, the second its owner and type. The third shares only the zone, and the
  // fourth the zone and owner but not the type, so the last two must stay.
  ASSERT_TRUE(store_->Create(Bg(), Record("same-provider-record", "o1", "z1", "r1")));
  ASSERT_TRUE(store_->Create(Bg(), Record("same-owner-type", "o2", "z2", "r9", "b.example.net")));
  ASSERT_TRUE(store_->Create(Bg(), Record("unrelated", "o3", "z1", "r3")));
  ASSERT_TRUE(store_->Create(Bg(), Record("other-type", "o2", "z1", "r4", "b.example.com", "AAAA", "2001:db8::1")));

  // Holds provider record r1 of zone z1 and owner o2's A record.
  ASSERT_TRUE(store_->Ensure(Bg(), Record("new", "o2", "z1", "r1", "b.example.com")));
  EXPECT_THAT(Ids(), ElementsAre("new", "other-type", "unrelated"));

  // Ensuring again with new values rewrites the row and clears both marks.
  t_.Exec("UPDATE managed_dns_records SET stale_at = 'x', pending_delete_at = 'y' WHERE id = 'new'");
  // The same ID now gets another zone, provider record, name and value, so this takes the update
  // branch of the upsert and also shows that Ensure moves a record between zones.
  dnsrecord::ManagedRecord changed = Record("new", "o2", "z2", "r7", "c.example.net", "A", "192.0.2.7");
  ASSERT_TRUE(store_->Ensure(Bg(), changed));
  auto got = store_->GetByZone(Bg(), "z2", "new");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, changed);
  // Three is the whole table: the rewritten row, whose marks were just cleared, and the two rows
  // that were not marked.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM managed_dns_records WHERE stale_at IS NULL AND pending_delete_at IS NULL"),
            3);
}

TEST_F(ManagedRecordStoreTest, FailedEnsureKeepsTheRowsItWouldHaveRemoved) {
  // This row clashes with the next record through owner and type alone, since the zones differ.
  ASSERT_TRUE(store_->Create(Bg(), Record("owned", "o1", "z1", "r1")));
  // The upsert fails (the zone does not exist) after the clashing row was
  // removed; the removal is undone with it.
  auto st = store_->Ensure(Bg(), Record("new", "o1", "missing-zone", "r1"));
  ASSERT_FALSE(st.has_value());
  ExpectKinded(st.error(), "conflict", "ensure managed DNS record: FOREIGN KEY constraint failed");
  // Ensure ignores the outcome of its removal, so the surviving row shows that the rollback
  // restored it.
  EXPECT_THAT(Ids(), ElementsAre("owned"));
}

TEST_F(ManagedRecordStoreTest, UpdateMatchesIDAndOwner) {
  ASSERT_TRUE(store_->Create(Bg(), Record("m1", "o1", "z1", "r1")));
  t_.Exec("UPDATE managed_dns_records SET stale_at = 'x'");
  // Asks for zone z2 as well, to show that Update leaves the zone as it was.
  dnsrecord::ManagedRecord changed = Record("m1", "o1", "z2", "r2", "b.example.com", "A", "192.0.2.9");
  ASSERT_TRUE(store_->Update(Bg(), changed));
  auto got = store_->GetByZone(Bg(), "z1", "m1");  // the zone is not changed
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->provider_record_id, "r2");
  EXPECT_EQ(got->value, "192.0.2.9");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM managed_dns_records WHERE stale_at IS NULL"), 1);

  // The ID exists but belongs to o1, so the owner condition matches no row.
  auto other_owner = store_->Update(Bg(), Record("m1", "o2", "z1", "r1"));
  ASSERT_FALSE(other_owner.has_value());
  ExpectKinded(other_owner.error(), "not_found", "managed DNS record not found");
}

TEST_F(ManagedRecordStoreTest, DeleteAndDeleteIfExists) {
  ASSERT_TRUE(store_->Create(Bg(), Record("m1", "o1", "z1", "r1")));
  ASSERT_TRUE(store_->Delete(Bg(), "m1"));
  auto missing = store_->Delete(Bg(), "m1");
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "managed DNS record not found");
  // The row is already gone, which Delete has just reported as not_found and DeleteIfExists
  // accepts.
  EXPECT_TRUE(store_->DeleteIfExists(Bg(), "m1").has_value());
  // An empty ID is refused by both calls, even by the one that tolerates a missing row.
  for (auto st : {store_->Delete(Bg(), ""), store_->DeleteIfExists(Bg(), "")}) {
    ASSERT_FALSE(st.has_value());
    ExpectKinded(st.error(), "validation", "managed DNS record ID must not be empty");
  }
}

TEST_F(ManagedRecordStoreTest, ListByZoneOrder) {
  // Rows go in out of order, and m9 is in the other zone, so neither insertion order nor a missing
  // zone filter could give the expected list.
  ASSERT_TRUE(store_->Create(Bg(), Record("m3", "o3", "z1", "r3", "b.example.com", "A")));
  ASSERT_TRUE(store_->Create(Bg(), Record("m2", "o2", "z1", "r2", "a.example.com", "AAAA", "2001:db8::2")));
  ASSERT_TRUE(store_->Create(Bg(), Record("m1", "o1", "z1", "r1", "a.example.com", "A")));
  ASSERT_TRUE(store_->Create(Bg(), Record("m0", "o0", "z1", "r0", "B.example.com", "A")));
  ASSERT_TRUE(store_->Create(Bg(), Record("m9", "o9", "z2", "r9")));
  auto list = store_->ListByZone(Bg(), "z1");
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& r : *list) ids.push_back(r.id);
  // Names compare byte by byte, so "B.example.com" comes before "a.example.com". For the two
  // records with equal names, type A sorts before AAAA, which puts m1 before m2.
  EXPECT_THAT(ids, ElementsAre("m0", "m1", "m2", "m3"));
  for (const char* zone : {"", "nope"}) {
    auto empty = store_->ListByZone(Bg(), zone);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->empty());
  }
}

}  // namespace
}  // namespace repository
