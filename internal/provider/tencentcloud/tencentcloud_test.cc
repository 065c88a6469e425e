#include "internal/provider/tencentcloud/tencentcloud.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::tencentcloud {
namespace {

using adaptertest::ExpectKind;
using fakehttp::Reply;
using nlohmann::json;

// 2026-01-02T23:59:59Z, which is already January 3rd east of UTC.
const timeutil::Time kNow = timeutil::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) +
                            std::chrono::hours(23) + std::chrono::minutes(59) +
                            std::chrono::seconds(59) + std::chrono::milliseconds(750);

json TRecord(int64_t id, std::string sub, std::string type, std::string value, int ttl = 600,
             json remark = nullptr) {
  return json{{"RecordId", id}, {"SubDomain", sub}, {"RecordType", type},
              {"Value", value}, {"TTL", ttl},       {"Remark", remark}};
}

std::string ListReply(json records, std::optional<int64_t> total) {
  json response = {{"RecordList", records}, {"RequestId", "rid"}};
  if (total) response["RecordCountInfo"] = {{"TotalCount", *total}};
  return json{{"Response", response}}.dump();
}

class TencentCloudTest : public adaptertest::AdapterTest {
 protected:
  std::unique_ptr<Provider> Make() {
    Options options;
    options.clock = clock_;
    return Built(NewProvider(server_.URL(), " AKIDtest ", "key-secret", client_, options));
  }

  // The action of a recorded request and its body as JSON.
  static std::pair<std::string, json> Decode(const fakehttp::Request& r) {
    return {r.Header("X-TC-Action"), json::parse(r.body)};
  }

  void Route(std::function<Reply(const std::string& action, const json& body)> fn) {
    server_.Handle("POST", "/", [fn](const fakehttp::Request& r) {
      return fn(r.Header("X-TC-Action"), json::parse(r.body));
    });
  }

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(kNow);
};

TEST_F(TencentCloudTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://dnspod.test", " ", "k", "tencentcloud SecretId and SecretKey must not be empty"},
      {"https://dnspod.test", "i", "", "tencentcloud SecretId and SecretKey must not be empty"},
      {"dnspod.test", "i", "k", "invalid TencentCloud API URL \"dnspod.test\""},
      {"https://", "i", "k", "invalid TencentCloud API URL \"https://\""},
      {"https://dnspod.test", " i ", " k ", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("i", "k", nullptr));
}

TEST_F(TencentCloudTest, SignsFixedInputs) {
  httpclient::Request req;
  req.headers.Set("Content-Type", "application/json");
  const std::string body = R"({"Domain":"zone.test","Subdomain":"","Offset":0,"Limit":500})";
  SignTC3("AKIDEXAMPLE", "SECRET/KEY+1", req, "DescribeRecordList", body, "dnspod", kNow);
  EXPECT_EQ(req.headers.Get("Authorization"),
            "TC3-HMAC-SHA256 Credential=AKIDEXAMPLE/2026-01-02/dnspod/tc3_request, "
            "SignedHeaders=content-type;host;x-tc-action, "
            "Signature=9518a71f0bb5749354fb1e6df8ec3dd01fd50d1ed83037a3beda0ff1a61d310b");
  EXPECT_EQ(req.headers.Get("Host"), "dnspod.tencentcloudapi.com");
  EXPECT_EQ(req.headers.Get("X-TC-Action"), "DescribeRecordList");
  EXPECT_EQ(req.headers.Get("X-TC-Timestamp"), "1767398399");
  EXPECT_EQ(req.headers.Values("Authorization").size(), 1u);

  // One more byte of body or one more second gives another signature.
  httpclient::Request other;
  SignTC3("AKIDEXAMPLE", "SECRET/KEY+1", other, "DescribeRecordList", body + " ", "dnspod", kNow);
  EXPECT_NE(other.headers.Get("Authorization"), req.headers.Get("Authorization"));
  SignTC3("AKIDEXAMPLE", "SECRET/KEY+1", other, "DescribeRecordList", body, "dnspod",
          kNow + std::chrono::seconds(1));
  EXPECT_NE(other.headers.Get("Authorization"), req.headers.Get("Authorization"));
  EXPECT_NE(other.headers.Get("Authorization").find("/2026-01-03/dnspod/"), std::string::npos);
}

