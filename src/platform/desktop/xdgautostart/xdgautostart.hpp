// The sign-in start entry of an XDG desktop: a .desktop file in the
// autostart folder of the user's configuration home, which desktops read
// when the user signs in.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/desktop/desktop.hpp"

namespace tovu::xdgautostart {

inline const base::Sentinel ErrNoConfigHome{"no configuration home (neither XDG_CONFIG_HOME nor HOME is set)"};

using Getenv = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> Environ(std::string_view name);

// $XDG_CONFIG_HOME/autostart, else $HOME/.config/autostart; a relative
// XDG_CONFIG_HOME counts as unset, as the base-directory rules say.
base::Result<std::filesystem::path> Dir(const Getenv& getenv = Environ);

// The file `name` (such as "tovu-phone.desktop") in that folder.
base::Result<std::unique_ptr<desktop::AutostartFile>> New(std::string_view name, const Getenv& getenv = Environ);

// The file at `path`.
std::unique_ptr<desktop::AutostartFile> AtPath(std::filesystem::path path);

// The absolute path of the running executable; nullopt when the system does
// not say. An executable replaced on disk since it started still answers
// its path.
std::optional<std::filesystem::path> ExecutablePath();

}  // namespace tovu::xdgautostart
