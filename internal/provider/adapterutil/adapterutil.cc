#include "internal/provider/adapterutil/adapterutil.h"

#include "internal/httpclient/curl_transport.h"
#include "internal/netip/netip.h"
#include "internal/text/text.h"

namespace provider::adapterutil {

std::string MarkerToNote(std::string_view marker) {
  if (marker.empty()) return "";
  return std::string(kMarkerPrefix) + std::string(marker);
}

std::string MarkerFromNote(std::string_view note) {
  if (!note.starts_with(kMarkerPrefix)) return "";
  return std::string(note.substr(kMarkerPrefix.size()));
}

std::string NormalizeZoneKeepCase(std::string_view zone) {
  std::string_view z = text::TrimSpace(zone);
  if (!z.empty() && z.back() == '.') z.remove_suffix(1);
  return std::string(z);
}

std::string NormalizeZone(std::string_view zone) {
  std::string lower = text::ToLower(text::TrimSpace(zone));
  if (!lower.empty() && lower.back() == '.') lower.pop_back();
  return lower;
}

std::string SplitRecordName(std::string_view name, std::string_view zone) {
  std::string n = NormalizeZone(name);
  std::string z = NormalizeZone(zone);
  if (n.empty() || z.empty() || n == z) return "@";
  std::string suffix = "." + z;
  if (n.size() > suffix.size() && n.ends_with(suffix)) return n.substr(0, n.size() - suffix.size());
  return n;
}

std::string RecordNameFromLabel(std::string_view label, std::string_view normalized_zone) {
  if (label.empty() || label == "@") return std::string(normalized_zone);
  return std::string(label) + "." + std::string(normalized_zone);
}

int64_t ResolveTTL(int64_t ttl, int64_t default_ttl) { return ttl == 0 ? default_ttl : ttl; }

errs::Result<Record> ToRecord(std::string_view svc, ListedRecord listed,
                              std::string_view normalized_zone, int64_t default_ttl) {
  if (listed.type.empty() || listed.value.empty()) {
    return errs::Fail(Permanent(fmt::format("{} returned an invalid DNS record", svc)));
  }
  Record out;
  out.id = std::move(listed.id);
  out.name = RecordNameFromLabel(listed.label, normalized_zone);
  out.type = std::string(listed.type);
  out.value = std::string(listed.value);
  out.ttl = ResolveTTL(listed.ttl, default_ttl);
  out.marker = MarkerFromNote(listed.note);
  return out;
}

errs::Result<httpclient::URL> ParseBaseURL(std::string_view text, std::string_view invalid_prefix) {
  auto url = httpclient::ParseURL(text);
  if (!url || url->scheme.empty() || url->host.empty()) {
    return errs::Fail(errs::Newf("{} {}", invalid_prefix, text::Quote(text)));
  }
  return *url;
}

errs::Result<std::shared_ptr<httpclient::Client>> ClientOrDefault(
    std::shared_ptr<httpclient::Client> client) {
  if (client) return client;
  auto transport = httpclient::NewCurlTransport();
  if (!transport) return errs::Fail(errs::Wrap(transport.error(), "create HTTP client"));
  return std::make_shared<httpclient::Client>(*transport, kDefaultClientTimeout);
}

errs::Error Validation(std::string message) {
  return apperror::New(apperror::kValidation, std::move(message));
}

errs::Error Permanent(std::string message) {
  return apperror::New(apperror::kPermanentProvider, std::move(message));
}

errs::Error QuotaExceeded(std::string_view detail) {
  const errs::Error& sentinel = ErrQuotaExceeded();
  return apperror::New(apperror::kPermanentProvider,
                       errs::WrapWithMessage(sentinel, fmt::format("{}: {}", sentinel.Message(), detail)));
}

errs::Result<std::string> RequireZone(std::string_view svc, std::string_view zone) {
  std::string z = NormalizeZone(zone);
  if (z.empty()) return errs::Fail(Validation(fmt::format("{} zone name is required", svc)));
  return z;
}

errs::Status ValidateMutationRecord(std::string_view svc, const Record& record,
                                    const MutationCheck& check) {
  auto invalid = [&](std::string_view what) {
    return errs::Fail(apperror::New(apperror::kValidation, fmt::format("{}{}", svc, what)));
  };
  if (check.require_id && text::TrimSpace(record.id).empty()) {
    return invalid(" DNS record ID is required");
  }
  bool blank = text::TrimSpace(record.name).empty() || text::TrimSpace(record.value).empty();
  if (check.check_ttl) {
    if (blank || record.ttl < 0 || record.ttl > check.max_ttl) {
      return invalid(" DNS record name, value, and TTL are invalid");
    }
  } else if (blank) {
    return invalid(" DNS record name and value are invalid");
  }
  if (check.check_address) {
    auto addr = netip::ParseAddr(record.value);
    if (!addr || !addr->Zone().empty()) return invalid(check.not_address_text);
    if (record.type == "A") {
      if (!addr->Is4()) return invalid(" A record requires an IPv4 address");
      return {};
    }
    if (record.type == "AAAA") {
      if (!addr->Is6() || addr->Is4In6()) return invalid(" AAAA record requires an IPv6 address");
      return {};
    }
    return invalid(" only supports A and AAAA mutations");
  }
  if (record.type != "A" && record.type != "AAAA") {
    return invalid(" only supports A and AAAA mutations");
  }
  return {};
}

errs::Error ClassifyHTTPError(std::string_view svc, int status) {
  return ClassifyHTTPError(svc, status, "");
}

errs::Error ClassifyHTTPError(std::string_view svc, int status, std::string_view detail) {
  std::string_view kind = apperror::kPermanentProvider;
  std::string message;
  if (status == 401) {
    message = fmt::format("{} authentication failed", svc);
  } else if (status == 403) {
    kind = apperror::kAuthorization;
    message = fmt::format("{} access denied", svc);
  } else if (status == 429) {
    kind = apperror::kRateLimit;
    message = fmt::format("{} rate limit exceeded", svc);
  } else {
    if (status >= 500) kind = apperror::kTemporary;
    message = fmt::format("{} service returned HTTP {}", svc, status);
  }
  if (!detail.empty()) message += fmt::format(": {}", detail);
  return apperror::New(kind, std::move(message));
}

apperror::HTTPReply ToHTTPReply(const httpclient::Response& response) {
  apperror::HTTPReply reply;
  reply.status_code = response.status;
  reply.headers = response.headers.fields();
  return reply;
}

errs::Error WithUpstreamResponse(const errs::Error& err, std::string_view svc,
                                 const httpclient::Response& response) {
  apperror::HTTPReply reply = ToHTTPReply(response);
  return apperror::WithUpstreamResponse(err, svc, &reply, response.body);
}

errs::Error InvalidResponseError(std::string_view svc, const httpclient::Response& response) {
  return WithUpstreamResponse(Permanent(fmt::format("invalid {} API response", svc)), svc,
                              response);
}

errs::Error ResponseTooLargeError(std::string_view svc) {
  return apperror::New(apperror::kPermanentProvider,
                       fmt::format("{} API response exceeds maximum size", svc));
}

bool IsBuildFailure(const errs::Error& err) {
  const auto* node = errs::As<httpclient::TransportError>(err);
  return node != nullptr && node->kind() == httpclient::FailureKind::kInvalidRequest;
}

bool IsRetryableTransportError(const errs::Error& err) {
  return httpclient::IsUnexpectedEOF(err) || httpclient::IsConnectionReset(err) ||
         httpclient::IsTimeout(err);
}

errs::Error TransportFailure(const ctx::Context& context, const ServiceNames& names,
                             const errs::Error& err) {
  if (errs::Error done = context.Err()) return done;
  if (httpclient::IsResponseTooLarge(err)) return ResponseTooLargeError(names.service);
  if (httpclient::IsBodyReadFailure(err)) {
    return apperror::New(apperror::kTemporary,
                         errs::Wrap(err, fmt::format("read {} API response", names.spelling)));
  }
  return apperror::New(apperror::kTemporary,
                       errs::Wrap(err, fmt::format("request {} API", names.spelling)));
}

errs::Result<httpclient::Response> Exchange(const httpclient::Client& client,
                                            const ctx::Context& context,
                                            httpclient::Request request,
                                            const ServiceNames& names) {
  request.max_response_bytes = kMaxResponseBytes;
  auto response = client.Do(context, request);
  if (!response) return errs::Fail(TransportFailure(context, names, response.error()));
  if (response->status < 200 || response->status > 299) {
    return errs::Fail(WithUpstreamResponse(ClassifyHTTPError(names.service, response->status),
                                           names.service, *response));
  }
  return std::move(*response);
}

}  // namespace provider::adapterutil
