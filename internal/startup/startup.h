// How the program starts with Windows: "disabled" (nothing starts it),
// "user" (the per-user Run value starts the desktop client minimised at
// logon) or "service" (the Windows service "Quorel" runs it).
//
// Nothing is stored here: every call reads the service control manager and
// the registry afresh through a Platform. The service is installed and
// removed by running the program's own executable with its service
// commands, elevated through the consent prompt when needed. Texts for the
// user are Simplified Chinese.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/startup/platform.h"

namespace startup {

// "disabled", "user" or "service".
using Mode = std::string;
inline constexpr std::string_view kModeDisabled = "disabled";
inline constexpr std::string_view kModeUser = "user";
inline constexpr std::string_view kModeService = "service";

// Runtime roles a caller may name in Inspect.
inline constexpr std::string_view kRoleStandalone = "standalone";
inline constexpr std::string_view kRoleServiceDaemon = "service_daemon";
inline constexpr std::string_view kRoleServiceRemote = "service_remote";

// The Windows service the application shell installs.
inline constexpr std::string_view kServiceName = "Quorel";
// The string value in the current user's Run key (kRunKeyPath).
inline constexpr std::string_view kRunValueName = "Quorel";

// How long an elevated service command may take.
inline constexpr std::chrono::milliseconds kElevatedRunTimeout{30000};

// The current start-up state, served as JSON.
struct Status {
  bool supported = true;
  std::string platform = "windows";
  Mode mode{kModeDisabled};
  std::string runtime_role{kRoleStandalone};
  std::string service_state{kServiceNotInstalled};
  std::string data_dir;
  std::string executable_path;

  friend bool operator==(const Status&, const Status&) = default;
};

// JSON "supported", "platform", "mode", "runtime_role", "service_state",
// "data_dir", "executable_path".
void to_json(nlohmann::ordered_json& j, const Status& s);
void to_json(nlohmann::json& j, const Status& s);

// Returned when the user declines the consent prompt; nothing was changed.
// Compare with errs::Is.
const errs::Error& ErrElevationCancelled();

// Returned by the switching operations where start-up modes cannot be
// switched (any system but Windows).
const errs::Error& ErrUnsupported();

// Trims and lower-cases text; accepts "disabled", "user" and "service".
errs::Result<Mode> ParseMode(std::string_view text);

// The Run value data: the path trimmed, in double quotes, then " --minimized".
std::string FormatUserAutostartCommand(std::string_view executable_path);

// The current state. Never fails: what cannot be read counts as
// "not_installed", "stopped" or "disabled". An empty runtime role is
// reported as "standalone".
Status Inspect(Platform& platform, std::string_view runtime_role, std::string_view data_dir);

// Whether the service "Quorel" is running (or starting).
bool IsServiceRunning(Platform& platform);

// Writes the Run value for executable_path (blank: the running executable).
errs::Status EnableUserAutostart(Platform& platform, std::string_view executable_path);

// Removes the Run value; a missing key or value is success.
errs::Status DisableUserAutostart(Platform& platform);

// Runs "service install" elevated, with "--workdir" and working_directory
// made absolute when it is not blank. Blocks for up to 30 seconds.
errs::Status InstallAndStartService(const ctx::Context& context, Platform& platform,
                                    std::string_view working_directory);

// Runs "service uninstall" elevated unless the service is not installed.
// A service manager that cannot be reached is an error.
errs::Status UninstallService(const ctx::Context& context, Platform& platform);

}  // namespace startup
