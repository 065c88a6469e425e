#include "internal/provider/porkbun/porkbun.h"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/testing/fakehttp/fakehttp.h"
#include "internal/testing/adaptertest/adaptertest.h"

namespace provider::porkbun {
namespace {

using fakehttp::Reply;
using nlohmann::json;

constexpr char kRoot[] = "/api/json/v3";
constexpr char kDNS[] = "/api/json/v3/dns";

class PorkbunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.Start());
    auto transport = httpclient::NewCurlTransport();
    ASSERT_TRUE(transport);
    client_ = std::make_shared<httpclient::Client>(*transport);
  }

  std::unique_ptr<Provider> Make(std::string path = kDNS) {
    auto p = NewProvider(server_.URL() + path, " key-1 ", "secret-1", client_);
    EXPECT_TRUE(p) << p.error().Message();
    return std::move(*p);
  }

  static std::string Path(std::string_view rest) { return std::string(kDNS) + std::string(rest); }

  static void ExpectKind(const errs::Error& err, std::string_view kind, std::string_view text) {
    ASSERT_TRUE(err);
    EXPECT_EQ(apperror::KindOf(err), kind) << err.Message();
    const auto* kinded = errs::As<apperror::Error>(err);
    ASSERT_NE(kinded, nullptr) << err.Message();
    EXPECT_EQ(kinded->cause().Message(), text);
  }

  fakehttp::Server server_;
  std::shared_ptr<httpclient::Client> client_;
  const ctx::Context bg_ = ctx::Context::Background();
};

TEST_F(PorkbunTest, ConstructorChecks) {
  struct Case {
    std::string base;
    std::string key;
    std::string secret;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"https://api.test/api/json/v3/dns", "", "s", "porkbun apikey and secretapikey must not be empty"},
      {"https://api.test/api/json/v3/dns", "k", " \t", "porkbun apikey and secretapikey must not be empty"},
      {"api.test/dns", "k", "s", "invalid Porkbun API URL \"api.test/dns\""},
      {"https:///dns", "k", "s", "invalid Porkbun API URL \"https:///dns\""},
      {"https://api.test/api/json/v3/dns", " k ", " s ", ""},
  };
  for (const Case& c : cases) {
    auto p = NewProvider(c.base, c.key, c.secret, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(p) << c.base;
      continue;
    }
    ASSERT_FALSE(p) << c.base;
    EXPECT_EQ(p.error().Message(), c.error);
    EXPECT_EQ(apperror::KindOf(p.error()), "internal");
  }
  EXPECT_TRUE(New("k", "s", nullptr));
  EXPECT_EQ(APIRootPath("/api/json/v3/dns"), "/api/json/v3");
  EXPECT_EQ(APIRootPath("/api/json/v3/dns/"), "/api/json/v3");
  EXPECT_EQ(APIRootPath(""), "");
  EXPECT_EQ(APIRootPath("/custom"), "/custom");
}

TEST_F(PorkbunTest, PingGoesToTheAPIRootWithTheKeysUntrimmed) {
  const std::string ping = std::string(kRoot) + "/ping";
  server_.Handle("POST", ping, Reply::Text(200, "pong, not json"));
  ASSERT_TRUE(Make()->TestConnection(bg_));
  // A base path with a trailing slash ends in the same place.
  ASSERT_TRUE(Make(std::string(kDNS) + "/")->TestConnection(bg_));
  auto requests = server_.RequestsFor("POST", ping);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].body, R"({"apikey":" key-1 ","secretapikey":"secret-1"})");

  server_.Handle("POST", ping, Reply::JSON(200, R"({"status":"ERROR","message":"Invalid API key."})"));
  ExpectKind(errs::ErrorOf(Make()->TestConnection(bg_)), "permanent_provider",
             "porkbun authentication failed: Invalid API key.");
}

