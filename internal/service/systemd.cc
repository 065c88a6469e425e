// The service manager over systemd: a unit file that runs the program with
// its arguments, and systemctl, started by absolute path, for everything
// else.
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "internal/process/process.h"
#include "internal/service/service.h"
#include "internal/text/text.h"

namespace service {

namespace {

// The writer and the parser share these keys, so that a unit written here can be read back.
constexpr std::string_view kExecStart = "ExecStart=";
constexpr std::string_view kDescriptionKey = "Description=";
// systemd ignores keys that begin with "X-", so the display name can be kept in the unit without a
// warning.
constexpr std::string_view kDisplayNameKey = "X-DisplayName=";

// One command-line word as a unit file holds it: in double quotes, with
// backslash and quote escaped, and "%" and "$" doubled so that systemd
// expands neither specifiers nor variables.
errs::Result<std::string> UnitWord(std::string_view word) {
  // The quotes are written even when not needed, which keeps an empty argument as a word and lets
  // SplitExecStart insist on them. The word 5%$A becomes "5%%$$A".
  std::string out = "\"";
  for (char ch : word) {
    switch (ch) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '%':
        out += "%%";
        break;
      case '$':
        out += "$$";
        break;
      // A line break would end the directive and start another one, and a null character cannot be
      // part of an argument. Dropping them would change the command, so the whole text is refused.
      case '\n':
      case '\r':
      case '\0':
        return errs::Fail(errs::Newf("argument {} cannot be written into a unit file",
                                     text::Quote(word)));
      default:
        out += ch;
    }
  }
  out += '"';
  return out;
}

// A value line of its own: "%" doubled, no line breaks.
std::string UnitValue(std::string_view value) {
  std::string out;
  for (char ch : value) {
    // Dropped instead of refused, since these values are labels and not part of the command. "$"
    // needs no doubling here, because variables are expanded in command lines and not in these
    // keys.
    if (ch == '\n' || ch == '\r' || ch == '\0') continue;
    if (ch == '%') out += '%';
    out += ch;
  }
  return out;
}

// Reverses UnitValue: "50%%" gives "50%", and a single percent sign, as in a file edited by hand,
// is kept.
std::string UnquoteValue(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%') ++i;
  }
  return out;
}

// Splits an ExecStart value written by UnitWord.
errs::Result<std::vector<std::string>> SplitExecStart(std::string_view value) {
  // Blanks between words are skipped, so an empty value gives an empty list, which the caller has
  // to check for.
  std::vector<std::string> words;
  size_t i = 0;
  while (i < value.size()) {
    if (value[i] == ' ' || value[i] == '\t') {
      ++i;
      continue;
    }
    // UnitWord always writes quotes, so anything else comes from another writer; an error is
    // better than arguments split wrongly.
    if (value[i] != '"') return errs::Fail(errs::New("unexpected command line in the unit file"));
    ++i;
    std::string word;
    bool closed = false;
    while (i < value.size()) {
      const char ch = value[i];
      // An escaped quote never gets here, because the backslash before it is met first and takes
      // both characters.
      if (ch == '"') {
        closed = true;
        ++i;
        break;
      }
      // A backslash takes whatever follows it, while "%" and "$" count just when doubled: 5%%$$A
      // gives 5%$A, and a lone sign stands for itself. The length check comes first, so value[i +
      // 1] is not read past the end.
      const bool escaped = i + 1 < value.size() &&
                           (ch == '\\' || ((ch == '%' || ch == '$') && value[i + 1] == ch));
      if (escaped) {
        word += value[i + 1];
        i += 2;
        continue;
      }
      word += ch;
      ++i;
    }
    if (!closed) return errs::Fail(errs::New("unterminated quote in the unit file"));
    words.push_back(std::move(word));
  }
  return words;
}

