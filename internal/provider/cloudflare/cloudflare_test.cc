#include "internal/provider/cloudflare/cloudflare.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::cloudflare {
namespace {

using adaptertest::ExpectKind;
using fakehttp::Reply;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr char kToken[] = "cf-token-123";
constexpr char kZonesPath[] = "/client/v4/zones";
constexpr char kRecordsPath[] = "/client/v4/zones/zone-1/dns_records";

std::string ZoneList(int total_count, const std::vector<std::pair<std::string, std::string>>& zones) {
  json result = json::array();
  for (const auto& [id, name] : zones) result.push_back({{"id", id}, {"name", name}});
  return json{{"success", true},
              {"errors", json::array()},
              {"result", result},
              {"result_info", {{"total_count", total_count}, {"total_pages", 1}}}}
      .dump();
}

json RemoteRecord(std::string id, std::string name, std::string type, std::string content,
                  int ttl = 300, json comment = nullptr) {
  return json{{"id", id},     {"name", name}, {"type", type},
              {"content", content}, {"ttl", ttl},   {"comment", comment}};
}

std::string RecordPage(int total_pages, json records) {
  return json{{"success", true},
              {"result", records},
              {"result_info", {{"total_count", records.size()}, {"total_pages", total_pages}}}}
      .dump();
}

std::string Created(json record) { return json{{"success", true}, {"result", record}}.dump(); }

class CloudflareTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    server_.Handle("GET", kZonesPath, [](const fakehttp::Request& r) {
      if (r.Query("name") == "zone.test") return Reply::JSON(200, ZoneList(1, {{"zone-1", "zone.test"}}));
      return Reply::JSON(200, ZoneList(0, {}));
    });
  }

  std::unique_ptr<Provider> Make(ctx::Duration attempt_timeout = seconds(15)) {
    Options options;
    options.sleep = [this](const ctx::Context& c, ctx::Duration d) {
      std::lock_guard lock(mu_);
      sleeps_.push_back(d);
      return c.Err();
    };
    options.jitter = [this](int64_t max) {
      std::lock_guard lock(mu_);
      return jitter_max_ ? max : int64_t{0};
    };
    options.clock = clock_;
    options.attempt_timeout = attempt_timeout;
    return Built(NewProvider(server_.URL() + "/client/v4", kToken, client_, std::move(options)));
  }

  std::vector<ctx::Duration> Sleeps() {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(
      timeutil::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)));
  std::mutex mu_;
  std::vector<ctx::Duration> sleeps_;
  bool jitter_max_ = false;
};

TEST_F(CloudflareTest, ConstructorChecks) {
  struct Case {
    std::string base;
    std::string token;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://api.test/client/v4", "", "cloudflare API token must not be empty"},
      {"https://api.test/client/v4", " \t ", "cloudflare API token must not be empty"},
      {"api.zone.test", "tok", "invalid Cloudflare API URL \"api.zone.test\""},
      {"https:///client/v4", "tok", "invalid Cloudflare API URL \"https:///client/v4\""},
      {"https://api.test/client/v4", "tok", ""},
  };
  for (const Case& c : cases) {
    auto p = NewProvider(c.base, c.token, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.base;
    } else {
      ASSERT_FALSE(p) << c.base;
      EXPECT_EQ(p.error().Message(), c.error);
      EXPECT_EQ(apperror::KindOf(p.error()), "internal");
    }
  }
  EXPECT_TRUE(New("tok", nullptr));
}

TEST_F(CloudflareTest, TestConnectionSendsTokenUntrimmed) {
  server_.Handle("GET", kZonesPath, Reply::Text(200, "not json at all"));
  Options options;
  auto p = NewProvider(server_.URL() + "/client/v4", " spaced-token ", client_, options);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->TestConnection(bg_));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[0].raw_query, "per_page=1");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  // The server drops the trailing blank as optional white space; the
  // leading one shows the token went out as given.
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer  spaced-token");
  EXPECT_FALSE(reqs[0].HasHeader("Content-Type"));
}

TEST_F(CloudflareTest, ZoneLookupIsNormalisedAndCached) {
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(1, json::array())));
  auto p = Make();
  auto first = p->ListRecords(bg_, "  Zone.TEST. ");
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_TRUE(first->empty());
  ASSERT_TRUE(p->ListRecords(bg_, "zone.test"));
  auto lookups = server_.RequestsFor("GET", kZonesPath);
  ASSERT_EQ(lookups.size(), 1u);
  EXPECT_EQ(lookups[0].raw_query, "name=zone.test&page=1");
  EXPECT_EQ(lookups[0].Header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(server_.RequestsFor("GET", kRecordsPath).size(), 2u);
}

