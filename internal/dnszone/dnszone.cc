/*
 * Cleans and checks zones in two separate steps and builds the base of their record names. Raw
 * input goes through Normalize first, because Validate trims nothing and leaves the prefix alone.
 */
#include "internal/dnszone/dnszone.h"

#include <string>

#include "internal/dnsname/dnsname.h"
#include "internal/text/text.h"

namespace dnszone {

errs::Result<Zone> Normalize(const Zone& zone) {
  // The copy carries default_ttl and enabled over unchanged, even when the TTL is out of range.
  Zone out = zone;
  out.id = std::string(text::TrimSpace(zone.id));
  out.provider_id = std::string(text::TrimSpace(zone.provider_id));
  auto name = dnsname::NormalizeFQDN(zone.name);
  if (!name) return errs::Fail(name.error());
  out.name = std::move(*name);
  auto prefix = dnsname::NormalizeRecordPrefix(zone.record_prefix);
  if (!prefix) return errs::Fail(prefix.error());
  out.record_prefix = std::move(*prefix);
  return out;
}

errs::Status Validate(const Zone& zone) {
  if (zone.id.empty() || zone.provider_id.empty()) {
    return errs::Fail(errs::New("DNS zone ID and provider ID are required"));
  }
  if (auto st = dnsname::ValidateFQDN(zone.name); !st) {
    return errs::Fail(errs::Wrap(st.error(), "invalid DNS zone name"));
  }
  // Both bounds are allowed: 0 and 2147483647 pass, -1 and 2147483648 do not.
  if (zone.default_ttl < 0 || zone.default_ttl > kMaxDefaultTTL) {
    return errs::Fail(errs::Newf("DNS zone default TTL must be between {} and {}", 0,
                                 kMaxDefaultTTL));
  }
  return {};
}

std::string RecordBase(const Zone& zone) {
  // Without this case an empty prefix would give a name with a leading dot.
  if (zone.record_prefix.empty()) return zone.name;
  return zone.record_prefix + "." + zone.name;
}

}  // namespace dnszone