TEST_F(TencentCloudTest, ConnectionTestListsOneDomain) {
  server_.Handle("POST", "/", Reply::JSON(200, R"({"Response":{"DomainList":[],"RequestId":"x"}})"));
  ASSERT_TRUE(Make()->TestConnection(bg_));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  const fakehttp::Request& r = requests[0];
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.body, R"({"Offset":0,"Limit":1})");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("X-TC-Version"), "2021-03-23");
  EXPECT_EQ(r.Header("X-TC-Action"), "DescribeDomainList");
  EXPECT_EQ(r.Header("X-TC-Timestamp"), "1767398399");
  EXPECT_EQ(r.Header("Host"), "dnspod.tencentcloudapi.com");
  EXPECT_FALSE(r.HasHeader("X-TC-Region"));
  // The signature covers exactly the body that arrived.
  httpclient::Request check;
  SignTC3(" AKIDtest ", "key-secret", check, "DescribeDomainList", r.body, "dnspod", kNow);
  EXPECT_EQ(r.Header("Authorization"), check.headers.Get("Authorization"));
  EXPECT_TRUE(r.Header("Authorization").starts_with("TC3-HMAC-SHA256 Credential= AKIDtest /2026-01-02/"));

  server_.Handle("POST", "/", Reply::JSON(200, R"({"Response":{"Error":{"Code":"AuthFailure.SecretIdNotFound","Message":"The SecretId is not found."}}})"));
  ExpectKind(errs::ErrorOf(Make()->TestConnection(bg_)), "permanent_provider",
             "tencentcloud authentication failed: The SecretId is not found.");
}

TEST_F(TencentCloudTest, ListsPageByPage) {
  struct Case {
    bool with_total;
    std::vector<int64_t> offsets;
  };
  for (const Case& c : {Case{true, {0, 500, 1000}}, Case{false, {0, 500, 1000, 1234}}}) {
    server_.ClearRequests();
    Route([&](const std::string&, const json& body) {
      int64_t offset = body["Offset"];
      json records = json::array();
      for (int64_t i = offset; i < std::min<int64_t>(offset + 500, 1234); ++i) {
        records.push_back(TRecord(i + 1, "h" + std::to_string(i), "A", "192.0.2.1"));
      }
      return Reply::JSON(200, ListReply(records, c.with_total ? std::optional<int64_t>(1234) : std::nullopt));
    });
    auto listed = Make()->ListRecords(bg_, "Zone.Test.");
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(listed->size(), 1234u);
    std::vector<int64_t> offsets;
    for (const auto& r : server_.Requests()) {
      auto [action, body] = Decode(r);
      EXPECT_EQ(action, "DescribeRecordList");
      EXPECT_EQ(r.body.substr(0, r.body.find("\"Offset\"")), R"({"Domain":"zone.test","Subdomain":"",)");
      EXPECT_EQ(body["Limit"], 500);
      offsets.push_back(body["Offset"]);
    }
    EXPECT_EQ(offsets, c.offsets);
  }
}

