/*
 * Runs the node publication service against a test database, with a fake clock and fake random IDs
 * so that times can be compared exactly. The fixture seeds one provider, three zones and four
 * nodes and wires a manager to the real stores; each test then goes through the manager and checks
 * the answers, the error kinds and the stored rows. SQL is used where the manager offers no call,
 * such as deactivating a node or adding managed records, and where a test needs fixed IDs or rows
 * that Create would refuse. Two tests exercise concurrent updates and one races calls against
 * expiring contexts.
 */
#include "internal/nodepublication/service/service.h"

#include <atomic>
#include <functional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/repository/test_helpers.h"

namespace nodepublication::service {
namespace {

using repository::testing_helpers::Bg;
using repository::testing_helpers::ExpectKinded;
using repository::testing_helpers::TestDB;
using repository::testing_helpers::WriteRendezvous;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The parse result is dereferenced unchecked, so only well-formed RFC 3339 text may be passed.
timeutil::Time At(std::string_view text) { return *timeutil::ParseRFC3339(text); }

// Every test gets a fresh fixture, so no publication carries over from one test to the next. The
// seeded host names and zones are chosen for their clashes and edge cases; changing one alters
// what several tests prove.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.AddProvider("p1", "one");
    t_.AddZone("z1", "p1", "example.com");
    // The fourth argument is the record prefix: names in z2 are built on lab.example.org, not on
    // example.org itself.
    t_.AddZone("z2", "p1", "example.org", "lab");
    // A disabled zone, used to show that its publications yield no desired records.
    t_.AddZone("z3", "p1", "example.net", "", /*enabled=*/false);
    t_.Exec("INSERT INTO sources (id, name, type) VALUES ('src', 'tailnet', 'tailscale')");
    // "My-Host" and " my host " both become the label my-host, so n1 and n2 compete for one
    // automatic name in the same zone.
    AddNode("n1", "My-Host", "100.64.0.1", "fd7a::1");
    AddNode("n2", " my host ", "100.64.0.2", "");
    AddNode("n3", "gone", "100.64.0.3", "", /*active=*/false);
    // Has no IPv4 address, so it can only ever yield AAAA records.
    AddNode("n4", "six", "", "fd7a::4");

    auto nodes = repository::NewNodeStore(t_.db());
    auto publications = repository::NewNodePublicationStore(t_.db());
    auto zones = repository::NewZoneStore(t_.db());
    ASSERT_TRUE(nodes && publications && zones);
    // Set before the store is copied below, because the manager receives a const copy.
    publications->SetClock(clock_);
    auto manager = NewManager(std::make_shared<const repository::NodeStore>(*nodes),
                              std::make_shared<const repository::NodePublicationStore>(*publications),
                              std::make_shared<const repository::ZoneStore>(*zones));
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    manager_ = *manager;
    // Manager and store share one clock, so times set by either equal clock_->Now() until a test
    // advances it.
    manager_->SetClock(clock_);
    manager_->SetRandom(std::make_shared<ident::FakeRandom>(7));
  }

  void AddNode(std::string_view id, std::string_view hostname, std::string_view ipv4, std::string_view ipv6,
               bool active = true) {
    // Turns an empty address into SQL NULL, so a node without an address has none rather than an
    // empty string.
    auto opt = [](std::string_view s) { return s.empty() ? database::Arg(nullptr) : database::Arg(s); };
    // The ID is bound twice because it serves as the external ID too.
    t_.Exec("INSERT INTO nodes (id, source_id, external_id, hostname, display_name, ipv4, ipv6, online, active, "
            "tags_json, first_seen_at, updated_at) VALUES (?, 'src', ?, ?, '', ?, ?, 1, ?, '[]', 't', 't')",
            {id, id, hostname, opt(ipv4), opt(ipv6), active});
  }

  // Defaults to a live automatic type A publication. The TTL is fixed at 0, the zone's default; a
  // test that wants another sets the field on the result.
  static CreateInput Input(std::string node, std::string zone, std::string mode = "automatic",
                           std::string name = "", std::string type = "A", bool enabled = true) {
    return CreateInput{std::move(node), std::move(zone), std::move(mode), std::move(name), std::move(type), 0,
                       enabled};
  }

