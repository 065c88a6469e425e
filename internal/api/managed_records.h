// Managed records as the zone routes show and remove them: the ID that
// carries an unmanaged record of a free zone, what happens to a record's
// owner after a forced delete, and the deletion of an owner together with
// its provider records.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/ctx/ctx.h"
#include "internal/dnsrecord/actual.h"
#include "internal/errs/errs.h"
#include "internal/provider/provider.h"
#include "internal/reconcile/engine.h"

namespace api {

// "remote_" followed by the lower-case hex of the compact JSON
// {"i":id,"n":name,"t":type,"v":value}.
std::string RemoteManagedToken(const provider::Record& record);
// The record a remote managed ID carries (TTL 0, no marker); nullopt for
// any other text, which then names a managed-record row.
std::optional<provider::Record> ParseRemoteManagedToken(std::string_view id);

// Whether the zone belongs to a "tamrik_free" provider; false when the
// database is missing, the ID is blank or the read fails.
bool IsFreeZone(const Server& s, const ctx::Context& c, std::string_view zone_id);

// After a managed record was force-deleted: disables its DDNS record, or
// narrows an "auto" publication to the family it still holds in the zone
// (else disables it). audit_request identifies the request in the log of a
// failed audit event.
errs::Status DisableManagedRecordOwner(const Server& s, const Request& audit_request,
                                       const ctx::Context& c, std::string_view zone_id,
                                       const dnsrecord::ManagedRecord& deleted);

// After an unmanaged record was force-deleted from the zone: removes the
// managed rows of that name and type (disabling their owners), disables the
// DDNS records of that name and type and narrows or disables the
// publications that publish it. Failures are passed over.
void DisableMatchingZoneOwners(const Server& s, const Request& audit_request,
                               const ctx::Context& c, std::string_view zone_id,
                               const provider::Record& deleted);

// What the removal of an owner's provider records left behind.
using CleanupReport = reconcile::OwnerCleanup;

// Reads the zone of the owner to delete: empty when the owner does not
// exist (nothing is then removed at the provider); any other failure is
// an error.
using OwnerZoneReader = std::function<errs::Result<std::string>(const ctx::Context&)>;

// Deletes an owner (owner kind "ddns_record" or "node_publication") with
// its provider records, while no run goes: under the engine lock, zone
// reads the owner's zone, every managed record the owner holds there is
// force-deleted (one small run each, no hooks), and remove deletes the
// owner's row; see reconcile::Engine::RemoveOwners. So once the delete
// answered, no run publishes a record for the owner. A delete that ends
// before it changed anything (the caller gone before the lock was its own,
// the backend stopping, a read that failed) gets a "temporary" error whose
// text begins with "nothing was deleted", and nothing is deleted; once the
// clean-up began it is carried to its end, remove included. Without the
// engine, only remove runs.
errs::Result<CleanupReport> DeleteOwnerWithRecords(const Server& s, const ctx::Context& c,
                                                   std::string_view owner_kind, std::string_view owner_id,
                                                   const OwnerZoneReader& zone,
                                                   const reconcile::OwnerRemover& remove);

// The same for a source: the owners are the publications of its devices
// and its DDNS records, listed under the lock; remove deletes the source.
errs::Result<CleanupReport> DeleteSourceWithRecords(const Server& s, const ctx::Context& c,
                                                    std::string_view source_id,
                                                    const reconcile::OwnerRemover& remove);

// Runs a deletion of rows that runs write to (a zone, a provider account
// with its zones) under the engine lock, so that no run creates a record in
// a zone deleted under it. A caller gone before the lock was its own gets a
// "temporary" error ("nothing was deleted: ...") and work does not run;
// otherwise the answer is work's, which runs to its end on a context that
// the caller leaving does not end. Without the engine, work runs at once.
errs::Status WhileNoRunGoes(const Server& s, const ctx::Context& c,
                            const std::function<errs::Status(const ctx::Context&)>& work);

// When the clean-up failed: logs it ("owner record clean-up failed") and
// audits it as action with result "failed" on the resource, and returns the
// sanitised cause for the answer. Empty when nothing failed.
std::string ReportCleanupFailure(const Server& s, const Request& r, std::string_view action,
                                 std::string_view resource, const std::string& id,
                                 const CleanupReport& report);

}  // namespace api