TEST_F(PorkbunTest, ListsAndConvertsRecords) {
  json records = json::array({
      {{"id", "11"}, {"name", "zone.test"}, {"type", "A"}, {"content", "192.0.2.1"}, {"ttl", "300"}, {"notes", "tamrik:m1"}, {"prio", "0"}},
      {{"id", "12"}, {"name", "www"}, {"type", "AAAA"}, {"content", "2001:db8::1"}, {"ttl", ""}, {"notes", nullptr}},
      {{"id", 13}, {"name", "@"}, {"type", "TXT"}, {"content", "hello"}, {"ttl", 120}, {"notes", "Tamrik:x"}},
      {{"id", "14"}, {"name", ""}, {"type", "a"}, {"content", "192.0.2.4"}, {"ttl", "abc"}, {"notes", "tamrik:"}},
      {{"id", "15"}, {"name", "Host.Zone.Test"}, {"type", "A"}, {"content", "192.0.2.5"}, {"ttl", "-5"}},
      {{"id", "16"}, {"name", "Sub"}, {"type", "A"}, {"content", "192.0.2.6"}, {"ttl", "0"}},
  });
  server_.Handle("POST", Path("/retrieve/zone.test"),
                 Reply::JSON(200, json{{"status", "SUCCESS"}, {"records", records}}.dump()));
  auto listed = Make()->ListRecords(bg_, " Zone.TEST. ");
  ASSERT_TRUE(listed) << listed.error().Message();
  const std::vector<Record> want = {
      {"11", "zone.test", "A", "192.0.2.1", 300, "m1"},
      {"12", "www.zone.test", "AAAA", "2001:db8::1", 600, ""},
      {"13", "zone.test", "TXT", "hello", 120, ""},
      {"14", "zone.test", "a", "192.0.2.4", 600, ""},
      {"15", "Host.Zone.Test", "A", "192.0.2.5", -5, ""},
      {"16", "Sub.zone.test", "A", "192.0.2.6", 600, ""},
  };
  EXPECT_EQ(*listed, want);
  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"apikey":" key-1 ","secretapikey":"secret-1"})");

  // No records member: an empty zone.
  server_.Handle("POST", Path("/retrieve/zone.test"), Reply::JSON(200, R"({"status":"SUCCESS"})"));
  listed = Make()->ListRecords(bg_, "zone.test");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

TEST_F(PorkbunTest, ListingFailures) {
  ExpectKind(errs::ErrorOf(Make()->ListRecords(bg_, " . ")), "validation",
             "porkbun zone name is required");
  EXPECT_EQ(server_.RequestCount(), 0u);

  struct Case {
    std::string body;
    std::string text;
    bool upstream;
  };
  const std::vector<Case> cases = {
      {R"({"status":"SUCCESS","records":[{"id":"1","name":"a","type":"A","content":"192.0.2.1"},{"id":"2","name":"b","type":"A","content":""}]})",
       "porkbun returned an invalid DNS record", false},
      {R"({"status":"SUCCESS","records":[{"id":"1","type":"","content":"x"}]})",
       "porkbun returned an invalid DNS record", false},
      {"<html>", "invalid porkbun API response", true},
      {R"({"status":"SUCCESS","records":{}})", "invalid porkbun API response", true},
      {R"({"status":"SUCCESS","records":[{"id":"1","type":"A","content":7}]})",
       "invalid porkbun API response", true},
  };
  for (const Case& c : cases) {
    server_.Handle("POST", Path("/retrieve/zone.test"), Reply::JSON(200, c.body));
    auto listed = Make()->ListRecords(bg_, "zone.test");
    ASSERT_FALSE(listed) << c.body;
    ExpectKind(listed.error(), "permanent_provider", c.text);
    EXPECT_EQ(apperror::HasUpstreamDetail(listed.error()), c.upstream) << c.body;
  }
}

