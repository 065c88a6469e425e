#include "internal/provider/cloudns/cloudns.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/text/text.h"

namespace provider::cloudns {

namespace detail_cloudns {

constexpr std::string_view kService = "cloudns";
constexpr adapterutil::ServiceNames kNames{"cloudns", "cloudns"};

struct RemoteRecord {
  std::string id;
  std::string type;
  std::string host;
  std::string record;
  int64_t ttl = 0;
};

using adapterutil::Validation;
using adapterutil::Permanent;

// A listing page: an object of records keyed by record ID, in key order.
bool DecodeRecords(std::string_view body, std::vector<RemoteRecord>& out) {
  auto parsed = jsonx::Parse(body);
  // An empty zone is listed as an empty array rather than an empty object.
  if (parsed && parsed->is_array() && parsed->empty()) return true;
  if (!parsed || !parsed->is_object()) return false;
  for (const auto& [key, value] : parsed->items()) {
    RemoteRecord rec;
    if (!value.is_null()) {
      jsonx::Reader r(value, "record");
      r.String("id", rec.id).String("type", rec.type).String("host", rec.host).String("record", rec.record);
      if (!r) return false;
      rec.ttl = ParseRawTTL(jsonx::Member(value, "ttl"));
    }
    out.push_back(std::move(rec));
  }
  return true;
}

errs::Result<Record> ToProviderRecord(const RemoteRecord& rr, std::string_view zone) {
  return adapterutil::ToRecord(kService, {rr.id, rr.host, rr.type, rr.record, rr.ttl}, zone,
                               kDefaultTTL);
}

std::string TTLField(int64_t ttl) { return std::to_string(adapterutil::ResolveTTL(ttl, kDefaultTTL)); }

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{"cloudns auth-id and auth-password must not be empty",
                                             "invalid ClouDNS API URL"};

}  // namespace detail_cloudns

using namespace detail_cloudns;

int64_t ParseRawTTL(const nlohmann::json* value) {
  if (value == nullptr || value->is_null()) return 0;
  if (value->is_number_integer()) return value->get<int64_t>();
  if (value->is_number_unsigned()) {
    const auto n = value->get<uint64_t>();
    return n > static_cast<uint64_t>(INT64_MAX) ? 0 : static_cast<int64_t>(n);
  }
  if (!value->is_string()) return 0;
  return adapterutil::ParseDecimal(text::TrimSpace(value->get_ref<const std::string&>()))
      .value_or(0);
}

errs::Error ClassifyAPIError(std::string_view description) {
  const std::string lower = text::ToLower(description);
  if (lower.find("invalid authentication") != std::string::npos) {
    return Permanent(fmt::format("cloudns authentication failed: {}", description));
  }
  // "Request blocked. <ip> is sending more than 20 requests per second."
  if (lower.find("request blocked") != std::string::npos &&
      lower.find("requests per second") != std::string::npos) {
    return apperror::New(apperror::kRateLimit, fmt::format("cloudns rate limit exceeded: {}", description));
  }
  return Permanent(fmt::format("cloudns API error: {}", description));
}

errs::Result<std::unique_ptr<Provider>> New(std::string auth_id, std::string auth_password,
                                            std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL, std::move(auth_id),
                                                  std::move(auth_password), std::move(client));
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string auth_id,
                                                    std::string auth_password,
                                                    std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(auth_id),
                                                  std::move(auth_password), std::move(client));
}

