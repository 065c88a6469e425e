#include "internal/audit/audit.h"

#include <functional>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/repository/test_helpers.h"

namespace audit {
namespace {

using repository::testing_helpers::Bg;
using repository::testing_helpers::TestDB;
using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

timeutil::Time At(std::string_view text) { return *timeutil::ParseRFC3339(text); }

// A random source that fails every call.
class BrokenRandom final : public ident::Random {
 public:
  errs::Status Fill(std::span<uint8_t>) override { return std::unexpected(errs::New("entropy exhausted")); }
};

class AuditTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewAuditStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_ = std::make_shared<AuditStore>(*store);
    auto recorder = NewRecorder(store_);
    ASSERT_TRUE(recorder.has_value());
    recorder_.emplace(*recorder);
    recorder_->SetClock(clock_);
  }

  static AuditEvent Stamped(std::string id, std::string_view at, std::string action = "source.create") {
    AuditEvent e;
    e.id = std::move(id);
    e.occurred_at = At(at);
    e.action = std::move(action);
    e.resource = "source";
    e.resource_id = "s1";
    e.result = "succeeded";
    return e;
  }

  // The stored events, oldest first: "action|resource|resource_id|result|detail|actor".
  std::vector<std::string> Stored() {
    return t_.Strings(
        "SELECT action || '|' || resource || '|' || COALESCE(resource_id, 'NULL') || '|' || result || '|' || "
        "COALESCE(detail, 'NULL') || '|' || COALESCE(actor, 'NULL') || '|' || COALESCE(run_id, 'NULL') || '|' || "
        "COALESCE(action_id, 'NULL') FROM audit_events ORDER BY occurred_at, rowid");
  }

  std::shared_ptr<timeutil::FakeClock> clock_ = std::make_shared<timeutil::FakeClock>(At("2025-04-01T10:00:00Z"));
  TestDB t_;
  std::shared_ptr<AuditStore> store_;
  std::optional<Recorder> recorder_;
};

TEST_F(AuditTest, MissingDependencies) {
  auto store = NewAuditStore(nullptr);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().Message(), "audit store database must not be nil");
  auto recorder = NewRecorder(nullptr);
  ASSERT_FALSE(recorder.has_value());
  EXPECT_EQ(recorder.error().Message(), "audit recorder store must not be nil");
}

TEST_F(AuditTest, RecordValidates) {
  auto with = [](auto change) {
    AuditEvent e = Stamped("e1", "2025-01-01T00:00:00Z");
    change(e);
    return e;
  };
  const AuditEvent invalid[] = {
      with([](AuditEvent& e) { e.result = "running"; }),  with([](AuditEvent& e) { e.result = "Succeeded"; }),
      with([](AuditEvent& e) { e.action = ""; }),         with([](AuditEvent& e) { e.id = ""; }),
      with([](AuditEvent& e) { e.resource = ""; }),       with([](AuditEvent& e) { e.occurred_at = {}; }),
  };
  for (const AuditEvent& e : invalid) {
    auto st = store_->Record(Bg(), e);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "invalid audit event");
  }
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 0);

  ASSERT_TRUE(store_->Record(Bg(), Stamped("e1", "2025-01-01T00:00:00Z")).has_value());
  auto duplicate = store_->Record(Bg(), Stamped("e1", "2025-01-01T00:00:00Z"));
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_THAT(duplicate.error().Message(), StartsWith("record audit event: "));
}

TEST_F(AuditTest, KeepsTheNewest2000) {
  // 2000 events: e0000 .. e1999, one per second; e0000 and e0001 share the
  // oldest time text.
  t_.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 1999) "
      "INSERT INTO audit_events (id, occurred_at, action, resource, result) "
      "SELECT printf('e%04d', i), strftime('%Y-%m-%dT%H:%M:%SZ', '2025-01-01 00:00:00', printf('+%d seconds', "
      "max(i, 1))), 'zone.change', 'zone', 'succeeded' FROM n");
  ASSERT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 2000);
  ASSERT_TRUE(store_->Record(Bg(), Stamped("f0000", "2025-06-01T00:00:00Z")).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 2000);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events WHERE id = 'e0000'"), 0);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events WHERE id = 'e0001'"), 1);
  ASSERT_TRUE(store_->Record(Bg(), Stamped("f0001", "2025-06-01T00:00:01Z")).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events WHERE id = 'e0001'"), 0);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 2000);
}

