// Web access: who may use the API, login sessions, the command-line token
// and the optional second listener for browsers on other machines.
//
// The main listener is meant for the local machine. Once an access password
// is set, callers that are not on loopback need a login session; with local
// protection on, loopback callers need one too (or the command-line token).
// The remote listener always needs a login session for the API. Requests of
// the desktop window skip every check.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/httpserver/httpserver.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/repository/ended_session_store.h"
#include "internal/timeutil/timeutil.h"

namespace database {
class DB;
}

namespace api {

class Handler;
class Router;

// Request markers. A marker counts only when its value is "true"; only the
// listeners and the desktop controller set them, never request content.
inline constexpr std::string_view kTrustedDesktopMarker = "desktop_trusted";
inline constexpr std::string_view kRemoteListenerMarker = "remote";

// The host name under which the desktop window's web view loads the console.
inline constexpr std::string_view kDesktopWebViewHost = "quorel.localhost";
// The reserved example domain that loopback callers may name as Host.
inline constexpr std::string_view kExampleHost = "example.com";

inline constexpr std::string_view kSessionCookieName = "quorel_session";
inline constexpr std::string_view kCLITokenHeader = "X-Quorel-CLI-Token";
inline constexpr std::string_view kLegacyCLITokenHeader = "X-ZORV-CLI-Token";
inline constexpr std::string_view kDefaultRemoteListen = "0.0.0.0:18080";
inline constexpr int64_t kSessionLifetimeSeconds = 604800;
inline constexpr int kBcryptCost = 10;
// bcrypt reads at most this many bytes of a password.
inline constexpr size_t kMaxPasswordBytes = 72;
inline constexpr size_t kMinPasswordBytes = 6;
// The login-failure table holds at most this many clients.
inline constexpr size_t kMaxLoginClients = 4096;

// Marks a request as coming from the desktop window.
void WithTrustedDesktopContext(httpserver::Request& r);
bool IsTrustedDesktopRequest(const httpserver::Request& r);
bool IsRemoteListenerRequest(const httpserver::Request& r);

// The stored configuration ("web_access_config" in application_metadata).
struct WebAccessConfig {
  bool enabled = false;
  std::string listen_addr = std::string(kDefaultRemoteListen);
  std::string password_hash;  // bcrypt; empty: no password
  bool protect_local = false;
  std::string session_key;  // 64 lower-case hex characters
  std::string cli_token;    // "quorel_cli_" + 48 lower-case hex characters
};

// Builds the HTTP handler of the remote listener.
using RemoteHandlerBuilder = std::function<httpserver::Handler()>;

struct WebAccessOptions {
  std::shared_ptr<const timeutil::Clock> clock;  // system clock when unset
  std::shared_ptr<ident::Random> random;         // secure source when unset
  // Server settings of the remote listener (timeouts, header limit); its
  // markers are replaced by the remote-listener marker.
  httpserver::Options server_options;
  // How many logged-out sessions are remembered at most; 0 picks 4096.
  size_t max_ended_sessions = 0;
  // For tests: runs in every check of a session token, with no lock held,
  // after the session key and password hash were read and before the
  // token is looked up among the ended sessions.
  std::function<void()> on_session_check;
};

class WebAccessManager {
 public:
  // Loads the stored configuration (or the defaults) and makes a missing
  // session key or command-line token; db may be null (memory only).
  static std::shared_ptr<WebAccessManager> New(std::shared_ptr<database::DB> db,
                                               logging::Logger logger,
                                               WebAccessOptions options = {});
  // Stops the remote listener and waits for background stops.
  ~WebAccessManager();
  WebAccessManager(const WebAccessManager&) = delete;
  WebAccessManager& operator=(const WebAccessManager&) = delete;

