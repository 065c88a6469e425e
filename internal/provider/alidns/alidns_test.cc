#include "internal/provider/alidns/alidns.h"

#include <atomic>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::alidns {
namespace {

using adaptertest::ExpectKind;
using adaptertest::ExpectUpstream;
using fakehttp::Reply;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr char kKeyID[] = " AK id ";
constexpr char kSecret[] = "s3cret key";

// An ID source that always fails.
class FailingRandom final : public ident::Random {
 public:
  errs::Status Fill(std::span<uint8_t>) override { return errs::Fail(errs::New("no entropy")); }
};

json RemoteRecord(std::string id, std::string rr, std::string type, std::string value, int ttl,
                  std::string remark = "") {
  return json{{"RecordId", id}, {"RR", rr},   {"Type", type},
              {"Value", value}, {"TTL", ttl}, {"Remark", remark}};
}

std::string Page(int64_t total, json records) {
  return json{{"TotalCount", total}, {"DomainRecords", {{"Record", records}}}}.dump();
}

class AlidnsTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_.Handle("GET", "/", [this](const fakehttp::Request& r) { return Serve(r); });
  }

  // Checks the signature as the provider does, then answers per action.
  Reply Serve(const fakehttp::Request& r) {
    signing::Params params;
    for (auto& [k, v] : httpclient::ParseQuery(r.raw_query)) params[k] = v;
    auto want = signing::SignRPC("GET", params, kSecret);
    if (!want || params["Signature"] != *want) {
      bad_signatures_++;
      return Reply::JSON(400, R"({"Code":"SignatureDoesNotMatch","Message":"bad signature"})");
    }
    std::lock_guard lock(mu_);
    auto it = replies_.find(params["Action"]);
    if (it == replies_.end()) return Reply::JSON(200, R"({"RequestId":"r"})");
    return it->second(params);
  }

  void OnAction(std::string action, std::function<Reply(signing::Params&)> fn) {
    std::lock_guard lock(mu_);
    replies_[std::move(action)] = std::move(fn);
  }

  std::unique_ptr<Provider> Make(milliseconds timeout = milliseconds(15000)) {
    Options options;
    options.clock = clock_;
    options.random = random_;
    options.request_timeout = timeout;
    return Built(NewProvider(server_.URL() + "/", kKeyID, kSecret, client_, options));
  }

  std::string Param(size_t i, std::string_view key) {
    auto requests = server_.Requests();
    if (i >= requests.size()) return "<missing request>";
    return requests[i].Query(key);
  }

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(
      timeutil::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) +
      std::chrono::seconds(3723) + milliseconds(456));
  std::shared_ptr<ident::FakeRandom> random_ = std::make_shared<ident::FakeRandom>(7);
  std::mutex mu_;
  std::map<std::string, std::function<Reply(signing::Params&)>> replies_;
  std::atomic<int> bad_signatures_{0};
};

TEST_F(AlidnsTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://api.test/", "", "", "alidns access key id must not be empty"},
      {"https://api.test/", " \t", "s", "alidns access key id must not be empty"},
      {"https://api.test/", "id", " ", "alidns access key secret must not be empty"},
      {"api.zone.test", "id", "s", "invalid AliDNS API URL \"api.zone.test\""},
      {"https:///", "id", "s", "invalid AliDNS API URL \"https:///\""},
      {"https://api.test/", " id ", " s ", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("id", "secret", nullptr));
}

