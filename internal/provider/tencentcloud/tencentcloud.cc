#include "internal/provider/tencentcloud/tencentcloud.h"

#include <chrono>
#include <optional>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/text/text.h"

namespace provider::tencentcloud {

namespace detail_tencentcloud {

constexpr std::string_view kService = "tencentcloud";
constexpr adapterutil::ServiceNames kNames{"tencentcloud", "TencentCloud"};
constexpr std::string_view kSignedHeaders = "content-type;host;x-tc-action";
// "默认": the default resolution line.
constexpr std::string_view kRecordLine = "\xe9\xbb\x98\xe8\xae\xa4";

struct TencentRecord {
  int64_t record_id = 0;
  std::string sub_domain;
  std::string record_type;
  std::string value;
  int64_t ttl = 0;
  std::string remark;
};

using adapterutil::Validation;
using adapterutil::Permanent;

errs::Error ClassifyAPIError(const std::string& code, const std::string& message) {
  if (code.starts_with("AuthFailure")) {
    return Permanent(fmt::format("tencentcloud authentication failed: {}", message));
  }
  return Permanent(fmt::format("tencentcloud API error {}: {}", code, message));
}

// The "Response" object of a reply, or null when the body is no JSON
// object or "Response" is present but not an object.
struct Envelope {
  jsonx::Json root;
  const jsonx::Json* response = nullptr;  // null when absent
  bool ok = false;
};

Envelope ReadEnvelope(std::string_view body) {
  Envelope out;
  auto parsed = jsonx::Parse(body);
  if (!parsed || !parsed->is_object()) return out;
  out.root = std::move(*parsed);
  const jsonx::Json* response = jsonx::Member(out.root, "Response");
  if (response != nullptr && !response->is_null()) {
    if (!response->is_object()) return out;
    out.response = response;
  }
  out.ok = true;
  return out;
}

bool ReadRecord(const jsonx::Json& j, TencentRecord& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "tencentRecord");
  r.Int("RecordId", out.record_id)
      .String("SubDomain", out.sub_domain)
      .String("RecordType", out.record_type)
      .String("Value", out.value)
      .Int("TTL", out.ttl)
      .String("Remark", out.remark);
  // The service itself names these "Name" and "Type" in its listings.
  if (!r.Has("SubDomain")) r.String("Name", out.sub_domain);
  if (!r.Has("RecordType")) r.String("Type", out.record_type);
  return static_cast<bool>(r);
}

// One page of a listing; false when the reply does not fit.
bool DecodeRecordList(const Envelope& envelope, std::vector<TencentRecord>& records,
                      int64_t& total) {
  if (envelope.response == nullptr) return true;
  jsonx::Reader r(*envelope.response, "Response");
  r.Object("RecordCountInfo", [&](jsonx::Reader& info) { info.Int("TotalCount", total); });
  if (!r) return false;
  return adapterutil::ForEachArrayElement(
      *envelope.response, "RecordList", [&](const jsonx::Json& element) {
        TencentRecord record;
        if (!ReadRecord(element, record)) return false;
        records.push_back(std::move(record));
        return true;
      });
}

errs::Result<Record> ToProviderRecord(const TencentRecord& tr, const std::string& zone) {
  return adapterutil::ToRecord(
      kService,
      {std::to_string(tr.record_id), tr.sub_domain, tr.record_type, tr.value, tr.ttl, tr.remark},
      zone, kDefaultTTL);
}

// A record ID as a signed 64-bit decimal number.
errs::Result<int64_t> ParseRecordID(std::string_view id) {
  auto value = adapterutil::ParseDecimal(text::TrimSpace(id));
  if (!value) return errs::Fail(Validation("tencentcloud DNS record ID is invalid"));
  return *value;
}

// The members shared by CreateRecord and ModifyRecord, after "RecordId".
void AddRecordMembers(nlohmann::ordered_json& j, const std::string& zone, const Record& record) {
  j["Domain"] = zone;
  j["SubDomain"] = adapterutil::SplitRecordName(record.name, zone);
  j["RecordType"] = record.type;
  j["RecordLine"] = std::string(kRecordLine);
  j["Value"] = record.value;
  j["TTL"] = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  jsonx::SetIfNotEmpty(j, "Remark", adapterutil::MarkerToNote(record.marker));
}

std::string FormatDate(std::chrono::sys_seconds at) {
  std::chrono::year_month_day ymd{std::chrono::floor<std::chrono::days>(at)};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
}

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{
    "tencentcloud SecretId and SecretKey must not be empty", "invalid TencentCloud API URL"};

}  // namespace detail_tencentcloud

using namespace detail_tencentcloud;

void SignTC3(std::string_view secret_id, std::string_view secret_key,
             httpclient::Request& request, std::string_view action, std::string_view body,
             std::string_view service, timeutil::Time now) {
  const std::string host = std::string(service) + ".tencentcloudapi.com";
  const auto at = std::chrono::floor<std::chrono::seconds>(now);
  const std::string timestamp = std::to_string(at.time_since_epoch().count());
  const std::string date = FormatDate(at);
  const std::string scope = fmt::format("{}/{}/tc3_request", date, service);

  const std::string canonical = fmt::format(
      "POST\n/\n\ncontent-type:application/json\nhost:{}\nx-tc-action:{}\n\n{}\n{}", host,
      text::AsciiToLower(action), kSignedHeaders, adapterutil::Sha256Hex(body));
  const std::string to_sign = fmt::format("TC3-HMAC-SHA256\n{}\n{}\n{}", timestamp, scope,
                                          adapterutil::Sha256Hex(canonical));

  std::string key = "TC3" + std::string(secret_key);
  std::string date_key = adapterutil::HmacSha256(key, date);
  std::string service_key = adapterutil::HmacSha256(date_key, service);
  std::string signing_key = adapterutil::HmacSha256(service_key, "tc3_request");
  const std::string signature = adapterutil::HexEncode(adapterutil::HmacSha256(signing_key, to_sign));
  Wipe(key);
  Wipe(date_key);
  Wipe(service_key);
  Wipe(signing_key);

  request.headers.Set("Authorization",
                      fmt::format("TC3-HMAC-SHA256 Credential={}/{}, SignedHeaders={}, Signature={}",
                                  secret_id, scope, kSignedHeaders, signature));
  request.headers.Set("Host", host);
  request.headers.Set("X-TC-Action", std::string(action));
  request.headers.Set("X-TC-Timestamp", timestamp);
}

