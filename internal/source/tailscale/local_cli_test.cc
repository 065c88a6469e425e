#include "internal/source/tailscale/local_cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/source/tailscale/tailscale.h"

namespace source::tailscale {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "tailscale-test-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  std::string Write(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string file = path_ + "/" + name;
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    std::ofstream(file, std::ios::binary) << body;
    ::chmod(file.c_str(), mode);
    return file;
  }

  // A fake client that checks its arguments and then runs body.
  std::string FakeClient(const std::string& body, const std::string& name = "tailscale") const {
    return Write(name,
                 "#!/bin/sh\n"
                 "if [ \"$#\" -ne 2 ] || [ \"$1\" != status ] || [ \"$2\" != --json ]; then\n"
                 "  echo \"unexpected arguments: $*\" >&2; exit 64\n"
                 "fi\n" +
                     body + "\n");
  }

  // A fake client that prints the document.
  std::string StatusClient(const std::string& document, const std::string& name = "tailscale") const {
    const std::string doc = Write(name + ".json", document, 0644);
    return FakeClient("exec cat '" + doc + "'", name);
  }

 private:
  std::string path_;
};

const char kRunning[] = R"({
  "BackendState": "Running",
  "MagicDNSSuffix": " .tail1234.ts.net. ",
  "Self": {"ID": "nSelf", "HostName": "Build Box", "DNSName": "buildbox.tail1234.ts.net.",
           "TailscaleIPs": ["100.64.0.1", "fd7a:115c:a1e0::1"], "Online": false},
  "Peer": {
    "k1": {"ID": "nPeer", "NodeID": 7, "DNSName": "nas.tail1234.ts.net.",
           "TailscaleIPs": ["100.64.0.2"], "Online": true, "LastSeen": "1970-01-01T00:00:00Z"},
    "k2": {"ID": "nExit", "DNSName": "se-sto-wg-001.mullvad.ts.net.", "Online": true},
    "k3": {"ID": "nBad", "HostName": "电脑"}
  }
})";

std::string Document(const std::string& state) {
  return R"({"BackendState": ")" + state +
         R"(", "MagicDNSSuffix": "tail1234.ts.net", "Self": {"ID": "s", "DNSName": "me.tail1234.ts.net."}})";
}

std::shared_ptr<Source> LocalSource(const std::string& binary, CommandFunc command = nullptr,
                                    std::shared_ptr<const env::Env> environment = nullptr) {
  Config config;
  config.auth_mode = "local_cli";
  config.cli_binary = binary;
  config.command_func = std::move(command);
  Options options;
  options.environment = environment ? environment : std::make_shared<env::MapEnv>();
  auto source = NewWithConfig(nullptr, config, options);
  EXPECT_TRUE(source) << source.error().Message();
  return source ? *source : nullptr;
}

TEST(LocalCLIListingTest, RunningStatusBecomesNodes) {
  ScratchDir dir;
  const std::string client = dir.StatusClient(kRunning);
  auto source = LocalSource("  " + client + "  ");
  EXPECT_EQ(source->tailnet(), "-");
  auto nodes = source->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  EXPECT_EQ((*nodes)[0].external_id, "nSelf");
  EXPECT_EQ((*nodes)[0].hostname, "buildbox");
  EXPECT_EQ((*nodes)[0].display_name, "buildbox.tail1234.ts.net");
  EXPECT_TRUE((*nodes)[0].online);
  EXPECT_EQ((*nodes)[0].ipv4->String(), "100.64.0.1");
  EXPECT_EQ((*nodes)[1].external_id, "7");
  EXPECT_EQ((*nodes)[1].hostname, "nas");
  EXPECT_EQ((*nodes)[1].last_seen, timeutil::Time{});
  EXPECT_TRUE(source->TestConnection(ctx::Context::Background()));
}

