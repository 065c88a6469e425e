// Run on Windows: CreateProcessW without a window, suspended, inside a job
// object that kills everything the child started when the job is
// terminated or closed; only the three standard handles are inherited;
// one reader thread per output pipe, both joined before Run returns.
#if defined(_WIN32)

#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/process/process.h"
#include "internal/text/text.h"
#include "internal/winargs/winargs.h"
#include "internal/winargs/windows/wide.h"

namespace process {

namespace detail_process_windows {

// Closes a handle once.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { Close(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  void Reset(HANDLE h) {
    Close();
    h_ = h;
  }
  void Close() {
    if (valid()) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// The event a cancellation sets. Shared with the cancel callback, which
// may run after Run has finished.
struct CancelEvent {
  Handle event;
};

errs::Error StartError(const std::string& path, DWORD code) {
  return errs::New(fmt::format("start {}: {}", text::Quote(path), winargs::SystemMessage(code)));
}

struct Reader {
  HANDLE pipe = nullptr;
  LimitedBuffer* buffer = nullptr;
};

DWORD WINAPI ReadLoop(LPVOID param) {
  Reader* reader = static_cast<Reader*>(param);
  char chunk[64 * 1024];
  while (true) {
    DWORD n = 0;
    if (!ReadFile(reader->pipe, chunk, sizeof chunk, &n, nullptr)) break;
    if (n == 0) break;
    reader->buffer->Write(std::string_view(chunk, n));
  }
  return 0;
}

DWORD WaitTimeout(const ctx::Context& context) {
  auto left = context.Remaining();
  if (!left) return INFINITE;
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*left).count();
  if (ms >= static_cast<long long>(INFINITE)) return INFINITE - 1;
  return static_cast<DWORD>(ms);
}

// Waits for object until it is signalled or the context ends; returns the
// context's error in the second case.
errs::Error WaitFor(const ctx::Context& context, HANDLE object, HANDLE cancel) {
  HANDLE handles[2] = {object, cancel};
  while (true) {
    if (errs::Error done = context.Err()) return done;
    const DWORD rc = WaitForMultipleObjects(2, handles, FALSE, WaitTimeout(context));
    if (rc == WAIT_OBJECT_0) return errs::Error();
    if (rc == WAIT_FAILED) return errs::New("wait failed: " + winargs::SystemMessage(GetLastError()));
  }
}

// The environment block: "NAME=value\0...\0\0" in UTF-16.
std::wstring EnvironmentBlock(const std::vector<std::string>& entries) {
  std::wstring block;
  for (const std::string& e : entries) {
    block += winargs::Widen(e);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

}  // namespace detail_process_windows

errs::Result<Completion> Run(const ctx::Context& context, const Command& command) {
  using namespace detail_process_windows;
  if (!IsAbsolutePath(command.path)) {
    return errs::Fail(errs::New(
        fmt::format("start {}: executable path must be absolute", text::Quote(command.path))));
  }
  if (errs::Error err = context.Err()) return errs::Fail(err);

  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;

  Handle out_read, out_write, err_read, err_write, null_in;
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &inherit, 0)) return errs::Fail(StartError(command.path, GetLastError()));
  out_read.Reset(r);
  out_write.Reset(w);
  if (!CreatePipe(&r, &w, &inherit, 0)) return errs::Fail(StartError(command.path, GetLastError()));
  err_read.Reset(r);
  err_write.Reset(w);
  SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);
  null_in.Reset(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                            OPEN_EXISTING, 0, nullptr));
  if (!null_in.valid()) return errs::Fail(StartError(command.path, GetLastError()));

  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return errs::Fail(StartError(command.path, GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

  // Only the three standard handles are inherited.
  HANDLE inherited[3] = {null_in.get(), out_write.get(), err_write.get()};
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) {
    return errs::Fail(StartError(command.path, GetLastError()));
  }
  std::unique_ptr<void, void (*)(void*)> attr_guard(
      attrs, [](void* p) { DeleteProcThreadAttributeList(static_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(p)); });
  if (!UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr)) {
    return errs::Fail(StartError(command.path, GetLastError()));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = null_in.get();
  startup.StartupInfo.hStdOutput = out_write.get();
  startup.StartupInfo.hStdError = err_write.get();
  startup.lpAttributeList = attrs;

  std::vector<std::string> argv;
  argv.push_back(command.path);
  argv.insert(argv.end(), command.args.begin(), command.args.end());
  std::wstring command_line = winargs::Widen(winargs::Join(argv));
  const std::wstring application = winargs::Widen(command.path);
  std::wstring environment_block;
  DWORD flags = CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_UNICODE_ENVIRONMENT;
  if (command.environment) environment_block = EnvironmentBlock(*command.environment);

  PROCESS_INFORMATION info{};
  if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                      command.environment ? environment_block.data() : nullptr, nullptr,
                      &startup.StartupInfo, &info)) {
    return errs::Fail(StartError(command.path, GetLastError()));
  }
  Handle process(info.hProcess);
  Handle thread(info.hThread);
  if (!AssignProcessToJobObject(job.get(), process.get())) {
    const DWORD code = GetLastError();
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    return errs::Fail(StartError(command.path, code));
  }
  ResumeThread(thread.get());
  thread.Close();
  out_write.Close();
  err_write.Close();
  null_in.Close();

  LimitedBuffer out(command.max_stdout_bytes);
  LimitedBuffer err(command.max_stderr_bytes);
  Reader out_reader{out_read.get(), &out};
  Reader err_reader{err_read.get(), &err};
  Handle out_thread(CreateThread(nullptr, 0, ReadLoop, &out_reader, 0, nullptr));
  Handle err_thread(CreateThread(nullptr, 0, ReadLoop, &err_reader, 0, nullptr));

  auto cancel = std::make_shared<CancelEvent>();
  cancel->event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  const uint64_t registration = context.OnCancel([cancel] {
    if (cancel->event.valid()) SetEvent(cancel->event.get());
  });

  errs::Error ended;
  if (!out_thread.valid() || !err_thread.valid()) {
    ended = StartError(command.path, GetLastError());
  }
  if (!ended) ended = WaitFor(context, process.get(), cancel->event.get());
  if (!ended) ended = WaitFor(context, out_thread.get(), cancel->event.get());
  if (!ended) ended = WaitFor(context, err_thread.get(), cancel->event.get());
  context.Unregister(registration);

  if (ended) {
    TerminateJobObject(job.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
  }
  // Readers still blocked (a pipe held open outside the job) are released
  // before they are joined.
  for (HANDLE t : {out_thread.get(), err_thread.get()}) {
    if (t == nullptr) continue;
    while (WaitForSingleObject(t, 50) == WAIT_TIMEOUT) CancelSynchronousIo(t);
  }
  if (ended) return errs::Fail(ended);

  DWORD exit_code = 0;
  GetExitCodeProcess(process.get(), &exit_code);
  Completion completion;
  completion.exit_code = static_cast<int>(exit_code);
  completion.stdout_total = out.total();
  completion.stderr_total = err.total();
  completion.stdout_data = out.Take();
  completion.stderr_data = err.Take();
  return completion;
}

}  // namespace process

#endif  // defined(_WIN32)
