// Changes of one source that meet: each stores only what it changes, on top
// of the row as it is when it writes, and a change whose connection test
// validated settings that another change replaced meanwhile is refused.
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/source/source.h"
#include "internal/source/testenv_test.h"
#include "internal/testing/meet/meet.h"

namespace source {
namespace {

using testenv::Bg;
using ::testing::IsEmpty;

using meet::HoldPoint;
using meet::ReleaseAtExit;

class SourceUpdatePairTest : public testenv::SourceEnv {
 protected:
  // Holds the next connection test at the local client or at the device
  // listing of the fake API.
  void HoldLocalClient(HoldPoint* point) {
    std::lock_guard lock(mu_);
    on_cli_ = [point] { point->Reach(); };
  }
  void HoldDeviceListing(HoldPoint* point) {
    tailscale_api_.Handle("GET", testenv::kDevicesPath, [point](const fakehttp::Request&) {
      point->Reach();
      return fakehttp::Reply::JSON(200, testenv::TwoDevices());
    });
  }
  void Unhold() {
    {
      std::lock_guard lock(mu_);
      on_cli_ = nullptr;
    }
    tailscale_api_.Handle("GET", testenv::kDevicesPath, fakehttp::Reply::JSON(200, testenv::TwoDevices()));
  }

  // WAN settings that differ by the round's parity.
  wanip::Config WanSettings(int round) const {
    wanip::Config c = LoopbackWAN();
    c.ipv6 = {round % 2 == 0, false, {}};
    return c;
  }
  std::string StoredWanSettings(int round) const { return wanip::EncodeConfig(*NormalizeWanIPConfig(WanSettings(round))); }
};

// Two changes of one WAN source released together, round after round: two
// changes of different fields both stay; two changes of the same field end
// with one of them whole.
TEST_F(SourceUpdatePairTest, WanChangesReleasedTogetherBothStay) {
  constexpr int kRounds = 200;
  struct Case {
    const char* name;
    std::function<UpdateWanIPInput(int)> first;
    std::function<UpdateWanIPInput(int)> second;
    // What is wrong with the stored row after the round; empty when right.
    std::function<std::string(const repository::Source&, int)> wrong;
  };
  const auto name_is = [](const repository::Source& row, std::string want) {
    return row.name == want ? std::string() : fmt::format("name {} (want {})", row.name, want);
  };
  const auto enabled_is = [](const repository::Source& row, bool want) {
    return row.enabled == want ? std::string() : fmt::format("enabled {} (want {})", row.enabled, want);
  };
  const auto settings_are = [this](const repository::Source& row, int round) {
    return row.config == StoredWanSettings(round) ? std::string() : "settings " + row.config;
  };
  const std::vector<Case> cases = {
      {"name and enabled",
       [](int r) { return UpdateWanIPInput{.name = fmt::format("left-{}", r)}; },
       [](int r) { return UpdateWanIPInput{.enabled = r % 2 == 0}; },
       [&](const repository::Source& row, int r) {
         return name_is(row, fmt::format("left-{}", r)) + enabled_is(row, r % 2 == 0);
       }},
      {"name and settings",
       [](int r) { return UpdateWanIPInput{.name = fmt::format("left-{}", r)}; },
       [this](int r) { return UpdateWanIPInput{.config = WanSettings(r)}; },
       [&](const repository::Source& row, int r) {
         return name_is(row, fmt::format("left-{}", r)) + settings_are(row, r);
       }},
      {"enabled and settings",
       [](int r) { return UpdateWanIPInput{.enabled = r % 2 == 0}; },
       [this](int r) { return UpdateWanIPInput{.config = WanSettings(r)}; },
       [&](const repository::Source& row, int r) { return enabled_is(row, r % 2 == 0) + settings_are(row, r); }},
      {"name and name",
       [](int r) { return UpdateWanIPInput{.name = fmt::format("left-{}", r)}; },
       [](int r) { return UpdateWanIPInput{.name = fmt::format("right-{}", r)}; },
       [](const repository::Source& row, int r) {
         if (row.name == fmt::format("left-{}", r) || row.name == fmt::format("right-{}", r)) return std::string();
         return "name " + row.name;
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SourceView src = CreateWANSource(fmt::format("home {}", tc.name));
    const auto change = [&](const UpdateWanIPInput& in) {
      auto view = manager_->UpdateWanIP(Bg(), src.id, in);
      return view ? std::string() : view.error().Message();
    };
    std::vector<std::string> lost;
    for (int round = 0; round < kRounds; ++round) {
      ASSERT_THAT(meet::RunTogether(1, {{"first", [&](int) { return change(tc.first(round)); }},
                                        {"second", [&](int) { return change(tc.second(round)); }}}),
                  IsEmpty());
      if (std::string wrong = tc.wrong(Row(src.id), round); !wrong.empty()) {
        lost.push_back(fmt::format("round {}: {}", round, wrong));
      }
    }
    EXPECT_THAT(lost, IsEmpty()) << lost.size() << " of " << kRounds << " rounds lost a change";
    ASSERT_TRUE(manager_->Delete(Bg(), src.id).has_value());
  }
}

// A WAN change reads and writes in one transaction: a caller that left
// before it changes nothing and is told so; one that leaves after the
// answer leaves it stored.
TEST_F(SourceUpdatePairTest, WanChangeWhoseCallerLeaves) {
  for (const bool before : {true, false}) {
    SCOPED_TRACE(before ? "before" : "after");
    const SourceView src = CreateWANSource("home");
    const repository::Source stored = Row(src.id);
    auto [c, cancel] = ctx::WithCancel(Bg());
    if (before) cancel();
    auto result = manager_->UpdateWanIP(c, src.id, {.name = "house", .enabled = false});
    cancel();
    if (before) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(errs::Is(result.error(), ctx::Canceled())) << result.error().Message();
      EXPECT_EQ(Row(src.id), stored);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(Row(src.id).name, "house");
      EXPECT_FALSE(Row(src.id).enabled);
    }
    ASSERT_TRUE(manager_->Delete(Bg(), src.id).has_value());
  }
}

// A Tailscale change whose connection test is held (at the local client or
// at the fake API) while another change of the same source is made and
// answered.
TEST_F(SourceUpdatePairTest, TailscaleChangeMeetsAChangeDuringItsConnectionTest) {
  enum class Holder { kLocalClient, kAPI };
  constexpr char kLocal[] = R"({"tailnet":"example.com","auth_mode":"local_cli"})";
  constexpr char kOAuth[] = R"({"tailnet":"example.com","auth_mode":"oauth"})";
  constexpr char kPair[] = R"({"client_id":"id-1","client_secret":"secret-1"})";
  const UpdateTailscaleInput to_local{.auth_mode = "local_cli"};
  const UpdateTailscaleInput to_oauth{
      .auth_mode = "oauth", .oauth_client_id = "id-1", .oauth_client_secret = "secret-1"};
  struct Want {
    std::string name;
    bool enabled;
    std::string config;
    std::string credential;  // the stored secret, "" for none
  };
  struct Case {
    const char* name;
    Holder holder;
    UpdateTailscaleInput held;
    UpdateTailscaleInput during;
    std::string held_error;  // empty: the held change succeeds
    Want want;
  };
  UpdateTailscaleInput local_named = to_local;
  local_named.name = "held-name";
  const std::vector<Case> cases = {
      {"local client vs rename", Holder::kLocalClient, to_local, {.name = "renamed"}, "",
       {"renamed", true, kLocal, ""}},
      {"local client vs disable", Holder::kLocalClient, to_local, {.enabled = false}, "",
       {"office", false, kLocal, ""}},
      {"local client vs rename of the same name", Holder::kLocalClient, local_named, {.name = "quick"}, "",
       {"held-name", true, kLocal, ""}},
      {"local client vs tailnet", Holder::kLocalClient, to_local, {.tailnet = "other.example"},
       "conflict error: source changed during the connection test; try again",
       {"office", true, R"({"tailnet":"other.example"})", "tskey-1"}},
      {"OAuth client vs rename", Holder::kAPI, to_oauth, {.name = "renamed"}, "",
       {"renamed", true, kOAuth, kPair}},
      {"OAuth client vs disable", Holder::kAPI, to_oauth, {.enabled = false}, "",
       {"office", false, kOAuth, kPair}},
      {"OAuth client vs new API key", Holder::kAPI, to_oauth, {.api_key = "tskey-2"}, "",
       {"office", true, kOAuth, kPair}},
      {"OAuth client vs switch to the local client", Holder::kAPI, to_oauth, to_local, "",
       {"office", true, kOAuth, kPair}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    const SourceView src = CreateAPIKeySource("office");
    const std::string former_credential = Row(src.id).credential_id;
    HoldPoint test_held;
    if (tc.holder == Holder::kLocalClient) {
      HoldLocalClient(&test_held);
    } else {
      HoldDeviceListing(&test_held);
    }
    auto held = std::async(std::launch::async, [&] { return manager_->UpdateTailscale(Bg(), src.id, tc.held); });
    {
      ReleaseAtExit release(test_held);
      test_held.AwaitReached();
      auto during = manager_->UpdateTailscale(Bg(), src.id, tc.during);
      ASSERT_TRUE(during.has_value()) << during.error().Message();
    }
    errs::Result<SourceView> result = held.get();
    Unhold();
    if (tc.held_error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().Message();
      if (result) {
        EXPECT_EQ(result->name, tc.want.name) << "answered as stored";
        EXPECT_EQ(result->enabled, tc.want.enabled);
      }
    } else {
      EXPECT_FALSE(result.has_value()) << "stored over the other change";
      if (!result) {
        EXPECT_EQ(result.error().Message(), tc.held_error);
        EXPECT_EQ(apperror::KindOf(result.error()), apperror::kConflict);
      }
    }
    const repository::Source row = Row(src.id);
    EXPECT_EQ(row.name, tc.want.name);
    EXPECT_EQ(row.enabled, tc.want.enabled);
    EXPECT_EQ(row.config, tc.want.config);
    if (tc.want.credential.empty()) {
      EXPECT_EQ(row.credential_id, "");
      EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials WHERE id = ?", {former_credential}), 0);
    } else {
      EXPECT_EQ(CredentialText(row.credential_id), tc.want.credential);
    }
    ASSERT_TRUE(manager_->Delete(Bg(), src.id).has_value());
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials"), 0);
}

// A caller may leave before the change, during its connection test or
// after it: the source is as before or fully changed, and the answer says
// which.
TEST_F(SourceUpdatePairTest, TailscaleChangeWhoseCallerLeaves) {
  enum class Leave { kBefore, kDuringTheTest, kAfter };
  struct Case {
    const char* name;
    Leave leave;
    bool changed;
  };
  for (const Case& tc : {Case{"before", Leave::kBefore, false}, Case{"during the test", Leave::kDuringTheTest, false},
                         Case{"after", Leave::kAfter, true}}) {
    SCOPED_TRACE(tc.name);
    const SourceView src = CreateAPIKeySource("office");
    const repository::Source before = Row(src.id);
    auto [c, cancel] = ctx::WithCancel(Bg());
    if (tc.leave == Leave::kBefore) cancel();
    if (tc.leave == Leave::kDuringTheTest) {
      std::lock_guard lock(mu_);
      on_cli_ = [cancel = cancel] { cancel(); };
    }
    auto result = manager_->UpdateTailscale(c, src.id, {.name = "desk", .auth_mode = "local_cli"});
    if (tc.leave == Leave::kAfter) cancel();
    Unhold();
    if (tc.changed) {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      EXPECT_EQ(Row(src.id).name, "desk");
      EXPECT_EQ(Row(src.id).config, R"({"tailnet":"example.com","auth_mode":"local_cli"})");
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(errs::Is(result.error(), ctx::Canceled())) << result.error().Message();
      EXPECT_EQ(Row(src.id), before);
      EXPECT_EQ(CredentialText(before.credential_id), "tskey-1");
    }
    ASSERT_TRUE(manager_->Delete(Bg(), src.id).has_value());
  }
}

// Many threads change one source at once, each its own field, many times.
// Only one thread changes each field, so before each of its changes, and at
// the end, the field holds the value of that thread's last acknowledged
// change.
class SourceUpdateConcurrency : public SourceUpdatePairTest {
 protected:
  repository::Source Stored(std::string_view id) const {
    return sources_->Get(Bg(), id).value_or(repository::Source{});
  }
};

TEST_F(SourceUpdateConcurrency, WanFieldsChangedFromManyThreads) {
  const SourceView src = CreateWANSource("home");
  std::string last_name = "home";
  bool last_enabled = true;
  std::string last_settings = Row(src.id).config;
  const auto change = [&](const UpdateWanIPInput& in) {
    auto view = manager_->UpdateWanIP(Bg(), src.id, in);
    return view ? std::string() : view.error().Message();
  };
  const auto failures = meet::RunTogether(
      60, {{"name",
            [&](int i) {
              if (std::string now = Stored(src.id).name; now != last_name) return "lost " + last_name + " to " + now;
              std::string name = fmt::format("home-{}", i);
              std::string wrong = change({.name = name});
              if (wrong.empty()) last_name = name;
              return wrong;
            }},
           {"enabled",
            [&](int i) {
              if (Stored(src.id).enabled != last_enabled) return std::string("lost the flag");
              std::string wrong = change({.enabled = i % 2 == 0});
              if (wrong.empty()) last_enabled = i % 2 == 0;
              return wrong;
            }},
           {"settings", [&](int i) {
              if (std::string now = Stored(src.id).config; now != last_settings) return "lost " + last_settings;
              std::string wrong = change({.config = WanSettings(i)});
              if (wrong.empty()) last_settings = StoredWanSettings(i);
              return wrong;
            }}});
  ASSERT_THAT(failures, IsEmpty());
  const repository::Source row = Row(src.id);
  EXPECT_EQ(row.name, last_name);
  EXPECT_EQ(row.enabled, last_enabled);
  EXPECT_EQ(row.config, last_settings);
}

// The auth mode moves between the API key and the local client (tested on
// an enabled source) while the name and the flag change: a move refused
// because the source changed during its test leaves the mode as it was.
TEST_F(SourceUpdateConcurrency, TailscaleFieldsChangedFromManyThreads) {
  const SourceView src = CreateAPIKeySource("office");
  std::string last_name = "office";
  bool last_enabled = true;
  bool last_local = false;
  const auto config_of = [](bool local) {
    return std::string(local ? R"({"tailnet":"example.com","auth_mode":"local_cli"})" : R"({"tailnet":"example.com"})");
  };
  const auto change = [&](const UpdateTailscaleInput& in) {
    auto view = manager_->UpdateTailscale(Bg(), src.id, in);
    if (!view && apperror::KindOf(view.error()) == apperror::kConflict) return std::optional<std::string>();
    return std::optional<std::string>(view ? std::string() : view.error().Message());
  };
  const auto failures = meet::RunTogether(
      40, {{"name",
            [&](int i) {
              if (std::string now = Stored(src.id).name; now != last_name) return "lost " + last_name + " to " + now;
              std::string name = fmt::format("office-{}", i);
              auto wrong = change({.name = name});
              if (wrong && wrong->empty()) last_name = name;
              return wrong.value_or("refused: " + name);
            }},
           {"enabled",
            [&](int i) {
              if (Stored(src.id).enabled != last_enabled) return std::string("lost the flag");
              auto wrong = change({.enabled = i % 2 == 1});
              if (wrong && wrong->empty()) last_enabled = i % 2 == 1;
              return wrong.value_or("refused: enabled");
            }},
           {"mode", [&](int i) {
              if (std::string now = Stored(src.id).config; now != config_of(last_local)) return "lost the mode: " + now;
              const bool local = i % 2 == 0;
              UpdateTailscaleInput in{.auth_mode = local ? "local_cli" : "api_key"};
              if (!local) in.api_key = fmt::format("tskey-{}", i);
              // A move whose test met a change of the flag may be refused.
              auto wrong = change(in);
              if (wrong && wrong->empty()) last_local = local;
              return wrong.value_or("");
            }}});
  ASSERT_THAT(failures, IsEmpty());
  const repository::Source row = Row(src.id);
  EXPECT_EQ(row.name, last_name);
  EXPECT_EQ(row.enabled, last_enabled);
  EXPECT_EQ(row.config, config_of(last_local));
  EXPECT_EQ(row.credential_id.empty(), last_local);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials"), last_local ? 0 : 1) << "no credential left behind";
}

}  // namespace
}  // namespace source
