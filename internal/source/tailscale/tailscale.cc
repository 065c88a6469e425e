/*
 * Lists the devices of a tailnet as nodes, either over the HTTP API with an API key or an OAuth
 * client token, or through a local command. NewWithConfig checks the settings once and fixes the
 * mode, and the query methods then branch on that mode. On the HTTP path ListNodes calls GetNodes,
 * which resolves credentials for each request, sends it, and loops through the shared retry
 * helpers until it gets a device list or a final error. OAuth tokens live in a mutex-guarded cache
 * that can be passed in through the options, so one cache can serve several sources. Copies of
 * secrets are wiped at many points along the way, so a new exit path has to keep that up.
 */
#include "internal/source/tailscale/tailscale.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <random>
#include <set>
#include <string>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/provider.h"
#include "internal/text/text.h"

namespace source::tailscale {

namespace detail_tailscale {

void Wipe(std::string& secret) { provider::Wipe(secret); }

// Wipes the listed strings when the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::initializer_list<std::string*> secrets) : secrets_(secrets) {}
  ~WipeOnExit() {
    for (std::string* s : secrets_) Wipe(*s);
  }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  std::vector<std::string*> secrets_;
};

// Cancels a derived context when the scope ends.
class CancelOnExit {
 public:
  explicit CancelOnExit(ctx::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  ctx::CancelFunc cancel_;
};

// EVP_EncodeBlock writes 4 characters per started group of 3 bytes plus a terminating NUL, hence
// the extra byte in the buffer. Three input bytes need 4 + 1 = 5, and the resize then drops the
// NUL to leave 4.
std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()),
                                static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// Attaches the reply's status, headers and body to the error, so that a caller can see what the
// service answered.
errs::Error WithUpstream(const errs::Error& err, const httpclient::Response& response) {
  apperror::HTTPReply reply;
  reply.status_code = response.status;
  reply.headers = response.headers.fields();
  return apperror::WithUpstreamResponse(err, kServiceName, &reply, response.body);
}

bool IsInvalidRequest(const errs::Error& err) {
  const auto* transport = errs::As<httpclient::TransportError>(err);
  return transport != nullptr && transport->kind() == httpclient::FailureKind::kInvalidRequest;
}

// Matches ClassifyHTTPError: the statuses retried here are the ones it reports as rate limited or
// temporary, so a change to one belongs in both.
bool ShouldRetryStatus(int status) { return status == 429 || status >= 500; }

bool HasPathSeparator(std::string_view s) {
  return s.find('/') != std::string_view::npos || s.find('\\') != std::string_view::npos;
}

// The range includes both ends. Zero and negative limits return early because the distribution
// requires its lower bound not to exceed its upper one.
int64_t RandomJitter(int64_t max_inclusive) {
  if (max_inclusive <= 0) return 0;
  std::random_device device;
  std::uniform_int_distribution<int64_t> pick(0, max_inclusive);
  return pick(device);
}

errs::Error NoUsableDevice() {
  return apperror::New(apperror::kPermanentProvider,
                       "tailscale device list holds no usable device");
}

}  // namespace detail_tailscale

// Takes no lock, since no other thread may still be using the cache when it is destroyed.
TokenCache::~TokenCache() {
  for (auto& [key, token] : tokens_) detail_tailscale::Wipe(token.access_token);
}

// Returns a copy made under the lock, so the result stays valid if another thread replaces or
// removes the entry. The caller has its own copy of the token to wipe. Expiry is not checked here;
// ResolveOAuthToken does that.
std::optional<CachedOAuthToken> TokenCache::Lookup(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return std::nullopt;
  return it->second;
}

void TokenCache::Store(const std::string& key, CachedOAuthToken token) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(key);
  if (it != tokens_.end()) {
    // The old token is wiped before the assignment, which could otherwise release its buffer with
    // the characters still in it.
    detail_tailscale::Wipe(it->second.access_token);
    it->second = std::move(token);
    return;
  }
  tokens_.emplace(key, std::move(token));
}

