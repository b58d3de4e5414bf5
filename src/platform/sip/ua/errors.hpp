// Error identities of the SIP transports, transactions and user agent.
// Callers tell them apart with base::Is(); a context's end shows as
// base::ErrCanceled or base::ErrDeadlineExceeded wrapped in the error.
#pragma once

#include "base/error.hpp"
#include "platform/sip/message.hpp"

namespace tovu::platform::sip {

// A message could not be delivered: no route, connection refused or lost,
// TLS handshake or certificate check failed.
inline const base::Sentinel ErrTransport{"sip transport failure"};
// Within ErrTransport: the peer's host or port could not be reached (a
// connection refused, an ICMP error for a datagram, no route).
inline const base::Sentinel ErrUnreachable{"peer unreachable"};
// No final response before Timer B/F (64*T1).
inline const base::Sentinel ErrTimeout{"sip transaction timed out"};
// The transaction was ended by its owner or by the user agent.
inline const base::Sentinel ErrTerminated{"sip transaction terminated"};
// The user agent was closed.
inline const base::Sentinel ErrClosed{"sip user agent closed"};
// A final non-2xx response ended the exchange; FinalResponseOf gives it.
inline const base::Sentinel ErrFinalResponse{"sip final response"};
// A challenge that cannot be answered (none, or no supported algorithm).
inline const base::Sentinel ErrAuth{"sip digest authentication"};
// A request the client cannot send as given (wrong transport, bad target).
inline const base::Sentinel ErrBadRequest{"sip request not sendable"};
// A response the server transaction cannot send (after its final one, ...).
inline const base::Sentinel ErrBadResponse{"sip response not sendable"};

// "sip final response: 486 Busy Here", carrying the response.
base::Error FinalResponseError(const Response& resp);
// The final response carried by an error, or nullptr.
const Response* FinalResponseOf(const base::Error& err);

}  // namespace tovu::platform::sip
