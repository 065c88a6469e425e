// The hub routes: the catalogue, claiming a free subdomain, importing one
// by its recovery code, and the lease state of the free zones.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/freezone.h"
#include "internal/api/hub.h"
#include "internal/api/settings_attachment.h"
#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/ident/ident.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/provider.h"
#include "internal/provider/service/service.h"
#include "internal/settings/settings.h"
#include "internal/text/text.h"

namespace api {
namespace detail_hub_routes {

// A hub exchange that failed: a request that could not be built is a
// validation error, anything else a temporary one under `context`.
errs::Error ExchangeError(const errs::Error& err, std::string_view context) {
  // Yields null for an error that is not a transport error, so such an error skips this branch and
  // ends up as a temporary one.
  const auto* transport = errs::As<httpclient::TransportError>(err);
  if (transport != nullptr && transport->kind() == httpclient::FailureKind::kInvalidRequest) {
    return apperror::New(apperror::kValidation, err);
  }
  // The client sees this as a 503 with TEMPORARY_ERROR, for example after a redirect that the
  // exchange refused to follow.
  return apperror::New(apperror::kTemporary, errs::Wrap(err, context));
}

// The hub to ask: the endpoint the request names (trimmed and checked),
// else the effective one. Writes the 400 itself and gives nullopt when the
// named endpoint is unusable or, with not_configured as the message, when
// there is no hub at all.
std::optional<std::string> ChooseEndpoint(const Server& s, Request& r, Response& w,
                                          const ResolvedSettings& resolved,
                                          std::string_view supplied,
                                          std::string_view not_configured) {
  // Trimming comes before the emptiness test, so `endpoint=` counts as naming no hub. It also
  // drops a trailing slash, which matters because callers append paths such as "/v1/catalog" to
  // the result.
  std::string endpoint = TrimHubEndpoint(supplied);
  if (!endpoint.empty()) {
    if (CheckSuppliedHubEndpoint(endpoint)) return endpoint;
    s.WriteError(r, w, 400, "INVALID_ENDPOINT", "云端服务网关地址格式无效");
    return std::nullopt;
  }
  // The sources are the environment, then the stored setting, then the address kept with a stored
  // free provider. The result does not pass CheckSuppliedHubEndpoint, so an address the exchange
  // will not accept fails there, with another error code than INVALID_ENDPOINT.
  endpoint = ResolveEffectiveHubEndpointWithFallback(s, r.context, resolved.manager->Get().hub_endpoint,
                                                     resolved.lookup.get());
  if (endpoint.empty()) {
    s.WriteError(r, w, 400, "HUB_NOT_CONFIGURED", std::string(not_configured));
    return std::nullopt;
  }
  return endpoint;
}

// Makes a fresh key on each call: 12 random bytes written as 24 hex digits. Two claims therefore
// carry two different keys, even when their bodies are equal.
std::string IdempotencyKey(const Server& s) {
  std::array<uint8_t, 12> bytes{};
  // The injected generator goes first; the local one serves only when none is set or filling
  // fails.
  if (s.services().random && s.services().random->Fill(bytes)) return ident::HexEncode(bytes);
  ident::SecureRandom fallback;
  (void)fallback.Fill(bytes);
  return ident::HexEncode(bytes);
}

// What the hub said about one granted subdomain, filled by Claim and Import and read by
// StoreLease. The destructor wipes the token on each way out of those methods. Declaring it also
// suppresses the implicit move, so moving a Lease would copy the token; hand it on by reference.
struct Lease {
  std::string fqdn;
  std::string token;
  // Stays 0 when the hub gives no quota. The claim and import answers show that 0 as it is, while
  // the cached quota goes through EffectiveQuota, which turns 0 into 20.
  int64_t max_records = 0;
  std::string target_ip_policy;
  ~Lease() { provider::Wipe(token); }
};

// Steps shared by the claim and the import once the hub granted the
// lease: the hub setting, the provider with its zone, the caches and the
// forced heartbeat. Writes the error answer itself and returns nullopt on
// failure.
std::optional<provider::service::View> StoreLease(const Server& s, Request& r, Response& w,
                                                  settings::Manager& manager,
                                                  const std::string& endpoint, const Lease& lease) {
  // Only a blank setting is filled. If the environment named the hub while the setting holds
  // another address, the setting keeps its own.
  if (text::TrimSpace(manager.Get().hub_endpoint).empty()) {
    // Checked again where the change is written: an address a settings
    // change stored meanwhile stays.
    settings::UpdateInput update;
    // The result of the update is dropped below, so a settings write that fails does not keep the
    // granted lease from being stored.
    update.hub_endpoint_if_unset = endpoint;
    (void)manager.Update(r.context, update);
  }
  // For the free type the access ID holds the hub's address and the secret holds the lease token.
  // Later lease checks need both to ask the right hub with the right bearer.
  provider::service::CreateKeySecretInput input;
  input.name = "Quorel 免费域名 (" + lease.fqdn + ")";
  input.type = std::string(kFreeProviderType);
  input.id = endpoint;
  input.secret = lease.token;
  input.domain = lease.fqdn;
  input.enabled = true;
  auto view = s.services().providers->CreateKeySecret(r.context, input);
  // Wipes this copy whether or not the store succeeded. `lease.token` has to stay intact, because
  // Claim may still compose a recovery code from it.
  provider::Wipe(input.secret);
  // The kind stays a conflict, so the client still gets a 409; only the text changes. This must
  // run before the logging below, which would otherwise write the store's own words.
  if (!view && apperror::KindOf(view.error()) == apperror::kConflict) {
    // The subdomain is here already (the store's own words name its
    // tables and are not for users).
    view = errs::Fail(apperror::New(apperror::kConflict,
                                    fmt::format("免费子域名 {} 已存在，无需重复添加", lease.fqdn)));
  }
  if (!view) {
    // The hub holds the lease now; keep its name in the log so the user
    // can recover it.
    if (s.logger()) {
      // Logs the name and the error but not the token, which must not reach the log.
      s.logger().Warn("store free subdomain lease failed",
                      {{"request_id", r.request_id}, {"fqdn", lease.fqdn},
                       {"error", view.error().Message()}});
    }
    // The answer is complete after this call, so a caller that gets nullopt must return without
    // writing another.
    s.WriteApplicationError(r, w, view.error());
    return std::nullopt;
  }
  // The quota is cached under the id of the zone the store just made, so there is nothing to cache
  // when the view has no such zone.
  if (view->created_zone) {
    SaveCachedZoneQuota(s, r.context, view->created_zone->id, EffectiveQuota(lease.max_records),
                        "active", std::string_view(lease.target_ip_policy));
    // This second cache belongs to the hub as a whole, so a lease without a policy must not
    // overwrite what the catalogue put there.
    if (!lease.target_ip_policy.empty()) {
      SaveCachedHubTargetIPPolicy(s, r.context, lease.target_ip_policy);
    }
  }
  // The hook is optional. It runs after the provider and the caches are written, so the heartbeat
  // it starts can already see the new subdomain.
  if (s.services().trigger_forced_heartbeat) s.services().trigger_forced_heartbeat();
  return std::move(*view);
}

// Asks the chosen hub for its catalogue and passes the JSON object on as it came, apart from
// `endpoint`, which names the hub that answered. On the way it refreshes the cached target IP
// policy.
void Catalog(const Server& s, Request& r, Response& w) {
  auto resolved = ResolveSettingsManager(s, r);
  if (!resolved || !resolved->manager) return s.WriteUnavailable(r, w);
  auto endpoint = ChooseEndpoint(s, r, w, *resolved, Server::QueryValue(r, "endpoint"),
                                 "请先填写云端免费域名服务地址（Hub URL）");
  if (!endpoint) return;
  httpclient::Request req;
  req.url = *endpoint + "/v1/catalog";
  auto res = ExchangeWithHub(resolved->manager->OutboundClient(), r.context, std::move(req));
  if (!res) {
    return s.WriteApplicationError(r, w, ExchangeError(res.error(), "连接云端免费域名服务失败"));
  }
  std::string body = std::move(res->body);
  // Any status but 200 becomes a 502, as the fault lies with the hub and not with the client's
  // request: a 404 from the hub is answered as 502 with the hub's message or a default text.
  if (res->status != 200) {
    return s.WriteError(r, w, 502, "HUB_ERROR", ExtractHubErrorMessage(body, res->status));
  }
  // The ordered parser keeps the hub's member order in the answer. Valid JSON that is not an
  // object, such as `[1]`, is refused too, since `endpoint` could not be set on it.
  auto parsed = jsonx::ParseOrdered(body);
  if (!parsed || !parsed->is_object()) return s.WriteError(r, w, 502, "HUB_ERROR", "云端服务返回格式无效");
  nlohmann::ordered_json& catalog = *parsed;
  // A policy that is missing, empty or not a string leaves the cached one alone and does not fail
  // the request.
  if (auto it = catalog.find("target_ip_policy"); it != catalog.end() && it->is_string() &&
                                                  !it->get_ref<const std::string&>().empty()) {
    SaveCachedHubTargetIPPolicy(s, r.context, it->get<std::string>());
  }
  // Replaces a member of that name in the hub's own object, so the client always reads the address
  // that was asked.
  catalog["endpoint"] = *endpoint;
  s.WriteJSON(r, w, 200, catalog);
}

// Orders a lease from the hub, stores it through StoreLease and answers 201 with a recovery code.
// The hub grants the name before anything is stored here, so a failure after that point leaves a
// lease that exists only at the hub.
void Claim(const Server& s, Request& r, Response& w) {
  if (!s.services().providers) return s.WriteUnavailable(r, w);
  auto resolved = ResolveSettingsManager(s, r);
  if (!resolved || !resolved->manager) return s.WriteUnavailable(r, w);
  settings::Manager& manager = *resolved->manager;

  auto body = s.DecodeOptionalJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  std::string endpoint, base_domain, prefix;
  // A claim without a body is valid: all three fields stay empty and the configured hub is asked.
  if (*body) {
    auto read = Server::ReadBody(**body, [&](jsonx::Reader& in) {
      in.String("endpoint", endpoint).String("base_domain", base_domain).String("prefix", prefix);
    });
    if (!read) return s.WriteApplicationError(r, w, read.error());
  }
  auto chosen = ChooseEndpoint(s, r, w, *resolved, endpoint, "请先填写云端免费域名服务地址");
  if (!chosen) return;
  endpoint = std::move(*chosen);
  auto install_id = manager.InstallID(r.context);
  // An install id that cannot be read does not stop the claim. The body then carries an empty
  // `install_id` and the header is left out.
  std::string install = install_id ? *install_id : std::string();

  nlohmann::ordered_json lease_request;
  lease_request["base_domain"] = std::string(text::TrimSpace(base_domain));
  lease_request["prefix"] = std::string(text::TrimSpace(prefix));
  lease_request["install_id"] = install;
  httpclient::Request req;
  req.method = "POST";
  req.url = endpoint + "/v1/leases";
  req.headers.Set("Content-Type", "application/json");
  if (!install.empty()) req.headers.Set("X-Install-ID", install);
  req.headers.Set("Idempotency-Key", IdempotencyKey(s));
  req.body = lease_request.dump();
  auto res = ExchangeWithHub(manager.OutboundClient(), r.context, std::move(req));
  if (!res) return s.WriteApplicationError(r, w, ExchangeError(res.error(), "申领免费域名请求失败"));
  std::string answer = std::move(res->body);
  if (res->status != 200 && res->status != 201) {
    // The hub's 4xx answers concern the client's choice and pass through, so a taken prefix stays
    // a 409. Anything else, such as a 500, turns into 502.
    int status = res->status >= 400 && res->status <= 499 ? res->status : 502;
    return s.WriteError(r, w, status, "HUB_CLAIM_FAILED", ExtractHubErrorMessage(answer, res->status));
  }
  auto parsed = jsonx::Parse(answer);
  // The raw text holds the lease token, so it is wiped as soon as the parser has made its own
  // copy.
  provider::Wipe(answer);
  // A reply that does not parse becomes null, skips the reader and falls into the incomplete-lease
  // check below.
  nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
  Lease lease;
  std::string recovery;
  if (j.is_object()) {
    jsonx::Reader in(j, "lease");
    in.String("fqdn", lease.fqdn)
        .String("token", lease.token)
        .Int("max_records", lease.max_records)
        .String("target_ip_policy", lease.target_ip_policy)
        .String("recovery_code", recovery);
    // A member of the wrong type makes the reader fail. Clearing the name sends that case to the
    // same 502 as a missing one.
    if (!in) lease.fqdn.clear();
  }
  // Frees the parsed tree with its copy of the token before the store is called.
  j = nullptr;
  // Both are needed: the name makes the zone and the token authenticates to the hub.
  if (lease.fqdn.empty() || lease.token.empty()) {
    provider::Wipe(recovery);
    return s.WriteError(r, w, 502, "HUB_CLAIM_FAILED", "云端服务返回的域名凭证不完整");
  }
  auto view = StoreLease(s, r, w, manager, endpoint, lease);
  if (!view) {
    provider::Wipe(recovery);
    return;
  }
  std::string code = text::TrimSpace(recovery).empty()
                         ? ComposeFreeRecoveryCode(lease.fqdn, endpoint, lease.token)
                         : UpgradeRecoveryCodeScheme(recovery);
  provider::Wipe(recovery);
  nlohmann::ordered_json out;
  out["fqdn"] = lease.fqdn;
  out["max_records"] = lease.max_records;
  out["provider"] = *view;
  out["recovery_code"] = code;
  // `out` has its own copy by now, so wiping here does not blank the answer.
  provider::Wipe(code);
  s.WriteJSON(r, w, 201, out);
}

// Restores a lease from its recovery code: the token in the code is shown to the hub, and what the
// hub reports is stored through StoreLease. The answer carries no recovery code, as the client has
// just sent it.
void Import(const Server& s, Request& r, Response& w) {
  if (!s.services().providers) return s.WriteUnavailable(r, w);
  auto resolved = ResolveSettingsManager(s, r);
  if (!resolved || !resolved->manager) return s.WriteUnavailable(r, w);
  settings::Manager& manager = *resolved->manager;

  auto body = s.DecodeJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  std::string code_text, endpoint;
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& in) {
    in.String("recovery_code", code_text).String("endpoint", endpoint);
  });
  *body = nullptr;
  // The code may have been read before another member failed, so it is wiped on this path as well.
  if (!read) {
    provider::Wipe(code_text);
    return s.WriteApplicationError(r, w, read.error());
  }
  // The parsed code has its own token, so the text can be wiped before the result is looked at. A
  // malformed or oversized code ends here, before any hub is asked.
  auto code = ParseFreeRecoveryCode(code_text);
  provider::Wipe(code_text);
  if (!code) return s.WriteApplicationError(r, w, apperror::New(apperror::kValidation, code.error()));

