// Running a program to completion: an argument vector (no shell), an
// absolute executable path, standard input on the null device, standard
// output and standard error captured into bounded buffers, and the child
// (with everything it started in its process group or job) killed when the
// caller's context ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"

namespace process {

// A byte buffer that keeps at most a fixed number of bytes. Writes never
// fail: what does not fit is dropped and counted, so a child writing into
// it never sees a failed write.
class LimitedBuffer {
 public:
  explicit LimitedBuffer(size_t max) : max_(max) {}

  // Appends the part of data that fits and reports the whole of it as
  // written.
  size_t Write(std::string_view data);

  const std::string& data() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  size_t max() const { return max_; }
  // Every byte offered, kept or not.
  uint64_t total() const { return total_; }
  bool truncated() const { return total_ > buf_.size(); }

 private:
  std::string buf_;
  size_t max_;
  uint64_t total_ = 0;
};

// What to run.
struct Command {
  // The executable; it must be an absolute path.
  std::string path;
  // The arguments after the program name.
  std::vector<std::string> args;
  // Bytes of standard output and standard error kept; the rest is read and
  // dropped.
  size_t max_stdout_bytes = 1 << 20;
  size_t max_stderr_bytes = 64 << 10;
  // The child's environment as "NAME=value" entries; nullopt inherits the
  // environment of this process.
  std::optional<std::vector<std::string>> environment;
};

// A child that ran and ended on its own.
struct Completion {
  // The exit status; -1 when a signal ended the child.
  int exit_code = 0;
  // The signal that ended the child (POSIX), else 0.
  int signal = 0;
  std::string stdout_data;
  std::string stderr_data;
  // Bytes each stream produced, including those that were dropped.
  uint64_t stdout_total = 0;
  uint64_t stderr_total = 0;

  bool Success() const { return exit_code == 0 && signal == 0; }
  bool StdoutTruncated() const { return stdout_total > stdout_data.size(); }
  // The failure of a child that did not succeed ("exit status 3", "signal:
  // killed"), else no error.
  errs::Error ExitErr() const;
};

// The failure of a child that ended unsuccessfully.
class ExitError final : public errs::ErrorNode {
 public:
  ExitError(int exit_code, int signal) : exit_code_(exit_code), signal_(signal) {}
  std::string Message() const override;
  int exit_code() const { return exit_code_; }
  int signal() const { return signal_; }

 private:
  int exit_code_;
  int signal_;
};

// Runs the command and waits until the child has ended and both output
// streams are closed. Fails when the path is not absolute or the program
// cannot be started ("start \"<path>\": <reason>"), and with the context's
// own error when the context ends first (the child and its process group
// are killed and reaped before the call returns). A child that ends with a
// failure status is a Completion, not a failure: see ExitErr.
errs::Result<Completion> Run(const ctx::Context& context, const Command& command);

// Whether path is absolute on this system ("/x" on POSIX; a drive letter
// with a separator or a UNC path on Windows).
bool IsAbsolutePath(std::string_view path);

// Finds an executable. A name with a path separator must be an absolute
// path and is tested directly; a bare name is searched in the absolute
// entries of PATH (relative entries and the current directory are never
// searched). On Windows the extensions of PATHEXT (default ".COM;.EXE;
// .BAT;.CMD") are tried when the name has none of them. Fails with
// "executable file not found" (wrapped with the name) when nothing fits.
errs::Result<std::string> LookPath(std::string_view file, const env::Env& environment);

// Whether path names an existing regular file this process may execute
// (Windows: an existing file that is not a directory).
bool IsExecutableFile(const std::string& path);
// Whether path names an existing file that is not a directory.
bool IsRegularFile(const std::string& path);

// Joins two path parts with the system's separator.
std::string JoinPath(std::string_view dir, std::string_view name);

}  // namespace process
