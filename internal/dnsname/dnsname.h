// Rules for DNS labels, names and record prefixes, and the automatic record
// name built from a device's host name.
//
// A label is 1 to 63 bytes of lower-case ASCII letters, digits and hyphens,
// not beginning or ending with a hyphen. A name is 1 to 253 bytes of labels
// joined by ".", lower case, without a trailing dot. Lower-casing uses the
// Unicode simple case mapping of text::ToLower, so U+212A KELVIN SIGN becomes
// "k" and U+0130 becomes "i"; any other character outside ASCII is refused.
//
// All functions are pure; errors are plain (no kind).
#pragma once

#include <string>
#include <string_view>

#include "internal/errs/errs.h"

namespace dnsname {

inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameLength = 253;

// One DNS label from free text: lower-cased and trimmed; runs of characters
// other than letters and digits become one hyphen, leading and trailing ones
// disappear and apostrophes vanish. The result may be empty and is not
// validated. Characters outside ASCII give an error.
errs::Result<std::string> NormalizeLabel(std::string_view text);

// Lower-cases, trims white space at both ends and drops one trailing ".".
// The result is not validated; an empty result is no error. Characters
// outside ASCII (invalid UTF-8 included) give an error.
errs::Result<std::string> NormalizeFQDN(std::string_view text);

// Checks one label: length, hyphen placement, then characters.
errs::Status ValidateLabel(std::string_view label);

// Checks a whole name: length, then every piece between dots as a label.
errs::Status ValidateFQDN(std::string_view name);

// Lower-cases, trims and drops one trailing "."; an empty prefix is fine,
// otherwise every piece between dots must be a valid label.
errs::Result<std::string> NormalizeRecordPrefix(std::string_view text);

// The name "<label>[.<prefix>].<zone>" for a device: the label from its host
// name, then the record prefix when there is one, then the zone name.
errs::Result<std::string> AutomaticRecordName(std::string_view hostname,
                                              std::string_view zone_name,
                                              std::string_view record_prefix);

}  // namespace dnsname
