// The Windows window shell. The WebView2 view needs the WebView2 SDK, which
// this build does not have: the shell takes the single-instance lock (a
// named mutex per session, held while the shell lives) and reports the
// missing window. Built only for Windows.
// First: brings <windows.h> in with the lean settings the others expect.
#include "internal/winargs/windows/wide.h"

#include <memory>
#include <string>

#include "internal/desktop/desktop.h"

namespace desktop {

namespace {

class WindowsShell final : public Shell {
 public:
  WindowsShell() = default;
  WindowsShell(const WindowsShell&) = delete;
  WindowsShell& operator=(const WindowsShell&) = delete;
  ~WindowsShell() override {
    if (lock_ != nullptr) {
      ReleaseMutex(lock_);
      CloseHandle(lock_);
    }
  }

  errs::Result<bool> Lock(const ctx::Context&, std::string_view single_instance_id) override {
    if (lock_ != nullptr) return true;
    const std::wstring name = winargs::Widen("Local\\" + std::string(single_instance_id));
    HANDLE h = CreateMutexW(nullptr, TRUE, name.c_str());
    if (h == nullptr) {
      return errs::Fail(errs::Newf("single-instance lock: {}",
                                   winargs::SystemMessage(GetLastError())));
    }
    // Another instance holds the lock: it keeps the window.
    if (GetLastError() == ERROR_ALREADY_EXISTS) {
      CloseHandle(h);
      return false;
    }
    lock_ = h;
    return true;
  }

  errs::Status Run(const WindowOptions& options) override {
    auto first = Lock(ctx::Context::Background(), options.single_instance_id);
    if (!first) return errs::Fail(first.error());
    if (!*first) return {};
    return errs::Fail(errs::New(
        "the desktop window needs the WebView2 SDK, which this build does not include; start "
        "with --headless"));
  }

 private:
  HANDLE lock_ = nullptr;
};

}  // namespace

std::unique_ptr<Shell> NewSystemShell() { return std::make_unique<WindowsShell>(); }

}  // namespace desktop
