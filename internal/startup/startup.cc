/*
 * Works out the start-up mode from the service and the Run value, and changes it by editing that
 * value or by running this program again with service commands. The switching operations test
 * Supported first, then act through the Platform they are given and wrap a failure in a text for
 * the user. Installing and uninstalling meet in RunElevatedSelf, which chooses between a hidden
 * direct run and the consent prompt and turns the outcome into a Status. Switching one mechanism
 * on leaves the other as it was; Inspect settles the overlap by looking at the service first.
 */
#include "internal/startup/startup.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/text/text.h"
#include "internal/winargs/winargs.h"

namespace startup {

namespace detail_startup {

// A template so that both json types share one list of keys; with ordered_json the order of the
// assignments is the order of the output.
template <typename J>
void StatusToJSON(J& j, const Status& s) {
  j = J::object();
  j["supported"] = s.supported;
  j["platform"] = s.platform;
  j["mode"] = s.mode;
  j["runtime_role"] = s.runtime_role;
  j["service_state"] = s.service_state;
  j["data_dir"] = s.data_dir;
  j["executable_path"] = s.executable_path;
}

// The directory of an absolute Windows path ("C:\a\b.exe" -> "C:\a",
// "C:\b.exe" -> "C:\"), accepting either slash.
std::string WindowsDir(std::string_view path) {
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos) return ".";
  size_t volume = 0;
  if (path.size() >= 2 && path[1] == ':') volume = 2;
  std::string_view dir = path.substr(0, sep);
  while (dir.size() > volume && (dir.back() == '\\' || dir.back() == '/')) dir.remove_suffix(1);
  // For "C:\b.exe" the cut at index 2 leaves "C:", no longer than the volume. The backslash is put
  // back because a bare "C:" means the drive's current directory, not its root.
  if (dir.size() <= volume) return std::string(path.substr(0, volume)) + "\\";
  return std::string(dir);
}

errs::Error ElevatedTimeoutError() {
  return errs::New("等待系统服务启动超时，请检查 Windows 事件查看器或防火墙策略");
}

// Runs the program's own executable with args as administrator: directly
// when this process is elevated already, else through the consent prompt.
// Either way the command gets kElevatedRunTimeout.
errs::Status RunElevatedSelf(const ctx::Context& context, Platform& platform,
                             const std::vector<std::string>& args) {
  auto executable = platform.Executable();
  if (!executable) return errs::Fail(errs::Wrap(executable.error(), "定位可执行文件失败"));
  // Made absolute because WindowsDir derives the prompt's working directory from it; a bare file
  // name would give ".".
  auto absolute = platform.Absolute(*executable);
  if (!absolute) return errs::Fail(errs::Wrap(absolute.error(), "解析可执行文件路径失败"));

  if (platform.IsElevated()) {
    auto [run_context, cancel] = ctx::WithTimeout(context, kElevatedRunTimeout);
    auto result = platform.RunHidden(run_context, *absolute, args);
    // Called before the result is examined, so that no return below can skip it.
    cancel();
    if (!result) {
      // Only a passed deadline gets the timeout text; a cancellation by the caller falls through
      // to the wrapped error.
      if (errs::Is(result.error(), ctx::DeadlineExceeded())) {
        return errs::Fail(ElevatedTimeoutError());
      }
      return errs::Fail(errs::Wrap(result.error(), "执行服务命令失败"));
    }
    if (result->exit_code == 0) return {};
    // The output becomes a message for the user, so invalid bytes are replaced first. It needs a
    // named variable because message is only a view into it.
    std::string output = text::ToValidUTF8(result->output, "\uFFFD");
    std::string_view message = text::TrimSpace(output);
    // Printed text is passed on alone, without a prefix. Blank output falls back on the exit code,
    // so code 2 ends in "exit status 2".
    if (!message.empty()) return errs::Fail(errs::New(std::string(message)));
    return errs::Fail(errs::Wrap(errs::Newf("exit status {}", result->exit_code), "执行服务命令失败"));
  }

  // The prompt takes one parameter string instead of a list, so Join has to quote where needed:
  // D:\My Data is passed as "D:\My Data".
  auto process =
      platform.RunAsAdministrator(*absolute, winargs::Join(args), WindowsDir(*absolute));
  if (!process) {
    // A declined prompt is told apart by its code, not its text, and gets the shared error that
    // callers can recognise with errs::Is.
    const auto* system_error = errs::As<SystemError>(process.error());
    if (system_error != nullptr && system_error->Code() == kErrorCancelled) {
      return errs::Fail(ErrElevationCancelled());
    }
    return errs::Fail(errs::Wrap(process.error(), "请求管理员权限失败"));
  }
  // The shell may start the program without handing back a process.
  if (*process == nullptr) return {};

  // The limit starts here, so time spent inside RunAsAdministrator does not count towards the 30
  // seconds.
  auto [wait_context, cancel] = ctx::WithTimeout(context, kElevatedRunTimeout);
  errs::Status waited = (*process)->Wait(wait_context);
  cancel();
  if (!waited) {
    // The elevated process is left running: it belongs to the administrator.
    if (errs::Is(waited.error(), ctx::DeadlineExceeded())) {
      return errs::Fail(ElevatedTimeoutError());
    }
    return errs::Fail(errs::Wrap(waited.error(), "等待系统服务配置完成失败"));
  }
  // Read only after a successful wait, when the process has ended and its code is final.
  auto code = (*process)->ExitCode();
  if (!code) return errs::Fail(errs::Wrap(code.error(), "读取服务安装结果失败"));
  if (*code != 0) return errs::Fail(errs::Newf("系统服务操作未成功完成（退出码 {}）", *code));
  return {};
}

// A blank value starts nothing and counts as absent. Other data counts as it stands, even if it
// names a different program.
bool HasUserAutostart(Platform& platform) {
  auto value = platform.ReadRunValue(kRunValueName);
  return value && !text::TrimSpace(*value).empty();
}

}  // namespace detail_startup

