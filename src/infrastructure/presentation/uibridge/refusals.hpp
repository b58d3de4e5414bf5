// Inside the bridge: how the refusals of the contact and profile services
// reach the page, first matching rule first.
#pragma once

#include <string>

#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

// The operation's code, the error's text as message, and the key of the
// address-book family that names the refusal; a refused method row also
// carries {position} as data.
Result ContactRefusal(std::string code, const base::Error& err);

// A refused profile file or import: its own code and key; a refused account
// also carries {position, name} as data.
Result ProfileRefusal(const base::Error& err);

}  // namespace tovu::uibridge
