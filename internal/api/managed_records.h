// Managed records as the zone routes show and remove them: the ID that
// carries an unmanaged record of a free zone, what happens to a record's
// owner after a forced delete, and the removal of an owner's provider
// records before the owner itself goes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/api/api.h"
#include "internal/ctx/ctx.h"
#include "internal/dnsrecord/actual.h"
#include "internal/errs/errs.h"
#include "internal/provider/provider.h"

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
struct CleanupReport {
  int64_t removed = 0;
  // Records whose removal failed; their managed rows stay for the next run.
  int64_t left_behind = 0;
  // The first failure (a listing failure counts as one), none when all went.
  errs::Error first_error;
  // The rows of the records left behind.
  std::vector<dnsrecord::ManagedRecord> kept;
};

// Force-deletes, one engine call each and without hooks, every managed
// record of the zone that the owner holds. Needs the managed-record store
// and the engine; without them nothing happens.
CleanupReport CleanupOwnerManagedRecords(const Server& s, const ctx::Context& c,
                                         std::string_view owner_kind, std::string_view owner_id,
                                         std::string_view zone_id);

// When the clean-up failed: logs it ("owner record clean-up failed") and
// audits it as action with result "failed" on the resource, and returns the
// sanitised cause for the answer. Empty when nothing failed.
std::string ReportCleanupFailure(const Server& s, const Request& r, std::string_view action,
                                 std::string_view resource, const std::string& id,
                                 const CleanupReport& report);

// Removes, before a source goes, the provider records of the publications
// of its devices and of its DDNS records, owner by owner as above. The
// reports of all owners are added up.
CleanupReport CleanupSourceManagedRecords(const Server& s, const ctx::Context& c,
                                          std::string_view source_id);

}  // namespace api
