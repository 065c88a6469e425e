#include "internal/provider/spaceship/spaceship.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::spaceship {
namespace {

using adaptertest::ExpectKind;
using fakehttp::Reply;
using nlohmann::json;

constexpr char kRecords[] = "/api/v1/dns/records/zone.test";

// A record as the service lists it: the value under the member its type
// uses ("address" for A and AAAA, "value" for TXT).
json Item(std::string type, std::string name, std::string value, int ttl = 600) {
  const std::string member = type == "TXT" ? "value" : "address";
  return json{{"type", type}, {"name", name}, {member, value}, {"ttl", ttl}, {"group", {{"type", "custom"}}}};
}

std::string Page(json items, std::optional<int64_t> total) {
  json body = {{"items", items}};
  if (total) body["total"] = *total;
  return body.dump();
}

class SpaceshipTest : public adaptertest::AdapterTest {
 protected:
  std::unique_ptr<Provider> Make() {
    return Built(NewProvider(server_.URL() + "/api/v1/", " key-1 ", "secret-1", client_));
  }

  // Method and body of every recorded change (PUT and DELETE).
  std::vector<std::pair<std::string, std::string>> Changes() {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : server_.Requests()) {
      if (r.method != "GET") out.emplace_back(r.method, r.body);
    }
    return out;
  }
};

TEST_F(SpaceshipTest, ConstructorChecksAndIDs) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://spaceship.test/api/v1", " ", "s", "spaceship API key and secret must not be empty"},
      {"https://spaceship.test/api/v1", "k", "", "spaceship API key and secret must not be empty"},
      {"/api/v1", "k", "s", "invalid Spaceship API URL \"/api/v1\""},
      {"https:///api/v1", "k", "s", "invalid Spaceship API URL \"https:///api/v1\""},
      {"https://spaceship.test/api/v1", " k ", " s ", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
  EXPECT_TRUE(New("k", "s", nullptr));

  EXPECT_EQ(RecordID("A", "@", "192.0.2.1"), "A/@/192.0.2.1");
  EXPECT_EQ(RecordID("a", "", "192.0.2.1"), "A/@/192.0.2.1");
  EXPECT_EQ(RecordID("AAAA", "WWW", "2001:DB8:0::1"), "AAAA/www/2001:db8::1");
  EXPECT_EQ(RecordID("TXT", "x.y", "v=a/b"), "TXT/x.y/v=a/b");
}

TEST_F(SpaceshipTest, ConnectionTestListsOneDomain) {
  struct Case {
    std::string body;
    bool ok;
  };
  const std::vector<Case> cases = {
      {R"({"items":[{"name":"zone.test"},1,"x"],"total":3})", true},
      {"", true},
      {"{}", true},
      {"not json", false},
      {R"({"items":{}})", false},
      {R"({"items":[],"total":"3"})", false},
  };
  for (const Case& c : cases) {
    server_.Handle("GET", "/api/v1/domains", Reply::JSON(200, c.body));
    auto err = errs::ErrorOf(Make()->TestConnection(bg_));
    if (c.ok) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
    } else {
      ExpectKind(err, "permanent_provider", "invalid spaceship API response");
      EXPECT_TRUE(apperror::HasUpstreamDetail(err));
    }
  }
  auto r = server_.Requests().front();
  EXPECT_EQ(r.target, "/api/v1/domains?skip=0&take=1");
  // Blanks around a header value carry no meaning in HTTP; the key itself
  // is sent as stored.
  EXPECT_EQ(r.Header("X-API-Key"), "key-1");
  EXPECT_EQ(r.Header("X-API-Secret"), "secret-1");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
}