TEST_F(CloudflareTest, ZoneLookupFailures) {
  struct Case {
    std::string reply;
    std::string kind;
    std::string text;
    bool upstream;
  };
  const std::vector<Case> cases = {
      {ZoneList(2, {{"a", "zone.test"}, {"b", "zone.test"}}), "conflict",
       "cloudflare zone name is ambiguous", false},
      {ZoneList(1, {}), "conflict", "cloudflare zone name is ambiguous", false},
      {ZoneList(1, {{"zone-9", "other.test"}}), "permanent_provider",
       "cloudflare returned an unexpected DNS zone", false},
      {ZoneList(1, {{"", "zone.test"}}), "permanent_provider",
       "cloudflare returned an unexpected DNS zone", false},
      {ZoneList(0, {{"zone-1", "zone.test"}}), "permanent_provider",
       "cloudflare returned an invalid DNS zone count", false},
      {ZoneList(0, {}), "not_found", "cloudflare zone not found", false},
      {R"({"success":false,"result":[],"result_info":{}})", "permanent_provider",
       "invalid cloudflare DNS zone response", true},
      {R"({"success":true,"result":null,"result_info":{}})", "permanent_provider",
       "invalid cloudflare DNS zone response", true},
      {R"({"success":true,"result":[]})", "permanent_provider",
       "invalid cloudflare DNS zone response", true},
      {R"({"success":true,"result":[{"id":7,"name":"zone.test"}],"result_info":{}})",
       "permanent_provider", "invalid cloudflare DNS zone response", true},
      {"<html>", "permanent_provider", "invalid cloudflare DNS zone response", true},
  };
  for (const Case& c : cases) {
    server_.Handle("GET", kZonesPath, Reply::JSON(200, c.reply));
    server_.ClearRequests();
    auto p = Make();
    for (int round = 0; round < 2; ++round) {
      auto got = p->ListRecords(bg_, "zone.test");
      ASSERT_FALSE(got) << c.reply;
      ExpectKind(got.error(), c.kind, c.text);
      EXPECT_EQ(apperror::HasUpstreamDetail(got.error()), c.upstream) << c.reply;
      if (c.upstream) {
        auto detail = apperror::DetailOf(got.error());
        ASSERT_TRUE(detail && detail->upstream);
        EXPECT_EQ(detail->upstream->service, "cloudflare");
        EXPECT_EQ(detail->upstream->http_status, 200);
      }
    }
    // Failed lookups are not remembered.
    EXPECT_EQ(server_.RequestsFor("GET", kZonesPath).size(), 2u) << c.reply;
  }
  auto p = Make();
  auto empty = p->ListRecords(bg_, " . ");
  ASSERT_FALSE(empty);
  ExpectKind(empty.error(), "validation", "cloudflare zone name is required");
}

TEST_F(CloudflareTest, ListsEveryPageAndConvertsRecords) {
  server_.Handle("GET", kRecordsPath, [](const fakehttp::Request& r) {
    std::string page = r.Query("page");
    if (page == "1") {
      return Reply::JSON(200, RecordPage(3, json::array({
          RemoteRecord("r1", "zone.test", "A", "192.0.2.1", 1, "tamrik:0123456789abcdef0123456789abcdef"),
          RemoteRecord("r2", "www.zone.test", "TXT", "", 300),  // skipped
      })));
    }
    if (page == "2") {
      return Reply::JSON(200, RecordPage(3, json::array({
          RemoteRecord("r3", "alias.zone.test", "CNAME", "target.example.test", 300, "note"),
      })));
    }
    return Reply::JSON(200, RecordPage(3, json::array({
        RemoteRecord("r4", "Host.Zone.Test", "AAAA", "2001:db8::1", 120, "tamrik:"),
    })));
  });
  auto p = Make();
  auto got = p->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(got) << got.error().Message();
  const std::vector<Record> want = {
      {"r1", "zone.test", "A", "192.0.2.1", 1, "0123456789abcdef0123456789abcdef"},
      {"r3", "alias.zone.test", "CNAME", "target.example.test", 300, ""},
      {"r4", "Host.Zone.Test", "AAAA", "2001:db8::1", 120, ""},
  };
  EXPECT_EQ(*got, want);
  auto pages = server_.RequestsFor("GET", kRecordsPath);
  ASSERT_EQ(pages.size(), 3u);
  for (size_t i = 0; i < pages.size(); ++i) {
    EXPECT_EQ(pages[i].raw_query, "page=" + std::to_string(i + 1));
  }
}

