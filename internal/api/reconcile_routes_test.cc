#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/routes_fixture_test.h"
#include "internal/audit/audit.h"
#include "internal/database/database.h"

namespace api {
namespace {

class AuditRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("api_audit_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    auto db = database::Open(ctx::Context::Background(), (dir_ / "q.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(database::Migrate(ctx::Context::Background(), db->get()));
    db_ = *db;
    auto store = audit::NewAuditStore(db_);
    ASSERT_TRUE(store);
    store_ = std::make_shared<audit::AuditStore>(*store);
    Services services;
    services.database = db_;
    services.audit_store = store_;
    handler_ = Handler::New(services);
  }
  void TearDown() override {
    handler_.reset();
    store_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Add(const std::string& id, const std::string& action, int second) {
    audit::AuditEvent e;
    e.id = id;
    e.occurred_at = timeutil::Time{} + std::chrono::hours(24 * 365 * 55) + std::chrono::seconds(second);
    e.actor = "local-admin";
    e.action = action;
    e.resource = "zone";
    e.resource_id = "z1";
    e.result = "succeeded";
    ASSERT_TRUE(store_->Record(ctx::Context::Background(), e));
  }

  Response Get(const std::string& query) {
    Request r;
    r.method = "GET";
    r.path = "/api/v1/audit";
    r.raw_query = query;
    return handler_->Serve(r);
  }

  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<audit::AuditStore> store_;
  std::shared_ptr<Handler> handler_;
};

TEST_F(AuditRouteTest, ListsWithDefaultsFiltersAndPaging) {
  Add("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1", "zone.change", 1);
  Add("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa2", "login", 2);
  Add("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3", "zone.change", 3);
  auto w = Get("");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["limit"], 50);
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["events"][0]["id"], "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa3");  // newest first

  j = nlohmann::json::parse(Get("action=zone.change&limit=1&offset=1").body);
  EXPECT_EQ(j["total"], 2);
  ASSERT_EQ(j["events"].size(), 1u);
  EXPECT_EQ(j["events"][0]["id"], "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa1");

  j = nlohmann::json::parse(Get("offset=10&limit=100000").body);
  EXPECT_TRUE(j["events"].is_array());
  EXPECT_TRUE(j["events"].empty());
  EXPECT_EQ(j["total"], 3);
  EXPECT_EQ(j["limit"], 100000);
}

TEST_F(AuditRouteTest, BadQueries) {
  struct Case {
    std::string query;
    std::string cause;
  };
  const Case cases[] = {
      {"limit=0", "validation error: invalid page limit"},
      {"limit=abc", "validation error: invalid page limit"},
      {"offset=-1", "validation error: invalid page offset"},
      {"from=2025-01-31", "validation error: from must be an RFC3339 time"},
      {"to=yesterday", "validation error: to must be an RFC3339 time"},
  };
  for (const auto& c : cases) {
    auto w = Get(c.query);
    EXPECT_EQ(w.status, 400) << c.query;
    auto j = nlohmann::json::parse(w.body);
    EXPECT_EQ(j["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(j["error"]["detail"]["cause"], c.cause) << c.query;
  }
  auto ok = Get("from=2025-01-31T16:00:00.5%2B08:00&to=");
  EXPECT_EQ(ok.status, 200) << ok.body;
}

TEST(AuditRouteMissing, Unavailable) {
  auto h = Handler::New(Services{});
  Request r;
  r.method = "GET";
  r.path = "/api/v1/audit";
  EXPECT_EQ(h->Serve(r).status, 503);
  r.method = "POST";
  auto w = h->Serve(r);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.Header("Allow"), "GET");
}

}  // namespace
}  // namespace api

#include "internal/reconcile/engine.h"
#include "internal/reconcile/reconciletest/reconciletest.h"
#include "internal/scheduler/scheduler.h"

namespace api {
namespace {

class FakeSources final : public scheduler::Sources {
 public:
  std::vector<scheduler::SourceInfo> list;
  std::set<std::string> failing;
  std::vector<std::string> synced;
  errs::Result<std::vector<scheduler::SourceInfo>> List(const ctx::Context&) override {
    return list;
  }
  errs::Status SyncSource(const ctx::Context&, const std::string& id) override {
    synced.push_back(id);
    if (failing.contains(id)) return errs::Fail(errs::New("sync failed"));
    return {};
  }
};

class ReconcileRouteTest : public ::testing::Test {
 protected:
  ReconcileRouteTest() {
    zone_ = h_.AddZone("z1", "example.com");
    h_.Want(zone_, {"node_publication", "n1"}, "host", "100.64.0.1");
    sources_ = std::make_shared<FakeSources>();
    Services services;
    services.engine = h_.engine;
    services.sources = sources_;
    services.trigger_heartbeat = [this] { ++heartbeats_; };
    handler_ = Handler::New(services);
  }

  Response Post(const std::string& path, const std::string& body = "") {
    Request r;
    r.method = "POST";
    r.path = path;
    r.body = body;
    return handler_->Serve(r);
  }

