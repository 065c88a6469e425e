/*
 * Builds the service's settings in four layers, each overriding the one before: built-in defaults,
 * the YAML file, environment variables, command-line options. Options are parsed first, because
 * one of them can name the file, but applied last. A setting that a layer does not mention keeps
 * its earlier value. If the file at the default path is missing, it is written from the defaults.
 * A value that does not parse stops the load in any layer, while update settings that parse but
 * make no sense just turn updates off. Validate then judges the merged result.
 */
#include "internal/config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "internal/text/text.h"

namespace config {
namespace detail_config {

constexpr std::string_view kConfigFileEnv = "TAMRIK_CONFIG_FILE";

// Lower-cases the first letter so the message reads on inside a longer sentence, unless the second
// letter is a capital too: "No such file" becomes "no such file", while a text starting with an
// acronym such as "RPC" stays.
std::string ErrnoText(int err) {
  std::string msg = std::error_code(err, std::generic_category()).message();
  if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z' && (msg.size() < 2 || msg[1] < 'A' || msg[1] > 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

errs::Error PathError(std::string_view op, std::string_view path, int err) {
  return errs::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

std::string TrimLower(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

// Boolean text as accepted for switches: 1, 0, t, f, true, false in lower,
// upper or capitalised case.
errs::Result<bool> ParseBool(std::string_view s) {
  // The match is exact, so surrounding blanks or mixed case such as "tRUE" fail. So do "yes" and
  // "on", which are accepted in the YAML file.
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "true", "TRUE", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "false", "FALSE", "False"};
  for (std::string_view t : kTrue) {
    if (s == t) return true;
  }
  for (std::string_view f : kFalse) {
    if (s == f) return false;
  }
  return errs::Fail(errs::New(fmt::format("invalid boolean {}", text::Quote(s))));
}

// A decimal integer with an optional sign.
errs::Result<int64_t> ParseInt(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return errs::Fail(errs::New(fmt::format("invalid integer {}", text::Quote(s))));
  // The magnitude is built unsigned and may reach 2^63, one more than INT64_MAX, because
  // -9223372036854775808 is valid. The sign is settled after the loop.
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') {
      return errs::Fail(errs::New(fmt::format("invalid integer {}", text::Quote(s))));
    }
    uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, so value never wraps. The limit is 9223372036854775808: with value
    // 922337203685477580 a next digit 8 still passes, since (limit - 8) / 10 is the same number,
    // but 9 gives 922337203685477579 and fails.
    if (value > (static_cast<uint64_t>(INT64_MAX) + 1 - digit) / 10) {
      return errs::Fail(errs::New(fmt::format("integer {} out of range", text::Quote(s))));
    }
    value = value * 10 + digit;
  }
  if (!negative && value > static_cast<uint64_t>(INT64_MAX)) {
    return errs::Fail(errs::New(fmt::format("integer {} out of range", text::Quote(s))));
  }
  if (negative) {
    // This magnitude does not fit in int64_t, so it cannot be converted and negated like the
    // others and is returned directly.
    if (value == static_cast<uint64_t>(INT64_MAX) + 1) return INT64_MIN;
    return -static_cast<int64_t>(value);
  }
  return static_cast<int64_t>(value);
}

// An address-range list: blank gives none, else every comma splits and the
// parts stay as written.
std::vector<std::string> SplitList(std::string_view s) {
  if (text::TrimSpace(s).empty()) return {};
  return text::Split(s, ",");
}

// Joins as plain text: nothing is cleaned, and an absolute b is not treated specially. An empty a
// gives b alone, which is how an empty base directory yields paths relative to the working
// directory: JoinPath("", "config.yaml") is "config.yaml".
std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  std::string out(a);
  if (out.back() != '/') out += '/';
  out += b;
  return out;
}

// Relative paths are taken against the host's working directory.
std::string Resolve(const Host& host, std::string_view path) {
  if (path.empty() || path[0] == '/' || host.working_dir.empty()) return std::string(path);
  return JoinPath(host.working_dir, path);
}

// Whether path names an existing file that is not a directory.
bool FileExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return !S_ISDIR(st.st_mode);
}

// "" means no directory part, as for "config.yaml", and "/" is kept for files directly under the
// root; MkdirAll and WriteDefaultFile test for both before they create anything.
std::string DirName(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Creates dir and its missing parents with the given mode.
errs::Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirName(dir);
  if (!parent.empty() && parent != dir && parent != "/" && parent != ".") {
    if (auto st_parent = MkdirAll(parent, mode); !st_parent) return st_parent;
  }
  // EEXIST counts as success because another process may create the directory between stat and
  // mkdir. It also covers a trailing slash: for "a/b/" the parent is "a/b", so the directory
  // already exists when its own turn comes.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return errs::Fail(PathError("mkdir", dir, errno));
  }
  return {};
}

// ---- command-line options ----

enum class OptionType { kText, kSwitch, kDuration, kInt };

struct OptionSpec {
  std::string_view name;
  OptionType type;
};

// Gives each accepted option the way its value is parsed. ParseOptions looks names up here, but
// SetOption and ApplyOptions name the settings again, so a new one needs an entry in all three
// places and a member in Options, or its value is accepted and dropped.
constexpr OptionSpec kOptions[] = {
    {"config", OptionType::kText},
    {"listen", OptionType::kText},
    {"open-browser", OptionType::kSwitch},
    {"headless", OptionType::kSwitch},
    {"minimized", OptionType::kSwitch},
    {"database", OptionType::kText},
    {"log-level", OptionType::kText},
    {"log-format", OptionType::kText},
    {"session-duration", OptionType::kDuration},
    {"cookie-secure", OptionType::kSwitch},
    {"trusted-proxy-cidrs", OptionType::kText},
    {"scheduler-interval", OptionType::kDuration},
    {"scheduler-concurrency", OptionType::kInt},
    {"safe-delete-grace-period", OptionType::kDuration},
};

