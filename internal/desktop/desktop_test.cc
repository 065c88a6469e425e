/*
 * Tests drive the desktop controller through fakes: scripted start-up modes, a headless shell and
 * window, and a backend made of lambdas, while a real loopback HTTP server plays the service. The
 * fixture fills deps_, and a test adjusts it before it builds a Controller, which takes its
 * dependencies by value and so misses later changes to deps_ itself. The fakes stay shared, so
 * their scripts and logs are reachable while a controller runs. Window tests run the blocking call
 * on a second thread, wait for the shell's started promise, act, and then join through the future.
 * Answers carry marks (a backend number, "trusted", status 207) that show which path served a
 * request.
 */
#include "internal/desktop/desktop.h"

#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <span>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/webaccess.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/text/text.h"

namespace desktop {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// Start-up modes with a scripted service and elevation.
class FakeStartup final : public Startup {
 public:
  // The role asked about goes into the log, so a test can see both that the status was read last
  // and which role the controller held by then.
  startup::Status Inspect(std::string_view role, std::string_view dir) override {
    std::lock_guard lock(mu);
    calls.push_back("inspect " + std::string(role));
    startup::Status s;
    s.runtime_role = std::string(role);
    s.data_dir = std::string(dir);
    s.service_state = service_running ? "running" : "stopped";
    s.supported = supported;
    return s;
  }
  bool Supported() override {
    std::lock_guard lock(mu);
    return supported;
  }
  // Counted so that a test can prove the service was not even asked about.
  bool ServiceRunning() override {
    std::lock_guard lock(mu);
    ++running_queries;
    return service_running;
  }
  // The lock is dropped before the gate: a test holds the install open there while other threads
  // may still call this fake. The service counts as running only when the install has passed the
  // gate without an error.
  errs::Status InstallAndStartService(const ctx::Context&, std::string_view dir) override {
    {
      std::lock_guard lock(mu);
      calls.push_back("install " + std::string(dir));
    }
    // A promise takes one value, and a second set_value throws, so a test that sets
    // install_started can go through one install only.
    if (install_started) install_started->set_value();
    if (install_gate) install_gate->wait();
    std::lock_guard lock(mu);
    if (install_error) return errs::Fail(install_error);
    service_running = true;
    return {};
  }
  errs::Status UninstallService(const ctx::Context&) override {
    std::lock_guard lock(mu);
    calls.push_back("uninstall");
    service_running = false;
    return {};
  }
  errs::Status EnableUserAutostart() override {
    std::lock_guard lock(mu);
    calls.push_back("enable-user");
    return {};
  }
  errs::Status DisableUserAutostart() override {
    std::lock_guard lock(mu);
    calls.push_back("disable-user");
    return {};
  }

