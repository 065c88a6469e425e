// The source and node routes: address sources (Tailscale networks and WAN
// sources) with their tests and synchronisations, the node inventory, and
// the state of the local Tailscale client.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/managed_records.h"
#include "internal/api/settings_attachment.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/provider/provider.h"
#include "internal/repository/managed_record_store.h"
#include "internal/repository/node_store.h"
#include "internal/source/source.h"
#include "internal/source/tailscale/local_cli.h"
#include "internal/source/wanip/config.h"
#include "internal/text/text.h"

namespace api {
namespace detail_source_routes {

constexpr std::string_view kSourcesPath = "/api/v1/sources";
constexpr std::string_view kSourcePrefix = "/api/v1/sources/";
constexpr std::string_view kNodesPath = "/api/v1/nodes";
constexpr std::string_view kNodePrefix = "/api/v1/nodes/";

errs::Error Validation(std::string message) { return apperror::New(apperror::kValidation, std::move(message)); }

// A body's WAN configuration member, decoded where it stands in the body.
struct WanConfigMember {
  // Present and not null.
  bool present = false;
  // Absent, null, an empty object or an empty text.
  bool missing = true;
  // The decoded configuration; a failure is a validation error with the
  // decoder's message.
  errs::Result<source::wanip::Config> decoded = source::wanip::Config{};
};

WanConfigMember ReadWanConfig(const nlohmann::json& body) {
  WanConfigMember out;
  const nlohmann::json* config = jsonx::Member(body, "config");
  if (config == nullptr || config->is_null()) return out;
  out.present = true;
  out.missing = (config->is_object() && config->empty()) ||
                (config->is_string() && config->get_ref<const std::string&>().empty());
  auto parsed = source::wanip::ReadConfig(*config);
  if (parsed) {
    out.decoded = std::move(*parsed);
  } else {
    out.decoded = errs::Fail(Validation(parsed.error().Message()));
  }
  return out;
}

struct CreateRequest {
  std::string type;
  std::string name;
  std::string auth_mode;
  std::string tailnet;
  std::string api_key;
  std::string oauth_client_id;
  std::string oauth_client_secret;
  WanConfigMember config;
  bool enabled = false;

  ~CreateRequest() {
    provider::Wipe(api_key);
    provider::Wipe(oauth_client_secret);
  }
};

struct UpdateRequest {
  std::string type;
  std::optional<std::string> name;
  std::optional<std::string> auth_mode;
  std::optional<std::string> tailnet;
  std::optional<std::string> api_key;
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> oauth_client_secret;
  WanConfigMember config;
  std::optional<bool> enabled;

  ~UpdateRequest() {
    if (api_key) provider::Wipe(*api_key);
    if (oauth_client_secret) provider::Wipe(*oauth_client_secret);
  }
};

// Clears every text of a decoded body (at any depth, without recursion)
// and the raw body: a source body may carry an API key or an OAuth secret.
void WipeBody(Request& r, nlohmann::json& body) {
  std::vector<nlohmann::json*> pending = {&body};
  while (!pending.empty()) {
    nlohmann::json* j = pending.back();
    pending.pop_back();
    if (j->is_string()) {
      provider::Wipe(j->get_ref<std::string&>());
    } else if (j->is_structured()) {
      for (auto& item : *j) pending.push_back(&item);
    }
  }
  provider::Wipe(r.body);
}

// Decodes a create or update body into req, then wipes the body's texts.
template <typename Req>
errs::Status DecodeSourceBody(const Server& s, Request& r, Req& req) {
  auto body = s.DecodeJSON(r);
  if (!body) return errs::Fail(body.error());
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    rd.String("type", req.type)
        .String("name", req.name)
        .String("auth_mode", req.auth_mode)
        .String("tailnet", req.tailnet)
        .String("api_key", req.api_key)
        .String("oauth_client_id", req.oauth_client_id)
        .String("oauth_client_secret", req.oauth_client_secret)
        .Bool("enabled", req.enabled);
  });
  if (read) req.config = ReadWanConfig(*body);
  WipeBody(r, *body);
  return read;
}

void WriteView(const Server& s, Request& r, Response& w, int status, const source::SourceView& view) {
  nlohmann::ordered_json j;
  source::to_json(j, view);
  s.WriteJSON(r, w, status, j);
}

