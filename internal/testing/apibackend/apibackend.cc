#include "internal/testing/apibackend/apibackend.h"

#include <unistd.h>

#include <fmt/format.h>

#include "internal/api/settings_attachment.h"
#include "internal/apperror/apperror.h"
#include "internal/dnsrecord/loader/loader.h"
#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/factory/factory.h"
#include "internal/reconcile/desired_state.h"
#include "internal/reconcile/preview.h"
#include "internal/reconcile/storeadapter/storeadapter.h"
#include "internal/repository/ddns_record_store.h"
#include "internal/repository/node_publication_store.h"
#include "internal/repository/public_address_snapshot_store.h"
#include "internal/repository/reconcile_store.h"
#include "internal/repository/source_store.h"
#include "internal/source/tailscale/tailscale.h"
#include "internal/source/wanip/prober.h"
#include "internal/update/update.h"

namespace apibackend {
namespace {

constexpr std::string_view kFreeSubdomainType = "tamrik_free";
constexpr char kTailnet[] = "example.com";

ctx::Context Bg() { return ctx::Context::Background(); }

template <typename T>
errs::Result<std::shared_ptr<T>> Share(errs::Result<T> made, std::string_view what) {
  if (!made) return errs::Fail(errs::Wrap(made.error(), std::string(what)));
  return std::make_shared<T>(std::move(*made));
}

// Refuses what is not loopback; passes the rest to the inner transport.
class LoopbackTransport final : public httpclient::Transport {
 public:
  LoopbackTransport(std::shared_ptr<httpclient::Transport> inner, bool usable)
      : inner_(std::move(inner)), usable_(usable) {}

  errs::Result<httpclient::Response> RoundTrip(const ctx::Context& c,
                                               const httpclient::Request& r) override {
    auto url = httpclient::ParseURL(r.url);
    if (!usable_ || !url || !httpclient::IsLoopbackHost(url->Hostname())) {
      return errs::Fail(errs::Error(std::make_shared<httpclient::TransportError>(
          httpclient::FailureKind::kConnect, r.method, httpclient::RedactURL(r.url),
          "connection refused (only loopback addresses are reached here)", errs::Error(), false)));
    }
    return inner_->RoundTrip(c, r);
  }
  void CloseIdleConnections() override { inner_->CloseIdleConnections(); }