TEST_F(CloudflareTest, ListingFailures) {
  struct Case {
    std::vector<std::string> pages;  // reply of page n at index n-1 (last repeats)
    std::string text;
  };
  const std::vector<Case> cases = {
      {{RecordPage(0, json::array({RemoteRecord("r1", "a.zone.test", "A", "192.0.2.1")}))},
       "cloudflare returned an invalid DNS record page"},
      {{RecordPage(2, json::array()), RecordPage(1, json::array())},
       "cloudflare returned an invalid DNS record page count"},
      {{RecordPage(1, json::array({RemoteRecord("r1", "a.zone.test", "A", "")}))},
       "cloudflare returned an invalid DNS record"},
      {{RecordPage(1, json::array({RemoteRecord("r1", "a.zone.test", " aaaa ", "")}))},
       "cloudflare returned an invalid DNS record"},
      {{RecordPage(1, json::array({RemoteRecord("r1", "a.zone.test", "A", "192.0.2.1", -5)}))},
       "cloudflare returned an invalid DNS record"},
      {{R"({"success":true,"result":[],"result_info":null})"}, "invalid cloudflare DNS record response"},
      {{R"({"success":true,"result":[{"ttl":"300"}],"result_info":{}})"},
       "invalid cloudflare DNS record response"},
      {{R"({"success":"yes","result":[],"result_info":{}})"}, "invalid cloudflare DNS record response"},
  };
  for (const Case& c : cases) {
    std::vector<Reply> replies;
    for (const std::string& page : c.pages) replies.push_back(Reply::JSON(200, page));
    server_.Script("GET", kRecordsPath, replies);
    auto got = Make()->ListRecords(bg_, "zone.test");
    ASSERT_FALSE(got) << c.text;
    ExpectKind(got.error(), "permanent_provider", c.text);
  }
  // An empty first page with no pages at all is an empty zone.
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(0, json::array())));
  auto empty = Make()->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

// Listing replies shaped like the service's documented examples.
TEST_F(CloudflareTest, VendorDocumentedListings) {
  // A record as the service lists it.
  auto listed = [](std::string id, std::string name, std::string type, std::string content) {
    return json{{"comment", "Domain verification record"},
                {"content", content},
                {"name", name},
                {"proxied", true},
                {"settings", {{"ipv4_only", true}, {"ipv6_only", true}}},
                {"tags", {"owner:dns-team"}},
                {"ttl", 3600},
                {"type", type},
                {"id", id},
                {"comment_modified_on", "2024-01-01T05:20:00.12345Z"},
                {"created_on", "2014-01-01T05:20:00.12345Z"},
                {"meta", json::object()},
                {"modified_on", "2014-01-01T05:20:00.12345Z"},
                {"proxiable", true},
                {"tags_modified_on", "2025-01-01T05:20:00.12345Z"}};
  };
  auto page = [](json records, json result_info) {
    return Reply::JSON(200, json{{"errors", json::array()},
                                 {"messages", json::array()},
                                 {"success", true},
                                 {"result", records},
                                 {"result_info", result_info}}
                                .dump());
  };
  const json one = json::array({listed("023e105f4ecef8ad9ca31a8372d0c353", "zone.test", "A", "198.51.100.4")});
  const json two = json::array({listed("023e105f4ecef8ad9ca31a8372d0c353", "zone.test", "A", "198.51.100.4"),
                                listed("023e105f4ecef8ad9ca31a8372d0c354", "www.zone.test", "AAAA", "2001:db8::4")});
  const std::vector<adaptertest::ListingCase> cases = {
      {"a page without a page count",
       [&](int) { return page(one, {{"count", 1}, {"page", 1}, {"per_page", 20}, {"total_count", 1}}); },
       "023e105f4ecef8ad9ca31a8372d0c353", "", 1},
      {"pages with a page count",
       [&](int n) {
         return page(json::array({two[n - 1]}),
                     {{"count", 1}, {"page", n}, {"per_page", 1}, {"total_count", 2}, {"total_pages", 2}});
       },
       "023e105f4ecef8ad9ca31a8372d0c353,023e105f4ecef8ad9ca31a8372d0c354", "", 2},
      {"a page served again",
       [&](int) {
         return page(two, {{"count", 2}, {"page", 1}, {"per_page", 2}, {"total_count", 6}, {"total_pages", 3}});
       },
       "", "cloudflare returned an invalid DNS record page", 2},
      {"a page repeating part of the last",
       [&](int n) {
         return page(n == 1 ? two : json::array({two[1], listed("r3", "v6.zone.test", "AAAA", "2001:db8::6")}),
                     {{"count", 2}, {"page", n}, {"per_page", 2}, {"total_count", 4}, {"total_pages", 2}});
       },
       "023e105f4ecef8ad9ca31a8372d0c353,023e105f4ecef8ad9ca31a8372d0c354,r3", "", 2},
  };
  adaptertest::ExpectListings(
      cases,
      [&](const adaptertest::ListingCase& c) {
        server_.ClearRequests();
        server_.Handle("GET", kRecordsPath,
                       [&c](const fakehttp::Request& r) { return c.reply(std::stoi(r.Query("page"))); });
      },
      [&] { return Make()->ListRecords(bg_, "zone.test"); },
      [&] { return server_.RequestsFor("GET", kRecordsPath).size(); });

  // A refusal as the service words it.
  server_.Handle("GET", kRecordsPath,
                 Reply::JSON(403, R"({"success":false,"errors":[{"code":10000,"message":"Authentication error"}],"messages":[],"result":null})"));
  auto refused = Make()->ListRecords(bg_, "zone.test");
  ASSERT_FALSE(refused);
  ExpectKind(refused.error(), "permanent_provider", "cloudflare access denied (insufficient token permissions)");
}

