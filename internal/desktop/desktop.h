// The desktop client: one window that shows the console, a tray icon, and
// the controller behind them. The controller works in one of two roles:
// "standalone" (the backend runs in this process; window requests go
// straight to its API handler, marked as the trusted desktop window) or
// "service_remote" (the installed service runs the backend; window
// requests are forwarded to its loopback address with the command-line
// token). It answers the start-up route itself and moves the backend
// between this process and the service when the start-up mode changes.
//
// The window itself is behind Shell: WebKitGTK on Linux, a headless fake
// in tests. The page reaches the controller through the bridge object
// "DesktopBridge" (GetVersion, SyncNow, SetLocale, OpenExternalURL).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpserver/httpserver.h"
#include "internal/logging/logging.h"
#include "internal/startup/startup.h"
#include "internal/tray/tray.h"
#include "internal/webui/webui.h"

namespace desktop {

inline constexpr std::string_view kRoleStandalone = "standalone";
inline constexpr std::string_view kRoleServiceRemote = "service_remote";
inline constexpr std::string_view kStartupPath = "/api/v1/system/startup";
inline constexpr std::string_view kSingleInstanceID = "quorel-desktop-single-instance-7c9e2b4a";
inline constexpr std::string_view kTitle = "Quorel Desktop";
inline constexpr std::string_view kDefaultServiceURL = "http://127.0.0.1:8080";
// The request ID of the controller's own error answers.
inline constexpr std::string_view kLocalRequestID = "desktop-local";

// --- The window shell ---

// The started window, as the start-up callback hands it over. Callable from
// any thread.
class Window {
 public:
  virtual ~Window() = default;
  // Unminimises, shows and raises the window.
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Ends the window's loop (Run returns).
  virtual void Quit() = 0;
  // Opens an address in the system browser.
  virtual void OpenURL(const std::string& url) = 0;
};

// A bridge call from the page: the method name and its arguments; the
// answer is a JSON value, or an error that the page sees as a failed call.
using BridgeFunc =
    std::function<errs::Result<nlohmann::json>(std::string_view method, const nlohmann::json& args)>;

struct WindowOptions {
  std::string title{kTitle};
  int width = 1200;
  int height = 800;
  int min_width = 900;
  int min_height = 620;
  bool start_hidden = false;
  std::string single_instance_id{kSingleInstanceID};
  // Red, green, blue (0-255) and alpha (0-1).
  uint8_t background_red = 248, background_green = 250, background_blue = 252;
  double background_alpha = 1;
  // The console files; every request they do not answer goes to fallback.
  const webui::FileTree* files = nullptr;
  httpserver::Handler fallback;
  // The window exists; called on the thread of the window's loop. The
  // handle stays valid until on_shutdown has returned.
  std::function<void(Window&)> on_startup;
  // The window's loop has ended: called once, after on_startup, on the
  // loop's thread, before the handle given to on_startup is freed.
  std::function<void()> on_shutdown;
  // The user asked to close the window: true refuses the close.
  std::function<bool()> on_before_close;
  // Another launch of the program was handed over to this one.
  std::function<void()> on_second_instance;
  BridgeFunc bridge;
  // The 256-pixel PNG application icon.
  std::string icon_png;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Takes the single-instance lock of the identifier, held until the shell
  // is destroyed. False: another process holds it and was asked to show
  // its window, and this process is to end without starting anything.
  // Fails with the context's error when c ends during a long step of it
  // (connecting to the display).
  virtual errs::Result<bool> Lock(const ctx::Context& c, std::string_view single_instance_id) = 0;
  // Runs the window until it is gone (taking the lock first when Lock was
  // not called). A second launch hands over to the first and returns at
  // once with success.
  virtual errs::Status Run(const WindowOptions& options) = 0;
};

// The window shell of this system: WebKitGTK where it was built, else one
// whose Run fails.
std::unique_ptr<Shell> NewSystemShell();

// Where the system's shell is built as a module beside the program: its
// file and its entry, which returns a new shell owned by the caller.
inline constexpr char kShellModuleFile[] = "quorel-window.so";
inline constexpr char kShellModuleEntry[] = "quorel_window_new_shell";
using ShellModuleEntry = Shell* (*)();

// --- What the controller takes from the rest of the program ---

// An in-process backend of the standalone role.
struct Backend {
  // The API's handler (the window's direct path).
  httpserver::Handler api;
  // The main listener's handler and settings; listen is the configured
  // address ("" when there is none).
  httpserver::Handler http;
  httpserver::Options server_options;
  std::string listen;
  // Called once the listener is bound with its address.
  std::function<void(std::string_view bound_address)> on_listening;
  // Stops the backend; a second call does nothing.
  std::function<errs::Status()> stop;
};

using StartBackendFunc =
    std::function<errs::Result<std::shared_ptr<Backend>>(const ctx::Context& app)>;

// The start-up modes of this system (the start-up service over its
// platform; fake in tests).
class Startup {
 public:
  virtual ~Startup() = default;
  virtual startup::Status Inspect(std::string_view role, std::string_view data_dir) = 0;
  // Whether start-up modes can be switched on this system.
  virtual bool Supported() = 0;
  virtual bool ServiceRunning() = 0;
  virtual errs::Status InstallAndStartService(const ctx::Context& c, std::string_view dir) = 0;
  virtual errs::Status UninstallService(const ctx::Context& c) = 0;
  virtual errs::Status EnableUserAutostart() = 0;
  virtual errs::Status DisableUserAutostart() = 0;
};

std::unique_ptr<Startup> NewSystemStartup();

struct Dependencies {
  // The process's stop context: parent of the backend and of sync requests.
  ctx::Context app = ctx::Context::Background();
  logging::Logger logger;
  std::string version;
  // The data directory (where "data/cli.json" of the service is found).
  std::string data_dir;
  // The service's loopback address ("http://127.0.0.1:8080").
  std::string service_url{kDefaultServiceURL};
  bool start_minimized = false;
  StartBackendFunc start_backend;
  std::shared_ptr<Startup> startup;
  // Outbound HTTP to the service (proxy, live check, remote sync).
  std::shared_ptr<httpclient::Transport> transport;
  // Starts the tray (tests pass one that shows nothing).
  std::function<std::unique_ptr<tray::Instance>(tray::Options)> start_tray;
  // Opens an address in the browser when there is no window.
  std::function<void(const std::string&)> open_browser;
  // The console files the window shows.
  std::shared_ptr<const webui::FileTree> files;
  std::string tray_icon_ico;
  std::string window_icon_png;
  // Limits of the live checks at start and after a switch.
  ctx::Duration ready_at_start = std::chrono::seconds(2);
  ctx::Duration ready_after_switch = std::chrono::seconds(6);
};

// The service's loopback address for a listen setting: loopback with the
// setting's port (8080 when it has none or cannot be read). Only ever a
// loopback address, whatever host the setting names.
std::string ServiceURLForListen(std::string_view listen);

// The trimmed token of "data/cli.json" below data_dir, else below the
// working directory; empty when neither holds one.
std::string LoadLocalCLIToken(std::string_view data_dir);

// Whether base + "/health/live" answers 200 within limit (800 ms per
// attempt, 250 ms between attempts).
bool WaitForServiceReady(const ctx::Context& c, const httpclient::Client& client,
                         std::string_view base, ctx::Duration limit);

// Whether the address may open in the system browser: an absolute http or
// https address with a host.
bool IsExternalURL(std::string_view url);

// The application icon as a PNG of the given size, and as an ICO file
// (16, 32 and 48-pixel 32-bit bitmaps and png256, the icon's 256-pixel PNG,
// which is slow to draw and which the window needs too).
std::string AppIconPNG(int size);
std::string AppIconICO(std::string_view png256);

// An error answer in the API's error body shape with the local request ID.
httpserver::Response ErrorResponse(int status, std::string_view code, std::string_view message);

class Controller {
 public:
  explicit Controller(Dependencies deps);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;
  ~Controller();

