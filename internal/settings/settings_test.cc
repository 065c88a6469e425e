#include "internal/settings/settings.h"

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/fakehttp/fakehttp.h"
#include "internal/text/text.h"

namespace settings {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

ctx::Context Bg() { return ctx::Context::Background(); }

// A migrated database in a temporary directory.
class TestDB {
 public:
  TestDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-settings-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto db = database::Open(Bg(), (dir_ / "quorel.db").string());
    EXPECT_TRUE(db) << db.error().Message();
    if (!db) return;
    db_ = *db;
    auto st = database::Migrate(Bg(), db_.get());
    EXPECT_TRUE(st) << st.error().Message();
  }
  ~TestDB() {
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  TestDB(const TestDB&) = delete;
  TestDB& operator=(const TestDB&) = delete;

  const std::shared_ptr<database::DB>& db() const { return db_; }

  void Put(std::string_view key, std::string_view value) const {
    auto r = db_->Exec(Bg(),
                       "INSERT INTO application_metadata (key, value, updated_at) VALUES (?, ?, ?) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                       {key, value, "2024-01-01T00:00:00Z"});
    ASSERT_TRUE(r) << r.error().Message();
  }
  std::optional<std::string> Value(std::string_view key) const {
    std::string v;
    auto st = db_->QueryRow(Bg(), "SELECT value FROM application_metadata WHERE key = ?", {key})
                  .Scan(&v);
    if (!st) return std::nullopt;
    return v;
  }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
};

// Collects the JSON lines a logger writes.
class MemoryWriter final : public logging::Writer {
 public:
  errs::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(data);
    return data.size();
  }
  std::vector<nlohmann::json> Records() const {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& l : lines_) out.push_back(nlohmann::json::parse(l));
    return out;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l;
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A transport wrapper that counts CloseIdleConnections calls.
class RecordingTransport final : public httpclient::Transport {
 public:
  RecordingTransport(std::shared_ptr<httpclient::Transport> base,
                     httpclient::CurlTransportOptions options)
      : base_(std::move(base)), options_(std::move(options)) {}
  errs::Result<httpclient::Response> RoundTrip(const ctx::Context& c,
                                               const httpclient::Request& r) override {
    return base_->RoundTrip(c, r);
  }
  void CloseIdleConnections() override {
    ++closed_;
    base_->CloseIdleConnections();
  }
  int closed() const { return closed_.load(); }
  const httpclient::CurlTransportOptions& options() const { return options_; }

 private:
  std::shared_ptr<httpclient::Transport> base_;
  httpclient::CurlTransportOptions options_;
  std::atomic<int> closed_{0};
};

struct Built {
  std::mutex mu;
  std::vector<std::shared_ptr<RecordingTransport>> transports;
};

TransportFactory Recording(std::shared_ptr<Built> built) {
  return [built](httpclient::CurlTransportOptions options)
             -> errs::Result<std::shared_ptr<httpclient::Transport>> {
    auto base = httpclient::NewCurlTransport(options);
    if (!base) return errs::Fail(base.error());
    auto t = std::make_shared<RecordingTransport>(*base, options);
    std::lock_guard lock(built->mu);
    built->transports.push_back(t);
    return std::shared_ptr<httpclient::Transport>(t);
  };
}

std::shared_ptr<const SecretBox> Box(uint8_t fill = 7) {
  std::vector<uint8_t> key(32, fill);
  auto box = NewAesGcmSecretBox(key, std::make_shared<ident::FakeRandom>(fill));
  EXPECT_TRUE(box);
  return *box;
}

std::shared_ptr<Manager> Make(const TestDB& db, ManagerOptions options = {},
                              timeutil::Duration interval = std::chrono::seconds(300),
                              logging::Logger log = {}) {
  auto m = NewManager(Bg(), db.db(), interval, std::move(log), std::move(options));
  EXPECT_TRUE(m) << m.error().Message();
  return m ? *m : nullptr;
}

// ---------------------------------------------------------------------------
// Rules

constexpr char kHubRuleText[] =
    "云端服务地址必须使用 https://（仅本机地址可使用 http://），且不能包含用户信息、查询参数或片段";

TEST(HubAddressTest, Rule) {
  const std::pair<std::string, bool> bases[] = {
      {"https://hub.example.test", true},      {"HTTPS://hub.example.test/base", true},
      {"http://127.0.0.1:8080", true},         {"http://localhost:1", true},
      {"http://[::1]:1", true},                {"http://hub.example.test", false},
      {"http://10.0.0.1:8080", false},         {"http://169.254.169.254", false},
      {"http://0.0.0.0:1", false},             {"https://u:p@hub.example.test", false},
      {"https://hub.example.test?x=1", false}, {"https://hub.example.test?", false},
      {"https://hub.example.test#f", false},   {"https://hub.example.test#", false},
      {"ftp://hub.example.test", false},       {"https://", false},
      {"hub.example.test", false},             {"\xF0\x9F\x98\x80", false},
  };
  for (const auto& [url, ok] : bases) EXPECT_EQ(IsUsableHubAddress(url), ok) << url;
  // Addresses a hub exchange reaches may carry a query.
  EXPECT_TRUE(IsUsableHubAddress("https://hub.example.test/v1/a?os=windows", /*with_query=*/true));
  EXPECT_FALSE(IsUsableHubAddress("http://169.254.169.254/latest?x=1", /*with_query=*/true));
  EXPECT_FALSE(IsUsableHubAddress("https://u@hub.example.test/a?x=1", /*with_query=*/true));
}

TEST(ValidateAndNormalizeTest, Rules) {
  struct Case {
    std::string name;
    Preferences in;
    std::string error;  // empty: accepted
  };
  auto with = [](auto set) {
    Preferences p;
    set(p);
    return p;
  };
  const Case cases[] = {
      {"defaults", Preferences{}, ""},
      {"custom trimmed", with([](Preferences& p) { p.proxy_mode = " Custom "; p.proxy_url = " socks5://127.0.0.1:7897 "; }), ""},
      {"custom without url", with([](Preferences& p) { p.proxy_mode = "custom"; }),
       "自定义代理模式下请填写代理服务器地址（如 http://127.0.0.1:7890 或 socks5://127.0.0.1:7897）"},
      {"unknown mode", with([](Preferences& p) { p.proxy_mode = " Auto"; }), "不支持的代理模式 \" Auto\""},
      {"leftover ftp", with([](Preferences& p) { p.proxy_mode = "direct"; p.proxy_url = "ftp://127.0.0.1:21"; }),
       "代理协议仅支持 http://、https://、socks5:// 或 socks5h://"},
      {"no port", with([](Preferences& p) { p.proxy_mode = "custom"; p.proxy_url = "http://127.0.0.1"; }), ""},
      {"no host", with([](Preferences& p) { p.proxy_mode = "custom"; p.proxy_url = "http://:8080"; }),
       "代理地址缺少主机名或端口"},
      {"timeout 4", with([](Preferences& p) { p.request_timeout_seconds = 4; }), "请求超时时间需在 5 到 120 秒之间"},
      {"timeout 121", with([](Preferences& p) { p.request_timeout_seconds = 121; }), "请求超时时间需在 5 到 120 秒之间"},
      {"timeout 120", with([](Preferences& p) { p.request_timeout_seconds = 120; }), ""},
      {"interval 29", with([](Preferences& p) { p.sync_interval_seconds = 29; }), "自动同步周期需在 30 秒到 24 小时之间"},
      {"interval 86401", with([](Preferences& p) { p.sync_interval_seconds = 86401; }), "自动同步周期需在 30 秒到 24 小时之间"},
      {"interval 86400", with([](Preferences& p) { p.sync_interval_seconds = 86400; }), ""},
      {"hub ftp", with([](Preferences& p) { p.hub_endpoint = "ftp://hub.example.test"; }),
       "云端服务地址必须是有效的 http:// 或 https:// URL"},
      {"hub without host", with([](Preferences& p) { p.hub_endpoint = "https://"; }),
       "云端服务地址必须是有效的 http:// 或 https:// URL"},
      {"hub over http on loopback", with([](Preferences& p) { p.hub_endpoint = "http://127.0.0.1:8080"; }), ""},
      {"hub over http on the network", with([](Preferences& p) { p.hub_endpoint = "http://10.0.0.1"; }),
       kHubRuleText},
      {"hub at the metadata address", with([](Preferences& p) { p.hub_endpoint = "http://169.254.169.254"; }),
       kHubRuleText},
      {"hub with user information", with([](Preferences& p) { p.hub_endpoint = "https://u:p@hub.example.test"; }),
       kHubRuleText},
      {"hub with a query", with([](Preferences& p) { p.hub_endpoint = "https://hub.example.test?x=1"; }),
       kHubRuleText},
      {"hub with a fragment", with([](Preferences& p) { p.hub_endpoint = "https://hub.example.test#f"; }),
       kHubRuleText},
  };
  for (const Case& c : cases) {
    auto got = ValidateAndNormalize(c.in);
    if (c.error.empty()) {
      EXPECT_TRUE(got) << c.name << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().Message(), c.error) << c.name;
    }
  }
}

TEST(ValidateAndNormalizeTest, Normalisation) {
  Preferences p;
  p.proxy_mode = " Custom ";
  p.proxy_url = "  socks5://127.0.0.1:7897 ";
  p.request_timeout_seconds = 0;
  p.sync_interval_seconds = 0;
  p.hub_endpoint = " https://hub.example.test/base/// ";
  auto got = ValidateAndNormalize(p);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->proxy_mode, "custom");
  EXPECT_EQ(got->proxy_url, "socks5://127.0.0.1:7897");
  EXPECT_EQ(got->request_timeout_seconds, 15);
  EXPECT_EQ(got->sync_interval_seconds, 300);
  EXPECT_EQ(got->hub_endpoint, "https://hub.example.test/base");

