// The Win32 platform behind the start-up modes: service control manager,
// the current user's Run key, token elevation, hidden child processes and
// the "runas" shell verb. Built only for Windows.
// First: brings <windows.h> in with the lean settings the others expect.
#include "internal/winargs/windows/wide.h"

#include <shellapi.h>
#include <winsvc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/startup/platform.h"
#include "internal/winargs/winargs.h"

namespace startup {

namespace detail_startup_windows {

// The parameter record the shell is asked with is 112 bytes on 64-bit
// Windows; a different size would be refused.
static_assert(sizeof(void*) != 8 || sizeof(SHELLEXECUTEINFOW) == 112);

// Owns one kernel handle and closes it once. CreateFileW reports failure as INVALID_HANDLE_VALUE
// while CreateJobObjectW reports it as null, so the constructor folds the first into null and one
// bool test covers both. Copying is deleted because two owners would close the same handle twice.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  // Clearing the field after closing lets an owner close early, as RunHidden does with the pipe's
  // write end, without the destructor closing it again.
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// Separate from Handle because service control handles must be closed with CloseServiceHandle, not
// CloseHandle.
class ServiceHandle {
 public:
  explicit ServiceHandle(SC_HANDLE h) : h_(h) {}
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (h_ != nullptr) CloseServiceHandle(h_);
  }
  SC_HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }

 private:
  SC_HANDLE h_;
};

class RegistryKey {
 public:
  RegistryKey() = default;
  RegistryKey(const RegistryKey&) = delete;
  RegistryKey& operator=(const RegistryKey&) = delete;
  ~RegistryKey() {
    if (key_ != nullptr) RegCloseKey(key_);
  }
  HKEY get() const { return key_; }
  // Gives the registry calls a slot to fill. A key already held is not closed first, so use this
  // once per object.
  HKEY* out() { return &key_; }

 private:
  HKEY key_ = nullptr;
};

errs::Error SystemErrorOf(DWORD code) { return NewSystemError(code, winargs::SystemMessage(code)); }
// Call this directly after the failing API call, since a later call, including one made by a
// destructor, may replace the thread's last error.
errs::Error LastSystemError() { return SystemErrorOf(GetLastError()); }

