#include "internal/provider/huawei/huawei.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::huawei {
namespace {

using adaptertest::ExpectKind;
using fakehttp::Reply;
using nlohmann::json;

// 2026-01-02T03:04:05.9Z
const timeutil::Time kNow = timeutil::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) +
                            std::chrono::hours(3) + std::chrono::minutes(4) +
                            std::chrono::seconds(5) + std::chrono::milliseconds(900);

json Recordset(std::string id, std::string name, std::string type, json records, int ttl = 300,
               json description = nullptr) {
  return json{{"id", id},           {"name", name}, {"type", type},  {"ttl", ttl},
              {"records", records}, {"zone_id", "zid"}, {"status", "ACTIVE"}, {"weight", nullptr},
              {"description", description}};
}

std::string Page(json sets, std::optional<int64_t> total) {
  json body = {{"recordsets", sets}, {"links", {{"self", "x"}}}};
  if (total) body["metadata"] = {{"total_count", *total}};
  return body.dump();
}

class HuaweiTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_.Handle("GET", "/v2/zones", [](const fakehttp::Request& r) {
      if (r.Query("name") == "zone.test") {
        return Reply::JSON(200, R"({"zones":[{"id":"other","name":"sub.zone.test."},{"id":"z/1","name":"Zone.Test."}]})");
      }
      return Reply::JSON(200, R"({"zones":[]})");
    });
  }

  std::unique_ptr<Provider> Make() {
    Options options;
    options.clock = clock_;
    return Built(NewProvider(server_.URL() + "/", " AK-1 ", "SK-1", client_, options));
  }

  // Signs the recorded request again and compares.
  void ExpectSigned(const fakehttp::Request& r) {
    httpclient::Request check;
    check.method = r.method;
    check.url = server_.URL() + r.target;
    check.headers.Set("Content-Type", r.Header("Content-Type"));
    SignHWS(" AK-1 ", "SK-1", check, r.body, kNow);
    EXPECT_EQ(r.Header("Authorization"), check.headers.Get("Authorization")) << r.target;
    EXPECT_EQ(r.Header("X-Sdk-Date"), "20260102T030405Z");
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
  }

  static constexpr char kZoneRecords[] = "/v2.1/zones/z%2F1/recordsets";

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(kNow);
};

TEST_F(HuaweiTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://dns.test", "", "k", "huawei AccessKey and SecretKey must not be empty"},
      {"https://dns.test", "i", "\t", "huawei AccessKey and SecretKey must not be empty"},
      {"dns.test", "i", "k", "invalid Huawei Cloud DNS API URL \"dns.test\""},
      {"http://", "i", "k", "invalid Huawei Cloud DNS API URL \"http://\""},
      {"https://dns.test", " i ", " k ", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("i", "k", nullptr));
}

