#include "internal/api/webaccess.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/log_records_test.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/database/database.h"
#include "internal/ident/ident.h"
#include "internal/netip/netip.h"
#include "internal/text/text.h"

namespace api {
namespace {

using namespace std::chrono_literals;

const timeutil::Time kStart = timeutil::Time{} + std::chrono::seconds(1'700'000'000);

// ---------------------------------------------------------------------------
// The checks of the gate.

TEST(WebAccessChecksTest, LoopbackRemoteAddress) {
  const std::pair<std::string, bool> cases[] = {
      {"127.0.0.1:40000", true}, {"127.9.8.7:1", true},     {"[::1]:5000", true},
      {"::1", true},             {"[::ffff:127.0.0.1]:9", true}, {"LocalHost:80", true},
      {"10.0.0.5:40000", false}, {"[2001:db8::1]:80", false}, {"192.168.1.2", false},
      {"", false},               {"   ", false},             {"not an address", false},
      {"host.example:80", false},
  };
  for (const auto& [addr, want] : cases) {
    EXPECT_EQ(webaccess::IsLoopbackRemoteAddr(addr), want) << addr;
  }
}

TEST(WebAccessChecksTest, AllowedLoopbackHost) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"127.0.0.1:8080", true},
      {"localhost:8080", true},
      {"LOCALHOST", true},
      {"[::1]:8080", true},
      {"127.0.0.2", true},
      {std::string(kDesktopWebViewHost), true},
      {std::string(kExampleHost) + ":80", true},
      {"evil.com", false},
      {"localhost.evil.com:8080", false},
      {"10.0.0.1:8080", false},
      {"sub.localhost", false},
  };
  for (const auto& [host, want] : cases) {
    EXPECT_EQ(webaccess::IsAllowedLoopbackHost(host), want) << host;
  }
}

TEST(WebAccessChecksTest, SameOrigin) {
  struct Case {
    std::string origin, host;
    bool want;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
      {"HTTP://LOCALHOST:8080", "localhost:8080", true},
      {"https://127.0.0.1:8080", "127.0.0.1:8080", true},  // scheme not compared
      {"http://localhost:8080", "127.0.0.1:8080", false},
      {"http://127.0.0.1:9090", "127.0.0.1:8080", false},
      {"http://127.0.0.1", "127.0.0.1:8080", false},
      {"null", "127.0.0.1:8080", false},
      {"", "127.0.0.1:8080", false},
      {"http://", "127.0.0.1:8080", false},
      {"http://" + std::string(kDesktopWebViewHost), "127.0.0.1:8080", true},
      {"http://" + std::string(kDesktopWebViewHost) + ":1234", "anything", true},
      {"http://user@127.0.0.1:8080/path?q#f", "127.0.0.1:8080", true},
      {"http://[::1]:8080", "[::1]:8080", true},
      {"http://evil.com:8080", "127.0.0.1:8080", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webaccess::IsSameOrigin(c.origin, c.host), c.want) << c.origin << " vs " << c.host;
  }
}

TEST(WebAccessChecksTest, ProtectedPathsAndMethods) {
  const std::pair<std::string, bool> paths[] = {
      {"/api/v1/nodes", true},           {"/api/v1/settings/web-access", true},
      {"/api/v1/auth/login", false},     {"/api/v1/auth/status", false},
      {"/health/live", false},           {"/api/v1", false},
      {"/api/v1/auth/../nodes", true},   {"/api/v1/auth/%2e%2e/nodes", true},
      {"/", false},
  };
  for (const auto& [path, want] : paths) {
    EXPECT_EQ(webaccess::IsProtectedAPIPath(path), want) << path;
  }
  for (const char* m : {"PUT", "POST", "PATCH", "DELETE"}) EXPECT_TRUE(webaccess::IsMutatingMethod(m));
  for (const char* m : {"GET", "HEAD", "OPTIONS", "post"}) EXPECT_FALSE(webaccess::IsMutatingMethod(m));
}

TEST(WebAccessChecksTest, RemoteListenAddressValidation) {
  const std::string format = "监听地址格式无效，请使用如 0.0.0.0:18080 或 100.64.0.1:18080 的格式";
  const std::string port = "端口号必须在 1~65535 之间";
  const std::string conflict = "端口 8080 与本地默认端口冲突，请更换其他端口（如 18080）";
  struct Case {
    std::string addr, primary, want;
  };
  const Case cases[] = {
      {"0.0.0.0:18080", "127.0.0.1:8080", ""},
      {"100.64.0.1:18080", "", ""},
      {"[::]:18080", "", ""},
      {"[2001:db8::1]:18080", "", ""},
      {"18080", "", format},
      {"::1:18080", "", format},
      {"localhost:18080", "", "监听 IP 地址无效：localhost"},
      {"0.0.0.0:0", "", port},
      {"0.0.0.0:65536", "", port},
      {"0.0.0.0:http", "", port},
      {"0.0.0.0:", "", port},
      {":8080", "127.0.0.1:8080", conflict},
      {"0.0.0.0:8080", "127.0.0.1:8080", conflict},
      {"[::1]:8080", "127.0.0.1:8080", conflict},
      {"127.0.0.1:8080", "127.0.0.1:8080", conflict},
      {"192.168.1.10:8080", "127.0.0.1:8080", ""},
      {"0.0.0.0:8080", "", ""},
      {"0.0.0.0:8080", "garbage", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(webaccess::ValidateRemoteListenAddr(c.addr, c.primary), c.want) << c.addr;
  }
}

TEST(WebAccessChecksTest, FriendlyListenErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"listen tcp 1.2.3.4:80: bind: address already in use", "监听地址 A 已被占用，请更换端口"},
      {"Only one usage of each socket address is normally permitted",
       "监听地址 A 已被占用，请更换端口"},
      {"listen tcp 1.2.3.4:80: bind: permission denied",
       "无权限绑定监听地址 A（请使用 1024 以上端口）"},
      {"listen tcp: bind: cannot assign requested address", "本机不存在 IP 地址 A，请检查网卡配置"},
      {"something else", "启动远程监听 A 失败：something else"},
  };
  for (const auto& [cause, want] : cases) {
    EXPECT_EQ(webaccess::FriendlyListenError("A", errs::New(cause)), want);
  }
}

TEST(WebAccessChecksTest, BcryptHashing) {
  ident::SecureRandom random;
  auto hash = webaccess::HashPassword("secret1", random);
  ASSERT_TRUE(hash) << hash.error().Message();
  EXPECT_EQ(hash->size(), 60u);
  EXPECT_TRUE(hash->starts_with("$2b$10$"));
  EXPECT_TRUE(webaccess::ComparePassword(*hash, "secret1"));
  EXPECT_FALSE(webaccess::ComparePassword(*hash, "secret2"));
  EXPECT_FALSE(webaccess::ComparePassword(*hash, ""));
  // Only bcrypt hashes are compared (libcrypt would fall back to DES).
  EXPECT_FALSE(webaccess::ComparePassword("abJnggxhB/yWI", "secret1"));
  EXPECT_FALSE(webaccess::ComparePassword("", ""));
  EXPECT_FALSE(webaccess::ComparePassword(hash->substr(0, 59), "secret1"));

  std::string longest(72, 'x');
  auto ok = webaccess::HashPassword(longest, random);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(webaccess::ComparePassword(*ok, longest));
  EXPECT_FALSE(webaccess::ComparePassword(*ok, longest + "y"));
  auto too_long = webaccess::HashPassword(longest + "y", random);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(apperror::KindOf(too_long.error()), apperror::kValidation);
  auto with_nul = webaccess::HashPassword(std::string("abc\0def", 7), random);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(apperror::KindOf(with_nul.error()), apperror::kValidation);
}

TEST(WebAccessChecksTest, SuggestedHostsStartWithTheWildcard) {
  auto hosts = webaccess::DiscoverSuggestedBindHosts();
  ASSERT_FALSE(hosts.empty());
  EXPECT_EQ(hosts[0], "0.0.0.0");
  for (size_t i = 1; i < hosts.size(); ++i) {
    auto addr = netip::ParseAddr(hosts[i]);
    ASSERT_TRUE(addr) << hosts[i];
    EXPECT_TRUE(addr->Is4());
    EXPECT_FALSE(addr->IsLoopback());
  }
}

// ---------------------------------------------------------------------------
// A raw loopback HTTP client for the remote listener.

struct RawReply {
  int status = 0;
  std::string head;
  std::string body;
  std::string Header(std::string_view name) const {
    std::string needle = "\r\n" + text::AsciiToLower(name) + ": ";
    std::string lower = text::AsciiToLower(head);
    size_t at = lower.find(needle);
    if (at == std::string::npos) return "";
    size_t start = at + needle.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
};

// Connects to ip:port; -1 when refused.
int Connect(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::optional<RawReply> Call(const std::string& ip, int port, const std::string& method,
                             const std::string& path, const std::vector<std::string>& headers = {},
                             const std::string& body = "") {
  int fd = Connect(ip, port);
  if (fd < 0) return std::nullopt;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + ip + ":" + std::to_string(port) +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& h : headers) req += h + "\r\n";
  req += "\r\n" + body;
  size_t off = 0;
  while (off < req.size()) {
    ssize_t n = send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string data;
  char buf[8192];
  while (true) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 10000) <= 0) break;
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  size_t split = data.find("\r\n\r\n");
  if (data.size() < 12 || split == std::string::npos) return std::nullopt;
  RawReply reply;
  reply.status = std::stoi(data.substr(9, 3));
  reply.head = data.substr(0, split + 2);
  reply.body = data.substr(split + 4);
  return reply;
}

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

// A port on ip that nothing listens on right now.
int FreePort(const std::string& ip) {
  auto s = httpserver::Server::Listen(ip + ":0", [](httpserver::Request&) { return Response{}; });
  EXPECT_TRUE(s);
  std::string addr = (*s)->Address();
  (*s)->Close();
  return PortOf(addr);
}

// The secure random source, which runs a hook inside one fill: the one
// after `skip` more, once armed. The hook runs before the bytes are made,
// on the filling thread.
class HookedRandom final : public ident::Random {
 public:
  errs::Status Fill(std::span<uint8_t> out) override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      if (hook_ && skip_-- == 0) hook = std::exchange(hook_, nullptr);
    }
    if (hook) hook();
    return secure_.Fill(out);
  }
  void Arm(std::function<void()> hook, int skip = 0) {
    std::lock_guard lock(mu_);
    hook_ = std::move(hook);
    skip_ = skip;
  }

 private:
  std::mutex mu_;
  std::function<void()> hook_;
  int skip_ = 0;
  ident::SecureRandom secure_;
};

// ---------------------------------------------------------------------------
// The manager behind the API handler.

class WebAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("api_webaccess_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto db = database::Open(ctx::Context::Background(), (dir_ / "q.db").string());
    ASSERT_TRUE(db);
    ASSERT_TRUE(database::Migrate(ctx::Context::Background(), db->get()));
    db_ = *db;
    clock_ = std::make_shared<timeutil::FakeClock>(kStart);
    auto store = audit::NewAuditStore(db_);
    ASSERT_TRUE(store);
    audit_store_ = std::make_shared<audit::AuditStore>(*store);
    auto recorder = audit::NewRecorder(audit_store_);
    ASSERT_TRUE(recorder);
    recorder_ = std::make_shared<audit::Recorder>(*recorder);
    Build();
  }

  void TearDown() override {
    handler_.reset();
    manager_.reset();
    recorder_.reset();
    audit_store_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // A fresh manager and handler over the same database.
  // max_ended_sessions 0 keeps the manager's default.
  void Build(size_t max_ended_sessions = 0) {
    handler_.reset();
    manager_.reset();
    WebAccessOptions options;
    options.clock = clock_;
    options.random = random_;
    options.max_ended_sessions = max_ended_sessions;
    options.on_session_check = [this] {
      std::function<void()> hook;
      {
        std::lock_guard lock(hook_mu_);
        hook = std::exchange(on_session_check_, nullptr);
      }
      if (hook) hook();
    };
    logging::Logger logger(std::make_shared<logging::JSONHandler>(log_, logging::Level::kDebug));
    manager_ = WebAccessManager::New(db_, logger, options);
    Services services;
    services.logger = logger;
    services.database = db_;
    services.audit = recorder_;
    services.audit_store = audit_store_;
    services.web_access = manager_;
    services.version = "v0.2.0";
    handler_ = Handler::New(services);
  }

  static Request Make(std::string method, std::string path, std::string remote = "127.0.0.1:40000",
                      httpserver::Headers headers = {}, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.remote_addr = std::move(remote);
    r.headers = std::move(headers);
    r.host = r.Header("Host");
    r.body = std::move(body);
    return r;
  }

  Response Serve(Request r) { return handler_->Serve(r); }

  Response Put(const nlohmann::json& body, bool desktop = true, std::string remote = "127.0.0.1:1") {
    Request r = Make("PUT", "/api/v1/settings/web-access", std::move(remote), {}, body.dump());
    if (desktop) WithTrustedDesktopContext(r);
    return Serve(r);
  }

  Response Login(const std::string& password, std::string remote = "10.0.0.5:1234") {
    return Serve(Make("POST", "/api/v1/auth/login", std::move(remote), {},
                      nlohmann::json{{"password", password}}.dump()));
  }

  void SetPassword(const std::string& password, bool protect_local = false) {
    auto w = Put({{"new_password", password}, {"protect_local", protect_local}});
    ASSERT_EQ(w.status, 200) << w.body;
  }

  // The remote listener configured as the shell does it, with a hook
  // (on_listener_start_) that runs once inside the next listener start:
  // after the running listener stopped, before the new one binds.
  void ConfigureRemote() {
    auto* h = handler_.get();
    ConfigureRemoteWebServer(handler_, "127.0.0.1:8080", [h, this] {
      std::function<void()> hook;
      {
        std::lock_guard lock(hook_mu_);
        hook = std::exchange(on_listener_start_, nullptr);
      }
      if (hook) hook();
      return h->AsHandler();
    });
  }

  void OnListenerStart(std::function<void()> hook) {
    std::lock_guard lock(hook_mu_);
    on_listener_start_ = std::move(hook);
  }

  // A hook that runs once inside the next check of a session token, after
  // the check read the session key and password hash and before it looks
  // the token up among the ended sessions.
  void OnSessionCheck(std::function<void()> hook) {
    std::lock_guard lock(hook_mu_);
    on_session_check_ = std::move(hook);
  }

  // Remote access with the password "secret1" on a free port of ip, the
  // listener built as the shell builds it; gives its address.
  std::string EnableRemote(const std::string& ip = "127.0.0.2") {
    ConfigureRemote();
    SetPassword("secret1");
    std::string addr = ip + ":" + std::to_string(FreePort(ip));
    EXPECT_EQ(Put({{"enabled", true}, {"listen_addr", addr}}).status, 200);
    return addr;
  }

  // The session token out of a Set-Cookie header.
  static std::string CookieToken(const Response& w) {
    std::string c = w.Header("Set-Cookie");
    size_t eq = c.find('=');
    return c.substr(eq + 1, c.find(';') - eq - 1);
  }

  static nlohmann::json Json(const Response& w) { return nlohmann::json::parse(w.body); }
  static std::string Code(const Response& w) { return Json(w)["error"]["code"]; }
  static std::string Message(const Response& w) { return Json(w)["error"]["message"]; }

  std::string StoredDocument(std::string* updated_at = nullptr) {
    std::string value;
    std::string updated;
    EXPECT_TRUE(db_->QueryRow(ctx::Context::Background(),
                              "SELECT value, updated_at FROM application_metadata WHERE key = ?",
                              {"web_access_config"})
                    .Scan(&value, &updated));
    if (updated_at != nullptr) *updated_at = updated;
    return value;
  }

  // Whether the token opens a protected route.
  bool Works(const std::string& token) {
    return Serve(Make("GET", "/api/v1/version", "10.0.0.5:1",
                      {{"Cookie", "quorel_session=" + token}}))
               .status == 200;
  }

  void Logout(const std::string& token) {
    Response out = Serve(Make("POST", "/api/v1/auth/logout", "10.0.0.5:1",
                              {{"Cookie", "quorel_session=" + token}}));
    EXPECT_EQ(out.status, 200);
  }

  // A fresh session token of the manager.
  std::string Token() {
    auto token = manager_->IssueSessionToken();
    EXPECT_TRUE(token) << token.error().Message();
    return token ? *token : std::string();
  }

  // A logged-in session's token.
  std::string LoggedIn() {
    Response in = Login("secret1");
    EXPECT_EQ(in.status, 200) << in.body;
    return CookieToken(in);
  }

  int64_t EndedSessionRows() {
    int64_t n = -1;
    EXPECT_TRUE(db_->QueryRow(ctx::Context::Background(), "SELECT count(*) FROM ended_sessions")
                    .Scan(&n));
    return n;
  }

  int64_t Count(const std::vector<std::string>& actions, std::string_view action) {
    return std::count(actions.begin(), actions.end(), action);
  }

  std::vector<std::string> AuditActions() {
    audit::AuditQuery q;
    auto page = audit_store_->List(ctx::Context::Background(), q);
    EXPECT_TRUE(page);
    std::vector<std::string> out;
    for (const auto& e : page->events) out.push_back(e.action);
    return out;
  }

  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<timeutil::FakeClock> clock_;
  std::shared_ptr<ident::Random> random_;  // the secure source when unset
  std::mutex hook_mu_;
  std::function<void()> on_listener_start_;
  std::function<void()> on_session_check_;
  std::shared_ptr<audit::AuditStore> audit_store_;
  std::shared_ptr<audit::Recorder> recorder_;
  std::shared_ptr<WebAccessManager> manager_;
  std::shared_ptr<Handler> handler_;
  std::shared_ptr<LogRecords> log_ = std::make_shared<LogRecords>();
};

TEST_F(WebAccessTest, FirstStartStoresKeysAndLaterStartsReadThemBack) {
  std::string updated_first;
  auto doc = nlohmann::json::parse(StoredDocument(&updated_first));
  EXPECT_EQ(doc["enabled"], false);
  EXPECT_EQ(doc["listen_addr"], "0.0.0.0:18080");
  EXPECT_EQ(doc["password_hash"], "");
  EXPECT_EQ(doc["protect_local"], false);
  std::string key = doc["session_key"];
  std::string token = doc["cli_token"];
  EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}")));
  EXPECT_TRUE(std::regex_match(token, std::regex("quorel_cli_[0-9a-f]{48}")));
  EXPECT_EQ(LocalCLIToken(handler_), token);

  clock_->Advance(1h);
  Build();
  std::string updated_second;
  auto again = nlohmann::json::parse(StoredDocument(&updated_second));
  EXPECT_EQ(again["session_key"], key);
  EXPECT_EQ(again["cli_token"], token);
  EXPECT_EQ(updated_second, updated_first);  // nothing written
  EXPECT_EQ(LocalCLIToken(handler_), token);
  EXPECT_EQ(LocalCLIToken(nullptr), "");
}

TEST_F(WebAccessTest, UnreadableDocumentFallsBackToDefaults) {
  ASSERT_TRUE(db_->Exec(ctx::Context::Background(),
                        "UPDATE application_metadata SET value = '{not json' WHERE key = ?",
                        {"web_access_config"}));
  Build();
  auto doc = nlohmann::json::parse(StoredDocument());
  EXPECT_EQ(doc["listen_addr"], "0.0.0.0:18080");
  EXPECT_EQ(doc["session_key"].get<std::string>().size(), 64u);
}

TEST_F(WebAccessTest, SettingsViewOnAFreshDatabase) {
  Response w = Serve(Make("GET", "/api/v1/settings/web-access"));
  ASSERT_EQ(w.status, 200) << w.body;
  auto v = Json(w);
  EXPECT_EQ(v["enabled"], false);
  EXPECT_EQ(v["listen_addr"], "0.0.0.0:18080");
  EXPECT_EQ(v["protect_local"], false);
  EXPECT_EQ(v["has_password"], false);
  EXPECT_FALSE(v.contains("active_listen_addr"));
  EXPECT_FALSE(v.contains("last_error"));
  EXPECT_FALSE(v.contains("password_hash"));
  EXPECT_FALSE(v.contains("session_key"));
  EXPECT_EQ(v["suggested_hosts"][0], "0.0.0.0");

  Response patch = Serve(Make("PATCH", "/api/v1/settings/web-access"));
  EXPECT_EQ(patch.status, 405);
  EXPECT_EQ(patch.Header("Allow"), "GET, PUT");
}

TEST_F(WebAccessTest, SettingsChangesAreValidated) {
  ConfigureRemoteWebServer(handler_, "127.0.0.1:8080", nullptr);
  struct Case {
    nlohmann::json body;
    int status;
    std::string message;  // empty: not checked
  };
  const std::string conflict = "端口 8080 与本地默认端口冲突，请更换其他端口（如 18080）";
  const Case cases[] = {
      {{{"enabled", true}}, 400, "开启远程 Web 访问前必须先设置访问密码（至少 6 位）"},
      {{{"protect_local", true}}, 400, "开启本机浏览器密码保护前必须先设置访问密码"},
      {{{"new_password", "12345"}}, 400, "访问密码长度至少需要 6 位"},
      {{{"new_password", "  12345  "}}, 400, "访问密码长度至少需要 6 位"},
      {{{"new_password", std::string(73, 'p')}}, 400, "访问密码长度不能超过 72 字节"},
      {{{"listen_addr", "localhost:18080"}}, 400, "监听 IP 地址无效：localhost"},
      {{{"listen_addr", "0.0.0.0:0"}}, 400, "端口号必须在 1~65535 之间"},
      {{{"listen_addr", "0.0.0.0:65536"}}, 400, "端口号必须在 1~65535 之间"},
      {{{"listen_addr", "18080"}}, 400,
       "监听地址格式无效，请使用如 0.0.0.0:18080 或 100.64.0.1:18080 的格式"},
      {{{"listen_addr", ":8080"}}, 400, conflict},
      {{{"listen_addr", "0.0.0.0:8080"}}, 400, conflict},
      {{{"listen_addr", "[::1]:8080"}}, 400, conflict},
      {{{"enabled", "yes"}}, 400, "invalid request"},
      {{{"listen_addr", "192.168.1.10:8080"}}, 200, ""},
      {{{"listen_addr", "  "}}, 200, ""},
  };
  for (const auto& c : cases) {
    Response w = Put(c.body);
    EXPECT_EQ(w.status, c.status) << c.body.dump() << " " << w.body;
    if (!c.message.empty()) {
      EXPECT_EQ(Message(w), c.message) << c.body.dump();
    }
    if (c.status == 400 && c.message != "invalid request") {
      EXPECT_FALSE(Json(w)["error"].contains("detail"));
    }
  }
  // The blank address became the default; nothing else changed.
  auto v = Json(Serve(Make("GET", "/api/v1/settings/web-access")));
  EXPECT_EQ(v["listen_addr"], "0.0.0.0:18080");
  EXPECT_EQ(v["has_password"], false);

  // A six-character password is accepted; clearing it while enabling is not.
  Response ok = Put({{"new_password", "123456"}});
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(Json(ok)["has_password"], true);
  Response clear = Put({{"clear_password", true}, {"enabled", true}});
  EXPECT_EQ(clear.status, 400);
  EXPECT_EQ(Message(clear), "开启远程 Web 访问前必须先设置访问密码（至少 6 位）");
  EXPECT_EQ(Json(Serve(Make("GET", "/api/v1/settings/web-access")))["has_password"], true);
}