  // Keeps the main listen address and the remote handler builder, then
  // starts the remote listener when remote access is on and a password is
  // stored. A failed start is logged and kept as the last error.
  // Undoes a StopRemoteWebServer.
  void ConfigureRemoteWebServer(std::string_view primary_listen, RemoteHandlerBuilder builder);
  // The requests the remote listener answers inline and its answers to
  // refused requests (set by the API handler once it is built).
  void SetServing(std::function<bool(const httpserver::Request&)> run_inline,
                  httpserver::RefusalHandler refuse);
  std::string LocalCLIToken() const;
  // Stops the remote listener for good: a settings change running
  // meanwhile, or one made later, stores its configuration but starts no
  // listener (the backend is stopping).
  void StopRemoteWebServer();

  // The web security gate: an answer refuses the request.
  std::optional<httpserver::Response> Gate(const httpserver::Request& r) const;
  // What the gate decides of a request's login, all read from one state of
  // the configuration and the ended sessions.
  struct Access {
    bool required = false;       // the request needs a login
    bool authenticated = false;  // it has one (or needs none)
    bool has_password = false;   // a password hash is stored
  };
  Access CheckAccess(const httpserver::Request& r) const;
  bool RequiresAuth(const httpserver::Request& r) const;
  bool IsAuthenticated(const httpserver::Request& r) const;

  // A new session token, valid for seven days under the current key and
  // hash: "v2", the expiry second, 16 random bytes and the MAC over the
  // three, so no two logins share a token. Fails only when the random
  // source does.
  errs::Result<std::string> IssueSessionToken() const;
  // The same, but only while the stored password hash is still
  // password_hash (the one a login compared the password with, or the one
  // a settings change stored): ErrPasswordChanged() when another change
  // replaced or cleared it meanwhile, so no session outlives the password
  // it was granted for.
  errs::Result<std::string> IssueSessionTokenUnder(std::string_view password_hash) const;
  // Whether a token is a valid session that has not been logged out,
  // decided like the gate's check.
  bool VerifySessionToken(std::string_view token) const;
  // Logs a session out: true when the token was a valid session until now,
  // so a session ends (and is audited) once. The token's digest is kept
  // until the token would have expired, in the database too when there is
  // one, so the token stays refused across restarts. At most
  // max_ended_sessions are kept: when all of them have yet to expire, every
  // session ends instead (a new session key is made and stored, as a new
  // password would end them), logged at warn level, and none is kept.
  bool EndSession(const ctx::Context& c, std::string_view token);
  size_t EndedSessions() const;

  // Login rate limit per client, given the client's remote address
  // ("host:port" or a bare host): an IPv4 address counts on its own, an
  // IPv6 address by its /64. Check gives the seconds to wait when a login
  // is refused.
  std::optional<int64_t> CheckRateLimit(std::string_view remote_addr) const;
  void ClearLoginFailures(std::string_view remote_addr);
  // Check and count in one step, before the password is compared: the
  // attempt counts as a failure until a success clears the entry, so no
  // more password checks start per window than the limit allows, however
  // many requests arrive at once. Gives the wait when refused. Entries
  // whose window has passed are dropped here, and at kMaxLoginClients the
  // entry whose window ends first makes room for a new client.
  std::optional<int64_t> BeginLoginAttempt(std::string_view remote_addr);
  // How many clients the login-failure table holds.
  size_t LoginFailureClients() const;

  // A copy of the configuration, keys included (tests, diagnostics).
  WebAccessConfig Config() const;
  bool HasPassword() const;
  std::string PasswordHash() const;
  // The settings view (webAccessView) as JSON text members.
  struct View {
    bool enabled = false;
    std::string listen_addr;
    bool protect_local = false;
    bool has_password = false;
    std::string active_listen_addr;
    std::string last_error;
    std::vector<std::string> suggested_hosts;
  };
  View GetView() const;

