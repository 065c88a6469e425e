#include "internal/api/middleware/middleware.h"

#include <gtest/gtest.h>

namespace api::middleware {
namespace {

class FailingRandom final : public ident::Random {
 public:
  errs::Status Fill(std::span<uint8_t>) override { return errs::Fail(errs::New("no entropy")); }
};

TEST(MiddlewareTest, SecurityHeadersReplaceEarlierValues) {
  Handler h = SecurityHeaders([](httpserver::Request&) {
    httpserver::Response r;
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
  a.headers = {{"X-Request-ID", "client-chosen"}};
  auto ra = h(a);
  EXPECT_TRUE(ident::IsID(ra.Header("X-Request-ID")));
  EXPECT_EQ(seen, ra.Header("X-Request-ID"));
  httpserver::Request b = a;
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
  EXPECT_EQ(res.body,
            "{\"error\":{\"code\":\"INTERNAL_ERROR\",\"message\":\"internal server error\","
            "\"request_id\":\"\"}}\n");
}

}  // namespace
}  // namespace api::middleware
