/*
 * Exercises the process functions against the real system: shell scripts are written into a
 * temporary directory, started through Run, and judged by their captured output, exit status or
 * error. ScratchDir supplies the files, Cmd and Exited build inputs, and ProcessGone looks at a
 * process from outside. Buffer, start-failure and lookup rules are checked with tables of cases.
 * The tests rely on a POSIX shell, and the deadline test reads /proc to recognise a zombie.
 */
#include "internal/process/process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace process {
namespace {

using ::testing::HasSubstr;

// A temporary directory that lives as long as one test. Declare it before calling Run, so the
// scripts are still there while the child uses them.
class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "process-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, which is why the template is a writable local
    // string.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

  // Writes a file with the given mode and returns its path.
  std::string Write(const std::string& name, const std::string& body, mode_t mode = 0755) const {
    const std::string file = path_ + "/" + name;
    // The temporary stream is closed at the end of this statement. That flushes the body and
    // leaves no writer open, since Linux refuses to execute a file that is open for writing. The
    // chmod afterwards sets the mode regardless of the umask.
    std::ofstream(file, std::ios::binary) << body;
    ::chmod(file.c_str(), mode);
    return file;
  }
  std::string Script(const std::string& name, const std::string& body) const {
    // The interpreter line lets the kernel start the script directly, as Run puts no shell in
    // between.
    return Write(name, "#!/bin/sh\n" + body + "\n");
  }

 private:
  std::string path_;
};

// Leaves the output limits at their defaults and the environment unset, so the child inherits this
// process's environment.
Command Cmd(std::string path, std::vector<std::string> args = {}) {
  Command command;
  command.path = std::move(path);
  command.args = std::move(args);
  return command;
}

Completion Exited(int code, int signal = 0) {
  Completion c;
  c.exit_code = code;
  c.signal = signal;
  return c;
}

TEST(LimitedBufferTest, KeepsWhatFitsAndReportsEverythingWritten) {
  struct Case {
    size_t max;
    std::vector<std::string> writes;
    std::string kept;
    uint64_t total;
  };
  // The cases cover output that fits, a write cut in the middle, writes after the buffer is full,
  // a zero limit and an exact fit. In the last one total and kept are both 5, so nothing counts as
  // truncated.
  const std::vector<Case> cases = {
      {10, {"abc", "def"}, "abcdef", 6},
      {4, {"abc", "def"}, "abcd", 6},
      {3, {"abc", "def", "g"}, "abc", 7},
      {0, {"abc"}, "", 3},
      {5, {"", "abcde", ""}, "abcde", 5},
  };
  for (const Case& c : cases) {
    LimitedBuffer buffer(c.max);
    // Write reports the full size even when it drops bytes.
    for (const std::string& w : c.writes) EXPECT_EQ(buffer.Write(w), w.size());
    EXPECT_EQ(buffer.data(), c.kept);
    EXPECT_EQ(buffer.total(), c.total);
    EXPECT_EQ(buffer.truncated(), c.total > c.kept.size());
  }
}

TEST(ExitErrorTest, Texts) {
  // A default Completion has exit code 0 and signal 0, which is success, so the error is empty and
  // has no text.
  EXPECT_EQ(Completion{}.ExitErr().Message(), "");
  EXPECT_EQ(Exited(3).ExitErr().Message(), "exit status 3");
  // The pair of -1 and a signal matches what Run stores for a child ended by a signal.
  EXPECT_EQ(Exited(-1, SIGKILL).ExitErr().Message(),
            "signal: killed");
  EXPECT_EQ(Exited(-1, SIGTERM).ExitErr().Message(),
            "signal: terminated");
  errs::Error err = Exited(2).ExitErr();
  ASSERT_NE(errs::As<ExitError>(err), nullptr);
  EXPECT_EQ(errs::As<ExitError>(err)->exit_code(), 2);
}

TEST(RunTest, PassesArgumentsVerbatimWithoutAShell) {
  ScratchDir dir;
  // The brackets make argument boundaries visible. A split "two words" would print two lines, an
  // expanded "$(id)" would print its output, and the empty argument still shows as "[]".
  const std::string script = dir.Script("echo-args", R"(for a in "$@"; do printf '[%s]\n' "$a"; done)");
  const std::vector<std::string> args = {"status", "--json", "two words", "$(id)", "a;b", "", "\"q\""};
  auto done = process::Run(ctx::Context::Background(), Cmd(script, args));
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->Success());
  EXPECT_EQ(done->stdout_data, "[status]\n[--json]\n[two words]\n[$(id)]\n[a;b]\n[]\n[\"q\"]\n");
  EXPECT_EQ(done->stderr_data, "");
}

