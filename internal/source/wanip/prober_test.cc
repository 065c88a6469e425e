/*
 * Runs the WAN address prober against local HTTP servers on both loopback addresses, and checks
 * its answer parser and address tests with tables of inputs. A fixture test registers its handlers
 * first, then builds a Config and passes it through New to Probe over a real libcurl client, and
 * finally reads the Snapshot, the error or the requests the servers recorded. List settings carry
 * the server URLs themselves, while races reach the servers through the replaced built-in lists in
 * ProberOptions. Many checks compare error text word for word, so rewording a message in the
 * prober means changing it here too.
 */
#include "internal/source/wanip/prober.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace source::wanip {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Turns the parsed address into text so that a table row can hold plain strings and a mismatch
// prints readably. No address stays nullopt, which keeps it distinct from an empty string.
std::optional<std::string> Parsed(std::string_view body, AddressFamily family) {
  auto addr = ParseAnswer(body, family);
  if (!addr) return std::nullopt;
  return addr->String();
}

// The rows follow the parser from its strictest form to its loosest, and several pin where one
// step stops the later ones from running.
TEST(ParseAnswerTest, Forms) {
  constexpr auto v4 = AddressFamily::kIPv4;
  constexpr auto v6 = AddressFamily::kIPv6;
  struct Case {
    std::string body;
    AddressFamily family;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      // A bare address, of the right family only.
      {" 203.0.113.7\r\n", v4, "203.0.113.7"},
      {"203.0.113.7", v6, std::nullopt},
      {"2001:db8::1\n", v6, "2001:db8::1"},
      {"2001:db8::1", v4, std::nullopt},
      {"::ffff:203.0.113.7", v6, std::nullopt},
      {"::ffff:203.0.113.7", v4, std::nullopt},
      {"", v4, std::nullopt},
      // JSON members, in their order; the first address decides.
      {R"({"ip":"2001:db8::1","query":"203.0.113.7"})", v4, std::nullopt},
      {R"({"ip":"2001:db8::1","query":"203.0.113.7"})", v6, "2001:db8::1"},
      {R"({"ip":"203.0.113.7, 198.51.100.2"})", v4, "203.0.113.7"},
      {R"j({"IP":"  203.0.113.9 (cached)"})j", v4, "203.0.113.9"},
      {R"({"address":"203.0.113.10"})", v4, "203.0.113.10"},
      {R"({"query":"203.0.113.11","status":"success"})", v4, "203.0.113.11"},
      {R"({"origin":"203.0.113.12"})", v4, "203.0.113.12"},
      {R"({"processedString":"2001:db8::12"})", v6, "2001:db8::12"},
      {R"({"clientIp":"2001:db8::13"})", v6, "2001:db8::13"},
      {R"({"code":0,"data":{"ip":"2001:db8::14"}})", v6, "2001:db8::14"},
      {R"(callback({"ip":"203.0.113.15"});)", v4, "203.0.113.15"},
      {R"({"ip":"not an address","origin":"203.0.113.16"})", v4, "203.0.113.16"},
      // A member of the wrong type skips the JSON step; free text follows.
      {R"({"ip":5,"note":"seen from 203.0.113.17"})", v4, "203.0.113.17"},
      // Lines and "ip=" lines.
      {"fl=1\nh=example\nip=203.0.113.18\nts=1\n", v4, "203.0.113.18"},
      {"fl=1\nip= 2001:db8::18 \nts=1\n", v6, "2001:db8::18"},
      {"ip=2001:db8::19\n", v4, std::nullopt},
      {"first line\n  2001:db8::20  \n", v6, "2001:db8::20"},
      // Free text: exactly one valid IPv4 address among the first four.
      {"当前 IP：203.0.113.21  来自于：某地", v4, "203.0.113.21"},
      {"<p>Your address is 203.0.113.22.</p>", v4, "203.0.113.22"},
      {"a 203.0.113.23 b 203.0.113.24", v4, std::nullopt},
      {"a 203.0.113.23 b 203.0.113.23", v4, std::nullopt},
      {"bad 999.1.1.1 good 203.0.113.25", v4, "203.0.113.25"},
      {"1.1.1.999 2.2.2.999 3.3.3.999 4.4.4.999 203.0.113.26", v4, std::nullopt},
      {"your address is 2001:db8::27 today", v6, std::nullopt},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the streamed body tells which row
  // failed.
  for (const Case& c : cases) {
    EXPECT_EQ(Parsed(c.body, c.family), c.want) << c.body;
  }
}

// Compares the two address tests side by side. The strict one only narrows the other, so no row
// may be strict without being global.
TEST(PublicAddressTest, StrictAndGlobalUnicast) {
  struct Case {
    std::string addr;
    bool global;
    bool strict;
  };
  const Case cases[] = {
      {"203.0.113.7", true, true},     {"2001:db8::1", true, true},
      {"192.168.1.10", true, false},   {"10.1.2.3", true, false},
      {"172.16.0.1", true, false},     {"fd00::1", true, false},
      {"100.64.1.1", true, false},     {"198.18.0.1", true, false},
      {"198.19.255.255", true, false}, {"100.128.0.1", true, true},
      {"127.0.0.1", false, false},     {"::1", false, false},
      {"169.254.1.1", false, false},   {"fe80::1", false, false},
      {"0.0.0.0", false, false},       {"::", false, false},
      {"224.0.0.1", false, false},     {"ff02::1", false, false},
      {"255.255.255.255", false, false},
  };
  for (const Case& c : cases) {
    auto addr = netip::ParseAddr(c.addr);
    // Must be fatal, since the next lines dereference the parsed address.
    ASSERT_TRUE(addr) << c.addr;
    EXPECT_EQ(IsGlobalUnicastAddr(*addr), c.global) << c.addr;
    EXPECT_EQ(IsPublicWANAddr(*addr), c.strict) << c.addr;
  }
}

// Uses the libcurl transport on purpose: New binds a copy of it to each family, which it does not
// do for other transports. The timeout limits a whole request, so tests with stalled endpoints
// that must outlast it pass a longer one.
httpclient::Client CurlClient(std::chrono::seconds timeout = std::chrono::seconds(10)) {
  auto t = httpclient::NewCurlTransport({});
  EXPECT_TRUE(t);
  return httpclient::Client(*t, timeout);
}

// The braces fill enabled, override and the URL list in that order. IPv6 keeps its default, which
// is disabled, so an error message names one family only.
Config OnlyIPv4(std::vector<std::string> urls, bool override = false) {
  Config c;
  c.ipv4 = {true, override, std::move(urls)};
  return c;
}

Config OnlyIPv6(std::vector<std::string> urls, bool override = false) {
  Config c;
  c.ipv6 = {true, override, std::move(urls)};
  return c;
}

// Leaves both URL lists empty, which selects the built-in endpoints. Tests pair this with
// ProberOptions lists, as the probe would otherwise go out to the real services.
Config BothBuiltin() {
  Config c;
  c.ipv4.enabled = true;
  c.ipv6.enabled = true;
  return c;
}

// Each test gets its own pair of servers, so handlers and request counts never carry over from one
// test to the next.
class ProberTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so a machine without a usable IPv6
  // loopback fails these tests at this point and not with puzzling probe errors.
  void SetUp() override {
    ASSERT_TRUE(v4_.Start());
    ASSERT_TRUE(v6_.StartIPv6());
  }

  // Builds a fresh prober for each call, so a test may change handlers, settings or its own copy
  // of the options between two calls. The background context has no deadline and is never
  // cancelled, which leaves the prober's own limits to end a request.
  errs::Result<Snapshot> ProbeWith(const Config& config, ProberOptions options = {}) {
    auto prober = New(CurlClient(), config, std::move(options));
    // Records a settings error as a test failure in its own right. Without this, a test that
    // expects the probe to fail would also pass when New had refused the settings.
    EXPECT_TRUE(prober) << prober.error().Message();
    if (!prober) return errs::Fail(prober.error());
    return prober->Probe(ctx::Context::Background());
  }

  fakehttp::Server v4_;
  fakehttp::Server v6_;
};

