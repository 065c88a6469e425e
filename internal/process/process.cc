/*
 * Covers the work around a child process that needs no child: capping captured output, turning an
 * exit into an error, and finding the executable. LookPath sends a name containing a separator
 * straight to FindCandidate, and joins a bare name to the absolute PATH entries in turn before the
 * same call. FindCandidate expands the path through Candidates and takes the first result that
 * IsExecutableFile accepts. The platforms differ in separators and extensions, while the search
 * loop is shared.
 */
#include "internal/process/process.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace process {

size_t LimitedBuffer::Write(std::string_view data) {
  total_ += data.size();
  // The comparison comes first because the subtraction is unsigned and would wrap. With a maximum
  // of 4 and "abc" held, writing "def" finds room for 1 byte, keeps "d" and still returns 3.
  const size_t room = buf_.size() < max_ ? max_ - buf_.size() : 0;
  buf_.append(data.substr(0, std::min(room, data.size())));
  return data.size();
}

std::string ExitError::Message() const {
  // The signal is tested before the exit code, since a signalled child carries exit code -1 and
  // would otherwise read "exit status -1".
  if (signal_ != 0) {
    switch (signal_) {
      case 9:
        return "signal: killed";
      case 15:
        return "signal: terminated";
      default:
        return fmt::format("signal: {}", signal_);
    }
  }
  return fmt::format("exit status {}", exit_code_);
}

errs::Error Completion::ExitErr() const {
  if (Success()) return errs::Error();
  // The node keeps both numbers, so a caller can get them back with errs::As instead of parsing
  // the text.
  return errs::Error(std::make_shared<ExitError>(exit_code, signal));
}

namespace detail_process {

#if defined(_WIN32)
constexpr char kListSeparator = ';';
bool IsSeparator(char c) { return c == '/' || c == '\\'; }
#else
constexpr char kListSeparator = ':';
bool IsSeparator(char c) { return c == '/'; }
#endif

bool HasSeparator(std::string_view path) {
  for (char c : path) {
    if (IsSeparator(c)) return true;
  }
#if defined(_WIN32)
  // "C:name" is relative to the drive's current directory.
  if (path.size() >= 2 && path[1] == ':') return true;
#endif
  return false;
}

#if defined(_WIN32)
std::vector<std::string> Extensions(const env::Env& environment) {
  std::string list = environment.Get("PATHEXT");
  if (list.empty()) list = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (const std::string& ext : text::Split(list, ";")) {
    // Lower case is needed because Candidates compares these with a lowered path. An entry "BAT"
    // becomes ".bat".
    std::string e = text::AsciiToLower(text::TrimSpace(ext));
    if (e.empty()) continue;
    if (e.front() != '.') e.insert(e.begin(), '.');
    out.push_back(std::move(e));
  }
  return out;
}

// The path itself when it ends in one of the extensions, else the path with
// each extension appended, in order.
std::vector<std::string> Candidates(const std::string& path, const env::Env& environment) {
  const std::vector<std::string> exts = Extensions(environment);
  const std::string lower = text::AsciiToLower(path);
  for (const std::string& e : exts) {
    if (text::HasSuffix(lower, e)) return {path};
  }
  std::vector<std::string> out;
  for (const std::string& e : exts) out.push_back(path + e);
  return out;
}
#else
std::vector<std::string> Candidates(const std::string& path, const env::Env&) { return {path}; }
#endif

errs::Result<std::string> FindCandidate(const std::string& path, const env::Env& environment) {
  for (const std::string& candidate : Candidates(path, environment)) {
    // Candidates are tested in order, so an earlier extension wins when several files exist.
    if (IsExecutableFile(candidate)) return candidate;
  }
  return errs::Fail(errs::New("executable file not found"));
}

}  // namespace detail_process

bool IsAbsolutePath(std::string_view path) {
#if defined(_WIN32)
  // "C:\x" passes, while "C:x" and "\x" do not, as both depend on a current directory or drive.
  if (path.size() >= 3 && path[1] == ':' && detail_process::IsSeparator(path[2])) {
    const char d = path[0];
    return (d >= 'A' && d <= 'Z') || (d >= 'a' && d <= 'z');
  }
  return path.size() >= 2 && detail_process::IsSeparator(path[0]) &&
         detail_process::IsSeparator(path[1]);
#else
  return !path.empty() && path.front() == '/';
#endif
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  // Both "/usr/bin" and "/usr/bin/" joined with "x" give "/usr/bin/x". An empty dir adds no
  // separator, so the result is the bare name.
  if (!out.empty() && !detail_process::IsSeparator(out.back())) {
#if defined(_WIN32)
    out.push_back('\\');
#else
    out.push_back('/');
#endif
  }
  out.append(name);
  return out;
}

bool IsRegularFile(const std::string& path) {
  std::error_code ec;
  // The u8string makes the path read as UTF-8 rather than in the Windows code page. The error_code
  // overload turns a failed lookup into false instead of an exception.
  const auto status =
      std::filesystem::status(std::filesystem::path(std::u8string(path.begin(), path.end())), ec);
  return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

bool IsExecutableFile(const std::string& path) {
#if defined(_WIN32)
  return IsRegularFile(path);
#else
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // The file type has to be checked as well, because X_OK on a directory means permission to
  // search it and would succeed.
  return !ec && std::filesystem::is_regular_file(status) && ::access(path.c_str(), X_OK) == 0;
#endif
}

errs::Result<std::string> LookPath(std::string_view file, const env::Env& environment) {
  const std::string name(file);
  auto not_found = [&](const errs::Error& cause) {
    return errs::Fail(errs::Wrap(cause, fmt::format("look up {}", text::Quote(name))));
  };
  if (name.empty()) return not_found(errs::New("executable file not found"));
  if (detail_process::HasSeparator(name)) {
    if (!IsAbsolutePath(name)) return not_found(errs::New("path is not absolute"));
    auto found = detail_process::FindCandidate(name, environment);
    if (!found) return not_found(found.error());
    return found;
  }
  const std::string path_list = environment.Get("PATH");
  size_t start = 0;
  // With "/a:/b" start goes 0, 3, 6 and the loop ends past size 5. An empty PATH gets one pass,
  // whose empty entry is skipped.
  while (start <= path_list.size()) {
    size_t end = path_list.find(detail_process::kListSeparator, start);
    if (end == std::string::npos) end = path_list.size();
    std::string dir = path_list.substr(start, end - start);
#if defined(_WIN32)
    // Quotes go before the absolute test, which a leading quote would fail.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"') {
      dir = dir.substr(1, dir.size() - 2);
    }
#endif
    start = end + 1;
    // Empty and relative entries would search the working directory.
    if (dir.empty() || !IsAbsolutePath(dir)) continue;
    auto found = detail_process::FindCandidate(JoinPath(dir, name), environment);
    // A miss in one directory is dropped and the search goes on, so a non-executable file of the
    // same name does not hide a later match.
    if (found) return found;
  }
  return not_found(errs::New("executable file not found in PATH"));
}

}  // namespace process