  p = Preferences{};
  p.proxy_mode = "";
  p.hub_endpoint = "   ";
  got = ValidateAndNormalize(p);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->proxy_mode, "system");
  EXPECT_EQ(got->hub_endpoint, "");
}

TEST(ValidateAndNormalizeTest, ProxyParseErrorsHideThePassword) {
  Preferences p;
  p.proxy_mode = "custom";
  p.proxy_url = "http://user:s3cr3t-pw@bad host:1";
  auto got = ValidateAndNormalize(p);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), StartsWith("无效的代理地址: "));
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("s3cr3t-pw")));
}

TEST(DetectEnvironmentProxyTest, Variables) {
  EXPECT_EQ(DetectEnvironmentProxy(nullptr), "");
  struct Case {
    std::map<std::string, std::string, std::less<>> vars;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{{"HTTPS_PROXY", "  "}, {"http_proxy", "http://user:pw@proxy.example.test:3128/path"}},
       "http://proxy.example.test:3128"},
      {{{"HTTPS_PROXY", "http://a.example.test:1"}, {"HTTP_PROXY", "http://b.example.test:2"}},
       "http://a.example.test:1"},
      {{{"all_proxy", "SOCKS5://127.0.0.1:1080"}}, "socks5://127.0.0.1:1080"},
      {{{"https_proxy", "not a url"}}, "已配置环境变量代理"},
      {{{"HTTP_PROXY", "proxy.example.test:3128"}}, "已配置环境变量代理"},
  };
  for (const Case& c : cases) {
    env::MapEnv e(c.vars);
    EXPECT_EQ(DetectEnvironmentProxy(&e), c.want);
  }
}

