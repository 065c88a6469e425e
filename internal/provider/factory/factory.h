// The adapter factory: turns the ID of a stored DNS provider account into a
// fresh adapter of its provider type, built from the account's row and its
// decrypted credential. It is the one place adapters are made; it keeps
// none of them and has no state that changes after SetLogger.
//
//   auto f = provider::factory::New(credentials, providers, settings->OutboundClient());
//   (*f)->SetLogger(logger);
//   auto adapter = (*f)->Provider(ctx, provider_id);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/credential/credential.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/logging/logging.h"
#include "internal/provider/provider.h"
#include "internal/reconcile/factory.h"
#include "internal/repository/provider_store.h"

namespace provider::factory {

// The provider types this factory builds, in byte order. Compared exactly.
inline constexpr std::string_view kTypeAlidns = "alidns";
inline constexpr std::string_view kTypeBaidu = "baidu";
inline constexpr std::string_view kTypeCloudflare = "cloudflare";
inline constexpr std::string_view kTypeCloudns = "cloudns";
inline constexpr std::string_view kTypeDnspod = "dnspod";
inline constexpr std::string_view kTypeDrusel = "drusel";
inline constexpr std::string_view kTypeGodaddy = "godaddy";
inline constexpr std::string_view kTypeGomiri = "gomiri";
inline constexpr std::string_view kTypeHuawei = "huawei";
inline constexpr std::string_view kTypeKuzno = "kuzno";
inline constexpr std::string_view kTypePorkbun = "porkbun";
inline constexpr std::string_view kTypeSpaceship = "spaceship";
inline constexpr std::string_view kTypeTamrikFree = "tamrik_free";
inline constexpr std::string_view kTypeTencentcloud = "tencentcloud";

// Every type above, in that order.
const std::vector<std::string_view>& Types();

struct Options {
  // Tests only: API base addresses by provider type that replace the
  // public endpoint the type's package fixes (for example
  // {"cloudflare", "http://127.0.0.1:4321/client/v4"}). Production leaves
  // it empty, so every adapter is bound to its provider's own endpoint.
  // "tamrik_free" takes its hub address from the stored access ID and is
  // not affected.
  std::map<std::string, std::string, std::less<>> base_urls;
};

class Factory;

// Refuses a missing credential store or provider store with "provider
// factory dependencies must not be nil"; a null client becomes one with a
// 15-second whole-request limit.
errs::Result<std::shared_ptr<Factory>> New(std::shared_ptr<const credential::Store> credentials,
                                           std::shared_ptr<const repository::ProviderStore> providers,
                                           std::shared_ptr<httpclient::Client> client,
                                           Options options = {});

// Safe for concurrent use once shared: every call reads its own row and
// secret and builds its own adapter; no lock is taken.
class Factory final : public reconcile::ProviderFactory {
 public:
  // Sets the logger (none: nothing is logged). Call once, before the
  // factory is shared.
  void SetLogger(logging::Logger logger) { logger_ = std::move(logger); }

  // A new adapter for the stored provider. Errors:
  //   - the provider store's read error, unchanged (not_found "DNS provider
  //     not found"); nothing is logged for it;
  //   - conflict "DNS provider is not enabled" for a disabled row or one
  //     without a credential;
  //   - the credential store's load error, unchanged;
  //   - validation around the envelope's or the legacy configuration's
  //     error, or "<type> provider requires ..." for a missing access ID;
  //   - "create <type> provider: %w" around a constructor's refusal;
  //   - conflict "DNS provider adapter is not available" for another type.
  // The decrypted credential is wiped before the call returns.
  errs::Result<std::shared_ptr<::provider::Provider>> Provider(const ctx::Context& ctx,
                                                               std::string_view provider_id) override;

 private:
  friend errs::Result<std::shared_ptr<Factory>> New(
      std::shared_ptr<const credential::Store>, std::shared_ptr<const repository::ProviderStore>,
      std::shared_ptr<httpclient::Client>, Options);
  Factory(std::shared_ptr<const credential::Store> credentials,
          std::shared_ptr<httpclient::Client> client,
          std::shared_ptr<const repository::ProviderStore> providers, Options options)
      : credentials_(std::move(credentials)),
        client_(std::move(client)),
        providers_(std::move(providers)),
        options_(std::move(options)) {}

  // Steps after the row is read: everything that ends in the closing log
  // record.
  errs::Result<std::shared_ptr<::provider::Provider>> Build(const ctx::Context& ctx,
                                                            const repository::DNSProvider& row) const;

  std::shared_ptr<const credential::Store> credentials_;
  std::shared_ptr<httpclient::Client> client_;
  std::shared_ptr<const repository::ProviderStore> providers_;
  logging::Logger logger_;
  Options options_;
};

}  // namespace provider::factory
