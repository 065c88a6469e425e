#include "internal/source/sync.h"

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/source/testenv_test.h"

namespace source {
namespace {

using testenv::Bg;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// --- fakes of the pipelines' interfaces ---

class FakeResults final : public SyncResultStore {
 public:
  errs::Status RecordSyncResult(const ctx::Context&, std::string_view source_id,
                                const errs::Error& sync_error) const override {
    std::lock_guard lock(mu_);
    calls_.push_back({std::string(source_id), sync_error});
    if (fail_) return std::unexpected(errs::New("database is locked"));
    return {};
  }
  struct Call {
    std::string id;
    errs::Error err;
  };
  std::vector<Call> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  bool fail_ = false;

 private:
  mutable std::mutex mu_;
  mutable std::vector<Call> calls_;
};

class FakeLister final : public NodeLister {
 public:
  errs::Result<std::vector<node::Node>> ListNodes(const ctx::Context&) const override {
    if (err_) return errs::Fail(err_);
    return nodes_;
  }
  std::vector<node::Node> nodes_;
  errs::Error err_;
};

class FakeNodes final : public NodeSnapshotStore {
 public:
  errs::Status UpsertSnapshot(const ctx::Context&, std::string_view, const std::vector<node::Node>& nodes) const override {
    ++calls_;
    last_ = nodes;
    if (err_) return std::unexpected(err_);
    return {};
  }
  mutable int calls_ = 0;
  mutable std::vector<node::Node> last_;
  errs::Error err_;
};

class FakeLoader final : public SourceLoader {
 public:
  errs::Result<repository::Source> Get(const ctx::Context&, std::string_view id) const override {
    auto it = rows_.find(std::string(id));
    if (it == rows_.end()) return errs::Fail(apperror::New(apperror::kNotFound, "source not found"));
    return it->second;
  }
  std::map<std::string, repository::Source> rows_;
};

class FakeCredentials final : public CredentialLoader {
 public:
  errs::Result<credential::Secret> Load(const ctx::Context&, std::string_view id) const override {
    ++loads_;
    auto it = secrets_.find(std::string(id));
    if (it == secrets_.end()) return errs::Fail(apperror::New(apperror::kNotFound, "credential not found"));
    return credential::Secret(std::string(it->second));
  }
  std::map<std::string, std::string> secrets_;
  mutable int loads_ = 0;
};

class FakeSnapshots final : public PublicAddressSnapshotWriter {
 public:
  errs::Status Upsert(const ctx::Context&, const repository::PublicAddressSnapshot& s) const override {
    last_ = s;
    ++calls_;
    if (err_) return std::unexpected(err_);
    return {};
  }
  mutable repository::PublicAddressSnapshot last_;
  mutable int calls_ = 0;
  errs::Error err_;
};

node::Node MakeNode(std::string id) {
  node::Node n;
  n.external_id = std::move(id);
  n.hostname = "host-" + n.external_id;
  n.display_name = n.hostname;
  return n;
}

repository::Source TailscaleRow(std::string config, std::string credential_id = "cred-1", bool enabled = true) {
  repository::Source row;
  row.id = "src-1";
  row.name = "tailnet";
  row.type = "tailscale";
  row.credential_id = std::move(credential_id);
  row.config = std::move(config);
  row.enabled = enabled;
  return row;
}

// --- Sync ---

TEST(SyncTest, RefusesMissingIDAndDependenciesWithoutRecording) {
  FakeLister lister;
  FakeNodes nodes;
  FakeResults results;
  struct Case {
    std::string id;
    const NodeLister* lister;
    const NodeSnapshotStore* nodes;
    const SyncResultStore* results;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"", &lister, &nodes, &results, "source ID must not be empty"},
           {"src-1", nullptr, &nodes, &results, "source sync dependencies must not be nil"},
           {"src-1", &lister, nullptr, &results, "source sync dependencies must not be nil"},
           {"src-1", &lister, &nodes, nullptr, "source sync dependencies must not be nil"},
       }) {
    auto st = Sync(Bg(), c.id, c.lister, c.nodes, c.results);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
  }
  EXPECT_TRUE(results.Calls().empty());
  EXPECT_EQ(nodes.calls_, 0);
}

