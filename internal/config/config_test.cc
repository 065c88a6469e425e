/*
 * Checks how a configuration is built from defaults, a YAML file, environment variables and
 * command line options, and which values are refused. Tests put files into temporary directories,
 * fill an in-memory environment, and pass Load a Host value naming the system, so the Windows
 * folder rules are tested without a Windows machine. The fixture holds the working directory,
 * program data directory and environment that one test shares between its loads. Files stay on
 * disk between loads, so the order of writes and loads within a test matters. The last two tests
 * call Validate and CleanPath directly.
 */
#include "internal/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace config {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Owns a new directory for the lifetime of the object. Table tests declare one inside the loop so
// that files from one row cannot influence the next.
class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the six trailing X characters in place, so the template has to be a
    // writable string, not a literal.
    std::string tmpl = (fs::temp_directory_path() / "config_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload reports failure through ec instead of throwing. An exception leaving
    // a destructor would end the test program, so a failed removal is ignored.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  // rel must be a relative path, because the / operator drops path_ when its right side is
  // absolute.
  std::string Join(std::string_view rel) const { return (fs::path(path_) / rel).string(); }
  void Write(std::string_view rel, std::string_view content) const {
    fs::path p = fs::path(path_) / rel;
    // An ofstream does not create missing folders, so a nested name such as "conf/custom.yaml"
    // needs its parents made first.
    fs::create_directories(p.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the content is
    // on disk before the caller loads it. Opening truncates, so a second Write to the same name
    // replaces the first.
    std::ofstream(p) << content;
  }

 private:
  std::string path_;
};

// Builds an environment separate from the fixture's env_, so variables set earlier in a test do
// not leak into this case.
env::MapEnv OneVar(const std::string& name, const std::string& value) {
  env::MapEnv e;
  e.Set(name, value);
  return e;
}

// Returns an empty string when the file cannot be opened, so a missing file shows up as a content
// mismatch in the calling test.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// GoogleTest constructs a new fixture object for each TEST_F, so both directories and the
// environment start out empty every time.
class ConfigTest : public ::testing::Test {
 protected:
  // The second field is the working directory and the third the path of the executable, left empty
  // here. Relative names are resolved against the second field: "config.yaml" lands in work_
  // although the test process never changes its own directory.
  Host LinuxHost() const { return Host{"linux", work_.path(), ""}; }
  // The system name selects the folder rules, while the files are still created on the real file
  // system. That is why the Windows tests expect forward slashes in joined paths.
  Host WindowsHost() const { return Host{"windows", work_.path(), ""}; }

  // Uses env_ as it is at the moment of the call, so variables must be set first. In an empty
  // work_ a successful call without an explicit file leaves a config.yaml behind, which the next
  // call then reads.
  errs::Result<Config> LoadLinux(const std::vector<std::string>& args = {}) const {
    return Load(args, env_, LinuxHost());
  }

  TempDir work_;
  TempDir program_data_;
  env::MapEnv env_;
};

// Exact text expected when the base directory is empty, so the data paths stay relative. It is
// compared as a whole: key order, indentation, quoting of paths and duration spelling all count,
// and a new setting in the generated file must be added here too.
constexpr std::string_view kRelativeDefaultFile =
    "server:\n"
    "  listen: 127.0.0.1:8080\n"
    "  open_browser: true\n"
    "database:\n"
    "  path: 'data/quorel.db'\n"
    "log:\n"
    "  level: info\n"
    "  format: text\n"
    "  access_file: 'data/logs/quorel-access.log'\n"
    "  file:\n"
    "    enabled: true\n"
    "    path: 'data/logs/quorel.log'\n"
    "    max_size_mb: 50\n"
    "    max_backups: 7\n"
    "    max_age_days: 28\n"
    "security:\n"
    "  session_duration: 8760h0m0s\n"
    "  cookie_secure: false\n"
    "  trusted_proxy_cidrs: []\n"
    "scheduler:\n"
    "  interval: 5m0s\n"
    "  concurrency: 4\n"
    "safe_delete:\n"
    "  grace_period: 0s\n"
    "updates:\n"
    "  enabled: true\n"
    "  channel: stable\n"
    "  feed_url: https://hub.quorel.app/v1/updates/manifest.json\n"
    "  interval: 24h0m0s\n"
    "  startup_delay: 2m0s\n";

TEST_F(ConfigTest, FirstStartInEmptyDirWritesDefaultFile) {
  auto cfg = LoadLinux();
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // successful result.
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::string file = work_.Join("config.yaml");
  EXPECT_EQ(ReadAll(file), kRelativeDefaultFile);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also carries. What remains must be read and
  // write for the owner and nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Comparing the whole Config also covers fields without an expectation of their own. config_path
  // is set by hand to the relative name Load reports, not to the absolute location inside work_.
  Config want = Defaults("", LinuxHost());
  want.config_path = "config.yaml";
  EXPECT_EQ(*cfg, want);
  EXPECT_EQ(cfg->database.path, "data/quorel.db");
  EXPECT_EQ(cfg->log.file.path, "data/logs/quorel.log");
  EXPECT_EQ(cfg->log.access_file, "data/logs/quorel-access.log");
  // 365 days of 24 hours give 8760 hours, the same value the file spells as 8760h0m0s.
  EXPECT_EQ(cfg->security.session_lifetime, std::chrono::hours(8760));
  EXPECT_TRUE(cfg->security.trusted_proxy_cidrs.empty());

  // The second start reads the file it wrote and gets the same result.
  auto again = LoadLinux();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *cfg);
}

