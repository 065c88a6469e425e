/*
 * Checks the DDNS record manager by calling it over repository stores on a test database and
 * comparing its answers with the rows left behind. The fixture seeds a provider, three zones and
 * several sources, then builds the manager with a fake clock, so times can be compared exactly.
 * Tests write through the manager when its rules matter, and insert rows by SQL when they need a
 * state it would refuse. Tests about meeting changes use a second manager whose store clock is a
 * rendezvous, which lets them act at the moment of a write. Adoption tests extend the fixture with
 * a provider that can only list, and need their dependencies set after the base setup.
 */
#include "internal/ddns/service/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/repository/test_helpers.h"
#include "internal/text/text.h"

namespace ddns::service {
namespace {

using repository::testing_helpers::Bg;
using repository::testing_helpers::ExpectKinded;
using repository::testing_helpers::TestDB;
using repository::testing_helpers::WriteRendezvous;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The parse result is dereferenced unchecked, so the text has to be a valid RFC 3339 time. It is
// meant for literals written in the tests.
timeutil::Time At(std::string_view text) { return *timeutil::ParseRFC3339(text); }

// The three configs differ only in which address families are on. An enabled record whose type
// belongs to a family that is off is refused, so a test picks the config by the record types it
// wants to create.
constexpr std::string_view kV4Only = R"({"ipv4":{"enabled":true},"ipv6":{"enabled":false}})";
constexpr std::string_view kV6Only = R"({"ipv4":{"enabled":false},"ipv6":{"enabled":true}})";
constexpr std::string_view kDual = R"({"ipv4":{"enabled":true},"ipv6":{"enabled":true}})";

// Lists a fixed set of records; nothing else is expected of it.
class ListingProvider final : public provider::Provider {
 public:
  explicit ListingProvider(std::vector<provider::Record> records) : records_(std::move(records)) {}
  errs::Result<provider::Record> CreateRecord(const ctx::Context&, std::string_view, const provider::Record&) override {
    // Adoption may read from the provider but not write to it. A create, delete or update reaching
    // this class gets an error in return instead of passing unnoticed.
    return errs::Fail(errs::New("unexpected create"));
  }
  errs::Status DeleteRecord(const ctx::Context&, std::string_view, const provider::Record&) override {
    return errs::Fail(errs::New("unexpected delete"));
  }
  errs::Result<std::vector<provider::Record>> ListRecords(const ctx::Context&, std::string_view zone) override {
    // Kept so that a test can tell which zone value the manager passed on: the DNS name
    // example.com, not the row ID z1.
    listed_zone = std::string(zone);
    return records_;
  }
  errs::Status TestConnection(const ctx::Context&) override { return {}; }
  errs::Status UpdateRecord(const ctx::Context&, std::string_view, const provider::Record&) override {
    return errs::Fail(errs::New("unexpected update"));
  }

  std::string listed_zone;

 private:
  std::vector<provider::Record> records_;
};

// Hands out the same adapter whatever provider ID is asked for, and notes the IDs in order. A test
// can thus check both that the right provider was asked for and that it was asked once. The
// adapter is null until a fixture sets it.
class FakeFactory final : public ProviderFactory {
 public:
  errs::Result<std::shared_ptr<provider::Provider>> Provider(const ctx::Context&,
                                                             std::string_view provider_id) override {
    asked.emplace_back(provider_id);
    return adapter;
  }
  std::shared_ptr<ListingProvider> adapter;
  std::vector<std::string> asked;
};

// Shared fixture for the manager tests. Members are destroyed in reverse order of declaration, so
// the manager and the managed record store go before the database they were built on; keep the
// database declared above them.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.AddProvider("p1", "one");
    t_.AddZone("z1", "p1", "example.com");
    // The fourth argument is the record prefix. Names in z2 therefore live under lab.example.org,
    // while z1 has no prefix and z3 is disabled, which takes its records out of the desired state.
    t_.AddZone("z2", "p1", "example.org", "lab");
    t_.AddZone("z3", "p1", "example.net", "", /*enabled=*/false);
    AddSource("s4", kV4Only);
    AddSource("s6", kV6Only);
    AddSource("s46", kDual);
    // Inserted by hand because AddSource writes the type wan-ip. This is the source that records
    // must not be attached to.
    t_.Exec("INSERT INTO sources (id, name, type, config) VALUES ('ts', 'ts', 'tailscale', "
            R"('{"tailnet":"example.com","auth_mode":"local_cli"}'))");

    auto records = repository::NewDDNSRecordStore(t_.db());
    auto snapshots = repository::NewPublicAddressSnapshotStore(t_.db());
    auto sources = repository::NewSourceStore(t_.db());
    auto zones = repository::NewZoneStore(t_.db());
    auto managed = repository::NewManagedRecordStore(t_.db());
    ASSERT_TRUE(records && snapshots && sources && zones && managed);
    // The clock goes in before the store is copied into a pointer to const below, so that the copy
    // the manager holds stamps rows with the fake time. Tests compare created_at and updated_at
    // with that clock exactly.
    records->SetClock(clock_);
    auto manager = NewManager(std::make_shared<const repository::DDNSRecordStore>(*records),
                              std::make_shared<const repository::PublicAddressSnapshotStore>(*snapshots),
                              std::make_shared<const repository::SourceStore>(*sources),
                              std::make_shared<const repository::ZoneStore>(*zones));
    ASSERT_TRUE(manager.has_value()) << manager.error().Message();
    manager_ = *manager;
    manager_->SetClock(clock_);
    manager_->SetRandom(std::make_shared<ident::FakeRandom>(3));
    // Not given to the manager here. Adoption stays without its dependencies until a test fixture
    // sets them.
    managed_ = std::make_shared<const repository::ManagedRecordStore>(*managed);
  }

  // A manager whose record store stamps its writes with the given clock.
  std::shared_ptr<Manager> ManagerWithStoreClock(std::shared_ptr<const timeutil::Clock> clock) {
    auto records = repository::NewDDNSRecordStore(t_.db());
    auto snapshots = repository::NewPublicAddressSnapshotStore(t_.db());
    auto sources = repository::NewSourceStore(t_.db());
    auto zones = repository::NewZoneStore(t_.db());
    EXPECT_TRUE(records && snapshots && sources && zones);
    records->SetClock(std::move(clock));
    auto manager = NewManager(std::make_shared<const repository::DDNSRecordStore>(*records),
                              std::make_shared<const repository::PublicAddressSnapshotStore>(*snapshots),
                              std::make_shared<const repository::SourceStore>(*sources),
                              std::make_shared<const repository::ZoneStore>(*zones));
    // The ASSERT macros return without a value and cannot be used in a function that returns one.
    // A failure is therefore only recorded here and null is returned, which is why callers check
    // the pointer with ASSERT_NE before using it.
    EXPECT_TRUE(manager.has_value());
    return manager.value_or(nullptr);
  }