// A default Config enables no family, so New must fail before any client is needed. The error has
// to match ErrInvalidConfig() through its wrapping and still carry the specific reason.
TEST_F(ProberTest, NewRefusesInvalidSettings) {
  auto p = New(std::nullopt, Config{});
  ASSERT_FALSE(p);
  EXPECT_TRUE(errs::Is(p.error(), ErrInvalidConfig()));
  EXPECT_EQ(p.error().Message(),
            "invalid wanip configuration: at least one address family must be enabled");
}

TEST_F(ProberTest, ListModePublicTestsAndOverride) {
  struct Case {
    std::string answer;
    bool override;
    bool accepted;
    std::string refusal;
  };
  const Case cases[] = {
      {"203.0.113.7", false, true, ""},
      {"203.0.113.7", true, true, ""},
      {"192.168.1.10", false, false, "response 192.168.1.10 is a non-public/intercepted IPv4 address"},
      {"192.168.1.10", true, true, ""},
      {"100.64.1.1", false, false, "response 100.64.1.1 is a non-public/intercepted IPv4 address"},
      {"198.18.0.1", false, false, "response 198.18.0.1 is a non-public/intercepted IPv4 address"},
      {"100.64.1.1", true, true, ""},
      {"127.0.0.1", false, false, "response 127.0.0.1 is a non-public/intercepted IPv4 address"},
      {"127.0.0.1", true, false, "response 127.0.0.1 is not a global unicast IPv4 address"},
      {"169.254.1.1", true, false, "response 169.254.1.1 is not a global unicast IPv4 address"},
  };
  for (const Case& c : cases) {
    // Registering the same path again replaces the previous answer, which lets one URL serve every
    // row.
    v4_.Handle("GET", "/ip", fakehttp::Reply::Text(200, c.answer + "\n"));
    auto got = ProbeWith(OnlyIPv4({v4_.URL() + "/ip"}, c.override));
    if (c.accepted) {
      ASSERT_TRUE(got) << c.answer << ": " << got.error().Message();
      EXPECT_EQ(got->ipv4.String(), c.answer);
      EXPECT_FALSE(got->ipv6.IsValid());
    } else {
      ASSERT_FALSE(got) << c.answer;
      EXPECT_EQ(got.error().Message(), "no public IP address could be resolved: IPv4: IPv4 probe "
                                       "failed: API 1: " + c.refusal);
    }
  }
  // The request asks for text or JSON.
  auto reqs = v4_.RequestsFor("GET", "/ip");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].Header("Accept"), "text/plain, application/json, */*;q=0.8");
}

