// The DNSPod adapter (token API): form POSTs authenticated by a login
// token, replies judged by their "status" object, paged listing and the
// ownership marker in the record's "remark".
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/adapterutil/keypair.h"
#include "internal/provider/provider.h"

namespace provider::dnspod {

// The public API endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://dnsapi.cn";
inline constexpr int64_t kDefaultTTL = 600;
inline constexpr int kPageSize = 100;
inline constexpr int kMaxPages = 1000;

struct Options {
  // Deadline of each request.
  ctx::Duration request_timeout = std::chrono::seconds(15);
};

class Provider final : public adapterutil::KeyPairAdapter {
 public:
  Provider(adapterutil::KeyPairFrame frame, Options options);

  // Returns the given record with the provider's new ID and the TTL sent.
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
  // One exchange: the form with the login token and format added; returns
  // the body of a 2xx reply whose status code is "1".
  errs::Result<std::string> Request(const ctx::Context& context, std::string_view path,
                                    httpclient::QueryValues fields);

  Options options_;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string token_id, std::string token,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options = {});
// The adapter bound to base_url (one trailing "/" dropped), built by the
// checked construction of the key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string token_id, std::string token,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options = {});

// The normalised zone (trimmed, one trailing dot dropped, letter case
// kept) and the label of name in it: "@" for an empty name or the zone
// itself, the part before "."+zone, else the whole normalised name. Case
// counts.
std::pair<std::string, std::string> SplitRecordName(std::string_view name, std::string_view zone);

// The failure a successful reply's "status" reports, or none.
errs::Error CheckStatus(std::string_view body);

}  // namespace provider::dnspod
