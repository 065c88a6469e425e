// Query strings: the URL reader's query and URL parsing, and the audit
// listing's query read by the API (page, filters, time bounds) and run
// against an empty trail.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "internal/api/api.h"
#include "internal/audit/audit.h"
#include "internal/database/database.h"
#include "internal/httpclient/url.h"

namespace {

struct Fixture {
  std::filesystem::path dir;
  std::shared_ptr<database::DB> db;
  std::shared_ptr<audit::AuditStore> store;
  std::shared_ptr<api::Handler> handler;

  Fixture() {
    dir = std::filesystem::temp_directory_path() / ("quorel_query_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    auto opened = database::Open(ctx::Context::Background(), (dir / "q.db").string());
    if (!opened || !database::Migrate(ctx::Context::Background(), opened->get())) __builtin_trap();
    db = *opened;
    auto made = audit::NewAuditStore(db);
    if (!made) __builtin_trap();
    store = std::make_shared<audit::AuditStore>(*made);
    api::Services services;
    services.database = db;
    services.audit_store = store;
    handler = api::Handler::New(services);
  }
  ~Fixture() {
    handler.reset();
    store.reset();
    db.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* fixture = new Fixture();  // lives for the fuzzing process
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)httpclient::ParseQuery(text);
  (void)httpclient::ParseURL(text);

  httpserver::Request r;
  r.method = "GET";
  r.path = "/api/v1/audit";
  r.target = r.path + "?" + std::string(text);
  r.raw_query = std::string(text);
  r.remote_addr = "127.0.0.1:40000";
  r.host = "127.0.0.1:18080";
  r.headers.emplace_back("Host", r.host);
  httpserver::Response w = fixture->handler->Serve(r);
  if (w.status >= 500) __builtin_trap();  // outside input never makes a server fault
  return 0;
}
