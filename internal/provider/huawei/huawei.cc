#include "internal/provider/huawei/huawei.h"

#include <algorithm>
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/provider/signing/signing.h"
#include "internal/text/text.h"

namespace provider::huawei {

namespace detail_huawei {

constexpr std::string_view kService = "huawei";
constexpr adapterutil::ServiceNames kNames{"huawei", "huawei"};
constexpr std::string_view kSignedHeaders = "content-type;host;x-sdk-content-sha256;x-sdk-date";

struct Recordset {
  std::string id;
  std::string name;
  std::string type;
  int64_t ttl = 0;
  std::vector<std::string> records;
  std::string description;
};

using adapterutil::Validation;
using adapterutil::Permanent;

bool ReadRecordset(const jsonx::Json& j, Recordset& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "recordset");
  r.String("id", out.id)
      .String("name", out.name)
      .String("type", out.type)
      .Int("ttl", out.ttl)
      .Strings("records", out.records)
      .String("description", out.description);
  return static_cast<bool>(r);
}

// The elements of the array member name of a JSON object body; false when
// the body is no object or the member is no array of fitting elements.
template <typename T, typename ReadFn>
bool DecodeArray(const jsonx::Json& body, std::string_view name, ReadFn read,
                 std::vector<T>& out) {
  if (!body.is_object()) return false;
  return adapterutil::ForEachArrayElement(body, name, [&](const jsonx::Json& element) {
    T item;
    if (!read(element, item)) return false;
    out.push_back(std::move(item));
    return true;
  });
}

struct Zone {
  std::string id;
  std::string name;
};

bool ReadZone(const jsonx::Json& j, Zone& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "zone");
  r.String("id", out.id).String("name", out.name);
  return static_cast<bool>(r);
}

bool DecodeZones(std::string_view body, std::vector<Zone>& zones) {
  auto parsed = jsonx::Parse(body);
  return parsed && DecodeArray<Zone>(*parsed, "zones", ReadZone, zones);
}

errs::Result<Record> ToProviderRecord(const Recordset& rs) {
  if (rs.type.empty() || rs.records.empty()) {
    return errs::Fail(Permanent("huawei returned an invalid DNS record"));
  }
  Record out;
  out.id = rs.id;
  out.name = rs.name;
  if (!out.name.empty() && out.name.back() == '.') out.name.pop_back();
  out.type = rs.type;
  out.value = rs.records.front();
  out.ttl = adapterutil::ResolveTTL(rs.ttl, kDefaultTTL);
  out.marker = adapterutil::MarkerFromNote(rs.description);
  return out;
}

// The refusal of a create beyond the account's record set quota.
constexpr std::string_view kQuotaCode = "DNS.0403";

