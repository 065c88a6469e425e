#include "internal/provider/dnspod/dnspod.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::dnspod {
namespace {

using adaptertest::ExpectKind;
using adaptertest::ExpectUpstream;
using fakehttp::Reply;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr char kOK[] = R"({"status":{"code":"1","message":"Action completed successful"}})";

json RemoteRecord(std::string id, std::string name, std::string type, std::string value,
                  std::string ttl, std::string remark = "") {
  return json{{"id", id},       {"name", name}, {"type", type},
              {"value", value}, {"ttl", ttl},   {"remark", remark}};
}

std::string Listing(json records, json total) {
  return json{{"status", {{"code", "1"}, {"message", "ok"}}},
              {"info", {{"record_total", total}}},
              {"records", records}}
      .dump();
}

// The form fields of a request body.
std::map<std::string, std::string> Form(const fakehttp::Request& r) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : httpclient::ParseQuery(r.body)) out[k] = v;
  return out;
}

class DnspodTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(200, kOK); });
  }

  std::unique_ptr<Provider> Make(milliseconds timeout = milliseconds(15000)) {
    Options options;
    options.request_timeout = timeout;
    return Built(NewProvider(server_.URL() + "/", " 12345 ", " tok en ", client_, options));
  }

  std::map<std::string, std::string> FormOf(size_t i) {
    auto requests = server_.Requests();
    if (i >= requests.size()) return {};
    return Form(requests[i]);
  }
};

TEST_F(DnspodTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://api.test", "", "t", "dnspod login user id and API token must not be empty"},
      {"https://api.test", "1", "\t", "dnspod login user id and API token must not be empty"},
      {"api.zone.test/", "1", "t", "invalid DNSPod API URL \"api.zone.test/\""},
      {"https:///", "1", "t", "invalid DNSPod API URL \"https:///\""},
      {"https://api.test/", "1", "t", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("1", "t", nullptr));
}

TEST_F(DnspodTest, TestConnectionPostsTheLoginToken) {
  ASSERT_TRUE(Make()->TestConnection(bg_));
  auto sent = server_.RequestsFor("POST", "/User.Detail");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].Header("Accept"), "application/json");
  EXPECT_EQ(sent[0].Header("User-Agent"), "tamrik/1.0 (tamrik DNS provider)");
  // Fields sorted, form-escaped, credentials untrimmed.
  EXPECT_EQ(sent[0].body, "format=json&login_token=+12345+%2C+tok+en+");
}

TEST_F(DnspodTest, NameSplitting) {
  struct Case {
    std::string name;
    std::string zone;
    std::string want_zone;
    std::string label;
  };
  const std::vector<Case> cases = {
      {"zone.test", "zone.test", "zone.test", "@"},
      {"", " zone.test. ", "zone.test", "@"},
      {"host.zone.test", "zone.test", "zone.test", "host"},
      {"host.other.test", "zone.test", "zone.test", "host.other.test"},
      {"host.Zone.TEST.", "Zone.TEST.", "Zone.TEST", "host"},
      {"host.zone.test", "Zone.TEST", "Zone.TEST", "host.zone.test"},
      {"ZONE.test", "zone.test", "zone.test", "ZONE.test"},
  };
  for (const Case& c : cases) {
    auto [zone, label] = SplitRecordName(c.name, c.zone);
    EXPECT_EQ(zone, c.want_zone) << c.name;
    EXPECT_EQ(label, c.label) << c.name;
  }
}

