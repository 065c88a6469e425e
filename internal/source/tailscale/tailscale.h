// The Tailscale adapter: reads the devices of one tailnet as nodes, through
// the Tailscale API v2 (API key or OAuth client credentials) or the
// Tailscale client installed on this machine.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/node/node.h"
#include "internal/source/tailscale/devices.h"
#include "internal/timeutil/timeutil.h"

namespace source::tailscale {

// Authentication modes.
inline constexpr std::string_view kAuthModeAPIKey = "api_key";
inline constexpr std::string_view kAuthModeOAuth = "oauth";
inline constexpr std::string_view kAuthModeLocalCLI = "local_cli";

// The public Tailscale API.
inline constexpr std::string_view kDefaultBaseURL = "https://api.tailscale.com";
// The service name of upstream error context.
inline constexpr std::string_view kServiceName = "tailscale";
// Bound on every connection test and listing.
inline constexpr std::chrono::seconds kOperationTimeout{15};
// Whole-request limit of the client made when none is given.
inline constexpr std::chrono::seconds kDefaultClientTimeout{15};
// Largest accepted device-list reply.
inline constexpr int64_t kMaxDeviceResponseBytes = 10 * 1024 * 1024;
// Largest accepted token reply.
inline constexpr int64_t kMaxTokenResponseBytes = 64 * 1024;
// Device requests and token requests each make at most this many attempts.
inline constexpr int kMaxAttempts = 3;
// A cached token is used until this long before it expires.
inline constexpr std::chrono::seconds kTokenExpiryMargin{120};
// Lifetime assumed for a token whose reply gives none.
inline constexpr std::chrono::seconds kDefaultTokenLifetime{3000};

// Runs the local client: (context, executable, arguments) -> standard
// output.
using CommandFunc = std::function<errs::Result<std::string>(
    const ctx::Context&, const std::string& executable, const std::vector<std::string>& args)>;

// What an adapter is built from.
struct Config {
  // "api_key" (also when empty), "oauth" or "local_cli", in any case.
  std::string auth_mode;
  std::string tailnet;
  std::string api_key;
  std::string oauth_id;
  std::string oauth_secret;
  // Path or name of the local client (mode "local_cli"); empty searches.
  std::string cli_binary;
  // Base address of the API; empty is kDefaultBaseURL.
  std::string base_url;
  // Runs the local client; empty uses the built-in runner.
  CommandFunc command_func;
};

// An OAuth access token and when it expires.
struct CachedOAuthToken {
  std::string access_token;
  timeutil::Time expires_at{};
};

// OAuth access tokens shared by every adapter built with the same cache
// (one per process, owned by whoever builds adapters). Each lookup, store
// and removal takes the one lock; no request is made under it. Tokens are
// wiped from memory when replaced, removed or dropped with the cache.
class TokenCache {
 public:
  TokenCache() = default;
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  std::optional<CachedOAuthToken> Lookup(std::string_view key) const;
  void Store(const std::string& key, CachedOAuthToken token);
  void Remove(std::string_view key);
  size_t Size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, CachedOAuthToken, std::less<>> tokens_;
};

// Injectable collaborators of an adapter; every member has a default.
struct Options {
  // The shared token cache; null gives the adapter a cache of its own.
  std::shared_ptr<TokenCache> token_cache;
  // Token expiry decisions; null is the system clock.
  std::shared_ptr<const timeutil::Clock> clock;
  // Waits d or until the context ends and returns the context's error when
  // it ended; empty uses Context::SleepFor.
  std::function<errs::Error(const ctx::Context&, ctx::Duration)> sleep;
  // A uniformly random whole number in 0..max_inclusive; empty draws one
  // from the system's random device.
  std::function<int64_t(int64_t max_inclusive)> jitter;
  // The environment searched for the local client (PATH, ProgramFiles);
  // null is the process environment.
  std::shared_ptr<const env::Env> environment;
};

// The normalised mode: blanks trimmed, lower-cased; "" and "api_key" give
// "api_key". Anything else fails with "unsupported tailscale auth_mode %q"
// quoting the text as passed.
errs::Result<std::string> NormalizeAuthMode(std::string_view mode);

// The adapter of one tailnet. Immutable after construction and safe for
// concurrent use; its only shared state is the token cache. The
// credentials it holds are wiped from memory when it is destroyed.
class Source {
 public:
  ~Source();
  Source(const Source&) = delete;
  Source& operator=(const Source&) = delete;

