// The source manager: the one object through which address sources (a
// Tailscale network, type "tailscale", or the machine's public WAN
// addresses, type "wan-ip") are created, changed, deleted, shown, tested
// and synchronised.
//
// A Tailscale source reaches its network with an API key, an OAuth client
// or the Tailscale client on this machine ("local_cli", at most one source
// system-wide). Its secret is kept encrypted in the credential store and is
// always written in the same transaction as the source row; decrypted and
// plain secrets are wiped before an operation returns.
//
// A change stores only what it changes, on top of the row as it is stored
// when the change is written: the row is read and written in one
// transaction. A connection test runs before, outside any transaction; when
// the settings it tried were replaced meanwhile, the change is refused
// (conflict) and nothing is stored.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/credential/credential.h"
#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/repository/public_address_snapshot_store.h"
#include "internal/repository/source_store.h"
#include "internal/scheduler/scheduler.h"
#include "internal/source/sync.h"
#include "internal/source/tailscale/tailscale.h"
#include "internal/source/wanip/config.h"
#include "internal/source/wanip/prober.h"
#include "internal/timeutil/timeutil.h"

namespace source {

// What a source offers.
using Capability = std::string;
inline constexpr std::string_view kCapabilityNodeInventory = "node_inventory";
inline constexpr std::string_view kCapabilityPublicAddress = "public_address";

// The conflict text of a second source on the local client; the field is
// the name of the source that holds the local client.
inline constexpr std::string_view kLocalCLITakenFormat =
    "网络「{}」已占用本机直连模式，新增额外 Tailscale 网络请使用 OAuth 客户端或 API 密钥";

// The last public-address snapshot of a WAN source.
struct PublicAddressSummary {
  std::string ipv4;             // "ipv4", omitted when empty
  std::string ipv6;             // "ipv6", omitted when empty
  timeutil::Time captured_at{};  // "captured_at", UTC

  friend bool operator==(const PublicAddressSummary&, const PublicAddressSummary&) = default;
};

// A source as it leaves the subsystem. Members commented "omitted" are left
// out of the JSON when empty, false or absent.
struct SourceView {
  std::string id;                         // "id"
  std::string name;                       // "name"
  std::string type;                       // "type"
  std::vector<Capability> capabilities;   // "capabilities", always written
  std::string auth_mode;                  // "auth_mode", omitted (Tailscale only)
  std::string tailnet;                    // "tailnet", omitted (Tailscale only)
  std::optional<wanip::Config> config;    // "config", omitted (WAN only)
  bool enabled = false;                   // "enabled"
  bool credential_configured = false;     // "credential_configured"
  std::optional<timeutil::Time> last_sync_at;  // "last_sync_at", omitted
  std::string last_sync_status;           // "last_sync_status", omitted
  std::string last_error;                 // "last_error", omitted (sanitised text)
  std::optional<PublicAddressSummary> public_address;  // "public_address", omitted (WAN only)
  std::optional<int64_t> node_count;      // "node_count", omitted when absent; 0 is written

  friend bool operator==(const SourceView&, const SourceView&) = default;
};
void to_json(nlohmann::ordered_json& j, const PublicAddressSummary& summary);
void to_json(nlohmann::ordered_json& j, const SourceView& view);
void to_json(nlohmann::json& j, const SourceView& view);

struct CreateTailscaleInput {
  std::string name;
  std::string auth_mode;  // "api_key" (also empty), "oauth" or "local_cli", any case
  std::string tailnet;
  std::string api_key;
  std::string oauth_client_id;
  std::string oauth_client_secret;
  bool enabled = false;
};

// Absent members keep the stored values; present and empty is not absent.
struct UpdateTailscaleInput {
  std::optional<std::string> name{};
  std::optional<std::string> auth_mode{};
  std::optional<std::string> tailnet{};
  std::optional<std::string> api_key{};
  std::optional<std::string> oauth_client_id{};
  std::optional<std::string> oauth_client_secret{};
  std::optional<bool> enabled{};

  bool Empty() const;
};

struct CreateWanIPInput {
  std::string name;
  wanip::Config config;
  bool enabled = false;
};

struct UpdateWanIPInput {
  std::optional<std::string> name{};
  std::optional<wanip::Config> config{};
  std::optional<bool> enabled{};

