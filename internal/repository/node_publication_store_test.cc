#include "internal/repository/node_publication_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/repository/store_test_values.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using nodepublication::NodePublication;
using test_values::At;
using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class NodePublicationStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewNodePublicationStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    store_->SetClock(clock_);
    t_.AddProvider("p1", "one");
    t_.AddZone("z1", "p1", "example.com");
    t_.AddZone("z2", "p1", "example.org");
    t_.Exec("INSERT INTO sources (id, name, type) VALUES ('src', 'src', 'tailscale')");
    for (const char* id : {"n1", "n2"}) {
      t_.Exec("INSERT INTO nodes (id, source_id, external_id, hostname, display_name, online, tags_json, "
              "first_seen_at, updated_at) VALUES (?, 'src', ?, 'h', 'd', 1, '[]', 't', 't')",
              {id, id});
    }
  }

  static NodePublication Publication(std::string id, std::string node_id = "n1", std::string zone_id = "z1") {
    NodePublication p;
    p.id = std::move(id);
    p.node_id = std::move(node_id);
    p.zone_id = std::move(zone_id);
    p.mode = "automatic";
    p.record_type = "auto";
    p.ttl = 300;
    p.enabled = true;
    return p;
  }

  std::shared_ptr<timeutil::FakeClock> clock_ =
      std::make_shared<timeutil::FakeClock>(At("2025-01-02T03:04:05.678Z"));
  TestDB t_;
  std::optional<NodePublicationStore> store_;
};

TEST_F(NodePublicationStoreTest, NilHandleAndNilTransaction) {
  auto nil = NewNodePublicationStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "node publication store database must not be nil");
  auto got = store_->GetTx(Bg(), nullptr, "np1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "node publication transaction must not be nil");
}

TEST_F(NodePublicationStoreTest, CreateStampsZeroTimesAndReadsBack) {
  ASSERT_TRUE(store_->Create(Bg(), Publication("np1")).has_value());
  NodePublication given = Publication("np2");
  given.updated_at = At("2024-06-01T00:00:00Z");
  ASSERT_TRUE(store_->Create(Bg(), given).has_value());
  NodePublication retired = Publication("np3");
  retired.created_at = At("2024-01-01T00:00:00.5Z");
  retired.retired_at = At("2024-02-01T00:00:00Z");
  ASSERT_TRUE(store_->Create(Bg(), retired).has_value());

  auto first = store_->Get(Bg(), "np1");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  EXPECT_EQ(first->created_at, clock_->Now());
  EXPECT_EQ(first->updated_at, clock_->Now());
  EXPECT_FALSE(first->retired_at.has_value());
  EXPECT_THAT(t_.Strings("SELECT created_at FROM node_publications WHERE id = 'np1'"),
            ElementsAre("2025-01-02T03:04:05.678Z"));

  auto second = store_->Get(Bg(), "np2");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->created_at, clock_->Now());
  EXPECT_EQ(second->updated_at, At("2024-06-01T00:00:00Z"));

  auto third = store_->Get(Bg(), "np3");
  ASSERT_TRUE(third.has_value());
  NodePublication want = retired;
  want.updated_at = retired.created_at;
  EXPECT_EQ(*third, want);
}

TEST_F(NodePublicationStoreTest, CreateRefusals) {
  NodePublication capital = Publication("np1");
  capital.mode = "Automatic";
  auto refused = store_->Create(Bg(), capital);
  ASSERT_FALSE(refused.has_value());
  ExpectKinded(refused.error(), "validation", "unsupported node publication mode");

  for (auto [node_id, zone_id] : {std::pair{"missing", "z1"}, std::pair{"n1", "missing"}}) {
    auto st = store_->Create(Bg(), Publication("np1", node_id, zone_id));
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(apperror::KindOf(st.error()), "conflict");
    EXPECT_THAT(st.error().Message(), StartsWith("conflict error: create node publication: "));
  }
  ASSERT_TRUE(store_->Create(Bg(), Publication("np1")).has_value());
  auto duplicate = store_->Create(Bg(), Publication("np1"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(apperror::KindOf(duplicate.error()), "conflict");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM node_publications"), 1);
}

TEST_F(NodePublicationStoreTest, GetIsExactAndWorksInsideTransactions) {
  ASSERT_TRUE(store_->Create(Bg(), Publication("np1")).has_value());
  for (const char* id : {" np1", "", "NP1"}) {
    auto got = store_->Get(Bg(), id);
    ASSERT_FALSE(got.has_value()) << id;
    ExpectKinded(got.error(), "not_found", "node publication not found");
  }
  auto tx = t_.db()->Begin(Bg());
  ASSERT_TRUE(tx.has_value());
  auto got = store_->GetTx(Bg(), &*tx, "np1");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->id, "np1");
}

TEST_F(NodePublicationStoreTest, BadStoredTimeFailsReads) {
  ASSERT_TRUE(store_->Create(Bg(), Publication("np1")).has_value());
  t_.Exec("UPDATE node_publications SET updated_at = 'yesterday'");
  auto got = store_->Get(Bg(), "np1");
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), StartsWith("parse node publication timestamp: "));
  EXPECT_EQ(apperror::KindOf(got.error()), "internal");
  auto list = store_->List(Bg());
  ASSERT_FALSE(list.has_value());
  EXPECT_THAT(list.error().Message(), StartsWith("parse node publication timestamp: "));
}

