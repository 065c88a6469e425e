/*
 * Runs the DNS zone manager against a test database and fake providers, so that a returned View
 * can be compared with the stored rows. The fixture offers two working providers and one whose
 * construction fails, all reached through one shared factory, and captures the manager's log.
 * Tests set up state through Create or by writing rows directly, then check the answer, the rows
 * and how often a provider was built or listed. Cancellation and overlap are staged inside the
 * fake's sleeper, which runs in the middle of a listing and so fixes the moment at which the other
 * event happens.
 */
#include "internal/dnszone/service/service.h"

#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/reconciletest/reconciletest.h"
#include "internal/repository/test_helpers.h"
#include "internal/testing/fakeprovider/fakeprovider.h"
#include "internal/testing/meet/meet.h"

namespace dnszone::service {

// GoogleTest finds this by argument-dependent lookup, so it must stay in the named namespace:
// inside the anonymous one it would not be found. Failed comparisons then print the zone as JSON.
void PrintTo(const View& v, std::ostream* os) { *os << nlohmann::ordered_json(v).dump(); }

namespace {

using fakeprovider::Op;
using reconcile::reconciletest::CaptureLog;
using repository::testing_helpers::Bg;
using repository::testing_helpers::ExpectKinded;
using repository::testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

provider::Record Address(std::string name, std::string value) {
  provider::Record r;
  r.name = std::move(name);
  r.type = "A";
  r.value = std::move(value);
  return r;
}

// Members are destroyed in reverse order, so manager_, declared last, lets go of its store before
// the database t_ goes away.
class ZoneServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.AddProvider("p1", "one");
    t_.AddProvider("p2", "two");
    t_.AddProvider("off", "disabled", /*enabled=*/false);
    factory_->Add("p1", p1_);
    factory_->Add("p2", p2_);
    // The factory itself refuses this provider, so the failure comes before there is anything to
    // list. The manager is expected to pass the conflict kind on to its caller.
    factory_->SetError("off", apperror::New(apperror::kConflict, "DNS provider is disabled"));
    auto store = repository::NewZoneStore(t_.db());
    ASSERT_TRUE(store.has_value());
    auto manager = NewManager(factory_, std::make_shared<const repository::ZoneStore>(*store));
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    manager_ = *manager;
    manager_->SetLogger(log_.Logger());
    manager_->SetRandom(std::make_shared<ident::FakeRandom>(5));
  }

  // Uses EXPECT because the ASSERT macros need a function returning void. After a failure the
  // caller goes on with an empty View, and its own comparisons fail too.
  View MustCreate(CreateInput input) {
    auto v = manager_->Create(Bg(), input);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.value_or(View{});
  }
  // Counts rows in the table itself, so a leftover row shows up even if the manager's own reads
  // would miss it.
  int64_t Zones() const { return t_.Count("SELECT COUNT(*) FROM dns_zones"); }

  TestDB t_;
  std::shared_ptr<fakeprovider::FakeFactory> factory_ = std::make_shared<fakeprovider::FakeFactory>();
  std::shared_ptr<fakeprovider::FakeProvider> p1_ = std::make_shared<fakeprovider::FakeProvider>();
  std::shared_ptr<fakeprovider::FakeProvider> p2_ = std::make_shared<fakeprovider::FakeProvider>();
  CaptureLog log_;
  std::shared_ptr<Manager> manager_;
};

TEST(ZoneServiceSetupTest, RefusesMissingDependencies) {
  TestDB t;
  auto store = std::make_shared<const repository::ZoneStore>(*repository::NewZoneStore(t.db()));
  // Each dependency is left out in turn while the other is valid, so neither check can hide behind
  // the other.
  for (auto result : {NewManager(nullptr, store), NewManager(std::make_shared<fakeprovider::FakeFactory>(), nullptr)}) {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().Message(), "DNS zone manager dependencies must not be nil");
  }
}

