/*
 * Drives the service commands from the outside: RunCommand gets an Environment whose functions
 * record what they are given, and a fake manager and service that act on one shared FakeState. A
 * test sets up that state, runs a command line, then compares the printed text, the error message,
 * the ordered call log and the state left behind. The Handler tests run Execute against short
 * functions that wait for a stop, fail or overrun a limit. The systemd tests check the unit text
 * and its parsing, then send the same commands through ConnectSystemd to a shell script that keeps
 * its state in files.
 */
#include "internal/service/service.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace service {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

// What the fake service manager holds about the one service.
struct FakeState {
  // Open fails while this is false; Create sets it and Delete clears it.
  bool installed = false;
  Config config;
  // Lives here and not in the service object, because every Open hands out a new FakeService over
  // the same state.
  uint32_t state = kStopped;
  // Queries after a stop request that still answer "stop pending".
  int stop_pending_queries = 0;
  // Start still logs its call before it fails, and leaves the state as it was.
  bool fail_start = false;
  bool fail_read_config = false;
  // One log for the connect function, the manager and the service, so that a single ElementsAre
  // can check the order across all three.
  std::vector<std::string> calls;
};

// Keeps nothing of its own but a reference, so the FakeState must outlive it.
class FakeService final : public Service {
 public:
  explicit FakeService(FakeState& s) : s_(s) {}
  errs::Result<uint32_t> QueryState() override {
    s_.calls.push_back("query");
    // The counter moves only while a stop is pending. With 3 the queries see 3, 2 and 1 and answer
    // pending, and the fourth sees 0 and turns the state to stopped; with 0 the first query
    // already answers stopped.
    if (s_.state == kStopPending && s_.stop_pending_queries-- <= 0) s_.state = kStopped;
    return s_.state;
  }
  errs::Result<Config> ReadConfig() override {
    s_.calls.push_back("read");
    if (s_.fail_read_config) return errs::Fail(errs::New("access denied"));
    return s_.config;
  }
  errs::Status WriteConfig(const Config& config) override {
    s_.calls.push_back("write");
    s_.config = config;
    return {};
  }
  errs::Status SetRecoveryActions() override {
    s_.calls.push_back("recovery");
    return {};
  }
  errs::Status Start() override {
    s_.calls.push_back("start");
    if (s_.fail_start) return errs::Fail(errs::New("boom"));
    s_.state = kRunning;
    return {};
  }
  errs::Status RequestStop() override {
    s_.calls.push_back("stop");
    // The same answer SystemdService gives for a stopped unit; the stop command has to turn it
    // into success.
    if (s_.state == kStopped) return errs::Fail(ErrNotRunning());
    s_.state = kStopPending;
    return {};
  }
  errs::Status Delete() override {
    s_.calls.push_back("delete");
    s_.installed = false;
    return {};
  }

 private:
  FakeState& s_;
};

class FakeManager final : public Manager {
 public:
  explicit FakeManager(FakeState& s) : s_(s) {}
  errs::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    s_.calls.push_back("open " + std::string(name));
    // The sentinel error is wrapped on purpose: uninstall must still recognise it under the added
    // context, or it could not end silently.
    if (!s_.installed) return errs::Fail(errs::Wrap(ErrNotInstalled(), "open service"));
    return std::unique_ptr<Service>(std::make_unique<FakeService>(s_));
  }
  errs::Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                const Config& config) override {
    s_.calls.push_back("create " + std::string(name));
    // The configuration is stored without a "write" entry and the state is left alone, so a
    // created service stays stopped until Start is called.
    s_.installed = true;
    s_.config = config;
    return std::unique_ptr<Service>(std::make_unique<FakeService>(s_));
  }

 private:
  FakeState& s_;
};