  // An address in the request wins over the one inside the code. Either way it goes through
  // ChooseEndpoint as a supplied address, so a code cannot bring in one the check refuses.
  if (TrimHubEndpoint(endpoint).empty()) endpoint = code->endpoint;
  auto chosen = ChooseEndpoint(s, r, w, *resolved, endpoint,
                               "恢复码中未包含服务地址，请同时填写云端服务地址");
  if (!chosen) return;
  endpoint = std::move(*chosen);
  auto install_id = manager.InstallID(r.context);
  httpclient::Request req;
  req.url = endpoint + "/v1/leases/current";
  // A named string instead of a temporary, so that it can be wiped once the header is set.
  std::string bearer = "Bearer " + code->token;
  req.headers.Set("Authorization", bearer);
  provider::Wipe(bearer);
  if (install_id && !install_id->empty()) req.headers.Set("X-Install-ID", *install_id);
  auto res = ExchangeWithHub(manager.OutboundClient(), r.context, std::move(req));
  if (!res) {
    return s.WriteApplicationError(r, w, ExchangeError(res.error(), "校验恢复码时连接云端服务失败"));
  }
  std::string answer = std::move(res->body);
  // The client gets a 400 with the hub's message, as for a token the hub does not know.
  if (res->status != 200) {
    return s.WriteError(r, w, 400, "INVALID_RECOVERY_CODE", ExtractHubErrorMessage(answer, res->status));
  }
  Lease lease;
  std::string status;
  auto parsed = jsonx::Parse(answer);
  nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
  if (j.is_object()) {
    // Members that do not read stay empty.
    auto text_of = [&](const char* name) {
      auto it = j.find(name);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    lease.fqdn = text_of("fqdn");
    status = text_of("status");
    lease.target_ip_policy = text_of("target_ip_policy");
    if (auto it = j.find("max_records"); it != j.end() && it->is_number_integer()) {
      lease.max_records = it->get<int64_t>();
    }
  }
  // A full code names its subdomain and can fill the gap. A bare `wpq_` token cannot, so a lease
  // the hub leaves unnamed ends in the 400 below.
  if (lease.fqdn.empty()) lease.fqdn = code->subdomain;
  if (lease.fqdn.empty()) {
    return s.WriteError(r, w, 400, "INVALID_RECOVERY_CODE", "无法识别对应的免费子域名");
  }
  // A missing status passes; any value other than "active" is refused before something is stored.
  if (!status.empty() && status != "active") {
    return s.WriteError(r, w, 403, "LEASE_SUSPENDED",
                        fmt::format("免费子域名 {} 当前已被服务端停用（状态：{}）", lease.fqdn, status));
  }
  // The token comes from the code, as the hub's reply is not read for one.
  lease.token = code->token;
  auto view = StoreLease(s, r, w, manager, endpoint, lease);
  if (!view) return;
  nlohmann::ordered_json out;
  out["fqdn"] = lease.fqdn;
  out["max_records"] = lease.max_records;
  out["provider"] = *view;
  s.WriteJSON(r, w, 201, out);
}

// Lists the state of the free zones as InspectFreeZoneLeases reports it. The list exists before
// any check, so the early return still answers with an empty `leases` array.
void Leases(const Server& s, Request& r, Response& w) {
  const auto& svc = s.services();
  nlohmann::ordered_json out;
  out["leases"] = nlohmann::ordered_json::array();
  // Answers 200 and not 503: without a database or credentials there are no free zones to show.
  if (!svc.database || !svc.credentials) return s.WriteJSON(r, w, 200, out);
  std::optional<httpclient::Client> client;
  std::optional<std::string> install_id;
  if (auto resolved = ResolveSettingsManager(s, r); resolved && resolved->manager) {
    client = resolved->manager->OutboundClient();
    if (auto id = resolved->manager->InstallID(r.context)) install_id = *id;
  } else {
    // Without settings the route still works, using a plain client limited to 8 seconds and no
    // install id.
    auto transport = httpclient::NewCurlTransport();
    if (!transport) return s.WriteApplicationError(r, w, transport.error());
    client.emplace(*transport, std::chrono::seconds(8));
  }
  // Blank asks for all free zones; an id that matches none gives an empty list, not an error.
  std::string zone_id(text::TrimSpace(Server::QueryValue(r, "zone_id")));
  auto leases = InspectFreeZoneLeases(s, r.context, *client, zone_id, install_id);
  if (!leases) return s.WriteApplicationError(r, w, leases.error());
  for (const auto& lease : *leases) out["leases"].push_back(lease);
  s.WriteJSON(r, w, 200, out);
}

}  // namespace detail_hub_routes

// Binds each path to one method. Another method is answered with 405 and an Allow header, as the
// tests check for the lease route.
void RegisterHubRoutes(Router& router) {
  namespace d = detail_hub_routes;
  router.HandleGetOnly("/api/v1/hub/catalog", d::Catalog);
  router.HandlePostOnly("/api/v1/hub/claim", d::Claim);
  router.HandlePostOnly("/api/v1/hub/import", d::Import);
  router.HandleGetOnly("/api/v1/hub/leases", d::Leases);
}

}  // namespace api