  // Guards the script and the log inside the methods. The two pointers below are read without it,
  // so a test sets them before the controller can start an install.
  std::mutex mu;
  bool supported = true;
  bool service_running = false;
  int running_queries = 0;
  errs::Error install_error;
  // Borrowed, like install_gate: both must outlive the switch that uses them. Null means no signal
  // and no waiting.
  std::promise<void>* install_started = nullptr;
  std::shared_future<void>* install_gate = nullptr;
  std::vector<std::string> calls;
};

// Logs requests instead of showing anything. Its Quit is also what lets FakeShell::Run return,
// through the quit promise.
class FakeWindow final : public Window {
 public:
  void Show() override { Record("show"); }
  void Hide() override { Record("hide"); }
  void Quit() override {
    Record("quit");
    // Quit may come more than once, for example from a test's rescue path after the controller's
    // own call; the flag keeps the promise from being set twice, which would throw.
    std::call_once(quit_once, [this] { quit.set_value(); });
  }
  void OpenURL(const std::string& url) override { Record("open " + url); }
  // What the window was asked to do, with calls after it was freed marked.
  void Record(const std::string& event) {
    // The object outlives its pretended freeing, so a late call is logged, as in "show after
    // free", and fails the comparison of events instead of touching dead memory.
    std::lock_guard lock(mu);
    events.push_back(freed ? event + " after free" : event);
  }
  std::mutex mu;
  std::vector<std::string> events;
  bool freed = false;
  std::once_flag quit_once;
  std::promise<void> quit;
};

// A headless shell: hands the window over, lets the test drive it, and
// returns when the window is told to quit. Its lock is held or not as the
// test says; the hooks run just before the window starts and just after it
// was freed.
class FakeShell final : public Shell {
 public:
  // Never waits, and keeps the identifier so that a test can compare it.
  errs::Result<bool> Lock(const ctx::Context&, std::string_view id) override {
    locked_id = std::string(id);
    return first;
  }
  errs::Status Run(const WindowOptions& options) override {
    // Set before started is fulfilled, so a test that has waited for started may read it. It stays
    // null when no window was run, which the second-launch test relies on.
    options_ = &options;
    if (before_startup) before_startup();
    // The callback runs before started is signalled, so a waiting test finds the window already
    // attached. If the callback itself quits the window, the wait below returns at once. Both
    // promises work once, so a FakeShell serves a single Run.
    options.on_startup(window);
    started.set_value();
    window.quit.get_future().wait();
    // Keeps the order the Shell contract promises: the stop callback returns first, and only then
    // is the window marked as freed.
    if (options.on_shutdown) options.on_shutdown();
    {
      std::lock_guard lock(window.mu);
      window.freed = true;
    }
    if (after_free) after_free();
    return {};
  }
  bool first = true;
  std::string locked_id;
  std::function<void()> before_startup;
  std::function<void()> after_free;
  const WindowOptions* options_ = nullptr;
  FakeWindow window;
  std::promise<void> started;
};

// The service's side: a loopback server that echoes what it got.
struct FakeService {
  FakeService() {
    // Port 0 lets the system pick a free port, so parallel test runs do not collide; the URL is
    // built afterwards from the address really bound.
    auto server = httpserver::Server::Listen("127.0.0.1:0", [this](httpserver::Request& r) {
      httpserver::Response w;
      if (r.path == "/health/live") {
        w.status = live ? 200 : 503;
        return w;
      }
      if (r.path == "/api/v1/reconcile/apply") {
        w.status = apply_status;
        w.body = apply_body;
        return w;
      }
      // has_token searches the headers itself, ignoring case, because the token value alone would
      // not separate a missing header from an empty one.
      nlohmann::json echo = {{"method", r.method},       {"target", r.target},
                             {"host", r.host},           {"body", r.body},
                             {"token", r.Header("X-Quorel-CLI-Token")},
                             {"has_token", r.headers.end() != std::find_if(r.headers.begin(), r.headers.end(), [](const auto& h) { return text::AsciiEqualFold(h.first, "X-Quorel-CLI-Token"); })}};
      w.SetHeader("Content-Type", "application/json");
      w.SetHeader("X-Service", "yes");
      // No other handler in the fixture answers 207, so this status proves that the answer came
      // from the service and was passed on unchanged.
      w.status = 207;
      w.body = echo.dump();
      return w;
    });
    EXPECT_TRUE(server);
    server_ = std::move(*server);
    url = "http://" + server_->Address();
  }
  ~FakeService() { server_->Close(); }

