// The runtime settings routes with their two diagnostics (a proxy test and
// a public-address probe), and the start-up status a browser sees.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/hub.h"
#include "internal/api/settings_attachment.h"
#include "internal/apperror/apperror.h"
#include "internal/config/config.h"
#include "internal/provider/provider.h"
#include "internal/settings/settings.h"
#include "internal/source/wanip/config.h"
#include "internal/source/wanip/prober.h"
#include "internal/startup/startup.h"
#include "internal/text/text.h"

namespace api {
namespace detail_settings_routes {


// The view of the preferences. The hub shown is the one the hub client
// uses: the environment's, else the stored one, else the one stored with a
// free-subdomain provider, else the built-in hub.
nlohmann::ordered_json SettingsView(const Server& s, const ctx::Context& c, const settings::Preferences& p,
                                    const env::Env& lookup) {
  nlohmann::ordered_json j;
  j["proxy_mode"] = p.proxy_mode;
  j["proxy_url"] = settings::MaskProxyPassword(p.proxy_url);
  j["ddns_bypass_proxy"] = p.ddns_bypass_proxy;
  j["request_timeout_seconds"] = p.request_timeout_seconds;
  j["sync_interval_seconds"] = p.sync_interval_seconds;
  j["hub_endpoint"] = ResolveEffectiveHubEndpointWithFallback(s, c, p.hub_endpoint, &lookup);
  j["telemetry_enabled"] = p.telemetry_enabled;
  if (std::string detected = settings::DetectEnvironmentProxy(&lookup); !detected.empty()) {
    j["detected_env_proxy"] = detected;
  }
  return j;
}

// The resolved manager and lookup, or nullopt once an answer (the error,
// or 503 without a manager) was written.
std::optional<ResolvedSettings> NeedManager(const Server& s, Request& r, Response& w) {
  auto resolved = ResolveSettingsManager(s, r);
  if (!resolved) {
    s.WriteApplicationError(r, w, resolved.error());
    return std::nullopt;
  }
  if (!resolved->manager) {
    s.WriteUnavailable(r, w);
    return std::nullopt;
  }
  return std::move(*resolved);
}

void GetSettings(const Server& s, Request& r, Response& w, const ResolvedSettings& rs) {
  s.WriteJSON(r, w, 200, SettingsView(s, r.context, rs.manager->Get(), *rs.lookup));
}

void UpdateSettings(const Server& s, Request& r, Response& w, const ResolvedSettings& rs) {
  auto body = s.DecodeJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  auto input = settings::ReadUpdateInput(*body);
  provider::Wipe(r.body);
  if (!input) {
    return s.WriteApplicationError(r, w, apperror::New(apperror::kValidation, "invalid request body"));
  }
  auto updated = rs.manager->Update(r.context, *input);
  if (input->proxy_url) provider::Wipe(*input->proxy_url);
  if (!updated) return s.WriteApplicationError(r, w, updated.error());
  if ((input->hub_endpoint || input->telemetry_enabled) && s.services().trigger_forced_heartbeat) {
    s.services().trigger_forced_heartbeat();
  }
  s.WriteJSON(r, w, 200, SettingsView(s, r.context, *updated, *rs.lookup));
}

void SettingsRoute(const Server& s, Request& r, Response& w) {
  if (r.method != "GET" && r.method != "PATCH") return s.WriteMethodNotAllowed(r, w, "GET, PATCH");
  auto rs = NeedManager(s, r, w);
  if (!rs) return;
  if (r.method == "GET") return GetSettings(s, r, w, *rs);
  UpdateSettings(s, r, w, *rs);
}

void TestProxy(const Server& s, Request& r, Response& w) {
  auto rs = NeedManager(s, r, w);
  if (!rs) return;
  auto body = s.DecodeJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  std::string mode, proxy_url, target_url;
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    rd.String("proxy_mode", mode).String("proxy_url", proxy_url).String("target_url", target_url);
  });
  provider::Wipe(r.body);
  if (!read) return s.WriteApplicationError(r, w, read.error());
  // A masked password from the view stands for the stored one.
  if (std::string current = rs->manager->Get().proxy_url;
      proxy_url != current && proxy_url == settings::MaskProxyPassword(current)) {
    proxy_url = current;
  }
  auto result = rs->manager->TestProxy(r.context, mode, proxy_url, target_url);
  provider::Wipe(proxy_url);
  if (!result) return s.WriteApplicationError(r, w, result.error());
  nlohmann::ordered_json j;
  settings::to_json(j, *result);
  s.WriteJSON(r, w, 200, j);
}

