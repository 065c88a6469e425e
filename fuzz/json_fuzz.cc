// The lenient JSON reader: parsing (deep nesting included), then reading
// members of every kind, copying and writing what was read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/jsonx/jsonx.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = jsonx::Parse(text);
  if (!parsed) return 0;
  std::string s;
  std::optional<std::string> os;
  int64_t i = 0;
  std::optional<int64_t> oi;
  double d = 0;
  bool b = false;
  std::vector<std::string> list;
  jsonx::Json raw;
  jsonx::Reader reader(*parsed, "fuzz");
  reader.String("name", s)
      .String("Value", os)
      .Int("ttl", i)
      .Int("id", oi)
      .Double("ratio", d)
      .Bool("enabled", b)
      .Strings("records", list)
      .Raw("raw", raw)
      .Object("nested", [&](jsonx::Reader& n) { n.String("name", s).Int("ttl", i); });
  (void)reader.Err();
  (void)jsonx::Member(*parsed, "NAME");
  // Whatever was read can be copied and written out whole.
  jsonx::Json copy = *parsed;
  (void)jsonx::Dump(copy);
  if (auto ordered = jsonx::ParseOrdered(text)) (void)jsonx::Dump(*ordered);
  return 0;
}
