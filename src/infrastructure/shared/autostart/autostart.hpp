// Starting the program when the user signs in: a desktop entry in the XDG
// autostart folder whose Exec line names the running executable. The entry
// counts as on only when it names this executable and the desktop has not
// switched it off (Hidden=true, or X-GNOME-Autostart-enabled=false as
// desktop settings panels write it).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "application/shared/port/port.hpp"
#include "base/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace tovu::autostart {

inline constexpr std::string_view kFileName = "tovu-phone.desktop";
inline constexpr std::string_view kName = "Tovu Phone";

// The entry's text for the executable at `exe`: its one argument quoted and
// escaped by the desktop-entry rules, so that spaces, quotes, "$", "`",
// "\", "%" and line breaks in the path reach the launcher unchanged.
std::string Entry(std::string_view exe);

struct Parsed {
  // The Exec line split into its arguments; nullopt when there is none or
  // it cannot be split (an unclosed quote).
  std::optional<std::vector<std::string>> Exec;
  // Hidden=true or X-GNOME-Autostart-enabled=false.
  bool SwitchedOff = false;
};

// Reads the [Desktop Entry] group of a desktop entry; other groups,
// comments and localised keys are ignored.
Parsed Parse(std::string_view text);

class Autostart final : public shared::port::Autostart {
 public:
  Autostart(std::shared_ptr<desktop::AutostartFile> file, std::filesystem::path exe);

  // True only when the entry exists, runs exactly this executable and is
  // not switched off. A missing entry is off, with no error.
  base::Result<bool> Enabled() override;
  // On writes the entry afresh (dropping any switch-off); off removes it.
  base::Status SetEnabled(bool on) override;

 private:
  std::shared_ptr<desktop::AutostartFile> file_;
  std::string exe_;
};

// The composition root's: the entry for the running executable in the
// user's autostart folder; nullptr when the executable's path or the
// configuration home is unknown (autostart is then unsupported).
std::shared_ptr<shared::port::Autostart> ForThisProgram();

}  // namespace tovu::autostart
