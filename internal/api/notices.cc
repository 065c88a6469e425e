/*
 * Keeps the list of system notices as one JSON array in the metadata store, and fills it from what
 * reconcile runs report. The engine handlers switch off owners that hit a quota or a target IP
 * policy and add one notice per zone, while the run outcome handler raises or clears a single
 * reconcile error notice. Two HTTP routes list and dismiss notices. Changes to the list load it,
 * edit it and store it whole, so they hold the hub's notice_mutex throughout; otherwise two
 * writers could lose each other's changes.
 */
#include "internal/api/notices.h"

#include <array>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/api/freezone.h"
#include "internal/api/hub.h"
#include "internal/database/database.h"
#include "internal/dnsrecord/desired.h"
#include "internal/ident/ident.h"
#include "internal/jsonx/jsonx.h"
#include "internal/repository/repository.h"
#include "internal/text/text.h"
#include "internal/timeutil/timeutil.h"

namespace api {
namespace detail_notices {

std::string NowSeconds() { return timeutil::FormatRFC3339Seconds(std::chrono::system_clock::now()); }

// The notice list stored as it stands, without taking the lock.
void StoreLocked(const Server& s, const ctx::Context& c, const std::vector<SystemNoticeView>& notices) {
  (void)SaveSystemNotices(s, c, notices);
}

// One zone's owners switched off by a handler.
struct ZoneGroup {
  std::string zone_id;
  std::string zone_name;
  std::string inferred_policy;
  // Used in the message when the inferred policy is neither of the two known words.
  std::string cause;
  std::vector<std::string> names;
  // Counts each owner switched off, including those without a record name or beyond the five names
  // kept.
  int64_t count = 0;
};

// Finds the zone's group or appends one, keeping zones in the order they first appear. The
// reference points into the vector, so it must not be used after another call, which may
// reallocate it.
ZoneGroup& GroupFor(std::vector<ZoneGroup>& groups, const std::string& zone_id,
                    const std::string& zone_name, bool* created) {
  for (auto& g : groups) {
    if (g.zone_id == zone_id) {
      *created = false;
      return g;
    }
  }
  *created = true;
  groups.push_back(ZoneGroup{.zone_id = zone_id, .zone_name = zone_name});
  return groups.back();
}

// Seven owners named a to g give a count of 7 and the names a to e, which Names turns into
// "a、b、c、d、e 等".
void Count(ZoneGroup& group, const std::string& record_name) {
  ++group.count;
  if (!record_name.empty() && group.names.size() < 5) group.names.push_back(record_name);
}

// The record names joined with "、", then " 等" when more owners were
// switched off than named.
std::string Names(const ZoneGroup& group) {
  std::string out;
  for (const auto& name : group.names) {
    if (!out.empty()) out += "、";
    out += name;
  }
  if (!group.names.empty() && static_cast<int64_t>(group.names.size()) < group.count) out += " 等";
  return out;
}

// Callers report kSwitchedOff alone. kUnchanged means that no enabled row matched, kSkipped that
// the owner kind has no table here.
enum class Disable { kFailed, kUnchanged, kSwitchedOff, kSkipped };

// Switches the owner off if it is on.
Disable SwitchOff(const Server& s, const ctx::Context& c, const dnsrecord::OwnerRef& owner,
                  const std::string& updated_at, std::string_view failure_message) {
  std::string_view table;
  if (owner.kind == dnsrecord::kOwnerKindDDNSRecord) {
    table = "ddns_records";
  } else if (owner.kind == dnsrecord::kOwnerKindNodePublication) {
    table = "node_publications";
  } else {
    return Disable::kSkipped;
  }
  // The table name is one of the two literals above and never text from the event; the values are
  // bound. The enabled = 1 condition makes a repeated event for the same owner change no row, so
  // it is neither counted nor announced twice.
  auto done = s.services().database->Exec(
      c, fmt::format("UPDATE {} SET enabled = 0, updated_at = ? WHERE id = ? AND enabled = 1", table),
      {updated_at, owner.id});
  if (!done) {
    s.logger().Warn(failure_message,
                    {{"owner_kind", owner.kind}, {"owner_id", owner.id}, {"error", done.error()}});
    return Disable::kFailed;
  }
  return done->rows_affected > 0 ? Disable::kSwitchedOff : Disable::kUnchanged;
}

SystemNoticeView ZoneNotice(const Server& s, std::string_view kind, const ZoneGroup& group,
                            std::string_view title, std::string message) {
  return SystemNoticeView{.id = RandomNoticeID(s),
                          .kind = std::string(kind),
                          .zone_id = group.zone_id,
                          .zone_name = group.zone_name,
                          .level = std::string(kNoticeWarning),
                          .title = std::string(title),
                          .message = std::move(message),
                          .affected_records = group.names,
                          .created_at = NowSeconds()};
}

// Switches off the owners first and builds the notices afterwards, so that each zone gets one
// notice with its total, not one per owner.
void QuotaOverflow(const Server& s, const ctx::Context& c,
                   const std::vector<reconcile::QuotaOverflowEvent>& events) {
  if (!s.services().database || events.empty()) return;
  const std::string updated_at = repository::FormatTime(std::chrono::system_clock::now());
  std::vector<ZoneGroup> groups;
  for (const auto& event : events) {
    // A failed, skipped or already disabled owner stays out of the groups; a zone where nothing
    // changed therefore gets no notice.
    if (SwitchOff(s, c, event.owner, updated_at, "auto-disable quota overflow owner failed") !=
        Disable::kSwitchedOff) {
      continue;
    }
    s.logger().Info("auto-disabled record owner due to DNS quota limit",
                    {{"zone_id", event.zone_id},
                     {"zone_name", event.zone_name},
                     {"owner_kind", event.owner.kind},
                     {"owner_id", event.owner.id},
                     {"record_name", event.record_name}});
    bool created = false;
    Count(GroupFor(groups, event.zone_id, event.zone_name, &created), event.record_name);
  }
  for (const auto& group : groups) {
    std::string message = fmt::format(
        "域名 {} 同步时超出解析记录数量上限，系统已自动关闭 {} 项超额解析配置", group.zone_name, group.count);
    // When none of the owners had a record name, the brackets are left out and the count stands
    // alone.
    if (std::string names = Names(group); !names.empty()) message += fmt::format("（{}）", names);
    message += "，下一轮同步将自动清理且不再重复报错。";
    AppendOrReplaceSystemNotice(s, c,
                                ZoneNotice(s, kNoticeQuotaAutoDisabled, group,
                                           "超出配额上限的解析已自动禁用", std::move(message)));
  }
}

// Completes the sentence "当前解析策略…" in the notice: a fixed text for the two known policies, else
// the cause of the group's first event, else a general phrase.
std::string PolicyDescription(const ZoneGroup& group) {
  if (group.inferred_policy == kPolicyPublic) return "仅允许公共互联网 IP 地址（不支持内网节点）";
  if (group.inferred_policy == kPolicyPrivateTailscale) {
    return "仅允许私网或 Tailscale IP 地址（不支持公网 DDNS）";
  }
  return group.cause.empty() ? "目标 IP 地址受服务端策略限制" : group.cause;
}

void PolicyRejection(const Server& s, const ctx::Context& c,
                     const std::vector<reconcile::PolicyRejectionEvent>& events) {
  if (!s.services().database || events.empty()) return;
  const std::string updated_at = repository::FormatTime(std::chrono::system_clock::now());
  std::vector<ZoneGroup> groups;
  for (const auto& event : events) {
    // The policy is learnt before the owner is touched, so it is cached even when the owner was
    // already off or the update fails. An event whose policy normalises to an empty text leaves
    // both caches alone.
    if (std::string word = NormalizeTargetIPPolicy(event.inferred_policy); !word.empty()) {
      SaveCachedHubTargetIPPolicy(s, c, word);
      // The policy only: the zone's maximum and status stay as stored.
      UpdateCachedZoneQuota(s, c, event.zone_id, std::nullopt, std::nullopt, std::string_view(word));
    }
    if (SwitchOff(s, c, event.owner, updated_at, "auto-disable IP policy rejected owner failed") !=
        Disable::kSwitchedOff) {
      continue;
    }
    s.logger().Info("auto-disabled record owner due to target IP policy restriction",
                    {{"zone_id", event.zone_id},
                     {"zone_name", event.zone_name},
                     {"owner_kind", event.owner.kind},
                     {"owner_id", event.owner.id},
                     {"record_name", event.record_name},
                     {"policy", event.inferred_policy}});
    bool created = false;
    ZoneGroup& group = GroupFor(groups, event.zone_id, event.zone_name, &created);
    // The first switched-off owner of a zone decides the policy and cause shown; later events of
    // that zone add only to the count and names.
    if (created) {
      group.inferred_policy = event.inferred_policy;
      group.cause = reconcile::HumanizeReconcileCause(event.cause);
    }
    Count(group, event.record_name);
  }
  for (const auto& group : groups) {
    std::string message = fmt::format("域名 {} 当前解析策略{}，系统已自动暂停 {} 项不兼容的解析配置",
                                      group.zone_name, PolicyDescription(group), group.count);
    if (std::string names = Names(group); !names.empty()) message += fmt::format("（{}）", names);
    message += "，后续同步将不再重复报错。";
    AppendOrReplaceSystemNotice(s, c,
                                ZoneNotice(s, kNoticeIPPolicyAutoDisabled, group,
                                           "解析策略受限，不兼容记录已自动暂停", std::move(message)));
  }
}

// Raises, keeps or clears the reconcile error notice after a run. A run with errors but none
// unexplained, and no blocking conflict, does neither: an older notice stays as it is.
void RunOutcome(const Server& s, const ctx::Context& c, const reconcile::Result& result,
                bool full_run, int64_t unexplained) {
  if (!s.services().database) return;
  // Unexplained failures take precedence over conflicts. With 0 unexplained and 3 conflicts in a
  // blocked run the conflict text is used; with 2 unexplained the failure text is used, whatever
  // the conflict count.
  if (unexplained > 0 || (result.conflict_count > 0 && result.status == reconcile::kStatusBlocked)) {
    std::string_view level = kNoticeWarning;
    std::string title;
    std::string message;
    if (unexplained <= 0) {
      title = "DNS 同步存在冲突记录";
      message = fmt::format("检测到 {} 条云端同名记录冲突，已跳过覆盖，请前往「同步日志」检查云端差异。",
                            result.conflict_count);
    } else {
      title = "DNS 自动同步存在异常";
      // Critical is kept for a run that failed as a whole; unexplained failures under another
      // status stay a warning.
      if (result.status == reconcile::kStatusFailed) level = kNoticeCritical;
      std::string cause = result.failure ? reconcile::HumanizeReconcileCause(result.failure->cause) : "";
      if (result.failure && !text::TrimSpace(result.failure->cause).empty()) {
        message = fmt::format("最近一次同步存在 {} 项失败：{}（可在「同步日志」查看详情）", unexplained, cause);
      } else {
        message = fmt::format("最近一次同步存在 {} 项失败，请前往「同步日志」查看详情。", unexplained);
      }
    }
    // The signature has the same "title|message" form that Detail stores on dismissal; change both
    // together, or dismissed errors come back. As the message holds the count, going from 2 to 3
    // failures is a new signature and shows again.
    UpsertReconcileErrorNotice(s, c, title + "|" + message, level, title, message);
    return;
  }
  // A partial run does not clear the notice even when it succeeds, since the failure may lie
  // outside what it covered.
  if (full_run && result.error_count == 0 && result.status == reconcile::kStatusSucceeded) {
    ClearReconcileErrorNotice(s, c);
  }
}

// Runs fn with the server while it still exists.
template <typename Fn>
auto WithServer(std::weak_ptr<const Server> weak, Fn fn) {
  // The handler holds only a weak pointer between calls. Locking it keeps the server alive while
  // fn runs, and once the server is gone the call does nothing.
  return [weak = std::move(weak), fn](const ctx::Context& c, const auto&... args) {
    if (auto s = weak.lock()) fn(*s, c, args...);
  };
}

// --- routes ---

void Collection(const Server& s, Request& r, Response& w) {
  if (r.method == "GET") {
    nlohmann::ordered_json out;
    out["notices"] = nlohmann::ordered_json::array();
    for (const auto& notice : LoadSystemNotices(s, r.context)) out["notices"].push_back(notice);
    out["policy"]["target_ip_policy"] = LoadCachedHubTargetIPPolicy(s, r.context);
    return s.WriteJSON(r, w, 200, out);
  }
  // Unlike deleting a single notice, this records no dismissal, so the next failing run may raise
  // the same reconcile error again.
  if (r.method == "DELETE") {
    if (s.services().database) {
      std::lock_guard lock(s.services().hub->notice_mutex());
      StoreLocked(s, r.context, {});
    }
    return s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"ok", true}});
  }
  s.WriteMethodNotAllowed(r, w, "GET, DELETE");
}