  // Atomic, unlike the two apply fields below: those may only be changed while no request to the
  // service is running.
  std::atomic<bool> live{true};
  int apply_status = 200;
  std::string apply_body = R"({"status":"succeeded","created_count":1})";
  std::string url;
  std::unique_ptr<httpserver::Server> server_;
};

class DesktopController : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/quorel-desktop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto transport = httpclient::NewCurlTransport();
    ASSERT_TRUE(transport);
    deps_.transport = *transport;
    deps_.version = "v0.2.0";
    deps_.data_dir = dir_;
    deps_.startup = startup_;
    deps_.service_url = service_.url;
    // An answering service answers at once; the limits only matter on a
    // busy machine, where a tight one would take a slow answer for none.
    deps_.ready_at_start = std::chrono::seconds(10);
    deps_.ready_after_switch = std::chrono::seconds(10);
    deps_.start_tray = [](tray::Options o) { return std::make_unique<tray::Instance>(std::move(o)); };
    deps_.open_browser = [this](const std::string& url) { browser_.push_back(url); };
    // Stands in for the program's backend factory. A scripted error returns before the counter
    // moves, so backends_started_ counts successful starts only.
    deps_.start_backend = [this](const ctx::Context&) -> errs::Result<std::shared_ptr<Backend>> {
      std::lock_guard lock(mu_);
      if (backend_error_) return errs::Fail(backend_error_);
      auto b = std::make_shared<Backend>();
      // Captured by value below, so each backend keeps its own number: "backend 2 /x" can only
      // come from the second one started.
      const int n = ++backends_started_;
      b->api = [n](httpserver::Request& r) {
        httpserver::Response w;
        w.status = 200;
        if (r.path == "/api/v1/reconcile/apply") {
          // The trust mark goes into the JSON here because SyncNow hands back the parsed result,
          // not the raw body.
          w.body = R"({"status":"succeeded","trusted":)" +
                   std::string(api::IsTrustedDesktopRequest(r) ? "true" : "false") + "}";
          return w;
        }
        w.body = "backend " + std::to_string(n) + " " + r.path +
                 (api::IsTrustedDesktopRequest(r) ? " trusted" : "");
        return w;
      };
      // Answers 204 without a body, so a request that wrongly went through the listener could not
      // pass for one of the direct path.
      b->http = [](httpserver::Request&) { return httpserver::Response{.status = 204}; };
      b->listen = "127.0.0.1:0";
      b->on_listening = [this](std::string_view a) {
        std::lock_guard lock(mu_);
        bound_.emplace_back(a);
      };
      // Counts every call, with no guard against a second one, so an expected count of 1 also
      // catches a double stop.
      b->stop = [this]() -> errs::Status {
        std::lock_guard lock(mu_);
        ++backends_stopped_;
        return {};
      };
      return b;
    };
  }
  void TearDown() override { fs::remove_all(dir_); }

  httpserver::Response Serve(Controller& c, std::string method, std::string target,
                             std::string body = "") {
    httpserver::Request r;
    r.method = std::move(method);
    r.target = target;
    // Without a question mark, find gives npos and the whole target becomes the path;
    // "/api/v1/nodes?x=1" gives "/api/v1/nodes" while the target keeps its query.
    r.path = target.substr(0, target.find('?'));
    r.host = "quorel.localhost";
    r.body = std::move(body);
    return c.ServeHTTP(r);
  }
  // The process's stop signal for the controllers made from here on.
  ctx::CancelFunc UseStopSignal() {
    auto [stop_context, stop] = ctx::WithCancel(ctx::Context::Background());
    deps_.app = stop_context;
    return stop;
  }
  // Writes the token as given, blanks included, so trimming is left to the code that reads it.
  void WriteToken(const std::string& token) {
    fs::create_directories(dir_ + "/data");
    std::ofstream(dir_ + "/data/cli.json") << nlohmann::json{{"token", token}}.dump();
  }

  std::string dir_;
  // Built with the fixture, so the server already listens and its URL is known when SetUp copies
  // it into deps_.
  FakeService service_;
  std::shared_ptr<FakeStartup> startup_ = std::make_shared<FakeStartup>();
  Dependencies deps_;
  // Taken inside the backend's callbacks and not recursive: a test that wraps one of them must
  // release it before calling the wrapped one.
  std::mutex mu_;
  errs::Error backend_error_;
  int backends_started_ = 0;
  int backends_stopped_ = 0;
  std::vector<std::string> bound_;
  std::vector<std::string> browser_;
};

TEST_F(DesktopController, StandaloneServesTheWindowThroughTheTrustedDirectPath) {
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  EXPECT_EQ(c.CurrentRole(), "standalone");
  auto r = Serve(c, "GET", "/api/v1/nodes");
  EXPECT_EQ(r.body, "backend 1 /api/v1/nodes trusted");
  ASSERT_EQ(bound_.size(), 1u);
  // The port was chosen by the system, so only the host part can be compared.
  EXPECT_THAT(bound_[0], HasSubstr("127.0.0.1:"));
  c.StopStandalone();
  EXPECT_EQ(backends_stopped_, 1);
  // With the backend gone the controller answers by itself. The comparison below is exact, so it
  // also fixes the order of the keys and the closing newline of the error body.
  r = Serve(c, "GET", "/api/v1/nodes");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.body,
            R"({"error":{"code":"SERVICE_UNAVAILABLE","message":"本地同步引擎正在切换中，请稍候重试","request_id":"desktop-local"}})"
            "\n");
}

TEST_F(DesktopController, AFailingFirstBackendEndsTheStart) {
  backend_error_ = errs::New("open database: locked");
  Controller c(deps_);
  auto st = c.Start();
  ASSERT_FALSE(st);
  // The factory's message comes back unchanged, with nothing added around it.
  EXPECT_EQ(st.error().Message(), "open database: locked");
}

