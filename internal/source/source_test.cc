/*
 * Drives a source manager through its calls and checks three things: the value or error it
 * returns, the database rows read back with SQL, and the requests that fake HTTP services counted.
 * Most checks compare error texts and stored JSON literally, so a changed message or member order
 * fails here. The plain tests act on the manager and stores of the shared environment one step at
 * a time. The gated tests block the fake device listing until it is released, which fixes where a
 * synchronisation stands when other callers join, leave or stop the manager. The last concurrency
 * test instead counts overlaps from the manager's own log records.
 */
#include "internal/source/source.h"

#include <chrono>
#include <functional>
#include <mutex>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/source/testenv_test.h"
#include "internal/text/text.h"

namespace source {
namespace {

using testenv::Bg;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Waits (bounded) until cond holds; the bound only guards against a hang.
bool Eventually(const std::function<bool()>& cond) {
  // A steady clock is used because a change of the wall clock must not shorten or stretch the
  // bound. The condition is tested before the deadline, so one that already holds returns at once.
  // It runs on the calling thread, so whatever it reads must be readable while other threads work.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ManagerTest : public testenv::SourceEnv {};

TEST_F(ManagerTest, NewManagerNeedsEveryStore) {
  auto inventory = NewNodeInventory(nodes_);
  // One dependency is missing per call while the others are valid, so each null check is exercised
  // by itself.
  EXPECT_FALSE(NewManager(nullptr, credentials_, inventory, snapshots_).has_value());
  EXPECT_FALSE(NewManager(sources_, nullptr, inventory, snapshots_).has_value());
  EXPECT_FALSE(NewManager(sources_, credentials_, nullptr, snapshots_).has_value());
  auto missing = NewManager(sources_, credentials_, inventory, nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "source manager dependencies must not be nil");
  // A null node store gives a null inventory rather than an error, so NewManager's own inventory
  // check is what catches it.
  EXPECT_EQ(NewNodeInventory(nullptr), nullptr);
  auto made = NewManager(sources_, credentials_, inventory, snapshots_);
  ASSERT_TRUE(made.has_value());
  EXPECT_NE((*made)->token_cache(), nullptr);
}

// --- WAN sources ---

TEST_F(ManagerTest, CreateWanIPStoresCleanedSettingsWithoutSynchronising) {
  CreateWanIPInput in;
  in.name = "  home  ";
  // The braces fill enabled, override and the URL list, in that order. Blank entries are dropped
  // and the rest trimmed, so three entries become one.
  in.config.ipv4 = {true, false, {"  ", " https://a.example/ip ", ""}};
  // The upper-case scheme and mixed-case host must survive: cleaning removes surrounding spaces
  // but does not normalise the URL.
  in.config.ipv6 = {true, true, {" HTTP://B.example/ip?x=1 "}};
  in.enabled = true;
  auto view = manager_->CreateWanIP(Bg(), in);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_EQ(view->name, "home");
  EXPECT_EQ(view->type, "wan-ip");
  EXPECT_THAT(view->capabilities, ElementsAre("public_address"));
  EXPECT_FALSE(view->credential_configured);
  EXPECT_FALSE(view->last_sync_at.has_value());
  EXPECT_FALSE(view->public_address.has_value());
  ASSERT_TRUE(view->config.has_value());
  // The stored text is compared, not a decoded config, which pins the member order and the
  // omission of a false override.
  EXPECT_EQ(Row(view->id).config,
            R"({"ipv4":{"enabled":true,"api_urls":["https://a.example/ip"]},)"
            R"("ipv6":{"enabled":true,"override":true,"api_urls":["HTTP://B.example/ip?x=1"]}})");
  EXPECT_EQ(wan_.RequestCount(), 0u) << "no synchronisation at creation";
  EXPECT_EQ(view->id.size(), 32u);
}

TEST_F(ManagerTest, CreateWanIPRefusals) {
  struct Case {
    std::string name;
    wanip::Config config;
    std::string want;
  };
  wanip::Config good = LoopbackWAN();
  wanip::Config blank_override;
  // With override on, a list holding a single blank is not reduced to an empty list but refused as
  // URL 1, so positions in the message count from one.
  blank_override.ipv4 = {true, true, {" "}};
  // A default config has both families off, which is the case behind the "at least one address
  // family" refusal.
  wanip::Config none;
  for (const Case& c : std::vector<Case>{
           {"  ", good, "validation error: name is required"},
           {"home\nlab", good, "validation error: source name must not contain control characters"},
           {std::string("home\0", 5), good, "validation error: source name must not contain control characters"},
           {"home\x7f", good, "validation error: source name must not contain control characters"},
           {"home", blank_override, "validation error: invalid wanip configuration: IPv4 API URL 1: "},
           {"home", none, "validation error: invalid wanip configuration: at least one address family"},
       }) {
    // The cases cover a name that is blank after trimming, then control characters inside it. The
    // one with a NUL passes its length of 5 explicitly, because building the string from the bare
    // literal would stop at the NUL and yield the valid name "home".
    CreateWanIPInput in{c.name, c.config, true};
    auto view = manager_->CreateWanIP(Bg(), in);
    ASSERT_FALSE(view.has_value()) << c.want;
    EXPECT_THAT(view.error().Message(), StartsWith(c.want));
    EXPECT_EQ(apperror::KindOf(view.error()), "validation");
  }
  // Checked before the first valid creation, so a refused input that had still left a row would
  // show up here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 0);
  SourceView first = CreateWANSource("dup");
  // Everything in this input is valid by itself; the clash with the stored name is what turns it
  // into a conflict instead of a validation error.
  CreateWanIPInput dup{"dup", good, true};
  auto second = manager_->CreateWanIP(Bg(), dup);
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(apperror::KindOf(second.error()), "conflict");
}

TEST_F(ManagerTest, UpdateWanIP) {
  // The row is written past the manager so that its JSON can have odd spacing and capitalised
  // member names, which decoding has to accept.
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('w1', 'home', 'wan-ip', ?, 1)",
       {R"({ "IPV4" : { "Enabled" : true } })"});
  UpdateWanIPInput only_enabled;
  // Fields left unset in an update keep their stored value, so this one must change the flag and
  // leave the name as it was.
  only_enabled.enabled = false;
  auto view = manager_->UpdateWanIP(Bg(), "w1", only_enabled);
  ASSERT_TRUE(view.has_value()) << view.error().Message();
  EXPECT_FALSE(view->enabled);
  repository::Source row = Row("w1");
  EXPECT_FALSE(row.enabled);
  EXPECT_EQ(row.name, "home");
  // Even an update without a config writes the config back in canonical form: lower-case names, no
  // spaces, and the absent ipv6 family spelled out as disabled.
  EXPECT_EQ(row.config, R"({"ipv4":{"enabled":true},"ipv6":{"enabled":false}})") << "re-encoded as decoded";

  UpdateWanIPInput change;
  change.name = " house ";
  change.config = LoopbackWAN();
  view = manager_->UpdateWanIP(Bg(), "w1", change);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->name, "house");
  EXPECT_EQ(view->config, LoopbackWAN());

  SourceView ts = CreateAPIKeySource("office");
  struct Case {
    std::string id;
    UpdateWanIPInput in;
    std::string want;
  };
  UpdateWanIPInput blank_name;
  blank_name.name = " ";
  UpdateWanIPInput control_name;
  control_name.name = "house\r\nX: 1";
  UpdateWanIPInput enable;
  enable.enabled = true;
  UpdateWanIPInput bad_config;
  // A config that is set but empty differs from one left unset: it asks for both families to be
  // off and is refused, while an unset one is ignored.
  bad_config.config = wanip::Config{};
  for (const Case& c : std::vector<Case>{
           {"w1", {}, "validation error: source update must include at least one field"},
           {"w1", blank_name, "validation error: source name must not be empty"},
           {"w1", control_name, "validation error: source name must not contain control characters"},
           {"w1", bad_config, "validation error: invalid wanip configuration: at least one"},
           {ts.id, enable, "conflict error: source is not a wan-ip source"},
           {"missing", enable, "not_found error: source not found"},
       }) {
    // The last two cases use a valid change, so the refusal comes from the row's type or absence
    // and not from the input.
    auto failed = manager_->UpdateWanIP(Bg(), c.id, c.in);
    ASSERT_FALSE(failed.has_value()) << c.want;
    EXPECT_THAT(failed.error().Message(), StartsWith(c.want));
  }
  EXPECT_EQ(Row("w1").name, "house") << "refused updates change nothing";
}

TEST_F(ManagerTest, WanSettingsHelpers) {
  // An array is valid JSON but not a config object. Text that cannot be decoded counts as damaged
  // storage and gives an internal error, whereas the next value decodes and then fails the rules,
  // giving a validation error.
  auto undecodable = DecodeWanIPConfig("[]");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_EQ(undecodable.error().Message(), "invalid persisted wan-ip source config");
  EXPECT_EQ(apperror::KindOf(undecodable.error()), "internal");
  auto invalid = DecodeWanIPConfig(R"({"ipv4":{"enabled":false}})");
  ASSERT_FALSE(invalid.has_value());
  EXPECT_EQ(apperror::KindOf(invalid.error()), "validation");
  auto kept = DecodeWanIPConfig(R"({"ipv4":{"enabled":true,"override":true,"api_urls":["HTTPS://X.example"]}})");
  ASSERT_TRUE(kept.has_value());
  EXPECT_THAT(kept->ipv4.api_urls, ElementsAre("HTTPS://X.example")) << "returned exactly as decoded";
}

// --- deletion ---

TEST_F(ManagerTest, DeleteRemovesDependantsAndTheCredentialInOneStep) {
  SourceView ts = CreateAPIKeySource("office");
  SourceView wan = CreateWANSource("home");
  SourceView other = CreateAPIKeySource("other", true, "tskey-other");
  // The credential ID is read before deletion, since afterwards there is no source row left to
  // find it through.
  const std::string cred = Row(ts.id).credential_id;
  ASSERT_FALSE(cred.empty());

  // Provider, zone, publications, a DDNS record and managed records are inserted by hand to build
  // the whole chain that hangs off a source. The second tailscale source gets the same kind of
  // rows, to show that deletion stays within its own source.
  Exec("INSERT INTO credentials VALUES ('cred-p', x'00', 't', 't')");
  Exec("INSERT INTO dns_providers (id, name, type, credential_id, enabled) VALUES ('p1', 'cf', 'cloudflare', 'cred-p', 1)");
  Exec("INSERT INTO dns_zones (id, provider_id, zone_name, default_ttl, enabled, record_prefix) "
       "VALUES ('z1', 'p1', 'example.org', 300, 1, '')");
  // One publication is made for each node of the two tailscale sources, with an ID derived from
  // the node's. The checks below therefore work from a count and not from a fixed number.
  Exec("INSERT INTO node_publications (id, node_id, zone_id, mode) "
       "SELECT 'pub-' || id, id, 'z1', 'automatic' FROM nodes WHERE source_id IN (?, ?)",
       {ts.id, other.id});
  Exec("INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, created_at, updated_at) "
       "VALUES ('d1', ?, 'z1', 'home.example.org', 'A', 't', 't')",
       {wan.id});
  // The owner of a managed record is a kind plus an ID, which may point into either of two tables.
  // An ordinary foreign key cannot express that, so the removal of these rows needs checks of its
  // own.
  Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, value) "
       "SELECT 'm-' || id, 'node_publication', id, 'z1', 'r-' || id, 'n', 'A', '1.2.3.4' FROM node_publications");
  Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, value) "
       "VALUES ('m-d1', 'ddns_record', 'd1', 'z1', 'r-d1', 'home.example.org', 'A', '1.2.3.4')");
  // Taken before any deletion, as the number of publications that have to survive the removal of
  // the first source.
  const int64_t other_pubs = Count(
      "SELECT COUNT(*) FROM node_publications WHERE node_id IN (SELECT id FROM nodes WHERE source_id = ?)",
      {other.id});

  ASSERT_TRUE(manager_->Delete(Bg(), ts.id).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources WHERE id = ?", {ts.id}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE source_id = ?", {ts.id}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials WHERE id = ?", {cred}), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM node_publications"), other_pubs);
  // The extra one is m-d1, which belongs to the WAN source's DDNS record. If the other source had
  // 2 publications, 3 managed records would remain here and 2 after the WAN source is deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), other_pubs + 1);

  repository::PublicAddressSnapshot snapshot;
  snapshot.source_id = wan.id;
  snapshot.ipv4 = *netip::ParseAddr("203.0.113.1");
  // The snapshot is stored directly, without a probe, so that the deletion has a snapshot row to
  // remove.
  ASSERT_TRUE(snapshots_->Upsert(Bg(), snapshot).has_value());
  ASSERT_TRUE(manager_->Delete(Bg(), wan.id).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM ddns_records"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM public_address_snapshots"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), other_pubs);
  // The remaining row is the second tailscale source, which was not deleted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM sources"), 1);
}