void Detail(const Server& s, Request& r, Response& w) {
  if (r.method != "DELETE") return s.WriteMethodNotAllowed(r, w, "DELETE");
  // The cut relies on the path beginning with the registered route prefix; substr would throw on a
  // shorter path.
  std::string id(text::TrimSpace(std::string_view(r.path).substr(std::string_view("/api/v1/hub/notices/").size())));
  if (id.empty() || id.find('/') != std::string::npos) {
    return s.WriteError(r, w, 404, "NOT_FOUND", "notice not found");
  }
  if (s.services().database) {
    // Held from the load to the store, so a notice added by a running reconcile is not overwritten
    // by the filtered list.
    std::lock_guard lock(s.services().hub->notice_mutex());
    std::vector<SystemNoticeView> kept;
    for (auto& notice : LoadSystemNotices(s, r.context)) {
      if (notice.id != id) {
        kept.push_back(std::move(notice));
        continue;
      }
      // Remembers the exact text dismissed, so UpsertReconcileErrorNotice stays quiet while runs
      // keep failing in the same way. Other kinds need no such memory.
      if (notice.kind == kNoticeReconcileError) {
        (void)metadata::Write(s, r.context, kDismissedReconcileErrorKey,
                              notice.title + "|" + notice.message);
      }
    }
    StoreLocked(s, r.context, kept);
  }
  // Deleting an unknown ID also answers ok, which makes a repeated delete harmless.
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"ok", true}, {"id", id}});
}

}  // namespace detail_notices