TEST(LocalCLIListingTest, StatesAndFailures) {
  ScratchDir dir;
  struct Case {
    std::string name;
    std::string script_body;  // empty: use document
    std::string document;
    std::string_view kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"stopped", "", Document("Stopped"), apperror::kTemporary,
       "temporary error: 本机 Tailscale 当前处于已断开（Stopped）状态，已暂停同步以保护现有解析记录"},
      {"needslogin", "", Document(" NeedsLogin "), apperror::kPermanentProvider,
       "permanent_provider error: 本机 Tailscale 尚未登录授权，请先在 Tailscale 客户端完成登录"},
      {"needsauth", "", Document("NeedsMachineAuth"), apperror::kPermanentProvider,
       "permanent_provider error: 本机 Tailscale 尚未登录授权，请先在 Tailscale 客户端完成登录"},
      {"starting", "", Document("Starting"), apperror::kTemporary,
       "temporary error: 本机 Tailscale 未处于运行状态（当前状态: Starting）"},
      {"running-lower", "", Document("running"), apperror::kTemporary,
       "temporary error: 本机 Tailscale 未处于运行状态（当前状态: running）"},
      {"empty", "", Document(""), apperror::kTemporary,
       "temporary error: 本机 Tailscale 未处于运行状态（当前状态: 未知）"},
      {"garbage", "", "Tailscale is stopped.", apperror::kPermanentProvider,
       "permanent_provider error: 解析本机 Tailscale 状态失败: invalid JSON"},
      {"fails", "echo 'failed to connect to local tailscaled' >&2; exit 1", "",
       apperror::kTemporary,
       "temporary error: 调用本机 Tailscale 失败: exit status 1: failed to connect to local "
       "tailscaled"},
      {"fails-quietly", "exit 3", "", apperror::kTemporary,
       "temporary error: 调用本机 Tailscale 失败: exit status 3"},
      {"nobody", "", R"({"BackendState":"Running","Peer":{"a":{"HostName":"电脑","ID":"1"}}})",
       apperror::kPermanentProvider,
       "permanent_provider error: 本机 Tailscale 状态中没有可识别的设备"},
  };
  for (const Case& c : cases) {
    const std::string client = c.script_body.empty() ? dir.StatusClient(c.document, c.name)
                                                     : dir.FakeClient(c.script_body, c.name);
    auto nodes = LocalSource(client)->ListNodes(ctx::Context::Background());
    ASSERT_FALSE(nodes) << c.name;
    EXPECT_EQ(apperror::KindOf(nodes.error()), c.kind) << c.name;
    EXPECT_THAT(nodes.error().Message(), HasSubstr(c.message)) << c.name;
  }
}

// Status documents shaped like the client's own output: devices of other
// people that a node was shared with are marked "ShareeNode" and are no
// devices of this network.
TEST(LocalCLIListingTest, SharedInPeersAreLeftOut) {
  auto peer = [](std::string id, std::string name, std::string ip, nlohmann::json sharee) {
    nlohmann::json p = {{"ID", id},
                        {"PublicKey", "nodekey:" + id},
                        {"HostName", name},
                        {"DNSName", name + ".tail1234.ts.net."},
                        {"OS", "linux"},
                        {"UserID", 123456},
                        {"TailscaleIPs", {ip}},
                        {"AllowedIPs", {ip + "/32"}},
                        {"Addrs", nullptr},
                        {"CurAddr", ""},
                        {"Relay", "fra"},
                        {"RxBytes", 0},
                        {"TxBytes", 0},
                        {"Created", "2024-02-01T10:00:00.123456789Z"},
                        {"LastWrite", "0001-01-01T00:00:00Z"},
                        {"LastSeen", "2024-03-01T10:00:00Z"},
                        {"LastHandshake", "0001-01-01T00:00:00Z"},
                        {"Online", true},
                        {"ExitNode", false},
                        {"ExitNodeOption", false},
                        {"Active", false},
                        {"PeerAPIURL", nullptr},
                        {"InNetworkMap", true},
                        {"InMagicSock", true},
                        {"InEngine", false}};
    if (!sharee.is_null()) p["ShareeNode"] = sharee;
    return p;
  };
  struct Case {
    std::string what;
    nlohmann::json peers;
    std::vector<std::string> want;  // external IDs, self first
  };
  const std::vector<Case> cases = {
      {"a peer of the network", {{"nodekey:a", peer("nPeer1", "nas", "100.64.0.2", nullptr)}}, {"nSelf", "nPeer1"}},
      {"a device shared in", {{"nodekey:b", peer("nShared", "friends-pc", "100.64.0.3", true)}}, {"nSelf"}},
      {"both",
       {{"nodekey:a", peer("nPeer1", "nas", "100.64.0.2", false)},
        {"nodekey:b", peer("nShared", "friends-pc", "100.64.0.3", true)}},
       {"nSelf", "nPeer1"}},
  };
  for (const Case& c : cases) {
    nlohmann::json status = {
        {"Version", "1.62.0-t1234567-g89abcdef"},
        {"TUN", true},
        {"BackendState", "Running"},
        {"AuthURL", ""},
        {"TailscaleIPs", {"100.64.0.1", "fd7a:115c:a1e0::1"}},
        {"Self", peer("nSelf", "buildbox", "100.64.0.1", nullptr)},
        {"Health", nlohmann::json::array()},
        {"MagicDNSSuffix", "tail1234.ts.net"},
        {"CurrentTailnet",
         {{"Name", "user@example.com"}, {"MagicDNSSuffix", "tail1234.ts.net"}, {"MagicDNSEnabled", true}}},
        {"CertDomains", {"buildbox.tail1234.ts.net"}},
        {"Peer", c.peers},
        {"User", nlohmann::json::object()},
        {"ClientVersion", nullptr},
    };
    const std::string document = status.dump();
    auto source = LocalSource(
        "tailscale", [&document](const ctx::Context&, const std::string&,
                                 const std::vector<std::string>&) -> errs::Result<std::string> {
          return document;
        });
    auto nodes = source->ListNodes(ctx::Context::Background());
    ASSERT_TRUE(nodes) << c.what << ": " << nodes.error().Message();
    std::vector<std::string> ids;
    for (const node::Node& n : *nodes) ids.push_back(n.external_id);
    EXPECT_EQ(ids, c.want) << c.what;
  }
}