// With no marker in the working directory and an empty program data directory, Load has to create
// the product folder itself before it can write the file there.
TEST_F(ConfigTest, WindowsFreshProgramDataWritesIntoProductFolder) {
  env_.Set("ProgramData", program_data_.path());
  auto cfg = Load({}, env_, WindowsHost());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::string product = program_data_.Join("Quorel");
  EXPECT_EQ(cfg->config_path, product + "/config.yaml");
  std::string content = ReadAll(product + "/config.yaml");
  // The count equals the number of lines in kRelativeDefaultFile. The base directory changes the
  // path values but adds or removes no setting.
  EXPECT_EQ(std::count(content.begin(), content.end(), '\n'), 30);
  EXPECT_THAT(content, HasSubstr("  path: '" + product + "/data/quorel.db'\n"));
  EXPECT_THAT(content, HasSubstr("    path: '" + product + "/data/logs/quorel.log'\n"));
  EXPECT_THAT(content, HasSubstr("  access_file: '" + product + "/data/logs/quorel-access.log'\n"));
  struct stat st {};
  ASSERT_EQ(::stat(product.c_str(), &st), 0);
  // The folder is open to its owner, readable and enterable for the group, and closed to others.
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  Config want = Defaults(product, WindowsHost());
  want.config_path = product + "/config.yaml";
  EXPECT_EQ(*cfg, want);
}

// Inside a single-quoted YAML string a quote is written by doubling it, so it's becomes it''s.
// Without the doubling the string would end after "it" and the file would no longer parse.
TEST_F(ConfigTest, DefaultFileQuotesPathsWithSingleQuotes) {
  Config d = Defaults("/srv/it's", LinuxHost());
  EXPECT_THAT(DefaultFileText(d), HasSubstr("  path: '/srv/it''s/data/quorel.db'\n"));
}

TEST_F(ConfigTest, WindowsPortableAndLegacyFolders) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> work_files;  // relative to working dir
    std::vector<std::string> pd_files;                           // relative to program data
    std::string want_base;  // relative to program data; "" means empty base
  };
  // The first two rows would resolve like the third without their marker file, so the empty base
  // proves that the marker was seen. In the fourth row both folders hold a database and the
  // product folder wins. The fifth shows the order among the older folders, and that a database
  // under either file name is enough to select a folder.
  const std::vector<Case> cases = {
      {"portable lock", {{"portable.lock", ""}}, {}, ""},
      {"config in working dir", {{"config.yaml", ""}}, {}, ""},
      {"new installation", {}, {}, "Quorel"},
      {"product folder holds db", {}, {"Quorel/data/quorel.db", "ZORV/data/quorel.db"}, "Quorel"},
      {"zorv before tamrik", {}, {"ZORV/data/tamrik.db", "Tamrik/data/quorel.db"}, "ZORV"},
      {"tamrik legacy db", {}, {"Tamrik/data/tamrik.db"}, "Tamrik"},
  };
  for (const Case& c : cases) {
    TempDir work;
    TempDir pd;
    for (const auto& [rel, content] : c.work_files) work.Write(rel, content);
    for (const auto& rel : c.pd_files) pd.Write(rel, "db");
    // The spaces around the value are missing from the expected path, so the variable has to be
    // trimmed before use.
    env::MapEnv e = OneVar("ProgramData", "  " + pd.path() + " ");
    Host host{"windows", work.path(), ""};
    std::string want = c.want_base.empty() ? "" : pd.Join(c.want_base);
    EXPECT_EQ(ResolveDefaultBaseDirForOS(e, host), want) << c.name;
    // An empty base means a portable setup, where the data directory falls back to the working
    // directory.
    EXPECT_EQ(ResolveDefaultDataDir(e, host), want.empty() ? work.path() : want) << c.name;
  }
}

TEST_F(ConfigTest, PortableLockBesideExecutable) {
  TempDir exe_dir;
  exe_dir.Write("portable.lock", "");
  // A usable program data directory is offered on purpose. Without the lock file the result would
  // be the product folder, so an empty base can only come from the lock beside the executable.
  env_.Set("ProgramData", program_data_.path());
  Host host{"windows", work_.path(), exe_dir.Join("quorel.exe")};
  EXPECT_EQ(ResolveDefaultBaseDirForOS(env_, host), "");
}