void ListSources(const Server& s, Request& r, Response& w) {
  auto views = s.services().source_manager->List(r.context);
  if (!views) return s.WriteApplicationError(r, w, views.error());
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& view : *views) {
    nlohmann::ordered_json j;
    source::to_json(j, view);
    list.push_back(std::move(j));
  }
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"sources", std::move(list)}});
}

void CreateSource(const Server& s, Request& r, Response& w) {
  CreateRequest req;
  if (auto st = DecodeSourceBody(s, r, req); !st) return s.WriteApplicationError(r, w, st.error());
  const auto& manager = *s.services().source_manager;
  std::string type(text::TrimSpace(req.type));
  errs::Result<source::SourceView> view;
  if (type == "wan-ip") {
    if (req.config.missing) {
      return s.WriteApplicationError(r, w, Validation("wan-ip source config is required"));
    }
    if (!req.config.decoded) return s.WriteApplicationError(r, w, req.config.decoded.error());
    view = manager.CreateWanIP(r.context,
                               {.name = req.name, .config = *req.config.decoded, .enabled = req.enabled});
  } else if (type.empty() || type == "tailscale") {
    source::CreateTailscaleInput input{.name = req.name,
                                       .auth_mode = req.auth_mode,
                                       .tailnet = req.tailnet,
                                       .api_key = std::move(req.api_key),
                                       .oauth_client_id = req.oauth_client_id,
                                       .oauth_client_secret = std::move(req.oauth_client_secret),
                                       .enabled = req.enabled};
    view = manager.CreateTailscale(r.context, input);
    provider::Wipe(input.api_key);
    provider::Wipe(input.oauth_client_secret);
  } else {
    return s.WriteApplicationError(r, w, Validation("unsupported source type"));
  }
  if (!view) return s.WriteApplicationError(r, w, view.error());
  s.RecordAudit(r, [&](const audit::Recorder& rec, const ctx::Context& audit_ctx) {
    return rec.SourceCreate(audit_ctx, view->id);
  });
  WriteView(s, r, w, 201, *view);
}

void GetSource(const Server& s, Request& r, Response& w, const std::string& id) {
  auto view = s.services().source_manager->Get(r.context, id);
  if (!view) return s.WriteApplicationError(r, w, view.error());
  WriteView(s, r, w, 200, *view);
}

void UpdateSource(const Server& s, Request& r, Response& w, const std::string& id) {
  UpdateRequest req;
  if (auto st = DecodeSourceBody(s, r, req); !st) return s.WriteApplicationError(r, w, st.error());
  const auto& manager = *s.services().source_manager;
  auto current = manager.Get(r.context, id);
  if (!current) return s.WriteApplicationError(r, w, current.error());
  std::string type(text::TrimSpace(req.type));
  if (!type.empty() && type != current->type) {
    return s.WriteApplicationError(r, w, Validation("source type cannot be changed"));
  }
  errs::Result<source::SourceView> view;
  if (current->type == "wan-ip") {
    source::UpdateWanIPInput input{.name = req.name, .config = std::nullopt, .enabled = req.enabled};
    if (req.config.present) {
      if (!req.config.decoded) return s.WriteApplicationError(r, w, req.config.decoded.error());
      input.config = *req.config.decoded;
    }
    view = manager.UpdateWanIP(r.context, id, input);
  } else if (current->type == "tailscale") {
    source::UpdateTailscaleInput input{.name = req.name,
                                       .auth_mode = req.auth_mode,
                                       .tailnet = req.tailnet,
                                       .api_key = req.api_key,
                                       .oauth_client_id = req.oauth_client_id,
                                       .oauth_client_secret = req.oauth_client_secret,
                                       .enabled = req.enabled};
    view = manager.UpdateTailscale(r.context, id, input);
    if (input.api_key) provider::Wipe(*input.api_key);
    if (input.oauth_client_secret) provider::Wipe(*input.oauth_client_secret);
  } else {
    return s.WriteApplicationError(r, w, apperror::New(apperror::kConflict, "unsupported source type"));
  }
  if (!view) return s.WriteApplicationError(r, w, view.error());
  bool credential_changed = req.api_key.has_value() || req.oauth_client_secret.has_value();
  s.RecordAudit(r, [&](const audit::Recorder& rec, const ctx::Context& audit_ctx) {
    return rec.SourceUpdate(audit_ctx, view->id, credential_changed);
  });
  WriteView(s, r, w, 200, *view);
}

