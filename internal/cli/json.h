// JSON shapes of the command-line client: views decoded from API answers
// (only the listed members, in their order), free-form answers written back
// sorted by member name, and the output encoding.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/errs/errs.h"

namespace cli {

using Json = nlohmann::ordered_json;

// How a view member is read and written.
enum class Kind {
  kText,           // text, written even when empty
  kTextOmitEmpty,  // text, left out when empty or absent
  kInt,            // integer, written as 0 when absent
  kIntOmitAbsent,  // integer, left out when absent
  kBool,           // boolean, written as false when absent
  kTextList,       // list of text, null when absent
  kAnyOmitAbsent,  // any JSON value, passed through, left out when absent
  kAddress,        // {"ipv4","ipv6" (omitted when empty),"captured_at"}, left out when absent
};

struct Member {
  std::string_view name;
  Kind kind;
};

using Schema = std::vector<Member>;

// The views of the API's objects.
const Schema& SourceSchema();
const Schema& ZoneSchema();
const Schema& ProviderSchema();
const Schema& NodeSchema();
const Schema& NodeRecordSchema();
const Schema& DDNSRecordSchema();
const Schema& PreviewActionSchema();
const Schema& AuditEventSchema();
const Schema& ManagedRecordSchema();

// Reads the schema's members of one object, in schema order. A member of
// another JSON type fails the whole read; null counts as absent.
errs::Result<Json> Project(const nlohmann::json& in, const Schema& schema);
// Projects every element of a list (a missing or null list is empty).
errs::Result<std::vector<Json>> ProjectList(const nlohmann::json* in, const Schema& schema);

// A free-form value written back with object members sorted by name.
Json FreeForm(const nlohmann::json& in);

// An object assembled by a command: members sorted by name.
Json Assembled(std::initializer_list<std::pair<std::string, Json>> members);

// A list of views as one JSON array.
Json List(const std::vector<Json>& items);

// Typed reads of a view or free-form object (defaults when absent or of
// another type).
std::string Str(const Json& obj, std::string_view name);
int64_t Int(const Json& obj, std::string_view name);
bool Bool(const Json& obj, std::string_view name);
bool Has(const Json& obj, std::string_view name);

// The natural text form of a member ("<nil>" when missing): text as is,
// numbers without a trailing ".0", "true"/"false".
std::string Natural(const Json& obj, std::string_view name);
std::string NaturalValue(const Json* value);

// s without leading and trailing blanks.
std::string Trimmed(std::string_view s);

// Blank (after trimming) or the text "<nil>".
bool Unusable(std::string_view s);

// The output encoding: indented by two blanks, "<", ">" and "&" escaped,
// followed by a line break.
std::string EncodeIndented(const Json& value);
// One line without indentation (the failure object), no line break.
std::string EncodeCompact(const Json& value);

}  // namespace cli