TEST_F(ManagerTest, DeleteKeepsACredentialStillReferencedAndReportsMissingRows) {
  SourceView a = CreateAPIKeySource("a");
  SourceView b = CreateAPIKeySource("b", true, "tskey-b");
  const std::string cred = Row(a.id).credential_id;
  // Two rows on one credential: only the last deletion removes it.
  Exec("UPDATE sources SET credential_id = ? WHERE id = ?", {cred, b.id});
  ASSERT_TRUE(manager_->Delete(Bg(), a.id).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials WHERE id = ?", {cred}), 1);
  ASSERT_TRUE(manager_->Delete(Bg(), b.id).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials WHERE id = ?", {cred}), 0);

  // Deleting the same ID again is reported as not found, so a repeated deletion is not silently
  // accepted.
  auto missing = manager_->Delete(Bg(), a.id);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "not_found error: source not found");
  // A blank ID is a validation error, distinct from the not-found error for an ID without a row.
  auto empty = manager_->Delete(Bg(), " ");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "validation error: source ID must not be empty");
}

// --- views ---

TEST_F(ManagerTest, WanViewShowsTheSnapshotWhenThereIsOne) {
  SourceView wan = CreateWANSource("home");
  auto view = manager_->Get(Bg(), wan.id);
  ASSERT_TRUE(view.has_value());
  EXPECT_FALSE(view->public_address.has_value());
  // Without a snapshot the member is left out of the JSON altogether; a null value would fail this
  // check.
  EXPECT_FALSE(nlohmann::json(*view).contains("public_address"));

  repository::PublicAddressSnapshot snapshot;
  snapshot.source_id = wan.id;
  // Just one family is set, so the JSON below must carry ipv6 without any ipv4 member.
  snapshot.ipv6 = *netip::ParseAddr("2001:db8::5");
  snapshot.captured_at = *timeutil::ParseRFC3339("2026-03-01T10:00:00.5Z");
  ASSERT_TRUE(snapshots_->Upsert(Bg(), snapshot).has_value());
  view = manager_->Get(Bg(), wan.id);
  ASSERT_TRUE(view.has_value());
  ASSERT_TRUE(view->public_address.has_value());
  // The ordered type keeps members in the order they were written. The default JSON type sorts
  // them by name, and the literal comparison would then not test the order clients receive.
  nlohmann::ordered_json j = *view;
  EXPECT_EQ(j["public_address"].dump(), R"({"ipv6":"2001:db8::5","captured_at":"2026-03-01T10:00:00.5Z"})");
}

