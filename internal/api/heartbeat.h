// The hub heartbeat: while telemetry is on, the backend reports its
// installation identifier, version, platform, run mode and a few counts of
// its configuration to the free-subdomain hub, which answers with
// announcements and its target-IP policy. Heartbeats are sent by a loop
// (2 s after start, then every 300 s), after actions that change what the
// hub should know, and by the announcements route.
//
// Every heartbeat task is a thread owned by the handler's HeartbeatTasks:
// StopHubHeartbeats cancels and joins them all before the database closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/api.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace settings {
class Manager;
}

namespace api {

inline constexpr std::chrono::seconds kHeartbeatStartDelay{2};
inline constexpr std::chrono::seconds kHeartbeatInterval{300};
// Unforced heartbeats start at most once in this time.
inline constexpr std::chrono::seconds kHeartbeatMinGap{60};
// Each heartbeat exchange ends after this time.
inline constexpr std::chrono::seconds kHeartbeatTimeout{10};
// The platform the hub is told about.
inline constexpr std::string_view kHeartbeatOS = "windows";
inline constexpr std::string_view kHeartbeatArch = "amd64";

// Background tasks, each on a thread of its own under a context that Stop
// cancels. Finished threads are joined when the next task starts; Stop
// joins the rest and refuses later tasks.
class HeartbeatTasks {
 public:
  HeartbeatTasks();
  ~HeartbeatTasks();
  HeartbeatTasks(const HeartbeatTasks&) = delete;
  HeartbeatTasks& operator=(const HeartbeatTasks&) = delete;

  // Runs body on a new thread; false once stopped.
  bool Start(std::function<void(const ctx::Context&)> body);
  // Cancels every task and waits for them; later Start calls do nothing.
  void Stop();
  // Tasks started and not yet finished.
  size_t Running() const;

 private:
  struct Task;
  void ReapLocked();

  mutable std::mutex mu_;
  ctx::Context ctx_ = ctx::Context::Background();
  ctx::CancelFunc cancel_;
  bool stopped_ = false;
  std::list<std::unique_ptr<Task>> tasks_;
};

// May start one heartbeat task: without force only when no heartbeat
// started within the last 60 s. Returns at once.
void TriggerHeartbeatAsync(const Server& s, bool force);

// The heartbeat body: identifier, version, platform, run mode, the trimmed
// locale, uptime and counts (no names, addresses or secrets).
nlohmann::ordered_json BuildPrivacySafeHeartbeat(const Server& s, const ctx::Context& c,
                                                 settings::Manager& manager, std::string_view locale);
// Posts a heartbeat to the hub; gives the hub's announcements (a JSON
// array) and stores its policy.
errs::Result<nlohmann::json> SendTelemetryHeartbeat(const Server& s, const ctx::Context& c,
                                                    settings::Manager& manager,
                                                    std::string_view endpoint,
                                                    std::string_view locale);

// Sends the forced start-up heartbeat after 2 s, then an unforced one every
// 300 s, until c ends. Blocks; the backend runs it on a task of its own.
void RunHubHeartbeatLoop(const Server& s, const ctx::Context& c);
void StartHubHeartbeatLoop(const ctx::Context& c, Handler& handler);
// Cancels and joins every heartbeat task of the handler; later triggers
// start nothing.
void StopHubHeartbeats(Handler& handler);

// GET /api/v1/hub/announcements.
void RegisterAnnouncementRoutes(Router& router);

}  // namespace api
