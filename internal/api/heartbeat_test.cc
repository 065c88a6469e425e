#include "internal/api/heartbeat.h"

#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/freezone.h"
#include "internal/api/hub_fixture_test.h"
#include "internal/api/notices.h"

namespace api {
namespace heartbeat_test {

using hubtest::HubRoutesTest;
using hubtest::InstanceOptions;
using routestest::Bg;

// Instances whose heartbeat triggers are the real ones.
class HeartbeatTest : public HubRoutesTest {
 protected:
  InstanceOptions Options() const override { return {.count_heartbeats = false}; }

  HeartbeatTasks& Tasks() { return api_.H().server().services().hub->heartbeats(); }
  // Waits until every started heartbeat task has ended.
  bool Settled() {
    auto c = ctx::WithTimeout(Bg(), std::chrono::seconds(20));
    while (Tasks().Running() > 0) {
      if (c.first.SleepFor(std::chrono::milliseconds(5))) return false;
    }
    return true;
  }
  void Telemetry(bool on) {
    ASSERT_TRUE(api_.settings_->Update(Bg(), settings::UpdateInput{.telemetry_enabled = on}));
  }
  bool WaitHeartbeats(size_t n) {
    return hub_.WaitForRequests("POST", "/v1/client/heartbeat", n, std::chrono::seconds(20));
  }
};

TEST_F(HeartbeatTest, BodyCarriesCountsAndNoNames) {
  api_.AddProviderRow("cf1", "cloudflare");
  api_.AddProviderRow("cf2", "cloudflare");
  api_.AddProviderRow("ali", "alidns", /*enabled=*/false);
  api_.AddProviderRow("free", "tamrik_free", /*enabled=*/false);
  api_.AddZoneRow("z1", "cf1", "secret-zone.example");
  api_.AddZoneRow("z2", "ali", "other.example");
  api_.AddNode("n1", "laptop", "100.64.0.1", "");
  api_.AddNode("n2", "phone", "100.64.0.2", "");
  api_.Exec("UPDATE nodes SET active = 0 WHERE id = 'n2'");
  api_.Exec("INSERT INTO ddns_records VALUES ('d1', 'ts', 'z1', 'home', 'A', 0, 1, NULL, 't', 't')");
  api_.Exec("INSERT INTO ddns_records VALUES ('d2', 'ts', 'z1', 'old', 'A', 0, 1, 't', 't', 't')");
  api_.Exec("INSERT INTO reconcile_runs (id, started_at, status) VALUES ('r1', '2026-01-02T00:00:00Z', 'partial')");
  api_.Exec("INSERT INTO reconcile_runs (id, started_at, status) VALUES ('r0', '2026-01-01T00:00:00Z', 'failed')");

  auto body = BuildPrivacySafeHeartbeat(api_.H().server(), Bg(), *api_.settings_, "  zh-CN ");
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "app_version", "os", "arch", "runtime_mode", "locale",
                                             "uptime_sec", "stats"}));
  EXPECT_EQ(body["install_id"], *api_.settings_->InstallID(Bg()));
  EXPECT_EQ(body["os"], "windows");
  EXPECT_EQ(body["arch"], "amd64");
  EXPECT_EQ(body["runtime_mode"], "standalone");
  EXPECT_EQ(body["locale"], "zh-CN");
  EXPECT_GE(body["uptime_sec"].get<int64_t>(), 0);
  EXPECT_EQ(body["stats"].dump(),
            R"({"zone_count":2,"node_count":1,"ddns_count":1,"provider_types":["cloudflare"],)"
            R"("free_subdomain_used":false,"last_sync_status":"partial"})");
  for (const char* name : {"secret-zone", "laptop", "100.64.0.1", "home"}) {
    EXPECT_EQ(body.dump().find(name), std::string::npos) << name;
  }
}

