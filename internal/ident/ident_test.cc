#include "internal/ident/ident.h"

#include <gtest/gtest.h>

#include <set>

namespace ident {
namespace {

TEST(IdentTest, SecureIdsAreHexAndDistinct) {
  SecureRandom random;
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto id = NewID(random);
    ASSERT_TRUE(id);
    EXPECT_TRUE(IsID(*id)) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(IdentTest, FakeRandomIsDeterministic) {
  FakeRandom a(7), b(7);
  EXPECT_EQ(*NewID(a), *NewID(b));
}

TEST(IdentTest, IsIDRejectsOtherForms) {
  EXPECT_FALSE(IsID("ABCDEF0123456789abcdef0123456789"));
  EXPECT_FALSE(IsID("abc"));
  EXPECT_TRUE(IsID("abcdef0123456789abcdef0123456789"));
  const uint8_t bytes[] = {0x00, 0xff, 0x1a};
  EXPECT_EQ(HexEncode(bytes), "00ff1a");
}

}  // namespace
}  // namespace ident
