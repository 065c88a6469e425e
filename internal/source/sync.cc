#include "internal/source/sync.h"

#include <openssl/crypto.h>

#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/provider.h"
#include "internal/source/wanip/config.h"
#include "internal/text/text.h"

namespace source {

namespace detail_source_sync {

// Overwrites every text inside a parsed document before it is dropped.
void WipeJSONStrings(nlohmann::json& j) {
  if (j.is_string()) {
    WipeString(j.get_ref<std::string&>());
  } else if (j.is_object() || j.is_array()) {
    for (auto& member : j) WipeJSONStrings(member);
  }
}

// Appends s as a JSON string literal.
void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (char ch : s) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u00";
          out.push_back(kHex[byte >> 4]);
          out.push_back(kHex[byte & 0xf]);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
}

// Records a pipeline failure that is not behind a step: the failure itself
// when recording worked, else context around both errors.
errs::Error RecordPipelineFailure(const ctx::Context& c, const SyncResultStore& results, std::string_view source_id,
                                  std::string_view wrapper, const errs::Error& failure) {
  auto recorded = results.RecordSyncResult(c, source_id, failure);
  if (recorded) return failure;
  return errs::Wrap(errs::Join({failure, errs::Wrap(recorded.error(), "record source failure")}), wrapper);
}

// The Tailscale adapter as a NodeLister.
class AdapterLister final : public NodeLister {
 public:
  explicit AdapterLister(std::shared_ptr<const tailscale::Source> adapter) : adapter_(std::move(adapter)) {}
  errs::Result<std::vector<node::Node>> ListNodes(const ctx::Context& c) const override {
    return adapter_->ListNodes(c);
  }

 private:
  std::shared_ptr<const tailscale::Source> adapter_;
};

}  // namespace detail_source_sync

namespace dss = detail_source_sync;

// --- store access ---

errs::Result<repository::Source> SourceStoreAccess::Get(const ctx::Context& c, std::string_view source_id) const {
  return store_->Get(c, source_id);
}

errs::Status SourceStoreAccess::RecordSyncResult(const ctx::Context& c, std::string_view source_id,
                                                 const errs::Error& sync_error) const {
  return store_->RecordSyncResult(c, source_id, sync_error);
}

errs::Result<credential::Secret> CredentialStoreAccess::Load(const ctx::Context& c,
                                                             std::string_view credential_id) const {
  return store_->Load(c, credential_id);
}

errs::Status NodeStoreAccess::UpsertSnapshot(const ctx::Context& c, std::string_view source_id,
                                             const std::vector<node::Node>& nodes) const {
  return store_->UpsertSnapshot(c, source_id, nodes);
}

errs::Result<int64_t> NodeStoreAccess::CountActiveBySource(const ctx::Context& c, std::string_view source_id) const {
  return store_->CountActiveBySource(c, source_id);
}

errs::Status SnapshotStoreAccess::Upsert(const ctx::Context& c,
                                         const repository::PublicAddressSnapshot& snapshot) const {
  return store_->Upsert(c, snapshot);
}

std::shared_ptr<const NodeInventoryStore> NewNodeInventory(std::shared_ptr<const repository::NodeStore> store) {
  if (!store) return nullptr;
  return std::make_shared<NodeStoreAccess>(std::move(store));
}

// --- stored shapes ---

void WipeString(std::string& s) { provider::Wipe(s); }

errs::Result<TailscalePersistedConfig> DecodeTailscalePersistedConfig(std::string_view json_text) {
  auto parsed = jsonx::Parse(json_text);
  if (!parsed) return errs::Fail(parsed.error());
  TailscalePersistedConfig out;
  jsonx::Reader r(*parsed, "source config");
  r.String("tailnet", out.tailnet).String("auth_mode", out.auth_mode).String("cli_binary", out.cli_binary);
  if (!r) return errs::Fail(r.Err());
  return out;
}

std::string EncodeTailscalePersistedConfig(const TailscalePersistedConfig& config) {
  jsonx::OrderedJson j = jsonx::OrderedJson::object();
  j["tailnet"] = config.tailnet;
  jsonx::SetIfNotEmpty(j, "auth_mode", config.auth_mode);
  jsonx::SetIfNotEmpty(j, "cli_binary", config.cli_binary);
  return jsonx::Dump(j);
}

