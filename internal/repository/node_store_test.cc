/*
 * Runs the node store against a test database and checks what snapshots leave in the nodes table
 * and what the read methods return. The fixture builds a store on that database, hands it a fake
 * clock and adds two sources, so a test moves the clock, sends a device list through Snapshot and
 * compares rows. Those rows are read with plain SQL instead of through the store, which keeps the
 * write checks independent of the store's own reading code. Node IDs are random, so tests take
 * them from Rows and compare them between snapshots. The address parser is tested at the end
 * without a database.
 */
#include "internal/repository/node_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/repository/repository.h"
#include "internal/repository/store_test_values.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using test_values::At;
using test_values::IP;
using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Builds an online device whose display name is the host name plus " device". That suffix lets a
// search match the display name alone, as "zulu dev" does in the list test. Omitted addresses stay
// unset, so a device takes part in matching by IPv4 only when the test gives it one.
node::Node Device(std::string external_id, std::string hostname, std::optional<std::string_view> ipv4 = {},
                  std::optional<std::string_view> ipv6 = {}) {
  node::Node n;
  n.external_id = std::move(external_id);
  // Copied, not moved, because the next line still reads hostname.
  n.hostname = hostname;
  n.display_name = hostname + " device";
  if (ipv4) n.ipv4 = IP(*ipv4);
  if (ipv6) n.ipv6 = IP(*ipv6);
  n.online = true;
  return n;
}

// GoogleTest makes a new fixture for each test, so clock, database and rows start afresh and no
// test depends on another.
class NodeStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewNodeStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    // The store shares this clock object, so a later Set or Advance on clock_ changes the time the
    // next snapshot writes.
    store_->SetClock(clock_);
    // Both sources exist before any snapshot names them. The second one shows that a snapshot of
    // s1 leaves foreign rows alone.
    t_.Exec("INSERT INTO sources (id, name, type) VALUES ('s1', 'one', 'tailscale'), ('s2', 'two', 'tailscale')");
  }

  errs::Status Snapshot(const std::vector<node::Node>& nodes, std::string_view source = "s1") {
    return store_->UpsertSnapshot(Bg(), source, nodes);
  }

  // The source's rows by external ID: "ext id active missing_since".
  struct Row {
    std::string id;
    bool active;
    std::string missing_since;
    std::string first_seen_at;
    std::string updated_at;
  };
  // Keyed by external ID, which is unique within a source, so the map's size is the source's row
  // count. A row taken over by another device appears under the new key with its old ID.
  std::map<std::string, Row> Rows(std::string_view source = "s1") {
    std::map<std::string, Row> out;
    // COALESCE turns a NULL missing_since into empty text, so "" in a Row means the device is not
    // missing.
    auto rows = t_.db()->Query(Bg(),
                               "SELECT external_id, id, active, COALESCE(missing_since, ''), first_seen_at, "
                               "updated_at FROM nodes WHERE source_id = ?",
                               {source});
    EXPECT_TRUE(rows.has_value());
    while (rows->Next()) {
      std::string ext;
      Row r;
      EXPECT_TRUE(rows->Scan(&ext, &r.id, &r.active, &r.missing_since, &r.first_seen_at, &r.updated_at).has_value());
      out[ext] = r;
    }
    return out;
  }

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(At("2025-01-01T00:00:00Z"));
  TestDB t_;
  // Optional because NodeStore has no public default constructor; SetUp fills it once the database
  // exists.
  std::optional<NodeStore> store_;
};

TEST_F(NodeStoreTest, NilHandleAndNilTransaction) {
  auto nil = NewNodeStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "node store database must not be nil");
  EXPECT_EQ(store_->GetTx(Bg(), nullptr, "n1").error().Message(), "node transaction must not be nil");
}

