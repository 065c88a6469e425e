/*
 * Tests owner validation, the merge done by Aggregate, slot comparison and hashing, and the JSON
 * forms. Small builders supply valid records and holds, so a test spells out just the fields it is
 * about. The merge tests compare full results for small inputs, then use larger generated inputs
 * to check stability and the overall order. Aggregate takes its argument by value and the tests
 * pass copies, so the input can still be inspected after the merge.
 */
#include "internal/dnsrecord/desired.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace dnsrecord {
namespace {

// NP and DD build owners of the two kinds that Validate accepts; tests that need another kind
// write the reference out in braces.
OwnerRef NP(std::string id) { return {std::string(kOwnerKindNodePublication), std::move(id)}; }
OwnerRef DD(std::string id) { return {std::string(kOwnerKindDDNSRecord), std::move(id)}; }

// The defaults form a valid record in zone z1 of provider p1. Zone comes before provider in the
// parameters but after it in DesiredRecord, so the initialiser below reorders them.
DesiredRecord Rec(OwnerRef owner, std::string name, std::string type = "A",
                  std::string value = "1.2.3.4", std::string zone = "z1",
                  std::string provider = "p1", int64_t ttl = 300) {
  return DesiredRecord{std::move(owner), std::move(provider), std::move(zone), std::move(name),
                       std::move(type),  std::move(value),    ttl};
}

// The parameters run name, type, zone, while Hold stores zone, type, name. All are strings, so the
// compiler would not notice a swap.
Hold HoldOf(OwnerRef owner, std::string name, std::string type = "A", std::string zone = "z1",
            std::string reason = "DDNS source is unavailable") {
  return Hold{std::move(owner), std::move(zone), std::move(type), std::move(name),
              std::move(reason)};
}

// Provider, zone and value are left out of the text, so records that differ only in those look the
// same here.
std::vector<std::string> Names(const std::vector<DesiredRecord>& records) {
  std::vector<std::string> out;
  for (const auto& r : records) out.push_back(r.name + "/" + r.type + "/" + r.owner.id);
  return out;
}

TEST(OwnerRefValidateTest, Table) {
  struct Case {
    OwnerRef owner;
    std::string want;
  };
  const Case cases[] = {
      {NP("a"), ""},
      {DD("b"), ""},
      {{"node_publication", ""}, "DNS owner ID is required"},
      {{"node", ""}, "DNS owner ID is required"},  // the ID is checked first
      {{"node", "x"}, "unsupported DNS owner kind \"node\""},
      {{"", "x"}, "unsupported DNS owner kind \"\""},
      {{"DDNS_RECORD", "x"}, "unsupported DNS owner kind \"DDNS_RECORD\""},
  };
  for (const auto& c : cases) {
    auto st = Validate(c.owner);
    // Success is mapped to the empty string, so one comparison covers the accepted and the
    // rejected owners.
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.owner.kind << "/" << c.owner.id;
  }
}

TEST(AggregateTest, EmptyInputGivesEmptyState) {
  // Covers both no contributor at all and two contributors that returned nothing.
  for (const auto& input : {std::vector<Contributions>{}, std::vector<Contributions>(2)}) {
    auto state = Aggregate(input);
    ASSERT_TRUE(state);
    EXPECT_TRUE(state->records.empty());
    EXPECT_TRUE(state->holds.empty());
    EXPECT_TRUE(state->conflicts.empty());
  }
}

TEST(AggregateTest, ContestedNameDropsAllItsRecordsAndKeepsHolds) {
  Contributions publications;
  publications.records = {Rec(NP("pub-1"), "host.example.com"),
                          Rec(NP("pub-1"), "host.example.com", "AAAA", "2001:db8::1"),
                          Rec(NP("pub-2"), "other.example.com")};
  publications.holds = {HoldOf(NP("pub-9"), "host.example.com")};
  Contributions ddns;
  ddns.records = {Rec(DD("ddns-1"), "host.example.com", "A", "5.6.7.8")};
  ddns.holds = {HoldOf(DD("ddns-1"), "host.example.com", "AAAA")};

  // The two A records differ in value as well as owner, yet they collide, because the value is not
  // part of the collision key.
  auto state = Aggregate({publications, ddns});
  ASSERT_TRUE(state) << state.error().Message();
  // Neither owner's A record survives; the uncontested AAAA and the other name do.
  EXPECT_EQ(Names(state->records),
            (std::vector<std::string>{"host.example.com/AAAA/pub-1", "other.example.com/A/pub-2"}));
  // Asserted rather than expected, because the next line reads element 0.
  ASSERT_EQ(state->conflicts.size(), 1u);
  const Conflict& c = state->conflicts[0];
  EXPECT_EQ(c.code, "duplicate_dns_name");
  EXPECT_EQ(c.provider_id, "p1");
  EXPECT_EQ(c.zone_id, "z1");
  EXPECT_EQ(c.name, "host.example.com");
  EXPECT_EQ(c.type, "A");
  // "ddns_record" sorts before "node_publication".
  EXPECT_EQ(c.owners, (std::vector<OwnerRef>{DD("ddns-1"), NP("pub-1")}));
  // Holds on the contested name stay.
  ASSERT_EQ(state->holds.size(), 2u);
  // Both holds share zone and name, so the owner kind decides, and the DDNS hold comes first
  // although its contributor was passed second.
  EXPECT_EQ(state->holds[0].owner, DD("ddns-1"));
  EXPECT_EQ(state->holds[1].owner, NP("pub-9"));
}

TEST(AggregateTest, CollisionRules) {
  struct Case {
    const char* what;
    std::vector<DesiredRecord> records;
    size_t want_records;
    // One inner list per expected conflict, so an empty outer list means that no conflict may be
    // reported.
    std::vector<std::vector<OwnerRef>> want_conflict_owners;
  };
  const Case cases[] = {
      {"two publications, owners sorted by ID",
       {Rec(NP("pub-b"), "h.example.com"), Rec(NP("pub-a"), "h.example.com")},
       0,
       {{NP("pub-a"), NP("pub-b")}}},
      {"three owners, one repeated",
       {Rec(NP("p2"), "h.example.com"), Rec(DD("d1"), "h.example.com"),
        Rec(NP("p2"), "h.example.com", "A", "9.9.9.9"), Rec(NP("p1"), "h.example.com")},
       0,
       {{DD("d1"), NP("p1"), NP("p2")}}},
      {"A and AAAA of one name",
       {Rec(NP("p1"), "h.example.com", "A"),
        Rec(DD("d1"), "h.example.com", "AAAA", "2001:db8::1")},
       2,
       {}},
      {"same name in two zones",
       {Rec(NP("p1"), "h.example.com", "A", "1.1.1.1", "z1"),
        Rec(DD("d1"), "h.example.com", "A", "1.1.1.1", "z2")},
       2,
       {}},
      {"same zone ID under two providers",
       {Rec(NP("p1"), "h.example.com", "A", "1.1.1.1", "z1", "pa"),
        Rec(DD("d1"), "h.example.com", "A", "1.1.1.1", "z1", "pb")},
       2,
       {}},
      {"one owner, two values",
       {Rec(NP("p1"), "h.example.com", "A", "1.1.1.1"),
        Rec(NP("p1"), "h.example.com", "A", "2.2.2.2")},
       2,
       {}},
      {"names compare by bytes, no case folding",
       {Rec(NP("p1"), "h.example.com"), Rec(DD("d1"), "H.example.com")},
       2,
       {}},
      {"same ID under two kinds are two owners",
       {Rec(NP("x"), "h.example.com"), Rec(DD("x"), "h.example.com")},
       0,
       {{DD("x"), NP("x")}}},
  };
  for (const auto& c : cases) {
    Contributions in;
    // All records go into a single contribution: collisions are found within one contributor's
    // records just as across several.
    in.records = c.records;
    auto state = Aggregate({in});
    ASSERT_TRUE(state) << c.what;
    EXPECT_EQ(state->records.size(), c.want_records) << c.what;
    // The sizes must match before the loop below indexes both lists.
    ASSERT_EQ(state->conflicts.size(), c.want_conflict_owners.size()) << c.what;
    for (size_t i = 0; i < c.want_conflict_owners.size(); ++i) {
      EXPECT_EQ(state->conflicts[i].owners, c.want_conflict_owners[i]) << c.what;
    }
  }
}

TEST(AggregateTest, InvalidInputEndsTheMerge) {
  struct Case {
    const char* what;
    Contributions in;
    std::string want;
  };
  auto with_record = [](DesiredRecord r) {
    Contributions c;
    // A valid record goes in front of the broken one, which shows that an earlier good record does
    // not turn the result into a partial success.
    c.records = {Rec(NP("ok"), "ok.example.com"), std::move(r)};
    return c;
  };
  auto with_hold = [](Hold h) {
    Contributions c;
    c.holds = {std::move(h)};
    return c;
  };
  // Each case breaks one field of an otherwise valid element. A bad owner gives its own message in
  // a record but the general one in a hold, so the expected texts differ between the two groups.
  const Case cases[] = {
      {"empty value", with_record(Rec(NP("p"), "h", "A", "")), "desired DNS record is incomplete"},
      {"negative ttl", with_record(Rec(NP("p"), "h", "A", "1.1.1.1", "z1", "p1", -1)),
       "desired DNS record is incomplete"},
      {"empty provider", with_record(Rec(NP("p"), "h", "A", "1.1.1.1", "z1", "")),
       "desired DNS record is incomplete"},
      {"empty zone", with_record(Rec(NP("p"), "h", "A", "1.1.1.1", "")),
       "desired DNS record is incomplete"},
      {"empty name", with_record(Rec(NP("p"), "")), "desired DNS record is incomplete"},
      {"empty type", with_record(Rec(NP("p"), "h", "")), "desired DNS record is incomplete"},
      {"owner kind node", with_record(Rec({"node", "n1"}, "h")),
       "unsupported DNS owner kind \"node\""},
      {"owner without ID", with_record(Rec(NP(""), "h")), "DNS owner ID is required"},
      {"hold without reason", with_hold(HoldOf(NP("p"), "h", "A", "z1", "")),
       "desired DNS hold is incomplete"},
      {"hold with invalid owner", with_hold(HoldOf({"node", "n1"}, "h")),
       "desired DNS hold is incomplete"},
      {"hold without owner ID", with_hold(HoldOf(NP(""), "h")), "desired DNS hold is incomplete"},
      {"hold without zone", with_hold(HoldOf(NP("p"), "h", "A", "")),
       "desired DNS hold is incomplete"},
      {"hold without type", with_hold(HoldOf(NP("p"), "h", "")), "desired DNS hold is incomplete"},
      {"hold without name", with_hold(HoldOf(NP("p"), "")), "desired DNS hold is incomplete"},
  };
  for (const auto& c : cases) {
    auto state = Aggregate({c.in});
    ASSERT_FALSE(state) << c.what;
    EXPECT_EQ(state.error().Message(), c.want) << c.what;
  }
}

TEST(AggregateTest, RecordsBeforeHoldsWithinAContribution) {
  // A bad record and a bad hold in one contribution: the record is checked first.
  Contributions in;
  in.holds = {HoldOf(NP("p"), "h", "A", "z1", "")};
  in.records = {Rec(NP("p"), "h", "A", "")};
  auto state = Aggregate({in});
  ASSERT_FALSE(state);
  // Records and holds fail with different texts, so the message reveals which check was reached
  // first.
  EXPECT_EQ(state.error().Message(), "desired DNS record is incomplete");
  // A bad hold in the first contribution wins over a bad record in the second.
  Contributions second;
  second.records = {Rec(NP("p"), "h", "A", "")};
  Contributions first;
  first.holds = {HoldOf(NP("p"), "h", "A", "z1", "")};
  state = Aggregate({first, second});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "desired DNS hold is incomplete");
}

