/*
 * Checks the start-up rules against a Windows machine held in memory, and at the end against the
 * platform of the current build. A test sets the fields of a FakePlatform, calls a function of
 * startup.h and compares the returned value or message with what the fake recorded. Writing and
 * deleting change the fake's Run value, so a later Inspect sees them; the service state changes
 * only when a test sets it. FakeProcess reports through a ProcessLog shared with its platform,
 * because the process is gone by the time the test can look.
 */
#include "internal/startup/startup.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace startup {
namespace {

using std::chrono::milliseconds;

// Held by shared_ptr from both sides, so it outlives the FakeProcess that RunElevatedSelf destroys
// on returning.
struct ProcessLog {
  // Counts destructor runs: 1 means the process was given up exactly once, 0 that none was handed
  // out.
  int released = 0;
  std::optional<ctx::Duration> wait_budget;  // time left on the wait's context
};

// Replays fixed results without blocking. A timeout is played by giving DeadlineExceeded as the
// wait's result, so no test has to sit through 30 seconds.
class FakeProcess : public ElevatedProcess {
 public:
  FakeProcess(std::shared_ptr<ProcessLog> log, errs::Status wait, errs::Result<uint32_t> code)
      : log_(std::move(log)), wait_(std::move(wait)), code_(std::move(code)) {}
  ~FakeProcess() override { ++log_->released; }

  errs::Status Wait(const ctx::Context& context) override {
    // Recorded before the check below, so that the log is filled even when the context has already
    // ended.
    log_->wait_budget = context.Remaining();
    // An ended context takes precedence over the fixed result; CallerCancellationEndsTheWait
    // relies on this, since its fixed result is success.
    if (auto err = context.Err()) return errs::Fail(err);
    return wait_;
  }
  errs::Result<uint32_t> ExitCode() override { return code_; }

 private:
  std::shared_ptr<ProcessLog> log_;
  errs::Status wait_;
  errs::Result<uint32_t> code_;
};

// One request to the consent prompt. The parameters are the joined text, which lets tests check
// the quoting.
struct RunAsCall {
  std::string executable;
  std::string parameters;
  std::string directory;
};

// One direct run. Its arguments stay a list, since this way involves no quoting.
struct HiddenCall {
  std::string executable;
  std::vector<std::string> args;
  std::optional<ctx::Duration> budget;
};

// A Windows machine in memory. Paths not starting with a drive are made
// absolute against C:\Work.
class FakePlatform : public Platform {
 public:
  bool supported = true;
  // The default path contains a blank, so the command texts built from it have to be quoted
  // correctly.
  errs::Result<std::string> executable = std::string(R"(C:\Program Files\Quorel\quorel.exe)");
  // When set, Absolute fails for whatever path it is given, the executable's as well as a working
  // directory's.
  errs::Error absolute_error;
  ServiceQuery service;
  // The one Run value of the machine, shared by ReadRunValue, WriteRunValue and DeleteRunValue.
  std::optional<std::string> run_value;
  // When set, the write gives up before it records or changes anything, so written stays empty.
  // delete_failure works the same way for deletions.
  std::optional<RunKeyFailure> write_failure;
  std::optional<RunKeyFailure> delete_failure;
  bool elevated = false;

  // What the elevated direct run gives.
  errs::Result<CommandOutput> hidden_result = CommandOutput{};
  // What the consent prompt gives: an error, no process, or a process.
  errs::Error runas_error;
  // Looked at only when runas_error is empty. The two fields below matter only when neither of
  // these stops a process from being made.
  bool runas_without_process = false;
  errs::Status process_wait;
  errs::Result<uint32_t> process_exit_code = 0u;

  // Given to each process this platform makes, so released adds up over all of them.
  std::shared_ptr<ProcessLog> process_log = std::make_shared<ProcessLog>();
  std::vector<std::string> written;  // "name=data"
  std::vector<std::string> deleted;
  std::vector<RunAsCall> runas_calls;
  std::vector<HiddenCall> hidden_calls;

