/*
 * Sets up the source manager and carries out WAN-IP creation and update, source deletion and the
 * building of Tailscale adapters. NewManager wires the stores, the HTTP client, a shared token
 * cache and two default adapter factories, which the setters can replace. WAN-IP input goes
 * through a name check and config normalisation, is encoded into a row, stored, and returned as a
 * view built from that same row. Update and delete read the row and write it inside one
 * transaction, and leave that transaction by returning an error. A small adapter at the end gives
 * the scheduler its reduced view of the manager.
 */
#include "internal/source/source.h"

#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/text/text.h"

namespace source {

namespace detail_source_manager {

constexpr std::chrono::seconds kDefaultClientTimeout{15};

errs::Error ValidationText(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}

// The entries trimmed, in order, without blank ones.
std::vector<std::string> TrimNonEmptyURLs(const std::vector<std::string>& urls) {
  // The input {" a ", "  ", "b"} gives {"a", "b"}. The trimmed view points into the caller's
  // string, so out must hold copies of its own.
  std::vector<std::string> out;
  for (const std::string& url : urls) {
    std::string_view trimmed = text::TrimSpace(url);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// The cleaning of NormalizeWanIPConfig, with the settings' own error.
errs::Result<wanip::Config> NormalizeWanIPConfigValue(const wanip::Config& config) {
  wanip::Config out = config;
  for (wanip::IPFamilyConfig* family : {&out.ipv4, &out.ipv6}) {
    // Blank entries are dropped only for a family without override. An overriding family keeps its
    // list untouched here, so Validate judges exactly the entries that were given, blank ones
    // included.
    if (!family->override) family->api_urls = TrimNonEmptyURLs(family->api_urls);
  }
  if (auto valid = out.Validate(); !valid) return errs::Fail(valid.error());
  // Runs after validation because it can no longer remove an entry, only trim it. It matters for
  // overriding families; the other lists were already trimmed above.
  for (wanip::IPFamilyConfig* family : {&out.ipv4, &out.ipv6}) {
    for (std::string& url : family->api_urls) url = std::string(text::TrimSpace(url));
  }
  return out;
}

}  // namespace detail_source_manager

namespace dsm = detail_source_manager;

// Tests whether each member is present, not its value: an input holding only enabled = false, or a
// name set to "", is not empty.
bool UpdateTailscaleInput::Empty() const {
  return !name && !auth_mode && !tailnet && !api_key && !oauth_client_id && !oauth_client_secret && !enabled;
}

bool UpdateWanIPInput::Empty() const { return !name && !config && !enabled; }

errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<const repository::SourceStore> sources,
                                                  std::shared_ptr<const credential::Store> credentials,
                                                  std::shared_ptr<const NodeInventoryStore> nodes,
                                                  std::shared_ptr<const repository::PublicAddressSnapshotStore> addresses,
                                                  std::shared_ptr<httpclient::Client> client) {
  // The client is not among the required arguments, since a null one is replaced below.
  if (!sources || !credentials || !nodes || !addresses) {
    return errs::Fail(errs::New("source manager dependencies must not be nil"));
  }
  if (!client) {
    // Without a transport of our own the adapters and probes make theirs.
    if (auto transport = httpclient::NewCurlTransport({})) {
      // If no transport could be made, client stays null and construction still succeeds;
      // WanIPClient then reports no client unless a provider supplies one.
      client = std::make_shared<httpclient::Client>(*transport, dsm::kDefaultClientTimeout);
    }
  }
  // The constructor is private and only this friend function may call it, so std::make_shared
  // cannot be used.
  std::shared_ptr<Manager> m(new Manager());
  std::tie(m->lifetime_, m->stop_) = ctx::WithCancel(ctx::Context::Background());
  m->client_ = std::move(client);
  // The manager keeps its own reference to these three stores, and the access wrappers below share
  // them. The copies must come before the moves into the wrappers, or the members would be left
  // null.
  m->credentials_ = credentials;
  m->sources_ = sources;
  m->nodes_ = std::move(nodes);
  m->addresses_ = addresses;
  m->source_access_ = std::make_shared<SourceStoreAccess>(std::move(sources));
  m->credential_access_ = std::make_shared<CredentialStoreAccess>(std::move(credentials));
  m->address_access_ = std::make_shared<SnapshotStoreAccess>(std::move(addresses));
  m->token_cache_ = std::make_shared<tailscale::TokenCache>();
  // The manager is never moved (it lives behind this shared pointer), so
  // the defaults may keep its address.
  Manager* self = m.get();
  // The factories hold a raw pointer because they are stored in the manager itself; a captured
  // shared pointer would make it own itself, and it would never be destroyed.
  m->tailscale_adapters_ = [self](const std::string& tailnet, const std::string& api_key) {
    return self->DefaultAPIKeyAdapter(tailnet, api_key);
  };
  m->tailscale_config_adapters_ = [self](const tailscale::Config& config) {
    return self->DefaultConfigAdapter(config);
  };
  return m;
}

void Manager::SetTailscaleAdapterFactory(TailscaleAdapterFactory factory) {
  if (factory) tailscale_adapters_ = std::move(factory);
}

// TailscaleAdapter calls this factory for every auth mode. Replacing it also takes
// DefaultConfigAdapter out of that path, and with it the hand-over to the API-key factory.
void Manager::SetTailscaleConfigAdapterFactory(TailscaleConfigAdapterFactory factory) {
  if (factory) tailscale_config_adapters_ = std::move(factory);
}

errs::Result<std::shared_ptr<tailscale::Source>> Manager::DefaultAPIKeyAdapter(const std::string& tailnet,
                                                                               const std::string& api_key) const {
  tailscale::Config config;
  config.auth_mode = std::string(tailscale::kAuthModeAPIKey);
  config.tailnet = tailnet;
  config.api_key = api_key;
  config.base_url = std::string(tailscale::kDefaultBaseURL);
  tailscale::Options options;
  // Uses the manager's one cache, as DefaultConfigAdapter does, so adapters built separately share
  // tokens.
  options.token_cache = token_cache_;
  return tailscale::NewWithConfig(client_, std::move(config), std::move(options));
}

errs::Result<std::shared_ptr<tailscale::Source>> Manager::DefaultConfigAdapter(const tailscale::Config& config) const {
  auto mode = tailscale::NormalizeAuthMode(config.auth_mode);
  if (!mode) return errs::Fail(mode.error());
  // API-key mode goes through the replaceable factory, which receives only the tailnet and the
  // key; other fields of config, such as base_url, are not passed on. The default factory calls
  // NewWithConfig directly, so the two defaults cannot call each other in a loop.
  if (*mode == tailscale::kAuthModeAPIKey && tailscale_adapters_) {
    return tailscale_adapters_(config.tailnet, config.api_key);
  }
  tailscale::Options options;
  options.token_cache = token_cache_;
  return tailscale::NewWithConfig(client_, config, std::move(options));
}

errs::Result<std::string> Manager::NewID() const {
  // An injected random source takes precedence; otherwise a secure one is created for this single
  // call.
  if (random_) return ident::NewID(*random_);
  ident::SecureRandom secure;
  return ident::NewID(secure);
}

timeutil::Time Manager::Now() const { return clock_ ? clock_->Now() : timeutil::SystemClock().Now(); }

// The provider is asked again on every call, so its answer may change between probes. The order is
// provider, then the manager's client, then nothing.
std::optional<httpclient::Client> Manager::WanIPClient() const {
  if (wan_ip_client_) {
    if (std::optional<httpclient::Client> client = wan_ip_client_()) return client;
  }
  if (client_) return *client_;
  return std::nullopt;
}

WanIPSyncOptions Manager::WanIPOptions() const {
  WanIPSyncOptions options;
  options.client = WanIPClient();
  options.prober = prober_options_;
  options.clock = clock_;
  return options;
}

errs::Result<std::shared_ptr<tailscale::Source>> Manager::TailscaleAdapter(const ctx::Context& c,
                                                                           std::string_view id) const {
  auto row = sources_->Get(c, id);
  if (!row) return errs::Fail(row.error());
  // A disabled source and one of another type are refused with the same conflict, before any
  // credential is loaded.
  if (!row->enabled || row->type != repository::kSourceTypeTailscale) {
    return errs::Fail(apperror::New(apperror::kConflict, "source is not an enabled tailscale source"));
  }
  auto runtime = LoadTailscaleRuntimeConfig(c, *credential_access_, *row);
  if (!runtime) return errs::Fail(runtime.error());
  auto adapter = tailscale_config_adapters_(runtime->config);
  if (!adapter) return errs::Fail(errs::Wrap(adapter.error(), "create tailscale source"));
  return adapter;
}

errs::Status CheckSourceName(std::string_view name) {
  if (!text::HasControl(name)) return {};
  return errs::Fail(dsm::ValidationText("source name must not contain control characters"));
}

errs::Result<wanip::Config> NormalizeWanIPConfig(const wanip::Config& config) {
  auto normalized = dsm::NormalizeWanIPConfigValue(config);
  if (!normalized) return errs::Fail(apperror::New(apperror::kValidation, normalized.error()));
  return normalized;
}

errs::Result<wanip::Config> DecodeWanIPConfig(std::string_view json_text) {
  auto config = wanip::ParseConfig(json_text);
  if (!config) return errs::Fail(errs::New("invalid persisted wan-ip source config"));
  if (auto valid = config->Validate(); !valid) {
    return errs::Fail(apperror::New(apperror::kValidation, valid.error()));
  }
  return config;
}

errs::Result<SourceView> Manager::CreateWanIP(const ctx::Context& c, const CreateWanIPInput& input) const {
  std::string name(text::TrimSpace(input.name));
  if (name.empty()) return errs::Fail(dsm::ValidationText("name is required"));
  // Checks the name as it was given, not the trimmed copy, so a control character at either end is
  // refused instead of being silently trimmed away.
  if (auto checked = CheckSourceName(input.name); !checked) return errs::Fail(checked.error());
  auto config = NormalizeWanIPConfig(input.config);
  if (!config) return errs::Fail(config.error());
  auto id = NewID();
  if (!id) return errs::Fail(errs::Wrap(id.error(), "create source ID"));

  repository::Source row;
  row.id = std::move(*id);
  row.name = std::move(name);
  row.type = std::string(repository::kSourceTypeWANIP);
  row.config = wanip::EncodeConfig(*config);
  row.enabled = input.enabled;
  if (auto created = sources_->Create(c, row); !created) return errs::Fail(created.error());
  return MakeSourceView(row);
}

errs::Result<SourceView> Manager::UpdateWanIP(const ctx::Context& c, std::string_view id,
                                              const UpdateWanIPInput& input) const {
  if (input.Empty()) return errs::Fail(dsm::ValidationText("source update must include at least one field"));
  // The row is read and written in one transaction, so a change of another
  // field made meanwhile stays: the work between is quick and local.
  repository::Source row;
  // row lives outside the lambda so that the view can be built from the stored values once the
  // transaction has ended. After a failure it may be half changed, and is not used.
  auto written = sources_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto stored = sources_->GetTx(c, &tx, id);
    if (!stored) return std::unexpected(stored.error());
    row = std::move(*stored);
    if (row.type != repository::kSourceTypeWANIP) {
      return std::unexpected(apperror::New(apperror::kConflict, "source is not a wan-ip source"));
    }
    // The stored settings are decoded even when input.config is about to replace them, so a row
    // whose settings cannot be read refuses every update, a plain rename included.
    auto config = DecodeWanIPConfig(row.config);
    if (!config) return std::unexpected(config.error());
    if (input.name) {
      std::string name(text::TrimSpace(*input.name));
      if (name.empty()) return std::unexpected(dsm::ValidationText("source name must not be empty"));
      if (auto checked = CheckSourceName(*input.name); !checked) return checked;
      row.name = std::move(name);
    }
    // New settings replace the stored ones as a whole; the two are not merged family by family.
    if (input.config) {
      auto normalized = NormalizeWanIPConfig(*input.config);
      if (!normalized) return std::unexpected(normalized.error());
      *config = std::move(*normalized);
    }
    if (input.enabled) row.enabled = *input.enabled;
    row.config = wanip::EncodeConfig(*config);
    return sources_->UpdateTx(c, &tx, row);
  });
  if (!written) return errs::Fail(written.error());
  return MakeSourceView(row);
}