TEST_F(WebAccessTest, PasswordIsComparedAsItWasStored) {
  SetPassword("  secret1  ");
  auto doc = nlohmann::json::parse(StoredDocument());
  EXPECT_TRUE(webaccess::ComparePassword(doc["password_hash"].get<std::string>(), "secret1"));
  EXPECT_EQ(Login("secret1").status, 200);
  EXPECT_EQ(Login("  secret1  ").status, 200);
  EXPECT_EQ(Login("secret1x").status, 401);
}

TEST_F(WebAccessTest, LoginAndLogout) {
  // No password stored: accepted without a cookie.
  Response open = Login("anything");
  EXPECT_EQ(open.status, 200);
  EXPECT_EQ(Json(open)["ok"], true);
  EXPECT_EQ(open.Header("Set-Cookie"), "");

  SetPassword("secret1");
  Response wrong = Login("secret2");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(Code(wrong), "INVALID_PASSWORD");
  EXPECT_EQ(Message(wrong), "访问密码错误");

  // A member spelt differently still fills the password.
  Response right = Serve(Make("POST", "/api/v1/auth/login", "10.0.0.5:1", {},
                              R"({"Password":"secret1"})"));
  ASSERT_EQ(right.status, 200) << right.body;
  std::string cookie = right.Header("Set-Cookie");
  EXPECT_TRUE(cookie.starts_with("quorel_session=v2.")) << cookie;
  for (const char* attr : {"; Path=/", "; Max-Age=604800", "; HttpOnly", "; SameSite=Strict"}) {
    EXPECT_NE(cookie.find(attr), std::string::npos) << attr;
  }
  EXPECT_EQ(cookie.find("Secure"), std::string::npos);

  std::string token = CookieToken(right);
  Response without = Serve(Make("GET", "/api/v1/version", "10.0.0.5:1"));
  EXPECT_EQ(without.status, 401);
  EXPECT_EQ(Code(without), "AUTH_REQUIRED");
  EXPECT_EQ(Message(without), "请先输入访问密码登录");
  Response with = Serve(Make("GET", "/api/v1/version", "10.0.0.5:1",
                             {{"Cookie", "other=1; quorel_session=" + token}}));
  EXPECT_EQ(with.status, 200);

  auto status = Json(Serve(Make("GET", "/api/v1/auth/status", "10.0.0.5:1",
                                {{"Cookie", "quorel_session=" + token}})));
  EXPECT_EQ(status["auth_required"], true);
  EXPECT_EQ(status["authenticated"], true);
  EXPECT_EQ(status["is_remote"], true);
  EXPECT_EQ(status["has_password"], true);

  Response out = Serve(Make("POST", "/api/v1/auth/logout", "10.0.0.5:1",
                            {{"Cookie", "quorel_session=" + token}}));
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Header("Set-Cookie"), "quorel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");

  auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "login"), 1);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "logout"), 1);

  Response bad_type = Serve(Make("POST", "/api/v1/auth/login", "10.0.0.5:1", {{"Content-Type", "text/plain"}},
                                 R"({"password":"secret1"})"));
  EXPECT_EQ(bad_type.status, 400);
  EXPECT_EQ(Serve(Make("GET", "/api/v1/auth/login")).status, 405);
}

TEST_F(WebAccessTest, LoginRateLimit) {
  SetPassword("secret1");
  for (int i = 0; i < 5; ++i) {
    clock_->Advance(1s);
    EXPECT_EQ(Login("wrong", "10.0.0.5:1").status, 401);
  }
  clock_->Advance(10s);
  Response limited = Login("secret1", "10.0.0.5:2");
  ASSERT_EQ(limited.status, 429);
  EXPECT_EQ(Code(limited), "RATE_LIMITED");
  std::smatch m;
  std::string message = Message(limited);
  ASSERT_TRUE(std::regex_match(message, m, std::regex("尝试次数过多，请 (\\d+) 秒后重试")))
      << message;
  // The window began with the first failure, 14 s ago: 46 s left, plus one.
  EXPECT_EQ(std::stoi(m[1]), 47);
  // Another address is not affected.
  EXPECT_EQ(Login("secret1", "10.0.0.6:1").status, 200);
  // After the window a login is allowed again.
  clock_->Advance(46s);  // exactly at the window's end: still refused
  EXPECT_EQ(Login("secret1", "10.0.0.5:3").status, 429);
  clock_->Advance(1ns);
  EXPECT_EQ(Login("secret1", "10.0.0.5:3").status, 200);

  // A right password before the fifth failure clears the count.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("wrong", "10.0.0.7:1").status, 401);
  EXPECT_EQ(Login("secret1", "10.0.0.7:1").status, 200);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("wrong", "10.0.0.7:1").status, 401);
  EXPECT_EQ(Login("secret1", "10.0.0.7:1").status, 200);
}

// Failures count per client: an IPv4 address on its own, an IPv6 client by
// its /64 (an IPv4 address written as IPv6 is that IPv4 address).
TEST_F(WebAccessTest, LoginFailuresCountIPv6ClientsByTheirSlash64) {
  SetPassword("secret1");
  struct Case {
    const char* name;
    std::vector<std::string> failing;
    std::string then;
    int status;
  };
  const Case cases[] = {
      {"one /64",
       {"[2001:db8:1:2::1]:1", "[2001:db8:1:2::2]:1", "[2001:db8:1:2:ffff::1]:1",
        "[2001:db8:1:2:1:2:3:4]:7", "[2001:DB8:1:2::9]:1"},
       "[2001:db8:1:2:aaaa:bbbb:cccc:dddd]:9",
       429},
      {"next /64", std::vector<std::string>(5, "[2001:db8:5:6::1]:1"), "[2001:db8:5:7::1]:1", 200},
      {"ipv4 exact", std::vector<std::string>(5, "10.1.0.1:1"), "10.1.0.2:1", 200},
      {"ipv4 as ipv6", std::vector<std::string>(5, "[::ffff:10.2.0.1]:1"), "10.2.0.1:2", 429},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    for (const auto& addr : tc.failing) EXPECT_EQ(Login("wrong", addr).status, 401) << addr;
    EXPECT_EQ(Login("secret1", tc.then).status, tc.status);
  }
}

// Entries go once their window has passed, and the table never holds more
// than its cap: at the cap the oldest entry makes room.
TEST_F(WebAccessTest, LoginFailureTableDropsPassedWindowsAndIsCapped) {
  for (int i = 0; i < 100; ++i) {
    EXPECT_FALSE(manager_->BeginLoginAttempt(fmt::format("10.9.0.{}", i)));
  }
  EXPECT_EQ(manager_->LoginFailureClients(), 100u);
  clock_->Advance(60s);
  EXPECT_FALSE(manager_->BeginLoginAttempt("10.8.0.1"));
  EXPECT_EQ(manager_->LoginFailureClients(), 101u);  // at its end a window still holds
  clock_->Advance(1ns);
  EXPECT_FALSE(manager_->BeginLoginAttempt("10.8.0.2"));
  EXPECT_EQ(manager_->LoginFailureClients(), 2u);

  // Many addresses of one /64 are one entry.
  for (int i = 0; i < 1000; ++i) manager_->BeginLoginAttempt(fmt::format("[2001:db8::{:x}]:1", i));
  EXPECT_EQ(manager_->LoginFailureClients(), 3u);
  EXPECT_TRUE(manager_->CheckRateLimit("2001:db8::ffff"));

  for (int i = 0; i < 10'000; ++i) {
    clock_->Advance(1ms);
    manager_->BeginLoginAttempt(fmt::format("10.{}.{}.{}", 100 + i / 65536, i / 256 % 256, i % 256));
    ASSERT_LE(manager_->LoginFailureClients(), kMaxLoginClients) << i;
  }
  EXPECT_EQ(manager_->LoginFailureClients(), kMaxLoginClients);
  // The newest clients keep their counts.
  const std::string last = "10.100.39.15";  // the 10,000th
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(manager_->BeginLoginAttempt(last)) << i;
  EXPECT_TRUE(manager_->BeginLoginAttempt(last));
  EXPECT_TRUE(manager_->CheckRateLimit(last));
}

// Many threads at once: the table stays within its cap, and every client
// that failed and was not cleared keeps its entry or was made room for.
TEST_F(WebAccessTest, ParallelLoginAttemptsKeepTheTableCapped) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 1500;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPerThread; ++i) {
          std::string addr = fmt::format("10.{}.{}.{}:1", t, i / 256, i % 256);
          manager_->BeginLoginAttempt(addr);
          if (i % 3 == 0) manager_->ClearLoginFailures(addr);
          EXPECT_LE(manager_->LoginFailureClients(), kMaxLoginClients);
        }
      });
    }
  }
  EXPECT_EQ(manager_->LoginFailureClients(), kMaxLoginClients);
}

TEST_F(WebAccessTest, ParallelWrongPasswordsGetNoMoreChecksThanTheLimit) {
  SetPassword("secret1");
  constexpr int kAttempts = 24;
  std::array<int, kAttempts> statuses{};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kAttempts; ++i) {
      threads.emplace_back([&, i] { statuses[i] = Login("wrong", "10.0.0.5:" + std::to_string(i)).status; });
    }
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 401), 5);
  EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), kAttempts - 5);
  // The right password is refused too until the window ends.
  EXPECT_EQ(Login("secret1", "10.0.0.5:1").status, 429);
}

TEST_F(WebAccessTest, OnlyALogoutWithAValidSessionIsAudited) {
  SetPassword("secret1");
  Response in = Login("secret1");
  ASSERT_EQ(in.status, 200);
  std::string token = CookieToken(in);
  std::string forged = token;
  forged.back() = forged.back() == '0' ? '1' : '0';
  const std::vector<httpserver::Headers> without_session = {
      {},
      {{"Cookie", "quorel_session="}},
      {{"Cookie", "quorel_session=" + forged}},
      {{"Cookie", "quorel_session=v1.1.abc"}},
      {{"Cookie", "other=" + token}},
  };
  for (const auto& headers : without_session) {
    for (int i = 0; i < 3; ++i) {
      Response out = Serve(Make("POST", "/api/v1/auth/logout", "10.0.0.5:1", headers));
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.Header("Set-Cookie"), "quorel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
    }
  }
  auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "logout"), 0);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "login"), 1);

  EXPECT_EQ(Serve(Make("POST", "/api/v1/auth/logout", "10.0.0.5:1",
                       {{"Cookie", "quorel_session=" + token}}))
                .status,
            200);
  actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "logout"), 1);
  // An expired session ends nothing.
  clock_->Advance(std::chrono::seconds(kSessionLifetimeSeconds + 1));
  Serve(Make("POST", "/api/v1/auth/logout", "10.0.0.5:1", {{"Cookie", "quorel_session=" + token}}));
  actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "logout"), 1);
}

