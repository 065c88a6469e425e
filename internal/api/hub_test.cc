/*
 * Checks the hub helpers and the hub routes against a fake hub on a loopback port. The plain tests
 * feed tables to the recovery code, endpoint and error text helpers. The fixture tests send
 * requests through `api_`, script the replies of `hub_`, and then look at the answer, the requests
 * the hub saw, the caches, the settings and the database. A scripted reply set with FailNext
 * serves one request, while FailAlways holds until ClearFailures. Order matters within a test,
 * since claims, cached states and recorded requests carry over from one step to the next.
 */
#include "internal/api/hub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/api/freezone.h"
#include "internal/api/heartbeat.h"
#include "internal/api/hub_fixture_test.h"
#include "internal/api/settings_attachment.h"
#include "internal/httpclient/url.h"
#include "internal/settings/settings.h"
#include "internal/testing/fakehub/fakehub.h"

namespace api {
namespace {

using routestest::Bg;
using hubtest::HubInstance;
using hubtest::HubRoutesTest;

// Runs good and bad recovery codes through one table. A row with an `error` must fail with exactly
// that text; a row without one must give the three parsed parts.
TEST(RecoveryCodeTest, Parse) {
  struct Case {
    std::string code;
    std::string subdomain, endpoint, token, error;
  };
  // Exactly at the limit: 4 bytes of prefix plus the limit less 4. The refused row further down is
  // one byte longer.
  const std::string longest = "wpq_" + std::string(kMaxRecoveryCodeBytes - 4, 'x');
  // The rows fix these rules: the subdomain is lowercased, outer blanks and a trailing slash of
  // the endpoint go, and a missing endpoint is allowed while a missing token is not. Three schemes
  // are read, and both schemes and token prefixes are case-sensitive, so `WPQ_1` is refused. A
  // bare token gives neither subdomain nor endpoint.
  const Case cases[] = {
      {"quorel-free://Home.Free.Example?endpoint=https%3A%2F%2Fhub.example%2F#wpq_abc", "home.free.example",
       "https://hub.example", "wpq_abc", ""},
      {"  zorv-free://a.b?endpoint=http%3A%2F%2F127.0.0.1%3A9#tok ", "a.b", "http://127.0.0.1:9", "tok", ""},
      {"tamrik-free://a.b?x=1#tok", "a.b", "", "tok", ""},
      {"quorel-free://a.b?endpoint=https%3A%2F%2Fh#", "", "", "", "恢复码中缺少访问 Token"},
      {"QUOREL-FREE://a.b#tok", "", "", "", "无法识别的恢复码格式（应以 quorel-free:// 或 wpq_ 开头）"},
      {"wpq_123", "", "", "wpq_123", ""},
      {"fqz_1", "", "", "fqz_1", ""},
      {"yxq_1", "", "", "yxq_1", ""},
      {"WPQ_1", "", "", "", "无法识别的恢复码格式（应以 quorel-free:// 或 wpq_ 开头）"},
      {"   ", "", "", "", "请输入免费域名恢复码或 Token"},
      {"quorel-free://a b#t", "", "", "", "恢复码格式无效"},
      {longest, "", "", longest, ""},
      {"wpq_" + std::string(kMaxRecoveryCodeBytes - 3, 'x'), "", "", "", "恢复码过长（最多 8192 字节）"},
      {"quorel-free://a.b#" + std::string(1 << 20, 't'), "", "", "", "恢复码过长（最多 8192 字节）"},
  };
  for (const auto& c : cases) {
    auto got = ParseFreeRecoveryCode(c.code);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.code;
      EXPECT_EQ(got.error().Message(), c.error) << c.code;
      // A failed parse has no value to compare, so the field checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(got) << c.code << ": " << got.error().Message();
    EXPECT_EQ(got->subdomain, c.subdomain) << c.code;
    EXPECT_EQ(got->endpoint, c.endpoint) << c.code;
    EXPECT_EQ(got->token, c.token) << c.code;
  }
}

// Composing and parsing must be each other's inverse, even for an endpoint with characters that
// need escaping.
TEST(RecoveryCodeTest, ComposeAndUpgrade) {
  std::string code = ComposeFreeRecoveryCode("home.free.example", "https://hub.example/a b", "wpq_x");
  // The endpoint is escaped as a query value: the colon becomes %3A, a slash %2F and the blank a
  // plus sign.
  EXPECT_EQ(code, "quorel-free://home.free.example?endpoint=https%3A%2F%2Fhub.example%2Fa+b#wpq_x");
  auto back = ParseFreeRecoveryCode(code);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->endpoint, "https://hub.example/a b");