  reconcile::reconciletest::Harness h_;
  dnszone::Zone zone_;
  std::shared_ptr<FakeSources> sources_;
  std::shared_ptr<Handler> handler_;
  int heartbeats_ = 0;
};

TEST_F(ReconcileRouteTest, PreviewShowsPlanWithoutChanging) {
  auto w = Post("/api/v1/reconcile/preview");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  EXPECT_TRUE(j["created_at"].get<std::string>().ends_with("Z"));
  ASSERT_EQ(j["zones"].size(), 1u);
  EXPECT_EQ(j["zones"][0]["plan"]["actions"][0]["action"], "create");
  EXPECT_TRUE(h_.Provider("p1")->Records("example.com").empty());
}

TEST_F(ReconcileRouteTest, ApplyRunsEngineAndSyncsEnabledSources) {
  sources_->list = {{"s1", true}, {"s2", true}, {"off", false}};
  sources_->failing = {"s2"};
  auto w = Post("/api/v1/reconcile/apply", R"({"preview_id":"x","confirm_deletes":false,"sync_sources":true})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["status"], "succeeded");
  EXPECT_EQ(j["created_count"], 1);
  EXPECT_EQ(sources_->synced, (std::vector<std::string>{"s1", "s2"}));
  EXPECT_EQ(heartbeats_, 1);
  EXPECT_EQ(h_.Provider("p1")->Records("example.com").size(), 1u);

  // No body: no synchronisation, one more run.
  sources_->synced.clear();
  w = Post("/api/v1/reconcile/apply");
  EXPECT_EQ(w.status, 200);
  EXPECT_TRUE(sources_->synced.empty());
  EXPECT_EQ(nlohmann::json::parse(w.body)["noop_count"], 1);

  EXPECT_EQ(Post("/api/v1/reconcile/apply", "{bad").status, 400);
  Request get;
  get.method = "GET";
  get.path = "/api/v1/reconcile/apply";
  auto refused = handler_->Serve(get);
  EXPECT_EQ(refused.status, 405);
  EXPECT_EQ(refused.Header("Allow"), "POST");
}

TEST_F(ReconcileRouteTest, FailedRunStillAnswers200) {
  h_.Provider("p1")->FailAlways(fakeprovider::Op::kCreate, errs::New("provider down"));
  auto w = Post("/api/v1/reconcile/apply");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = nlohmann::json::parse(w.body);
  EXPECT_EQ(j["status"], "failed");
  EXPECT_EQ(j["error_count"], 1);
}

TEST(ReconcileRouteMissing, NoEngineIsUnavailable) {
  auto h = Handler::New(Services{});
  Request r;
  r.method = "POST";
  r.path = "/api/v1/reconcile/preview";
  EXPECT_EQ(h->Serve(r).status, 503);
}

}  // namespace
}  // namespace api

namespace api {
namespace {

class ApplyRouteTest : public routestest::RoutesTest {
 protected:
  // Eight enabled DDNS records in the zone "example.com" of provider p1.
  void SetUp() override {
    RoutesTest::SetUp();
    AddProviderRow("p1", "cloudflare");
    AddZoneRow("z1", "p1", "example.com");
    AddWanSourceWithSnapshot();
    for (int i = 0; i < 8; ++i) {
      auto made = ddns_->Create(routestest::Bg(), {.source_id = "wan",
                                                   .zone_id = "z1",
                                                   .record_name = "h" + std::to_string(i),
                                                   .record_type = "A",
                                                   .enabled = true});
      ASSERT_TRUE(made.has_value()) << made.error().Message();
    }
    fake_ = factory_->Fake("p1");
    fake_->SetLatency(std::chrono::milliseconds(1));
  }

  Response Apply(const ctx::Context& client) {
    Request r;
    r.method = "POST";
    r.path = "/api/v1/reconcile/apply";
    r.context = client;
    return H().Serve(r);
  }

  std::shared_ptr<fakeprovider::FakeProvider> fake_;
};

// The server cancels a request's context when its client goes away; here
// that happens while the fourth create is at the provider, which honours
// the context of its calls as a real adapter does.
TEST_F(ApplyRouteTest, ARunOutlivesAClientThatLeavesHalfway) {
  auto [client, leave] = ctx::WithCancel(routestest::Bg());
  fakeprovider::FakeProvider* fake = fake_.get();
  fake_->SetSleeper([fake, leave = leave](const ctx::Context& c, timeutil::Duration) {
    if (fake->CallCount(fakeprovider::Op::kCreate) == 4) leave();
    return c.Err();
  });
  Response w = Apply(client);
  EXPECT_TRUE(client.Done());
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["status"], "succeeded") << w.body;
  EXPECT_EQ(j["created_count"], 8);
  EXPECT_EQ(fake_->Records("example.com").size(), 8u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records WHERE owner_kind = 'ddns_record'"), 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_actions WHERE action = 'create' AND result = 'succeeded'"), 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'dns.create' AND result = 'succeeded'"), 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM audit_events WHERE action = 'reconcile' AND result = 'succeeded'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs WHERE status = 'succeeded' AND created_count = 8"), 1);
}

TEST_F(ApplyRouteTest, AnApplyStillWaitingForTheEngineIsCancelled) {
  std::promise<void> entered;
  std::promise<void> go_on;
  std::shared_future<void> released = go_on.get_future().share();
  bool first = true;
  fake_->SetSleeper([&, released](const ctx::Context& c, timeutil::Duration) {
    if (first) {
      first = false;
      entered.set_value();
      released.wait();
    }
    return c.Err();
  });
  Response running;
  std::thread holder([&] { running = Apply(routestest::Bg()); });
  entered.get_future().wait();
  // Another apply waits for the engine held by the first and its client
  // leaves: it gets no run.
  auto [client, leave] = ctx::WithCancel(routestest::Bg());
  leave();
  Response waiting = Apply(client);
  go_on.set_value();
  holder.join();
  EXPECT_NE(waiting.status, 200) << waiting.body;
  ASSERT_EQ(running.status, 200) << running.body;
  EXPECT_EQ(JSON(running)["created_count"], 8);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM reconcile_runs"), 1);
}

}  // namespace
}  // namespace api