TEST_F(ManagerTest, TailscaleViewCountsNodesOnlyAfterASuccessfulSync) {
  SourceView src = CreateAPIKeySource("office", /*enabled=*/false);
  EXPECT_FALSE(src.node_count.has_value());
  // Replaces the stored config with one that has no auth_mode, the case in which the view has to
  // supply api_key by itself.
  Exec("UPDATE sources SET config = '{\"tailnet\":\"example.com\"}' WHERE id = ?", {src.id});

  // The outcome is recorded straight in the store, so no synchronisation runs and the inventory
  // stays empty in both halves of this test.
  ASSERT_TRUE(sources_->RecordSyncResult(Bg(), src.id, errs::New("boom")).has_value());
  auto failed = manager_->Get(Bg(), src.id);
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->node_count.has_value());
  EXPECT_EQ(failed->last_sync_status, "failed");
  EXPECT_EQ(failed->last_error, "boom");
  EXPECT_EQ(failed->auth_mode, "api_key") << "no stored auth_mode means api_key";

  // An empty error records a success. The count then appears as 0, a known number of nodes, where
  // before it was absent because nothing was known.
  ASSERT_TRUE(sources_->RecordSyncResult(Bg(), src.id, errs::Error()).has_value());
  auto succeeded = manager_->Get(Bg(), src.id);
  ASSERT_TRUE(succeeded.has_value());
  ASSERT_TRUE(succeeded->node_count.has_value());
  EXPECT_EQ(*succeeded->node_count, 0);
  nlohmann::ordered_json j = *succeeded;
  EXPECT_EQ(j["node_count"], 0);
  EXPECT_FALSE(j.contains("last_error"));
  // The stored config of a tailscale source does not appear in its JSON as a config member, unlike
  // that of a WAN source.
  EXPECT_FALSE(j.contains("config"));
}

