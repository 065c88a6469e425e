/*
 * Runs each step of turning a publication into DNS records on its own, and then the whole chain
 * through Build. Small helpers fill in raw publications, zones and devices without cleaning them,
 * so a test can pass stray spaces, capitals or wrong address families exactly as written. Most
 * checks are tables whose rows compare a whole error message or a whole result, so a change of
 * wording in the code under test shows up here. Build results are flattened to text lines first,
 * which makes their order part of the comparison.
 */
#include "internal/nodepublication/nodepublication.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nodepublication {
namespace {

// Dereferences the parse result unchecked, so the literal has to be a valid address. Family is not
// checked, which lets tests put an IPv6 address where IPv4 is expected.
netip::Addr Addr(const char* s) { return *netip::ParseAddr(s); }

// The defaults give an automatic publication that passes Validate. Strings are stored untrimmed
// and enabled is set to true; tests that need a disabled or retired publication change the result
// afterwards. The type comes before the record name, and as both are strings, swapped arguments
// still compile.
NodePublication Pub(std::string id, std::string node_id, std::string zone_id,
                    std::string mode = "automatic", std::string type = "auto",
                    std::string record_name = "", int64_t ttl = 0) {
  NodePublication p;
  p.id = std::move(id);
  p.node_id = std::move(node_id);
  p.zone_id = std::move(zone_id);
  p.mode = std::move(mode);
  p.record_type = std::move(type);
  p.record_name = std::move(record_name);
  p.ttl = ttl;
  p.enabled = true;
  return p;
}

// An enabled zone with its values taken as given. The prefix goes in front of the name to form the
// record base: "example.com" with "home" has the base "home.example.com", and with no prefix the
// base is the name itself.
dnszone::Zone ZoneOf(std::string id, std::string name, std::string prefix = "",
                     int64_t default_ttl = 300, std::string provider = "prov-1") {
  dnszone::Zone z;
  z.id = std::move(id);
  z.provider_id = std::move(provider);
  z.name = std::move(name);
  z.record_prefix = std::move(prefix);
  z.default_ttl = default_ttl;
  z.enabled = true;
  return z;
}

// Both addresses are explicit, so each call shows which families the device has; std::nullopt
// means it has none of that family.
Node NodeOf(std::string id, std::string hostname, std::optional<netip::Addr> v4,
            std::optional<netip::Addr> v6) {
  return Node{std::move(id), std::move(hostname), std::move(v4), std::move(v6)};
}

// One line per record: "owner name type value ttl".
std::vector<std::string> Lines(const dnsrecord::Contributions& c) {
  std::vector<std::string> out;
  for (const auto& r : c.records) {
    out.push_back(r.owner.id + " " + r.provider_id + "/" + r.zone_id + " " + r.name + " " +
                  r.type + " " + r.value + " " + std::to_string(r.ttl));
  }
  return out;
}

TEST(PublicationNormalizeTest, CleansFields) {
  NodePublication in = Pub(" p1 ", "\tn1", "z1 ", " Custom ", " aaaa ", "  WWW.Example.COM. ");
  // Values other than the defaults, so that a field lost while copying would be noticed.
  in.ttl = 42;
  in.retired_at = timeutil::Time(std::chrono::seconds(5));
  auto out = Normalize(in);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->id, "p1");
  EXPECT_EQ(out->node_id, "n1");
  EXPECT_EQ(out->zone_id, "z1");
  EXPECT_EQ(out->mode, "custom");
  EXPECT_EQ(out->record_type, "AAAA");
  EXPECT_EQ(out->record_name, "www.example.com");
  EXPECT_EQ(out->ttl, 42);
  EXPECT_TRUE(out->enabled);
  EXPECT_EQ(out->retired_at, in.retired_at);
}