TEST_F(DnspodTest, ListingPagesAndKeepsZoneCase) {
  server_.Handle("POST", "/Record.List", [](const fakehttp::Request& r) {
    auto form = Form(r);
    int offset = std::stoi(form["offset"]);
    json records = json::array();
    for (int i = 0; i < (offset < 200 ? 100 : 50); ++i) {
      records.push_back(RemoteRecord(std::to_string(offset + i), "h" + std::to_string(offset + i), "A",
                                     "192.0.2.1", "600"));
    }
    if (offset == 0) {
      records[0] = RemoteRecord("a", "@", "A", "192.0.2.9", "120", "tamrik:abc");
      records[1] = RemoteRecord("b", "", "TXT", "x", "ten", "tamrik:");
      records[2] = RemoteRecord("c", "www", "AAAA", "2001:db8::1", "", "TAMRIK:abc");
    }
    return Reply::JSON(200, Listing(records, "250"));
  });
  auto got = Make()->ListRecords(bg_, " Zone.TEST. ");
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_EQ(got->size(), 250u);
  EXPECT_EQ((*got)[0], (Record{"a", "Zone.TEST", "A", "192.0.2.9", 120, "abc"}));
  EXPECT_EQ((*got)[1], (Record{"b", "Zone.TEST", "TXT", "x", 0, ""}));
  EXPECT_EQ((*got)[2], (Record{"c", "www.Zone.TEST", "AAAA", "2001:db8::1", 0, ""}));
  auto sent = server_.RequestsFor("POST", "/Record.List");
  ASSERT_EQ(sent.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    auto form = Form(sent[i]);
    EXPECT_EQ(form["domain"], "Zone.TEST");
    EXPECT_EQ(form["offset"], std::to_string(i * 100));
    EXPECT_EQ(form["length"], "100");
    EXPECT_EQ(form["login_token"], " 12345 , tok en ");
  }
}

TEST_F(DnspodTest, ListingFailures) {
  auto p = Make();
  ExpectKind(p->ListRecords(bg_, " . ").error(), "validation", "dnspod zone name is required");
  EXPECT_EQ(server_.RequestCount(), 0u);

  const json one = json::array({RemoteRecord("1", "a", "A", "192.0.2.1", "600")});
  // A total that cannot be read never passes for a complete listing.
  for (std::string body : {Listing(one, "many"), Listing(one, 3), Listing(one, ""),
                           json{{"status", {{"code", "1"}}}, {"records", one}}.dump(),
                           json{{"status", {{"code", "1"}}}, {"records", {{"id", 1}}}, {"info", {{"record_total", "1"}}}}.dump(),
                           Listing(json::array({{{"id", true}}}), "1")}) {
    server_.Handle("POST", "/Record.List", Reply::JSON(200, body));
    auto got = p->ListRecords(bg_, "zone.test");
    ASSERT_FALSE(got) << body;
    ExpectKind(got.error(), "permanent_provider", "invalid DNSPod record list response");
    EXPECT_EQ(adaptertest::Upstream(got.error()), nullptr);
  }

  // A status failure comes first.
  server_.Handle("POST", "/Record.List",
                 Reply::JSON(200, R"({"status":{"code":"-1","message":"login fail"}})"));
  auto got = p->ListRecords(bg_, "zone.test");
  ExpectKind(got.error(), "permanent_provider", "dnspod API error -1: login fail");
  ExpectUpstream(got.error(), "dnspod", 200);
}

TEST_F(DnspodTest, ListingStopsAfterAThousandPages) {
  // Every page brings a record of its own.
  server_.Handle("POST", "/Record.List", [](const fakehttp::Request& r) {
    return Reply::JSON(200, Listing(json::array({RemoteRecord(Form(r)["offset"], "a", "A", "192.0.2.1", "1")}),
                                    "999999"));
  });
  auto got = Make()->ListRecords(bg_, "zone.test");
  ExpectKind(got.error(), "permanent_provider", "dnspod record list page limit exceeded");
  EXPECT_EQ(server_.RequestCount(), 1000u);
}

