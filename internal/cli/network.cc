// Network, device and DDNS record commands.
#include <fmt/format.h>

#include "internal/cli/commands.h"
#include "internal/cli/flags.h"
#include "internal/cli/table.h"
#include "internal/httpclient/url.h"
#include "internal/text/text.h"

namespace cli {
namespace {

// The id as one path segment for a request URL. It is escaped here, so callers append the result
// directly and must not escape it again.
std::string Seg(const Json& obj) { return httpclient::PathEscape(Str(obj, "id")); }
// For table cells: blank text and "<nil>" become a dash; other text is returned untrimmed.
std::string OrDash(const std::string& s) { return Unusable(s) ? "-" : s; }

// ---- network ----

errs::Status NetworkList(RunEnv& e, const ctx::Context& c) {
  auto sources = e.client().ListSources(c);
  if (!sources) return errs::Fail(sources.error());
  // Returns before the empty check, so scripts get {"sources":[]} rather than the sentence meant
  // for people.
  if (e.json()) return e.WriteJSON(Assembled({{"sources", List(*sources)}}));
  if (sources->empty()) {
    e.out() << "尚未配置任何数据源。\n";
    return {};
  }
  Table t({"ID", "名称", "类型", "接入模式", "状态", "设备/公网IP"});
  for (const auto& s : *sources) {
    // Paused outranks a failed sync: a disabled source whose last sync failed shows as paused.
    std::string state = !Bool(s, "enabled")                          ? "暂停"
                        : Str(s, "last_sync_status") == "failed" ? "同步失败"
                                                                   : "启用";
    std::string devices = "-";
    // A count of 0 is still shown as a count, because Has tests for presence and not for the
    // value. The public address is looked at only when there is no count.
    if (Has(s, "node_count")) {
      devices = fmt::format("{} 台设备", Int(s, "node_count"));
    } else if (auto a = s.find("public_address"); a != s.end()) {
      devices = OrDash(Trimmed(Str(*a, "ipv4") + " " + Str(*a, "ipv6")));
    }
    t.Add({Str(s, "id"), Str(s, "name"), Str(s, "type"), OrDash(Str(s, "auth_mode")), state,
           devices});
  }
  e.out() << t.Render();
  return {};
}

// Prints a free-form answer, so text members are read with Natural, which also copes with numbers
// and missing members. The whole answer goes to Emit beside the sentence.
errs::Status NetworkLocalCheck(RunEnv& e, const ctx::Context& c) {
  auto a = e.client().DoFree(c, "GET", "/api/v1/system/tailscale-local", nullptr);
  if (!a) return errs::Fail(a.error());
  std::string text;
  // Anything but a JSON true, including a missing member, takes the branch that shows the answer's
  // message.
  if (Bool(*a, "running")) {
    std::string host = Natural(*a, "self_hostname");
    text = fmt::format(
        "本机 Tailscale 正在运行（主机名: {}, 可见设备: {} 台），支持 `--mode local_cli` 免密钥直连。\n",
        Unusable(host) ? "-" : host, Natural(*a, "node_count"));
  } else {
    text = fmt::format("本机 Tailscale 不可直接读取：{}\n", Natural(*a, "message"));
  }
  return e.Emit(*a, text);
}

// Creates a Tailscale source from the flags. All credential members are sent whatever the mode is,
// as empty text when their flag wasn't given.
errs::Status NetworkAdd(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("network add");
  std::string* name = flags.String("name", "Tailscale", "网络名称");
  std::string* mode = flags.String("mode", "local_cli", "接入方式: local_cli | oauth | api_key");
  std::string* tailnet = flags.String("tailnet", "-", "Tailnet 名称");
  std::string* oauth_id = flags.String("oauth-id", "", "OAuth Client ID");
  std::string* oauth_secret = flags.String("oauth-secret", "", "OAuth Client Secret");
  std::string* api_key = flags.String("api-key", "", "Tailscale API Key");
  // The flag pointers hold their defaults until this call, so they are read only after it
  // succeeds.
  if (auto st = flags.ParseReordered(rest); !st) return st;
  Json body = Json::object();
  body["type"] = "tailscale";
  body["name"] = Trimmed(*name);
  body["auth_mode"] = Trimmed(*mode);
  body["tailnet"] = Trimmed(*tailnet);
  body["oauth_client_id"] = Trimmed(*oauth_id);
  body["oauth_client_secret"] = Trimmed(*oauth_secret);
  body["api_key"] = Trimmed(*api_key);
  body["enabled"] = true;
  auto src = e.client().DoView(c, "POST", "/api/v1/sources", &body, SourceSchema());
  // The secrets are wiped as soon as the request is over and before its result is checked, so a
  // failed request clears them too. Moving this below the error return would leave them in memory
  // on that path.
  for (const char* secret : {"oauth_client_secret", "api_key"}) {
    // get_ref gives the string stored inside the body. A get<std::string> would return a copy, and
    // wiping that would leave the body as it was.
    std::string& s = body[secret].get_ref<std::string&>();
    WipeSecret(s);
  }
  WipeSecret(*oauth_secret);
  WipeSecret(*api_key);
  if (!src) return errs::Fail(src.error());
  return e.Emit(*src, fmt::format("已连接 Tailscale 网络「{}」（模式: {}，已拉取 {} 台设备）\n",
                                  Str(*src, "name"), Str(*src, "auth_mode"),
                                  Int(*src, "node_count")));
}

// Serves both enable and disable; sub must be one of the two, as CmdNetwork ensures, since any
// word but "enable" means disable. Only the first word of rest is used.
errs::Status NetworkToggle(RunEnv& e, const ctx::Context& c, const std::string& sub,
                           const Words& rest) {
  if (rest.empty()) return errs::Fail(errs::Newf("用法: quorel network {} <网络名称或ID>", sub));
  auto src = e.client().ResolveTailscaleSource(c, rest.front());
  if (!src) return errs::Fail(src.error());
  bool enable = sub == "enable";
  // The double braces make an object, {"enabled":true}. With single braces nlohmann::json would
  // build the array ["enabled",true].
  Json body = {{"enabled", enable}};
  auto updated = e.client().DoView(c, "PATCH", "/api/v1/sources/" + Seg(*src), &body, SourceSchema());
  if (!updated) return errs::Fail(updated.error());
  // The name comes from the updated view, so the message shows what the server holds after the
  // change.
  return e.Emit(*updated,
                fmt::format("网络「{}」已{}\n", Str(*updated, "name"), enable ? "启用" : "暂停"));
}

// Removes a source in two stages: argument checks that need no server, then lookup and deletion. A
// missing name is reported before a missing --yes.
errs::Status NetworkRemove(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("network remove");
  bool* yes = flags.Bool("yes", false, "确认移除");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  if (flags.Args().empty()) {
    return errs::Fail(errs::New("用法: quorel network remove <网络名称或ID> --yes"));
  }
  // This check stands before the first request, so a call without --yes changes nothing.
  if (!*yes) {
    return errs::Fail(errs::New(
        "移除 Tailscale 网络会同步清理其关联设备与云端解析记录，请确认后添加 `--yes` 参数执行"));
  }
  auto src = e.client().ResolveTailscaleSource(c, flags.Arg0());
  if (!src) return errs::Fail(src.error());
  // Receives the answer to the deletion, which isn't used further: the report is built from the
  // view looked up beforehand.
  nlohmann::json dropped;
  if (auto st = e.client().Do(c, "DELETE", "/api/v1/sources/" + Seg(*src), nullptr, &dropped); !st) {
    return st;
  }
  return e.Emit(Assembled({{"deleted", true}, {"id", Str(*src, "id")}, {"name", Str(*src, "name")}}),
                fmt::format("已移除 Tailscale 网络「{}」\n", Str(*src, "name")));
}

// ---- node ----

// The name under which a node record publishes its device.
std::string PublishedName(const Json& record, const Json& node, const Json& zone) {
  if (Str(record, "mode") == "custom" && !Str(record, "record_name").empty()) {
    return Str(record, "record_name");
  }
  return text::ToLower(Str(node, "hostname")) + "." + RecordBase(zone);
}

// Prefers IPv4 and falls back to IPv6; the result is empty when the node has neither.
std::string NodeAddress(const Json& node) {
  return Unusable(Str(node, "ipv4")) ? Str(node, "ipv6") : Str(node, "ipv4");
}

// Joins nodes with sources, zones and records by id, then prints the joined rows as JSON or as a
// table. Both outputs use the same rows, so what is added to a row for one also reaches the other.
errs::Status NodeList(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("node list");
  std::string* network = flags.String("network", "", "按网络名称或ID筛选");
  bool* online = flags.Bool("online", false, "仅在线");
  bool* offline = flags.Bool("offline", false, "仅离线");
  std::string* search = flags.String("search", "", "搜索关键字");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  Client& cl = e.client();
  std::string source_id;
  // A blank --network leaves source_id empty, and the node query then gets no source to narrow by.
  if (!Trimmed(*network).empty()) {
    auto src = cl.ResolveTailscaleSource(c, *network);
    if (!src) return errs::Fail(src.error());
    source_id = Str(*src, "id");
  }
  // Three states: unset means no filter on the online state. When both flags are given, --online
  // wins.
  std::optional<bool> filter;
  if (*online) {
    filter = true;
  } else if (*offline) {
    filter = false;
  }
  auto sources = cl.ListSources(c);
  auto zones = cl.ListZones(c);
  auto records = cl.ListNodeRecords(c);
  auto nodes = cl.ListAllNodes(c, source_id, filter, *search);
  // Only the node query is fatal. Sources, zones and records merely enrich the rows, so if one of
  // them failed, the list still appears with a default network name or without bound names.
  if (!nodes) return errs::Fail(nodes.error());
  std::vector<Json> rows;
  for (const auto& n : *nodes) {
    Json row = n;
    std::string network_name;
    if (sources) {
      for (const auto& s : *sources) {
        if (Str(s, "id") == Str(n, "source_id")) network_name = Str(s, "name");
      }
    }
    row["network_name"] = Unusable(network_name) ? "Tailscale" : network_name;
    Json bound = Json::array();
    // Both lists are needed, since a derived name takes its base from the zone.
    if (records && zones) {
      for (const auto& r : *records) {
        if (Str(r, "node_id") != Str(n, "id") || !Bool(r, "enabled")) continue;
        // A record counts only when its zone is enabled too; a record whose zone is disabled or
        // not found adds no name. The search ends at the first match, so a record yields at most
        // one name.
        for (const auto& z : *zones) {
          if (Str(z, "id") == Str(r, "zone_id") && Bool(z, "enabled")) {
            bound.push_back(PublishedName(r, n, z));
            break;
          }
        }
      }
    }
    // Set even when empty, as the table code below relies on the member being there.
    row["bound_domains"] = std::move(bound);
    rows.push_back(std::move(row));
  }
  if (e.json()) return e.WriteJSON(Assembled({{"nodes", List(rows)}, {"total", rows.size()}}));
  if (rows.empty()) {
    e.out() << "未找到符合条件的 Tailscale 设备。\n";
    return {};
  }
  Table t({"主机名", "网络", "在线", "IPv4", "已绑定解析域名"});
  for (const auto& r : rows) {
    std::vector<std::string> names;
    // r is const, and operator[] on a const JSON object requires that the key exists. The loop
    // above adds it to every row.
    for (const auto& b : r["bound_domains"]) names.push_back(b.get<std::string>());
    t.Add({Unusable(Str(r, "hostname")) ? Str(r, "display_name") : Str(r, "hostname"),
           Str(r, "network_name"), Bool(r, "online") ? "在线" : "离线", NodeAddress(r),
           names.empty() ? "-" : text::Join(names, ", ")});
  }
  e.out() << t.Render();
  return {};
}

// Points a name in a zone at a device. It resolves the node and zone, normalises the prefix, then
// updates the record for that pair or creates one, and finally asks for a sync unless told not to.
errs::Status NodeBind(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("node bind");
  std::string* zone_ref = flags.String("zone", "", "目标域名或ID（仅1个域名时可省略）");
  std::string* network = flags.String("network", "", "所属 Tailscale 网络名称或ID");
  std::string* prefix = flags.String("prefix", "", "自定义记录前缀（留空使用设备主机名）");
  std::string* type = flags.String("type", "A", "记录类型: A (默认) | auto | AAAA");
  int64_t* ttl = flags.Int("ttl", 0, "TTL 秒数（0 使用域名默认值）");
  bool* no_sync = flags.Bool("no-sync", false, "仅保存本地规则不立即同步云端");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  if (flags.Args().empty()) {
    return errs::Fail(errs::New(
        "用法: quorel node bind <设备名或ID> [--zone <域名>] [--prefix <前缀>] [--type A|auto|AAAA]"));
  }
  Client& cl = e.client();
  auto node = cl.ResolveNode(c, flags.Arg0(), *network);
  if (!node) return errs::Fail(node.error());
  auto zone = cl.ResolveZone(c, *zone_ref);
  if (!zone) return errs::Fail(zone.error());

  // Base and label are both lowercased, because the suffix test below compares bytes.
  std::string base = text::ToLower(RecordBase(*zone));
  std::string label = text::ToLower(text::TrimSpace(*prefix));
  while (label.starts_with(".")) label.erase(0, 1);
  while (label.ends_with(".")) label.pop_back();
  // Lets the user give a full name as the prefix. With base "home.example.com" (16 characters),
  // "nas.home.example.com" (20) is cut to 20 - 16 - 1 = 3 characters, "nas"; the extra 1 is the
  // dot.
  if (label.ends_with("." + base)) label.resize(label.size() - base.size() - 1);
  std::string mode = "custom";
  std::string record_name;
  // No prefix, or one equal to the hostname, chooses automatic mode and leaves record_name empty.
  // Any other label is stored as a full custom name.
  if (label.empty() || text::EqualFold(label, Str(*node, "hostname"))) {
    mode = "automatic";
  } else {
    record_name = label + "." + base;
  }

  auto records = cl.ListNodeRecords(c);
  if (!records) return errs::Fail(records.error());
  // Points into *records, so that list must stay alive and unchanged until the request below has
  // been made.
  const Json* existing = nullptr;
  for (const auto& r : *records) {
    // The record type isn't part of the match: binding the same device and zone again with another
    // --type changes the existing record instead of adding a second one.
    if (Str(r, "node_id") == Str(*node, "id") && Str(r, "zone_id") == Str(*zone, "id")) {
      existing = &r;
      break;
    }
  }
  Json body = Json::object();
  // Node and zone identify the record and are sent only on creation. The remaining members go out
  // in both cases, so running bind again also enables a disabled record and resets its TTL to the
  // flag's value.
  if (existing == nullptr) {
    body["node_id"] = Str(*node, "id");
    body["zone_id"] = Str(*zone, "id");
  }
  body["mode"] = mode;
  body["record_name"] = record_name;
  body["record_type"] = Trimmed(*type);
  body["ttl"] = *ttl;
  body["enabled"] = true;
  auto saved = existing != nullptr
                   ? cl.DoView(c, "PATCH", "/api/v1/dns/records/nodes/" + Seg(*existing), &body,
                               NodeRecordSchema())
                   : cl.DoView(c, "POST", "/api/v1/dns/records/nodes", &body, NodeRecordSchema());
  if (!saved) return errs::Fail(saved.error());
  // Stays null in the output when --no-sync is given, so a reader can tell that no sync was asked
  // for.
  Json sync = nullptr;
  std::string note;
  if (!*no_sync) sync = e.FollowUpSync(c, false, &note);
  // Built from the saved record, not from the local label, so it follows the mode and name the
  // server returned.
  std::string fqdn = PublishedName(*saved, *node, *zone);
  return e.Emit(
      Assembled(
          {{"fqdn", fqdn}, {"record", *saved}, {"sync", sync}, {"target", Str(*node, "ipv4")}}),
      fmt::format("已绑定节点 {} -> {} ({}, 类型 {})\n", Str(*node, "hostname"), fqdn,
                  NodeAddress(*node), Str(*saved, "record_type")) +
          note);
}

// Deletes the node's records in one zone, or in all zones when --zone is blank. Finding none is
// not an error: the command reports a count of 0.
errs::Status NodeUnbind(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("node unbind");
  std::string* zone_ref = flags.String("zone", "", "目标域名或ID");
  std::string* network = flags.String("network", "", "所属网络");
  bool* no_sync = flags.Bool("no-sync", false, "不立即同步云端");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  if (flags.Args().empty()) {
    return errs::Fail(errs::New("用法: quorel node unbind <设备名或ID> [--zone <域名>]"));
  }
  Client& cl = e.client();
  auto node = cl.ResolveNode(c, flags.Arg0(), *network);
  if (!node) return errs::Fail(node.error());
  // Empty means no zone filter in the loop below.
  std::string zone_id;
  if (!Trimmed(*zone_ref).empty()) {
    auto zone = cl.ResolveZone(c, *zone_ref);
    if (!zone) return errs::Fail(zone.error());
    zone_id = Str(*zone, "id");
  }
  auto records = cl.ListNodeRecords(c);
  if (!records) return errs::Fail(records.error());
  int64_t removed = 0;
  for (const auto& r : *records) {
    if (Str(r, "node_id") != Str(*node, "id")) continue;
    if (!zone_id.empty() && Str(r, "zone_id") != zone_id) continue;
    // The first failed deletion ends the command. Deletions already made stay in effect, and the
    // sync step isn't reached.
    if (auto st = cl.Do(c, "DELETE", "/api/v1/dns/records/nodes/" + Seg(r), nullptr, nullptr); !st) {
      return st;
    }
    ++removed;
  }
  Json sync = nullptr;
  std::string note;
  // Without a removal there is nothing to publish, so the sync is skipped and its member stays
  // null.
  if (removed > 0 && !*no_sync) sync = e.FollowUpSync(c, false, &note);
  return e.Emit(
      Assembled({{"node_id", Str(*node, "id")}, {"removed_count", removed}, {"sync", sync}}),
      fmt::format("已移除节点 {} 的 {} 条解析绑定\n", Str(*node, "hostname"), removed) + note);
}

// Switches records for one node, or with --all for a whole zone. The two ids act as filters, and
// an empty one lets everything through, so the checks below must leave at least one of them set.
errs::Status NodeToggle(RunEnv& e, const ctx::Context& c, const std::string& sub,
                        const Words& rest) {
  FlagSet flags("node " + sub);
  std::string* zone_ref = flags.String("zone", "", "目标域名或ID");
  std::string* network = flags.String("network", "", "所属网络");
  bool* all = flags.Bool("all", false, "对该域名下所有已配置节点解析批量开关");
  bool* no_sync = flags.Bool("no-sync", false, "不立即同步云端");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  Client& cl = e.client();
  bool target = sub == "enable";
  auto records = cl.ListNodeRecords(c);
  if (!records) return errs::Fail(records.error());
  std::string zone_id;
  // With --all the zone is resolved even when --zone is blank, leaving it to ResolveZone to pick
  // one or fail. This keeps the bulk form tied to a single zone.
  if (!Trimmed(*zone_ref).empty() || *all) {
    auto zone = cl.ResolveZone(c, *zone_ref);
    if (!zone) return errs::Fail(zone.error());
    zone_id = Str(*zone, "id");
  }
  std::string node_id;
  if (!*all) {
    if (flags.Args().empty()) {
      return errs::Fail(errs::Newf(
          "用法: quorel node {} <设备名或ID> [--zone <域名>]（或加 --all --zone <域名> 批量开关）",
          sub));
    }
    auto node = cl.ResolveNode(c, flags.Arg0(), *network);
    if (!node) return errs::Fail(node.error());
    node_id = Str(*node, "id");
  }
  int64_t updated = 0;
  for (const auto& r : *records) {
    if (!node_id.empty() && Str(r, "node_id") != node_id) continue;
    if (!zone_id.empty() && Str(r, "zone_id") != zone_id) continue;
    // Records already in the wanted state get no request and aren't counted. With three records of
    // which two are enabled, disable sends two requests and reports 2.
    if (Bool(r, "enabled") == target) continue;
    Json body = {{"enabled", target}};
    if (auto st = cl.Do(c, "PATCH", "/api/v1/dns/records/nodes/" + Seg(r), &body, nullptr); !st) {
      return st;
    }
    ++updated;
  }
  Json sync = nullptr;
  std::string note;
  // If no record changed state, no sync is asked for.
  if (updated > 0 && !*no_sync) sync = e.FollowUpSync(c, false, &note);
  return e.Emit(Assembled({{"enabled", target}, {"sync", sync}, {"updated_count", updated}}),
                fmt::format("已{} {} 条节点解析记录\n", target ? "开启" : "暂停", updated) + note);
}

// ---- ddns ----

errs::Status DDNSList(RunEnv& e, const ctx::Context& c) {
  auto records = e.client().ListDDNSRecords(c);
  if (!records) return errs::Fail(records.error());
  // Comes before the empty check, so JSON output stays a list even when there are no records.
  if (e.json()) return e.WriteJSON(Assembled({{"records", List(*records)}}));
  if (records->empty()) {
    e.out() << "尚未配置任何本机 DDNS 记录。\n";
    return {};
  }
  Table t({"ID", "完整域名", "类型", "当前IP", "TTL", "状态"});
  for (const auto& r : *records) {
    std::string ip = "等待探测";
    // Tried in this order, and the first usable value is shown. The waiting text remains when none
    // of them holds an address.
    for (const char* m : {"current_address", "current_ip", "current_ipv4", "current_ipv6"}) {
      if (!Unusable(Str(r, m))) {
        ip = Str(r, m);
        break;
      }
    }
    // A sync error outranks the enabled flag, so a paused record that still carries an error shows
    // the error.
    std::string state = !Str(r, "last_sync_error").empty() ? "异常: " + Str(r, "last_sync_error")
                        : Bool(r, "enabled")                ? "启用"
                                                            : "暂停";
    t.Add({Str(r, "id"), Str(r, "record_name"), Str(r, "record_type"), ip,
           std::to_string(Int(r, "ttl")), state});
  }
  e.out() << t.Render();
  return {};
}

// Asks for both address families in one request and passes the free-form answer to Emit along with
// a one-line summary.
errs::Status DDNSProbe(RunEnv& e, const ctx::Context& c) {
  Json body = {{"ipv4", {{"enabled", true}}}, {"ipv6", {{"enabled", true}}}};
  auto a = e.client().DoFree(c, "POST", "/api/v1/settings/probe-wan-ip", &body);
  if (!a) return errs::Fail(a.error());
  // Captures the answer by reference, so it must not outlive this function. Natural gives "<nil>"
  // for a missing member, which becomes the "not detected" text.
  auto shown = [&](std::string_view m) {
    std::string v = Natural(*a, m);
    return Unusable(v) ? std::string("未检测到") : v;
  };
  return e.Emit(*a, fmt::format("公网 IPv4: {} | 公网 IPv6: {}\n", shown("ipv4"), shown("ipv6")));
}

// Creates or updates the DDNS record that matches zone, name and type. The name may be a prefix, a
// full name or "@" for the base itself.
errs::Status DDNSSet(RunEnv& e, const ctx::Context& c, const Words& rest) {
  FlagSet flags("ddns set");
  std::string* zone_ref = flags.String("zone", "", "目标域名或ID（仅1个域名时可省略）");
  std::string* type_flag = flags.String("type", "A", "记录类型: A | AAAA");
  int64_t* ttl = flags.Int("ttl", 0, "TTL 秒数（0 使用域名默认值）");
  bool* no_sync = flags.Bool("no-sync", false, "不立即同步云端");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  if (flags.Args().empty()) {
    return errs::Fail(errs::New(
        "用法: quorel ddns set <记录前缀或FQDN，根域用@> [--zone <域名>] [--type A|AAAA]"));
  }
  Client& cl = e.client();
  // The zone is resolved before EnsureWanIPSource is called, so a wrong zone stops the command
  // before that step.
  auto zone = cl.ResolveZone(c, *zone_ref);
  if (!zone) return errs::Fail(zone.error());
  auto source_id = cl.EnsureWanIPSource(c);
  if (!source_id) return errs::Fail(source_id.error());

  std::string object = text::ToLower(text::TrimSpace(flags.Arg0()));
  // Accepts the absolute form of a name by dropping one final dot: "home.example.com." becomes
  // "home.example.com".
  if (object.ends_with(".")) object.pop_back();
  std::string base = text::ToLower(RecordBase(*zone));
  std::string name;
  if (object.empty() || object == "@" || object == base) {
    name = base;
  } else if (object.ends_with("." + base)) {
    name = object;
  } else {
    name = object + "." + base;
  }
  std::string type = text::AsciiToUpper(text::TrimSpace(*type_flag));

  auto records = cl.ListDDNSRecords(c);
  if (!records) return errs::Fail(records.error());
  const Json* existing = nullptr;
  for (const auto& r : *records) {
    // The type is part of the match, so the A and AAAA records of one name stay separate. Name and
    // type ignore case.
    if (Str(r, "zone_id") == Str(*zone, "id") && text::EqualFold(Str(r, "record_name"), name) &&
        text::EqualFold(Str(r, "record_type"), type)) {
      existing = &r;
      break;
    }
  }
  Json body = Json::object();
  // An existing record keeps its source, zone, name and type; only the TTL and the enabled flag
  // are sent to it. Setting a paused record therefore turns it on again.
  if (existing == nullptr) {
    body["source_id"] = *source_id;
    body["zone_id"] = Str(*zone, "id");
    body["record_name"] = name;
    body["record_type"] = type;
  }
  body["ttl"] = *ttl;
  body["enabled"] = true;
  auto saved = existing != nullptr
                   ? cl.DoView(c, "PATCH", "/api/v1/dns/records/ddns/" + Seg(*existing), &body,
                               DDNSRecordSchema())
                   : cl.DoView(c, "POST", "/api/v1/dns/records/ddns", &body, DDNSRecordSchema());
  if (!saved) return errs::Fail(saved.error());
  Json sync = nullptr;
  std::string note;
  // Passes true as the second argument, unlike the other commands here, which pass false.
  if (!*no_sync) sync = e.FollowUpSync(c, true, &note);
  return e.Emit(Assembled({{"record", *saved}, {"sync", sync}}),
                fmt::format("已配置 DDNS 记录 {} ({})\n", Str(*saved, "record_name"),
                            Str(*saved, "record_type")) +
                    note);
}

errs::Status DDNSChange(RunEnv& e, const ctx::Context& c, const std::string& sub,
                        const Words& rest) {
  FlagSet flags("ddns " + sub);
  std::string* type = flags.String("type", "", "当同一域名存在 A 与 AAAA 时指定类型");
  bool* no_sync = flags.Bool("no-sync", false, "不立即同步云端");
  if (auto st = flags.ParseReordered(rest); !st) return st;
  if (flags.Args().empty()) {
    return errs::Fail(errs::Newf("用法: quorel ddns {} <完整记录域名或ID> [--type A|AAAA]", sub));
  }
  std::string object = flags.Arg0();
  // Two forms of the argument are kept: this normalised one is compared with names, while ids are
  // compared exactly with the trimmed original.
  std::string key = text::ToLower(text::TrimSpace(object));
  if (key.ends_with(".")) key.pop_back();
  Client& cl = e.client();
  auto records = cl.ListDDNSRecords(c);
  if (!records) return errs::Fail(records.error());
  // Holds pointers into *records, which isn't changed afterwards. Matches are collected first, so
  // an unknown name fails before any request that changes data.
  std::vector<const Json*> matches;
  for (const auto& r : *records) {
    if (Str(r, "id") != Trimmed(object) && !text::EqualFold(Str(r, "record_name"), key)) continue;
    // Without --type, a name that has both an A and an AAAA record matches twice, and both are
    // changed.
    if (!type->empty() && !text::EqualFold(Str(r, "record_type"), *type)) continue;
    matches.push_back(&r);
  }
  if (matches.empty()) {
    return errs::Fail(errs::Newf("未找到 DDNS 记录 {}", text::Quote(object)));
  }
  // Every spelling of remove that CmdDDNS lets through must also be listed here; one left out
  // would be treated as disable.
  bool remove = sub == "remove" || sub == "rm" || sub == "delete";
  for (const Json* r : matches) {
    std::string path = "/api/v1/dns/records/ddns/" + Seg(*r);
    errs::Status st;
    if (remove) {
      st = cl.Do(c, "DELETE", path, nullptr, nullptr);
    } else {
      Json body = {{"enabled", sub == "enable"}};
      st = cl.Do(c, "PATCH", path, &body, nullptr);
    }
    // Stops at the first failure, leaving the records handled before it changed and the sync not
    // requested.
    if (!st) return st;
  }
  Json sync = nullptr;
  std::string note;
  // Needs no check of the count, since an empty match list has already returned above.
  if (!*no_sync) sync = e.FollowUpSync(c, false, &note);
  // The action member carries the word as typed, so "rm" is reported as "rm" and not as "remove".
  return e.Emit(
      Assembled(
          {{"action", sub}, {"affected", static_cast<int64_t>(matches.size())}, {"sync", sync}}),
      fmt::format("已处理 {} 条 DDNS 记录 ({})\n", matches.size(), sub) + note);
}

}  // namespace

// Splits the words into a subcommand and the rest, then hands over to one function. Aliases are
// settled here, except that NetworkToggle gets the word itself because it needs to tell enable
// from disable. The list and local-check forms take no arguments, and extra words after them are
// ignored.
errs::Status CmdNetwork(RunEnv& e, const ctx::Context& c, const Words& words) {
  Words rest;
  std::string sub = SubcommandWord(words, "list", &rest);
  if (sub == "list" || sub == "ls") return NetworkList(e, c);
  if (sub == "local-check" || sub == "probe-local") return NetworkLocalCheck(e, c);
  if (sub == "add" || sub == "connect") return NetworkAdd(e, c, rest);
  if (sub == "enable" || sub == "disable") return NetworkToggle(e, c, sub, rest);
  if (sub == "remove" || sub == "rm" || sub == "delete") return NetworkRemove(e, c, rest);
  return errs::Fail(errs::Newf(
      "未知的 network 子命令 {}（可用: list, local-check, add, enable, disable, remove）",
      text::Quote(sub)));
}

// Unlike the network and DDNS lists, the node list receives the remaining words, because it has
// filter flags to parse.
errs::Status CmdNode(RunEnv& e, const ctx::Context& c, const Words& words) {
  Words rest;
  std::string sub = SubcommandWord(words, "list", &rest);
  if (sub == "list" || sub == "ls") return NodeList(e, c, rest);
  if (sub == "bind") return NodeBind(e, c, rest);
  if (sub == "unbind") return NodeUnbind(e, c, rest);
  if (sub == "enable" || sub == "disable") return NodeToggle(e, c, sub, rest);
  return errs::Fail(errs::Newf(
      "未知的 node 子命令 {}（可用: list, bind, unbind, enable, disable）", text::Quote(sub)));
}

errs::Status CmdDDNS(RunEnv& e, const ctx::Context& c, const Words& words) {
  Words rest;
  std::string sub = SubcommandWord(words, "list", &rest);
  if (sub == "list" || sub == "ls") return DDNSList(e, c);
  if (sub == "probe") return DDNSProbe(e, c);
  if (sub == "set" || sub == "add") return DDNSSet(e, c, rest);
  // These words share one function because they find their records in the same way; sub then
  // decides between deletion and an update. A new alias has to be added both here and in
  // DDNSChange.
  if (sub == "enable" || sub == "disable" || sub == "remove" || sub == "rm" || sub == "delete") {
    return DDNSChange(e, c, sub, rest);
  }
  return errs::Fail(errs::Newf(
      "未知的 ddns 子命令 {}（可用: list, probe, set, enable, disable, remove）", text::Quote(sub)));
}

}  // namespace cli
