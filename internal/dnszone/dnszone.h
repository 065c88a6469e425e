// Zone: a DNS zone at a provider into which records are published, with its
// optional record prefix.
#pragma once

#include <cstdint>
#include <string>

#include "internal/errs/errs.h"

namespace dnszone {

inline constexpr int64_t kMaxDefaultTTL = 2147483647;

struct Zone {
  std::string id;
  // The DNS provider account that hosts the zone.
  std::string provider_id;
  // The zone's DNS name, normalised.
  std::string name;
  // Labels put between a device label and the zone name in automatic record
  // names; empty when none.
  std::string record_prefix;
  // TTL in seconds for records that give none; 0 leaves the choice to the
  // provider's default.
  int64_t default_ttl = 0;
  // A disabled zone gets no records and is not reconciled.
  bool enabled = false;

  friend bool operator==(const Zone&, const Zone&) = default;
};

// A cleaned copy: IDs trimmed, name and record prefix normalised. The first
// error of the two name steps is returned unchanged.
errs::Result<Zone> Normalize(const Zone& zone);

// The first broken rule: IDs present, a valid name, a default TTL in range.
// The record prefix is checked by Normalize, not here.
errs::Status Validate(const Zone& zone);

// "<prefix>.<name>" when the zone has a record prefix, else the zone name.
// Custom record names of the zone must lie inside it.
std::string RecordBase(const Zone& zone);

}  // namespace dnszone