  // The whole desktop client: takes the shell's single-instance lock
  // (a second launch hands over and returns before anything starts), then
  // Start and RunWindow. A stop that came first ends it with the stop
  // context's error.
  errs::Status Run(Shell& shell);
  // Chooses the role: the running service when it answers its live check,
  // else a backend of its own (whose failure is returned).
  errs::Status Start();
  // Starts the tray, runs the window until it is gone (at once when the
  // stop context has ended), stops the tray and waits for its callbacks,
  // then stops the standalone backend.
  errs::Status RunWindow(Shell& shell);

  // Every window request the console files do not answer.
  httpserver::Response ServeHTTP(httpserver::Request& request);
  // A bridge call from the page.
  errs::Result<nlohmann::json> CallBridge(std::string_view method, const nlohmann::json& args);
  // The window asks to close: true refuses (hides) in the standalone role.
  bool BeforeClose();
  // An immediate synchronisation and run; the run result as JSON.
  errs::Result<nlohmann::json> SyncNow();
  // Switches the start-up mode.
  errs::Result<startup::Status> SwitchStartupMode(std::string_view mode);
  void SetLocale(std::string_view locale);
  void ShowMainWindow();
  // Tray quit: marks quitting and ends the window.
  void Quit();
  // Stops the standalone backend (also done by RunWindow and the destructor).
  void StopStandalone();

  std::string CurrentRole() const;
  std::string Locale() const;
  bool HasBackend() const;
  tray::Instance* Tray() const;
  const WindowOptions& window_options() const { return window_options_; }

 private:
  httpserver::Response HandleStartup(httpserver::Request& request);
  httpserver::Response Forward(httpserver::Request& request);
  errs::Status StartStandaloneLocked();
  void RefreshTrayLabels();
  void StartTray();
  void StopTray();
  // The window has started: true when a quit came first.
  bool AttachWindow(Window& window);
  // Forgets the window and ends its stop callback (waiting for a running
  // one); idempotent.
  void DetachWindow();

  Dependencies deps_;
  httpclient::Client client_;
  WindowOptions window_options_;

  // The tray's and the window's work (sync now): ends with the window.
  ctx::Context work_ = ctx::Context::Background();
  ctx::CancelFunc cancel_work_;

  // The registration that ends the window with the stop context.
  std::mutex stop_registration_mu_;
  uint64_t stop_registration_ = 0;

  mutable std::shared_mutex mu_;
  Window* window_ = nullptr;
  std::string role_{kRoleStandalone};
  std::string locale_ = "en";
  std::shared_ptr<Backend> backend_;
  std::unique_ptr<httpserver::Server> server_;

  std::unique_ptr<tray::Instance> tray_;  // set once the window has started

  std::mutex switch_mu_;
  std::atomic<bool> quitting_{false};
};

}  // namespace desktop
