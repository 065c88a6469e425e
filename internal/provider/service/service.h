// The provider service: the user's DNS provider accounts with their
// credentials. It creates accounts (the domain-bound types together with
// their first zone), lists, shows and changes them, tests them through
// their adapter, deletes them with everything that depends on them, and
// brings legacy credentials into the versioned envelope at start.
//
// Secrets never leave the credential store through this service: a view
// only says whether a credential is configured. Every change runs in one
// transaction of the provider store. A changed secret is saved under a new
// credential ID and the old credential row is deleted once nothing refers
// to it any more. Plaintext buffers are wiped on every way out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/credential/credential.h"
#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/dnszone/dnszone.h"
#include "internal/dnszone/service/service.h"
#include "internal/errs/errs.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"
#include "internal/reconcile/factory.h"
#include "internal/repository/provider_store.h"
#include "internal/repository/zone_store.h"

namespace provider::service {

// Builds the adapter of a stored provider account, a fresh one per call.
using AdapterFactory = reconcile::ProviderFactory;

// Log operations ("operation").
inline constexpr std::string_view kOperationTest = "provider.test";
inline constexpr std::string_view kOperationCascadeDelete = "provider.cascade_delete";

// The key/secret provider types: every type but "cloudflare".
bool IsKeySecretType(std::string_view type);
// The types whose first zone is created with the account: "kuzno",
// "gomiri", "drusel", "tamrik_free".
bool IsDomainBoundType(std::string_view type);

// All zones, ordered by zone name, then ID.
class ZoneLister {
 public:
  virtual ~ZoneLister() = default;
  virtual errs::Result<std::vector<dnszone::Zone>> List(const ctx::Context& c) const = 0;
};

// Inserts a zone inside the caller's provider transaction.
class ZoneCreator {
 public:
  virtual ~ZoneCreator() = default;
  virtual errs::Status CreateTx(const ctx::Context& c, database::Tx* tx, const dnszone::Zone& zone) const = 0;
};

// The zone store as lister and creator; what the shell hands to SetZones.
class StoreZones final : public ZoneLister, public ZoneCreator {
 public:
  explicit StoreZones(repository::ZoneStore store) : store_(std::move(store)) {}
  errs::Result<std::vector<dnszone::Zone>> List(const ctx::Context& c) const override { return store_.List(c); }
  errs::Status CreateTx(const ctx::Context& c, database::Tx* tx, const dnszone::Zone& zone) const override {
    return store_.CreateTx(c, tx, zone);
  }

 private:
  repository::ZoneStore store_;
};

// Inputs, filled by the API from its requests. Texts are trimmed here.
struct CreateCloudflareInput {
  std::string name{};
  std::string api_token{};
  bool enabled = false;
};

struct CreateKeySecretInput {
  std::string name{};
  std::string type{};  // exact; never trimmed
  std::string id{};    // the access ID
  std::string secret{};
  std::string domain{};         // domain-bound types only
  std::string record_prefix{};  // domain-bound types only
  bool enabled = false;
};

// Partial changes: absent fields keep their stored values; a present text
// may be empty (judged after trimming).
struct UpdateCloudflareInput {
  std::optional<std::string> name{};
  std::optional<std::string> api_token{};
  std::optional<bool> enabled{};
};

struct UpdateKeySecretInput {
  std::optional<std::string> name{};
  std::optional<std::string> id{};
  std::optional<std::string> secret{};
  std::optional<bool> enabled{};
};

// A zone as the creation of a domain-bound provider answers it: the zone
// service's view.
using ZoneView = dnszone::service::View;

// One provider account as the API answers it.
struct View {
  std::string id{};                        // "id"
  std::string name{};                      // "name"
  std::string type{};                      // "type"
  bool enabled = false;                    // "enabled"
  bool credential_configured = false;      // "credential_configured"
  std::optional<ZoneView> created_zone{};  // "created_zone", omitted when absent

  friend bool operator==(const View&, const View&) = default;
};
void to_json(nlohmann::ordered_json& j, const View& view);
void to_json(nlohmann::json& j, const View& view);

class Manager;
// Refuses a missing dependency with "provider manager dependencies must not
// be nil". IDs come from the secure random source.
errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<AdapterFactory> adapters,
                                                  std::shared_ptr<const credential::Store> credentials,
                                                  std::shared_ptr<const repository::ProviderStore> providers);