TEST_F(SpaceshipTest, ListsPageByPageWithSyntheticIDs) {
  struct Case {
    bool with_total;
    std::vector<std::string> skips;
  };
  for (const Case& c : {Case{true, {"0", "500", "1000"}}, Case{false, {"0", "500", "1000", "1234"}}}) {
    server_.ClearRequests();
    server_.Handle("GET", kRecords, [&](const fakehttp::Request& r) {
      int64_t skip = std::stoll(r.Query("skip"));
      json items = json::array();
      for (int64_t i = skip; i < std::min<int64_t>(skip + 500, 1234); ++i) {
        items.push_back(Item("A", "h" + std::to_string(i), "192.0.2.1"));
      }
      return Reply::JSON(200, Page(items, c.with_total ? std::optional<int64_t>(1234) : std::nullopt));
    });
    auto listed = Make()->ListRecords(bg_, " Zone.Test. ");
    ASSERT_TRUE(listed) << listed.error().Message();
    EXPECT_EQ(listed->size(), 1234u);
    std::vector<std::string> skips;
    for (const auto& r : server_.Requests()) {
      EXPECT_EQ(r.Query("take"), "500");
      EXPECT_TRUE(r.raw_query.starts_with("skip=")) << r.raw_query;
      skips.push_back(r.Query("skip"));
    }
    EXPECT_EQ(skips, c.skips);
  }

  server_.Handle("GET", kRecords, [](const fakehttp::Request& r) {
    if (r.Query("skip") != "0") return Reply::JSON(200, "");
    return Reply::JSON(200, Page(json::array({Item("A", "@", "192.0.2.1", 0), Item("AAAA", "", "2001:DB8::1", 60),
                                              Item("A", "WWW", "192.0.2.3"), Item("TXT", "t", "v", 300)}),
                                 std::nullopt));
  });
  auto listed = Make()->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::vector<Record> want = {
      {"A/@/192.0.2.1", "zone.test", "A", "192.0.2.1", 600, ""},
      {"AAAA/@/2001:db8::1", "zone.test", "AAAA", "2001:DB8::1", 60, ""},
      {"A/www/192.0.2.3", "WWW.zone.test", "A", "192.0.2.3", 600, ""},
      {"TXT/t/v", "t.zone.test", "TXT", "v", 300, ""},
  };
  EXPECT_EQ(*listed, want);
}

TEST_F(SpaceshipTest, ListingFailures) {
  ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, " ")), "validation", "spaceship zone name is required");
  struct Case {
    std::string body;
    std::string text;
  };
  const std::vector<Case> cases = {
      {Page(json::array({Item("A", "a", "192.0.2.1"), Item("A", "b", "")}), 2), "spaceship returned an invalid DNS record"},
      {Page(json::array({Item("", "a", "192.0.2.1")}), 1), "spaceship returned an invalid DNS record"},
      {"[]", "invalid spaceship API response"},
      {R"({"items":[{"ttl":"x"}]})", "invalid spaceship API response"},
  };
  for (const Case& c : cases) {
    server_.Handle("GET", kRecords, Reply::JSON(200, c.body));
    ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, "zone.test")), "permanent_provider", c.text);
  }
  server_.ClearRequests();
  // Every page brings a record of its own.
  server_.Handle("GET", kRecords, [](const fakehttp::Request& r) {
    return Reply::JSON(200, Page(json::array({Item("A", "a" + r.Query("skip"), "192.0.2.1")}), 0));
  });
  ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, "zone.test")), "permanent_provider",
             "spaceship DNS record page limit exceeded");
  EXPECT_EQ(server_.RequestCount(), 1000u);
}

