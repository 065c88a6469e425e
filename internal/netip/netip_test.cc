/*
 * Checks address and prefix parsing by going through text: literals are parsed, then printed,
 * classified or matched against a prefix. Expected results are mostly compared as strings, so the
 * formatting tests cover the parser and the printer together. The lists of malformed input each
 * aim at a different refusal in the parsers.
 */
#include "internal/netip/netip.h"

#include <gtest/gtest.h>

namespace netip {
namespace {

TEST(NetipTest, ParseAndFormatRfc5952) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4"},
      {"0.0.0.0", "0.0.0.0"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:1:0:0:0:1", "2001:db8:0:1::1"},       // longest run
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first run on a tie
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::ffff:0102:0304", "::ffff:1.2.3.4"},
      {"fe80::1%eth0", "fe80::1%eth0"},
      {"64:ff9b::1.2.3.4", "64:ff9b::102:304"},
  };
  for (const auto& c : cases) {
    auto a = ParseAddr(c.in);
    ASSERT_TRUE(a) << c.in << ": " << a.error().Message();
    EXPECT_EQ(a->String(), c.want) << c.in;
  }
}

TEST(NetipTest, RejectsMalformed) {
  // Several entries sit right at a limit: "1:2:3:4:5:6:7::8" already has eight groups, leaving
  // "::" nothing to stand for, and "12345::" has one digit too many in a group.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "01.2.3.4", "256.1.1.1", "1.2.3.4 ",
                          "::1::", "1:2:3:4:5:6:7:8:9", "12345::", "1:2:3:4:5:6:7::8",
                          "fe80::1%", ":1::2", "1::2:", "abc", "1.2.3.-4"}) {
    EXPECT_FALSE(ParseAddr(bad)) << bad;
  }
}

TEST(NetipTest, Classification) {
  // Dereferences without a check, so the literals passed here must parse.
  auto a = [](const char* s) { return *ParseAddr(s); };
  EXPECT_TRUE(a("127.0.0.1").IsLoopback());
  EXPECT_TRUE(a("::1").IsLoopback());
  EXPECT_TRUE(a("10.1.2.3").IsPrivate());
  EXPECT_TRUE(a("172.31.0.1").IsPrivate());
  // The 172 range ends at 31: 32 masked with 0xF0 is 32, not 16.
  EXPECT_FALSE(a("172.32.0.1").IsPrivate());
  EXPECT_TRUE(a("192.168.1.1").IsPrivate());
  EXPECT_TRUE(a("fd7a:115c:a1e0::1").IsPrivate());
  EXPECT_TRUE(a("169.254.1.1").IsLinkLocalUnicast());
  EXPECT_TRUE(a("fe80::1").IsLinkLocalUnicast());
  EXPECT_TRUE(a("8.8.8.8").IsGlobalUnicast());
  EXPECT_TRUE(a("10.0.0.1").IsGlobalUnicast());  // private still counts as global unicast
  EXPECT_FALSE(a("255.255.255.255").IsGlobalUnicast());
  EXPECT_FALSE(a("224.0.0.1").IsGlobalUnicast());
  EXPECT_FALSE(a("0.0.0.0").IsGlobalUnicast());
  EXPECT_FALSE(Addr().IsGlobalUnicast());
  EXPECT_TRUE(a("::ffff:1.2.3.4").Is4In6());
  EXPECT_TRUE(a("::ffff:1.2.3.4").Unmap().Is4());
  EXPECT_EQ(a("::ffff:1.2.3.4").Unmap().String(), "1.2.3.4");
  // Both hold the same sixteen bytes; only the family makes them unequal, so callers must Unmap
  // before comparing across forms.
  EXPECT_NE(a("1.2.3.4"), a("::ffff:1.2.3.4"));
}

TEST(NetipTest, Prefixes) {
  auto p = ParsePrefix("100.64.0.0/10");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Contains(*ParseAddr("100.100.1.1")));
  EXPECT_FALSE(p->Contains(*ParseAddr("100.128.0.1")));
  // An address of the other family is never inside, whatever its bits.
  EXPECT_FALSE(p->Contains(*ParseAddr("::1")));
  auto v6 = ParsePrefix("2001:db8::/32");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->Contains(*ParseAddr("2001:db8:ffff::1")));
  EXPECT_EQ(ParsePrefix("10.1.2.3/8")->Masked().String(), "10.0.0.0/8");
  // In order: no slash, length above 32, no length, length above 128, and a zone, which a prefix
  // may not carry.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "::/129", "fe80::%a/64"}) {
    EXPECT_FALSE(ParsePrefix(bad)) << bad;
  }
}

}  // namespace
}  // namespace netip
