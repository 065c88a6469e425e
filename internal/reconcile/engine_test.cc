/*
 * Drives the reconcile engine through its public calls with fake providers behind it and checks
 * what each run leaves behind. A typical test seeds desired records with Want and existing ones
 * with Have, injects a failure or installs a hook, runs the engine, and then reads back the
 * outcome, the run and action rows, the audit events, the managed rows and the provider's records.
 * Failures, hooks, loggers and timeouts have to be in place before the run that is meant to see
 * them. The threaded tests order their events with hooks, gates and condition variables, not with
 * sleeps.
 */
#include "internal/reconcile/engine.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/reconcile/reconciletest/reconciletest.h"

namespace reconcile {
namespace detail_engine_test {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using reconciletest::DDNS;
using reconciletest::Harness;
using reconciletest::Publication;

// Carries no deadline and is never cancelled, so a deadline that a provider call or a hook sees in
// a run started with it was added on the way there.
const ctx::Context kCtx = ctx::Context::Background();

// Fails each request for random bytes, which makes the creation of a run ID fail before anything
// else can happen.
class FailingRandom final : public ident::Random {
 public:
  errs::Status Fill(std::span<uint8_t>) override { return errs::Fail(errs::New("no entropy")); }
};

// One captured call of the run outcome handler. The defaults are values a good run would not
// report, and an initializer with three values leaves the two context fields at them, so a test
// that checks those fields has to pass all five.
struct OutcomeCall {
  Result result;
  bool full_run = false;
  // The number of errors that no quota or policy report accounts for: four refusals that are all
  // reported give 0, while a refused delete or a failed plan gives 1.
  int64_t unexplained = -1;
  bool ctx_done = true;
  bool has_deadline = false;
};

// A run with nothing to do is still a full run: it gets an ID, a finished run row and one audit
// event.
TEST(EngineRun, NoZonesSucceedsWithZeroCounts) {
  Harness h;
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_TRUE(ident::IsID(out.result.id));
  EXPECT_EQ(out.result.created_count + out.result.updated_count + out.result.deleted_count +
                out.result.noop_count + out.result.conflict_count + out.result.error_count,
            0);
  EXPECT_FALSE(out.result.failure);
  auto run = h.runs->Run(out.result.id);
  ASSERT_TRUE(run);
  EXPECT_EQ(run->status, "succeeded");
  // Nothing advances the harness clock during the run, so the stored finish time can be compared
  // exactly.
  EXPECT_EQ(run->finished_at, h.clock->Now());
  auto events = h.audit->Events();
  ASSERT_THAT(events, SizeIs(1));
  EXPECT_EQ(events[0].action, "reconcile");
  EXPECT_EQ(events[0].resource_id, out.result.id);
  EXPECT_EQ(events[0].result, "succeeded");
  // The detail stays empty when there is neither a conflict nor an error to tell about.
  EXPECT_EQ(events[0].detail, "");
}

// The status rules, one scenario each.
TEST(EngineRun, StatusRules) {
  // One scenario: setup prepares a new harness, and the other fields are what the run must yield.
  // returns_error is checked against both out.err and result.failure, so the two have to be set or
  // unset together.
  struct Case {
    std::string name;
    std::function<void(Harness&)> setup;
    std::string status;
    int64_t errors;
    std::string audit_detail;
    bool returns_error;
  };
  // Taken together the cases give the rule: conflicts alone block the run, conflicts beside some
  // settled record do not, errors beside something that worked make it partial, and errors alone
  // make it failed.
  std::vector<Case> cases = {
      {"conflicts only", [](Harness& h) {
         // Two owners want the same name with different addresses, so neither is applied. The four
         // wanted records make two conflicts, one for www and one for api.
         auto z = h.AddZone("z1", "example.com");
         h.Want(z, Publication("n1"), "www", "100.64.0.1");
         h.Want(z, DDNS("d1"), "www", "203.0.113.1");
         h.Want(z, Publication("n2"), "api", "100.64.0.2");
         h.Want(z, DDNS("d2"), "api", "203.0.113.2");
       },
       "blocked", 0, "跳过 2 条同名冲突记录", false},
      {"conflicts and a noop", [](Harness& h) {
         auto z = h.AddZone("z1", "example.com");
         h.Want(z, Publication("n1"), "www", "100.64.0.1");
         h.Want(z, DDNS("d1"), "www", "203.0.113.1");
         // Wanted and already present with the same value, so this is a noop. That single noop is
         // enough to turn the status from blocked into succeeded.
         h.Want(z, Publication("n2"), "api", "100.64.0.2");
         h.Have(z, Publication("n2"), "api", "100.64.0.2");
       },
       "succeeded", 0, "跳过 1 条同名冲突记录", false},
      {"one zone fails to load, the other has nothing to do", [](Harness& h) {
         // Each zone has its own provider, so a listing failure can be given to one of them. The
         // noop in the healthy zone is what makes the run partial and not failed.
         auto a = h.AddZone("za", "a.example", "p1");
         h.AddZone("zb", "b.example", "p2");
         h.Want(a, Publication("n1"), "www", "100.64.0.1");
         h.Have(a, Publication("n1"), "www", "100.64.0.1");
         h.Provider("p2")->FailAlways(fakeprovider::Op::kList, fakeprovider::TemporaryError());
       },
       "partial", 1, "upstream unavailable", true},
      {"every zone fails to load", [](Harness& h) {
         h.AddZone("za", "a.example", "p1");
         h.AddZone("zb", "b.example", "p2");
         h.AddZone("zc", "c.example", "p3");
         // One error is counted for each zone, three in all, but the audit detail carries the
         // cause just once.
         for (auto p : {"p1", "p2", "p3"}) {
           h.Provider(p)->FailAlways(fakeprovider::Op::kList, fakeprovider::TemporaryError());
         }
       },
       "failed", 3, "upstream unavailable", true},
      {"a create whose managed row cannot be stored", [](Harness& h) {
         auto z = h.AddZone("z1", "example.com");
         h.Want(z, Publication("n1"), "www", "100.64.0.1");
         // The failure hits the managed row and not the provider's create, which is why the run
         // ends partial. A lone create that the provider itself refuses ends as failed.
         h.managed->FailEnsure(apperror::New(apperror::kConflict, "disk full"));
       },
       "partial", 1, "disk full", true},
      {"planning fails", [](Harness& h) {
         h.AddZone("z1", "example.com");
         // No zone gets as far as being applied, yet the run counts one error for the plan itself.
         h.ddns->Fail(apperror::New(apperror::kInternal, "list DDNS records: locked"));
       },
       "failed", 1, "list DDNS records: locked", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new harness for each case keeps the persistent failures of one scenario from reaching the
    // next.
    Harness h;
    c.setup(h);
    Outcome out = h.engine->Run(kCtx);
    EXPECT_EQ(out.result.status, c.status);
    EXPECT_EQ(out.result.error_count, c.errors);
    EXPECT_EQ(static_cast<bool>(out.err), c.returns_error) << out.err.Message();
    EXPECT_EQ(static_cast<bool>(out.result.failure), c.returns_error);
    auto run = h.runs->Run(out.result.id);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->status, c.status);
    EXPECT_EQ(run->error_count, c.errors);
    auto events = h.audit->Events();
    // Events of single DNS operations are recorded before the event of the run, so the run's own
    // event is the last one.
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().action, "reconcile");
    EXPECT_EQ(events.back().result, c.status);
    EXPECT_EQ(events.back().detail, c.audit_detail);
  }
}

TEST(EngineRun, PlanningFailureIsRecordedAndReported) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  // Present but not wanted, so a completed plan would hold a delete for it. That is what gives the
  // check for zero mutations its meaning.
  h.Have(z, DDNS("d1"), "home", "203.0.113.1");
  h.publications->Fail(errs::New("build node publications: boom"));
  std::vector<OutcomeCall> outcomes;
  h.engine->SetRunOutcomeHandler([&](const ctx::Context&, const Result& r, bool full, int64_t n) {
    outcomes.push_back({r, full, n});
  });
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.err.Message(), "create reconciliation plan: build node publications: boom");
  EXPECT_EQ(out.result.status, "failed");
  ASSERT_TRUE(out.result.failure);
  // The injected error carries no kind of its own and is reported as internal.
  EXPECT_EQ(out.result.failure->kind, "internal");
  ASSERT_THAT(outcomes, SizeIs(1));
  EXPECT_TRUE(outcomes[0].full_run);
  EXPECT_EQ(outcomes[0].unexplained, 1);
  // Nothing was touched at the provider: the DDNS record is not deleted
  // although only the node publication contributor failed.
  EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
  EXPECT_THAT(h.Provider("p1")->Records("example.com"), SizeIs(1));
  EXPECT_THAT(h.runs->Actions(), IsEmpty());
}

