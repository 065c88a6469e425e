#include "internal/provider/tamrikfree/tamrikfree.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/provider/adapterutil/adapterutil.h"
#include "internal/provider/adapterutil/frame.h"
#include "internal/text/text.h"

namespace provider::tamrikfree {

namespace detail_tamrikfree {

struct RemoteRecord {
  std::string id;
  std::string label;
  std::string fqdn;
  std::string type;
  std::string value;
  int64_t ttl = 0;
};

errs::Error Permanent(errs::Error cause) {
  return apperror::New(apperror::kPermanentProvider, std::move(cause));
}

using adapterutil::Validation;

// Trims, lower-cases and drops one trailing dot.
std::string NormalizeFQDN(std::string_view name) { return adapterutil::NormalizeZone(name); }

bool ReadRecord(const jsonx::Json& j, RemoteRecord& out) {
  if (j.is_null()) return true;
  jsonx::Reader r(j, "remoteRecord");
  r.String("label", out.label)
      .String("fqdn", out.fqdn)
      .String("type", out.type)
      .String("value", out.value)
      .Int("ttl", out.ttl);
  return r && adapterutil::ReadTextOrInteger(j, "id", out.id);
}

errs::Error DecodeError(const errs::Error& cause) {
  return Permanent(errs::Wrap(cause, "decode tamrik_free response"));
}

// The fully qualified name of a hub record: its fqdn, else label.zone, else
// the zone.
std::string RecordName(const RemoteRecord& rr, const std::string& zone) {
  std::string name = NormalizeFQDN(rr.fqdn);
  if (!name.empty()) return name;
  if (!rr.label.empty()) return rr.label + "." + zone;
  return zone;
}

// Drops the hub's own wording in front of a refusal.
std::string StripMessagePrefixes(std::string_view message) {
  std::string_view m = text::TrimSpace(message);
  for (std::string_view prefix : {"validation error:", "conflict:", "forbidden:", "quota exceeded:"}) {
    if (m.size() >= prefix.size() && text::AsciiToLower(m.substr(0, prefix.size())) == prefix) {
      m = text::TrimSpace(m.substr(prefix.size()));
    }
  }
  return std::string(m);
}

errs::Error WithSentinel(const errs::Error& sentinel, const std::string& message) {
  return Permanent(
      errs::WrapWithMessage(sentinel, fmt::format("{}: {}", sentinel.Message(), message)));
}

errs::Error ClassifyFailure(int status, std::string_view body) {
  std::string code;
  std::string message;
  if (auto parsed = jsonx::Parse(body); parsed && parsed->is_object()) {
    jsonx::Reader r(*parsed, "errorResponse");
    std::string c;
    std::string m;
    r.Object("error", [&](jsonx::Reader& e) { e.String("code", c).String("message", m); });
    if (r) {
      code = text::AsciiToUpper(text::TrimSpace(c));
      message = std::string(text::TrimSpace(m));
    }
  }
  // A refusal worded "quota exceeded: ..." stays a quota refusal after its
  // wording is dropped.
  const bool quota_wording = text::ToLower(message).find("quota exceeded") != std::string::npos;
  message = StripMessagePrefixes(message);
  if (message.empty()) message = fmt::format("HTTP {}", status);

  if (code == "QUOTA_EXCEEDED" || quota_wording ||
      message.find("最大解析记录数上限") != std::string::npos ||
      message.find("总容量已满") != std::string::npos) {
    return WithSentinel(ErrQuotaExceeded(), message);
  }
  if (message.find("当前解析策略仅允许") != std::string::npos) {
    return WithSentinel(ErrIPPolicyRejected(), message);
  }
  if (status == 401 || status == 403) {
    return Permanent(errs::Newf("tamrik_free auth failed: {}", message));
  }
  if (status == 404) return WithSentinel(ErrRecordNotFound(), message);
  if (status == 429) {
    return apperror::Newf(apperror::kRateLimit, "tamrik_free rate limited: {}", message);
  }
  if (status < 500) return Permanent(errs::Newf("tamrik_free error: {}", message));
  return apperror::Newf(apperror::kTemporary, "tamrik_free service error: {}", message);
}

errs::Result<std::string> EncodeMutation(const std::string& label, const Record& record) {
  nlohmann::ordered_json j;
  j["label"] = label;
  j["type"] = record.type;
  j["value"] = record.value;
  j["ttl"] = record.ttl;
  auto body = adapterutil::EncodeJSON(j);
  if (!body) return errs::Fail(errs::Wrap(body.error(), "encode tamrik_free request"));
  return body;
}

std::string RecordPath(std::string_view id) {
  return "/v1/records/" + httpclient::PathEscape(id);
}

}  // namespace detail_tamrikfree

using namespace detail_tamrikfree;

const errs::Error& ErrRecordNotFound() {
  static const errs::Error err = errs::New("tamrik_free record not found");
  return err;
}

errs::Result<std::string> RelativeLabel(std::string_view name, std::string_view zone) {
  std::string n = NormalizeFQDN(name);
  std::string z = NormalizeFQDN(zone);
  if (n.empty() || n == "@" || n == z) return std::string();
  if (!z.empty() && n.size() > z.size() + 1 && n.ends_with(z) &&
      n[n.size() - z.size() - 1] == '.') {
    return n.substr(0, n.size() - z.size() - 1);
  }
  if (n.find('.') == std::string::npos) return n;
  return errs::Fail(Validation(fmt::format("record {} does not belong to free subdomain {}",
                                           text::Quote(name), text::Quote(zone))));
}

Provider::Provider(std::string endpoint, std::string token,
                   std::shared_ptr<httpclient::Client> client)
    : endpoint_(std::move(endpoint)), token_(std::move(token)), client_(std::move(client)) {}

Provider::~Provider() { Wipe(token_); }

errs::Result<std::unique_ptr<Provider>> New(std::string_view endpoint, std::string_view token,
                                            std::shared_ptr<httpclient::Client> client) {
  std::string_view e = text::TrimSpace(endpoint);
  while (!e.empty() && e.back() == '/') e.remove_suffix(1);
  std::string_view t = text::TrimSpace(token);
  if (e.empty() || t.empty()) {
    return errs::Fail(errs::New("tamrik_free endpoint and lease token are required"));
  }
  auto url = httpclient::ParseURL(e);
  bool usable = url && (url->scheme == "http" || url->scheme == "https") &&
                !url->Hostname().empty() && url->userinfo.empty() && url->raw_query.empty() &&
                !url->force_query && url->fragment.empty() && e.find('#') == std::string_view::npos;
  if (!usable) return errs::Fail(errs::Newf("invalid tamrik_free endpoint {}", text::Quote(e)));
  if (url->scheme != "https" && !httpclient::IsLoopbackHost(url->Hostname())) {
    return errs::Fail(errs::Newf("tamrik_free endpoint {} must use https", text::Quote(e)));
  }
  auto c = adapterutil::ClientOrDefault(std::move(client));
  if (!c) return errs::Fail(c.error());
  return std::make_unique<Provider>(std::string(e), std::string(t), std::move(*c));
}

errs::Result<std::string> Provider::DoJSON(const ctx::Context& context, std::string_view method,
                                           std::string_view path, const std::string* body) const {
  httpclient::Request req;
  req.method = std::string(method);
  req.url = endpoint_ + std::string(path);
  req.headers.Set("Accept", "application/json");
  req.headers.Set("Authorization", "Bearer " + token_);
  if (body != nullptr) {
    req.headers.Set("Content-Type", "application/json");
    req.body = *body;
  }
  // Replies are cut at 1 MiB; the transport refuses anything far beyond so
  // an endless body is never buffered.
  req.max_response_bytes = adapterutil::kMaxResponseBytes;
  // The lease token goes to the hub's own address only: a redirect is a
  // reply like any other, never followed.
  req.max_redirects = 0;
  auto response = client_->Do(context, req);
  if (!response) {
    const errs::Error& err = response.error();
    if (errs::Error done = context.Err()) return errs::Fail(done);
    if (httpclient::IsResponseTooLarge(err)) {
      return errs::Fail(Permanent(errs::New("tamrik_free response exceeds maximum size")));
    }
    if (httpclient::IsBodyReadFailure(err)) {
      return errs::Fail(apperror::New(apperror::kTemporary, err));
    }
    const auto* transport = errs::As<httpclient::TransportError>(err);
    if (transport != nullptr && transport->kind() == httpclient::FailureKind::kInvalidRequest) {
      return errs::Fail(err);
    }
    return errs::Fail(apperror::New(
        apperror::kTemporary, errs::Wrap(err, "request Quorel free subdomain service")));
  }
  std::string reply = std::move(response->body);
  if (std::cmp_greater(reply.size(), kMaxReplyBytes)) reply.resize(kMaxReplyBytes);
  if (response->status >= 200 && response->status <= 299) return reply;
  return errs::Fail(ClassifyFailure(response->status, reply));
}

errs::Status Provider::TestConnection(const ctx::Context& context) {
  auto body = DoJSON(context, "GET", "/v1/leases/current", nullptr);
  if (!body) return errs::Fail(body.error());
  std::string status;
  if (!body->empty()) {
    auto parsed = jsonx::Parse(*body);
    if (!parsed) return errs::Fail(DecodeError(parsed.error()));
    jsonx::Reader r(*parsed, "leaseResponse");
    r.String("status", status);
    if (!r) return errs::Fail(DecodeError(r.Err()));
  }
  if (status.empty() || status == "active") return {};
  return errs::Fail(Permanent(errs::Newf("免费子域名当前不可用（状态：{}）", status)));
}

errs::Result<std::vector<Record>> Provider::ListRecords(const ctx::Context& context,
                                                        std::string_view zone) {
  auto body = DoJSON(context, "GET", "/v1/records", nullptr);
  if (!body) return errs::Fail(body.error());
  std::vector<RemoteRecord> remote;
  if (!body->empty()) {
    auto parsed = jsonx::Parse(*body);
    if (!parsed) return errs::Fail(DecodeError(parsed.error()));
    jsonx::Reader r(*parsed, "recordListResponse");
    if (!r) return errs::Fail(DecodeError(r.Err()));
    bool fits = adapterutil::ForEachArrayElement(*parsed, "records", [&](const jsonx::Json& element) {
      RemoteRecord rr;
      if (!ReadRecord(element, rr)) return false;
      remote.push_back(std::move(rr));
      return true;
    });
    if (!fits) return errs::Fail(DecodeError(errs::New("records do not fit")));
  }
  const std::string z = NormalizeFQDN(zone);
  std::vector<Record> out;
  out.reserve(remote.size());
  for (const RemoteRecord& rr : remote) {
    Record record;
    record.id = rr.id;
    record.name = RecordName(rr, z);
    record.type = text::AsciiToUpper(text::TrimSpace(rr.type));
    record.value = std::string(text::TrimSpace(rr.value));
    record.ttl = rr.ttl;
    out.push_back(std::move(record));
  }
  return out;
}

errs::Result<Record> Provider::CreateRecord(const ctx::Context& context, std::string_view zone,
                                            const Record& record) {
  auto label = RelativeLabel(record.name, zone);
  if (!label) return errs::Fail(label.error());
  auto request = EncodeMutation(*label, record);
  if (!request) return errs::Fail(request.error());
  auto body = DoJSON(context, "POST", "/v1/records", &*request);
  if (!body) return errs::Fail(body.error());
  RemoteRecord rr;
  if (!body->empty()) {
    auto parsed = jsonx::Parse(*body);
    if (!parsed) return errs::Fail(DecodeError(parsed.error()));
    jsonx::Reader r(*parsed, "createRecordResponse");
    jsonx::Json created;
    r.Raw("record", created);
    if (!r) return errs::Fail(DecodeError(r.Err()));
    if (!created.is_null() && (!created.is_object() || !ReadRecord(created, rr))) {
      return errs::Fail(DecodeError(errs::New("record does not fit")));
    }
  }
  if (text::TrimSpace(rr.id).empty()) {
    return errs::Fail(Permanent(errs::New("invalid tamrik_free response: created record has no ID")));
  }
  Record out;
  out.id = rr.id;
  out.name = RecordName(rr, NormalizeFQDN(zone));
  out.type = rr.type;
  out.value = rr.value;
  out.ttl = rr.ttl;
  return out;
}

errs::Status Provider::UpdateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) {
  auto label = RelativeLabel(record.name, zone);
  if (!label) return errs::Fail(label.error());
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("tamrik_free record ID is required for update"));
  }
  auto request = EncodeMutation(*label, record);
  if (!request) return errs::Fail(request.error());
  auto body = DoJSON(context, "PUT", RecordPath(record.id), &*request);
  if (!body) return errs::Fail(body.error());
  return {};
}

errs::Status Provider::DeleteRecord(const ctx::Context& context, std::string_view,
                                    const Record& record) {
  if (text::TrimSpace(record.id).empty()) {
    return errs::Fail(Validation("tamrik_free record ID is required for deletion"));
  }
  auto body = DoJSON(context, "DELETE", RecordPath(record.id), nullptr);
  if (!body && !errs::Is(body.error(), ErrRecordNotFound())) return errs::Fail(body.error());
  return {};
}

errs::Status Provider::ReleaseLease(const ctx::Context& context) {
  auto body = DoJSON(context, "DELETE", "/v1/leases/current", nullptr);
  if (!body) return errs::Fail(body.error());
  return {};
}

}  // namespace provider::tamrikfree