TEST_F(PorkbunTest, CreateSendsTheRelativeNameTTLAndNotes) {
  server_.Handle("POST", Path("/create/zone.test"),
                 Reply::JSON(200, R"({"status":"SUCCESS","id":106926659})"));
  auto p = Make();
  Record apex{"", "Zone.Test", "A", "192.0.2.1", 0, "m-1"};
  auto created = p->CreateRecord(bg_, "zone.test.", apex);
  ASSERT_TRUE(created) << created.error().Message();
  Record want = apex;
  want.id = "106926659";
  want.ttl = 600;
  EXPECT_EQ(*created, want);

  server_.Handle("POST", Path("/create/zone.test"),
                 Reply::JSON(200, R"({"status":"SUCCESS","id":" id-7 "})"));
  Record host{"ignored", "www.zone.test", "AAAA", "2001:db8::1", 120, ""};
  created = p->CreateRecord(bg_, "zone.test", host);
  ASSERT_TRUE(created);
  EXPECT_EQ(created->id, " id-7 ");
  EXPECT_EQ(created->ttl, 120);

  auto requests = server_.RequestsFor("POST", Path("/create/zone.test"));
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body,
            R"({"apikey":" key-1 ","secretapikey":"secret-1","name":"","type":"A","content":"192.0.2.1","ttl":"600","notes":"tamrik:m-1"})");
  EXPECT_EQ(requests[1].body,
            R"({"apikey":" key-1 ","secretapikey":"secret-1","name":"www","type":"AAAA","content":"2001:db8::1","ttl":"120"})");

  // A success without an ID, or one that is not JSON, is an invalid reply.
  for (const char* body : {R"({"status":"SUCCESS"})", R"({"status":"SUCCESS","id":""})", "ok"}) {
    server_.Handle("POST", Path("/create/zone.test"), Reply::JSON(200, body));
    created = p->CreateRecord(bg_, "zone.test", host);
    ASSERT_FALSE(created) << body;
    ExpectKind(created.error(), "permanent_provider", "invalid porkbun API response");
    EXPECT_TRUE(apperror::HasUpstreamDetail(created.error()));
  }
}

TEST_F(PorkbunTest, UpdateAndDeleteCarryTheDomainAndTheEscapedID) {
  server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(200, R"({"status":"SUCCESS"})"); });
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, "Zone.Test", {" 42 ", "host.zone.test", "A", "192.0.2.9", -1, "m"}));
  ASSERT_TRUE(p->UpdateRecord(bg_, "zone.test", {"a/b c", "zone.test", "A", "192.0.2.9", 0, ""}));
  // A delete needs nothing but the ID (and the domain of the path).
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {" 42 ", "", "", "", 0, ""}));
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {"..", "", "", "", 0, ""}));

  auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0].path, Path("/edit/zone.test/42"));
  EXPECT_EQ(requests[0].body,
            R"({"apikey":" key-1 ","secretapikey":"secret-1","name":"host","type":"A","content":"192.0.2.9","ttl":"-1","notes":"tamrik:m"})");
  EXPECT_EQ(requests[1].path, Path("/edit/zone.test/a%2Fb%20c"));
  EXPECT_EQ(requests[1].body,
            R"({"apikey":" key-1 ","secretapikey":"secret-1","name":"","type":"A","content":"192.0.2.9","ttl":"600"})");
  EXPECT_EQ(requests[2].path, Path("/delete/zone.test/42"));
  EXPECT_EQ(requests[2].body, R"({"apikey":" key-1 ","secretapikey":"secret-1"})");
  EXPECT_EQ(requests[3].path, Path("/delete/zone.test/%2E%2E"));
}

