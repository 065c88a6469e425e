// The API behind real listeners: refused requests in the API's form, cheap
// routes while blocking ones wait, cancellation when clients go away, remote
// listener restarts and floods.
#include "internal/api/serving.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <set>
#include <thread>

#include <gmock/gmock.h>

#include "internal/api/log_records_test.h"
#include "internal/api/routes_fixture_test.h"
#include "internal/api/webaccess.h"
#include "internal/apperror/apperror.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace api::servingtest {

using namespace std::chrono_literals;

// How long a test waits for something it expects; reached only on failure.
constexpr int kWaitMs = 60000;

int PortOf(const std::string& address) { return std::stoi(address.substr(address.rfind(':') + 1)); }

int ConnectTo(const std::string& ip, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &addr.sin_addr);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or kWaitMs pass without data).
std::string ReadToClose(int fd) {
  std::string out;
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  while (poll(&p, 1, kWaitMs) > 0) {
    ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
  bool Has(std::string_view header_line) const { return head.find(header_line) != std::string::npos; }
};

Reply Parse(const std::string& data) {
  Reply r;
  size_t split = data.find("\r\n\r\n");
  if (data.size() < 12 || split == std::string::npos) return r;
  r.status = std::stoi(data.substr(9, 3));
  r.head = data.substr(0, split + 2);
  r.body = data.substr(split + 4);
  return r;
}

// One request on a fresh connection that the server closes after answering.
Reply Exchange(const std::string& ip, int port, const std::string& raw) {
  int fd = ConnectTo(ip, port);
  if (fd < 0) return {};
  SendAll(fd, raw);
  std::string data = ReadToClose(fd);
  close(fd);
  return Parse(data);
}

// A port on 127.0.0.2 that was free a moment ago.
int FreeRemotePort() {
  auto s = httpserver::Server::Listen("127.0.0.2:0", [](Request&) { return Response{}; });
  EXPECT_TRUE(s);
  return s ? PortOf((*s)->Address()) : 0;
}

std::string Get(const std::string& path, const std::string& host = "127.0.0.1") {
  return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
}

class ServingTest : public routestest::RoutesTest {
 protected:
  void SetUp() override {
    RoutesTest::SetUp();
    access_ = std::make_shared<LogRecords>();
    services_.access_logger =
        logging::Logger(std::make_shared<logging::JSONHandler>(access_, logging::Level::kDebug));
    services_.version = "v0.2.0";
  }
  void TearDown() override {
    main_.reset();
    handler_.reset();
  }

  // The main listener over the API handler, served as the shell serves it.
  int StartMain(httpserver::Options base = {}) {
    H();
    auto s = httpserver::Server::Listen("127.0.0.1:0", handler_->AsHandler(),
                                        ServingOptions(handler_, std::move(base)));
    EXPECT_TRUE(s) << s.error().Message();
    main_ = std::move(*s);
    return PortOf(main_->Address());
  }

  // Sets a password and enables the remote listener on 127.0.0.2:port.
  void EnableRemote(const std::string& addr) {
    Handler* h = &H();
    ConfigureRemoteWebServer(handler_, "127.0.0.1:8080", [h] { return h->AsHandler(); });
    ASSERT_EQ(PutWebAccess({{"new_password", "secret1"}}).status, 200);
    auto on = PutWebAccess({{"enabled", true}, {"listen_addr", addr}});
    ASSERT_EQ(on.status, 200) << on.body;
  }

  Response PutWebAccess(const nlohmann::json& body) {
    Request r;
    r.method = "PUT";
    r.path = "/api/v1/settings/web-access";
    r.remote_addr = "127.0.0.1:1";
    r.body = body.dump();
    WithTrustedDesktopContext(r);
    return H().Serve(r);
  }

  std::shared_ptr<LogRecords> access_;
  std::unique_ptr<httpserver::Server> main_;
};

// Requests the server refuses before any route, on the main and the remote
// listener alike: the API's headers, request ID, error body and access
// record.
TEST_F(ServingTest, RefusedRequestsGetTheAPIsAnswer) {
  struct Case {
    std::string name;
    std::string request;
    int status;
    std::string cause;
  };
  const std::string over(kMaxBodyBytes + 1, ' ');
  std::string empty_fields;
  for (int i = 0; i < 250000; ++i) empty_fields += "a:\r\n";
  const std::vector<Case> cases = {
      {"declared body over 1 MiB",
       "PUT /api/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
           std::to_string(over.size()) + "\r\n\r\n" + over,
       400, "invalid request body"},
      {"chunked body over 1 MiB",
       "PUT /api/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n" +
           fmt::format("{:x}\r\n", over.size()) + over + "\r\n0\r\n\r\n",
       400, "invalid request body"},
      {"xchunked", "POST /api/v1/reconcile/apply HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n",
       400, "unsupported transfer encoding"},
      {"chunked, identity",
       "POST /api/v1/reconcile/apply HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, identity\r\n\r\n",
       400, "unsupported transfer encoding"},
      {"chunked in HTTP/1.0",
       "POST /api/v1/reconcile/apply HTTP/1.0\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400, "unsupported transfer encoding"},
      {"header block over 1 MiB",
       "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(2 << 20, 'a') +
           "\r\n\r\n",
       431, "request header fields too large"},
      {"not HTTP", "HELLO\r\n\r\n", 400, "malformed request"},
      {"chunk extension over 1 MiB",
       "POST /api/v1/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1;e=" + std::string(2 << 20, 'a'),
       400, "chunk extensions too large"},
      {"trailer over 1 MiB",
       "POST /api/v1/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "1\r\nx\r\n0\r\nX-T: " + std::string(2 << 20, 'a'),
       431, "request header fields too large"},
      {"expect continue with a body over 1 MiB",
       "PUT /api/v1/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\n"
       "Content-Length: " + std::to_string(over.size()) + "\r\n\r\n",
       400, "invalid request body"},
      {"no Host", "GET /api/v1/version HTTP/1.1\r\n\r\n", 400, "missing required host header"},
      {"two Hosts", "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n",
       400, "too many host headers"},
      {"empty Host", "GET /api/v1/version HTTP/1.1\r\nHost:\r\n\r\n", 400, "empty host header"},
      {"folded field", "GET /api/v1/version HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: a\r\n b\r\n\r\n", 400,
       "obsolete line folding"},
      {"250,000 empty fields in 1 MB",
       "GET /health/ready HTTP/1.1\r\nHost: 127.0.0.1\r\n" + empty_fields + "\r\n", 431,
       "too many header fields"},
      {"chunked body with bare line feeds",
       "POST /api/v1/auth/logout HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\n{}\n0\n\n",
       400, "bare line feed"},
  };
  int port = StartMain();
  int remote = FreeRemotePort();
  EnableRemote("127.0.0.2:" + std::to_string(remote));
  std::vector<std::pair<std::string, Case>> runs;
  for (const auto& tc : cases) {
    runs.emplace_back("127.0.0.1", tc);
    runs.emplace_back("127.0.0.2", tc);
  }
  for (const auto& [ip, tc] : runs) {
    SCOPED_TRACE(tc.name + " on " + ip);
    int listener = ip == "127.0.0.1" ? port : remote;
    size_t before = access_->Records().size();
    Reply reply = Exchange(ip, listener, tc.request);
    ASSERT_EQ(reply.status, tc.status) << reply.head;
    EXPECT_FALSE(reply.head.starts_with("HTTP/1.1 100")) << "no interim answer before a refusal";
    EXPECT_TRUE(reply.Has("\r\nX-Frame-Options: DENY\r\n")) << reply.head;
    EXPECT_TRUE(reply.Has("\r\nCache-Control: no-store\r\n"));
    EXPECT_TRUE(reply.Has("\r\nContent-Type: application/json; charset=utf-8\r\n"));
    auto body = nlohmann::json::parse(reply.body);
    EXPECT_EQ(body["error"]["code"], "VALIDATION_ERROR");
    EXPECT_EQ(body["error"]["message"], "invalid request");
    EXPECT_EQ(body["error"]["detail"]["cause"], tc.cause);
    std::string id = body["error"]["request_id"];
    EXPECT_EQ(id.size(), 32u);
    EXPECT_TRUE(reply.Has("\r\nX-Request-ID: " + id + "\r\n"));
    auto records = access_->Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back()["status"], tc.status);
    EXPECT_EQ(records.back()["request_id"], id);
    EXPECT_EQ(records.back()["level"], "WARN");
  }
  // A body of exactly 1 MiB still reaches its route.
  std::string exact = "{\"x\":\"" + std::string(kMaxBodyBytes - 8, 'a') + "\"}";
  ASSERT_EQ(exact.size(), kMaxBodyBytes);
  Reply ok = Exchange("127.0.0.1", port,
                      "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                      "Content-Type: application/json\r\nContent-Length: " +
                          std::to_string(exact.size()) + "\r\n\r\n" + exact);
  EXPECT_NE(ok.status, 0);
  EXPECT_EQ(ok.body.find("invalid request body"), std::string::npos) << ok.body;
}

// While a hundred previews and applies wait on a provider that never
// answers, the cheap routes and login still answer; when their clients go
// away the waiting requests are cancelled.
TEST_F(ServingTest, CheapRoutesAnswerWhileRunsWaitAndGoneClientsCancelTheirRequests) {
  AddProviderRow("p1", "cloudflare");
  AddZoneRow("z1", "p1", "example.com");
  std::mutex mu;
  std::condition_variable cv;
  int stalled = 0;    // provider calls waiting now
  int cancelled = 0;  // provider calls that ended by cancellation
  auto fake = factory_->Fake("p1");
  fake->SetLatency(std::chrono::hours(1));
  fake->SetSleeper([&](const ctx::Context& c, timeutil::Duration) {
    {
      std::lock_guard lock(mu);
      ++stalled;
    }
    cv.notify_all();
    errs::Error err = c.SleepFor(std::chrono::hours(1));
    {
      std::lock_guard lock(mu);
      --stalled;
      if (err) ++cancelled;
    }
    cv.notify_all();
    return err;
  });
  int port = StartMain();

  constexpr int kWaiting = 100;
  std::vector<int> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    int fd = ConnectTo("127.0.0.1", port);
    ASSERT_GE(fd, 0);
    std::string path = i % 2 == 0 ? "/api/v1/reconcile/preview" : "/api/v1/reconcile/apply";
    ASSERT_TRUE(SendAll(fd, "POST " + path +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Content-Length: 2\r\n\r\n{}"));
    waiting.push_back(fd);
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return stalled > 0; }));
  }
  for (const char* path : {"/health/live", "/api/v1/version", "/api/v1/auth/status"}) {
    EXPECT_EQ(Exchange("127.0.0.1", port, Get(path)).status, 200) << path;
  }
  Reply login = Exchange("127.0.0.1", port,
                         "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                         "Content-Type: application/json\r\nContent-Length: 18\r\n\r\n"
                         R"({"password":"abc"})");
  EXPECT_NE(login.status, 0);
  {
    std::lock_guard lock(mu);
    EXPECT_GT(stalled, 0);  // all of that happened while the provider stalled
    EXPECT_EQ(cancelled, 0);
  }

  for (int fd : waiting) close(fd);
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs),
                            [&] { return stalled == 0 && cancelled > 0; }));
  }
  // Requests still on their way out call the sleeper, which uses this
  // test's locals: the server ends them before the locals go.
  main_->Close();
}

