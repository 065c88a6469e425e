#include "internal/ctx/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace ctx {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Err());
  EXPECT_FALSE(bg.Deadline().has_value());
}

TEST(ContextTest, CancelReachesChildrenNotParent) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  auto [grandchild, cancel_grandchild] = WithTimeout(child, 1h);
  cancel_child();
  EXPECT_FALSE(parent.Err());
  EXPECT_EQ(child.Err(), Canceled());
  EXPECT_EQ(grandchild.Err().Message(), "context canceled");
  cancel_parent();
  cancel_parent();  // twice is fine
  EXPECT_EQ(parent.Err(), Canceled());
}

TEST(ContextTest, DeriveFromCancelledParentIsCancelled) {
  auto [parent, cancel] = WithCancel(Context::Background());
  cancel();
  auto [child, cancel_child] = WithCancel(parent);
  EXPECT_EQ(child.Err(), Canceled());
}

TEST(ContextTest, DeadlineExpires) {
  auto [c, cancel] = WithTimeout(Context::Background(), 0ms);
  EXPECT_EQ(c.Err(), DeadlineExceeded());
  EXPECT_EQ(c.Err().Message(), "context deadline exceeded");
  auto [later, cancel_later] = WithTimeout(Context::Background(), 1h);
  auto [inner, cancel_inner] = WithTimeout(later, 2h);
  EXPECT_EQ(inner.Deadline(), later.Deadline());  // the earlier deadline wins
}

TEST(ContextTest, SleepIsWokenByCancel) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  auto start = Clock::now();
  errs::Error err = c.SleepFor(1h);
  canceller.join();
  EXPECT_EQ(err, Canceled());
  EXPECT_LT(Clock::now() - start, 30s);
}

TEST(ContextTest, SleepEndsAtDeadline) {
  auto [c, cancel] = WithTimeout(Context::Background(), 10ms);
  EXPECT_EQ(c.SleepFor(1h), DeadlineExceeded());
  EXPECT_FALSE(Context::Background().SleepFor(1ms));
}

TEST(ContextTest, WithoutCancelIgnoresParent) {
  auto [c, cancel] = WithCancel(Context::Background());
  cancel();
  Context detached = WithoutCancel(c);
  EXPECT_FALSE(detached.Err());
}

TEST(ContextTest, OnCancelRunsOnceAndUnregisterStopsIt) {
  auto [c, cancel] = WithCancel(Context::Background());
  int calls = 0;
  int other = 0;
  c.OnCancel([&] { ++calls; });
  uint64_t id = c.OnCancel([&] { ++other; });
  c.Unregister(id);
  cancel();
  cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(other, 0);
  c.OnCancel([&] { ++calls; });  // already cancelled: runs at once
  EXPECT_EQ(calls, 2);
}

TEST(ContextTest, UnregisterWaitsForARunningCallback) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::latch started(1);
  std::latch release(1);
  std::atomic<bool> finished{false};
  uint64_t id = c.OnCancel([&] {
    started.count_down();
    release.wait();
    finished = true;
  });
  std::thread canceller([cancel = cancel] { cancel(); });
  started.wait();
  bool finished_when_returned = false;
  std::thread unregisterer([&, c = c] {
    c.Unregister(id);
    finished_when_returned = finished.load();
  });
  // The unregistering thread can only return once the callback is let go.
  std::this_thread::sleep_for(20ms);
  release.count_down();
  unregisterer.join();
  canceller.join();
  EXPECT_TRUE(finished_when_returned);
}

TEST(ContextTest, UnregisterDropsACallbackNotYetStarted) {
  auto [c, cancel] = WithCancel(Context::Background());
  std::latch started(1);
  std::latch release(1);
  int later_calls = 0;
  c.OnCancel([&] {
    started.count_down();
    release.wait();
  });
  uint64_t later = c.OnCancel([&] { ++later_calls; });
  std::thread canceller([cancel = cancel] { cancel(); });
  started.wait();
  c.Unregister(later);  // not running yet: returns at once and it never runs
  release.count_down();
  canceller.join();
  EXPECT_EQ(later_calls, 0);
}

TEST(ContextTest, CallbacksMayCancelAndUnregisterOnTheirOwnThread) {
  auto [parent, cancel_parent] = WithCancel(Context::Background());
  auto [child, cancel_child] = WithCancel(parent);
  uint64_t self_id = 0;
  int calls = 0;
  self_id = child.OnCancel([&, child = child] {
    ++calls;
    child.Unregister(self_id);
  });
  cancel_parent();  // runs the child's cancellation on this thread
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(child.Err(), Canceled());
}

