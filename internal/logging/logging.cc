#include "internal/logging/logging.h"

#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"
#include "internal/logging/rotate.h"
#include "internal/text/text.h"

namespace logging {
namespace detail_logging {

constexpr int kMaxLazyDepth = 8;
constexpr int64_t kBytesPerMB = 1048576;

constexpr std::string_view kSecretFragments[] = {
    "api_key", "api_token",     "token",     "password",       "secret",
    "authorization", "credential", "accesskey", "accessinstance", "signature",
};

struct LocalTime {
  std::tm tm{};
  long gmtoff = 0;
  int64_t nanos = 0;
};

LocalTime ToLocal(timeutil::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  LocalTime out;
  ::localtime_r(&tt, &out.tm);
  out.gmtoff = out.tm.tm_gmtoff;
  out.nanos = (t - secs).count();
  return out;
}

// "2026-03-07 09:05:02" in local time.
void AppendConsoleTime(std::string& out, timeutil::Time t) {
  LocalTime lt = ToLocal(t);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}",
                 lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                 lt.tm.tm_min, lt.tm.tm_sec);
}

// RFC 3339 with up to nine fraction digits (trailing zeros dropped) and the
// local offset ("Z" for UTC).
void AppendRFC3339Local(std::string& out, timeutil::Time t) {
  LocalTime lt = ToLocal(t);
  fmt::format_to(std::back_inserter(out), "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}",
                 lt.tm.tm_year + 1900, lt.tm.tm_mon + 1, lt.tm.tm_mday, lt.tm.tm_hour,
                 lt.tm.tm_min, lt.tm.tm_sec);
  if (lt.nanos != 0) {
    char frac[10];
    int64_t n = lt.nanos;
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + n % 10);
      n /= 10;
    }
    int len = 9;
    while (len > 0 && frac[len - 1] == '0') --len;
    out += '.';
    out.append(frac, static_cast<size_t>(len));
  }
  if (lt.gmtoff == 0) {
    out += 'Z';
  } else {
    long off = lt.gmtoff;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    fmt::format_to(std::back_inserter(out), "{}{:02d}:{:02d}", sign, off / 3600, (off / 60) % 60);
  }
}

std::string FormatFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  return fmt::format("{}", f);
}

// A JSON string literal: quotes, backslashes and control characters
// escaped, invalid UTF-8 replaced by U+FFFD, U+2028 and U+2029 escaped.
void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Copy the run of bytes that need no escaping in one piece.
    size_t run = i;
    while (run < s.size()) {
      unsigned char b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\') break;
      ++run;
    }
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      if (i == s.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xf];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    auto rune = text::DecodeRune(s, i);
    if (!rune) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (rune->value == 0x2028 || rune->value == 0x2029) {
      out += rune->value == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, rune->size));
    }
    i += rune->size;
  }
  out += '"';
}

// Console values are quoted when they hold a blank or control character,
// "=" or a double quote.
void AppendConsoleValue(std::string& out, std::string_view s) {
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == '=' || c == '"') {
      out += text::Quote(s);
      return;
    }
  }
  out.append(s);
}

std::string ExtendPath(std::string_view path, std::string_view key) {
  if (key.empty()) return std::string(path);
  if (path.empty()) return std::string(key);
  std::string out(path);
  out += '.';
  out += key;
  return out;
}

// The console text of one attribute under a group path; empty when the
// attribute shows nothing.
std::string ConsoleAttrText(std::string_view path, const Attr& attr) {
  Value v = attr.value.Resolve();
  if (v.kind() == Value::Kind::kGroup) {
    std::string group_path = ExtendPath(path, attr.key);
    std::string out;
    for (const Attr& member : v.group()) {
      std::string t = ConsoleAttrText(group_path, member);
      if (t.empty()) continue;
      if (!out.empty()) out += ' ';
      out += t;
    }
    return out;
  }
  if (attr.key.empty()) return "";
  if (v.kind() == Value::Kind::kString && v.str().empty()) return "";
  std::string out = ExtendPath(path, attr.key);
  out += '=';
  AppendConsoleValue(out, v.kind() == Value::Kind::kString ? v.str() : v.String());
  return out;
}

std::string_view ConsoleLevelLabel(Level level) {
  switch (level) {
    case Level::kDebug: return "DEBUG";
    case Level::kInfo: return "INFO ";
    case Level::kWarn: return "WARN ";
    case Level::kError: return "ERROR";
  }
  return {};
}

