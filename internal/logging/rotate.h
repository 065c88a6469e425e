// An append-only log file that is moved to a time-stamped backup before it
// would grow past a size limit, with old backups removed by count and age.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errs/errs.h"
#include "internal/logging/logging.h"
#include "internal/timeutil/timeutil.h"

namespace logging {

// Backups are named "<base>-<YYYY-MM-DDTHH-MM-SS><NN>.log" beside the live
// file, the time in UTC and NN the smallest free counter from 00 to 99;
// <base> is the live file's name without its extension.
class RotatingFileWriter final : public Writer {
 public:
  // Use NewRotatingFileWriter.
  RotatingFileWriter(std::string path, int64_t max_size, int64_t max_backups,
                     int64_t max_age_days, std::shared_ptr<const timeutil::Clock> clock);
  ~RotatingFileWriter() override;
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends data, rotating first when the live file holds bytes and would
  // pass the limit. A rotation that fails leaves the record in the live file.
  errs::Result<size_t> Write(std::string_view data) override;
  // Closes the live file (after writing out what is held); a later Write
  // opens it again.
  errs::Status Close();

  // From now on writes are held in memory and written out together: when
  // `limit` bytes are held, at least every `interval` (by a thread started
  // with the first held write and joined by Close), by Flush and by Close.
  // A held write reports success; a failure to write it out is reported by
  // the write, Flush or Close that writes it out.
  void EnableBuffering(size_t limit, std::chrono::milliseconds interval);
  // Writes out what is held.
  errs::Status Flush();

  const std::string& path() const { return path_; }

 private:
  errs::Result<size_t> WriteLocked(std::string_view data);
  errs::Status FlushLocked();
  void FlushEvery();
  void StopFlusher();
  errs::Status OpenLocked();
  errs::Status RotateLocked();
  void PruneLocked();
  timeutil::Time Now() const;
  friend errs::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(
      std::string_view, int64_t, int64_t, int64_t, std::shared_ptr<const timeutil::Clock>);

  std::mutex mutex_;
  const std::string path_;
  const int64_t max_size_;
  const int64_t max_backups_;
  const int64_t max_age_days_;
  const std::shared_ptr<const timeutil::Clock> clock_;
  int fd_ = -1;
  int64_t size_ = 0;

  // Buffering (limit 0: off).
  size_t buffer_limit_ = 0;
  std::chrono::milliseconds flush_interval_{1000};
  std::string buffer_;
  std::thread flusher_;
  std::condition_variable flush_cv_;
  bool stop_flusher_ = false;
};

// Checks the limits (size in bytes), creates the file's directory (0750) and
// prunes old backups once; the file itself is opened by the first Write.
// clock: the system clock when null.
errs::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(
    std::string_view path, int64_t max_size, int64_t max_backups, int64_t max_age_days,
    std::shared_ptr<const timeutil::Clock> clock = nullptr);

// The backup name for a rotation at t with the given counter.
std::string BackupFileName(std::string_view base, timeutil::Time t, int counter);

}  // namespace logging
