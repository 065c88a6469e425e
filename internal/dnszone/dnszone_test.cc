/*
 * Tests the zone rules as plain functions, with no store or provider. Normalize is checked for
 * what it cleans and for passing on name errors as they are, Validate by a table of single edits
 * to a valid zone, and RecordBase with zero, one and two prefix labels.
 */
#include "internal/dnszone/dnszone.h"

#include <string>

#include <gtest/gtest.h>

namespace dnszone {
namespace {

// Passes Validate as it stands, so a test that changes one field knows that this field caused the
// error.
Zone ValidZone() {
  Zone z;
  z.id = "zone-1";
  z.provider_id = "prov-1";
  z.name = "example.com";
  z.default_ttl = 300;
  z.enabled = true;
  return z;
}

TEST(ZoneNormalizeTest, CleansEveryField) {
  Zone in;
  in.id = "  zone-1\t";
  in.provider_id = "\nprov-1 ";
  in.name = " Example.COM. ";
  in.record_prefix = "Home.Lab.";
  in.default_ttl = -7;  // left for Validate
  in.enabled = true;
  auto out = Normalize(in);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->id, "zone-1");
  EXPECT_EQ(out->provider_id, "prov-1");
  EXPECT_EQ(out->name, "example.com");
  EXPECT_EQ(out->record_prefix, "home.lab");
  EXPECT_EQ(out->default_ttl, -7);
  EXPECT_TRUE(out->enabled);
}

TEST(ZoneNormalizeTest, NameErrorsComeBackUnchanged) {
  struct Case {
    std::string name;
    std::string prefix;
    std::string want;
  };
  // The first case stops at the zone name. The second has a good name, so it gets as far as the
  // prefix step. Neither expected text has a wrapper added by Normalize.
  const Case cases[] = {
      {"bücher.de", "", "DNS name contains an unsupported non-ASCII character"},
      {"example.com", "-x",
       "invalid record prefix \"-x\": DNS label must not start or end with a hyphen"},
  };
  for (const auto& c : cases) {
    Zone z = ValidZone();
    z.name = c.name;
    z.record_prefix = c.prefix;
    auto out = Normalize(z);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Message(), c.want);
  }
}

TEST(ZoneValidateTest, Table) {
  struct Case {
    const char* what;
    // The lambdas capture nothing, so they convert to plain function pointers.
    void (*edit)(Zone&);
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"valid", [](Zone&) {}, ""},
      {"ttl zero", [](Zone& z) { z.default_ttl = 0; }, ""},
      {"ttl max", [](Zone& z) { z.default_ttl = 2147483647; }, ""},
      {"bad prefix is not looked at", [](Zone& z) { z.record_prefix = "-x"; }, ""},
      {"empty id", [](Zone& z) { z.id.clear(); }, "DNS zone ID and provider ID are required"},
      {"empty provider id", [](Zone& z) { z.provider_id.clear(); },
       "DNS zone ID and provider ID are required"},
      {"empty name", [](Zone& z) { z.name.clear(); },
       "invalid DNS zone name: DNS name must contain between 1 and 253 characters"},
      {"bad label", [](Zone& z) { z.name = "ex_ample.com"; },
       "invalid DNS zone name: invalid DNS label \"ex_ample\": DNS label contains an invalid "
       "character"},
      {"ttl -1", [](Zone& z) { z.default_ttl = -1; },
       "DNS zone default TTL must be between 0 and 2147483647"},
      {"ttl too big", [](Zone& z) { z.default_ttl = 2147483648; },
       "DNS zone default TTL must be between 0 and 2147483647"},
      {"ids before name", [](Zone& z) {
         // Two rules are broken at once, so the expected text shows that the ID check comes before
         // the name check.
         z.id.clear();
         z.name.clear();
       },
       "DNS zone ID and provider ID are required"},
  };
  for (const auto& c : cases) {
    // Each case edits its own copy, so edits do not add up across the table.
    Zone z = ValidZone();
    c.edit(z);
    auto st = Validate(z);
    // Success is turned into an empty text, so one comparison serves both outcomes, and a valid
    // case that is refused prints the message it got.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.what;
  }
}

TEST(ZoneRecordBaseTest, PrefixGoesBeforeTheName) {
  Zone z = ValidZone();
  EXPECT_EQ(RecordBase(z), "example.com");
  z.record_prefix = "home";
  EXPECT_EQ(RecordBase(z), "home.example.com");
  // A prefix of two labels goes in front as one text; RecordBase does not split it or change it.
  z.record_prefix = "home.lab";
  EXPECT_EQ(RecordBase(z), "home.lab.example.com");
}

}  // namespace
}  // namespace dnszone
