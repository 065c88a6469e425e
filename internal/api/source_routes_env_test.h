// The environment of the source, node and settings route tests: a migrated
// database with the real stores, a source manager whose Tailscale adapters
// reach a loopback fake of the Tailscale API, loopback WAN address
// endpoints, an audit recorder, a runtime settings manager, and the API
// handler over all of them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/settings_attachment.h"
#include "internal/audit/audit.h"
#include "internal/credential/credential.h"
#include "internal/database/database.h"
#include "internal/env/env.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/repository/node_store.h"
#include "internal/repository/public_address_snapshot_store.h"
#include "internal/repository/source_store.h"
#include "internal/settings/settings.h"
#include "internal/source/source.h"
#include "internal/source/tailscale/tailscale.h"
#include "internal/source/wanip/prober.h"
#include "internal/testing/apibackend/apibackend.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace api::routes_test {

inline ctx::Context Bg() { return ctx::Context::Background(); }

inline constexpr char kDevicesPath[] = "/api/v2/tailnet/example.com/devices";
inline constexpr char kTokenPath[] = "/api/v2/oauth/token";

inline nlohmann::json Device(std::string id, std::string name, std::string address) {
  return {{"id", id},
          {"name", name},
          {"addresses", {address}},
          {"connectedToControl", true},
          {"lastSeen", "2026-02-03T04:05:06Z"},
          {"tags", nlohmann::json::array()}};
}

class RoutesEnv : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-api-routes-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = database::Open(Bg(), (dir_ / "quorel.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(Bg(), db_.get()).has_value());

    auto sources = repository::NewSourceStore(db_);
    auto nodes = repository::NewNodeStore(db_);
    auto snapshots = repository::NewPublicAddressSnapshotStore(db_);
    ASSERT_TRUE(sources && nodes && snapshots);
    nodes_ = std::make_shared<repository::NodeStore>(*nodes);
    credential::MasterKey key;
    key.fallback_bytes = credential::FallbackKeyFromLabel("api-route-tests");
    key.bytes = key.fallback_bytes.Clone();
    auto credentials = credential::NewStore(db_, key);
    ASSERT_TRUE(credentials.has_value()) << credentials.error().Message();
    credentials_ = *credentials;

    ASSERT_TRUE(tailscale_api_.Start());
    ASSERT_TRUE(wan_.Start());
    ASSERT_TRUE(wan6_.StartIPv6());
    tailscale_api_.Handle(
        "GET", kDevicesPath,
        fakehttp::Reply::JSON(200, nlohmann::json{{"devices",
                                                   {Device("dev-1", "laptop.example.ts.net", "100.64.0.1"),
                                                    Device("dev-2", "server.example.ts.net", "100.64.0.2")}}}
                                       .dump()));
    tailscale_api_.Handle("POST", kTokenPath,
                          fakehttp::Reply::JSON(200, R"({"access_token":"tok-1","expires_in":3600})"));
    wan_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "203.0.113.7"));
    wan6_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "2001:db8::7"));

    auto transport = httpclient::NewCurlTransport({});
    ASSERT_TRUE(transport.has_value());
    auto manager = source::NewManager(std::make_shared<repository::SourceStore>(*sources), credentials_,
                                      source::NewNodeInventory(nodes_),
                                      std::make_shared<repository::PublicAddressSnapshotStore>(*snapshots),
                                      std::make_shared<httpclient::Client>(*transport, std::chrono::seconds(20)));
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    sources_ = *manager;
    source::wanip::ProberOptions prober;
    prober.builtin_ipv4 = std::vector<std::string>{wan_.URL() + "/ip"};
    prober.builtin_ipv6 = std::vector<std::string>{wan6_.URL() + "/ip"};
    prober_options_ = std::make_shared<source::wanip::ProberOptions>(prober);
    sources_->SetWanIPProberOptions(prober);
    sources_->SetTailscaleConfigAdapterFactory([this](source::tailscale::Config config) {
      config.base_url = tailscale_api_.URL();
      source::tailscale::Options options;
      options.token_cache = sources_->token_cache();
      options.sleep = [](const ctx::Context& c, ctx::Duration) { return c.Err(); };
      return source::tailscale::NewWithConfig(nullptr, std::move(config), std::move(options));
    });

    auto audit_store = audit::NewAuditStore(db_);
    ASSERT_TRUE(audit_store.has_value());
    audit_store_ = std::make_shared<audit::AuditStore>(*audit_store);
    auto recorder = audit::NewRecorder(audit_store_);
    ASSERT_TRUE(recorder.has_value());

    settings::ManagerOptions settings_options;
    std::vector<uint8_t> box_key(32, 7);
    auto box = settings::NewAesGcmSecretBox(box_key);
    ASSERT_TRUE(box.has_value());
    settings_options.secrets = *box;
    auto settings_manager =
        settings::NewManager(Bg(), db_, std::chrono::seconds(300), logging::Logger(), settings_options);
    ASSERT_TRUE(settings_manager.has_value()) << settings_manager.error().Message();
    settings_ = *settings_manager;

    Services services;
    services.database = db_;
    services.credentials = credentials_;
    services.nodes = nodes_;
    services.source_manager = sources_;
    services.audit_store = audit_store_;
    services.audit = std::make_shared<audit::Recorder>(*recorder);
    services.wan_prober_options = prober_options_;
    services.trigger_forced_heartbeat = [this] { ++forced_heartbeats_; };
    handler_ = Handler::New(std::move(services));
    AttachSettings(*handler_, settings_, env_);
  }

  void TearDown() override {
    handler_.reset();
    sources_.reset();
    tailscale_api_.Stop();
    wan_.Stop();
    wan6_.Stop();
    settings_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  Response Call(std::string method, std::string target, std::string body = "") {
    Request r = apibackend::NewRequest(std::move(method), std::move(target), std::move(body));
    return handler_->Serve(r);
  }

  static nlohmann::json Body(const Response& w) { return nlohmann::json::parse(w.body); }
  static std::string Cause(const Response& w) {
    auto j = Body(w);
    if (!j.contains("error") || !j["error"].contains("detail")) return "";
    return j["error"]["detail"].value("cause", "");
  }

  // The audit actions recorded so far, oldest first.
  std::vector<std::string> AuditActions() const {
    audit::AuditQuery q;
    q.limit = 1000;
    auto page = audit_store_->List(Bg(), q);
    EXPECT_TRUE(page.has_value());
    std::vector<std::string> out;
    if (!page) return out;
    for (auto it = page->events.rbegin(); it != page->events.rend(); ++it) {
      out.push_back(it->action + " " + it->resource + " " + it->resource_id);
    }
    return out;
  }

  void Exec(std::string_view sql) const {
    auto r = db_->Exec(Bg(), sql, {});
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<repository::NodeStore> nodes_;
  std::shared_ptr<credential::Store> credentials_;
  std::shared_ptr<source::Manager> sources_;
  std::shared_ptr<audit::AuditStore> audit_store_;
  std::shared_ptr<settings::Manager> settings_;
  std::shared_ptr<const source::wanip::ProberOptions> prober_options_;
  std::shared_ptr<env::MapEnv> env_ = std::make_shared<env::MapEnv>();
  std::atomic<int> forced_heartbeats_{0};
  fakehttp::Server tailscale_api_;
  fakehttp::Server wan_;
  fakehttp::Server wan6_;
  std::shared_ptr<Handler> handler_;
};

}  // namespace api::routes_test
