#include "internal/source/tailscale/tailscale.h"

#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/testing/fakehttp/fakehttp.h"
#include "internal/text/text.h"

namespace source::tailscale {
namespace {

using fakehttp::Reply;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kTailnet[] = "example.com";
constexpr char kDevicesPath[] = "/api/v2/tailnet/example.com/devices";
constexpr char kTokenPath[] = "/api/v2/oauth/token";

json DeviceJSON(std::string id, std::string name, std::vector<std::string> addresses,
            bool connected = true) {
  return json{{"id", id},
              {"name", name},
              {"addresses", addresses},
              {"connectedToControl", connected},
              {"lastSeen", "2026-02-03T04:05:06Z"},
              {"tags", json::array({"tag:server"})},
              {"online", !connected}};
}

std::string DeviceList(json devices) { return json{{"devices", devices}}.dump(); }

std::string TokenReply(std::string token, std::optional<int> expires_in = 3600) {
  json j{{"access_token", token}, {"token_type", "Bearer"}};
  if (expires_in) j["expires_in"] = *expires_in;
  return j.dump();
}

timeutil::Time StartTime() { return *timeutil::ParseRFC3339("2026-01-01T00:00:00Z"); }

class TailscaleAPITest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    cache_ = std::make_shared<TokenCache>();
    clock_ = std::make_shared<timeutil::FakeClock>(StartTime());
  }

  Options MakeOptions() {
    Options o;
    o.token_cache = cache_;
    o.clock = clock_;
    // Records each wait instead of waiting; a wait past the context's
    // deadline ends with the deadline error, as a real one would.
    o.sleep = [this](const ctx::Context& context, ctx::Duration d) -> errs::Error {
      {
        std::lock_guard lock(mu_);
        sleeps_.push_back(d);
      }
      if (auto left = context.Remaining(); left && d >= *left) return ctx::DeadlineExceeded();
      return context.Err();
    };
    o.jitter = [this](int64_t max) { return jitter_max_ ? max : 0; };
    return o;
  }

  std::shared_ptr<Source> APIKeySource(std::string key = "tskey-api-123",
                                       std::string tailnet = kTailnet) {
    Config config;
    config.tailnet = std::move(tailnet);
    config.api_key = std::move(key);
    config.base_url = server_.URL();
    auto source = NewWithConfig(nullptr, config, MakeOptions());
    EXPECT_TRUE(source) << source.error().Message();
    return source ? *source : nullptr;
  }

  std::shared_ptr<Source> OAuthSource(std::string secret = "oauth-secret") {
    Config config;
    config.auth_mode = "oauth";
    config.tailnet = kTailnet;
    config.oauth_id = "client-1";
    config.oauth_secret = std::move(secret);
    config.base_url = server_.URL();
    auto source = NewWithConfig(nullptr, config, MakeOptions());
    EXPECT_TRUE(source) << source.error().Message();
    return source ? *source : nullptr;
  }

  std::vector<ctx::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  size_t DeviceRequests() { return server_.RequestsFor("GET", kDevicesPath).size(); }
  size_t TokenRequests() { return server_.RequestsFor("POST", kTokenPath).size(); }

  fakehttp::Server server_;
  std::shared_ptr<TokenCache> cache_;
  std::shared_ptr<timeutil::FakeClock> clock_;
  bool jitter_max_ = false;
  std::mutex mu_;
  std::vector<ctx::Duration> sleeps_;
};

TEST(NormalizeAuthModeTest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case& c : std::vector<Case>{{"", "api_key"},
                                         {"api_key", "api_key"},
                                         {"  OAuth  ", "oauth"},
                                         {"LOCAL_CLI", "local_cli"},
                                         {"\tApi_Key\n", "api_key"}}) {
    auto mode = NormalizeAuthMode(c.in);
    ASSERT_TRUE(mode) << c.in;
    EXPECT_EQ(*mode, c.out);
  }
  for (std::string_view bad : {"apikey", " cli ", "oauth2", "local-cli"}) {
    auto mode = NormalizeAuthMode(bad);
    ASSERT_FALSE(mode);
    EXPECT_EQ(mode.error().Message(), "unsupported tailscale auth_mode " + text::Quote(bad));
  }
}