  bool Supported() const override { return supported; }
  std::string Name() const override { return supported ? "windows" : "linux"; }
  errs::Result<std::string> Executable() override { return executable; }
  errs::Result<std::string> Absolute(const std::string& path) override {
    if (absolute_error) return errs::Fail(absolute_error);
    // The length is tested first, so that short paths such as "a" are not indexed past their end.
    // "D:\Data" comes back unchanged, while "data" becomes "C:\Work\data".
    if (path.size() >= 3 && path[1] == ':' && path[2] == '\\') return path;
    return R"(C:\Work\)" + path;
  }
  ServiceQuery QueryService(std::string_view name) override {
    // Placed in the fake, so that each test that reaches it also checks which service is asked
    // for.
    EXPECT_EQ(name, "Quorel");
    return service;
  }
  std::optional<std::string> ReadRunValue(std::string_view name) override {
    EXPECT_EQ(name, "Quorel");
    return run_value;
  }
  std::optional<RunKeyFailure> WriteRunValue(std::string_view name,
                                             std::string_view data) override {
    if (write_failure) return write_failure;
    written.push_back(std::string(name) + "=" + std::string(data));
    // Lets Inspect find the new value after EnableUserAutostart and report "user".
    run_value = std::string(data);
    return std::nullopt;
  }
  std::optional<RunKeyFailure> DeleteRunValue(std::string_view name) override {
    if (delete_failure) return delete_failure;
    deleted.push_back(std::string(name));
    run_value.reset();
    return std::nullopt;
  }
  bool IsElevated() override { return elevated; }
  errs::Result<CommandOutput> RunHidden(const ctx::Context& context, const std::string& exe,
                                        const std::vector<std::string>& args) override {
    // The time left is read during the call, because RunElevatedSelf cancels this context as soon
    // as the call returns.
    hidden_calls.push_back({exe, args, context.Remaining()});
    return hidden_result;
  }
  errs::Result<std::unique_ptr<ElevatedProcess>> RunAsAdministrator(
      const std::string& exe, const std::string& parameters,
      const std::string& directory) override {
    runas_calls.push_back({exe, parameters, directory});
    // The call is recorded before this check, so a refused prompt still counts as one attempt.
    if (runas_error) return errs::Fail(runas_error);
    // A successful result that holds null, which is different from a failure: RunElevatedSelf
    // takes it as success and skips the wait.
    if (runas_without_process) return std::unique_ptr<ElevatedProcess>();
    return std::make_unique<FakeProcess>(process_log, process_wait, process_exit_code);
  }
};

// Leaves error unset; tests for an unreachable manager add it to the result themselves.
ServiceQuery Service(std::string_view state, bool start_enabled) {
  ServiceQuery q;
  q.state = std::string(state);
  q.start_enabled = start_enabled;
  return q;
}

// Gives success a text of its own, so that a table can name any outcome in a single string. The
// error is read only when there is one.
std::string MessageOf(const errs::Status& status) {
  return status ? std::string("<ok>") : status.error().Message();
}

// A budget the run was given: set, positive and no more than 30 seconds.
void ExpectElevatedBudget(const std::optional<ctx::Duration>& budget) {
  // Guards the dereferences below. ASSERT_TRUE returns from this helper alone, which is why it has
  // to return void; the calling test goes on.
  ASSERT_TRUE(budget.has_value());
  EXPECT_GT(*budget, ctx::Duration::zero());
  EXPECT_LE(*budget, kElevatedRunTimeout);
  // Tells the 30-second limit from a much shorter one while leaving a slow machine some slack:
  // more than 20 and up to 30 seconds passes.
  EXPECT_GT(*budget, kElevatedRunTimeout - std::chrono::seconds(10));
}

// An empty want_err marks an input that must be accepted. The refused ones show that the message
// repeats the input untrimmed, with inner quotes escaped.
TEST(ParseModeTest, Table) {
  struct Case {
    std::string in;
    std::string want;      // mode, when accepted
    std::string want_err;  // message, when refused
  };
  const Case cases[] = {
      {" USER ", "user", ""},
      {"Service", "service", ""},
      {"\tdisabled\n", "disabled", ""},
      {"auto", "", "不支持的自启模式 \"auto\"（可选值：disabled、user、service）"},
      {" auto ", "", "不支持的自启模式 \" auto \"（可选值：disabled、user、service）"},
      {"", "", "不支持的自启模式 \"\"（可选值：disabled、user、service）"},
      {"say \"x\"", "", "不支持的自启模式 \"say \\\"x\\\"\"（可选值：disabled、user、service）"},
  };
  for (const auto& c : cases) {
    auto mode = ParseMode(c.in);
    if (c.want_err.empty()) {
      // Must be an ASSERT, because the next line dereferences the mode.
      ASSERT_TRUE(mode) << c.in << ": " << mode.error().Message();
      EXPECT_EQ(*mode, c.want);
    } else {
      ASSERT_FALSE(mode) << c.in;
      EXPECT_EQ(mode.error().Message(), c.want_err);
    }
  }
}

// Only the ends are trimmed; the blank inside "Program Files" stays. The second path shows that
// quotes are added even where no blank calls for them.
TEST(FormatUserAutostartCommandTest, QuotesTrimmedPathAndAddsMinimized) {
  EXPECT_EQ(FormatUserAutostartCommand("  C:\\Program Files\\Quorel\\quorel.exe \t"),
            "\"C:\\Program Files\\Quorel\\quorel.exe\" --minimized");
  EXPECT_EQ(FormatUserAutostartCommand(R"(D:\q.exe)"), R"("D:\q.exe" --minimized)");
}

// The rows fix the precedence: a service that is running or may start wins over a Run value, a Run
// value that is not blank comes next, and otherwise the mode is "disabled".
TEST(InspectTest, ModeFollowsServiceThenRunValue) {
  struct Case {
    std::string name;
    ServiceQuery service;
    std::optional<std::string> run_value;
    std::string want_mode;
    std::string want_state;
  };
  // Looks like a missing service but carries an error. Inspect has no way to report the error, so
  // the row expects the Run value to decide.
  ServiceQuery unreachable = Service(kServiceNotInstalled, false);
  unreachable.error = errs::New("access denied");
  const Case cases[] = {
      {"running service", Service(kServiceRunning, true), std::nullopt, "service", "running"},
      {"running service with start disabled", Service(kServiceRunning, false), "\"x\" --minimized",
       "service", "running"},
      {"installed, stopped, manual start", Service(kServiceStopped, true), std::nullopt, "service",
       "stopped"},
      {"disabled and stopped service with Run value", Service(kServiceStopped, false),
       "\"C:\\q.exe\" --minimized", "user", "stopped"},
      {"Run value only", Service(kServiceNotInstalled, false), "\"C:\\q.exe\" --minimized", "user",
       "not_installed"},
      {"blank Run value", Service(kServiceNotInstalled, false), " \t ", "disabled",
       "not_installed"},
      {"nothing", Service(kServiceNotInstalled, false), std::nullopt, "disabled", "not_installed"},
      {"unreachable manager", unreachable, "\"C:\\q.exe\" --minimized", "user", "not_installed"},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.service = c.service;
    platform.run_value = c.run_value;
    Status status = Inspect(platform, "", "C:\\ProgramData\\Quorel");
    EXPECT_EQ(status.mode, c.want_mode) << c.name;
    EXPECT_EQ(status.service_state, c.want_state) << c.name;
  }
}

// Compares whole Status values, so a difference in any field fails the test, not just in the ones
// named here.
TEST(InspectTest, FillsEveryField) {
  FakePlatform platform;
  // A relative name, so that the expected C:\Work\quorel.exe proves the path went through
  // Absolute.
  platform.executable = std::string("quorel.exe");
  Status status = Inspect(platform, "", R"(C:\ProgramData\Quorel)");
  Status want;
  want.supported = true;
  want.platform = "windows";
  want.mode = "disabled";
  want.runtime_role = "standalone";
  want.service_state = "not_installed";
  want.data_dir = R"(C:\ProgramData\Quorel)";
  want.executable_path = R"(C:\Work\quorel.exe)";
  EXPECT_EQ(status, want);

  // A role that is given passes through unchanged; only an empty one becomes "standalone".
  EXPECT_EQ(Inspect(platform, "service_remote", "").runtime_role, "service_remote");

  // A path that cannot be made absolute is kept as the system gave it; no
  // path at all leaves the field empty. Neither fails.
  platform.absolute_error = errs::New("no working directory");
  EXPECT_EQ(Inspect(platform, "", "").executable_path, "quorel.exe");
  // absolute_error is still set but no longer matters, since Inspect asks for an absolute path
  // only once it has an executable.
  platform.executable = errs::Fail(errs::New("no module"));
  EXPECT_EQ(Inspect(platform, "", "").executable_path, "");
}

// Comparing the dumped text checks the order of the members as well as their values.
TEST(StatusJSONTest, MembersInOrder) {
  Status status;
  status.mode = "user";
  status.runtime_role = "service_daemon";
  status.service_state = "stopped";
  status.data_dir = R"(C:\Data)";
  status.executable_path = R"(C:\q.exe)";
  nlohmann::ordered_json j = status;
  EXPECT_EQ(j.dump(),
            R"({"supported":true,"platform":"windows","mode":"user","runtime_role":"service_daemon",)"
            R"("service_state":"stopped","data_dir":"C:\\Data","executable_path":"C:\\q.exe"})");
  // The plain json type sorts its keys, so only a value is checked here, not the order.
  nlohmann::json plain = status;
  EXPECT_EQ(plain.at("mode"), "user");
}

TEST(IsServiceRunningTest, OnlyRunningCounts) {
  FakePlatform platform;
  platform.service = Service(kServiceRunning, false);
  EXPECT_TRUE(IsServiceRunning(platform));
  // With these values Inspect would report the mode "service", yet the service is not running: the
  // two functions answer different questions.
  platform.service = Service(kServiceStopped, true);
  EXPECT_FALSE(IsServiceRunning(platform));
  platform.service = Service(kServiceNotInstalled, false);
  EXPECT_FALSE(IsServiceRunning(platform));
}

// The empty and the blank path both fall back on the running executable; the relative one is
// completed from C:\Work before it is quoted.
TEST(EnableUserAutostartTest, WritesQuotedAbsolutePath) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {R"(C:\Program Files\Quorel\quorel.exe)",
       R"(Quorel="C:\Program Files\Quorel\quorel.exe" --minimized)"},
      {"", R"(Quorel="C:\Program Files\Quorel\quorel.exe" --minimized)"},
      {"  ", R"(Quorel="C:\Program Files\Quorel\quorel.exe" --minimized)"},
      {R"(bin\quorel.exe)", R"(Quorel="C:\Work\bin\quorel.exe" --minimized)"},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    auto status = EnableUserAutostart(platform, c.path);
    ASSERT_TRUE(status) << c.path << ": " << status.error().Message();
    EXPECT_EQ(platform.written, std::vector<std::string>{c.want}) << c.path;
    // Reads the written value back, which shows that Inspect accepts what EnableUserAutostart
    // produces.
    EXPECT_EQ(Inspect(platform, "", "").mode, "user");
  }
}