// Must run after the source row is deleted and in the same transaction, so that the row no longer
// counts. With two sources on one credential, deleting the first leaves a count of 1 and keeps it;
// deleting the second gives 0 and removes it.
errs::Status Manager::DeleteUnreferencedCredentialTx(const ctx::Context& c, database::Tx& tx,
                                                     const std::string& credential_id) const {
  int64_t references = 0;
  auto counted =
      tx.QueryRow(c, "SELECT COUNT(*) FROM sources WHERE credential_id = ?", {credential_id}).Scan(&references);
  if (!counted) return std::unexpected(errs::Wrap(counted.error(), "count credential references"));
  if (references != 0) return {};
  return credentials_->DeleteTx(c, &tx, credential_id);
}

errs::Status Manager::Delete(const ctx::Context& c, std::string_view id) const {
  if (text::TrimSpace(id).empty()) return std::unexpected(dsm::ValidationText("source ID must not be empty"));
  return sources_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    // Read before the delete, because the credential ID is known only from the row.
    auto row = sources_->GetTx(c, &tx, id);
    if (!row) return std::unexpected(row.error());
    if (auto deleted = sources_->DeleteCascadeTx(c, &tx, id); !deleted) return deleted;
    // A source without a credential is finished here; there is nothing to count or remove.
    if (row->credential_id.empty()) return {};
    return DeleteUnreferencedCredentialTx(c, tx, row->credential_id);
  });
}

// --- the scheduler's view ---

errs::Result<std::vector<scheduler::SourceInfo>> SchedulerSources::List(const ctx::Context& c) {
  auto views = manager_->List(c);
  if (!views) return errs::Fail(views.error());
  std::vector<scheduler::SourceInfo> out;
  out.reserve(views->size());
  // Disabled sources are passed on with their flag, not filtered out, so the scheduler has to look
  // at enabled itself.
  for (const SourceView& view : *views) out.push_back(scheduler::SourceInfo{view.id, view.enabled});
  return out;
}

errs::Status SchedulerSources::SyncSource(const ctx::Context& c, const std::string& source_id) {
  return manager_->SyncSource(c, source_id);
}

}  // namespace source