// Normalize only brings the type and mode into one spelling and rejects neither; refusing unknown
// ones is left to Validate.
TEST(PublicationNormalizeTest, RecordTypesAndModes) {
  struct Case {
    std::string type;
    std::string want;
  };
  // An empty or blank type becomes "A" and not "auto", so leaving it out asks for IPv4 alone.
  // "auto" is the one type kept in lower case, and unknown types such as "txt" still come back in
  // capitals.
  const Case cases[] = {
      {"", "A"},        {"  ", "A"},     {"a", "A"},        {"A", "A"},
      {"Auto", "auto"}, {"AUTO", "auto"}, {" aaaa ", "AAAA"}, {"txt", "TXT"},
      {" cname ", "CNAME"},
  };
  for (const auto& c : cases) {
    auto out = Normalize(Pub("p", "n", "z", "automatic", c.type));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->record_type, c.want) << c.type;
  }
  // The other half of the split: "txt" passes Normalize as "TXT", then Validate turns it down.
  auto txt = Normalize(Pub("p", "n", "z", "automatic", "txt"));
  auto st = Validate(*txt);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "unsupported node publication record type");

  EXPECT_EQ(Normalize(Pub("p", "n", "z", " AUTOMAT\u0130C "))->mode, "automatic");
  // An empty mode is not given a default; it stays empty, and Validate then refuses it as
  // unsupported.
  EXPECT_EQ(Normalize(Pub("p", "n", "z", ""))->mode, "");
}

// Names outside ASCII are refused, not converted. The message has no prefix here; Build is the one
// that adds which publication it came from.
TEST(PublicationNormalizeTest, RecordNameErrorComesBackUnchanged) {
  auto out = Normalize(Pub("p", "n", "z", "custom", "A", "bücher.example.com"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().Message(), "DNS name contains an unsupported non-ASCII character");
}

// The publications go to Validate without passing through Normalize, so spelling counts: type "a"
// fails here although Normalize would have made it "A".
TEST(PublicationValidateTest, Table) {
  struct Case {
    const char* what;
    NodePublication pub;
    std::string want;
  };
  // Leaves everything but the TTL valid, so the TTL rule is the only one that can fail.
  auto with_ttl = [](int64_t ttl) {
    NodePublication p = Pub("p", "n", "z");
    p.ttl = ttl;
    return p;
  };
  // An empty want means the row must pass. Each failing row breaks a single rule, so the table
  // does not pin down the order of the checks. The TTL rows sit on both edges: 2147483647 passes
  // while -1 and 2147483648 fail. Name errors keep the inner cause behind a prefix that tells the
  // custom and disabled modes apart.
  const Case cases[] = {
      {"automatic", Pub("p", "n", "z"), ""},
      {"custom", Pub("p", "n", "z", "custom", "A", "www.example.com"), ""},
      {"disabled without name", Pub("p", "n", "z", "disabled"), ""},
      {"disabled with name", Pub("p", "n", "z", "disabled", "AAAA", "h.example.com"), ""},
      {"ttl max", with_ttl(2147483647), ""},
      {"missing id", Pub("", "n", "z"), "node publication ID, node ID, and zone ID are required"},
      {"missing node", Pub("p", "", "z"),
       "node publication ID, node ID, and zone ID are required"},
      {"missing zone", Pub("p", "n", ""),
       "node publication ID, node ID, and zone ID are required"},
      {"ttl -1", with_ttl(-1), "node publication TTL must be between 0 and 2147483647"},
      {"ttl too big", with_ttl(2147483648), "node publication TTL must be between 0 and 2147483647"},
      {"type", Pub("p", "n", "z", "automatic", "MX"), "unsupported node publication record type"},
      {"type is exact", Pub("p", "n", "z", "automatic", "a"),
       "unsupported node publication record type"},
      {"custom without name", Pub("p", "n", "z", "custom", "A", ""),
       "invalid custom DNS record name: DNS name must contain between 1 and 253 characters"},
      {"custom bad label", Pub("p", "n", "z", "custom", "A", "a_b.example.com"),
       "invalid custom DNS record name: invalid DNS label \"a_b\": DNS label contains an invalid "
       "character"},
      {"disabled bad name", Pub("p", "n", "z", "disabled", "A", "-x.example.com"),
       "invalid disabled node publication record name: invalid DNS label \"-x\": DNS label must "
       "not start or end with a hyphen"},
      {"automatic with name", Pub("p", "n", "z", "automatic", "A", "h.example.com"),
       "automatic node publication must not specify a record name"},
      {"empty mode", Pub("p", "n", "z", ""), "unsupported node publication mode"},
      {"unknown mode", Pub("p", "n", "z", "manual"), "unsupported node publication mode"},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.pub);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.what;
  }
}

