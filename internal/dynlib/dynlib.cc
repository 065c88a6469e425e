/*
 * Locates the running executable through /proc and opens shared modules beside it, returning the
 * address of one symbol. Failures come back as errors that name the step or the path.
 */
#include "internal/dynlib/dynlib.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <string>

namespace dynlib {

errs::Result<std::string> ProgramFolder() {
  std::string path(PATH_MAX, '\0');
  const ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
  // readlink neither terminates the text nor reports truncation, so a result that fills the buffer
  // counts as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= path.size()) {
    return errs::Fail(errs::New("find the program's folder: /proc/self/exe cannot be read"));
  }
  path.resize(static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) {
    return errs::Fail(errs::Newf("find the program's folder: {} has none", path));
  }
  // "/opt/app/tool" gives "/opt/app", while "/tool" keeps its slash and gives "/".
  path.resize(slash == 0 ? 1 : slash);
  return path;
}

errs::Result<void*> Symbol(std::string_view folder, std::string_view file_name,
                           const char* symbol) {
  // Refusing slashes keeps the lookup inside the folder, since "../x.so" could lead out of it.
  if (file_name.empty() || file_name.find('/') != std::string_view::npos) {
    return errs::Fail(errs::Newf("open module {:?}: not a file name", file_name));
  }
  std::string path(folder);
  if (path.empty() || path.back() != '/') path += '/';
  path.append(file_name);
  // The handle is never closed: objects the module made may still be in use
  // when their maker is gone. Opening an open module only counts it again.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    return errs::Fail(errs::Newf("open module {}: {}", path, why != nullptr ? why : "unknown error"));
  }
  // Clears any older error, so that the dlerror call below can only describe this dlsym.
  dlerror();
  void* address = dlsym(handle, symbol);
  if (address == nullptr) {
    const char* why = dlerror();
    return errs::Fail(errs::Newf("open module {}: symbol {}: {}", path, symbol,
                                 why != nullptr ? why : "not found"));
  }
  return address;
}

errs::Result<void*> ProgramSymbol(std::string_view file_name, const char* symbol) {
  auto folder = ProgramFolder();
  if (!folder) return errs::Fail(folder.error());
  return Symbol(*folder, file_name, symbol);
}

}  // namespace dynlib
