// IP addresses and prefixes from outside text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/netip/netip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto addr = netip::ParseAddr(text)) {
    // The text form of a parsed address parses back to the same address.
    auto again = netip::ParseAddr(addr->String());
    if (!again || *again != *addr) __builtin_trap();
  }
  if (auto prefix = netip::ParsePrefix(text)) {
    auto again = netip::ParsePrefix(prefix->String());
    if (!again || again->String() != prefix->String()) __builtin_trap();
  }
  return 0;
}
