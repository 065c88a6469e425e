/*
 * Looks variables up in the process environment or in a map, keeping "set but empty" apart from
 * "not set".
 */
#include "internal/env/env.h"

#include <cstdlib>

namespace env {

std::optional<std::string> OsEnv::Lookup(std::string_view name) const {
  // getenv needs a terminated string, which a string_view does not promise.
  std::string key(name);
  const char* v = std::getenv(key.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

void MapEnv::Unset(std::string_view name) {
  auto it = values_.find(name);
  if (it != values_.end()) values_.erase(it);
}

std::optional<std::string> MapEnv::Lookup(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

}  // namespace env