TEST(NewWithConfigTest, ModeRules) {
  struct Case {
    Config config;
    std::string error;  // empty: built
    std::string tailnet;
  };
  auto make = [](std::string mode, std::string tailnet, std::string key, std::string id,
                 std::string secret, std::string base) {
    Config c;
    c.auth_mode = std::move(mode);
    c.tailnet = std::move(tailnet);
    c.api_key = std::move(key);
    c.oauth_id = std::move(id);
    c.oauth_secret = std::move(secret);
    c.base_url = std::move(base);
    return c;
  };
  const std::vector<Case> cases = {
      {make("", " example.com ", "k", "", "", ""), "", "example.com"},
      {make("api_key", "example.com", "   ", "", "", ""), "", "example.com"},
      {make("api_key", "example.com", "", "", "", ""), "tailscale API key must not be empty", ""},
      {make("api_key", "   ", "k", "", "", ""), "tailscale tailnet must not be empty", ""},
      {make("api_key", "a/b", "k", "", "", ""), "invalid tailscale tailnet", ""},
      {make("oauth", "a\\b", "", "id", "s", ""), "invalid tailscale tailnet", ""},
      {make("api_key", "t", "k", "", "", "api.tailscale.com"),
       "invalid Tailscale API URL \"api.tailscale.com\"", ""},
      {make("api_key", "t", "k", "", "", "  localhost:8080 "),
       "invalid Tailscale API URL \"localhost:8080\"", ""},
      {make("oauth", "t", "", "   ", "s", ""),
       "tailscale OAuth client_id and client_secret are required", ""},
      {make("oauth", "t", "", "id", "  ", ""),
       "tailscale OAuth client_id and client_secret are required", ""},
      {make("oauth", "t", "", " id ", " s ", "http://127.0.0.1:1"), "", "t"},
      {make("local_cli", "", "", "", "", "not a url"), "", "-"},
      {make("local_cli", " tail ", "", "", "", ""), "", "tail"},
      {make("local_cli", "x/y", "", "", "", ""), "invalid tailscale tailnet", ""},
      {make("bogus", "t", "k", "", "", ""), "unsupported tailscale auth_mode \"bogus\"", ""},
  };
  for (const Case& c : cases) {
    auto source = NewWithConfig(nullptr, c.config);
    if (c.error.empty()) {
      ASSERT_TRUE(source) << c.config.auth_mode << "/" << c.config.tailnet << ": "
                          << source.error().Message();
      EXPECT_EQ((*source)->tailnet(), c.tailnet);
    } else {
      ASSERT_FALSE(source) << c.config.auth_mode << "/" << c.config.tailnet;
      EXPECT_EQ(source.error().Message(), c.error);
    }
  }
  Config defaults;
  defaults.tailnet = "t";
  defaults.api_key = "k";
  auto source = NewWithConfig(nullptr, defaults);
  ASSERT_TRUE(source);
  EXPECT_EQ((*source)->base_url().String(), kDefaultBaseURL);
  EXPECT_EQ((*source)->auth_mode(), "api_key");
}

TEST(ClassifyHTTPErrorTest, Table) {
  struct Case {
    int status;
    std::string_view kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {401, apperror::kPermanentProvider, "tailscale authentication failed"},
      {403, apperror::kPermanentProvider, "tailscale access denied"},
      {429, apperror::kRateLimit, "tailscale rate limit exceeded"},
      {404, apperror::kPermanentProvider, "tailscale service returned HTTP 404"},
      {204, apperror::kPermanentProvider, "tailscale service returned HTTP 204"},
      {500, apperror::kTemporary, "tailscale service returned HTTP 500"},
      {503, apperror::kTemporary, "tailscale service returned HTTP 503"},
  };
  for (const Case& c : cases) {
    errs::Error err = ClassifyHTTPError(c.status);
    EXPECT_EQ(apperror::KindOf(err), c.kind) << c.status;
    EXPECT_EQ(err.Message(), std::string(c.kind) + " error: " + c.message);
  }
}

