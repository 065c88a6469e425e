/*
 * Creates, lists, reads and updates DNS provider accounts and replaces their stored credentials.
 * Creation checks and trims the input and encodes the credentials first, then saves the
 * credential, the account row and, for a domain-bound type, its zone through one transaction. An
 * update reads the row again inside its transaction, changes it in place, and builds the answered
 * View from that same row. Replacing a credential follows a fixed order: save the new one, point
 * the row at it, then delete the old one if nothing refers to it. SetZones must have supplied a
 * ZoneCreator before a domain-bound account can be created.
 */
#include "internal/provider/service/service.h"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/text/text.h"

namespace provider::service {

namespace detail_provider_service {

constexpr std::string_view kCloudflare = "cloudflare";
// The configuration written with each account row here. The access ID belongs in the credential
// envelope, so nothing of it has to stay in the configuration; only legacy rows still carry one
// there.
constexpr std::string_view kEmptyConfig = "{}";

// The lookup is a linear search, so the order of the entries does not matter, but the array size
// must match when a type is added. "cloudflare" must stay out: Update picks its path by that
// difference.
constexpr std::array<std::string_view, 13> kKeySecretTypes = {
    "alidns", "baidu",        "cloudns", "dnspod", "drusel",     "godaddy", "gomiri",
    "huawei", "kuzno",        "porkbun", "spaceship", "tamrik_free", "tencentcloud"};
// Each entry must also be in kKeySecretTypes, because CreateKeySecret checks that list first and
// would refuse a type found only here.
constexpr std::array<std::string_view, 4> kDomainBoundTypes = {"kuzno", "gomiri", "drusel", "tamrik_free"};

errs::Error Invalid(std::string message) { return apperror::New(apperror::kValidation, std::move(message)); }
errs::Error InvalidCause(errs::Error cause) { return apperror::New(apperror::kValidation, std::move(cause)); }
errs::Error Conflicting(std::string message) { return apperror::New(apperror::kConflict, std::move(message)); }

// The credential envelope of (access ID, secret), wiped when dropped.
errs::Result<credential::Secret> Envelope(std::string_view access_id, std::string_view secret,
                                          std::string_view context) {
  auto encoded = EncodeCredentials(access_id, secret);
  if (!encoded) return errs::Fail(errs::Wrap(encoded.error(), context));
  return credential::Secret(std::move(*encoded));
}

// The access ID kept in a legacy configuration; an unreadable one is a
// validation error.
errs::Result<std::string> LegacyAccessID(std::string_view config) {
  // Returns the string itself, which may be empty when the configuration holds no access ID;
  // callers test for that and do not treat it as an error here.
  auto id = LegacyAccessIDFromConfig(config);
  if (!id) return errs::Fail(InvalidCause(id.error()));
  return id;
}

// Copies only what may be shown: the credential ID is reduced to a yes or no, and the
// configuration is left out. created_zone stays absent; CreateKeySecret fills it afterwards.
View ViewOf(const repository::DNSProvider& row) {
  return View{
      .id = row.id,
      .name = row.name,
      .type = row.type,
      .enabled = row.enabled,
      .credential_configured = !row.credential_id.empty(),
  };
}

// Tests presence, not content: a present but empty text, or enabled set to false, counts as a
// change.
bool AllAbsent(const std::optional<std::string>& name, const std::optional<std::string>& access_id,
               const std::optional<std::string>& secret, const std::optional<bool>& enabled) {
  return !name && !access_id && !secret && !enabled;
}

// A display name is free text, but without control characters: they would
// reach logs, audit rows and screens as they stand.
errs::Status CheckName(std::string_view name) {
  if (text::HasControl(name)) return std::unexpected(Invalid("provider name must not contain control characters"));
  return {};
}

// A present name, trimmed and not empty, replaces the row's.
errs::Status ApplyName(const std::optional<std::string>& name, repository::DNSProvider& row) {
  // An absent name leaves the row untouched and succeeds. The control character check sees the
  // text as sent, before trimming, so trimming cannot hide such a character at either end. For
  // example "  Home  " is stored as "Home", while a name of spaces alone is refused.
  if (!name) return {};
  if (auto checked = CheckName(*name); !checked) return checked;
  std::string_view trimmed = text::TrimSpace(*name);
  if (trimmed.empty()) return std::unexpected(Invalid("provider name must not be empty"));
  row.name = std::string(trimmed);
  return {};
}

}  // namespace detail_provider_service

namespace dps = detail_provider_service;

bool IsKeySecretType(std::string_view type) {
  return std::find(dps::kKeySecretTypes.begin(), dps::kKeySecretTypes.end(), type) != dps::kKeySecretTypes.end();
}

bool IsDomainBoundType(std::string_view type) {
  return std::find(dps::kDomainBoundTypes.begin(), dps::kDomainBoundTypes.end(), type) !=
         dps::kDomainBoundTypes.end();
}

// Starts from a fresh object, so earlier content of j is dropped. The ordered type keeps the keys
// in the order they are assigned, which makes the order of these lines the order of the output.
void to_json(nlohmann::ordered_json& j, const View& view) {
  j = nlohmann::ordered_json::object();
  j["id"] = view.id;
  j["name"] = view.name;
  j["type"] = view.type;
  j["enabled"] = view.enabled;
  j["credential_configured"] = view.credential_configured;
  if (view.created_zone) j["created_zone"] = *view.created_zone;
}

// Goes through the ordered form so that the field list exists once. The plain json type sorts its
// keys, so here "created_zone" comes first and "type" last.
void to_json(nlohmann::json& j, const View& view) {
  nlohmann::ordered_json ordered;
  to_json(ordered, view);
  j = nlohmann::json::parse(ordered.dump());
}

errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<AdapterFactory> adapters,
                                                  std::shared_ptr<const credential::Store> credentials,
                                                  std::shared_ptr<const repository::ProviderStore> providers) {
  // Checking once here lets the methods use the three pointers without testing them again. The
  // zone lister, zone creator and random source are optional and are not checked.
  if (adapters == nullptr || credentials == nullptr || providers == nullptr) {
    return errs::Fail(errs::New("provider manager dependencies must not be nil"));
  }
  // The constructor is private and only this friend function may call it, which std::make_shared
  // could not do.
  return std::shared_ptr<Manager>(new Manager(std::move(adapters), std::move(credentials), std::move(providers)));
}