TEST_F(AlidnsTest, SignerOnFixedInputs) {
  // The provider's published example, sent as a query.
  const signing::Params published = {
      {"AccessKeyId", "testid"},
      {"Action", "DescribeRegions"},
      {"Format", "XML"},
      {"SignatureMethod", "HMAC-SHA1"},
      {"SignatureNonce", "3ee8c1b8-83d3-44af-a94f-4e0ad82fd6cf"},
      {"SignatureVersion", "1.0"},
      {"Timestamp", "2016-02-23T12:46:24Z"},
      {"Version", "2014-05-26"},
  };
  auto query = SignedQuery(published, "testsecret");
  ASSERT_TRUE(query);
  EXPECT_EQ(*query,
            "AccessKeyId=testid&Action=DescribeRegions&Format=XML&Signature=OLeaidS1JvxuMvnyHOwuJ%"
            "2BuX5qY%3D&SignatureMethod=HMAC-SHA1&SignatureNonce=3ee8c1b8-83d3-44af-a94f-"
            "4e0ad82fd6cf&SignatureVersion=1.0&Timestamp=2016-02-23T12%3A46%3A24Z&Version=2014-"
            "05-26");

  signing::Params common;
  const timeutil::Time at = timeutil::Time(std::chrono::sys_days(std::chrono::year(2016) / 2 / 23)) +
                            std::chrono::hours(12) + std::chrono::minutes(46) +
                            std::chrono::seconds(24) + milliseconds(999);
  AddCommonParams(common, "testid", "n1", at);
  EXPECT_EQ(common, (signing::Params{{"AccessKeyId", "testid"},
                                     {"Format", "JSON"},
                                     {"SignatureMethod", "HMAC-SHA1"},
                                     {"SignatureNonce", "n1"},
                                     {"SignatureVersion", "1.0"},
                                     {"Timestamp", "2016-02-23T12:46:24Z"},
                                     {"Version", "2015-01-09"}}));

  ident::FakeRandom random(3);
  std::string nonce = NewNonce(random, at);
  EXPECT_TRUE(ident::IsID(nonce)) << nonce;
  EXPECT_NE(NewNonce(random, at), nonce);
  FailingRandom failing;
  EXPECT_EQ(NewNonce(failing, at), std::to_string(at.time_since_epoch().count()));
}

TEST_F(AlidnsTest, RequestsCarrySignedCommonParameters) {
  ASSERT_TRUE(Make()->TestConnection(bg_));
  ASSERT_EQ(server_.RequestCount(), 1u);
  const fakehttp::Request r = server_.Requests()[0];
  EXPECT_EQ(bad_signatures_.load(), 0);
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_TRUE(r.body.empty());
  EXPECT_EQ(r.Query("Action"), "DescribeDomainRecords");
  EXPECT_EQ(r.Query("PageNumber"), "1");
  EXPECT_EQ(r.Query("PageSize"), "1");
  EXPECT_EQ(r.Query("DomainName"), "");
  EXPECT_EQ(r.Query("Format"), "JSON");
  EXPECT_EQ(r.Query("Version"), "2015-01-09");
  EXPECT_EQ(r.Query("SignatureMethod"), "HMAC-SHA1");
  EXPECT_EQ(r.Query("SignatureVersion"), "1.0");
  EXPECT_EQ(r.Query("Timestamp"), "2026-01-02T01:02:03Z");
  EXPECT_TRUE(ident::IsID(r.Query("SignatureNonce")));
  // The key ID travels untrimmed; spaces are "%20" on the wire.
  EXPECT_EQ(r.Query("AccessKeyId"), kKeyID);
  EXPECT_NE(r.raw_query.find("AccessKeyId=%20AK%20id%20&"), std::string::npos) << r.raw_query;

  // Every request has a fresh nonce.
  ASSERT_TRUE(Make()->TestConnection(bg_));
  EXPECT_NE(server_.Requests()[1].Query("SignatureNonce"), r.Query("SignatureNonce"));
}

TEST_F(AlidnsTest, ZoneLabels) {
  struct Case {
    std::string name;
    std::string zone;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"zone.test", "zone.test", "@"},          {" Zone.TEST. ", "zone.test", "@"},
      {"host.zone.test", "zone.test", "host"},  {"Host.Zone.TEST", " ZONE.test. ", "Host"},
      {"a.B.zone.test.", "zone.test", "a.B"},   {"host.other.test", "zone.test", ""},
      {"xzone.test", "zone.test", ""},          {"host.zone.test", "", ""},
      {"", "zone.test", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitRecordName(c.name, c.zone), c.label) << c.name;
}

