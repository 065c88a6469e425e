#include "internal/cli/cli.h"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "internal/cli/credentials.h"
#include "internal/cli/flags.h"
#include "internal/cli/instance_test.h"
#include "internal/cli/json.h"
#include "internal/cli/table.h"
#include "internal/text/text.h"

namespace cli {
namespace {

using Words = std::vector<std::string>;

TEST(ArgumentsTest, IsSubcommand) {
  struct Case {
    Words args;
    bool want;
  };
  const Case cases[] = {
      {{"status"}, true},
      {{"STATUS"}, true},
      {{"ctl"}, true},
      {{"  Status  "}, true},
      {{"--json"}, false},
      {{"--url", "http://x"}, false},
      {{"--json", "--help"}, true},
      {{"-V"}, true},
      {{"status", "--headless"}, true},
      {{"--headless", "status"}, false},
      {{"--url", "status"}, false},
      {{"--URL=http://x", "-j", "domain", "list"}, true},
      {{"", "node"}, true},
      {{"service", "install"}, false},
      {{"frobnicate"}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsSubcommand(c.args), c.want) << text::Join(c.args, " ");
  }
}

TEST(ArgumentsTest, GlobalOptionsAnywhereAndInAnyCase) {
  struct Case {
    Words args;
    bool json;
    std::string url, token, password, workdir;
    Words words;
  };
  const Case cases[] = {
      {{"--json", "status"}, true, "", "", "", "", {"status"}},
      {{"status", "-J"}, true, "", "", "", "", {"status"}},
      {{"node", " --JSON ", "bind", "pc"}, true, "", "", "", "", {"node", "bind", "pc"}},
      {{"--URL", "Http://Host:1", "status"}, false, "Http://Host:1", "", "", "", {"status"}},
      {{"status", "--Token=AbC", "--password", "-p w"}, false, "", "AbC", "-p w", "", {"status"}},
      {{"--url=a", "--url=b", "x"}, false, "b", "", "", "", {"x"}},
      {{"--workdir", "/tmp", "sync"}, false, "", "", "", "/tmp", {"sync"}},
      {{"--password", "--json"}, false, "", "", "--json", "", {}},
  };
  for (const auto& c : cases) {
    auto got = ExtractGlobalOptions(c.args);
    ASSERT_TRUE(got) << text::Join(c.args, " ");
    EXPECT_EQ(got->json, c.json);
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->token, c.token);
    EXPECT_EQ(got->password, c.password);
    EXPECT_EQ(got->workdir, c.workdir);
    EXPECT_EQ(got->words, c.words);
  }
  const std::pair<Words, std::string> missing[] = {
      {{"status", "--url"}, "--url 需要提供地址参数"},
      {{"--PASSWORD"}, "--password 需要提供密码参数"},
      {{"--token"}, "--token 需要提供凭证参数"},
      {{"--workdir"}, "--workdir 需要提供目录参数"},
  };
  for (const auto& [args, text] : missing) {
    auto got = ExtractGlobalOptions(args);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), text);
  }
}

TEST(ArgumentsTest, ReorderFlagsFirst) {
  struct Case {
    Words in;
    std::set<std::string> bools;
    Words want;
  };
  const Case cases[] = {
      {{"pc", "--zone", "example.com", "--no-sync"},
       {"no-sync"},
       {"--zone", "example.com", "--no-sync", "pc"}},
      {{"pc", "--no-sync", "extra"}, {"no-sync"}, {"--no-sync", "pc", "extra"}},
      {{"pc", "--zone=a.b", "x"}, {}, {"--zone=a.b", "pc", "x"}},
      {{"--prefix", "--odd", "pc"}, {}, {"--prefix", "--odd", "pc"}},
      {{"--prefix", "", "pc"}, {}, {"--prefix", "", "pc"}},
      {{"-", "--zone", "z"}, {}, {"--zone", "z", "-"}},
      {{"--zone", "z", "--", "--literal", "y"}, {}, {"--zone", "z", "--literal", "y"}},
      {{"--YES", "name"}, {"yes"}, {"--YES", "name"}},
      {{"--zone"}, {}, {"--zone"}},
  };
  for (const auto& c : cases) EXPECT_EQ(ReorderFlagsFirst(c.in, c.bools), c.want);
}

