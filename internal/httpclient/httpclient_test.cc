/*
 * Checks the HTTP client in three groups: header, URL, date and proxy-address helpers on literal
 * inputs; the libcurl transport against a fake server on the local machine; and the client over a
 * transport made from a function. The transport tests share a fixture that starts the server. They
 * register replies on it, send through a transport with the options under test, and compare the
 * outcome, often together with what the server recorded. Failures are told apart by the error
 * classifiers and the failure kind rather than by message wording.
 */
#include "internal/httpclient/httpclient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "internal/env/env.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/url.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace httpclient {
namespace {

using std::chrono::milliseconds;

// Builds options from the defaults and lets set change the fields under test, so a whole set of
// options fits in one call argument.
template <typename F>
CurlTransportOptions With(F&& set) {
  CurlTransportOptions o;
  set(o);
  return o;
}

// ---------------------------------------------------------------------------
// Headers, URLs, dates

TEST(HeadersTest, LookupIgnoresCaseAndKeepsOrder) {
  Headers h;
  h.Add("X-Request-ID", "one");
  h.Add("x-request-id", "two");
  h.Add("Content-Type", "application/json");
  EXPECT_EQ(h.Get("X-REQUEST-ID"), "one");
  EXPECT_EQ(h.Values("X-Request-Id"), (std::vector<std::string>{"one", "two"}));
  EXPECT_FALSE(h.Lookup("Missing").has_value());
  EXPECT_EQ(h.Get("Missing"), "");

  h.Set("x-REQUEST-id", "three");
  EXPECT_EQ(h.Values("X-Request-ID"), (std::vector<std::string>{"three"}));
  EXPECT_EQ(h.fields().front().first, "Content-Type");
  h.Del("content-type");
  EXPECT_FALSE(h.Has("Content-Type"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(URLTest, ParsesAbsoluteAddresses) {
  // The scheme comes back in lower case, the port stays part of host, and the redacted form drops
  // user information, query text and fragment.
  auto u = ParseURL("HTTPS://user:pw@api.example.test:8443/client/v4?a=1&b=2#frag");
  ASSERT_TRUE(u) << u.error().Message();
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "api.example.test:8443");
  EXPECT_EQ(u->Hostname(), "api.example.test");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->path, "/client/v4");
  EXPECT_EQ(u->raw_query, "a=1&b=2");
  EXPECT_EQ(u->fragment, "frag");
  EXPECT_EQ(u->Redacted(), "https://api.example.test:8443/client/v4?...");

  // An IPv6 literal keeps its brackets in the address but loses them in Hostname(); the colons
  // inside them must not be taken for the port separator.
  auto v6 = ParseURL("http://[::1]:8080/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "8080");
  EXPECT_EQ(v6->String(), "http://[::1]:8080/x");
}

TEST(URLTest, TableOfHostsAndFailures) {
  struct Case {
    std::string text;
    bool ok;
    std::string hostname;
  };
  // Parsing succeeds for an address without a scheme and for an empty host, so a caller that needs
  // a host must check for it. The hostname column counts only where ok is true.
  const std::vector<Case> cases = {
      {"api.zone.test", true, ""},            // no scheme: a path
      {"http://", true, ""},                  // empty host
      {"http://exa mple.test/", false, ""},   // space in host
      {"://x", false, ""},                    // missing scheme
      {"http://x:port/", false, ""},          // bad port
      {"http://[::1/", false, ""},            // unclosed bracket
      {"http://x/%zz", false, ""},            // bad escape
      {"http://x/\x01", false, ""},           // control character
      {"socks5h://127.0.0.1:7897", true, "127.0.0.1"},
      {"http://proxy.test", true, "proxy.test"},
  };
  for (const Case& c : cases) {
    auto u = ParseURL(c.text);
    EXPECT_EQ(static_cast<bool>(u), c.ok) << c.text;
    if (u) {
      EXPECT_EQ(u->Hostname(), c.hostname) << c.text;
    }
  }
}

TEST(URLTest, EscapingAndQueries) {
  EXPECT_EQ(PathEscape("abc-123_~."), "abc-123_~.");
  EXPECT_EQ(PathEscape("rec 1/2?x"), "rec%201%2F2%3Fx");
  EXPECT_EQ(PathEscape("a:b@c=d&e+f$"), "a:b@c=d&e+f$");
  // A segment that is just dots is escaped, since "." and ".." would be taken as steps within the
  // path; dots inside a longer segment stay.
  EXPECT_EQ(PathEscape(".."), "%2E%2E");
  EXPECT_EQ(PathEscape("."), "%2E");
  EXPECT_EQ(PathEscape("a..b"), "a..b");
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(*QueryUnescape("a+b%26c"), "a b&c");
  EXPECT_FALSE(QueryUnescape("%4"));

  auto base = ParseURL("https://api.test/client/v4/?z=9&page=7");
  ASSERT_TRUE(base);
  // The slash inside "id/1" is escaped, so it stays one segment, and the base's trailing slash is
  // not doubled. The new page=1 replaces page=7, z=9 is kept, and the keys come out sorted.
  URL u = WithQuery(JoinPath(*base, {"zones", "id/1", "dns_records"}),
                    {{"page", "1"}, {"name", "zone.test"}});
  EXPECT_EQ(u.String(), "https://api.test/client/v4/zones/id%2F1/dns_records?name=zone.test&page=1&z=9");
  EXPECT_EQ(EncodeQuery({{"b", "2"}, {"a", "x"}, {"b", "1"}}), "a=x&b=2&b=1");
  EXPECT_EQ(RedactURL("http://u:p@h/p?token=secret"), "http://h/p?...");
}

TEST(HTTPDateTest, ThreeForms) {
  using namespace std::chrono;
  const sys_seconds want = sys_days(1994y / November / 6) + 8h + 49min + 37s;
  // The same instant in each form: the year 94 is read as 1994, and the last form pads the day 6
  // with a space.
  for (std::string_view text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                                "Sun Nov  6 08:49:37 1994"}) {
    auto t = ParseHTTPDate(text);
    ASSERT_TRUE(t) << text;
    EXPECT_EQ(*t, want) << text;
  }
  // Refused for, in turn: no text, a bare number, a zone other than GMT, a day February lacks, an
  // unknown weekday, an hour over 23.
  for (std::string_view text : {"", "120", "Sun, 06 Nov 1994 08:49:37 UTC", "Sun, 31 Feb 1994 08:49:37 GMT",
                                "Xyz, 06 Nov 1994 08:49:37 GMT", "Sun, 06 Nov 1994 25:49:37 GMT"}) {
    EXPECT_FALSE(ParseHTTPDate(text)) << text;
  }
}

TEST(ProxyTest, ValidationAndLoopbackHosts) {
  EXPECT_TRUE(ValidateProxyURL("http://127.0.0.1:7890"));
  EXPECT_TRUE(ValidateProxyURL("https://proxy.test"));
  EXPECT_TRUE(ValidateProxyURL("socks5://127.0.0.1:7897"));
  EXPECT_TRUE(ValidateProxyURL("SOCKS5H://user:pw@127.0.0.1:7897"));
  EXPECT_FALSE(ValidateProxyURL("ftp://127.0.0.1"));
  EXPECT_FALSE(ValidateProxyURL("http://"));
  EXPECT_FALSE(NewCurlTransport(With([&](CurlTransportOptions& o) { o.proxy = ProxyConfig::FromURL("ftp://x"); })));

  for (std::string_view h : {"localhost", "LOCALHOST", "api.localhost", "127.0.0.1", "127.9.9.9", "::1", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(h)) << h;
  }
  // The end of the name decides, so "localhost.example" is an ordinary name. An empty host is not
  // loopback.
  for (std::string_view h : {"example.test", "10.0.0.1", "::2", "localhost.example", ""}) {
    EXPECT_FALSE(IsLoopbackHost(h)) << h;
  }
}

// ---------------------------------------------------------------------------
// The libcurl transport against the fake server

class CurlTransportTest : public ::testing::Test {
 protected:
  // googletest makes a new fixture for each test, so request records and connection counts start
  // from zero. The server must be up before Make asks for its address.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }

  // In the tests of this fixture the name means this function and hides the Transport interface.
  std::shared_ptr<CurlTransport> Transport(CurlTransportOptions options = {}) {
    auto t = NewCurlTransport(std::move(options));
    EXPECT_TRUE(t) << t.error().Message();
    return *t;
  }

  Request Make(std::string method, std::string path, std::string body = "") {
    Request r;
    r.method = std::move(method);
    r.url = server_.URL() + path;
    r.body = std::move(body);
    return r;
  }

  fakehttp::Server server_;
};

TEST_F(CurlTransportTest, SendsRequestAndReadsReply) {
  server_.Handle("GET", "/v1/items",
                 fakehttp::Reply::JSON(200, R"({"ok":true})").WithHeader("X-Request-ID", "rid-1"));
  auto t = Transport();
  Request req = Make("GET", "/v1/items?b=2&a=1");
  req.headers.Add("Authorization", "Bearer tok");
  req.headers.Add("Accept", "application/json");
  auto resp = t->RoundTrip(ctx::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, R"({"ok":true})");
  EXPECT_EQ(resp->headers.Get("x-request-id"), "rid-1");
  EXPECT_EQ(resp->headers.Get("content-type"), "application/json");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].path, "/v1/items");
  EXPECT_EQ(reqs[0].raw_query, "b=2&a=1");
  EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_EQ(reqs[0].Header("User-Agent"), "quorel");
}