TEST_F(AlidnsTest, ListingPagesAndConvertsRecords) {
  auto p = Make();
  // Empty zone: one request.
  OnAction("DescribeDomainRecords", [](signing::Params&) { return Reply::JSON(200, Page(0, json::array())); });
  auto none = p->ListRecords(bg_, " Zone.TEST. ");
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_EQ(Param(0, "DomainName"), "zone.test");
  EXPECT_EQ(Param(0, "PageSize"), "500");

  // 1,200 records: pages 1, 2 and 3.
  OnAction("DescribeDomainRecords", [](signing::Params& q) {
    int page = std::stoi(q["PageNumber"]);
    int count = page < 3 ? 500 : 200;
    json records = json::array();
    for (int i = 0; i < count; ++i) {
      int n = (page - 1) * 500 + i;
      records.push_back(RemoteRecord(std::to_string(n), "h" + std::to_string(n), "A", "192.0.2.1", 600));
    }
    if (page == 1) {
      records[0] = RemoteRecord("apex", "@", "A", "192.0.2.9", 0, "tamrik:0123456789abcdef0123456789abcdef");
      records[1] = RemoteRecord("empty", "", "TXT", "v=spf1", 300, "tamrik:");
      records[2] = RemoteRecord("host", "Host", "AAAA", "2001:db8::1", 120, "Tamrik:abc");
    }
    return Reply::JSON(200, Page(1200, records));
  });
  server_.ClearRequests();
  auto all = p->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(all) << all.error().Message();
  ASSERT_EQ(all->size(), 1200u);
  ASSERT_EQ(server_.RequestCount(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Param(i, "PageNumber"), std::to_string(i + 1));
  EXPECT_EQ((*all)[0], (Record{"apex", "zone.test", "A", "192.0.2.9", 0,
                               "0123456789abcdef0123456789abcdef"}));
  EXPECT_EQ((*all)[1], (Record{"empty", "zone.test", "TXT", "v=spf1", 300, ""}));
  EXPECT_EQ((*all)[2], (Record{"host", "Host.zone.test", "AAAA", "2001:db8::1", 120, ""}));
  EXPECT_EQ((*all)[1199].name, "h1199.zone.test");
  EXPECT_EQ(bad_signatures_.load(), 0);
}

TEST_F(AlidnsTest, ListingFailures) {
  auto p = Make();
  auto empty = p->ListRecords(bg_, "  . ");
  ExpectKind(empty.error(), "validation", "alidns zone name is required");
  EXPECT_EQ(server_.RequestCount(), 0u);

  for (std::string body : {std::string("not json"), std::string(R"({"TotalCount":"3"})"),
                           std::string(R"({"DomainRecords":{"Record":{}}})"),
                           std::string(R"({"TotalCount":1,"DomainRecords":{"Record":[{"TTL":"x"}]}})")}) {
    OnAction("DescribeDomainRecords", [body](signing::Params&) { return Reply::JSON(200, body); });
    auto got = p->ListRecords(bg_, "zone.test");
    ASSERT_FALSE(got) << body;
    ExpectKind(got.error(), "permanent_provider", "invalid alidns domain records response");
    EXPECT_EQ(adaptertest::Upstream(got.error()), nullptr);
  }

  // A failure on a later page returns nothing.
  OnAction("DescribeDomainRecords", [](signing::Params& q) {
    if (q["PageNumber"] == "2") return Reply::JSON(503, "{}");
    return Reply::JSON(200, Page(2, json::array({RemoteRecord("1", "a", "A", "192.0.2.1", 600)})));
  });
  auto later = p->ListRecords(bg_, "zone.test");
  ASSERT_FALSE(later);
  ExpectKind(later.error(), "temporary", "alidns service returned HTTP 503");
}

TEST_F(AlidnsTest, ListingStopsAfterAThousandPages) {
  // Every page brings a record of its own.
  OnAction("DescribeDomainRecords", [](signing::Params& q) {
    return Reply::JSON(200, Page(1'000'000, json::array({RemoteRecord(q["PageNumber"], "a", "A", "192.0.2.1", 600)})));
  });
  auto got = Make()->ListRecords(bg_, "zone.test");
  ASSERT_FALSE(got);
  ExpectKind(got.error(), "permanent_provider", "alidns record page limit exceeded");
  EXPECT_EQ(server_.RequestCount(), 1000u);
}

// Listing replies shaped like the service's documented examples.
TEST_F(AlidnsTest, VendorDocumentedListings) {
  // A record as the service lists it.
  auto listed = [](std::string id, std::string rr, std::string type, std::string value) {
    return json{{"Status", "Enable"}, {"Type", type},     {"Remark", "备注"},   {"TTL", 600},
                {"RecordId", id},     {"Priority", 5},    {"RR", rr},           {"DomainName", "zone.test"},
                {"Weight", 2},        {"Value", value},   {"Line", "default"},  {"Locked", false},
                {"CreateTimestamp", 1666501957000},       {"UpdateTimestamp", 1676872961000}};
  };
  auto page = [](int64_t total, json records) {
    return Reply::JSON(200, json{{"TotalCount", total},
                                 {"PageSize", 500},
                                 {"RequestId", "536E9CAD-DB30-4647-AC87-AA5CC38C5382"},
                                 {"DomainRecords", {{"Record", records}}},
                                 {"PageNumber", 1}}
                                .dump());
  };
  const json two = json::array({listed("9999985", "www", "A", "192.0.2.5"), listed("9999986", "@", "MX", "mail1.hichina.com")});
  const std::vector<adaptertest::ListingCase> cases = {
      {"a listing", [&](int) { return page(2, two); }, "9999985,9999986", "", 1},
      {"a page served again", [&](int) { return page(3, two); }, "", "invalid alidns domain records response", 2},
      // Pages of two, each repeating one record of the one before: two
      // pages of two hold the total, but not its records.
      {"more pages than the total allows",
       [&](int n) {
         return page(4, json::array({listed(std::to_string(n), "a", "A", "192.0.2.1"),
                                     listed(std::to_string(n + 1), "b", "A", "192.0.2.2")}));
       },
       "", "invalid alidns domain records response", 2},
      {"a refusal",
       [](int) {
         return Reply::JSON(400, R"({"RequestId":"536E9CAD-DB30-4647-AC87-AA5CC38C5382","HostId":"alidns.aliyuncs.com","Code":"IncorrectDomainUser","Message":"The domain name does not belong to this user.","Recommend":"https://api.aliyun.com/troubleshoot"})");
       },
       "", "alidns API error IncorrectDomainUser: The domain name does not belong to this user.", 1},
  };
  adaptertest::ExpectListings(
      cases,
      [&](const adaptertest::ListingCase& c) {
        server_.ClearRequests();
        OnAction("DescribeDomainRecords", [&c](signing::Params& q) { return c.reply(std::stoll(q["PageNumber"])); });
      },
      [&] { return Make()->ListRecords(bg_, "zone.test"); }, [&] { return server_.RequestCount(); });
}

TEST_F(AlidnsTest, CreateSendsLabelTTLAndMarker) {
  auto p = Make();
  OnAction("AddDomainRecord", [](signing::Params&) {
    return Reply::JSON(200, R"({"RecordId":"9001","RequestId":"req"})");
  });
  const Record in{"", "Host.Zone.TEST.", "A", "192.0.2.10", 0, "0123456789abcdef0123456789abcdef"};
  auto created = p->CreateRecord(bg_, "Zone.TEST", in);
  ASSERT_TRUE(created) << created.error().Message();
  Record want = in;
  want.id = "9001";
  want.ttl = 600;
  EXPECT_EQ(*created, want);
  EXPECT_EQ(Param(0, "Action"), "AddDomainRecord");
  EXPECT_EQ(Param(0, "DomainName"), "zone.test");
  EXPECT_EQ(Param(0, "RR"), "Host");
  EXPECT_EQ(Param(0, "Type"), "A");
  EXPECT_EQ(Param(0, "Value"), "192.0.2.10");
  EXPECT_EQ(Param(0, "TTL"), "600");
  EXPECT_EQ(Param(0, "Remark"), "tamrik:0123456789abcdef0123456789abcdef");

  // No marker, no "Remark"; the apex is "@"; a TTL is sent as given.
  server_.ClearRequests();
  auto apex = p->CreateRecord(bg_, "zone.test", {"", "zone.test", "AAAA", "2001:db8::5", 120, ""});
  ASSERT_TRUE(apex);
  EXPECT_EQ(apex->ttl, 120);
  EXPECT_EQ(Param(0, "RR"), "@");
  EXPECT_EQ(Param(0, "TTL"), "120");
  EXPECT_EQ(server_.Requests()[0].raw_query.find("Remark"), std::string::npos);

  // A name outside the zone is refused before any request.
  server_.ClearRequests();
  auto outside = p->CreateRecord(bg_, "zone.test", {"", "host.other.test", "A", "192.0.2.1", 0, ""});
  ExpectKind(outside.error(), "validation", "alidns record name is not within the zone");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AlidnsTest, CreateWithoutUsableIDFails) {
  auto p = Make();
  for (std::string body : {std::string(R"({"RequestId":"req"})"), std::string(R"({"RecordId":""})"),
                           std::string(R"({"RecordId":" "})"), std::string(R"({"RecordId":17})"),
                           std::string("[]")}) {
    OnAction("AddDomainRecord", [body](signing::Params&) { return Reply::JSON(200, body); });
    auto got = p->CreateRecord(bg_, "zone.test", {"", "h.zone.test", "A", "192.0.2.1", 0, ""});
    ASSERT_FALSE(got) << body;
    ExpectKind(got.error(), "permanent_provider", "invalid alidns add record response");
  }
}

TEST_F(AlidnsTest, MutationChecks) {
  struct Case {
    Record record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"1", " ", "A", "192.0.2.1", 0, ""}, "alidns record name and value are required"},
      {{"1", "h.zone.test", "A", "  ", 0, ""}, "alidns record name and value are required"},
      {{"1", "h.zone.test", "TXT", "hello", 0, ""}, "alidns record value is not an IP address"},
      {{"1", "h.zone.test", "A", "2001:db8::1", 0, ""}, "alidns A record requires an IPv4 address"},
      {{"1", "h.zone.test", "AAAA", "192.0.2.1", 0, ""}, "alidns AAAA record requires an IPv6 address"},
      {{"1", "h.zone.test", "AAAA", "::ffff:192.0.2.1", 0, ""}, "alidns AAAA record requires an IPv6 address"},
      {{"1", "h.zone.test", "a", "192.0.2.1", 0, ""}, "alidns only supports A and AAAA mutations"},
      {{"1", "h.zone.test", "TXT", "192.0.2.1", 0, ""}, "alidns only supports A and AAAA mutations"},
  };
  auto p = Make();
  for (const Case& c : cases) {
    ExpectKind(p->CreateRecord(bg_, "zone.test", c.record).error(), "validation", c.text);
    ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", c.record)), "validation", c.text);
  }
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {" ", "h.zone.test", "A", "192.0.2.1", 0, ""})),
             "validation", "alidns record ID is required for update");
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"1", "h.other.test", "A", "192.0.2.1", 0, ""})),
             "validation", "alidns record name is not within the zone");
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {"\t", "h.zone.test", "A", "192.0.2.1", 0, ""})),
             "validation", "alidns record ID is required for deletion");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(AlidnsTest, UpdateAndDeleteAddressTheRecordID) {
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {" 77 ", "www.zone.test", "AAAA", "2001:db8::2", 0, ""}));
  EXPECT_EQ(Param(0, "Action"), "UpdateDomainRecord");
  EXPECT_EQ(Param(0, "RecordId"), " 77 ");
  EXPECT_EQ(Param(0, "RR"), "www");
  EXPECT_EQ(Param(0, "Type"), "AAAA");
  EXPECT_EQ(Param(0, "Value"), "2001:db8::2");
  EXPECT_EQ(Param(0, "TTL"), "600");
  EXPECT_EQ(server_.Requests()[0].raw_query.find("Remark"), std::string::npos);
  EXPECT_EQ(server_.Requests()[0].raw_query.find("DomainName"), std::string::npos);

  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {"77", "www.zone.test", "A", "192.0.2.3", 60, "m"}));
  EXPECT_EQ(Param(1, "Remark"), "tamrik:m");
  EXPECT_EQ(Param(1, "TTL"), "60");

  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {"77", "", "", "", 0, ""}));
  EXPECT_EQ(Param(2, "Action"), "DeleteDomainRecord");
  EXPECT_EQ(Param(2, "RecordId"), "77");
  EXPECT_EQ(bad_signatures_.load(), 0);
}