TEST(RetryDelayTest, BaseRetryAfterAndJitter) {
  auto none = [](int64_t) { return int64_t{0}; };
  auto full = [](int64_t max) { return max; };
  struct Case {
    int attempt;
    std::string retry_after;
    bool full_jitter;
    ctx::Duration want;
  };
  const std::vector<Case> cases = {
      {1, "", false, milliseconds(100)},
      {2, "", false, milliseconds(200)},
      {5, "", false, milliseconds(1600)},
      {6, "", false, seconds(2)},
      {40, "", false, seconds(2)},
      {1, "", true, milliseconds(150)},
      {2, "", true, milliseconds(300)},
      {1, "1.5", false, milliseconds(1500)},
      {1, "0.05", false, milliseconds(100)},
      {2, "120", false, seconds(30)},
      {2, "120", true, seconds(45)},
      {1, "-5", false, milliseconds(100)},
      {1, "Wed, 21 Oct 2015 07:28:00 GMT", false, milliseconds(100)},
      {1, "2s", false, milliseconds(100)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RetryDelay(c.attempt, c.retry_after, c.full_jitter ? full : none), c.want)
        << c.attempt << " " << c.retry_after;
  }
}

TEST(OAuthCacheKeyTest, HashesTheSecret) {
  auto base = httpclient::ParseURL("https://api.tailscale.com");
  ASSERT_TRUE(base);
  const std::string key = OAuthCacheKey(*base, "cid", "sec");
  EXPECT_EQ(key, "https://api.tailscale.com|cid|add93534eeb463800fe0ed0946048d33");
  EXPECT_EQ(key.find("sec|"), std::string::npos);
  EXPECT_NE(OAuthCacheKey(*base, "cid", "sec2"), key);
}

TEST(TokenCacheTest, LookupStoreRemove) {
  TokenCache cache;
  EXPECT_FALSE(cache.Lookup("k"));
  cache.Store("k", CachedOAuthToken{"one", StartTime()});
  cache.Store("k", CachedOAuthToken{"two", StartTime() + seconds(5)});
  ASSERT_TRUE(cache.Lookup("k"));
  EXPECT_EQ(cache.Lookup("k")->access_token, "two");
  EXPECT_EQ(cache.Size(), 1u);
  cache.Remove("k");
  cache.Remove("absent");
  EXPECT_FALSE(cache.Lookup("k"));
  EXPECT_EQ(cache.Size(), 0u);
}

