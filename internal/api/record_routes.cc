// The DDNS record and node-publication routes: the bindings that become
// DNS records, with the free-zone guards before a binding is created or
// enabled, the deletion of a binding with its provider records while no
// run goes, and the manual update of one DDNS record.
#include <nlohmann/json.hpp>

#include "internal/api/api.h"
#include "internal/api/freezone.h"
#include "internal/api/hub.h"
#include "internal/api/managed_records.h"
#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/ddns/service/service.h"
#include "internal/dnsrecord/desired.h"
#include "internal/nodepublication/service/service.h"
#include "internal/reconcile/engine.h"
#include "internal/scheduler/scheduler.h"
#include "internal/text/text.h"

namespace api {
namespace detail_record_routes {

// Serves the two kinds of binding over HTTP and answers in JSON. The collection handlers list and
// create; the detail handlers take the ID from the path and read, change or delete one binding. A
// create or update is decoded by DecodeBinding, passes the free-zone guards if the binding will be
// enabled, then goes to its service, and AnswerChange audits and answers the result. Deletes of
// both kinds share DeleteOwner. Nothing is kept here between requests: the services come from the
// Server, and a handler answers "unavailable" when one it needs is not set.
constexpr std::string_view kDDNSCollection = "/api/v1/dns/records/ddns";
// The detail handlers cut this many characters off the path, so the trailing slash must stay:
// "/api/v1/dns/records/ddns/abc/update" leaves "abc/update".
constexpr std::string_view kDDNSPrefix = "/api/v1/dns/records/ddns/";
constexpr std::string_view kNodesCollection = "/api/v1/dns/records/nodes";
constexpr std::string_view kNodesPrefix = "/api/v1/dns/records/nodes/";

using dnsrecord::kOwnerKindDDNSRecord;
using dnsrecord::kOwnerKindNodePublication;

template <typename View>
nlohmann::ordered_json ViewJSON(const View& view) {
  // The unqualified to_json is found through the type of the view, so a new view type needs an
  // overload in its own namespace.
  nlohmann::ordered_json j;
  to_json(j, view);
  return j;
}

template <typename View>
nlohmann::ordered_json ListJSON(const std::vector<View>& views) {
  // Made an array explicitly, so that an empty list answers {"records": []} and not null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& v : views) items.push_back(ViewJSON(v));
  return nlohmann::ordered_json{{"records", std::move(items)}};
}

// Any kind other than the DDNS one is audited as a node publication, so a third kind would need a
// branch here. The event is written on audit_ctx, not on the request's context, so a client that
// left does not lose it.
void RecordOwnerChange(const Server& s, const Request& r, std::string_view kind, const std::string& id) {
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return kind == kOwnerKindDDNSRecord ? a.DDNSRecordChange(audit_ctx, id)
                                        : a.NodePublicationChange(audit_ctx, id);
  });
}

// Decodes the body into in: the members every binding has, then the
// others through read.
template <typename Input>
errs::Status DecodeBinding(const Server& s, const Request& r, Input& in,
                           const std::function<void(jsonx::Reader&)>& read) {
  auto body = s.DecodeJSON(r);
  if (!body) return errs::Fail(body.error());
  return Server::ReadBody(*body, [&](jsonx::Reader& rd) {
    // The callback fills the same object as the chain below; callers capture in by reference for
    // the members that differ between kinds and between create and update.
    read(rd);
    rd.String("record_name", in.record_name)
        .String("record_type", in.record_type)
        .Int("ttl", in.ttl)
        .Bool("enabled", in.enabled);
  });
}

// Answers a created or updated binding and audits the change.
template <typename View>
void AnswerChange(const Server& s, Request& r, Response& w, int status, std::string_view kind,
                  const errs::Result<View>& view) {
  if (!view) return s.WriteApplicationError(r, w, view.error());
  // The ID comes from the view because a create has none before the service answers. A refused
  // change returned above and leaves no audit event here.
  RecordOwnerChange(s, r, kind, view->id);
  s.WriteJSON(r, w, status, ViewJSON(*view));
}

// The status stays "deleted" even when a provider record was left behind; the presence of
// "cleanup_error" is what tells the client.
nlohmann::ordered_json DeletedJSON(const std::string& id, const std::string& cleanup_error) {
  nlohmann::ordered_json j{{"status", "deleted"}, {"id", id}};
  if (!cleanup_error.empty()) j["cleanup_error"] = cleanup_error;
  return j;
}