TEST_F(ZoneServiceTest, CreateNormalisesVerifiesAndStores) {
  // The two records matter only for their number, which must come back as record_count "2" in the
  // success log below.
  p1_->AddRecord("example.com", Address("a.example.com", "192.0.2.1"));
  p1_->AddRecord("example.com", Address("b.example.com", "192.0.2.2"));
  // Each text field needs cleaning: " p1 " becomes "p1", " Example.COM. " loses its spaces,
  // capitals and final dot to become "example.com", and "Lab." becomes "lab".
  View v = MustCreate({.provider_id = " p1 ", .name = " Example.COM. ", .record_prefix = "Lab.", .default_ttl = 300,
                       .enabled = true});
  EXPECT_TRUE(ident::IsID(v.id)) << v.id;
  // The ID is generated, so it is taken from the answer; the other fields are compared with fixed
  // values.
  EXPECT_EQ(v, (View{v.id, "p1", "example.com", "lab", 300, true}));
  // The provider was asked for the normalised name.
  auto calls = p1_->Calls();
  // Exactly one call, a listing, shows that creating a zone reads from the provider and writes
  // nothing to it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].op, Op::kList);
  EXPECT_EQ(calls[0].zone, "example.com");

  auto stored = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(stored.has_value()) << stored.error().Message();
  EXPECT_EQ(*stored, v);
  EXPECT_EQ(nlohmann::ordered_json(v).dump(),
            R"({"id":")" + v.id +
                R"(","provider_id":"p1","name":"example.com","record_prefix":"lab","default_ttl":300,"enabled":true})");

  auto started = log_.WithMessage("DNS zone verification started");
  auto succeeded = log_.WithMessage("DNS zone verification succeeded");
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(succeeded.size(), 1u);
  EXPECT_EQ(started[0].level, logging::Level::kDebug);
  EXPECT_EQ(CaptureLog::Attr(started[0], "operation"), "zone.create");
  EXPECT_EQ(CaptureLog::Attr(started[0], "zone_name"), "example.com");
  EXPECT_EQ(CaptureLog::Attr(succeeded[0], "provider_id"), "p1");
  EXPECT_EQ(CaptureLog::Attr(succeeded[0], "record_count"), "2");
  EXPECT_TRUE(CaptureLog::HasAttr(succeeded[0], "duration_ms"));
  std::vector<std::string> keys;
  for (const auto& a : succeeded[0].attrs) keys.push_back(a.key);
  // ElementsAre also compares the order, so adding, dropping or moving a log attribute fails here.
  EXPECT_THAT(keys, ElementsAre("operation", "provider_id", "zone_name", "record_count", "duration_ms"));
}

TEST_F(ZoneServiceTest, CreateFailsWhenTheProviderCannotListTheZone) {
  struct Case {
    const char* name;
    std::string provider_id;
    // Left empty for the cases where the factory, not p1, produces the failure. An empty error
    // tests as false, which the loop uses to tell the two groups apart.
    errs::Error list_error;  // for p1
    std::string_view kind;
  };
  const Case cases[] = {
      {"authentication refused", "p1", apperror::New(apperror::kAuthorization, "invalid API token"),
       apperror::kAuthorization},
      {"rate limited", "p1", apperror::New(apperror::kRateLimit, "slow down"), apperror::kRateLimit},
      {"disabled provider", "off", {}, apperror::kConflict},
      {"unknown provider", "nobody", {}, apperror::kNotFound},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Armed for one listing only, so each round has to set its own failure and none is left over
    // for the next.
    if (tc.list_error) p1_->FailNext(Op::kList, tc.list_error);
    // A disabled zone is listed all the same.
    auto v = manager_->Create(Bg(), {.provider_id = tc.provider_id, .name = "Example.com.", .enabled = false});
    ASSERT_FALSE(v.has_value());
    EXPECT_THAT(v.error().Message(), ::testing::StartsWith(R"(verify DNS zone "example.com": )"));
    EXPECT_EQ(apperror::KindOf(v.error()), tc.kind);
    // The message gains a prefix, but the provider's error must stay reachable as a cause, so that
    // callers can still match it with errs::Is.
    if (tc.list_error) {
      EXPECT_TRUE(errs::Is(v.error(), tc.list_error));
    }
    // Checked in each round: verification comes before the insert, so a failed check must leave no
    // row behind.
    EXPECT_EQ(Zones(), 0);
  }
  auto failed = log_.WithMessage("DNS zone verification failed");
  // One entry per case, including those where no provider could be built. Entries follow the order
  // of the cases, so failed[0] belongs to the refused token.
  ASSERT_EQ(failed.size(), std::size(cases));
  EXPECT_EQ(failed[0].level, logging::Level::kError);
  EXPECT_EQ(CaptureLog::Attr(failed[0], "operation"), "zone.create");
  EXPECT_TRUE(CaptureLog::HasAttr(failed[0], "duration_ms"));
  EXPECT_THAT(CaptureLog::Attr(failed[0], "error"), HasSubstr("invalid API token"));
}

