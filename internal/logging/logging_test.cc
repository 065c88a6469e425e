/*
 * Checks the logging sinks and front end by comparing the exact text they write. Formatting tests
 * hand a fixed Record straight to a ConsoleHandler or JSONHandler over an in-memory writer, while
 * the others build loggers through New, NewAccessLogger or the Logger constructor and read back
 * the memory writer or files in a temporary directory. Exact comparison works because the time
 * zone is pinned once for the suite and the tests' loggers that write records take their time from
 * a fake clock set to the same instant as the fixed records. File output is compared after Close.
 */
#include "internal/logging/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/apperror/apperror.h"
#include "internal/text/text.h"
#include "internal/logging/rotate.h"

namespace logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Collects what a sink writes.
class StringWriter final : public Writer {
 public:
  // Stores one entry per call, so the size of writes() counts records as well as text. Returning
  // the full length reports a complete write.
  errs::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu_);
    writes_.emplace_back(data);
    return data.size();
  }
  // Returns a copy made under the lock, so a caller can walk the result without holding mu_.
  std::vector<std::string> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  // Takes no lock of its own because writes() already does; locking mu_ here as well and calling
  // writes() under it would lock a non-recursive mutex twice.
  std::string all() const {
    std::string out;
    for (const auto& w : writes()) out += w;
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mu_;
  std::vector<std::string> writes_;
};

// Refuses every write with the same error, so a test can recognise that text when it comes back
// through the handlers.
class FailingWriter final : public Writer {
 public:
  errs::Result<size_t> Write(std::string_view) override {
    return errs::Fail(errs::New("disk on fire"));
  }
};

// Owns a fresh directory and deletes it with its contents on destruction. Tests declare it before
// their loggers, so it is destroyed after them.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "logging_test_XXXXXX").string();
    // mkdtemp replaces the trailing X characters in place and returns the same buffer, hence the
    // writable local string; the path is copied into path_ before that string goes away.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing, which must
    // not happen in a destructor.
    fs::remove_all(path_, ec);
  }
  std::string Join(std::string_view rel) const { return (fs::path(path_) / rel).string(); }

 private:
  std::string path_;
};

// A file that cannot be opened reads as empty text and not as a failure, so a check that something
// is absent needs a second check that something is present.
std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// 2026-03-07T01:05:02.123Z, which is 09:05:02 at +08:00.
timeutil::Time FixedTime() {
  using namespace std::chrono;
  // The 123 milliseconds are there to tell the sinks apart: the JSON form prints them as ".123",
  // the console form stops at whole seconds.
  return timeutil::Time(sys_days(year(2026) / 3 / 7)) + hours(1) + minutes(5) + seconds(2) +
         milliseconds(123);
}

// Gives each test its own fake clock and the helpers that render one record through one sink.
class LoggingTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. POSIX TZ offsets count westwards, so "XST-8"
  // lies eight hours ahead of UTC, and tzset makes the C library take up the changed variable.
  // Without this the expected local times would depend on the machine.
  static void SetUpTestSuite() {
    // A fixed local zone of +08:00 without a zone database.
    ::setenv("TZ", "XST-8", 1);
    ::tzset();
  }

  // Stamps the record with FixedTime directly, so tests that call Handle themselves need no clock.
  Record MakeRecord(Level level, std::string message, std::vector<Attr> attrs = {}) const {
    return Record{FixedTime(), level, std::move(message), std::move(attrs)};
  }

  using Derive = std::function<std::shared_ptr<const Handler>(std::shared_ptr<const Handler>)>;

  // What a handler of type H at debug level (derived by derive) writes for
  // the record.
  template <typename H>
  std::string Render(const Record& record, const Derive& derive) {
    // The handler is called directly, with neither a Logger nor a RedactionHandler in front, so
    // the result shows only the sink's own formatting.
    auto w = std::make_shared<StringWriter>();
    std::shared_ptr<const Handler> h = std::make_shared<H>(w, Level::kDebug);
    // The derived handler still writes to w, which is why the text can be read from w afterwards.
    // A null derive keeps the plain handler.
    if (derive) h = derive(h);
    // EXPECT and not ASSERT, because a fatal assertion returns without a value and so does not
    // compile in a function that returns a string.
    EXPECT_TRUE(h->Handle(record));
    return w->all();
  }
  std::string ConsoleLine(const Record& record, const Derive& derive = nullptr) {
    return Render<ConsoleHandler>(record, derive);
  }
  std::string JSONLine(const Record& record, const Derive& derive = nullptr) {
    return Render<JSONHandler>(record, derive);
  }

  // Stands still at FixedTime, as no test advances it. It feeds both the record times and the name
  // of a rotated file.
  std::shared_ptr<timeutil::FakeClock> clock_ =
      std::make_shared<timeutil::FakeClock>(FixedTime());
};