// The options that were given, each with its last value.
struct Options {
  std::optional<std::string> config, listen, database, log_level, log_format, trusted_proxy_cidrs;
  std::optional<bool> open_browser, headless, minimized, cookie_secure;
  std::optional<timeutil::Duration> session_duration, scheduler_interval, safe_delete_grace_period;
  std::optional<int64_t> scheduler_concurrency;
};

errs::Status SetOption(Options& opts, std::string_view name, OptionType type,
                       const std::string& value) {
  auto bad = [&](const errs::Error& cause) {
    return errs::Fail(errs::New(fmt::format("invalid value {} for flag -{}: {}", text::Quote(value),
                                            name, cause.Message())));
  };
  switch (type) {
    case OptionType::kText:
      if (name == "config") opts.config = value;
      if (name == "listen") opts.listen = value;
      if (name == "database") opts.database = value;
      if (name == "log-level") opts.log_level = value;
      if (name == "log-format") opts.log_format = value;
      if (name == "trusted-proxy-cidrs") opts.trusted_proxy_cidrs = value;
      return {};
    case OptionType::kSwitch: {
      auto b = ParseBool(value);
      if (!b) return bad(b.error());
      if (name == "open-browser") opts.open_browser = *b;
      if (name == "headless") opts.headless = *b;
      if (name == "minimized") opts.minimized = *b;
      if (name == "cookie-secure") opts.cookie_secure = *b;
      return {};
    }
    case OptionType::kDuration: {
      auto d = timeutil::ParseDuration(value);
      if (!d) return bad(d.error());
      if (name == "session-duration") opts.session_duration = *d;
      if (name == "scheduler-interval") opts.scheduler_interval = *d;
      if (name == "safe-delete-grace-period") opts.safe_delete_grace_period = *d;
      return {};
    }
    case OptionType::kInt: {
      auto n = ParseInt(value);
      if (!n) return bad(n.error());
      // The name is not tested because scheduler-concurrency is the only integer option in
      // kOptions; a second one would need a test like those above.
      opts.scheduler_concurrency = *n;
      return {};
    }
  }
  return {};
}

// Parses options written with one or two dashes. Text, duration and integer
// options take "=value" or the next argument; switches stand alone or take
// "=value". Parsing stops at the first non-option or after "--".
errs::Result<Options> ParseOptions(const std::vector<std::string>& args) {
  Options opts;
  size_t i = 0;
  auto fail = [](const std::string& why) {
    return errs::Fail(errs::New("parse command line: " + why));
  };
  while (i < args.size()) {
    const std::string& arg = args[i];
    // A lone "-" is not an option and ends parsing like a plain word. What remains after the loop
    // is then refused, as positional arguments are not accepted.
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") {
      ++i;
      break;
    }
    ++i;
    std::string_view body(arg);
    body.remove_prefix(1);
    // One or two dashes mean the same; a third one, or a name starting with "=", fails as bad
    // syntax. body cannot be empty before this test because arg has at least two characters.
    if (body[0] == '-') body.remove_prefix(1);
    if (body.empty() || body[0] == '-' || body[0] == '=') return fail("bad flag syntax: " + arg);
    std::string_view name = body;
    std::optional<std::string> value;
    // Splits at the first "=", so the value may hold more of them, and "--listen=" gives an empty
    // value instead of taking the next argument.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& s : kOptions) {
      if (s.name == name) spec = &s;
    }
    if (spec == nullptr) return fail(fmt::format("flag provided but not defined: -{}", name));
    // A switch never consumes the next argument: in "--headless false" the switch becomes true and
    // "false" is left over as an unexpected argument, so it has to be written "--headless=false".
    // The other types take the next argument even if it begins with a dash.
    if (!value) {
      if (spec->type == OptionType::kSwitch) {
        value = "true";
      } else if (i < args.size()) {
        value = args[i++];
      } else {
        return fail(fmt::format("flag needs an argument: -{}", name));
      }
    }
    if (auto st = SetOption(opts, spec->name, spec->type, *value); !st) {
      return fail(st.error().Message());
    }
  }
  if (i < args.size()) {
    return errs::Fail(
        errs::New(fmt::format("unexpected command line argument {}", text::Quote(args[i]))));
  }
  return opts;
}

// ---- configuration file ----

// The keys of the file; an unset member was absent or null.
struct FileValues {
  std::optional<std::string> listen;
  std::optional<bool> open_browser;
  std::optional<std::string> database_path;
  std::optional<std::string> log_level, log_format;
  std::optional<bool> log_file_enabled;
  std::optional<std::string> log_file_path;
  std::optional<int64_t> log_file_max_size_mb, log_file_max_backups, log_file_max_age_days;
  std::optional<std::string> log_access_file;
  std::optional<std::string> session_duration;
  std::optional<bool> cookie_secure;
  std::optional<std::vector<std::string>> trusted_proxy_cidrs;
  std::optional<std::string> encryption_key_label;
  std::optional<std::string> scheduler_interval;
  std::optional<int64_t> scheduler_concurrency;
  std::optional<std::string> grace_period;
  std::optional<bool> updates_enabled;
  std::optional<std::string> updates_channel, updates_feed_url, updates_interval,
      updates_startup_delay;
};

// Decodes YAML nodes into typed values with messages that name the key.
class Decoder {
 public:
  // The member key of map, or an undefined node; a map that is not a
  // mapping fails.
  YAML::Node Member(const YAML::Node& map, std::string_view key) {
    // After the first error every lookup gives an undefined node, so the caller can go on without
    // checks. The map is scanned rather than indexed, and the first key with this text wins.
    if (err_ || !map.IsDefined() || map.IsNull()) return YAML::Node(YAML::NodeType::Undefined);
    for (const auto& member : map) {
      YAML::Node k = member.first;
      if (k.IsScalar() && k.Scalar() == key) return YAML::Node(member.second);
    }
    return YAML::Node(YAML::NodeType::Undefined);
  }

