#include "cmd/tamrik/backend.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/api/api.h"
#include "internal/update/update.h"

namespace tamrik {
namespace {

// A fresh data folder per test, removed afterwards.
class BackendUpdatesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("quorel-backend-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  config::Config Config() const {
    config::Config cfg = config::Defaults(dir_.string(), config::CurrentHost());
    cfg.database.path = (dir_ / "data" / "quorel.db").string();
    cfg.server.listen = "127.0.0.1:0";
    cfg.log.file.enabled = false;
    return cfg;
  }

  // The feed the started backend's checker uses.
  static std::string FeedOf(const RuntimeBackend& backend) {
    auto* checker = dynamic_cast<update::Checker*>(backend.api_handler->server().services().updates.get());
    return checker ? checker->config().feed_url : "<no checker>";
  }

  std::filesystem::path dir_;
  env::MapEnv env_;
};

TEST_F(BackendUpdatesTest, FeedChoice) {
  struct Case {
    std::string configured;
    std::string hub;  // QUOREL_HUB_URL; empty leaves it unset
    std::string want;
  };
  const Case cases[] = {
      {std::string(config::kDefaultUpdateFeedURL), "https://hub.example.test/",
       "https://hub.example.test/v1/updates/manifest.json"},
      {std::string(config::kRetiredUpdateFeedURL), "https://hub.example.test",
       "https://hub.example.test/v1/updates/manifest.json"},
      {"", "https://hub.example.test", "https://hub.example.test/v1/updates/manifest.json"},
      {"https://feed.example.test/m.json", "https://hub.example.test", "https://feed.example.test/m.json"},
      // A hub that is no https address leaves the configured feed.
      {std::string(config::kDefaultUpdateFeedURL), "http://127.0.0.1:9",
       std::string(config::kDefaultUpdateFeedURL)},
  };
  for (const auto& c : cases) {
    env::MapEnv env;
    if (!c.hub.empty()) env.Set("QUOREL_HUB_URL", c.hub);
    config::Config cfg = Config();
    cfg.updates.enabled = true;
    cfg.updates.feed_url = c.configured;
    auto backend = StartRuntimeBackend(ctx::Context::Background(), env, {}, {}, cfg);
    ASSERT_TRUE(backend.has_value()) << backend.error().Message();
    EXPECT_EQ(FeedOf(**backend), c.want) << c.configured << " with " << c.hub;
    // The loop runs: it plans its first check (after the start-up delay).
    const auto& checker = (*backend)->api_handler->server().services().updates;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!checker->CurrentStatus().next_check_at && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    auto status = checker->CurrentStatus();
    EXPECT_TRUE(status.next_check_at.has_value());
    EXPECT_EQ(status.state, "unknown");
    EXPECT_EQ(status.current_version, "v0.2.0");
    ASSERT_TRUE((*backend)->Stop().has_value());
  }
}

TEST_F(BackendUpdatesTest, InvalidFeedStopsTheStart) {
  config::Config cfg = Config();
  cfg.updates.enabled = true;
  cfg.updates.feed_url = "http://feed.example.test/m.json";
  auto backend = StartRuntimeBackend(ctx::Context::Background(), env_, {}, {}, cfg);
  ASSERT_FALSE(backend.has_value());
  EXPECT_EQ(backend.error().Message(),
            "create update checker: invalid update feed URL: URL must be an absolute HTTPS URL without "
            "credentials");

  // Switched off, the same feed is not looked at.
  cfg.updates.enabled = false;
  auto off = StartRuntimeBackend(ctx::Context::Background(), env_, {}, {}, cfg);
  ASSERT_TRUE(off.has_value()) << off.error().Message();
  EXPECT_EQ((*off)->api_handler->server().services().updates->CurrentStatus().state, "disabled");
  ASSERT_TRUE((*off)->Stop().has_value());
}

// A start that fails at its first step, or that the stop signal ended
// before it began, leaves nothing to stop.
TEST_F(BackendUpdatesTest, AStartThatCannotOpenItsDatabaseFailsCleanly) {
  {
    std::ofstream(dir_ / "file") << "not a folder";
    config::Config cfg = Config();
    cfg.database.path = (dir_ / "file" / "x.db").string();
    auto backend = StartRuntimeBackend(ctx::Context::Background(), env_, {}, {}, cfg);
    ASSERT_FALSE(backend.has_value());
    EXPECT_EQ(backend.error().Message().rfind("create database directory: ", 0), 0u)
        << backend.error().Message();
  }
  auto [stopped, stop] = ctx::WithCancel(ctx::Context::Background());
  stop();
  auto backend = StartRuntimeBackend(stopped, env_, {}, {}, Config());
  ASSERT_FALSE(backend.has_value());
  EXPECT_TRUE(errs::Is(backend.error(), ctx::Canceled())) << backend.error().Message();
}

}  // namespace
}  // namespace tamrik
