#include "internal/provider/adapterutil/frame.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <charconv>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace provider::adapterutil {

errs::Error PageLimitError(std::string_view svc) {
  return apperror::New(apperror::kPermanentProvider,
                       fmt::format("{} DNS record page limit exceeded", svc));
}

std::string SplitRecordNameApex(std::string_view name, std::string_view zone,
                                std::string_view apex) {
  std::string label = SplitRecordName(name, zone);
  if (label == "@") {
    // SplitRecordName answers "@" for the apex; a name that really is "@"
    // is the apex as well.
    return std::string(apex);
  }
  return label;
}

bool InZone(std::string_view name, std::string_view zone) {
  std::string n = NormalizeZone(name);
  std::string z = NormalizeZone(zone);
  if (n == z) return true;
  return n.size() > z.size() + 1 && n.ends_with(z) && n[n.size() - z.size() - 1] == '.';
}

errs::Result<httpclient::Response> Send(const httpclient::Client& client,
                                        const ctx::Context& context,
                                        httpclient::Request& request, const ServiceNames& names,
                                        std::string_view build_context) {
  request.max_response_bytes = kMaxResponseBytes;
  auto response = client.Do(context, request);
  if (response) return std::move(*response);
  const errs::Error& err = response.error();
  if (errs::Error done = context.Err()) return errs::Fail(done);
  if (IsBuildFailure(err)) return errs::Fail(errs::Wrap(err, build_context));
  return errs::Fail(TransportFailure(context, names, err));
}

bool ForEachArrayElement(const nlohmann::json& object, std::string_view name,
                         const std::function<bool(const nlohmann::json&)>& element) {
  const nlohmann::json* list = jsonx::Member(object, name);
  if (list == nullptr || list->is_null()) return true;
  if (!list->is_array()) return false;
  for (const nlohmann::json& item : *list) {
    if (!element(item)) return false;
  }
  return true;
}

errs::Result<std::string> EncodeJSON(const nlohmann::ordered_json& value) {
  try {
    return value.dump();
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
}

std::optional<int64_t> ParseDecimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

bool ReadTextOrInteger(const nlohmann::json& object, std::string_view name, std::string& out) {
  const nlohmann::json* m = jsonx::Member(object, name);
  if (m == nullptr || m->is_null()) return true;
  if (m->is_string()) {
    out = m->get<std::string>();
    return true;
  }
  if (m->is_number_unsigned()) {
    out = std::to_string(m->get<uint64_t>());
    return true;
  }
  if (m->is_number_integer()) {
    out = std::to_string(m->get<int64_t>());
    return true;
  }
  return false;
}

std::string HexEncode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
  }
  return out;
}

std::string Sha256Hex(std::string_view data) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string HmacSha256(std::string_view key, std::string_view message) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &size);
  std::string out(reinterpret_cast<const char*>(digest), size);
  OPENSSL_cleanse(digest, sizeof(digest));
  return out;
}

}  // namespace provider::adapterutil
