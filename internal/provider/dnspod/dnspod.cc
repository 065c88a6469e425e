#include "internal/provider/dnspod/dnspod.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/text/text.h"

namespace provider::dnspod {

namespace detail_dnspod {

constexpr std::string_view kService = "dnspod";
constexpr std::string_view kUserAgent = "tamrik/1.0 (tamrik DNS provider)";
// The provider's default resolution line.
constexpr std::string_view kDefaultLine = "默认";

struct RemoteRecord {
  std::string id;
  std::string name;
  std::string type;
  std::string value;
  std::string ttl;
  std::string remark;
};

using adapterutil::Validation;
using adapterutil::Permanent;
using adapterutil::IsBuildFailure;

// A record of a reply. The service sends its ID as text in some replies
// and as a number in others.
bool ReadRecord(const jsonx::Json& j, RemoteRecord& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "record");
  r.String("name", out.name)
      .String("type", out.type)
      .String("value", out.value)
      .String("ttl", out.ttl)
      .String("remark", out.remark);
  return r && adapterutil::ReadTextOrInteger(j, "id", out.id);
}

Record ToProviderRecord(std::string_view zone, const RemoteRecord& rr) {
  Record out;
  out.id = rr.id;
  out.name = adapterutil::RecordNameFromLabel(rr.name, zone);
  out.type = rr.type;
  out.value = rr.value;
  out.ttl = adapterutil::ParseDecimal(rr.ttl).value_or(0);
  out.marker = adapterutil::MarkerFromNote(rr.remark);
  return out;
}

int64_t SentTTL(int64_t ttl) { return ttl > 0 ? ttl : kDefaultTTL; }

errs::Status ValidateMutationRecord(const Record& record, bool require_id) {
  if (require_id && text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("dnspod record ID is required"));
  }
  if (text::TrimSpace(record.name).empty() || text::TrimSpace(record.value).empty() ||
      record.ttl < 0) {
    return errs::Fail(Validation("dnspod record name, value, and TTL are invalid"));
  }
  adapterutil::MutationCheck check;
  check.check_address = true;
  return adapterutil::ValidateMutationRecord(kService, record, check);
}

// The form fields of create and update besides the domain.
void AddRecordFields(httpclient::QueryValues& fields, const Record& record,
                     const std::string& label) {
  fields.emplace_back("sub_domain", label);
  fields.emplace_back("record_type", record.type);
  fields.emplace_back("value", record.value);
  fields.emplace_back("ttl", std::to_string(SentTTL(record.ttl)));
  fields.emplace_back("remark", adapterutil::MarkerToNote(record.marker));
  fields.emplace_back("record_line", std::string(kDefaultLine));
}

// The constructor checks' texts.
// One trailing "/" of the address is dropped before it is parsed.
constexpr adapterutil::KeyPairChecks kChecks{
    "dnspod login user id and API token must not be empty", "invalid DNSPod API URL", {}, true};

}  // namespace detail_dnspod

using namespace detail_dnspod;

std::pair<std::string, std::string> SplitRecordName(std::string_view name, std::string_view zone) {
  std::string z = adapterutil::NormalizeZoneKeepCase(zone);
  std::string n = adapterutil::NormalizeZoneKeepCase(name);
  if (n.empty() || n == z) return {std::move(z), "@"};
  const std::string suffix = "." + z;
  if (n.size() > suffix.size() && n.ends_with(suffix)) {
    n.resize(n.size() - suffix.size());
  }
  return {std::move(z), std::move(n)};
}

errs::Error CheckStatus(std::string_view body) {
  auto fail = [&](std::string message) {
    return apperror::WithUpstream(Permanent(std::move(message)), kService, 200, "", body);
  };
  std::string code;
  std::string message;
  auto parsed = jsonx::Parse(body);
  if (!parsed) return fail("invalid DNSPod API response");
  jsonx::Reader r(*parsed, "response");
  r.Object("status", [&](jsonx::Reader& s) { s.String("code", code).String("message", message); });
  if (!r) return fail("invalid DNSPod API response");
  if (code == "1") return {};
  return fail(fmt::format("dnspod API error {}: {}", code, message));
}

Provider::Provider(adapterutil::KeyPairFrame frame, Options options)
    : KeyPairAdapter(std::move(frame)), options_(std::move(options)) {
  if (options_.request_timeout <= ctx::Duration::zero()) {
    options_.request_timeout = std::chrono::seconds(15);
  }
}

errs::Result<std::unique_ptr<Provider>> New(std::string token_id, std::string token,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, kDefaultBaseURL, std::move(token_id),
                                                  std::move(token), std::move(client),
                                                  std::move(options));
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string token_id,
                                                    std::string token,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options) {
  return adapterutil::NewKeyPairAdapter<Provider>(kChecks, base_url, std::move(token_id),
                                                  std::move(token), std::move(client),
                                                  std::move(options));
}

