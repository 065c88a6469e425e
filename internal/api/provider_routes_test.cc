#include <gtest/gtest.h>

#include "internal/api/routes_fixture_test.h"

namespace api {
namespace {

using routestest::RoutesTest;

class ProviderRoutesTest : public RoutesTest {};

TEST_F(ProviderRoutesTest, RefusesTypesTheRouteDoesNotCreate) {
  for (std::string type : {"tamrik_free", "Cloudflare", "", " cloudflare"}) {
    auto w = Do("POST", "/api/v1/providers",
                R"({"name":"n","type":")" + type + R"(","id":"a","api_token":"s","enabled":true})");
    EXPECT_EQ(w.status, 400) << type;
    EXPECT_EQ(ErrorOf(w), std::make_pair(std::string("VALIDATION_ERROR"),
                                         std::string("unsupported DNS provider type")))
        << type;
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers"), 0);
}

TEST_F(ProviderRoutesTest, CreatesDisabledByDefaultAndNeverAnswersTheSecret) {
  auto w = Do("POST", "/api/v1/providers", R"({"name":"cf","type":"cloudflare","api_token":"tok-123"})");
  ASSERT_EQ(w.status, 201) << w.body;
  EXPECT_EQ(w.body.find("tok-123"), std::string::npos);
  auto j = JSON(w);
  EXPECT_EQ(j["type"], "cloudflare");
  EXPECT_EQ(j["enabled"], false);
  EXPECT_EQ(j["credential_configured"], true);
  EXPECT_FALSE(j.contains("created_zone"));
  std::string id = j["id"];
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers WHERE id = ? AND enabled = 0", {id}), 1);
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"provider.create:" + id});

  auto list = JSON(Do("GET", "/api/v1/providers"));
  ASSERT_EQ(list["providers"].size(), 1u);
  EXPECT_EQ(list["providers"][0]["id"], id);
  auto got = Do("GET", "/api/v1/providers/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(JSON(got)["name"], "cf");
  EXPECT_EQ(Do("GET", "/api/v1/providers/missing").status, 404);
}

TEST_F(ProviderRoutesTest, DomainMakesAVerifiedZoneWithTTL300) {
  auto w = Do("POST", "/api/v1/providers",
              R"({"name":"cf","type":"cloudflare","api_token":"t","domain":" Example.COM ","record_prefix":" home ","enabled":true})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto j = JSON(w);
  std::string id = j["id"];
  ASSERT_TRUE(j.contains("created_zone"));
  EXPECT_EQ(j["created_zone"]["name"], "example.com");
  EXPECT_EQ(j["created_zone"]["record_prefix"], "home");
  EXPECT_EQ(j["created_zone"]["default_ttl"], 300);
  EXPECT_EQ(j["created_zone"]["enabled"], true);
  EXPECT_EQ(factory_->Fake(id)->CallCount(fakeprovider::Op::kList), 1);  // verified at the provider
  std::string zone_id = j["created_zone"]["id"];
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"provider.create:" + id, "zone.change:" + zone_id}));
}

TEST_F(ProviderRoutesTest, FailedZoneStepRemovesTheProviderAgain) {
  struct Case {
    std::string body;
    int status;
  };
  const Case cases[] = {
      // A disabled provider cannot verify its zone.
      {R"({"name":"cf","type":"cloudflare","api_token":"t","domain":"example.com"})", 409},
      {R"({"name":"ali","type":"alidns","id":"ak","api_token":"t","domain":"example.com"})", 409},
      // An invalid zone name.
      {R"({"name":"cf","type":"cloudflare","api_token":"t","domain":"bad name","enabled":true})", 400},
  };
  for (const auto& c : cases) {
    auto w = Do("POST", "/api/v1/providers", c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " " << w.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_providers"), 0) << c.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM credentials"), 0) << c.body;
    EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 0) << c.body;
  }
  EXPECT_TRUE(AuditActions().empty());
}

