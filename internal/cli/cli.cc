#include "internal/cli/cli.h"

#include <filesystem>

#include <fmt/format.h>

#include "internal/cli/client.h"
#include "internal/cli/commands.h"
#include "internal/cli/table.h"
#include "internal/text/text.h"

namespace cli {
namespace {

struct UsageRow {
  std::string_view synopsis;
  std::string_view description;
};

// Groups of command rows, separated by blank lines.
const std::vector<std::vector<UsageRow>>& CommandRows() {
  static const std::vector<std::vector<UsageRow>> rows = {
      {
          {"quorel status", "运行状态概览：公网地址、Tailscale 网络与域名"},
          {"quorel network list", "列出全部数据源（Tailscale 网络与公网 IP 探测源）"},
          {"quorel network local-check", "检测本机 Tailscale 客户端能否免密钥直连"},
          {"quorel network add [flags]", "连接 Tailscale 网络（local_cli / oauth / api_key）"},
          {"quorel network enable|disable <名称或ID>", "启用或暂停一个 Tailscale 网络"},
          {"quorel network remove <名称或ID> --yes", "移除 Tailscale 网络及其设备与云端解析记录"},
      },
      {
          {"quorel node list [--network <名>]", "列出设备及其已绑定的解析域名"},
          {"quorel node bind <设备名> [--zone <域名>]", "绑定设备到域名（默认仅 A 记录）并立即同步"},
          {"quorel node unbind <设备名> [--zone <域>]", "解除设备的解析绑定并立即同步"},
          {"quorel node enable|disable <设备名|--all>", "开启或暂停设备解析（--all 按域名批量开关）"},
      },
      {
          {"quorel ddns list", "列出本机公网 DDNS 记录"},
          {"quorel ddns probe", "探测本机公网 IPv4 / IPv6 地址"},
          {"quorel ddns set <记录名> [--zone <域名>]", "创建或更新 DDNS 记录（根域用 @）并立即同步"},
          {"quorel ddns enable|disable <FQDN或ID>", "开启或暂停 DDNS 记录"},
          {"quorel ddns remove <FQDN或ID>", "删除 DDNS 记录"},
      },
      {
          {"quorel domain list", "列出已配置的域名与 DNS 服务商"},
          {"quorel domain catalog", "查看免费子域名网关开放的根域名"},
          {"quorel domain claim-free [--prefix <名>]", "一键申领免费子域名（输出换机恢复码）"},
          {"quorel domain import-free <恢复码>", "用 quorel-free:// 恢复码导入免费子域名"},
          {"quorel domain add <域名> [flags]", "通过 DNS 服务商添加自有域名"},
          {"quorel domain enable|disable <域名或ID>", "启用或暂停域名"},
          {"quorel domain records <域名或ID>", "查看域名下受托管的云端记录"},
          {"quorel domain remove <域名或ID> --yes", "删除域名及其关联解析配置"},
      },
      {
          {"quorel sync [--dry-run]", "立即同步数据源并应用到云端（--dry-run 仅预览）"},
          {"quorel audit [--limit 20]", "查看审计日志"},
          {"quorel settings get|set [flags]", "查看或修改运行设置（同步间隔、超时、代理）"},
          {"quorel service <install|uninstall|status>", "管理无人值守的后台系统服务"},
          {"quorel agent-guide", "输出面向 AI Agent 的操作指南"},
      },
  };
  return rows;
}

// Descriptions start in the 45th column.
constexpr size_t kDescriptionColumn = 44;

std::string Row(std::string_view left, std::string_view description) {
  std::string line = "  " + std::string(left);
  size_t width = DisplayWidth(line);
  // At least one blank; the longest synopsis ends right before the column.
  line += width < kDescriptionColumn ? std::string(kDescriptionColumn - width, ' ') : " ";
  return line + std::string(description) + "\n";
}

}  // namespace

std::string UsageText(std::string_view version) {
  std::string out = fmt::format(
      "Quorel CLI ({}) — 动态域名 DDNS 与 Tailscale 节点解析控制命令行\n\n", version);
  out +=
      "不带子命令运行可执行文件将启动桌面客户端（加 --headless 则启动后台进程）；\n"
      "以下子命令操作正在运行的实例，终端用户与 AI Agent 均可使用。\n\n";
  out += "核心命令 | Commands:\n";
  bool first = true;
  for (const auto& group : CommandRows()) {
    if (!first) out += "\n";
    first = false;
    for (const auto& row : group) out += Row(row.synopsis, row.description);
  }
  out += "\n全局参数 | Global Flags:\n";
  out += Row("--json, -j", "严格 JSON 输出（推荐 AI Agent 与脚本使用）");
  out += Row("--url <URL>", "实例地址（默认自动发现，也可通过 QUOREL_API_URL 指定）");
  out += Row("--password <密码>", "受密码保护的实例的访问密码（也可通过 QUOREL_PASSWORD 指定）");
  return out;
}

std::string AgentGuide(std::string_view version) {
  return fmt::format(R"(# Quorel AI Agent CLI Operations Guide ({})

Quorel runs as a background process or desktop client and exposes DNS and Tailscale management through this command line.
Always pass `--json` to get deterministic JSON output without terminal colouring.

## 1. Recommended Discovery Workflow
1. Start with `quorel status --json` to learn the instance's addresses, networks and domains.
2. Without a domain, claim a free subdomain with `quorel domain claim-free [--prefix <label>] --json` and show the returned `recovery_code` to the user.
3. Or add the user's own domain with `quorel domain add <domain> --provider-type <type> --secret <token> --json`; the key-and-secret providers `alidns`, `dnspod`, `tencentcloud` and `kuzno` also need `--key-id <id>`.

## 2. Publishing Tailscale Devices to DNS (Default: IPv4 A record only)
1. Probe the local client with `quorel network local-check --json`.
2. Connect it with `quorel network add --name Tailscale --mode local_cli --json` (at most one such network), or further networks with `--mode oauth --oauth-id <id> --oauth-secret <secret>`.
3. List devices with `quorel node list --json`.
4. Bind a device with `quorel node bind <hostname> [--zone <domain>] [--prefix <custom-sub>] [--type A|auto|AAAA] --json`; `--zone` may be left out when only one domain is enabled; two networks with the same host name need `--network <name>` and a distinct `--prefix`.
5. Switch all records of a domain with `quorel node enable --all --zone <domain> --json` or `quorel node disable --all --zone <domain> --json`.
6. Remove a binding with `quorel node unbind <hostname> [--zone <domain>] --json`.

## 3. Managing Local Public WAN DDNS
1. Probe the public addresses with `quorel ddns probe --json`.
2. Publish them with `quorel ddns set home [--zone <domain>] [--type A|AAAA] [--ttl 300] --json`; use `@` for the apex and a label otherwise; the public-address source is created when absent.
3. List with `quorel ddns list --json`; disable with `quorel ddns disable <fqdn> --json`; remove with `quorel ddns remove <fqdn> --json`, each by the record's full name.

## 4. Safe Preview, Cloud Sync & Diagnostics
1. Preview pending DNS changes with `quorel sync --dry-run --json`.
2. Synchronise the sources and apply with `quorel sync --json`.
3. Read the audit trail with `quorel audit --limit 20 [--result failed] --json`.
4. Read settings with `quorel settings get --json`; change them with `quorel settings set --interval 300 --proxy-mode system --json`.

## 5. Safety Rules for AI Agents
1. Stored provider secrets, OAuth secrets and API keys are write-only; no command returns them.
2. `quorel domain remove` and `quorel network remove` are destructive: ask the user for explicit confirmation before passing `--yes`.
)",
                     version);
}