TEST_F(ConfigTest, ProgramDataFallbacks) {
  Host host = WindowsHost();
  // Blank ProgramData falls back to PROGRAMDATA.
  env::MapEnv upper({{"ProgramData", "  "}, {"PROGRAMDATA", program_data_.path()}});
  EXPECT_EQ(ResolveDefaultBaseDirForOS(upper, host), program_data_.Join("Quorel"));
  // Blank and unset: no base, the data directory is the working directory.
  env::MapEnv blank = OneVar("ProgramData", " ");
  EXPECT_EQ(ResolveDefaultBaseDirForOS(blank, host), "");
  EXPECT_EQ(ResolveDefaultDataDir(blank, host), work_.path());
  // Without a working directory in Host the last fallback is the current directory, written as a
  // dot.
  EXPECT_EQ(ResolveDefaultDataDir(blank, Host{"windows", "", ""}), ".");
  // Any other system has no base.
  EXPECT_EQ(ResolveDefaultBaseDirForOS(upper, LinuxHost()), "");
}

TEST_F(ConfigTest, LegacyFolderIsReadAndItsDatabaseIsTheDefault) {
  // The database file is what makes this older folder the chosen base. Without it the product
  // folder would be picked and the config.yaml written below would not be read.
  program_data_.Write("Tamrik/data/tamrik.db", "db");
  program_data_.Write("Tamrik/config.yaml", "scheduler:\n  concurrency: 9\n");
  env_.Set("ProgramData", program_data_.path());
  auto cfg = Load({}, env_, WindowsHost());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  std::string base = program_data_.Join("Tamrik");
  EXPECT_EQ(cfg->config_path, base + "/config.yaml");
  EXPECT_EQ(cfg->scheduler.concurrency, 9);
  EXPECT_EQ(cfg->database.path, base + "/data/tamrik.db");
  // Only the database keeps its older file name, because that file already holds data. The log
  // path takes the older folder but the current file name.
  EXPECT_EQ(cfg->log.file.path, base + "/data/logs/quorel.log");
}

TEST_F(ConfigTest, RelativeLegacyDatabaseIsTheDefault) {
  work_.Write("data/tamrik.db", "db");
  auto cfg = LoadLinux();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->database.path, "data/tamrik.db");
  // The generated file records the database that was found, so later starts that read this file
  // keep using it.
  EXPECT_THAT(ReadAll(work_.Join("config.yaml")), HasSubstr("  path: 'data/tamrik.db'\n"));
  work_.Write("data/quorel.db", "db");
  // With both files present the current name wins. Defaults is called directly because config.yaml
  // now names the older file, and Load would return that value instead.
  EXPECT_EQ(Defaults("", LinuxHost()).database.path, "data/quorel.db");
}

TEST_F(ConfigTest, WindowsWorkingDirWithConfigIsPortable) {
  work_.Write("config.yaml", "server:\n  listen: 127.0.0.1:9000\n");
  env_.Set("ProgramData", program_data_.path());
  auto cfg = Load({}, env_, WindowsHost());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->config_path, "config.yaml");
  EXPECT_EQ(cfg->server.listen, "127.0.0.1:9000");
  EXPECT_EQ(cfg->database.path, "data/quorel.db");
  EXPECT_EQ(cfg->log.file.path, "data/logs/quorel.log");
  EXPECT_EQ(cfg->log.access_file, "data/logs/quorel-access.log");
  // A portable start must leave program data untouched, so not even an empty product folder may
  // appear.
  EXPECT_FALSE(fs::exists(program_data_.Join("Quorel")));
}

// Settings appear in different numbers of layers, which shows the order defaults, file,
// environment, options. Concurrency is in three of them: the file says 2, the variable 6 and the
// option 8, and 8 is the result.
TEST_F(ConfigTest, LayersOverrideInOrder) {
  work_.Write("config.yaml",
              "server:\n  listen: 10.0.0.1:1000\n  open_browser: false\n"
              "database:\n  path: file.db\n"
              "scheduler:\n  interval: 1m\n  concurrency: 2\n"
              "security:\n  trusted_proxy_cidrs: [10.0.0.0/8, ' 192.168.0.0/16']\n"
              "log:\n  level: debug\n");
  env_.Set("TAMRIK_DATABASE_PATH", "env.db");
  env_.Set("TAMRIK_SCHEDULER_INTERVAL", "2m");
  env_.Set("TAMRIK_SCHEDULER_CONCURRENCY", "+6");
  env_.Set("TAMRIK_LOG_LEVEL", " WARN ");
  auto cfg = LoadLinux({"--scheduler-concurrency", "8", "-open-browser=true", "--", "ignored?"});
  // A leftover argument after "--" is refused.
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().Message(), "unexpected command line argument \"ignored?\"");

  cfg = LoadLinux({"--scheduler-concurrency", "8", "-open-browser=true", "--"});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->server.listen, "10.0.0.1:1000");           // file
  EXPECT_TRUE(cfg->server.open_browser);                     // option over file
  EXPECT_EQ(cfg->database.path, "env.db");                   // env over file
  EXPECT_EQ(cfg->scheduler.interval, std::chrono::minutes(2));  // env over file
  EXPECT_EQ(cfg->scheduler.concurrency, 8);                  // option over env
  // The level passes validation despite its spaces and capitals, but the stored value is not
  // normalised.
  EXPECT_EQ(cfg->log.level, " WARN ");                       // kept as written
  EXPECT_EQ(cfg->security.trusted_proxy_cidrs,
            (std::vector<std::string>{"10.0.0.0/8", " 192.168.0.0/16"}));
  EXPECT_EQ(cfg->log.format, "text");  // default

  // Options equal to the default still override the file.
  cfg = LoadLinux({"-listen=127.0.0.1:8080", "-database", "opt.db"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->server.listen, "127.0.0.1:8080");
  EXPECT_EQ(cfg->database.path, "opt.db");
  // This call has no -open-browser option, so the file's false shows again. Nothing carries over
  // from the previous load.
  EXPECT_FALSE(cfg->server.open_browser);
}

