/*
 * Appends log records to one live file and, before a record would push it past the size limit,
 * renames it to a time-stamped backup and starts afresh. A write goes from Write, through the
 * optional memory buffer, to WriteLocked, which opens the file, rotates it when needed and loops
 * over the system call. RotateLocked ends in PruneLocked, which finds old backups purely by
 * parsing their names, so naming and parsing must change together. Methods ending in Locked expect
 * the caller to hold mutex_, which guards the descriptor, the size and the buffer shared with the
 * flusher thread.
 */
#include "internal/logging/rotate.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "internal/text/text.h"

namespace logging {
namespace detail_logging_rotate {

// Counters run from 00 to 99, so one base name gets at most 100 backups per second. A larger value
// would need three digits, which the length check in PruneLocked rejects.
constexpr int kMaxBackupCounter = 99;
constexpr size_t kStampLength = 19;  // 2026-03-07T01-05-02
constexpr int64_t kMaxAgeDaysWithCutoff = 36500;

// Lowers the first letter so the text reads well after a "op path: " prefix: "Permission denied"
// becomes "permission denied". A message that opens with two capitals is taken for an acronym and
// kept.
std::string SysErrorText(int err) {
  std::string msg = std::error_code(err, std::generic_category()).message();
  if (msg.size() >= 2 && msg[0] >= 'A' && msg[0] <= 'Z' && !(msg[1] >= 'A' && msg[1] <= 'Z')) {
    msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
  }
  return msg;
}

errs::Error PathError(std::string_view op, std::string_view path, int err) {
  return errs::New(fmt::format("{} {}: {}", op, path, SysErrorText(err)));
}

std::string DirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// Strips only the last extension: "logs/a.b.log" gives "a.b".
std::string BaseNameOf(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) name = name.substr(0, dot);
  return std::string(name);
}

// Creates missing parents first by recursion, which ends at an existing directory, at "." or at
// "/".
errs::Status MakeDirs(const std::string& dir, mode_t mode) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errs::Fail(PathError("mkdir", dir, ENOTDIR));
  }
  std::string parent = DirOf(dir);
  if (parent != dir && parent != "." && parent != "/") {
    if (auto made = MakeDirs(parent, mode); !made) return made;
  }
  // EEXIST counts as success because another process may create the directory between the stat
  // above and this call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return errs::Fail(PathError("mkdir", dir, errno));
  }
  return {};
}

// The caller must make sure that pos + 1 is inside s; ParseStamp does so by checking the length
// first.
bool TwoDigits(std::string_view s, size_t pos, int& out) {
  if (s[pos] < '0' || s[pos] > '9' || s[pos + 1] < '0' || s[pos + 1] > '9') return false;
  out = (s[pos] - '0') * 10 + (s[pos + 1] - '0');
  return true;
}

// Reads a "YYYY-MM-DDTHH-MM-SS" stamp as a UTC time.
std::optional<timeutil::Time> ParseStamp(std::string_view s) {
  if (s.size() != kStampLength || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != '-' ||
      s[16] != '-') {
    return std::nullopt;
  }
  int y_hi, y_lo, mo, d, h, mi, se;
  if (!TwoDigits(s, 0, y_hi) || !TwoDigits(s, 2, y_lo) || !TwoDigits(s, 5, mo) ||
      !TwoDigits(s, 8, d) || !TwoDigits(s, 11, h) || !TwoDigits(s, 14, mi) ||
      !TwoDigits(s, 17, se)) {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y_hi * 100 + y_lo),
                                  std::chrono::month(static_cast<unsigned>(mo)),
                                  std::chrono::day(static_cast<unsigned>(d))};
  // The digits alone would let through month 13 or 30 February; ok() rejects those, and the other
  // tests bound the time of day.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return timeutil::Time(std::chrono::sys_days(ymd)) + std::chrono::hours(h) +
         std::chrono::minutes(mi) + std::chrono::seconds(se);
}

struct Backup {
  std::string name;
  timeutil::Time timestamp;
};

}  // namespace detail_logging_rotate

