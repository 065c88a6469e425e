// Structured logging: a message plus key/value attributes at one of four
// levels, written by sinks (a console sink on standard error in text or
// JSON, a JSON file sink with size-triggered rotation, the HTTP access log).
// Every sink masks attributes with secret-looking keys and writes errors as
// their sanitised detail text. Logging never fails the caller.
//
//   auto log = logging::New("info", "text", true, "data/logs/quorel.log", 50, 7, 28);
//   log->Info("zone reconciled", {{"zone_id", id}, {"duration_ms", ms}});
//   log->Warn("sync failed", {logging::ErrorAttr(err)});
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "internal/errs/errs.h"
#include "internal/timeutil/timeutil.h"

namespace logging {

class RotatingFileWriter;

// Levels, lowest first. Values between the named ones are allowed and are
// written as the next lower name with an offset ("INFO+2").
enum class Level : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

// "DEBUG", "INFO", "WARN", "ERROR", or a name with an offset.
std::string LevelString(Level level);
// "debug", "info", "warn" or "error", trimmed and in any case; anything else
// is "invalid log level %q" naming the text as written.
errs::Result<Level> ParseLevel(std::string_view name);

struct Attr;

// An attribute value: text, number, switch, duration, time, group of
// attributes, error, a value computed when the record is written, or a list
// of texts (a JSON array; "[a b]" as plain text).
class Value {
 public:
  enum class Kind {
    kString, kInt64, kUint64, kFloat64, kBool, kDuration, kTime, kGroup, kError, kLazy, kList
  };

  Value() : v_(std::string()) {}
  Value(std::string v) : v_(std::move(v)) {}  // NOLINT: implicit by design
  Value(std::string_view v) : v_(std::string(v)) {}
  Value(const char* v) : v_(std::string(v == nullptr ? "" : v)) {}
  Value(bool v) : v_(v) {}
  template <typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  Value(T v) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(v);
    } else {
      v_ = static_cast<uint64_t>(v);
    }
  }
  template <typename T>
    requires std::is_floating_point_v<T>
  Value(T v) : v_(static_cast<double>(v)) {}  // NOLINT
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d)  // NOLINT
      : v_(std::chrono::duration_cast<timeutil::Duration>(d)) {}
  template <typename D>
  Value(std::chrono::sys_time<D> t)  // NOLINT
      : v_(std::chrono::time_point_cast<timeutil::Duration>(t)) {}
  Value(errs::Error err) : v_(std::move(err)) {}  // NOLINT
  Value(std::vector<std::string> list)  // NOLINT
      : v_(std::make_shared<const std::vector<std::string>>(std::move(list))) {}

  static Value Group(std::vector<Attr> attrs);
  static Value Lazy(std::function<Value()> compute);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  const std::string& str() const { return std::get<std::string>(v_); }
  int64_t int64() const { return std::get<int64_t>(v_); }
  uint64_t uint64() const { return std::get<uint64_t>(v_); }
  double float64() const { return std::get<double>(v_); }
  bool boolean() const { return std::get<bool>(v_); }
  timeutil::Duration duration() const { return std::get<timeutil::Duration>(v_); }
  timeutil::Time time() const { return std::get<timeutil::Time>(v_); }
  const std::vector<Attr>& group() const;
  const std::vector<std::string>& list() const;
  const errs::Error& error() const { return std::get<errs::Error>(v_); }

  // The value with computed values computed (at most a few levels deep).
  Value Resolve() const;
  // The plain text form: text as is, numbers in decimal, durations as
  // "1h2m3s", times in RFC 3339 (local offset), errors as their text,
  // groups as "[k=v ...]".
  std::string String() const;

 private:
  using GroupPtr = std::shared_ptr<const std::vector<Attr>>;
  using LazyPtr = std::shared_ptr<const std::function<Value()>>;
  using ListPtr = std::shared_ptr<const std::vector<std::string>>;
  std::variant<std::string, int64_t, uint64_t, double, bool, timeutil::Duration, timeutil::Time,
               GroupPtr, errs::Error, LazyPtr, ListPtr>
      v_;
};

struct Attr {
  std::string key;
  Value value;
};

// A group attribute: members under one key (empty key: members inline).
Attr Group(std::string key, std::vector<Attr> members);
// The attribute "error" holding err; sinks write its sanitised detail text.
Attr ErrorAttr(errs::Error err);

struct Record {
  timeutil::Time time{};
  Level level = Level::kInfo;
  std::string message;
  std::vector<Attr> attrs;
};

// Where a sink writes. One Write per record (one whole line).
class Writer {
 public:
  virtual ~Writer() = default;
  virtual errs::Result<size_t> Write(std::string_view data) = 0;
};

// Standard error, written with plain write calls.
std::shared_ptr<Writer> StderrWriter();

// A sink or a stage in front of sinks. Handlers are immutable once built;
// WithAttrs and WithGroup return derived handlers.
class Handler : public std::enable_shared_from_this<Handler> {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(Level level) const = 0;
  // Writes the record; an error means this sink lost it.
  virtual errs::Status Handle(const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string_view name) const = 0;
  // Whether Close releases something (a log file).
  virtual bool CanClose() const { return false; }
  virtual errs::Status Close() const { return {}; }
};

// The text console sink: "2026-03-07 09:05:02 INFO  message k=v ...".
class ConsoleHandler final : public Handler {
 public:
  ConsoleHandler(std::shared_ptr<Writer> writer, Level level);
  bool Enabled(Level level) const override { return level >= level_; }
  errs::Status Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<std::mutex> mutex_;  // shared with every derived handler
  Level level_;
  std::string group_;
  std::vector<Attr> attrs_;
};