void TokenCache::Remove(std::string_view key) {
  std::lock_guard lock(mu_);
  auto it = tokens_.find(key);
  if (it == tokens_.end()) return;
  detail_tailscale::Wipe(it->second.access_token);
  tokens_.erase(it);
}

size_t TokenCache::Size() const {
  std::lock_guard lock(mu_);
  return tokens_.size();
}

// Ignores case and surrounding blanks, and an empty mode means API key. The error quotes the mode
// as it was given, not the normalized form.
errs::Result<std::string> NormalizeAuthMode(std::string_view mode) {
  const std::string normalized = text::ToLower(text::TrimSpace(mode));
  if (normalized.empty() || normalized == kAuthModeAPIKey) return std::string(kAuthModeAPIKey);
  if (normalized == kAuthModeOAuth) return std::string(kAuthModeOAuth);
  if (normalized == kAuthModeLocalCLI) return std::string(kAuthModeLocalCLI);
  return errs::Fail(errs::New("unsupported tailscale auth_mode " + text::Quote(mode)));
}

// Missing collaborators get defaults, so the other methods can use the client, token cache and
// clock without null checks. The sleep and jitter hooks may stay unset, and WaitForRetry falls
// back for them.
errs::Result<std::shared_ptr<Source>> NewWithConfig(std::shared_ptr<httpclient::Client> client,
                                                    Config config, Options options) {
  using namespace detail_tailscale;
  // The caller's copies of the secrets end with this call.
  WipeOnExit wipe({&config.api_key, &config.oauth_secret});

  auto mode = NormalizeAuthMode(config.auth_mode);
  if (!mode) return errs::Fail(mode.error());
  if (!client) {
    auto transport = httpclient::NewCurlTransport();
    if (!transport) return errs::Fail(errs::Wrap(transport.error(), "create HTTP client"));
    client = std::make_shared<httpclient::Client>(*transport, kDefaultClientTimeout);
  }
  if (!options.token_cache) options.token_cache = std::make_shared<TokenCache>();
  if (!options.clock) options.clock = std::make_shared<timeutil::SystemClock>();
  if (!options.environment) options.environment = std::make_shared<env::OsEnv>();

  std::shared_ptr<Source> source(new Source());
  source->auth_mode_ = *mode;
  source->client_ = std::move(client);
  source->options_ = std::move(options);

  if (*mode == kAuthModeLocalCLI) {
    std::string tailnet(text::TrimSpace(config.tailnet));
    // Only the local mode lets the tailnet be left out, with "-" standing in for it. The HTTP
    // modes below reject an empty one.
    if (tailnet.empty()) tailnet = "-";
    if (HasPathSeparator(tailnet)) return errs::Fail(errs::New("invalid tailscale tailnet"));
    source->tailnet_ = std::move(tailnet);
    source->cli_binary_ = std::string(text::TrimSpace(config.cli_binary));
    source->command_func_ = std::move(config.command_func);
    return source;
  }

  std::string tailnet(text::TrimSpace(config.tailnet));
  if (tailnet.empty()) return errs::Fail(errs::New("tailscale tailnet must not be empty"));
  // The tailnet becomes one segment of the request path in GetNodes, so a slash in it could change
  // which endpoint is addressed.
  if (HasPathSeparator(tailnet)) return errs::Fail(errs::New("invalid tailscale tailnet"));
  source->tailnet_ = std::move(tailnet);

  std::string base(text::TrimSpace(config.base_url));
  if (base.empty()) base = std::string(kDefaultBaseURL);
  auto url = httpclient::ParseURL(base);
  if (!url || url->scheme.empty() || url->host.empty()) {
    return errs::Fail(errs::New("invalid Tailscale API URL " + text::Quote(base)));
  }
  source->base_url_ = std::move(*url);

  if (*mode == kAuthModeOAuth) {
    std::string id(text::TrimSpace(config.oauth_id));
    std::string secret(text::TrimSpace(config.oauth_secret));
    if (id.empty() || secret.empty()) {
      // This trimmed copy is separate from the config field, so the guard above does not cover it.
      Wipe(secret);
      return errs::Fail(errs::New("tailscale OAuth client_id and client_secret are required"));
    }
    source->oauth_id_ = std::move(id);
    source->oauth_secret_ = std::move(secret);
    return source;
  }

  // The key is used exactly as given, while the OAuth id and secret are trimmed.
  if (config.api_key.empty()) return errs::Fail(errs::New("tailscale API key must not be empty"));
  source->api_key_ = config.api_key;
  return source;
}