// Covers the suffix rule for custom names against both kinds of record base, with and without a
// prefix.
TEST(PublicationValidateForZoneTest, Table) {
  const std::string kOutside = "custom record name is outside its DNS zone record prefix";
  struct Case {
    std::string mode;
    std::string name;
    std::string prefix;
    std::string want;
  };
  // With prefix "home" even the zone's own name "example.com" is outside, because the base is then
  // "home.example.com". "nasexample.com" ends in the characters of the base but has no dot before
  // them, so a bare suffix comparison would wrongly accept it. The last two rows show that other
  // modes pass whatever their name is.
  const Case cases[] = {
      {"custom", "home.example.com", "home", ""},
      {"custom", "nas.home.example.com", "home", ""},
      {"custom", "a.b.home.example.com", "home", ""},
      {"custom", "nas.example.com", "home", kOutside},
      {"custom", "example.com", "home", kOutside},
      {"custom", "xhome.example.com", "home", kOutside},  // a dot must come before the base
      {"custom", "example.com", "", ""},
      {"custom", "nas.example.com", "", ""},
      {"custom", "nasexample.com", "", kOutside},
      {"custom", "example.org", "", kOutside},
      {"automatic", "", "home", ""},
      {"disabled", "anything.example.org", "home", ""},
  };
  for (const auto& c : cases) {
    auto st = ValidateForZone(Pub("p", "n", "z", c.mode, "A", c.name),
                              ZoneOf("z", "example.com", c.prefix));
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.mode << " " << c.name << " " << c.prefix;
  }
}

// Success and failure are folded into one string, "ok:" plus the name or "err:" plus the message.
// This keeps a successful empty name, "ok:", distinct from a failure.
TEST(PublicationRecordNameTest, Table) {
  // Has no addresses on purpose: choosing a name does not depend on them.
  const Node laptop = NodeOf("n1", "My Laptop", std::nullopt, std::nullopt);
  struct Case {
    const char* what;
    NodePublication pub;
    Node node;
    dnszone::Zone zone;
    std::string want;
  };
  // "My Laptop" becomes the label "my-laptop", while "!!!" leaves nothing usable and fails as an
  // empty label. A custom name is checked against the zone here as well, but a disabled
  // publication gets its stored name back even if it lies in another domain or is empty.
  const Case cases[] = {
      {"automatic", Pub("p", "n1", "z"), laptop, ZoneOf("z", "example.com", "home"),
       "ok:my-laptop.home.example.com"},
      {"automatic without prefix", Pub("p", "n1", "z"), laptop, ZoneOf("z", "example.com"),
       "ok:my-laptop.example.com"},
      {"automatic, empty host label", Pub("p", "n1", "z"),
       NodeOf("n1", "!!!", std::nullopt, std::nullopt), ZoneOf("z", "example.com"),
       "err:automatic record hostname: DNS label must contain between 1 and 63 characters"},
      {"custom inside", Pub("p", "n1", "z", "custom", "A", "nas.example.com"), laptop,
       ZoneOf("z", "example.com"), "ok:nas.example.com"},
      {"custom outside", Pub("p", "n1", "z", "custom", "A", "nas.example.com"), laptop,
       ZoneOf("z", "example.com", "home"),
       "err:custom record name is outside its DNS zone record prefix"},
      {"disabled keeps its name", Pub("p", "n1", "z", "disabled", "A", "old.example.org"), laptop,
       ZoneOf("z", "example.com"), "ok:old.example.org"},
      {"disabled without name", Pub("p", "n1", "z", "disabled"), laptop,
       ZoneOf("z", "example.com"), "ok:"},
  };
  for (const auto& c : cases) {
    auto name = RecordName(c.pub, c.node, c.zone);
    EXPECT_EQ(name ? "ok:" + *name : "err:" + name.error().Message(), c.want) << c.what;
  }
}

