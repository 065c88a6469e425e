// The Tencent Cloud DNSPod adapter (API 3.0): JSON POSTs signed with
// TC3-HMAC-SHA256, paged record listings, ownership markers in "Remark".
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

namespace provider::tencentcloud {

// The DNSPod service of the Tencent Cloud API; requests are signed for
// this host whatever address they are sent to.
inline constexpr std::string_view kSigningService = "dnspod";
inline constexpr std::string_view kSigningHost = "dnspod.tencentcloudapi.com";
inline constexpr std::string_view kDefaultBaseURL = "https://dnspod.tencentcloudapi.com";
inline constexpr std::string_view kAPIVersion = "2021-03-23";
inline constexpr int64_t kDefaultTTL = 600;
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
  // One signed call of action with the encoded body; returns the reply once
  // the status and the reply's own error report were accepted.
  errs::Result<httpclient::Response> Call(const ctx::Context& context, std::string_view action,
                                          const nlohmann::ordered_json& body) const;

  Options options_;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string secret_id, std::string secret_key,
                                            std::shared_ptr<httpclient::Client> client);
// The adapter bound to base_url, built by the checked construction of the
// key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string secret_id, std::string secret_key,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options = {});

// The TC3-HMAC-SHA256 signature of a JSON POST of action: sets
// "Authorization", "Host" (service + ".tencentcloudapi.com"),
// "X-TC-Action" and "X-TC-Timestamp" on request. body is the exact text
// that is sent.
void SignTC3(std::string_view secret_id, std::string_view secret_key,
             httpclient::Request& request, std::string_view action, std::string_view body,
             std::string_view service, timeutil::Time now);

}  // namespace provider::tencentcloud
