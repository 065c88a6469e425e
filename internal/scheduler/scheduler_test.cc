/*
 * Exercises the Scheduler with in-memory sources, a reconciler that can be held busy, a fake clock
 * and tickers fired by hand, so that five-minute intervals need no real waiting. A Fixture wires
 * these fakes into one Scheduler. A typical test runs Start on its own thread, waits for a visible
 * effect (an engine call, a new ticker, log text), then cancels the context and joins. Source
 * lists and failure settings are filled in before the loop starts, while counters, calls and log
 * text are shared with it through atomics and mutexes.
 */
#include "internal/scheduler/scheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>

namespace scheduler {
namespace {

using namespace std::chrono_literals;

class FakeSources final : public Sources {
 public:
  std::vector<SourceInfo> list;
  std::set<std::string> failing;
  std::atomic<int> active{0};
  std::atomic<int> max_active{0};
  std::atomic<int> syncs{0};
  std::chrono::milliseconds sync_time{0};

  errs::Result<std::vector<SourceInfo>> List(const ctx::Context&) override { return list; }
  // Counts itself in and out around the sleep, so max_active ends as the largest number of
  // overlapping calls. A failing id still counts in syncs, because the count is raised before the
  // error is returned.
  errs::Status SyncSource(const ctx::Context&, const std::string& id) override {
    int now = ++active;
    int prev = max_active.load();
    // A lost exchange reloads prev, so the loop ends once this maximum is stored or an equal or
    // larger one is there. With now = 3 and prev = 1, losing to a thread that stored 2 tries
    // again; losing to one that stored 3 stops.
    while (now > prev && !max_active.compare_exchange_weak(prev, now)) {
    }
    // Holding the call open gives the others time to overlap; without it max_active would say
    // little about the limit.
    if (sync_time.count() > 0) std::this_thread::sleep_for(sync_time);
    --active;
    ++syncs;
    if (failing.contains(id)) return errs::Fail(errs::New("boom"));
    return {};
  }
};

class FakeReconciler final : public SourceAwareReconciler {
 public:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> calls;
  bool block = false;
  // When set, each run takes place and ends with this status and error.
  std::string fail_status;

  // Records the ids before it blocks, so WaitForCalls can see a run that is still busy. Run ids
  // follow the call count: the first call gives "run-1".
  RunOutcome RunAfterSourceSync(const ctx::Context& c,
                                const std::vector<std::string>& ids) override {
    std::unique_lock lock(mu);
    calls.push_back(ids);
    cv.notify_all();
    c.WaitUntil(lock, cv, std::nullopt, [this] { return !block; });
    std::string id = "run-" + std::to_string(calls.size());
    if (!fail_status.empty()) return RunOutcome{id, fail_status, errs::New("zone z1 failed")};
    return RunOutcome{id, "succeeded", {}};
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return calls.size();
  }
  // Gives up silently after ten seconds; the caller's own expectations then report the missing
  // call.
  void WaitForCalls(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 10s, [&] { return calls.size() >= n; });
  }
  void Release() {
    std::lock_guard lock(mu);
    block = false;
    cv.notify_all();
  }
};

// A ticker the test fires by hand.
struct ManualTickers {
  std::mutex mu;
  std::vector<std::pair<timeutil::Duration, std::function<void(timeutil::Time)>>> made;
  // stopped[i] belongs to made[i]; both grow under the same lock, which keeps the indexes in step.
  std::vector<bool> stopped;

  TickerFactory Factory() {
    return [this](timeutil::Duration d, std::function<void(timeutil::Time)> fn) {
      std::lock_guard lock(mu);
      made.emplace_back(d, std::move(fn));
      stopped.push_back(false);
      struct T final : Ticker {
        ManualTickers* owner;
        size_t index;
        void Stop() override {
          std::lock_guard lock(owner->mu);
          owner->stopped[index] = true;
        }
      };
      auto t = std::make_unique<T>();
      t->owner = this;
      // The lock taken at the top of the lambda is still held, so the last slot is the one just
      // added.
      t->index = made.size() - 1;
      return std::unique_ptr<Ticker>(std::move(t));
    };
  }
  // Runs the newest ticker's callback on the calling thread. The callback is copied under the lock
  // and called outside it, so it may lead back into this struct without deadlock. At least one
  // ticker must have been made.
  void Fire(timeutil::Time t) {
    std::function<void(timeutil::Time)> fn;
    {
      std::lock_guard lock(mu);
      fn = made.back().second;
    }
    fn(t);
  }
  size_t Count() {
    std::lock_guard lock(mu);
    return made.size();
  }
};

class CaptureWriter final : public logging::Writer {
 public:
  errs::Result<size_t> Write(std::string_view data) override {
    std::lock_guard lock(mu);
    text += data;
    return data.size();
  }
  // Returns a copy made under the lock, so a test can search the text while the scheduler is still
  // logging.
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
  std::mutex mu;
  std::string text;
};

// Differs from timeutil::Time{}, the value the tests expect from NextScheduledAt when nothing is
// scheduled.
const timeutil::Time kT0 = timeutil::Time{} + std::chrono::hours(24 * 365 * 50);

struct Fixture {
  std::shared_ptr<FakeSources> sources = std::make_shared<FakeSources>();
  std::shared_ptr<FakeReconciler> engine = std::make_shared<FakeReconciler>();
  std::shared_ptr<timeutil::FakeClock> clock = std::make_shared<timeutil::FakeClock>(kT0);
  std::shared_ptr<CaptureWriter> log = std::make_shared<CaptureWriter>();
  ManualTickers tickers;
  // Declared after tickers and so destroyed before it: the factory handed to the scheduler and the
  // tickers it makes point back at that member.
  std::unique_ptr<Scheduler> s;