TEST_F(CloudflareTest, ListingStopsAfterAThousandPages) {
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(5000, json::array())));
  auto got = Make()->ListRecords(bg_, "zone.test");
  ASSERT_FALSE(got);
  ExpectKind(got.error(), "permanent_provider", "cloudflare DNS record page limit exceeded");
  EXPECT_EQ(server_.RequestsFor("GET", kRecordsPath).size(), 1000u);
}

TEST_F(CloudflareTest, CreateWithoutMarkerPostsOnce) {
  server_.Handle("POST", kRecordsPath,
                 Reply::JSON(200, Created(RemoteRecord("new-1", "host.zone.test", "A", "192.0.2.7", 1))));
  auto got = Make()->CreateRecord(bg_, "zone.test", {"", "host.zone.test", "A", "192.0.2.7", 0, ""});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Record{"new-1", "host.zone.test", "A", "192.0.2.7", 1, ""}));
  auto posts = server_.RequestsFor("POST", kRecordsPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"type":"A","name":"host.zone.test","content":"192.0.2.7","ttl":1})");
  EXPECT_EQ(posts[0].Header("Content-Type"), "application/json");
  EXPECT_TRUE(server_.RequestsFor("GET", kRecordsPath).empty());
}

TEST_F(CloudflareTest, CreateWithMarkerIsIdempotent) {
  const std::string marker = "0123456789abcdef0123456789abcdef";
  const json mine = RemoteRecord("old-1", "host.zone.test", "A", "192.0.2.7", 1, "tamrik:" + marker);
  server_.Handle("POST", kRecordsPath,
                 Reply::JSON(200, Created(RemoteRecord("new-1", "host.zone.test", "AAAA", "2001:db8::7",
                                                       600, "tamrik:" + marker))));
  const Record wanted{"", "host.zone.test", "AAAA", "2001:db8::7", 600, marker};

  // Already there: returned without a POST.
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(1, json::array({mine}))));
  auto found = Make()->CreateRecord(bg_, "zone.test", wanted);
  ASSERT_TRUE(found) << found.error().Message();
  EXPECT_EQ(found->id, "old-1");
  EXPECT_TRUE(server_.RequestsFor("POST", kRecordsPath).empty());

  // Twice there: a conflict.
  json again = mine;
  again["id"] = "old-2";
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(1, json::array({mine, again}))));
  auto twice = Make()->CreateRecord(bg_, "zone.test", wanted);
  ASSERT_FALSE(twice);
  ExpectKind(twice.error(), "conflict", "multiple cloudflare DNS records have the mutation marker");

  // Not there: posted with the marker as comment.
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(1, json::array())));
  auto created = Make()->CreateRecord(bg_, "zone.test", wanted);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_EQ(*created, (Record{"new-1", "host.zone.test", "AAAA", "2001:db8::7", 600, marker}));
  auto posts = server_.RequestsFor("POST", kRecordsPath);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].body, R"({"type":"AAAA","name":"host.zone.test","content":"2001:db8::7","ttl":600,"comment":"tamrik:)" +
                               marker + R"("})");
}