  // The ID doubles as the source's name, so views show the same text in source_id and source_name.
  // The config is stored as given, unchecked, which lets tests plant configs that do not decode or
  // enable nothing.
  void AddSource(std::string_view id, std::string_view config, bool enabled = true) {
    t_.Exec("INSERT INTO sources (id, name, type, config, enabled) VALUES (?, ?, 'wan-ip', ?, ?)",
            {id, id, config, enabled});
  }
  void AddSnapshot(std::string_view source, std::string_view ipv4, std::string_view ipv6) {
    // An empty address becomes NULL, meaning the snapshot lacks that family. An empty string in
    // the column would be a different state from an absent address.
    auto opt = [](std::string_view s) { return s.empty() ? database::Arg(nullptr) : database::Arg(s); };
    t_.Exec("INSERT INTO public_address_snapshots (source_id, ipv4, ipv6, captured_at) "
            "VALUES (?, ?, ?, '2025-05-06T07:08:09.25Z')",
            {source, opt(ipv4), opt(ipv6)});
  }
  // A row written without the service's checks.
  void AddRecord(std::string_view id, std::string_view source, std::string_view zone, std::string_view name,
                 std::string_view type, int64_t ttl = 0, bool enabled = true, std::string_view retired = "") {
    // No column list is given, so the ten values have to follow the table's column order, and a
    // column added to the table breaks this insert. The name is stored as it stands, so callers
    // pass the full name, such as c.lab.example.org, not the short label.
    t_.Exec("INSERT INTO ddns_records VALUES (?, ?, ?, ?, ?, ?, ?, ?, '2025-01-01T00:00:00Z', "
            "'2025-01-01T00:00:00Z')",
            {id, source, zone, name, type, ttl, enabled,
             retired.empty() ? database::Arg(nullptr) : database::Arg(retired)});
  }

  static CreateInput Input(std::string source, std::string zone, std::string name, std::string type = "A",
                           int64_t ttl = 0, bool enabled = true) {
    return CreateInput{std::move(source), std::move(zone), std::move(name), std::move(type), ttl, enabled};
  }

  // Creates through the fixture's manager, so rows carry the fake time even in tests that run a
  // second manager. On failure it records the error and returns an empty view, and the test goes
  // on with an empty ID.
  View MustCreate(const CreateInput& input) {
    auto v = manager_->Create(Bg(), input);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v.value_or(View{});
  }

  // Time stands still at this moment unless a test advances it.
  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(At("2025-03-04T05:06:07Z"));
  TestDB t_;
  std::shared_ptr<Manager> manager_;
  std::shared_ptr<const repository::ManagedRecordStore> managed_;
};

// Covers the case where all four stores are missing: construction answers with an error, so no
// manager exists that could fail later on a null store.
TEST_F(ServiceTest, NewManagerRefusesMissingStores) {
  auto m = NewManager(nullptr, nullptr, nullptr, nullptr);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "DDNS manager dependencies must not be nil");
}

TEST_F(ServiceTest, CreateAnswersTheStoredView) {
  AddSnapshot("s46", "203.0.113.7", "2001:DB8::7");
  t_.Exec("UPDATE sources SET last_sync_at = '2025-05-06T07:08:10Z', last_sync_status = 'failed', "
          "last_error = 'probe failed' WHERE id = 's46'");
  // The inputs are untidy on purpose. Spaces around the IDs and the name are dropped, "Home" is
  // lowered and joined with z2's prefix and zone to home.lab.example.org, and "aaaa" becomes AAAA.
  View v = MustCreate(Input(" s46 ", " z2 ", "  Home ", "aaaa", 120));
  EXPECT_TRUE(ident::IsID(v.id)) << v.id;
  View want;
  want.id = v.id;
  want.source_id = "s46";
  want.source_name = "s46";
  want.zone_id = "z2";
  want.zone_name = "example.org";
  want.provider_id = "p1";
  want.record_name = "home.lab.example.org";
  want.record_type = "AAAA";
  want.ttl = 120;
  want.enabled = true;
  want.current_ipv4 = "203.0.113.7";
  want.current_ipv6 = "2001:db8::7";
  // current_ip follows the record's type: both addresses are in the snapshot, and the AAAA record
  // gets the IPv6 one. The snapshot was stored as 2001:DB8::7 and is expected back in lower case.
  want.current_ip = "2001:db8::7";
  want.last_sync_at = At("2025-05-06T07:08:10Z");
  want.last_sync_status = "failed";
  want.last_error = "probe failed";
  // The two times come from different rows. last_read_at is the snapshot's capture time,
  // 07:08:09.25, while last_sync_at is the source's own, 07:08:10. The read status and error
  // repeat those of the source.
  want.last_read_at = At("2025-05-06T07:08:09.25Z");
  want.read_status = "failed";
  want.read_error = "probe failed";
  want.status = "enabled";
  want.created_at = clock_->Now();
  want.updated_at = clock_->Now();
  EXPECT_EQ(v, want);

  // The ordered form keeps members in the order they were added, so comparing the dumped text pins
  // the member order, the quarter second in last_read_at, and which unset times are written as
  // null.
  nlohmann::ordered_json j = v;
  EXPECT_EQ(j.dump(),
            R"({"id":")" + v.id +
                R"(","source_id":"s46","source_name":"s46","zone_id":"z2","zone_name":"example.org",)"
                R"("provider_id":"p1","record_name":"home.lab.example.org","record_type":"AAAA","ttl":120,)"
                R"("enabled":true,"retired_at":null,"current_ipv4":"203.0.113.7","current_ipv6":"2001:db8::7",)"
                R"("current_ip":"2001:db8::7","last_sync_at":"2025-05-06T07:08:10Z","last_sync_status":"failed",)"
                R"("last_error":"probe failed","last_read_at":"2025-05-06T07:08:09.25Z","read_status":"failed",)"
                R"("read_error":"probe failed","managed":false,"safe_delete":false,"stale_at":null,)"
                R"("pending_delete_at":null,"delete_eligible_at":null,"status":"enabled",)"
                R"("created_at":"2025-03-04T05:06:07Z","updated_at":"2025-03-04T05:06:07Z"})");
  // The unordered form holds the same members.
  nlohmann::json plain = v;
  // The plain form sorts its keys, so its text would differ from the ordered dump. Parsing that
  // dump back compares the members and leaves their order out.
  EXPECT_EQ(plain, nlohmann::json::parse(j.dump()));
}