TailscaleOAuthCredential::~TailscaleOAuthCredential() {
  WipeString(client_id);
  WipeString(client_secret);
}

credential::Secret EncodeOAuthCredential(std::string_view client_id, std::string_view client_secret) {
  std::string out;
  // Room for both values fully escaped, so the buffer never reallocates and
  // leaves a copy of the secret behind.
  out.reserve(40 + 6 * (client_id.size() + client_secret.size()));
  out += "{\"client_id\":";
  dss::AppendJSONString(out, client_id);
  out += ",\"client_secret\":";
  dss::AppendJSONString(out, client_secret);
  out += "}";
  return credential::Secret(std::move(out));
}

errs::Result<TailscaleOAuthCredential> DecodeOAuthCredential(std::string_view bytes) {
  auto parsed = jsonx::Parse(bytes);
  if (!parsed) return errs::Fail(parsed.error());
  TailscaleOAuthCredential out;
  jsonx::Reader r(*parsed, "tailscale OAuth credential");
  r.String("client_id", out.client_id).String("client_secret", out.client_secret);
  errs::Error err = r.Err();
  dss::WipeJSONStrings(*parsed);
  if (err) return errs::Fail(err);
  return out;
}

// --- runtime settings ---

TailscaleRuntimeConfig::~TailscaleRuntimeConfig() {
  WipeString(config.api_key);
  WipeString(config.oauth_secret);
}

errs::Result<TailscaleRuntimeConfig> LoadTailscaleRuntimeConfig(const ctx::Context& c,
                                                                const CredentialLoader& credentials,
                                                                const repository::Source& row) {
  auto persisted = DecodeTailscalePersistedConfig(row.config);
  if (!persisted) return errs::Fail(errs::Wrap(persisted.error(), "decode source config"));
  auto mode = tailscale::NormalizeAuthMode(persisted->auth_mode);
  if (!mode) return errs::Fail(errs::Wrap(mode.error(), "decode source config"));

  TailscaleRuntimeConfig out;
  out.config.auth_mode = *mode;
  out.config.tailnet = std::string(text::TrimSpace(persisted->tailnet));
  out.config.cli_binary = std::string(text::TrimSpace(persisted->cli_binary));
  if (*mode == tailscale::kAuthModeLocalCLI) {
    if (out.config.tailnet.empty()) out.config.tailnet.push_back('-');
    return out;
  }

  auto secret = credentials.Load(c, row.credential_id);
  if (!secret) return errs::Fail(errs::Wrap(secret.error(), "load source credential"));
  if (*mode == tailscale::kAuthModeOAuth) {
    auto pair = DecodeOAuthCredential(secret->view());
    if (!pair) {
      secret->Wipe();
      return errs::Fail(errs::Wrap(pair.error(), "decode tailscale OAuth credential"));
    }
    out.config.oauth_id = std::string(text::TrimSpace(pair->client_id));
    out.config.oauth_secret = std::string(text::TrimSpace(pair->client_secret));
  } else {
    out.config.api_key = std::string(secret->view());
  }
  out.secret = std::move(*secret);
  return out;
}

// --- pipelines ---

errs::Error RecordSyncFailure(const ctx::Context& c, const SyncResultStore& results, std::string_view source_id,
                              std::string_view step, const errs::Error& cause) {
  auto recorded = results.RecordSyncResult(c, source_id, cause);
  if (recorded) return errs::Wrap(cause, step);
  return errs::Wrap(errs::Join({cause, errs::Wrap(recorded.error(), "record source failure")}), step);
}

errs::Status Sync(const ctx::Context& c, std::string_view source_id, const NodeLister* lister,
                  const NodeSnapshotStore* nodes, const SyncResultStore* results) {
  if (source_id.empty()) return std::unexpected(errs::New("source ID must not be empty"));
  if (lister == nullptr || nodes == nullptr || results == nullptr) {
    return std::unexpected(errs::New("source sync dependencies must not be nil"));
  }
  auto listed = lister->ListNodes(c);
  if (!listed) return std::unexpected(RecordSyncFailure(c, *results, source_id, "list source nodes", listed.error()));
  if (auto stored = nodes->UpsertSnapshot(c, source_id, *listed); !stored) {
    return std::unexpected(RecordSyncFailure(c, *results, source_id, "persist source snapshot", stored.error()));
  }
  if (auto recorded = results->RecordSyncResult(c, source_id, errs::Error()); !recorded) {
    return std::unexpected(errs::Wrap(recorded.error(), "record source success"));
  }
  return {};
}

