/*
 * Builds and signs the text of RPC requests, and computes SHA-256 and HMAC-SHA256 digests in
 * hexadecimal. SignRPC runs the parameters through CanonicalQuery and RPCStringToSign and passes
 * the text to Hmac, which HMACSHA256Hex shares with another digest. A signature has to be computed
 * before it can be added to the parameters for EncodeParams. Both encoders walk the same sorted
 * map, so the query sent and the query signed differ only in the "Signature" entry.
 */
#include "internal/provider/signing/signing.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <array>
#include <vector>

namespace provider::signing {

namespace detail_signing {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

// Plain range checks, because isalnum depends on the locale.
bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

std::string HexLower(const unsigned char* bytes, size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    out += kHexLower[bytes[i] >> 4];
    out += kHexLower[bytes[i] & 0x0F];
  }
  return out;
}

// HMAC of data under key with the digest md; the digest bytes in out.
errs::Status Hmac(const EVP_MD* md, std::string_view key, std::string_view data,
                  std::array<unsigned char, EVP_MAX_MD_SIZE>& out, unsigned int& out_len) {
  // HMAC wants a non-null key pointer even for an empty key.
  static constexpr unsigned char kEmpty = 0;
  const void* key_ptr = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const auto* data_ptr =
      data.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(md, key_ptr, static_cast<int>(key.size()), data_ptr, data.size(), out.data(),
           &out_len) == nullptr) {
    return errs::Fail(errs::New("compute HMAC: OpenSSL failure"));
  }
  return {};
}

}  // namespace detail_signing

using namespace detail_signing;

std::string PercentEncode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, a byte such as 0xE5 is negative, and the shift below would give a
    // negative index.
    auto c = static_cast<unsigned char>(ch);
    if (Unreserved(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHexUpper[c >> 4];
      out += kHexUpper[c & 0x0F];
    }
  }
  return out;
}

std::string CanonicalQuery(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    // Skipped so that the result is the same before and after the signature is added to the map.
    if (key == "Signature") continue;
    // Works even for an empty key and value, since the first pair leaves at least "=" in out.
    if (!out.empty()) out += '&';
    out += PercentEncode(key);
    out += '=';
    out += PercentEncode(value);
  }
  return out;
}

std::string EncodeParams(const Params& params) {
  std::string out;
  for (const auto& [key, value] : params) {
    if (!out.empty()) out += '&';
    out += PercentEncode(key);
    out += '=';
    out += PercentEncode(value);
  }
  return out;
}

std::string RPCStringToSign(std::string_view method, const Params& params) {
  // Values end up encoded twice: "a b" is "a%20b" in the query and "a%2520b" here.
  return std::string(method) + "&" + PercentEncode("/") + "&" + PercentEncode(CanonicalQuery(params));
}

errs::Result<std::string> SignRPC(std::string_view method, const Params& params,
                                  std::string_view secret) {
  std::string key(secret);
  key += '&';
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  errs::Status ok = Hmac(EVP_sha1(), key, RPCStringToSign(method, params), mac, mac_len);
  // Wipes the copy of the secret before either return; unlike a plain memset, this call is not
  // optimised away.
  OPENSSL_cleanse(key.data(), key.size());
  if (!ok) return errs::Fail(ok.error());
  // Base64 length plus the NUL that EVP_EncodeBlock appends: 20 bytes of SHA-1 need 4 * 7 + 1 =
  // 29. The returned n is 28, without the NUL.
  std::vector<unsigned char> encoded(4 * ((mac_len + 2) / 3) + 1);
  int n = EVP_EncodeBlock(encoded.data(), mac.data(), static_cast<int>(mac_len));
  return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<size_t>(n));
}

std::string SHA256Hex(std::string_view data) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest.data());
  return HexLower(digest.data(), digest.size());
}

errs::Result<std::string> HMACSHA256Hex(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int mac_len = 0;
  if (auto ok = Hmac(EVP_sha256(), key, data, mac, mac_len); !ok) return errs::Fail(ok.error());
  // Only the first mac_len bytes are digest; the array has room for the largest one.
  return HexLower(mac.data(), mac_len);
}

}  // namespace provider::signing