TEST_F(AuditTest, OneRecordingTrimsEveryExtraEvent) {
  // A trail left over the cap (a trim failed earlier): 2010 events, one per
  // second.
  t_.Exec(
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 2009) "
      "INSERT INTO audit_events (id, occurred_at, action, resource, result) "
      "SELECT printf('e%04d', i), strftime('%Y-%m-%dT%H:%M:%SZ', '2025-01-01 00:00:00', printf('+%d seconds', i)), "
      "'zone.change', 'zone', 'succeeded' FROM n");
  ASSERT_TRUE(store_->Record(Bg(), Stamped("f0000", "2025-06-01T00:00:00Z")).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 2000);
  EXPECT_EQ(t_.Strings("SELECT min(id) FROM audit_events WHERE id LIKE 'e%'"), std::vector<std::string>{"e0011"});
}

TEST_F(AuditTest, TheTrimReadsTheIndexAndSortsNothing) {
  auto rows = t_.db()->Query(Bg(), fmt::format("EXPLAIN QUERY PLAN {}", kTrimStatement), {kMaxEvents});
  ASSERT_TRUE(rows.has_value()) << rows.error().Message();
  std::vector<std::string> steps;
  while (rows->Next()) {
    int64_t id = 0, parent = 0, unused = 0;
    std::string detail;
    ASSERT_TRUE(rows->Scan(&id, &parent, &unused, &detail).has_value());
    steps.push_back(detail);
  }
  EXPECT_THAT(steps, Contains(HasSubstr("USING COVERING INDEX audit_events_occurred_at_idx")));
  EXPECT_THAT(steps, Each(Not(HasSubstr("TEMP B-TREE"))));
}

TEST_F(AuditTest, EmptyFieldsAreNullAndLeftOutOfJSON) {
  AuditEvent e = Stamped("e1", "2025-01-01T00:00:00.5Z");
  e.resource_id = "";
  ASSERT_TRUE(store_->Record(Bg(), e).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events WHERE actor IS NULL AND resource_id IS NULL AND detail IS "
                     "NULL AND metadata IS NULL AND run_id IS NULL AND action_id IS NULL"),
            1);
  auto page = store_->List(Bg(), AuditQuery{});
  ASSERT_TRUE(page.has_value()) << page.error().Message();
  ASSERT_EQ(page->events.size(), 1u);
  EXPECT_EQ(page->events[0], e);
  nlohmann::ordered_json j = page->events[0];
  EXPECT_EQ(j.dump(),
            R"({"id":"e1","occurred_at":"2025-01-01T00:00:00.5Z","actor":"","action":"source.create",)"
            R"("resource":"source","resource_id":"","result":"succeeded"})");

  AuditEvent full = Stamped("e2", "2025-01-01T00:00:01Z");
  full.actor = "agent";
  full.detail = "d";
  full.metadata = "m";
  full.run_id = "r";
  full.action_id = "a";
  nlohmann::ordered_json all = full;
  EXPECT_EQ(all.dump(),
            R"({"id":"e2","occurred_at":"2025-01-01T00:00:01Z","actor":"agent","action":"source.create",)"
            R"("resource":"source","resource_id":"s1","result":"succeeded","detail":"d","metadata":"m",)"
            R"("run_id":"r","action_id":"a"})");
}

