// Outgoing calls: placing one and dialing the voicemail box.
#include "application/vorsa/usecase/place_call.hpp"

#include <optional>
#include <string>
#include <utility>

#include "domain/vorsa/media/media.hpp"

namespace tovu::usecase {

// What can refuse the call without leaving traces comes first: gate, permission, account, target
// and call limit. From CreateSession on, a failure path has to undo what was built so far, at
// first the bare media handle, after Add the registry entry too.
base::Result<std::string> PlaceCall::Execute(const Context& ctx, const PlaceCallInput& in) const {
  if (auto st = requireOutbound(); !st) return base::Fail(st.error());
  if (auto st = requirePermission(vport::kPermDial); !st) return base::Fail(st.error());

  auto acc = resolveAccount(ctx, in.AccountID);
  if (!acc) return base::Fail(acc.error());
  auto target = resolveTarget(*acc, in.Target);
  if (!target) return base::Fail(target.error());

  // Not atomic with Add below: two calls placed at the same moment may both
  // pass a limit that admits one more.
  if (auto st = focus().CanAdmit(Registry->Len()); !st) {
    return base::Fail(base::Errorf("place call: {}", st.error()));
  }

  auto id = newCallID();
  if (!id) return base::Fail(id.error());

  // An outgoing call has no remote offer yet, so the local description that comes back here is
  // what the INVITE carries as its SDP.
  auto session = Media->CreateSession(ctx, vport::SessionSpec{id->String(), "", in.WithVideo, ""});
  if (!session) return base::Fail(base::Errorf("place call: media: {}", session.error()));
  const vport::MediaSessionHandle handle = session->Handle;

  auto c = call::NewOutbound(*id, acc->ID(), *target, "", now());
  if (!c) {
    // Nothing in the registry refers to the session yet, so it has to be closed by its handle
    // before returning.
    Media->Close(handle);
    return base::Fail(base::Errorf("place call: {}", c.error()));
  }
  // The call object is moved from here on; later steps reach it through its ID.
  Registry->Add(std::move(*c), handle);
  openMediaSession(*id, session->Local);

  // Before the INVITE, so that only the new call is active when it connects.
  holdOthers(ctx, *id);

  const std::string targetText = target->String();
  vport::InviteRequest req;
  req.Account = vport::SnapshotOf(*acc);
  req.Target = targetText;
  req.SDP = vport::SdpOf(session->Local.SDP);
  req.WithVideo = in.WithVideo;
  req.Replaces = in.Replaces;
  // May stash and publish a context for the new call, so it comes after Add. A tracking failure
  // yields no headers and does not stop the call.
  req.CallHeaders = outboundCallHeaders(ctx, *id, targetText, in.ConsultOfCallID, in.MovementType);

  // The far end may report before Invite returns: those reports are held
  // until the handle is bound below and replayed then, in order.
  Registry->BeginInvite();
  auto dialog = Sip->Invite(ctx, req);
  if (!dialog) {
    (void)Registry->FinishInvite(*id, std::nullopt);
    // Both helpers get just the ID, so they run while the call is still registered; Remove has to
    // stay last.
    closeMedia(*id);
    logTerminatedOnce(*id, call::TerminationCause(call::CauseKind::NetworkError, 0));
    // Dropped with its recorded "call:created": the call was never announced.
    Registry->Remove(*id);
    return base::Fail(base::Errorf("place call: invite: {}", dialog.error()));
  }
  if (!Registry->FinishInvite(*id, *dialog)) {
    // Hung up while the INVITE was on its way: the hang-up left the CANCEL
    // to this side.
    if (auto st = Sip->Cancel(ctx, *dialog); !st) {
      log().Warn("place call: cancel after hangup failed", {{"call", id->String()}, {"err", st.error()}});
    }
    // A 2xx among the held reports still gets its BYE.
    replayHeldReports(*dialog);
    // Still a success for the caller, although the ID belongs to a call that has already ended.
    return id->String();
  }
  // The recorded events, "call:created" among them, go out once the INVITE was accepted for
  // sending and before the held reports, so listeners hear of the call before its progress.
  publishDrained(*id);
  log().Info("call placed", {{"call", id->String()},
                             {"target", targetText},
                             {"origin", in.Origin.empty() ? std::string("unknown") : in.Origin}});
  replayHeldReports(*dialog);
  return id->String();
}

std::vector<vport::HeaderPair> PlaceCall::outboundCallHeaders(const Context& ctx, const call::ID& id,
                                                              std::string_view target,
                                                              std::string_view consultOfCallID,
                                                              std::string_view movementType) const {
  if (!Track) return {};
  vport::TrackIDs ids;
  // A consult call is registered as a movement of its primary. If the primary has no stashed
  // ContactID, it is registered as a plain outgoing call instead.
  if (!consultOfCallID.empty()) {
    if (const std::string cid = primaryCID(consultOfCallID); !cid.empty()) {
      auto moved = Track->RegisterMovement(ctx, cid, target, movementType);
      if (!moved) {
        log().Warn("track: register movement failed -- dialing without CID/HID", {{"err", moved.error()}});
        return {};
      }
      ids = std::move(*moved);
    }
  }
  // Also reached when a movement succeeded but brought no CtrlUUID; its IDs are then replaced as a
  // whole.
  if (ids.CtrlUUID.empty()) {
    auto out = Track->RegisterOutbound(ctx, target);
    if (!out) {
      log().Warn("track: register outbound failed -- dialing without CID/HID", {{"err", out.error()}});
      return {};
    }
    ids = std::move(*out);
  }
  // CtrlUUID decides whether there is a context. With just CtrlID "ctrl-1" and HistID "hist-1" two
  // headers are sent, but nothing is stashed or published.
  if (!ids.CtrlUUID.empty()) {
    vport::CallContext cc;
    cc.ContactID = ids.CtrlUUID;
    cc.HistoryID = ids.HistUUID;
    Registry->StashContext(id, cc);
    auto e = std::make_shared<call::EventCallContext>();
    e->CallID = id;
    e->ContactID = ids.CtrlUUID;
    e->HistoryID = ids.HistUUID;
    e->At = now();
    publish(std::move(e));
  }

  std::vector<vport::HeaderPair> headers;
  auto add = [&](std::string_view name, const std::string& value) {
    if (!value.empty()) headers.emplace_back(std::string(name), value);
  };
  // CtrlUUID and HistUUID each go out under two header names, and an empty ID leaves its header
  // out.
  add(vport::kHeaderCallCID, ids.CtrlUUID);
  add(vport::kHeaderCallHID, ids.HistUUID);
  add(vport::kHeaderAgentCtrlID, ids.CtrlID);
  add(vport::kHeaderAgentHistID, ids.HistID);
  add(vport::kHeaderAgentCtrlUUID, ids.CtrlUUID);
  add(vport::kHeaderAgentHistUUID, ids.HistUUID);
  return headers;
}

std::string PlaceCall::primaryCID(std::string_view callID) const {
  auto id = call::ParseID(callID);
  if (!id) return {};
  return Registry->Context(*id).ContactID;
}

base::Result<std::string> DialVoicemail::Execute(const Context& ctx, const DialVoicemailInput& in) const {
  // Checked here as well as in PlaceCall, so that a disabled module is reported before the account
  // lookup. The dial permission is checked by PlaceCall.
  if (auto st = requireOutbound(); !st) return base::Fail(st.error());
  auto acc = resolveAccount(ctx, in.AccountID);
  if (!acc) return base::Fail(base::Errorf("dial voicemail: {}", acc.error()));
  const std::optional<dialstring::DialString> mailbox = acc->VoicemailNumber();
  if (!mailbox || mailbox->IsZero()) {
    return base::Fail(base::Errorf("{}: account has no voicemail number configured", ErrInvalidInput));
  }
  PlaceCallInput place;
  // The resolved ID is passed on, not in.AccountID: that may be empty, and a second lookup of the
  // default could meet a different account than the one the mailbox was read from.
  place.AccountID = acc->ID().String();
  place.Target = mailbox->String();
  place.Origin = "voicemail";
  return PlaceCall{*this}.Execute(ctx, place);
}

}  // namespace tovu::usecase
