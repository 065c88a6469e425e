// Runtime settings that change without a restart (proxy, timeouts, the
// synchronisation interval, the hub address, telemetry) and the outbound
// HTTP clients built from them.
//
// The Manager keeps the current Preferences behind a reader/writer lock,
// persists every change as one JSON document in application_metadata and
// builds two transports from the preferences in force: the outbound
// transport (provider APIs, the Tailscale API, the hub, the update feed)
// and the public-address transport (WAN probes). The shared outbound client
// reads the current transport for every request, so a change reaches the
// next request of every component.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/httpclient.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/timeutil/timeutil.h"

namespace settings {

// How outbound traffic reaches the internet: "system" (the proxy of the
// process environment), "direct" (no proxy) or "custom" (ProxyURL).
using ProxyMode = std::string;
inline constexpr std::string_view kProxyModeSystem = "system";
inline constexpr std::string_view kProxyModeDirect = "direct";
inline constexpr std::string_view kProxyModeCustom = "custom";

inline constexpr int64_t kDefaultRequestTimeoutSeconds = 15;
inline constexpr int64_t kMinRequestTimeoutSeconds = 5;
inline constexpr int64_t kMaxRequestTimeoutSeconds = 120;
inline constexpr int64_t kDefaultSyncIntervalSeconds = 300;
inline constexpr int64_t kMinSyncIntervalSeconds = 30;
inline constexpr int64_t kMaxSyncIntervalSeconds = 86400;

// application_metadata keys.
inline constexpr std::string_view kPreferencesKey = "runtime_preferences";
inline constexpr std::string_view kInstallIDKey = "client_install_id";

// What a proxy test asks when no target is given: the Tailscale API.
inline constexpr std::string_view kDefaultProxyTestTarget = "https://api.tailscale.com";
inline constexpr std::chrono::seconds kProxyTestTimeout{10};

// The description of an environment proxy whose address does not parse.
inline constexpr std::string_view kEnvironmentProxyConfigured = "已配置环境变量代理";

struct Preferences {
  ProxyMode proxy_mode = std::string(kProxyModeSystem);  // "proxy_mode"
  std::string proxy_url;                                 // "proxy_url"
  bool ddns_bypass_proxy = true;                         // "ddns_bypass_proxy"
  int64_t request_timeout_seconds = kDefaultRequestTimeoutSeconds;  // "request_timeout_seconds"
  int64_t sync_interval_seconds = kDefaultSyncIntervalSeconds;      // "sync_interval_seconds"
  std::string hub_endpoint;                              // "hub_endpoint"
  bool telemetry_enabled = true;                         // "telemetry_enabled"

  friend bool operator==(const Preferences&, const Preferences&) = default;
};

// A change: absent members keep the current value.
struct UpdateInput {
  std::optional<std::string> proxy_mode = std::nullopt;
  // The view's masked form of the stored address (MaskProxyPassword) keeps
  // the address stored when the change is written.
  std::optional<std::string> proxy_url = std::nullopt;
  std::optional<bool> ddns_bypass_proxy = std::nullopt;
  std::optional<int64_t> request_timeout_seconds = std::nullopt;
  std::optional<int64_t> sync_interval_seconds = std::nullopt;
  std::optional<std::string> hub_endpoint = std::nullopt;
  std::optional<bool> telemetry_enabled = std::nullopt;
  // The hub address to store only when none is stored when the change is
  // written (a claim's hub); never read from a request.
  std::optional<std::string> hub_endpoint_if_unset = std::nullopt;
};

// The password of a URL's user information replaced by "********"; other
// texts unchanged.
std::string MaskProxyPassword(std::string_view url);

struct ProxyTestResult {
  std::string target_url;  // "target_url"
  int status_code = 0;     // "status_code"
  int64_t latency_ms = 0;  // "latency_ms"
};

// The rules of the preferences: the first broken rule is returned as a
// plain error with its user-facing text; otherwise the cleaned copy.
errs::Result<Preferences> ValidateAndNormalize(const Preferences& preferences);

// The rule for the addresses a lease token travels to (the hub address, and
// every address a hub exchange reaches): scheme https, or http to a
// loopback host (localhost, 127.0.0.0/8, ::1); a host; no user information
// and no fragment. A base address that paths are appended to (with_query
// false) carries no query either.
bool IsUsableHubAddress(std::string_view url, bool with_query = false);

// Describes the proxy the environment names ("scheme://host:port", or a
// generic text when it does not parse), or empty when none is set. A null
// lookup gives empty text.
std::string DetectEnvironmentProxy(const env::Env* lookup);

// JSON forms: all members, in field order.
void to_json(nlohmann::ordered_json& j, const Preferences& p);
void to_json(nlohmann::ordered_json& j, const ProxyTestResult& r);
// Reads an update from a parsed document leniently (member names without
// regard to case, null leaves a member absent, a wrong type fails).
errs::Result<UpdateInput> ReadUpdateInput(const nlohmann::json& value);

// Seals the password that a custom proxy address may carry, so the stored
// document never holds it in the clear.
class SecretBox {
 public:
  virtual ~SecretBox() = default;
  virtual errs::Result<std::string> Seal(std::string_view plaintext) const = 0;
  virtual errs::Result<std::string> Open(std::string_view sealed) const = 0;
};

// A box sealing with AES-256-GCM under a 32-byte key (normally the master
// key of the credential store). random null uses the secure source.
errs::Result<std::shared_ptr<const SecretBox>> NewAesGcmSecretBox(
    std::span<const uint8_t> key, std::shared_ptr<ident::Random> random = nullptr);

// Makes a transport from its options (tests observe or wrap transports).
using TransportFactory = std::function<errs::Result<std::shared_ptr<httpclient::Transport>>(
    httpclient::CurlTransportOptions)>;

struct ManagerOptions {
  // Seals the proxy password in the stored document. Without a box, a proxy
  // address with a password cannot be stored (Update fails).
  std::shared_ptr<const SecretBox> secrets = {};
  // The environment whose proxy variables mode "system" reads; null reads
  // the process environment.
  std::shared_ptr<const env::Env> environment = {};
  // Time of updated_at; the system clock when null.
  std::shared_ptr<const timeutil::Clock> clock = {};
  // Source of installation identifiers; the secure source when null.
  std::shared_ptr<ident::Random> random = {};
  // Null makes libcurl transports.
  TransportFactory transport_factory = {};
  // The proxy test's default target; empty uses kDefaultProxyTestTarget.
  std::string proxy_test_default_target = {};
};

class Manager;

// Loads the stored preferences (an unusable document is ignored) seeded
// with the configured interval, and builds both transports. Fails on a
// missing handle ("settings database must not be nil"), an unreadable
// document row ("load runtime settings: ...") or transports that cannot be
// built even in mode "system".
errs::Result<std::shared_ptr<Manager>> NewManager(const ctx::Context& c,
                                                  std::shared_ptr<database::DB> db,
                                                  timeutil::Duration configured_interval,
                                                  logging::Logger log,
                                                  ManagerOptions options = {});

class Manager : public std::enable_shared_from_this<Manager> {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // A copy of the preferences in force.
  Preferences Get() const;