// The cast must come before the move, which leaves the parameter null. A lister that is not also a
// creator sets zone_creator_ to null, and CreateKeySecret then refuses domain-bound types; a null
// argument clears both members.
void Manager::SetZones(std::shared_ptr<const ZoneLister> zones) {
  zone_creator_ = std::dynamic_pointer_cast<const ZoneCreator>(zones);
  zones_ = std::move(zones);
}

errs::Result<std::string> Manager::newID() const {
  if (random_) return ident::NewID(*random_);
  ident::SecureRandom secure;
  return ident::NewID(secure);
}

errs::Result<View> Manager::CreateCloudflare(const ctx::Context& c, const CreateCloudflareInput& input) const {
  // These views point into the input, which must stay alive and unchanged until the row and the
  // envelope have been built.
  std::string_view name = text::TrimSpace(input.name);
  std::string_view token = text::TrimSpace(input.api_token);
  if (name.empty() || token.empty()) {
    return errs::Fail(dps::Invalid("provider name and API token are required"));
  }
  if (auto checked = dps::CheckName(input.name); !checked) return errs::Fail(checked.error());
  auto provider_id = newID();
  if (!provider_id) return errs::Fail(errs::Wrap(provider_id.error(), "create DNS provider ID"));
  auto credential_id = newID();
  if (!credential_id) return errs::Fail(errs::Wrap(credential_id.error(), "create DNS provider credential ID"));
  // Encoded before the transaction opens, so a failure here has written nothing.
  auto envelope = dps::Envelope("", token, "encode cloudflare provider credential");
  if (!envelope) return errs::Fail(envelope.error());

  const repository::DNSProvider row{
      .id = *provider_id,
      .name = std::string(name),
      .type = std::string(dps::kCloudflare),
      .credential_id = *credential_id,
      .config = std::string(dps::kEmptyConfig),
      .enabled = input.enabled,
  };
  // Both writes use the same tx, so the account row and the credential it names stand or fall
  // together. An error from either one ends the callback and becomes the result of the call.
  auto st = providers_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    if (auto saved = credentials_->SaveTx(c, &tx, row.credential_id, envelope->view()); !saved) {
      return std::unexpected(errs::Wrap(saved.error(), "save provider credential"));
    }
    return providers_->CreateTx(c, &tx, row);
  });
  if (!st) return errs::Fail(st.error());
  return dps::ViewOf(row);
}

