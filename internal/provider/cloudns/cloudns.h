// The ClouDNS adapter: form POSTs to ".json" methods authenticated by
// "auth-id" and "auth-password", paged listing, and creation that finds
// the new record again by listing (the add call names no ID).
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/adapterutil/keypair.h"
#include "internal/provider/provider.h"

namespace provider::cloudns {

// The public API endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://api.cloudns.net/dns/";
inline constexpr int64_t kDefaultTTL = 3600;
inline constexpr int kPageSize = 100;
// A server that keeps answering full pages is cut off here.
inline constexpr int kMaxPages = 1000;

class Provider final : public adapterutil::KeyPairAdapter {
 public:
  using KeyPairAdapter::KeyPairAdapter;

  // With a marker, an equal record (name, type, value) already there is
  // returned instead of adding another. The result is the record found
  // again by listing, with the caller's marker.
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
  // One exchange; returns the reply of a 2xx status whose "status" is not
  // "Failed".
  errs::Result<httpclient::Response> Call(const ctx::Context& context, std::string_view method,
                                          httpclient::QueryValues fields);
  // The first listed record with the record's normalised name, its type
  // and its value; none when there is no such record.
  errs::Result<std::optional<Record>> FindRecordByValue(const ctx::Context& context,
                                                        std::string_view zone,
                                                        const Record& record);
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string auth_id, std::string auth_password,
                                            std::shared_ptr<httpclient::Client> client);
// The adapter bound to base_url, built by the checked construction of the
// key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string auth_id,
                                                    std::string auth_password,
                                                    std::shared_ptr<httpclient::Client> client);

// A listed TTL: an integer number, or text holding a decimal integer
// (trimmed); anything else, null or absence 0.
int64_t ParseRawTTL(const nlohmann::json* value);

// The error of a reply whose "status" is "Failed"; all
// "permanent_provider".
errs::Error ClassifyAPIError(std::string_view description);

}  // namespace provider::cloudns