// Deletes the source after removing, owner by owner, the provider records
// of its devices' publications and of its DDNS records, all while no run
// goes (a run either ended before and what it made is removed, or begins
// after and finds no owner). The local rows go even when some of those
// removals fail; the managed rows of the records left behind are put back
// so that the next run removes them, and the answer says how many there
// are. A client gone before the deletion began changes nothing.
void DeleteSource(const Server& s, Request& r, Response& w, const std::string& id) {
  errs::Status deleted;
  auto report = DeleteSourceWithRecords(s, r.context, id, [&](const ctx::Context& c, const CleanupReport& cleanup) {
    deleted = s.services().source_manager->Delete(c, id);
    if (!deleted || !s.services().managed_records) return;
    for (const auto& row : cleanup.kept) {
      if (auto st = s.services().managed_records->Ensure(c, row); !st && s.logger()) {
        s.logger().Error("keep managed record for the next run",
                         {{"request_id", r.request_id}, {"managed_record_id", row.id}, logging::ErrorAttr(st.error())});
      }
    }
  });
  if (!report) return s.WriteApplicationError(r, w, report.error());
  if (!deleted) return s.WriteApplicationError(r, w, deleted.error());
  std::string cleanup_error = ReportCleanupFailure(s, r, "source.delete", "source", id, *report);
  s.RecordAudit(r, [&](const audit::Recorder& rec, const ctx::Context& audit_ctx) {
    return rec.SourceDelete(audit_ctx, id);
  });
  nlohmann::ordered_json answer{{"deleted", true}};
  if (report->left_behind > 0) answer["records_left_behind"] = report->left_behind;
  if (!cleanup_error.empty()) answer["cleanup_error"] = cleanup_error;
  s.WriteJSON(r, w, 200, answer);
}

void SourcesRoute(const Server& s, Request& r, Response& w) {
  if (r.method != "GET" && r.method != "POST") return s.WriteMethodNotAllowed(r, w, "GET, POST");
  if (!s.services().source_manager) return s.WriteUnavailable(r, w);
  if (r.method == "GET") return ListSources(s, r, w);
  CreateSource(s, r, w);
}

void SourceDetailRoute(const Server& s, Request& r, Response& w) {
  std::string_view rest = std::string_view(r.path).substr(kSourcePrefix.size());
  auto segments = text::Split(rest, "/");
  if (rest.empty() || segments.size() > 2 || segments[0].empty()) {
    return s.WriteApplicationError(r, w, Validation("invalid source path"));
  }
  const std::string& id = segments[0];
  if (segments.size() == 2) {
    const std::string& action = segments[1];
    if (action != "test" && action != "sync") {
      return s.WriteError(r, w, 404, "NOT_FOUND", "resource not found");
    }
    if (r.method != "POST") return s.WriteMethodNotAllowed(r, w, "POST");
    const auto& svc = s.services();
    if (!svc.source_manager || (action == "sync" && !svc.nodes)) return s.WriteUnavailable(r, w);
    auto st = action == "test" ? svc.source_manager->TestSource(r.context, id)
                               : svc.source_manager->SyncSource(r.context, id);
    if (!st) return s.WriteApplicationError(r, w, st.error());
    return s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"status", "ok"}});
  }
  if (r.method != "GET" && r.method != "PATCH" && r.method != "DELETE") {
    return s.WriteMethodNotAllowed(r, w, "GET, PATCH, DELETE");
  }
  if (!s.services().source_manager) return s.WriteUnavailable(r, w);
  if (r.method == "GET") return GetSource(s, r, w, id);
  if (r.method == "PATCH") return UpdateSource(s, r, w, id);
  DeleteSource(s, r, w, id);
}

void TailscaleLocalStatus(const Server& s, Request& r, Response& w) {
  source::tailscale::ProbeOptions options;
  if (const auto& attachment = s.services().runtime_settings) options.environment = attachment->lookup();
  nlohmann::ordered_json j;
  source::tailscale::to_json(j, source::tailscale::ProbeLocalCLI(r.context, options));
  s.WriteJSON(r, w, 200, j);
}