TEST(AggregateTest, SortOrders) {
  Contributions in;
  // No key here is contested. p4 and p6 both want the A record of a.example.com in z1, but under
  // different providers, and the two A values in p1 belong to the same owner p6.
  in.records = {
      Rec(NP("p3"), "b.example.com", "A", "1.1.1.1", "z2", "p1"),
      Rec(NP("p4"), "a.example.com", "A", "1.1.1.1", "z1", "p2"),
      Rec(NP("p5"), "c.example.com", "A", "1.1.1.1", "z1", "p1"),
      Rec(NP("p6"), "a.example.com", "AAAA", "::1", "z1", "p1"),
      Rec(NP("p6"), "a.example.com", "A", "2.2.2.2", "z1", "p1"),
      Rec(NP("p6"), "a.example.com", "A", "10.0.0.1", "z1", "p1"),
  };
  auto state = Aggregate({in});
  ASSERT_TRUE(state);
  std::vector<std::string> got;
  for (const auto& r : state->records) {
    // Joins the first five sort fields, so a wrong order shows up as readable text in the failure
    // output.
    got.push_back(r.provider_id + " " + r.zone_id + " " + r.name + " " + r.type + " " + r.value);
  }
  // Provider first, so two zones of one provider are grouped together; values
  // compare as text.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "p1 z1 a.example.com A 10.0.0.1",
                     "p1 z1 a.example.com A 2.2.2.2",
                     "p1 z1 a.example.com AAAA ::1",
                     "p1 z1 c.example.com A 1.1.1.1",
                     "p1 z2 b.example.com A 1.1.1.1",
                     "p2 z1 a.example.com A 1.1.1.1",
                 }));
}

