// The Linux window shell: a GTK application window with a WebKitGTK view,
// built as the module the program opens in desktop mode (so a headless run
// never loads WebKitGTK).
// The console is served from memory through the custom scheme
// "quorel://quorel.localhost/"; what the files do not answer goes to the
// fallback handler on a task of its own. The page's DesktopBridge posts its
// calls to the script message handler "quorel" and gets the answers back
// through window.__quorelBridgeReply. One instance per user session: a
// second launch activates the first through the session bus and returns.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/desktop/desktop.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace desktop {

namespace {

// Has to match the scheme part of the two addresses below, or WebKit would not route them to
// HandleScheme.
constexpr const char* kScheme = "quorel";
// Has no trailing slash: HandleScheme cuts it off and keeps the path's leading slash, and
// DecidePolicy adds the slash itself.
constexpr const char* kOrigin = "quorel://quorel.localhost";
constexpr const char* kStartURL = "quorel://quorel.localhost/index.html";

// Defines window.DesktopBridge: every method posts {id, method, args} and
// returns a promise that the native side settles.
constexpr const char* kBridgeScript = R"JS(
(function () {
  if (window.DesktopBridge) return;
  var pending = new Map();
  var next = 1;
  function call(method, args) {
    return new Promise(function (resolve, reject) {
      var id = next++;
      pending.set(id, { resolve: resolve, reject: reject });
      window.webkit.messageHandlers.quorel.postMessage(
        JSON.stringify({ id: id, method: method, args: args }));
    });
  }
  window.__quorelBridgeReply = function (id, ok, value) {
    var p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    if (ok) p.resolve(value); else p.reject(new Error(String(value)));
  };
  var bridge = {};
  ['GetVersion', 'SyncNow', 'SetLocale', 'OpenExternalURL'].forEach(function (m) {
    bridge[m] = function () { return call(m, Array.prototype.slice.call(arguments)); };
  });
  window.DesktopBridge = Object.freeze(bridge);
})();
)JS";

// Matches on the lowercased suffix, so "LOGO.PNG" gives image/png. No suffix in the table is the
// end of another, so their order does not matter.
std::string ContentType(std::string_view name) {
  const std::string lower = text::AsciiToLower(name);
  struct Entry {
    std::string_view suffix;
    std::string_view type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& e : kTypes) {
    if (lower.ends_with(e.suffix)) return std::string(e.type);
  }
  return "application/octet-stream";
}