errs::Result<View> Manager::CreateKeySecret(const ctx::Context& c, const CreateKeySecretInput& input) const {
  std::string_view name = text::TrimSpace(input.name);
  std::string_view access_id = text::TrimSpace(input.id);
  std::string_view secret = text::TrimSpace(input.secret);
  std::string_view domain = text::TrimSpace(input.domain);
  std::string_view record_prefix = text::TrimSpace(input.record_prefix);
  if (name.empty() || access_id.empty() || secret.empty()) {
    return errs::Fail(dps::Invalid("provider name, ID, and secret are required"));
  }
  if (auto checked = dps::CheckName(input.name); !checked) return errs::Fail(checked.error());
  // The type is compared exactly as given, without trimming, so surrounding spaces make it
  // unsupported.
  if (!IsKeySecretType(input.type)) return errs::Fail(dps::Invalid("unsupported DNS provider type"));

  auto provider_id = newID();
  if (!provider_id) return errs::Fail(errs::Wrap(provider_id.error(), "create DNS provider ID"));
  auto credential_id = newID();
  if (!credential_id) return errs::Fail(errs::Wrap(credential_id.error(), "create DNS provider credential ID"));
  auto envelope = dps::Envelope(access_id, secret, "encode DNS provider credential");
  if (!envelope) return errs::Fail(envelope.error());

  const repository::DNSProvider row{
      .id = *provider_id,
      .name = std::string(name),
      .type = input.type,
      .credential_id = *credential_id,
      .config = std::string(dps::kEmptyConfig),
      .enabled = input.enabled,
  };
  std::optional<dnszone::Zone> zone;
  // For the other types the domain and record prefix are ignored, even when given. The zone is
  // fully prepared here, so a bad domain is reported before anything is written.
  if (IsDomainBoundType(input.type)) {
    if (domain.empty()) return errs::Fail(dps::Invalid("provider domain is required"));
    if (zone_creator_ == nullptr) return errs::Fail(errs::New("DNS zone store is not configured"));
    auto zone_id = newID();
    if (!zone_id) return errs::Fail(errs::Wrap(zone_id.error(), "create DNS zone ID"));
    // The zone of a domain-bound account is live from the start, whatever
    // the account's own flag.
    auto normalized = dnszone::Normalize(dnszone::Zone{
        .id = *zone_id,
        .provider_id = row.id,
        .name = std::string(domain),
        .record_prefix = std::string(record_prefix),
        .default_ttl = 0,
        .enabled = true,
    });
    if (!normalized) return errs::Fail(dps::InvalidCause(normalized.error()));
    // Validation runs on the normalized zone because that is the form that gets stored and
    // returned.
    if (auto valid = dnszone::Validate(*normalized); !valid) return errs::Fail(dps::InvalidCause(valid.error()));
    zone = std::move(*normalized);
  }

  // The order follows the references: the account row names the credential, and the zone names the
  // account through provider_id. A failure at the zone step fails the whole creation, so no
  // domain-bound account is left without its first zone.
  auto st = providers_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    if (auto saved = credentials_->SaveTx(c, &tx, row.credential_id, envelope->view()); !saved) {
      return std::unexpected(errs::Wrap(saved.error(), "save provider credential"));
    }
    if (auto created = providers_->CreateTx(c, &tx, row); !created) return created;
    if (zone) return zone_creator_->CreateTx(c, &tx, *zone);
    return {};
  });
  if (!st) return errs::Fail(st.error());
  View view = dps::ViewOf(row);
  // Built from the zone value that was handed to the store; nothing is read back.
  if (zone) view.created_zone = dnszone::service::ViewOf(*zone);
  return view;
}