// The cases follow the order of the steps in EnableUserAutostart, each one failing a later step,
// and the prefix of the message tells which step it was.
TEST(EnableUserAutostartTest, Failures) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> setup;
    std::string want;
  };
  const Case cases[] = {
      {"no executable",
       [](FakePlatform& p) { p.executable = errs::Fail(errs::New("module not found")); },
       "定位当前程序路径失败: module not found"},
      {"no absolute path", [](FakePlatform& p) { p.absolute_error = errs::New("bad path"); },
       "解析程序路径失败: bad path"},
      {"key not opened",
       [](FakePlatform& p) {
         p.write_failure = RunKeyFailure{RunKeyFailure::Step::kOpenKey, false,
                                         NewSystemError(5, "Access is denied.")};
       },
       "打开注册表启动项失败: Access is denied."},
      {"value not written",
       [](FakePlatform& p) {
         p.write_failure = RunKeyFailure{RunKeyFailure::Step::kChangeValue, false,
                                         NewSystemError(5, "Access is denied.")};
       },
       "写入开机自启注册表项失败: Access is denied."},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    c.setup(platform);
    // The path is blank so that the executable is looked up at all; with a path given, the first
    // case could not fail.
    EXPECT_EQ(MessageOf(EnableUserAutostart(platform, "")), c.want) << c.name;
    EXPECT_TRUE(platform.written.empty()) << c.name;
  }
}