 private:
  std::shared_ptr<httpclient::Transport> inner_;
  bool usable_;
};

}  // namespace

errs::Result<std::shared_ptr<provider::Provider>> StoreBackedFactory::Provider(const ctx::Context& c,
                                                                               std::string_view provider_id) {
  auto row = providers_->Get(c, provider_id);
  if (!row) return errs::Fail(row.error());
  if (free_subdomains_ && row->type == kFreeSubdomainType) return free_subdomains_->Provider(c, provider_id);
  if (!row->enabled) return errs::Fail(apperror::New(apperror::kConflict, "DNS provider is not enabled"));
  return std::shared_ptr<provider::Provider>(Fake(provider_id));
}

std::shared_ptr<fakeprovider::FakeProvider> StoreBackedFactory::Fake(std::string_view provider_id) {
  std::lock_guard lock(mu_);
  auto it = fakes_.find(provider_id);
  if (it == fakes_.end()) {
    it = fakes_.emplace(std::string(provider_id), std::make_shared<fakeprovider::FakeProvider>()).first;
  }
  return it->second;
}

std::shared_ptr<httpclient::Transport> LoopbackOnly(std::shared_ptr<httpclient::Transport> inner,
                                                    httpclient::ProxyConfig proxy) {
  // Loopback targets skip the proxy unless told otherwise; a proxy they
  // would go through must itself be on loopback.
  bool usable = true;
  if (proxy.mode != httpclient::ProxyConfig::Mode::kNone && !proxy.bypass_loopback) {
    auto url = httpclient::ParseURL(proxy.url);
    usable = proxy.mode == httpclient::ProxyConfig::Mode::kURL && url &&
             httpclient::IsLoopbackHost(url->Hostname());
  }
  return std::make_shared<LoopbackTransport>(std::move(inner), usable);
}

errs::Result<std::shared_ptr<httpclient::Transport>> LoopbackOnlyCurl(httpclient::CurlTransportOptions options) {
  httpclient::ProxyConfig proxy = options.proxy;
  auto curl = httpclient::NewCurlTransport(std::move(options));
  if (!curl) return errs::Fail(curl.error());
  return LoopbackOnly(*curl, std::move(proxy));
}

std::shared_ptr<reconcile::Engine> NewEngine(const Core& core, std::shared_ptr<database::DB> db,
                                             std::shared_ptr<reconcile::ProviderFactory> factory) {
  auto desired = reconcile::NewDesiredStateService(
      {reconcile::AsDesiredContributor(core.publications), reconcile::AsDesiredContributor(core.ddns)});
  if (!desired) return nullptr;
  auto zone_adapter = std::make_shared<reconcile::storeadapter::Zones>(*core.zone_store);
  auto managed_adapter = std::make_shared<reconcile::storeadapter::ManagedRecords>(*core.managed_store);
  auto loader = dnsrecord::loader::New(factory, managed_adapter, zone_adapter);
  if (!loader) return nullptr;
  auto preview = reconcile::NewPreviewService(*loader, *desired, zone_adapter);
  auto runs = repository::NewReconcileStore(db);
  if (!runs) return nullptr;
  return reconcile::NewEngine(
      factory, managed_adapter, preview,
      std::make_shared<reconcile::storeadapter::Runs>(*runs),
      zone_adapter, std::make_shared<reconcile::storeadapter::Audit>(core.recorder));
}

errs::Result<Core> NewCore(std::shared_ptr<database::DB> db,
                           std::shared_ptr<reconcile::ProviderFactory> factory) {
  Core core;
  credential::MasterKey key;
  key.fallback_bytes = credential::FallbackKeyFromLabel("api-backend");
  key.bytes = key.fallback_bytes.Clone();
  auto credentials = credential::NewStore(db, key);
  if (!credentials) return errs::Fail(credentials.error());
  core.credentials = *credentials;

  auto provider_store = Share(repository::NewProviderStore(db), "provider store");
  auto zone_store = Share(repository::NewZoneStore(db), "zone store");
  auto node_store = Share(repository::NewNodeStore(db), "node store");
  auto publication_store = Share(repository::NewNodePublicationStore(db), "publication store");
  auto ddns_store = Share(repository::NewDDNSRecordStore(db), "DDNS store");
  auto source_store = Share(repository::NewSourceStore(db), "source store");
  auto snapshot_store = Share(repository::NewPublicAddressSnapshotStore(db), "snapshot store");
  auto managed_store = Share(repository::NewManagedRecordStore(db), "managed record store");
  auto audit_store = Share(audit::NewAuditStore(db), "audit store");
  for (const errs::Error& err :
       {errs::ErrorOf(provider_store), errs::ErrorOf(zone_store), errs::ErrorOf(node_store),
        errs::ErrorOf(publication_store), errs::ErrorOf(ddns_store), errs::ErrorOf(source_store),
        errs::ErrorOf(snapshot_store), errs::ErrorOf(managed_store), errs::ErrorOf(audit_store)}) {
    if (err) return errs::Fail(err);
  }
  core.provider_store = *provider_store;
  core.zone_store = *zone_store;
  core.node_store = *node_store;
  core.managed_store = *managed_store;
  core.audit_store = *audit_store;
  auto recorder = Share(audit::NewRecorder(core.audit_store), "audit recorder");
  if (!recorder) return errs::Fail(recorder.error());
  core.recorder = *recorder;

  auto providers = provider::service::NewManager(factory, core.credentials, core.provider_store);
  if (!providers) return errs::Fail(providers.error());
  core.providers = *providers;
  core.providers->SetZones(std::make_shared<provider::service::StoreZones>(*core.zone_store));
  auto zones = dnszone::service::NewManager(factory, core.zone_store);
  if (!zones) return errs::Fail(zones.error());
  core.zones = *zones;
  auto publications =
      nodepublication::service::NewManager(core.node_store, *publication_store, core.zone_store);
  if (!publications) return errs::Fail(publications.error());
  core.publications = *publications;
  auto ddns = ddns::service::NewManager(*ddns_store, *snapshot_store, *source_store, core.zone_store);
  if (!ddns) return errs::Fail(ddns.error());
  core.ddns = *ddns;
  core.engine = NewEngine(core, db, factory);
  if (!core.engine) return errs::Fail(errs::New("build the engine"));

  api::Services& s = core.services;
  s.database = db;
  s.credentials = core.credentials;
  s.audit = core.recorder;
  s.audit_store = core.audit_store;
  s.engine = core.engine;
  s.providers = core.providers;
  s.zones = core.zones;
  s.publications = core.publications;
  s.ddns = core.ddns;
  s.managed_records = core.managed_store;
  s.nodes = core.node_store;
  return core;
}

errs::Result<std::unique_ptr<Backend>> Backend::Start() {
  std::unique_ptr<Backend> b(new Backend());
  if (auto st = b->Build(); !st) return errs::Fail(st.error());
  return b;
}

Backend::~Backend() {
  handler_.reset();
  sources_.reset();
  settings_.reset();
  hub_.Stop();
  tailscale_api_.Stop();
  wan_.Stop();
  core_ = Core();
  db_.reset();
  if (!dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
}

errs::Status Backend::Build() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorel-api-backend-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return errs::Fail(errs::New("make a temporary folder"));
  dir_ = tmpl;
  auto db = database::Open(Bg(), (dir_ / "quorel.db").string());
  if (!db) return errs::Fail(db.error());
  db_ = *db;
  if (auto st = database::Migrate(Bg(), db_.get()); !st) return st;

  if (auto st = hub_.Start(); !st) return st;
  if (auto st = tailscale_api_.Start(); !st) return st;
  if (auto st = wan_.Start(); !st) return st;
  tailscale_api_.Handle(
      "GET", fmt::format("/api/v2/tailnet/{}/devices", kTailnet),
      fakehttp::Reply::JSON(200, R"({"devices":[{"id":"dev-1","name":"laptop.example.ts.net",)"
                                 R"("addresses":["100.64.0.1"],"connectedToControl":true,)"
                                 R"("lastSeen":"2026-02-03T04:05:06Z","tags":[]}]})"));
  tailscale_api_.Handle("POST", "/api/v2/oauth/token",
                        fakehttp::Reply::JSON(200, R"({"access_token":"tok-1","expires_in":3600})"));
  wan_.Handle("GET", "/ip4", fakehttp::Reply::Text(200, "203.0.113.7"));
  wan_.Handle("GET", "/ip6", fakehttp::Reply::Text(200, "2001:db8::7"));

  auto curl = LoopbackOnlyCurl({});
  if (!curl) return errs::Fail(curl.error());
  auto client = std::make_shared<httpclient::Client>(*curl, std::chrono::seconds(20));

  auto provider_store = repository::NewProviderStore(db_);
  if (!provider_store) return errs::Fail(provider_store.error());
  factory_ = std::make_shared<StoreBackedFactory>(
      std::make_shared<const repository::ProviderStore>(*provider_store));
  auto core = NewCore(db_, factory_);
  if (!core) return errs::Fail(core.error());
  core_ = std::move(*core);
  // The free-subdomain adapters are real and talk to the fake hub.
  auto real = provider::factory::New(core_.credentials, core_.provider_store, client);
  if (!real) return errs::Fail(real.error());
  factory_->SetFreeSubdomains(*real);

  settings::ManagerOptions settings_options;
  std::vector<uint8_t> box_key(32, 7);
  auto box = settings::NewAesGcmSecretBox(box_key);
  if (!box) return errs::Fail(box.error());
  settings_options.secrets = *box;
  settings_options.environment = env_;
  settings_options.transport_factory = LoopbackOnlyCurl;
  settings_options.proxy_test_default_target = hub_.URL();
  auto settings_manager =
      settings::NewManager(Bg(), db_, std::chrono::seconds(300), logging::Logger(), settings_options);
  if (!settings_manager) return errs::Fail(settings_manager.error());
  settings_ = *settings_manager;

  auto source_store = repository::NewSourceStore(db_);
  auto snapshots = repository::NewPublicAddressSnapshotStore(db_);
  if (!source_store || !snapshots) return errs::Fail(errs::New("make the source stores"));
  auto sources = source::NewManager(std::make_shared<repository::SourceStore>(*source_store), core_.credentials,
                                    source::NewNodeInventory(core_.node_store),
                                    std::make_shared<repository::PublicAddressSnapshotStore>(*snapshots), client);
  if (!sources) return errs::Fail(sources.error());
  sources_ = *sources;
  source::wanip::ProberOptions prober;
  prober.builtin_ipv4 = std::vector<std::string>{wan_.URL() + "/ip4"};
  prober.builtin_ipv6 = std::vector<std::string>{wan_.URL() + "/ip6"};
  sources_->SetWanIPProberOptions(prober);
  std::weak_ptr<settings::Manager> weak_settings = settings_;
  sources_->SetWanIPClientProvider([weak_settings]() -> std::optional<httpclient::Client> {
    if (auto manager = weak_settings.lock()) return manager->WanIPClient();
    return std::nullopt;
  });
  std::string tailscale_url = tailscale_api_.URL();
  std::weak_ptr<source::Manager> weak_sources = sources_;
  sources_->SetTailscaleConfigAdapterFactory([tailscale_url, client, weak_sources](source::tailscale::Config config) {
    config.base_url = tailscale_url;
    // No local client is ever run.
    config.command_func = [](const ctx::Context&, const std::string&,
                             const std::vector<std::string>&) -> errs::Result<std::string> {
      return errs::Fail(errs::New("the local Tailscale client is not installed"));
    };
    source::tailscale::Options options;
    if (auto manager = weak_sources.lock()) options.token_cache = manager->token_cache();
    options.sleep = [](const ctx::Context& c, ctx::Duration) { return c.Err(); };
    options.environment = std::make_shared<env::MapEnv>();
    return source::tailscale::NewWithConfig(client, std::move(config), std::move(options));
  });

  // Update checks are off: the check route answers without the network.
  auto checker = update::Checker::New("v0.1.0", update::Config{}, nullptr, logging::Logger());
  if (!checker) return errs::Fail(checker.error());

  api::Services services = core_.services;
  services.updates = *checker;
  services.source_manager = sources_;
  services.sources = std::make_shared<source::SchedulerSources>(sources_);
  services.wan_prober_options = std::make_shared<source::wanip::ProberOptions>(prober);
  services.gate = [](httpserver::Request&) { return std::optional<httpserver::Response>(); };
  env_->Set("QUOREL_HUB_URL", hub_.URL());
  handler_ = api::Handler::New(std::move(services));
  api::AttachSettings(*handler_, settings_, env_);
  return {};
}

httpserver::Request NewRequest(std::string method, std::string target, std::string body) {
  httpserver::Request r;
  r.method = std::move(method);
  r.target = target;
  size_t q = target.find('?');
  r.path = target.substr(0, q);
  if (q != std::string::npos) r.raw_query = target.substr(q + 1);
  r.body = std::move(body);
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

httpserver::Response Backend::Serve(std::string method, std::string target, std::string body) {
  httpserver::Request r = NewRequest(std::move(method), std::move(target), std::move(body));
  return handler_->Serve(r);
}

errs::Result<std::vector<WriteRoute>> Backend::WriteRoutes() {
  auto made = [&](std::string path, const nlohmann::json& body) -> errs::Result<nlohmann::json> {
    auto w = Serve("POST", path, body.dump());
    if (w.status != 201) return errs::Fail(errs::Newf("POST {}: {} {}", path, w.status, w.body));
    auto j = jsonx::Parse(w.body);
    if (!j) return errs::Fail(j.error());
    return std::move(*j);
  };
  auto provider = made("/api/v1/providers", {{"name", "cf"}, {"type", "cloudflare"}, {"api_token", "t"},
                                             {"enabled", true}});
  if (!provider) return errs::Fail(provider.error());
  std::string provider_id = (*provider)["id"];
  auto zone = made("/api/v1/zones", {{"provider_id", provider_id}, {"name", "example.test"}, {"enabled", true}});
  if (!zone) return errs::Fail(zone.error());
  std::string zone_id = (*zone)["id"];
  auto wan = made("/api/v1/sources",
                  {{"type", "wan-ip"}, {"name", "wan"},
                   {"config", {{"ipv4", {{"enabled", true}}}, {"ipv6", {{"enabled", true}}}}}, {"enabled", true}});
  if (!wan) return errs::Fail(wan.error());
  std::string wan_id = (*wan)["id"];
  // An enabled network is synchronised when made: its device is a node.
  auto tailnet = made("/api/v1/sources", {{"type", "tailscale"}, {"name", "ts"}, {"auth_mode", "api_key"},
                                          {"api_key", "k"}, {"tailnet", kTailnet}, {"enabled", true}});
  if (!tailnet) return errs::Fail(tailnet.error());
  std::string tailnet_id = (*tailnet)["id"];
  repository::NodeQuery query;
  query.limit = 1;
  auto nodes = core_.node_store->List(Bg(), query);
  if (!nodes || nodes->nodes.empty()) return errs::Fail(errs::New("the Tailscale network gave no device"));
  auto publication = made("/api/v1/dns/records/nodes", {{"node_id", nodes->nodes[0].id}, {"zone_id", zone_id},
                                                        {"mode", "automatic"}, {"record_type", "A"},
                                                        {"enabled", true}});
  if (!publication) return errs::Fail(publication.error());
  auto ddns = made("/api/v1/dns/records/ddns", {{"source_id", wan_id}, {"zone_id", zone_id},
                                                {"record_name", "pc"}, {"record_type", "A"}, {"enabled", true}});
  if (!ddns) return errs::Fail(ddns.error());
  std::string ddns_id = (*ddns)["id"];
  auto claimed = made("/api/v1/hub/claim", {{"prefix", "backend"}});
  if (!claimed) return errs::Fail(claimed.error());
  std::string free_provider = (*claimed)["provider"]["id"];
  std::string free_zone = (*claimed)["provider"]["created_zone"]["id"];
  std::string publication_id = (*publication)["id"];

  return std::vector<WriteRoute>{
      {"POST", "/api/v1/auth/login"},
      {"POST", "/api/v1/auth/logout", false},
      {"PUT", "/api/v1/settings/web-access"},
      {"POST", "/api/v1/sources"},
      {"PATCH", "/api/v1/sources/" + wan_id},
      {"PATCH", "/api/v1/sources/" + tailnet_id},
      {"POST", "/api/v1/sources/" + wan_id + "/sync", false},
      {"POST", "/api/v1/providers"},
      {"PATCH", "/api/v1/providers/" + provider_id},
      {"PATCH", "/api/v1/providers/" + free_provider},
      {"POST", "/api/v1/providers/" + provider_id + "/test", false},
      {"POST", "/api/v1/zones"},
      {"PATCH", "/api/v1/zones/" + zone_id},
      {"POST", "/api/v1/zones/" + zone_id + "/managed-records/missing/force-delete"},
      {"POST", "/api/v1/dns/records/nodes"},
      {"PATCH", "/api/v1/dns/records/nodes/" + publication_id},
      {"POST", "/api/v1/dns/records/ddns"},
      {"PATCH", "/api/v1/dns/records/ddns/" + ddns_id},
      {"POST", "/api/v1/dns/records/ddns/" + ddns_id + "/update", false},
      {"POST", "/api/v1/reconcile/preview", false},
      {"POST", "/api/v1/reconcile/apply"},
      {"POST", "/api/v1/updates/check", false},
      {"PATCH", "/api/v1/settings"},
      {"POST", "/api/v1/settings/test-proxy"},
      {"POST", "/api/v1/settings/probe-wan-ip"},
      {"PUT", "/api/v1/system/startup", false},
      {"POST", "/api/v1/hub/claim"},
      {"POST", "/api/v1/hub/import"},
      {"POST", "/api/v1/zones/" + free_zone + "/managed-records/missing/force-delete"},
  };
}

}  // namespace apibackend
