/*
 * Implements the header list, the error classifiers, the client and the HTTP date reader that sit
 * above a transport. Get and Post fill a Request and hand it to Do, which passes it to the
 * transport, under a derived context when the client has a time limit. The classifiers search a
 * returned error chain for a TransportError or the size sentinel. Header lookups and date names
 * share one ASCII case-folding comparison. Dates are read by a scanner that remembers its first
 * failure, so a format parser runs straight through and checks at the end.
 */
#include "internal/httpclient/httpclient.h"

#include <array>
#include <tuple>

#include "internal/httpclient/url.h"
#include "internal/text/text.h"

namespace httpclient {

namespace detail_httpclient {

// Folds only A to Z, so the result does not depend on the locale and bytes outside ASCII must
// match exactly: "ETag" equals "etag".
bool NameEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool IsKind(const errs::Error& err, FailureKind kind) {
  const auto* node = errs::As<TransportError>(err);
  return node != nullptr && node->kind() == kind;
}

// A cursor over a date text.
struct DateScanner {
  std::string_view s;
  size_t pos = 0;
  bool ok = true;

  void Literal(std::string_view lit) {
    if (!ok) return;
    // pos never passes the end of s, so substr cannot throw; near the end it gives a shorter
    // piece, which then differs from lit.
    if (s.substr(pos, lit.size()) != lit) {
      ok = false;
      return;
    }
    pos += lit.size();
  }
  // Reads exactly n digits: "06" with n = 2 gives 6, while "6 " fails. The 0 returned on failure
  // looks like a real value, so callers must check ok or AtEnd() before they use it.
  int Digits(size_t n) {
    if (!ok) return 0;
    if (pos + n > s.size()) {
      ok = false;
      return 0;
    }
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') {
        ok = false;
        return 0;
      }
      v = v * 10 + (c - '0');
    }
    pos += n;
    return v;
  }
  // One of names, compared without regard to ASCII case; returns its index.
  template <size_t N>
  int OneOf(const std::array<std::string_view, N>& names) {
    if (!ok) return -1;
    for (size_t i = 0; i < N; ++i) {
      std::string_view n = names[i];
      if (pos + n.size() <= s.size() && NameEquals(s.substr(pos, n.size()), n)) {
        pos += n.size();
        return static_cast<int>(i);
      }
    }
    ok = false;
    // The parsers add 1 to the index, so a failed month becomes 0; ok is already false by then.
    return -1;
  }
  bool AtEnd() const { return ok && pos == s.size(); }
  // "hh:mm:ss".
  std::tuple<int, int, int> TimeOfDay() {
    int h = Digits(2);
    Literal(":");
    int m = Digits(2);
    Literal(":");
    int sec = Digits(2);
    return {h, m, sec};
  }
};

constexpr std::array<std::string_view, 7> kShortDays = {"Mon", "Tue", "Wed", "Thu",
                                                        "Fri", "Sat", "Sun"};
constexpr std::array<std::string_view, 7> kLongDays = {
    "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::chrono::sys_seconds> MakeTime(int year, int month, int day, int hour,
                                                 int minute, int second) {
  using namespace std::chrono;
  // The month range is checked before the conversion to unsigned. A second of 60 is refused, so a
  // leap second does not parse.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // Catches days the month lacks, such as 31 February, and 29 February outside leap years.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
}

std::optional<std::chrono::sys_seconds> ParseIMF(std::string_view s) {
  DateScanner sc{s};
  // The weekday must be a known name, but it is not compared with the date.
  sc.OneOf(kShortDays);
  sc.Literal(", ");
  int day = sc.Digits(2);
  sc.Literal(" ");
  int month = sc.OneOf(kMonths) + 1;
  sc.Literal(" ");
  int year = sc.Digits(4);
  sc.Literal(" ");
  auto [hour, minute, second] = sc.TimeOfDay();
  sc.Literal(" GMT");
  if (!sc.AtEnd()) return std::nullopt;
  return MakeTime(year, month, day, hour, minute, second);
}

std::optional<std::chrono::sys_seconds> ParseRFC850(std::string_view s) {
  DateScanner sc{s};
  sc.OneOf(kLongDays);
  sc.Literal(", ");
  int day = sc.Digits(2);
  sc.Literal("-");
  int month = sc.OneOf(kMonths) + 1;
  sc.Literal("-");
  int yy = sc.Digits(2);
  sc.Literal(" ");
  auto [hour, minute, second] = sc.TimeOfDay();
  sc.Literal(" ");
  // A zone abbreviation of three to five capital letters, read as UTC.
  size_t zone_start = sc.pos;
  while (sc.ok && sc.pos < s.size() && s[sc.pos] >= 'A' && s[sc.pos] <= 'Z') ++sc.pos;
  // After an earlier failure the loop above does not run, so the length is 0 and the text is
  // refused here.
  size_t zone_len = sc.pos - zone_start;
  if (zone_len < 3 || zone_len > 5) return std::nullopt;
  if (!sc.AtEnd()) return std::nullopt;
  // Two-digit years pivot at 69: 69 to 99 become 1969 to 1999, 00 to 68 become 2000 to 2068.
  int year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return MakeTime(year, month, day, hour, minute, second);
}

