// The environment of the source tests: a migrated database in a temporary
// directory with the real stores, a loopback fake of the Tailscale API, a
// scripted local Tailscale client, loopback WAN address endpoints and a
// logger that keeps its records.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/credential/credential.h"
#include "internal/database/database.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/ident/ident.h"
#include "internal/logging/logging.h"
#include "internal/repository/node_store.h"
#include "internal/repository/public_address_snapshot_store.h"
#include "internal/repository/source_store.h"
#include "internal/source/source.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace source::testenv {

inline ctx::Context Bg() { return ctx::Context::Background(); }

// The tailnet is part of this path, so a source made for a tailnet other than example.com would
// ask for a path that has no reply set up.
inline constexpr char kDevicesPath[] = "/api/v2/tailnet/example.com/devices";
inline constexpr char kTokenPath[] = "/api/v2/oauth/token";

// Keeps every record it is handed.
class CaptureHandler final : public logging::Handler {
 public:
  // Accepts the Debug level too, so the start and success records of a sync can be checked as well
  // as its failures.
  bool Enabled(logging::Level) const override { return true; }
  // Syncs log from their own threads while a test reads, so the append takes the lock. The method
  // is const in the interface, which is why the mutex and the list are mutable.
  errs::Status Handle(const logging::Record& record) const override {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    return {};
  }
  // Hands back the same handler, so attributes and groups bound to a logger are dropped and only
  // those on the record itself are kept. shared_from_this needs an owning shared_ptr; a handler
  // built on the stack would throw here.
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return shared_from_this();
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string_view) const override { return shared_from_this(); }

  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // logging.
  std::vector<logging::Record> Records() const {
    std::lock_guard lock(mu_);
    return records_;
  }
  // Records with this message.
  std::vector<logging::Record> WithMessage(std::string_view message) const {
    std::vector<logging::Record> out;
    for (const logging::Record& r : Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  mutable std::vector<logging::Record> records_;
};

// The text of an attribute of a record; empty when absent.
inline std::string AttrText(const logging::Record& record, std::string_view key) {
  // The first match wins when a key occurs twice. An attribute whose text is empty cannot be told
  // from an absent one.
  for (const logging::Attr& a : record.attrs) {
    if (a.key == key) return a.value.String();
  }
  return "";
}

inline nlohmann::json Device(std::string id, std::string name, std::vector<std::string> addresses) {
  // Pairs that start with a string make nlohmann build an object. The tags use array() because
  // empty braces would become null and not an empty list.
  return {{"id", id},
          {"name", name},
          {"addresses", addresses},
          {"connectedToControl", true},
          {"lastSeen", "2026-02-03T04:05:06Z"},
          {"tags", nlohmann::json::array()}};
}

inline std::string Devices(nlohmann::json devices) { return nlohmann::json{{"devices", devices}}.dump(); }

// Two devices of the tailnet.
inline std::string TwoDevices() {
  // The outer braces become a JSON array, as the elements are objects and not pairs led by a
  // string. The first device has an address of each family and the second has IPv4 only, so two
  // devices carry three addresses.
  return Devices({Device("dev-1", "laptop.example.ts.net", {"100.64.0.1", "fd7a:115c:a1e0::1"}),
                  Device("dev-2", "server.example.ts.net", {"100.64.0.2"})});
}

// A running local client with itself and one peer.
inline std::string LocalStatus(std::string_view state = "Running") {
  // The client itself is online and its peer offline, so both states occur in one answer. The DNS
  // names end in a dot here, unlike the device names of the fake API. Passing another state
  // changes BackendState alone and leaves the nodes in place.
  nlohmann::json j{{"BackendState", state},
                   {"MagicDNSSuffix", "example.ts.net"},
                   {"Self",
                    {{"ID", "self-1"},
                     {"HostName", "desk"},
                     {"DNSName", "desk.example.ts.net."},
                     {"TailscaleIPs", {"100.64.0.10"}},
                     {"Online", true}}},
                   {"Peer",
                    {{"k1",
                      {{"ID", "peer-1"},
                       {"HostName", "nas"},
                       {"DNSName", "nas.example.ts.net."},
                       {"TailscaleIPs", {"100.64.0.11"}},
                       {"Online", false}}}}}};
  return j.dump();
}

inline httpclient::Client CurlClient() {
  auto transport = httpclient::NewCurlTransport({});
  EXPECT_TRUE(transport.has_value());
  return httpclient::Client(*transport, std::chrono::seconds(20));
}

// Each test gets its own database, fakes and manager. Syncs run on the manager's threads and come
// back into this fixture through Adapter and its command function, so the fixture must outlive the
// manager's work and the scripted state is shared under mu_.
class SourceEnv : public ::testing::Test {
 protected:
  // A failed ASSERT leaves SetUp at once; gtest then skips the test body but still calls TearDown,
  // which may therefore find manager_ or db_ null.
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters in place, so it needs a mutable
    // string. The unique directory keeps tests that run at the same time apart.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-source-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    auto db = database::Open(Bg(), (dir_ / "quorel.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Message();
    db_ = *db;
    ASSERT_TRUE(database::Migrate(Bg(), db_.get()).has_value());

    auto sources = repository::NewSourceStore(db_);
    ASSERT_TRUE(sources.has_value());
    sources_ = std::make_shared<repository::SourceStore>(*sources);
    auto nodes = repository::NewNodeStore(db_);
    ASSERT_TRUE(nodes.has_value());
    nodes_ = std::make_shared<repository::NodeStore>(*nodes);
    auto snapshots = repository::NewPublicAddressSnapshotStore(db_);
    ASSERT_TRUE(snapshots.has_value());
    snapshots_ = std::make_shared<repository::PublicAddressSnapshotStore>(*snapshots);
    credential::MasterKey key;
    key.fallback_bytes = credential::FallbackKeyFromLabel("source-tests");
    // Both key fields hold the same bytes, so the result does not depend on which of them the
    // store uses.
    key.bytes = key.fallback_bytes.Clone();
    auto credentials = credential::NewStore(db_, key);
    ASSERT_TRUE(credentials.has_value()) << credentials.error().Message();
    credentials_ = *credentials;

    ASSERT_TRUE(tailscale_api_.Start());
    ASSERT_TRUE(wan_.Start());
    tailscale_api_.Handle("GET", kDevicesPath, fakehttp::Reply::JSON(200, TwoDevices()));
    tailscale_api_.Handle("POST", kTokenPath,
                          fakehttp::Reply::JSON(200, R"({"access_token":"tok-1","expires_in":3600})"));
    wan_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "203.0.113.7"));

    auto manager = NewManager(sources_, credentials_, NewNodeInventory(nodes_), snapshots_,
                              std::make_shared<httpclient::Client>(CurlClient()));
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    manager_ = *manager;
    manager_->SetLogger(logging::Logger(log_));
    manager_->SetRandom(std::make_shared<ident::FakeRandom>(7));
    // Probes of the built-in endpoints stay on this machine.
    wanip::ProberOptions prober;
    prober.builtin_ipv4 = std::vector<std::string>{wan_.URL() + "/ip"};
    // Set to an empty list and not left alone, so that no built-in IPv6 endpoint remains to be
    // asked.
    prober.builtin_ipv6 = std::vector<std::string>{};
    manager_->SetWanIPProberOptions(prober);
    // The factory holds a plain pointer to the fixture and Adapter reads manager_ for the token
    // cache, so manager_ has to be assigned before an adapter is made.
    manager_->SetTailscaleConfigAdapterFactory([this](const tailscale::Config& config) { return Adapter(config); });
  }

  void TearDown() override {
    // Goes first: the manager's destructor joins its sync threads, and those still use the fakes,
    // the database and the directory that are taken down next.
    manager_.reset();
    tailscale_api_.Stop();
    wan_.Stop();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }

  // An adapter that reaches the fake API and the scripted local client,
  // with the manager's token cache.
  errs::Result<std::shared_ptr<tailscale::Source>> Adapter(tailscale::Config config) {
    {
      // Recorded before the overrides below, so AdapterConfigs shows the settings as the manager
      // passed them and not the fake's URL.
      std::lock_guard lock(mu_);
      adapter_configs_.push_back(config);
    }
    config.base_url = tailscale_api_.URL();
    config.command_func = [this](const ctx::Context&, const std::string& executable,
                                 const std::vector<std::string>& args) -> errs::Result<std::string> {
      std::function<void()> hook;
      {
        // The call is counted before the hook runs, so a test that blocks inside the hook already
        // sees it in CLICalls.
        std::lock_guard lock(mu_);
        cli_calls_.push_back(executable);
        hook = on_cli_;
      }
      // Runs on a copy and without mu_, so the hook may block or call helpers that lock mu_; the
      // mutex is not recursive and would deadlock otherwise.
      if (hook) hook();
      std::lock_guard lock(mu_);
      // Checked after the hook and under a fresh lock, so a status that the hook has just set is
      // the one returned. A call with wrong arguments fails but has been counted.
      if (args != std::vector<std::string>{"status", "--json"}) return errs::Fail(errs::New("unexpected arguments"));
      return cli_status_;
    };
    tailscale::Options options;
    options.token_cache = manager_->token_cache();
    // Returns at once, so waits cost a test no time, while an ended context is still reported as
    // an error.
    options.sleep = [](const ctx::Context& c, ctx::Duration) { return c.Err(); };
    return tailscale::NewWithConfig(nullptr, std::move(config), std::move(options));
  }

  std::vector<tailscale::Config> AdapterConfigs() {
    std::lock_guard lock(mu_);
    return adapter_configs_;
  }
  size_t CLICalls() {
    std::lock_guard lock(mu_);
    return cli_calls_.size();
  }
  // Counts requests for the device list only; token requests are not included.
  size_t DeviceRequests() const { return tailscale_api_.RequestsFor("GET", kDevicesPath).size(); }

  // WAN settings that ask the loopback endpoint for IPv4.
  wanip::Config LoopbackWAN() const {
    wanip::Config c;
    c.ipv4 = {true, true, {wan_.URL() + "/ip"}};
    return c;
  }

  repository::Source Row(std::string_view id) const {
    auto row = sources_->Get(Bg(), id);
    EXPECT_TRUE(row.has_value()) << row.error().Message();
    // EXPECT marks the test failed but lets it go on, so a default row is returned in place of a
    // dereferenced error.
    return row ? *row : repository::Source{};
  }

  // The decrypted credential, or the load error's text.
  std::string CredentialText(std::string_view id) const {
    auto secret = credentials_->Load(Bg(), id);
    // A load error does not fail the test, so a test can also check that a credential is gone. The
    // prefix tells an error from a secret.
    if (!secret) return "error: " + secret.error().Message();
    return std::string(secret->view());
  }

  int64_t Count(std::string_view sql, std::initializer_list<database::Arg> args = {}) const {
    // Starts at -1 so that a query that fails before it writes a value is not taken for a count of
    // zero.
    int64_t n = -1;
    auto st = db_->QueryRow(Bg(), sql, args).Scan(&n);
    EXPECT_TRUE(st.has_value()) << sql;
    return n;
  }

  void Exec(std::string_view sql, std::initializer_list<database::Arg> args = {}) const {
    auto r = db_->Exec(Bg(), sql, args);
    // ASSERT leaves only this helper, not the test that called it; the test is marked failed and
    // continues.
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().Message();
  }

  // Creates an enabled or disabled API-key source through the manager.
  SourceView CreateAPIKeySource(std::string name, bool enabled = true, std::string key = "tskey-1") {
    CreateTailscaleInput in;
    in.name = std::move(name);
    // Has to agree with the tailnet in kDevicesPath for the fake API to answer the device request.
    in.tailnet = "example.com";
    in.api_key = std::move(key);
    in.enabled = enabled;
    auto view = manager_->CreateTailscale(Bg(), in);
    EXPECT_TRUE(view.has_value()) << view.error().Message();
    return view ? *view : SourceView{};
  }

  SourceView CreateLocalSource(std::string name, bool enabled = true) {
    CreateTailscaleInput in;
    in.name = std::move(name);
    // Neither a tailnet nor a key is given; a view of a source in this mode is valid with an empty
    // tailnet.
    in.auth_mode = "local_cli";
    in.enabled = enabled;
    auto view = manager_->CreateTailscale(Bg(), in);
    EXPECT_TRUE(view.has_value()) << view.error().Message();
    return view ? *view : SourceView{};
  }

  SourceView CreateWANSource(std::string name, bool enabled = true) {
    CreateWanIPInput in;
    in.name = std::move(name);
    in.config = LoopbackWAN();
    in.enabled = enabled;
    auto view = manager_->CreateWanIP(Bg(), in);
    EXPECT_TRUE(view.has_value()) << view.error().Message();
    return view ? *view : SourceView{};
  }

  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
  std::shared_ptr<repository::SourceStore> sources_;
  std::shared_ptr<repository::NodeStore> nodes_;
  std::shared_ptr<repository::PublicAddressSnapshotStore> snapshots_;
  std::shared_ptr<credential::Store> credentials_;
  fakehttp::Server tailscale_api_;
  fakehttp::Server wan_;
  std::shared_ptr<CaptureHandler> log_ = std::make_shared<CaptureHandler>();
  std::shared_ptr<Manager> manager_;

  // Guards the fields below it, which sync threads use through Adapter and the command function.
  // They are destroyed before manager_, being declared after it, so TearDown has to reset the
  // manager explicitly.
  std::mutex mu_;
  std::string cli_status_ = LocalStatus();
  std::vector<std::string> cli_calls_;
  // Runs inside every run of the local client, before it answers.
  std::function<void()> on_cli_;
  std::vector<tailscale::Config> adapter_configs_;
};

}  // namespace source::testenv
