#include "cmd/tamrik/app.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cmd/tamrik/backend.h"
#include "cmd/tamrik/desktop.h"
#include "internal/browser/browser.h"
#include "internal/cli/cli.h"
#include "internal/httpserver/httpserver.h"
#include "internal/service/service.h"
#include "internal/text/text.h"
#include "internal/timeutil/timeutil.h"

namespace tamrik {

errs::Result<std::vector<std::string>> ApplyWorkingDirectory(std::vector<std::string> args) {
  std::vector<std::string> rest;
  std::optional<std::string> dir;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--workdir") {
      if (i + 1 >= args.size()) return errs::Fail(errs::New("--workdir requires a directory"));
      dir = args[++i];
      continue;
    }
    if (args[i].starts_with("--workdir=")) {
      dir = args[i].substr(10);
      continue;
    }
    rest.push_back(args[i]);
  }
  if (dir && !text::TrimSpace(*dir).empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(*dir, ec);
    if (ec) {
      return errs::Fail(
          errs::Wrap(errs::New(ec.message()), "resolve service working directory"));
    }
    std::filesystem::current_path(abs, ec);
    if (ec) {
      return errs::Fail(errs::Newf("change to service working directory {}: {}",
                                   text::Quote(abs.string()), ec.message()));
    }
  }
  return rest;
}

bool ShouldRunDesktopGUI(const std::vector<std::string>& args, const env::Env* env,
                         const config::Config& cfg, bool runs_as_service) {
  if (runs_as_service || cfg.server.headless) return false;
  if (env != nullptr) {
    for (const char* name : {"QUOREL_HEADLESS", "ZORV_HEADLESS", "TAMRIK_HEADLESS"}) {
      auto v = env->Lookup(name);
      if (v && (text::AsciiToLower(*v) == "true" || *v == "1")) return false;
    }
  }
  for (const auto& a : args) {
    if (a == "--listen" || a == "-listen" || a.starts_with("--listen=") ||
        a.starts_with("-listen=")) {
      return false;
    }
  }
  return true;
}

std::string StartupBanner(std::string_view local_url) {
  std::string rule(59, '=');
  std::vector<std::string> lines = {rule,
                                    "",
                                    "  Quorel 已启动 | Quorel is running",
                                    "  访问地址 | Address: " + std::string(local_url),
                                    "",
                                    "  按 Ctrl+C 停止服务 | Press Ctrl+C to stop.",
                                    "",
                                    rule};
  return text::Join(lines, "\n") + "\n";
}

bool HasJSONFlag(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    std::string v = text::AsciiToLower(text::TrimSpace(a));
    if (v == "--json" || v == "-j") return true;
  }
  return false;
}

bool WantsConsole(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  return args[0] == "service" || cli::IsSubcommand(args);
}

void LogFailure(std::string_view message, const errs::Error& err) {
  auto handler = std::make_shared<logging::JSONHandler>(logging::StderrWriter(),
                                                        logging::Level::kDebug);
  logging::Logger(handler).Error(message, {logging::ErrorAttr(err)});
}

namespace detail_app {

errs::Status Serve(const ctx::Context& c, httpserver::Server& server) {
  errs::Error ended = server.Wait(c);
  if (!c.Err() || ended != c.Err()) {
    // The server stopped serving on its own.
    if (ended == httpserver::ErrServerClosed()) return {};
    return errs::Fail(errs::Wrap(ended, "serve HTTP"));
  }
  if (auto st = server.Shutdown(std::chrono::seconds(10)); !st) {
    return errs::Fail(errs::Wrap(st.error(), "gracefully shut down HTTP server"));
  }
  errs::Error after = server.Wait(ctx::Context::Background());
  if (after && after != httpserver::ErrServerClosed()) {
    return errs::Fail(errs::Wrap(after, "wait for HTTP server shutdown"));
  }
  return {};
}

}  // namespace detail_app