TEST_F(TailscaleAPITest, ListsDevicesWithAPIKey) {
  server_.Handle(
      "GET", kDevicesPath,
      Reply::JSON(200, DeviceList(json::array({
                           DeviceJSON("d1", "laptop.tail1234.ts.net.",
                                  {"::ffff:100.64.0.9", "fd7a:115c:a1e0::1", "100.64.0.1",
                                   "100.64.0.2", "bogus"}),
                           DeviceJSON("d2", ".tail1234.ts.net", {"100.64.0.3"}),
                           DeviceJSON("d1", "duplicate.tail1234.ts.net.", {"100.64.0.4"}),
                           DeviceJSON("d3", "Phone", {"100.64.0.5"}, false),
                           DeviceJSON("d4", ".", {"100.64.0.6"}),
                       }))));
  // Blanks around the key are part of it.
  auto source = APIKeySource(" tskey-api-123 ");
  ASSERT_TRUE(source);
  auto nodes = source->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  ASSERT_EQ(nodes->size(), 2u);
  const node::Node& a = (*nodes)[0];
  EXPECT_EQ(a.external_id, "d1");
  EXPECT_EQ(a.hostname, "laptop");
  EXPECT_EQ(a.display_name, "laptop.tail1234.ts.net.");
  EXPECT_EQ(a.ipv4->String(), "100.64.0.1");
  EXPECT_EQ(a.ipv6->String(), "fd7a:115c:a1e0::1");
  EXPECT_TRUE(a.online);
  EXPECT_THAT(a.tags, ElementsAre("tag:server"));
  EXPECT_EQ(timeutil::FormatRFC3339(a.last_seen), "2026-02-03T04:05:06Z");
  const node::Node& b = (*nodes)[1];
  EXPECT_EQ(b.external_id, "d3");
  EXPECT_EQ(b.hostname, "Phone");
  EXPECT_FALSE(b.online);

  auto requests = server_.RequestsFor("GET", kDevicesPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].raw_query, "fields=all");
  EXPECT_EQ(requests[0].Header("Accept"), "application/json");
  // " tskey-api-123 :" in Base64.
  EXPECT_EQ(requests[0].Header("Authorization"), "Basic IHRza2V5LWFwaS0xMjMgOg==");
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(TailscaleAPITest, TailnetIsOneEscapedSegmentAndBaseQueryStays) {
  server_.SetFallback([](const fakehttp::Request&) {
    return Reply::JSON(200, DeviceList(json::array()));
  });
  Config config;
  config.tailnet = "my tail?net#ä..";
  config.api_key = "k";
  config.base_url = server_.URL() + "/prefix/?team=1";
  auto source = NewWithConfig(nullptr, config, MakeOptions());
  ASSERT_TRUE(source) << source.error().Message();
  auto nodes = (*source)->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  EXPECT_TRUE(nodes->empty());
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/prefix/api/v2/tailnet/my%20tail%3Fnet%23%C3%A4../devices");
  EXPECT_EQ(requests[0].Query("team"), "1");
  EXPECT_EQ(requests[0].Query("fields"), "all");
}

TEST_F(TailscaleAPITest, UndecodableDeviceRepliesCarryUpstreamDetail) {
  for (std::string body : {std::string(R"({})"), std::string(R"({"devices":null})"),
                           std::string(R"({"devices":{"a":1}})"),
                           std::string(R"({"devices":[{"id":1}]})"), std::string("not json")}) {
    server_.Handle("GET", kDevicesPath,
                   Reply::JSON(200, body).WithHeader("X-Request-Id", "req-42"));
    auto source = APIKeySource();
    auto nodes = source->ListNodes(ctx::Context::Background());
    ASSERT_FALSE(nodes) << body;
    EXPECT_EQ(apperror::KindOf(nodes.error()), apperror::kPermanentProvider);
    EXPECT_THAT(nodes.error().Message(),
                HasSubstr("permanent_provider error: invalid tailscale device snapshot; "
                          "upstream tailscale; HTTP 200; request_id=req-42"));
    auto detail = apperror::DetailOf(nodes.error());
    ASSERT_TRUE(detail && detail->upstream);
    EXPECT_EQ(detail->upstream->http_status, 200);
  }
}

