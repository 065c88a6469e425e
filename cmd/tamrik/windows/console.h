// The Windows side of the process entry: the console of a windowed
// program and the stop signal from console control events. Not part of
// any non-Windows build.
#pragma once

#include <string>
#include <vector>

#include "internal/ctx/ctx.h"

namespace tamrik {

// When the arguments name a service or client command and the process has
// no usable standard output (a windowed program started from a terminal),
// attaches to the parent process's console and reopens standard output,
// then standard error, on it (each stays as it was when that fails). Then
// sets the console's output code page to UTF-8 in every case.
void EnableUTF8Console(const std::vector<std::string>& args);

// While it lives, the console control events (Ctrl+C, Ctrl+Break, closing
// the console, log-off, shutdown) call cancel. Closing, log-off and
// shutdown end the process once their handler returns, so the handler
// then waits for the program to end by itself. One at a time.
class ConsoleStopSignal {
 public:
  explicit ConsoleStopSignal(ctx::CancelFunc cancel);
  ConsoleStopSignal(const ConsoleStopSignal&) = delete;
  ConsoleStopSignal& operator=(const ConsoleStopSignal&) = delete;
  ~ConsoleStopSignal();

 private:
  ctx::CancelFunc cancel_;
};

// The program's arguments (without the program's name) from the process's
// UTF-16 command line, as UTF-8.
std::vector<std::string> CommandLineArguments();

}  // namespace tamrik
