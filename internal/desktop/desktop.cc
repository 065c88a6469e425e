/*
 * Runs a desktop window over a sync engine that lives either in this process or in a separate
 * service, and can move between the two while the window is open. Run takes the single-instance
 * lock, Start chooses the role, and RunWindow wires the window's callbacks, blocks until the
 * window ends and then tears down tray, server and backend. The role, backend, window and tray
 * pointers are shared state under mu_. Page requests and sync calls copy role and backend under
 * that lock and do their work after releasing it. SwitchStartupMode replaces the engine under its
 * own mutex, so two switches cannot interleave.
 */
#include "internal/desktop/desktop.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/response/response.h"
#include "internal/api/webaccess.h"
#include "internal/jsonx/jsonx.h"
#include "internal/service/service.h"
#include "internal/text/text.h"

namespace desktop {

namespace {

constexpr std::string_view kApplyPath = "/api/v1/reconcile/apply";
// Both branches of SyncNow send this same body, so a sync asks for the same work in either role.
constexpr std::string_view kApplyBody = R"({"sync_sources":true})";
// Forward drops this header from the page's request and sets it from the token file, so the page
// cannot choose its value.
constexpr std::string_view kTokenHeader = "X-Quorel-CLI-Token";

// Forward applies this to both directions. Content-Length and Host are end-to-end headers but are
// listed too: Forward sets Host itself, and the length belongs to whichever side writes the
// message.
bool HopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Proxy-Connection", "TE", "Trailer",
                             "Transfer-Encoding", "Upgrade", "Content-Length", "Host"}) {
    if (text::AsciiEqualFold(name, h)) return true;
  }
  return false;
}

// Strips every trailing slash so that a path beginning with a slash can be appended without
// doubling it. A base made only of slashes becomes empty.
std::string TrimSlash(std::string_view base) {
  std::string out(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

// A missing file, bad JSON, a non-string token and a blank token all give nullopt, which lets
// LoadLocalCLIToken go on to its next place.
std::optional<std::string> ReadToken(const std::filesystem::path& file) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream s;
  s << f.rdbuf();
  auto parsed = jsonx::Parse(s.str());
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  auto it = doc.find("token");
  if (it == doc.end() || !it->is_string()) return std::nullopt;
  // Trimmed before the empty test, so a token of blanks counts as none and a trailing newline does
  // not reach a header value.
  std::string token(text::TrimSpace(it->get<std::string>()));
  if (token.empty()) return std::nullopt;
  return token;
}

// The run result of an apply answer, or the failure its error body names.
errs::Result<nlohmann::json> ApplyResult(int status, const std::string& body) {
  auto parsed = jsonx::Parse(body);
  // A body that is not JSON becomes a discarded value, for which is_object is false. A failed
  // status with such a body therefore still gets the plain status message below.
  nlohmann::json doc = parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
  if (status < 200 || status > 299) {
    if (doc.is_object() && doc.contains("error") && doc["error"].is_object()) {
      const auto& e = doc["error"];
      const std::string code = e.value("code", "");
      const std::string message = e.value("message", "");
      // Only the message is required. Code BUSY with message "try later" gives "BUSY: try later",
      // the message without a code stands alone, and a code without a message falls through to the
      // status text.
      if (!message.empty()) {
        return errs::Fail(code.empty() ? errs::New(message) : errs::Newf("{}: {}", code, message));
      }
    }
    return errs::Fail(errs::Newf("sync request failed with status {}", status));
  }
  if (doc.is_discarded() || !doc.is_object()) {
    return errs::Fail(errs::New("decode sync result: not a JSON object"));
  }
  return doc;
}

// ordered_json keeps the keys in the order startup::to_json adds them, where plain json would sort
// them.
httpserver::Response JSONResponse(int status, const startup::Status& s) {
  nlohmann::ordered_json j;
  startup::to_json(j, s);
  httpserver::Response r;
  api::response::WriteJSON(r, status, j);
  return r;
}

// Binds the Startup interface to the real platform object, which it owns. Controller sees only the
// interface, so another implementation can take its place.
class SystemStartup final : public Startup {
 public:
  SystemStartup() : platform_(startup::NewSystemPlatform()) {}
  startup::Status Inspect(std::string_view role, std::string_view dir) override {
    return startup::Inspect(*platform_, role, dir);
  }
  bool Supported() override { return platform_->Supported(); }
  bool ServiceRunning() override {
    if (platform_->Supported()) return startup::IsServiceRunning(*platform_);
#ifndef _WIN32
    // Where start-up modes cannot be switched, the service may still run
    // under systemd.
    auto manager = service::ConnectSystemd(service::SystemdOptions{});
    if (!manager) return false;
    auto svc = (*manager)->Open(service::kName);
    if (!svc) return false;
    auto state = (*svc)->QueryState();
    // A service that is still starting counts as running, because Controller::Start polls its
    // health path before attaching. Failing to connect, open or query counts as not running.
    return state && (*state == service::kRunning || *state == service::kStartPending);
#else
    return false;
#endif
  }
  errs::Status InstallAndStartService(const ctx::Context& c, std::string_view dir) override {
    return startup::InstallAndStartService(c, *platform_, dir);
  }
  errs::Status UninstallService(const ctx::Context& c) override {
    return startup::UninstallService(c, *platform_);
  }
  errs::Status EnableUserAutostart() override {
    return startup::EnableUserAutostart(*platform_, "");
  }
  errs::Status DisableUserAutostart() override { return startup::DisableUserAutostart(*platform_); }

 private:
  std::unique_ptr<startup::Platform> platform_;
};

}  // namespace

