// Starting a program detached on Windows. Built only for Windows.
// First: brings <windows.h> in with the lean settings the others expect.
#include "internal/winargs/windows/wide.h"

#include <memory>
#include <string>
#include <vector>

#include "internal/browser/browser.h"
#include "internal/errs/errs.h"
#include "internal/winargs/winargs.h"

namespace browser {

namespace detail_browser_windows {

errs::Error StartError(const std::string& program, const std::string& why) {
  return errs::New("exec: \"" + program + "\": " + why);
}

// Runs system programs (rundll32) from the system directory only, so that
// a same-named file in the working directory is never started.
class WindowsLauncher final : public Launcher {
 public:
  errs::Status Start(const std::string& program, const std::vector<std::string>& args) override {
    std::wstring directory(MAX_PATH, L'\0');
    const UINT n = GetSystemDirectoryW(directory.data(), static_cast<UINT>(directory.size()));
    if (n == 0 || n >= directory.size()) {
      return errs::Fail(StartError(program, winargs::SystemMessage(GetLastError())));
    }
    directory.resize(n);
    std::wstring application = directory + L"\\" + winargs::Widen(program);
    if (application.size() < 4 ||
        _wcsicmp(application.c_str() + application.size() - 4, L".exe") != 0) {
      application += L".exe";
    }
    if (GetFileAttributesW(application.c_str()) == INVALID_FILE_ATTRIBUTES) {
      return errs::Fail(StartError(program, "executable file not found in the system directory"));
    }

    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::wstring command_line = winargs::Widen(winargs::Join(argv));

    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(application.c_str(), command_line.data(), nullptr, nullptr, FALSE,
                        CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &startup, &info)) {
      return errs::Fail(StartError(program, winargs::SystemMessage(GetLastError())));
    }
    // Not waited for: the handles are only released.
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return {};
  }
};

}  // namespace detail_browser_windows

std::unique_ptr<Launcher> NewSystemLauncher() {
  return std::make_unique<detail_browser_windows::WindowsLauncher>();
}

}  // namespace browser
