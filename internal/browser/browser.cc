#include "internal/browser/browser.h"

#include <string>

#include "internal/text/text.h"

namespace browser {

namespace detail_browser {

// Splits "host:port", "[ipv6]:port" or ":port" the way net.SplitHostPort
// does, with its error texts.
errs::Status SplitHostPort(std::string_view hostport, std::string& host, std::string& port) {
  auto fail = [&](std::string_view why) {
    std::string message(why);
    if (!hostport.empty()) message = "address " + std::string(hostport) + ": " + message;
    return errs::Fail(errs::New(std::move(message)));
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";

  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail(kMissingPort);
  size_t no_open_before = 0;
  size_t no_close_before = 0;
  if (hostport[0] == '[') {
    const size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    if (end + 1 != colon) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = std::string(hostport.substr(1, end - 1));
    no_open_before = 1;
    no_close_before = end + 1;
  } else {
    host = std::string(hostport.substr(0, colon));
    if (host.find(':') != std::string::npos) return fail(kTooManyColons);
  }
  if (hostport.find('[', no_open_before) != std::string_view::npos) {
    return fail("unexpected '[' in address");
  }
  if (hostport.find(']', no_close_before) != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  port = std::string(hostport.substr(colon + 1));
  return {};
}

std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

// Whether url is an absolute http or https URL with a host and nothing a
// command line or a shell could read as more than one address.
bool IsWebURL(std::string_view url) {
  if (!text::ValidUTF8(url)) return false;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '"') return false;
  }
  const size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = text::AsciiToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!text::HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const size_t end = host.find(']');
    if (end == std::string_view::npos) return false;
    host = host.substr(0, end + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return !host.empty();
}

}  // namespace detail_browser

errs::Result<std::string> LocalURL(std::string_view listen) {
  std::string host;
  std::string port;
  auto split = detail_browser::SplitHostPort(text::TrimSpace(listen), host, port);
  if (!split) {
    return errs::Fail(errs::Wrap(split.error(), "split listen address " + text::Quote(listen)));
  }
  const std::string bare = text::ToLower(detail_browser::TrimBrackets(host));
  if (bare.empty() || bare == "*" || bare == "any" || bare == "0.0.0.0" || bare == "::") {
    host = "127.0.0.1";
  } else if (host.find(':') != std::string::npos && !text::HasPrefix(host, "[")) {
    host = "[" + host + "]";
  }
  return "http://" + host + ":" + port;
}

Command OpenCommand(std::string_view url) {
#if defined(_WIN32)
  return Command{"rundll32", {"url.dll,FileProtocolHandler", std::string(url)}};
#else
  return Command{"xdg-open", {std::string(url)}};
#endif
}

errs::Status Open(Launcher& launcher, std::string_view url) {
  if (text::TrimSpace(url).empty()) return errs::Fail(errs::New("browser URL must not be empty"));
  // A file: URL or a path would be opened by whatever program claims it.
  if (!detail_browser::IsWebURL(url)) {
    return errs::Fail(errs::New("browser URL must be an absolute http or https URL"));
  }
  Command command = OpenCommand(url);
  return launcher.Start(command.program, command.args);
}

errs::Status Open(std::string_view url) {
  auto launcher = NewSystemLauncher();
  return Open(*launcher, url);
}

}  // namespace browser