TEST(SettingsJSONTest, PreferencesAndUpdateInput) {
  Preferences p;
  p.proxy_mode = "custom";
  p.proxy_url = "http://127.0.0.1:7890";
  nlohmann::ordered_json j = p;
  EXPECT_EQ(j.dump(),
            R"({"proxy_mode":"custom","proxy_url":"http://127.0.0.1:7890","ddns_bypass_proxy":true,)"
            R"("request_timeout_seconds":15,"sync_interval_seconds":300,"hub_endpoint":"",)"
            R"("telemetry_enabled":true})");
  nlohmann::ordered_json r = ProxyTestResult{"https://api.tailscale.com", 404, 12};
  EXPECT_EQ(r.dump(), R"({"target_url":"https://api.tailscale.com","status_code":404,"latency_ms":12})");

  auto in = ReadUpdateInput(
      nlohmann::json::parse(R"({"Proxy_Mode":"direct","request_timeout_seconds":null,"sync_interval_seconds":60,"x":1})"));
  ASSERT_TRUE(in) << in.error().Message();
  EXPECT_EQ(in->proxy_mode, "direct");
  EXPECT_FALSE(in->request_timeout_seconds);
  EXPECT_EQ(in->sync_interval_seconds, 60);
  EXPECT_FALSE(in->telemetry_enabled);
  EXPECT_FALSE(ReadUpdateInput(nlohmann::json::parse(R"({"telemetry_enabled":"yes"})")));
}

TEST(SecretBoxTest, SealsAndOpensOnlyWithTheSameKey) {
  auto box = Box(1);
  auto sealed = box->Seal("pa55word");
  ASSERT_TRUE(sealed);
  EXPECT_THAT(*sealed, StartsWith("v1:"));
  EXPECT_THAT(*sealed, Not(HasSubstr("pa55word")));
  auto opened = box->Open(*sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, "pa55word");
  EXPECT_FALSE(Box(2)->Open(*sealed));
  std::string tampered = *sealed;
  tampered.back() = tampered.back() == '0' ? '1' : '0';
  EXPECT_FALSE(box->Open(tampered));
  EXPECT_FALSE(box->Open("plain"));
  EXPECT_FALSE(NewAesGcmSecretBox(std::vector<uint8_t>(16, 0)));
}

// ---------------------------------------------------------------------------
// Loading

TEST(NewManagerTest, RefusesMissingDatabase) {
  auto m = NewManager(Bg(), nullptr, std::chrono::seconds(300), {});
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "settings database must not be nil");
}