TEST_F(DesktopController, ARunningServiceIsControlledRemotelyWithItsToken) {
  startup_->service_running = true;
  // The blanks test the trimming: the service must receive "tok-123".
  WriteToken("  tok-123 ");
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  EXPECT_EQ(c.CurrentRole(), "service_remote");
  EXPECT_EQ(backends_started_, 0);

  auto r = Serve(c, "POST", "/api/v1/nodes?x=1", "{}");
  EXPECT_EQ(r.status, 207);
  EXPECT_EQ(r.Header("X-Service"), "yes");
  auto echo = nlohmann::json::parse(r.body);
  EXPECT_EQ(echo["target"], "/api/v1/nodes?x=1");
  // The window's own host name is passed on, not the loopback address the request is sent to.
  EXPECT_EQ(echo["host"], "quorel.localhost");
  EXPECT_EQ(echo["token"], "tok-123");
  EXPECT_EQ(echo["body"], "{}");

  // The start-up route stays with the window; the rest goes to the service.
  r = Serve(c, "GET", "/api/v1/system/startup");
  EXPECT_EQ(nlohmann::json::parse(r.body)["runtime_role"], "service_remote");
  // Removing the file changes the very next request, so the token is not fixed at start. The
  // loader falls back to "data/cli.json" below the working directory, so the test needs that file
  // to be absent there too.
  fs::remove(dir_ + "/data/cli.json");
  // Differs from "/health/live" by one character, so the fake service echoes it instead of
  // treating it as a live check.
  r = Serve(c, "GET", "/health/live2");
  EXPECT_FALSE(nlohmann::json::parse(r.body)["has_token"].get<bool>());
}

TEST_F(DesktopController, ARequestThatCannotBeForwardedGets502) {
  startup_->service_running = true;
  deps_.transport = std::make_shared<httpclient::FuncTransport>(
      [](const ctx::Context&, const httpclient::Request& r) -> errs::Result<httpclient::Response> {
        // The live check has to succeed, or Start would choose the standalone role and nothing
        // would be forwarded.
        if (r.url.ends_with("/health/live")) return httpclient::Response{.status = 200};
        return errs::Fail(errs::New("connection refused"));
      });
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  auto r = Serve(c, "GET", "/api/v1/nodes");
  // The failed forward gives a bare 502, unlike the controller's JSON error answers elsewhere.
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "");
}

TEST_F(DesktopController, AServiceThatDoesNotAnswerItsLiveCheckGivesStandalone) {
  startup_->service_running = true;
  service_.live = false;
  // The service answers 503 here, so the check repeats until its limit; with 250 ms between
  // attempts, 600 ms leaves room for about three, and the fixture's 10 seconds would only slow the
  // test.
  deps_.ready_at_start = std::chrono::milliseconds(600);
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  EXPECT_EQ(c.CurrentRole(), "standalone");
}

TEST_F(DesktopController, StartupRouteValidatesItsRequests) {
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  struct Case {
    std::string method, body;
    int status;
    std::string code, message;
  };
  // The PUT bodies fail in three ways with one answer: JSON that is no object, a mode that is no
  // string, and text that is no JSON.
  for (const Case& k : std::vector<Case>{
           {"PUT", "[1]", 400, "VALIDATION_ERROR", "请求参数格式无效"},
           {"PUT", R"({"mode":5})", 400, "VALIDATION_ERROR", "请求参数格式无效"},
           {"PUT", "not json", 400, "VALIDATION_ERROR", "请求参数格式无效"},
           {"POST", "", 405, "METHOD_NOT_ALLOWED", "method not allowed"},
       }) {
    SCOPED_TRACE(k.body);
    auto r = Serve(c, k.method, "/api/v1/system/startup", k.body);
    EXPECT_EQ(r.status, k.status);
    auto e = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(e["code"], k.code);
    EXPECT_EQ(e["message"], k.message);
    EXPECT_EQ(e["request_id"], "desktop-local");
  }
  // Well formed but unknown: this passes the shape check and fails in ParseMode, whose own message
  // reaches the page.
  auto r = Serve(c, "PUT", "/api/v1/system/startup", R"({"mode":"sometimes"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["message"],
            startup::ParseMode("sometimes").error().Message());
  EXPECT_EQ(Serve(c, "DELETE", "/api/v1/system/startup").Header("Allow"), "GET, PUT");
}

TEST_F(DesktopController, SwitchToTheServiceAnswers503UntilTheRoleChanges) {
  WriteToken("tok");
  std::promise<void> gate;
  std::shared_future<void> gate_future = gate.get_future().share();
  // The gate and the promise are declared before the controller and so are destroyed after it; the
  // fake holds only pointers to them.
  startup_->install_gate = &gate_future;
  std::promise<void> started;
  startup_->install_started = &started;
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  // The request blocks inside the gated install, so it needs its own thread. The mode is written "
  // Service " to show that blanks and capitals are accepted.
  auto put = std::async(std::launch::async, [&] {
    return Serve(c, "PUT", "/api/v1/system/startup", R"({"mode":" Service "})");
  });
  // The install has begun: the backend has been stopped by then.
  started.get_future().wait();
  // Neither side can serve at this point. That this call returns at all shows that window requests
  // do not wait for the switch to finish.
  EXPECT_EQ(Serve(c, "GET", "/api/v1/nodes").status, 503);
  gate.set_value();
  auto r = put.get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["runtime_role"], "service_remote");
  EXPECT_EQ(c.CurrentRole(), "service_remote");
  // The user's own start entry is removed only after the install has succeeded, and the status is
  // read once the new role holds.
  EXPECT_THAT(startup_->calls,
              ElementsAre("install " + dir_, "disable-user", "inspect service_remote"));
  EXPECT_EQ(Serve(c, "GET", "/api/v1/nodes").status, 207);
}

