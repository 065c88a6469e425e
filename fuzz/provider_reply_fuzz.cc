// Provider reply readers: the zone listings of the Cloudflare, GoDaddy,
// Huawei and Spaceship adapters fed an outside reply body. The first byte
// chooses the adapter; every request gets the rest as its 200 reply. A
// listing that keeps paging ends after 16 requests (its context ends).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/httpclient/httpclient.h"
#include "internal/provider/cloudflare/cloudflare.h"
#include "internal/provider/godaddy/godaddy.h"
#include "internal/provider/huawei/huawei.h"
#include "internal/provider/spaceship/spaceship.h"

namespace {

constexpr char kBase[] = "http://127.0.0.1:9";
constexpr int kMaxRequests = 16;

std::unique_ptr<provider::Provider> Make(uint8_t which, std::shared_ptr<httpclient::Client> client) {
  switch (which % 4) {
    case 0: {
      provider::cloudflare::Options options;
      options.sleep = [](const ctx::Context& c, ctx::Duration) { return c.Err(); };
      auto p = provider::cloudflare::NewProvider(kBase, "token", client, options);
      return p ? std::unique_ptr<provider::Provider>(std::move(*p)) : nullptr;
    }
    case 1: {
      auto p = provider::godaddy::NewProvider(kBase, "key", "secret", client);
      return p ? std::unique_ptr<provider::Provider>(std::move(*p)) : nullptr;
    }
    case 2: {
      auto p = provider::huawei::NewProvider(kBase, "ak", "sk", client);
      return p ? std::unique_ptr<provider::Provider>(std::move(*p)) : nullptr;
    }
    default: {
      auto p = provider::spaceship::NewProvider(kBase, "key", "secret", client);
      return p ? std::unique_ptr<provider::Provider>(std::move(*p)) : nullptr;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string body(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto cancellable = ctx::WithCancel(ctx::Context::Background());
  const ctx::Context& c = cancellable.first;
  auto& cancel = cancellable.second;
  int requests = 0;
  auto transport = std::make_shared<httpclient::FuncTransport>(
      [&](const ctx::Context&, const httpclient::Request&) -> errs::Result<httpclient::Response> {
        if (++requests > kMaxRequests) {
          cancel();
          return errs::Fail(errs::New("enough"));
        }
        httpclient::Response r;
        r.status = 200;
        r.headers.Set("Content-Type", "application/json");
        r.body = body;
        return r;
      });
  auto client = std::make_shared<httpclient::Client>(transport);
  auto adapter = Make(data[0], client);
  if (!adapter) __builtin_trap();
  (void)adapter->ListRecords(c, "zone.test");
  (void)adapter->TestConnection(c);
  return 0;
}
