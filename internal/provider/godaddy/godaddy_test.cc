#include "internal/provider/godaddy/godaddy.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::godaddy {
namespace {

using adaptertest::ExpectKind;
using adaptertest::ExpectUpstream;
using fakehttp::Reply;
using nlohmann::json;

constexpr char kRecords[] = "/v1/domains/zone.test/records";

class GodaddyTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(200, ""); });
  }

  std::unique_ptr<Provider> Make() {
    return Built(NewProvider(server_.URL() + "/", " key ", "se:cret", client_));
  }
};

TEST_F(GodaddyTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://api.test", " ", "s", "godaddy key and secret must not be empty"},
      {"https://api.test", "k", "", "godaddy key and secret must not be empty"},
      {"api.zone.test", "k", "s", "invalid GoDaddy API URL \"api.zone.test\""},
      {"https://api.test", "k", "s", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("k", "s", nullptr));
}

TEST_F(GodaddyTest, TestConnection) {
  auto p = Make();
  // An empty body is a success.
  ASSERT_TRUE(p->TestConnection(bg_));
  auto sent = server_.RequestsFor("GET", "/v1/domains");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("Authorization"), "sso-key  key :se:cret");
  EXPECT_EQ(sent[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(sent[0].body.empty());

  server_.Handle("GET", "/v1/domains", Reply::JSON(200, R"([{"domain":"zone.test","status":"ACTIVE"}])"));
  EXPECT_TRUE(p->TestConnection(bg_));
  for (std::string body : {std::string(R"({"domain":"x"})"), std::string(R"([{"domain":1}])"),
                           std::string("oops")}) {
    server_.Handle("GET", "/v1/domains", Reply::JSON(200, body));
    auto err = errs::ErrorOf(p->TestConnection(bg_));
    ExpectKind(err, "permanent_provider", "invalid godaddy API response");
    ExpectUpstream(err, "godaddy", 200);
  }
}

TEST_F(GodaddyTest, ListingGivesIdentitiesAndFullNames) {
  server_.Handle("GET", kRecords, Reply::JSON(200, json::array({
      {{"data", "192.0.2.1"}, {"name", "@"}, {"ttl", 0}, {"type", "A"}},
      {{"data", "2001:db8::1"}, {"name", "WWW."}, {"ttl", 300}, {"type", "AAAA"}},
      {{"data", "v=spf1 -all"}, {"name", "_spf"}, {"ttl", 3600}, {"type", "TXT"}},
  }).dump()));
  auto got = Make()->ListRecords(bg_, " Zone.TEST. ");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Record>{
                      {"A/@", "zone.test", "A", "192.0.2.1", 600, ""},
                      {"AAAA/www", "WWW.zone.test", "AAAA", "2001:db8::1", 300, ""},
                      {"TXT/_spf", "_spf.zone.test", "TXT", "v=spf1 -all", 3600, ""},
                  }));

  server_.Handle("GET", kRecords, Reply::JSON(200, R"([{"data":"","name":"a","type":"A"}])"));
  ExpectKind(Make()->ListRecords(bg_, "zone.test").error(), "permanent_provider",
             "godaddy returned an invalid DNS record");
  server_.Handle("GET", kRecords, Reply::JSON(200, R"([{"data":"x","name":"a","ttl":"600","type":"A"}])"));
  auto bad = Make()->ListRecords(bg_, "zone.test");
  ExpectKind(bad.error(), "permanent_provider", "invalid godaddy API response");
  ExpectUpstream(bad.error(), "godaddy", 200);
  ExpectKind(Make()->ListRecords(bg_, " ").error(), "validation", "godaddy zone name is required");
}

