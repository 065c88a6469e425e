#include "internal/provider/baidu/baidu.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::baidu {
namespace {

using adaptertest::ExpectKind;
using adaptertest::ExpectUpstream;
using fakehttp::Reply;
using nlohmann::json;

constexpr char kKeyID[] = "AK1";
constexpr char kSecret[] = "SK1";
constexpr char kList[] = "/api/v1/domain/resolve/list";
constexpr char kAdd[] = "/api/v1/domain/resolve/add";
constexpr char kEdit[] = "/api/v1/domain/resolve/edit";
constexpr char kDelete[] = "/api/v1/domain/resolve/delete";

timeutil::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
  return timeutil::Time(std::chrono::sys_days(std::chrono::year(y) / mo / d)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(s);
}

json RemoteRecord(uint64_t id, std::string domain, std::string type, std::string rdata, int ttl) {
  return json{{"recordId", id}, {"domain", domain}, {"view", "DEFAULT"}, {"rdtype", type},
              {"ttl", ttl},     {"rdata", rdata},   {"zoneName", "zone.test"}, {"status", "RUNNING"}};
}

class BaiduTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_.SetFallback([this](const fakehttp::Request& r) {
      if (!SignatureValid(r)) return Reply::JSON(403, R"({"code":"SignatureDoesNotMatch","message":"bad"})");
      return Reply::JSON(200, R"({"totalCount":0,"result":[]})");
    });
  }

  // Recomputes the signature from what arrived.
  static bool SignatureValid(const fakehttp::Request& r) {
    httpclient::Request check;
    check.method = r.method;
    check.url = "http://" + r.Header("Host") + r.target;
    check.body = r.body;
    auto date = timeutil::ParseRFC3339(r.Header("x-bce-date"));
    if (!date || !SignBCE(check, kKeyID, kSecret, *date)) return false;
    return check.headers.Get("Authorization") == r.Header("Authorization") &&
           check.headers.Get("x-bce-content-sha256") == r.Header("x-bce-content-sha256");
  }

  void On(const std::string& path, Reply reply) {
    server_.Handle("POST", path, [reply](const fakehttp::Request& r) {
      if (!SignatureValid(r)) return Reply::JSON(403, R"({"code":"SignatureDoesNotMatch","message":"bad"})");
      return reply;
    });
  }

  std::unique_ptr<Provider> Make() {
    Options options;
    options.clock = clock_;
    return Built(NewProvider(server_.URL() + "/api/?tenant=t1", kKeyID, kSecret, client_, options));
  }

  json BodyOf(const fakehttp::Request& r) { return json::parse(r.body); }

  std::shared_ptr<timeutil::FakeClock> clock_ =
      std::make_shared<timeutil::FakeClock>(At(2024, 1, 2, 3, 4, 5) + std::chrono::milliseconds(700));
};

TEST_F(BaiduTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://api.test", " ", "s", "baidu AccessKeyId and SecretAccessKey must not be empty"},
      {"https://api.test", "k", "", "baidu AccessKeyId and SecretAccessKey must not be empty"},
      {"api.zone.test", "k", "s", "invalid Baidu Cloud API URL \"api.zone.test\""},
      {"https://api.test", "k", "s", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("k", "s", nullptr));
}

