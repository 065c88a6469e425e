/*
 * Turns stored source rows into views, tests their connections, synchronises them and upgrades old
 * WAN settings. List and Get build a view from the row alone and then add what other stores know,
 * the last public address or the node count. A sync runs on a thread of its own, and callers that
 * ask for the same source meanwhile wait for that one run and share its result. One mutex guards
 * the running syncs, their threads and the stopped flag. A thread cannot join itself, so a
 * finished one leaves its id for the next SyncSource call, while Stop joins whatever is left.
 */
#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/jsonx/jsonx.h"
#include "internal/source/source.h"
#include "internal/text/text.h"

namespace source {

namespace detail_source_views {

constexpr std::string_view kOperationSync = "source.sync";

// The standard text of an address, empty for none.
std::string AddressString(const std::optional<netip::Addr>& addr) {
  if (!addr || !addr->IsValid()) return "";
  return addr->String();
}

// Absent for the zero time, else the instant in UTC.
std::optional<timeutil::Time> OptionalSourceTime(timeutil::Time t) {
  if (t == timeutil::Time{}) return std::nullopt;
  return t;
}

int64_t MillisecondsSince(ctx::TimePoint started) {
  // The cast cuts off and does not round, so 1.9 ms is logged as 1.
  return std::chrono::duration_cast<std::chrono::milliseconds>(ctx::Clock::now() - started).count();
}

// One template serves both JSON types so that their fields cannot drift apart. Keys appear in the
// order written here only for ordered_json; plain json sorts them.
template <typename Json>
void ViewToJSON(Json& j, const SourceView& view) {
  j = Json::object();
  j["id"] = view.id;
  j["name"] = view.name;
  j["type"] = view.type;
  j["capabilities"] = view.capabilities;
  if (!view.auth_mode.empty()) j["auth_mode"] = view.auth_mode;
  if (!view.tailnet.empty()) j["tailnet"] = view.tailnet;
  if (view.config) {
    nlohmann::ordered_json config;
    wanip::to_json(config, *view.config);
    j["config"] = config;
  }
  j["enabled"] = view.enabled;
  j["credential_configured"] = view.credential_configured;
  if (view.last_sync_at) j["last_sync_at"] = timeutil::FormatRFC3339(*view.last_sync_at);
  if (!view.last_sync_status.empty()) j["last_sync_status"] = view.last_sync_status;
  if (!view.last_error.empty()) j["last_error"] = view.last_error;
  if (view.public_address) {
    nlohmann::ordered_json summary;
    to_json(summary, *view.public_address);
    j["public_address"] = summary;
  }
  // Tests the optional and not the number, so a count of 0 is written, and a missing key means
  // that nothing was counted.
  if (view.node_count) j["node_count"] = *view.node_count;
}

}  // namespace detail_source_views

namespace dsv = detail_source_views;

void to_json(nlohmann::ordered_json& j, const PublicAddressSummary& summary) {
  j = nlohmann::ordered_json::object();
  // An address family without a result is left out and not written as an empty string, while the
  // capture time is written in every case.
  if (!summary.ipv4.empty()) j["ipv4"] = summary.ipv4;
  if (!summary.ipv6.empty()) j["ipv6"] = summary.ipv6;
  j["captured_at"] = timeutil::FormatRFC3339(summary.captured_at);
}

void to_json(nlohmann::ordered_json& j, const SourceView& view) { dsv::ViewToJSON(j, view); }
void to_json(nlohmann::json& j, const SourceView& view) { dsv::ViewToJSON(j, view); }

// Works from the row alone and reads no store. It fails when the settings cannot be decoded or the
// type is unknown, and callers then get no partly filled view.
errs::Result<SourceView> MakeSourceView(const repository::Source& row) {
  SourceView view;
  view.id = row.id;
  view.name = row.name;
  view.type = row.type;
  view.enabled = row.enabled;
  // Tells only that a credential id is stored, not that the credential can be loaded.
  view.credential_configured = !row.credential_id.empty();
  view.last_sync_at = dsv::OptionalSourceTime(row.last_sync_at);
  view.last_sync_status = row.last_sync_status;
  // Stored failures are already detail text; rows written by older versions
  // may hold the full text, so it is cleaned again before it is shown.
  view.last_error = apperror::SanitizeDetailText(row.last_error);

  if (row.type == repository::kSourceTypeWANIP) {
    view.capabilities = {std::string(kCapabilityPublicAddress)};
    auto config = DecodeWanIPConfig(row.config);
    if (!config) return errs::Fail(config.error());
    view.config = std::move(*config);
    return view;
  }
  if (row.type == repository::kSourceTypeTailscale) {
    view.capabilities = {std::string(kCapabilityNodeInventory)};
    auto persisted = DecodeTailscalePersistedConfig(row.config);
    // The decoder's own error is replaced by a fixed text, unlike in the WAN branch, which passes
    // it on.
    if (!persisted) return errs::Fail(errs::New("invalid persisted source config"));
    auto mode = tailscale::NormalizeAuthMode(persisted->auth_mode);
    if (!mode) return errs::Fail(errs::New("invalid persisted source auth_mode"));
    // Compares the normalised mode, not the stored text. Only the local client mode may lack a
    // tailnet; with any other mode an empty tailnet makes the row invalid.
    if (*mode != tailscale::kAuthModeLocalCLI && persisted->tailnet.empty()) {
      return errs::Fail(errs::New("invalid persisted source config"));
    }
    view.auth_mode = *mode;
    view.tailnet = persisted->tailnet;
    return view;
  }
  return errs::Fail(errs::Newf("unsupported source type {}", text::Quote(row.type)));
}

errs::Result<SourceView> Manager::RuntimeView(const ctx::Context& c, const repository::Source& row) const {
  auto view = MakeSourceView(row);
  if (!view) return view;
  if (row.type == repository::kSourceTypeWANIP) {
    // No snapshot yet is a normal state and gives a view without public_address. Any other store
    // error fails the whole view, so a read fault is not shown as a missing address.
    auto snapshot = addresses_->Get(c, row.id);
    if (snapshot) {
      view->public_address = PublicAddressSummary{dsv::AddressString(snapshot->ipv4),
                                                  dsv::AddressString(snapshot->ipv6), snapshot->captured_at};
    } else if (apperror::KindOf(snapshot.error()) != apperror::kNotFound) {
      return errs::Fail(errs::Wrap(snapshot.error(), fmt::format("read source {} public address", text::Quote(row.id))));
    }
    return view;
  }
  // Nodes are counted only when the last sync succeeded. A source with 5 active nodes whose latest
  // sync failed shows no count, not 5.
  if (row.last_sync_at != timeutil::Time{} && row.last_sync_status == repository::kSyncStatusSucceeded) {
    auto count = nodes_->CountActiveBySource(c, row.id);
    if (!count) return errs::Fail(errs::Wrap(count.error(), fmt::format("count source {} nodes", text::Quote(row.id))));
    view->node_count = *count;
  }
  return view;
}

// Costs at most one more store read for each row, made in RuntimeView.
errs::Result<std::vector<SourceView>> Manager::List(const ctx::Context& c) const {
  auto rows = sources_->List(c);
  if (!rows) return errs::Fail(rows.error());
  std::vector<SourceView> out;
  out.reserve(rows->size());
  for (const repository::Source& row : *rows) {
    auto view = RuntimeView(c, row);
    if (!view) {
      // Left out so one damaged row does not hide the others, but never
      // silently: the row stays in the database and Get names its fault.
      logger_.Warn("source left out of list", {{"source_id", row.id}, logging::ErrorAttr(view.error())});
      continue;
    }
    out.push_back(std::move(*view));
  }
  return out;
}

errs::Result<SourceView> Manager::Get(const ctx::Context& c, std::string_view id) const {
  auto row = sources_->Get(c, id);
  if (!row) return errs::Fail(row.error());
  return RuntimeView(c, *row);
}

// The error kind tells the caller what went wrong: conflict for a disabled WAN source or an
// unknown type, validation for settings the prober refuses, temporary for a probe that failed. The
// enabled check here covers WAN sources only.
errs::Status Manager::TestSource(const ctx::Context& c, std::string_view id) const {
  auto row = sources_->Get(c, id);
  if (!row) return std::unexpected(row.error());
  if (row->type == repository::kSourceTypeWANIP) {
    if (!row->enabled) return std::unexpected(apperror::New(apperror::kConflict, "source is not enabled"));
    auto config = DecodeWanIPConfig(row->config);
    if (!config) return std::unexpected(config.error());
    auto prober = wanip::New(WanIPClient(), *config, prober_options_);
    if (!prober) return std::unexpected(apperror::New(apperror::kValidation, prober.error()));
    auto probed = prober->Probe(c);
    if (!probed) return std::unexpected(apperror::New(apperror::kTemporary, probed.error()));
    return {};
  }
  if (row->type == repository::kSourceTypeTailscale) return TestTailscale(c, id);
  return std::unexpected(apperror::Newf(apperror::kConflict, "unsupported source type {}", text::Quote(row->type)));
}

errs::Status Manager::TestTailscale(const ctx::Context& c, std::string_view id) const {
  auto adapter = TailscaleAdapter(c, id);
  if (!adapter) return std::unexpected(adapter.error());
  return (*adapter)->TestConnection(c);
}

// Returns the error it was given, so a caller can log and return in one expression. It is called
// from RunSync, so a failure is logged once however many callers wait for it.
errs::Error Manager::LogSyncFailure(std::string_view id, ctx::TimePoint started, const errs::Error& err) const {
  logger_.Error("source sync failed", {{"source_id", std::string(id)},
                                       {"operation", std::string(dsv::kOperationSync)},
                                       {"duration_ms", dsv::MillisecondsSince(started)},
                                       logging::ErrorAttr(err)});
  return err;
}

// Runs on the sync's own thread with the manager's lifetime context, not with the context of the
// caller that started it.
errs::Status Manager::RunSync(const ctx::Context& c, const std::string& id) const {
  const ctx::TimePoint started = ctx::Clock::now();
  logger_.Debug("source sync started", {{"source_id", id}, {"operation", std::string(dsv::kOperationSync)}});

  auto row = sources_->Get(c, id);
  if (!row) {
    errs::Error err = errs::Wrap(row.error(), "load source");
    // Fails as well when the row is missing; the failure is returned anyway.
    (void)sources_->RecordSyncResult(c, id, err);
    return std::unexpected(LogSyncFailure(id, started, err));
  }

  errs::Status result;
  if (row->type == repository::kSourceTypeWANIP) {
    result = SyncWanIPSource(c, id, source_access_.get(), address_access_.get(), source_access_.get(), WanIPOptions());
  } else if (row->type == repository::kSourceTypeTailscale) {
    result = SyncTailscaleConfigSource(c, id, source_access_.get(), credential_access_.get(),
                                       tailscale_config_adapters_, nodes_.get(), source_access_.get());
  } else {
    result = std::unexpected(
        apperror::Newf(apperror::kConflict, "unsupported source type {}", text::Quote(row->type)));
  }
  if (!result) return std::unexpected(LogSyncFailure(id, started, result.error()));
  logger_.Debug("source sync succeeded", {{"source_id", id},
                                          {"operation", std::string(dsv::kOperationSync)},
                                          {"duration_ms", dsv::MillisecondsSince(started)}});
  return {};
}

// Blocks until the sync ends or the caller's context does. Giving up ends only this wait; the sync
// goes on for the other waiters and for the stored result.
errs::Status Manager::SyncSource(const ctx::Context& c, std::string_view id) const {
  // Keeps a caller whose context has already ended from starting a sync.
  if (errs::Error err = c.Err()) return std::unexpected(err);
  std::vector<std::thread> ended;
  std::unique_lock lock(mutex_);
  // Threads whose synchronisation ended are joined here, out of the lock.
  for (std::thread::id done : std::exchange(ended_threads_, {})) {
    auto it = std::find_if(sync_threads_.begin(), sync_threads_.end(),
                           [done](const std::thread& t) { return t.get_id() == done; });
    // Stop may already have taken the thread: one that finishes after that still adds its id here,
    // and the id then matches nothing.
    if (it == sync_threads_.end()) continue;
    ended.push_back(std::move(*it));
    sync_threads_.erase(it);
  }
  if (!ended.empty()) {
    lock.unlock();
    for (std::thread& t : ended) t.join();
    lock.lock();
  }
  // Tested after the lock is taken again, since Stop may have run during the joins. A thread
  // started after Stop would escape its joins.
  if (stopped_) return std::unexpected(errs::New("source manager is stopped"));
  std::shared_ptr<InflightSync> flight;
  if (auto it = syncing_.find(id); it != syncing_.end()) {
    // A late caller gets the result of the run already under way, which may have read the source
    // before this call was made.
    flight = it->second;
  } else {
    flight = std::make_shared<InflightSync>();
    syncing_.emplace(std::string(id), flight);
    // The id is copied because the caller may give up and free its text while the thread still
    // runs. The new thread cannot remove its entry before this caller waits, as it needs the mutex
    // held here.
    sync_threads_.emplace_back([this, flight, key = std::string(id)] {
      errs::Status result = RunSync(lifetime_, key);
      std::lock_guard done(mutex_);
      // Removing the entry and setting done happen under one lock, so a new caller finds either an
      // unfinished run or none, and never joins a finished one.
      syncing_.erase(syncing_.find(key));
      flight->err = errs::ErrorOf(result);
      flight->done = true;
      flight->cv.notify_all();
      ended_threads_.push_back(std::this_thread::get_id());
    });
  }
  // Counts the caller that started the sync as well. The flight is held by a shared pointer, so it
  // stays valid for the waiters after its map entry is gone.
  ++flight->waiters;
  const bool finished = c.WaitUntil(lock, flight->cv, std::nullopt, [&] { return flight->done; });
  --flight->waiters;
  if (finished) return errs::ToStatus(flight->err);
  errs::Error err = c.Err();
  // An unfinished wait has to return an error, so cancellation stands in when the context reports
  // none.
  return std::unexpected(err ? err : ctx::Canceled());
}

// The flag is set and the threads are taken under the lock, but the joins run without it: a
// finishing thread needs the mutex to record its result, and holding it here would deadlock. A
// second call, such as the destructor's after an explicit Stop, finds no threads left to join.
void Manager::Stop() const {
  std::vector<std::thread> running;
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
    running = std::move(sync_threads_);
    sync_threads_.clear();
    // The threads behind these ids are in running and are joined below, so the ids are no longer
    // needed.
    ended_threads_.clear();
  }
  stop_();
  for (std::thread& t : running) t.join();
}