// One zone holds each kind of action exactly once: a create, an update, a noop, a delete and a
// conflict. The owner IDs hint at which is which, and the rest of the test follows each action
// through every place that records it.
TEST(EngineRun, MixedZoneCountsRowsAuditAndManagedRecords) {
  Harness h;
  reconciletest::CaptureLog log;
  h.engine->SetLogger(log.Logger());
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("create"), "new", "100.64.0.1");
  h.Want(z, Publication("update"), "moved", "100.64.0.9");
  h.Have(z, Publication("update"), "moved", "100.64.0.2");
  h.Want(z, Publication("same"), "same", "100.64.0.3");
  h.Have(z, Publication("same"), "same", "100.64.0.3");
  // Kept because the record is gone after the run, while the action row of the delete must still
  // name its provider ID.
  provider::Record gone = h.Have(z, DDNS("gone"), "gone", "203.0.113.5");
  h.Want(z, Publication("c1"), "clash", "100.64.0.7");
  h.Want(z, DDNS("c2"), "clash", "203.0.113.7");

  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err) << out.err.Message();
  const Result& r = out.result;
  EXPECT_EQ(r.status, "succeeded");
  EXPECT_EQ(r.created_count, 1);
  EXPECT_EQ(r.updated_count, 1);
  EXPECT_EQ(r.deleted_count, 1);
  EXPECT_EQ(r.noop_count, 1);
  EXPECT_EQ(r.conflict_count, 1);
  EXPECT_EQ(r.error_count, 0);
  // The created, the updated and the unchanged record make 1 + 1 + 1 = 3. The deleted record and
  // the conflicting name add nothing.
  EXPECT_EQ(r.confirmed_count, 3);

  // Provider state.
  std::vector<std::string> names;
  for (const auto& rec : h.Provider("p1")->Records("example.com")) {
    names.push_back(rec.name + "=" + rec.value);
    // Only the record the engine created itself has to bear an ID as its marker; the other two
    // were seeded by the harness.
    if (rec.name == "new.example.com") {
      EXPECT_TRUE(ident::IsID(rec.marker)) << rec.marker;
    }
  }
  EXPECT_THAT(names, ::testing::UnorderedElementsAre("moved.example.com=100.64.0.9",
                                                     "same.example.com=100.64.0.3",
                                                     "new.example.com=100.64.0.1"));
  // Managed rows follow.
  auto rows = h.managed->All();
  // Rows remain for moved, same and new. The row of the deleted record goes with it, and the
  // conflicting name never gets one.
  ASSERT_THAT(rows, SizeIs(3));
  for (const auto& row : rows) {
    EXPECT_NE(row.owner, DDNS("gone"));
    if (row.owner == Publication("create")) {
      EXPECT_TRUE(ident::IsID(row.id));
      EXPECT_EQ(row.last_applied_at, h.clock->Now());
    }
    if (row.owner == Publication("update")) {
      EXPECT_EQ(row.value, "100.64.0.9");
    }
  }

  // Action rows: conflict, create, delete, update (no noop).
  auto actions = h.runs->ActionsOf(r.id);
  ASSERT_THAT(actions, SizeIs(4));
  std::map<std::string, ReconcileAction> by_kind;
  // Each kind occurs once here, so no entry overwrites another. A kind that is missing would give
  // an empty row below and fail the comparisons instead of crashing.
  for (const auto& a : actions) by_kind[a.action] = a;
  EXPECT_EQ(by_kind["conflict"].result, "skipped");
  EXPECT_EQ(by_kind["conflict"].error, "desired DNS state contains a naming conflict");
  EXPECT_EQ(by_kind["conflict"].record_name, "clash.example.com");
  // A conflict never reaches the provider, so its row has no provider record ID and no duration.
  EXPECT_EQ(by_kind["conflict"].provider_record_id, "");
  EXPECT_EQ(by_kind["conflict"].duration, timeutil::Duration{});
  EXPECT_EQ(by_kind["create"].result, "succeeded");
  EXPECT_EQ(by_kind["create"].owner, Publication("create"));
  EXPECT_EQ(by_kind["create"].record_value, "100.64.0.1");
  EXPECT_FALSE(by_kind["create"].provider_record_id.empty());
  EXPECT_EQ(by_kind["delete"].provider_record_id, gone.id);
  EXPECT_EQ(by_kind["delete"].owner, DDNS("gone"));
  EXPECT_EQ(by_kind["update"].zone_id, "z1");
  for (const auto& a : actions) EXPECT_TRUE(ident::IsID(a.id));

  // Audit: three DNS events (succeeded, record name as detail) and the run.
  auto events = h.audit->Events();
  ASSERT_THAT(events, SizeIs(4));
  std::vector<std::string> kinds;
  // The order of the three DNS events among themselves is left open; only the run's event has a
  // known place, after them.
  for (size_t i = 0; i < 3; ++i) {
    kinds.push_back(events[i].action);
    EXPECT_EQ(events[i].result, "succeeded");
    EXPECT_EQ(events[i].resource_id, "z1");
    EXPECT_EQ(events[i].run_id, r.id);
    EXPECT_TRUE(ident::IsID(events[i].action_id));
  }
  EXPECT_THAT(kinds, ::testing::UnorderedElementsAre("dns.create", "dns.update", "dns.delete"));
  EXPECT_EQ(events[3].detail, "跳过 1 条同名冲突记录");

  // Logs: one line per conflict and mutation, one for the run.
  auto lines = log.WithMessage("DNS reconcile operation");
  ASSERT_THAT(lines, SizeIs(4));
  for (const auto& line : lines) {
    EXPECT_EQ(line.level, logging::Level::kInfo);
    EXPECT_EQ(reconciletest::CaptureLog::Attr(line, "provider_id"), "p1");
    if (reconciletest::CaptureLog::Attr(line, "operation") == "conflict") {
      EXPECT_EQ(reconciletest::CaptureLog::Attr(line, "result"), "skipped");
      EXPECT_EQ(reconciletest::CaptureLog::Attr(line, "reason"),
                "desired DNS state contains a naming conflict");
    } else {
      EXPECT_FALSE(reconciletest::CaptureLog::HasAttr(line, "error"));
    }
  }
  auto done = log.WithMessage("reconcile run completed");
  ASSERT_THAT(done, SizeIs(1));
  EXPECT_EQ(done[0].level, logging::Level::kInfo);
  EXPECT_EQ(reconciletest::CaptureLog::Attr(done[0], "created"), "1");
  EXPECT_EQ(reconciletest::CaptureLog::Attr(done[0], "conflicts"), "1");
  EXPECT_EQ(reconciletest::CaptureLog::Attr(done[0], "operation"), "reconcile");

  // A second run finds nothing to do and lists each zone once.
  h.Provider("p1")->ResetCalls();
  Outcome again = h.engine->Run(kCtx);
  ASSERT_FALSE(again.err);
  // The records that were created, updated and unchanged in the first run are all noops now. The
  // conflict is still there, because skipping it settles nothing.
  EXPECT_EQ(again.result.noop_count, 3);
  EXPECT_EQ(again.result.conflict_count, 1);
  EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
  EXPECT_EQ(h.Provider("p1")->CallCount(fakeprovider::Op::kList), 1);
}

