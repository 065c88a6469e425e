#include "internal/update/update.h"

#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/httpclient/curl_transport.h"
#include "internal/httpclient/url.h"
#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace update {
namespace detail_update {

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

void SetTime(nlohmann::ordered_json& j, std::string_view key, const std::optional<timeutil::Time>& t) {
  if (t) j[std::string(key)] = timeutil::FormatRFC3339(*t);
}

errs::Error Manifest(std::string cause) { return NewCheckError(ErrorKind::kManifest, std::move(cause)); }
errs::Error Feed(std::string cause) { return NewCheckError(ErrorKind::kFeed, std::move(cause)); }

// The release an update manifest gives for one channel.
struct Asset {
  std::string os, arch, url, sha256;
  int64_t size = 0;
};

errs::Status ReadTime(jsonx::Reader& rd, std::string_view name, std::string* out) {
  std::string raw;
  rd.String(name, raw);
  if (!rd) return errs::Fail(rd.Err());
  if (!rd.Has(name)) return {};
  auto t = timeutil::ParseRFC3339(raw);
  if (!t) return errs::Fail(errs::Wrap(t.error(), fmt::format("parse {}", name)));
  if (out) *out = timeutil::FormatRFC3339(*t);
  return {};
}

}  // namespace detail_update

struct Checker::Release {
  std::string version;
  std::string published_at;  // RFC 3339 in UTC, the zero time when absent
  std::string download_url;
  std::string release_notes_url;
  std::vector<detail_update::Asset> assets;
};

// One channel's release; null members stay unset.
errs::Result<Checker::Release> Checker::DecodeRelease(const nlohmann::json& value) {
  namespace d = detail_update;
  Release release;
  release.published_at = d::kZeroTime;
  if (value.is_null()) return release;
  jsonx::Reader rel(value, "release");
  rel.String("version", release.version)
      .String("download_url", release.download_url)
      .String("release_notes_url", release.release_notes_url);
  if (auto st = d::ReadTime(rel, "published_at", &release.published_at); !st) return errs::Fail(st.error());
  nlohmann::json assets;
  rel.Raw("assets", assets);
  if (!rel) return errs::Fail(rel.Err());
  if (assets.is_null()) return release;
  if (!assets.is_array()) return errs::Fail(errs::New("assets: want array"));
  for (const auto& item : assets) {
    d::Asset a;
    if (!item.is_null()) {
      jsonx::Reader ar(item, "asset");
      ar.String("os", a.os).String("arch", a.arch).String("url", a.url).String("sha256", a.sha256).Int("size",
                                                                                                        a.size);
      if (!ar) return errs::Fail(ar.Err());
    }
    release.assets.push_back(std::move(a));
  }
  return release;
}

struct Checker::FetchResult {
  std::string etag;
  std::optional<Release> release;  // nullopt for "not modified"
};

struct Checker::Operation {
  bool done = false;
  CheckOutcome outcome;
};

errs::Error NewCheckError(ErrorKind kind, std::string cause) {
  return errs::Error(std::make_shared<CheckError>(kind, errs::New(std::move(cause))));
}

void to_json(nlohmann::ordered_json& j, const Status& s) {
  namespace d = detail_update;
  j = nlohmann::ordered_json::object();
  j["current_version"] = s.current_version;
  jsonx::SetIfNotEmpty(j, "latest_version", s.latest_version);
  j["channel"] = s.channel;
  j["state"] = s.state;
  j["enabled"] = s.enabled;
  j["checking"] = s.checking;
  j["asset_available"] = s.asset_available;
  d::SetTime(j, "checked_at", s.checked_at);
  d::SetTime(j, "last_attempt_at", s.last_attempt_at);
  d::SetTime(j, "next_check_at", s.next_check_at);
  jsonx::SetIfNotEmpty(j, "published_at", s.published_at);
  jsonx::SetIfNotEmpty(j, "download_url", s.download_url);
  jsonx::SetIfNotEmpty(j, "release_notes_url", s.release_notes_url);
  jsonx::SetIfNotEmpty(j, "last_error", s.last_error);
  j["result_stale"] = s.result_stale;
}

