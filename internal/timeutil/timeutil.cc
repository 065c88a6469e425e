#include "internal/timeutil/timeutil.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

namespace timeutil {
namespace {

// Writes v as exactly `width` decimal digits ending before end.
void PutDigits(char* end, uint64_t v, int width) {
  for (int i = 0; i < width; ++i) {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

std::string FormatBase(Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  // Nanoseconds since 1970 in 64 bits reach the years 1677 to 2262 only.
  std::string out = "0000-00-00T00:00:00";
  char* p = out.data();
  PutDigits(p + 4, static_cast<uint64_t>(static_cast<int>(ymd.year())), 4);
  PutDigits(p + 7, static_cast<unsigned>(ymd.month()), 2);
  PutDigits(p + 10, static_cast<unsigned>(ymd.day()), 2);
  PutDigits(p + 13, static_cast<uint64_t>(hms.hours().count()), 2);
  PutDigits(p + 16, static_cast<uint64_t>(hms.minutes().count()), 2);
  PutDigits(p + 19, static_cast<uint64_t>(hms.seconds().count()), 2);
  return out;
}

bool Digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339(Time t) {
  std::string out = FormatBase(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  int64_t nanos = (t - secs).count();
  if (nanos != 0) {
    char frac[9];
    PutDigits(frac + 9, static_cast<uint64_t>(nanos), 9);
    size_t n = 9;
    while (frac[n - 1] == '0') --n;
    out += '.';
    out.append(frac, n);
  }
  out += 'Z';
  return out;
}

std::string FormatRFC3339Seconds(Time t) { return FormatBase(t) + "Z"; }

errs::Result<Time> ParseRFC3339(std::string_view s) {
  auto bad = [&] {
    return errs::Fail(errs::Newf("parse time {}: not RFC 3339", std::string(s)));
  };
  int year, month, day, hour, minute, second;
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') ||
      !Digits(s, 11, 2, hour) || s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' ||
      !Digits(s, 17, 2, second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    size_t n = pos - start;
    if (n == 0 || n > 9) return bad();
    int v = 0;
    Digits(s, start, n, v);
    nanos = v;
    for (size_t i = n; i < 9; ++i) nanos *= 10;
  }
  if (pos >= s.size()) return bad();
  int offset_minutes = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset_minutes = (oh * 60 + om) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                  std::chrono::day(day)};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 59) return bad();
  // Times are kept in nanoseconds since 1970, which covers 1678 to 2262.
  if (year < 1678 || year > 2261) {
    return errs::Fail(errs::Newf("parse time {}: year out of range", std::string(s)));
  }
  Time t = std::chrono::sys_days(ymd) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second) +
           std::chrono::nanoseconds(nanos) - std::chrono::minutes(offset_minutes);
  return t;
}

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  uint64_t u = ns < 0 ? static_cast<uint64_t>(-(ns + 1)) + 1 : static_cast<uint64_t>(ns);
  if (ns < 0) sign = "-";
  auto trim_frac = [](uint64_t whole, uint64_t frac, int digits) {
    std::string out = std::to_string(whole);
    if (frac != 0) {
      std::string f = fmt::format("{:0{}d}", frac, digits);
      while (!f.empty() && f.back() == '0') f.pop_back();
      out += "." + f;
    }
    return out;
  };
  if (u < 1000) return sign + std::to_string(u) + "ns";
  if (u < 1000000) return sign + trim_frac(u / 1000, u % 1000, 3) + "µs";
  if (u < 1000000000) return sign + trim_frac(u / 1000000, u % 1000000, 6) + "ms";
  uint64_t total_seconds = u / 1000000000;
  uint64_t frac = u % 1000000000;
  uint64_t hours = total_seconds / 3600;
  uint64_t minutes = (total_seconds % 3600) / 60;
  uint64_t seconds = total_seconds % 60;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  out += trim_frac(seconds, frac, 9) + "s";
  return out;
}

errs::Result<Duration> ParseDuration(std::string_view text) {
  std::string orig(text);
  auto bad = [&] { return errs::Fail(errs::New("time: invalid duration \"" + orig + "\"")); };
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return bad();
  long double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    long double value = 0;
    bool any = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      value = value * 10 + (s[i] - '0');
      ++i;
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      long double scale = 0.1L;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        value += (s[i] - '0') * scale;
        scale /= 10;
        ++i;
        any = true;
      }
    }
    if (!any) return bad();
    size_t u = i;
    while (u < s.size() && !(s[u] >= '0' && s[u] <= '9') && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    long double mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "µs" || unit == "μs") mult = 1e3L;
    else if (unit == "ms") mult = 1e6L;
    else if (unit == "s") mult = 1e9L;
    else if (unit == "m") mult = 60e9L;
    else if (unit == "h") mult = 3600e9L;
    else if (unit.empty()) return errs::Fail(errs::New("time: missing unit in duration \"" + orig + "\""));
    else return errs::Fail(errs::New("time: unknown unit \"" + std::string(unit) + "\" in duration \"" + orig + "\""));
    total += value * mult;
    s.remove_prefix(u);
  }
  if (total > static_cast<long double>(std::numeric_limits<int64_t>::max())) return bad();
  int64_t ns = static_cast<int64_t>(std::llround(total));
  return Duration(negative ? -ns : ns);
}

Time SystemClock::Now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

Time FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

void FakeClock::Set(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

void FakeClock::Advance(Duration d) {
  std::lock_guard lock(mu_);
  now_ += d;
}

}  // namespace timeutil
