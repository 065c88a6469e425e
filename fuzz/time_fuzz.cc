// RFC 3339 times and Go-style durations from outside text.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/timeutil/timeutil.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = timeutil::ParseRFC3339(text)) {
    // What was read is written back and reads as the same time.
    auto again = timeutil::ParseRFC3339(timeutil::FormatRFC3339(*t));
    if (!again || *again != *t) __builtin_trap();
  }
  (void)timeutil::ParseDuration(text);
  return 0;
}
