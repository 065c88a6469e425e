#include "internal/provider/baidu/baidu.h"

#include <charconv>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/provider/signing/signing.h"
#include "internal/text/text.h"

namespace provider::baidu {

namespace detail_baidu {

constexpr std::string_view kService = "baidu";
constexpr adapterutil::ServiceNames kNames{"baidu", "baidu"};
constexpr std::string_view kListPath = "/v1/domain/resolve/list";
constexpr std::string_view kAddPath = "/v1/domain/resolve/add";
constexpr std::string_view kEditPath = "/v1/domain/resolve/edit";
constexpr std::string_view kDeletePath = "/v1/domain/resolve/delete";
// Validity of a signature in seconds.
constexpr std::string_view kExpiration = "1800";
constexpr std::string_view kSignedHeaders = "host;x-bce-content-sha256;x-bce-date";

struct RemoteRecord {
  uint64_t record_id = 0;
  std::string domain;
  std::string rdtype;
  int64_t ttl = 0;
  std::string rdata;
};

struct ListResponse {
  int64_t total_count = 0;
  std::vector<RemoteRecord> result;
};

using adapterutil::Validation;
using adapterutil::Permanent;

// An unsigned integer member: absent or null leaves out unchanged; any
// other value than a non-negative integer fails.
bool ReadUnsigned(const jsonx::Json& obj, std::string_view name, uint64_t& out) {
  const jsonx::Json* m = jsonx::Member(obj, name);
  if (m == nullptr || m->is_null()) return true;
  if (m->is_number_unsigned()) {
    out = m->get<uint64_t>();
    return true;
  }
  if (m->is_number_integer() && m->get<int64_t>() >= 0) {
    out = static_cast<uint64_t>(m->get<int64_t>());
    return true;
  }
  return false;
}

bool ReadRecord(const jsonx::Json& j, RemoteRecord& out) {
  std::string view;
  std::string zone_name;
  std::string status;
  jsonx::Reader r(j, "record");
  r.String("domain", out.domain)
      .String("view", view)
      .String("rdtype", out.rdtype)
      .Int("ttl", out.ttl)
      .String("rdata", out.rdata)
      .String("zoneName", zone_name)
      .String("status", status);
  return r && ReadUnsigned(j, "recordId", out.record_id);
}

bool DecodeList(std::string_view body, ListResponse& out) {
  auto parsed = jsonx::Parse(body);
  if (!parsed) return false;
  if (parsed->is_null()) return true;
  jsonx::Json result;
  jsonx::Reader r(*parsed, "response");
  r.Int("totalCount", out.total_count).Raw("result", result);
  if (!r) return false;
  if (result.is_null()) return true;
  if (!result.is_array()) return false;
  for (const jsonx::Json& item : result) {
    RemoteRecord rec;
    if (!item.is_null() && !ReadRecord(item, rec)) return false;
    out.result.push_back(std::move(rec));
  }
  return true;
}

errs::Result<Record> ToProviderRecord(const RemoteRecord& rr, std::string_view zone) {
  return adapterutil::ToRecord(
      kService, {std::to_string(rr.record_id), rr.domain, rr.rdtype, rr.rdata, rr.ttl}, zone,
      kDefaultTTL);
}

// A record ID as the API takes it: a decimal unsigned 64-bit number.
errs::Result<uint64_t> ParseRecordID(std::string_view id) {
  id = text::TrimSpace(id);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), n);
  if (id.empty() || ec != std::errc() || end != id.data() + id.size()) {
    return errs::Fail(Validation("baidu DNS record ID is invalid"));
  }
  return n;
}

bool IsAuthError(std::string_view code) {
  return code == "AccessDenied" || code == "ExpiredToken" || code == "AccessKeyDisabled" ||
         code == "InvalidAccessKeyId" || code == "SignatureDoesNotMatch";
}

std::string ListBody(std::string_view zone, int page, int page_size) {
  nlohmann::ordered_json j;
  j["domain"] = std::string(zone);
  j["pageNum"] = page;
  j["pageSize"] = page_size;
  return jsonx::Dump(j);
}

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{
    "baidu AccessKeyId and SecretAccessKey must not be empty", "invalid Baidu Cloud API URL"};

}  // namespace detail_baidu

using namespace detail_baidu;

std::string Escape(std::string_view s) { return signing::PercentEncode(s); }

std::string CanonicalURI(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string> pieces;
  for (const std::string& piece : text::Split(path, "/")) pieces.push_back(Escape(piece));
  std::string uri = text::Join(pieces, "/");
  if (!uri.empty() && uri.back() == '/') uri.pop_back();
  return uri.empty() ? "/" : uri;
}

errs::Status SignBCE(httpclient::Request& request, std::string_view access_key_id,
                     std::string_view secret, timeutil::Time now) {
  auto url = httpclient::ParseURL(request.url);
  if (!url) return errs::Fail(errs::Wrap(url.error(), "sign baidu request"));
  const std::string timestamp = timeutil::FormatRFC3339Seconds(now);
  request.headers.Set("Content-Type", "application/json");
  request.headers.Set("x-bce-date", timestamp);
  std::string host = request.headers.Get("Host");
  if (host.empty()) host = url->host;

  const std::string prefix =
      fmt::format("bce-auth-v1/{}/{}/{}", access_key_id, timestamp, kExpiration);
  const std::string body_hash = signing::SHA256Hex(request.body);
  request.headers.Set("x-bce-content-sha256", body_hash);

  const std::string canonical_headers =
      fmt::format("host:{}\nx-bce-content-sha256:{}\nx-bce-date:{}", Escape(host),
                  Escape(body_hash), Escape(timestamp));
  const std::string canonical_request =
      fmt::format("{}\n{}\n\n{}", request.method, CanonicalURI(url->path), canonical_headers);
  auto signing_key = signing::HMACSHA256Hex(secret, prefix);
  if (!signing_key) return errs::Fail(errs::Wrap(signing_key.error(), "sign baidu request"));
  auto signature = signing::HMACSHA256Hex(*signing_key, canonical_request);
  provider::Wipe(*signing_key);
  if (!signature) return errs::Fail(errs::Wrap(signature.error(), "sign baidu request"));
  request.headers.Set("Authorization",
                      fmt::format("{}/{}/{}", prefix, kSignedHeaders, *signature));
  return {};
}

