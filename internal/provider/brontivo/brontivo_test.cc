#include "internal/provider/brontivo/brontivo.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/testing/adaptertest/adaptertest.h"
#include "internal/testing/fakehttp/fakehttp.h"

namespace provider::brontivo {
namespace {

using adaptertest::ExpectKind;
using adaptertest::ExpectUpstream;
using fakehttp::Reply;
using nlohmann::json;
using std::chrono::milliseconds;

constexpr char kSite[] = "kuzno";
constexpr char kInstance[] = " inst 1 ";
constexpr char kSecret[] = "sec";
constexpr char kList[] = "/api/Dns/DescribeRecordIndex";
constexpr char kAdd[] = "/api/Dns/AddDomainRecord";
constexpr char kUpdate[] = "/api/Dns/UpdateDomainRecord";
constexpr char kDelete[] = "/api/Dns/DeleteDomainRecord";

json RemoteRecord(int64_t id, std::string host, std::string type, std::string value, int ttl,
                  std::string remark = "") {
  return json{{"id", id},       {"domain", "zone.test"}, {"host", host}, {"type", type},
              {"value", value}, {"state", 1},            {"ttl", ttl},   {"remark", remark}};
}

std::string Listing(json records) { return json{{"RequestId", "r1"}, {"Data", records}}.dump(); }

class BrontivoTest : public adaptertest::AdapterTest {
 protected:
  void SetUp() override {
    AdapterTest::SetUp();
    for (const char* path : {kList, kAdd, kUpdate, kDelete}) {
      server_.Handle("GET", path, [this](const fakehttp::Request& r) { return Serve(r); });
    }
    On(kList, Reply::JSON(200, Listing(json::array())));
    On(kAdd, Reply::JSON(200, R"({"RequestId":"r","Id":501})"));
    On(kUpdate, Reply::JSON(200, R"({"RequestId":"r"})"));
    On(kDelete, Reply::JSON(200, R"({"RequestId":"r"})"));
  }

  // Checks the signature and the nonce order, then answers per path.
  Reply Serve(const fakehttp::Request& r) {
    signing::Params params;
    for (auto& [k, v] : httpclient::ParseQuery(r.raw_query)) params[k] = v;
    auto want = signing::SignRPC("GET", params, kSecret);
    std::lock_guard lock(mu_);
    if (!want || params["Signature"] != *want) {
      return Reply::JSON(200, R"({"error":"Signature mismatch"})");
    }
    nonces_.push_back(std::stoll(params["SignatureNonce"]));
    return replies_[r.path];
  }

  void On(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }

  std::unique_ptr<Provider> Make() {
    Options options;
    options.clock = clock_;
    return Built(New(kSite, server_.URL(), kInstance, kSecret, client_, options));
  }

  std::vector<fakehttp::Request> Sent(std::string_view path) { return server_.RequestsFor("GET", path); }

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(
      timeutil::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) +
      std::chrono::seconds(3723) + milliseconds(250));
  std::mutex mu_;
  std::map<std::string, Reply> replies_;
  std::vector<int64_t> nonces_;
};

TEST_F(BrontivoTest, ConstructorChecks) {
  struct Case {
    std::string site;
    std::string base;
    std::string id;
    std::string secret;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"kuzno", "https://api.test", "", "s", "kuzno id and secret must not be empty"},
      {"drusel", "https://api.test", "id", " \n", "drusel id and secret must not be empty"},
      {"gomiri", "api.zone.test", "id", "s", "invalid gomiri API URL \"api.zone.test\""},
      {"kuzno", "https://api.test", " id ", " s ", ""},
  };
  for (const Case& c : cases) {
    auto p = New(c.site, c.base, c.id, c.secret, nullptr);
    if (c.error.empty()) {
      EXPECT_TRUE(p);
      continue;
    }
    ASSERT_FALSE(p) << c.base;
    EXPECT_EQ(p.error().Message(), c.error);
    EXPECT_EQ(errs::As<apperror::Error>(p.error()), nullptr);
  }
}