TEST_F(DnspodTest, CreateMergesTheReplyID) {
  server_.Handle("POST", "/Record.Create",
                 Reply::JSON(200, R"({"status":{"code":"1"},"record":{"id":"16894439","name":"host","status":"enable"}})"));
  auto p = Make();
  const Record in{"", "host.Zone.TEST", "A", "192.0.2.7", 0, "0123456789abcdef0123456789abcdef"};
  auto got = p->CreateRecord(bg_, "Zone.TEST.", in);
  ASSERT_TRUE(got) << got.error().Message();
  Record want = in;
  want.id = "16894439";
  want.ttl = 600;
  EXPECT_EQ(*got, want);
  auto form = FormOf(0);
  EXPECT_EQ(form["domain"], "Zone.TEST");
  EXPECT_EQ(form["sub_domain"], "host");
  EXPECT_EQ(form["record_type"], "A");
  EXPECT_EQ(form["value"], "192.0.2.7");
  EXPECT_EQ(form["ttl"], "600");
  EXPECT_EQ(form["remark"], "tamrik:0123456789abcdef0123456789abcdef");
  EXPECT_EQ(form["record_line"], "默认");
  EXPECT_EQ(form["format"], "json");

  // An empty marker still sends "remark".
  server_.ClearRequests();
  got = p->CreateRecord(bg_, "zone.test", {"", "zone.test.", "AAAA", "2001:db8::9", 30, ""});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->ttl, 30);
  form = FormOf(0);
  EXPECT_EQ(form["sub_domain"], "@");
  EXPECT_EQ(form["ttl"], "30");
  ASSERT_TRUE(form.contains("remark"));
  EXPECT_EQ(form["remark"], "");

  // Replies without a usable ID.
  for (std::string body : {std::string(kOK), std::string(R"({"status":{"code":"1"},"record":{"id":""}})"),
                           std::string(R"({"status":{"code":"1"},"record":{"id":7.5}})"),
                           std::string(R"({"status":{"code":"1"},"record":[]})")}) {
    server_.Handle("POST", "/Record.Create", Reply::JSON(200, body));
    got = p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, ""});
    ASSERT_FALSE(got) << body;
    ExpectKind(got.error(), "permanent_provider", "invalid DNSPod create response");
  }
}