TEST_F(DesktopController, FailedSwitchesToTheServiceReturnToABackend) {
  struct Case {
    errs::Error err;
    int status;
    std::string code;
  };
  // The first error is wrapped, so it must be recognised by what it wraps and not by its text; it
  // gives 400, while any other install failure here gives 409. The message shown is the complete
  // one, wrapping included.
  for (const Case& k : std::vector<Case>{
           {errs::Wrap(startup::ErrElevationCancelled(), "install service"), 400,
            "ELEVATION_CANCELLED"},
           {errs::New("服务安装失败"), 409, "STARTUP_SWITCH_FAILED"},
       }) {
    // The counter spans both rounds. Reset, it gives 1 for Start and 2 for the backend that
    // replaces the one stopped for the failed switch.
    backends_started_ = 0;
    startup_->install_error = k.err;
    Controller c(deps_);
    ASSERT_TRUE(c.Start());
    auto r = Serve(c, "PUT", "/api/v1/system/startup", R"({"mode":"service"})");
    EXPECT_EQ(r.status, k.status);
    auto e = nlohmann::json::parse(r.body)["error"];
    EXPECT_EQ(e["code"], k.code);
    EXPECT_EQ(e["message"], k.err.Message());
    EXPECT_EQ(c.CurrentRole(), "standalone");
    EXPECT_EQ(Serve(c, "GET", "/x").body, "backend 2 /x trusted");
  }
}

TEST_F(DesktopController, SwitchingAwayFromTheServiceUninstallsIt) {
  startup_->service_running = true;
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  ASSERT_EQ(c.CurrentRole(), "service_remote");
  auto r = Serve(c, "PUT", "/api/v1/system/startup", R"({"mode":"user"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(c.CurrentRole(), "standalone");
  // The service goes first, then the start entry is set. The backend that follows is number 1,
  // since none ran in this process before.
  EXPECT_THAT(startup_->calls, ElementsAre("uninstall", "enable-user", "inspect standalone"));
  EXPECT_EQ(Serve(c, "GET", "/x").body, "backend 1 /x trusted");
}

TEST_F(DesktopController, DisablingWhileStandaloneOnlyChangesTheStartEntry) {
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  auto r = Serve(c, "PUT", "/api/v1/system/startup", R"({"mode":"disabled"})");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(startup_->calls, ElementsAre("disable-user", "inspect standalone"));
  // Still the one from Start: the role does not change, so the backend is not restarted.
  EXPECT_EQ(backends_started_, 1);
}

TEST_F(DesktopController, SyncNowInBothRoles) {
  {
    Controller c(deps_);
    ASSERT_TRUE(c.Start());
    auto result = c.SyncNow();
    ASSERT_TRUE(result);
    // Shows that a sync in the standalone role takes the direct path with the trust mark, as
    // window requests do.
    EXPECT_EQ((*result)["trusted"], true);
    c.StopStandalone();
    auto none = c.SyncNow();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Message(), "sync engine is not ready");
  }
  startup_->service_running = true;
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  auto result = c.SyncNow();
  ASSERT_TRUE(result);
  EXPECT_EQ((*result)["created_count"], 1);
  // An error answer is reported, not taken for an empty result.
  service_.apply_status = 401;
  service_.apply_body =
      R"({"error":{"code":"UNAUTHORIZED","message":"需要登录","request_id":"r"}})";
  result = c.SyncNow();
  ASSERT_FALSE(result);
  // Code and message of the service's error body, joined by a colon.
  EXPECT_EQ(result.error().Message(), "UNAUTHORIZED: 需要登录");
  service_.apply_status = 200;
  // A 200 with valid JSON is not enough: the run result must be an object.
  service_.apply_body = "[]";
  EXPECT_FALSE(c.SyncNow());
}

