/*
 * Turns parsed API answers into ordered JSON views, and those views into terminal text or encoded
 * JSON. A Schema drives Project, which checks and copies one object member by member; ProjectList
 * repeats that for an array, and FreeForm takes answers that have no schema. The typed readers
 * then fetch values with defaults instead of errors, so strict type checking belongs to the
 * projection step. The encoders run last, on a finished value. The only shared state is the set of
 * constant schema tables.
 */
#include "internal/cli/json.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "internal/jsonx/jsonx.h"
#include "internal/text/text.h"

namespace cli {
namespace {

// Builds the error without returning it, so callers wrap it in errs::Fail. It names the JSON type
// found, not the value, which keeps the content of the answer out of the message.
errs::Error WrongType(std::string_view name, const nlohmann::json& got, std::string_view want) {
  return errs::Newf("json: member {} is {}, want {}", name, jsonx::TypeName(got), want);
}

// Accepts a float that holds a whole number, because a JSON writer may send 300 as 300.0; 300.5 is
// refused.
bool IsInteger(const nlohmann::json& v) {
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    double d = v.get<double>();
    // The bound lies just below 2^63 (about 9.223e18), so the later cast in AsInt stays within
    // int64_t. NaN and infinity are ruled out first.
    return std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18;
  }
  return false;
}

// Call this only after IsInteger has returned true: the float branch casts without a range check
// of its own. Unsigned is tested first because is_number_integer is also true for unsigned values.
int64_t AsInt(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_integer()) return v.get<int64_t>();
  return static_cast<int64_t>(v.get<double>());
}

// The address member: an object whose ipv4/ipv6 are left out when empty.
errs::Result<Json> ProjectAddress(std::string_view name, const nlohmann::json& v) {
  if (!v.is_object()) return errs::Fail(WrongType(name, v, "object"));
  Json out = Json::object();
  // This list fixes the output order and also the set of members copied; others in the input are
  // dropped.
  for (std::string_view key : {"ipv4", "ipv6", "captured_at"}) {
    const nlohmann::json* m = jsonx::Member(v, key);
    std::string text;
    if (m != nullptr && !m->is_null()) {
      if (!m->is_string()) return errs::Fail(WrongType(key, *m, "string"));
      text = m->get<std::string>();
    }
    if (key != "captured_at" && text.empty()) continue;
    out[std::string(key)] = text;
  }
  return out;
}

}  // namespace

// The order of the entries is the order of the output. As in the other schema functions, the table
// is built on the first call and lives until the program ends, so callers may keep the reference.
// Names are string_views and must point at literals or other storage that lasts as long.
const Schema& SourceSchema() {
  static const Schema s = {
      {"id", Kind::kText},
      {"name", Kind::kText},
      {"type", Kind::kText},
      {"capabilities", Kind::kTextList},
      {"auth_mode", Kind::kTextOmitEmpty},
      {"tailnet", Kind::kTextOmitEmpty},
      {"config", Kind::kAnyOmitAbsent},
      {"enabled", Kind::kBool},
      {"last_sync_at", Kind::kTextOmitEmpty},
      {"last_sync_status", Kind::kTextOmitEmpty},
      {"last_error", Kind::kTextOmitEmpty},
      {"public_address", Kind::kAddress},
      {"node_count", Kind::kIntOmitAbsent},
  };
  return s;
}

const Schema& ZoneSchema() {
  static const Schema s = {
      {"id", Kind::kText},           {"provider_id", Kind::kText},
      {"name", Kind::kText},         {"record_prefix", Kind::kTextOmitEmpty},
      {"default_ttl", Kind::kInt},   {"enabled", Kind::kBool},
  };
  return s;
}

const Schema& ProviderSchema() {
  static const Schema s = {
      {"id", Kind::kText}, {"name", Kind::kText}, {"type", Kind::kText}, {"enabled", Kind::kBool}};
  return s;
}

const Schema& NodeSchema() {
  static const Schema s = {
      {"id", Kind::kText},
      {"source_id", Kind::kText},
      {"external_id", Kind::kText},
      {"hostname", Kind::kText},
      {"display_name", Kind::kText},
      {"ipv4", Kind::kTextOmitEmpty},
      {"ipv6", Kind::kTextOmitEmpty},
      {"online", Kind::kBool},
      {"active", Kind::kBool},
  };
  return s;
}

