#include "internal/repository/provider_store.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace repository {

namespace detail_repository_provider {

constexpr std::string_view kNilTx = "provider transaction must not be nil";
constexpr std::string_view kNotFound = "DNS provider not found";
constexpr std::string_view kColumns = "id, name, type, credential_id, config, enabled";

// The zones of one provider, for the counts and the cascade.
constexpr std::string_view kProviderZones = "zone_id IN (SELECT id FROM dns_zones WHERE provider_id = ?)";

errs::Status ValidateProvider(const ctx::Context& c, database::Executor& ex, const DNSProvider& p) {
  if (p.id.empty() || p.name.empty()) {
    return std::unexpected(Validation("provider ID and name are required"));
  }
  if (!IsSupportedProviderType(p.type)) return std::unexpected(Validation("unsupported DNS provider type"));
  auto config = jsonx::Parse(p.config);
  if (!config || !config->is_object()) {
    return std::unexpected(Validation("provider config must be a JSON object"));
  }
  for (const auto& [key, value] : config->items()) {
    if (key != "id") return std::unexpected(Validation("provider config only supports the id field"));
  }
  if (p.enabled && p.credential_id.empty()) {
    return std::unexpected(Validation("enabled provider requires a credential"));
  }
  if (!p.credential_id.empty()) {
    bool exists = false;
    auto st = ex.QueryRow(c, "SELECT EXISTS(SELECT 1 FROM credentials WHERE id = ?)", {p.credential_id})
                  .Scan(&exists);
    if (!st) return std::unexpected(errs::Wrap(st.error(), "check provider credential"));
    if (!exists) return std::unexpected(NotFound("provider credential not found"));
  }
  return {};
}

errs::Status CreateProvider(const ctx::Context& c, database::Executor& ex, const DNSProvider& p) {
  if (auto st = ValidateProvider(c, ex, p); !st) return st;
  auto inserted = ex.Exec(c,
                          "INSERT INTO dns_providers (id, name, type, credential_id, config, enabled) "
                          "VALUES (?, ?, ?, ?, ?, ?)",
                          {p.id, p.name, p.type, OptionalText(p.credential_id), p.config, BoolArg(p.enabled)});
  if (!inserted) return std::unexpected(Conflict(inserted.error(), "create DNS provider"));
  return {};
}

errs::Result<DNSProvider> ScanProvider(database::Scanner& row) {
  DNSProvider p;
  std::optional<std::string> credential_id;
  if (auto st = row.Scan(&p.id, &p.name, &p.type, &credential_id, &p.config, &p.enabled); !st) {
    return errs::Fail(st.error());
  }
  p.credential_id = credential_id.value_or("");
  return p;
}

errs::Result<DNSProvider> GetProvider(const ctx::Context& c, database::Executor& ex, std::string_view id) {
  database::Row row =
      ex.QueryRow(c, fmt::format("SELECT {} FROM dns_providers WHERE id = ?", kColumns), {id});
  auto p = ScanProvider(row);
  if (!p) {
    if (p.error() == database::ErrNoRows()) return errs::Fail(NotFound(std::string(kNotFound)));
    return errs::Fail(errs::Wrap(p.error(), "get DNS provider"));
  }
  return p;
}

errs::Status UpdateProvider(const ctx::Context& c, database::Executor& ex, const DNSProvider& p) {
  if (auto st = ValidateProvider(c, ex, p); !st) return st;
  auto updated = ex.Exec(c,
                         "UPDATE dns_providers SET name = ?, credential_id = ?, config = ?, enabled = ? "
                         "WHERE id = ?",
                         {p.name, OptionalText(p.credential_id), p.config, BoolArg(p.enabled), p.id});
  if (!updated) return std::unexpected(Conflict(updated.error(), "update DNS provider"));
  if (updated->rows_affected != 1) return std::unexpected(NotFound(std::string(kNotFound)));
  return {};
}

errs::Result<int64_t> Count(const ctx::Context& c, database::Executor& ex, std::string_view sql,
                            std::string_view id, std::string_view context) {
  int64_t n = 0;
  if (auto st = ex.QueryRow(c, sql, {id}).Scan(&n); !st) return errs::Fail(errs::Wrap(st.error(), context));
  return n;
}

}  // namespace detail_repository_provider

