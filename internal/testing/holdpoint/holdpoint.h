// A point in one thread's work where the thread stops, once, until the test
// lets it go on, so that another change can be made at exactly that moment:
//
//   holdpoint::HoldPoint held;
//   fake->OnList([&] { held.Reach(); });
//   auto change = std::async(std::launch::async, [&] { return Change(); });
//   {
//     holdpoint::ReleaseAtExit release(held);
//     held.AwaitReached();
//     OtherChange();  // runs while the first change waits at the point
//   }
//   change.get();
//
// Header only: tests include it without linking anything.
#pragma once

#include <atomic>
#include <future>
#include <mutex>

namespace holdpoint {

class HoldPoint {
 public:
  HoldPoint() = default;
  HoldPoint(const HoldPoint&) = delete;
  HoldPoint& operator=(const HoldPoint&) = delete;

  // Called by the thread to hold: the first call waits there until Release;
  // later calls pass at once.
  void Reach() {
    if (reached_once_.exchange(true)) return;
    reached_.set_value();
    open_.wait();
  }
  // Waits until a thread stopped at the point.
  void AwaitReached() const { reached_future_.wait(); }
  // Whether a thread got to the point.
  bool WasReached() const { return reached_once_.load(); }
  // Lets the held thread, and every later one, go on; safe to repeat.
  void Release() {
    std::lock_guard lock(mu_);
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::atomic<bool> reached_once_{false};
  std::promise<void> reached_;
  std::shared_future<void> reached_future_ = reached_.get_future().share();
  std::mutex mu_;
  bool released_ = false;
  std::promise<void> release_;
  std::shared_future<void> open_ = release_.get_future().share();
};

// Releases a hold point when the scope ends, so that a failed assertion
// never leaves a held thread behind for the future that joins it.
class ReleaseAtExit {
 public:
  explicit ReleaseAtExit(HoldPoint& point) : point_(point) {}
  ReleaseAtExit(const ReleaseAtExit&) = delete;
  ReleaseAtExit& operator=(const ReleaseAtExit&) = delete;
  ~ReleaseAtExit() { point_.Release(); }

 private:
  HoldPoint& point_;
};

}  // namespace holdpoint
