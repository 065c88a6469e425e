#include "internal/text/text.h"

#include <gtest/gtest.h>

namespace text {
namespace {

TEST(TextTest, QuoteEscapesLikeGo) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"中文", "\"中文\""},
      {"\xff", "\"\\xff\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\x8b", "\"\\u200b\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, Utf8ValidationAndRepair) {
  EXPECT_TRUE(ValidUTF8("héllo 中"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(ValidUTF8("\xc0\xaf"));      // overlong
  EXPECT_EQ(ToValidUTF8("a\xff\xfe" "b\x80", "?"), "a?b?");
  EXPECT_EQ(ToValidUTF8("\xe4\xb8", "?"), "?");  // cut sequence is one run
}

TEST(TextTest, TrimAndFieldsUseUnicodeSpace) {
  EXPECT_EQ(TrimSpace("\u3000 \t x y \n\u00a0"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  EXPECT_EQ(TrimSpace("中"), "中");
  auto f = Fields(" a\tb\u2003c \n");
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0], "a");
  EXPECT_EQ(f[2], "c");
  EXPECT_TRUE(Fields(" \t ").empty());
}

TEST(TextTest, SpaceAndControlAnywhere) {
  struct Case {
    std::string s;
    bool space, control;
  };
  const Case cases[] = {
      {"a.b-c_d", false, false},
      {"中文", false, false},
      {"a b", true, false},
      {"a\u3000b", true, false},
      {"a\u00a0", true, false},
      {"a\tb", true, true},
      {"a\nb", true, true},
      {std::string("a\0b", 3), false, true},
      {"a\x1f", false, true},
      {"a\x7f", false, true},
      {"\xff\xfe", false, false},  // invalid bytes are neither
  };
  for (const Case& c : cases) {
    EXPECT_EQ(HasSpace(c.s), c.space) << Quote(c.s);
    EXPECT_EQ(HasControl(c.s), c.control) << Quote(c.s);
  }
}

TEST(TextTest, LowerCasing) {
  EXPECT_EQ(ToLower("HeLLo-ÄÖ"), "hello-äö");
  EXPECT_EQ(ToLower("\u212A"), "k");        // KELVIN SIGN
  EXPECT_EQ(ToLower("\u0130"), "i");        // I WITH DOT ABOVE
  EXPECT_EQ(ToLower("ΣΑΣ"), "σασ");
  EXPECT_EQ(ToLower("ПРИВЕТ"), "привет");
  EXPECT_EQ(ToLower("a\xffZ"), "a\xffz");
  EXPECT_TRUE(EqualFold("Content-Type", "content-type"));
  EXPECT_TRUE(ContainsFold("QUOTA_EXCEEDED now", "quota_exceeded"));
}

TEST(TextTest, TruncateOnCharacterBoundary) {
  EXPECT_EQ(TruncateUTF8("abcdef", 4), "abcd");
  EXPECT_EQ(TruncateUTF8("ab中", 4), "ab");  // 中 is three bytes: 2..4
  EXPECT_EQ(TruncateUTF8("ab中", 5), "ab中");
  EXPECT_EQ(TruncateUTF8("short", 10), "short");
}

TEST(TextTest, SplitAndJoin) {
  auto parts = Split("a,,b", ",");
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "");
  EXPECT_EQ(Join(parts, "|"), "a||b");
}

}  // namespace
}  // namespace text