TEST_F(ZoneServiceTest, InvalidZonesAreRefusedBeforeTheProviderIsAsked) {
  // The TTL cases sit just outside both ends of the range: -1, and 2147483648, which is one more
  // than the largest signed 32-bit value. The last case is a provider ID that is blank once
  // trimmed.
  const CreateInput cases[] = {
      {.provider_id = "p1", .name = "example.com", .default_ttl = -1},
      {.provider_id = "p1", .name = "example.com", .default_ttl = 2147483648},
      {.provider_id = "p1", .name = ""},
      {.provider_id = "p1", .name = "bad_label.com"},
      {.provider_id = "p1", .name = "exämple.com"},
      {.provider_id = "p1", .name = "example.com", .record_prefix = "-bad"},
      {.provider_id = " ", .name = "example.com"},
  };
  for (const CreateInput& input : cases) {
    SCOPED_TRACE(input.name + " prefix=" + input.record_prefix + " ttl=" + std::to_string(input.default_ttl));
    auto v = manager_->Create(Bg(), input);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(apperror::KindOf(v.error()), apperror::kValidation) << v.error().Message();
  }
  // The loop compares only the error kind; this repeats the first case to fix the exact wording.
  auto ttl = manager_->Create(Bg(), cases[0]);
  ExpectKinded(ttl.error(), apperror::kValidation, "DNS zone default TTL must be between 0 and 2147483647");
  // No listing at all proves that validation runs first, so bad input costs no provider request.
  EXPECT_EQ(p1_->CallCount(Op::kList), 0);
  EXPECT_EQ(Zones(), 0);
}

TEST_F(ZoneServiceTest, ZoneNamesAreUniquePerProvider) {
  MustCreate({.provider_id = "p1", .name = "example.com"});
  // "EXAMPLE.com" normalises to the name already stored for p1, so uniqueness applies to the
  // normalised form and not to the text as typed.
  auto again = manager_->Create(Bg(), {.provider_id = "p1", .name = "EXAMPLE.com"});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(apperror::KindOf(again.error()), apperror::kConflict);
  EXPECT_THAT(again.error().Message(), HasSubstr("create DNS zone: "));
  // The same name under another provider is allowed, because the provider is part of what must be
  // unique.
  MustCreate({.provider_id = "p2", .name = "example.com"});
  EXPECT_EQ(Zones(), 2);
}

TEST_F(ZoneServiceTest, ListIsOrderedByNameThenID) {
  // Rows go in as zb, za2, za1, the reverse of the expected order, so insertion order cannot pass
  // by luck. Two zones share a name, which leaves the ID to break the tie.
  t_.AddZone("zb", "p1", "b.example");
  t_.AddZone("za2", "p2", "a.example");
  t_.AddZone("za1", "p1", "a.example");
  auto list = manager_->List(Bg());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<std::string> ids;
  for (const auto& v : *list) ids.push_back(v.id);
  EXPECT_THAT(ids, ElementsAre("za1", "za2", "zb"));
  // Also shows what AddZone fills in when not told otherwise: no prefix, a TTL of 300 and an
  // enabled zone. Later tests count on these values.
  EXPECT_EQ((*list)[2], (View{"zb", "p1", "b.example", "", 300, true}));
}

TEST_F(ZoneServiceTest, GetAndUpdateOfAnUnknownZone) {
  ExpectKinded(manager_->Get(Bg(), "nope").error(), apperror::kNotFound, "DNS zone not found");
  ExpectKinded(manager_->Update(Bg(), "nope", {.default_ttl = 60}).error(), apperror::kNotFound,
               "DNS zone not found");
}

TEST_F(ZoneServiceTest, UpdateWithoutAnyFieldIsRefused) {
  t_.AddZone("z1", "p1", "example.com");
  // The zone exists, so the refusal can only come from the empty input. Every update field is
  // optional, and leaving one out means keeping its stored value.
  ExpectKinded(manager_->Update(Bg(), "z1", {}).error(), apperror::kValidation,
               "DNS zone update must include at least one field");
}