TEST_F(ManagerTest, ViewJSONMembers) {
  SourceView view;
  view.id = "s1";
  view.name = "home";
  view.type = "wan-ip";
  view.capabilities = {"public_address"};
  view.config = LoopbackWAN();
  view.enabled = true;
  // The fraction .120 is printed as .12, since trailing zeros are dropped.
  view.last_sync_at = *timeutil::ParseRFC3339("2026-03-01T10:00:00.120Z");
  view.last_sync_status = "failed";
  view.last_error = "no public IP address could be resolved";
  nlohmann::ordered_json j = view;
  EXPECT_EQ(j.dump(), R"({"id":"s1","name":"home","type":"wan-ip","capabilities":["public_address"],)"
                      R"("config":{"ipv4":{"enabled":true,"override":true,"api_urls":[")" +
                          wan_.URL() + R"(/ip"]},"ipv6":{"enabled":false}},)"
                      R"("enabled":true,"credential_configured":false,"last_sync_at":"2026-03-01T10:00:00.12Z",)"
                      R"("last_sync_status":"failed","last_error":"no public IP address could be resolved"})");
  // Shows which members are optional: unset times, status, error and config disappear, while an
  // empty name and an empty capability list are still written as "" and [].
  SourceView bare;
  bare.id = "s2";
  bare.type = "tailscale";
  EXPECT_EQ(nlohmann::ordered_json(bare).dump(),
            R"({"id":"s2","name":"","type":"tailscale","capabilities":[],"enabled":false,"credential_configured":false})");
}

TEST_F(ManagerTest, ShownErrorsAreSanitised) {
  SourceView wan = CreateWANSource("home");
  // Written into the row with SQL, so the raw text really is in storage and the cleaning has to
  // happen when the view is built.
  const std::string raw = "probe failed:   GET https://ip.example/?token=abcdef123456 api_key=tskey-abcdef";
  Exec("UPDATE sources SET last_sync_status = 'failed', last_error = ?, last_sync_at = '2026-01-01T00:00:00Z' "
       "WHERE id = ?",
       {raw, wan.id});
  auto view = manager_->Get(Bg(), wan.id);
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->last_error, apperror::SanitizeDetailText(raw));
  // The comparison above would also pass if the sanitiser returned its input unchanged; these two
  // checks require that the token and the key are really gone.
  EXPECT_THAT(view->last_error, ::testing::Not(HasSubstr("abcdef123456")));
  EXPECT_THAT(view->last_error, ::testing::Not(HasSubstr("tskey-abcdef")));
}

TEST_F(ManagerTest, ListLeavesOutAndLogsRowsItCannotShow) {
  SourceView good = CreateWANSource("b-good");
  // Two rows that cannot be shown: a tailscale config with an empty tailnet and, below, a type the
  // manager does not know. The names start with a, b and c so that the order by name, and with it
  // the order of the warnings, is fixed.
  Exec("INSERT INTO sources (id, name, type, credential_id, config, enabled) "
       "VALUES ('bad', 'a-bad', 'tailscale', NULL, '{\"tailnet\":\"\",\"auth_mode\":\"oauth\"}', 0)");
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('odd', 'c-odd', 'dns', '{}', 1)");
  auto list = manager_->List(Bg());
  // Damaged rows cost the list their own entries and a warning each, but the call itself succeeds.
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].id, good.id);

  auto warnings = log_->WithMessage("source left out of list");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].level, logging::Level::kWarn);
  EXPECT_EQ(testenv::AttrText(warnings[0], "source_id"), "bad");
  EXPECT_EQ(testenv::AttrText(warnings[1], "source_id"), "odd");

  struct Case {
    std::string id;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"bad", "invalid persisted source config"},
                                         {"odd", "unsupported source type \"dns\""},
                                         {"none", "not_found error: source not found"}}) {
    // Asking for one of the same rows by ID is stricter than listing: the caller gets the error
    // that List merely logs.
    auto got = manager_->Get(Bg(), c.id);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), c.want);
  }
  // The tailnet is now filled in, so the row gets past that check and fails on its unknown
  // auth_mode instead.
  Exec("UPDATE sources SET config = '{\"tailnet\":\"x\",\"auth_mode\":\"token\"}' WHERE id = 'bad'");
  auto bad_mode = manager_->Get(Bg(), "bad");
  ASSERT_FALSE(bad_mode.has_value());
  EXPECT_EQ(bad_mode.error().Message(), "invalid persisted source auth_mode");
}

// --- connection tests ---

TEST_F(ManagerTest, TestSourceStoresNothing) {
  SourceView ts = CreateAPIKeySource("office", /*enabled=*/false);
  // Creating the source disabled and enabling it afterwards leaves no synchronisation result
  // behind. The empty status and the zero node count at the end depend on that.
  ASSERT_TRUE(manager_->UpdateTailscale(Bg(), ts.id, UpdateTailscaleInput{.enabled = true}).has_value());
  SourceView wan = CreateWANSource("home");
  // Setting up the source may already have contacted the fake API, so the expected number is
  // relative to this baseline.
  const size_t devices = DeviceRequests();
  ASSERT_TRUE(manager_->TestSource(Bg(), ts.id).has_value());
  EXPECT_EQ(DeviceRequests(), devices + 1);
  ASSERT_TRUE(manager_->TestSource(Bg(), wan.id).has_value());
  EXPECT_EQ(wan_.RequestCount(), 1u);
  ASSERT_TRUE(manager_->TestTailscale(Bg(), ts.id).has_value());
  EXPECT_TRUE(Row(ts.id).last_sync_status.empty());
  EXPECT_TRUE(Row(wan.id).last_sync_status.empty());
  EXPECT_FALSE(snapshots_->Get(Bg(), wan.id).has_value());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes"), 0);
}