// A logout ends its session for good: the token is refused like an expired
// one, and only its first logout is an event, however often it is sent.
TEST_F(WebAccessTest, ALoggedOutSessionIsRefusedAndAuditedOnce) {
  SetPassword("secret1");
  Response in = Login("secret1");
  ASSERT_EQ(in.status, 200);
  std::string token = CookieToken(in);
  clock_->Advance(1s);
  std::string other = Token();
  ASSERT_NE(other, token);
  const httpserver::Headers cookie = {{"Cookie", "quorel_session=" + token}};
  ASSERT_EQ(Serve(Make("GET", "/api/v1/version", "10.0.0.5:1", cookie)).status, 200);

  for (int i = 0; i < 50; ++i) {
    Response out = Serve(Make("POST", "/api/v1/auth/logout", "10.0.0.5:1", cookie));
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(Json(out)["ok"], true);
    EXPECT_EQ(out.Header("Set-Cookie"), "quorel_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  }
  auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "logout"), 1);

  EXPECT_FALSE(manager_->VerifySessionToken(token));
  Response refused = Serve(Make("GET", "/api/v1/version", "10.0.0.5:1", cookie));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(Code(refused), "AUTH_REQUIRED");
  auto status = Json(Serve(Make("GET", "/api/v1/auth/status", "10.0.0.5:1", cookie)));
  EXPECT_EQ(status["authenticated"], false);
  // Another session lives on.
  EXPECT_TRUE(manager_->VerifySessionToken(other));
  EXPECT_EQ(Serve(Make("GET", "/api/v1/version", "10.0.0.5:1", {{"Cookie", "quorel_session=" + other}}))
                .status,
            200);
}

// Every login gets a session of its own: two logins in one second have
// different tokens, and logging one out neither ends the other nor is undone
// by a later login.
TEST_F(WebAccessTest, EveryLoginGetsASessionOfItsOwn) {
  SetPassword("secret1");
  const std::string a = LoggedIn();
  const std::string b = LoggedIn();  // the same second
  EXPECT_NE(a, b);
  EXPECT_TRUE(Works(a));
  EXPECT_TRUE(Works(b));

  Logout(a);
  EXPECT_FALSE(Works(a));
  EXPECT_TRUE(Works(b));
  const std::string c = LoggedIn();  // the same second again
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_FALSE(Works(a));
  EXPECT_TRUE(Works(c));

  Logout(b);
  EXPECT_FALSE(Works(a));
  EXPECT_FALSE(Works(b));
  EXPECT_TRUE(Works(c));
  EXPECT_EQ(Count(AuditActions(), "logout"), 2);
}

// A logout holds across restarts until the token would have expired; then
// its entry is dropped, at the next logout or the next start.
TEST_F(WebAccessTest, ALoggedOutSessionStaysEndedAfterARestart) {
  SetPassword("secret1");
  const std::string ended = LoggedIn();
  clock_->Advance(1h);
  const std::string kept = LoggedIn();
  Logout(ended);

  Build();  // a restart over the same database
  EXPECT_FALSE(Works(ended));
  EXPECT_TRUE(Works(kept));
  EXPECT_FALSE(manager_->VerifySessionToken(ended));
  // Its logout after the restart is no second event.
  Logout(ended);
  EXPECT_EQ(Count(AuditActions(), "logout"), 1);
  EXPECT_EQ(EndedSessionRows(), 1);

  // Past the first token's expiry, the next logout drops its entry.
  clock_->Advance(std::chrono::seconds(kSessionLifetimeSeconds) - 1h + 1s);
  EXPECT_TRUE(Works(kept));
  Logout(kept);
  EXPECT_EQ(EndedSessionRows(), 1);
  Build();
  EXPECT_FALSE(Works(kept));
  EXPECT_EQ(Count(AuditActions(), "logout"), 2);

  // Past the second one's, the next start drops it.
  clock_->Advance(1h);
  Build();
  EXPECT_EQ(EndedSessionRows(), 0);
  EXPECT_EQ(manager_->EndedSessions(), 0u);
}

// Logouts of many sessions at once: each ends its own, once, and all are
// stored.
TEST_F(WebAccessTest, ParallelLogoutsOfManySessionsEndEachOnce) {
  SetPassword("secret1");
  constexpr int kSessions = 24;
  std::vector<std::string> tokens;
  for (int i = 0; i < kSessions; ++i) tokens.push_back(Token());
  const std::string kept = Token();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kSessions; ++i) {
      threads.emplace_back([&, i] {
        Logout(tokens[i]);
        Logout(tokens[(i + 1) % kSessions]);
      });
    }
  }
  EXPECT_EQ(Count(AuditActions(), "logout"), kSessions);
  EXPECT_EQ(EndedSessionRows(), kSessions);
  Build();
  EXPECT_EQ(manager_->EndedSessions(), static_cast<size_t>(kSessions));
  for (const auto& t : tokens) EXPECT_FALSE(manager_->VerifySessionToken(t));
  EXPECT_TRUE(Works(kept));
}

TEST_F(WebAccessTest, ParallelLogoutsOfOneSessionAreOneEvent) {
  SetPassword("secret1");
  std::string token = Token();
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([&] {
        EXPECT_EQ(Serve(Make("POST", "/api/v1/auth/logout", "10.0.0.5:1",
                             {{"Cookie", "quorel_session=" + token}}))
                      .status,
                  200);
      });
    }
  }
  auto actions = AuditActions();
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "logout"), 1);
  EXPECT_FALSE(manager_->VerifySessionToken(token));
}

constexpr std::string_view kEveryoneLoggedOut =
    "ended-session store full: session key rotated, every login session ended";

// The ended sessions are kept until they expire, and never more than the
// manager's bound. Dropping one that has yet to expire would let its token
// in again: at the bound every session ends instead (a new session key,
// kept across restarts), logged at warn level.
TEST_F(WebAccessTest, AFullEndedSessionStoreEndsEverySession) {
  Build(8);
  SetPassword("secret1");
  const std::string first_key = manager_->Config().session_key;
  std::vector<std::string> tokens;
  for (int i = 0; i < 10; ++i) {
    tokens.push_back(Token());
    clock_->Advance(1s);
  }
  for (int i = 0; i < 8; ++i) Logout(tokens[i]);
  EXPECT_EQ(manager_->EndedSessions(), 8u);
  EXPECT_EQ(EndedSessionRows(), 8);
  EXPECT_TRUE(Works(tokens[8]));
  EXPECT_TRUE(log_->With(kEveryoneLoggedOut).empty());

  // One more while none of the eight has expired.
  Logout(tokens[8]);
  auto warned = log_->With(kEveryoneLoggedOut);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0]["level"], "WARN");
  EXPECT_EQ(warned[0]["ended_sessions"], 9);
  const std::string second_key = manager_->Config().session_key;
  EXPECT_NE(second_key, first_key);
  EXPECT_EQ(second_key.size(), 64u);
  EXPECT_EQ(manager_->EndedSessions(), 0u);
  EXPECT_EQ(EndedSessionRows(), 0);
  const std::string fresh = LoggedIn();
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    for (const auto& t : tokens) {
      EXPECT_FALSE(Works(t));
      EXPECT_FALSE(manager_->EndSession(ctx::Context::Background(), t));  // never a second time
    }
    EXPECT_TRUE(Works(fresh));
    Build(8);
  }
  EXPECT_EQ(manager_->Config().session_key, second_key);
  EXPECT_EQ(Count(AuditActions(), "logout"), 9);

  // Expired ones make room: no session ends with them.
  for (int i = 0; i < 8; ++i) Logout(Token());
  clock_->Advance(std::chrono::seconds(kSessionLifetimeSeconds) + 1s);
  const std::string kept = Token();
  const std::string late = Token();
  Logout(late);
  EXPECT_EQ(manager_->EndedSessions(), 1u);
  EXPECT_EQ(EndedSessionRows(), 1);
  EXPECT_EQ(manager_->Config().session_key, second_key);
  EXPECT_TRUE(Works(kept));
  EXPECT_FALSE(Works(late));
  EXPECT_FALSE(manager_->EndSession(ctx::Context::Background(), "v2.1.forged.x"));
  EXPECT_EQ(manager_->EndedSessions(), 1u);

  // A restart with a smaller bound than the sessions kept ends them all.
  for (int i = 0; i < 2; ++i) Logout(Token());
  Build(2);
  EXPECT_FALSE(Works(kept));
  EXPECT_FALSE(Works(late));
  EXPECT_EQ(manager_->EndedSessions(), 0u);
  EXPECT_EQ(EndedSessionRows(), 0);
  EXPECT_EQ(log_->With(kEveryoneLoggedOut).size(), 2u);
}

// Logouts from many threads at once over a small bound, while others log
// in: whenever a logout ends every session, none recorded meanwhile is
// forgotten, so no logged-out token opens a route, before or after a
// restart.
TEST_F(WebAccessTest, ParallelLogoutsPastTheBoundReviveNoToken) {
  Build(8);
  SetPassword("secret1");
  constexpr int kThreads = 12;
  constexpr int kLogouts = 6;
  std::mutex mu;
  std::vector<std::string> ended;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < kLogouts; ++j) {
          std::string t = Token();
          Logout(t);
          std::lock_guard lock(mu);
          ended.push_back(t);
        }
      });
    }
  }
  EXPECT_GE(log_->With(kEveryoneLoggedOut).size(), 1u);
  EXPECT_LE(manager_->EndedSessions(), 8u);
  for (int restart = 0; restart < 2; ++restart) {
    for (const auto& t : ended) EXPECT_FALSE(Works(t));
    Build(8);
  }
}

// Every session ends (the session key rotates as a logout overflows the
// ended-session store, or the password changes) while a logged-out token
// is checked: after the check read the key and hash, before it looks the
// token up among the ended sessions, which the change empties. The token
// stays refused on every path that checks a session.
TEST_F(WebAccessTest, ALoggedOutTokenStaysRefusedWhenEverySessionEndsDuringItsCheck) {
  enum class Change { kKeyRotation, kPasswordChange };
  enum class Check { kMainGate, kRemoteGate, kAuthStatus, kVerify };
  struct Case {
    std::string name;
    Change change;
    Check check;
  };
  const Case cases[] = {
      {"rotation, main listener", Change::kKeyRotation, Check::kMainGate},
      {"rotation, remote listener", Change::kKeyRotation, Check::kRemoteGate},
      {"rotation, auth status", Change::kKeyRotation, Check::kAuthStatus},
      {"rotation, verify", Change::kKeyRotation, Check::kVerify},
      {"password, main listener", Change::kPasswordChange, Check::kMainGate},
      {"password, remote listener", Change::kPasswordChange, Check::kRemoteGate},
      {"password, auth status", Change::kPasswordChange, Check::kAuthStatus},
      {"password, verify", Change::kPasswordChange, Check::kVerify},
  };
  constexpr size_t kBound = 4;
  // Whether the check lets the token in.
  auto admitted = [&](Check check, const std::string& token) {
    const httpserver::Headers cookie = {{"Cookie", "quorel_session=" + token}};
    switch (check) {
      case Check::kMainGate:
        return Serve(Make("GET", "/api/v1/version", "10.0.0.5:1", cookie)).status != 401;
      case Check::kRemoteGate: {
        Request r = Make("GET", "/api/v1/version", "127.0.0.1:1", cookie);
        r.markers[std::string(kRemoteListenerMarker)] = "true";
        return Serve(r).status != 401;
      }
      case Check::kAuthStatus: {
        auto status = Json(Serve(Make("GET", "/api/v1/auth/status", "10.0.0.5:1", cookie)));
        return status["authenticated"] == true;
      }
      case Check::kVerify:
        return manager_->VerifySessionToken(token);
    }
    return true;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(kBound);
    SetPassword("secret1");
    const std::string ended = Token();
    Logout(ended);
    ASSERT_FALSE(admitted(c.check, ended));
    const WebAccessConfig before = manager_->Config();

    bool ran = false;
    OnSessionCheck([&] {
      ran = true;
      if (c.change == Change::kKeyRotation) {
        // The last of these overflows the store.
        for (size_t i = manager_->EndedSessions(); i <= kBound; ++i) Logout(Token());
      } else {
        SetPassword("secret2");
      }
    });
    EXPECT_FALSE(admitted(c.check, ended));
    ASSERT_TRUE(ran);
    const WebAccessConfig after = manager_->Config();
    if (c.change == Change::kKeyRotation) {
      EXPECT_NE(after.session_key, before.session_key);
      EXPECT_EQ(after.password_hash, before.password_hash);
    } else {
      EXPECT_EQ(after.session_key, before.session_key);
      EXPECT_NE(after.password_hash, before.password_hash);
    }
    EXPECT_EQ(manager_->EndedSessions(), 0u);
    EXPECT_FALSE(admitted(c.check, ended));
    EXPECT_TRUE(Works(Token()));
  }
}

