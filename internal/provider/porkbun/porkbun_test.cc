#include "internal/provider/porkbun/porkbun.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::porkbun {
namespace {

using adaptertest::ExpectKind;
using fakehttp::Reply;
using nlohmann::json;

constexpr char kRoot[] = "/api/json/v3";
constexpr char kDNS[] = "/api/json/v3/dns";

class PorkbunTest : public adaptertest::AdapterTest {
 protected:
  std::unique_ptr<Provider> Make(std::string path = kDNS) {
    return Built(NewProvider(server_.URL() + path, " key-1 ", "secret-1", client_));
  }

  static std::string Path(std::string_view rest) { return std::string(kDNS) + std::string(rest); }
};

TEST_F(PorkbunTest, ConstructorChecks) {
  const std::vector<adaptertest::ConstructorCase> cases = {
      {"https://api.test/api/json/v3/dns", "", "s", "porkbun apikey and secretapikey must not be empty"},
      {"https://api.test/api/json/v3/dns", "k", " \t", "porkbun apikey and secretapikey must not be empty"},
      {"api.test/dns", "k", "s", "invalid Porkbun API URL \"api.test/dns\""},
      {"https:///dns", "k", "s", "invalid Porkbun API URL \"https:///dns\""},
      {"https://api.test/api/json/v3/dns", " k ", " s ", ""},
  };
  adaptertest::ExpectConstructorChecks(cases, [](const adaptertest::ConstructorCase& c) {
    return NewProvider(c.base, c.id, c.secret, nullptr);
  });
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
  const std::vector<adaptertest::RefusalCase> cases = {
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
  adaptertest::ExpectRefusals(*p, cases);
  // A type "A" with an IPv6 value passes the check.
  server_.SetFallback([](const fakehttp::Request&) { return Reply::JSON(200, R"({"id":"1"})"); });
  EXPECT_TRUE(p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "2001:db8::1", 0, ""}));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(PorkbunTest, ClassifiesStatusesAndErrorReplies) {
  const std::string ping = std::string(kRoot) + "/ping";
  const std::vector<adaptertest::ReplyCase> cases = {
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
  std::string served;
  adaptertest::ExpectReplies(
      cases,
      [&](Reply reply) {
        served = reply.body;
        server_.Handle("POST", ping, std::move(reply));
      },
      [&] {
        errs::Error err = errs::ErrorOf(Make()->TestConnection(bg_));
        // The reply's own words stay in the upstream detail.
        const apperror::UpstreamDetail* up = adaptertest::Upstream(err);
        if (up != nullptr && !served.empty()) {
          EXPECT_NE(up->response.find("ERROR"), std::string::npos);
        }
        return err;
      },
      "porkbun", {"X-Request-ID", "req-1"});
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
  err = adaptertest::CancelledInFlight([&] { return server_.RequestsFor("POST", ping).size() >= 3; },
                                       [&](const ctx::Context& c) { return errs::ErrorOf(Make()->TestConnection(c)); });
  EXPECT_EQ(err, ctx::Canceled());

  adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(Make()->TestConnection(bg_)); },
                                 "request porkbun API: ");
}

}  // namespace
}  // namespace provider::porkbun
