#include "internal/jsonx/jsonx.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "internal/text/text.h"

namespace jsonx {

namespace {

template <typename J>
errs::Result<J> ParseAs(std::string_view text) {
  if (NestedDeeperThan(text, kMaxDepth)) {
    return errs::Fail(errs::New("invalid JSON: nested too deeply"));
  }
  J j = J::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return errs::Fail(errs::New("invalid JSON: malformed text"));
  return j;
}

}  // namespace

bool NestedDeeperThan(std::string_view text, int max_depth) {
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;  // the escaped character never ends the string
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > max_depth) return true;
        break;
      case ']':
      case '}':
        // A stray closer makes the text malformed; the parser says so.
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return false;
}

errs::Result<Json> Parse(std::string_view text) { return ParseAs<Json>(text); }

errs::Result<OrderedJson> ParseOrdered(std::string_view text) { return ParseAs<OrderedJson>(text); }

const Json* Member(const Json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(std::string(name));
  if (it != obj.end()) return &*it;
  for (auto i = obj.begin(); i != obj.end(); ++i) {
    if (text::EqualFold(i.key(), name)) return &i.value();
  }
  return nullptr;
}

std::string TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: return "number";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    case Json::value_t::null: return "null";
    default: return "value";
  }
}

Reader::Reader(const Json& obj, std::string_view what) : obj_(obj), what_(what) {
  if (!obj.is_object()) {
    err_ = errs::Newf("json: cannot unmarshal {} into {}", TypeName(obj), what_);
  }
}

const Json* Reader::Present(std::string_view name) const {
  const Json* m = Member(obj_, name);
  if (m == nullptr || m->is_null()) return nullptr;
  return m;
}

bool Reader::IsObject(const Json& j) { return j.is_object(); }

bool Reader::Has(std::string_view name) const { return Present(name) != nullptr; }

Reader& Reader::Fail(std::string_view name, const Json& got, std::string_view want) {
  err_ = errs::Newf("json: cannot unmarshal {} into field {}.{} of type {}", TypeName(got),
                    what_, std::string(name), std::string(want));
  return *this;
}

Reader& Reader::String(std::string_view name, std::string& out) {
  if (err_) return *this;
  const Json* m = Present(name);
  if (m == nullptr) return *this;
  if (!m->is_string()) return Fail(name, *m, "string");
  out = m->get<std::string>();
  return *this;
}

Reader& Reader::String(std::string_view name, std::optional<std::string>& out) {
  std::string v;
  if (err_ || !Has(name)) return *this;
  String(name, v);
  if (!err_) out = std::move(v);
  return *this;
}

Reader& Reader::Int(std::string_view name, int64_t& out) {
  if (err_) return *this;
  const Json* m = Present(name);
  if (m == nullptr) return *this;
  if (m->is_number_integer() || m->is_number_unsigned()) {
    if (m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      return Fail(name, *m, "int64");
    }
    out = m->get<int64_t>();
    return *this;
  }
  if (m->is_number_float()) {
    // Whole numbers only, and only inside the range (converting one
    // outside it is undefined). 2^63 is the first value past the top.
    double d = m->get<double>();
    constexpr double kTop = 9223372036854775808.0;
    if (d >= -kTop && d < kTop && d == std::trunc(d)) {
      out = static_cast<int64_t>(d);
      return *this;
    }
  }
  return Fail(name, *m, "int64");
}

Reader& Reader::Int(std::string_view name, int& out) {
  int64_t v = out;
  Int(name, v);
  if (!err_) {
    if (v < INT32_MIN || v > INT32_MAX) {
      const Json* m = Present(name);
      return Fail(name, *m, "int");
    }
    out = static_cast<int>(v);
  }
  return *this;
}

Reader& Reader::Int(std::string_view name, std::optional<int64_t>& out) {
  if (err_ || !Has(name)) return *this;
  int64_t v = 0;
  Int(name, v);
  if (!err_) out = v;
  return *this;
}

Reader& Reader::Double(std::string_view name, double& out) {
  if (err_) return *this;
  const Json* m = Present(name);
  if (m == nullptr) return *this;
  if (!m->is_number()) return Fail(name, *m, "float64");
  out = m->get<double>();
  return *this;
}

Reader& Reader::Bool(std::string_view name, bool& out) {
  if (err_) return *this;
  const Json* m = Present(name);
  if (m == nullptr) return *this;
  if (!m->is_boolean()) return Fail(name, *m, "bool");
  out = m->get<bool>();
  return *this;
}

Reader& Reader::Bool(std::string_view name, std::optional<bool>& out) {
  if (err_ || !Has(name)) return *this;
  bool v = false;
  Bool(name, v);
  if (!err_) out = v;
  return *this;
}

Reader& Reader::Strings(std::string_view name, std::vector<std::string>& out) {
  if (err_) return *this;
  const Json* m = Present(name);
  if (m == nullptr) return *this;
  if (!m->is_array()) return Fail(name, *m, "[]string");
  std::vector<std::string> values;
  for (const Json& item : *m) {
    if (item.is_null()) {
      values.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(name, item, "string");
    values.push_back(item.get<std::string>());
  }
  out = std::move(values);
  return *this;
}

Reader& Reader::Raw(std::string_view name, Json& out) {
  if (err_) return *this;
  const Json* m = Present(name);
  if (m != nullptr) out = *m;
  return *this;
}

void SetIfNotEmpty(OrderedJson& obj, std::string_view key, const std::string& value) {
  if (!value.empty()) obj[std::string(key)] = value;
}

void SetIfNotZero(OrderedJson& obj, std::string_view key, int64_t value) {
  if (value != 0) obj[std::string(key)] = value;
}

void SetIfTrue(OrderedJson& obj, std::string_view key, bool value) {
  if (value) obj[std::string(key)] = true;
}

std::string Dump(const OrderedJson& obj) {
  return obj.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

std::string Dump(const Json& obj) {
  return obj.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace jsonx