// Under contexts that end at any moment of the call, a create or an update
// reports success exactly when its change is stored: once the record is
// written, reading it back no longer ends with the caller.
TEST_F(ServiceTest, ChangesReportSuccessExactlyWhenStored) {
  constexpr int kRounds = 3000;
  // Mostly up to 400 us, at any moment of the call; every fifth without
  // a limit that matters, so that both outcomes occur however busy the
  // machine is.
  auto Within = [](int i, int spread) -> ctx::Duration {
    if (i % 5 == 4) return std::chrono::hours(1);
    // The remainder spreads the limits over 0 to 399 us. In round 403 the create gets 3 us and the
    // update, with spread 403 * 7 = 2821, gets 21 us. The factor 7 makes the two calls of a round
    // end at different points.
    return std::chrono::microseconds(spread % 400);
  };
  int created = 0;
  int renamed = 0;
  for (int i = 0; i < kRounds; ++i) {
    const std::string name = "h" + std::to_string(i);
    auto [c, cancel] = ctx::WithTimeout(Bg(), Within(i, i));
    auto made = manager_->Create(c, Input("s4", "z1", name));
    // The row is counted without the limited context, so an expired deadline cannot hide a row
    // that was stored. The name is unique to the round, which makes the count 0 or 1.
    const int64_t stored =
        t_.Count("SELECT COUNT(*) FROM ddns_records WHERE record_name = ?", {name + ".example.com"});
    ASSERT_EQ(stored, made ? 1 : 0) << "round " << i << ": " << (made ? "ok" : made.error().Message());
    // With nothing stored there is no record to rename, so the round ends here.
    if (!made) continue;
    ++created;
    UpdateInput in;
    in.record_name = name + "-x";
    auto [u, cancel_u] = ctx::WithTimeout(Bg(), Within(i, i * 7));
    auto changed = manager_->Update(u, made->id, in);
    const int64_t now_named =
        t_.Count("SELECT COUNT(*) FROM ddns_records WHERE id = ? AND record_name = ?",
                 {made->id, name + "-x.example.com"});
    ASSERT_EQ(now_named, changed ? 1 : 0)
        << "round " << i << ": " << (changed ? "ok" : changed.error().Message());
    if (changed) ++renamed;
  }
  // Both outcomes have to occur, or the loop proves nothing. 600 of the 3000 rounds have an hour,
  // so some creates should succeed; round 0 starts with a limit of 0 us, so at least one should
  // fail.
  EXPECT_GT(created, 0);
  EXPECT_LT(created, kRounds);
  EXPECT_GT(renamed, 0);
}

TEST_F(ServiceTest, ViewBeforeTheFirstSynchronisation) {
  View on = MustCreate(Input("s4", "z1", "on"));
  View off = MustCreate(Input("s4", "z1", "off", "A", 0, /*enabled=*/false));
  EXPECT_EQ(on.status, "enabled");
  EXPECT_EQ(off.status, "disabled");
  nlohmann::ordered_json j = on;
  // With no snapshot and no synchronisation these members are left out of the JSON altogether, not
  // written as empty strings. A client tells "not known yet" from a value by the key's absence.
  for (const char* key : {"current_ip", "current_ipv4", "current_ipv6", "last_read_at", "last_sync_at",
                          "last_sync_status", "last_error", "read_status", "read_error"}) {
    EXPECT_FALSE(j.contains(key)) << key;
  }
  EXPECT_TRUE(j["retired_at"].is_null());
  EXPECT_TRUE(j["stale_at"].is_null());
}

// Follows one record through the states that decide its status word. The managed row is inserted
// directly and already stale, since the test needs a past stale time that the manager did not set.
TEST_F(ServiceTest, ViewManagedStateAndStatus) {
  View v = MustCreate(Input("s4", "z1", "home"));
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, value, "
          "stale_at) VALUES ('m1', 'ddns_record', ?, 'z1', 'r1', 'home.example.com', 'A', '1.1.1.1', "
          "'2025-02-01T00:00:00Z')",
          {v.id});
  // Set after the record and its managed row exist, yet it shows in the next read: the grace is
  // applied when the view is built. A stale time of February 1 plus 48 hours gives February 3 as
  // delete_eligible_at.
  manager_->SetSafeDeleteGrace(std::chrono::hours(48));
  auto got = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(got->managed);
  EXPECT_TRUE(got->safe_delete);
  EXPECT_EQ(got->status, "safe_delete");
  EXPECT_EQ(got->stale_at, At("2025-02-01T00:00:00Z"));
  EXPECT_EQ(got->delete_eligible_at, At("2025-02-03T00:00:00Z"));
  EXPECT_EQ(got->pending_delete_at, std::nullopt);

  // Retiring also switches the record off and stamps it with the manager's clock. The status now
  // reads "retired" where it read "safe_delete" before.
  ASSERT_TRUE(manager_->Retire(Bg(), v.id).has_value());
  auto retired = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(retired.has_value());
  EXPECT_EQ(retired->status, "retired");
  EXPECT_FALSE(retired->enabled);
  EXPECT_EQ(retired->retired_at, clock_->Now());
}

TEST_F(ServiceTest, RecordNamesAndTypes) {
  struct Case {
    std::string zone, name, type, want_name, want_type;
  };
  // Longer than the 63 characters DNS allows in a label. It is expected to pass, as is the
  // underscore in "_acme", because record names are not held to the label rules.
  const std::string long_label(70, 'x');
  // A short name gets the zone's prefix and name appended, so "home" in z2 becomes
  // home.lab.example.org. A name that already ends in them is taken as complete, with case and a
  // final dot evened out, and lab.example.org itself is allowed.
  const Case cases[] = {
      {"z2", "home", "A", "home.lab.example.org", "A"},
      {"z1", "home", "A", "home.example.com", "A"},
      {"z2", " WWW.Lab.Example.org. ", "A", "www.lab.example.org", "A"},
      {"z2", "lab.example.org", "A", "lab.example.org", "A"},
      {"z1", "_acme", "A", "_acme.example.com", "A"},
      {"z1", long_label, "A", long_label + ".example.com", "A"},
      {"z1", "six", " aaaa ", "six.example.com", "AAAA"},
  };
  AddSource("both", kDual);
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    View v = MustCreate(Input("both", tc.zone, tc.name, tc.type));
    EXPECT_EQ(v.record_name, tc.want_name);
    EXPECT_EQ(v.record_type, tc.want_type);
  }
}