// The same failure is told at different lengths: out.err holds the whole chain with operation,
// name and kind, the action row, the log line and the run's audit event hold only the cause, and
// the DNS audit event puts the record name before it.
TEST(EngineRun, FailedCreateIsLoggedAuditedAndRecorded) {
  Harness h;
  reconciletest::CaptureLog log;
  h.engine->SetLogger(log.Logger());
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  h.Provider("p1")->FailNext(fakeprovider::Op::kCreate,
                             apperror::New(apperror::kTemporary, "provider busy"));
  Outcome out = h.engine->Run(kCtx);
  // The refused create was the only action, so nothing offsets the error and the run is failed,
  // not partial.
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.err.Message(),
            "apply create DNS record \"www.example.com\" \"A\": temporary error: provider busy");
  ASSERT_TRUE(out.result.failure);
  EXPECT_EQ(out.result.failure->kind, "temporary");
  EXPECT_EQ(out.result.failure->cause, "provider busy");
  auto actions = h.runs->ActionsOf(out.result.id);
  ASSERT_THAT(actions, SizeIs(1));
  EXPECT_EQ(actions[0].result, "failed");
  EXPECT_EQ(actions[0].error, "provider busy");
  // The provider made no record, so there is no ID to store, and no managed row may claim one
  // either.
  EXPECT_EQ(actions[0].provider_record_id, "");
  auto events = h.audit->Events();
  ASSERT_THAT(events, SizeIs(2));
  EXPECT_EQ(events[0].action, "dns.create");
  EXPECT_EQ(events[0].result, "failed");
  EXPECT_EQ(events[0].detail, "www.example.com（provider busy）");
  EXPECT_EQ(events[1].detail, "provider busy");
  auto lines = log.WithMessage("DNS reconcile operation");
  ASSERT_THAT(lines, SizeIs(1));
  EXPECT_EQ(lines[0].level, logging::Level::kError);
  EXPECT_EQ(reconciletest::CaptureLog::Attr(lines[0], "error"), "provider busy");
  EXPECT_THAT(h.managed->All(), IsEmpty());
  EXPECT_EQ(log.WithMessage("reconcile run completed").at(0).level, logging::Level::kError);
}

// Pruning happens in every run, not now and then, so 205 runs make 205 prune calls. With 200 runs
// kept, five have to go, and the very first is among them.
TEST(EngineRun, PrunesHistoryTo200Runs) {
  Harness h;
  std::string first;
  for (int i = 0; i < 205; ++i) {
    // Gives each run a time of its own, so that which runs are the oldest does not depend on ties.
    h.clock->Advance(std::chrono::seconds(1));
    Outcome out = h.engine->Run(kCtx);
    ASSERT_FALSE(out.err);
    if (i == 0) first = out.result.id;
  }
  EXPECT_EQ(h.runs->PruneCalls(), 205);
  EXPECT_EQ(h.runs->LastPruneKeep(), 200);
  EXPECT_THAT(h.runs->Runs(), SizeIs(200));
  EXPECT_FALSE(h.runs->Run(first));
}

