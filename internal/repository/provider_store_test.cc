#include "internal/repository/provider_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using testing_helpers::Bg;
using testing_helpers::ExpectKinded;
using testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class ProviderStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewProviderStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    t_.AddCredential("cred");
  }

  DNSProvider Provider(std::string id, std::string name) {
    return DNSProvider{std::move(id), std::move(name), "cloudflare", "cred", "{}", true};
  }

  TestDB t_;
  std::optional<ProviderStore> store_;
};

TEST_F(ProviderStoreTest, NilHandleAndNilTransaction) {
  auto nil = NewProviderStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "provider store database must not be nil");

  DNSProvider p = Provider("p1", "one");
  const std::string want = "provider transaction must not be nil";
  EXPECT_EQ(store_->CreateTx(Bg(), nullptr, p).error().Message(), want);
  EXPECT_EQ(store_->GetTx(Bg(), nullptr, "p1").error().Message(), want);
  EXPECT_EQ(store_->UpdateTx(Bg(), nullptr, p).error().Message(), want);
  EXPECT_EQ(store_->DeleteTx(Bg(), nullptr, "p1").error().Message(), want);
  EXPECT_EQ(store_->DeleteProviderCascade(Bg(), nullptr, "p1").error().Message(),
            "provider cascade transaction must not be nil");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM dns_providers"), 0);
}

TEST_F(ProviderStoreTest, ValidationRules) {
  struct Case {
    const char* name;
    DNSProvider provider;
    std::string kind;
    std::string text;
  };
  auto with = [&](auto change) {
    DNSProvider p = Provider("p1", "one");
    change(p);
    return p;
  };
  const Case cases[] = {
      {"no id", with([](DNSProvider& p) { p.id = ""; }), "validation", "provider ID and name are required"},
      {"no name", with([](DNSProvider& p) { p.name = ""; }), "validation", "provider ID and name are required"},
      {"capital type", with([](DNSProvider& p) { p.type = "Cloudflare"; }), "validation",
       "unsupported DNS provider type"},
      {"blank type", with([](DNSProvider& p) { p.type = " cloudflare"; }), "validation",
       "unsupported DNS provider type"},
      {"family name", with([](DNSProvider& p) { p.type = "brontivo"; }), "validation",
       "unsupported DNS provider type"},
      {"array config", with([](DNSProvider& p) { p.config = "[]"; }), "validation",
       "provider config must be a JSON object"},
      {"null config", with([](DNSProvider& p) { p.config = "null"; }), "validation",
       "provider config must be a JSON object"},
      {"number config", with([](DNSProvider& p) { p.config = "1"; }), "validation",
       "provider config must be a JSON object"},
      {"empty config", with([](DNSProvider& p) { p.config = ""; }), "validation",
       "provider config must be a JSON object"},
      {"other member", with([](DNSProvider& p) { p.config = R"({"id":"a","zone":"b"})"; }), "validation",
       "provider config only supports the id field"},
      {"capital ID member", with([](DNSProvider& p) { p.config = R"({"ID":"a"})"; }), "validation",
       "provider config only supports the id field"},
      {"enabled without credential", with([](DNSProvider& p) { p.credential_id = ""; }), "validation",
       "enabled provider requires a credential"},
      {"unknown credential", with([](DNSProvider& p) { p.credential_id = "nope"; }), "not_found",
       "provider credential not found"},
      {"unknown credential disabled",
       with([](DNSProvider& p) {
         p.credential_id = "nope";
         p.enabled = false;
       }),
       "not_found", "provider credential not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = store_->Create(Bg(), c.provider);
    ASSERT_FALSE(st.has_value());
    ExpectKinded(st.error(), c.kind, c.text);
  }
  EXPECT_EQ(t_.Count("SELECT count(*) FROM dns_providers"), 0);
}

TEST_F(ProviderStoreTest, CreateGetListAndConflicts) {
  for (const char* type : {"alidns", "tamrik_free", "gomiri"}) EXPECT_TRUE(IsSupportedProviderType(type));
  EXPECT_EQ(ProviderTypes().size(), 14u);

  DNSProvider zeta = Provider("p1", "Zeta");
  zeta.config = R"( {"id":"access-1"} )";
  ASSERT_TRUE(store_->Create(Bg(), zeta));
  DNSProvider alpha = Provider("p2", "alpha");
  alpha.enabled = false;
  alpha.credential_id = "";
  ASSERT_TRUE(store_->Create(Bg(), alpha));

  auto got = store_->Get(Bg(), "p2");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, alpha);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM dns_providers WHERE id = 'p2' AND credential_id IS NULL"), 1);

  auto list = store_->List(Bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].name, "Zeta");  // byte order: capitals first
  EXPECT_EQ((*list)[1].name, "alpha");
  EXPECT_EQ((*list)[0].config, R"( {"id":"access-1"} )");

  auto missing = store_->Get(Bg(), "nope");
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "DNS provider not found");

  auto same_name = store_->Create(Bg(), Provider("p3", "Zeta"));
  ASSERT_FALSE(same_name.has_value());
  ExpectKinded(same_name.error(), "conflict", "create DNS provider: UNIQUE constraint failed: dns_providers.name");
  auto same_id = store_->Create(Bg(), Provider("p1", "other"));
  ASSERT_FALSE(same_id.has_value());
  EXPECT_EQ(apperror::KindOf(same_id.error()), "conflict");

  DNSProvider numeric = Provider("p4", "numeric");
  numeric.config = R"({"id":5})";
  auto refused = store_->Create(Bg(), numeric);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(apperror::KindOf(refused.error()), "conflict");
  EXPECT_THAT(refused.error().Message(), StartsWith("conflict error: create DNS provider: CHECK constraint failed"));
}