TEST_F(BrontivoTest, SignerOnFixedInputs) {
  const timeutil::Time at =
      timeutil::Time(std::chrono::sys_days(std::chrono::year(2026) / 1 / 2)) + std::chrono::seconds(3723);
  auto query = SignedQuery({{"Domain", "zone.test"}, {"IDDomain", "inst 1"}, {"Value", "a b*c~"}},
                           "inst 1", "sec", 1767315723000000007, at + milliseconds(900));
  ASSERT_TRUE(query);
  // Spaces are "%20", "*" is "%2A" and "~" stays, in the signed text and
  // on the wire alike.
  EXPECT_EQ(*query,
            "AccessInstanceID=inst%201&Domain=zone.test&IDDomain=inst%201&Signature="
            "9m8wOGBW2Qfgrtiba%2BQm23E9FSM%3D&SignatureMethod=HMAC-SHA1&SignatureNonce="
            "1767315723000000007&Timestamp=2026-01-02T01%3A02%3A03Z&Value=a%20b%2Ac~");
}

TEST_F(BrontivoTest, SignedRequestsWithIncreasingNonces) {
  auto p = Make();
  ASSERT_TRUE(p->ListRecords(bg_, " Zone.TEST. "));
  ASSERT_TRUE(p->ListRecords(bg_, "zone.test"));
  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {" 7 ", "", "", "", 0, ""}));
  auto sent = Sent(kList);
  ASSERT_EQ(sent.size(), 2u);
  const fakehttp::Request& r = sent[0];
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Query("Domain"), "zone.test");
  EXPECT_EQ(r.Query("IDDomain"), kInstance);
  EXPECT_EQ(r.Query("AccessInstanceID"), kInstance);
  EXPECT_EQ(r.Query("SignatureMethod"), "HMAC-SHA1");
  EXPECT_EQ(r.Query("Timestamp"), "2026-01-02T01:02:03Z");
  for (const char* absent : {"SignatureVersion", "Format", "Version", "AccessKeyId"}) {
    EXPECT_EQ(r.raw_query.find(std::string(absent) + "="), std::string::npos) << absent;
  }
  // The clock did not move, yet every nonce is larger than the last.
  std::lock_guard lock(mu_);
  ASSERT_EQ(nonces_.size(), 3u);
  const int64_t base = clock_->Now().time_since_epoch().count();
  EXPECT_EQ(nonces_, (std::vector<int64_t>{base, base + 1, base + 2}));
}

TEST_F(BrontivoTest, NoncesFollowAMovingClock) {
  auto p = Make();
  ASSERT_TRUE(p->ListRecords(bg_, "zone.test"));
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(p->ListRecords(bg_, "zone.test"));
  std::lock_guard lock(mu_);
  ASSERT_EQ(nonces_.size(), 2u);
  EXPECT_EQ(nonces_[1], clock_->Now().time_since_epoch().count());
}

TEST_F(BrontivoTest, ListingConvertsRecords) {
  On(kList, Reply::JSON(200, Listing(json::array({
                                 RemoteRecord(1, "@", "A", "192.0.2.1", 0, "tamrik:abc"),
                                 RemoteRecord(2, "", "TXT", "hello", 300, "tamrik:"),
                                 RemoteRecord(3, "Www", "AAAA", "2001:db8::1", 60, "other"),
                             }))));
  auto got = Make()->ListRecords(bg_, "zone.test.");
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (std::vector<Record>{
                      {"1", "zone.test", "A", "192.0.2.1", 600, "abc"},
                      {"2", "zone.test", "TXT", "hello", 300, ""},
                      {"3", "Www.zone.test", "AAAA", "2001:db8::1", 60, ""},
                  }));
}

TEST_F(BrontivoTest, ListingFailures) {
  auto p = Make();
  struct Case {
    std::string body;
    std::string text;
    bool upstream;
  };
  const std::vector<Case> cases = {
      {Listing(json::array({RemoteRecord(1, "a", "A", "", 0)})), "brontivo returned an invalid DNS record", false},
      {Listing(json::array({RemoteRecord(1, "a", "", "192.0.2.1", 0)})), "brontivo returned an invalid DNS record", false},
      {R"({"Data":[{"id":"x"}]})", "invalid kuzno API response", true},
      {R"({"Data":{}})", "invalid kuzno API response", true},
      {R"({"Id":true})", "invalid kuzno API response", true},
      {"<html>", "invalid kuzno API response", true},
  };
  for (const Case& c : cases) {
    On(kList, Reply::JSON(200, c.body));
    auto got = p->ListRecords(bg_, "zone.test");
    ASSERT_FALSE(got) << c.body;
    ExpectKind(got.error(), "permanent_provider", c.text);
    if (c.upstream) ExpectUpstream(got.error(), "kuzno", 200);
  }
}

