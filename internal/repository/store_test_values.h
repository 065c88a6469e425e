// Value shortcuts for the store tests.
#pragma once

#include <string_view>

#include "internal/netip/netip.h"
#include "internal/timeutil/timeutil.h"

namespace repository::test_values {

// The instant written in RFC 3339 text.
inline timeutil::Time At(std::string_view text) { return *timeutil::ParseRFC3339(text); }
// The address written as text.
inline netip::Addr IP(std::string_view text) { return *netip::ParseAddr(text); }

}  // namespace repository::test_values