// Replies shaped like the service's documented examples; record IDs come
// as text in some replies and as numbers in others.
TEST_F(DnspodTest, VendorDocumentedReplies) {
  constexpr char kStatus[] =
      R"("status":{"code":"1","message":"Action completed successful","created_at":"2014-06-05 09:58:40"})";
  auto listed_record = [](json id, std::string name, std::string type, std::string value) {
    return json{{"id", id},       {"name", name}, {"line", "默认"},      {"type", type},   {"ttl", "600"},
                {"value", value}, {"mx", "0"},    {"enabled", "1"},      {"status", "enabled"},
                {"monitor_status", ""},           {"remark", ""},        {"updated_on", "2014-06-05 09:47:59"}};
  };
  auto listing = [&](json records, std::string total) {
    json doc = json::parse(std::string("{") + kStatus + "}");
    doc["domain"] = {{"id", "9"}, {"name", "zone.test"}, {"punycode", "zone.test"}, {"grade", "DP_Free"}};
    doc["info"] = {{"sub_domains", total}, {"record_total", total}};
    doc["records"] = records;
    return Reply::JSON(200, doc.dump());
  };
  const json documented = json::array({
      listed_record("50", "@", "A", "96.126.115.73"), listed_record("49", "@", "MX", "cloudmx.qq.com."),
      listed_record("46", "@", "NS", "a.dnspod.com."),
  });
  const json numeric = json::array({listed_record(50, "@", "A", "96.126.115.73"),
                                    listed_record(51, "www", "AAAA", "2001:db8::1")});
  // Ten records from the first one on.
  auto ten = [&](int first) {
    json records = json::array();
    for (int i = 0; i < 10; ++i) records.push_back(listed_record(first + i, "h", "A", "192.0.2.1"));
    return records;
  };
  struct Case {
    std::string what;
    std::string path;
    std::function<Reply(int offset)> reply;
    std::string want;  // listing: the IDs, comma-separated; create: the ID returned
    std::string error;  // empty: the call succeeds
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"a listing", "/Record.List", [&](int) { return listing(documented, "3"); }, "50,49,46", "", 1},
      {"numeric IDs in a listing", "/Record.List", [&](int) { return listing(numeric, "2"); }, "50,51", "", 1},
      {"a page served again", "/Record.List", [&](int) { return listing(ten(0), "250"); }, "",
       "invalid DNSPod record list response", 2},
      // Pages of ten, each repeating half of the one before: three pages of
      // ten hold the total, but not its records.
      {"more pages than the total allows", "/Record.List",
       [&](int offset) { return listing(ten(offset / 100 * 5), "25"); }, "", "invalid DNSPod record list response", 3},
      {"a create", "/Record.Create",
       [&](int) {
         return Reply::JSON(200, std::string("{") + kStatus + R"(,"record":{"id":"16894439","name":"@","status":"enable"}})");
       },
       "16894439", "", 1},
      {"a create answered with a numeric ID", "/Record.Create",
       [&](int) {
         return Reply::JSON(200, std::string("{") + kStatus + R"(,"record":{"id":16894439,"name":"@","status":"enable"}})");
       },
       "16894439", "", 1},
      {"a modify answered with a numeric ID", "/Record.Modify",
       [&](int) {
         return Reply::JSON(200, std::string("{") + kStatus +
                                     R"(,"record":{"id":16894439,"name":"@","value":"192.0.2.7","status":"enable"}})");
       },
       "", "", 1},
      {"a refusal", "/Record.Create",
       [](int) {
         return Reply::JSON(200, R"({"status":{"code":"-1","message":"登录失败","created_at":"2014-06-05 09:58:40"}})");
       },
       "", "dnspod API error -1: 登录失败", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    server_.Handle("POST", c.path, [&](const fakehttp::Request& r) {
      auto form = Form(r);
      return c.reply(form.contains("offset") ? std::stoi(form["offset"]) : 0);
    });
    auto p = Make();
    const std::string_view kind = c.error.empty() ? "" : "permanent_provider";
    if (c.path == "/Record.List") {
      adaptertest::ExpectListing(p->ListRecords(bg_, "zone.test"), c.want, kind, c.error);
    } else if (c.path == "/Record.Create") {
      auto created = p->CreateRecord(bg_, "zone.test", {"", "zone.test", "A", "192.0.2.7", 0, ""});
      adaptertest::ExpectOutcome(errs::ErrorOf(created), created ? created->id : "", c.want, kind, c.error);
    } else {
      adaptertest::ExpectOutcome(
          errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"16894439", "zone.test", "A", "192.0.2.7", 0, ""})), "",
          c.want, kind, c.error);
    }
    EXPECT_EQ(server_.RequestsFor("POST", c.path).size(), c.requests);
  }
}