// A client that goes away while its request runs is logged once, at info
// level, as such: here a preview waits on a provider while its client
// resets the connection, so the preview ends with its cancelled context
// and its answer has nowhere to go. Nothing of it is an error.
TEST_F(ServingTest, AClientThatGoesAwayIsLoggedOnceAsSuch) {
  auto log = std::make_shared<LogRecords>();
  services_.logger = logging::Logger(std::make_shared<logging::JSONHandler>(log, logging::Level::kDebug));
  AddProviderRow("p1", "cloudflare");
  AddZoneRow("z1", "p1", "example.com");
  std::mutex mu;
  std::condition_variable cv;
  bool stalled = false;
  auto fake = factory_->Fake("p1");
  fake->SetLatency(std::chrono::hours(1));
  fake->SetSleeper([&](const ctx::Context& c, timeutil::Duration) {
    {
      std::lock_guard lock(mu);
      stalled = true;
    }
    cv.notify_all();
    return c.SleepFor(std::chrono::hours(1));
  });
  int port = StartMain();
  // An answer that reaches its client is not logged.
  ASSERT_EQ(Exchange("127.0.0.1", port, Get("/api/v1/version")).status, 200);

  int fd = ConnectTo("127.0.0.1", port);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(SendAll(fd, "POST /api/v1/reconcile/preview HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                          "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}"));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return stalled; }));
  }
  linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  close(fd);

  ASSERT_TRUE(log->WaitFor(kClientGoneMessage, std::chrono::milliseconds(kWaitMs)));
  auto gone = log->With(kClientGoneMessage);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0]["level"], "INFO");
  EXPECT_EQ(gone[0].value("path", ""), "/api/v1/reconcile/preview");
  std::string id = gone[0].value("request_id", "");
  EXPECT_EQ(id.size(), 32u);
  for (const auto& r : log->Records()) {
    EXPECT_NE(r.value("level", ""), "ERROR") << r.dump();
    EXPECT_NE(r.value("level", ""), "WARN") << r.dump();
  }
  bool same_request = false;
  for (const auto& r : access_->Records()) {
    if (r.value("request_id", "") != id) continue;
    same_request = true;
    EXPECT_EQ(r.value("msg", ""), "HTTP client went away");
    EXPECT_EQ(r.value("level", ""), "INFO");
  }
  EXPECT_TRUE(same_request) << "the access record names the preview's request";
  main_->Close();
}

