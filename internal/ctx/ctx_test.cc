#include "internal/ctx/ctx.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ctx
