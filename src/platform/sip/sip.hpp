// The SIP stack's message layer: URIs, the message model with its typed
// header views, the parsers for datagrams and streams, and the printer.
#pragma once

#include "platform/sip/errors.hpp"   // IWYU pragma: export
#include "platform/sip/message.hpp"  // IWYU pragma: export
#include "platform/sip/parse.hpp"    // IWYU pragma: export
#include "platform/sip/uri.hpp"      // IWYU pragma: export
#include "platform/sip/values.hpp"   // IWYU pragma: export