TEST(NewManagerTest, ConfiguredIntervalSeedsAFreshDatabase) {
  struct Case {
    timeutil::Duration configured;
    int64_t want;
  };
  const Case cases[] = {
      {std::chrono::seconds(90), 90},
      {std::chrono::milliseconds(90900), 90},
      {std::chrono::seconds(10), 300},
      {std::chrono::seconds(100000), 300},
  };
  for (const Case& c : cases) {
    TestDB db;
    auto m = Make(db, {}, c.configured);
    ASSERT_TRUE(m);
    Preferences want;
    want.sync_interval_seconds = c.want;
    EXPECT_EQ(m->Get(), want);
  }
}

TEST(NewManagerTest, StoredDocuments) {
  struct Case {
    std::string name;
    std::string document;
    Preferences want;
  };
  Preferences configured;
  configured.sync_interval_seconds = 90;
  Preferences partial = configured;
  partial.proxy_mode = "direct";
  partial.request_timeout_seconds = 30;
  partial.sync_interval_seconds = 600;
  const Case cases[] = {
      {"invalid interval ignores everything",
       R"({"proxy_mode":"direct","request_timeout_seconds":30,"sync_interval_seconds":20})", configured},
      {"absent members keep defaults",
       R"({"proxy_mode":" Direct","request_timeout_seconds":30,"sync_interval_seconds":600,"other":1})", partial},
      {"undecodable", "not json", configured},
      {"wrong type", R"({"proxy_mode":"direct","telemetry_enabled":"no"})", configured},
      {"not an object", "[1,2]", configured},
      {"blank", "   ", configured},
      {"hub address stored before the hub rule is dropped alone",
       R"({"proxy_mode":"direct","request_timeout_seconds":30,"sync_interval_seconds":600,)"
       R"("hub_endpoint":"http://10.0.0.1"})",
       partial},
  };
  for (const Case& c : cases) {
    TestDB db;
    db.Put(kPreferencesKey, c.document);
    auto m = Make(db, {}, std::chrono::seconds(90));
    ASSERT_TRUE(m) << c.name;
    EXPECT_EQ(m->Get(), c.want) << c.name;
    EXPECT_EQ(db.Value(kPreferencesKey), c.document) << c.name;  // left in the table
  }
}

// ---------------------------------------------------------------------------
// Updates

TEST(UpdateTest, ValidatesWithUserTextsAndChangesNothingOnFailure) {
  TestDB db;
  auto m = Make(db);
  const Preferences before = m->Get();
  struct Case {
    UpdateInput in;
    std::string text;
  };
  const Case cases[] = {
      {{.proxy_mode = "custom"},
       "自定义代理模式下请填写代理服务器地址（如 http://127.0.0.1:7890 或 socks5://127.0.0.1:7897）"},
      {{.request_timeout_seconds = 4}, "请求超时时间需在 5 到 120 秒之间"},
      {{.sync_interval_seconds = 29}, "自动同步周期需在 30 秒到 24 小时之间"},
      {{.hub_endpoint = "ftp://hub.example.test"}, "云端服务地址必须是有效的 http:// 或 https:// URL"},
  };
  for (const Case& c : cases) {
    auto got = m->Update(Bg(), c.in);
    ASSERT_FALSE(got);
    EXPECT_EQ(apperror::KindOf(got.error()), apperror::kValidation);
    EXPECT_EQ(got.error().Message(), "validation error: " + c.text);
    EXPECT_EQ(apperror::DetailText(got.error()), c.text);
  }
  EXPECT_EQ(m->Get(), before);
  EXPECT_FALSE(db.Value(kPreferencesKey));
}

