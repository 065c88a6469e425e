// The local address of the web console and API, and showing an address in
// the user's default browser.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"

namespace browser {

// The URL a browser or client on this machine uses to reach the listen
// address ("host:port"): "http://host:port", where a wildcard host (empty,
// "*", "any", "0.0.0.0", "::") becomes 127.0.0.1 and an IPv6 host is put in
// brackets. Other hosts and the port stay as written.
errs::Result<std::string> LocalURL(std::string_view listen);

// Starts programs without waiting for them.
class Launcher {
 public:
  virtual ~Launcher() = default;
  // Starts program with args (each passed as one argument, no shell) and
  // returns once it runs; its exit is not waited for.
  virtual errs::Status Start(const std::string& program, const std::vector<std::string>& args) = 0;
};

// The launcher of this system: posix_spawnp on Linux (the program runs
// detached in its own session with standard streams on /dev/null),
// CreateProcess from the system directory on Windows.
std::unique_ptr<Launcher> NewSystemLauncher();

// The program and arguments that show url: "rundll32"
// "url.dll,FileProtocolHandler" url on Windows, "xdg-open" url elsewhere.
struct Command {
  std::string program;
  std::vector<std::string> args;
};
Command OpenCommand(std::string_view url);

// Shows url in the default browser. Only absolute http and https URLs
// without blanks, quotes or control characters are accepted; the URL is
// handed over as one argument.
errs::Status Open(Launcher& launcher, std::string_view url);
// Open through NewSystemLauncher.
errs::Status Open(std::string_view url);

}  // namespace browser
