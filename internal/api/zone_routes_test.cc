/*
 * Exercises the zone routes through whole requests and then looks at what they left behind: the
 * answer, the stored rows, the provider's records and calls, and the audit events. ZoneRoutesTest
 * sends requests to a handler over a test database and a fake provider, and starts with account p1
 * and zone z1 in place. Its starting rows and provider records are planted directly, past the API,
 * so they add no audit events. One test goes through a real HTTP listener. FreeZoneRecordsTest
 * uses real adapters against a fake hub instead, and the token test calls the encoder and parser
 * directly.
 */
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/api/hub_fixture_test.h"
#include "internal/api/managed_records.h"
#include "internal/api/routes_fixture_test.h"
#include "internal/httpclient/curl_transport.h"
#include "internal/httpserver/httpserver.h"
#include "internal/testing/meet/meet.h"

namespace api {
namespace {

using routestest::RoutesTest;
using routestest::Bg;

class ZoneRoutesTest : public RoutesTest {
 protected:
  // The base fixture has to be set up first, since the rows go in through it. Zone z1 counts in
  // later lists, which is why they hold two zones after one is created.
  void SetUp() override {
    RoutesTest::SetUp();
    AddProviderRow("p1", "cloudflare");
    AddZoneRow("z1", "p1", "example.com");
  }

  // Puts a record at the fake provider with no managed row beside it. The stored record is
  // returned so that a test can build its remote token from exactly what the provider holds.
  provider::Record AtProvider(std::string id, std::string name, std::string type, std::string value,
                              std::string provider_id = "p1", std::string zone = "example.com") {
    return factory_->Fake(provider_id)->AddRecord(
        zone, {.id = std::move(id), .name = std::move(name), .type = std::move(type), .value = std::move(value)});
  }

  // The column is pasted into the SQL because a name cannot be bound as a parameter, so callers
  // pass literals. The cast lets enabled come back as "1" or "0"; a missing row reads as "".
  std::string PublicationField(std::string_view id, std::string_view column) const {
    auto v = t_.Strings(std::string("SELECT CAST(") + std::string(column) +
                            " AS TEXT) FROM node_publications WHERE id = ?",
                        {id});
    return v.empty() ? "" : v[0];
  }

  void AddWanSource() const {
    t_.Exec("INSERT INTO sources (id, name, type, config) VALUES ('wan', 'wan', 'wan-ip', "
            R"('{"ipv4":{"enabled":true},"ipv6":{"enabled":true}}'))");
  }
  void AddDDNS(std::string_view id, std::string_view zone_id, std::string_view name, std::string_view type,
               bool enabled = true) const {
    t_.Exec("INSERT INTO ddns_records (id, source_id, zone_id, record_name, record_type, enabled, created_at, "
            "updated_at) VALUES (?, 'wan', ?, ?, ?, ?, '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
            {id, zone_id, name, type, enabled});
  }
  int64_t DDNSEnabled(std::string_view id) const {
    return Count("SELECT enabled FROM ddns_records WHERE id = ?", {id});
  }
};

TEST_F(ZoneRoutesTest, CreateNeedsAnEnabledProviderAndIsAudited) {
  AddProviderRow("off", "cloudflare", false);
  // A disabled account refuses even a zone that is itself created disabled, and no row is left.
  auto w = Do("POST", "/api/v1/zones", R"({"provider_id":"off","name":"example.org","enabled":false})");
  EXPECT_EQ(w.status, 409) << w.body;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones WHERE provider_id = 'off'"), 0);

  w = Do("POST", "/api/v1/zones",
         R"({"provider_id":"p1","name":"Example.ORG.","record_prefix":"lab","default_ttl":120})");
  ASSERT_EQ(w.status, 201) << w.body;
  auto j = JSON(w);
  std::string id = j["id"];
  EXPECT_EQ(j["name"], "example.org");
  EXPECT_EQ(j["default_ttl"], 120);
  EXPECT_EQ(j["enabled"], false);
  // The whole list is compared, which also shows that the refused create left no event.
  EXPECT_EQ(AuditActions(), std::vector<std::string>{"zone.change:" + id});

  auto list = JSON(Do("GET", "/api/v1/zones"));
  ASSERT_EQ(list["zones"].size(), 2u);
  EXPECT_EQ(list["zones"][0]["name"], "example.com");  // by name
  EXPECT_EQ(JSON(Do("GET", "/api/v1/zones/" + id))["record_prefix"], "lab");
}

TEST_F(ZoneRoutesTest, UpdateAndDeleteLeaveTheProviderAlone) {
  AtProvider("r1", "a.example.com", "A", "1.2.3.4");
  auto w = Do("PATCH", "/api/v1/zones/z1", R"({"default_ttl":600,"record_prefix":null})");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["default_ttl"], 600);
  // A PATCH without fields is refused. It adds no event, so the two expected below are the first
  // PATCH and the delete.
  EXPECT_EQ(Do("PATCH", "/api/v1/zones/z1", "{}").status, 400);