TEST_F(DnspodTest, MutationChecks) {
  struct Case {
    Record record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"1", " ", "A", "192.0.2.1", 0, ""}, "dnspod record name, value, and TTL are invalid"},
      {{"1", "a.zone.test", "A", "192.0.2.1", -5, ""}, "dnspod record name, value, and TTL are invalid"},
      {{"1", "a.zone.test", "TXT", "text", 0, ""}, "dnspod record value is not an IP address"},
      {{"1", "a.zone.test", "A", "2001:db8::1", 0, ""}, "dnspod A record requires an IPv4 address"},
      {{"1", "a.zone.test", "AAAA", "::ffff:192.0.2.1", 0, ""}, "dnspod AAAA record requires an IPv6 address"},
      {{"1", "a.zone.test", "a", "192.0.2.1", 0, ""}, "dnspod only supports A and AAAA mutations"},
  };
  auto p = Make();
  for (const Case& c : cases) {
    ExpectKind(p->CreateRecord(bg_, "zone.test", c.record).error(), "validation", c.text);
    ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", c.record)), "validation", c.text);
  }
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {" ", "a.zone.test", "A", "192.0.2.1", 0, ""})),
             "validation", "dnspod record ID is required");
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {"", "", "", "", 0, ""})), "validation",
             "dnspod record ID is required for deletion");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(DnspodTest, UpdateAndDelete) {
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {" 42 ", "host.other.test", "A", "192.0.2.1", 0, ""}));
  auto form = FormOf(0);
  EXPECT_EQ(server_.Requests()[0].path, "/Record.Modify");
  EXPECT_EQ(form["record_id"], " 42 ");
  EXPECT_EQ(form["sub_domain"], "host.other.test");
  EXPECT_EQ(form["ttl"], "600");
  ASSERT_TRUE(form.contains("remark"));
  EXPECT_EQ(form["remark"], "");
  EXPECT_EQ(form["record_line"], "默认");

  ASSERT_TRUE(p->DeleteRecord(bg_, " Zone.TEST. ", {" 42", "", "", "", 0, ""}));
  form = FormOf(1);
  EXPECT_EQ(server_.Requests()[1].path, "/Record.Delete");
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"domain", "Zone.TEST"},
                                                      {"format", "json"},
                                                      {"login_token", " 12345 , tok en "},
                                                      {"record_id", " 42"}}));
}

TEST_F(DnspodTest, StatusAndHTTPClasses) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {200, R"({"status":{"code":"8","message":"too many"}})", "permanent_provider", "dnspod API error 8: too many"},
      {200, R"({"status":{}})", "permanent_provider", "dnspod API error : "},
      {200, R"({"status":{"code":1}})", "permanent_provider", "invalid DNSPod API response"},
      {200, "not json", "permanent_provider", "invalid DNSPod API response"},
      {200, "[]", "permanent_provider", "invalid DNSPod API response"},
      {401, "", "permanent_provider", "dnspod authentication failed"},
      {403, "", "authorization", "dnspod access denied"},
      {404, kOK, "permanent_provider", "dnspod service returned HTTP 404"},
      {429, "", "rate_limit", "dnspod rate limit exceeded"},
      {500, "", "temporary", "dnspod service returned HTTP 500"},
  };
  auto p = Make();
  adaptertest::ExpectReplies(
      cases, [&](Reply reply) { server_.Handle("POST", "/User.Detail", std::move(reply)); },
      [&] { return errs::ErrorOf(p->TestConnection(bg_)); }, "dnspod");
}

TEST_F(DnspodTest, TransportFailuresAndDeadlines) {
  auto p = Make();
  server_.Handle("POST", "/User.Detail", Reply::Text(200, std::string(10'485'761, ' ')));
  auto err = errs::ErrorOf(p->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "dnspod API response exceeds maximum size");
  EXPECT_EQ(adaptertest::Upstream(err), nullptr);

  Reply cut = Reply::Text(200, "short");
  cut.WithHeader("Content-Length", "500");
  cut.close_connection = true;
  server_.Handle("POST", "/User.Detail", cut);
  err = errs::ErrorOf(p->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(errs::As<apperror::Error>(err), nullptr) << err.Message();
  EXPECT_TRUE(httpclient::IsBodyReadFailure(err));

  server_.Handle("POST", "/User.Detail", Reply::Stalled());
  err = errs::ErrorOf(Make(milliseconds(100))->TestConnection(bg_));
  EXPECT_EQ(err, ctx::DeadlineExceeded());

  auto [context, cancel] = ctx::WithCancel(bg_);
  cancel();
  err = errs::ErrorOf(p->TestConnection(context));
  EXPECT_EQ(err, ctx::Canceled());

  adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(p->TestConnection(bg_)); },
                                 "request DNSPod API: POST ");
}

}  // namespace
}  // namespace provider::dnspod
