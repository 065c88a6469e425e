/*
 * Checks that both lookups report an empty variable as present and a missing one as absent.
 */
#include "internal/env/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace env {
namespace {

TEST(EnvTest, EmptyValueCountsAsSet) {
  MapEnv e({{"A", ""}, {"B", "x"}});
  EXPECT_EQ(e.Lookup("A"), std::optional<std::string>(""));
  EXPECT_EQ(e.Get("B"), "x");
  EXPECT_FALSE(e.Lookup("C").has_value());
  e.Unset("A");
  EXPECT_FALSE(e.Lookup("A").has_value());
}

TEST(EnvTest, OsEnvSeesPresentEmptyVariable) {
  // Setting one variable and removing the other makes the result independent of the environment
  // the test starts in.
  setenv("QUOREL_ENV_TEST_EMPTY", "", 1);
  unsetenv("QUOREL_ENV_TEST_MISSING");
  OsEnv e;
  EXPECT_EQ(e.Lookup("QUOREL_ENV_TEST_EMPTY"), std::optional<std::string>(""));
  EXPECT_FALSE(e.Lookup("QUOREL_ENV_TEST_MISSING").has_value());
}

}  // namespace
}  // namespace env
