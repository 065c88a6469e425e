// The reconcile and audit routes.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"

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

}  // namespace detail_reconcile_routes

void RegisterReconcileRoutes(Router& router) {
  router.HandleGetOnly("/api/v1/audit", detail_reconcile_routes::AuditList);
}

}  // namespace api