  bool Empty() const;
};

// Builds an "api_key" adapter from a tailnet and a key.
using TailscaleAdapterFactory = std::function<errs::Result<std::shared_ptr<tailscale::Source>>(
    const std::string& tailnet, const std::string& api_key)>;
// Returns the client of the next WAN probe; an empty result falls back to
// the manager's client.
using WanIPClientProvider = std::function<std::optional<httpclient::Client>()>;

class Manager;

// Refuses a missing store with "source manager dependencies must not be
// nil". Without a client, one with a 15-second whole-request limit is used.
errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const repository::SourceStore> sources,
                                                  std::shared_ptr<const credential::Store> credentials,
                                                  std::shared_ptr<const NodeInventoryStore> nodes,
                                                  std::shared_ptr<const repository::PublicAddressSnapshotStore> addresses,
                                                  std::shared_ptr<httpclient::Client> client = nullptr);

// Shared by the API's request tasks, the scheduler and the desktop window.
// Only SyncSource keeps state (the running synchronisations); the setters
// are called before the manager is shared.
class Manager {
 public:
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // --- settings ---
  void SetLogger(logging::Logger logger) { logger_ = std::move(logger); }
  void SetWanIPClientProvider(WanIPClientProvider provider) { wan_ip_client_ = std::move(provider); }
  // Replace the adapter constructors; an empty function is ignored.
  void SetTailscaleAdapterFactory(TailscaleAdapterFactory factory);
  void SetTailscaleConfigAdapterFactory(TailscaleConfigAdapterFactory factory);
  // Replacements for the WAN prober's built-in endpoints and timings.
  void SetWanIPProberOptions(wanip::ProberOptions options) { prober_options_ = std::move(options); }
  // Replace the random source of IDs and the clock of snapshot times; null
  // restores the secure source or the system clock.
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }
  // The OAuth token cache every adapter of this manager shares.
  const std::shared_ptr<tailscale::TokenCache>& token_cache() const { return token_cache_; }

  // --- management ---
  errs::Result<SourceView> CreateTailscale(const ctx::Context& c, const CreateTailscaleInput& input) const;
  errs::Result<SourceView> UpdateTailscale(const ctx::Context& c, std::string_view id,
                                           const UpdateTailscaleInput& input) const;
  errs::Result<SourceView> CreateWanIP(const ctx::Context& c, const CreateWanIPInput& input) const;
  errs::Result<SourceView> UpdateWanIP(const ctx::Context& c, std::string_view id,
                                       const UpdateWanIPInput& input) const;
  // Deletes the source with its nodes, publications, DDNS records and their
  // managed records, and its credential once nothing refers to it, in one
  // transaction.
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;

  // --- views, tests, synchronisation ---
  // Every readable source with its runtime data, ordered by name, then ID.
  // A row that cannot be shown is left out and logged at warn level.
  errs::Result<std::vector<SourceView>> List(const ctx::Context& c) const;
  errs::Result<SourceView> Get(const ctx::Context& c, std::string_view id) const;
  // Checks that an enabled source works; stores nothing.
  errs::Status TestSource(const ctx::Context& c, std::string_view id) const;
  errs::Status TestTailscale(const ctx::Context& c, std::string_view id) const;
  // Synchronises one source. The synchronisation runs on a thread and a
  // context of the manager's own, not on any caller's: while it runs,
  // every caller of the source waits for it and shares its result, and a
  // caller whose own context ends stops waiting (with that context's
  // error) without ending it for the others. It ends when its work ends or
  // the manager stops.
  errs::Status SyncSource(const ctx::Context& c, std::string_view id) const;
  // Ends the running synchronisations (their context is cancelled) and
  // waits for their threads; later synchronisations are refused. Called
  // before the database closes; the destructor calls it too.
  void Stop() const;
  // Upgrades stored legacy WAN probe settings; rows that cannot be read or
  // written are left as they are.
  errs::Status MigrateWanIPConfigs(const ctx::Context& c) const;

  // How many callers wait for the running synchronisation of the source
  // (0 when none runs). For diagnostics and tests.
  size_t SyncWaiters(std::string_view id) const;

 private:
  friend errs::Result<std::shared_ptr<Manager>> NewManager(
      std::shared_ptr<const repository::SourceStore>, std::shared_ptr<const credential::Store>,
      std::shared_ptr<const NodeInventoryStore>, std::shared_ptr<const repository::PublicAddressSnapshotStore>,
      std::shared_ptr<httpclient::Client>);
  Manager() = default;

  // One running synchronisation: fires done once for every waiter.
  struct InflightSync {
    bool done = false;
    errs::Error err;
    size_t waiters = 0;
    std::condition_variable cv;  // waits under the manager's mutex
  };

  // Adapter building.
  errs::Result<std::shared_ptr<tailscale::Source>> DefaultAPIKeyAdapter(const std::string& tailnet,
                                                                        const std::string& api_key) const;
  errs::Result<std::shared_ptr<tailscale::Source>> DefaultConfigAdapter(const tailscale::Config& config) const;
  errs::Result<std::shared_ptr<tailscale::Source>> TailscaleAdapter(const ctx::Context& c, std::string_view id) const;
  // Builds the adapter of an input's settings; a refusal is a validation
  // error.
  errs::Result<std::shared_ptr<tailscale::Source>> BuildCheckedAdapter(const tailscale::Config& config) const;

  // Refuses when a source other than except_id uses the local client; the
  // first check reads the store, the binding one runs inside the write
  // transaction.
  errs::Status EnsureSingleLocalCLI(const ctx::Context& c, std::string_view except_id) const;
  errs::Status EnsureSingleLocalCLITx(const ctx::Context& c, database::Tx& tx, std::string_view except_id) const;
  // Deletes the credential when no source row refers to it any more.
  errs::Status DeleteUnreferencedCredentialTx(const ctx::Context& c, database::Tx& tx,
                                              const std::string& credential_id) const;

  errs::Result<std::string> NewID() const;
  timeutil::Time Now() const;
  std::optional<httpclient::Client> WanIPClient() const;
  WanIPSyncOptions WanIPOptions() const;

  errs::Result<SourceView> RuntimeView(const ctx::Context& c, const repository::Source& row) const;
  errs::Status RunSync(const ctx::Context& c, const std::string& id) const;
  errs::Error LogSyncFailure(std::string_view id, ctx::TimePoint started, const errs::Error& err) const;

  std::shared_ptr<httpclient::Client> client_;
  WanIPClientProvider wan_ip_client_;
  std::shared_ptr<const credential::Store> credentials_;
  std::shared_ptr<const repository::SourceStore> sources_;
  std::shared_ptr<const NodeInventoryStore> nodes_;
  std::shared_ptr<const repository::PublicAddressSnapshotStore> addresses_;
  // The stores behind the pipelines' interfaces.
  std::shared_ptr<const SourceStoreAccess> source_access_;
  std::shared_ptr<const CredentialStoreAccess> credential_access_;
  std::shared_ptr<const SnapshotStoreAccess> address_access_;

  // The running synchronisations and their threads. A thread whose work
  // ended leaves its ID in ended_threads_; it is joined by the next
  // SyncSource or by Stop.
  mutable std::mutex mutex_;
  mutable std::map<std::string, std::shared_ptr<InflightSync>, std::less<>> syncing_;
  mutable std::vector<std::thread> sync_threads_;
  mutable std::vector<std::thread::id> ended_threads_;
  mutable bool stopped_ = false;
  // The context of every synchronisation, cancelled by Stop.
  ctx::Context lifetime_ = ctx::Context::Background();
  ctx::CancelFunc stop_;

  logging::Logger logger_;
  TailscaleAdapterFactory tailscale_adapters_;
  TailscaleConfigAdapterFactory tailscale_config_adapters_;
  std::shared_ptr<tailscale::TokenCache> token_cache_;
  wanip::ProberOptions prober_options_;
  std::shared_ptr<ident::Random> random_;
  std::shared_ptr<const timeutil::Clock> clock_;
};

