// An in-memory DNS provider for tests and benchmarks: per-zone records with
// provider IDs and markers, a log of every call, error injection per
// operation (including the quota and IP-policy refusal texts of real
// providers), call latency, and a factory that hands it out by provider ID.
//
//   auto fake = std::make_shared<fakeprovider::FakeProvider>();
//   fake->AddRecord("example.com", {.name = "a.example.com", .type = "A", .value = "1.2.3.4"});
//   fake->FailNext(fakeprovider::Op::kCreate, fakeprovider::QuotaExceededError());
//   auto factory = std::make_shared<fakeprovider::FakeFactory>();
//   factory->Add("p1", fake);
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/provider/provider.h"
#include "internal/reconcile/factory.h"
#include "internal/timeutil/timeutil.h"

namespace fakeprovider {

enum class Op { kCreate, kDelete, kList, kTest, kUpdate };

// "create", "delete", "list", "test", "update".
std::string_view OpName(Op op);

// One call as the provider received it (the record is empty for list and
// test calls).
struct Call {
  Op op;
  std::string zone;
  provider::Record record;
};

// Refusal errors as adapters report them.
// A create refused for the zone's record quota (carries ErrQuotaExceeded).
errs::Error QuotaExceededError();
// A create or update refused by the provider's IP policy; the text names
// private Tailscale addresses, so the inferred policy is "private_tailscale".
errs::Error IPPolicyRejectedError();
// A temporary upstream failure.
errs::Error TemporaryError(std::string_view message = "upstream unavailable");

// Decides an injected error for a call: no error lets the call through.
using ErrorRule = std::function<errs::Error(Op op, std::string_view zone, const provider::Record&)>;
// Waits for the latency of one call; returns the context's error when it
// ended first.
using Sleeper = std::function<errs::Error(const ctx::Context&, timeutil::Duration)>;

class FakeProvider final : public provider::Provider {
 public:
  FakeProvider() = default;

  // --- contract ---
  errs::Result<provider::Record> CreateRecord(const ctx::Context& ctx, std::string_view zone,
                                              const provider::Record& record) override;
  errs::Status DeleteRecord(const ctx::Context& ctx, std::string_view zone,
                            const provider::Record& record) override;
  errs::Result<std::vector<provider::Record>> ListRecords(const ctx::Context& ctx,
                                                          std::string_view zone) override;
  errs::Status TestConnection(const ctx::Context& ctx) override;
  errs::Status UpdateRecord(const ctx::Context& ctx, std::string_view zone,
                            const provider::Record& record) override;

  // --- set-up ---
  // Stores a record as present at the provider; an empty ID gets a fresh
  // one. Returns the stored record.
  provider::Record AddRecord(std::string_view zone, provider::Record record);
  // The zone's records in insertion order.
  std::vector<provider::Record> Records(std::string_view zone) const;
  // Every zone's records.
  std::map<std::string, std::vector<provider::Record>> AllRecords() const;

  // The next `times` calls of op fail with err (before touching records).
  void FailNext(Op op, errs::Error err, int times = 1);
  // Every call of op fails with err until cleared.
  void FailAlways(Op op, errs::Error err);
  // Calls for which rule gives an error fail with it (checked after the
  // queued failures).
  void SetErrorRule(ErrorRule rule);
  void ClearErrors();

  // Each call waits this long first (with the sleeper; by default a real,
  // interruptible sleep).
  void SetLatency(timeutil::Duration latency);
  void SetSleeper(Sleeper sleeper);
  // Creates answer with an empty provider ID (a broken adapter).
  void SetOmitCreatedID(bool omit);

  // --- observation ---
  std::vector<Call> Calls() const;
  int64_t CallCount(Op op) const;
  int64_t MutationCount() const;  // creates, updates and deletes
  void ResetCalls();
  // The most calls that were in progress at the same time.
  int64_t MaxConcurrentCalls() const { return max_in_flight_.load(); }
  // Wall time spent inside calls (latency included), summed over calls.
  timeutil::Duration TimeInCalls() const;
  // How many successful creates each "zone|name|type" received.
  std::map<std::string, int64_t> CreatesByName() const;

 private:
  // Logs the call, waits for the latency and returns an injected error.
  errs::Error Enter(const ctx::Context& ctx, Op op, std::string_view zone,
                    const provider::Record& record);
  // Counts the call as in progress for its lifetime.
  class InFlight {
   public:
    explicit InFlight(FakeProvider* p);
    InFlight(const InFlight&) = delete;
    InFlight& operator=(const InFlight&) = delete;
    ~InFlight();

   private:
    FakeProvider* p_;
    std::chrono::steady_clock::time_point start_;
  };

  mutable std::mutex mu_;
  std::map<std::string, std::vector<provider::Record>, std::less<>> zones_;
  std::vector<Call> calls_;
  std::map<Op, std::vector<errs::Error>> queued_;
  std::map<Op, errs::Error> always_;
  ErrorRule rule_;
  timeutil::Duration latency_{};
  Sleeper sleeper_;
  bool omit_created_id_ = false;
  int64_t next_id_ = 0;
  std::map<std::string, int64_t> creates_by_name_;
  std::atomic<int64_t> in_flight_{0};
  std::atomic<int64_t> time_in_calls_ns_{0};
  std::atomic<int64_t> max_in_flight_{0};
};

// Hands out providers by provider ID; an unknown ID or an injected error
// fails like the real factory does for a disabled or missing account.
class FakeFactory final : public reconcile::ProviderFactory {
 public:
  errs::Result<std::shared_ptr<provider::Provider>> Provider(const ctx::Context& ctx,
                                                             std::string_view provider_id) override;

  void Add(std::string provider_id, std::shared_ptr<provider::Provider> provider);
  // Building the adapter of provider_id fails with err (none: works again).
  void SetError(std::string provider_id, errs::Error err);
  // How many adapters were built for provider_id.
  int64_t Builds(std::string_view provider_id) const;
  int64_t TotalBuilds() const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<provider::Provider>, std::less<>> providers_;
  std::map<std::string, errs::Error, std::less<>> errors_;
  std::map<std::string, int64_t, std::less<>> builds_;
};

}  // namespace fakeprovider