// Each kind of failure appears with not_found set and unset. Set, it means success at either step;
// unset, the step picks the message.
TEST(DisableUserAutostartTest, MissingKeyOrValueIsSuccess) {
  struct Case {
    std::string name;
    std::optional<RunKeyFailure> failure;
    std::string want;
  };
  // The codes only make the errors realistic: DisableUserAutostart decides by not_found and never
  // looks at the code.
  const errs::Error denied = NewSystemError(5, "Access is denied.");
  const errs::Error missing = NewSystemError(2, "The system cannot find the file specified.");
  const Case cases[] = {
      {"removed", std::nullopt, "<ok>"},
      {"no key", RunKeyFailure{RunKeyFailure::Step::kOpenKey, true, missing}, "<ok>"},
      {"no value", RunKeyFailure{RunKeyFailure::Step::kChangeValue, true, missing}, "<ok>"},
      {"key not opened", RunKeyFailure{RunKeyFailure::Step::kOpenKey, false, denied},
       "打开注册表启动项失败: Access is denied."},
      {"value not removed", RunKeyFailure{RunKeyFailure::Step::kChangeValue, false, denied},
       "移除开机自启注册表项失败: Access is denied."},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.run_value = "\"C:\\q.exe\" --minimized";
    platform.delete_failure = c.failure;
    EXPECT_EQ(MessageOf(DisableUserAutostart(platform)), c.want) << c.name;
  }
  // Checks the effect and not just the result: the value is gone, and Inspect falls back to
  // "disabled".
  FakePlatform platform;
  platform.run_value = "\"C:\\q.exe\" --minimized";
  ASSERT_TRUE(DisableUserAutostart(platform));
  EXPECT_EQ(platform.deleted, std::vector<std::string>{"Quorel"});
  EXPECT_EQ(Inspect(platform, "", "").mode, "disabled");
}