// A list is tried strictly in order and ends at the first good answer. Failures are numbered by
// their place in the list and joined with a line break.
TEST_F(ProberTest, ListModeTriesURLsInOrderAndNumbersFailures) {
  v4_.Handle("GET", "/down", fakehttp::Reply::Text(503, "busy"));
  v4_.Handle("GET", "/ok", fakehttp::Reply::Text(200, "203.0.113.7"));
  auto got = ProbeWith(OnlyIPv4({v4_.URL() + "/down", v4_.URL() + "/ok", v4_.URL() + "/never"}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ipv4.String(), "203.0.113.7");
  auto reqs = v4_.Requests();
  // Three URLs were given, but /ok answered second, so two requests prove that the third was left
  // alone.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].path, "/down");
  EXPECT_EQ(reqs[1].path, "/ok");

  v4_.Handle("GET", "/private", fakehttp::Reply::Text(200, "10.0.0.1"));
  got = ProbeWith(OnlyIPv4({v4_.URL() + "/down", v4_.URL() + "/private"}));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              StartsWith("no public IP address could be resolved: IPv4: IPv4 probe failed: "
                         "API 1: temporary error: HTTP status 503; upstream wan-ip; HTTP 503; "
                         "response=busy\nAPI 2: response 10.0.0.1 is a non-public/intercepted"));
}