TEST(SyncTest, StoresTheListingAndRecordsSuccess) {
  FakeLister lister;
  lister.nodes_ = {MakeNode("a"), MakeNode("b")};
  FakeNodes nodes;
  FakeResults results;
  ASSERT_TRUE(Sync(Bg(), "src-1", &lister, &nodes, &results).has_value());
  EXPECT_EQ(nodes.last_.size(), 2u);
  ASSERT_EQ(results.Calls().size(), 1u);
  EXPECT_EQ(results.Calls()[0].id, "src-1");
  EXPECT_FALSE(results.Calls()[0].err);
}

TEST(SyncTest, FailuresAreRecordedAndReturnedBehindTheirStep) {
  const errs::Error listing = apperror::New(apperror::kPermanentProvider, "tailscale access denied");
  const errs::Error storing = errs::New("validate node snapshot: node external ID must not be empty");
  struct Case {
    errs::Error list_err;
    errs::Error store_err;
    bool record_fails;
    std::string want;
    errs::Error cause;
  };
  for (const Case& c : std::vector<Case>{
           {listing, {}, false, "list source nodes: permanent_provider error: tailscale access denied", listing},
           {{}, storing, false, "persist source snapshot: " + storing.Message(), storing},
           {listing, {}, true,
            "list source nodes: permanent_provider error: tailscale access denied\n"
            "record source failure: database is locked",
            listing},
       }) {
    FakeLister lister;
    lister.nodes_ = {MakeNode("a")};
    lister.err_ = c.list_err;
    FakeNodes nodes;
    nodes.err_ = c.store_err;
    FakeResults results;
    results.fail_ = c.record_fails;
    auto st = Sync(Bg(), "src-1", &lister, &nodes, &results);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), c.want);
    EXPECT_TRUE(errs::Is(st.error(), c.cause));
    // The row gets the cause itself, without the step.
    ASSERT_EQ(results.Calls().size(), 1u);
    EXPECT_EQ(results.Calls()[0].err, c.cause);
    if (c.list_err) {
      EXPECT_EQ(nodes.calls_, 0) << "a failed listing leaves the inventory alone";
    }
  }
}

TEST(SyncTest, SuccessThatCannotBeRecorded) {
  FakeLister lister;
  FakeNodes nodes;
  FakeResults results;
  results.fail_ = true;
  auto st = Sync(Bg(), "src-1", &lister, &nodes, &results);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "record source success: database is locked");
  EXPECT_EQ(nodes.calls_, 1) << "the inventory was stored all the same";
}

// --- stored shapes ---

TEST(StoredShapesTest, TailscaleConfigRoundTripAndLenientReading) {
  EXPECT_EQ(EncodeTailscalePersistedConfig({"example.com", "", ""}), R"({"tailnet":"example.com"})");
  EXPECT_EQ(EncodeTailscalePersistedConfig({"-", "local_cli", "C:\\ts\\tailscale.exe"}),
            R"({"tailnet":"-","auth_mode":"local_cli","cli_binary":"C:\\ts\\tailscale.exe"})");
  auto read = DecodeTailscalePersistedConfig(R"({"TAILNET":"a.b","Auth_Mode":"OAuth","extra":1})");
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->tailnet, "a.b");
  EXPECT_EQ(read->auth_mode, "OAuth");
  EXPECT_FALSE(DecodeTailscalePersistedConfig("not json").has_value());
  EXPECT_FALSE(DecodeTailscalePersistedConfig(R"({"tailnet":5})").has_value());
}

TEST(StoredShapesTest, OAuthCredentialEscapesAndReadsBack) {
  credential::Secret secret = EncodeOAuthCredential("id\"1", "se\\cr\net\x01");
  EXPECT_EQ(secret.view(), R"({"client_id":"id\"1","client_secret":"se\\cr\net\u0001"})");
  auto pair = DecodeOAuthCredential(secret.view());
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(pair->client_id, "id\"1");
  EXPECT_EQ(pair->client_secret, "se\\cr\net\x01");
  EXPECT_FALSE(DecodeOAuthCredential("tskey-plain").has_value());
  std::string s = "secret";
  WipeString(s);
  EXPECT_TRUE(s.empty());
}

