// The desktop client of the plain run: the controller over this program's
// backend, the system's window shell and tray.
#pragma once

#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"

namespace tamrik {

// Runs the window until it closes (or the context ends); the failure of
// the first in-process backend, or of the window shell, is returned.
errs::Status RunDesktop(const ctx::Context& c, const env::Env& env, logging::Logger logger,
                        logging::Logger access_logger, const config::Config& cfg);

}  // namespace tamrik
