/*
 * Carries the deletion of a DNS record over to whatever publishes it, and deletes owners together
 * with their records. After a record is deleted, the code switches off the DDNS record or node
 * publication behind it, or narrows an "auto" publication to the address family that is left. It
 * finds that owner through the managed row, or by name and type within the zone. Deleting an owner
 * or a whole source goes through the reconcile engine, which receives a lister of owners and zones
 * and a callback that removes them. Remote records can also travel as tokens that carry their own
 * fields, so reading one needs no lookup.
 */
#include "internal/api/managed_records.h"

#include <nlohmann/json.hpp>

#include "internal/apperror/apperror.h"
#include "internal/audit/audit.h"
#include "internal/database/database.h"
#include "internal/ddns/service/service.h"
#include "internal/dnsname/dnsname.h"
#include "internal/dnsrecord/desired.h"
#include "internal/dnszone/service/service.h"
#include "internal/jsonx/jsonx.h"
#include "internal/nodepublication/service/service.h"
#include "internal/reconcile/engine.h"
#include "internal/repository/managed_record_store.h"
#include "internal/repository/node_store.h"
#include "internal/repository/repository.h"
#include "internal/text/text.h"

namespace api {
namespace detail_managed_records {

// Shared by the writer and the parser of tokens, so a change here makes tokens already handed out
// unreadable.
constexpr std::string_view kRemotePrefix = "remote_";

// Gives the form IsAddressType expects: " aaaa " becomes "AAAA".
std::string UpperType(std::string_view type) { return text::AsciiToUpper(text::TrimSpace(type)); }

// Compares case-sensitively, so pass the result of UpperType; a plain "a" is not recognised.
bool IsAddressType(std::string_view upper) { return upper == "A" || upper == "AAAA"; }

// For the direct SQL updates, which bypass the services and so set updated_at themselves.
std::string NowText() { return repository::FormatTime(timeutil::SystemClock().Now()); }

// Takes both letter cases, though RemoteManagedToken writes lower case. Anything else gives -1,
// which must be tested before two digits are combined.
int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// The family (upper-case type) the publication still holds in the zone
// besides the deleted row, if any.
std::optional<std::string> RemainingFamily(const Server& s, const ctx::Context& c,
                                           std::string_view zone_id,
                                           const dnsrecord::ManagedRecord& deleted) {
  // A missing store or a failed read gives the same answer as no family left, and the publication
  // is then disabled rather than narrowed.
  if (!s.services().managed_records) return std::nullopt;
  auto rows = s.services().managed_records->ListByZone(c, zone_id);
  if (!rows) return std::nullopt;
  for (const auto& row : *rows) {
    // Kind and id are compared together, since an id alone does not say which kind of owner it
    // belongs to. The deleted row is skipped by its id, so the answer is the same whether or not
    // it is still stored.
    if (row.id == deleted.id || row.owner.kind != deleted.owner.kind ||
        row.owner.id != deleted.owner.id) {
      continue;
    }
    std::string type = UpperType(row.type);
    // With an A row deleted, an AAAA row of the same owner gives "AAAA", while a second A row does
    // not count.
    if (IsAddressType(type) && !text::EqualFold(type, deleted.type)) return type;
  }
  return std::nullopt;
}

// Tries the DDNS service first and falls back to SQL when it is absent or its update fails. Both
// routes record the audit entry only after the change went through.
errs::Status DisableDDNSOwner(const Server& s, const Request& r, const ctx::Context& c,
                              const std::string& id) {
  if (const auto& ddns = s.services().ddns) {
    ddns::service::UpdateInput in;
    in.enabled = false;
    if (ddns->Update(c, id, in)) {
      s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
        return a.DDNSRecordChange(audit_ctx, id);
      });
      return {};
    }
  }
  if (!s.services().database) return errs::Fail(errs::New("database is not available"));
  // The number of changed rows is not looked at, so an id without a row also ends in success.
  auto res = s.services().database->Exec(
      c, "UPDATE ddns_records SET enabled = 0, updated_at = ? WHERE id = ?", {NowText(), id});
  if (!res) return errs::Fail(errs::Wrap(res.error(), "disable DDNS record"));
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    return a.DDNSRecordChange(audit_ctx, id);
  });
  return {};
}