// Quotes appear only around a directory with a blank. When such a directory ends in a backslash,
// that backslash is doubled, as a single one would escape the closing quote. A blank directory
// leaves the option out altogether.
TEST(InstallAndStartServiceTest, PromptGetsQuotedParameters) {
  struct Case {
    std::string workdir;
    std::string want_parameters;
  };
  const Case cases[] = {
      {R"(D:\My Data)", R"(service install --workdir "D:\My Data")"},
      {R"(D:\Data)", R"(service install --workdir D:\Data)"},
      {R"(D:\Data with blank\)", R"(service install --workdir "D:\Data with blank\\")"},
      {"data", R"(service install --workdir C:\Work\data)"},
      {"", "service install"},
      {" \t", "service install"},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    auto status = InstallAndStartService(ctx::Context::Background(), platform, c.workdir);
    ASSERT_TRUE(status) << c.workdir << ": " << status.error().Message();
    // Must hold before element 0 is read below.
    ASSERT_EQ(platform.runas_calls.size(), 1u) << c.workdir;
    const RunAsCall& call = platform.runas_calls[0];
    EXPECT_EQ(call.executable, R"(C:\Program Files\Quorel\quorel.exe)");
    EXPECT_EQ(call.parameters, c.want_parameters);
    EXPECT_EQ(call.directory, R"(C:\Program Files\Quorel)");
    // The process is already released when the call returns, so no handle outlives the operation.
    EXPECT_EQ(platform.process_log->released, 1);
    ExpectElevatedBudget(platform.process_log->wait_budget);
  }
}

TEST(InstallAndStartServiceTest, WorkdirThatCannotBeMadeAbsoluteIsLeftOut) {
  // Absolute is asked for the executable too; fail only relative paths.
  class Partial : public FakePlatform {
   public:
    errs::Result<std::string> Absolute(const std::string& path) override {
      if (path.size() >= 2 && path[1] == ':') return path;
      return errs::Fail(errs::New("no working directory"));
    }
  } partial;
  // Has a drive, so Partial accepts it. Sitting in the root, it also covers the case where the
  // directory must keep its backslash.
  partial.executable = std::string(R"(C:\quorel.exe)");
  // "data" is the one path here that Partial refuses; the installation still succeeds, without
  // --workdir.
  ASSERT_TRUE(InstallAndStartService(ctx::Context::Background(), partial, "data"));
  ASSERT_EQ(partial.runas_calls.size(), 1u);
  EXPECT_EQ(partial.runas_calls[0].parameters, "service install");
  EXPECT_EQ(partial.runas_calls[0].directory, R"(C:\)");
}

