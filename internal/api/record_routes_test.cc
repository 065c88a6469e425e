#include <gtest/gtest.h>

#include <set>
#include <tuple>

#include <gmock/gmock.h>

#include "internal/api/hub_fixture_test.h"
#include "internal/api/managed_records.h"
#include "internal/api/routes_fixture_test.h"
#include "internal/httpclient/httpclient.h"
#include "internal/repository/source_store.h"
#include "internal/source/source.h"
#include "internal/text/text.h"
#include "internal/provider/provider.h"
#include "internal/scheduler/scheduler.h"

namespace api {
namespace {

using routestest::Bg;
using routestest::RoutesTest;
using routestest::Share;

// Source synchronisation as the manual update sees it.
class SyncOnlySources final : public scheduler::Sources {
 public:
  errs::Result<std::vector<scheduler::SourceInfo>> List(const ctx::Context&) override { return {}; }
  errs::Status SyncSource(const ctx::Context&, const std::string& id) override {
    std::lock_guard lock(mu_);
    synced.push_back(id);
    if (fail) return errs::Fail(apperror::New(apperror::kTemporary, "probe failed"));
    return {};
  }
  std::mutex mu_;
  std::vector<std::string> synced;
  bool fail = false;
};

class RecordRoutesTest : public RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    sources_ = std::make_shared<SyncOnlySources>();
    services_.sources = sources_;
    AddProviderRow("p1", "cloudflare");
    AddZoneRow("z1", "p1", "example.com");
    AddWanSourceWithSnapshot();
  }

  std::shared_ptr<fakeprovider::FakeProvider> P1() { return factory_->Fake("p1"); }

  // The source manager behind the source routes (no network use here).
  void UseSourceManager() {
    const auto& db = t_.db();
    auto offline = std::make_shared<httpclient::FuncTransport>(
        [](const ctx::Context&, const httpclient::Request&) -> errs::Result<httpclient::Response> {
          return errs::Fail(errs::New("offline"));
        });
    auto manager = source::NewManager(Share(repository::NewSourceStore(db)), credentials_,
                                      source::NewNodeInventory(node_store_),
                                      Share(repository::NewPublicAddressSnapshotStore(db)),
                                      std::make_shared<httpclient::Client>(offline));
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    services_.source_manager = *manager;
    handler_.reset();
  }

  // A DDNS record made through the route; answers its ID.
  std::string CreateDDNS(std::string name, bool enabled, std::string zone = "z1", std::string type = "A") {
    auto w = Do("POST", "/api/v1/dns/records/ddns",
                nlohmann::json({{"source_id", "wan"},
                                {"zone_id", zone},
                                {"record_name", name},
                                {"record_type", type},
                                {"enabled", enabled}})
                    .dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return JSON(w).value("id", "");
  }

  std::set<std::string> ProviderNames(const std::string& provider = "p1", const std::string& zone = "example.com") {
    std::set<std::string> out;
    for (const auto& r : factory_->Fake(provider)->Records(zone)) out.insert(r.name + "/" + r.type);
    return out;
  }

  std::shared_ptr<SyncOnlySources> sources_;
};

TEST_F(RecordRoutesTest, DDNSCreateListGetUpdate) {
  std::string id = CreateDDNS("home", false);
  auto j = JSON(Do("GET", "/api/v1/dns/records/ddns/" + id));
  EXPECT_EQ(j["record_name"], "home.example.com");
  EXPECT_EQ(j["enabled"], false);
  auto list = JSON(Do("GET", "/api/v1/dns/records/ddns"));
  ASSERT_EQ(list["records"].size(), 1u);

  auto w = Do("PATCH", "/api/v1/dns/records/ddns/" + id, R"({"ttl":120,"record_name":null})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["ttl"], 120);
  EXPECT_EQ(Do("PATCH", "/api/v1/dns/records/ddns/" + id, R"({"record_type":"MX"})").status, 400);
  EXPECT_EQ(Do("GET", "/api/v1/dns/records/ddns/missing").status, 404);
  EXPECT_EQ(Do("POST", "/api/v1/dns/records/ddns", "").status, 400);
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"ddns_record.change:" + id, "ddns_record.change:" + id}));
}

