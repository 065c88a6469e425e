#include <sys/stat.h>

#include <fstream>

#include "internal/api/source_routes_env_test.h"
#include "internal/httpserver/httpserver.h"

namespace api::routes_test {
namespace {

using SourceRoutes = RoutesEnv;

constexpr char kWanConfig[] = R"({"ipv4":{"enabled":true,"override":true,"api_urls":["URL"]}})";

std::string WanBody(const std::string& url, std::string type = "wan-ip") {
  std::string config = kWanConfig;
  config.replace(config.find("URL"), 3, url);
  return R"({"type":")" + type + R"(","name":"home","enabled":true,"config":)" + config + "}";
}

TEST_F(SourceRoutes, TailscaleSourceLifecycleWithAudit) {
  auto created = Call("POST", "/api/v1/sources",
                      R"({"name":"office","tailnet":"example.com","api_key":"tskey-1","enabled":false})");
  ASSERT_EQ(created.status, 201) << created.body;
  auto view = Body(created);
  EXPECT_EQ(view["type"], "tailscale");
  EXPECT_EQ(view["auth_mode"], "api_key");
  EXPECT_EQ(view.dump().find("tskey-1"), std::string::npos);
  std::string id = view["id"];

  auto list = Call("GET", "/api/v1/sources");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(Body(list)["sources"].size(), 1u);
  EXPECT_EQ(Body(list)["sources"][0]["id"], id);
  EXPECT_EQ(Body(Call("GET", "/api/v1/sources/" + id))["name"], "office");

  // A new name is a source update; a new key is a credential update only.
  auto renamed = Call("PATCH", "/api/v1/sources/" + id, R"({"name":"hq","api_key":null})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(Body(renamed)["name"], "hq");
  auto rekeyed = Call("PATCH", "/api/v1/sources/" + id, R"({"api_key":"tskey-2"})");
  ASSERT_EQ(rekeyed.status, 200) << rekeyed.body;

  auto deleted = Call("DELETE", "/api/v1/sources/" + id);
  ASSERT_EQ(deleted.status, 200);
  EXPECT_EQ(Body(deleted), nlohmann::json({{"deleted", true}}));
  EXPECT_EQ(Call("GET", "/api/v1/sources/" + id).status, 404);

  EXPECT_EQ(AuditActions(), (std::vector<std::string>{
                                "source.create source " + id,
                                "source.update source " + id,
                                "credential.update credential " + id,
                                "source.delete source " + id,
                            }));
}

TEST_F(SourceRoutes, OAuthClientIDAloneIsASourceUpdate) {
  auto created = Call("POST", "/api/v1/sources",
                      R"({"name":"o","auth_mode":"oauth","tailnet":"example.com",)"
                      R"("oauth_client_id":"cid","oauth_client_secret":"sec"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Body(created)["id"];
  ASSERT_EQ(Call("PATCH", "/api/v1/sources/" + id, R"({"oauth_client_id":"cid-2"})").status, 200);
  ASSERT_EQ(Call("PATCH", "/api/v1/sources/" + id, R"({"oauth_client_secret":"sec-2"})").status, 200);
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{
                                "source.create source " + id,
                                "source.update source " + id,
                                "credential.update credential " + id,
                            }));
}

TEST_F(SourceRoutes, WanSourceCreationAndTypes) {
  std::string url = wan_.URL() + "/ip";
  auto created = Call("POST", "/api/v1/sources", WanBody(url, "  wan-ip "));
  ASSERT_EQ(created.status, 201) << created.body;
  auto view = Body(created);
  EXPECT_EQ(view["type"], "wan-ip");
  EXPECT_EQ(view["config"]["ipv4"]["api_urls"][0], url);
  std::string id = view["id"];

  struct Case {
    std::string body;
    std::string cause;
  };
  const Case cases[] = {
      {WanBody(url, "WAN-IP"), "unsupported source type"},
      {R"({"type":"wan-ip","name":"x"})", "wan-ip source config is required"},
      {R"({"type":"wan-ip","name":"x","config":{}})", "wan-ip source config is required"},
      {R"({"type":"wan-ip","name":"x","config":null})", "wan-ip source config is required"},
      {R"({"type":"wan-ip","name":"x","config":{"ipv4":5}})",
       "json: cannot unmarshal number into field wanip.Config.ipv4 of type object"},
      {R"({"type":"wan-ip","name":"x","config":{"ipv4":{"enabled":false}}})", ""},
      {R"({"type":7})", "invalid request body"},
  };
  for (const auto& c : cases) {
    auto w = Call("POST", "/api/v1/sources", c.body);
    EXPECT_EQ(w.status, 400) << c.body << " " << w.body;
    if (!c.cause.empty()) {
      EXPECT_EQ(Cause(w), c.cause) << c.body;
    }
  }

  // Test and synchronisation of the WAN source.
  auto tested = Call("POST", "/api/v1/sources/" + id + "/test");
  EXPECT_EQ(tested.status, 200) << tested.body;
  EXPECT_EQ(Body(tested), nlohmann::json({{"status", "ok"}}));
  auto synced = Call("POST", "/api/v1/sources/" + id + "/sync");
  EXPECT_EQ(synced.status, 200) << synced.body;
  EXPECT_EQ(Body(Call("GET", "/api/v1/sources/" + id))["public_address"]["ipv4"], "203.0.113.7");

  // A WAN update takes a new configuration and ignores Tailscale members.
  auto patched = Call("PATCH", "/api/v1/sources/" + id,
                      R"({"type":"wan-ip","tailnet":"ignored","config":{"ipv4":{"enabled":true}}})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_FALSE(Body(patched)["config"]["ipv4"].contains("api_urls"));
  EXPECT_FALSE(Body(patched).contains("tailnet"));
}

TEST_F(SourceRoutes, UpdateRefusals) {
  auto created = Call("POST", "/api/v1/sources", R"({"name":"t","tailnet":"example.com","api_key":"k"})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Body(created)["id"];
  struct Case {
    std::string target;
    std::string body;
    int status;
    std::string cause;
  };
  const Case cases[] = {
      {id, R"({"type":"wan-ip"})", 400, "source type cannot be changed"},
      {id, R"({"config":{"ipv4":{"enabled":true}}})", 400,
       "source update must include at least one field"},
      {"missing", R"({"name":"x"})", 404, ""},
  };
  for (const auto& c : cases) {
    auto w = Call("PATCH", "/api/v1/sources/" + c.target, c.body);
    EXPECT_EQ(w.status, c.status) << c.body << " " << w.body;
    EXPECT_EQ(Cause(w), c.cause) << c.body;
  }
  // Nothing was audited but the creation.
  EXPECT_EQ(AuditActions().size(), 1u);
}

TEST_F(SourceRoutes, PathsAndMethods) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string allow;
    std::string cause;
  };
  const Case cases[] = {
      {"GET", "/api/v1/sources/x/other", 404, "", ""},
      {"GET", "/api/v1/sources/x/sync", 405, "POST", ""},
      {"DELETE", "/api/v1/sources/x/test", 405, "POST", ""},
      {"GET", "/api/v1/sources/a/b/c", 400, "", "invalid source path"},
      {"GET", "/api/v1/sources/", 400, "", "invalid source path"},
      {"GET", "/api/v1/sources//sync", 400, "", "invalid source path"},
      {"PUT", "/api/v1/sources", 405, "GET, POST", ""},
      {"POST", "/api/v1/sources/x", 405, "GET, PATCH, DELETE", ""},
      {"POST", "/api/v1/nodes", 405, "GET", ""},
      {"DELETE", "/api/v1/nodes/x", 405, "GET", ""},
      {"POST", "/api/v1/system/tailscale-local", 405, "GET", ""},
      {"GET", "/api/v1/nodes/a/b", 400, "", "invalid node ID"},
      {"GET", "/api/v1/nodes/", 400, "", "invalid node ID"},
      {"GET", "/api/v1/nodes/missing", 404, "", ""},
      {"POST", "/api/v1/sources/missing/sync", 404, "", ""},
  };
  for (const auto& c : cases) {
    auto w = Call(c.method, c.target);
    EXPECT_EQ(w.status, c.status) << c.method << " " << c.target << " " << w.body;
    EXPECT_EQ(w.Header("Allow"), c.allow) << c.method << " " << c.target;
    if (c.status == 400) {
      EXPECT_EQ(Cause(w), c.cause) << c.target;
    }
    if (c.status == 405) {
      EXPECT_EQ(Body(w)["error"]["code"], "METHOD_NOT_ALLOWED");
    }
  }
}

TEST_F(SourceRoutes, NodeListingFiltersAndPaging) {
  auto created = Call("POST", "/api/v1/sources",
                      R"({"name":"t","tailnet":"example.com","api_key":"k","enabled":true})");
  ASSERT_EQ(created.status, 201) << created.body;
  std::string id = Body(created)["id"];
  ASSERT_EQ(Call("POST", "/api/v1/sources/" + id + "/sync").status, 200);
  Exec("UPDATE nodes SET online = 0, active = 0 WHERE external_id = 'dev-2'");

  auto all = Call("GET", "/api/v1/nodes");
  ASSERT_EQ(all.status, 200) << all.body;
  auto j = Body(all);
  EXPECT_EQ(j["limit"], 50);
  EXPECT_EQ(j["offset"], 0);
  EXPECT_EQ(j["total"], 2);  // inactive nodes too
  ASSERT_EQ(j["nodes"].size(), 2u);
  EXPECT_EQ(j["nodes"][0]["hostname"], "laptop");

  auto online = Body(Call("GET", "/api/v1/nodes?online=1"));
  ASSERT_EQ(online["nodes"].size(), 1u);
  EXPECT_EQ(online["nodes"][0]["external_id"], "dev-1");
  EXPECT_EQ(Body(Call("GET", "/api/v1/nodes?online=False"))["total"], 1);
  EXPECT_EQ(Body(Call("GET", "/api/v1/nodes?online="))["total"], 2);

  auto paged = Body(Call("GET", "/api/v1/nodes?limit=1&offset=1&source_id=" + id));
  EXPECT_EQ(paged["total"], 2);
  EXPECT_EQ(paged["limit"], 1);
  EXPECT_EQ(paged["offset"], 1);
  ASSERT_EQ(paged["nodes"].size(), 1u);
  EXPECT_EQ(paged["nodes"][0]["external_id"], "dev-2");
  EXPECT_EQ(Body(Call("GET", "/api/v1/nodes?search=serv"))["total"], 1);
  EXPECT_EQ(Body(Call("GET", "/api/v1/nodes?source_id=other"))["total"], 0);

  std::string node_id = j["nodes"][0]["id"];
  auto one = Call("GET", "/api/v1/nodes/" + node_id);
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(Body(one)["external_id"], "dev-1");

  struct Case {
    std::string query;
    std::string cause;
  };
  const Case cases[] = {
      {"limit=0", "invalid node page"},
      {"limit=101", "invalid node page"},
      {"offset=-1", "invalid node page"},
      {"limit=abc", R"(strconv.Atoi: parsing "abc": invalid syntax)"},
      {"limit=99999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"online=yes", R"(strconv.ParseBool: parsing "yes": invalid syntax)"},
  };
  for (const auto& c : cases) {
    auto w = Call("GET", "/api/v1/nodes?" + c.query);
    EXPECT_EQ(w.status, 400) << c.query;
    EXPECT_EQ(Cause(w), c.cause) << c.query;
  }
  EXPECT_EQ(Call("GET", "/api/v1/nodes?limit=100&offset=%2B0").status, 200);
}

TEST_F(SourceRoutes, DeletingASourceRemovesItsNodes) {
  auto created = Call("POST", "/api/v1/sources",
                      R"({"name":"t","tailnet":"example.com","api_key":"k","enabled":true})");
  std::string id = Body(created)["id"];
  ASSERT_EQ(Call("POST", "/api/v1/sources/" + id + "/sync").status, 200);
  ASSERT_EQ(Body(Call("GET", "/api/v1/nodes"))["total"], 2);
  ASSERT_EQ(Call("DELETE", "/api/v1/sources/" + id).status, 200);
  EXPECT_EQ(Body(Call("GET", "/api/v1/nodes"))["total"], 0);
  EXPECT_EQ(Call("DELETE", "/api/v1/sources/" + id).status, 404);
}

TEST_F(SourceRoutes, MissingServicesAnswerUnavailable) {
  auto bare = Handler::New(Services{});
  for (std::string target : {"/api/v1/sources", "/api/v1/sources/x", "/api/v1/sources/x/sync",
                             "/api/v1/nodes", "/api/v1/nodes/x"}) {
    Request r;
    r.method = target.ends_with("sync") ? "POST" : "GET";
    r.path = target;
    auto w = bare->Serve(r);
    EXPECT_EQ(w.status, 503) << target;
    EXPECT_EQ(Body(w)["error"]["code"], "SERVICE_UNAVAILABLE");
  }
}

// The local client found on the attached lookup's PATH: none, then a
// script that answers like a running client.
TEST_F(SourceRoutes, LocalTailscaleClientState) {
  std::filesystem::path bin = dir_ / "bin";
  std::filesystem::create_directories(bin);
  env_->Set("PATH", bin.string());
  auto missing = Call("GET", "/api/v1/system/tailscale-local");
  ASSERT_EQ(missing.status, 200) << missing.body;
  EXPECT_EQ(Body(missing)["available"], false);
  EXPECT_EQ(Body(missing)["running"], false);
  EXPECT_FALSE(Body(missing).value("message", "").empty());

  nlohmann::json status{{"BackendState", "Running"},
                        {"MagicDNSSuffix", "example.ts.net"},
                        {"Self", {{"ID", "self"}, {"HostName", "desk"}, {"DNSName", "desk.example.ts.net."},
                                  {"TailscaleIPs", {"100.64.0.10"}}, {"Online", true}}},
                        {"Peer", nlohmann::json::object()}};
  {
    std::ofstream script(bin / "tailscale");
    script << "#!/bin/sh\ncat <<'EOF'\n" << status.dump() << "\nEOF\n";
  }
  ASSERT_EQ(::chmod((bin / "tailscale").c_str(), 0755), 0);
  auto running = Call("GET", "/api/v1/system/tailscale-local");
  ASSERT_EQ(running.status, 200) << running.body;
  auto j = Body(running);
  EXPECT_EQ(j["available"], true) << running.body;
  EXPECT_EQ(j["running"], true) << running.body;
  EXPECT_EQ(j["binary_path"], (bin / "tailscale").string());
}

// The routes behind a real listener on loopback.
TEST_F(SourceRoutes, ServedOverHTTP) {
  auto server = httpserver::Server::Listen("127.0.0.1:0", handler_->AsHandler());
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto transport = httpclient::NewCurlTransport({});
  ASSERT_TRUE(transport.has_value());
  httpclient::Client client(*transport, std::chrono::seconds(20));
  std::string base = "http://" + (*server)->Address();
  auto created = client.Post(Bg(), base + "/api/v1/sources", "application/json", WanBody(wan_.URL() + "/ip"));
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  EXPECT_EQ(created->status, 201) << created->body;
  auto list = client.Get(Bg(), base + "/api/v1/sources");
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->status, 200);
  EXPECT_EQ(nlohmann::json::parse(list->body)["sources"][0]["type"], "wan-ip");
  auto nodes = client.Get(Bg(), base + "/api/v1/nodes?limit=5");
  ASSERT_TRUE(nodes.has_value());
  EXPECT_EQ(nlohmann::json::parse(nodes->body)["limit"], 5);
  (*server)->Close();
}

}  // namespace
}  // namespace api::routes_test