std::unique_ptr<Startup> NewSystemStartup() { return std::make_unique<SystemStartup>(); }

std::string ServiceURLForListen(std::string_view listen) {
  std::string_view l = text::TrimSpace(listen);
  // The last colon is the separator, since an IPv6 host has colons of its own: "[::1]:9000" splits
  // at index 5 into "[::1]" and "9000".
  const size_t colon = l.rfind(':');
  std::string port = "8080";
  bool ipv6_loopback = false;
  if (colon != std::string_view::npos) {
    std::string_view host = l.substr(0, colon);
    std::string_view p = l.substr(colon + 1);
    // At most five digits keeps stoi within int. "99999" passes here but fails the range test
    // below, so 8080 stays in place.
    bool digits = !p.empty() && p.size() <= 5;
    for (char ch : p) digits = digits && ch >= '0' && ch <= '9';
    if (digits) {
      const int number = std::stoi(std::string(p));
      if (number > 0 && number < 65536) port = std::string(p);
    }
    ipv6_loopback = host == "[::1]";
  }
  return fmt::format("http://{}:{}", ipv6_loopback ? "[::1]" : "127.0.0.1", port);
}

// The first place with a usable token wins, the data directory before the working directory. An
// empty result means no token, and callers then leave the header out. The files are read on each
// call, so a changed token takes effect with the next request.
std::string LoadLocalCLIToken(std::string_view data_dir) {
  namespace fs = std::filesystem;
  std::vector<fs::path> places;
  if (!data_dir.empty()) places.push_back(fs::path(data_dir) / "data" / "cli.json");
  std::error_code ec;
  // The error_code form does not throw when the working directory cannot be determined; that place
  // is then skipped.
  auto cwd = fs::current_path(ec);
  if (!ec) places.push_back(cwd / "data" / "cli.json");
  for (const auto& p : places) {
    if (auto token = ReadToken(p)) return *token;
  }
  return "";
}

// Polls the health path until it answers 200, the limit passes or the context ends. Any other
// status or a failed request just leads to another attempt.
bool WaitForServiceReady(const ctx::Context& c, const httpclient::Client& client,
                         std::string_view base, ctx::Duration limit) {
  const auto until = ctx::Clock::now() + limit;
  const std::string url = TrimSlash(base) + "/health/live";
  while (true) {
    const auto now = ctx::Clock::now();
    if (now >= until) return false;
    // An attempt gets 800 ms or the time left, whichever is less. With a limit of 2 s and a
    // service that never replies, attempts run from 0 to 800 ms and from 1050 to 1850 ms; the next
    // check, at about 2100 ms, gives up.
    const auto attempt = std::min<ctx::Duration>(std::chrono::milliseconds(800), until - now);
    auto [ac, cancel] = ctx::WithTimeout(c, attempt);
    auto reply = client.Get(ac, url);
    cancel();
    if (reply && reply->status == 200) return true;
    // Without this pause a connection that is refused at once would turn the loop into a busy one.
    if (c.SleepFor(std::chrono::milliseconds(250))) return false;
  }
}

