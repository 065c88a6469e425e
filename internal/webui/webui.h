// The console file handler: one HTTP handler per listener that passes API
// and health paths to the API untouched and answers every other path from
// the console's files, which are compiled into the program.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/httpserver/httpserver.h"

namespace webui {

// One file of a read-only file tree: its slash-separated name and bytes.
struct File {
  std::string_view name;
  std::string_view data;
};

// The console's production build as compiled into the program (names
// relative to the build's root, such as "index.html" or "assets/x.js").
const std::vector<File>& EmbeddedFiles();

// A read-only, in-memory file tree. Directories are implied by the names of
// the files below them.
class FileTree {
 public:
  // Fails when the tree has no "index.html" (a malformed build).
  static errs::Result<FileTree> New(const std::vector<File>& files);

  // The bytes of a file; nothing for a missing name or a directory.
  const std::string_view* Find(std::string_view name) const;
  size_t size() const { return files_.size(); }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

// Whether name is a valid file-tree path: not empty, no leading or trailing
// "/", no empty element and no element "." or "..".
bool ValidPath(std::string_view name);

// The security headers of every console answer.
void SetSecurityHeaders(httpserver::Response& response);

class Handler {
 public:
  Handler(httpserver::Handler api, FileTree frontend)
      : api_(std::move(api)), frontend_(std::move(frontend)) {}

  httpserver::Response ServeHTTP(httpserver::Request& request) const;

 private:
  httpserver::Handler api_;
  FileTree frontend_;
};

// Builds the handler over the API's outermost handler and the embedded
// console files, as a plain server handler.
errs::Result<httpserver::Handler> New(httpserver::Handler api);
// The same over another file tree (tests).
httpserver::Handler NewWithFiles(httpserver::Handler api, FileTree frontend);

}  // namespace webui