TEST_F(HuaweiTest, SignatureParts) {
  EXPECT_EQ(Escape("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(Escape("a b/c:d+é"), "a%20b%2Fc%3Ad%2B%C3%A9");
  EXPECT_EQ(CanonicalURI(""), "/");
  EXPECT_EQ(CanonicalURI("/v2/zones"), "/v2/zones/");
  EXPECT_EQ(CanonicalURI("/v2.1/recordsets/"), "/v2.1/recordsets/");
  EXPECT_EQ(CanonicalURI("/v2.1/zones/z%2F1:x/recordsets"), "/v2.1/zones/z%2F1%3Ax/recordsets/");
  EXPECT_EQ(CanonicalQueryString(""), "");
  EXPECT_EQ(CanonicalQueryString("offset=0&name=zone.test.&limit=500"),
            "limit=500&name=zone.test.&offset=0");
  EXPECT_EQ(CanonicalQueryString("k=b+c&k=a&A=~"), "A=~&k=a&k=b%20c");
}

TEST_F(HuaweiTest, SignsFixedInputs) {
  struct Case {
    std::string method;
    std::string url;
    std::string body;
    std::string signature;
  };
  const std::vector<Case> cases = {
      {"GET", "https://dns.myhuaweicloud.com/v2.1/recordsets?offset=0&name=zone.test.&limit=500", "",
       "eef10e057e02c7e5153b045e13b5d17d8ee6b20ff5d62bfd92674c53138b55fb"},
      {"PUT", "http://127.0.0.1:8443/v2.1/zones/zone:id/recordsets/rec%20id?k=b+c&k=a&A=~",
       R"({"name":"www.zone.test.","type":"A","ttl":300,"records":["192.0.2.1"]})",
       "a715408617c2dee7c9981b73459d2915477a8d5eb603f944b377af3eaca5e57c"},
  };
  for (const Case& c : cases) {
    httpclient::Request req;
    req.method = c.method;
    req.url = c.url;
    SignHWS("AK-EXAMPLE", "SK-EXAMPLE", req, c.body, kNow);
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(req.headers.Get("X-Sdk-Date"), "20260102T030405Z");
    EXPECT_EQ(req.headers.Get("X-Sdk-Content-Sha256").size(), 64u);
    EXPECT_EQ(req.headers.Get("Authorization"),
              "SDK-HMAC-SHA256 Access=AK-EXAMPLE, SignedHeaders=content-type;host;x-sdk-content-sha256;x-sdk-date, Signature=" +
                  c.signature)
        << c.url;
  }
  // An explicit Host header is what gets signed.
  httpclient::Request a;
  a.url = "http://127.0.0.1:1/v2/zones";
  httpclient::Request b = a;
  b.headers.Set("Host", "dns.myhuaweicloud.com");
  SignHWS("AK", "SK", a, "", kNow);
  SignHWS("AK", "SK", b, "", kNow);
  EXPECT_NE(a.headers.Get("Authorization"), b.headers.Get("Authorization"));
}

TEST_F(HuaweiTest, ConnectionTestIsASignedZoneList) {
  ASSERT_TRUE(Make()->TestConnection(bg_));
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v2/zones");
  ExpectSigned(requests[0]);
  EXPECT_TRUE(requests[0].Header("Authorization").starts_with("SDK-HMAC-SHA256 Access= AK-1 , SignedHeaders="));
  EXPECT_EQ(requests[0].Header("X-Sdk-Content-Sha256"),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  for (const char* body : {"", "[]", R"({"zones":{}})"}) {
    server_.Handle("GET", "/v2/zones", Reply::JSON(200, body));
    auto err = errs::ErrorOf(Make()->TestConnection(bg_));
    ExpectKind(err, "permanent_provider", "invalid huawei API response");
    EXPECT_TRUE(apperror::HasUpstreamDetail(err));
  }
}

TEST_F(HuaweiTest, ListsPagesAndKeepsNamesInsideTheZone) {
  server_.Handle("GET", "/v2.1/recordsets", [](const fakehttp::Request& r) {
    if (r.Query("offset") == "0") {
      return Reply::JSON(200, Page(json::array({
          Recordset("r1", "Zone.Test.", "A", {"192.0.2.1", "192.0.2.2"}, 0, "tamrik:m1"),
          Recordset("r2", "xzone.test.", "A", json::array()),
          Recordset("r3", "www.other.test.", "A", {"192.0.2.3"}),
          Recordset("r4", "WWW.zone.test.", "AAAA", {""}, 60, "note"),
      }), std::nullopt));
    }
    if (r.Query("offset") == "4") {
      return Reply::JSON(200, Page(json::array({Recordset("r5", "a.b.zone.test", "TXT", {"\"v\""}, 600, "tamrik:")}), 0));
    }
    return Reply::JSON(200, Page(json::array(), std::nullopt));
  });
  auto listed = Make()->ListRecords(bg_, " ZONE.test. ");
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::vector<Record> want = {
      {"r1", "Zone.Test", "A", "192.0.2.1", 300, "m1"},
      {"r4", "WWW.zone.test", "AAAA", "", 60, ""},
      {"r5", "a.b.zone.test", "TXT", "\"v\"", 600, ""},
  };
  EXPECT_EQ(*listed, want);
  auto requests = server_.RequestsFor("GET", "/v2.1/recordsets");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].raw_query, "limit=500&name=zone.test.&offset=0");
  EXPECT_EQ(requests[1].raw_query, "limit=500&name=zone.test.&offset=4");
  EXPECT_EQ(requests[2].raw_query, "limit=500&name=zone.test.&offset=5");
  ExpectSigned(requests[1]);

  // A reported total ends the listing without an empty page.
  server_.ClearRequests();
  server_.Handle("GET", "/v2.1/recordsets", [](const fakehttp::Request& r) {
    json sets = json::array();
    const int offset = std::stoi(r.Query("offset"));
    const int count = offset == 0 ? 500 : 200;
    for (int i = offset; i < offset + count; ++i) {
      sets.push_back(Recordset("r" + std::to_string(i), "h.zone.test.", "A", {"192.0.2.1"}));
    }
    return Reply::JSON(200, Page(sets, 700));
  });
  listed = Make()->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 700u);
  EXPECT_EQ(server_.RequestsFor("GET", "/v2.1/recordsets").size(), 2u);
}

