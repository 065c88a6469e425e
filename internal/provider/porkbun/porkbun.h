// The Porkbun DNS adapter (JSON API v3): every call is a POST whose body
// carries the account's key pair; replies report "status" and "message".
// Ownership markers live in the record's "notes".
#pragma once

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

namespace provider::porkbun {

// The public DNS endpoint; the ping lives one level up, at the API root.
inline constexpr std::string_view kDefaultBaseURL = "https://api.porkbun.com/api/json/v3/dns";
inline constexpr int64_t kDefaultTTL = 600;

class Provider final : public adapterutil::KeyPairAdapter {
 public:
  using KeyPairAdapter::KeyPairAdapter;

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
  // One POST of body (wiped once sent) to url; returns the reply once its
  // status and its "status" member were accepted.
  errs::Result<httpclient::Response> Call(const ctx::Context& context, const httpclient::URL& url,
                                          std::string body) const;
  errs::Result<std::string> AuthBody() const;
  errs::Result<std::string> MutationBody(std::string_view zone, const Record& record) const;
  httpclient::URL DNSPath(const std::vector<std::string>& segments) const;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string api_key, std::string secret_api_key,
                                            std::shared_ptr<httpclient::Client> client);
// The adapter bound to base_url (the DNS path of the API), built by the
// checked construction of the key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string api_key,
                                                    std::string secret_api_key,
                                                    std::shared_ptr<httpclient::Client> client);

// The API root of a DNS base path: the path without its final "/dns".
std::string APIRootPath(std::string_view dns_path);

}  // namespace provider::porkbun
