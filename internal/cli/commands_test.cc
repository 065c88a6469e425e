// The commands against a real backend on a loopback port, with the fake
// hub, Tailscale API, address echoes and DNS API behind it; and the
// client's exchange against a scripted loopback API.
#include <sys/stat.h>

#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/tamrik/app.h"
#include "internal/cli/cli.h"
#include "internal/cli/client.h"
#include "internal/cli/commands.h"
#include "internal/cli/credentials.h"
#include "internal/cli/instance_test.h"
#include "internal/text/text.h"

namespace cli {
namespace {

using testing::Instance;
using testing::RunResult;

constexpr std::string_view kPasswordHint = "（可通过 --password 或 QUOREL_PASSWORD 传入访问密码）";

nlohmann::json ParseOut(const RunResult& r) {
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  EXPECT_FALSE(j.is_discarded()) << r.out << r.error;
  return j;
}

// Runs a command that must succeed.
RunResult Ok(Instance& inst, const std::vector<std::string>& args) {
  auto r = inst.Cli(args);
  EXPECT_TRUE(r.ok) << text::Join(args, " ") << ": " << r.error;
  return r;
}

// Claims a free subdomain with the given prefix; returns its name.
std::string ClaimFree(Instance& inst, const std::string& prefix) {
  auto r = Ok(inst, {"domain", "claim-free", "--prefix", prefix, "--json"});
  auto j = ParseOut(r);
  EXPECT_TRUE(j.value("recovery_code", "").starts_with("quorel-free://")) << r.out;
  return j.value("fqdn", "");
}

TEST(ConnectionTest, DiscoveryURLPasswordAndStoppedInstance) {
  Instance inst;
  ASSERT_TRUE(inst.ready());
  struct stat st{};
  ASSERT_EQ(::stat(inst.credentials_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RuntimeCredentials creds;
  ASSERT_TRUE(ReadRuntimeCredentials(inst.credentials_path().string(), &creds));
  EXPECT_EQ(creds.endpoint, inst.URL());
  EXPECT_FALSE(creds.token.empty());

  // Discovery through the credentials file.
  auto found = Ok(inst, {"status"});
  EXPECT_TRUE(found.out.starts_with("Quorel 运行状态：正常 (v0.2.0 · " + inst.URL() + ")\n"))
      << found.out;

  // Protect local callers with a password: from now on every API call
  // needs the token or a login.
  auto client = Client::New({.env = &inst.env()});
  ASSERT_TRUE(client);
  Json protect = {{"enabled", false}, {"protect_local", true}, {"new_password", "secret-pass"}};
  ASSERT_TRUE((*client)->Do(ctx::Context::Background(), "PUT", "/api/v1/settings/web-access",
                            &protect, nullptr));

  // The discovered token still opens the door; so does the environment's
  // address, which takes the discovered token along.
  Ok(inst, {"status"});
  inst.env().Set("QUOREL_API_URL", inst.URL() + "//");
  Ok(inst, {"status"});
  inst.env().Unset("QUOREL_API_URL");

  // An explicit --url never carries the discovered token.
  auto refused = inst.Cli({"--url", inst.URL(), "status"});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error, "请先输入访问密码登录" + std::string(kPasswordHint));

  auto wrong = inst.Cli({"status", "--url=" + inst.URL(), "--password", "not-it"});
  EXPECT_EQ(wrong.error, "访问密码验证失败: 访问密码错误" + std::string(kPasswordHint));

  // The right password logs in once for the whole run (status makes many
  // requests).
  auto right = inst.Cli({"--URL", inst.URL(), "--PASSWORD=secret-pass", "status", "--json"});
  ASSERT_TRUE(right.ok) << right.error;
  EXPECT_EQ(ParseOut(right)["endpoint"], inst.URL());
  auto audit = Ok(inst, {"audit", "--limit", "100", "--json"});
  int logins = 0;
  auto events = ParseOut(audit)["events"];
  for (const auto& ev : events) logins += ev["action"] == "login" ? 1 : 0;
  EXPECT_EQ(logins, 1);

  // The instance stops cleanly: its file stays, still naming the stopped
  // instance, so a client fails on that address instead of taking the
  // default one, where another instance may answer.
  std::string url = inst.URL();
  inst.Stop();
  ASSERT_EQ(::stat(inst.credentials_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RuntimeCredentials kept;
  ASSERT_TRUE(ReadRuntimeCredentials(inst.credentials_path().string(), &kept));
  EXPECT_EQ(kept.endpoint, url);
  const std::string refused_text =
      "无法连接到 Quorel 本地服务 (" + url + ")，请先启动 Quorel Desktop 客户端或后台服务: ";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"status"}, std::vector<std::string>{"--url", url, "status"}}) {
    auto down = testing::RunCommand(args, inst.env());
    EXPECT_FALSE(down.ok);
    EXPECT_TRUE(down.error.starts_with(refused_text)) << down.error;
  }
  auto down = testing::RunCommand({"status", "-j"}, inst.env());
  auto failure = FormatFailure({"status", "-j"}, errs::New(down.error));
  EXPECT_TRUE(failure.to_stdout);
  auto j = nlohmann::json::parse(failure.text);
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["error"], down.error);
  EXPECT_TRUE(j["error"].get<std::string>().starts_with(refused_text)) << failure.text;
}

TEST(ConnectionTest, WorkdirChoosesTheCredentialsFile) {
  Instance inst;
  ASSERT_TRUE(inst.ready());
  std::error_code ec;
  auto saved = std::filesystem::current_path(ec);
  ASSERT_FALSE(ec);
  env::MapEnv env;  // no database path: the file under the work directory
  auto found = testing::RunCommand(
      {"--workdir", inst.credentials_path().parent_path().parent_path().string(), "status", "-j"},
      env);
  auto missing = testing::RunCommand({"--workdir=/nonexistent/quorel-dir", "version"}, env);
  std::filesystem::current_path(saved, ec);
  ASSERT_TRUE(found.ok) << found.error;
  EXPECT_EQ(ParseOut(found)["endpoint"], inst.URL());
  EXPECT_TRUE(missing.ok);
}

TEST(ConnectionTest, ProgramPrintsFailuresAndExitCodes) {
  env::MapEnv env;
  env.Set("QUOREL_API_URL", "http://127.0.0.1:1");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out_prefix;
    std::string err_prefix;
  };
  const Case cases[] = {
      {{"status"}, 1, "", "错误: 无法连接到 Quorel 本地服务 (http://127.0.0.1:1)，"},
      {{"status", " --JSON "}, 1, "{\"ok\":false,\"error\":\"无法连接到 Quorel 本地服务 (", ""},
      {{"--json", "domain", "add", "x.example", "--provider-type", "alidns"},
       1,
       "{\"ok\":false,\"error\":\"新建 DNS 服务商需传入 `--secret`（非 Cloudflare 平台还需传入 "
       "`--key-id`）\"}\n",
       ""},
      {{"--version"}, 0, "Quorel v0.2.0\n", ""},
      {{"-j", "version"}, 0, "{\n  \"cli_version\": \"v0.2.0\"\n}\n", ""},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int code = tamrik::Main(c.args, env, ctx::Context::Background());
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, c.code) << text::Join(c.args, " ");
    EXPECT_TRUE(out.starts_with(c.out_prefix)) << out;
    EXPECT_TRUE(err.starts_with(c.err_prefix)) << err;
    if (c.out_prefix.empty()) {
      EXPECT_EQ(out, "");
    }
    if (c.err_prefix.empty()) {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(ConnectionTest, TokenStaysOnThisMachine) {
  testing::TempDir dir;
  std::string db = (dir.path() / "data" / "quorel.db").string();
  ASSERT_FALSE(SaveRuntimeCredentials(db, "127.0.0.1:9", "local-token", timeutil::Time()).empty());
  env::MapEnv env;
  env.Set("TAMRIK_DATABASE_PATH", db);
  struct Case {
    std::string url_option;
    std::string url_env;
    std::string want_base;
    std::string want_token;
  };
  const Case cases[] = {
      {"", "", "http://127.0.0.1:9", "local-token"},
      {"", "127.0.0.1:9///", "http://127.0.0.1:9", "local-token"},
      {"http://127.0.0.1:9", "", "http://127.0.0.1:9", ""},
      {"", "http://192.0.2.1:9", "http://192.0.2.1:9", ""},
      {"", "https://quorel.example.test", "https://quorel.example.test", ""},
  };
  for (const auto& c : cases) {
    env::MapEnv e = env;
    if (!c.url_env.empty()) e.Set("QUOREL_API_URL", c.url_env);
    auto client = Client::New({.url = c.url_option, .env = &e});
    ASSERT_TRUE(client) << client.error().Message();
    EXPECT_EQ((*client)->base_url(), c.want_base);
    EXPECT_EQ((*client)->token(), c.want_token) << c.url_env << c.url_option;
  }
  // A password over plain http to another machine is warned about once;
  // the unknown word fails before anything is sent.
  auto warned = testing::RunCommand({"--url", "http://192.0.2.1:9", "--password", "pw", "frob"}, env);
  EXPECT_EQ(warned.error, "未知子命令 \"frob\"，运行 `quorel --help` 查看可用命令");
  EXPECT_EQ(std::count(warned.err.begin(), warned.err.end(), '\n'), 1) << warned.err;
  EXPECT_NE(warned.err.find("http://192.0.2.1:9"), std::string::npos);
  auto quiet = testing::RunCommand(
      {"--url", "http://192.0.2.1:9", "--password", "pw", "frob", "--json"}, env);
  EXPECT_EQ(quiet.err, "");
  auto local = testing::RunCommand({"--url", "http://127.0.0.1:9", "--password", "pw", "frob"}, env);
  EXPECT_EQ(local.err, "");
}

TEST(CommandLineTest, WordsAndFlagsThroughRun) {
  Instance inst;
  ASSERT_TRUE(inst.ready());
  struct Case {
    std::vector<std::string> args;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {{"ctl", "STATUS"}, ""},
      {{"Status", "--headless"}, ""},
      {{"-J", "network", "ls"}, ""},
      {{"network", "--json", "list"}, ""},
      {{"Frob"}, "未知子命令 \"frob\"，运行 `quorel --help` 查看可用命令"},
      {{"network", "Frob"},
       "未知的 network 子命令 \"frob\"（可用: list, local-check, add, enable, disable, remove）"},
      {{"node", "nope"}, "未知的 node 子命令 \"nope\"（可用: list, bind, unbind, enable, disable）"},
      {{"ddns", "x"}, "未知的 ddns 子命令 \"x\"（可用: list, probe, set, enable, disable, remove）"},
      {{"domain", "x"},
       "未知的 domain 子命令 \"x\"（可用: list, catalog, claim-free, import-free, add, enable, "
       "disable, records, remove）"},
      {{"settings", "x"}, "未知的 settings 子命令 \"x\"（可用: get, set）"},
      {{"audit", "--limit", "many"}, "audit: 参数 -limit 的值 \"many\" 不是有效整数"},
      {{"node", "bind", "laptop", "--bogus"},
       "node bind: 未知参数 -bogus（可用: --zone, --network, --prefix, --type, --ttl, --no-sync）"},
      // Flags after the object are moved ahead of it.
      {{"domain", "remove", "nowhere.example", "--yes"},
       "尚未配置任何域名，请先运行 `quorel domain claim-free` 或 `quorel domain add`"},
      {{"ddns", "set", "home", "--zone", "nowhere.example", "--no-sync"},
       "尚未配置任何域名，请先运行 `quorel domain claim-free` 或 `quorel domain add`"},
  };
  for (const auto& c : cases) {
    auto r = inst.Cli(c.args);
    EXPECT_EQ(r.ok, c.error.empty()) << text::Join(c.args, " ") << ": " << r.error;
    EXPECT_EQ(r.error, c.error) << text::Join(c.args, " ");
  }
  // A help flag inside a subcommand is a failure that lists the flags.
  auto help = inst.Cli({"node", "bind", "laptop", "-h"});
  EXPECT_FALSE(help.ok);
  EXPECT_TRUE(help.error.starts_with("node bind 可用参数:\n  --zone <文本>")) << help.error;
  // JSON output alike before and after the words.
  EXPECT_EQ(Ok(inst, {"--json", "network"}).out, Ok(inst, {"network", "-j"}).out);
}

TEST(NetworkCommandsTest, NetworksDevicesAndBindings) {
  Instance inst;
  ASSERT_TRUE(inst.ready());
  EXPECT_EQ(Ok(inst, {"network"}).out, "尚未配置任何数据源。\n");
  auto local = Ok(inst, {"network", "local-check"});
  EXPECT_TRUE(local.out.starts_with("本机 Tailscale 不可直接读取：")) << local.out;

  auto added = Ok(inst, {"network", "add", "--name", "Home", "--mode", "api_key", "--api-key",
                         "tskey-1", "--tailnet", "example.com"});
  EXPECT_TRUE(added.out.starts_with("已连接 Tailscale 网络「Home」（模式: api_key，已拉取 "))
      << added.out;
  auto list = Ok(inst, {"network", "list"});
  EXPECT_NE(list.out.find("Home"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("2 台设备"), std::string::npos) << list.out;
  auto sources = ParseOut(Ok(inst, {"network", "--json"}))["sources"];
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["auth_mode"], "api_key");
  EXPECT_FALSE(sources[0].contains("api_key"));

  auto nodes = ParseOut(Ok(inst, {"node", "list", "--json"}));
  EXPECT_EQ(nodes["total"], 2);
  EXPECT_EQ(nodes["nodes"][0]["network_name"], "Home");
  EXPECT_EQ(nodes["nodes"][0]["bound_domains"], nlohmann::json::array());
  EXPECT_EQ(Ok(inst, {"node", "list", "--search", "nothing-like-this"}).out,
            "未找到符合条件的 Tailscale 设备。\n");

  std::string fqdn = ClaimFree(inst, "home");
  ASSERT_FALSE(fqdn.empty());
  auto bound = Ok(inst, {"node", "bind", "laptop", "--no-sync"});
  EXPECT_EQ(bound.out, "已绑定节点 laptop -> laptop." + fqdn + " (100.64.0.1, 类型 A)\n");

  // A second bind in the same domain changes the record; the apply runs.
  auto rebound = ParseOut(Ok(inst, {"node", "bind", "LAPTOP", "--prefix", "web." + fqdn, "--json"}));
  EXPECT_EQ(rebound["fqdn"], "web." + fqdn);
  EXPECT_EQ(rebound["record"]["mode"], "custom");
  EXPECT_EQ(rebound["target"], "100.64.0.1");
  ASSERT_TRUE(rebound["sync"].is_object()) << rebound.dump();
  EXPECT_EQ(rebound["sync"]["status"], "succeeded") << rebound.dump();
  auto lease = inst.hub().LeaseByFQDN(fqdn);
  ASSERT_TRUE(lease);
  ASSERT_EQ(lease->records.size(), 1u);
  EXPECT_EQ(lease->records[0].label, "web");
  EXPECT_EQ(lease->records[0].value, "100.64.0.1");
  auto with_names = Ok(inst, {"node", "list"});
  EXPECT_NE(with_names.out.find("web." + fqdn), std::string::npos) << with_names.out;

  // Only records that change count; nothing to change runs no apply.
  auto unchanged = ParseOut(Ok(inst, {"node", "enable", "--all", "--json"}));
  EXPECT_EQ(unchanged["updated_count"], 0);
  EXPECT_TRUE(unchanged["sync"].is_null());
  EXPECT_EQ(Ok(inst, {"node", "disable", "--all", "--no-sync"}).out, "已暂停 1 条节点解析记录\n");
  auto disabled = ParseOut(Ok(inst, {"node", "list", "--json"}));
  EXPECT_EQ(disabled["nodes"][0]["bound_domains"], nlohmann::json::array());
  EXPECT_EQ(Ok(inst, {"node", "enable", "laptop", "--no-sync"}).out, "已开启 1 条节点解析记录\n");
  EXPECT_EQ(Ok(inst, {"node", "unbind", "laptop", "--no-sync"}).out,
            "已移除节点 laptop 的 1 条解析绑定\n");
  EXPECT_EQ(inst.Cli({"node", "bind", "ghost"}).error,
            "未找到设备 \"ghost\"，可运行 `quorel node list` 查看可用设备");

  EXPECT_EQ(Ok(inst, {"network", "disable", "home"}).out, "网络「Home」已暂停\n");
  EXPECT_EQ(Ok(inst, {"network", "enable", "Home"}).out, "网络「Home」已启用\n");
  EXPECT_EQ(inst.Cli({"network", "enable"}).error, "用法: quorel network enable <网络名称或ID>");
  auto unconfirmed = inst.Cli({"network", "remove", "Home"});
  EXPECT_EQ(unconfirmed.error,
            "移除 Tailscale 网络会同步清理其关联设备与云端解析记录，请确认后添加 `--yes` 参数执行");
  EXPECT_EQ(inst.Cli({"network", "remove", "--yes"}).error,
            "用法: quorel network remove <网络名称或ID> --yes");
  EXPECT_EQ(ParseOut(Ok(inst, {"network", "list", "--json"}))["sources"].size(), 1u);
  auto removed = ParseOut(Ok(inst, {"network", "rm", "Home", "--yes", "--json"}));
  EXPECT_EQ(removed["deleted"], true);
  EXPECT_EQ(removed["name"], "Home");
  // The network's devices went with it.
  EXPECT_EQ(inst.Cli({"node", "bind", "laptop"}).error,
            "未找到设备 \"laptop\"，可运行 `quorel node list` 查看可用设备");
}

TEST(NetworkCommandsTest, DDNSRecords) {
  Instance inst;
  ASSERT_TRUE(inst.ready());
  EXPECT_EQ(Ok(inst, {"ddns", "probe"}).out, "公网 IPv4: 203.0.113.7 | 公网 IPv6: 2001:db8::7\n");
  EXPECT_EQ(Ok(inst, {"ddns"}).out, "尚未配置任何本机 DDNS 记录。\n");
  std::string fqdn = ClaimFree(inst, "wan");
  ASSERT_FALSE(fqdn.empty());

  // The public-address source is made on demand; the apply probes first.
  auto set = ParseOut(Ok(inst, {"ddns", "set", "home", "--json"}));
  EXPECT_EQ(set["record"]["record_name"], "home." + fqdn);
  EXPECT_EQ(set["record"]["record_type"], "A");
  ASSERT_TRUE(set["sync"].is_object()) << set.dump();
  EXPECT_EQ(set["sync"]["status"], "succeeded") << set.dump();
  auto sources = ParseOut(Ok(inst, {"network", "list", "--json"}))["sources"];
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0]["name"], "本机公网 IP");
  auto lease = inst.hub().LeaseByFQDN(fqdn);
  ASSERT_TRUE(lease);
  ASSERT_EQ(lease->records.size(), 1u);
  EXPECT_EQ(lease->records[0].value, "203.0.113.7");

