/*
 * Pins down the exact form of the API's JSON replies and error bodies. Each test fills a fresh
 * response in memory, with no server running, then checks either the raw body text, where key
 * order and the final newline matter, or the parsed fields. The application-error tests all ask
 * for detail, so they show when the error itself decides whether it appears.
 */
#include "internal/api/response/response.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace api::response {
namespace {

// Throws on a malformed body, which fails the calling test.
nlohmann::json Body(const httpserver::Response& w) { return nlohmann::json::parse(w.body); }

TEST(ResponseTest, WriteJsonIsCompactWithNewline) {
  httpserver::Response w;
  // Keeps insertion order, so "b" stays ahead of "a"; a plain nlohmann::json would sort the keys.
  nlohmann::ordered_json v;
  v["b"] = 1;
  v["a"] = "x";
  WriteJSON(w, 201, v);
  EXPECT_EQ(w.status, 201);
  EXPECT_EQ(w.body, "{\"b\":1,\"a\":\"x\"}\n");
  EXPECT_EQ(w.Header("content-type"), "application/json; charset=utf-8");
}

TEST(ResponseTest, KindTable) {
  struct Case {
    errs::Error err;
    int status;
    std::string code;
    std::string message;
    bool has_detail;
  };
  // Same kind as the "gone" case below, but with an upstream part in its chain, which is what
  // makes its detail appear.
  const errs::Error upstream_nf = apperror::WithUpstream(
      apperror::New(apperror::kNotFound, "zone missing"), "cloudflare", 404, "", "");
  const Case cases[] = {
      {apperror::New(apperror::kValidation, "name is required"), 400, "VALIDATION_ERROR", "invalid request", true},
      {apperror::New(apperror::kNotFound, "gone"), 404, "NOT_FOUND", "resource not found", false},
      {upstream_nf, 404, "NOT_FOUND", "resource not found", true},
      {apperror::New(apperror::kConflict, "dup"), 409, "CONFLICT", "request conflicts with existing state", true},
      {apperror::New(apperror::kTemporary, "later"), 503, "TEMPORARY_ERROR", "service temporarily unavailable", true},
      {apperror::New(apperror::kRateLimit, "slow"), 429, "RATE_LIMITED", "too many requests", false},
      {apperror::New(apperror::kAuthorization, "no"), 403, "AUTHORIZATION_ERROR", "permission denied", false},
      {apperror::New(apperror::kAuthentication, "who"), 401, "AUTHENTICATION_ERROR", "authentication required", false},
      {apperror::New(apperror::kPermanentProvider, "bad"), 502, "PROVIDER_ERROR", "provider request failed", true},
      {errs::New("plain failure"), 500, "INTERNAL_ERROR", "internal server error", true},
      {apperror::New("strange", "odd"), 500, "INTERNAL_ERROR", "internal server error", false},
  };
  // The last two cases both answer 500 INTERNAL_ERROR, yet only the error without a kind carries
  // detail; the unknown kind "strange" does not.
  for (const auto& c : cases) {
    httpserver::Response w;
    WriteApplicationErrorWithDetail(w, c.err, "rid", true);
    auto body = Body(w);
    EXPECT_EQ(w.status, c.status) << c.err.Message();
    EXPECT_EQ(body["error"]["code"], c.code);
    EXPECT_EQ(body["error"]["message"], c.message);
    EXPECT_EQ(body["error"]["request_id"], "rid");
    EXPECT_EQ(body["error"].contains("detail"), c.has_detail) << c.err.Message();
  }
}

TEST(ResponseTest, DetailCarriesCleanedCause) {
  httpserver::Response w;
  // The kind must be found through the "save" wrapper, whose text stays out of the cause.
  WriteApplicationErrorWithDetail(
      w, errs::Wrap(apperror::New(apperror::kValidation, "bad password=abc"), "save"), "r", true);
  auto body = Body(w);
  EXPECT_EQ(body["error"]["detail"]["kind"], "validation");
  EXPECT_EQ(body["error"]["detail"]["cause"], "bad password=[REDACTED]");
  EXPECT_EQ(w.body.substr(0, 30), "{\"error\":{\"code\":\"VALIDATION_E");
}

TEST(ResponseTest, WriteErrorHasNoDetail) {
  httpserver::Response w;
  // An empty request ID is still written, as an empty string.
  WriteError(w, 405, "METHOD_NOT_ALLOWED", "method not allowed", "");
  EXPECT_EQ(w.body,
            "{\"error\":{\"code\":\"METHOD_NOT_ALLOWED\",\"message\":\"method not allowed\","
            "\"request_id\":\"\"}}\n");
}

}  // namespace
}  // namespace api::response