  // Only the scheme and the outer blanks change; query and token stay as they were. Text without a
  // known scheme comes back untouched.
  EXPECT_EQ(UpgradeRecoveryCodeScheme(" zorv-free://a.b#t"), "quorel-free://a.b#t");
  EXPECT_EQ(UpgradeRecoveryCodeScheme("tamrik-free://a.b?endpoint=x#t"), "quorel-free://a.b?endpoint=x#t");
  EXPECT_EQ(UpgradeRecoveryCodeScheme("quorel-free://a.b#t"), "quorel-free://a.b#t");
  EXPECT_EQ(UpgradeRecoveryCodeScheme("something-else"), "something-else");
}

// Covers which source names the hub, and which update feed address follows from it.
TEST(HubEndpointTest, EffectiveAndFeed) {
  env::MapEnv none;
  // The first variable is blank and must count as unset, so the second one wins over the third.
  // Its two trailing slashes must both go.
  env::MapEnv all({{"QUOREL_HUB_URL", " "}, {"ZORV_HUB_URL", "https://zorv.example//"},
                   {"TAMRIK_HUB_URL", "https://tamrik.example"}});
  EXPECT_EQ(ResolveEffectiveHubEndpoint(" https://stored.example/ ", &none), "https://stored.example");
  // The environment beats the stored setting.
  EXPECT_EQ(ResolveEffectiveHubEndpoint("https://stored.example", &all), "https://zorv.example");
  // A null lookup is allowed and means that there is no environment to consult.
  EXPECT_EQ(ResolveEffectiveHubEndpoint("https://stored.example", nullptr), "https://stored.example");
  EXPECT_EQ(ResolveEffectiveHubEndpoint("", &none), "");

  EXPECT_EQ(ResolveHubUpdateFeedURL("HTTPS://hub.example/", &none),
            "HTTPS://hub.example/v1/updates/manifest.json");
  // A plain http hub gives no feed address at all, even on loopback, where the endpoint check
  // would accept it.
  EXPECT_EQ(ResolveHubUpdateFeedURL("http://127.0.0.1:1", &none), "");
  // With no hub configured, the feed falls back to a built-in address.
  EXPECT_EQ(ResolveHubUpdateFeedURL("", &none), "https://hub.quorel.app/v1/updates/manifest.json");
}

// The rule for addresses named by a client: https to any host, or http to loopback only, with no
// user info, query or fragment. A base path is fine and the scheme's case does not matter.
TEST(HubEndpointTest, SuppliedEndpoints) {
  const std::pair<std::string, bool> cases[] = {
      {"https://hub.example", true},       {"HTTPS://hub.example/base", true},
      {"http://127.0.0.1:8080", true},     {"http://localhost:1", true},
      {"http://[::1]:1", true},            {"http://hub.example", false},
      {"https://user:pw@hub.example", false}, {"https://hub.example?x=1", false},
      {"https://hub.example#f", false},    {"ftp://hub.example", false},
      {"https://", false},                 {"hub.example", false},
  };
  for (const auto& [endpoint, ok] : cases) {
    EXPECT_EQ(static_cast<bool>(CheckSuppliedHubEndpoint(endpoint)), ok) << endpoint;
  }
}

// The hub's own text is trimmed and used when there is some. An empty message or a reply that is
// not JSON gives a default text with the status in it.
TEST(HubErrorMessageTest, Extract) {
  EXPECT_EQ(ExtractHubErrorMessage(R"({"error":{"message":" 前缀已占用 "}})", 409), "前缀已占用");
  EXPECT_EQ(ExtractHubErrorMessage(R"({"error":{"message":""}})", 500), "云端服务返回 HTTP 500");
  EXPECT_EQ(ExtractHubErrorMessage("not json", 502), "云端服务返回 HTTP 502");
}

// Covers the catalogue route with a good reply first, then with replies that must all come out as
// 502.
TEST_F(HubRoutesTest, CatalogAnswersTheHubsObjectAndCachesItsPolicy) {
  // The policy has a capital and a trailing blank on purpose: the cached value must read "public".
  hub_.SetCatalog(R"({"base_domains":["free.example.test"],"target_ip_policy":"Public "})");
  auto w = api_.Do("GET", "/api/v1/hub/catalog");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = api_.JSON(w);
  // The hub's object has no such member; the route adds it.
  EXPECT_EQ(j["endpoint"], hub_.URL());
  EXPECT_EQ(j["base_domains"][0], "free.example.test");
  EXPECT_EQ(LoadCachedHubTargetIPPolicy(api_.H().server(), Bg()), "public");

  struct Case {
    fakehttp::Reply reply;
    int status;
    std::string message;
  };
  // A hub error with a message, valid JSON that is no object, and an error without JSON. The 404
  // shows that a 4xx from the catalogue is not passed through, unlike in a claim.
  const Case cases[] = {
      {fakehttp::Reply::JSON(500, R"({"error":{"message":"维护中"}})"), 502, "维护中"},
      {fakehttp::Reply::JSON(200, "[1]"), 502, "云端服务返回格式无效"},
      {fakehttp::Reply::Text(404, "nope"), 502, "云端服务返回 HTTP 404"},
  };
  for (const auto& c : cases) {
    // Serves one request only, so each row needs its own call.
    hub_.FailNext("GET", "/v1/catalog", c.reply);
    auto bad = api_.Do("GET", "/api/v1/hub/catalog");
    EXPECT_EQ(bad.status, c.status) << bad.body;
    EXPECT_EQ(api_.JSON(bad)["error"]["code"], "HUB_ERROR");
    EXPECT_EQ(api_.JSON(bad)["error"]["message"], c.message);
  }
}

// Tries each bad address on the three routes that let a client name a hub.
TEST_F(HubRoutesTest, RefusedEndpointsNeverReachTheNetwork) {
  // One address for each reason to refuse: http off loopback, user info, a query and a foreign
  // scheme. The second is on loopback, so only its user info can be the cause.
  const std::string bad[] = {"http://hub.example.test", "https://user:pw@127.0.0.1:1",
                             "https://h.example?x=1", "ftp://h.example"};
  for (const auto& endpoint : bad) {
    // The address must be escaped, or its own question mark and colon would blur with the
    // request's query.
    auto w = api_.Do("GET", "/api/v1/hub/catalog?endpoint=" + httpclient::QueryEscape(endpoint));
    EXPECT_EQ(w.status, 400) << endpoint;
    EXPECT_EQ(api_.JSON(w)["error"]["code"], "INVALID_ENDPOINT");
    EXPECT_EQ(api_.JSON(w)["error"]["message"], "云端服务网关地址格式无效");
    w = api_.Do("POST", "/api/v1/hub/claim", nlohmann::json{{"endpoint", endpoint}}.dump());
    EXPECT_EQ(w.status, 400) << endpoint;
    EXPECT_EQ(api_.JSON(w)["error"]["code"], "INVALID_ENDPOINT");
    // Import takes its address from inside the code here, since the body names none. The same
    // check must catch it.
    std::string code = ComposeFreeRecoveryCode("a.free.example.test", endpoint, "wpq_x");
    w = api_.Do("POST", "/api/v1/hub/import", nlohmann::json{{"recovery_code", code}}.dump());
    EXPECT_EQ(w.status, 400) << endpoint;
    EXPECT_EQ(api_.JSON(w)["error"]["code"], "INVALID_ENDPOINT");
  }
  // A loopback http hub given explicitly is fine.
  auto ok = api_.Do("GET", "/api/v1/hub/catalog?endpoint=" + httpclient::QueryEscape(hub_.URL() + "/"));
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The single request is the good call just above, so none of the twelve refused ones reached the
  // hub.
  EXPECT_EQ(hub_.RequestCount(), 1u);
}

// Follows one subdomain through its life: claimed on one instance, checked there, then restored on
// a second instance from nothing but the recovery code.
TEST_F(HubRoutesTest, ClaimMakesAFreeProviderAndImportRestoresItElsewhere) {
  // A quota of 0 stands for a hub that gives none, which makes the later check of the cached 20
  // meaningful.
  hub_.SetClaimDefaults(0, "private_tailscale");
  // The trailing slash and the blanks around the base domain are there to be trimmed; the checks
  // below expect clean values.
  auto w = api_.Do("POST", "/api/v1/hub/claim",
                   R"({"endpoint":")" + hub_.URL() + R"(/","base_domain":" free.example.test ","prefix":"home"})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto j = api_.JSON(w);
  EXPECT_EQ(j["fqdn"], "home.free.example.test");
  // The answer repeats the hub's 0, while the cache holds 20.
  EXPECT_EQ(j["max_records"], 0);
  EXPECT_EQ(j["provider"]["type"], "tamrik_free");
  EXPECT_EQ(j["provider"]["name"], "Quorel 免费域名 (home.free.example.test)");
  EXPECT_EQ(j["provider"]["enabled"], true);
  EXPECT_EQ(j["provider"]["created_zone"]["name"], "home.free.example.test");
  // Read from the fake hub, because the claim's answer shows the token only inside the recovery
  // code.
  std::string token = hub_.LeaseByFQDN("home.free.example.test")->token;
  std::string code = j["recovery_code"];
  EXPECT_EQ(code, "quorel-free://home.free.example.test?endpoint=" +
                      httpclient::QueryEscape(hub_.URL()) + "#" + token);
  EXPECT_EQ(code.find(hub_.URL()), std::string::npos);  // colon and slashes encoded

  auto claims = hub_.RequestsFor("POST", "/v1/leases");
  ASSERT_EQ(claims.size(), 1u);
  auto sent = nlohmann::json::parse(claims[0].body);
  EXPECT_EQ(sent["base_domain"], "free.example.test");
  EXPECT_EQ(sent["prefix"], "home");
  // The install id travels twice, in the body and in the header, and both must agree.
  EXPECT_TRUE(sent["install_id"].get<std::string>().starts_with("wpk_"));
  EXPECT_EQ(claims[0].Header("X-Install-ID"), sent["install_id"]);
  std::string key = claims[0].Header("Idempotency-Key");
  // 12 random bytes give 24 hex digits.
  EXPECT_EQ(key.size(), 24u);
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The setting was blank before, so the claim filled it with the hub it used, without the
  // trailing slash.
  EXPECT_EQ(api_.settings_->Get().hub_endpoint, hub_.URL());
  EXPECT_EQ(api_.forced_heartbeats_, 1);

  // The quota cache is keyed by the zone the claim created, not by the provider.
  std::string zone_id = j["provider"]["created_zone"]["id"];
  auto quotas = LoadCachedZoneQuotas(api_.H().server(), Bg());
  ASSERT_TRUE(quotas.contains(zone_id));
  EXPECT_EQ(quotas[zone_id].max_records, 20);  // 0 from the hub is cached as 20
  EXPECT_EQ(quotas[zone_id].status, "active");
  EXPECT_EQ(quotas[zone_id].target_ip_policy, "private_tailscale");

  // The credential the adapter reads: hub endpoint and lease token.
  auto leases = api_.Do("GET", "/api/v1/hub/leases");
  ASSERT_EQ(leases.status, 200) << leases.body;
  auto rows = api_.JSON(leases)["leases"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["endpoint"], hub_.URL());
  EXPECT_EQ(rows[0]["status"], "active");
  // The lease check just made must have shown the stored token as its bearer.
  auto current = hub_.RequestsFor("GET", "/v1/leases/current");
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(current.back().Header("Authorization"), "Bearer " + token);

  // A second, empty instance with no hub configured imports by the code.
  HubInstance other;
  other.Start("");
  auto imported = other.Do("POST", "/api/v1/hub/import", nlohmann::json{{"recovery_code", code}}.dump());
  ASSERT_EQ(imported.status, 201) << imported.body;
  auto ij = other.JSON(imported);
  EXPECT_EQ(ij["fqdn"], "home.free.example.test");
  EXPECT_EQ(ij["provider"]["created_zone"]["name"], "home.free.example.test");
  // Import does not hand the code back, unlike a claim.
  EXPECT_FALSE(ij.contains("recovery_code"));
  // The empty setting is filled here too, as both routes share StoreLease.
  EXPECT_EQ(other.settings_->Get().hub_endpoint, hub_.URL());
  EXPECT_EQ(other.forced_heartbeats_, 1);
  // gtest tears down only the fixture it runs, so this local instance has to be ended by hand.
  other.TearDown();
}

// The first half scripts replies that must not leave a provider behind; the second looks at the
// hub's own recovery code and at the idempotency keys.
TEST_F(HubRoutesTest, ClaimFailuresAndRecoveryCodeFromTheHub) {
  struct Case {
    fakehttp::Reply reply;
    int status;
    std::string message;
  };
  // A 409 passes through, while a 500 becomes 502. The last two rows have a success status but
  // lack a token or are not JSON, and so count as an incomplete lease.
  const Case cases[] = {
      {fakehttp::Reply::JSON(409, R"({"error":{"message":"该前缀已被占用"}})"), 409, "该前缀已被占用"},
      {fakehttp::Reply::JSON(500, "{}"), 502, "云端服务返回 HTTP 500"},
      {fakehttp::Reply::JSON(201, R"({"fqdn":"a.b"})"), 502, "云端服务返回的域名凭证不完整"},
      {fakehttp::Reply::JSON(200, "not json"), 502, "云端服务返回的域名凭证不完整"},
  };
  for (const auto& c : cases) {
    hub_.FailNext("POST", "/v1/leases", c.reply);
    // Sent without a body, which also shows that a claim does not need one.
    auto w = api_.Do("POST", "/api/v1/hub/claim");
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(api_.JSON(w)["error"]["code"], "HUB_CLAIM_FAILED");
    EXPECT_EQ(api_.JSON(w)["error"]["message"], c.message);
  }
  // None of the failed claims may have stored anything.
  EXPECT_EQ(api_.Count("SELECT COUNT(*) FROM dns_providers"), 0);

  // Two claims carry two keys; the hub's legacy-scheme code is upgraded.
  api_.settings_->Update(Bg(), settings::UpdateInput{.hub_endpoint = "https://other.example"});
  // Makes the hub send a code of its own, with an older scheme and outer blanks, so that the
  // upgrade path runs instead of composing.
  fakehub::ClaimOptions options;
  options.omit_recovery_code = false;
  options.recovery_code = " zorv-free://x.y?endpoint=z#t ";
  hub_.SetClaimOptions(options);
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"one"})");
  ASSERT_EQ(w.status, 201) << w.body;
  // The code's name differs from the claimed one, which proves that the hub's text was used and
  // not one composed here.
  EXPECT_EQ(api_.JSON(w)["recovery_code"], "quorel-free://x.y?endpoint=z#t");
  // The environment's hub was used; the stored setting stays.
  EXPECT_EQ(api_.settings_->Get().hub_endpoint, "https://other.example");
  w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"two"})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto claims = hub_.RequestsFor("POST", "/v1/leases");
  // Must stop the test when it fails, since the lines below count back from the end of the list.
  ASSERT_GE(claims.size(), 2u);
  EXPECT_NE(claims[claims.size() - 1].Header("Idempotency-Key"),
            claims[claims.size() - 2].Header("Idempotency-Key"));
  // Both claims were stored although the hub sent the same code twice: the provider is built from
  // the lease's name, not from the code.
  EXPECT_EQ(api_.Count("SELECT COUNT(*) FROM dns_providers WHERE type = 'tamrik_free'"), 2);
}

