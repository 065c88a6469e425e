// The API over the real stores, management services and engine on a
// migrated SQLite database, with fake provider adapters (one per provider
// ID, refused while the provider is disabled, as the real factory does).
// Shared by the route tests.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/credential/credential.h"
#include "internal/ddns/service/service.h"
#include "internal/dnsrecord/loader/loader.h"
#include "internal/dnszone/service/service.h"
#include "internal/nodepublication/service/service.h"
#include "internal/provider/service/service.h"
#include "internal/reconcile/desired_state.h"
#include "internal/reconcile/engine.h"
#include "internal/reconcile/preview.h"
#include "internal/reconcile/storeadapter/storeadapter.h"
#include "internal/repository/ddns_record_store.h"
#include "internal/repository/managed_record_store.h"
#include "internal/repository/node_publication_store.h"
#include "internal/repository/node_store.h"
#include "internal/repository/provider_store.h"
#include "internal/repository/public_address_snapshot_store.h"
#include "internal/repository/reconcile_store.h"
#include "internal/repository/source_store.h"
#include "internal/repository/test_helpers.h"
#include "internal/repository/zone_store.h"
#include "internal/testing/apibackend/apibackend.h"
#include "internal/testing/fakeprovider/fakeprovider.h"

namespace api::routestest {

using repository::testing_helpers::Bg;
using repository::testing_helpers::TestDB;

// One fake adapter per provider ID, made on first use; a disabled or
// missing provider is refused like the real factory refuses it.
using StoreBackedFactory = apibackend::StoreBackedFactory;

template <typename T>
std::shared_ptr<T> Share(errs::Result<T> r) {
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  return std::make_shared<T>(std::move(*r));
}

// One request of a route's path and method table and what it answers.
struct PathCase {
  std::string method;
  std::string path;
  int status;
  std::string allow;  // the Allow header; empty when none
};

class RoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& db = t_.db();
    auto provider_store = repository::NewProviderStore(db);
    ASSERT_TRUE(provider_store.has_value());
    factory_ = std::make_shared<StoreBackedFactory>(
        std::make_shared<const repository::ProviderStore>(*provider_store));
    auto core = apibackend::NewCore(db, factory_);
    ASSERT_TRUE(core.has_value()) << core.error().Message();
    core_ = std::move(*core);
  }

  // The handler over services_ (built on first use, so tests may change
  // services_ first).
  Handler& H() {
    if (!handler_) handler_ = Handler::New(services_);
    return *handler_;
  }

  // The request runs on client, which stands for its connection: the
  // server cancels it when the client goes away.
  Response Do(std::string method, std::string path, std::string body = "",
              ctx::Context client = ctx::Context::Background()) {
    Request r;
    r.context = std::move(client);
    r.method = std::move(method);
    size_t q = path.find('?');
    if (q != std::string::npos) {
      r.raw_query = path.substr(q + 1);
      path.resize(q);
    }
    r.path = std::move(path);
    r.body = std::move(body);
    return H().Serve(r);
  }

  static nlohmann::json JSON(const Response& w) {
    auto j = nlohmann::json::parse(w.body, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << w.body;
    return j;
  }

  // The error body's code and detail cause.
  static std::pair<std::string, std::string> ErrorOf(const Response& w) {
    auto j = JSON(w);
    std::string cause;
    if (j["error"].contains("detail") && j["error"]["detail"].contains("cause")) {
      cause = j["error"]["detail"]["cause"];
    }
    return {j["error"]["code"], cause};
  }

  // Sends every case; a 400 answer must carry invalid_cause as its cause.
  void ExpectPathAnswers(const std::vector<PathCase>& cases, std::string_view invalid_cause) {
    for (const auto& c : cases) {
      auto w = Do(c.method, c.path);
      EXPECT_EQ(w.status, c.status) << c.method << " " << c.path;
      EXPECT_EQ(w.Header("Allow"), c.allow) << c.path;
      if (c.status == 400) {
        EXPECT_EQ(ErrorOf(w).second, invalid_cause) << c.path;
      }
    }
  }

  // --- rows written without the routes ---
  void AddProviderRow(std::string_view id, std::string_view type, bool enabled = true) const {
    t_.AddCredential(std::string("cred-") + std::string(id));
    t_.Exec("INSERT INTO dns_providers (id, name, type, credential_id, enabled) VALUES (?, ?, ?, ?, ?)",
            {id, id, type, std::string("cred-") + std::string(id), enabled});
  }
  void AddZoneRow(std::string_view id, std::string_view provider_id, std::string_view name) const {
    t_.AddZone(id, provider_id, name);
  }
  // The WAN-address source "wan" with both families on and a snapshot of
  // 203.0.113.7 and 2001:db8::7.
  void AddWanSourceWithSnapshot() const {
    t_.Exec("INSERT INTO sources (id, name, type, config) VALUES ('wan', 'wan', 'wan-ip', "
            R"('{"ipv4":{"enabled":true},"ipv6":{"enabled":true}}'))");
    t_.Exec("INSERT INTO public_address_snapshots (source_id, ipv4, ipv6, captured_at) "
            "VALUES ('wan', '203.0.113.7', '2001:db8::7', '2026-01-01T00:00:00Z')");
  }
  void AddNode(std::string_view id, std::string_view hostname, std::string_view ipv4,
               std::string_view ipv6) const {
    if (t_.Count("SELECT COUNT(*) FROM sources WHERE id = 'ts'") == 0) {
      t_.Exec("INSERT INTO sources (id, name, type, config) VALUES ('ts', 'ts', 'tailscale', "
              R"('{"tailnet":"example.com","auth_mode":"api_key"}'))");
    }
    t_.Exec("INSERT INTO nodes (id, source_id, external_id, hostname, display_name, ipv4, ipv6, online, active, "
            "tags_json, last_seen, first_seen_at, updated_at) VALUES (?, 'ts', ?, ?, ?, ?, ?, 1, 1, '[]', "
            "'2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
            {id, id, hostname, hostname, ipv4.empty() ? database::Arg(nullptr) : database::Arg(ipv4),
             ipv6.empty() ? database::Arg(nullptr) : database::Arg(ipv6)});
  }
  void AddPublication(std::string_view id, std::string_view node_id, std::string_view zone_id,
                      std::string_view type, bool enabled = true, std::string_view mode = "automatic",
                      std::string_view name = "") const {
    t_.Exec("INSERT INTO node_publications (id, node_id, zone_id, mode, record_name, record_type, ttl, enabled, "
            "created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, 0, ?, '2026-01-01T00:00:00Z', "
            "'2026-01-01T00:00:00Z')",
            {id, node_id, zone_id, mode, name, type, enabled});
  }
  void AddManaged(std::string_view id, std::string_view kind, std::string_view owner_id,
                  std::string_view zone_id, std::string_view provider_record_id, std::string_view name,
                  std::string_view type, std::string_view value) const {
    dnsrecord::ManagedRecord m;
    m.id = id;
    m.owner = {std::string(kind), std::string(owner_id)};
    m.zone_id = zone_id;
    m.provider_record_id = provider_record_id;
    m.name = name;
    m.type = type;
    m.value = value;
    m.last_applied_at = timeutil::Time{} + std::chrono::hours(24 * 365 * 56);
    auto st = managed_store_->Create(Bg(), m);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
  }
  int64_t Count(std::string_view sql, std::initializer_list<database::Arg> args = {}) const {
    return t_.Count(sql, args);
  }
  // The audit actions recorded so far, oldest first.
  std::vector<std::string> AuditActions() const {
    return t_.Strings("SELECT action || ':' || resource_id FROM audit_events ORDER BY occurred_at, rowid");
  }

  TestDB t_;
  std::shared_ptr<StoreBackedFactory> factory_;
  // The stores and services, also under the names the tests use.
  apibackend::Core core_;
  std::shared_ptr<credential::Store>& credentials_ = core_.credentials;
  std::shared_ptr<const repository::ProviderStore>& provider_store_ = core_.provider_store;
  std::shared_ptr<const repository::ZoneStore>& zone_store_ = core_.zone_store;
  std::shared_ptr<repository::NodeStore>& node_store_ = core_.node_store;
  std::shared_ptr<repository::ManagedRecordStore>& managed_store_ = core_.managed_store;
  std::shared_ptr<audit::Recorder>& recorder_ = core_.recorder;
  std::shared_ptr<provider::service::Manager>& providers_ = core_.providers;
  std::shared_ptr<dnszone::service::Manager>& zones_ = core_.zones;
  std::shared_ptr<nodepublication::service::Manager>& publications_ = core_.publications;
  std::shared_ptr<ddns::service::Manager>& ddns_ = core_.ddns;
  std::shared_ptr<reconcile::Engine>& engine_ = core_.engine;
  Services& services_ = core_.services;
  std::shared_ptr<Handler> handler_;
};

}  // namespace api::routestest