TEST_F(BaiduTest, SignerOnFixedInputs) {
  struct Case {
    std::string url;
    std::string body;
    std::string key;
    std::string secret;
    std::string body_hash;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.1:8080/v1/domain/resolve/list", R"({"domain":"zone.test","pageNum":1,"pageSize":500})",
       "AK", "SK", "1e904fffc63782e59f66dceddb58c243f7433b33760500059a5977842f020239",
       "bce-auth-v1/AK/2024-01-02T03:04:05Z/1800/host;x-bce-content-sha256;x-bce-date/"
       "6ecc0e3216768d0f034c89c385d196b6b97e16eea1aefa85d7dad3bc2dcc89ff"},
      {"https://bcd.baidubce.com/v1/domain/resolve/add?ignored=1", "", "ak id", "s k",
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "bce-auth-v1/ak id/2024-01-02T03:04:05Z/1800/host;x-bce-content-sha256;x-bce-date/"
       "f29ce72e9fa0c5003adad92c570d78f16affe5374a78c60bf4396232b9b0a0d7"},
  };
  for (const Case& c : cases) {
    httpclient::Request req;
    req.method = "POST";
    req.url = c.url;
    req.body = c.body;
    ASSERT_TRUE(SignBCE(req, c.key, c.secret, At(2024, 1, 2, 3, 4, 5) + std::chrono::milliseconds(999)));
    EXPECT_EQ(req.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(req.headers.Get("x-bce-date"), "2024-01-02T03:04:05Z");
    EXPECT_EQ(req.headers.Get("x-bce-content-sha256"), c.body_hash);
    EXPECT_EQ(req.headers.Get("Authorization"), c.authorization);
  }

  struct URICase {
    std::string path;
    std::string uri;
  };
  const std::vector<URICase> uris = {
      {"", "/"}, {"/", "/"}, {"/v1/a/", "/v1/a"}, {"/a b/c~d*", "/a%20b/c~d%2A"}, {"//x", "//x"},
  };
  for (const URICase& c : uris) EXPECT_EQ(CanonicalURI(c.path), c.uri) << c.path;
  EXPECT_EQ(Escape("2024-01-02T03:04:05Z"), "2024-01-02T03%3A04%3A05Z");
}

TEST_F(BaiduTest, TestConnectionIsASignedListing) {
  ASSERT_TRUE(Make()->TestConnection(bg_));
  auto sent = server_.RequestsFor("POST", kList);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"domain":"","pageNum":1,"pageSize":1})");
  EXPECT_EQ(sent[0].raw_query, "tenant=t1");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(sent[0].Header("x-bce-date"), "2024-01-02T03:04:05Z");
  EXPECT_TRUE(sent[0].Header("Authorization").starts_with("bce-auth-v1/AK1/2024-01-02T03:04:05Z/1800/"));
  EXPECT_TRUE(SignatureValid(sent[0]));

  for (std::string body : {std::string("[]"), std::string(R"({"totalCount":"1"})"),
                           std::string(R"({"result":[{"recordId":-1}]})")}) {
    On(kList, Reply::JSON(200, body));
    auto err = errs::ErrorOf(Make()->TestConnection(bg_));
    ExpectKind(err, "permanent_provider", "invalid baidu API response");
    ExpectUpstream(err, "baidu", 200);
  }
}

TEST_F(BaiduTest, ListingPagesAndConvertsRecords) {
  server_.Handle("POST", kList, [](const fakehttp::Request& r) {
    json req = json::parse(r.body);
    int page = req["pageNum"];
    json result = json::array();
    int count = page == 1 ? 500 : 100;
    for (int i = 0; i < count; ++i) {
      result.push_back(RemoteRecord(1000 + (page - 1) * 500 + i, "h", "A", "192.0.2.1", 600));
    }
    if (page == 1) {
      result[0] = RemoteRecord(18446744073709551615ull, "@", "A", "192.0.2.2", 0);
      result[1] = RemoteRecord(2, "", "TXT", "hello", 60);
      result[2] = RemoteRecord(3, "Www", "AAAA", "2001:db8::1", 120);
    }
    return Reply::JSON(200, json{{"totalCount", 600}, {"result", result}}.dump());
  });
  auto got = Make()->ListRecords(bg_, " Zone.TEST. ");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 600u);
  EXPECT_EQ((*got)[0], (Record{"18446744073709551615", "zone.test", "A", "192.0.2.2", 300, ""}));
  EXPECT_EQ((*got)[1], (Record{"2", "zone.test", "TXT", "hello", 60, ""}));
  EXPECT_EQ((*got)[2], (Record{"3", "Www.zone.test", "AAAA", "2001:db8::1", 120, ""}));
  auto sent = server_.RequestsFor("POST", kList);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"({"domain":"zone.test","pageNum":1,"pageSize":500})");
  EXPECT_EQ(sent[1].body, R"({"domain":"zone.test","pageNum":2,"pageSize":500})");
}

