// Helpers shared by the DNS provider adapters: zone and name handling,
// ownership markers in note fields, the mutation check, the bounded HTTP
// exchange, the status classes and upstream context.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/apperror/apperror.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/provider.h"

namespace provider::adapterutil {

// The prefix that marks a record this system created, in a note field.
inline constexpr std::string_view kMarkerPrefix = "tamrik:";
// Largest accepted reply body: 10 MiB.
inline constexpr int64_t kMaxResponseBytes = 10 * 1024 * 1024;
// Whole-request limit of the client an adapter makes when given none.
inline constexpr std::chrono::seconds kDefaultClientTimeout{15};

// The note text for a marker: the prefix and the marker, or empty when
// there is no marker.
std::string MarkerToNote(std::string_view marker);
// The marker in a note: the rest after an exact "tamrik:" prefix, else
// empty.
std::string MarkerFromNote(std::string_view note);

// Trims white space, lower-cases and drops one trailing dot.
std::string NormalizeZone(std::string_view zone);
// The same without lower-casing.
std::string NormalizeZoneKeepCase(std::string_view zone);
// The provider's relative label of a fully qualified name: "@" for the
// apex (or an empty name or zone), the part before ".<zone>", else the
// whole normalised name.
std::string SplitRecordName(std::string_view name, std::string_view zone);
// The fully qualified name of a listed label: the zone for "" and "@",
// else label + "." + zone.
std::string RecordNameFromLabel(std::string_view label, std::string_view normalized_zone);
// ttl, or default_ttl when ttl is 0.
int64_t ResolveTTL(int64_t ttl, int64_t default_ttl);

// What a provider lists of one record named by its label relative to the
// zone.
struct ListedRecord {
  std::string id;
  std::string_view label;
  std::string_view type;
  std::string_view value;
  int64_t ttl = 0;
  // The note field that may hold the ownership marker.
  std::string_view note = {};
};

// A listed record as the contract's Record: the label made fully qualified
// (RecordNameFromLabel), the TTL or default_ttl for 0, the marker read from
// the note. A record without a type or a value fails as
// "permanent_provider" "<svc> returned an invalid DNS record".
errs::Result<Record> ToRecord(std::string_view svc, ListedRecord listed,
                              std::string_view normalized_zone, int64_t default_ttl);

// Parses an adapter's base address: a URL with a scheme and a host. The
// failure is the plain error "<invalid_prefix> %q" (for example
// "invalid Cloudflare API URL \"api.zone.test\"").
errs::Result<httpclient::URL> ParseBaseURL(std::string_view text, std::string_view invalid_prefix);

// client, or a new client over a default transport with a 15-second
// whole-request limit when client is null.
errs::Result<std::shared_ptr<httpclient::Client>> ClientOrDefault(
    std::shared_ptr<httpclient::Client> client);

// What the mutation check tests besides name, value and type.
struct MutationCheck {
  bool require_id = false;   // updates: the record ID must be set
  bool check_ttl = false;    // the TTL must lie in 0..max_ttl
  int64_t max_ttl = 0;
  bool check_address = false;  // the value must be an address of the type's family
  // Text after the service word when the value is no address.
  std::string_view not_address_text = " record value is not an IP address";
};

// The check before create and update; every failure is "validation":
// "<svc> DNS record ID is required", "<svc> DNS record name and value are
// invalid" (", value, and TTL" with the TTL check), the address texts and
// "<svc> only supports A and AAAA mutations".
errs::Status ValidateMutationRecord(std::string_view svc, const Record& record,
                                    const MutationCheck& check);

// "validation" error with message.
errs::Error Validation(std::string message);
// "permanent_provider" error with message.
errs::Error Permanent(std::string message);
// A provider's refusal of a create beyond the account's record quota:
// "permanent_provider" "DNS record quota exceeded: <detail>", with
// ErrQuotaExceeded in its chain.
errs::Error QuotaExceeded(std::string_view detail);

// The normalised zone (NormalizeZone); a blank zone fails with the
// "validation" error "<svc> zone name is required".
errs::Result<std::string> RequireZone(std::string_view svc, std::string_view zone);

// An adapter's two names.
struct ServiceNames {
  // The service word of messages and upstream context ("cloudflare").
  std::string_view service;
  // The provider's spelling in transport texts ("Cloudflare").
  std::string_view spelling;
};

// The standard status classes: 401 "permanent_provider" "<svc>
// authentication failed", 403 "authorization" "<svc> access denied", 429
// "rate_limit" "<svc> rate limit exceeded", other statuses below 500
// "permanent_provider" and 500 and above "temporary", both "<svc> service
// returned HTTP %d".
errs::Error ClassifyHTTPError(std::string_view svc, int status);
// The same class with the provider's own words about the failure after its
// text ("<svc> service returned HTTP 400: <detail>"); empty words add
// nothing.
errs::Error ClassifyHTTPError(std::string_view svc, int status, std::string_view detail);

// The reply's status and headers for upstream context.
apperror::HTTPReply ToHTTPReply(const httpclient::Response& response);
// err with the upstream context of a reply (service, status, request ID,
// sanitised body).
errs::Error WithUpstreamResponse(const errs::Error& err, std::string_view svc,
                                 const httpclient::Response& response);

// "permanent_provider" "invalid <svc> API response" with the upstream
// context of the reply that did not decode.
errs::Error InvalidResponseError(std::string_view svc, const httpclient::Response& response);

// "permanent_provider" "<svc> API response exceeds maximum size".
errs::Error ResponseTooLargeError(std::string_view svc);

// Whether a send failed because the transport could not build the request
// (a TransportError of kind kInvalidRequest).
bool IsBuildFailure(const errs::Error& err);

// Whether a transport failure is worth another attempt: the connection
// ended early, was reset, or a transport time limit passed.
bool IsRetryableTransportError(const errs::Error& err);

// Turns a failed send into the adapter's error: the context's own error
// unchanged when the context is done; the size error for an oversized
// body; "temporary" "read <Svc> API response: %w" for a failed body read;
// "temporary" "request <Svc> API: %w" otherwise.
errs::Error TransportFailure(const ctx::Context& context, const ServiceNames& names,
                             const errs::Error& err);

// One exchange: sends request (its body cap set to the limit) through
// client, turns transport failures into errors as TransportFailure does,
// and classifies a status outside 200..299 with ClassifyHTTPError and the
// upstream context. Returns the reply of a 2xx status.
errs::Result<httpclient::Response> Exchange(const httpclient::Client& client,
                                            const ctx::Context& context,
                                            httpclient::Request request,
                                            const ServiceNames& names);

}  // namespace provider::adapterutil