TEST_F(ProviderStoreTest, EmptyListIsNotAnError) {
  auto list = store_->List(Bg());
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->empty());
}

TEST_F(ProviderStoreTest, UpdateKeepsTheType) {
  ASSERT_TRUE(store_->Create(Bg(), Provider("p1", "one")));
  DNSProvider changed = Provider("p1", "renamed");
  changed.type = "dnspod";
  changed.config = R"({"id":"x"})";
  changed.enabled = false;
  changed.credential_id = "";
  ASSERT_TRUE(store_->Update(Bg(), changed));
  auto got = store_->Get(Bg(), "p1");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, "cloudflare");
  EXPECT_EQ(got->name, "renamed");
  EXPECT_EQ(got->config, R"({"id":"x"})");
  EXPECT_FALSE(got->enabled);
  EXPECT_EQ(got->credential_id, "");

  changed.enabled = true;
  auto refused = store_->Update(Bg(), changed);
  ASSERT_FALSE(refused.has_value());
  ExpectKinded(refused.error(), "validation", "enabled provider requires a credential");

  auto missing = store_->Update(Bg(), Provider("nope", "x"));
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "DNS provider not found");
}

TEST_F(ProviderStoreTest, TransactionSeesItsOwnCredentialAndRollsBack) {
  auto st = store_->Transaction(Bg(), [&](database::Tx& tx) -> errs::Status {
    if (auto r = tx.Exec(Bg(), "INSERT INTO credentials VALUES ('new-cred', x'00', 't', 't')"); !r) {
      return std::unexpected(r.error());
    }
    DNSProvider p = Provider("p1", "one");
    p.credential_id = "new-cred";
    if (auto created = store_->CreateTx(Bg(), &tx, p); !created) return created;
    auto got = store_->GetTx(Bg(), &tx, "p1");
    if (!got) return std::unexpected(got.error());
    return std::unexpected(errs::New("stop"));
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "stop");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM dns_providers"), 0);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM credentials WHERE id = 'new-cred'"), 0);
}

