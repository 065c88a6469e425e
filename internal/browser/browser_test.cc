#include "internal/browser/browser.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace browser {
namespace {

TEST(LocalURLTest, Table) {
  struct Case {
    std::string listen;
    std::string want;
  };
  const Case cases[] = {
      {"127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"0.0.0.0:8080", "http://127.0.0.1:8080"},
      {":8080", "http://127.0.0.1:8080"},
      {"*:8080", "http://127.0.0.1:8080"},
      {"ANY:8080", "http://127.0.0.1:8080"},
      {"[::]:8080", "http://127.0.0.1:8080"},
      {"  [::]:8080\n", "http://127.0.0.1:8080"},
      {"[::1]:9000", "http://[::1]:9000"},
      {"[FE80::1%eth0]:9000", "http://[FE80::1%eth0]:9000"},
      {"MyPC:8080", "http://MyPC:8080"},
      {"localhost:http", "http://localhost:http"},
      {"192.168.1.20:", "http://192.168.1.20:"},
  };
  for (const auto& c : cases) {
    auto url = LocalURL(c.listen);
    ASSERT_TRUE(url) << c.listen << ": " << url.error().Message();
    EXPECT_EQ(*url, c.want) << c.listen;
  }
}

TEST(LocalURLTest, SplitErrors) {
  struct Case {
    std::string listen;
    std::string want;
  };
  const Case cases[] = {
      {"localhost",
       R"(split listen address "localhost": address localhost: missing port in address)"},
      {"fe80::1",
       R"(split listen address "fe80::1": address fe80::1: too many colons in address)"},
      {" localhost ",
       R"(split listen address " localhost ": address localhost: missing port in address)"},
      {"", R"(split listen address "": missing port in address)"},
      {"[::1]", R"(split listen address "[::1]": address [::1]: missing port in address)"},
      {"[::1", R"(split listen address "[::1": address [::1: missing ']' in address)"},
      {"[::1]:80:90", R"(split listen address "[::1]:80:90": address [::1]:80:90: too many colons in address)"},
      {"[::1]x:80", R"(split listen address "[::1]x:80": address [::1]x:80: missing port in address)"},
      {"a[b:80", R"(split listen address "a[b:80": address a[b:80: unexpected '[' in address)"},
      {"a]b:80", R"(split listen address "a]b:80": address a]b:80: unexpected ']' in address)"},
      {"[a]:8]0", R"(split listen address "[a]:8]0": address [a]:8]0: unexpected ']' in address)"},
  };
  for (const auto& c : cases) {
    auto url = LocalURL(c.listen);
    ASSERT_FALSE(url) << c.listen << " gave " << *url;
    EXPECT_EQ(url.error().Message(), c.want);
  }
}

class FakeLauncher : public Launcher {
 public:
  struct Call {
    std::string program;
    std::vector<std::string> args;
  };
  std::vector<Call> calls;
  errs::Error error;

  errs::Status Start(const std::string& program, const std::vector<std::string>& args) override {
    calls.push_back({program, args});
    return errs::ToStatus(error);
  }
};

TEST(OpenTest, PassesTheURLAsOneArgument) {
  const std::string urls[] = {
      "http://127.0.0.1:8080",
      "HTTPS://example.com/a?b=c&d=e#f",
      "http://[::1]:9000/",
      "http://user@host:1/x;$(id)`rm`|&",
  };
  for (const auto& url : urls) {
    FakeLauncher launcher;
    ASSERT_TRUE(Open(launcher, url)) << url;
    ASSERT_EQ(launcher.calls.size(), 1u);
    Command want = OpenCommand(url);
    EXPECT_EQ(launcher.calls[0].program, want.program);
    EXPECT_EQ(launcher.calls[0].args, want.args);
  }
#if !defined(_WIN32)
  EXPECT_EQ(OpenCommand("http://x:1").program, "xdg-open");
  EXPECT_EQ(OpenCommand("http://x:1").args, std::vector<std::string>{"http://x:1"});
#else
  EXPECT_EQ(OpenCommand("http://x:1").program, "rundll32");
  EXPECT_EQ(OpenCommand("http://x:1").args,
            (std::vector<std::string>{"url.dll,FileProtocolHandler", "http://x:1"}));
#endif
}

TEST(OpenTest, RefusesWithoutStartingAnything) {
  struct Case {
    std::string url;
    std::string want;
  };
  const std::string not_web = "browser URL must be an absolute http or https URL";
  const Case cases[] = {
      {"", "browser URL must not be empty"},
      {" \t\n", "browser URL must not be empty"},
      {"file:///etc/passwd", not_web},
      {"C:\\Windows\\System32\\calc.exe", not_web},
      {"/usr/bin/xterm", not_web},
      {"--help", not_web},
      {"javascript:alert(1)", not_web},
      {"http:relative", not_web},
      {"http://", not_web},
      {"http:///path", not_web},
      {"http://user@/path", not_web},
      {"http://[::1/", not_web},
      {" http://127.0.0.1:8080", not_web},
      {"http://127.0.0.1:8080/a b", not_web},
      {"http://127.0.0.1:8080/\"x", not_web},
      {"http://127.0.0.1:8080/\x01", not_web},
      {"http://127.0.0.1:8080/\xff", not_web},
  };
  for (const auto& c : cases) {
    FakeLauncher launcher;
    auto status = Open(launcher, c.url);
    ASSERT_FALSE(status) << c.url;
    EXPECT_EQ(status.error().Message(), c.want) << c.url;
    EXPECT_TRUE(launcher.calls.empty()) << c.url;
  }
}

TEST(OpenTest, StartFailureIsReturnedUnchanged) {
  FakeLauncher launcher;
  launcher.error = errs::New(R"(exec: "xdg-open": executable file not found in $PATH)");
  auto status = Open(launcher, "http://127.0.0.1:8080");
  ASSERT_FALSE(status);
  EXPECT_TRUE(errs::Is(status.error(), launcher.error));
  EXPECT_EQ(status.error().Message(), R"(exec: "xdg-open": executable file not found in $PATH)");
}

#if !defined(_WIN32)
// The real launcher, with harmless programs only.
TEST(SystemLauncherTest, StartsProgramsAndReportsMissingOnes) {
  auto launcher = NewSystemLauncher();
  EXPECT_TRUE(launcher->Start("true", {"ignored argument", "--x"}));
  auto missing = launcher->Start("quorel-no-such-program-a", {"http://127.0.0.1:1"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            R"(exec: "quorel-no-such-program-a": executable file not found in $PATH)");
}
#endif

}  // namespace
}  // namespace browser
