// Domain commands: domains, the provider accounts behind them and free
// subdomains of the hub.
#include <fmt/format.h>

#include "internal/cli/commands.h"
#include "internal/cli/flags.h"
#include "internal/cli/table.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/url.h"
#include "internal/text/text.h"

namespace cli {
namespace {


std::string ZoneID(const Json& zone) { return httpclient::PathEscape(Str(zone, "id")); }

// A hub endpoint the lease token may travel to: https, or http to this
// machine; no user information, query or fragment.
bool AcceptableHubEndpoint(std::string_view endpoint) {
  auto u = httpclient::ParseURL(endpoint);
  if (!u || u->Hostname().empty() || !u->userinfo.empty() || !u->raw_query.empty() ||
      u->force_query || !u->fragment.empty()) {
    return false;
  }
  if (u->scheme == "https") return true;
  return u->scheme == "http" && httpclient::IsLoopbackHost(u->Hostname());
}

// The endpoint a URL-form recovery code names, or empty.
std::string CodeEndpoint(std::string_view code) {
  std::string lower = text::AsciiToLower(code);
  for (std::string_view scheme : {"quorel-free://", "zorv-free://", "tamrik-free://"}) {
    if (!lower.starts_with(scheme)) continue;
    auto q = code.find('?');
    if (q == std::string_view::npos) return "";
    std::string_view query = code.substr(q + 1);
    if (auto hash = query.find('#'); hash != std::string_view::npos) query = query.substr(0, hash);
    for (const auto& [k, v] : httpclient::ParseQuery(query)) {
      if (k == "endpoint") {
        std::string e = Trimmed(v);
        while (!e.empty() && e.back() == '/') e.pop_back();
        return e;
      }
    }
  }
  return "";
}

errs::Status DomainList(RunEnv& e, const ctx::Context& c) {
  Client& cl = e.client();
  auto zones = cl.ListZones(c);
  if (!zones) return errs::Fail(zones.error());
  auto providers = cl.ListProviders(c);
  Json leases = OptionalList(e, c, "/api/v1/hub/leases", "leases");
  if (e.json()) {
    return e.WriteJSON(Assembled({{"free_leases", leases},
                                  {"providers", providers ? List(*providers) : Json(nullptr)},
                                  {"zones", List(*zones)}}));
  }
  if (zones->empty()) {
    e.out() << "尚未配置任何域名。可运行 `quorel domain claim-free` 一键免费申领。\n";
    return {};
  }
  Table t({"ID", "域名", "解析根路径", "服务商", "默认TTL", "状态"});
  for (const auto& z : *zones) {
    const Json* provider = nullptr;
    if (providers) {
      for (const auto& p : *providers) {
        if (Str(p, "id") == Str(z, "provider_id")) {
          provider = &p;
          break;
        }
      }
    }
    std::string name = provider != nullptr && !Unusable(Str(*provider, "name"))
                           ? Str(*provider, "name")
                           : Str(z, "provider_id");
    std::string type = provider != nullptr && !Unusable(Str(*provider, "type"))
                           ? Str(*provider, "type")
                           : "-";
    t.Add({Str(z, "id"), Str(z, "name"), "*." + RecordBase(z), name + " (" + type + ")",
           fmt::format("{}s", Int(z, "default_ttl")), Bool(z, "enabled") ? "启用" : "暂停"});
  }
  e.out() << t.Render();
  return {};
}

errs::Status DomainCatalog(RunEnv& e, const ctx::Context& c) {
  auto cat = e.client().DoFree(c, "GET", "/api/v1/hub/catalog", nullptr);
  if (!cat) return errs::Fail(cat.error());
  if (e.json()) return e.WriteJSON(*cat);
  std::string out = fmt::format("免费动态域名网关开放状态: {} | 目标IP策略: {}\n",
                                Natural(*cat, "public_claim_enabled"),
                                Natural(*cat, "target_ip_policy"));
  if (cat->is_object() && cat->contains("domains") && (*cat)["domains"].is_array()) {
    for (const auto& d : (*cat)["domains"]) {
      if (!d.is_object()) continue;
      out += fmt::format("  - *.{} (默认配额 {} 条)\n", Natural(d, "domain"),
                         Natural(d, "default_quota"));
    }
  }
  e.out() << out;
  return {};
}

errs::Status DomainClaimFree(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("domain claim-free");
  std::string* base = flags.String("base", "", "指定后缀根域名（留空自动分配）");
  std::string* prefix = flags.String("prefix", "", "自定义子域前缀（留空随机生成）");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  Json body = Json::object();
  body["base_domain"] = Trimmed(*base);
  body["prefix"] = Trimmed(*prefix);
  auto answer = e.client().DoFree(c, "POST", "/api/v1/hub/claim", &body);
  if (!answer) return errs::Fail(answer.error());
  return e.Emit(*answer, fmt::format("已成功申领并激活免费子域名：{}\n换机恢复码（请务必妥善保存）：{}\n",
                                     Natural(*answer, "fqdn"), Natural(*answer, "recovery_code")));
}

errs::Status DomainImportFree(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("domain import-free");
  std::string* code_flag = flags.String("code", "", "换机恢复码 (quorel-free://...)");
  std::string* endpoint = flags.String("endpoint", "", "可选：覆盖控制面地址");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  std::string code = Trimmed(*code_flag);
  if (code.empty()) code = Trimmed(flags.Arg0());
  if (code.empty()) {
    return errs::Fail(errs::New(
        "用法: quorel domain import-free --code <quorel-free://恢复码>（或直接作为位置参数传入）"));
  }
  std::string ep = Trimmed(*endpoint);
  for (const std::string& candidate : {ep, CodeEndpoint(code)}) {
    if (!candidate.empty() && !AcceptableHubEndpoint(candidate)) {
      return errs::Fail(errs::New("云端服务网关地址格式无效"));
    }
  }
  Json body = Json::object();
  body["recovery_code"] = code;
  if (!ep.empty()) body["endpoint"] = ep;
  auto answer = e.client().DoFree(c, "POST", "/api/v1/hub/import", &body);
  std::string& sent = body["recovery_code"].get_ref<std::string&>();
  WipeSecret(sent);
  WipeSecret(code);
  if (!answer) return errs::Fail(answer.error());
  return e.Emit(*answer, fmt::format("已导入免费子域名：{}\n", Natural(*answer, "fqdn")));
}

errs::Status DomainAdd(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("domain add");
  std::string* provider = flags.String("provider", "", "复用已有服务商名称或ID");
  std::string* provider_type = flags.String(
      "provider-type", "cloudflare", "新建服务商平台 (cloudflare/alidns/dnspod/tencentcloud/kuzno/...)");
  std::string* provider_name = flags.String("provider-name", "", "服务商备注名");
  std::string* key_id = flags.String("key-id", "", "AccessKey ID / 账号标识（Cloudflare 可省）");
  std::string* secret = flags.String("secret", "", "API Token 或 AccessKey Secret");
  std::string* record_prefix = flags.String("record-prefix", "", "可选统一子域前缀");
  int64_t* ttl = flags.Int("ttl", 300, "默认 TTL 秒数");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  if (flags.Args().empty()) {
    return errs::Fail(errs::New(
        "用法: quorel domain add <根域名> --provider-type cloudflare --secret <TOKEN>（或 --provider "
        "<已有服务商>）"));
  }
  std::string domain = text::ToLower(text::TrimSpace(flags.Arg0()));
  if (domain.ends_with(".")) domain.pop_back();
  Client& cl = e.client();
  std::string provider_id;
  if (!Trimmed(*provider).empty()) {
    auto providers = cl.ListProviders(c);
    if (!providers) return errs::Fail(providers.error());
    std::string want = Trimmed(*provider);
    for (const auto& p : *providers) {
      if (Str(p, "id") == want || text::EqualFold(Str(p, "name"), want)) {
        provider_id = Str(p, "id");
        break;
      }
    }
    if (provider_id.empty()) {
      return errs::Fail(errs::Newf("未找到已有服务商 {}", text::Quote(*provider)));
    }
  } else {
    if (Trimmed(*secret).empty()) {
      return errs::Fail(errs::New(
          "新建 DNS 服务商需传入 `--secret`（非 Cloudflare 平台还需传入 `--key-id`）"));
    }
    std::string name = Trimmed(*provider_name);
    if (name.empty()) name = fmt::format("{} ({})", text::AsciiToUpper(Trimmed(*provider_type)), domain);
    Json body = Json::object();
    body["name"] = name;
    body["type"] = text::AsciiToLower(Trimmed(*provider_type));
    body["id"] = Trimmed(*key_id);
    body["api_token"] = Trimmed(*secret);
    body["domain"] = domain;
    body["record_prefix"] = Trimmed(*record_prefix);
    body["enabled"] = true;
    nlohmann::json answer = nlohmann::json::object();
    auto st = cl.Do(c, "POST", "/api/v1/providers", &body, &answer);
    std::string& sent = body["api_token"].get_ref<std::string&>();
    WipeSecret(sent);
    WipeSecret(*secret);
    if (!st) return st;
    auto created = Project(answer, {{"id", Kind::kText}});
    if (!created) return errs::Fail(errs::Wrap(created.error(), "解析服务响应失败"));
    if (answer.is_object() && answer.contains("created_zone") && !answer["created_zone"].is_null()) {
      auto zone = Project(answer["created_zone"], ZoneSchema());
      if (!zone) return errs::Fail(errs::Wrap(zone.error(), "解析服务响应失败"));
      // A TTL given on the command line applies to the zone made together
      // with the provider too.
      if (flags.Given("ttl") && Int(*zone, "default_ttl") != *ttl) {
        Json patch = {{"default_ttl", *ttl}};
        auto updated = cl.DoView(c, "PATCH", "/api/v1/zones/" + ZoneID(*zone), &patch, ZoneSchema());
        if (!updated) return errs::Fail(updated.error());
        zone = std::move(updated);
      }
      return e.Emit(*zone, fmt::format("已添加域名 {}\n", Str(*zone, "name")));
    }
    provider_id = Str(*created, "id");
  }
  Json body = Json::object();
  body["provider_id"] = provider_id;
  body["name"] = domain;
  body["record_prefix"] = Trimmed(*record_prefix);
  body["default_ttl"] = *ttl;
  body["enabled"] = true;
  auto zone = cl.DoView(c, "POST", "/api/v1/zones", &body, ZoneSchema());
  if (!zone) return errs::Fail(zone.error());
  return e.Emit(*zone, fmt::format("已添加域名 {}\n", Str(*zone, "name")));
}

errs::Status DomainToggle(RunEnv& e, const ctx::Context& c, const std::string& sub,
                          const Words& rest) {
  if (rest.empty()) return errs::Fail(errs::Newf("用法: quorel domain {} <域名或ID>", sub));
  auto zone = e.client().ResolveZone(c, rest.front());
  if (!zone) return errs::Fail(zone.error());
  bool enable = sub == "enable";
  Json body = {{"enabled", enable}};
  auto updated = e.client().DoView(c, "PATCH", "/api/v1/zones/" + ZoneID(*zone), &body, ZoneSchema());
  if (!updated) return errs::Fail(updated.error());
  return e.Emit(*updated,
                fmt::format("域名 {} 已{}\n", Str(*updated, "name"), enable ? "启用" : "暂停"));
}

errs::Status DomainRecords(RunEnv& e, const ctx::Context& c, const Words& rest) {
  if (rest.empty()) return errs::Fail(errs::New("用法: quorel domain records <域名或ID>"));
  auto zone = e.client().ResolveZone(c, rest.front());
  if (!zone) return errs::Fail(zone.error());
  auto records = e.client().GetList(c, "/api/v1/zones/" + ZoneID(*zone) + "/managed-records",
                                    "records", ManagedRecordSchema());
  if (!records) return errs::Fail(records.error());
  if (e.json()) return e.WriteJSON(Assembled({{"records", List(*records)}}));
  if (records->empty()) {
    e.out() << fmt::format("域名 {} 当前暂无受托管的云端记录。\n", Str(*zone, "name"));
    return {};
  }
  Table t({"记录名", "类型", "目标值", "TTL"});
  for (const auto& r : *records) {
    t.Add({Str(r, "name"), Str(r, "type"), Str(r, "value"),
           Has(r, "ttl") ? fmt::format("{}s", Int(r, "ttl")) : "-"});
  }
  e.out() << t.Render();
  return {};
}

errs::Status DomainRemove(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("domain remove");
  bool* yes = flags.Bool("yes", false, "确认删除");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  if (flags.Args().empty()) {
    return errs::Fail(errs::New("用法: quorel domain remove <域名或ID> --yes"));
  }
  if (!*yes) {
    return errs::Fail(
        errs::New("删除域名会同步清理其关联解析配置，请确认后添加 `--yes` 参数执行"));
  }
  auto zone = e.client().ResolveZone(c, flags.Arg0());
  if (!zone) return errs::Fail(zone.error());
  if (auto st = e.client().Do(c, "DELETE", "/api/v1/zones/" + ZoneID(*zone), nullptr, nullptr);
      !st) {
    return st;
  }
  return e.Emit(Assembled({{"deleted", true}, {"id", Str(*zone, "id")}, {"name", Str(*zone, "name")}}),
                fmt::format("已删除域名 {}\n", Str(*zone, "name")));
}

}  // namespace

errs::Status CmdDomain(RunEnv& e, const ctx::Context& c, const Words& words) {
  Words rest;
  std::string sub = SubcommandWord(words, "list", &rest);
  if (sub == "list" || sub == "ls") return DomainList(e, c);
  if (sub == "catalog") return DomainCatalog(e, c);
  if (sub == "claim-free") return DomainClaimFree(e, c, rest);
  if (sub == "import-free") return DomainImportFree(e, c, rest);
  if (sub == "add") return DomainAdd(e, c, rest);
  if (sub == "enable" || sub == "disable") return DomainToggle(e, c, sub, rest);
  if (sub == "records") return DomainRecords(e, c, rest);
  if (sub == "remove" || sub == "rm" || sub == "delete") return DomainRemove(e, c, rest);
  return errs::Fail(errs::Newf(
      "未知的 domain 子命令 {}（可用: list, catalog, claim-free, import-free, add, enable, disable, "
      "records, remove）",
      text::Quote(sub)));
}

}  // namespace cli
