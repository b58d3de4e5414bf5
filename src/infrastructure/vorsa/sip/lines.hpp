// The per-account state the adapter core keeps in its tables. The core
// needs only what is here (the snapshot, the line token, the NAT binding,
// cancellation and the kick); the registration, subscription and presence
// parts add their own state beside it.
#pragma once

#include <atomic>
#include <string>

#include "base/context.hpp"
#include "base/task.hpp"
#include "infrastructure/vorsa/sip/sip.hpp"

namespace tovu::vorsa::sip {

// One registration line.
struct RegLoop {
  port::AccountSnapshot snap;
  std::string line;  // LineToken(snap.AccountID), computed once
  NatBinding nat;
  Context ctx = Context::Background();  // ends when the line is replaced, detached or the adapter stops
  base::CancelFunc cancel;
  base::Kick kick;  // a non-blocking offer: register now
};

// One subscription loop (message-summary).
struct SubscriptionLoop {
  std::atomic<bool> reset_dialog{false};  // start a new subscription dialog on the next round
  Context ctx = Context::Background();
  base::CancelFunc cancel;
  base::Kick kick;
};

// The presence watches and publication of one account.
class PresenceState {
 public:
  virtual ~PresenceState() = default;
  // The local address changed: subscriptions must be renewed from it.
  virtual void AddressMoved() = 0;
  // Ends every watch and the publication; sends nothing.
  virtual void Stop() = 0;
};

}  // namespace tovu::vorsa::sip