// An answer that cannot be written is logged with its request's ID: as an
// error when the connection failed otherwise (here, a write that timed
// out), at info level as a client that went away when it closed or reset
// the connection, and as a request ended by the server's shutdown when the
// server closed the connection itself.
TEST_F(ServingTest, AnAnswerThatCannotBeWrittenIsLogged) {
  auto log = std::make_shared<LogRecords>();
  services_.logger = logging::Logger(std::make_shared<logging::JSONHandler>(log, logging::Level::kDebug));
  Request r;
  r.request_id = std::string(32, 'a');
  auto report = H().server().LogWriteFailure(r);
  ASSERT_TRUE(report);
  report(errs::New("write response: timeout"));
  report(errs::WrapWithMessage(httpserver::ErrClientGone(), "write response: broken pipe"));
  report(errs::WrapWithMessage(httpserver::ErrServerClosed(), "write response: closed"));
  auto records = log->Records();
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]["msg"], "write API response");
  EXPECT_EQ(records[0]["level"], "ERROR");
  EXPECT_EQ(records[0]["error"], "write response: timeout");
  EXPECT_EQ(records[0]["request_id"], r.request_id);
  EXPECT_EQ(records[1]["msg"], kClientGoneMessage);
  EXPECT_EQ(records[1]["level"], "INFO");
  EXPECT_EQ(records[1]["error"], "write response: broken pipe");
  EXPECT_EQ(records[1]["request_id"], r.request_id);
  EXPECT_EQ(records[2]["msg"], kServerClosedMessage);
  EXPECT_EQ(records[2]["level"], "INFO");
  EXPECT_EQ(records[2]["error"], "write response: closed");
  EXPECT_EQ(records[2]["request_id"], r.request_id);
}