  // A manager whose publication store stamps its writes with the given
  // clock.
  std::shared_ptr<Manager> ManagerWithStoreClock(std::shared_ptr<const timeutil::Clock> clock) {
    // Works on the same database as manager_, so a publication created through one can be changed
    // through the other. Only the store takes the given clock; the manager keeps the system clock
    // and the secure random source it starts with.
    auto nodes = repository::NewNodeStore(t_.db());
    auto publications = repository::NewNodePublicationStore(t_.db());
    auto zones = repository::NewZoneStore(t_.db());
    EXPECT_TRUE(nodes && publications && zones);
    publications->SetClock(std::move(clock));
    auto manager = NewManager(std::make_shared<const repository::NodeStore>(*nodes),
                              std::make_shared<const repository::NodePublicationStore>(*publications),
                              std::make_shared<const repository::ZoneStore>(*zones));
    // ASSERT_TRUE cannot be used in a function that returns a value, so a failure is recorded and
    // null returned; the caller has to test for it.
    EXPECT_TRUE(manager.has_value());
    return manager.value_or(nullptr);
  }

  // For publications a test needs as its starting point. A refusal marks the test failed but does
  // not stop it: the caller goes on with an empty View whose ID is empty. The error text is
  // evaluated only on failure, when there is an error to read.
  View MustCreate(const CreateInput& input) {
    auto v = manager_->Create(Bg(), input);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.value_or(View{});
  }

  // The half second is deliberate: the JSON test expects the fraction to survive storing and
  // printing.
  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(At("2025-03-04T05:06:07.5Z"));
  TestDB t_;
  // Declared after the database, so it is destroyed first and never outlives it.
  std::shared_ptr<Manager> manager_;
};

TEST_F(ServiceTest, NewManagerRefusesMissingStores) {
  auto m = NewManager(nullptr, nullptr, nullptr);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "node publication manager dependencies must not be nil");
}

TEST_F(ServiceTest, CreateStoresTheCheckedPublication) {
  // Padding and case are part of the test: " n1 " becomes n1, " Automatic " becomes automatic, and
  // the empty type becomes A.
  View v = MustCreate(Input(" n1 ", " z1 ", " Automatic ", "", ""));
  EXPECT_TRUE(ident::IsID(v.id)) << v.id;
  // The ID is generated, so it is copied from the answer; the fields not named here must have
  // their defaults, meaning no managed state and no retirement.
  EXPECT_EQ(v, (View{.id = v.id,
                     .node_id = "n1",
                     .zone_id = "z1",
                     .mode = "automatic",
                     .record_name = "",
                     .record_type = "A",
                     .ttl = 0,
                     .enabled = true,
                     .created_at = clock_->Now(),
                     .updated_at = clock_->Now()}));
  // Get trims the ID as well. Equality shows that Create answered what a later read finds, times
  // included.
  auto got = manager_->Get(Bg(), "  " + v.id + " ");
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*got, v);
}

// Under contexts that end at any moment of the call, a create or an update
// reports success exactly when its change is stored: once the publication
// is written, reading its view no longer ends with the caller.
TEST_F(ServiceTest, ChangesReportSuccessExactlyWhenStored) {
  constexpr int kRounds = 3000;
  // Mostly up to 400 us, at any moment of the call; every fifth without
  // a limit that matters, so that both outcomes occur however busy the
  // machine is.
  auto Within = [](int i, int spread) -> ctx::Duration {
    // Rounds 4, 9, 14 and so on get an hour for both the create and the update, so some of each
    // can finish on a slow machine.
    if (i % 5 == 4) return std::chrono::hours(1);
    // Varies the moment of expiry from round to round: round 123 gives the create 123 us and the
    // update 861 % 400 = 61 us.
    return std::chrono::microseconds(spread % 400);
  };
  int created = 0;
  int updated = 0;
  for (int i = 0; i < kRounds; ++i) {
    // Nothing else writes in this test, so the difference between the two counts belongs to this
    // one create.
    const int64_t before = t_.Count("SELECT COUNT(*) FROM node_publications");
    auto [c, cancel] = ctx::WithTimeout(Bg(), Within(i, i));
    // Rows of earlier rounds stay, so each round needs its own name or it would be refused for a
    // collision instead of a timeout.
    auto made = manager_->Create(c, Input("n1", "z1", "custom", "w" + std::to_string(i)));
    const int64_t after = t_.Count("SELECT COUNT(*) FROM node_publications");
    // Catches both mistakes: a stored row reported as failed, and a reported success without a
    // row.
    ASSERT_EQ(after - before, made ? 1 : 0)
        << "round " << i << ": " << (made ? "ok" : made.error().Message());
    if (!made) continue;
    ++created;
    UpdateInput in;
    // Differs from the created TTL of 0 and from every other round, so the query below matches
    // only if this very update was written.
    in.ttl = 100 + i;
    // The update gets a context of its own; time spent in the create does not count against it.
    auto [u, cancel_u] = ctx::WithTimeout(Bg(), Within(i, i * 7));
    auto changed = manager_->Update(u, made->id, in);
    const int64_t now_set =
        t_.Count("SELECT COUNT(*) FROM node_publications WHERE id = ? AND ttl = ?", {made->id, 100 + i});
    ASSERT_EQ(now_set, changed ? 1 : 0)
        << "round " << i << ": " << (changed ? "ok" : changed.error().Message());
    if (changed) ++updated;
  }
  // Guards against a run that proves nothing. Rounds 0, 400, 800 and so on have a limit of zero
  // microseconds, which provides failed creates, and the hour-long rounds provide the successes.
  EXPECT_GT(created, 0);
  EXPECT_LT(created, kRounds);
  EXPECT_GT(updated, 0);
}