TEST_F(ServiceTest, CreateRefusals) {
  // Two ways for a config to be bad. This one decodes but leaves no family enabled; the next has a
  // number where an object belongs and does not decode. They lead to different messages.
  AddSource("none", R"({"ipv4":{"enabled":false}})");
  AddSource("broken", R"({"ipv4":5})");
  struct Case {
    const char* name;
    CreateInput input;
    std::string_view kind;
    std::string text;
  };
  const std::string outside = R"(record name is outside the DNS zone record prefix "lab.example.org")";
  const Case cases[] = {
      {"no source", Input(" ", "z1", "a"), apperror::kValidation, "source ID and zone ID are required"},
      {"no zone", Input("s4", "", "a"), apperror::kValidation, "source ID and zone ID are required"},
      {"missing source", Input("sx", "z1", "a"), apperror::kNotFound, "source not found"},
      {"tailscale", Input("ts", "z1", "a"), apperror::kValidation, "DDNS record requires a wan-ip source"},
      {"undecodable", Input("broken", "z1", "a"), apperror::kValidation, "invalid wan-ip source config"},
      {"invalid", Input("none", "z1", "a"), apperror::kValidation,
       "invalid wanip configuration: at least one address family must be enabled"},
      {"missing zone", Input("s4", "zx", "a"), apperror::kNotFound, "DNS zone not found"},
      {"blank name", Input("s4", "z1", "   "), apperror::kValidation, "record name is required"},
      {"outside prefix", Input("s4", "z2", "www.example.org"), apperror::kValidation, outside},
      {"label with dot", Input("s4", "z2", "www."), apperror::kValidation, outside},
      {"auto", Input("s4", "z1", "a", "auto"), apperror::kValidation, "DDNS record type must be A or AAAA"},
      {"family", Input("s4", "z1", "a", "AAAA"), apperror::kValidation, "wan-ip source does not enable AAAA"},
      {"ttl low", Input("s4", "z1", "a", "A", -1), apperror::kValidation, "DDNS record TTL is invalid"},
      {"ttl high", Input("s4", "z1", "a", "A", 2147483648), apperror::kValidation, "DDNS record TTL is invalid"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto v = manager_->Create(Bg(), tc.input);
    ASSERT_FALSE(v.has_value());
    ExpectKinded(v.error(), tc.kind, tc.text);
  }
  auto bad_name = manager_->Create(Bg(), Input("s4", "z1", "wé"));
  ASSERT_FALSE(bad_name.has_value());
  ExpectKinded(bad_name.error(), apperror::kValidation,
               "invalid record name: DNS name contains an unsupported non-ASCII character");
  // Counted before the disabled record below is made, so zero covers all fifteen refusals above:
  // none of them left a row behind.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM ddns_records"), 0);

  // A disabled record may name a family the source does not probe.
  View off = MustCreate(Input("s4", "z1", "v6", "AAAA", 0, /*enabled=*/false));
  EXPECT_EQ(off.status, "disabled");
}

// Names are free of the DNS label rules, but a control character anywhere
// or white space inside would reach the provider as it stands.
TEST_F(ServiceTest, NamesWithControlCharactersOrInnerSpaceAreRefused) {
  const std::string control = "record name must not contain control characters";
  const std::string space = "record name must not contain white space";
  struct Case {
    std::string name, text;
  };
  // Names with a NUL are built with an explicit length, 8 for "www", the NUL and "evil"; a plain
  // literal would end at the NUL and leave the valid name "www". Line breaks at either end are
  // refused too, not trimmed away, and a tab counts as a control character, not as white space.
  // The last two cases use spaces outside ASCII.
  const Case cases[] = {
      {"www\nevil", control},
      {std::string("www\0evil", 8), control},
      {std::string("www\0", 4), control},
      {"www\tevil", control},
      {"www\r", control},
      {"\nwww", control},
      {"www\x7f", control},
      {"www\x01.example.com", control},
      {"www evil", space},
      {"www\u3000evil.example.com", space},
      {"www\u00a0evil", space},
  };
  // Gives the rename half of the loop a record to work on. At the end this must be the sole row
  // and still carry its first name, which shows that neither path stored a refused name.
  View kept = MustCreate(Input("s4", "z1", "kept"));
  for (const Case& tc : cases) {
    SCOPED_TRACE(text::Quote(tc.name));
    auto created = manager_->Create(Bg(), Input("s4", "z1", tc.name));
    ASSERT_FALSE(created.has_value());
    ExpectKinded(created.error(), apperror::kValidation, tc.text);
    UpdateInput rename;
    rename.record_name = tc.name;
    auto updated = manager_->Update(Bg(), kept.id, rename);
    ASSERT_FALSE(updated.has_value());
    ExpectKinded(updated.error(), apperror::kValidation, tc.text);
  }
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM ddns_records"), 1);
  auto unchanged = manager_->Get(Bg(), kept.id);
  ASSERT_TRUE(unchanged.has_value());
  EXPECT_EQ(unchanged->record_name, "kept.example.com");
  // Plain spaces around a name are still trimmed.
  EXPECT_EQ(MustCreate(Input("s4", "z1", "  around  ")).record_name, "around.example.com");
}

TEST_F(ServiceTest, Update) {
  View v = MustCreate(Input("s46", "z1", "home"));
  // Moves the clock from 05:06:07 to 05:06:37. Without this step created_at and updated_at would
  // be equal and the checks below could not tell whether the update kept one and renewed the
  // other.
  clock_->Advance(std::chrono::seconds(30));
  UpdateInput change;
  change.record_name = "Office";
  change.record_type = "aaaa";
  change.ttl = 600;
  auto got = manager_->Update(Bg(), " " + v.id, change);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(got->record_name, "office.example.com");
  EXPECT_EQ(got->record_type, "AAAA");
  EXPECT_EQ(got->ttl, 600);
  EXPECT_TRUE(got->enabled);
  EXPECT_EQ(got->created_at, v.created_at);
  EXPECT_EQ(got->updated_at, clock_->Now());

  // Sets a single field. The name checked below shows that fields left unset keep their stored
  // values and do not fall back to defaults.
  UpdateInput off;
  off.enabled = false;
  auto disabled = manager_->Update(Bg(), v.id, off);
  ASSERT_TRUE(disabled.has_value()) << disabled.error().Message();
  EXPECT_EQ(disabled->status, "disabled");
  EXPECT_EQ(disabled->record_name, "office.example.com");
}

// Two changes of one record that both read it before either writes: each
// stores its own fields on top of what the other stored, and of two
// changes of one field the later write stays.
TEST_F(ServiceTest, ChangesThatMeetKeepEachOthersFields) {
  // The rendezvous stands in as the clock of this manager's record store. The store asks for the
  // time when it stamps a write, and that is where the test can hold or hook it. Records are still
  // created through the fixture's own manager, which does not pass through it.
  auto rendezvous = std::make_shared<WriteRendezvous>(t_.db(), clock_->Now());
  auto manager = ManagerWithStoreClock(rendezvous);
  ASSERT_NE(manager, nullptr);
  UpdateInput ttl_120;
  ttl_120.ttl = 120;
  UpdateInput ttl_600;
  ttl_600.ttl = 600;
  UpdateInput off;
  off.enabled = false;
  UpdateInput renamed;
  renamed.record_name = "office";
  UpdateInput six;
  six.record_type = "AAAA";
  struct Case {
    const char* name;
    UpdateInput first;
    UpdateInput second;
  };
  const Case cases[] = {
      {"ttl and enabled", ttl_120, off},
      {"name and ttl", renamed, ttl_600},
      {"type and enabled", six, off},
      {"one field twice", ttl_120, ttl_600},
  };
  int round = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    View v = MustCreate(Input("s46", "z1", "home-" + std::to_string(++round)));
    // Runs both updates against each other and tells which of them wrote last, as an index into
    // the results. A negative index means no order was found, so it is checked before being used
    // as a subscript.
    auto [results, later] = rendezvous->RunPair(
        std::function<errs::Result<View>()>([&] { return manager->Update(Bg(), v.id, tc.first); }),
        std::function<errs::Result<View>()>([&] { return manager->Update(Bg(), v.id, tc.second); }));
    ASSERT_TRUE(results[0].has_value()) << results[0].error().Message();
    ASSERT_TRUE(results[1].has_value()) << results[1].error().Message();
    ASSERT_GE(later, 0);
    // What each change set, the later write's value where both set a field.
    View want = v;
    // Replays the two changes in the order they were written, so the later one overwrites. For
    // "one field twice" with later equal to 1 the order is 0, 1 and the TTL ends at 600; with
    // later equal to 0 it is 1, 0 and ends at 120.
    for (int i : {1 - later, later}) {
      const UpdateInput& in = i == 0 ? tc.first : tc.second;
      if (in.record_name) want.record_name = *in.record_name + ".example.com";
      if (in.record_type) want.record_type = *in.record_type;
      if (in.ttl) want.ttl = *in.ttl;
      if (in.enabled) want.enabled = *in.enabled;
    }
    auto stored = manager_->Get(Bg(), v.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->record_name, want.record_name);
    EXPECT_EQ(stored->record_type, want.record_type);
    EXPECT_EQ(stored->ttl, want.ttl);
    EXPECT_EQ(stored->enabled, want.enabled);
    // The later answer shows what is stored.
    EXPECT_EQ(results[later]->record_name, want.record_name);
    EXPECT_EQ(results[later]->ttl, want.ttl);
    EXPECT_EQ(results[later]->enabled, want.enabled);
  }
}

