#include "internal/repository/reconcile_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/apperror/apperror.h"
#include "internal/repository/store_test_values.h"
#include "internal/repository/test_helpers.h"

namespace repository {
namespace {

using test_values::At;
using testing_helpers::Bg;
using testing_helpers::TestDB;
using ::testing::ElementsAre;
using ::testing::StartsWith;

class ReconcileStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto store = NewReconcileStore(t_.db());
    ASSERT_TRUE(store.has_value());
    store_.emplace(*store);
    t_.AddProvider("p1", "one");
    t_.AddZone("z1", "p1", "example.com");
  }

  static ReconcileAction Action(std::string id, std::string run_id = "run1", std::string action = "create") {
    ReconcileAction a;
    a.id = std::move(id);
    a.run_id = std::move(run_id);
    a.zone_id = "z1";
    a.owner = {"ddns_record", "d1"};
    a.action = std::move(action);
    a.record_name = "home.example.com";
    a.record_type = "A";
    a.record_value = "203.0.113.5";
    a.provider_record_id = "rec-1";
    a.result = "succeeded";
    a.duration = std::chrono::milliseconds(12);
    return a;
  }

  static ReconcileRun Run(std::string id, std::string_view started_at, std::string_view finished_at = "",
                          std::string status = "") {
    ReconcileRun run;
    run.id = std::move(id);
    if (!started_at.empty()) run.started_at = At(started_at);
    if (!finished_at.empty()) run.finished_at = At(finished_at);
    run.status = std::move(status);
    return run;
  }

  errs::Status StartRun(std::string id, std::string_view started_at) {
    return store_->Start(Bg(), Run(std::move(id), started_at));
  }

  TestDB t_;
  std::optional<ReconcileStore> store_;
};

TEST_F(ReconcileStoreTest, NilHandle) {
  auto nil = NewReconcileStore(nullptr);
  ASSERT_FALSE(nil.has_value());
  EXPECT_EQ(nil.error().Message(), "reconcile store database must not be nil");
}

TEST_F(ReconcileStoreTest, StartAndFinish) {
  ASSERT_TRUE(StartRun("run1", "2025-01-01T00:00:00.25Z").has_value());
  EXPECT_THAT(t_.Strings("SELECT started_at || ' ' || status || ' ' || (finished_at IS NULL) FROM reconcile_runs"),
              ElementsAre("2025-01-01T00:00:00.25Z running 1"));

  for (const ReconcileRun& bad : {Run("", "2025-01-01T00:00:00Z"), Run("run2", "")}) {
    auto st = store_->Start(Bg(), bad);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "invalid reconcile run start");
  }
  auto bad_status = store_->Start(Bg(), Run("run3", "2025-01-01T00:00:00Z", "", "done"));
  ASSERT_FALSE(bad_status.has_value());
  EXPECT_THAT(bad_status.error().Message(), StartsWith("start reconcile run: "));
  auto duplicate = StartRun("run1", "2025-01-01T00:00:00Z");
  ASSERT_FALSE(duplicate.has_value());
  EXPECT_EQ(apperror::KindOf(duplicate.error()), "internal");
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs"), 1);

  struct Case {
    std::string status;
    std::string stored;
  };
  const Case cases[] = {{"running", "failed"}, {"Succeeded", "failed"}, {"", "failed"},
                        {"blocked", "blocked"}, {"partial", "partial"}, {"succeeded", "succeeded"}};
  for (const Case& tc : cases) {
    // The start time given here is not written.
    ReconcileRun finish = Run("run1", "2030-01-01T00:00:00Z", "2025-01-01T00:01:00Z", tc.status);
    finish.created_count = 1;
    finish.updated_count = 2;
    finish.deleted_count = 3;
    finish.noop_count = 4;
    finish.conflict_count = 5;
    finish.error_count = 6;
    ASSERT_TRUE(store_->Finish(Bg(), finish).has_value());
    EXPECT_THAT(t_.Strings("SELECT status FROM reconcile_runs"), ElementsAre(tc.stored)) << tc.status;
  }
  EXPECT_THAT(t_.Strings("SELECT started_at || ' ' || finished_at || ' ' || created_count || updated_count || "
                         "deleted_count || noop_count || conflict_count || error_count FROM reconcile_runs"),
              ElementsAre("2025-01-01T00:00:00.25Z 2025-01-01T00:01:00Z 123456"));

  EXPECT_EQ(store_->Finish(Bg(), Run("run1", "")).error().Message(), "invalid reconcile run finish");
  EXPECT_EQ(store_->Finish(Bg(), Run("", "", "2025-01-01T00:00:00Z")).error().Message(),
            "invalid reconcile run finish");
  EXPECT_TRUE(store_->Finish(Bg(), Run("ghost", "", "2025-01-01T00:00:00Z")).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs"), 1);
}