// The auth status answers from one state: a password cleared while it
// checks the caller's session leaves an answer that describes the state
// before the change or the one after, never a mix (a caller from another
// machine needs a login exactly when a password is stored).
TEST_F(WebAccessTest, AuthStatusAnswersFromOneState) {
  SetPassword("secret1");
  const std::string token = Token();
  bool ran = false;
  OnSessionCheck([&] {
    ran = true;
    ASSERT_EQ(Put({{"clear_password", true}}).status, 200);
  });
  const httpserver::Headers cookie = {{"Cookie", "quorel_session=" + token}};
  auto status = Json(Serve(Make("GET", "/api/v1/auth/status", "10.0.0.5:1", cookie)));
  ASSERT_TRUE(ran);
  EXPECT_EQ(status["auth_required"], status["has_password"]) << status.dump();
  EXPECT_EQ(status["is_remote"], true);
  EXPECT_FALSE(manager_->HasPassword());
}

// Many checkers each log a session out and then present its token, beside
// logouts that keep overflowing a small ended-session store (every
// overflow rotates the session key) or beside password changes: no token
// is let in once its logout was answered. The checkers run until the last
// change is made.
TEST_F(WebAccessTest, LoggedOutTokensStayRefusedBesideManyEndsOfEverySession) {
  struct Case {
    std::string name;
    bool rotations;  // else password changes
    int changes;
  };
  const Case cases[] = {{"key rotations", true, 200}, {"password changes", false, 16}};
  constexpr int kCheckers = 8;
  constexpr int kChecksPerToken = 4;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Build(16);
    SetPassword("secret1");
    std::atomic<bool> done{false};
    std::atomic<int64_t> checks{0};
    std::mutex mu;
    std::vector<std::string> let_in;
    {
      std::vector<std::jthread> checkers;
      for (int i = 0; i < kCheckers; ++i) {
        checkers.emplace_back([&] {
          while (!done.load()) {
            const std::string token = Token();
            Logout(token);
            for (int k = 0; k < kChecksPerToken; ++k) {
              ++checks;
              if (Works(token)) {
                std::lock_guard lock(mu);
                let_in.push_back(token);
              }
            }
          }
        });
      }
      for (int i = 0; i < c.changes; ++i) {
        if (c.rotations) {
          // Logouts until the key rotated (the checkers' own logouts count).
          const std::string key = manager_->Config().session_key;
          while (manager_->Config().session_key == key) Logout(Token());
        } else {
          SetPassword(i % 2 == 0 ? "secret2" : "secret1");
        }
      }
      done.store(true);
    }
    EXPECT_TRUE(let_in.empty())
        << let_in.size() << " of " << checks.load() << " checks let a token in";
    EXPECT_GT(checks.load(), 0);
  }
}

TEST_F(WebAccessTest, SessionsExpireAndEndWithThePassword) {
  SetPassword("secret1");
  std::string token = Token();
  EXPECT_TRUE(manager_->VerifySessionToken(token));
  clock_->Advance(std::chrono::seconds(kSessionLifetimeSeconds));
  EXPECT_TRUE(manager_->VerifySessionToken(token));  // still good during its expiry second
  clock_->Advance(999ms);
  EXPECT_TRUE(manager_->VerifySessionToken(token));
  clock_->Advance(1ms);
  EXPECT_FALSE(manager_->VerifySessionToken(token));

  // Tokens of another form, or changed.
  std::string good = Token();
  ASSERT_TRUE(std::regex_match(good, std::regex(R"(v2\.\d+\.[A-Za-z0-9_-]{22}\.[A-Za-z0-9_-]{43})")))
      << good;
  auto p = text::Split(good, ".");
  auto changed = [](std::string s) {
    s[0] = s[0] == 'A' ? 'B' : 'A';
    return s;
  };
  const WebAccessConfig cfg = manager_->Config();
  const std::string bad[] = {
      p[0] + "." + p[1] + "." + p[2],
      good + ".x",
      "v3." + p[1] + "." + p[2] + "." + p[3],
      "v1." + p[1] + "." + p[2] + "." + p[3],
      // The earlier form, validly signed: refused, its holder logs in again.
      "v1." + p[1] + "." + webaccess::ComputeSessionMAC("v1." + p[1], cfg.session_key, cfg.password_hash),
      p[0] + ".abc." + p[2] + "." + p[3],
      p[0] + ".+" + p[1] + "." + p[2] + "." + p[3],
      p[0] + "." + p[1] + "." + changed(p[2]) + "." + p[3],
      p[0] + "." + p[1] + "." + p[2].substr(1) + "." + p[3],
      p[0] + "." + p[1] + "." + p[2] + "." + changed(p[3]),
      "",
  };
  EXPECT_TRUE(manager_->VerifySessionToken(good));
  for (const auto& t : bad) EXPECT_FALSE(manager_->VerifySessionToken(t)) << t;

  // A new password ends every session, and the ended ones need not be kept.
  std::string ended = Token();
  Logout(ended);
  EXPECT_EQ(EndedSessionRows(), 1);
  SetPassword("secret2");
  EXPECT_EQ(EndedSessionRows(), 0);
  EXPECT_EQ(manager_->EndedSessions(), 0u);
  for (int restart = 0; restart < 2; ++restart) {
    for (const auto& t : {good, ended}) {
      EXPECT_FALSE(manager_->VerifySessionToken(t));
      EXPECT_FALSE(Works(t));
    }
    Build();
  }

  // So does clearing it.
  std::string third = Token();
  EXPECT_TRUE(manager_->VerifySessionToken(third));
  ASSERT_EQ(Put({{"clear_password", true}}).status, 200);
  EXPECT_FALSE(manager_->VerifySessionToken(third));
}

TEST_F(WebAccessTest, SettingsChangeKeepsTheBrowserLoggedIn) {
  // From a browser (not the desktop) on loopback: the new password comes
  // with a session cookie that works.
  Response w = Put({{"new_password", "secret1"}}, /*desktop=*/false);
  ASSERT_EQ(w.status, 200) << w.body;
  std::string token = CookieToken(w);
  EXPECT_TRUE(manager_->VerifySessionToken(token));
  // The desktop window gets no cookie.
  Response desk = Put({{"new_password", "secret2"}}, /*desktop=*/true);
  ASSERT_EQ(desk.status, 200);
  EXPECT_EQ(desk.Header("Set-Cookie"), "");
  // A change without a new password and without local protection: none.
  Response plain = Put({{"listen_addr", "0.0.0.0:18081"}}, /*desktop=*/false);
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("Set-Cookie"), "");
  // With local protection on: one, so the browser is not locked out.
  Response protect = Put({{"protect_local", true}}, /*desktop=*/false);
  ASSERT_EQ(protect.status, 200);
  EXPECT_TRUE(manager_->VerifySessionToken(CookieToken(protect)));
  // The route records no audit event.
  EXPECT_TRUE(AuditActions().empty());
}

TEST_F(WebAccessTest, GateRefusesInOrder) {
  SetPassword("secret1");
  std::string session =
      "quorel_session=" + Token();
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string remote;
    httpserver::Headers headers;
    int status;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"foreign host from loopback", "GET", "/health/live", "127.0.0.1:1", {{"Host", "evil.com"}}, 403,
       "INVALID_HOST", "拒绝非法 Host 请求"},
      {"foreign host on api", "GET", "/api/v1/version", "[::1]:1", {{"Host", "evil.com:8080"}}, 403,
       "INVALID_HOST", ""},
      {"host before csrf", "POST", "/api/v1/auth/logout", "127.0.0.1:1",
       {{"Host", "evil.com"}, {"Sec-Fetch-Site", "cross-site"}}, 403, "INVALID_HOST", ""},
      {"foreign host from elsewhere", "GET", "/health/live", "10.0.0.5:1", {{"Host", "evil.com"}}, 200,
       "", ""},
      {"loopback without login", "GET", "/api/v1/version", "127.0.0.1:1", {{"Host", "127.0.0.1:8080"}},
       200, "", ""},
      {"cross-site write", "POST", "/api/v1/auth/logout", "127.0.0.1:1",
       {{"Host", "127.0.0.1:8080"}, {"Sec-Fetch-Site", " Cross-Site "}}, 403, "CSRF_BLOCKED",
       "已拦截跨站请求"},
      {"cross-site write with session", "POST", "/api/v1/auth/logout", "10.0.0.5:1",
       {{"Sec-Fetch-Site", "cross-site"}, {"Cookie", session}}, 403, "CSRF_BLOCKED", ""},
      {"csrf before auth", "PUT", "/api/v1/settings/web-access", "10.0.0.5:1",
       {{"Sec-Fetch-Site", "cross-site"}}, 403, "CSRF_BLOCKED", ""},
      {"cross-site read", "GET", "/api/v1/version", "127.0.0.1:1", {{"Sec-Fetch-Site", "cross-site"}},
       200, "", ""},
      {"foreign origin", "POST", "/api/v1/auth/logout", "127.0.0.1:1",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://localhost:8080"}}, 403, "CSRF_BLOCKED",
       "已拦截跨源请求"},
      {"null origin", "POST", "/api/v1/auth/logout", "127.0.0.1:1",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "null"}}, 403, "CSRF_BLOCKED", "已拦截跨源请求"},
      {"same origin", "POST", "/api/v1/auth/logout", "127.0.0.1:1",
       {{"Host", "127.0.0.1:8080"}, {"Origin", "http://127.0.0.1:8080"}}, 200, "", ""},
      {"elsewhere without login", "GET", "/api/v1/nodes", "10.0.0.5:1", {}, 401, "AUTH_REQUIRED",
       "请先输入访问密码登录"},
      {"elsewhere with session", "GET", "/api/v1/version", "10.0.0.5:1", {{"Cookie", session}}, 200, "",
       ""},
      {"elsewhere bad cookie", "GET", "/api/v1/version", "10.0.0.5:1",
       {{"Cookie", "quorel_session=v1.1.x"}}, 401, "AUTH_REQUIRED", ""},
      {"elsewhere health", "GET", "/health/live", "10.0.0.5:1", {}, 200, "", ""},
      {"elsewhere auth status", "GET", "/api/v1/auth/status", "10.0.0.5:1", {}, 200, "", ""},
      {"in-process without address", "GET", "/api/v1/version", "", {}, 401, "AUTH_REQUIRED", ""},
  };
  for (const auto& c : cases) {
    Response w = Serve(Make(c.method, c.path, c.remote, c.headers));
    EXPECT_EQ(w.status, c.status) << c.name << " " << w.body;
    if (!c.code.empty()) {
      EXPECT_EQ(Code(w), c.code) << c.name;
    }
    if (!c.message.empty()) {
      EXPECT_EQ(Message(w), c.message) << c.name;
    }
    if (c.status >= 400) {
      EXPECT_EQ(Json(w)["error"]["request_id"], w.Header("X-Request-ID")) << c.name;
    }
  }

  // Loopback callers need no login while local protection is off.
  auto local = Json(Serve(Make("GET", "/api/v1/auth/status")));
  EXPECT_EQ(local["auth_required"], false);
  EXPECT_EQ(local["authenticated"], true);
  EXPECT_EQ(local["is_remote"], false);
}

