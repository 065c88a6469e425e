#include "internal/api/heartbeat.h"

#include <atomic>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/freezone.h"
#include "internal/api/hub.h"
#include "internal/api/notices.h"
#include "internal/api/settings_attachment.h"
#include "internal/database/database.h"
#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/settings/settings.h"
#include "internal/startup/platform.h"
#include "internal/startup/startup.h"
#include "internal/text/text.h"

namespace api {
namespace detail_heartbeat {

// Taken when the program starts; the heartbeat's uptime counts from it.
const std::chrono::steady_clock::time_point kProcessStart = std::chrono::steady_clock::now();

int64_t CountOf(const Server& s, const ctx::Context& c, std::string_view sql) {
  int64_t n = 0;
  auto row = s.services().database->QueryRow(c, sql, {});
  if (!row.Scan(&n)) return 0;
  return n;
}

std::string RuntimeMode() {
  auto platform = startup::NewSystemPlatform();
  return platform && startup::IsServiceRunning(*platform) ? "service" : "standalone";
}

// The hub's answer to a heartbeat (also the announcements fallback): the
// announcements list and the policy word; nullopt when the body has
// another shape.
struct HubAnswer {
  nlohmann::json announcements = nlohmann::json::array();
  std::string policy;
};

errs::Result<HubAnswer> DecodeAnswer(std::string_view body) {
  auto parsed = jsonx::Parse(body);
  auto invalid = [] { return errs::Fail(errs::New("decode hub heartbeat answer: invalid JSON object")); };
  if (!parsed || !parsed->is_object()) return invalid();
  nlohmann::json& j = *parsed;
  HubAnswer out;
  if (auto it = j.find("announcements"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return invalid();
    // Moved, not copied: the list goes to the console as the hub sent it.
    out.announcements = std::move(*it);
  }
  if (auto it = j.find("policy"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) return invalid();
    if (auto p = it->find("target_ip_policy"); p != it->end() && !p->is_null()) {
      if (!p->is_string()) return invalid();
      out.policy = p->get<std::string>();
    }
  }
  return out;
}

void BackgroundHeartbeat(const Server& s, const ctx::Context& task_ctx,
                         std::shared_ptr<settings::Manager> manager,
                         std::shared_ptr<const env::Env> lookup) {
  auto [c, cancel] = ctx::WithTimeout(task_ctx, kHeartbeatTimeout);
  if (!manager) {
    Request r;
    r.context = c;
    auto resolved = ResolveSettingsManager(s, r);
    if (resolved) manager = resolved->manager;
  }
  if (!manager) return cancel();
  auto prefs = manager->Get();
  if (!prefs.telemetry_enabled) return cancel();
  std::string endpoint = ResolveEffectiveHubEndpointWithFallback(s, c, prefs.hub_endpoint, lookup.get());
  if (endpoint.empty()) return cancel();
  if (auto sent = SendTelemetryHeartbeat(s, c, *manager, endpoint, ""); !sent) {
    s.logger().Debug("background hub telemetry heartbeat failed",
                     {{"endpoint", endpoint}, {"error", sent.error()}});
  }
  cancel();
}

// --- the announcements route ---

void Announcements(const Server& s, Request& r, Response& w) {
  nlohmann::ordered_json out;
  out["announcements"] = nlohmann::json::array();
  out["notices"] = nlohmann::ordered_json::array();
  for (const auto& notice : LoadSystemNotices(s, r.context)) out["notices"].push_back(notice);
  auto finish = [&] {
    out["policy"]["target_ip_policy"] = LoadCachedHubTargetIPPolicy(s, r.context);
    s.WriteJSON(r, w, 200, out);
  };

  auto resolved = ResolveSettingsManager(s, r);
  if (!resolved || !resolved->manager) return finish();
  settings::Manager& manager = *resolved->manager;
  auto prefs = manager.Get();
  std::string endpoint =
      ResolveEffectiveHubEndpointWithFallback(s, r.context, prefs.hub_endpoint, resolved->lookup.get());
  if (endpoint.empty()) return finish();

  if (prefs.telemetry_enabled) {
    auto sent = SendTelemetryHeartbeat(s, r.context, manager, endpoint, Server::QueryValue(r, "locale"));
    if (sent) {
      if (const auto& attachment = s.services().runtime_settings) {
        attachment->SetLastHeartbeatAt(std::chrono::system_clock::now());
      }
      out["announcements"] = std::move(*sent);
      return finish();
    }
    s.logger().Warn("hub telemetry heartbeat failed, falling back to announcements endpoint",
                    {{"endpoint", endpoint}, {"error", sent.error()}});
  }

  httpclient::Request req;
  req.url = fmt::format("{}/v1/client/announcements?os={}&version={}", endpoint,
                        httpclient::QueryEscape(kHeartbeatOS),
                        httpclient::QueryEscape(s.services().version));
  auto res = ExchangeWithHub(manager.OutboundClient(), r.context, std::move(req));
  if (!res) {
    const auto* transport = errs::As<httpclient::TransportError>(res.error());
    if (transport == nullptr || transport->kind() != httpclient::FailureKind::kInvalidRequest) {
      s.logger().Warn("fetch hub announcements failed", {{"endpoint", endpoint}, {"error", res.error()}});
    }
    return finish();
  }
  if (auto answer = DecodeAnswer(res->body)) {
    if (!answer->policy.empty()) SaveCachedHubTargetIPPolicy(s, r.context, answer->policy);
    out["announcements"] = std::move(answer->announcements);
  }
  finish();
}

}  // namespace detail_heartbeat

namespace dhb = detail_heartbeat;

struct HeartbeatTasks::Task {
  std::thread thread;
  std::atomic<bool> done{false};
};

HeartbeatTasks::HeartbeatTasks() {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  ctx_ = c;
  cancel_ = cancel;
}

HeartbeatTasks::~HeartbeatTasks() { Stop(); }

bool HeartbeatTasks::Start(std::function<void(const ctx::Context&)> body) {
  std::lock_guard lock(mu_);
  if (stopped_) return false;
  ReapLocked();
  auto task = std::make_unique<Task>();
  Task* raw = task.get();
  task->thread = std::thread([c = ctx_, body = std::move(body), raw] {
    body(c);
    raw->done.store(true);
  });
  tasks_.push_back(std::move(task));
  return true;
}

void HeartbeatTasks::Stop() {
  std::list<std::unique_ptr<Task>> tasks;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    tasks.swap(tasks_);
  }
  cancel_();
  for (auto& task : tasks) {
    if (task->thread.joinable()) task->thread.join();
  }
}

size_t HeartbeatTasks::Running() const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (const auto& task : tasks_) n += task->done.load() ? 0 : 1;
  return n;
}