// Writers of different fields of one record, many at once: the last value
// each one was answered for is the one stored.
TEST_F(ServiceTest, ParallelWritersOfDifferentFieldsLoseNothing) {
  View v = MustCreate(Input("s46", "z1", "home"));
  constexpr int kRounds = 40;
  std::atomic<int> failures{0};
  // Each writer sets one field kRounds times.
  auto writer = [&](std::function<void(int, UpdateInput&)> set) {
    // The function is moved into the thread's own closure because the parameter ends when this
    // lambda returns, while the thread runs on. The rest is captured by reference and has to
    // outlive the thread.
    return std::jthread([&, set = std::move(set)] {
      for (int i = 1; i <= kRounds; ++i) {
        UpdateInput in;
        set(i, in);
        // Refused updates are counted in an atomic and checked once the threads are done, so any
        // single failure among the 160 updates fails the test.
        if (!manager_->Update(Bg(), v.id, in)) ++failures;
      }
    });
  };
  {
    // Leaving this block destroys the threads, and a jthread joins when destroyed. The checks
    // after it rely on that: all writers have finished before the record is read.
    std::vector<std::jthread> writers;
    writers.push_back(writer([](int i, UpdateInput& in) { in.ttl = 100 + i; }));
    writers.push_back(writer([](int i, UpdateInput& in) { in.enabled = i % 2 == 0; }));
    writers.push_back(writer([](int i, UpdateInput& in) { in.record_name = "name-" + std::to_string(i); }));
    writers.push_back(writer([](int i, UpdateInput& in) { in.record_type = i % 2 == 0 ? "A" : "AAAA"; }));
  }
  EXPECT_EQ(failures.load(), 0);
  auto stored = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(stored.has_value());
  // The last round is i = 40, which gives a TTL of 140, the name name-40, enabled true and type A.
  // The last two hold because 40 is even; an odd number of rounds would need the opposite
  // expectations.
  EXPECT_EQ(stored->ttl, 100 + kRounds);
  EXPECT_TRUE(stored->enabled);
  EXPECT_EQ(stored->record_name, "name-" + std::to_string(kRounds) + ".example.com");
  EXPECT_EQ(stored->record_type, "A");
}

// A change whose caller goes away leaves the record as it was, unless it
// was stored, and says which.
TEST_F(ServiceTest, AChangeWhoseCallerLeavesIsStoredWholeOrNotAtAll) {
  auto rendezvous = std::make_shared<WriteRendezvous>(t_.db(), clock_->Now());
  auto manager = ManagerWithStoreClock(rendezvous);
  ASSERT_NE(manager, nullptr);
  // The points at which the caller may leave. Only a cancel after the answer is expected to find
  // the change stored.
  enum class When { kBefore, kWaitingForTheDatabase, kAtTheWrite, kAfter };
  struct Case {
    const char* name;
    When when;
    bool stored;
  };
  const Case cases[] = {
      {"before the call", When::kBefore, false},
      {"while it waits for the database", When::kWaitingForTheDatabase, false},
      {"at the write", When::kAtTheWrite, false},
      {"after the answer", When::kAfter, true},
  };
  int round = 0;
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    View v = MustCreate(Input("s46", "z1", "leave-" + std::to_string(++round)));
    auto [c, cancel] = ctx::WithCancel(Bg());
    UpdateInput in;
    in.ttl = 900;
    in.enabled = false;
    // Starts as a failure, so that a branch which forgot to assign the result could not pass for a
    // successful update.
    errs::Result<View> got = errs::Fail(errs::New("not run"));
    switch (tc.when) {
      case When::kBefore:
        cancel();
        got = manager->Update(c, v.id, in);
        break;
      case When::kWaitingForTheDatabase: {
        // This thread holds the database until the change waits for it,
        // then the caller leaves.
        auto held = t_.db()->Begin(Bg());
        ASSERT_TRUE(held.has_value());
        std::atomic<bool> done{false};
        std::jthread changer([&] {
          got = manager->Update(c, v.id, in);
          done = true;
        });
        cancel();
        // The join comes before the rollback, so the update has to return because of the cancel
        // while the database is still held, not because the database became free. It also makes
        // the result written by the thread ready to be read here.
        changer.join();
        ASSERT_TRUE(done.load());
        ASSERT_TRUE(held->Rollback().has_value());
        break;
      }
      case When::kAtTheWrite:
        rendezvous->Arm(1);
        // The hook runs inside the update, when the store asks for the time of its write.
        // Cancelling there hits the last stretch before the row changes, and the change must then
        // be reported as failed and not be stored.
        rendezvous->SetHook([&](bool) { cancel(); });
        got = manager->Update(c, v.id, in);
        // The hook refers to this round's cancel function, so it is removed before that goes out
        // of scope.
        rendezvous->SetHook(nullptr);
        break;
      case When::kAfter:
        got = manager->Update(c, v.id, in);
        cancel();
        break;
    }
    auto stored = manager_->Get(Bg(), v.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(got.has_value(), tc.stored) << (got ? "" : got.error().Message());
    // The record starts with TTL 0 and enabled, and the change sets 900 and disabled. Checking
    // both fields shows that they moved together: one changed without the other would be a
    // half-stored change.
    EXPECT_EQ(stored->ttl, tc.stored ? 900 : 0);
    EXPECT_EQ(stored->enabled, !tc.stored);
  }
}

