/*
 * Drives the update routes through a complete Handler, so routing, method checks, error bodies and
 * JSON output are tested together. Call builds a new Handler around a shared checker for each
 * request, which leaves the checker as the one place where state passes from one request to the
 * next. RealChecker runs the real update::Checker over a transport that answers from memory, while
 * FixedChecker hands back a ready outcome that would be harder to provoke.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/update/update.h"

namespace api {
namespace {

using namespace std::chrono_literals;

// A checker that answers a fixed outcome.
class FixedChecker final : public update::UpdateChecker {
 public:
  explicit FixedChecker(update::CheckOutcome out) : out_(std::move(out)) {}
  update::CheckOutcome Check(const ctx::Context&) override { return out_; }
  update::Status CurrentStatus() const override { return out_.status; }

 private:
  update::CheckOutcome out_;
};

std::shared_ptr<update::UpdateChecker> RealChecker(std::string version, int status, std::string body) {
  // Whatever is requested gets the given status and body, so no network is used. Both are captured
  // by value because the transport is called after this function has returned.
  auto transport = std::make_shared<httpclient::FuncTransport>(
      [status, body](const ctx::Context&, const httpclient::Request&) -> errs::Result<httpclient::Response> {
        httpclient::Response r;
        r.status = status;
        r.body = body;
        return r;
      });
  auto c = update::Checker::New(version, {true, "stable", "https://hub.example.com/m.json", 24h, 2min},
                                transport, {});
  EXPECT_TRUE(c.has_value());
  return *c;
}

Response Call(const std::shared_ptr<update::UpdateChecker>& checker, std::string method, std::string path) {
  Services s;
  s.updates = checker;
  auto h = Handler::New(std::move(s));
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  return h->Serve(r);
}

nlohmann::json Body(const Response& w) { return nlohmann::json::parse(w.body); }

TEST(UpdateRoutes, WithoutACheckerOrWithAWrongMethod) {
  for (std::string path : {"/api/v1/updates/status", "/api/v1/updates/check"}) {
    // The method follows the path's ending, so each route gets the method it accepts and the 503
    // comes from the absent checker, not from the router.
    auto w = Call(nullptr, path.ends_with("check") ? "POST" : "GET", path);
    EXPECT_EQ(w.status, 503) << path;
    EXPECT_EQ(Body(w)["error"]["code"], "SERVICE_UNAVAILABLE");
    EXPECT_EQ(Body(w)["error"]["message"], "update checker is not configured");
  }
  // The 405 is expected without a checker as well, which shows that the method is tested before
  // the handler looks for one.
  auto w = Call(nullptr, "GET", "/api/v1/updates/check");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.Header("Allow"), "POST");
  w = Call(nullptr, "POST", "/api/v1/updates/status");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.Header("Allow"), "GET");
}

TEST(UpdateRoutes, StatusAndSuccessfulCheck) {
  std::string manifest =
      R"({"channels":{"stable":{"version":"v0.3.0","download_url":"https://dl.example.com/q.zip"}}})";
  auto checker = RealChecker("v0.2.0", 200, manifest);
  auto w = Call(checker, "GET", "/api/v1/updates/status");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Body(w)["state"], "unknown");
  EXPECT_EQ(Body(w)["current_version"], "v0.2.0");

  w = Call(checker, "POST", "/api/v1/updates/check");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(Body(w)["state"], "available");
  EXPECT_EQ(Body(w)["latest_version"], "v0.3.0");
  // This call goes to a new Handler, so the state it reports must have been kept by the checker.
  EXPECT_EQ(Body(Call(checker, "GET", "/api/v1/updates/status"))["state"], "available");
}

TEST(UpdateRoutes, CheckFailures) {
  struct Case {
    std::shared_ptr<update::UpdateChecker> checker;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {RealChecker("dev", 200, ""), 409, "UPDATE_CHECK_UNAVAILABLE",
       "development builds cannot check official updates"},
      {RealChecker("v0.2.0", 200, "{not json"), 502, "UPDATE_MANIFEST_INVALID", ""},
      {RealChecker("v0.2.0", 200, R"({"channels":{}})"), 502, "UPDATE_MANIFEST_INVALID",
       "update manifest does not contain the configured channel"},
      {RealChecker("v0.2.0", 404, ""), 502, "UPDATE_FEED_ERROR", "update feed returned HTTP 404"},
      {std::make_shared<FixedChecker>(update::CheckOutcome{{}, ctx::Canceled()}), 502, "UPDATE_FEED_ERROR",
       "update check failed"},
  };
  for (const auto& c : cases) {
    auto w = Call(c.checker, "POST", "/api/v1/updates/check");
    EXPECT_EQ(w.status, c.status) << w.body;
    auto err = Body(w)["error"];
    EXPECT_EQ(err["code"], c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(err["message"], c.message);
    }
    EXPECT_FALSE(err.contains("detail")) << w.body;
  }
}

}  // namespace
}  // namespace api
