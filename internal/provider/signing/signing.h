// Request-signing primitives of the DNS provider adapters: the RPC
// signature (HMAC-SHA1 over a canonical query, as used by Alibaba Cloud and
// the registrar API), RFC 3986 percent-encoding, SHA-256 and HMAC-SHA256
// in hexadecimal.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace provider::signing {

// Request parameters, one value per key, kept in ascending byte order of
// the keys.
using Params = std::map<std::string, std::string, std::less<>>;

// RFC 3986 percent-encoding: letters, digits, "-", "_", "." and "~" stay;
// every other byte (a space included) becomes "%" and two upper-case
// hexadecimal digits.
std::string PercentEncode(std::string_view s);

// The canonical query: every parameter but "Signature", in ascending key
// order, as PercentEncode(key) "=" PercentEncode(value), joined by "&".
std::string CanonicalQuery(const Params& params);

// The text an RPC signature covers: method, "&", the encoded "/" and "&",
// then the encoded canonical query.
std::string RPCStringToSign(std::string_view method, const Params& params);

// The RPC signature: HMAC-SHA1 of RPCStringToSign with the key secret +
// "&", in standard Base64 with padding.
errs::Result<std::string> SignRPC(std::string_view method, const Params& params,
                                  std::string_view secret);

// The query sent with a signed RPC request: every parameter (the
// signature included) encoded as in CanonicalQuery.
std::string EncodeParams(const Params& params);

// Lower-case hexadecimal SHA-256 of data.
std::string SHA256Hex(std::string_view data);
// Lower-case hexadecimal HMAC-SHA256 of data under key.
errs::Result<std::string> HMACSHA256Hex(std::string_view key, std::string_view data);

}  // namespace provider::signing