  // Checks that a section is a mapping (or absent / null).
  bool Section(const YAML::Node& node, std::string_view path) {
    // False means the caller must not look inside: either the section is absent or null, which is
    // fine, or an error is recorded. Err() tells the two apart.
    if (err_) return false;
    if (!node.IsDefined() || node.IsNull()) return false;
    if (!node.IsMap()) {
      Fail(node, path, "a mapping");
      return false;
    }
    return true;
  }

  // Takes the scalar's text as written, so an unquoted number is fine: "level: 5" gives "5". An
  // absent or null node, or an earlier error, leaves out untouched, as in the other readers below.
  void String(const YAML::Node& node, std::string_view path, std::optional<std::string>& out) {
    if (!Present(node)) return;
    if (!node.IsScalar()) return Fail(node, path, "a string");
    out = node.Scalar();
  }

  // Accepts YAML words such as yes and off but not 1 or 0, unlike ParseBool, which serves options
  // and environment variables.
  void Bool(const YAML::Node& node, std::string_view path, std::optional<bool>& out) {
    if (!Present(node)) return;
    if (!node.IsScalar()) return Fail(node, path, "a boolean");
    static constexpr std::string_view kTrue[] = {"true", "True", "TRUE", "y", "Y", "yes",
                                                 "Yes",  "YES",  "on",   "On", "ON"};
    static constexpr std::string_view kFalse[] = {"false", "False", "FALSE", "n", "N", "no",
                                                  "No",    "NO",    "off",   "Off", "OFF"};
    const std::string& s = node.Scalar();
    for (std::string_view t : kTrue) {
      if (s == t) {
        out = true;
        return;
      }
    }
    for (std::string_view f : kFalse) {
      if (s == f) {
        out = false;
        return;
      }
    }
    Fail(node, path, "a boolean");
  }

  // Shares ParseInt with the other layers, so hexadecimal or underscored integers are refused. A
  // number out of range gets the same message as text that is no number.
  void Int(const YAML::Node& node, std::string_view path, std::optional<int64_t>& out) {
    if (!Present(node)) return;
    if (!node.IsScalar()) return Fail(node, path, "an integer");
    auto n = ParseInt(node.Scalar());
    if (!n) return Fail(node, path, "an integer");
    out = *n;
  }

  // Builds the list aside and hands it over once every item fits. A null item becomes an empty
  // string. An empty list is still a value: it replaces the earlier list, unlike an absent key.
  void Strings(const YAML::Node& node, std::string_view path,
               std::optional<std::vector<std::string>>& out) {
    if (!Present(node)) return;
    if (!node.IsSequence()) return Fail(node, path, "a list of strings");
    std::vector<std::string> values;
    for (const YAML::Node& item : node) {
      if (item.IsNull()) {
        values.emplace_back();
      } else if (item.IsScalar()) {
        values.push_back(item.Scalar());
      } else {
        return Fail(item, path, "a string");
      }
    }
    out = std::move(values);
  }

  errs::Error Err() const { return err_; }

 private:
  bool Present(const YAML::Node& node) const {
    return !err_ && node.IsDefined() && !node.IsNull();
  }

  void Fail(const YAML::Node& node, std::string_view path, std::string_view want) {
    if (err_) return;
    std::string got = node.IsScalar()     ? text::Quote(node.Scalar())
                      : node.IsSequence() ? std::string("a list")
                      : node.IsMap()      ? std::string("a mapping")
                                          : std::string("a value");
    err_ = errs::New(fmt::format("line {}: cannot use {} as {} for {}", node.Mark().line + 1, got,
                                 want, path));
  }

  errs::Error err_;
};