TEST(RunTest, ReportsExitStatusWithStandardError) {
  ScratchDir dir;
  const std::string script = dir.Script("fail", "echo partial; echo 'broken pipe dream' >&2; exit 3");
  auto done = process::Run(ctx::Context::Background(), Cmd(script));
  // An exit status of 3 is still a successful Run; the failure appears only through Success and
  // ExitErr.
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_FALSE(done->Success());
  EXPECT_EQ(done->exit_code, 3);
  EXPECT_EQ(done->stdout_data, "partial\n");
  EXPECT_EQ(done->stderr_data, "broken pipe dream\n");
  EXPECT_EQ(done->ExitErr().Message(), "exit status 3");
}

TEST(RunTest, BoundsCapturedOutputButDrainsTheChild) {
  ScratchDir dir;
  // 1 MiB on each stream; a child that could not write would never end.
  const std::string script = dir.Script(
      "flood", "head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2; echo done >&2");
  Command command = Cmd(script);
  command.max_stdout_bytes = 1000;
  command.max_stderr_bytes = 10;
  auto done = process::Run(ctx::Context::Background(), command);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_TRUE(done->Success());
  EXPECT_EQ(done->stdout_data.size(), 1000u);
  EXPECT_EQ(done->stdout_total, 1048576u);
  EXPECT_TRUE(done->StdoutTruncated());
  EXPECT_EQ(done->stderr_data.size(), 10u);
  // The extra 5 bytes are "done" and its newline, written after the flood. Their presence in the
  // total shows the script ran to its end.
  EXPECT_EQ(done->stderr_total, 1048576u + 5);
}

TEST(RunTest, UsesTheGivenEnvironmentAndANullStandardInput) {
  ScratchDir dir;
  // HOME reads as unset because the given list replaces the environment instead of adding to it.
  // With the null device as input, cat sees the end at once, so "eof" follows directly.
  const std::string script =
      dir.Script("env", "echo \"v=$ONLY_VAR h=${HOME:-unset}\"; cat; echo eof");
  Command command = Cmd(script);
  command.environment = std::vector<std::string>{"ONLY_VAR=x y"};
  auto done = process::Run(ctx::Context::Background(), command);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->stdout_data, "v=x y h=unset\neof\n");
}

// Whether the process is gone (or only a zombie waiting for its reaper).
bool ProcessGone(pid_t pid) {
  // Signal 0 delivers nothing and only tests whether the process can be signalled.
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain one, so the last is used. In
  // "123 (sleep) Z" it is at index 10 and the state letter at 12. A file that can no longer be
  // read has no parenthesis and counts as gone.
  const size_t paren = content.rfind(')');
  return paren == std::string::npos || content.substr(paren + 2, 1) == "Z";
}

TEST(RunTest, DeadlineKillsTheChildAndWhatItStarted) {
  ScratchDir dir;
  const std::string pid_file = dir.path() + "/grandchild.pid";
  // The background sleep keeps both pipes open after its parent is gone.
  const std::string script =
      dir.Script("hang", "sleep 60 &\necho $! > '" + pid_file + "'\necho started\nwait");
  // The 300 milliseconds must be long enough for the script to write the process ID file, which is
  // read after the kill.
  auto [deadline_ctx, cancel] = ctx::WithTimeout(ctx::Context::Background(),
                                                 std::chrono::milliseconds(300));
  auto done = process::Run(deadline_ctx, Cmd(script));
  cancel();
  ASSERT_FALSE(done);
  // The caller gets the context's own error, not an ExitError for the kill signal.
  EXPECT_EQ(done.error(), ctx::DeadlineExceeded());

  std::ifstream in(pid_file);
  pid_t grandchild = 0;
  in >> grandchild;
  // Zero means no ID was read. It must not reach kill, where 0 addresses the caller's own process
  // group.
  ASSERT_GT(grandchild, 0);
  // The group kill is delivered before Run returns; the reparented
  // grandchild may still need a moment to be torn down.
  for (int i = 0; i < 200 && !ProcessGone(grandchild); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(ProcessGone(grandchild));
}

TEST(RunTest, CancellationEndsTheWait) {
  ScratchDir dir;
  const std::string script = dir.Script("hang", "exec sleep 60");
  auto [cancel_ctx, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Cancels from another thread while Run is blocked in poll. This context has no deadline, so
  // poll has no timeout, and only the wake-up pipe can end the wait before the sleep does.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto done = process::Run(cancel_ctx, Cmd(script));
  // The join comes before the assertions, because a failed ASSERT returns from the test and
  // destroying a joinable thread terminates the program.
  canceller.join();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ctx::Canceled());
}

TEST(RunTest, EndedContextStartsNothing) {
  ScratchDir dir;
  const std::string marker = dir.path() + "/ran";
  const std::string script = dir.Script("touch", "touch '" + marker + "'");
  auto [cancel_ctx, cancel] = ctx::WithCancel(ctx::Context::Background());
  // Run checks the context before it creates pipes or spawns, so the script never gets to create
  // the marker.
  cancel();
  auto done = process::Run(cancel_ctx, Cmd(script));
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), ctx::Canceled());
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST(RunTest, StartFailures) {
  ScratchDir dir;
  const std::string plain = dir.Write("plain", "#!/bin/sh\necho hi\n", 0644);
  struct Case {
    std::string path;
    std::string want;
  };
  // The first two paths are rejected by Run's own check before a spawn. The other two reach
  // posix_spawn, and their messages end in the system's error text.
  const std::vector<Case> cases = {
      {"tailscale", "start \"tailscale\": executable path must be absolute"},
      {"./bin/tool", "start \"./bin/tool\": executable path must be absolute"},
      {dir.path() + "/missing", "start \"" + dir.path() + "/missing\": No such file or directory"},
      {plain, "start \"" + plain + "\": Permission denied"},
  };
  for (const Case& c : cases) {
    auto done = process::Run(ctx::Context::Background(), Cmd(c.path));
    ASSERT_FALSE(done) << c.path;
    EXPECT_EQ(done.error().Message(), c.want);
  }
}