TEST_F(LoggingTest, ParseLevel) {
  struct Case {
    std::string name;
    // Unset means that the name has to be refused.
    std::optional<Level> want;
  };
  // Blanks around a name and its case do not matter, but the whole name must match: "Warning" is
  // refused although "Warn" is accepted.
  const std::vector<Case> cases = {
      {"debug", Level::kDebug}, {" INFO ", Level::kInfo}, {"Warn", Level::kWarn},
      {"ERROR", Level::kError}, {"Warning", std::nullopt}, {"", std::nullopt},
      {"trace", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseLevel(c.name);
    if (c.want) {
      // Fatal, since the next line dereferences the result.
      ASSERT_TRUE(got) << c.name;
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got) << c.name;
      // The message carries the name with its case kept, for example "Warning" and not "warning".
      EXPECT_EQ(got.error().Message(), "invalid log level " + text::Quote(c.name));
    }
  }
  EXPECT_EQ(LevelString(Level::kWarn), "WARN");
  // The offset counts from the nearest named level at or below: 2 is kInfo (0) plus 2 and 9 is
  // kError (8) plus 1. Below kDebug (-4) there is no lower name, so -6 becomes DEBUG with a
  // negative offset.
  EXPECT_EQ(LevelString(static_cast<Level>(2)), "INFO+2");
  EXPECT_EQ(LevelString(static_cast<Level>(-6)), "DEBUG-2");
  EXPECT_EQ(LevelString(static_cast<Level>(9)), "ERROR+1");
}