TEST_F(ZoneServiceTest, UpdateChecksTheChangedZone) {
  t_.AddZone("z1", "p1", "example.com");
  // Update must apply the same TTL limits as Create, again tested one step outside each end.
  for (int64_t ttl : {int64_t{-1}, int64_t{2147483648}}) {
    ExpectKinded(manager_->Update(Bg(), "z1", {.default_ttl = ttl}).error(), apperror::kValidation,
                 "DNS zone default TTL must be between 0 and 2147483647");
  }
  // The two dots in a row leave an empty label between them, which makes the prefix invalid.
  auto bad = manager_->Update(Bg(), "z1", {.record_prefix = "a..b"});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(apperror::KindOf(bad.error()), apperror::kValidation);
  EXPECT_THAT(bad.error().Message(), HasSubstr(R"(invalid record prefix "a..b")"));
  // The stored TTL is still 300, so none of the refused updates above was written.
  EXPECT_EQ(manager_->Get(Bg(), "z1")->default_ttl, 300);
}

TEST_F(ZoneServiceTest, OnlyEnablingADisabledZoneContactsTheProvider) {
  t_.AddZone("z1", "p1", "example.com", "", /*enabled=*/false);
  // TTL and prefix of a disabled zone: no provider call.
  auto ttl = manager_->Update(Bg(), "z1", {.record_prefix = "Home.", .default_ttl = 120});
  ASSERT_TRUE(ttl.has_value()) << ttl.error().Message();
  EXPECT_EQ(*ttl, (View{"z1", "p1", "example.com", "home", 120, false}));
  // Counts providers built, which is stricter than counting listings: the manager must not even
  // ask the factory for one.
  EXPECT_EQ(factory_->TotalBuilds(), 0);

  // Enabling fails at the provider: the zone stays disabled.
  p1_->FailNext(Op::kList, apperror::New(apperror::kAuthorization, "forbidden"));
  // The TTL change travels with the enabling and must fail with it. The comparison below still
  // expects 120, not 60, so an update is stored whole or not at all.
  auto refused = manager_->Update(Bg(), "z1", {.default_ttl = 60, .enabled = true});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(apperror::KindOf(refused.error()), apperror::kAuthorization);
  EXPECT_THAT(refused.error().Message(), HasSubstr(R"(verify DNS zone "example.com": )"));
  EXPECT_EQ(*manager_->Get(Bg(), "z1"), (View{"z1", "p1", "example.com", "home", 120, false}));

  auto enabled = manager_->Update(Bg(), "z1", {.enabled = true});
  ASSERT_TRUE(enabled.has_value()) << enabled.error().Message();
  EXPECT_TRUE(enabled->enabled);
  // Two listings so far: the refused enabling and this successful one.
  EXPECT_EQ(p1_->CallCount(Op::kList), 2);
  auto started = log_.WithMessage("DNS zone verification started");
  ASSERT_EQ(started.size(), 2u);
  // Entry 0 belongs to the refused attempt and entry 1 to the successful one. The operation
  // differs from the "zone.create" logged by Create.
  EXPECT_EQ(CaptureLog::Attr(started[1], "operation"), "zone.enable");

  // Enabling an enabled zone and disabling do not contact the provider.
  ASSERT_TRUE(manager_->Update(Bg(), "z1", {.enabled = true}).has_value());
  ASSERT_TRUE(manager_->Update(Bg(), "z1", {.enabled = false}).has_value());
  // The count has not moved since the successful enabling, so neither of the two updates above
  // listed the zone.
  EXPECT_EQ(p1_->CallCount(Op::kList), 2);
  EXPECT_FALSE(manager_->Get(Bg(), "z1")->enabled);
}