// A record changed while its zone's record prefix moves ends under the new
// prefix: the change is not checked against one prefix and stored after
// the other.
TEST_F(ServiceTest, AChangeThatMeetsAPrefixMoveEndsUnderTheNewPrefix) {
  auto rendezvous = std::make_shared<WriteRendezvous>(t_.db(), clock_->Now());
  auto manager = ManagerWithStoreClock(rendezvous);
  ASSERT_NE(manager, nullptr);
  auto zones = repository::NewZoneStore(t_.db());
  ASSERT_TRUE(zones.has_value());
  View v = MustCreate(Input("s46", "z2", "home"));
  ASSERT_EQ(v.record_name, "home.lab.example.org");
  auto zone = zones->Get(Bg(), "z2");
  ASSERT_TRUE(zone.has_value());
  zone->record_prefix = "dev";
  errs::Status moved = errs::Fail(errs::New("not run"));
  // Declared after the store, the zone and the status its thread uses. A jthread joins on
  // destruction, so if a failed assertion leaves the test early, the thread ends before those are
  // gone.
  std::jthread mover;
  // At the record's write the prefix moves: finished first when the
  // record's change is not in a transaction, else waiting for it.
  rendezvous->Arm(1);
  // Joining inside a transaction would never end: the write would wait for the mover while the
  // mover waits for the transaction. There the thread is left running and joined after the update
  // has returned.
  rendezvous->SetHook([&](bool in_transaction) {
    mover = std::jthread([&] { moved = zones->Update(Bg(), *zone); });
    if (!in_transaction) mover.join();
  });
  UpdateInput in;
  in.record_name = "office";
  auto got = manager->Update(Bg(), v.id, in);
  rendezvous->SetHook(nullptr);
  // The thread is already joined if the hook did so itself, and has no thread behind it if the
  // hook did not run; joining then would be an error. Once joined, the outcome of the move can be
  // read.
  if (mover.joinable()) mover.join();
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_TRUE(moved.has_value()) << moved.error().Message();
  auto stored = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(stored.has_value());
  // Both orders must end here. If the record is written first, under lab, the zone's move has to
  // carry it along to dev; if the move comes first, the change must not bring the old prefix back.
  EXPECT_EQ(stored->record_name, "office.dev.example.org");
}

TEST_F(ServiceTest, UpdateRefusals) {
  View v = MustCreate(Input("s4", "z1", "home"));
  View retired = MustCreate(Input("s4", "z1", "old"));
  ASSERT_TRUE(manager_->Retire(Bg(), retired.id).has_value());
  UpdateInput ttl;
  ttl.ttl = 5;
  UpdateInput six;
  six.record_type = "AAAA";
  struct Case {
    const char* name;
    std::string id;
    UpdateInput input;
    std::string_view kind;
    std::string text;
  };
  // The first case pairs an empty change with an ID that does not exist. A validation error in
  // place of "not found" shows that the emptiness check comes before the record is looked up.
  const Case cases[] = {
      {"empty before read", "nope", UpdateInput{}, apperror::kValidation,
       "DDNS record update must include at least one field"},
      {"missing", "nope", ttl, apperror::kNotFound, "DDNS record not found"},
      {"blank id", "  ", ttl, apperror::kValidation, "DDNS record ID must not be empty"},
      {"retired", retired.id, ttl, apperror::kConflict, "cannot update a retired DDNS record"},
      {"family", v.id, six, apperror::kValidation, "wan-ip source does not enable AAAA"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto got = manager_->Update(Bg(), tc.id, tc.input);
    ASSERT_FALSE(got.has_value());
    ExpectKinded(got.error(), tc.kind, tc.text);
  }
  auto unchanged = manager_->Get(Bg(), v.id);
  ASSERT_TRUE(unchanged.has_value());
  // Compares the whole view, so a refused change that altered any field shown in it would be
  // noticed.
  EXPECT_EQ(*unchanged, v);
}

TEST_F(ServiceTest, DeleteRemovesOnlyTheRecord) {
  View v = MustCreate(Input("s4", "z1", "home"));
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, value) "
          "VALUES ('m1', 'ddns_record', ?, 'z1', 'r1', 'home.example.com', 'A', '1.1.1.1')",
          {v.id});
  ASSERT_TRUE(manager_->Delete(Bg(), " " + v.id).has_value());
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM ddns_records"), 0);
  // The row for the provider's record outlives its owner. Deleting here does not touch the
  // provider, so the row remains as the trace of what was created there.
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM managed_dns_records"), 1);
  auto again = manager_->Delete(Bg(), v.id);
  ASSERT_FALSE(again.has_value());
  ExpectKinded(again.error(), apperror::kNotFound, "DDNS record not found");
}

TEST_F(ServiceTest, ListInStoreOrder) {
  // Created in the reverse of the expected order, so the result cannot come from insertion. The
  // list goes by name and then by type: a with A, a with AAAA, then b.
  View b = MustCreate(Input("s46", "z1", "b", "A"));
  View a6 = MustCreate(Input("s46", "z1", "a", "AAAA"));
  View a4 = MustCreate(Input("s46", "z1", "a", "A"));
  auto list = manager_->List(Bg());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  std::vector<std::string> ids;
  for (const View& v : *list) ids.push_back(v.id);
  EXPECT_THAT(ids, ElementsAre(a4.id, a6.id, b.id));
}

// The list reads each table once; every view in it is the view a read of
// that record alone gives.
TEST_F(ServiceTest, ListedViewsEqualTheirOwnReads) {
  AddSnapshot("s4", "203.0.113.4", "");
  AddSnapshot("s46", "198.51.100.1", "2001:db8::46");
  t_.Exec("UPDATE sources SET last_sync_at = '2025-05-06T07:08:10Z', last_sync_status = 'succeeded' "
          "WHERE id = 's46'");
  // The five records cover an address, a missing snapshot, a disabled record, a disabled zone and
  // a retired record. Names run from a to e, so list positions 0 to 4 are r1 to r5, which the
  // subscripts below depend on.
  AddRecord("r1", "s4", "z1", "a.example.com", "A");
  AddRecord("r2", "s46", "z1", "b.example.com", "AAAA", 60);
  AddRecord("r3", "s46", "z2", "c.lab.example.org", "A", 0, /*enabled=*/false);
  AddRecord("r4", "s6", "z3", "d.example.net", "AAAA");  // no snapshot yet
  AddRecord("r5", "s4", "z1", "e.example.com", "A", 0, false, "2025-02-01T00:00:00Z");
  t_.Exec("INSERT INTO managed_dns_records (id, owner_kind, owner_id, zone_id, provider_record_id, name, type, "
          "value, stale_at, pending_delete_at) VALUES "
          "('m1', 'ddns_record', 'r2', 'z1', 'x1', 'b.example.com', 'AAAA', '2001:db8::1', "
          "'2025-02-02T00:00:00Z', NULL), "
          "('m2', 'ddns_record', 'r2', 'z1', 'x2', 'b.example.com', 'A', '192.0.2.1', "
          "'2025-02-01T00:00:00Z', '2025-02-05T00:00:00Z'), "
          "('m3', 'ddns_record', 'r1', 'z1', 'x3', 'a.example.com', 'A', '192.0.2.2', NULL, NULL), "
          "('m4', 'node_publication', 'r3', 'z1', 'x4', 'c.example.com', 'A', '192.0.2.3', "
          "'2025-02-01T00:00:00Z', NULL)");
  manager_->SetSafeDeleteGrace(std::chrono::hours(24));

  auto list = manager_->List(Bg());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->size(), 5u);
  // Building the list and reading a single record must agree on every field, including those taken
  // from the source, the snapshot and the managed rows. A field added to one path and not to the
  // other fails here.
  for (const View& listed : *list) {
    auto alone = manager_->Get(Bg(), listed.id);
    ASSERT_TRUE(alone.has_value()) << alone.error().Message();
    EXPECT_EQ(listed, *alone) << listed.id;
  }
  const View& r2 = (*list)[1];
  EXPECT_EQ(r2.id, "r2");
  EXPECT_TRUE(r2.managed);
  // r2 has two managed rows, stale since February 2 and February 1, and a single view has to stand
  // for both. It shows the earlier stale time, and the pending time from the one row that has it.
  EXPECT_EQ(r2.stale_at, At("2025-02-01T00:00:00Z"));
  EXPECT_EQ(r2.pending_delete_at, At("2025-02-05T00:00:00Z"));
  EXPECT_EQ(r2.current_ip, "2001:db8::46");
  EXPECT_EQ((*list)[0].status, "enabled");
  EXPECT_TRUE((*list)[0].managed);
  EXPECT_FALSE((*list)[2].managed);  // a publication's row of the same ID is not the record's
  EXPECT_EQ((*list)[3].current_ip, "");
  EXPECT_EQ((*list)[4].status, "retired");
}