TEST_F(BrontivoTest, CreateReusesAnEqualRecord) {
  On(kList, Reply::JSON(200, Listing(json::array({
                                 RemoteRecord(41, "host", "A", "192.0.2.1", 120, "tamrik:old"),
                                 RemoteRecord(42, "host", "A", "192.0.2.2", 0),
                             }))));
  auto p = Make();
  // Same name (in any letter case), type and value: the existing record.
  auto got = p->CreateRecord(bg_, "zone.test", {"", "HOST.Zone.test.", "A", "192.0.2.2", 300, "new"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Record{"42", "host.zone.test", "A", "192.0.2.2", 600, ""}));
  EXPECT_TRUE(Sent(kAdd).empty());

  // Another value is created.
  got = p->CreateRecord(bg_, "zone.test", {"", "host.zone.test", "A", "192.0.2.3", 0, "m1"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (Record{"501", "host.zone.test", "A", "192.0.2.3", 600, "m1"}));
  auto adds = Sent(kAdd);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].Query("Domain"), "zone.test");
  EXPECT_EQ(adds[0].Query("IDDomain"), kInstance);
  EXPECT_EQ(adds[0].Query("Host"), "host");
  EXPECT_EQ(adds[0].Query("Type"), "A");
  EXPECT_EQ(adds[0].Query("Value"), "192.0.2.3");
  EXPECT_EQ(adds[0].Query("Ttl"), "600");
  EXPECT_EQ(adds[0].Query("Remark"), "tamrik:m1");
}

TEST_F(BrontivoTest, CreateAfterAFailedListingAndReplyIDs) {
  auto p = Make();
  On(kList, Reply::JSON(500, "{}"));
  struct Case {
    std::string reply;
    std::string id;  // empty: the invalid-response error
  };
  const std::vector<Case> cases = {
      {R"({"Id":501})", "501"},
      {R"({"Id":"501"})", "501"},
      {R"({"id":"abc-1"})", "abc-1"},
      {R"({"RequestId":"r"})", ""},
      {R"({"Id":null})", ""},
      {R"({"Id":""})", ""},
      {R"({"Id":true})", ""},
      {R"({"Id":1.5})", ""},
  };
  for (const Case& c : cases) {
    On(kAdd, Reply::JSON(200, c.reply));
    server_.ClearRequests();
    auto got = p->CreateRecord(bg_, "zone.test", {"", "zone.test", "AAAA", "2001:db8::1", 90, ""});
    ASSERT_EQ(Sent(kAdd).size(), 1u) << c.reply;
    EXPECT_EQ(Sent(kAdd)[0].Query("Host"), "@");
    EXPECT_EQ(Sent(kAdd)[0].Query("Ttl"), "90");
    EXPECT_EQ(Sent(kAdd)[0].raw_query.find("Remark"), std::string::npos);
    if (c.id.empty()) {
      ASSERT_FALSE(got) << c.reply;
      ExpectKind(got.error(), "permanent_provider", "invalid kuzno API response");
      ExpectUpstream(got.error(), "kuzno", 200);
    } else {
      ASSERT_TRUE(got) << c.reply;
      EXPECT_EQ(got->id, c.id);
      EXPECT_EQ(got->ttl, 90);
    }
  }
}

