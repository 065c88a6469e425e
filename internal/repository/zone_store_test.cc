/*
 * Runs the zone store against a test database and checks both the returned errors and the rows
 * left behind. The fixture seeds providers, a source and a node, so the tests can attach
 * publications and DDNS records to zones with raw SQL. Those rows start with updated_at 'before',
 * which lets a test tell a row that Update rewrote from one it left alone, even where the name
 * alone would not show it. Error cases check the kind as well as the text, because callers can
 * tell validation, conflict and not_found apart by kind.
 */
#include "internal/repository/zone_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/provider_store.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;

// The braces fill the zone by position, so the arguments must keep the field order of
// dnszone::Zone. The defaults give an enabled zone without a prefix and with a TTL of 300, so a
// test spells out just what it is about.
dnszone::Zone MakeZone(std::string id, std::string provider_id, std::string name, std::string prefix = "",
                       int64_t ttl = 300, bool enabled = true) {
  return dnszone::Zone{std::move(id), std::move(provider_id), std::move(name), std::move(prefix), ttl, enabled};
}

class ZoneStoreTest : public ::testing::Test {
 protected:
  // Two providers are needed because a zone name is unique per provider, not overall. The source
  // and node rows come first since the publications and DDNS records added later refer to them by
  // the fixed IDs 'node' and 'src'.
  void SetUp() override {
    auto store = NewZoneStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    t_.AddProvider("p1", "one");
    t_.AddProvider("p2", "two");
    t_.Exec("INSERT INTO sources (id, name, type) VALUES ('src', 'src', 'wan-ip')");
    t_.Exec("INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, tags_json, "
            "first_seen_at, updated_at) VALUES ('node', 'src', 'ext', 'h', 'd', 1, '[]', 't', 't')");
  }

  // Inserts the row directly, so a test can set up modes and retired rows without going through
  // another store. A null retired_at marks a live publication; any text there marks a retired one.
  void AddPublication(std::string_view id, std::string_view zone_id, std::string_view mode, std::string_view name,
                      bool retired = false) {
    t_.Exec("INSERT INTO node_publications (id, node_id, zone_id, mode, record_name, retired_at, updated_at) "
            "VALUES (?, 'node', ?, ?, ?, ?, 'before')",
            {id, zone_id, mode, name, retired ? database::Arg("t") : database::Arg(database::Null{})});
  }
  void AddDDNS(std::string_view id, std::string_view zone_id, std::string_view name, bool retired = false) {
    // There is no column list here, so the values must follow the column order of the ddns_records
    // table. A change to that table's columns has to be matched in this statement.
    t_.Exec("INSERT INTO ddns_records VALUES (?, 'src', ?, ?, 'A', 0, 1, ?, 't', 'before')",
            {id, zone_id, name, retired ? database::Arg("t") : database::Arg(database::Null{})});
  }
  std::string PublicationName(std::string_view id) {
    auto names = t_.Strings("SELECT record_name FROM node_publications WHERE id = ?", {id});
    // A row that is gone yields a marker no DNS name equals, so the comparison in the test fails
    // with a readable value instead of indexing an empty vector.
    return names.empty() ? "<missing>" : names[0];
  }
  std::string DDNSName(std::string_view id) {
    auto names = t_.Strings("SELECT record_name FROM ddns_records WHERE id = ?", {id});
    return names.empty() ? "<missing>" : names[0];
  }

  TestDB t_;
  std::optional<ZoneStore> store_;
};

// No zone "z" exists, yet the Tx methods report the missing transaction and not an unknown zone:
// the null check comes before any lookup.
TEST_F(ZoneStoreTest, NilHandleAndNilTransaction) {
  auto nil = NewZoneStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "zone store database must not be nil");
  EXPECT_EQ(store_->CreateTx(Bg(), nullptr, MakeZone("z", "p1", "example.com")).error().Message(),
            "DNS zone transaction must not be nil");
  EXPECT_EQ(store_->GetTx(Bg(), nullptr, "z").error().Message(), "DNS zone transaction must not be nil");
  EXPECT_EQ(store_->UpdateTx(Bg(), nullptr, MakeZone("z", "p1", "example.com")).error().Message(),
            "DNS zone transaction must not be nil");
  EXPECT_EQ(store_->ProviderStateTx(Bg(), nullptr, "z").error().Message(), "DNS zone transaction must not be nil");
}