// Listings shaped like the service's documented replies: each record type
// carries its value in a member of its own, groups other than "custom" are
// records the service manages itself, and pages are skip/take windows.
TEST_F(SpaceshipTest, VendorDocumentedListings) {
  const json zone_records = json::array({
      {{"type", "A"}, {"address", "192.0.2.10"}, {"name", "@"}, {"ttl", 3600}, {"group", {{"type", "custom"}}}},
      {{"type", "MX"}, {"exchange", "mail.zone.test"}, {"preference", 10}, {"name", "@"}, {"ttl", 3600},
       {"group", {{"type", "custom"}}}},
      {{"type", "TXT"}, {"value", "v=spf1 -all"}, {"name", "@"}, {"ttl", 3600}, {"group", {{"type", "custom"}}}},
      {{"type", "NS"}, {"nameserver", "ns1.other.test"}, {"name", "sub"}, {"ttl", 3600},
       {"group", {{"type", "custom"}}}},
      {{"type", "SRV"}, {"service", "_sip"}, {"protocol", "_tcp"}, {"priority", 10}, {"weight", 5},
       {"port", 5060}, {"target", "sip.zone.test"}, {"name", "@"}, {"ttl", 3600}, {"group", {{"type", "custom"}}}},
      {{"type", "TLSA"}, {"port", "_443"}, {"protocol", "_tcp"}, {"usage", 3}, {"selector", 1}, {"matching", 1},
       {"associationData", "0c72ac70b745ac19998811b131d662c9ac69dbdbe7cb23e5b514b56664c5d3d6"}, {"name", "www"},
       {"ttl", 3600}, {"group", {{"type", "custom"}}}},
      {{"type", "CNAME"}, {"cname", "zone.test"}, {"name", "blog"}, {"ttl", 1800}, {"group", {{"type", "custom"}}}},
      {{"type", "AAAA"}, {"address", "2001:db8::7"}, {"name", "www"}, {"ttl", 60}},
      {{"type", "A"}, {"address", "198.51.100.7"}, {"name", "@"}, {"ttl", 1800}, {"group", {{"type", "product"}}}},
      {{"type", "A"}, {"address", "198.51.100.8"}, {"name", "ns1"}, {"ttl", 3600},
       {"group", {{"type", "personalNS"}}}},
  });
  const std::vector<Record> zone_want = {
      {"A/@/192.0.2.10", "zone.test", "A", "192.0.2.10", 3600, ""},
      {"MX/@/mail.zone.test", "zone.test", "MX", "mail.zone.test", 3600, ""},
      {"TXT/@/v=spf1 -all", "zone.test", "TXT", "v=spf1 -all", 3600, ""},
      {"NS/sub/ns1.other.test", "sub.zone.test", "NS", "ns1.other.test", 3600, ""},
      {"CNAME/blog/zone.test", "blog.zone.test", "CNAME", "zone.test", 1800, ""},
      {"AAAA/www/2001:db8::7", "www.zone.test", "AAAA", "2001:db8::7", 60, ""},
  };
  auto a_record = [](int i) {
    return json{{"type", "A"}, {"address", "192.0.2." + std::to_string(i)}, {"name", "h" + std::to_string(i)},
                {"ttl", 3600}, {"group", {{"type", "custom"}}}};
  };
  struct Case {
    std::string what;
    // The reply to a listing request with this skip.
    std::function<std::string(int64_t skip)> page;
    std::vector<Record> want;
    std::string error;  // "invalid spaceship API response" when the listing must fail
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"every record type", [&](int64_t) { return Page(zone_records, 10); }, zone_want, "", 1},
      {"a page served again",
       [&](int64_t) { return Page(json::array({a_record(1), a_record(2)}), 3); }, {},
       "invalid spaceship API response", 2},
      {"the same page without a total",
       [&](int64_t) { return Page(json::array({a_record(1)}), std::nullopt); }, {},
       "invalid spaceship API response", 2},
      {"a page repeating part of the last",
       [&](int64_t skip) {
         return skip == 0 ? Page(json::array({a_record(1), a_record(2)}), 3)
                          : Page(json::array({a_record(2), a_record(3)}), 3);
       },
       {{"A/h1/192.0.2.1", "h1.zone.test", "A", "192.0.2.1", 3600, ""},
        {"A/h2/192.0.2.2", "h2.zone.test", "A", "192.0.2.2", 3600, ""},
        {"A/h3/192.0.2.3", "h3.zone.test", "A", "192.0.2.3", 3600, ""}},
       "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.ClearRequests();
    server_.Handle("GET", kRecords, [&](const fakehttp::Request& r) {
      return Reply::JSON(200, c.page(std::stoll(r.Query("skip"))));
    });
    auto listed = Make()->ListRecords(bg_, "zone.test");
    EXPECT_EQ(server_.RequestCount(), c.requests);
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << listed.error().Message();
      EXPECT_EQ(*listed, c.want);
      continue;
    }
    ExpectKind(errs::ErrorOf(listed), "permanent_provider", c.error);
    EXPECT_TRUE(apperror::HasUpstreamDetail(errs::ErrorOf(listed)));
  }
}

