#include "internal/provider/cloudflare/cloudflare.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/paging.h"
#include "internal/text/text.h"

namespace provider::cloudflare {

namespace detail_cloudflare {

constexpr std::string_view kService = "cloudflare";
constexpr adapterutil::ServiceNames kNames{"cloudflare", "Cloudflare"};

struct RemoteRecord {
  std::string id;
  std::string name;
  std::string type;
  std::string content;
  int64_t ttl = 0;
  std::string comment;
};

struct RemoteZone {
  std::string id;
  std::string name;
};

struct ResultInfo {
  int64_t total_count = 0;
  // Absent: the page is the last one.
  std::optional<int64_t> total_pages;
};

bool ReadRecord(const jsonx::Json& j, RemoteRecord& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "record");
  r.String("id", out.id)
      .String("name", out.name)
      .String("type", out.type)
      .String("content", out.content)
      .Int("ttl", out.ttl)
      .String("comment", out.comment);
  return static_cast<bool>(r);
}

bool ReadZone(const jsonx::Json& j, RemoteZone& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "zone");
  r.String("id", out.id).String("name", out.name);
  return static_cast<bool>(r);
}

// Decodes a list reply: "success" true, a present "result" array and a
// "result_info" object. False when the reply does not fit.
template <typename T, typename ReadFn>
bool DecodeList(std::string_view body, ReadFn read, std::vector<T>& items, ResultInfo& info) {
  auto parsed = jsonx::Parse(body);
  if (!parsed || !parsed->is_object()) return false;
  const jsonx::Json& j = *parsed;
  bool success = false;
  jsonx::Json result;
  bool has_info = false;
  jsonx::Reader r(j, "response");
  r.Bool("success", success).Raw("result", result).Object("result_info", [&](jsonx::Reader& ri) {
    has_info = true;
    ri.Int("total_count", info.total_count).Int("total_pages", info.total_pages);
  });
  if (!r || !success || !r.Has("result") || !has_info || !result.is_array()) return false;
  for (const jsonx::Json& element : result) {
    T item;
    if (!read(element, item)) return false;
    items.push_back(std::move(item));
  }
  return true;
}

errs::Error WithBody(errs::Error err, std::string_view body) {
  return apperror::WithUpstream(err, kService, 200, "", body);
}

using adapterutil::Permanent;

// The created record of a single-result reply.
errs::Result<RemoteRecord> DecodeResult(std::string_view body) {
  auto parsed = jsonx::Parse(body);
  if (!parsed || !(parsed->is_object() || parsed->is_null())) {
    return errs::Fail(WithBody(Permanent("invalid cloudflare API response"), body));
  }
  bool success = false;
  jsonx::Json result;
  bool has_result = false;
  if (parsed->is_object()) {
    jsonx::Reader r(*parsed, "response");
    r.Bool("success", success).Raw("result", result);
    if (!r) return errs::Fail(WithBody(Permanent("invalid cloudflare API response"), body));
    has_result = r.Has("result");
  }
  if (!success || !has_result) {
    return errs::Fail(WithBody(Permanent("cloudflare API reported an unsuccessful response"), body));
  }
  RemoteRecord record;
  if (!result.is_object() || !ReadRecord(result, record)) {
    return errs::Fail(WithBody(Permanent("invalid cloudflare API result"), body));
  }
  return record;
}

errs::Result<Record> ToProviderRecord(const RemoteRecord& rr) {
  if (rr.id.empty() || rr.name.empty() || rr.type.empty() || rr.content.empty() || rr.ttl < 0) {
    return errs::Fail(Permanent("cloudflare returned an invalid DNS record"));
  }
  Record out;
  out.id = rr.id;
  out.name = rr.name;
  out.type = rr.type;
  out.value = rr.content;
  out.ttl = rr.ttl;
  out.marker = adapterutil::MarkerFromNote(rr.comment);
  return out;
}