TEST(LocalCLIListingTest, RunningWithoutDevicesIsAnEmptyListing) {
  ScratchDir dir;
  auto only_exit_nodes = LocalSource(dir.StatusClient(
      R"({"BackendState":"Running","Peer":{"a":{"ID":"1","DNSName":"x.mullvad.ts.net."}}})"));
  auto nodes = only_exit_nodes->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  EXPECT_TRUE(nodes->empty());
}

TEST(LocalCLIListingTest, MissingExecutableIsReportedClearly) {
  ScratchDir dir;
  struct Case {
    std::string configured;
    std::string message;
  };
  const std::vector<Case> cases = {
      {dir.path() + "/nowhere/tailscale",
       "permanent_provider error: 未找到指定的 Tailscale 可执行文件: " + dir.path() +
           "/nowhere/tailscale"},
      {"bin/tailscale", "permanent_provider error: 未找到指定的 Tailscale 可执行文件: bin/tailscale"},
      {"", "permanent_provider error: 未在本机找到 Tailscale 客户端程序，请确认已安装 Tailscale"},
  };
  for (const Case& c : cases) {
    auto nodes = LocalSource(c.configured)->ListNodes(ctx::Context::Background());
    ASSERT_FALSE(nodes) << c.configured;
    EXPECT_EQ(nodes.error().Message(), c.message);
    auto test = LocalSource(c.configured)->TestConnection(ctx::Context::Background());
    ASSERT_FALSE(test);
    EXPECT_EQ(test.error().Message(), c.message);
  }
}

TEST(LocalCLIListingTest, HangingClientIsKilledAtTheDeadline) {
  ScratchDir dir;
  const std::string client = dir.FakeClient("sleep 60 & wait");
  auto [deadline_ctx, cancel] = ctx::WithTimeout(ctx::Context::Background(), milliseconds(300));
  auto nodes = LocalSource(client)->ListNodes(deadline_ctx);
  cancel();
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error(), ctx::DeadlineExceeded());
}

TEST(LocalCLIListingTest, CommandFuncGetsTheConfiguredBinaryUnchanged) {
  std::vector<std::string> seen;
  auto source = LocalSource(
      " my-client ",
      [&seen](const ctx::Context&, const std::string& executable,
              const std::vector<std::string>& args) -> errs::Result<std::string> {
        seen.push_back(executable);
        seen.insert(seen.end(), args.begin(), args.end());
        return std::string(kRunning);
      });
  auto nodes = source->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  EXPECT_EQ(nodes->size(), 2u);
  EXPECT_THAT(seen, ElementsAre("my-client", "status", "--json"));

  auto failing = LocalSource("", [](const ctx::Context&, const std::string&,
                                    const std::vector<std::string>&) -> errs::Result<std::string> {
    return errs::Fail(errs::New("boom"));
  });
  auto failed = failing->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "temporary error: 调用本机 Tailscale 失败: boom");
}