// Writes a neighbouring file and renames it over the target, so a reader sees either the old unit
// or the complete new one.
errs::Status WriteFileAtomically(const std::string& path, std::string_view data) {
  namespace fs = std::filesystem;
  // In the same directory, because a rename is atomic only within one file system.
  const std::string temp = path + ".tmp";
  {
    std::ofstream f(temp, std::ios::binary | std::ios::trunc);
    if (!f) return errs::Fail(errs::Newf("create {}", text::Quote(temp)));
    f << data;
    // Pushes the buffer out before the check, so that a full disk is noticed here and not in the
    // destructor, which reports nothing.
    f.flush();
    if (!f) return errs::Fail(errs::Newf("write {}", text::Quote(temp)));
  }
  std::error_code ec;
  // The mode is set to 0644 whatever the umask is, and before the rename, so the unit never
  // appears under its real name with other rights.
  fs::permissions(temp,
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                      fs::perms::others_read,
                  fs::perm_options::replace, ec);
  if (!ec) fs::rename(temp, path, ec);
  // Covers both steps, since the rename is skipped after a failed mode change. The old unit is
  // still intact at this point.
  if (ec) {
    fs::remove(temp);
    return errs::Fail(errs::Newf("write {}: {}", text::Quote(path), ec.message()));
  }
  return {};
}

// A small value type: the manager and each service hold their own copy, so a service does not
// depend on the manager that opened it.
class Systemctl {
 public:
  Systemctl(std::string path, ctx::Duration limit) : path_(std::move(path)), limit_(limit) {}

  // The trimmed standard output; a failure status is an error with the
  // trimmed standard error (or output) unless allow_failure is set.
  errs::Result<std::string> Call(std::vector<std::string> args, bool allow_failure = false) const {
    // The limit starts anew with each call.
    auto [context, cancel] = ctx::WithTimeout(ctx::Context::Background(), limit_);
    process::Command command;
    command.path = path_;
    command.args = std::move(args);
    // Read from command.args because args has been moved from. The list must not be empty.
    const std::string what = "systemctl " + command.args.front();
    auto done = process::Run(context, command);
    cancel();
    // A program that could not be run or finished is an error even with allow_failure, which
    // excuses a bad exit status alone.
    if (!done) return errs::Fail(errs::Wrap(done.error(), what));
    if (!done->Success() && !allow_failure) {
      // Puts the reason next to the status, as in "systemctl start: exit status 1: Job failed".
      // Without any output the status stands alone.
      std::string detail(text::TrimSpace(done->stderr_data));
      if (detail.empty()) detail = std::string(text::TrimSpace(done->stdout_data));
      errs::Error err = done->ExitErr();
      if (!detail.empty()) err = errs::Newf("{}: {}", err.Message(), detail);
      return errs::Fail(errs::Wrap(err, what));
    }
    return std::string(text::TrimSpace(done->stdout_data));
  }

 private:
  std::string path_;
  ctx::Duration limit_;
};

// Caches neither state nor configuration: each question goes to systemctl or to the unit file, so
// changes made outside this program are seen.
class SystemdService final : public Service {
 public:
  SystemdService(Systemctl systemctl, std::string unit, std::string unit_path)
      : systemctl_(std::move(systemctl)), unit_(std::move(unit)), path_(std::move(unit_path)) {}

  errs::Result<uint32_t> QueryState() override {
    auto out = systemctl_.Call({"show", "--property=ActiveState", "--value", unit_});
    if (!out) return errs::Fail(out.error());
    const std::string& s = *out;
    if (s == "active" || s == "reloading") return uint32_t{kRunning};
    if (s == "activating") return uint32_t{kStartPending};
    if (s == "deactivating") return uint32_t{kStopPending};
    // A failed unit has no running process, so it counts as stopped and can be started again. An
    // unknown word is an error, not a guess.
    if (s == "inactive" || s == "failed") return uint32_t{kStopped};
    return errs::Fail(errs::Newf("unknown unit state {}", text::Quote(s)));
  }

  // Joins two sources: the unit file for the command line and texts, and systemctl for the start
  // type, which the file does not hold.
  errs::Result<Config> ReadConfig() override {
    std::ifstream f(path_, std::ios::binary);
    if (!f) return errs::Fail(errs::Newf("read {}", text::Quote(path_)));
    std::stringstream buffer;
    buffer << f.rdbuf();
    auto config = ParseSystemdUnit(buffer.str());
    if (!config) return errs::Fail(config.error());
    // is-enabled exits with a failure status for a disabled unit but still prints the answer, so
    // the status is ignored and the word is used.
    auto enabled = systemctl_.Call({"is-enabled", unit_}, true);
    if (!enabled) return errs::Fail(enabled.error());
    if (*enabled == "enabled" || *enabled == "enabled-runtime") {
      config->start_type = kAutomatic;
    } else if (*enabled == "disabled" || *enabled == "masked" || *enabled == "masked-runtime") {
      config->start_type = kDisabled;
    } else {
      // Other answers, such as "static", mean the unit is neither enabled nor disabled.
      config->start_type = kManual;
    }
    return config;
  }