// Parses the text, then pulls each known key through one Decoder, whose error is checked once at
// the end. Keys not asked for are passed over without an error. A new key needs a line here, a
// member in FileValues and a step in ApplyFile.
errs::Result<FileValues> DecodeFile(const std::string& content) {
  YAML::Node root;
  try {
    root = YAML::Load(content);
  } catch (const YAML::Exception& e) {
    return errs::Fail(errs::New(
        fmt::format("line {}: {}", e.mark.is_null() ? 0 : e.mark.line + 1, e.msg)));
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
  FileValues v;
  Decoder d;
  try {
    // An empty file, or one with only comments, loads as null: it is valid and changes nothing.
    if (!root.IsDefined() || root.IsNull()) return v;
    if (!d.Section(root, "the document")) return errs::Fail(d.Err());
    YAML::Node server = d.Member(root, "server");
    if (d.Section(server, "server")) {
      d.String(d.Member(server, "listen"), "server.listen", v.listen);
      d.Bool(d.Member(server, "open_browser"), "server.open_browser", v.open_browser);
    }
    YAML::Node database = d.Member(root, "database");
    if (d.Section(database, "database")) {
      d.String(d.Member(database, "path"), "database.path", v.database_path);
    }
    YAML::Node log = d.Member(root, "log");
    if (d.Section(log, "log")) {
      d.String(d.Member(log, "level"), "log.level", v.log_level);
      d.String(d.Member(log, "format"), "log.format", v.log_format);
      YAML::Node file = d.Member(log, "file");
      if (d.Section(file, "log.file")) {
        d.Bool(d.Member(file, "enabled"), "log.file.enabled", v.log_file_enabled);
        d.String(d.Member(file, "path"), "log.file.path", v.log_file_path);
        d.Int(d.Member(file, "max_size_mb"), "log.file.max_size_mb", v.log_file_max_size_mb);
        d.Int(d.Member(file, "max_backups"), "log.file.max_backups", v.log_file_max_backups);
        d.Int(d.Member(file, "max_age_days"), "log.file.max_age_days", v.log_file_max_age_days);
      }
      d.String(d.Member(log, "access_file"), "log.access_file", v.log_access_file);
    }
    YAML::Node security = d.Member(root, "security");
    if (d.Section(security, "security")) {
      d.String(d.Member(security, "session_duration"), "security.session_duration",
               v.session_duration);
      d.Bool(d.Member(security, "cookie_secure"), "security.cookie_secure", v.cookie_secure);
      d.Strings(d.Member(security, "trusted_proxy_cidrs"), "security.trusted_proxy_cidrs",
                v.trusted_proxy_cidrs);
      d.String(d.Member(security, "encryption_key_label"), "security.encryption_key_label",
               v.encryption_key_label);
    }
    YAML::Node scheduler = d.Member(root, "scheduler");
    if (d.Section(scheduler, "scheduler")) {
      d.String(d.Member(scheduler, "interval"), "scheduler.interval", v.scheduler_interval);
      d.Int(d.Member(scheduler, "concurrency"), "scheduler.concurrency", v.scheduler_concurrency);
    }
    YAML::Node safe_delete = d.Member(root, "safe_delete");
    if (d.Section(safe_delete, "safe_delete")) {
      d.String(d.Member(safe_delete, "grace_period"), "safe_delete.grace_period", v.grace_period);
    }
    YAML::Node updates = d.Member(root, "updates");
    if (d.Section(updates, "updates")) {
      d.Bool(d.Member(updates, "enabled"), "updates.enabled", v.updates_enabled);
      d.String(d.Member(updates, "channel"), "updates.channel", v.updates_channel);
      d.String(d.Member(updates, "feed_url"), "updates.feed_url", v.updates_feed_url);
      d.String(d.Member(updates, "interval"), "updates.interval", v.updates_interval);
      d.String(d.Member(updates, "startup_delay"), "updates.startup_delay",
               v.updates_startup_delay);
    }
  } catch (const std::exception& e) {
    return errs::Fail(errs::New(e.what()));
  }
  if (d.Err()) return errs::Fail(d.Err());
  return v;
}

// Reads the chosen file. nullopt: the file is missing and that is allowed.
errs::Result<std::optional<FileValues>> ReadFile(const std::string& path, bool explicit_choice,
                                                 const Host& host) {
  if (text::TrimSpace(path).empty()) {
    return errs::Fail(errs::New("configuration file path must not be empty"));
  }
  std::string full = Resolve(host, path);
  int fd = ::open(full.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only a missing file at the default path is allowed. A path the user named must exist, and
    // other failures, such as denied permission, stop the load in both cases.
    if (err == ENOENT && !explicit_choice) return std::optional<FileValues>();
    return errs::Fail(errs::Wrap(PathError("open", path, err), "read configuration file"));
  }
  std::string content;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may change errno, so the read error is saved first.
      int err = errno;
      ::close(fd);
      return errs::Fail(errs::Wrap(PathError("read", path, err), "read configuration file"));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  auto values = DecodeFile(content);
  if (!values) return errs::Fail(errs::Wrap(values.error(), "decode configuration file"));
  return std::optional<FileValues>(std::move(*values));
}

// Quotes for YAML, where a single quote is escaped by doubling it and a backslash is plain text:
// it's becomes 'it''s', and Windows paths need no escapes.
std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

errs::Status WriteDefaultFile(const std::string& path, const Config& defaults, const Host& host) {
  std::string full = Resolve(host, path);
  std::string dir = DirName(full);
  if (!dir.empty() && dir != "." && dir != "/") {
    if (auto st = MkdirAll(dir, 0750); !st) {
      return errs::Fail(errs::Wrap(st.error(), "create configuration directory"));
    }
  }
  // O_EXCL makes the creation atomic: a file that appeared since ReadFile looked is left alone and
  // counts as success. Mode 0600 gives access to the owner alone.
  int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return errs::Fail(
        errs::Wrap(PathError("open", path, errno), "create default configuration file"));
  }
  std::string body = DefaultFileText(defaults);
  std::string_view rest(body);
  while (!rest.empty()) {
    // write may take only part of the data, so what was written is dropped from rest and the loop
    // goes on; EINTR just tries again.
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return errs::Fail(
          errs::Wrap(PathError("write", path, err), "write default configuration file"));
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  // The close is checked too, because some file systems report a failed write only then.
  if (::close(fd) != 0) {
    return errs::Fail(
        errs::Wrap(PathError("close", path, errno), "close default configuration file"));
  }
  return {};
}

errs::Status ParseDurationInto(const std::optional<std::string>& value, std::string_view key,
                               timeutil::Duration& out) {
  if (!value) return {};
  auto d = timeutil::ParseDuration(*value);
  if (!d) return errs::Fail(errs::Wrap(d.error(), fmt::format("parse {}", key)));
  out = *d;
  return {};
}

template <typename T>
void Take(const std::optional<T>& value, T& out) {
  if (value) out = *value;
}

// Durations are still text in FileValues and are parsed here, so this step can fail with c partly
// updated; Load then drops c and returns the error.
errs::Status ApplyFile(const FileValues& f, Config& c) {
  Take(f.listen, c.server.listen);
  Take(f.open_browser, c.server.open_browser);
  Take(f.database_path, c.database.path);
  Take(f.log_level, c.log.level);
  Take(f.log_format, c.log.format);
  Take(f.log_file_enabled, c.log.file.enabled);
  Take(f.log_file_path, c.log.file.path);
  Take(f.log_file_max_size_mb, c.log.file.max_size_mb);
  Take(f.log_file_max_backups, c.log.file.max_backups);
  Take(f.log_file_max_age_days, c.log.file.max_age_days);
  Take(f.log_access_file, c.log.access_file);
  if (auto st = ParseDurationInto(f.session_duration, "security.session_duration",
                                  c.security.session_lifetime);
      !st) {
    return st;
  }
  Take(f.cookie_secure, c.security.cookie_secure);
  Take(f.trusted_proxy_cidrs, c.security.trusted_proxy_cidrs);
  Take(f.encryption_key_label, c.security.encryption_key_label);
  if (auto st = ParseDurationInto(f.scheduler_interval, "scheduler.interval", c.scheduler.interval);
      !st) {
    return st;
  }
  Take(f.scheduler_concurrency, c.scheduler.concurrency);
  if (auto st = ParseDurationInto(f.grace_period, "safe_delete.grace_period",
                                  c.safe_delete.grace_period);
      !st) {
    return st;
  }
  Take(f.updates_enabled, c.updates.enabled);
  Take(f.updates_channel, c.updates.channel);
  Take(f.updates_feed_url, c.updates.feed_url);
  if (auto st = ParseDurationInto(f.updates_interval, "updates.interval", c.updates.interval); !st) {
    return st;
  }
  return ParseDurationInto(f.updates_startup_delay, "updates.startup_delay",
                           c.updates.startup_delay);
}

// Applies the environment variables in key-table order; the first value
// that does not parse stops.
errs::Status ApplyEnv(const env::Env& env, Config& c) {
  auto bad = [](std::string_view name, const errs::Error& cause) {
    return errs::Fail(errs::Wrap(cause, fmt::format("parse {}", name)));
  };
  // Text is taken as it is and cannot fail here; Load and Validate look at the content later. The
  // other helpers leave out untouched when the variable is not found or does not parse.
  auto text_var = [&](std::string_view name, std::string& out) {
    if (auto v = env.Lookup(name)) out = *v;
  };
  auto bool_var = [&](std::string_view name, bool& out) -> errs::Status {
    auto v = env.Lookup(name);
    if (!v) return {};
    auto b = ParseBool(*v);
    if (!b) return bad(name, b.error());
    out = *b;
    return {};
  };
  auto int_var = [&](std::string_view name, int64_t& out) -> errs::Status {
    auto v = env.Lookup(name);
    if (!v) return {};
    auto n = ParseInt(*v);
    if (!n) return bad(name, n.error());
    out = *n;
    return {};
  };
  auto duration_var = [&](std::string_view name, timeutil::Duration& out) -> errs::Status {
    auto v = env.Lookup(name);
    if (!v) return {};
    auto d = timeutil::ParseDuration(*v);
    if (!d) return bad(name, d.error());
    out = *d;
    return {};
  };

  text_var("TAMRIK_LISTEN_ADDR", c.server.listen);
  if (auto st = bool_var("TAMRIK_OPEN_BROWSER", c.server.open_browser); !st) return st;
  text_var("TAMRIK_DATABASE_PATH", c.database.path);
  text_var("TAMRIK_LOG_LEVEL", c.log.level);
  text_var("TAMRIK_LOG_FORMAT", c.log.format);
  // Naming a log file also switches file logging on, even if the configuration file turned it off.
  // The same holds for the access log below. The path of the other log keeps its earlier value.
  if (auto v = env.Lookup("TAMRIK_LOG_FILE")) {
    c.log.file.enabled = true;
    c.log.file.path = *v;
  }
  if (auto v = env.Lookup("TAMRIK_ACCESS_LOG_FILE")) {
    c.log.file.enabled = true;
    c.log.access_file = *v;
  }
  if (auto st = duration_var("TAMRIK_SESSION_DURATION", c.security.session_lifetime); !st) return st;
  if (auto st = bool_var("TAMRIK_COOKIE_SECURE", c.security.cookie_secure); !st) return st;
  // Replaces the whole list instead of adding to it; a blank value empties it.
  if (auto v = env.Lookup("TAMRIK_TRUSTED_PROXY_CIDRS")) {
    c.security.trusted_proxy_cidrs = SplitList(*v);
  }
  if (auto st = duration_var("TAMRIK_SCHEDULER_INTERVAL", c.scheduler.interval); !st) return st;
  if (auto st = int_var("TAMRIK_SCHEDULER_CONCURRENCY", c.scheduler.concurrency); !st) return st;
  if (auto st = duration_var("TAMRIK_SAFE_DELETE_GRACE_PERIOD", c.safe_delete.grace_period); !st) {
    return st;
  }
  if (auto st = bool_var("TAMRIK_UPDATE_CHECK_ENABLED", c.updates.enabled); !st) return st;
  text_var("TAMRIK_UPDATE_CHANNEL", c.updates.channel);
  text_var("TAMRIK_UPDATE_FEED_URL", c.updates.feed_url);
  if (auto st = duration_var("TAMRIK_UPDATE_CHECK_INTERVAL", c.updates.interval); !st) return st;
  return duration_var("TAMRIK_UPDATE_STARTUP_DELAY", c.updates.startup_delay);
}

// The config option is missing here because Load uses it to choose the file. File logging and
// updates have no option, so the environment is the last layer that can change them.
void ApplyOptions(const Options& o, Config& c) {
  Take(o.listen, c.server.listen);
  Take(o.open_browser, c.server.open_browser);
  Take(o.headless, c.server.headless);
  Take(o.minimized, c.server.minimized);
  Take(o.database, c.database.path);
  Take(o.log_level, c.log.level);
  Take(o.log_format, c.log.format);
  Take(o.session_duration, c.security.session_lifetime);
  Take(o.cookie_secure, c.security.cookie_secure);
  if (o.trusted_proxy_cidrs) c.security.trusted_proxy_cidrs = SplitList(*o.trusted_proxy_cidrs);
  Take(o.scheduler_interval, c.scheduler.interval);
  Take(o.scheduler_concurrency, c.scheduler.concurrency);
  Take(o.safe_delete_grace_period, c.safe_delete.grace_period);
}

// ---- validation ----

errs::Error AddrError(std::string_view addr, std::string_view why) {
  return errs::New(fmt::format("address {}: {}", addr, why));
}

// Splits "host:port", "[v6]:port"; the host may be empty.
errs::Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  // For "[::1]:8080" the last colon is at 5 and the bracket closes at 4, so the host is "::1" and
  // the port "8080". Without brackets "::1:8080" fails, because the part before the last colon
  // still holds colons.
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return errs::Fail(AddrError(hostport, kMissingPort));
  std::string_view host;
  size_t j = 0;
  size_t k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) {
      return errs::Fail(AddrError(hostport, "missing ']' in address"));
    }
    if (end + 1 == hostport.size()) return errs::Fail(AddrError(hostport, kMissingPort));
    // The colon right after the bracket must be the last one. "[::1]:80:90" therefore has too many
    // colons, and "[::1]x:80" counts as having no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return errs::Fail(AddrError(hostport, kTooManyColons));
      return errs::Fail(AddrError(hostport, kMissingPort));
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) {
      return errs::Fail(AddrError(hostport, kTooManyColons));
    }
  }
  // j and k start the two searches past the brackets already accepted, so just stray ones are
  // refused.
  if (hostport.substr(j).find('[') != std::string_view::npos) {
    return errs::Fail(AddrError(hostport, "unexpected '[' in address"));
  }
  if (hostport.substr(k).find(']') != std::string_view::npos) {
    return errs::Fail(AddrError(hostport, "unexpected ']' in address"));
  }
  return std::pair<std::string, std::string>(std::string(host), std::string(hostport.substr(i + 1)));
}