TEST(ResolveTailscaleBinaryTest, Search) {
  ScratchDir dir;
  ScratchDir program_files;
  const std::string on_path = dir.FakeClient("exit 0");
  const std::string installed =
      program_files.Write("Tailscale/tailscale.exe", "#!/bin/sh\nexit 0\n");
  const std::string plain = dir.Write("plain-file", "data", 0644);
  const std::string relative =
      std::filesystem::relative(dir.path(), std::filesystem::current_path()).string();

  struct Case {
    std::string configured;
    std::map<std::string, std::string, std::less<>> environment;
    std::string want;   // empty: failure
    std::string error;
  };
  const std::vector<Case> cases = {
      {"tailscale", {{"PATH", dir.path()}}, on_path, ""},
      {" " + on_path + " ", {}, on_path, ""},
      {plain, {}, plain, ""},
      {"tailscale", {{"PATH", relative + ":."}}, "",
       "未找到指定的 Tailscale 可执行文件: tailscale"},
      {relative + "/tailscale", {{"PATH", dir.path()}}, "",
       "未找到指定的 Tailscale 可执行文件: " + relative + "/tailscale"},
      {dir.path(), {}, "", "未找到指定的 Tailscale 可执行文件: " + dir.path()},
      {"", {{"PATH", "/nonexistent:" + dir.path()}}, on_path, ""},
      {"", {{"ProgramFiles", program_files.path()}}, installed, ""},
      {"", {{"ProgramFiles", ""}, {"ProgramFiles(x86)", program_files.path()}}, installed, ""},
      {"", {{"PATH", relative}, {"ProgramFiles", "relative/dir"}}, "",
       "未在本机找到 Tailscale 客户端程序，请确认已安装 Tailscale"},
      {"", {}, "", "未在本机找到 Tailscale 客户端程序，请确认已安装 Tailscale"},
  };
  for (const Case& c : cases) {
    env::MapEnv environment(c.environment);
    auto found = ResolveTailscaleBinary(c.configured, environment);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.configured << " gave " << *found;
      EXPECT_EQ(found.error().Message(), c.error);
    } else {
      ASSERT_TRUE(found) << c.configured << ": " << found.error().Message();
      EXPECT_EQ(*found, c.want);
    }
  }
}

TEST(DefaultRunCLITest, OutputLimitAndFailures) {
  ScratchDir dir;
  const std::string exact = dir.FakeClient("exec head -c 10485760 /dev/zero", "exact");
  const std::string over = dir.FakeClient("exec head -c 10485761 /dev/zero", "over");
  const std::vector<std::string> args = {"status", "--json"};

  auto ok = DefaultRunCLI(ctx::Context::Background(), exact, args);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->size(), 10485760u);

  auto too_big = DefaultRunCLI(ctx::Context::Background(), over, args);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "tailscale CLI status output exceeds maximum size");

  const std::string noisy = dir.FakeClient(
      "printf '  first line\\n' >&2; head -c 100000 /dev/zero | tr '\\0' x >&2; exit 2", "noisy");
  auto failed = DefaultRunCLI(ctx::Context::Background(), noisy, args);
  ASSERT_FALSE(failed);
  const std::string message = failed.error().Message();
  EXPECT_TRUE(message.starts_with("exit status 2: first line\n")) << message.substr(0, 80);
  // Standard error is kept up to 64 KiB, then trimmed.
  EXPECT_EQ(message.size(), std::string("exit status 2: ").size() + 65536 - 2);

  const std::string blank = dir.FakeClient("echo '   ' >&2; exit 5", "blank");
  auto quiet = DefaultRunCLI(ctx::Context::Background(), blank, args);
  ASSERT_FALSE(quiet);
  EXPECT_EQ(quiet.error().Message(), "exit status 5");

  auto missing = DefaultRunCLI(ctx::Context::Background(), dir.path() + "/missing", args);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), HasSubstr("No such file or directory"));

  const std::string hang = dir.FakeClient("exec sleep 60", "hang");
  auto [deadline_ctx, cancel] = ctx::WithTimeout(ctx::Context::Background(), milliseconds(200));
  auto ended = DefaultRunCLI(deadline_ctx, hang, args);
  cancel();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), ctx::DeadlineExceeded());
}

