// The GoDaddy domains API adapter: JSON over HTTPS with an "sso-key"
// authorization. The API addresses records by zone, type and name, so the
// adapter gives every record the identity "<TYPE>/<label>" as its ID and
// writes a name and type with one PUT of a record list.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

namespace provider::godaddy {

// The public API endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://api.godaddy.com";
inline constexpr int64_t kDefaultTTL = 600;

class Provider final : public adapterutil::KeyPairAdapter {
 public:
  using KeyPairAdapter::KeyPairAdapter;

  // Writes the name and type; returns the record with its identity as ID,
  // its fully qualified name and the TTL sent.
  errs::Result<Record> CreateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) override;
  // Deletes by the record's identity (its ID), else by its name and type.
  errs::Status DeleteRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;
  errs::Result<std::vector<Record>> ListRecords(const ctx::Context& context,
                                                std::string_view zone) override;
  errs::Status TestConnection(const ctx::Context& context) override;
  // The same PUT as a create. When the ID (the identity before) names
  // another type or label, the record it names is then deleted, so a
  // renamed record does not stay behind under its old name.
  errs::Status UpdateRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;
  // The identity of the record's new type and label.
  std::string UpdatedRecordID(std::string_view zone, const Record& record) const override;

 private:
  // One exchange; returns the reply of a 2xx status.
  errs::Result<httpclient::Response> Call(const ctx::Context& context, std::string_view method,
                                          const std::string& path, const std::string* body);
  errs::Status Put(const ctx::Context& context, std::string_view zone, const Record& record,
                   std::string* label_out);
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string key, std::string secret,
                                            std::shared_ptr<httpclient::Client> client);
// The adapter bound to base_url, built by the checked construction of the
// key-pair adapters (adapterutil::CheckKeyPair).
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string key,
                                                    std::string secret,
                                                    std::shared_ptr<httpclient::Client> client);

// A record's identity: its type, "/", and its label lower-cased.
std::string RecordID(std::string_view type, std::string_view label);
// The type and label of an identity, or nothing when it is not one.
std::optional<std::pair<std::string, std::string>> ParseRecordID(std::string_view id);
// "/v1/domains/<zone>/records/<type>/<label>", zone and label escaped as
// path segments.
std::string RecordsPath(std::string_view zone, std::string_view type, std::string_view label);

}  // namespace provider::godaddy