TEST_F(WebAccessTest, DesktopRequestsSkipTheGate) {
  SetPassword("secret1", /*protect_local=*/true);
  for (const char* remote : {"10.0.0.5:1", "127.0.0.1:1", ""}) {
    Request r = Make("POST", "/api/v1/auth/logout", remote,
                     {{"Host", "evil.com"}, {"Origin", "http://evil.com"}, {"Sec-Fetch-Site", "cross-site"}});
    WithTrustedDesktopContext(r);
    EXPECT_EQ(Serve(r).status, 200) << remote;
    Request v = Make("GET", "/api/v1/version", remote, {{"Host", "evil.com"}});
    WithTrustedDesktopContext(v);
    EXPECT_EQ(Serve(v).status, 200) << remote;
    Request s = Make("GET", "/api/v1/auth/status", remote);
    WithTrustedDesktopContext(s);
    auto status = Json(Serve(s));
    EXPECT_EQ(status["auth_required"], false);
    EXPECT_EQ(status["authenticated"], true);
    EXPECT_EQ(status["is_remote"], false);
  }
  // A marker counts only when it is true.
  Request fake = Make("GET", "/api/v1/version", "10.0.0.5:1");
  fake.markers[std::string(kTrustedDesktopMarker)] = "1";
  EXPECT_EQ(Serve(fake).status, 401);
}

TEST_F(WebAccessTest, CommandLineTokenOnlyFromLoopbackOfTheMainListener) {
  SetPassword("secret1", /*protect_local=*/true);
  std::string token = LocalCLIToken(handler_);
  ASSERT_FALSE(token.empty());
  struct Case {
    std::string remote;
    httpserver::Headers headers;
    bool remote_listener;
    int status;
  };
  const Case cases[] = {
      {"127.0.0.1:1", {{"X-Quorel-CLI-Token", token}}, false, 200},
      {"[::1]:1", {{"X-Quorel-CLI-Token", " " + token + " "}}, false, 200},
      {"127.0.0.1:1", {{"X-ZORV-CLI-Token", token}}, false, 200},
      {"127.0.0.1:1", {{"X-Quorel-CLI-Token", ""}, {"X-ZORV-CLI-Token", token}}, false, 200},
      {"127.0.0.1:1", {}, false, 401},
      {"127.0.0.1:1", {{"X-Quorel-CLI-Token", token + "x"}}, false, 401},
      {"127.0.0.1:1", {{"X-Quorel-CLI-Token", token.substr(1)}}, false, 401},
      {"10.0.0.5:1", {{"X-Quorel-CLI-Token", token}}, false, 401},
      {"", {{"X-Quorel-CLI-Token", token}}, false, 401},
      {"127.0.0.1:1", {{"X-Quorel-CLI-Token", token}}, true, 401},
  };
  for (const auto& c : cases) {
    Request r = Make("GET", "/api/v1/version", c.remote, c.headers);
    if (c.remote_listener) r.markers[std::string(kRemoteListenerMarker)] = "true";
    EXPECT_EQ(Serve(r).status, c.status) << c.remote << " remote=" << c.remote_listener;
  }
  // On the remote listener a login is always needed, even on loopback.
  Request r = Make("GET", "/api/v1/auth/status", "127.0.0.1:1", {{"Host", "evil.com"}});
  r.markers[std::string(kRemoteListenerMarker)] = "true";
  auto status = Json(Serve(r));
  EXPECT_EQ(status["auth_required"], true);
  EXPECT_EQ(status["is_remote"], true);
}

TEST_F(WebAccessTest, RemoteListenerStartsServesAndStops) {
  auto* h = handler_.get();
  ConfigureRemoteWebServer(handler_, "127.0.0.1:8080", [h] { return h->AsHandler(); });
  SetPassword("secret1");
  int port = FreePort("127.0.0.2");
  std::string addr = "127.0.0.2:" + std::to_string(port);

  Response on = Put({{"enabled", true}, {"listen_addr", addr}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Json(on)["active_listen_addr"], addr);
  EXPECT_EQ(Json(on)["enabled"], true);

  auto status = Call("127.0.0.2", port, "GET", "/api/v1/auth/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  auto sj = nlohmann::json::parse(status->body);
  EXPECT_EQ(sj["auth_required"], true);
  EXPECT_EQ(sj["is_remote"], true);
  // The command-line token is never honoured here.
  auto token_call = Call("127.0.0.2", port, "GET", "/api/v1/version",
                         {"X-Quorel-CLI-Token: " + LocalCLIToken(handler_)});
  ASSERT_TRUE(token_call);
  EXPECT_EQ(token_call->status, 401);
  // A login over the remote listener gives a working session.
  auto login = Call("127.0.0.2", port, "POST", "/api/v1/auth/login",
                    {"Content-Type: application/json"}, R"({"password":"secret1"})");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string cookie = login->Header("Set-Cookie");
  std::string token = cookie.substr(cookie.find('=') + 1, cookie.find(';') - cookie.find('=') - 1);
  auto version = Call("127.0.0.2", port, "GET", "/api/v1/version", {"Cookie: quorel_session=" + token});
  ASSERT_TRUE(version);
  EXPECT_EQ(version->status, 200);

  // Saving the same address again leaves the listener as it is.
  ASSERT_EQ(Put({{"enabled", true}, {"listen_addr", addr}}).status, 200);
  EXPECT_TRUE(Call("127.0.0.2", port, "GET", "/health/live"));

  Response off = Put({{"enabled", false}, {"listen_addr", addr}});
  ASSERT_EQ(off.status, 200);
  EXPECT_FALSE(Json(off).contains("active_listen_addr"));
  EXPECT_LT(Connect("127.0.0.2", port), 0);
}

// Serving that stops on an error is a warning naming the configured
// address; a stop on purpose is none.
TEST_F(WebAccessTest, ARemoteListenerStoppedByAnErrorIsLogged) {
  constexpr std::string_view kStopped = "remote WebUI HTTP server stopped with error";
  std::string addr = EnableRemote();
  int fd = manager_->RemoteListenerHandle();
  ASSERT_GE(fd, 0);
  // The listening socket fails under the server.
  ASSERT_EQ(::shutdown(fd, SHUT_RDWR), 0);
  auto record = log_->WaitFor(kStopped);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["level"], "WARN");
  EXPECT_EQ((*record)["listen"], addr);
  EXPECT_TRUE(std::string((*record)["error"]).starts_with("accept tcp ")) << *record;

  // Moving, turning off and stopping are no errors.
  std::string next = "127.0.0.2:" + std::to_string(FreePort("127.0.0.2"));
  ASSERT_EQ(Put({{"enabled", true}, {"listen_addr", next}}).status, 200);
  ASSERT_EQ(Put({{"enabled", false}, {"listen_addr", next}}).status, 200);
  ASSERT_EQ(Put({{"enabled", true}, {"listen_addr", addr}}).status, 200);
  StopRemoteWebServer(handler_);
  Build();
  EXPECT_EQ(log_->With(kStopped).size(), 1u);
}

TEST_F(WebAccessTest, TakenPortIsRefused) {
  auto* h = handler_.get();
  ConfigureRemoteWebServer(handler_, "127.0.0.1:8080", [h] { return h->AsHandler(); });
  SetPassword("secret1");
  auto squatter = httpserver::Server::Listen("127.0.0.2:0", [](httpserver::Request&) { return Response{}; });
  ASSERT_TRUE(squatter);
  std::string addr = (*squatter)->Address();

  Response w = Put({{"enabled", true}, {"listen_addr", addr}});
  ASSERT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Code(w), "LISTEN_FAILED");
  std::string message = "监听地址 " + addr + " 已被占用，请更换端口";
  EXPECT_EQ(Message(w), message);
  auto v = Json(Serve(Make("GET", "/api/v1/settings/web-access")));
  EXPECT_EQ(v["enabled"], false);
  EXPECT_EQ(v["last_error"], message);
  EXPECT_FALSE(v.contains("active_listen_addr"));
  EXPECT_EQ(nlohmann::json::parse(StoredDocument())["enabled"], false);

  // Turning access off clears the error.
  ASSERT_EQ(Put({{"enabled", false}, {"listen_addr", addr}}).status, 200);
  EXPECT_FALSE(Json(Serve(Make("GET", "/api/v1/settings/web-access"))).contains("last_error"));
}

TEST_F(WebAccessTest, ConfiguredAtStartAndStoppedByTheShell) {
  SetPassword("secret1");
  int port = FreePort("127.0.0.2");
  std::string addr = "127.0.0.2:" + std::to_string(port);
  // Enabled before any builder exists: stored, but nothing is started.
  ASSERT_EQ(Put({{"enabled", true}, {"listen_addr", addr}}).status, 200);
  EXPECT_LT(Connect("127.0.0.2", port), 0);

  Build();  // a later backend start reads the stored configuration
  auto* h = handler_.get();
  ConfigureRemoteWebServer(handler_, "127.0.0.1:8080", [h] { return h->AsHandler(); });
  auto live = Call("127.0.0.2", port, "GET", "/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_EQ(Json(Serve(Make("GET", "/api/v1/settings/web-access")))["active_listen_addr"], addr);

  StopRemoteWebServer(handler_);
  EXPECT_LT(Connect("127.0.0.2", port), 0);
  StopRemoteWebServer(handler_);  // twice is fine
  StopRemoteWebServer(nullptr);
}

TEST_F(WebAccessTest, RemoteBrowserMayTurnItsOwnListenerOff) {
  std::string addr = EnableRemote();
  int port = PortOf(addr);
  std::string cookie = "Cookie: quorel_session=" + Token();

  // Moving to another port from the listener itself.
  int next_port = FreePort("127.0.0.2");
  std::string next = "127.0.0.2:" + std::to_string(next_port);
  auto moved = Call("127.0.0.2", port, "PUT", "/api/v1/settings/web-access",
                    {cookie, "Content-Type: application/json"},
                    nlohmann::json{{"enabled", true}, {"listen_addr", next}}.dump());
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 200) << moved->body;
  EXPECT_EQ(nlohmann::json::parse(moved->body)["active_listen_addr"], next);

  // Turning it off from the new listener.
  auto off = Call("127.0.0.2", next_port, "PUT", "/api/v1/settings/web-access",
                  {cookie, "Content-Type: application/json"},
                  nlohmann::json{{"enabled", false}, {"listen_addr", next}}.dump());
  ASSERT_TRUE(off);
  EXPECT_EQ(off->status, 200) << off->body;
  auto v = Json(Serve(Make("GET", "/api/v1/settings/web-access")));
  EXPECT_EQ(v["enabled"], false);
  EXPECT_FALSE(v.contains("active_listen_addr"));
  handler_.reset();
  manager_.reset();  // waits for the listeners that stopped behind the requests
  EXPECT_LT(Connect("127.0.0.2", port), 0);
  EXPECT_LT(Connect("127.0.0.2", next_port), 0);
}