TEST_F(NodeStoreTest, RefusedSnapshotsChangeNothing) {
  ASSERT_TRUE(Snapshot({Device("a", "alpha", "100.64.0.1"), Device("b", "beta")}).has_value());
  const auto before = Rows();
  // Moves the time on so that a row wrongly rewritten by a refused snapshot would show a different
  // updated_at.
  clock_->Advance(std::chrono::hours(1));

  // An IPv6 address in the IPv4 field makes the node invalid. It follows a valid device in its
  // case, so one bad entry must refuse the whole list.
  node::Node bad_ipv4 = Device("c", "gamma");
  bad_ipv4.ipv4 = IP("2001:db8::1");
  struct Case {
    const char* name;
    std::string source;
    std::vector<node::Node> nodes;
    std::string text;
  };
  const Case cases[] = {
      {"no source", "", {Device("a", "alpha")}, "source ID must not be empty"},
      {"invalid node", "s1", {Device("a", "alpha"), bad_ipv4},
       "validate node snapshot: node IPv4 address \"2001:db8::1\" is not IPv4"},
      {"empty external id", "s1", {Device("", "alpha")}, "validate node snapshot: node external ID must not be empty"},
      {"duplicate", "s1", {Device("a", "alpha"), Device("b", "beta"), Device("a", "again")},
       "duplicate node external ID \"a\" in source snapshot"},
  };
  for (const Case& tc : cases) {
    auto st = Snapshot(tc.nodes, tc.source);
    ASSERT_FALSE(st.has_value()) << tc.name;
    EXPECT_EQ(st.error().Message(), tc.text) << tc.name;
    // Refusals carry the kind "internal", unlike an unknown ID in Get, which is "not_found".
    EXPECT_EQ(apperror::KindOf(st.error()), "internal") << tc.name;
  }
  auto after = Rows();
  ASSERT_EQ(after.size(), before.size());
  for (const auto& [ext, row] : before) {
    EXPECT_EQ(after[ext].id, row.id);
    EXPECT_TRUE(after[ext].active);
    EXPECT_EQ(after[ext].updated_at, row.updated_at);
  }
}

TEST_F(NodeStoreTest, FailureInsideTheSnapshotRollsBackCompletely) {
  ASSERT_TRUE(Snapshot({Device("a", "alpha", "100.64.0.1"), Device("b", "beta")}).has_value());
  const auto before = Rows();
  // The trigger makes the database itself refuse one insert, a failure that validation of the list
  // cannot catch beforehand.
  t_.Exec("CREATE TRIGGER refuse_bad BEFORE INSERT ON nodes WHEN NEW.external_id = 'bad' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  clock_->Advance(std::chrono::hours(1));
  // Each device stands for one kind of change: "x" has the address of the absent "a" and would
  // take its row over, "c" is a plain insert, and "b" is left out and would go missing.
  auto st = Snapshot({Device("x", "new", "100.64.0.1"), Device("c", "gamma"), Device("bad", "bad")});
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("upsert node \"bad\": "));
  // Neither the marking of missing rows, nor the take-over, nor the insert
  // of "c" survived.
  auto after = Rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after["a"].id, before.at("a").id);
  EXPECT_TRUE(after["a"].active);
  EXPECT_TRUE(after["b"].active);
  EXPECT_EQ(after["a"].missing_since, "");
}

