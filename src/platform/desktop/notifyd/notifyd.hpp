// Desktop notifications through libnotify (the freedesktop notification
// service on the session bus), under the program's name.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/desktop/desktop.hpp"

namespace tovu::notifyd {

inline constexpr std::string_view kAppName = "Tovu Phone";

// Bodies reach a server that reads markup escaped, so text from callers
// (a SIP display name) shows as written and cannot carry links or images.
// libnotify follows a server that restarts through the default main
// context, which the program's GTK loop runs.
std::shared_ptr<desktop::Notifier> New();

// `text` as notification markup that shows it unchanged.
std::string EscapeMarkup(std::string_view text);

}  // namespace tovu::notifyd
