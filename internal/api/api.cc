#include "internal/api/api.h"

#include <nlohmann/json.hpp>

#include "internal/api/heartbeat.h"
#include "internal/api/hub.h"
#include "internal/api/notices.h"
#include "internal/api/response/response.h"
#include "internal/api/serving.h"
#include "internal/api/settings_attachment.h"
#include "internal/api/webaccess.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/database/database.h"
#include "internal/text/text.h"

namespace api {
namespace detail_api {

// Whether a Content-Type header names JSON: the media type must parse and
// be application/json in any letter case; parameters are allowed.
bool IsJSONMediaType(std::string_view header) {
  auto parts = text::Split(header, ";");
  std::string type = text::AsciiToLower(text::TrimSpace(parts[0]));
  auto token_char = [](char c) {
    return c > 32 && c < 127 && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
  };
  size_t slash = type.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == type.size()) return false;
  for (size_t i = 0; i < type.size(); ++i) {
    if (i != slash && !token_char(type[i])) return false;
  }
  for (size_t i = 1; i < parts.size(); ++i) {
    std::string_view param = text::TrimSpace(parts[i]);
    if (param.empty() && i + 1 == parts.size()) continue;  // trailing ";"
    size_t eq = param.find('=');
    if (eq == std::string_view::npos || eq == 0) return false;
  }
  return type == "application/json";
}

errs::Error InvalidBody() { return apperror::New(apperror::kValidation, "invalid request body"); }

}  // namespace detail_api

Server::Server(Services services) : services_(std::move(services)) {}

void Server::WriteJSON(Request&, Response& w, int status,
                       const nlohmann::ordered_json& value) const {
  response::WriteJSON(w, status, value);
}

void Server::WriteJSON(Request&, Response& w, int status, const nlohmann::json& value) const {
  response::WriteJSON(w, status, value);
}

void Server::WriteError(Request& r, Response& w, int status, std::string_view code,
                        std::string_view message) const {
  response::WriteError(w, status, code, message, r.request_id);
}

void Server::WriteApplicationError(Request& r, Response& w, const errs::Error& err) const {
  std::string kind = apperror::KindOf(err);
  // A request its listener ended (closing) failed because it was
  // cancelled: the service is going away, so its client may try again.
  errs::Error answered = err;
  if (kind == apperror::kInternal && r.ServerClosed() && errs::Is(err, ctx::Canceled())) {
    answered = apperror::New(apperror::kTemporary, err);
  }
  if (services_.logger) {
    std::vector<logging::Attr> attrs = {
        {"request_id", r.request_id}, {"error_kind", kind}, {"error", err.Message()}};
    // A request whose client went away, or that its listener ended, is
    // logged once, as such, when it ends (FrameAnswers): what failed with
    // it is not a fault of the server.
    if (kind == apperror::kInternal && !r.ClientGone() && !r.ServerClosed()) {
      services_.logger.Error("API request failed", std::move(attrs));
    } else {
      services_.logger.Debug("API request failed", std::move(attrs));
    }
  }
  response::WriteApplicationErrorWithDetail(w, answered, r.request_id, true);
}

std::function<void(const errs::Error&)> Server::LogWriteFailure(const Request& r) const {
  if (!services_.logger) return nullptr;
  return [logger = services_.logger, request_id = r.request_id](const errs::Error& err) {
    if (errs::Is(err, httpserver::ErrClientGone())) {
      logger.Info(kClientGoneMessage, {{"request_id", request_id}, {"error", err.Message()}});
      return;
    }
    if (errs::Is(err, httpserver::ErrServerClosed())) {
      logger.Info(kServerClosedMessage, {{"request_id", request_id}, {"error", err.Message()}});
      return;
    }
    logger.Error("write API response", {{"request_id", request_id}, {"error", err.Message()}});
  };
}

void Server::WriteUnavailable(Request& r, Response& w) const {
  WriteError(r, w, 503, "SERVICE_UNAVAILABLE", "service is not ready");
}

void Server::WriteMethodNotAllowed(Request& r, Response& w, std::string_view allow) const {
  w.SetHeader("Allow", std::string(allow));
  WriteError(r, w, 405, "METHOD_NOT_ALLOWED", "method not allowed");
}