TEST_F(ServiceTest, CreateRecordTypeSpellings) {
  struct Case {
    std::string zone, in, want;
  };
  // One zone per case so the automatic names of n1 never collide.
  t_.AddZone("za", "p1", "a.test");
  t_.AddZone("zb", "p1", "b.test");
  t_.AddZone("zc", "p1", "c.test");
  t_.AddZone("zd", "p1", "d.test");
  // The stored spelling is upper case for the address types but lower case for "auto", whatever
  // the caller wrote.
  for (const Case& tc : {Case{"za", "", "A"}, Case{"zb", "Auto", "auto"}, Case{"zc", "AUTO", "auto"},
                         Case{"zd", " aaaa ", "AAAA"}}) {
    View v = MustCreate(Input("n1", tc.zone, "automatic", "", tc.in));
    EXPECT_EQ(v.record_type, tc.want) << tc.in;
  }
}

// Bad fields are validation errors while an absent node or zone is a not-found error; callers can
// tell the two apart by kind.
TEST_F(ServiceTest, CreateRefusals) {
  struct Case {
    const char* name;
    CreateInput input;
    std::string_view kind;
    std::string text;
  };
  const std::string outside = "custom record name is outside its DNS zone record prefix";
  CreateInput ttl = Input("n1", "z1");
  // One more than the largest TTL allowed, 2147483647.
  ttl.ttl = 2147483648;
  // The last two cases use names with dots, which are not completed but compared with the record
  // base: web.example.org lies in z2 yet not under lab.example.org, and is not in z1's example.com
  // at all.
  const Case cases[] = {
      {"no node", Input("", "z1"), apperror::kValidation, "node publication ID, node ID, and zone ID are required"},
      {"ttl", ttl, apperror::kValidation, "node publication TTL must be between 0 and 2147483647"},
      {"type", Input("n1", "z1", "automatic", "", "MX"), apperror::kValidation,
       "unsupported node publication record type"},
      {"mode", Input("n1", "z1", "sometimes"), apperror::kValidation, "unsupported node publication mode"},
      {"automatic with name", Input("n1", "z1", "automatic", "www.example.com"), apperror::kValidation,
       "automatic node publication must not specify a record name"},
      {"non-ascii name", Input("n1", "z1", "custom", "wéb"), apperror::kValidation,
       "DNS name contains an unsupported non-ASCII character"},
      {"missing node", Input("nx", "z1"), apperror::kNotFound, "node not found"},
      {"missing zone", Input("n1", "zx"), apperror::kNotFound, "DNS zone not found"},
      {"outside prefix", Input("n1", "z2", "custom", "web.example.org"), apperror::kValidation, outside},
      {"other zone", Input("n1", "z1", "custom", "web.example.org"), apperror::kValidation, outside},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = manager_->Create(Bg(), tc.input);
    ASSERT_FALSE(v.has_value());
    ExpectKinded(v.error(), tc.kind, tc.text);
  }
  // Checked once after the loop: none of the refusals may leave a row behind.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM node_publications"), 0);

  // Kept out of the table because only the start of its message is fixed here, while the table
  // compares whole texts.
  auto empty_custom = manager_->Create(Bg(), Input("n1", "z1", "custom", ""));
  ASSERT_FALSE(empty_custom.has_value());
  EXPECT_EQ(apperror::KindOf(empty_custom.error()), apperror::kValidation);
  EXPECT_THAT(empty_custom.error().Message(), ::testing::HasSubstr("invalid custom DNS record name: "));
}