errs::Result<std::vector<View>> Manager::List(const ctx::Context& c) const {
  auto rows = providers_->List(c);
  if (!rows) return errs::Fail(rows.error());
  std::vector<View> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(dps::ViewOf(row));
  return out;
}

errs::Result<View> Manager::Get(const ctx::Context& c, std::string_view id) const {
  auto row = providers_->Get(c, id);
  if (!row) return errs::Fail(row.error());
  return dps::ViewOf(*row);
}

errs::Result<View> Manager::Update(const ctx::Context& c, std::string_view id, const std::optional<std::string>& name,
                                   const std::optional<std::string>& access_id,
                                   const std::optional<std::string>& secret, std::optional<bool> enabled) const {
  if (dps::AllAbsent(name, access_id, secret, enabled)) {
    return errs::Fail(dps::Invalid("provider update must include at least one field"));
  }
  // This read happens outside any transaction and serves only to choose the path. The chosen
  // method reads the row again inside its own transaction and checks the type there, so a row that
  // changed in between gives a conflict and not a wrong write.
  auto row = providers_->Get(c, id);
  if (!row) return errs::Fail(row.error());
  // The inputs hold copies of the secret; they are wiped after the call.
  if (row->type == dps::kCloudflare) {
    // Refused even when the access ID is empty, since its mere presence is the mistake.
    if (access_id) return errs::Fail(dps::Invalid("cloudflare providers do not take an access ID"));
    UpdateCloudflareInput input{.name = name, .api_token = secret, .enabled = enabled};
    // The result is held in a variable so that the wipe below runs after success and failure
    // alike.
    auto view = UpdateCloudflare(c, id, input);
    if (input.api_token) Wipe(*input.api_token);
    return view;
  }
  if (IsKeySecretType(row->type)) {
    UpdateKeySecretInput input{.name = name, .id = access_id, .secret = secret, .enabled = enabled};
    auto view = UpdateKeySecret(c, id, input);
    if (input.secret) Wipe(*input.secret);
    return view;
  }
  return errs::Fail(dps::Conflicting("DNS provider adapter is not available"));
}

errs::Result<View> Manager::UpdateCloudflare(const ctx::Context& c, std::string_view id,
                                             const UpdateCloudflareInput& input) const {
  // Repeats the check of Update because this method is public and can be called directly.
  if (!input.name && !input.api_token && !input.enabled) {
    return errs::Fail(dps::Invalid("provider update must include at least one field"));
  }
  // Whether this holds a value decides later if the credential is replaced. An absent token keeps
  // the stored one, while a blank token is an error and never means removal.
  std::optional<credential::Secret> envelope;
  if (input.api_token) {
    std::string_view token = text::TrimSpace(*input.api_token);
    if (token.empty()) return errs::Fail(dps::Invalid("provider API token must not be empty"));
    auto encoded = dps::Envelope("", token, "encode cloudflare provider credential");
    if (!encoded) return errs::Fail(encoded.error());
    envelope = std::move(*encoded);
  }

  // Declared outside the callback so that the View can be built from the changed row once the
  // transaction has succeeded.
  repository::DNSProvider row;
  auto st = providers_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto stored = providers_->GetTx(c, &tx, id);
    if (!stored) return std::unexpected(stored.error());
    row = std::move(*stored);
    if (row.type != dps::kCloudflare) return std::unexpected(dps::Conflicting("provider is not a cloudflare provider"));
    if (auto named = dps::ApplyName(input.name, row); !named) return named;
    if (input.enabled) row.enabled = *input.enabled;
    row.config = std::string(dps::kEmptyConfig);
    std::string old_credential_id;
    if (envelope) {
      // The old ID must be kept before the row is given the new one; otherwise the old credential
      // could no longer be found for deletion.
      old_credential_id = row.credential_id;
      auto credential_id = newID();
      if (!credential_id) return std::unexpected(errs::Wrap(credential_id.error(), "create provider credential ID"));
      if (auto saved = credentials_->SaveTx(c, &tx, *credential_id, envelope->view()); !saved) {
        return std::unexpected(errs::Wrap(saved.error(), "save provider credential"));
      }
      row.credential_id = *credential_id;
    }
    // The row must be written before the old credential is counted. If only this account uses
    // credential A, the count is 1 before this update and 0 after it, so A is deleted; in the
    // other order A would stay behind.
    if (auto updated = providers_->UpdateTx(c, &tx, row); !updated) return updated;
    if (envelope) return deleteUnusedCredential(c, tx, *credentials_, old_credential_id);
    return {};
  });
  if (!st) return errs::Fail(st.error());
  return dps::ViewOf(row);
}