Source::~Source() {
  detail_tailscale::Wipe(api_key_);
  detail_tailscale::Wipe(oauth_secret_);
}

timeutil::Time Source::Now() const { return options_.clock->Now(); }

// Runs the same query as ListNodes but looks only at whether it succeeded. An empty tailnet
// passes, and so does a list whose devices ListNodes would all skip.
errs::Status Source::TestConnection(const ctx::Context& context) const {
  auto [limited, cancel] = ctx::WithTimeout(context, kOperationTimeout);
  detail_tailscale::CancelOnExit cancel_on_exit(cancel);
  if (auth_mode_ == kAuthModeLocalCLI) {
    auto listing = ListLocalCLINodes(limited);
    if (!listing) return errs::Fail(listing.error());
    return {};
  }
  auto devices = GetNodes(limited);
  if (!devices) return errs::Fail(devices.error());
  return {};
}

// One timeout covers the whole operation, including token requests, retries and the waits between
// them.
errs::Result<std::vector<node::Node>> Source::ListNodes(const ctx::Context& context) const {
  auto [limited, cancel] = ctx::WithTimeout(context, kOperationTimeout);
  detail_tailscale::CancelOnExit cancel_on_exit(cancel);
  if (auth_mode_ == kAuthModeLocalCLI) {
    auto listing = ListLocalCLINodes(limited);
    if (!listing) return errs::Fail(listing.error());
    // Candidates without a single usable node are an error, while no candidates at all gives an
    // empty list. The HTTP path below draws the same line.
    if (listing->nodes.empty() && listing->candidates > 0) {
      return errs::Fail(apperror::New(apperror::kPermanentProvider,
                                      "本机 Tailscale 状态中没有可识别的设备"));
    }
    return std::move(listing->nodes);
  }
  auto devices = GetNodes(limited);
  if (!devices) return errs::Fail(devices.error());
  std::vector<node::Node> nodes;
  nodes.reserve(devices->size());
  std::set<std::string, std::less<>> seen;
  for (const RemoteDevice& device : *devices) {
    auto converted = NormalizeDevice(device);
    if (!converted) continue;
    // The first device with a given external id wins and later duplicates are dropped.
    if (!seen.insert(converted->external_id).second) continue;
    nodes.push_back(std::move(*converted));
  }
  if (nodes.empty() && !devices->empty()) return errs::Fail(detail_tailscale::NoUsableDevice());
  return nodes;
}

