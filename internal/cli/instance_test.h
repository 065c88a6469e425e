// A real backend on a loopback ephemeral port for the client's tests, with
// loopback fakes of everything outside (free-subdomain hub, Tailscale API,
// public-address echo servers, a Cloudflare-style DNS API), and a helper
// that runs one command line against it.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/tamrik/backend.h"
#include "internal/cli/cli.h"
#include "internal/config/config.h"
#include "internal/env/env.h"
#include "internal/httpserver/httpserver.h"
#include "internal/testing/fakehttp/fakehttp.h"
#include "internal/testing/fakehub/fakehub.h"

namespace cli::testing {

struct RunResult {
  bool ok = false;
  std::string out;
  std::string err;
  std::string error;  // the failure's text
};

// Runs one command line with env; failures are kept, not printed.
inline RunResult RunCommand(const std::vector<std::string>& args, const env::Env& env) {
  std::ostringstream out;
  std::ostringstream err;
  auto st = Run(ctx::Context::Background(), args, "v0.2.0", out, err, &env);
  RunResult r;
  r.ok = st.has_value();
  r.out = out.str();
  r.err = err.str();
  if (!st) r.error = st.error().Message();
  return r;
}

// A fresh temporary directory, removed at the end.
class TempDir {
 public:
  TempDir() {
    static std::atomic<int> seq{0};
    path_ = std::filesystem::temp_directory_path() /
            ("quorel_cli_" + std::to_string(getpid()) + "_" + std::to_string(seq++));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The device list of the fake Tailscale API.
inline nlohmann::json TailscaleDevice(const std::string& id, const std::string& name,
                                      const std::string& address) {
  return {{"id", id},
          {"name", name},
          {"addresses", {address}},
          {"connectedToControl", true},
          {"lastSeen", "2026-02-03T04:05:06Z"},
          {"tags", nlohmann::json::array()}};
}

// A composed backend serving on 127.0.0.1 with an ephemeral port; its
// runtime credentials file lies in <dir>/data.
class Instance {
 public:
  explicit Instance(std::map<std::string, std::string, std::less<>> vars = {})
      : backend_env_(std::move(vars)) {
    if (!hub_.Start() || !tailscale_.Start() || !wan4_.Start() || !wan6_.StartIPv6() ||
        !dns_.Start()) {
      ADD_FAILURE() << "start the loopback fakes";
      return;
    }
    backend_env_.Set("QUOREL_HUB_URL", hub_.URL());
    SetDevices({TailscaleDevice("dev-1", "laptop.example.ts.net", "100.64.0.1"),
                TailscaleDevice("dev-2", "server.example.ts.net", "100.64.0.2")});
    tailscale_.Handle("POST", "/api/v2/oauth/token",
                      fakehttp::Reply::JSON(200, R"({"access_token":"tok-1","expires_in":3600})"));
    wan4_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "203.0.113.7"));
    wan6_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "2001:db8::7"));
    auto prober = std::make_shared<source::wanip::ProberOptions>();
    prober->builtin_ipv4 = std::vector<std::string>{wan4_.URL() + "/ip"};
    prober->builtin_ipv6 = std::vector<std::string>{wan6_.URL() + "/ip"};

    db_path_ = (dir_.path() / "data" / "quorel.db").string();
    config::Config cfg = config::Defaults(dir_.path().string(), config::CurrentHost());
    cfg.database.path = db_path_;
    cfg.server.listen = "127.0.0.1:0";
    cfg.updates.enabled = false;
    cfg.log.file.enabled = false;
    tamrik::BackendOptions options;
    options.wan_prober = prober;
    options.tailscale_api_url = tailscale_.URL();
    options.provider_base_urls["cloudflare"] = dns_.URL() + "/client/v4";
    auto made = tamrik::StartRuntimeBackend(ctx::Context::Background(), backend_env_,
                                            logging::Logger(), logging::Logger(), cfg, options);
    if (!made) {
      ADD_FAILURE() << made.error().Message();
      return;
    }
    backend_ = std::move(*made);
    auto server = httpserver::Server::Listen("127.0.0.1:0", backend_->http_handler,
                                             backend_->server_options);
    if (!server) {
      ADD_FAILURE() << server.error().Message();
      return;
    }
    server_ = std::move(*server);
    backend_->PublishRuntimeCredentials(server_->Address());
    client_env_.Set("TAMRIK_DATABASE_PATH", db_path_);
  }
  ~Instance() { Stop(); }

  void Stop() {
    if (server_) (void)server_->Shutdown(std::chrono::seconds(5));
    server_.reset();
    if (backend_) (void)backend_->Stop();
    backend_.reset();
    hub_.Stop();
    tailscale_.Stop();
    wan4_.Stop();
    wan6_.Stop();
    dns_.Stop();
  }

  // The devices the fake Tailscale API lists for every tailnet name used
  // here ("-" and "example.com").
  void SetDevices(const std::vector<nlohmann::json>& devices) {
    auto body = nlohmann::json{{"devices", devices}}.dump();
    for (const char* tailnet : {"-", "example.com"}) {
      tailscale_.Handle("GET", std::string("/api/v2/tailnet/") + tailnet + "/devices",
                        fakehttp::Reply::JSON(200, body));
    }
  }

  bool ready() const { return server_ != nullptr; }
  std::string URL() const { return "http://" + server_->Address(); }
  const std::string& db_path() const { return db_path_; }
  std::filesystem::path credentials_path() const { return dir_.path() / "data" / "cli.json"; }
  // The client's environment: finds this instance through its file.
  env::MapEnv& env() { return client_env_; }
  tamrik::RuntimeBackend& backend() { return *backend_; }
  fakehub::Hub& hub() { return hub_; }
  fakehttp::Server& tailscale() { return tailscale_; }
  fakehttp::Server& wan4() { return wan4_; }
  // The Cloudflare-style DNS API behind provider type "cloudflare".
  fakehttp::Server& dns() { return dns_; }

  RunResult Cli(const std::vector<std::string>& args) { return RunCommand(args, client_env_); }

 private:
  TempDir dir_;
  fakehub::Hub hub_;
  fakehttp::Server tailscale_;
  fakehttp::Server wan4_;
  fakehttp::Server wan6_;
  fakehttp::Server dns_;
  std::string db_path_;
  env::MapEnv backend_env_;
  env::MapEnv client_env_;
  std::unique_ptr<tamrik::RuntimeBackend> backend_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace cli::testing