errs::Result<std::shared_ptr<Checker>> Checker::New(std::string_view version, Config config,
                                                    std::shared_ptr<httpclient::Transport> transport,
                                                    logging::Logger logger, Options options) {
  auto c = std::shared_ptr<Checker>(new Checker());
  config.channel = text::AsciiToLower(text::TrimSpace(config.channel));
  c->logger_ = std::move(logger);
  c->clock_ = options.clock ? std::move(options.clock) : std::make_shared<timeutil::SystemClock>();
  c->draw_ = std::move(options.draw);
  if (!c->draw_) {
    c->draw_ = [](int64_t n) {
      std::random_device rd;
      return std::uniform_int_distribution<int64_t>(0, n)(rd);
    };
  }
  if (options.fetch_timeout > timeutil::Duration::zero()) c->fetch_timeout_ = options.fetch_timeout;
  c->on_join_ = std::move(options.on_join);
  c->status_.channel = config.channel;
  if (!config.enabled) {
    c->config_ = std::move(config);
    c->status_.current_version = DisplayVersion(version);
    c->status_.state = kStateDisabled;
    return c;
  }
  if (config.channel != "stable" && config.channel != "beta") {
    return errs::Fail(errs::Newf("unsupported update channel {}", text::Quote(config.channel)));
  }
  config.feed_url = std::string(text::TrimSpace(config.feed_url));
  if (config.feed_url.empty()) return errs::Fail(errs::New("update feed URL must not be empty"));
  if (auto st = ValidateHTTPSURL(config.feed_url); !st) {
    return errs::Fail(errs::Wrap(st.error(), "invalid update feed URL"));
  }
  config.feed_url = httpclient::ParseURL(config.feed_url)->String();
  if (config.interval <= timeutil::Duration::zero() || config.startup_delay < timeutil::Duration::zero()) {
    return errs::Fail(errs::New("update interval must be positive and startup delay must not be negative"));
  }
  if (!transport) {
    auto curl = httpclient::NewCurlTransport();
    if (!curl) return errs::Fail(errs::Wrap(curl.error(), "create update feed client"));
    transport = *curl;
  }
  c->client_.emplace(std::move(transport), c->fetch_timeout_);
  c->config_ = std::move(config);
  c->current_version_ = NormalizeVersion(version);
  c->status_.current_version = DisplayVersion(version);
  c->status_.state = c->current_version_.empty() ? kStateUnsupported : kStateUnknown;
  c->status_.enabled = true;
  return c;
}

Status Checker::CurrentStatus() const {
  std::lock_guard lock(mu_);
  return status_;
}

CheckOutcome Checker::Check(const ctx::Context& c) { return CheckWithin(c, ctx::Context::Background()); }

CheckOutcome Checker::CheckWithin(const ctx::Context& c, const ctx::Context& lifetime) {
  if (!config_.enabled) {
    return {CurrentStatus(), NewCheckError(ErrorKind::kUnavailable, "update checks are disabled")};
  }
  if (current_version_.empty()) {
    return {CurrentStatus(),
            NewCheckError(ErrorKind::kUnavailable, "development builds cannot check official updates")};
  }
  std::unique_lock lock(mu_);
  if (auto running = operation_) {
    if (on_join_) on_join_();
    c.WaitUntil(lock, cv_, std::nullopt, [&] { return running->done; });
    if (!running->done) return {status_, c.Err()};
    return running->outcome;
  }
  auto op = std::make_shared<Operation>();
  operation_ = op;
  status_.checking = true;
  status_.last_attempt_at = clock_->Now();
  lock.unlock();

  auto fetched = Fetch(lifetime);

  lock.lock();
  operation_.reset();
  status_.checking = false;
  errs::Error err;
  if (!fetched) {
    err = fetched.error();
    status_.last_error = err.Message();
    status_.result_stale = status_.checked_at.has_value();
  } else {
    etag_ = fetched->etag;
    status_.checked_at = clock_->Now();
    status_.last_error.clear();
    status_.result_stale = false;
    if (fetched->release) ApplyRelease(*fetched->release);
  }
  op->outcome = {status_, err};
  op->done = true;
  cv_.notify_all();
  return op->outcome;
}

