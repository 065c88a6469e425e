// Systems without a window shell in this build.
#if !defined(_WIN32) && !defined(QUOREL_DESKTOP_WEBKIT)

#include "internal/desktop/desktop.h"

namespace desktop {

namespace {

class NoShell final : public Shell {
 public:
  errs::Status Run(const WindowOptions&) override {
    return errs::Fail(errs::New(
        "the desktop window is not available on this build; start with --headless"));
  }
};

}  // namespace

std::unique_ptr<Shell> NewSystemShell() { return std::make_unique<NoShell>(); }

}  // namespace desktop

#endif