bool IsGatewayAuthCode(std::string_view code) {
  return code == "APIGW.0301" || code == "APIGW.0302" || code == "APIGW.0303" ||
         code == "APIGW.0308";
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes a path segment; a malformed escape stays as written.
std::string UnescapeSegment(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::string FormatSdkDate(timeutil::Time now) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const auto day = std::chrono::floor<std::chrono::days>(secs);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{secs - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{"huawei AccessKey and SecretKey must not be empty",
                                             "invalid Huawei Cloud DNS API URL"};

}  // namespace detail_huawei

using namespace detail_huawei;

std::string Escape(std::string_view s) { return signing::PercentEncode(s); }

std::string CanonicalURI(std::string_view escaped_path) {
  if (escaped_path.empty()) return "/";
  std::vector<std::string> pieces;
  for (const std::string& segment : text::Split(escaped_path, "/")) {
    pieces.push_back(Escape(UnescapeSegment(segment)));
  }
  std::string uri = text::Join(pieces, "/");
  if (!uri.ends_with('/')) uri += '/';
  return uri;
}

std::string CanonicalQueryString(std::string_view raw_query) {
  std::map<std::string, std::vector<std::string>> members;
  for (auto& [key, value] : httpclient::ParseQuery(raw_query)) {
    members[key].push_back(value);
  }
  std::vector<std::string> pairs;
  for (auto& [key, values] : members) {
    std::sort(values.begin(), values.end());
    for (const std::string& value : values) pairs.push_back(Escape(key) + "=" + Escape(value));
  }
  return text::Join(pairs, "&");
}

void SignHWS(std::string_view access_key, std::string_view secret_key,
             httpclient::Request& request, std::string_view body, timeutil::Time now) {
  const std::string date = FormatSdkDate(now);
  const std::string body_hash = adapterutil::Sha256Hex(body);
  if (!request.headers.Has("Content-Type")) {
    request.headers.Set("Content-Type", "application/json");
  }
  request.headers.Set("X-Sdk-Date", date);
  request.headers.Set("X-Sdk-Content-Sha256", body_hash);

  httpclient::URL url;
  if (auto parsed = httpclient::ParseURL(request.url)) url = std::move(*parsed);
  std::string host = request.headers.Get("Host");
  if (host.empty()) host = url.host;

  const std::string canonical = fmt::format(
      "{}\n{}\n{}\ncontent-type:{}\nhost:{}\nx-sdk-content-sha256:{}\nx-sdk-date:{}\n\n{}\n{}",
      request.method, CanonicalURI(url.path), CanonicalQueryString(url.raw_query),
      request.headers.Get("Content-Type"), host, body_hash, date, kSignedHeaders, body_hash);
  const std::string to_sign =
      fmt::format("SDK-HMAC-SHA256\n{}\n{}", date, adapterutil::Sha256Hex(canonical));
  const std::string signature = adapterutil::HexEncode(adapterutil::HmacSha256(secret_key, to_sign));
  request.headers.Set("Authorization",
                      fmt::format("SDK-HMAC-SHA256 Access={}, SignedHeaders={}, Signature={}",
                                  access_key, kSignedHeaders, signature));
}

Provider::Provider(adapterutil::KeyPairFrame frame, Options options)
    : KeyPairAdapter(std::move(frame)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<timeutil::SystemClock>();
}

errs::Result<std::unique_ptr<Provider>> New(std::string access_key, std::string secret_key,
                                            std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL, std::move(access_key),
                                                  std::move(secret_key), std::move(client),
                                                  Options{});
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url,
                                                    std::string access_key, std::string secret_key,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(access_key),
                                                  std::move(secret_key), std::move(client),
                                                  std::move(options));
}

errs::Result<httpclient::Response> Provider::Call(const ctx::Context& context,
                                                  std::string_view method,
                                                  const std::vector<std::string>& segments,
                                                  const httpclient::QueryValues& query,
                                                  const nlohmann::ordered_json* body) const {
  std::string encoded;
  if (body != nullptr) {
    auto text = adapterutil::EncodeJSON(*body);
    if (!text) {
      return errs::Fail(apperror::New(
          apperror::kInternal,
          errs::Wrap(text.error(), fmt::format("encode huawei {} request", method))));
    }
    encoded = std::move(*text);
  }
  httpclient::URL url = httpclient::JoinPath(base_url(), segments);
  if (!query.empty()) url = httpclient::WithQuery(std::move(url), query);

  httpclient::Request req;
  req.method = std::string(method);
  req.url = url.String();
  req.headers.Set("Content-Type", "application/json");
  SignHWS(id(), secret(), req, encoded, options_.clock->Now());
  req.body = std::move(encoded);
  auto response = adapterutil::Send(client(), context, req, kNames, "build huawei request");
  if (!response) return errs::Fail(response.error());
  if (response->status >= 200 && response->status <= 299) return std::move(*response);

  std::string code;
  std::string message;
  if (auto parsed = jsonx::Parse(response->body); parsed && parsed->is_object()) {
    jsonx::Reader r(*parsed, "huaweiError");
    r.String("error_code", code).String("error_msg", message);
    if (!r) code.clear();
    // The DNS service itself words its refusals as "code" and "message".
    if (code.empty()) {
      jsonx::Reader service(*parsed, "dnsError");
      service.String("code", code).String("message", message);
      if (!service) code.clear();
    }
  }
  errs::Error err;
  if (IsGatewayAuthCode(code)) {
    err = Permanent(fmt::format("huawei authentication failed: {}", message));
  } else if (code == kQuotaCode) {
    err = adapterutil::QuotaExceeded(message);
  } else {
    err = adapterutil::ClassifyHTTPError(kService, response->status);
  }
  return errs::Fail(adapterutil::WithUpstreamResponse(err, kService, *response));
}