void HeartbeatTasks::ReapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    if ((*it)->done.load()) {
      (*it)->thread.join();
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
}

void TriggerHeartbeatAsync(const Server& s, bool force) {
  const auto& attachment = s.services().runtime_settings;
  if (!attachment || !s.services().hub) return;
  if (!attachment->BeginHeartbeat(std::chrono::system_clock::now(), kHeartbeatMinGap, force)) return;
  std::shared_ptr<settings::Manager> manager = attachment->manager();
  std::shared_ptr<const env::Env> lookup = attachment->lookup();
  if (!lookup) lookup = std::make_shared<env::OsEnv>();
  // The task reads the server, which the handler keeps until it has
  // stopped every heartbeat task.
  const Server* server = &s;
  s.services().hub->heartbeats().Start([server, manager, lookup](const ctx::Context& c) {
    dhb::BackgroundHeartbeat(*server, c, manager, lookup);
  });
}

nlohmann::ordered_json BuildPrivacySafeHeartbeat(const Server& s, const ctx::Context& c,
                                                 settings::Manager& manager, std::string_view locale) {
  int64_t zones = 0, nodes = 0, ddns = 0;
  std::string last_status;
  std::set<std::string> types;
  if (const auto& db = s.services().database) {
    zones = dhb::CountOf(s, c, "SELECT COUNT(*) FROM dns_zones");
    nodes = dhb::CountOf(s, c, "SELECT COUNT(*) FROM nodes WHERE active = 1");
    ddns = dhb::CountOf(s, c, "SELECT COUNT(*) FROM ddns_records WHERE retired_at IS NULL");
    auto row = db->QueryRow(c, "SELECT status FROM reconcile_runs ORDER BY started_at DESC LIMIT 1", {});
    if (!row.Scan(&last_status)) last_status.clear();
    if (auto rows = db->Query(c, "SELECT DISTINCT type FROM dns_providers WHERE enabled = 1", {})) {
      while (rows->Next()) {
        std::string type;
        if (rows->Scan(&type)) types.insert(std::move(type));
      }
    }
  }
  auto install_id = manager.InstallID(c);
  nlohmann::ordered_json body;
  body["install_id"] = install_id ? *install_id : std::string();
  body["app_version"] = s.services().version;
  body["os"] = kHeartbeatOS;
  body["arch"] = kHeartbeatArch;
  body["runtime_mode"] = dhb::RuntimeMode();
  body["locale"] = std::string(text::TrimSpace(locale));
  body["uptime_sec"] = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - dhb::kProcessStart)
                           .count();
  auto& stats = body["stats"];
  stats["zone_count"] = zones;
  stats["node_count"] = nodes;
  stats["ddns_count"] = ddns;
  stats["provider_types"] = nlohmann::ordered_json::array();
  for (const auto& type : types) stats["provider_types"].push_back(type);
  stats["free_subdomain_used"] = types.contains(std::string(kFreeProviderType));
  stats["last_sync_status"] = last_status;
  return body;
}