namespace rot = detail_logging_rotate;

// Fractions of a second are floored away, so 01:05:02.999 with counter 17 ends in
// "T01-05-0217.log". The fixed widths are what lets PruneLocked cut the name apart by position.
std::string BackupFileName(std::string_view base, timeutil::Time t, int counter) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t);
  auto days = std::chrono::floor<std::chrono::days>(secs);
  std::chrono::year_month_day ymd{days};
  std::chrono::hh_mm_ss hms{secs - days};
  return fmt::format("{}-{:04d}-{:02d}-{:02d}T{:02d}-{:02d}-{:02d}{:02d}.log", base,
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), hms.seconds().count(), counter);
}

RotatingFileWriter::RotatingFileWriter(std::string path, int64_t max_size, int64_t max_backups,
                                       int64_t max_age_days,
                                       std::shared_ptr<const timeutil::Clock> clock)
    : path_(std::move(path)),
      max_size_(max_size),
      max_backups_(max_backups),
      max_age_days_(max_age_days),
      clock_(std::move(clock)) {}

RotatingFileWriter::~RotatingFileWriter() {
  // Must come before the lock is taken: the flusher needs mutex_ to finish, so joining it while
  // holding the mutex would deadlock.
  StopFlusher();
  std::lock_guard lock(mutex_);
  (void)FlushLocked();
  if (fd_ >= 0) ::close(fd_);
}

void RotatingFileWriter::EnableBuffering(size_t limit, std::chrono::milliseconds interval) {
  std::lock_guard lock(mutex_);
  // Zero means buffering is off, so a limit of 0 is raised to 1, which makes each non-empty record
  // go out at once.
  buffer_limit_ = std::max<size_t>(1, limit);
  flush_interval_ = interval;
  buffer_.reserve(buffer_limit_);
}

errs::Status RotatingFileWriter::Flush() {
  std::lock_guard lock(mutex_);
  return FlushLocked();
}

errs::Status RotatingFileWriter::FlushLocked() {
  if (buffer_.empty()) return {};
  // Cleared either way (a failed write-out drops what was held); the
  // buffer keeps its room for the next records.
  auto written = WriteLocked(buffer_);
  buffer_.clear();
  if (!written) return errs::Fail(written.error());
  return {};
}

void RotatingFileWriter::FlushEvery() {
  std::unique_lock lock(mutex_);
  // If the stop comes before this thread first gets the lock, the loop never runs; Close and the
  // destructor flush again after the join, so held records still go out.
  while (!stop_flusher_) {
    // The wait releases the mutex, letting writers in, and the predicate keeps a spurious wake-up
    // from cutting the interval short.
    flush_cv_.wait_for(lock, flush_interval_, [this] { return stop_flusher_; });
    (void)FlushLocked();
  }
}

void RotatingFileWriter::StopFlusher() {
  std::thread flusher;
  {
    std::lock_guard lock(mutex_);
    if (!flusher_.joinable()) return;
    stop_flusher_ = true;
    // Moving the thread out under the lock lets one caller alone join it; a second caller finds
    // nothing joinable and returns. The join itself happens after the lock is released.
    flusher = std::move(flusher_);
  }
  flush_cv_.notify_all();
  flusher.join();
  std::lock_guard lock(mutex_);
  // Reset so that a later Write can start a new flusher.
  stop_flusher_ = false;
}

timeutil::Time RotatingFileWriter::Now() const {
  if (clock_) return clock_->Now();
  return std::chrono::time_point_cast<timeutil::Duration>(std::chrono::system_clock::now());
}

