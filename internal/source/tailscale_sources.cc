// Creation and change of Tailscale sources, with the moves between the
// three auth modes and the rule of a single local-client source.
#include <functional>
#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/source/source.h"
#include "internal/text/text.h"

namespace source {

namespace detail_source_tailscale {

errs::Error Invalid(std::string message) { return apperror::New(apperror::kValidation, std::move(message)); }
errs::Error InvalidCause(const errs::Error& cause) { return apperror::New(apperror::kValidation, cause); }

bool TailnetUsable(std::string_view tailnet) {
  return !tailnet.empty() && tailnet.find('/') == std::string_view::npos &&
         tailnet.find('\\') == std::string_view::npos;
}

// The stored auth mode of a row, if the row is a Tailscale source whose
// configuration reads.
bool UsesLocalCLI(std::string_view type, std::string_view config) {
  if (type != repository::kSourceTypeTailscale) return false;
  auto persisted = DecodeTailscalePersistedConfig(config);
  if (!persisted) return false;
  return text::EqualFold(text::TrimSpace(persisted->auth_mode), tailscale::kAuthModeLocalCLI);
}

errs::Error LocalCLITaken(std::string_view holder_name) {
  return apperror::New(apperror::kConflict,
                       fmt::format(fmt::runtime(kLocalCLITakenFormat), holder_name));
}

// The stored configuration of a mode: "auth_mode" is left out for
// "api_key".
std::string StoredAuthMode(std::string_view mode) {
  return mode == tailscale::kAuthModeAPIKey ? std::string() : std::string(mode);
}

// What an update does with the credential.
enum class CredentialChange { kNone, kNewSecret, kRemoveFormer };

// The texts of an update refused because the source moved meanwhile
// (conflict).
constexpr std::string_view kChangedDuringTest = "source changed during the connection test; try again";
constexpr std::string_view kChangedMeanwhile = "source changed while it was being updated; try again";

// An update worked out against one reading of the source's row: the row to
// write, what happens to the credential, and the connection test the change
// calls for. Its secrets are wiped when it goes.
struct Change {
  repository::Source row;
  CredentialChange credential = CredentialChange::kNone;
  credential::Secret secret;      // the new secret (kNewSecret)
  std::string former_credential;  // the credential to remove (kRemoveFormer)
  bool local = false;             // the new mode is the local client
  bool test = false;
  TailscaleRuntimeConfig test_config;
  std::string_view test_failure;
};

// Reads a stored credential by ID, through the handle or a transaction.
using SecretLoader = std::function<errs::Result<credential::Secret>(std::string_view credential_id)>;

// Whether two connection tests try the same settings.
bool SameTest(const tailscale::Config& a, const tailscale::Config& b) {
  return a.auth_mode == b.auth_mode && a.tailnet == b.tailnet && a.api_key == b.api_key &&
         a.oauth_id == b.oauth_id && a.oauth_secret == b.oauth_secret && a.cli_binary == b.cli_binary;
}

// Applies the input to row, the source as read, by the rules of the auth
// modes. Reads nothing but the stored OAuth pair (through load); a pair
// that cannot be read is replaced as a whole, unless the caller's context
// ended.
errs::Result<Change> Prepare(const ctx::Context& c, repository::Source row, const UpdateTailscaleInput& input,
                             const SecretLoader& load) {
  if (row.type != repository::kSourceTypeTailscale) {
    return errs::Fail(apperror::New(apperror::kConflict, "source is not a tailscale source"));
  }
  auto persisted = DecodeTailscalePersistedConfig(row.config);
  if (!persisted) return errs::Fail(errs::New("invalid persisted source config"));
  auto current = tailscale::NormalizeAuthMode(persisted->auth_mode);
  if (!current) return errs::Fail(InvalidCause(current.error()));
  std::string next = *current;
  if (input.auth_mode) {
    auto requested = tailscale::NormalizeAuthMode(*input.auth_mode);
    if (!requested) return errs::Fail(InvalidCause(requested.error()));
    next = *requested;
  }

  Change change;
  change.row = std::move(row);
  repository::Source& r = change.row;
  if (input.name) {
    std::string name(text::TrimSpace(*input.name));
    if (name.empty()) return errs::Fail(Invalid("source name must not be empty"));
    if (auto checked = CheckSourceName(*input.name); !checked) return errs::Fail(checked.error());
    r.name = std::move(name);
  }
  if (input.tailnet) persisted->tailnet = std::string(text::TrimSpace(*input.tailnet));
  if (next == tailscale::kAuthModeLocalCLI && persisted->tailnet.empty()) {
    persisted->tailnet.push_back('-');
  }
  if (input.enabled) r.enabled = *input.enabled;
  if (!TailnetUsable(persisted->tailnet)) return errs::Fail(Invalid("invalid tailnet"));
  persisted->auth_mode = StoredAuthMode(next);
  r.config = EncodeTailscalePersistedConfig(*persisted);

  change.test_config.config.auth_mode = next;
  change.test_config.config.tailnet = persisted->tailnet;
  if (next == tailscale::kAuthModeAPIKey) {
    if (!input.api_key) {
      if (*current != tailscale::kAuthModeAPIKey) {
        return errs::Fail(Invalid("switching to API key mode requires api_key"));
      }
    } else {
      std::string_view key = text::TrimSpace(*input.api_key);
      if (key.empty()) return errs::Fail(Invalid("tailscale API key must not be empty"));
      change.secret = credential::Secret(std::string(key));
      change.credential = CredentialChange::kNewSecret;
    }
  } else if (next == tailscale::kAuthModeOAuth) {
    if (!input.oauth_client_id && !input.oauth_client_secret) {
      if (*current != tailscale::kAuthModeOAuth) {
        return errs::Fail(Invalid("switching to OAuth mode requires oauth_client_id and oauth_client_secret"));
      }
    } else {
      TailscaleOAuthCredential pair;
      if (*current == tailscale::kAuthModeOAuth && !r.credential_id.empty()) {
        if (auto loaded = load(r.credential_id)) {
          auto stored = DecodeOAuthCredential(loaded->view());
          loaded->Wipe();
          if (stored) pair = std::move(*stored);
        } else if (errs::Error ended = c.Err()) {
          return errs::Fail(ended);
        }
      }
      if (input.oauth_client_id) {
        WipeString(pair.client_id);
        pair.client_id = std::string(text::TrimSpace(*input.oauth_client_id));
      }
      if (input.oauth_client_secret) {
        std::string_view given = text::TrimSpace(*input.oauth_client_secret);
        if (!given.empty()) {
          WipeString(pair.client_secret);
          pair.client_secret = std::string(given);
        }
      }
      if (pair.client_id.empty() || pair.client_secret.empty()) {
        return errs::Fail(Invalid("OAuth client_id and client_secret are required"));
      }
      change.secret = EncodeOAuthCredential(pair.client_id, pair.client_secret);
      change.credential = CredentialChange::kNewSecret;
      if (r.enabled) {
        change.test_config.config.oauth_id = pair.client_id;
        change.test_config.config.oauth_secret = pair.client_secret;
        change.test = true;
        change.test_failure = "verify tailscale OAuth credential";
      }
    }
  } else {
    change.local = true;
    change.former_credential = std::move(r.credential_id);
    r.credential_id.clear();
    if (!change.former_credential.empty()) change.credential = CredentialChange::kRemoveFormer;
    if (r.enabled && *current != tailscale::kAuthModeLocalCLI) {
      change.test_config.config.cli_binary = persisted->cli_binary;
      change.test = true;
      change.test_failure = "verify local tailscale CLI";
    }
  }
  return change;
}

}  // namespace detail_source_tailscale

namespace dst = detail_source_tailscale;

errs::Status Manager::EnsureSingleLocalCLI(const ctx::Context& c, std::string_view except_id) const {
  auto rows = sources_->List(c);
  if (!rows) return std::unexpected(rows.error());
  for (const repository::Source& row : *rows) {
    if (row.id == except_id) continue;
    if (dst::UsesLocalCLI(row.type, row.config)) return std::unexpected(dst::LocalCLITaken(row.name));
  }
  return {};
}

errs::Status Manager::EnsureSingleLocalCLITx(const ctx::Context& c, database::Tx& tx,
                                             std::string_view except_id) const {
  auto rows = tx.Query(c, "SELECT id, name, type, config FROM sources ORDER BY name, id");
  if (!rows) return std::unexpected(errs::Wrap(rows.error(), "list sources"));
  while (rows->Next()) {
    std::string id, name, type, config;
    if (auto scanned = rows->Scan(&id, &name, &type, &config); !scanned) {
      return std::unexpected(errs::Wrap(scanned.error(), "scan source"));
    }
    if (id == except_id) continue;
    if (dst::UsesLocalCLI(type, config)) return std::unexpected(dst::LocalCLITaken(name));
  }
  if (errs::Error err = rows->Err()) return std::unexpected(errs::Wrap(err, "iterate sources"));
  return {};
}

errs::Result<std::shared_ptr<tailscale::Source>> Manager::BuildCheckedAdapter(const tailscale::Config& config) const {
  auto adapter = tailscale_config_adapters_(config);
  if (!adapter) return errs::Fail(dst::InvalidCause(adapter.error()));
  if (!*adapter) return errs::Fail(errs::New("tailscale adapter factory returned no adapter"));
  return adapter;
}

errs::Result<SourceView> Manager::CreateTailscale(const ctx::Context& c, const CreateTailscaleInput& input) const {
  std::string name(text::TrimSpace(input.name));
  std::string tailnet(text::TrimSpace(input.tailnet));
  auto mode = tailscale::NormalizeAuthMode(input.auth_mode);
  if (!mode) return errs::Fail(dst::InvalidCause(mode.error()));
  if (name.empty()) return errs::Fail(dst::Invalid("name is required"));
  if (auto checked = CheckSourceName(input.name); !checked) return errs::Fail(checked.error());
  const bool local = *mode == tailscale::kAuthModeLocalCLI;
  if (local) {
    if (auto single = EnsureSingleLocalCLI(c, ""); !single) return errs::Fail(single.error());
    if (tailnet.empty()) tailnet.push_back('-');
  }
  if (!dst::TailnetUsable(tailnet)) return errs::Fail(dst::Invalid("valid tailnet is required"));

  // The secret and the adapter settings; both are wiped on every way out.
  credential::Secret secret;
  TailscaleRuntimeConfig adapter_config;
  adapter_config.config.auth_mode = *mode;
  adapter_config.config.tailnet = tailnet;
  if (*mode == tailscale::kAuthModeAPIKey) {
    std::string_view key = text::TrimSpace(input.api_key);
    if (key.empty()) return errs::Fail(dst::Invalid("name, tailnet, and API key are required"));
    secret = credential::Secret(std::string(key));
    adapter_config.config.api_key = std::string(key);
  } else if (*mode == tailscale::kAuthModeOAuth) {
    std::string_view client_id = text::TrimSpace(input.oauth_client_id);
    std::string_view client_secret = text::TrimSpace(input.oauth_client_secret);
    if (client_id.empty() || client_secret.empty()) {
      return errs::Fail(dst::Invalid("OAuth client_id and client_secret are required"));
    }
    secret = EncodeOAuthCredential(client_id, client_secret);
    adapter_config.config.oauth_id = std::string(client_id);
    adapter_config.config.oauth_secret = std::string(client_secret);
  }

  auto id = NewID();
  if (!id) return errs::Fail(errs::Wrap(id.error(), "create source ID"));
  std::string credential_id;
  if (!local) {
    auto made = NewID();
    if (!made) return errs::Fail(errs::Wrap(made.error(), "create credential ID"));
    credential_id = std::move(*made);
  }

  auto adapter = BuildCheckedAdapter(adapter_config.config);
  if (!adapter) return errs::Fail(adapter.error());
  if (auto tested = (*adapter)->TestConnection(c); !tested) {
    return errs::Fail(errs::Wrap(tested.error(), "verify tailscale credential"));
  }
  adapter->reset();

  repository::Source row;
  row.id = *id;
  row.name = std::move(name);
  row.type = std::string(repository::kSourceTypeTailscale);
  row.credential_id = credential_id;
  row.config = EncodeTailscalePersistedConfig({tailnet, dst::StoredAuthMode(*mode), ""});
  row.enabled = input.enabled;

  auto written = sources_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    // Checked again under the write, so two creations cannot both pass.
    if (local) {
      if (auto single = EnsureSingleLocalCLITx(c, tx, ""); !single) return single;
    }
    if (!credential_id.empty()) {
      if (auto saved = credentials_->SaveTx(c, &tx, credential_id, secret.view()); !saved) {
        return std::unexpected(errs::Wrap(saved.error(), "save source credential"));
      }
    }
    return sources_->CreateTx(c, &tx, row);
  });
  secret.Wipe();
  if (!written) return errs::Fail(written.error());

  if (row.enabled) {
    // A caller that leaves stops waiting; the synchronisation goes on.
    if (auto synced = SyncSource(c, row.id); !synced && !c.Err()) {
      logger_.Warn("initial source sync failed", {{"source_id", row.id}, logging::ErrorAttr(synced.error())});
    }
  }
  // The source is stored: its view is read whether or not the caller is
  // still there.
  auto [after, done] = ctx::Detached(c);
  return Get(after, row.id);
}

