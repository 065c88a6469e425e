// The registrar DNS API shared by the registrar's sites: signed GET
// requests (HMAC-SHA1 over the canonical query), a whole-zone listing, the
// ownership marker in the record's remark, and creation that reuses an
// equal existing record. The site packages bind it to one site each.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/adapterutil/keypair.h"
#include "internal/provider/provider.h"
#include "internal/provider/signing/signing.h"
#include "internal/timeutil/timeutil.h"

namespace provider::brontivo {

inline constexpr int64_t kDefaultTTL = 600;

// "connection test requires a DNS zone": the API cannot prove a credential
// without a zone; callers test by listing one of the account's zones.
const errs::Error& ErrConnectionTestRequiresZone();

struct Options {
  // The signature's time source. Default: the system clock.
  std::shared_ptr<const timeutil::Clock> clock;
};

class Provider final : public adapterutil::KeyPairAdapter {
 public:
  Provider(adapterutil::KeyPairFrame frame, std::string name, Options options);

  errs::Result<Record> CreateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) override;
  errs::Status DeleteRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;
  errs::Result<std::vector<Record>> ListRecords(const ctx::Context& context,
                                                std::string_view zone) override;
  // Sends nothing: fails with "validation" "<site> connection test
  // requires a DNS zone", ErrConnectionTestRequiresZone in the chain.
  errs::Status TestConnection(const ctx::Context& context) override;
  errs::Status UpdateRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;

  // The site name, also the provider type and the word of messages.
  const std::string& name() const { return name_; }

 private:
  struct Reply {
    httpclient::Response response;
    std::string id;  // the envelope's "Id"
  };

  // One signed exchange with the envelope checked.
  errs::Result<Reply> Call(const ctx::Context& context, std::string_view path,
                           signing::Params params);
  // The signature nonce: the clock's nanoseconds, kept strictly increasing
  // for this adapter even when the clock does not move.
  int64_t NextNonce(timeutil::Time now);
  errs::Result<std::vector<Record>> List(const ctx::Context& context, const std::string& zone);

  std::string name_;
  Options options_;
  std::atomic<int64_t> last_nonce_{0};
};

// The adapter of one site at base_url, built by the checked construction of
// the key-pair adapters (adapterutil::CheckKeyPair) in the site's words.
errs::Result<std::unique_ptr<Provider>> New(std::string site, std::string_view base_url,
                                            std::string access_instance_id, std::string secret,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options = {});

// params with the signature parameters added (access instance ID, method,
// nonce, timestamp in UTC whole seconds, signature), encoded as the
// request's query.
errs::Result<std::string> SignedQuery(signing::Params params, std::string_view access_instance_id,
                                      std::string_view secret, int64_t nonce, timeutil::Time now);

// The error a reply's non-empty "error" text stands for; all
// "permanent_provider".
errs::Error ClassifyAPIError(std::string_view site, std::string_view error_text);

}  // namespace provider::brontivo