// Both a refused request and a 200 reply without a usable address count as temporary, even for a
// 404. The status and body must survive in the UpstreamError beneath the wrapping, so that a
// caller can still report what the service said.
TEST_F(ProberTest, StatusAndUnparsableAnswersAreTemporaryUpstreamErrors) {
  v4_.Handle("GET", "/missing", fakehttp::Reply::Text(404, "no such page"));
  v4_.Handle("GET", "/mixed",
             fakehttp::Reply::JSON(200, R"({"ip":"2001:db8::1","query":"203.0.113.7"})"));
  struct Case {
    std::string path;
    int status;
    std::string cause;
    std::string response;
  };
  const Case cases[] = {
      {"/missing", 404, "HTTP status 404", "no such page"},
      {"/mixed", 200, "invalid IPv4 address response", R"({"ip":"2001:db8::1","query":"203.0.113.7"})"},
  };
  for (const Case& c : cases) {
    auto got = ProbeWith(OnlyIPv4({v4_.URL() + c.path}));
    ASSERT_FALSE(got);
    EXPECT_EQ(apperror::KindOf(got.error()), apperror::kTemporary) << c.path;
    const auto* up = errs::As<apperror::UpstreamError>(got.error());
    ASSERT_NE(up, nullptr) << c.path;
    EXPECT_EQ(up->upstream().service, "wan-ip");
    EXPECT_EQ(up->upstream().http_status, c.status);
    EXPECT_EQ(up->upstream().response, c.response);
    EXPECT_THAT(got.error().Message(), HasSubstr("API 1: temporary error: " + c.cause));
  }
}

TEST_F(ProberTest, OtherFamilyAnswersAreNotTaken) {
  for (std::string answer : {"203.0.113.7", "::ffff:203.0.113.7"}) {
    v6_.Handle("GET", "/ip", fakehttp::Reply::Text(200, answer));
    auto got = ProbeWith(OnlyIPv6({v6_.URL() + "/ip"}));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("API 1: response is not an IPv6 address")) << answer;
  }
  v6_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "2001:db8::7"));
  auto got = ProbeWith(OnlyIPv6({v6_.URL() + "/ip"}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ipv6.String(), "2001:db8::7");
}

TEST_F(ProberTest, FamilyClientsAreBoundToTheirFamily) {
  // The IPv4 client cannot reach [::1], and the IPv6 client not 127.0.0.1.
  v4_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "203.0.113.7"));
  v6_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "2001:db8::7"));
  // The URLs are crossed deliberately, giving each family's client the other family's server.
  EXPECT_FALSE(ProbeWith(OnlyIPv4({v6_.URL() + "/ip"})));
  EXPECT_FALSE(ProbeWith(OnlyIPv6({v4_.URL() + "/ip"})));
  // This is the decisive check. The probes would fail anyway on an answer of the wrong family, but
  // a count of zero shows that no connection was made at all.
  EXPECT_EQ(v4_.RequestCount() + v6_.RequestCount(), 0u);
}

// The limit is inclusive: a body of 65536 bytes is read, and one more byte refuses it although the
// address at its start is intact.
TEST_F(ProberTest, AnswerSizeLimit) {
  // The address takes 11 characters, so 65525 spaces bring the body to exactly 65536 bytes. The
  // padding also shows that trailing blanks do not spoil a bare address.
  std::string exact = "203.0.113.7" + std::string(kMaxAnswerBytes - 11, ' ');
  ASSERT_EQ(exact.size(), kMaxAnswerBytes);
  v4_.Handle("GET", "/exact", fakehttp::Reply::Text(200, exact));
  v4_.Handle("GET", "/over", fakehttp::Reply::Text(200, exact + " "));
  // A chunked reply announces no length, so its excess can only be noticed while the body is being
  // read.
  v4_.Handle("GET", "/huge", fakehttp::Reply::Text(200, exact + std::string(100000, ' ')).Chunked());
  auto got = ProbeWith(OnlyIPv4({v4_.URL() + "/exact"}));
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ipv4.String(), "203.0.113.7");
  for (std::string path : {"/over", "/huge"}) {
    got = ProbeWith(OnlyIPv4({v4_.URL() + path}));
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().Message(), HasSubstr("API 1: response body exceeds 65536 bytes")) << path;
  }
}