// A route's failure is an error of the server only when the request was
// not ended from outside: with its client gone, or ended by its listener's
// shutdown, it is logged at debug level; a failure that the listener's
// cancellation caused is answered 503, the service going away.
TEST_F(ServingTest, FailuresOfEndedRequestsAreNotServerErrors) {
  struct Case {
    std::string name;
    bool client_gone;
    bool server_closed;
    errs::Error err;
    int status;
    std::string code;
    std::string level;
  };
  const errs::Error cancelled = errs::Wrap(ctx::Canceled(), "list zones");
  const std::vector<Case> cases = {
      {"internal", false, false, errs::New("disk failed"), 500, "INTERNAL_ERROR", "ERROR"},
      {"cancelled, nothing ended it", false, false, cancelled, 500, "INTERNAL_ERROR", "ERROR"},
      {"cancelled, client gone", true, false, cancelled, 500, "INTERNAL_ERROR", "DEBUG"},
      {"cancelled, server closed", false, true, cancelled, 503, "TEMPORARY_ERROR", "DEBUG"},
      {"internal, server closed", false, true, errs::New("disk failed"), 500, "INTERNAL_ERROR", "DEBUG"},
      {"validation, server closed", false, true,
       apperror::New(apperror::kValidation, errs::Wrap(ctx::Canceled(), "x")), 400, "VALIDATION_ERROR",
       "DEBUG"},
  };
  auto log = std::make_shared<LogRecords>();
  services_.logger = logging::Logger(std::make_shared<logging::JSONHandler>(log, logging::Level::kDebug));
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Request r;
    r.request_id = std::string(32, 'b');
    r.client_gone = std::make_shared<std::atomic<bool>>(tc.client_gone);
    r.server_closed = std::make_shared<std::atomic<bool>>(tc.server_closed);
    Response w;
    size_t before = log->Records().size();
    H().server().WriteApplicationError(r, w, tc.err);
    EXPECT_EQ(w.status, tc.status);
    auto body = nlohmann::json::parse(w.body);
    EXPECT_EQ(body["error"]["code"], tc.code);
    auto records = log->Records();
    ASSERT_EQ(records.size(), before + 1);
    EXPECT_EQ(records.back()["msg"], "API request failed");
    EXPECT_EQ(records.back()["level"], tc.level);
  }
}