// A name holding a line break or a NUL is refused as it was sent: nothing
// is stored and nothing reaches the provider.
TEST_F(RecordRoutesTest, DDNSNamesWithControlCharactersAreRefused) {
  std::string id = CreateDDNS("home", true);
  const std::string names[] = {std::string("evil\0x", 6), "evil\nx", "evil\u007f", "evil x"};
  for (const std::string& name : names) {
    SCOPED_TRACE(text::Quote(name));
    auto body = nlohmann::json({{"source_id", "wan"}, {"zone_id", "z1"}, {"record_name", name},
                                {"record_type", "A"}, {"enabled", true}});
    for (auto [method, path, sent] :
         {std::tuple{"POST", std::string("/api/v1/dns/records/ddns"), body.dump()},
          std::tuple{"PATCH", "/api/v1/dns/records/ddns/" + id, nlohmann::json({{"record_name", name}}).dump()}}) {
      auto w = Do(method, path, sent);
      ASSERT_EQ(w.status, 400) << method << " " << w.body;
      EXPECT_EQ(ErrorOf(w).first, "VALIDATION_ERROR");
      EXPECT_THAT(ErrorOf(w).second, ::testing::StartsWith("record name must not contain"));
    }
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 1);
  ASSERT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 200);
  EXPECT_EQ(ProviderNames(), (std::set<std::string>{"home.example.com/A"}));
}

TEST_F(RecordRoutesTest, PathsAndMethods) {
  ExpectPathAnswers(
      {
          {"GET", "/api/v1/dns/records/ddns/", 400, ""},
          {"GET", "/api/v1/dns/records/ddns/a/b/c", 400, ""},
          {"GET", "/api/v1/dns/records/ddns//update", 400, ""},
          {"GET", "/api/v1/dns/records/ddns/a/other", 404, ""},
          {"GET", "/api/v1/dns/records/ddns/a/", 404, ""},
          {"GET", "/api/v1/dns/records/ddns/a/update", 405, "POST"},
          {"PUT", "/api/v1/dns/records/ddns/a", 405, "GET, PATCH, DELETE"},
          {"PUT", "/api/v1/dns/records/ddns", 405, "GET, POST"},
          {"GET", "/api/v1/dns/records/nodes/", 404, ""},
          {"GET", "/api/v1/dns/records/nodes/a/b", 404, ""},
          {"PUT", "/api/v1/dns/records/nodes/a", 405, "GET, PATCH, DELETE"},
          {"DELETE", "/api/v1/dns/records/nodes", 405, "GET, POST"},
      },
      "invalid DDNS record path");
}

TEST_F(RecordRoutesTest, MissingServicesAreUnavailable) {
  std::string id = CreateDDNS("home", true);
  services_.sources = nullptr;
  handler_.reset();
  EXPECT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 503);
  services_.ddns = nullptr;
  services_.publications = nullptr;
  handler_.reset();
  for (std::string path : {"/api/v1/dns/records/ddns", "/api/v1/dns/records/ddns/x",
                           "/api/v1/dns/records/nodes", "/api/v1/dns/records/nodes/x"}) {
    EXPECT_EQ(Do("PUT", path).status, 503) << path;
  }
}

TEST_F(RecordRoutesTest, ManualUpdate) {
  std::string off = CreateDDNS("off", false);
  auto w = Do("POST", "/api/v1/dns/records/ddns/" + off + "/update");
  EXPECT_EQ(w.status, 409);
  EXPECT_EQ(ErrorOf(w).second, "DDNS record must be enabled before updating it");
  EXPECT_EQ(Do("POST", "/api/v1/dns/records/ddns/nope/update").status, 404);
  EXPECT_TRUE(sources_->synced.empty());

  std::string id = CreateDDNS("home", true);
  w = Do("POST", "/api/v1/dns/records/ddns/" + id + "/update");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["status"], "succeeded");
  EXPECT_EQ(j["created_count"], 1);
  EXPECT_EQ(sources_->synced, std::vector<std::string>{"wan"});
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  auto actions = AuditActions();
  EXPECT_EQ(actions.back(), "ddns_record.change:" + id);

  // A run that failed answers with the run's error, of its kind, and the
  // failure's cause; a refusal of kind conflict is a 409.
  std::string other = CreateDDNS("other", true);
  struct Failure {
    std::string_view kind;
    int status;
    std::string code;
  };
  const Failure failures[] = {{apperror::kPermanentProvider, 502, "PROVIDER_ERROR"},
                              {apperror::kConflict, 409, "CONFLICT"}};
  for (const auto& f : failures) {
    P1()->FailNext(fakeprovider::Op::kCreate, apperror::New(f.kind, "zone is locked at the provider"));
    w = Do("POST", "/api/v1/dns/records/ddns/" + other + "/update");
    EXPECT_EQ(w.status, f.status) << w.body;
    EXPECT_EQ(ErrorOf(w).first, f.code);
    EXPECT_NE(ErrorOf(w).second.find("zone is locked at the provider"), std::string::npos) << w.body;
  }

  // A failed synchronisation answers its error and runs nothing.
  sources_->fail = true;
  int64_t creates = P1()->CallCount(fakeprovider::Op::kCreate);
  w = Do("POST", "/api/v1/dns/records/ddns/" + other + "/update");
  EXPECT_EQ(w.status, 503);
  EXPECT_EQ(P1()->CallCount(fakeprovider::Op::kCreate), creates);
}