// Gives each test its own FakeState, output stream and temporary directory. The service is fake,
// but the directories that install makes are real ones under dir_.
class ServiceCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/quorel-service-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    // Captures this and reads the members at call time, so a test can still set connect_error_ or
    // state_ after SetUp. The call is logged before the error check, so a refused connection
    // leaves a trace too.
    env_.connect = [this]() -> errs::Result<std::unique_ptr<Manager>> {
      state_.calls.push_back("connect");
      if (connect_error_) return errs::Fail(connect_error_);
      return std::unique_ptr<Manager>(std::make_unique<FakeManager>(state_));
    };
    env_.executable = []() -> errs::Result<std::string> { return std::string("/opt/q/quorel"); };
    env_.default_data_dir = [this] { return dir_ + "/default"; };
    env_.grant_data_dir_access = [this](const std::string& d) { granted_.push_back(d); };
    // Records the directory and succeeds, so the test process stays in its own working directory.
    env_.enter_dir = [this](const std::string& d) -> errs::Status {
      entered_.push_back(d);
      return {};
    };
    // Keeps the flags for inspection and rejects a single known word, which is enough to reach the
    // error path of install.
    env_.validate = [this](const std::vector<std::string>& flags) -> errs::Status {
      validated_ = flags;
      for (const auto& f : flags) {
        if (f == "--bogus") return errs::Fail(errs::New("unknown option --bogus"));
      }
      return {};
    };
    env_.out = &out_;
    // Stop tests poll several times; a one-millisecond pause keeps them quick.
    env_.stop_poll = std::chrono::milliseconds(1);
  }
  void TearDown() override { fs::remove_all(dir_); }

  errs::Status Run(std::vector<std::string> args) {
    return RunCommand(ctx::Context::Background(), args, env_);
  }
  // Puts an old service in place whose executable, arguments and texts all differ from what
  // install writes, so a rewrite or its absence shows in the comparison. The call log and
  // stop_pending_queries are not reset.
  void Installed(uint32_t state, uint32_t start_type = kAutomatic) {
    state_.installed = true;
    state_.state = state;
    state_.config = Config{.executable = "/old/quorel",
                           .args = {"--workdir", "/old"},
                           .start_type = start_type,
                           .display_name = "Old",
                           .description = "old"};
  }

  std::string dir_;
  FakeState state_;
  // Empty by default, which lets connect succeed.
  errs::Error connect_error_;
  Environment env_;
  std::ostringstream out_;
  // Arguments seen by the recording functions in env_: the first two grow with each call,
  // validated_ holds the last list.
  std::vector<std::string> granted_, entered_, validated_;
};

// The empty call log shows that help needs no connection, and so no administrator rights.
TEST_F(ServiceCommands, NoWordPrintsUsageAndSucceeds) {
  ASSERT_TRUE(Run({}));
  EXPECT_EQ(out_.str(), UsageText());
  EXPECT_TRUE(UsageText().starts_with("用法 | Usage:\n  quorel service install [flags...]   "));
  EXPECT_TRUE(state_.calls.empty());
}

TEST_F(ServiceCommands, UnknownWordPrintsUsageAndFails) {
  // Blanks and capitals are there to show that the word is trimmed and lower-cased before the
  // lookup: the message names "frob".
  auto st = Run({"  Frob "});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "未知的 service 子命令 | unknown service subcommand: frob");
  EXPECT_EQ(out_.str(), UsageText());
}

// "remove" is a second name for uninstall, matched in any case. A running service is stopped and
// queried until it is down before it is deleted; one query is enough here because
// stop_pending_queries is 0.
TEST_F(ServiceCommands, RemoveInCapitalsUninstalls) {
  Installed(kRunning);
  ASSERT_TRUE(Run({"REMOVE"}));
  EXPECT_FALSE(state_.installed);
  EXPECT_EQ(out_.str(), "已注销 Windows 服务 \"Quorel\"。| Unregistered Windows service \"Quorel\".\n");
  EXPECT_THAT(state_.calls, ElementsAre("connect", "open Quorel", "stop", "query", "delete"));
}

