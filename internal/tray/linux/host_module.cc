// The Linux tray host lives in the module "quorel-tray.so" beside the
// program, opened the first time a tray is shown.
#include <memory>

#include "internal/dynlib/dynlib.h"
#include "internal/tray/host.h"

namespace tray::detail {

std::unique_ptr<Host> StartHost(Instance& instance) {
  auto entry = dynlib::ProgramSymbol(kModuleFile, kModuleEntry);
  if (!entry) return nullptr;
  auto start = reinterpret_cast<ModuleEntry>(*entry);
  return std::unique_ptr<Host>(start(instance));
}

}  // namespace tray::detail
