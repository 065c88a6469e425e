// The provider routes: accounts with their credentials, connection tests
// and deletion with everything in their zones.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/hub.h"
#include "internal/api/managed_records.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/dnszone/service/service.h"
#include "internal/provider/provider.h"
#include "internal/provider/service/service.h"
#include "internal/text/text.h"

namespace api {
namespace detail_provider_routes {

constexpr std::string_view kPrefix = "/api/v1/providers/";
// Zones created together with a provider account get this default TTL.
constexpr int64_t kCreatedZoneTTL = 300;

// The types POST /api/v1/providers makes with an access ID and a secret.
bool IsCreatableKeySecretType(std::string_view type) {
  static constexpr std::string_view kTypes[] = {"alidns",  "baidu",   "cloudns",      "dnspod",
                                                "godaddy", "huawei",  "porkbun",      "spaceship",
                                                "tencentcloud", "kuzno", "drusel", "gomiri"};
  for (auto t : kTypes) {
    if (t == type) return true;
  }
  return false;
}

// Overwrites the secret member of a decoded body and the raw body.
void WipeSecretBody(Request& r, nlohmann::json& body) {
  if (body.is_object()) {
    for (auto it = body.begin(); it != body.end(); ++it) {
      if (text::EqualFold(it.key(), "api_token") && it->is_string()) {
        provider::Wipe(it->get_ref<std::string&>());
      }
    }
  }
  provider::Wipe(r.body);
}

nlohmann::ordered_json ViewJSON(const provider::service::View& view) {
  nlohmann::ordered_json j;
  provider::service::to_json(j, view);
  return j;
}

void List(const Server& s, Request& r, Response& w) {
  auto list = s.services().providers->List(r.context);
  if (!list) return s.WriteApplicationError(r, w, list.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& v : *list) items.push_back(ViewJSON(v));
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"providers", std::move(items)}});
}

void Create(const Server& s, Request& r, Response& w) {
  const auto& svc = s.services();
  auto body = s.DecodeJSON(r);
  if (!body) {
    provider::Wipe(r.body);
    return s.WriteApplicationError(r, w, body.error());
  }
  std::string name, type, access_id, token, domain, record_prefix;
  bool enabled = false;
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    rd.String("name", name)
        .String("type", type)
        .String("id", access_id)
        .String("api_token", token)
        .String("domain", domain)
        .String("record_prefix", record_prefix)
        .Bool("enabled", enabled);
  });
  WipeSecretBody(r, *body);
  if (!read) {
    provider::Wipe(token);
    return s.WriteApplicationError(r, w, read.error());
  }

  errs::Result<provider::service::View> created = errs::Fail(
      apperror::New(apperror::kValidation, "unsupported DNS provider type"));
  if (type == "cloudflare") {
    provider::service::CreateCloudflareInput in;
    in.name = name;
    in.api_token = std::move(token);
    in.enabled = enabled;
    created = svc.providers->CreateCloudflare(r.context, in);
    provider::Wipe(in.api_token);
  } else if (IsCreatableKeySecretType(type)) {
    provider::service::CreateKeySecretInput in;
    in.name = name;
    in.type = type;
    in.id = access_id;
    in.secret = std::move(token);
    in.domain = domain;
    in.record_prefix = record_prefix;
    in.enabled = enabled;
    created = svc.providers->CreateKeySecret(r.context, in);
    provider::Wipe(in.secret);
  }
  provider::Wipe(token);
  if (!created) return s.WriteApplicationError(r, w, created.error());
  provider::service::View view = std::move(*created);

  std::string zone_name(text::TrimSpace(domain));
  if (!zone_name.empty() && !view.created_zone && svc.zones) {
    dnszone::service::CreateInput zin;
    zin.provider_id = view.id;
    zin.name = zone_name;
    zin.record_prefix = std::string(text::TrimSpace(record_prefix));
    zin.default_ttl = kCreatedZoneTTL;
    zin.enabled = true;
    auto zone = svc.zones->Create(r.context, zin);
    if (!zone) {
      // The account goes again so that no half-made provider stays behind,
      // also when the client left meanwhile.
      auto [undo, done] = ctx::Detached(r.context);
      (void)svc.providers->DeleteCascade(undo, view.id);
      return s.WriteApplicationError(r, w, zone.error());
    }
    view.created_zone = std::move(*zone);
  }
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return a.ProviderCreate(audit_ctx, view.id);
  });
  if (view.created_zone) {
    s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
      return a.ZoneChange(audit_ctx, view.created_zone->id);
    });
  }
  s.WriteJSON(r, w, 201, ViewJSON(view));
}