TEST_F(ConfigTest, EncryptionKeyLabelFromFile) {
  work_.Write("config.yaml", "security:\n  encryption_key_label: office-pc\n");
  auto cfg = LoadLinux({});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->security.encryption_key_label, "office-pc");
  // A list is refused where a single value is expected, rather than being turned into text.
  work_.Write("config.yaml", "security:\n  encryption_key_label: [1]\n");
  EXPECT_FALSE(LoadLinux({}));
}

// A variable that is set to an empty string counts as set. It replaces the lower layers and then
// has to parse and validate like other values, instead of being treated as absent.
TEST_F(ConfigTest, EnvironmentVariablePresentButEmpty) {
  // The file supplies a network list so that an empty variable has something to clear. It also
  // stays in place for every row, so no default file is generated here.
  work_.Write("config.yaml", "security:\n  trusted_proxy_cidrs: [10.0.0.0/8]\n");
  struct Case {
    std::string var;
    std::string want_error;  // empty: success
  };
  // Errors are matched by prefix, so the interval row fixes the variable name but not the wording
  // of the duration parser. An empty second field means that the load must succeed.
  const std::vector<Case> cases = {
      {"TAMRIK_OPEN_BROWSER", "parse TAMRIK_OPEN_BROWSER: invalid boolean \"\""},
      {"TAMRIK_SCHEDULER_INTERVAL", "parse TAMRIK_SCHEDULER_INTERVAL: "},
      {"TAMRIK_SCHEDULER_CONCURRENCY", "parse TAMRIK_SCHEDULER_CONCURRENCY: invalid integer \"\""},
      {"TAMRIK_LISTEN_ADDR", "invalid listen address \"\": address : missing port in address"},
      {"TAMRIK_LOG_LEVEL", "invalid log level \"\""},
      {"TAMRIK_CONFIG_FILE", "configuration file path must not be empty"},
      {"TAMRIK_TRUSTED_PROXY_CIDRS", ""},
      {"TAMRIK_UPDATE_CHANNEL", ""},  // update checks switch off
  };
  for (const Case& c : cases) {
    env::MapEnv e = OneVar(c.var, "");
    auto cfg = Load({}, e, LinuxHost());
    if (c.want_error.empty()) {
      ASSERT_TRUE(cfg) << c.var << ": " << cfg.error().Message();
    } else {
      // This must be an ASSERT, since the next line reads error(), which belongs to a failed
      // result.
      ASSERT_FALSE(cfg) << c.var;
      EXPECT_THAT(cfg.error().Message(), StartsWith(c.want_error)) << c.var;
    }
  }
  // A wholly blank variable gives an empty list, not a list with one blank entry. Blank entries
  // between commas are kept, as EnvironmentValuesParse shows.
  env::MapEnv cidrs = OneVar("TAMRIK_TRUSTED_PROXY_CIDRS", " ");
  auto cfg = Load({}, cidrs, LinuxHost());
  ASSERT_TRUE(cfg);
  EXPECT_TRUE(cfg->security.trusted_proxy_cidrs.empty());
  env::MapEnv channel = OneVar("TAMRIK_UPDATE_CHANNEL", "");
  cfg = Load({}, channel, LinuxHost());
  ASSERT_TRUE(cfg);
  // An empty channel breaks an update rule, and Load answers by turning update checks off instead
  // of failing.
  EXPECT_FALSE(cfg->updates.enabled);
}

