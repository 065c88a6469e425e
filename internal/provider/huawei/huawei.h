// The Huawei Cloud DNS adapter: requests signed with the API gateway's
// SDK-HMAC-SHA256 scheme, zone IDs looked up by name for every change,
// record sets listed page by page, ownership markers in "description".
#pragma once

#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/adapterutil/keypair.h"
#include "internal/provider/provider.h"
#include "internal/timeutil/timeutil.h"

namespace provider::huawei {

inline constexpr std::string_view kDefaultBaseURL = "https://dns.myhuaweicloud.com";
inline constexpr int64_t kDefaultTTL = 300;
inline constexpr int64_t kPageSize = 500;

struct Options {
  // The signing time. Default: the system clock.
  std::shared_ptr<const timeutil::Clock> clock;
};

class Provider final : public adapterutil::KeyPairAdapter {
 public:
  Provider(adapterutil::KeyPairFrame frame, Options options);

  errs::Result<Record> CreateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) override;
  errs::Status DeleteRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;
  errs::Result<std::vector<Record>> ListRecords(const ctx::Context& context,
                                                std::string_view zone) override;
  errs::Status TestConnection(const ctx::Context& context) override;
  errs::Status UpdateRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;

 private:
  // One signed request; returns a 2xx reply.
  errs::Result<httpclient::Response> Call(const ctx::Context& context, std::string_view method,
                                          const std::vector<std::string>& segments,
                                          const httpclient::QueryValues& query,
                                          const nlohmann::ordered_json* body) const;
  // The ID of the zone named zone (normalised).
  errs::Result<std::string> FindZone(const ctx::Context& context, const std::string& zone) const;

  Options options_;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string access_key, std::string secret_key,
                                            std::shared_ptr<httpclient::Client> client);
// The adapter bound to base_url, built by the checked construction of the
// key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string access_key, std::string secret_key,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options = {});

// The SDK-HMAC-SHA256 signature: sets "Content-Type" (when unset),
// "X-Sdk-Date", "X-Sdk-Content-Sha256" and "Authorization" on request.
// body is the exact text that is sent.
void SignHWS(std::string_view access_key, std::string_view secret_key,
             httpclient::Request& request, std::string_view body, timeutil::Time now);

// The signature's percent-encoding: unreserved bytes stay, every other
// byte becomes "%" and two upper-case hexadecimal digits.
std::string Escape(std::string_view s);
// Each decoded segment of an escaped path, escaped again, always ending
// in "/".
std::string CanonicalURI(std::string_view escaped_path);
// The query's pairs sorted by key, then value, escaped and joined by "&".
std::string CanonicalQueryString(std::string_view raw_query);

}  // namespace provider::huawei
