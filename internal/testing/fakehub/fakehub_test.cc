#include "internal/testing/fakehub/fakehub.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/httpclient.h"
#include "internal/provider/tamrikfree/tamrikfree.h"

namespace fakehub {
namespace {

class FakeHubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(hub_.Start());
    auto transport = httpclient::NewCurlTransport();
    ASSERT_TRUE(transport);
    client_ = std::make_shared<httpclient::Client>(*transport, std::chrono::seconds(10));
  }

  httpclient::Response Claim(const std::string& body, const std::string& key) {
    httpclient::Request req;
    req.method = "POST";
    req.url = hub_.URL() + "/v1/leases";
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Idempotency-Key", key);
    req.body = body;
    auto res = client_->Do(ctx::Context::Background(), req);
    EXPECT_TRUE(res);
    return res ? *res : httpclient::Response{};
  }

  Hub hub_;
  std::shared_ptr<httpclient::Client> client_;
};

TEST_F(FakeHubTest, ClaimIsIdempotentPerKeyAndRefusesTakenNames) {
  auto first = Claim(R"({"base_domain":"free.example.test","prefix":"home"})", "k1");
  ASSERT_EQ(first.status, 201) << first.body;
  auto again = Claim(R"({"base_domain":"free.example.test","prefix":"home"})", "k1");
  EXPECT_EQ(again.body, first.body);
  auto taken = Claim(R"({"base_domain":"free.example.test","prefix":"home"})", "k2");
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(hub_.Leases().size(), 1u);
  auto lease = nlohmann::json::parse(first.body);
  EXPECT_EQ(lease["fqdn"], "home.free.example.test");
  EXPECT_TRUE(lease["token"].get<std::string>().starts_with("wpq_"));
  EXPECT_FALSE(lease.contains("recovery_code"));
}

TEST_F(FakeHubTest, AdapterRecordsUnderQuotaAndPolicy) {
  Lease l;
  l.fqdn = "box.free.example.test";
  l.max_records = 1;
  l.target_ip_policy = "public";
  std::string token = hub_.AddLease(l);
  auto adapter = provider::tamrikfree::New(hub_.URL(), token, client_);
  ASSERT_TRUE(adapter);
  auto c = ctx::Context::Background();
  ASSERT_TRUE((*adapter)->TestConnection(c));

  provider::Record rec;
  rec.name = "www.box.free.example.test";
  rec.type = "A";
  rec.value = "100.64.1.2";
  auto refused = (*adapter)->CreateRecord(c, "box.free.example.test", rec);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(provider::IsIPPolicyRejected(refused.error())) << refused.error().Message();

  rec.value = "203.0.113.7";
  auto created = (*adapter)->CreateRecord(c, "box.free.example.test", rec);
  ASSERT_TRUE(created) << created.error().Message();
  auto over = (*adapter)->CreateRecord(c, "box.free.example.test", rec);
  ASSERT_FALSE(over);
  EXPECT_TRUE(provider::IsQuotaExceeded(over.error())) << over.error().Message();

  auto listed = (*adapter)->ListRecords(c, "box.free.example.test");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "www.box.free.example.test");
  ASSERT_TRUE((*adapter)->DeleteRecord(c, "box.free.example.test", *created));
  EXPECT_TRUE(hub_.LeaseByToken(token)->records.empty());

  hub_.SetLeaseStatus(token, "suspended");
  EXPECT_FALSE((*adapter)->TestConnection(c));
}

TEST_F(FakeHubTest, UnknownTokenScriptedFailuresAndWaiting) {
  auto c = ctx::Context::Background();
  auto unknown = client_->Get(c, hub_.URL() + "/v1/leases/current",
                              httpclient::Headers{{"Authorization", "Bearer nope"}});
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 401);

  hub_.FailNext("GET", "/v1/catalog", fakehttp::Reply::Text(500, "boom"));
  auto failed = client_->Get(c, hub_.URL() + "/v1/catalog");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500);
  auto ok = client_->Get(c, hub_.URL() + "/v1/catalog");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_TRUE(hub_.WaitForRequests("GET", "/v1/catalog", 2, std::chrono::seconds(5)));

  hub_.SetHubPolicy("public");
  hub_.SetAnnouncements(R"([{"id":"a1"}])");
  auto beat = client_->Post(c, hub_.URL() + "/v1/client/heartbeat", "application/json",
                            R"({"install_id":"x"})");
  ASSERT_TRUE(beat);
  auto answer = nlohmann::json::parse(beat->body);
  EXPECT_EQ(answer["announcements"][0]["id"], "a1");
  EXPECT_EQ(answer["policy"]["target_ip_policy"], "public");
  ASSERT_EQ(hub_.Heartbeats().size(), 1u);
  EXPECT_EQ(hub_.RequestsFor("POST", "/v1/client/heartbeat").size(), 1u);
}

TEST(ProgramArgsTest, HelpOptionsAndFaults) {
  struct Case {
    std::vector<std::string> args;
    bool help;
    std::string policy;
    int64_t max_records;
    std::string error;  // empty when the arguments are accepted
  };
  const Case cases[] = {
      {{}, false, "all", 20, ""},
      {{"--help"}, true, "all", 20, ""},
      {{"-h"}, true, "all", 20, ""},
      {{"--policy", "public", "--help"}, true, "public", 20, ""},
      {{"--policy", "private_tailscale", "--max-records", "3"}, false, "private_tailscale", 3, ""},
      {{"--policy"}, false, "", 0, "--policy needs a value"},
      {{"--max-records", "many"}, false, "", 0, "--max-records needs a whole number, not many"},
      {{"--max-records", "-1"}, false, "", 0, "--max-records needs a whole number, not -1"},
      {{"--port", "1"}, false, "", 0, "unknown option --port"},
  };
  for (const auto& c : cases) {
    auto got = ParseProgramArgs(c.args);
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->help, c.help);
    EXPECT_EQ(got->policy, c.policy);
    EXPECT_EQ(got->max_records, c.max_records);
  }
  EXPECT_TRUE(kProgramUsage.starts_with("Usage: fakehub "));
}

}  // namespace
}  // namespace fakehub