errs::Result<std::string> EncodePayload(const Record& record, std::string_view comment) {
  nlohmann::ordered_json j;
  j["type"] = record.type;
  j["name"] = record.name;
  j["content"] = record.value;
  j["ttl"] = adapterutil::ResolveTTL(record.ttl, kDefaultTTL);
  if (!comment.empty()) j["comment"] = std::string(comment);
  try {
    return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

errs::Status Validate(const Record& record, bool require_id) {
  adapterutil::MutationCheck check;
  check.require_id = require_id;
  check.check_ttl = true;
  check.max_ttl = kMaxTTL;
  check.check_address = true;
  check.not_address_text = " DNS record value is not an IP address";
  return adapterutil::ValidateMutationRecord(kService, record, check);
}

bool RetryableStatus(int status) {
  return status == 429 || status == 500 || status == 502 || status == 503 || status == 504;
}

errs::Error ClassifyHTTPError(int status) {
  if (status == 401) return Permanent("cloudflare authentication failed (invalid API token)");
  if (status == 403) return Permanent("cloudflare access denied (insufficient token permissions)");
  if (status == 429) return apperror::New(apperror::kRateLimit, "cloudflare rate limit exceeded");
  std::string message = fmt::format("cloudflare service returned HTTP {}", status);
  if (status >= 500) return apperror::New(apperror::kTemporary, std::move(message));
  return Permanent(std::move(message));
}

std::string RetryAfterFromError(const errs::Error& err) {
  const auto* node = errs::As<RetryAfterError>(err);
  return node != nullptr ? node->retry_after() : std::string();
}

}  // namespace detail_cloudflare

using namespace detail_cloudflare;

ctx::Duration BaseRetryDelay(int attempt, std::optional<ctx::Duration> retry_after) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const ctx::Duration cap = seconds(2);
  int shift = attempt - 1;
  ctx::Duration delay = ctx::Duration::zero();
  if (shift >= 0 && shift < 64) {
    delay = milliseconds(100);
    for (int i = 0; i < shift && delay < cap; ++i) delay *= 2;
    delay = std::min(delay, cap);
  }
  if (retry_after && *retry_after > delay) delay = std::min<ctx::Duration>(*retry_after, seconds(30));
  return delay;
}

std::optional<ctx::Duration> ParseRetryAfter(std::string_view text, timeutil::Time now) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  bool numeric = !digits.empty() && digits.size() <= 18 &&
                 std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (numeric) {
    int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    if (negative && n != 0) return std::nullopt;
    // Far beyond any cap; keeps the nanosecond count in range.
    n = std::min<int64_t>(n, int64_t{1} << 32);
    return std::chrono::seconds(n);
  }
  auto date = httpclient::ParseHTTPDate(text);
  if (!date) return std::nullopt;
  timeutil::Time at = std::chrono::time_point_cast<timeutil::Duration>(*date);
  if (at <= now) return std::nullopt;
  return std::chrono::duration_cast<ctx::Duration>(at - now);
}

Provider::Provider(std::string token, httpclient::URL base_url,
                   std::shared_ptr<httpclient::Client> client, Options options)
    : token_(std::move(token)),
      base_url_(std::move(base_url)),
      client_(std::move(client)),
      options_(std::move(options)),
      random_(std::random_device{}()) {
  if (!options_.sleep) {
    options_.sleep = [](const ctx::Context& c, ctx::Duration d) { return c.SleepFor(d); };
  }
  if (!options_.clock) options_.clock = std::make_shared<timeutil::SystemClock>();
  if (options_.attempt_timeout <= ctx::Duration::zero()) {
    options_.attempt_timeout = std::chrono::seconds(15);
  }
}

errs::Result<std::unique_ptr<Provider>> New(std::string token,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options) {
  return NewProvider(kDefaultBaseURL, std::move(token), std::move(client), std::move(options));
}

errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string token,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options) {
  if (text::TrimSpace(token).empty()) {
    return errs::Fail(errs::New("cloudflare API token must not be empty"));
  }
  auto url = adapterutil::ParseBaseURL(base_url, "invalid Cloudflare API URL");
  if (!url) return errs::Fail(url.error());
  auto c = adapterutil::ClientOrDefault(std::move(client));
  if (!c) return errs::Fail(c.error());
  return std::make_unique<Provider>(std::move(token), std::move(*url), std::move(*c),
                                    std::move(options));
}

int64_t Provider::Jitter(int64_t max_inclusive) {
  if (max_inclusive <= 0) return 0;
  if (options_.jitter) return std::clamp<int64_t>(options_.jitter(max_inclusive), 0, max_inclusive);
  std::lock_guard lock(random_mutex_);
  return std::uniform_int_distribution<int64_t>(0, max_inclusive)(random_);
}

errs::Error Provider::WaitForRetry(const ctx::Context& context, int attempt,
                                   std::string_view retry_after) {
  std::optional<ctx::Duration> wanted;
  if (!retry_after.empty()) wanted = ParseRetryAfter(retry_after, options_.clock->Now());
  ctx::Duration delay = BaseRetryDelay(attempt, wanted);
  delay += ctx::Duration(Jitter(delay.count() / 2));
  return options_.sleep(context, delay);
}

