// The Linux window shell lives in the module "quorel-window.so" beside the
// program, opened when the window is first shown; without it the shell's
// Run says why.
#include <memory>
#include <utility>

#include "internal/desktop/desktop.h"
#include "internal/dynlib/dynlib.h"

namespace desktop {

namespace {

class MissingShell final : public Shell {
 public:
  explicit MissingShell(errs::Error why) : why_(std::move(why)) {}
  errs::Result<bool> Lock(const ctx::Context&, std::string_view) override {
    return errs::Fail(Why());
  }
  errs::Status Run(const WindowOptions&) override { return errs::Fail(Why()); }

 private:
  errs::Error Why() const {
    return errs::Wrap(why_, "open the desktop window (start with --headless to serve without one)");
  }
  errs::Error why_;
};

}  // namespace

std::unique_ptr<Shell> NewSystemShell() {
  auto entry = dynlib::ProgramSymbol(kShellModuleFile, kShellModuleEntry);
  if (!entry) return std::make_unique<MissingShell>(entry.error());
  auto make = reinterpret_cast<ShellModuleEntry>(*entry);
  return std::unique_ptr<Shell>(make());
}

}  // namespace desktop
