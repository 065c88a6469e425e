// Systems without a notification area this build knows: no icon.
#if !defined(_WIN32) && !defined(QUOREL_TRAY_AYATANA)

#include "internal/tray/host.h"

namespace tray::detail {

std::unique_ptr<Host> StartHost(Instance& /*instance*/) { return nullptr; }

}  // namespace tray::detail

#endif