  // A settings change: the whole state the client sends.
  struct UpdateRequest {
    bool enabled = false;
    std::string listen_addr;
    bool protect_local = false;
    std::string new_password;
    bool clear_password = false;
  };
  struct UpdateFailure {
    int status;
    std::string code;
    std::string message;
  };
  // What a change that was made stored of the password.
  struct UpdateOutcome {
    bool password_changed = false;  // a new password was set
    std::string password_hash;      // the hash stored (empty: none)
  };
  // Applies a settings change: validation, password, the remote listener,
  // then storage. A new listener that cannot start, or a failed store,
  // leaves the previous listener and configuration as they were. Changes
  // run one at a time; each stores its members on top of the current
  // configuration, so a session key rotated meanwhile stays rotated.
  // The context counts until the change begins (its turn, validation and
  // password hashing): a caller that went away by then gets 503 and
  // nothing changes; from there the change is made whole on a context of
  // its own. from_remote tells that the request arrived on the remote
  // listener (its own listener's requests then end in the background).
  std::optional<UpdateFailure> Update(const ctx::Context& c, UpdateRequest request,
                                      bool from_remote, UpdateOutcome* outcome);

  const timeutil::Clock& clock() const { return *clock_; }
  // For tests: the remote listener's socket descriptor; -1 when none runs.
  int RemoteListenerHandle();

 private:
  WebAccessManager(std::shared_ptr<database::DB> db, logging::Logger logger,
                   WebAccessOptions options);

  void LoadOrInit();
  errs::Status PersistLocked(const ctx::Context& c, const WebAccessConfig& cfg);
  // Makes a new session key or token; empty on a failed random source.
  std::string RandomHex(size_t bytes) const;
  // Signs a new session token; with expected_hash, only while that is the
  // stored password hash.
  errs::Result<std::string> SignSession(std::optional<std::string_view> expected_hash) const;
  // The expiry of a valid session token, logged out or not.
  std::optional<int64_t> SessionExpiry(std::string_view token) const;
  // A token whose MAC is good under the current session key and password
  // hash: its expiry and the sessions' generation it was checked in.
  // Called with mu_ held (shared is enough).
  struct Signed {
    int64_t expiry;
    uint64_t generation;
  };
  std::optional<Signed> SignedLocked(std::string_view token) const;
  // The rest of a session check, after SignedLocked: the token has not
  // expired, no change has ended every session since it was checked
  // (the generation is the same) and it was not logged out.
  bool SessionLive(std::string_view token, const Signed& sig) const;
  // Reads the stored ended sessions that have not expired (at start).
  void LoadEndedSessions();
  // Every session has ended (a new session key or password hash was just
  // installed): forgets the ended ones and moves the generation on. Called
  // with mu_ held exclusively, in the step that installs the new key or
  // hash, so no check sees the new ended set beside the old key or hash.
  void EndSessionsLocked();
  // Clears the store's ended sessions after EndSessionsLocked. Called with
  // end_mu_ held, so no logout stored meanwhile is cleared with them.
  void ClearStoredEndedSessions(const ctx::Context& c);
  // Ends every session with a new session key, stored before it is used,
  // then forgets the ended ones; ended is how many there were to keep.
  // False, with nothing changed, when no key could be made or stored.
  // Called with end_mu_ held.
  bool EndEverySession(const ctx::Context& c, size_t ended);

  // Stops the running remote listener, then opens one on address; does
  // nothing once the shell stopped remote serving.
  errs::Status StartRemoteListener(const std::string& address, bool from_remote);
  void StopRemoteListener(bool in_background);
  // Brings back the listener that ran on address before a change (none when
  // address is empty).
  void RestoreRemoteListener(const std::string& address, bool from_remote);
  // A running remote listener and the thread that waits for its end, to
  // log a stop on an error.
  struct RemoteServing {
    std::unique_ptr<httpserver::Server> server;
    std::thread watcher;
  };
  // Shuts a listener down: at once (3 s grace), or on a joined helper thread
  // when the caller may be one of that listener's own request threads.
  void Retire(std::unique_ptr<RemoteServing> remote, bool in_background);
  void JoinFinishedRetirements(bool all);

  std::shared_ptr<database::DB> db_;
  logging::Logger logger_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::shared_ptr<ident::Random> random_;
  httpserver::Options server_options_;
  std::function<void()> on_session_check_;

  mutable std::shared_mutex mu_;
  WebAccessConfig cfg_;
  std::string primary_listen_;
  RemoteHandlerBuilder remote_builder_;
  std::unique_ptr<RemoteServing> remote_;
  std::string remote_listen_;  // the address remote_ was started on
  bool remote_stopped_ = false;  // StopRemoteWebServer was called
  std::string active_addr_;
  std::string last_error_;

