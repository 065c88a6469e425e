// Status, sync and preview, audit and settings commands.
#include <fmt/format.h>

#include "internal/cli/commands.h"
#include "internal/cli/flags.h"
#include "internal/cli/table.h"
#include "internal/httpclient/url.h"
#include "internal/text/text.h"

namespace cli {
namespace {

// Drops one leading lower-case "v", since the status line prints its own: "v1.4.0" and "1.4.0"
// both end up shown as "v1.4.0".
std::string WithoutV(std::string v) {
  if (v.starts_with("v")) v.erase(0, 1);
  return v;
}

size_t CountEnabled(const std::vector<Json>& records) {
  size_t n = 0;
  for (const auto& r : records) n += Bool(r, "enabled") ? 1 : 0;
  return n;
}

}  // namespace

// Health, sources and zones must load, or the command fails with the first error. The version and
// the node and DDNS record lists may fail without stopping it. All requests come before the
// output, so a failed one leaves no half report behind.
errs::Status CmdStatus(RunEnv& e, const ctx::Context& c) {
  Client& cl = e.client();
  auto health = cl.DoFree(c, "GET", "/api/v1/health", nullptr);
  if (!health) return errs::Fail(health.error());
  std::string daemon_version;
  // A failed version request is not an error: daemon_version just stays empty.
  if (auto v = cl.DoView(c, "GET", "/api/v1/version", nullptr, {{"version", Kind::kText}})) {
    daemon_version = Str(*v, "version");
  }
  auto sources = cl.ListSources(c);
  if (!sources) return errs::Fail(sources.error());
  auto zones = cl.ListZones(c);
  if (!zones) return errs::Fail(zones.error());
  auto node_records = cl.ListNodeRecords(c);
  auto ddns_records = cl.ListDDNSRecords(c);
  Json leases = OptionalList(e, c, "/api/v1/hub/leases", "leases");
  Json announcements = OptionalList(e, c, "/api/v1/hub/announcements", "announcements");

  std::vector<Json> tailnets;
  std::string ipv4, ipv6;
  // Tailscale sources are collected for their own section and give no public address. From the
  // others, the first non-empty IPv4 and the first non-empty IPv6 are kept independently: if
  // source A has only IPv4 and source B has both, the report shows A's IPv4 next to B's IPv6.
  for (const auto& s : *sources) {
    if (Str(s, "type") == "tailscale") {
      tailnets.push_back(s);
      continue;
    }
    auto addr = s.find("public_address");
    if (addr == s.end()) continue;
    if (ipv4.empty()) ipv4 = Str(*addr, "ipv4");
    if (ipv6.empty()) ipv6 = Str(*addr, "ipv6");
  }
  // A list that could not be loaded counts as 0, so 0 can mean no enabled records or no answer.
  size_t enabled_nodes = node_records ? CountEnabled(*node_records) : 0;
  size_t enabled_ddns = ddns_records ? CountEnabled(*ddns_records) : 0;

  // JSON mode returns here, before any text is built. With no Tailscale source, tailscale_networks
  // is null rather than an empty list.
  if (e.json()) {
    return e.WriteJSON(Assembled({
        {"announcements", announcements},
        {"daemon_version", daemon_version},
        {"enabled_ddns_records", enabled_ddns},
        {"enabled_node_records", enabled_nodes},
        {"endpoint", cl.base_url()},
        {"free_leases", leases},
        {"health", *health},
        {"public_ipv4", ipv4},
        {"public_ipv6", ipv6},
        {"tailscale_networks", tailnets.empty() ? Json(nullptr) : List(tailnets)},
        {"zones", List(*zones)},
    }));
  }
  std::string shown = Unusable(daemon_version) ? e.version() : daemon_version;
  std::string out =
      fmt::format("Quorel 运行状态：正常 (v{} · {})\n", WithoutV(shown), cl.base_url());
  if (std::string next = Str(*health, "next_dns_sync_at"); !next.empty()) {
    out += fmt::format("下次自动同步：{}\n", next);
  }
  out += fmt::format("本机公网地址：IPv4 {} | IPv6 {}\n", Unusable(ipv4) ? "未探测" : ipv4,
                     Unusable(ipv6) ? "未探测" : ipv6);
  out += fmt::format(
      "Tailscale 网络：{} 个 | 域名：{} 个 | 已启用节点解析：{} 条 | 已启用 DDNS：{} 条\n",
      tailnets.size(), zones->size(), enabled_nodes, enabled_ddns);
  if (!tailnets.empty()) {
    out += "\n[Tailscale 网络]\n";
    for (const auto& n : tailnets) {
      std::string mode = Unusable(Str(n, "auth_mode")) ? "api_key" : Str(n, "auth_mode");
      std::string count = Has(n, "node_count") ? fmt::format("{} 台", Int(n, "node_count")) : "-";
      // Paused is tested first, so a disabled network shows as paused even if its last sync
      // failed; the error text appears only for an enabled one.
      std::string state = !Bool(n, "enabled") ? "已暂停"
                          : Str(n, "last_sync_status") == "failed" ? "异常: " + Str(n, "last_error")
                                                                   : "正常";
      out += fmt::format("  - {} ({}) · {} · {}\n", Str(n, "name"), mode, count, state);
    }
  }
  if (!zones->empty()) {
    out += "\n[已配置域名]\n";
    for (const auto& z : *zones) {
      out += fmt::format("  - *.{} (TTL {}s · {})\n", RecordBase(z), Int(z, "default_ttl"),
                         Bool(z, "enabled") ? "已启用" : "已暂停");
    }
  }
  e.out() << out;
  return {};
}

// Serves both commands: preview is just the default of --dry-run, so preview and "sync --dry-run"
// take the same path. Applying goes through ApplySync; previewing posts to the preview endpoint,
// projects the answer onto the known fields and prints that as JSON or text.
errs::Status CmdSync(RunEnv& e, const ctx::Context& c, const Words& words, bool preview) {
  FlagSet flags("sync");
  bool* dry_run = flags.Bool("dry-run", preview, "仅预览云端变更，不实际执行");
  bool* no_source_sync =
      flags.Bool("no-source-sync", false, "跳过拉取数据源，直接根据本地状态同步云端");
  if (auto st = flags.ParseReordered(words); !st) return st;
  if (!*dry_run) {
    auto applied = e.ApplySync(c, !*no_source_sync);
    if (!applied) return errs::Fail(applied.error());
    return e.Emit(*applied,
                  fmt::format("同步完成（状态: {}）· 新增 {} · 更新 {} · 移除 {} · 错误 {}\n",
                              Natural(*applied, "status"), Natural(*applied, "created_count"),
                              Natural(*applied, "updated_count"),
                              Natural(*applied, "deleted_count"), Natural(*applied, "error_count")));
  }
  nlohmann::json answer = nlohmann::json::object();
  if (auto st = e.client().Do(c, "POST", "/api/v1/reconcile/preview", nullptr, &answer); !st) {
    return st;
  }
  // The preview shape: created_at, zones with zone_id, zone_name and a plan
  // of blocked and actions.
  auto shape = [&]() -> errs::Result<Json> {
    // Every failed projection leaves the lambda early, and the one Wrap after it gives them all
    // the same context.
    auto top = Project(answer, {{"created_at", Kind::kText}});
    if (!top) return top;
    // Stays null if the answer has no zones or null zones, while an empty array stays an empty
    // array, so JSON output keeps the two apart.
    Json zones_out = nullptr;
    if (const auto* zones = answer.is_object() && answer.contains("zones") ? &answer["zones"] : nullptr;
        zones != nullptr && !zones->is_null()) {
      if (!zones->is_array()) return errs::Fail(errs::New("json: member zones is not an array"));
      zones_out = Json::array();
      for (const auto& z : *zones) {
        auto zone = Project(z, {{"zone_id", Kind::kText}, {"zone_name", Kind::kText}});
        if (!zone) return zone;
        Json plan = Json::object();
        // Each zone gets a plan with both members even if the answer had none, because the text
        // loop further down reads plan and actions without testing that they exist.
        plan["blocked"] = false;
        plan["actions"] = nullptr;
        if (z.contains("plan") && !z["plan"].is_null()) {
          auto p = Project(z["plan"], {{"blocked", Kind::kBool}});
          if (!p) return p;
          plan["blocked"] = (*p)["blocked"];
          const auto& acts = z["plan"];
          if (acts.contains("actions") && !acts["actions"].is_null()) {
            auto list = ProjectList(&acts["actions"], PreviewActionSchema());
            if (!list) return errs::Fail(list.error());
            plan["actions"] = List(*list);
          }
        }
        (*zone)["plan"] = std::move(plan);
        zones_out.push_back(std::move(*zone));
      }
    }
    (*top)["zones"] = std::move(zones_out);
    return top;
  }();
  if (!shape) return errs::Fail(errs::Wrap(shape.error(), "解析服务响应失败"));
  if (e.json()) return e.WriteJSON(*shape);
  std::string out;
  if ((*shape)["zones"].is_array()) {
    for (const auto& z : (*shape)["zones"]) {
      const auto& actions = z["plan"]["actions"];
      if (!actions.is_array()) continue;
      for (const auto& a : actions) {
        // No-op actions are hidden from the text only; the JSON output above still lists them.
        if (Str(a, "action") == "noop") continue;
        std::string value = Unusable(Str(a, "value")) ? "-" : Str(a, "value");
        out += fmt::format("[{}] {} ({}) -> {} ({})\n", text::AsciiToUpper(Str(a, "action")),
                           Str(a, "record"), Str(a, "type"), value, Str(a, "reason"));
      }
    }
  }
  // The text is empty when there are no zones, no actions, or only no-ops, for example two zones
  // with one noop each.
  if (out.empty()) out = "云端 DNS 记录与本地配置完全一致，无待执行变更。\n";
  e.out() << out;
  return {};
}

// Builds the query, then reads the answer in two steps: total from the top level, events as a list
// with its own schema. If either step fails, the whole answer is reported as unreadable and
// nothing is shown in part.
errs::Status CmdAudit(RunEnv& e, const ctx::Context& c, const Words& words) {
  FlagSet flags("audit");
  int64_t* limit = flags.Int("limit", 20, "返回条数");
  std::string* result = flags.String("result", "", "按结果过滤: succeeded | partial | failed");
  if (auto st = flags.ParseReordered(words); !st) return st;
  httpclient::QueryValues q = {{"limit", std::to_string(*limit)}};
  // A blank filter is left out of the query instead of being sent as an empty result parameter.
  if (std::string r(text::TrimSpace(*result)); !r.empty()) q.emplace_back("result", r);
  nlohmann::json answer = nlohmann::json::object();
  if (auto st = e.client().Do(c, "GET", "/api/v1/audit?" + httpclient::EncodeQuery(q), nullptr,
                              &answer);
      !st) {
    return st;
  }
  auto total = Project(answer, {{"total", Kind::kInt}});
  if (!total) return errs::Fail(errs::Wrap(total.error(), "解析服务响应失败"));
  // raw points into answer, so answer must stay alive and unchanged until the JSON branch below
  // has used raw. A null pointer stands for an answer that is no object or has no events member.
  const nlohmann::json* raw = answer.is_object() && answer.contains("events") ? &answer["events"]
                                                                                : nullptr;
  auto events = ProjectList(raw, AuditEventSchema());
  if (!events) return errs::Fail(errs::Wrap(events.error(), "解析服务响应失败"));
  if (e.json()) {
    Json out = Json::object();
    out["events"] = raw == nullptr || raw->is_null() ? Json(nullptr) : List(*events);
    out["total"] = (*total)["total"];
    return e.WriteJSON(out);
  }
  if (events->empty()) {
    e.out() << "暂无匹配的审计日志。\n";
    return {};
  }
  std::string out;
  for (const auto& ev : *events) {
    out += fmt::format("{}  [{}]  {} ({})", Str(ev, "occurred_at"), Str(ev, "result"),
                       Str(ev, "action"), Str(ev, "resource"));
    if (std::string d = Str(ev, "detail"); !d.empty()) out += " — " + d;
    out += "\n";
  }
  e.out() << out;
  return {};
}

// "get" is the default word and "show" means the same; "set" parses the remaining words as flags
// and patches just the settings that were given. Another word fails before a request is made.
errs::Status CmdSettings(RunEnv& e, const ctx::Context& c, const Words& words) {
  Words rest;
  std::string sub = SubcommandWord(words, "get", &rest);
  if (sub == "get" || sub == "show") {
    auto s = e.client().DoFree(c, "GET", "/api/v1/settings", nullptr);
    if (!s) return errs::Fail(s.error());
    std::string proxy_url = Natural(*s, "proxy_url");
    if (Unusable(proxy_url)) proxy_url = "无";
    return e.Emit(*s, fmt::format(
                          "同步间隔: {}s | 请求超时: {}s | 出站代理: {} ({}) | DDNS绕过代理: {}\n",
                          Natural(*s, "sync_interval_seconds"),
                          Natural(*s, "request_timeout_seconds"), Natural(*s, "proxy_mode"),
                          proxy_url, Natural(*s, "ddns_bypass_proxy")));
  }
  if (sub != "set") {
    return errs::Fail(
        errs::Newf("未知的 settings 子命令 {}（可用: get, set）", text::Quote(sub)));
  }
  FlagSet flags("settings set");
  // The defaults mark a flag as not given: -1 for numbers, and "__unset__" for the two addresses,
  // where an empty string is a real value. So --proxy-url "" sends an empty proxy_url, while
  // leaving the flag out sends nothing.
  int64_t* interval = flags.Int("interval", -1, "后台同步间隔秒数 (30~86400)");
  int64_t* timeout = flags.Int("timeout", -1, "请求超时秒数 (5~120)");
  std::string* proxy_mode = flags.String("proxy-mode", "", "出站代理模式: system | direct | custom");
  std::string* proxy_url = flags.String("proxy-url", "__unset__", "自定义代理地址");
  std::string* bypass = flags.String("ddns-bypass", "", "公网探测绕过代理: true | false");
  std::string* hub = flags.String("hub-endpoint", "__unset__", "自定义免费域名网关地址");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  Json body = Json::object();
  if (*interval > 0) body["sync_interval_seconds"] = *interval;
  if (*timeout > 0) body["request_timeout_seconds"] = *timeout;
  if (!text::TrimSpace(*proxy_mode).empty()) body["proxy_mode"] = text::TrimSpace(*proxy_mode);
  if (*proxy_url != "__unset__") body["proxy_url"] = text::TrimSpace(*proxy_url);
  if (!text::TrimSpace(*bypass).empty()) {
    body["ddns_bypass_proxy"] = text::EqualFold(text::TrimSpace(*bypass), "true") || *bypass == "1";
  }
  if (*hub != "__unset__") body["hub_endpoint"] = text::TrimSpace(*hub);
  if (body.empty()) {
    return errs::Fail(errs::New(
        "请至少指定一项需要修改的设置（例如 --interval 300 或 --proxy-mode direct）"));
  }
  auto s = e.client().DoFree(c, "PATCH", "/api/v1/settings", &body);
  if (!s) return errs::Fail(s.error());
  return e.Emit(*s, "运行设置已保存并立即生效。\n");
}

}  // namespace cli