TEST_F(TailscaleAPITest, StatusFailuresAndRetries) {
  struct Case {
    int status;
    std::string_view kind;
    std::string message;
    size_t requests;
    std::vector<ctx::Duration> sleeps;
  };
  const std::vector<Case> cases = {
      {503, apperror::kTemporary, "tailscale service returned HTTP 503", 3,
       {milliseconds(100), milliseconds(200)}},
      {500, apperror::kTemporary, "tailscale service returned HTTP 500", 3,
       {milliseconds(100), milliseconds(200)}},
      {429, apperror::kRateLimit, "tailscale rate limit exceeded", 3,
       {milliseconds(100), milliseconds(200)}},
      {401, apperror::kPermanentProvider, "tailscale authentication failed", 1, {}},
      {403, apperror::kPermanentProvider, "tailscale access denied", 1, {}},
      {404, apperror::kPermanentProvider, "tailscale service returned HTTP 404", 1, {}},
      {202, apperror::kPermanentProvider, "tailscale service returned HTTP 202", 1, {}},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    sleeps_.clear();
    server_.Handle("GET", kDevicesPath, Reply::JSON(c.status, R"({"message":"nope"})"));
    auto nodes = APIKeySource()->ListNodes(ctx::Context::Background());
    ASSERT_FALSE(nodes) << c.status;
    EXPECT_EQ(apperror::KindOf(nodes.error()), c.kind) << c.status;
    EXPECT_EQ(nodes.error().Message(),
              fmt::format("{} error: {}; upstream tailscale; HTTP {}; response={{\"message\":\"nope\"}}",
                          c.kind, c.message, c.status));
    EXPECT_EQ(DeviceRequests(), c.requests) << c.status;
    EXPECT_EQ(Sleeps(), c.sleeps) << c.status;
  }
}

TEST_F(TailscaleAPITest, RetriesHonourRetryAfterThenSucceed) {
  server_.Script("GET", kDevicesPath,
                 {Reply::JSON(429, "{}").WithHeader("Retry-After", "1.5"),
                  Reply::JSON(502, "{}").WithHeader("Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"),
                  Reply::JSON(200, DeviceList(json::array({DeviceJSON("d1", "a.ts.net", {"100.64.0.1"})})))});
  jitter_max_ = true;
  auto nodes = APIKeySource()->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  EXPECT_EQ(nodes->size(), 1u);
  EXPECT_EQ(DeviceRequests(), 3u);
  EXPECT_THAT(Sleeps(), ElementsAre(milliseconds(2250), milliseconds(300)));
}

TEST_F(TailscaleAPITest, LongRetryAfterRunsIntoTheOperationLimit) {
  server_.Handle("GET", kDevicesPath, Reply::JSON(429, "{}").WithHeader("Retry-After", "120"));
  auto nodes = APIKeySource()->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error(), ctx::DeadlineExceeded());
  EXPECT_THAT(Sleeps(), ElementsAre(seconds(30)));
  EXPECT_EQ(DeviceRequests(), 1u);
}

TEST_F(TailscaleAPITest, ReplySizeLimit) {
  std::string exact = R"({"devices":[]})";
  exact.resize(static_cast<size_t>(kMaxDeviceResponseBytes), ' ');
  server_.Handle("GET", kDevicesPath, Reply::JSON(200, exact));
  auto ok = APIKeySource()->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_TRUE(ok->empty());

  server_.ClearRequests();
  server_.Handle("GET", kDevicesPath, Reply::JSON(500, exact + " "));
  auto big = APIKeySource()->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(),
            "permanent_provider error: tailscale device response exceeds maximum size");
  EXPECT_EQ(DeviceRequests(), 1u);
}

