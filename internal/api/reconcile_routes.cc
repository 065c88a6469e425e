// The reconcile and audit routes.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/reconcile/engine.h"
#include "internal/reconcile/preview.h"
#include "internal/scheduler/scheduler.h"

namespace api {
namespace detail_reconcile_routes {

errs::Result<audit::AuditQuery> ReadAuditQuery(const Request& r) {
  audit::AuditQuery q;
  q.action = Server::QueryValue(r, "action");
  q.resource = Server::QueryValue(r, "resource");
  q.result = Server::QueryValue(r, "result");
  auto parse_int = [](const std::string& s, int64_t& out) {
    if (s.empty() || s.size() > 18) return false;
    size_t start = (s[0] == '-' || s[0] == '+') ? 1 : 0;
    if (start == s.size()) return false;
    for (size_t i = start; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
    }
    out = std::stoll(s);
    return true;
  };
  q.limit = 50;
  if (std::string v = Server::QueryValue(r, "limit"); !v.empty()) {
    if (!parse_int(v, q.limit) || q.limit <= 0) {
      return errs::Fail(apperror::New(apperror::kValidation, "invalid page limit"));
    }
  }
  if (std::string v = Server::QueryValue(r, "offset"); !v.empty()) {
    if (!parse_int(v, q.offset) || q.offset < 0) {
      return errs::Fail(apperror::New(apperror::kValidation, "invalid page offset"));
    }
  }
  if (std::string v = Server::QueryValue(r, "from"); !v.empty()) {
    auto t = timeutil::ParseRFC3339(v);
    if (!t) return errs::Fail(apperror::New(apperror::kValidation, "from must be an RFC3339 time"));
    q.from = *t;
  }
  if (std::string v = Server::QueryValue(r, "to"); !v.empty()) {
    auto t = timeutil::ParseRFC3339(v);
    if (!t) return errs::Fail(apperror::New(apperror::kValidation, "to must be an RFC3339 time"));
    q.to = *t;
  }
  return q;
}

void AuditList(const Server& s, Request& r, Response& w) {
  if (!s.services().database || !s.services().audit_store) return s.WriteUnavailable(r, w);
  auto q = ReadAuditQuery(r);
  if (!q) {
    // The reader's error already has its kind; the route wraps it once more,
    // so the detail shows the inner error's whole text.
    return s.WriteApplicationError(r, w, apperror::New(apperror::kValidation, q.error()));
  }
  auto page = s.services().audit_store->List(r.context, *q);
  if (!page) return s.WriteApplicationError(r, w, page.error());
  nlohmann::ordered_json events = nlohmann::ordered_json::array();
  for (const auto& e : page->events) {
    nlohmann::ordered_json j;
    audit::to_json(j, e);
    events.push_back(std::move(j));
  }
  nlohmann::ordered_json body;
  body["events"] = std::move(events);
  body["total"] = page->total;
  body["limit"] = q->limit;
  body["offset"] = q->offset;
  s.WriteJSON(r, w, 200, body);
}

void Preview(const Server& s, Request& r, Response& w) {
  if (!s.services().engine) return s.WriteUnavailable(r, w);
  auto preview = s.services().engine->Preview(r.context);
  if (!preview) return s.WriteApplicationError(r, w, preview.error());
  nlohmann::ordered_json body;
  body["created_at"] = timeutil::FormatRFC3339(timeutil::SystemClock().Now());
  nlohmann::ordered_json zones = nlohmann::ordered_json::array();
  for (const auto& z : preview->zones) zones.push_back(reconcile::ToJson(z));
  body["zones"] = std::move(zones);
  s.WriteJSON(r, w, 200, body);
}

void Apply(const Server& s, Request& r, Response& w) {
  const auto& svc = s.services();
  if (!svc.engine) return s.WriteUnavailable(r, w);
  auto body = s.DecodeOptionalJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  bool sync_sources = false;
  if (*body) {
    std::string preview_id;
    bool confirm_deletes = false;
    auto st = Server::ReadBody(**body, [&](jsonx::Reader& rd) {
      rd.String("preview_id", preview_id).Bool("confirm_deletes", confirm_deletes).Bool(
          "sync_sources", sync_sources);
    });
    if (!st) return s.WriteApplicationError(r, w, st.error());
  }
  std::vector<std::string> synced;
  if (sync_sources && svc.sources) {
    if (auto list = svc.sources->List(r.context)) {
      for (const auto& src : *list) {
        if (!src.enabled) continue;
        if (svc.sources->SyncSource(r.context, src.id)) synced.push_back(src.id);
      }
    }
  }
  // A run that began finishes even when the client stops waiting: cut off
  // halfway it would leave providers changed without the records and audit
  // events that tell of it. Waiting for the engine still ends with the
  // request.
  const reconcile::RunOptions options{.outlive_caller = true};
  reconcile::Outcome out = synced.empty() ? svc.engine->Run(r.context, options)
                                          : svc.engine->RunAfterSourceSync(r.context, synced, options);
  if (!out.result.id.empty() || !out.err) {
    if (svc.trigger_heartbeat) svc.trigger_heartbeat();
    return s.WriteJSON(r, w, 200, reconcile::ToJson(out.result));
  }
  s.WriteApplicationError(r, w, out.err);
}

}  // namespace detail_reconcile_routes

void RegisterReconcileRoutes(Router& router) {
  router.HandlePostOnly("/api/v1/reconcile/preview", detail_reconcile_routes::Preview);
  router.HandlePostOnly("/api/v1/reconcile/apply", detail_reconcile_routes::Apply);
  router.HandleGetOnly("/api/v1/audit", detail_reconcile_routes::AuditList);
}

}  // namespace api