TEST_F(BrontivoTest, UpdateAndDelete) {
  auto p = Make();
  ASSERT_TRUE(p->UpdateRecord(bg_, "Zone.Test", {" 9 ", "a.zone.test", "A", "192.0.2.1", 0, ""}));
  auto updates = Sent(kUpdate);
  ASSERT_EQ(updates.size(), 1u);
  EXPECT_EQ(updates[0].Query("Id"), "9");
  EXPECT_EQ(updates[0].Query("Domain"), "zone.test");
  EXPECT_EQ(updates[0].Query("Host"), "a");
  EXPECT_EQ(updates[0].Query("Ttl"), "600");
  EXPECT_EQ(updates[0].raw_query.find("Remark"), std::string::npos);

  // The envelope of an update is checked too.
  On(kUpdate, Reply::JSON(200, R"({"error":"record locked"})"));
  auto err = errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"9", "a.zone.test", "A", "192.0.2.1", 5, "m"}));
  ExpectKind(err, "permanent_provider", "kuzno API error: record locked");
  EXPECT_EQ(Sent(kUpdate)[1].Query("Remark"), "tamrik:m");

  ASSERT_TRUE(p->DeleteRecord(bg_, "zone.test", {" 12 ", "", "", "", 0, ""}));
  EXPECT_EQ(Sent(kDelete)[0].Query("Id"), "12");
  EXPECT_EQ(Sent(kDelete)[0].Query("IDDomain"), kInstance);

  // Checks before any request.
  server_.ClearRequests();
  ExpectKind(errs::ErrorOf(p->DeleteRecord(bg_, "zone.test", {" ", "", "", "", 0, ""})), "validation",
             "kuzno DNS record ID is required for deletion");
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"", "a.zone.test", "A", "192.0.2.1", 0, ""})),
             "validation", "brontivo DNS record ID is required");
  ExpectKind(errs::ErrorOf(p->UpdateRecord(bg_, "zone.test", {"1", " ", "A", "192.0.2.1", 0, ""})),
             "validation", "brontivo DNS record name and value are invalid");
  ExpectKind(p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "TXT", "x", 0, ""}).error(),
             "validation", "brontivo only supports A and AAAA mutations");
  ExpectKind(p->CreateRecord(bg_, "zone.test", {"", "a.zone.test", "a", "x", 0, ""}).error(),
             "validation", "brontivo only supports A and AAAA mutations");
  EXPECT_EQ(server_.RequestCount(), 0u);
}

TEST_F(BrontivoTest, ErrorClassification) {
  EXPECT_EQ(ClassifyAPIError("gomiri", "  Domain.EMPTY ").Message(),
            "permanent_provider error: gomiri domain is not active or is not owned by the configured "
            "access instance");
  for (std::string text : {"Bad SIGNATURE", "AccessKey unknown", "not authorized", "Credential expired",
                           "no Permission", "request denied"}) {
    EXPECT_EQ(ClassifyAPIError("gomiri", text).Message(),
              "permanent_provider error: gomiri authentication failed: " + text);
  }
  EXPECT_EQ(ClassifyAPIError("gomiri", "domain.empty.x").Message(),
            "permanent_provider error: gomiri API error: domain.empty.x");

  struct Case {
    int status;
    std::string body;
    std::string kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {200, R"({"error":"domain.empty"})", "permanent_provider",
       "kuzno domain is not active or is not owned by the configured access instance"},
      {401, "{}", "permanent_provider", "kuzno authentication failed"},
      {403, "{}", "authorization", "kuzno access denied"},
      {404, "{}", "permanent_provider", "kuzno service returned HTTP 404"},
      {429, "{}", "rate_limit", "kuzno rate limit exceeded"},
      {502, "{}", "temporary", "kuzno service returned HTTP 502"},
  };
  auto p = Make();
  for (const Case& c : cases) {
    On(kList, Reply::JSON(c.status, c.body));
    auto got = p->ListRecords(bg_, "zone.test");
    ASSERT_FALSE(got);
    ExpectKind(got.error(), c.kind, c.text);
    ExpectUpstream(got.error(), "kuzno", c.status);
  }
}

TEST_F(BrontivoTest, TransportFailures) {
  auto p = Make();
  On(kList, Reply::Text(200, std::string(10'485'761, ' ')));
  auto got = p->ListRecords(bg_, "zone.test");
  ExpectKind(got.error(), "permanent_provider", "kuzno API response exceeds maximum size");
  EXPECT_EQ(adaptertest::Upstream(got.error()), nullptr);

  Reply cut = Reply::Text(200, "short");
  cut.WithHeader("Content-Length", "500");
  cut.close_connection = true;
  On(kList, cut);
  got = p->ListRecords(bg_, "zone.test");
  ASSERT_FALSE(got);
  EXPECT_EQ(apperror::KindOf(got.error()), "temporary");
  EXPECT_TRUE(got.error().Message().starts_with("temporary error: read kuzno API response: "))
      << got.error().Message();

  On(kList, Reply::Stalled());
  EXPECT_EQ(adaptertest::CancelledInFlight(
                [&] { return Sent(kList).size() >= 3; },
                [&](const ctx::Context& c) { return errs::ErrorOf(p->ListRecords(c, "zone.test")); }),
            ctx::Canceled());

  adaptertest::ExpectUnreachable(server_, [&] { return errs::ErrorOf(p->ListRecords(bg_, "zone.test")); },
                                 "request kuzno API: GET ");
}

}  // namespace
}  // namespace provider::brontivo