TEST_F(PorkbunTest, ChecksBeforeSending) {
  auto p = Make();
  struct Case {
    std::string op;
    Record record;
    std::string zone;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"create", {"", "a.zone.test", "a", "192.0.2.1", 0, ""}, "zone.test", "porkbun only supports A and AAAA mutations"},
      {"create", {"", "a.zone.test", "MX", " ", 0, ""}, "zone.test", "porkbun DNS record name and value are invalid"},
      {"create", {"", " ", "A", "192.0.2.1", 0, ""}, "zone.test", "porkbun DNS record name and value are invalid"},
      {"create", {"", "a.zone.test", "A", "192.0.2.1", 0, ""}, " ", "porkbun zone name is required"},
      {"update", {" ", "a.zone.test", "A", "192.0.2.1", 0, ""}, "zone.test", "porkbun DNS record ID is required"},
      {"update", {"1", "a.zone.test", "TXT", "x", 0, ""}, "zone.test", "porkbun only supports A and AAAA mutations"},
      {"update", {"1", "a.zone.test", "A", "192.0.2.1", 0, ""}, "", "porkbun zone name is required"},
      {"delete", {" \t", "a.zone.test", "A", "192.0.2.1", 0, ""}, "zone.test", "porkbun DNS record ID is required for deletion"},
      {"delete", {"1", "a.zone.test", "A", "192.0.2.1", 0, ""}, "", "porkbun zone name is required"},
  };
  for (const Case& c : cases) {
    errs::Error err;
    if (c.op == "create") err = errs::ErrorOf(p->CreateRecord(bg_, c.zone, c.record));
    if (c.op == "update") err = errs::ErrorOf(p->UpdateRecord(bg_, c.zone, c.record));
    if (c.op == "delete") err = errs::ErrorOf(p->DeleteRecord(bg_, c.zone, c.record));
    ExpectKind(err, "validation", c.text);
  }
  // A type "A" with an IPv6 value passes the check.
  server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(200, R"({"id":"1"})"); });
  EXPECT_TRUE(p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "2001:db8::1", 0, ""}));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(PorkbunTest, ClassifiesStatusesAndErrorReplies) {
  const std::string ping = std::string(kRoot) + "/ping";
  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string text;  // empty: success
  };
  const std::vector<Case> cases = {
      {401, "", "permanent_provider", "porkbun authentication failed"},
      {403, "", "authorization", "porkbun access denied"},
      {429, "", "rate_limit", "porkbun rate limit exceeded"},
      {404, "", "permanent_provider", "porkbun service returned HTTP 404"},
      {302, "", "permanent_provider", "porkbun service returned HTTP 302"},
      {503, "", "temporary", "porkbun service returned HTTP 503"},
      {400, R"({"status":"ERROR","message":"Invalid API key"})", "permanent_provider", "porkbun service returned HTTP 400: Invalid API key"},
      {200, R"({"status":"ERROR","message":"AUTH failed: domain not found"})", "permanent_provider", "porkbun authentication failed: AUTH failed: domain not found"},
      {200, R"({"status":"ERROR","message":"Rate Limit reached"})", "rate_limit", "porkbun rate limit exceeded: Rate Limit reached"},
      {200, R"({"status":"ERROR","message":"Domain doesn't exist"})", "not_found", "porkbun resource not found: Domain doesn't exist"},
      {200, R"({"status":"ERROR","message":"Record does not exist"})", "not_found", "porkbun resource not found: Record does not exist"},
      {200, R"({"status":"ERROR","message":"Edit error: We were unable to edit"})", "permanent_provider", "porkbun API error: Edit error: We were unable to edit"},
      {200, R"({"status":"ERROR"})", "permanent_provider", "porkbun API error: "},
      {200, R"({"status":"error","message":"Invalid API key"})", "", ""},
      {200, R"({"message":"no status"})", "", ""},
      {200, R"({"status":5})", "", ""},
  };
  for (const Case& c : cases) {
    server_.Handle("POST", ping, Reply::JSON(c.status, c.body).WithHeader("X-Request-ID", "req-1"));
    auto err = errs::ErrorOf(Make()->TestConnection(bg_));
    if (c.text.empty()) {
      EXPECT_FALSE(err) << c.body << ": " << err.Message();
      continue;
    }
    ExpectKind(err, c.kind, c.text);
    auto detail = apperror::DetailOf(err);
    ASSERT_TRUE(detail && detail->upstream) << c.body;
    EXPECT_EQ(detail->upstream->service, "porkbun");
    EXPECT_EQ(detail->upstream->http_status, c.status);
    EXPECT_EQ(detail->upstream->request_id, "req-1");
    if (!c.body.empty()) {
      EXPECT_NE(detail->upstream->response.find("ERROR"), std::string::npos);
    }
  }
}