errs::Result<View> Manager::UpdateKeySecret(const ctx::Context& c, std::string_view id,
                                            const UpdateKeySecretInput& input) const {
  if (dps::AllAbsent(input.name, input.id, input.secret, input.enabled)) {
    return errs::Fail(dps::Invalid("provider update must include at least one field"));
  }
  // Catches a present but blank secret before a transaction is opened. An absent secret passes and
  // means that the stored one is kept.
  if (input.secret && text::TrimSpace(*input.secret).empty()) {
    return errs::Fail(dps::Invalid("provider secret must not be empty"));
  }
  repository::DNSProvider row;
  auto st = providers_->Transaction(
      c, [&](database::Tx& tx) -> errs::Status { return updateKeySecretTx(c, tx, id, input, row); });
  if (!st) return errs::Fail(st.error());
  return dps::ViewOf(row);
}

errs::Status Manager::updateKeySecretTx(const ctx::Context& c, database::Tx& tx, std::string_view id,
                                        const UpdateKeySecretInput& input, repository::DNSProvider& row) const {
  // Works in three stages: change the plain fields, find the effective pair of access ID and
  // secret from the stored and given values, then either replace the credential or just write the
  // row. An error at any stage is returned to the transaction, and the caller then discards the
  // row.
  auto stored = providers_->GetTx(c, &tx, id);
  if (!stored) return std::unexpected(stored.error());
  row = std::move(*stored);
  if (!IsKeySecretType(row.type)) return std::unexpected(dps::Conflicting("provider is not a key/secret provider"));
  if (auto named = dps::ApplyName(input.name, row); !named) return named;
  if (input.enabled) row.enabled = *input.enabled;
  const auto missing = [] { return std::unexpected(dps::Invalid("provider access ID and secret must not be empty")); };

  // An account without a credential has no stored secret to fall back on. A new secret may be
  // joined with the access ID from the legacy configuration, but an access ID given without a
  // secret is refused.
  if (row.credential_id.empty()) {
    if (!input.id && !input.secret) {
      row.config = std::string(dps::kEmptyConfig);
      return providers_->UpdateTx(c, &tx, row);
    }
    auto legacy = dps::LegacyAccessID(row.config);
    if (!legacy) return std::unexpected(legacy.error());
    // This view may point into legacy, which therefore has to live until rotateTx returns.
    std::string_view access_id = input.id ? text::TrimSpace(*input.id) : std::string_view(*legacy);
    if (!input.secret || access_id.empty()) return missing();
    std::string_view secret = text::TrimSpace(*input.secret);
    if (secret.empty()) return missing();
    return rotateTx(c, tx, row, access_id, secret);
  }

  auto plaintext = credentials_->LoadTx(c, &tx, row.credential_id);
  if (!plaintext) return std::unexpected(errs::Wrap(plaintext.error(), "load provider credential"));
  DecodedCredentials decoded = DecodeCredentials(plaintext->view());
  if (decoded.err) return std::unexpected(dps::InvalidCause(decoded.err));
  credential::Secret access_id;
  credential::Secret secret;
  // An envelope carries both halves. Otherwise the whole plaintext is the bare secret, and the
  // access ID comes from the configuration.
  if (decoded.envelope) {
    access_id = credential::Secret(std::move(decoded.access_id));
    secret = credential::Secret(std::move(decoded.secret));
  } else {
    auto legacy = dps::LegacyAccessID(row.config);
    if (!legacy) return std::unexpected(legacy.error());
    access_id = credential::Secret(std::move(*legacy));
    secret = plaintext->Clone();
  }
  // Given halves replace stored ones separately. With a stored pair (A1, s1) and a given ID A2 the
  // result is (A2, s1), so a caller can change one half without knowing the other.
  if (input.id) access_id = credential::Secret(std::string(text::TrimSpace(*input.id)));
  if (input.secret) secret = credential::Secret(std::string(text::TrimSpace(*input.secret)));
  // Judges the combined pair, so a blank half is refused whether it came from the input or from
  // storage, even if only the name was to change.
  if (text::TrimSpace(access_id.view()).empty() || text::TrimSpace(secret.view()).empty()) return missing();

  // Read for envelopes too, since a configuration may still hold an access ID beside one; that
  // alone is enough to cause a rewrite. With an envelope, no ID in the configuration and only
  // enabled given, the credential keeps its ID and just the row is written.
  auto legacy = dps::LegacyAccessID(row.config);
  if (!legacy) return std::unexpected(legacy.error());
  // A given value is saved anew even when it equals the stored one; a
  // legacy form is always rewritten as an envelope.
  if (input.id || input.secret || !decoded.envelope || !legacy->empty()) {
    return rotateTx(c, tx, row, access_id.view(), secret.view());
  }
  row.config = std::string(dps::kEmptyConfig);
  return providers_->UpdateTx(c, &tx, row);
}