// Each case compares the whole line including its newline, so a stray blank or an attribute that
// should have been dropped also fails.
TEST_F(LoggingTest, ConsoleLineForms) {
  struct Case {
    std::string name;
    Record record;
    std::string want;
  };
  // The level is padded to five characters, which gives INFO two blanks and DEBUG one, while the
  // longer "INFO+2" is not cut. A value is quoted when it holds a blank, "=", a quote or a
  // newline; "héllo" stays bare. The attribute with the empty value disappears from the line, as
  // do empty groups and empty keys. The list {"a", "b"} becomes "[a b]" and is quoted for its
  // blank, but "[s4]" is not.
  const std::vector<Case> cases = {
      {"info without attributes", MakeRecord(Level::kInfo, "hello"),
       "2026-03-07 09:05:02 INFO  hello\n"},
      {"empty message", MakeRecord(Level::kWarn, ""), "2026-03-07 09:05:02 WARN  -\n"},
      {"debug", MakeRecord(Level::kDebug, "d"), "2026-03-07 09:05:02 DEBUG d\n"},
      {"error", MakeRecord(Level::kError, "e"), "2026-03-07 09:05:02 ERROR e\n"},
      {"other level", MakeRecord(static_cast<Level>(2), "x"), "2026-03-07 09:05:02 INFO+2 x\n"},
      {"bare and quoted values",
       MakeRecord(Level::kInfo, "m",
                  {{"plain", "a.b-c/d:e@f"},
                   {"blank", "a b"},
                   {"eq", "x=y"},
                   {"quote", "say \"hi\""},
                   {"newline", "a\nb"},
                   {"empty", ""},
                   {"unicode", "héllo"}}),
       "2026-03-07 09:05:02 INFO  m plain=a.b-c/d:e@f blank=\"a b\" eq=\"x=y\" "
       "quote=\"say \\\"hi\\\"\" newline=\"a\\nb\" unicode=héllo\n"},
      {"typed values",
       MakeRecord(Level::kInfo, "m",
                  {{"n", -3},
                   {"u", size_t{7}},
                   {"b", true},
                   {"f", 1.5},
                   {"d", std::chrono::milliseconds(1500)}}),
       "2026-03-07 09:05:02 INFO  m n=-3 u=7 b=true f=1.5 d=1.5s\n"},
      {"groups",
       MakeRecord(Level::kInfo, "m",
                  {Group("req", {{"id", "r1"}, {"path", "/api/v1"}}),
                   Group("empty", {}),
                   Group("", {{"inline", 1}}),
                   Group("outer", {Group("inner", {{"k", "v"}})}),
                   {"", "dropped"}}),
       "2026-03-07 09:05:02 INFO  m req.id=r1 req.path=/api/v1 inline=1 outer.inner.k=v\n"},
      {"computed value",
       MakeRecord(Level::kInfo, "m", {{"lazy", Value::Lazy([] { return Value("x y"); })}}),
       "2026-03-07 09:05:02 INFO  m lazy=\"x y\"\n"},
      {"lists",
       MakeRecord(Level::kInfo, "m",
                  {{"one", std::vector<std::string>{"s4"}},
                   {"two", std::vector<std::string>{"a", "b"}},
                   {"none", std::vector<std::string>{}}}),
       "2026-03-07 09:05:02 INFO  m one=[s4] two=\"[a b]\" none=[]\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConsoleLine(c.record), c.want) << c.name;
  }
}

// The console sink keeps a single group path and applies it to all bound attributes when it
// writes. So "a", bound before the group was opened, still comes out as g.a, unlike in the JSON
// sink. WithGroup with an empty name adds nothing to the path.
TEST_F(LoggingTest, ConsoleBoundAttributesTakeTheCurrentGroupPath) {
  auto derive = [](std::shared_ptr<const Handler> h) {
    return h->WithAttrs({{"a", 1}})->WithGroup("")->WithGroup("g")->WithAttrs({{"b", 2}});
  };
  EXPECT_EQ(ConsoleLine(MakeRecord(Level::kInfo, "m", {{"c", 3}}), derive),
            "2026-03-07 09:05:02 INFO  m g.a=1 g.b=2 g.c=3\n");
}

TEST_F(LoggingTest, JSONRecordForms) {
  EXPECT_EQ(JSONLine(MakeRecord(Level::kInfo, "hello")),
            "{\"time\":\"2026-03-07T09:05:02.123+08:00\",\"level\":\"INFO\",\"msg\":\"hello\"}\n");
  EXPECT_EQ(
      JSONLine(MakeRecord(Level::kWarn, "m \"q\"",
                          {{"s", "a\tb\x01"},
                           {"n", int64_t{-5}},
                           {"b", false},
                           {"f", 0.25},
                           {"d", std::chrono::seconds(2)},
                           {"t", FixedTime()},
                           {"bad", std::string("\xff")},
                           Group("req", {{"id", "r1"}, {"", "x"}}),
                           Group("none", {}),
                           Group("", {{"flat", 1}}),
                           {"", "dropped"}})),
      "{\"time\":\"2026-03-07T09:05:02.123+08:00\",\"level\":\"WARN\",\"msg\":\"m \\\"q\\\"\","
      "\"s\":\"a\\tb\\u0001\",\"n\":-5,\"b\":false,\"f\":0.25,\"d\":2000000000,"
      "\"t\":\"2026-03-07T09:05:02.123+08:00\",\"bad\":\"\\ufffd\",\"req\":{\"id\":\"r1\"},"
      "\"flat\":1}\n");
  // Bound attributes stay at the level where they were bound; record
  // attributes go into the innermost group; empty groups are left out.
  auto derive = [](std::shared_ptr<const Handler> h) {
    // "a" is bound at the top level, "b" inside g, and h is opened last with nothing bound to it,
    // so only record attributes can fill it.
    return h->WithAttrs({{"a", 1}})->WithGroup("g")->WithAttrs({{"b", 2}})->WithGroup("h");
  };
  EXPECT_EQ(JSONLine(MakeRecord(Level::kDebug, "m", {{"c", 3}}), derive),
            "{\"time\":\"2026-03-07T09:05:02.123+08:00\",\"level\":\"DEBUG\",\"msg\":\"m\","
            "\"a\":1,\"g\":{\"b\":2,\"h\":{\"c\":3}}}\n");
  // Without record attributes h stays empty and is left out, while g remains because it holds "b".
  EXPECT_EQ(JSONLine(MakeRecord(Level::kError, "m"), derive),
            "{\"time\":\"2026-03-07T09:05:02.123+08:00\",\"level\":\"ERROR\",\"msg\":\"m\","
            "\"a\":1,\"g\":{\"b\":2}}\n");
  // Lists of texts are arrays.
  EXPECT_EQ(JSONLine(MakeRecord(Level::kInfo, "m",
                                {{"l", std::vector<std::string>{"a", "b\"c"}},
                                 {"e", std::vector<std::string>{}},
                                 {"lazy", Value::Lazy([] { return Value(std::vector<std::string>{"x"}); })}})),
            "{\"time\":\"2026-03-07T09:05:02.123+08:00\",\"level\":\"INFO\",\"msg\":\"m\","
            "\"l\":[\"a\",\"b\\\"c\"],\"e\":[],\"lazy\":[\"x\"]}\n");
  // Whole seconds print no fraction.
  Record whole = MakeRecord(Level::kInfo, "m");
  // Drops the 123 milliseconds. The result counts seconds and converts back to the finer time type
  // without loss.
  whole.time = std::chrono::floor<std::chrono::seconds>(whole.time);
  EXPECT_THAT(JSONLine(whole), StartsWith("{\"time\":\"2026-03-07T09:05:02+08:00\""));
}

TEST_F(LoggingTest, ClientTextIsCutMarked) {
  EXPECT_EQ(ClientText(""), "");
  EXPECT_EQ(ClientText("/api/v1/version"), "/api/v1/version");
  // Exactly at the limit: the text still counts as fitting and gets no mark.
  std::string fits(kMaxClientTextBytes, 'a');
  EXPECT_EQ(ClientText(fits), fits);
  // The slash plus 1048576 characters make the 1048577 bytes named in the mark, which gives the
  // full length and not the number of bytes removed.
  std::string long_path = "/" + std::string(1 << 20, 'x');
  EXPECT_EQ(ClientText(long_path),
            long_path.substr(0, kMaxClientTextBytes) + "...[cut, 1048577 bytes]");
  // The cut never splits a character.
  std::string wide = std::string(kMaxClientTextBytes - 1, 'a') + "\u00e9" + "tail";
  // "é" takes two bytes, at offsets 4095 and 4096, so a cut at 4096 would keep only its first
  // half. The cut therefore moves back to 4095, and the mark names 4095 + 2 + 4 = 4101 bytes.
  EXPECT_EQ(ClientText(wide), std::string(kMaxClientTextBytes - 1, 'a') + "...[cut, " +
                                  std::to_string(wide.size()) + " bytes]");
}

// Sends the same secret value through five outputs: two text and JSON consoles, their two log
// files and the access log.
TEST_F(LoggingTest, EverySinkRedactsSecretKeys) {
  TempDir dir;
  auto console_text = std::make_shared<StringWriter>();
  auto console_json = std::make_shared<StringWriter>();
  Options text_options;
  text_options.level = "debug";
  text_options.console = console_text;
  text_options.clock = clock_;
  text_options.file_enabled = true;
  text_options.file_path = dir.Join("logs/app.log");
  text_options.max_size_mb = 1;
  text_options.max_backups = 2;
  text_options.max_age_days = 3;
  // Copies the level, clock and limits; the console and file path must then be replaced, or both
  // loggers would write to the same places.
  Options json_options = text_options;
  json_options.format = "json";
  json_options.console = console_json;
  json_options.file_path = dir.Join("logs/app2.log");
  Options access_options = text_options;
  access_options.file_path = dir.Join("logs/access.log");

  auto text_log = New(text_options);
  auto json_log = New(json_options);
  auto access_log = NewAccessLogger(access_options);
  ASSERT_TRUE(text_log && json_log && access_log);

  // Mixed case and surrounding text are deliberate, as the match looks for a fragment in the
  // lower-cased key: "AccessKeyId" contains "accesskey".
  const std::vector<std::string> secret_keys = {
      "user_token", "AccessKeyId", "x-signature", "Authorization", "api_key", "PASSWORD",
      "client_secret", "credentialRef", "AccessInstanceID", "API_TOKEN"};
  for (const Logger* log : {&*text_log, &*json_log, &*access_log}) {
    std::vector<Attr> attrs;
    for (const auto& key : secret_keys) attrs.push_back({key, "hunter2"});
    attrs.push_back({"id", "visible-id"});
    // Only the secret member is masked here; "path" must survive beside it.
    attrs.push_back(Group("req", {{"session_token", "hunter2"}, {"path", "/x"}}));
    // The group's own key contains "credential", so a single mask replaces the whole group,
    // although "user" alone would not be secret.
    attrs.push_back(Group("credentials", {{"user", "hunter2"}}));
    // The bound attribute passes through WithAttrs and the others through Handle, so both ways
    // into a sink are checked for masking.
    log->With({{"bound_password", "hunter2"}}).Info("m", std::move(attrs));
  }
  // Closing comes before the files are read back, so the checks do not depend on when the text
  // reaches the disk.
  ASSERT_TRUE(Close(*text_log));
  ASSERT_TRUE(Close(*json_log));
  ASSERT_TRUE(Close(*access_log));

  const std::vector<std::string> outputs = {
      console_text->all(), console_json->all(), ReadAll(dir.Join("logs/app.log")),
      ReadAll(dir.Join("logs/app2.log")), ReadAll(dir.Join("logs/access.log"))};
  // The two presence checks matter as much as the absence check: a missing or empty file would
  // pass the first one alone.
  for (const std::string& out : outputs) {
    EXPECT_THAT(out, Not(HasSubstr("hunter2"))) << out;
    EXPECT_THAT(out, HasSubstr("visible-id")) << out;
    EXPECT_THAT(out, HasSubstr("/x")) << out;
  }
  EXPECT_THAT(console_text->all(),
              HasSubstr("bound_password=[REDACTED] user_token=[REDACTED] AccessKeyId=[REDACTED]"));
  EXPECT_THAT(console_text->all(),
              HasSubstr("req.session_token=[REDACTED] req.path=/x credentials=[REDACTED]"));
  EXPECT_THAT(console_json->all(), HasSubstr("\"x-signature\":\"[REDACTED]\""));
  EXPECT_THAT(console_json->all(),
              HasSubstr("\"req\":{\"session_token\":\"[REDACTED]\",\"path\":\"/x\"}"));
  EXPECT_FALSE(IsSecretKey("id"));
  EXPECT_FALSE(IsSecretKey(""));
  EXPECT_TRUE(IsSecretKey("X-TOKEN-\xE2\x84\xAA"));  // Kelvin sign lower-cases to k
}

TEST_F(LoggingTest, ErrorAttributeIsTheSanitisedDetailText) {
  errs::Error err = errs::Wrap(
      apperror::New("validation", errs::New("bad request to https://x.example/p?token=abc")),
      "save zone");
  std::string detail = apperror::DetailText(err);
  ASSERT_THAT(detail, Not(HasSubstr("abc")));
  // The blank makes the console sink quote the value, which the comparison with
  // text::Quote(detail) below relies on.
  ASSERT_THAT(detail, HasSubstr(" "));

  auto w = std::make_shared<StringWriter>();
  auto h = std::make_shared<RedactionHandler>(std::make_shared<ConsoleHandler>(w, Level::kInfo));
  ASSERT_TRUE(h->Handle(MakeRecord(Level::kError, "failed",
                                   {ErrorAttr(err), {"cause", err}, {"note", "plain text"}})));
  // The same error is expected in two forms: under "error" as its detail text, under "cause" as
  // its sanitised message.
  EXPECT_EQ(w->all(), "2026-03-07 09:05:02 ERROR failed error=" + text::Quote(detail) +
                          " cause=" +
                          text::Quote(apperror::SanitizeDetailText(err.Message())) +
                          " note=\"plain text\"\n");
  EXPECT_THAT(w->all(), Not(HasSubstr("token=abc")));

  // An "error" attribute holding text passes unchanged.
  auto jw = std::make_shared<StringWriter>();
  auto jh = std::make_shared<RedactionHandler>(std::make_shared<JSONHandler>(jw, Level::kInfo));
  ASSERT_TRUE(jh->Handle(MakeRecord(Level::kInfo, "m", {{"error", "as text"}})));
  EXPECT_THAT(jw->all(), HasSubstr("\"error\":\"as text\""));
  // Inside groups and bound attributes too.
  auto bound = jh->WithAttrs({ErrorAttr(err)});
  ASSERT_TRUE(bound->Handle(MakeRecord(Level::kInfo, "m", {Group("g", {ErrorAttr(err)})})));
  EXPECT_THAT(jw->all(), Not(HasSubstr("token=abc")));
  std::string json_out = jw->all();
  // Two records reached jw, one through jh and one through the handler derived from it. Two
  // newlines show that each stayed on its own line.
  EXPECT_EQ(std::count(json_out.begin(), json_out.end(), '\n'), 2);
}

TEST_F(LoggingTest, NewChoosesConsoleFormat) {
  struct Case {
    std::string format;
    std::string want_prefix;  // of the written line; empty: refused
  };
  const std::vector<Case> cases = {
      {"", "2026-03-07 09:05:02 INFO  m"},
      {"text", "2026-03-07 09:05:02 INFO  m"},
      {"  JSON ", "{\"time\":"},
      {"xml", ""},
  };
  for (const Case& c : cases) {
    auto w = std::make_shared<StringWriter>();
    Options options;
    options.format = c.format;
    options.console = w;
    options.clock = clock_;
    auto log = New(options);
    // For a refused format only the error is checked, then the loop goes on, because there is no
    // logger to use.
    if (c.want_prefix.empty()) {
      ASSERT_FALSE(log);
      EXPECT_EQ(log.error().Message(), "invalid log format " + text::Quote(c.format));
      continue;
    }
    ASSERT_TRUE(log) << c.format;
    // The options keep the default level "info", so the Debug call must write nothing and exactly
    // one write remains.
    log->Info("m");
    log->Debug("hidden");
    EXPECT_THAT(w->all(), StartsWith(c.want_prefix)) << c.format;
    EXPECT_EQ(w->writes().size(), 1u);
    EXPECT_TRUE(Close(*log));  // console only: nothing to close
  }
  Options bad_level;
  bad_level.level = "Warning";
  auto refused = New(bad_level);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "invalid log level \"Warning\"");
}