// A refusal is judged by its status whatever its size: a captive portal's
// page over the answer limit is an upstream failure like a short one.
TEST_F(ProberTest, LargeRefusalsAreJudgedByTheirStatus) {
  // Makes 102413 bytes with the tags, well over the answer limit of 65536.
  std::string page = "<html>" + std::string(100 * 1024, 'p') + "</html>";
  v4_.Handle("GET", "/portal", fakehttp::Reply::Text(511, page));
  v4_.Handle("GET", "/chunked", fakehttp::Reply::Text(404, page).Chunked());
  // One byte past the answer limit, the smallest body that would be refused for its size had the
  // status been 200.
  v4_.Handle("GET", "/exact", fakehttp::Reply::Text(503, std::string(kMaxAnswerBytes + 1, 'e')));
  struct Case {
    std::string path;
    int status;
    char first;
  };
  for (const Case& c : {Case{"/portal", 511, '<'}, Case{"/chunked", 404, '<'}, Case{"/exact", 503, 'e'}}) {
    SCOPED_TRACE(c.path);
    auto got = ProbeWith(OnlyIPv4({v4_.URL() + c.path}));
    ASSERT_FALSE(got);
    EXPECT_EQ(apperror::KindOf(got.error()), apperror::kTemporary);
    EXPECT_THAT(got.error().Message(),
                HasSubstr("API 1: temporary error: HTTP status " + std::to_string(c.status)));
    const auto* up = errs::As<apperror::UpstreamError>(got.error());
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(up->upstream().http_status, c.status);
    // Exactly 4096 bytes are kept, and the first character checked next shows that they come from
    // the start of the body.
    EXPECT_EQ(up->upstream().response.size(), kMaxErrorBodyBytes);
    EXPECT_EQ(up->upstream().response.front(), c.first);
  }
}

// A connection that ends inside the body is a failed read, not a failed
// request.
TEST_F(ProberTest, ABodyCutShortIsAFailedRead) {
  // Announces 1000 bytes but sends 11 and closes. The 11 bytes form a complete address, yet it
  // must not be accepted, because the reader cannot know what the rest would have said.
  fakehttp::Reply cut = fakehttp::Reply::Text(200, "203.0.113.7").WithHeader("Content-Length", "1000");
  cut.close_connection = true;
  v4_.Handle("GET", "/cut", cut);
  auto got = ProbeWith(OnlyIPv4({v4_.URL() + "/cut"}));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("API 1: read response: GET "));
  EXPECT_TRUE(httpclient::IsBodyReadFailure(got.error()));
}