errs::Result<nlohmann::json> Server::DecodeJSON(const Request& r) const {
  std::string content_type(text::TrimSpace(r.Header("Content-Type")));
  if (!content_type.empty() && !detail_api::IsJSONMediaType(content_type)) {
    return errs::Fail(
        apperror::New(apperror::kValidation, "Content-Type must be application/json"));
  }
  if (r.body.size() > kMaxBodyBytes) return errs::Fail(detail_api::InvalidBody());
  auto j = jsonx::Parse(r.body);
  if (!j) return errs::Fail(detail_api::InvalidBody());
  return std::move(*j);
}

errs::Result<std::optional<nlohmann::json>> Server::DecodeOptionalJSON(const Request& r) const {
  if (r.body.size() > kMaxBodyBytes) return errs::Fail(detail_api::InvalidBody());
  if (text::TrimSpace(r.body).empty()) return std::optional<nlohmann::json>();
  auto j = jsonx::Parse(r.body);
  if (!j) return errs::Fail(detail_api::InvalidBody());
  return std::optional<nlohmann::json>(std::move(*j));
}

errs::Status Server::ReadBody(const nlohmann::json& body,
                              const std::function<void(jsonx::Reader&)>& read) {
  jsonx::Reader reader(body, "request");
  if (!reader) return errs::Fail(detail_api::InvalidBody());
  read(reader);
  if (reader.Err()) return errs::Fail(detail_api::InvalidBody());
  return {};
}

std::string Server::QueryValue(const Request& r, std::string_view name) {
  auto decode = [](std::string_view in) {
    std::string out;
    for (size_t i = 0; i < in.size(); ++i) {
      char ch = in[i];
      if (ch == '+') {
        out += ' ';
      } else if (ch == '%' && i + 2 < in.size() &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 1])) &&
                 std::isxdigit(static_cast<unsigned char>(in[i + 2]))) {
        out += static_cast<char>(std::stoi(std::string(in.substr(i + 1, 2)), nullptr, 16));
        i += 2;
      } else {
        out += ch;
      }
    }
    return out;
  };
  for (const std::string& pair : text::Split(r.raw_query, "&")) {
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key = decode(std::string_view(pair).substr(0, eq));
    if (key != name) continue;
    return eq == std::string::npos ? std::string() : decode(std::string_view(pair).substr(eq + 1));
  }
  return "";
}

bool Server::DatabaseReady(Request& r, Response& w) const {
  if (services_.database && services_.credentials &&
      services_.database->Ping(r.context)) {
    return true;
  }
  WriteUnavailable(r, w);
  return false;
}

void Server::RecordAudit(
    const Request& r,
    const std::function<errs::Status(const audit::Recorder&, const ctx::Context&)>& record) const {
  if (!services_.audit) return;
  // The change it records has happened: its event is written even when
  // the client went away meanwhile.
  auto [c, cancel] = ctx::Detached(r.context);
  auto st = record(*services_.audit, c);
  if (!st && services_.logger) {
    services_.logger.Error("record audit event failed",
                           {{"request_id", r.request_id}, {"error", st.error().Message()}});
  }
}