// A missing service is what uninstall wants to reach, so it counts as success and prints nothing.
TEST_F(ServiceCommands, UninstallWithoutServiceSucceedsSilently) {
  ASSERT_TRUE(Run({"uninstall"}));
  EXPECT_EQ(out_.str(), "");
}

// The hint comes first and the cause from connect is kept at the end.
TEST_F(ServiceCommands, ConnectFailureAsksForAdministrator) {
  connect_error_ = errs::New("access is denied");
  auto st = Run({"status"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "连接服务管理器失败，请以管理员身份运行 | connect to service manager; administrator "
            "privileges are required: access is denied");
}

// These words all need an existing service, so each must turn the error from Open into advice to
// install first, with the wrapped cause still attached.
TEST_F(ServiceCommands, CommandsOnAMissingServiceNameTheInstall) {
  for (const char* word : {"start", "stop", "restart", "status", "enable", "disable"}) {
    // Names the word in a failure message, since the loop shares its assertions.
    SCOPED_TRACE(word);
    auto st = Run({word});
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().Message(),
                HasSubstr("服务未注册，请先运行 tamrik service install | service is not installed; "
                          "run \"tamrik service install\" first: open service"));
  }
}

// The path for a new service: Open fails, Create stores the configuration, then recovery and start
// follow. There is no "read" or "write" entry, because nothing old has to be merged or replaced.
TEST_F(ServiceCommands, InstallCreatesStartsAndPrints) {
  const std::string work = dir_ + "/work";
  ASSERT_TRUE(Run({"install", "--workdir", work, "--listen=127.0.0.1:9000"}));
  // The parentheses keep the preprocessor from taking the commas inside the braces as macro
  // argument separators. The work directory comes first in the stored arguments, as two words,
  // followed by the remaining flags.
  EXPECT_EQ(state_.config, (Config{.executable = "/opt/q/quorel",
                                   .args = {"--workdir", work, "--listen=127.0.0.1:9000"},
                                   .start_type = kAutomatic,
                                   .display_name = "Quorel",
                                   .description = std::string(kDescription)}));
  EXPECT_EQ(state_.state, kRunning);
  EXPECT_THAT(state_.calls,
              ElementsAre("connect", "open Quorel", "create Quorel", "recovery", "start"));
  EXPECT_EQ(out_.str(), "已注册并启动 Windows 服务 \"Quorel\"（开机自启，异常退出自动重启）。\n数据目录: " +
                            work +
                            "\nRegistered and started Windows service \"Quorel\" (starts on "
                            "boot, restarts on failure).\n");
  // The work directory did not exist before, so install has to create the whole chain.
  EXPECT_TRUE(fs::is_directory(work + "/data/logs"));
  // Mode 0770: full access for owner and group, none for others. The mask drops set-id and sticky
  // bits, which would otherwise upset the comparison.
  EXPECT_EQ(fs::status(work + "/data").permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_all);
  // Access is granted on the work directory itself, not on the data directory inside it.
  EXPECT_THAT(granted_, ElementsAre(work));
  EXPECT_THAT(entered_, ElementsAre(work));
  // The work directory is split off before validation, so the validator sees the other flags
  // alone.
  EXPECT_THAT(validated_, ElementsAre("--listen=127.0.0.1:9000"));
}

// The chosen default is written into the arguments, so the stored command line names its directory
// explicitly.
TEST_F(ServiceCommands, InstallWithoutWorkdirUsesTheDefaultDataDirectory) {
  ASSERT_TRUE(Run({"install"}));
  EXPECT_THAT(state_.config.args, ElementsAre("--workdir", dir_ + "/default"));
}

// Bad arguments must be found before anything is touched: after both cases the log lacks even
// "connect".
TEST_F(ServiceCommands, InstallFailuresBeforeTheServiceManager) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {{"install", "--workdir"}, "--workdir requires a directory"},
           {{"install", "--bogus"},
            "校验服务参数失败 | validate service flags: unknown option --bogus"},
       }) {
    auto st = Run(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.message);
  }
  EXPECT_TRUE(state_.calls.empty());
  EXPECT_FALSE(state_.installed);
}