TEST(UpdateTest, PersistsSwapsTransportsAndCallsTheHookOnIntervalChange) {
  TestDB db;
  auto built = std::make_shared<Built>();
  auto writer = std::make_shared<MemoryWriter>();
  logging::Logger log(std::make_shared<logging::JSONHandler>(writer, logging::Level::kInfo));
  auto m = Make(db, {.transport_factory = Recording(built)}, std::chrono::seconds(300), log);
  ASSERT_EQ(built->transports.size(), 2u);

  std::vector<timeutil::Duration> calls;
  m->SetOnIntervalChange([&](timeutil::Duration d) {
    calls.push_back(d);
    (void)m->Get();  // the hook runs outside the lock
  });

  // Only the timeout: no hook.
  auto got = m->Update(Bg(), {.request_timeout_seconds = 30});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->request_timeout_seconds, 30);
  EXPECT_TRUE(calls.empty());
  ASSERT_EQ(built->transports.size(), 4u);
  EXPECT_EQ(built->transports[0]->closed(), 1);
  EXPECT_EQ(built->transports[1]->closed(), 1);
  EXPECT_EQ(built->transports[2]->closed(), 0);
  EXPECT_EQ(m->CurrentOutboundTransport(), built->transports[2]);
  EXPECT_EQ(built->transports[2]->options().response_header_timeout, std::chrono::seconds(30));
  EXPECT_EQ(built->transports[2]->options().connect_timeout, std::chrono::seconds(10));

  // The same interval again: no hook. A new one: the hook with it.
  ASSERT_TRUE(m->Update(Bg(), {.sync_interval_seconds = 300}));
  EXPECT_TRUE(calls.empty());
  got = m->Update(Bg(), {.sync_interval_seconds = 120, .hub_endpoint = "https://hub.example.test//"});
  ASSERT_TRUE(got);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::chrono::seconds(120));
  EXPECT_EQ(got->hub_endpoint, "https://hub.example.test");
  EXPECT_EQ(m->Get(), *got);

  // Stored with all seven members; a new manager reads it back.
  auto stored = db.Value(kPreferencesKey);
  ASSERT_TRUE(stored);
  auto doc = nlohmann::json::parse(*stored);
  EXPECT_EQ(doc.size(), 7u);
  EXPECT_EQ(doc["sync_interval_seconds"], 120);
  EXPECT_EQ(doc["hub_endpoint"], "https://hub.example.test");
  auto again = Make(db, {}, std::chrono::seconds(90));
  EXPECT_EQ(again->Get(), *got);

  // One info record per update, without the hub address.
  auto records = writer->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[2]["msg"], "runtime settings updated");
  EXPECT_EQ(records[2]["sync_interval_seconds"], 120);
  EXPECT_EQ(records[2]["proxy_mode"], "system");
  EXPECT_EQ(records[2]["ddns_bypass_proxy"], true);
  EXPECT_EQ(records[2]["request_timeout_seconds"], 30);
  EXPECT_THAT(writer->All(), Not(HasSubstr("hub.example.test")));
}

TEST(UpdateTest, ProxyPasswordIsSealedAtRest) {
  TestDB db;
  const std::string url = "http://user:pa55word@127.0.0.1:7890";
  {
    auto m = Make(db, {.secrets = Box()});
    auto got = m->Update(Bg(), {.proxy_mode = "custom", .proxy_url = url});
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->proxy_url, url);
    EXPECT_EQ(m->Get().proxy_url, url);
  }
  auto stored = db.Value(kPreferencesKey);
  ASSERT_TRUE(stored);
  EXPECT_THAT(*stored, Not(HasSubstr("pa55word")));
  auto doc = nlohmann::json::parse(*stored);
  EXPECT_EQ(doc["proxy_url"], "http://user@127.0.0.1:7890");
  EXPECT_THAT(doc["proxy_password_sealed"].get<std::string>(), StartsWith("v1:"));

  // The same key opens it; another key leaves the address without it.
  EXPECT_EQ(Make(db, {.secrets = Box()})->Get().proxy_url, url);
  auto writer = std::make_shared<MemoryWriter>();
  logging::Logger log(std::make_shared<logging::JSONHandler>(writer, logging::Level::kInfo));
  EXPECT_EQ(Make(db, {.secrets = Box(9)}, std::chrono::seconds(300), log)->Get().proxy_url,
            "http://user@127.0.0.1:7890");
  EXPECT_THAT(writer->All(), HasSubstr("stored proxy password cannot be restored"));

  // Without a box the password is not written at all.
  auto plain = Make(db);
  const Preferences before = plain->Get();
  auto refused = plain->Update(Bg(), {.proxy_url = "http://user:other@127.0.0.1:7891"});
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(), StartsWith("encode runtime settings: "));
  EXPECT_EQ(plain->Get(), before);
  EXPECT_THAT(*db.Value(kPreferencesKey), Not(HasSubstr("other")));

  // A document of an older version with the password in the clear is read.
  db.Put(kPreferencesKey, R"({"proxy_mode":"custom","proxy_url":"http://u:legacy@127.0.0.1:1"})");
  EXPECT_EQ(Make(db)->Get().proxy_url, "http://u:legacy@127.0.0.1:1");
}

