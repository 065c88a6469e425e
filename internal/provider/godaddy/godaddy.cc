#include "internal/provider/godaddy/godaddy.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/text/text.h"

namespace provider::godaddy {

namespace detail_godaddy {

constexpr std::string_view kService = "godaddy";
constexpr adapterutil::ServiceNames kNames{"godaddy", "godaddy"};

struct RemoteRecord {
  std::string data;
  std::string name;
  int64_t ttl = 0;
  std::string type;
};

using adapterutil::Validation;
using adapterutil::Permanent;

errs::Error ClassifyHTTPError(int status) {
  if (status == 404) return apperror::New(apperror::kNotFound, "godaddy resource not found");
  return adapterutil::ClassifyHTTPError(kService, status);
}

// A JSON array whose elements read with read; an empty body is an empty
// list. False when the body does not fit.
template <typename T, typename ReadFn>
bool DecodeList(std::string_view body, ReadFn read, std::vector<T>& out) {
  if (body.empty()) return true;
  auto parsed = jsonx::Parse(body);
  if (!parsed) return false;
  if (parsed->is_null()) return true;
  if (!parsed->is_array()) return false;
  for (const jsonx::Json& item : *parsed) {
    T value;
    if (!item.is_null() && !read(item, value)) return false;
    out.push_back(std::move(value));
  }
  return true;
}

bool ReadRecord(const jsonx::Json& j, RemoteRecord& out) {
  jsonx::Reader r(j, "record");
  r.String("data", out.data).String("name", out.name).Int("ttl", out.ttl).String("type", out.type);
  return static_cast<bool>(r);
}

bool ReadDomain(const jsonx::Json& j, std::string& out) {
  jsonx::Reader r(j, "domain");
  r.String("domain", out);
  return static_cast<bool>(r);
}

errs::Result<Record> ToProviderRecord(const RemoteRecord& rr, std::string_view zone) {
  std::string_view label = rr.name;
  if (!label.empty() && label.back() == '.') label.remove_suffix(1);
  return adapterutil::ToRecord(
      kService, {RecordID(rr.type, label), label, rr.type, rr.data, rr.ttl}, zone, kDefaultTTL);
}

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{"godaddy key and secret must not be empty",
                                             "invalid GoDaddy API URL"};

}  // namespace detail_godaddy

using namespace detail_godaddy;

std::string RecordID(std::string_view type, std::string_view label) {
  return std::string(type) + "/" + text::ToLower(label);
}

std::optional<std::pair<std::string, std::string>> ParseRecordID(std::string_view id) {
  id = text::TrimSpace(id);
  const size_t slash = id.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view type = id.substr(0, slash);
  std::string_view label = id.substr(slash + 1);
  if (type.empty() || label.empty() || label.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{std::string(type), std::string(label)};
}

std::string RecordsPath(std::string_view zone, std::string_view type, std::string_view label) {
  return "/v1/domains/" + httpclient::PathEscape(zone) + "/records/" + std::string(type) + "/" +
         httpclient::PathEscape(label);
}

errs::Result<std::unique_ptr<Provider>> New(std::string key, std::string secret,
                                            std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL, std::move(key),
                                                  std::move(secret), std::move(client));
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string key,
                                                    std::string secret,
                                                    std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(key),
                                                  std::move(secret), std::move(client));
}

