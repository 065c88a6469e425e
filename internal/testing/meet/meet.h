// Test helpers for changes that meet: a hold point that stops one thread at
// an exact moment of its work while the test makes another change, and a
// runner that releases many threads together.
//
//   meet::HoldPoint held;
//   // A fake the change calls (a provider's listing, a client's run)
//   // calls held.Reach() inside that call.
//   auto change = std::async(std::launch::async, [&] { return Change(); });
//   {
//     meet::ReleaseAtExit release(held);
//     held.AwaitReached();
//     OtherChange();  // runs while the first change waits at the point
//   }
//   change.get();
//
// Header only: tests include it without linking anything.
#pragma once

#include <atomic>
#include <functional>
#include <future>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace meet {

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

// One thread's work for RunTogether: step is called with 0, 1, ... and
// returns what went wrong, or nothing.
struct Worker {
  std::string label;
  std::function<std::string(int step)> step;
};

// Runs each worker on a thread of its own, all released together, for the
// given number of steps; a worker stops at its first failure. Returns the
// failures as "<label>: <what went wrong>".
inline std::vector<std::string> RunTogether(int steps, const std::vector<Worker>& workers) {
  std::mutex mu;
  std::vector<std::string> failures;
  std::latch start(static_cast<std::ptrdiff_t>(workers.size()));
  std::vector<std::thread> threads;
  threads.reserve(workers.size());
  for (const Worker& worker : workers) {
    threads.emplace_back([&, &worker = worker] {
      start.arrive_and_wait();
      for (int i = 0; i < steps; ++i) {
        std::string wrong = worker.step(i);
        if (wrong.empty()) continue;
        std::lock_guard lock(mu);
        failures.push_back(worker.label + ": " + wrong);
        return;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return failures;
}

}  // namespace meet