// What a change takes from the stored document is read where the change is
// written: a masked proxy password sent back from an older view keeps the
// password stored since, and a claim's hub address does not replace one a
// settings change stored first.
TEST(UpdateTest, StoredValuesAreResolvedWhenTheChangeIsWritten) {
  TestDB db;
  auto m = Make(db, {.secrets = Box()});
  const std::string first = "http://user:first@127.0.0.1:7890";
  const std::string second = "http://user:second@127.0.0.1:7890";
  ASSERT_TRUE(m->Update(Bg(), {.proxy_mode = "custom", .proxy_url = first}));
  const std::string shown = MaskProxyPassword(first);
  EXPECT_EQ(shown, "http://user:********@127.0.0.1:7890");
  // Another tab changes the password; this one then sends its view's
  // masked address back with a change of the mode.
  ASSERT_TRUE(m->Update(Bg(), {.proxy_url = second}));
  auto got = m->Update(Bg(), {.proxy_mode = "custom", .proxy_url = shown});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->proxy_url, second);
  EXPECT_EQ(Make(db, {.secrets = Box()})->Get().proxy_url, second);
  // A new address is taken as sent.
  ASSERT_TRUE(m->Update(Bg(), {.proxy_url = "http://other:pw@127.0.0.1:7891"}));
  EXPECT_EQ(m->Get().proxy_url, "http://other:pw@127.0.0.1:7891");

  ASSERT_TRUE(m->Update(Bg(), {.hub_endpoint_if_unset = "https://claimed.example/"}));
  EXPECT_EQ(m->Get().hub_endpoint, "https://claimed.example");
  ASSERT_TRUE(m->Update(Bg(), {.hub_endpoint = "https://chosen.example"}));
  ASSERT_TRUE(m->Update(Bg(), {.hub_endpoint_if_unset = "https://claimed.example"}));
  EXPECT_EQ(m->Get().hub_endpoint, "https://chosen.example");
}

// ---------------------------------------------------------------------------
// Clients

class ClientsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(target_.Start());
    ASSERT_TRUE(proxy_a_.Start());
    ASSERT_TRUE(proxy_b_.Start());
    target_.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(200, "direct"); });
    proxy_a_.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(200, "via a"); });
    proxy_b_.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(200, "via b"); });
  }

  std::string Body(const httpclient::Client& client, const std::string& url) {
    auto r = client.Get(Bg(), url);
    EXPECT_TRUE(r) << url << ": " << r.error().Message();
    return r ? r->body : "";
  }

  TestDB db_;
  fakehttp::Server target_;
  fakehttp::Server proxy_a_;
  fakehttp::Server proxy_b_;
};

TEST_F(ClientsTest, LoopbackTargetsNeverUseAProxy) {
  auto environment = std::make_shared<env::MapEnv>();
  environment->Set("HTTP_PROXY", proxy_a_.URL());
  auto m = Make(db_, {.environment = environment});
  const UpdateInput modes[] = {
      {.proxy_mode = "system"},
      {.proxy_mode = "direct"},
      {.proxy_mode = "custom", .proxy_url = proxy_b_.URL()},
  };
  for (const UpdateInput& in : modes) {
    ASSERT_TRUE(m->Update(Bg(), in));
    EXPECT_EQ(Body(m->OutboundClient(), target_.URL() + "/x"), "direct") << *in.proxy_mode;
    EXPECT_EQ(Body(m->WanIPClient(), target_.URL() + "/x"), "direct") << *in.proxy_mode;
  }
  EXPECT_EQ(proxy_a_.RequestCount() + proxy_b_.RequestCount(), 0u);
}