TEST_F(ConfigTest, EnvironmentValuesParse) {
  env_.Set("TAMRIK_OPEN_BROWSER", "False");
  env_.Set("TAMRIK_COOKIE_SECURE", "T");
  // The value is split at commas and the parts are not trimmed, so the middle entry stays a single
  // space.
  env_.Set("TAMRIK_TRUSTED_PROXY_CIDRS", "10.0.0.0/8, ,fd00::/8");
  env_.Set("TAMRIK_SAFE_DELETE_GRACE_PERIOD", "1h30m");
  // The channel is trimmed and lowercased to "beta", while the feed address below is only trimmed
  // and keeps its capitals.
  env_.Set("TAMRIK_UPDATE_CHANNEL", "  Beta ");
  env_.Set("TAMRIK_UPDATE_FEED_URL", " HTTPS://updates.example.com/m.json ");
  env_.Set("TAMRIK_UPDATE_STARTUP_DELAY", "300ms");
  env_.Set("TAMRIK_SESSION_DURATION", "2h");
  auto cfg = LoadLinux();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE(cfg->server.open_browser);
  EXPECT_TRUE(cfg->security.cookie_secure);
  EXPECT_EQ(cfg->security.trusted_proxy_cidrs,
            (std::vector<std::string>{"10.0.0.0/8", " ", "fd00::/8"}));
  EXPECT_EQ(cfg->safe_delete.grace_period, std::chrono::minutes(90));
  EXPECT_TRUE(cfg->updates.enabled);
  EXPECT_EQ(cfg->updates.channel, "beta");
  EXPECT_EQ(cfg->updates.feed_url, "HTTPS://updates.example.com/m.json");
  EXPECT_EQ(cfg->updates.startup_delay, std::chrono::milliseconds(300));
  EXPECT_EQ(cfg->security.session_lifetime, std::chrono::hours(2));

  env::MapEnv bad = OneVar("TAMRIK_SCHEDULER_CONCURRENCY", "abc");
  auto failed = Load({}, bad, LinuxHost());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "parse TAMRIK_SCHEDULER_CONCURRENCY: invalid integer \"abc\"");
  // Integers are read as decimal only. A parser that accepts base prefixes would take this as 16.
  env::MapEnv hex = OneVar("TAMRIK_SCHEDULER_CONCURRENCY", "0x10");
  EXPECT_FALSE(Load({}, hex, LinuxHost()));
}

// The generated file must contain defaults alone. If variables or options reached it, a value
// meant for one start would stay in force on later starts without them.
TEST_F(ConfigTest, DatabaseVariableDoesNotReachTheDefaultFile) {
  env_.Set("TAMRIK_DATABASE_PATH", "/elsewhere/x.db");
  auto cfg = LoadLinux({"-listen", "127.0.0.1:9999"});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->database.path, "/elsewhere/x.db");
  EXPECT_EQ(cfg->server.listen, "127.0.0.1:9999");
  EXPECT_EQ(ReadAll(work_.Join("config.yaml")), kRelativeDefaultFile);
}

TEST_F(ConfigTest, LogFileVariablesSwitchTheFileOn) {
  // The file switches logging to a file off, so a true value later can only come from the path
  // variables.
  work_.Write("config.yaml", "log:\n  file:\n    enabled: false\n");
  auto off = LoadLinux();
  ASSERT_TRUE(off);
  EXPECT_FALSE(off->log.file.enabled);
  env_.Set("TAMRIK_ACCESS_LOG_FILE", "logs/access.log");
  auto on = LoadLinux();
  ASSERT_TRUE(on) << on.error().Message();
  EXPECT_TRUE(on->log.file.enabled);
  EXPECT_EQ(on->log.access_file, "logs/access.log");
  // A separate environment leaves out the access log variable, which shows that the main log path
  // alone also switches the file on.
  env::MapEnv main = OneVar("TAMRIK_LOG_FILE", "logs/app.log");
  auto on2 = Load({}, main, LinuxHost());
  ASSERT_TRUE(on2);
  EXPECT_TRUE(on2->log.file.enabled);
  EXPECT_EQ(on2->log.file.path, "logs/app.log");
}

TEST_F(ConfigTest, UpdateSettings) {
  // Zero is a well-formed duration but breaks the rule that the interval must be positive, so
  // loading succeeds with update checks off.
  env_.Set("TAMRIK_UPDATE_CHECK_INTERVAL", "0s");
  auto cfg = LoadLinux();
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_FALSE(cfg->updates.enabled);

  // Both spellings name the same retired feed, so the match ignores case and surrounding spaces.
  // Load then substitutes the default feed and turns updates on, even though the file says false.
  for (std::string feed : {"https://download.tamrik.app/download/tamrik/manifest.json",
                           " HTTPS://DOWNLOAD.TAMRIK.APP/download/TAMRIK/manifest.json "}) {
    TempDir work;
    // The single quotes are needed for the second address: YAML strips outer spaces from a plain
    // value, and the trimming in Load would go untested.
    work.Write("config.yaml", "updates:\n  enabled: false\n  feed_url: '" + feed + "'\n");
    env::MapEnv none;
    auto retired = Load({}, none, Host{"linux", work.path(), ""});
    ASSERT_TRUE(retired) << retired.error().Message();
    EXPECT_TRUE(retired->updates.enabled) << feed;
    EXPECT_EQ(retired->updates.feed_url, kDefaultUpdateFeedURL);
    // The file itself is left alone.
    EXPECT_THAT(ReadAll(work.Join("config.yaml")), HasSubstr("enabled: false"));
  }

  // Broken update rules switch checks off instead of failing.
  for (std::string body : {"updates:\n  channel: nightly\n",
                           "updates:\n  feed_url: ftp://example.com/m.json\n",
                           "updates:\n  feed_url: https://example.com/m.json#x\n",
                           "updates:\n  feed_url: https:///m.json\n",
                           "updates:\n  startup_delay: -1s\n"}) {
    // The bodies break one rule each: an unknown channel, a scheme other than HTTP or HTTPS, an
    // address with a fragment, an address without a host, and a negative delay.
    TempDir work;
    work.Write("config.yaml", body);
    env::MapEnv none;
    auto loaded = Load({}, none, Host{"linux", work.path(), ""});
    ASSERT_TRUE(loaded) << body;
    EXPECT_FALSE(loaded->updates.enabled) << body;
  }
}

