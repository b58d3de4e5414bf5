// Transfers and the local bridge: handing a call's peer to another party by
// REFER (blind, or attended with Replaces of a consult call), and mixing two
// calls locally so the user talks with both peers at once.
//
// The outcome of a REFER arrives later as progress NOTIFYs, applied by the
// SIP event intake: 200 ends the transferred call (and its consult call), a
// failure status returns it to its previous state.
#pragma once

#include <string>

#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

struct BlindTransferInput {
  std::string CallID;
  std::string Target;  // a dial string or a SIP address
};
struct AttendedTransferInput {
  std::string PrimaryCallID;
  std::string ConsultCallID;
};
struct JoinLegsInput {
  std::string CallAID;
  std::string CallBID;
};
struct UnjoinLegsInput {
  std::string KeepCallID;
};
struct LeaveJoinedInput {
  std::string CallID;
};

// Asks the call's peer to call Target. The call stays transferring until the
// REFER's progress arrives.
struct BlindTransfer : Deps {
  base::Status Execute(const Context& ctx, const BlindTransferInput& in) const;
};

// Connects the peer of the primary call with the peer of the consult call:
// a REFER on the primary dialog naming the consult peer with a Replaces of
// the consult dialog.
struct AttendedTransfer : Deps {
  base::Status Execute(const Context& ctx, const AttendedTransferInput& in) const;
};

// Mixes two calls in the media bridge, resuming held legs first.
struct JoinLegs : Deps {
  base::Status Execute(const Context& ctx, const JoinLegsInput& in) const;
};

// Splits a bridge: keeps one leg and puts its partner on hold.
struct UnjoinLegs : Deps {
  base::Status Execute(const Context& ctx, const UnjoinLegsInput& in) const;
};

// Dissolves a bridge and hands the two peers to each other by attended
// transfer (the named call as primary). When the transfer fails the calls
// stay up, no longer bridged.
struct LeaveJoined : Deps {
  base::Status Execute(const Context& ctx, const LeaveJoinedInput& in) const;
};

}  // namespace tovu::usecase