// One JSON object per line: "time", "level", "msg", then the attributes;
// groups become nested objects.
class JSONHandler final : public Handler {
 public:
  JSONHandler(std::shared_ptr<Writer> writer, Level level);
  bool Enabled(Level level) const override { return level >= level_; }
  errs::Status Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  struct Segment {
    std::string group;  // empty for the top level
    std::vector<Attr> attrs;
  };
  std::shared_ptr<Writer> writer_;
  std::shared_ptr<std::mutex> mutex_;
  Level level_;
  std::vector<Segment> segments_;  // never empty
};

// Masks attributes whose key holds a secret fragment, writes errors as
// their sanitised detail text and drops attributes with an empty key;
// groups are redacted member by member.
class RedactionHandler final : public Handler {
 public:
  explicit RedactionHandler(std::shared_ptr<const Handler> next) : next_(std::move(next)) {}
  bool Enabled(Level level) const override { return next_->Enabled(level); }
  errs::Status Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;

 private:
  std::shared_ptr<const Handler> next_;
};

// Feeds every record to each sink in order.
class FanOutHandler final : public Handler {
 public:
  explicit FanOutHandler(std::vector<std::shared_ptr<const Handler>> handlers)
      : handlers_(std::move(handlers)) {}
  bool Enabled(Level level) const override;
  errs::Status Handle(const Record& record) const override;
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override;
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override;
  bool CanClose() const override;
  errs::Status Close() const override;

 private:
  std::vector<std::shared_ptr<const Handler>> handlers_;
};

// Owns the rotating file under a file sink and closes it. Derived handlers
// are the wrapped handler's derivatives and cannot close the file.
class RotatingCloserHandler final : public Handler {
 public:
  RotatingCloserHandler(std::shared_ptr<const Handler> next,
                        std::shared_ptr<RotatingFileWriter> file)
      : next_(std::move(next)), file_(std::move(file)) {}
  bool Enabled(Level level) const override { return next_->Enabled(level); }
  errs::Status Handle(const Record& record) const override { return next_->Handle(record); }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return next_->WithAttrs(std::move(attrs));
  }
  std::shared_ptr<const Handler> WithGroup(std::string_view name) const override {
    return next_->WithGroup(name);
  }
  bool CanClose() const override { return true; }
  errs::Status Close() const override;

 private:
  std::shared_ptr<const Handler> next_;
  std::shared_ptr<RotatingFileWriter> file_;
};

// Whether an attribute key is secret: its lower-cased text contains
// "api_key", "api_token", "token", "password", "secret", "authorization",
// "credential", "accesskey", "accessinstance" or "signature".
bool IsSecretKey(std::string_view key);
// The mask written in place of a secret value.
inline constexpr std::string_view kRedacted = "[REDACTED]";

// The most bytes of a client-supplied text (request path, method, header)
// a log record keeps.
inline constexpr size_t kMaxClientTextBytes = 4096;
// A client-supplied text as log records keep it: whole when it fits,
// otherwise its first kMaxClientTextBytes bytes (on a character boundary)
// followed by "...[cut, N bytes]" with its full length.
std::string ClientText(std::string_view s);

// The front end every component logs through. A default-constructed logger
// is "no logger": it is never enabled and writes nothing. Copies share the
// handler; safe for concurrent use.
class Logger {
 public:
  Logger() = default;
  explicit Logger(std::shared_ptr<const Handler> handler,
                  std::shared_ptr<const timeutil::Clock> clock = nullptr)
      : handler_(std::move(handler)), clock_(std::move(clock)) {}

  explicit operator bool() const { return handler_ != nullptr; }
  bool Enabled(Level level) const { return handler_ != nullptr && handler_->Enabled(level); }

  void Log(Level level, std::string_view message, std::vector<Attr> attrs = {}) const;
  void Debug(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kDebug, message, std::move(attrs));
  }
  void Info(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kInfo, message, std::move(attrs));
  }
  void Warn(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kWarn, message, std::move(attrs));
  }
  void Error(std::string_view message, std::vector<Attr> attrs = {}) const {
    Log(Level::kError, message, std::move(attrs));
  }

  // A logger that adds attrs to every record.
  Logger With(std::vector<Attr> attrs) const;
  // A logger whose later attributes sit in the group name.
  Logger WithGroup(std::string_view name) const;

  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
  std::shared_ptr<const timeutil::Clock> clock_;
};

// What the loggers are built from.
struct Options {
  std::string level = "info";
  std::string format = "text";  // console: "text" (or empty) or "json"
  bool file_enabled = false;
  std::string file_path;  // application log, or the access log for NewAccessLogger
  int64_t max_size_mb = 0;
  int64_t max_backups = 0;
  int64_t max_age_days = 0;
  // Where the console sink writes; standard error when unset.
  std::shared_ptr<Writer> console;
  // Time of records and of rotation; the system clock when unset.
  std::shared_ptr<const timeutil::Clock> clock;
};

// The application logger: the console sink and, with file logging on, the
// JSON file sink with rotation (max_size_mb times 1048576 bytes).
errs::Result<Logger> New(const Options& options);
errs::Result<Logger> New(std::string_view level, std::string_view format, bool file_enabled,
                         std::string_view file_path, int64_t max_size_mb, int64_t max_backups,
                         int64_t max_age_days);

// The HTTP access logger: a JSON file sink with rotation. With file logging
// off there is no logger (an empty Logger) and no error.
errs::Result<Logger> NewAccessLogger(const Options& options);
errs::Result<Logger> NewAccessLogger(std::string_view level, bool file_enabled,
                                     std::string_view access_path, int64_t max_size_mb,
                                     int64_t max_backups, int64_t max_age_days);

// Closes the files of a logger built by New or NewAccessLogger; nothing to
// do for no logger or a console-only logger.
errs::Status Close(const Logger& logger);

}  // namespace logging
