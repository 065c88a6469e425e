// Parts of the program that only some modes need (the desktop window, the
// tray) are built as modules beside the program and opened when first
// used, so that a headless run never loads their libraries.
#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace dynlib {

// The folder of the running program's file.
errs::Result<std::string> ProgramFolder();

// The address of `symbol` in the module file `file_name` of `folder`. The
// module is opened once (opening it again returns the same module) and
// stays loaded for the life of the process, so what it made may outlive
// every caller.
errs::Result<void*> Symbol(std::string_view folder, std::string_view file_name,
                           const char* symbol);

// Symbol() in the running program's folder.
errs::Result<void*> ProgramSymbol(std::string_view file_name, const char* symbol);

}  // namespace dynlib