TEST_F(GodaddyTest, CreateAndUpdatePutOneRecordList) {
  auto p = Make();
  const Record in{"", "Host.Zone.Test.", "A", "192.0.2.5", 0, "m1"};
  auto got = p->CreateRecord(bg_, "zone.test", in);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Record{"A/host", "host.zone.test", "A", "192.0.2.5", 600, "m1"}));
  auto sent = server_.RequestsFor("PUT", "/v1/domains/zone.test/records/A/host");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].body, R"([{"data":"192.0.2.5","name":"host","ttl":600,"type":"A"}])");

  // The apex, and a name outside the zone sent whole.
  got = p->CreateRecord(bg_, "zone.test", {"", "zone.test", "AAAA", "2001:db8::2", 120, ""});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Record{"AAAA/@", "zone.test", "AAAA", "2001:db8::2", 120, ""}));
  EXPECT_EQ(server_.RequestsFor("PUT", "/v1/domains/zone.test/records/AAAA/@").size(), 1u);
  got = p->CreateRecord(bg_, "zone.test", {"", "h.other.test", "A", "192.0.2.1", 0, ""});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "A/h.other.test");
  EXPECT_EQ(got->name, "h.other.test.zone.test");

  // Updates: without an ID, or with the identity of the same name and type.
  server_.ClearRequests();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {"", "host.zone.test", "A", "192.0.2.6", 60, ""}));
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {"A/HOST", "host.zone.test", "A", "192.0.2.7", 0, ""}));
  sent = server_.RequestsFor("PUT", "/v1/domains/zone.test/records/A/host");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].body, R"([{"data":"192.0.2.6","name":"host","ttl":60,"type":"A"}])");
  EXPECT_EQ(sent[1].body, R"([{"data":"192.0.2.7","name":"host","ttl":600,"type":"A"}])");

  // Checks before any request.
  server_.ClearRequests();
  struct Case {
    Record record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"", " ", "A", "192.0.2.1", 0, ""}, "godaddy DNS record name and value are invalid"},
      {{"", "a.zone.test", "A", "", 0, ""}, "godaddy DNS record name and value are invalid"},
      {{"", "a.zone.test", "TXT", "x", 0, ""}, "godaddy only supports A and AAAA mutations"},
      {{"", "a.zone.test", "aaaa", "::1", 0, ""}, "godaddy only supports A and AAAA mutations"},
  };
  for (const Case& c : cases) {
    ExpectKind(p->CreateRecord(bg_, "zone.test", c.record).error(), "validation", c.text);
    ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", c.record)), "validation", c.text);
  }
  for (const char* id : {"12345", "TXT/host", "A/"}) {
    ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {id, "host.zone.test", "A", "192.0.2.1", 0, ""})),
               "validation", "godaddy DNS record ID is invalid");
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(GodaddyTest, UpdateUnderAnotherNameOrTypePutsTheNewAndRemovesTheOld) {
  auto p = Make();
  struct Case {
    std::string name;
    Record record;
    std::string put;
    std::string removed;  // empty: nothing removed
    std::string new_id;
  };
  const std::vector<Case> cases = {
      {"renamed", {"A/old", "new.zone.test", "A", "192.0.2.1", 0, ""}, "/records/A/new",
       "/records/A/old", "A/new"},
      {"retyped", {"AAAA/host", "host.zone.test", "A", "192.0.2.1", 0, ""}, "/records/A/host",
       "/records/AAAA/host", "A/host"},
      {"to the apex", {"A/www", "zone.test", "A", "192.0.2.1", 0, ""}, "/records/A/@",
       "/records/A/www", "A/@"},
      {"same identity in another case", {"A/HOST", "Host.zone.test", "A", "192.0.2.1", 0, ""},
       "/records/A/host", "", "A/host"},
  };
  for (const Case& c : cases) {
    server_.ClearRequests();
    ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", c.record)) << c.name;
    auto sent = server_.Requests();
    ASSERT_EQ(sent.size(), c.removed.empty() ? 1u : 2u) << c.name;
    EXPECT_EQ(sent[0].method, "PUT") << c.name;
    EXPECT_EQ(sent[0].path, "/v1/domains/zone.test" + c.put) << c.name;
    if (!c.removed.empty()) {
      EXPECT_EQ(sent[1].method, "DELETE") << c.name;
      EXPECT_EQ(sent[1].path, "/v1/domains/zone.test" + c.removed) << c.name;
    }
    EXPECT_EQ(p->UpdatedRecordID("Zone.Test.", c.record), c.new_id) << c.name;
  }

  // The old record already gone is fine; another failure to remove it is
  // the update's failure (the next run puts and removes again).
  server_.Handle("DELETE", "/v1/domains/zone.test/records/A/gone",
                 Reply::JSON(404, R"({"code":"NOT_FOUND"})"));
  EXPECT_TRUE(p->UpdateRecord(bg_, "zone.test", {"A/gone", "new.zone.test", "A", "192.0.2.1", 0, ""}));
  server_.Handle("DELETE", "/v1/domains/zone.test/records/A/stuck", Reply::JSON(500, "{}"));
  auto err = errs::ErrorOf(
      p->UpdateRecord(bg_, "zone.test", {"A/stuck", "new.zone.test", "A", "192.0.2.1", 0, ""}));
  ExpectKind(err, "temporary", "godaddy service returned HTTP 500");
  EXPECT_EQ(err.Message().rfind("remove renamed godaddy DNS record", 0), 0u) << err.Message();

  // A failed put removes nothing.
  server_.ClearRequests();
  server_.Handle("PUT", "/v1/domains/zone.test/records/A/refused", Reply::JSON(422, "{}"));
  EXPECT_FALSE(p->UpdateRecord(bg_, "zone.test", {"A/old", "refused.zone.test", "A", "192.0.2.1", 0, ""}));
  EXPECT_EQ(server_.RequestsFor("DELETE", "/v1/domains/zone.test/records/A/old").size(), 0u);
}