TEST_F(ZoneStoreTest, CreateValidatesAndRefusesDuplicates) {
  struct Case {
    dnszone::Zone zone;
    std::string text;
  };
  // The TTL cases sit one step outside the range at either end: -1 is just below 0, and 2147483648
  // is just above 2147483647, the largest signed 32-bit value.
  const Case invalid[] = {
      {MakeZone("z1", "", "example.com"), "DNS zone ID and provider ID are required"},
      {MakeZone("", "p1", "example.com"), "DNS zone ID and provider ID are required"},
      {MakeZone("z1", "p1", "example.com", "", -1), "DNS zone default TTL must be between 0 and 2147483647"},
      {MakeZone("z1", "p1", "example.com", "", 2147483648), "DNS zone default TTL must be between 0 and 2147483647"},
  };
  for (const auto& c : invalid) {
    auto st = store_->Create(Bg(), c.zone);
    ASSERT_FALSE(st.has_value());
    ExpectKinded(st.error(), "validation", c.text);
  }
  // The double dot leaves an empty label between "Example" and "com". Just the error kind is
  // checked here, so the wording of the name check may change freely.
  auto bad_name = store_->Create(Bg(), MakeZone("z1", "p1", "Example..com"));
  ASSERT_FALSE(bad_name.has_value());
  EXPECT_EQ(apperror::KindOf(bad_name.error()), "validation");

  // Both ends of the TTL range are accepted. The two zones also share a name, which is allowed
  // because they belong to different providers.
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z1", "p1", "example.com", "", 0)));
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z2", "p2", "example.com", "", 2147483647)));
  // A fresh ID does not help: z1 already holds the pair p1 and example.com. The database
  // constraint catches this, and the store turns it into a conflict.
  auto dup = store_->Create(Bg(), MakeZone("z3", "p1", "example.com"));
  ASSERT_FALSE(dup.has_value());
  ExpectKinded(dup.error(), "conflict",
               "create DNS zone: UNIQUE constraint failed: dns_zones.provider_id, dns_zones.zone_name");
  // A provider ID that matches no row passes validation, which asks just for a non-empty ID, and
  // is then stopped by the foreign key.
  auto orphan = store_->Create(Bg(), MakeZone("z4", "nope", "example.org"));
  ASSERT_FALSE(orphan.has_value());
  ExpectKinded(orphan.error(), "conflict", "create DNS zone: FOREIGN KEY constraint failed");

  auto got = store_->Get(Bg(), "z2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, MakeZone("z2", "p2", "example.com", "", 2147483647));
  auto missing = store_->Get(Bg(), "nope");
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "DNS zone not found");
}

TEST_F(ZoneStoreTest, ListsAndProviderState) {
  auto empty = store_->List(Bg());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  t_.AddProvider("off", "disabled provider", false);
  // Inserted out of order on purpose. The name a.example occurs twice with z-a2 added before z-a1,
  // so a list in insertion order, or one sorted by name without the ID as tie-break, would fail
  // below.
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z-b", "p1", "b.example")));
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z-a2", "p2", "a.example")));
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z-a1", "p1", "a.example")));
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z-off-zone", "p1", "c.example", "", 0, false)));
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z-off-provider", "off", "d.example")));

  auto ids = [](const std::vector<dnszone::Zone>& zones) {
    std::vector<std::string> out;
    for (const auto& z : zones) out.push_back(z.id);
    return out;
  };
  auto all = store_->List(Bg());
  ASSERT_TRUE(all.has_value());
  EXPECT_THAT(ids(*all), ElementsAre("z-a1", "z-a2", "z-b", "z-off-zone", "z-off-provider"));
  // z-off-zone drops out because of its own flag, z-off-provider because of its provider's flag,
  // so each condition is tested by a zone that meets the other one.
  auto reconcilable = store_->ListReconcilable(Bg());
  ASSERT_TRUE(reconcilable.has_value());
  EXPECT_THAT(ids(*reconcilable), ElementsAre("z-a1", "z-a2", "z-b"));

  // Comparing the result with a bool holds only when it contains a value, so an error would fail
  // these lines too. The unknown zone therefore has to give a plain false.
  EXPECT_EQ(store_->ProviderEnabled(Bg(), "z-b"), true);
  EXPECT_EQ(store_->ProviderEnabled(Bg(), "z-off-provider"), false);
  EXPECT_EQ(store_->ProviderEnabled(Bg(), "nope"), false);
}

