// Actual record state: the address records one zone holds at its provider,
// joined with the managed rows that say which of them this system created
// and for whom.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/dnsrecord/desired.h"
#include "internal/errs/errs.h"
#include "internal/provider/provider.h"
#include "internal/timeutil/timeutil.h"

namespace dnsrecord {

// A provider record that this system created (or took over) for an owner.
struct ManagedRecord {
  std::string id;
  OwnerRef owner;
  std::string zone_id;
  std::string provider_record_id;  // the provider's ID of the record
  std::string name;                // as last applied
  std::string type;                // as last applied
  std::string value;               // as last applied
  timeutil::Time last_applied_at{};
  timeutil::Time last_seen_at{};

  friend bool operator==(const ManagedRecord&, const ManagedRecord&) = default;
};

// One provider record of the zone with its ownership.
struct ActualRecord {
  // The provider's record, type trimmed and upper-cased, a negative TTL
  // raised to 0.
  provider::Record record;
  // Whether a managed row of the zone points at the record; the row's ID and
  // owner when so.
  bool managed = false;
  std::string managed_record_id;
  OwnerRef owner;

  friend bool operator==(const ActualRecord&, const ActualRecord&) = default;
};

struct ActualState {
  std::string zone_id;
  std::vector<ActualRecord> records;
  // Managed rows of the zone whose provider record is no longer reported.
  std::vector<ManagedRecord> missing_managed;
};

// The owner's error, else "managed DNS record is incomplete" when an ID,
// the zone ID, the provider record ID, name, type or value is empty. The
// times are not examined.
errs::Status Validate(const ManagedRecord& record);

// Orders records by name, type, value, then provider record ID.
bool ActualRecordLess(const ActualRecord& a, const ActualRecord& b);
// Orders missing managed rows by name, type, then managed record ID.
bool ManagedRecordLess(const ManagedRecord& a, const ManagedRecord& b);

// The picture of one zone: keeps the provider's A and AAAA records with an
// ID, name and value (the first of a repeated ID wins), joins each with the
// zone's managed row of the same provider record ID, lists the managed rows
// left unmatched, and sorts both lists. Invalid managed rows, rows of other
// zones and repeated provider record IDs among the rows are ignored. The only
// error is an empty zone ID.
errs::Result<ActualState> BuildActualState(std::string_view zone_id,
                                           const std::vector<provider::Record>& provider_records,
                                           const std::vector<ManagedRecord>& managed_records);

}  // namespace dnsrecord
