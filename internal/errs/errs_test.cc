/*
 * Tests the error chain helpers: text building, search by identity and by type, walk order, and
 * the conversions between Error, Result and Status. Expected strings are written out in full, so a
 * change of separator or nesting order fails here.
 */
#include "internal/errs/errs.h"

#include <gtest/gtest.h>

namespace errs {
namespace {

// A node that carries data, for the typed searches. Unwrap must hand out the cause, or Walk would
// stop at the tag and Is could not reach inner_a.
class TaggedNode final : public ErrorNode {
 public:
  TaggedNode(std::string tag, Error cause) : tag_(std::move(tag)), cause_(std::move(cause)) {}
  std::string Message() const override { return tag_ + ":" + cause_.Message(); }
  std::vector<Error> Unwrap() const override { return {cause_}; }
  std::string tag_;
  Error cause_;
};

TEST(ErrsTest, WrapAddsContextAndKeepsCause) {
  const Error sentinel = New("base failure");
  Error wrapped = Wrap(Wrap(sentinel, "open file"), "load configuration");
  EXPECT_EQ(wrapped.Message(), "load configuration: open file: base failure");
  EXPECT_TRUE(Is(wrapped, sentinel));
  EXPECT_FALSE(Is(wrapped, New("base failure")));  // identity, not text
  EXPECT_FALSE(Wrap(Error(), "ctx"));
}

TEST(ErrsTest, JoinDropsNilAndSearchesMembersInOrderDepthFirst) {
  EXPECT_FALSE(Join({Error(), Error()}));
  Error inner_a = New("a");
  Error first = Error(std::make_shared<TaggedNode>("first", Wrap(inner_a, "x")));
  Error second = Error(std::make_shared<TaggedNode>("second", New("b")));
  Error joined = Wrap(Join({Error(), first, second}), "outer");
  EXPECT_EQ(joined.Message(), "outer: first:x: a\nsecond:b");
  const TaggedNode* found = As<TaggedNode>(joined);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->tag_, "first");
  EXPECT_TRUE(Is(joined, inner_a));
  EXPECT_EQ(FindError<TaggedNode>(joined), first);

  // Depth first: a node nested in the first member wins over the second member.
  std::vector<std::string> order;
  Walk(joined, [&](const Error& e) {
    order.push_back(e.Message());
    return false;
  });
  // Seven visits: 0 the outer wrap, 1 the join, 2 first, 3 its "x" wrap, 4 "a", 5 second, 6 "b".
  // The nil member was dropped by Join and is not visited.
  ASSERT_EQ(order.size(), 7u);
  EXPECT_EQ(order[2], "first:x: a");
  EXPECT_EQ(order[4], "a");
  EXPECT_EQ(order[5], "second:b");
}

TEST(ErrsTest, ResultHelpers) {
  Result<int> bad = Fail(New("nope"));
  EXPECT_EQ(ErrorOf(bad).Message(), "nope");
  Status ok = ToStatus(Error());
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(fmt::format("{}", New("x")), "x");
}

}  // namespace
}  // namespace errs