TEST_F(BaiduTest, ListingEndsOnAnEmptyPageOrFails) {
  auto p = Make();
  ExpectKind(p->ListRecords(bg_, " ").error(), "validation", "baidu zone name is required");

  // Without a positive total the listing runs until an empty page.
  server_.Handle("POST", kList, [](const fakehttp::Request& r) {
    int page = json::parse(r.body)["pageNum"];
    json result = json::array();
    if (page < 3) result.push_back(RemoteRecord(page, "a", "A", "192.0.2.1", 1));
    return Reply::JSON(200, json{{"totalCount", 0}, {"result", result}}.dump());
  });
  auto got = p->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 2u);
  EXPECT_EQ(server_.RequestsFor("POST", kList).size(), 3u);

  On(kList, Reply::JSON(200, json{{"result", {RemoteRecord(1, "a", "A", "", 1)}}}.dump()));
  ExpectKind(p->ListRecords(bg_, "zone.test").error(), "permanent_provider",
             "baidu returned an invalid DNS record");
}

TEST_F(BaiduTest, ListingStopsAfterAThousandPages) {
  // Every page brings a record of its own.
  server_.Handle("POST", kList, [](const fakehttp::Request& r) {
    const int64_t page = json::parse(r.body)["pageNum"];
    return Reply::JSON(200, json{{"totalCount", -1},
                                 {"result", {RemoteRecord(page, "a", "A", "192.0.2.1", 1)}}}
                                .dump());
  });
  auto got = Make()->ListRecords(bg_, "zone.test");
  ExpectKind(got.error(), "permanent_provider", "baidu record list page limit exceeded");
  EXPECT_EQ(server_.RequestCount(), 1000u);
}

TEST_F(BaiduTest, CreateSendsTheRecordAndTakesTheNewID) {
  On(kAdd, Reply::JSON(200, R"({"code":0,"message":"ok","recordId":7788})"));
  auto p = Make();
  const Record in{"", "Host.Zone.Test.", "A", "192.0.2.9", 0, "marker"};
  auto got = p->CreateRecord(bg_, "zone.test", in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Record{"7788", "Host.Zone.Test.", "A", "192.0.2.9", 300, "marker"}));
  auto sent = server_.RequestsFor("POST", kAdd);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"({"domain":"host","rdType":"A","ttl":300,"rdata":"192.0.2.9","zoneName":"zone.test"})");

  // Replies of the wrong shape.
  for (std::string body : {std::string(R"({"code":"ok","recordId":5})"), std::string("[]"),
                           std::string(R"({"recordId":"5"})")}) {
    On(kAdd, Reply::JSON(200, body));
    got = p->CreateRecord(bg_, "zone.test", {"", "zone.test", "AAAA", "2001:db8::1", 60, ""});
    ASSERT_FALSE(got) << body;
    ExpectKind(got.error(), "permanent_provider", "invalid baidu API response");
    ExpectUpstream(got.error(), "baidu", 200);
  }
  EXPECT_EQ(json::parse(server_.RequestsFor("POST", kAdd).back().body)["domain"], "@");
}

