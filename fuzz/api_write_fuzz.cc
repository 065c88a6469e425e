// The API's write routes in-process, over a whole backend (a migrated
// database, the fake hub, fake DNS adapters behind it), with arbitrary
// bodies. The first byte picks the route (its index in the backend's
// WriteRoutes, modulo their number; the seeds in corpus/api_write follow
// that order), the rest is the body. A crash and an answer of 500 are both
// faults.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "internal/testing/apibackend/apibackend.h"

namespace {

apibackend::Backend* backend = nullptr;
std::vector<apibackend::WriteRoute> routes;

[[noreturn]] void Stop(const std::string& what, const httpserver::Response& w) {
  std::fprintf(stderr, "api_write_fuzz: %s: %d %s\n", what.c_str(), w.status, w.body.c_str());
  std::abort();
}

[[noreturn]] void Stop(const std::string& what, const errs::Error& err) {
  std::fprintf(stderr, "api_write_fuzz: %s: %s\n", what.c_str(), err.Message().c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  auto started = apibackend::Backend::Start();
  if (!started) Stop("start the backend", started.error());
  backend = started->release();
  auto write_routes = backend->WriteRoutes();
  if (!write_routes) Stop("make the rows the routes act on", write_routes.error());
  routes = std::move(*write_routes);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const apibackend::WriteRoute& route = routes[data[0] % routes.size()];
  std::string body(reinterpret_cast<const char*>(data + 1), size - 1);
  auto w = backend->Serve(route.method, route.path, body);
  if (w.status == 500) Stop(route.method + " " + route.path + " with " + body.substr(0, 2000), w);
  return 0;
}