// Covers the refusals that the hub's answer causes, one that happens before the hub is asked, and
// one for want of a hub.
TEST_F(HubRoutesTest, ImportRefusals) {
  // A lease without a name, imported by a bare token, leaves neither side able to name the
  // subdomain.
  std::string token = hub_.AddLease({.fqdn = "", .status = "active"});
  std::string suspended = hub_.AddLease({.fqdn = "s.free.example.test", .status = "suspended"});
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  };
  // In order: no name to be found, a token the hub does not know, a lease that is not active, and
  // text that is no code at all.
  const Case cases[] = {
      {nlohmann::json{{"recovery_code", token}}.dump(), 400, "INVALID_RECOVERY_CODE", "无法识别对应的免费子域名"},
      {nlohmann::json{{"recovery_code", "wpq_unknown"}}.dump(), 400, "INVALID_RECOVERY_CODE", "无效的访问 Token"},
      {nlohmann::json{{"recovery_code", suspended}}.dump(), 403, "LEASE_SUSPENDED",
       "免费子域名 s.free.example.test 当前已被服务端停用（状态：suspended）"},
      {nlohmann::json{{"recovery_code", "bogus"}}.dump(), 400, "VALIDATION_ERROR", "validation error"},
  };
  for (const auto& c : cases) {
    auto w = api_.Do("POST", "/api/v1/hub/import", c.body);
    EXPECT_EQ(w.status, c.status) << w.body;
    auto [code, cause] = api_.ErrorOf(w);
    EXPECT_EQ(code, c.code) << w.body;
    // A validation error has a generic message and carries the useful text as its cause, so this
    // row is compared by cause.
    if (c.code == "VALIDATION_ERROR") {
      EXPECT_EQ(cause, "无法识别的恢复码格式（应以 quorel-free:// 或 wpq_ 开头）");
    } else {
      EXPECT_EQ(api_.JSON(w)["error"]["message"], c.message);
    }
    // The token is never part of the answer.
    EXPECT_EQ(w.body.find(token), std::string::npos);
  }
  // Without any hub the import has nowhere to ask.
  api_.lookup_->Unset("QUOREL_HUB_URL");
  // A bare token brings no address and no free provider is stored here, so with the environment
  // gone no source is left.
  auto w = api_.Do("POST", "/api/v1/hub/import", nlohmann::json{{"recovery_code", "wpq_1"}}.dump());
  EXPECT_EQ(w.status, 400);
  EXPECT_EQ(api_.JSON(w)["error"]["code"], "HUB_NOT_CONFIGURED");
}

