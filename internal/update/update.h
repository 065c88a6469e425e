// The update checker: reads the release manifest of an HTTPS update feed,
// picks the configured channel's release, compares its version with the
// running one and keeps the outcome in a Status. It checks after a start-up
// delay, then periodically, and on demand; it never downloads anything.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/logging/logging.h"
#include "internal/timeutil/timeutil.h"

namespace update {

// The platform whose release asset is looked for.
inline constexpr std::string_view kPlatformOS = "windows";
inline constexpr std::string_view kPlatformArch = "amd64";

// Largest manifest read, in bytes.
inline constexpr int64_t kMaxManifestBytes = 1 << 20;
// Bound on one fetch, redirects included.
inline constexpr std::chrono::seconds kFetchTimeout{10};
// Requests one fetch may make (the first one and at most four redirects).
inline constexpr int kMaxFeedRequests = 5;

// States of a Status.
inline constexpr std::string_view kStateDisabled = "disabled";
inline constexpr std::string_view kStateUnknown = "unknown";
inline constexpr std::string_view kStateUnsupported = "unsupported";
inline constexpr std::string_view kStateUpToDate = "up_to_date";
inline constexpr std::string_view kStateAvailable = "available";

struct Config {
  bool enabled = false;
  std::string channel;   // "stable" or "beta"
  std::string feed_url;  // an HTTPS address
  timeutil::Duration interval{};
  timeutil::Duration startup_delay{};
};

// The checker's state as shown to users.
struct Status {
  std::string current_version;
  std::string latest_version;  // normalised; empty before the first manifest
  std::string channel;
  std::string state;
  bool enabled = false;
  bool checking = false;
  bool asset_available = false;
  std::optional<timeutil::Time> checked_at;
  std::optional<timeutil::Time> last_attempt_at;
  std::optional<timeutil::Time> next_check_at;
  // RFC 3339 text in UTC; "0001-01-01T00:00:00Z" for a release that gives
  // no time; empty before the first manifest.
  std::string published_at;
  std::string download_url;
  std::string release_notes_url;
  std::string last_error;
  bool result_stale = false;
};

// JSON: current_version, latest_version, channel, state, enabled, checking,
// asset_available, checked_at, last_attempt_at, next_check_at,
// published_at, download_url, release_notes_url, last_error, result_stale
// (empty texts and unset times left out).
void to_json(nlohmann::ordered_json& j, const Status& s);

enum class ErrorKind { kUnavailable, kFeed, kManifest };

// A failed check. Its text is the cause's text.
class CheckError final : public errs::ErrorNode {
 public:
  CheckError(ErrorKind kind, errs::Error cause) : kind_(kind), cause_(std::move(cause)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<errs::Error> Unwrap() const override { return {cause_}; }
  ErrorKind kind() const { return kind_; }

 private:
  ErrorKind kind_;
  errs::Error cause_;
};

// A CheckError of the kind with a plain cause.
errs::Error NewCheckError(ErrorKind kind, std::string cause);

// The status after a check and its error (a CheckError, or the caller's
// context error when it stopped waiting).
struct CheckOutcome {
  Status status;
  errs::Error err;
};

// --- versions and addresses ---

// The release version of a text: trimmed, "v" put in front unless it
// starts with a lower-case "v", and then a semantic version whose minor and
// patch numbers may be left out. Empty for "dev", "test-version" (any case),
// an empty text and anything that is no such version.
std::string NormalizeVersion(std::string_view version);
// The version to show: the normalised one, else the trimmed text, else
// "dev".
std::string DisplayVersion(std::string_view version);
// Semantic-version precedence of two normalised versions: below 0 when a
// is lower, 0 when equal (build metadata ignored, missing numbers are 0),
// above 0 when higher.
int CompareVersions(std::string_view a, std::string_view b);

// Success when the trimmed text is an absolute https URL (scheme in any
// case) with a host, without user information and without fragment; else
// "URL must be an absolute HTTPS URL without credentials".
errs::Status ValidateHTTPSURL(std::string_view url);

// The next check's delay: interval plus a uniformly drawn part of up to
// min(interval / 20, 30 min) inclusive. draw(n) gives a value in [0, n].
timeutil::Duration IntervalWithJitter(timeutil::Duration interval,
                                      const std::function<int64_t(int64_t)>& draw);

// What the API reads of a checker.
class UpdateChecker {
 public:
  virtual ~UpdateChecker() = default;
  virtual CheckOutcome Check(const ctx::Context& c) = 0;
  virtual Status CurrentStatus() const = 0;
};

// Test seams; unset members take the production defaults.
struct Options {
  std::shared_ptr<const timeutil::Clock> clock;
  // Uniform draw in [0, n] for the jitter.
  std::function<int64_t(int64_t)> draw;
  // Bound on one fetch; kFetchTimeout when zero.
  timeutil::Duration fetch_timeout{};
  // Called (under the checker's lock) when a caller starts waiting for a
  // check that is already running.
  std::function<void()> on_join;
};

class Checker final : public UpdateChecker {
 public:
  // Checks the configuration (when enabled): channel "stable" or "beta",
  // a non-empty HTTPS feed, a positive interval and a start-up delay not
  // below zero. client may be null (a libcurl client is made); the checker
  // sends through its transport with a 10-second limit.
  static errs::Result<std::shared_ptr<Checker>> New(std::string_view version, Config config,
                                                    std::shared_ptr<httpclient::Transport> transport,
                                                    logging::Logger logger, Options options = {});

  CheckOutcome Check(const ctx::Context& c) override;
  Status CurrentStatus() const override;

  // Checks after the start-up delay, then every interval with jitter, until
  // c ends (a check of the loop in progress ends with it). Returns at once
  // when checks are disabled or the build is no release.
  void Start(const ctx::Context& c);

  const Config& config() const { return config_; }

 private:
  struct Release;
  struct FetchResult;
  struct Operation;

  Checker() = default;
  static errs::Result<Release> DecodeRelease(const nlohmann::json& value);
  // A check whose fetch ends at its deadline or when lifetime ends.
  CheckOutcome CheckWithin(const ctx::Context& c, const ctx::Context& lifetime);
  errs::Result<FetchResult> Fetch(const ctx::Context& lifetime);
  void ApplyRelease(const Release& release);

  std::optional<httpclient::Client> client_;
  Config config_;
  std::string current_version_;
  logging::Logger logger_;
  std::shared_ptr<const timeutil::Clock> clock_;
  std::function<int64_t(int64_t)> draw_;
  timeutil::Duration fetch_timeout_ = kFetchTimeout;
  std::function<void()> on_join_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Status status_;
  std::shared_ptr<Operation> operation_;
  std::string etag_;
};

}  // namespace update