TEST_F(ClientsTest, SharedClientFollowsSettingsChanges) {
  auto environment = std::make_shared<env::MapEnv>();
  environment->Set("HTTP_PROXY", proxy_a_.URL());
  auto writer = std::make_shared<MemoryWriter>();
  logging::Logger log(std::make_shared<logging::JSONHandler>(writer, logging::Level::kDebug));
  auto m = Make(db_, {.environment = environment}, std::chrono::seconds(300), log);
  const std::string remote = "http://dns.example.test/zones?api_token=abc";

  // One client object, handed out once, sees every change.
  httpclient::Client shared = m->OutboundClient();
  EXPECT_EQ(Body(shared, remote), "via a");  // mode "system": the environment's proxy
  ASSERT_TRUE(m->Update(Bg(), {.proxy_mode = "custom", .proxy_url = proxy_b_.URL()}));
  EXPECT_EQ(Body(shared, remote), "via b");
  ASSERT_EQ(proxy_b_.RequestCount(), 1u);
  EXPECT_EQ(proxy_b_.Requests()[0].target, remote);

  // The outbound client traces at debug level, with secrets masked.
  EXPECT_THAT(writer->All(), HasSubstr("HTTP request"));
  EXPECT_THAT(writer->All(), Not(HasSubstr("abc")));
}

TEST_F(ClientsTest, PublicAddressClientBypassesTheProxyAndKeepsItsTransport) {
  auto built = std::make_shared<Built>();
  auto m = Make(db_, {.transport_factory = Recording(built)});
  ASSERT_TRUE(m->Update(Bg(), {.proxy_mode = "custom", .proxy_url = proxy_a_.URL(),
                               .request_timeout_seconds = 20}));
  httpclient::Client wan = m->WanIPClient();
  EXPECT_EQ(wan.timeout(), std::chrono::seconds(20));
  auto* wan_t = dynamic_cast<RecordingTransport*>(wan.transport().get());
  ASSERT_NE(wan_t, nullptr);
  EXPECT_EQ(wan_t->options().proxy.mode, httpclient::ProxyConfig::Mode::kNone);
  auto* out_t = dynamic_cast<RecordingTransport*>(m->CurrentOutboundTransport().get());
  ASSERT_NE(out_t, nullptr);
  EXPECT_EQ(out_t->options().proxy.mode, httpclient::ProxyConfig::Mode::kURL);
  EXPECT_EQ(out_t->options().proxy.url, proxy_a_.URL());
  EXPECT_TRUE(out_t->options().proxy.bypass_loopback);

  ASSERT_TRUE(m->Update(Bg(), {.ddns_bypass_proxy = false, .request_timeout_seconds = 5}));
  EXPECT_EQ(wan.transport().get(), wan_t);  // the client handed out keeps its transport
  httpclient::Client later = m->WanIPClient();
  EXPECT_EQ(later.timeout(), std::chrono::seconds(5));
  auto* later_t = dynamic_cast<RecordingTransport*>(later.transport().get());
  ASSERT_NE(later_t, nullptr);
  EXPECT_EQ(later_t->options().proxy.mode, httpclient::ProxyConfig::Mode::kURL);
  EXPECT_EQ(later_t->options().connect_timeout, std::chrono::seconds(5));
  EXPECT_EQ(later_t->options().response_header_timeout, std::chrono::seconds(5));
}

TEST_F(ClientsTest, TestProxyReportsAnyReply) {
  auto m = Make(db_);
  const Preferences before = m->Get();
  proxy_a_.Handle("HEAD", "http://dns.example.test/missing", fakehttp::Reply::Text(404, ""));
  proxy_a_.Handle("HEAD", "http://dns.example.test/bad", fakehttp::Reply::Text(502, ""));
  proxy_a_.Handle("HEAD", "http://dns.example.test/moved",
                  fakehttp::Reply::Text(302, "").WithHeader("Location", "http://dns.example.test/missing"));
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : {Case{"http://dns.example.test/missing", 404}, Case{" http://dns.example.test/bad ", 502},
                        Case{"http://dns.example.test/moved", 302}}) {
    auto got = m->TestProxy(Bg(), "custom", " " + proxy_a_.URL() + " ", c.target);
    ASSERT_TRUE(got) << c.target << ": " << got.error().Message();
    EXPECT_EQ(got->status_code, c.status);
    EXPECT_EQ(got->target_url, std::string(text::TrimSpace(c.target)));
    EXPECT_GE(got->latency_ms, 0);
  }
  auto reqs = proxy_a_.Requests();
  ASSERT_EQ(reqs.size(), 3u);  // the redirect was not followed
  EXPECT_EQ(reqs[0].method, "HEAD");

  // Mode "system" reads the manager's environment.
  auto environment = std::make_shared<env::MapEnv>();
  environment->Set("HTTP_PROXY", proxy_b_.URL());
  auto with_env = Make(db_, {.environment = environment});
  auto got = with_env->TestProxy(Bg(), "system", "", "http://dns.example.test/");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status_code, 200);
  EXPECT_EQ(proxy_b_.RequestCount(), 1u);
  EXPECT_EQ(m->Get(), before);
}