TEST_F(DesktopController, WindowTrayAndBridge) {
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  FakeShell shell;
  auto run = std::async(std::launch::async, [&] { return c.RunWindow(shell); });
  shell.started.get_future().wait();
  const WindowOptions& o = *shell.options_;
  EXPECT_EQ(o.title, "Quorel Desktop");
  EXPECT_EQ(o.width, 1200);
  EXPECT_EQ(o.min_height, 620);
  EXPECT_EQ(o.single_instance_id, "quorel-desktop-single-instance-7c9e2b4a");

  // Closing the standalone window only hides it.
  EXPECT_TRUE(o.on_before_close());
  o.on_second_instance();

  EXPECT_EQ(*o.bridge("GetVersion", nlohmann::json::array()), "v0.2.0");
  // The system's locale form is reduced to "zh-TW", and the labels of the running tray change with
  // it.
  ASSERT_TRUE(o.bridge("SetLocale", {"zh_TW.UTF-8"}));
  EXPECT_EQ(c.Locale(), "zh-TW");
  ASSERT_NE(c.Tray(), nullptr);
  EXPECT_EQ(c.Tray()->labels().show, "開啟主介面");
  EXPECT_EQ(c.Tray()->labels().quit, "退出 Quorel");
  // A refused address is no failed call: the bridge still succeeds. That nothing was opened shows
  // only in the exact list of events at the end.
  for (const char* url : {"mailto:a@b.c", "ftp://x.org/", "/relative", "https://", "javascript:x"}) {
    ASSERT_TRUE(o.bridge("OpenExternalURL", {url}));
  }
  // Blanks are trimmed and the scheme is matched without regard to case, but the address is opened
  // with its capitals as written.
  ASSERT_TRUE(o.bridge("OpenExternalURL", {"  HTTPS://example.com/a?b "}));
  EXPECT_FALSE(o.bridge("Nope", nlohmann::json::array()));
  auto fallback = [&](std::string path) {
    httpserver::Request r;
    r.method = "GET";
    r.target = r.path = path;
    return o.fallback(r);
  };
  EXPECT_EQ(fallback("/api/v1/x").body, "backend 1 /api/v1/x trusted");

  // The tray's quit ends the window; the backend stops with it.
  c.Tray()->Choose(tray::Command::kQuit);
  ASSERT_TRUE(run.get());
  // Once a quit is under way a close is no longer refused, even in the standalone role; otherwise
  // the window would hide instead of ending.
  EXPECT_FALSE(c.BeforeClose());
  EXPECT_THAT(shell.window.events,
              ElementsAre("hide", "show", "open HTTPS://example.com/a?b", "quit"));
  EXPECT_EQ(backends_stopped_, 1);
  // While a window exists, addresses go through it and not through the open_browser dependency.
  EXPECT_TRUE(browser_.empty());
}

TEST_F(DesktopController, ClosingTheRemoteControlWindowEndsIt) {
  startup_->service_running = true;
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  EXPECT_FALSE(c.BeforeClose());
  // Without a window, external addresses go to the browser service.
  ASSERT_TRUE(c.CallBridge("OpenExternalURL", {"http://example.com"}));
  EXPECT_THAT(browser_, ElementsAre("http://example.com"));
}

TEST_F(DesktopController, ASecondLaunchHandsOverBeforeAnythingStarts) {
  Controller c(deps_);
  FakeShell shell;
  shell.first = false;
  auto second = std::async(std::launch::async, [&] { return c.Run(shell); });
  // The time limit turns a wrongly opened window into a failure instead of a hang; Quit then ends
  // that window so that get can return.
  if (second.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "the second launch opened a window";
    c.Quit();
  }
  ASSERT_TRUE(second.get());
  EXPECT_EQ(shell.locked_id, "quorel-desktop-single-instance-7c9e2b4a");
  EXPECT_EQ(shell.options_, nullptr);  // no window
  EXPECT_EQ(backends_started_, 0);
  // Together with the counter above, this shows that the lock is settled before the role is
  // chosen.
  EXPECT_EQ(startup_->running_queries, 0);
  EXPECT_EQ(c.Tray(), nullptr);

  // The first launch holds the lock and goes on.
  Controller first(deps_);
  FakeShell own;
  auto run = std::async(std::launch::async, [&] { return first.Run(own); });
  own.started.get_future().wait();
  EXPECT_EQ(backends_started_, 1);
  first.Quit();
  ASSERT_TRUE(run.get());
  EXPECT_EQ(backends_stopped_, 1);
}