TEST_F(ConfigTest, GracePeriodFromFileAndOption) {
  work_.Write("config.yaml", "safe_delete:\n  grace_period: 10m\n");
  auto cfg = LoadLinux();
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->safe_delete.grace_period, std::chrono::minutes(10));
  cfg = LoadLinux({"-safe-delete-grace-period=1m"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->safe_delete.grace_period, std::chrono::minutes(1));

  work_.Write("config.yaml", "safe_delete:\n  grace_period: ten\n");
  cfg = LoadLinux();
  ASSERT_FALSE(cfg);
  // The message names the dotted key. The text is valid YAML, so it fails as a duration and not as
  // a decoding error.
  EXPECT_THAT(cfg.error().Message(), StartsWith("parse safe_delete.grace_period: "));
}

TEST_F(ConfigTest, FileDecoding) {
  struct Case {
    std::string body;
    std::string want_error;  // prefix; empty: success
  };
  // Three outcomes are covered. Empty files, unknown keys and missing values load; wrong types and
  // broken YAML fail as decoding errors; durations are decoded first and fail separately, so 5 is
  // refused for lacking a unit. In the last row the invalid address after the --- separator has no
  // effect, because only the first document is used.
  const std::vector<Case> cases = {
      {"", ""},
      {"# only a comment\n", ""},
      {"unknown: 1\nserver:\n  other: x\n  listen:\n", ""},
      {"server:\n", ""},
      {"scheduler:\n  concurrency: abc\n", "decode configuration file: line 2: "},
      {"scheduler:\n  concurrency: 0x10\n", "decode configuration file: "},
      {"server:\n  open_browser: maybe\n", "decode configuration file: "},
      {"security:\n  trusted_proxy_cidrs: 10.0.0.0/8\n", "decode configuration file: "},
      {"server: [1, 2]\n", "decode configuration file: "},
      {"server:\n  listen: [\n", "decode configuration file: "},
      {"just text\n", "decode configuration file: "},
      {"security:\n  session_duration: 5\n", "parse security.session_duration: "},
      {"scheduler:\n  interval: x\n", "parse scheduler.interval: "},
      {"updates:\n  interval: x\n", "parse updates.interval: "},
      {"updates:\n  startup_delay: x\n", "parse updates.startup_delay: "},
      {"server:\n  listen: 127.0.0.1:1\n---\nserver:\n  listen: bad\n", ""},
  };
  for (const Case& c : cases) {
    TempDir work;
    work.Write("config.yaml", c.body);
    env::MapEnv none;
    auto cfg = Load({}, none, Host{"linux", work.path(), ""});
    if (c.want_error.empty()) {
      EXPECT_TRUE(cfg) << c.body << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.body;
      EXPECT_THAT(cfg.error().Message(), StartsWith(c.want_error)) << c.body;
    }
  }

  // Null values keep the defaults; present values replace them.
  work_.Write("config.yaml",
              "server:\n  listen: ~\n  open_browser: no\n"
              "log:\n  level: ''\n  file:\n    max_backups: 3\n"
              "security:\n  trusted_proxy_cidrs:\n");
  // The empty level in the file would be refused by itself. The option replaces it and the load
  // succeeds, so validation has to run after the layers are merged.
  auto cfg = LoadLinux({"-log-level", "error"});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->server.listen, "127.0.0.1:8080");
  // The file accepts the YAML word no as false, whereas the command line refuses yes for a boolean
  // option.
  EXPECT_FALSE(cfg->server.open_browser);
  EXPECT_EQ(cfg->log.file.max_backups, 3);
}

TEST_F(ConfigTest, ExplicitFileChoice) {
  auto missing = LoadLinux({"-config", "missing.yaml"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(),
            "read configuration file: open missing.yaml: no such file or directory");
  // A file named explicitly must already exist. Load neither creates it nor falls back to writing
  // the usual config.yaml.
  EXPECT_FALSE(fs::exists(work_.Join("missing.yaml")));
  EXPECT_FALSE(fs::exists(work_.Join("config.yaml")));

  env_.Set("TAMRIK_CONFIG_FILE", "nope.yaml");
  missing = LoadLinux();
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().Message(), StartsWith("read configuration file: "));

  // An explicit file elsewhere keeps the data paths relative.
  TempDir other;
  other.Write("conf/custom.yaml", "server:\n  listen: 127.0.0.1:7000\n");
  // Program data is available here, yet the database path below stays relative, so an explicit
  // file also bypasses the product folder.
  env::MapEnv program = OneVar("ProgramData", program_data_.path());
  auto cfg = Load({"--config=" + other.Join("conf/custom.yaml")}, program, WindowsHost());
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_EQ(cfg->config_path, other.Join("conf/custom.yaml"));
  EXPECT_EQ(cfg->server.listen, "127.0.0.1:7000");
  EXPECT_EQ(cfg->database.path, "data/quorel.db");

  auto empty = LoadLinux({"-config="});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "configuration file path must not be empty");

  // Writing a child file turns dir.yaml into a directory: the name exists but cannot be read as a
  // configuration file.
  work_.Write("dir.yaml/x", "");
  auto dir = LoadLinux({"-config", "dir.yaml"});
  ASSERT_FALSE(dir);
  EXPECT_THAT(dir.error().Message(), StartsWith("read configuration file: "));
}