errs::Result<Checker::FetchResult> Checker::Fetch(const ctx::Context& lifetime) {
  namespace d = detail_update;
  std::string etag;
  {
    std::lock_guard lock(mu_);
    etag = etag_;
  }
  // Its own deadline: a caller that stops waiting does not end the check.
  auto [fc, cancel] = ctx::WithTimeout(lifetime,
                                         std::chrono::duration_cast<ctx::Duration>(fetch_timeout_));
  httpclient::Request req;
  req.url = config_.feed_url;
  req.headers.Set("Accept", "application/json");
  req.headers.Set("User-Agent", fmt::format("Quorel/{} ({}/{})", DisplayVersion(current_version_),
                                            kPlatformOS, kPlatformArch));
  if (!etag.empty()) req.headers.Set("If-None-Match", etag);
  // At most one byte past the limit is read; the status is judged before
  // the size, so a longer answer is cut there rather than refused.
  req.max_response_bytes = kMaxManifestBytes + 1;
  req.cut_at_max = true;
  // Each hop is checked here (https only, within the budget), so the
  // transport must not follow any by itself.
  req.max_redirects = 0;

  httpclient::Response resp;
  for (int sent = 0;; ++sent) {
    auto got = client_->Do(fc, req);
    if (!got) {
      // A transport that refuses a long answer instead of cutting it.
      if (httpclient::IsResponseTooLarge(got.error())) {
        return errs::Fail(d::Manifest("update manifest exceeds maximum size"));
      }
      if (httpclient::IsBodyReadFailure(got.error())) {
        return errs::Fail(d::Feed("could not read update feed"));
      }
      if (auto* te = errs::As<httpclient::TransportError>(got.error());
          te && te->kind() == httpclient::FailureKind::kInvalidRequest) {
        return errs::Fail(d::Feed("could not build update request"));
      }
      return errs::Fail(d::Feed("could not reach update feed"));
    }
    resp = std::move(*got);
    // A transport that followed redirects on its own names the address
    // that answered: it too must be https.
    if (!resp.url.empty() && resp.url != req.url && !ValidateHTTPSURL(resp.url)) {
      return errs::Fail(d::Feed("could not reach update feed"));
    }
    std::string location = resp.headers.Get("Location");
    if (!httpclient::IsRedirectStatus(resp.status) || location.empty()) break;
    // The next request must stay on HTTPS and within the redirect budget.
    auto next = httpclient::ResolveReference(req.url, location);
    if (!next || sent + 1 >= kMaxFeedRequests || !ValidateHTTPSURL(*next)) {
      if (logger_) {
        std::string why = sent + 1 >= kMaxFeedRequests ? "too many update feed redirects"
                                                       : "update feed redirect must use HTTPS";
        logger_.Debug("update feed redirect refused", {{"reason", why}});
      }
      return errs::Fail(d::Feed("could not reach update feed"));
    }
    req.url = *next;
  }

  if (resp.status == 304) return FetchResult{resp.headers.Get("ETag"), std::nullopt};
  if (resp.status != 200) return errs::Fail(d::Feed(fmt::format("update feed returned HTTP {}", resp.status)));
  if (static_cast<int64_t>(resp.body.size()) > kMaxManifestBytes) {
    return errs::Fail(d::Manifest("update manifest exceeds maximum size"));
  }

  auto parsed = jsonx::Parse(resp.body);
  std::optional<Release> release;
  errs::Status decoded = [&]() -> errs::Status {
    if (!parsed) return errs::Fail(parsed.error());
    jsonx::Reader top(*parsed, "update manifest");
    int64_t schema_version = 0;
    top.Int("schema_version", schema_version);
    if (auto st = d::ReadTime(top, "generated_at", nullptr); !st) return st;
    const nlohmann::json* channels = jsonx::Member(*parsed, "channels");
    if (channels == nullptr || channels->is_null()) return {};
    if (!channels->is_object()) return errs::Fail(errs::New("channels: want object"));
    // Every channel must decode; channel names compare exactly.
    for (const auto& [name, value] : channels->items()) {
      auto one = DecodeRelease(value);
      if (!one) return errs::Fail(errs::Wrap(one.error(), fmt::format("channel {}", text::Quote(name))));
      if (name == config_.channel) release = std::move(*one);
    }
    return {};
  }();
  if (!decoded) {
    return errs::Fail(errs::Error(std::make_shared<CheckError>(
        ErrorKind::kManifest, errs::Wrap(decoded.error(), "decode update manifest"))));
  }
  if (!release) return errs::Fail(d::Manifest("update manifest does not contain the configured channel"));
  if (NormalizeVersion(release->version).empty()) {
    return errs::Fail(d::Manifest("update manifest contains an invalid version"));
  }
  if (!ValidateHTTPSURL(release->download_url)) {
    return errs::Fail(d::Manifest("update manifest contains an invalid download URL"));
  }
  return FetchResult{resp.headers.Get("ETag"), std::move(*release)};
}

void Checker::ApplyRelease(const Release& release) {
  status_.latest_version = NormalizeVersion(release.version);
  status_.published_at = release.published_at;
  status_.download_url = release.download_url;
  status_.release_notes_url = release.release_notes_url;
  status_.asset_available = std::any_of(release.assets.begin(), release.assets.end(), [](const auto& a) {
    return a.os == kPlatformOS && a.arch == kPlatformArch;
  });
  status_.state = CompareVersions(status_.latest_version, current_version_) > 0 ? kStateAvailable
                                                                                : kStateUpToDate;
}

void Checker::Start(const ctx::Context& c) {
  if (!config_.enabled || current_version_.empty()) return;
  auto wait = [&](timeutil::Duration d) {
    {
      std::lock_guard lock(mu_);
      status_.next_check_at = clock_->Now() + d;
    }
    return !c.SleepFor(std::chrono::duration_cast<ctx::Duration>(d));
  };
  if (!wait(config_.startup_delay)) return;
  for (;;) {
    // The loop's own checks end with the loop.
    CheckOutcome out = CheckWithin(c, c);
    if (out.err && !c.Done() && logger_) {
      logger_.Warn("automatic update check failed", {logging::ErrorAttr(out.err)});
    }
    if (!wait(IntervalWithJitter(config_.interval, draw_))) return;
  }
}

}  // namespace update