// One large input in which most publications must vanish without an error. Fourteen go in and four
// of them yield five records, as only "p-9-auto" produces both families.
TEST(PublicationBuildTest, TurnsDevicesPublicationsAndZonesIntoRecords) {
  std::vector<Node> nodes = {
      NodeOf("n-both", "My Laptop", Addr("100.64.0.1"), Addr("FD7A:115C:A1E0:0:0:0:0:1")),
      NodeOf(" n-v6 ", "Phone", std::nullopt, Addr("2001:db8:0:0:1:0:0:1")),
      NodeOf("n-mapped", "Mapped", Addr("::ffff:100.64.0.9"), std::nullopt),
      NodeOf("n-none", "Bare", std::nullopt, std::nullopt),
      NodeOf("n-bad-host", "!!!", Addr("100.64.0.3"), std::nullopt),
  };
  // " Example.COM " with prefix "Home" must be cleaned before names are built, giving
  // "home.example.com". The default TTL of 0 in "z-zero" is valid and reaches the records as 0.
  std::vector<dnszone::Zone> zones = {
      ZoneOf("z-home", " Example.COM ", "Home", 300, "prov-1"),
      ZoneOf("z-zero", "example.net", "", 0, "prov-2"),
      ZoneOf("z-off", "example.org", "", 300, "prov-1"),
  };
  zones[2].enabled = false;

  // Still enabled, so retirement alone has to keep it out; the next one is the reverse, disabled
  // but not retired.
  NodePublication retired = Pub("p-retired", "n-both", "z-home");
  retired.retired_at = timeutil::Time(std::chrono::seconds(1));
  NodePublication off = Pub("p-off", "n-both", "z-home");
  off.enabled = false;

  // Listed out of ID order so that the sorting shows. "p-2-a-on-v6" asks for "A" on a device with
  // only IPv6 and yields nothing, whereas "p-1-v6only" with "auto" yields just its AAAA record.
  // The empty type of "p-4-mapped" counts as "A".
  std::vector<NodePublication> pubs = {
      Pub("p-9-auto", "n-both", "z-home"),
      Pub("p-1-v6only", "n-v6", "z-home", "automatic", "auto", "", 60),
      Pub("p-2-a-on-v6", "n-v6", "z-home", "automatic", "A"),
      Pub("p-3-custom", "n-both", "z-zero", "custom", "aaaa", "Lab.Example.NET."),
      Pub("p-4-mapped", "n-mapped", "z-zero", "automatic", ""),
      Pub("p-5-custom-outside", "n-both", "z-home", "custom", "A", "x.example.com"),
      Pub("p-6-disabled-mode", "n-both", "z-home", "disabled"),
      Pub("p-7-orphan-node", "n-gone", "z-home"),
      Pub("p-8-orphan-zone", "n-both", "z-gone"),
      Pub("p-0-zone-off", "n-both", "z-off"),
      Pub("p-bad-host", "n-bad-host", "z-home"),
      Pub("p-none", "n-none", "z-home"),
      retired,
      off,
  };
  auto out = Build(nodes, pubs, zones);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_TRUE(out->holds.empty());
  EXPECT_EQ(Lines(*out), (std::vector<std::string>{
                             "p-1-v6only prov-1/z-home phone.home.example.com AAAA "
                             "2001:db8::1:0:0:1 60",
                             "p-3-custom prov-2/z-zero lab.example.net AAAA fd7a:115c:a1e0::1 0",
                             "p-4-mapped prov-2/z-zero mapped.example.net A 100.64.0.9 0",
                             "p-9-auto prov-1/z-home my-laptop.home.example.com A 100.64.0.1 300",
                             "p-9-auto prov-1/z-home my-laptop.home.example.com AAAA "
                             "fd7a:115c:a1e0::1 300",
                         }));
  // The kind is missing from the text lines, so it is checked separately for every record.
  for (const auto& r : out->records) EXPECT_EQ(r.owner.kind, "node_publication");
}

