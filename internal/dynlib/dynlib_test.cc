/*
 * Opens a real module placed beside the test program, calls into it, and checks that each kind of
 * failure names its cause.
 */
#include "internal/dynlib/dynlib.h"

#include <gtest/gtest.h>

#include <string>

namespace dynlib {
namespace {

TEST(DynlibTest, OpensModuleBesideProgramOnceAndFindsSymbol) {
  auto first = ProgramSymbol("dynlib-test-module.so", "dynlib_test_answer");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  // The cast must match the module's extern "C" function, which takes nothing and returns int.
  auto answer = reinterpret_cast<int (*)()>(*first);
  EXPECT_EQ(answer(), 42);
  auto again = ProgramSymbol("dynlib-test-module.so", "dynlib_test_answer");
  ASSERT_TRUE(again.has_value());
  // Equal addresses show that the second open reused the loaded module.
  EXPECT_EQ(*again, *first);
}

TEST(DynlibTest, ProgramFolderHoldsThisTest) {
  auto folder = ProgramFolder();
  ASSERT_TRUE(folder.has_value()) << folder.error().Message();
  EXPECT_TRUE(folder->starts_with("/"));
  EXPECT_NE(folder->back(), '/');
}

TEST(DynlibTest, Failures) {
  struct Case {
    const char* file;
    const char* symbol;
    const char* in_message;
  };
  // In order: a missing file, a missing symbol, a path instead of a name, and an empty name. The
  // last two are refused before anything is opened.
  const Case cases[] = {
      {"no-such-module.so", "dynlib_test_answer", "no-such-module.so"},
      {"dynlib-test-module.so", "no_such_symbol", "symbol no_such_symbol"},
      {"../dynlib/dynlib-test-module.so", "dynlib_test_answer", "not a file name"},
      {"", "dynlib_test_answer", "not a file name"},
  };
  for (const auto& c : cases) {
    auto got = ProgramSymbol(c.file, c.symbol);
    ASSERT_FALSE(got.has_value()) << c.file;
    EXPECT_NE(got.error().Message().find(c.in_message), std::string::npos)
        << got.error().Message();
  }
}

}  // namespace
}  // namespace dynlib