// The stored-view helpers shared by the manager's operations.

// The view of a row without runtime data. Fails (no kind) for a stored
// configuration it cannot read: "invalid persisted source config",
// "invalid persisted source auth_mode", "unsupported source type %q", or
// the errors of the WAN configuration.
errs::Result<SourceView> MakeSourceView(const repository::Source& row);

// Refuses a display name holding a control character (validation error
// "source name must not contain control characters"); the name is
// otherwise free text.
errs::Status CheckSourceName(std::string_view name);

// Cleans WAN probe settings for storing: blank URLs of families on the
// built-in endpoints dropped, the rest trimmed, then validated (a
// validation error around the settings' own).
errs::Result<wanip::Config> NormalizeWanIPConfig(const wanip::Config& config);
// Reads stored WAN probe settings: "invalid persisted wan-ip source config"
// when they do not decode, a validation error when they are not valid.
errs::Result<wanip::Config> DecodeWanIPConfig(std::string_view json_text);

// The manager as the scheduler (and the API's apply route) sees it.
class SchedulerSources final : public scheduler::Sources {
 public:
  explicit SchedulerSources(std::shared_ptr<Manager> manager) : manager_(std::move(manager)) {}
  errs::Result<std::vector<scheduler::SourceInfo>> List(const ctx::Context& c) override;
  errs::Status SyncSource(const ctx::Context& c, const std::string& source_id) override;

 private:
  std::shared_ptr<Manager> manager_;
};

}  // namespace source
