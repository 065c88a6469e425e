/*
 * Feeds provider and managed lists to BuildActualState and checks the records, ownership and
 * missing rows that come out. PR and MR build the inputs, and MR fills unstated fields with valid
 * values, so a row spells out only what its case is about. RecordIDs and MissingIDs reduce a state
 * to ID lists in output order, which lets one comparison check selection and sorting together. The
 * last test uses generated input and checks properties instead of a fixed list.
 */
#include "internal/dnsrecord/actual.h"

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace dnsrecord {
namespace {

// The type is passed on as given, so cases can hand in forms such as " a\t" that the code under
// test has to normalise.
provider::Record PR(std::string id, std::string name, std::string type, std::string value,
                    int64_t ttl = 300) {
  provider::Record r;
  r.id = std::move(id);
  r.name = std::move(name);
  r.type = std::move(type);
  r.value = std::move(value);
  r.ttl = ttl;
  return r;
}

// The defaults make a row that passes Validate and belongs to z1, so it can join in states built
// for that zone. The two times stay at their defaults, as Validate does not look at them.
ManagedRecord MR(std::string id, std::string provider_record_id, std::string name = "h.example.com",
                 std::string type = "A", std::string value = "1.1.1.1", std::string zone = "z1",
                 OwnerRef owner = {"node_publication", "pub-1"}) {
  ManagedRecord m;
  m.id = std::move(id);
  m.owner = std::move(owner);
  m.zone_id = std::move(zone);
  m.provider_record_id = std::move(provider_record_id);
  m.name = std::move(name);
  m.type = std::move(type);
  m.value = std::move(value);
  return m;
}

std::vector<std::string> RecordIDs(const ActualState& s) {
  std::vector<std::string> out;
  for (const auto& r : s.records) out.push_back(r.record.id);
  return out;
}
std::vector<std::string> MissingIDs(const ActualState& s) {
  std::vector<std::string> out;
  for (const auto& m : s.missing_managed) out.push_back(m.id);
  return out;
}

// Starts from a valid row and applies the case's edit, so an error can only come from that edit.
// Where both the owner kind and the value are bad, the owner's error must win.
TEST(ManagedRecordValidateTest, Table) {
  struct Case {
    const char* what;
    void (*edit)(ManagedRecord&);
    std::string want;
  };
  const Case cases[] = {
      {"valid", [](ManagedRecord&) {}, ""},
      {"owner without ID", [](ManagedRecord& m) { m.owner.id.clear(); },
       "DNS owner ID is required"},
      {"owner kind", [](ManagedRecord& m) { m.owner.kind = "zone"; },
       "unsupported DNS owner kind \"zone\""},
      {"owner before fields", [](ManagedRecord& m) {
         m.owner.kind = "zone";
         m.value.clear();
       },
       "unsupported DNS owner kind \"zone\""},
      {"id", [](ManagedRecord& m) { m.id.clear(); }, "managed DNS record is incomplete"},
      {"zone", [](ManagedRecord& m) { m.zone_id.clear(); }, "managed DNS record is incomplete"},
      {"provider record id", [](ManagedRecord& m) { m.provider_record_id.clear(); },
       "managed DNS record is incomplete"},
      {"name", [](ManagedRecord& m) { m.name.clear(); }, "managed DNS record is incomplete"},
      {"type", [](ManagedRecord& m) { m.type.clear(); }, "managed DNS record is incomplete"},
      {"value", [](ManagedRecord& m) { m.value.clear(); }, "managed DNS record is incomplete"},
  };
  for (const auto& c : cases) {
    ManagedRecord m = MR("m1", "r1");
    c.edit(m);
    auto st = Validate(m);
    EXPECT_EQ(st ? "" : st.error().Message(), c.want) << c.what;
  }
}

// The record passed in would otherwise be kept, so only the empty zone ID can cause the error.
TEST(BuildActualStateTest, EmptyZoneIDIsRefused) {
  auto state = BuildActualState("", {PR("r1", "h", "A", "1.1.1.1")}, {});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().Message(), "DNS zone ID is required");
}

TEST(BuildActualStateTest, EmptyInputGivesEmptyState) {
  auto state = BuildActualState("z1", {}, {});
  ASSERT_TRUE(state);
  EXPECT_EQ(state->zone_id, "z1");
  EXPECT_TRUE(state->records.empty());
  EXPECT_TRUE(state->missing_managed.empty());
}

// Each case runs alone against no managed rows, so a kept record must come out unmanaged. Rows
// with kept false leave the other expectations unused.
TEST(BuildActualStateTest, KeepsOnlyManageableRecords) {
  struct Case {
    const char* what;
    provider::Record in;
    bool kept;
    std::string want_type;
    int64_t want_ttl;
  };
  const Case cases[] = {
      {"plain A", PR("r", "h.example.com", "A", "1.1.1.1"), true, "A", 300},
      {"lower case with blanks", PR("r", "h.example.com", " a\t", "1.1.1.1"), true, "A", 300},
      {"aaaa", PR("r", "h.example.com", "aaaa", "::1"), true, "AAAA", 300},
      {"negative ttl", PR("r", "h.example.com", "A", "1.1.1.1", -5), true, "A", 0},
      {"zero ttl", PR("r", "h.example.com", "A", "1.1.1.1", 0), true, "A", 0},
      {"cname", PR("r", "h.example.com", "CNAME", "x.example.com"), false, "", 0},
      {"txt", PR("r", "h.example.com", "TXT", "hello"), false, "", 0},
      {"no id", PR("", "h.example.com", "A", "1.1.1.1"), false, "", 0},
      {"no name", PR("r", "", "A", "1.1.1.1"), false, "", 0},
      {"no value", PR("r", "h.example.com", "A", ""), false, "", 0},
      {"blank id is not trimmed", PR(" ", "h.example.com", "A", "1.1.1.1"), true, "A", 300},
  };
  for (const auto& c : cases) {
    auto state = BuildActualState("z1", {c.in}, {});
    ASSERT_TRUE(state) << c.what;
    // An ASSERT, because records[0] below needs the element to exist.
    ASSERT_EQ(state->records.size(), c.kept ? 1u : 0u) << c.what;
    if (!c.kept) continue;
    const ActualRecord& r = state->records[0];
    EXPECT_EQ(r.record.type, c.want_type) << c.what;
    EXPECT_EQ(r.record.ttl, c.want_ttl) << c.what;
    // Only type and TTL are normalised; name and value come through as the provider gave them.
    EXPECT_EQ(r.record.name, c.in.name) << c.what;
    EXPECT_EQ(r.record.value, c.in.value) << c.what;
    EXPECT_FALSE(r.managed) << c.what;
    EXPECT_TRUE(r.managed_record_id.empty()) << c.what;
    EXPECT_EQ(r.owner, OwnerRef{}) << c.what;
  }
}

// The second r1 record would sort first by name, so the result shows that input order, not sort
// order, picks the winner.
TEST(BuildActualStateTest, FirstOfARepeatedIDWins) {
  auto state = BuildActualState(
      "z1",
      {PR("r1", "b.example.com", "A", "1.1.1.1"), PR("r1", "a.example.com", "A", "2.2.2.2"),
       PR("r2", "c.example.com", "TXT", "x"), PR("r2", "c.example.com", "A", "3.3.3.3")},
      {});
  ASSERT_TRUE(state);
  ASSERT_EQ(state->records.size(), 2u);
  EXPECT_EQ(state->records[0].record.name, "b.example.com");
  // A dropped TXT record does not claim its ID.
  EXPECT_EQ(state->records[1].record.id, "r2");
  EXPECT_EQ(state->records[1].record.value, "3.3.3.3");
}

// One input covers the ways the two lists can fail to meet. Of the nine managed rows, m1 and m6
// join; m5, m7 and m8 are ignored for another zone, an empty value and a repeated ID; m0, m3, m4
// and m9 are left as missing.
TEST(BuildActualStateTest, JoinsManagedRowsByProviderRecordID) {
  const OwnerRef ddns{"ddns_record", "dd-1"};
  std::vector<provider::Record> provider_records = {
      PR("r1", "host.example.com", "A", "9.9.9.9"),       // managed, differs from the row
      PR("r2", "other.example.com", "AAAA", "2001:db8::1"),  // not managed
      PR("r4", "txt.example.com", "TXT", "v=spf1"),       // dropped, its row goes missing
      PR("r6", "shared.example.com", "A", "6.6.6.6"),     // first of two rows wins
  };
  std::vector<ManagedRecord> managed = {
      MR("m1", "r1", "host.example.com", "A", "1.1.1.1", "z1", ddns),
      MR("m3", "r3", "gone.example.com", "A", "3.3.3.3"),   // absent at the provider
      MR("m4", "r4", "txt.example.com", "A", "4.4.4.4"),    // provider reports TXT now
      MR("m5", "r2", "other.example.com", "AAAA", "2001:db8::1", "z2"),  // another zone
      MR("m7", "r7", "bad.example.com", "A", ""),           // invalid: empty value
      MR("m6", "r6", "shared.example.com"),
      MR("m8", "r6", "shared.example.com"),                 // repeats a provider record ID
      MR("m9", "r9", "a-gone.example.com", "A", "3.3.3.3", "z1", ddns),
      MR("m0", "r0", "gone.example.com", "A", "3.3.3.3"),   // same name and type as m3
  };
  auto state = BuildActualState("z1", provider_records, managed);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->zone_id, "z1");

  EXPECT_EQ(RecordIDs(*state), (std::vector<std::string>{"r1", "r2", "r6"}));
  const ActualRecord& host = state->records[0];
  EXPECT_TRUE(host.managed);
  EXPECT_EQ(host.managed_record_id, "m1");
  EXPECT_EQ(host.owner, ddns);
  EXPECT_EQ(host.record.value, "9.9.9.9");  // the provider's view stays
  const ActualRecord& other = state->records[1];
  EXPECT_FALSE(other.managed);  // the z2 row does not join
  EXPECT_TRUE(other.managed_record_id.empty());
  const ActualRecord& shared = state->records[2];
  EXPECT_TRUE(shared.managed);
  EXPECT_EQ(shared.managed_record_id, "m6");

  // Missing: sorted by name, type, then managed ID; the other zone's row, the
  // invalid row and the repeated row are not listed.
  EXPECT_EQ(MissingIDs(*state), (std::vector<std::string>{"m9", "m0", "m3", "m4"}));
}

