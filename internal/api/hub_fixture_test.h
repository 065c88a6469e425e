// An API instance for the hub, notice and heartbeat tests: the route
// fixture's stores and services, the runtime settings attached, a captured
// JSON log, and a fake hub named by QUOREL_HUB_URL. With real adapters the
// engine writes free zones through the free-subdomain adapter to the fake
// hub.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "internal/api/api.h"
#include "internal/api/hub.h"
#include "internal/api/routes_fixture_test.h"
#include "internal/api/settings_attachment.h"
#include "internal/env/env.h"
#include "internal/logging/logging.h"
#include "internal/provider/factory/factory.h"
#include "internal/settings/settings.h"
#include "internal/testing/fakehub/fakehub.h"

namespace api::hubtest {

using routestest::Bg;

// Collects what a logger writes (JSON lines).
class LogCapture final : public logging::Writer {
 public:
  errs::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    text_ += data;
    return data.size();
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

struct InstanceOptions {
  // The engine builds real adapters (the free-subdomain one talks to the
  // hub); otherwise the fixture's fake adapters.
  bool real_adapters = false;
  // Count forced heartbeats instead of leaving the trigger unset.
  bool count_heartbeats = true;
};

class HubInstance : public routestest::RoutesTest {
 public:
  void TestBody() override {}
  void Start(const std::string& hub_url, InstanceOptions options = {}) {
    SetUp();
    settings::ManagerOptions settings_options;
    settings_options.environment = std::make_shared<env::MapEnv>();
    auto manager = settings::NewManager(Bg(), t_.db(), std::chrono::seconds(300), logging::Logger{},
                                        settings_options);
    ASSERT_TRUE(manager) << manager.error().Message();
    settings_ = *manager;
    lookup_ = std::make_shared<env::MapEnv>();
    if (!hub_url.empty()) lookup_->Set("QUOREL_HUB_URL", hub_url);
    services_.hub = std::make_shared<HubState>("");
    logging::Options log_options;
    log_options.level = "debug";
    log_options.format = "json";
    log_options.console = log_;
    auto logger = logging::New(log_options);
    ASSERT_TRUE(logger);
    services_.logger = *logger;
    if (options.count_heartbeats) services_.trigger_forced_heartbeat = [this] { ++forced_heartbeats_; };
    if (options.real_adapters) UseRealAdapters();
    AttachSettings(H(), settings_, lookup_);
  }
  using RoutesTest::AddNode;
  using RoutesTest::AddProviderRow;
  using RoutesTest::AddPublication;
  using RoutesTest::AddWanSourceWithSnapshot;
  using RoutesTest::AddZoneRow;
  using RoutesTest::Count;
  using RoutesTest::Do;
  using RoutesTest::ErrorOf;
  using RoutesTest::H;
  using RoutesTest::JSON;
  using RoutesTest::TearDown;

  // Runs statements on the test database.
  void Exec(std::string_view sql, std::initializer_list<database::Arg> args = {}) const {
    t_.Exec(sql, args);
  }
  const std::shared_ptr<reconcile::Engine>& engine() const { return engine_; }
  const std::shared_ptr<provider::service::Manager>& providers() const { return providers_; }
  // The fake adapter of a provider (instances without real adapters).
  std::shared_ptr<fakeprovider::FakeProvider> Fake(std::string_view provider_id) {
    return factory_->Fake(provider_id);
  }
  // Another server over the same services, for calling handlers directly.
  std::shared_ptr<const Server> NewServer() {
    H();
    return std::make_shared<const Server>(H().server().services());
  }

  std::shared_ptr<settings::Manager> settings_;
  std::shared_ptr<env::MapEnv> lookup_;
  std::atomic<int> forced_heartbeats_{0};
  std::shared_ptr<LogCapture> log_ = std::make_shared<LogCapture>();

 private:
  void UseRealAdapters() {
    auto factory = provider::factory::New(credentials_, provider_store_,
                                          std::make_shared<httpclient::Client>(settings_->OutboundClient()));
    ASSERT_TRUE(factory) << factory.error().Message();
    engine_ = apibackend::NewEngine(core_, t_.db(), *factory);
    ASSERT_TRUE(engine_);
    services_.engine = engine_;
  }
};

// A fake hub and one API instance that uses it.
class HubRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.Start());
    api_.Start(hub_.URL(), Options());
  }
  void TearDown() override { api_.TearDown(); }
  virtual InstanceOptions Options() const { return {}; }

  fakehub::Hub hub_;
  HubInstance api_;
};

}  // namespace api::hubtest