// Installing again replaces the whole configuration: the start type goes from disabled back to
// automatic, and the old arguments are dropped. The running service is stopped and awaited first,
// so the final start runs the new command line.
TEST_F(ServiceCommands, InstallOverAnExistingServiceRewritesAndRestarts) {
  Installed(kRunning, kDisabled);
  const std::string work = dir_ + "/w";
  ASSERT_TRUE(Run({"install", "--workdir=" + work}));
  EXPECT_EQ(state_.config, (Config{.executable = "/opt/q/quorel",
                                   .args = {"--workdir", work},
                                   .start_type = kAutomatic,
                                   .display_name = "Quorel",
                                   .description = std::string(kDescription)}));
  // The one "query" is the wait after the stop; the configuration is read before it is
  // overwritten.
  EXPECT_THAT(state_.calls, ElementsAre("connect", "open Quorel", "stop", "query", "read",
                                        "write", "recovery", "start"));
  EXPECT_EQ(out_.str(), "已更新并启动 Windows 服务 \"Quorel\"。\n数据目录: " + work + "\n");
}

// A failed start does not undo the registration, so the user can retry without installing again.
TEST_F(ServiceCommands, InstallStartFailuresKeepTheService) {
  state_.fail_start = true;
  auto st = Run({"install", "--workdir", dir_});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Windows 服务已注册但启动失败，请运行 tamrik service start 重试 | Windows service was "
            "registered but failed to start; run \"tamrik service start\" to retry: boom");
  EXPECT_TRUE(state_.installed);
  // The first run left the service installed, so this one takes the update path and gives the
  // other message.
  st = Run({"install", "--workdir", dir_});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "Windows 服务已更新但启动失败 | Windows service updated but failed to start: boom");
}

// A failed read is not fatal: the rewrite is skipped, the old executable stays in place, and the
// service is started all the same.
TEST_F(ServiceCommands, InstallKeepsTheConfigurationWhenItCannotBeRead) {
  Installed(kStopped);
  state_.fail_read_config = true;
  ASSERT_TRUE(Run({"install", "--workdir", dir_}));
  EXPECT_EQ(state_.config.executable, "/old/quorel");
  EXPECT_EQ(state_.state, kRunning);
}

// Each row gives the state before, the word, the exact output and the state after. Starting a
// running service and stopping a stopped one both count as success.
TEST_F(ServiceCommands, StartStopRestartAndStatus) {
  struct Case {
    uint32_t state;
    std::string word;
    std::string output;
    uint32_t after;
  };
  for (const Case& c : std::vector<Case>{
           {kRunning, "start", "服务已在运行。| Service is already running.\n", kRunning},
           {kStopped, "start", "服务已启动。| Service started.\n", kRunning},
           {kStopped, "stop", "服务已停止。| Service stopped.\n", kStopped},
           {kRunning, "stop", "服务已停止。| Service stopped.\n", kStopped},
           {kRunning, "restart", "服务已重启。| Service restarted.\n", kRunning},
           {kRunning, "status",
            "Quorel 状态 | runtime: 运行中 | running\n启动策略 | startup: 开机自启 | automatic\n",
            kRunning},
       }) {
    SCOPED_TRACE(c.word);
    Installed(c.state);
    // The stream is shared by all rows, so it is emptied for an exact comparison; the state is set
    // anew by Installed.
    out_.str("");
    ASSERT_TRUE(Run({c.word}));
    EXPECT_EQ(out_.str(), c.output);
    EXPECT_EQ(state_.state, c.after);
  }
}

// Stop must not return at the first pending answer. Three pending answers and one stopped answer
// make four queries.
TEST_F(ServiceCommands, StopWaitsForTheStoppedState) {
  Installed(kRunning);
  state_.stop_pending_queries = 3;
  ASSERT_TRUE(Run({"stop"}));
  EXPECT_EQ(state_.state, kStopped);
  EXPECT_EQ(std::count(state_.calls.begin(), state_.calls.end(), "query"), 4);
}