TEST_F(HeartbeatTest, UnforcedTriggersAreThrottledForcedOnesAreNot) {
  // Two applies: one heartbeat; a claim within the minute: another.
  for (int i = 0; i < 2; ++i) {
    auto w = api_.Do("POST", "/api/v1/reconcile/apply", "{}");
    ASSERT_EQ(w.status, 200) << w.body;
  }
  ASSERT_TRUE(WaitHeartbeats(1));
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"hb"})");
  ASSERT_EQ(w.status, 201) << w.body;
  ASSERT_TRUE(WaitHeartbeats(2));
  ASSERT_TRUE(Settled());
  auto beats = hub_.Heartbeats();
  ASSERT_EQ(beats.size(), 2u);
  auto last = nlohmann::json::parse(beats[1]);
  EXPECT_EQ(last["stats"]["free_subdomain_used"], true);
  EXPECT_EQ(last["stats"]["provider_types"], nlohmann::json::array({"tamrik_free"}));
  EXPECT_EQ(last["locale"], "");

  // The throttle counts from the start of the last heartbeat.
  auto attachment = api_.H().server().services().runtime_settings;
  attachment->SetLastHeartbeatAt(std::chrono::system_clock::now() - std::chrono::seconds(61));
  TriggerHeartbeatAsync(api_.H().server(), false);
  ASSERT_TRUE(WaitHeartbeats(3));
}

TEST_F(HeartbeatTest, NothingIsSentWhileTelemetryIsOff) {
  Telemetry(false);
  TriggerHeartbeatAsync(api_.H().server(), true);
  ASSERT_TRUE(Settled());
  // Even a refused heartbeat holds back unforced ones.
  Telemetry(true);
  TriggerHeartbeatAsync(api_.H().server(), false);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(hub_.Heartbeats().empty());
  TriggerHeartbeatAsync(api_.H().server(), true);
  ASSERT_TRUE(WaitHeartbeats(1));
}

TEST_F(HeartbeatTest, HubPolicyFromTheHeartbeatIsCached) {
  hub_.SetHubPolicy("private_tailscale");
  TriggerHeartbeatAsync(api_.H().server(), true);
  ASSERT_TRUE(WaitHeartbeats(1));
  ASSERT_TRUE(Settled());
  EXPECT_EQ(LoadCachedHubTargetIPPolicy(api_.H().server(), Bg()), "private_tailscale");
}