namespace dn = detail_notices;

// Serves both the GET answer and the stored list, so a renamed key must also be renamed in
// LoadSystemNotices. Empty optional fields are left out, and loading reads a missing field as
// empty.
void to_json(nlohmann::ordered_json& j, const SystemNoticeView& v) {
  j = nlohmann::ordered_json::object();
  j["id"] = v.id;
  j["kind"] = v.kind;
  if (!v.zone_id.empty()) j["zone_id"] = v.zone_id;
  if (!v.zone_name.empty()) j["zone_name"] = v.zone_name;
  j["level"] = v.level;
  j["title"] = v.title;
  j["message"] = v.message;
  if (!v.affected_records.empty()) j["affected_records"] = v.affected_records;
  j["created_at"] = v.created_at;
}

// Eight random bytes become 16 hex digits after "ntc_". When the server has no random source or it
// fails, the system source fills the bytes instead.
std::string RandomNoticeID(const Server& s) {
  std::array<uint8_t, 8> bytes{};
  if (!s.services().random || !s.services().random->Fill(bytes)) {
    ident::SecureRandom fallback;
    (void)fallback.Fill(bytes);
  }
  return "ntc_" + ident::HexEncode(bytes);
}

// Takes no lock; a caller that means to store a changed list must already hold notice_mutex. A
// failed read or text that is not a JSON array gives an empty list.
std::vector<SystemNoticeView> LoadSystemNotices(const Server& s, const ctx::Context& c) {
  std::vector<SystemNoticeView> out;
  auto stored = metadata::Read(s, c, kSystemNoticesKey);
  if (!stored) return out;
  auto parsed = jsonx::Parse(*stored);
  if (!parsed || !parsed->is_array()) return out;
  const nlohmann::json& doc = *parsed;
  for (const auto& item : doc) {
    // Loading is all or nothing: one entry of the wrong shape makes the whole list empty, with no
    // partial result.
    if (!item.is_object()) return {};
    SystemNoticeView v;
    // Copies a text field if present. Missing and null both count as empty; any other non-string
    // type returns false and rejects the list.
    auto text_of = [&](const char* name, std::string& into) {
      auto it = item.find(name);
      if (it == item.end() || it->is_null()) return true;
      if (!it->is_string()) return false;
      into = it->get<std::string>();
      return true;
    };
    if (!text_of("id", v.id) || !text_of("kind", v.kind) || !text_of("zone_id", v.zone_id) ||
        !text_of("zone_name", v.zone_name) || !text_of("level", v.level) || !text_of("title", v.title) ||
        !text_of("message", v.message) || !text_of("created_at", v.created_at)) {
      return {};
    }
    if (auto it = item.find("affected_records"); it != item.end() && !it->is_null()) {
      if (!it->is_array()) return {};
      for (const auto& name : *it) {
        if (!name.is_string()) return {};
        v.affected_records.push_back(name.get<std::string>());
      }
    }
    out.push_back(std::move(v));
  }
  return out;
}