  // The same name and type only change TTL and state.
  EXPECT_EQ(Ok(inst, {"ddns", "add", "HOME." + fqdn + ".", "--ttl", "600", "--no-sync"}).out,
            "已配置 DDNS 记录 home." + fqdn + " (A)\n");
  auto records = ParseOut(Ok(inst, {"ddns", "list", "--json"}))["records"];
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["ttl"], 600);
  auto table = Ok(inst, {"ddns", "list"});
  EXPECT_NE(table.out.find("203.0.113.7"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("600"), std::string::npos) << table.out;

  EXPECT_EQ(Ok(inst, {"ddns", "set", "@", "--type", "aaaa", "--no-sync"}).out,
            "已配置 DDNS 记录 " + fqdn + " (AAAA)\n");
  EXPECT_EQ(Ok(inst, {"ddns", "disable", "home." + fqdn, "--no-sync"}).out,
            "已处理 1 条 DDNS 记录 (disable)\n");
  EXPECT_EQ(inst.Cli({"ddns", "remove", "nope"}).error, "未找到 DDNS 记录 \"nope\"");
  auto removed = ParseOut(Ok(inst, {"ddns", "rm", fqdn, "--type", "AAAA", "--json"}));
  EXPECT_EQ(removed["action"], "rm");
  EXPECT_EQ(removed["affected"], 1);
  EXPECT_TRUE(removed["sync"].is_object());
  EXPECT_EQ(ParseOut(Ok(inst, {"ddns", "list", "--json"}))["records"].size(), 1u);
}