// Narrows or disables the publication, through the service if that works and otherwise by SQL. An
// enabled "auto" publication with A and AAAA rows whose A row was deleted becomes an AAAA
// publication and stays enabled; one fixed to A is disabled.
errs::Status DisablePublicationOwner(const Server& s, const Request& r, const ctx::Context& c,
                                     std::string_view zone_id,
                                     const dnsrecord::ManagedRecord& deleted) {
  const std::string& id = deleted.owner.id;
  // Read once, so that the service route and the SQL route decide on the same family.
  std::optional<std::string> family = RemainingFamily(s, c, zone_id, deleted);
  auto audit = [&] {
    s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
      return a.NodePublicationChange(audit_ctx, id);
    });
  };
  if (const auto& pubs = s.services().publications) {
    if (auto pub = pubs->Get(c, id)) {
      // Left on "auto", the publication would still cover the deleted family, so its type is fixed
      // to the one that remains.
      if (text::EqualFold(pub->record_type, "auto") && family && pub->enabled) {
        nodepublication::service::UpdateInput in;
        in.record_type = *family;
        if (pubs->Update(c, id, in)) {
          audit();
          return {};
        }
      }
      // Also reached when the narrowing above failed: disabling is then tried before the SQL
      // route.
      nodepublication::service::UpdateInput in;
      in.enabled = false;
      if (pubs->Update(c, id, in)) {
        audit();
        return {};
      }
    }
  }
  const auto& db = s.services().database;
  if (!db) return errs::Fail(errs::New("database is not available"));
  if (family) {
    std::string record_type;
    int64_t enabled = 0;
    // The state is read again here because the service may be absent or may have failed to return
    // the publication. If the scan fails, control falls through to the disabling update.
    auto row = db->QueryRow(c, "SELECT record_type, enabled FROM node_publications WHERE id = ?",
                            {id});
    if (row.Scan(&record_type, &enabled) && text::EqualFold(record_type, "auto") && enabled == 1) {
      auto res = db->Exec(c, "UPDATE node_publications SET record_type = ?, updated_at = ? WHERE id = ?",
                          {*family, NowText(), id});
      if (!res) return errs::Fail(errs::Wrap(res.error(), "narrow node publication"));
      return {};
    }
  }
  auto res = db->Exec(c, "UPDATE node_publications SET enabled = 0, updated_at = ? WHERE id = ?",
                      {NowText(), id});
  if (!res) return errs::Fail(errs::Wrap(res.error(), "disable node publication"));
  audit();
  return {};
}

// The name a publication publishes in the zone, normalised.
std::string PublicationName(const nodepublication::service::View& pub,
                            const dnszone::service::View& zone,
                            const std::optional<repository::InventoryNode>& node) {
  std::string name = reconcile::NormalizeDNSRecordName(pub.record_name);
  // An automatic publication takes its name from the node's hostname even if a name is stored, and
  // a manual one does so only when its stored name is empty. Without a node, or when no name can
  // be derived, the stored name stands, possibly empty.
  if ((pub.mode == "automatic" || name.empty()) && node) {
    if (auto automatic = dnsname::AutomaticRecordName(node->hostname, zone.name, zone.record_prefix)) {
      name = reconcile::NormalizeDNSRecordName(*automatic);
    }
  }
  return name;
}

// Expects name already normalised and type as "A" or "AAAA". It works as far as it can: a missing
// service or a failed read ends it quietly, and a failed update does not stop the loop.
void DisableMatchingPublications(const Server& s, const ctx::Context& c, std::string_view zone_id,
                                 const std::string& name, const std::string& type) {
  const auto& svc = s.services();
  if (!svc.publications || !svc.zones || !svc.nodes) return;
  auto zone = svc.zones->Get(c, zone_id);
  if (!zone) return;
  auto pubs = svc.publications->List(c);
  if (!pubs) return;
  for (const auto& pub : *pubs) {
    if (!pub.enabled || pub.zone_id != zone_id) continue;
    // A node that can't be read stays empty. An "auto" publication then can't be shown to have two
    // addresses, so a match is disabled, not narrowed.
    std::optional<repository::InventoryNode> node;
    if (auto n = svc.nodes->Get(c, pub.node_id)) node = std::move(*n);
    if (PublicationName(pub, *zone, node) != name) continue;
    bool is_auto = text::EqualFold(pub.record_type, "auto");
    nodepublication::service::UpdateInput in;
    // Only a node with both addresses has a family to keep: deleting A turns "auto" into "AAAA",
    // and deleting AAAA turns it into "A". With one address or none, the publication is disabled.
    if (is_auto && node && !text::TrimSpace(node->ipv4).empty() &&
        !text::TrimSpace(node->ipv6).empty()) {
      in.record_type = type == "A" ? "AAAA" : "A";
    } else if (is_auto || text::EqualFold(pub.record_type, type)) {
      in.enabled = false;
    } else {
      continue;
    }
    (void)svc.publications->Update(c, pub.id, in);
  }
}