TEST_F(ConfigTest, CommandLineOptions) {
  struct Case {
    std::vector<std::string> args;
    std::string want_error;  // exact; empty: success
  };
  // One or two leading dashes are accepted and three are not, and messages print the name with a
  // single dash. Boolean options take a value only after an equals sign, so in the second row foo
  // is a leftover argument and not the value of -headless. A lone dash also counts as an ordinary
  // argument.
  const std::vector<Case> cases = {
      {{"foo"}, "unexpected command line argument \"foo\""},
      {{"-headless", "foo", "-minimized"}, "unexpected command line argument \"foo\""},
      {{"-"}, "unexpected command line argument \"-\""},
      {{"-nope"}, "parse command line: flag provided but not defined: -nope"},
      {{"--help"}, "parse command line: flag provided but not defined: -help"},
      {{"-listen"}, "parse command line: flag needs an argument: -listen"},
      {{"---listen=x"}, "parse command line: bad flag syntax: ---listen=x"},
      {{"-=x"}, "parse command line: bad flag syntax: -=x"},
      {{"-headless=yes"},
       "parse command line: invalid value \"yes\" for flag -headless: invalid boolean \"yes\""},
      {{"-scheduler-concurrency", "four"},
       "parse command line: invalid value \"four\" for flag -scheduler-concurrency: invalid "
       "integer \"four\""},
      {{"-scheduler-interval=5"}, "parse command line: invalid value \"5\" for flag "
                                  "-scheduler-interval: time: missing unit in duration \"5\""},
      {{"-headless", "-minimized=T", "--cookie-secure=0", "-log-format", "JSON"}, ""},
      {{"--", "-headless"}, "unexpected command line argument \"-headless\""},
  };
  for (const Case& c : cases) {
    TempDir work;
    env::MapEnv none;
    auto cfg = Load(c.args, none, Host{"linux", work.path(), ""});
    if (c.want_error.empty()) {
      // Rows need at least one argument, since the first one labels a failure.
      ASSERT_TRUE(cfg) << c.args[0] << ": " << cfg.error().Message();
    } else {
      ASSERT_FALSE(cfg) << c.args[0];
      EXPECT_EQ(cfg.error().Message(), c.want_error);
      // A failed parse writes no file.
      EXPECT_FALSE(fs::exists(work.Join("config.yaml")));
    }
  }

  auto cfg = LoadLinux({"-headless", "-minimized=T", "--cookie-secure=0", "-log-format", "JSON",
                        "-trusted-proxy-cidrs", "a,,b", "-session-duration=1h",
                        "--scheduler-interval", "30s"});
  ASSERT_TRUE(cfg) << cfg.error().Message();
  EXPECT_TRUE(cfg->server.headless);
  EXPECT_TRUE(cfg->server.minimized);
  EXPECT_FALSE(cfg->security.cookie_secure);
  EXPECT_EQ(cfg->log.format, "JSON");
  // As with the variable, the option is split at commas and an empty entry between two of them is
  // kept.
  EXPECT_EQ(cfg->security.trusted_proxy_cidrs, (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(cfg->security.session_lifetime, std::chrono::hours(1));
  EXPECT_EQ(cfg->scheduler.interval, std::chrono::seconds(30));
  // A value option takes the next argument even when it looks like an option.
  cfg = LoadLinux({"-database", "-headless"});
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->database.path, "-headless");
  EXPECT_FALSE(cfg->server.headless);
}

// Calls Validate directly, where a broken update rule is an error. Load switches update checks off
// for the same kind of mistake.
TEST(ConfigValidateTest, Rules) {
  Host host{"linux", "", ""};
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string want_error;  // exact; empty: valid
  };
  // Each change starts from valid defaults, so the expected message belongs to the field it
  // touches. Ports must be numbers from 1 to 65535, which excludes 0, 65536 and service names.
  // Level names are compared without case or outer spaces, while messages quote the value as
  // written.
  const std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"ipv6 listen", [](Config& c) { c.server.listen = "[::1]:8080"; }, ""},
      {"empty host", [](Config& c) { c.server.listen = ":8080"; },
       "invalid listen address \":8080\": host must not be empty"},
      {"port zero", [](Config& c) { c.server.listen = "localhost:0"; },
       "invalid listen address \"localhost:0\": port must be between 1 and 65535"},
      {"named port", [](Config& c) { c.server.listen = "localhost:http"; },
       "invalid listen address \"localhost:http\": port must be between 1 and 65535"},
      {"port too big", [](Config& c) { c.server.listen = "localhost:65536"; },
       "invalid listen address \"localhost:65536\": port must be between 1 and 65535"},
      {"no port", [](Config& c) { c.server.listen = "localhost"; },
       "invalid listen address \"localhost\": address localhost: missing port in address"},
      {"bare ipv6", [](Config& c) { c.server.listen = "::1:80"; },
       "invalid listen address \"::1:80\": address ::1:80: too many colons in address"},
      {"database", [](Config& c) { c.database.path = "   "; }, "database path must not be empty"},
      {"session", [](Config& c) { c.security.session_lifetime = {}; },
       "session duration must be positive"},
      {"interval", [](Config& c) { c.scheduler.interval = -std::chrono::seconds(1); },
       "scheduler interval must be positive"},
      {"concurrency", [](Config& c) { c.scheduler.concurrency = 0; },
       "scheduler concurrency must be positive"},
      {"grace", [](Config& c) { c.safe_delete.grace_period = -std::chrono::seconds(1); },
       "safe delete grace period must not be negative"},
      {"channel", [](Config& c) { c.updates.channel = " Nightly"; },
       "invalid update channel \" Nightly\""},
      {"channel off", [](Config& c) {
         // With updates off the channel is not checked, so an unknown name is accepted.
         c.updates.enabled = false;
         c.updates.channel = "x";
       }, ""},
      {"feed", [](Config& c) { c.updates.feed_url = "example.com/x"; },
       "update feed_url must be an absolute HTTP/HTTPS URL"},
      {"update interval", [](Config& c) { c.updates.interval = {}; },
       "update interval must be positive"},
      {"update delay", [](Config& c) { c.updates.startup_delay = -std::chrono::seconds(1); },
       "update startup_delay must not be negative"},
      {"level", [](Config& c) { c.log.level = "Warning"; }, "invalid log level \"Warning\""},
      {"level case", [](Config& c) { c.log.level = " ERROR "; }, ""},
      {"format", [](Config& c) { c.log.format = "xml"; }, "invalid log format \"xml\""},
      {"file path", [](Config& c) { c.log.file.path = ""; },
       "log file path must not be empty when the log file is enabled"},
      {"file path off", [](Config& c) {
         // With the log file off, an empty path and a zero size are both accepted.
         c.log.file.enabled = false;
         c.log.file.path = "";
         c.log.file.max_size_mb = 0;
       }, ""},
      {"size", [](Config& c) { c.log.file.max_size_mb = 0; },
       "log file max_size_mb must be positive"},
      {"backups", [](Config& c) { c.log.file.max_backups = 0; },
       "log file max_backups must be positive"},
      {"age", [](Config& c) { c.log.file.max_age_days = -1; },
       "log file max_age_days must be positive"},
      {"access", [](Config& c) { c.log.access_file = "\t \t"; },
       "log access_file path must not be empty when the log file is enabled"},
      {"same file", [](Config& c) {
         // The two strings differ, but both clean to data/logs/x.log. Comparing the raw text would
         // let two logs share one file.
         c.log.access_file = "data/logs/x.log";
         c.log.file.path = "data//logs/./x.log";
       }, "log access_file path must differ from the application log file path"},
  };
  for (const Case& c : cases) {
    // A new Config for each row keeps one row's change from reaching the next.
    Config cfg = Defaults("", host);
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.want_error.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().Message(), c.want_error) << c.name;
    }
  }
}