bool ValidPort(std::string_view port) {
  // The length limit keeps the sum far inside int64_t: ten digits reach at most 9999999999.
  // Service names such as "http" fail at the digit test.
  if (port.empty() || port.size() > 10) return false;
  int64_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return value >= 1 && value <= 65535;
}

// An absolute http(s) address with a host and no fragment.
bool ValidFeedURL(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme = text::AsciiToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string_view rest = url.substr(colon + 1);
  // A single "#" at the very end is an empty fragment and is cut off; text after it makes the
  // address invalid.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (hash + 1 != rest.size()) return false;
    rest = rest.substr(0, hash);
  }
  if (!text::HasPrefix(rest, "//")) return false;
  rest.remove_prefix(2);
  // The authority ends at the first "/" or "?", or at the end if neither occurs. User info up to
  // the last "@" is not a host, so an authority of just "user@" fails.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty();
}

// Validate passes why to report the reason, while Load passes null because it only turns updates
// off. The channel is compared trimmed and in lower case, so " Beta" is valid. A startup delay of
// zero is allowed, an interval of zero is not.
bool ValidUpdateSettings(const UpdatesConfig& u, errs::Error* why) {
  auto fail = [&](std::string msg) {
    if (why != nullptr) *why = errs::New(std::move(msg));
    return false;
  };
  std::string channel = TrimLower(u.channel);
  if (channel != "stable" && channel != "beta") {
    return fail(fmt::format("invalid update channel {}", text::Quote(u.channel)));
  }
  if (!ValidFeedURL(text::TrimSpace(u.feed_url))) {
    return fail("update feed_url must be an absolute HTTP/HTTPS URL");
  }
  if (u.interval <= timeutil::Duration::zero()) return fail("update interval must be positive");
  if (u.startup_delay < timeutil::Duration::zero()) {
    return fail("update startup_delay must not be negative");
  }
  return true;
}

