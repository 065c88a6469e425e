// The Baidu Cloud DNS adapter: JSON POSTs to the resolution API signed
// with bce-auth-v1 (HMAC-SHA256), paged listing, no ownership marker.
#pragma once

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
#include "internal/timeutil/timeutil.h"

namespace provider::baidu {

// The public API endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://bcd.baidubce.com";
inline constexpr int64_t kDefaultTTL = 300;
inline constexpr int kPageSize = 500;
// A server that keeps answering full pages is cut off here.
inline constexpr int kMaxPages = 1000;

struct Options {
  // The signing time source. Default: the system clock.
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
  // One signed exchange of a JSON body; returns the reply of a 2xx status.
  errs::Result<httpclient::Response> Call(const ctx::Context& context, std::string_view path,
                                          std::string body);

  Options options_;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string access_key_id, std::string secret,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options = {});
// The adapter bound to base_url, built by the checked construction of the
// key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string access_key_id, std::string secret,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options = {});

// bce-auth-v1 escaping: A-Z, a-z, 0-9, "-", ".", "_" and "~" stay, every
// other byte becomes "%XX" (upper-case hexadecimal).
std::string Escape(std::string_view s);
// The canonical URI of a path: each segment escaped, one trailing "/"
// dropped, "/" for nothing.
std::string CanonicalURI(std::string_view path);
// Signs request (method, URL and body set) for the key at now: sets
// "Content-Type", "x-bce-date", "x-bce-content-sha256" and
// "Authorization".
errs::Status SignBCE(httpclient::Request& request, std::string_view access_key_id,
                     std::string_view secret, timeutil::Time now);

}  // namespace provider::baidu
