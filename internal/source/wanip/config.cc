#include "internal/source/wanip/config.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace source::wanip {

namespace detail_wanip_config {

// The bare origins that made up the built-in endpoint lists of older
// versions, in comparison form (lower case, no trailing "/").
constexpr std::array<std::string_view, 14> kLegacyDefaultAPIURLs = {
    "https://api.ipify.org",     "https://api6.ipify.org",   "https://api64.ipify.org",
    "https://ipv4.icanhazip.com", "https://ipv6.icanhazip.com", "https://ifconfig.me",
    "https://ifconfig.co",       "https://v4.ident.me",      "https://v6.ident.me",
    "https://4.ipw.cn",          "https://6.ipw.cn",         "http://ip.3322.net",
    "http://myip.ipip.net",      "http://checkip.amazonaws.com",
};

errs::Error Invalid(std::string_view detail) {
  return errs::WrapWithMessage(ErrInvalidConfig(),
                               fmt::format("{}: {}", ErrInvalidConfig().Message(), detail));
}

errs::Result<IPFamilyConfig> NormalizeFamily(const IPFamilyConfig& family, std::string_view label) {
  if (family.api_urls.size() > kMaxAPIURLs) {
    return errs::Fail(Invalid(fmt::format("{} has too many API URLs (maximum {})", label, kMaxAPIURLs)));
  }
  if (family.enabled && family.override && family.api_urls.empty()) {
    return errs::Fail(Invalid(fmt::format("enabled {} override has no API URLs", label)));
  }
  if (family.api_urls.empty()) return family;
  IPFamilyConfig out;
  out.enabled = family.enabled;
  out.override = family.override;
  out.api_urls.reserve(family.api_urls.size());
  for (size_t i = 0; i < family.api_urls.size(); ++i) {
    auto url = NormalizeURL(family.api_urls[i]);
    if (!url) {
      return errs::Fail(Invalid(fmt::format("{} API URL {}: {}", label, i + 1, url.error().Message())));
    }
    out.api_urls.push_back(std::move(*url));
  }
  return out;
}

std::string ComparisonForm(std::string_view url) {
  std::string out = text::AsciiToLower(text::TrimSpace(url));
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool IsLegacyDefault(std::string_view url) {
  std::string form = ComparisonForm(url);
  return std::find(kLegacyDefaultAPIURLs.begin(), kLegacyDefaultAPIURLs.end(), form) !=
         kLegacyDefaultAPIURLs.end();
}

// Upgrades one family; returns whether it counts as changed.
bool UpgradeFamily(IPFamilyConfig& family) {
  if (family.override || family.api_urls.empty()) return false;
  if (std::all_of(family.api_urls.begin(), family.api_urls.end(), IsLegacyDefault)) {
    family.api_urls.clear();
  } else {
    family.override = true;
  }
  return true;
}

void ReadFamily(jsonx::Reader& r, IPFamilyConfig& family) {
  r.Bool("enabled", family.enabled).Bool("override", family.override).Strings("api_urls", family.api_urls);
}

}  // namespace detail_wanip_config

namespace dwc = detail_wanip_config;

const errs::Error& ErrInvalidConfig() {
  static const errs::Error kErr = errs::New("invalid wanip configuration");
  return kErr;
}

errs::Result<std::string> NormalizeURL(std::string_view raw) {
  if (raw.size() > kMaxAPIURLBytes) return errs::Fail(errs::Newf("URL exceeds {} bytes", kMaxAPIURLBytes));
  std::string_view trimmed = text::TrimSpace(raw);
  if (trimmed.empty()) return errs::Fail(errs::New("URL must not be empty"));
  auto parsed = httpclient::ParseURL(trimmed);
  if (!parsed) return errs::Fail(errs::Wrap(parsed.error(), "invalid URL"));
  std::string scheme = text::AsciiToLower(parsed->scheme);
  if (scheme != "http" && scheme != "https") return errs::Fail(errs::New("URL must use HTTP or HTTPS"));
  if (!parsed->has_authority || parsed->host.empty() || parsed->Hostname().empty()) {
    return errs::Fail(errs::New("URL must include a host"));
  }
  if (!parsed->fragment.empty()) return errs::Fail(errs::New("URL must not contain a fragment"));
  parsed->scheme = scheme;
  // The request target the HTTP client is handed: the canonical text of
  // the URL parsed once more.
  auto target = httpclient::ParseURL(parsed->String());
  if (!target) return errs::Fail(errs::Wrap(target.error(), "invalid URL"));
  return target->String();
}

errs::Result<Config> NormalizeConfig(const Config& config) {
  if (!config.ipv4.enabled && !config.ipv6.enabled) {
    return errs::Fail(dwc::Invalid("at least one address family must be enabled"));
  }
  Config out;
  auto ipv4 = dwc::NormalizeFamily(config.ipv4, kLabelIPv4);
  if (!ipv4) return errs::Fail(ipv4.error());
  auto ipv6 = dwc::NormalizeFamily(config.ipv6, kLabelIPv6);
  if (!ipv6) return errs::Fail(ipv6.error());
  out.ipv4 = std::move(*ipv4);
  out.ipv6 = std::move(*ipv6);
  return out;
}

errs::Status Config::Validate() const {
  auto normalized = NormalizeConfig(*this);
  if (!normalized) return std::unexpected(normalized.error());
  return {};
}

UpgradeResult UpgradeLegacyConfig(const Config& config) {
  UpgradeResult result{config, false};
  bool ipv4 = dwc::UpgradeFamily(result.config.ipv4);
  bool ipv6 = dwc::UpgradeFamily(result.config.ipv6);
  result.changed = ipv4 || ipv6;
  return result;
}

errs::Result<Config> ParseConfig(std::string_view json_text) {
  auto parsed = jsonx::Parse(json_text);
  if (!parsed) return errs::Fail(parsed.error());
  return ReadConfig(*parsed);
}

errs::Result<Config> ReadConfig(const nlohmann::json& value) {
  Config config;
  if (value.is_null()) return config;
  jsonx::Reader r(value, "wanip.Config");
  r.Object("ipv4", [&](jsonx::Reader& family) { dwc::ReadFamily(family, config.ipv4); })
      .Object("ipv6", [&](jsonx::Reader& family) { dwc::ReadFamily(family, config.ipv6); });
  if (!r) return errs::Fail(r.Err());
  return config;
}

void to_json(nlohmann::ordered_json& j, const IPFamilyConfig& family) {
  j = nlohmann::ordered_json::object();
  j["enabled"] = family.enabled;
  if (family.override) j["override"] = true;
  if (!family.api_urls.empty()) j["api_urls"] = family.api_urls;
}

void to_json(nlohmann::ordered_json& j, const Config& config) {
  j = nlohmann::ordered_json::object();
  j["ipv4"] = config.ipv4;
  j["ipv6"] = config.ipv6;
}

std::string EncodeConfig(const Config& config) {
  nlohmann::ordered_json j = config;
  return jsonx::Dump(j);
}

}  // namespace source::wanip