TEST(DomainCommandsTest, FreeDomainSyncAuditStatusAndSettings) {
  Instance inst;
  ASSERT_TRUE(inst.ready());
  auto catalog = Ok(inst, {"domain", "catalog"});
  EXPECT_TRUE(catalog.out.starts_with("免费动态域名网关开放状态: ")) << catalog.out;
  EXPECT_EQ(Ok(inst, {"domain"}).out,
            "尚未配置任何域名。可运行 `quorel domain claim-free` 一键免费申领。\n");

  auto claimed = Ok(inst, {"domain", "claim-free", "--prefix", "box"});
  EXPECT_TRUE(claimed.out.starts_with("已成功申领并激活免费子域名：box.")) << claimed.out;
  EXPECT_NE(claimed.out.find("换机恢复码（请务必妥善保存）：quorel-free://"), std::string::npos);
  auto zones = ParseOut(Ok(inst, {"domain", "list", "--json"}));
  ASSERT_EQ(zones["zones"].size(), 1u);
  std::string fqdn = zones["zones"][0]["name"];
  EXPECT_EQ(zones["providers"][0]["type"], "tamrik_free");
  EXPECT_TRUE(zones["free_leases"].is_array());
  auto table = Ok(inst, {"domain", "ls"});
  EXPECT_NE(table.out.find("*." + fqdn), std::string::npos) << table.out;

  ASSERT_TRUE(inst.Cli({"ddns", "set", "home", "--no-sync"}).ok);
  auto preview = Ok(inst, {"sync", "--dry-run"});
  EXPECT_NE(preview.out.find("[CREATE] home." + fqdn + " (A) -> 203.0.113.7 ("), std::string::npos)
      << preview.out;
  auto plan = ParseOut(Ok(inst, {"preview", "--json"}));
  ASSERT_EQ(plan["zones"].size(), 1u);
  EXPECT_EQ(plan["zones"][0]["zone_name"], fqdn);

  auto synced = Ok(inst, {"sync"});
  EXPECT_TRUE(synced.out.starts_with("同步完成（状态: succeeded）· 新增 1 · 更新 0 · 移除 0 · 错误 0"))
      << synced.out;
  EXPECT_EQ(Ok(inst, {"preview"}).out, "云端 DNS 记录与本地配置完全一致，无待执行变更。\n");
  auto no_source = ParseOut(Ok(inst, {"sync", "--no-source-sync", "--json"}));
  EXPECT_EQ(no_source["status"], "succeeded");

  auto records = Ok(inst, {"domain", "records", fqdn});
  EXPECT_NE(records.out.find("home." + fqdn), std::string::npos) << records.out;
  auto records_json = ParseOut(Ok(inst, {"domain", "records", fqdn, "--json"}))["records"];
  ASSERT_EQ(records_json.size(), 1u);
  EXPECT_EQ(records_json[0]["value"], "203.0.113.7");

  auto audit = Ok(inst, {"logs", "--limit", "50"});
  EXPECT_NE(audit.out.find("ddns_record.change"), std::string::npos) << audit.out;
  EXPECT_EQ(Ok(inst, {"audit", "--result", "failed"}).out, "暂无匹配的审计日志。\n");

  auto status = ParseOut(Ok(inst, {"status", "--json"}));
  EXPECT_EQ(status.size(), 11u) << status.dump();
  EXPECT_EQ(status["enabled_ddns_records"], 1);
  EXPECT_EQ(status["enabled_node_records"], 0);
  EXPECT_EQ(status["public_ipv4"], "203.0.113.7");
  EXPECT_TRUE(status["tailscale_networks"].is_null());
  EXPECT_EQ(status["daemon_version"], "v0.2.0");
  EXPECT_EQ(status["zones"].size(), 1u);
  auto status_text = Ok(inst, {"overview"});
  EXPECT_NE(status_text.out.find("本机公网地址：IPv4 203.0.113.7 | IPv6 2001:db8::7\n"),
            std::string::npos)
      << status_text.out;
  EXPECT_NE(status_text.out.find("\n[已配置域名]\n  - *." + fqdn + " (TTL "), std::string::npos)
      << status_text.out;

  auto settings = Ok(inst, {"settings"});
  EXPECT_TRUE(settings.out.starts_with("同步间隔: ")) << settings.out;
  auto unchanged = inst.Cli({"settings", "set", "--interval", "0"});
  EXPECT_EQ(unchanged.error, "请至少指定一项需要修改的设置（例如 --interval 300 或 --proxy-mode direct）");
  auto changed = ParseOut(Ok(inst, {"settings", "set", "--interval", "600", "--json"}));
  EXPECT_EQ(changed["sync_interval_seconds"], 600);
  EXPECT_EQ(Ok(inst, {"settings", "set", "--proxy-mode", "direct"}).out, "运行设置已保存并立即生效。\n");
  EXPECT_FALSE(inst.Cli({"settings", "set", "--interval", "5"}).ok);

  EXPECT_EQ(Ok(inst, {"domain", "disable", fqdn + "."}).out, "域名 " + fqdn + " 已暂停\n");
  EXPECT_EQ(Ok(inst, {"domain", "enable", text::AsciiToUpper(fqdn)}).out,
            "域名 " + fqdn + " 已启用\n");
  EXPECT_EQ(inst.Cli({"domain", "remove", fqdn}).error,
            "删除域名会同步清理其关联解析配置，请确认后添加 `--yes` 参数执行");
  EXPECT_EQ(inst.Cli({"domain", "records", "other.example"}).error,
            "未找到域名 \"other.example\"，可运行 `quorel domain list` 查看已有域名");
  auto removed = ParseOut(Ok(inst, {"domain", "delete", fqdn, "--yes", "--json"}));
  EXPECT_EQ(removed["deleted"], true);
  EXPECT_EQ(removed["name"], fqdn);
}

