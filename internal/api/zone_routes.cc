// The zone routes: zones bound to provider accounts, the records managed in
// a zone (with the unmanaged address records of free zones) and their
// forced deletion.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/managed_records.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/dnszone/service/service.h"
#include "internal/reconcile/engine.h"
#include "internal/repository/managed_record_store.h"
#include "internal/text/text.h"

namespace api {
namespace detail_zone_routes {

// Serves both as the route key and as the part Detail cuts off, so the two have to stay one
// string. The closing slash sets it apart from "/api/v1/zones", which goes to Collection.
constexpr std::string_view kPrefix = "/api/v1/zones/";
// How long the managed-record list waits for a free zone's provider.
constexpr std::chrono::seconds kRemoteListTimeout{5};

nlohmann::ordered_json ViewJSON(const dnszone::service::View& view) {
  nlohmann::ordered_json j;
  dnszone::service::to_json(j, view);
  return j;
}

// A default-constructed time means that no time was recorded, and becomes JSON null rather than a
// formatted date.
nlohmann::ordered_json TimeOrNull(timeutil::Time t) {
  if (t == timeutil::Time{}) return nullptr;
  return timeutil::FormatRFC3339(t);
}

// One shape for local rows and bare provider records. The ID may be a row ID or a remote token, as
// ForceDelete accepts both.
nlohmann::ordered_json RecordJSON(const std::string& id, const std::string& name,
                                  const std::string& type, const std::string& value,
                                  timeutil::Time applied, timeutil::Time seen) {
  nlohmann::ordered_json j;
  j["id"] = id;
  j["name"] = name;
  j["type"] = type;
  j["value"] = value;
  j["last_applied_at"] = TimeOrNull(applied);
  j["last_seen_at"] = TimeOrNull(seen);
  j["can_force_delete"] = true;
  return j;
}

// Whether a local row stands for the provider record.
bool MatchesLocal(const dnsrecord::ManagedRecord& row, const provider::Record& remote) {
  if (!row.provider_record_id.empty() && row.provider_record_id == remote.id) return true;
  return reconcile::NormalizeDNSRecordName(row.name) == reconcile::NormalizeDNSRecordName(remote.name) &&
         text::EqualFold(row.type, remote.type) &&
         text::TrimSpace(row.value) == text::TrimSpace(remote.value);
}

void List(const Server& s, Request& r, Response& w) {
  auto list = s.services().zones->List(r.context);
  if (!list) return s.WriteApplicationError(r, w, list.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& v : *list) items.push_back(ViewJSON(v));
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"zones", std::move(items)}});
}

void Create(const Server& s, Request& r, Response& w) {
  auto body = s.DecodeJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  dnszone::service::CreateInput in;
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    rd.String("provider_id", in.provider_id)
        .String("name", in.name)
        .String("record_prefix", in.record_prefix)
        .Int("default_ttl", in.default_ttl)
        .Bool("enabled", in.enabled);
  });
  if (!read) return s.WriteApplicationError(r, w, read.error());
  auto view = s.services().zones->Create(r.context, in);
  if (!view) return s.WriteApplicationError(r, w, view.error());
  // Recorded only after the service has stored the zone, since the event needs the ID that Create
  // hands back. The errors above return first and leave no event.
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return a.ZoneChange(audit_ctx, view->id);
  });
  s.WriteJSON(r, w, 201, ViewJSON(*view));
}

void Get(const Server& s, Request& r, Response& w, const std::string& id) {
  auto view = s.services().zones->Get(r.context, id);
  if (!view) return s.WriteApplicationError(r, w, view.error());
  s.WriteJSON(r, w, 200, ViewJSON(*view));
}

void Update(const Server& s, Request& r, Response& w, const std::string& id) {
  auto body = s.DecodeJSON(r);
  if (!body) return s.WriteApplicationError(r, w, body.error());
  dnszone::service::UpdateInput in;
  // provider_id and name are not read here, so a PATCH cannot move a zone to another account or
  // rename it.
  auto read = Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    rd.String("record_prefix", in.record_prefix)
        .Int("default_ttl", in.default_ttl)
        .Bool("enabled", in.enabled);
  });
  if (!read) return s.WriteApplicationError(r, w, read.error());
  auto view = s.services().zones->Update(r.context, id, in);
  if (!view) return s.WriteApplicationError(r, w, view.error());
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return a.ZoneChange(audit_ctx, id);
  });
  s.WriteJSON(r, w, 200, ViewJSON(*view));
}

void Delete(const Server& s, Request& r, Response& w, const std::string& id) {
  // Under the engine lock: a run in flight ends before the zone goes, so
  // that none writes a record of a zone deleted under it.
  auto st = WhileNoRunGoes(s, r.context, [&](const ctx::Context& c) { return s.services().zones->Delete(c, id); });
  if (!st) return s.WriteApplicationError(r, w, st.error());
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return a.ZoneChange(audit_ctx, id);
  });
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"deleted", true}});
}