// A stop signal that comes before the window exists ends the client once
// the window would appear, or keeps it from appearing.
TEST_F(DesktopController, AStopBeforeTheWindowExistsEndsTheClient) {
  // One round stops before RunWindow is called, the other inside the shell's Run just before the
  // window is handed over. Each needs a new stop signal, because an ended context stays ended.
  for (bool before_run : {true, false}) {
    SCOPED_TRACE(before_run ? "before the window's loop" : "while the window starts");
    const ctx::CancelFunc stop = UseStopSignal();
    Controller c(deps_);
    ASSERT_TRUE(c.Start());
    FakeShell shell;
    if (before_run) {
      stop();
    } else {
      shell.before_startup = [stop] { stop(); };
    }
    auto run = std::async(std::launch::async, [&] { return c.RunWindow(shell); });
    if (run.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the window stayed after the stop";
      shell.window.Quit();
    }
    // From RunWindow a stop counts as success, whereas Run reports the context's error when the
    // stop came first.
    EXPECT_TRUE(run.get());
    EXPECT_FALSE(c.HasBackend());
    EXPECT_EQ(c.Tray(), nullptr);
  }
}

// The window is forgotten, and the stop signal no longer reaches it, before
// the shell frees it.
TEST_F(DesktopController, TheWindowIsLetGoBeforeItIsFreed) {
  const ctx::CancelFunc stop = UseStopSignal();
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  FakeShell shell;
  // Runs on the shell's thread after the window is marked as freed. A stop registration left in
  // place would log "quit after free", and a kept window pointer "show after free".
  shell.after_free = [&] {
    stop();
    c.ShowMainWindow();
  };
  auto run = std::async(std::launch::async, [&] { return c.RunWindow(shell); });
  shell.started.get_future().wait();
  c.Quit();
  ASSERT_TRUE(run.get());
  EXPECT_THAT(shell.window.events, ElementsAre("quit"));
}

// A "sync now" of the tray that still runs at quit ends before the backend
// it uses stops.
TEST_F(DesktopController, TrayTasksEndBeforeTheBackendStops) {
  std::vector<std::string> order;
  std::promise<void> sync_entered;
  // Copied before the member is replaced, and captured by value below, so the wrapper calls the
  // fixture's factory and not itself.
  StartBackendFunc base = deps_.start_backend;
  deps_.start_backend = [&, base](const ctx::Context& app) -> errs::Result<std::shared_ptr<Backend>> {
    auto made = base(app);
    if (!made) return made;
    std::shared_ptr<Backend> b = *made;
    b->api = [&](httpserver::Request& r) {
      sync_entered.set_value();
      // Ends early when the request's context ends.
      (void)r.context.SleepFor(std::chrono::seconds(5));
      {
        std::lock_guard lock(mu_);
        order.push_back("sync ended");
      }
      httpserver::Response w;
      w.body = R"({"status":"cancelled"})";
      return w;
    };
    auto stop = b->stop;
    // The original stop is captured by value because it is a local of the factory, which has
    // returned long before this runs. The lock is released before calling it, since it takes the
    // same mutex and would deadlock.
    b->stop = [&, stop] {
      {
        std::lock_guard lock(mu_);
        order.push_back("backend stopped");
      }
      return stop();
    };
    return b;
  };
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  FakeShell shell;
  auto run = std::async(std::launch::async, [&] { return c.RunWindow(shell); });
  shell.started.get_future().wait();
  ASSERT_NE(c.Tray(), nullptr);
  c.Tray()->Choose(tray::Command::kSyncNow);
  // Without this wait the quit could overtake the sync, and the test would prove nothing about a
  // running one.
  sync_entered.get_future().wait();
  c.Tray()->Choose(tray::Command::kQuit);
  ASSERT_TRUE(run.get());
  std::lock_guard lock(mu_);
  EXPECT_THAT(order, ElementsAre("sync ended", "backend stopped"));
}

// Only a path of the service is forwarded: a target that is none would name
// another host once joined to the service's address.
TEST_F(DesktopController, ForwardingTakesOnlyPathsOfTheService) {
  startup_->service_running = true;
  std::mutex urls_mu;
  std::vector<std::string> urls;
  deps_.transport = std::make_shared<httpclient::FuncTransport>(
      [&](const ctx::Context&, const httpclient::Request& r) -> errs::Result<httpclient::Response> {
        if (r.url.ends_with("/health/live")) return httpclient::Response{.status = 200};
        std::lock_guard lock(urls_mu);
        urls.push_back(r.url);
        return httpclient::Response{.status = 204};
      });
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  ASSERT_EQ(c.CurrentRole(), "service_remote");
  for (const char* target : {"@127.0.0.2:1/x", "//127.0.0.2:1/x", "x/y", "", "?a=1"}) {
    SCOPED_TRACE(target);
    auto r = Serve(c, "GET", target);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], "VALIDATION_ERROR");
  }
  EXPECT_EQ(Serve(c, "GET", "/api/v1/nodes?x=1").status, 204);
  std::lock_guard lock(urls_mu);
  // Exactly one URL got through: the refused targets never reached the transport, and the accepted
  // one kept its query.
  EXPECT_THAT(urls, ElementsAre(service_.url + "/api/v1/nodes?x=1"));
}