TEST(ArgumentsTest, FlagParser) {
  struct Case {
    Words words;
    std::string error;  // empty: success
    std::string zone;
    int64_t ttl;
    bool no_sync;
    Words args;
  };
  const Case cases[] = {
      {{"pc", "--zone", "example.com", "--no-sync"}, "", "example.com", 0, true, {"pc"}},
      {{"-zone=a", "-ttl", "60", "pc", "more"}, "", "a", 60, false, {"pc", "more"}},
      {{"--no-sync=false", "pc"}, "", "", 0, false, {"pc"}},
      {{"--ttl=-5", "pc"}, "", "", -5, false, {"pc"}},
      {{"--zone=--dash", "pc"}, "", "--dash", 0, false, {"pc"}},
      {{"--ttl", "abc"}, "node bind: 参数 -ttl 的值 \"abc\" 不是有效整数", "", 0, false, {}},
      {{"--no-sync=maybe"}, "node bind: 参数 -no-sync 的值 \"maybe\" 不是有效布尔值", "", 0, false, {}},
      {{"--zone"}, "node bind: 参数 -zone 需要提供值", "", 0, false, {}},
      {{"--bogus"}, "node bind: 未知参数 -bogus（可用: --zone, --ttl, --no-sync）", "", 0, false, {}},
  };
  for (const auto& c : cases) {
    FlagSet f("node bind");
    std::string* zone = f.String("zone", "", "目标域名");
    int64_t* ttl = f.Int("ttl", 0, "TTL");
    bool* no_sync = f.Bool("no-sync", false, "不同步");
    auto st = f.ParseReordered(c.words);
    if (!c.error.empty()) {
      ASSERT_FALSE(st) << text::Join(c.words, " ");
      EXPECT_EQ(st.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(*zone, c.zone);
    EXPECT_EQ(*ttl, c.ttl);
    EXPECT_EQ(*no_sync, c.no_sync);
    EXPECT_EQ(f.Args(), c.args);
  }
  for (const char* help : {"-h", "--help", "-help"}) {
    FlagSet f("node bind");
    f.String("zone", "", "目标域名");
    auto st = f.Parse({help});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("node bind 可用参数:"));
  }
}

TEST(OutputTest, JSONEncoding) {
  Json v = Assembled({{"b", 1}, {"a", "<域名> & >"}, {"list", nullptr}});
  EXPECT_EQ(EncodeIndented(v),
            "{\n  \"a\": \"\\u003c域名\\u003e \\u0026 \\u003e\",\n  \"b\": 1,\n  \"list\": null\n}\n");
  // Free-form answers come back sorted; views keep their order.
  auto parsed = nlohmann::json::parse(R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_EQ(EncodeCompact(FreeForm(parsed)), R"({"a":{"b":3,"y":2},"z":1})");
  auto zone = Project(nlohmann::json::parse(
                          R"({"enabled":true,"name":"example.com","id":"z1","extra":5,
                              "provider_id":"p1","default_ttl":300})"),
                      ZoneSchema());
  ASSERT_TRUE(zone);
  EXPECT_EQ(EncodeCompact(*zone),
            R"({"id":"z1","provider_id":"p1","name":"example.com","default_ttl":300,"enabled":true})");
  auto bad = Project(nlohmann::json::parse(R"({"id":5})"), ZoneSchema());
  EXPECT_FALSE(bad);
  auto src = Project(nlohmann::json::parse(R"({"id":"s","public_address":{"ipv4":"1.2.3.4",
      "ipv6":"","captured_at":"t"},"node_count":null})"),
                     SourceSchema());
  ASSERT_TRUE(src);
  EXPECT_EQ(EncodeCompact(*src),
            R"({"id":"s","name":"","type":"","capabilities":null,"enabled":false,)"
            R"("public_address":{"ipv4":"1.2.3.4","captured_at":"t"}})");
  Json natural = nlohmann::ordered_json::parse(R"({"n":3.0,"f":1.5,"b":true,"s":"x"})");
  EXPECT_EQ(Natural(natural, "n"), "3");
  EXPECT_EQ(Natural(natural, "f"), "1.5");
  EXPECT_EQ(Natural(natural, "b"), "true");
  EXPECT_EQ(Natural(natural, "s"), "x");
  EXPECT_EQ(Natural(natural, "missing"), "<nil>");
}

