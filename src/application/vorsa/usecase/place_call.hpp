// Starting and ending calls: placing an outgoing call (and dialing the
// voicemail box), answering, rejecting and hanging up. Each returns errors
// and never throws on bad input; the edges map the errors to
// CALL_PLACE_FAILED, CALL_ANSWER_FAILED, CALL_REJECT_FAILED and
// CALL_HANGUP_FAILED.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "application/vorsa/usecase/deps.hpp"

namespace tovu::usecase {

struct PlaceCallInput {
  std::string AccountID;  // empty: the default outbound account
  // A SIP URI with a user, or a number or user name completed on the
  // account's registrar.
  std::string Target;
  bool WithVideo = false;
  std::string Replaces;         // Replaces value of the INVITE; empty: none
  std::string ConsultOfCallID;  // the primary call of an attended transfer
  std::string MovementType;     // passed to the calling platform for a consult call
  std::string Origin;           // what started the call ("voicemail", "refer", ...); log only
};

// An outgoing call: the other established calls go on hold before the
// INVITE. The call stays in dialing; the SIP event intake moves it on. When
// the INVITE cannot be sent the call is logged failed and forgotten without
// any event (the calls put on hold stay held).
struct PlaceCall : Deps {
  // The new call's ID.
  base::Result<std::string> Execute(const Context& ctx, const PlaceCallInput& in) const;

  // The tracking headers of the INVITE; none without a CallTrack.
  std::vector<vport::HeaderPair> outboundCallHeaders(const Context& ctx, const call::ID& id, std::string_view target,
                                                     std::string_view consultOfCallID,
                                                     std::string_view movementType) const;
  // The ContactID stashed for that call; empty when the text is not a call
  // ID or nothing is stashed.
  std::string primaryCID(std::string_view callID) const;
};

struct DialVoicemailInput {
  std::string AccountID;  // empty: the default outbound account
};

// A call to the account's mailbox number.
struct DialVoicemail : Deps {
  base::Result<std::string> Execute(const Context& ctx, const DialVoicemailInput& in) const;
};

// Answers a ringing incoming call. An offer the media engine cannot accept
// is answered 488 and the call ends failed(488).
struct AnswerCall : Deps {
  base::Status Execute(const Context& ctx, std::string_view callID, bool withVideo = false) const;
};

// Refuses a ringing incoming call with code (0 means 486; otherwise 400 to
// 699); the call ends declined.
struct RejectCall : Deps {
  base::Status Execute(const Context& ctx, std::string_view callID, int code = 0) const;
};

// Ends a call in any phase before terminating: CANCEL while an outgoing call
// is being set up, a rejection (rejectCode, 0 means 486) while an incoming
// one rings, BYE once connected. The call is ended locally and forgotten
// before this returns, whatever the peer answers.
struct HangupCall : Deps {
  base::Status Execute(const Context& ctx, std::string_view callID, int rejectCode = 0) const;
};

// The reason phrase sent with a rejection: the standard phrase of the code
// ("Busy Here", "Decline", "Not Found", ...), or "Rejected" for a code that
// has none.
std::string_view RejectReason(int code);

}  // namespace tovu::usecase