TEST_F(CloudflareTest, CreateRetriesOnlyWithAMarker) {
  const std::string marker = "fedcba9876543210fedcba9876543210";
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(1, json::array())));
  server_.Script("POST", kRecordsPath,
                 {Reply::JSON(503, R"({"success":false})"),
                  Reply::JSON(200, Created(RemoteRecord("new-2", "h.zone.test", "A", "192.0.2.9", 1)))});
  auto p = Make();
  auto got = p->CreateRecord(bg_, "zone.test", {"", "h.zone.test", "A", "192.0.2.9", 0, marker});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->id, "new-2");
  EXPECT_EQ(server_.RequestsFor("POST", kRecordsPath).size(), 2u);
  EXPECT_EQ(server_.RequestsFor("GET", kRecordsPath).size(), 2u);  // a lookup before each POST
  EXPECT_EQ(Sleeps(), std::vector<ctx::Duration>{milliseconds(100)});

  // Without a marker a failed POST is final.
  server_.Script("POST", kRecordsPath, {Reply::JSON(503, R"({"success":false})")});
  server_.ClearRequests();
  auto once = p->CreateRecord(bg_, "zone.test", {"", "h.zone.test", "A", "192.0.2.9", 0, ""});
  ASSERT_FALSE(once);
  ExpectKind(once.error(), "temporary", "cloudflare service returned HTTP 503");
  EXPECT_EQ(server_.RequestsFor("POST", kRecordsPath).size(), 1u);

  // With a marker, three attempts at most; a permanent failure stops at once.
  server_.Script("POST", kRecordsPath, {Reply::JSON(502, "")});
  server_.ClearRequests();
  auto thrice = p->CreateRecord(bg_, "zone.test", {"", "h.zone.test", "A", "192.0.2.9", 0, marker});
  ASSERT_FALSE(thrice);
  EXPECT_EQ(apperror::KindOf(thrice.error()), "temporary");
  EXPECT_EQ(server_.RequestsFor("POST", kRecordsPath).size(), 3u);
  server_.Script("POST", kRecordsPath, {Reply::JSON(400, "")});
  server_.ClearRequests();
  auto bad = p->CreateRecord(bg_, "zone.test", {"", "h.zone.test", "A", "192.0.2.9", 0, marker});
  ASSERT_FALSE(bad);
  EXPECT_EQ(apperror::KindOf(bad.error()), "permanent_provider");
  EXPECT_EQ(server_.RequestsFor("POST", kRecordsPath).size(), 1u);
}

TEST_F(CloudflareTest, CreateReplyDecoding) {
  struct Case {
    std::string reply;
    std::string text;
    bool upstream;
  };
  const std::vector<Case> cases = {
      {"[1,2]", "invalid cloudflare API response", true},
      {R"({"success":"true","result":{}})", "invalid cloudflare API response", true},
      {R"({"success":false,"result":{"id":"x"}})", "cloudflare API reported an unsuccessful response", true},
      {R"({"success":true,"result":null})", "cloudflare API reported an unsuccessful response", true},
      {R"({"success":true})", "cloudflare API reported an unsuccessful response", true},
      {R"({"success":true,"result":"text"})", "invalid cloudflare API result", true},
      {R"({"success":true,"result":{"id":1}})", "invalid cloudflare API result", true},
      {R"({"success":true,"result":{"id":"x","name":"h.zone.test","type":"A","content":""}})",
       "cloudflare returned an invalid DNS record", false},
  };
  auto p = Make();
  for (const Case& c : cases) {
    server_.Handle("POST", kRecordsPath, Reply::JSON(200, c.reply));
    auto got = p->CreateRecord(bg_, "zone.test", {"", "h.zone.test", "A", "192.0.2.9", 0, ""});
    ASSERT_FALSE(got) << c.reply;
    ExpectKind(got.error(), "permanent_provider", c.text);
    EXPECT_EQ(apperror::HasUpstreamDetail(got.error()), c.upstream) << c.reply;
  }
}

