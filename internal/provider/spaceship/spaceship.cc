#include "internal/provider/spaceship/spaceship.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/netip/netip.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/text/text.h"

namespace provider::spaceship {

namespace detail_spaceship {

constexpr std::string_view kService = "spaceship";
constexpr adapterutil::ServiceNames kNames{"spaceship", "spaceship"};

struct SpaceshipRecord {
  std::string type;
  // The record's value, read from the member its type uses.
  std::string address;
  std::string name;
  int64_t ttl = 0;
  // "custom" for the zone's own records; the service manages other groups
  // ("product", "personalNS") itself.
  std::string group;
  // Whether the adapter can express a record of this type as one value.
  bool expressible = true;
  // What tells the record from the others of the listing: its ID, or, for
  // a record that is not listed, its whole text.
  std::string key;
};

// The member that holds the value of a record of each type the adapter can
// express; types whose value spans several members (SRV, TLSA, CAA, HTTPS,
// SVCB) are not among them.
std::string_view ValueMember(std::string_view type) {
  if (type == "A" || type == "AAAA") return "address";
  if (type == "CNAME") return "cname";
  if (type == "TXT") return "value";
  if (type == "NS") return "nameserver";
  if (type == "MX") return "exchange";
  if (type == "PTR") return "pointer";
  if (type == "ALIAS") return "aliasName";
  return "";
}

// The group of the zone's own records.
constexpr std::string_view kCustomGroup = "custom";

// Whether a record is one of the zone's own that the adapter lists: records
// of the service's own groups and of types it cannot express are left out.
// A record without a type is kept, and fails as invalid.
bool Listed(const SpaceshipRecord& sr) {
  if (!sr.group.empty() && sr.group != kCustomGroup) return false;
  return sr.type.empty() || sr.expressible;
}

using adapterutil::Validation;
using adapterutil::Permanent;

errs::Error ClassifyAPIError(int status, const std::string& detail) {
  if (status == 401) return Permanent(fmt::format("spaceship authentication failed: {}", detail));
  return Permanent(fmt::format("spaceship API error (HTTP {}): {}", status, detail));
}

bool ReadRecord(const jsonx::Json& j, SpaceshipRecord& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "spaceshipRecord");
  r.String("type", out.type).String("name", out.name).Int("ttl", out.ttl).Object(
      "group", [&](jsonx::Reader& g) { g.String("type", out.group); });
  if (!r) return false;
  const std::string_view member = ValueMember(out.type);
  out.expressible = !member.empty();
  if (out.expressible) r.String(member, out.address);
  if (!r) return false;
  out.key = Listed(out) ? RecordID(out.type, out.name, out.address) : std::string(1, '\0') + j.dump();
  return true;
}

// One listing page; false when a non-empty body does not fit.
bool DecodePage(std::string_view body, std::vector<SpaceshipRecord>& items, int64_t& total) {
  if (body.empty()) return true;
  auto parsed = jsonx::Parse(body);
  if (!parsed) return false;
  jsonx::Reader r(*parsed, "recordListResponse");
  r.Int("total", total);
  if (!r) return false;
  return adapterutil::ForEachArrayElement(*parsed, "items", [&](const jsonx::Json& element) {
    SpaceshipRecord item;
    if (!ReadRecord(element, item)) return false;
    items.push_back(std::move(item));
    return true;
  });
}

errs::Result<Record> ToProviderRecord(const SpaceshipRecord& sr, const std::string& zone) {
  return adapterutil::ToRecord(
      kService, {RecordID(sr.type, sr.name, sr.address), sr.name, sr.type, sr.address, sr.ttl},
      zone, kDefaultTTL);
}

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{"spaceship API key and secret must not be empty",
                                             "invalid Spaceship API URL"};

}  // namespace detail_spaceship

using namespace detail_spaceship;

std::string RecordID(std::string_view type, std::string_view relative_name,
                     std::string_view value) {
  std::string label = text::ToLower(text::TrimSpace(relative_name));
  if (!label.empty() && label.back() == '.') label.pop_back();
  if (label.empty()) label.push_back('@');
  std::string canonical(value);
  if (auto addr = netip::ParseAddr(text::TrimSpace(value)); addr && addr->Zone().empty()) {
    canonical = addr->String();
  }
  return text::AsciiToUpper(type) + "/" + label + "/" + canonical;
}

errs::Result<std::unique_ptr<Provider>> New(std::string api_key, std::string api_secret,
                                            std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL, std::move(api_key),
                                                  std::move(api_secret), std::move(client));
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string api_key,
                                                    std::string api_secret,
                                                    std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(api_key),
                                                  std::move(api_secret), std::move(client));
}