errs::Result<SourceView> Manager::UpdateTailscale(const ctx::Context& c, std::string_view id,
                                                  const UpdateTailscaleInput& input) const {
  if (input.Empty()) return errs::Fail(dst::Invalid("source update must include at least one field"));
  // The change is worked out on the row as read now, for the connection
  // test it calls for, which runs outside any transaction. It is worked
  // out again on the row as stored, in the transaction that writes it, so a
  // change of another field made meanwhile stays; a change that replaced
  // what the test tried makes this one refused.
  auto row = sources_->Get(c, id);
  if (!row) return errs::Fail(row.error());
  auto planned = dst::Prepare(c, std::move(*row), input,
                              [&](std::string_view credential_id) { return credentials_->Load(c, credential_id); });
  if (!planned) return errs::Fail(planned.error());
  if (planned->local) {
    if (auto single = EnsureSingleLocalCLI(c, planned->row.id); !single) return errs::Fail(single.error());
  }
  if (planned->test) {
    auto adapter = BuildCheckedAdapter(planned->test_config.config);
    if (!adapter) return errs::Fail(adapter.error());
    if (auto tested = (*adapter)->TestConnection(c); !tested) {
      return errs::Fail(errs::Wrap(tested.error(), planned->test_failure));
    }
  }

  repository::Source written;
  auto st = sources_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto stored = sources_->GetTx(c, &tx, id);
    if (!stored) return std::unexpected(stored.error());
    auto change = dst::Prepare(c, std::move(*stored), input, [&](std::string_view credential_id) {
      return credentials_->LoadTx(c, &tx, credential_id);
    });
    if (!change) return std::unexpected(change.error());
    if (change->test && !(planned->test && dst::SameTest(planned->test_config.config, change->test_config.config))) {
      return std::unexpected(apperror::New(
          apperror::kConflict, std::string(planned->test ? dst::kChangedDuringTest : dst::kChangedMeanwhile)));
    }
    repository::Source& r = change->row;
    if (change->credential == dst::CredentialChange::kNewSecret) {
      if (r.credential_id.empty()) {
        auto made = NewID();
        if (!made) return std::unexpected(errs::Wrap(made.error(), "create credential ID"));
        r.credential_id = std::move(*made);
      }
      if (auto saved = credentials_->SaveTx(c, &tx, r.credential_id, change->secret.view()); !saved) {
        return std::unexpected(errs::Wrap(saved.error(), "save source credential"));
      }
      if (auto updated = sources_->UpdateTx(c, &tx, r); !updated) return updated;
    } else if (change->credential == dst::CredentialChange::kRemoveFormer || change->local) {
      // Checked again under the write, so two changes cannot both pass.
      if (auto single = EnsureSingleLocalCLITx(c, tx, r.id); !single) return single;
      if (auto updated = sources_->UpdateTx(c, &tx, r); !updated) return updated;
      if (!change->former_credential.empty()) {
        if (auto deleted = DeleteUnreferencedCredentialTx(c, tx, change->former_credential); !deleted) {
          return deleted;
        }
      }
    } else if (auto updated = sources_->UpdateTx(c, &tx, r); !updated) {
      return updated;
    }
    written = std::move(r);
    return {};
  });
  if (!st) return errs::Fail(st.error());
  return MakeSourceView(written);
}

}  // namespace source