// A refusal whose body is cut short is still judged by its status: the
// failed read only shortens the body kept.
TEST_F(ProberTest, ARefusalCutShortIsJudgedByItsStatus) {
  fakehttp::Reply cut = fakehttp::Reply::Text(503, "busy, try later").WithHeader("Content-Length", "1000");
  cut.close_connection = true;
  v4_.Handle("GET", "/cut", cut);
  auto got = ProbeWith(OnlyIPv4({v4_.URL() + "/cut"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(apperror::KindOf(got.error()), apperror::kTemporary);
  EXPECT_THAT(got.error().Message(), HasSubstr("API 1: temporary error: HTTP status 503"));
  const auto* up = errs::As<apperror::UpstreamError>(got.error());
  ASSERT_NE(up, nullptr);
  EXPECT_EQ(up->upstream().http_status, 503);
  // The 15 bytes that did arrive are kept, though 1000 were announced.
  EXPECT_EQ(up->upstream().response, "busy, try later");
}

TEST_F(ProberTest, FollowsFourRedirectsAndRefusesTheFifth) {
  // Builds the chain /r0 to /r5, where each of the first five paths points to the next. Starting
  // at /r1 takes four hops to the answer, which equals kMaxRedirects, and starting at /r0 takes
  // five.
  for (int i = 0; i < 5; ++i) {
    v4_.Handle("GET", "/r" + std::to_string(i),
               fakehttp::Reply::Text(302, "").WithHeader("Location", "/r" + std::to_string(i + 1)));
  }
  v4_.Handle("GET", "/r5", fakehttp::Reply::Text(200, "203.0.113.7"));
  auto got = ProbeWith(OnlyIPv4({v4_.URL() + "/r1"}));  // four redirects
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ipv4.String(), "203.0.113.7");
  got = ProbeWith(OnlyIPv4({v4_.URL() + "/r0"}));  // five redirects
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(), HasSubstr("stopped after too many redirects"));
}

// The 500 reply must not end the IPv4 race while /slow is still pending. IPv4 succeeds after about
// 300 ms, the 200 ms wait for IPv6 begins only then, and the probe returns with the IPv6 address
// absent rather than with an error.
TEST_F(ProberTest, RaceTakesTheFirstGoodAnswerAndGraceEndsTheOtherFamily) {
  // IPv4: one endpoint fails, one answers after a delay. IPv6: stalls.
  v4_.Handle("GET", "/fail", fakehttp::Reply::Text(500, "oops"));
  v4_.Handle("GET", "/slow",
             fakehttp::Reply::Text(200, "203.0.113.7").WithDelay(std::chrono::milliseconds(300)));
  v6_.Handle("GET", "/stall", fakehttp::Reply::Stalled());
  ProberOptions options;
  options.builtin_ipv4 = {v4_.URL() + "/fail", v4_.URL() + "/slow"};
  options.builtin_ipv6 = {v6_.URL() + "/stall"};
  options.secondary_wait = std::chrono::milliseconds(200);
  // Far beyond the test's patience: only the grace timer can end IPv6.
  options.endpoint_timeout = std::chrono::seconds(60);

  auto started = std::chrono::steady_clock::now();
  auto got = ProbeWith(BothBuiltin(), options);
  auto elapsed = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ipv4.String(), "203.0.113.7");
  EXPECT_FALSE(got->ipv6.IsValid());
  EXPECT_TRUE(got->HasAddress());
  // Generous for a slow machine, yet far below the 60-second endpoint limit.
  EXPECT_LT(elapsed, std::chrono::seconds(20));
  // Shows that IPv6 was really tried, so its missing address comes from the stall and not from a
  // skipped family.
  EXPECT_EQ(v6_.RequestCount(), 1u);
}

// A race fails only once each of its endpoints has failed: /a at once with its status, /b when its
// own deadline of two seconds passes. Race errors add the URL to the endpoint number.
TEST_F(ProberTest, RaceFailuresAndEndpointDeadline) {
  v4_.Handle("GET", "/a", fakehttp::Reply::Text(500, "a"));
  v4_.Handle("GET", "/b", fakehttp::Reply::Stalled());
  ProberOptions options;
  options.builtin_ipv4 = {v4_.URL() + "/a", v4_.URL() + "/b"};
  // Long enough for the failing endpoint's answer to arrive on a busy
  // machine; only the stalled one runs into it.
  options.endpoint_timeout = std::chrono::seconds(2);
  Config c;
  c.ipv4.enabled = true;
  auto got = ProbeWith(c, options);
  ASSERT_FALSE(got);
  const std::string msg = got.error().Message();
  // Stops before the number, which leaves open which of the two failures is listed first.
  EXPECT_THAT(msg, StartsWith("no public IP address could be resolved: IPv4: IPv4 probe failed "
                              "across all 2 endpoints: API "));
  EXPECT_THAT(msg, HasSubstr("API 1 (" + v4_.URL() + "/a): temporary error: HTTP status 500"));
  EXPECT_THAT(msg, HasSubstr("API 2 (" + v4_.URL() + "/b): context deadline exceeded"));

  // The type is spelled out because assigning bare braces would clear the optional, and a cleared
  // optional means the real built-in list. An empty list that is present must give its own error
  // instead of a race with no entrants.
  options.builtin_ipv4 = std::vector<std::string>{};
  got = ProbeWith(c, options);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "no public IP address could be resolved: IPv4: IPv4 probe "
                                   "failed: no endpoints configured");
}

