#include "internal/provider/factory/factory.h"

#include <openssl/crypto.h>

#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/alidns/alidns.h"
#include "internal/provider/baidu/baidu.h"
#include "internal/provider/brontivo/brontivo.h"
#include "internal/provider/cloudflare/cloudflare.h"
#include "internal/provider/cloudns/cloudns.h"
#include "internal/provider/dnspod/dnspod.h"
#include "internal/provider/drusel/drusel.h"
#include "internal/provider/godaddy/godaddy.h"
#include "internal/provider/gomiri/gomiri.h"
#include "internal/provider/huawei/huawei.h"
#include "internal/provider/kuzno/kuzno.h"
#include "internal/provider/porkbun/porkbun.h"
#include "internal/provider/spaceship/spaceship.h"
#include "internal/provider/tamrikfree/tamrikfree.h"
#include "internal/provider/tencentcloud/tencentcloud.h"
#include "internal/text/text.h"

namespace provider::factory {

namespace detail_factory {

using Adapter = std::unique_ptr<::provider::Provider>;
using Client = std::shared_ptr<httpclient::Client>;

// Builds one type's adapter. base_url is the test endpoint override, or
// null for the provider's public endpoint.
using Builder = errs::Result<Adapter> (*)(std::string access_id, std::string secret, Client client,
                                          const std::string* base_url);

struct TypeEntry {
  std::string_view type;
  // The cause of the validation error for an empty access ID; empty when
  // the type uses no access ID.
  std::string_view requires_id;
  Builder build;
};

template <typename T>
errs::Result<Adapter> Upcast(errs::Result<std::unique_ptr<T>> built) {
  if (!built) return errs::Fail(built.error());
  return Adapter(std::move(*built));
}

errs::Result<Adapter> BuildAlidns(std::string id, std::string secret, Client client,
                                  const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(alidns::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(alidns::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildBaidu(std::string id, std::string secret, Client client,
                                 const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(baidu::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(baidu::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildCloudflare(std::string /*id*/, std::string token, Client client,
                                      const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(cloudflare::NewProvider(*base_url, std::move(token), std::move(client)));
  }
  return Upcast(cloudflare::New(std::move(token), std::move(client)));
}

errs::Result<Adapter> BuildCloudns(std::string id, std::string secret, Client client,
                                   const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(cloudns::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(cloudns::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildDnspod(std::string id, std::string secret, Client client,
                                  const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(dnspod::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(dnspod::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildDrusel(std::string id, std::string secret, Client client,
                                  const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(brontivo::New(std::string(drusel::kName), *base_url, std::move(id), std::move(secret),
                                std::move(client)));
  }
  return Upcast(drusel::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildGodaddy(std::string id, std::string secret, Client client,
                                   const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(godaddy::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(godaddy::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildGomiri(std::string id, std::string secret, Client client,
                                  const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(brontivo::New(std::string(gomiri::kName), *base_url, std::move(id), std::move(secret),
                                std::move(client)));
  }
  return Upcast(gomiri::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildHuawei(std::string id, std::string secret, Client client,
                                  const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(huawei::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(huawei::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildKuzno(std::string id, std::string secret, Client client,
                                 const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(brontivo::New(std::string(kuzno::kName), *base_url, std::move(id), std::move(secret),
                                std::move(client)));
  }
  return Upcast(kuzno::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildPorkbun(std::string id, std::string secret, Client client,
                                   const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(porkbun::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(porkbun::New(std::move(id), std::move(secret), std::move(client)));
}

errs::Result<Adapter> BuildSpaceship(std::string id, std::string secret, Client client,
                                     const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(spaceship::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(spaceship::New(std::move(id), std::move(secret), std::move(client)));
}

// The hub's address is the account's access ID; there is no fixed
// endpoint to replace.
errs::Result<Adapter> BuildTamrikFree(std::string endpoint, std::string token, Client client,
                                      const std::string* /*base_url*/) {
  return Upcast(tamrikfree::New(endpoint, token, std::move(client)));
}

errs::Result<Adapter> BuildTencentcloud(std::string id, std::string secret, Client client,
                                        const std::string* base_url) {
  if (base_url != nullptr) {
    return Upcast(
        tencentcloud::NewProvider(*base_url, std::move(id), std::move(secret), std::move(client)));
  }
  return Upcast(tencentcloud::New(std::move(id), std::move(secret), std::move(client)));
}

const std::vector<TypeEntry>& Table() {
  static const std::vector<TypeEntry> table = {
      {kTypeAlidns, "alidns provider requires an access key id", BuildAlidns},
      {kTypeBaidu, "baidu provider requires an access key id", BuildBaidu},
      {kTypeCloudflare, "", BuildCloudflare},
      {kTypeCloudns, "cloudns provider requires an auth id", BuildCloudns},
      {kTypeDnspod, "dnspod provider requires an access id", BuildDnspod},
      {kTypeDrusel, "drusel provider requires an access instance id", BuildDrusel},
      {kTypeGodaddy, "godaddy provider requires a key id", BuildGodaddy},
      {kTypeGomiri, "gomiri provider requires an access instance id", BuildGomiri},
      {kTypeHuawei, "huawei provider requires an access key id", BuildHuawei},
      {kTypeKuzno, "kuzno provider requires an access instance id", BuildKuzno},
      {kTypePorkbun, "porkbun provider requires an api key id", BuildPorkbun},
      {kTypeSpaceship, "spaceship provider requires an api key", BuildSpaceship},
      {kTypeTamrikFree, "tamrik_free provider requires a hub endpoint URL", BuildTamrikFree},
      {kTypeTencentcloud, "tencentcloud provider requires a secret id", BuildTencentcloud},
  };
  return table;
}

const TypeEntry* Find(std::string_view type) {
  for (const TypeEntry& entry : Table()) {
    if (entry.type == type) return &entry;
  }
  return nullptr;
}

// Zeros a string's whole buffer on the way out, including what a short
// (in-object) string keeps after its bytes were moved away.
class Scrub {
 public:
  explicit Scrub(std::string& s) : s_(s) {}
  Scrub(const Scrub&) = delete;
  Scrub& operator=(const Scrub&) = delete;
  ~Scrub() { Wipe(s_); }

 private:
  std::string& s_;
};

constexpr std::string_view kOperation = "provider.create";

}  // namespace detail_factory

namespace dfa = detail_factory;

const std::vector<std::string_view>& Types() {
  static const std::vector<std::string_view> types = [] {
    std::vector<std::string_view> out;
    for (const dfa::TypeEntry& entry : dfa::Table()) out.push_back(entry.type);
    return out;
  }();
  return types;
}

errs::Result<std::shared_ptr<Factory>> New(std::shared_ptr<const credential::Store> credentials,
                                           std::shared_ptr<const repository::ProviderStore> providers,
                                           std::shared_ptr<httpclient::Client> client,
                                           Options options) {
  if (credentials == nullptr || providers == nullptr) {
    return errs::Fail(errs::New("provider factory dependencies must not be nil"));
  }
  auto c = adapterutil::ClientOrDefault(std::move(client));
  if (!c) return errs::Fail(c.error());
  return std::shared_ptr<Factory>(
      new Factory(std::move(credentials), std::move(*c), std::move(providers), std::move(options)));
}

errs::Result<std::shared_ptr<::provider::Provider>> Factory::Provider(const ctx::Context& ctx,
                                                                      std::string_view provider_id) {
  auto row = providers_->Get(ctx, provider_id);
  if (!row) return errs::Fail(row.error());

  logger_.Debug("provider adapter requested", {{"provider_id", std::string(provider_id)},
                                               {"provider_type", row->type},
                                               {"operation", dfa::kOperation}});
  auto built = Build(ctx, *row);
  if (!built) {
    logger_.Error("provider adapter creation failed", {{"provider_id", std::string(provider_id)},
                                                       {"provider_type", row->type},
                                                       {"operation", dfa::kOperation},
                                                       logging::ErrorAttr(built.error())});
    return built;
  }
  logger_.Debug("provider adapter created", {{"provider_id", std::string(provider_id)},
                                             {"provider_type", row->type},
                                             {"operation", dfa::kOperation}});
  return built;
}

errs::Result<std::shared_ptr<::provider::Provider>> Factory::Build(
    const ctx::Context& ctx, const repository::DNSProvider& row) const {
  if (!row.enabled || row.credential_id.empty()) {
    return errs::Fail(apperror::New(apperror::kConflict, "DNS provider is not enabled"));
  }

  // The decrypted bytes wipe themselves when `loaded` goes out of scope;
  // every copy made below is scrubbed the same way.
  auto loaded = credentials_->Load(ctx, row.credential_id);
  if (!loaded) return errs::Fail(loaded.error());

  DecodedCredentials decoded = DecodeCredentials(loaded->view());
  dfa::Scrub scrub_decoded_id(decoded.access_id);
  dfa::Scrub scrub_decoded_secret(decoded.secret);
  if (decoded.err) return errs::Fail(apperror::New(apperror::kValidation, decoded.err));

  std::string access_id;
  std::string secret;
  dfa::Scrub scrub_id(access_id);
  dfa::Scrub scrub_secret(secret);
  if (decoded.envelope) {
    access_id = std::move(decoded.access_id);
    secret = std::move(decoded.secret);
  } else {
    // A legacy plain secret: the bytes are the secret as they stand, and
    // the access ID sits in the provider's configuration.
    auto legacy_id = LegacyAccessIDFromConfig(row.config);
    if (!legacy_id) return errs::Fail(apperror::New(apperror::kValidation, legacy_id.error()));
    access_id = std::move(*legacy_id);
    secret.assign(loaded->view());
  }
  loaded->Wipe();

  const dfa::TypeEntry* entry = dfa::Find(row.type);
  if (entry == nullptr) {
    return errs::Fail(apperror::New(apperror::kConflict, "DNS provider adapter is not available"));
  }
  if (!entry->requires_id.empty() && access_id.empty()) {
    return errs::Fail(apperror::New(apperror::kValidation, std::string(entry->requires_id)));
  }

  const std::string* base_url = nullptr;
  if (auto it = options_.base_urls.find(row.type); it != options_.base_urls.end()) {
    base_url = &it->second;
  }
  // The adapter takes the buffers over; what a move leaves behind is
  // scrubbed on return.
  auto adapter = entry->build(std::move(access_id), std::move(secret), client_, base_url);
  if (!adapter) {
    errs::Error err = errs::Wrap(adapter.error(), "create " + std::string(row.type) + " provider");
    if (apperror::KindOf(err) != apperror::kInternal) return errs::Fail(err);
    // What the account stores cannot make an adapter: the user has to
    // correct that account, so name it.
    return errs::Fail(apperror::New(apperror::kValidation,
                                    errs::Wrap(err, fmt::format("DNS provider {}", text::Quote(row.name)))));
  }
  return std::shared_ptr<::provider::Provider>(std::move(*adapter));
}

}  // namespace provider::factory
