#include "internal/testing/fakeprovider/fakeprovider.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "internal/apperror/apperror.h"

namespace fakeprovider {

std::string_view OpName(Op op) {
  switch (op) {
    case Op::kCreate:
      return "create";
    case Op::kDelete:
      return "delete";
    case Op::kList:
      return "list";
    case Op::kTest:
      return "test";
    case Op::kUpdate:
      return "update";
  }
  return "unknown";
}

errs::Error QuotaExceededError() {
  return apperror::New(
      apperror::kPermanentProvider,
      errs::WrapWithMessage(provider::ErrQuotaExceeded(),
                            "DNS record quota exceeded: 已达到最大解析记录数上限"));
}

errs::Error IPPolicyRejectedError() {
  return apperror::New(
      apperror::kPermanentProvider,
      errs::WrapWithMessage(provider::ErrIPPolicyRejected(),
                            "DNS target IP policy rejected: 当前解析策略仅允许私网 Tailscale 地址"));
}

errs::Error TemporaryError(std::string_view message) {
  return apperror::New(apperror::kTemporary, std::string(message));
}

namespace detail_fakeprovider {

std::string NameKey(std::string_view zone, const provider::Record& r) {
  return fmt::format("{}|{}|{}", zone, r.name, r.type);
}

}  // namespace detail_fakeprovider

errs::Error FakeProvider::Enter(const ctx::Context& ctx, Op op, std::string_view zone,
                                const provider::Record& record) {
  timeutil::Duration latency;
  Sleeper sleeper;
  {
    std::lock_guard lock(mu_);
    calls_.push_back(Call{op, std::string(zone), record});
    latency = latency_;
    sleeper = sleeper_;
  }
  if (latency > timeutil::Duration::zero()) {
    errs::Error slept = sleeper ? sleeper(ctx, latency)
                                : ctx.SleepFor(std::chrono::duration_cast<ctx::Duration>(latency));
    if (slept) return slept;
  } else if (errs::Error done = ctx.Err()) {
    return done;
  }
  std::lock_guard lock(mu_);
  if (auto it = queued_.find(op); it != queued_.end() && !it->second.empty()) {
    errs::Error err = it->second.front();
    it->second.erase(it->second.begin());
    return err;
  }
  if (auto it = always_.find(op); it != always_.end() && it->second) return it->second;
  if (rule_) {
    if (errs::Error err = rule_(op, zone, record)) return err;
  }
  return {};
}

FakeProvider::InFlight::InFlight(FakeProvider* p) : p_(p), start_(std::chrono::steady_clock::now()) {
  int64_t now_in = ++p_->in_flight_;
  int64_t seen = p_->max_in_flight_.load();
  while (now_in > seen && !p_->max_in_flight_.compare_exchange_weak(seen, now_in)) {
  }
}

FakeProvider::InFlight::~InFlight() {
  p_->time_in_calls_ns_ += std::chrono::duration_cast<std::chrono::nanoseconds>(
                               std::chrono::steady_clock::now() - start_)
                               .count();
  --p_->in_flight_;
}

timeutil::Duration FakeProvider::TimeInCalls() const {
  return timeutil::Duration(time_in_calls_ns_.load());
}

errs::Result<provider::Record> FakeProvider::CreateRecord(const ctx::Context& ctx,
                                                          std::string_view zone,
                                                          const provider::Record& record) {
  InFlight in_flight(this);
  errs::Error err = Enter(ctx, Op::kCreate, zone, record);
  if (err) return errs::Fail(err);
  std::lock_guard lock(mu_);
  provider::Record stored = record;
  stored.id = fmt::format("fake-{}", ++next_id_);
  zones_[std::string(zone)].push_back(stored);
  ++creates_by_name_[detail_fakeprovider::NameKey(zone, record)];
  if (omit_created_id_) stored.id.clear();
  return stored;
}

errs::Status FakeProvider::DeleteRecord(const ctx::Context& ctx, std::string_view zone,
                                        const provider::Record& record) {
  InFlight in_flight(this);
  errs::Error err = Enter(ctx, Op::kDelete, zone, record);
  if (err) return errs::Fail(err);
  std::lock_guard lock(mu_);
  auto zit = zones_.find(zone);
  if (zit != zones_.end()) {
    auto& list = zit->second;
    auto it = std::find_if(list.begin(), list.end(),
                           [&](const provider::Record& r) { return r.id == record.id; });
    if (it != list.end()) {
      list.erase(it);
      return {};
    }
  }
  return errs::Fail(apperror::New(apperror::kNotFound, "DNS record not found"));
}

errs::Result<std::vector<provider::Record>> FakeProvider::ListRecords(const ctx::Context& ctx,
                                                                      std::string_view zone) {
  InFlight in_flight(this);
  errs::Error err = Enter(ctx, Op::kList, zone, {});
  if (err) return errs::Fail(err);
  std::lock_guard lock(mu_);
  auto it = zones_.find(zone);
  if (it == zones_.end()) return std::vector<provider::Record>{};
  return it->second;
}

errs::Status FakeProvider::TestConnection(const ctx::Context& ctx) {
  InFlight in_flight(this);
  errs::Error err = Enter(ctx, Op::kTest, "", {});
  return errs::ToStatus(err);
}

errs::Status FakeProvider::UpdateRecord(const ctx::Context& ctx, std::string_view zone,
                                        const provider::Record& record) {
  InFlight in_flight(this);
  errs::Error err = Enter(ctx, Op::kUpdate, zone, record);
  if (err) return errs::Fail(err);
  std::lock_guard lock(mu_);
  auto zit = zones_.find(zone);
  if (zit != zones_.end()) {
    for (auto& r : zit->second) {
      if (r.id != record.id) continue;
      r.name = record.name;
      r.type = record.type;
      r.value = record.value;
      r.ttl = record.ttl;
      return {};
    }
  }
  return errs::Fail(apperror::New(apperror::kNotFound, "DNS record not found"));
}

provider::Record FakeProvider::AddRecord(std::string_view zone, provider::Record record) {
  std::lock_guard lock(mu_);
  if (record.id.empty()) record.id = fmt::format("fake-{}", ++next_id_);
  zones_[std::string(zone)].push_back(record);
  return record;
}

std::vector<provider::Record> FakeProvider::Records(std::string_view zone) const {
  std::lock_guard lock(mu_);
  auto it = zones_.find(zone);
  if (it == zones_.end()) return {};
  return it->second;
}

std::map<std::string, std::vector<provider::Record>> FakeProvider::AllRecords() const {
  std::lock_guard lock(mu_);
  return {zones_.begin(), zones_.end()};
}

void FakeProvider::FailNext(Op op, errs::Error err, int times) {
  std::lock_guard lock(mu_);
  for (int i = 0; i < times; ++i) queued_[op].push_back(err);
}

void FakeProvider::FailAlways(Op op, errs::Error err) {
  std::lock_guard lock(mu_);
  always_[op] = std::move(err);
}

void FakeProvider::SetErrorRule(ErrorRule rule) {
  std::lock_guard lock(mu_);
  rule_ = std::move(rule);
}

void FakeProvider::ClearErrors() {
  std::lock_guard lock(mu_);
  queued_.clear();
  always_.clear();
  rule_ = nullptr;
}

void FakeProvider::SetLatency(timeutil::Duration latency) {
  std::lock_guard lock(mu_);
  latency_ = latency;
}

void FakeProvider::SetSleeper(Sleeper sleeper) {
  std::lock_guard lock(mu_);
  sleeper_ = std::move(sleeper);
}

void FakeProvider::SetOmitCreatedID(bool omit) {
  std::lock_guard lock(mu_);
  omit_created_id_ = omit;
}

std::vector<Call> FakeProvider::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int64_t FakeProvider::CallCount(Op op) const {
  std::lock_guard lock(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [op](const Call& c) { return c.op == op; });
}

int64_t FakeProvider::MutationCount() const {
  std::lock_guard lock(mu_);
  return std::count_if(calls_.begin(), calls_.end(), [](const Call& c) {
    return c.op == Op::kCreate || c.op == Op::kUpdate || c.op == Op::kDelete;
  });
}

void FakeProvider::ResetCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
  creates_by_name_.clear();
  max_in_flight_ = 0;
  time_in_calls_ns_ = 0;
}

