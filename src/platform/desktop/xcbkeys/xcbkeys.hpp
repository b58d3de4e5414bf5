// Global hot keys on X11: each key loop opens its own XCB connection and
// thread, grabs its combinations on the root window (under every state of
// Caps Lock and Num Lock, which would otherwise change the combination),
// and reports presses from that thread. XCB rather than Xlib: Xlib's error
// handler is one for the whole process and GTK installs its own.
#pragma once

#include <memory>
#include <string>

#include "platform/desktop/desktop.hpp"

namespace tovu::xcbkeys {

// Grabs keys on `display` (such as ":0"); empty means $DISPLAY.
std::shared_ptr<desktop::Keyboard> New(std::string display = "");

}  // namespace tovu::xcbkeys