TEST_F(ServiceTest, CustomNamesFollowTheRecordBase) {
  struct Case {
    std::string zone, in, want;
  };
  const Case cases[] = {
      {"z2", "web", "web.lab.example.org"},
      {"z2", "Www.", "www.lab.example.org"},
      {"z2", "lab.example.org", "lab.example.org"},
      {"z2", "a.b.lab.example.org", "a.b.lab.example.org"},
      {"z1", "example.com", "example.com"},
      {"z1", "api", "api.example.com"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in);
    View v = MustCreate(Input("n1", tc.zone, "custom", tc.in));
    EXPECT_EQ(v.record_name, tc.want);
    // Reads the column directly to show that the completed name is stored, not just shown in the
    // view.
    EXPECT_EQ(t_.Strings("SELECT record_name FROM node_publications WHERE id = ?", {v.id}),
              std::vector<std::string>{tc.want});
  }

  // A disabled publication skips the collision check but not the record base.
  View off = MustCreate(Input("n1", "z2", "custom", "web", "A", /*enabled=*/false));
  // The name is already held by the live publication of the first case; enabled, this one would be
  // refused.
  EXPECT_EQ(off.record_name, "web.lab.example.org");
  EXPECT_FALSE(off.enabled);
  auto outside = manager_->Create(Bg(), Input("n1", "z2", "custom", "web.example.org", "A", false));
  ASSERT_FALSE(outside.has_value());
  ExpectKinded(outside.error(), apperror::kValidation, "custom record name is outside its DNS zone record prefix");
}

TEST_F(ServiceTest, SameNameCollision) {
  MustCreate(Input("n1", "z1"));  // my-host.example.com, type A

  // n2's host name " my host " gives the same automatic label.
  auto clash = manager_->Create(Bg(), Input("n2", "z1"));
  ASSERT_FALSE(clash.has_value());
  // The suggested name is built from the node's host name, trimmed and lowered but not turned into
  // a label: n2 gives "my host-2" with its space, n1 gives "my-host-2" further down.
  ExpectKinded(clash.error(), apperror::kConflict,
               "主机记录 my-host.example.com 已被另一台设备占用，请点击右侧设置自定义记录前缀（例如 my host-2）");

  // "auto" overlaps with "A"; the same node twice collides too.
  auto auto_clash = manager_->Create(Bg(), Input("n2", "z1", "automatic", "", "auto"));
  ASSERT_FALSE(auto_clash.has_value());
  EXPECT_EQ(apperror::KindOf(auto_clash.error()), apperror::kConflict);
  // A custom name is compared in completed form, so my-host meets the automatic
  // my-host.example.com of the same node.
  auto same_node = manager_->Create(Bg(), Input("n1", "z1", "custom", "my-host"));
  ASSERT_FALSE(same_node.has_value());
  ExpectKinded(same_node.error(), apperror::kConflict,
               "主机记录 my-host.example.com 已被另一台设备占用，请点击右侧设置自定义记录前缀（例如 my-host-2）");

  // "A" and "AAAA" never overlap; another zone never collides; a disabled
  // candidate is not checked.
  MustCreate(Input("n2", "z1", "automatic", "", "AAAA"));
  // Here the automatic name is my-host.lab.example.org, built on the base of z2.
  MustCreate(Input("n2", "z2"));
  MustCreate(Input("n2", "z1", "automatic", "", "A", /*enabled=*/false));
  // Mode "disabled" may carry a record name, unlike "automatic", and escapes the check even with
  // the enabled flag set.
  MustCreate(Input("n2", "z1", "disabled", "my-host.example.com"));
  // The first publication and the four just made; the three refused ones left nothing.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM node_publications"), 5);
}

TEST_F(ServiceTest, CollisionIgnoresPublicationsThatPublishNothing) {
  struct Case {
    const char* name;
    std::function<void()> setup;
  };
  // Each setup leaves n1 with a publication that would claim my-host.example.com but currently
  // publishes nothing, for one reason at a time.
  const Case cases[] = {
      {"disabled", [this] { MustCreate(Input("n1", "z1", "automatic", "", "A", false)); }},
      {"mode disabled", [this] { MustCreate(Input("n1", "z1", "disabled", "my-host.example.com")); }},
      {"retired",
       [this] {
         View v = MustCreate(Input("n1", "z1"));
         // A failed assertion here leaves only the lambda; the loop still goes on to the create.
         ASSERT_TRUE(manager_->Retire(Bg(), v.id).has_value());
       }},
      {"inactive node",
       [this] {
         MustCreate(Input("n1", "z1"));
         // Deactivated only after the create, through SQL because the manager does not change
         // nodes.
         t_.Exec("UPDATE nodes SET active = 0 WHERE id = 'n1'");
       }},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Both resets are needed: a leftover publication would decide the next case, and the last
    // setup leaves n1 inactive.
    t_.Exec("DELETE FROM node_publications");
    t_.Exec("UPDATE nodes SET active = 1 WHERE id = 'n1'");
    tc.setup();
    auto v = manager_->Create(Bg(), Input("n2", "z1"));
    EXPECT_TRUE(v.has_value()) << v.error().Message();
  }
}