std::optional<std::chrono::sys_seconds> ParseASCTime(std::string_view s) {
  DateScanner sc{s};
  sc.OneOf(kShortDays);
  sc.Literal(" ");
  int month = sc.OneOf(kMonths) + 1;
  sc.Literal(" ");
  int day = 0;
  // A day below ten is padded with a space: in "Nov  6" the separator is followed by another space
  // and one digit, while "Nov 16" takes the two-digit branch.
  if (sc.ok && sc.pos < s.size() && s[sc.pos] == ' ') {
    ++sc.pos;
    day = sc.Digits(1);
  } else {
    day = sc.Digits(2);
  }
  sc.Literal(" ");
  auto [hour, minute, second] = sc.TimeOfDay();
  sc.Literal(" ");
  int year = sc.Digits(4);
  if (!sc.AtEnd()) return std::nullopt;
  return MakeTime(year, month, day, hour, minute, second);
}

}  // namespace detail_httpclient

using detail_httpclient::NameEquals;

void Headers::Add(std::string name, std::string value) {
  fields_.emplace_back(std::move(name), std::move(value));
}

void Headers::Set(std::string name, std::string value) {
  // Del runs before name is moved from. The new field goes to the end, so a replaced header loses
  // its old position.
  Del(name);
  Add(std::move(name), std::move(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return NameEquals(f.first, name); });
}

std::string Headers::Get(std::string_view name) const { return Lookup(name).value_or(""); }

std::optional<std::string> Headers::Lookup(std::string_view name) const {
  for (const Field& f : fields_) {
    if (NameEquals(f.first, name)) return f.second;
  }
  return std::nullopt;
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const Field& f : fields_) {
    if (NameEquals(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Headers::Has(std::string_view name) const { return Lookup(name).has_value(); }

const errs::Error& ErrResponseTooLarge() {
  static const errs::Error kErr = errs::New("http response body exceeds the size limit");
  return kErr;
}

std::string TransportError::Message() const {
  return fmt::format("{} {}: {}", method_, text::Quote(url_), reason_);
}

std::vector<errs::Error> TransportError::Unwrap() const {
  // An empty cause is left out so that a walk along the chain meets no empty error.
  if (!cause_) return {};
  return {cause_};
}

bool IsTimeout(const errs::Error& err) {
  return detail_httpclient::IsKind(err, FailureKind::kTimeout);
}
bool IsConnectionReset(const errs::Error& err) {
  return detail_httpclient::IsKind(err, FailureKind::kConnectionReset);
}
bool IsUnexpectedEOF(const errs::Error& err) {
  return detail_httpclient::IsKind(err, FailureKind::kUnexpectedEOF);
}
// Goes by the sentinel and not by the failure kind, so it also holds for an error of another type
// that carries the sentinel.
bool IsResponseTooLarge(const errs::Error& err) { return errs::Is(err, ErrResponseTooLarge()); }
bool IsBodyReadFailure(const errs::Error& err) {
  const auto* node = errs::As<TransportError>(err);
  // Holds for a body over the cap too, if its headers had arrived; callers that treat the two
  // apart must ask IsResponseTooLarge as well.
  return node != nullptr && node->response_started();
}

Client::Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}

errs::Result<Response> Client::Do(const ctx::Context& context, const Request& request) const {
  if (!transport_) return errs::Fail(errs::New("http client has no transport"));
  if (timeout_ <= std::chrono::nanoseconds::zero()) return transport_->RoundTrip(context, request);
  auto [limited, cancel] =
      ctx::WithTimeout(context, std::chrono::duration_cast<ctx::Duration>(timeout_));
  auto result = transport_->RoundTrip(limited, request);
  // The timeout is the client's own only if the limited context passed its deadline while the
  // caller's is still live; otherwise the transport's error is returned as it is, so a caller's
  // cancellation stays recognisable. Both contexts are asked before cancel() ends the limited one.
  if (!result && !context.Err() && limited.Err() == ctx::DeadlineExceeded()) {
    cancel();
    const auto* inner = errs::As<TransportError>(result.error());
    const bool started = inner != nullptr && inner->response_started();
    // The cause stays empty, so the chain does not hold DeadlineExceeded and the caller does not
    // take it for its own deadline. Status and partial body are carried over if the headers had
    // arrived.
    return errs::Fail(errs::Error(std::make_shared<TransportError>(
        FailureKind::kTimeout, request.method, RedactURL(request.url),
        "client timeout exceeded while awaiting response", errs::Error(), started,
        started ? inner->status() : 0, started ? inner->body_read() : std::string())));
  }
  cancel();
  return result;
}

errs::Result<Response> Client::Get(const ctx::Context& context, std::string url,
                                   Headers headers) const {
  Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers = std::move(headers);
  return Do(context, request);
}

errs::Result<Response> Client::Post(const ctx::Context& context, std::string url,
                                    std::string content_type, std::string body,
                                    Headers headers) const {
  Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers = std::move(headers);
  // A given type replaces a Content-Type among the headers; an empty one leaves the headers as
  // they are.
  if (!content_type.empty()) request.headers.Set("Content-Type", std::move(content_type));
  request.body = std::move(body);
  return Do(context, request);
}

void Client::CloseIdleConnections() const {
  if (transport_) transport_->CloseIdleConnections();
}

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    default: return "";
  }
}

errs::Result<std::chrono::sys_seconds> ParseHTTPDate(std::string_view text) {
  // The forms cannot be confused: the openings "Sun, ", "Sunday, " and "Sun " already differ, so a
  // text fits at most one parser.
  if (auto t = detail_httpclient::ParseIMF(text)) return *t;
  if (auto t = detail_httpclient::ParseRFC850(text)) return *t;
  if (auto t = detail_httpclient::ParseASCTime(text)) return *t;
  return errs::Fail(errs::Newf("parse HTTP date {}: unknown format", text::Quote(text)));
}

}  // namespace httpclient