TEST(CleanPathTest, Table) {
  struct Case {
    std::string in;
    bool windows;
    std::string want;
  };
  // Cleaning works on the text alone. An empty path becomes a dot, a parent step cancels the name
  // before it, one above the root disappears, and leading ones in a relative path stay.
  // Backslashes are separators only when the Windows flag is set; otherwise they are ordinary
  // characters. A bare drive becomes "C:." because it means the current directory on that drive,
  // not its root.
  const std::vector<Case> cases = {
      {"", false, "."},
      {"data//logs/./x.log", false, "data/logs/x.log"},
      {"/a/b/../c/", false, "/a/c"},
      {"../../a", false, "../../a"},
      {"/../a", false, "/a"},
      {"a/..", false, "."},
      {"data\\logs\\.\\x.log", false, "data\\logs\\.\\x.log"},
      {"data\\logs\\.\\x.log", true, "data\\logs\\x.log"},
      {"data/logs/x.log", true, "data\\logs\\x.log"},
      {"C:/ProgramData//Quorel/", true, "C:\\ProgramData\\Quorel"},
      {"C:", true, "C:."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CleanPath(c.in, c.windows), c.want) << c.in;
  }
  // On Windows both separators must lead to one spelling, here data\logs\x.log, so that cleaned
  // paths can be compared as plain strings.
  EXPECT_EQ(CleanPath("data/logs/x.log", true), CleanPath("data\\logs\\.\\x.log", true));
}

}  // namespace
}  // namespace config