// A request still running when its listener closes (the remote listener
// moved or turned off, the main listener shut down, remote serving stopped
// by the shell) is ended by the server: here the hub's catalogue, which the
// hub never answers. Its client gets the 503 of the cancelled exchange,
// with Connection: close, before the connection closes, and the request is
// logged once, at info level, as ended by the server's shutdown (in the
// access log too); nothing of it is an error.
TEST_F(ServingTest, ARequestEndedByItsListenersCloseIsAnsweredAndLoggedAsSuch) {
  auto log = std::make_shared<LogRecords>();
  services_.logger = logging::Logger(std::make_shared<logging::JSONHandler>(log, logging::Level::kDebug));
  std::mutex mu;
  std::condition_variable cv;
  int reached = 0;
  fakehttp::Server hub;
  ASSERT_TRUE(hub.Start());
  hub.Handle("GET", "/v1/catalog", [&](const fakehttp::Request&) {
    {
      std::lock_guard lock(mu);
      ++reached;
    }
    cv.notify_all();
    return fakehttp::Reply::JSON(200, "{}").WithDelay(std::chrono::hours(1));
  });
  const int a = FreeRemotePort();
  const int b = FreeRemotePort();
  ASSERT_NE(a, b);
  EnableRemote("127.0.0.2:" + std::to_string(a));
  const std::string catalog = "GET /api/v1/hub/catalog?endpoint=" + hub.URL() + " HTTP/1.1\r\n";
  auto remote_request = [&](int port) {
    std::string body = R"({"password":"secret1"})";
    Reply login = Exchange("127.0.0.2", port,
                           "POST /api/v1/auth/login HTTP/1.1\r\nHost: 127.0.0.2\r\nConnection: close\r\n"
                           "Content-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(login.status, 200) << login.body;
    size_t at = login.head.find("quorel_session=");
    std::string cookie = at == std::string::npos ? "" : login.head.substr(at, login.head.find(';', at) - at);
    return catalog + "Host: 127.0.0.2\r\nCookie: " + cookie + "\r\n\r\n";
  };

  struct Case {
    std::string name;
    std::function<int()> listener;            // the port the request goes to
    std::function<std::string(int)> request;  // the raw request to that port
    std::function<void()> close;
  };
  const std::vector<Case> cases = {
      {"remote listener moved", [&] { return a; }, remote_request,
       [&] {
         auto w = PutWebAccess({{"enabled", true}, {"listen_addr", "127.0.0.2:" + std::to_string(b)}});
         EXPECT_EQ(w.status, 200) << w.body;
       }},
      {"remote listener turned off", [&] { return b; }, remote_request,
       [&] {
         auto w = PutWebAccess({{"enabled", false}, {"listen_addr", "127.0.0.2:" + std::to_string(b)}});
         EXPECT_EQ(w.status, 200) << w.body;
       }},
      {"main listener shut down", [&] { return StartMain(); },
       [&](int) { return catalog + "Host: 127.0.0.1\r\n\r\n"; },
       [&] { EXPECT_FALSE(main_->Shutdown(std::chrono::seconds(2))); }},
      {"remote serving stopped by the shell",
       [&] {
         auto w = PutWebAccess({{"enabled", true}, {"listen_addr", "127.0.0.2:" + std::to_string(a)}});
         EXPECT_EQ(w.status, 200) << w.body;
         return a;
       },
       remote_request, [&] { StopRemoteWebServer(handler_); }},
  };
  int held = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    int port = tc.listener();
    std::string ip = tc.name.starts_with("main") ? "127.0.0.1" : "127.0.0.2";
    std::string request = tc.request(port);
    Reply reply;
    std::thread client([&] { reply = Exchange(ip, port, request); });
    ++held;
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return reached == held; }));
    }
    tc.close();
    client.join();
    EXPECT_EQ(reply.status, 503) << reply.head << reply.body;
    EXPECT_THAT(reply.body, testing::HasSubstr("TEMPORARY_ERROR"));
    EXPECT_TRUE(reply.Has("Connection: close\r\n")) << reply.head;
  }

  auto ended = log->With(kServerClosedMessage);
  EXPECT_EQ(ended.size(), cases.size());
  std::set<std::string> ids;
  for (const auto& r : ended) {
    EXPECT_EQ(r.value("level", ""), "INFO");
    EXPECT_EQ(r.value("path", ""), "/api/v1/hub/catalog");
    EXPECT_EQ(r.value("status", 0), 503);
    ids.insert(r.value("request_id", ""));
  }
  for (const auto& r : log->Records()) {
    EXPECT_NE(r.value("level", ""), "ERROR") << r.dump();
    EXPECT_NE(r.value("level", ""), "WARN") << r.dump();
  }
  int access = 0;
  for (const auto& r : access_->Records()) {
    if (!ids.contains(r.value("request_id", ""))) continue;
    ++access;
    EXPECT_EQ(r.value("msg", ""), "HTTP request ended by server shutdown");
    EXPECT_EQ(r.value("level", ""), "INFO");
  }
  EXPECT_EQ(access, static_cast<int>(cases.size()));
  hub.Stop();
}

