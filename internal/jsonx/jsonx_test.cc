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

}  // namespace
}  // namespace jsonx