TEST(DomainCommandsTest, ImportAndProviderDomains) {
  Instance first;
  ASSERT_TRUE(first.ready());
  auto claimed = ParseOut(Ok(first, {"domain", "claim-free", "--prefix", "moving", "--json"}));
  std::string code = claimed["recovery_code"];
  std::string fqdn = claimed["fqdn"];

  Instance second;
  ASSERT_TRUE(second.ready());
  EXPECT_EQ(second.Cli({"domain", "import-free"}).error,
            "用法: quorel domain import-free --code <quorel-free://恢复码>（或直接作为位置参数传入）");
  // Endpoints that would carry the lease token in the clear to another
  // machine are refused before anything is sent.
  first.hub().ClearRequests();
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"domain", "import-free", code, "--endpoint", "http://192.0.2.1"},
        std::vector<std::string>{"domain", "import-free",
                                 "quorel-free://" + fqdn + "?endpoint=http%3A%2F%2F192.0.2.1#tok"},
        std::vector<std::string>{"domain", "import-free", "--code",
                                 "Zorv-Free://" + fqdn + "?endpoint=https%3A%2F%2Fu%40hub.test#t"}}) {
    EXPECT_EQ(second.Cli(args).error, "云端服务网关地址格式无效");
  }
  EXPECT_EQ(first.hub().RequestCount(), 0u);
  EXPECT_EQ(Ok(second, {"domain", "import-free", "--code", code}).out, "已导入免费子域名：" + fqdn + "\n");
  EXPECT_EQ(ParseOut(Ok(second, {"domain", "list", "--json"}))["zones"][0]["name"], fqdn);

  // Own domains through a provider account.
  EXPECT_EQ(second.Cli({"domain", "add", "example.org"}).error,
            "新建 DNS 服务商需传入 `--secret`（非 Cloudflare 平台还需传入 `--key-id`）");
  EXPECT_EQ(second.Cli({"domain", "add", "example.org", "--provider", "Nope"}).error,
            "未找到已有服务商 \"Nope\"");
  second.dns().SetFallback([](const fakehttp::Request& r) {
    if (r.method == "GET" && r.path == "/client/v4/zones") {
      std::string name = r.Query("name").empty() ? "example.org" : r.Query("name");
      return fakehttp::Reply::JSON(
          200, nlohmann::json{{"success", true},
                              {"errors", nlohmann::json::array()},
                              {"result", {{{"id", "cf-" + name}, {"name", name}}}},
                              {"result_info",
                               {{"page", 1}, {"per_page", 50}, {"count", 1}, {"total_count", 1}}}}
                   .dump());
    }
    return fakehttp::Reply::JSON(
        200, R"({"success":true,"errors":[],"result":[],"result_info":{"page":1,"per_page":50,"count":0,"total_count":0}})");
  });
  auto added = ParseOut(Ok(second, {"domain", "add", "Example.org.", "--secret", "cf-token",
                                    "--ttl", "120", "--json"}));
  EXPECT_EQ(added["name"], "example.org");
  EXPECT_EQ(added["default_ttl"], 120);
  auto providers = ParseOut(Ok(second, {"domain", "list", "--json"}))["providers"];
  bool named = false;
  for (const auto& p : providers) named |= p["name"] == "CLOUDFLARE (example.org)";
  EXPECT_TRUE(named) << providers.dump();
  auto again = Ok(second, {"domain", "add", "sub.example.org", "--provider",
                           "cloudflare (EXAMPLE.ORG)", "--record-prefix", "lab"});
  EXPECT_EQ(again.out, "已添加域名 sub.example.org\n");
  EXPECT_EQ(second.Cli({"ddns", "set", "x", "--no-sync"}).error,
            "存在多个域名，请通过 --zone <域名> 指定目标域名");
  EXPECT_TRUE(second.Cli({"ddns", "set", "x", "--zone", "lab.sub.example.org", "--no-sync"}).ok);
}