TEST_F(CloudflareTest, MutationChecks) {
  struct Case {
    Record record;
    bool update;
    std::string text;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {{"", "h.zone.test", "A", "192.0.2.1", 0, ""}, false, ""},
      {{"", "h.zone.test", "A", "192.0.2.1", 86400, ""}, false, ""},
      {{"", "h.zone.test", "A", "192.0.2.1", 86401, ""}, false,
       "cloudflare DNS record name, value, and TTL are invalid"},
      {{"", "h.zone.test", "A", "192.0.2.1", -1, ""}, false,
       "cloudflare DNS record name, value, and TTL are invalid"},
      {{"", "  ", "A", "192.0.2.1", 0, ""}, false, "cloudflare DNS record name, value, and TTL are invalid"},
      {{"", "h.zone.test", "A", " ", 0, ""}, false, "cloudflare DNS record name, value, and TTL are invalid"},
      {{"", "h.zone.test", "A", "2001:db8::1", 0, ""}, false, "cloudflare A record requires an IPv4 address"},
      {{"", "h.zone.test", "AAAA", "::ffff:192.0.2.1", 0, ""}, false,
       "cloudflare AAAA record requires an IPv6 address"},
      {{"", "h.zone.test", "AAAA", "192.0.2.1", 0, ""}, false,
       "cloudflare AAAA record requires an IPv6 address"},
      {{"", "h.zone.test", "CNAME", "target.example.test", 0, ""}, false,
       "cloudflare DNS record value is not an IP address"},
      {{"", "h.zone.test", "A", " 192.0.2.1", 0, ""}, false,
       "cloudflare DNS record value is not an IP address"},
      {{"", "h.zone.test", "a", "192.0.2.1", 0, ""}, false, "cloudflare only supports A and AAAA mutations"},
      {{"", "h.zone.test", "TXT", "192.0.2.1", 0, ""}, false, "cloudflare only supports A and AAAA mutations"},
      {{" ", "h.zone.test", "A", "192.0.2.1", 0, ""}, true, "cloudflare DNS record ID is required"},
      {{"", "h.zone.test", "CNAME", "x", 99999, ""}, true, "cloudflare DNS record ID is required"},
  };
  server_.Handle("POST", kRecordsPath,
                 Reply::JSON(200, Created(RemoteRecord("n", "h.zone.test", "A", "192.0.2.1", 1))));
  auto p = Make();
  for (const Case& c : cases) {
    server_.ClearRequests();
    errs::Error err = c.update ? errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", c.record))
                               : errs::ErrorOf(p->CreateRecord(bg_, "zone.test", c.record));
    if (c.text.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    ASSERT_TRUE(err) << c.text;
    ExpectKind(err, "validation", c.text);
    EXPECT_EQ(server_.RequestCount(), 0u) << c.text;
  }
  auto del = p->DeleteRecord(bg_, "zone.test", {" \t", "h.zone.test", "A", "192.0.2.1", 0, ""});
  ASSERT_FALSE(del);
  ExpectKind(del.error(), "validation", "cloudflare DNS record ID is required for deletion");
}

TEST_F(CloudflareTest, UpdateAndDeleteAddressTheRecordByEscapedID) {
  server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(200, R"({"success":true})"); });
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test",
                              {"rec-1", "h.zone.test", "AAAA", "2001:db8::2", 0,
                               "0123456789abcdef0123456789abcdef"}));
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {"../../zones/x", "", "", "", 0, ""}));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);  // zone lookup, PATCH, DELETE
  EXPECT_EQ(reqs[1].method, "PATCH");
  EXPECT_EQ(reqs[1].path, std::string(kRecordsPath) + "/rec-1");
  EXPECT_EQ(reqs[1].body, R"({"type":"AAAA","name":"h.zone.test","content":"2001:db8::2","ttl":1})");
  EXPECT_EQ(reqs[2].method, "DELETE");
  EXPECT_EQ(reqs[2].path, std::string(kRecordsPath) + "/..%2F..%2Fzones%2Fx");
  EXPECT_EQ(reqs[2].body, "");
}

TEST_F(CloudflareTest, StatusClassesAndRetries) {
  struct Case {
    int status;
    std::string kind;
    std::string text;
    size_t attempts;
  };
  const std::vector<Case> cases = {
      {401, "permanent_provider", "cloudflare authentication failed (invalid API token)", 1},
      {403, "permanent_provider", "cloudflare access denied (insufficient token permissions)", 1},
      {400, "permanent_provider", "cloudflare service returned HTTP 400", 1},
      {404, "permanent_provider", "cloudflare service returned HTTP 404", 1},
      {302, "permanent_provider", "cloudflare service returned HTTP 302", 1},
      {501, "temporary", "cloudflare service returned HTTP 501", 1},
      {429, "rate_limit", "cloudflare rate limit exceeded", 3},
      {500, "temporary", "cloudflare service returned HTTP 500", 3},
      {502, "temporary", "cloudflare service returned HTTP 502", 3},
      {503, "temporary", "cloudflare service returned HTTP 503", 3},
      {504, "temporary", "cloudflare service returned HTTP 504", 3},
  };
  for (const Case& c : cases) {
    server_.Handle("GET", kZonesPath,
                   Reply::JSON(c.status, R"({"success":false,"errors":[{"message":"api_token=abc"}]})")
                       .WithHeader("CF-RAY", "8f00-AMS")
                       .WithHeader("Location", "/elsewhere"));
    server_.ClearRequests();
    auto p = Make();
    auto err = errs::ErrorOf(p->TestConnection(bg_));
    ASSERT_TRUE(err) << c.status;
    ExpectKind(err, c.kind, c.text);
    EXPECT_EQ(server_.RequestCount(), c.attempts) << c.status;
    auto detail = apperror::DetailOf(err);
    ASSERT_TRUE(detail && detail->upstream) << c.status;
    EXPECT_EQ(detail->upstream->service, "cloudflare");
    EXPECT_EQ(detail->upstream->http_status, c.status);
    EXPECT_EQ(detail->upstream->request_id, "8f00-AMS");
    EXPECT_NE(detail->upstream->response.find("api_token=[REDACTED]"), std::string::npos);
    EXPECT_EQ(detail->upstream->response.find("abc"), std::string::npos);
  }
  // Two waits of 100 ms and 200 ms per retried status, no jitter here.
  auto sleeps = Sleeps();
  ASSERT_EQ(sleeps.size(), 10u);
  EXPECT_EQ(sleeps[0], milliseconds(100));
  EXPECT_EQ(sleeps[1], milliseconds(200));
}