// Why an engine operation that deletes under the engine lock ended before
// it changed anything, as a "temporary" error: the caller gone before the
// lock was its own, the backend stopping, or a read that failed.
errs::Error NothingDeleted(const ctx::Context& c, const errs::Error& err) {
  // The context must have ended and err must stem from that; an unrelated engine error that
  // coincides with a cancelled request keeps the general wording.
  if (errs::Error gone = c.Err(); gone && errs::Is(err, gone)) {
    return apperror::New(apperror::kTemporary,
                         errs::Wrap(err, "nothing was deleted: the request ended before the deletion began"));
  }
  return apperror::New(apperror::kTemporary, errs::Wrap(err, "nothing was deleted"));
}

// Engine::RemoveOwners, or remove alone without an engine. A removal that
// ended before it changed anything gets a "temporary" error.
errs::Result<CleanupReport> RemoveOwners(const Server& s, const ctx::Context& c,
                                         const reconcile::OwnerLister& list,
                                         const reconcile::OwnerRemover& remove) {
  const auto& engine = s.services().engine;
  // Without an engine the lister is never called: only the callback runs, and the report it was
  // given is returned.
  if (!engine) {
    CleanupReport none;
    if (remove) remove(c, none);
    return none;
  }
  auto removed = engine->RemoveOwners(c, list, remove);
  if (!removed) return errs::Fail(NothingDeleted(c, removed.error()));
  return removed;
}

}  // namespace detail_managed_records

// The fields are dumped as compact JSON and each byte is written as two hex digits. The ordered
// JSON type keeps the order i, n, t, v, so equal records give equal tokens. Since the JSON begins
// with {"i":, every token begins with "remote_7b2269223a".
std::string RemoteManagedToken(const provider::Record& record) {
  nlohmann::ordered_json j;
  j["i"] = record.id;
  j["n"] = record.name;
  j["t"] = record.type;
  j["v"] = record.value;
  // The replace handler puts a substitute character in place of invalid UTF-8, where the default
  // would throw. Such bytes do not come back unchanged from parsing.
  std::string compact = j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(detail_managed_records::kRemotePrefix);
  out.reserve(out.size() + compact.size() * 2);
  // The byte must be unsigned: a negative char would shift to a negative index into kDigits.
  for (unsigned char ch : compact) {
    out += kDigits[ch >> 4];
    out += kDigits[ch & 0x0f];
  }
  return out;
}

// Reverses RemoteManagedToken and gives none for malformed input. The result is what the token
// says, not proof that such a record exists.
std::optional<provider::Record> ParseRemoteManagedToken(std::string_view id) {
  using detail_managed_records::HexDigit;
  using detail_managed_records::kRemotePrefix;
  if (id.size() < kRemotePrefix.size() || !id.starts_with(kRemotePrefix)) return std::nullopt;
  std::string_view hex = id.substr(kRemotePrefix.size());
  // The loop reads digits in pairs, so an odd length would take it past the end.
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]);
    int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "7b" this is 7 * 16 + 11 = 123, the opening brace.
    bytes += static_cast<char>(hi * 16 + lo);
  }
  auto parsed = jsonx::Parse(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const nlohmann::json& j = *parsed;
  provider::Record record;
  // An absent or null member leaves the field empty and is accepted; a member of another type,
  // such as a number, rejects the whole token.
  auto member = [&](const char* key, std::string& out) {
    auto it = j.find(key);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!member("i", record.id) || !member("n", record.name) || !member("t", record.type) ||
      !member("v", record.value)) {
    return std::nullopt;
  }
  // Name and type are required, while an empty id or value passes.
  if (record.name.empty() || record.type.empty()) return std::nullopt;
  return record;
}

