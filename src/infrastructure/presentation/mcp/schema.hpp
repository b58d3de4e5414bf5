// The JSON-schema subset of tool records: checking a value, and the record
// whose every field holds its zero value.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovu::mcp::schema {

using Json = nlohmann::ordered_json;

// Whether `schema` uses only what Validate understands; the reason when not.
std::optional<std::string> CheckSupported(const Json& schema);
// nullopt when `value` conforms to `schema`; otherwise why not, naming the
// property path ("property "target": got number, want string").
std::optional<std::string> Validate(const Json& schema, const Json& value);
// The value of `schema` with every required field at its zero value (texts
// empty, numbers 0, flags false, lists empty); optional fields left out.
Json ZeroValue(const Json& schema);

}  // namespace tovu::mcp::schema