errs::Result<nlohmann::json> SendTelemetryHeartbeat(const Server& s, const ctx::Context& c,
                                                    settings::Manager& manager,
                                                    std::string_view endpoint,
                                                    std::string_view locale) {
  httpclient::Request req;
  req.method = "POST";
  req.url = std::string(endpoint) + "/v1/client/heartbeat";
  req.headers.Set("Content-Type", "application/json");
  try {
    req.body = BuildPrivacySafeHeartbeat(s, c, manager, locale).dump();
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(std::string("encode heartbeat: ") + e.what()));
  }
  auto [deadline_ctx, cancel] = ctx::WithTimeout(c, kHeartbeatTimeout);
  auto res = ExchangeWithHub(manager.OutboundClient(), deadline_ctx, std::move(req));
  cancel();
  if (!res) return errs::Fail(res.error());
  if (res->status != 200) {
    return errs::Fail(
        errs::New(fmt::format("HTTP {}: {}", res->status, ExtractHubErrorMessage(res->body, res->status))));
  }
  auto answer = dhb::DecodeAnswer(res->body);
  if (!answer) return errs::Fail(answer.error());
  if (!answer->policy.empty()) SaveCachedHubTargetIPPolicy(s, c, answer->policy);
  return std::move(answer->announcements);
}

void RunHubHeartbeatLoop(const Server& s, const ctx::Context& c) {
  if (c.SleepFor(kHeartbeatStartDelay)) return;
  TriggerHeartbeatAsync(s, true);
  while (!c.SleepFor(kHeartbeatInterval)) TriggerHeartbeatAsync(s, false);
}

void StartHubHeartbeatLoop(const ctx::Context& c, Handler& handler) {
  RunHubHeartbeatLoop(handler.server(), c);
}

void StopHubHeartbeats(Handler& handler) {
  const auto& hub = handler.server().services().hub;
  if (!hub) return;
  hub->BindServer(nullptr);
  hub->heartbeats().Stop();
}

void RegisterAnnouncementRoutes(Router& router) {
  router.HandleGetOnly("/api/v1/hub/announcements", dhb::Announcements);
}

}  // namespace api