TEST_F(NodeStoreTest, LifecycleOfRows) {
  ASSERT_TRUE(Snapshot({Device("a", "alpha"), Device("b", "beta")}).has_value());
  auto first = Rows();
  EXPECT_EQ(first["a"].first_seen_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(first["a"].updated_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(first["a"].id.size(), 32u);

  clock_->Set(At("2025-01-02T00:00:00Z"));
  ASSERT_TRUE(Snapshot({Device("a", "alpha")}).has_value());
  // "b" is absent a second time. Its missing_since must stay at 2 January, while "a" gets a new
  // updated_at from each snapshot.
  clock_->Set(At("2025-01-03T00:00:00Z"));
  ASSERT_TRUE(Snapshot({Device("a", "alpha")}).has_value());
  auto missing = Rows();
  EXPECT_TRUE(missing["a"].active);
  EXPECT_EQ(missing["a"].updated_at, "2025-01-03T00:00:00Z");
  EXPECT_FALSE(missing["b"].active);
  EXPECT_EQ(missing["b"].missing_since, "2025-01-02T00:00:00Z");  // the first snapshot without it

  clock_->Set(At("2025-01-04T00:00:00Z"));
  // The return of "b" clears missing_since and takes the new host name, but keeps ID and
  // first_seen_at, because the row is found by external ID.
  ASSERT_TRUE(Snapshot({Device("b", "beta renamed"), Device("a", "alpha")}).has_value());
  auto back = Rows();
  EXPECT_TRUE(back["b"].active);
  EXPECT_EQ(back["b"].missing_since, "");
  EXPECT_EQ(back["b"].id, first["b"].id);
  EXPECT_EQ(back["b"].first_seen_at, "2025-01-01T00:00:00Z");
  EXPECT_EQ(store_->Get(Bg(), back["b"].id)->hostname, "beta renamed");

  // Another source's rows are left alone; an empty snapshot inserts nothing.
  ASSERT_TRUE(Snapshot({Device("z", "zeta")}, "s2").has_value());
  clock_->Set(At("2025-01-05T00:00:00Z"));
  // With no devices, both s1 rows go missing at once. "b" gets 5 January, not its earlier date,
  // since its return on 4 January had cleared it.
  ASSERT_TRUE(Snapshot({}).has_value());
  auto empty = Rows();
  ASSERT_EQ(empty.size(), 2u);
  for (const auto& [ext, row] : empty) {
    EXPECT_FALSE(row.active) << ext;
    EXPECT_EQ(row.missing_since, "2025-01-05T00:00:00Z") << ext;
  }
  EXPECT_TRUE(Rows("s2")["z"].active);
  auto count = store_->CountActiveBySource(Bg(), "s2");
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 1);
  EXPECT_EQ(*store_->CountActiveBySource(Bg(), "s1"), 0);
  // A source ID of blanks counts as empty.
  EXPECT_EQ(store_->CountActiveBySource(Bg(), "  ").error().Message(), "source ID must not be empty");
}

TEST_F(NodeStoreTest, ReidentificationByIPv4) {
  t_.AddProvider("p1", "one");
  t_.AddZone("z1", "p1", "example.com");
  ASSERT_TRUE(Snapshot({Device("old", "laptop", "100.64.0.7"), Device("keep", "desk", "100.64.0.8")}).has_value());
  auto before = Rows();
  // The publication refers to the node by ID, so it stays attached only if the take-over keeps the
  // row's ID.
  t_.Exec("INSERT INTO node_publications (id, node_id, zone_id, mode) VALUES ('np', ?, 'z1', 'automatic')",
          {before["old"].id});

  clock_->Set(At("2025-02-01T00:00:00Z"));
  // "new" has the old device's address: it takes the row over. "twin"
  // shares the address of "keep", which is present: it gets a row of its
  // own. "v6only" has no IPv4 address: always a new row.
  ASSERT_TRUE(Snapshot({Device("keep", "desk", "100.64.0.8"), Device("twin", "twin", "100.64.0.8"),
                        Device("new", "laptop", "100.64.0.7"), Device("v6only", "phone", {}, "fd7a::1")})
                  .has_value());
  auto after = Rows();
  EXPECT_THAT(after, ::testing::SizeIs(4));
  EXPECT_FALSE(after.contains("old"));
  EXPECT_EQ(after["new"].id, before["old"].id);
  EXPECT_EQ(after["new"].first_seen_at, "2025-01-01T00:00:00Z");
  EXPECT_TRUE(after["new"].active);
  EXPECT_EQ(after["new"].missing_since, "");
  EXPECT_EQ(after["keep"].id, before["keep"].id);
  EXPECT_NE(after["twin"].id, before["keep"].id);
  EXPECT_EQ(after["twin"].first_seen_at, "2025-02-01T00:00:00Z");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM node_publications WHERE node_id = ?", {after["new"].id}), 1);
}

// An old row can be taken over once. The first device in the list gets it, and the second, with
// the same address, gets a row with a new ID.
TEST_F(NodeStoreTest, TwoNewDevicesOnOneOldAddress) {
  ASSERT_TRUE(Snapshot({Device("old", "laptop", "100.64.0.7")}).has_value());
  const std::string old_id = Rows()["old"].id;
  ASSERT_TRUE(Snapshot({Device("n1", "one", "100.64.0.7"), Device("n2", "two", "100.64.0.7")}).has_value());
  auto after = Rows();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after["n1"].id, old_id);
  EXPECT_NE(after["n2"].id, old_id);
}