  w = Do("DELETE", "/api/v1/zones/z1");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w), nlohmann::json({{"deleted", true}}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM dns_zones"), 0);
  EXPECT_EQ(factory_->Fake("p1")->Records("example.com").size(), 1u);
  EXPECT_EQ(factory_->Fake("p1")->CallCount(fakeprovider::Op::kDelete), 0);
  EXPECT_EQ(AuditActions(), (std::vector<std::string>{"zone.change:z1", "zone.change:z1"}));
  EXPECT_EQ(Do("GET", "/api/v1/zones/z1").status, 404);
}

// A zone being enabled, its check held at the provider's listing, meets
// another change: changes of other fields both stay, a change of the same
// field ends with the later one, and a change of the provider that the
// check validated refuses the enabling. The records follow the prefix that
// is stored, and the audit log holds one event per stored change.
TEST_F(ZoneRoutesTest, EnablingMeetsAChangeDuringItsCheck) {
  AddWanSource();
  AddNode("n1", "web", "100.64.0.1", "");
  AddZoneRow("z2", "p1", "example.org");
  struct Case {
    const char* name;
    std::string held;  // PATCH of z2 whose check is held
    std::string during_path;
    std::string during;  // PATCH body sent while the check is held
    int held_status;
    std::string held_cause;  // of a refused held change
    std::string want_prefix;
    int64_t want_ttl;
    bool want_enabled;
    std::vector<std::string> want_audit;
  };
  const std::vector<std::string> two_changes = {"zone.change:z2", "zone.change:z2"};
  const std::string provider_changed = "DNS provider changed while the zone was being checked; try again";
  // The held change is stored last. In "TTL of both" it asks for 120 after 600 was stored, so 120
  // stays; in "TTL" it names only enabled, so 600 stays. The last two cases change p1, not z2, and
  // the zone keeps lab, 300 and disabled.
  const std::vector<Case> cases = {
      {"TTL", R"({"enabled":true})", "/api/v1/zones/z2", R"({"default_ttl":600})", 200, "", "lab", 600, true,
       two_changes},
      {"prefix", R"({"enabled":true})", "/api/v1/zones/z2", R"({"record_prefix":"office"})", 200, "", "office", 300,
       true, two_changes},
      {"TTL of both", R"({"enabled":true,"default_ttl":120})", "/api/v1/zones/z2", R"({"default_ttl":600})", 200, "",
       "lab", 120, true, two_changes},
      {"prefix of both", R"({"enabled":true,"record_prefix":"home"})", "/api/v1/zones/z2",
       R"({"record_prefix":"office"})", 200, "", "home", 300, true, two_changes},
      {"provider disabled", R"({"enabled":true})", "/api/v1/providers/p1", R"({"enabled":false})", 409,
       provider_changed, "lab", 300, false, {"provider.update:p1"}},
      {"provider token", R"({"enabled":true,"default_ttl":120})", "/api/v1/providers/p1",
       R"({"api_token":"token-2"})", 409, provider_changed, "lab", 300, false,
       {"credential.update:p1", "provider.update:p1"}},
  };
  auto fake = factory_->Fake("p1");
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Earlier cases leave a changed prefix, an enabled zone or a disabled provider behind, so each
    // case starts from the same rows. Clearing audit_events matters because the full list is
    // compared at the end.
    t_.Exec("UPDATE dns_providers SET enabled = 1 WHERE id = 'p1'");
    t_.Exec("UPDATE dns_zones SET record_prefix = 'lab', default_ttl = 300, enabled = 0 WHERE id = 'z2'");
    t_.Exec("DELETE FROM ddns_records");
    t_.Exec("DELETE FROM node_publications");
    t_.Exec("DELETE FROM audit_events");
    // Both names sit under the stored prefix. If it becomes "office", home.lab.example.org has to
    // turn into home.office.example.org, and likewise for web.
    AddDDNS("d1", "z2", "home.lab.example.org", "A");
    AddPublication("c1", "n1", "z2", "A", true, "custom", "web.lab.example.org");

    meet::HoldPoint check;
    // The one nanosecond of latency set below is there to make the fake call this sleeper, which
    // waits at the hold point instead of sleeping. The empty error it returns lets the listing go
    // on.
    fake->SetSleeper([&check](const ctx::Context&, timeutil::Duration) {
      check.Reach();
      return errs::Error();
    });
    fake->SetLatency(std::chrono::nanoseconds(1));
    H();
    // std::launch::async forces a thread of its own. A deferred task would not start until
    // held.get(), and AwaitReached below would wait without end.
    auto held = std::async(std::launch::async, [&] { return Do("PATCH", "/api/v1/zones/z2", tc.held); });
    {
      // Releases the check when the scope ends, also when the ASSERT returns early. Otherwise the
      // destructor of the future would wait for a request that stays held.
      meet::ReleaseAtExit release(check);
      check.AwaitReached();
      auto during = Do("PATCH", tc.during_path, tc.during);
      ASSERT_EQ(during.status, 200) << during.body;
    }
    Response w = held.get();
    // The sleeper refers to check, which dies with this pass of the loop, so the latency goes back
    // to zero before further requests.
    fake->SetLatency(timeutil::Duration::zero());
    EXPECT_EQ(w.status, tc.held_status) << w.body;
    if (w.status == 200) {
      EXPECT_EQ(JSON(w)["record_prefix"], tc.want_prefix) << "answered as stored";
      EXPECT_EQ(JSON(w)["default_ttl"], tc.want_ttl);
    } else {
      EXPECT_EQ(ErrorOf(w), std::make_pair(std::string("CONFLICT"), tc.held_cause));
    }
    auto zone = JSON(Do("GET", "/api/v1/zones/z2"));
    EXPECT_EQ(zone["record_prefix"], tc.want_prefix);
    EXPECT_EQ(zone["default_ttl"], tc.want_ttl);
    EXPECT_EQ(zone["enabled"], tc.want_enabled);
    EXPECT_EQ(t_.Strings("SELECT record_name FROM ddns_records"),
              std::vector<std::string>{"home." + tc.want_prefix + ".example.org"});
    EXPECT_EQ(t_.Strings("SELECT record_name FROM node_publications"),
              std::vector<std::string>{"web." + tc.want_prefix + ".example.org"});
    // A refused change leaves no zone.change event; only those of the provider stay. A new token
    // counts as two, one for the credential and one for the provider.
    EXPECT_EQ(AuditActions(), tc.want_audit);
  }
}