errs::Error NewSystemError(uint32_t code, std::string message) {
  return errs::Error(std::make_shared<SystemError>(code, std::move(message)));
}

void to_json(nlohmann::ordered_json& j, const Status& s) { detail_startup::StatusToJSON(j, s); }
void to_json(nlohmann::json& j, const Status& s) { detail_startup::StatusToJSON(j, s); }

const errs::Error& ErrElevationCancelled() {
  static const errs::Error err = errs::New("已取消管理员权限确认，未更改运行模式");
  return err;
}

const errs::Error& ErrUnsupported() {
  static const errs::Error err = errs::New("当前系统不支持切换启动模式");
  return err;
}

errs::Result<Mode> ParseMode(std::string_view input) {
  std::string mode = text::ToLower(text::TrimSpace(input));
  if (mode == kModeDisabled || mode == kModeUser || mode == kModeService) return mode;
  // Quotes the input as given, not the trimmed copy, so that stray blanks show in the message.
  return errs::Fail(
      errs::Newf("不支持的自启模式 {}（可选值：disabled、user、service）", text::Quote(input)));
}

// Nothing is escaped: a Windows path cannot contain a double quote, so the surrounding pair is
// enough to hold blanks together.
std::string FormatUserAutostartCommand(std::string_view executable_path) {
  return fmt::format("\"{}\" --minimized", text::TrimSpace(executable_path));
}

Status Inspect(Platform& platform, std::string_view runtime_role, std::string_view data_dir) {
  Status status;
  status.supported = platform.Supported();
  status.platform = platform.Name();
  status.runtime_role = runtime_role.empty() ? std::string(kRoleStandalone) : std::string(runtime_role);
  status.data_dir = std::string(data_dir);
  if (auto executable = platform.Executable()) {
    auto absolute = platform.Absolute(*executable);
    status.executable_path = absolute ? *absolute : *executable;
  }

  // service.error is not looked at: an unreachable manager reads as not installed, which leaves
  // the mode to the Run value.
  ServiceQuery service = platform.QueryService(kServiceName);
  status.service_state = service.state;
  // Either sign is enough: a running service whose start type is disabled still counts, and so
  // does a stopped one that may be started.
  if (service.state == kServiceRunning || service.start_enabled) {
    status.mode = kModeService;
  } else if (detail_startup::HasUserAutostart(platform)) {
    status.mode = kModeUser;
  } else {
    status.mode = kModeDisabled;
  }
  return status;
}

bool IsServiceRunning(Platform& platform) {
  return platform.QueryService(kServiceName).state == kServiceRunning;
}

errs::Status EnableUserAutostart(Platform& platform, std::string_view executable_path) {
  if (!platform.Supported()) return errs::Fail(ErrUnsupported());
  std::string path(executable_path);
  if (text::TrimSpace(path).empty()) {
    auto executable = platform.Executable();
    if (!executable) return errs::Fail(errs::Wrap(executable.error(), "定位当前程序路径失败"));
    path = *executable;
  }
  auto absolute = platform.Absolute(path);
  if (!absolute) return errs::Fail(errs::Wrap(absolute.error(), "解析程序路径失败"));

  auto failure = platform.WriteRunValue(kRunValueName, FormatUserAutostartCommand(*absolute));
  if (!failure) return {};
  if (failure->step == RunKeyFailure::Step::kOpenKey) {
    return errs::Fail(errs::Wrap(failure->cause, "打开注册表启动项失败"));
  }
  return errs::Fail(errs::Wrap(failure->cause, "写入开机自启注册表项失败"));
}

errs::Status DisableUserAutostart(Platform& platform) {
  if (!platform.Supported()) return errs::Fail(ErrUnsupported());
  auto failure = platform.DeleteRunValue(kRunValueName);
  // Nothing to remove is what was asked for.
  if (!failure || failure->not_found) return {};
  if (failure->step == RunKeyFailure::Step::kOpenKey) {
    return errs::Fail(errs::Wrap(failure->cause, "打开注册表启动项失败"));
  }
  return errs::Fail(errs::Wrap(failure->cause, "移除开机自启注册表项失败"));
}

errs::Status InstallAndStartService(const ctx::Context& context, Platform& platform,
                                    std::string_view working_directory) {
  if (!platform.Supported()) return errs::Fail(ErrUnsupported());
  std::vector<std::string> args = {"service", "install"};
  std::string_view directory = text::TrimSpace(working_directory);
  if (!directory.empty()) {
    // The elevated program starts in the executable's directory, where a relative "data" would
    // mean another place. If no absolute path can be had, the option is dropped and the
    // installation goes on.
    if (auto absolute = platform.Absolute(std::string(directory))) {
      args.push_back("--workdir");
      args.push_back(*absolute);
    }
  }
  return detail_startup::RunElevatedSelf(context, platform, args);
}

errs::Status UninstallService(const ctx::Context& context, Platform& platform) {
  if (!platform.Supported()) return errs::Fail(ErrUnsupported());
  ServiceQuery service = platform.QueryService(kServiceName);
  // A manager we cannot ask must not pass for a missing service.
  if (service.error) return errs::Fail(errs::Wrap(service.error, "读取系统服务状态失败"));
  // Already absent counts as done, and the user is spared a prompt.
  if (service.state == kServiceNotInstalled) return {};
  return detail_startup::RunElevatedSelf(context, platform, {"service", "uninstall"});
}

}  // namespace startup