Provider::Provider(adapterutil::KeyPairFrame frame, Options options)
    : KeyPairAdapter(std::move(frame)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<timeutil::SystemClock>();
}

errs::Result<std::unique_ptr<Provider>> New(std::string access_key_id, std::string secret,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL,
                                                  std::move(access_key_id), std::move(secret),
                                                  std::move(client), std::move(options));
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string access_key_id, std::string secret,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(access_key_id),
                                                  std::move(secret), std::move(client),
                                                  std::move(options));
}

errs::Result<httpclient::Response> Provider::Call(const ctx::Context& context,
                                                  std::string_view path, std::string body) {
  httpclient::URL url = base_url();
  if (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path += path;
  url.fragment.clear();

  httpclient::Request req;
  req.method = "POST";
  req.url = url.String();
  req.body = std::move(body);
  if (auto signed_ok = SignBCE(req, id(), secret(), options_.clock->Now()); !signed_ok) {
    return errs::Fail(errs::Wrap(signed_ok.error(), "build baidu request"));
  }

  auto response = adapterutil::Send(client(), context, req, kNames, "build baidu request");
  if (!response) return errs::Fail(response.error());
  if (response->status >= 200 && response->status <= 299) return std::move(*response);

  // The error body names credential failures whatever the status.
  std::string code;
  std::string message;
  if (auto parsed = jsonx::Parse(response->body); parsed && parsed->is_object()) {
    std::string request_id;
    jsonx::Reader r(*parsed, "error");
    r.String("code", code).String("message", message).String("requestId", request_id);
  }
  errs::Error err = IsAuthError(code)
                        ? Permanent(fmt::format("baidu authentication failed: {}", message))
                        : adapterutil::ClassifyHTTPError(kService, response->status);
  return errs::Fail(adapterutil::WithUpstreamResponse(err, kService, *response));
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto response = Call(context, kListPath, ListBody("", 1, 1));
  if (!response) return errs::Fail(response.error());
  ListResponse decoded;
  if (!DecodeList(response->body, decoded)) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
  return {};
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  const std::string name = adapterutil::NormalizeZone(zone);
  if (name.empty()) return errs::Fail(Validation("baidu zone name is required"));
  std::vector<Record> out;
  adapterutil::PageGuard guard;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto response = Call(context, kListPath, ListBody(name, page, kPageSize));
    if (!response) return errs::Fail(response.error());
    ListResponse decoded;
    if (!DecodeList(response->body, decoded)) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    for (const RemoteRecord& rr : decoded.result) {
      auto record = ToProviderRecord(rr, name);
      if (!record) return errs::Fail(record.error());
      if (guard.Admit(record->id)) out.push_back(std::move(*record));
    }
    if (!guard.EndPage(decoded.result.size())) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    if (decoded.result.empty()) return out;
    if (decoded.total_count > 0 && static_cast<int64_t>(out.size()) >= decoded.total_count) {
      return out;
    }
    if (!guard.MayFetchAnother(decoded.total_count, kPageSize)) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
  }
  return errs::Fail(Permanent("baidu record list page limit exceeded"));
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return errs::Fail(checked.error());
  const int64_t ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  nlohmann::ordered_json j;
  j["domain"] = adapterutil::SplitRecordName(record.name, name);
  j["rdType"] = record.type;
  j["ttl"] = ttl;
  j["rdata"] = record.value;
  j["zoneName"] = name;
  auto response = Call(context, kAddPath, jsonx::Dump(j));
  if (!response) return errs::Fail(response.error());

  uint64_t record_id = 0;
  bool decoded = false;
  if (auto parsed = jsonx::Parse(response->body)) {
    int64_t code = 0;
    std::string message;
    jsonx::Reader r(*parsed, "response");
    r.Int("code", code).String("message", message);
    decoded = r && ReadUnsigned(*parsed, "recordId", record_id);
  }
  if (!decoded) return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  // The record is made; a reply that names no new ID leaves the caller's.
  Record created = record;
  if (record_id != 0) created.id = std::to_string(record_id);
  created.ttl = ttl;
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {.require_id = true});
  if (!checked) return checked;
  auto id = ParseRecordID(record.id);
  if (!id) return errs::Fail(id.error());
  nlohmann::ordered_json j;
  j["recordId"] = *id;
  j["domain"] = adapterutil::SplitRecordName(record.name, name);
  j["rdType"] = record.type;
  j["ttl"] = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  j["rdata"] = record.value;
  j["zoneName"] = name;
  auto response = Call(context, kEditPath, jsonx::Dump(j));
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("baidu DNS record ID is required for deletion"));
  }
  auto id = ParseRecordID(record.id);
  if (!id) return errs::Fail(id.error());
  nlohmann::ordered_json j;
  j["recordId"] = *id;
  j["domain"] = adapterutil::SplitRecordName(record.name, name);
  j["zoneName"] = name;
  auto response = Call(context, kDeletePath, jsonx::Dump(j));
  if (!response) return errs::Fail(response.error());
  return {};
}

}  // namespace provider::baidu
