// System notices for the user: the reconcile-error notice the engine's
// outcome raises and clears, and the notices left when owners were switched
// off after their free zone refused records (quota or target-IP policy).
// Also the three engine handlers that write them and the notice routes.
//
// The notices live in application_metadata ("client_system_notices", at
// most 20, newest first; "dismissed_reconcile_error_sig" remembers the
// reconcile-error notice the user removed). Every read-modify-write runs
// under the handler's notice lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/api/api.h"
#include "internal/ctx/ctx.h"
#include "internal/errs/errs.h"
#include "internal/reconcile/engine.h"

namespace api {

inline constexpr std::string_view kSystemNoticesKey = "client_system_notices";
inline constexpr std::string_view kDismissedReconcileErrorKey = "dismissed_reconcile_error_sig";
inline constexpr size_t kMaxSystemNotices = 20;

// Notice kinds and levels.
inline constexpr std::string_view kNoticeReconcileError = "reconcile_error";
inline constexpr std::string_view kNoticeQuotaAutoDisabled = "quota_auto_disabled";
inline constexpr std::string_view kNoticeIPPolicyAutoDisabled = "ip_policy_auto_disabled";
inline constexpr std::string_view kNoticeGlobalZone = "__global__";
inline constexpr std::string_view kNoticeWarning = "warning";
inline constexpr std::string_view kNoticeCritical = "critical";

struct SystemNoticeView {
  std::string id;         // "ntc_" and 16 hex digits
  std::string kind;
  std::string zone_id;    // left out when empty
  std::string zone_name;  // left out when empty
  std::string level;
  std::string title;
  std::string message;
  std::vector<std::string> affected_records;  // left out when empty
  std::string created_at;                     // RFC 3339 to the second
};
void to_json(nlohmann::ordered_json& j, const SystemNoticeView& v);

// A new notice ID from the handler's random source.
std::string RandomNoticeID(const Server& s);

// The stored notices; empty when nothing valid is stored.
std::vector<SystemNoticeView> LoadSystemNotices(const Server& s, const ctx::Context& c);
// Stores the first 20 notices.
errs::Status SaveSystemNotices(const Server& s, const ctx::Context& c,
                               const std::vector<SystemNoticeView>& notices);
// Stores notice first, followed by the stored ones except those of its kind
// for the same (non-empty) zone.
void AppendOrReplaceSystemNotice(const Server& s, const ctx::Context& c, SystemNoticeView notice);
// Raises or updates the one reconcile-error notice, unless the user
// dismissed a notice with this signature (title "|" message).
void UpsertReconcileErrorNotice(const Server& s, const ctx::Context& c, std::string_view signature,
                                std::string_view level, std::string_view title,
                                std::string_view message);
// Removes the reconcile-error notice and forgets its dismissal.
void ClearReconcileErrorNotice(const Server& s, const ctx::Context& c);

// The engine handlers. They reach the database, the logger and the notice
// lock through the server, which they do not keep alive; once it is gone
// they do nothing.
reconcile::QuotaOverflowHandler NewQuotaOverflowHandler(std::weak_ptr<const Server> server);
reconcile::PolicyRejectionHandler NewPolicyRejectionHandler(std::weak_ptr<const Server> server);
reconcile::RunOutcomeHandler NewReconcileOutcomeHandler(std::weak_ptr<const Server> server);
// Installs the three handlers on the server's engine when it has an engine
// and a database; otherwise does nothing. Called once, before the engine
// runs.
void InstallEngineNoticeHandlers(const std::shared_ptr<const Server>& server);

// GET and DELETE /api/v1/hub/notices, DELETE /api/v1/hub/notices/<id>.
void RegisterNoticeRoutes(Router& router);

}  // namespace api
