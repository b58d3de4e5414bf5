// Page operations over call control: placing, answering and ending calls,
// in-call controls, transfers and the local bridge, the incoming-call
// policies, voicemail, the snapshot and a call's audio levels. Each runs one
// use case and answers its error text under the operation's code.
#include "infrastructure/presentation/uibridge/core.hpp"

namespace tovu::uibridge {

// Named, not anonymous: the package's sources build as one unit.
namespace callops {

// A call the media settings forbid here is worded; other failures keep
// the operation's code alone.
Result CallFailure(std::string code, const base::Error& err) {
  // The sentinel is looked for inside the wrapped error, so added context does not hide it. Moving
  // code in either return is fine, as just one of them runs.
  if (base::Is(err, vorsa::port::ErrSdesNeedsTls)) return FailKey(std::move(code), "error.media.srtpNeedsTls", err.Message());
  return Fail(std::move(code), err);
}

// Turns the status of a use case into the page's answer: Ok without data, or a failure under the
// given code. Going through CallFailure gives each caller the worded SRTP refusal as well.
Result Done(const base::Status& st, std::string_view code) {
  return st ? Ok() : CallFailure(std::string(code), st.error());
}

// Shared by the operations that start a call, so an ordinary, a consultation and a voicemail call
// all answer a callId, or fail as CALL_PLACE_FAILED.
Result NewCall(const base::Result<std::string>& id) {
  if (!id) return CallFailure("CALL_PLACE_FAILED", id.error());
  return Ok(Json{{"callId", *id}});
}

// The origin sent by the page goes through WindowOrigin first and is not handed on as received.
Result PlaceCall(Core& c, std::string accountID, std::string target, std::string origin) {
  usecase::PlaceCallInput in;
  in.AccountID = std::move(accountID);
  in.Target = std::move(target);
  in.Origin = WindowOrigin(origin);
  return NewCall(c.place.Execute(c.bgCtx(), in));
}

// A consultation call of an attended transfer, on the parent call's account
// (the default account when the parent is gone).
Result PlaceConsultCall(Core& c, std::string parentCallID, std::string target, std::string movementType) {
  usecase::PlaceCallInput in;
  // The parent's account is copied inside the callback, while the registry has the call at hand.
  // The status is dropped on purpose: a parent that is gone leaves AccountID empty, and the call
  // is still placed.
  if (const auto& reg = c.d.Calls.Registry) {
    (void)reg->With(call::ID(parentCallID), [&](call::Call& parent) -> base::Status {
      in.AccountID = parent.AccountID().String();
      return {};
    });
  }
  in.Target = std::move(target);
  // parentCallID is moved here, so this has to stay below the registry lookup that reads it.
  in.ConsultOfCallID = std::move(parentCallID);
  in.MovementType = std::move(movementType);
  // A fixed origin set by the bridge, in contrast to PlaceCall, where the page supplies one.
  in.Origin = "window/transfer";
  return NewCall(c.place.Execute(c.bgCtx(), in));
}

Result AnswerCall(Core& c, std::string callID) {
  return Done(c.answer.Execute(c.bgCtx(), callID, false), "CALL_ANSWER_FAILED");
}

Result HangupCall(Core& c, std::string callID) {
  return Done(c.hangup.Execute(c.bgCtx(), callID, 0), "CALL_HANGUP_FAILED");
}

// The page's code is passed on unchanged. A value the use case does not accept comes back as
// CALL_REJECT_FAILED.
Result RejectCall(Core& c, std::string callID, int code) {
  return Done(c.reject.Execute(c.bgCtx(), callID, code), "CALL_REJECT_FAILED");
}

// Here and in the operations below, the braces build the use case's input in place. Values are
// matched by position, not by name.
Result HoldCall(Core& c, std::string callID) {
  return Done(c.hold.Execute(c.bgCtx(), {std::move(callID)}), "CALL_HOLD_FAILED");
}

Result ResumeCall(Core& c, std::string callID) {
  return Done(c.resume.Execute(c.bgCtx(), {std::move(callID)}), "CALL_RESUME_FAILED");
}

Result MuteCall(Core& c, std::string callID) {
  // Mute and unmute run on a background context instead of bgCtx, so cancelling bgCtx does not
  // reach them, unlike hold and resume.
  return Done(c.mute.Execute(base::Context::Background(), {std::move(callID)}), "CALL_MUTE_FAILED");
}

Result UnmuteCall(Core& c, std::string callID) {
  return Done(c.unmute.Execute(base::Context::Background(), {std::move(callID)}), "CALL_UNMUTE_FAILED");
}

Result SendDtmf(Core& c, std::string callID, std::string digit) {
  return Done(c.dtmf.Execute(c.bgCtx(), {std::move(callID), std::move(digit)}), "CALL_DTMF_FAILED");
}

// Blind and attended transfers fail under the same code, so the page has to know which of the two
// it asked for.
Result BlindTransfer(Core& c, std::string callID, std::string target) {
  return Done(c.xfer.Execute(c.bgCtx(), {std::move(callID), std::move(target)}), "CALL_TRANSFER_FAILED");
}

// Both arguments are strings, so swapping primary and consultation call would compile without a
// word. Keep the order in step with the input type.
Result AttendedTransfer(Core& c, std::string primaryCallID, std::string consultCallID) {
  return Done(c.axfer.Execute(c.bgCtx(), {std::move(primaryCallID), std::move(consultCallID)}),
              "CALL_TRANSFER_FAILED");
}

Result JoinLegs(Core& c, std::string callIDA, std::string callIDB) {
  return Done(c.join.Execute(c.bgCtx(), {std::move(callIDA), std::move(callIDB)}), "CALL_JOIN_FAILED");
}

Result UnjoinLegs(Core& c, std::string keepCallID) {
  return Done(c.unjoin.Execute(c.bgCtx(), {std::move(keepCallID)}), "CALL_UNJOIN_FAILED");
}

Result LeaveJoined(Core& c, std::string callID) {
  return Done(c.leave.Execute(c.bgCtx(), {std::move(callID)}), "CALL_LEAVE_FAILED");
}

// An empty mode means "off", so a page that sends no mode turns the feature off instead of being
// refused.
Result SetDnd(Core& c, std::string mode) {
  if (mode.empty()) mode = "off";
  return Done(c.dnd.Execute(c.bgCtx(), {std::move(mode)}), "POLICY_SET_FAILED");
}

// The seconds are not checked here. This and the policy operations below share POLICY_SET_FAILED,
// so the error text is what tells their failures apart.
Result SetAutoAnswer(Core& c, bool enabled, int afterSec) {
  return Done(c.aa.Execute(c.bgCtx(), {enabled, afterSec}), "POLICY_SET_FAILED");
}

Result BlockNumber(Core& c, std::string pattern) {
  return Done(c.block.Execute(c.bgCtx(), {std::move(pattern)}), "POLICY_SET_FAILED");
}

Result UnblockNumber(Core& c, std::string pattern) {
  return Done(c.unblock.Execute(c.bgCtx(), {std::move(pattern)}), "POLICY_SET_FAILED");
}

// The three targets have the same type and are matched by position. Exchanging two of them would
// compile and send calls to the wrong target.
Result SetForwardRules(Core& c, std::string always, std::string busy, std::string noAnswer, int noAnswerTimeoutS) {
  return Done(c.setFwd.Execute(c.bgCtx(), {std::move(always), std::move(busy), std::move(noAnswer), noAnswerTimeoutS}),
              "POLICY_SET_FAILED");
}

Result SetIntercom(Core& c, bool enabled, std::vector<std::string> trustedDomains, bool muteMic) {
  return Done(c.setIC.Execute(c.bgCtx(), {enabled, std::move(trustedDomains), muteMic}), "POLICY_SET_FAILED");
}

// Places a call like PlaceCall does, but is given just an account. The success answer carries the
// callId, so the page can follow it as an ordinary call.
Result DialVoicemail(Core& c, std::string accountID) {
  return NewCall(c.dialVM.Execute(c.bgCtx(), {std::move(accountID)}));
}

Result Snapshot(Core& c) { return Ok(c.snapshot()); }

// Levels are a reading, not a command. Without a source, or for a call the source does not know,
// the default levels are answered instead of an error, so a page that polls through the end of a
// call sees no failure.
Result CallLevels(Core& c, std::string callID) {
  AudioLevels levels;
  if (c.d.AudioLevels) {
    if (auto known = c.d.AudioLevels(callID)) levels = *known;
  }
  return Ok(Json{{"tx", levels.Tx}, {"rx", levels.Rx}});
}

}  // namespace callops

// The page's names for these operations. Bind receives the function pointer, so a changed
// parameter list changes what the page has to send.
void addCallOps(std::vector<Op>& ops) {
  using namespace callops;
  ops.push_back(Bind("PlaceCall", &PlaceCall));
  ops.push_back(Bind("PlaceConsultCall", &PlaceConsultCall));
  ops.push_back(Bind("AnswerCall", &AnswerCall));
  ops.push_back(Bind("HangupCall", &HangupCall));
  ops.push_back(Bind("RejectCall", &RejectCall));
  ops.push_back(Bind("HoldCall", &HoldCall));
  ops.push_back(Bind("ResumeCall", &ResumeCall));
  ops.push_back(Bind("MuteCall", &MuteCall));
  ops.push_back(Bind("UnmuteCall", &UnmuteCall));
  ops.push_back(Bind("SendDtmf", &SendDtmf));
  ops.push_back(Bind("BlindTransfer", &BlindTransfer));
  ops.push_back(Bind("AttendedTransfer", &AttendedTransfer));
  ops.push_back(Bind("JoinLegs", &JoinLegs));
  ops.push_back(Bind("UnjoinLegs", &UnjoinLegs));
  ops.push_back(Bind("LeaveJoined", &LeaveJoined));
  ops.push_back(Bind("SetDnd", &SetDnd));
  ops.push_back(Bind("SetAutoAnswer", &SetAutoAnswer));
  ops.push_back(Bind("BlockNumber", &BlockNumber));
  ops.push_back(Bind("UnblockNumber", &UnblockNumber));
  ops.push_back(Bind("SetForwardRules", &SetForwardRules));
  ops.push_back(Bind("SetIntercom", &SetIntercom));
  ops.push_back(Bind("DialVoicemail", &DialVoicemail));
  ops.push_back(Bind("Snapshot", &Snapshot));
  ops.push_back(Bind("CallLevels", &CallLevels));
}

}  // namespace tovu::uibridge