Provider::Provider(adapterutil::KeyPairFrame frame, Options options)
    : KeyPairAdapter(std::move(frame)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<timeutil::SystemClock>();
}

errs::Result<std::unique_ptr<Provider>> New(std::string secret_id, std::string secret_key,
                                            std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL, std::move(secret_id),
                                                  std::move(secret_key), std::move(client),
                                                  Options{});
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string secret_id, std::string secret_key,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(secret_id),
                                                  std::move(secret_key), std::move(client),
                                                  std::move(options));
}

errs::Result<httpclient::Response> Provider::Call(const ctx::Context& context,
                                                  std::string_view action,
                                                  const nlohmann::ordered_json& body) const {
  auto encoded = adapterutil::EncodeJSON(body);
  if (!encoded) {
    return errs::Fail(apperror::New(
        apperror::kInternal,
        errs::Wrap(encoded.error(), fmt::format("encode TencentCloud {} request", action))));
  }
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url().String();
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("X-TC-Version", std::string(kAPIVersion));
  SignTC3(id(), secret(), req, action, *encoded, kSigningService, options_.clock->Now());
  req.body = std::move(*encoded);
  auto response = adapterutil::Send(client(), context, req, kNames,
                                    fmt::format("build TencentCloud {} request", action));
  if (!response) return errs::Fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return errs::Fail(adapterutil::WithUpstreamResponse(
        adapterutil::ClassifyHTTPError(kService, response->status), kService, *response));
  }
  Envelope envelope = ReadEnvelope(response->body);
  if (!envelope.ok) return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  if (envelope.response != nullptr) {
    std::string code;
    std::string message;
    jsonx::Reader r(*envelope.response, "Response");
    r.Object("Error", [&](jsonx::Reader& e) { e.String("Code", code).String("Message", message); });
    if (!r) return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    if (!code.empty()) {
      return errs::Fail(adapterutil::WithUpstreamResponse(ClassifyAPIError(code, message),
                                                          kService, *response));
    }
  }
  return std::move(*response);
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  // Listing records needs a domain; one domain of the account proves the
  // key pair works.
  nlohmann::ordered_json body;
  body["Offset"] = 0;
  body["Limit"] = 1;
  auto response = Call(context, "DescribeDomainList", body);
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  std::vector<Record> out;
  adapterutil::PageGuard guard;
  int64_t offset = 0;
  for (int page = 0;; ++page) {
    if (page >= adapterutil::kMaxListPages) {
      return errs::Fail(adapterutil::PageLimitError(kService));
    }
    nlohmann::ordered_json body;
    body["Domain"] = *z;
    body["Subdomain"] = "";
    body["Offset"] = offset;
    body["Limit"] = kPageSize;
    auto response = Call(context, "DescribeRecordList", body);
    if (!response) return errs::Fail(response.error());
    std::vector<TencentRecord> records;
    int64_t total = 0;
    if (!DecodeRecordList(ReadEnvelope(response->body), records, total)) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    for (const TencentRecord& tr : records) {
      auto record = ToProviderRecord(tr, *z);
      if (!record) return errs::Fail(record.error());
      if (guard.Admit(record->id)) out.push_back(std::move(*record));
    }
    if (!guard.EndPage(records.size())) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    if (records.empty()) return out;
    offset += static_cast<int64_t>(records.size());
    if (total > 0 && offset >= total) return out;
  }
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return errs::Fail(checked.error());
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  nlohmann::ordered_json body;
  AddRecordMembers(body, *z, record);
  auto response = Call(context, "CreateRecord", body);
  if (!response) return errs::Fail(response.error());
  Envelope envelope = ReadEnvelope(response->body);
  std::optional<int64_t> id;
  if (envelope.response != nullptr) {
    jsonx::Reader r(*envelope.response, "Response");
    r.Int("RecordId", id);
    if (!r) id.reset();
  }
  if (!id) return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  Record created = record;
  created.id = std::to_string(*id);
  created.ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {.require_id = true});
  if (!checked) return checked;
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto id = ParseRecordID(record.id);
  if (!id) return errs::Fail(id.error());
  nlohmann::ordered_json body;
  body["RecordId"] = *id;
  AddRecordMembers(body, *z, record);
  auto response = Call(context, "ModifyRecord", body);
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("tencentcloud DNS record ID is required for deletion"));
  }
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto id = ParseRecordID(record.id);
  if (!id) return errs::Fail(id.error());
  nlohmann::ordered_json body;
  body["Domain"] = *z;
  body["RecordId"] = *id;
  auto response = Call(context, "DeleteRecord", body);
  if (!response) return errs::Fail(response.error());
  return {};
}

}  // namespace provider::tencentcloud