TEST(LookPathTest, SearchesOnlyAbsoluteEntries) {
  ScratchDir dir;
  ScratchDir other;
  const std::string tool = dir.Script("tool", "exit 0");
  // Same name but no execute permission; listed first in one case, it shows that the search moves
  // on to the next directory.
  other.Write("tool", "not executable", 0644);
  // A directory normally has execute permission, so this case depends on the check for a regular
  // file.
  std::filesystem::create_directory(other.path() + "/folder");
  // Names the same directory as dir, so a lookup through it fails because the entry is relative
  // and not because the tool is absent.
  const std::string relative =
      std::filesystem::relative(dir.path(), std::filesystem::current_path()).string();

  struct Case {
    std::string name;
    std::string path_list;
    std::string want;  // empty: not found
  };
  // The third list holds two empty entries, a relative one and the working directory, all of which
  // are skipped. Names with a separator ignore PATH, so the absolute tool is found with an empty
  // list.
  const std::vector<Case> cases = {
      {"tool", dir.path(), tool},
      {"tool", other.path() + ":" + dir.path(), tool},
      {"tool", "::" + relative + ":.", ""},
      {"tool", relative, ""},
      {"folder", other.path(), ""},
      {"tool", "", ""},
      {tool, "", tool},
      {relative + "/tool", dir.path(), ""},
      {other.path() + "/tool", "", ""},
      {other.path() + "/folder", "", ""},
      {"", dir.path(), ""},
  };
  for (const Case& c : cases) {
    env::MapEnv environment;
    environment.Set("PATH", c.path_list);
    auto found = LookPath(c.name, environment);
    if (c.want.empty()) {
      ASSERT_FALSE(found) << c.name << " in " << c.path_list << " gave " << *found;
      // The quoted name is part of the message for each kind of failure, including the empty name,
      // which appears as a pair of quotes.
      EXPECT_THAT(found.error().Message(), HasSubstr("look up \"" + c.name + "\""));
    } else {
      ASSERT_TRUE(found) << c.name << ": " << found.error().Message();
      EXPECT_EQ(*found, c.want);
    }
  }
}

TEST(PathTest, AbsoluteAndJoin) {
  EXPECT_TRUE(IsAbsolutePath("/usr/bin/tailscale"));
  EXPECT_FALSE(IsAbsolutePath("usr/bin"));
  EXPECT_FALSE(IsAbsolutePath(""));
  // On POSIX a drive letter and backslashes are ordinary characters, so this is a relative name.
  EXPECT_FALSE(IsAbsolutePath("C:\\Program Files\\Tailscale\\tailscale.exe"));
  EXPECT_EQ(JoinPath("/usr/bin", "x"), "/usr/bin/x");
  EXPECT_EQ(JoinPath("/usr/bin/", "x"), "/usr/bin/x");
  ScratchDir dir;
  // Mode 0644 separates the two checks: the file exists, yet it may not be executed.
  const std::string file = dir.Write("f", "x", 0644);
  EXPECT_TRUE(IsRegularFile(file));
  EXPECT_FALSE(IsExecutableFile(file));
  EXPECT_FALSE(IsRegularFile(dir.path()));
  EXPECT_FALSE(IsRegularFile(dir.path() + "/none"));
}

}  // namespace
}  // namespace process
