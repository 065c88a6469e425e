// The Windows service control manager behind the service commands, the
// data-directory grant through icacls, and the service dispatcher that
// runs a Handler. Built only for Windows.
// First: brings <windows.h> in with the lean settings the others expect.
#include "internal/winargs/windows/wide.h"

#include <tlhelp32.h>
#include <winsvc.h>

#include <chrono>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/process/process.h"
#include "internal/service/service.h"
#include "internal/winargs/winargs.h"

namespace service {

namespace {

// Callers run this straight after the failing call, and the code is read before anything else
// here, because building the message may itself change the thread's last error.
errs::Error LastError(std::string_view operation) {
  const DWORD code = GetLastError();
  return errs::Wrap(errs::New(winargs::SystemMessage(code)), operation);
}

// Owns one control manager or service handle and closes it once. Copying is deleted because two
// owners would close the same handle twice; a null handle is accepted and skipped.
class ScHandle {
 public:
  explicit ScHandle(SC_HANDLE h) : h_(h) {}
  ScHandle(const ScHandle&) = delete;
  ScHandle& operator=(const ScHandle&) = delete;
  ~ScHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }

 private:
  SC_HANDLE h_;
};

// The structure takes a mutable pointer, so the widened text sits in a local that outlives the
// call. An empty description removes the one the service had.
errs::Status SetDescription(SC_HANDLE svc, const std::string& description) {
  std::wstring wide = winargs::Widen(description);
  SERVICE_DESCRIPTIONW info{};
  info.lpDescription = wide.data();
  if (!ChangeServiceConfig2W(svc, SERVICE_CONFIG_DESCRIPTION, &info)) {
    return errs::Fail(LastError("set service description"));
  }
  return {};
}

// Takes over an open service handle and keeps it until destroyed, so one object can serve a whole
// series of calls.
class WindowsService final : public Service {
 public:
  explicit WindowsService(SC_HANDLE svc) : svc_(svc) {}

  errs::Result<uint32_t> QueryState() override {
    SERVICE_STATUS_PROCESS status{};
    DWORD needed = 0;
    if (!QueryServiceStatusEx(svc_.get(), SC_STATUS_PROCESS_INFO,
                              reinterpret_cast<LPBYTE>(&status), sizeof(status), &needed)) {
      return errs::Fail(LastError("query service status"));
    }
    return static_cast<uint32_t>(status.dwCurrentState);
  }

  errs::Result<Config> ReadConfig() override {
    DWORD needed = 0;
    // The first call has no buffer and is expected to fail; it is made for the size it leaves in
    // needed. If that stays 0, the failure had another cause and is reported.
    QueryServiceConfigW(svc_.get(), nullptr, 0, &needed);
    if (needed == 0) return errs::Fail(LastError("query service configuration"));
    std::vector<unsigned char> buffer(needed);
    auto* qsc = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
    if (!QueryServiceConfigW(svc_.get(), qsc, needed, &needed)) {
      return errs::Fail(LastError("query service configuration"));
    }
    Config config;
    config.start_type = qsc->dwStartType;
    // The string pointers in qsc point into buffer, so each text is copied into config before
    // buffer is released.
    if (qsc->lpDisplayName != nullptr) config.display_name = winargs::Narrow(qsc->lpDisplayName);
    if (qsc->lpBinaryPathName != nullptr) {
      // Reverses what WriteConfig joins: a command line of three words gives one executable and
      // two arguments. With no words, both stay empty.
      auto words = winargs::Split(winargs::Narrow(qsc->lpBinaryPathName));
      if (!words.empty()) {
        config.executable = words.front();
        config.args.assign(words.begin() + 1, words.end());
      }
    }
    // The description is optional: if its size or text can't be read, the field stays empty and
    // the rest of the configuration is still returned.
    needed = 0;
    QueryServiceConfig2W(svc_.get(), SERVICE_CONFIG_DESCRIPTION, nullptr, 0, &needed);
    if (needed > 0) {
      std::vector<unsigned char> desc(needed);
      if (QueryServiceConfig2W(svc_.get(), SERVICE_CONFIG_DESCRIPTION, desc.data(), needed,
                               &needed)) {
        auto* info = reinterpret_cast<SERVICE_DESCRIPTIONW*>(desc.data());
        if (info->lpDescription != nullptr) {
          config.description = winargs::Narrow(info->lpDescription);
        }
      }
    }
    return config;
  }

  // SERVICE_NO_CHANGE and the null pointers leave the service type, error control, dependencies
  // and account as they are. The description needs its own call, so an error from that one comes
  // after the other values have been written.
  errs::Status WriteConfig(const Config& config) override {
    const std::wstring binary =
        winargs::Widen(BuildServiceBinaryPath(config.executable, config.args));
    const std::wstring display = winargs::Widen(config.display_name);
    if (!ChangeServiceConfigW(svc_.get(), SERVICE_NO_CHANGE, config.start_type, SERVICE_NO_CHANGE,
                              binary.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr,
                              display.c_str())) {
      return errs::Fail(LastError("change service configuration"));
    }
    return SetDescription(svc_.get(), config.description);
  }