// A change that happened is audited even when its client went away
// meanwhile: the event is written on a context of its own, not on the
// request's, which the server cancelled when the client left.
TEST_F(RecordRoutesTest, AChangeWhoseClientLeftIsAudited) {
  std::string id = CreateDDNS("home", true);
  auto [client, leave] = ctx::WithCancel(Bg());
  leave();
  Request r;
  r.context = client;
  r.request_id = std::string(32, 'b');
  H().server().RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& c) {
    EXPECT_FALSE(c.Done());
    EXPECT_TRUE(c.Deadline().has_value()) << "bounded by a deadline of its own";
    return a.DDNSRecordChange(c, id);
  });
  auto actions = AuditActions();
  ASSERT_FALSE(actions.empty());
  EXPECT_EQ(actions.back(), "ddns_record.change:" + id);
}

// A manual update whose client leaves while the record is created at the
// provider: the run goes on to the end and the change is audited.
TEST_F(RecordRoutesTest, AManualUpdateOutlivesAClientThatLeaves) {
  std::string id = CreateDDNS("home", true);
  auto [client, leave] = ctx::WithCancel(Bg());
  fakeprovider::FakeProvider* fake = P1().get();
  fake->SetLatency(std::chrono::milliseconds(1));
  fake->SetSleeper([fake, leave = leave](const ctx::Context& c, timeutil::Duration) {
    if (fake->CallCount(fakeprovider::Op::kCreate) == 1) leave();
    return c.Err();
  });
  Response w = Do("POST", "/api/v1/dns/records/ddns/" + id + "/update", "", client);
  EXPECT_TRUE(client.Done());
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["status"], "succeeded");
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs WHERE status = 'succeeded'"), 1);
  EXPECT_EQ(AuditActions().back(), "ddns_record.change:" + id);
}

TEST_F(RecordRoutesTest, ManualUpdateBlockedByAConflict) {
  std::string id = CreateDDNS("home", true);
  AddNode("n1", "home", "100.64.0.1", "");
  AddPublication("pub", "n1", "z1", "A");  // wants home.example.com A as well
  auto w = Do("POST", "/api/v1/dns/records/ddns/" + id + "/update");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(ErrorOf(w).second, "DDNS record update is blocked by a DNS conflict");
}

TEST_F(RecordRoutesTest, DeleteRemovesProviderRecordsFirst) {
  std::string id = CreateDDNS("home", true);
  ASSERT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 200);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);

  auto w = Do("DELETE", "/api/v1/dns/records/ddns/" + id);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"status", "deleted"}, {"id", id}}));
  EXPECT_TRUE(ProviderNames().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Do("DELETE", "/api/v1/dns/records/ddns/" + id).status, 404);
}