// Returns the decoded devices, or the first error that cannot be retried. Token requests count
// their own attempts inside ResolveOAuthToken, so they do not use up the attempts counted here.
errs::Result<std::vector<RemoteDevice>> Source::GetNodes(const ctx::Context& context) const {
  using namespace detail_tailscale;
  const httpclient::URL url = httpclient::WithQuery(
      httpclient::JoinPath(base_url_, {"api", "v2", "tailnet", tailnet_, "devices"}),
      {{"fields", "all"}});
  const bool oauth = auth_mode_ == kAuthModeOAuth;
  bool refreshed = false;
  int attempt = 1;
  while (true) {
    httpclient::Request request;
    request.method = "GET";
    request.url = url.String();
    request.max_response_bytes = kMaxDeviceResponseBytes;
    request.headers.Set("Accept", "application/json");
    // Credentials are built anew on each pass, which is how a token fetched after a 401 reaches
    // the next request. The guard wipes this string on every way out of the pass, including
    // continue.
    std::string credentials;
    WipeOnExit wipe({&credentials});
    if (oauth) {
      auto token = ResolveOAuthToken(context);
      if (!token) return errs::Fail(token.error());
      credentials = "Bearer " + *token;
      Wipe(*token);
    } else {
      // Basic authentication with the key as user name and an empty password. The key "ab" gives
      // "ab:", which encodes to "YWI6".
      std::string pair = api_key_ + ":";
      credentials = "Basic " + Base64(pair);
      Wipe(pair);
    }
    request.headers.Set("Authorization", credentials);

    auto response = client_->Do(context, request);
    if (!response) {
      static constexpr TransportTexts kTexts = {
          "build Tailscale device request", "tailscale device response exceeds maximum size",
          "read tailscale devices", "request tailscale devices"};
      // An empty error means the wait is already over and the request may be sent again.
      if (errs::Error failed = TransportFailure(context, attempt, response.error(), kTexts)) {
        return errs::Fail(failed);
      }
      ++attempt;
      continue;
    }

    if (response->status == 200) {
      auto devices = DecodeDeviceList(response->body);
      if (!devices) {
        return errs::Fail(WithUpstream(
            apperror::New(apperror::kPermanentProvider, "invalid tailscale device snapshot"),
            *response));
      }
      return devices;
    }
    // A cached token can be refused before its recorded expiry, so the first 401 drops it and
    // tries again at once with a new one. A second 401 falls through and ends as an authentication
    // failure, which prevents an endless refresh loop.
    if (oauth && response->status == 401 && !refreshed) {
      InvalidateOAuthToken();
      refreshed = true;
      // A refresh on the first attempt counts as that attempt. On a later attempt the counter
      // stays put, so the refresh grants one extra request.
      if (attempt == 1) attempt = 2;
      continue;
    }
    if (attempt >= kMaxAttempts || !ShouldRetryStatus(response->status)) {
      return errs::Fail(WithUpstream(ClassifyHTTPError(response->status), *response));
    }
    if (errs::Error waited = WaitForRetry(context, attempt, response->headers.Get("Retry-After"))) {
      return errs::Fail(waited);
    }
    ++attempt;
  }
}