  // The order matters: the text is built first, so a refused argument leaves the old file alone;
  // the reload follows the write, because systemd works from the units it has loaded; enabling
  // comes last and acts on the new text.
  errs::Status WriteConfig(const Config& config) override {
    auto unit_text = SystemdUnitText(config);
    if (!unit_text) return errs::Fail(unit_text.error());
    if (auto st = WriteFileAtomically(path_, *unit_text); !st) return st;
    if (auto out = systemctl_.Call({"daemon-reload"}); !out) return errs::Fail(out.error());
    // Both kManual and kDisabled end in "disable", so a manual start type is read back as
    // kDisabled.
    const bool automatic = config.start_type == kAutomatic;
    if (auto out = systemctl_.Call({automatic ? "enable" : "disable", unit_}); !out) {
      return errs::Fail(out.error());
    }
    return {};
  }

  // Restarting after a failure is part of the unit text.
  errs::Status SetRecoveryActions() override { return {}; }

  // With --no-block systemctl returns once the job is queued, so success means that the start was
  // accepted, not that the program is up.
  errs::Status Start() override {
    if (auto out = systemctl_.Call({"start", "--no-block", unit_}); !out) {
      return errs::Fail(out.error());
    }
    return {};
  }

  // systemctl stop also succeeds for a stopped unit, so the state is asked first to be able to
  // answer ErrNotRunning. The stop is just queued; the caller polls QueryState to see its end.
  errs::Status RequestStop() override {
    auto state = QueryState();
    if (!state) return errs::Fail(state.error());
    if (*state == kStopped) return errs::Fail(ErrNotRunning());
    if (auto out = systemctl_.Call({"stop", "--no-block", unit_}); !out) {
      return errs::Fail(out.error());
    }
    return {};
  }

  // Disabling comes while the unit file still exists, and its exit status does not matter. A file
  // that is already gone is no error for remove either. The final reload makes systemd forget the
  // unit.
  errs::Status Delete() override {
    (void)systemctl_.Call({"disable", unit_}, true);
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    if (ec) return errs::Fail(errs::Newf("remove {}: {}", text::Quote(path_), ec.message()));
    if (auto out = systemctl_.Call({"daemon-reload"}); !out) return errs::Fail(out.error());
    return {};
  }

 private:
  Systemctl systemctl_;
  std::string unit_;
  std::string path_;
};

// A service counts as installed when its unit file is in unit_dir_; neither method asks systemctl
// about that.
class SystemdManager final : public Manager {
 public:
  SystemdManager(Systemctl systemctl, std::string unit_dir)
      : systemctl_(std::move(systemctl)), unit_dir_(std::move(unit_dir)) {}

  errs::Result<std::unique_ptr<Service>> Open(std::string_view name) override {
    const std::string unit = SystemdUnitName(name);
    const std::string path = process::JoinPath(unit_dir_, unit);
    std::error_code ec;
    // With an error code exists answers false instead of throwing, so a path that cannot be
    // examined is reported as not installed.
    if (!std::filesystem::exists(path, ec)) {
      return errs::Fail(errs::Wrap(ErrNotInstalled(), fmt::format("open {}", unit)));
    }
    return std::unique_ptr<Service>(std::make_unique<SystemdService>(systemctl_, unit, path));
  }

  errs::Result<std::unique_ptr<Service>> Create(std::string_view name,
                                                const Config& config) override {
    const std::string unit = SystemdUnitName(name);
    const std::string path = process::JoinPath(unit_dir_, unit);
    std::error_code ec;
    // Refuses to replace a unit; a caller that wants to change one opens it and uses WriteConfig.
    if (std::filesystem::exists(path, ec)) {
      return errs::Fail(errs::Newf("{} already exists", text::Quote(path)));
    }
    auto svc = std::make_unique<SystemdService>(systemctl_, unit, path);
    if (auto st = svc->WriteConfig(config); !st) return errs::Fail(st.error());
    return std::unique_ptr<Service>(std::move(svc));
  }