// Keeps using a legacy database only if it exists and the current name does not; with both or
// neither, the current name is chosen. Existence is checked on the resolved path, but the returned
// path stays relative if base is empty.
std::string DefaultDatabasePath(std::string_view base, const Host& host) {
  std::string current = base.empty() ? std::string("data/quorel.db")
                                      : JoinPath(JoinPath(base, "data"), "quorel.db");
  std::string legacy = base.empty() ? std::string("data/tamrik.db")
                                     : JoinPath(JoinPath(base, "data"), "tamrik.db");
  if (!FileExists(Resolve(host, current)) && FileExists(Resolve(host, legacy))) return legacy;
  return current;
}

bool HoldsDatabase(const std::string& folder) {
  std::string data = JoinPath(folder, "data");
  return FileExists(JoinPath(data, "quorel.db")) || FileExists(JoinPath(data, "tamrik.db"));
}

}  // namespace detail_config

using namespace detail_config;

// Returns the first problem found and changes nothing. Load calls it after all layers are merged,
// so it judges the final values whatever layer they came from.
errs::Status Config::Validate() const {
  auto fail = [](std::string msg) { return errs::Fail(errs::New(std::move(msg))); };
  auto hp = SplitHostPort(server.listen);
  if (!hp) {
    return errs::Fail(errs::Wrap(
        hp.error(), fmt::format("invalid listen address {}", text::Quote(server.listen))));
  }
  if (hp->first.empty()) {
    return fail(fmt::format("invalid listen address {}: host must not be empty",
                            text::Quote(server.listen)));
  }
  if (!ValidPort(hp->second)) {
    return fail(fmt::format("invalid listen address {}: port must be between 1 and 65535",
                            text::Quote(server.listen)));
  }
  if (text::TrimSpace(database.path).empty()) return fail("database path must not be empty");
  if (security.session_lifetime <= timeutil::Duration::zero()) {
    return fail("session duration must be positive");
  }
  if (scheduler.interval <= timeutil::Duration::zero()) {
    return fail("scheduler interval must be positive");
  }
  if (scheduler.concurrency <= 0) return fail("scheduler concurrency must be positive");
  if (safe_delete.grace_period < timeutil::Duration::zero()) {
    return fail("safe delete grace period must not be negative");
  }
  // Settings not in use are not judged: update values matter only while updates are enabled, just
  // as the log file values below matter only with file logging on.
  if (updates.enabled) {
    errs::Error why;
    if (!ValidUpdateSettings(updates, &why)) return errs::Fail(why);
  }
  // Checked on a trimmed lower-case copy; log.level itself keeps the text as configured, so "
  // INFO" is valid and stays " INFO". The format below is treated the same way.
  std::string level = TrimLower(log.level);
  if (level != "debug" && level != "info" && level != "warn" && level != "error") {
    return fail(fmt::format("invalid log level {}", text::Quote(log.level)));
  }
  std::string format = TrimLower(log.format);
  if (format != "json" && format != "text") {
    return fail(fmt::format("invalid log format {}", text::Quote(log.format)));
  }
  if (log.file.enabled) {
    if (text::TrimSpace(log.file.path).empty()) {
      return fail("log file path must not be empty when the log file is enabled");
    }
    if (log.file.max_size_mb <= 0) return fail("log file max_size_mb must be positive");
    if (log.file.max_backups <= 0) return fail("log file max_backups must be positive");
    if (log.file.max_age_days <= 0) return fail("log file max_age_days must be positive");
    if (text::TrimSpace(log.access_file).empty()) {
      return fail("log access_file path must not be empty when the log file is enabled");
    }
#ifdef _WIN32
    constexpr bool kWindows = true;
#else
    constexpr bool kWindows = false;
#endif
    // Cleaning first makes different spellings of one path equal: "logs/./a.log" and "logs/a.log"
    // match. Just the text is compared; the disk is not read.
    if (CleanPath(log.access_file, kWindows) == CleanPath(log.file.path, kWindows)) {
      return fail("log access_file path must differ from the application log file path");
    }
  }
  return {};
}