errs::Result<size_t> RotatingFileWriter::Write(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (buffer_limit_ == 0) return WriteLocked(data);
  // The file rotates before the same record as without buffering: what is
  // held goes out before a record that would not fit beside it.
  if (auto opened = OpenLocked(); !opened) return errs::Fail(opened.error());
  // size_ is known only once the file is open, hence the OpenLocked above. With a limit of 100, 60
  // bytes on disk and 30 held, a 20-byte record gives 50 > 40: the 30 go out now, and the 20
  // rotate the file when their turn comes.
  if (!buffer_.empty() && static_cast<int64_t>(buffer_.size() + data.size()) > max_size_ - size_) {
    if (auto st = FlushLocked(); !st) return errs::Fail(st.error());
  }
  buffer_.append(data);
  // While a stop is under way, the stopping call writes out what is held.
  if (!flusher_.joinable() && !stop_flusher_) flusher_ = std::thread([this] { FlushEvery(); });
  if (buffer_.size() >= buffer_limit_) {
    if (auto st = FlushLocked(); !st) return errs::Fail(st.error());
  }
  return data.size();
}

errs::Result<size_t> RotatingFileWriter::WriteLocked(std::string_view data) {
  if (auto opened = OpenLocked(); !opened) return errs::Fail(opened.error());
  // With 60 of 100 bytes used, a 40-byte record still fits and a 50-byte one rotates. An empty
  // file takes a record of whatever size, since rotating would not make room. Subtracting keeps
  // the sum from overflowing, and the difference may be negative for a file already past the
  // limit.
  if (size_ > 0 && static_cast<int64_t>(data.size()) > max_size_ - size_) {
    // A failed rotation leaves the live file in place; the record goes there
    // rather than being lost, and the next write tries the rotation again.
    (void)RotateLocked();
    // RotateLocked closes the descriptor even when it fails, so the file must be opened again;
    // that also reloads size_, to 0 for a new file or to the old length for a kept one.
    if (auto reopened = OpenLocked(); !reopened) return errs::Fail(reopened.error());
  }
  size_t written = 0;
  // A single write call may accept only part of the data, so the rest is sent in further rounds.
  while (written < data.size()) {
    ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      // Bytes that went out before the error are in the file and must count towards the limit.
      size_ += static_cast<int64_t>(written);
      return errs::Fail(rot::PathError("write", path_, err));
    }
    written += static_cast<size_t>(n);
  }
  size_ += static_cast<int64_t>(written);
  return written;
}

errs::Status RotatingFileWriter::Close() {
  StopFlusher();
  std::lock_guard lock(mutex_);
  errs::Status flushed = FlushLocked();
  if (fd_ < 0) return flushed;
  int fd = fd_;
  // Cleared before closing so that a failed close is not repeated on a descriptor number that may
  // since belong to something else.
  fd_ = -1;
  if (::close(fd) != 0) return errs::Fail(rot::PathError("close", path_, errno));
  return flushed;
}

errs::Status RotatingFileWriter::OpenLocked() {
  if (fd_ >= 0) return {};
  int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return errs::Fail(errs::Wrap(rot::PathError("open", path_, errno), "open log file"));
  // The mode given to open applies only to a file it creates; this also narrows the permissions of
  // an existing one.
  if (::fchmod(fd, 0600) != 0) {
    int err = errno;
    ::close(fd);
    return errs::Fail(
        errs::Wrap(rot::PathError("chmod", path_, err), "restrict log file permissions"));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return errs::Fail(errs::Wrap(rot::PathError("stat", path_, err), "stat log file"));
  }
  // Set only after each step has succeeded, so fd_ >= 0 implies that size_ is valid. Starting from
  // the length on disk makes earlier content count.
  fd_ = fd;
  size_ = static_cast<int64_t>(st.st_size);
  return {};
}

errs::Status RotatingFileWriter::RotateLocked() {
  if (fd_ >= 0) {
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) {
      return errs::Fail(
          errs::Wrap(rot::PathError("close", path_, errno), "close log file before rotation"));
    }
  }
  std::string dir = rot::DirOf(path_);
  std::string base = rot::BaseNameOf(path_);
  timeutil::Time now = Now();
  std::string target;
  for (int counter = 0; counter <= rot::kMaxBackupCounter; ++counter) {
    std::string candidate = dir + "/" + BackupFileName(base, now, counter);
    struct stat st {};
    // rename would silently replace an existing target, so a name is used only when lstat says it
    // is absent. lstat rather than stat makes a dangling symlink count as taken.
    if (::lstat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
      target = std::move(candidate);
      break;
    }
  }
  if (target.empty()) {
    return errs::Fail(errs::New(fmt::format(
        "rotate log file: no free backup name for {} in {}", base, dir)));
  }
  // A live file that is already gone leaves nothing to move; this counts as success and the next
  // open creates a new one.
  if (::rename(path_.c_str(), target.c_str()) != 0 && errno != ENOENT) {
    return errs::Fail(errs::Wrap(rot::PathError("rename", path_, errno), "rotate log file"));
  }
  PruneLocked();
  return {};
}