// Serves the cached token while it has more than the safety margin left, and otherwise requests a
// new one and stores it. The returned string is the caller's own copy to wipe. No lock is held
// between lookup and store, so callers that miss at the same time each send a request and the last
// store wins.
errs::Result<std::string> Source::ResolveOAuthToken(const ctx::Context& context) const {
  using namespace detail_tailscale;
  const std::string key = OAuthCacheKey(base_url_, oauth_id_, oauth_secret_);
  const timeutil::Time now = Now();
  if (auto cached = options_.token_cache->Lookup(key)) {
    if (!cached->access_token.empty() && cached->expires_at > now + kTokenExpiryMargin) {
      return std::move(cached->access_token);
    }
    Wipe(cached->access_token);
  }

  const httpclient::URL url = httpclient::JoinPath(base_url_, {"api", "v2", "oauth", "token"});
  for (int attempt = 1;; ++attempt) {
    httpclient::Request request;
    request.method = "POST";
    request.url = url.String();
    request.max_response_bytes = kMaxTokenResponseBytes;
    request.cut_at_max = true;  // a longer reply is read up to the cap
    request.headers.Set("Content-Type", "application/x-www-form-urlencoded");
    request.headers.Set("Accept", "application/json");
    request.body = "client_id=" + httpclient::QueryEscape(oauth_id_) +
                   "&client_secret=" + httpclient::QueryEscape(oauth_secret_) +
                   "&grant_type=client_credentials";
    auto response = client_->Do(context, request);
    // The form body contains the client secret, so it is wiped before any branch can return or
    // retry.
    Wipe(request.body);

    if (!response) {
      static constexpr TransportTexts kTexts = {
          "build Tailscale OAuth request", "invalid Tailscale OAuth token response",
          "read Tailscale OAuth response", "request Tailscale OAuth token"};
      if (errs::Error failed = TransportFailure(context, attempt, response.error(), kTexts)) {
        return errs::Fail(failed);
      }
      // TransportFailure has already waited, and the loop header counts the attempt.
      continue;
    }

    if (response->status == 200) {
      std::string token;
      int64_t expires_in = 0;
      bool decoded = false;
      if (auto parsed = jsonx::Parse(response->body)) {
        jsonx::Reader reader(*parsed, "oauthTokenResponse");
        reader.String("access_token", token).Int("expires_in", expires_in);
        decoded = static_cast<bool>(reader);
      }
      std::string trimmed(text::TrimSpace(token));
      Wipe(token);
      // A reply that does not decode and a token that is blank after trimming are treated alike: a
      // permanent failure, with no retry and nothing cached.
      if (!decoded || trimmed.empty()) {
        Wipe(trimmed);
        return errs::Fail(WithUpstream(
            apperror::New(apperror::kPermanentProvider, "invalid Tailscale OAuth token response"),
            *response));
      }
      // A lifetime beyond a year is taken as a year, which keeps the expiry
      // inside the clock's range.
      constexpr int64_t kMaxLifetimeSeconds = 366LL * 24 * 3600;
      // The clock is read again so that the lifetime counts from the reply, not from before the
      // request and its retries. With expires_in 3600 the entry expires one hour from here; zero
      // or a negative value selects the default lifetime.
      const timeutil::Time stored_at = Now();
      const auto lifetime = expires_in > 0
                                ? std::chrono::seconds(std::min(expires_in, kMaxLifetimeSeconds))
                                : std::chrono::duration_cast<std::chrono::seconds>(
                                      kDefaultTokenLifetime);
      options_.token_cache->Store(key, CachedOAuthToken{trimmed, stored_at + lifetime});
      // The raw body still holds the token in plain text.
      Wipe(response->body);
      return trimmed;
    }
    if (attempt >= kMaxAttempts || !ShouldRetryStatus(response->status)) {
      // Neither status is retryable, so they arrive here on the attempt that received them. They
      // get a message about the client credentials in place of the general one from
      // ClassifyHTTPError.
      if (response->status == 400 || response->status == 401) {
        return errs::Fail(WithUpstream(
            apperror::New(apperror::kPermanentProvider,
                          "Tailscale OAuth 客户端凭据无效或缺少 devices:core:read 权限"),
            *response));
      }
      return errs::Fail(WithUpstream(ClassifyHTTPError(response->status), *response));
    }
    if (errs::Error waited = WaitForRetry(context, attempt, response->headers.Get("Retry-After"))) {
      return errs::Fail(waited);
    }
  }
}

// Decides what follows a request that got no usable reply. A non-empty result is final, while an
// empty one means the backoff wait has finished and the caller should try again.
errs::Error Source::TransportFailure(const ctx::Context& context, int attempt,
                                     const errs::Error& err, const TransportTexts& texts) const {
  // Checked first so that a cancelled or expired context is reported as such, not as a transport
  // timeout that would look retryable.
  if (errs::Error done = context.Err()) return done;
  if (detail_tailscale::IsInvalidRequest(err)) return errs::Wrap(err, texts.build);
  // An oversized reply is permanent, as asking again would most likely bring the same one.
  if (httpclient::IsResponseTooLarge(err)) {
    return apperror::New(apperror::kPermanentProvider, std::string(texts.too_large));
  }
  if (attempt < kMaxAttempts && RetryableTransportError(err)) {
    return WaitForRetry(context, attempt, "");
  }
  const bool read_failure = httpclient::IsBodyReadFailure(err);
  return apperror::New(apperror::kTemporary,
                       errs::Wrap(err, read_failure ? texts.read : texts.request));
}

// Must build the key from the same three values as ResolveOAuthToken, or the refused token would
// stay cached.
void Source::InvalidateOAuthToken() const {
  options_.token_cache->Remove(OAuthCacheKey(base_url_, oauth_id_, oauth_secret_));
}

