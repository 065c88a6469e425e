// Cancellation and deadlines for blocking work.
//
// A Context is a cheap handle. Derived contexts are cancelled when their
// parent is; cancelling a child never touches the parent. Deadlines are
// checked when asked (Err, Done, Wait*), so no timer thread is needed:
// blocking code either polls Err (libcurl progress callbacks) or waits with
// WaitFor / WaitUntil, which wake on cancellation and on the deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "internal/errs/errs.h"

namespace ctx {

using Clock = std::chrono::steady_clock;
using Duration = Clock::duration;
using TimePoint = Clock::time_point;

// The error of a context cancelled by its cancel function: "context canceled".
const errs::Error& Canceled();
// The error of a context past its deadline: "context deadline exceeded".
const errs::Error& DeadlineExceeded();

namespace detail_ctx {
struct State;
}

class Context;

// Cancels the context it was made with (and its children). Safe to call
// more than once and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  explicit CancelFunc(std::shared_ptr<detail_ctx::State> state) : state_(std::move(state)) {}
  void operator()() const;

 private:
  std::shared_ptr<detail_ctx::State> state_;
};

class Context {
 public:
  // A context that is never cancelled and has no deadline.
  static Context Background();

  // The error once cancelled or past the deadline, else no error.
  errs::Error Err() const;
  bool Done() const { return static_cast<bool>(Err()); }
  std::optional<TimePoint> Deadline() const;
  // Time left until the deadline; nullopt when there is none.
  std::optional<Duration> Remaining() const;

  // Sleeps for d or until cancelled; returns the context's error if it
  // ended early (or was already done), else no error.
  errs::Error SleepFor(Duration d) const;

  // Waits on cv (with lock held) until pred() holds, the context ends or the
  // given time passes. Returns true when pred() held. A cancellation wakes
  // the wait through the registered waiter list.
  bool WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                 std::optional<TimePoint> until, const std::function<bool()>& pred) const;

  // Registers a callback that runs once when the context is cancelled
  // (by its cancel function or a parent's). Runs at once if already
  // cancelled. Returns an id for Unregister. Deadlines do not trigger it.
  uint64_t OnCancel(std::function<void()> callback) const;
  // Once Unregister returns the callback is neither running nor going to
  // run, so what it touches may be destroyed: a callback that another
  // thread is running at that moment is waited for. Never call it while
  // holding a lock that the callback takes.
  void Unregister(uint64_t id) const;

  std::shared_ptr<detail_ctx::State> state() const { return state_; }

 private:
  explicit Context(std::shared_ptr<detail_ctx::State> state) : state_(std::move(state)) {}
  friend std::pair<Context, CancelFunc> WithCancel(const Context&);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context&, TimePoint);
  friend Context WithoutCancel(const Context&);
  std::shared_ptr<detail_ctx::State> state_;
};

std::pair<Context, CancelFunc> WithCancel(const Context& parent);
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout);
// A context that keeps nothing of the parent's cancellation or deadline
// (for bookkeeping that must finish after the caller gave up).
Context WithoutCancel(const Context& parent);
// WithoutCancel with a deadline of its own: for what is left of an
// operation whose change has happened (reading back what was written,
// recording it), so that a caller who went away meanwhile does not turn
// the change into a reported failure. The default limit is well above
// what a statement waits for the shared database connection under heavy
// load; it only bounds a stuck one.
std::pair<Context, CancelFunc> Detached(const Context& parent,
                                        Duration limit = std::chrono::seconds(30));

}  // namespace ctx