void AppendJSONValue(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kString: AppendJSONString(out, v.str()); break;
    case Value::Kind::kInt64: fmt::format_to(std::back_inserter(out), "{}", v.int64()); break;
    case Value::Kind::kUint64: fmt::format_to(std::back_inserter(out), "{}", v.uint64()); break;
    case Value::Kind::kFloat64:
      if (std::isfinite(v.float64())) {
        out += FormatFloat(v.float64());
      } else {
        AppendJSONString(out, FormatFloat(v.float64()));
      }
      break;
    case Value::Kind::kBool: out += v.boolean() ? "true" : "false"; break;
    case Value::Kind::kDuration:
      fmt::format_to(std::back_inserter(out), "{}", v.duration().count());
      break;
    case Value::Kind::kTime:
      out += '"';
      AppendRFC3339Local(out, v.time());
      out += '"';
      break;
    case Value::Kind::kError: AppendJSONString(out, v.error().Message()); break;
    case Value::Kind::kList:
      out += '[';
      for (size_t i = 0; i < v.list().size(); ++i) {
        if (i > 0) out += ',';
        AppendJSONString(out, v.list()[i]);
      }
      out += ']';
      break;
    case Value::Kind::kGroup:
    case Value::Kind::kLazy: AppendJSONString(out, v.String()); break;
  }
}

// Appends ,"key":value (no comma before the first member). Attributes with
// an empty key and empty groups are left out; a group with an empty key is
// written inline.
void AppendJSONAttr(std::string& out, const Attr& attr) {
  Value v = attr.value.Resolve();
  if (v.kind() == Value::Kind::kGroup) {
    if (attr.key.empty()) {
      for (const Attr& member : v.group()) AppendJSONAttr(out, member);
      return;
    }
    std::string inner;
    for (const Attr& member : v.group()) AppendJSONAttr(inner, member);
    if (inner.empty()) return;
    if (!out.empty()) out += ',';
    AppendJSONString(out, attr.key);
    out += ":{";
    out += inner;
    out += '}';
    return;
  }
  if (attr.key.empty()) return;
  if (!out.empty()) out += ',';
  AppendJSONString(out, attr.key);
  out += ':';
  AppendJSONValue(out, v);
}

Attr RedactAttr(const Attr& attr) {
  if (IsSecretKey(attr.key)) return Attr{attr.key, Value(kRedacted)};
  Value v = attr.value.Resolve();
  switch (v.kind()) {
    case Value::Kind::kError:
      // Errors under any key are sanitised; the "error" attribute holds the
      // user-facing detail text.
      if (attr.key == "error") return Attr{attr.key, Value(apperror::DetailText(v.error()))};
      return Attr{attr.key, Value(apperror::SanitizeDetailText(v.error().Message()))};
    case Value::Kind::kGroup: {
      std::vector<Attr> members;
      members.reserve(v.group().size());
      for (const Attr& member : v.group()) members.push_back(RedactAttr(member));
      return Attr{attr.key, Value::Group(std::move(members))};
    }
    default:
      if (attr.value.kind() == Value::Kind::kLazy) return Attr{attr.key, std::move(v)};
      return attr;
  }
}

errs::Status WriteWhole(Writer& writer, std::string_view data) {
  auto n = writer.Write(data);
  if (!n) return errs::Fail(n.error());
  return {};
}

class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  errs::Result<size_t> Write(std::string_view data) override {
    size_t written = 0;
    while (written < data.size()) {
      ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errs::Fail(errs::Newf("write standard error: {}", std::strerror(errno)));
      }
      written += static_cast<size_t>(n);
    }
    return written;
  }

 private:
  int fd_;
};

timeutil::Time SystemNow() {
  return std::chrono::time_point_cast<timeutil::Duration>(std::chrono::system_clock::now());
}

int64_t MegabytesToBytes(int64_t mb) {
  if (mb > std::numeric_limits<int64_t>::max() / kBytesPerMB) {
    return std::numeric_limits<int64_t>::max();
  }
  if (mb < std::numeric_limits<int64_t>::min() / kBytesPerMB) return -1;
  return mb * kBytesPerMB;
}

// JSON handler, redaction and the owner of the rotating file, over the file.
// buffered: records are written out in batches (the access log: one record
// per request) at least once a second and when the logger closes.
errs::Result<std::shared_ptr<const Handler>> NewFileSink(const Options& options, Level level,
                                                         std::string_view path,
                                                         bool buffered = false) {
  auto file = NewRotatingFileWriter(path, MegabytesToBytes(options.max_size_mb),
                                    options.max_backups, options.max_age_days, options.clock);
  if (!file) return errs::Fail(file.error());
  if (buffered) (*file)->EnableBuffering(64 * 1024, std::chrono::seconds(1));
  auto json = std::make_shared<JSONHandler>(*file, level);
  auto redacted = std::make_shared<RedactionHandler>(json);
  return std::shared_ptr<const Handler>(
      std::make_shared<RotatingCloserHandler>(redacted, std::move(*file)));
}

}  // namespace detail_logging

