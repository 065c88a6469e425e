#include "internal/ctx/ctx.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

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

}  // namespace
}  // namespace ctx
