/*
 * Converts settings to a compact JSON block and back through the schema functions, and has the
 * profile rule use that same schema.
 */
#include "base/format.hpp"
#include "infrastructure/shared/settings/schema.hpp"
#include "infrastructure/shared/settings/settings.hpp"

namespace tovu::settings {

base::Result<std::string> EncodeBlock(const shared::port::Settings& s) {
  try {
    // Invalid UTF-8 in a text is replaced instead of making dump throw; -1 keeps the output on one
    // line.
    return schema::ToJson(s).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(base::Errorf("settings: marshal block: {}", e.what()));
  }
}

base::Result<shared::port::Settings> DecodeBlock(std::string_view data) {
  auto parsed = schema::Parse(data);
  if (!parsed) return base::Fail(base::Errorf("settings: block: {}", parsed.error()));
  auto decoded = schema::FromJson(parsed->doc, schema::Mode::kStrict);
  if (!decoded) return base::Fail(base::Errorf("settings: block: {}", decoded.error()));
  // Checked after the members, so an unknown key or a wrong type is reported before trailing data.
  if (parsed->trailing) return base::Fail(base::Error("settings: block: trailing data"));
  // Checked last. A missing version counts as 0 and is accepted, as is any version up to
  // kBlockVersion.
  if (decoded->version.value_or(0) > kBlockVersion) {
    return base::Fail(
        base::Errorf("{}: version {}, this build reads {}", ErrNewerBlock, *decoded->version, kBlockVersion));
  }
  return std::move(decoded->settings);
}

shared::port::Settings ProfileRule::Portable(const shared::port::Settings& s) const { return schema::Portable(s); }

shared::port::SettingsMerge ProfileRule::Merge(const shared::port::Settings& local,
                                               const shared::port::Settings& file) const {
  return schema::Merge(local, file);
}

}  // namespace tovu::settings
