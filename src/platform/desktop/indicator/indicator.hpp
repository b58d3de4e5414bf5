// The notification-area icon as a StatusNotifierItem with a dbusmenu menu
// (libayatana-appindicator over GTK). Every change is posted to GTK's main
// loop on the default main context, which the program's window runs;
// pictures become PNG files in a private folder of the user's runtime
// folder, which the host reads by name.
//
// What the host shows: the icon's tooltip text is the item's title (the
// protocol has no tooltip of its own), and menu entries carry no tooltips.
// Without a host (no StatusNotifierWatcher on the session bus) the icon is
// not shown; that is logged once and everything else goes on.
#pragma once

#include <memory>
#include <string>

#include "base/log.hpp"
#include "platform/desktop/desktop.hpp"

namespace tovu::indicator {

// `id` names the item on the bus ("tovu-phone").
std::shared_ptr<desktop::Indicator> New(std::string id, base::Logger log = {});

}  // namespace tovu::indicator