TEST_F(ProberTest, NoGraceTimerWhenOneFamilyUsesAList) {
  // IPv4 answers at once on the built-in endpoints; the IPv6 list is slower
  // than the grace period and is still tried to its end.
  v4_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "203.0.113.7"));
  v6_.Handle("GET", "/fail", fakehttp::Reply::Text(500, "x"));
  v6_.Handle("GET", "/slow",
             fakehttp::Reply::Text(200, "2001:db8::7").WithDelay(std::chrono::milliseconds(300)));
  ProberOptions options;
  options.builtin_ipv4 = {v4_.URL() + "/ip"};
  // The slow IPv6 answer takes 300 ms, thirty times this wait, so the test would lose the IPv6
  // address if the wait applied here.
  options.secondary_wait = std::chrono::milliseconds(10);
  Config c;
  c.ipv4.enabled = true;
  c.ipv6 = {true, false, {v6_.URL() + "/fail", v6_.URL() + "/slow"}};
  auto got = ProbeWith(c, options);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ipv4.String(), "203.0.113.7");
  EXPECT_EQ(got->ipv6.String(), "2001:db8::7");
}

// One address is enough for success, and the other family's error is then dropped. The error text
// of both appears only when both fail.
TEST_F(ProberTest, OneFamilyFailingIsDroppedWhenTheOtherAnswers) {
  v4_.Handle("GET", "/ip", fakehttp::Reply::Text(500, "x"));
  v6_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "2001:db8::7"));
  Config c;
  c.ipv4 = {true, false, {v4_.URL() + "/ip"}};
  c.ipv6 = {true, false, {v6_.URL() + "/ip"}};
  auto got = ProbeWith(c);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->ipv4.IsValid());
  EXPECT_EQ(got->ipv6.String(), "2001:db8::7");

  // Only the IPv6 answer changes. fd00::1 is a private address, so now both families fail and
  // their messages are joined, IPv4 first.
  v6_.Handle("GET", "/ip", fakehttp::Reply::Text(200, "fd00::1"));
  got = ProbeWith(c);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().Message(),
              StartsWith("no public IP address could be resolved: IPv4: IPv4 probe failed: API 1: "));
  EXPECT_THAT(got.error().Message(),
              HasSubstr("\nIPv6: IPv6 probe failed: API 1: response fd00::1 is a "
                        "non-public/intercepted IPv6 address"));
}