TEST_F(ServiceCommands, StopGivesUpWaitingAfterTheLimit) {
  Installed(kRunning);
  // So many pending answers that, at one per millisecond, they would last for days; only the stop
  // limit can end the wait.
  state_.stop_pending_queries = 1 << 30;
  env_.stop_limit = std::chrono::milliseconds(30);
  // Running out of time is no error: the request was accepted, and the command reports the stop as
  // usual.
  ASSERT_TRUE(Run({"stop"}));
  EXPECT_EQ(out_.str(), "服务已停止。| Service stopped.\n");
}

// The two words are not mirror images: enable changes the start type and leaves a running service
// alone, while disable also stops it.
TEST_F(ServiceCommands, EnableAndDisableChangeTheStartType) {
  Installed(kRunning, kDisabled);
  ASSERT_TRUE(Run({"enable"}));
  EXPECT_EQ(state_.config.start_type, kAutomatic);
  EXPECT_EQ(state_.state, kRunning);
  EXPECT_EQ(out_.str(), "已启用 Windows 服务 \"Quorel\" 的开机自启。| Enabled automatic startup "
                        "for Windows service \"Quorel\".\n");
  out_.str("");
  ASSERT_TRUE(Run({"disable"}));
  EXPECT_EQ(state_.config.start_type, kDisabled);
  EXPECT_EQ(state_.state, kStopped);
  EXPECT_EQ(out_.str(), "已停止并禁用 Windows 服务 \"Quorel\"。| Stopped and disabled Windows "
                        "service \"Quorel\".\n");
}

// A number without a label is printed as it is, so an unexpected value stays visible instead of
// failing.
TEST(Labels, StatesAndStartTypes) {
  EXPECT_EQ(StateLabel(kStopped), "已停止 | stopped");
  EXPECT_EQ(StateLabel(kPaused), "已暂停 | paused");
  EXPECT_EQ(StateLabel(9), "unknown(9)");
  EXPECT_EQ(StartTypeLabel(kManual), "手动 | manual");
  EXPECT_EQ(StartTypeLabel(kDisabled), "已禁用 | disabled");
  EXPECT_EQ(StartTypeLabel(0), "unknown(0)");
}

// Both spellings are accepted and the last one wins: "x" is replaced by "  y ", which is trimmed
// to "y". The other words keep their order.
TEST(ExtractWorkdirArg, TakesTheLastAndKeepsTheRest) {
  auto split = ExtractWorkdirArg({"a", "--workdir", "x", "b", "--workdir=  y ", "c"});
  ASSERT_TRUE(split);
  EXPECT_THAT(split->rest, ElementsAre("a", "b", "c"));
  EXPECT_EQ(split->workdir, "y");
  // An empty value after "=" is accepted and gives an empty directory, while a bare flag at the
  // end has no value to take and fails.
  split = ExtractWorkdirArg({"--workdir="});
  ASSERT_TRUE(split);
  EXPECT_EQ(split->workdir, "");
  EXPECT_FALSE(ExtractWorkdirArg({"a", "--workdir"}));
}

// Quotes go around a part just when it needs them: the path with a blank and the empty argument
// get them, the path without a blank does not, and an inner quote is escaped with a backslash.
TEST(BuildServiceBinaryPath, QuotesEachPart) {
  EXPECT_EQ(BuildServiceBinaryPath(R"(C:\Program Files\Quorel\quorel.exe)",
                                   {"--workdir", R"(C:\ProgramData\Quorel\)", "--x=a\"b", ""}),
            R"("C:\Program Files\Quorel\quorel.exe" --workdir C:\ProgramData\Quorel\ --x=a\"b "")");
  // Inside quotes the trailing backslash has to be doubled, or it would escape the closing quote
  // and swallow what follows. The unquoted path above keeps its single one.
  EXPECT_EQ(BuildServiceBinaryPath(R"(C:\q.exe)", {R"(C:\a b\)"}), R"(C:\q.exe "C:\a b\\")");
}

