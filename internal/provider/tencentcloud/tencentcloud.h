// The Tencent Cloud DNSPod adapter (API 3.0): JSON POSTs signed with
// TC3-HMAC-SHA256, paged record listings, ownership markers in "Remark".
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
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

class Provider final : public provider::Provider {
 public:
  Provider(std::string secret_id, std::string secret_key, httpclient::URL base_url,
           std::shared_ptr<httpclient::Client> client, Options options);
  ~Provider() override;
  Provider(const Provider&) = delete;
  Provider& operator=(const Provider&) = delete;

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

  std::string secret_id_;
  std::string secret_key_;
  httpclient::URL base_url_;
  std::shared_ptr<httpclient::Client> client_;
  Options options_;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string secret_id, std::string secret_key,
                                            std::shared_ptr<httpclient::Client> client);
// The adapter bound to base_url. SecretId and SecretKey must not be blank
// (they are kept untrimmed); the address needs a scheme and a host; a null
// client becomes one with a 15-second whole-request limit.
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
