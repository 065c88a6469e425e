// Systems without a window shell in this build.
#if !defined(_WIN32) && !defined(QUOREL_DESKTOP_WEBKIT)

#include "internal/desktop/desktop.h"

namespace desktop {

namespace {

// Lock and Run fail with the same error and keep no state, so a caller gets the text that names
// --headless whether it stops at a failed Lock or goes straight to Run.
class NoShell final : public Shell {
 public:
  errs::Result<bool> Lock(const ctx::Context&, std::string_view) override {
    return errs::Fail(Missing());
  }
  errs::Status Run(const WindowOptions&) override { return errs::Fail(Missing()); }

 private:
  static errs::Error Missing() {
    return errs::New("the desktop window is not available on this build; start with --headless");
  }
};

}  // namespace

std::unique_ptr<Shell> NewSystemShell() { return std::make_unique<NoShell>(); }

}  // namespace desktop

#endif
