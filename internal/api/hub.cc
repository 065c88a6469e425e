#include "internal/api/hub.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/freezone.h"
#include "internal/config/config.h"
#include "internal/credential/credential.h"
#include "internal/database/database.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/provider.h"
#include "internal/settings/settings.h"
#include "internal/text/text.h"
#include "internal/timeutil/timeutil.h"

namespace api {
namespace detail_hub {

bool EnvelopeEndpoint(const Server& s, const ctx::Context& c, const std::string& credential_id,
                      std::string* endpoint) {
  auto secret = s.services().credentials->Load(c, credential_id);
  if (!secret) return false;
  provider::DecodedCredentials decoded = provider::DecodeCredentials(secret->view());
  secret->Wipe();
  if (!decoded.envelope || decoded.err) return false;
  *endpoint = TrimHubEndpoint(decoded.access_id);
  return !endpoint->empty();
}

// "scheme://host[:port]" of an address, lower-cased; empty when it does
// not parse.
std::string OriginOf(std::string_view url) {
  auto parsed = httpclient::ParseURL(url);
  if (!parsed) return "";
  return parsed->scheme + "://" + text::AsciiToLower(parsed->host);
}

}  // namespace detail_hub

namespace dh = detail_hub;

HubState::HubState() = default;
HubState::HubState(std::string builtin_endpoint)
    : builtin_endpoint_(TrimHubEndpoint(builtin_endpoint)) {}

void HubState::BindServer(const Server* server) {
  std::lock_guard lock(bound_mu_);
  bound_ = server;
}

void HubState::TriggerHeartbeat(bool force) const {
  std::lock_guard lock(bound_mu_);
  if (bound_ != nullptr) TriggerHeartbeatAsync(*bound_, force);
}

errs::Result<httpclient::Response> ExchangeWithHub(const httpclient::Client& client,
                                                   const ctx::Context& c, httpclient::Request req) {
  if (!settings::IsUsableHubAddress(req.url, /*with_query=*/true)) {
    // Like an address the transport cannot use: a request that cannot be
    // built.
    return errs::Fail(errs::Error(std::make_shared<httpclient::TransportError>(
        httpclient::FailureKind::kInvalidRequest, req.method, httpclient::RedactURL(req.url),
        "hub address must use https (http only to a loopback host) without user information",
        errs::Error(), false)));
  }
  req.max_response_bytes = static_cast<int64_t>(kMaxHubReplyBytes) + 1;
  req.cut_at_max = true;
  // Each hop is checked here, so the transport follows none by itself.
  req.max_redirects = 0;
  const std::string origin = dh::OriginOf(req.url);
  for (int redirects = 0;; ++redirects) {
    auto res = client.Do(c, req);
    if (!res) return res;
    std::string location = res->headers.Get("Location");
    if (!httpclient::IsRedirectStatus(res->status) || location.empty()) {
      if (res->body.size() > kMaxHubReplyBytes) {
        provider::Wipe(res->body);
        res->body.clear();
      }
      return res;
    }
    provider::Wipe(res->body);
    if (redirects >= kMaxHubRedirects) return errs::Fail(errs::New("hub redirected too many times"));
    auto next = httpclient::ResolveReference(req.url, location);
    if (!next || !settings::IsUsableHubAddress(*next, /*with_query=*/true)) {
      return errs::Fail(errs::New("hub redirect refused: the target must use https (http only to a "
                                  "loopback host) and carry no user information"));
    }
    // As browsers do: 303, and 301 or 302 after a POST, continue with a
    // GET without body.
    if (res->status == 303 || ((res->status == 301 || res->status == 302) && req.method == "POST")) {
      req.method = "GET";
      req.body.clear();
      req.headers.Del("Content-Type");
    }
    if (dh::OriginOf(*next) != origin) req.headers.Del("Authorization");
    req.url = std::move(*next);
  }
}

RecoveryCode::~RecoveryCode() { provider::Wipe(token); }

std::string TrimHubEndpoint(std::string_view endpoint) {
  std::string_view e = text::TrimSpace(endpoint);
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  return std::string(e);
}

std::string ResolveEffectiveHubEndpoint(std::string_view stored, const env::Env* lookup) {
  if (lookup != nullptr) {
    for (std::string_view name : {"QUOREL_HUB_URL", "ZORV_HUB_URL", "TAMRIK_HUB_URL"}) {
      auto value = lookup->Lookup(name);
      if (value && !text::TrimSpace(*value).empty()) return TrimHubEndpoint(*value);
    }
  }
  return TrimHubEndpoint(stored);
}

std::string ResolveHubUpdateFeedURL(std::string_view stored, const env::Env* lookup) {
  std::string hub = ResolveEffectiveHubEndpoint(stored, lookup);
  if (hub.empty()) hub = TrimHubEndpoint(config::kDefaultHubURL);
  if (!text::AsciiToLower(hub).starts_with("https://")) return "";
  return hub + "/v1/updates/manifest.json";
}

std::string ResolveEffectiveHubEndpointWithFallback(const Server& s, const ctx::Context& c,
                                                    std::string_view stored,
                                                    const env::Env* lookup) {
  if (std::string hub = ResolveEffectiveHubEndpoint(stored, lookup); !hub.empty()) return hub;
  const auto& svc = s.services();
  if (svc.database && svc.credentials) {
    auto rows = svc.database->Query(
        c,
        "SELECT COALESCE(credential_id, '') FROM dns_providers WHERE type = ? "
        "ORDER BY enabled DESC, rowid DESC LIMIT 5",
        {std::string(kFreeProviderType)});
    if (rows) {
      while (rows->Next()) {
        std::string id;
        if (!rows->Scan(&id) || text::TrimSpace(id).empty()) continue;
        std::string endpoint;
        if (dh::EnvelopeEndpoint(s, c, id, &endpoint)) return endpoint;
      }
    }
  }
  return svc.hub ? svc.hub->builtin_endpoint() : std::string();
}

errs::Status CheckSuppliedHubEndpoint(std::string_view endpoint) {
  if (!settings::IsUsableHubAddress(endpoint)) return errs::Fail(errs::New("云端服务网关地址格式无效"));
  return {};
}

errs::Result<RecoveryCode> ParseFreeRecoveryCode(std::string_view code) {
  if (code.size() > kMaxRecoveryCodeBytes) {
    return errs::Fail(errs::New(fmt::format("恢复码过长（最多 {} 字节）", kMaxRecoveryCodeBytes)));
  }
  std::string_view t = text::TrimSpace(code);
  if (t.empty()) return errs::Fail(errs::New("请输入免费域名恢复码或 Token"));
  bool url_form = t.starts_with(kRecoveryScheme);
  for (std::string_view scheme : kLegacyRecoverySchemes) url_form = url_form || t.starts_with(scheme);
  RecoveryCode out;
  if (url_form) {
    auto url = httpclient::ParseURL(t);
    if (!url) return errs::Fail(errs::New("恢复码格式无效"));
    out.subdomain = text::AsciiToLower(text::TrimSpace(url->Hostname()));
    for (const auto& [key, value] : httpclient::ParseQuery(url->raw_query)) {
      if (key == "endpoint") {
        out.endpoint = TrimHubEndpoint(value);
        break;
      }
    }
    out.token = std::string(text::TrimSpace(url->fragment));
    if (out.token.empty()) return errs::Fail(errs::New("恢复码中缺少访问 Token"));
    return out;
  }
  for (std::string_view prefix : kLeaseTokenPrefixes) {
    if (t.starts_with(prefix)) {
      out.token = std::string(t);
      return out;
    }
  }
  return errs::Fail(errs::New("无法识别的恢复码格式（应以 quorel-free:// 或 wpq_ 开头）"));
}

std::string ComposeFreeRecoveryCode(std::string_view fqdn, std::string_view endpoint,
                                    std::string_view token) {
  return fmt::format("{}{}?endpoint={}#{}", kRecoveryScheme, fqdn, httpclient::QueryEscape(endpoint), token);
}

std::string UpgradeRecoveryCodeScheme(std::string_view code) {
  std::string_view t = text::TrimSpace(code);
  for (std::string_view scheme : kLegacyRecoverySchemes) {
    if (t.starts_with(scheme)) return std::string(kRecoveryScheme) + std::string(t.substr(scheme.size()));
  }
  return std::string(t);
}

std::string ExtractHubErrorMessage(std::string_view body, int status) {
  auto parsed = jsonx::Parse(body);
  if (parsed && parsed->is_object()) {
    const nlohmann::json& j = *parsed;
    auto e = j.find("error");
    if (e != j.end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) {
        std::string_view message = text::TrimSpace(m->get_ref<const std::string&>());
        if (!message.empty()) return std::string(message);
      }
    }
  }
  return fmt::format("云端服务返回 HTTP {}", status);
}

