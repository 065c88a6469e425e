// Failed and interrupted starts of the built program: whatever moment a
// stop signal arrives, and whatever fails, the program ends by itself with
// exit code 0 or 1, never by a signal. The desktop cases need a display and
// a session bus (they run under xvfb-run and dbus-run-session).
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/httpserver/httpserver.h"

extern char** environ;

namespace tamrik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// How long a stopped program may take to end. The program is expected to
// end well within 2 s; the bound is generous for a busy machine.
constexpr auto kEndLimit = 20s;
// How long a start may take to reach a reported point.
constexpr auto kReachLimit = 60s;

// A loopback address whose port was free a moment ago.
std::string FreeLoopbackAddress() {
  auto probe = httpserver::Server::Listen(
      "127.0.0.1:0", [](httpserver::Request&) { return httpserver::Response{}; });
  if (!probe) return "127.0.0.1:1";
  std::string address = (*probe)->Address();
  (*probe)->Close();
  return address;
}

// The built program in a work folder of its own (portable mode), with its
// standard output and error collected.
class Program {
 public:
  Program(const fs::path& dir, std::vector<std::string> args) {
    std::map<std::string, std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const char* name : {"QUOREL_HEADLESS", "ZORV_HEADLESS", "TAMRIK_HEADLESS",
                             "TAMRIK_CONFIG_FILE", "TAMRIK_DATABASE_PATH"}) {
      vars.erase(name);
    }
    vars["HOME"] = dir.string();
    vars["XDG_CONFIG_HOME"] = (dir / ".config").string();
    vars["XDG_CACHE_HOME"] = (dir / ".cache").string();
    vars["XDG_DATA_HOME"] = (dir / ".local").string();
    vars["TAMRIK_LISTEN_ADDR"] = FreeLoopbackAddress();
    vars["TAMRIK_OPEN_BROWSER"] = "false";
    vars["NO_AT_BRIDGE"] = "1";
    // The hub at a closed loopback port and no update checks: nothing
    // leaves the machine.
    vars["QUOREL_HUB_URL"] = "http://127.0.0.1:9";
    vars["TAMRIK_UPDATE_CHECK_ENABLED"] = "false";
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    args.insert(args.begin(), "--workdir=" + dir.string());
    args.insert(args.begin(), QUOREL_BINARY);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
    const int rc = posix_spawn(&pid_, QUOREL_BINARY, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    launched_ = Clock::now();
    if (rc != 0) {
      close(fds[0]);
      pid_ = -1;
      return;
    }
    reader_ = std::thread([this, fd = fds[0]] {
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        std::lock_guard lock(mu_);
        output_.append(buffer, static_cast<size_t>(n));
        changed_.notify_all();
      }
      close(fd);
      std::lock_guard lock(mu_);
      output_ended_ = true;
      changed_.notify_all();
    });
    waiter_ = std::thread([this] {
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      std::lock_guard lock(mu_);
      status_ = status;
      ended_at_ = Clock::now();
      changed_.notify_all();
    });
  }

  ~Program() {
    if (pid_ > 0) {
      bool ended;
      {
        std::lock_guard lock(mu_);
        ended = status_.has_value();
      }
      if (!ended) kill(pid_, SIGKILL);
      waiter_.join();
    }
    // Helpers the program started (the window's web processes) may hold
    // the pipe a little longer.
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  Clock::time_point launched() const { return launched_; }

  // Waits until the output holds the text (or the program ended).
  bool WaitForOutput(std::string_view text) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, Clock::now() + kReachLimit, [&] {
      return output_.find(text) != std::string::npos || status_.has_value();
    }) && output_.find(text) != std::string::npos;
  }

  // Waits until the program handles the stop signals (the system reports
  // which signals a process catches).
  bool WaitUntilSignalsAreCaught() {
    const auto until = Clock::now() + kReachLimit;
    const std::string status_file = "/proc/" + std::to_string(pid_) + "/status";
    while (Clock::now() < until) {
      std::ifstream f(status_file);
      std::string line;
      while (std::getline(f, line)) {
        if (!line.starts_with("SigCgt:")) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        if ((mask >> (SIGTERM - 1)) & 1) return true;
      }
      if (Ended()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }

  void Signal(int sig) {
    signalled_at_ = Clock::now();
    kill(pid_, sig);
  }

  bool Ended() {
    std::lock_guard lock(mu_);
    return status_.has_value();
  }

  // The wait status once the program ended, or nothing within the limit.
  // The output is read to its end too (the reader may still be behind
  // when the program's end is reported), unless a helper the program
  // started holds the pipe past the limit.
  std::optional<int> WaitForEnd(Clock::duration limit = kEndLimit) {
    std::unique_lock lock(mu_);
    const auto until = Clock::now() + limit;
    changed_.wait_until(lock, until, [&] { return status_.has_value(); });
    if (status_.has_value()) changed_.wait_until(lock, until, [&] { return output_ended_; });
    return status_;
  }

  // From the signal to the end.
  Clock::duration StopTime() {
    std::lock_guard lock(mu_);
    return ended_at_ - signalled_at_;
  }

  std::string Output() {
    std::lock_guard lock(mu_);
    return output_;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point launched_;
  Clock::time_point signalled_at_;
  Clock::time_point ended_at_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string output_;
  std::optional<int> status_;
  bool output_ended_ = false;
  std::thread reader_;
  std::thread waiter_;
};

// A fresh portable work folder per program.
class StopTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const auto& d : dirs_) fs::remove_all(d);
  }
  fs::path NewWorkDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    fs::path dir = fs::temp_directory_path() /
                   ("quorel-stop-" + std::to_string(getpid()) + "-" + info->name() + "-" +
                    std::to_string(dirs_.size()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::ofstream(dir / "portable.lock").put('\n');
    dirs_.push_back(dir);
    return dir;
  }

  // The program ended by itself: exit code 0, or 1 with the failure record.
  static void ExpectCleanEnd(Program& p, const std::string& when) {
    SCOPED_TRACE(when);
    auto status = p.WaitForEnd();
    ASSERT_TRUE(status.has_value()) << "still running:\n" << p.Output();
    ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n"
                                    << p.Output();
    const int code = WEXITSTATUS(*status);
    EXPECT_TRUE(code == 0 || code == 1) << code;
    if (code == 1) {
      EXPECT_THAT(p.Output(), HasSubstr(R"("level":"ERROR","msg":"Quorel stopped")")) << p.Output();
    }
  }

  // SIGTERM at each point, in a program of its own: "" as soon as the
  // program catches signals, else once its output holds the text.
  void StopAtPoints(const std::vector<std::string>& args, const std::vector<std::string>& points) {
    for (const std::string& point : points) {
      Program p(NewWorkDir(), args);
      ASSERT_TRUE(p.started());
      if (point.empty()) {
        ASSERT_TRUE(p.WaitUntilSignalsAreCaught()) << p.Output();
      } else {
        ASSERT_TRUE(p.WaitForOutput(point)) << p.Output();
      }
      p.Signal(SIGTERM);
      ExpectCleanEnd(p, point.empty() ? "signals caught" : point);
      if (HasFatalFailure()) return;
    }
  }

  // SIGTERM at 20 evenly spread moments of the first second after launch
  // (not before the program catches signals: until then the system ends
  // it); returns the longest time from a signal to the end.
  Clock::duration StopAtTwentyMoments(const std::vector<std::string>& args) {
    Clock::duration longest{};
    for (int i = 1; i <= 20; ++i) {
      const auto moment = std::chrono::milliseconds(50 * i);
      Program p(NewWorkDir(), args);
      if (!p.started()) {
        ADD_FAILURE() << "the program did not start";
        break;
      }
      if (!p.WaitUntilSignalsAreCaught()) {
        ADD_FAILURE() << "the program never caught signals:\n" << p.Output();
        break;
      }
      std::this_thread::sleep_until(p.launched() + moment);
      p.Signal(SIGTERM);
      ExpectCleanEnd(p, "SIGTERM at " + std::to_string(moment.count()) + " ms");
      if (p.Ended()) longest = std::max(longest, p.StopTime());
      if (HasFatalFailure()) break;
    }
    return longest;
  }

  std::vector<fs::path> dirs_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

TEST_F(StopTest, ADatabaseThatCannotOpenEndsTheStartCleanly) {
  const fs::path dir = NewWorkDir();
  std::ofstream(dir / "file") << "not a folder";
  Program p(dir, {"--headless", "--database=" + (dir / "file" / "x.db").string()});
  ASSERT_TRUE(p.started());
  auto status = p.WaitForEnd();
  ASSERT_TRUE(status.has_value()) << p.Output();
  ASSERT_TRUE(WIFEXITED(*status)) << "ended by signal " << WTERMSIG(*status) << ":\n"
                                  << p.Output();
  EXPECT_EQ(WEXITSTATUS(*status), 1);
  EXPECT_THAT(p.Output(), HasSubstr(R"("level":"ERROR","msg":"Quorel stopped")"));
  EXPECT_THAT(p.Output(), HasSubstr("create database directory"));
}

// The stop signal at points the program reports: as soon as it catches
// signals (before the backend exists), and once it serves.
TEST_F(StopTest, HeadlessStopsAtEveryReportedPoint) {
  StopAtPoints({"--headless"}, {"", "HTTP server starting"});
}

TEST_F(StopTest, HeadlessStopsAtAnyMomentOfItsFirstSecond) {
  const auto longest = StopAtTwentyMoments({"--headless"});
  std::printf("headless: longest time from SIGTERM to the end %.3f s\n", Seconds(longest));
}

// The desktop cases run where the test says there is a display and a
// session bus.
bool DesktopAvailable() {
  const char* wanted = std::getenv("QUOREL_DESKTOP_TESTS");
  return wanted != nullptr && std::string(wanted) == "1";
}

// The desktop client, stopped before its window exists (as soon as it
// catches signals, when it starts, once its backend serves) and once the
// window and tray are shown.
TEST_F(StopTest, DesktopStopsAtEveryReportedPoint) {
  if (!DesktopAvailable()) GTEST_SKIP() << "needs a display and a session bus";
  StopAtPoints({}, {"", "Quorel Desktop client starting",
                    "local loopback HTTP server started alongside desktop window",
                    "tray icon shown"});
}

// A stop that arrives while the window's libraries load (seconds on a busy
// machine) is acted on right after that step, or after connecting to the
// display that follows it: never after further steps, and no window opens.
TEST_F(StopTest, DesktopStopWhileTheWindowLoadsEndsRightAfterTheStep) {
  if (!DesktopAvailable()) GTEST_SKIP() << "needs a display and a session bus";
  Program p(NewWorkDir(), {});
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(p.WaitForOutput("loading the desktop window")) << p.Output();
  p.Signal(SIGTERM);
  ExpectCleanEnd(p, "while the window loads");
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_THAT(p.Output(), ContainsRegex(R"("error":"(load the desktop window|connect to the )"
                                        R"(display): context canceled")"))
      << p.Output();
  EXPECT_THAT(p.Output(), Not(HasSubstr("local loopback HTTP server started"))) << p.Output();
  EXPECT_THAT(p.Output(), Not(HasSubstr("tray icon shown"))) << p.Output();
  std::printf("desktop: time from SIGTERM during the window's loading to the end %.3f s\n",
              Seconds(p.StopTime()));
}

TEST_F(StopTest, DesktopStopsAtAnyMomentOfItsFirstSecond) {
  if (!DesktopAvailable()) GTEST_SKIP() << "needs a display and a session bus";
  const auto longest = StopAtTwentyMoments({});
  std::printf("desktop: longest time from SIGTERM to the end %.3f s\n", Seconds(longest));
}

}  // namespace
}  // namespace tamrik
