#include "internal/provider/cloudns/cloudns.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::cloudns {
namespace {

using adaptertest::ExpectKind;
using adaptertest::ExpectUpstream;
using fakehttp::Reply;
using nlohmann::json;

constexpr char kRecords[] = "/dns/records.json";
constexpr char kAdd[] = "/dns/add-record.json";
constexpr char kModify[] = "/dns/modify-record.json";
constexpr char kDelete[] = "/dns/delete-record.json";
constexpr char kSuccess[] = R"({"status":"Success","statusDescription":"done"})";

json RemoteRecord(std::string id, std::string host, std::string type, std::string value, json ttl) {
  return json{{"id", id}, {"type", type}, {"host", host}, {"record", value}, {"ttl", ttl}, {"status", 1}};
}

std::map<std::string, std::string> Form(const fakehttp::Request& r) {
  std::map<std::string, std::string> out;
  for (auto& [k, v] : httpclient::ParseQuery(r.body)) out[k] = v;
  return out;
}

class CloudnsTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(200, kSuccess); });
    server_.Handle("POST", kRecords, [this](const fakehttp::Request&) {
      std::lock_guard lock(mu_);
      return Reply::JSON(200, zone_.dump());
    });
  }

  std::unique_ptr<Provider> Make() {
    return Built(NewProvider(server_.URL() + "/dns/", " 123 ", "pa ss&word", client_));
  }

  void SetZone(json zone) {
    std::lock_guard lock(mu_);
    zone_ = std::move(zone);
  }

  std::mutex mu_;
  json zone_ = json::object();
};

TEST_F(CloudnsTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://api.test/dns/", "", "p", "cloudns auth-id and auth-password must not be empty"},
      {"https://api.test/dns/", "1", "\t", "cloudns auth-id and auth-password must not be empty"},
      {"api.zone.test", "1", "p", "invalid ClouDNS API URL \"api.zone.test\""},
      {"https://api.test/dns/", "1", "p", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("1", "p", nullptr));
}

TEST_F(CloudnsTest, TestConnectionSendsTheCredentialsAsForm) {
  server_.Handle("POST", "/dns/get-zones.json", Reply::JSON(200, R"({"zone.test":{"name":"zone.test"}})"));
  ASSERT_TRUE(Make()->TestConnection(bg_));
  auto sent = server_.RequestsFor("POST", "/dns/get-zones.json");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[0].body, "auth-id=+123+&auth-password=pa+ss%26word");

  server_.Handle("POST", "/dns/get-zones.json", Reply::JSON(200, "[]"));
  auto err = errs::ErrorOf(Make()->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "invalid cloudns API response");
  ExpectUpstream(err, "cloudns", 200);
}

TEST_F(CloudnsTest, TTLReading) {
  struct Case {
    json value;
    int64_t ttl;
  };
  const std::vector<Case> cases = {
      {300, 300},    {"300", 300}, {" 300 ", 300}, {"+300", 300}, {-5, -5},  {0, 0},     {"", 0},
      {"abc", 0},    {"3e2", 0},   {300.0, 0},     {true, 0},     {nullptr, 0}, {json::array(), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRawTTL(&c.value), c.ttl) << c.value.dump();
  EXPECT_EQ(ParseRawTTL(nullptr), 0);
}

TEST_F(CloudnsTest, ListingConvertsRecordsAndPages) {
  SetZone({{"1", RemoteRecord("1", "@", "A", "192.0.2.1", 300)},
           {"2", RemoteRecord("2", "", "TXT", "hello", "60")},
           {"3", RemoteRecord("3", "Www", "AAAA", "2001:db8::1", " 0 ")},
           {"4", RemoteRecord("4", "x", "A", "192.0.2.4", "n/a")}});
  auto got = Make()->ListRecords(bg_, " Zone.TEST. ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Record>{
                      {"1", "zone.test", "A", "192.0.2.1", 300, ""},
                      {"2", "zone.test", "TXT", "hello", 60, ""},
                      {"3", "Www.zone.test", "AAAA", "2001:db8::1", 3600, ""},
                      {"4", "x.zone.test", "A", "192.0.2.4", 3600, ""},
                  }));
  auto sent = server_.RequestsFor("POST", kRecords);
  ASSERT_EQ(sent.size(), 1u);
  auto form = Form(sent[0]);
  EXPECT_EQ(form["domain-name"], "zone.test");
  EXPECT_EQ(form["rows-per-page"], "100");
  EXPECT_EQ(form["page"], "1");

  // Exactly 100 records take a second request, answered by an empty object.
  server_.ClearRequests();
  server_.Handle("POST", kRecords, [](const fakehttp::Request& r) {
    json page = json::object();
    if (Form(r)["page"] == "1") {
      for (int i = 0; i < 100; ++i) page[std::to_string(i)] = RemoteRecord(std::to_string(i), "h", "A", "192.0.2.1", 1);
    }
    return Reply::JSON(200, page.dump());
  });
  got = Make()->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), 100u);
  sent = server_.RequestsFor("POST", kRecords);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(Form(sent[1])["page"], "2");
}

