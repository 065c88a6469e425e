#include "cmd/tamrik/backend.h"

#include "cmd/tamrik/version.h"

#include "internal/audit/audit.h"
#include "internal/credential/credential.h"
#include "internal/database/database.h"

namespace tamrik {

struct RuntimeBackend::State {
  std::shared_ptr<database::DB> db;
  std::shared_ptr<credential::Store> credentials;
  bool stopped = false;
};

RuntimeBackend::~RuntimeBackend() { (void)Stop(); }

errs::Status RuntimeBackend::Stop() {
  if (!state || state->stopped) return {};
  state->stopped = true;
  if (auto st = state->db->Close(); !st) return errs::Fail(errs::Wrap(st.error(), "close database"));
  return {};
}

errs::Result<std::unique_ptr<RuntimeBackend>> StartRuntimeBackend(const ctx::Context& c,
                                                                  const env::Env& env,
                                                                  logging::Logger logger,
                                                                  logging::Logger access_logger,
                                                                  config::Config cfg) {
  auto backend = std::make_unique<RuntimeBackend>();
  backend->state = std::make_unique<RuntimeBackend::State>();
  auto& st = *backend->state;

  auto db = database::Open(c, cfg.database.path);
  if (!db) return errs::Fail(db.error());
  st.db = *db;
  // From here on a failure closes the database again.
  auto fail = [&](errs::Error err) {
    (void)st.db->Close();
    st.stopped = true;
    return errs::Fail(std::move(err));
  };
  if (auto m = database::Migrate(c, st.db.get()); !m) return fail(m.error());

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

  // Step 25: audit store and recorder (actor "local-admin").
  auto audit_store = audit::NewAuditStore(st.db);
  if (!audit_store) return fail(errs::Wrap(audit_store.error(), "create audit store"));
  auto shared_audit_store = std::make_shared<audit::AuditStore>(*audit_store);
  auto recorder = audit::NewRecorder(shared_audit_store);
  if (!recorder) return fail(errs::Wrap(recorder.error(), "create audit recorder"));

  api::Services services;
  services.audit_store = shared_audit_store;
  services.audit = std::make_shared<audit::Recorder>(*recorder);
  services.logger = logger;
  services.access_logger = access_logger;
  services.database = st.db;
  services.version = std::string(kVersion);
  services.credentials = st.credentials;
  backend->api_handler = api::Handler::New(std::move(services));
  backend->http_handler = backend->api_handler->AsHandler();
  // Header read 5 s, whole request 15 s, write 15 s, idle 60 s, headers 1 MiB.
  backend->server_options = httpserver::Options{};
  return backend;
}

}  // namespace tamrik