ProbeOptions ProbeIn(const ScratchDir& dir, milliseconds timeout = milliseconds(4000)) {
  ProbeOptions options;
  options.environment =
      std::make_shared<env::MapEnv>(std::map<std::string, std::string, std::less<>>{
          {"PATH", dir.path()}});
  options.timeout = timeout;
  return options;
}

TEST(ProbeLocalCLITest, Situations) {
  struct Case {
    std::string name;
    std::string document;  // empty: script_body
    std::string script_body;
    LocalCLIProbe want;
  };
  LocalCLIProbe running;
  running.available = true;
  running.running = true;
  running.backend_state = "Running";
  running.self_hostname = "buildbox";
  running.tailnet = "tail1234.ts.net";
  running.node_count = 2;

  auto state = [](std::string s, std::string message) {
    LocalCLIProbe p;
    p.available = true;
    p.backend_state = std::move(s);
    p.self_hostname = "me";
    p.tailnet = "tail1234.ts.net";
    p.message = std::move(message);
    return p;
  };
  auto plain = [](std::string message) {
    LocalCLIProbe p;
    p.available = true;
    p.message = std::move(message);
    return p;
  };
  const std::vector<Case> cases = {
      {"running", kRunning, "", running},
      {"login", Document("NeedsLogin"), "",
       state("NeedsLogin", "本机 Tailscale 尚未登录，请先在 Tailscale 客户端完成登录")},
      {"stopped", Document("Stopped"), "",
       state("Stopped", "本机 Tailscale 当前已断开连接，请先开启连接")},
      {"machine", Document("NeedsMachineAuth"), "",
       state("NeedsMachineAuth", "本机 Tailscale 当前状态为 NeedsMachineAuth，请先登录并开启连接")},
      {"garbage", "", "echo 'not json'", plain("无法解析本机 Tailscale 状态输出")},
      {"daemon", "", "echo 'failed to connect' >&2; exit 1",
       plain("已检测到 Tailscale 客户端，但守护进程尚未启动或无法连接")},
      {"hang", "", "exec sleep 60", plain("已检测到 Tailscale 客户端，但守护进程尚未启动或无法连接")},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string client =
        c.document.empty() ? dir.FakeClient(c.script_body) : dir.StatusClient(c.document);
    LocalCLIProbe want = c.want;
    want.binary_path = client;
    const LocalCLIProbe got = ProbeLocalCLI(ctx::Context::Background(),
                                            ProbeIn(dir, c.name == "hang" ? milliseconds(300)
                                                                          : milliseconds(4000)));
    EXPECT_EQ(got, want) << c.name << ": " << nlohmann::ordered_json(got).dump();
  }
}

TEST(ProbeLocalCLITest, NoClientAndJSONForm) {
  ScratchDir empty;
  const LocalCLIProbe none = ProbeLocalCLI(ctx::Context::Background(), ProbeIn(empty));
  EXPECT_EQ(nlohmann::ordered_json(none).dump(),
            R"({"available":false,"running":false,"message":"未在本机检测到 Tailscale 客户端，请安装 Tailscale 或改用 OAuth 客户端"})");

  LocalCLIProbe full;
  full.available = true;
  full.running = true;
  full.backend_state = "Running";
  full.binary_path = "/usr/bin/tailscale";
  full.self_hostname = "me";
  full.tailnet = "t.ts.net";
  full.node_count = 3;
  EXPECT_EQ(nlohmann::ordered_json(full).dump(),
            R"({"available":true,"running":true,"backend_state":"Running",)"
            R"("binary_path":"/usr/bin/tailscale","self_hostname":"me","tailnet":"t.ts.net",)"
            R"("node_count":3})");
  EXPECT_EQ(nlohmann::json(full)["node_count"], 3);
}

}  // namespace
}  // namespace source::tailscale
