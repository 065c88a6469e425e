#include "internal/source/wanip/config.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace source::wanip {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

IPFamilyConfig Family(bool enabled, bool override, std::vector<std::string> urls = {}) {
  return IPFamilyConfig{enabled, override, std::move(urls)};
}

std::string ErrorText(const Config& config) {
  auto st = config.Validate();
  return st ? std::string() : st.error().Message();
}

TEST(ConfigValidateTest, FamilyRules) {
  struct Case {
    const char* name;
    Config config;
    std::string want;  // empty: accepted
  };
  const std::vector<std::string> sixteen(16, "https://a.example");
  const std::vector<std::string> seventeen(17, "https://a.example");
  const Case cases[] = {
      {"both disabled", Config{Family(false, false), Family(false, false)},
       "invalid wanip configuration: at least one address family must be enabled"},
      {"both disabled with urls", Config{Family(false, true, {"https://a"}), Family(false, false, {"https://b"})},
       "invalid wanip configuration: at least one address family must be enabled"},
      {"built-in ipv4", Config{Family(true, false), Family(false, false)}, ""},
      {"disabled override without urls", Config{Family(true, false), Family(false, true)}, ""},
      {"disabled family with bad url", Config{Family(true, false), Family(false, false, {"ftp://x"})},
       "invalid wanip configuration: IPv6 API URL 1: URL must use HTTP or HTTPS"},
      {"enabled override without urls", Config{Family(true, true), Family(false, false)},
       "invalid wanip configuration: enabled IPv4 override has no API URLs"},
      {"sixteen urls", Config{Family(true, true, sixteen), Family(false, false)}, ""},
      {"seventeen urls", Config{Family(true, true, seventeen), Family(false, false)},
       "invalid wanip configuration: IPv4 has too many API URLs (maximum 16)"},
      {"seventeen on a disabled family", Config{Family(true, false), Family(false, false, seventeen)},
       "invalid wanip configuration: IPv6 has too many API URLs (maximum 16)"},
      {"third ipv6 url", Config{Family(false, false), Family(true, true, {"https://a", "http://b", "https://c#x"})},
       "invalid wanip configuration: IPv6 API URL 3: URL must not contain a fragment"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ErrorText(tc.config), tc.want) << tc.name;
  }
}

TEST(ConfigValidateTest, ErrorsWrapTheSentinel) {
  Config config{Family(false, false), Family(true, true, {"https://a", "https://b", " "})};
  auto st = config.Validate();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(errs::Is(st.error(), ErrInvalidConfig()));
  EXPECT_THAT(st.error().Message(), StartsWith("invalid wanip configuration: IPv6 API URL 3: "));
  EXPECT_EQ(st.error().Message(), "invalid wanip configuration: IPv6 API URL 3: URL must not be empty");
}

TEST(NormalizeURLTest, Rules) {
  struct Case {
    std::string raw;
    std::string want;  // normalised URL, or the error text
    bool ok;
  };
  std::string long_url = "https://a.example/" + std::string(2048 - 18, 'p');
  ASSERT_EQ(long_url.size(), 2048u);
  const Case cases[] = {
      {"  HTTPS://Api.Example.COM/ip?format=text  ", "https://Api.Example.COM/ip?format=text", true},
      {"Http://host:8080/x", "http://host:8080/x", true},
      {"http://[2001:db8::1]:80/", "http://[2001:db8::1]:80/", true},
      {long_url, long_url, true},
      {" " + long_url, "URL exceeds 2048 bytes", false},
      {"", "URL must not be empty", false},
      {" \t ", "URL must not be empty", false},
      {"ftp://example.com", "URL must use HTTP or HTTPS", false},
      {"example.com/ip", "URL must use HTTP or HTTPS", false},
      {"http://:8080/ip", "URL must include a host", false},
      {"https:///ip", "URL must include a host", false},
      {"https:example.com", "URL must include a host", false},
      {"https://example.com/#frag", "URL must not contain a fragment", false},
  };
  for (const Case& tc : cases) {
    auto got = NormalizeURL(tc.raw);
    if (tc.ok) {
      ASSERT_TRUE(got.has_value()) << tc.raw << ": " << got.error().Message();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.has_value()) << tc.raw;
      EXPECT_EQ(got.error().Message(), tc.want) << tc.raw;
    }
  }
  auto bad = NormalizeURL("http://exa mple.com/");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("invalid URL: "));
}

TEST(NormalizeConfigTest, KeepsFlagsOrderAndDuplicates) {
  Config config{Family(true, false, {" https://b.example ", "HTTPS://a.example", "https://b.example"}),
                Family(false, true, {})};
  auto got = NormalizeConfig(config);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->ipv4, Family(true, false, {"https://b.example", "https://a.example", "https://b.example"}));
  EXPECT_EQ(got->ipv6, Family(false, true, {}));
}

TEST(UpgradeLegacyConfigTest, Families) {
  struct Case {
    const char* name;
    IPFamilyConfig family;
    IPFamilyConfig want;
    bool changed;
  };
  const Case cases[] = {
      {"former defaults cleared", Family(true, false, {"HTTPS://API.IPIFY.ORG", "https://ifconfig.me/"}),
       Family(true, false), true},
      {"disabled family too", Family(false, false, {" http://ip.3322.net// "}), Family(false, false), true},
      {"one user url", Family(true, false, {"https://api.ipify.org", "https://mine.example/ip"}),
       Family(true, true, {"https://api.ipify.org", "https://mine.example/ip"}), true},
      {"override already set", Family(true, true, {"https://api.ipify.org"}),
       Family(true, true, {"https://api.ipify.org"}), false},
      {"no urls", Family(true, false), Family(true, false), false},
  };
  for (const Case& tc : cases) {
    UpgradeResult got = UpgradeLegacyConfig(Config{tc.family, Family(false, false)});
    EXPECT_EQ(got.config.ipv4, tc.want) << tc.name;
    EXPECT_EQ(got.changed, tc.changed) << tc.name;
    UpgradeResult swapped = UpgradeLegacyConfig(Config{Family(true, false), tc.family});
    EXPECT_EQ(swapped.config.ipv6, tc.want) << tc.name;
    EXPECT_EQ(swapped.changed, tc.changed) << tc.name;
  }
}

TEST(ConfigJSONTest, WriteAndRead) {
  Config config{Family(true, false), Family(true, true, {"https://a.example/ip"})};
  EXPECT_EQ(EncodeConfig(config),
            R"({"ipv4":{"enabled":true},"ipv6":{"enabled":true,"override":true,"api_urls":["https://a.example/ip"]}})");

  auto read = ParseConfig(EncodeConfig(config));
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  EXPECT_EQ(*read, config);

  auto lenient = ParseConfig(R"({"IPv4":{"Enabled":true,"extra":1},"ipv6":null,"other":[1]})");
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
  EXPECT_EQ(*lenient, (Config{Family(true, false), Family(false, false)}));

  auto null_doc = ParseConfig("null");
  ASSERT_TRUE(null_doc.has_value());
  EXPECT_EQ(*null_doc, Config{});

  for (const char* bad : {R"({"ipv4":{"enabled":"yes"}})", R"({"ipv4":[]})", "[]", "{", R"({"ipv6":{"api_urls":"x"}})"}) {
    EXPECT_FALSE(ParseConfig(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace source::wanip