TEST_F(ServiceTest, UpdateChangesPresentFields) {
  View created = MustCreate(Input("n1", "z2"));
  // Separates the two times, so the test can see that created_at stays and updated_at moves.
  clock_->Advance(std::chrono::minutes(1));
  // Type and enabled are left out and must keep their stored values, A and true.
  auto updated = manager_->Update(Bg(), " " + created.id,
                                  UpdateInput{.mode = "custom", .record_name = "www", .ttl = 120});
  ASSERT_TRUE(updated.has_value()) << updated.error().Message();
  EXPECT_EQ(updated->mode, "custom");
  EXPECT_EQ(updated->record_name, "www.lab.example.org");
  EXPECT_EQ(updated->record_type, "A");
  EXPECT_EQ(updated->ttl, 120);
  EXPECT_TRUE(updated->enabled);
  EXPECT_EQ(updated->created_at, created.created_at);
  EXPECT_EQ(updated->updated_at, clock_->Now());
  auto got = manager_->Get(Bg(), created.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, *updated);

  auto back = manager_->Update(Bg(), created.id, UpdateInput{.mode = "automatic", .record_name = ""});
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  EXPECT_EQ(back->record_name, "");
}

// Two changes of one publication that both read it before either writes:
// each stores its own fields on top of what the other stored, and of two
// changes of one field the later write stays.
TEST_F(ServiceTest, ChangesThatMeetKeepEachOthersFields) {
  // Serves as the store's clock as well as the runner of each pair, so it is involved at the point
  // where the store stamps a write, after the publication has been read.
  auto rendezvous = std::make_shared<WriteRendezvous>(t_.db(), clock_->Now());
  auto manager = ManagerWithStoreClock(rendezvous);
  ASSERT_NE(manager, nullptr);
  struct Case {
    const char* name;
    UpdateInput first;
    UpdateInput second;
  };
  const Case cases[] = {
      {"ttl and enabled", UpdateInput{.ttl = 120}, UpdateInput{.enabled = false}},
      {"custom name and ttl", UpdateInput{.mode = "custom", .record_name = "www"}, UpdateInput{.ttl = 600}},
      {"type and enabled", UpdateInput{.record_type = "AAAA"}, UpdateInput{.enabled = false}},
      {"one field twice", UpdateInput{.ttl = 120}, UpdateInput{.ttl = 600}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Created through manager_, whose store has the plain clock, so that only the two updates take
    // part in the rendezvous.
    View v = MustCreate(Input("n1", "z1"));
    auto [results, later] = rendezvous->RunPair(
        std::function<errs::Result<View>()>([&] { return manager->Update(Bg(), v.id, tc.first); }),
        std::function<errs::Result<View>()>([&] { return manager->Update(Bg(), v.id, tc.second); }));
    ASSERT_TRUE(results[0].has_value()) << results[0].error().Message();
    ASSERT_TRUE(results[1].has_value()) << results[1].error().Message();
    // The index of the change that wrote last. Without a valid one the expected result below could
    // not be worked out.
    ASSERT_GE(later, 0);
    View want = v;
    // Replays the changes on the created view in the order they were written. With TTLs 120 and
    // 600 and later equal to 0, the order is 1 then 0 and 120 remains.
    for (int i : {1 - later, later}) {
      const UpdateInput& in = i == 0 ? tc.first : tc.second;
      if (in.mode) want.mode = *in.mode;
      // The names in the cases are bare labels and z1 has no prefix, so completion appends only
      // the zone name.
      if (in.record_name) want.record_name = *in.record_name + ".example.com";
      if (in.record_type) want.record_type = *in.record_type;
      if (in.ttl) want.ttl = *in.ttl;
      if (in.enabled) want.enabled = *in.enabled;
    }
    auto stored = manager_->Get(Bg(), v.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->mode, want.mode);
    EXPECT_EQ(stored->record_name, want.record_name);
    EXPECT_EQ(stored->record_type, want.record_type);
    EXPECT_EQ(stored->ttl, want.ttl);
    EXPECT_EQ(stored->enabled, want.enabled);
    // The later writer's own answer must already contain the other's change, not the values it
    // read before writing.
    EXPECT_EQ(results[later]->ttl, want.ttl);
    EXPECT_EQ(results[later]->enabled, want.enabled);
    // Frees the automatic name; otherwise the next case's create for the same node would collide.
    ASSERT_TRUE(manager_->Delete(Bg(), v.id).has_value());
  }
}

// Writers of different fields of one publication, many at once: the last
// value each one was answered for is the one stored.
TEST_F(ServiceTest, ParallelWritersOfDifferentFieldsLoseNothing) {
  View v = MustCreate(Input("n1", "z1"));
  // Has to stay even: the expectations at the end rely on the last round choosing enabled and type
  // A.
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  auto writer = [&](std::function<UpdateInput(int)> change) {
    // The change function is moved into the thread because the parameter ends with this call;
    // everything else is captured by reference and outlives the threads.
    return std::jthread([&, change = std::move(change)] {
      for (int i = 1; i <= kRounds; ++i) {
        if (!manager_->Update(Bg(), v.id, change(i))) ++failures;
      }
    });
  };
  {
    // The inner scope joins the writers: each jthread waits in its destructor, so all updates are
    // finished before the results are read.
    std::vector<std::jthread> writers;
    writers.push_back(writer([](int i) { return UpdateInput{.ttl = 100 + i}; }));
    writers.push_back(writer([](int i) { return UpdateInput{.enabled = i % 2 == 0}; }));
    writers.push_back(writer([](int i) { return UpdateInput{.record_type = i % 2 == 0 ? "A" : "AAAA"}; }));
  }
  EXPECT_EQ(failures.load(), 0);
  auto stored = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(stored.has_value());
  // Each writer's round 40 decides its field: TTL 140, enabled since 40 is even, and type A. An
  // older value would mean that another writer had put back what it read earlier.
  EXPECT_EQ(stored->ttl, 100 + kRounds);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->record_type, "A");
}

