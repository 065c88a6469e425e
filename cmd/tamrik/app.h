// Process entry, mode selection and the headless run.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tamrik/version.h"
#include "internal/config/config.h"
#include "internal/ctx/ctx.h"
#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"

namespace httpserver {
class Server;
}

namespace tamrik {

// Removes every "--workdir DIR" and "--workdir=DIR" (the last wins) and
// changes into that directory when it is not blank.
errs::Result<std::vector<std::string>> ApplyWorkingDirectory(std::vector<std::string> args);

// Whether the desktop client would start (false: headless serving).
bool ShouldRunDesktopGUI(const std::vector<std::string>& args, const env::Env* env,
                         const config::Config& cfg, bool runs_as_service);

// The bilingual start banner with the local address.
std::string StartupBanner(std::string_view local_url);

// Whether any argument, trimmed and lower-cased, is "--json" or "-j".
bool HasJSONFlag(const std::vector<std::string>& args);

// Whether the arguments name a command that prints to the terminal it was
// started from: a service command (first argument exactly "service") or a
// client command. A windowed program attaches to that terminal for them.
bool WantsConsole(const std::vector<std::string>& args);

// The plain run: configuration, loggers, then the headless backend until
// the context ends. runs_as_service marks a run under the service manager,
// which serves headless and never opens a browser.
errs::Status Run(const ctx::Context& c, std::vector<std::string> args, const env::Env& env,
                 bool runs_as_service = false);

namespace detail_app {
// Serves until the context ends, then shuts the server down within 10 s.
// When the server stops serving on its own first, the run ends with "serve
// HTTP: ..." (or success for the normal "server closed").
errs::Status Serve(const ctx::Context& c, httpserver::Server& server);
}  // namespace detail_app

// The whole program: mode selection and exit code.
int Main(std::vector<std::string> args, const env::Env& env, const ctx::Context& stop);

// A JSON log record on standard error at error level.
void LogFailure(std::string_view message, const errs::Error& err);

}  // namespace tamrik