void Router::Handle(std::string path, Route route) {
  if (!path.empty() && path.back() == '/') {
    prefixes_.emplace_back(std::move(path), std::move(route));
    std::stable_sort(prefixes_.begin(), prefixes_.end(),
                     [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    return;
  }
  exact_[std::move(path)] = std::move(route);
}

void Router::HandleGetOnly(std::string path, Route route) {
  Handle(std::move(path), [route = std::move(route)](const Server& s, Request& r, Response& w) {
    if (r.method != "GET") return s.WriteMethodNotAllowed(r, w, "GET");
    route(s, r, w);
  });
}

void Router::HandlePostOnly(std::string path, Route route) {
  Handle(std::move(path), [route = std::move(route)](const Server& s, Request& r, Response& w) {
    if (r.method != "POST") return s.WriteMethodNotAllowed(r, w, "POST");
    route(s, r, w);
  });
}

void Router::Serve(const Server& server, Request& r, Response& w) const {
  if (auto it = exact_.find(r.path); it != exact_.end()) return it->second(server, r, w);
  for (const auto& [prefix, route] : prefixes_) {
    if (r.path.starts_with(prefix)) return route(server, r, w);
  }
  server.WriteError(r, w, 404, "NOT_FOUND", "resource not found");
}

std::shared_ptr<Handler> Handler::New(Services services) {
  auto h = std::shared_ptr<Handler>(new Handler());
  if (!services.random) services.random = std::make_shared<ident::SecureRandom>();
  if (!services.hub) services.hub = std::make_shared<HubState>();
  if (!services.trigger_heartbeat) {
    services.trigger_heartbeat = [hub = services.hub] { hub->TriggerHeartbeat(false); };
  }
  if (!services.trigger_forced_heartbeat) {
    services.trigger_forced_heartbeat = [hub = services.hub] { hub->TriggerHeartbeat(true); };
  }
  if (!services.runtime_settings) services.runtime_settings = std::make_shared<SettingsAttachment>();
  if (!services.web_access) {
    services.web_access = WebAccessManager::New(services.database, services.logger);
  }
  if (!services.gate) services.gate = WebSecurityGate(services.web_access);
  h->server_ = std::make_shared<Server>(std::move(services));
  InstallEngineNoticeHandlers(h->server_);
  h->server_->services().hub->BindServer(h->server_.get());
  h->router_ = std::make_shared<Router>();
  RegisterHealthRoutes(*h->router_);
  RegisterReconcileRoutes(*h->router_);
  RegisterProviderRoutes(*h->router_);
  RegisterZoneRoutes(*h->router_);
  RegisterRecordRoutes(*h->router_);
  RegisterUpdateRoutes(*h->router_);
  RegisterSourceRoutes(*h->router_);
  RegisterSettingsRoutes(*h->router_);
  RegisterHubRoutes(*h->router_);
  RegisterNoticeRoutes(*h->router_);
  RegisterAnnouncementRoutes(*h->router_);
  RegisterWebAccessRoutes(*h->router_);

  std::shared_ptr<const Server> server = h->server_;
  std::shared_ptr<const Router> router = h->router_;
  httpserver::Handler mux = [server, router](Request& r) {
    Response w;
    router->Serve(*server, r, w);
    return w;
  };
  httpserver::Handler gated = [server, mux](Request& r) {
    if (server->services().gate) {
      if (auto refused = server->services().gate(r)) return *refused;
    }
    return mux(r);
  };
  // The random source outlives the chain through the server it belongs to.
  h->chain_ = [server, chain = FrameAnswers(*server, gated)](Request& r) { return chain(r); };
  if (h->server_->services().web_access) {
    h->server_->services().web_access->SetServing(AnswersInline, RefusalAnswers(h));
  }
  return h;
}

Handler::~Handler() {
  // Heartbeat tasks read the server: they end first.
  if (server_) StopHubHeartbeats(*this);
  if (server_ && server_->services().web_access) server_->services().web_access->StopRemoteWebServer();
}

httpserver::Handler Handler::AsHandler() const {
  auto self = this;
  return [self](Request& r) { return self->Serve(r); };
}

void RegisterHealthRoutes(Router& router) {
  router.HandleGetOnly("/api/v1/health", [](const Server& s, Request& r, Response& w) {
    if (!s.DatabaseReady(r, w)) return;
    nlohmann::ordered_json body;
    body["status"] = "ok";
    body["credential_key"] = {{"readable", true}};
    if (s.services().next_dns_sync_at) {
      if (auto next = s.services().next_dns_sync_at(); next && next->time_since_epoch().count() != 0) {
        body["next_dns_sync_at"] = timeutil::FormatRFC3339(*next);
      }
    }
    s.WriteJSON(r, w, 200, body);
  });
  router.HandleGetOnly("/health/ready", [](const Server& s, Request& r, Response& w) {
    if (!s.DatabaseReady(r, w)) return;
    s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"status", "ok"}});
  });
  router.HandleGetOnly("/health/live", [](const Server& s, Request& r, Response& w) {
    s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"status", "ok"}});
  });
  router.HandleGetOnly("/api/v1/version", [](const Server& s, Request& r, Response& w) {
    s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"version", s.services().version}});
  });
}

}  // namespace api