errs::Status Run(const ctx::Context& c, std::vector<std::string> args, const env::Env& env,
                 bool runs_as_service) {
  auto rest = ApplyWorkingDirectory(std::move(args));
  if (!rest) return errs::Fail(rest.error());
  auto cfg = config::Load(*rest, env);
  if (!cfg) return errs::Fail(errs::Wrap(cfg.error(), "load configuration"));
  auto logger = logging::New(cfg->log.level, cfg->log.format, cfg->log.file.enabled,
                             cfg->log.file.path, cfg->log.file.max_size_mb,
                             cfg->log.file.max_backups, cfg->log.file.max_age_days);
  if (!logger) return errs::Fail(errs::Wrap(logger.error(), "create logger"));
  auto access = logging::NewAccessLogger(cfg->log.level, cfg->log.file.enabled,
                                         cfg->log.access_file, cfg->log.file.max_size_mb,
                                         cfg->log.file.max_backups, cfg->log.file.max_age_days);
  if (!access) {
    (void)logging::Close(*logger);
    return errs::Fail(errs::Wrap(access.error(), "create access logger"));
  }

  errs::Error result;
  std::unique_ptr<RuntimeBackend> backend;
  [&] {
    if (ShouldRunDesktopGUI(*rest, &env, *cfg, runs_as_service)) {
      logger->Info("Quorel Desktop client starting");
      if (auto st = RunDesktop(c, env, *logger, *access, *cfg); !st) result = st.error();
      return;
    }
    auto made = StartRuntimeBackend(c, env, *logger, *access, *cfg);
    if (!made) {
      result = made.error();
      return;
    }
    backend = std::move(*made);
    auto server = httpserver::Server::Listen(cfg->server.listen, backend->http_handler,
                                             backend->server_options);
    if (!server) {
      result = errs::Wrap(server.error(), fmt::format("listen HTTP on {}", cfg->server.listen));
      return;
    }
    backend->PublishRuntimeCredentials((*server)->Address());
    auto local = browser::LocalURL(cfg->server.listen);
    if (!local) {
      (*server)->Close();
      result = errs::Wrap(local.error(), "derive local URL");
      return;
    }
    std::cerr << StartupBanner(*local) << std::flush;
    if (cfg->server.open_browser && !runs_as_service) {
      if (auto st = browser::Open(*local); !st) {
        logger->Warn("open browser failed; open the address manually",
                     {{"url", *local}, logging::ErrorAttr(st.error())});
      }
    }
    logger->Info("HTTP server starting", {{"listen", (*server)->Address()}});
    if (auto st = detail_app::Serve(c, **server); !st) result = st.error();
  }();

  errs::Error release;
  if (backend) {
    if (auto st = backend->Stop(); !st) release = st.error();
  }
  if (auto st = logging::Close(*access); !st && !release) {
    release = errs::Wrap(st.error(), "close access logger");
  }
  if (auto st = logging::Close(*logger); !st && !release) {
    release = errs::Wrap(st.error(), "close application logger");
  }
  if (result) return errs::Fail(result);
  if (release) return errs::Fail(release);
  return {};
}

int Main(std::vector<std::string> args, const env::Env& env, const ctx::Context& stop) {
  if (!args.empty() && args[0] == "service") {
    auto environment = service::SystemEnvironment(env, std::cout);
    auto st = service::RunCommand(ctx::Context::Background(), {args.begin() + 1, args.end()},
                                  environment);
    std::cout.flush();
    if (!st) {
      LogFailure("Quorel service command failed", st.error());
      return 1;
    }
    return 0;
  }
  if (cli::IsSubcommand(args)) {
    auto st = cli::Run(stop, args, kVersion, std::cout, std::cerr, &env);
    std::cout.flush();
    if (st) return 0;
    auto failure = cli::FormatFailure(args, st.error());
    (failure.to_stdout ? std::cout : std::cerr) << failure.text << std::flush;
    return 1;
  }
  if (service::StartedByServiceManager()) {
    service::Handler handler(
        [&](const ctx::Context& c) { return Run(c, args, env, /*runs_as_service=*/true); });
    if (auto st = service::RunDispatcher(service::kName, handler); !st) {
      LogFailure("Quorel Windows service stopped", st.error());
      return 1;
    }
    return 0;
  }
  if (auto st = Run(stop, std::move(args), env); !st) {
    LogFailure("Quorel stopped", st.error());
    return 1;
  }
  return 0;
}

}  // namespace tamrik
