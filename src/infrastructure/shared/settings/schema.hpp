// Between the Settings record and its JSON form: the one field table that
// both settings.json and the settings block of a profile use.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "application/shared/port/port.hpp"
#include "base/error.hpp"

namespace tovu::settings::schema {

using Json = nlohmann::ordered_json;
using shared::port::Settings;

struct Parsed {
  Json doc;
  // Something follows the first JSON value.
  bool trailing = false;
};

// Parses one JSON value. A syntax error inside the first value fails; one
// after it sets `trailing` and keeps the first value.
base::Result<Parsed> Parse(std::string_view text);

enum class Mode {
  kLenient,  // settings.json: unknown keys are ignored
  kStrict,   // a profile's block: unknown keys are refused
};

struct Decoded {
  Settings settings;
  std::optional<std::int64_t> version;  // absent or null: nullopt
};

// Maps a parsed document to the record: keys matched regardless of letter
// case, null taken as absent, absent keys given their absent-key values,
// refused values their fallbacks, and the codec list resolved. A value of
// the wrong type fails (and, in strict mode, an unknown key).
base::Result<Decoded> FromJson(const Json& doc, Mode mode);

// The record as the file holds it: "version" 1 and every section, members in
// table order, the "if set" ones only when not empty, zero or false.
Json ToJson(const Settings& s);

// The record without the members that never leave this machine.
Settings Portable(const Settings& s);
// A profile's settings applied over this machine's: the members the table
// marks as carried take the file's value, the others keep the local one.
shared::port::SettingsMerge Merge(const Settings& local, const Settings& file);

}  // namespace tovu::settings::schema