// --- the Tailscale pipeline ---

class TailscalePipelineTest : public ::testing::Test {
 protected:
  errs::Status Run(const repository::Source& row, FakeResults* results = nullptr) {
    loader_.rows_[row.id] = row;
    TailscaleConfigAdapterFactory factory = [this](const tailscale::Config& config) {
      configs_.push_back(config);
      tailscale::Config c = config;
      c.base_url = "http://127.0.0.1:1";  // never reached: the lister is not run for failures before
      c.command_func = [](const ctx::Context&, const std::string&, const std::vector<std::string>&)
          -> errs::Result<std::string> { return testenv::LocalStatus(); };
      if (fail_factory_) return errs::Result<std::shared_ptr<tailscale::Source>>(errs::Fail(errs::New("boom")));
      return tailscale::NewWithConfig(nullptr, c);
    };
    return SyncTailscaleConfigSource(Bg(), row.id, &loader_, &credentials_, factory, &nodes_,
                                     results != nullptr ? results : &results_);
  }

  FakeLoader loader_;
  FakeCredentials credentials_;
  FakeNodes nodes_;
  FakeResults results_;
  std::vector<tailscale::Config> configs_;
  bool fail_factory_ = false;
};

TEST_F(TailscalePipelineTest, LocalClientWithEmptyTailnetReadsNoCredential) {
  auto st = Run(TailscaleRow(R"({"tailnet":"","auth_mode":"local_cli"})", ""));
  ASSERT_TRUE(st.has_value()) << st.error().Message();
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].auth_mode, "local_cli");
  EXPECT_EQ(configs_[0].tailnet, "-");
  EXPECT_EQ(credentials_.loads_, 0);
  EXPECT_EQ(nodes_.last_.size(), 2u) << "self and one peer";
  ASSERT_EQ(results_.Calls().size(), 1u);
  EXPECT_FALSE(results_.Calls()[0].err);
}

TEST_F(TailscalePipelineTest, ConfigWithoutAuthModeUsesTheWholeCredentialAsAPIKey) {
  credentials_.secrets_["cred-1"] = " tskey-with-blanks ";
  fail_factory_ = true;  // stop after the settings are made
  auto st = Run(TailscaleRow(R"({"tailnet":" example.com "})"));
  ASSERT_FALSE(st.has_value());
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].auth_mode, "api_key");
  EXPECT_EQ(configs_[0].api_key, " tskey-with-blanks ");
  EXPECT_EQ(configs_[0].tailnet, "example.com");
  EXPECT_EQ(st.error().Message(), "create tailscale source: boom");
}

TEST_F(TailscalePipelineTest, OAuthCredentialIsTrimmedFromItsDocument) {
  credentials_.secrets_["cred-1"] = R"({"client_id":" id-1 ","client_secret":" s-1 "})";
  fail_factory_ = true;
  ASSERT_FALSE(Run(TailscaleRow(R"({"tailnet":"example.com","auth_mode":"oauth"})")).has_value());
  ASSERT_EQ(configs_.size(), 1u);
  EXPECT_EQ(configs_[0].oauth_id, "id-1");
  EXPECT_EQ(configs_[0].oauth_secret, "s-1");
}

TEST_F(TailscalePipelineTest, FailuresBeforeTheListingAreRecordedAsReturned) {
  credentials_.secrets_["cred-1"] = "not json";
  struct Case {
    repository::Source row;
    std::string want_prefix;
    std::string want_kind;
  };
  for (const Case& c : std::vector<Case>{
           {TailscaleRow(R"({"tailnet":"example.com","auth_mode":"oauth"})"), "decode tailscale OAuth credential: ",
            "internal"},
           {TailscaleRow(R"({"tailnet":"example.com","auth_mode":"cli"})"),
            "decode source config: unsupported tailscale auth_mode \"cli\"", "internal"},
           {TailscaleRow("[]"), "decode source config: ", "internal"},
           {TailscaleRow(R"({"tailnet":"example.com"})", "cred-missing"),
            "load source credential: not_found error: credential not found", "not_found"},
           {TailscaleRow(R"({"tailnet":"example.com"})", "cred-1", false),
            "conflict error: source is not an enabled tailscale source", "conflict"},
       }) {
    FakeResults results;
    auto st = Run(c.row, &results);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), StartsWith(c.want_prefix));
    EXPECT_EQ(apperror::KindOf(st.error()), c.want_kind);
    ASSERT_EQ(results.Calls().size(), 1u);
    EXPECT_EQ(results.Calls()[0].err, st.error()) << "recorded as returned";
  }
  EXPECT_EQ(nodes_.calls_, 0);
}