TEST_F(CloudnsTest, ListingFailures) {
  auto p = Make();
  ExpectKind(p->ListRecords(bg_, "").error(), "validation", "cloudns zone name is required");

  SetZone({{"1", RemoteRecord("1", "a", "A", "", 1)}});
  ExpectKind(p->ListRecords(bg_, "zone.test").error(), "permanent_provider", "cloudns returned an invalid DNS record");
  SetZone({{"1", RemoteRecord("1", "a", "", "192.0.2.1", 1)}});
  ExpectKind(p->ListRecords(bg_, "zone.test").error(), "permanent_provider", "cloudns returned an invalid DNS record");

  // An empty zone answers with an empty array: no records, no error.
  SetZone(json::array());
  auto empty = p->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_TRUE(empty->empty());

  for (json body : {json::array({1}), json{{"1", "text"}}, json{{"1", {{"id", 1}}}}}) {
    SetZone(body);
    auto got = p->ListRecords(bg_, "zone.test");
    ExpectKind(got.error(), "permanent_provider", "invalid cloudns API response");
    ExpectUpstream(got.error(), "cloudns", 200);
  }
}

TEST_F(CloudnsTest, ListingStopsAfterAThousandPages) {
  // Every page is full and brings records of its own.
  server_.Handle("POST", kRecords, [](const fakehttp::Request& r) {
    const std::string page = Form(r)["page"];
    json full = json::object();
    for (int i = 0; i < 100; ++i) {
      const std::string id = page + "-" + std::to_string(i);
      full[id] = {{"id", id}, {"type", "A"}, {"record", "192.0.2.1"}};
    }
    return Reply::JSON(200, full.dump());
  });
  auto got = Make()->ListRecords(bg_, "zone.test");
  ExpectKind(got.error(), "permanent_provider", "cloudns record list page limit exceeded");
  EXPECT_EQ(server_.RequestsFor("POST", kRecords).size(), 1000u);
}

