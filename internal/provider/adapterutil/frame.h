// Request-frame helpers of the signed and key-pair adapters: relative names
// with an adapter's own apex text, the bounded send that leaves the status
// to the adapter, strict JSON encoding, lenient ID members, the page cap
// of listings, and SHA-256 / HMAC-SHA256 digests for request signatures.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/adapterutil/adapterutil.h"

namespace provider::adapterutil {

// Listings fetch at most this many pages.
inline constexpr int kMaxListPages = 1000;

// "permanent_provider" "<svc> DNS record page limit exceeded".
errs::Error PageLimitError(std::string_view svc);

// SplitRecordName with the adapter's apex text ("@" or "").
std::string SplitRecordNameApex(std::string_view name, std::string_view zone,
                                std::string_view apex);

// Whether name (trimmed, lower-cased, one trailing dot dropped) is the zone
// or lies below it.
bool InZone(std::string_view name, std::string_view zone);

// Sends request with the 10 MiB body cap (set on request, which stays with
// the caller, for example to wipe a body holding credentials) and returns
// the reply whatever its status. A request the transport could not build
// fails with the plain error "<build_context>: %w"; other failures as
// TransportFailure.
errs::Result<httpclient::Response> Send(const httpclient::Client& client,
                                        const ctx::Context& context,
                                        httpclient::Request& request, const ServiceNames& names,
                                        std::string_view build_context);

// Calls element for each element of the array member name of object. An
// absent or null member has no elements; a member that is no array, or an
// element for which element returns false, makes the call return false.
bool ForEachArrayElement(const nlohmann::json& object, std::string_view name,
                         const std::function<bool(const nlohmann::json&)>& element);

// Compact JSON text; fails (instead of replacing bytes) on text that is not
// valid UTF-8.
errs::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value);

// A whole decimal integer with an optional sign (one leading "+" is
// allowed), nothing before or after it; nothing for any other text.
std::optional<int64_t> ParseDecimal(std::string_view text);

// Reads an ID-like member that providers send as text or as an integer
// into its text form. Absent and null leave out unchanged; any other type
// returns false.
bool ReadTextOrInteger(const nlohmann::json& object, std::string_view name, std::string& out);

// SHA-256 of data as 64 lower-case hexadecimal digits.
std::string Sha256Hex(std::string_view data);
// HMAC-SHA256 of message under key: the 32 raw bytes.
std::string HmacSha256(std::string_view key, std::string_view message);
// Bytes as lower-case hexadecimal digits.
std::string HexEncode(std::string_view bytes);

}  // namespace provider::adapterutil