Host CurrentHost() {
  Host host;
#if defined(_WIN32)
  host.os = "windows";
#elif defined(__APPLE__)
  host.os = "darwin";
#else
  host.os = "linux";
#endif
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) != nullptr) host.working_dir = buf.c_str();
  // readlink does not terminate its result, so the returned length is used. Where /proc is absent
  // the call fails and executable stays empty.
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n > 0) host.executable.assign(buf.data(), static_cast<size_t>(n));
  return host;
}

std::string ResolveDefaultBaseDirForOS(const env::Env& env, const Host& host) {
  if (host.os != "windows") return "";
  if (!host.working_dir.empty() && (FileExists(JoinPath(host.working_dir, "portable.lock")) ||
                                    FileExists(JoinPath(host.working_dir, "config.yaml")))) {
    return "";
  }
  if (!host.executable.empty()) {
    std::string exe_dir = DirName(host.executable);
    if (FileExists(JoinPath(exe_dir.empty() ? "." : exe_dir, "portable.lock"))) return "";
  }
  std::string program_data;
  // Tries the upper-case spelling if the first is missing or blank. When that leaves nothing
  // either, the empty base is used.
  if (auto v = env.Lookup("ProgramData"); v && !text::TrimSpace(*v).empty()) {
    program_data = *v;
  } else {
    program_data = env.Get("PROGRAMDATA");
  }
  program_data = Trim(program_data);
  if (program_data.empty()) return "";
  std::string product = JoinPath(program_data, "Quorel");
  // Existing data decides: the current folder wins if it holds a database, then the legacy ones in
  // the listed order. With no database in these folders, the current one is chosen.
  if (HoldsDatabase(product)) return product;
  for (std::string_view legacy : {"ZORV", "Tamrik"}) {
    std::string folder = JoinPath(program_data, legacy);
    if (HoldsDatabase(folder)) return folder;
  }
  return product;
}

std::string ResolveDefaultDataDir(const env::Env& env) {
  return ResolveDefaultDataDir(env, CurrentHost());
}

// Unlike the base directory this is never empty: "" turns into the working directory, or "." if
// that is unknown.
std::string ResolveDefaultDataDir(const env::Env& env, const Host& host) {
  std::string base = ResolveDefaultBaseDirForOS(env, host);
  if (!base.empty()) return base;
  if (!host.working_dir.empty()) return host.working_dir;
  return ".";
}

// These values must satisfy Validate, since a start without a file uses them unless the
// environment or an option says otherwise. Paths hang below base; with an empty base they are
// relative and begin with "data/". Members not set here keep what Config starts with.
Config Defaults(std::string_view base, const Host& host) {
  Config c;
  auto data_path = [&](std::initializer_list<std::string_view> parts) {
    std::string out(base);
    for (std::string_view p : parts) out = JoinPath(out, p);
    return out;
  };
  c.server.listen = "127.0.0.1:8080";
  c.server.open_browser = true;
  c.database.path = DefaultDatabasePath(base, host);
  c.log.level = "info";
  c.log.format = "text";
  c.log.file.enabled = true;
  c.log.file.path = data_path({"data", "logs", "quorel.log"});
  c.log.file.max_size_mb = 50;
  c.log.file.max_backups = 7;
  c.log.file.max_age_days = 28;
  c.log.access_file = data_path({"data", "logs", "quorel-access.log"});
  c.security.session_lifetime = std::chrono::hours(8760);
  c.security.cookie_secure = false;
  c.scheduler.interval = std::chrono::minutes(5);
  c.scheduler.concurrency = 4;
  c.safe_delete.grace_period = timeutil::Duration::zero();
  c.updates.enabled = true;
  c.updates.channel = "stable";
  c.updates.feed_url = std::string(kDefaultUpdateFeedURL);
  c.updates.interval = std::chrono::hours(24);
  c.updates.startup_delay = std::chrono::minutes(2);
  return c;
}

