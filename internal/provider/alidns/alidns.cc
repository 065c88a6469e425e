#include "internal/provider/alidns/alidns.h"

#include <array>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/text/text.h"

namespace provider::alidns {

namespace detail_alidns {

constexpr std::string_view kService = "alidns";

struct RemoteRecord {
  std::string record_id;
  std::string rr;
  std::string type;
  std::string value;
  int64_t ttl = 0;
  std::string remark;
};

struct RecordPage {
  int64_t total_count = 0;
  std::vector<RemoteRecord> records;
};

using adapterutil::Validation;
using adapterutil::Permanent;
using adapterutil::IsBuildFailure;

// The listing reply; false when it does not decode.
bool DecodePage(std::string_view body, RecordPage& page) {
  auto parsed = jsonx::Parse(body);
  if (!parsed) return false;
  jsonx::Json records;
  jsonx::Reader r(*parsed, "response");
  r.Int("TotalCount", page.total_count).Object("DomainRecords", [&](jsonx::Reader& dr) {
    dr.Raw("Record", records);
  });
  if (!r) return false;
  if (records.is_null()) return true;
  if (!records.is_array()) return false;
  for (const jsonx::Json& item : records) {
    RemoteRecord rec;
    if (!item.is_null()) {
      jsonx::Reader ir(item, "record");
      ir.String("RecordId", rec.record_id)
          .String("RR", rec.rr)
          .String("Type", rec.type)
          .String("Value", rec.value)
          .Int("TTL", rec.ttl)
          .String("Remark", rec.remark);
      if (!ir) return false;
    }
    page.records.push_back(std::move(rec));
  }
  return true;
}

Record ToProviderRecord(const RemoteRecord& rr, std::string_view zone) {
  Record out;
  out.id = rr.record_id;
  out.name = adapterutil::RecordNameFromLabel(rr.rr, zone);
  out.type = rr.type;
  out.value = rr.value;
  out.ttl = rr.ttl;
  out.marker = adapterutil::MarkerFromNote(rr.remark);
  return out;
}

errs::Status ValidateRecord(const Record& record) {
  if (text::TrimSpace(record.name).empty() || text::TrimSpace(record.value).empty()) {
    return errs::Fail(Validation("alidns record name and value are required"));
  }
  adapterutil::MutationCheck check;
  check.check_address = true;
  return adapterutil::ValidateMutationRecord(kService, record, check);
}

// The label of a record about to be written, or the "not within the zone"
// failure.
errs::Result<std::string> MutationLabel(const Record& record, std::string_view zone) {
  std::string label = SplitRecordName(record.name, zone);
  if (label.empty()) return errs::Fail(Validation("alidns record name is not within the zone"));
  return label;
}

// The parameters common to create and update.
void AddRecordParams(signing::Params& params, const Record& record, const std::string& label) {
  params["RR"] = label;
  params["Type"] = record.type;
  params["Value"] = record.value;
  params["TTL"] = std::to_string(adapterutil::ResolveTTL(record.ttl, kDefaultTTL));
  if (!record.marker.empty()) params["Remark"] = adapterutil::MarkerToNote(record.marker);
}

// The constructor checks' texts.
constexpr adapterutil::KeyPairChecks kChecks{"alidns access key id must not be empty",
                                             "invalid AliDNS API URL",
                                             "alidns access key secret must not be empty"};

}  // namespace detail_alidns

using namespace detail_alidns;

void AddCommonParams(signing::Params& params, std::string_view access_key_id,
                     std::string_view nonce, timeutil::Time now) {
  params["Format"] = "JSON";
  params["Version"] = "2015-01-09";
  params["AccessKeyId"] = std::string(access_key_id);
  params["SignatureMethod"] = "HMAC-SHA1";
  params["SignatureVersion"] = "1.0";
  params["SignatureNonce"] = std::string(nonce);
  params["Timestamp"] = timeutil::FormatRFC3339Seconds(now);
}

errs::Result<std::string> SignedQuery(signing::Params params, std::string_view secret) {
  params.erase("Signature");
  auto signature = signing::SignRPC("GET", params, secret);
  if (!signature) return errs::Fail(errs::Wrap(signature.error(), "sign AliDNS request"));
  params["Signature"] = std::move(*signature);
  return signing::EncodeParams(params);
}

std::string NewNonce(ident::Random& random, timeutil::Time now) {
  std::array<uint8_t, 16> bytes{};
  if (random.Fill(bytes)) return ident::HexEncode(bytes);
  return std::to_string(now.time_since_epoch().count());
}

std::string SplitRecordName(std::string_view name, std::string_view zone) {
  std::string_view n = text::TrimSpace(name);
  if (!n.empty() && n.back() == '.') n.remove_suffix(1);
  const std::string z = adapterutil::NormalizeZone(zone);
  if (z.empty()) return "";
  const std::string lower = text::ToLower(n);
  if (lower == z) return "@";
  const std::string suffix = "." + z;
  if (lower.size() > suffix.size() && lower.ends_with(suffix)) {
    // Lower-casing may change byte lengths outside ASCII; cut the original
    // where its own lower-case form stops matching the suffix.
    for (size_t cut = n.size(); cut-- > 0;) {
      if (n[cut] == '.' && text::ToLower(n.substr(cut)) == suffix) return std::string(n.substr(0, cut));
    }
  }
  return "";
}

errs::Error ClassifyBusinessError(std::string_view body) {
  auto parsed = jsonx::Parse(body);
  if (!parsed || !parsed->is_object()) return {};
  std::string code;
  std::string message;
  jsonx::Reader r(*parsed, "error");
  r.String("Code", code).String("Message", message);
  if (!r || code.empty()) return {};
  if (code == "InvalidAccessKeyId.NotFound" || code == "SignatureDoesNotMatch") {
    return Permanent(fmt::format("alidns authentication failed: {}", message));
  }
  return Permanent(fmt::format("alidns API error {}: {}", code, message));
}

Provider::Provider(adapterutil::KeyPairFrame frame, Options options)
    : KeyPairAdapter(std::move(frame)), options_(std::move(options)) {
  if (!options_.clock) options_.clock = std::make_shared<timeutil::SystemClock>();
  if (!options_.random) options_.random = std::make_shared<ident::SecureRandom>();
  if (options_.request_timeout <= ctx::Duration::zero()) {
    options_.request_timeout = std::chrono::seconds(15);
  }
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

errs::Result<std::string> Provider::Request(const ctx::Context& context, signing::Params params) {
  const timeutil::Time now = options_.clock->Now();
  AddCommonParams(params, id(), NewNonce(*options_.random, now), now);
  auto query = SignedQuery(std::move(params), secret());
  if (!query) return errs::Fail(errs::Wrap(query.error(), "build AliDNS request"));

  httpclient::URL url = base_url();
  url.raw_query = std::move(*query);
  url.force_query = false;
  url.fragment.clear();
  httpclient::Request req;
  req.method = "GET";
  req.url = url.String();
  req.headers.Add("Accept", "application/json");
  req.max_response_bytes = adapterutil::kMaxResponseBytes;

  auto [request_ctx, cancel] = ctx::WithTimeout(context, options_.request_timeout);
  auto response = client().Do(request_ctx, req);
  errs::Error done = request_ctx.Err();
  cancel();
  if (done) return errs::Fail(done);
  if (!response) {
    const errs::Error& err = response.error();
    if (httpclient::IsResponseTooLarge(err)) {
      return errs::Fail(Permanent("alidns response exceeds maximum size"));
    }
    if (httpclient::IsBodyReadFailure(err)) return errs::Fail(err);
    if (IsBuildFailure(err)) return errs::Fail(errs::Wrap(err, "build AliDNS request"));
    return errs::Fail(apperror::New(apperror::kTemporary, errs::Wrap(err, "request AliDNS API")));
  }

  const int status = response->status;
  auto upstream = [&](const errs::Error& err) {
    return adapterutil::WithUpstreamResponse(err, kService, *response);
  };
  if (status >= 200 && status <= 299) {
    if (errs::Error found = ClassifyBusinessError(response->body)) return errs::Fail(upstream(found));
    return std::move(response->body);
  }
  if (status == 429) {
    return errs::Fail(upstream(apperror::New(apperror::kRateLimit, "alidns rate limit exceeded")));
  }
  std::string message = fmt::format("alidns service returned HTTP {}", status);
  if (status >= 500) {
    return errs::Fail(upstream(apperror::New(apperror::kTemporary, std::move(message))));
  }
  if (errs::Error found = ClassifyBusinessError(response->body)) return errs::Fail(upstream(found));
  return errs::Fail(upstream(Permanent(std::move(message))));
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto body = Request(context, {{"Action", "DescribeDomainRecords"},
                                {"PageNumber", "1"},
                                {"PageSize", "1"}});
  if (!body) return errs::Fail(body.error());
  return {};
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  const std::string name = adapterutil::NormalizeZone(zone);
  if (name.empty()) return errs::Fail(Validation("alidns zone name is required"));
  std::vector<Record> out;
  adapterutil::PageGuard guard;
  auto invalid = [] { return errs::Fail(Permanent("invalid alidns domain records response")); };
  for (int page = 1; page <= kMaxPages; ++page) {
    auto body = Request(context, {{"Action", "DescribeDomainRecords"},
                                  {"DomainName", name},
                                  {"PageNumber", std::to_string(page)},
                                  {"PageSize", std::to_string(kPageSize)}});
    if (!body) return errs::Fail(body.error());
    RecordPage decoded;
    if (!DecodePage(*body, decoded)) return invalid();
    for (const RemoteRecord& rr : decoded.records) {
      Record record = ToProviderRecord(rr, name);
      if (guard.Admit(adapterutil::RecordKey(record))) out.push_back(std::move(record));
    }
    if (!guard.EndPage(decoded.records.size())) return invalid();
    if (static_cast<int64_t>(out.size()) >= decoded.total_count) return out;
    if (!guard.MayFetchAnother(decoded.total_count, kPageSize)) return invalid();
  }
  return errs::Fail(Permanent("alidns record page limit exceeded"));
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  if (auto ok = ValidateRecord(record); !ok) return errs::Fail(ok.error());
  const std::string name = adapterutil::NormalizeZone(zone);
  auto label = MutationLabel(record, name);
  if (!label) return errs::Fail(label.error());

  signing::Params params = {{"Action", "AddDomainRecord"}, {"DomainName", name}};
  AddRecordParams(params, record, *label);
  auto body = Request(context, std::move(params));
  if (!body) return errs::Fail(body.error());

  std::string record_id;
  auto parsed = jsonx::Parse(*body);
  bool decoded = false;
  if (parsed) {
    jsonx::Reader r(*parsed, "response");
    r.String("RecordId", record_id);
    decoded = static_cast<bool>(r);
  }
  // A reply without an ID leaves a record nobody could address later.
  if (!decoded || text::TrimSpace(record_id).empty()) {
    return errs::Fail(Permanent("invalid alidns add record response"));
  }
  Record created = record;
  created.id = std::move(record_id);
  created.ttl = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("alidns record ID is required for update"));
  }
  if (auto ok = ValidateRecord(record); !ok) return ok;
  auto label = MutationLabel(record, zone);
  if (!label) return errs::Fail(label.error());
  signing::Params params = {{"Action", "UpdateDomainRecord"}, {"RecordId", record.id}};
  AddRecordParams(params, record, *label);
  auto body = Request(context, std::move(params));
  if (!body) return errs::Fail(body.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view /*zone*/,
                                    const Record& record) {
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("alidns record ID is required for deletion"));
  }
  auto body = Request(context, {{"Action", "DeleteDomainRecord"}, {"RecordId", record.id}});
  if (!body) return errs::Fail(body.error());
  return {};
}

}  // namespace provider::alidns