errs::Status SaveSystemNotices(const Server& s, const ctx::Context& c,
                               const std::vector<SystemNoticeView>& notices) {
  if (!s.services().database) return {};
  nlohmann::ordered_json doc = nlohmann::ordered_json::array();
  // New notices are put at the front, so the cap drops the oldest entries at the end.
  for (size_t i = 0; i < notices.size() && i < kMaxSystemNotices; ++i) doc.push_back(notices[i]);
  std::string encoded;
  // dump throws on text that is not valid UTF-8; the exception becomes an error status here, and
  // the stored list stays as it was.
  try {
    encoded = doc.dump();
  } catch (const nlohmann::json::exception& e) {
    return errs::Fail(errs::New(std::string("encode system notices: ") + e.what()));
  }
  return metadata::Write(s, c, kSystemNoticesKey, encoded);
}

// Puts the notice first and drops older ones of the same kind and zone, so repeated runs do not
// pile up notices for one zone.
void AppendOrReplaceSystemNotice(const Server& s, const ctx::Context& c, SystemNoticeView notice) {
  if (!s.services().database) return;
  std::lock_guard lock(s.services().hub->notice_mutex());
  // Copied before the move below, because the loop still compares against them.
  const std::string kind = notice.kind;
  const std::string zone_id = notice.zone_id;
  std::vector<SystemNoticeView> list;
  list.push_back(std::move(notice));
  for (auto& old : LoadSystemNotices(s, c)) {
    // Notices without a zone are never treated as duplicates, even when the kind matches.
    if (old.kind == kind && !old.zone_id.empty() && old.zone_id == zone_id) continue;
    list.push_back(std::move(old));
  }
  dn::StoreLocked(s, c, list);
}