TEST_F(NodeStoreTest, GetAndTagsAndJSON) {
  node::Node tagged = Device("a", "alpha", "100.64.0.1", "fd7a:115c::1");
  tagged.tags = {"tag:server", "tag:web"};
  tagged.last_seen = At("2024-12-31T23:59:59.123456789Z");
  tagged.online = false;
  ASSERT_TRUE(Snapshot({tagged, Device("b", "beta")}).has_value());
  auto rows = Rows();

  auto got = store_->Get(Bg(), rows["a"].id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  // The values follow the declaration order of InventoryNode, so a field added in the middle of
  // that struct shifts them.
  EXPECT_EQ(*got, (InventoryNode{rows["a"].id, "s1", "a", "alpha", "alpha device", "100.64.0.1", "fd7a:115c::1",
                                 false, true, {"tag:server", "tag:web"}, At("2024-12-31T23:59:59.123456789Z"),
                                 timeutil::Time{}}));
  nlohmann::ordered_json j = *got;
  // Parsing the expected text drops its line breaks, and ordered_json keeps key order, so
  // comparing the dumps checks the order of the keys as well as their values.
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(R"({"id":")" + rows["a"].id + R"(","source_id":"s1",
      "external_id":"a","hostname":"alpha","display_name":"alpha device","ipv4":"100.64.0.1",
      "ipv6":"fd7a:115c::1","online":false,"active":true,"tags":["tag:server","tag:web"],
      "last_seen":"2024-12-31T23:59:59.123456789Z","missing_since":"0001-01-01T00:00:00Z"})")
                          .dump());

  // Only "b" matches: absent tags are stored as an empty list, absent address and time as NULL.
  EXPECT_EQ(t_.Count("SELECT count(*) FROM nodes WHERE tags_json = '[]' AND ipv4 IS NULL AND last_seen IS NULL"), 1);
  // One element that is no text discards the whole list, including "x", yet the read succeeds. An
  // unreadable last_seen, tried at the end, fails the read instead.
  t_.Exec("UPDATE nodes SET tags_json = '[1, \"x\"]' WHERE external_id = 'b'");  // not a list of texts
  auto untagged = store_->Get(Bg(), rows["b"].id);
  ASSERT_TRUE(untagged.has_value());
  EXPECT_THAT(untagged->tags, IsEmpty());
  nlohmann::ordered_json plain = *untagged;
  EXPECT_FALSE(plain.contains("tags"));
  EXPECT_FALSE(plain.contains("ipv4"));

  ExpectKinded(store_->Get(Bg(), "nope").error(), "not_found", "node not found");
  auto tx = t_.db()->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  EXPECT_TRUE(store_->GetTx(Bg(), &*tx, rows["a"].id).has_value());
  ASSERT_TRUE(tx->Rollback().has_value());

  t_.Exec("UPDATE nodes SET last_seen = 'then' WHERE external_id = 'b'");
  EXPECT_THAT(store_->Get(Bg(), rows["b"].id).error().Message(), StartsWith("parse node last seen: "));
}

TEST_F(NodeStoreTest, ListFiltersSearchAndPages) {
  // The names pin the sort order. Ignoring case by lower-casing puts "_" (95) before "l" (108),
  // giving a_b, alpha, axb; upper-casing would put "L" (76) first and move a_b behind both.
  std::vector<node::Node> devices = {Device("e1", "Zulu"), Device("e2", "alpha"), Device("e3", "Bravo"),
                                     Device("e4", "cpu50%load"), Device("e5", "a_b"), Device("e6", "axb")};
  devices[1].online = false;
  ASSERT_TRUE(Snapshot(devices).has_value());
  ASSERT_TRUE(Snapshot({Device("x1", "alpha-other")}, "s2").has_value());

  auto hostnames = [](const NodePage& page) {
    std::vector<std::string> out;
    for (const auto& n : page.nodes) out.push_back(n.hostname);
    return out;
  };
  struct Case {
    const char* name;
    NodeQuery query;
    std::vector<std::string> want;
    int64_t total;
  };
  // The last number is the count before paging: the second page skips a_b and alpha and still
  // reports 6, as does an offset of 50. "a_b" must not find axb, so an underscore is matched
  // literally, not as a wildcard.
  const Case cases[] = {
      {"all of s1", {"s1", std::nullopt, "", 100, 0}, {"a_b", "alpha", "axb", "Bravo", "cpu50%load", "Zulu"}, 6},
      {"every source", {"", std::nullopt, "", 2, 0}, {"a_b", "alpha"}, 7},
      {"second page", {"s1", std::nullopt, "", 2, 2}, {"axb", "Bravo"}, 6},
      {"offline", {"", false, "", 10, 0}, {"alpha"}, 1},
      {"online s1", {"s1", true, "", 10, 0}, {"a_b", "axb", "Bravo", "cpu50%load", "Zulu"}, 5},
      {"percent", {"", std::nullopt, "50%", 10, 0}, {"cpu50%load"}, 1},
      {"underscore", {"", std::nullopt, "a_b", 10, 0}, {"a_b"}, 1},
      {"case of ascii ignored", {"", std::nullopt, "ALPHA", 10, 0}, {"alpha", "alpha-other"}, 2},
      {"display name", {"", std::nullopt, "zulu dev", 10, 0}, {"Zulu"}, 1},
      {"external id", {"", std::nullopt, "x1", 10, 0}, {"alpha-other"}, 1},
      {"beyond the end", {"s1", std::nullopt, "", 10, 50}, {}, 6},
  };
  for (const Case& tc : cases) {
    auto page = store_->List(Bg(), tc.query);
    ASSERT_TRUE(page.has_value()) << tc.name << ": " << page.error().Message();
    EXPECT_EQ(hostnames(*page), tc.want) << tc.name;
    EXPECT_EQ(page->total, tc.total) << tc.name;
  }
  // The values lie just outside the bounds: limits 0 and 101, and offset -1.
  for (NodeQuery bad : {NodeQuery{"", {}, "", 0, 0}, NodeQuery{"", {}, "", 101, 0}, NodeQuery{"", {}, "", 10, -1}}) {
    auto page = store_->List(Bg(), bad);
    ASSERT_FALSE(page.has_value());
    EXPECT_EQ(page.error().Message(), "invalid node page");
  }
}