TEST_F(TailscalePipelineTest, MissingRowAndFailedRecordingAreJoined) {
  results_.fail_ = true;
  TailscaleConfigAdapterFactory factory = [](const tailscale::Config&) {
    return errs::Result<std::shared_ptr<tailscale::Source>>(errs::Fail(errs::New("unused")));
  };
  auto st = SyncTailscaleConfigSource(Bg(), "nope", &loader_, &credentials_, factory, &nodes_, &results_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(),
            "source sync: load source: not_found error: source not found\nrecord source failure: database is locked");
  EXPECT_EQ(apperror::KindOf(st.error()), "not_found");

  auto missing = SyncTailscaleConfigSource(Bg(), "nope", &loader_, nullptr, factory, &nodes_, &results_);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "source sync dependencies must not be nil");
  auto no_factory = SyncTailscaleConfigSource(Bg(), "nope", &loader_, &credentials_, {}, &nodes_, &results_);
  ASSERT_FALSE(no_factory.has_value());
  EXPECT_EQ(no_factory.error().Message(), "source sync dependencies must not be nil");
}

// --- pipelines on the real stores ---

class PipelineStoreTest : public testenv::SourceEnv {};

TEST_F(PipelineStoreTest, EmptyListingSucceedsAndRetiresEveryNode) {
  SourceView src = CreateAPIKeySource("office");
  ASSERT_EQ(Row(src.id).last_sync_status, "succeeded");
  auto active = nodes_->CountActiveBySource(Bg(), src.id);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(*active, 2);

  FakeLister empty;
  SourceStoreAccess results(sources_);
  NodeStoreAccess nodes(nodes_);
  ASSERT_TRUE(Sync(Bg(), src.id, &empty, &nodes, &results).has_value());
  EXPECT_EQ(*nodes_->CountActiveBySource(Bg(), src.id), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM nodes WHERE source_id = ?", {src.id}), 2) << "kept, inactive";
  EXPECT_EQ(Row(src.id).last_sync_status, "succeeded");
}

TEST_F(PipelineStoreTest, ListingFailureKeepsTheInventoryAndStoresTheSanitisedText) {
  SourceView src = CreateAPIKeySource("office");
  tailscale_api_.Handle("GET", testenv::kDevicesPath,
                        fakehttp::Reply::JSON(403, R"({"message":"denied","token":"tskey-secret-value"})"));
  SourceStoreAccess sources(sources_);
  CredentialStoreAccess credentials(credentials_);
  NodeStoreAccess nodes(nodes_);
  TailscaleConfigAdapterFactory factory = [this](const tailscale::Config& c) { return Adapter(c); };
  auto st = SyncTailscaleConfigSource(Bg(), src.id, &sources, &credentials, factory, &nodes, &sources);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("list source nodes: permanent_provider error: tailscale access denied"));

  repository::Source row = Row(src.id);
  EXPECT_EQ(row.last_sync_status, "failed");
  EXPECT_EQ(row.last_error, apperror::DetailText(st.error()));
  EXPECT_THAT(row.last_error, StartsWith("permanent_provider error: tailscale access denied; upstream tailscale"));
  EXPECT_THAT(row.last_error, HasSubstr("[REDACTED]"));
  EXPECT_THAT(row.last_error, ::testing::Not(HasSubstr("tskey-secret-value")));
  EXPECT_EQ(*nodes_->CountActiveBySource(Bg(), src.id), 2) << "the inventory is left as it was";
}