// --- Handler ---

std::vector<Status> Collect(std::mutex& mu, std::vector<Status>& v, const Status& s) {
  // Execute runs on another thread than the test body, so the append is made under the lock.
  std::lock_guard lock(mu);
  v.push_back(s);
  return v;
}

TEST(Handler, CleanStopGivesZero) {
  std::promise<void> started;
  Handler handler([&](const ctx::Context& c) -> errs::Status {
    started.set_value();
    // The hour is merely an upper bound: the stop has to cancel the context and cut the sleep
    // short.
    c.SleepFor(std::chrono::hours(1));
    return {};
  });
  std::mutex mu;
  std::vector<Status> reports;
  // Execute blocks until the run is over, so it needs its own thread. Without the explicit async
  // policy the call could be deferred until get(), and the wait for started would never end.
  auto code = std::async(std::launch::async, [&] {
    return handler.Execute([&](const Status& s) { Collect(mu, reports, s); });
  });
  started.get_future().wait();
  handler.Send(Control::kInterrogate);
  handler.Send(Control::kStop);
  // get() returns after Execute has finished, so the reports can be read below without the lock.
  EXPECT_EQ(code.get(), 0u);
  // The interrogation repeats the current status, which is why running appears twice. The second
  // field is true just while running, and no stopped status comes through the callback.
  EXPECT_THAT(reports, ElementsAre(Status{kStartPending, false, 0}, Status{kRunning, true, 0},
                                   Status{kRunning, true, 0}, Status{kStopPending, false, 0}));
}

// No control is sent here: Execute has to notice the end of the run by itself and map success to 0
// and an error to 1.
TEST(Handler, ARunThatEndsByItselfGivesItsOutcome) {
  for (bool fail : {false, true}) {
    Handler handler([&](const ctx::Context&) -> errs::Status {
      if (fail) return errs::Fail(errs::New("listen HTTP: address in use"));
      return {};
    });
    EXPECT_EQ(handler.Execute([](const Status&) {}), fail ? 1u : 0u);
  }
}

TEST(Handler, AStopLongerThanTheLimitGivesOneAndStillDeliversTheResult) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // Written on the thread of the run and read by the test, hence atomic.
  std::atomic<bool> finished{false};
  {
    // The inner scope makes the handler's destruction happen before the last check, so that the
    // test can see it wait for the run.
    Handler handler(
        [&](const ctx::Context&) -> errs::Status {
          released.wait();
          finished = true;
          return {};
        },
        std::chrono::milliseconds(20));
    // Sent before Execute begins: an early request must be kept, not lost.
    handler.Send(Control::kShutdown);
    // The run is still blocked after the 20 ms limit, so Execute gives up with 1 while finished is
    // still false.
    EXPECT_EQ(handler.Execute([](const Status&) {}), 1u);
    EXPECT_FALSE(finished);
    // Has to happen before the scope closes, because the destructor waits for a run that is itself
    // waiting for this promise.
    release.set_value();
  }
  EXPECT_TRUE(finished);
}

// A requested stop does not hide an error: the run ends in time, but its failed cleanup still
// gives 1.
TEST(Handler, AFailedRunAfterAStopGivesOne) {
  Handler handler([&](const ctx::Context& c) -> errs::Status {
    c.SleepFor(std::chrono::hours(1));
    return errs::Fail(errs::New("close database: busy"));
  });
  handler.Send(Control::kStop);
  EXPECT_EQ(handler.Execute([](const Status&) {}), 1u);
}

// --- systemd ---

