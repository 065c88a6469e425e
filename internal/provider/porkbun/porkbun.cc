#include "internal/provider/porkbun/porkbun.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/text/text.h"

namespace provider::porkbun {

namespace detail_porkbun {

constexpr std::string_view kService = "porkbun";
constexpr adapterutil::ServiceNames kNames{"porkbun", "porkbun"};

struct StatusResponse {
  std::string status;
  std::string message;
};

struct PorkbunRecord {
  std::string id;
  std::string name;
  std::string type;
  std::string content;
  std::string ttl;
  std::string notes;
};

using adapterutil::Validation;
using adapterutil::Permanent;

// "status" and "message" of any reply; a body that does not fit leaves
// both empty.
StatusResponse ReadStatus(std::string_view body) {
  StatusResponse out;
  auto parsed = jsonx::Parse(body);
  if (!parsed || !parsed->is_object()) return out;
  jsonx::Reader r(*parsed, "statusResponse");
  r.String("status", out.status).String("message", out.message);
  if (!r) return {};
  return out;
}

errs::Error ClassifyAPIError(const std::string& message) {
  std::string lower = text::ToLower(message);
  auto has = [&](std::string_view part) { return lower.find(part) != std::string::npos; };
  if (has("auth") || has("invalid api key")) {
    return Permanent(fmt::format("porkbun authentication failed: {}", message));
  }
  if (has("rate limit")) {
    return apperror::New(apperror::kRateLimit, fmt::format("porkbun rate limit exceeded: {}", message));
  }
  if (has("not found") || has("does not exist") || has("doesn't exist")) {
    return apperror::New(apperror::kNotFound, fmt::format("porkbun resource not found: {}", message));
  }
  return Permanent(fmt::format("porkbun API error: {}", message));
}

bool ReadRecord(const jsonx::Json& j, PorkbunRecord& out) {
  if (!j.is_object()) return false;
  jsonx::Reader r(j, "porkbunRecord");
  r.String("name", out.name).String("type", out.type).String("content", out.content).String(
      "notes", out.notes);
  return r && adapterutil::ReadTextOrInteger(j, "id", out.id) &&
         adapterutil::ReadTextOrInteger(j, "ttl", out.ttl);
}

// The records of a retrieve reply; false when the body does not fit.
bool DecodeRetrieve(std::string_view body, std::vector<PorkbunRecord>& records) {
  auto parsed = jsonx::Parse(body);
  if (!parsed || !parsed->is_object()) return false;
  return adapterutil::ForEachArrayElement(*parsed, "records", [&](const jsonx::Json& element) {
    PorkbunRecord record;
    if (!ReadRecord(element, record)) return false;
    records.push_back(std::move(record));
    return true;
  });
}

// Porkbun lists names either relative to the domain or fully qualified;
// both forms end up fully qualified.
std::string ListedName(std::string_view name, const std::string& zone) {
  if (name.empty() || name == "@") return zone;
  if (adapterutil::InZone(name, zone)) return adapterutil::NormalizeZoneKeepCase(name);
  return adapterutil::RecordNameFromLabel(name, zone);
}

errs::Result<Record> ToProviderRecord(const PorkbunRecord& pr, const std::string& zone) {
  auto out = adapterutil::ToRecord(kService,
                                   {pr.id, pr.name, pr.type, pr.content,
                                    adapterutil::ParseDecimal(pr.ttl).value_or(0), pr.notes},
                                   zone, kDefaultTTL);
  if (out) out->name = ListedName(pr.name, zone);
  return out;
}

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{"porkbun apikey and secretapikey must not be empty",
                                             "invalid Porkbun API URL"};

}  // namespace detail_porkbun

using namespace detail_porkbun;

std::string APIRootPath(std::string_view dns_path) {
  std::string_view p = dns_path;
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  if (p.ends_with("/dns")) p.remove_suffix(4);
  return std::string(p);
}

errs::Result<std::unique_ptr<Provider>> New(std::string api_key, std::string secret_api_key,
                                            std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL, std::move(api_key),
                                                  std::move(secret_api_key), std::move(client));
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string api_key,
                                                    std::string secret_api_key,
                                                    std::shared_ptr<httpclient::Client> client) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(api_key),
                                                  std::move(secret_api_key), std::move(client));
}

httpclient::URL Provider::DNSPath(const std::vector<std::string>& segments) const {
  return httpclient::JoinPath(base_url(), segments);
}