TEST_F(ManagerTest, TestSourceRefusals) {
  SourceView ts_off = CreateAPIKeySource("ts-off", /*enabled=*/false);
  SourceView wan_off = CreateWANSource("wan-off", /*enabled=*/false);
  SourceView wan_failing = CreateWANSource("wan-failing");
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('odd', 'odd', 'dns', '{}', 1)");
  // Replaces the WAN answer for the whole fake server. The disabled WAN source is refused for its
  // state, and the enabled one gets as far as the probe and fails there with a temporary error.
  wan_.Handle("GET", "/ip", fakehttp::Reply::Text(503, "busy"));
  const size_t adapters = AdapterConfigs().size();
  struct Case {
    std::string id;
    std::string want;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{
           {ts_off.id, "conflict error: source is not an enabled tailscale source", "conflict"},
           {wan_off.id, "conflict error: source is not enabled", "conflict"},
           {wan_failing.id, "temporary error: no public IP address could be resolved: ", "temporary"},
           {"odd", "conflict error: unsupported source type \"dns\"", "conflict"},
           {"missing", "not_found error: source not found", "not_found"},
       }) {
    // The kind is checked along with the text, as it separates a source in the wrong state
    // (conflict) from a failing upstream (temporary).
    auto st = manager_->TestSource(Bg(), c.id);
    ASSERT_FALSE(st.has_value()) << c.id;
    EXPECT_THAT(st.error().Message(), StartsWith(c.want));
    EXPECT_EQ(apperror::KindOf(st.error()), c.kind);
  }
  EXPECT_EQ(AdapterConfigs().size(), adapters) << "a disabled source never gets an adapter";
}

TEST_F(ManagerTest, DefaultConfigFactoryRoutesAPIKeysThroughTheAPIKeyFactory) {
  auto made = NewManager(sources_, credentials_, NewNodeInventory(nodes_), snapshots_);
  ASSERT_TRUE(made.has_value());
  // This manager is built without a config factory of its own, so its default one has to pass the
  // tailnet and key on to the factory set below. It shares its stores with the environment's
  // manager and can read the source created there.
  std::shared_ptr<Manager> plain = *made;
  std::vector<std::pair<std::string, std::string>> calls;
  plain->SetTailscaleAdapterFactory([&](const std::string& tailnet, const std::string& key) {
    calls.emplace_back(tailnet, key);
    tailscale::Config config;
    config.tailnet = tailnet;
    config.api_key = key;
    config.base_url = tailscale_api_.URL();
    return tailscale::NewWithConfig(nullptr, config);
  });
  // A null factory leaves the earlier one in place; were it stored, the connection test below
  // could not record its call.
  plain->SetTailscaleAdapterFactory(nullptr);  // ignored
  SourceView src = CreateAPIKeySource("office", /*enabled=*/false, " tskey-9 ");
  // Enabled with SQL so that the environment's manager takes no part in it and the single recorded
  // call comes from the manager under test.
  Exec("UPDATE sources SET enabled = 1 WHERE id = ?", {src.id});
  ASSERT_TRUE(plain->TestSource(Bg(), src.id).has_value());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].first, "example.com");
  // The key was entered with spaces around it and reaches the factory trimmed.
  EXPECT_EQ(calls[0].second, "tskey-9");
  auto requests = tailscale_api_.RequestsFor("GET", testenv::kDevicesPath);
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().Header("Authorization"), "Basic dHNrZXktOTo=");
}

// --- synchronisation ---

TEST_F(ManagerTest, SyncSourceFillsTheInventoryAndTheSnapshot) {
  SourceView ts = CreateAPIKeySource("office", /*enabled=*/false);
  ASSERT_TRUE(manager_->UpdateTailscale(Bg(), ts.id, UpdateTailscaleInput{.enabled = true}).has_value());
  SourceView wan = CreateWANSource("home");

  ASSERT_TRUE(manager_->SyncSource(Bg(), ts.id).has_value());
  ASSERT_TRUE(manager_->SyncSource(Bg(), wan.id).has_value());

  repository::NodeQuery query;
  query.source_id = ts.id;
  query.limit = 10;
  auto page = nodes_->List(Bg(), query);
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->nodes.size(), 2u);
  EXPECT_EQ(page->nodes[0].hostname, "laptop");
  EXPECT_EQ(page->nodes[0].ipv4, "100.64.0.1");
  EXPECT_EQ(page->nodes[0].ipv6, "fd7a:115c:a1e0::1");
  auto snapshot = snapshots_->Get(Bg(), wan.id);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->ipv4->String(), "203.0.113.7");

  auto list = manager_->List(Bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  // The list is ordered by name: "home" comes before "office" although it was created second.
  EXPECT_EQ((*list)[0].name, "home");
  EXPECT_EQ((*list)[0].public_address->ipv4, "203.0.113.7");
  EXPECT_EQ((*list)[1].node_count, 2);
  EXPECT_EQ((*list)[1].last_sync_status, "succeeded");
  EXPECT_TRUE((*list)[1].last_sync_at.has_value());

  auto started = log_->WithMessage("source sync started");
  // Two records for two explicit calls also show that creating and enabling the sources logged no
  // synchronisation.
  ASSERT_EQ(started.size(), 2u);
  EXPECT_EQ(started[0].level, logging::Level::kDebug);
  EXPECT_EQ(testenv::AttrText(started[0], "operation"), "source.sync");
  auto succeeded = log_->WithMessage("source sync succeeded");
  ASSERT_EQ(succeeded.size(), 2u);
  EXPECT_FALSE(testenv::AttrText(succeeded[0], "duration_ms").empty());
}

