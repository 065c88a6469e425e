#include "cmd/tamrik/desktop.h"

#include <filesystem>

#include "cmd/tamrik/backend.h"
#include "cmd/tamrik/version.h"
#include "internal/browser/browser.h"
#include "internal/desktop/desktop.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/webui/webui.h"

namespace tamrik {

namespace {

std::string DesktopDataDir(const env::Env& env, const config::Config& cfg) {
  std::string dir;
  if (!cfg.config_path.empty()) dir = std::filesystem::path(cfg.config_path).parent_path().string();
  if (dir.empty() || dir == ".") dir = config::ResolveDefaultDataDir(env);
  return dir;
}

}  // namespace

errs::Status RunDesktop(const ctx::Context& c, const env::Env& env, logging::Logger logger,
                        logging::Logger access_logger, const config::Config& cfg) {
  // A stop that came first ends the start before the window is prepared.
  if (errs::Error stopped = c.Err()) return errs::Fail(stopped);
  auto files = webui::FileTree::New(webui::EmbeddedFiles());
  if (!files) return errs::Fail(errs::Wrap(files.error(), "load console files"));
  auto transport = httpclient::NewCurlTransport();
  if (!transport) return errs::Fail(errs::Wrap(transport.error(), "create HTTP client"));

  desktop::Dependencies deps;
  deps.app = c;
  deps.logger = logger;
  deps.version = std::string(kVersion);
  deps.data_dir = DesktopDataDir(env, cfg);
  deps.service_url = desktop::ServiceURLForListen(cfg.server.listen);
  deps.start_minimized = cfg.server.minimized;
  deps.startup = desktop::NewSystemStartup();
  deps.transport = *transport;
  deps.window_icon_png = desktop::AppIconPNG(256);
  deps.tray_icon_ico = desktop::AppIconICO(deps.window_icon_png);
  deps.files = std::make_shared<const webui::FileTree>(std::move(*files));
  deps.open_browser = [](const std::string& url) { (void)browser::Open(url); };
  deps.start_backend = [&env, logger, access_logger,
                        cfg](const ctx::Context& app) -> errs::Result<std::shared_ptr<desktop::Backend>> {
    auto made = StartRuntimeBackend(app, env, logger, access_logger, cfg);
    if (!made) return errs::Fail(made.error());
    std::shared_ptr<RuntimeBackend> runtime(std::move(*made));
    auto b = std::make_shared<desktop::Backend>();
    b->api = runtime->api_handler->AsHandler();
    b->http = runtime->http_handler;
    b->server_options = runtime->server_options;
    b->listen = cfg.server.listen;
    b->on_listening = [runtime](std::string_view bound) {
      runtime->PublishRuntimeCredentials(bound);
    };
    b->stop = [runtime] { return runtime->Stop(); };
    return b;
  };

  // The shell (and its single-instance lock) outlives the controller.
  // Loading it loads the window's libraries, which takes seconds on a busy
  // machine: a stop that came meanwhile ends the start right after.
  logger.Info("loading the desktop window");
  auto shell = desktop::NewSystemShell();
  if (errs::Error stopped = c.Err()) {
    return errs::Fail(errs::Wrap(stopped, "load the desktop window"));
  }
  desktop::Controller controller(std::move(deps));
  return controller.Run(*shell);
}

}  // namespace tamrik