TEST_F(CloudflareTest, RetryAfterStretchesTheWait) {
  server_.Handle("GET", kZonesPath, Reply::JSON(429, "{}").WithHeader("Retry-After", "120"));
  for (bool jitter_max : {false, true}) {
    jitter_max_ = jitter_max;
    sleeps_.clear();
    auto err = errs::ErrorOf(Make()->TestConnection(bg_));
    ASSERT_TRUE(err);
    EXPECT_EQ(apperror::KindOf(err), "rate_limit");
    const auto* ra = errs::As<RetryAfterError>(err);
    ASSERT_NE(ra, nullptr);
    EXPECT_EQ(ra->retry_after(), "120");
    ctx::Duration want = jitter_max ? seconds(45) : seconds(30);
    EXPECT_EQ(Sleeps(), (std::vector<ctx::Duration>{want, want}));
  }
  // A dated Retry-After counts from the clock.
  jitter_max_ = false;
  sleeps_.clear();
  server_.Script("GET", kZonesPath,
                 {Reply::JSON(503, "").WithHeader("Retry-After", "Fri, 02 Jan 2026 00:00:05 GMT"),
                  Reply::JSON(200, "{}")});
  ASSERT_TRUE(Make()->TestConnection(bg_));
  EXPECT_EQ(Sleeps(), std::vector<ctx::Duration>{seconds(5)});
}

TEST(RetryTimingTest, DelaysAndRetryAfterParsing) {
  struct DelayCase {
    int attempt;
    std::optional<ctx::Duration> retry_after;
    ctx::Duration want;
  };
  const std::vector<DelayCase> delays = {
      {1, std::nullopt, milliseconds(100)}, {2, std::nullopt, milliseconds(200)},
      {3, std::nullopt, milliseconds(400)}, {6, std::nullopt, seconds(2)},
      {40, std::nullopt, seconds(2)},       {65, std::nullopt, ctx::Duration::zero()},
      {1, milliseconds(50), milliseconds(100)}, {1, seconds(1), seconds(1)},
      {2, seconds(120), seconds(30)},
  };
  for (const DelayCase& c : delays) EXPECT_EQ(BaseRetryDelay(c.attempt, c.retry_after), c.want) << c.attempt;

  const timeutil::Time now(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2));
  struct ParseCase {
    std::string text;
    std::optional<ctx::Duration> want;
  };
  const std::vector<ParseCase> parses = {
      {"120", seconds(120)},
      {"+5", seconds(5)},
      {"0", seconds(0)},
      {"-5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"soon", std::nullopt},
      {"Fri, 02 Jan 2026 00:01:00 GMT", seconds(60)},
      {"Friday, 02-Jan-26 00:00:30 GMT", seconds(30)},
      {"Fri Jan  2 00:00:10 2026", seconds(10)},
      {"Fri, 02 Jan 2026 00:00:00 GMT", std::nullopt},
      {"Thu, 01 Jan 2026 00:00:00 GMT", std::nullopt},
  };
  for (const ParseCase& c : parses) EXPECT_EQ(ParseRetryAfter(c.text, now), c.want) << c.text;
}