namespace drp = detail_repository_provider;

const std::vector<std::string_view>& ProviderTypes() {
  static const std::vector<std::string_view> kTypes = {
      "alidns",       "baidu", "cloudflare", "cloudns", "dnspod", "godaddy", "huawei",
      "porkbun",      "spaceship", "tencentcloud", "kuzno", "drusel", "gomiri", "tamrik_free"};
  return kTypes;
}

bool IsSupportedProviderType(std::string_view type) {
  const auto& types = ProviderTypes();
  return std::find(types.begin(), types.end(), type) != types.end();
}

void to_json(nlohmann::ordered_json& j, const ProviderDeletePlan& plan) {
  j = nlohmann::ordered_json::object();
  j["zones"] = plan.zones;
  j["node_publications"] = plan.node_publications;
  j["ddns_records"] = plan.ddns_records;
  j["managed_records"] = plan.managed_records;
  j["reconcile_actions"] = plan.reconcile_actions;
}

void to_json(nlohmann::json& j, const ProviderDeletePlan& plan) {
  nlohmann::ordered_json ordered;
  to_json(ordered, plan);
  j = nlohmann::json::parse(ordered.dump());
}

errs::Result<ProviderStore> NewProviderStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("provider store database must not be nil"));
  return ProviderStore(std::move(db));
}

errs::Status ProviderStore::Create(const ctx::Context& c, const DNSProvider& provider) const {
  return drp::CreateProvider(c, *db_, provider);
}

errs::Status ProviderStore::CreateTx(const ctx::Context& c, database::Tx* tx,
                                     const DNSProvider& provider) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drp::kNilTx)));
  return drp::CreateProvider(c, *tx, provider);
}

errs::Result<DNSProvider> ProviderStore::Get(const ctx::Context& c, std::string_view id) const {
  return drp::GetProvider(c, *db_, id);
}

errs::Result<DNSProvider> ProviderStore::GetTx(const ctx::Context& c, database::Tx* tx,
                                               std::string_view id) const {
  if (tx == nullptr) return errs::Fail(errs::New(std::string(drp::kNilTx)));
  return drp::GetProvider(c, *tx, id);
}

errs::Status ProviderStore::Update(const ctx::Context& c, const DNSProvider& provider) const {
  return drp::UpdateProvider(c, *db_, provider);
}

errs::Status ProviderStore::UpdateTx(const ctx::Context& c, database::Tx* tx,
                                     const DNSProvider& provider) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drp::kNilTx)));
  return drp::UpdateProvider(c, *tx, provider);
}

errs::Status ProviderStore::DeleteTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const {
  if (tx == nullptr) return std::unexpected(errs::New(std::string(drp::kNilTx)));
  auto zones = drp::Count(c, *tx, "SELECT COUNT(*) FROM dns_zones WHERE provider_id = ?", id,
                          "check DNS provider zone references");
  if (!zones) return std::unexpected(zones.error());
  if (*zones > 0) {
    return std::unexpected(apperror::New(
        apperror::kConflict, errs::Newf("DNS provider is still referenced by {} DNS zone(s)", *zones)));
  }
  auto deleted = tx->Exec(c, "DELETE FROM dns_providers WHERE id = ?", {id});
  if (!deleted) return std::unexpected(Conflict(deleted.error(), "delete DNS provider"));
  if (deleted->rows_affected != 1) return std::unexpected(NotFound(std::string(drp::kNotFound)));
  return {};
}