TEST_F(AuditTest, ListFiltersAndPages) {
  auto empty = store_->List(Bg(), AuditQuery{});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->events.empty());
  EXPECT_EQ(empty->total, 0);

  for (int i = 0; i < 60; ++i) {
    AuditEvent e = Stamped(fmt::format("e{:02}", i), fmt::format("2025-01-01T00:{:02}:00Z", i),
                         i % 2 == 0 ? "dns.update" : "dns.create");
    e.resource = "dns";
    e.result = i % 3 == 0 ? "failed" : "succeeded";
    ASSERT_TRUE(store_->Record(Bg(), e).has_value());
  }
  auto ids = [](const AuditPage& page) {
    std::vector<std::string> out;
    for (const auto& e : page.events) out.push_back(e.id);
    return out;
  };

  AuditQuery defaults;
  defaults.offset = -5;
  auto first = store_->List(Bg(), defaults);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->total, 60);
  ASSERT_EQ(first->events.size(), 50u);
  EXPECT_EQ(first->events.front().id, "e59");
  EXPECT_EQ(first->events.back().id, "e10");

  AuditQuery range;
  range.action = "dns.update";
  range.from = At("2025-01-01T00:10:00Z");
  range.to = At("2025-01-01T00:20:00Z");
  range.limit = 3;
  auto ranged = store_->List(Bg(), range);
  ASSERT_TRUE(ranged.has_value());
  EXPECT_EQ(ranged->total, 6);  // e10, e12, ..., e20: both bounds count
  EXPECT_THAT(ids(*ranged), ElementsAre("e20", "e18", "e16"));
  range.offset = 3;
  EXPECT_THAT(ids(*store_->List(Bg(), range)), ElementsAre("e14", "e12", "e10"));

  AuditQuery failed;
  failed.resource = "dns";
  failed.result = "failed";
  failed.limit = 100;
  auto failures = store_->List(Bg(), failed);
  ASSERT_TRUE(failures.has_value());
  EXPECT_EQ(failures->total, 20);
  EXPECT_EQ(failures->events.size(), 20u);
  failed.resource = "DNS";  // exact comparison
  EXPECT_EQ(store_->List(Bg(), failed)->total, 0);

  AuditQuery beyond;
  beyond.offset = 500;
  auto none = store_->List(Bg(), beyond);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->events.empty());
  EXPECT_EQ(none->total, 60);
}

TEST_F(AuditTest, UnreadableTimeEndsTheListing) {
  ASSERT_TRUE(store_->Record(Bg(), Stamped("e1", "2025-01-01T00:00:00Z")).has_value());
  t_.Exec("UPDATE audit_events SET occurred_at = 'soon'");
  auto bad = store_->List(Bg(), AuditQuery{});
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().Message(), StartsWith("parse audit event time: "));
}

TEST_F(AuditTest, RecorderCompletesEvents) {
  audit::Event given;
  given.actor = "cli";
  given.action = "source.create";
  given.resource = "source";
  given.result = "succeeded";
  ASSERT_TRUE(recorder_->Record(Bg(), given).has_value());
  given.actor = "";
  clock_->Advance(std::chrono::seconds(1));
  ASSERT_TRUE(recorder_->Record(Bg(), given).has_value());
  auto page = store_->List(Bg(), AuditQuery{});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->events.size(), 2u);
  EXPECT_EQ(page->events[0].actor, "local-admin");
  EXPECT_EQ(page->events[1].actor, "cli");
  EXPECT_EQ(page->events[1].occurred_at, At("2025-04-01T10:00:00Z"));
  EXPECT_TRUE(ident::IsID(page->events[0].id));
  EXPECT_NE(page->events[0].id, page->events[1].id);

  recorder_->SetRandom(std::make_shared<BrokenRandom>());
  auto broken = recorder_->Login(Bg());
  ASSERT_FALSE(broken.has_value());
  EXPECT_THAT(broken.error().Message(), StartsWith("create audit event ID: "));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 2);
}