errs::Status Manager::rotateTx(const ctx::Context& c, database::Tx& tx, repository::DNSProvider& row,
                               std::string_view access_id, std::string_view secret) const {
  // Encoding comes first, so that the two views are no longer needed once the row is changed
  // below.
  auto envelope = dps::Envelope(access_id, secret, "encode DNS provider credential");
  if (!envelope) return std::unexpected(envelope.error());
  // A copy, not a reference, because row.credential_id is overwritten before the old ID is used.
  // It is empty for an account that had no credential, and the final deletion then does nothing.
  const std::string old_credential_id = row.credential_id;
  auto credential_id = newID();
  if (!credential_id) return std::unexpected(errs::Wrap(credential_id.error(), "create provider credential ID"));
  if (auto saved = credentials_->SaveTx(c, &tx, *credential_id, envelope->view()); !saved) {
    return std::unexpected(errs::Wrap(saved.error(), "save provider credential"));
  }
  row.credential_id = *credential_id;
  row.config = std::string(dps::kEmptyConfig);
  if (auto updated = providers_->UpdateTx(c, &tx, row); !updated) return updated;
  return deleteUnusedCredential(c, tx, *credentials_, old_credential_id);
}

errs::Result<int64_t> Manager::credentialReferences(const ctx::Context& c, database::Tx& tx,
                                                     std::string_view credential_id) {
  // A credential can be shared between sources and providers, so both tables count: one source and
  // two providers give 3. The query runs on the tx and so sees row changes made earlier in the
  // same transaction.
  int64_t count = 0;
  auto st = tx.QueryRow(c,
                        "SELECT (SELECT COUNT(*) FROM sources WHERE credential_id = ?1) + "
                        "(SELECT COUNT(*) FROM dns_providers WHERE credential_id = ?1)",
                        {credential_id})
                .Scan(&count);
  if (!st) return errs::Fail(errs::Wrap(st.error(), "count credential references"));
  return count;
}

errs::Status Manager::deleteUnusedCredential(const ctx::Context& c, database::Tx& tx,
                                             const credential::Store& credentials, std::string_view credential_id) {
  // An empty ID means there was no credential, so there is nothing to count or delete. A failed
  // count is returned as an error and never taken as zero, which would delete a credential still
  // in use.
  if (credential_id.empty()) return {};
  auto references = credentialReferences(c, tx, credential_id);
  if (!references) return std::unexpected(references.error());
  // Another source or provider still needs this credential; keeping it counts as success.
  if (*references > 0) return {};
  return credentials.DeleteTx(c, &tx, credential_id);
}

}  // namespace provider::service