TEST_F(ServiceTest, UpdateRefusals) {
  View v = MustCreate(Input("n1", "z1"));
  View retired = MustCreate(Input("n2", "z2"));
  ASSERT_TRUE(manager_->Retire(Bg(), retired.id).has_value());
  // Type "auto" overlaps with the A of v. The node has no IPv4 address, so the collision check
  // goes by record type and not by the addresses a node really has.
  MustCreate(Input("n4", "z1", "custom", "taken", "auto"));

  struct Case {
    const char* name;
    std::string id;
    UpdateInput input;
    std::string_view kind;
    std::string text;
  };
  // The first case pairs an empty input with an unknown ID: the validation error shows that
  // emptiness is checked before the database is read. The retired case shows that setting enabled
  // does not revive a publication; that takes Restore.
  const Case cases[] = {
      {"empty input before read", "nope", UpdateInput{}, apperror::kValidation,
       "node publication update must include at least one field"},
      {"missing", "nope", UpdateInput{.ttl = 1}, apperror::kNotFound, "node publication not found"},
      {"retired", retired.id, UpdateInput{.enabled = true}, apperror::kConflict,
       "cannot update a retired node publication"},
      {"automatic keeps no name", v.id, UpdateInput{.record_name = "x"}, apperror::kValidation,
       "automatic node publication must not specify a record name"},
      {"custom needs the record base", v.id, UpdateInput{.mode = "custom", .record_name = "x.example.org"},
       apperror::kValidation, "custom record name is outside its DNS zone record prefix"},
      {"collision", v.id, UpdateInput{.mode = "custom", .record_name = "taken"}, apperror::kConflict,
       "主机记录 taken.example.com 已被另一台设备占用，请点击右侧设置自定义记录前缀（例如 my-host-2）"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = manager_->Update(Bg(), tc.id, tc.input);
    ASSERT_FALSE(got.has_value());
    ExpectKinded(got.error(), tc.kind, tc.text);
  }
  // The stored name of an automatic publication is empty, so changing the mode alone leaves a
  // custom publication without a usable name.
  auto to_custom = manager_->Update(Bg(), v.id, UpdateInput{.mode = "custom"});
  ASSERT_FALSE(to_custom.has_value());
  EXPECT_THAT(to_custom.error().Message(), ::testing::HasSubstr("invalid custom DNS record name: "));

  auto unchanged = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(unchanged.has_value());
  // Compares the whole view, so no refused change may have been applied even in part.
  EXPECT_EQ(*unchanged, v);
}

TEST_F(ServiceTest, DeleteRemovesOnlyThePublication) {
  View v = MustCreate(Input("n1", "z1"));
  // Inserted by hand; owner kind and owner ID are what tie a managed record to its publication.
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, value) "
          "VALUES ('m1', 'node_publication', ?, 'z1', 'r1', 'my-host.example.com', 'A', '100.64.0.1')",
          {v.id});
  ASSERT_TRUE(manager_->Delete(Bg(), " " + v.id + " ").has_value());
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM node_publications"), 0);
  // The record outlives its publication, so whoever deletes a publication still has to deal with
  // the record at the provider.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM managed_dns_records"), 1);

  // Deleting twice is an error, not a silent success.
  auto again = manager_->Delete(Bg(), v.id);
  ASSERT_FALSE(again.has_value());
  ExpectKinded(again.error(), apperror::kNotFound, "node publication not found");
  auto get = manager_->Get(Bg(), v.id);
  ASSERT_FALSE(get.has_value());
  ExpectKinded(get.error(), apperror::kNotFound, "node publication not found");
}