// The fourth value is the method list that comes with a 405. Zone "a" and record "r" do not exist,
// yet wrong methods get a 405, so path and method are judged before any lookup. An empty zone
// segment gives 400, an empty record segment 404.
TEST_F(ZoneRoutesTest, PathsAndMethods) {
  ExpectPathAnswers(
      {
          {"GET", "/api/v1/zones/", 400, ""},
          {"GET", "/api/v1/zones/a/b/c/d/e", 400, ""},
          {"GET", "/api/v1/zones//managed-records", 400, ""},
          {"GET", "/api/v1/zones/a/managed-records/r", 404, ""},
          {"POST", "/api/v1/zones/a/managed-records//force-delete", 404, ""},
          {"GET", "/api/v1/zones/a/other", 404, ""},
          {"GET", "/api/v1/zones/a/managed-records/r/force-delete", 405, "POST"},
          {"POST", "/api/v1/zones/a/managed-records", 405, "GET"},
          {"POST", "/api/v1/zones/a", 405, "GET, PATCH, DELETE"},
          {"DELETE", "/api/v1/zones", 405, "GET, POST"},
      },
      "invalid DNS zone ID");
}

TEST_F(ZoneRoutesTest, MissingServicesAreUnavailable) {
  services_.zones = nullptr;
  services_.engine = nullptr;
  EXPECT_EQ(Do("GET", "/api/v1/zones").status, 503);
  EXPECT_EQ(Do("GET", "/api/v1/zones/z1").status, 503);
  EXPECT_EQ(Do("GET", "/api/v1/zones/z1/managed-records").status, 503);
  // This route does not look at the zone service; the missing engine is what makes it unavailable.
  EXPECT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/m/force-delete").status, 503);
}