TEST_F(ClientsTest, TestProxyDefaultTargetAndFailures) {
  auto m = Make(db_);
  // Without a target the Tailscale API is asked; the stub refuses the tunnel.
  proxy_a_.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(403, "no"); });
  auto got = m->TestProxy(Bg(), "custom", proxy_a_.URL(), "");
  ASSERT_FALSE(got);
  ASSERT_EQ(proxy_a_.RequestCount(), 1u);
  EXPECT_EQ(proxy_a_.Requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy_a_.Requests()[0].target, "api.tailscale.com:443");
  EXPECT_EQ(apperror::KindOf(got.error()), apperror::kTemporary);

  // A proxy that refuses connections: temporary, password hidden.
  fakehttp::Server closed;
  ASSERT_TRUE(closed.Start());
  const std::string dead = "http://user:hunter22@127.0.0.1:" + std::to_string(closed.Port());
  closed.Stop();
  got = m->TestProxy(Bg(), "custom", dead, "http://dns.example.test/");
  ASSERT_FALSE(got);
  EXPECT_EQ(apperror::KindOf(got.error()), apperror::kTemporary);
  EXPECT_THAT(got.error().Message(), StartsWith("temporary error: 代理连接测试失败: "));
  EXPECT_THAT(got.error().Message(), Not(HasSubstr("hunter22")));
  EXPECT_THAT(apperror::DetailText(got.error()), Not(HasSubstr("hunter22")));

  struct Bad {
    std::string mode, proxy, target, text;
  };
  const Bad bad[] = {
      {"custom", "", "", "自定义代理模式下请填写代理服务器地址（如 http://127.0.0.1:7890 或 socks5://127.0.0.1:7897）"},
      {"auto", "", "", "不支持的代理模式 \"auto\""},
      {"direct", "", "ftp://dns.example.test", "测试目标地址必须是有效的 HTTP/HTTPS URL"},
      {"direct", "", "https://", "测试目标地址必须是有效的 HTTP/HTTPS URL"},
  };
  for (const Bad& b : bad) {
    got = m->TestProxy(Bg(), b.mode, b.proxy, b.target);
    ASSERT_FALSE(got);
    EXPECT_EQ(apperror::KindOf(got.error()), apperror::kValidation);
    EXPECT_EQ(apperror::DetailText(got.error()), b.text);
  }
}

// ---------------------------------------------------------------------------
// Installation identifier

TEST(InstallIDTest, MadeOnceAndKept) {
  TestDB db;
  auto m = Make(db);
  auto first = m->InstallID(Bg());
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("wpk_"));
  ASSERT_EQ(first->size(), 36u);
  EXPECT_TRUE(ident::IsID(first->substr(4)));
  EXPECT_EQ(m->InstallID(Bg()), *first);
  EXPECT_EQ(db.Value(kInstallIDKey), *first);

  // A stored value is returned trimmed.
  db.Put(kInstallIDKey, "  wpk_stored \n");
  EXPECT_EQ(m->InstallID(Bg()), "wpk_stored");
}

TEST(InstallIDTest, BlankValueIsReplacedOnce) {
  TestDB db;
  db.Put(kInstallIDKey, "   ");
  auto m = Make(db);
  auto first = m->InstallID(Bg());
  ASSERT_TRUE(first);
  EXPECT_THAT(*first, StartsWith("wpk_"));
  EXPECT_EQ(db.Value(kInstallIDKey), *first);
  EXPECT_EQ(m->InstallID(Bg()), *first);
}

TEST(InstallIDTest, ConcurrentFirstCallsAgree) {
  TestDB db;
  auto m = Make(db);
  std::vector<std::string> ids(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < ids.size(); ++i) {
    threads.emplace_back([&, i] {
      auto id = m->InstallID(Bg());
      if (id) ids[i] = *id;
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  EXPECT_EQ(db.Value(kInstallIDKey), ids[0]);
}

}  // namespace
}  // namespace settings