TEST_F(ManagerTest, SyncOfAMissingSourceIsLoggedAndReturned) {
  auto st = manager_->SyncSource(Bg(), "missing");
  ASSERT_FALSE(st.has_value());
  // The load step adds its own prefix to the message, and the kind of the wrapped error must still
  // be found through it.
  EXPECT_EQ(st.error().Message(), "load source: not_found error: source not found");
  EXPECT_EQ(apperror::KindOf(st.error()), "not_found");
  auto failed = log_->WithMessage("source sync failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::kError);
  EXPECT_EQ(testenv::AttrText(failed[0], "source_id"), "missing");
  EXPECT_EQ(testenv::AttrText(failed[0], "operation"), "source.sync");
  // A failed synchronisation must also clear its bookkeeping, or later callers would join one that
  // has already ended.
  EXPECT_EQ(manager_->SyncWaiters("missing"), 0u);

  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('odd', 'odd', 'dns', '{}', 1)");
  auto odd = manager_->SyncSource(Bg(), "odd");
  ASSERT_FALSE(odd.has_value());
  EXPECT_EQ(odd.error().Message(), "conflict error: unsupported source type \"dns\"");
  EXPECT_TRUE(Row("odd").last_sync_status.empty()) << "nothing recorded for an unknown type";
}

// Holds the device listing of the fake API until released.
class GatedSyncTest : public ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    SourceView src = CreateAPIKeySource("office", /*enabled=*/false);
    ASSERT_TRUE(manager_->UpdateTailscale(Bg(), src.id, UpdateTailscaleInput{.enabled = true}).has_value());
    id_ = src.id;
    // The requests made during set-up are dropped, so the tests can wait for exactly one device
    // request.
    tailscale_api_.ClearRequests();
    // Installed last, because a set-up call that reached the gated listing would block with nobody
    // to open the gate. The reply is read after the gate opens, so a test has to choose it before
    // releasing.
    tailscale_api_.Handle("GET", testenv::kDevicesPath, [this](const fakehttp::Request&) {
      gate_.wait();
      return reply_;
    });
  }
  void TearDown() override {
    // Opens the gate before the base environment goes down, for tests that end without releasing
    // it, such as the one that stops the manager.
    Release();
    ManagerTest::TearDown();
  }
  void Release() {
    // Setting a promise twice throws, and both a test and the tear-down call this, so the flag
    // makes the second call do nothing.
    if (!released_) {
      released_ = true;
      open_.set_value();
    }
  }

  std::string id_;
  // Must stay declared before the shared future, whose initialiser takes its future from this
  // promise; members are initialised in declaration order.
  std::promise<void> open_;
  // A shared future can be waited on repeatedly. Once opened, the gate lets later requests through
  // without delay.
  std::shared_future<void> gate_ = open_.get_future().share();
  bool released_ = false;
  fakehttp::Reply reply_ = fakehttp::Reply::JSON(200, testenv::TwoDevices());
};

TEST_F(GatedSyncTest, ConcurrentCallsShareOneSynchronisation) {
  reply_ = fakehttp::Reply::JSON(403, R"({"message":"denied"})");
  auto runner = std::async(std::launch::async, [&] { return manager_->SyncSource(Bg(), id_); });
  // The request has arrived and is held at the gate, so the synchronisation is certain to be
  // running when the second caller starts.
  ASSERT_TRUE(Eventually([&] { return DeviceRequests() == 1; }));
  auto waiter = std::async(std::launch::async, [&] { return manager_->SyncSource(Bg(), id_); });
  // The count includes the caller that started it, hence 2. Releasing earlier could let the
  // synchronisation end before the second caller joined, and that caller would then start another.
  ASSERT_TRUE(Eventually([&] { return manager_->SyncWaiters(id_) == 2; }));
  Release();
  errs::Status first = runner.get();
  errs::Status second = waiter.get();
  ASSERT_FALSE(first.has_value());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(first.error(), second.error()) << "both callers get the one result";
  EXPECT_THAT(first.error().Message(), StartsWith("list source nodes: permanent_provider error: tailscale access denied"));
  EXPECT_EQ(DeviceRequests(), 1u) << "one upstream call";
  EXPECT_EQ(log_->WithMessage("source sync started").size(), 1u);
  EXPECT_EQ(log_->WithMessage("source sync failed").size(), 1u);
  EXPECT_EQ(Row(id_).last_sync_status, "failed");

  // A call after the end starts a synchronisation of its own.
  reply_ = fakehttp::Reply::JSON(200, testenv::TwoDevices());
  // The gate is still open, so this call runs straight through. The request count going from 1 to
  // 2 shows that the finished result was not reused.
  ASSERT_TRUE(manager_->SyncSource(Bg(), id_).has_value());
  EXPECT_EQ(DeviceRequests(), 2u);
  EXPECT_EQ(Row(id_).last_sync_status, "succeeded");
}

TEST_F(GatedSyncTest, AWaiterThatGivesUpLeavesTheSynchronisationRunning) {
  auto runner = std::async(std::launch::async, [&] { return manager_->SyncSource(Bg(), id_); });
  ASSERT_TRUE(Eventually([&] { return DeviceRequests() == 1; }));
  auto [waiter_ctx, cancel] = ctx::WithCancel(Bg());
  // The task holds its own copy of the context, while the cancel function stays with the test.
  auto waiter = std::async(std::launch::async, [&, c = waiter_ctx] { return manager_->SyncSource(c, id_); });
  ASSERT_TRUE(Eventually([&] { return manager_->SyncWaiters(id_) == 2; }));
  cancel();
  errs::Status left = waiter.get();
  ASSERT_FALSE(left.has_value());
  // The error is compared for equality, so a caller that leaves gets the plain cancellation
  // without a prefix from the synchronisation.
  EXPECT_EQ(left.error(), ctx::Canceled());
  EXPECT_EQ(manager_->SyncWaiters(id_), 1u) << "the first caller still waits";

  // Another source synchronises meanwhile.
  SourceView wan = CreateWANSource("home");
  // This has to finish while the gate is still shut, which shows that a running synchronisation of
  // one source does not hold up another source.
  ASSERT_TRUE(manager_->SyncSource(Bg(), wan.id).has_value());

  Release();
  ASSERT_TRUE(runner.get().has_value());
  EXPECT_EQ(Row(id_).last_sync_status, "succeeded");
  EXPECT_EQ(*nodes_->CountActiveBySource(Bg(), id_), 2);
  EXPECT_TRUE(log_->WithMessage("source sync failed").empty()) << "the waiter logs nothing";
}

