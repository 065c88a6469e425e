// The local JSON API: one handler over every service of the backend, with
// its route table and the layers every request passes (security headers,
// access log, request ID, web security gate).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/errs/errs.h"
#include "internal/httpserver/httpserver.h"
#include "internal/ident/ident.h"
#include "internal/jsonx/jsonx.h"
#include "internal/logging/logging.h"
#include "internal/timeutil/timeutil.h"

namespace database {
class DB;
}
namespace audit {
class AuditStore;
class Recorder;
}
namespace reconcile {
class Engine;
}
namespace scheduler {
class Sources;
}
namespace credential {
class Store;
}
namespace repository {
class ManagedRecordStore;
class NodeStore;
}
namespace provider::service {
class Manager;
}
namespace dnszone::service {
class Manager;
}
namespace nodepublication::service {
class Manager;
}
namespace ddns::service {
class Manager;
}
namespace source {
class Manager;
}
namespace source::wanip {
struct ProberOptions;
}
namespace update {
class UpdateChecker;
}

namespace api {

using httpserver::Request;
using httpserver::Response;

class WebAccessManager;
class HubState;
class SettingsAttachment;

// The largest request body a route reads.
inline constexpr size_t kMaxBodyBytes = 1 << 20;

// The one record (info level) of a request whose client went away.
inline constexpr std::string_view kClientGoneMessage = "API client went away";
// The one record (info level) of a request that its listener ended because
// it was closing (moved, turned off, the program stopping).
inline constexpr std::string_view kServerClosedMessage = "API request ended by server shutdown";

// What the handler is built from. Every service may be absent; routes that
// need an absent one answer 503 "SERVICE_UNAVAILABLE".
struct Services {
  logging::Logger logger;
  logging::Logger access_logger;
  std::shared_ptr<database::DB> database;
  std::string version;
  std::shared_ptr<credential::Store> credentials;
  // The scheduler's next run time; absent, or a zero time, when unknown.
  std::function<std::optional<timeutil::Time>()> next_dns_sync_at;
  std::shared_ptr<audit::Recorder> audit;
  std::shared_ptr<reconcile::Engine> engine;
  // The address sources as the apply route synchronises them.
  std::shared_ptr<scheduler::Sources> sources;
  // Asks for an unforced heartbeat to the hub (runs in the background).
  std::function<void()> trigger_heartbeat;
  std::shared_ptr<audit::AuditStore> audit_store;
  // The update checker behind the update routes.
  std::shared_ptr<update::UpdateChecker> updates;
  // The management services and the stores the record routes read.
  std::shared_ptr<provider::service::Manager> providers;
  std::shared_ptr<dnszone::service::Manager> zones;
  std::shared_ptr<nodepublication::service::Manager> publications;
  std::shared_ptr<ddns::service::Manager> ddns;
  std::shared_ptr<repository::ManagedRecordStore> managed_records;
  std::shared_ptr<repository::NodeStore> nodes;
  // The source manager behind the source routes.
  std::shared_ptr<source::Manager> source_manager;
  // The runtime settings manager and environment lookup the shell attaches
  // (AttachSettings); New makes an empty one when unset.
  std::shared_ptr<SettingsAttachment> runtime_settings;
  // Asks for a forced heartbeat to the hub (runs in the background).
  std::function<void()> trigger_forced_heartbeat;
  // Replacements for the public-address probe's built-in endpoints.
  std::shared_ptr<const source::wanip::ProberOptions> wan_prober_options;
  // The hub client's state (notice lock, built-in hub); New makes one when
  // unset.
  std::shared_ptr<HubState> hub;
  // Source of request IDs; the secure source when unset.
  std::shared_ptr<ident::Random> random;
  // Web access (login sessions, command-line token, remote listener); New
  // makes one over the database when unset.
  std::shared_ptr<WebAccessManager> web_access;
  // The web security gate: an answer refuses the request, nothing passes it
  // on. Unset: the gate of web_access.
  std::function<std::optional<Response>(Request&)> gate;
};

class Server;
using Route = std::function<void(const Server&, Request&, Response&)>;

// The handler state and the operations every route shares. Filled once and
// read concurrently afterwards.
class Server {
 public:
  explicit Server(Services services);

  const Services& services() const { return services_; }
  const logging::Logger& logger() const { return services_.logger; }