TEST_F(SpaceshipTest, CreateUpsertsAndReturnsTheSyntheticID) {
  server_.Handle("PUT", kRecords, Reply::JSON(204, ""));
  auto p = Make();
  auto created = p->CreateRecord(bg_, "Zone.Test", {"caller", "zone.test.", "A", "192.0.2.1", 0, "m-1"});
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, (Record{"A/@/192.0.2.1", "zone.test.", "A", "192.0.2.1", 600, "m-1"}));
  created = p->CreateRecord(bg_, "zone.test", {"", "Www.Zone.Test", "AAAA", "2001:db8::1", 120, ""});
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, "AAAA/www/2001:db8::1");
  const std::vector<std::pair<std::string, std::string>> want = {
      {"PUT", R"({"force":true,"items":[{"type":"A","address":"192.0.2.1","name":"@","ttl":600}]})"},
      {"PUT", R"({"force":true,"items":[{"type":"AAAA","address":"2001:db8::1","name":"www","ttl":120}]})"},
  };
  EXPECT_EQ(Changes(), want);

  // The listed record carries the same ID as the created one.
  server_.Handle("GET", kRecords, Reply::JSON(200, Page(json::array({Item("AAAA", "www", "2001:db8:0:0::1", 120)}), 1)));
  auto listed = p->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, created->id);
}

TEST_F(SpaceshipTest, UpdateWritesFirstAndRemovesOnlyTheReplacedValue) {
  server_.Handle("GET", kRecords, Reply::JSON(200, Page(json::array({
      Item("A", "www", "192.0.2.1"), Item("A", "WWW", "192.0.2.2"), Item("AAAA", "www", "2001:db8::1"),
  }), 3)));
  server_.Handle("PUT", kRecords, Reply::JSON(200, "{}"));
  server_.Handle("DELETE", kRecords, Reply::JSON(204, ""));
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {" A/www/192.0.2.1 ", "www.zone.test", "A", "192.0.2.9", 0, "m"}));
  std::vector<std::pair<std::string, std::string>> want = {
      {"PUT", R"({"force":true,"items":[{"type":"A","address":"192.0.2.9","name":"www","ttl":600}]})"},
      {"DELETE", R"([{"type":"A","address":"192.0.2.1","name":"www"}])"},
  };
  EXPECT_EQ(Changes(), want);

  // A change of TTL alone keeps the record it just wrote.
  server_.ClearRequests();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {"A/www/192.0.2.2", "www.zone.test", "A", "192.0.2.2", 60, ""}));
  want = {{"PUT", R"({"force":true,"items":[{"type":"A","address":"192.0.2.2","name":"www","ttl":60}]})"}};
  EXPECT_EQ(Changes(), want);

  // A replaced record that is already gone needs no deletion.
  server_.ClearRequests();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {"A/www/192.0.2.7", "www.zone.test", "A", "192.0.2.8", 0, ""}));
  EXPECT_EQ(Changes().size(), 1u);

  // Without an ID the record to replace is unknown.
  server_.ClearRequests();
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {" ", "www.zone.test", "A", "192.0.2.8", 0, ""})),
             "validation", "spaceship DNS record ID is required");
  EXPECT_EQ(server_.RequestCount(), 0u);

  // A failed listing changes nothing; a failed write deletes nothing.
  server_.Handle("GET", kRecords, Reply::JSON(500, ""));
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"A/www/192.0.2.1", "www.zone.test", "A", "192.0.2.9", 0, ""})),
             "temporary", "spaceship service returned HTTP 500");
  EXPECT_TRUE(Changes().empty());
  server_.Handle("GET", kRecords, Reply::JSON(200, Page(json::array({Item("A", "www", "192.0.2.1")}), 1)));
  server_.Handle("PUT", kRecords, Reply::JSON(422, R"({"title":"Unprocessable","detail":"bad address"})"));
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"A/www/192.0.2.1", "www.zone.test", "A", "192.0.2.9", 0, ""})),
             "permanent_provider", "spaceship API error (HTTP 422): bad address");
  ASSERT_EQ(Changes().size(), 1u);
  EXPECT_EQ(Changes()[0].first, "PUT");
}

TEST_F(SpaceshipTest, UpdatedIDNamesTheNewAddress) {
  auto p = Make();
  struct Case {
    std::string zone;
    Record record;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zone.test", {"A/www/192.0.2.1", "www.zone.test", "A", "192.0.2.9", 0, ""}, "A/www/192.0.2.9"},
      {"Zone.Test.", {"A/www/192.0.2.1", "WWW.zone.test", "A", "192.0.2.9", 0, ""}, "A/www/192.0.2.9"},
      {"zone.test", {"AAAA/@/2001:db8::1", "zone.test", "AAAA", "2001:DB8:0::2", 0, ""}, "AAAA/@/2001:db8::2"},
  };
  for (const Case& c : cases) EXPECT_EQ(p->UpdatedRecordID(c.zone, c.record), c.want);
  // The ID after an update is the one the next listing reports.
  server_.Handle("GET", kRecords,
                 Reply::JSON(200, Page(json::array({Item("A", "www", "192.0.2.9")}), 1)));
  auto listed = p->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, cases[0].want);
}