TEST_F(PipelineStoreTest, DisabledSourceStoresTheConflictDetail) {
  SourceView src = CreateAPIKeySource("office", /*enabled=*/false);
  SourceStoreAccess sources(sources_);
  CredentialStoreAccess credentials(credentials_);
  NodeStoreAccess nodes(nodes_);
  TailscaleConfigAdapterFactory factory = [this](const tailscale::Config& c) { return Adapter(c); };
  auto st = SyncTailscaleConfigSource(Bg(), src.id, &sources, &credentials, factory, &nodes, &sources);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "conflict error: source is not an enabled tailscale source");
  repository::Source row = Row(src.id);
  EXPECT_EQ(row.last_sync_status, "failed");
  EXPECT_EQ(row.last_error, "source is not an enabled tailscale source");
}

// --- the WAN pipeline ---

class WanPipelineTest : public testenv::SourceEnv {
 protected:
  errs::Status RunWAN(std::string_view id, const ctx::Context& c = Bg()) {
    SourceStoreAccess sources(sources_);
    SnapshotStoreAccess snapshots(snapshots_);
    WanIPSyncOptions options;
    options.client = testenv::CurlClient();
    return SyncWanIPSource(c, id, &sources, &snapshots, &sources, options);
  }
};

TEST_F(WanPipelineTest, IPv6OnlyProbeStoresIPv6Alone) {
  fakehttp::Server v6;
  ASSERT_TRUE(v6.StartIPv6());
  v6.Handle("GET", "/ip", fakehttp::Reply::Text(200, "2001:db8::7\n"));
  CreateWanIPInput in;
  in.name = "home";
  in.config.ipv6 = {true, true, {v6.URL() + "/ip"}};
  in.enabled = true;
  auto src = manager_->CreateWanIP(Bg(), in);
  ASSERT_TRUE(src.has_value()) << src.error().Message();

  ASSERT_TRUE(RunWAN(src->id).has_value());
  auto snapshot = snapshots_->Get(Bg(), src->id);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(snapshot->ipv4.has_value());
  ASSERT_TRUE(snapshot->ipv6.has_value());
  EXPECT_EQ(snapshot->ipv6->String(), "2001:db8::7");
  EXPECT_EQ(Row(src->id).last_sync_status, "succeeded");
  EXPECT_EQ(Row(src->id).last_error, "");
}

TEST_F(WanPipelineTest, NewSnapshotReplacesTheOldOneWhole) {
  SourceView src = CreateWANSource("home");
  repository::PublicAddressSnapshot old;
  old.source_id = src.id;
  old.ipv4 = *netip::ParseAddr("198.51.100.1");
  old.ipv6 = *netip::ParseAddr("2001:db8::1");
  ASSERT_TRUE(snapshots_->Upsert(Bg(), old).has_value());
  ASSERT_TRUE(RunWAN(src.id).has_value());
  auto snapshot = snapshots_->Get(Bg(), src.id);
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->ipv4->String(), "203.0.113.7");
  EXPECT_FALSE(snapshot->ipv6.has_value()) << "a family not found this time is absent";
}

TEST_F(WanPipelineTest, FailuresAreRecordedExactlyAsReturned) {
  SourceView disabled = CreateWANSource("off", /*enabled=*/false);
  SourceView failing = CreateWANSource("failing");
  wan_.Handle("GET", "/ip", fakehttp::Reply::Text(500, "down"));
  struct Case {
    std::string id;
    std::string want_prefix;
    std::string kind;
  };
  for (const Case& c : std::vector<Case>{
           {disabled.id, "conflict error: source is not an enabled wan-ip source", "conflict"},
           {failing.id, "temporary error: probe public IP: ", "temporary"},
       }) {
    auto st = RunWAN(c.id);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), StartsWith(c.want_prefix));
    EXPECT_EQ(apperror::KindOf(st.error()), c.kind);
    repository::Source row = Row(c.id);
    EXPECT_EQ(row.last_sync_status, "failed");
    EXPECT_EQ(row.last_error, apperror::DetailText(st.error()));
  }
  EXPECT_FALSE(snapshots_->Get(Bg(), failing.id).has_value()) << "no snapshot after a failed probe";
}