TEST_F(LoggingTest, FileLoggingWritesBothSinks) {
  TempDir dir;
  auto w = std::make_shared<StringWriter>();
  Options options;
  options.console = w;
  options.clock = clock_;
  options.file_enabled = true;
  // The temporary directory starts empty, so the logger itself has to create data/logs.
  options.file_path = dir.Join("data/logs/quorel.log");
  options.max_size_mb = 50;
  options.max_backups = 7;
  options.max_age_days = 28;
  auto log = New(options);
  ASSERT_TRUE(log) << log.error().Message();
  log->Info("started", {{"operation", "boot"}});
  EXPECT_EQ(w->all(), "2026-03-07 09:05:02 INFO  started operation=boot\n");
  ASSERT_TRUE(Close(*log));
  // Full equality also shows that the file holds just this one record.
  EXPECT_EQ(ReadAll(options.file_path),
            "{\"time\":\"2026-03-07T09:05:02.123+08:00\",\"level\":\"INFO\",\"msg\":\"started\","
            "\"operation\":\"boot\"}\n");
  // Writing after Close reopens and appends.
  log->Warn("again");
  ASSERT_TRUE(Close(*log));
  EXPECT_THAT(ReadAll(options.file_path), HasSubstr("\"msg\":\"again\""));
  // A derived logger cannot close the file but still writes to it.
  Logger derived = log->With({{"zone_id", "z"}});
  // The file handler's WithAttrs returns a derivative of the handler it wraps, so the derived
  // logger has no handle for closing. Close on it succeeds without doing anything, and the file
  // stays under the control of the original logger.
  EXPECT_FALSE(derived.handler()->CanClose());
  EXPECT_TRUE(Close(derived));

  // File writer errors are returned as they are.
  Options bad = options;
  // Only this limit differs from the options that worked above, so the refusal can come from
  // nothing else.
  bad.max_backups = 0;
  auto refused = New(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "log file max backups must be positive");
}