errs::Result<std::string> Provider::FindZone(const ctx::Context& context,
                                             const std::string& zone) const {
  auto response = Call(context, "GET", {"v2", "zones"}, {{"name", zone}}, nullptr);
  if (!response) return errs::Fail(response.error());
  std::vector<Zone> zones;
  if (!DecodeZones(response->body, zones)) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
  for (const Zone& z : zones) {
    if (!z.id.empty() && adapterutil::NormalizeZone(z.name) == zone) return z.id;
  }
  return errs::Fail(apperror::New(apperror::kNotFound,
                                  fmt::format("huawei zone {} not found", text::Quote(zone))));
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto response = Call(context, "GET", {"v2", "zones"}, {}, nullptr);
  if (!response) return errs::Fail(response.error());
  std::vector<Zone> zones;
  if (!DecodeZones(response->body, zones)) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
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
    auto response = Call(context, "GET", {"v2.1", "recordsets"},
                         {{"limit", std::to_string(kPageSize)},
                          {"name", *z + "."},
                          {"offset", std::to_string(offset)}},
                         nullptr);
    if (!response) return errs::Fail(response.error());
    auto parsed = jsonx::Parse(response->body);
    std::vector<Recordset> sets;
    int64_t total = 0;
    bool ok = parsed && DecodeArray<Recordset>(*parsed, "recordsets", ReadRecordset, sets);
    if (ok) {
      jsonx::Reader r(*parsed, "recordsetListResponse");
      r.Object("metadata", [&](jsonx::Reader& m) { m.Int("total_count", total); });
      ok = static_cast<bool>(r);
    }
    if (!ok) return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    if (sets.empty()) return out;
    for (const Recordset& rs : sets) {
      const std::string value = rs.records.empty() ? "" : rs.records.front();
      const std::string key = adapterutil::RecordKey({rs.id, rs.name, rs.type, value, 0, ""});
      if (!guard.Admit(key) || !adapterutil::InZone(rs.name, *z)) continue;
      auto record = ToProviderRecord(rs);
      if (!record) return errs::Fail(record.error());
      out.push_back(std::move(*record));
    }
    if (!guard.EndPage(sets.size())) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    offset += static_cast<int64_t>(sets.size());
    if (total > 0 && offset >= total) return out;
  }
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return errs::Fail(checked.error());
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto zone_id = FindZone(context, *z);
  if (!zone_id) return errs::Fail(zone_id.error());
  const int64_t ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  nlohmann::ordered_json body;
  body["name"] = record.name + ".";
  jsonx::SetIfNotEmpty(body, "description", adapterutil::MarkerToNote(record.marker));
  body["type"] = record.type;
  body["ttl"] = ttl;
  body["records"] = nlohmann::ordered_json::array({record.value});
  body["weight"] = 0;
  auto response = Call(context, "POST", {"v2.1", "zones", *zone_id, "recordsets"}, {}, &body);
  if (!response) return errs::Fail(response.error());
  auto parsed = jsonx::Parse(response->body);
  Recordset created;
  if (!parsed || !parsed->is_object() || !ReadRecordset(*parsed, created) ||
      text::TrimSpace(created.id).empty()) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
  Record out = record;
  out.id = created.id;
  out.ttl = ttl;
  return out;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {.require_id = true});
  if (!checked) return checked;
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto zone_id = FindZone(context, *z);
  if (!zone_id) return errs::Fail(zone_id.error());
  nlohmann::ordered_json body;
  body["name"] = record.name + ".";
  body["type"] = record.type;
  body["ttl"] = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  body["records"] = nlohmann::ordered_json::array({record.value});
  auto response = Call(context, "PUT",
                       {"v2.1", "zones", *zone_id, "recordsets",
                        std::string(text::TrimSpace(record.id))},
                       {}, &body);
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  std::string_view id = text::TrimSpace(record.id);
  if (id.empty()) return errs::Fail(Validation("huawei DNS record ID is required for deletion"));
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto zone_id = FindZone(context, *z);
  if (!zone_id) return errs::Fail(zone_id.error());
  auto response = Call(context, "DELETE",
                       {"v2.1", "zones", *zone_id, "recordsets", std::string(id)}, {}, nullptr);
  if (!response) return errs::Fail(response.error());
  return {};
}

}  // namespace provider::huawei
