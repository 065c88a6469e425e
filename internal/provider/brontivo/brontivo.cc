#include "internal/provider/brontivo/brontivo.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/text/text.h"

namespace provider::brontivo {

namespace detail_brontivo {

// The fixed word of the mutation checks and the record conversion.
constexpr std::string_view kWord = "brontivo";

constexpr std::string_view kListPath = "/api/Dns/DescribeRecordIndex";
constexpr std::string_view kAddPath = "/api/Dns/AddDomainRecord";
constexpr std::string_view kUpdatePath = "/api/Dns/UpdateDomainRecord";
constexpr std::string_view kDeletePath = "/api/Dns/DeleteDomainRecord";

struct Envelope {
  std::string request_id;
  std::string id;
  std::string error;
};

struct RemoteRecord {
  int64_t id = 0;
  std::string host;
  std::string type;
  std::string value;
  int64_t ttl = 0;
  std::string remark;
};

using adapterutil::Permanent;
using adapterutil::IsBuildFailure;

bool DecodeEnvelope(const jsonx::Json& j, Envelope& out) {
  jsonx::Reader r(j, "response");
  r.String("RequestId", out.request_id).String("error", out.error);
  // "Id" comes as text or as an integer.
  return r && adapterutil::ReadTextOrInteger(j, "Id", out.id);
}

bool DecodeRecords(const jsonx::Json& j, std::vector<RemoteRecord>& out) {
  jsonx::Json data;
  jsonx::Reader r(j, "response");
  r.Raw("Data", data);
  if (!r) return false;
  if (data.is_null()) return true;
  if (!data.is_array()) return false;
  for (const jsonx::Json& item : data) {
    RemoteRecord rec;
    if (!item.is_null()) {
      std::string domain;
      int64_t state = 0;
      jsonx::Reader ir(item, "record");
      ir.Int("id", rec.id)
          .String("domain", domain)
          .String("host", rec.host)
          .String("type", rec.type)
          .String("value", rec.value)
          .Int("state", state)
          .Int("ttl", rec.ttl)
          .String("remark", rec.remark);
      if (!ir) return false;
    }
    out.push_back(std::move(rec));
  }
  return true;
}

errs::Result<Record> ToProviderRecord(const RemoteRecord& rr, std::string_view zone) {
  return adapterutil::ToRecord(
      kWord, {std::to_string(rr.id), rr.host, rr.type, rr.value, rr.ttl, rr.remark}, zone,
      kDefaultTTL);
}

// The name of a record in a comparison: trimmed, without a trailing dot.
std::string_view ComparableName(std::string_view name) {
  name = text::TrimSpace(name);
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return name;
}

void AddRecordParams(signing::Params& params, const Record& record, std::string_view zone) {
  params["Host"] = adapterutil::SplitRecordName(record.name, zone);
  params["Type"] = record.type;
  params["Value"] = record.value;
  params["Ttl"] = std::to_string(adapterutil::ResolveTTL(record.ttl, kDefaultTTL));
  if (!record.marker.empty()) params["Remark"] = adapterutil::MarkerToNote(record.marker);
}

}  // namespace detail_brontivo

using namespace detail_brontivo;

const errs::Error& ErrConnectionTestRequiresZone() {
  static const errs::Error err = errs::New("connection test requires a DNS zone");
  return err;
}

errs::Result<std::string> SignedQuery(signing::Params params, std::string_view access_instance_id,
                                      std::string_view secret, int64_t nonce, timeutil::Time now) {
  params.erase("Signature");
  params["AccessInstanceID"] = std::string(access_instance_id);
  params["SignatureMethod"] = "HMAC-SHA1";
  params["SignatureNonce"] = std::to_string(nonce);
  params["Timestamp"] = timeutil::FormatRFC3339Seconds(now);
  auto signature = signing::SignRPC("GET", params, secret);
  if (!signature) return errs::Fail(signature.error());
  params["Signature"] = std::move(*signature);
  return signing::EncodeParams(params);
}

errs::Error ClassifyAPIError(std::string_view site, std::string_view error_text) {
  const std::string lower = text::ToLower(error_text);
  if (text::TrimSpace(lower) == "domain.empty") {
    return Permanent(fmt::format(
        "{} domain is not active or is not owned by the configured access instance", site));
  }
  for (std::string_view word : {"signature", "accesskey", "auth", "credential", "permission", "denied"}) {
    if (lower.find(word) != std::string::npos) {
      return Permanent(fmt::format("{} authentication failed: {}", site, error_text));
    }
  }
  return Permanent(fmt::format("{} API error: {}", site, error_text));
}

Provider::Provider(adapterutil::KeyPairFrame frame, std::string name, Options options)
    : KeyPairAdapter(std::move(frame)), name_(std::move(name)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<timeutil::SystemClock>();
}

errs::Result<std::unique_ptr<Provider>> New(std::string site, std::string_view base_url,
                                            std::string access_instance_id, std::string secret,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options) {
  const std::string empty_credentials = fmt::format("{} id and secret must not be empty", site);
  const std::string invalid_url = fmt::format("invalid {} API URL", site);
  return adapterutil::NewKeyPairAdapter<Provider>(
      {empty_credentials, invalid_url}, base_url, std::move(access_instance_id), std::move(secret),
      std::move(client), std::move(site), std::move(options));
}

int64_t Provider::NextNonce(timeutil::Time now) {
  const int64_t wanted = now.time_since_epoch().count();
  int64_t last = last_nonce_.load();
  for (;;) {
    const int64_t next = wanted > last ? wanted : last + 1;
    if (last_nonce_.compare_exchange_weak(last, next)) return next;
  }
}

errs::Result<Provider::Reply> Provider::Call(const ctx::Context& context, std::string_view path,
                                             signing::Params params) {
  const timeutil::Time now = options_.clock->Now();
  auto query = SignedQuery(std::move(params), id(), secret(), NextNonce(now), now);
  if (!query) {
    return errs::Fail(apperror::New(
        apperror::kInternal, errs::Wrap(query.error(), fmt::format("build {} {} request", name_, path))));
  }
  httpclient::URL url = base_url();
  if (!url.path.empty() && url.path.back() == '/') url.path.pop_back();
  url.path += path;
  url.raw_query = std::move(*query);
  url.force_query = false;
  url.fragment.clear();

  httpclient::Request req;
  req.method = "GET";
  req.url = url.String();
  req.headers.Add("Accept", "application/json");
  req.max_response_bytes = adapterutil::kMaxResponseBytes;

  const adapterutil::ServiceNames names{name_, name_};
  auto response = client().Do(context, req);
  if (!response) {
    const errs::Error& err = response.error();
    if (!context.Done() && IsBuildFailure(err)) {
      return errs::Fail(apperror::New(
          apperror::kInternal, errs::Wrap(err, fmt::format("build {} {} request", name_, path))));
    }
    return errs::Fail(adapterutil::TransportFailure(context, names, err));
  }
  auto upstream = [&](const errs::Error& err) {
    return adapterutil::WithUpstreamResponse(err, name_, *response);
  };
  if (response->status < 200 || response->status > 299) {
    return errs::Fail(upstream(adapterutil::ClassifyHTTPError(name_, response->status)));
  }
  Envelope envelope;
  auto parsed = jsonx::Parse(response->body);
  if (!parsed || !DecodeEnvelope(*parsed, envelope)) {
    return errs::Fail(upstream(Permanent(fmt::format("invalid {} API response", name_))));
  }
  if (!envelope.error.empty()) return errs::Fail(upstream(ClassifyAPIError(name_, envelope.error)));
  return Reply{std::move(*response), std::move(envelope.id)};
}

errs::Status Provider::TestConnection(const ctx::Context& /*context*/) {
  const errs::Error& sentinel = ErrConnectionTestRequiresZone();
  return errs::Fail(apperror::New(
      apperror::kValidation,
      errs::WrapWithMessage(sentinel, fmt::format("{} {}", name_, sentinel.Message()))));
}

errs::Result<std::vector<Record>> Provider::List(const ctx::Context& context,
                                                 const std::string& zone) {
  auto reply = Call(context, kListPath, {{"Domain", zone}, {"IDDomain", id()}});
  if (!reply) return errs::Fail(reply.error());
  std::vector<RemoteRecord> records;
  auto parsed = jsonx::Parse(reply->response.body);
  if (!parsed || !DecodeRecords(*parsed, records)) {
    return errs::Fail(adapterutil::WithUpstreamResponse(
        Permanent(fmt::format("invalid {} API response", name_)), name_, reply->response));
  }
  std::vector<Record> out;
  out.reserve(records.size());
  for (const RemoteRecord& rr : records) {
    auto record = ToProviderRecord(rr, zone);
    if (!record) return errs::Fail(record.error());
    out.push_back(std::move(*record));
  }
  return out;
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  const std::string name = adapterutil::NormalizeZone(zone);
  if (name.empty()) {
    return errs::Fail(apperror::New(apperror::kValidation,
                                    fmt::format("{} zone name is required", name_)));
  }
  return List(context, name);
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kWord, record, {});
  if (!checked) return errs::Fail(checked.error());

