// The settings attachment: the one mutable record the API handler shares
// with the shell. The shell attaches the runtime settings manager and the
// environment lookup right after building the handler; routes reach them
// through ResolveSettingsManager. It also keeps the time of the last hub
// heartbeat under a mutex of its own.
#pragma once

#include <memory>
#include <mutex>

#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpserver/httpserver.h"
#include "internal/timeutil/timeutil.h"

namespace settings {
class Manager;
}

namespace api {

class Handler;
class Server;

class SettingsAttachment {
 public:
  // Stores the manager and the lookup (either may be null).
  void Attach(std::shared_ptr<settings::Manager> manager, std::shared_ptr<const env::Env> lookup);

  std::shared_ptr<settings::Manager> manager() const;
  // The attached lookup, or null when the shell set none.
  std::shared_ptr<const env::Env> lookup() const;

  // The attached manager; without one, the manager that make builds, which
  // is then kept. Creation runs under a lock of its own, so concurrent
  // first callers share one manager while Attach and the readers go on.
  errs::Result<std::shared_ptr<settings::Manager>> ManagerOr(
      const std::function<errs::Result<std::shared_ptr<settings::Manager>>()>& make);

  // The time of the last heartbeat; zero before the first.
  timeutil::Time LastHeartbeatAt() const;
  void SetLastHeartbeatAt(timeutil::Time at);
  // Decides, under the heartbeat mutex, whether a heartbeat may start now:
  // forced ones always, others only when min_gap has passed since the last
  // one. When it may, now becomes the last heartbeat time.
  bool BeginHeartbeat(timeutil::Time now, timeutil::Duration min_gap, bool force);

 private:
  std::mutex create_mu_;  // held while ManagerOr builds a manager
  mutable std::mutex mu_;
  std::shared_ptr<settings::Manager> manager_;
  std::shared_ptr<const env::Env> lookup_;

  mutable std::mutex heartbeat_mu_;
  timeutil::Time last_heartbeat_at_{};
};

// The settings manager and environment lookup a route works with.
struct ResolvedSettings {
  // Null when the API has neither an attached manager nor a database.
  std::shared_ptr<settings::Manager> manager;
  // Never null: the attached lookup, else the process environment.
  std::shared_ptr<const env::Env> lookup;
};

// The attached manager and lookup. Without an attached manager, one is
// built over the API's database (configured interval 300 s) and kept for
// later requests; its failure is returned. Without a database the manager
// is null and there is no error.
errs::Result<ResolvedSettings> ResolveSettingsManager(const Server& server,
                                                      const httpserver::Request& r);

// Gives the handler's attachment the manager and the lookup. The lookup
// must outlive the handler.
void AttachSettings(Handler& handler, std::shared_ptr<settings::Manager> manager,
                    std::shared_ptr<const env::Env> lookup);

}  // namespace api