TEST_F(ZoneRoutesTest, ManagedRecordsOfAnOrdinaryZoneNeverAskTheProvider) {
  AddManaged("m1", "ddns_record", "d1", "z1", "r1", "a.example.com", "A", "1.2.3.4");
  // r9 has no local row, so it would show up as a second record if the provider were asked.
  AtProvider("r9", "b.example.com", "A", "5.6.7.8");
  auto w = Do("GET", "/api/v1/zones/z1/managed-records");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  ASSERT_EQ(j["records"].size(), 1u);
  EXPECT_EQ(j["records"][0]["id"], "m1");
  EXPECT_TRUE(j["records"][0]["last_applied_at"].is_string());
  EXPECT_TRUE(j["records"][0]["last_seen_at"].is_null());
  EXPECT_EQ(j["records"][0]["can_force_delete"], true);
  EXPECT_EQ(factory_->Fake("p1")->CallCount(fakeprovider::Op::kList), 0);
  EXPECT_EQ(Do("GET", "/api/v1/zones/nope/managed-records").status, 404);
}

TEST_F(ZoneRoutesTest, FreeZoneAddsUnmatchedAddressRecords) {
  AddProviderRow("free", "tamrik_free");
  AddZoneRow("fz", "free", "box.example.io");
  AddManaged("m1", "ddns_record", "d1", "fz", "r1", "a.box.example.io", "A", "1.2.3.4");
  // The stored ID does not occur at the provider, so only name, type and value can pair this row
  // with r2.
  AddManaged("m2", "ddns_record", "d2", "fz", "old-id", "b.box.example.io", "A", "5.5.5.5");
  AtProvider("r1", "a.box.example.io", "A", "9.9.9.9", "free", "box.example.io");      // same ID, new value
  AtProvider("r2", "B.box.example.io.", "a", " 5.5.5.5 ", "free", "box.example.io");   // same name/type/value
  AtProvider("r3", "c.box.example.io", "TXT", "hello", "free", "box.example.io");
  provider::Record orphan = AtProvider("r4", "c.box.example.io", "aaaa", "fd7a::1", "free", "box.example.io");

  auto j = JSON(Do("GET", "/api/v1/zones/fz/managed-records"));
  // Two local rows and r4. r1 matches by ID, r2 by its contents, and r3 drops out as a TXT record.
  ASSERT_EQ(j["records"].size(), 3u) << j.dump();
  EXPECT_EQ(j["records"][0]["id"], "m1");
  EXPECT_EQ(j["records"][1]["id"], "m2");
  auto remote = j["records"][2];
  EXPECT_EQ(remote["id"], RemoteManagedToken(orphan));
  EXPECT_EQ(remote["type"], "AAAA");
  EXPECT_EQ(remote["value"], "fd7a::1");
  EXPECT_TRUE(remote["last_applied_at"].is_null());
  EXPECT_TRUE(remote["last_seen_at"].is_null());

  // A provider that cannot list leaves the local rows only.
  factory_->Fake("free")->FailNext(fakeprovider::Op::kList, errs::New("hub down"));
  EXPECT_EQ(JSON(Do("GET", "/api/v1/zones/fz/managed-records"))["records"].size(), 2u);
}

// A token is "remote_" followed by the record as JSON, two hex digits per byte, so it carries the
// record itself and needs no stored row.
TEST(RemoteManagedToken, RoundTripAndRefusals) {
  provider::Record rec{.id = "17", .name = "a.example.com", .type = "A", .value = "1.2.3.4"};
  std::string token = RemoteManagedToken(rec);
  // The full text is compared, because a change of encoding on both sides would still pass the
  // round trip.
  EXPECT_EQ(token, "remote_" +
                       std::string("7b2269223a223137222c226e223a22612e6578616d706c652e636f6d222c2274223a2241222c"
                                   "2276223a22312e322e332e34227d"));
  auto back = ParseRemoteManagedToken(token);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, rec);
  std::string upper = token;
  // Starts at 7, the length of "remote_", so only the hex digits change case.
  for (size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
  EXPECT_TRUE(ParseRemoteManagedToken(upper));

  // Wraps any text in correct hex, so that the check of the JSON itself is reached: "[1]" gives
  // "remote_5b315d".
  auto hex = [](std::string_view s) {
    std::string out = "remote_";
    for (unsigned char c : s) out += fmt::format("{:02x}", c);
    return out;
  };
  // In turn: no digits, no underscore, a plain row ID, an odd number of digits, characters that
  // are not hex, an empty name, no type, JSON that is not an object, and a name that is a number.
  for (std::string bad : {std::string("remote_"), std::string("remote"), std::string("m1"), token + "0",
                          std::string("remote_zz"), hex(R"({"i":"1","n":"","t":"A","v":"x"})"),
                          hex(R"({"i":"1","n":"a","v":"x"})"), hex("[1]"), hex(R"({"n":1,"t":"A"})")}) {
    EXPECT_FALSE(ParseRemoteManagedToken(bad)) << bad;
  }
}

