// The Cloudflare DNS adapter (REST API v4): bearer token, zone-ID lookup
// cached per adapter, paged listing, idempotent creation through the
// ownership marker, and bounded retries with backoff and Retry-After.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/httpclient/httpclient.h"
#include "internal/httpclient/url.h"
#include "internal/provider/provider.h"
#include "internal/timeutil/timeutil.h"

namespace provider::cloudflare {

// The public API endpoint.
inline constexpr std::string_view kDefaultBaseURL = "https://api.cloudflare.com/client/v4";
// Default TTL: 1 is Cloudflare's "automatic".
inline constexpr int64_t kDefaultTTL = 1;
inline constexpr int64_t kMaxTTL = 86400;
inline constexpr int kMaxPages = 1000;

// The failed reply's Retry-After header, carried around the classified
// error. Its text is the cause's text and unwrapping yields the cause.
class RetryAfterError final : public errs::ErrorNode {
 public:
  RetryAfterError(errs::Error cause, std::string retry_after)
      : cause_(std::move(cause)), retry_after_(std::move(retry_after)) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<errs::Error> Unwrap() const override { return {cause_}; }
  const std::string& retry_after() const { return retry_after_; }

 private:
  errs::Error cause_;
  std::string retry_after_;
};

// Injectable timing of the adapter. Tests replace the sleep and the
// jitter so nothing really waits.
struct Options {
  // Waits d or until the context ends; returns the context's error when it
  // ended. Default: Context::SleepFor.
  std::function<errs::Error(const ctx::Context&, ctx::Duration)> sleep;
  // A uniformly random whole number in 0..max_inclusive. Default: a
  // non-cryptographic generator of the adapter.
  std::function<int64_t(int64_t max_inclusive)> jitter;
  // The current time, for Retry-After dates. Default: the system clock.
  std::shared_ptr<const timeutil::Clock> clock;
  // Deadline of each attempt.
  ctx::Duration attempt_timeout = std::chrono::seconds(15);
};

class Provider final : public provider::Provider {
 public:
  Provider(std::string token, httpclient::URL base_url,
           std::shared_ptr<httpclient::Client> client, Options options);

  errs::Result<Record> CreateRecord(const ctx::Context& context, std::string_view zone,
                                    const Record& record) override;
  errs::Status DeleteRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;
  errs::Result<std::vector<Record>> ListRecords(const ctx::Context& context,
                                                std::string_view zone) override;
  errs::Status TestConnection(const ctx::Context& context) override;
  errs::Status UpdateRecord(const ctx::Context& context, std::string_view zone,
                            const Record& record) override;

 private:
  errs::Result<std::string> ResolveZone(const ctx::Context& context, std::string_view zone);
  errs::Result<std::vector<Record>> ListByZoneID(const ctx::Context& context,
                                                 const std::string& zone_id);
  errs::Result<std::string> Request(const ctx::Context& context, std::string_view method,
                                    const httpclient::URL& url, const std::string* body,
                                    bool retryable);
  errs::Error WaitForRetry(const ctx::Context& context, int attempt,
                           std::string_view retry_after);
  int64_t Jitter(int64_t max_inclusive);
  httpclient::URL Endpoint(const std::vector<std::string>& segments,
                           const httpclient::QueryValues& query = {}) const;

  std::string token_;
  httpclient::URL base_url_;
  std::shared_ptr<httpclient::Client> client_;
  std::mutex zone_ids_mutex_;
  std::map<std::string, std::string, std::less<>> zone_ids_;

  Options options_;
  std::mutex random_mutex_;
  std::mt19937_64 random_;
};

// The adapter bound to the public endpoint.
errs::Result<std::unique_ptr<Provider>> New(std::string token,
                                            std::shared_ptr<httpclient::Client> client,
                                            Options options = {});
// The adapter bound to base_url. The token must not be blank (it is kept
// and sent untrimmed); the address needs a scheme and a host; a null
// client becomes one with a 15-second whole-request limit.
errs::Result<std::unique_ptr<Provider>> NewProvider(std::string_view base_url, std::string token,
                                                    std::shared_ptr<httpclient::Client> client,
                                                    Options options = {});

// The delay before attempt + 1: 100 ms doubled per attempt up to 2 s; a
// longer Retry-After replaces it, up to 30 s. Jitter comes on top.
ctx::Duration BaseRetryDelay(int attempt, std::optional<ctx::Duration> retry_after);
// The wait a Retry-After header asks for: whole seconds, or an HTTP date
// after now. Anything else gives none.
std::optional<ctx::Duration> ParseRetryAfter(std::string_view text, timeutil::Time now);

}  // namespace provider::cloudflare
