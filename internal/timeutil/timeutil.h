// Wall-clock time, RFC 3339 text and an injectable clock.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace timeutil {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;
using Duration = std::chrono::nanoseconds;

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped
// and a zero fraction left out: "2026-12-16T23:06:08.5Z".
std::string FormatRFC3339(Time t);
// RFC 3339 in UTC without a fraction: "2026-12-16T23:06:08Z".
std::string FormatRFC3339Seconds(Time t);
// Parses RFC 3339 with an optional fraction (up to nine digits) and a "Z"
// or "+hh:mm"/"-hh:mm" offset; the result is in UTC.
errs::Result<Time> ParseRFC3339(std::string_view text);

// Go-style durations: "1h2m3.5s", "500ms", "0s".
std::string FormatDuration(Duration d);
errs::Result<Duration> ParseDuration(std::string_view text);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() const = 0;
};

class SystemClock final : public Clock {
 public:
  Time Now() const override;
};

// A clock for tests: starts at a fixed time and moves only when told.
class FakeClock final : public Clock {
 public:
  explicit FakeClock(Time start) : now_(start) {}
  Time Now() const override;
  void Set(Time t);
  void Advance(Duration d);

 private:
  mutable std::mutex mu_;
  Time now_;
};

}  // namespace timeutil
