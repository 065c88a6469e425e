// Start-up configuration: built-in defaults, then the YAML file, then the
// TAMRIK_ environment variables, then the command-line options that were
// given. Also decides where the program keeps its data when nothing is
// configured.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/env/env.h"
#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace config {

// The built-in hub of free subdomains and update manifests.
inline constexpr std::string_view kDefaultHubURL = "https://hub.quorel.app";
// The built-in update feed: the hub address and "/v1/updates/manifest.json".
inline constexpr std::string_view kDefaultUpdateFeedURL =
    "https://hub.quorel.app/v1/updates/manifest.json";
// The manifest of the former download site. A file that switched update
// checks off while naming it gets the hub feed with checks on again.
inline constexpr std::string_view kRetiredUpdateFeedURL =
    "https://download.tamrik.app/download/tamrik/manifest.json";

struct ServerConfig {
  std::string listen;         // HTTP listen address, host and port
  bool open_browser = false;  // open the console in the browser at a headless start
  bool headless = false;      // background HTTP server without the desktop window
  bool minimized = false;     // start the desktop window hidden in the tray
  bool operator==(const ServerConfig&) const = default;
};

struct DatabaseConfig {
  std::string path;  // SQLite database file
  bool operator==(const DatabaseConfig&) const = default;
};

struct LogFileConfig {
  bool enabled = false;
  std::string path;
  int64_t max_size_mb = 0;   // size that triggers rotation
  int64_t max_backups = 0;   // rotated files kept
  int64_t max_age_days = 0;  // days a rotated file stays
  bool operator==(const LogFileConfig&) const = default;
};

struct LogConfig {
  std::string level;   // "debug", "info", "warn" or "error" (any case, blanks around)
  std::string format;  // console format, "text" or "json"
  LogFileConfig file;
  std::string access_file;  // HTTP access log file
  bool operator==(const LogConfig&) const = default;
};

struct SecurityConfig {
  timeutil::Duration session_lifetime{};
  bool cookie_secure = false;
  std::vector<std::string> trusted_proxy_cidrs;
  // The installation's label for the fallback credential key (not written
  // into the default file; TAMRIK_ENCRYPTION_KEY_LABEL overrides it).
  std::string encryption_key_label;
  bool operator==(const SecurityConfig&) const = default;
};

struct SchedulerConfig {
  timeutil::Duration interval{};
  int64_t concurrency = 0;
  bool operator==(const SchedulerConfig&) const = default;
};

struct SafeDeleteConfig {
  timeutil::Duration grace_period{};
  bool operator==(const SafeDeleteConfig&) const = default;
};

struct UpdatesConfig {
  bool enabled = false;
  std::string channel;  // "stable" or "beta"
  std::string feed_url;
  timeutil::Duration interval{};
  timeutil::Duration startup_delay{};
  bool operator==(const UpdatesConfig&) const = default;
};

struct Config {
  std::string config_path;  // the configuration file that was chosen
  ServerConfig server;
  DatabaseConfig database;
  LogConfig log;
  SecurityConfig security;
  SchedulerConfig scheduler;
  SafeDeleteConfig safe_delete;
  UpdatesConfig updates;

  // The first broken rule, or success.
  errs::Status Validate() const;

  bool operator==(const Config&) const = default;
};

// The facts about the running system that the data-directory rules read.
// Tests fill them in to exercise the Windows rules anywhere.
struct Host {
  std::string os;           // "windows", "linux", "darwin", ...
  std::string working_dir;  // absolute; empty when unknown
  std::string executable;   // the program's own path; empty when unknown
};

// The running system: its OS name, working directory and executable path.
Host CurrentHost();

// Loads the configuration from the arguments after the program name and
// the environment. Writes the default "config.yaml" when the file is
// missing and was not named explicitly.
errs::Result<Config> Load(const std::vector<std::string>& args, const env::Env& env);
// The same on a given host. Relative paths are read and written against the
// host's working directory.
errs::Result<Config> Load(const std::vector<std::string>& args, const env::Env& env,
                          const Host& host);

// The data directory: the default base directory when there is one, else the
// absolute working directory, else ".".
std::string ResolveDefaultDataDir(const env::Env& env);
std::string ResolveDefaultDataDir(const env::Env& env, const Host& host);

// The base directory of the default paths: empty on every system but
// Windows and in portable mode, else the product folder under the program
// data folder (or an older product folder that holds a database).
std::string ResolveDefaultBaseDirForOS(const env::Env& env, const Host& host);

// The built-in defaults for a base directory (empty: relative paths).
Config Defaults(std::string_view base, const Host& host);

// The text of the default configuration file for the given defaults.
std::string DefaultFileText(const Config& defaults);

// The shortest lexical equivalent of a path: repeated separators and "."
// elements removed, ".." resolved where possible. With windows set, both
// slashes separate and the result uses backslashes.
std::string CleanPath(std::string_view path, bool windows);

}  // namespace config