TEST_F(HuaweiTest, ListingFailures) {
  ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, "  ")), "validation", "huawei zone name is required");
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Page(json::array({Recordset("r1", "a.zone.test.", "A", {"192.0.2.1"}), Recordset("r2", "b.zone.test.", "A", json::array())}), 2),
       "huawei returned an invalid DNS record"},
      {Page(json::array({Recordset("r1", "zone.test.", "", {"x"})}), 1), "huawei returned an invalid DNS record"},
      {"", "invalid huawei API response"},
      {R"({"recordsets":[{"records":"x"}]})", "invalid huawei API response"},
      {R"({"recordsets":[],"metadata":[]})", "invalid huawei API response"},
  };
  for (const Case& c : cases) {
    server_.Handle("GET", "/v2.1/recordsets", Reply::JSON(200, c.body));
    ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, "zone.test")), "permanent_provider", c.text);
  }
  // Full pages without an end stop at the page cap.
  server_.ClearRequests();
  server_.Handle("GET", "/v2.1/recordsets", [](const fakehttp::Request& r) {
    return Reply::JSON(200, Page(json::array({Recordset("r" + r.Query("offset"), "zone.test.", "A", {"192.0.2.1"})}), 0));
  });
  ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, "zone.test")), "permanent_provider",
             "huawei DNS record page limit exceeded");
  EXPECT_EQ(server_.RequestsFor("GET", "/v2.1/recordsets").size(), 1000u);
}

TEST_F(HuaweiTest, ChangesLookUpTheZoneAndEscapeIDs) {
  server_.Handle("POST", kZoneRecords, Reply::JSON(202, R"({"id":"new-1","name":"x","type":"A","records":["192.0.2.1"],"ttl":300})"));
  server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(202, "{}"); });
  auto p = Make();
  Record host{"", "WWW.zone.test", "A", "192.0.2.1", 0, "m-1"};
  auto created = p->CreateRecord(bg_, "Zone.Test.", host);
  ASSERT_TRUE(created) << created.error().Message();
  Record want = host;
  want.id = "new-1";
  want.ttl = 300;
  EXPECT_EQ(*created, want);
  created = p->CreateRecord(bg_, "zone.test", {"", "zone.test", "AAAA", "2001:db8::1", 120, ""});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->ttl, 120);
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {" rec/1 ", "a.zone.test", "A", "192.0.2.2", 0, "m"}));
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {" rec-2 ", "", "", "", 0, ""}));

  std::vector<fakehttp::Request> changes;
  for (const auto& r : server_.Requests()) {
    if (r.path == "/v2/zones") {
      EXPECT_EQ(r.raw_query, "name=zone.test");
    } else {
      changes.push_back(r);
    }
  }
  EXPECT_EQ(server_.RequestsFor("GET", "/v2/zones").size(), 4u);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(changes[0].method, "POST");
  EXPECT_EQ(changes[0].path, kZoneRecords);
  EXPECT_EQ(changes[0].body,
            R"({"name":"WWW.zone.test.","description":"tamrik:m-1","type":"A","ttl":300,"records":["192.0.2.1"],"weight":0})");
  ExpectSigned(changes[0]);
  EXPECT_EQ(changes[1].body,
            R"({"name":"zone.test.","type":"AAAA","ttl":120,"records":["2001:db8::1"],"weight":0})");
  EXPECT_EQ(changes[2].method, "PUT");
  EXPECT_EQ(changes[2].path, std::string(kZoneRecords) + "/rec%2F1");
  EXPECT_EQ(changes[2].body, R"({"name":"a.zone.test.","type":"A","ttl":300,"records":["192.0.2.2"]})");
  ExpectSigned(changes[2]);
  EXPECT_EQ(changes[3].method, "DELETE");
  EXPECT_EQ(changes[3].path, std::string(kZoneRecords) + "/rec-2");
  EXPECT_EQ(changes[3].body, "");
  ExpectSigned(changes[3]);

  // A created record set without an ID is an invalid reply.
  server_.Handle("POST", kZoneRecords, Reply::JSON(202, R"({"name":"x"})"));
  ExpectKind(errs::ErrorOf(p->CreateRecord(bg_, "zone.test", host)), "permanent_provider",
             "invalid huawei API response");
  // A 404 on delete is an error like any other.
  server_.Handle("DELETE", std::string(kZoneRecords) + "/gone", Reply::JSON(404, R"({"error_code":"DNS.0312","error_msg":"no"})"));
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {"gone", "", "", "", 0, ""})),
             "permanent_provider", "huawei service returned HTTP 404");
}