// Replies shaped like the service's documented examples.
TEST_F(BaiduTest, VendorDocumentedReplies) {
  // A listing page: "count" records numbered from "first", and the total.
  auto list_page = [](uint64_t first, int count, int64_t total) {
    json result = json::array();
    for (int i = 0; i < count; ++i) {
      result.push_back(RemoteRecord(first + i, "www", "A", "192.0.2." + std::to_string(i + 1), 300));
    }
    return Reply::JSON(200, json{{"orderBy", ""}, {"order", "asc"}, {"pageNo", 1}, {"pageSize", 500},
                                 {"totalCount", total}, {"result", result}}
                                .dump());
  };
  struct Case {
    std::string what;
    std::string path;
    std::function<Reply(int64_t page)> reply;
    // A listing: the IDs listed, comma-separated; a create: the ID returned.
    std::string want;
    std::string kind;  // empty: the call succeeds
    std::string text;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"a listing", kList, [&](int64_t) { return list_page(1001, 2, 2); }, "1001,1002", "", "", 1},
      {"a page served again", kList, [&](int64_t) { return list_page(1001, 2, 3); }, "",
       "permanent_provider", "invalid baidu API response", 2},
      {"the same page without a total", kList, [&](int64_t) { return list_page(1001, 2, 0); }, "",
       "permanent_provider", "invalid baidu API response", 2},
      // Pages of ten, each repeating half of the one before: three pages of
      // ten hold the total, but not its records.
      {"more pages than the total allows", kList,
       [&](int64_t page) { return list_page(static_cast<uint64_t>(page) * 5, 10, 25); }, "",
       "permanent_provider", "invalid baidu API response", 3},
      {"a create answered with an empty object", kAdd, [](int64_t) { return Reply::JSON(200, "{}"); },
       "caller-7", "", "", 1},
      {"a create answered with code and message", kAdd,
       [](int64_t) { return Reply::JSON(200, R"({"code":0,"message":"success"})"); }, "caller-7", "", "", 1},
      {"a create answered with the new ID", kAdd,
       [](int64_t) { return Reply::JSON(200, R"({"code":0,"message":"success","recordId":5000123})"); },
       "5000123", "", "", 1},
      {"a refused create", kAdd,
       [](int64_t) {
         return Reply::JSON(400, R"({"requestId":"ae2225f7-1c2e-427a-a1ad-5413b762957d","code":"InvalidParameter","message":"rdata is invalid"})");
       },
       "", "permanent_provider", "baidu service returned HTTP 400", 1},
      {"a refused key", kList,
       [](int64_t) {
         return Reply::JSON(403, R"({"requestId":"ae2225f7-1c2e-427a-a1ad-5413b762957d","code":"AccessDenied","message":"Access denied."})");
       },
       "", "permanent_provider", "baidu authentication failed: Access denied.", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    server_.Handle("POST", c.path, [&](const fakehttp::Request& r) {
      if (!SignatureValid(r)) return Reply::JSON(403, R"({"code":"SignatureDoesNotMatch","message":"bad"})");
      return c.reply(json::parse(r.body).value("pageNum", int64_t{0}));
    });
    auto p = Make();
    if (c.path == kList) {
      adaptertest::ExpectListing(p->ListRecords(bg_, "zone.test"), c.want, c.kind, c.text);
    } else {
      auto created = p->CreateRecord(bg_, "zone.test", {"caller-7", "www.zone.test", "A", "192.0.2.1", 0, ""});
      adaptertest::ExpectOutcome(errs::ErrorOf(created), created ? created->id : "", c.want, c.kind, c.text);
      if (!created) {
        EXPECT_TRUE(apperror::HasUpstreamDetail(created.error()));
      }
    }
    EXPECT_EQ(server_.RequestsFor("POST", c.path).size(), c.requests);
  }
}