TEST_F(CloudflareTest, OversizedReplyIsAPermanentSizeError) {
  server_.Handle("GET", kZonesPath, Reply::Text(200, std::string(10'485'761, 'x')));
  auto err = errs::ErrorOf(Make()->TestConnection(bg_));
  ASSERT_TRUE(err);
  ExpectKind(err, "permanent_provider", "cloudflare API response exceeds maximum size");
  EXPECT_FALSE(apperror::HasUpstreamDetail(err));
  EXPECT_EQ(server_.RequestCount(), 1u);

  // Exactly the limit is fine, also when it arrives in chunks.
  server_.Handle("GET", kZonesPath, Reply::Text(200, std::string(10'485'760, 'x')).Chunked(1 << 20));
  EXPECT_TRUE(Make()->TestConnection(bg_));
  server_.Handle("GET", kZonesPath, Reply::Text(500, std::string(10'485'761, 'x')).Chunked(1 << 20));
  server_.ClearRequests();
  err = errs::ErrorOf(Make()->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "cloudflare API response exceeds maximum size");
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(CloudflareTest, TransportFailuresAndRetries) {
  // A connection closed without a reply is retried.
  server_.Script("GET", kZonesPath, {Reply::Dropped(), Reply::JSON(200, "{}")});
  auto p = Make();
  ASSERT_TRUE(p->TestConnection(bg_));
  EXPECT_EQ(server_.RequestCount(), 2u);
  EXPECT_EQ(Sleeps(), std::vector<ctx::Duration>{milliseconds(100)});

  // Dropped every time: "temporary" after three attempts.
  // (libcurl itself tries once more when a reused connection dies, so
  // start from fresh connections to count attempts.)
  server_.Handle("GET", kZonesPath, Reply::Dropped());
  server_.ClearRequests();
  client_->CloseIdleConnections();
  auto err = errs::ErrorOf(p->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "temporary");
  EXPECT_TRUE(err.Message().starts_with("temporary error: request Cloudflare API: GET ")) << err.Message();
  EXPECT_EQ(server_.RequestCount(), 3u);

  // A body cut short is a read failure.
  Reply cut = Reply::Text(200, "short");
  cut.WithHeader("Content-Length", "500");
  cut.close_connection = true;
  server_.Handle("GET", kZonesPath, cut);
  err = errs::ErrorOf(p->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "temporary");
  EXPECT_TRUE(err.Message().starts_with("temporary error: read Cloudflare API response: ")) << err.Message();

  // A refused connection is not retried.
  server_.Stop();
  sleeps_.clear();
  err = errs::ErrorOf(p->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "temporary");
  EXPECT_TRUE(Sleeps().empty());
}

TEST_F(CloudflareTest, EndedContextsPassThroughWithoutKind) {
  server_.Handle("GET", kZonesPath, Reply::Stalled());

  // The caller cancels while the server stalls the reply.
  auto [context, cancel] = ctx::WithCancel(bg_);
  std::thread canceller([&, cancel = cancel] {
    while (server_.RequestCount() == 0) std::this_thread::sleep_for(milliseconds(5));
    cancel();
  });
  auto begin = std::chrono::steady_clock::now();
  auto err = errs::ErrorOf(Make()->TestConnection(context));
  auto took = std::chrono::steady_clock::now() - begin;
  canceller.join();
  ASSERT_TRUE(err);
  EXPECT_EQ(err, ctx::Canceled());
  EXPECT_EQ(apperror::KindOf(err), "internal");
  EXPECT_EQ(server_.RequestCount(), 1u);
  EXPECT_LT(took, seconds(3));  // the stall alone would never end

  // The attempt deadline ends a stalled attempt; no retry follows.
  server_.ClearRequests();
  err = errs::ErrorOf(Make(milliseconds(100))->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(err, ctx::DeadlineExceeded());
  EXPECT_EQ(server_.RequestCount(), 1u);

  // A wait between attempts ends with the caller's context.
  server_.Handle("GET", kZonesPath, Reply::JSON(503, ""));
  auto [waiting, stop] = ctx::WithCancel(bg_);
  Options options;
  options.sleep = [stop = stop](const ctx::Context& c, ctx::Duration) {
    stop();
    return c.Err();
  };
  auto p = NewProvider(server_.URL() + "/client/v4", kToken, client_, options);
  ASSERT_TRUE(p);
  err = errs::ErrorOf((*p)->TestConnection(waiting));
  EXPECT_EQ(err, ctx::Canceled());
}

TEST_F(CloudflareTest, ConcurrentUseSharesTheZoneCache) {
  server_.Handle("GET", kRecordsPath, Reply::JSON(200, RecordPage(1, json::array())));
  auto p = Make();
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        if (p->ListRecords(bg_, "zone.test")) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 12);
  EXPECT_LE(server_.RequestsFor("GET", kZonesPath).size(), 4u);
}

}  // namespace
}  // namespace provider::cloudflare