// Unlike the skipped publications above, each of these inputs must produce an error and no partial
// result.
TEST(PublicationBuildTest, MalformedInputFailsTheWholeBuild) {
  const std::vector<Node> good_nodes = {NodeOf("n1", "host", Addr("100.64.0.1"), std::nullopt)};
  const std::vector<dnszone::Zone> good_zones = {ZoneOf("z1", "example.com")};
  const std::vector<NodePublication> good_pubs = {Pub("p1", "n1", "z1")};
  struct Case {
    const char* what;
    std::vector<Node> nodes;
    std::vector<NodePublication> pubs;
    std::vector<dnszone::Zone> zones;
    std::string want;
  };
  // Each row swaps one good list for a bad one. Failures while normalising quote the ID as given
  // (" z-bad "), later ones quote it trimmed ("z-ttl"), and duplicates are found after trimming,
  // so "z1 " clashes with "z1". A zone no publication uses still has to be valid. The mapped
  // address accepted in the IPv4 field is refused in the IPv6 field.
  const Case cases[] = {
      {"blank node ID", {NodeOf("  ", "h", std::nullopt, std::nullopt)}, good_pubs, good_zones,
       "inventory node ID is required"},
      {"duplicate node ID",
       {NodeOf("n1", "a", std::nullopt, std::nullopt), NodeOf(" n1", "b", std::nullopt,
                                                              std::nullopt)},
       good_pubs, good_zones, "duplicate inventory node ID \"n1\""},
      {"IPv6 in IPv4 field", {NodeOf(" n1 ", "h", Addr("2001:db8::1"), std::nullopt)}, good_pubs,
       good_zones, "inventory node \"n1\" has an invalid IPv4 address"},
      {"IPv4 in IPv6 field", {NodeOf("n1", "h", std::nullopt, Addr("1.2.3.4"))}, good_pubs,
       good_zones, "inventory node \"n1\" has an invalid IPv6 address"},
      {"mapped in IPv6 field", {NodeOf("n1", "h", std::nullopt, Addr("::ffff:1.2.3.4"))},
       good_pubs, good_zones, "inventory node \"n1\" has an invalid IPv6 address"},
      {"zone that cannot be normalised", good_nodes, good_pubs,
       {good_zones[0], ZoneOf(" z-bad ", "bücher.example")},
       "normalize DNS zone \" z-bad \": DNS name contains an unsupported non-ASCII character"},
      {"unused invalid zone", good_nodes, good_pubs,
       {good_zones[0], ZoneOf(" z-ttl ", "example.org", "", -1)},
       "validate DNS zone \"z-ttl\": DNS zone default TTL must be between 0 and 2147483647"},
      {"duplicate zone ID", good_nodes, good_pubs,
       {good_zones[0], ZoneOf("z1 ", "example.org")}, "duplicate DNS zone ID \"z1\""},
      {"publication that cannot be normalised", good_nodes,
       {Pub(" p-x ", "n1", "z1", "custom", "A", "ü.example.com")}, good_zones,
       "normalize node publication \" p-x \": DNS name contains an unsupported non-ASCII "
       "character"},
      {"invalid publication", good_nodes, {Pub(" p-x ", "n1", "z1", "manual")}, good_zones,
       "validate node publication \"p-x\": unsupported node publication mode"},
      {"invalid retired publication", good_nodes,
       {[] {
         // Pub has no parameter for retired_at, hence the lambda. The negative TTL must be
         // reported even though retired_at is set.
         NodePublication p = Pub("p-r", "n1", "z1", "automatic", "A", "", -3);
         p.retired_at = timeutil::Time{};
         return p;
       }()},
       good_zones,
       "validate node publication \"p-r\": node publication TTL must be between 0 and "
       "2147483647"},
      {"duplicate publication ID", good_nodes, {Pub("p1", "n1", "z1"), Pub(" p1 ", "n1", "z1")},
       good_zones, "duplicate node publication ID \"p1\""},
  };
  for (const auto& c : cases) {
    auto out = Build(c.nodes, c.pubs, c.zones);
    // Has to be an ASSERT: reading the error of a successful result would be meaningless.
    ASSERT_FALSE(out) << c.what;
    EXPECT_EQ(out.error().Message(), c.want) << c.what;
  }
}

TEST(PublicationBuildTest, TTLFallsBackToTheZoneDefault) {
  struct Case {
    int64_t pub_ttl;
    int64_t zone_ttl;
    int64_t want;
  };
  // A publication TTL of 0 means "take the zone's", so {0, 300} gives 300 and {0, 0} gives 0. A
  // set value wins even over a zone default of 0, as in {60, 0}.
  const Case cases[] = {{0, 300, 300}, {0, 0, 0}, {60, 300, 60}, {60, 0, 60}};
  for (const auto& c : cases) {
    auto out = Build({NodeOf("n1", "host", Addr("100.64.0.1"), std::nullopt)},
                     {Pub("p1", "n1", "z1", "automatic", "A", "", c.pub_ttl)},
                     {ZoneOf("z1", "example.com", "", c.zone_ttl)});
    ASSERT_TRUE(out);
    // Stops the test before indexing an empty list.
    ASSERT_EQ(out->records.size(), 1u);
    EXPECT_EQ(out->records[0].ttl, c.want) << c.pub_ttl << "/" << c.zone_ttl;
  }
}

// Nothing to publish is a success with empty lists, not an error.
TEST(PublicationBuildTest, EmptyInputGivesNoRecords) {
  auto out = Build({}, {}, {});
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->records.empty());
  EXPECT_TRUE(out->holds.empty());
}

}  // namespace
}  // namespace nodepublication