void UpsertReconcileErrorNotice(const Server& s, const ctx::Context& c, std::string_view signature,
                                std::string_view level, std::string_view title,
                                std::string_view message) {
  if (!s.services().database) return;
  std::lock_guard lock(s.services().hub->notice_mutex());
  auto dismissed = metadata::Read(s, c, kDismissedReconcileErrorKey);
  // Compared before the list is loaded: a dismissed error is neither added nor updated until its
  // text changes or a clean full run clears the dismissal.
  if (dismissed && !dismissed->empty() && *dismissed == signature) return;
  auto notices = LoadSystemNotices(s, c);
  for (auto& notice : notices) {
    if (notice.kind != kNoticeReconcileError) continue;
    // The same text again writes nothing, so created_at keeps the time the message first appeared.
    // A changed text updates the notice in place, keeping its ID and position but taking a new
    // time.
    if (notice.title == title && notice.level == level && notice.message == message) return;
    notice.level = level;
    notice.title = title;
    notice.message = message;
    notice.created_at = dn::NowSeconds();
    dn::StoreLocked(s, c, notices);
    return;
  }
  notices.insert(notices.begin(), SystemNoticeView{.id = RandomNoticeID(s),
                                                   .kind = std::string(kNoticeReconcileError),
                                                   .zone_id = std::string(kNoticeGlobalZone),
                                                   .level = std::string(level),
                                                   .title = std::string(title),
                                                   .message = std::string(message),
                                                   .created_at = dn::NowSeconds()});
  dn::StoreLocked(s, c, notices);
}

// Forgets the dismissal as well, so the same failure is shown again if it returns after a clean
// run.
void ClearReconcileErrorNotice(const Server& s, const ctx::Context& c) {
  if (!s.services().database) return;
  std::lock_guard lock(s.services().hub->notice_mutex());
  (void)metadata::Delete(s, c, kDismissedReconcileErrorKey);
  auto notices = LoadSystemNotices(s, c);
  size_t before = notices.size();
  std::erase_if(notices, [](const SystemNoticeView& n) { return n.kind == kNoticeReconcileError; });
  // Clean runs are the usual case, so the list is rewritten only when a notice was removed.
  if (notices.size() != before) dn::StoreLocked(s, c, notices);
}

reconcile::QuotaOverflowHandler NewQuotaOverflowHandler(std::weak_ptr<const Server> server) {
  return dn::WithServer(std::move(server), dn::QuotaOverflow);
}

reconcile::PolicyRejectionHandler NewPolicyRejectionHandler(std::weak_ptr<const Server> server) {
  return dn::WithServer(std::move(server), dn::PolicyRejection);
}

reconcile::RunOutcomeHandler NewReconcileOutcomeHandler(std::weak_ptr<const Server> server) {
  return dn::WithServer(std::move(server), dn::RunOutcome);
}

// Does nothing without an engine or a database. The shared pointer is passed on as a weak one, so
// the handlers kept by the engine do not keep the server alive.
void InstallEngineNoticeHandlers(const std::shared_ptr<const Server>& server) {
  const auto& engine = server->services().engine;
  if (!engine || !server->services().database) return;
  engine->SetQuotaOverflowHandler(NewQuotaOverflowHandler(server));
  engine->SetPolicyRejectionHandler(NewPolicyRejectionHandler(server));
  engine->SetRunOutcomeHandler(NewReconcileOutcomeHandler(server));
}

void RegisterNoticeRoutes(Router& router) {
  router.Handle("/api/v1/hub/notices", dn::Collection);
  router.Handle("/api/v1/hub/notices/", dn::Detail);
}

}  // namespace api