TEST_F(ServiceTest, ViewShowsManagedStateAndJSON) {
  View plain = MustCreate(Input("n1", "z1"));
  nlohmann::ordered_json j = plain;
  // Compared as text on purpose: the order of the keys, the nulls for unset times and the fraction
  // of a second are all part of the answer.
  EXPECT_EQ(j.dump(),
            R"({"id":")" + plain.id +
                R"(","node_id":"n1","zone_id":"z1","mode":"automatic","record_name":"","record_type":"A",)"
                R"("ttl":0,"enabled":true,"retired_at":null,"managed":false,"safe_delete":false,"stale_at":null,)"
                R"("pending_delete_at":null,"delete_eligible_at":null,"created_at":"2025-03-04T05:06:07.5Z",)"
                R"("updated_at":"2025-03-04T05:06:07.5Z"})");

  // Two records of one publication that went stale a day apart, only the second with a pending
  // deletion, so the view has to combine them.
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, value, "
          "stale_at, pending_delete_at) VALUES "
          "('m1', 'node_publication', ?, 'z1', 'r1', 'n', 'A', 'v', '2025-01-02T00:00:00Z', NULL), "
          "('m2', 'node_publication', ?, 'z1', 'r2', 'n', 'AAAA', 'v', '2025-01-01T00:00:00Z', "
          "'2025-01-05T00:00:00Z')",
          {plain.id, plain.id});
  manager_->SetSafeDeleteGrace(std::chrono::hours(24));
  auto v = manager_->Get(Bg(), plain.id);
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(v->managed);
  EXPECT_TRUE(v->safe_delete);
  // The earliest of the two stale times is shown, here that of m2.
  EXPECT_EQ(v->stale_at, At("2025-01-01T00:00:00Z"));
  EXPECT_EQ(v->pending_delete_at, At("2025-01-05T00:00:00Z"));
  // The stale time shown plus the grace: 1 January and 24 hours give 2 January.
  EXPECT_EQ(v->delete_eligible_at, At("2025-01-02T00:00:00Z"));

  manager_->SetSafeDeleteGrace(timeutil::Duration::zero());
  auto no_grace = manager_->Get(Bg(), plain.id);
  ASSERT_TRUE(no_grace.has_value());
  // Without a grace period no eligible time is given, even though stale records exist.
  EXPECT_EQ(no_grace->delete_eligible_at, std::nullopt);

  ASSERT_TRUE(manager_->Retire(Bg(), plain.id).has_value());
  auto retired = manager_->Get(Bg(), plain.id);
  ASSERT_TRUE(retired.has_value());
  // The publication was created enabled; retirement alone makes the view show it as not enabled.
  EXPECT_FALSE(retired->enabled);
  EXPECT_EQ(retired->retired_at, clock_->Now());
}

TEST_F(ServiceTest, ListInStoreOrder) {
  // Created in the reverse of the expected order, so a list in order of insertion would fail.
  View b = MustCreate(Input("n2", "z2"));
  View a = MustCreate(Input("n1", "z1"));
  auto list = manager_->List(Bg());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, a.id);
  EXPECT_EQ((*list)[1].id, b.id);
}

