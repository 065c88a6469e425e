#include "internal/winargs/winargs.h"

#include <cstddef>

namespace winargs {

std::string Quote(std::string_view arg) {
  if (arg.empty()) return "\"\"";
  const bool needs_escape = arg.find_first_of("\"\\") != std::string_view::npos;
  const bool has_blank = arg.find_first_of(" \t") != std::string_view::npos;
  if (!needs_escape && !has_blank) return std::string(arg);
  if (!needs_escape) {
    std::string quoted;
    quoted.reserve(arg.size() + 2);
    quoted.push_back('"');
    quoted.append(arg);
    quoted.push_back('"');
    return quoted;
  }

  std::string out;
  out.reserve(arg.size() + 8);
  if (has_blank) out.push_back('"');
  size_t slashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++slashes;
    } else {
      if (c == '"') {
        // The backslashes before a quote are doubled and the quote itself
        // gets one more.
        out.append(slashes + 1, '\\');
      }
      slashes = 0;
    }
    out.push_back(c);
  }
  if (has_blank) {
    // The closing quote must not be escaped by trailing backslashes.
    out.append(slashes, '\\');
    out.push_back('"');
  }
  return out;
}

std::string Join(const std::vector<std::string>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += Quote(args[i]);
  }
  return out;
}

std::vector<std::string> Split(std::string_view line) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (true) {
    while (i < n && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= n) break;
    std::string arg;
    bool quoted = false;
    while (i < n) {
      char c = line[i];
      if (!quoted && (c == ' ' || c == '\t')) break;
      if (c == '\\') {
        size_t slashes = 0;
        while (i < n && line[i] == '\\') {
          ++slashes;
          ++i;
        }
        if (i < n && line[i] == '"') {
          arg.append(slashes / 2, '\\');
          if (slashes % 2 == 1) {
            arg.push_back('"');
            ++i;
          }
          // An even count leaves the quote to toggle quoting below.
        } else {
          arg.append(slashes, '\\');
        }
        continue;
      }
      if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg.push_back('"');
          i += 2;
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      arg.push_back(c);
      ++i;
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace winargs