// Deletes the owner after removing its provider records, both while no
// run goes, so that no run publishes a record for it once the delete
// answered. A record that cannot be removed keeps its managed row for the
// next run; the failure is logged and audited, and its cleaned text is
// answered as "cleanup_error". A client gone before the deletion began
// changes nothing; one gone later does not stop it.
template <typename Manager>
void DeleteOwner(const Server& s, Request& r, Response& w, std::string_view kind, const std::string& id,
                 Manager& manager) {
  // Set by the second callback below. A default Status reads as success, so cleanup has to be
  // checked first: if it failed, this may never have been set.
  errs::Status deleted;
  auto cleanup = DeleteOwnerWithRecords(
      s, r.context, kind, id,
      [&](const ctx::Context& c) -> errs::Result<std::string> {
        auto current = manager.Get(c, id);
        if (current) return current->zone_id;
        // A missing owner yields an empty zone ID instead of an error, so this lookup does not end
        // the delete; any other error is passed on as a failure.
        if (apperror::KindOf(current.error()) == apperror::kNotFound) return std::string();
        return errs::Fail(current.error());
      },
      [&](const ctx::Context& c, const CleanupReport&) { deleted = manager.Delete(c, id); });
  if (!cleanup) return s.WriteApplicationError(r, w, cleanup.error());
  // Comes before the check of deleted, so a failed clean-up is reported even if deleting the owner
  // failed too. The action is built from the kind, as in "ddns_record.change".
  std::string cleanup_error = ReportCleanupFailure(s, r, std::string(kind) + ".change", kind, id, *cleanup);
  if (!deleted) return s.WriteApplicationError(r, w, deleted.error());
  RecordOwnerChange(s, r, kind, id);
  s.WriteJSON(r, w, 200, DeletedJSON(id, cleanup_error));
}

// --- DDNS records ---

void DDNSCreate(const Server& s, Request& r, Response& w) {
  ddns::service::CreateInput in;
  auto read = DecodeBinding(s, r, in, [&](jsonx::Reader& rd) {
    rd.String("source_id", in.source_id).String("zone_id", in.zone_id);
  });
  if (!read) return s.WriteApplicationError(r, w, read.error());
  // A disabled binding skips both guards and can be stored in a full zone; DDNSUpdate runs them
  // when it is enabled later.
  if (in.enabled) {
    if (auto st = CheckLocalFreeZoneIPPolicy(s, r, in.zone_id, true); !st) {
      return s.WriteApplicationError(r, w, st.error());
    }
    // There is no stored record to leave out of the count yet, hence nullopt. With a quota of 1
    // and one enabled record, a second enabled one is refused with 409.
    if (auto st = CheckLocalFreeZoneQuota(s, r, in.zone_id, std::nullopt, 1); !st) {
      return s.WriteApplicationError(r, w, st.error());
    }
  }
  AnswerChange(s, r, w, 201, kOwnerKindDDNSRecord, s.services().ddns->Create(r.context, in));
}

void DDNSUpdate(const Server& s, Request& r, Response& w, const std::string& id) {
  const auto& ddns = s.services().ddns;
  ddns::service::UpdateInput in;
  auto read = DecodeBinding(s, r, in, [](jsonx::Reader&) {});
  if (!read) return s.WriteApplicationError(r, w, read.error());
  // Guards the state after the patch: an absent "enabled" keeps the stored value, so {"ttl":600}
  // is guarded on an enabled record and not on a disabled one. A failed Get is not answered here;
  // Update below meets the same ID and gives the answer.
  if (auto current = ddns->Get(r.context, id); current && in.enabled.value_or(current->enabled)) {
    if (auto st = CheckLocalFreeZoneIPPolicy(s, r, current->zone_id, true); !st) {
      return s.WriteApplicationError(r, w, st.error());
    }
    // Keeps the record from counting against itself: with a quota of 1 already used by this
    // record, changing its TTL still passes.
    OwnerKey self{std::string(kOwnerKindDDNSRecord), current->id};
    if (auto st = CheckLocalFreeZoneQuota(s, r, current->zone_id, self, 1); !st) {
      return s.WriteApplicationError(r, w, st.error());
    }
  }
  AnswerChange(s, r, w, 200, kOwnerKindDDNSRecord, ddns->Update(r.context, id, in));
}

void DDNSDelete(const Server& s, Request& r, Response& w, const std::string& id) {
  DeleteOwner(s, r, w, kOwnerKindDDNSRecord, id, *s.services().ddns);
}