TEST_F(AlidnsTest, ErrorClassification) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {400, R"({"Code":"SignatureDoesNotMatch","Message":"sig mismatch"})", "permanent_provider",
       "alidns authentication failed: sig mismatch"},
      {404, R"({"Code":"InvalidAccessKeyId.NotFound","Message":"no key"})", "permanent_provider",
       "alidns authentication failed: no key"},
      {403, R"({"Code":"Forbidden.RAM","Message":"denied"})", "permanent_provider",
       "alidns API error Forbidden.RAM: denied"},
      {200, R"({"Code":"DomainRecordDuplicate","Message":"dup"})", "permanent_provider",
       "alidns API error DomainRecordDuplicate: dup"},
      {400, "<html>", "permanent_provider", "alidns service returned HTTP 400"},
      {401, R"({"Code":""})", "permanent_provider", "alidns service returned HTTP 401"},
      {302, "", "permanent_provider", "alidns service returned HTTP 302"},
      {429, R"({"Code":"Throttling","Message":"slow"})", "rate_limit", "alidns rate limit exceeded"},
      {503, R"({"Code":"ServiceUnavailable","Message":"x"})", "temporary", "alidns service returned HTTP 503"},
  };
  auto p = Make();
  adaptertest::ExpectReplies(
      cases,
      [&](Reply reply) { OnAction("DescribeDomainRecords", [reply](signing::Params&) { return reply; }); },
      [&] { return errs::ErrorOf(p->TestConnection(bg_)); }, "alidns", {"X-Request-ID", "rid-1"});
  // A 200 whose body is no error object is a success.
  OnAction("DescribeDomainRecords", [](signing::Params&) { return Reply::JSON(200, R"({"Code":7})"); });
  EXPECT_TRUE(p->TestConnection(bg_));
}