TEST(SystemdUnit, HoldsTheCommandLineRestartPolicyAndHeadlessSwitch) {
  // The last argument holds each character that needs care in a unit file: percent, dollar, quote
  // and backslash; the one before it holds a blank.
  const Config config{.executable = "/usr/bin/quorel",
                      .args = {"--workdir", "/var/lib/quorel data", "--x=50%$HOME\"\\"},
                      .start_type = kAutomatic,
                      .display_name = "Quorel",
                      .description = std::string(kDescription)};
  auto unit = SystemdUnitText(config);
  ASSERT_TRUE(unit);
  EXPECT_THAT(*unit, HasSubstr("\nExecStart=\"/usr/bin/quorel\" \"--workdir\" \"/var/lib/quorel "
                               "data\" \"--x=50%%$$HOME\\\"\\\\\"\n"));
  EXPECT_THAT(*unit, HasSubstr("\nRestart=on-failure\nRestartSec=10\n"));
  EXPECT_THAT(*unit, HasSubstr("\nEnvironment=QUOREL_HEADLESS=1\n"));
  EXPECT_THAT(*unit, HasSubstr("\nDescription=Quorel 动态 DNS 控制器 | Quorel dynamic DNS controller\n"));
  EXPECT_THAT(*unit, HasSubstr("[Install]\nWantedBy=multi-user.target\n"));
  auto parsed = ParseSystemdUnit(*unit);
  ASSERT_TRUE(parsed);
  Config expected = config;
  // The unit text does not carry the start type, so this field is taken over from the parsed
  // result and the comparison covers the others.
  expected.start_type = parsed->start_type;
  EXPECT_EQ(*parsed, expected);

  // A line break inside an argument would begin a new directive in the unit, so the text must be
  // refused.
  EXPECT_FALSE(SystemdUnitText(Config{.executable = "/q", .args = {"a\nExecStartPre=/bin/x"}}));
  EXPECT_EQ(SystemdUnitName("Quorel"), "quorel.service");
}

// A scripted stand-in for systemctl: it logs its arguments and answers
// "show" and "is-enabled" from files.
class SystemdStandIn : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quorel-systemd-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ + "/units");
    fs::create_directories(dir_ + "/run");
    Write("active", "inactive");
    Write("enabled", "disabled");
    // The script finds its files next to itself through $0, which works because it is started by
    // its full path. It logs its arguments first, so a start that fails is logged too. Start and
    // stop change the state at once, and words without a branch, such as daemon-reload, are just
    // logged.
    Write("systemctl",
          "#!/bin/sh\n"
          "d=$(dirname \"$0\")\n"
          "echo \"$*\" >> \"$d/calls\"\n"
          "case \"$1\" in\n"
          "  show) cat \"$d/active\" ;;\n"
          "  is-enabled) cat \"$d/enabled\"; [ \"$(cat \"$d/enabled\")\" = enabled ] ;;\n"
          "  start) [ -e \"$d/fail-start\" ] && { echo 'Job failed' >&2; exit 1; }; echo active > "
          "\"$d/active\" ;;\n"
          "  stop) echo inactive > \"$d/active\" ;;\n"
          "  enable) echo enabled > \"$d/enabled\" ;;\n"
          "  disable) echo disabled > \"$d/enabled\" ;;\n"
          "esac\n"
          "exit 0\n");
    // A file written through a stream has no execute bit, and ConnectSystemd passes over files
    // that are not executable.
    fs::permissions(dir_ + "/systemctl", fs::perms::owner_all);
    options_.unit_dir = dir_ + "/units";
    options_.runtime_dir = dir_ + "/run";
    // The first entry does not exist, so the search has to go on to the second.
    options_.systemctl_paths = {dir_ + "/missing", dir_ + "/systemctl"};
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Write(const std::string& name, const std::string& data) {
    // The temporary stream is closed at the end of the statement, so the file is complete before a
    // command reads or runs it. Old content is replaced.
    std::ofstream(dir_ + "/" + name) << data;
  }
  // A missing file reads as an empty string.
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ + "/" + name);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Reading also empties the log, so each call returns what was run since the one before.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::istringstream in(Read("calls"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    Write("calls", "");
    return out;
  }

  std::string dir_;
  SystemdOptions options_;
};