// Four operations are refused but only three owners are behind them: d1 with two creates, n1 with
// an update, d2 with a create. That gives 4 errors and 3 disabled owners, reported as one quota
// event and two policy events.
TEST(EngineRun, RefusalsReachTheirHooksOncePerOwner) {
  Harness h;
  auto z = h.AddZone("z1", "free.example");
  // d1 wants two records, both refused for quota; n1's update is refused by
  // the IP policy; d2's create is refused by policy text only.
  h.Want(z, DDNS("d1"), "home", "203.0.113.1", "A");
  h.Want(z, DDNS("d1"), "home", "2001:db8::1", "AAAA");
  h.Want(z, Publication("n1"), "pc", "100.64.0.2");
  h.Have(z, Publication("n1"), "pc", "100.64.0.1");
  h.Want(z, DDNS("d2"), "nas", "203.0.113.9");
  // The rule looks at the operation and the name but not at the record type, so the A and the AAAA
  // record of home are both refused. An empty error lets any other call pass.
  h.Provider("p1")->SetErrorRule(
      [](fakeprovider::Op op, std::string_view, const provider::Record& r) -> errs::Error {
        if (op == fakeprovider::Op::kCreate && r.name == "home.free.example") {
          return fakeprovider::QuotaExceededError();
        }
        if (op == fakeprovider::Op::kUpdate) return fakeprovider::IPPolicyRejectedError();
        if (op == fakeprovider::Op::kCreate && r.name == "nas.free.example") {
          return errs::New("当前解析策略仅允许公共互联网地址");
        }
        return {};
      });
  std::vector<std::vector<QuotaOverflowEvent>> quota_calls;
  std::vector<std::vector<PolicyRejectionEvent>> policy_calls;
  std::vector<OutcomeCall> outcomes;
  h.engine->SetQuotaOverflowHandler(
      [&](const ctx::Context&, const std::vector<QuotaOverflowEvent>& e) { quota_calls.push_back(e); });
  h.engine->SetPolicyRejectionHandler([&](const ctx::Context&,
                                          const std::vector<PolicyRejectionEvent>& e) {
    policy_calls.push_back(e);
  });
  h.engine->SetRunOutcomeHandler([&](const ctx::Context&, const Result& r, bool full, int64_t n) {
    outcomes.push_back({r, full, n});
  });

  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.result.status, "failed");
  EXPECT_EQ(out.result.error_count, 4);
  EXPECT_EQ(out.result.auto_disabled_count, 3);
  ASSERT_THAT(quota_calls, SizeIs(1));
  // Both refused records of d1 collapse into a single event for their owner.
  ASSERT_THAT(quota_calls[0], SizeIs(1));
  EXPECT_EQ(quota_calls[0][0].owner, DDNS("d1"));
  EXPECT_EQ(quota_calls[0][0].zone_name, "free.example");
  EXPECT_EQ(quota_calls[0][0].zone_id, "z1");
  EXPECT_EQ(quota_calls[0][0].cause, "DNS record quota exceeded: 已达到最大解析记录数上限");
  ASSERT_THAT(policy_calls, SizeIs(1));
  ASSERT_THAT(policy_calls[0], SizeIs(2));
  std::map<std::string, PolicyRejectionEvent> policy;
  // Indexed by owner, because the order of the events within the one call is not part of the
  // contract checked here.
  for (const auto& e : policy_calls[0]) policy[e.owner.id] = e;
  EXPECT_EQ(policy["n1"].target_ip, "100.64.0.2");
  EXPECT_EQ(policy["n1"].inferred_policy, "private_tailscale");
  EXPECT_EQ(policy["n1"].record_name, "pc.free.example");
  EXPECT_EQ(policy["d2"].inferred_policy, "public");
  ASSERT_THAT(outcomes, SizeIs(1));
  // Each of the four errors is covered by a quota or policy report, so none is left unexplained.
  EXPECT_EQ(outcomes[0].unexplained, 0);
  EXPECT_EQ(outcomes[0].result.auto_disabled_count, 3);
}

// The same refusal that would disable an owner on a create or update is only a plain error on a
// delete. The record here is no longer wanted by anyone, so no report is made, nothing is
// disabled, and the error counts as unexplained.
TEST(EngineRun, DeleteRefusedByPolicyIsNotAReport) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Have(z, DDNS("old"), "old", "203.0.113.1");
  h.Provider("p1")->FailAlways(fakeprovider::Op::kDelete, fakeprovider::IPPolicyRejectedError());
  int policy_calls = 0;
  std::vector<OutcomeCall> outcomes;
  h.engine->SetPolicyRejectionHandler(
      [&](const ctx::Context&, const std::vector<PolicyRejectionEvent>&) { ++policy_calls; });
  h.engine->SetRunOutcomeHandler([&](const ctx::Context&, const Result& r, bool full, int64_t n) {
    outcomes.push_back({r, full, n});
  });
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(policy_calls, 0);
  EXPECT_EQ(out.result.auto_disabled_count, 0);
  ASSERT_THAT(outcomes, SizeIs(1));
  EXPECT_EQ(outcomes[0].unexplained, 1);
  // The managed row stays when the provider refused.
  EXPECT_THAT(h.managed->All(), SizeIs(1));
}

// A caller that leaves during the run must not take the follow-up work with it: the hooks get a
// context that is still live after the cancellation and has a deadline of its own, at most five
// seconds away.
TEST(EngineRun, HooksRunOnADetachedBookkeepingContext) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, DDNS("d1"), "home", "203.0.113.1");
  h.Provider("p1")->FailAlways(fakeprovider::Op::kCreate, fakeprovider::QuotaExceededError());
  auto [caller, cancel] = ctx::WithCancel(kCtx);
  // Starts as false, and the remaining time starts empty, so the test also fails when the quota
  // hook is never called.
  bool quota_ctx_live = false;
  std::optional<ctx::Duration> quota_left;
  std::vector<OutcomeCall> outcomes;
  h.engine->SetQuotaOverflowHandler([&](const ctx::Context& c, const std::vector<QuotaOverflowEvent>&) {
    quota_ctx_live = !c.Done();
    quota_left = c.Remaining();
  });
  h.engine->SetRunOutcomeHandler([&](const ctx::Context& c, const Result& r, bool full,
                                     int64_t n) {
    outcomes.push_back({r, full, n, c.Done(), c.Deadline().has_value()});
  });
  // The caller gives up while the provider call is in flight.
  h.Provider("p1")->SetSleeper([cancel = cancel](const ctx::Context&, timeutil::Duration) {
    // The sleeper runs for the listing as well as for the create, so this may be called more than
    // once. No error is returned, which lets the provider call go on to its quota refusal;
    // otherwise the hook would have nothing to report.
    cancel();
    return errs::Error();
  });
  h.Provider("p1")->SetLatency(std::chrono::milliseconds(1));
  Outcome out = h.engine->Run(caller);
  EXPECT_TRUE(caller.Done());
  EXPECT_TRUE(quota_ctx_live);
  ASSERT_TRUE(quota_left);
  EXPECT_LE(*quota_left, std::chrono::seconds(5));
  ASSERT_THAT(outcomes, SizeIs(1));
  EXPECT_FALSE(outcomes[0].ctx_done);
  EXPECT_TRUE(outcomes[0].has_deadline);
  // The final status reached the run row although the caller's context had ended long before.
  EXPECT_EQ(h.runs->Run(out.result.id)->status, out.result.status);
}