TEST_F(HuaweiTest, ChecksAndZoneLookupFailuresStopBeforeTheChange) {
  auto p = Make();
  struct Case {
    std::string op;
    Record record;
    std::string zone;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"create", {"", "a.zone.test", "a", "192.0.2.1", 0, ""}, "zone.test", "validation", "huawei only supports A and AAAA mutations"},
      {"create", {"", "a.zone.test", "CNAME", "", 0, ""}, "zone.test", "validation", "huawei DNS record name and value are invalid"},
      {"create", {"", "a.zone.test", "A", "192.0.2.1", 0, ""}, ".", "validation", "huawei zone name is required"},
      {"update", {" ", "a.zone.test", "A", "192.0.2.1", 0, ""}, "zone.test", "validation", "huawei DNS record ID is required"},
      {"delete", {"", "a.zone.test", "A", "192.0.2.1", 0, ""}, "zone.test", "validation", "huawei DNS record ID is required for deletion"},
  };
  for (const Case& c : cases) {
    errs::Error err;
    if (c.op == "create") err = errs::ErrorOf(p->CreateRecord(bg_, c.zone, c.record));
    if (c.op == "update") err = errs::ErrorOf(p->UpdateRecord(bg_, c.zone, c.record));
    if (c.op == "delete") err = errs::ErrorOf(p->DeleteRecord(bg_, c.zone, c.record));
    ExpectKind(err, c.kind, c.text);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  for (std::string_view op : {"create", "update", "delete"}) {
    Record r{"1", "a.missing.test", "A", "192.0.2.1", 0, ""};
    errs::Error err;
    if (op == "create") err = errs::ErrorOf(p->CreateRecord(bg_, "Missing.Test", r));
    if (op == "update") err = errs::ErrorOf(p->UpdateRecord(bg_, "Missing.Test", r));
    if (op == "delete") err = errs::ErrorOf(p->DeleteRecord(bg_, "Missing.Test", r));
    ExpectKind(err, "not_found", "huawei zone \"missing.test\" not found");
  }
  EXPECT_EQ(server_.RequestCount(), 3u);
}

// Replies shaped like the service's documented examples.
TEST_F(HuaweiTest, VendorDocumentedReplies) {
  // A record set as the service lists it.
  auto listed_set = [](std::string id, std::string name, std::string type, json records) {
    return json{{"id", id},
                {"name", name},
                {"description", nullptr},
                {"zone_id", "2c9eb155587194ec01587224c9f90149"},
                {"zone_name", "zone.test."},
                {"type", type},
                {"ttl", 300},
                {"records", records},
                {"create_at", "2016-11-17T12:03:17.827"},
                {"update_at", "2016-11-17T12:56:03.827"},
                {"status", "ACTIVE"},
                {"default", false},
                {"project_id", "e55c6f3dc4e34c9f86353b664ae0e70c"},
                {"links", {{"self", "https://dns.example.test/v2.1/zones/2c9e/recordsets/" + id}}},
                {"line", "default_view"},
                {"weight", nullptr}};
  };
  auto page = [](json sets, int64_t total) {
    return Reply::JSON(200, json{{"links", {{"self", "https://dns.example.test/v2.1/recordsets?limit=500"}}},
                                 {"recordsets", sets},
                                 {"metadata", {{"total_count", total}}}}
                                .dump());
  };
  const json documented = json::array({
      listed_set("2c9eb155587194ec01587224c9f9014a", "zone.test.", "SOA",
                 {"ns1.example.test. xx.zone.test. (1 7200 900 1209600 300)"}),
      listed_set("2c9eb155587194ec01587224c9f9014c", "www.zone.test.", "A", {"192.0.2.1", "192.0.2.2"}),
  });
  constexpr char kQuota[] = "DNS record quota exceeded";
  struct Case {
    std::string what;
    std::string method;
    std::string path;
    std::function<Reply(int offset)> reply;
    std::string want;  // listing: the IDs, comma-separated
    std::string kind;  // empty: the call succeeds; kQuota: a quota refusal
    std::string text;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"a listing", "GET", "/v2.1/recordsets", [&](int) { return page(documented, 2); },
       "2c9eb155587194ec01587224c9f9014a,2c9eb155587194ec01587224c9f9014c", "", "", 1},
      {"a page served again", "GET", "/v2.1/recordsets", [&](int) { return page(documented, 3); }, "",
       "permanent_provider", "invalid huawei API response", 2},
      {"the same page without a total", "GET", "/v2.1/recordsets", [&](int) { return page(documented, 0); }, "",
       "permanent_provider", "invalid huawei API response", 2},
      {"the record set quota", "POST", kZoneRecords,
       [](int) { return Reply::JSON(403, R"({"code":"DNS.0403","message":"Insufficient record set quota."})"); }, "",
       kQuota, "", 1},
      {"the record set quota, gateway form", "POST", kZoneRecords,
       [](int) {
         return Reply::JSON(403, R"({"error_code":"DNS.0403","error_msg":"Insufficient record set quota."})");
       },
       "", kQuota, "", 1},
      {"another refusal", "POST", kZoneRecords,
       [](int) { return Reply::JSON(403, R"({"code":"DNS.0012","message":"Permission denied."})"); }, "",
       "authorization", "huawei access denied", 1},
      {"a refused key", "POST", kZoneRecords,
       [](int) {
         return Reply::JSON(401, R"({"error_msg":"Incorrect IAM authentication information: verify aksk signature fail","error_code":"APIGW.0301","request_id":"5b21b2d0a3e3c0e2d6f5d1f0e7a9c3b4"})");
       },
       "", "permanent_provider",
       "huawei authentication failed: Incorrect IAM authentication information: verify aksk signature fail", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    server_.Handle(c.method, c.path, [&](const fakehttp::Request& r) {
      const std::string offset = r.Query("offset");
      return c.reply(offset.empty() ? 0 : std::stoi(offset));
    });
    auto p = Make();
    errs::Error err;
    if (c.method == "GET") {
      auto listed = p->ListRecords(bg_, "zone.test");
      err = errs::ErrorOf(listed);
      adaptertest::ExpectListing(listed, c.want, c.kind, c.text);
    } else {
      err = errs::ErrorOf(p->CreateRecord(bg_, "zone.test", {"", "www.zone.test", "A", "192.0.2.1", 0, ""}));
      EXPECT_EQ(provider::IsQuotaExceeded(err), c.kind == kQuota) << err.Message();
      if (c.kind == kQuota) {
        EXPECT_EQ(apperror::KindOf(err), "permanent_provider");
      } else {
        adaptertest::ExpectKind(err, c.kind, c.text);
      }
    }
    if (err) {
      EXPECT_TRUE(apperror::HasUpstreamDetail(err));
    }
    EXPECT_EQ(server_.RequestsFor(c.method, c.path).size(), c.requests);
  }
}