// Either code can mean a missing key or value. The Run key methods pass the answer on in
// RunKeyFailure, so a caller can tell "not there" from other failures.
bool IsNotFound(LSTATUS status) {
  return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

// Waits for handle to be signalled, the context to be cancelled (through an
// event the cancellation sets) or its deadline (through the wait timeout).
errs::Status WaitForHandle(const ctx::Context& context, HANDLE handle) {
  if (auto err = context.Err()) return errs::Fail(err);
  // Manual-reset and initially unset: once cancellation sets the event it stays set, so a
  // cancellation that comes before the wait begins is still seen.
  HANDLE raw_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (raw_event == nullptr) return errs::Fail(errs::Wrap(LastSystemError(), "create event"));
  // Shared with the callback, which may still run after Unregister.
  std::shared_ptr<void> event(raw_event, [](HANDLE h) { CloseHandle(h); });
  // The lambda holds its own reference to the event, so the handle stays open until the last copy
  // of the callback is gone.
  const uint64_t registration = context.OnCancel([event] { SetEvent(event.get()); });

  errs::Status result;
  while (true) {
    DWORD timeout = INFINITE;
    if (auto remaining = context.Remaining()) {
      // Rounds up, so 0.4 ms left becomes a 1 ms wait; rounding down would give 0 and spin until
      // the deadline. Time already used up gives 0, a plain poll. The cap keeps a very distant
      // deadline from turning into INFINITE or wrapping round; when a capped wait ends early, the
      // loop simply goes on.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*remaining).count();
      timeout = ms <= 0 ? 0 : static_cast<DWORD>(std::min<int64_t>(ms, INFINITE - 1));
    }
    HANDLE handles[2] = {handle, event.get()};
    // When both handles are signalled the lower index is reported, so a process that has ended
    // counts as success even if the context was cancelled at the same moment.
    const DWORD woke = WaitForMultipleObjects(2, handles, FALSE, timeout);
    if (woke == WAIT_OBJECT_0) break;
    if (woke == WAIT_OBJECT_0 + 1 || woke == WAIT_TIMEOUT) {
      if (auto err = context.Err()) {
        result = errs::Fail(err);
        break;
      }
      continue;  // woke a little before the deadline
    }
    result = errs::Fail(LastSystemError());
    break;
  }
  context.Unregister(registration);
  return result;
}

class WindowsElevatedProcess final : public ElevatedProcess {
 public:
  // Takes ownership of the process handle, which stays open for Wait and ExitCode until this
  // object is destroyed.
  explicit WindowsElevatedProcess(HANDLE process) : process_(process) {}

  errs::Status Wait(const ctx::Context& context) override {
    return WaitForHandle(context, process_.get());
  }

  // Does not wait. While the process is still running Windows reports the placeholder code 259
  // (STILL_ACTIVE), so call Wait first and see it succeed.
  errs::Result<uint32_t> ExitCode() override {
    DWORD code = 0;
    if (!GetExitCodeProcess(process_.get(), &code)) return errs::Fail(LastSystemError());
    return static_cast<uint32_t>(code);
  }

 private:
  Handle process_;
};

// Deletes an initialised attribute list on the way out.
class AttributeList {
 public:
  AttributeList() = default;
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  ~AttributeList() {
    if (initialised_) DeleteProcThreadAttributeList(get());
  }
  bool Init(DWORD count) {
    SIZE_T size = 0;
    // This first call is expected to fail: with no buffer it only reports the bytes needed for
    // count attributes. The second call builds the list inside storage_, which must not be resized
    // afterwards.
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    storage_.assign(size, 0);
    initialised_ = InitializeProcThreadAttributeList(get(), count, 0, &size) != FALSE;
    return initialised_;
  }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
  }

 private:
  std::vector<unsigned char> storage_;
  // Set only when the second call in Init succeeds, so the destructor never hands raw or missing
  // bytes to the delete function.
  bool initialised_ = false;
};

// Has no fields: each method opens the handles it needs and releases them on return, apart from
// the process handle that RunAsAdministrator passes to its result.
class WindowsPlatform final : public Platform {
 public:
  bool Supported() const override { return true; }
  std::string Name() const override { return "windows"; }

  errs::Result<std::string> Executable() override {
    std::wstring buffer(MAX_PATH, L'\0');
    while (true) {
      const DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
      if (n == 0) return errs::Fail(LastSystemError());
      // A path that was cut off returns the full buffer size, so only a smaller n proves that it
      // fitted. The buffer doubles from 260 through 520 and so on to 33280 characters, and a path
      // too long even for that ends in an error.
      if (n < buffer.size()) {
        buffer.resize(n);
        return winargs::Narrow(buffer);
      }
      if (buffer.size() >= 32768) return errs::Fail(SystemErrorOf(ERROR_INSUFFICIENT_BUFFER));
      buffer.resize(buffer.size() * 2);
    }
  }

  errs::Result<std::string> Absolute(const std::string& path) override {
    const std::wstring wide = winargs::Widen(path);
    // The sizing call counts the terminator and the second call does not: "C:\a" gives 5, then 4.
    // Hence n must be below needed. The path need not exist.
    DWORD needed = GetFullPathNameW(wide.c_str(), 0, nullptr, nullptr);
    if (needed == 0) return errs::Fail(LastSystemError());
    std::wstring out(needed, L'\0');
    const DWORD n = GetFullPathNameW(wide.c_str(), needed, out.data(), nullptr);
    if (n == 0 || n >= needed) return errs::Fail(LastSystemError());
    out.resize(n);
    return winargs::Narrow(out);
  }