// The transaction is opened by the provider store and handed to the zone store, which works
// because both use the same database. GetTx has to see the row before it is committed, and the
// count afterwards shows that the commit took place.
TEST_F(ZoneStoreTest, CreateTxInsideAProviderTransaction) {
  auto providers = NewProviderStore(t_.db());
  ASSERT_TRUE(providers.has_value());
  auto st = providers->Transaction(Bg(), [&](database::Tx& tx) -> errs::Status {
    if (auto created = store_->CreateTx(Bg(), &tx, MakeZone("z1", "p1", "example.com")); !created) return created;
    auto got = store_->GetTx(Bg(), &tx, "z1");
    if (!got) return std::unexpected(got.error());
    return {};
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(t_.Count("SELECT count(*) FROM dns_zones"), 1);
}

// The record base of z1 moves from home.example.com to lab.example.com. The rows cover names below
// the base, at the base and outside it, in each publication mode, live and retired, and in a
// second zone that must stay untouched.
TEST_F(ZoneStoreTest, PrefixChangeRenamesRecordsThatFollowIt) {
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z1", "p1", "example.com", "home")));
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z2", "p1", "example.net", "home")));
  AddPublication("custom-sub", "z1", "custom", "h.home.example.com");
  AddPublication("custom-base", "z1", "custom", "home.example.com");
  AddPublication("custom-outside", "z1", "custom", "x.example.com");
  // The base is matched without regard to case, and just the matched part is replaced:
  // H.HOME.EXAMPLE.COM becomes H.lab.example.com, with the leading H kept as it was.
  AddPublication("custom-upper", "z1", "custom", "H.HOME.EXAMPLE.COM");
  AddPublication("custom-retired", "z1", "custom", "r.home.example.com", true);
  AddPublication("automatic", "z1", "automatic", "");
  AddPublication("disabled", "z1", "disabled", "d.home.example.com");
  // This name lies under the base of z1 but the row belongs to z2, so it shows that the rename
  // goes by zone_id and not by name alone.
  AddPublication("other-zone", "z2", "custom", "h.home.example.com");
  AddDDNS("dd-sub", "z1", "a.b.home.example.com");
  AddDDNS("dd-base", "z1", "home.example.com");
  // The text ends in home.example.com, but no dot stands before "home". A plain suffix comparison
  // would wrongly turn it into mylab.example.com.
  AddDDNS("dd-outside", "z1", "myhome.example.com");
  AddDDNS("dd-retired", "z1", "r.home.example.com", true);
  AddDDNS("dd-other-zone", "z2", "a.home.example.com");

  ASSERT_TRUE(store_->Update(Bg(), MakeZone("z1", "p1", "example.com", "lab", 600, false)));
  auto zone = store_->Get(Bg(), "z1");
  ASSERT_TRUE(zone.has_value());
  EXPECT_EQ(*zone, MakeZone("z1", "p1", "example.com", "lab", 600, false));

  struct Want {
    const char* id;
    const char* name;
    bool touched;
  };
  const Want publications[] = {
      {"custom-sub", "h.lab.example.com", true},   {"custom-base", "lab.example.com", true},
      {"custom-outside", "x.example.com", false},  {"custom-upper", "H.lab.example.com", true},
      {"custom-retired", "r.lab.example.com", true}, {"automatic", "", false},
      {"disabled", "d.home.example.com", false},   {"other-zone", "h.home.example.com", false},
  };
  for (const auto& w : publications) {
    EXPECT_EQ(PublicationName(w.id), w.name) << w.id;
    // The comparison in the SELECT yields 1 for a rewritten row and 0 for an untouched one, so
    // Count returns it as a number. This catches a row that was written again with its old name.
    EXPECT_EQ(t_.Count("SELECT updated_at <> 'before' FROM node_publications WHERE id = ?", {w.id}),
              w.touched ? 1 : 0)
        << w.id;
  }
  const Want ddns[] = {
      {"dd-sub", "a.b.lab.example.com", true},   {"dd-base", "lab.example.com", true},
      {"dd-outside", "myhome.example.com", false}, {"dd-retired", "r.lab.example.com", true},
      {"dd-other-zone", "a.home.example.com", false},
  };
  for (const auto& w : ddns) {
    EXPECT_EQ(DDNSName(w.id), w.name) << w.id;
    EXPECT_EQ(t_.Count("SELECT updated_at <> 'before' FROM ddns_records WHERE id = ?", {w.id}), w.touched ? 1 : 0)
        << w.id;
  }
}

// With an empty prefix the base is the zone name itself. Adding "p" moves h.example.com to
// h.p.example.com and the apex record to p.example.com; removing it must bring both back exactly.
TEST_F(ZoneStoreTest, PrefixAddedAndRemoved) {
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z1", "p1", "example.com")));
  AddPublication("np", "z1", "custom", "h.example.com");
  AddDDNS("apex", "z1", "example.com");
  ASSERT_TRUE(store_->Update(Bg(), MakeZone("z1", "p1", "example.com", "p")));
  EXPECT_EQ(PublicationName("np"), "h.p.example.com");
  EXPECT_EQ(DDNSName("apex"), "p.example.com");

  ASSERT_TRUE(store_->Update(Bg(), MakeZone("z1", "p1", "example.com", "")));
  EXPECT_EQ(PublicationName("np"), "h.example.com");
  EXPECT_EQ(DDNSName("apex"), "example.com");
}

// A change read and written in one transaction renames the records from
// the prefix stored when it writes; a failure rolls the whole change back.
TEST_F(ZoneStoreTest, UpdateTxInsideATransaction) {
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z1", "p1", "example.com", "home")));
  AddDDNS("dd", "z1", "h.home.example.com");
  auto st = store_->Transaction(Bg(), [&](database::Tx& tx) -> errs::Status {
    auto zone = store_->GetTx(Bg(), &tx, "z1");
    if (!zone) return std::unexpected(zone.error());
    // Changing one field of the zone just read keeps the stored TTL and enabled flag, which
    // UpdateTx would otherwise overwrite.
    zone->record_prefix = "office";
    return store_->UpdateTx(Bg(), &tx, *zone);
  });
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  EXPECT_EQ(DDNSName("dd"), "h.office.example.com");

  auto failed = store_->Transaction(Bg(), [&](database::Tx& tx) -> errs::Status {
    if (auto updated = store_->UpdateTx(Bg(), &tx, MakeZone("z1", "p1", "example.com", "lab")); !updated) {
      return updated;
    }
    // The update to "lab" has already succeeded inside the transaction at this point, so the error
    // returned here is what must undo both the zone row and the renamed record.
    return std::unexpected(errs::New("later step failed"));
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().Message(), "later step failed");
  EXPECT_EQ(store_->Get(Bg(), "z1")->record_prefix, "office");
  EXPECT_EQ(DDNSName("dd"), "h.office.example.com");
}

TEST_F(ZoneStoreTest, ProviderStateFollowsTheProviderRow) {
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z1", "p1", "example.com")));
  auto before = store_->ProviderState(Bg(), "z1");
  ASSERT_TRUE(before.has_value()) << before.error().Message();
  EXPECT_EQ(*before, (ZoneProviderState{true, "cred-p1", "{}"}));
  // Changes the provider row behind the store's back, so the next read must come from the database
  // and not from a value remembered since the first call.
  t_.Exec("UPDATE dns_providers SET enabled = 0 WHERE id = 'p1'");
  auto within = store_->Transaction(Bg(), [&](database::Tx& tx) -> errs::Status {
    auto state = store_->ProviderStateTx(Bg(), &tx, "z1");
    if (!state) return std::unexpected(state.error());
    EXPECT_EQ(*state, (ZoneProviderState{false, "cred-p1", "{}"}));
    return {};
  });
  ASSERT_TRUE(within.has_value()) << within.error().Message();
  auto unknown = store_->ProviderState(Bg(), "nope");
  ASSERT_FALSE(unknown.has_value());
  ExpectKinded(unknown.error(), "not_found", "DNS zone not found");
}

// The TTL and enabled flag change while the prefix stays "home". Both records lie under the base,
// so they would be rewritten if the rename ran on every update.
TEST_F(ZoneStoreTest, UpdateWithoutPrefixChangeRenamesNothing) {
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z1", "p1", "example.com", "home")));
  AddPublication("np", "z1", "custom", "h.home.example.com");
  AddDDNS("dd", "z1", "h.home.example.com");
  ASSERT_TRUE(store_->Update(Bg(), MakeZone("z1", "p1", "example.com", "home", 60, false)));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM node_publications WHERE updated_at = 'before'"), 1);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM ddns_records WHERE updated_at = 'before'"), 1);
}

TEST_F(ZoneStoreTest, UpdateAndDeleteOfUnknownZones) {
  auto update = store_->Update(Bg(), MakeZone("nope", "p1", "example.com"));
  ASSERT_FALSE(update.has_value());
  ExpectKinded(update.error(), "not_found", "DNS zone not found");
  // An empty ID gets the same answer as an unknown one, with no separate validation error.
  for (const char* id : {"nope", ""}) {
    auto st = store_->Delete(Bg(), id);
    ASSERT_FALSE(st.has_value());
    ExpectKinded(st.error(), "not_found", "DNS zone not found");
  }
  // No zone z1 exists in this test, so getting validation instead of not_found shows that the zone
  // is checked before its row is looked up.
  auto invalid = store_->Update(Bg(), MakeZone("z1", "p1", "example.com", "", 2147483648));
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(apperror::KindOf(invalid.error()), "validation");
}

TEST_F(ZoneStoreTest, DeleteRemovesDependentsAndKeepsRuns) {
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z1", "p1", "example.com")));
  ASSERT_TRUE(store_->Create(Bg(), MakeZone("z2", "p1", "example.net")));
  // Both zones get the same set of dependents. Those of z2 are the control: a delete that forgot
  // its zone condition would empty the tables and fail the counts of 1.
  t_.AddZoneDependents("z1", "1");
  t_.AddZoneDependents("z2", "2");
  ASSERT_TRUE(store_->Delete(Bg(), "z1"));
  EXPECT_EQ(t_.Strings("SELECT id FROM dns_zones"), std::vector<std::string>{"z2"});
  for (const char* table : {"node_publications", "ddns_records", "managed_dns_records", "reconcile_actions"}) {
    EXPECT_EQ(t_.Count(fmt::format("SELECT count(*) FROM {} WHERE zone_id = 'z1'", table)), 0) << table;
    EXPECT_EQ(t_.Count(fmt::format("SELECT count(*) FROM {} WHERE zone_id = 'z2'", table)), 1) << table;
  }
  // The run must outlive the action deleted with z1, and the provider must outlive its zone.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs"), 1);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM dns_providers WHERE id = 'p1'"), 1);
}

}  // namespace
}  // namespace repository
