// Plans of many seeded, deliberately messy states compared with recorded
// plans: the JSON of each plan plus what the engine reads of every action
// (its desired, actual and missing records and whether it is held).
// QUOREL_UPDATE_GOLDEN=1 rewrites the recorded file instead of comparing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/reconcile/plan.h"

namespace reconcile {
namespace {

using dnsrecord::ActualRecord;
using dnsrecord::ActualState;
using dnsrecord::DesiredRecord;
using dnsrecord::DesiredState;
using dnsrecord::ManagedRecord;
using dnsrecord::OwnerRef;

// The path is relative, so it resolves against the working directory of the test process. Line n
// of the file holds the plan of seed n.
constexpr char kGoldenPath[] = "testdata/plan_golden.jsonl";
// Seeds run from 1 to this number, and the comparing test expects exactly this many lines, so
// changing it calls for rewriting the recorded file.
constexpr int kSeeds = 240;

// Draws from std::mt19937 directly: its sequence is fixed by the standard,
// unlike the distributions, so the states are the same everywhere.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n-1, so n must be positive: Pick(12) gives 0 to 11, and Pick(0) would divide by
  // zero. One call takes one number from the sequence.
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  bool OneIn(int n) { return Pick(n) == 0; }
  template <typename T>
  const T& From(const std::vector<T>& v) {
    // The list must not be empty, since its size is the divisor in Pick.
    return v[static_cast<size_t>(Pick(static_cast<int>(v.size())))];
  }

  OwnerRef Owner() {
    // Repeating a kind weights it: the first two come up twice as often as "other".
    static const std::vector<std::string> kinds = {"node_publication", "ddns_record",
                                                   "node_publication", "ddns_record", "other"};
    // Braces evaluate their parts from left to right, so the kind is drawn before the ID on every
    // compiler. With parentheses that order would be unspecified.
    OwnerRef o{From(kinds), "o" + std::to_string(Pick(8))};
    if (OneIn(25)) o.id.clear();
    if (OneIn(30)) o.kind.clear();
    return o;
  }
  std::string Name() {
    // The pool is small and holds the same names in different letter case, so that records often
    // meet at one name.
    static const std::vector<std::string> names = {
        "a.example.com",     "A.Example.com", "b.example.com", "c.example.com",
        "host-with-a-longer-label.example.com", "B.EXAMPLE.COM", "d.example.com", "e.example.com"};
    if (OneIn(40)) return "";
    return From(names);
  }
  // The checks run in turn, so the later odds apply to what is left: about two thirds of the
  // remaining types are A.
  std::string Type() {
    if (OneIn(40)) return "";
    if (OneIn(30)) return "TXT";
    return OneIn(3) ? "AAAA" : "A";
  }
  std::string Value() {
    // Two of the values spell the same IPv6 address and one is no address at all. The value is
    // drawn without regard to the type, so an AAAA record can carry an IPv4 value.
    static const std::vector<std::string> values = {
        "100.64.0.1", "100.64.0.2", "2001:db8::1", "2001:DB8:0::1", "1.2.3.4", "not-an-ip"};
    if (OneIn(30)) return "";
    return From(values);
  }
  int64_t Ttl() {
    // Zero is listed twice, so it comes up in two of five draws from the list.
    static const std::vector<int64_t> ttls = {0, 0, 300, 600, 60};
    if (OneIn(40)) return -1;
    return From(ttls);
  }
  std::string Zone() { return OneIn(6) ? "z2" : "z1"; }
  std::string Reason() {
    static const std::vector<std::string> reasons = {"DDNS source is unavailable",
                                                     "DDNS record is disabled", "held"};
    if (OneIn(15)) return "";
    return From(reasons);
  }