TEST_F(RecordRoutesTest, FailedCleanUpKeepsTheManagedRowForTheNextRun) {
  std::string id = CreateDDNS("home", true);
  ASSERT_EQ(Do("POST", "/api/v1/dns/records/ddns/" + id + "/update").status, 200);
  P1()->FailNext(fakeprovider::Op::kDelete, fakeprovider::TemporaryError("provider down token=abc123"));

  auto w = Do("DELETE", "/api/v1/dns/records/ddns/" + id);
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["status"], "deleted");
  ASSERT_TRUE(j.contains("cleanup_error"));
  EXPECT_NE(j["cleanup_error"].get<std::string>().find("provider down"), std::string::npos);
  EXPECT_EQ(j["cleanup_error"].get<std::string>().find("abc123"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'ddns_record.change' AND result = 'failed'"), 1);

  auto out = engine_->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.deleted_count, 1);
  EXPECT_TRUE(ProviderNames().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
}

TEST_F(RecordRoutesTest, Publications) {
  AddProviderRow("p2", "cloudflare");
  AddZoneRow("z2", "p2", "example.org");
  AddNode("n1", "alpha", "100.64.0.1", "fd7a::1");
  AddNode("n2", "beta", "100.64.0.2", "");
  auto create = [&](const std::string& node, const std::string& zone, bool enabled) {
    auto w = Do("POST", "/api/v1/dns/records/nodes",
                nlohmann::json({{"node_id", node}, {"zone_id", zone}, {"mode", "automatic"},
                                {"record_type", "auto"}, {"enabled", enabled}})
                    .dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return JSON(w).value("id", "");
  };
  std::string a1 = create("n1", "z1", true);
  std::string a2 = create("n1", "z2", false);
  std::string b1 = create("n2", "z1", true);

  auto ids = [&](const std::string& query) {
    std::set<std::string> out;
    auto list = JSON(Do("GET", "/api/v1/dns/records/nodes" + query));
    for (const auto& v : list["records"]) out.insert(v["id"]);
    return out;
  };
  EXPECT_EQ(ids(""), (std::set<std::string>{a1, a2, b1}));
  EXPECT_EQ(ids("?zone_id=z1"), (std::set<std::string>{a1, b1}));
  EXPECT_EQ(ids("?zone_id=z1&node_id=+n1+"), (std::set<std::string>{a1}));
  EXPECT_EQ(ids("?node_id=&zone_id=z2"), (std::set<std::string>{a2}));

  auto w = Do("PATCH", "/api/v1/dns/records/nodes/" + a1, R"({"record_type":"A"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["record_type"], "A");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/dns/records/nodes/" + a1))["record_type"], "A");

  // Publish, then delete: the provider record goes first.
  auto out = engine_->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(ProviderNames(), (std::set<std::string>{"alpha.example.com/A", "beta.example.com/A"}));
  w = Do("DELETE", "/api/v1/dns/records/nodes/" + a1);
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"status", "deleted"}, {"id", a1}}));
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"beta.example.com/A"});

  P1()->ResetCalls();
  EXPECT_EQ(Do("DELETE", "/api/v1/dns/records/nodes/missing").status, 404);
  EXPECT_EQ(P1()->Calls().size(), 0u);
  auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "node_publication.change:" + a1), 3);
}

TEST_F(RecordRoutesTest, SourceCleanUpRemovesEveryOwnersRecords) {
  AddNode("n1", "alpha", "100.64.0.1", "");
  AddPublication("pub", "n1", "z1", "A");
  std::string id = CreateDDNS("home", true);
  ASSERT_FALSE(engine_->Run(Bg()).err);
  ASSERT_EQ(ProviderNames().size(), 2u);
  ASSERT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 2);

  CleanupReport report = CleanupSourceManagedRecords(H().server(), Bg(), "wan");
  EXPECT_EQ(report.removed, 1);
  EXPECT_EQ(report.left_behind, 0);
  EXPECT_FALSE(report.first_error);
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"alpha.example.com/A"});

  P1()->FailAlways(fakeprovider::Op::kDelete, fakeprovider::TemporaryError());
  report = CleanupSourceManagedRecords(H().server(), Bg(), "ts");
  EXPECT_EQ(report.removed, 0);
  EXPECT_EQ(report.left_behind, 1);
  EXPECT_TRUE(report.first_error);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
}

TEST_F(RecordRoutesTest, DeletingASourceRemovesItsRecordsAtTheProvider) {
  UseSourceManager();
  AddNode("n1", "alpha", "100.64.0.1", "");
  AddPublication("pub", "n1", "z1", "A");
  CreateDDNS("home", true);
  ASSERT_FALSE(engine_->Run(Bg()).err);
  ASSERT_EQ(ProviderNames(), (std::set<std::string>{"alpha.example.com/A", "home.example.com/A"}));

  auto w = Do("DELETE", "/api/v1/sources/ts");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"deleted", true}}));
  EXPECT_EQ(ProviderNames(), std::set<std::string>{"home.example.com/A"});
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 0);

  // A removal that fails: the source still goes, its record's managed row
  // stays and the next run removes the record.
  P1()->FailAlways(fakeprovider::Op::kDelete, fakeprovider::TemporaryError("provider down"));
  w = Do("DELETE", "/api/v1/sources/wan");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["deleted"], true);
  EXPECT_EQ(j["records_left_behind"], 1);
  EXPECT_NE(j["cleanup_error"].get<std::string>().find("provider down"), std::string::npos);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'source.delete' AND result = 'failed'"), 1);

  P1()->FailAlways(fakeprovider::Op::kDelete, errs::Error());
  auto out = engine_->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_TRUE(ProviderNames().empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  EXPECT_EQ(Do("DELETE", "/api/v1/sources/wan").status, 404);
}