  struct LoginRateEntry {
    int failures = 0;
    timeutil::Time reset_at{};
  };
  mutable std::mutex rate_mu_;
  std::map<std::string, LoginRateEntry, std::less<>> rate_state_;
  // The same entries by the end of their window.
  std::set<std::pair<timeutil::Time, std::string>> rate_by_reset_;

  // Logged-out sessions: SHA-256 of the token (hex) to its expiry (Unix
  // seconds), kept in memory for the gate and in the store across restarts.
  const size_t max_ended_sessions_;
  std::optional<repository::EndedSessionStore> ended_store_;
  // Logouts and the changes that end every session run one at a time, so
  // that memory and store hold the same ended sessions and none recorded
  // meanwhile is forgotten. Taken before mu_ and ended_mu_; ended_mu_ is
  // taken after mu_ when both are held.
  std::mutex end_mu_;
  mutable std::shared_mutex ended_mu_;
  std::map<std::string, int64_t, std::less<>> ended_sessions_;
  // Moves on whenever the session key or the password hash changes, which
  // ends every session and forgets the ended ones. Written with mu_ and
  // ended_mu_ both held exclusively, so it may be read under either: a
  // check that read the key and hash under mu_ finds the generation it
  // read beside the ended sessions only while that key and hash are
  // still the current ones.
  uint64_t session_generation_ = 0;

  // Settings changes run one at a time.
  std::mutex update_mu_;
  std::condition_variable update_cv_;
  bool updating_ = false;

  struct Retirement {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex retire_mu_;
  std::vector<Retirement> retirements_;
};

// A session was asked for under a password hash that is no longer stored.
const errs::Error& ErrPasswordChanged();

// The gate over a manager, for Services::gate.
std::function<std::optional<httpserver::Response>(httpserver::Request&)> WebSecurityGate(
    std::shared_ptr<const WebAccessManager> manager);

// The auth routes and the web-access settings route.
void RegisterWebAccessRoutes(Router& router);

// For the shell: act on the API handler's manager (nothing, or an empty
// token, without one).
void ConfigureRemoteWebServer(const std::shared_ptr<Handler>& handler,
                              std::string_view primary_listen, RemoteHandlerBuilder builder);
std::string LocalCLIToken(const std::shared_ptr<Handler>& handler);
void StopRemoteWebServer(const std::shared_ptr<Handler>& handler);

// The checks of the gate, exposed for tests.
namespace webaccess {

// Go-style host/port split: "host:port" or "[host]:port".
bool SplitHostPort(std::string_view hostport, std::string* host, std::string* port);
// Whether a connection's remote address is on loopback. An empty or
// unparsable address is not.
bool IsLoopbackRemoteAddr(std::string_view remote_addr);
bool IsAllowedLoopbackHost(std::string_view host);
bool IsSameOrigin(std::string_view origin, std::string_view host);
bool IsMutatingMethod(std::string_view method);
// Whether the gate refuses the request when it is cross-site, as it does
// writes: a mutating method, or a catalogue request that names the hub to
// contact (which makes the program reach a host the request chooses).
bool CheckedLikeWrite(const httpserver::Request& r);
bool IsProtectedAPIPath(std::string_view path);
// The validation text, or empty when the address is acceptable.
std::string ValidateRemoteListenAddr(std::string_view address, std::string_view primary_listen);
std::string FriendlyListenError(std::string_view address, const errs::Error& err);
std::vector<std::string> DiscoverSuggestedBindHosts();
std::string ComputeSessionMAC(std::string_view head, std::string_view session_key,
                              std::string_view password_hash);

// bcrypt through libcrypt. Hashing refuses passwords over 72 bytes and
// passwords holding a NUL byte; comparing refuses anything but a 60-char
// bcrypt hash and compares in constant time.
errs::Result<std::string> HashPassword(std::string_view password, ident::Random& random);
bool ComparePassword(std::string_view hash, std::string_view password);

}  // namespace webaccess

}  // namespace api
