// The user's preferences in settings.json, behind the SettingsStore port,
// and the settings block that a profile file embeds. Both use one record and
// one set of reading rules: keys matched regardless of letter case, null as
// absent, absent keys and refused values given fixed fallbacks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

#include "application/shared/port/port.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/log.hpp"

namespace tovu::settings {

// A settings block of a later schema than this build reads.
inline const base::Sentinel ErrNewerBlock{"settings: block written by a newer schema"};

// The schema version this build writes and reads.
inline constexpr std::int64_t kBlockVersion = 1;

// settings.json at a path. Holds no copy: every Load and Update reads the
// file, and every Update rewrites it whole (atomically: a crash leaves the
// old or the new file, never a torn one). A file that cannot be decoded is
// set aside as "<path>.bad" and the defaults are used.
class Store final : public shared::port::SettingsStore {
 public:
  explicit Store(std::filesystem::path path, base::Logger log = {});

  // Never fails: a missing, unreadable or undecodable file gives
  // DefaultSettings.
  base::Result<shared::port::Settings> Load(const base::Context& ctx) override;
  // Reads, applies fn once under the store's lock and writes back. fn must
  // not call this store.
  base::Status Update(const base::Context& ctx, const ChangeFunc& fn) override;

  // Where this store set aside the last file that did not decode; empty
  // when it set none aside. The start tells the person, who would otherwise
  // find their settings back at the defaults without a word.
  std::filesystem::path SetAside() const;

 private:
  shared::port::Settings LoadLocked();
  base::Status WriteLocked(const shared::port::Settings& s);

  std::filesystem::path path_;
  base::Logger log_;
  mutable std::mutex mu_;
  std::filesystem::path setAside_;
};

// The record as a compact JSON block with "version" 1.
base::Result<std::string> EncodeBlock(const shared::port::Settings& s);

// Reads a block strictly: an unknown key, a value of the wrong type or text
// after the block is refused; a block of version 2 or later gives
// ErrNewerBlock. Otherwise the settings file's rules apply.
base::Result<shared::port::Settings> DecodeBlock(std::string_view data);

// Which settings a profile carries and which an import takes, after the
// one table of the settings file: every member is marked there as carried,
// kept on import, or never leaving this machine.
class ProfileRule final : public shared::port::ProfileSettings {
 public:
  shared::port::Settings Portable(const shared::port::Settings& s) const override;
  shared::port::SettingsMerge Merge(const shared::port::Settings& local,
                                    const shared::port::Settings& file) const override;
};

}  // namespace tovu::settings