void Get(const Server& s, Request& r, Response& w, const std::string& id) {
  auto view = s.services().providers->Get(r.context, id);
  if (!view) return s.WriteApplicationError(r, w, view.error());
  s.WriteJSON(r, w, 200, ViewJSON(*view));
}

void Update(const Server& s, Request& r, Response& w, const std::string& id) {
  auto body = s.DecodeJSON(r);
  if (!body) {
    provider::Wipe(r.body);
    return s.WriteApplicationError(r, w, body.error());
  }
  std::optional<std::string> name, access_id, token;
  std::optional<bool> enabled;
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    rd.String("name", name).String("id", access_id).String("api_token", token).Bool("enabled", enabled);
  });
  WipeSecretBody(r, *body);
  auto wipe_token = [&] {
    if (token) provider::Wipe(*token);
  };
  if (!read) {
    wipe_token();
    return s.WriteApplicationError(r, w, read.error());
  }
  if (access_id) {
    // A free subdomain's access ID is the hub its lease token goes to.
    if (auto current = s.services().providers->Get(r.context, id);
        current && current->type == kFreeProviderType) {
      if (auto st = CheckSuppliedHubEndpoint(TrimHubEndpoint(*access_id)); !st) {
        wipe_token();
        return s.WriteApplicationError(r, w, apperror::New(apperror::kValidation, st.error()));
      }
    }
  }
  bool credential_changed = access_id.has_value() || token.has_value();
  auto view = s.services().providers->Update(r.context, id, name, access_id, token, enabled);
  wipe_token();
  if (!view) return s.WriteApplicationError(r, w, view.error());
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return a.ProviderUpdate(audit_ctx, id, credential_changed);
  });
  s.WriteJSON(r, w, 200, ViewJSON(*view));
}

void Delete(const Server& s, Request& r, Response& w, const std::string& id) {
  // Under the engine lock, as a zone's delete.
  auto st = WhileNoRunGoes(s, r.context,
                           [&](const ctx::Context& c) { return s.services().providers->DeleteCascade(c, id); });
  if (!st) return s.WriteApplicationError(r, w, st.error());
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return a.ProviderDelete(audit_ctx, id);
  });
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"deleted", true}});
}

void Test(const Server& s, Request& r, Response& w, const std::string& id) {
  auto st = s.services().providers->Test(r.context, id);
  if (!st) return s.WriteApplicationError(r, w, st.error());
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"status", "ok"}});
}

void DeletePreview(const Server& s, Request& r, Response& w, const std::string& id) {
  auto plan = s.services().providers->DeletePreview(r.context, id);
  if (!plan) return s.WriteApplicationError(r, w, plan.error());
  nlohmann::ordered_json j;
  repository::to_json(j, *plan);
  s.WriteJSON(r, w, 200, j);
}

void Collection(const Server& s, Request& r, Response& w) {
  if (!s.services().providers) return s.WriteUnavailable(r, w);
  if (r.method == "GET") return List(s, r, w);
  if (r.method == "POST") return Create(s, r, w);
  s.WriteMethodNotAllowed(r, w, "GET, POST");
}

void Detail(const Server& s, Request& r, Response& w) {
  if (!s.services().providers) return s.WriteUnavailable(r, w);
  std::vector<std::string> parts = text::Split(std::string_view(r.path).substr(kPrefix.size()), "/");
  if (r.path.size() == kPrefix.size() || parts.size() > 2 || parts[0].empty()) {
    return s.WriteApplicationError(r, w,
                                   apperror::New(apperror::kValidation, "invalid provider path"));
  }
  const std::string& id = parts[0];
  if (parts.size() == 1) {
    if (r.method == "GET") return Get(s, r, w, id);
    if (r.method == "PATCH") return Update(s, r, w, id);
    if (r.method == "DELETE") return Delete(s, r, w, id);
    return s.WriteMethodNotAllowed(r, w, "GET, PATCH, DELETE");
  }
  if (parts[1] == "test") {
    if (r.method != "POST") return s.WriteMethodNotAllowed(r, w, "POST");
    return Test(s, r, w, id);
  }
  if (parts[1] == "delete-preview") {
    if (r.method != "GET") return s.WriteMethodNotAllowed(r, w, "GET");
    return DeletePreview(s, r, w, id);
  }
  s.WriteError(r, w, 404, "NOT_FOUND", "resource not found");
}

}  // namespace detail_provider_routes

void RegisterProviderRoutes(Router& router) {
  router.Handle("/api/v1/providers", detail_provider_routes::Collection);
  router.Handle(std::string(detail_provider_routes::kPrefix), detail_provider_routes::Detail);
}

}  // namespace api