// Built once and shared by every request; takes no lock. Set-up calls come
// before the first request.
class Manager {
 public:
  // --- accounts and credentials ---
  errs::Result<View> CreateCloudflare(const ctx::Context& c, const CreateCloudflareInput& input) const;
  // The thirteen key/secret types; a domain-bound type stores its zone in
  // the same transaction (without asking the provider).
  errs::Result<View> CreateKeySecret(const ctx::Context& c, const CreateKeySecretInput& input) const;
  // Every account ordered by name, then ID.
  errs::Result<std::vector<View>> List(const ctx::Context& c) const;
  errs::Result<View> Get(const ctx::Context& c, std::string_view id) const;
  // The API's change of an account, dispatched by its stored type; the
  // secret carries the API token of a Cloudflare account.
  errs::Result<View> Update(const ctx::Context& c, std::string_view id, const std::optional<std::string>& name,
                            const std::optional<std::string>& access_id, const std::optional<std::string>& secret,
                            std::optional<bool> enabled) const;
  errs::Result<View> UpdateCloudflare(const ctx::Context& c, std::string_view id,
                                      const UpdateCloudflareInput& input) const;
  errs::Result<View> UpdateKeySecret(const ctx::Context& c, std::string_view id,
                                     const UpdateKeySecretInput& input) const;

  // --- tests, deletion, migration ---
  // Proves the account works; adapters that can only test against a zone
  // list the records of one of the account's zones instead.
  errs::Status Test(const ctx::Context& c, std::string_view id) const;
  // What DeleteCascade would remove; all zeros for an unknown ID.
  errs::Result<repository::ProviderDeletePlan> DeletePreview(const ctx::Context& c, std::string_view id) const;
  // Deletes the account, its zones and everything in them, and its
  // credential when nothing else uses it; one transaction. No provider is
  // contacted.
  errs::Status DeleteCascade(const ctx::Context& c, std::string_view id) const;
  // Deletes an account that no zone uses.
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;
  // Rewrites every legacy credential (bare secret, access ID in the
  // configuration) as an envelope. Broken accounts are logged and skipped;
  // only a failure to list the accounts is returned.
  errs::Status MigrateCredentials(const ctx::Context& c) const;

  // --- set-up ---
  void SetLogger(logging::Logger logger) { logger_ = std::move(logger); }
  // Keeps the lister, and also as zone creator when it is one.
  void SetZones(std::shared_ptr<const ZoneLister> zones);
  // Replaces the random source of IDs (tests); null restores the secure
  // source.
  void SetRandom(std::shared_ptr<ident::Random> random) { random_ = std::move(random); }

 private:
  friend errs::Result<std::shared_ptr<Manager>> NewManager(std::shared_ptr<AdapterFactory> adapters,
                                                           std::shared_ptr<const credential::Store> credentials,
                                                           std::shared_ptr<const repository::ProviderStore> providers);
  Manager(std::shared_ptr<AdapterFactory> adapters, std::shared_ptr<const credential::Store> credentials,
          std::shared_ptr<const repository::ProviderStore> providers)
      : adapters_(std::move(adapters)), credentials_(std::move(credentials)), providers_(std::move(providers)) {}

  // UpdateKeySecret's work inside its transaction; row is changed in place.
  errs::Status updateKeySecretTx(const ctx::Context& c, database::Tx& tx, std::string_view id,
                                 const UpdateKeySecretInput& input, repository::DNSProvider& row) const;
  // Saves the envelope of (access ID, secret) under a new credential ID,
  // puts it on the row with the configuration "{}", writes the row and
  // deletes the old credential when unused.
  errs::Status rotateTx(const ctx::Context& c, database::Tx& tx, repository::DNSProvider& row,
                        std::string_view access_id, std::string_view secret) const;
  errs::Status testThroughBoundZone(const ctx::Context& c, std::string_view id, provider::Provider& adapter) const;
  std::optional<dnszone::Zone> firstProviderZone(const ctx::Context& c, std::string_view id) const;
  // One account's migration inside its own transaction.
  errs::Status migrateOne(const ctx::Context& c, std::string_view id) const;
  // Deletes the credential when no source and no provider refers to it.
  static errs::Status deleteUnusedCredential(const ctx::Context& c, database::Tx& tx,
                                             const credential::Store& credentials, std::string_view credential_id);
  // How many sources and providers refer to the credential.
  static errs::Result<int64_t> credentialReferences(const ctx::Context& c, database::Tx& tx,
                                                    std::string_view credential_id);
  errs::Result<std::string> newID() const;

  std::shared_ptr<AdapterFactory> adapters_;
  std::shared_ptr<const credential::Store> credentials_;
  std::shared_ptr<const repository::ProviderStore> providers_;
  std::shared_ptr<const ZoneLister> zones_;
  std::shared_ptr<const ZoneCreator> zone_creator_;
  logging::Logger logger_;
  std::shared_ptr<ident::Random> random_;
};

}  // namespace provider::service