TEST_F(SystemdStandIn, ConnectNeedsSystemdAndSystemctl) {
  auto o = options_;
  o.runtime_dir = dir_ + "/none";
  EXPECT_FALSE(ConnectSystemd(o));
  o = options_;
  // A bare name is not looked up along PATH, so this list offers no usable program.
  o.systemctl_paths = {dir_ + "/missing", "systemctl"};
  EXPECT_FALSE(ConnectSystemd(o));
  EXPECT_TRUE(ConnectSystemd(options_));
}

TEST_F(SystemdStandIn, CommandsDriveSystemctl) {
  Environment env;
  // Every command connects anew, so what one command leaves for the next is in the files alone.
  // The functions not set here keep the defaults of Environment.
  env.connect = [this] { return ConnectSystemd(options_); };
  env.executable = []() -> errs::Result<std::string> { return std::string("/usr/bin/quorel"); };
  env.stop_poll = std::chrono::milliseconds(1);
  std::ostringstream out;
  env.out = &out;
  const auto run = [&](std::vector<std::string> args) {
    return RunCommand(ctx::Context::Background(), args, env);
  };

  // Open finds no unit file and fails before systemctl is run, which is why the next log begins
  // with daemon-reload.
  EXPECT_FALSE(run({"status"}));
  ASSERT_TRUE(run({"install", "--workdir", dir_ + "/data dir", "--listen", "127.0.0.1:9"}));
  // The first two calls come from WriteConfig inside Create. Setting the recovery actions adds
  // none, since they are part of the unit text.
  EXPECT_THAT(Calls(), ElementsAre("daemon-reload", "enable quorel.service",
                                   "start --no-block quorel.service"));
  const std::string unit = Read("units/quorel.service");
  // The blank in the directory name stays inside one quoted word.
  EXPECT_THAT(unit, HasSubstr("ExecStart=\"/usr/bin/quorel\" \"--workdir\" \"" + dir_ +
                              "/data dir\" \"--listen\" \"127.0.0.1:9\"\n"));
  EXPECT_EQ(fs::status(dir_ + "/units/quorel.service").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  out.str("");
  ASSERT_TRUE(run({"status"}));
  EXPECT_EQ(out.str(),
            "Quorel 状态 | runtime: 运行中 | running\n启动策略 | startup: 开机自启 | automatic\n");
  // Drops the entries of the status command, so that the next check sees those of disable alone.
  Calls();

  ASSERT_TRUE(run({"disable"}));
  // In order: the read of the old configuration, its rewrite with the new start type, the state
  // check inside RequestStop, the stop, and one poll that already finds the unit inactive.
  EXPECT_THAT(Calls(), ElementsAre("is-enabled quorel.service", "daemon-reload",
                                   "disable quorel.service",
                                   "show --property=ActiveState --value quorel.service",
                                   "stop --no-block quorel.service",
                                   "show --property=ActiveState --value quorel.service"));
  // A stopped unit takes no stop request.
  ASSERT_TRUE(run({"stop"}));
  EXPECT_THAT(Calls(), ElementsAre("show --property=ActiveState --value quorel.service"));

  // The script tests for the existence of this file, so it may be empty.
  Write("fail-start", "");
  auto st = run({"start"});
  ASSERT_FALSE(st);
  // The command's context, the systemctl verb, the exit status and the trimmed error output,
  // joined from the outside in.
  EXPECT_EQ(st.error().Message(),
            "启动服务失败 | start service: systemctl start: exit status 1: Job failed");

  ASSERT_TRUE(run({"uninstall"}));
  EXPECT_FALSE(fs::exists(dir_ + "/units/quorel.service"));
  // The second uninstall meets a missing unit file and must end silently, as with the fake
  // manager.
  out.str("");
  ASSERT_TRUE(run({"uninstall"}));
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace service