FailureOutput FormatFailure(const std::vector<std::string>& args, const errs::Error& err) {
  bool json = false;
  for (const auto& a : args) {
    std::string v = text::AsciiToLower(text::TrimSpace(a));
    if (v == "--json" || v == "-j") json = true;
  }
  std::string message = err ? err.Message() : std::string();
  if (json) {
    Json obj = Json::object();
    obj["ok"] = false;
    obj["error"] = message;
    return {true, EncodeCompact(obj) + "\n"};
  }
  return {false, "错误: " + message + "\n"};
}

errs::Status Run(const ctx::Context& c, const std::vector<std::string>& args,
                 std::string_view version, std::ostream& out, std::ostream& err,
                 const env::Env* env, const RunOptions& options) {
  auto opts = ExtractGlobalOptions(args);
  if (!opts) return errs::Fail(opts.error());
  if (!text::TrimSpace(opts->workdir).empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(std::string(text::TrimSpace(opts->workdir)), ec);
    if (!ec) std::filesystem::current_path(abs, ec);
  }
  Words words = opts->words;
  if (!words.empty() && text::EqualFold(words.front(), "ctl")) words.erase(words.begin());
  if (words.empty()) {
    out << UsageText(version);
    return {};
  }
  std::string word = text::AsciiToLower(text::TrimSpace(words.front()));
  Words rest(words.begin() + 1, words.end());
  if (word == "-h" || word == "help" || word == "--help") {
    out << UsageText(version);
    return {};
  }
  if (word == "-v" || word == "version" || word == "--version") {
    if (opts->json) {
      out << EncodeIndented(Assembled({{"cli_version", std::string(version)}}));
    } else {
      out << "Quorel " << version << "\n";
    }
    return {};
  }
  if (word == "agent-guide") {
    out << AgentGuide(version);
    return {};
  }

  ClientOptions copts;
  copts.url = opts->url;
  copts.token = opts->token;
  copts.password = opts->password;
  copts.env = env;
  copts.transport = options.transport;
  auto client = Client::New(std::move(copts));
  WipeSecret(opts->password);
  WipeSecret(opts->token);
  if (!client) return errs::Fail(client.error());
  if (!opts->json && (*client)->PasswordInClearToRemote()) {
    err << "警告: 访问密码将以明文 HTTP 发送到非本机地址 " << (*client)->base_url()
        << "，建议改用 https\n";
  }
  RunEnv e(**client, opts->json, out, err, std::string(version));

  if (word == "status" || word == "overview") return CmdStatus(e, c);
  if (word == "network" || word == "networks" || word == "source" || word == "sources" ||
      word == "tailscale") {
    return CmdNetwork(e, c, rest);
  }
  if (word == "node" || word == "nodes") return CmdNode(e, c, rest);
  if (word == "ddns") return CmdDDNS(e, c, rest);
  if (word == "domain" || word == "domains" || word == "zone" || word == "zones") {
    return CmdDomain(e, c, rest);
  }
  if (word == "sync") return CmdSync(e, c, rest, false);
  if (word == "preview") return CmdSync(e, c, rest, true);
  if (word == "audit" || word == "logs") return CmdAudit(e, c, rest);
  if (word == "settings") return CmdSettings(e, c, rest);
  return errs::Fail(errs::Newf("未知子命令 {}，运行 `quorel --help` 查看可用命令", text::Quote(word)));
}

