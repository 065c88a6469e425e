// The operating-system facilities behind the start-up modes: the service
// control manager, the per-user Run value, token elevation and running the
// program's own executable, plain or through the consent prompt.
//
// Platform keeps these calls thin; deciding what an outcome means (and the
// texts shown to the user) is left to startup.h, so that its rules run
// against a fake in tests. NewSystemPlatform gives the real implementation:
// the Win32 one on Windows; elsewhere one that reports switching start-up
// modes as unsupported.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"

namespace startup {

// Service states as reported to callers.
inline constexpr std::string_view kServiceRunning = "running";
inline constexpr std::string_view kServiceStopped = "stopped";
inline constexpr std::string_view kServiceNotInstalled = "not_installed";

// The key of the current user's hive whose string values start programs at
// logon.
inline constexpr std::string_view kRunKeyPath = R"(Software\Microsoft\Windows\CurrentVersion\Run)";

// The system error "the operation was cancelled by the user" (ERROR_CANCELLED):
// the answer when the consent prompt is declined.
inline constexpr uint32_t kErrorCancelled = 1223;

// An error with the operating system's numeric code (GetLastError or a
// registry status) and its text.
class SystemError : public errs::ErrorNode {
 public:
  SystemError(uint32_t code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  uint32_t Code() const { return code_; }

 private:
  uint32_t code_;
  std::string message_;
};

errs::Error NewSystemError(uint32_t code, std::string message);

// What the service control manager says about one service.
struct ServiceQuery {
  // kServiceRunning (running or start pending), kServiceStopped or
  // kServiceNotInstalled.
  std::string state{kServiceNotInstalled};
  // Whether the start type is anything but "disabled".
  bool start_enabled = false;
  // Set when the manager could not be reached, or the service could not be
  // opened for a reason other than its absence; state is then
  // kServiceNotInstalled, which is only a guess.
  errs::Error error;
};

// Where changing the Run value failed.
struct RunKeyFailure {
  enum class Step { kOpenKey, kChangeValue };
  Step step = Step::kOpenKey;
  // The key or the value did not exist.
  bool not_found = false;
  errs::Error cause;
};

// The merged standard output and standard error of a finished command.
struct CommandOutput {
  uint32_t exit_code = 0;
  std::string output;
};

// A process started through the consent prompt. Destroying it releases
// the process handle; the process itself is left alone.
class ElevatedProcess {
 public:
  virtual ~ElevatedProcess() = default;
  // Waits for the process to end. Returns the context's error when it ends
  // first, or the failure of the wait.
  virtual errs::Status Wait(const ctx::Context& context) = 0;
  virtual errs::Result<uint32_t> ExitCode() = 0;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Whether start-up modes can be inspected and switched on this system.
  virtual bool Supported() const = 0;
  // The platform name reported to callers ("windows").
  virtual std::string Name() const = 0;

  // The running executable's path as the system gives it.
  virtual errs::Result<std::string> Executable() = 0;
  // The path made absolute against the working directory.
  virtual errs::Result<std::string> Absolute(const std::string& path) = 0;

  // Never fails outright; see ServiceQuery.
  virtual ServiceQuery QueryService(std::string_view name) = 0;

  // The string value name of the current user's Run key; nullopt when the
  // key or the value cannot be read.
  virtual std::optional<std::string> ReadRunValue(std::string_view name) = 0;
  // Creates the key when needed and writes name as a REG_SZ string.
  virtual std::optional<RunKeyFailure> WriteRunValue(std::string_view name,
                                                     std::string_view data) = 0;
  virtual std::optional<RunKeyFailure> DeleteRunValue(std::string_view name) = 0;

  // Whether the current process's token is elevated (false when unknown).
  virtual bool IsElevated() = 0;

  // Runs executable with args, window hidden, and collects its standard
  // output and standard error together. When the context ends first the
  // command (with anything it started) is ended and the context's error
  // returned. A non-zero exit code is no error here.
  virtual errs::Result<CommandOutput> RunHidden(const ctx::Context& context,
                                                const std::string& executable,
                                                const std::vector<std::string>& args) = 0;

  // Asks the shell to run executable with the "runas" verb (the consent
  // prompt when not elevated), the given parameter text and working
  // directory, window hidden. The failure carries a SystemError
  // (kErrorCancelled when the user declined). Gives null when the shell
  // started it without returning a process handle.
  virtual errs::Result<std::unique_ptr<ElevatedProcess>> RunAsAdministrator(
      const std::string& executable, const std::string& parameters,
      const std::string& directory) = 0;
};

// The implementation for the system this program runs on.
std::unique_ptr<Platform> NewSystemPlatform();

}  // namespace startup