TEST_F(ZoneServiceTest, PrefixChangeRenamesCustomRecordNames) {
  t_.AddZone("z1", "p1", "example.com", "lab");
  // The suffix "1" ends up in the row IDs, which is why the statements below address np-1 and
  // dd-1.
  t_.AddZoneDependents("z1", "1");
  // Gives the publication a custom name under the old prefix. The update must swap only the middle
  // part: web.lab.example.com becomes web.office.example.com.
  t_.Exec("UPDATE node_publications SET mode = 'custom', record_name = 'web.lab.example.com' WHERE id = 'np-1'");
  t_.Exec("UPDATE ddns_records SET record_name = 'home.lab.example.com' WHERE id = 'dd-1'");
  auto v = manager_->Update(Bg(), "z1", {.record_prefix = "Office."});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_EQ(v->record_prefix, "office");
  EXPECT_THAT(t_.Strings("SELECT record_name FROM node_publications"), ElementsAre("web.office.example.com"));
  EXPECT_THAT(t_.Strings("SELECT record_name FROM ddns_records"), ElementsAre("home.office.example.com"));

  // An empty prefix clears it.
  v = manager_->Update(Bg(), "z1", {.record_prefix = ""});
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  // An empty string is a real value here, unlike a field left out, which would have kept "office".
  EXPECT_EQ(v->record_prefix, "");
  // The prefix goes together with its dot: home.office.example.com becomes home.example.com.
  EXPECT_THAT(t_.Strings("SELECT record_name FROM ddns_records"), ElementsAre("home.example.com"));
  // The zone is enabled throughout, yet changing its prefix rewrites stored names without building
  // a provider.
  EXPECT_EQ(factory_->TotalBuilds(), 0);
}

// Holds the provider's next listing at a hold point.
void HoldListing(fakeprovider::FakeProvider& provider, meet::HoldPoint& point) {
  // The hold point is captured by reference, so it must outlive any listing that runs through this
  // sleeper. After the release the context's own error decides whether the listing goes on.
  provider.SetSleeper([&point](const ctx::Context& c, timeutil::Duration) {
    point.Reach();
    return c.Err();
  });
  provider.SetLatency(std::chrono::nanoseconds(1));
}

// An enabling whose caller leaves before it, during the check, right after
// the check or after the answer: the zone and its records are as before or
// fully changed, and the answer says which.
TEST_F(ZoneServiceTest, EnablingWhoseCallerLeaves) {
  t_.AddZone("z1", "p1", "example.com", "lab", /*enabled=*/false);
  t_.Exec("INSERT INTO sources (id, name, type) VALUES ('src', 'src', 'wan-ip')");
  t_.Exec("INSERT INTO ddns_records VALUES ('d1', 'src', 'z1', 'home.lab.example.com', 'A', 0, 1, NULL, 't', 't')");
  enum class Leave { kBefore, kDuringTheCheck, kAfterTheCheck, kAfter };
  struct Case {
    const char* name;
    Leave leave;
    // Whether the update is expected to be stored. Only a caller who leaves after the answer gets
    // the change.
    bool changed;
  };
  const View before{"z1", "p1", "example.com", "lab", 300, false};
  // The cases share one zone, so their order matters: the three that must change nothing come
  // first, and the one that enables the zone comes last. Run earlier, it would leave the others
  // nothing to enable.
  for (const Case& tc : {Case{"before", Leave::kBefore, false}, Case{"during the check", Leave::kDuringTheCheck, false},
                         Case{"right after the check", Leave::kAfterTheCheck, false},
                         Case{"after the answer", Leave::kAfter, true}}) {
    SCOPED_TRACE(tc.name);
    auto [c, cancel] = ctx::WithCancel(Bg());
    if (tc.leave == Leave::kBefore) cancel();
    // The copy of cancel belongs to the sleeper, which can then end the caller's context from
    // inside the provider call.
    p1_->SetSleeper([&, cancel = cancel](const ctx::Context& call, timeutil::Duration) {
      // Both middle cases cancel at the same moment but differ in the return value. During the
      // check, the listing fails with the context's error. Right after it, the listing succeeds,
      // so the manager must notice the cancellation itself before it stores anything.
      if (tc.leave == Leave::kDuringTheCheck || tc.leave == Leave::kAfterTheCheck) cancel();
      return tc.leave == Leave::kDuringTheCheck ? call.Err() : errs::Error();
    });
    p1_->SetLatency(std::chrono::nanoseconds(1));
    // Changes three fields at once, so that a partly stored update would show up against either
    // expected View.
    auto result = manager_->Update(c, "z1", {.record_prefix = "office", .default_ttl = 60, .enabled = true});
    if (tc.leave == Leave::kAfter) cancel();
    p1_->SetLatency(timeutil::Duration::zero());
    if (tc.changed) {
      ASSERT_TRUE(result.has_value()) << result.error().Message();
      const View want{"z1", "p1", "example.com", "office", 60, true};
      EXPECT_EQ(*result, want);
      EXPECT_EQ(*manager_->Get(Bg(), "z1"), want);
      EXPECT_THAT(t_.Strings("SELECT record_name FROM ddns_records"), ElementsAre("home.office.example.com"));
    } else {
      ASSERT_FALSE(result.has_value());
      // Whichever step noticed the cancellation, the caller must be able to recognise it as such
      // through the wrapping.
      EXPECT_TRUE(errs::Is(result.error(), ctx::Canceled())) << result.error().Message();
      EXPECT_EQ(*manager_->Get(Bg(), "z1"), before);
      // The record name is stored apart from the zone, so it is checked separately: it must move
      // with the prefix or not at all.
      EXPECT_THAT(t_.Strings("SELECT record_name FROM ddns_records"), ElementsAre("home.lab.example.com"));
    }
  }
}