// A remote browser's change of its own listener, sent over that listener.
std::optional<RawReply> PutOverRemote(const std::string& ip, int port, const std::string& cookie,
                                      const nlohmann::json& body) {
  return Call(ip, port, "PUT", "/api/v1/settings/web-access",
              {cookie, "Content-Type: application/json"}, body.dump());
}

// The old listener stops before the new one binds, so a listener may move
// to the port it serves on, from a request it is serving.
TEST_F(WebAccessTest, RemoteListenerMovesToItsOwnPort) {
  std::string addr = EnableRemote();
  int port = PortOf(addr);
  std::string cookie = "Cookie: quorel_session=" + Token();

  std::string same = "[127.0.0.2]:" + std::to_string(port);  // the same socket address
  auto moved = PutOverRemote("127.0.0.2", port, cookie, {{"enabled", true}, {"listen_addr", same}});
  ASSERT_TRUE(moved);
  ASSERT_EQ(moved->status, 200) << moved->body;
  EXPECT_EQ(nlohmann::json::parse(moved->body)["active_listen_addr"], addr);
  auto live = Call("127.0.0.2", port, "GET", "/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  auto doc = nlohmann::json::parse(StoredDocument());
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["listen_addr"], same);
}

TEST_F(WebAccessTest, RemoteListenerSwitchesBackAndForthFromItself) {
  const std::string first = EnableRemote("127.0.0.2");
  const int ports[2] = {PortOf(first), FreePort("127.0.0.3")};
  const std::string ips[2] = {"127.0.0.2", "127.0.0.3"};
  auto addr = [&](int i) { return ips[i] + ":" + std::to_string(ports[i]); };
  std::string cookie = "Cookie: quorel_session=" + Token();
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    int from = round % 2;
    int to = 1 - from;
    auto moved = PutOverRemote(ips[from], ports[from], cookie,
                               {{"enabled", true}, {"listen_addr", addr(to)}});
    ASSERT_TRUE(moved);
    ASSERT_EQ(moved->status, 200) << moved->body;
    EXPECT_EQ(nlohmann::json::parse(moved->body)["active_listen_addr"], addr(to));
  }
  auto v = Json(Serve(Make("GET", "/api/v1/settings/web-access")));
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["active_listen_addr"], addr(0));
}

// A change whose listener cannot start leaves everything as it was: the
// previous listener serves again and nothing of the request is stored.
TEST_F(WebAccessTest, AFailedListenerChangeKeepsThePreviousOne) {
  std::string addr = EnableRemote();
  int port = PortOf(addr);
  std::string token = Token();
  std::string cookie = "Cookie: quorel_session=" + token;
  auto squatter =
      httpserver::Server::Listen("127.0.0.3:0", [](httpserver::Request&) { return Response{}; });
  ASSERT_TRUE(squatter);
  const std::string taken = (*squatter)->Address();
  const std::string absent = "192.0.2.1:" + std::to_string(port);  // no such local address

  struct Case {
    std::string listen;
    std::string message;
    bool over_remote;
  };
  for (const Case& c : std::vector<Case>{
           {taken, "监听地址 " + taken + " 已被占用，请更换端口", true},
           {absent, "本机不存在 IP 地址 " + absent + "，请检查网卡配置", true},
           {taken, "监听地址 " + taken + " 已被占用，请更换端口", false},
       }) {
    SCOPED_TRACE(c.listen + (c.over_remote ? " over the remote listener" : " from the desktop"));
    std::string updated_before;
    std::string before = StoredDocument(&updated_before);
    clock_->Advance(1s);
    nlohmann::json change = {{"enabled", true},
                             {"listen_addr", c.listen},
                             {"protect_local", true},
                             {"new_password", "secret2"}};
    int status;
    std::string body;
    if (c.over_remote) {
      auto w = PutOverRemote("127.0.0.2", port, cookie, change);
      ASSERT_TRUE(w);
      status = w->status;
      body = w->body;
    } else {
      Response w = Put(change);
      status = w.status;
      body = w.body;
    }
    ASSERT_EQ(status, 409) << body;
    EXPECT_EQ(nlohmann::json::parse(body)["error"]["code"], "LISTEN_FAILED");
    EXPECT_EQ(nlohmann::json::parse(body)["error"]["message"], c.message);

    std::string updated_after;
    EXPECT_EQ(StoredDocument(&updated_after), before);
    EXPECT_EQ(updated_after, updated_before);
    auto v = Json(Serve(Make("GET", "/api/v1/settings/web-access")));
    EXPECT_EQ(v["enabled"], true);
    EXPECT_EQ(v["listen_addr"], addr);
    EXPECT_EQ(v["protect_local"], false);
    EXPECT_EQ(v["active_listen_addr"], addr);
    EXPECT_EQ(v["last_error"], c.message);
    // The remote users are not locked out, and their sessions still work.
    EXPECT_TRUE(manager_->VerifySessionToken(token));
    auto version = Call("127.0.0.2", port, "GET", "/api/v1/version", {cookie});
    ASSERT_TRUE(version);
    EXPECT_EQ(version->status, 200);
    EXPECT_EQ(Login("secret2").status, 401);
  }
  EXPECT_EQ(Login("secret1").status, 200);
}

// A caller of the settings route that goes away: its request is marked and
// its context ended, in the order the HTTP server does it.
struct LeavingClient {
  LeavingClient() {
    auto [c, leave] = ctx::WithCancel(ctx::Context::Background());
    context = c;
    cancel = leave;
  }
  void Leave() const {
    gone->store(true);
    cancel();
  }
  ctx::Context context = ctx::Context::Background();
  ctx::CancelFunc cancel;
  std::shared_ptr<std::atomic<bool>> gone = std::make_shared<std::atomic<bool>>(false);
};

// A change of the desktop window made by client.
Response PutAs(const std::shared_ptr<Handler>& handler, const LeavingClient& client,
               const nlohmann::json& body) {
  Request r;
  r.method = "PUT";
  r.path = "/api/v1/settings/web-access";
  r.target = r.path;
  r.remote_addr = "127.0.0.1:1";
  r.body = body.dump();
  r.context = client.context;
  r.client_gone = client.gone;
  WithTrustedDesktopContext(r);
  return handler->Serve(r);
}

std::vector<nlohmann::json> ErrorRecords(LogRecords& log) {
  std::vector<nlohmann::json> out;
  for (auto& record : log.Records()) {
    if (record.value("level", "") == "ERROR") out.push_back(std::move(record));
  }
  return out;
}

// A full ended-session store rotates the session key while a settings
// change is being made (here while it moves the remote listener, which
// may wait seconds for a running request). The change stores its own
// members only: the rotation stays, so every session it ended stays
// ended, and one made after it stays good, before and after a restart.
TEST_F(WebAccessTest, ASettingsChangeNeverUndoesAKeyRotation) {
  Build(4);
  const std::string addr = EnableRemote();
  const std::string first_key = manager_->Config().session_key;
  std::vector<std::string> ended;
  for (int i = 0; i < 4; ++i) {
    ended.push_back(Token());
    Logout(ended.back());
  }
  const std::string last = Token();
  ASSERT_TRUE(Works(last));
  std::string fresh;
  OnListenerStart([&] {
    Logout(last);
    fresh = LoggedIn();
  });
  ended.push_back(last);
  const std::string next = "127.0.0.2:" + std::to_string(FreePort("127.0.0.2"));
  Response moved = Put({{"enabled", true}, {"listen_addr", next}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  ASSERT_EQ(log_->With(kEveryoneLoggedOut).size(), 1u);
  const std::string rotated = manager_->Config().session_key;
  EXPECT_NE(rotated, first_key);
  auto doc = nlohmann::json::parse(StoredDocument());
  EXPECT_EQ(doc["session_key"], rotated);
  EXPECT_EQ(doc["listen_addr"], next);
  EXPECT_EQ(Json(Serve(Make("GET", "/api/v1/settings/web-access")))["active_listen_addr"], next);

  for (const auto& t : ended) {
    auto over_remote = Call("127.0.0.2", PortOf(next), "GET", "/api/v1/version",
                            {"Cookie: quorel_session=" + t});
    ASSERT_TRUE(over_remote);
    EXPECT_EQ(over_remote->status, 401);
  }
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    for (const auto& t : ended) EXPECT_FALSE(Works(t));
    EXPECT_TRUE(Works(fresh));
    Build(4);
    EXPECT_EQ(manager_->Config().session_key, rotated);
  }
}

// A session is signed under the password it was granted for: a password
// change that lands while a login signs its session, or between a
// settings change and the session that keeps its browser logged in,
// leaves that session out instead of signing it under the new password.
TEST_F(WebAccessTest, NoSessionOutlivesThePasswordItWasGrantedFor) {
  auto random = std::make_shared<HookedRandom>();
  random_ = random;
  Build();
  SetPassword("secret1");

  // The login compared "secret1"; "secret2" is stored before it signs.
  random->Arm([&] { SetPassword("secret2"); });
  Response in = Login("secret1");
  EXPECT_EQ(in.status, 401) << in.body;
  EXPECT_EQ(Code(in), "INVALID_PASSWORD");
  EXPECT_EQ(in.Header("Set-Cookie"), "");
  EXPECT_EQ(Count(AuditActions(), "login"), 0);
  EXPECT_EQ(Login("secret1").status, 401);
  EXPECT_EQ(Login("secret2").status, 200);

  // A browser sets "secret3" (its salt is the first fill, its session's
  // random part the second); the desktop sets "secret4" in between.
  random->Arm([&] { SetPassword("secret4"); }, /*skip=*/1);
  Response set = Put({{"new_password", "secret3"}}, /*desktop=*/false);
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.Header("Set-Cookie"), "");
  EXPECT_TRUE(webaccess::ComparePassword(manager_->PasswordHash(), "secret4"));

  // Without a change in between, the browser stays logged in.
  Response kept = Put({{"new_password", "secret5"}}, /*desktop=*/false);
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_TRUE(Works(CookieToken(kept)));
  EXPECT_TRUE(ErrorRecords(*log_).empty());
}

// Once the shell has stopped remote serving (the backend is stopping), a
// change that was starting a listener meanwhile, or one made later,
// stores its configuration and starts none, until the shell configures
// remote serving again.
TEST_F(WebAccessTest, AStoppedRemoteListenerStaysStoppedThroughAChange) {
  const std::string addr = EnableRemote();
  const std::string next = "127.0.0.2:" + std::to_string(FreePort("127.0.0.2"));
  OnListenerStart([&] { StopRemoteWebServer(handler_); });
  Response moved = Put({{"enabled", true}, {"listen_addr", next}});
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_FALSE(Json(moved).contains("active_listen_addr"));
  EXPECT_EQ(manager_->RemoteListenerHandle(), -1);
  EXPECT_LT(Connect("127.0.0.2", PortOf(next)), 0);
  EXPECT_LT(Connect("127.0.0.2", PortOf(addr)), 0);
  EXPECT_EQ(nlohmann::json::parse(StoredDocument())["listen_addr"], next);

  ASSERT_EQ(Put({{"enabled", true}, {"listen_addr", addr}}).status, 200);
  EXPECT_EQ(manager_->RemoteListenerHandle(), -1);
  EXPECT_LT(Connect("127.0.0.2", PortOf(addr)), 0);

  ConfigureRemote();
  auto live = Call("127.0.0.2", PortOf(addr), "GET", "/health/live");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);
  EXPECT_TRUE(log_->With("remote WebUI HTTP server stopped with error").empty());
}

