// Start-up modes exist only on Windows. Elsewhere the platform answers
// "nothing installed" and refuses every change.
#if !defined(_WIN32)

#include <filesystem>
#include <system_error>

#include "internal/startup/platform.h"
#include "internal/startup/startup.h"

namespace startup {

namespace detail_startup {

// Queries give a neutral answer and changes give ErrUnsupported, so Inspect can still fill a
// Status here, while the switching operations of startup.h stop at their own Supported check
// before they reach the methods that refuse.
class UnsupportedPlatform final : public Platform {
 public:
  bool Supported() const override { return false; }
  std::string Name() const override { return "linux"; }

  errs::Result<std::string> Executable() override {
    std::error_code ec;
    // The error_code overload turns an unreadable link into an Error instead of an exception;
    // Inspect then leaves executable_path empty.
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return errs::Fail(errs::New("read /proc/self/exe: " + ec.message()));
    return path.string();
  }

  errs::Result<std::string> Absolute(const std::string& path) override {
    std::error_code ec;
    // The path need not exist. lexically_normal works on the text alone and follows no symlink:
    // "/opt/app/../q" becomes "/opt/q".
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return errs::Fail(errs::New(ec.message()));
    return absolute.lexically_normal().string();
  }

  // The default value means not installed, not enabled and no error, so Inspect moves on to the
  // Run value, finds nullopt and reports "disabled".
  ServiceQuery QueryService(std::string_view) override { return ServiceQuery{}; }
  std::optional<std::string> ReadRunValue(std::string_view) override { return std::nullopt; }

  std::optional<RunKeyFailure> WriteRunValue(std::string_view, std::string_view) override {
    return RunKeyFailure{RunKeyFailure::Step::kOpenKey, false, ErrUnsupported()};
  }
  std::optional<RunKeyFailure> DeleteRunValue(std::string_view) override {
    // not_found must stay false: DisableUserAutostart counts true as success.
    return RunKeyFailure{RunKeyFailure::Step::kOpenKey, false, ErrUnsupported()};
  }

  bool IsElevated() override { return false; }

  errs::Result<CommandOutput> RunHidden(const ctx::Context&, const std::string&,
                                        const std::vector<std::string>&) override {
    return errs::Fail(ErrUnsupported());
  }

  errs::Result<std::unique_ptr<ElevatedProcess>> RunAsAdministrator(const std::string&,
                                                                    const std::string&,
                                                                    const std::string&) override {
    return errs::Fail(ErrUnsupported());
  }
};

}  // namespace detail_startup

std::unique_ptr<Platform> NewSystemPlatform() {
  return std::make_unique<detail_startup::UnsupportedPlatform>();
}

}  // namespace startup

#endif  // !defined(_WIN32)
