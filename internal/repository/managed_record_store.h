// The records this system created or adopted at a provider: one row of
// managed_dns_records per dnsrecord::ManagedRecord.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/dnsrecord/actual.h"
#include "internal/errs/errs.h"

namespace repository {

class ManagedRecordStore;
// Refuses a missing handle with "managed record store database must not be nil".
errs::Result<ManagedRecordStore> NewManagedRecordStore(std::shared_ptr<database::DB> db);

// Every operation runs on the database handle. At most one row exists per
// zone and provider record ID, and per owner and record type.
class ManagedRecordStore {
 public:
  errs::Status Create(const ctx::Context& c, const dnsrecord::ManagedRecord& record) const;
  // Makes the row with the record's ID hold its values, first removing the
  // rows that would clash with it; both steps run in one transaction.
  errs::Status Ensure(const ctx::Context& c, const dnsrecord::ManagedRecord& record) const;
  // Rewrites the provider-side fields of the row with the record's ID and
  // owner; the zone stays.
  errs::Status Update(const ctx::Context& c, const dnsrecord::ManagedRecord& record) const;
  // Deletes the row; a missing row is not_found.
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;
  // Deletes the row if there is one.
  errs::Status DeleteIfExists(const ctx::Context& c, std::string_view id) const;
  errs::Result<dnsrecord::ManagedRecord> GetByZone(const ctx::Context& c, std::string_view zone_id,
                                                   std::string_view id) const;
  // The zone's rows ordered by name, type, then ID.
  errs::Result<std::vector<dnsrecord::ManagedRecord>> ListByZone(const ctx::Context& c,
                                                                 std::string_view zone_id) const;

 private:
  friend errs::Result<ManagedRecordStore> NewManagedRecordStore(std::shared_ptr<database::DB> db);
  explicit ManagedRecordStore(std::shared_ptr<database::DB> db) : db_(std::move(db)) {}

  std::shared_ptr<database::DB> db_;
};

}  // namespace repository