TEST_F(SpaceshipTest, DeleteSendsOneItemArray) {
  server_.Handle("DELETE", kRecords, Reply::JSON(204, ""));
  auto p = Make();
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {"", "Host.zone.test", "AAAA", "2001:db8::5", 0, "m"}));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"DELETE", R"([{"type":"AAAA","address":"2001:db8::5","name":"host"}])"},
  };
  EXPECT_EQ(Changes(), want);

  const std::vector<adaptertest::RefusalCase> cases = {
      {"delete", {"x", "a.zone.test", "a", "192.0.2.1", 0, ""}, "zone.test", "spaceship only supports A and AAAA mutations"},
      {"delete", {"x", "a.zone.test", "A", " ", 0, ""}, "zone.test", "spaceship DNS record name and value are invalid"},
      {"delete", {"x", "a.zone.test", "A", "192.0.2.1", 0, ""}, ".", "spaceship zone name is required"},
      {"create", {"", "", "TXT", "x", 0, ""}, "zone.test", "spaceship DNS record name and value are invalid"},
      {"create", {"", "a", "CNAME", "x", 0, ""}, "zone.test", "spaceship only supports A and AAAA mutations"},
  };
  server_.ClearRequests();
  adaptertest::ExpectRefusals(*p, cases);
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(SpaceshipTest, ClassifiesFailedReplies) {
  const std::vector<adaptertest::ReplyCase> cases = {
      {401, R"({"detail":"key revoked"})", "permanent_provider", "spaceship authentication failed: key revoked"},
      {401, "", "permanent_provider", "spaceship authentication failed"},
      {403, R"({"type":"t","title":"Forbidden","status":403,"detail":"no access"})", "permanent_provider", "spaceship API error (HTTP 403): no access"},
      {403, R"({"title":"Forbidden"})", "authorization", "spaceship access denied"},
      {429, R"({"detail":"slow down"})", "permanent_provider", "spaceship API error (HTTP 429): slow down"},
      {429, "", "rate_limit", "spaceship rate limit exceeded"},
      {503, R"({"detail":"maintenance"})", "permanent_provider", "spaceship API error (HTTP 503): maintenance"},
      {503, "<html>", "temporary", "spaceship service returned HTTP 503"},
      {404, R"({"detail":5})", "permanent_provider", "spaceship service returned HTTP 404"},
  };
  adaptertest::ExpectReplies(
      cases, [&](Reply reply) { server_.Handle("GET", "/api/v1/domains", std::move(reply)); },
      [&] { return errs::ErrorOf(Make()->TestConnection(bg_)); }, "spaceship", {"X-Request-Id", "sp-1"});
}

TEST_F(SpaceshipTest, TransportLimitsAndEndedContexts) {
  server_.Handle("GET", kRecords, Reply::Text(200, std::string(10'485'761, ' ')).Chunked(1 << 20));
  auto err = errs::ErrorOf(Make()->ListRecords(bg_, "zone.test"));
  ExpectKind(err, "permanent_provider", "spaceship API response exceeds maximum size");
  EXPECT_FALSE(apperror::HasUpstreamDetail(err));

  server_.Handle("GET", kRecords, Reply::Stalled());
  server_.ClearRequests();
  err = adaptertest::CancelledInFlight([&] { return server_.RequestCount() > 0; }, [&](const ctx::Context& c) {
    return errs::ErrorOf(Make()->UpdateRecord(c, "zone.test", {"A/@/192.0.2.1", "zone.test", "A", "192.0.2.2", 0, ""}));
  });
  EXPECT_EQ(err, ctx::Canceled());
  EXPECT_TRUE(Changes().empty());

  adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(Make()->TestConnection(bg_)); },
                                 "request spaceship API: ");
}

}  // namespace
}  // namespace provider::spaceship