// The type belongs to the zone's provider, hence the join. False also covers no database, a blank
// id, an unknown zone and a failed query, so it doesn't prove that the zone is of another type.
bool IsFreeZone(const Server& s, const ctx::Context& c, std::string_view zone_id) {
  const auto& db = s.services().database;
  if (!db || text::TrimSpace(zone_id).empty()) return false;
  std::string type;
  auto row = db->QueryRow(c,
                          "SELECT p.type FROM dns_zones z JOIN dns_providers p ON p.id = z.provider_id "
                          "WHERE z.id = ?",
                          {std::string(zone_id)});
  if (!row.Scan(&type)) return false;
  return type == "tamrik_free";
}

// Chooses by the kind of owner stored in the row. A row of another kind has nothing to switch off
// and counts as success.
errs::Status DisableManagedRecordOwner(const Server& s, const Request& audit_request,
                                       const ctx::Context& c, std::string_view zone_id,
                                       const dnsrecord::ManagedRecord& deleted) {
  if (deleted.owner.kind == "ddns_record") {
    return detail_managed_records::DisableDDNSOwner(s, audit_request, c, deleted.owner.id);
  }
  if (deleted.owner.kind == "node_publication") {
    return detail_managed_records::DisablePublicationOwner(s, audit_request, c, zone_id, deleted);
  }
  return {};
}

// Works from name and type, for a deleted record that comes without its managed row. It goes
// through managed rows, DDNS records and publications in that order, and failures along the way
// are not reported.
void DisableMatchingZoneOwners(const Server& s, const Request& audit_request,
                               const ctx::Context& c, std::string_view zone_id,
                               const provider::Record& deleted) {
  using detail_managed_records::UpperType;
  std::string name = reconcile::NormalizeDNSRecordName(deleted.name);
  std::string type = UpperType(deleted.type);
  // Other types, such as TXT, return here with nothing changed.
  if (name.empty() || !detail_managed_records::IsAddressType(type)) return;
  const auto& svc = s.services();
  if (svc.managed_records) {
    if (auto rows = svc.managed_records->ListByZone(c, zone_id)) {
      for (const auto& row : *rows) {
        if (reconcile::NormalizeDNSRecordName(row.name) != name || !text::EqualFold(row.type, type)) {
          continue;
        }
        // The owner is changed only once its row is gone. If the row can't be deleted, the owner
        // is left to the passes below, which match it by name and type.
        if (!svc.managed_records->DeleteIfExists(c, row.id)) continue;
        (void)DisableManagedRecordOwner(s, audit_request, c, zone_id, row);
      }
    }
  }
  if (svc.ddns) {
    if (auto records = svc.ddns->List(c)) {
      for (const auto& rec : *records) {
        // This list is read after the pass over managed rows, so a record switched off there is
        // skipped as disabled. Likewise, a publication already narrowed from "auto" to AAAA no
        // longer matches a deleted A in the last pass.
        if (!rec.enabled || rec.zone_id != zone_id ||
            reconcile::NormalizeDNSRecordName(rec.record_name) != name ||
            !text::EqualFold(rec.record_type, type)) {
          continue;
        }
        ddns::service::UpdateInput in;
        in.enabled = false;
        (void)svc.ddns->Update(c, rec.id, in);
      }
    }
  }
  detail_managed_records::DisableMatchingPublications(s, c, zone_id, name, type);
}

errs::Result<CleanupReport> DeleteOwnerWithRecords(const Server& s, const ctx::Context& c,
                                                   std::string_view owner_kind, std::string_view owner_id,
                                                   const OwnerZoneReader& zone,
                                                   const reconcile::OwnerRemover& remove) {
  dnsrecord::OwnerRef owner{std::string(owner_kind), std::string(owner_id)};
  return detail_managed_records::RemoveOwners(
      s, c, [&](const ctx::Context& work) -> errs::Result<std::vector<reconcile::OwnerZone>> {
        // No reader, or an empty zone id, means there are no records to look for, and the owner is
        // still removed. A failed read is an error instead, so it is not mistaken for an owner
        // without a zone.
        if (!zone) return std::vector<reconcile::OwnerZone>{};
        errs::Result<std::string> zone_id = zone(work);
        if (!zone_id) return errs::Fail(errs::Wrap(zone_id.error(), "read the record owner's zone"));
        if (zone_id->empty()) return std::vector<reconcile::OwnerZone>{};
        return std::vector<reconcile::OwnerZone>{{owner, std::move(*zone_id)}};
      },
      remove);
}