errs::Result<httpclient::Response> Provider::Call(const ctx::Context& context,
                                                  std::string_view method,
                                                  const std::string& path,
                                                  const std::string* body) {
  httpclient::URL url = base_url();
  if (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path += path;
  url.raw_query.clear();
  url.force_query = false;
  url.fragment.clear();

  httpclient::Request req;
  req.method = std::string(method);
  req.url = url.String();
  if (body != nullptr) req.body = *body;
  req.headers.Add("Content-Type", "application/json");
  req.headers.Add("Authorization", "sso-key " + id() + ":" + secret());

  auto response = adapterutil::Send(client(), context, req, kNames, "build godaddy request");
  if (!response) return errs::Fail(response.error());
  if (response->status < 200 || response->status > 299) {
    return errs::Fail(
        adapterutil::WithUpstreamResponse(ClassifyHTTPError(response->status), kService, *response));
  }
  return std::move(*response);
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto response = Call(context, "GET", "/v1/domains", nullptr);
  if (!response) return errs::Fail(response.error());
  std::vector<std::string> domains;
  if (!DecodeList<std::string>(response->body, ReadDomain, domains)) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
  return {};
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  const std::string name = adapterutil::NormalizeZone(zone);
  if (name.empty()) return errs::Fail(Validation("godaddy zone name is required"));
  auto response = Call(context, "GET", "/v1/domains/" + httpclient::PathEscape(name) + "/records",
                       nullptr);
  if (!response) return errs::Fail(response.error());
  std::vector<RemoteRecord> records;
  if (!DecodeList<RemoteRecord>(response->body, ReadRecord, records)) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
  std::vector<Record> out;
  out.reserve(records.size());
  for (const RemoteRecord& rr : records) {
    auto record = ToProviderRecord(rr, name);
    if (!record) return errs::Fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

errs::Status Provider::Put(const ctx::Context& context, std::string_view zone,
                           const Record& record, std::string* label_out) {
  std::string label = adapterutil::SplitRecordName(record.name, zone);
  nlohmann::ordered_json item;
  item["data"] = record.value;
  item["name"] = label;
  item["ttl"] = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  item["type"] = record.type;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  list.push_back(std::move(item));
  const std::string body = jsonx::Dump(list);
  auto response = Call(context, "PUT", RecordsPath(zone, record.type, label), &body);
  if (!response) return errs::Fail(response.error());
  if (label_out != nullptr) *label_out = std::move(label);
  return {};
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return errs::Fail(checked.error());
  std::string label;
  if (auto ok = Put(context, name, record, &label); !ok) return errs::Fail(ok.error());
  Record created = record;
  created.id = RecordID(record.type, label);
  created.name = adapterutil::RecordNameFromLabel(label, name);
  created.ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return checked;
  std::optional<std::pair<std::string, std::string>> before;
  if (!text::TrimSpace(record.id).empty()) {
    before = ParseRecordID(record.id);
    if (!before || (before->first != "A" && before->first != "AAAA")) {
      return errs::Fail(Validation("godaddy DNS record ID is invalid"));
    }
  }
  std::string label;
  if (auto ok = Put(context, name, record, &label); !ok) return ok;
  if (!before || (before->first == record.type && text::EqualFold(before->second, label))) return {};
  // Renamed (or retyped): the record under the old identity goes. One
  // already gone is fine.
  auto removed = Call(context, "DELETE", RecordsPath(name, before->first, before->second), nullptr);
  if (!removed && apperror::KindOf(removed.error()) != apperror::kNotFound) {
    return errs::Fail(errs::Wrap(removed.error(), "remove renamed godaddy DNS record"));
  }
  return {};
}

std::string Provider::UpdatedRecordID(std::string_view zone, const Record& record) const {
  return RecordID(record.type,
                  adapterutil::SplitRecordName(record.name, adapterutil::NormalizeZone(zone)));
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  std::string type;
  std::string label;
  if (!text::TrimSpace(record.id).empty()) {
    auto identity = ParseRecordID(record.id);
    if (!identity) return errs::Fail(Validation("godaddy DNS record ID is invalid"));
    type = std::move(identity->first);
    label = std::move(identity->second);
  } else {
    if (text::TrimSpace(record.name).empty() || text::TrimSpace(record.type).empty()) {
      return errs::Fail(Validation("godaddy DNS record name and type are required for deletion"));
    }
    type = record.type;
    label = adapterutil::SplitRecordName(record.name, name);
  }
  if (type != "A" && type != "AAAA") {
    return errs::Fail(Validation("godaddy only supports A and AAAA deletions"));
  }
  auto response = Call(context, "DELETE", RecordsPath(name, type, label), nullptr);
  if (!response) return errs::Fail(response.error());
  return {};
}

}  // namespace provider::godaddy
