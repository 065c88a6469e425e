/*
 * Tests of the middleware layers, calling each wrapped handler directly with a hand-built request
 * and no server. The inner handlers are small lambdas that return a fixed answer or note what they
 * saw. The access log tests send real JSON log output into a writer that keeps it in memory, then
 * parse the lines to check level, message and attributes.
 */
#include "internal/api/middleware/middleware.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace api::middleware {
namespace {

// Fails on each call, which drives RequestID into its error branch.
class FailingRandom final : public ident::Random {
 public:
  errs::Status Fill(std::span<uint8_t>) override { return errs::Fail(errs::New("no entropy")); }
};

TEST(MiddlewareTest, SecurityHeadersReplaceEarlierValues) {
  Handler h = SecurityHeaders([](httpserver::Request&) {
    httpserver::Response r;
    // The inner handler sets a weaker value first, so the DENY expected below shows that the
    // wrapper overwrites it.
    r.SetHeader("X-Frame-Options", "SAMEORIGIN");
    return r;
  });
  httpserver::Request req;
  auto res = h(req);
  EXPECT_EQ(res.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(res.Header("Cache-Control"), "no-store");
  EXPECT_EQ(res.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(res.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(res.Header("Permissions-Policy"), "geolocation=(), microphone=(), camera=()");
  EXPECT_EQ(res.Header("Content-Security-Policy"),
            "default-src 'self'; base-uri 'self'; frame-ancestors 'none'; form-action 'self'");
}

TEST(MiddlewareTest, RequestIdIsFreshEveryTime) {
  ident::SecureRandom random;
  std::string seen;
  Handler h = RequestID(
      [&](httpserver::Request& r) {
        seen = RequestIDFromContext(r);
        return httpserver::Response{};
      },
      random);
  httpserver::Request a;
  // The client's own header must be ignored: the answer has to carry a well-formed generated ID,
  // the same one the inner handler saw.
  a.headers = {{"X-Request-ID", "client-chosen"}};
  auto ra = h(a);
  EXPECT_TRUE(ident::IsID(ra.Header("X-Request-ID")));
  EXPECT_EQ(seen, ra.Header("X-Request-ID"));
  httpserver::Request b = a;
  // The first call left its ID on a, and b copied it; clearing it makes b start like a new
  // request.
  b.request_id.clear();
  auto rb = h(b);
  EXPECT_NE(ra.Header("X-Request-ID"), rb.Header("X-Request-ID"));
}

TEST(MiddlewareTest, RandomFailureAnswers500WithoutCallingNext) {
  FailingRandom random;
  bool called = false;
  Handler h = RequestID(
      [&](httpserver::Request&) {
        called = true;
        return httpserver::Response{};
      },
      random);
  httpserver::Request req;
  auto res = h(req);
  EXPECT_FALSE(called);
  EXPECT_EQ(res.status, 500);
  // The whole body is compared, including the empty request_id and the closing newline.
  EXPECT_EQ(res.body,
            "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"internal server error\","
            "\"request_id\":\"\"}}\n");
}

// Keeps each write as one entry, so the number of lines equals the number of records as long as
// the handler writes a record in one call.
class CaptureWriter final : public logging::Writer {
 public:
  errs::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    lines.emplace_back(data);
    return data.size();
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

TEST(MiddlewareTest, AccessLogLevelsFollowStatus) {
  struct Case {
    int status;
    std::string level;
    std::string message;
  };
  // One status for each outcome, with 302 showing that redirects count as completed.
  const Case cases[] = {{200, "INFO", "HTTP request completed"},
                        {302, "INFO", "HTTP request completed"},
                        {403, "WARN", "HTTP request returned an error status"},
                        {503, "ERROR", "HTTP request failed"}};
  for (const auto& c : cases) {
    auto writer = std::make_shared<CaptureWriter>();
    logging::Logger log(std::make_shared<logging::JSONHandler>(writer, logging::Level::kDebug));
    Handler h = AccessLog(
        [&](httpserver::Request&) {
          httpserver::Response r;
          r.status = c.status;
          // AccessLog takes request_id from this answer header, so the test sets it in place of
          // the RequestID layer.
          r.SetHeader("X-Request-ID", "abc");
          return r;
        },
        log, [](const httpserver::Request& r) { return r.remote_addr; });
    httpserver::Request req;
    req.method = "GET";
    req.path = "/api/v1/version";
    req.remote_addr = "127.0.0.1:5000";
    h(req);
    ASSERT_EQ(writer->lines.size(), 1u);
    auto j = nlohmann::json::parse(writer->lines[0]);
    EXPECT_EQ(j["level"], c.level);
    EXPECT_EQ(j["msg"], c.message);
    EXPECT_EQ(j["request_id"], "abc");
    EXPECT_EQ(j["status"], c.status);
    EXPECT_EQ(j["path"], "/api/v1/version");
    EXPECT_EQ(j["client_ip"], "127.0.0.1:5000");
    EXPECT_TRUE(j.contains("duration_ms"));
  }
  // No logger: nothing is written and the answer passes through.
  Handler quiet = AccessLog([](httpserver::Request&) { return httpserver::Response{204, {}, ""}; },
                            logging::Logger(), nullptr);
  httpserver::Request req;
  EXPECT_EQ(quiet(req).status, 204);
}

TEST(MiddlewareTest, AccessLogCutsLongClientTexts) {
  auto writer = std::make_shared<CaptureWriter>();
  logging::Logger log(std::make_shared<logging::JSONHandler>(writer, logging::Level::kDebug));
  Handler h = AccessLog([](httpserver::Request&) { return httpserver::Response{404, {}, ""}; }, log,
                        [](const httpserver::Request& r) { return r.remote_addr; });
  // Oversized methods and paths, repeated, to check that log growth stays bounded by the cut and
  // not by what the client sends.
  for (int i = 0; i < 10; ++i) {
    httpserver::Request req;
    req.method = std::string(100'000, 'M');
    req.path = "/" + std::string(1 << 20, 'p');
    req.remote_addr = "127.0.0.1:5000";
    h(req);
  }
  ASSERT_EQ(writer->lines.size(), 10u);
  size_t total = 0;
  for (const auto& line : writer->lines) total += line.size();
  // Method and path may each take up to the limit; the third share leaves room for the cut notes
  // and the other attributes of a line.
  EXPECT_LT(total, 10 * 3 * logging::kMaxClientTextBytes);
  auto j = nlohmann::json::parse(writer->lines[0]);
  // The slash counts towards the limit, which leaves one byte less for the p's. The note gives the
  // full length: 1 + 1048576 = 1048577 bytes.
  EXPECT_EQ(j["path"], "/" + std::string(logging::kMaxClientTextBytes - 1, 'p') +
                           "...[cut, 1048577 bytes]");
  EXPECT_EQ(j["method"],
            std::string(logging::kMaxClientTextBytes, 'M') + "...[cut, 100000 bytes]");
  EXPECT_EQ(j["client_ip"], "127.0.0.1:5000");
}

}  // namespace
}  // namespace api::middleware