TEST_F(CurlTransportTest, MethodsAndBodies) {
  server_.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(204, ""); });
  auto t = Transport();
  struct Case {
    std::string method;
    std::string body;
    std::string content_type;
  };
  // The cases cover a larger body, a method without a body and a POST whose body is empty, which
  // must still go out as a POST.
  const std::vector<Case> cases = {
      {"POST", R"({"a":1})", "application/json"},
      {"PATCH", R"({"b":2})", "application/json"},
      {"PUT", std::string(4096, 'p'), ""},
      {"DELETE", "", ""},
      {"POST", "", ""},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    Request req = Make(c.method, "/things/1", c.body);
    if (!c.content_type.empty()) req.headers.Set("Content-Type", c.content_type);
    auto resp = t->RoundTrip(ctx::Context::Background(), req);
    ASSERT_TRUE(resp) << c.method << ": " << resp.error().Message();
    EXPECT_EQ(resp->status, 204);
    auto reqs = server_.Requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, c.method);
    EXPECT_EQ(reqs[0].body, c.body);
    // libcurl by itself labels a POST body as form data; a request without a type must go out
    // without one.
    EXPECT_EQ(reqs[0].Header("Content-Type"), c.content_type) << c.method;
    // libcurl can add an Expect header to uploads and then wait for an interim reply before
    // sending the body; none must be sent.
    EXPECT_FALSE(reqs[0].HasHeader("Expect")) << c.method;
  }
}

