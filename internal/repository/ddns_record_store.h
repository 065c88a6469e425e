// The DDNS records: one row of ddns_records per address record that
// follows the public WAN address of a WAN-address source.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/ctx/ctx.h"
#include "internal/database/database.h"
#include "internal/errs/errs.h"
#include "internal/repository/owner_rows.h"
#include "internal/repository/repository.h"
#include "internal/timeutil/timeutil.h"

namespace repository {

struct DDNSRecord {
  std::string id;
  std::string source_id;    // the WAN-address source whose address the record carries
  std::string zone_id;      // the zone the record is published in
  std::string record_name;  // fully qualified within the zone
  std::string record_type;  // "A" (public IPv4) or "AAAA" (public IPv6)
  int64_t ttl = 0;          // seconds, 0 to 2147483647; 0 takes the zone's default
  bool enabled = false;
  timeutil::Time retired_at{};  // unset while the record is not retired
  timeutil::Time created_at{};
  timeutil::Time updated_at{};

  friend bool operator==(const DDNSRecord&, const DDNSRecord&) = default;
};

// The cleaned copy the store writes: IDs and record name trimmed, record
// type trimmed and upper-cased; or the first broken rule.
errs::Result<DDNSRecord> NormalizeDDNSRecord(const DDNSRecord& record);

class DDNSRecordStore;
// Refuses a missing handle with "DDNS record store database must not be
// nil". The clock is the system clock.
errs::Result<DDNSRecordStore> NewDDNSRecordStore(std::shared_ptr<database::DB> db);

class DDNSRecordStore {
 public:
  // Normalises, then inserts; zero creation and update times take the
  // store's time.
  errs::Status Create(const ctx::Context& c, const DDNSRecord& record) const;
  errs::Status CreateTx(const ctx::Context& c, database::Tx* tx, const DDNSRecord& record) const;
  // Reads the record with the trimmed ID.
  errs::Result<DDNSRecord> Get(const ctx::Context& c, std::string_view id) const;
  errs::Result<DDNSRecord> GetTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // Every record ordered by record name, record type, then ID.
  errs::Result<std::vector<DDNSRecord>> List(const ctx::Context& c) const;
  // Normalises, then rewrites record name, type, TTL and enabled flag of the
  // row with the record's ID, source and zone, clears a retirement and
  // stamps the update time. Source and zone never change.
  errs::Status Update(const ctx::Context& c, const DDNSRecord& record) const;
  errs::Status UpdateTx(const ctx::Context& c, database::Tx* tx, const DDNSRecord& record) const;
  errs::Status Retire(const ctx::Context& c, std::string_view id) const;
  errs::Status Restore(const ctx::Context& c, std::string_view id) const;
  errs::Status RestoreTx(const ctx::Context& c, database::Tx* tx, std::string_view id) const;
  // The managed DNS records the DDNS record owns.
  errs::Result<repository::ManagedState> ManagedState(const ctx::Context& c, std::string_view id) const;
  // The same summary of every DDNS record that owns managed DNS records,
  // by record ID, read in one query.
  errs::Result<std::map<std::string, repository::ManagedState, std::less<>>> ManagedStates(
      const ctx::Context& c) const;
  errs::Status Delete(const ctx::Context& c, std::string_view id) const;
  // Runs work in one transaction: a change that reads the record (and what
  // it refers to) and writes it back stores nothing another change wrote
  // in between over.
  errs::Status Transaction(const ctx::Context& c, const TxFunc& work) const;

  // Fixes the stamps to another clock; null restores the system clock.
  void SetClock(std::shared_ptr<const timeutil::Clock> clock) { clock_ = std::move(clock); }

 private:
  friend errs::Result<DDNSRecordStore> NewDDNSRecordStore(std::shared_ptr<database::DB> db);
  explicit DDNSRecordStore(std::shared_ptr<database::DB> db);

  timeutil::Time currentTime() const;
  errs::Status create(const ctx::Context& c, database::Executor& ex, const DDNSRecord& record) const;
  errs::Status update(const ctx::Context& c, database::Executor& ex, const DDNSRecord& record) const;

  std::shared_ptr<database::DB> db_;
  std::shared_ptr<const timeutil::Clock> clock_;
};

}  // namespace repository