errs::Result<std::string> Provider::Request(const ctx::Context& context, std::string_view path,
                                            httpclient::QueryValues fields) {
  fields.emplace_back("login_token", id() + "," + secret());
  fields.emplace_back("format", "json");
  httpclient::Request req;
  req.method = "POST";
  req.url = base_url().String() + std::string(path);
  req.body = httpclient::EncodeQuery(std::move(fields));
  req.headers.Add("Content-Type", "application/x-www-form-urlencoded");
  req.headers.Add("Accept", "application/json");
  req.headers.Add("User-Agent", std::string(kUserAgent));
  req.max_response_bytes = adapterutil::kMaxResponseBytes;

  auto [request_ctx, cancel] = ctx::WithTimeout(context, options_.request_timeout);
  auto response = client().Do(request_ctx, req);
  // The form carries the credentials.
  provider::Wipe(req.body);
  errs::Error done = request_ctx.Err();
  cancel();
  if (!response) {
    const errs::Error& err = response.error();
    if (done) return errs::Fail(done);
    if (httpclient::IsResponseTooLarge(err)) {
      return errs::Fail(adapterutil::ResponseTooLargeError(kService));
    }
    if (httpclient::IsBodyReadFailure(err)) return errs::Fail(err);
    if (IsBuildFailure(err)) return errs::Fail(errs::Wrap(err, "build DNSPod request"));
    return errs::Fail(apperror::New(apperror::kTemporary, errs::Wrap(err, "request DNSPod API")));
  }
  if (response->status < 200 || response->status > 299) {
    return errs::Fail(adapterutil::WithUpstreamResponse(
        adapterutil::ClassifyHTTPError(kService, response->status), kService, *response));
  }
  if (errs::Error failed = CheckStatus(response->body)) return errs::Fail(failed);
  return std::move(response->body);
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto body = Request(context, "/User.Detail", {});
  if (!body) return errs::Fail(body.error());
  return {};
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  const std::string name = adapterutil::NormalizeZoneKeepCase(zone);
  if (name.empty()) return errs::Fail(Validation("dnspod zone name is required"));
  std::vector<Record> out;
  adapterutil::PageGuard guard;
  for (int page = 1; page <= kMaxPages; ++page) {
    auto body = Request(context, "/Record.List",
                        {{"domain", name},
                         {"offset", std::to_string((page - 1) * kPageSize)},
                         {"length", std::to_string(kPageSize)}});
    if (!body) return errs::Fail(body.error());

    auto invalid = [] { return errs::Fail(Permanent("invalid DNSPod record list response")); };
    auto parsed = jsonx::Parse(*body);
    if (!parsed) return invalid();
    jsonx::Json records;
    std::string total_text;
    bool has_total = false;
    jsonx::Reader r(*parsed, "response");
    r.Raw("records", records).Object("info", [&](jsonx::Reader& info) {
      info.String("record_total", total_text);
      has_total = info.Has("record_total");
    });
    if (!r || !(records.is_null() || records.is_array())) return invalid();
    std::vector<Record> converted;
    if (records.is_array()) {
      for (const jsonx::Json& item : records) {
        RemoteRecord rr;
        if (!ReadRecord(item, rr)) return invalid();
        converted.push_back(ToProviderRecord(name, rr));
      }
    }
    // Without a readable total the listing could not tell it was complete.
    std::optional<int64_t> total = has_total ? adapterutil::ParseDecimal(total_text) : std::nullopt;
    if (!total) return invalid();
    for (Record& record : converted) {
      if (guard.Admit(adapterutil::RecordKey(record))) out.push_back(std::move(record));
    }
    if (!guard.EndPage(converted.size())) return invalid();
    if (static_cast<int64_t>(out.size()) >= *total) return out;
    if (!guard.MayFetchAnother(*total, kPageSize)) return invalid();
  }
  return errs::Fail(Permanent("dnspod record list page limit exceeded"));
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  if (auto ok = ValidateMutationRecord(record, false); !ok) return errs::Fail(ok.error());
  auto [name, label] = SplitRecordName(record.name, zone);
  httpclient::QueryValues fields = {{"domain", name}};
  AddRecordFields(fields, record, label);
  auto body = Request(context, "/Record.Create", std::move(fields));
  if (!body) return errs::Fail(body.error());

  RemoteRecord rr;
  bool decoded = false;
  if (auto parsed = jsonx::Parse(*body)) {
    jsonx::Json reply_record;
    jsonx::Reader r(*parsed, "response");
    r.Raw("record", reply_record);
    decoded = r && (reply_record.is_null() || reply_record.is_object()) &&
              ReadRecord(reply_record, rr);
  }
  // The reply names the new record only by its ID; a record without one
  // could never be updated or deleted.
  if (!decoded || text::TrimSpace(rr.id).empty()) {
    return errs::Fail(Permanent("invalid DNSPod create response"));
  }
  Record created = record;
  created.id = std::move(rr.id);
  created.ttl = SentTTL(record.ttl);
  return created;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  if (auto ok = ValidateMutationRecord(record, true); !ok) return ok;
  auto [name, label] = SplitRecordName(record.name, zone);
  httpclient::QueryValues fields = {{"domain", name}, {"record_id", record.id}};
  AddRecordFields(fields, record, label);
  auto body = Request(context, "/Record.Modify", std::move(fields));
  if (!body) return errs::Fail(body.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("dnspod record ID is required for deletion"));
  }
  auto body = Request(context, "/Record.Delete",
                      {{"domain", adapterutil::NormalizeZoneKeepCase(zone)}, {"record_id", record.id}});
  if (!body) return errs::Fail(body.error());
  return {};
}

}  // namespace provider::dnspod
