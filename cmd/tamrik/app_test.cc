#include "cmd/tamrik/app.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/httpserver/httpserver.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tamrik {
namespace {

using namespace std::chrono_literals;

TEST(EntryTest, ServeEndsWhenTheServerStopsOnItsOwn) {
  auto quiet = [](httpserver::Request&) { return httpserver::Response{}; };
  auto broken = httpserver::Server::Listen("127.0.0.1:0", quiet);
  ASSERT_TRUE(broken);
  // The listening socket fails under the server while nothing stops it.
  ASSERT_EQ(::shutdown((*broken)->NativeListenerHandle(), SHUT_RDWR), 0);
  auto st = detail_app::Serve(ctx::Context::Background(), **broken);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message().rfind("serve HTTP: accept tcp " + (*broken)->Address(), 0), 0u)
      << st.error().Message();

  // The context ends first: a clean shutdown.
  auto served = httpserver::Server::Listen("127.0.0.1:0", quiet);
  ASSERT_TRUE(served);
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  EXPECT_TRUE(detail_app::Serve(c, **served));
}

TEST(EntryTest, HeadlessDecision) {
  config::Config cfg;
  env::MapEnv none;
  EXPECT_TRUE(ShouldRunDesktopGUI({}, &none, cfg, false));
  EXPECT_FALSE(ShouldRunDesktopGUI({}, &none, cfg, true));
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string, std::less<>> vars;
    bool desktop;
  };
  const Case cases[] = {
      {{"--listen=127.0.0.1:1"}, {}, false},
      {{"-listen"}, {}, false},
      {{"--listener"}, {}, true},
      {{}, {{"QUOREL_HEADLESS", " 1"}}, true},
      {{}, {{"ZORV_HEADLESS", "TRUE"}}, false},
      {{}, {{"QUOREL_HEADLESS", "no"}, {"TAMRIK_HEADLESS", "1"}}, false},
  };
  for (const auto& c : cases) {
    env::MapEnv e(c.vars);
    EXPECT_EQ(ShouldRunDesktopGUI(c.args, &e, cfg, false), c.desktop);
  }
  cfg.server.headless = true;
  EXPECT_FALSE(ShouldRunDesktopGUI({}, &none, cfg, false));
}

TEST(EntryTest, BannerFlagsAndWorkdir) {
  std::string banner = StartupBanner("http://127.0.0.1:8080");
  EXPECT_EQ(banner, std::string(59, '=') +
                        "\n\n  Quorel 已启动 | Quorel is running\n  访问地址 | Address: "
                        "http://127.0.0.1:8080\n\n  按 Ctrl+C 停止服务 | Press Ctrl+C to "
                        "stop.\n\n" +
                        std::string(59, '=') + "\n");
  EXPECT_TRUE(HasJSONFlag({"status", " --JSON "}));
  EXPECT_TRUE(HasJSONFlag({"-j"}));
  EXPECT_FALSE(HasJSONFlag({"--jsonx"}));
  EXPECT_EQ(ApplyWorkingDirectory({"a", "--workdir"}).error().Message(),
            "--workdir requires a directory");
  auto before = std::filesystem::current_path();
  auto rest = ApplyWorkingDirectory({"--workdir=", "x"});
  ASSERT_TRUE(rest);
  EXPECT_EQ(*rest, std::vector<std::string>{"x"});
  EXPECT_EQ(std::filesystem::current_path(), before);
}

TEST(EntryTest, ConsoleOnlyForServiceAndClientCommands) {
  struct Case {
    std::vector<std::string> args;
    bool wanted;
  };
  const Case cases[] = {
      {{}, false},
      {{"service"}, true},
      {{"service", "status"}, true},
      {{"Service", "status"}, false},
      {{"status"}, true},
      {{"--json", "network", "list"}, true},
      {{"--headless"}, false},
      {{"--minimized"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WantsConsole(c.args), c.wanted) << testing::PrintToString(c.args);
  }
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

// One GET over a raw socket; the status line, or empty when nothing answers.
std::string Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  std::string out;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
    std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    send(fd, req.data(), req.size(), MSG_NOSIGNAL);
    char buf[4096];
    ssize_t n;
    while ((n = recv(fd, buf, sizeof(buf), 0)) > 0) out.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return out;
}

TEST(EntryTest, HeadlessBinaryServesAndStopsOnSignal) {
  auto dir = std::filesystem::temp_directory_path() / ("quorel_e2e_" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "portable.lock").put('\n');
  int port = FreePort();
  std::string listen = "--listen=127.0.0.1:" + std::to_string(port);
  std::string workdir = "--workdir=" + dir.string();
  const char* argv[] = {QUOREL_BINARY, "--headless", listen.c_str(), workdir.c_str(), nullptr};
  // The hub at a closed loopback port and no update checks: nothing leaves
  // the machine.
  std::vector<std::string> vars = {"QUOREL_HUB_URL=http://127.0.0.1:9",
                                   "TAMRIK_UPDATE_CHECK_ENABLED=false"};
  for (char** e = environ; *e != nullptr; ++e) vars.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid;
  ASSERT_EQ(
      posix_spawn(&pid, QUOREL_BINARY, nullptr, nullptr, const_cast<char**>(argv), envp.data()),
      0);
  std::string ready;
  for (int i = 0; i < 400 && ready.find("200 OK") == std::string::npos; ++i) {
    std::this_thread::sleep_for(25ms);
    ready = Get(port, "/health/ready");
  }
  EXPECT_NE(ready.find("{\"status\":\"ok\"}"), std::string::npos) << ready;
  EXPECT_NE(Get(port, "/api/v1/version").find("v0.2.0"), std::string::npos);
  EXPECT_NE(Get(port, "/api/v1/audit").find("\"total\":"), std::string::npos);
  EXPECT_NE(Get(port, "/api/v1/health").find("next_dns_sync_at"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir / "config.yaml"));
  kill(pid, SIGTERM);
  int status = 0;
  for (int i = 0; i < 600; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(25ms);
  }
  ASSERT_TRUE(WIFEXITED(status)) << "still running";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_TRUE(Get(port, "/health/live").empty());  // nothing left listening
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tamrik