// A loopback server in place of the API, for answers a real backend does
// not give on demand.
class ScriptedAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Start());
    env_.Set("QUOREL_API_URL", api_.URL());
  }
  void TearDown() override { api_.Stop(); }

  RunResult Cli(const std::vector<std::string>& args) { return testing::RunCommand(args, env_); }

  fakehttp::Server api_;
  env::MapEnv env_;
};

TEST_F(ScriptedAPITest, FailedFollowUpSyncIsReported) {
  api_.Handle("GET", "/api/v1/dns/records/ddns",
              fakehttp::Reply::JSON(200, R"({"records":[{"id":"d1","source_id":"s","zone_id":"z",
                  "record_name":"home.example.org","record_type":"A","ttl":0,"enabled":false}]})"));
  api_.Handle("PATCH", "/api/v1/dns/records/ddns/d1", fakehttp::Reply::JSON(200, "{}"));
  api_.Handle("POST", "/api/v1/reconcile/apply",
              fakehttp::Reply::JSON(500, R"({"error":{"code":"INTERNAL_ERROR","message":"engine broke"}})"));
  auto text = Cli({"ddns", "enable", "home.example.org"});
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_EQ(text.out,
            "已处理 1 条 DDNS 记录 (enable)\n变更已保存，但立即同步云端失败: engine broke\n");
  auto json = Cli({"ddns", "enable", "home.example.org", "--json"});
  ASSERT_TRUE(json.ok);
  auto j = nlohmann::json::parse(json.out);
  EXPECT_EQ(j["sync"], (nlohmann::json{{"error", "engine broke"}, {"ok", false}}));
  // "sync" itself reports the failed apply.
  EXPECT_EQ(Cli({"sync"}).error, "engine broke");
}

