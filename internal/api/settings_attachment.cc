#include "internal/api/settings_attachment.h"

#include "internal/api/api.h"
#include "internal/settings/settings.h"

namespace api {

void SettingsAttachment::Attach(std::shared_ptr<settings::Manager> manager,
                                std::shared_ptr<const env::Env> lookup) {
  std::lock_guard lock(mu_);
  manager_ = std::move(manager);
  lookup_ = std::move(lookup);
}

std::shared_ptr<settings::Manager> SettingsAttachment::manager() const {
  std::lock_guard lock(mu_);
  return manager_;
}

std::shared_ptr<const env::Env> SettingsAttachment::lookup() const {
  std::lock_guard lock(mu_);
  return lookup_;
}

errs::Result<std::shared_ptr<settings::Manager>> SettingsAttachment::ManagerOr(
    const std::function<errs::Result<std::shared_ptr<settings::Manager>>()>& make) {
  // Creation has a lock of its own: Attach and the readers never wait
  // behind a manager being built.
  std::lock_guard creating(create_mu_);
  if (auto attached = manager()) return attached;
  auto made = make();
  if (!made) return errs::Fail(made.error());
  std::lock_guard lock(mu_);
  if (!manager_) manager_ = std::move(*made);
  return manager_;
}

timeutil::Time SettingsAttachment::LastHeartbeatAt() const {
  std::lock_guard lock(heartbeat_mu_);
  return last_heartbeat_at_;
}

void SettingsAttachment::SetLastHeartbeatAt(timeutil::Time at) {
  std::lock_guard lock(heartbeat_mu_);
  last_heartbeat_at_ = at;
}

bool SettingsAttachment::BeginHeartbeat(timeutil::Time now, timeutil::Duration min_gap, bool force) {
  std::lock_guard lock(heartbeat_mu_);
  if (!force && now - last_heartbeat_at_ < min_gap) return false;
  last_heartbeat_at_ = now;
  return true;
}

errs::Result<ResolvedSettings> ResolveSettingsManager(const Server& server,
                                                      const httpserver::Request& r) {
  const auto& attachment = server.services().runtime_settings;
  ResolvedSettings out;
  if (attachment) out.lookup = attachment->lookup();
  if (!out.lookup) out.lookup = std::make_shared<env::OsEnv>();
  if (!attachment) return out;
  if (auto manager = attachment->manager()) {
    out.manager = std::move(manager);
    return out;
  }
  const auto& db = server.services().database;
  if (!db) return out;
  auto manager = attachment->ManagerOr([&]() {
    return settings::NewManager(r.context, db, std::chrono::seconds(settings::kDefaultSyncIntervalSeconds),
                                server.logger());
  });
  if (!manager) return errs::Fail(manager.error());
  out.manager = std::move(*manager);
  return out;
}

void AttachSettings(Handler& handler, std::shared_ptr<settings::Manager> manager,
                    std::shared_ptr<const env::Env> lookup) {
  if (const auto& attachment = handler.server().services().runtime_settings) {
    attachment->Attach(std::move(manager), std::move(lookup));
  }
}

}  // namespace api