TEST_F(ProviderStoreTest, DeleteRefusesProvidersWithZones) {
  ASSERT_TRUE(store_->Create(Bg(), Provider("p1", "one")));
  t_.AddZone("z1", "p1", "example.com");
  t_.AddZone("z2", "p1", "example.net");
  auto st = store_->Transaction(Bg(), [&](database::Tx& tx) { return store_->DeleteTx(Bg(), &tx, "p1"); });
  ASSERT_FALSE(st.has_value());
  ExpectKinded(st.error(), "conflict", "DNS provider is still referenced by 2 DNS zone(s)");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM dns_providers"), 1);

  ASSERT_TRUE(store_->Create(Bg(), Provider("p2", "two")));
  ASSERT_TRUE(store_->Transaction(Bg(), [&](database::Tx& tx) { return store_->DeleteTx(Bg(), &tx, "p2"); }));
  auto missing = store_->Transaction(Bg(), [&](database::Tx& tx) { return store_->DeleteTx(Bg(), &tx, "p2"); });
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "DNS provider not found");
}

TEST_F(ProviderStoreTest, DeletePlanAndCascade) {
  ASSERT_TRUE(store_->Create(Bg(), Provider("p1", "one")));
  ASSERT_TRUE(store_->Create(Bg(), Provider("p2", "two")));
  t_.AddZone("z1", "p1", "example.com");
  t_.AddZone("z2", "p1", "example.net");
  t_.AddZone("z3", "p2", "example.org");
  t_.AddZoneDependents("z1", "1");
  t_.AddZoneDependents("z2", "2");
  t_.AddZoneDependents("z3", "3");
  t_.Exec("UPDATE node_publications SET retired_at = 't' WHERE id = 'np-2'");

  auto plan = store_->DeleteProviderPlan(Bg(), "p1");
  ASSERT_TRUE(plan.has_value()) << plan.error().Message();
  EXPECT_EQ(*plan, (ProviderDeletePlan{2, 2, 2, 2, 2}));
  nlohmann::ordered_json j = *plan;
  EXPECT_EQ(j.dump(),
            R"({"zones":2,"node_publications":2,"ddns_records":2,"managed_records":2,"reconcile_actions":2})");

  auto none = store_->DeleteProviderPlan(Bg(), "nope");
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, ProviderDeletePlan{});
  auto blank = store_->DeleteProviderPlan(Bg(), "  ");
  ASSERT_FALSE(blank.has_value());
  EXPECT_EQ(blank.error().Message(), "provider ID must not be empty");

  ASSERT_TRUE(store_->Transaction(
      Bg(), [&](database::Tx& tx) { return store_->DeleteProviderCascade(Bg(), &tx, "p1"); }));
  EXPECT_EQ(t_.Strings("SELECT id FROM dns_providers"), std::vector<std::string>{"p2"});
  EXPECT_EQ(t_.Strings("SELECT id FROM dns_zones"), std::vector<std::string>{"z3"});
  for (const char* table : {"node_publications", "ddns_records", "managed_dns_records", "reconcile_actions"}) {
    EXPECT_EQ(t_.Count(fmt::format("SELECT count(*) FROM {}", table)), 1) << table;
  }
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs"), 1);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM credentials WHERE id = 'cred'"), 1);

  auto missing = store_->Transaction(
      Bg(), [&](database::Tx& tx) { return store_->DeleteProviderCascade(Bg(), &tx, "p1"); });
  ASSERT_FALSE(missing.has_value());
  ExpectKinded(missing.error(), "not_found", "DNS provider not found");
}

TEST_F(ProviderStoreTest, HandleInsideTheTransactionFailsLoudly) {
  ASSERT_TRUE(store_->Create(Bg(), Provider("p1", "one")));
  auto st = store_->Transaction(Bg(), [&](database::Tx&) -> errs::Status {
    auto got = store_->Get(Bg(), "p1");  // wrong: the handle, not the transaction
    if (!got) return std::unexpected(got.error());
    return {};
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("get DNS provider: database handle used while this thread"));
}

}  // namespace
}  // namespace repository