  // Delays are in milliseconds and the reset period in seconds: restarts follow after 10, 30 and
  // 60 seconds, further failures repeat the last action, and 86400 seconds (one day) without a
  // failure clears the count.
  errs::Status SetRecoveryActions() override {
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 10 * 1000},
                            {SC_ACTION_RESTART, 30 * 1000},
                            {SC_ACTION_RESTART, 60 * 1000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    failure.dwResetPeriod = 86400;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!ChangeServiceConfig2W(svc_.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &failure)) {
      return errs::Fail(LastError("set service recovery actions"));
    }
    // Also restart when the program ends with an error exit code.
    SERVICE_FAILURE_ACTIONS_FLAG flag{};
    flag.fFailureActionsOnNonCrashFailures = TRUE;
    if (!ChangeServiceConfig2W(svc_.get(), SERVICE_CONFIG_FAILURE_ACTIONS_FLAG, &flag)) {
      return errs::Fail(LastError("set service recovery flag"));
    }
    return {};
  }

  errs::Status Start() override {
    if (!StartServiceW(svc_.get(), 0, nullptr)) return errs::Fail(LastError("start service"));
    return {};
  }

  // Returns once the request is delivered, not once the service has stopped; QueryState shows the
  // progress. A service that isn't running gives ErrNotRunning, so callers can tell it from a real
  // failure.
  errs::Status RequestStop() override {
    SERVICE_STATUS status{};
    if (!ControlService(svc_.get(), SERVICE_CONTROL_STOP, &status)) {
      if (GetLastError() == ERROR_SERVICE_NOT_ACTIVE) return errs::Fail(ErrNotRunning());
      return errs::Fail(LastError("send stop request"));
    }
    return {};
  }

  // Windows only marks the service for deletion. The entry goes once the service has stopped and
  // its open handles are closed, including the one held here.
  errs::Status Delete() override {
    if (!DeleteService(svc_.get())) return errs::Fail(LastError("delete service"));
    return {};
  }

 private:
  ScHandle svc_;
};

class WindowsManager final : public Manager {
 public:
  explicit WindowsManager(SC_HANDLE scm) : scm_(scm) {}

  errs::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    const std::wstring wide = winargs::Widen(name);
    SC_HANDLE svc = OpenServiceW(scm_.get(), wide.c_str(), SERVICE_ALL_ACCESS);
    if (svc == nullptr) {
      // A missing service gets its own error value, so callers can tell "not installed" from, for
      // example, denied access.
      if (GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
        return errs::Fail(errs::Wrap(ErrNotInstalled(), "open service"));
      }
      return errs::Fail(LastError("open service"));
    }
    return std::unique_ptr<Service>(std::make_unique<WindowsService>(svc));
  }

  errs::Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                const Config& config) override {
    const std::wstring wide = winargs::Widen(name);
    const std::wstring display = winargs::Widen(config.display_name);
    const std::wstring binary =
        winargs::Widen(BuildServiceBinaryPath(config.executable, config.args));
    SC_HANDLE svc = CreateServiceW(scm_.get(), wide.c_str(), display.c_str(), SERVICE_ALL_ACCESS,
                                   SERVICE_WIN32_OWN_PROCESS, config.start_type,
                                   SERVICE_ERROR_IGNORE, binary.c_str(), nullptr, nullptr,
                                   nullptr, nullptr, nullptr);
    if (svc == nullptr) return errs::Fail(LastError("create service"));
    // The handle gets its owner before anything else happens. A failed description is ignored
    // because the service already exists and works without one.
    auto created = std::make_unique<WindowsService>(svc);
    (void)SetDescription(svc, config.description);
    return std::unique_ptr<Service>(std::move(created));
  }

 private:
  ScHandle scm_;
};

// The one handler the dispatcher drives: the service entry point the
// system calls takes no context, so RunDispatcher leaves it here for the
// time the dispatcher runs.
struct Dispatch {
  // Guards handler and name. A non-null handler also marks that a dispatcher is running.
  std::mutex mu;
  Handler* handler = nullptr;
  std::wstring name;
};

Dispatch& CurrentDispatch() {
  static Dispatch dispatch;
  return dispatch;
}