// record_name may be left out here, whereas the DDNS schema writes it even when empty.
// PublishedName copes with that, as Str reads a missing member as empty text.
const Schema& NodeRecordSchema() {
  static const Schema s = {
      {"id", Kind::kText},
      {"node_id", Kind::kText},
      {"zone_id", Kind::kText},
      {"mode", Kind::kText},
      {"record_name", Kind::kTextOmitEmpty},
      {"record_type", Kind::kText},
      {"ttl", Kind::kInt},
      {"enabled", Kind::kBool},
      {"retired_at", Kind::kTextOmitEmpty},
  };
  return s;
}

const Schema& DDNSRecordSchema() {
  static const Schema s = {
      {"id", Kind::kText},
      {"source_id", Kind::kText},
      {"zone_id", Kind::kText},
      {"record_name", Kind::kText},
      {"record_type", Kind::kText},
      {"ttl", Kind::kInt},
      {"enabled", Kind::kBool},
      {"current_address", Kind::kTextOmitEmpty},
      {"current_ip", Kind::kTextOmitEmpty},
      {"current_ipv4", Kind::kTextOmitEmpty},
      {"current_ipv6", Kind::kTextOmitEmpty},
      {"last_sync_error", Kind::kTextOmitEmpty},
  };
  return s;
}

const Schema& PreviewActionSchema() {
  static const Schema s = {{"action", Kind::kText},
                           {"record", Kind::kText},
                           {"type", Kind::kText},
                           {"value", Kind::kText},
                           {"reason", Kind::kText}};
  return s;
}

const Schema& AuditEventSchema() {
  static const Schema s = {{"id", Kind::kText},         {"occurred_at", Kind::kText},
                           {"action", Kind::kText},     {"resource", Kind::kText},
                           {"result", Kind::kText},     {"detail", Kind::kTextOmitEmpty}};
  return s;
}

const Schema& ManagedRecordSchema() {
  static const Schema s = {{"id", Kind::kText},
                           {"name", Kind::kText},
                           {"type", Kind::kText},
                           {"value", Kind::kText},
                           {"ttl", Kind::kIntOmitAbsent}};
  return s;
}

// Walks the schema, not the input, so input members the schema doesn't list vanish silently. The
// first member of a wrong type ends the walk and the partly built object is discarded.
errs::Result<Json> Project(const nlohmann::json& in, const Schema& schema) {
  if (!in.is_object()) return errs::Fail(errs::Newf("json: {} is not an object", jsonx::TypeName(in)));
  Json out = Json::object();
  for (const Member& m : schema) {
    const nlohmann::json* v = jsonx::Member(in, m.name);
    bool present = v != nullptr && !v->is_null();
    // ordered_json is keyed by std::string, so the view's name is copied once for the assignments
    // below.
    std::string key(m.name);
    switch (m.kind) {
      case Kind::kText:
      case Kind::kTextOmitEmpty: {
        std::string s;
        if (present) {
          if (!v->is_string()) return errs::Fail(WrongType(m.name, *v, "string"));
          s = v->get<std::string>();
        }
        // This break leaves the switch, not the loop: the member is skipped and the walk goes on
        // with the next one.
        if (m.kind == Kind::kTextOmitEmpty && s.empty()) break;
        out[key] = s;
        break;
      }
      case Kind::kInt:
      case Kind::kIntOmitAbsent:
        if (present) {
          if (!IsInteger(*v)) return errs::Fail(WrongType(m.name, *v, "integer"));
          out[key] = AsInt(*v);
        } else if (m.kind == Kind::kInt) {
          out[key] = 0;
        }
        break;
      case Kind::kBool:
        if (present && !v->is_boolean()) return errs::Fail(WrongType(m.name, *v, "bool"));
        // The && keeps get<bool> from running on a null pointer or a null value; absent becomes
        // false.
        out[key] = present && v->get<bool>();
        break;
      case Kind::kTextList: {
        if (!present) {
          // An absent list becomes null, which keeps it distinct from an empty list, written as
          // [].
          out[key] = nullptr;
          break;
        }
        if (!v->is_array()) return errs::Fail(WrongType(m.name, *v, "array"));
        Json list = Json::array();
        for (const auto& e : *v) {
          if (!e.is_string()) return errs::Fail(WrongType(m.name, e, "string"));
          list.push_back(e.get<std::string>());
        }
        out[key] = std::move(list);
        break;
      }
      case Kind::kAnyOmitAbsent:
        if (present) out[key] = FreeForm(*v);
        break;
      case Kind::kAddress:
        // ProjectAddress can itself fail on a nested member, and that error is passed up
        // unchanged.
        if (present) {
          auto a = ProjectAddress(m.name, *v);
          if (!a) return errs::Fail(a.error());
          out[key] = std::move(*a);
        }
        break;
    }
  }
  return out;
}