// want_released is true exactly where the fake hands out a process, so failures of the wait or the
// exit code must release it too. The large exit code is above 2147483647 and would print as
// negative if it were handled as a signed 32-bit number.
TEST(ElevatedRunTest, ConsentPromptOutcomes) {
  struct Case {
    std::string name;
    std::function<void(FakePlatform&)> setup;
    std::string want;
    bool want_released;
  };
  const Case cases[] = {
      {"exit code 0", [](FakePlatform&) {}, "<ok>", true},
      {"started without a process handle",
       [](FakePlatform& p) { p.runas_without_process = true; }, "<ok>", false},
      {"prompt declined",
       [](FakePlatform& p) {
         p.runas_error = NewSystemError(kErrorCancelled, "The operation was canceled by the user.");
       },
       "已取消管理员权限确认，未更改运行模式", false},
      {"shell failure",
       [](FakePlatform& p) { p.runas_error = NewSystemError(2, "The system cannot find the file specified."); },
       "请求管理员权限失败: The system cannot find the file specified.", false},
      {"exit code 1", [](FakePlatform& p) { p.process_exit_code = 1u; },
       "系统服务操作未成功完成（退出码 1）", true},
      {"large exit code", [](FakePlatform& p) { p.process_exit_code = 3221225477u; },
       "系统服务操作未成功完成（退出码 3221225477）", true},
      {"longer than 30 seconds",
       [](FakePlatform& p) { p.process_wait = errs::Fail(ctx::DeadlineExceeded()); },
       "等待系统服务启动超时，请检查 Windows 事件查看器或防火墙策略", true},
      {"wait failed",
       [](FakePlatform& p) { p.process_wait = errs::Fail(errs::New("The handle is invalid.")); },
       "等待系统服务配置完成失败: The handle is invalid.", true},
      {"exit code unreadable",
       [](FakePlatform& p) { p.process_exit_code = errs::Fail(errs::New("Access is denied.")); },
       "读取服务安装结果失败: Access is denied.", true},
      {"no executable",
       [](FakePlatform& p) { p.executable = errs::Fail(errs::New("module not found")); },
       "定位可执行文件失败: module not found", false},
      {"no absolute executable",
       [](FakePlatform& p) { p.absolute_error = errs::New("bad path"); },
       "解析可执行文件路径失败: bad path", false},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.service = Service(kServiceStopped, true);
    // Runs after the defaults are in place, so a case changes only what it needs.
    c.setup(platform);
    auto status = InstallAndStartService(ctx::Context::Background(), platform, "");
    EXPECT_EQ(MessageOf(status), c.want) << c.name;
    EXPECT_EQ(platform.process_log->released, c.want_released ? 1 : 0) << c.name;
    // The fake is not elevated, so no outcome of the prompt may lead to a direct run as a second
    // try.
    EXPECT_TRUE(platform.hidden_calls.empty()) << c.name;
  }

  // A declined prompt is recognisable, and nothing else was attempted.
  FakePlatform declined;
  // The service has to be present: UninstallService returns success before any prompt when it is
  // not installed.
  declined.service = Service(kServiceRunning, true);
  // The text differs from the one in the table, which shows that the code alone marks a declined
  // prompt.
  declined.runas_error = NewSystemError(kErrorCancelled, "cancelled");
  auto status = UninstallService(ctx::Context::Background(), declined);
  ASSERT_FALSE(status);
  EXPECT_TRUE(errs::Is(status.error(), ErrElevationCancelled()));
  EXPECT_EQ(declined.runas_calls.size(), 1u);
}