TEST(EngineRun, EveryProviderCallHasTheRequestTimeout) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  h.Want(z, Publication("n2"), "api", "100.64.0.2");
  // The listing is made by the loader and the creates by the engine, and each has a timeout
  // setting of its own. Both have to be set for all three calls to show the short limit.
  h.engine->SetRequestTimeout([] { return std::chrono::milliseconds(250); });
  h.loader->SetRequestTimeout([] { return std::chrono::milliseconds(250); });
  std::vector<std::optional<ctx::Duration>> remaining;
  // Counts sleeper calls: the first is the listing, the second and third are the creates, so the
  // check for 3 below hits the second create.
  int calls = 0;
  h.Provider("p1")->SetLatency(std::chrono::milliseconds(1));
  h.Provider("p1")->SetSleeper([&](const ctx::Context& c, timeutil::Duration) -> errs::Error {
    remaining.push_back(c.Remaining());
    // The second create stalls until its deadline.
    if (++calls == 3) return ctx::DeadlineExceeded();
    return {};
  });
  Outcome out = h.engine->Run(kCtx);
  ASSERT_THAT(remaining, SizeIs(3));  // one listing, two creates
  for (const auto& left : remaining) {
    ASSERT_TRUE(left);
    // Some of the 250 ms may have passed before the sleeper looks, so the limit is an upper bound
    // and not an exact value.
    EXPECT_LE(*left, std::chrono::milliseconds(250));
  }
  // One create went through and one ran out of time, which makes the run partial.
  EXPECT_EQ(out.result.status, "partial");
  EXPECT_EQ(out.result.created_count, 1);
  EXPECT_THAT(out.err.Message(), HasSubstr("context deadline exceeded"));
}

TEST(EngineRun, DefaultRequestTimeoutIs30Seconds) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  // A timeout of zero does not mean that calls expire at once or never; the engine then uses its
  // default.
  h.engine->SetRequestTimeout([] { return timeutil::Duration{0}; });
  std::optional<ctx::Duration> left;
  h.Provider("p1")->SetLatency(std::chrono::milliseconds(1));
  h.Provider("p1")->SetSleeper([&](const ctx::Context& c, timeutil::Duration) -> errs::Error {
    // Each call overwrites the value, so what remains is from the last one, the create, which runs
    // under the engine's timeout and not the loader's.
    left = c.Remaining();
    return {};
  });
  ASSERT_FALSE(h.engine->Run(kCtx).err);
  ASSERT_TRUE(left);
  // The window of one second allows for the time that passes between setting the deadline and
  // reading it.
  EXPECT_GT(*left, std::chrono::seconds(29));
  EXPECT_LE(*left, std::chrono::seconds(30));
}

// The run row comes first. If it cannot be stored, nothing that depends on it may happen: no
// listing at the provider, no log line, no hook call, and the outcome holds neither ID nor status.
TEST(EngineRun, RunRowThatCannotStartStopsTheRun) {
  Harness h;
  reconciletest::CaptureLog log;
  h.engine->SetLogger(log.Logger());
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  h.runs->FailStart(errs::New("start reconcile run: database is locked"));
  int hook_calls = 0;
  h.engine->SetRunOutcomeHandler([&](const ctx::Context&, const Result&, bool, int64_t) { ++hook_calls; });
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.err.Message(), "start reconcile run: database is locked");
  EXPECT_EQ(out.result.id, "");
  EXPECT_EQ(out.result.status, "");
  EXPECT_EQ(hook_calls, 0);
  EXPECT_THAT(log.Records(), IsEmpty());
  EXPECT_EQ(h.Provider("p1")->CallCount(fakeprovider::Op::kList), 0);
}

// The ID is drawn before the run row is written, so a failing random source leaves no row behind,
// and the outcome has no ID to give out.
TEST(EngineRun, RandomSourceFailureStoresNothing) {
  Harness h;
  h.engine->SetRandom(std::make_shared<FailingRandom>());
  Outcome out = h.engine->Run(kCtx);
  EXPECT_THAT(out.err.Message(), ::testing::StartsWith("create reconcile run ID: "));
  EXPECT_EQ(out.result.id, "");
  EXPECT_THAT(h.runs->Runs(), IsEmpty());
}

// By the time these stores fail the DNS change is already made, so the outcome must still report
// it as succeeded. The failures of the audit store are logged instead.
TEST(EngineRun, BookkeepingFailuresDoNotChangeTheResult) {
  Harness h;
  reconciletest::CaptureLog log;
  h.engine->SetLogger(log.Logger());
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  h.runs->FailFinish(errs::New("finish reconcile run: locked"));
  h.runs->FailRecordAction(errs::New("record reconcile action: locked"));
  h.audit->Fail(errs::New("record audit event: locked"));
  Outcome out = h.engine->Run(kCtx);
  EXPECT_FALSE(out.err);
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(out.result.created_count, 1);
  // The audit store refuses two events, one for the run and one for the create, and each leaves
  // its own log line.
  EXPECT_THAT(log.WithMessage("record reconcile audit event failed"), SizeIs(1));
  EXPECT_THAT(log.WithMessage("record DNS audit event failed"), SizeIs(1));
}

TEST(EngineRun, RunAfterSourceSyncRunsEveryZone) {
  // Neither an empty list nor a source that matches nothing narrows the run: both zones get their
  // create in either case.
  for (const std::vector<std::string>& sources :
       {std::vector<std::string>{}, std::vector<std::string>{"unrelated-source"}}) {
    Harness h;
    auto a = h.AddZone("za", "a.example", "p1");
    auto b = h.AddZone("zb", "b.example", "p2");
    h.Want(a, Publication("n1"), "www", "100.64.0.1");
    h.Want(b, DDNS("d1"), "home", "203.0.113.1");
    Outcome out = h.engine->RunAfterSourceSync(kCtx, sources);
    ASSERT_FALSE(out.err);
    EXPECT_EQ(out.result.created_count, 2);
  }
}

// Here the zone is planned without trouble and fails only when its actions are about to be
// applied. Its create is not made and counts as one error, while the other zone's create goes
// through, so the run is partial.
TEST(EngineRun, ZonesAfterAFailedZoneAreStillApplied) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  auto b = h.AddZone("zb", "b.example", "p2");
  h.Want(a, Publication("n1"), "www", "100.64.0.1");
  h.Want(b, Publication("n2"), "www", "100.64.0.2");
  // The loader reads the zone first; the engine's own read then fails.
  h.zones->FailGetAfter("za", 1, apperror::New(apperror::kNotFound, "DNS zone not found"));
  Outcome out = h.engine->Run(kCtx);
  EXPECT_EQ(out.result.status, "partial");
  EXPECT_EQ(out.result.error_count, 1);
  EXPECT_EQ(out.result.created_count, 1);
  EXPECT_EQ(out.err.Message(),
            "load DNS zone \"za\" for reconcile: not_found error: DNS zone not found");
}