// The sync threads use this object, so they must end before its members are destroyed.
Manager::~Manager() { Stop(); }

// Gives 0 when no sync of the source is running; the number falls as callers give up.
size_t Manager::SyncWaiters(std::string_view id) const {
  std::lock_guard lock(mutex_);
  auto it = syncing_.find(id);
  return it == syncing_.end() ? 0 : it->second->waiters;
}

// Fails only when the list cannot be read. Each row has its own transaction, so a refused row does
// not undo the ones upgraded before it.
errs::Status Manager::MigrateWanIPConfigs(const ctx::Context& c) const {
  auto rows = sources_->List(c);
  if (!rows) return std::unexpected(rows.error());
  for (const repository::Source& listed : *rows) {
    if (listed.type != repository::kSourceTypeWANIP) continue;
    // Only the settings change, on top of the row as it is when written.
    // A row the store refuses stays as it was until the user edits it.
    (void)sources_->Transaction(c, [&](database::Tx& tx) -> errs::Status {
      auto row = sources_->GetTx(c, &tx, listed.id);
      if (!row) return std::unexpected(row.error());
      auto config = wanip::ParseConfig(row->config);
      // Settings that cannot be parsed count as success with nothing written, so the row keeps its
      // text.
      if (!config) return {};
      wanip::UpgradeResult upgraded = wanip::UpgradeLegacyConfig(*config);
      // Rows that need no upgrade are not written, so running this again leaves them untouched.
      if (!upgraded.changed) return {};
      row->config = wanip::EncodeConfig(upgraded.config);
      return sources_->UpdateTx(c, &tx, *row);
    });
  }
  return {};
}

}  // namespace source
