// The program as a system service: the "service" subcommands (install,
// uninstall, enable, disable, start, stop, restart, status) over one
// service-manager interface (the Windows service control manager, systemd
// on Linux, a fake in tests), the service's command line, and the handler
// that runs the headless program under the service manager and stops it
// on request.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"

namespace service {

inline constexpr std::string_view kName = "Quorel";
inline constexpr std::string_view kDisplayName = "Quorel";
inline constexpr std::string_view kDescription =
    "Quorel 动态 DNS 控制器 | Quorel dynamic DNS controller";

// Service states, numbered as Windows numbers them.
enum State : uint32_t {
  kStopped = 1,
  kStartPending = 2,
  kStopPending = 3,
  kRunning = 4,
  kContinuePending = 5,
  kPausePending = 6,
  kPaused = 7,
};

// Start types, numbered as Windows numbers them.
enum StartType : uint32_t {
  kAutomatic = 2,
  kManual = 3,
  kDisabled = 4,
};

// "运行中 | running" and the like; "unknown(<n>)" for other numbers.
std::string StateLabel(uint32_t state);
// "开机自启 | automatic", "手动 | manual", "已禁用 | disabled", else
// "unknown(<n>)".
std::string StartTypeLabel(uint32_t start_type);

// What the service manager keeps about the service and the install writes.
struct Config {
  // The program and its arguments.
  std::string executable;
  std::vector<std::string> args;
  uint32_t start_type = kAutomatic;
  std::string display_name;
  std::string description;

  bool operator==(const Config&) const = default;
};

// Opening found no such service.
const errs::Error& ErrNotInstalled();
// A stop request went to a service that does not run.
const errs::Error& ErrNotRunning();

// One opened service. Destroying it releases its handle.
class Service {
 public:
  virtual ~Service() = default;
  virtual errs::Result<uint32_t> QueryState() = 0;
  virtual errs::Result<Config> ReadConfig() = 0;
  // Writes the command line, start type, display name and description;
  // every other setting is kept.
  virtual errs::Status WriteConfig(const Config& config) = 0;
  // Restart after 10, 30 and 60 seconds, also when the program ends with
  // an error status; the count is reset after a day.
  virtual errs::Status SetRecoveryActions() = 0;
  // Starts the service without waiting for it to run.
  virtual errs::Status Start() = 0;
  // Sends the stop request; ErrNotRunning when the service does not run.
  virtual errs::Status RequestStop() = 0;
  virtual errs::Status Delete() = 0;
};

// A connection to the service manager of this machine.
class Manager {
 public:
  virtual ~Manager() = default;
  // ErrNotInstalled (wrapped) when there is no such service.
  virtual errs::Result<std::unique_ptr<Service>> Open(std::string_view name) = 0;
  // A service in its own process, started at boot, under the system
  // account, start failures ignored by the system.
  virtual errs::Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                        const Config& config) = 0;
};

// What the subcommands take from the system.
struct Environment {
  // Connects to the service manager.
  std::function<errs::Result<std::unique_ptr<Manager>>()> connect;
  // The absolute path of the running executable.
  std::function<errs::Result<std::string>()> executable;
  // The default data directory.
  std::function<std::string()> default_data_dir;
  // Grants the service and the desktop user access to the data directory
  // (whose "data" and "data/logs" folders exist by then); its outcome is
  // not looked at.
  std::function<void(const std::string& dir)> grant_data_dir_access;
  // Makes dir the working directory.
  std::function<errs::Status(const std::string& dir)> enter_dir;
  // Checks the extra install flags (by loading the configuration with them).
  std::function<errs::Status(const std::vector<std::string>& flags)> validate;
  // Where the success messages go.
  std::ostream* out = nullptr;
  // How a stop is waited for.
  ctx::Duration stop_poll = std::chrono::milliseconds(250);
  ctx::Duration stop_limit = std::chrono::seconds(15);
};

// The usage text of the subcommands, with its final line break.
std::string_view UsageText();

// Runs the subcommand named by args[0] (trimmed, lower-cased) with the
// rest. No word prints the usage and succeeds; an unknown word prints it
// and fails. The context bounds the waits for a stop.
errs::Status RunCommand(const ctx::Context& context, const std::vector<std::string>& args,
                        const Environment& environment);

