#include "internal/jsonx/jsonx.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace jsonx {
namespace {

TEST(JsonxTest, LenientRead) {
  auto j = Parse(R"({"Name":"a","name_x":1,"TTL":60,"enabled":null,"tags":["x"],"extra":{}})");
  ASSERT_TRUE(j);
  std::string name;
  int ttl = 0;
  bool enabled = true;
  std::vector<std::string> tags;
  std::optional<std::string> missing;
  Reader r(*j);
  r.String("name", name).Int("ttl", ttl).Bool("enabled", enabled).Strings("tags", tags).String(
      "nothing", missing);
  ASSERT_FALSE(r.Err()) << r.Err().Message();
  EXPECT_EQ(name, "a");
  EXPECT_EQ(ttl, 60);
  EXPECT_TRUE(enabled);  // null leaves it unset
  EXPECT_EQ(tags, std::vector<std::string>{"x"});
  EXPECT_FALSE(missing.has_value());
}

TEST(JsonxTest, ExactMatchWinsOverCaseInsensitive) {
  auto j = Parse(R"({"ID":"upper","id":"lower"})");
  std::string id;
  Reader(*j).String("id", id);
  EXPECT_EQ(id, "lower");
}

TEST(JsonxTest, WrongTypeFailsWholeRead) {
  struct Case {
    const char* text;
  };
  for (const char* text : {R"({"ttl":"60"})", R"({"ttl":1.5})", R"({"name":5})",
                           R"({"tags":"x"})", R"({"tags":[1]})", R"([1,2])"}) {
    auto j = Parse(text);
    ASSERT_TRUE(j);
    std::string name;
    int ttl = 0;
    std::vector<std::string> tags;
    Reader r(*j, "record");
    r.Int("ttl", ttl).String("name", name).Strings("tags", tags);
    EXPECT_TRUE(r.Err()) << text;
  }
  EXPECT_FALSE(Parse("{broken"));
}

TEST(JsonxTest, FloatsReadAsIntegersOnlyWhenWholeAndInRange) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const std::vector<Case> cases = {
      {R"({"n":60.0})", 60},
      {R"({"n":-2.0})", -2},
      {R"({"n":-9223372036854775808.0})", INT64_MIN},
      {R"({"n":9223372036854775808.0})", std::nullopt},
      {R"({"n":-2.22222e+195})", std::nullopt},
      {R"({"n":1e300})", std::nullopt},
      {R"({"n":0.5})", std::nullopt},
  };
  for (const Case& c : cases) {
    auto j = Parse(c.text);
    ASSERT_TRUE(j) << c.text;
    int64_t n = 7;
    Reader r(*j);
    r.Int("n", n);
    if (c.want) {
      EXPECT_FALSE(r.Err()) << c.text;
      EXPECT_EQ(n, *c.want) << c.text;
    } else {
      EXPECT_TRUE(r.Err()) << c.text;
      EXPECT_EQ(n, 7) << c.text;
    }
  }
}

TEST(JsonxTest, NestedObjectsAndOrderedWriting) {
  auto j = Parse(R"({"inner":{"Value":"v"}})");
  std::string value;
  Reader r(*j);
  r.Object("inner", [&](Reader& in) { in.String("value", value); });
  EXPECT_EQ(value, "v");
  OrderedJson out;
  out["version"] = 1;
  SetIfNotEmpty(out, "access_id", "");
  out["secret"] = "s";
  SetIfNotZero(out, "ttl", 0);
  EXPECT_EQ(Dump(out), R"({"version":1,"secret":"s"})");
}

// n arrays, one inside the other, around one value.
std::string NestedArrays(size_t n) { return std::string(n, '[') + "1" + std::string(n, ']'); }

TEST(JsonxTest, RefusesDocumentsNestedPastTheLimit) {
  std::string objects;
  for (int i = 0; i < kMaxDepth; ++i) objects += R"({"a":)";
  objects += "1" + std::string(kMaxDepth, '}');
  std::string brackets_in_text = R"({"v":")" + std::string(100000, '[') + R"("})";
  struct Case {
    std::string name;
    std::string text;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"arrays at the limit", NestedArrays(kMaxDepth), true},
      {"arrays one past the limit", NestedArrays(kMaxDepth + 1), false},
      {"objects at the limit", objects, true},
      {"objects one past the limit", R"({"b":)" + objects + "}", false},
      {"a hundred thousand levels", NestedArrays(100000), false},
      {"unclosed levels", std::string(100000, '['), false},
      {"brackets inside a text", brackets_in_text, true},
      {"an escaped quote keeps the text open",
       R"({"v":"\"[[[", "w":)" + NestedArrays(kMaxDepth - 1) + "}", true},
  };
  for (const Case& c : cases) {
    auto j = Parse(c.text);
    auto ordered = ParseOrdered(c.text);
    EXPECT_EQ(j.has_value(), c.accepted) << c.name;
    EXPECT_EQ(ordered.has_value(), c.accepted) << c.name;
    if (j) {
      // A tree that was accepted can be copied and written whole.
      Json copy = *j;
      EXPECT_EQ(Dump(copy), Dump(*j)) << c.name;
    } else {
      EXPECT_TRUE(j.error().Message().starts_with("invalid JSON: ")) << c.name;
    }
  }
  EXPECT_EQ(Parse(NestedArrays(kMaxDepth + 1)).error().Message(), "invalid JSON: nested too deeply");
}

TEST(JsonxTest, OrderedParseKeepsMemberOrder) {
  auto j = ParseOrdered(R"({"z":1,"a":{"y":2,"b":3}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(Dump(*j), R"({"z":1,"a":{"y":2,"b":3}})");
  EXPECT_FALSE(ParseOrdered("{broken"));
}

}  // namespace
}  // namespace jsonx
