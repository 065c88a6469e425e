// A real backend on a loopback ephemeral port for the client's tests, and
// a helper that runs one command line against it.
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

#include "cmd/tamrik/backend.h"
#include "internal/cli/cli.h"
#include "internal/config/config.h"
#include "internal/env/env.h"
#include "internal/httpserver/httpserver.h"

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

// A composed backend serving on 127.0.0.1 with an ephemeral port; its
// runtime credentials file lies in <dir>/data.
class Instance {
 public:
  explicit Instance(std::map<std::string, std::string, std::less<>> vars = {})
      : backend_env_(std::move(vars)) {
    db_path_ = (dir_.path() / "data" / "quorel.db").string();
    config::Config cfg = config::Defaults(dir_.path().string(), config::CurrentHost());
    cfg.database.path = db_path_;
    cfg.server.listen = "127.0.0.1:0";
    cfg.updates.enabled = false;
    cfg.log.file.enabled = false;
    auto made = tamrik::StartRuntimeBackend(ctx::Context::Background(), backend_env_,
                                            logging::Logger(), logging::Logger(), cfg);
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
  }

  bool ready() const { return server_ != nullptr; }
  std::string URL() const { return "http://" + server_->Address(); }
  const std::string& db_path() const { return db_path_; }
  std::filesystem::path credentials_path() const { return dir_.path() / "data" / "cli.json"; }
  // The client's environment: finds this instance through its file.
  env::MapEnv& env() { return client_env_; }
  tamrik::RuntimeBackend& backend() { return *backend_; }

  RunResult Cli(const std::vector<std::string>& args) { return RunCommand(args, client_env_); }

 private:
  TempDir dir_;
  std::string db_path_;
  env::MapEnv backend_env_;
  env::MapEnv client_env_;
  std::unique_ptr<tamrik::RuntimeBackend> backend_;
  std::unique_ptr<httpserver::Server> server_;
};

}  // namespace cli::testing
