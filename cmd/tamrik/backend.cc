#include "cmd/tamrik/backend.h"

#include <thread>

#include "cmd/tamrik/version.h"
#include "internal/api/heartbeat.h"
#include "internal/api/hub.h"
#include "internal/text/text.h"
#include "internal/update/update.h"
#include "internal/api/serving.h"
#include "internal/api/settings_attachment.h"
#include "internal/api/webaccess.h"
#include "internal/webui/webui.h"
#include "internal/cli/client.h"
#include "internal/cli/credentials.h"
#include "internal/audit/audit.h"
#include "internal/credential/credential.h"
#include "internal/database/database.h"
#include "internal/ddns/service/service.h"
#include "internal/dnsrecord/loader/loader.h"
#include "internal/nodepublication/service/service.h"
#include "internal/dnszone/service/service.h"
#include "internal/provider/factory/factory.h"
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
#include "internal/repository/zone_store.h"
#include "internal/scheduler/scheduler.h"
#include "internal/settings/settings.h"
#include "internal/source/source.h"
#include "internal/source/sync.h"
#include "internal/source/tailscale/tailscale.h"

namespace tamrik {
namespace detail_backend {

// A background task with its own cancellation and a joined thread.
class Task {
 public:
  Task(const ctx::Context& parent, std::function<void(const ctx::Context&)> body) {
    auto [c, cancel] = ctx::WithCancel(parent);
    cancel_ = cancel;
    thread_ = std::thread([c = c, body = std::move(body)] { body(c); });
  }
  ~Task() { Stop(); }
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

 private:
  ctx::CancelFunc cancel_;
  std::thread thread_;
};

// The engine as the scheduler's reconciler.
class SchedulerReconciler final : public scheduler::SourceAwareReconciler {
 public:
  explicit SchedulerReconciler(std::shared_ptr<reconcile::Engine> engine)
      : engine_(std::move(engine)) {}
  scheduler::RunOutcome RunAfterSourceSync(const ctx::Context& c,
                                           const std::vector<std::string>& ids) override {
    reconcile::Outcome out = engine_->RunAfterSourceSync(c, ids);
    return scheduler::RunOutcome{out.result.id, out.result.status, out.err};
  }