  // Validates, persists and swaps in the changed preferences; returns them.
  // Broken rules and unbuildable transports are "validation" errors. The
  // old transports' idle connections are closed, and the interval hook is
  // called (outside the lock) when the interval changed.
  errs::Result<Preferences> Update(const ctx::Context& c, const UpdateInput& input);

  // Registers the interval hook; a later call replaces it.
  void SetOnIntervalChange(std::function<void(timeutil::Duration)> hook);

  // A new client without an overall limit that sends every request through
  // the debug tracer over the transport current at that request.
  httpclient::Client OutboundClient() const;

  // A new client for public-address lookups, fixed to the public-address
  // transport and the request timeout current at the call.
  httpclient::Client WanIPClient() const;

  // Tries candidate proxy settings with a HEAD request to target (empty:
  // the default target) without changing anything. Any reply counts.
  errs::Result<ProxyTestResult> TestProxy(const ctx::Context& c, std::string_view mode,
                                          std::string_view proxy_url,
                                          std::string_view target) const;

  // The installation identifier ("wpk_" and 32 hex digits), made and stored
  // on first use. Fails only when the random source fails.
  errs::Result<std::string> InstallID(const ctx::Context& c) const;

  static errs::Result<Preferences> ValidateAndNormalize(const Preferences& preferences) {
    return settings::ValidateAndNormalize(preferences);
  }
  std::string DetectEnvironmentProxy(const env::Env* lookup) const {
    return settings::DetectEnvironmentProxy(lookup);
  }

  // The outbound transport in force (what the shared client sends through).
  std::shared_ptr<httpclient::Transport> CurrentOutboundTransport() const;

  struct Transports {
    std::shared_ptr<httpclient::Transport> outbound;
    std::shared_ptr<httpclient::Transport> wan_ip;
  };

 private:
  friend errs::Result<std::shared_ptr<Manager>> NewManager(const ctx::Context&,
                                                           std::shared_ptr<database::DB>,
                                                           timeutil::Duration, logging::Logger,
                                                           ManagerOptions);
  Manager(std::shared_ptr<database::DB> db, logging::Logger log, ManagerOptions options);

  // A fresh pair of transports for the preferences.
  errs::Result<Transports> BuildTransports(const Preferences& p, int max_redirects) const;
  errs::Result<std::string> EncodeStored(const Preferences& p) const;
  Preferences DecodeStored(std::string_view document, const Preferences& base, bool* ok) const;
  timeutil::Time Now() const;

  std::shared_ptr<database::DB> db_;
  logging::Logger log_;
  ManagerOptions options_;

  mutable std::shared_mutex mu_;
  Preferences current_;
  Transports transports_;
  std::function<void(timeutil::Duration)> on_interval_change_;

  // Serialises whole updates, so the stored document and the preferences
  // in memory always come from the same update.
  std::mutex update_mu_;
};

}  // namespace settings