TEST_F(ServiceTest, BuildDesiredRecords) {
  // Fixed IDs make the build order (publication ID) visible.
  auto add = [&](std::string id, std::string node, std::string zone, std::string mode, std::string name,
                 std::string type, int64_t ttl, bool enabled, std::string retired = "") {
    // Written with SQL because Create generates IDs and would refuse some of these rows, such as
    // p8 with a name outside its zone's base.
    t_.Exec("INSERT INTO node_publications (id, node_id, zone_id, mode, record_name, record_type, ttl, enabled, "
            "retired_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')",
            {id, node, zone, mode, name, type, ttl, enabled,
             retired.empty() ? database::Arg(nullptr) : database::Arg(retired)});
  };
  // Type "auto" yields one record for each address the node has: two for n1, but only AAAA for n4
  // below.
  add("p1", "n1", "z1", "automatic", "", "auto", 0, true);
  add("p2", "n4", "z2", "custom", "v6.lab.example.org", "auto", 60, true);
  add("p3", "n3", "z1", "automatic", "", "A", 0, true);  // inactive node
  add("p4", "n2", "z3", "automatic", "", "A", 0, true);  // disabled zone
  add("p5", "n2", "z1", "custom", "off.example.com", "A", 0, false);
  add("p6", "n2", "z1", "disabled", "", "A", 0, true);
  add("p7", "n2", "z1", "custom", "old.example.com", "A", 0, true, "2025-01-01T00:00:00Z");
  // A name outside the record base only drops this publication from the result; it does not fail
  // the build.
  add("p8", "n2", "z2", "custom", "outside.example.com", "A", 0, true);  // no usable name

  auto got = manager_->BuildDesiredRecords(Bg());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  using dnsrecord::DesiredRecord;
  // These refer to publications. The plain "p1" that follows the owner in the records below is the
  // provider seeded in SetUp, which is why it also appears in the record of p2.
  const dnsrecord::OwnerRef p1{"node_publication", "p1"};
  const dnsrecord::OwnerRef p2{"node_publication", "p2"};
  // Order matters to this matcher: by publication ID, and A before AAAA within one. The TTL of 0
  // in p1 comes out as the zone default, 300, while p2 keeps its own 60.
  EXPECT_THAT(got->records,
              ElementsAre(DesiredRecord{p1, "p1", "z1", "my-host.example.com", "A", "100.64.0.1", 300},
                          DesiredRecord{p1, "p1", "z1", "my-host.example.com", "AAAA", "fd7a::1", 300},
                          DesiredRecord{p2, "p1", "z2", "v6.lab.example.org", "AAAA", "fd7a::4", 60}));
  EXPECT_THAT(got->holds, IsEmpty());
}

TEST_F(ServiceTest, BuildDesiredRecordsFailsOnAnInvalidPublication) {
  // An automatic publication with a record name breaks a rule that Create and Update enforce, so
  // the row can only be made directly.
  t_.Exec("INSERT INTO node_publications (id, node_id, zone_id, mode, record_name, record_type, created_at, "
          "updated_at) VALUES ('bad', 'n1', 'z1', 'automatic', 'named.example.com', 'A', '2025-01-01T00:00:00Z', '2025-01-01T00:00:00Z')");
  auto got = manager_->BuildDesiredRecords(Bg());
  // One broken row fails the whole build instead of being skipped, and the message names its ID so
  // that it can be found.
  ASSERT_FALSE(got.has_value());
  EXPECT_THAT(got.error().Message(), ::testing::HasSubstr("validate node publication \"bad\""));
}

TEST_F(ServiceTest, RetireAndRestore) {
  View v = MustCreate(Input("n1", "z1", "disabled"));
  ASSERT_TRUE(manager_->Retire(Bg(), v.id).has_value());
  auto restored = manager_->Restore(Bg(), v.id);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  // Keeping the mode "disabled" would leave the restored publication live but publishing nothing.
  EXPECT_EQ(restored->mode, "automatic");
  EXPECT_TRUE(restored->enabled);
  EXPECT_EQ(restored->retired_at, std::nullopt);

  // Never retired, only switched off: Restore accepts it too and enables it.
  View off = MustCreate(Input("n4", "z1", "automatic", "", "A", false));
  auto on = manager_->Restore(Bg(), off.id);
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  EXPECT_TRUE(on->enabled);

  // Restoring into a name that is taken fails the check and changes nothing.
  View twin = MustCreate(Input("n2", "z1", "automatic", "", "A", false));
  // The twin could be created because it was disabled. Restoring would enable it with the name
  // my-host.example.com, which the publication restored first now holds.
  auto clash = manager_->Restore(Bg(), twin.id);
  ASSERT_FALSE(clash.has_value());
  EXPECT_EQ(apperror::KindOf(clash.error()), apperror::kConflict);
  auto still = manager_->Get(Bg(), twin.id);
  ASSERT_TRUE(still.has_value());
  EXPECT_FALSE(still->enabled);

  // Retire reports an unknown ID instead of treating it as already retired.
  auto missing = manager_->Retire(Bg(), "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(apperror::KindOf(missing.error()), apperror::kNotFound);
}

}  // namespace
}  // namespace nodepublication::service