namespace dl = detail_logging;

// ---- levels ----

std::string LevelString(Level level) {
  auto named = [](std::string_view base, int offset) {
    if (offset == 0) return std::string(base);
    return fmt::format("{}{:+d}", base, offset);
  };
  int l = static_cast<int>(level);
  if (l < static_cast<int>(Level::kInfo)) return named("DEBUG", l - static_cast<int>(Level::kDebug));
  if (l < static_cast<int>(Level::kWarn)) return named("INFO", l - static_cast<int>(Level::kInfo));
  if (l < static_cast<int>(Level::kError)) return named("WARN", l - static_cast<int>(Level::kWarn));
  return named("ERROR", l - static_cast<int>(Level::kError));
}

errs::Result<Level> ParseLevel(std::string_view name) {
  std::string lower = text::ToLower(text::TrimSpace(name));
  if (lower == "debug") return Level::kDebug;
  if (lower == "info") return Level::kInfo;
  if (lower == "warn") return Level::kWarn;
  if (lower == "error") return Level::kError;
  return errs::Fail(errs::New(fmt::format("invalid log level {}", text::Quote(name))));
}

// ---- values ----

Value Value::Group(std::vector<Attr> attrs) {
  Value v;
  v.v_ = std::make_shared<const std::vector<Attr>>(std::move(attrs));
  return v;
}

Value Value::Lazy(std::function<Value()> compute) {
  Value v;
  v.v_ = std::make_shared<const std::function<Value()>>(std::move(compute));
  return v;
}

const std::vector<Attr>& Value::group() const { return *std::get<GroupPtr>(v_); }
const std::vector<std::string>& Value::list() const { return *std::get<ListPtr>(v_); }

Value Value::Resolve() const {
  Value v = *this;
  for (int i = 0; i < dl::kMaxLazyDepth && v.kind() == Kind::kLazy; ++i) {
    const auto& fn = std::get<LazyPtr>(v.v_);
    Value next = (fn && *fn) ? (*fn)() : Value();
    v = std::move(next);
  }
  if (v.kind() == Kind::kLazy) return Value("!ERROR: value computed too deep");
  return v;
}

std::string Value::String() const {
  switch (kind()) {
    case Kind::kString: return str();
    case Kind::kInt64: return fmt::format("{}", int64());
    case Kind::kUint64: return fmt::format("{}", uint64());
    case Kind::kFloat64: return dl::FormatFloat(float64());
    case Kind::kBool: return boolean() ? "true" : "false";
    case Kind::kDuration: return timeutil::FormatDuration(duration());
    case Kind::kTime: {
      std::string out;
      dl::AppendRFC3339Local(out, time());
      return out;
    }
    case Kind::kGroup: {
      std::string out = "[";
      for (size_t i = 0; i < group().size(); ++i) {
        if (i > 0) out += ' ';
        out += group()[i].key;
        out += '=';
        out += group()[i].value.String();
      }
      out += ']';
      return out;
    }
    case Kind::kError: return error().Message();
    case Kind::kLazy: return Resolve().String();
    case Kind::kList: {
      std::string out(1, '[');
      out += text::Join(list(), " ");
      out += ']';
      return out;
    }
  }
  return {};
}

Attr Group(std::string key, std::vector<Attr> members) {
  return Attr{std::move(key), Value::Group(std::move(members))};
}

Attr ErrorAttr(errs::Error err) { return Attr{"error", Value(std::move(err))}; }

std::shared_ptr<Writer> StderrWriter() { return std::make_shared<dl::FdWriter>(STDERR_FILENO); }

std::string ClientText(std::string_view s) {
  if (s.size() <= kMaxClientTextBytes) return std::string(s);
  std::string out(text::TruncateUTF8(s, kMaxClientTextBytes));
  out += fmt::format("...[cut, {} bytes]", s.size());
  return out;
}

bool IsSecretKey(std::string_view key) {
  if (key.empty()) return false;
  std::string lower = text::ToLower(key);
  for (std::string_view fragment : dl::kSecretFragments) {
    if (lower.find(fragment) != std::string::npos) return true;
  }
  return false;
}

// ---- console ----

ConsoleHandler::ConsoleHandler(std::shared_ptr<Writer> writer, Level level)
    : writer_(std::move(writer)), mutex_(std::make_shared<std::mutex>()), level_(level) {}