// Lists each publication and DDNS record of the source with its zone, then hands the list and the
// removal to RemoveOwners.
errs::Result<CleanupReport> DeleteSourceWithRecords(const Server& s, const ctx::Context& c,
                                                    std::string_view source_id,
                                                    const reconcile::OwnerRemover& remove) {
  const auto& db = s.services().database;
  auto list = [&](const ctx::Context& work) -> errs::Result<std::vector<reconcile::OwnerZone>> {
    std::vector<reconcile::OwnerZone> owners;
    if (!db) return owners;
    // Both kinds are read in one transaction, so that they come from one
    // state of the database.
    auto tx = db->Begin(work);
    if (!tx) return errs::Fail(errs::Wrap(tx.error(), "list record owners"));
    auto collect = [&](std::string_view kind, std::string_view sql) -> errs::Status {
      auto rows = tx->Query(work, sql, {std::string(source_id)});
      if (!rows) return errs::Fail(rows.error());
      while (rows->Next()) {
        reconcile::OwnerZone o{{std::string(kind), ""}, ""};
        if (auto scanned = rows->Scan(&o.owner.id, &o.zone_id); !scanned) return scanned;
        owners.push_back(std::move(o));
      }
      // Next returns false both at the end and on failure. Without this check, a list cut short
      // would pass for the whole one.
      if (const errs::Error& err = rows->Err()) return errs::Fail(err);
      return {};
    };
    // Publications have no source of their own here and are found through their nodes, while DDNS
    // records carry source_id themselves.
    errs::Status read = collect(dnsrecord::kOwnerKindNodePublication,
                                "SELECT id, zone_id FROM node_publications WHERE node_id IN "
                                "(SELECT id FROM nodes WHERE source_id = ?) ORDER BY id");
    if (read) {
      read = collect(dnsrecord::kOwnerKindDDNSRecord,
                     "SELECT id, zone_id FROM ddns_records WHERE source_id = ? ORDER BY id");
    }
    (void)tx->Rollback();
    if (!read) return errs::Fail(errs::Wrap(read.error(), "list record owners"));
    return owners;
  };
  return detail_managed_records::RemoveOwners(s, c, list, remove);
}

// Runs work under the engine's exclusive hold, or directly without an engine. A failure to get the
// hold comes back as a "temporary" error, while the status of work itself is returned unchanged.
errs::Status WhileNoRunGoes(const Server& s, const ctx::Context& c,
                            const std::function<errs::Status(const ctx::Context&)>& work) {
  const auto& engine = s.services().engine;
  if (!engine) return work(c);
  errs::Status done;
  if (auto held = engine->Exclusive(c, [&](const ctx::Context& held_ctx) { done = work(held_ctx); }); !held) {
    return errs::Fail(detail_managed_records::NothingDeleted(c, held.error()));
  }
  return done;
}

// Logs and audits the first clean-up error and returns its text for the caller; an empty string
// means there was none.
std::string ReportCleanupFailure(const Server& s, const Request& r, std::string_view action,
                                 std::string_view resource, const std::string& id,
                                 const CleanupReport& report) {
  if (!report.first_error) return "";
  // Sanitised once, before use, so the log, the audit entry and the caller all get the same
  // cleaned text.
  std::string cause = apperror::SanitizeDetailText(report.first_error.Message());
  if (s.logger()) {
    s.logger().Warn("owner record clean-up failed",
                    {{"request_id", r.request_id},
                     {"resource", std::string(resource)},
                     {"resource_id", id},
                     {"left_behind", report.left_behind},
                     {"error", cause}});
  }
  s.RecordAudit(r, [&](const audit::Recorder& a, const ctx::Context& audit_ctx) {
    audit::Event e;
    e.action = std::string(action);
    e.resource = std::string(resource);
    e.resource_id = id;
    e.result = "failed";
    e.detail = "provider record clean-up failed: " + cause;
    return a.Record(audit_ctx, e);
  });
  return cause;
}

}  // namespace api