TEST(AggregateTest, ConflictsAreSorted) {
  Contributions in;
  // The conflicting pairs are listed out of order, and w.example.com of provider p0 comes last in
  // this list, so output in order of first appearance would fail the comparison below.
  in.records = {
      Rec(NP("b"), "x.example.com", "A", "1.1.1.1", "z1", "p1"),
      Rec(NP("b"), "y.example.com", "A", "1.1.1.1", "z2", "p1"),
      Rec(NP("a"), "y.example.com", "A", "1.1.1.1", "z2", "p1"),
      Rec(NP("b"), "w.example.com", "A", "1.1.1.1", "z1", "p0"),
      Rec(NP("a"), "w.example.com", "A", "1.1.1.1", "z1", "p0"),
  };
  // These two collide on AAAA because the ID "a" under two kinds means two owners. The A record of
  // the same name has one owner and stays out of the conflict.
  in.records.push_back(Rec(NP("a"), "x.example.com", "AAAA", "::1", "z1", "p1"));
  in.records.push_back(Rec(DD("a"), "x.example.com", "AAAA", "::1", "z1", "p1"));
  auto state = Aggregate({in});
  ASSERT_TRUE(state);
  std::vector<std::string> conflicts;
  for (const auto& c : state->conflicts) {
    conflicts.push_back(c.provider_id + " " + c.zone_id + " " + c.name + " " + c.type);
  }
  EXPECT_EQ(conflicts, (std::vector<std::string>{"p0 z1 w.example.com A",
                                                 "p1 z1 x.example.com AAAA",
                                                 "p1 z2 y.example.com A"}));
  // Seven records went in and three conflicts of two records each drop six, which leaves the A
  // record of x.example.com.
  ASSERT_EQ(state->records.size(), 1u);
  EXPECT_EQ(state->records[0].name, "x.example.com");

}