// A client that leaves the settings route: until the change begins (its
// turn, validation, the password's hashing) nothing changes and it is
// answered 503; from there the change is made whole, the ended sessions
// a new password makes unneeded cleared with it. Either way the request
// is logged once, as a client that went away, and nothing at error level.
TEST_F(WebAccessTest, AChangeWhoseClientLeavesIsMadeWholeOrNotAtAll) {
  auto random = std::make_shared<HookedRandom>();
  random_ = random;
  Build();
  EnableRemote();
  enum class When { kBefore, kWaitingItsTurn, kHashing, kListenerMoving, kStoreWaiting, kAfter };
  struct Case {
    std::string name;
    When when;
    bool made;
  };
  int round = 0;
  for (const Case& tc : std::vector<Case>{
           {"before the request is served", When::kBefore, false},
           {"while another change runs", When::kWaitingItsTurn, false},
           {"while its password is hashed", When::kHashing, false},
           {"while the listener moves", When::kListenerMoving, true},
           {"while the store waits for the database", When::kStoreWaiting, true},
           {"after the answer", When::kAfter, true},
       }) {
    SCOPED_TRACE(tc.name);
    ++round;
    Logout(Token());
    ASSERT_GE(EndedSessionRows(), 1);
    std::string updated_before;
    const std::string before = StoredDocument(&updated_before);
    const std::string listening =
        Json(Serve(Make("GET", "/api/v1/settings/web-access")))["active_listen_addr"];
    const size_t gone_before = log_->With(kClientGoneMessage).size();
    clock_->Advance(1s);
    const std::string next = "127.0.0.2:" + std::to_string(FreePort("127.0.0.2"));
    const std::string password = "changed-" + std::to_string(round);
    const nlohmann::json change = {
        {"enabled", true}, {"listen_addr", next}, {"new_password", password}};
    LeavingClient client;
    Response w;
    switch (tc.when) {
      case When::kBefore:
        client.Leave();
        w = PutAs(handler_, client, change);
        break;
      case When::kWaitingItsTurn: {
        // Another change holds the turn, inside its own hashing, until
        // this client has left.
        std::mutex mu;
        std::condition_variable cv;
        bool holding = false;
        bool release = false;
        random->Arm([&] {
          std::unique_lock lock(mu);
          holding = true;
          cv.notify_all();
          cv.wait(lock, [&] { return release; });
        });
        std::jthread holder([&] {
          EXPECT_EQ(Put({{"enabled", true}, {"listen_addr", listening}, {"new_password", "holder"}})
                        .status,
                    200);
        });
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return holding; });
        }
        std::jthread waiting([&] { w = PutAs(handler_, client, change); });
        client.Leave();
        waiting.join();
        {
          std::lock_guard lock(mu);
          release = true;
        }
        cv.notify_all();
        holder.join();
        break;
      }
      case When::kHashing:
        random->Arm([&] { client.Leave(); });
        w = PutAs(handler_, client, change);
        break;
      case When::kListenerMoving:
        OnListenerStart([&] { client.Leave(); });
        w = PutAs(handler_, client, change);
        break;
      case When::kStoreWaiting: {
        // This thread takes the database connection while the listener
        // moves and gives it back only after the client has left.
        std::optional<database::Tx> held;
        std::mutex mu;
        std::condition_variable cv;
        bool moving = false;
        bool taken = false;
        OnListenerStart([&] {
          std::unique_lock lock(mu);
          moving = true;
          cv.notify_all();
          cv.wait(lock, [&] { return taken; });
        });
        std::jthread changing([&] { w = PutAs(handler_, client, change); });
        {
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return moving; });
          auto tx = db_->Begin(ctx::Context::Background());
          EXPECT_TRUE(tx);
          if (tx) held.emplace(std::move(*tx));
          taken = true;
        }
        cv.notify_all();
        client.Leave();
        if (held) {
          EXPECT_TRUE(held->Rollback());
        }
        changing.join();
        break;
      }
      case When::kAfter:
        w = PutAs(handler_, client, change);
        client.Leave();
        break;
    }

    auto doc = nlohmann::json::parse(StoredDocument());
    auto view = Json(Serve(Make("GET", "/api/v1/settings/web-access")));
    if (tc.made) {
      EXPECT_EQ(w.status, 200) << w.body;
      EXPECT_EQ(doc["listen_addr"], next);
      EXPECT_EQ(view["active_listen_addr"], next);
      EXPECT_TRUE(webaccess::ComparePassword(doc["password_hash"].get<std::string>(), password));
      EXPECT_EQ(EndedSessionRows(), 0);
      EXPECT_EQ(manager_->EndedSessions(), 0u);
    } else {
      EXPECT_EQ(w.status, 503) << w.body;
      EXPECT_EQ(Code(w), "SERVICE_UNAVAILABLE");
      EXPECT_NE(doc["listen_addr"], next);
      EXPECT_EQ(view["active_listen_addr"], listening);
      EXPECT_FALSE(webaccess::ComparePassword(doc["password_hash"].get<std::string>(), password));
      if (tc.when != When::kWaitingItsTurn) {
        std::string updated_after;
        EXPECT_EQ(StoredDocument(&updated_after), before);
        EXPECT_EQ(updated_after, updated_before);
        EXPECT_GE(EndedSessionRows(), 1);
      }
    }
    EXPECT_EQ(doc["password_hash"], manager_->PasswordHash());
    const size_t gone_now = tc.when == When::kAfter ? 0 : 1;
    EXPECT_EQ(log_->With(kClientGoneMessage).size(), gone_before + gone_now);
    EXPECT_TRUE(ErrorRecords(*log_).empty()) << ErrorRecords(*log_).front();
  }
}

// Twenty clients change the settings and many leave at random moments,
// beside writers that keep the database busy, readers, and logouts past a
// small ended-session bound that rotate the session key. Every answer
// tells the truth (200: stored; 503: never stored), nothing is logged at
// error level, memory and store agree, and no logged-out session comes
// back, before or after a restart.
TEST_F(WebAccessTest, ParallelChangesWhoseClientsLeaveAreTruthful) {
  Build(8);
  SetPassword("secret1");
  ASSERT_TRUE(db_->ExecScript(ctx::Context::Background(), R"(
      CREATE TABLE stored_web_access (value TEXT NOT NULL);
      CREATE TRIGGER web_access_inserted AFTER INSERT ON application_metadata
        WHEN NEW.key = 'web_access_config'
        BEGIN INSERT INTO stored_web_access VALUES (NEW.value); END;
      CREATE TRIGGER web_access_updated AFTER UPDATE ON application_metadata
        WHEN NEW.key = 'web_access_config'
        BEGIN INSERT INTO stored_web_access VALUES (NEW.value); END;
      CREATE TABLE busy (n INTEGER NOT NULL);)"));
  constexpr int kChangers = 20;
  constexpr int kRounds = 8;  // at least, each; more while logouts go on
  constexpr int kWriters = 8;
  constexpr int kReaders = 4;
  constexpr int kLogouts = 27;  // three times past the bound
  std::atomic<int> changing{kChangers};
  std::atomic<bool> logging_out{true};
  std::mutex mu;
  std::map<int, int> answers;  // port of the change to its answer's status
  int made_for_gone = 0;       // made, and the client had left by the answer
  std::vector<std::string> ended;
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kChangers; ++i) {
      threads.emplace_back([&, i] {
        std::mt19937 spread(static_cast<uint32_t>(i + 1));
        for (int round = 0; round < 1000 && (round < kRounds || logging_out.load()); ++round) {
          const int port = 20000 + i * 1000 + round;
          LeavingClient client;
          const int wait_us = std::uniform_int_distribution<int>(0, 20000)(spread);
          std::jthread leaver([client, wait_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
            client.Leave();
          });
          Response w = PutAs(handler_, client,
                             {{"enabled", false},
                              {"listen_addr", "0.0.0.0:" + std::to_string(port)},
                              {"protect_local", round % 2 == 0}});
          std::lock_guard lock(mu);
          answers[port] = w.status;
          if (w.status == 200 && client.gone->load()) ++made_for_gone;
        }
        changing.fetch_sub(1);
      });
    }
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&] {
        while (changing.load() > 0) {
          auto tx = db_->Begin(ctx::Context::Background());
          ASSERT_TRUE(tx);
          for (int n = 0; n < 20; ++n) {
            ASSERT_TRUE(
                tx->Exec(ctx::Context::Background(), "INSERT INTO busy (n) VALUES (?)", {n}));
          }
          ASSERT_TRUE(tx->Commit(ctx::Context::Background()));
        }
      });
    }
    for (int i = 0; i < kReaders; ++i) {
      threads.emplace_back([&] {
        while (changing.load() > 0) {
          Request r = Make("GET", "/api/v1/settings/web-access");
          WithTrustedDesktopContext(r);
          EXPECT_EQ(Serve(r).status, 200);
        }
      });
    }
    threads.emplace_back([&] {
      for (int i = 0; i < kLogouts; ++i) {
        std::string t = Token();
        Logout(t);
        std::lock_guard lock(mu);
        ended.push_back(t);
      }
      logging_out.store(false);
    });
  }

  std::set<int> stored;
  auto rows = db_->Query(ctx::Context::Background(), "SELECT value FROM stored_web_access");
  ASSERT_TRUE(rows);
  while (rows->Next()) {
    std::string value;
    ASSERT_TRUE(rows->Scan(&value));
    std::string listen = nlohmann::json::parse(value)["listen_addr"];
    stored.insert(PortOf(listen));
  }
  int made = 0;
  for (const auto& [port, status] : answers) {
    SCOPED_TRACE(port);
    if (status == 200) {
      ++made;
      EXPECT_TRUE(stored.contains(port));
    } else {
      EXPECT_EQ(status, 503);
      EXPECT_FALSE(stored.contains(port));
    }
  }
  EXPECT_GE(answers.size(), static_cast<size_t>(kChangers * kRounds));
  EXPECT_EQ(log_->With(kEveryoneLoggedOut).size(), static_cast<size_t>(kLogouts / 9));
  std::cout << made << " of " << answers.size() << " changes made (" << made_for_gone
            << " for clients that left), "
            << log_->With(kEveryoneLoggedOut).size() << " key rotations\n";
  EXPECT_TRUE(ErrorRecords(*log_).empty()) << ErrorRecords(*log_).front();

  const WebAccessConfig cfg = manager_->Config();
  auto doc = nlohmann::json::parse(StoredDocument());
  EXPECT_EQ(doc["session_key"], cfg.session_key);
  EXPECT_EQ(doc["listen_addr"], cfg.listen_addr);
  EXPECT_EQ(doc["protect_local"], cfg.protect_local);
  EXPECT_EQ(doc["password_hash"], cfg.password_hash);
  for (int restart = 0; restart < 2; ++restart) {
    for (const auto& t : ended) EXPECT_FALSE(Works(t));
    Build(8);
  }
}

}  // namespace
}  // namespace api