TEST_F(HuaweiTest, ClassifiesFailedReplies) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {401, R"({"error_code":"APIGW.0301","error_msg":"Incorrect IAM authentication information"})", "permanent_provider", "huawei authentication failed: Incorrect IAM authentication information"},
      {403, R"({"error_code":"APIGW.0302","error_msg":"denied"})", "permanent_provider", "huawei authentication failed: denied"},
      {400, R"({"error_code":"APIGW.0308","error_msg":"throttled"})", "permanent_provider", "huawei authentication failed: throttled"},
      {401, R"({"error_code":"APIGW.0304","error_msg":"x"})", "permanent_provider", "huawei authentication failed"},
      {403, R"({"error_code":"apigw.0301","error_msg":"x"})", "authorization", "huawei access denied"},
      {429, "", "rate_limit", "huawei rate limit exceeded"},
      {302, "", "permanent_provider", "huawei service returned HTTP 302"},
      {500, R"({"error_code":"APIGW.0301"})", "permanent_provider", "huawei authentication failed: "},
      {503, "<html>", "temporary", "huawei service returned HTTP 503"},
  };
  adaptertest::ExpectReplies(
      cases, [&](Reply reply) { server_.Handle("GET", "/v2/zones", std::move(reply)); },
      [&] { return errs::ErrorOf(Make()->TestConnection(bg_)); }, "huawei", {"X-Request-Id", "hw-1"});
}

TEST_F(HuaweiTest, TransportLimitsAndEndedContexts) {
  server_.Handle("GET", "/v2/zones", Reply::Text(200, std::string(10'485'761, ' ')).Chunked(1 << 20));
  auto err = errs::ErrorOf(Make()->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "huawei API response exceeds maximum size");
  EXPECT_FALSE(apperror::HasUpstreamDetail(err));

  server_.Handle("GET", "/v2/zones", Reply::Stalled());
  server_.ClearRequests();
  err = adaptertest::CancelledInFlight([&] { return server_.RequestCount() > 0; }, [&](const ctx::Context& c) {
    return errs::ErrorOf(Make()->CreateRecord(c, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, ""}));
  });
  EXPECT_EQ(err, ctx::Canceled());

  adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(Make()->TestConnection(bg_)); },
                                 "request huawei API: ");
}

}  // namespace
}  // namespace provider::huawei