errs::Result<std::string> Provider::AuthBody() const {
  nlohmann::ordered_json j;
  j["apikey"] = id();
  j["secretapikey"] = secret();
  auto body = adapterutil::EncodeJSON(j);
  if (!body) {
    return errs::Fail(apperror::New(apperror::kInternal,
                                    errs::Wrap(body.error(), "encode porkbun request")));
  }
  return body;
}

errs::Result<std::string> Provider::MutationBody(std::string_view zone,
                                                 const Record& record) const {
  nlohmann::ordered_json j;
  j["apikey"] = id();
  j["secretapikey"] = secret();
  j["name"] = adapterutil::SplitRecordNameApex(record.name, zone, "");
  j["type"] = record.type;
  j["content"] = record.value;
  j["ttl"] = std::to_string(adapterutil::ResolveTTL(record.ttl, kDefaultTTL));
  jsonx::SetIfNotEmpty(j, "notes", adapterutil::MarkerToNote(record.marker));
  auto body = adapterutil::EncodeJSON(j);
  if (!body) {
    return errs::Fail(apperror::New(apperror::kInternal,
                                    errs::Wrap(body.error(), "encode porkbun request")));
  }
  return body;
}

errs::Result<httpclient::Response> Provider::Call(const ctx::Context& context,
                                                  const httpclient::URL& url,
                                                  std::string body) const {
  httpclient::Request req;
  req.method = "POST";
  req.url = url.String();
  req.headers.Set("Content-Type", "application/json");
  req.body = std::move(body);
  auto response = adapterutil::Send(client(), context, req, kNames, "build porkbun request");
  // The body carries the key pair.
  Wipe(req.body);
  if (!response) return errs::Fail(response.error());
  StatusResponse status = ReadStatus(response->body);
  if (response->status < 200 || response->status > 299) {
    // The status decides the kind; the service's own words stay with it.
    const std::string words = status.status == "ERROR" ? status.message : "";
    return errs::Fail(adapterutil::WithUpstreamResponse(
        adapterutil::ClassifyHTTPError(kService, response->status, words), kService, *response));
  }
  if (status.status == "ERROR") {
    return errs::Fail(
        adapterutil::WithUpstreamResponse(ClassifyAPIError(status.message), kService, *response));
  }
  return std::move(*response);
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto body = AuthBody();
  if (!body) return errs::Fail(body.error());
  httpclient::URL url = base_url();
  url.path = APIRootPath(base_url().path) + "/ping";
  auto response = Call(context, url, std::move(*body));
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto body = AuthBody();
  if (!body) return errs::Fail(body.error());
  auto response = Call(context, DNSPath({"retrieve", *z}), std::move(*body));
  if (!response) return errs::Fail(response.error());
  std::vector<PorkbunRecord> listed;
  if (!DecodeRetrieve(response->body, listed)) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
  std::vector<Record> out;
  out.reserve(listed.size());
  for (const PorkbunRecord& pr : listed) {
    auto record = ToProviderRecord(pr, *z);
    if (!record) return errs::Fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {});
  if (!checked) return errs::Fail(checked.error());
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto body = MutationBody(*z, record);
  if (!body) return errs::Fail(body.error());
  auto response = Call(context, DNSPath({"create", *z}), std::move(*body));
  if (!response) return errs::Fail(response.error());
  auto parsed = jsonx::Parse(response->body);
  std::string id;
  if (!parsed || !parsed->is_object() || !adapterutil::ReadTextOrInteger(*parsed, "id", id) ||
      text::TrimSpace(id).empty()) {
    return errs::Fail(adapterutil::InvalidResponseError(kService, *response));
  }
  Record created = record;
  created.id = std::move(id);
  created.ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  auto checked = adapterutil::ValidateMutationRecord(kService, record, {.require_id = true});
  if (!checked) return checked;
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto body = MutationBody(*z, record);
  if (!body) return errs::Fail(body.error());
  auto response =
      Call(context, DNSPath({"edit", *z, std::string(text::TrimSpace(record.id))}),
           std::move(*body));
  if (!response) return errs::Fail(response.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  std::string_view id = text::TrimSpace(record.id);
  if (id.empty()) return errs::Fail(Validation("porkbun DNS record ID is required for deletion"));
  auto z = adapterutil::RequireZone(kService, zone);
  if (!z) return errs::Fail(z.error());
  auto body = AuthBody();
  if (!body) return errs::Fail(body.error());
  auto response = Call(context, DNSPath({"delete", *z, std::string(id)}), std::move(*body));
  if (!response) return errs::Fail(response.error());
  return {};
}

}  // namespace provider::porkbun