TEST_F(ZoneRoutesTest, ForceDeleteNarrowsOrDisablesThePublication) {
  // Two addresses let the "auto" publication stand for both an A and an AAAA record, so there is
  // something to narrow.
  AddNode("n1", "host", "100.64.0.1", "fd7a::1");
  AddPublication("auto1", "n1", "z1", "auto");
  AddPublication("a1", "n1", "z1", "A", true, "custom", "other.example.com");
  AddManaged("mA", "node_publication", "auto1", "z1", "rA", "host.example.com", "A", "100.64.0.1");
  AddManaged("m6", "node_publication", "auto1", "z1", "r6", "host.example.com", "AAAA", "fd7a::1");
  AddManaged("mO", "node_publication", "a1", "z1", "rO", "other.example.com", "A", "100.64.0.1");
  AtProvider("rA", "host.example.com", "A", "100.64.0.1");
  AtProvider("r6", "host.example.com", "AAAA", "fd7a::1");
  AtProvider("rO", "other.example.com", "A", "100.64.0.1");

  // AAAA goes while A remains: narrowed to A, still enabled. Any body.
  auto w = Do("POST", "/api/v1/zones/z1/managed-records/m6/force-delete", R"({"confirm":false})");
  ASSERT_EQ(w.status, 200) << w.body;
  auto j = JSON(w);
  EXPECT_EQ(j["status"], "succeeded");
  EXPECT_EQ(j["deleted_count"], 1);
  EXPECT_EQ(j["confirmed_count"], 1);
  EXPECT_EQ(PublicationField("auto1", "record_type"), "A");
  EXPECT_EQ(PublicationField("auto1", "enabled"), "1");

  // Its last record: disabled.
  ASSERT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/mA/force-delete").status, 200);
  EXPECT_EQ(PublicationField("auto1", "enabled"), "0");
  // An "A" publication: disabled.
  ASSERT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/mO/force-delete", " ").status, 200);
  EXPECT_EQ(PublicationField("a1", "enabled"), "0");

  EXPECT_TRUE(factory_->Fake("p1")->Records("example.com").empty());
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records"), 0);
  auto actions = AuditActions();
  // Narrowing and disabling are recorded separately, hence two events for auto1 and one for a1.
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "node_publication.change:auto1"), 2);
  EXPECT_EQ(std::count(actions.begin(), actions.end(), "node_publication.change:a1"), 1);

  // "gone" is no token and so is looked up as a row. With a bad body the answer is 400, because
  // the body is parsed before that lookup.
  EXPECT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/gone/force-delete").status, 404);
  EXPECT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/gone/force-delete", "{bad").status, 400);
}

TEST_F(ZoneRoutesTest, ForceDeleteOfADDNSRecordDisablesIt) {
  AddWanSource();
  AddDDNS("d1", "z1", "wan.example.com", "A");
  AddManaged("m1", "ddns_record", "d1", "z1", "r1", "wan.example.com", "A", "203.0.113.7");
  AtProvider("r1", "wan.example.com", "A", "203.0.113.7");
  ASSERT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/m1/force-delete").status, 200);
  EXPECT_EQ(DDNSEnabled("d1"), 0);
  auto actions = AuditActions();
  EXPECT_NE(std::find(actions.begin(), actions.end(), "ddns_record.change:d1"), actions.end());

  // A failed provider delete answers the error and keeps the row.
  AddDDNS("d2", "z1", "two.example.com", "A");
  AddManaged("m2", "ddns_record", "d2", "z1", "r2", "two.example.com", "A", "203.0.113.8");
  AtProvider("r2", "two.example.com", "A", "203.0.113.8");
  factory_->Fake("p1")->FailNext(fakeprovider::Op::kDelete, fakeprovider::TemporaryError());
  EXPECT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/m2/force-delete").status, 503);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM managed_dns_records WHERE id = 'm2'"), 1);
  // The owner stays on as well: it is not disabled when the provider refuses the delete.
  EXPECT_EQ(DDNSEnabled("d2"), 1);
}