  // Lists the devices (or runs the local client) without converting them,
  // under a 15-second limit.
  errs::Status TestConnection(const ctx::Context& context) const;
  // The tailnet's devices as nodes, in reply order, first of each external
  // ID, under a 15-second limit (token requests, attempts and waits
  // included). A listing with devices of which none converts is an error:
  // an empty inventory would unpublish every device.
  errs::Result<std::vector<node::Node>> ListNodes(const ctx::Context& context) const;

  const std::string& auth_mode() const { return auth_mode_; }
  const std::string& tailnet() const { return tailnet_; }
  // The parsed base address (modes "api_key" and "oauth").
  const httpclient::URL& base_url() const { return base_url_; }
  const std::string& cli_binary() const { return cli_binary_; }

 private:
  friend errs::Result<std::shared_ptr<Source>> NewWithConfig(std::shared_ptr<httpclient::Client>,
                                                             Config, Options);
  Source() = default;

  // The device listing: decoded devices, or the request's error.
  errs::Result<std::vector<RemoteDevice>> GetNodes(const ctx::Context& context) const;
  errs::Result<std::string> ResolveOAuthToken(const ctx::Context& context) const;
  void InvalidateOAuthToken() const;
  // The contexts of a failed exchange's errors.
  struct TransportTexts {
    std::string_view build;      // the request could not be built
    std::string_view too_large;  // the reply is over the cap (permanent_provider)
    std::string_view read;       // the reply's body could not be read (temporary)
    std::string_view request;    // the exchange failed (temporary)
  };
  // What a failed exchange means: the context's own error once it ended,
  // the error to fail with, or no error after a wait when the attempt is
  // to be repeated.
  errs::Error TransportFailure(const ctx::Context& context, int attempt, const errs::Error& err,
                               const TransportTexts& texts) const;
  errs::Error WaitForRetry(const ctx::Context& context, int attempt,
                           std::string_view retry_after) const;
  // The local client's nodes and how many devices its status listed.
  struct LocalListing {
    std::vector<node::Node> nodes;
    size_t candidates = 0;
  };
  errs::Result<LocalListing> ListLocalCLINodes(const ctx::Context& context) const;
  timeutil::Time Now() const;

  std::string auth_mode_;
  std::string api_key_;
  std::string oauth_id_;
  std::string oauth_secret_;
  std::string cli_binary_;
  CommandFunc command_func_;
  httpclient::URL base_url_;
  std::shared_ptr<httpclient::Client> client_;
  std::string tailnet_;
  Options options_;
};

// Builds an adapter. client serves every request; null makes one with a
// 15-second whole-request limit. Fails with the texts of the mode's rules
// ("tailscale tailnet must not be empty", "invalid tailscale tailnet",
// "invalid Tailscale API URL %q", "tailscale OAuth client_id and
// client_secret are required", "tailscale API key must not be empty").
errs::Result<std::shared_ptr<Source>> NewWithConfig(std::shared_ptr<httpclient::Client> client,
                                                    Config config, Options options = {});

// Helpers of the API exchange, visible for tests.

// "<base URL>|<client ID>|<hex of the first 16 bytes of SHA-256(secret)>".
std::string OAuthCacheKey(const httpclient::URL& base_url, std::string_view client_id,
                          std::string_view client_secret);

// The wait before the attempt after `attempt` (counted from 1): 100 ms
// doubled per attempt, at most 2 s; a Retry-After of decimal seconds that
// is longer replaces it, at most 30 s; plus jitter(delay / 2).
ctx::Duration RetryDelay(int attempt, std::string_view retry_after,
                         const std::function<int64_t(int64_t)>& jitter);

// Whether a transport failure is worth another attempt: the stream ended
// early or a time limit passed.
bool RetryableTransportError(const errs::Error& err);

// The kinded error of a failed status: 401 "tailscale authentication
// failed", 403 "tailscale access denied" (both permanent_provider), 429
// "tailscale rate limit exceeded" (rate_limit), other statuses "tailscale
// service returned HTTP %d" (temporary from 500, else permanent_provider).
errs::Error ClassifyHTTPError(int status);

}  // namespace source::tailscale