// An oversized code is refused before the hub is asked: its token would
// become a request header of that size.
TEST_F(HubRoutesTest, AnOversizedRecoveryCodeNeverReachesTheHub) {
  // The first is 4 bytes over the limit as a bare token. The second is a well-formed code whose
  // token alone is 512 KiB, so the limit must hold for both forms.
  const std::string codes[] = {
      "wpq_" + std::string(kMaxRecoveryCodeBytes, 'x'),
      ComposeFreeRecoveryCode("a.free.example.test", hub_.URL(), "wpq_" + std::string(512 * 1024, 'x')),
  };
  for (const std::string& code : codes) {
    auto w = api_.Do("POST", "/api/v1/hub/import", nlohmann::json{{"recovery_code", code}}.dump());
    // The cut keeps a failure message readable if the long code were ever echoed.
    EXPECT_EQ(w.status, 400) << w.body.substr(0, 200);
    auto [error_code, cause] = api_.ErrorOf(w);
    EXPECT_EQ(error_code, "VALIDATION_ERROR");
    EXPECT_EQ(cause, "恢复码过长（最多 8192 字节）");
  }
  // The count is what matters here: a refusal by the hub would also answer 400.
  EXPECT_EQ(hub_.RequestCount(), 0u);
  EXPECT_EQ(api_.Count("SELECT COUNT(*) FROM dns_providers"), 0);
}

// Covers how the hub's replies turn into row states, first with the same refusal for all zones and
// then with one zone failing alone.
TEST_F(HubRoutesTest, LeaseRowsMapTheHubsAnswers) {
  // Three free zones made by claims, then their leases changed at the hub.
  for (const char* prefix : {"a", "b", "c", "d"}) {
    // Each prefix gives a zone of its own, named like `a.free.example.test`.
    auto w = api_.Do("POST", "/api/v1/hub/claim", nlohmann::json{{"prefix", prefix}}.dump());
    ASSERT_EQ(w.status, 201) << w.body;
  }
  auto token = [&](const char* fqdn) { return hub_.LeaseByFQDN(fqdn)->token; };
  // 25 is above the quota of 20, so that zone a later shows an exceeded quota.
  hub_.SetLeaseRecordCount(token("a.free.example.test"), 25);
  hub_.SetLeaseStatus(token("b.free.example.test"), "root_disabled");
  // While this is in force the hub's own lease states do not matter: a 403 makes each row
  // suspended.
  hub_.FailAlways("GET", "/v1/leases/current", fakehttp::Reply::JSON(403, R"({"error":{"message":"停用"}})"));
  auto w = api_.Do("GET", "/api/v1/hub/leases");
  ASSERT_EQ(w.status, 200);
  auto suspended = api_.JSON(w)["leases"];
  for (const auto& row : suspended) EXPECT_EQ(row["status"], "suspended") << row;
  hub_.ClearFailures();

  // Hits the first zone asked, which is a; the other three get the hub's real answers.
  hub_.FailNext("GET", "/v1/leases/current", fakehttp::Reply::JSON(401, "{}"));
  w = api_.Do("GET", "/api/v1/hub/leases");
  auto rows = api_.JSON(w)["leases"];
  ASSERT_EQ(rows.size(), 4u);
  // Only the first request failed: a is invalid, the others read.
  EXPECT_EQ(rows[0]["fqdn"], "a.free.example.test");
  EXPECT_EQ(rows[0]["status"], "invalid_token");
  EXPECT_EQ(rows[0]["error"], "云端服务返回 HTTP 401");
  // A state the hub names itself is passed on as it is, with a local text that explains it.
  EXPECT_EQ(rows[1]["status"], "root_disabled");
  EXPECT_EQ(rows[1]["error"], "该免费子域名当前不可用（状态：root_disabled）");
  EXPECT_EQ(rows[2]["status"], "active");
  EXPECT_EQ(rows[2]["prefix"], "c");
  EXPECT_EQ(rows[2]["base_domain"], "free.example.test");
  // An active row has no `error` member at all, so a client can test for its presence.
  EXPECT_FALSE(rows[2].contains("error"));

  // Asks for zone a alone. Its scripted failure is used up, so the record count set earlier now
  // shows.
  w = api_.Do("GET", "/api/v1/hub/leases?zone_id=" + rows[0]["zone_id"].get<std::string>());
  rows = api_.JSON(w)["leases"];
  ASSERT_EQ(rows.size(), 1u);
  // Nothing is published here, so the 25 comes from the hub. 20 less 25 would be negative, but the
  // remaining count stops at 0.
  EXPECT_EQ(rows[0]["remote_record_count"], 25);
  EXPECT_EQ(rows[0]["record_count"], 25);
  EXPECT_EQ(rows[0]["remaining_records"], 0);
  EXPECT_EQ(rows[0]["quota_exceeded"], true);
  // 20 characters is the length of a UTC time in whole seconds, as in YYYY-MM-DDThh:mm:ssZ.
  EXPECT_EQ(rows[0]["checked_at"].get<std::string>().size(), 20u);

  EXPECT_TRUE(api_.JSON(api_.Do("GET", "/api/v1/hub/leases?zone_id=none"))["leases"].empty());
  // With the server gone the connection itself fails, which must read as unreachable and not as a
  // bad token.
  hub_.Stop();
  // The zone id is read from the old rows before the assignment replaces them.
  rows = api_.JSON(api_.Do("GET", "/api/v1/hub/leases?zone_id=" + rows[0]["zone_id"].get<std::string>()))["leases"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "unreachable");
  EXPECT_EQ(rows[0]["error"], "无法连接免费域名网关 (" + hub_.URL() + ")");
}