TEST_F(ZoneRoutesTest, ForceDeleteOfARemoteRecordDisablesMatchingOwners) {
  AddWanSource();
  // d1 and d2 share a name and differ in type, so deleting the A record must switch off d1 alone.
  AddDDNS("d1", "z1", "host.example.com", "A");
  AddDDNS("d2", "z1", "host.example.com", "AAAA");
  AddNode("n1", "host", "100.64.0.1", "fd7a::1");
  AddPublication("both", "n1", "z1", "auto");
  // No managed row exists, and name and type are written differently from the local ones. The
  // owners are found only if "Host.Example.com." and "a" are compared in normal form.
  provider::Record rec = AtProvider("r1", "Host.Example.com.", "a", "100.64.0.1");

  auto w = Do("POST", "/api/v1/zones/z1/managed-records/" + RemoteManagedToken(rec) + "/force-delete");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(JSON(w)["deleted_count"], 1);
  EXPECT_TRUE(factory_->Fake("p1")->Records("example.com").empty());
  EXPECT_EQ(DDNSEnabled("d1"), 0);
  EXPECT_EQ(DDNSEnabled("d2"), 1);
  EXPECT_EQ(PublicationField("both", "record_type"), "AAAA");  // narrowed to the other family
  EXPECT_EQ(PublicationField("both", "enabled"), "1");

  // A device with one address cannot be narrowed: its publication goes off.
  AddNode("n2", "solo", "100.64.0.2", "");
  AddPublication("single", "n2", "z1", "auto");
  rec = AtProvider("r2", "solo.example.com", "A", "100.64.0.2");
  ASSERT_EQ(Do("POST", "/api/v1/zones/z1/managed-records/" + RemoteManagedToken(rec) + "/force-delete").status,
            200);
  EXPECT_EQ(PublicationField("single", "enabled"), "0");
  EXPECT_EQ(PublicationField("both", "enabled"), "1");
}

// The provider and zone routes behind a real listener on loopback.
TEST_F(ZoneRoutesTest, ServedOverHTTP) {
  // Port 0 lets the system choose a free port; Address() below gives the one chosen.
  auto server = httpserver::Server::Listen("127.0.0.1:0", H().AsHandler());
  ASSERT_TRUE(server.has_value()) << server.error().Message();
  auto transport = httpclient::NewCurlTransport({});
  ASSERT_TRUE(transport.has_value());
  httpclient::Client client(*transport, std::chrono::seconds(20));
  std::string base = "http://" + (*server)->Address();

  // Naming a domain creates the zone in the same request. Its TTL of 300 is the default, as none
  // was sent.
  auto created = client.Post(Bg(), base + "/api/v1/providers", "application/json",
                             R"({"name":"cf","type":"cloudflare","api_token":"tok","enabled":true,)"
                             R"("domain":"example.org"})");
  ASSERT_TRUE(created.has_value()) << created.error().Message();
  ASSERT_EQ(created->status, 201) << created->body;
  auto view = nlohmann::json::parse(created->body);
  EXPECT_EQ(view["created_zone"]["default_ttl"], 300);
  // The API token must not come back. The search covers the whole body, so even a key containing
  // "tok" would fail it.
  EXPECT_EQ(created->body.find("tok"), std::string::npos);

  auto zones = client.Get(Bg(), base + "/api/v1/zones");
  ASSERT_TRUE(zones.has_value());
  EXPECT_EQ(zones->status, 200);
  EXPECT_EQ(nlohmann::json::parse(zones->body)["zones"].size(), 2u);

  auto missing = client.Get(Bg(), base + "/api/v1/zones/nope/managed-records");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(nlohmann::json::parse(missing->body)["error"]["code"], "NOT_FOUND");
  (*server)->Close();
}