TEST(AggregateTest, EqualKeysKeepInputOrder) {
  // Records that differ only by TTL and holds that differ only by type or
  // reason come out in input order. Enough elements that an unstable sort
  // would show.
  const std::vector<std::string> names = {"c.example.com", "a.example.com", "b.example.com"};
  Contributions in;
  for (int i = 0; i < 300; ++i) {
    // 7 leaves remainder 1 when divided by 3, so the index runs 0, 1, 2, 0 and so on. Each of the
    // three names is used 100 times, interleaved with the others.
    const std::string& name = names[static_cast<size_t>(i * 7) % names.size()];
    // The TTL doubles as a sequence number. Everything else is equal for records of one name, and
    // the single owner keeps them all uncontested.
    in.records.push_back(Rec(NP("p"), name, "A", "1.1.1.1", "z1", "p1", i));
    // The type alternates within each name, so an order that also compared types would put all A
    // holds before the AAAA holds and fail the check below.
    in.holds.push_back(HoldOf(DD("d"), name, i % 2 == 0 ? "A" : "AAAA", "z1",
                              "reason " + std::to_string(i)));
  }
  auto state = Aggregate({in});
  ASSERT_TRUE(state);
  ASSERT_EQ(state->records.size(), 300u);
  ASSERT_EQ(state->holds.size(), 300u);
  for (size_t i = 1; i < state->records.size(); ++i) {
    const auto& prev = state->records[i - 1];
    const auto& cur = state->records[i];
    ASSERT_LE(prev.name, cur.name);
    if (prev.name == cur.name) {
      // Strictly less also rules out a record that appears twice. Together with the count of 300,
      // this shows that none was lost.
      EXPECT_LT(prev.ttl, cur.ttl) << i;
    }
  }
  // The prefix "reason " is seven characters long, so "reason 12" gives 12.
  auto seq = [](const Hold& h) { return std::stoi(h.reason.substr(7)); };
  for (size_t i = 1; i < state->holds.size(); ++i) {
    const auto& prev = state->holds[i - 1];
    const auto& cur = state->holds[i];
    ASSERT_LE(prev.name, cur.name);
    if (prev.name == cur.name) {
      EXPECT_LT(seq(prev), seq(cur)) << i;
    }
  }
}