TEST_F(TencentCloudTest, ConvertsListedRecords) {
  json records = json::array({
      TRecord(1, "@", "A", "192.0.2.1", 0, "tamrik:m1"),
      TRecord(2, "", "AAAA", "2001:db8::1", 120, "Tamrik:x"),
      TRecord(3, "Www", "TXT", "v", 300, "tamrik:"),
      // The service's own listing spells the members "Name" and "Type".
      json{{"RecordId", 9007199254740993}, {"Name", "api"}, {"Type", "A"}, {"Value", "192.0.2.4"}, {"TTL", 600}, {"Remark", ""}},
  });
  server_.Handle("POST", "/", Reply::JSON(200, ListReply(records, 4)));
  auto listed = Make()->ListRecords(bg_, " zone.TEST ");
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::vector<Record> want = {
      {"1", "zone.test", "A", "192.0.2.1", 600, "m1"},
      {"2", "zone.test", "AAAA", "2001:db8::1", 120, ""},
      {"3", "Www.zone.test", "TXT", "v", 300, ""},
      {"9007199254740993", "api.zone.test", "A", "192.0.2.4", 600, ""},
  };
  EXPECT_EQ(*listed, want);

  struct Bad {
    std::string body;
    std::string text;
  };
  const std::vector<Bad> bad = {
      {ListReply(json::array({TRecord(1, "a", "A", "192.0.2.1"), TRecord(2, "b", "A", "")}), 2),
       "tencentcloud returned an invalid DNS record"},
      {ListReply(json::array({TRecord(1, "a", "", "x")}), 1), "tencentcloud returned an invalid DNS record"},
      {R"({"Response":{"RecordList":[{"RecordId":"1"}]}})", "invalid tencentcloud API response"},
      {R"({"Response":{"RecordList":{}}})", "invalid tencentcloud API response"},
  };
  for (const Bad& b : bad) {
    server_.Handle("POST", "/", Reply::JSON(200, b.body));
    ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, "zone.test")), "permanent_provider", b.text);
  }
  ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, " . ")), "validation",
             "tencentcloud zone name is required");
}

// Listing replies shaped like the service's documented examples.
TEST_F(TencentCloudTest, VendorDocumentedListings) {
  // A record as the service lists it.
  auto listed = [](int64_t id, std::string name, std::string type, std::string value) {
    return json{{"RecordId", id},   {"Value", value},      {"Status", "ENABLE"}, {"UpdatedOn", "2021-03-28 11:27:09"},
                {"Name", name},     {"Line", "默认"},      {"LineId", "0"},      {"Type", type},
                {"Weight", nullptr}, {"MonitorStatus", ""}, {"Remark", ""},       {"TTL", 86400},
                {"MX", 0},          {"DefaultNS", true}};
  };
  auto page = [](int64_t total, json records) {
    return Reply::JSON(200, json{{"Response",
                                  {{"RequestId", "c6a1a2a3-1f5f-4a3c-8d51-7f4c7e1c2b3a"},
                                   {"RecordCountInfo",
                                    {{"SubdomainCount", records.size()}, {"TotalCount", total}, {"ListCount", records.size()}}},
                                   {"RecordList", records}}}}
                                .dump());
  };
  const json two = json::array({listed(556507778, "@", "NS", "f1g1ns1.dnspod.net."),
                                listed(9223372036854775807, "www", "A", "192.0.2.7")});
  const std::vector<adaptertest::ListingCase> cases = {
      {"a listing", [&](int64_t) { return page(2, two); }, "556507778,9223372036854775807", "", 1},
      {"a page served again", [&](int64_t) { return page(3, two); }, "", "invalid tencentcloud API response", 2},
      {"the same page without a total", [&](int64_t) { return page(0, two); }, "",
       "invalid tencentcloud API response", 2},
      {"a refusal",
       [](int64_t) {
         return Reply::JSON(200, R"({"Response":{"Error":{"Code":"AuthFailure.SignatureFailure","Message":"The provided credentials could not be validated. Please check your signature is correct."},"RequestId":"c6a1a2a3-1f5f-4a3c-8d51-7f4c7e1c2b3a"}})");
       },
       "",
       "tencentcloud authentication failed: The provided credentials could not be validated. Please check your signature is correct.",
       1},
  };
  adaptertest::ExpectListings(
      cases,
      [&](const adaptertest::ListingCase& c) {
        server_.ClearRequests();
        server_.Handle("POST", "/", [&c](const fakehttp::Request& r) {
          return c.reply(json::parse(r.body).value("Offset", int64_t{0}));
        });
      },
      [&] { return Make()->ListRecords(bg_, "zone.test"); }, [&] { return server_.RequestCount(); });
}