errs::Status ConsoleHandler::Handle(const Record& record) const {
  std::string line;
  line.reserve(128);
  dl::AppendConsoleTime(line, record.time);
  line += ' ';
  std::string_view label = dl::ConsoleLevelLabel(record.level);
  if (label.empty()) {
    line += LevelString(record.level);
  } else {
    line += label;
  }
  line += ' ';
  if (record.message.empty()) {
    line += '-';
  } else {
    line += record.message;
  }
  auto add = [&](const Attr& attr) {
    std::string t = dl::ConsoleAttrText(group_, attr);
    if (t.empty()) return;
    line += ' ';
    line += t;
  };
  for (const Attr& attr : attrs_) add(attr);
  for (const Attr& attr : record.attrs) add(attr);
  line += '\n';
  std::lock_guard lock(*mutex_);
  return dl::WriteWhole(*writer_, line);
}

std::shared_ptr<const Handler> ConsoleHandler::WithAttrs(std::vector<Attr> attrs) const {
  auto copy = std::make_shared<ConsoleHandler>(*this);
  for (Attr& attr : attrs) copy->attrs_.push_back(std::move(attr));
  return copy;
}

std::shared_ptr<const Handler> ConsoleHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto copy = std::make_shared<ConsoleHandler>(*this);
  copy->group_ = dl::ExtendPath(group_, name);
  return copy;
}

// ---- JSON ----

JSONHandler::JSONHandler(std::shared_ptr<Writer> writer, Level level)
    : writer_(std::move(writer)), mutex_(std::make_shared<std::mutex>()), level_(level) {
  segments_.push_back(Segment{});
}

errs::Status JSONHandler::Handle(const Record& record) const {
  // Members of the innermost open group come first from inside out.
  std::string inner;
  for (size_t i = segments_.size(); i-- > 0;) {
    std::string body;
    for (const Attr& attr : segments_[i].attrs) dl::AppendJSONAttr(body, attr);
    if (i + 1 == segments_.size()) {
      for (const Attr& attr : record.attrs) dl::AppendJSONAttr(body, attr);
    } else if (!inner.empty()) {
      if (!body.empty()) body += ',';
      dl::AppendJSONString(body, segments_[i + 1].group);
      body += ":{";
      body += inner;
      body += '}';
    }
    inner = std::move(body);
  }
  std::string line;
  line.reserve(96 + inner.size() + record.message.size());
  line += "{\"time\":\"";
  dl::AppendRFC3339Local(line, record.time);
  line += "\",\"level\":";
  dl::AppendJSONString(line, LevelString(record.level));
  line += ",\"msg\":";
  dl::AppendJSONString(line, record.message);
  if (!inner.empty()) {
    line += ',';
    line += inner;
  }
  line += "}\n";
  std::lock_guard lock(*mutex_);
  return dl::WriteWhole(*writer_, line);
}

std::shared_ptr<const Handler> JSONHandler::WithAttrs(std::vector<Attr> attrs) const {
  if (attrs.empty()) return shared_from_this();
  auto copy = std::make_shared<JSONHandler>(*this);
  for (Attr& attr : attrs) copy->segments_.back().attrs.push_back(std::move(attr));
  return copy;
}

std::shared_ptr<const Handler> JSONHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  auto copy = std::make_shared<JSONHandler>(*this);
  copy->segments_.push_back(Segment{std::string(name), {}});
  return copy;
}

// ---- redaction ----

errs::Status RedactionHandler::Handle(const Record& record) const {
  Record out;
  out.time = record.time;
  out.level = record.level;
  out.message = record.message;
  out.attrs.reserve(record.attrs.size());
  for (const Attr& attr : record.attrs) {
    if (attr.key.empty()) continue;
    out.attrs.push_back(dl::RedactAttr(attr));
  }
  return next_->Handle(out);
}

std::shared_ptr<const Handler> RedactionHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<Attr> redacted;
  redacted.reserve(attrs.size());
  for (const Attr& attr : attrs) redacted.push_back(dl::RedactAttr(attr));
  return std::make_shared<RedactionHandler>(next_->WithAttrs(std::move(redacted)));
}

std::shared_ptr<const Handler> RedactionHandler::WithGroup(std::string_view name) const {
  if (name.empty()) return shared_from_this();
  return std::make_shared<RedactionHandler>(next_->WithGroup(name));
}

// ---- fan-out ----

bool FanOutHandler::Enabled(Level level) const {
  for (const auto& h : handlers_) {
    if (h->Enabled(level)) return true;
  }
  return false;
}

errs::Status FanOutHandler::Handle(const Record& record) const {
  std::vector<errs::Error> failures;
  for (const auto& h : handlers_) {
    if (auto st = h->Handle(record); !st) failures.push_back(st.error());
  }
  return errs::ToStatus(errs::Join(std::move(failures)));
}