// An enabling checked while another change enabled the zone is stored
// without a second check, on top of the other change.
TEST_F(ZoneServiceTest, EnablingMeetsAnotherEnabling) {
  t_.AddZone("z1", "p1", "example.com", "", /*enabled=*/false);
  meet::HoldPoint check;
  HoldListing(*p1_, check);
  auto held = std::async(std::launch::async, [&] { return manager_->Update(Bg(), "z1", {.enabled = true}); });
  {
    // Releases the held listing when the block ends, even if the ASSERT below returns early.
    // Without that, the destructor of the future from std::async would wait forever for the held
    // thread.
    meet::ReleaseAtExit release(check);
    // Makes the order certain: the first update has read a disabled zone and is inside its check
    // before the second one starts.
    check.AwaitReached();
    // Lists through the same provider and must finish while the first listing is still held.
    auto quick = manager_->Update(Bg(), "z1", {.default_ttl = 60, .enabled = true});
    ASSERT_TRUE(quick.has_value()) << quick.error().Message();
  }
  auto result = held.get();
  p1_->SetLatency(timeutil::Duration::zero());
  ASSERT_TRUE(result.has_value()) << result.error().Message();
  // The TTL of 60 comes from the quick update. The held one carried only the enabled flag and must
  // not write back the 300 it had read earlier.
  EXPECT_EQ(*result, (View{"z1", "p1", "example.com", "", 60, true}));
  // One listing for each update. A third would mean that the held update checked again after
  // finding the zone already enabled.
  EXPECT_EQ(p1_->CallCount(Op::kList), 2);
}