// The remote listener moved between two addresses over and over while
// clients keep calling both.
TEST_F(ServingTest, RemoteListenerRestartsWhileRequestsRun) {
  int a = FreeRemotePort();
  int b = FreeRemotePort();
  ASSERT_NE(a, b);
  EnableRemote("127.0.0.2:" + std::to_string(a));
  std::atomic<bool> done{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int port : {a, b}) {
    clients.emplace_back([&, port] {
      while (!done) {
        Reply r = Exchange("127.0.0.2", port, Get("/health/live", "127.0.0.2"));
        if (r.status == 200) ++answered;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    int port = i % 2 == 0 ? b : a;
    auto w = PutWebAccess({{"enabled", true}, {"listen_addr", "127.0.0.2:" + std::to_string(port)}});
    ASSERT_EQ(w.status, 200) << w.body;
  }
  done = true;
  for (auto& t : clients) t.join();
  EXPECT_GT(answered.load(), 0);
  EXPECT_EQ(Exchange("127.0.0.2", a, Get("/health/live", "127.0.0.2")).status, 200);
}

// A client holding far more connections to the remote listener than it
// takes leaves the process with descriptors: the main listener answers.
TEST_F(ServingTest, FloodedRemoteListenerLeavesTheMainListenerAnswering) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_cur < 1024) GTEST_SKIP() << "descriptor limit below 1024";
  rlimit low = saved;
  low.rlim_cur = 1024;  // each listener takes a quarter: 256
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  auto s = httpserver::Server::Listen("127.0.0.2:0", [](Request&) { return Response{}; });
  ASSERT_TRUE(s);
  int remote_port = PortOf((*s)->Address());
  (*s)->Close();
  s->reset();
  EnableRemote("127.0.0.2:" + std::to_string(remote_port));
  int main_port = StartMain();

  std::vector<int> flood;
  for (int i = 0; i < 500; ++i) {
    int fd = ConnectTo("127.0.0.2", remote_port);
    if (fd < 0) break;
    flood.push_back(fd);
  }
  EXPECT_EQ(flood.size(), 500u);
  Reply live = Exchange("127.0.0.1", main_port, Get("/health/live"));
  EXPECT_EQ(live.status, 200);
  for (int fd : flood) close(fd);
  // Once the flood is gone the remote listener serves again.
  EXPECT_EQ(Exchange("127.0.0.2", remote_port, Get("/health/live", "127.0.0.2")).status, 200);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
}

}  // namespace api::servingtest
