// The settings of a "wan-ip" source: per address family, whether it is
// looked up and whether the built-in endpoints or the user's URLs are asked.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/errs/errs.h"

namespace source::wanip {

// At most this many URLs per family.
inline constexpr size_t kMaxAPIURLs = 16;
// Each URL at most this many bytes, counted before trimming.
inline constexpr size_t kMaxAPIURLBytes = 2048;

// The family labels used in every message.
inline constexpr std::string_view kLabelIPv4 = "IPv4";
inline constexpr std::string_view kLabelIPv6 = "IPv6";

// One address family.
struct IPFamilyConfig {
  bool enabled = false;               // "enabled", always written
  bool override = false;              // "override", left out when false
  std::vector<std::string> api_urls;  // "api_urls", left out when empty

  friend bool operator==(const IPFamilyConfig&, const IPFamilyConfig&) = default;
};

struct Config {
  IPFamilyConfig ipv4;  // "ipv4"
  IPFamilyConfig ipv6;  // "ipv6"

  // The error of the normalisation, none when the settings are acceptable.
  errs::Status Validate() const;

  friend bool operator==(const Config&, const Config&) = default;
};

// The sentinel every settings error wraps: "invalid wanip configuration".
const errs::Error& ErrInvalidConfig();

// The cleaned settings: URLs trimmed and in canonical form, in their order.
// On error nothing is returned.
errs::Result<Config> NormalizeConfig(const Config& config);

// One URL in canonical form, or the plain error that says why it is refused.
errs::Result<std::string> NormalizeURL(std::string_view raw);

// Converts settings stored by older versions: a family whose URLs are all
// former built-in endpoints goes back to the built-in lists; one with any
// other URL keeps its list and gets override set. Families with override
// already set or without URLs are left alone. changed reports whether any
// family was converted.
struct UpgradeResult {
  Config config;
  bool changed = false;
};
UpgradeResult UpgradeLegacyConfig(const Config& config);

// JSON forms. Reading is lenient (member names without regard to case,
// unknown members ignored, null leaves a field unset, a wrong type fails).
errs::Result<Config> ParseConfig(std::string_view json_text);
// The same for a value already parsed (a member of a larger document).
errs::Result<Config> ReadConfig(const nlohmann::json& value);
std::string EncodeConfig(const Config& config);
void to_json(nlohmann::ordered_json& j, const IPFamilyConfig& family);
void to_json(nlohmann::ordered_json& j, const Config& config);

}  // namespace source::wanip