TEST(EngineRunOwner, OnlyTheOwnersActionsAreApplied) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  auto b = h.AddZone("zb", "b.example", "p2");
  h.Want(a, DDNS("d1"), "home", "203.0.113.1");
  h.Want(a, Publication("n1"), "pc", "100.64.0.1");
  h.Want(b, DDNS("d1"), "home", "203.0.113.1");
  // Nobody wants this record, so a full run would delete it. A run for d1 has to leave it alone.
  h.Have(b, DDNS("other"), "stale", "203.0.113.9");
  std::vector<OutcomeCall> outcomes;
  h.engine->SetRunOutcomeHandler([&](const ctx::Context&, const Result& r, bool full, int64_t n) {
    outcomes.push_back({r, full, n});
  });
  Outcome out = h.engine->RunOwner(kCtx, DDNS("d1"));
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.created_count, 2);
  EXPECT_EQ(out.result.deleted_count, 0);
  // Only home is created in the first zone, since pc belongs to n1. The second zone holds the new
  // home record and the untouched stale one.
  EXPECT_THAT(h.Provider("p1")->Records("a.example"), SizeIs(1));
  EXPECT_THAT(h.Provider("p2")->Records("b.example"), SizeIs(2));
  ASSERT_THAT(outcomes, SizeIs(1));
  EXPECT_FALSE(outcomes[0].full_run);
  // A run for one owner adds a run row like any other, so it prunes the history too.
  EXPECT_EQ(h.runs->PruneCalls(), 1);
}

// The pending create of n1 is there to show that another owner's work is neither done nor counted.
TEST(EngineRunOwner, OwnerWithoutActionsSucceedsWithZeroCounts) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  h.Want(a, Publication("n1"), "pc", "100.64.0.1");
  Outcome out = h.engine->RunOwner(kCtx, DDNS("nobody"));
  ASSERT_FALSE(out.err);
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(out.result.created_count + out.result.error_count, 0);
}

TEST(EngineRunOwner, FailedZoneCountsOnlyWhenItConcernsTheOwner) {
  Harness h;
  auto a = h.AddZone("za", "a.example", "p1");
  auto b = h.AddZone("zb", "b.example", "p2");
  h.Want(a, DDNS("d1"), "home", "203.0.113.1");
  h.Want(b, DDNS("d2"), "home", "203.0.113.2");
  // The failure has to last, because both runs below try to list this zone.
  h.Provider("p1")->FailAlways(fakeprovider::Op::kList, fakeprovider::TemporaryError());

  // d1 wants a record in the zone that cannot be listed, so the failure is its own and leaves
  // nothing that worked.
  Outcome mine = h.engine->RunOwner(kCtx, DDNS("d1"));
  EXPECT_EQ(mine.result.status, "failed");
  EXPECT_EQ(mine.result.error_count, 1);
  EXPECT_THAT(mine.err.Message(), HasSubstr("load actual DNS state for zone \"a.example\""));

  // d2 wants a record only in the healthy zone. The first zone still fails to load, but that is
  // left out of this owner's result.
  Outcome other = h.engine->RunOwner(kCtx, DDNS("d2"));
  ASSERT_FALSE(other.err);
  EXPECT_EQ(other.result.status, "succeeded");
  EXPECT_EQ(other.result.created_count, 1);
}

// The first owner has no ID and the second is of a kind that cannot own records. Both are turned
// down before a run row exists.
TEST(EngineRunOwner, InvalidOwnerIsRefusedBeforeTheRun) {
  for (const dnsrecord::OwnerRef& owner :
       {dnsrecord::OwnerRef{"ddns_record", ""}, dnsrecord::OwnerRef{"source", "s1"}}) {
    Harness h;
    Outcome out = h.engine->RunOwner(kCtx, owner);
    EXPECT_TRUE(out.err);
    EXPECT_EQ(out.result.id, "");
    EXPECT_THAT(h.runs->Runs(), IsEmpty());
  }
}

// The outcome hook runs while the run still holds the engine lock, so waiting for the lock inside
// it would never end. Run, Preview and ForceDeleteManagedRecord each have to return the re-entry
// error at once instead.
TEST(EngineLock, HookThatReentersTheEngineGetsAnError) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  Outcome inner_run;
  errs::Error inner_preview;
  Outcome inner_delete;
  h.engine->SetRunOutcomeHandler([&](const ctx::Context& c, const Result&, bool, int64_t) {
    inner_run = h.engine->Run(c);
    inner_preview = errs::ErrorOf(h.engine->Preview(c));
    inner_delete = h.engine->ForceDeleteManagedRecord(c, "z1", "m1", {});
  });
  Outcome out = h.engine->Run(kCtx);
  ASSERT_FALSE(out.err);
  EXPECT_TRUE(errs::Is(inner_run.err, ErrEngineReentered()));
  EXPECT_TRUE(errs::Is(inner_preview, ErrEngineReentered()));
  EXPECT_TRUE(errs::Is(inner_delete.err, ErrEngineReentered()));
  // Only the outer run has a row; the nested call was refused before it could store one.
  EXPECT_THAT(h.runs->Runs(), SizeIs(1));
  // The lock was released: the engine works again.
  EXPECT_FALSE(h.engine->Run(kCtx).err);
}

TEST(EngineLock, CancelledWaiterGivesUp) {
  Harness h;
  auto [c, cancel] = ctx::WithCancel(kCtx);
  errs::Error waited;
  // The context and its cancel function come from a structured binding and are copied into the
  // handler by name, as is the case in the other tests that do this.
  h.engine->SetRunOutcomeHandler([&, cancel = cancel, c = c](const ctx::Context&, const Result&,
                                                             bool, int64_t) {
    // Another thread waits for the lock held by this run and is cancelled.
    std::thread other([&] { waited = h.engine->Run(c).err; });
    // Has to come before the join. The lock is not released until this hook returns, so joining a
    // waiter that is not cancelled would block both threads for good. It does not matter whether
    // the other thread is already waiting when the cancellation comes.
    cancel();
    other.join();
  });
  ASSERT_FALSE(h.engine->Run(kCtx).err);
  EXPECT_TRUE(errs::Is(waited, ctx::Canceled()));
}