// Replies shaped like the service's documented examples: the message of an
// "ERROR" reply stays whatever the HTTP status, which still decides the
// kind.
TEST_F(PorkbunTest, VendorDocumentedReplies) {
  const std::string retrieved = json{
      {"status", "SUCCESS"},
      {"cloudflare", "enabled"},
      {"records",
       {{{"id", "106926652"}, {"name", "zone.test"}, {"type", "A"}, {"content", "1.1.1.1"}, {"ttl", "600"},
         {"prio", "0"}, {"notes", ""}},
        {{"id", "106926659"}, {"name", "www.zone.test"}, {"type", "A"}, {"content", "1.1.1.1"}, {"ttl", "600"},
         {"prio", "0"}, {"notes", ""}}}}}.dump();
  struct Case {
    std::string what;
    int status;
    std::string body;
    std::string want;  // the IDs listed, comma-separated
    std::string kind;  // empty: the listing succeeds
    std::string text;
  };
  const std::vector<Case> cases = {
      {"a listing", 200, retrieved, "106926652,106926659", "", ""},
      {"a refusal at HTTP 400", 400, R"({"status":"ERROR","message":"Invalid domain."})", "", "permanent_provider",
       "porkbun service returned HTTP 400: Invalid domain."},
      {"a refusal at HTTP 403", 403,
       R"({"status":"ERROR","message":"Domain is not opted in to API access."})", "", "authorization",
       "porkbun access denied: Domain is not opted in to API access."},
      {"a refusal at HTTP 503", 503, R"({"status":"ERROR","message":"Please try again later."})", "",
       "temporary", "porkbun service returned HTTP 503: Please try again later."},
      {"a refusal at HTTP 200", 200, R"js({"status":"ERROR","message":"Invalid API key. (002)"})js", "",
       "permanent_provider", "porkbun authentication failed: Invalid API key. (002)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    server_.Handle("POST", Path("/retrieve/zone.test"), Reply::JSON(c.status, c.body));
    auto got = Make()->ListRecords(bg_, "zone.test");
    adaptertest::ExpectListing(got, c.want, c.kind, c.text);
    if (!got) adaptertest::ExpectUpstream(got.error(), "porkbun", c.status);
  }
}

TEST_F(PorkbunTest, TransportLimitsAndEndedContexts) {
  const std::string ping = std::string(kRoot) + "/ping";
  server_.Handle("POST", ping, Reply::Text(200, std::string(10'485'760, ' ')).Chunked(1 << 20));
  EXPECT_TRUE(Make()->TestConnection(bg_));
  server_.Handle("POST", ping, Reply::Text(401, std::string(10'485'761, ' ')).Chunked(1 << 20));
  auto err = errs::ErrorOf(Make()->TestConnection(bg_));
  ExpectKind(err, "permanent_provider", "porkbun API response exceeds maximum size");
  EXPECT_FALSE(apperror::HasUpstreamDetail(err));

  server_.Handle("POST", ping, Reply::Stalled());
  auto [context, cancel] = ctx::WithCancel(bg_);
  std::thread canceller([&, cancel = cancel] {
    while (server_.RequestsFor("POST", ping).size() < 3) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    cancel();
  });
  err = errs::ErrorOf(Make()->TestConnection(context));
  canceller.join();
  EXPECT_EQ(err, ctx::Canceled());

  server_.Stop();
  err = errs::ErrorOf(Make()->TestConnection(bg_));
  ASSERT_TRUE(err);
  EXPECT_EQ(apperror::KindOf(err), "temporary");
  EXPECT_TRUE(err.Message().starts_with("temporary error: request porkbun API: ")) << err.Message();
}

}  // namespace
}  // namespace provider::porkbun