// Writes records until the file shrinks, which marks the rotation, then checks that the full file
// ended just below 1048576 bytes.
TEST_F(LoggingTest, SizeLimitIsMegabytes) {
  TempDir dir;
  Options options;
  options.clock = clock_;
  options.file_enabled = true;
  options.file_path = dir.Join("access.log");
  options.max_size_mb = 1;
  options.max_backups = 3;
  options.max_age_days = 1;
  auto log = NewAccessLogger(options);
  ASSERT_TRUE(log);
  // One record comes to 981 bytes: 900 of filler and 81 of JSON around it. So 1068 records
  // (1047708 bytes) fit, and the next one would pass the limit.
  const std::string filler(900, 'x');
  uintmax_t last_size = 0;
  int records = 0;
  // The file need not exist before the first record, so the count lets the first pass in.
  while (fs::exists(options.file_path) || records == 0) {
    log->Info("request", {{"pad", filler}});
    ++records;
    // Read while the log is still open, so each record has to be in the file by the time Info
    // returns.
    uintmax_t size = fs::file_size(options.file_path);
    // Leaves before last_size is updated, so it keeps the size of the file that was rotated away.
    if (size < last_size) break;  // rotated
    last_size = size;
    // Ends the loop if rotation never happens; about 1069 records are needed, so 2000 leaves ample
    // room.
    ASSERT_LT(records, 2000);
  }
  EXPECT_LE(last_size, 1048576u);
  // A record is shorter than 1000 bytes, so this proves that the file was filled until another
  // record would not fit.
  EXPECT_GT(last_size + 1000, 1048576u);
  // The name takes the clock's time in UTC, 01-05-02, whereas the records inside show 09:05:02
  // local time.
  EXPECT_TRUE(fs::exists(dir.Join("access-2026-03-07T01-05-0200.log")));
  ASSERT_TRUE(Close(*log));
}