// The context is the Handler pointer that ServiceMain registered. This only forwards the control;
// state changes go out through the callback passed to Execute. Other controls are forwarded as
// kOther but still answered as not implemented.
DWORD WINAPI ControlHandler(DWORD control, DWORD, LPVOID, LPVOID context) {
  auto* handler = static_cast<Handler*>(context);
  switch (control) {
    case SERVICE_CONTROL_STOP:
      handler->Send(Control::kStop);
      return NO_ERROR;
    case SERVICE_CONTROL_SHUTDOWN:
      handler->Send(Control::kShutdown);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      handler->Send(Control::kInterrogate);
      return NO_ERROR;
    default:
      handler->Send(Control::kOther);
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// status.state goes to Windows unconverted, so its values must equal the SERVICE_* state numbers.
// Pending states add a hint of 20000 ms, telling the control manager how long to wait for the next
// report.
void Report(SERVICE_STATUS_HANDLE handle, const Status& status) {
  SERVICE_STATUS s{};
  s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  s.dwCurrentState = status.state;
  s.dwControlsAccepted = status.accepts_stop ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  s.dwWin32ExitCode = status.exit_code;
  if (status.state == kStartPending || status.state == kStopPending) s.dwWaitHint = 20000;
  SetServiceStatus(handle, &s);
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  Dispatch& dispatch = CurrentDispatch();
  Handler* handler = nullptr;
  std::wstring name;
  {
    // Copied out under the lock, which is then released, so it isn't held while Execute runs for
    // the life of the service.
    std::lock_guard lock(dispatch.mu);
    handler = dispatch.handler;
    name = dispatch.name;
  }
  if (handler == nullptr) return;
  SERVICE_STATUS_HANDLE handle =
      RegisterServiceCtrlHandlerExW(name.c_str(), ControlHandler, handler);
  if (handle == nullptr) return;
  // Execute blocks until the service is done, and its result becomes the exit code of the final
  // stopped report. A non-zero code counts as a failure for the restarts set in
  // SetRecoveryActions. Nothing may be reported after kStopped.
  const uint32_t code = handler->Execute([handle](const Status& s) { Report(handle, s); });
  Report(handle, Status{kStopped, false, code});
}

}  // namespace

errs::Result<std::unique_ptr<Manager>> ConnectServiceControlManager() {
  SC_HANDLE scm = OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (scm == nullptr) return errs::Fail(LastError("open service control manager"));
  return std::unique_ptr<Manager>(std::make_unique<WindowsManager>(scm));
}

// Best effort: failures are dropped. The accounts are given as SIDs because group names differ
// between Windows languages: Users get modify rights, LocalSystem and Administrators full control.
// (OI)(CI) passes the rights to new files and folders, /T covers existing ones and /C carries on
// past errors.
void GrantDataDirAccess(const std::string& dir) {
  wchar_t system_dir[MAX_PATH] = {};
  const UINT n = GetSystemDirectoryW(system_dir, MAX_PATH);
  // On success n is the length without the terminator; a value of MAX_PATH or more is the size
  // that would have been needed, and the buffer holds no usable path.
  if (n == 0 || n >= MAX_PATH) return;
  const std::string icacls = winargs::Narrow(std::wstring_view(system_dir, n)) + "\\icacls.exe";
  auto [context, cancel] = ctx::WithTimeout(ctx::Context::Background(), std::chrono::minutes(2));
  process::Command command;
  command.path = icacls;
  command.args = {dir,    "/grant", "*S-1-5-32-545:(OI)(CI)M", "/grant", "*S-1-5-18:(OI)(CI)F",
                  "/grant", "*S-1-5-32-544:(OI)(CI)F", "/T", "/C", "/Q"};
  (void)process::Run(context, command);
  cancel();
}

// Services run in session 0 as children of services.exe, so both must hold. A failed query counts
// as "no".
bool StartedByServiceManager() {
  DWORD session = 1;
  if (!ProcessIdToSessionId(GetCurrentProcessId(), &session) || session != 0) return false;
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof(entry);
  const DWORD self = GetCurrentProcessId();
  DWORD parent = 0;
  // Two passes over one snapshot: the first finds this process's parent id, the second the
  // parent's name, since the parent may be listed before the child.
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  bool from_services = false;
  if (parent != 0) {
    entry.dwSize = sizeof(entry);
    for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
      if (entry.th32ProcessID == parent) {
        from_services = _wcsicmp(entry.szExeFile, L"services.exe") == 0;
        break;
      }
    }
  }
  CloseHandle(snapshot);
  return from_services;
}

// Blocks until the service has stopped, so handler must stay alive for the whole call. A second
// call made meanwhile fails and leaves the first one's handler in place.
errs::Status RunDispatcher(std::string_view name, Handler& handler) {
  Dispatch& dispatch = CurrentDispatch();
  {
    std::lock_guard lock(dispatch.mu);
    if (dispatch.handler != nullptr) return errs::Fail(errs::New("the dispatcher already runs"));
    dispatch.handler = &handler;
    dispatch.name = winargs::Widen(name);
  }
  // The table wants a mutable name that lives as long as the dispatcher runs, hence this local
  // copy. The null row ends the table.
  std::wstring table_name = winargs::Widen(name);
  SERVICE_TABLE_ENTRYW table[] = {{table_name.data(), ServiceMain}, {nullptr, nullptr}};
  const BOOL ok = StartServiceCtrlDispatcherW(table);
  errs::Error err;
  // Read before the lock is taken again, since later calls could overwrite the last error. The
  // handler is then cleared on success and failure alike, so another run can start.
  if (!ok) err = LastError("start service dispatcher");
  {
    std::lock_guard lock(dispatch.mu);
    dispatch.handler = nullptr;
  }
  if (err) return errs::Fail(err);
  return {};
}

}  // namespace service