// Decides what OpenExternalURL may hand to the system: only http or https with "//" and a
// non-empty host.
bool IsExternalURL(std::string_view url) {
  std::string_view u = text::TrimSpace(url);
  const size_t colon = u.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = text::AsciiToLower(u.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = u.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first slash, question mark or hash; with none of them it is the
  // whole rest.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User information is cut through the last at sign, so "user@host:80" is judged as "host:80" and
  // "user@" is left with no host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  // Cutting the port turns ":443" into an empty host, which is refused. A bracketed host is kept
  // whole because its colons are not port separators.
  if (!host.starts_with('[')) host = host.substr(0, host.rfind(':'));
  if (host.empty() || host == "[]") return false;
  for (char ch : u) {
    // The cast keeps UTF-8 bytes above 0x7F from being negative where char is signed, which would
    // make them look like control characters.
    if (static_cast<unsigned char>(ch) < 0x20 || ch == ' ') return false;
  }
  return true;
}

httpserver::Response ErrorResponse(int status, std::string_view code, std::string_view message) {
  httpserver::Response r;
  api::response::WriteError(r, status, code, message, kLocalRequestID);
  return r;
}

// --- Controller ---

Controller::Controller(Dependencies deps)
    : deps_(std::move(deps)),
      client_(deps_.transport != nullptr
                  ? deps_.transport
                  : std::make_shared<httpclient::FuncTransport>(
                        [](const ctx::Context&, const httpclient::Request&)
                            -> errs::Result<httpclient::Response> {
                          // With no transport given, requests fail with this error instead of
                          // going through a null pointer. Forward then answers 502 and
                          // WaitForServiceReady runs to its limit.
                          return errs::Fail(errs::New("no transport"));
                        })) {
  // A child of the application context, so teardown can end a running sync while the application
  // context itself is still live.
  std::tie(work_, cancel_work_) = ctx::WithCancel(deps_.app);
}

// Covers a controller that was started but never ran its window. After RunWindow, DetachWindow and
// the two Stop calls find nothing left to do.
Controller::~Controller() {
  DetachWindow();
  cancel_work_();
  StopTray();
  StopStandalone();
}

std::string Controller::CurrentRole() const {
  std::shared_lock lock(mu_);
  return role_;
}

std::string Controller::Locale() const {
  std::shared_lock lock(mu_);
  return locale_;
}

bool Controller::HasBackend() const {
  std::shared_lock lock(mu_);
  return backend_ != nullptr;
}

errs::Status Controller::Run(Shell& shell) {
  auto first = shell.Lock(deps_.app, window_options_.single_instance_id);
  if (!first) return errs::Fail(first.error());
  // Another instance holds the lock. This is a normal end, so the result is success and no backend
  // is started.
  if (!*first) {
    deps_.logger.Info("handed over to the running desktop client");
    return {};
  }
  // A stop that came while the lock was taken ends the start here.
  if (errs::Error stopped = deps_.app.Err()) return errs::Fail(stopped);
  if (auto st = Start(); !st) return st;
  return RunWindow(shell);
}

// A service that runs but does not answer within ready_at_start is not attached to; the backend is
// started in this process instead.
errs::Status Controller::Start() {
  if (deps_.startup && deps_.startup->ServiceRunning() &&
      WaitForServiceReady(deps_.app, client_, deps_.service_url, deps_.ready_at_start)) {
    std::unique_lock lock(mu_);
    role_ = std::string(kRoleServiceRemote);
    lock.unlock();
    deps_.logger.Info("attached desktop UI to running Quorel Windows service",
                      {{"service_url", deps_.service_url}});
  } else {
    std::unique_lock lock(mu_);
    if (auto st = StartStandaloneLocked(); !st) return st;
  }
  std::unique_lock lock(mu_);
  // Must be set before RunWindow, because StartTray chooses its labels from it.
  locale_ = tray::DetectSystemLocale();
  return {};
}

// The caller must hold mu_ exclusively. When no backend can be made, role_ and backend_ keep their
// earlier values.
errs::Status Controller::StartStandaloneLocked() {
  if (!deps_.start_backend) return errs::Fail(errs::New("no backend to start"));
  auto made = deps_.start_backend(deps_.app);
  if (!made) return errs::Fail(made.error());
  backend_ = *made;
  role_ = std::string(kRoleStandalone);
  if (!backend_->listen.empty() && backend_->http) {
    auto server =
        httpserver::Server::Listen(backend_->listen, backend_->http, backend_->server_options);
    // Failing to listen does not fail the start: the window and tray call backend->api directly
    // and need no socket.
    if (server) {
      server_ = std::move(*server);
      // Called with mu_ held, so this callback must not enter a controller method that takes mu_.
      if (backend_->on_listening) backend_->on_listening(server_->Address());
      deps_.logger.Info("local loopback HTTP server started alongside desktop window",
                        {{"listen", server_->Address()}});
    }
  }
  return {};
}

// Both pointers are moved out under the lock and shut down outside it, so handlers that need mu_
// can still finish. From the move on, ServeHTTP finds no backend and answers 503 while the role is
// standalone.
void Controller::StopStandalone() {
  std::unique_ptr<httpserver::Server> server;
  std::shared_ptr<Backend> backend;
  {
    std::unique_lock lock(mu_);
    server = std::move(server_);
    backend = std::move(backend_);
  }
  // The server closes first, so that it brings no new requests to a backend that is stopping.
  if (server) server->Close();
  if (backend && backend->stop) (void)backend->stop();
}

// Returns whether a quit was already requested, in which case the caller must end the window. The
// pointer is borrowed and has to stay valid until DetachWindow.
bool Controller::AttachWindow(Window& window) {
  std::unique_lock lock(mu_);
  window_ = &window;
  // Read under the lock that Quit takes after setting it: either Quit
  // sees this window or this sees the quit.
  return quitting_.load();
}

void Controller::DetachWindow() {
  uint64_t registration = 0;
  {
    std::lock_guard lock(stop_registration_mu_);
    // Zero means no registration. Reading and clearing in one step lets on_shutdown and RunWindow
    // both call this while only one of them unregisters.
    registration = std::exchange(stop_registration_, 0);
  }
  // Waits for a stop callback that runs right now (it takes mu_).
  if (registration != 0) deps_.app.Unregister(registration);
  // Taken only after Unregister returns: holding mu_ during that wait would deadlock with a
  // callback blocked in Quit.
  std::unique_lock lock(mu_);
  window_ = nullptr;
}

void Controller::ShowMainWindow() {
  // Held across the call so that DetachWindow cannot clear the pointer until Show has returned.
  std::shared_lock lock(mu_);
  if (window_ != nullptr) window_->Show();
}

void Controller::Quit() {
  // Set before the window is asked to quit, so that BeforeClose lets this close through instead of
  // hiding the window.
  quitting_ = true;
  std::shared_lock lock(mu_);
  if (window_ != nullptr) window_->Quit();
}

// Returning true keeps the window from closing. In the standalone role it is hidden, since the
// engine lives in this process; in the service role the client may end while the service carries
// on.
bool Controller::BeforeClose() {
  if (quitting_) return false;
  std::shared_lock lock(mu_);
  if (role_ != kRoleStandalone) return false;
  if (window_ != nullptr) window_->Hide();
  return true;
}

void Controller::SetLocale(std::string_view locale) {
  {
    std::unique_lock lock(mu_);
    locale_ = tray::NormalizeLocale(locale);
  }
  // Called after the block above because it locks mu_ again, and a shared_mutex must not be locked
  // twice by one thread.
  RefreshTrayLabels();
}

// The labels depend on both locale and role, so this has to follow a change of either.
void Controller::RefreshTrayLabels() {
  std::string locale, role;
  tray::Instance* instance = nullptr;
  {
    std::shared_lock lock(mu_);
    locale = locale_;
    role = role_;
    instance = tray_.get();
  }
  if (instance == nullptr) return;
  const auto labels = tray::LabelsForLocale(locale, role == kRoleServiceRemote);
  instance->SetLabels(labels.show, labels.sync, labels.quit);
}

// The callbacks capture this, so StopTray must have finished before the controller goes away.
void Controller::StartTray() {
  const auto labels = tray::LabelsForLocale(Locale(), CurrentRole() == kRoleServiceRemote);
  tray::Options options{
      .tooltip = labels.tooltip,
      .show_label = labels.show,
      .sync_label = labels.sync,
      .quit_label = labels.quit,
      .icon_ico = std::vector<uint8_t>(deps_.tray_icon_ico.begin(), deps_.tray_icon_ico.end()),
      .on_show = [this] { ShowMainWindow(); },
      .on_sync_now = [this] { (void)SyncNow(); },
      .on_quit = [this] { Quit(); },
  };
  auto started =
      deps_.start_tray ? deps_.start_tray(std::move(options)) : tray::Start(std::move(options));
  if (started && started->HasIcon()) deps_.logger.Info("tray icon shown");
  // Locked only for the store: tray callbacks can fire as soon as the tray runs, and they need mu_
  // themselves.
  std::unique_lock lock(mu_);
  tray_ = std::move(started);
}

void Controller::StopTray() {
  std::unique_ptr<tray::Instance> instance;
  {
    std::unique_lock lock(mu_);
    // Moved out so that Close runs without mu_; the callbacks it waits for may be about to take
    // that lock.
    instance = std::move(tray_);
  }
  // Removes the icon and waits for the callbacks still running.
  if (instance) instance->Close();
}

// The pointer is borrowed and holds only until StopTray; it is null when there is no tray.
tray::Instance* Controller::Tray() const {
  std::shared_lock lock(mu_);
  return tray_.get();
}

errs::Status Controller::RunWindow(Shell& shell) {
  window_options_.start_hidden = deps_.start_minimized;
  window_options_.files = deps_.files.get();
  window_options_.icon_png = deps_.window_icon_png;
  window_options_.fallback = [this](httpserver::Request& r) { return ServeHTTP(r); };
  // The tray starts with the window, on the window's thread (GTK objects
  // live on the thread of the window's loop). A stop that came before the
  // window ends it at once.
  window_options_.on_startup = [this](Window& w) {
    if (AttachWindow(w)) {
      w.Quit();
      return;
    }
    StartTray();
  };
  window_options_.on_shutdown = [this] { DetachWindow(); };
  window_options_.on_before_close = [this] { return BeforeClose(); };
  window_options_.on_second_instance = [this] { ShowMainWindow(); };
  window_options_.bridge = [this](std::string_view method, const nlohmann::json& args) {
    return CallBridge(method, args);
  };

  // The end of the process's stop context ends the window; when it has
  // ended already, no window is opened.
  errs::Status result;
  {
    // Quit does not take this mutex, so a stop that fires during registration cannot block on it.
    std::lock_guard lock(stop_registration_mu_);
    stop_registration_ = deps_.app.OnCancel([this] { Quit(); });
  }
  if (!deps_.app.Err()) result = shell.Run(window_options_);
  // on_shutdown may have done this already. It is needed when no window was opened, to remove the
  // stop callback registered above.
  DetachWindow();
  // The tray's work ends and is waited for before the backend it uses.
  cancel_work_();
  StopTray();
  StopStandalone();
  return result;
}

httpserver::Response Controller::ServeHTTP(httpserver::Request& request) {
  // Handled here in either role and even without a backend, because a mode switch replaces the
  // engine that would otherwise answer.
  if (request.path == kStartupPath) return HandleStartup(request);
  std::string role;
  std::shared_ptr<Backend> backend;
  {
    std::shared_lock lock(mu_);
    role = role_;
    backend = backend_;
  }
  if (role == kRoleServiceRemote) return Forward(request);
  if (backend && backend->api) {
    // Marks the request as coming from the desktop window. Forwarded requests carry the token
    // header instead.
    api::WithTrustedDesktopContext(request);
    return backend->api(request);
  }
  // Reached while a switch has taken the backend away and the role has not yet changed.
  return ErrorResponse(503, "SERVICE_UNAVAILABLE", "本地同步引擎正在切换中，请稍候重试");
}

httpserver::Response Controller::Forward(httpserver::Request& request) {
  // Only a path of the service's own: anything else would name another
  // host once joined to the service's address.
  if (!request.target.starts_with('/') || request.target.starts_with("//")) {
    return ErrorResponse(400, "VALIDATION_ERROR", "invalid request");
  }
  httpclient::Request out;
  out.method = request.method;
  out.url = TrimSlash(deps_.service_url) + request.target;
  for (const auto& [name, value] : request.headers) {
    if (HopByHop(name) || text::AsciiEqualFold(name, kTokenHeader)) continue;
    out.headers.Add(name, value);
  }
  // The page's own host name, which the service's gate allows.
  out.headers.Set("Host", request.host.empty() ? std::string(api::kDesktopWebViewHost)
                                               : request.host);
  if (std::string token = LoadLocalCLIToken(deps_.data_dir); !token.empty()) {
    out.headers.Set(std::string(kTokenHeader), token);
  }
  out.body = request.body;
  auto reply = client_.Do(request.context, out);
  httpserver::Response r;
  if (!reply) {
    // An unreachable service gives a bare 502 without a body, whereas any status the service
    // itself returns is passed on unchanged.
    r.status = 502;
    return r;
  }
  r.status = reply->status;
  for (const auto& [name, value] : reply->headers) {
    // Appended rather than set, so repeated headers such as Set-Cookie stay separate entries.
    if (!HopByHop(name)) r.headers.emplace_back(name, value);
  }
  r.body = std::move(reply->body);
  return r;
}

httpserver::Response Controller::HandleStartup(httpserver::Request& request) {
  if (request.method == "GET") {
    startup::Status s;
    // Without a startup dependency the answer is still 200, with a default Status.
    if (deps_.startup) s = deps_.startup->Inspect(CurrentRole(), deps_.data_dir);
    return JSONResponse(200, s);
  }
  if (request.method != "PUT") {
    auto r = ErrorResponse(405, "METHOD_NOT_ALLOWED", "method not allowed");
    r.SetHeader("Allow", "GET, PUT");
    return r;
  }
  auto parsed = jsonx::Parse(request.body);
  // Unparsable input becomes JSON null, which is not an object and so fails the shape test.
  nlohmann::json body = parsed ? std::move(*parsed) : nlohmann::json();
  const bool shape_ok = body.is_object() && (!body.contains("mode") || body["mode"].is_string() ||
                                             body["mode"].is_null());
  if (!shape_ok) return ErrorResponse(400, "VALIDATION_ERROR", "请求参数格式无效");
  std::string mode_text;
  // A missing mode and a null mode both leave the text empty, and ParseMode decides what that
  // means.
  if (body.contains("mode") && body["mode"].is_string()) mode_text = body["mode"].get<std::string>();
  auto mode = startup::ParseMode(mode_text);
  if (!mode) return ErrorResponse(400, "VALIDATION_ERROR", mode.error().Message());
  auto status = SwitchStartupMode(*mode);
  if (!status) {
    // Declining the elevation prompt gets its own code and a 400, so the page can tell it from a
    // switch that failed, which is a 409.
    if (errs::Is(status.error(), startup::ErrElevationCancelled())) {
      return ErrorResponse(400, "ELEVATION_CANCELLED", status.error().Message());
    }
    return ErrorResponse(409, "STARTUP_SWITCH_FAILED", status.error().Message());
  }
  return JSONResponse(200, *status);
}

// switch_mu_ is held for the whole switch and is always taken before mu_. mu_ is held only for
// short steps, so requests get an answer during a slow installation.
errs::Result<startup::Status> Controller::SwitchStartupMode(std::string_view mode) {
  std::lock_guard switching(switch_mu_);
  if (!deps_.startup) return errs::Fail(errs::New("start-up modes are not available"));
  Startup& s = *deps_.startup;
  if (mode == startup::kModeService) {
    // Where the service cannot be installed the backend stays untouched.
    if (!s.Supported()) return errs::Fail(startup::ErrUnsupported());
    // Stopped before the installation so that this backend and the new service do not run side by
    // side.
    StopStandalone();
    if (auto st = s.InstallAndStartService(deps_.app, deps_.data_dir); !st) {
      // Brings the local backend back after a failed installation. The caller gets the
      // installation error even if this restart fails too.
      std::unique_lock lock(mu_);
      (void)StartStandaloneLocked();
      return errs::Fail(st.error());
    }
    (void)s.DisableUserAutostart();
    (void)WaitForServiceReady(deps_.app, client_, deps_.service_url, deps_.ready_after_switch);
    {
      // The role changes even when the wait above ran out, since the service is installed by now.
      // Until it can be reached, Forward answers 502.
      std::unique_lock lock(mu_);
      role_ = std::string(kRoleServiceRemote);
    }
    RefreshTrayLabels();
    deps_.logger.Info("switched desktop runtime to Windows service remote-control mode");
    return s.Inspect(kRoleServiceRemote, deps_.data_dir);
  }

  // The second test covers a service that runs although this process is standalone, as when it did
  // not answer in time at start. A failed removal returns before autostart or backend is touched.
  if (CurrentRole() == kRoleServiceRemote || s.ServiceRunning()) {
    if (auto st = s.UninstallService(deps_.app); !st) return errs::Fail(st.error());
  }
  // Kept for later rather than returned at once: with the service removed, the local backend has
  // to start first. If both fail, the start error is the one reported.
  errs::Error autostart_err;
  if (mode == startup::kModeUser) {
    if (auto st = s.EnableUserAutostart(); !st) autostart_err = st.error();
  } else {
    if (auto st = s.DisableUserAutostart(); !st) autostart_err = st.error();
  }
  errs::Error start_err;
  {
    std::unique_lock lock(mu_);
    // A backend that is already running is kept as it is; coming from the service role there is
    // none, and one is started.
    if (backend_) {
      role_ = std::string(kRoleStandalone);
    } else if (auto st = StartStandaloneLocked(); !st) {
      start_err = st.error();
    }
  }
  RefreshTrayLabels();
  if (start_err) {
    return errs::Fail(errs::Wrap(start_err, "卸载服务后启动本地同步引擎失败"));
  }
  if (autostart_err) return errs::Fail(autostart_err);
  deps_.logger.Info("updated desktop startup mode", {{"mode", std::string(mode)}});
  return s.Inspect(CurrentRole(), deps_.data_dir);
}

// Serves both the tray entry and the page's bridge. Either role ends in ApplyResult, so callers
// see the same result and error forms.
errs::Result<nlohmann::json> Controller::SyncNow() {
  std::string role;
  std::shared_ptr<Backend> backend;
  {
    std::shared_lock lock(mu_);
    role = role_;
    backend = backend_;
  }
  if (role == kRoleServiceRemote) {
    httpclient::Request out;
    out.method = "POST";
    out.url = TrimSlash(deps_.service_url) + std::string(kApplyPath);
    out.headers.Set("Content-Type", "application/json");
    if (std::string token = LoadLocalCLIToken(deps_.data_dir); !token.empty()) {
      out.headers.Set(std::string(kTokenHeader), token);
    }
    out.body = std::string(kApplyBody);
    // Derived from work_, so cancel_work_ can end the request early. Otherwise StopTray might wait
    // up to 30 seconds for a sync begun from the tray.
    auto [c, cancel] = ctx::WithTimeout(work_, std::chrono::seconds(30));
    auto reply = client_.Do(c, out);
    cancel();
    if (!reply) return errs::Fail(reply.error());
    return ApplyResult(reply->status, reply->body);
  }
  if (backend && backend->api) {
    httpserver::Request r;
    r.method = "POST";
    r.target = r.path = std::string(kApplyPath);
    r.host = std::string(api::kDesktopWebViewHost);
    // No socket is involved, so the loopback peer a real connection would show is filled in by
    // hand.
    r.remote_addr = "127.0.0.1:0";
    r.remote_ip = "127.0.0.1";
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::string(kApplyBody);
    r.context = work_;
    api::WithTrustedDesktopContext(r);
    auto reply = backend->api(r);
    return ApplyResult(reply.status, reply.body);
  }
  return errs::Fail(errs::New("sync engine is not ready"));
}

errs::Result<nlohmann::json> Controller::CallBridge(std::string_view method,
                                                    const nlohmann::json& args) {
  // Gives an empty string when the arguments are not an array, are empty or do not begin with a
  // string, so a malformed call does not throw here.
  auto first_text = [&]() -> std::string {
    if (args.is_array() && !args.empty() && args[0].is_string()) return args[0].get<std::string>();
    return "";
  };
  if (method == "GetVersion") return nlohmann::json(deps_.version);
  if (method == "SyncNow") return SyncNow();
  if (method == "SetLocale") {
    SetLocale(first_text());
    return nlohmann::json();
  }
  if (method == "OpenExternalURL") {
    const std::string url(text::TrimSpace(first_text()));
    // A refused URL gives the page the same null answer as an opened one.
    if (!IsExternalURL(url)) return nlohmann::json();
    // Keeps the window from being detached during OpenURL. With no window attached, open_browser
    // takes the URL if it is set.
    std::shared_lock lock(mu_);
    if (window_ != nullptr) {
      window_->OpenURL(url);
    } else if (deps_.open_browser) {
      deps_.open_browser(url);
    }
    return nlohmann::json();
  }
  return errs::Fail(errs::Newf("unknown bridge method {}", text::Quote(method)));
}

}  // namespace desktop