// Callers that find the engine taken enter in the order they came, never
// two at once, also when some of them leave while they wait: those never
// enter and hold back nobody behind them.
TEST(EngineLock, WaitersEnterInTheOrderTheyCame) {
  constexpr int kWaiters = 24;
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, DDNS("d1"), "home", "203.0.113.1");
  // Stops the holder's run inside its create, which keeps the engine lock taken for as long as the
  // test needs to build up the queue.
  reconciletest::CallGate create(h.Provider("p1"), fakeprovider::Op::kCreate);
  std::thread holder([&] { (void)h.engine->Run(kCtx); });
  // Returns once the create has arrived at the provider, so from here on the holder is sure to
  // have the lock.
  create.Reached();

  // Guards the counters and the entry list below, which the waiters and the main thread share.
  std::mutex mu;
  std::condition_variable cv;
  int queued = 0;
  std::vector<int> entered;
  int holders = 0;
  int most_holders = 0;
  // Called when a caller has to wait for the lock. It is installed after the holder got in, so
  // only the waiters are counted.
  h.engine->SetLockWaitHook([&] {
    {
      std::lock_guard lock(mu);
      ++queued;
    }
    cv.notify_all();
  });
  // Sized in advance so that each thread writes only its own element. That needs no lock, since
  // the elements are read after the joins.
  std::vector<errs::Error> errors(kWaiters);
  std::vector<ctx::CancelFunc> leave;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    auto [c, cancel] = ctx::WithCancel(kCtx);
    leave.push_back(cancel);
    waiters.emplace_back([&, i, c = c] {
      // RemoveOwners serves as a probe because it calls back twice while it holds the lock. The
      // first callback notes the entry and the second the exit, so two callers inside at once
      // would push most_holders to 2.
      auto got = h.engine->RemoveOwners(
          c,
          [&, i](const ctx::Context&) -> errs::Result<std::vector<OwnerZone>> {
            std::lock_guard lock(mu);
            entered.push_back(i);
            most_holders = std::max(most_holders, ++holders);
            // No zones means nothing to clean up, so the call consists of little more than its two
            // callbacks.
            return std::vector<OwnerZone>{};
          },
          [&](const ctx::Context&, const OwnerCleanup&) {
            std::lock_guard lock(mu);
            --holders;
          });
      if (!got) errors[i] = got.error();
    });
    // The next one comes once this one waits.
    std::unique_lock lock(mu);
    // Without this wait the threads would queue in whatever order they were scheduled, and there
    // would be no known order to compare with.
    cv.wait(lock, [&] { return queued == i + 1; });
  }
  // Every third waiter leaves; the others wait on.
  std::vector<int> stayed;
  for (int i = 0; i < kWaiters; ++i) {
    // Picks 1, 4, 7 and so on up to 22, so 8 of the 24 leave and 16 stay, with leavers spread
    // between those who wait on.
    if (i % 3 == 1) {
      leave[i]();
      // Joined while the gate is still closed, which proves that a leaver returns without waiting
      // for the lock to become free.
      waiters[i].join();
    } else {
      stayed.push_back(i);
    }
  }
  create.Release();
  holder.join();
  for (auto& t : waiters) {
    // The leavers were joined above, and joining a thread a second time would throw.
    if (t.joinable()) t.join();
  }

  // All threads have ended, so the shared lists can be read without the mutex.
  EXPECT_EQ(entered, stayed);
  EXPECT_EQ(most_holders, 1);
  for (int i = 0; i < kWaiters; ++i) {
    if (i % 3 == 1) {
      EXPECT_TRUE(errs::Is(errors[i], ctx::Canceled())) << "waiter " << i;
    } else {
      EXPECT_FALSE(errors[i]) << "waiter " << i << ": " << errors[i].Message();
    }
  }
}

// Six wanted records; the caller (or the backend, through the lifetime
// context) ends while the third create is at the provider, which honours
// the context of each call as a real adapter does.
struct Interrupted {
  Harness h;
  int creates = 0;

  explicit Interrupted(const ctx::CancelFunc& end) {
    auto z = h.AddZone("z1", "example.com");
    // Six different owners and names, so the six creates are independent and none of them
    // conflicts.
    for (int i = 0; i < 6; ++i) h.Want(z, DDNS("d" + std::to_string(i)), "h" + std::to_string(i), "203.0.113.1");
    h.Provider("p1")->SetLatency(std::chrono::milliseconds(1));
    // The lambda keeps a pointer to this object, so an Interrupted must stay where it was built
    // and must not be copied or moved.
    h.Provider("p1")->SetSleeper([this, end](const ctx::Context& c, timeutil::Duration) {
      // The count already includes the create in progress, so it reads 3 during the third one,
      // after two have been completed.
      if (h.Provider("p1")->CallCount(fakeprovider::Op::kCreate) == 3) end();
      // Gives the context's error if this call's context has ended and no error otherwise. A run
      // tied to the ended context therefore fails from the third create on, while a detached one
      // carries on.
      return c.Err();
    });
  }
  int64_t AuditEvents(std::string_view action) const {
    int64_t n = 0;
    for (const auto& e : h.audit->Events()) n += e.action == action ? 1 : 0;
    return n;
  }
};

TEST(EngineRunOutlivingCaller, FinishesAndRecordsEverythingWhenTheCallerLeaves) {
  auto [caller, leave] = ctx::WithCancel(kCtx);
  Interrupted t(leave);
  // The caller is cancelled in the middle of the third create, but with this option the run no
  // longer depends on it, so all six creates are made and recorded.
  Outcome out = t.h.engine->Run(caller, {.outlive_caller = true});
  EXPECT_TRUE(caller.Done());
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.status, "succeeded");
  EXPECT_EQ(out.result.created_count, 6);
  EXPECT_THAT(t.h.managed->All(), SizeIs(6));
  EXPECT_THAT(t.h.runs->ActionsOf(out.result.id), SizeIs(6));
  EXPECT_EQ(t.AuditEvents("dns.create"), 6);
  EXPECT_EQ(t.AuditEvents("reconcile"), 1);
  EXPECT_EQ(t.h.runs->Run(out.result.id)->status, "succeeded");
}

TEST(EngineRunOutlivingCaller, RunAfterSourceSyncOutlivesTheCallerToo) {
  auto [caller, leave] = ctx::WithCancel(kCtx);
  Interrupted t(leave);
  Outcome out = t.h.engine->RunAfterSourceSync(caller, {"s1"}, {.outlive_caller = true});
  ASSERT_FALSE(out.err) << out.err.Message();
  EXPECT_EQ(out.result.created_count, 6);
}

