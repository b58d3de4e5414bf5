/*
 * Checks JSON values against a small part of JSON Schema: strings, booleans, integers with a
 * minimum, arrays and closed objects. CheckSupported has to accept a schema first, since Validate
 * and ZeroValue read it without checking its form again. All three walk the schema recursively,
 * and the first two return a reason, or nullopt when there is nothing to object to. Reasons are
 * built from the inside out, each level putting its property or item in front. No state is kept
 * between calls.
 */
#include "infrastructure/presentation/mcp/schema.hpp"

#include <cmath>
#include <limits>
#include <set>
#include <string_view>

#include <fmt/format.h>

namespace tovu::mcp::schema {
namespace {

// The type name used in messages. A float is "number" here, so 1.5 against an integer schema reads
// "got number, want integer".
std::string KindOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    // The parser stores -5 as signed and 5 as unsigned; both are integers to a schema.
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer";
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// JSON Schema counts 486.0 as an integer too.
bool IsInteger(const Json& v) {
  if (v.is_number_integer()) return true;
  if (!v.is_number_float()) return false;
  const double d = v.get<double>();
  // Infinity equals its own floor, so it needs the finite test. 486.0 passes, while 1.5 fails
  // because its floor is 1.
  return std::isfinite(d) && std::floor(d) == d;
}

std::string Names(const std::vector<std::string>& keys) {
  std::string out = "[";
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += ", ";
    // Dumping each name as JSON adds the quotes and escapes, as in ["z", "y"].
    out += Json(keys[i]).dump();
  }
  return out + "]";
}

// Puts the place in front of a reason and passes nullopt through. As the recursion unwinds, this
// yields texts such as: property "list": item 1: missing properties: ["x"].
std::optional<std::string> At(std::string_view where, std::optional<std::string> why) {
  if (!why) return std::nullopt;
  return fmt::format("{}: {}", where, *why);
}

}  // namespace

// Returns the first objection found. The form checks matter to Validate, whose at() and get()
// calls throw on a missing key or a wrong type.
std::optional<std::string> CheckSupported(const Json& schema) {
  if (!schema.is_object()) return "a schema must be an object";
  const auto type = schema.find("type");
  if (type == schema.end() || !type->is_string()) return "a schema needs a type";
  const std::string t = type->get<std::string>();
  if (t == "string" || t == "boolean") return std::nullopt;
  if (t == "integer") {
    // Validate reads the minimum as a double, which would throw on a string.
    if (auto m = schema.find("minimum"); m != schema.end() && !m->is_number()) return "minimum must be a number";
    return std::nullopt;
  }
  if (t == "array") {
    const auto items = schema.find("items");
    if (items == schema.end()) return "an array schema needs items";
    return CheckSupported(*items);
  }
  if (t != "object") return fmt::format("unsupported type {}", t);
  const auto props = schema.find("properties");
  if (props != schema.end()) {
    if (!props->is_object()) return "properties must be an object";
    for (const auto& [key, sub] : props->items()) {
      if (auto why = CheckSupported(sub)) return fmt::format("property {}: {}", Json(key).dump(), *why);
    }
  }
  if (auto req = schema.find("required"); req != schema.end()) {
    if (!req->is_array()) return "required must be a list";
    for (const Json& k : *req) {
      // The order matters: get() throws on a non-string, and props must not be dereferenced when
      // the schema has no properties.
      if (!k.is_string() || props == schema.end() || !props->contains(k.get<std::string>())) {
        return fmt::format("required names an unknown property {}", k.dump());
      }
    }
  }
  // Validate refuses unknown keys whatever the schema says, so a schema that leaves this out or
  // allows extras would promise something else. Only a literal false passes.
  if (auto extra = schema.find("additionalProperties"); extra == schema.end() || *extra != false) {
    return "an object schema must refuse additional properties";
  }
  return std::nullopt;
}

// Stops at the first fault, except that missing and unexpected names are each gathered into one
// message. Throws if the schema has no "type".
std::optional<std::string> Validate(const Json& schema, const Json& value) {
  const std::string type = schema.at("type").get<std::string>();
  if (type == "string") {
    if (!value.is_string()) return fmt::format("got {}, want string", KindOf(value));
    return std::nullopt;
  }
  if (type == "boolean") {
    if (!value.is_boolean()) return fmt::format("got {}, want boolean", KindOf(value));
    return std::nullopt;
  }
  if (type == "integer") {
    if (!IsInteger(value)) return fmt::format("got {}, want integer", KindOf(value));
    // Both sides are compared as doubles, while the message dumps them as written: -1 against 0
    // gives "-1 is less than the minimum of 0".
    if (auto m = schema.find("minimum"); m != schema.end() && value.get<double>() < m->get<double>()) {
      return fmt::format("{} is less than the minimum of {}", value.dump(), m->dump());
    }
    return std::nullopt;
  }
  if (type == "array") {
    if (!value.is_array()) return fmt::format("got {}, want array", KindOf(value));
    const Json& items = schema.at("items");
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (auto why = At(fmt::format("item {}", i), Validate(items, value[i]))) return why;
    }
    return std::nullopt;
  }
  // object
  if (!value.is_object()) return fmt::format("got {}, want object", KindOf(value));
  // Gives props something lasting to refer to when the schema has no properties; every key of the
  // value is then unexpected.
  static const Json kNoProperties = Json::object();
  const auto p = schema.find("properties");
  const Json& props = p == schema.end() ? kNoProperties : *p;
  // Missing names are reported before unexpected ones, and both before any fault inside a
  // property.
  std::vector<std::string> missing;
  if (auto req = schema.find("required"); req != schema.end()) {
    for (const Json& k : *req) {
      if (!value.contains(k.get<std::string>())) missing.push_back(k.get<std::string>());
    }
  }
  if (!missing.empty()) return fmt::format("missing properties: {}", Names(missing));
  std::vector<std::string> unexpected;
  for (const auto& [key, sub] : value.items()) {
    if (!props.contains(key)) unexpected.push_back(key);
  }
  if (!unexpected.empty()) return fmt::format("unexpected additional properties: {}", Names(unexpected));
  // Goes by the schema's order, so with several bad properties the one declared first is reported.
  // Absent ones can only be optional here, as missing required names have returned above.
  for (const auto& [key, sub] : props.items()) {
    const auto v = value.find(key);
    if (v == value.end()) continue;
    if (auto why = At(fmt::format("property {}", Json(key).dump()), Validate(sub, *v))) return why;
  }
  return std::nullopt;
}

// Needs a schema that CheckSupported accepts. Required objects are filled in recursively, while a
// list stays empty whatever its items are.
Json ZeroValue(const Json& schema) {
  const std::string type = schema.at("type").get<std::string>();
  if (type == "string") return "";
  if (type == "boolean") return false;
  if (type == "integer") return 0;
  if (type == "array") return Json::array();
  Json out = Json::object();
  const auto req = schema.find("required");
  const auto props = schema.find("properties");
  // Without a required list every property is optional, so the empty object is the answer.
  if (req == schema.end() || props == schema.end()) return out;
  std::set<std::string> required;
  for (const Json& k : *req) required.insert(k.get<std::string>());
  // Walking the properties rather than the required list gives the result the field order of the
  // schema.
  for (const auto& [key, sub] : props->items()) {
    if (required.contains(key)) out[key] = ZeroValue(sub);
  }
  return out;
}

}  // namespace tovu::mcp::schema