// Returns an empty error once the wait is complete, and otherwise the reason it was cut short.
errs::Error Source::WaitForRetry(const ctx::Context& context, int attempt,
                                 std::string_view retry_after) const {
  const ctx::Duration delay =
      RetryDelay(attempt, retry_after,
                 options_.jitter ? options_.jitter : detail_tailscale::RandomJitter);
  errs::Error err = options_.sleep ? options_.sleep(context, delay) : context.SleepFor(delay);
  if (err) return err;
  // A replaced sleep hook may return without noticing that the context has ended, so this is
  // checked once more before the next request.
  return context.Err();
}

// The key uses the first 16 digest bytes as 32 hex characters, so it never holds the secret
// itself, yet a changed secret leads to a different entry.
std::string OAuthCacheKey(const httpclient::URL& base_url, std::string_view client_id,
                          std::string_view client_secret) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(client_secret.data()), client_secret.size(),
         digest.data());
  std::string hex;
  hex.reserve(32);
  for (size_t i = 0; i < 16; ++i) hex += fmt::format("{:02x}", digest[i]);
  // A plain memset on a buffer that is not read again could be optimized away; OPENSSL_cleanse is
  // not.
  OPENSSL_cleanse(digest.data(), digest.size());
  return base_url.String() + "|" + std::string(client_id) + "|" + hex;
}

// Backoff doubles from 100 ms: attempt 1 gives 100 ms, attempt 5 gives 1.6 s, and attempt 6 would
// give 3.2 s but is held at 2 s. Jitter then adds up to half of the chosen delay.
ctx::Duration RetryDelay(int attempt, std::string_view retry_after,
                         const std::function<int64_t(int64_t)>& jitter) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // The clamp keeps the shift valid for any attempt number, including zero and negative ones.
  const int doublings = std::clamp(attempt - 1, 0, 10);
  ctx::Duration delay = std::min<ctx::Duration>(milliseconds(100) * (1 << doublings), seconds(2));
  if (auto wanted = timeutil::ParseDuration(std::string(retry_after) + "s")) {
    const ctx::Duration asked = std::chrono::duration_cast<ctx::Duration>(*wanted);
    // The server's wish can only lengthen the wait, up to 30 s. A Retry-After of 5 on attempt 1
    // gives 5 s, and jitter brings that to between 5 and 7.5 s. The cap applies before jitter, so
    // the longest wait is 45 s.
    if (asked > delay) delay = std::min<ctx::Duration>(asked, seconds(30));
  }
  const int64_t half =
      std::chrono::duration_cast<std::chrono::nanoseconds>(delay).count() / 2;
  // The result is clamped because a supplied jitter function might return a value outside the
  // range it was given.
  const int64_t extra = jitter ? std::clamp<int64_t>(jitter(half), 0, half) : 0;
  return delay + std::chrono::duration_cast<ctx::Duration>(std::chrono::nanoseconds(extra));
}

// Other transport failures are reported at once, without a second attempt.
bool RetryableTransportError(const errs::Error& err) {
  return httpclient::IsUnexpectedEOF(err) || httpclient::IsTimeout(err);
}

// Meant for any status other than 200. For example, 503 is temporary and 404 permanent, and an
// unexpected 204 or 302 also ends up permanent.
errs::Error ClassifyHTTPError(int status) {
  if (status == 401) {
    return apperror::New(apperror::kPermanentProvider, "tailscale authentication failed");
  }
  if (status == 403) return apperror::New(apperror::kPermanentProvider, "tailscale access denied");
  if (status == 429) return apperror::New(apperror::kRateLimit, "tailscale rate limit exceeded");
  const std::string message = fmt::format("tailscale service returned HTTP {}", status);
  if (status >= 500) return apperror::New(apperror::kTemporary, message);
  return apperror::New(apperror::kPermanentProvider, message);
}

}  // namespace source::tailscale