TEST_F(TailscaleAPITest, TransportFailures) {
  // A dropped connection is retried.
  server_.Script("GET", kDevicesPath,
                 {Reply::Dropped(), Reply::JSON(200, DeviceList(json::array()))});
  auto retried = APIKeySource()->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(retried) << retried.error().Message();
  EXPECT_EQ(DeviceRequests(), 2u);
  EXPECT_THAT(Sleeps(), ElementsAre(milliseconds(100)));

  // A refused connection is final.
  const std::string url = server_.URL();
  server_.Stop();
  sleeps_.clear();
  Config config;
  config.tailnet = kTailnet;
  config.api_key = "k";
  config.base_url = url;
  auto source = NewWithConfig(nullptr, config, MakeOptions());
  ASSERT_TRUE(source);
  auto refused = (*source)->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(apperror::KindOf(refused.error()), apperror::kTemporary);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("temporary error: request tailscale devices: GET "));
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(TailscaleAPITest, BodyReadFailuresAreRetriedThenTemporary) {
  int calls = 0;
  auto transport = std::make_shared<httpclient::FuncTransport>(
      [&calls](const ctx::Context&, const httpclient::Request& request)
          -> errs::Result<httpclient::Response> {
        ++calls;
        return errs::Fail(errs::Error(std::make_shared<httpclient::TransportError>(
            httpclient::FailureKind::kUnexpectedEOF, request.method, request.url,
            "connection ended early", errs::Error(), /*response_started=*/true)));
      });
  Config config;
  config.tailnet = kTailnet;
  config.api_key = "k";
  auto source = NewWithConfig(std::make_shared<httpclient::Client>(transport), config, MakeOptions());
  ASSERT_TRUE(source);
  auto nodes = (*source)->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(apperror::KindOf(nodes.error()), apperror::kTemporary);
  EXPECT_THAT(nodes.error().Message(), HasSubstr("temporary error: read tailscale devices: GET "));
  EXPECT_FALSE(apperror::HasUpstreamDetail(nodes.error()));
  EXPECT_EQ(Sleeps().size(), 2u);
}

TEST_F(TailscaleAPITest, EndedContextIsReturnedUnchanged) {
  server_.Handle("GET", kDevicesPath, Reply::Stalled());
  auto [cancel_ctx, cancel] = ctx::WithCancel(ctx::Context::Background());
  cancel();
  auto nodes = APIKeySource()->ListNodes(cancel_ctx);
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error(), ctx::Canceled());

  auto [short_ctx, cancel_short] =
      ctx::WithTimeout(ctx::Context::Background(), milliseconds(200));
  auto stalled = APIKeySource()->TestConnection(short_ctx);
  cancel_short();
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error(), ctx::DeadlineExceeded());
}

TEST_F(TailscaleAPITest, DevicesOfWhichNoneConvertsFailTheListingButNotTheTest) {
  server_.Handle("GET", kDevicesPath,
                 Reply::JSON(200, DeviceList(json::array({DeviceJSON("", "a.ts.net", {}),
                                                          DeviceJSON("x", ".ts.net", {})}))));
  auto source = APIKeySource();
  auto nodes = source->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().Message(),
            "permanent_provider error: tailscale device list holds no usable device");
  EXPECT_TRUE(source->TestConnection(ctx::Context::Background()));
}