std::shared_ptr<const Handler> FanOutHandler::WithAttrs(std::vector<Attr> attrs) const {
  std::vector<std::shared_ptr<const Handler>> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithAttrs(attrs));
  return std::make_shared<FanOutHandler>(std::move(derived));
}

std::shared_ptr<const Handler> FanOutHandler::WithGroup(std::string_view name) const {
  std::vector<std::shared_ptr<const Handler>> derived;
  derived.reserve(handlers_.size());
  for (const auto& h : handlers_) derived.push_back(h->WithGroup(name));
  return std::make_shared<FanOutHandler>(std::move(derived));
}

bool FanOutHandler::CanClose() const {
  for (const auto& h : handlers_) {
    if (h->CanClose()) return true;
  }
  return false;
}

errs::Status FanOutHandler::Close() const {
  std::vector<errs::Error> failures;
  for (const auto& h : handlers_) {
    if (!h->CanClose()) continue;
    if (auto st = h->Close(); !st) failures.push_back(st.error());
  }
  return errs::ToStatus(errs::Join(std::move(failures)));
}

errs::Status RotatingCloserHandler::Close() const { return file_->Close(); }

// ---- logger ----

void Logger::Log(Level level, std::string_view message, std::vector<Attr> attrs) const {
  if (!Enabled(level)) return;
  Record record;
  record.time = clock_ ? clock_->Now() : dl::SystemNow();
  record.level = level;
  record.message = std::string(message);
  record.attrs = std::move(attrs);
  // A sink that fails loses this record; the caller never sees it.
  (void)handler_->Handle(record);
}

Logger Logger::With(std::vector<Attr> attrs) const {
  if (!handler_ || attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)), clock_);
}

Logger Logger::WithGroup(std::string_view name) const {
  if (!handler_ || name.empty()) return *this;
  return Logger(handler_->WithGroup(name), clock_);
}

errs::Result<Logger> New(const Options& options) {
  auto level = ParseLevel(options.level);
  if (!level) return errs::Fail(level.error());
  std::string format = text::ToLower(text::TrimSpace(options.format));
  std::shared_ptr<Writer> console_writer = options.console ? options.console : StderrWriter();
  std::shared_ptr<const Handler> console;
  if (format.empty() || format == "text") {
    console = std::make_shared<ConsoleHandler>(console_writer, *level);
  } else if (format == "json") {
    console = std::make_shared<JSONHandler>(console_writer, *level);
  } else {
    return errs::Fail(errs::New(fmt::format("invalid log format {}", text::Quote(options.format))));
  }
  console = std::make_shared<RedactionHandler>(console);
  if (!options.file_enabled) return Logger(console, options.clock);
  auto file = dl::NewFileSink(options, *level, options.file_path);
  if (!file) return errs::Fail(file.error());
  std::vector<std::shared_ptr<const Handler>> sinks{console, *file};
  return Logger(std::make_shared<FanOutHandler>(std::move(sinks)), options.clock);
}

errs::Result<Logger> New(std::string_view level, std::string_view format, bool file_enabled,
                         std::string_view file_path, int64_t max_size_mb, int64_t max_backups,
                         int64_t max_age_days) {
  Options options;
  options.level = std::string(level);
  options.format = std::string(format);
  options.file_enabled = file_enabled;
  options.file_path = std::string(file_path);
  options.max_size_mb = max_size_mb;
  options.max_backups = max_backups;
  options.max_age_days = max_age_days;
  return New(options);
}

errs::Result<Logger> NewAccessLogger(const Options& options) {
  if (!options.file_enabled) return Logger();
  auto level = ParseLevel(options.level);
  if (!level) return errs::Fail(level.error());
  auto file = dl::NewFileSink(options, *level, options.file_path, /*buffered=*/true);
  if (!file) return errs::Fail(file.error());
  return Logger(*file, options.clock);
}

errs::Result<Logger> NewAccessLogger(std::string_view level, bool file_enabled,
                                     std::string_view access_path, int64_t max_size_mb,
                                     int64_t max_backups, int64_t max_age_days) {
  Options options;
  options.level = std::string(level);
  options.file_enabled = file_enabled;
  options.file_path = std::string(access_path);
  options.max_size_mb = max_size_mb;
  options.max_backups = max_backups;
  options.max_age_days = max_age_days;
  return NewAccessLogger(options);
}

errs::Status Close(const Logger& logger) {
  if (!logger.handler() || !logger.handler()->CanClose()) return {};
  return logger.handler()->Close();
}

}  // namespace logging