// Counts the DNS records this side wants in one zone, from node publications and DDNS records
// together, with the option to leave out one owner.
TEST_F(HubRoutesTest, LocalCountOfBothKindsInOneZone) {
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"c"})");
  ASSERT_EQ(w.status, 201);
  std::string zone_id = api_.JSON(w)["provider"]["created_zone"]["id"];
  // A second provider with its own zone, so that the count can be shown to keep zones apart.
  api_.AddProviderRow("px", "cloudflare");
  api_.AddZoneRow("zx", "px", "other.example");
  // Three kinds of node: with both address families, with IPv6 only, and with no address at all.
  api_.AddNode("n46", "both", "100.64.0.5", "fd7a:115c:a1e0::5");
  api_.AddNode("n6", "six", "", "fd7a:115c:a1e0::6");
  api_.AddNode("n0", "none", "", "");
  // An auto publication counts one record per address family of its node, but at least one, so the
  // node without an address still counts 1. A fixed type counts 1 and a disabled publication 0.
  // The sum for the claimed zone is 2 + 1 + 1 + 1 = 5.
  api_.AddPublication("both", "n46", zone_id, "auto");          // 2
  api_.AddPublication("six", "n6", zone_id, "auto");            // 1
  api_.AddPublication("none", "n0", zone_id, "auto");           // 1
  api_.AddPublication("aaaa", "n46", zone_id, "AAAA");          // 1
  api_.AddPublication("off", "n46", zone_id, "auto", false);    // 0
  api_.AddPublication("elsewhere", "n46", "zx", "auto");        // another zone
  // The DDNS rows below refer to the source `wan`.
  api_.AddWanSourceWithSnapshot();
  struct Row {
    const char* id;
    const char* zone;
    bool enabled;
    bool retired;
  };
  // An empty zone stands for the claimed one. Only d1 and d2 count there: d3 is disabled, d4 is
  // retired and d5 lies in the other zone.
  for (const Row& r : {Row{"d1", "", true, false}, Row{"d2", "", true, false}, Row{"d3", "", false, false},
                       Row{"d4", "", true, true}, Row{"d5", "zx", true, false}}) {
    api_.Exec("INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, enabled, retired_at, "
              "created_at, updated_at) VALUES (?, 'wan', ?, ?, 'A', ?, ?, 't', 't')",
              {r.id, std::string(r.zone).empty() ? zone_id : std::string(r.zone), r.id, r.enabled,
               r.retired ? database::Arg("t") : database::Arg(nullptr)});
  }
  const auto& server = api_.H().server();
  struct Case {
    std::optional<OwnerKey> exclude;
    int64_t want;
  };
  // 5 from publications and 2 from DDNS records make 7. Leaving out `both` takes away its 2
  // records, leaving out d1 takes away 1. An owner is matched by kind and id together, so a DDNS
  // record called `both` or an unknown id changes nothing.
  const Case cases[] = {
      {std::nullopt, 7},
      {OwnerKey{"node_publication", "both"}, 5},
      {OwnerKey{"ddns_record", "d1"}, 6},
      {OwnerKey{"ddns_record", "both"}, 7},  // an owner of the other kind
      {OwnerKey{"node_publication", "missing"}, 7},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CountLocalDesiredRecords(server, Bg(), zone_id, c.exclude), c.want)
        << (c.exclude ? c.exclude->kind + " " + c.exclude->id : "none");
  }
  // The other zone has the auto publication with 2 records and d5 with 1.
  EXPECT_EQ(CountLocalDesiredRecords(server, Bg(), "zx", std::nullopt), 3);
  // A blank zone id matches nothing.
  EXPECT_EQ(CountLocalDesiredRecords(server, Bg(), " ", std::nullopt), 0);
}

// Compares the local count with the hub's in a lease row, then checks the estimate for a
// publication not yet made.
TEST_F(HubRoutesTest, LocalCountsAndEstimates) {
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"n"})");
  ASSERT_EQ(w.status, 201);
  std::string zone_id = api_.JSON(w)["provider"]["created_zone"]["id"];
  std::string token = hub_.LeaseByFQDN("n.free.example.test")->token;
  hub_.SetLeaseRecordCount(token, 3);
  api_.AddNode("n4", "four", "100.64.0.4", "");
  api_.AddNode("n6", "six", "", "fd7a:115c:a1e0::6");
  api_.AddNode("n46", "both", "100.64.0.5", "fd7a:115c:a1e0::5");
  api_.AddNode("n0", "none", "", "");
  // p1 counts 2 and p2 counts 1; p3 is disabled and counts 0. Without p1 only the 1 of p2 remains.
  api_.AddPublication("p1", "n46", zone_id, "auto");
  api_.AddPublication("p2", "n4", zone_id, "A");
  api_.AddPublication("p3", "n46", zone_id, "auto", /*enabled=*/false);
  const auto& server = api_.H().server();
  EXPECT_EQ(CountLocalDesiredRecords(server, Bg(), zone_id, std::nullopt), 3);
  EXPECT_EQ(CountLocalDesiredRecords(server, Bg(), zone_id, OwnerKey{"node_publication", "p1"}), 1);

  auto rows = api_.JSON(api_.Do("GET", "/api/v1/hub/leases"))["leases"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["local_record_count"], 3);
  EXPECT_EQ(rows[0]["remote_record_count"], 3);
  // 20 less 3. The local and the remote 3 describe the same records and are not added up.
  EXPECT_EQ(rows[0]["remaining_records"], 17);

  struct Case {
    std::string node, type;
    int64_t want;
  };
  // Auto gives one per address family, with a minimum of 1 even for a node without addresses or an
  // unknown one. A fixed type gives 1, also with blanks and in lower case, and so does an empty
  // type.
  const Case cases[] = {{"n6", "auto", 1}, {"n46", "auto", 2}, {"n0", "auto", 1},
                        {"n46", " a ", 1}, {"n46", "", 1},     {"missing", "auto", 1}};
  for (const auto& c : cases) {
    EXPECT_EQ(EstimateNodeRecordsNeeded(server, Bg(), c.node, c.type), c.want) << c.node << c.type;
  }
}

// Separates a verdict from the hub, which is worth keeping, from a failed check, which must not
// overwrite the last verdict.
TEST_F(HubRoutesTest, LeaseFailuresAreCachedOnlyWhenTheHubAnswered) {
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"q"})");
  ASSERT_EQ(w.status, 201) << w.body;
  std::string zone_id = api_.JSON(w)["provider"]["created_zone"]["id"];
  const auto& server = api_.H().server();
  struct Case {
    fakehttp::Reply reply;
    std::string status;
    std::string cached_status;  // what the cache holds afterwards
  };
  // The rows build on each other. The 404 caches invalid_token, and the odd 200 and the 503 leave
  // it in place. The 403 replaces it with suspended, which then survives the 502. Reordering the
  // rows changes what `cached_status` has to be.
  const Case cases[] = {
      {fakehttp::Reply::JSON(404, R"({"error":{"message":"租约不存在"}})"), "invalid_token", "invalid_token"},
      {fakehttp::Reply::JSON(200, "[]"), "unreachable", "invalid_token"},
      {fakehttp::Reply::JSON(503, "{}"), "unreachable", "invalid_token"},
      {fakehttp::Reply::JSON(403, "{}"), "suspended", "suspended"},
      {fakehttp::Reply::Text(502, "bad gateway"), "unreachable", "suspended"},
  };
  for (const auto& c : cases) {
    hub_.FailNext("GET", "/v1/leases/current", c.reply);
    auto rows = api_.JSON(api_.Do("GET", "/api/v1/hub/leases"))["leases"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status) << c.reply.body;
    // An absent cache entry would come out as an empty status here and fail the comparison.
    EXPECT_EQ(LoadCachedZoneQuotas(server, Bg())[zone_id].status, c.cached_status) << c.reply.body;
  }
}