TEST_F(LoggingTest, AccessLoggerOffIsNoLogger) {
  // With file logging off, neither the bad level, the empty path nor the zero limits are refused.
  auto log = NewAccessLogger("nonsense", false, "", 0, 0, 0);
  ASSERT_TRUE(log);
  // The Result holds a value, but that value is an empty Logger, hence the separate check on *log.
  EXPECT_FALSE(*log);
  EXPECT_FALSE(log->Enabled(Level::kError));
  log->Error("goes nowhere");
  EXPECT_TRUE(Close(*log));
  EXPECT_TRUE(Close(Logger()));
  // With file logging on, the level is checked and an unknown name is an error.
  auto bad = NewAccessLogger("loud", true, "/tmp/x.log", 1, 1, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid log level \"loud\"");
}

TEST_F(LoggingTest, FailingSinkLosesOnlyItsRecord) {
  auto good = std::make_shared<StringWriter>();
  // The failing sink comes first on purpose: the second one gets the record only if the fan-out
  // carries on after an error.
  FanOutHandler fan({std::make_shared<ConsoleHandler>(std::make_shared<FailingWriter>(),
                                                      Level::kInfo),
                     std::make_shared<JSONHandler>(good, Level::kInfo)});
  auto st = fan.Handle(MakeRecord(Level::kInfo, "m"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "disk on fire");
  EXPECT_EQ(good->writes().size(), 1u);
  EXPECT_TRUE(fan.Enabled(Level::kInfo));
  EXPECT_FALSE(fan.Enabled(Level::kDebug));

  // Through a logger the failure is dropped.
  Logger log(std::make_shared<FanOutHandler>(fan), clock_);
  // The logger holds a copy of fan, but the copy shares the same sinks, so good now counts a
  // second write. Log returns nothing, so the caller never learns of the failing sink.
  log.Info("m2");
  EXPECT_EQ(good->writes().size(), 2u);
}

TEST_F(LoggingTest, LevelFilteringAndDerivedLoggers) {
  auto w = std::make_shared<StringWriter>();
  Logger log(std::make_shared<RedactionHandler>(std::make_shared<ConsoleHandler>(w, Level::kWarn)),
             clock_);
  log.Debug("no");
  log.Info("no");
  log.Warn("yes");
  // The group is opened before the attribute is bound, and both the bound and the record attribute
  // take the "run." prefix.
  log.WithGroup("run").With({{"run_id", "r1"}}).Error("failed", {{"zone_id", "z1"}});
  EXPECT_EQ(w->all(),
            "2026-03-07 09:05:02 WARN  yes\n"
            "2026-03-07 09:05:02 ERROR failed run.run_id=r1 run.zone_id=z1\n");
  Logger none;
  none.Info("nothing");
  // Deriving from an empty logger gives another empty one, so callers can chain With without
  // checking first.
  EXPECT_FALSE(none.With({{"a", 1}}));
}

TEST_F(LoggingTest, ConcurrentLinesNeverInterleave) {
  auto w = std::make_shared<StringWriter>();
  Logger log(std::make_shared<ConsoleHandler>(w, Level::kInfo), clock_);
  {
    // jthread joins in its destructor, so the end of this inner block waits for all four threads
    // before the writes are counted.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      // t is captured by value because the loop changes it while threads are starting; log
      // outlives the threads and can be shared by reference.
      threads.emplace_back([&log, t] {
        Logger mine = log.With({{"worker", t}});
        for (int i = 0; i < 200; ++i) mine.Info("tick", {{"i", i}});
      });
    }
  }
  auto writes = w->writes();
  // 4 threads times 200 records, so none was lost or split over two writes.
  ASSERT_EQ(writes.size(), 800u);
  for (const auto& line : writes) {
    EXPECT_THAT(line, StartsWith("2026-03-07 09:05:02 INFO  tick worker="));
    // One newline per write means that each record arrived as one whole line.
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace logging
