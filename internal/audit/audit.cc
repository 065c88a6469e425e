#include "internal/audit/audit.h"

#include <optional>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

namespace audit {

namespace detail_audit {

constexpr std::string_view kColumns =
    "id, occurred_at, actor, action, resource, resource_id, result, detail, metadata, run_id, action_id";

bool ValidAuditResult(std::string_view result) {
  return result == kResultSucceeded || result == kResultFailed || result == kResultBlocked ||
         result == kResultPartial || result == kResultSkipped;
}

database::Arg Nullable(std::string_view s) {
  if (s.empty()) return database::Null{};
  return s;
}

errs::Result<AuditEvent> ScanAuditEvent(database::Scanner& row) {
  AuditEvent e;
  std::string occurred_at;
  std::optional<std::string> actor, resource_id, detail, metadata, run_id, action_id;
  if (auto st = row.Scan(&e.id, &occurred_at, &actor, &e.action, &e.resource, &resource_id, &e.result, &detail,
                         &metadata, &run_id, &action_id);
      !st) {
    return errs::Fail(errs::Wrap(st.error(), "scan audit event"));
  }
  auto t = timeutil::ParseRFC3339(occurred_at);
  if (!t) return errs::Fail(errs::Wrap(t.error(), "parse audit event time"));
  e.occurred_at = *t;
  e.actor = actor.value_or("");
  e.resource_id = resource_id.value_or("");
  e.detail = detail.value_or("");
  e.metadata = metadata.value_or("");
  e.run_id = run_id.value_or("");
  e.action_id = action_id.value_or("");
  return e;
}

std::string DNSDetail(std::string_view detail_text, const std::vector<std::string>& messages) {
  std::string detail(detail_text);
  if (messages.empty() || messages.front().empty()) return detail;
  if (detail.empty()) return messages.front();
  return fmt::format("{}（{}）", detail, messages.front());
}

}  // namespace detail_audit

namespace da = detail_audit;

void to_json(nlohmann::ordered_json& j, const AuditEvent& event) {
  j = nlohmann::ordered_json::object();
  j["id"] = event.id;
  j["occurred_at"] = timeutil::FormatRFC3339(event.occurred_at);
  j["actor"] = event.actor;
  j["action"] = event.action;
  j["resource"] = event.resource;
  j["resource_id"] = event.resource_id;
  j["result"] = event.result;
  if (!event.detail.empty()) j["detail"] = event.detail;
  if (!event.metadata.empty()) j["metadata"] = event.metadata;
  if (!event.run_id.empty()) j["run_id"] = event.run_id;
  if (!event.action_id.empty()) j["action_id"] = event.action_id;
}

errs::Result<AuditStore> NewAuditStore(std::shared_ptr<database::DB> db) {
  if (db == nullptr) return errs::Fail(errs::New("audit store database must not be nil"));
  return AuditStore(std::move(db));
}

errs::Status AuditStore::Record(const ctx::Context& c, const AuditEvent& e) const {
  if (e.id.empty() || e.occurred_at == timeutil::Time{} || e.action.empty() || e.resource.empty() ||
      !da::ValidAuditResult(e.result)) {
    return std::unexpected(errs::New("invalid audit event"));
  }
  auto inserted = db_->Exec(c,
                            fmt::format("INSERT INTO audit_events ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                        da::kColumns),
                            {e.id, timeutil::FormatRFC3339(e.occurred_at), da::Nullable(e.actor), e.action,
                             e.resource, da::Nullable(e.resource_id), e.result, da::Nullable(e.detail),
                             da::Nullable(e.metadata), da::Nullable(e.run_id), da::Nullable(e.action_id)});
  if (!inserted) return std::unexpected(errs::Wrap(inserted.error(), "record audit event"));
  // A failed trim leaves extra events until the next recording trims again.
  (void)db_->Exec(c, kTrimStatement, {kMaxEvents});
  return {};
}

errs::Result<AuditPage> AuditStore::List(const ctx::Context& c, const AuditQuery& query) const {
  const int64_t limit = query.limit <= 0 ? kDefaultPageSize : query.limit;
  const int64_t offset = query.offset < 0 ? 0 : query.offset;

  std::vector<std::string_view> conditions;
  std::vector<database::Arg> args;
  if (!query.action.empty()) {
    conditions.push_back("action = ?");
    args.emplace_back(query.action);
  }
  if (!query.resource.empty()) {
    conditions.push_back("resource = ?");
    args.emplace_back(query.resource);
  }
  if (!query.result.empty()) {
    conditions.push_back("result = ?");
    args.emplace_back(query.result);
  }
  if (query.from != timeutil::Time{}) {
    conditions.push_back("occurred_at >= ?");
    args.emplace_back(timeutil::FormatRFC3339(query.from));
  }
  if (query.to != timeutil::Time{}) {
    conditions.push_back("occurred_at <= ?");
    args.emplace_back(timeutil::FormatRFC3339(query.to));
  }
  std::string where;
  if (!conditions.empty()) where = fmt::format(" WHERE {}", fmt::join(conditions, " AND "));

  AuditPage page;
  if (auto st = db_->QueryRow(c, "SELECT COUNT(*) FROM audit_events" + where, args).Scan(&page.total); !st) {
    return errs::Fail(errs::Wrap(st.error(), "count audit events"));
  }
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = db_->Query(
      c, fmt::format("SELECT {} FROM audit_events{} ORDER BY occurred_at DESC, id DESC LIMIT ? OFFSET ?", da::kColumns,
                     where),
      args);
  if (!rows) return errs::Fail(errs::Wrap(rows.error(), "list audit events"));
  while (rows->Next()) {
    auto e = da::ScanAuditEvent(*rows);
    if (!e) {
      rows->Close();
      return errs::Fail(e.error());
    }
    page.events.push_back(std::move(*e));
  }
  if (errs::Error err = rows->Err()) return errs::Fail(errs::Wrap(err, "iterate audit events"));
  rows->Close();
  return page;
}

errs::Result<Recorder> NewRecorder(std::shared_ptr<const AuditStore> store) {
  if (store == nullptr) return errs::Fail(errs::New("audit recorder store must not be nil"));
  return Recorder(std::move(store));
}

Recorder::Recorder(std::shared_ptr<const AuditStore> store)
    : store_(std::move(store)),
      actor_(kDefaultActor),
      clock_(std::make_shared<timeutil::SystemClock>()),
      random_(std::make_shared<ident::SecureRandom>()) {}

errs::Status Recorder::Record(const ctx::Context& c, const Event& event) const {
  ident::SecureRandom secure;
  auto id = ident::NewID(random_ ? *random_ : static_cast<ident::Random&>(secure));
  if (!id) return std::unexpected(errs::Wrap(id.error(), "create audit event ID"));
  AuditEvent stored;
  stored.id = std::move(*id);
  stored.occurred_at = clock_ ? clock_->Now() : timeutil::SystemClock().Now();
  stored.actor = event.actor.empty() ? actor_ : event.actor;
  stored.action = event.action;
  stored.resource = event.resource;
  stored.resource_id = event.resource_id;
  stored.result = event.result;
  stored.detail = event.detail;
  stored.metadata = event.metadata;
  stored.run_id = event.run_id;
  stored.action_id = event.action_id;
  return store_->Record(c, stored);
}

errs::Status Recorder::Simple(const ctx::Context& c, std::string_view action, std::string_view resource,
                              std::string_view resource_id) const {
  Event event;
  event.action = action;
  event.resource = resource;
  event.resource_id = resource_id;
  event.result = kResultSucceeded;
  return Record(c, event);
}

errs::Status Recorder::Login(const ctx::Context& c) const { return Simple(c, "login", "credential", kDefaultActor); }

errs::Status Recorder::Logout(const ctx::Context& c) const {
  return Simple(c, "logout", "credential", kDefaultActor);
}

errs::Status Recorder::SourceCreate(const ctx::Context& c, std::string_view source_id) const {
  return Simple(c, "source.create", "source", source_id);
}

errs::Status Recorder::SourceDelete(const ctx::Context& c, std::string_view source_id) const {
  return Simple(c, "source.delete", "source", source_id);
}

errs::Status Recorder::SourceUpdate(const ctx::Context& c, std::string_view source_id,
                                    bool credential_changed) const {
  if (credential_changed) return Simple(c, "credential.update", "credential", source_id);
  return Simple(c, "source.update", "source", source_id);
}

errs::Status Recorder::ProviderCreate(const ctx::Context& c, std::string_view provider_id) const {
  return Simple(c, "provider.create", "provider", provider_id);
}

errs::Status Recorder::ProviderDelete(const ctx::Context& c, std::string_view provider_id) const {
  return Simple(c, "provider.delete", "provider", provider_id);
}

errs::Status Recorder::ProviderUpdate(const ctx::Context& c, std::string_view provider_id,
                                      bool credential_changed) const {
  if (credential_changed) {
    if (auto st = Simple(c, "credential.update", "credential", provider_id); !st) return st;
  }
  return Simple(c, "provider.update", "provider", provider_id);
}

errs::Status Recorder::ZoneChange(const ctx::Context& c, std::string_view zone_id) const {
  return Simple(c, "zone.change", "zone", zone_id);
}

errs::Status Recorder::NodePublicationChange(const ctx::Context& c, std::string_view publication_id) const {
  return Simple(c, "node_publication.change", "node_publication", publication_id);
}

errs::Status Recorder::DDNSRecordChange(const ctx::Context& c, std::string_view record_id) const {
  return Simple(c, "ddns_record.change", "ddns_record", record_id);
}

errs::Status Recorder::DNS(const ctx::Context& c, std::string_view run_id, std::string_view action_id,
                           std::string_view resource_id, std::string_view detail_text, std::string_view operation,
                           std::string_view result, const std::vector<std::string>& messages) const {
  Event event;
  event.action = fmt::format("dns.{}", operation);
  event.resource = "dns";
  event.resource_id = resource_id;
  event.result = result;
  event.detail = da::DNSDetail(detail_text, messages);
  event.run_id = run_id;
  event.action_id = action_id;
  return Record(c, event);
}

errs::Status Recorder::Reconcile(const ctx::Context& c, std::string_view run_id, std::string_view result,
                                 const std::vector<std::string>& messages) const {
  Event event;
  event.action = "reconcile";
  event.resource = "reconcile";
  event.resource_id = run_id;
  event.result = result;
  if (!messages.empty()) event.detail = messages.front();
  event.run_id = run_id;
  return Record(c, event);
}

}  // namespace audit