TEST(BuildActualStateTest, SortOrder) {
  auto state = BuildActualState("z1",
                                {
                                    PR("r5", "b.example.com", "A", "1.1.1.1"),
                                    PR("r4", "a.example.com", "AAAA", "::1"),
                                    PR("r3", "a.example.com", "A", "2.2.2.2"),
                                    PR("r2", "a.example.com", "A", "10.0.0.1"),
                                    PR("r9", "a.example.com", "A", "10.0.0.1"),
                                    PR("r1", "a.example.com", "a", "10.0.0.1"),
                                },
                                {});
  ASSERT_TRUE(state);
  EXPECT_EQ(RecordIDs(*state), (std::vector<std::string>{"r1", "r2", "r9", "r3", "r4", "r5"}));
}

// Checks the sort by prefix keys against the plain comparison. Stems such as "host-000" and
// "host-0001" share their first eight bytes, as many as a 64-bit key can hold, so names that
// differ only later need the full comparison.
TEST(BuildActualStateTest, OutputFollowsTheFullOrderOnMixedInput) {
  // The fixed seed makes the draws repeat from run to run. The order in which the arguments below
  // call pick is up to the compiler, so the checks must not rely on particular records.
  std::mt19937 rng(777);
  const std::vector<std::string> stems = {"a", "ab", "host", "host-000", "host-0001",
                                          "host-0001x", "\xc3\xa9t\xc3\xa9", "zz"};
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<provider::Record> records;
  for (int i = 0; i < 2000; ++i) {
    // 2000 draws from 3000 possible IDs make repeats all but certain, which exercises dropping
    // them.
    records.push_back(PR("id-" + std::to_string(pick(3000)),
                         stems[pick(stems.size())] + std::to_string(pick(5)) + ".example.com",
                         pick(2) ? "A" : "aaaa", std::to_string(pick(4))));
  }
  auto state = BuildActualState("z1", records, {});
  ASSERT_TRUE(state);
  EXPECT_TRUE(std::is_sorted(state->records.begin(), state->records.end(), ActualRecordLess));
  // Every generated record passes the filters, so each distinct ID must survive exactly once.
  // Duplicates are removed from the expected list only, so a repeated ID in the output fails the
  // comparison.
  std::vector<std::string> want_ids;
  for (const auto& r : records) want_ids.push_back(r.id);
  std::sort(want_ids.begin(), want_ids.end());
  want_ids.erase(std::unique(want_ids.begin(), want_ids.end()), want_ids.end());
  std::vector<std::string> got_ids = RecordIDs(*state);
  std::sort(got_ids.begin(), got_ids.end());
  EXPECT_EQ(got_ids, want_ids);
}

}  // namespace
}  // namespace dnsrecord
