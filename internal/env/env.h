// Environment lookup that tells a variable set to the empty string apart
// from one that is not set at all.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace env {

class Env {
 public:
  virtual ~Env() = default;
  // The value when the variable is present (possibly empty), else nullopt.
  virtual std::optional<std::string> Lookup(std::string_view name) const = 0;
  // The value, or empty when not set.
  std::string Get(std::string_view name) const { return Lookup(name).value_or(""); }
};

// The process environment.
class OsEnv final : public Env {
 public:
  std::optional<std::string> Lookup(std::string_view name) const override;
};

// A fixed map, for tests.
class MapEnv final : public Env {
 public:
  MapEnv() = default;
  explicit MapEnv(std::map<std::string, std::string, std::less<>> values)
      : values_(std::move(values)) {}
  void Set(std::string name, std::string value) { values_[std::move(name)] = std::move(value); }
  void Unset(std::string_view name);
  std::optional<std::string> Lookup(std::string_view name) const override;

 private:
  std::map<std::string, std::string, std::less<>> values_;
};

}  // namespace env