TEST(OutputTest, TableAlignsWideCharacters) {
  EXPECT_EQ(DisplayWidth("abc"), 3u);
  EXPECT_EQ(DisplayWidth("域名"), 4u);
  EXPECT_EQ(DisplayWidth("—"), 1u);
  Table t({"ID", "域名", "状态"});
  t.Add({"z1", "example.com", "启用"});
  t.Add({"zone-2", "例子.中国", "暂停"});
  EXPECT_EQ(t.Render(),
            "ID      域名         状态\n"
            "z1      example.com  启用\n"
            "zone-2  例子.中国    暂停\n");
}

TEST(OutputTest, UsageColumnsAlign) {
  std::string usage = UsageText("v0.2.0");
  EXPECT_TRUE(usage.starts_with(
      "Quorel CLI (v0.2.0) — 动态域名 DDNS 与 Tailscale 节点解析控制命令行\n\n"));
  EXPECT_TRUE(usage.ends_with("\n"));
  EXPECT_NE(usage.find("核心命令 | Commands:\n"), std::string::npos);
  EXPECT_NE(usage.find("全局参数 | Global Flags:\n"), std::string::npos);
  EXPECT_EQ(usage.find("--token"), std::string::npos);
  EXPECT_EQ(usage.find("--workdir"), std::string::npos);
  int rows = 0;
  for (const auto& line : text::Split(usage, "\n")) {
    if (!line.starts_with("  ")) continue;
    ++rows;
    // The description starts in the 45th column, after at least one blank.
    size_t cut = 0;
    size_t width = 0;
    while (cut < line.size() && width < 44) {
      auto r = text::DecodeRune(line, cut);
      ASSERT_TRUE(r);
      width += DisplayWidth(line.substr(cut, r->size));
      cut += r->size;
    }
    EXPECT_EQ(width, 44u) << line;
    EXPECT_EQ(line[cut - 1], ' ') << line;
    EXPECT_NE(line[cut], ' ') << line;
  }
  EXPECT_EQ(rows, 31);
  std::string guide = AgentGuide("v0.2.0");
  EXPECT_TRUE(guide.starts_with("# Quorel AI Agent CLI Operations Guide (v0.2.0)\n"));
  for (const char* heading :
       {"Recommended Discovery Workflow", "Publishing Tailscale Devices to DNS (Default: IPv4 A record only)",
        "Managing Local Public WAN DDNS", "Safe Preview, Cloud Sync & Diagnostics",
        "Safety Rules for AI Agents", "`quorel sync --dry-run --json`"}) {
    EXPECT_NE(guide.find(heading), std::string::npos) << heading;
  }
}

TEST(OutputTest, FailureOutput) {
  auto err = errs::New("未找到域名 \"x\"，请通过 --zone <域名> 指定");
  auto json = FormatFailure({"status", " --JSON "}, err);
  EXPECT_TRUE(json.to_stdout);
  EXPECT_EQ(json.text,
            "{\"ok\":false,\"error\":\"未找到域名 \\\"x\\\"，请通过 --zone \\u003c域名\\u003e 指定\"}\n");
  auto plain = FormatFailure({"status"}, err);
  EXPECT_FALSE(plain.to_stdout);
  EXPECT_EQ(plain.text, "错误: 未找到域名 \"x\"，请通过 --zone <域名> 指定\n");
}