TEST_F(CurlTransportTest, ResponseSizeCapTellsOverTheLimitApart) {
  // The limit is tested one byte apart: 65536 bytes pass, 65537 fail.
  constexpr int64_t kCap = 64 * 1024;
  server_.Handle("GET", "/exact", fakehttp::Reply::Text(200, std::string(kCap, 'a')));
  server_.Handle("GET", "/over", fakehttp::Reply::Text(200, std::string(kCap + 1, 'a')));
  // A chunked reply announces no length up front, so going over the cap has to be noticed by
  // counting the bytes as they arrive.
  server_.Handle("GET", "/over-chunked",
                 fakehttp::Reply::Text(200, std::string(kCap + 1, 'a')).Chunked(1000));
  server_.Handle("GET", "/over-error", fakehttp::Reply::Text(500, std::string(kCap + 1, 'a')));
  auto t = Transport(With([&](CurlTransportOptions& o) { o.max_response_bytes = kCap; }));

  auto exact = t->RoundTrip(ctx::Context::Background(), Make("GET", "/exact"));
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->body.size(), static_cast<size_t>(kCap));

  for (std::string path : {"/over", "/over-chunked", "/over-error"}) {
    auto resp = t->RoundTrip(ctx::Context::Background(), Make("GET", path));
    ASSERT_FALSE(resp) << path;
    EXPECT_TRUE(IsResponseTooLarge(resp.error())) << resp.error().Message();
    EXPECT_TRUE(errs::Is(resp.error(), ErrResponseTooLarge()));
    // The headers had arrived by then, so a body over the cap is also a body-read failure;
    // IsResponseTooLarge is what tells it from a broken connection.
    EXPECT_TRUE(IsBodyReadFailure(resp.error()));
    EXPECT_FALSE(IsUnexpectedEOF(resp.error()));
  }
  // A per-request cap overrides the transport's.
  Request small = Make("GET", "/exact");
  small.max_response_bytes = 10;
  auto resp = t->RoundTrip(ctx::Context::Background(), small);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsResponseTooLarge(resp.error()));

  // A request may ask for the body cut at its cap instead.
  for (std::string path : {"/exact", "/over", "/over-chunked", "/over-error"}) {
    Request cut = Make("GET", path);
    cut.max_response_bytes = 100;
    cut.cut_at_max = true;
    auto got = t->RoundTrip(ctx::Context::Background(), cut);
    ASSERT_TRUE(got) << path << ": " << got.error().Message();
    // Cutting is a success and keeps the status, so an error reply can still be read for its first
    // 100 bytes.
    EXPECT_EQ(got->status, path == "/over-error" ? 500 : 200) << path;
    EXPECT_EQ(got->body, std::string(100, 'a')) << path;
  }
  Request whole = Make("GET", "/exact");
  whole.max_response_bytes = kCap;
  whole.cut_at_max = true;
  auto got = t->RoundTrip(ctx::Context::Background(), whole);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->body.size(), static_cast<size_t>(kCap));
}

