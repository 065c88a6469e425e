// The console of the windowed program and the stop signal from console
// control events. Built only for Windows.
// First: brings <windows.h> in with the lean settings the others expect.
#include "internal/winargs/windows/wide.h"

#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <iostream>
#include <mutex>

#include "cmd/tamrik/app.h"
#include "cmd/tamrik/windows/console.h"

namespace tamrik {

namespace {

// Whether the process has a standard output it can write to. A windowed
// program started from a terminal has none.
bool StandardOutputUsable() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return false;
  SetLastError(NO_ERROR);
  return GetFileType(out) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

// Points the stream, its C library descriptor (which the loggers write to)
// and the process's standard handle at the console's output. The console's
// output is opened once first: reopening the stream on a name that cannot
// be opened would close it.
void ReopenOnConsole(FILE* stream, int descriptor, DWORD standard_handle) {
  HANDLE probe = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return;
  CloseHandle(probe);
  if (std::freopen("CONOUT$", "w", stream) == nullptr) return;
  const int opened = _fileno(stream);
  if (opened >= 0 && opened != descriptor) _dup2(opened, descriptor);
  const intptr_t handle = _get_osfhandle(descriptor);
  if (handle != -1) SetStdHandle(standard_handle, reinterpret_cast<HANDLE>(handle));
}

// The cancel function of the living ConsoleStopSignal. The control handler
// runs on a thread the system starts for each event, so it is reached
// through this one process-wide slot, guarded by its lock.
std::mutex stop_mu;
ctx::CancelFunc* stop_cancel = nullptr;

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      break;
    default:
      return FALSE;
  }
  {
    std::lock_guard lock(stop_mu);
    if (stop_cancel == nullptr) return FALSE;
    (*stop_cancel)();
  }
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) return TRUE;
  // The system ends the process as soon as this returns (or its grace
  // time runs out): the program's own shutdown ends it first.
  Sleep(INFINITE);
  return TRUE;
}

}  // namespace

void EnableUTF8Console(const std::vector<std::string>& args) {
  if (WantsConsole(args) && !StandardOutputUsable() && AttachConsole(ATTACH_PARENT_PROCESS)) {
    ReopenOnConsole(stdout, 1, STD_OUTPUT_HANDLE);
    ReopenOnConsole(stderr, 2, STD_ERROR_HANDLE);
    std::cout.clear();
    std::cerr.clear();
  }
  SetConsoleOutputCP(CP_UTF8);
}

ConsoleStopSignal::ConsoleStopSignal(ctx::CancelFunc cancel) : cancel_(std::move(cancel)) {
  {
    std::lock_guard lock(stop_mu);
    stop_cancel = &cancel_;
  }
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

ConsoleStopSignal::~ConsoleStopSignal() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  std::lock_guard lock(stop_mu);
  stop_cancel = nullptr;
}

std::vector<std::string> CommandLineArguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(winargs::Narrow(wide[i]));
  LocalFree(wide);
  return args;
}

}  // namespace tamrik