// The context has ended before the call, yet the prompt is still raised, because on this path the
// context is first used by the wait. A cancellation is no deadline, so the message is that of a
// failed wait, and the process is released all the same.
TEST(ElevatedRunTest, CallerCancellationEndsTheWait) {
  FakePlatform platform;
  auto [context, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  auto status = InstallAndStartService(context, platform, "");
  EXPECT_EQ(MessageOf(status), "等待系统服务配置完成失败: context canceled");
  EXPECT_EQ(platform.process_log->released, 1);
}

// Here success depends on the exit code, not on the output: "installed" with code 0 is not
// reported, while with another code the trimmed output becomes the message. Output of nothing but
// blanks falls back on the exit status.
TEST(ElevatedRunTest, AlreadyElevatedRunsDirectly) {
  struct Case {
    std::string name;
    errs::Result<CommandOutput> result;
    std::string want;
  };
  const Case cases[] = {
      {"exit code 0", CommandOutput{0, "installed\n"}, "<ok>"},
      {"message printed", CommandOutput{1, "\r\n  服务安装失败 | service install failed\r\n"},
       "服务安装失败 | service install failed"},
      {"nothing printed", CommandOutput{2, " \r\n"}, "执行服务命令失败: exit status 2"},
      {"not started", errs::Fail(errs::New("The system cannot find the file specified.")),
       "执行服务命令失败: The system cannot find the file specified."},
      {"longer than 30 seconds", errs::Fail(ctx::DeadlineExceeded()),
       "等待系统服务启动超时，请检查 Windows 事件查看器或防火墙策略"},
      {"invalid UTF-8 output", CommandOutput{1, "bad \xff byte"}, "bad \uFFFD byte"},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.elevated = true;
    platform.hidden_result = c.result;
    // The directory has a blank, and the arguments below show that it reaches the direct run as
    // one unquoted element.
    auto status = InstallAndStartService(ctx::Context::Background(), platform, R"(D:\My Data)");
    EXPECT_EQ(MessageOf(status), c.want) << c.name;
    ASSERT_EQ(platform.hidden_calls.size(), 1u) << c.name;
    const HiddenCall& call = platform.hidden_calls[0];
    EXPECT_EQ(call.executable, R"(C:\Program Files\Quorel\quorel.exe)");
    EXPECT_EQ(call.args,
              (std::vector<std::string>{"service", "install", "--workdir", R"(D:\My Data)"}));
    // The direct run gets the same limit as the wait after a prompt.
    ExpectElevatedBudget(call.budget);
    EXPECT_TRUE(platform.runas_calls.empty()) << c.name;
  }
}

// want_runs separates the two ways of returning without a prompt, success and failure, from the
// cases that run the command. A stopped service is removed just like a running one.
TEST(UninstallServiceTest, Table) {
  struct Case {
    std::string name;
    ServiceQuery service;
    std::string want;
    size_t want_runs;
  };
  // Differs from the "not installed" row only by its error, so it fails if UninstallService looks
  // at the state first.
  ServiceQuery unreachable = Service(kServiceNotInstalled, false);
  unreachable.error = errs::New("connect to service manager: Access is denied.");
  const Case cases[] = {
      {"not installed", Service(kServiceNotInstalled, false), "<ok>", 0},
      {"manager unreachable", unreachable,
       "读取系统服务状态失败: connect to service manager: Access is denied.", 0},
      {"stopped", Service(kServiceStopped, false), "<ok>", 1},
      {"running", Service(kServiceRunning, true), "<ok>", 1},
  };
  for (const auto& c : cases) {
    FakePlatform platform;
    platform.service = c.service;
    EXPECT_EQ(MessageOf(UninstallService(ctx::Context::Background(), platform)), c.want) << c.name;
    ASSERT_EQ(platform.runas_calls.size(), c.want_runs) << c.name;
    if (c.want_runs == 1) {
      EXPECT_EQ(platform.runas_calls[0].parameters, "service uninstall");
    }
  }
}

// Inspecting still works and names the system, while each switching operation is refused before it
// touches anything.
TEST(UnsupportedPlatformTest, InspectsButRefusesChanges) {
  FakePlatform platform;
  platform.supported = false;
  Status status = Inspect(platform, "", "/var/lib/quorel");
  EXPECT_FALSE(status.supported);
  EXPECT_EQ(status.platform, "linux");
  EXPECT_EQ(status.mode, "disabled");

  const auto background = ctx::Context::Background();
  const errs::Status results[] = {
      EnableUserAutostart(platform, ""),
      DisableUserAutostart(platform),
      InstallAndStartService(background, platform, ""),
      UninstallService(background, platform),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    // The fake's service is not installed, so without the Supported check UninstallService would
    // return success here instead of the expected error.
    EXPECT_TRUE(errs::Is(result.error(), ErrUnsupported()));
  }
  EXPECT_TRUE(platform.runas_calls.empty());
  EXPECT_TRUE(platform.written.empty());
}

// Uses the real implementation and expects it to refuse, so it describes builds for systems other
// than Windows.
TEST(SystemPlatformTest, ThisSystemReportsSwitchingUnsupported) {
  auto platform = NewSystemPlatform();
  Status status = Inspect(*platform, "standalone", "/tmp/data");
  EXPECT_FALSE(status.supported);
  EXPECT_EQ(status.mode, "disabled");
  EXPECT_EQ(status.service_state, "not_installed");
  // The path comes from /proc/self/exe, so this check needs a system that provides it.
  EXPECT_FALSE(status.executable_path.empty());
  EXPECT_FALSE(IsServiceRunning(*platform));
  auto enabled = EnableUserAutostart(*platform, "");
  // Stops the test if the change went through, because the next line reads the error.
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().Message(), "当前系统不支持切换启动模式");
}

}  // namespace
}  // namespace startup