TEST_F(AuditTest, NamedOperations) {
  const std::vector<std::string> messages = {"provider refused", "ignored"};
  struct Case {
    const char* name;
    std::function<errs::Status()> record;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"login", [&] { return recorder_->Login(Bg()); },
       {"login|credential|local-admin|succeeded|NULL|local-admin|NULL|NULL"}},
      {"logout", [&] { return recorder_->Logout(Bg()); },
       {"logout|credential|local-admin|succeeded|NULL|local-admin|NULL|NULL"}},
      {"source create", [&] { return recorder_->SourceCreate(Bg(), "s1"); },
       {"source.create|source|s1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"source delete", [&] { return recorder_->SourceDelete(Bg(), "s1"); },
       {"source.delete|source|s1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"source update", [&] { return recorder_->SourceUpdate(Bg(), "s1", false); },
       {"source.update|source|s1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"source credential", [&] { return recorder_->SourceUpdate(Bg(), "s1", true); },
       {"credential.update|credential|s1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"provider create", [&] { return recorder_->ProviderCreate(Bg(), "p1"); },
       {"provider.create|provider|p1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"provider delete", [&] { return recorder_->ProviderDelete(Bg(), "p1"); },
       {"provider.delete|provider|p1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"provider update", [&] { return recorder_->ProviderUpdate(Bg(), "p1", false); },
       {"provider.update|provider|p1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"provider credential", [&] { return recorder_->ProviderUpdate(Bg(), "p1", true); },
       {"credential.update|credential|p1|succeeded|NULL|local-admin|NULL|NULL",
        "provider.update|provider|p1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"zone", [&] { return recorder_->ZoneChange(Bg(), "z1"); },
       {"zone.change|zone|z1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"publication", [&] { return recorder_->NodePublicationChange(Bg(), "np1"); },
       {"node_publication.change|node_publication|np1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"ddns", [&] { return recorder_->DDNSRecordChange(Bg(), "d1"); },
       {"ddns_record.change|ddns_record|d1|succeeded|NULL|local-admin|NULL|NULL"}},
      {"dns with message", [&] {
         return recorder_->DNS(Bg(), "run1", "act1", "z1", "home.example.com", "update", "failed", messages);
       },
       {"dns.update|dns|z1|failed|home.example.com（provider refused）|local-admin|run1|act1"}},
      {"dns message only", [&] { return recorder_->DNS(Bg(), "run1", "act2", "z1", "", "create", "failed", messages); },
       {"dns.create|dns|z1|failed|provider refused|local-admin|run1|act2"}},
      {"dns empty first message", [&] {
         return recorder_->DNS(Bg(), "run1", "act3", "z1", "home.example.com", "delete", "succeeded", {"", "x"});
       },
       {"dns.delete|dns|z1|succeeded|home.example.com|local-admin|run1|act3"}},
      {"dns no messages", [&] {
         return recorder_->DNS(Bg(), "run1", "act4", "z1", "home.example.com", "create", "succeeded", {});
       },
       {"dns.create|dns|z1|succeeded|home.example.com|local-admin|run1|act4"}},
      {"reconcile with message", [&] {
         return recorder_->Reconcile(Bg(), "run1", "blocked", {"跳过 2 条同名冲突记录"});
       },
       {"reconcile|reconcile|run1|blocked|跳过 2 条同名冲突记录|local-admin|run1|NULL"}},
      {"reconcile without message", [&] { return recorder_->Reconcile(Bg(), "run2", "succeeded", {}); },
       {"reconcile|reconcile|run2|succeeded|NULL|local-admin|run2|NULL"}},
  };
  for (const Case& tc : cases) {
    t_.Exec("DELETE FROM audit_events");
    auto st = tc.record();
    ASSERT_TRUE(st.has_value()) << tc.name << ": " << st.error().Message();
    EXPECT_EQ(Stored(), tc.want) << tc.name;
  }
  t_.Exec("DELETE FROM audit_events");
  ASSERT_TRUE(recorder_->ProviderUpdate(Bg(), "p1", true).has_value());
  EXPECT_EQ(t_.Count("SELECT count(DISTINCT id) FROM audit_events"), 2);
}

TEST_F(AuditTest, ProviderUpdateStopsAfterAFailedCredentialEvent) {
  t_.Exec("CREATE TRIGGER refuse_credential BEFORE INSERT ON audit_events WHEN NEW.action = 'credential.update' "
          "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto st = recorder_->ProviderUpdate(Bg(), "p1", true);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), StartsWith("record audit event: "));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM audit_events"), 0);
}

}  // namespace
}  // namespace audit