// The install arguments without every "--workdir DIR" and "--workdir=DIR"
// (the last wins), and that directory trimmed (empty when none).
struct WorkdirSplit {
  std::vector<std::string> rest;
  std::string workdir;
};
errs::Result<WorkdirSplit> ExtractWorkdirArg(const std::vector<std::string>& args);

// The Windows command line of the service: each part quoted by the
// standard rules, joined by blanks.
std::string BuildServiceBinaryPath(std::string_view executable,
                                   const std::vector<std::string>& args);

// Creates "data" and "data/logs" below dir (mode 0770) for the service
// and the desktop user.
errs::Status EnsureSharedDataDir(const std::string& dir);

// --- systemd ---

// Where the systemd service manager is found.
struct SystemdOptions {
  // The folder of the unit file.
  std::string unit_dir = "/etc/systemd/system";
  // Present when systemd runs this machine.
  std::string runtime_dir = "/run/systemd/system";
  // The systemctl program: the first of these paths that is an executable
  // file (never looked up on the search path).
  std::vector<std::string> systemctl_paths = {"/usr/bin/systemctl", "/bin/systemctl"};
  // The longest a systemctl call may take.
  ctx::Duration call_limit = std::chrono::seconds(30);
};

// The unit name of a service name ("Quorel" -> "quorel.service").
std::string SystemdUnitName(std::string_view name);

// The unit file text for the configuration: the program and its arguments
// as the command line, restart on failure (also after an error exit code),
// headless serving. Fails on arguments that a unit file cannot hold (line
// breaks, NUL).
errs::Result<std::string> SystemdUnitText(const Config& config);

// Reads back the command line, display name and description of a unit
// file written by SystemdUnitText (the start type is not in the file).
errs::Result<Config> ParseSystemdUnit(std::string_view text);

// The service manager over systemd: the unit file in unit_dir, controlled
// with systemctl. Fails when systemd does not run the machine or systemctl
// is missing.
errs::Result<std::unique_ptr<Manager>> ConnectSystemd(const SystemdOptions& options);

#ifdef _WIN32
// The service control manager of this machine (all access: needs an
// elevated process).
errs::Result<std::unique_ptr<Manager>> ConnectServiceControlManager();
// Runs icacls from the system folder on dir: Users may modify, SYSTEM and
// Administrators have full control, inherited below.
void GrantDataDirAccess(const std::string& dir);
#endif

// The running system's environment for the subcommands: its service
// manager, the configuration's data directory and flag check, standard
// output.
Environment SystemEnvironment(const env::Env& environment, std::ostream& out);

// --- Running under the service manager ---

// Control requests the service manager sends.
enum class Control { kStop, kShutdown, kInterrogate, kOther };

// A status report to the service manager.
struct Status {
  uint32_t state = kStartPending;
  // Whether stop and shutdown requests are accepted.
  bool accepts_stop = false;
  uint32_t exit_code = 0;
  bool operator==(const Status&) const = default;
};

// Runs the program under the service manager: Execute reports the start,
// runs the program on a task of its own with a context that only a stop
// request ends, and returns the exit code when a stop request has been
// served (or the program ended by itself). The program's task is joined
// when the handler is destroyed, so a program that outlives the stop limit
// still delivers its result.
class Handler {
 public:
  using RunFunc = std::function<errs::Status(const ctx::Context&)>;
  using ReportFunc = std::function<void(const Status&)>;

  explicit Handler(RunFunc run, ctx::Duration stop_limit = std::chrono::seconds(15));
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
  ~Handler();

  // Queues a control request; any thread.
  void Send(Control control);

  // The exit code: 0 after a clean stop or end, 1 when the program failed
  // or did not end within the stop limit after a stop request.
  uint32_t Execute(const ReportFunc& report);

 private:
  RunFunc run_;
  ctx::Duration stop_limit_;
  std::thread task_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Control> controls_;
  std::optional<errs::Error> result_;  // set once when the program ends
};

// Whether the service manager started this process (the Windows service
// dispatcher is to run). Always false where services run the plain program.
bool StartedByServiceManager();

// Connects the process to the service manager and runs the handler as the
// service name until it has stopped. Fails where there is no dispatcher.
errs::Status RunDispatcher(std::string_view name, Handler& handler);

}  // namespace service
