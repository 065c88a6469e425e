// Synchronisation of one address source: a Tailscale network's devices into
// the node inventory, or the machine's public WAN addresses into the
// source's snapshot. The outcome ("succeeded", or "failed" with the error's
// sanitised detail text) is recorded on the source row.
//
// The pipelines are free functions over the small interfaces below, so the
// stores can be replaced; Manager::SyncSource passes the real stores and
// adds single-flight per source and logging.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/credential/credential.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/node/node.h"
#include "internal/repository/node_store.h"
#include "internal/repository/public_address_snapshot_store.h"
#include "internal/repository/source_store.h"
#include "internal/source/tailscale/tailscale.h"
#include "internal/source/wanip/prober.h"
#include "internal/timeutil/timeutil.h"

namespace source {

// --- what the pipelines consume ---

// Lists a network's devices (the Tailscale adapter).
class NodeLister {
 public:
  virtual ~NodeLister() = default;
  virtual errs::Result<std::vector<node::Node>> ListNodes(const ctx::Context& c) const = 0;
};

// Replaces a source's node inventory (the node store).
class NodeSnapshotStore {
 public:
  virtual ~NodeSnapshotStore() = default;
  virtual errs::Status UpsertSnapshot(const ctx::Context& c, std::string_view source_id,
                                      const std::vector<node::Node>& nodes) const = 0;
};

// The node inventory as the manager uses it (the node store).
class NodeInventoryStore : public NodeSnapshotStore {
 public:
  virtual errs::Result<int64_t> CountActiveBySource(const ctx::Context& c,
                                                    std::string_view source_id) const = 0;
};

// Records a synchronisation's outcome on the source row (the source store).
class SyncResultStore {
 public:
  virtual ~SyncResultStore() = default;
  virtual errs::Status RecordSyncResult(const ctx::Context& c, std::string_view source_id,
                                        const errs::Error& sync_error) const = 0;
};

// Reads one source row (the source store).
class SourceLoader {
 public:
  virtual ~SourceLoader() = default;
  virtual errs::Result<repository::Source> Get(const ctx::Context& c, std::string_view source_id) const = 0;
};

// Reads and decrypts one credential (the credential store).
class CredentialLoader {
 public:
  virtual ~CredentialLoader() = default;
  virtual errs::Result<credential::Secret> Load(const ctx::Context& c, std::string_view credential_id) const = 0;
};

// Replaces a source's public-address snapshot (the snapshot store).
class PublicAddressSnapshotWriter {
 public:
  virtual ~PublicAddressSnapshotWriter() = default;
  virtual errs::Status Upsert(const ctx::Context& c, const repository::PublicAddressSnapshot& snapshot) const = 0;
};

// --- the interfaces over the real stores ---

// The source store as SourceLoader and SyncResultStore.
class SourceStoreAccess final : public SourceLoader, public SyncResultStore {
 public:
  explicit SourceStoreAccess(std::shared_ptr<const repository::SourceStore> store) : store_(std::move(store)) {}
  errs::Result<repository::Source> Get(const ctx::Context& c, std::string_view source_id) const override;
  errs::Status RecordSyncResult(const ctx::Context& c, std::string_view source_id,
                                const errs::Error& sync_error) const override;

 private:
  std::shared_ptr<const repository::SourceStore> store_;
};

class CredentialStoreAccess final : public CredentialLoader {
 public:
  explicit CredentialStoreAccess(std::shared_ptr<const credential::Store> store) : store_(std::move(store)) {}
  errs::Result<credential::Secret> Load(const ctx::Context& c, std::string_view credential_id) const override;

 private:
  std::shared_ptr<const credential::Store> store_;
};

class NodeStoreAccess final : public NodeInventoryStore {
 public:
  explicit NodeStoreAccess(std::shared_ptr<const repository::NodeStore> store) : store_(std::move(store)) {}
  errs::Status UpsertSnapshot(const ctx::Context& c, std::string_view source_id,
                              const std::vector<node::Node>& nodes) const override;
  errs::Result<int64_t> CountActiveBySource(const ctx::Context& c, std::string_view source_id) const override;

 private:
  std::shared_ptr<const repository::NodeStore> store_;
};

class SnapshotStoreAccess final : public PublicAddressSnapshotWriter {
 public:
  explicit SnapshotStoreAccess(std::shared_ptr<const repository::PublicAddressSnapshotStore> store)
      : store_(std::move(store)) {}
  errs::Status Upsert(const ctx::Context& c, const repository::PublicAddressSnapshot& snapshot) const override;