 private:
  Systemctl systemctl_;
  std::string unit_dir_;
};

}  // namespace

// "Quorel" gives "quorel.service". Open and Create both go through here, so they agree on the file
// name.
std::string SystemdUnitName(std::string_view name) {
  return text::AsciiToLower(name) + ".service";
}

// Builds the text without touching the disk and fails if one word cannot be written. The start
// type is left out, because systemd keeps it as links outside the file.
errs::Result<std::string> SystemdUnitText(const Config& config) {
  std::vector<std::string> words;
  auto program = UnitWord(config.executable);
  if (!program) return errs::Fail(program.error());
  words.push_back(*program);
  for (const auto& a : config.args) {
    auto w = UnitWord(a);
    if (!w) return errs::Fail(w.error());
    words.push_back(*w);
  }
  std::string out;
  out += "[Unit]\n";
  out += fmt::format("{}{}\n", kDescriptionKey, UnitValue(config.description));
  out += fmt::format("{}{}\n", kDisplayNameKey, UnitValue(config.display_name));
  // Wants pulls the target in and After orders the start behind it; either one alone would not
  // make the program wait for the network.
  out += "Wants=network-online.target\n";
  out += "After=network-online.target\n";
  out += "\n[Service]\n";
  out += "Type=simple\n";
  out += fmt::format("{}{}\n", kExecStart, text::Join(words, " "));
  // The program serves headless under the service manager.
  out += "Environment=QUOREL_HEADLESS=1\n";
  // Restart after 10 s whenever the program ends unexpectedly, an error
  // exit code included; the stop of a run is given 15 s to finish.
  out += "Restart=on-failure\n";
  out += "RestartSec=10\n";
  out += "TimeoutStopSec=15\n";
  // Files the program creates get no rights for others and keep those of the group: 0666 becomes
  // 0660.
  out += "UMask=0007\n";
  out += "\n[Install]\n";
  // This is what enable acts on: it links the unit to the target reached at boot.
  out += "WantedBy=multi-user.target\n";
  return out;
}

// Matches keys by prefix and ignores sections and unknown lines. If a key is repeated, the last
// line wins. start_type keeps its default, and ReadConfig fills it in.
errs::Result<Config> ParseSystemdUnit(std::string_view unit_text) {
  Config config;
  bool have_exec = false;
  for (auto line : text::Split(unit_text, "\n")) {
    std::string_view l = text::TrimSpace(line);
    if (l.starts_with(kExecStart)) {
      auto words = SplitExecStart(l.substr(kExecStart.size()));
      if (!words) return errs::Fail(words.error());
      // Also guards the lines below, where front() and begin() + 1 need at least one word.
      if (words->empty()) return errs::Fail(errs::New("empty command line in the unit file"));
      config.executable = words->front();
      config.args.assign(words->begin() + 1, words->end());
      have_exec = true;
    } else if (l.starts_with(kDescriptionKey)) {
      config.description = UnquoteValue(l.substr(kDescriptionKey.size()));
    } else if (l.starts_with(kDisplayNameKey)) {
      config.display_name = UnquoteValue(l.substr(kDisplayNameKey.size()));
    }
  }
  if (!have_exec) return errs::Fail(errs::New("the unit file has no command line"));
  return config;
}

// The directory is checked first, since systemctl may be installed on a system that another init
// runs. No systemctl call is made here.
errs::Result<std::unique_ptr<Manager>> ConnectSystemd(const SystemdOptions& options) {
  std::error_code ec;
  if (!std::filesystem::is_directory(options.runtime_dir, ec)) {
    return errs::Fail(errs::New("systemd does not run this system"));
  }
  // The first executable file wins, so the order of the list is the order of preference.
  for (const auto& path : options.systemctl_paths) {
    if (process::IsExecutableFile(path)) {
      return std::unique_ptr<Manager>(std::make_unique<SystemdManager>(
          Systemctl(path, options.call_limit), options.unit_dir));
    }
  }
  return errs::Fail(errs::New("systemctl not found"));
}

}  // namespace service