errs::Status SyncTailscaleConfigSource(const ctx::Context& c, std::string_view source_id, const SourceLoader* sources,
                                       const CredentialLoader* credentials,
                                       const TailscaleConfigAdapterFactory& adapters, const NodeSnapshotStore* nodes,
                                       const SyncResultStore* results) {
  if (sources == nullptr || credentials == nullptr || nodes == nullptr || results == nullptr || !adapters) {
    return std::unexpected(errs::New("source sync dependencies must not be nil"));
  }
  auto fail = [&](const errs::Error& failure) -> errs::Status {
    return std::unexpected(dss::RecordPipelineFailure(c, *results, source_id, "source sync", failure));
  };

  auto row = sources->Get(c, source_id);
  if (!row) return fail(errs::Wrap(row.error(), "load source"));
  if (!row->enabled || row->type != repository::kSourceTypeTailscale) {
    return fail(apperror::New(apperror::kConflict, "source is not an enabled tailscale source"));
  }
  auto runtime = LoadTailscaleRuntimeConfig(c, *credentials, *row);
  if (!runtime) return fail(runtime.error());
  auto adapter = adapters(runtime->config);
  if (!adapter) return fail(errs::Wrap(adapter.error(), "create tailscale source"));
  if (!*adapter) return fail(errs::New("create tailscale source: adapter factory returned no adapter"));
  const dss::AdapterLister lister(*adapter);
  return Sync(c, source_id, &lister, nodes, results);
}

errs::Status SyncWanIPSource(const ctx::Context& c, std::string_view source_id, const SourceLoader* sources,
                             const PublicAddressSnapshotWriter* snapshots, const SyncResultStore* results,
                             const WanIPSyncOptions& options) {
  if (sources == nullptr || snapshots == nullptr || results == nullptr) {
    return std::unexpected(errs::New("wan-ip sync dependencies must not be nil"));
  }
  auto fail = [&](const errs::Error& failure) -> errs::Status {
    return std::unexpected(dss::RecordPipelineFailure(c, *results, source_id, "wan-ip source sync", failure));
  };

  auto row = sources->Get(c, source_id);
  if (!row) return fail(errs::Wrap(row.error(), "load source"));
  if (!row->enabled || row->type != repository::kSourceTypeWANIP) {
    return fail(apperror::New(apperror::kConflict, "source is not an enabled wan-ip source"));
  }
  auto config = wanip::ParseConfig(row->config);
  if (!config) {
    return fail(apperror::New(apperror::kValidation, errs::Wrap(config.error(), "decode wan-ip source config")));
  }
  auto prober = wanip::New(options.client, *config, options.prober);
  if (!prober) {
    return fail(apperror::New(apperror::kValidation, errs::Wrap(prober.error(), "create wan-ip prober")));
  }
  auto snapshot = prober->Probe(c);
  if (!snapshot) {
    if (errs::Error done = c.Err()) return fail(done);
    return fail(apperror::New(apperror::kTemporary, errs::Wrap(snapshot.error(), "probe public IP")));
  }

  repository::PublicAddressSnapshot stored;
  stored.source_id = std::string(source_id);
  if (snapshot->ipv4.IsValid()) stored.ipv4 = snapshot->ipv4;
  if (snapshot->ipv6.IsValid()) stored.ipv6 = snapshot->ipv6;
  stored.captured_at = options.clock ? options.clock->Now() : timeutil::SystemClock().Now();
  if (auto written = snapshots->Upsert(c, stored); !written) {
    return fail(errs::Wrap(written.error(), "persist public address snapshot"));
  }
  if (auto recorded = results->RecordSyncResult(c, source_id, errs::Error()); !recorded) {
    return std::unexpected(errs::Wrap(recorded.error(), "record wan-ip source success"));
  }
  return {};
}

}  // namespace source