httpclient::URL Provider::Endpoint(const std::vector<std::string>& segments,
                                   const httpclient::QueryValues& query) const {
  httpclient::URL url = httpclient::JoinPath(base_url_, segments);
  if (!query.empty()) url = httpclient::WithQuery(std::move(url), query);
  return url;
}

errs::Result<std::string> Provider::Request(const ctx::Context& context, std::string_view method,
                                            const httpclient::URL& url, const std::string* body,
                                            bool retryable) {
  const int budget = retryable ? 3 : 1;
  for (int attempt = 1;; ++attempt) {
    auto [attempt_ctx, cancel] = ctx::WithTimeout(context, options_.attempt_timeout);
    httpclient::Request req;
    req.method = std::string(method);
    req.url = url.String();
    req.max_response_bytes = adapterutil::kMaxResponseBytes;
    req.headers.Add("Accept", "application/json");
    req.headers.Add("Authorization", "Bearer " + token_);
    if (body != nullptr) {
      req.headers.Add("Content-Type", "application/json");
      req.body = *body;
    }
    auto response = client_->Do(attempt_ctx, req);
    errs::Error ended = attempt_ctx.Err();
    cancel();
    if (ended) return errs::Fail(ended);

    if (!response) {
      const errs::Error& err = response.error();
      if (httpclient::IsResponseTooLarge(err)) {
        return errs::Fail(adapterutil::ResponseTooLargeError(kService));
      }
      if (attempt < budget && adapterutil::IsRetryableTransportError(err)) {
        if (errs::Error waited = WaitForRetry(context, attempt, "")) return errs::Fail(waited);
        continue;
      }
      return errs::Fail(adapterutil::TransportFailure(context, kNames, err));
    }
    if (response->status >= 200 && response->status <= 299) return std::move(response->body);
    std::string retry_after = response->headers.Get("Retry-After");
    if (attempt < budget && RetryableStatus(response->status)) {
      if (errs::Error waited = WaitForRetry(context, attempt, retry_after)) {
        return errs::Fail(waited);
      }
      continue;
    }
    errs::Error err = adapterutil::WithUpstreamResponse(ClassifyHTTPError(response->status),
                                                        kService, *response);
    if (!retry_after.empty()) {
      err = errs::Error(std::make_shared<RetryAfterError>(std::move(err), std::move(retry_after)));
    }
    return errs::Fail(err);
  }
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto body = Request(context, "GET", Endpoint({"zones"}, {{"per_page", "1"}}), nullptr, true);
  if (!body) return errs::Fail(body.error());
  return {};
}

errs::Result<std::string> Provider::ResolveZone(const ctx::Context& context,
                                                std::string_view zone) {
  std::string name = adapterutil::NormalizeZone(zone);
  if (name.empty()) {
    return errs::Fail(apperror::New(apperror::kValidation, "cloudflare zone name is required"));
  }
  {
    std::lock_guard lock(zone_ids_mutex_);
    if (auto it = zone_ids_.find(name); it != zone_ids_.end()) return it->second;
  }
  auto body =
      Request(context, "GET", Endpoint({"zones"}, {{"name", name}, {"page", "1"}}), nullptr, true);
  if (!body) return errs::Fail(body.error());
  std::vector<RemoteZone> zones;
  ResultInfo info;
  if (!DecodeList<RemoteZone>(*body, ReadZone, zones, info)) {
    return errs::Fail(WithBody(Permanent("invalid cloudflare DNS zone response"), *body));
  }
  if (info.total_count != 0) {
    if (info.total_count != 1 || zones.size() != 1) {
      return errs::Fail(apperror::New(apperror::kConflict, "cloudflare zone name is ambiguous"));
    }
    const RemoteZone& z = zones.front();
    if (text::ToLower(z.name) != name || z.id.empty()) {
      return errs::Fail(Permanent("cloudflare returned an unexpected DNS zone"));
    }
    std::lock_guard lock(zone_ids_mutex_);
    zone_ids_[name] = z.id;
    return z.id;
  }
  if (!zones.empty()) return errs::Fail(Permanent("cloudflare returned an invalid DNS zone count"));
  return errs::Fail(apperror::New(apperror::kNotFound, "cloudflare zone not found"));
}