TEST_F(TailscaleAPITest, OAuthTokenIsFetchedCachedAndSharedByAdapters) {
  server_.Handle("POST", kTokenPath, Reply::JSON(200, TokenReply("  tok-1  ")));
  server_.Handle("GET", kDevicesPath, Reply::JSON(200, DeviceList(json::array())));
  ASSERT_TRUE(OAuthSource()->ListNodes(ctx::Context::Background()));
  ASSERT_TRUE(OAuthSource()->TestConnection(ctx::Context::Background()));
  EXPECT_EQ(TokenRequests(), 1u);

  auto token_requests = server_.RequestsFor("POST", kTokenPath);
  ASSERT_EQ(token_requests.size(), 1u);
  EXPECT_EQ(token_requests[0].body,
            "client_id=client-1&client_secret=oauth-secret&grant_type=client_credentials");
  EXPECT_EQ(token_requests[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(token_requests[0].Header("Accept"), "application/json");
  for (const auto& r : server_.RequestsFor("GET", kDevicesPath)) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
  }
  EXPECT_EQ(cache_->Size(), 1u);

  // Another secret is another cache entry.
  ASSERT_TRUE(OAuthSource("other-secret")->ListNodes(ctx::Context::Background()));
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_EQ(cache_->Size(), 2u);
}

TEST_F(TailscaleAPITest, OAuthTokenLifetime) {
  struct Case {
    std::optional<int> expires_in;
    seconds still_cached;
    seconds refreshed;
  };
  const std::vector<Case> cases = {
      {std::nullopt, seconds(2879), seconds(2881)},
      {0, seconds(2879), seconds(2881)},
      {-5, seconds(2879), seconds(2881)},
      {600, seconds(479), seconds(481)},
  };
  server_.Handle("GET", kDevicesPath, Reply::JSON(200, DeviceList(json::array())));
  for (const Case& c : cases) {
    cache_ = std::make_shared<TokenCache>();
    clock_->Set(StartTime());
    server_.ClearRequests();
    server_.Handle("POST", kTokenPath, Reply::JSON(200, TokenReply("tok", c.expires_in)));
    auto source = OAuthSource();
    ASSERT_TRUE(source->ListNodes(ctx::Context::Background()));
    clock_->Set(StartTime() + c.still_cached);
    ASSERT_TRUE(source->ListNodes(ctx::Context::Background()));
    EXPECT_EQ(TokenRequests(), 1u);
    clock_->Set(StartTime() + c.refreshed);
    ASSERT_TRUE(source->ListNodes(ctx::Context::Background()));
    EXPECT_EQ(TokenRequests(), 2u);
  }
}

TEST_F(TailscaleAPITest, OAuthRefreshesOnceOn401) {
  server_.Script("POST", kTokenPath,
                 {Reply::JSON(200, TokenReply("old")), Reply::JSON(200, TokenReply("new"))});
  server_.Script("GET", kDevicesPath,
                 {Reply::JSON(401, "{}"), Reply::JSON(200, DeviceList(json::array()))});
  auto nodes = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  auto requests = server_.RequestsFor("GET", kDevicesPath);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Authorization"), "Bearer old");
  EXPECT_EQ(requests[1].Header("Authorization"), "Bearer new");
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_TRUE(Sleeps().empty());
  EXPECT_EQ(cache_->Size(), 1u);

  // A second 401 is final.
  server_.ClearRequests();
  server_.Handle("GET", kDevicesPath, Reply::JSON(401, "{}"));
  auto refused = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().Message(),
              HasSubstr("permanent_provider error: tailscale authentication failed; upstream "
                        "tailscale; HTTP 401"));
  EXPECT_EQ(DeviceRequests(), 2u);
  EXPECT_EQ(TokenRequests(), 1u);
}

TEST_F(TailscaleAPITest, OAuthAtMostFourDeviceRequests) {
  server_.Handle("POST", kTokenPath, Reply::JSON(200, TokenReply("tok")));
  server_.Script("GET", kDevicesPath,
                 {Reply::JSON(503, "{}"), Reply::JSON(401, "{}"), Reply::JSON(503, "{}")});
  auto nodes = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_EQ(apperror::KindOf(nodes.error()), apperror::kTemporary);
  EXPECT_EQ(DeviceRequests(), 4u);
  EXPECT_EQ(TokenRequests(), 2u);
  EXPECT_THAT(Sleeps(), ElementsAre(milliseconds(100), milliseconds(200)));
}

