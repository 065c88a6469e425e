#include "internal/source/wanip/prober.h"

#include <re2/re2.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace source::wanip {

namespace detail_wanip_prober {

const std::vector<std::string> kBuiltinIPv4 = {
    "https://api.ipify.org",
    "https://ipv4.icanhazip.com",
    "https://v4.ident.me",
    "https://4.ipw.cn",
    "https://checkip.amazonaws.com",
    "https://ipv4.seeip.org",
    "https://myip.ipip.net",
    "https://ifconfig.me/ip",
    "https://ipinfo.io/ip",
    "https://api4.ipify.org/?format=json",
    "https://www.cloudflare.com/cdn-cgi/trace",
};

const std::vector<std::string> kBuiltinIPv6 = {
    "https://api6.ipify.org",
    "https://ipv6.icanhazip.com",
    "https://v6.ident.me",
    "https://6.ipw.cn",
    "https://ipv6.seeip.org",
    "https://v6.ipinfo.io/ip",
    "https://ifconfig.co/ip",
    "https://www.cloudflare.com/cdn-cgi/trace",
};

enum class Mode { kOff, kBuiltin, kList };
enum class Test { kStrict, kGlobalUnicast };

std::string_view Label(AddressFamily family) {
  return family == AddressFamily::kIPv4 ? kLabelIPv4 : kLabelIPv6;
}

bool Accepts(AddressFamily family, const netip::Addr& addr) {
  if (family == AddressFamily::kIPv4) return addr.Is4();
  return addr.Is6() && !addr.Is4In6();
}

// Wraps err under a message that already holds its text.
errs::Error WrapF(const errs::Error& err, std::string message) {
  return errs::WrapWithMessage(err, std::move(message));
}

// Joins errors one per line under "<prefix>: <joined>".
errs::Error JoinUnder(std::vector<errs::Error> errors, std::string_view prefix) {
  errs::Error joined = errs::Join(std::move(errors));
  return WrapF(joined, fmt::format("{}: {}", prefix, joined.Message()));
}

errs::Error Temporary(std::string cause, int status, std::string_view body) {
  return apperror::WithUpstream(apperror::New(apperror::kTemporary, std::move(cause)),
                                kUpstreamService, status, "", body);
}

// The client of one family: a copy of the given client whose libcurl
// transport is bound to the family's connections and follows at most
// kMaxRedirects redirects. A transport that follows none of its own counts
// as having no policy, so the cap applies.
errs::Result<httpclient::Client> NewFamilyClient(const httpclient::Client& base,
                                                 AddressFamily family) {
  std::shared_ptr<httpclient::Transport> transport = base.transport();
  httpclient::CurlTransportOptions options;
  bool standard = false;
  if (!transport) {
    standard = true;
  } else if (auto curl = std::dynamic_pointer_cast<httpclient::CurlTransport>(transport)) {
    options = curl->options();
    standard = true;
  }
  if (standard) {
    options.ip_family =
        family == AddressFamily::kIPv4 ? httpclient::IPFamily::kV4 : httpclient::IPFamily::kV6;
    options.any_family_for_loopback_proxy = true;
    options.max_redirects =
        options.max_redirects > 0 ? std::min(options.max_redirects, kMaxRedirects) : kMaxRedirects;
    auto bound = httpclient::NewCurlTransport(std::move(options));
    if (!bound) {
      return errs::Fail(errs::Wrap(bound.error(), fmt::format("create {} transport", Label(family))));
    }
    transport = std::move(*bound);
  }
  return httpclient::Client(std::move(transport), base.timeout());
}

std::optional<uint64_t> ParseLength(std::string_view s) {
  s = text::TrimSpace(s);
  if (s.empty() || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

errs::Error TooLarge() { return errs::Newf("response body exceeds {} bytes", kMaxAnswerBytes); }

// Asks one endpoint for the family's address.
errs::Result<netip::Addr> ProbeEndpoint(const ctx::Context& context,
                                        const httpclient::Client& client, const std::string& url,
                                        AddressFamily family, Test test) {
  if (auto parsed = httpclient::ParseURL(url); !parsed) {
    return errs::Fail(WrapF(parsed.error(), "build request: " + parsed.error().Message()));
  }
  httpclient::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.Set("Accept", std::string(kAcceptHeader));
  // Reading stops one byte over the limit, which tells a body of exactly
  // the limit apart; what was read is the answer, so a refusal of any size
  // is judged by its status below.
  request.max_response_bytes = static_cast<int64_t>(kMaxAnswerBytes) + 1;
  request.cut_at_max = true;

  auto response = client.Do(context, request);
  if (!response) {
    if (errs::Error err = context.Err()) return errs::Fail(err);
    const errs::Error& err = response.error();
    if (const auto* te = errs::As<httpclient::TransportError>(err);
        te != nullptr && te->kind() == httpclient::FailureKind::kTooManyRedirects) {
      return errs::Fail(WrapF(err, fmt::format("request: GET {}: stopped after too many redirects",
                                               text::Quote(httpclient::RedactURL(url)))));
    }
    // A transport that does not cut at the limit refuses the body instead.
    if (httpclient::IsResponseTooLarge(err)) return errs::Fail(TooLarge());
    if (httpclient::IsBodyReadFailure(err)) {
      // A refusal is judged by its status; failing to read its body only
      // shortens what is kept of it.
      const auto* te = errs::As<httpclient::TransportError>(err);
      if (te != nullptr && te->status() != 0 && (te->status() < 200 || te->status() > 299)) {
        std::string_view shown = std::string_view(te->body_read()).substr(0, kMaxErrorBodyBytes);
        return errs::Fail(Temporary(fmt::format("HTTP status {}", te->status()), te->status(), shown));
      }
      return errs::Fail(WrapF(err, "read response: " + err.Message()));
    }
    return errs::Fail(WrapF(err, "request: " + err.Message()));
  }
  if (errs::Error err = context.Err()) return errs::Fail(err);

  const int status = response->status;
  const std::string& body = response->body;
  if (status < 200 || status > 299) {
    std::string_view shown = std::string_view(body).substr(0, kMaxErrorBodyBytes);
    return errs::Fail(Temporary(fmt::format("HTTP status {}", status), status, shown));
  }
  if (auto declared = response->headers.Lookup("Content-Length")) {
    if (auto n = ParseLength(*declared); n && *n > kMaxAnswerBytes) return errs::Fail(TooLarge());
  }
  if (body.size() > kMaxAnswerBytes) return errs::Fail(TooLarge());

  const std::string_view label = Label(family);
  if (auto addr = ParseAnswer(body, family)) {
    if (test == Test::kGlobalUnicast) {
      if (!IsGlobalUnicastAddr(*addr)) {
        return errs::Fail(errs::Newf("response {} is not a global unicast {} address",
                                     addr->String(), label));
      }
    } else if (!IsPublicWANAddr(*addr)) {
      return errs::Fail(errs::Newf("response {} is a non-public/intercepted {} address",
                                   addr->String(), label));
    }
    return *addr;
  }
  if (auto whole = netip::ParseAddr(text::TrimSpace(body)); whole && !Accepts(family, *whole)) {
    return errs::Fail(errs::Newf("response is not an {} address", label));
  }
  return errs::Fail(Temporary(fmt::format("invalid {} address response", label), status, body));
}

// One result of a race.
struct EndpointResult {
  size_t index = 0;
  netip::Addr addr;
  errs::Error err;
};

// The result queue of a race: one slot per endpoint, so no task blocks.
struct ResultQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<EndpointResult> items;

  void Push(EndpointResult r) {
    std::lock_guard lock(mu);
    items.push_back(std::move(r));
    cv.notify_all();
  }
};

// Cancels and joins the tasks of a race on every way out.
class TaskGroup {
 public:
  explicit TaskGroup(ctx::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() {
    cancel_();
    for (auto& t : tasks_) {
      if (t.joinable()) t.join();
    }
  }
  void Go(std::function<void()> fn) { tasks_.emplace_back(std::move(fn)); }

 private:
  ctx::CancelFunc cancel_;
  std::vector<std::thread> tasks_;
};

struct RaceSettings {
  const httpclient::Client* client = nullptr;
  AddressFamily family = AddressFamily::kIPv4;
  std::chrono::nanoseconds endpoint_timeout{kEndpointTimeout};
};

// Races every endpoint of the list; the first address wins.
errs::Result<netip::Addr> Race(const ctx::Context& context, const std::vector<std::string>& urls,
                               const RaceSettings& s) {
  const std::string_view label = Label(s.family);
  if (urls.empty()) return errs::Fail(errs::Newf("{} probe failed: no endpoints configured", label));
  if (errs::Error err = context.Err()) return errs::Fail(err);

  auto [race_ctx, race_cancel] = ctx::WithCancel(context);
  auto queue = std::make_shared<ResultQueue>();
  const bool caller_deadline = context.Deadline().has_value();
  std::vector<errs::Error> failures;
  {
    TaskGroup tasks(race_cancel);
    for (size_t i = 0; i < urls.size(); ++i) {
      tasks.Go([&, i, race_ctx = race_ctx] {
        ctx::Context endpoint_ctx = race_ctx;
        ctx::CancelFunc endpoint_cancel;
        if (!caller_deadline) {
          auto limited = ctx::WithTimeout(
              race_ctx, std::chrono::duration_cast<ctx::Duration>(s.endpoint_timeout));
          endpoint_ctx = limited.first;
          endpoint_cancel = limited.second;
        }
        auto r = ProbeEndpoint(endpoint_ctx, *s.client, urls[i], s.family, Test::kStrict);
        endpoint_cancel();
        EndpointResult out;
        out.index = i;
        if (r) {
          out.addr = *r;
        } else {
          out.err = r.error();
        }
        queue->Push(std::move(out));
      });
    }

    for (size_t received = 0; received < urls.size(); ++received) {
      EndpointResult r;
      {
        std::unique_lock lock(queue->mu);
        if (!context.WaitUntil(lock, queue->cv, std::nullopt,
                               [&] { return !queue->items.empty(); })) {
          return errs::Fail(context.Err() ? context.Err() : ctx::Canceled());
        }
        r = std::move(queue->items.front());
        queue->items.pop_front();
      }
      if (r.addr.IsValid()) return r.addr;  // the task group aborts the others
      failures.push_back(WrapF(r.err, fmt::format("API {} ({}): {}", r.index + 1, urls[r.index],
                                                  r.err.Message())));
    }
  }
  return errs::Fail(JoinUnder(
      std::move(failures),
      fmt::format("{} probe failed across all {} endpoints", label, urls.size())));
}

// Tries the user's URLs in order.
errs::Result<netip::Addr> Trial(const ctx::Context& context, const std::vector<std::string>& urls,
                                const httpclient::Client& client, AddressFamily family,
                                Test test) {
  std::vector<errs::Error> failures;
  for (size_t i = 0; i < urls.size(); ++i) {
    if (errs::Error err = context.Err()) return errs::Fail(err);
    auto r = ProbeEndpoint(context, client, urls[i], family, test);
    if (r) return *r;
    if (errs::Error err = context.Err()) return errs::Fail(err);
    failures.push_back(WrapF(r.error(), fmt::format("API {}: {}", i + 1, r.error().Message())));
  }
  return errs::Fail(JoinUnder(std::move(failures), fmt::format("{} probe failed", Label(family))));
}

// The grace timer of a probe: armed once, by the first family that finds
// an address, it cancels the other family after the wait.
class GraceTimer {
 public:
  explicit GraceTimer(std::chrono::nanoseconds wait) : wait_(wait) {
    auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
    timer_ctx_ = c;
    stop_ = cancel;
  }
  GraceTimer(const GraceTimer&) = delete;
  GraceTimer& operator=(const GraceTimer&) = delete;
  ~GraceTimer() { Stop(); }

  void Arm(ctx::CancelFunc cancel_other) {
    std::lock_guard lock(mu_);
    if (armed_) return;
    armed_ = true;
    thread_ = std::thread([timer_ctx = timer_ctx_, wait = wait_, cancel_other] {
      if (!timer_ctx.SleepFor(std::chrono::duration_cast<ctx::Duration>(wait))) cancel_other();
    });
  }

  void Stop() {
    stop_();
    std::thread t;
    {
      std::lock_guard lock(mu_);
      t = std::move(thread_);
    }
    if (t.joinable()) t.join();
  }

 private:
  std::chrono::nanoseconds wait_;
  ctx::Context timer_ctx_ = ctx::Context::Background();
  ctx::CancelFunc stop_;
  std::mutex mu_;
  bool armed_ = false;
  std::thread thread_;
};

struct FamilyRun {
  AddressFamily family = AddressFamily::kIPv4;
  Mode mode = Mode::kOff;
  ctx::Context context = ctx::Context::Background();
  ctx::CancelFunc cancel;
  netip::Addr addr;
  errs::Error err;
};

Mode ModeOf(const IPFamilyConfig& f) {
  if (!f.enabled) return Mode::kOff;
  if (!f.override && f.api_urls.empty()) return Mode::kBuiltin;
  if (!f.api_urls.empty()) return Mode::kList;
  return Mode::kOff;  // override without URLs is refused by the settings rules
}

// The IPv4 pattern of free text: four dotted groups of 1 to 3 digits.
const RE2& IPv4Pattern() {
  static const RE2* const kPattern = new RE2(R"re((\b(?:\d{1,3}\.){3}\d{1,3}\b))re");
  return *kPattern;
}

// The first word of the part before the first comma.
std::string FirstWord(std::string_view value) {
  size_t comma = value.find(',');
  std::vector<std::string> words = text::Fields(text::TrimSpace(value.substr(0, comma)));
  return words.empty() ? std::string() : words.front();
}

}  // namespace detail_wanip_prober

using namespace detail_wanip_prober;

const std::vector<std::string>& BuiltinIPv4Endpoints() { return kBuiltinIPv4; }
const std::vector<std::string>& BuiltinIPv6Endpoints() { return kBuiltinIPv6; }

errs::Result<Prober> New(std::optional<httpclient::Client> client, const Config& config,
                         ProberOptions options) {
  auto normalized = NormalizeConfig(config);
  if (!normalized) return errs::Fail(normalized.error());
  if (!client) {
    client = httpclient::Client(nullptr, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                             kDefaultClientTimeout));
  }
  Prober p;
  p.config_ = std::move(*normalized);
  auto v4 = NewFamilyClient(*client, AddressFamily::kIPv4);
  if (!v4) return errs::Fail(v4.error());
  auto v6 = NewFamilyClient(*client, AddressFamily::kIPv6);
  if (!v6) return errs::Fail(v6.error());
  p.ipv4_client_ = std::move(*v4);
  p.ipv6_client_ = std::move(*v6);
  p.builtin_ipv4_ = options.builtin_ipv4.value_or(kBuiltinIPv4);
  p.builtin_ipv6_ = options.builtin_ipv6.value_or(kBuiltinIPv6);
  if (options.secondary_wait) p.secondary_wait_ = *options.secondary_wait;
  if (options.endpoint_timeout) p.endpoint_timeout_ = *options.endpoint_timeout;
  return p;
}

errs::Result<Snapshot> Prober::Probe(const ctx::Context& context) const {
  if (errs::Error err = context.Err()) return errs::Fail(err);

  FamilyRun runs[2];
  runs[0].family = AddressFamily::kIPv4;
  runs[0].mode = ModeOf(config_.ipv4);
  runs[1].family = AddressFamily::kIPv6;
  runs[1].mode = ModeOf(config_.ipv6);
  for (FamilyRun& run : runs) {
    auto [c, cancel] = ctx::WithCancel(context);
    run.context = c;
    run.cancel = cancel;
  }
  const bool grace = runs[0].mode == Mode::kBuiltin && runs[1].mode == Mode::kBuiltin &&
                     secondary_wait_ > std::chrono::nanoseconds::zero();

  GraceTimer timer(secondary_wait_);
  {
    std::vector<std::thread> tasks;
    for (size_t i = 0; i < 2; ++i) {
      if (runs[i].mode == Mode::kOff) continue;
      tasks.emplace_back([this, &runs, &timer, grace, i] {
        FamilyRun& run = runs[i];
        const IPFamilyConfig& fc = run.family == AddressFamily::kIPv4 ? config_.ipv4 : config_.ipv6;
        const httpclient::Client& client =
            run.family == AddressFamily::kIPv4 ? *ipv4_client_ : *ipv6_client_;
        errs::Result<netip::Addr> r;
        if (run.mode == Mode::kBuiltin) {
          RaceSettings s{&client, run.family, endpoint_timeout_};
          r = Race(run.context,
                   run.family == AddressFamily::kIPv4 ? builtin_ipv4_ : builtin_ipv6_, s);
        } else {
          r = Trial(run.context, fc.api_urls, client, run.family,
                    fc.override ? Test::kGlobalUnicast : Test::kStrict);
        }
        if (r) {
          run.addr = *r;
          if (grace) timer.Arm(runs[1 - i].cancel);
        } else {
          run.err = r.error();
        }
      });
    }
    for (auto& t : tasks) t.join();
  }
  timer.Stop();
  for (FamilyRun& run : runs) run.cancel();

  if (context.Err() && !runs[0].addr.IsValid() && !runs[1].addr.IsValid()) {
    return errs::Fail(context.Err());
  }
  Snapshot snapshot;
  std::vector<errs::Error> failures;
  for (const FamilyRun& run : runs) {
    if (run.mode == Mode::kOff) continue;
    if (run.addr.IsValid()) {
      (run.family == AddressFamily::kIPv4 ? snapshot.ipv4 : snapshot.ipv6) = run.addr;
    } else if (run.err) {
      failures.push_back(WrapF(run.err, fmt::format("{}: {}", Label(run.family), run.err.Message())));
    }
  }
  if (snapshot.HasAddress()) return snapshot;
  if (failures.empty()) return errs::Fail(errs::New("no public IP address could be resolved"));
  return errs::Fail(JoinUnder(std::move(failures), "no public IP address could be resolved"));
}

std::optional<netip::Addr> ParseAnswer(std::string_view body, AddressFamily family) {
  body = text::TrimSpace(body);
  if (body.empty()) return std::nullopt;

  // 1. The whole body is an address.
  if (auto addr = netip::ParseAddr(body)) {
    if (Accepts(family, *addr)) return *addr;
    return std::nullopt;
  }

  // 2. A JSON object somewhere in the body.
  size_t open = body.find('{');
  size_t close = body.rfind('}');
  if (open != std::string_view::npos && close != std::string_view::npos && open < close) {
    auto parsed = jsonx::Parse(body.substr(open, close - open + 1));
    if (parsed && parsed->is_object()) {
      std::string ip, address, query, origin, processed, client_ip, data_ip;
      jsonx::Reader reader(*parsed);
      reader.String("ip", ip)
          .String("address", address)
          .String("query", query)
          .String("origin", origin)
          .String("processedString", processed)
          .String("clientIp", client_ip)
          .Object("data", [&](jsonx::Reader& data) { data.String("ip", data_ip); });
      if (reader) {
        for (const std::string* value :
             {&ip, &address, &query, &origin, &processed, &client_ip, &data_ip}) {
          std::string word = FirstWord(*value);
          if (word.empty()) continue;
          if (auto addr = netip::ParseAddr(word)) {
            if (Accepts(family, *addr)) return *addr;
            return std::nullopt;
          }
        }
      }
    }
  }

  // 3. Lines, optionally "ip=<address>".
  for (const std::string& raw : text::Split(body, "\n")) {
    std::string_view line = text::TrimSpace(raw);
    if (text::HasPrefix(line, "ip=")) line = text::TrimSpace(line.substr(3));
    if (auto addr = netip::ParseAddr(line); addr && Accepts(family, *addr)) return *addr;
  }

  // 4. Exactly one IPv4 address among the first four candidates of the text.
  if (family == AddressFamily::kIPv4) {
    re2::StringPiece input(body.data(), body.size());
    std::string match;
    std::optional<netip::Addr> found;
    int valid = 0;
    for (int n = 0; n < 4 && RE2::FindAndConsume(&input, IPv4Pattern(), &match); ++n) {
      if (auto addr = netip::ParseAddr(match); addr && addr->Is4()) {
        ++valid;
        found = *addr;
      }
    }
    if (valid == 1) return found;
  }
  return std::nullopt;
}

bool IsGlobalUnicastAddr(const netip::Addr& addr) { return addr.IsGlobalUnicast(); }

bool IsPublicWANAddr(const netip::Addr& addr) {
  if (!IsGlobalUnicastAddr(addr) || addr.IsPrivate()) return false;
  if (addr.Is4()) {
    static const netip::Prefix kShared(netip::Addr::From4({100, 64, 0, 0}), 10);
    static const netip::Prefix kBenchmark(netip::Addr::From4({198, 18, 0, 0}), 15);
    if (kShared.Contains(addr) || kBenchmark.Contains(addr)) return false;
  }
  return true;
}

}  // namespace source::wanip