TEST(CredentialsTest, WriteAndDiscover) {
  testing::TempDir dir;
  std::string db = (dir.path() / "nested" / "data" / "quorel.db").string();
  auto now = timeutil::Time(std::chrono::seconds(1797465600)) + std::chrono::milliseconds(700);
  EXPECT_EQ(SaveRuntimeCredentials(db, "0.0.0.0:18443", "  tok  ", now), "http://127.0.0.1:18443");
  auto path = dir.path() / "nested" / "data" / "cli.json";
  std::ifstream in(path);
  std::string body((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(body,
            "{\n  \"endpoint\": \"http://127.0.0.1:18443\",\n  \"token\": \"tok\",\n"
            "  \"updated_at\": \"2026-12-17T00:00:00Z\"\n}");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(path.string() + ".tmp"));

  // Nothing is written without a token or a database path.
  testing::TempDir other;
  EXPECT_EQ(SaveRuntimeCredentials((other.path() / "q.db").string(), ":1", " ", now), "");
  EXPECT_FALSE(std::filesystem::exists(other.path() / "cli.json"));
  EXPECT_EQ(SaveRuntimeCredentials("", ":1", "t", now), "");

  env::MapEnv env;
  env.Set("TAMRIK_DATABASE_PATH", " " + db + " ");
  auto found = DiscoverRuntimeCredentials(&env);
  EXPECT_EQ(found.endpoint, "http://127.0.0.1:18443");
  EXPECT_EQ(found.token, "tok");

  // A file with a blank endpoint, or one that does not parse, is passed over.
  for (const char* content : {R"({"endpoint":"  ","token":"t"})", "{not json"}) {
    std::ofstream(path) << content;
    RuntimeCredentials creds;
    EXPECT_FALSE(ReadRuntimeCredentials(path.string(), &creds));
  }
  std::ofstream(path) << R"({"endpoint":" http://127.0.0.1:9/// ","token":" t "})";
  found = DiscoverRuntimeCredentials(&env);
  EXPECT_EQ(found.endpoint, "http://127.0.0.1:9");
  EXPECT_EQ(found.token, "t");
}

// Only the directories the writer creates get mode 0700: a database placed
// in an existing folder (a shared one, or /tmp with its sticky bit) leaves
// that folder's mode alone.
TEST(CredentialsTest, ExistingDirectoryKeepsItsMode) {
  auto now = timeutil::Time(std::chrono::seconds(1797465600));
  for (mode_t mode : {mode_t{0755}, mode_t{01777}, mode_t{0750}}) {
    testing::TempDir dir;
    auto folder = dir.path() / "shared";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    std::string db = (folder / "quorel.db").string();
    EXPECT_EQ(SaveRuntimeCredentials(db, "127.0.0.1:18443", "tok", now), "http://127.0.0.1:18443");
    struct stat st{};
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
    ASSERT_EQ(::stat((folder / "cli.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // Below it, the missing folders are created for the file, owner only.
    std::string nested = (folder / "a" / "b" / "quorel.db").string();
    EXPECT_FALSE(SaveRuntimeCredentials(nested, "127.0.0.1:18443", "tok", now).empty());
    for (const auto& made : {folder / "a", folder / "a" / "b"}) {
      ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << mode;
  }
}

TEST(RunTest, HelpVersionAndGuideNeedNoInstance) {
  env::MapEnv env;
  env.Set("QUOREL_API_URL", "http://127.0.0.1:1");
  auto help = testing::RunCommand({"help"}, env);
  EXPECT_TRUE(help.ok);
  EXPECT_EQ(help.out, UsageText("v0.2.0"));
  EXPECT_EQ(testing::RunCommand({}, env).out, UsageText("v0.2.0"));
  EXPECT_EQ(testing::RunCommand({"ctl"}, env).out, UsageText("v0.2.0"));
  EXPECT_EQ(testing::RunCommand({"-v"}, env).out, "Quorel v0.2.0\n");
  EXPECT_EQ(testing::RunCommand({"-v", "--json"}, env).out, "{\n  \"cli_version\": \"v0.2.0\"\n}\n");
  EXPECT_EQ(testing::RunCommand({"--json", "VERSION"}, env).out,
            "{\n  \"cli_version\": \"v0.2.0\"\n}\n");
  EXPECT_EQ(testing::RunCommand({"agent-guide"}, env).out, AgentGuide("v0.2.0"));
}

TEST(RunTest, ClientConstructionFailures) {
  env::MapEnv env;
  auto bad = testing::RunCommand({"status", "--url", "http://"}, env);
  EXPECT_EQ(bad.error, "无效的 Quorel 服务地址: \"http://\"");
  // The client is built before the command word is looked at.
  auto unknown = testing::RunCommand({"--url", "http://", "Frob"}, env);
  EXPECT_EQ(unknown.error, "无效的 Quorel 服务地址: \"http://\"");
}

}  // namespace
}  // namespace cli
