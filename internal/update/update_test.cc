#include "internal/update/update.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include <nlohmann/json.hpp>

namespace update {
namespace {

using namespace std::chrono_literals;

TEST(Version, Normalize) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"0.2.0", "v0.2.0"},         {" v1.2.3 ", "v1.2.3"},     {"v1", "v1"},
      {"1.2", "v1.2"},             {"v1.2.3-beta.1", "v1.2.3-beta.1"},
      {"v1.2.3+build.7", "v1.2.3+build.7"},
      {"dev", ""},                 {"DEV", ""},                {"Test-Version", ""},
      {"", ""},                    {"   ", ""},                 {"V1.2.3", ""},
      {"v01.2.3", ""},             {"v1.2.3-01", ""},          {"v1.2-beta", ""},
      {"v1.2.3-", ""},             {"v1.2.3-a..b", ""},        {"v1.2.3+", ""},
      {"v1.2.3.4", ""},            {"latest", ""},             {"v1.2.3-rc_1", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizeVersion(c.in), c.want) << c.in;
  EXPECT_EQ(DisplayVersion("0.2.0"), "v0.2.0");
  EXPECT_EQ(DisplayVersion(" nightly "), "nightly");
  EXPECT_EQ(DisplayVersion(""), "dev");
}

TEST(Version, Compare) {
  struct Case {
    std::string a, b;
    int want;
  };
  const Case cases[] = {
      {"v0.10.0", "v0.9.0", 1},
      {"v0.2.0", "v0.2.0", 0},
      {"v0.2.0-beta.1", "v0.2.0", -1},
      {"v0.2.0", "v0.2.0-rc.1", 1},
      {"v1", "v1.0.0", 0},
      {"v1.2", "v1.2.1", -1},
      {"v1.0.0+a", "v1.0.0+b", 0},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
      {"v1.0.0-rc.1", "v1.0.0-beta.11", 1},
      {"v2.0.0", "v10.0.0", -1},
      {"v99999999999999999999.0.0", "v1.0.0", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(HTTPSURL, Validate) {
  for (std::string ok : {"https://hub.example.com/v1/updates/manifest.json", " HTTPS://hub.example.com ",
                         "https://127.0.0.1:8443/m.json?x=1"}) {
    EXPECT_TRUE(ValidateHTTPSURL(ok).has_value()) << ok;
  }
  for (std::string bad : {"http://hub.example.com/m.json", "https://user:pw@hub.example.com/m.json",
                          "https://hub.example.com/m.json#top", "https:///m.json", "/m.json", "",
                          "ftp://hub.example.com"}) {
    auto st = ValidateHTTPSURL(bad);
    ASSERT_FALSE(st.has_value()) << bad;
    EXPECT_EQ(st.error().Message(), "URL must be an absolute HTTPS URL without credentials");
  }
}

TEST(IntervalWithJitter, Bounds) {
  int64_t seen = -1;
  auto top = [&](int64_t n) {
    seen = n;
    return n;
  };
  EXPECT_EQ(IntervalWithJitter(24h, top), 24h + 30min);
  EXPECT_EQ(std::chrono::nanoseconds(seen), 30min);
  EXPECT_EQ(IntervalWithJitter(10min, top), 10min + 30s);
  EXPECT_EQ(IntervalWithJitter(10min, [](int64_t) { return 0; }), 10min);
  EXPECT_EQ(IntervalWithJitter(10ns, top), 10ns);
}

// A feed answered by a function; counts the requests.
struct Feed {
  std::function<errs::Result<httpclient::Response>(const ctx::Context&, const httpclient::Request&)> answer;
  std::atomic<int> calls{0};
  std::mutex mu;
  std::vector<httpclient::Request> requests;

  std::shared_ptr<httpclient::Transport> Transport() {
    return std::make_shared<httpclient::FuncTransport>(
        [this](const ctx::Context& c, const httpclient::Request& r) -> errs::Result<httpclient::Response> {
          ++calls;
          {
            std::lock_guard lock(mu);
            requests.push_back(r);
          }
          return answer(c, r);
        });
  }
};

httpclient::Response Reply(int status, std::string body, httpclient::Headers headers = {}) {
  httpclient::Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

std::string ManifestWith(const std::string& version, const std::string& channel = "stable",
                         nlohmann::json extra = nlohmann::json::object()) {
  nlohmann::json release = {{"version", version},
                            {"published_at", "2026-11-02T08:00:00+08:00"},
                            {"download_url", "https://dl.example.com/quorel.zip"},
                            {"release_notes_url", "https://example.com/notes"},
                            {"assets", {{{"os", "windows"}, {"arch", "amd64"}, {"url", "u"}, {"size", 5}}}}};
  release.update(extra);
  return nlohmann::json({{"schema_version", 1},
                         {"generated_at", "2026-11-02T00:00:00Z"},
                         {"channels", {{channel, release}}}})
      .dump();
}

Config Enabled(std::string channel = "stable") {
  return Config{true, std::move(channel), "https://hub.example.com/v1/updates/manifest.json", 24h, 2min};
}

std::shared_ptr<Checker> NewChecker(Feed& feed, std::string version = "v0.2.0", Config config = Enabled(),
                                    Options options = {}) {
  auto c = Checker::New(version, config, feed.Transport(), {}, std::move(options));
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c.has_value() ? *c : nullptr;
}

const CheckError* KindOf(const errs::Error& err) { return errs::As<CheckError>(err); }

TEST(Checker, ConstructionRules) {
  Feed feed;
  auto c = NewChecker(feed, "0.2.0", Enabled(" Beta "));
  EXPECT_EQ(c->config().channel, "beta");
  EXPECT_EQ(c->CurrentStatus().current_version, "v0.2.0");
  EXPECT_EQ(c->CurrentStatus().state, "unknown");

  struct Case {
    Config config;
    std::string want;
  };
  const Case cases[] = {
      {Config{true, "nightly", "https://h/m", 1h, 0s}, "unsupported update channel \"nightly\""},
      {Config{true, "stable", "  ", 1h, 0s}, "update feed URL must not be empty"},
      {Config{true, "stable", "http://h/m", 1h, 0s},
       "invalid update feed URL: URL must be an absolute HTTPS URL without credentials"},
      {Config{true, "stable", "https://u@h/m", 1h, 0s},
       "invalid update feed URL: URL must be an absolute HTTPS URL without credentials"},
      {Config{true, "stable", "https://h/m#f", 1h, 0s},
       "invalid update feed URL: URL must be an absolute HTTPS URL without credentials"},
      {Config{true, "stable", "https://h/m", 0s, 0s},
       "update interval must be positive and startup delay must not be negative"},
      {Config{true, "stable", "https://h/m", 1h, -1s},
       "update interval must be positive and startup delay must not be negative"},
  };
  for (const auto& cs : cases) {
    auto bad = Checker::New("v0.2.0", cs.config, feed.Transport(), {});
    ASSERT_FALSE(bad.has_value()) << cs.want;
    EXPECT_EQ(bad.error().Message(), cs.want);
  }

  // Disabled: nothing is checked, not even the channel.
  auto off = Checker::New("v0.2.0", Config{false, "nightly", "http://x", 0s, 0s}, nullptr, {});
  ASSERT_TRUE(off.has_value());
  EXPECT_EQ((*off)->CurrentStatus().state, "disabled");
  EXPECT_FALSE((*off)->CurrentStatus().enabled);
  auto out = (*off)->Check(ctx::Context::Background());
  ASSERT_NE(KindOf(out.err), nullptr);
  EXPECT_EQ(KindOf(out.err)->kind(), ErrorKind::kUnavailable);
  EXPECT_EQ(out.err.Message(), "update checks are disabled");
}

TEST(Checker, DevelopmentBuildsAreUnsupported) {
  for (std::string version : {"dev", "DEV", "test-version", "", "V0.2.0"}) {
    Feed feed;
    auto c = NewChecker(feed, version);
    EXPECT_EQ(c->CurrentStatus().state, "unsupported") << version;
    auto out = c->Check(ctx::Context::Background());
    EXPECT_EQ(out.err.Message(), "development builds cannot check official updates");
    EXPECT_EQ(KindOf(out.err)->kind(), ErrorKind::kUnavailable);
    EXPECT_EQ(feed.calls, 0);
  }
}

TEST(Checker, ManifestOutcomes) {
  struct Case {
    std::string name, current, body;
    std::string state;       // on success
    std::string want_error;  // a manifest error's text
  };
  const Case cases[] = {
      {"newer", "v0.2.0", ManifestWith("0.3.0"), "available", ""},
      {"numbers compare as numbers", "v0.9.0", ManifestWith("v0.10.0"), "available", ""},
      {"equal", "v0.2.0", ManifestWith("v0.2.0"), "up_to_date", ""},
      {"older", "v0.2.0", ManifestWith("v0.1.9"), "up_to_date", ""},
      {"pre-release of the current", "v0.2.0", ManifestWith("v0.2.0-beta.1"), "up_to_date", ""},
      {"invalid version", "v0.2.0", ManifestWith("latest"), "", "update manifest contains an invalid version"},
      {"http download", "v0.2.0", ManifestWith("v0.3.0", "stable", {{"download_url", "http://dl/x"}}), "",
       "update manifest contains an invalid download URL"},
      {"other channel only", "v0.2.0", ManifestWith("v0.3.0", "beta"), "",
       "update manifest does not contain the configured channel"},
      {"channel name is exact", "v0.2.0", ManifestWith("v0.3.0", "Stable"), "",
       "update manifest does not contain the configured channel"},
      {"not JSON", "v0.2.0", "<html>", "", "decode update manifest: "},
      {"wrong type", "v0.2.0", ManifestWith("v0.3.0", "stable", {{"assets", "none"}}), "",
       "decode update manifest: "},
      {"bad time", "v0.2.0", ManifestWith("v0.3.0", "stable", {{"published_at", "yesterday"}}), "",
       "decode update manifest: "},
      {"not an object", "v0.2.0", "[1,2]", "", "decode update manifest: "},
  };
  for (const auto& c : cases) {
    Feed feed;
    std::string body = c.body;
    feed.answer = [&](const ctx::Context&, const httpclient::Request&) { return Reply(200, body); };
    auto checker = NewChecker(feed, c.current);
    auto out = checker->Check(ctx::Context::Background());
    if (c.want_error.empty()) {
      ASSERT_FALSE(out.err) << c.name << ": " << out.err.Message();
      EXPECT_EQ(out.status.state, c.state) << c.name;
      EXPECT_TRUE(out.status.checked_at.has_value());
    } else {
      ASSERT_NE(KindOf(out.err), nullptr) << c.name;
      EXPECT_EQ(KindOf(out.err)->kind(), ErrorKind::kManifest) << c.name;
      EXPECT_EQ(out.err.Message().substr(0, c.want_error.size()), c.want_error) << c.name;
      EXPECT_EQ(out.status.state, "unknown") << c.name;
      EXPECT_EQ(out.status.last_error, out.err.Message());
    }
  }
}

TEST(Checker, AppliesTheReleaseAndSendsItsHeaders) {
  Feed feed;
  feed.answer = [](const ctx::Context&, const httpclient::Request&) {
    return Reply(200, ManifestWith("v0.3.0"), {{"ETag", "\"m1\""}});
  };
  auto c = NewChecker(feed);
  auto out = c->Check(ctx::Context::Background());
  ASSERT_FALSE(out.err) << out.err.Message();
  nlohmann::ordered_json j;
  to_json(j, out.status);
  EXPECT_EQ(j["latest_version"], "v0.3.0");
  EXPECT_EQ(j["published_at"], "2026-11-02T00:00:00Z");
  EXPECT_EQ(j["download_url"], "https://dl.example.com/quorel.zip");
  EXPECT_EQ(j["release_notes_url"], "https://example.com/notes");
  EXPECT_EQ(j["asset_available"], true);
  EXPECT_EQ(j["checking"], false);
  EXPECT_EQ(j["result_stale"], false);
  EXPECT_FALSE(j.contains("last_error"));
  EXPECT_FALSE(j.contains("next_check_at"));
  ASSERT_EQ(feed.requests.size(), 1u);
  const auto& r = feed.requests[0];
  EXPECT_EQ(r.url, "https://hub.example.com/v1/updates/manifest.json");
  EXPECT_EQ(r.headers.Get("Accept"), "application/json");
  EXPECT_EQ(r.headers.Get("User-Agent"), "Quorel/v0.2.0 (windows/amd64)");
  EXPECT_FALSE(r.headers.Has("If-None-Match"));

  // Not modified: the release stays, the check time moves, the tag is sent.
  feed.answer = [](const ctx::Context&, const httpclient::Request&) { return Reply(304, "", {{"ETag", "\"m1\""}}); };
  out = c->Check(ctx::Context::Background());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.status.state, "available");
  EXPECT_EQ(out.status.latest_version, "v0.3.0");
  EXPECT_EQ(feed.requests.back().headers.Get("If-None-Match"), "\"m1\"");
}

TEST(Checker, ReleaseWithoutTimeOrAsset) {
  Feed feed;
  nlohmann::json m = {{"channels", {{"stable", {{"version", "v0.3.0"}, {"download_url", "https://d/x"},
                                                {"assets", {{{"os", "linux"}, {"arch", "amd64"}}}}}}}}};
  feed.answer = [&](const ctx::Context&, const httpclient::Request&) { return Reply(200, m.dump()); };
  auto out = NewChecker(feed)->Check(ctx::Context::Background());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.status.published_at, "0001-01-01T00:00:00Z");
  EXPECT_FALSE(out.status.asset_available);
}

TEST(Checker, FeedFailures) {
  auto too_large = [](int64_t size) {
    std::string body = ManifestWith("v0.3.0");
    body.insert(body.size() - 1, ",\"pad\":\"" + std::string(size - body.size() - 9, 'x') + "\"");
    EXPECT_EQ(static_cast<int64_t>(body.size()), size);
    return body;
  };
  struct Case {
    std::string name;
    std::function<errs::Result<httpclient::Response>(const ctx::Context&, const httpclient::Request&)> answer;
    ErrorKind kind;
    std::string want;  // empty: success
  };
  std::string exactly = too_large(kMaxManifestBytes);
  std::string over = too_large(kMaxManifestBytes + 1);
  // Answers as the real transport does with a body over the request's cap:
  // cut after the cap when the request asks for that, else refused.
  auto capped = [](int status, std::string body) {
    return [status, body](const ctx::Context&,
                          const httpclient::Request& r) -> errs::Result<httpclient::Response> {
      if (r.max_response_bytes > 0 && static_cast<int64_t>(body.size()) > r.max_response_bytes) {
        if (!r.cut_at_max) return errs::Fail(errs::Wrap(httpclient::ErrResponseTooLarge(), "read body"));
        return Reply(status, body.substr(0, static_cast<size_t>(r.max_response_bytes)));
      }
      return Reply(status, body);
    };
  };
  std::string huge(3 * kMaxManifestBytes, 'x');
  const Case cases[] = {
      {"server error longer than the limit", capped(500, huge), ErrorKind::kFeed,
       "update feed returned HTTP 500"},
      {"manifest longer than the limit", capped(200, huge), ErrorKind::kManifest,
       "update manifest exceeds maximum size"},
      {"reply ends while its body is read",
       [](auto&, const httpclient::Request& r) -> errs::Result<httpclient::Response> {
         return errs::Fail(errs::Error(std::make_shared<httpclient::TransportError>(
             httpclient::FailureKind::kUnexpectedEOF, "GET", r.url, "unexpected EOF", errs::Error(),
             /*response_started=*/true)));
       },
       ErrorKind::kFeed, "could not read update feed"},
      {"server error", [](auto&, auto&) { return Reply(500, "oops"); }, ErrorKind::kFeed,
       "update feed returned HTTP 500"},
      {"exactly the limit", [&](auto&, auto&) { return Reply(200, exactly); }, ErrorKind::kFeed, ""},
      {"one byte over", [&](auto&, auto&) { return Reply(200, over); }, ErrorKind::kManifest,
       "update manifest exceeds maximum size"},
      {"transport over the cap",
       [](auto&, const httpclient::Request& r) -> errs::Result<httpclient::Response> {
         EXPECT_EQ(r.max_response_bytes, kMaxManifestBytes + 1);
         return errs::Fail(errs::Wrap(httpclient::ErrResponseTooLarge(), "read body"));
       },
       ErrorKind::kManifest, "update manifest exceeds maximum size"},
      {"unreachable",
       [](auto&, auto&) -> errs::Result<httpclient::Response> {
         return errs::Fail(errs::New("connect: refused secret=abc"));
       },
       ErrorKind::kFeed, "could not reach update feed"},
      {"redirect to http",
       [](auto&, auto&) { return Reply(302, "", {{"Location", "http://hub.example.com/m.json"}}); },
       ErrorKind::kFeed, "could not reach update feed"},
      {"redirect without location", [](auto&, auto&) { return Reply(302, ""); }, ErrorKind::kFeed,
       "update feed returned HTTP 302"},
      {"followed by the transport to http",
       [](auto&, auto&) {
         auto r = Reply(200, ManifestWith("v0.3.0"));
         r.url = "http://hub.example.com/m.json";
         return r;
       },
       ErrorKind::kFeed, "could not reach update feed"},
  };
  for (const auto& c : cases) {
    Feed feed;
    feed.answer = c.answer;
    auto out = NewChecker(feed)->Check(ctx::Context::Background());
    if (c.want.empty()) {
      EXPECT_FALSE(out.err) << c.name << ": " << out.err.Message();
      continue;
    }
    ASSERT_NE(KindOf(out.err), nullptr) << c.name;
    EXPECT_EQ(KindOf(out.err)->kind(), c.kind) << c.name;
    EXPECT_EQ(out.err.Message(), c.want) << c.name;
  }
}

TEST(Checker, FollowsAtMostFourHTTPSRedirects) {
  for (int redirects : {4, 5}) {
    Feed feed;
    feed.answer = [&](const ctx::Context&, const httpclient::Request& r) {
      int n = feed.calls.load();
      if (n <= redirects) {
        std::string next = n % 2 == 1 ? "/hop" + std::to_string(n) : "https://mirror.example.com/hop" + std::to_string(n);
        return Reply(n % 2 == 1 ? 301 : 307, "", {{"Location", next}});
      }
      EXPECT_EQ(r.url.find("https://"), 0u) << r.url;
      // The transport follows no hop on its own; each one is checked here.
      EXPECT_EQ(r.max_redirects, 0);
      return Reply(200, ManifestWith("v0.3.0"));
    };
    auto out = NewChecker(feed)->Check(ctx::Context::Background());
    if (redirects == 4) {
      EXPECT_FALSE(out.err) << out.err.Message();
      EXPECT_EQ(feed.calls, 5);
      EXPECT_EQ(feed.requests[1].url, "https://hub.example.com/hop1");
      EXPECT_EQ(feed.requests[2].url, "https://mirror.example.com/hop2");
      EXPECT_EQ(feed.requests[3].url, "https://mirror.example.com/hop3");
    } else {
      EXPECT_EQ(out.err.Message(), "could not reach update feed");
      EXPECT_EQ(feed.calls, 5);
    }
  }
}

TEST(Checker, StallPastTheDeadline) {
  Feed feed;
  feed.answer = [](const ctx::Context& c, const httpclient::Request&) -> errs::Result<httpclient::Response> {
    (void)c.SleepFor(std::chrono::hours(1));  // wakes at the fetch's deadline
    return errs::Fail(c.Err() ? c.Err() : errs::New("woke early"));
  };
  Options opts;
  opts.fetch_timeout = 50ms;
  auto out = NewChecker(feed, "v0.2.0", Enabled(), opts)->Check(ctx::Context::Background());
  EXPECT_EQ(out.err.Message(), "could not reach update feed");
  EXPECT_EQ(KindOf(out.err)->kind(), ErrorKind::kFeed);
  EXPECT_FALSE(out.status.checking);
}

TEST(Checker, FailureAfterSuccessMarksTheResultStale) {
  Feed feed;
  bool fail = true;
  feed.answer = [&](const ctx::Context&, const httpclient::Request&) {
    return fail ? Reply(503, "") : Reply(200, ManifestWith("v0.3.0"));
  };
  auto c = NewChecker(feed);
  auto out = c->Check(ctx::Context::Background());
  EXPECT_FALSE(out.status.result_stale);
  EXPECT_EQ(out.status.last_error, "update feed returned HTTP 503");
  EXPECT_TRUE(out.status.last_attempt_at.has_value());

  fail = false;
  out = c->Check(ctx::Context::Background());
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.status.last_error, "");

  fail = true;
  out = c->Check(ctx::Context::Background());
  EXPECT_TRUE(out.status.result_stale);
  EXPECT_EQ(out.status.state, "available");
  EXPECT_EQ(out.status.latest_version, "v0.3.0");
  EXPECT_EQ(c->CurrentStatus().last_error, "update feed returned HTTP 503");
}

// A feed that holds each request until released.
struct HeldFeed : Feed {
  std::mutex hold_mu;
  std::condition_variable hold_cv;
  bool entered = false;
  bool released = false;

  HeldFeed() {
    answer = [this](const ctx::Context&, const httpclient::Request&) {
      std::unique_lock lock(hold_mu);
      entered = true;
      hold_cv.notify_all();
      hold_cv.wait(lock, [this] { return released; });
      return Reply(200, ManifestWith("v0.3.0"));
    };
  }
  void WaitEntered() {
    std::unique_lock lock(hold_mu);
    hold_cv.wait(lock, [this] { return entered; });
  }
  void Release() {
    std::lock_guard lock(hold_mu);
    released = true;
    hold_cv.notify_all();
  }
};

TEST(Checker, ChecksAreSingleFlight) {
  HeldFeed feed;
  std::mutex join_mu;
  std::condition_variable join_cv;
  int joined = 0;
  Options opts;
  opts.on_join = [&] {
    std::lock_guard lock(join_mu);
    ++joined;
    join_cv.notify_all();
  };
  auto c = NewChecker(feed, "v0.2.0", Enabled(), opts);
  CheckOutcome first, second;
  std::thread t1([&] { first = c->Check(ctx::Context::Background()); });
  feed.WaitEntered();
  EXPECT_TRUE(c->CurrentStatus().checking);

  // A waiter whose own request ends gets its context's error.
  auto [short_ctx, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread t_cancel([&, sc = short_ctx] {
    auto out = c->Check(sc);
    EXPECT_EQ(out.err, ctx::Canceled());
    EXPECT_TRUE(out.status.checking);
  });
  cancel();
  t_cancel.join();

  std::thread t2([&] { second = c->Check(ctx::Context::Background()); });
  {
    std::unique_lock lock(join_mu);
    join_cv.wait(lock, [&] { return joined == 2; });
  }
  feed.Release();
  t1.join();
  t2.join();
  EXPECT_FALSE(first.err);
  EXPECT_FALSE(second.err);
  EXPECT_EQ(first.status.state, "available");
  EXPECT_EQ(second.status.state, "available");
  EXPECT_EQ(feed.calls, 1);
  EXPECT_FALSE(c->CurrentStatus().checking);
}

TEST(Checker, LoopChecksAfterTheDelayAndThenPeriodically) {
  Feed feed;
  std::mutex mu;
  std::condition_variable cv;
  int seen = 0;
  feed.answer = [&](const ctx::Context&, const httpclient::Request&) {
    std::lock_guard lock(mu);
    ++seen;
    cv.notify_all();
    return seen == 1 ? Reply(500, "") : Reply(200, ManifestWith("v0.3.0"));
  };
  std::vector<int64_t> draws;
  Options opts;
  opts.draw = [&](int64_t n) {
    draws.push_back(n);
    return n;
  };
  auto c = NewChecker(feed, "v0.2.0", Config{true, "stable", "https://h/m", 2ms, 1ms}, opts);
  auto [loop_ctx, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread loop([&, lc = loop_ctx] { c->Start(lc); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return seen >= 3; });
  }
  cancel();
  loop.join();
  auto st = c->CurrentStatus();
  EXPECT_TRUE(st.next_check_at.has_value());
  EXPECT_EQ(st.state, "available");
  ASSERT_FALSE(draws.empty());
  EXPECT_EQ(std::chrono::nanoseconds(draws[0]), std::chrono::nanoseconds(2ms) / 20);

  // Disabled checkers and development builds never start a loop.
  Feed idle;
  auto dev = NewChecker(idle, "dev", Config{true, "stable", "https://h/m", 2ms, 0ms});
  dev->Start(ctx::Context::Background());
  EXPECT_EQ(idle.calls, 0);
}

TEST(Checker, StoppingTheLoopEndsItsCheck) {
  Feed feed;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  errs::Error seen;
  feed.answer = [&](const ctx::Context& c, const httpclient::Request&) -> errs::Result<httpclient::Response> {
    {
      std::lock_guard lock(mu);
      entered = true;
      cv.notify_all();
    }
    (void)c.SleepFor(std::chrono::hours(1));
    std::lock_guard lock(mu);
    seen = c.Err();
    return errs::Fail(seen);
  };
  auto c = NewChecker(feed, "v0.2.0", Config{true, "stable", "https://h/m", 1h, 0s});
  auto [loop_ctx, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread loop([&, lc = loop_ctx] { c->Start(lc); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  cancel();
  loop.join();
  EXPECT_EQ(seen, ctx::Canceled());
  EXPECT_FALSE(c->CurrentStatus().checking);
}

}  // namespace
}  // namespace update