TEST_F(TencentCloudTest, ListingStopsAfterAThousandPages) {
  // Every page brings a record of its own.
  server_.Handle("POST", "/", [](const fakehttp::Request& r) {
    const int64_t offset = json::parse(r.body)["Offset"];
    return Reply::JSON(200, ListReply(json::array({TRecord(offset + 1, "a", "A", "192.0.2.1")}), 0));
  });
  auto listed = Make()->ListRecords(bg_, "zone.test");
  ASSERT_FALSE(listed);
  ExpectKind(listed.error(), "permanent_provider", "tencentcloud DNS record page limit exceeded");
  EXPECT_EQ(server_.RequestCount(), 1000u);
}

TEST_F(TencentCloudTest, CreateModifyAndDeleteBodies) {
  Route([](const std::string& action, const json&) {
    if (action == "CreateRecord") return Reply::JSON(200, R"({"Response":{"RecordId":1234567890123,"RequestId":"r"}})");
    return Reply::JSON(200, R"({"Response":{"RequestId":"r"}})");
  });
  auto p = Make();
  Record apex{"", "Zone.Test", "A", "192.0.2.1", 0, "m-1"};
  auto created = p->CreateRecord(bg_, "zone.test.", apex);
  ASSERT_TRUE(created) << created.error().Message();
  Record want = apex;
  want.id = "1234567890123";
  want.ttl = 600;
  EXPECT_EQ(*created, want);

  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {" 42 ", "www.zone.test", "AAAA", "2001:db8::1", 120, ""}));
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {"+7", "www.zone.test", "A", "192.0.2.7", -3, "m"}));
  ASSERT_TRUE(p->DeleteRecord(bg_, "Zone.Test", {" -5 ", "", "", "", 0, ""}));

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].Header("X-TC-Action"), "CreateRecord");
  EXPECT_EQ(requests[0].body,
            R"({"Domain":"zone.test","SubDomain":"@","RecordType":"A","RecordLine":"默认","Value":"192.0.2.1","TTL":600,"Remark":"tamrik:m-1"})");
  EXPECT_EQ(requests[1].Header("X-TC-Action"), "ModifyRecord");
  EXPECT_EQ(requests[1].body,
            R"({"RecordId":42,"Domain":"zone.test","SubDomain":"www","RecordType":"AAAA","RecordLine":"默认","Value":"2001:db8::1","TTL":120})");
  EXPECT_EQ(requests[2].body,
            R"({"RecordId":7,"Domain":"zone.test","SubDomain":"www","RecordType":"A","RecordLine":"默认","Value":"192.0.2.7","TTL":-3,"Remark":"tamrik:m"})");
  EXPECT_EQ(requests[3].Header("X-TC-Action"), "DeleteRecord");
  EXPECT_EQ(requests[3].body, R"({"Domain":"zone.test","RecordId":-5})");

  // A create reply without a record ID is no success.
  for (const char* body : {R"({"Response":{"RequestId":"r"}})", R"({"Response":{"RecordId":"12"}})", "{}"}) {
    server_.Handle("POST", "/", Reply::JSON(200, body));
    auto failed = p->CreateRecord(bg_, "zone.test", apex);
    ASSERT_FALSE(failed) << body;
    ExpectKind(failed.error(), "permanent_provider", "invalid tencentcloud API response");
    EXPECT_TRUE(apperror::HasUpstreamDetail(failed.error()));
  }
}