TEST_F(ServiceTest, ListFailsOnAnUnreadableRowOfAListedRecord) {
  AddSnapshot("s4", "203.0.113.4", "");
  AddSnapshot("s6", "not-an-address", "");
  AddRecord("r1", "s4", "z1", "a.example.com", "A");
  // A source whose snapshot cannot be read, with no record on it, does not
  // stop the list.
  auto list = manager_->List(Bg());
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  EXPECT_EQ(list->size(), 1u);
  AddRecord("r2", "s6", "z1", "b.example.com", "AAAA");
  // One unreadable snapshot now fails the whole list, r1 included, although r1 can be read. The
  // error reaches the caller, who would otherwise get a list with a record silently left out.
  EXPECT_FALSE(manager_->List(Bg()).has_value());
}

TEST_F(ServiceTest, BuildDesiredRecordsGivesRecordsAndHoldsInReasonOrder) {
  // Each held record also meets every later reason, so the first reason
  // that applies is the one given. Record names sort in reason order.
  AddSource("s-off", "{}", /*enabled=*/false);
  // The source's row is made unreadable by a sync time that does not parse. That turns into a hold
  // on its record, whereas an unreadable snapshot fails the whole build.
  AddSource("s-unreadable", kV4Only);
  t_.Exec("UPDATE sources SET last_sync_at = 'yesterday' WHERE id = 's-unreadable'");
  AddSource("s-nosnap", kDual);
  AddSnapshot("s4", "203.0.113.4", "");
  AddSnapshot("s6", "", "2001:db8::6");
  // The source enables both families, but the snapshot has IPv4 alone. The same source therefore
  // yields a record for r8, of type A, and a hold for r7, of type AAAA.
  AddSnapshot("s46", "198.51.100.1", "");
  AddRecord("r1", "s-off", "z1", "a1.example.com", "A", 0, /*enabled=*/false);
  AddRecord("r2", "s-unreadable", "z1", "a2.example.com", "A");
  AddRecord("r3", "s-off", "z1", "a3.example.com", "A");
  AddRecord("r4", "ts", "z1", "a4.example.com", "A");
  AddRecord("r5", "s4", "z1", "a5.example.com", "AAAA");
  AddRecord("r6", "s-nosnap", "z1", "a6.example.com", "A");
  AddRecord("r7", "s46", "z1", "a7.example.com", "AAAA");
  AddRecord("r8", "s46", "z1", "b1.example.com", "A");
  AddRecord("r9", "s4", "z2", "b2.lab.example.org", "A", 60);
  AddRecord("r10", "s6", "z1", "b3.example.com", "AAAA");
  // Neither a record nor a hold: a disabled zone, a retired record.
  AddRecord("r11", "s4", "z3", "c1.example.net", "A");
  AddRecord("r12", "s-off", "z1", "c2.example.com", "A", 0, false, "2025-02-01T00:00:00Z");

  auto got = manager_->BuildDesiredRecords(Bg());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  auto owner = [](std::string id) { return dnsrecord::OwnerRef{"ddns_record", std::move(id)}; };
  using dnsrecord::DesiredRecord;
  using dnsrecord::Hold;
  // A hold keeps the owner, zone, type and name, so a record that cannot be given a value now is
  // still accounted for and does not simply vanish from the result.
  EXPECT_THAT(got->holds,
              ElementsAre(Hold{owner("r1"), "z1", "A", "a1.example.com", "DDNS record is disabled"},
                          Hold{owner("r2"), "z1", "A", "a2.example.com", "DDNS source is unavailable"},
                          Hold{owner("r3"), "z1", "A", "a3.example.com", "DDNS source is disabled"},
                          Hold{owner("r4"), "z1", "A", "a4.example.com", "DDNS source config is invalid"},
                          Hold{owner("r5"), "z1", "AAAA", "a5.example.com", "DDNS source address family is disabled"},
                          Hold{owner("r6"), "z1", "A", "a6.example.com",
                               "DDNS source has no complete public address snapshot"},
                          Hold{owner("r7"), "z1", "AAAA", "a7.example.com",
                               "DDNS snapshot does not contain the required address family"}));
  // A TTL of 0 means none was chosen and comes out as 300, as for r8 and r10; the 60 of r9 is
  // kept. The value is the snapshot address that fits the record's type.
  EXPECT_THAT(got->records,
              ElementsAre(DesiredRecord{owner("r8"), "p1", "z1", "b1.example.com", "A", "198.51.100.1", 300},
                          DesiredRecord{owner("r9"), "p1", "z2", "b2.lab.example.org", "A", "203.0.113.4", 60},
                          DesiredRecord{owner("r10"), "p1", "z1", "b3.example.com", "AAAA", "2001:db8::6", 300}));

  // The contributions pass the merge's checks.
  auto state = dnsrecord::Aggregate({*got});
  ASSERT_TRUE(state.has_value()) << state.error().Message();
  EXPECT_EQ(state->records.size(), 3u);
  EXPECT_EQ(state->holds.size(), 7u);
}

TEST_F(ServiceTest, BuildDesiredRecordsZoneReadFailures) {
  AddSnapshot("s4", "203.0.113.4", "");
  AddRecord("r1", "s4", "z1", "a.example.com", "A");
  // A record whose zone is gone is skipped.
  t_.Exec("PRAGMA foreign_keys = OFF");
  // Foreign keys are off just for this insert, because zone zgone does not exist and the reference
  // would be refused. The name 0.example.com sorts before a.example.com, so r0 is met first, which
  // is why the later failure names it.
  AddRecord("r0", "s4", "zgone", "0.example.com", "A");
  t_.Exec("PRAGMA foreign_keys = ON");
  auto got = manager_->BuildDesiredRecords(Bg());
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  ASSERT_EQ(got->records.size(), 1u);
  EXPECT_EQ(got->records[0].owner.id, "r1");
  EXPECT_THAT(got->holds, IsEmpty());

  // Any other zone read failure fails the whole contribution instead of
  // dropping the record from the desired state.
  t_.Exec("ALTER TABLE dns_zones RENAME TO dns_zones_elsewhere");
  // With the table renamed, reading a zone fails as a query, which is not the same as finding no
  // row. The first may be skipped over only if it is known to be the second, so here the call has
  // to fail.
  auto failed = manager_->BuildDesiredRecords(Bg());
  ASSERT_FALSE(failed.has_value());
  EXPECT_THAT(failed.error().Message(), HasSubstr("read zone of DDNS record \"r0\""));
}