// A lease check stores only what the hub told it: a quota another path
// stored while the check waited for the hub stays when the hub's answer
// carries none.
TEST_F(HubRoutesTest, ALeaseCheckKeepsAQuotaStoredWhileItWaited) {
  // A quota unlike the default 20, so that the values checked below cannot come from the fallback.
  hub_.SetClaimDefaults(5, "all");
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"q"})");
  ASSERT_EQ(w.status, 201) << w.body;
  std::string zone_id = api_.JSON(w)["provider"]["created_zone"]["id"];
  const auto& server = api_.H().server();
  ASSERT_EQ(LoadCachedZoneQuotas(server, Bg())[zone_id].max_records, 5);
  struct Case {
    const char* name;
    fakehttp::Reply reply;
    std::string status;
  };
  // None of these replies names a quota: two are refusals, and the third is a success without
  // `max_records`.
  const Case cases[] = {
      {"suspended", fakehttp::Reply::JSON(403, R"({"error":{"message":"停用"}})"), "suspended"},
      {"token refused", fakehttp::Reply::JSON(401, "{}"), "invalid_token"},
      {"answer without a quota", fakehttp::Reply::JSON(200, R"({"status":"active"})"), "active"},
  };
  int64_t quota = 50;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case stores a new number, 51, 52 and 53, so a value left from the case before cannot
    // pass for the right one.
    ++quota;
    hub_.FailNext("GET", "/v1/leases/current", c.reply);
    // While the check waits for the hub, the record guard stores what the
    // hub told it a moment before.
    hub_.BeforeNext("GET", "/v1/leases/current",
                    [&] { SaveCachedZoneQuota(server, Bg(), zone_id, quota, "active", std::nullopt); });
    auto rows = api_.JSON(api_.Do("GET", "/api/v1/hub/leases"))["leases"];
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status);
    // The two halves of the entry have different sources: the quota is the one stored during the
    // wait, the status is what the check learned.
    const CachedZoneQuota cached = LoadCachedZoneQuotas(server, Bg())[zone_id];
    EXPECT_EQ(cached.max_records, quota);
    EXPECT_EQ(cached.status, c.status);
  }
}

// A hub that accepts the request but does not finish its answer must cost one row, not hang the
// route.
TEST_F(HubRoutesTest, AStalledHubEndsTheZoneAfterItsLimit) {
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"slow"})");
  ASSERT_EQ(w.status, 201) << w.body;
  // Holds for each lease check from here on, so a repeated attempt would stall too.
  hub_.FailAlways("GET", "/v1/leases/current", fakehttp::Reply::Stalled());
  // The request itself has no deadline: only the per-zone limit ends it.
  auto rows = api_.JSON(api_.Do("GET", "/api/v1/hub/leases"))["leases"];
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "unreachable");
  // The local count needs no hub, so the row still has it.
  EXPECT_EQ(rows[0]["local_record_count"], 0);
}

// The last source for the hub address is a free provider stored earlier. Both sources before it
// have to be emptied first.
TEST_F(HubRoutesTest, HubFromAStoredFreeProviderWhenNoneIsNamed) {
  auto w = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"fb"})");
  ASSERT_EQ(w.status, 201) << w.body;
  api_.lookup_->Unset("QUOREL_HUB_URL");
  // The claim may have filled the setting itself, so unsetting the variable alone would not be
  // enough.
  ASSERT_TRUE(api_.settings_->Update(Bg(), settings::UpdateInput{.hub_endpoint = ""}));
  const auto& server = api_.H().server();
  EXPECT_EQ(ResolveEffectiveHubEndpointWithFallback(server, Bg(), "", api_.lookup_.get()), hub_.URL());
  // Forgets the requests made by the claim, so that the count below covers the catalogue call
  // alone.
  hub_.ClearRequests();
  auto catalog = api_.Do("GET", "/api/v1/hub/catalog");
  ASSERT_EQ(catalog.status, 200) << catalog.body;
  EXPECT_EQ(api_.JSON(catalog)["endpoint"], hub_.URL());
  EXPECT_EQ(hub_.RequestsFor("GET", "/v1/catalog").size(), 1u);
}

// The hub has granted a name that the store here refuses. The log must then hold the name, since
// the lease exists at the hub, but not the token.
TEST_F(HubRoutesTest, ALeaseThatCannotBeStoredIsLoggedByName) {
  hub_.FailNext("POST", "/v1/leases",
                fakehttp::Reply::JSON(201, R"({"fqdn":"bad name!.free.example.test","token":"wpq_secret123"})"));
  auto w = api_.Do("POST", "/api/v1/hub/claim");
  // The store's refusal comes back as a 400: the hub did its part, and the name itself is unusable
  // here.
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(api_.Count("SELECT COUNT(*) FROM dns_providers"), 0);
  std::string log = api_.log_->Text();
  EXPECT_NE(log.find("store free subdomain lease failed"), std::string::npos) << log;
  EXPECT_NE(log.find("bad name!.free.example.test"), std::string::npos) << log;
  // The token must show up neither in the log nor in the answer.
  EXPECT_EQ(log.find("wpq_secret123"), std::string::npos) << log;
  EXPECT_EQ(w.body.find("wpq_secret123"), std::string::npos) << w.body;
}

// A JSON value nested far deeper than any reader takes.
std::string DeepJSON() { return std::string(100000, '[') + std::string(100000, ']'); }

// The port of a loopback address "http://127.0.0.1:<port>".
std::string PortOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

// Gives each reader of hub replies a document nested 100,000 levels deep. Each must treat it as
// malformed; a parser that recursed that far could exhaust the stack and end the process.
TEST_F(HubRoutesTest, NestedHubRepliesLeaveTheProgramServing) {
  // Made before the replies are scripted, because the lease check below needs a stored zone.
  auto claimed = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"deep"})");
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  const std::string deep = DeepJSON();
  // The nested part sits inside an otherwise fitting object, so a refusal can only come from the
  // depth.
  hub_.FailAlways("GET", "/v1/catalog", fakehttp::Reply::JSON(200, R"({"x":)" + deep + "}"));
  hub_.FailAlways("POST", "/v1/client/heartbeat",
                  fakehttp::Reply::JSON(200, R"({"announcements":[)" + deep + "]}"));
  hub_.FailAlways("GET", "/v1/client/announcements",
                  fakehttp::Reply::JSON(200, R"({"announcements":[)" + deep + "]}"));
  hub_.FailAlways("GET", "/v1/leases/current",
                  fakehttp::Reply::JSON(200, R"({"fqdn":"deep.free.example.test","status":)" + deep + "}"));
  // Name and token are present and well formed, so the claim must fail on the parse, not on a
  // missing member.
  hub_.FailAlways("POST", "/v1/leases",
                  fakehttp::Reply::JSON(201, R"({"fqdn":"b.free.example.test","token":"wpq_b","x":)" + deep + "}"));

  auto catalog = api_.Do("GET", "/api/v1/hub/catalog");
  EXPECT_EQ(catalog.status, 502) << catalog.body;
  EXPECT_EQ(api_.JSON(catalog)["error"]["message"], "云端服务返回格式无效");
  auto announcements = api_.Do("GET", "/api/v1/hub/announcements");
  // Announcements are no reason to fail a page: a bad reply gives an empty list with 200.
  ASSERT_EQ(announcements.status, 200) << announcements.body;
  EXPECT_EQ(api_.JSON(announcements)["announcements"], nlohmann::json::array());
  auto leases = api_.JSON(api_.Do("GET", "/api/v1/hub/leases"))["leases"];
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0]["status"], "unreachable");
  // Reported as a malformed answer, unlike the text for a hub that cannot be connected to.
  EXPECT_EQ(leases[0]["error"], "云端返回数据格式异常");
  auto claim = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"b"})");
  EXPECT_EQ(claim.status, 502) << claim.body;
  EXPECT_EQ(api_.JSON(claim)["error"]["code"], "HUB_CLAIM_FAILED");

  // The background heartbeat reads the same answer; stopping the
  // heartbeats waits until it has.
  hub_.ClearRequests();
  // The second argument asks for a forced heartbeat, so one is sent without waiting for the usual
  // time.
  TriggerHeartbeatAsync(api_.H().server(), true);
  // The heartbeat runs in the background, so the test has to wait for its request before stopping
  // it.
  ASSERT_TRUE(hub_.WaitForRequests("POST", "/v1/client/heartbeat", 1, std::chrono::seconds(20)));
  StopHubHeartbeats(api_.H());
  // The process is still up and answering after all of the readers have met the nested replies.
  EXPECT_EQ(api_.Do("GET", "/health/live").status, 200);
}