void RotatingFileWriter::PruneLocked() {
  std::string dir = rot::DirOf(path_);
  std::string prefix = rot::BaseNameOf(path_) + "-";
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  std::vector<rot::Backup> backups;
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name(entry->d_name);
    if (!text::HasPrefix(name, prefix) || !text::HasSuffix(name, ".log")) continue;
    // For "quorel-" this demands 7 + 19 + 2 + 4 = 32 characters, which also keeps out backups of a
    // log named "quorel-access".
    if (name.size() != prefix.size() + rot::kStampLength + 2 + 4) continue;
    std::string_view middle = name.substr(prefix.size(), rot::kStampLength + 2);
    auto stamp = rot::ParseStamp(middle.substr(0, rot::kStampLength));
    char c1 = middle[rot::kStampLength];
    char c2 = middle[rot::kStampLength + 1];
    if (!stamp || c1 < '0' || c1 > '9' || c2 < '0' || c2 > '9') continue;
    std::string full = dir + "/" + std::string(name);
    struct stat st {};
    // Directories are skipped, and lstat makes a symlink stand for itself, not its target.
    if (::lstat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    backups.push_back({std::string(name), *stamp});
  }
  ::closedir(d);
  // Newest first, so an index below equals the number of backups ranked ahead of that entry.
  std::sort(backups.begin(), backups.end(),
            [](const rot::Backup& a, const rot::Backup& b) { return a.timestamp > b.timestamp; });
  // Ages beyond a century cut nothing (and stay inside the clock's range).
  std::optional<timeutil::Time> cutoff;
  if (max_age_days_ <= rot::kMaxAgeDaysWithCutoff) {
    cutoff = Now() - std::chrono::hours(24) * max_age_days_;
  }
  for (size_t i = 0; i < backups.size(); ++i) {
    // With five backups and a maximum of three, indexes 3 and 4 go. Age is a separate reason to
    // delete, and a backup stamped exactly at the cutoff stays.
    if (static_cast<int64_t>(i) >= max_backups_ || (cutoff && backups[i].timestamp < *cutoff)) {
      (void)::unlink((dir + "/" + backups[i].name).c_str());
    }
  }
}

errs::Result<std::shared_ptr<RotatingFileWriter>> NewRotatingFileWriter(
    std::string_view path, int64_t max_size, int64_t max_backups, int64_t max_age_days,
    std::shared_ptr<const timeutil::Clock> clock) {
  if (text::TrimSpace(path).empty()) return errs::Fail(errs::New("log file path must not be empty"));
  if (max_size <= 0) return errs::Fail(errs::New("log file max size must be positive"));
  if (max_backups <= 0) return errs::Fail(errs::New("log file max backups must be positive"));
  if (max_age_days <= 0) return errs::Fail(errs::New("log file max age must be positive"));
  std::string dir = rot::DirOf(path);
  if (dir != "." && dir != "/") {
    if (auto made = rot::MakeDirs(dir, 0750); !made) {
      return errs::Fail(errs::Wrap(made.error(), "create log directory"));
    }
  }
  auto writer = std::make_shared<RotatingFileWriter>(std::string(path), max_size, max_backups,
                                                     max_age_days, std::move(clock));
  {
    std::lock_guard lock(writer->mutex_);
    // Applies the limits at start-up too, since a quiet log might not rotate for a long time.
    writer->PruneLocked();
  }
  return writer;
}

}  // namespace logging