 private:
  std::shared_ptr<reconcile::Engine> engine_;
};

template <typename T>
std::shared_ptr<T> Share(T value) {
  return std::make_shared<T>(std::move(value));
}

}  // namespace detail_backend

struct RuntimeBackend::State {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<credential::Store> credentials;
  std::shared_ptr<settings::Manager> settings;
  std::shared_ptr<source::Manager> sources;
  std::shared_ptr<provider::service::Manager> providers;
  std::shared_ptr<dnszone::service::Manager> zones;
  std::shared_ptr<nodepublication::service::Manager> publications;
  std::shared_ptr<ddns::service::Manager> ddns;
  std::shared_ptr<reconcile::Engine> engine;
  std::shared_ptr<scheduler::Scheduler> scheduler;
  std::unique_ptr<detail_backend::Task> scheduler_task;
  std::unique_ptr<detail_backend::Task> update_task;
  std::unique_ptr<detail_backend::Task> heartbeat_task;
  std::shared_ptr<api::Handler> api;
  std::string database_path;
  bool stopped = false;
};

RuntimeBackend::~RuntimeBackend() { (void)Stop(); }

errs::Status RuntimeBackend::Stop() {
  if (!state || state->stopped) return {};
  state->stopped = true;
  if (!state->db) return {};
  // Drain before closing: the remote listener stops, background tasks end
  // and are joined, then the database goes away.
  if (state->api) api::StopRemoteWebServer(state->api);
  if (state->scheduler_task) state->scheduler_task->Stop();
  if (state->update_task) state->update_task->Stop();
  // The heartbeat loop, then every heartbeat it or a route started.
  if (state->heartbeat_task) state->heartbeat_task->Stop();
  if (state->api) api::StopHubHeartbeats(*state->api);
  // Source synchronisations run on the source manager's own threads.
  if (state->sources) state->sources->Stop();
  if (auto st = state->db->Close(); !st) return errs::Fail(errs::Wrap(st.error(), "close database"));
  return {};
}

void RuntimeBackend::PublishRuntimeCredentials(std::string_view bound_address) {
  if (!state || state->stopped || !api_handler) return;
  std::string token = api::LocalCLIToken(api_handler);
  cli::SaveRuntimeCredentials(state->database_path, bound_address, token,
                              timeutil::SystemClock().Now());
  cli::WipeSecret(token);
}

errs::Result<std::unique_ptr<RuntimeBackend>> StartRuntimeBackend(const ctx::Context& c,
                                                                  const env::Env& env,
                                                                  logging::Logger logger,
                                                                  logging::Logger access_logger,
                                                                  config::Config cfg,
                                                                  const BackendOptions& options) {
  using detail_backend::Share;
  auto backend = std::make_unique<RuntimeBackend>();
  backend->state = std::make_unique<RuntimeBackend::State>();
  auto& st = *backend->state;
  st.database_path = cfg.database.path;
  // Nothing to stop until the composition is complete: a step that fails
  // closes what was opened before it, and the backend is dropped.
  st.stopped = true;

  // 1-2. Database.
  auto db = database::Open(c, cfg.database.path);
  if (!db) return errs::Fail(db.error());
  st.db = *db;
  // From here on a failure closes the database again.
  auto fail = [&](errs::Error err) {
    (void)st.db->Close();
    return errs::Fail(std::move(err));
  };
  if (auto m = database::Migrate(c, st.db.get()); !m) return fail(m.error());

  // 4-7. Master key and credential store (the key also seals the stored
  // proxy password, so it is loaded before the settings manager).
  credential::KeyLabelOptions label;
  label.configured_label = cfg.security.encryption_key_label;
  auto key = credential::LoadMasterKey(cfg.database.path, &env, label);
  if (!key) return fail(errs::Wrap(key.error(), "load credential master key"));
  auto store = credential::NewStore(st.db, *key);
  if (!store) return fail(errs::Wrap(store.error(), "create credential store"));
  st.credentials = *store;
  if (auto v = st.credentials->ValidateStoredCredentials(c); !v) {
    return fail(errs::Wrap(v.error(), "validate credential master key"));
  }

  // 3. Runtime settings and the shared outbound client.
  settings::ManagerOptions settings_options;
  if (auto box = settings::NewAesGcmSecretBox(key->bytes.bytes())) settings_options.secrets = *box;
  auto settings_manager =
      settings::NewManager(c, st.db, cfg.scheduler.interval, logger, settings_options);
  if (!settings_manager) {
    return fail(errs::Wrap(settings_manager.error(), "create runtime settings manager"));
  }
  st.settings = *settings_manager;
  auto outbound = std::make_shared<httpclient::Client>(st.settings->OutboundClient());
  std::shared_ptr<settings::Manager> settings_ref = st.settings;
  auto request_timeout = [settings_ref]() -> timeutil::Duration {
    return std::chrono::seconds(settings_ref->Get().request_timeout_seconds);
  };

  // 8. Node, source and public-address stores.
  auto nodes = repository::NewNodeStore(st.db);
  if (!nodes) return fail(errs::Wrap(nodes.error(), "create node store"));
  auto sources = repository::NewSourceStore(st.db);
  if (!sources) return fail(errs::Wrap(sources.error(), "create source store"));
  auto snapshots = repository::NewPublicAddressSnapshotStore(st.db);
  if (!snapshots) return fail(errs::Wrap(snapshots.error(), "create public address snapshot store"));

  // 9-10. Source manager (public-address probes use the settings' current
  // client) and the upgrade of legacy WAN-source configurations.
  auto source_manager = source::NewManager(Share(*sources), st.credentials,
                                           source::NewNodeInventory(Share(*nodes)),
                                           Share(*snapshots), outbound);
  if (!source_manager) return fail(errs::Wrap(source_manager.error(), "create source manager"));
  st.sources = *source_manager;
  st.sources->SetLogger(logger);
  st.sources->SetWanIPClientProvider([settings_ref] {
    return std::optional<httpclient::Client>(settings_ref->WanIPClient());
  });
  (void)st.sources->MigrateWanIPConfigs(c);
  if (options.wan_prober) st.sources->SetWanIPProberOptions(*options.wan_prober);
  if (!options.tailscale_api_url.empty()) {
    std::weak_ptr<source::Manager> weak_sources = st.sources;
    std::string api_url = options.tailscale_api_url;
    st.sources->SetTailscaleConfigAdapterFactory(
        [weak_sources, api_url](source::tailscale::Config config) {
          config.base_url = api_url;
          source::tailscale::Options adapter_options;
          if (auto m = weak_sources.lock()) adapter_options.token_cache = m->token_cache();
          return source::tailscale::NewWithConfig(nullptr, std::move(config),
                                                  std::move(adapter_options));
        });
  }

  // 11-12. Provider store and adapter factory.
  auto providers = repository::NewProviderStore(st.db);
  if (!providers) return fail(errs::Wrap(providers.error(), "create provider store"));
  auto shared_providers = Share(*providers);
  provider::factory::Options factory_options;
  factory_options.base_urls = options.provider_base_urls;
  auto factory =
      provider::factory::New(st.credentials, shared_providers, outbound, factory_options);
  if (!factory) return fail(errs::Wrap(factory.error(), "create provider factory"));
  (*factory)->SetLogger(logger);

  // 13-14. Provider manager; legacy credentials move to the envelope.
  auto provider_manager =
      provider::service::NewManager(*factory, st.credentials, shared_providers);
  if (!provider_manager) {
    return fail(errs::Wrap(provider_manager.error(), "create provider manager"));
  }
  (*provider_manager)->SetLogger(logger);
  if (auto m = (*provider_manager)->MigrateCredentials(c); !m) {
    return fail(errs::Wrap(m.error(), "migrate provider credentials"));
  }

  // 15-16. Zone store (also the provider manager's zone lister and
  // creator) and zone manager.
  auto zones = repository::NewZoneStore(st.db);
  if (!zones) return fail(errs::Wrap(zones.error(), "create zone store"));
  auto shared_zones = Share(*zones);
  (*provider_manager)->SetZones(std::make_shared<provider::service::StoreZones>(*zones));
  auto zone_manager = dnszone::service::NewManager(*factory, shared_zones);
  if (!zone_manager) return fail(errs::Wrap(zone_manager.error(), "create zone manager"));
  (*zone_manager)->SetLogger(logger);

  // 17-18. Node publications.
  auto publications = repository::NewNodePublicationStore(st.db);
  if (!publications) return fail(errs::Wrap(publications.error(), "create node publication store"));
  auto publication_manager =
      nodepublication::service::NewManager(Share(*nodes), Share(*publications), shared_zones);
  if (!publication_manager) {
    return fail(errs::Wrap(publication_manager.error(), "create node publication manager"));
  }
  (*publication_manager)->SetSafeDeleteGrace(cfg.safe_delete.grace_period);

  // 19-20. Managed records and DDNS records.
  auto managed = repository::NewManagedRecordStore(st.db);
  if (!managed) return fail(errs::Wrap(managed.error(), "create managed record store"));
  auto ddns_records = repository::NewDDNSRecordStore(st.db);
  if (!ddns_records) return fail(errs::Wrap(ddns_records.error(), "create DDNS record store"));
  auto ddns_manager = ddns::service::NewManager(Share(*ddns_records), Share(*snapshots),
                                                Share(*sources), shared_zones);
  if (!ddns_manager) return fail(errs::Wrap(ddns_manager.error(), "create DDNS manager"));
  (*ddns_manager)->SetAdoptionDependencies(*factory, Share(*managed));
  (*ddns_manager)->SetSafeDeleteGrace(cfg.safe_delete.grace_period);

  // 21. Desired state: node publications first, then DDNS records.
  auto desired = reconcile::NewDesiredStateService(
      {reconcile::AsDesiredContributor(*publication_manager),
       reconcile::AsDesiredContributor(*ddns_manager)});
  if (!desired) return fail(errs::Wrap(desired.error(), "create desired state service"));

  // 22. Actual state loader.
  auto zone_adapter = std::make_shared<reconcile::storeadapter::Zones>(*zones);
  auto managed_adapter = std::make_shared<reconcile::storeadapter::ManagedRecords>(*managed);
  auto loader = dnsrecord::loader::New(*factory, managed_adapter, zone_adapter);
  if (!loader) return fail(errs::Wrap(loader.error(), "create actual state loader"));
  (*loader)->SetRequestTimeout(request_timeout);

  // 23-24. Run store and preview service.
  auto runs = repository::NewReconcileStore(st.db);
  if (!runs) return fail(errs::Wrap(runs.error(), "create reconcile run store"));
  auto preview = reconcile::NewPreviewService(*loader, *desired, zone_adapter);

  // 25. Audit store and recorder (actor "local-admin").
  auto audit_store = audit::NewAuditStore(st.db);
  if (!audit_store) return fail(errs::Wrap(audit_store.error(), "create audit store"));
  auto shared_audit_store = Share(*audit_store);
  auto recorder = audit::NewRecorder(shared_audit_store);
  if (!recorder) return fail(errs::Wrap(recorder.error(), "create audit recorder"));
  auto shared_recorder = Share(*recorder);

  // 26. The engine.
  st.engine = reconcile::NewEngine(
      *factory, managed_adapter, preview,
      std::make_shared<reconcile::storeadapter::Runs>(*runs), zone_adapter,
      std::make_shared<reconcile::storeadapter::Audit>(shared_recorder));
  st.engine->SetLogger(logger);
  st.engine->SetRequestTimeout(request_timeout);
  // Applies that outlive their clients still end when the backend stops.
  st.engine->SetLifetime(c);

  st.providers = *provider_manager;
  st.zones = *zone_manager;
  st.publications = *publication_manager;
  st.ddns = *ddns_manager;

  // 27-28. Scheduler with the stored sync interval; later changes reach it
  // through the interval hook.
  auto sources_view = std::make_shared<source::SchedulerSources>(st.sources);
  auto sched = scheduler::Scheduler::New(
      sources_view, std::make_shared<detail_backend::SchedulerReconciler>(st.engine),
      std::chrono::seconds(st.settings->Get().sync_interval_seconds),
      static_cast<int>(cfg.scheduler.concurrency), logger);
  if (!sched) return fail(errs::Wrap(sched.error(), "create reconcile scheduler"));
  st.scheduler = std::move(*sched);
  std::weak_ptr<scheduler::Scheduler> weak_scheduler = st.scheduler;
  st.settings->SetOnIntervalChange([weak_scheduler](timeutil::Duration d) {
    if (auto s = weak_scheduler.lock()) s->SetInterval(d);
  });

  // 29-30. Update feed and checker. An empty or built-in feed becomes the
  // manifest of the effective hub when that is an https address; the
  // choice holds until the next start.
  update::Config update_config{cfg.updates.enabled, cfg.updates.channel, cfg.updates.feed_url,
                               cfg.updates.interval, cfg.updates.startup_delay};
  if (std::string_view feed = text::TrimSpace(update_config.feed_url);
      feed.empty() || feed == config::kDefaultUpdateFeedURL || feed == config::kRetiredUpdateFeedURL) {
    std::string hub_feed = api::ResolveHubUpdateFeedURL(st.settings->Get().hub_endpoint, &env);
    if (!hub_feed.empty()) update_config.feed_url = std::move(hub_feed);
  }
  auto checker = update::Checker::New(kVersion, update_config, outbound->transport(), logger);
  if (!checker) return fail(errs::Wrap(checker.error(), "create update checker"));

  // 31. The API.
  api::Services services;
  services.logger = logger;
  services.access_logger = access_logger;
  services.database = st.db;
  services.version = std::string(kVersion);
  services.credentials = st.credentials;
  services.engine = st.engine;
  services.updates = *checker;
  services.sources = sources_view;
  services.audit_store = shared_audit_store;
  services.audit = shared_recorder;
  services.providers = st.providers;
  services.zones = st.zones;
  services.publications = st.publications;
  services.ddns = st.ddns;
  services.managed_records = Share(*managed);
  services.nodes = Share(*nodes);
  services.source_manager = st.sources;
  services.wan_prober_options = options.wan_prober;
  std::weak_ptr<scheduler::Scheduler> next_from = st.scheduler;
  services.next_dns_sync_at = [next_from]() -> std::optional<timeutil::Time> {
    if (auto s = next_from.lock()) return s->NextScheduledAt();
    return std::nullopt;
  };
  services.hub = std::make_shared<api::HubState>(std::string(config::kDefaultHubURL));
  // The routes read the runtime settings and the environment (hub address,
  // headless switch) through the attachment, filled before the handler
  // exists so no route or background task builds a manager of its own;
  // env outlives the backend.
  services.runtime_settings = std::make_shared<api::SettingsAttachment>();
  services.runtime_settings->Attach(
      st.settings, std::shared_ptr<const env::Env>(std::shared_ptr<const env::Env>(), &env));
  backend->api_handler = api::Handler::New(std::move(services));
  // The console file handler in front of the API: API and health paths
  // pass through, every other path is a console file.
  auto console = webui::New(backend->api_handler->AsHandler());
  if (!console) return fail(console.error());
  backend->http_handler = std::move(*console);

  // 33. Remote web access: started at once when enabled and a password is
  // stored; a failure is logged there and does not stop the start. The
  // builder holds the handler without owning it.
  std::weak_ptr<api::Handler> weak_api = backend->api_handler;
  api::ConfigureRemoteWebServer(backend->api_handler, cfg.server.listen, [weak_api] {
    httpserver::Handler h = [weak_api](httpserver::Request& r) {
      if (auto api_handler = weak_api.lock()) return api_handler->Serve(r);
      return httpserver::Response{503, {}, ""};
    };
    auto remote_console = webui::New(h);
    return remote_console ? std::move(*remote_console) : h;
  });
  st.api = backend->api_handler;
  // Header read 5 s, whole request 15 s, write 15 s, idle 60 s, headers 1 MiB.
  // Cheap routes answered inline, refused requests answered in the API's
  // form.
  backend->server_options = api::ServingOptions(backend->api_handler);

  // 36. Background tasks; from here on the stop function owns the database.
  st.stopped = false;
  std::shared_ptr<scheduler::Scheduler> sched_ref = st.scheduler;
  st.scheduler_task = std::make_unique<detail_backend::Task>(
      c, [sched_ref](const ctx::Context& task_ctx) { sched_ref->Start(task_ctx); });
  std::shared_ptr<update::Checker> checker_ref = *checker;
  st.update_task = std::make_unique<detail_backend::Task>(
      c, [checker_ref](const ctx::Context& task_ctx) { checker_ref->Start(task_ctx); });
  std::shared_ptr<api::Handler> heartbeat_api = backend->api_handler;
  st.heartbeat_task = std::make_unique<detail_backend::Task>(
      c, [heartbeat_api](const ctx::Context& task_ctx) {
        api::StartHubHeartbeatLoop(task_ctx, *heartbeat_api);
      });
  return backend;
}

}  // namespace tamrik
