// Connection tests, deletions and the start-up credential migration of the
// provider service.
#include <chrono>

#include "internal/apperror/apperror.h"
#include "internal/provider/brontivo/brontivo.h"
#include "internal/provider/service/service.h"
#include "internal/text/text.h"

namespace provider::service {

namespace detail_provider_maintenance {

// The configuration a provider row is left with once its access ID lives in the credential.
constexpr std::string_view kEmptyConfig = "{}";

// Uses the steady clock, so a change of wall time cannot distort a duration. The cast drops
// fractions: 1.9 ms gives 1.
int64_t MillisecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Trimming serves only the check. Callers go on with the ID as given, so " p " passes here and is
// looked up with its spaces.
errs::Status RequireID(std::string_view id) {
  if (text::TrimSpace(id).empty()) {
    return std::unexpected(apperror::New(apperror::kValidation, "provider ID must not be empty"));
  }
  return {};
}

}  // namespace detail_provider_maintenance

namespace dpm = detail_provider_maintenance;

// Reads the row, builds the adapter, then asks it to test itself, falling back to a zone listing
// if the adapter cannot test without a zone. Errors reach the caller unwrapped, so their kind is
// kept.
errs::Status Manager::Test(const ctx::Context& c, std::string_view id) const {
  const auto start = std::chrono::steady_clock::now();
  auto row = providers_->Get(c, id);
  // An unknown ID returns before anything is logged, since the log lines need the row's type.
  if (!row) return std::unexpected(row.error());
  logger_.Debug("provider connection test started",
                {{"provider_id", row->id}, {"provider_type", row->type}, {"operation", kOperationTest}});
  // Every failure after the "started" line goes through here, so each start is paired with one
  // failure or success line.
  auto failed = [&](const errs::Error& err) -> errs::Status {
    logger_.Error("provider connection test failed", {{"provider_id", row->id},
                                                      {"provider_type", row->type},
                                                      {"operation", kOperationTest},
                                                      {"duration_ms", dpm::MillisecondsSince(start)},
                                                      logging::ErrorAttr(err)});
    return std::unexpected(err);
  };
  auto adapter = adapters_->Provider(c, id);
  if (!adapter) return failed(adapter.error());
  if (*adapter == nullptr) return failed(errs::New("DNS provider adapter is not available"));
  errs::Status tested = (*adapter)->TestConnection(c);
  // Only this sentinel leads to the fallback. Another failure, such as a refused token, is final
  // and causes no listing.
  if (!tested && errs::Is(tested.error(), brontivo::ErrConnectionTestRequiresZone())) {
    tested = testThroughBoundZone(c, id, **adapter);
  }
  if (!tested) return failed(tested.error());
  logger_.Debug("provider connection test succeeded", {{"provider_id", row->id},
                                                       {"provider_type", row->type},
                                                       {"operation", kOperationTest},
                                                       {"duration_ms", dpm::MillisecondsSince(start)}});
  return {};
}

errs::Status Manager::testThroughBoundZone(const ctx::Context& c, std::string_view id,
                                           provider::Provider& adapter) const {
  std::optional<dnszone::Zone> zone = firstProviderZone(c, id);
  if (!zone) {
    // The sentinel is kept inside a validation error, so callers can still recognise it with
    // errs::Is.
    return std::unexpected(apperror::New(apperror::kValidation, brontivo::ErrConnectionTestRequiresZone()));
  }
  // The records are discarded; a listing that succeeds is proof enough that the credentials work
  // for this zone.
  auto records = adapter.ListRecords(c, zone->name);
  if (!records) return std::unexpected(records.error());
  return {};
}

// Prefers the first enabled zone in listing order and otherwise takes the first disabled one. No
// lister, a failed listing and no zone of this provider all give nullopt.
std::optional<dnszone::Zone> Manager::firstProviderZone(const ctx::Context& c, std::string_view id) const {
  if (zones_ == nullptr) return std::nullopt;
  auto zones = zones_->List(c);
  if (!zones) return std::nullopt;
  std::optional<dnszone::Zone> first;
  for (auto& zone : *zones) {
    if (zone.provider_id != id) continue;
    // Ends the search at once. With a disabled, b enabled and c enabled, a is remembered but b is
    // returned.
    if (zone.enabled) return std::move(zone);
    if (!first) first = std::move(zone);
  }
  return first;
}

errs::Result<repository::ProviderDeletePlan> Manager::DeletePreview(const ctx::Context& c,
                                                                    std::string_view id) const {
  if (auto st = dpm::RequireID(id); !st) return errs::Fail(st.error());
  return providers_->DeleteProviderPlan(c, id);
}

// Removes the provider together with what depends on it, then its credential if nothing else uses
// that, all in one transaction. The adapter is not involved, so records at the DNS provider are
// not touched.
errs::Status Manager::DeleteCascade(const ctx::Context& c, std::string_view id) const {
  if (auto st = dpm::RequireID(id); !st) return st;
  logger_.Debug("provider cascade delete started", {{"provider_id", id}, {"operation", kOperationCascadeDelete}});
  return providers_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    // The row is read before the delete because its credential ID is needed afterwards. It also
    // turns an unknown ID into a "not found" error.
    auto row = providers_->GetTx(c, &tx, id);
    if (!row) return std::unexpected(row.error());
    if (auto st = providers_->DeleteProviderCascade(c, &tx, id); !st) return st;
    return deleteUnusedCredential(c, tx, *credentials_, row->credential_id);
  });
}

