// Composition of the backend: every store, service and the API, built from
// the start-up configuration, with a stop function.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/httpserver/httpserver.h"
#include "internal/logging/logging.h"
#include "internal/source/wanip/prober.h"

namespace tamrik {

class RuntimeBackend {
 public:
  ~RuntimeBackend();
  std::shared_ptr<api::Handler> api_handler;
  // The handler of the main listener.
  httpserver::Handler http_handler;
  httpserver::Options server_options;
  // Stops the background tasks and closes the database; a second call does
  // nothing.
  errs::Status Stop();
  // Writes the runtime credentials file ("cli.json" beside the database)
  // with the command-line token for the bound address. Called at every
  // start once the listener is bound, so the file names this instance;
  // never fails. Stop leaves the file in place: a client then fails on
  // the stopped instance's address rather than trying the default one.
  void PublishRuntimeCredentials(std::string_view bound_address);

  struct State;
  std::unique_ptr<State> state;
};

// Replacements of outside services for tests; the program leaves them
// empty, so every call goes to the real service.
struct BackendOptions {
  // Endpoints of the public-address probe instead of the built-in ones.
  std::shared_ptr<const source::wanip::ProberOptions> wan_prober;
  // Address of the Tailscale API instead of the built-in one.
  std::string tailscale_api_url;
  // DNS provider API addresses by provider type.
  std::map<std::string, std::string, std::less<>> provider_base_urls;
};

// env is the API's environment lookup too and must outlive the backend.
errs::Result<std::unique_ptr<RuntimeBackend>> StartRuntimeBackend(const ctx::Context& c,
                                                                  const env::Env& env,
                                                                  logging::Logger logger,
                                                                  logging::Logger access_logger,
                                                                  config::Config cfg,
                                                                  const BackendOptions& options = {});

}  // namespace tamrik
