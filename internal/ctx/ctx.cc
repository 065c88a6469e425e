#include "internal/ctx/ctx.h"

#include <map>
#include <thread>
#include <vector>

namespace ctx {

const errs::Error& Canceled() {
  static const errs::Error kCanceled = errs::New("context canceled");
  return kCanceled;
}

const errs::Error& DeadlineExceeded() {
  static const errs::Error kDeadline = errs::New("context deadline exceeded");
  return kDeadline;
}

namespace detail_ctx {

struct State : std::enable_shared_from_this<State> {
  std::mutex mu;
  errs::Error err;  // set once cancelled
  std::optional<TimePoint> deadline;
  std::shared_ptr<State> parent;
  uint64_t parent_registration = 0;
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  // While cancelling: the callbacks not yet run, the one running and the
  // thread running them.
  std::map<uint64_t, std::function<void()>> pending;
  uint64_t running_id = 0;
  std::thread::id runner;
  std::condition_variable finished;

  errs::Error Err() {
    {
      std::lock_guard lock(mu);
      if (err) return err;
      if (deadline && Clock::now() >= *deadline) return DeadlineExceeded();
    }
    if (parent) return parent->Err();
    return errs::Error();
  }

  std::optional<TimePoint> Deadline() {
    std::optional<TimePoint> own;
    {
      std::lock_guard lock(mu);
      own = deadline;
    }
    std::optional<TimePoint> inherited = parent ? parent->Deadline() : std::nullopt;
    if (!own) return inherited;
    if (!inherited) return own;
    return std::min(*own, *inherited);
  }

  void Cancel(const errs::Error& reason) {
    uint64_t registration = 0;
    {
      std::unique_lock lock(mu);
      if (err) return;
      err = reason;
      registration = parent_registration;
      pending.swap(callbacks);
      runner = std::this_thread::get_id();
      // One callback at a time, each taken out under the lock, so that
      // Unregister can drop one that has not started or wait for the one
      // that is running.
      while (!pending.empty()) {
        auto first = pending.begin();
        running_id = first->first;
        std::function<void()> cb = std::move(first->second);
        pending.erase(first);
        lock.unlock();
        cb();
        cb = nullptr;
        lock.lock();
        running_id = 0;
        finished.notify_all();
      }
      runner = std::thread::id();
    }
    if (parent && registration != 0) {
      parent->Unregister(registration);
    }
  }

  uint64_t Register(std::function<void()> cb) {
    {
      std::unique_lock lock(mu);
      if (!err) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(cb));
        return id;
      }
    }
    cb();
    return 0;
  }

  // After Unregister returns, the callback is not running and never will:
  // a callback that another thread is running is waited for. The thread
  // running the callbacks may unregister without waiting (a callback may
  // unregister itself or its siblings).
  void Unregister(uint64_t id) {
    std::unique_lock lock(mu);
    callbacks.erase(id);
    pending.erase(id);
    if (runner == std::this_thread::get_id()) return;
    finished.wait(lock, [&] { return running_id != id; });
  }
};

std::shared_ptr<State> Derive(const std::shared_ptr<State>& parent) {
  auto child = std::make_shared<State>();
  child->parent = parent;
  if (parent) {
    std::weak_ptr<State> weak = child;
    // The parent may cancel (and run this callback) on another thread
    // before Register returns: the ID is stored under the child's lock.
    uint64_t registration = parent->Register([weak] {
      if (auto c = weak.lock()) c->Cancel(Canceled());
    });
    {
      std::lock_guard lock(child->mu);
      child->parent_registration = registration;
    }
    // A parent that is already cancelled cancels the child during Register;
    // carry the parent's own reason.
    errs::Error parent_err = parent->Err();
    if (parent_err && parent_err == Canceled()) child->Cancel(Canceled());
  }
  return child;
}

}  // namespace detail_ctx

void CancelFunc::operator()() const {
  if (state_) state_->Cancel(Canceled());
}

Context Context::Background() { return Context(nullptr); }

errs::Error Context::Err() const { return state_ ? state_->Err() : errs::Error(); }

std::optional<TimePoint> Context::Deadline() const {
  return state_ ? state_->Deadline() : std::nullopt;
}

std::optional<Duration> Context::Remaining() const {
  auto d = Deadline();
  if (!d) return std::nullopt;
  auto left = *d - Clock::now();
  return left < Duration::zero() ? Duration::zero() : left;
}

errs::Error Context::SleepFor(Duration d) const {
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  WaitUntil(lock, cv, Clock::now() + d, [] { return false; });
  return Err();
}

bool Context::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                        std::optional<TimePoint> until,
                        const std::function<bool()>& pred) const {
  // Whenever this returns true, pred() held at the last moment the caller's
  // lock was taken and the lock has been held since, so a caller may rely
  // on the wait for mutual exclusion.
  if (pred()) return true;
  std::optional<TimePoint> limit = until;
  if (auto d = Deadline()) limit = limit ? std::min(*limit, *d) : *d;
  if (!state_) {
    if (limit) return cv.wait_until(lock, *limit, pred);
    cv.wait(lock, pred);
    return true;
  }
  std::mutex* mu = lock.mutex();
  while (true) {
    // The cancel callback takes the caller's mutex before notifying, so a
    // wake-up cannot slip between the predicate check and the wait. It is
    // registered and unregistered with the caller's lock given up (the
    // callback takes it), so the predicate is checked again afterwards.
    bool cancelled = false;
    lock.unlock();
    const uint64_t id = OnCancel([mu, &cv, &cancelled] {
      std::lock_guard guard(*mu);
      cancelled = true;
      cv.notify_all();
    });
    lock.lock();
    bool held = false;
    while (true) {
      if (pred()) {
        held = true;
        break;
      }
      if (cancelled || Err()) break;
      if (limit) {
        if (cv.wait_until(lock, *limit) == std::cv_status::timeout) break;
      } else {
        cv.wait(lock);
      }
    }
    lock.unlock();
    Unregister(id);
    lock.lock();
    // Another thread may have taken what pred() saw while the lock was
    // given up, so the answer is pred() now: a wait that ended on
    // cancellation or time gives up, one whose predicate was taken from
    // under it waits again.
    if (pred()) return true;
    if (!held) return false;
  }
}

uint64_t Context::OnCancel(std::function<void()> callback) const {
  if (!state_) return 0;
  // Register on every level so a parent's cancellation reaches us even
  // though children register themselves with their parents anyway.
  return state_->Register(std::move(callback));
}

void Context::Unregister(uint64_t id) const {
  if (state_ && id != 0) state_->Unregister(id);
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = detail_ctx::Derive(parent.state_);
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, TimePoint deadline) {
  auto state = detail_ctx::Derive(parent.state_);
  state->deadline = deadline;
  return {Context(state), CancelFunc(state)};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

Context WithoutCancel(const Context&) { return Context::Background(); }

std::pair<Context, CancelFunc> Detached(const Context& parent, Duration limit) {
  return WithTimeout(WithoutCancel(parent), limit);
}

}  // namespace ctx
