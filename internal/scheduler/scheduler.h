// The periodic loop that keeps DNS current: at start and then once per
// interval it synchronises every enabled address source with bounded
// parallelism and runs the reconciliation engine once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/timeutil/timeutil.h"

namespace scheduler {

// What the scheduler reads of a source.
struct SourceInfo {
  std::string id;
  bool enabled = false;
};

// The source manager as the scheduler uses it.
class Sources {
 public:
  virtual ~Sources() = default;
  virtual errs::Result<std::vector<SourceInfo>> List(const ctx::Context& c) = 0;
  virtual errs::Status SyncSource(const ctx::Context& c, const std::string& source_id) = 0;
};

// What the scheduler reads of a run: its ID and status when it took place
// (also when it ended failed or partial), and its error.
struct RunOutcome {
  std::string id;
  std::string status;
  errs::Error err;
};

// The engine as the scheduler uses it.
class SourceAwareReconciler {
 public:
  virtual ~SourceAwareReconciler() = default;
  virtual RunOutcome RunAfterSourceSync(const ctx::Context& c,
                                        const std::vector<std::string>& source_ids) = 0;
};

// A periodic timer that calls on_tick with the tick time until stopped.
class Ticker {
 public:
  virtual ~Ticker() = default;
  // Stops the timer; no on_tick call starts after Stop returns.
  virtual void Stop() = 0;
};
using TickerFactory = std::function<std::unique_ptr<Ticker>(
    timeutil::Duration period, std::function<void(timeutil::Time)> on_tick)>;

// The standard ticker: a thread of its own that fires every period.
TickerFactory SystemTickerFactory(std::shared_ptr<const timeutil::Clock> clock);

class Scheduler {
 public:
  // "scheduler dependencies must not be nil", "scheduler interval must be
  // positive", "scheduler concurrency must be positive", in this order.
  static errs::Result<std::unique_ptr<Scheduler>> New(std::shared_ptr<Sources> sources,
                                                      std::shared_ptr<SourceAwareReconciler> reconciler,
                                                      timeutil::Duration interval, int concurrency,
                                                      logging::Logger logger);
  ~Scheduler();

  // For tests: the timer maker and the clock.
  void SetTickerFactory(TickerFactory factory) { new_ticker_ = std::move(factory); }
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }

  // Runs the loop in the caller's thread until the context ends, then waits
  // for the running scheduled run.
  void Start(const ctx::Context& c);
  // Changes the period; never blocks. Values of 0 or less are ignored.
  void SetInterval(timeutil::Duration d);
  // When the next tick is due; the zero time while the loop is not running.
  timeutil::Time NextScheduledAt() const;

 private:
  Scheduler(std::shared_ptr<Sources> sources, std::shared_ptr<SourceAwareReconciler> reconciler,
            timeutil::Duration interval, int concurrency, logging::Logger logger);

  void TickStep(const ctx::Context& c);
  void RunAndLogStarted(const ctx::Context& c);
  struct SyncResult {
    std::vector<std::string> failed;
    std::vector<std::string> succeeded;
    errs::Error err;
  };
  SyncResult SyncSources(const ctx::Context& c);

  std::shared_ptr<Sources> sources_;
  std::shared_ptr<SourceAwareReconciler> reconciler_;
  int concurrency_;
  logging::Logger logger_;
  TickerFactory new_ticker_;
  std::shared_ptr<const timeutil::Clock> clock_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  timeutil::Duration interval_;
  std::optional<timeutil::Duration> interval_update_;
  std::optional<timeutil::Time> pending_tick_;
  bool running_ = false;
  timeutil::Time next_scheduled_at_{};
  std::thread run_thread_;
};

}  // namespace scheduler