// Follows three redirects: one to an address the hub rule forbids, one that is allowed, and a
// loop.
TEST_F(HubRoutesTest, EveryRedirectHopKeepsToTheHubRule) {
  // 0.0.0.0 reaches this machine, but it is no loopback address: a hub
  // must not send the program there over plain http.
  const std::string elsewhere = "http://0.0.0.0:" + PortOf(hub_.URL()) + "/v1/catalog";
  // The target has the same port, so the fake hub would record a second request if the hop were
  // followed.
  hub_.FailNext("GET", "/v1/catalog", fakehttp::Reply::Text(302, "").WithHeader("Location", elsewhere));
  auto w = api_.Do("GET", "/api/v1/hub/catalog");
  // A refused hop counts as a temporary failure. The same address as the configured hub would be a
  // validation error instead.
  EXPECT_EQ(w.status, 503) << w.body;
  EXPECT_EQ(api_.JSON(w)["error"]["code"], "TEMPORARY_ERROR");
  EXPECT_EQ(hub_.RequestsFor("GET", "/v1/catalog").size(), 1u);

  // A hop that keeps to it is followed.
  hub_.ClearRequests();
  // A relative target stays on the same origin. The scripted reply is used up by the first
  // request, so the second gets the real catalogue.
  hub_.FailNext("GET", "/v1/catalog", fakehttp::Reply::Text(301, "").WithHeader("Location", "/v1/catalog"));
  w = api_.Do("GET", "/api/v1/hub/catalog");
  EXPECT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(hub_.RequestsFor("GET", "/v1/catalog").size(), 2u);

  // One redirect more than allowed ends the exchange.
  hub_.ClearRequests();
  hub_.FailAlways("GET", "/v1/catalog", fakehttp::Reply::Text(302, "").WithHeader("Location", "/v1/catalog"));
  w = api_.Do("GET", "/api/v1/hub/catalog");
  EXPECT_EQ(w.status, 503) << w.body;
  // The first request plus the allowed number of hops; the redirect after that is not followed.
  EXPECT_EQ(hub_.RequestsFor("GET", "/v1/catalog").size(), static_cast<size_t>(kMaxHubRedirects + 1));
}

// The bearer token belongs to the hub the code names, so a redirect to another origin is followed
// without it.
TEST_F(HubRoutesTest, AHopToAnotherOriginGoesWithoutTheLeaseToken) {
  fakehub::Lease lease;
  lease.fqdn = "moved.free.example.test";
  std::string token = hub_.AddLease(lease);
  hub_.FailNext("GET", "/v1/leases/current",
                fakehttp::Reply::Text(307, "").WithHeader(
                    "Location", "http://localhost:" + PortOf(hub_.URL()) + "/v1/leases/current"));
  std::string code = ComposeFreeRecoveryCode(lease.fqdn, hub_.URL(), token);
  auto w = api_.Do("POST", "/api/v1/hub/import", nlohmann::json{{"recovery_code", code}}.dump());
  // The second request arrives without a token, so the hub refuses it, and the import reports that
  // as an invalid code.
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(api_.JSON(w)["error"]["code"], "INVALID_RECOVERY_CODE");
  auto sent = hub_.RequestsFor("GET", "/v1/leases/current");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].Header("Authorization"), "Bearer " + token);
  EXPECT_FALSE(sent[1].HasHeader("Authorization"));
}

// The environment's address is not checked when the hub is chosen. The exchange itself has to
// refuse it before connecting.
TEST_F(HubRoutesTest, AHubOverPlainHttpOffThisMachineIsNeverContacted) {
  api_.lookup_->Set("QUOREL_HUB_URL", "http://0.0.0.0:" + PortOf(hub_.URL()));
  auto w = api_.Do("GET", "/api/v1/hub/catalog");
  // The code is VALIDATION_ERROR and not INVALID_ENDPOINT, as the client did not name this
  // address.
  EXPECT_EQ(w.status, 400) << w.body;
  EXPECT_EQ(api_.JSON(w)["error"]["code"], "VALIDATION_ERROR");
  auto announcements = api_.Do("GET", "/api/v1/hub/announcements");
  EXPECT_EQ(announcements.status, 200);
  EXPECT_EQ(api_.JSON(announcements)["announcements"], nlohmann::json::array());
  // The target would have reached the fake hub, so a count of 0 shows that nothing was sent.
  EXPECT_EQ(hub_.RequestCount(), 0u);
}

// A reply over the size limit must give the same answer whether it is one byte or several times
// too long.
TEST_F(HubRoutesTest, RepliesOverTheLimitAreJudgedAlike) {
  const std::string catalog = fakehub::CatalogJSON("all", 20);
  // Fills up with trailing blanks, which JSON allows, so the body stays valid and only its size
  // can cause a refusal.
  auto padded = [](std::string body, size_t size) {
    body.resize(size, ' ');
    return body;
  };
  struct Case {
    std::string name;
    fakehttp::Reply reply;
    int status;
    std::string message;  // empty: the catalogue is answered
  };
  // Exactly at the limit is accepted, one byte more is not. For the oversized error reply the
  // hub's message is lost as well, so the default text with the status takes its place.
  const Case cases[] = {
      {"at the limit", fakehttp::Reply::JSON(200, padded(catalog, kMaxHubReplyBytes)), 200, ""},
      {"one byte over", fakehttp::Reply::JSON(200, padded(catalog, kMaxHubReplyBytes + 1)), 502,
       "云端服务返回格式无效"},
      {"half as much again", fakehttp::Reply::JSON(200, std::string(kMaxHubReplyBytes * 3 / 2, 'x')), 502,
       "云端服务返回格式无效"},
      {"three times the limit", fakehttp::Reply::JSON(200, std::string(kMaxHubReplyBytes * 3, 'x')), 502,
       "云端服务返回格式无效"},
      {"an error three times the limit",
       fakehttp::Reply::JSON(500, padded(R"({"error":{"message":"维护中"}})", kMaxHubReplyBytes * 3)), 502,
       "云端服务返回 HTTP 500"},
  };
  for (const auto& c : cases) {
    hub_.FailNext("GET", "/v1/catalog", c.reply);
    auto w = api_.Do("GET", "/api/v1/hub/catalog");
    // Only the start of the body is printed, as these replies can be very large.
    EXPECT_EQ(w.status, c.status) << c.name << " " << w.body.substr(0, 200);
    if (!c.message.empty()) {
      EXPECT_EQ(api_.JSON(w)["error"]["code"], "HUB_ERROR") << c.name;
      EXPECT_EQ(api_.JSON(w)["error"]["message"], c.message) << c.name;
    }
  }
}