// All or nothing: one element that fails to project fails the list, and the elements already
// converted are dropped.
errs::Result<std::vector<Json>> ProjectList(const nlohmann::json* in, const Schema& schema) {
  std::vector<Json> out;
  if (in == nullptr || in->is_null()) return out;
  // "list" is only a label for the message, since the array has no member name of its own here.
  if (!in->is_array()) return errs::Fail(WrongType("list", *in, "array"));
  for (const auto& e : *in) {
    auto p = Project(e, schema);
    if (!p) return errs::Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

// Calls itself for each nested object and array, so sorting holds at every depth. Arrays keep
// their order.
Json FreeForm(const nlohmann::json& in) {
  // nlohmann::json keeps object members sorted by name; copying element by
  // element keeps that order in the ordered form.
  if (in.is_object()) {
    Json out = Json::object();
    for (const auto& [k, v] : in.items()) out[k] = FreeForm(v);
    return out;
  }
  if (in.is_array()) {
    Json out = Json::array();
    for (const auto& v : in) out.push_back(FreeForm(v));
    return out;
  }
  return Json(in);
}

// Sorting compares names byte by byte, so {"sync", "fqdn"} comes out as fqdn, sync. Only this top
// level is sorted; the values keep the order they already have.
Json Assembled(std::initializer_list<std::pair<std::string, Json>> members) {
  // Elements of an initializer_list are const, so they are copied into a vector that can be sorted
  // and moved from.
  std::vector<std::pair<std::string, Json>> sorted(members);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  Json out = Json::object();
  // With a repeated name the last one given wins: the stable sort keeps duplicates in their given
  // order and each assignment overwrites the one before.
  for (auto& [k, v] : sorted) out[k] = std::move(v);
  return out;
}

Json List(const std::vector<Json>& items) {
  Json out = Json::array();
  for (const auto& i : items) out.push_back(i);
  return out;
}

// An empty result can mean absent, null, not text, or really empty. Use Has where presence
// matters.
std::string Str(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return "";
  auto it = obj.find(std::string(name));
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A float is cut toward zero, so 2.9 reads as 2.
int64_t Int(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(std::string(name));
  if (it == obj.end() || !it->is_number()) return 0;
  if (it->is_number_float()) return static_cast<int64_t>(it->get<double>());
  return it->get<int64_t>();
}

bool Bool(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return false;
  auto it = obj.find(std::string(name));
  return it != obj.end() && it->is_boolean() && it->get<bool>();
}

bool Has(const Json& obj, std::string_view name) {
  return obj.is_object() && obj.contains(std::string(name)) && !obj.at(std::string(name)).is_null();
}

// A whole float below 1e15 in size goes through int64_t, so 12.0 prints as "12", while 0.5 prints
// as "0.5". Larger floats keep fmt's own shortest form. Arrays and objects become one line of
// JSON.
std::string NaturalValue(const Json* v) {
  if (v == nullptr || v->is_null()) return "<nil>";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number_integer()) return v->dump();
  if (v->is_number_float()) {
    double d = v->get<double>();
    if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 1e15) {
      return fmt::format("{}", static_cast<int64_t>(d));
    }
    return fmt::format("{}", d);
  }
  // The replace handler matters: by default dump throws on text that isn't valid UTF-8.
  return v->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string Natural(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return "<nil>";
  auto it = obj.find(std::string(name));
  if (it == obj.end()) return "<nil>";
  return NaturalValue(&*it);
}

std::string Trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Companion to Natural, whose "<nil>" for a missing member is caught here, so callers can put a
// placeholder in its place.
bool Unusable(std::string_view s) {
  auto t = text::TrimSpace(s);
  return t.empty() || t == "<nil>";
}

namespace {

std::string EscapeHTML(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    switch (ch) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += ch;
    }
  }
  return out;
}

}  // namespace

std::string EncodeIndented(const Json& value) {
  // "<", ">" and "&" occur in JSON text only inside strings, so escaping
  // them in the whole text is exact.
  return EscapeHTML(value.dump(2, ' ', false, Json::error_handler_t::replace)) + "\n";
}

// Replaces invalid UTF-8 as EncodeIndented does, so encoding an error text with broken bytes
// doesn't throw.
std::string EncodeCompact(const Json& value) {
  return EscapeHTML(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

}  // namespace cli
