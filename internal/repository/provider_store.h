// The DNS provider accounts: one row of dns_providers per account.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/repository/repository.h"

namespace repository {

// One stored provider account.
struct DNSProvider {
  std::string id;
  std::string name;  // unique over all providers
  std::string type;  // one of the 14 provider types; never changed after creation
  std::string credential_id;  // empty: no credential (stored as NULL)
  std::string config;         // a JSON object whose only allowed member is "id"
  bool enabled = false;

  friend bool operator==(const DNSProvider&, const DNSProvider&) = default;
};

// What a cascading deletion of one provider would remove.
struct ProviderDeletePlan {
  int64_t zones = 0;              // "zones"
  int64_t node_publications = 0;  // "node_publications"
  int64_t ddns_records = 0;       // "ddns_records"
  int64_t managed_records = 0;    // "managed_records"
  int64_t reconcile_actions = 0;  // "reconcile_actions"

  friend bool operator==(const ProviderDeletePlan&, const ProviderDeletePlan&) = default;
};
void to_json(nlohmann::ordered_json& j, const ProviderDeletePlan& plan);
void to_json(nlohmann::json& j, const ProviderDeletePlan& plan);

// The provider types, compared byte for byte.
const std::vector<std::string_view>& ProviderTypes();
bool IsSupportedProviderType(std::string_view type);

class ProviderStore;
// Refuses a missing handle with "provider store database must not be nil".
errs::Result<ProviderStore> NewProviderStore(std::shared_ptr<database::DB> db);

class ProviderStore {
 public:
  errs::Status Create(const ctx::Context& c, const DNSProvider& provider) const;
  errs::Status CreateTx(const ctx::Context& c, database::Tx* tx, const DNSProvider& provider) const;
  errs::Result<DNSProvider> Get(const ctx::Context& c, std::string_view id) const;
  errs::Result<DNSProvider> GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Rewrites name, credential, config and enabled flag; the type stays.
  errs::Status Update(const ctx::Context& c, const DNSProvider& provider) const;
  errs::Status UpdateTx(const ctx::Context& c, database::Tx* tx, const DNSProvider& provider) const;
  // Deletes a provider that no zone uses.
  errs::Status DeleteTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Runs work in a new transaction; work's error is returned unchanged.
  errs::Status Transaction(const ctx::Context& c, const TxFunc& work) const;
  // All providers ordered by name, then ID.
  errs::Result<std::vector<DNSProvider>> List(const ctx::Context& c) const;
  // Counts, outside any transaction, what DeleteProviderCascade removes.
  errs::Result<ProviderDeletePlan> DeleteProviderPlan(const ctx::Context& c, std::string_view id) const;
  // Deletes the provider with its zones and everything in them.
  errs::Status DeleteProviderCascade(const ctx::Context& c, database::Tx* tx, std::string_view id) const;

 private:
  friend errs::Result<ProviderStore> NewProviderStore(std::shared_ptr<database::DB> db);
  explicit ProviderStore(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  std::shared_ptr<database::DB> db_;
};

}  // namespace repository