// The free-zone guards in front of the bindings of a claimed free zone.
class FreeZoneGuardsTest : public hubtest::HubRoutesTest {
 protected:
  hubtest::InstanceOptions Options() const override { return {.real_adapters = true}; }

  void SetUp() override {
    HubRoutesTest::SetUp();
    api_.AddWanSourceWithSnapshot();
  }
  // Claims prefix with the hub's quota and policy; answers the zone ID.
  std::string Claim(const std::string& prefix, int64_t quota, const std::string& policy) {
    hub_.SetClaimDefaults(quota, policy);
    auto w = api_.Do("POST", "/api/v1/hub/claim", nlohmann::json{{"prefix", prefix}}.dump());
    EXPECT_EQ(w.status, 201) << w.body;
    return api_.JSON(w)["provider"]["created_zone"]["id"];
  }
  Response CreateDDNS(const std::string& zone, const std::string& name, bool enabled) {
    return api_.Do("POST", "/api/v1/dns/records/ddns",
                   nlohmann::json({{"source_id", "wan"},
                                   {"zone_id", zone},
                                   {"record_name", name},
                                   {"record_type", "A"},
                                   {"enabled", enabled}})
                       .dump());
  }
};

TEST_F(FreeZoneGuardsTest, QuotaOfOneRefusesASecondEnabledRecord) {
  std::string zone = Claim("q", 1, "all");
  auto first = CreateDDNS(zone, "a", true);
  ASSERT_EQ(first.status, 201) << first.body;
  std::string first_id = api_.JSON(first)["id"];

  auto refused = CreateDDNS(zone, "b", true);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_EQ(api_.ErrorOf(refused),
            std::make_pair(std::string("CONFLICT"),
                           std::string("已达到免费子域名 q.free.example.test 的解析记录数量上限（1 / 1 条），无法继续添加")));

  // Disabled bindings pass; enabling one runs the guard; the record itself
  // does not count against its own change.
  auto off = CreateDDNS(zone, "b", false);
  ASSERT_EQ(off.status, 201) << off.body;
  std::string off_id = api_.JSON(off)["id"];
  EXPECT_EQ(api_.Do("PATCH", "/api/v1/dns/records/ddns/" + off_id, R"({"enabled":true})").status, 409);
  EXPECT_EQ(api_.Do("PATCH", "/api/v1/dns/records/ddns/" + off_id, R"({"ttl":600})").status, 200);
  EXPECT_EQ(api_.Do("PATCH", "/api/v1/dns/records/ddns/" + first_id, R"({"ttl":600})").status, 200);

  // A run publishes the enabled record at the hub.
  auto out = api_.engine()->Run(Bg());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.created_count, 1);
  auto lease = hub_.LeaseByFQDN("q.free.example.test");
  ASSERT_TRUE(lease.has_value());
  ASSERT_EQ(lease->records.size(), 1u);
  EXPECT_EQ(lease->records[0].label, "a");
  EXPECT_EQ(lease->records[0].value, "203.0.113.7");
}

TEST_F(FreeZoneGuardsTest, PolicyRefusesPublicAddressesInAPrivateZone) {
  std::string zone = Claim("p", 20, "private_tailscale");
  auto w = CreateDDNS(zone, "a", true);
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(api_.ErrorOf(w).second, "免费子域名 p.free.example.test 当前仅允许解析私网或 Tailscale 地址，不支持公网 DDNS");

  // A dual-stack device needs two records of a quota of one.
  std::string small = Claim("s", 1, "all");
  api_.AddNode("n1", "alpha", "100.64.0.1", "fd7a::1");
  auto pub = api_.Do("POST", "/api/v1/dns/records/nodes",
                     nlohmann::json({{"node_id", "n1"}, {"zone_id", small}, {"mode", "automatic"},
                                     {"record_type", "auto"}, {"enabled", true}})
                         .dump());
  EXPECT_EQ(pub.status, 409) << pub.body;
  pub = api_.Do("POST", "/api/v1/dns/records/nodes",
                nlohmann::json({{"node_id", "n1"}, {"zone_id", small}, {"mode", "automatic"},
                                {"record_type", "A"}, {"enabled", true}})
                    .dump());
  EXPECT_EQ(pub.status, 201) << pub.body;
}

}  // namespace
}  // namespace api
