/*
 * Drives the API frame without a network: requests are built by hand and passed to Handler::Serve,
 * and the returned Response is checked for status, headers and error body. Services stay empty
 * except for what a test needs, so a route that lacks its service shows the 503 answer. Body
 * decoding is tested on a bare Server, without the handler's layers around it.
 */
#include "internal/api/api.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/database/database.h"

namespace api {
namespace {

// The target repeats the path and the peer is a loopback address; a test that needs a query string
// or another peer has to set those fields afterwards.
Request Make(std::string method, std::string path, std::string body = "",
             httpserver::Headers headers = {}) {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.target = r.path;
  r.body = std::move(body);
  r.headers = std::move(headers);
  r.remote_addr = "127.0.0.1:40000";
  return r;
}

nlohmann::json Json(const Response& w) { return nlohmann::json::parse(w.body); }

// Used on refusals as well as successes, since these headers have to be on the answer whatever the
// route or the gate decided.
void ExpectFrameHeaders(const Response& w) {
  for (const char* h : {"Cache-Control", "Content-Security-Policy", "Permissions-Policy",
                        "Referrer-Policy", "X-Content-Type-Options", "X-Frame-Options"}) {
    EXPECT_FALSE(w.Header(h).empty()) << h;
  }
  EXPECT_TRUE(ident::IsID(w.Header("X-Request-ID")));
}

TEST(ApiFrameTest, LiveVersionAndFallbacks) {
  Services services;
  services.version = "v0.2.0";
  auto h = Handler::New(services);
  struct Case {
    std::string method;
    std::string path;
    int status;
    std::string allow;
    std::string code;
  };
  // The HEAD case shows that a GET-only route refuses HEAD too and names GET in Allow. Parent
  // paths such as /health and /api/v1 are no routes of their own, and both readiness paths give
  // 503 because no database is set.
  const Case cases[] = {
      {"GET", "/health/live", 200, "", ""},
      {"GET", "/api/v1/version", 200, "", ""},
      {"HEAD", "/api/v1/version", 405, "GET", "METHOD_NOT_ALLOWED"},
      {"GET", "/api/v1/nodez", 404, "", "NOT_FOUND"},
      {"GET", "/api/v1", 404, "", "NOT_FOUND"},
      {"GET", "/health", 404, "", "NOT_FOUND"},
      {"GET", "/health/ready", 503, "", "SERVICE_UNAVAILABLE"},
      {"GET", "/api/v1/health", 503, "", "SERVICE_UNAVAILABLE"},
  };
  for (const auto& c : cases) {
    Request r = Make(c.method, c.path);
    Response w = h->Serve(r);
    EXPECT_EQ(w.status, c.status) << c.path;
    ExpectFrameHeaders(w);
    EXPECT_EQ(w.Header("Allow"), c.allow) << c.path;
    if (!c.code.empty()) {
      auto body = Json(w);
      EXPECT_EQ(body["error"]["code"], c.code) << c.path;
      // Body and header have to carry the same ID, so that either one identifies the request.
      EXPECT_EQ(body["error"]["request_id"], w.Header("X-Request-ID"));
    }
  }
  Request r = Make("GET", "/api/v1/version");
  EXPECT_EQ(Json(h->Serve(r))["version"], "v0.2.0");
}

// The second request is a copy of the first, so differing IDs can only come from the server; an ID
// sent by the client is not taken over.
TEST(ApiFrameTest, RequestIdsAreFresh) {
  auto h = Handler::New(Services{});
  Request a = Make("GET", "/health/live", "", {{"X-Request-ID", "mine"}});
  Request b = a;
  auto wa = h->Serve(a);
  auto wb = h->Serve(b);
  EXPECT_NE(wa.Header("X-Request-ID"), "mine");
  EXPECT_NE(wa.Header("X-Request-ID"), wb.Header("X-Request-ID"));
}

TEST(ApiFrameTest, DecodeJson) {
  Server s(Services{});
  struct Case {
    std::string content_type;
    std::string body;
    std::string cause;  // empty: accepted
  };
  // The quotes count towards the limit: 1048574 letters plus 2 quotes are exactly 1048576 bytes
  // and pass, one letter more makes 1048577 and fails. Both texts are valid JSON, so only the size
  // decides.
  const std::string big_ok = "\"" + std::string(kMaxBodyBytes - 2, 'a') + "\"";
  const std::string big_bad = "\"" + std::string(kMaxBodyBytes - 1, 'a') + "\"";
  // The media type matches in any case and may have parameters, but a parameter without a value is
  // refused. An empty body is an error here, unlike in DecodeOptionalJSON.
  const Case cases[] = {
      {"", "{}", ""},
      {"application/json; charset=utf-8", "{}", ""},
      {"APPLICATION/JSON", "{}", ""},
      {"text/plain", "{}", "Content-Type must be application/json"},
      {"application/json; charset", "{}", "Content-Type must be application/json"},
      {"", "", "invalid request body"},
      {"", "{bad", "invalid request body"},
      {"", big_ok, ""},
      {"", big_bad, "invalid request body"},
  };
  for (const auto& c : cases) {
    httpserver::Headers headers;
    if (!c.content_type.empty()) headers.emplace_back("Content-Type", c.content_type);
    Request r = Make("POST", "/x", c.body, headers);
    auto j = s.DecodeJSON(r);
    if (c.cause.empty()) {
      EXPECT_TRUE(j) << c.content_type << " " << c.body.substr(0, 10);
    } else {
      ASSERT_FALSE(j) << c.content_type << " " << c.body.substr(0, 10);
      EXPECT_EQ(apperror::KindOf(j.error()), "validation");
      EXPECT_EQ(apperror::DetailText(j.error()), c.cause);
    }
  }
  // The text/plain header would make DecodeJSON fail, so this also shows that the optional form
  // ignores the content type.
  Request blank = Make("POST", "/x", "  \n ", {{"Content-Type", "text/plain"}});
  auto opt = s.DecodeOptionalJSON(blank);
  ASSERT_TRUE(opt);
  EXPECT_FALSE(opt->has_value());
  // Optional means that the body may be missing; the size limit still holds.
  EXPECT_FALSE(s.DecodeOptionalJSON(Make("POST", "/x", big_bad)));

  // Members match without regard to case; a wrong type is an invalid body.
  std::string password;
  auto body = nlohmann::json::parse(R"({"Password":"p","extra":1})");
  EXPECT_TRUE(Server::ReadBody(body, [&](jsonx::Reader& rd) { rd.String("password", password); }));
  EXPECT_EQ(password, "p");
  auto wrong = nlohmann::json::parse(R"({"password":5})");
  auto st = Server::ReadBody(wrong, [&](jsonx::Reader& rd) { rd.String("password", password); });
  ASSERT_FALSE(st);
  EXPECT_EQ(apperror::DetailText(st.error()), "invalid request body");
}

TEST(ApiFrameTest, HealthWithDatabase) {
  // The process ID in the name keeps test processes running at the same time out of each other's
  // directory.
  auto dir = std::filesystem::temp_directory_path() / ("api_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto db = database::Open(ctx::Context::Background(), (dir / "q.db").string());
  ASSERT_TRUE(db) << db.error().Message();
  Services services;
  services.database = *db;
  // Readiness needs a credential store too; without one the answer is 503.
  auto h = Handler::New(services);
  Request r = Make("GET", "/health/ready");
  EXPECT_EQ(h->Serve(r).status, 503);
  std::filesystem::remove_all(dir);
}

TEST(ApiFrameTest, GateRefusalsPassTheOuterLayers) {
  Services services;
  // The refusal has no headers of its own, so those checked below must come from the layers
  // outside the gate.
  services.gate = [](Request& r) -> std::optional<Response> {
    if (r.path.starts_with("/api/")) return Response{401, {}, "refused"};
    return std::nullopt;
  };
  auto h = Handler::New(services);
  Request r = Make("GET", "/api/v1/version");
  Response w = h->Serve(r);
  EXPECT_EQ(w.status, 401);
  ExpectFrameHeaders(w);
  Request live = Make("GET", "/health/live");
  EXPECT_EQ(h->Serve(live).status, 200);
}

}  // namespace
}  // namespace api