// Replies shaped like the service's documented examples.
TEST_F(CloudnsTest, VendorDocumentedReplies) {
  // A record as the service lists it, keyed by its ID.
  auto listed = [](int id, std::string host, std::string type, std::string value) {
    return json{{"id", std::to_string(id)}, {"type", type},  {"host", host},      {"record", value},
                {"dynamicurl_status", 0},   {"failover", "0"}, {"ttl", "3600"}, {"status", 1}};
  };
  // A full page of records numbered from first.
  auto full_page = [&](int first) {
    json page = json::object();
    for (int i = first; i < first + 100; ++i) page[std::to_string(i)] = listed(i, "h", "A", "192.0.2.1");
    return page.dump();
  };
  const std::string blocked =
      R"({"status":"Failed","statusDescription":"Request blocked. 192.0.2.7 is sending more than 20 requests per second."})";
  constexpr char kRateLimited[] =
      "cloudns rate limit exceeded: Request blocked. 192.0.2.7 is sending more than 20 requests per second.";
  struct Case {
    std::string what;
    std::string path;
    std::function<std::string(int page)> reply;
    std::string want;  // listing: the IDs, comma-separated
    std::string kind;  // empty: the call succeeds
    std::string text;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"a listing", kRecords,
       [&](int) {
         return json{{"5326013", listed(5326013, "", "A", "10.10.10.10")},
                     {"5326014", listed(5326014, "www", "CNAME", "zone.test")}}
             .dump();
       },
       "5326013,5326014", "", "", 1},
      {"a page served again", kRecords, [&](int) { return full_page(0); }, "", "permanent_provider",
       "invalid cloudns API response", 2},
      {"pages of their own", kRecords, [&](int page) { return page < 3 ? full_page(page * 100) : "[]"; }, "200 records",
       "", "", 3},
      {"too many requests", kRecords, [&](int) { return blocked; }, "", "rate_limit", kRateLimited, 1},
      {"a refused login", kRecords,
       [](int) {
         return std::string(
             R"({"status":"Failed","statusDescription":"Invalid authentication, incorrect auth-id or auth-password."})");
       },
       "", "permanent_provider",
       "cloudns authentication failed: Invalid authentication, incorrect auth-id or auth-password.", 1},
      {"too many requests for a create", kAdd, [&](int) { return blocked; }, "", "rate_limit", kRateLimited, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    SetZone(json::object());
    server_.Handle("POST", c.path, [&](const fakehttp::Request& r) {
      const std::string page = Form(r)["page"];
      return Reply::JSON(200, c.reply(page.empty() ? 0 : std::stoi(page)));
    });
    auto p = Make();
    errs::Error err;
    if (c.path == kRecords) {
      auto records = p->ListRecords(bg_, "zone.test");
      err = errs::ErrorOf(records);
      const std::string got = !records ? "" : records->size() > 10 ? std::to_string(records->size()) + " records"
                                                                     : adaptertest::IDs(*records);
      adaptertest::ExpectOutcome(err, got, c.want, c.kind, c.text);
    } else {
      err = errs::ErrorOf(p->CreateRecord(bg_, "zone.test", {"", "www.zone.test", "A", "192.0.2.1", 0, ""}));
      adaptertest::ExpectOutcome(err, "", c.want, c.kind, c.text);
    }
    if (err) ExpectUpstream(err, "cloudns", 200);
    EXPECT_EQ(server_.RequestsFor("POST", c.path).size(), c.requests);
  }
}

TEST_F(CloudnsTest, CreateFindsTheRecordAgain) {
  server_.Handle("POST", kAdd, [this](const fakehttp::Request& r) {
    auto form = Form(r);
    std::lock_guard lock(mu_);
    zone_["77"] = RemoteRecord("77", form["host"], form["type"], form["record"], std::stoi(form["ttl"]));
    return Reply::JSON(200, kSuccess);
  });
  auto p = Make();
  // Without a marker: add, then list once.
  auto got = p->CreateRecord(bg_, "zone.test", {"", "Host.Zone.Test.", "A", "192.0.2.7", 0, ""});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Record{"77", "host.zone.test", "A", "192.0.2.7", 3600, ""}));
  auto adds = server_.RequestsFor("POST", kAdd);
  ASSERT_EQ(adds.size(), 1u);
  auto form = Form(adds[0]);
  EXPECT_EQ(form["domain-name"], "zone.test");
  EXPECT_EQ(form["host"], "host");
  EXPECT_EQ(form["type"], "A");
  EXPECT_EQ(form["record"], "192.0.2.7");
  EXPECT_EQ(form["ttl"], "3600");
  EXPECT_EQ(server_.RequestsFor("POST", kRecords).size(), 1u);

  // With a marker and an equal record present: no add.
  server_.ClearRequests();
  got = p->CreateRecord(bg_, "zone.test", {"", "host.zone.test", "A", "192.0.2.7", 60, "mk"});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Record{"77", "host.zone.test", "A", "192.0.2.7", 3600, "mk"}));
  EXPECT_TRUE(server_.RequestsFor("POST", kAdd).empty());
  EXPECT_EQ(server_.RequestsFor("POST", kRecords).size(), 1u);
}