errs::Result<httpclient::Response> Provider::Call(const ctx::Context& context,
                                                  std::string_view method,
                                                  httpclient::QueryValues fields) {
  httpclient::SetQuery(fields, "auth-id", id());
  httpclient::SetQuery(fields, "auth-password", secret());
  httpclient::URL url = base_url();
  if (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path += "/";
  url.path += method;
  url.fragment.clear();

  httpclient::Request req;
  req.method = "POST";
  req.url = url.String();
  req.body = httpclient::EncodeQuery(std::move(fields));
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");

  auto response = adapterutil::Send(client(), context, req, kNames,
                                    fmt::format("build cloudns {} request", method));
  // The form carries the credentials.
  provider::Wipe(req.body);
  if (!response) return errs::Fail(response.error());
  auto upstream = [&](const errs::Error& err) {
    return adapterutil::WithUpstreamResponse(err, kService, *response);
  };
  if (response->status < 200 || response->status > 299) {
    return errs::Fail(upstream(adapterutil::ClassifyHTTPError(kService, response->status)));
  }
  std::string status;
  std::string description;
  auto parsed = jsonx::Parse(response->body);
  bool decoded = false;
  if (parsed && parsed->is_object()) {
    jsonx::Reader r(*parsed, "response");
    r.String("status", status).String("statusDescription", description);
    decoded = static_cast<bool>(r);
  } else if (parsed && parsed->is_array() && parsed->empty() && method == "records.json") {
    decoded = true;  // an empty zone's listing carries no status
  }
  if (!decoded) return errs::Fail(upstream(Permanent("invalid cloudns API response")));
  if (status == "Failed") return errs::Fail(upstream(ClassifyAPIError(description)));
  return std::move(*response);
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto response = Call(context, "get-zones.json", {});
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  const std::string name = adapterutil::NormalizeZone(zone);
  if (name.empty()) return errs::Fail(Validation("cloudns zone name is required"));
  std::vector<Record> out;
  adapterutil::PageGuard guard;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto response = Call(context, "records.json",
                         {{"domain-name", name},
                          {"rows-per-page", std::to_string(kPageSize)},
                          {"page", std::to_string(page)}});
    if (!response) return errs::Fail(response.error());
    std::vector<RemoteRecord> records;
    if (!DecodeRecords(response->body, records)) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    for (const RemoteRecord& rr : records) {
      auto record = ToProviderRecord(rr, name);
      if (!record) return errs::Fail(record.error());
      if (guard.Admit(adapterutil::RecordKey(*record))) out.push_back(std::move(*record));
    }
    if (!guard.EndPage(records.size())) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    if (records.size() < static_cast<size_t>(kPageSize)) return out;
  }
  return errs::Fail(Permanent("cloudns record list page limit exceeded"));
}

errs::Result<std::optional<Record>> Provider::FindRecordByValue(const ctx::Context& context,
                                                                std::string_view zone,
                                                                const Record& record) {
  auto listed = ListRecords(context, zone);
  if (!listed) return errs::Fail(listed.error());
  const std::string wanted = adapterutil::NormalizeZone(record.name);
  for (Record& r : *listed) {
    if (r.name == wanted && r.type == record.type && r.value == record.value) {
      return std::optional<Record>(std::move(r));
    }
  }
  return std::optional<Record>();
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return errs::Fail(checked.error());
  auto with_marker = [&](Record found) {
    if (!record.marker.empty()) found.marker = record.marker;
    return found;
  };
  if (!record.marker.empty()) {
    auto existing = FindRecordByValue(context, name, record);
    if (!existing) return errs::Fail(existing.error());
    if (*existing) return with_marker(std::move(**existing));
  }
  auto added = Call(context, "add-record.json",
                    {{"domain-name", name},
                     {"host", adapterutil::SplitRecordName(record.name, name)},
                     {"type", record.type},
                     {"record", record.value},
                     {"ttl", TTLField(record.ttl)}});
  if (!added) return errs::Fail(added.error());
  auto found = FindRecordByValue(context, name, record);
  if (!found) return errs::Fail(found.error());
  if (!*found) return errs::Fail(Permanent("cloudns could not locate the created record"));
  return with_marker(std::move(**found));
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {.require_id = true});
  if (!checked) return checked;
  auto response = Call(context, "modify-record.json",
                       {{"domain-name", name},
                        {"record-id", std::string(text::TrimSpace(record.id))},
                        {"host", adapterutil::SplitRecordName(record.name, name)},
                        {"record", record.value},
                        {"ttl", TTLField(record.ttl)}});
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  const std::string_view id = text::TrimSpace(record.id);
  if (id.empty()) return errs::Fail(Validation("cloudns DNS record ID is required for deletion"));
  auto response =
      Call(context, "delete-record.json", {{"domain-name", name}, {"record-id", std::string(id)}});
  if (!response) return errs::Fail(response.error());
  return {};
}

}  // namespace provider::cloudns
