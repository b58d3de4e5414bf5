// Error identities of the SIP message layer. Callers test them with
// base::Is(); the texts carry the details.
#pragma once

#include "base/error.hpp"

namespace tovu::platform::sip {

// A URI text that is not a valid sip:/sips: URI.
inline const base::Sentinel ErrInvalidUri{"invalid sip uri"};
// A message whose framing, start line or header lines cannot be read.
inline const base::Sentinel ErrMalformed{"malformed sip message"};
// A message over a size, header-count or line-length limit.
inline const base::Sentinel ErrTooLarge{"sip message too large"};
// A header value that does not match its grammar (typed views).
inline const base::Sentinel ErrBadHeader{"malformed sip header"};
// A header the caller asked for is absent.
inline const base::Sentinel ErrNoHeader{"missing sip header"};

}  // namespace tovu::platform::sip
