// The process entry's service branch, through the built program.
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/service/service.h"

namespace tamrik {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct Outcome {
  int code = -1;
  std::string out;
};

// Runs the program with the arguments (standard error joined to standard
// output) in an empty environment but PATH, so no service manager is found.
Outcome RunProgram(const std::string& args) {
  const std::string command = "env -i PATH=/usr/bin:/bin " + std::string(QUOREL_BINARY) + " " +
                              args + " 2>&1";
  Outcome o;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return o;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) o.out.append(buffer, n);
  const int status = pclose(p);
  o.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

TEST(ServiceEntry, NoSubcommandPrintsTheUsage) {
  auto o = RunProgram("service");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.out, service::UsageText());
}

TEST(ServiceEntry, FailuresAreOneJSONRecordAndExitCodeOne) {
  auto o = RunProgram("service frob");
  EXPECT_EQ(o.code, 1);
  EXPECT_TRUE(o.out.starts_with(std::string(service::UsageText()))) << o.out;
  EXPECT_THAT(o.out, HasSubstr(R"("level":"ERROR","msg":"Quorel service command failed")"));
  EXPECT_THAT(o.out, HasSubstr("unknown service subcommand: frob"));
}

// "Service" with a capital is no service command.
TEST(ServiceEntry, TheWordIsCaseSensitive) {
  auto o = RunProgram("Service --headless --listen=127.0.0.1:1 --workdir=/nonexistent/quorel");
  EXPECT_EQ(o.code, 1);
  EXPECT_THAT(o.out, HasSubstr("Quorel stopped"));
  EXPECT_THAT(o.out, Not(HasSubstr("service command failed")));
}

}  // namespace
}  // namespace tamrik