TEST_F(ScriptedAPITest, ErrorAnswersAndPaging) {
  api_.Handle("GET", "/api/v1/zones", fakehttp::Reply::JSON(404, R"({"error":{"message":"resource not found"}})"));
  EXPECT_EQ(Cli({"domain", "records", "x"}).error, "resource not found");
  api_.Handle("GET", "/api/v1/zones", fakehttp::Reply::Text(502, "  <html>bad gateway</html>\n"));
  EXPECT_EQ(Cli({"domain", "records", "x"}).error, "请求失败 (HTTP 502): <html>bad gateway</html>");
  api_.Handle("GET", "/api/v1/zones", fakehttp::Reply::JSON(503, R"({"message":"top level"})"));
  EXPECT_EQ(Cli({"domain", "records", "x"}).error, "top level");
  api_.Handle("GET", "/api/v1/zones", fakehttp::Reply::JSON(200, R"({"zones":[{"id":5}]})"));
  EXPECT_TRUE(Cli({"domain", "records", "x"}).error.starts_with("解析服务响应失败: ")) ;
  api_.Handle("GET", "/api/v1/zones",
              fakehttp::Reply::JSON(200, "{\"zones\":[],\"pad\":\"" + std::string(kMaxReplyBytes, 'x') + "\"}"));
  EXPECT_TRUE(Cli({"domain", "records", "x"}).error.starts_with("解析服务响应失败: "));

  // 250 devices come in three pages; an empty page ends the paging early.
  auto page = [](int from, int count, int total) {
    nlohmann::json nodes = nlohmann::json::array();
    for (int i = from; i < from + count; ++i) {
      nodes.push_back({{"id", "n" + std::to_string(i)}, {"source_id", "s"}, {"external_id", "e"},
                       {"hostname", "h" + std::to_string(i)}, {"display_name", ""},
                       {"online", true}, {"active", true}});
    }
    return fakehttp::Reply::JSON(200, nlohmann::json{{"nodes", nodes}, {"total", total}}.dump());
  };
  api_.Handle("GET", "/api/v1/sources", fakehttp::Reply::JSON(200, R"({"sources":[]})"));
  api_.Handle("GET", "/api/v1/zones", fakehttp::Reply::JSON(200, R"({"zones":[]})"));
  api_.Handle("GET", "/api/v1/dns/records/nodes", fakehttp::Reply::JSON(200, R"({"records":[]})"));
  api_.Script("GET", "/api/v1/nodes", {page(0, 100, 250), page(100, 100, 250), page(200, 50, 250)});
  auto all = Cli({"node", "list", "--online", "--offline", "--json"});
  ASSERT_TRUE(all.ok) << all.error;
  EXPECT_EQ(nlohmann::json::parse(all.out)["total"], 250);
  auto asked = api_.RequestsFor("GET", "/api/v1/nodes");
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[2].Query("offset"), "200");
  EXPECT_EQ(asked[2].Query("online"), "true");
  EXPECT_EQ(asked[2].Query("limit"), "100");
  api_.ClearRequests();
  api_.Script("GET", "/api/v1/nodes", {page(0, 100, 900), page(0, 0, 900)});
  auto shorter = Cli({"node", "list", "--json"});
  EXPECT_EQ(nlohmann::json::parse(shorter.out)["total"], 100);
  EXPECT_EQ(api_.RequestsFor("GET", "/api/v1/nodes").size(), 2u);
}