errs::Result<std::vector<Record>> Provider::ListByZoneID(const ctx::Context& context,
                                                         const std::string& zone_id) {
  std::vector<Record> out;
  adapterutil::PageGuard guard;
  for (int64_t page = 1;; ++page) {
    if (page > kMaxPages) {
      return errs::Fail(Permanent("cloudflare DNS record page limit exceeded"));
    }
    auto body = Request(context, "GET",
                        Endpoint({"zones", zone_id, "dns_records"}, {{"page", std::to_string(page)}}),
                        nullptr, true);
    if (!body) return errs::Fail(body.error());
    std::vector<RemoteRecord> records;
    ResultInfo info;
    if (!DecodeList<RemoteRecord>(*body, ReadRecord, records, info)) {
      return errs::Fail(WithBody(Permanent("invalid cloudflare DNS record response"), *body));
    }
    const int64_t total_pages = info.total_pages.value_or(page);
    if (total_pages == 0) {
      if (page == 1 && records.empty()) return out;
      return errs::Fail(Permanent("cloudflare returned an invalid DNS record page"));
    }
    if (total_pages < page) {
      return errs::Fail(Permanent("cloudflare returned an invalid DNS record page count"));
    }
    for (const RemoteRecord& rr : records) {
      if (!guard.Admit(adapterutil::RecordKey({rr.id, rr.name, rr.type, rr.content, 0, ""}))) continue;
      auto record = ToProviderRecord(rr);
      if (!record) {
        std::string type = text::AsciiToUpper(text::TrimSpace(rr.type));
        if (type == "A" || type == "AAAA") return errs::Fail(record.error());
        continue;
      }
      out.push_back(std::move(*record));
    }
    if (!guard.EndPage(records.size())) {
      return errs::Fail(Permanent("cloudflare returned an invalid DNS record page"));
    }
    if (page == total_pages) return out;
  }
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  auto zone_id = ResolveZone(context, zone);
  if (!zone_id) return errs::Fail(zone_id.error());
  return ListByZoneID(context, *zone_id);
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  if (auto ok = Validate(record, false); !ok) return errs::Fail(ok.error());
  auto zone_id = ResolveZone(context, zone);
  if (!zone_id) return errs::Fail(zone_id.error());
  auto body = EncodePayload(record, adapterutil::MarkerToNote(record.marker));
  if (!body) return errs::Fail(errs::Wrap(body.error(), "encode Cloudflare DNS record"));
  const httpclient::URL url = Endpoint({"zones", *zone_id, "dns_records"});

  auto create = [&]() -> errs::Result<Record> {
    auto reply = Request(context, "POST", url, &*body, false);
    if (!reply) return errs::Fail(reply.error());
    auto created = DecodeResult(*reply);
    if (!created) return errs::Fail(created.error());
    return ToProviderRecord(*created);
  };
  if (record.marker.empty()) return create();

  for (int attempt = 1;; ++attempt) {
    // A create repeated after a lost reply finds its own record first.
    auto existing = ListByZoneID(context, *zone_id);
    if (!existing) return errs::Fail(existing.error());
    const Record* match = nullptr;
    for (const Record& r : *existing) {
      if (r.marker != record.marker) continue;
      if (match != nullptr) {
        return errs::Fail(apperror::New(apperror::kConflict,
                                        "multiple cloudflare DNS records have the mutation marker"));
      }
      match = &r;
    }
    if (match != nullptr) return *match;

    auto created = create();
    if (created || attempt == 3) return created;
    const apperror::Kind kind = apperror::KindOf(created.error());
    if (kind != apperror::kTemporary && kind != apperror::kRateLimit) return created;
    if (errs::Error waited =
            WaitForRetry(context, attempt, RetryAfterFromError(created.error()))) {
      return errs::Fail(waited);
    }
  }
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  if (auto ok = Validate(record, true); !ok) return ok;
  auto zone_id = ResolveZone(context, zone);
  if (!zone_id) return errs::Fail(zone_id.error());
  auto body = EncodePayload(record, "");
  if (!body) return errs::Fail(errs::Wrap(body.error(), "encode Cloudflare DNS record update"));
  auto reply = Request(context, "PATCH", Endpoint({"zones", *zone_id, "dns_records", record.id}),
                       &*body, true);
  if (!reply) return errs::Fail(reply.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(
        apperror::New(apperror::kValidation, "cloudflare DNS record ID is required for deletion"));
  }
  auto zone_id = ResolveZone(context, zone);
  if (!zone_id) return errs::Fail(zone_id.error());
  auto reply = Request(context, "DELETE", Endpoint({"zones", *zone_id, "dns_records", record.id}),
                       nullptr, true);
  if (!reply) return errs::Fail(reply.error());
  return {};
}

}  // namespace provider::cloudflare