TEST(EngineRunOutlivingCaller, EndsWithTheEngineLifetime) {
  auto [lifetime, stop] = ctx::WithCancel(kCtx);
  Interrupted t(stop);
  // The fixture ends this context and not the caller's. The run below gets a caller that never
  // ends, so only the lifetime can stop it.
  t.h.engine->SetLifetime(lifetime);
  std::vector<OutcomeCall> outcomes;
  t.h.engine->SetRunOutcomeHandler([&](const ctx::Context& c, const Result& r, bool full, int64_t n) {
    outcomes.push_back({r, full, n, c.Done(), c.Deadline().has_value()});
  });
  Outcome out = t.h.engine->Run(kCtx, {.outlive_caller = true});
  EXPECT_EQ(out.result.status, "partial");
  EXPECT_EQ(out.result.created_count, 2);
  // The third create is cut off and the three after it fail as well: 6 wanted less 2 made leaves 4
  // errors.
  EXPECT_EQ(out.result.error_count, 4);
  EXPECT_THAT(out.err.Message(), HasSubstr("context canceled"));
  // The bookkeeping after the run still works.
  EXPECT_EQ(t.h.runs->Run(out.result.id)->status, "partial");
  EXPECT_EQ(t.AuditEvents("reconcile"), 1);
  ASSERT_THAT(outcomes, SizeIs(1));
  // The hook's context is still live although the engine's lifetime is over.
  EXPECT_FALSE(outcomes[0].ctx_done);
}

TEST(EngineRunOutlivingCaller, ABoundRunStillEndsWithItsCaller) {
  auto [caller, leave] = ctx::WithCancel(kCtx);
  Interrupted t(leave);
  // Without the option a run is bound to its caller, so the same interruption leaves 2 creates and
  // 4 errors.
  Outcome out = t.h.engine->Run(caller);
  EXPECT_EQ(out.result.status, "partial");
  EXPECT_EQ(out.result.created_count, 2);
  EXPECT_EQ(out.result.error_count, 4);
}

// Outliving the caller begins only when the run has the lock. A caller that is already gone gets
// no run with either setting, and nothing is listed or stored.
TEST(EngineRunOutlivingCaller, ACallerGoneBeforeTheLockGetsNoRun) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  auto [caller, leave] = ctx::WithCancel(kCtx);
  leave();
  for (bool outlive : {false, true}) {
    Outcome out = h.engine->Run(caller, {.outlive_caller = outlive});
    EXPECT_TRUE(errs::Is(out.err, ctx::Canceled())) << outlive;
    EXPECT_EQ(out.result.id, "");
  }
  EXPECT_THAT(h.runs->Runs(), IsEmpty());
  EXPECT_EQ(h.Provider("p1")->CallCount(fakeprovider::Op::kList), 0);
}

TEST(EngineRunOutlivingCaller, AWaitingCallerThatLeavesIsCancelled) {
  Harness h;
  auto [c, cancel] = ctx::WithCancel(kCtx);
  Outcome waited;
  h.engine->SetRunOutcomeHandler([&, cancel = cancel, c = c](const ctx::Context&, const Result&,
                                                             bool, int64_t) {
    // Another caller waits for the lock held by this run and leaves.
    std::thread other([&] { waited = h.engine->Run(c, {.outlive_caller = true}); });
    // As the lock is held until this hook returns, the waiter can only end by being cancelled, so
    // this has to come before the join.
    cancel();
    other.join();
  });
  ASSERT_FALSE(h.engine->Run(kCtx).err);
  EXPECT_TRUE(errs::Is(waited.err, ctx::Canceled()));
  EXPECT_EQ(waited.result.id, "");
  // The one row belongs to the run that held the lock; the waiter that left stored none.
  EXPECT_THAT(h.runs->Runs(), SizeIs(1));
}

TEST(EnginePreview, PreviewUnderTheLockReturnsTheLoadersAnswer) {
  Harness h;
  auto z = h.AddZone("z1", "example.com");
  h.Want(z, Publication("n1"), "www", "100.64.0.1");
  errs::Result<Preview> p = h.engine->Preview(kCtx);
  ASSERT_TRUE(p);
  ASSERT_THAT(p->zones, SizeIs(1));
  EXPECT_EQ(p->zones[0].plan.actions.at(0).kind, "create");
  // A preview shows the planned create but neither makes it nor leaves a run row.
  EXPECT_EQ(h.Provider("p1")->MutationCount(), 0);
  EXPECT_THAT(h.runs->Runs(), IsEmpty());
}

TEST(EngineResult, JsonForm) {
  Result r;
  r.id = "0123456789abcdef0123456789abcdef";
  // Midnight plus 1500 ms prints as 00:00:01.5Z, without trailing zeros in the fraction, and two
  // seconds later as 00:00:03.5Z.
  r.started_at = timeutil::Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 7}} +
                 std::chrono::milliseconds(1500);
  r.finished_at = r.started_at + std::chrono::seconds(2);
  r.status = "partial";
  r.created_count = 1;
  r.error_count = 1;
  r.confirmed_count = 2;
  // This JSON type keeps keys in the order they were inserted, where the library's default type
  // sorts them. The comparison with a fixed string depends on that.
  nlohmann::ordered_json j = ToJson(r);
  // Counts of zero are written out, with one exception: auto_disabled_count is left out at zero,
  // just as failure is when there is none.
  EXPECT_EQ(j.dump(),
            R"({"id":"0123456789abcdef0123456789abcdef","started_at":"2026-03-07T00:00:01.5Z",)"
            R"("finished_at":"2026-03-07T00:00:03.5Z","status":"partial","created_count":1,)"
            R"("updated_count":0,"deleted_count":0,"noop_count":0,"conflict_count":0,)"
            R"("error_count":1,"confirmed_count":2})");
  r.auto_disabled_count = 2;
  // With no upstream part set, the failure is written with its kind and cause alone.
  r.failure = apperror::Detail{.kind = "temporary", .cause = "busy", .upstream = std::nullopt};
  j = ToJson(r);
  EXPECT_EQ(j["auto_disabled_count"], 2);
  EXPECT_EQ(j["failure"].dump(), R"({"kind":"temporary","cause":"busy"})");
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // Once present, the two optional keys stand between error_count and confirmed_count and are not
  // appended at the end.
  EXPECT_THAT(keys, ElementsAre("id", "started_at", "finished_at", "status", "created_count",
                                "updated_count", "deleted_count", "noop_count", "conflict_count",
                                "error_count", "auto_disabled_count", "failure", "confirmed_count"));
}

}  // namespace detail_engine_test
}  // namespace reconcile