 private:
  std::mt19937 rng_;
};

// The order of the draws is part of the recorded result: adding, removing or moving one shifts
// what follows it for the same seed, and the recorded plans no longer match.
std::pair<DesiredState, ActualState> MakeState(uint32_t seed) {
  Gen g(seed);
  DesiredState d;
  ActualState a;
  a.zone_id = "z1";
  // The count is drawn once, in the loop's initialiser, and gives 0 to 11 records.
  for (int i = g.Pick(12); i > 0; --i) {
    d.records.push_back(DesiredRecord{g.Owner(), "p1", g.Zone(), g.Name(), g.Type(), g.Value(),
                                      g.Ttl()});
  }
  for (int i = g.Pick(4); i > 0; --i) {
    d.holds.push_back(dnsrecord::Hold{g.Owner(), g.Zone(), g.Type(), g.Name(), g.Reason()});
  }
  for (int i = g.Pick(3); i > 0; --i) {
    dnsrecord::Conflict c{"duplicate_dns_name", "p1", g.Zone(), g.Name(), g.Type(), {}};
    // One to three owners, and the same one may be drawn twice.
    for (int k = 1 + g.Pick(3); k > 0; --k) c.owners.push_back(g.Owner());
    d.conflicts.push_back(std::move(c));
  }
  // Records already made for desired ones: matching, or off in case, value
  // or TTL, some left without their managed row.
  for (const DesiredRecord& want : d.records) {
    if (!g.OneIn(3)) continue;
    ActualRecord r;
    // The number comes from the same 16 as in the next loop, so two provider records can share an
    // ID.
    r.record = provider::Record{"r" + std::to_string(g.Pick(16)),
                                g.OneIn(4) ? "A.EXAMPLE.COM" : want.name, want.type,
                                g.OneIn(3) ? g.Value() : want.value, g.OneIn(3) ? 600 : want.ttl,
                                ""};
    r.managed = !g.OneIn(6);
    // Owner and row ID are filled in even when the record is marked unmanaged, so a plan that
    // looked at them without checking the flag would differ.
    r.owner = g.OneIn(5) ? g.Owner() : want.owner;
    r.managed_record_id = "m" + std::to_string(g.Pick(20));
    a.records.push_back(std::move(r));
  }
  for (int i = g.Pick(10); i > 0; --i) {
    ActualRecord r;
    r.record = provider::Record{g.OneIn(30) ? "" : "r" + std::to_string(g.Pick(16)), g.Name(),
                                g.Type(), g.Value(), g.From(std::vector<int64_t>{300, 600, 60}),
                                ""};
    // About a third of these records stay without any owner or row ID.
    if (!g.OneIn(3)) {
      r.managed = !g.OneIn(20);
      r.owner = g.Owner();
      r.managed_record_id = g.OneIn(20) ? "" : "m" + std::to_string(g.Pick(20));
    }
    a.records.push_back(std::move(r));
  }
  for (int i = g.Pick(5); i > 0; --i) {
    ManagedRecord m;
    // The "x" and "gone" prefixes keep these rows apart from the "m" row IDs and "r" record IDs
    // above, so a missing row never points at a listed record.
    m.id = g.OneIn(20) ? "" : "x" + std::to_string(g.Pick(20));
    m.owner = g.Owner();
    m.zone_id = g.Zone();
    m.provider_record_id = "gone" + std::to_string(g.Pick(9));
    m.name = g.Name();
    m.type = g.Type();
    m.value = g.Value();
    a.missing_managed.push_back(std::move(m));
  }
  return {std::move(d), std::move(a)};
}

std::string OwnerText(const OwnerRef& o) { return o.kind + "/" + o.id; }

// What the engine reads of an action beyond its JSON.
std::string Refs(const Action& action) {
  std::ostringstream out;
  if (action.desired) {
    const DesiredRecord& d = *action.desired;
    out << "d=" << OwnerText(d.owner) << "|" << d.zone_id << "|" << d.name << "|" << d.type << "|"
        << d.value << "|" << d.ttl << " ";
  }
  if (action.actual) {
    const ActualRecord& a = *action.actual;
    // For an adopted record this prints the adopted copy, with its new owner and row ID, which the
    // JSON of the action does not show.
    out << "a=" << a.record.id << "|" << a.record.name << "|" << a.record.value << "|"
        << a.record.ttl << "|" << a.managed << "|" << a.managed_record_id << "|"
        << OwnerText(a.owner) << " ";
  }
  if (action.missing) out << "m=" << action.missing->id << "|" << OwnerText(action.missing->owner) << " ";
  if (action.held) out << "held";
  return out.str();
}

std::string GoldenLine(uint32_t seed) {
  auto [desired, actual] = MakeState(seed);
  errs::Result<Plan> plan = Diff(desired, actual);
  // The ordered type keeps keys in the order they were added, which the comparison of whole lines
  // relies on.
  nlohmann::ordered_json line;
  line["seed"] = seed;
  // A failed plan is recorded as a line with "error" in place of "plan" and "refs".
  if (!plan) {
    line["error"] = plan.error().Message();
    return line.dump();
  }
  line["plan"] = ToJson(*plan);
  nlohmann::ordered_json refs = nlohmann::ordered_json::array();
  for (const Action& a : plan->actions) refs.push_back(Refs(a));
  line["refs"] = std::move(refs);
  return line.dump();
}

TEST(PlanGoldenTest, SeededStatesPlanAsRecorded) {
  if (const char* update = std::getenv("QUOREL_UPDATE_GOLDEN"); update != nullptr &&
                                                                std::string(update) == "1") {
    std::ofstream out(kGoldenPath, std::ios::trunc);
    ASSERT_TRUE(out) << "cannot write " << kGoldenPath;
    for (uint32_t seed = 1; seed <= kSeeds; ++seed) out << GoldenLine(seed) << "\n";
    // Skipping keeps a rewriting run from being reported as a passed comparison.
    GTEST_SKIP() << "rewrote " << kGoldenPath;
  }
  std::ifstream in(kGoldenPath);
  ASSERT_TRUE(in) << "cannot read " << kGoldenPath;
  std::string want;
  uint32_t seed = 0;
  while (std::getline(in, want)) {
    ++seed;
    EXPECT_EQ(GoldenLine(seed), want) << "seed " << seed;
  }
  // Catches a file with too few or too many lines; an empty one would otherwise pass without
  // comparing anything.
  EXPECT_EQ(seed, static_cast<uint32_t>(kSeeds));
}

// The recorded states are varied enough to exercise every kind of action.
TEST(PlanGoldenTest, RecordedPlansCoverEveryReason) {
  std::ifstream in(kGoldenPath);
  ASSERT_TRUE(in);
  // Reads the recorded text only and plans nothing, so this test judges the file as it was last
  // written.
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (std::string_view reason :
       {kReasonNamingConflict, kReasonOtherOwner, kReasonMatches, kReasonDiffers, kReasonAdopt,
        kReasonRecreate, kReasonAbsent, kReasonRemoved, kReasonDuplicateOwnership,
        kReasonRetireOwnership}) {
    EXPECT_NE(all.find(std::string(reason)), std::string::npos) << reason;
  }
  EXPECT_NE(all.find("held"), std::string::npos);
}

}  // namespace
}  // namespace reconcile