void to_json(nlohmann::ordered_json& j, const FreeLeaseStatusView& v) {
  j = nlohmann::ordered_json::object();
  j["zone_id"] = v.zone_id;
  j["provider_id"] = v.provider_id;
  j["fqdn"] = v.fqdn;
  j["prefix"] = v.prefix;
  j["base_domain"] = v.base_domain;
  j["endpoint"] = v.endpoint;
  j["status"] = v.status;
  j["record_count"] = v.record_count;
  j["local_record_count"] = v.local_record_count;
  j["remote_record_count"] = v.remote_record_count;
  j["max_records"] = v.max_records;
  j["remaining_records"] = v.remaining_records;
  j["quota_exceeded"] = v.quota_exceeded;
  j["min_ttl"] = v.min_ttl;
  if (!v.target_ip_policy.empty()) j["target_ip_policy"] = v.target_ip_policy;
  j["checked_at"] = v.checked_at;
  if (!v.error.empty()) j["error"] = v.error;
}

namespace detail_hub {

struct FreeZoneRow {
  std::string zone_id;
  std::string zone_name;
  std::string provider_id;
  std::string credential_id;
};

// Text member of an object, empty when missing or not text.
std::string TextOf(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

int64_t IntOf(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

void InspectOne(const Server& s, const ctx::Context& c, const httpclient::Client& client,
                const std::optional<std::string>& install_id, FreeLeaseStatusView& row, const FreeZoneRow& zone) {
  int64_t& quota = row.max_records;
  auto recount = [&] {
    row.remaining_records = std::max<int64_t>(0, quota - row.record_count);
  };
  auto secret = s.services().credentials->Load(c, zone.credential_id);
  if (!secret) {
    row.status = "invalid_token";
    row.error = "本地加密凭证读取失败";
    return;
  }
  provider::DecodedCredentials decoded = provider::DecodeCredentials(secret->view());
  secret->Wipe();
  if (!decoded.envelope || decoded.err || text::TrimSpace(decoded.access_id).empty() ||
      text::TrimSpace(decoded.secret).empty()) {
    row.status = "invalid_token";
    row.error = "免费域名访问凭证格式不完整";
    return;
  }
  row.endpoint = TrimHubEndpoint(decoded.access_id);

  httpclient::Request req;
  req.method = "GET";
  req.url = row.endpoint + "/v1/leases/current";
  std::string bearer = "Bearer " + std::string(text::TrimSpace(decoded.secret));
  req.headers.Set("Authorization", bearer);
  provider::Wipe(bearer);
  if (install_id && !install_id->empty()) req.headers.Set("X-Install-ID", *install_id);
  auto [deadline_ctx, cancel] = ctx::WithTimeout(c, std::chrono::seconds(8));
  auto res = ExchangeWithHub(client, deadline_ctx, std::move(req));
  cancel();
  if (!res) {
    const auto* transport = errs::As<httpclient::TransportError>(res.error());
    row.status = "unreachable";
    if (transport != nullptr && transport->kind() == httpclient::FailureKind::kInvalidRequest) {
      row.error = transport->Message();
    } else {
      row.error = fmt::format("无法连接免费域名网关 ({})", row.endpoint);
    }
    return;
  }
  std::string body = std::move(res->body);
  switch (res->status) {
    case 200: {
      auto parsed = jsonx::Parse(body);
      if (!parsed || !parsed->is_object()) {
        row.status = "unreachable";
        row.error = "云端返回数据格式异常";
        return;
      }
      const nlohmann::json& j = *parsed;
      if (std::string v = TextOf(j, "fqdn"); !v.empty()) row.fqdn = v;
      if (std::string v = TextOf(j, "prefix"); !v.empty()) row.prefix = v;
      if (std::string v = TextOf(j, "base_domain"); !v.empty()) row.base_domain = v;
      row.status = TextOf(j, "status");
      if (row.status.empty()) row.status = "active";
      std::optional<int64_t> told_quota;
      if (int64_t max = IntOf(j, "max_records"); max > 0) told_quota = quota = max;
      row.remote_record_count = IntOf(j, "record_count");
      row.record_count = std::max(row.local_record_count, row.remote_record_count);
      row.min_ttl = IntOf(j, "min_ttl");
      std::optional<std::string> told_policy;
      if (std::string policy = NormalizeTargetIPPolicy(TextOf(j, "target_ip_policy"));
          !policy.empty()) {
        row.target_ip_policy = policy;
        told_policy = policy;
        SaveCachedHubTargetIPPolicy(s, c, policy);
      }
      recount();
      row.quota_exceeded = quota > 0 && row.record_count >= quota;
      if (row.status != "active") {
        row.error = fmt::format("该免费子域名当前不可用（状态：{}）", row.status);
      }
      // Only what the hub said: the rest of the entry may have been stored
      // by another path while this check waited.
      UpdateCachedZoneQuota(s, c, row.zone_id, told_quota, row.status,
                            told_policy ? std::optional<std::string_view>(*told_policy) : std::nullopt);
      return;
    }
    case 401:
    case 404:
      row.status = "invalid_token";
      row.error = ExtractHubErrorMessage(body, res->status);
      UpdateCachedZoneQuota(s, c, row.zone_id, std::nullopt, row.status, std::nullopt);
      return;
    case 403:
      row.status = "suspended";
      row.error = ExtractHubErrorMessage(body, res->status);
      UpdateCachedZoneQuota(s, c, row.zone_id, std::nullopt, row.status, std::nullopt);
      return;
    default:
      row.status = "unreachable";
      row.error = ExtractHubErrorMessage(body, res->status);
      return;
  }
}

}  // namespace detail_hub

errs::Result<std::vector<FreeLeaseStatusView>> InspectFreeZoneLeases(
    const Server& s, const ctx::Context& c, const httpclient::Client& client,
    std::string_view zone_id, std::optional<std::string> install_id) {
  std::vector<FreeLeaseStatusView> out;
  const auto& svc = s.services();
  if (!svc.database || !svc.credentials) return out;
  std::string sql =
      "SELECT z.id, z.zone_name, p.id, COALESCE(p.credential_id, '') FROM dns_zones z "
      "JOIN dns_providers p ON p.id = z.provider_id WHERE p.type = ?";
  std::vector<database::Arg> args = {std::string(kFreeProviderType)};
  if (!zone_id.empty()) {
    sql += " AND z.id = ?";
    args.emplace_back(std::string(zone_id));
  }
  sql += " ORDER BY z.zone_name ASC";
  auto rows = svc.database->Query(c, sql, args);
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "query free DNS zones"));
  std::vector<dh::FreeZoneRow> zones;
  while (rows->Next()) {
    dh::FreeZoneRow z;
    if (!rows->Scan(&z.zone_id, &z.zone_name, &z.provider_id, &z.credential_id)) continue;
    zones.push_back(std::move(z));
  }
  const auto quotas = LoadCachedZoneQuotas(s, c);
  const std::string hub_policy = LoadCachedHubTargetIPPolicy(s, c);
  const std::string checked_at = timeutil::FormatRFC3339Seconds(std::chrono::system_clock::now());
  for (const auto& zone : zones) {
    FreeLeaseStatusView row;
    const int64_t local = CountLocalDesiredRecords(s, c, zone.zone_id, std::nullopt);
    int64_t quota = kDefaultFreeZoneQuota;
    std::string policy = hub_policy;
    if (auto it = quotas.find(zone.zone_id); it != quotas.end()) {
      quota = EffectiveQuota(it->second.max_records);
      if (std::string p = NormalizeTargetIPPolicy(it->second.target_ip_policy); !p.empty()) policy = p;
    }
    row.zone_id = zone.zone_id;
    row.provider_id = zone.provider_id;
    row.fqdn = zone.zone_name;
    row.record_count = local;
    row.local_record_count = local;
    row.max_records = quota;
    row.remaining_records = std::max<int64_t>(0, quota - local);
    row.quota_exceeded = local >= quota;
    row.target_ip_policy = policy;
    row.checked_at = checked_at;
    if (size_t dot = zone.zone_name.find('.'); dot != std::string::npos && dot > 0) {
      row.prefix = zone.zone_name.substr(0, dot);
      row.base_domain = zone.zone_name.substr(dot + 1);
    }
    dh::InspectOne(s, c, client, install_id, row, zone);
    out.push_back(std::move(row));
  }
  return out;
}

int64_t EstimateNodeRecordsNeeded(const Server& s, const ctx::Context& c, std::string_view node_id,
                                  std::string_view record_type) {
  std::string type = text::AsciiToUpper(text::TrimSpace(record_type));
  if (type.empty() || type == "A" || type == "AAAA") return 1;
  const auto& db = s.services().database;
  if (!db) return 1;
  std::string ipv4;
  std::string ipv6;
  auto row = db->QueryRow(c, "SELECT COALESCE(ipv4, ''), COALESCE(ipv6, '') FROM nodes WHERE id = ?",
                          {std::string(node_id)});
  if (!row.Scan(&ipv4, &ipv6)) return 1;
  return EstimateRecordsForNode(type, ipv4, ipv6);
}

}  // namespace api