  void WriteJSON(Request& r, Response& w, int status, const nlohmann::ordered_json& value) const;
  void WriteJSON(Request& r, Response& w, int status, const nlohmann::json& value) const;
  void WriteError(Request& r, Response& w, int status, std::string_view code,
                  std::string_view message) const;
  // Logs the failure ("API request failed": error level for internal
  // errors, debug otherwise and for a request whose client went away or
  // that its listener ended) and writes the error body of its kind; an
  // internal error of a request its listener ended, caused by the
  // cancellation, is answered as a temporary one (503).
  void WriteApplicationError(Request& r, Response& w, const errs::Error& err) const;
  // Logs an answer to r that could not be written to its connection
  // ("write API response" at error level with request_id and error; the
  // client's going away or the server's closing the connection at info
  // level as such), when there is a logger. The HTTP server writes an answer after its handler
  // returned, so the answer carries this report (on_write_failure): it
  // holds its own copies of the logger and the request's ID and may run
  // after the request and this server are gone. Empty without a logger.
  std::function<void(const errs::Error&)> LogWriteFailure(const Request& r) const;
  // 503 "SERVICE_UNAVAILABLE" "service is not ready".
  void WriteUnavailable(Request& r, Response& w) const;
  void WriteMethodNotAllowed(Request& r, Response& w, std::string_view allow) const;

  // Checks Content-Type (empty or application/json), reads at most 1 MiB
  // and parses one JSON value (nested at most jsonx::kMaxDepth levels).
  // Failures are "validation" errors with the cause "Content-Type must be
  // application/json" or "invalid request body".
  errs::Result<nlohmann::json> DecodeJSON(const Request& r) const;
  // Like DecodeJSON without the Content-Type check; an empty (or blank)
  // body gives nullopt.
  errs::Result<std::optional<nlohmann::json>> DecodeOptionalJSON(const Request& r) const;
  // Reads the decoded body's members with read; a wrong member type is the
  // "invalid request body" error.
  static errs::Status ReadBody(const nlohmann::json& body,
                               const std::function<void(jsonx::Reader&)>& read);

  // The first value of a query parameter (percent-decoded, "+" as a blank);
  // empty when absent.
  static std::string QueryValue(const Request& r, std::string_view name);

  // Whether the database and the credential store are there and the
  // database answers; writes the 503 itself when not.
  bool DatabaseReady(Request& r, Response& w) const;

  // Runs record with the audit recorder when there is one, on a context
  // of its own (ctx::Detached: the change happened, whether or not the
  // request's client is still there). A failure is logged ("record audit
  // event failed") and never changes the answer.
  void RecordAudit(
      const Request& r,
      const std::function<errs::Status(const audit::Recorder&, const ctx::Context&)>& record) const;

 private:
  Services services_;
};

// The exact routes and the subtree routes (prefixes ending in "/").
class Router {
 public:
  void Handle(std::string path, Route route);
  void HandleGetOnly(std::string path, Route route);
  void HandlePostOnly(std::string path, Route route);
  void Serve(const Server& server, Request& r, Response& w) const;

 private:
  std::map<std::string, Route, std::less<>> exact_;
  std::vector<std::pair<std::string, Route>> prefixes_;  // longest first
};

// The API handler: the route table behind the layers.
class Handler {
 public:
  static std::shared_ptr<Handler> New(Services services);
  // Stops the remote web-access listener first.
  ~Handler();
  Response Serve(Request& r) const { return chain_(r); }
  // Registers further routes (used by the parts that own them).
  Router& router() { return *router_; }
  const Server& server() const { return *server_; }
  // The handler as a plain function for the HTTP server.
  httpserver::Handler AsHandler() const;

 private:
  Handler() = default;
  std::shared_ptr<Server> server_;
  std::shared_ptr<Router> router_;
  httpserver::Handler chain_;
};

// The routes of the frame itself: health, readiness, liveness, version.
void RegisterHealthRoutes(Router& router);
// The reconcile and audit routes.
void RegisterReconcileRoutes(Router& router);
// The source, node and local Tailscale client routes.
void RegisterSourceRoutes(Router& router);
// The runtime settings and start-up routes.
void RegisterSettingsRoutes(Router& router);
// The provider routes.
void RegisterProviderRoutes(Router& router);
// The zone and managed-record routes.
void RegisterZoneRoutes(Router& router);
// The DDNS record and node-publication routes.
void RegisterRecordRoutes(Router& router);
// The update status and check routes.
void RegisterUpdateRoutes(Router& router);

}  // namespace api