// Many threads change one zone at once, each its own field, many times.
// Only one thread changes each field, so before each of its changes, and at
// the end, the field holds the value of that thread's last acknowledged
// change; the records follow the stored prefix.
TEST(ZoneUpdateConcurrency, FieldsChangedFromManyThreads) {
  TestDB t;
  t.AddProvider("p1", "one");
  t.AddZone("z1", "p1", "example.com", "p0", /*enabled=*/false);
  t.Exec("INSERT INTO sources (id, name, type) VALUES ('src', 'src', 'wan-ip')");
  t.Exec("INSERT INTO ddns_records VALUES ('d1', 'src', 'z1', 'home.p0.example.com', 'A', 0, 1, NULL, 't', 't')");
  auto factory = std::make_shared<fakeprovider::FakeFactory>();
  factory->Add("p1", std::make_shared<fakeprovider::FakeProvider>());
  auto manager = NewManager(factory, std::make_shared<const repository::ZoneStore>(*repository::NewZoneStore(t.db())));
  ASSERT_TRUE(manager.has_value());
  // What each thread last had acknowledged. Each variable is used by one thread's step alone while
  // the threads run, so no lock is needed; the values start equal to the stored row.
  std::string last_prefix = "p0";
  int64_t last_ttl = 300;
  bool last_enabled = false;
  // A failed read gives an empty View, whose prefix never equals last_prefix, so the prefix step
  // reports it as a lost change.
  const auto stored = [&] { return (*manager)->Get(Bg(), "z1").value_or(View{}); };
  // Returns an empty string for success and the error's message otherwise, the form in which the
  // steps below report their outcome.
  const auto change = [&](const UpdateInput& in) {
    auto v = (*manager)->Update(Bg(), "z1", in);
    return v ? std::string() : v.error().Message();
  };
  // Each step first checks that its previous change survived the other threads, then makes a new
  // one. With i = 0 the steps write "p1", 301 and true, all different from the starting "p0", 300
  // and false. An update that wrote back a whole stale row would undo another thread's field and
  // be caught here.
  const auto failures = meet::RunTogether(
      60, {{"prefix",
            [&](int i) {
              if (std::string now = stored().record_prefix; now != last_prefix) return "lost " + last_prefix;
              std::string prefix = fmt::format("p{}", i + 1);
              std::string wrong = change({.record_prefix = prefix});
              // Advances only after success, so a refused change is not expected to be in the row.
              if (wrong.empty()) last_prefix = prefix;
              return wrong;
            }},
           {"TTL",
            [&](int i) {
              if (stored().default_ttl != last_ttl) return fmt::format("lost {}", last_ttl);
              std::string wrong = change({.default_ttl = 301 + i});
              if (wrong.empty()) last_ttl = 301 + i;
              return wrong;
            }},
           {"enabled", [&](int i) {
              // The explicit std::string is needed because all returns of a lambda must deduce to
              // the same type.
              if (stored().enabled != last_enabled) return std::string("lost the flag");
              std::string wrong = change({.enabled = i % 2 == 0});
              if (wrong.empty()) last_enabled = i % 2 == 0;
              return wrong;
            }}});
  ASSERT_THAT(failures, IsEmpty());
  EXPECT_EQ(*(*manager)->Get(Bg(), "z1"), (View{"z1", "p1", "example.com", last_prefix, last_ttl, last_enabled}));
  // The record name is rewritten with each prefix change, so after many rounds it must carry the
  // final prefix, with no change skipped or applied twice.
  EXPECT_THAT(t.Strings("SELECT record_name FROM ddns_records"), ElementsAre("home." + last_prefix + ".example.com"));
}

TEST_F(ZoneServiceTest, DeleteRemovesTheZoneWithItsDependants) {
  t_.AddZone("z1", "p1", "example.com");
  // A second zone of the same provider, with its own dependants, reveals a delete that reaches too
  // far.
  t_.AddZone("z2", "p1", "example.org");
  t_.AddZoneDependents("z1", "1");
  t_.AddZoneDependents("z2", "2");
  // A blank ID is a validation error, while a well-formed but unknown one is reported as not
  // found.
  for (std::string_view blank : {"", "  "}) {
    ExpectKinded(manager_->Delete(Bg(), blank).error(), apperror::kValidation, "DNS zone ID must not be empty");
  }
  ExpectKinded(manager_->Delete(Bg(), "nope").error(), apperror::kNotFound, "DNS zone not found");

  ASSERT_TRUE(manager_->Delete(Bg(), "z1").has_value());
  EXPECT_THAT(t_.Strings("SELECT id FROM dns_zones"), ElementsAre("z2"));
  for (std::string_view table : {"node_publications", "ddns_records", "managed_dns_records", "reconcile_actions"}) {
    EXPECT_EQ(t_.Count(fmt::format("SELECT COUNT(*) FROM {} WHERE zone_id = 'z1'", table)), 0) << table;
    // Each table holds exactly one row for z2, which also shows that the helper fills all four
    // tables and that the zeros for z1 mean something.
    EXPECT_EQ(t_.Count(fmt::format("SELECT COUNT(*) FROM {} WHERE zone_id = 'z2'", table)), 1) << table;
  }
  // Deleting a zone only touches the database; no provider is built to remove anything there.
  EXPECT_EQ(factory_->TotalBuilds(), 0);
  EXPECT_THAT(manager_->List(Bg()).value(), ::testing::SizeIs(1));
}

TEST_F(ZoneServiceTest, ManagerWithoutLoggerWritesNothing) {
  // Replaces the capturing logger with a default one. The create below would otherwise log its
  // verification, so an empty capture shows that the old logger is no longer used.
  manager_->SetLogger(logging::Logger());
  MustCreate({.provider_id = "p1", .name = "example.com"});
  EXPECT_THAT(log_.Records(), IsEmpty());
}

}  // namespace
}  // namespace dnszone::service