// A decimal integer as a query value takes it; the message of a failure
// names the text.
errs::Result<int64_t> ParseQueryInt(const std::string& value) {
  auto fail = [&](std::string_view why) {
    return errs::Fail(Validation(fmt::format("strconv.Atoi: parsing {}: {}", text::Quote(value), why)));
  };
  size_t start = (!value.empty() && (value[0] == '+' || value[0] == '-')) ? 1 : 0;
  if (start == value.size()) return fail("invalid syntax");
  int64_t out = 0;
  bool negative = value[0] == '-';
  for (size_t i = start; i < value.size(); ++i) {
    char c = value[i];
    if (c < '0' || c > '9') return fail("invalid syntax");
    int digit = c - '0';
    if (negative ? out < (INT64_MIN + digit) / 10 : out > (INT64_MAX - digit) / 10) {
      return fail("value out of range");
    }
    out = out * 10 + (negative ? -digit : digit);
  }
  return out;
}

errs::Result<bool> ParseQueryBool(const std::string& value) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (value == t) return true;
  }
  for (auto f : kFalse) {
    if (value == f) return false;
  }
  return errs::Fail(
      Validation(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", text::Quote(value))));
}

void ListNodes(const Server& s, Request& r, Response& w) {
  if (!s.services().nodes) return s.WriteUnavailable(r, w);
  repository::NodeQuery query;
  query.limit = 50;
  query.offset = 0;
  if (std::string v = Server::QueryValue(r, "limit"); !v.empty()) {
    auto n = ParseQueryInt(v);
    if (!n) return s.WriteApplicationError(r, w, n.error());
    query.limit = *n;
  }
  if (std::string v = Server::QueryValue(r, "offset"); !v.empty()) {
    auto n = ParseQueryInt(v);
    if (!n) return s.WriteApplicationError(r, w, n.error());
    query.offset = *n;
  }
  if (query.limit < 1 || query.limit > 100 || query.offset < 0) {
    return s.WriteApplicationError(r, w, Validation("invalid node page"));
  }
  if (std::string v = Server::QueryValue(r, "online"); !v.empty()) {
    auto online = ParseQueryBool(v);
    if (!online) return s.WriteApplicationError(r, w, online.error());
    query.online = *online;
  }
  query.source_id = Server::QueryValue(r, "source_id");
  query.search = Server::QueryValue(r, "search");
  auto page = s.services().nodes->List(r.context, query);
  if (!page) return s.WriteApplicationError(r, w, page.error());
  nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
  for (const auto& node : page->nodes) {
    nlohmann::ordered_json j;
    repository::to_json(j, node);
    nodes.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["nodes"] = std::move(nodes);
  body["total"] = page->total;
  body["limit"] = query.limit;
  body["offset"] = query.offset;
  s.WriteJSON(r, w, 200, body);
}

void NodeDetailRoute(const Server& s, Request& r, Response& w) {
  if (r.method != "GET") return s.WriteMethodNotAllowed(r, w, "GET");
  if (!s.services().nodes) return s.WriteUnavailable(r, w);
  std::string_view id = std::string_view(r.path).substr(kNodePrefix.size());
  if (id.empty() || id.find('/') != std::string_view::npos) {
    return s.WriteApplicationError(r, w, Validation("invalid node ID"));
  }
  auto node = s.services().nodes->Get(r.context, id);
  if (!node) return s.WriteApplicationError(r, w, node.error());
  nlohmann::ordered_json j;
  repository::to_json(j, *node);
  s.WriteJSON(r, w, 200, j);
}

}  // namespace detail_source_routes

void RegisterSourceRoutes(Router& router) {
  namespace d = detail_source_routes;
  router.Handle(std::string(d::kSourcesPath), d::SourcesRoute);
  router.Handle(std::string(d::kSourcePrefix), d::SourceDetailRoute);
  router.HandleGetOnly("/api/v1/system/tailscale-local", d::TailscaleLocalStatus);
  router.HandleGetOnly(std::string(d::kNodesPath), d::ListNodes);
  router.Handle(std::string(d::kNodePrefix), d::NodeDetailRoute);
}

}  // namespace api