TEST_F(GodaddyTest, DeleteByIdentityOrNameAndType) {
  auto p = Make();
  ASSERT_TRUE(p->DeleteRecord(bg_, "Zone.Test", {"", "www.zone.test", "AAAA", "", 0, ""}));
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {"A/@", "ignored.zone.test", "TXT", "", 0, ""}));
  auto sent = server_.Requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "DELETE");
  EXPECT_EQ(sent[0].path, "/v1/domains/zone.test/records/AAAA/www");
  EXPECT_TRUE(sent[0].body.empty());
  EXPECT_EQ(sent[1].path, "/v1/domains/zone.test/records/A/@");

  server_.ClearRequests();
  struct Case {
    Record record;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{"", "txt.zone.test", "TXT", "", 0, ""}, "godaddy only supports A and AAAA deletions"},
      {{"TXT/txt", "", "", "", 0, ""}, "godaddy only supports A and AAAA deletions"},
      {{"", " ", "A", "", 0, ""}, "godaddy DNS record name and type are required for deletion"},
      {{"", "a.zone.test", "", "", 0, ""}, "godaddy DNS record name and type are required for deletion"},
      {{"A/", "a.zone.test", "A", "", 0, ""}, "godaddy DNS record ID is invalid"},
  };
  for (const Case& c : cases) {
    ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", c.record)), "validation", c.text);
  }
  EXPECT_EQ(server_.RequestCount(), 0u);

  server_.Handle("DELETE", "/v1/domains/zone.test/records/A/gone",
                 Reply::JSON(404, R"({"code":"NOT_FOUND"})"));
  auto err = errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {"A/gone", "", "", "", 0, ""}));
  ExpectKind(err, "not_found", "godaddy resource not found");
  ExpectUpstream(err, "godaddy", 404);
}

TEST_F(GodaddyTest, ErrorsAndTransport) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {401, "{}", "permanent_provider", "godaddy authentication failed"},
      {403, "{}", "authorization", "godaddy access denied"},
      {404, "{}", "not_found", "godaddy resource not found"},
      {422, "{}", "permanent_provider", "godaddy service returned HTTP 422"},
      {429, "{}", "rate_limit", "godaddy rate limit exceeded"},
      {500, "{}", "temporary", "godaddy service returned HTTP 500"},
  };
  auto p = Make();
  adaptertest::ExpectReplies(
      cases, [&](Reply reply) { server_.Handle("GET", kRecords, std::move(reply)); },
      [&] { return errs::ErrorOf(p->ListRecords(bg_, "zone.test")); }, "godaddy");

  server_.Handle("GET", kRecords, Reply::Text(200, std::string(10'485'761, ' ')));
  auto err = p->ListRecords(bg_, "zone.test").error();
  ExpectKind(err, "permanent_provider", "godaddy API response exceeds maximum size");
  server_.Handle("GET", kRecords, Reply::Text(200, std::string(10'485'760, ' ')));
  EXPECT_FALSE(p->ListRecords(bg_, "zone.test"));  // read whole, then refused as no JSON list

  Reply cut = Reply::Text(200, "[");
  cut.WithHeader("Content-Length", "500");
  cut.close_connection = true;
  server_.Handle("GET", kRecords, cut);
  err = p->ListRecords(bg_, "zone.test").error();
  EXPECT_EQ(apperror::KindOf(err), "temporary");
  EXPECT_TRUE(err.Message().starts_with("temporary error: read godaddy API response: ")) << err.Message();

  auto [context, cancel] = ctx::WithCancel(bg_);
  cancel();
  EXPECT_EQ(p->ListRecords(context, "zone.test").error(), ctx::Canceled());

  err = adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(p->ListRecords(bg_, "zone.test")); },
                                       "request godaddy API: GET ");
  // The credentials stay out of the message.
  EXPECT_EQ(err.Message().find("cret"), std::string::npos);
}

TEST(GodaddyIdentityTest, RecordIDs) {
  EXPECT_EQ(RecordID("A", "Host"), "A/host");
  EXPECT_EQ(ParseRecordID(" AAAA/www "), (std::pair<std::string, std::string>{"AAAA", "www"}));
  for (std::string_view bad : {"", "A", "/x", "A/", "A/b/c"}) EXPECT_FALSE(ParseRecordID(bad)) << bad;
  EXPECT_EQ(RecordsPath("zone.test", "A", "a b/c"), "/v1/domains/zone.test/records/A/a%20b%2Fc");
  EXPECT_EQ(RecordsPath("zone.test", "A", ".."), "/v1/domains/zone.test/records/A/%2E%2E");
}

}  // namespace
}  // namespace provider::godaddy
