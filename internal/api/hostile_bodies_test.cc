// Bodies no client sends, to every write route of a whole backend: nesting
// far past the reading limit, and members of the wrong type. The program
// answers each with a client error and keeps serving.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/jsonx/jsonx.h"
#include "internal/testing/apibackend/apibackend.h"

namespace api {
namespace {

constexpr size_t kLevels = 100000;

std::string NestedArrays(size_t n) { return std::string(n, '[') + std::string(n, ']'); }
std::string NestedObjects(size_t n) {
  std::string out;
  out.reserve(n * 6 + 1);
  for (size_t i = 0; i < n; ++i) out += R"({"a":)";
  out += "1";
  out.append(n, '}');
  return out;
}

// Every member a write route reads, each holding a deeply nested value.
std::vector<std::string> HostileBodies() {
  std::vector<std::string> bodies = {NestedArrays(kLevels), NestedObjects(kLevels / 2)};
  for (const char* member :
       {"config", "name", "type", "id", "api_token", "enabled", "hub_endpoint", "proxy_url", "ipv4",
        "endpoint", "recovery_code", "password", "record_name", "ttl", "confirm", "sync_sources",
        "mode", "listen_addr", "new_password", "telemetry_enabled"}) {
    bodies.push_back(fmt::format(R"({{"{}":{}}})", member, NestedArrays(kLevels)));
  }
  bodies.push_back(R"({"config":{"ipv4":)" + NestedArrays(kLevels) + "}}");
  return bodies;
}

class HostileBodiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = apibackend::Backend::Start();
    ASSERT_TRUE(backend) << backend.error().Message();
    backend_ = std::move(*backend);
  }

  std::unique_ptr<apibackend::Backend> backend_;
};

TEST_F(HostileBodiesTest, DeeplyNestedBodiesAreRefusedAndTheProgramKeepsServing) {
  const auto bodies = HostileBodies();
  auto routes = backend_->WriteRoutes();
  ASSERT_TRUE(routes) << routes.error().Message();
  for (const auto& route : *routes) {
    for (const auto& body : bodies) {
      auto w = backend_->Serve(route.method, route.path, body);
      if (!route.reads_body) {
        EXPECT_NE(w.status / 100, 5) << route.method << " " << route.path << " " << w.body;
        continue;
      }
      ASSERT_EQ(w.status, 400) << route.method << " " << route.path << " " << w.body;
      auto j = nlohmann::json::parse(w.body);
      EXPECT_EQ(j["error"]["code"], "VALIDATION_ERROR") << route.path;
      EXPECT_EQ(j["error"]["detail"]["cause"], "invalid request body") << route.path;
    }
  }
  EXPECT_EQ(backend_->Serve("GET", "/health/live").status, 200);
  auto patched = backend_->Serve("PATCH", "/api/v1/settings", R"({"sync_interval_seconds":120})");
  EXPECT_EQ(patched.status, 200) << patched.body;
}

TEST_F(HostileBodiesTest, NestingUpToTheLimitIsReadAsUsual) {
  // A wrong type nested as deep as a document may go is an ordinary
  // validation failure, not a refused document.
  std::string deep = std::string(jsonx::kMaxDepth - 1, '[') + std::string(jsonx::kMaxDepth - 1, ']');
  auto w = backend_->Serve("PATCH", "/api/v1/settings", R"({"hub_endpoint":)" + deep + "}");
  EXPECT_EQ(w.status, 400) << w.body;
  w = backend_->Serve("POST", "/api/v1/sources", R"({"type":"wan-ip","name":"w","config":)" + deep + "}");
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_NE(nlohmann::json::parse(w.body)["error"]["detail"]["cause"], "invalid request body");
}

}  // namespace
}  // namespace api
