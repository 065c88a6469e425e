// The Windows window shell. The WebView2 view needs the WebView2 SDK, which
// this build does not have: the shell keeps the single-instance lock (a
// named mutex per session) and reports the missing window. Built only for
// Windows.
// First: brings <windows.h> in with the lean settings the others expect.
#include "internal/winargs/windows/wide.h"

#include <memory>
#include <string>

#include "internal/desktop/desktop.h"

namespace desktop {

namespace {

class MutexHandle {
 public:
  explicit MutexHandle(HANDLE h) : h_(h) {}
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;
  ~MutexHandle() {
    if (h_ != nullptr) CloseHandle(h_);
  }
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

class WindowsShell final : public Shell {
 public:
  errs::Status Run(const WindowOptions& options) override {
    const std::wstring name = winargs::Widen("Local\\" + options.single_instance_id);
    MutexHandle lock(CreateMutexW(nullptr, TRUE, name.c_str()));
    if (lock.get() == nullptr) {
      return errs::Fail(errs::Newf("single-instance lock: {}",
                                   winargs::SystemMessage(GetLastError())));
    }
    // Another instance holds the lock: it keeps the window.
    if (GetLastError() == ERROR_ALREADY_EXISTS) return {};
    errs::Status result = errs::Fail(errs::New(
        "the desktop window needs the WebView2 SDK, which this build does not include; start "
        "with --headless"));
    ReleaseMutex(lock.get());
    return result;
  }
};

}  // namespace

std::unique_ptr<Shell> NewSystemShell() { return std::make_unique<WindowsShell>(); }

}  // namespace desktop