TEST_F(WanPipelineTest, ProbeCutShortByTheContextReturnsItsError) {
  SourceView src = CreateWANSource("home");
  auto [c, cancel] = ctx::WithCancel(Bg());
  // The caller gives up while the endpoint is still answering.
  wan_.Handle("GET", "/ip", [cancel = cancel](const fakehttp::Request&) {
    cancel();
    return fakehttp::Reply::Stalled();
  });
  auto st = RunWAN(src.id, c);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), ctx::Canceled()));
  // The recording ran on the same ended context and failed as well.
  EXPECT_THAT(st.error().Message(), StartsWith("wan-ip source sync: context canceled\nrecord source failure: "));
  EXPECT_TRUE(Row(src.id).last_sync_status.empty());
}

TEST(WanPipelineFakeTest, EndedContextIsRecordedAndReturnedUnchanged) {
  FakeLoader loader;
  repository::Source row;
  row.id = "wan-1";
  row.type = "wan-ip";
  row.enabled = true;
  row.config = R"({"ipv4":{"enabled":true,"override":true,"api_urls":["http://127.0.0.1:1/ip"]}})";
  loader.rows_[row.id] = row;
  FakeSnapshots snapshots;
  FakeResults results;
  auto [c, cancel] = ctx::WithCancel(Bg());
  cancel();
  auto st = SyncWanIPSource(c, "wan-1", &loader, &snapshots, &results);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error(), ctx::Canceled());
  ASSERT_EQ(results.Calls().size(), 1u);
  EXPECT_EQ(results.Calls()[0].err, ctx::Canceled());
  EXPECT_EQ(snapshots.calls_, 0);
}

TEST(WanPipelineFakeTest, SettingsSnapshotAndRecordingFailures) {
  fakehttp::Server wan;
  ASSERT_TRUE(wan.Start());
  wan.Handle("GET", "/ip", fakehttp::Reply::Text(200, "203.0.113.9"));
  const std::string good = R"({"ipv4":{"enabled":true,"override":true,"api_urls":[")" + wan.URL() + R"(/ip"]}})";
  struct Case {
    std::string config;
    errs::Error snapshot_err;
    bool record_fails;
    std::string want;
    std::string kind;
  };
  const errs::Error disk_full = errs::New("disk full");
  for (const Case& c : std::vector<Case>{
           {"[1]", {}, false, "validation error: decode wan-ip source config: ", "validation"},
           {R"({"ipv4":{"enabled":false}})", {}, false,
            "validation error: create wan-ip prober: invalid wanip configuration: at least one address family must be "
            "enabled",
            "validation"},
           {good, disk_full, false, "persist public address snapshot: disk full", "internal"},
           {good, {}, true, "record wan-ip source success: database is locked", "internal"},
           {"[1]", {}, true, "wan-ip source sync: validation error: decode wan-ip source config: ", "validation"},
       }) {
    FakeLoader loader;
    repository::Source row;
    row.id = "wan-1";
    row.type = "wan-ip";
    row.enabled = true;
    row.config = c.config;
    loader.rows_[row.id] = row;
    FakeSnapshots snapshots;
    snapshots.err_ = c.snapshot_err;
    FakeResults results;
    results.fail_ = c.record_fails;
    WanIPSyncOptions options;
    options.client = testenv::CurlClient();
    auto st = SyncWanIPSource(Bg(), "wan-1", &loader, &snapshots, &results, options);
    ASSERT_FALSE(st.has_value()) << c.config;
    EXPECT_THAT(st.error().Message(), StartsWith(c.want));
    EXPECT_EQ(apperror::KindOf(st.error()), c.kind);
    if (c.snapshot_err) {
      EXPECT_EQ(snapshots.last_.ipv4->String(), "203.0.113.9");
      EXPECT_FALSE(snapshots.last_.ipv6.has_value());
    }
  }
  FakeLoader loader;
  FakeResults results;
  auto missing = SyncWanIPSource(Bg(), "wan-1", &loader, nullptr, &results);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "wan-ip sync dependencies must not be nil");
  EXPECT_TRUE(results.Calls().empty());
}

}  // namespace
}  // namespace source