TEST_F(CloudnsTest, CreateFailures) {
  auto p = Make();
  // The add succeeds but the record never shows up.
  auto got = p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, "m"});
  ExpectKind(got.error(), "permanent_provider", "cloudns could not locate the created record");
  EXPECT_EQ(server_.RequestsFor("POST", kAdd).size(), 1u);
  EXPECT_EQ(server_.RequestsFor("POST", kRecords).size(), 2u);

  // A listed name in capitals does not match.
  SetZone({{"9", RemoteRecord("9", "A", "A", "192.0.2.1", 1)}});
  got = p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, ""});
  ExpectKind(got.error(), "permanent_provider", "cloudns could not locate the created record");

  // A failed lookup before the add is returned; nothing is added.
  server_.ClearRequests();
  server_.Handle("POST", kRecords, Reply::JSON(500, "{}"));
  got = p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, "m"});
  ExpectKind(got.error(), "temporary", "cloudns service returned HTTP 500");
  EXPECT_TRUE(server_.RequestsFor("POST", kAdd).empty());

  server_.Handle("POST", kAdd, Reply::JSON(200, R"({"status":"Failed","statusDescription":"Invalid record"})"));
  got = p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, ""});
  ExpectKind(got.error(), "permanent_provider", "cloudns API error: Invalid record");
  ExpectUpstream(got.error(), "cloudns", 200);
}

TEST_F(CloudnsTest, UpdateDeleteAndChecks) {
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {" 5 ", "zone.test", "AAAA", "2001:db8::1", 0, ""}));
  auto form = Form(server_.RequestsFor("POST", kModify).at(0));
  EXPECT_EQ(form, (std::map<std::string, std::string>{{"auth-id", " 123 "},
                                                      {"auth-password", "pa ss&word"},
                                                      {"domain-name", "zone.test"},
                                                      {"host", "@"},
                                                      {"record", "2001:db8::1"},
                                                      {"record-id", "5"},
                                                      {"ttl", "3600"}}));
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {" 5", "", "", "", 0, ""}));
  form = Form(server_.RequestsFor("POST", kDelete).at(0));
  EXPECT_EQ(form["record-id"], "5");
  EXPECT_EQ(form["domain-name"], "zone.test");

  server_.ClearRequests();
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {"  ", "", "", "", 0, ""})), "validation",
             "cloudns DNS record ID is required for deletion");
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, ""})),
             "validation", "cloudns DNS record ID is required");
  ExpectKind(p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", " ", 0, ""}).error(), "validation",
             "cloudns DNS record name and value are invalid");
  ExpectKind(p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "MX", "x", 0, ""}).error(), "validation",
             "cloudns only supports A and AAAA mutations");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(CloudnsTest, StatusClasses) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {200, R"({"status":"Failed","statusDescription":"INVALID Authentication, please check"})", "permanent_provider",
       "cloudns authentication failed: INVALID Authentication, please check"},
      {200, R"({"status":"Failed","statusDescription":"Missing domain"})", "permanent_provider",
       "cloudns API error: Missing domain"},
      {200, R"({"status":1})", "permanent_provider", "invalid cloudns API response"},
      {401, "", "permanent_provider", "cloudns authentication failed"},
      {403, "", "authorization", "cloudns access denied"},
      {404, "", "permanent_provider", "cloudns service returned HTTP 404"},
      {429, "", "rate_limit", "cloudns rate limit exceeded"},
      {503, "", "temporary", "cloudns service returned HTTP 503"},
  };
  auto p = Make();
  adaptertest::ExpectReplies(
      cases, [&](Reply reply) { server_.Handle("POST", "/dns/get-zones.json", std::move(reply)); },
      [&] { return errs::ErrorOf(p->TestConnection(bg_)); }, "cloudns");
  // A lower-case "failed" is no failure.
  server_.Handle("POST", "/dns/get-zones.json", Reply::JSON(200, R"({"status":"failed"})"));
  EXPECT_TRUE(p->TestConnection(bg_));
}

TEST_F(CloudnsTest, TransportFailures) {
  auto p = Make();
  server_.Handle("POST", "/dns/get-zones.json", Reply::Text(200, std::string(10'485'761, ' ')));
  auto err = errs::ErrorOf(p->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "cloudns API response exceeds maximum size");

  auto [context, cancel] = ctx::WithCancel(bg_);
  cancel();
  EXPECT_EQ(errs::ErrorOf(p->TestConnection(context)), ctx::Canceled());

  err = adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(p->TestConnection(bg_)); },
                                       "request cloudns API: POST ");
  EXPECT_EQ(err.Message().find("word"), std::string::npos);
}

}  // namespace
}  // namespace provider::cloudns