void ManagedRecords(const Server& s, Request& r, Response& w, const std::string& zone_id) {
  const auto& svc = s.services();
  // Fetched for its error alone: an unknown zone answers 404 here instead of an empty record list.
  auto zone = svc.zones->Get(r.context, zone_id);
  if (!zone) return s.WriteApplicationError(r, w, zone.error());
  auto rows = svc.managed_records->ListByZone(r.context, zone_id);
  if (!rows) return s.WriteApplicationError(r, w, rows.error());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& row : *rows) {
    items.push_back(RecordJSON(row.id, row.name, row.type, row.value, row.last_applied_at,
                               row.last_seen_at));
  }
  // Local rows are already in items, so a missing engine or an ordinary zone simply ends with
  // those. Only a free zone costs a call to the provider.
  if (svc.engine && IsFreeZone(s, r.context, zone_id)) {
    auto [c, cancel] = ctx::WithTimeout(r.context, kRemoteListTimeout);
    auto remote = svc.engine->ListRemoteRecords(c, zone_id);
    cancel();
    // A failed or timed-out listing adds nothing and raises no error, so the answer is still 200
    // with the local rows.
    if (remote) {
      for (const auto& rec : *remote) {
        // Providers may write the type in lower case or with spaces. The cleaned form is both
        // tested and shown, so "aaaa" is listed as "AAAA", while a TXT record is skipped.
        std::string type = text::AsciiToUpper(text::TrimSpace(rec.type));
        if (type != "A" && type != "AAAA") continue;
        bool matched = false;
        for (const auto& row : *rows) {
          if (MatchesLocal(row, rec)) {
            matched = true;
            break;
          }
        }
        if (matched) continue;
        // Without a row there is no row ID and no time to show. The token is built from the record
        // as the provider gave it, and ForceDelete parses the record back out of it.
        items.push_back(RecordJSON(RemoteManagedToken(rec), rec.name, type, rec.value, {}, {}));
      }
    }
  }
  s.WriteJSON(r, w, 200, nlohmann::ordered_json{{"records", std::move(items)}});
}

void ForceDelete(const Server& s, Request& r, Response& w, const std::string& zone_id,
                 const std::string& record_id) {
  const auto& svc = s.services();
  auto body = s.DecodeOptionalJSON(r);
  // The body may be absent, but one that is sent has to parse: "{bad" answers 400 before anything
  // is looked up or deleted.
  if (!body) return s.WriteApplicationError(r, w, body.error());
  if (*body) {
    bool confirm = false;
    auto read = Server::ReadBody(**body, [&](jsonx::Reader& rd) { rd.Bool("confirm", confirm); });
    if (!read) return s.WriteApplicationError(r, w, read.error());
  }
  const Request& audit_request = r;
  reconcile::Outcome out;
  // The ID itself picks the path. Whatever does not parse as a token, a damaged token included, is
  // taken for a row ID and looked up as such.
  if (auto remote = ParseRemoteManagedToken(record_id)) {
    // Both hooks hold the server and the request by reference, so they must not outlive this call;
    // the zone ID is copied. This one hands back an empty status each time, while the managed hook
    // passes on the result of disabling the owner.
    reconcile::RemoteDeleteHook hook = [&s, &audit_request, zone_id](
                                           const ctx::Context& c, const provider::Record& rec) {
      DisableMatchingZoneOwners(s, audit_request, c, zone_id, rec);
      return errs::Status{};
    };
    out = svc.engine->ForceDeleteRemoteRecord(r.context, zone_id, *remote, {hook});
  } else {
    reconcile::ManagedDeleteHook hook = [&s, &audit_request, zone_id](
                                            const ctx::Context& c, const dnsrecord::ManagedRecord& row) {
      return DisableManagedRecordOwner(s, audit_request, c, zone_id, row);
    };
    out = svc.engine->ForceDeleteManagedRecord(r.context, zone_id, record_id, {hook});
  }
  if (out.err) return s.WriteApplicationError(r, w, out.err);
  s.WriteJSON(r, w, 200, reconcile::ToJson(out.result));
}

void Collection(const Server& s, Request& r, Response& w) {
  if (!s.services().zones) return s.WriteUnavailable(r, w);
  if (r.method == "GET") return List(s, r, w);
  if (r.method == "POST") return Create(s, r, w);
  s.WriteMethodNotAllowed(r, w, "GET, POST");
}

void Detail(const Server& s, Request& r, Response& w) {
  const auto& svc = s.services();
  std::vector<std::string> parts = text::Split(std::string_view(r.path).substr(kPrefix.size()), "/");
  // The path "/api/v1/zones/a/managed-records/r/force-delete" splits into four parts, the longest
  // form served. Five parts, or an empty first one as in "/api/v1/zones//managed-records", answer
  // 400.
  if (r.path.size() == kPrefix.size() || parts.size() > 4 || parts[0].empty()) {
    return s.WriteApplicationError(r, w,
                                   apperror::New(apperror::kValidation, "invalid DNS zone ID"));
  }
  const std::string& id = parts[0];
  if (parts.size() == 1) {
    if (!svc.zones) return s.WriteUnavailable(r, w);
    if (r.method == "GET") return Get(s, r, w, id);
    if (r.method == "PATCH") return Update(s, r, w, id);
    if (r.method == "DELETE") return Delete(s, r, w, id);
    return s.WriteMethodNotAllowed(r, w, "GET, PATCH, DELETE");
  }
  if (parts.size() == 2 && parts[1] == "managed-records") {
    if (!svc.zones || !svc.managed_records) return s.WriteUnavailable(r, w);
    if (r.method != "GET") return s.WriteMethodNotAllowed(r, w, "GET");
    return ManagedRecords(s, r, w, id);
  }
  if (parts.size() == 4 && parts[1] == "managed-records" && !parts[2].empty() &&
      parts[3] == "force-delete") {
    if (!svc.managed_records || !svc.engine) return s.WriteUnavailable(r, w);
    if (r.method != "POST") return s.WriteMethodNotAllowed(r, w, "POST");
    return ForceDelete(s, r, w, id, parts[2]);
  }
  // Three parts, an unknown second part or an empty record ID end up here, whatever the method.
  s.WriteError(r, w, 404, "NOT_FOUND", "resource not found");
}

}  // namespace detail_zone_routes

void RegisterZoneRoutes(Router& router) {
  router.Handle("/api/v1/zones", detail_zone_routes::Collection);
  router.Handle(std::string(detail_zone_routes::kPrefix), detail_zone_routes::Detail);
}

}  // namespace api