void DDNSManualUpdate(const Server& s, Request& r, Response& w, const std::string& id) {
  const auto& svc = s.services();
  // Checks just what this route needs in addition; DDNSDetail has already checked the ddns
  // service.
  if (!svc.sources || !svc.engine) return s.WriteUnavailable(r, w);
  auto record = svc.ddns->Get(r.context, id);
  if (!record) return s.WriteApplicationError(r, w, record.error());
  if (!record->enabled) {
    return s.WriteApplicationError(
        r, w, apperror::New(apperror::kConflict, "DDNS record must be enabled before updating it"));
  }
  // Runs before the engine, so a source that cannot be read ends the request with its own error
  // and no provider call is made.
  if (auto st = svc.sources->SyncSource(r.context, record->source_id); !st) {
    return s.WriteApplicationError(r, w, st.error());
  }
  // A run that began finishes even when the client leaves meanwhile.
  reconcile::Outcome out = svc.engine->RunOwner(r.context, {std::string(kOwnerKindDDNSRecord), record->id},
                                                {.outlive_caller = true});
  // A run can fail in three ways, checked in turn: an error of the run itself, which keeps its
  // kind; errors counted in the result, answered as a conflict with the recorded cause or a fixed
  // text; and a blocked status.
  if (out.err) return s.WriteApplicationError(r, w, out.err);
  if (out.result.error_count >= 1) {
    std::string cause;
    if (out.result.failure) cause = out.result.failure->cause;
    if (cause.empty()) cause = "DDNS 解析记录同步失败";
    return s.WriteApplicationError(r, w, apperror::New(apperror::kConflict, cause));
  }
  // For example, a publication that also wants home.example.com A blocks the DDNS record of that
  // name.
  if (out.result.status == reconcile::kStatusBlocked) {
    return s.WriteApplicationError(
        r, w, apperror::New(apperror::kConflict, "DDNS record update is blocked by a DNS conflict"));
  }
  RecordOwnerChange(s, r, kOwnerKindDDNSRecord, record->id);
  s.WriteJSON(r, w, 200, reconcile::ToJson(out.result));
}

void DDNSCollection(const Server& s, Request& r, Response& w) {
  // Comes before the method check, so without the service even a PUT answers 503, not 405.
  if (!s.services().ddns) return s.WriteUnavailable(r, w);
  if (r.method == "GET") {
    auto list = s.services().ddns->List(r.context);
    if (!list) return s.WriteApplicationError(r, w, list.error());
    return s.WriteJSON(r, w, 200, ListJSON(*list));
  }
  if (r.method == "POST") return DDNSCreate(s, r, w);
  s.WriteMethodNotAllowed(r, w, "GET, POST");
}

void DDNSDetail(const Server& s, Request& r, Response& w) {
  std::vector<std::string> parts = text::Split(std::string_view(r.path).substr(kDDNSPrefix.size()), "/");
  // The length test comes first, so parts[0] is not read for an empty rest. "a/b/c" has three
  // parts and "/update" an empty first one, so both are refused with 400; "a/" splits into "a" and
  // "" and gets the 404 below.
  if (r.path.size() == kDDNSPrefix.size() || parts.size() > 2 || parts[0].empty()) {
    return s.WriteApplicationError(r, w,
                                   apperror::New(apperror::kValidation, "invalid DDNS record path"));
  }
  if (!s.services().ddns) return s.WriteUnavailable(r, w);
  const std::string& id = parts[0];
  if (parts.size() == 2) {
    // The sub-path is judged before the method: GET on "a/other" is 404, while GET on "a/update"
    // is 405 and names POST.
    if (parts[1] != "update") return s.WriteError(r, w, 404, "NOT_FOUND", "resource not found");
    if (r.method != "POST") return s.WriteMethodNotAllowed(r, w, "POST");
    return DDNSManualUpdate(s, r, w, id);
  }
  if (r.method == "GET") {
    auto view = s.services().ddns->Get(r.context, id);
    if (!view) return s.WriteApplicationError(r, w, view.error());
    return s.WriteJSON(r, w, 200, ViewJSON(*view));
  }
  if (r.method == "PATCH") return DDNSUpdate(s, r, w, id);
  if (r.method == "DELETE") return DDNSDelete(s, r, w, id);
  s.WriteMethodNotAllowed(r, w, "GET, PATCH, DELETE");
}

// --- node publications ---

void PublicationList(const Server& s, Request& r, Response& w) {
  auto list = s.services().publications->List(r.context);
  if (!list) return s.WriteApplicationError(r, w, list.error());
  // Blank filters count as absent: "?node_id=&zone_id=z2" filters by zone alone, and "+n1+" is
  // trimmed to "n1". With both given, a publication must match both.
  std::string node_id(text::TrimSpace(Server::QueryValue(r, "node_id")));
  std::string zone_id(text::TrimSpace(Server::QueryValue(r, "zone_id")));
  std::vector<nodepublication::service::View> kept;
  for (auto& v : *list) {
    if (!node_id.empty() && v.node_id != node_id) continue;
    if (!zone_id.empty() && v.zone_id != zone_id) continue;
    kept.push_back(std::move(v));
  }
  s.WriteJSON(r, w, 200, ListJSON(kept));
}