// Runs fn on the GTK thread.
void OnMain(std::function<void()> fn) {
  // The function moves to the heap because it may run after this call has returned; the destroy
  // callback deletes it once the source is done.
  auto* heap = new std::function<void()>(std::move(fn));
  // On the thread that owns the main context the function runs at once, inside this call; from a
  // task's thread it is queued for the loop.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the window's callbacks share; lives until Run has drained its
// pending work.
struct State final : Window, std::enable_shared_from_this<State> {
  // Borrowed from Run's argument, which stays valid because Run blocks until the work is drained.
  const WindowOptions* options = nullptr;
  // Borrowed from the shell, which holds the reference; cleared when Run ends.
  GtkApplication* app = nullptr;
  // Set to null by WindowDestroyed, so code that runs later has to check it first.
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  // Separates the first activation, which builds the window, from later ones, which report a
  // second launch.
  bool built = false;
  bool started = false;  // on_startup was called
  // A queued Show, Hide or Quit, or an owner of the shared pointer, can outlast Run; once this is
  // false those calls do nothing.
  std::atomic<bool> alive{true};

  // Cancelled when the window's loop ends; the parent of every fallback
  // request.
  ctx::Context context = ctx::Context::Background();
  ctx::CancelFunc cancel;

  struct Task {
    std::thread thread;
    // Shared with the thread, which sets it as its last step; a join after that waits only for the
    // thread to exit.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu;
  std::list<Task> tasks;
  // Tasks whose function has not returned yet. Run pumps the main loop until this is zero.
  std::atomic<int> running{0};

  // Runs fn on a task of its own; finished tasks are joined on the way.
  void Spawn(std::function<void()> fn) {
    // Counted before the thread exists, so Run cannot read zero while a task is about to start.
    running++;
    std::lock_guard lock(tasks_mu);
    // Without this sweep, finished threads would pile up in the list until Run ends.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->done->load()) {
        it->thread.join();
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks.push_back(Task{std::thread([this, done, fn = std::move(fn)] {
                           fn();
                           running--;
                           *done = true;
                         }),
                         done});
  }

  void Show() override {
    // The captured pointer keeps the State alive while the call waits in the queue.
    // shared_from_this needs a State owned by a shared_ptr, as Run makes it.
    OnMain([self = shared_from_this()] {
      State* s = self.get();
      if (!s->alive || s->window == nullptr) return;
      GtkWidget* window = s->window;
      gtk_window_deiconify(GTK_WINDOW(window));
      gtk_widget_show_all(window);
      // Switching keep-above on and off again asks for the window to be raised without leaving it
      // pinned over the others.
      gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
      gtk_window_set_keep_above(GTK_WINDOW(window), FALSE);
      gtk_window_present(GTK_WINDOW(window));
    });
  }
  void Hide() override {
    OnMain([self = shared_from_this()] {
      if (self->alive && self->window != nullptr) gtk_widget_hide(self->window);
    });
  }
  void Quit() override {
    OnMain([self = shared_from_this()] {
      if (!self->alive || self->app == nullptr) return;
      // Destroying the window runs WindowDestroyed, which quits too; the call below covers the
      // case where there is no window.
      if (self->window != nullptr) gtk_widget_destroy(self->window);
      g_application_quit(G_APPLICATION(self->app));
    });
  }
  void OpenURL(const std::string& url) override {
    // Captures only the address, so it needs neither the window nor the alive check.
    OnMain([url] { g_app_info_launch_default_for_uri(url.c_str(), nullptr, nullptr); });
  }
};

// Runs on the GTK thread: HandleScheme calls it directly for files and through OnMain for fallback
// answers. The body is copied into the GBytes, so the response may go away afterwards.
void Finish(WebKitURISchemeRequest* request, const httpserver::Response& response) {
  GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* r =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
  webkit_uri_scheme_response_set_status(r, static_cast<guint>(response.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  std::string content_type;
  for (const auto& [name, value] : response.headers) {
    // WebKit takes the content type by a call of its own, besides the header list. If the header
    // is repeated, the last value counts.
    if (text::AsciiEqualFold(name, "Content-Type")) content_type = value;
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  if (!content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(r, content_type.c_str());
  }
  // The response takes over the headers, which is why they are not released below.
  webkit_uri_scheme_response_set_http_headers(r, headers);
  webkit_uri_scheme_request_finish_with_response(request, r);
  g_object_unref(r);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string ReadBody(WebKitURISchemeRequest* request) {
  GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
  std::string out;
  if (body == nullptr) return out;
  char buffer[16384];
  while (true) {
    gssize n = g_input_stream_read(body, buffer, sizeof(buffer), nullptr, nullptr);
    // Zero is the end of the body and a negative count an error; either way the bytes read so far
    // are returned.
    if (n <= 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  g_object_unref(body);
  return out;
}

// Answers a page request in two stages: a GET or HEAD that names a bundled file is finished here
// on the GTK thread, and the rest is turned into an httpserver request for the fallback on a task.
void HandleScheme(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::string_view u(uri != nullptr ? uri : "");
  std::string target = "/";
  if (u.starts_with(kOrigin)) {
    target = std::string(u.substr(std::string_view(kOrigin).size()));
    if (target.empty()) target = "/";
  }
  if (auto hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  // Without a '?', find gives npos and substr keeps the whole target.
  std::string path = target.substr(0, target.find('?'));
  const char* method_raw = webkit_uri_scheme_request_get_http_method(request);
  const std::string method = method_raw != nullptr ? method_raw : "GET";

  // The console's own files.
  if (method == "GET" || method == "HEAD") {
    std::string name = path == "/" ? "index.html" : path.substr(1);
    if (state->options->files != nullptr) {
      if (const std::string_view* file = state->options->files->Find(name)) {
        httpserver::Response r;
        r.SetHeader("Content-Type", ContentType(name));
        r.SetHeader("Cache-Control", "no-cache");
        // HEAD gets the same headers with an empty body.
        if (method == "GET") r.body = std::string(*file);
        Finish(request, r);
        return;
      }
    }
  }

  httpserver::Request r;
  r.method = method;
  r.target = target;
  r.path = path;
  r.raw_query = target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  // The request comes from the view and not from a socket, so the host and the loopback address
  // are fixed values.
  r.host = "quorel.localhost";
  r.remote_addr = "127.0.0.1:0";
  r.remote_ip = "127.0.0.1";
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter iter;
    soup_message_headers_iter_init(&iter, headers);
    const char* name = nullptr;
    const char* value = nullptr;
    while (soup_message_headers_iter_next(&iter, &name, &value)) r.headers.emplace_back(name, value);
  }
  // Read before the task starts, because the request object is used on the GTK thread only.
  r.body = ReadBody(request);
  // Lets a fallback that watches its context stop early when Run cancels it; otherwise Run waits
  // for it to finish by itself.
  r.context = state->context;
  // This reference keeps the request alive until the answer is delivered; the OnMain callback
  // below drops it after Finish.
  g_object_ref(request);
  // A plain state pointer is enough here, since Run does not let go of the State before the
  // running count is zero.
  state->Spawn([state, request, r = std::move(r)]() mutable {
    httpserver::Response response = state->options->fallback
                                        ? state->options->fallback(r)
                                        : httpserver::Response{.status = 404};
    OnMain([request, response = std::move(response)] {
      Finish(request, response);
      g_object_unref(request);
    });
  });
}

// Takes one call from the page, runs the bridge on a task and settles the page's promise by
// evaluating a script. The id ties the answer to the promise, so answers may arrive in any order.
void HandleBridgeMessage(WebKitUserContentManager*, WebKitJavascriptResult* result,
                         gpointer data) {
  auto* state = static_cast<State*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  if (value == nullptr || !jsc_value_is_string(value)) return;
  gchar* raw = jsc_value_to_string(value);
  auto parsed = jsonx::Parse(raw != nullptr ? raw : "");
  g_free(raw);
  nlohmann::json message = parsed ? std::move(*parsed) : nlohmann::json();
  // A message without an integer id and a string method is dropped without a reply.
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_integer() ||
      !message.contains("method") || !message["method"].is_string()) {
    return;
  }
  const int64_t id = message["id"].get<int64_t>();
  const std::string method = message["method"].get<std::string>();
  nlohmann::json args = message.value("args", nlohmann::json::array());
  WebKitWebView* view = state->view;
  // Keeps the view object valid until the reply has been evaluated, even if the window is
  // destroyed meanwhile.
  g_object_ref(view);
  state->Spawn([state, view, id, method, args] {
    // Without a bridge the call still gets an answer, an error, so the page's promise is rejected
    // and does not hang.
    errs::Result<nlohmann::json> answer =
        state->options->bridge ? state->options->bridge(method, args)
                               : errs::Result<nlohmann::json>(errs::Fail(errs::New("no bridge")));
    const bool ok = answer.has_value();
    const nlohmann::json payload = ok ? *answer : nlohmann::json(answer.error().Message());
    // Id 7 with the result "abc" gives window.__quorelBridgeReply(7, true, "abc"); on failure the
    // value is the error message as a JSON string. Non-ASCII text is written as escapes, and
    // invalid UTF-8 is replaced where dump would otherwise throw.
    const std::string script =
        fmt::format("window.__quorelBridgeReply({}, {}, {});", id, ok ? "true" : "false",
                    payload.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
    OnMain([view, script] {
      webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                          nullptr, nullptr);
      g_object_unref(view);
    });
  });
}

// Navigation stays within the console's origin; http and https addresses
// elsewhere open in the system browser.
gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision,
                      WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    // FALSE leaves other decisions, such as those on responses, to WebKit's default.
    return FALSE;
  }
  auto* state = static_cast<State*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string_view u(uri != nullptr ? uri : "");
  const bool own = u == kOrigin || u.starts_with(std::string(kOrigin) + "/");
  if (own && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  // Reached by foreign addresses and by own ones that ask for a new window; the latter are dropped
  // and not opened elsewhere.
  webkit_policy_decision_ignore(decision);
  if (!own && IsExternalURL(u)) state->OpenURL(std::string(u));
  // TRUE tells WebKit that the decision has been made here.
  return TRUE;
}

gboolean DeleteEvent(GtkWidget*, GdkEvent*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // TRUE keeps the window, for instance when the callback has hidden it; FALSE lets GTK destroy
  // it, which leads to WindowDestroyed and ends the loop.
  if (state->options->on_before_close && state->options->on_before_close()) return TRUE;
  return FALSE;
}

void WindowDestroyed(GtkWidget*, gpointer data) {
  auto* state = static_cast<State*>(data);
  // Cleared first, so that later Show, Hide and Quit calls and the cleanup in Run do not touch a
  // destroyed widget.
  state->window = nullptr;
  // Needed because the hold taken in Activate would keep the application running without a window.
  if (state->app != nullptr) g_application_quit(G_APPLICATION(state->app));
}

void SetIcon(GtkWindow* window, const std::string& png) {
  if (png.empty()) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The pixbuf belongs to the loader and the window takes its own reference, so the loader can
    // be released below.
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_icon(window, pixbuf);
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

// Called once, from the first activation. The scheme, the message handler and the script are in
// place before the page is loaded, since its first request and first script depend on them. The
// callbacks get the bare state pointer, which Run keeps valid.
void Build(State* state) {
  const WindowOptions& o = *state->options;
  WebKitWebContext* context = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(context, kScheme, HandleScheme, state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Makes WebKit treat the scheme as a secure origin, as it does https; features limited to secure
  // contexts depend on it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name must equal the one in kBridgeScript's messageHandlers call and in the signal name
  // below, or calls from the page would not arrive.
  webkit_user_content_manager_register_script_message_handler(content, "quorel");
  g_signal_connect(content, "script-message-received::quorel", G_CALLBACK(HandleBridgeMessage),
                   state);
  // Injected at document start, so window.DesktopBridge exists before the page's own scripts run;
  // subframes do not get it.
  WebKitUserScript* script = webkit_user_script_new(
      kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  state->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
  // The view holds its own references to the context and the content manager.
  g_object_unref(context);
  g_object_unref(content);
  // GdkRGBA wants channels from 0 to 1, so 255 becomes 1.0; the alpha is passed on unscaled.
  GdkRGBA background{o.background_red / 255.0, o.background_green / 255.0,
                     o.background_blue / 255.0, o.background_alpha};
  webkit_web_view_set_background_color(state->view, &background);
  g_signal_connect(state->view, "decide-policy", G_CALLBACK(DecidePolicy), state);

  state->window = gtk_application_window_new(state->app);
  GtkWindow* window = GTK_WINDOW(state->window);
  gtk_window_set_title(window, o.title.c_str());
  gtk_window_set_default_size(window, o.width, o.height);
  GdkGeometry hints{};
  hints.min_width = o.min_width;
  hints.min_height = o.min_height;
  gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  g_set_application_name(o.title.c_str());
  SetIcon(window, o.icon_png);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state->view));
  g_signal_connect(window, "delete-event", G_CALLBACK(DeleteEvent), state);
  g_signal_connect(window, "destroy", G_CALLBACK(WindowDestroyed), state);
  // The page loads even if the window starts hidden, so a later Show finds it under way or ready.
  webkit_web_view_load_uri(state->view, kStartURL);
  gtk_widget_show(GTK_WIDGET(state->view));
  if (!o.start_hidden) gtk_widget_show_all(state->window);
  // Set before the callback, so Run calls on_shutdown for a window whose on_startup was due.
  state->started = true;
  // Hands out the State as a Window; the receiver has to let go of it by on_shutdown.
  if (o.on_startup) o.on_startup(*state);
}

void Activate(GApplication*, gpointer data) {
  auto* state = static_cast<State*>(data);
  if (!state->built) {
    // Set before Build, so an activation arriving during it cannot build a second window.
    state->built = true;
    // Kept alive while no window is shown (the window may start hidden).
    g_application_hold(G_APPLICATION(state->app));
    Build(state);
    return;
  }
  // Reached when another launch has activated this process through the session bus.
  if (state->options->on_second_instance) state->options->on_second_instance();
}

// Makes a valid application id from free text: "my app" gives "io.quorel.my_app".
std::string ApplicationID(std::string_view id) {
  std::string out = "io.quorel.";
  for (char ch : id) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
    out += ok ? ch : '_';
  }
  // The prefix is 10 characters long, and the part after it may be neither empty nor start with a
  // digit: "" gives "io.quorel.q" and "7z" gives "io.quorel.q7z". The size test comes first, so
  // out[10] is read only if it exists.
  if (out.size() == 10 || (out[10] >= '0' && out[10] <= '9')) out.insert(10, "q");
  return out;
}

// Holds the registered application between Lock and Run. Run calls Lock itself, so a caller may
// take the lock early or leave it to Run.
class WebKitShell final : public Shell {
 public:
  WebKitShell() = default;
  WebKitShell(const WebKitShell&) = delete;
  WebKitShell& operator=(const WebKitShell&) = delete;
  // Releasing the application gives up its name on the session bus.
  ~WebKitShell() override {
    if (app_ != nullptr) g_object_unref(app_);
  }

  // The lock is the application's name on the session bus: registering
  // finds out whether another process owns it, and that one is asked to
  // show its window. Without a session bus every start is the first.
  errs::Result<bool> Lock(const ctx::Context& c, std::string_view single_instance_id) override {
    // A repeated call returns the first outcome and ignores the id it is given; this is how Run
    // can call Lock again.
    if (app_ != nullptr) return !remote_;
    // The check variant reports a missing display, where gtk_init would end the process.
    if (!gtk_init_check(nullptr, nullptr)) {
      return errs::Fail(errs::New(
          "open the desktop window: no display (start with --headless to serve without one)"));
    }
    // Connecting takes seconds on a busy machine; a stop that came
    // meanwhile ends the start before the application registers.
    if (errs::Error stopped = c.Err()) {
      return errs::Fail(errs::Wrap(stopped, "connect to the display"));
    }
    const std::string id = ApplicationID(single_instance_id);
    GtkApplication* app = gtk_application_new(id.c_str(), static_cast<GApplicationFlags>(0));
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
      std::string message = error != nullptr ? error->message : "unknown error";
      g_clear_error(&error);
      g_object_unref(app);
      return errs::Fail(errs::Newf("register the desktop application: {}", message));
    }
    // Stored only after registration succeeded, so a failed Lock can be tried again.
    app_ = app;
    remote_ = g_application_get_is_remote(G_APPLICATION(app_));
    if (!remote_) return true;
    g_application_activate(G_APPLICATION(app_));
    if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app_))) {
      // Activation only queues a message, and this process may exit right after; flushing sends it
      // before that.
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    return false;
  }

  errs::Status Run(const WindowOptions& options) override {
    auto first = Lock(ctx::Context::Background(), options.single_instance_id);
    if (!first) return errs::Fail(first.error());
    // A second launch counts as success: Lock has already activated the first instance.
    if (!*first) return {};
    // On the heap under a shared_ptr because Show, Hide and Quit call shared_from_this.
    auto holder = std::make_shared<State>();
    State& state = *holder;
    state.options = &options;
    std::tie(state.context, state.cancel) = ctx::WithCancel(ctx::Context::Background());
    state.app = app_;
    // Connected before the loop runs, since the first activation comes from g_application_run and
    // builds the window.
    const gulong activate = g_signal_connect(app_, "activate", G_CALLBACK(Activate), &state);
    g_application_run(G_APPLICATION(app_), 0, nullptr);
    // The application outlives this call but the State need not, so the handler must not keep
    // pointing at it.
    g_signal_handler_disconnect(app_, activate);

    // The window's owner lets go of it before it goes away.
    if (state.started && options.on_shutdown) options.on_shutdown();
    // Comes before the wait below, so that fallback requests watching the context can end it
    // sooner.
    state.cancel();
    // The loop can end with the window still there; destroying it runs WindowDestroyed, which
    // clears the pointer.
    if (state.window != nullptr) gtk_widget_destroy(state.window);
    // Let the tasks of window requests and bridge calls finish; their
    // answers go nowhere now.
    while (state.running.load() > 0) {
      // Keeps delivering what tasks send through OnMain while they finish; the short sleep avoids
      // a busy loop.
      g_main_context_iteration(nullptr, FALSE);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
      std::lock_guard lock(state.tasks_mu);
      // Each task's function has returned by now, so these joins are brief; a std::thread
      // destroyed unjoined would end the process.
      for (auto& t : state.tasks) t.thread.join();
      state.tasks.clear();
    }
    // Set before the last pump: window calls still queued become no-ops, while queued answers run
    // and release their request or view.
    state.alive = false;
    while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
    state.app = nullptr;
    return {};
  }

 private:
  // Null until Lock has registered; the destructor drops this reference.
  GtkApplication* app_ = nullptr;
  // True if another process owns the name; meaningful only once app_ is set.
  bool remote_ = false;
};

}  // namespace

}  // namespace desktop

// The module's entry: a new shell, owned by the caller.
extern "C" __attribute__((visibility("default"))) desktop::Shell* quorel_window_new_shell() {
  // Construction touches neither the display nor the bus; both wait for Lock or Run.
  return new desktop::WebKitShell();
}