  ServiceQuery QueryService(std::string_view name) override {
    ServiceQuery query;
    ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!manager) {
      query.error = errs::Wrap(LastSystemError(), "connect to service manager");
      return query;
    }
    const std::wstring wide_name = winargs::Widen(name);
    ServiceHandle service(
        OpenServiceW(manager.get(), wide_name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
    if (!service) {
      // Saved before anything else runs, as the code is used twice. A service that does not exist
      // is not an error: the query goes back with its default values.
      const DWORD code = GetLastError();
      if (code != ERROR_SERVICE_DOES_NOT_EXIST) {
        query.error = errs::Wrap(SystemErrorOf(code), "open service " + std::string(name));
      }
      return query;
    }

    SERVICE_STATUS status{};
    if (!QueryServiceStatus(service.get(), &status)) {
      // The service exists but its status can't be read, so it is reported as stopped, with no
      // error set.
      query.state = std::string(kServiceStopped);
      return query;
    }

    // Assumed until the configuration proves otherwise; if that can't be read, the service still
    // counts as enabled. Only SERVICE_DISABLED clears it, so a manually started service is enabled
    // too.
    query.start_enabled = true;
    DWORD needed = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &needed);
    if (needed >= 1 && needed <= 65536) {
      // operator new storage is aligned for the record.
      std::vector<unsigned char> buffer(needed);
      auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data());
      if (QueryServiceConfigW(service.get(), config, needed, &needed)) {
        query.start_enabled = config->dwStartType != SERVICE_DISABLED;
      }
    }
    // A service still starting counts as running; the remaining states, such as paused or
    // stopping, are reported as stopped.
    const bool running =
        status.dwCurrentState == SERVICE_RUNNING || status.dwCurrentState == SERVICE_START_PENDING;
    query.state = std::string(running ? kServiceRunning : kServiceStopped);
    return query;
  }

  // A missing key, a missing value, a value that isn't text and a failed read all give nullopt, so
  // the caller can't tell them apart.
  std::optional<std::string> ReadRunValue(std::string_view name) override {
    RegistryKey key;
    const std::wstring path = winargs::Widen(kRunKeyPath);
    if (RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_QUERY_VALUE, key.out()) !=
        ERROR_SUCCESS) {
      return std::nullopt;
    }
    const std::wstring wide_name = winargs::Widen(name);
    // Accepts both string types but returns the text as stored, leaving references such as %PATH%
    // unexpanded.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    // Another program may lengthen the value between the sizing call and the read, so the pair is
    // repeated, at most three times.
    for (int attempt = 0; attempt < 3; ++attempt) {
      DWORD size = 0;
      if (RegGetValueW(key.get(), nullptr, wide_name.c_str(), flags, nullptr, nullptr, &size) !=
          ERROR_SUCCESS) {
        return std::nullopt;
      }
      // One spare character beyond the reported size: "abc" is reported as 8 bytes with its
      // terminator, giving 4 + 1 = 5 characters, 10 bytes. The text is cut at its first null
      // later.
      std::wstring data(size / sizeof(wchar_t) + 1, L'\0');
      size = static_cast<DWORD>(data.size() * sizeof(wchar_t));
      const LSTATUS status =
          RegGetValueW(key.get(), nullptr, wide_name.c_str(), flags, nullptr, data.data(), &size);
      if (status == ERROR_MORE_DATA) continue;  // grew in between
      if (status != ERROR_SUCCESS) return std::nullopt;
      data.resize(wcsnlen(data.c_str(), data.size()));
      return winargs::Narrow(data);
    }
    return std::nullopt;
  }

  std::optional<RunKeyFailure> WriteRunValue(std::string_view name,
                                             std::string_view data) override {
    RegistryKey key;
    const std::wstring path = winargs::Widen(kRunKeyPath);
    // Opens the key or creates it when absent, so a profile without a Run key can still be
    // written. An empty return value means success here and in DeleteRunValue.
    LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr,
                                     REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr, key.out(),
                                     nullptr);
    if (status != ERROR_SUCCESS) {
      return RunKeyFailure{RunKeyFailure::Step::kOpenKey, IsNotFound(status),
                           SystemErrorOf(static_cast<DWORD>(status))};
    }
    const std::wstring wide_name = winargs::Widen(name);
    const std::wstring wide_data = winargs::Widen(data);
    // The size is in bytes and includes the terminator: "ab" is (2 + 1) * 2 = 6.
    status = RegSetValueExW(key.get(), wide_name.c_str(), 0, REG_SZ,
                            reinterpret_cast<const BYTE*>(wide_data.c_str()),
                            static_cast<DWORD>((wide_data.size() + 1) * sizeof(wchar_t)));
    if (status != ERROR_SUCCESS) {
      return RunKeyFailure{RunKeyFailure::Step::kChangeValue, IsNotFound(status),
                           SystemErrorOf(static_cast<DWORD>(status))};
    }
    return std::nullopt;
  }

  std::optional<RunKeyFailure> DeleteRunValue(std::string_view name) override {
    RegistryKey key;
    const std::wstring path = winargs::Widen(kRunKeyPath);
    // Opens without creating. A missing key is reported as kOpenKey and a missing value as
    // kChangeValue, both flagged as not found.
    LSTATUS status = RegOpenKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, KEY_SET_VALUE, key.out());
    if (status != ERROR_SUCCESS) {
      return RunKeyFailure{RunKeyFailure::Step::kOpenKey, IsNotFound(status),
                           SystemErrorOf(static_cast<DWORD>(status))};
    }
    const std::wstring wide_name = winargs::Widen(name);
    status = RegDeleteValueW(key.get(), wide_name.c_str());
    if (status != ERROR_SUCCESS) {
      return RunKeyFailure{RunKeyFailure::Step::kChangeValue, IsNotFound(status),
                           SystemErrorOf(static_cast<DWORD>(status))};
    }
    return std::nullopt;
  }

  bool IsElevated() override {
    HANDLE raw_token = nullptr;
    // A failed token query reads as not elevated. GetCurrentProcess returns a pseudo-handle that
    // needs no closing.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw_token)) return false;
    Handle token(raw_token);
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size)) {
      return false;
    }
    return elevation.TokenIsElevated != 0;
  }

  // Runs the command to its end with stdout and stderr merged into one pipe. A non-zero exit code
  // is still a successful result; errors mean that the command could not be started, waited for or
  // read.
  errs::Result<CommandOutput> RunHidden(const ctx::Context& context, const std::string& executable,
                                        const std::vector<std::string>& args) override {
    if (auto err = context.Err()) return errs::Fail(err);
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(executable);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::wstring application = winargs::Widen(executable);
    // Must be a writable buffer, because CreateProcessW may modify the command line in place. The
    // executable is repeated here as the first argument.
    std::wstring command_line = winargs::Widen(winargs::Join(argv));

    SECURITY_ATTRIBUTES inheritable{};
    inheritable.nLength = sizeof(inheritable);
    inheritable.bInheritHandle = TRUE;
    HANDLE read_raw = nullptr;
    HANDLE write_raw = nullptr;
    if (!CreatePipe(&read_raw, &write_raw, &inheritable, 0)) {
      return errs::Fail(errs::Wrap(LastSystemError(), "create output pipe"));
    }
    Handle read_end(read_raw);
    Handle write_end(write_raw);
    // CreatePipe made both ends inheritable, but the read end belongs to this process alone.
    SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    Handle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  &inheritable, OPEN_EXISTING, 0, nullptr));
    if (!null_input) return errs::Fail(errs::Wrap(LastSystemError(), "open NUL"));

    // The child inherits these two handles and nothing else.
    AttributeList attributes;
    if (!attributes.Init(1)) return errs::Fail(errs::Wrap(LastSystemError(), "attribute list"));
    // The attribute list keeps a pointer to this array, so it has to stay alive until
    // CreateProcessW has returned.
    HANDLE inherited[2] = {null_input.get(), write_end.get()};
    if (!UpdateProcThreadAttribute(attributes.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                   inherited, sizeof(inherited), nullptr, nullptr)) {
      return errs::Fail(errs::Wrap(LastSystemError(), "attribute list"));
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = null_input.get();
    startup.StartupInfo.hStdOutput = write_end.get();
    startup.StartupInfo.hStdError = write_end.get();
    startup.lpAttributeList = attributes.get();

    // The command and whatever it starts live in a job, so that ending the
    // job ends them all and the output pipe closes.
    Handle job(CreateJobObjectW(nullptr, nullptr));
    // The job is optional: without it the command still runs, but only the process itself can be
    // ended.
    if (job) {
      JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
      limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
      SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                              sizeof(limits));
    }

    PROCESS_INFORMATION info{};
    // Started suspended so that it joins the job before running any code; otherwise it could start
    // children outside the job.
    const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT |
                        EXTENDED_STARTUPINFO_PRESENT | CREATE_SUSPENDED;
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                        nullptr, nullptr, &startup.StartupInfo, &info)) {
      return errs::Fail(LastSystemError());
    }
    Handle process(info.hProcess);
    Handle thread(info.hThread);
    const bool in_job = job && AssignProcessToJobObject(job.get(), process.get());
    ResumeThread(thread.get());
    write_end.reset();  // the child holds the only write end now

    auto end_all = [&](UINT code) {
      if (in_job) {
        TerminateJobObject(job.get(), code);
      } else {
        TerminateProcess(process.get(), code);
      }
    };

    std::string output;
    std::thread reader;
    try {
      // Drains the pipe while the main thread waits. A command that filled the pipe with nobody
      // reading would block on its write and never exit. The read fails, ending the loop, once the
      // last write end is closed.
      reader = std::thread([&output, pipe = read_end.get()] {
        char buffer[4096];
        DWORD n = 0;
        while (ReadFile(pipe, buffer, sizeof(buffer), &n, nullptr) && n > 0) {
          output.append(buffer, n);
        }
      });
    } catch (const std::system_error& e) {
      end_all(1);
      return errs::Fail(errs::New(std::string("start output reader: ") + e.what()));
    }

    errs::Status waited = WaitForHandle(context, process.get());
    if (!waited) {
      end_all(1);
      // Termination is only requested above, so this waits until the process is really gone.
      WaitForSingleObject(process.get(), INFINITE);
    } else if (in_job) {
      // Leftovers of the finished command would keep the pipe open.
      TerminateJobObject(job.get(), 0);
    }
    // The join must come before output is used or goes out of scope, since the reader appends to
    // it by reference. After a cancellation the collected output is dropped.
    reader.join();
    if (!waited) return errs::Fail(waited.error());

    DWORD code = 0;
    if (!GetExitCodeProcess(process.get(), &code)) {
      return errs::Fail(errs::Wrap(LastSystemError(), "read exit code"));
    }
    return CommandOutput{static_cast<uint32_t>(code), std::move(output)};
  }

  errs::Result<std::unique_ptr<ElevatedProcess>> RunAsAdministrator(
      const std::string& executable, const std::string& parameters,
      const std::string& directory) override {
    const std::wstring file = winargs::Widen(executable);
    const std::wstring wide_parameters = winargs::Widen(parameters);
    const std::wstring wide_directory = winargs::Widen(directory);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof(info);
    // Asks the shell for the process handle, which the caller must then close;
    // WindowsElevatedProcess takes that over. The strings above must outlive the call, as info
    // only points into them.
    info.fMask = SEE_MASK_NOCLOSEPROCESS;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = wide_parameters.c_str();
    info.lpDirectory = wide_directory.empty() ? nullptr : wide_directory.c_str();
    info.nShow = SW_HIDE;
    // Blocks while the consent prompt is shown.
    if (!ShellExecuteExW(&info)) return errs::Fail(LastSystemError());
    // The shell can succeed without handing back a process. The result is then a success holding a
    // null pointer, which callers must check before waiting.
    if (info.hProcess == nullptr) return std::unique_ptr<ElevatedProcess>();
    return std::unique_ptr<ElevatedProcess>(std::make_unique<WindowsElevatedProcess>(info.hProcess));
  }
};

}  // namespace detail_startup_windows

std::unique_ptr<Platform> NewSystemPlatform() {
  return std::make_unique<detail_startup_windows::WindowsPlatform>();
}

}  // namespace startup