errs::Status RunEnv::WriteJSON(const Json& value) {
  out_ << EncodeIndented(value);
  if (!out_) return errs::Fail(errs::New("write output"));
  return {};
}

errs::Status RunEnv::Emit(const Json& value, std::string_view text) {
  if (json_) return WriteJSON(value);
  out_ << text;
  return {};
}

errs::Result<Json> RunEnv::ApplySync(const ctx::Context& c, bool sync_sources) {
  Json body = Json::object();
  body["confirm_deletes"] = true;
  body["sync_sources"] = sync_sources;
  return client_.DoFree(c, "POST", "/api/v1/reconcile/apply", &body);
}

Json RunEnv::FollowUpSync(const ctx::Context& c, bool sync_sources, std::string* note) {
  auto applied = ApplySync(c, sync_sources);
  if (applied) return *applied;
  std::string cause = applied.error().Message();
  if (note != nullptr) *note = "变更已保存，但立即同步云端失败: " + cause + "\n";
  return Assembled({{"ok", false}, {"error", cause}});
}

Json OptionalList(RunEnv& e, const ctx::Context& c, std::string_view path,
                  std::string_view member) {
  auto answer = e.client().DoFree(c, "GET", path, nullptr);
  if (!answer || !answer->is_object()) return nullptr;
  auto it = answer->find(std::string(member));
  if (it == answer->end() || !it->is_array()) return nullptr;
  return *it;
}

std::string SubcommandWord(const Words& words, std::string_view def, Words* rest) {
  if (words.empty()) {
    rest->clear();
    return std::string(def);
  }
  rest->assign(words.begin() + 1, words.end());
  return text::AsciiToLower(text::TrimSpace(words.front()));
}

}  // namespace cli