TEST_F(NodeStoreTest, ListForDNS) {
  ASSERT_TRUE(Snapshot({Device("a", "alpha", "100.64.0.1", "fd7a::1"), Device("b", "beta")}).has_value());
  // Leaving out "b" makes it inactive; it must still be listed, with active false.
  ASSERT_TRUE(Snapshot({Device("a", "alpha", "100.64.0.1", "fd7a::1")}).has_value());
  auto rows = Rows();
  auto nodes = store_->ListForDNS(Bg());
  ASSERT_TRUE(nodes.has_value()) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  DNSNode a{rows["a"].id, "alpha", IP("100.64.0.1"), IP("fd7a::1"), true};
  DNSNode b{rows["b"].id, "beta", std::nullopt, std::nullopt, false};
  // The list is ordered by ID and the IDs are random, so the expected order is known only at run
  // time.
  if (a.id < b.id) {
    EXPECT_THAT(*nodes, ElementsAre(a, b));
  } else {
    EXPECT_THAT(*nodes, ElementsAre(b, a));
  }

  t_.Exec("UPDATE nodes SET ipv4 = '::ffff:10.0.0.1' WHERE external_id = 'b'");
  auto mapped = store_->ListForDNS(Bg());
  ASSERT_TRUE(mapped.has_value());
  for (const auto& n : *mapped) {
    if (n.id == rows["b"].id) {
      EXPECT_EQ(n.ipv4, IP("10.0.0.1"));
    }
  }
  // One stored address of the wrong family fails the whole list, and the message names the row and
  // the column.
  t_.Exec("UPDATE nodes SET ipv6 = '10.0.0.2' WHERE external_id = 'b'");
  auto bad = store_->ListForDNS(Bg());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "parse node \"" + rows["b"].id + "\" IPv6: address is not IPv6");
}

TEST(ParseInventoryAddressTest, Families) {
  struct Case {
    std::optional<std::string> text;
    AddressFamily family;
    std::string want;  // the address text, "" for none, or "error: <text>"
  };
  // The mapped form is accepted as IPv4 and comes back in short form, but is refused as IPv6. The
  // zone in fe80::1%eth0 is kept.
  const Case cases[] = {
      {std::nullopt, AddressFamily::kIPv4, ""},
      {"", AddressFamily::kIPv6, ""},
      {"1.2.3.4", AddressFamily::kIPv4, "1.2.3.4"},
      {"::ffff:1.2.3.4", AddressFamily::kIPv4, "1.2.3.4"},
      {"2001:db8::1", AddressFamily::kIPv4, "error: address is not IPv4"},
      {"2001:db8::1", AddressFamily::kIPv6, "2001:db8::1"},
      {"fe80::1%eth0", AddressFamily::kIPv6, "fe80::1%eth0"},
      {"1.2.3.4", AddressFamily::kIPv6, "error: address is not IPv6"},
      {"::ffff:1.2.3.4", AddressFamily::kIPv6, "error: address is not IPv6"},
  };
  for (const Case& tc : cases) {
    auto got = ParseInventoryAddress(tc.text, tc.family);
    // Folds three outcomes into one text: a failure, success without an address, and success with
    // one. The outer test is for the error, the inner for the optional.
    std::string text = !got ? "error: " + got.error().Message() : (*got ? (*got)->String() : "");
    EXPECT_EQ(text, tc.want) << tc.text.value_or("<null>");
  }
  EXPECT_FALSE(ParseInventoryAddress("not an address", AddressFamily::kIPv4).has_value());
}

}  // namespace
}  // namespace repository