// Cancellation has to end a race and a list alike, and return the context's error itself, without
// the usual text about unresolved addresses around it.
TEST_F(ProberTest, CallerCancellationReturnsPromptlyWithItsOwnError) {
  v4_.Handle("GET", "/stall", fakehttp::Reply::Stalled());
  v6_.Handle("GET", "/stall", fakehttp::Reply::Stalled());
  ProberOptions options;
  options.builtin_ipv4 = {v4_.URL() + "/stall", v4_.URL() + "/stall"};
  options.builtin_ipv6 = {v6_.URL() + "/stall"};
  options.endpoint_timeout = std::chrono::seconds(60);
  // The client limit is raised to 60 seconds to match the endpoint limit. With the default of 10,
  // the requests could time out by themselves within the 20 seconds allowed below and hide a
  // cancellation that does nothing.
  auto prober = New(CurlClient(std::chrono::seconds(60)), BothBuiltin(), options);
  ASSERT_TRUE(prober);

  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread canceller([&cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel();
  });
  auto started = std::chrono::steady_clock::now();
  auto got = prober->Probe(c);
  auto elapsed = std::chrono::steady_clock::now() - started;
  // Joined before any ASSERT can leave the function: destroying a thread that is still joinable
  // ends the program, and the thread uses cancel by reference.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ctx::Canceled());
  EXPECT_EQ(got.error().Message(), "context canceled");
  EXPECT_LT(elapsed, std::chrono::seconds(20));

  // A context that is already done never starts a request.
  v4_.ClearRequests();
  got = prober->Probe(c);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ctx::Canceled());
  EXPECT_EQ(v4_.RequestCount(), 0u);

  // A user list stops at the cancellation as well.
  auto list = New(CurlClient(std::chrono::seconds(60)),
                  OnlyIPv4({v4_.URL() + "/stall", v4_.URL() + "/stall"}));
  ASSERT_TRUE(list);
  // The first context stays cancelled, so the list needs a new one to be caught in the middle of a
  // request.
  auto [c2, cancel2] = ctx::WithCancel(ctx::Context::Background());
  std::thread canceller2([&cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    cancel2();
  });
  got = list->Probe(c2);
  canceller2.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ctx::Canceled());
}

// A transport that is not libcurl cannot be bound to a family, so New has to use it as given. The
// function answers by itself and nothing is resolved or connected, hence the made-up host names.
TEST(ProberTransportTest, OtherTransportsAreUsedUnchanged) {
  // Atomic because the two families are probed at once and may call the function from different
  // threads.
  std::atomic<int> calls{0};
  auto fake = std::make_shared<httpclient::FuncTransport>(
      [&calls](const ctx::Context&, const httpclient::Request& r) -> errs::Result<httpclient::Response> {
        ++calls;
        httpclient::Response resp;
        resp.status = 200;
        // Both clients share this one function, so the URL is what tells the families apart.
        resp.body = r.url.find("v6") != std::string::npos ? "ip=2001:db8::9" : "ip=203.0.113.9";
        return resp;
      });
  Config c;
  c.ipv4 = {true, false, {"https://v4.example.test/"}};
  c.ipv6 = {true, false, {"https://v6.example.test/"}};
  auto prober = New(httpclient::Client(fake), c);
  ASSERT_TRUE(prober);
  auto got = prober->Probe(ctx::Context::Background());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->ipv4.String(), "203.0.113.9");
  EXPECT_EQ(got->ipv6.String(), "2001:db8::9");
  // One call per family, since each list has a single URL and its answer is good.
  EXPECT_EQ(calls.load(), 2);
}

// The sizes are also stated in the header's comment, so adding or removing an endpoint means
// updating both places.
TEST(BuiltinEndpointsTest, ListsAreHTTPSAndShareOneURL) {
  EXPECT_EQ(BuiltinIPv4Endpoints().size(), 11u);
  EXPECT_EQ(BuiltinIPv6Endpoints().size(), 8u);
  int shared = 0;
  for (const auto& url : BuiltinIPv4Endpoints()) {
    EXPECT_THAT(url, StartsWith("https://"));
    EXPECT_TRUE(NormalizeURL(url)) << url;
    // Compares each IPv4 URL with each IPv6 URL as exact text. The final count of one means a
    // single service serves both families under the same URL, where only the bound connection
    // decides which address it reports.
    for (const auto& other : BuiltinIPv6Endpoints()) shared += url == other ? 1 : 0;
  }
  for (const auto& url : BuiltinIPv6Endpoints()) EXPECT_THAT(url, StartsWith("https://"));
  EXPECT_EQ(shared, 1);
}

}  // namespace
}  // namespace source::wanip