// Same steps as DeleteCascade, but DeleteTx refuses while zones still refer to the provider. That
// error returns before the credential is considered.
errs::Status Manager::Delete(const ctx::Context& c, std::string_view id) const {
  if (auto st = dpm::RequireID(id); !st) return st;
  return providers_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    auto row = providers_->GetTx(c, &tx, id);
    if (!row) return std::unexpected(row.error());
    if (auto st = providers_->DeleteTx(c, &tx, id); !st) return st;
    return deleteUnusedCredential(c, tx, *credentials_, row->credential_id);
  });
}

errs::Status Manager::MigrateCredentials(const ctx::Context& c) const {
  auto rows = providers_->List(c);
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    if (row.credential_id.empty()) continue;
    // Each provider migrates in its own transaction, so one that cannot be converted is logged and
    // left as it was while the rest proceed. Only a failed listing makes the whole call fail.
    if (auto st = migrateOne(c, row.id); !st) {
      logger_.Warn("skip corrupt provider credential during startup migration",
                   {{"provider_id", row.id}, logging::ErrorAttr(st.error())});
    }
  }
  return {};
}

errs::Status Manager::migrateOne(const ctx::Context& c, std::string_view id) const {
  return providers_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
    // Reads the row again inside the transaction, since it may have changed after the listing was
    // taken.
    auto row = providers_->GetTx(c, &tx, id);
    if (!row) return std::unexpected(row.error());
    if (row->credential_id.empty()) return {};
    auto plaintext = credentials_->LoadTx(c, &tx, row->credential_id);
    if (!plaintext) return std::unexpected(errs::Wrap(plaintext.error(), "load provider credential"));
    DecodedCredentials decoded = DecodeCredentials(plaintext->view());
    // An envelope of another version or with an empty secret stops here, before anything is
    // written.
    if (decoded.err) return std::unexpected(apperror::New(apperror::kValidation, decoded.err));
    auto legacy = LegacyAccessIDFromConfig(row->config);
    if (!legacy) return std::unexpected(apperror::New(apperror::kValidation, legacy.error()));
    // Already migrated: the secret is an envelope and the configuration holds no access ID. This
    // makes repeated start-ups write nothing.
    if (decoded.envelope && legacy->empty()) return {};

    // An access ID in the envelope beats the one in the configuration: with AK1 in the envelope
    // and AK0 in the configuration, AK1 is kept. Both views point into the locals above, which
    // must outlive the encoding.
    std::string_view access_id = decoded.envelope && !decoded.access_id.empty() ? decoded.access_id : *legacy;
    // For a legacy credential the whole plaintext is the secret.
    std::string_view secret = decoded.envelope ? std::string_view(decoded.secret) : plaintext->view();
    auto encoded = EncodeCredentials(access_id, secret);
    if (!encoded) return std::unexpected(errs::Wrap(encoded.error(), "encode provider credential"));
    const credential::Secret envelope(std::move(*encoded));

    // A credential that another source or provider also uses keeps its
    // form for them: this provider gets its envelope under a new ID.
    auto references = credentialReferences(c, tx, row->credential_id);
    if (!references) return std::unexpected(references.error());
    std::string credential_id = row->credential_id;
    // The count includes this provider's own reference, so 1 means sole user and the credential is
    // overwritten in place. With two providers on one credential, the first gets a new ID and the
    // second, now alone, keeps the old one.
    if (*references > 1) {
      auto fresh = newID();
      if (!fresh) return std::unexpected(errs::Wrap(fresh.error(), "create provider credential ID"));
      credential_id = std::move(*fresh);
    }
    // The credential must exist before the row points at it, so it is saved ahead of UpdateTx.
    if (auto saved = credentials_->SaveTx(c, &tx, credential_id, envelope.view()); !saved) {
      return std::unexpected(errs::Wrap(saved.error(), "save provider credential"));
    }
    row->credential_id = std::move(credential_id);
    // With the configuration emptied, the next run finds no legacy access ID and stops at the
    // early return.
    row->config = std::string(dpm::kEmptyConfig);
    return providers_->UpdateTx(c, &tx, *row);
  });
}

}  // namespace provider::service
