// A whole API backend for tests and fuzzing, without a test framework: a
// migrated database in a temporary folder with the real stores, management
// services and engine; fake DNS adapters for every provider type but free
// subdomains, whose real adapter talks to the fake hub; a source manager
// whose Tailscale adapters reach a loopback fake of the Tailscale API (and
// a fake local client); loopback public-address endpoints; the runtime
// settings attached with the fake hub as the hub. Every outbound client
// reaches nothing but loopback addresses, whatever a request names.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/audit/audit.h"
#include "internal/credential/credential.h"
#include "internal/database/database.h"
#include "internal/ddns/service/service.h"
#include "internal/dnszone/service/service.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/httpclient.h"
#include "internal/nodepublication/service/service.h"
#include "internal/provider/service/service.h"
#include "internal/reconcile/engine.h"
#include "internal/repository/managed_record_store.h"
#include "internal/repository/node_store.h"
#include "internal/repository/provider_store.h"
#include "internal/repository/zone_store.h"
#include "internal/settings/settings.h"
#include "internal/source/source.h"
#include "internal/testing/fakehttp/fakehttp.h"
#include "internal/testing/fakehub/fakehub.h"
#include "internal/testing/fakeprovider/fakeprovider.h"

namespace apibackend {

// One fake adapter per provider ID, made on first use; a disabled or
// missing provider is refused as the real factory refuses it. Once
// SetFreeSubdomains was called, providers of type "tamrik_free" get their
// adapter from that factory instead.
class StoreBackedFactory final : public reconcile::ProviderFactory {
 public:
  explicit StoreBackedFactory(std::shared_ptr<const repository::ProviderStore> providers)
      : providers_(std::move(providers)) {}

  errs::Result<std::shared_ptr<provider::Provider>> Provider(const ctx::Context& c,
                                                             std::string_view provider_id) override;
  std::shared_ptr<fakeprovider::FakeProvider> Fake(std::string_view provider_id);
  // Call before the factory is used.
  void SetFreeSubdomains(std::shared_ptr<reconcile::ProviderFactory> factory) {
    free_subdomains_ = std::move(factory);
  }

 private:
  std::shared_ptr<const repository::ProviderStore> providers_;
  std::shared_ptr<reconcile::ProviderFactory> free_subdomains_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<fakeprovider::FakeProvider>, std::less<>> fakes_;
};

// A transport that sends only to loopback hosts, through no proxy or a
// loopback one; any other request fails as a refused connection.
std::shared_ptr<httpclient::Transport> LoopbackOnly(std::shared_ptr<httpclient::Transport> inner,
                                                    httpclient::ProxyConfig proxy = {});
// A libcurl transport behind LoopbackOnly (a settings transport factory).
errs::Result<std::shared_ptr<httpclient::Transport>> LoopbackOnlyCurl(httpclient::CurlTransportOptions options);

// The stores, the management services and the engine over one database,
// with every adapter from one factory; services holds them for the API.
struct Core {
  std::shared_ptr<credential::Store> credentials;
  std::shared_ptr<const repository::ProviderStore> provider_store;
  std::shared_ptr<const repository::ZoneStore> zone_store;
  std::shared_ptr<repository::NodeStore> node_store;
  std::shared_ptr<repository::ManagedRecordStore> managed_store;
  std::shared_ptr<audit::AuditStore> audit_store;
  std::shared_ptr<audit::Recorder> recorder;
  std::shared_ptr<provider::service::Manager> providers;
  std::shared_ptr<dnszone::service::Manager> zones;
  std::shared_ptr<nodepublication::service::Manager> publications;
  std::shared_ptr<ddns::service::Manager> ddns;
  std::shared_ptr<reconcile::Engine> engine;
  api::Services services;
};

errs::Result<Core> NewCore(std::shared_ptr<database::DB> db,
                           std::shared_ptr<reconcile::ProviderFactory> factory);
// The engine alone over core's stores, with adapters from factory.
std::shared_ptr<reconcile::Engine> NewEngine(const Core& core, std::shared_ptr<database::DB> db,
                                             std::shared_ptr<reconcile::ProviderFactory> factory);

// One write route of the API, with the IDs of rows that exist.
struct WriteRoute {
  std::string method;
  std::string path;
  // The route reads a JSON body; the others answer as they do without one.
  bool reads_body = true;
};

// A request as a client sends it: the target split into path and query,
// Content-Type JSON when a body is given.
httpserver::Request NewRequest(std::string method, std::string target, std::string body = "");

// The whole backend. Start it, serve requests, let it go.
class Backend {
 public:
  static errs::Result<std::unique_ptr<Backend>> Start();
  ~Backend();
  Backend(const Backend&) = delete;
  Backend& operator=(const Backend&) = delete;

  // Serves one request in-process (the web security gate passes it; the
  // Content-Type is JSON when a body is given).
  httpserver::Response Serve(std::string method, std::string target, std::string body = "");

  // Makes one row of every kind the write routes act on (a provider with
  // a zone, a WAN source, a Tailscale network with its device, a node
  // publication, a DDNS record and a free subdomain) and gives every POST,
  // PATCH and PUT route, always in the same order, with their IDs.
  errs::Result<std::vector<WriteRoute>> WriteRoutes();

  api::Handler& handler() { return *handler_; }
  fakehub::Hub& hub() { return hub_; }
  const Core& core() const { return core_; }
  StoreBackedFactory& fakes() { return *factory_; }
  const std::shared_ptr<database::DB>& db() const { return db_; }

 private:
  Backend() = default;
  errs::Status Build();

  std::filesystem::path dir_;
  std::shared_ptr<database::DB> db_;
  fakehub::Hub hub_;
  fakehttp::Server tailscale_api_;
  fakehttp::Server wan_;
  std::shared_ptr<StoreBackedFactory> factory_;
  Core core_;
  std::shared_ptr<source::Manager> sources_;
  std::shared_ptr<settings::Manager> settings_;
  std::shared_ptr<env::MapEnv> env_ = std::make_shared<env::MapEnv>();
  std::shared_ptr<api::Handler> handler_;
};

}  // namespace apibackend