// A wait that ends by its predicate while another thread cancels: the
// waiter's mutex and condition variable are gone as soon as WaitUntil
// returns, and the cancellation must not touch them afterwards
// (AddressSanitizer and ThreadSanitizer builds see any such use).
TEST(ContextTest, WaitReturningWhileCancelledLeavesNothingBehind) {
  for (int i = 0; i < 1000; ++i) {
    auto [c, cancel] = WithCancel(Context::Background());
    std::latch go(2);
    std::thread canceller([&go, cancel = cancel] {
      go.arrive_and_wait();
      cancel();
    });
    {
      auto waiter = std::make_unique<std::pair<std::mutex, std::condition_variable>>();
      std::unique_lock lock(waiter->first);
      go.arrive_and_wait();
      int checks = 0;
      c.WaitUntil(lock, waiter->second, std::nullopt, [&] { return ++checks > 1 || c.Done(); });
    }
    canceller.join();
  }
}

// One resource taken through WaitUntil by many threads, as the database
// connection, the engine and settings changes take theirs: a flag set
// under the mutex once the wait returns true, the work done with the mutex
// given up, the flag cleared and waiters notified. Some waits run under
// contexts that another thread cancels or that time out while they wait.
TEST(ContextTest, WaitGivesAResourceToOneHolderAtATime) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  constexpr int kPool = 64;
  std::mutex mu;
  std::condition_variable cv;
  bool busy = false;
  std::atomic<int> holders{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> taken{0};
  std::atomic<int> gave_up{0};

  // Contexts that a canceller thread ends one by one while the workers use
  // them.
  std::vector<std::pair<Context, CancelFunc>> pool;
  for (int i = 0; i < kPool; ++i) pool.push_back(WithCancel(Context::Background()));
  std::atomic<bool> workers_done{false};
  std::thread canceller([&] {
    for (int i = 0; i < kPool && !workers_done.load(); ++i) {
      std::this_thread::sleep_for(1ms);
      pool[i].second();
    }
  });

  auto [live, cancel_live] = WithCancel(Context::Background());
  auto [distant, cancel_distant] = WithTimeout(Context::Background(), 1h);
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Context c = live;
        std::optional<std::pair<Context, CancelFunc>> brief;
        switch ((t + r) % 4) {
          case 0: break;
          case 1: c = distant; break;
          case 2: c = pool[(t * kRounds + r) % kPool].first; break;
          case 3:
            brief = WithTimeout(Context::Background(), 50us);
            c = brief->first;
            break;
        }
        std::unique_lock lock(mu);
        if (!c.WaitUntil(lock, cv, std::nullopt, [&] { return !busy; })) {
          ++gave_up;
          continue;
        }
        busy = true;
        lock.unlock();
        if (holders.fetch_add(1) != 0) ++overlaps;
        std::this_thread::yield();
        holders.fetch_sub(1);
        ++taken;
        lock.lock();
        busy = false;
        lock.unlock();
        cv.notify_all();
      }
    });
  }
  for (auto& w : workers) w.join();
  workers_done = true;
  canceller.join();
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(taken.load() + gave_up.load(), kThreads * kRounds);
  EXPECT_GT(taken.load(), 0);
}

// Waits that end by their predicate, by cancellation and by time, each
// while other threads go on notifying: the predicate's answer is the
// result, and a notification is never lost.
TEST(ContextTest, WaitEndsByPredicateCancellationOrTime) {
  struct Case {
    const char* name;
    bool set_flag;  // another thread sets the predicate's flag
    bool cancel;    // another thread cancels the context
    std::optional<Duration> timeout;
    bool want;
  };
  const Case cases[] = {
      {"flag set", true, false, std::nullopt, true},
      {"flag set before a deadline", true, false, 1h, true},
      {"cancelled", false, true, std::nullopt, false},
      {"deadline", false, false, 1ms, false},
  };
  for (const Case& tc : cases) {
    for (int i = 0; i < 200; ++i) {
      auto [base, cancel] = WithCancel(Context::Background());
      Context c = base;
      std::optional<std::pair<Context, CancelFunc>> timed;
      if (tc.timeout) {
        timed = WithTimeout(base, *tc.timeout);
        c = timed->first;
      }
      std::mutex mu;
      std::condition_variable cv;
      bool flag = false;
      std::thread other([&, cancel = cancel] {
        if (tc.set_flag) {
          {
            std::lock_guard lock(mu);
            flag = true;
          }
          cv.notify_one();
        }
        if (tc.cancel) cancel();
      });
      bool got;
      {
        std::unique_lock lock(mu);
        got = c.WaitUntil(lock, cv, std::nullopt, [&] { return flag; });
        EXPECT_TRUE(lock.owns_lock());
      }
      other.join();
      EXPECT_EQ(got, tc.want) << tc.name;
      if (!tc.want) {
        EXPECT_TRUE(c.Err()) << tc.name;
      }
    }
  }
}

}  // namespace
}  // namespace ctx