// The guards for a publication that will be enabled in the zone.
errs::Status GuardPublication(const Server& s, const Request& r, const std::string& zone_id,
                              const std::string& node_id, const std::string& record_type,
                              const std::optional<OwnerKey>& self) {
  // The flag is false here and true for DDNS records, so the two kinds are held to the policy
  // differently.
  if (auto st = CheckLocalFreeZoneIPPolicy(s, r, zone_id, false); !st) return st;
  // One publication can need several records: "auto" on a node with an IPv4 and an IPv6 address
  // needs two and fails a quota of 1, while "A" needs one and fits.
  int64_t needed = EstimateNodeRecordsNeeded(s, r.context, node_id, record_type);
  return CheckLocalFreeZoneQuota(s, r, zone_id, self, needed);
}

void PublicationCreate(const Server& s, Request& r, Response& w) {
  nodepublication::service::CreateInput in;
  auto read = DecodeBinding(s, r, in, [&](jsonx::Reader& rd) {
    rd.String("node_id", in.node_id).String("zone_id", in.zone_id).String("mode", in.mode);
  });
  if (!read) return s.WriteApplicationError(r, w, read.error());
  if (in.enabled) {
    if (auto st = GuardPublication(s, r, in.zone_id, in.node_id, in.record_type, std::nullopt); !st) {
      return s.WriteApplicationError(r, w, st.error());
    }
  }
  AnswerChange(s, r, w, 201, kOwnerKindNodePublication, s.services().publications->Create(r.context, in));
}

void PublicationUpdate(const Server& s, Request& r, Response& w, const std::string& id) {
  const auto& pubs = s.services().publications;
  nodepublication::service::UpdateInput in;
  auto read = DecodeBinding(s, r, in, [&](jsonx::Reader& rd) { rd.String("mode", in.mode); });
  if (!read) return s.WriteApplicationError(r, w, read.error());
  if (auto current = pubs->Get(r.context, id); current && in.enabled.value_or(current->enabled)) {
    OwnerKey self{std::string(kOwnerKindNodePublication), current->id};
    // Zone and node come from the stored publication because a patch cannot change them. The type
    // is the one that will hold afterwards, so going from "A" to "auto" is estimated as "auto".
    auto st = GuardPublication(s, r, current->zone_id, current->node_id,
                               in.record_type.value_or(current->record_type), self);
    if (!st) return s.WriteApplicationError(r, w, st.error());
  }
  AnswerChange(s, r, w, 200, kOwnerKindNodePublication, pubs->Update(r.context, id, in));
}

void PublicationDelete(const Server& s, Request& r, Response& w, const std::string& id) {
  DeleteOwner(s, r, w, kOwnerKindNodePublication, id, *s.services().publications);
}

void PublicationCollection(const Server& s, Request& r, Response& w) {
  if (!s.services().publications) return s.WriteUnavailable(r, w);
  if (r.method == "GET") return PublicationList(s, r, w);
  if (r.method == "POST") return PublicationCreate(s, r, w);
  s.WriteMethodNotAllowed(r, w, "GET, POST");
}

void PublicationDetail(const Server& s, Request& r, Response& w) {
  std::string_view rest = std::string_view(r.path).substr(kNodesPrefix.size());
  // Publications have no sub-paths, so an empty ID or a further slash is 404 here, where the DDNS
  // routes answer 400 for an empty ID.
  if (rest.empty() || rest.find('/') != std::string_view::npos) {
    return s.WriteError(r, w, 404, "NOT_FOUND", "resource not found");
  }
  if (!s.services().publications) return s.WriteUnavailable(r, w);
  std::string id(rest);
  if (r.method == "GET") {
    auto view = s.services().publications->Get(r.context, id);
    if (!view) return s.WriteApplicationError(r, w, view.error());
    return s.WriteJSON(r, w, 200, ViewJSON(*view));
  }
  if (r.method == "PATCH") return PublicationUpdate(s, r, w, id);
  if (r.method == "DELETE") return PublicationDelete(s, r, w, id);
  s.WriteMethodNotAllowed(r, w, "GET, PATCH, DELETE");
}

}  // namespace detail_record_routes

// Each kind needs both entries, the bare collection path and the prefix. The detail handlers call
// substr without checking the prefix, so they must be registered only for paths that begin with
// it.
void RegisterRecordRoutes(Router& router) {
  namespace d = detail_record_routes;
  router.Handle(std::string(d::kDDNSCollection), d::DDNSCollection);
  router.Handle(std::string(d::kDDNSPrefix), d::DDNSDetail);
  router.Handle(std::string(d::kNodesCollection), d::PublicationCollection);
  router.Handle(std::string(d::kNodesPrefix), d::PublicationDetail);
}

}  // namespace api
