// Lenient JSON reading and ordered JSON writing.
//
// Reading: member names match exactly first, then without regard to letter
// case; unknown members are ignored; a null member leaves the field unset;
// a member of the wrong JSON type makes the whole read fail.
// Writing: members in field order (ordered_json), with helpers for members
// that are left out when empty.
//
// Every document is refused while it is read when its arrays and objects
// nest deeper than kMaxDepth, so that no tree built here is deep enough
// for a recursive walk (copying, writing, comparing) to exhaust the stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "internal/errs/errs.h"

namespace jsonx {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// The deepest nesting of arrays and objects a read accepts (the outermost
// array or object is level 1). No real document comes near it.
inline constexpr int kMaxDepth = 128;

// Parses text; errors read "invalid JSON: <reason>". A document nested
// deeper than kMaxDepth is refused ("invalid JSON: nested too deeply").
errs::Result<Json> Parse(std::string_view text);
// The same, keeping members in their written order.
errs::Result<OrderedJson> ParseOrdered(std::string_view text);

// Whether the arrays and objects of text nest deeper than max_depth. Looks
// only at brackets outside strings, so it answers for any text, well
// formed or not, in one pass and without recursion.
bool NestedDeeperThan(std::string_view text, int max_depth);

// The member of obj named name (exact match first, then case-insensitive),
// or null when obj is not an object or has no such member.
const Json* Member(const Json& obj, std::string_view name);

// Reads the members of one JSON object into fields. Each call with a
// present, non-null member of the right type sets the field; the first
// wrong type is remembered and later calls do nothing.
class Reader {
 public:
  // obj must outlive the reader. A non-object gives an error at once.
  explicit Reader(const Json& obj, std::string_view what = "object");

  Reader& String(std::string_view name, std::string& out);
  Reader& String(std::string_view name, std::optional<std::string>& out);
  Reader& Int(std::string_view name, int64_t& out);
  Reader& Int(std::string_view name, int& out);
  Reader& Int(std::string_view name, std::optional<int64_t>& out);
  Reader& Double(std::string_view name, double& out);
  Reader& Bool(std::string_view name, bool& out);
  Reader& Bool(std::string_view name, std::optional<bool>& out);
  Reader& Strings(std::string_view name, std::vector<std::string>& out);
  // Any JSON value (kept as is).
  Reader& Raw(std::string_view name, Json& out);
  // A nested object, read by fn when present and not null.
  template <typename Fn>
  Reader& Object(std::string_view name, Fn&& fn) {
    if (err_) return *this;
    const Json* m = Present(name);
    if (m == nullptr) return *this;
    if (!IsObject(*m)) return Fail(name, *m, "object");
    Reader nested(*m, name);
    fn(nested);
    if (nested.err_) err_ = nested.err_;
    return *this;
  }

  // Whether the member is present and not null.
  bool Has(std::string_view name) const;
  errs::Error Err() const { return err_; }
  explicit operator bool() const { return !err_; }

 private:
  const Json* Present(std::string_view name) const;
  static bool IsObject(const Json& j);
  Reader& Fail(std::string_view name, const Json& got, std::string_view want);

  const Json& obj_;
  std::string what_;
  errs::Error err_;
};

// The JSON type name used in messages: "string", "number", "bool",
// "array", "object" or "null".
std::string TypeName(const Json& j);

// Writing helpers for members left out when empty.
void SetIfNotEmpty(OrderedJson& obj, std::string_view key, const std::string& value);
void SetIfNotZero(OrderedJson& obj, std::string_view key, int64_t value);
void SetIfTrue(OrderedJson& obj, std::string_view key, bool value);
// Compact text of an ordered object.
std::string Dump(const OrderedJson& obj);
std::string Dump(const Json& obj);

}  // namespace jsonx
