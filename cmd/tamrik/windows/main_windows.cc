// The process entry on Windows, where the program is a windowed executable:
// the console first, then the stop signal from console control events for
// the client commands and the plain run, then mode selection. Built only
// for Windows (main.cc is the entry elsewhere).
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cmd/tamrik/app.h"
#include "cmd/tamrik/windows/console.h"
#include "internal/service/service.h"

int main() {
  std::vector<std::string> args = tamrik::CommandLineArguments();
  tamrik::EnableUTF8Console(args);

  auto [stop, cancel] = ctx::WithCancel(ctx::Context::Background());
  // The service commands run without a stop signal, and under the service
  // control manager the service's own stop request ends the run.
  std::optional<tamrik::ConsoleStopSignal> console_stop;
  const bool service_command = !args.empty() && args[0] == "service";
  if (!service_command && !service::StartedByServiceManager()) console_stop.emplace(cancel);

  env::OsEnv env;
  const int code = tamrik::Main(std::move(args), env, stop);
  console_stop.reset();
  return code;
}