TEST_F(ServiceTest, BuildDesiredRecordsFailsOnAnUnreadableSnapshot) {
  AddSnapshot("s4", "not-an-address", "");
  AddRecord("r1", "s4", "z1", "a.example.com", "A");
  auto got = manager_->BuildDesiredRecords(Bg());
  ASSERT_FALSE(got.has_value());
  // The kind of the error matters. A missing snapshot merely holds its record, so an unreadable
  // one reported as "not found" could be taken for that milder case.
  EXPECT_NE(apperror::KindOf(got.error()), apperror::kNotFound);

  // The view refuses it too.
  auto view = manager_->Get(Bg(), "r1");
  EXPECT_FALSE(view.has_value());
}

TEST_F(ServiceTest, RetireAndRestore) {
  View v = MustCreate(Input("s4", "z1", "home"));
  ASSERT_TRUE(manager_->Retire(Bg(), v.id).has_value());
  auto restored = manager_->Restore(Bg(), " " + v.id);
  ASSERT_TRUE(restored.has_value()) << restored.error().Message();
  EXPECT_TRUE(restored->enabled);
  EXPECT_EQ(restored->retired_at, std::nullopt);

  View off = MustCreate(Input("s4", "z1", "off", "A", 0, false));
  // Restore also accepts a record that was never retired: it switches on one that is merely
  // disabled.
  auto on = manager_->Restore(Bg(), off.id);
  ASSERT_TRUE(on.has_value()) << on.error().Message();
  EXPECT_TRUE(on->enabled);

  // Enabling a record of a family the source does not probe fails the check.
  View six = MustCreate(Input("s4", "z1", "six", "AAAA", 0, false));
  auto refused = manager_->Restore(Bg(), six.id);
  ASSERT_FALSE(refused.has_value());
  ExpectKinded(refused.error(), apperror::kValidation, "wan-ip source does not enable AAAA");
}

// Adds what adoption needs: a source with an IPv4 snapshot and a provider that lists four records.
// The snapshot has no IPv6 address, so adopting an AAAA record on that source is refused.
class AdoptTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    AddSnapshot("s46", "198.51.100.1", "");
    // The names vary in case and final dot, as a provider may return them. x1 and x2 share a name
    // but not a type; x3 and x4 become the same name and type once the dot is dropped, which makes
    // them the ambiguous pair.
    factory_->adapter = std::make_shared<ListingProvider>(std::vector<provider::Record>{
        {"x1", "Home.Example.com.", "a", "192.0.2.1", 300, ""},
        {"x2", "home.example.com", "AAAA", "2001:db8::1", 300, ""},
        {"x3", "twin.example.com", "A", "192.0.2.2", 300, ""},
        {"x4", "twin.example.com.", "A", "192.0.2.3", 300, ""},
    });
    // Has to follow the base setup, which creates both the manager and the managed record store
    // used here.
    manager_->SetAdoptionDependencies(factory_, managed_);
  }

  std::shared_ptr<FakeFactory> factory_ = std::make_shared<FakeFactory>();
};

TEST_F(AdoptTest, RecordsTheOneMatchingProviderRecord) {
  View v = MustCreate(Input("s46", "z1", "home"));
  ASSERT_TRUE(manager_->Adopt(Bg(), v.id).has_value());
  EXPECT_THAT(factory_->asked, ElementsAre("p1"));
  EXPECT_EQ(factory_->adapter->listed_zone, "example.com");
  auto rows = managed_->ListByZone(Bg(), "z1");
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 1u);
  const dnsrecord::ManagedRecord& m = (*rows)[0];
  EXPECT_TRUE(ident::IsID(m.id));
  EXPECT_EQ(m.owner, (dnsrecord::OwnerRef{"ddns_record", v.id}));
  EXPECT_EQ(m.provider_record_id, "x1");
  EXPECT_EQ(m.name, "Home.Example.com.");
  EXPECT_EQ(m.type, "a");
  EXPECT_EQ(m.value, "192.0.2.1");
  // The zero time says that nothing has been applied to this record yet; adoption has only seen
  // it, at the clock's current time.
  EXPECT_EQ(m.last_applied_at, timeutil::Time{});
  EXPECT_EQ(m.last_seen_at, clock_->Now());

  auto again = manager_->Adopt(Bg(), v.id);
  ASSERT_FALSE(again.has_value());
  ExpectKinded(again.error(), apperror::kConflict, "DDNS record is already managed");
}

TEST_F(AdoptTest, Refusals) {
  View twin = MustCreate(Input("s46", "z1", "twin"));
  View none = MustCreate(Input("s46", "z1", "nothing"));
  View off = MustCreate(Input("s46", "z1", "off", "A", 0, false));
  View retired = MustCreate(Input("s46", "z1", "gone"));
  ASSERT_TRUE(manager_->Retire(Bg(), retired.id).has_value());
  View six = MustCreate(Input("s46", "z1", "six", "AAAA"));
  View nosnap = MustCreate(Input("s4", "z1", "nosnap"));
  struct Case {
    const char* name;
    std::string id;
    std::string text;
  };
  // All of these are conflicts, not validation errors: the call is well formed and the state of
  // the record, its source or the provider stands in the way. The counts 2 and 0 show that
  // adoption takes neither the first match nor none.
  const Case cases[] = {
      {"two candidates", twin.id, "expected exactly one provider record to adopt, found 2"},
      {"no candidate", none.id, "expected exactly one provider record to adopt, found 0"},
      {"disabled", off.id, "cannot adopt a disabled DDNS record"},
      {"retired", retired.id, "cannot adopt a retired DDNS record"},
      {"family missing", six.id, "DDNS snapshot does not contain the required address family"},
      {"no snapshot", nosnap.id, "DDNS source has no complete public address snapshot"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto st = manager_->Adopt(Bg(), tc.id);
    ASSERT_FALSE(st.has_value());
    ExpectKinded(st.error(), apperror::kConflict, tc.text);
  }
  // The twin record, of type A, was created while the source allowed it. With the config now
  // limited to IPv6, the answer changes from "found 2" to the family refusal, so that check comes
  // before the candidates are counted.
  t_.Exec("UPDATE sources SET config = ? WHERE id = 's46'", {kV6Only});
  auto family = manager_->Adopt(Bg(), twin.id);
  ASSERT_FALSE(family.has_value());
  ExpectKinded(family.error(), apperror::kConflict, "DDNS source address family is not enabled");
  EXPECT_EQ(t_.Count("SELECT COUNT(*) FROM managed_dns_records"), 0);

  manager_->SetAdoptionDependencies(nullptr, nullptr);
  // Puts the IPv4 family back, so that the refusal just tested cannot be the answer and the
  // missing dependencies are what the call reports.
  t_.Exec("UPDATE sources SET config = ? WHERE id = 's46'", {kDual});
  auto unconfigured = manager_->Adopt(Bg(), twin.id);
  ASSERT_FALSE(unconfigured.has_value());
  EXPECT_EQ(unconfigured.error().Message(), "DDNS adoption dependencies are not configured");
}

}  // namespace
}  // namespace ddns::service