void ProbeWanIP(const Server& s, Request& r, Response& w) {
  auto rs = ResolveSettingsManager(s, r);
  if (!rs) return s.WriteApplicationError(r, w, rs.error());
  auto body = s.DecodeOptionalJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  source::wanip::Config config;
  if (*body) {
    auto parsed = source::wanip::ReadConfig(**body);
    if (!parsed) {
      return s.WriteApplicationError(r, w, apperror::New(apperror::kValidation, "invalid request body"));
    }
    config = *parsed;
  }
  if (!config.ipv4.enabled && !config.ipv6.enabled) {
    config = source::wanip::Config{};
    config.ipv4.enabled = true;
    config.ipv6.enabled = true;
  }
  std::optional<httpclient::Client> client;
  if (rs->manager) client = rs->manager->WanIPClient();
  source::wanip::ProberOptions options;
  if (s.services().wan_prober_options) options = *s.services().wan_prober_options;
  auto prober = source::wanip::New(std::move(client), config, options);
  if (!prober) {
    return s.WriteApplicationError(r, w, apperror::New(apperror::kValidation, prober.error().Message()));
  }
  auto started = std::chrono::steady_clock::now();
  auto snapshot = prober->Probe(r.context);
  if (!snapshot) {
    return s.WriteApplicationError(r, w, apperror::New(apperror::kTemporary, snapshot.error().Message()));
  }
  nlohmann::ordered_json j;
  j["latency_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - started)
                        .count();
  if (snapshot->ipv4.IsValid()) j["ipv4"] = snapshot->ipv4.String();
  if (snapshot->ipv6.IsValid()) j["ipv6"] = snapshot->ipv6.String();
  s.WriteJSON(r, w, 200, j);
}

void StartupRoute(const Server& s, Request& r, Response& w) {
  if (r.method == "PUT") {
    return s.WriteError(r, w, 409, "DESKTOP_REQUIRED",
                        "请在 Quorel Desktop 桌面客户端窗口中切换开机启动与系统服务模式");
  }
  if (r.method != "GET") return s.WriteMethodNotAllowed(r, w, "GET, PUT");
  std::shared_ptr<const env::Env> lookup;
  if (auto rs = ResolveSettingsManager(s, r)) lookup = rs->lookup;
  if (!lookup) lookup = std::make_shared<env::OsEnv>();
  std::string data_dir = config::ResolveDefaultDataDir(*lookup);
  auto platform = startup::NewSystemPlatform();
  std::string_view role =
      startup::IsServiceRunning(*platform) ? startup::kRoleServiceDaemon : startup::kRoleStandalone;
  nlohmann::ordered_json j;
  startup::to_json(j, startup::Inspect(*platform, role, data_dir));
  s.WriteJSON(r, w, 200, j);
}

}  // namespace detail_settings_routes

void RegisterSettingsRoutes(Router& router) {
  namespace d = detail_settings_routes;
  router.Handle("/api/v1/settings", d::SettingsRoute);
  router.HandlePostOnly("/api/v1/settings/test-proxy", d::TestProxy);
  router.HandlePostOnly("/api/v1/settings/probe-wan-ip", d::ProbeWanIP);
  router.Handle("/api/v1/system/startup", d::StartupRoute);
}

}  // namespace api