// Importing on the instance that already holds the subdomain must say so in the user's terms.
TEST_F(HubRoutesTest, ImportOfASubdomainAlreadyHereNamesIt) {
  auto claimed = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"twice"})");
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  std::string code = api_.JSON(claimed)["recovery_code"];
  auto w = api_.Do("POST", "/api/v1/hub/import", nlohmann::json{{"recovery_code", code}}.dump());
  // The hub accepts the token, so the refusal comes from the local store.
  EXPECT_EQ(w.status, 409) << w.body;
  auto [error_code, cause] = api_.ErrorOf(w);
  EXPECT_EQ(error_code, "CONFLICT");
  EXPECT_EQ(cause, "免费子域名 twice.free.example.test 已存在，无需重复添加");
  // Neither the answer nor the log may show the store's own words, such as a constraint or table
  // name.
  for (const std::string& text : {w.body, api_.log_->Text()}) {
    EXPECT_EQ(text.find("UNIQUE"), std::string::npos) << text;
    EXPECT_EQ(text.find("dns_providers"), std::string::npos) << text;
  }
  // The provider from the claim is still there, and no second one was added.
  EXPECT_EQ(api_.Count("SELECT COUNT(*) FROM dns_providers"), 1);
}

// The settings answer must show the hub really in use, even when it comes from the stored free
// provider and not from the setting.
TEST_F(HubRoutesTest, SettingsShowTheHubTheClientUses) {
  auto claimed = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"shown"})");
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  // Neither the environment nor the setting names a hub now: the one
  // stored with the free subdomain is the hub in use.
  api_.lookup_->Unset("QUOREL_HUB_URL");
  ASSERT_TRUE(api_.settings_->Update(Bg(), settings::UpdateInput{.hub_endpoint = ""}));
  auto w = api_.Do("GET", "/api/v1/settings");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(api_.JSON(w)["hub_endpoint"], hub_.URL());
  // A change to some other setting answers with the same effective address.
  auto patched = api_.Do("PATCH", "/api/v1/settings", R"({"sync_interval_seconds":600})");
  ASSERT_EQ(patched.status, 200) << patched.body;
  EXPECT_EQ(api_.JSON(patched)["hub_endpoint"], hub_.URL());
}

// A free provider keeps the hub's address as its access ID, so changing that ID must meet the same
// rule as naming a hub.
TEST_F(HubRoutesTest, AFreeProvidersHubAddressKeepsToTheHubRule) {
  auto claimed = api_.Do("POST", "/api/v1/hub/claim", R"({"prefix":"rule"})");
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  std::string id = api_.JSON(claimed)["provider"]["id"];
  // Plain http off loopback, a value that is no address, user info, a query and a foreign scheme.
  for (const std::string bad : {"http://10.0.0.1:8080", "\xF0\x9F\x98\x80", "https://u:p@hub.example.test",
                                "https://hub.example.test?x=1", "ftp://hub.example.test"}) {
    auto w = api_.Do("PATCH", "/api/v1/providers/" + id, nlohmann::json{{"id", bad}}.dump());
    EXPECT_EQ(w.status, 400) << bad << " " << w.body;
    EXPECT_EQ(api_.ErrorOf(w), std::make_pair(std::string("VALIDATION_ERROR"),
                                              std::string("云端服务网关地址格式无效")))
        << bad;
  }
  // Nothing of the refused values was stored: the lease still answers.
  auto leases = api_.JSON(api_.Do("GET", "/api/v1/hub/leases"))["leases"];
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0]["status"], "active");
  EXPECT_EQ(leases[0]["endpoint"], hub_.URL());
  // The same hub with a trailing slash is accepted.
  auto ok = api_.Do("PATCH", "/api/v1/providers/" + id, nlohmann::json{{"id", hub_.URL() + "/"}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;

  // Other types keep any access ID.
  auto other = api_.Do("POST", "/api/v1/providers",
                       R"({"name":"pb","type":"porkbun","id":"k","api_token":"s","enabled":true})");
  ASSERT_EQ(other.status, 201) << other.body;
  std::string other_id = api_.JSON(other)["id"];
  // The address refused above is an ordinary ID for this type, so the rule depends on the
  // provider's type.
  auto w = api_.Do("PATCH", "/api/v1/providers/" + other_id, R"({"id":"http://10.0.0.1:8080"})");
  EXPECT_EQ(w.status, 200) << w.body;
}

// Naming a hub in the query makes the server contact an address of the caller's choice, so a GET
// that does so is held to the cross-site check that plain reads are spared.
TEST_F(HubRoutesTest, ACrossSitePageCannotNameTheHubToContact) {
  // Builds the request by hand, so that each call decides its own headers.
  auto get = [&](const std::string& query, httpserver::Headers headers) {
    Request r;
    r.method = "GET";
    r.path = "/api/v1/hub/catalog";
    r.raw_query = query;
    r.headers = std::move(headers);
    return api_.H().Serve(r);
  };
  const std::string named = "endpoint=" + httpclient::QueryEscape(hub_.URL());
  auto w = get(named, {{"Sec-Fetch-Site", "cross-site"}});
  EXPECT_EQ(w.status, 403) << w.body;
  EXPECT_EQ(api_.JSON(w)["error"]["code"], "CSRF_BLOCKED");
  // Without the Sec-Fetch-Site header, an Origin that does not match the Host must block the
  // request as well.
  w = get(named, {{"Host", "127.0.0.1:8080"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(w.status, 403) << w.body;
  // Blocked before the hub is contacted, not merely kept from reading the answer.
  EXPECT_EQ(hub_.RequestCount(), 0u);

  // Reading the configured hub's catalogue stays a plain read.
  EXPECT_EQ(get("", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  // An empty `endpoint` names no hub and so counts as a plain read.
  EXPECT_EQ(get("endpoint=", {{"Sec-Fetch-Site", "cross-site"}}).status, 200);
  // The program's own pages may still name a hub.
  EXPECT_EQ(get(named, {{"Sec-Fetch-Site", "same-origin"}}).status, 200);
}

// A handler built without any services must answer in an orderly way and not dereference what is
// missing.
TEST(HubRoutesBare, WithoutServices) {
  auto h = Handler::New(Services{});
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/hub/catalog"}, {"POST", "/api/v1/hub/claim"}, {"POST", "/api/v1/hub/import"}}) {
    Request r;
    r.method = method;
    r.path = path;
    // These three routes cannot work without settings or providers, so they report that they are
    // unavailable.
    EXPECT_EQ(h->Serve(r).status, 503) << path;
  }
  Request r;
  r.method = "GET";
  r.path = "/api/v1/hub/leases";
  auto w = h->Serve(r);
  // The lease list is the exception: without a database there are no zones, and an empty list is a
  // true answer.
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(nlohmann::json::parse(w.body)["leases"], nlohmann::json::array());
  // The same path with the wrong method gives 405 and names the allowed one.
  r.method = "POST";
  w = h->Serve(r);
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.Header("Allow"), "GET");
}

}  // namespace
}  // namespace api