TEST_F(NodePublicationStoreTest, ListOrder) {
  auto empty = store_->List(Bg());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  for (auto [id, node_id, zone_id] : {std::tuple{"c", "n2", "z1"}, {"d", "n1", "z2"}, {"b", "n1", "z1"},
                                      {"a", "n1", "z2"}}) {
    ASSERT_TRUE(store_->Create(Bg(), Publication(id, node_id, zone_id)).has_value());
  }
  auto list = store_->List(Bg());
  ASSERT_TRUE(list.has_value());
  std::vector<std::string> ids;
  for (const auto& p : *list) ids.push_back(p.id);
  EXPECT_THAT(ids, ElementsAre("b", "a", "d", "c"));
}

TEST_F(NodePublicationStoreTest, UpdateRewritesAndExplainsNoChange) {
  NodePublication p = Publication("np1");
  ASSERT_TRUE(store_->Create(Bg(), p).has_value());
  ASSERT_TRUE(store_->Retire(Bg(), "np1").has_value());

  clock_->Set(At("2025-02-01T00:00:00Z"));
  p.mode = "custom";
  p.record_name = "www.example.com";
  p.record_type = "AAAA";
  p.ttl = 60;
  p.enabled = false;
  p.created_at = At("2000-01-01T00:00:00Z");  // not written
  ASSERT_TRUE(store_->Update(Bg(), p).has_value());
  auto got = store_->Get(Bg(), "np1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->mode, "custom");
  EXPECT_EQ(got->record_name, "www.example.com");
  EXPECT_EQ(got->record_type, "AAAA");
  EXPECT_EQ(got->ttl, 60);
  EXPECT_FALSE(got->enabled);
  EXPECT_FALSE(got->retired_at.has_value());
  EXPECT_EQ(got->created_at, At("2025-01-02T03:04:05.678Z"));
  EXPECT_EQ(got->updated_at, At("2025-02-01T00:00:00Z"));

  struct Case {
    const char* name;
    NodePublication publication;
    std::string kind;
    std::string text;
  };
  const Case cases[] = {
      {"other node", Publication("np1", "n2", "z1"), "conflict", "node publication node and zone are immutable"},
      {"other zone", Publication("np1", "n1", "z2"), "conflict", "node publication node and zone are immutable"},
      {"no row", Publication("np9"), "not_found", "node publication not found"},
      {"invalid", [] {
         NodePublication bad = Publication("np1");
         bad.ttl = -1;
         return bad;
       }(), "validation", "node publication TTL must be between 0 and 2147483647"},
  };
  for (const Case& tc : cases) {
    auto st = store_->Update(Bg(), tc.publication);
    ASSERT_FALSE(st.has_value()) << tc.name;
    ExpectKinded(st.error(), tc.kind, tc.text);
  }
  // A write that leaves no changed row although the row matches (here a
  // trigger swallows it) is reported as not updated.
  t_.Exec("CREATE TRIGGER keep_publications BEFORE UPDATE ON node_publications BEGIN SELECT RAISE(IGNORE); END");
  auto ignored = store_->Update(Bg(), Publication("np1"));
  ASSERT_FALSE(ignored.has_value());
  ExpectKinded(ignored.error(), "conflict", "node publication was not updated");
}

TEST_F(NodePublicationStoreTest, UpdateRefusedByTheSchemaIsAConflict) {
  ASSERT_TRUE(store_->Create(Bg(), Publication("np1")).has_value());
  t_.Exec("CREATE TRIGGER refuse_publications BEFORE UPDATE ON node_publications "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = store_->Update(Bg(), Publication("np1"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(apperror::KindOf(st.error()), "conflict");
  EXPECT_THAT(st.error().Message(), StartsWith("conflict error: update node publication: "));
}

TEST_F(NodePublicationStoreTest, RetireAndRestore) {
  NodePublication p = Publication("np1");
  ASSERT_TRUE(store_->Create(Bg(), p).has_value());

  // Restoring an active publication changes nothing, not even the mode.
  ASSERT_TRUE(store_->Restore(Bg(), "np1", "custom").has_value());
  EXPECT_EQ(store_->Get(Bg(), "np1")->mode, "automatic");

  clock_->Set(At("2025-03-01T00:00:00Z"));
  ASSERT_TRUE(store_->Retire(Bg(), " np1 ").has_value());
  clock_->Set(At("2025-03-02T00:00:00Z"));
  ASSERT_TRUE(store_->Retire(Bg(), "np1").has_value());
  auto retired = store_->Get(Bg(), "np1");
  ASSERT_TRUE(retired.has_value());
  EXPECT_FALSE(retired->enabled);
  EXPECT_EQ(retired->retired_at, At("2025-03-01T00:00:00Z"));
  EXPECT_EQ(retired->updated_at, At("2025-03-01T00:00:00Z"));

  ASSERT_TRUE(store_->Restore(Bg(), "np1", "disabled").has_value());
  auto restored = store_->Get(Bg(), "np1");
  ASSERT_TRUE(restored.has_value());
  EXPECT_TRUE(restored->enabled);
  EXPECT_EQ(restored->mode, "disabled");
  EXPECT_FALSE(restored->retired_at.has_value());
  EXPECT_EQ(restored->updated_at, At("2025-03-02T00:00:00Z"));

  ASSERT_TRUE(store_->Retire(Bg(), "np1").has_value());
  auto bad_mode = store_->Restore(Bg(), "np1", "Custom");
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_THAT(bad_mode.error().Message(), StartsWith("conflict error: restore node publication: "));

  for (const char* id : {"np9"}) {
    ExpectKinded(store_->Retire(Bg(), id).error(), "not_found", "node publication not found");
    ExpectKinded(store_->Restore(Bg(), id, "automatic").error(), "not_found", "node publication not found");
  }
}

TEST_F(NodePublicationStoreTest, BlankIDs) {
  ExpectKinded(store_->Retire(Bg(), "  ").error(), "validation", "node publication ID must not be empty");
  ExpectKinded(store_->Restore(Bg(), " \t", "automatic").error(), "validation",
               "node publication ID must not be empty");
  ExpectKinded(store_->Delete(Bg(), "").error(), "validation", "node publication ID must not be empty");
  ExpectKinded(store_->ManagedState(Bg(), "  ").error(), "validation", "DNS owner ID is required");
}

TEST_F(NodePublicationStoreTest, ManagedState) {
  ASSERT_TRUE(store_->Create(Bg(), Publication("np1")).has_value());
  auto none = store_->ManagedState(Bg(), "np1");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, repository::ManagedState{});

  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, "
          "value, stale_at) VALUES ('m1', 'node_publication', 'np1', 'z1', 'r1', 'a.example.com', 'A', '1.1.1.1', "
          "'2025-01-05T00:00:00Z')");
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, "
          "value) VALUES ('m2', 'node_publication', 'np1', 'z1', 'r2', 'a.example.com', 'AAAA', '::1')");
  // Same ID under the other owner kind: not counted.
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, "
          "value, pending_delete_at) VALUES ('m3', 'ddns_record', 'np1', 'z1', 'r3', 'b.example.com', 'A', "
          "'1.1.1.1', '2025-01-01T00:00:00Z')");
  auto state = store_->ManagedState(Bg(), " np1 ");
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(*state, (repository::ManagedState{true, true, At("2025-01-05T00:00:00Z"), timeutil::Time{}}));

  // The owner row need not exist.
  auto orphan = store_->ManagedState(Bg(), "gone");
  ASSERT_TRUE(orphan.has_value());
  EXPECT_FALSE(orphan->managed);

  t_.Exec("UPDATE managed_dns_records SET stale_at = 'soon' WHERE id = 'm1'");
  auto bad = store_->ManagedState(Bg(), "np1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse node publication timestamp: "));
}

TEST_F(NodePublicationStoreTest, DeleteLeavesManagedRows) {
  ASSERT_TRUE(store_->Create(Bg(), Publication("np1")).has_value());
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, "
          "value) VALUES ('m1', 'node_publication', 'np1', 'z1', 'r1', 'a.example.com', 'A', '1.1.1.1')");
  ASSERT_TRUE(store_->Delete(Bg(), " np1").has_value());
  ExpectKinded(store_->Delete(Bg(), "np1").error(), "not_found", "node publication not found");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM managed_dns_records"), 1);
}

}  // namespace
}  // namespace repository
