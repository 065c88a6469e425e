// The update routes: the checker's current state and a check on demand.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/update/update.h"

namespace api {
namespace detail_update_routes {

void WriteNotConfigured(const Server& s, Request& r, Response& w) {
  s.WriteError(r, w, 503, "SERVICE_UNAVAILABLE", "update checker is not configured");
}

// The ordered object keeps members in the order to_json sets them. Both handlers report a status
// through here, so a status read and a finished check have the same shape.
void WriteStatus(const Server& s, Request& r, Response& w, const update::Status& status) {
  nlohmann::ordered_json j;
  to_json(j, status);
  s.WriteJSON(r, w, 200, j);
}

void UpdateStatus(const Server& s, Request& r, Response& w) {
  const auto& checker = s.services().updates;
  if (!checker) return WriteNotConfigured(s, r, w);
  WriteStatus(s, r, w, checker->CurrentStatus());
}

void CheckUpdate(const Server& s, Request& r, Response& w) {
  const auto& checker = s.services().updates;
  if (!checker) return WriteNotConfigured(s, r, w);
  update::CheckOutcome out = checker->Check(r.context);
  if (!out.err) return WriteStatus(s, r, w, out.status);
  // An error that is not a CheckError has no kind to pick a status by, so its text is replaced by
  // a fixed one: a cancelled check answers 502 with "update check failed".
  const auto* check_err = errs::As<update::CheckError>(out.err);
  if (check_err == nullptr) return s.WriteError(r, w, 502, "UPDATE_FEED_ERROR", "update check failed");
  // kFeed breaks out to the last line, which answers with the same code as the untyped case but
  // with the checker's own message. A new kind that gets no case here ends there too.
  switch (check_err->kind()) {
    case update::ErrorKind::kManifest:
      return s.WriteError(r, w, 502, "UPDATE_MANIFEST_INVALID", out.err.Message());
    case update::ErrorKind::kUnavailable:
      return s.WriteError(r, w, 409, "UPDATE_CHECK_UNAVAILABLE", out.err.Message());
    case update::ErrorKind::kFeed:
      break;
  }
  s.WriteError(r, w, 502, "UPDATE_FEED_ERROR", out.err.Message());
}

}  // namespace detail_update_routes

void RegisterUpdateRoutes(Router& router) {
  namespace d = detail_update_routes;
  router.HandleGetOnly("/api/v1/updates/status", d::UpdateStatus);
  router.HandlePostOnly("/api/v1/updates/check", d::CheckUpdate);
}

}  // namespace api