std::map<std::string, int64_t> FakeProvider::CreatesByName() const {
  std::lock_guard lock(mu_);
  return creates_by_name_;
}

errs::Result<std::shared_ptr<provider::Provider>> FakeFactory::Provider(
    const ctx::Context& /*ctx*/, std::string_view provider_id) {
  std::lock_guard lock(mu_);
  if (auto it = errors_.find(provider_id); it != errors_.end() && it->second) {
    return errs::Fail(it->second);
  }
  auto it = providers_.find(provider_id);
  if (it == providers_.end()) {
    return errs::Fail(apperror::New(apperror::kNotFound, "DNS provider not found"));
  }
  ++builds_[std::string(provider_id)];
  return it->second;
}

void FakeFactory::Add(std::string provider_id, std::shared_ptr<provider::Provider> provider) {
  std::lock_guard lock(mu_);
  providers_[std::move(provider_id)] = std::move(provider);
}

void FakeFactory::SetError(std::string provider_id, errs::Error err) {
  std::lock_guard lock(mu_);
  errors_[std::move(provider_id)] = std::move(err);
}

int64_t FakeFactory::Builds(std::string_view provider_id) const {
  std::lock_guard lock(mu_);
  auto it = builds_.find(provider_id);
  return it == builds_.end() ? 0 : it->second;
}

int64_t FakeFactory::TotalBuilds() const {
  std::lock_guard lock(mu_);
  int64_t total = 0;
  for (const auto& [id, n] : builds_) total += n;
  return total;
}

}  // namespace fakeprovider
