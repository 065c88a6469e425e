// The Alibaba Cloud DNS adapter: RPC-style GET requests signed with
// HMAC-SHA1 (signature version 1.0), paged listing, the ownership marker in
// the record's "Remark".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/ident/ident.h"
#include "internal/provider/adapterutil/keypair.h"
#include "internal/provider/provider.h"
#include "internal/provider/signing/signing.h"
#include "internal/timeutil/timeutil.h"

namespace provider::alidns {

// The public API endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://alidns.aliyuncs.com/";
inline constexpr int64_t kDefaultTTL = 600;
inline constexpr int kPageSize = 500;
inline constexpr int kMaxPages = 1000;

// Injectable sources of the signature's time and nonce.
struct Options {
  // Default: the system clock.
  std::shared_ptr<const timeutil::Clock> clock;
  // Default: the system's secure random source.
  std::shared_ptr<ident::Random> random;
  // Deadline of each request.
  ctx::Duration request_timeout = std::chrono::seconds(15);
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
  // One signed exchange; returns the reply body.
  errs::Result<std::string> Request(const ctx::Context& context, signing::Params params);

  Options options_;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string access_key_id, std::string secret,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options = {});
// The adapter bound to base_url, built by the checked construction of the
// key-pair adapters (adapterutil::CheckKeyPair; the ID is checked first).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string access_key_id, std::string secret,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options = {});

// The common parameters of every request, added to params: format, API
// version, key ID, signature method and version, nonce and timestamp (UTC,
// whole seconds).
void AddCommonParams(signing::Params& params, std::string_view access_key_id,
                     std::string_view nonce, timeutil::Time now);
// params with their "Signature" added, encoded as the request's query.
errs::Result<std::string> SignedQuery(signing::Params params, std::string_view secret);
// 32 lower-case hexadecimal digits from random; when the source fails, the
// decimal nanoseconds of now since 1970.
std::string NewNonce(ident::Random& random, timeutil::Time now);
// The label of name within zone: "@" for the zone itself (any letter
// case), the part before "."+zone in the name's own letter case, or empty
// when the name lies outside the zone.
std::string SplitRecordName(std::string_view name, std::string_view zone);
// The provider error in a reply body, or none: "InvalidAccessKeyId.NotFound"
// and "SignatureDoesNotMatch" are authentication failures, every other code
// an API error; all "permanent_provider".
errs::Error ClassifyBusinessError(std::string_view body);

}  // namespace provider::alidns