TEST_F(TencentCloudTest, ChecksBeforeSending) {
  auto p = Make();
  const std::vector<adaptertest::RefusalCase> cases = {
      {"create", {"", "a.zone.test", "a", "192.0.2.1", 0, ""}, "zone.test", "tencentcloud only supports A and AAAA mutations"},
      {"create", {"", "a.zone.test", "MX", "", 0, ""}, "zone.test", "tencentcloud DNS record name and value are invalid"},
      {"create", {"", "a.zone.test", "A", "192.0.2.1", 0, ""}, "", "tencentcloud zone name is required"},
      {"update", {"", "a.zone.test", "A", "192.0.2.1", 0, ""}, "zone.test", "tencentcloud DNS record ID is required"},
      {"update", {"12ab", "a.zone.test", "A", "192.0.2.1", 0, ""}, "zone.test", "tencentcloud DNS record ID is invalid"},
      {"update", {"99999999999999999999", "a.zone.test", "A", "192.0.2.1", 0, ""}, "zone.test", "tencentcloud DNS record ID is invalid"},
      {"delete", {"  ", "", "", "", 0, ""}, "zone.test", "tencentcloud DNS record ID is required for deletion"},
      {"delete", {"1 2", "", "", "", 0, ""}, "zone.test", "tencentcloud DNS record ID is invalid"},
      {"delete", {"++1", "", "", "", 0, ""}, "zone.test", "tencentcloud DNS record ID is invalid"},
  };
  adaptertest::ExpectRefusals(*p, cases);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(TencentCloudTest, ClassifiesReplies) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {200, R"({"Response":{"Error":{"Code":"AuthFailure","Message":"bad"}}})", "permanent_provider", "tencentcloud authentication failed: bad"},
      {200, R"({"Response":{"Error":{"Code":"AuthFailure.SignatureExpire","Message":"expired"}}})", "permanent_provider", "tencentcloud authentication failed: expired"},
      {200, R"({"Response":{"Error":{"Code":"authFailure","Message":"m"}}})", "permanent_provider", "tencentcloud API error authFailure: m"},
      {200, R"({"Response":{"Error":{"Code":"RequestLimitExceeded","Message":"slow"}}})", "permanent_provider", "tencentcloud API error RequestLimitExceeded: slow"},
      {200, R"({"Response":{"Error":{"Code":"InternalError","Message":"oops"}}})", "permanent_provider", "tencentcloud API error InternalError: oops"},
      {200, R"({"Response":{"Error":{"Code":"","Message":"ignored"}}})", "", ""},
      {200, R"({"Response":{"RequestId":"x"}})", "", ""},
      {200, "{}", "", ""},
      {200, "not json", "permanent_provider", "invalid tencentcloud API response"},
      {200, R"({"Response":"x"})", "permanent_provider", "invalid tencentcloud API response"},
      {200, R"({"Response":{"Error":{"Code":5}}})", "permanent_provider", "invalid tencentcloud API response"},
      {500, R"({"Response":{"Error":{"Code":"AuthFailure","Message":"x"}}})", "temporary", "tencentcloud service returned HTTP 500"},
      {401, "", "permanent_provider", "tencentcloud authentication failed"},
      {403, "", "authorization", "tencentcloud access denied"},
      {429, "", "rate_limit", "tencentcloud rate limit exceeded"},
      {404, "", "permanent_provider", "tencentcloud service returned HTTP 404"},
  };
  adaptertest::ExpectReplies(
      cases, [&](Reply reply) { server_.Handle("POST", "/", std::move(reply)); },
      [&] { return errs::ErrorOf(Make()->TestConnection(bg_)); }, "tencentcloud", {"X-TC-RequestId", "tc-req"});
}

TEST_F(TencentCloudTest, TransportLimitsAndEndedContexts) {
  server_.Handle("POST", "/", Reply::Text(200, std::string(10'485'761, ' ')).Chunked(1 << 20));
  auto err = errs::ErrorOf(Make()->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "tencentcloud API response exceeds maximum size");
  EXPECT_FALSE(apperror::HasUpstreamDetail(err));
  // Exactly the limit is read (and then judged: white space is no reply).
  server_.Handle("POST", "/", Reply::Text(200, "{}" + std::string(10'485'758, ' ')).Chunked(1 << 20));
  EXPECT_TRUE(Make()->TestConnection(bg_));

  server_.Handle("POST", "/", Reply::Stalled());
  server_.ClearRequests();
  err = adaptertest::CancelledInFlight([&] { return server_.RequestCount() > 0; },
                                       [&](const ctx::Context& c) { return errs::ErrorOf(Make()->TestConnection(c)); });
  EXPECT_EQ(err, ctx::Canceled());

  adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(Make()->TestConnection(bg_)); },
                                 "request TencentCloud API: ");
}

}  // namespace
}  // namespace provider::tencentcloud
