// Helpers that let the sorts of this package settle most comparisons
// without following a string's heap pointer.
#pragma once

#include <cstdint>
#include <string_view>

namespace dnsrecord::detail_dnsrecord {

// The first eight bytes of s as a big-endian number, zero padded. For any
// texts a < b (bytes, ascending), NamePrefix(a) <= NamePrefix(b), so equal
// prefixes fall back to the full comparison and unequal ones decide.
inline uint64_t NamePrefix(std::string_view s) {
  uint64_t key = 0;
  const size_t n = s.size() < 8 ? s.size() : 8;
  for (size_t i = 0; i < 8; ++i) {
    key <<= 8;
    if (i < n) key |= static_cast<unsigned char>(s[i]);
  }
  return key;
}

}  // namespace dnsrecord::detail_dnsrecord