// Where the service cannot be installed, a switch to it leaves the
// in-process backend alone.
TEST_F(DesktopController, SwitchingToAnUnsupportedServiceKeepsTheBackend) {
  startup_->supported = false;
  // Set as well, so the message would be the same if an install were tried; the empty call log
  // below is what shows that none was.
  startup_->install_error = startup::ErrUnsupported();
  Controller c(deps_);
  ASSERT_TRUE(c.Start());
  auto r = Serve(c, "PUT", "/api/v1/system/startup", R"({"mode":"service"})");
  EXPECT_EQ(r.status, 409);
  auto e = nlohmann::json::parse(r.body)["error"];
  EXPECT_EQ(e["code"], "STARTUP_SWITCH_FAILED");
  EXPECT_EQ(e["message"], startup::ErrUnsupported().Message());
  EXPECT_EQ(backends_started_, 1);
  EXPECT_EQ(backends_stopped_, 0);
  EXPECT_THAT(startup_->calls, ::testing::IsEmpty());
  EXPECT_EQ(c.CurrentRole(), "standalone");
  EXPECT_EQ(Serve(c, "GET", "/x").body, "backend 1 /x trusted");
}

TEST(AppIcon, HoldsTheFourImagesTheTrayChoosesFrom) {
  const std::string ico = AppIconICO(AppIconPNG(256));
  std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(ico.data()), ico.size());
  EXPECT_EQ(tray::ChooseIconImage(bytes, 16)->width, 16);
  // No image has 24 pixels, so the next larger one is chosen; in the same way 200 gives 256.
  EXPECT_EQ(tray::ChooseIconImage(bytes, 24)->width, 32);
  EXPECT_EQ(tray::ChooseIconImage(bytes, 48)->width, 48);
  auto large = tray::ChooseIconImage(bytes, 200);
  ASSERT_TRUE(large);
  EXPECT_EQ(large->width, 256);
  // The large image is stored as a PNG file, signature included, not as a bitmap.
  EXPECT_EQ(ico.substr(large->offset, 8), "\x89PNG\r\n\x1a\n");
  // Reads from the offset to the end of the file, so equality also shows that the PNG comes last
  // and was copied unchanged.
  EXPECT_EQ(ico.substr(large->offset), AppIconPNG(256));
}

TEST(ServiceURLForListen, AlwaysALoopbackAddress) {
  EXPECT_EQ(ServiceURLForListen("127.0.0.1:8080"), "http://127.0.0.1:8080");
  EXPECT_EQ(ServiceURLForListen("0.0.0.0:9000"), "http://127.0.0.1:9000");
  EXPECT_EQ(ServiceURLForListen("192.168.1.5:81"), "http://127.0.0.1:81");
  // An IPv6 loopback host is kept with its brackets, while the other hosts here become 127.0.0.1.
  EXPECT_EQ(ServiceURLForListen("[::1]:82"), "http://[::1]:82");
  EXPECT_EQ(ServiceURLForListen(":83"), "http://127.0.0.1:83");
  EXPECT_EQ(ServiceURLForListen("nonsense"), "http://127.0.0.1:8080");
  // 99999 is above the highest port, 65535, so the port counts as unreadable and 8080 is used.
  EXPECT_EQ(ServiceURLForListen("host:99999"), "http://127.0.0.1:8080");
}

TEST(IsExternalURL, OnlyAbsoluteHttpAddressesWithAHost) {
  for (const char* ok : {"http://a.b", "https://a.b:8/x?y#z", " HTTP://user@h/ "}) {
    EXPECT_TRUE(IsExternalURL(ok)) << ok;
  }
  for (const char* bad : {"", "mailto:x@y.z", "file:///etc/passwd", "https://", "http:/x",
                          "//a.b/c", "/x", "javascript:alert(1)", "https://:80/", "http://a b"}) {
    EXPECT_FALSE(IsExternalURL(bad)) << bad;
  }
}

// The window shell is a module beside the program; none sits beside this
// test, so the shell's Run says what is missing and how to start instead.
TEST(SystemShell, WithoutItsModuleRunFailsAndPointsToHeadless) {
  auto shell = NewSystemShell();
  // A missing module does not show here: a shell is still returned, and the failure comes from
  // Run.
  ASSERT_NE(shell, nullptr);
  WindowOptions options;
  auto status = shell->Run(options);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Message(), HasSubstr("--headless"));
}

}  // namespace
}  // namespace desktop