TEST(AggregateTest, OutputFollowsTheFullOrderOnMixedInput) {
  // Names that share long beginnings, differ only after eight bytes, are
  // shorter than eight bytes or hold bytes above 0x7f, across several
  // providers and zones: the output is sorted by DesiredLess and holds every
  // uncontested record once.
  std::mt19937 rng(12345);
  const std::vector<std::string> stems = {"a", "ab", "host", "host-000", "host-0001",
                                          "host-0001x", "\xc3\xa9t\xc3\xa9", "zz"};
  // Returns a value from 0 to n - 1, so n must not be zero.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  Contributions in;
  for (int i = 0; i < 2000; ++i) {
    // Eight stems with five digits make 40 names. With two types, three zones and two providers
    // that is 480 possible keys for 2000 records, about four per key, so many collisions are
    // certain.
    std::string name = stems[pick(stems.size())] + std::to_string(pick(5)) + ".example.com";
    // Each record has its own owner, so two records under the same key are enough for a conflict.
    in.records.push_back(Rec(NP("owner-" + std::to_string(i)), name, pick(2) ? "A" : "AAAA",
                             std::to_string(pick(4)), "z" + std::to_string(pick(3)),
                             "p" + std::to_string(pick(2))));
  }
  auto state = Aggregate({in});
  ASSERT_TRUE(state);
  // Aggregate sorts with its own key comparison, so this checks that comparison against the public
  // order.
  EXPECT_TRUE(std::is_sorted(state->records.begin(), state->records.end(), DesiredLess));
  size_t conflicted = 0;
  for (const auto& c : state->conflicts) {
    // Recounts from the untouched input how many records each conflict covers: a key wanted by
    // three owners adds 3.
    conflicted += static_cast<size_t>(
        std::count_if(in.records.begin(), in.records.end(), [&](const DesiredRecord& r) {
          return r.provider_id == c.provider_id && r.zone_id == c.zone_id && r.name == c.name &&
                 r.type == c.type;
        }));
  }
  // Each input record must be either kept or covered by a conflict, so the two counts add up to
  // 2000.
  EXPECT_EQ(state->records.size() + conflicted, in.records.size());
}

TEST(OwnerSlotTest, EqualityOrderAndHash) {
  OwnerSlot a{NP("p1"), "A"};
  OwnerSlot b{NP("p1"), "A"};
  OwnerSlot c{NP("p1"), "AAAA"};
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  // The owners are equal, so the type decides, and "A" sorts before "AAAA" as its prefix.
  EXPECT_LT(a, c);
  // Unordered containers need equal slots to hash alike. Nothing is asserted about unequal slots,
  // whose hashes may legally coincide.
  EXPECT_EQ(OwnerSlotHash{}(a), OwnerSlotHash{}(b));
  // The kind outranks the ID: "ddns_record" comes before "node_publication" even though "z" comes
  // after "a".
  EXPECT_TRUE(OwnerLess(DD("z"), NP("a")));
  // An owner must not be less than itself, which std::sort requires of its comparison.
  EXPECT_FALSE(OwnerLess(NP("a"), NP("a")));
}

TEST(DesiredJsonTest, ConflictRoundTrip) {
  Conflict c{"duplicate_dns_name", "p1", "z1", "h.example.com", "A", {DD("d1"), NP("p1")}};
  // Comparing the dumped text also fixes the member order, which a comparison of parsed objects
  // would not reveal.
  EXPECT_EQ(ToJson(c).dump(),
            R"({"code":"duplicate_dns_name","provider_id":"p1","zone_id":"z1",)"
            R"("name":"h.example.com","type":"A","owners":[{"kind":"ddns_record","id":"d1"},)"
            R"({"kind":"node_publication","id":"p1"}]})");
  // nlohmann::json keeps members sorted by name, so the order written by ToJson is gone by now and
  // reading must not depend on it.
  auto back = ConflictFromJson(nlohmann::json::parse(ToJson(c).dump()));
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, c);

  // Lenient: member names without regard to case, unknown members ignored.
  auto owner = OwnerRefFromJson(nlohmann::json::parse(R"({"KIND":"ddns_record","Id":"x","n":1})"));
  ASSERT_TRUE(owner);
  EXPECT_EQ(*owner, DD("x"));
  // Three wrong types at different depths: a number as kind, an object in place of the owners
  // array, and a number as an element of that array.
  EXPECT_FALSE(OwnerRefFromJson(nlohmann::json::parse(R"({"kind":5})")));
  EXPECT_FALSE(ConflictFromJson(nlohmann::json::parse(R"({"owners":{}})")));
  EXPECT_FALSE(ConflictFromJson(nlohmann::json::parse(R"({"owners":[1]})")));
}

}  // namespace
}  // namespace dnsrecord