errs::Status ProviderStore::Transaction(const ctx::Context& c, const TxFunc& work) const {
  return RunInTransaction(c, *db_,
                          TxTexts{"begin DNS provider transaction", "commit DNS provider transaction",
                                  "rollback DNS provider transaction"},
                          work);
}

errs::Result<std::vector<DNSProvider>> ProviderStore::List(const ctx::Context& c) const {
  return CollectRows<DNSProvider>(
      db_->Query(c, fmt::format("SELECT {} FROM dns_providers ORDER BY name, id", drp::kColumns)),
      ListTexts{"list DNS providers", "scan DNS provider", "iterate DNS providers"}, drp::ScanProvider);
}

errs::Result<ProviderDeletePlan> ProviderStore::DeleteProviderPlan(const ctx::Context& c,
                                                                   std::string_view id) const {
  if (text::TrimSpace(id).empty()) return errs::Fail(errs::New("provider ID must not be empty"));
  ProviderDeletePlan plan;
  auto zones = drp::Count(c, *db_, "SELECT COUNT(*) FROM dns_zones WHERE provider_id = ?", id,
                          "count provider zones");
  if (!zones) return errs::Fail(zones.error());
  plan.zones = *zones;
  if (plan.zones == 0) return plan;
  struct Step {
    std::string_view table;
    std::string_view context;
    int64_t ProviderDeletePlan::*field;
  };
  const Step steps[] = {
      {"node_publications", "count provider node publications", &ProviderDeletePlan::node_publications},
      {"ddns_records", "count provider DDNS records", &ProviderDeletePlan::ddns_records},
      {"managed_dns_records", "count provider managed records", &ProviderDeletePlan::managed_records},
      {"reconcile_actions", "count provider reconcile actions", &ProviderDeletePlan::reconcile_actions},
  };
  for (const Step& step : steps) {
    auto n = drp::Count(c, *db_, fmt::format("SELECT COUNT(*) FROM {} WHERE {}", step.table, drp::kProviderZones),
                        id, step.context);
    if (!n) return errs::Fail(n.error());
    plan.*step.field = *n;
  }
  return plan;
}

errs::Status ProviderStore::DeleteProviderCascade(const ctx::Context& c, database::Tx* tx,
                                                  std::string_view id) const {
  if (tx == nullptr) return std::unexpected(errs::New("provider cascade transaction must not be nil"));
  bool exists = false;
  if (auto st = tx->QueryRow(c, "SELECT EXISTS(SELECT 1 FROM dns_providers WHERE id = ?)", {id}).Scan(&exists);
      !st) {
    return std::unexpected(errs::Wrap(st.error(), "check DNS provider existence"));
  }
  if (!exists) return std::unexpected(NotFound(std::string(drp::kNotFound)));
  struct Step {
    std::string_view table;
    std::string_view context;
  };
  const Step steps[] = {
      {"managed_dns_records", "delete provider managed DNS records"},
      {"reconcile_actions", "delete provider reconcile actions"},
      {"node_publications", "delete provider node publications"},
      {"ddns_records", "delete provider DDNS records"},
  };
  for (const Step& step : steps) {
    auto done = tx->Exec(c, fmt::format("DELETE FROM {} WHERE {}", step.table, drp::kProviderZones), {id});
    if (!done) return std::unexpected(errs::Wrap(done.error(), step.context));
  }
  if (auto done = tx->Exec(c, "DELETE FROM dns_zones WHERE provider_id = ?", {id}); !done) {
    return std::unexpected(errs::Wrap(done.error(), "delete provider DNS zones"));
  }
  auto deleted = tx->Exec(c, "DELETE FROM dns_providers WHERE id = ?", {id});
  if (!deleted) return std::unexpected(errs::Wrap(deleted.error(), "delete provider"));
  if (deleted->rows_affected != 1) return std::unexpected(NotFound(std::string(drp::kNotFound)));
  return {};
}

}  // namespace repository