TEST_F(AlidnsTest, OversizedRepliesAndTransportFailures) {
  auto p = Make();
  OnAction("DescribeDomainRecords", [](signing::Params&) {
    return Reply::Text(200, std::string(10'485'761, ' '));
  });
  auto err = errs::ErrorOf(p->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "alidns response exceeds maximum size");
  EXPECT_EQ(adaptertest::Upstream(err), nullptr);
  OnAction("DescribeDomainRecords", [](signing::Params&) {
    return Reply::Text(200, std::string(10'485'760, ' '));
  });
  EXPECT_TRUE(p->TestConnection(bg_));

  // A body cut short is returned as the transport reported it.
  OnAction("DescribeDomainRecords", [](signing::Params&) {
    Reply cut = Reply::Text(200, "short");
    cut.WithHeader("Content-Length", "500");
    cut.close_connection = true;
    return cut;
  });
  err = errs::ErrorOf(p->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::As<apperror::Error>(err), nullptr) << err.Message();
  EXPECT_TRUE(httpclient::IsBodyReadFailure(err));

  err = adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(p->TestConnection(bg_)); },
                                       "request AliDNS API: GET ");
  // The query with its signature stays out of the message.
  EXPECT_EQ(err.Message().find("Signature="), std::string::npos) << err.Message();
}

TEST_F(AlidnsTest, EndedContextsPassThroughWithoutKind) {
  OnAction("DescribeDomainRecords", [](signing::Params&) { return Reply::Stalled(); });
  auto err = adaptertest::CancelledInFlight(
      [&] { return server_.RequestCount() > 0; },
      [&](const ctx::Context& c) { return errs::ErrorOf(Make()->TestConnection(c)); });
  EXPECT_EQ(err, ctx::Canceled());

  // The per-request deadline.
  err = errs::ErrorOf(Make(milliseconds(100))->TestConnection(bg_));
  EXPECT_EQ(err, ctx::DeadlineExceeded());
  EXPECT_EQ(apperror::KindOf(err), "internal");
}

}  // namespace
}  // namespace provider::alidns