  // An equal record already there is the created one. A failed listing
  // only means there is nothing to reuse.
  if (auto existing = List(context, name)) {
    const std::string_view wanted = ComparableName(record.name);
    for (const Record& r : *existing) {
      if (text::EqualFold(r.name, wanted) && r.type == record.type && r.value == record.value) {
        return r;
      }
    }
  }

  signing::Params params = {{"Domain", name}, {"IDDomain", id()}};
  AddRecordParams(params, record, name);
  auto reply = Call(context, kAddPath, std::move(params));
  if (!reply) return errs::Fail(reply.error());
  // A record the API does not name could never be updated or deleted.
  if (text::TrimSpace(reply->id).empty()) {
    return errs::Fail(adapterutil::WithUpstreamResponse(
        Permanent(fmt::format("invalid {} API response", name_)), name_, reply->response));
  }
  Record created = record;
  created.id = std::move(reply->id);
  created.ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  auto checked = adapterutil::ValidateMutationRecord(kWord, record, {.require_id = true});
  if (!checked) return checked;
  signing::Params params = {
      {"Id", std::string(text::TrimSpace(record.id))}, {"Domain", name}, {"IDDomain", id()}};
  AddRecordParams(params, record, name);
  auto reply = Call(context, kUpdatePath, std::move(params));
  if (!reply) return errs::Fail(reply.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  const std::string name = adapterutil::NormalizeZone(zone);
  const std::string_view record_id = text::TrimSpace(record.id);
  if (record_id.empty()) {
    return errs::Fail(apperror::New(
        apperror::kValidation, fmt::format("{} DNS record ID is required for deletion", name_)));
  }
  auto reply = Call(context, kDeletePath,
                    {{"Id", std::string(record_id)}, {"Domain", name}, {"IDDomain", id()}});
  if (!reply) return errs::Fail(reply.error());
  return {};
}

}  // namespace provider::brontivo
