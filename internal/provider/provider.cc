#include "internal/provider/provider.h"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace provider {

const errs::Error& ErrQuotaExceeded() {
  static const errs::Error kErr = errs::New("DNS record quota exceeded");
  return kErr;
}

const errs::Error& ErrIPPolicyRejected() {
  static const errs::Error kErr = errs::New("DNS target IP policy rejected");
  return kErr;
}

bool IsQuotaExceeded(const errs::Error& err) {
  if (!err) return false;
  if (errs::Is(err, ErrQuotaExceeded())) return true;
  std::string msg = err.Message();
  std::string lower = text::ToLower(msg);
  if (lower.find("quota exceeded") != std::string::npos ||
      lower.find("quota_exceeded") != std::string::npos) {
    return true;
  }
  for (std::string_view fragment : {"最大解析记录数上限", "解析配额", "记录数量上限"}) {
    if (msg.find(fragment) != std::string::npos) return true;
  }
  return false;
}

bool IsIPPolicyRejected(const errs::Error& err) {
  if (!err) return false;
  if (errs::Is(err, ErrIPPolicyRejected())) return true;
  std::string msg = err.Message();
  if (msg.find("当前解析策略仅允许") != std::string::npos) return true;
  return text::ToLower(msg).find("target ip policy") != std::string::npos;
}

std::string InferRejectedIPPolicy(const errs::Error& err) {
  if (!err) return "";
  std::string msg = err.Message();
  if (msg.find("私网") != std::string::npos ||
      text::ToLower(msg).find("tailscale") != std::string::npos) {
    return "private_tailscale";
  }
  if (msg.find("公共互联网") != std::string::npos) return "public";
  return "";
}

void Wipe(std::string& secret) {
  // The whole buffer: a string that was moved out of, or shrank, keeps old
  // bytes past its size.
  if (secret.capacity() > 0) OPENSSL_cleanse(secret.data(), secret.capacity());
  secret.clear();
}

errs::Result<std::string> EncodeCredentials(std::string_view access_id, std::string_view secret) {
  nlohmann::ordered_json j;
  struct WipeDocument {
    nlohmann::ordered_json& doc;
    ~WipeDocument() {
      for (auto& item : doc) {
        if (item.is_string()) Wipe(item.get_ref<std::string&>());
      }
    }
  } wipe{j};
  j["version"] = 1;
  if (!access_id.empty()) j["access_id"] = std::string(access_id);
  j["secret"] = std::string(secret);
  try {
    return j.dump();
  } catch (const nlohmann::json::exception&) {
    // Never quote the secret in the error.
    return errs::Fail(errs::New("encode provider credentials: value is not valid UTF-8"));
  }
}

namespace detail_provider {

// Overwrites every text inside a parsed document, so no copy of a secret
// outlives the decode.
void WipeStrings(nlohmann::json& j) {
  if (j.is_string()) {
    Wipe(j.get_ref<std::string&>());
  } else if (j.is_structured()) {
    for (auto& item : j) WipeStrings(item);
  }
}

struct WipeOnExit {
  nlohmann::json& j;
  ~WipeOnExit() { WipeStrings(j); }
};

}  // namespace detail_provider

DecodedCredentials DecodeCredentials(std::string_view bytes) {
  DecodedCredentials out;
  auto parsed = jsonx::Parse(bytes);
  nlohmann::json j = parsed ? std::move(*parsed) : nlohmann::json();
  detail_provider::WipeOnExit wipe{j};
  if (!j.is_object()) return out;
  const nlohmann::json* version = jsonx::Member(j, "version");
  const nlohmann::json* access_id = jsonx::Member(j, "access_id");
  const nlohmann::json* secret = jsonx::Member(j, "secret");
  // Members of other types than the envelope's: not an envelope.
  auto fits_text = [](const nlohmann::json* m) { return m == nullptr || m->is_null() || m->is_string(); };
  bool version_fits = version == nullptr || version->is_null() || version->is_number_integer() ||
                      version->is_number_unsigned();
  if (!version_fits || !fits_text(access_id) || !fits_text(secret)) return out;
  if (version == nullptr || version->is_null()) return out;
  out.envelope = true;
  bool is_one = version->is_number_unsigned() ? version->get<uint64_t>() == 1
                                              : version->get<int64_t>() == 1;
  if (!is_one) {
    out.err = errs::New("unsupported provider credential version");
    return out;
  }
  if (secret != nullptr && secret->is_string()) out.secret = secret->get<std::string>();
  if (access_id != nullptr && access_id->is_string()) out.access_id = access_id->get<std::string>();
  if (text::TrimSpace(out.secret).empty()) {
    Wipe(out.secret);
    Wipe(out.access_id);
    out.err = errs::New("provider credential secret is empty");
  }
  return out;
}

errs::Result<std::string> LegacyAccessIDFromConfig(std::string_view config) {
  if (config.empty()) return std::string();
  auto j = jsonx::Parse(config);
  if (!j || !j->is_object()) return errs::Fail(errs::New("invalid legacy DNS provider config"));
  const nlohmann::json* id = jsonx::Member(*j, "id");
  if (id == nullptr || id->is_null()) return std::string();
  if (!id->is_string()) return errs::Fail(errs::New("invalid legacy DNS provider config"));
  return id->get<std::string>();
}

}  // namespace provider