// The text must stay readable by DecodeFile, as the next start loads it: same keys, same nesting,
// and durations in a form ParseDuration accepts. Paths are quoted because they may hold characters
// that YAML would interpret.
std::string DefaultFileText(const Config& d) {
  auto b = [](bool v) { return v ? "true" : "false"; };
  std::string out;
  out += "server:\n";
  out += fmt::format("  listen: {}\n", d.server.listen);
  out += fmt::format("  open_browser: {}\n", b(d.server.open_browser));
  out += "database:\n";
  out += fmt::format("  path: {}\n", SingleQuoted(d.database.path));
  out += "log:\n";
  out += fmt::format("  level: {}\n", d.log.level);
  out += fmt::format("  format: {}\n", d.log.format);
  out += fmt::format("  access_file: {}\n", SingleQuoted(d.log.access_file));
  out += "  file:\n";
  out += fmt::format("    enabled: {}\n", b(d.log.file.enabled));
  out += fmt::format("    path: {}\n", SingleQuoted(d.log.file.path));
  out += fmt::format("    max_size_mb: {}\n", d.log.file.max_size_mb);
  out += fmt::format("    max_backups: {}\n", d.log.file.max_backups);
  out += fmt::format("    max_age_days: {}\n", d.log.file.max_age_days);
  out += "security:\n";
  out += fmt::format("  session_duration: {}\n",
                     timeutil::FormatDuration(d.security.session_lifetime));
  out += fmt::format("  cookie_secure: {}\n", b(d.security.cookie_secure));
  out += "  trusted_proxy_cidrs: []\n";
  out += "scheduler:\n";
  out += fmt::format("  interval: {}\n", timeutil::FormatDuration(d.scheduler.interval));
  out += fmt::format("  concurrency: {}\n", d.scheduler.concurrency);
  out += "safe_delete:\n";
  out += fmt::format("  grace_period: {}\n", timeutil::FormatDuration(d.safe_delete.grace_period));
  out += "updates:\n";
  out += fmt::format("  enabled: {}\n", b(d.updates.enabled));
  out += fmt::format("  channel: {}\n", d.updates.channel);
  out += fmt::format("  feed_url: {}\n", d.updates.feed_url);
  out += fmt::format("  interval: {}\n", timeutil::FormatDuration(d.updates.interval));
  out += fmt::format("  startup_delay: {}\n", timeutil::FormatDuration(d.updates.startup_delay));
  return out;
}

// Works on the text alone. Empty elements and "." go, and ".." removes the element before it.
// Above the root ".." is dropped, while in a relative path it stays: "/a/../../b" gives "/b",
// "a/../../b" gives "../b". The Windows rules are a parameter, so they work on every platform.
std::string CleanPath(std::string_view path, bool windows) {
  std::string p(path);
  char sep = '/';
  std::string volume;
  if (windows) {
    sep = '\\';
    for (char& c : p) {
      if (c == '/') c = '\\';
    }
    // The drive prefix is set aside so that ".." cannot remove it and the rest can be tested for a
    // leading separator on its own: "C:/a/.." gives "C:\".
    if (p.size() >= 2 && p[1] == ':' &&
        ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z'))) {
      volume = p.substr(0, 2);
      p.erase(0, 2);
    }
  }
  if (p.empty()) return volume + ".";
  bool rooted = p[0] == sep;
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(sep, start);
    if (end == std::string::npos) end = p.size();
    std::string elem = p.substr(start, end - start);
    start = end + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // A ".." that was kept must not be removed by the next one: "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = volume;
  if (rooted) out += sep;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  // Reached when all elements cancelled out, as in "a/..", which gives ".".
  if (out == volume) out += '.';
  return out;
}

errs::Result<Config> Load(const std::vector<std::string>& args, const env::Env& env) {
  return Load(args, env, CurrentHost());
}

// Options are parsed before anything touches the disk, so a bad command line never creates the
// default file.
errs::Result<Config> Load(const std::vector<std::string>& args, const env::Env& env,
                          const Host& host) {
  auto opts = ParseOptions(args);
  if (!opts) return errs::Fail(opts.error());

  std::string path;
  bool explicit_choice = false;
  std::string base;
  // The option beats the environment variable. In both cases base stays empty, so the default data
  // paths are relative to the working directory even on Windows.
  if (opts->config) {
    path = *opts->config;
    explicit_choice = true;
  } else if (auto v = env.Lookup(kConfigFileEnv)) {
    path = *v;
    explicit_choice = true;
  } else {
    base = ResolveDefaultBaseDirForOS(env, host);
    path = JoinPath(base, "config.yaml");
  }

  auto file = ReadFile(path, explicit_choice, host);
  if (!file) return errs::Fail(file.error());

  Config cfg = Defaults(base, host);
  // No value means the default file is missing, so it is created from plain defaults: environment
  // and option values of this run are not written to it.
  if (!file->has_value()) {
    if (auto st = WriteDefaultFile(path, cfg, host); !st) return errs::Fail(st.error());
  } else if (auto st = ApplyFile(**file, cfg); !st) {
    return errs::Fail(st.error());
  }
  cfg.config_path = path;

  // A file that switched updates off while naming the retired feed is moved to the default feed
  // and switched on again, in memory only. This runs before ApplyEnv, so the environment can still
  // turn updates off.
  if (!cfg.updates.enabled &&
      text::EqualFold(text::TrimSpace(cfg.updates.feed_url), kRetiredUpdateFeedURL)) {
    cfg.updates.enabled = true;
    cfg.updates.feed_url = std::string(kDefaultUpdateFeedURL);
  }

  if (auto st = ApplyEnv(env, cfg); !st) return errs::Fail(st.error());
  ApplyOptions(*opts, cfg);

  // Channel and feed address are stored in this normalised form, unlike the log level, so code
  // reading them can compare directly.
  cfg.updates.channel = TrimLower(cfg.updates.channel);
  cfg.updates.feed_url = Trim(cfg.updates.feed_url);
  // Wrong update settings must not keep the service from starting. With updates switched off here,
  // Validate passes over them.
  if (cfg.updates.enabled && !ValidUpdateSettings(cfg.updates, nullptr)) {
    cfg.updates.enabled = false;
  }

  if (auto st = cfg.Validate(); !st) return errs::Fail(st.error());
  return cfg;
}

}  // namespace config