TEST_F(TailscaleAPITest, OAuthTokenFailures) {
  struct Case {
    std::vector<Reply> replies;
    std::string message;
    size_t token_requests;
  };
  const std::string permission =
      "permanent_provider error: Tailscale OAuth 客户端凭据无效或缺少 devices:core:read 权限; "
      "upstream tailscale; HTTP ";
  const std::vector<Case> cases = {
      {{Reply::JSON(400, R"({"error":"invalid_client"})")}, permission + "400", 1},
      {{Reply::JSON(401, "{}")}, permission + "401", 1},
      {{Reply::JSON(403, "{}")},
       "permanent_provider error: tailscale access denied; upstream tailscale; HTTP 403", 1},
      {{Reply::JSON(500, "{}")},
       "temporary error: tailscale service returned HTTP 500; upstream tailscale; HTTP 500", 3},
      {{Reply::JSON(429, "{}"), Reply::JSON(503, "{}"), Reply::JSON(401, "{}")},
       permission + "401", 3},
      {{Reply::JSON(200, "not json")},
       "permanent_provider error: invalid Tailscale OAuth token response; upstream tailscale; "
       "HTTP 200",
       1},
      {{Reply::JSON(200, TokenReply("   "))},
       "permanent_provider error: invalid Tailscale OAuth token response", 1},
      {{Reply::JSON(200, R"({"access_token":"t","expires_in":"soon"})")},
       "permanent_provider error: invalid Tailscale OAuth token response", 1},
  };
  server_.Handle("GET", kDevicesPath, Reply::JSON(200, DeviceList(json::array())));
  for (const Case& c : cases) {
    server_.ClearRequests();
    server_.Script("POST", kTokenPath, c.replies);
    auto nodes = OAuthSource()->ListNodes(ctx::Context::Background());
    ASSERT_FALSE(nodes) << c.message;
    EXPECT_THAT(nodes.error().Message(), HasSubstr(c.message));
    EXPECT_EQ(TokenRequests(), c.token_requests) << c.message;
    EXPECT_EQ(DeviceRequests(), 0u);
    EXPECT_EQ(cache_->Size(), 0u);
  }
}

TEST_F(TailscaleAPITest, OAuthTokenRetryThenSuccess) {
  // The 503 closes its connection: a drop on a reused connection would be
  // retried inside the HTTP library.
  Reply unavailable = Reply::JSON(503, "{}");
  unavailable.close_connection = true;
  server_.Script("POST", kTokenPath,
                 {unavailable, Reply::Dropped(), Reply::JSON(200, TokenReply("tok"))});
  server_.Handle("GET", kDevicesPath, Reply::JSON(200, DeviceList(json::array())));
  auto nodes = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  EXPECT_EQ(TokenRequests(), 3u);
  EXPECT_THAT(Sleeps(), ElementsAre(milliseconds(100), milliseconds(200)));
}

TEST_F(TailscaleAPITest, OAuthTokenReplyOver64KiBIsCutAndJudgedByStatus) {
  const std::string page(200 * 1024, 'x');
  server_.Handle("GET", kDevicesPath, Reply::JSON(200, DeviceList(json::array())));
  // A proxy's large 502 page is temporary and retried.
  server_.Script("POST", kTokenPath, {Reply::Text(502, page)});
  auto nodes = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_THAT(nodes.error().Message(),
              HasSubstr("temporary error: tailscale service returned HTTP 502"));
  EXPECT_EQ(TokenRequests(), 3u);

  // A large 200 reply is read up to the cut, which no token survives.
  server_.ClearRequests();
  server_.Script("POST", kTokenPath,
                 {Reply::JSON(200, R"({"access_token":"t","pad":")" + page + R"("})")});
  nodes = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_THAT(nodes.error().Message(),
              HasSubstr("permanent_provider error: invalid Tailscale OAuth token response"));
  EXPECT_EQ(TokenRequests(), 1u);

  server_.ClearRequests();
  server_.Script("POST", kTokenPath,
                 {Reply::Text(502, page), Reply::Text(502, page), Reply::JSON(200, TokenReply("tok"))});
  nodes = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_TRUE(nodes) << nodes.error().Message();
  EXPECT_EQ(TokenRequests(), 3u);
}

TEST_F(TailscaleAPITest, SecretsStayOutOfErrors) {
  server_.Handle("POST", kTokenPath,
                 Reply::JSON(400, R"({"client_secret":"oauth-secret","access_token":"leak"})"));
  auto nodes = OAuthSource()->ListNodes(ctx::Context::Background());
  ASSERT_FALSE(nodes);
  EXPECT_EQ(nodes.error().Message().find("oauth-secret"), std::string::npos)
      << nodes.error().Message();
  EXPECT_EQ(nodes.error().Message().find("leak"), std::string::npos);
}

}  // namespace
}  // namespace source::tailscale
