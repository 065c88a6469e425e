// The Spaceship DNS adapter: records are known by type, name and address
// only, so the adapter gives each one a stable synthetic ID made of those
// three. Writes are forced upserts; an update writes the new record first
// and then removes only the record it replaces.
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

namespace provider::spaceship {

inline constexpr std::string_view kDefaultBaseURL = "https://spaceship.dev/api/v1";
inline constexpr int64_t kDefaultTTL = 600;
inline constexpr int64_t kPageSize = 500;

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
  // The ID of the record's new type, name and address (an ID names the
  // address, so it changes with it).
  std::string UpdatedRecordID(std::string_view zone, const Record& record) const override;

 private:
  errs::Result<httpclient::Response> Call(const ctx::Context& context, std::string_view method,
                                          const std::vector<std::string>& segments,
                                          const httpclient::QueryValues& query,
                                          const nlohmann::ordered_json* body) const;
  errs::Result<std::vector<Record>> List(const ctx::Context& context, const std::string& zone);
  // One forced upsert of record.
  errs::Status Upsert(const ctx::Context& context, const std::string& zone, const Record& record);
  // One deletion of the given records.
  errs::Status Remove(const ctx::Context& context, const std::string& zone,
                      const std::vector<Record>& records);
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string api_key, std::string api_secret,
                                            std::shared_ptr<httpclient::Client> client);
// The adapter bound to base_url, built by the checked construction of the
// key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string api_key,
                                                    std::string api_secret,
                                                    std::shared_ptr<httpclient::Client> client);

// The synthetic ID of a record: the upper-cased type, "/", the relative
// name in lower case ("@" for the apex), "/", and the value (an IP address
// in its canonical text).
std::string RecordID(std::string_view type, std::string_view relative_name,
                     std::string_view value);

}  // namespace provider::spaceship