TEST_F(HeartbeatTest, AnnouncementsAlwaysAnswer) {
  hub_.SetAnnouncements(R"([{"id":"a1","title":"hello"}])");
  hub_.SetHubPolicy("public");
  ASSERT_TRUE(SaveSystemNotices(api_.H().server(), Bg(),
                                {{.id = "ntc_1", .kind = "reconcile_error", .zone_id = "__global__",
                                  .level = "warning", .title = "t", .message = "m", .created_at = "x"}}));
  auto w = api_.Do("GET", "/api/v1/hub/announcements?locale=+en+");
  ASSERT_EQ(w.status, 200);
  auto j = api_.JSON(w);
  EXPECT_EQ(j["announcements"], nlohmann::json::parse(R"([{"id":"a1","title":"hello"}])"));
  EXPECT_EQ(j["notices"][0]["id"], "ntc_1");
  EXPECT_EQ(j["policy"], (nlohmann::json{{"target_ip_policy", "public"}}));
  auto beats = hub_.Heartbeats();
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(beats[0])["locale"], "en");
  // The answered heartbeat holds back unforced triggers.
  TriggerHeartbeatAsync(api_.H().server(), false);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(hub_.Heartbeats().size(), 1u);

  struct Case {
    std::string name;
    bool telemetry;
    std::optional<fakehttp::Reply> heartbeat, fallback;
    nlohmann::json announcements;
    bool logged_fallback;
  };
  const Case cases[] = {
      {"heartbeat 503", true, fakehttp::Reply::JSON(503, "{}"), std::nullopt,
       nlohmann::json::parse(R"([{"id":"a1","title":"hello"}])"), true},
      {"fallback 404 text", true, fakehttp::Reply::JSON(503, "{}"), fakehttp::Reply::Text(404, "nope"),
       nlohmann::json::array(), true},
      {"telemetry off", false, std::nullopt, std::nullopt, nlohmann::json::parse(R"([{"id":"a1","title":"hello"}])"),
       false},
      {"hub down", false, std::nullopt, fakehttp::Reply::Dropped(), nlohmann::json::array(), false},
  };
  for (const auto& c : cases) {
    Telemetry(c.telemetry);
    hub_.ClearFailures();
    hub_.ClearRequests();
    if (c.heartbeat) hub_.FailAlways("POST", "/v1/client/heartbeat", *c.heartbeat);
    if (c.fallback) hub_.FailAlways("GET", "/v1/client/announcements", *c.fallback);
    auto got = api_.Do("GET", "/api/v1/hub/announcements");
    ASSERT_EQ(got.status, 200) << c.name;
    auto body = api_.JSON(got);
    EXPECT_EQ(body["announcements"], c.announcements) << c.name;
    EXPECT_EQ(body["notices"].size(), 1u) << c.name;
    EXPECT_EQ(hub_.RequestsFor("POST", "/v1/client/heartbeat").size(), c.telemetry ? 1u : 0u) << c.name;
    auto fetched = hub_.RequestsFor("GET", "/v1/client/announcements");
    ASSERT_EQ(fetched.size(), 1u) << c.name;
    EXPECT_EQ(fetched[0].target, "/v1/client/announcements?os=windows&version=" +
                                     api_.H().server().services().version)
        << c.name;
  }
  std::string log = api_.log_->Text();
  EXPECT_NE(log.find("hub telemetry heartbeat failed, falling back to announcements endpoint"), std::string::npos);
  EXPECT_NE(log.find("fetch hub announcements failed"), std::string::npos);

  // No hub at all: an empty list and the local notices.
  api_.lookup_->Unset("QUOREL_HUB_URL");
  auto none = api_.JSON(api_.Do("GET", "/api/v1/hub/announcements"));
  EXPECT_EQ(none["announcements"], nlohmann::json::array());
  EXPECT_EQ(none["notices"].size(), 1u);
}

TEST_F(HeartbeatTest, StoppingEndsAStalledHeartbeatAndLaterTriggersStartNothing) {
  hub_.FailAlways("POST", "/v1/client/heartbeat", fakehttp::Reply::Stalled());
  TriggerHeartbeatAsync(api_.H().server(), true);
  ASSERT_TRUE(WaitHeartbeats(1));
  EXPECT_EQ(Tasks().Running(), 1u);
  auto started = std::chrono::steady_clock::now();
  StopHubHeartbeats(api_.H());
  // Cancelled, not ended by the exchange's own 10-second limit.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(9));
  EXPECT_EQ(Tasks().Running(), 0u);
  TriggerHeartbeatAsync(api_.H().server(), true);
  EXPECT_EQ(Tasks().Running(), 0u);
  api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"late"})");
  EXPECT_EQ(Tasks().Running(), 0u);
  EXPECT_EQ(hub_.RequestsFor("POST", "/v1/client/heartbeat").size(), 1u);
}

TEST_F(HeartbeatTest, LoopSendsTheStartHeartbeatAndEndsWithItsContext) {
  auto [c, cancel] = ctx::WithCancel(Bg());
  std::thread loop([&api = api_, c = c] { StartHubHeartbeatLoop(c, api.H()); });
  ASSERT_TRUE(WaitHeartbeats(1));
  cancel();
  loop.join();
  ASSERT_TRUE(Settled());
  EXPECT_EQ(hub_.Heartbeats().size(), 1u);

  // A loop cancelled before its first send sends nothing.
  hub_.ClearRequests();
  auto [early, stop] = ctx::WithCancel(Bg());
  stop();
  StartHubHeartbeatLoop(early, api_.H());
  EXPECT_EQ(Tasks().Running(), 0u);
  EXPECT_TRUE(hub_.RequestsFor("POST", "/v1/client/heartbeat").empty());
}

}  // namespace heartbeat_test
}  // namespace api