TEST_F(CurlTransportTest, ReadFailuresAreNotSizeFailures) {
  fakehttp::Reply truncated = fakehttp::Reply::Text(200, std::string(10, 'b'));
  // Announces 100 bytes but carries 10, then closes, so the connection ends in the middle of the
  // body.
  truncated.WithHeader("Content-Length", "100");
  truncated.close_connection = true;
  server_.Handle("GET", "/truncated", truncated);
  server_.Handle("GET", "/dropped", fakehttp::Reply::Dropped());
  // The cap of 1000 is above both the announced and the sent length, so a size failure here would
  // be wrong.
  auto t = Transport(With([&](CurlTransportOptions& o) { o.max_response_bytes = 1000; }));

  auto resp = t->RoundTrip(ctx::Context::Background(), Make("GET", "/truncated"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsUnexpectedEOF(resp.error())) << resp.error().Message();
  EXPECT_TRUE(IsBodyReadFailure(resp.error()));
  EXPECT_FALSE(IsResponseTooLarge(resp.error()));

  resp = t->RoundTrip(ctx::Context::Background(), Make("GET", "/dropped"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsUnexpectedEOF(resp.error())) << resp.error().Message();
  // No headers arrived before the drop: the same failure kind as the truncated reply, but not a
  // body-read failure.
  EXPECT_FALSE(IsBodyReadFailure(resp.error()));
}

TEST_F(CurlTransportTest, RedirectsAreNotFollowedUnlessAsked) {
  server_.Handle("GET", "/from", fakehttp::Reply::Text(302, "moved").WithHeader("Location", "/to"));
  server_.Handle("GET", "/to", fakehttp::Reply::Text(200, "landed"));
  server_.Handle("GET", "/loop", fakehttp::Reply::Text(302, "").WithHeader("Location", "/loop"));

  // The default is max_redirects = 0, so the 302 is the reply itself, with its Location and body,
  // and the target is never asked.
  auto plain = Transport();
  auto resp = plain->RoundTrip(ctx::Context::Background(), Make("GET", "/from"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/to");
  EXPECT_EQ(resp->body, "moved");
  EXPECT_EQ(server_.RequestsFor("GET", "/to").size(), 0u);

  auto following = Transport(With([&](CurlTransportOptions& o) { o.max_redirects = 3; }));
  resp = following->RoundTrip(ctx::Context::Background(), Make("GET", "/from"));
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->body, "landed");
  EXPECT_EQ(resp->url, server_.URL() + "/to");

  // The page points to itself, so any limit is used up; here the fourth redirect is one more than
  // the 3 allowed.
  resp = following->RoundTrip(ctx::Context::Background(), Make("GET", "/loop"));
  ASSERT_FALSE(resp);
  const auto* te = errs::As<TransportError>(resp.error());
  ASSERT_NE(te, nullptr);
  EXPECT_EQ(te->kind(), FailureKind::kTooManyRedirects);

  // A request may lower the transport's limit, down to answering the 3xx.
  auto own_hops = Make("GET", "/from");
  own_hops.max_redirects = 0;
  resp = following->RoundTrip(ctx::Context::Background(), own_hops);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->status, 302);
  EXPECT_EQ(resp->headers.Get("Location"), "/to");
}

TEST_F(CurlTransportTest, CancelledContextEndsAStalledTransferPromptly) {
  server_.Handle("GET", "/stall", fakehttp::Reply::Stalled());
  auto t = Transport();
  auto [context, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::atomic<bool> started{false};
  // Waits until the server has seen the request, so the cancellation meets an exchange in flight
  // and not one still to start. The lambda holds its own copy of cancel.
  std::thread canceller([&, cancel = cancel] {
    while (server_.RequestCount() == 0) std::this_thread::sleep_for(milliseconds(5));
    started = true;
    cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  auto resp = t->RoundTrip(context, Make("GET", "/stall"));
  auto took = std::chrono::steady_clock::now() - begin;
  // Joined before the first ASSERT: a failed one returns from the test, and destroying a joinable
  // std::thread terminates the process.
  canceller.join();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(started);
  // The context's error stays in the chain beside the kind, so callers can ask for either of them.
  EXPECT_TRUE(errs::Is(resp.error(), ctx::Canceled())) << resp.error().Message();
  EXPECT_EQ(errs::As<TransportError>(resp.error())->kind(), FailureKind::kCanceled);
  // Without the cancellation the stalled transfer would never end; the
  // wake-up reaches the transfer well within the progress-callback period.
  EXPECT_LT(took, std::chrono::seconds(3));
}

TEST_F(CurlTransportTest, DeadlinesAndHeaderTimeout) {
  server_.Handle("GET", "/stall", fakehttp::Reply::Stalled());
  server_.Handle("GET", "/slow", fakehttp::Reply::Text(200, "late").WithDelay(milliseconds(60000)));
  auto t = Transport(With([&](CurlTransportOptions& o) { o.response_header_timeout = milliseconds(100); }));

  auto [deadline_ctx, cancel] = ctx::WithTimeout(ctx::Context::Background(), milliseconds(100));
  auto resp = t->RoundTrip(deadline_ctx, Make("GET", "/stall"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errs::Is(resp.error(), ctx::DeadlineExceeded())) << resp.error().Message();

  // The background context has no deadline, so it is the header timeout of 100 ms that ends this
  // one, long before the reply due after a minute. With no headers received it is not a body-read
  // failure.
  resp = t->RoundTrip(ctx::Context::Background(), Make("GET", "/slow"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsTimeout(resp.error())) << resp.error().Message();
  EXPECT_FALSE(IsBodyReadFailure(resp.error()));

  // An already-ended context sends nothing.
  auto [done_ctx, done_cancel] = ctx::WithCancel(ctx::Context::Background());
  done_cancel();
  size_t before = server_.RequestCount();
  resp = t->RoundTrip(done_ctx, Make("GET", "/stall"));
  ASSERT_FALSE(resp);
  EXPECT_TRUE(errs::Is(resp.error(), ctx::Canceled()));
  EXPECT_EQ(server_.RequestCount(), before);
}

TEST_F(CurlTransportTest, ClientTimeoutIsATransportTimeout) {
  server_.Handle("GET", "/slow", fakehttp::Reply::Text(200, "late").WithDelay(milliseconds(60000)));
  Client client(Transport(), milliseconds(100));
  auto resp = client.Get(ctx::Context::Background(), server_.URL() + "/slow?token=abc");
  ASSERT_FALSE(resp);
  EXPECT_TRUE(IsTimeout(resp.error())) << resp.error().Message();
  // The client leaves the deadline error out of the chain, so callers do not mistake its limit for
  // their own context's deadline.
  EXPECT_FALSE(errs::Is(resp.error(), ctx::DeadlineExceeded()));
  // The query is redacted, so the token does not show in the error text.
  EXPECT_EQ(resp.error().Message().find("abc"), std::string::npos);
}

TEST_F(CurlTransportTest, FailuresBeforeAnyReply) {
  // A port that was just free: the connection is refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and the system picks a free one, which getsockname then reports.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  // The socket never listened and is closed by now, so a connection to its port is refused. The
  // port is held in network byte order and must be converted.
  const std::string refused = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  struct Case {
    std::string method;
    std::string url;
    FailureKind kind;
  };
  const std::vector<Case> cases = {
      {"GET", refused + "/x?api_token=secret", FailureKind::kConnect},
      {"GET", "ftp://127.0.0.1/x", FailureKind::kInvalidRequest},
      {"GET", "not a url", FailureKind::kInvalidRequest},
      {"GE T", server_.URL(), FailureKind::kInvalidRequest},
  };
  auto t = Transport();
  for (const Case& c : cases) {
    Request req;
    req.method = c.method;
    req.url = c.url;
    auto resp = t->RoundTrip(ctx::Context::Background(), req);
    ASSERT_FALSE(resp) << c.url;
    const auto* te = errs::As<TransportError>(resp.error());
    ASSERT_NE(te, nullptr) << c.url;
    EXPECT_EQ(te->kind(), c.kind) << resp.error().Message();
    // Checked for each case, though only the first address holds the word: its query must not show
    // in the message.
    EXPECT_EQ(resp.error().Message().find("secret"), std::string::npos);
  }
}

TEST_F(CurlTransportTest, ReusesConnectionsUntilClosed) {
  server_.Handle("GET", "/ping", fakehttp::Reply::Text(200, "pong"));
  auto t = Transport();
  for (int i = 0; i < 3; ++i) {
    auto resp = t->RoundTrip(ctx::Context::Background(), Make("GET", "/ping"));
    ASSERT_TRUE(resp) << resp.error().Message();
  }
  // Each exchange ended before the next began, so all three could use one kept connection.
  EXPECT_EQ(server_.ConnectionCount(), 1u);
  t->CloseIdleConnections();
  ASSERT_TRUE(t->RoundTrip(ctx::Context::Background(), Make("GET", "/ping")));
  EXPECT_EQ(server_.ConnectionCount(), 2u);
}

TEST_F(CurlTransportTest, ConcurrentExchanges) {
  server_.SetFallback([](const fakehttp::Request& r) { return fakehttp::Reply::Text(200, r.path); });
  auto t = Transport();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 5; ++j) {
        std::string path = "/t" + std::to_string(i) + "/" + std::to_string(j);
        auto resp = t->RoundTrip(ctx::Context::Background(), Make("GET", path));
        // The server echoes the path, so a reply handed to the wrong exchange is not counted.
        // Threads count successes instead of asserting, and the sum is checked after the joins: 8
        // threads with 5 requests each give 40.
        if (resp && resp->body == path) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 40);
}

TEST_F(CurlTransportTest, ProxySelection) {
  // The fake server plays an HTTP proxy: it sees the absolute target.
  fakehttp::Server proxy;
  ASSERT_TRUE(proxy.Start());
  proxy.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(200, "via proxy"); });
  server_.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(200, "direct"); });

  // A fixed proxy for a remote name; the name is never resolved locally.
  auto fixed = Transport(With([&](CurlTransportOptions& o) { o.proxy = ProxyConfig::FromURL(proxy.URL()); }));
  Request remote;
  // Names under .test are reserved and do not resolve publicly, so the reply has to come through
  // the proxy.
  remote.url = "http://dns.example.test/records?x=1";
  auto resp = fixed->RoundTrip(ctx::Context::Background(), remote);
  ASSERT_TRUE(resp) << resp.error().Message();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(proxy.RequestCount(), 1u);
  // An HTTP proxy needs the full address in the request line, as it has to find the host itself.
  EXPECT_EQ(proxy.Requests()[0].target, "http://dns.example.test/records?x=1");

  // Loopback targets bypass the proxy.
  resp = fixed->RoundTrip(ctx::Context::Background(), Make("GET", "/local"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "direct");

  // The environment's proxy, read for each request.
  auto environment = std::make_shared<env::MapEnv>();
  environment->Set("HTTP_PROXY", proxy.URL());
  environment->Set("NO_PROXY", "127.0.0.1");
  ProxyConfig from_env = ProxyConfig::FromEnvironment(environment);
  // The loopback rule is switched off so that the direct answer below can only come from NO_PROXY.
  from_env.bypass_loopback = false;
  auto env_transport = Transport(With([&](CurlTransportOptions& o) { o.proxy = from_env; }));
  resp = env_transport->RoundTrip(ctx::Context::Background(), remote);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "via proxy");
  resp = env_transport->RoundTrip(ctx::Context::Background(), Make("GET", "/local"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "direct");

  // No proxy at all: the environment is ignored.
  auto none = Transport(With([&](CurlTransportOptions& o) { o.proxy = ProxyConfig::None(); }));
  resp = none->RoundTrip(ctx::Context::Background(), Make("GET", "/local"));
  ASSERT_TRUE(resp);
  // The two are the remote requests through the fixed and the environment's proxy; the three local
  // requests did not add to them.
  EXPECT_EQ(proxy.RequestCount(), 2u);
}

TEST_F(CurlTransportTest, FamilyBindingAndLoopbackProxy) {
  fakehttp::Server proxy;
  ASSERT_TRUE(proxy.Start());
  proxy.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(200, "via proxy"); });
  server_.SetFallback([](const fakehttp::Request&) { return fakehttp::Reply::Text(200, "direct"); });

  // Bound to IPv6, the IPv4 loopback server is out of reach.
  auto v6 = Transport(With([&](CurlTransportOptions& o) { o.ip_family = IPFamily::kV6; }));
  EXPECT_FALSE(v6->RoundTrip(ctx::Context::Background(), Make("GET", "/local")));
  auto v4 = Transport(With([&](CurlTransportOptions& o) { o.ip_family = IPFamily::kV4; }));
  EXPECT_TRUE(v4->RoundTrip(ctx::Context::Background(), Make("GET", "/local")));

  // A proxy on 127.0.0.1 stays reachable from an IPv6-bound transport only
  // when the loopback exemption is on.
  Request remote;
  remote.url = "http://dns.example.test/";
  for (bool exempt : {false, true}) {
    auto t = Transport(With([&](CurlTransportOptions& o) {
      // The family matters here for reaching the proxy, which listens on IPv4; the remote name is
      // left for the proxy to resolve.
      o.ip_family = IPFamily::kV6;
      o.proxy = ProxyConfig::FromURL(proxy.URL());
      o.any_family_for_loopback_proxy = exempt;
    }));
    auto resp = t->RoundTrip(ctx::Context::Background(), remote);
    EXPECT_EQ(static_cast<bool>(resp), exempt);
    if (resp) {
      EXPECT_EQ(resp->body, "via proxy");
    }
  }
}

TEST(FuncTransportTest, ClientDelegates) {
  // The function turns what it received into the reply, so one comparison covers the method, the
  // Content-Type that Post adds and the body.
  auto t = std::make_shared<FuncTransport>([](const ctx::Context&, const Request& r) {
    Response resp;
    resp.status = 201;
    resp.body = r.method + " " + r.headers.Get("Content-Type") + " " + r.body;
    return errs::Result<Response>(resp);
  });
  Client client(t);
  auto resp = client.Post(ctx::Context::Background(), "http://x.test/", "text/plain", "hi");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->body, "POST text/plain hi");
  // A client without a transport answers with an error and does not dereference the null pointer.
  EXPECT_FALSE(Client(nullptr).Get(ctx::Context::Background(), "http://x.test/"));
}

}  // namespace
}  // namespace httpclient