// A free zone whose records live at the fake hub.
class FreeZoneRecordsTest : public hubtest::HubRoutesTest {
 protected:
  // Records have to travel to the fake hub, where the test inspects the lease, so the adapters are
  // real ones.
  hubtest::InstanceOptions Options() const override { return {.real_adapters = true}; }
};

TEST_F(FreeZoneRecordsTest, UnmanagedHubRecordIsListedAndForceDeleted) {
  auto claimed = api_.Do("POST", "/api/v1/hub/claim", nlohmann::json{{"prefix", "home"}}.dump());
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  std::string zone = api_.JSON(claimed)["provider"]["created_zone"]["id"];
  api_.AddWanSourceWithSnapshot();
  auto made = api_.Do("POST", "/api/v1/dns/records/ddns",
                      nlohmann::json({{"source_id", "wan"}, {"zone_id", zone}, {"record_name", "pc"},
                                      {"record_type", "A"}, {"enabled", true}})
                          .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  std::string ddns_id = api_.JSON(made)["id"];
  // The run writes the record at the hub and makes its managed row. The steps below depend on
  // both.
  ASSERT_FALSE(api_.engine()->Run(Bg()).err);

  // Managed: listed once, as the local row.
  auto list = api_.JSON(api_.Do("GET", "/api/v1/zones/" + zone + "/managed-records"))["records"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["name"], "pc.home.free.example.test");
  EXPECT_NE(list[0]["last_applied_at"], nullptr);

  // Without its managed row the hub's record is shown with a remote ID.
  api_.Exec("DELETE FROM managed_dns_records");
  // No run comes in between, so the hub still holds the record while no managed row stands for it.
  list = api_.JSON(api_.Do("GET", "/api/v1/zones/" + zone + "/managed-records"))["records"];
  ASSERT_EQ(list.size(), 1u);
  std::string remote_id = list[0]["id"];
  EXPECT_EQ(remote_id.rfind("remote_", 0), 0u);
  EXPECT_EQ(list[0]["type"], "A");
  EXPECT_EQ(list[0]["last_applied_at"], nullptr);

  auto w = api_.Do("POST", "/api/v1/zones/" + zone + "/managed-records/" + remote_id + "/force-delete");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(api_.JSON(w)["deleted_count"], 1);
  auto lease = hub_.LeaseByFQDN("home.free.example.test");
  ASSERT_TRUE(lease.has_value());
  EXPECT_TRUE(lease->records.empty());
  // With the managed row gone, the owner is found by the record's name and type. It must be off,
  // or a later run could write the record again.
  EXPECT_EQ(api_.Count("SELECT COUNT(*) FROM ddns_records WHERE id = ? AND enabled = 0", {ddns_id}), 1);
}

TEST_F(FreeZoneRecordsTest, AnAccountThatCannotMakeItsAdapterIsNamedNotAnInternalError) {
  auto claimed = api_.Do("POST", "/api/v1/hub/claim", nlohmann::json{{"prefix", "lost"}}.dump());
  ASSERT_EQ(claimed.status, 201) << claimed.body;
  std::string provider_id = api_.JSON(claimed)["provider"]["id"];
  std::string zone = api_.JSON(claimed)["provider"]["created_zone"]["id"];
  // A hub address stored before such addresses were refused.
  ASSERT_TRUE(api_.providers()->Update(Bg(), provider_id, std::nullopt, std::string("http://10.0.0.1:8080"),
                                       std::nullopt, std::nullopt));
  // The record need not exist at the hub: the token alone leads to the point where the adapter is
  // made, which fails first.
  provider::Record record;
  record.id = "r1";
  record.name = "pc.lost.free.example.test";
  record.type = "A";
  record.value = "203.0.113.7";
  auto w = api_.Do("POST", "/api/v1/zones/" + zone + "/managed-records/" + RemoteManagedToken(record) +
                               "/force-delete");
  EXPECT_EQ(w.status, 400) << w.body;
  auto [code, cause] = api_.ErrorOf(w);
  EXPECT_EQ(code, "VALIDATION_ERROR");
  // The cause must name the account and the reason, so that a user knows which address to correct.
  EXPECT_NE(cause.find("DNS provider \"Quorel 免费域名 (lost.free.example.test)\""), std::string::npos) << cause;
  EXPECT_NE(cause.find("must use https"), std::string::npos) << cause;
}

}  // namespace
}  // namespace api
