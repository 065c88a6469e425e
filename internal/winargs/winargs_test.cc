#include "internal/winargs/winargs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace winargs {
namespace {

TEST(QuoteTest, Table) {
  struct Case {
    std::string arg;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain", "plain"},
      {"--workdir", "--workdir"},
      {R"(C:\ProgramData\Quorel)", R"(C:\ProgramData\Quorel)"},
      {R"(C:\Program Files\Quorel)", R"("C:\Program Files\Quorel")"},
      {"tab\there", "\"tab\there\""},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(a"b)", R"(a\"b)"},
      {R"(a\"b)", R"(a\\\"b)"},
      {R"(C:\dir with blank\)", R"("C:\dir with blank\\")"},
      {R"(C:\dir\\)", R"(C:\dir\\)"},
      {R"(trailing \\)", R"("trailing \\\\")"},
      {R"(")", R"(\")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.arg), c.want) << c.arg;
  }
}

TEST(JoinTest, QuotesEachArgumentAndJoinsWithBlanks) {
  EXPECT_EQ(Join({"service", "install", "--workdir", R"(D:\My Data)"}),
            R"(service install --workdir "D:\My Data")");
  EXPECT_EQ(Join({"service", "install", "--workdir", R"(D:\Data)"}),
            R"(service install --workdir D:\Data)");
  EXPECT_EQ(Join({}), "");
  EXPECT_EQ(Join({"", ""}), R"("" "")");
}

// Examples of the documented Windows splitting rules.
TEST(SplitTest, DocumentedExamples) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {R"("a b c" d e)", {"a b c", "d", "e"}},
      {R"("ab\"c" "\\" d)", {R"(ab"c)", R"(\)", "d"}},
      {R"(a\\\b d"e f"g h)", {R"(a\\\b)", "de fg", "h"}},
      {R"(a\\\"b c d)", {R"(a\"b)", "c", "d"}},
      {R"(a\\\\"b c" d e)", {R"(a\\b c)", "d", "e"}},
      {R"(a"b"" c d)", {R"(ab" c d)"}},
      {"  \t ", {}},
      {R"("" x)", {"", "x"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Split(c.line), c.want) << c.line;
  }
}

TEST(QuoteSplitTest, RoundTripsTrickyArguments) {
  const std::vector<std::vector<std::string>> lists = {
      {"service", "install", "--workdir", R"(C:\Program Files\Quorel\data)"},
      {""},
      {"", "", "x", ""},
      {R"(C:\dir with blank\)"},
      {R"(C:\dir with blanks\\\)"},
      {R"(C:\no_blank\)", "next"},
      {R"(say "hi" \"there\")"},
      {R"(\")", R"(\\")", R"(\\\")", R"("\)", R"(" \)"},
      {"tab\tand blank", "\t", " "},
      {R"(a""b)", R"("")", R"(" ")"},
      {"unicode 数据目录", "dir\\数据 \\"},
  };
  for (const auto& args : lists) {
    EXPECT_EQ(Split(Join(args)), args) << Join(args);
  }
}

}  // namespace
}  // namespace winargs
