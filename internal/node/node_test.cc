/*
 * Covers the two steps a device record goes through: Normalize, which cleans the fields, and
 * Validate, which refuses what is still wrong. One test chains them to show that a mapped address
 * in the IPv6 field is unmapped first and rejected afterwards. The table test calls Validate
 * directly, so mapped addresses reach it unchanged.
 */
#include "internal/node/node.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace node {
namespace {

// For literals that are known to parse; the result is dereferenced without a check.
netip::Addr Addr(const char* s) { return *netip::ParseAddr(s); }

TEST(NodeNormalizeTest, TrimsTextsAndKeepsCase) {
  Node in;
  in.external_id = "  nA1 ";
  in.hostname = "\tMy Laptop\n";
  in.display_name = " Laptop ";
  // These two fields are not cleaned, so they are set here to show that the copy carries them
  // over.
  in.online = true;
  in.last_seen = timeutil::Time(std::chrono::seconds(1700000000));
  Node out = Normalize(in);
  EXPECT_EQ(out.external_id, "nA1");
  EXPECT_EQ(out.hostname, "My Laptop");
  EXPECT_EQ(out.display_name, "Laptop");
  EXPECT_TRUE(out.online);
  EXPECT_EQ(out.last_seen, in.last_seen);
  EXPECT_FALSE(out.ipv4.has_value());
  EXPECT_FALSE(out.ipv6.has_value());
}

TEST(NodeNormalizeTest, Tags) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> want;
  };
  // Trimming comes before the duplicate check, so " b" and "b" become one tag, and so do "tag:web"
  // and "tag:web ". Upper case sorts before lower case because the order is by bytes.
  const Case cases[] = {
      {{}, {}},
      {{" b", "a", "b", ""}, {"a", "b"}},
      {{"  ", "\t"}, {}},
      {{"tag:web", "Tag:web", "tag:web "}, {"Tag:web", "tag:web"}},  // bytes, case kept
  };
  for (const auto& c : cases) {
    Node in;
    in.tags = c.in;
    EXPECT_EQ(Normalize(in).tags, c.want);
  }
}

TEST(NodeNormalizeTest, UnmapsIPv4MappedAddressesInBothFields) {
  Node in;
  in.external_id = "n1";
  in.ipv4 = Addr("::ffff:100.64.0.1");
  // Normalize unmaps this field too and does not move the address to the IPv4 field, which is why
  // the record then fails.
  in.ipv6 = Addr("::ffff:100.64.0.2");
  Node out = Normalize(in);
  ASSERT_TRUE(out.ipv4.has_value());
  EXPECT_EQ(out.ipv4->String(), "100.64.0.1");
  EXPECT_TRUE(out.ipv4->Is4());
  ASSERT_TRUE(out.ipv6.has_value());
  EXPECT_EQ(out.ipv6->String(), "100.64.0.2");
  // The mapped address in the IPv6 field becomes IPv4 and is then refused.
  auto st = Validate(out);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "node IPv6 address \"100.64.0.2\" is not IPv6");
}

TEST(NodeValidateTest, Table) {
  struct Case {
    const char* what;
    std::string id;
    std::optional<netip::Addr> ipv4;
    std::optional<netip::Addr> ipv6;
    std::string want;
  };
  // An empty want means that validation must succeed. Each failing row breaks a single rule, so
  // the order of the checks does not affect the result.
  const Case cases[] = {
      {"valid both", "n1", Addr("100.64.0.1"), Addr("fd7a:115c:a1e0::1"), ""},
      {"valid none", "n1", std::nullopt, std::nullopt, ""},
      {"empty id", "", Addr("100.64.0.1"), std::nullopt, "node external ID must not be empty"},
      {"ipv6 in ipv4 field", "n1", Addr("2001:db8::1"), std::nullopt,
       "node IPv4 address \"2001:db8::1\" is not IPv4"},
      {"ipv4 in ipv6 field", "n1", std::nullopt, Addr("1.2.3.4"),
       "node IPv6 address \"1.2.3.4\" is not IPv6"},
      {"mapped in ipv6 field", "n1", std::nullopt, Addr("::ffff:1.2.3.4"),
       "node IPv6 address \"::ffff:1.2.3.4\" is not IPv6"},
      {"mapped in ipv4 field", "n1", Addr("::ffff:1.2.3.4"), std::nullopt,
       "node IPv4 address \"::ffff:1.2.3.4\" is not IPv4"},
      {"set but invalid address", "n1", netip::Addr(), std::nullopt,
       "node IPv4 address \"invalid IP\" is not IPv4"},
  };
  for (const auto& c : cases) {
    Node n;
    n.external_id = c.id;
    n.ipv4 = c.ipv4;
    n.ipv6 = c.ipv6;
    n.hostname = "!!!";  // names are not examined
    auto st = Validate(n);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.what;
  }
}

}  // namespace
}  // namespace node