errs::Result<httpclient::Response> Provider::Call(const ctx::Context& context,
                                                  std::string_view method,
                                                  const std::vector<std::string>& segments,
                                                  const httpclient::QueryValues& query,
                                                  const nlohmann::ordered_json* body) const {
  httpclient::Request req;
  if (body != nullptr) {
    auto text = adapterutil::EncodeJSON(*body);
    if (!text) {
      return errs::Fail(apperror::New(
          apperror::kInternal,
          errs::Wrap(text.error(), fmt::format("encode spaceship {} request", method))));
    }
    req.body = std::move(*text);
  }
  httpclient::URL url = httpclient::JoinPath(base_url(), segments);
  if (!query.empty()) url = httpclient::WithQuery(std::move(url), query);
  req.method = std::string(method);
  req.url = url.String();
  req.headers.Set("X-API-Key", id());
  req.headers.Set("X-API-Secret", secret());
  req.headers.Set("Content-Type", "application/json");
  req.headers.Set("Accept", "application/json");
  auto response = adapterutil::Send(client(), context, req, kNames, "build spaceship request");
  if (!response) return errs::Fail(response.error());
  if (response->status >= 200 && response->status <= 299) return std::move(*response);
  std::string detail;
  if (auto parsed = jsonx::Parse(response->body); parsed && parsed->is_object()) {
    jsonx::Reader r(*parsed, "problemResponse");
    r.String("detail", detail);
    if (!r) detail.clear();
  }
  errs::Error err = detail.empty() ? adapterutil::ClassifyHTTPError(kService, response->status)
                                   : ClassifyAPIError(response->status, detail);
  return errs::Fail(adapterutil::WithUpstreamResponse(err, kService, *response));
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto response = Call(context, "GET", {"domains"}, {{"skip", "0"}, {"take", "1"}}, nullptr);
  if (!response) return errs::Fail(response.error());
  if (response->body.empty()) return {};
  auto parsed = jsonx::Parse(response->body);
  bool ok = false;
  if (parsed) {
    jsonx::Reader r(*parsed, "domainListResponse");
    jsonx::Json items;
    int64_t total = 0;
    r.Raw("items", items).Int("total", total);
    ok = r && (items.is_null() || items.is_array());
  }
  if (!ok) return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  return {};
}

errs::Result<std::vector<Record>> Provider::List(const ctx::Context& context,
                                                 const std::string& zone) {
  std::vector<Record> out;
  adapterutil::PageGuard guard;
  int64_t skip = 0;
  for (int page = 0;; ++page) {
    if (page >= adapterutil::kMaxListPages) {
      return errs::Fail(adapterutil::PageLimitError(kService));
    }
    auto response = Call(context, "GET", {"dns", "records", zone},
                         {{"skip", std::to_string(skip)}, {"take", std::to_string(kPageSize)}},
                         nullptr);
    if (!response) return errs::Fail(response.error());
    std::vector<SpaceshipRecord> items;
    int64_t total = 0;
    if (!DecodePage(response->body, items, total)) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    for (const SpaceshipRecord& item : items) {
      if (!guard.Admit(item.key) || !Listed(item)) continue;
      auto record = ToProviderRecord(item, zone);
      if (!record) return errs::Fail(record.error());
      out.push_back(std::move(*record));
    }
    if (!guard.EndPage(items.size())) {
      return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
    }
    if (items.empty()) return out;
    skip += static_cast<int64_t>(items.size());
    if (total > 0 && skip >= total) return out;
  }
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  return List(context, *z);
}

errs::Status Provider::Upsert(const ctx::Context& context, const std::string& zone,
                              const Record& record) {
  nlohmann::ordered_json item;
  item["type"] = record.type;
  item["address"] = record.value;
  item["name"] = adapterutil::SplitRecordName(record.name, zone);
  item["ttl"] = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  nlohmann::ordered_json body;
  body["force"] = true;
  body["items"] = nlohmann::ordered_json::array({std::move(item)});
  auto response = Call(context, "PUT", {"dns", "records", zone}, {}, &body);
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Status Provider::Remove(const ctx::Context& context, const std::string& zone,
                              const std::vector<Record>& records) {
  nlohmann::ordered_json body = nlohmann::ordered_json::array();
  for (const Record& record : records) {
    nlohmann::ordered_json item;
    item["type"] = record.type;
    item["address"] = record.value;
    item["name"] = adapterutil::SplitRecordName(record.name, zone);
    body.push_back(std::move(item));
  }
  auto response = Call(context, "DELETE", {"dns", "records", zone}, {}, &body);
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return errs::Fail(checked.error());
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  if (auto ok = Upsert(context, *z, record); !ok) return errs::Fail(ok.error());
  Record created = record;
  created.id = RecordID(record.type, adapterutil::SplitRecordName(record.name, *z), record.value);
  created.ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {.require_id = true});
  if (!checked) return checked;
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  // The ID names the record being replaced; find its exact form.
  auto listed = List(context, *z);
  if (!listed) return errs::Fail(listed.error());
  const std::string wanted_id(text::TrimSpace(record.id));
  std::vector<Record> replaced;
  for (const Record& r : *listed) {
    if (r.id == wanted_id) replaced.push_back(r);
  }
  if (auto ok = Upsert(context, *z, record); !ok) return ok;
  const std::string new_id =
      RecordID(record.type, adapterutil::SplitRecordName(record.name, *z), record.value);
  std::erase_if(replaced, [&](const Record& r) { return r.id == new_id; });
  if (replaced.empty()) return {};
  return Remove(context, *z, replaced);
}

std::string Provider::UpdatedRecordID(std::string_view zone, const Record& record) const {
  return RecordID(record.type,
                  adapterutil::SplitRecordName(record.name, adapterutil::NormalizeZone(zone)),
                  record.value);
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return checked;
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  return Remove(context, *z, {record});
}

}  // namespace provider::spaceship
