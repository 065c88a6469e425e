// The free-subdomain hub client: the hub's address, its catalogue, lease
// claims, imports by recovery code, and the lease state of every free zone
// (providers of type "tamrik_free"), plus the small operations the record
// routes share with it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/api.h"
#include "internal/api/heartbeat.h"
#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"

namespace api {

// The provider type of free subdomains.
inline constexpr std::string_view kFreeProviderType = "tamrik_free";
// The current scheme of recovery codes and the older ones still read.
inline constexpr std::string_view kRecoveryScheme = "quorel-free://";
inline constexpr std::string_view kLegacyRecoverySchemes[] = {"zorv-free://", "tamrik-free://"};
// Prefixes of bare lease tokens accepted as recovery codes.
inline constexpr std::string_view kLeaseTokenPrefixes[] = {"wpq_", "fqz_", "yxq_"};
// The longest recovery code read, in bytes, white space around it
// included: its token becomes a request header, and real codes are far
// shorter.
inline constexpr size_t kMaxRecoveryCodeBytes = 8 * 1024;
// The record quota of a free zone when nothing else is known.
inline constexpr int64_t kDefaultFreeZoneQuota = 20;
// At most this much of a hub answer is used.
inline constexpr size_t kMaxHubReplyBytes = 1 << 20;
// Redirects one hub exchange follows at most.
inline constexpr int kMaxHubRedirects = 10;

// One exchange with a hub. The request's address and every redirect hop
// must pass the hub address rule (settings::IsUsableHubAddress); a hop that
// breaks it, or one redirect too many, ends the exchange with an error. A
// hop to another origin goes without the Authorization header. At most
// kMaxHubReplyBytes and one byte of the answer are read; a longer answer
// comes back with its status and an empty body, which no caller takes for
// a hub document.
errs::Result<httpclient::Response> ExchangeWithHub(const httpclient::Client& client,
                                                   const ctx::Context& c, httpclient::Request req);

// What the API keeps for the hub client, the notices and the heartbeat:
// the lock over the metadata documents of notices and caches, the built-in
// hub address and the heartbeat tasks. One per handler.
class HubState {
 public:
  // No built-in hub: only a hub the environment, the settings or a stored
  // free-subdomain provider names is used. The program passes its
  // built-in address.
  HubState();
  explicit HubState(std::string builtin_endpoint);

  // Serialises every read-modify-write of the notices and cache documents.
  std::mutex& notice_mutex() const { return notice_mu_; }
  // The built-in hub address (trimmed, no trailing "/"); may be empty.
  const std::string& builtin_endpoint() const { return builtin_endpoint_; }
  HeartbeatTasks& heartbeats() const { return heartbeats_; }

  // The server the handler's default heartbeat triggers work with; null
  // stops them.
  void BindServer(const Server* server);
  // A heartbeat for the bound server (see TriggerHeartbeatAsync).
  void TriggerHeartbeat(bool force) const;

 private:
  mutable std::mutex notice_mu_;
  std::string builtin_endpoint_;
  mutable HeartbeatTasks heartbeats_;
  mutable std::mutex bound_mu_;
  const Server* bound_ = nullptr;
};

// The text trimmed, with trailing "/" removed.
std::string TrimHubEndpoint(std::string_view endpoint);

// The hub named by QUOREL_HUB_URL, ZORV_HUB_URL or TAMRIK_HUB_URL (the first
// set to a non-blank value), else the stored runtime setting; may be empty.
// A null lookup skips the environment.
std::string ResolveEffectiveHubEndpoint(std::string_view stored, const env::Env* lookup);

// The update manifest on the effective hub (or the built-in hub when none
// is named): "<hub>/v1/updates/manifest.json" for an https hub, else empty.
std::string ResolveHubUpdateFeedURL(std::string_view stored, const env::Env* lookup);

// The effective hub; else the hub endpoint stored in the credential of one
// of the newest free-subdomain providers (enabled ones first); else the
// built-in hub.
std::string ResolveEffectiveHubEndpointWithFallback(const Server& s, const ctx::Context& c,
                                                    std::string_view stored,
                                                    const env::Env* lookup);

// Refuses hub endpoints a request, a recovery code or a provider's
// credential supplies unless they are https, or http to a loopback host,
// with a host and without user information, query or fragment: a lease
// token must never travel in the clear or to a host a pasted code names.
errs::Status CheckSuppliedHubEndpoint(std::string_view endpoint);

// A parsed recovery code. The token is wiped when the value goes.
struct RecoveryCode {
  std::string subdomain;
  std::string endpoint;
  std::string token;

  RecoveryCode() = default;
  RecoveryCode(RecoveryCode&&) = default;
  RecoveryCode& operator=(RecoveryCode&&) = default;
  RecoveryCode(const RecoveryCode&) = delete;
  RecoveryCode& operator=(const RecoveryCode&) = delete;
  ~RecoveryCode();
};

// Reads "quorel-free://<name>?endpoint=<hub>#<token>" (also the older
// schemes) or a bare lease token; a code over kMaxRecoveryCodeBytes is
// refused before it is read. Failures are plain errors with the
// user-facing text.
errs::Result<RecoveryCode> ParseFreeRecoveryCode(std::string_view code);
// The URL form: the hub endpoint query-encoded, name and token as they are.
std::string ComposeFreeRecoveryCode(std::string_view fqdn, std::string_view endpoint,
                                    std::string_view token);
// A hub recovery code with an older scheme moved to the current one; any
// other text unchanged (trimmed).
std::string UpgradeRecoveryCodeScheme(std::string_view code);

// The hub's error message of an answer ("error": {"message": ...}), else
// "云端服务返回 HTTP <status>".
std::string ExtractHubErrorMessage(std::string_view body, int status);

// One free zone's lease state.
struct FreeLeaseStatusView {
  std::string zone_id;
  std::string provider_id;
  std::string fqdn;
  std::string prefix;
  std::string base_domain;
  std::string endpoint;
  std::string status;
  int64_t record_count = 0;
  int64_t local_record_count = 0;
  int64_t remote_record_count = 0;
  int64_t max_records = 0;
  int64_t remaining_records = 0;
  bool quota_exceeded = false;
  int64_t min_ttl = 0;
  std::string target_ip_policy;  // left out when empty
  std::string checked_at;
  std::string error;  // left out when empty
};
void to_json(nlohmann::ordered_json& j, const FreeLeaseStatusView& v);

// The lease state of every free zone (or only zone_id), in zone-name order,
// each asked of its hub with an 8-second limit. A zone's failure becomes
// its row's status and error; only the zone query fails the call.
errs::Result<std::vector<FreeLeaseStatusView>> InspectFreeZoneLeases(
    const Server& s, const ctx::Context& c, const httpclient::Client& client,
    std::string_view zone_id, std::optional<std::string> install_id);

// How many records a node publication of record_type needs: 1 for "A",
// "AAAA" or empty; for any other type the node's non-blank addresses, at
// least 1.
int64_t EstimateNodeRecordsNeeded(const Server& s, const ctx::Context& c, std::string_view node_id,
                                  std::string_view record_type);

// The hub routes: catalogue, claim, import and leases.
void RegisterHubRoutes(Router& router);

}  // namespace api