TEST_F(ScriptedAPITest, ResolvesNetworksDomainsAndDevices) {
  api_.Handle("GET", "/api/v1/sources", fakehttp::Reply::JSON(200, R"({"sources":[
      {"id":"s1","name":"Home","type":"tailscale"},{"id":"s2","name":"Work","type":"tailscale"},
      {"id":"w1","name":"wan","type":"wan-ip"}]})"));
  auto node = [](std::string id, std::string source, std::string host, std::string display,
                 std::string ipv4, bool active) {
    return nlohmann::json{{"id", id},        {"source_id", source}, {"external_id", "e-" + id},
                          {"hostname", host}, {"display_name", display}, {"ipv4", ipv4},
                          {"online", true},   {"active", active}};
  };
  const nlohmann::json nodes = {node("n1", "s1", "pc", "", "100.64.0.1", true),
                                node("n2", "s2", "PC", "", "100.64.0.2", true),
                                node("n3", "s1", "old", "", "", false),
                                node("n4", "s1", "", "Laptop.Example.", "100.64.0.9", true)};
  api_.Handle("GET", "/api/v1/nodes", [nodes](const fakehttp::Request& r) {
    nlohmann::json page = nlohmann::json::array();
    for (const auto& n : nodes) {
      if (r.Query("source_id").empty() || n["source_id"] == r.Query("source_id")) page.push_back(n);
    }
    return fakehttp::Reply::JSON(200, nlohmann::json{{"nodes", page}, {"total", page.size()}}.dump());
  });
  // The zone list the server answers; the server's thread reads it.
  struct Zones {
    std::mutex mu;
    std::string body;
    void Set(std::string b) {
      std::lock_guard lock(mu);
      body = std::move(b);
    }
  };
  auto zones = std::make_shared<Zones>();
  zones->Set(R"({"zones":[
      {"id":"z1","provider_id":"p","name":"a.example","default_ttl":300,"enabled":false},
      {"id":"z2","provider_id":"p","name":"b.example","record_prefix":"lab","default_ttl":300,"enabled":true}]})");
  api_.Handle("GET", "/api/v1/zones", [zones](const fakehttp::Request&) {
    std::lock_guard lock(zones->mu);
    return fakehttp::Reply::JSON(200, zones->body);
  });
  auto client = Client::New({.env = &env_});
  ASSERT_TRUE(client);
  Client& cl = **client;
  auto bg = ctx::Context::Background();

  auto id_or_error = [](const errs::Result<Json>& r) {
    return r ? Str(*r, "id") : r.error().Message();
  };
  struct NodeCase {
    std::string ref, network, want;
  };
  const NodeCase node_cases[] = {
      {"pc", "", "发现 2 台同名设备 \"pc\"，请通过 --network <网络名称> 指定所属 Tailscale 网络"},
      {"Pc", "work", "n2"},
      {"old", "", "未找到设备 \"old\"，可运行 `quorel node list` 查看可用设备"},
      {"n3", "", "n3"},
      {"laptop.example", "", "n4"},
      {"100.64.0.9", "", "n4"},
      {"  ", "", "请指定设备主机名或节点 ID"},
      {"pc", "wan", "未找到名为 \"wan\" 的 Tailscale 网络"},
  };
  for (const auto& c : node_cases) {
    EXPECT_EQ(id_or_error(cl.ResolveNode(bg, c.ref, c.network)), c.want) << c.ref << "/" << c.network;
  }
  EXPECT_EQ(id_or_error(cl.ResolveTailscaleSource(bg, "")), "存在多个 Tailscale 网络，请指定网络名称或 ID");
  EXPECT_EQ(id_or_error(cl.ResolveTailscaleSource(bg, " WORK ")), "s2");
  EXPECT_EQ(id_or_error(cl.ResolveTailscaleSource(bg, "s1")), "s1");

  const std::pair<std::string, std::string> zone_cases[] = {
      {"", "z2"},
      {"LAB.B.Example.", "z2"},
      {"A.EXAMPLE", "z1"},
      {"z1", "z1"},
      {"c.example", "未找到域名 \"c.example\"，可运行 `quorel domain list` 查看已有域名"},
  };
  for (const auto& [ref, want] : zone_cases) EXPECT_EQ(id_or_error(cl.ResolveZone(bg, ref)), want) << ref;
  // Two disabled zones: no default; a single disabled zone is the default.
  zones->Set(R"({"zones":[{"id":"z1","name":"a.example","enabled":false},{"id":"z2","name":"b.example","enabled":false}]})");
  EXPECT_EQ(id_or_error(cl.ResolveZone(bg, "")), "存在多个域名，请通过 --zone <域名> 指定目标域名");
  zones->Set(R"({"zones":[{"id":"z1","name":"a.example","enabled":false}]})");
  EXPECT_EQ(id_or_error(cl.ResolveZone(bg, "")), "z1");
}

}  // namespace
}  // namespace cli