  explicit Fixture(int concurrency = 2) {
    auto made = Scheduler::New(sources, engine, 5min, concurrency,
                               logging::Logger(std::make_shared<logging::JSONHandler>(
                                   log, logging::Level::kDebug)));
    EXPECT_TRUE(made);
    s = std::move(*made);
    // Both replacements happen before Start, so the loop's very first ticker is already a manual
    // one.
    s->SetClock(clock);
    s->SetTickerFactory(tickers.Factory());
  }
};

// Polls up to 2000 times at 5 ms, about ten seconds, and returns either way; a condition that
// never came true shows in the expectations that follow.
void WaitUntil(const std::function<bool()>& pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(5ms);
}

// Starts the loop, waits until its first run is logged (the engine is
// called in every case here), stops it and gives the log.
std::string LogOfFirstRun(Fixture& f) {
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread loop([&, c = c] { f.s->Start(c); });
  f.engine->WaitForCalls(1);
  // The engine call is recorded before the run ends, so cancelling right after WaitForCalls could
  // come before the outcome is logged.
  WaitUntil([&] { return f.log->Text().find("scheduled reconciliation") != std::string::npos; });
  cancel();
  loop.join();
  return f.log->Text();
}

size_t Occurrences(const std::string& text, std::string_view part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Each case spoils one argument, so the message shows which check refused it.
TEST(SchedulerTest, ConstructorChecks) {
  auto sources = std::make_shared<FakeSources>();
  auto engine = std::make_shared<FakeReconciler>();
  EXPECT_EQ(Scheduler::New(nullptr, engine, 1s, 1, {}).error().Message(),
            "scheduler dependencies must not be nil");
  EXPECT_EQ(Scheduler::New(sources, engine, 0s, 1, {}).error().Message(),
            "scheduler interval must be positive");
  EXPECT_EQ(Scheduler::New(sources, engine, 1s, 0, {}).error().Message(),
            "scheduler concurrency must be positive");
}

TEST(SchedulerTest, FirstRunAtOnceTicksSkippedWhileBusyAndStopWaits) {
  Fixture f;
  f.engine->block = true;
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread loop([&, c = c] { f.s->Start(c); });
  f.engine->WaitForCalls(1);
  // A ticker appearing while the engine is blocked shows that the first run does not hold up the
  // loop.
  WaitUntil([&] { return f.tickers.Count() == 1; });
  EXPECT_EQ(f.s->NextScheduledAt(), kT0 + 5min);
  // Two ticks while the first run is busy are skipped; each is waited for
  // (a tick fired before the loop took the previous one would replace it).
  constexpr std::string_view kSkipped = "skipped because a run is active";
  f.tickers.Fire(kT0 + 5min);
  WaitUntil([&] { return Occurrences(f.log->Text(), kSkipped) == 1; });
  // The fake clock still stands at kT0, so the next time must come from the tick: kT0 + 5min plus
  // the 5min interval.
  EXPECT_EQ(f.s->NextScheduledAt(), kT0 + 10min);
  f.tickers.Fire(kT0 + 10min);
  WaitUntil([&] { return Occurrences(f.log->Text(), kSkipped) == 2; });
  EXPECT_EQ(Occurrences(f.log->Text(), kSkipped), 2u);
  EXPECT_EQ(f.engine->Count(), 1u);
  EXPECT_EQ(f.s->NextScheduledAt(), kT0 + 15min);
  cancel();  // the run sees the cancellation and ends; Start waits for it
  loop.join();
  EXPECT_EQ(f.s->NextScheduledAt(), timeutil::Time{});
  EXPECT_TRUE(f.tickers.stopped.back());
}

TEST(SchedulerTest, IntervalChangesNewestWins) {
  Fixture f;
  // Neither zero nor a negative value may reach a ticker; the intervals checked below are both
  // 2min.
  f.s->SetInterval(0s);
  f.s->SetInterval(-1s);
  f.s->SetInterval(1min);
  f.s->SetInterval(2min);  // before the loop reacts: only this one counts
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread loop([&, c = c] { f.s->Start(c); });
  WaitUntil([&] { return f.tickers.Count() == 2; });
  ASSERT_EQ(f.tickers.Count(), 2u);
  EXPECT_EQ(f.tickers.made[0].first, 2min);  // the interval in force at start
  EXPECT_EQ(f.tickers.made[1].first, 2min);  // the pending change restarts the ticker
  f.clock->Advance(30s);
  f.s->SetInterval(7min);
  // Checked without waiting for the loop, so SetInterval itself has to move the next time: 30s on
  // the clock plus 7min gives kT0 + 7min 30s.
  EXPECT_EQ(f.s->NextScheduledAt(), kT0 + 30s + 7min);
  WaitUntil([&] { return f.tickers.Count() == 3; });
  EXPECT_EQ(f.tickers.made[2].first, 7min);
  cancel();
  loop.join();
}

TEST(SchedulerTest, SourcesSyncWithBoundedParallelismAndFailuresAreReported) {
  Fixture f(3);
  // Ten enabled sources plus a disabled one should give ten syncs, and nine ids for the engine
  // once s4 has failed.
  for (int i = 0; i < 10; ++i) f.sources->list.push_back({"s" + std::to_string(i), true});
  f.sources->list.push_back({"off", false});
  f.sources->failing = {"s4"};
  f.sources->sync_time = 20ms;
  std::string log = LogOfFirstRun(f);
  EXPECT_EQ(f.sources->syncs.load(), 10);
  // Only an upper bound is checked, as thread timing may keep the real overlap below three.
  EXPECT_LE(f.sources->max_active.load(), 3);
  ASSERT_EQ(f.engine->calls.size(), 1u);
  EXPECT_EQ(f.engine->calls[0].size(), 9u);  // the failed one is left out
  EXPECT_NE(log.find("\"msg\":\"scheduled reconciliation failed\""), std::string::npos);
  EXPECT_NE(log.find("\"failed_sources\":[\"s4\"]"), std::string::npos) << log;
  // The log is JSON, so the quotes around s4 inside the error text appear escaped.
  EXPECT_NE(log.find("sync source \\\"s4\\\": boom"), std::string::npos);
}

TEST(SchedulerTest, RunThatTookPlaceAndFailedIsLoggedWithItsID) {
  for (std::string status : {"failed", "partial"}) {
    // A new fixture for each status restarts the call count, so both rounds expect "run-1".
    Fixture f;
    f.engine->fail_status = status;
    f.sources->list = {{"s1", true}, {"s2", true}};
    f.sources->failing = {"s2"};
    std::string log = LogOfFirstRun(f);
    EXPECT_NE(log.find("\"msg\":\"scheduled reconciliation failed\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"run_id\":\"run-1\""), std::string::npos) << log;
    EXPECT_NE(log.find("\"failed_sources\":[\"s2\"]"), std::string::npos) << log;
    EXPECT_NE(log.find("zone z1 failed"), std::string::npos) << log;
  }
}

TEST(SchedulerTest, CompletedRunListsNoFailedSources) {
  Fixture f;
  f.sources->list = {{"s1", true}};
  std::string log = LogOfFirstRun(f);
  // One search string spans three neighbouring fields, so their order in the log line is checked
  // as well.
  EXPECT_NE(log.find("\"status\":\"succeeded\",\"run_id\":\"run-1\",\"failed_sources\":[]"),
            std::string::npos)
      << log;
}

TEST(SchedulerTest, NoSourcesStillRunsEngineAndEndedContextRunsNothing) {
  Fixture f;
  auto [c, cancel] = ctx::WithCancel(ctx::Context::Background());
  std::thread loop([&, c = c] { f.s->Start(c); });
  f.engine->WaitForCalls(1);
  WaitUntil([&] { return f.log->Text().find("scheduled reconciliation completed") != std::string::npos; });
  cancel();
  loop.join();
  EXPECT_TRUE(f.engine->calls[0].empty());

  Fixture g;
  auto [ended, cancel_ended] = ctx::WithCancel(ctx::Context::Background());
  cancel_ended();
  // Runs on the test's own thread: Start has to return by itself when the context has already
  // ended, or the test would hang.
  g.s->Start(ended);
  EXPECT_EQ(g.engine->Count(), 0u);
  EXPECT_EQ(g.s->NextScheduledAt(), timeutil::Time{});
}

TEST(SchedulerTest, SystemTickerFires) {
  std::atomic<int> ticks{0};
  auto factory = SystemTickerFactory(std::make_shared<timeutil::SystemClock>());
  auto t = factory(std::chrono::milliseconds(5), [&](timeutil::Time) { ++ticks; });
  WaitUntil([&] { return ticks.load() >= 2; });
  t->Stop();
  // Read after Stop has returned; the 20ms pause covers about four periods of 5ms in which a
  // ticker still alive would raise the count.
  int seen = ticks.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_GE(seen, 2);
  EXPECT_EQ(ticks.load(), seen);  // nothing after Stop
}

}  // namespace
}  // namespace scheduler