TEST_F(ProviderRoutesTest, DomainBoundTypeGetsTheServicesZone) {
  auto w = Do("POST", "/api/v1/providers",
              R"({"name":"kz","type":"kuzno","id":"acct","api_token":"sec","domain":"example.net"})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto j = JSON(w);
  std::string id = j["id"];
  ASSERT_TRUE(j.contains("created_zone"));
  EXPECT_EQ(j["created_zone"]["default_ttl"], 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 1);
  std::string zone_id = j["created_zone"]["id"];
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"provider.create:" + id, "zone.change:" + zone_id}));
}

TEST_F(ProviderRoutesTest, UpdateAuditsTheCredentialOnlyWhenGiven) {
  std::string id = JSON(Do("POST", "/api/v1/providers",
                           R"({"name":"ali","type":"alidns","id":"ak","api_token":"s1"})"))["id"];
  auto w = Do("PATCH", "/api/v1/providers/" + id, R"({"name":"renamed","api_token":null})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["name"], "renamed");
  w = Do("PATCH", "/api/v1/providers/" + id, R"({"api_token":"s2","enabled":true})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["enabled"], true);
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"provider.create:" + id, "provider.update:" + id,
                                                      "credential.update:" + id, "provider.update:" + id}));
  auto empty = Do("PATCH", "/api/v1/providers/" + id, "{}");
  EXPECT_EQ(empty.status, 400);
  EXPECT_EQ(Do("PATCH", "/api/v1/providers/" + id, R"({"name":5})").status, 400);
}

TEST_F(ProviderRoutesTest, TestPreviewAndCascadingDelete) {
  AddProviderRow("p1", "cloudflare");
  AddZoneRow("z1", "p1", "example.com");
  AddNode("n1", "host", "100.64.0.1", "");
  AddPublication("pub1", "n1", "z1", "A");
  AddManaged("m1", "node_publication", "pub1", "z1", "r1", "host.example.com", "A", "100.64.0.1");
  factory_->Fake("p1")->AddRecord("example.com", {.id = "r1", .name = "host.example.com", .type = "A",
                                                  .value = "100.64.0.1"});

  auto w = Do("POST", "/api/v1/providers/p1/test");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"status", "ok"}}));

  auto plan = JSON(Do("GET", "/api/v1/providers/p1/delete-preview"));
  EXPECT_EQ(plan["zones"], 1);
  EXPECT_EQ(plan["node_publications"], 1);
  EXPECT_EQ(plan["managed_records"], 1);

  w = Do("DELETE", "/api/v1/providers/p1?cascade=false");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"deleted", true}}));
  for (const char* table : {"dns_providers", "dns_zones", "node_publications", "managed_dns_records"}) {
    EXPECT_EQ(Count(std::string("SELECT COUNT(*) FROM ") + table), 0) << table;
  }
  EXPECT_EQ(factory_->Fake("p1")->Records("example.com").size(), 1u);  // the provider keeps it
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"provider.delete:p1"});
  EXPECT_EQ(Do("DELETE", "/api/v1/providers/p1").status, 404);
}

TEST_F(ProviderRoutesTest, PathsAndMethods) {
  ExpectPathAnswers(
      {
          {"GET", "/api/v1/providers/", 400, ""},
          {"GET", "/api/v1/providers//test", 400, ""},
          {"GET", "/api/v1/providers/x/test/more", 400, ""},
          {"GET", "/api/v1/providers/x/other", 404, ""},
          {"GET", "/api/v1/providers/x/", 404, ""},
          {"GET", "/api/v1/providers/x/test", 405, "POST"},
          {"POST", "/api/v1/providers/x/delete-preview", 405, "GET"},
          {"PUT", "/api/v1/providers/x", 405, "GET, PATCH, DELETE"},
          {"PUT", "/api/v1/providers", 405, "GET, POST"},
      },
      "invalid provider path");
}

TEST_F(ProviderRoutesTest, MissingManagerIsUnavailable) {
  services_.providers = nullptr;
  for (std::string path : {"/api/v1/providers", "/api/v1/providers/", "/api/v1/providers/x/test"}) {
    auto w = Do("PUT", path);
    EXPECT_EQ(w.status, 503) << path;
    EXPECT_EQ(ErrorOf(w).first, "SERVICE_UNAVAILABLE");
  }
}

}  // namespace
}  // namespace api