// The synchronisation is nobody's own: the caller that started it leaves
// (its client hung up) and the caller that came later still gets its
// result. A caller whose context ended before it came starts nothing, and
// one that leaves after the end changes nothing.
TEST_F(GatedSyncTest, TheFirstCallerLeavingEndsOnlyItsOwnWait) {
  auto [gone, cancel_gone] = ctx::WithCancel(Bg());
  cancel_gone();
  // The context has already ended, so the call must fail before it sends anything; the gate is
  // shut, and a request would show in the count.
  auto before = manager_->SyncSource(gone, id_);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error(), ctx::Canceled());
  EXPECT_EQ(DeviceRequests(), 0u) << "nothing started";

  auto [first_ctx, leave] = ctx::WithCancel(Bg());
  auto first = std::async(std::launch::async, [&, c = first_ctx] { return manager_->SyncSource(c, id_); });
  ASSERT_TRUE(Eventually([&] { return DeviceRequests() == 1; }));
  auto [second_ctx, cancel_second] = ctx::WithCancel(Bg());
  auto second = std::async(std::launch::async, [&, c = second_ctx] { return manager_->SyncSource(c, id_); });
  // Both callers must be counted before the first one leaves. Otherwise its departure could leave
  // nobody waiting, which is a different case.
  ASSERT_TRUE(Eventually([&] { return manager_->SyncWaiters(id_) == 2; }));
  leave();
  errs::Status left = first.get();
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error(), ctx::Canceled());
  EXPECT_EQ(manager_->SyncWaiters(id_), 1u);

  Release();
  errs::Status shared = second.get();
  ASSERT_TRUE(shared.has_value()) << shared.error().Message();
  cancel_second();  // after the end: nothing changes
  EXPECT_EQ(Row(id_).last_sync_status, "succeeded");
  EXPECT_EQ(*nodes_->CountActiveBySource(Bg(), id_), 2);
  // Still one request: the second caller received the result of the synchronisation the first had
  // started, not that of a restart.
  EXPECT_EQ(DeviceRequests(), 1u);
  EXPECT_EQ(manager_->SyncWaiters(id_), 0u);
  EXPECT_TRUE(log_->WithMessage("source sync failed").empty());
}

// Stopping the manager ends a running synchronisation (its request is
// cancelled) and waits for it; later calls are refused.
TEST_F(GatedSyncTest, StoppingTheManagerEndsTheRunningSynchronisation) {
  auto waiter = std::async(std::launch::async, [&] { return manager_->SyncSource(Bg(), id_); });
  ASSERT_TRUE(Eventually([&] { return DeviceRequests() == 1; }));
  // The gate is shut and is not opened by this test, so stopping cannot wait for a reply and has
  // to cancel the request to get the synchronisation to end.
  manager_->Stop();
  errs::Status ended = waiter.get();
  ASSERT_FALSE(ended.has_value());
  // Looks through wrapping, since here the cancellation surfaces from inside the synchronisation
  // and may carry context added on the way.
  EXPECT_TRUE(errs::Is(ended.error(), ctx::Canceled())) << ended.error().Message();
  auto after = manager_->SyncSource(Bg(), id_);
  ASSERT_FALSE(after.has_value());
  EXPECT_EQ(after.error().Message(), "source manager is stopped");
  EXPECT_EQ(DeviceRequests(), 1u);
}

// Counts the synchronisations that run at once from the manager's own
// records of their start and end.
class SyncCounter final : public logging::Handler {
 public:
  // Accepts all levels, because the start record is logged at debug level and the counts would go
  // wrong without it.
  bool Enabled(logging::Level) const override { return true; }
  // Called from whichever threads log, hence the lock. The interface makes it const, so the
  // counters and the mutex are mutable.
  errs::Status Handle(const logging::Record& r) const override {
    std::lock_guard lock(mu_);
    if (r.message == "source sync started") {
      ++started_;
      // The counter is raised before the comparison. A first start gives 1; a second one before
      // the first has ended gives 2, and the maximum keeps that value after both are over.
      max_running_ = std::max(max_running_, ++running_);
    } else if (r.message == "source sync succeeded" || r.message == "source sync failed") {
      --running_;
    }
    return {};
  }
  // Derived loggers share this same object, so records logged with added attributes reach the same
  // counters. For shared_from_this to work the counter must be owned by a shared_ptr.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override {
    return shared_from_this();
  }
  int running() const {
    std::lock_guard lock(mu_);
    return running_;
  }
  int max_running() const {
    std::lock_guard lock(mu_);
    return max_running_;
  }
  int started() const {
    std::lock_guard lock(mu_);
    return started_;
  }

 private:
  mutable std::mutex mu_;
  mutable int running_ = 0;
  mutable int max_running_ = 0;
  mutable int started_ = 0;
};