 private:
  std::shared_ptr<const repository::PublicAddressSnapshotStore> store_;
};

// The node store behind the NodeInventoryStore interface; null stays null.
std::shared_ptr<const NodeInventoryStore> NewNodeInventory(std::shared_ptr<const repository::NodeStore> store);

// --- stored shapes ---

// The stored configuration of a Tailscale source: {"tailnet", "auth_mode"
// (left out when empty, meaning "api_key"), "cli_binary" (left out when
// empty)}.
struct TailscalePersistedConfig {
  std::string tailnet;
  std::string auth_mode;
  std::string cli_binary;
};
// Lenient reading: member names without regard to case, unknown members
// ignored. Fails on text that is not a JSON object or a member of the
// wrong type.
errs::Result<TailscalePersistedConfig> DecodeTailscalePersistedConfig(std::string_view json_text);
std::string EncodeTailscalePersistedConfig(const TailscalePersistedConfig& config);

// The stored credential of an OAuth source: {"client_id", "client_secret"}.
struct TailscaleOAuthCredential {
  std::string client_id;
  std::string client_secret;

  TailscaleOAuthCredential() = default;
  TailscaleOAuthCredential(const TailscaleOAuthCredential&) = delete;
  TailscaleOAuthCredential& operator=(const TailscaleOAuthCredential&) = delete;
  TailscaleOAuthCredential(TailscaleOAuthCredential&&) = default;
  TailscaleOAuthCredential& operator=(TailscaleOAuthCredential&&) = default;
  // Wipes the secret.
  ~TailscaleOAuthCredential();
};
// The JSON document, built straight into the secret buffer.
credential::Secret EncodeOAuthCredential(std::string_view client_id, std::string_view client_secret);
// Reads the document; the parsed copies of the secret are wiped.
errs::Result<TailscaleOAuthCredential> DecodeOAuthCredential(std::string_view bytes);

// Overwrites the bytes of s with zeros and empties it.
void WipeString(std::string& s);

// --- the pipelines ---

// Builds a Tailscale adapter from its settings (any auth mode).
using TailscaleConfigAdapterFactory =
    std::function<errs::Result<std::shared_ptr<tailscale::Source>>(const tailscale::Config& config)>;

// Adapter settings of a stored Tailscale source and the credential bytes
// they were made from. The settings' copies of the secret and the bytes
// are wiped when this is destroyed.
struct TailscaleRuntimeConfig {
  tailscale::Config config;
  std::optional<credential::Secret> secret;

  TailscaleRuntimeConfig() = default;
  TailscaleRuntimeConfig(const TailscaleRuntimeConfig&) = delete;
  TailscaleRuntimeConfig& operator=(const TailscaleRuntimeConfig&) = delete;
  TailscaleRuntimeConfig(TailscaleRuntimeConfig&&) = default;
  TailscaleRuntimeConfig& operator=(TailscaleRuntimeConfig&&) = default;
  ~TailscaleRuntimeConfig();
};

// Turns a stored Tailscale source into adapter settings, loading its
// credential unless it uses the local client. Failures: "decode source
// config: %w", "load source credential: %w", "decode tailscale OAuth
// credential: %w".
errs::Result<TailscaleRuntimeConfig> LoadTailscaleRuntimeConfig(const ctx::Context& c,
                                                                const CredentialLoader& credentials,
                                                                const repository::Source& row);

// Records cause on the source and returns "<step>: <cause>"; when the
// recording fails too, the step wraps both errors joined.
errs::Error RecordSyncFailure(const ctx::Context& c, const SyncResultStore& results, std::string_view source_id,
                              std::string_view step, const errs::Error& cause);

// Lists the nodes, replaces the source's inventory (also with an empty
// list) and records success. A listing or storing failure is recorded and
// returned behind its step ("list source nodes", "persist source
// snapshot").
errs::Status Sync(const ctx::Context& c, std::string_view source_id, const NodeLister* lister,
                  const NodeSnapshotStore* nodes, const SyncResultStore* results);

// The whole Tailscale pipeline from the stored row; every failure is
// recorded on the row.
errs::Status SyncTailscaleConfigSource(const ctx::Context& c, std::string_view source_id, const SourceLoader* sources,
                                       const CredentialLoader* credentials,
                                       const TailscaleConfigAdapterFactory& adapters, const NodeSnapshotStore* nodes,
                                       const SyncResultStore* results);

// What a WAN probe uses besides the stored settings.
struct WanIPSyncOptions {
  // Carries the probe's requests; absent: the prober's own default client.
  std::optional<httpclient::Client> client;
  // Replacements for the built-in endpoint lists and the probe's timings.
  source::wanip::ProberOptions prober;
  // The capture time of the snapshot; null is the system clock.
  std::shared_ptr<const timeutil::Clock> clock;
};

// The whole WAN pipeline from the stored row: probe, replace the snapshot,
// record the outcome.
errs::Status SyncWanIPSource(const ctx::Context& c, std::string_view source_id, const SourceLoader* sources,
                             const PublicAddressSnapshotWriter* snapshots, const SyncResultStore* results,
                             const WanIPSyncOptions& options = {});

}  // namespace source