TEST_F(ReconcileStoreTest, RecordAction) {
  ASSERT_TRUE(StartRun("run1", "2025-01-01T00:00:00Z").has_value());
  ReconcileAction noop;
  noop.action = "noop";
  EXPECT_TRUE(store_->RecordAction(Bg(), noop).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_actions"), 0);

  ReconcileAction full = Action("a1");
  full.duration = std::chrono::nanoseconds(1'999'999);
  ASSERT_TRUE(store_->RecordAction(Bg(), full).has_value());
  ReconcileAction conflict = Action("a2", "run1", "conflict");
  conflict.record_type = "";
  conflict.record_value = "";
  conflict.provider_record_id = "";
  conflict.owner = {"node_publication", ""};
  conflict.result = "skipped";
  conflict.error = "duplicate_dns_name";
  conflict.duration = std::chrono::nanoseconds(999'999);
  ASSERT_TRUE(store_->RecordAction(Bg(), conflict).has_value());
  EXPECT_THAT(
      t_.Strings("SELECT id || '|' || COALESCE(owner_kind, 'NULL') || '|' || COALESCE(owner_id, 'NULL') || '|' || "
                 "record_type || '|' || COALESCE(record_value, 'NULL') || '|' || COALESCE(provider_record_id, "
                 "'NULL') || '|' || result || '|' || COALESCE(error, 'NULL') || '|' || duration_ms "
                 "FROM reconcile_actions ORDER BY id"),
      ElementsAre("a1|ddns_record|d1|A|203.0.113.5|rec-1|succeeded|NULL|1",
                  "a2|NULL|NULL||NULL|NULL|skipped|duplicate_dns_name|0"));

  auto with = [](auto change) {
    ReconcileAction a = Action("a3");
    change(a);
    return a;
  };
  const ReconcileAction invalid[] = {
      with([](ReconcileAction& a) { a.id = ""; }),
      with([](ReconcileAction& a) { a.run_id = ""; }),
      with([](ReconcileAction& a) { a.zone_id = ""; }),
      with([](ReconcileAction& a) { a.action = ""; }),
      with([](ReconcileAction& a) { a.record_name = ""; }),
      with([](ReconcileAction& a) { a.record_type = ""; }),
      with([](ReconcileAction& a) { a.result = ""; }),
      with([](ReconcileAction& a) { a.duration = std::chrono::nanoseconds(-1); }),
  };
  for (const ReconcileAction& a : invalid) {
    auto st = store_->RecordAction(Bg(), a);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "invalid reconcile action");
  }
  const ReconcileAction refused[] = {
      with([](ReconcileAction& a) { a.run_id = "no-run"; }),
      with([](ReconcileAction& a) { a.action = "Create"; }),
      with([](ReconcileAction& a) { a.result = "done"; }),
  };
  for (const ReconcileAction& a : refused) {
    auto st = store_->RecordAction(Bg(), a);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().Message(), StartsWith("record reconcile action: "));
  }
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_actions"), 2);
}

TEST_F(ReconcileStoreTest, PruneHistoryKeepsTheNewestRuns) {
  // run001 to run200 start a second apart; run999 starts with run001.
  for (int i = 0; i <= 200; ++i) {
    const int seconds = i == 0 ? 1 : i;
    const std::string id = fmt::format("run{:03}", i == 0 ? 999 : i);
    ASSERT_TRUE(StartRun(id, fmt::format("2025-01-01T00:{:02}:{:02}Z", seconds / 60, seconds % 60)).has_value());
    ASSERT_TRUE(store_->RecordAction(Bg(), Action(fmt::format("act{:03}", i), id)).has_value());
  }
  // run999 and run001 both started at 00:00:01; run001 has the smaller ID.
  EXPECT_TRUE(store_->PruneHistory(Bg(), 0).has_value());
  EXPECT_TRUE(store_->PruneHistory(Bg(), -3).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs"), 201);

  ASSERT_TRUE(store_->PruneHistory(Bg(), kRunHistoryLimit).has_value());
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs"), 200);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs WHERE id = 'run001'"), 0);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs WHERE id = 'run999'"), 1);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_actions WHERE run_id = 'run001'"), 0);
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_actions"), 200);

  ASSERT_TRUE(store_->PruneHistory(Bg(), 3).has_value());
  EXPECT_THAT(t_.Strings("SELECT id FROM reconcile_runs ORDER BY id"), ElementsAre("run198", "run199", "run200"));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_actions"), 3);
}

TEST_F(ReconcileStoreTest, PruneFailureReportsTheRunDeletion) {
  ASSERT_TRUE(StartRun("old", "2025-01-01T00:00:00Z").has_value());
  ASSERT_TRUE(StartRun("new", "2025-01-02T00:00:00Z").has_value());
  ASSERT_TRUE(store_->RecordAction(Bg(), Action("a1", "old")).has_value());
  t_.Exec("CREATE TRIGGER keep_actions BEFORE DELETE ON reconcile_actions BEGIN SELECT RAISE(ABORT, 'kept'); END");
  auto st = store_->PruneHistory(Bg(), 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Message(), ::testing::HasSubstr("FOREIGN KEY"));
  EXPECT_EQ(t_.Count("SELECT count(*) FROM reconcile_runs"), 2);
}

}  // namespace
}  // namespace repository