TEST_F(BaiduTest, UpdateAndDelete) {
  auto p = Make();
  On(kEdit, Reply::JSON(200, R"({"code":"anything"})"));
  On(kDelete, Reply::JSON(200, "not json at all"));
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {" 42 ", "www.zone.test", "AAAA", "2001:db8::5", 0, ""}));
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {"18446744073709551615", "www.zone.test", "", "", 0, ""}));
  EXPECT_EQ(server_.RequestsFor("POST", kEdit)[0].body,
            R"({"recordId":42,"domain":"www","rdType":"AAAA","ttl":300,"rdata":"2001:db8::5","zoneName":"zone.test"})");
  EXPECT_EQ(server_.RequestsFor("POST", kDelete)[0].body,
            R"({"recordId":18446744073709551615,"domain":"www","zoneName":"zone.test"})");

  server_.ClearRequests();
  struct Case {
    Record record;
    std::string text;
  };
  const std::vector<Case> updates = {
      {{"", "a.zone.test", "A", "192.0.2.1", 0, ""}, "baidu DNS record ID is required"},
      {{"1", " ", "A", "192.0.2.1", 0, ""}, "baidu DNS record name and value are invalid"},
      {{"1", "a.zone.test", "CNAME", "x", 0, ""}, "baidu only supports A and AAAA mutations"},
      {{"12a", "a.zone.test", "A", "192.0.2.1", 0, ""}, "baidu DNS record ID is invalid"},
      {{"-1", "a.zone.test", "A", "192.0.2.1", 0, ""}, "baidu DNS record ID is invalid"},
      {{"18446744073709551616", "a.zone.test", "A", "192.0.2.1", 0, ""}, "baidu DNS record ID is invalid"},
  };
  for (const Case& c : updates) {
    ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", c.record)), "validation", c.text);
  }
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {" ", "", "", "", 0, ""})), "validation",
             "baidu DNS record ID is required for deletion");
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {"+5", "", "", "", 0, ""})), "validation",
             "baidu DNS record ID is invalid");
  ExpectKind(p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "a", "192.0.2.1", 0, ""}).error(),
             "validation", "baidu only supports A and AAAA mutations");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(BaiduTest, ErrorClassification) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {403, R"({"code":"SignatureDoesNotMatch","message":"sig bad","requestId":"r"})", "permanent_provider",
       "baidu authentication failed: sig bad"},
      {400, R"({"code":"InvalidAccessKeyId","message":"who"})", "permanent_provider", "baidu authentication failed: who"},
      {401, R"({"code":"ExpiredToken","message":"old"})", "permanent_provider", "baidu authentication failed: old"},
      {403, R"({"code":"accessdenied","message":"x"})", "authorization", "baidu access denied"},
      {403, "", "authorization", "baidu access denied"},
      {401, "{}", "permanent_provider", "baidu authentication failed"},
      {404, R"({"code":404})", "permanent_provider", "baidu service returned HTTP 404"},
      {429, "", "rate_limit", "baidu rate limit exceeded"},
      {502, R"({"code":"AccessDenied","message":"m"})", "permanent_provider", "baidu authentication failed: m"},
      {503, "{}", "temporary", "baidu service returned HTTP 503"},
  };
  auto p = Make();
  adaptertest::ExpectReplies(
      cases, [&](Reply reply) { server_.Handle("POST", kList, std::move(reply)); },
      [&] { return errs::ErrorOf(p->TestConnection(bg_)); }, "baidu");
}

TEST_F(BaiduTest, TransportFailures) {
  auto p = Make();
  server_.Handle("POST", kList, Reply::Text(200, std::string(10'485'761, ' ')));
  auto err = errs::ErrorOf(p->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "baidu API response exceeds maximum size");
  EXPECT_EQ(adaptertest::Upstream(err), nullptr);

  Reply cut = Reply::Text(200, "{");
  cut.WithHeader("Content-Length", "500");
  cut.close_connection = true;
  server_.Handle("POST", kList, cut);
  err = errs::ErrorOf(p->TestConnection(bg_));
  EXPECT_EQ(apperror::KindOf(err), "temporary");
  EXPECT_TRUE(err.Message().starts_with("temporary error: read baidu API response: ")) << err.Message();

  auto [context, cancel] = ctx::WithCancel(bg_);
  cancel();
  EXPECT_EQ(errs::ErrorOf(p->TestConnection(context)), ctx::Canceled());

  adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(p->TestConnection(bg_)); },
                                 "request baidu API: POST ");
}

}  // namespace
}  // namespace provider::baidu
