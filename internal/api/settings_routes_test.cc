#include <thread>

#include "internal/api/source_routes_env_test.h"

namespace api::routes_test {
namespace {

using SettingsRoutes = RoutesEnv;

TEST_F(SettingsRoutes, ViewShowsEffectiveHubAndEnvironmentProxy) {
  ASSERT_TRUE(settings_->Update(Bg(), {.hub_endpoint = "https://stored.example/"}));
  auto w = Call("GET", "/api/v1/settings");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = nlohmann::ordered_json::parse(w.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"proxy_mode", "proxy_url", "ddns_bypass_proxy",
                                            "request_timeout_seconds", "sync_interval_seconds",
                                            "hub_endpoint", "telemetry_enabled"}));
  EXPECT_EQ(j["hub_endpoint"], "https://stored.example");

  env_->Set("QUOREL_HUB_URL", " https://env.example/ ");
  env_->Set("HTTPS_PROXY", "http://proxy.example:3128");
  j = Body(Call("GET", "/api/v1/settings"));
  EXPECT_EQ(j["hub_endpoint"], "https://env.example");
  EXPECT_EQ(j["detected_env_proxy"], "http://proxy.example:3128");
}

TEST_F(SettingsRoutes, PatchIsPartialAndForcesHeartbeatForHubOrTelemetry) {
  struct Case {
    std::string body;
    int heartbeats;  // forced heartbeats after the call, counted from 0
  };
  const Case cases[] = {
      {R"({"sync_interval_seconds":120})", 0},
      {R"({"sync_interval_seconds":null,"request_timeout_seconds":20})", 0},
      {R"({"telemetry_enabled":false})", 1},
      {R"({"telemetry_enabled":true})", 1},
      {R"({"hub_endpoint":"https://hub.example/"})", 1},
      {R"({"hub_endpoint":null})", 0},
  };
  for (const auto& c : cases) {
    forced_heartbeats_ = 0;
    auto w = Call("PATCH", "/api/v1/settings", c.body);
    ASSERT_EQ(w.status, 200) << c.body << " " << w.body;
    EXPECT_EQ(forced_heartbeats_, c.heartbeats) << c.body;
  }
  auto p = settings_->Get();
  EXPECT_EQ(p.sync_interval_seconds, 120);  // the null left it
  EXPECT_EQ(p.request_timeout_seconds, 20);
  EXPECT_EQ(p.hub_endpoint, "https://hub.example");
  EXPECT_TRUE(p.telemetry_enabled);

  auto bad = Call("PATCH", "/api/v1/settings", R"({"sync_interval_seconds":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Body(bad)["error"]["code"], "VALIDATION_ERROR");
  auto wrong_type = Call("PATCH", "/api/v1/settings", R"({"telemetry_enabled":"yes"})");
  EXPECT_EQ(wrong_type.status, 400);
  EXPECT_EQ(Cause(wrong_type), "invalid request body");
  EXPECT_EQ(Call("DELETE", "/api/v1/settings").Header("Allow"), "GET, PATCH");
  EXPECT_EQ(settings_->Get().sync_interval_seconds, 120);
}

TEST_F(SettingsRoutes, ProxyPasswordNeverShownAndMaskKeepsIt) {
  auto w = Call("PATCH", "/api/v1/settings",
                R"({"proxy_mode":"custom","proxy_url":"http://user:s3cret@127.0.0.1:3128"})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.body.find("s3cret"), std::string::npos);
  EXPECT_EQ(Body(w)["proxy_url"], "http://user:********@127.0.0.1:3128");
  auto got = Call("GET", "/api/v1/settings");
  EXPECT_EQ(got.body.find("s3cret"), std::string::npos);

  // The masked text sent back (as a settings form does) keeps the password.
  ASSERT_EQ(Call("PATCH", "/api/v1/settings",
                 R"({"proxy_url":"http://user:********@127.0.0.1:3128","request_timeout_seconds":30})")
                .status,
            200);
  EXPECT_EQ(settings_->Get().proxy_url, "http://user:s3cret@127.0.0.1:3128");
  // A new password replaces it.
  ASSERT_EQ(Call("PATCH", "/api/v1/settings", R"({"proxy_url":"http://user:other@127.0.0.1:3128"})").status, 200);
  EXPECT_EQ(settings_->Get().proxy_url, "http://user:other@127.0.0.1:3128");
}

TEST_F(SettingsRoutes, ProxyTest) {
  fakehttp::Server target;
  ASSERT_TRUE(target.Start());
  target.Handle("HEAD", "/", fakehttp::Reply::Text(204, ""));
  auto ok = Call("POST", "/api/v1/settings/test-proxy",
                 R"({"proxy_mode":"direct","target_url":")" + target.URL() + R"(/"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Body(ok)["status_code"], 204);
  EXPECT_TRUE(Body(ok).contains("latency_ms"));
  EXPECT_EQ(target.RequestsFor("HEAD", "/").size(), 1u);

  auto bad = Call("POST", "/api/v1/settings/test-proxy", R"({"proxy_mode":"direct","target_url":"ftp://x"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Cause(bad), "测试目标地址必须是有效的 HTTP/HTTPS URL");
  EXPECT_EQ(Call("POST", "/api/v1/settings/test-proxy").status, 400);  // the body is required
  EXPECT_EQ(Call("GET", "/api/v1/settings/test-proxy").Header("Allow"), "POST");
  target.Stop();
}

TEST_F(SettingsRoutes, ProbeWanIP) {
  auto both = Call("POST", "/api/v1/settings/probe-wan-ip");
  ASSERT_EQ(both.status, 200) << both.body;
  auto j = Body(both);
  EXPECT_EQ(j["ipv4"], "203.0.113.7");
  EXPECT_EQ(j["ipv6"], "2001:db8::7");
  EXPECT_TRUE(j["latency_ms"].is_number_integer());

  auto v6 = Body(Call("POST", "/api/v1/settings/probe-wan-ip", R"({"ipv6":{"enabled":true}})"));
  EXPECT_FALSE(v6.contains("ipv4"));
  EXPECT_EQ(v6["ipv6"], "2001:db8::7");

  // A disabled family list falls back to both families.
  EXPECT_TRUE(Body(Call("POST", "/api/v1/settings/probe-wan-ip", R"({"ipv4":{"enabled":false}})"))
                  .contains("ipv4"));

  auto invalid = Call("POST", "/api/v1/settings/probe-wan-ip", R"({"ipv4":{"enabled":true,"override":true}})");
  EXPECT_EQ(invalid.status, 400) << invalid.body;
  EXPECT_EQ(Call("POST", "/api/v1/settings/probe-wan-ip", R"({"ipv4":3})").status, 400);

  wan_.Handle("GET", "/ip", fakehttp::Reply::Text(500, "down"));
  wan6_.Handle("GET", "/ip", fakehttp::Reply::Text(500, "down"));
  auto failed = Call("POST", "/api/v1/settings/probe-wan-ip");
  EXPECT_EQ(failed.status, 503) << failed.body;
  EXPECT_EQ(Body(failed)["error"]["code"], "TEMPORARY_ERROR");
}

TEST_F(SettingsRoutes, StartupStatusAndRefusedChange) {
  auto w = Call("GET", "/api/v1/system/startup");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = Body(w);
  EXPECT_EQ(j["runtime_role"], "standalone");
  EXPECT_EQ(j["service_state"], "not_installed");
  EXPECT_EQ(j["mode"], "disabled");
  EXPECT_FALSE(j["data_dir"].get<std::string>().empty());
  EXPECT_TRUE(j.contains("supported"));
  EXPECT_TRUE(j.contains("executable_path"));

  for (std::string body : {"", R"({"mode":"service"})", "not json"}) {
    auto put = Call("PUT", "/api/v1/system/startup", body);
    EXPECT_EQ(put.status, 409);
    EXPECT_EQ(Body(put)["error"]["code"], "DESKTOP_REQUIRED");
    EXPECT_EQ(Body(put)["error"]["message"], "请在 Quorel Desktop 桌面客户端窗口中切换开机启动与系统服务模式");
  }
  auto del = Call("DELETE", "/api/v1/system/startup");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.Header("Allow"), "GET, PUT");
}

// Without an attached manager, the first requests build one over the
// database and every later request shares it.
TEST_F(SettingsRoutes, ManagerMadeOnceWithoutAShell) {
  Services services;
  services.database = db_;
  auto h = Handler::New(services);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<settings::Manager>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      Request r;
      auto rs = ResolveSettingsManager(h->server(), r);
      if (rs) seen[i] = rs->manager;
    });
  }
  for (auto& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (const auto& m : seen) EXPECT_EQ(m, seen[0]);

  Request r;
  r.method = "GET";
  r.path = "/api/v1/settings";
  EXPECT_EQ(h->Serve(r).status, 200);

  // Without a database there is no manager.
  auto bare = Handler::New(Services{});
  EXPECT_EQ(bare->Serve(r).status, 503);
  r.method = "POST";
  r.path = "/api/v1/settings/test-proxy";
  EXPECT_EQ(bare->Serve(r).status, 503);
}

TEST(SettingsAttachmentTest, HeartbeatThrottle) {
  SettingsAttachment a;
  timeutil::Time t0 = timeutil::Time{} + std::chrono::hours(500000);
  EXPECT_TRUE(a.BeginHeartbeat(t0, std::chrono::seconds(60), false));
  EXPECT_FALSE(a.BeginHeartbeat(t0 + std::chrono::seconds(59), std::chrono::seconds(60), false));
  EXPECT_TRUE(a.BeginHeartbeat(t0 + std::chrono::seconds(59), std::chrono::seconds(60), true));
  EXPECT_EQ(a.LastHeartbeatAt(), t0 + std::chrono::seconds(59));
  EXPECT_TRUE(a.BeginHeartbeat(t0 + std::chrono::seconds(119), std::chrono::seconds(60), false));
}

}  // namespace
}  // namespace api::routes_test
