/*
 * Drives scheduled synchronisation from three kinds of thread. The ticker thread just stores the
 * tick time, the thread inside Start reacts to ticks and interval changes, and a run thread syncs
 * the sources and then calls the reconciler. The first two meet at mu_ and cv_, and running_ keeps
 * runs from overlapping: a tick that finds one active is dropped, not queued. Whatever joins
 * another thread must first release mu_, because the ticker and run threads take it too.
 */
#include "internal/scheduler/scheduler.h"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace scheduler {
namespace detail_scheduler {

class SystemTicker final : public Ticker {
 public:
  SystemTicker(timeutil::Duration period, std::function<void(timeutil::Time)> on_tick,
               std::shared_ptr<const timeutil::Clock> clock)
      : period_(period), on_tick_(std::move(on_tick)), clock_(std::move(clock)) {
    thread_ = std::thread([this] { Loop(); });
  }
  ~SystemTicker() override { Stop(); }

  // May be called repeatedly, as the destructor does after an explicit Stop. It waits for an
  // on_tick call in progress, so the caller must not hold a lock that on_tick needs, nor call this
  // from on_tick itself.
  void Stop() override {
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Loop() {
    // Due times follow the steady clock, so setting the system time does not shift them; clock_
    // just supplies the time passed to on_tick.
    auto next = std::chrono::steady_clock::now() + period_;
    std::unique_lock lock(mu_);
    while (!stopped_) {
      if (cv_.wait_until(lock, next, [this] { return stopped_; })) return;
      // The callback runs without the lock, so Stop can set the flag meanwhile.
      lock.unlock();
      on_tick_(clock_->Now());
      lock.lock();
      // Counting from the due time avoids drift. With a period of 10 s, a tick due at 10 whose
      // callback ends at 15 is followed by one at 20; if it ends at 35, the next comes at 45.
      next += period_;
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + period_;  // a slow reader drops ticks
    }
  }

  timeutil::Duration period_;
  std::function<void(timeutil::Time)> on_tick_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace detail_scheduler

TickerFactory SystemTickerFactory(std::shared_ptr<const timeutil::Clock> clock) {
  return [clock](timeutil::Duration period, std::function<void(timeutil::Time)> on_tick) {
    return std::unique_ptr<Ticker>(
        new detail_scheduler::SystemTicker(period, std::move(on_tick), clock));
  };
}

errs::Result<std::unique_ptr<Scheduler>> Scheduler::New(
    std::shared_ptr<Sources> sources, std::shared_ptr<SourceAwareReconciler> reconciler,
    timeutil::Duration interval, int concurrency, logging::Logger logger) {
  if (!sources || !reconciler) {
    return errs::Fail(errs::New("scheduler dependencies must not be nil"));
  }
  if (interval <= timeutil::Duration::zero()) {
    return errs::Fail(errs::New("scheduler interval must be positive"));
  }
  // SyncSources converts this number to size_t: zero would start no worker, and a negative one
  // would become huge.
  if (concurrency <= 0) return errs::Fail(errs::New("scheduler concurrency must be positive"));
  return std::unique_ptr<Scheduler>(new Scheduler(std::move(sources), std::move(reconciler),
                                                  interval, concurrency, std::move(logger)));
}

Scheduler::Scheduler(std::shared_ptr<Sources> sources,
                     std::shared_ptr<SourceAwareReconciler> reconciler,
                     timeutil::Duration interval, int concurrency, logging::Logger logger)
    : sources_(std::move(sources)),
      reconciler_(std::move(reconciler)),
      concurrency_(concurrency),
      logger_(std::move(logger)),
      clock_(std::make_shared<timeutil::SystemClock>()),
      interval_(interval) {
  new_ticker_ = SystemTickerFactory(clock_);
}

Scheduler::~Scheduler() {
  // Destroying a std::thread that is still joinable ends the process.
  if (run_thread_.joinable()) run_thread_.join();
}

// Starts a run unless one is active. Start's thread is the one that calls this, which is why
// run_thread_ needs no lock.
void Scheduler::TickStep(const ctx::Context& c) {
  {
    std::lock_guard lock(mu_);
    if (running_) {
      if (logger_) logger_.Debug("scheduled reconciliation skipped because a run is active");
      return;
    }
    running_ = true;
  }
  // The previous run task has finished (running_ was clear): reap it.
  if (run_thread_.joinable()) run_thread_.join();
  // The context is copied into the thread, but the scheduler is captured by pointer and must
  // outlive the run; Start and the destructor both join it.
  run_thread_ = std::thread([this, c] {
    RunAndLogStarted(c);
    {
      std::lock_guard lock(mu_);
      running_ = false;
    }
    cv_.notify_all();
  });
}

// The first run begins at once instead of one interval later, unless the context has already
// ended.
void Scheduler::Start(const ctx::Context& c) {
  if (!c.Err()) TickStep(c);
  std::unique_ptr<Ticker> ticker;
  timeutil::Duration interval;
  {
    std::lock_guard lock(mu_);
    interval = interval_;
    next_scheduled_at_ = clock_->Now() + interval;
  }
  auto on_tick = [this](timeutil::Time t) {
    {
      std::lock_guard lock(mu_);
      // There is room for one tick: a newer one replaces an older one not yet handled.
      pending_tick_ = t;
    }
    cv_.notify_all();
  };
  ticker = new_ticker_(interval, on_tick);

  std::unique_lock lock(mu_);
  while (true) {
    bool woke = c.WaitUntil(lock, cv_, std::nullopt, [this] {
      return pending_tick_.has_value() || interval_update_.has_value();
    });
    if (!woke) break;  // the context ended
    // An interval change goes first. A tick that is also pending stays stored and is handled on
    // the next pass.
    if (interval_update_) {
      interval = *interval_update_;
      interval_update_.reset();
      next_scheduled_at_ = clock_->Now() + interval;
      // Stop joins the ticker thread, which may be waiting for mu_ in on_tick, so holding the lock
      // here would deadlock.
      lock.unlock();
      ticker->Stop();
      ticker = new_ticker_(interval, on_tick);
      lock.lock();
      continue;
    }
    timeutil::Time t = *pending_tick_;
    pending_tick_.reset();
    // Counted from the tick, not from now: a tick at 12:00 with an interval of 5 minutes gives
    // 12:05.
    next_scheduled_at_ = t + interval_;
    lock.unlock();
    TickStep(c);
    lock.lock();
  }
  next_scheduled_at_ = timeutil::Time{};
  // The run thread needs mu_ to clear running_ before it can finish, so the lock goes before the
  // join.
  lock.unlock();
  if (run_thread_.joinable()) run_thread_.join();
  ticker->Stop();
}

void Scheduler::SetInterval(timeutil::Duration d) {
  if (d <= timeutil::Duration::zero()) return;
  {
    std::lock_guard lock(mu_);
    interval_ = d;
    // The zero time means the loop is not running, and it must stay zero then.
    if (next_scheduled_at_ != timeutil::Time{}) next_scheduled_at_ = clock_->Now() + d;
    interval_update_ = d;  // the newest change wins
  }
  cv_.notify_all();
}

timeutil::Time Scheduler::NextScheduledAt() const {
  std::lock_guard lock(mu_);
  return next_scheduled_at_;
}

// Syncs the enabled sources with a small pool of workers. One failing source does not stop the
// others, and both ID lists are in order of completion.
Scheduler::SyncResult Scheduler::SyncSources(const ctx::Context& c) {
  SyncResult out;
  auto list = sources_->List(c);
  if (!list) {
    out.err = errs::Wrap(list.error(), "list sources for scheduled sync");
    return out;
  }
  std::vector<std::string> ids;
  for (const auto& s : *list) {
    if (s.enabled) ids.push_back(s.id);
  }
  if (ids.empty()) return out;

  // Guards next, ctx_err, errors and out, which the workers share. The sync itself runs outside
  // it, or the workers would take turns.
  std::mutex mu;
  std::vector<errs::Error> errors;
  errs::Error ctx_err;
  size_t next = 0;
  auto worker = [&] {
    while (true) {
      std::string id;
      {
        std::lock_guard lock(mu);
        if (next >= ids.size() || ctx_err) return;
        if (errs::Error e = c.Err()) {
          ctx_err = e;  // stop handing over; the rest is neither synced nor listed
          return;
        }
        id = ids[next++];
      }
      auto start = std::chrono::steady_clock::now();
      errs::Status st = sources_->SyncSource(c, id);
      int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - start)
                       .count();
      std::lock_guard lock(mu);
      if (!st) {
        out.failed.push_back(id);
        errors.push_back(errs::WrapWithMessage(
            st.error(), fmt::format("sync source {}: {}", text::Quote(id), st.error().Message())));
        if (logger_) {
          logger_.Error("source sync completed",
                        {{"source_id", id}, {"operation", "source.sync"}, {"duration_ms", ms},
                         {"result", "failed"}, {"error", st.error().Message()}});
        }
      } else {
        out.succeeded.push_back(id);
        if (logger_) {
          logger_.Info("source sync completed", {{"source_id", id},
                                                 {"operation", "source.sync"},
                                                 {"duration_ms", ms},
                                                 {"result", "succeeded"}});
        }
      }
    }
  };
  // No more threads than sources: 3 sources with a concurrency of 8 start 3.
  size_t workers = std::min(ids.size(), static_cast<size_t>(concurrency_));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < workers; ++i) threads.emplace_back(worker);
  for (auto& t : threads) t.join();
  // Added once after the joins, however many workers saw the context end.
  if (ctx_err) errors.push_back(ctx_err);
  out.err = errs::Join(std::move(errors));
  return out;
}

void Scheduler::RunAndLogStarted(const ctx::Context& c) {
  SyncResult sync = SyncSources(c);
  RunOutcome outcome;
  errs::Error err;
  // An ended context skips the reconciler. Failed sources do not: it still runs, with the IDs that
  // succeeded, possibly none.
  if (errs::Error ended = c.Err()) {
    err = errs::Join({sync.err, ended});
  } else {
    outcome = reconciler_->RunAfterSourceSync(c, sync.succeeded);
    err = errs::Join({sync.err, outcome.err});
  }
  if (!logger_) return;
  if (err) {
    logger_.Error("scheduled reconciliation failed",
                  {{"error", err.Message()},
                   {"failed_sources", std::move(sync.failed)},
                   {"run_id", outcome.id}});
  } else {
    logger_.Info("scheduled reconciliation completed",
                 {{"status", outcome.status},
                  {"run_id", outcome.id},
                  {"failed_sources", std::move(sync.failed)}});
  }
}

}  // namespace scheduler