// Many callers of one source, some patient and some whose contexts end
// at any moment (before, during or after the synchronisation they join):
// one synchronisation runs at a time, a patient caller always gets a
// result of its own source, and one that left gets its context's error.
TEST_F(ManagerTest, OneSynchronisationOfASourceAtATime) {
  SourceView ts = CreateAPIKeySource("office");
  auto counter = std::make_shared<SyncCounter>();
  // Swapped in before any thread starts and after the source is created, so the counts cover the
  // calls made below.
  manager_->SetLogger(logging::Logger(counter));
  constexpr int kThreads = 8;
  constexpr int kCalls = 30;
  std::mutex mu;
  std::vector<std::string> wrong;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Thread 0 is patient on calls 0, 3, 6 and so on, thread 1 on 2, 5, 8: ten of every
        // thread's thirty calls. The patient ones are spread over all threads and mixed in time
        // with the others.
        const bool patient = (t + i) % 3 == 0;
        // An hour stands for no practical limit. The short limits are spread between 0 and 2999
        // microseconds: thread 2 on call 5 gets 794 + 655 = 1449. Both branches convert to
        // microseconds so that the expression has one type.
        const auto within = patient ? std::chrono::microseconds(std::chrono::hours(1))
                                    : std::chrono::microseconds((t * 397 + i * 131) % 3000);
        auto [c, cancel] = ctx::WithTimeout(Bg(), within);
        errs::Status st = manager_->SyncSource(c, ts.id);
        // Success is fine for everyone, since even a hurried caller may be served in time. A
        // passed deadline is acceptable just for the hurried ones; anything else is noted as
        // wrong.
        if (st.has_value() || (!patient && st.error() == ctx::DeadlineExceeded())) continue;
        // The list is shared by all threads. Failures are collected here and asserted after the
        // join, on the main thread.
        std::lock_guard lock(mu);
        wrong.push_back(fmt::format("thread {} call {}: {}", t, i, st ? "ok" : st.error().Message()));
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(wrong, ::testing::IsEmpty());
  // The last callers may have left while a synchronisation was still running on its own, so the
  // end of the work is awaited before the counters are judged.
  ASSERT_TRUE(
      Eventually([&] { return counter->running() == 0 && manager_->SyncWaiters(ts.id) == 0; }));
  EXPECT_EQ(counter->max_running(), 1);
  // How many synchronisations ran depends on timing, as callers join one that is under way, so
  // just a lower bound can be stated.
  EXPECT_GE(counter->started(), 1);
  // Callers that ran out of time must not have left a failure in the row; giving up ends a wait,
  // not the work.
  EXPECT_EQ(Row(ts.id).last_sync_status, "succeeded");
}

TEST_F(ManagerTest, WanProbesUseTheProvidedClientAndFallBack) {
  SourceView wan = CreateWANSource("home");
  int provided = 0;
  // The first request for a client yields none and the second yields one, so the synchronisation
  // tests the fallback and the connection test uses the provided client.
  manager_->SetWanIPClientProvider([&]() -> std::optional<httpclient::Client> {
    ++provided;
    if (provided == 1) return std::nullopt;  // falls back to the manager's client
    return testenv::CurlClient();
  });
  ASSERT_TRUE(manager_->SyncSource(Bg(), wan.id).has_value());
  ASSERT_TRUE(manager_->TestSource(Bg(), wan.id).has_value());
  EXPECT_EQ(provided, 2) << "asked anew for every probe";
}

TEST_F(ManagerTest, SchedulerSeesIDsAndFlags) {
  SourceView on = CreateWANSource("a-on");
  SourceView off = CreateWANSource("b-off", /*enabled=*/false);
  // The adapter shows the scheduler the manager's sources; disabled ones are listed too, with
  // their flag, so skipping them is up to whoever reads the list.
  SchedulerSources sched(manager_);
  auto list = sched.List(Bg());
  ASSERT_TRUE(list.has_value());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, on.id);
  EXPECT_TRUE((*list)[0].enabled);
  EXPECT_EQ((*list)[1].id, off.id);
  EXPECT_FALSE((*list)[1].enabled);
  ASSERT_TRUE(sched.SyncSource(Bg(), on.id).has_value());
  EXPECT_EQ(Row(on.id).last_sync_status, "succeeded");
  // The flag is also enforced on the call itself: synchronising a disabled source fails even when
  // it is asked for directly.
  EXPECT_FALSE(sched.SyncSource(Bg(), off.id).has_value());
}

// --- start-up upgrade ---

TEST_F(ManagerTest, MigrateWanIPConfigsUpgradesOnlyLegacyLists) {
  const std::string builtin = wanip::BuiltinIPv4Endpoints().front();
  // A legacy list is one that has api_urls but no override. This one names a built-in endpoint in
  // upper case with an added slash, so it has to be recognised despite case and trailing slash.
  const std::string legacy_builtin =
      R"({"ipv4":{"enabled":true,"api_urls":[")" + text::AsciiToUpper(builtin) + R"(/"]},"ipv6":{"enabled":true}})";
  // An endpoint that is not built in must be kept, and the upgrade then adds override so that it
  // stays in use.
  const std::string legacy_custom = R"({"ipv4":{"enabled":true,"api_urls":["https://ip.example/"]}})";
  // The extra spaces are deliberate bait: decoding and writing back would remove them, so the
  // unchanged text shows that the row was not rewritten.
  const std::string modern = R"({ "ipv4": {"enabled": true} })";
  // A family that is a number cannot be decoded. The row must be left as it is and must not make
  // the upgrade fail for the others.
  const std::string damaged = R"({"ipv4":5})";
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('w1', 'w1', 'wan-ip', ?, 1)", {legacy_builtin});
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('w2', 'w2', 'wan-ip', ?, 1)", {legacy_custom});
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('w3', 'w3', 'wan-ip', ?, 1)", {modern});
  Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES ('w4', 'w4', 'wan-ip', ?, 1)", {damaged});
  ASSERT_TRUE(manager_->MigrateWanIPConfigs(Bg()).has_value());
  // The built-in list disappears entirely, which leaves the family enabled with the defaults.
  EXPECT_EQ(Row("w1").config, R"({"ipv4":{"enabled":true},"ipv6":{"enabled":true}})");
  EXPECT_EQ(Row("w2").config,
            R"({"ipv4":{"enabled":true,"override":true,"api_urls":["https://ip.example/"]},"ipv6":{"enabled":false}})");
  EXPECT_EQ(Row("w3").config, modern) << "nothing written without a legacy list";
  EXPECT_EQ(Row("w4").config, damaged);
  // The second run finds no legacy list in w1 any more, so running the upgrade at every start does
  // no further change to it.
  ASSERT_TRUE(manager_->MigrateWanIPConfigs(Bg()).has_value());
  EXPECT_EQ(Row("w1").config, R"({"ipv4":{"enabled":true},"ipv6":{"enabled":true}})") << "idempotent";
}

}  // namespace
}  // namespace source
