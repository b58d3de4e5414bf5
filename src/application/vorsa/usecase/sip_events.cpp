// Call-related SIP events: the incoming-INVITE decision and its timers,
// incoming REFERs, and the dialog changes that move calls through their
// states.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "application/vorsa/usecase/place_call.hpp"
#include "application/vorsa/usecase/policy_store.hpp"
#include "application/vorsa/usecase/sip_events.hpp"
#include "domain/shared/sipuri/sipuri.hpp"

namespace tovu::usecase {

namespace {

using call::CauseKind;
using call::State;
using std::chrono::milliseconds;

constexpr int kTemporarilyUnavailable = 480;
constexpr int kBadRequest = 400;
// Besides refusing an INVITE when identifiers cannot be made, this stands in for a failed dialog
// without a code when REFER progress is reported.
constexpr int kServerError = 500;
constexpr int kMovedTemporarily = 302;
constexpr int kDecline = 603;
// Tone lengths: 2.5 s of busy tone after a refused outgoing call, and 1 s of notice tone once an
// automatic answer has gone through.
constexpr milliseconds kBusyToneFor{2500};
constexpr milliseconds kNoticeToneFor{1000};

vport::InviteDecision Reject(int code) {
  vport::InviteDecision d;
  d.Action = vport::ActionReject;
  d.RejectCode = code;
  return d;
}

vport::InviteDecision Redirect(std::string to) {
  vport::InviteDecision d;
  d.Action = vport::ActionRedirect;
  d.RedirectTo = std::move(to);
  return d;
}

// Announces an offer that never becomes a registered call, so the event carries the caller's
// details instead of a call ID. The target is empty for a plain refusal and holds the resolved
// address for a forward.
void PublishRejected(const Deps& d, const vport::IncomingInvite& inv, int code, std::string why,
                     std::string target) {
  auto ev = std::make_shared<call::EventCallRejectedByPolicy>();
  ev->From = inv.From;
  ev->FromDisplay = inv.FromDisplay;
  ev->Code = code;
  ev->Why = std::move(why);
  ev->Target = std::move(target);
  ev->At = d.now();
  d.publish(std::move(ev));
}

std::shared_ptr<call::EventCallContext> ContextEvent(const call::ID& id, const vport::CallContext& c, call::Time at) {
  auto ev = std::make_shared<call::EventCallContext>();
  ev->CallID = id;
  ev->ContactID = c.ContactID;
  ev->HistoryID = c.HistoryID;
  ev->ProtocolID = c.ProtocolID;
  ev->QueueID = c.QueueID;
  ev->QueueName = c.QueueName;
  ev->GroupID = c.GroupID;
  ev->GroupName = c.GroupName;
  ev->Name = c.Name;
  ev->Phone = c.Phone;
  ev->Email = c.Email;
  ev->Document = c.Document;
  ev->ExternalCode = c.ExternalCode;
  ev->ExternalOrder = c.ExternalOrder;
  ev->DID = c.DID;
  ev->TID = c.TID;
  ev->RID = c.RID;
  ev->MID = c.MID;
  ev->WID = c.WID;
  ev->NID = c.NID;
  ev->IdentID = c.IdentID;
  ev->Type = c.Type;
  ev->Class = c.Class;
  // Metadata is optional in the context; without it the event's own field keeps its default.
  if (c.Metadata) ev->Metadata = *c.Metadata;
  ev->At = at;
  return ev;
}

// The cause of a failed dialog. An incoming call that was never answered and
// rang out is missed, not busy: the SIP layer reports the ring-out as 486,
// but a real 486 can only come from the network on an outgoing call.
call::TerminationCause FailedCause(const vport::DialogStateChange& ch, bool inbound, State before) {
  // All four conditions must hold. An incoming call that rang out with this code gives NoAnswer,
  // while the same code on an outgoing call falls through to the switch and gives Busy.
  if (inbound && before == State::IncomingRinging && ch.Code == kBusyHere && ch.Reason == vport::kReasonRingTimeout) {
    return {CauseKind::NoAnswer, 0};
  }
  switch (ch.Code) {
    // A failure that brought no status code counts as a network error.
    case 0:
      return {CauseKind::NetworkError, 0};
    case 408:
    case 504:
      return {CauseKind::NoAnswer, 0};
    case kBusyHere:
      return {CauseKind::Busy, 0};
    case 487:
      return {CauseKind::Canceled, 0};
    case kDecline:
      return {CauseKind::Declined, 0};
    default:
      // Only this branch keeps the status code: 503 gives Failed with 503, while the named kinds
      // above carry 0.
      return {CauseKind::Failed, ch.Code};
  }
}

using ToneSeq = std::shared_ptr<std::atomic<std::uint64_t>>;

// Starts a tone and gives its number in the intake's tone sequence (a tone
// that did not start takes no number: whatever played goes on).
base::Result<std::uint64_t> StartTone(vport::TonePlayer& tones, const ToneSeq& seq, vport::ToneKind kind) {
  if (auto st = tones.StartTone(kind); !st) return base::Fail(st.error());
  // The new number also disarms older delayed stops: if the counter goes from 4 to 5, a pending
  // stop that holds 4 no longer matches and leaves the new tone playing.
  return ++*seq;
}

// Stops the tone after delay unless another tone was started meanwhile.
void StopToneLater(const Deps& d, const ToneSeq& seq, std::uint64_t mine, std::chrono::nanoseconds delay) {
  // The action shares ownership of the counter, so the comparison still works if the intake has
  // gone. A direct StopTone elsewhere does not advance the counter, so the delayed stop still runs
  // in that case.
  d.schedule(delay, [tones = d.Tones, seq, mine] {
    if (seq->load() == mine) tones->StopTone();
  });
}

// The no-answer forward timer: only a call that still rings is redirected.
void ForwardNoAnswer(const Deps& d, const call::ID& id, const vport::DialogHandle& dialog,
                     const std::string& target) {
  // Stays false when the callback does not run, so a call that has already left the registry is
  // not forwarded.
  bool ringing = false;
  (void)d.Registry->With(id, [&](call::Call& c) -> base::Status {
    ringing = c.State() == State::IncomingRinging;
    return {};
  });
  if (!ringing) return;
  // For a 302 the reason argument is the redirect target.
  if (auto st = d.Sip->Respond(Context::Background(), dialog, kMovedTemporarily, target, std::nullopt); !st) {
    d.log().Warn("no-answer forward: 302 failed", {{"call", id.String()}, {"err", st.error()}});
    // The call is terminated only after the 302 was accepted for sending; on failure it is left in
    // the state it had.
    return;
  }
  d.log().Info("incoming call forwarded (no answer)", {{"call", id.String()}, {"target", target}});
  d.terminate(id, call::TerminationCause(CauseKind::Forwarded, 0));
}

}  // namespace

// ---------------------------------------------------------------- incoming INVITE

vport::InviteDecision SipEvents::OnIncomingInvite(const Context& /*ctx*/, const vport::IncomingInvite& invite) {
  // 1. Module gate.
  if (!inboundAllowed()) {
    log().Info("incoming call refused: vorsa not available (rbac/pause)", {{"from", invite.From}});
    return Reject(kTemporarilyUnavailable);
  }

  // 2. Policy decision.
  std::optional<vport::InviteDecision> hooked;
  // These four stay unset when the Decide hook is in charge, so the busy forward, the automatic
  // answer and the no-answer forward below apply to policy decisions only.
  std::optional<AutoAnswerPlan> autoAnswer;
  std::string busyTarget;
  std::string noAnswerTarget;
  std::chrono::nanoseconds noAnswerAfter{0};
  // The hook wins over the stored policies. With neither present the call simply rings, still
  // subject to the line limit.
  if (Decide) {
    vport::InviteDecision dec = Decide(invite);
    // A refusal or redirect from the hook is final: it returns before the line limit, and no event
    // or history entry is written here.
    if (dec.Action == vport::ActionReject || dec.Action == vport::ActionRedirect) return dec;
    // Other decisions are held back and returned at the very end, once the call is registered; the
    // line limit and the later checks can still refuse it.
    hooked = std::move(dec);
  } else if (Policies) {
    // One snapshot serves both the plan and the forward targets read below, so the two come from
    // the same settings even if the policies change during this call.
    const PolicySnapshot snap = Policies->Snapshot();
    const call::PlanDecision plan = snap.Planner().Plan(
        call::InboundOffer{invite.From, invite.FromDisplay, invite.IntercomRequest, invite.IntercomAfterMs});
    switch (plan.Kind) {
      case call::PlanReject:
        log().Info("incoming call rejected by policy", {{"from", invite.From}, {"code", plan.Code}, {"why", plan.Why}});
        PublishRejected(*this, invite, plan.Code, plan.Why, "");
        // The history tells a blocked caller apart from other policy refusals by the planner's
        // reason text, so that text must stay exactly "blocked" for the entry to be filed as such.
        logRejectedOffer(plan.Why == "blocked" ? history::Result::Blocked : history::Result::Declined, invite);
        return Reject(plan.Code);
      // Unconditional forwarding returns before the line limit is checked, so it works with all
      // lines taken. The event, the history entry and the redirect share one resolved target.
      case call::PlanForward: {
        std::string target = resolveForward(invite.AccountID, plan.Target);
        log().Info("incoming call forwarded (always)", {{"from", invite.From}, {"target", target}});
        PublishRejected(*this, invite, kMovedTemporarily, plan.Why, target);
        logRejectedOffer(history::Result::Forwarded, invite);
        return Redirect(std::move(target));
      }
      case call::PlanAutoAnswer:
        // Only remembered here. It is armed in step 11, since the timer needs the call's ID and
        // the call must be registered first.
        autoAnswer = AutoAnswerPlan{plan.After, plan.MuteMic, plan.Beep};
        if (plan.Why == "intercom") {
          log().Info("intercom auto answer (trusted domain)",
                     {{"from", invite.From}, {"after", plan.After}, {"muteMic", plan.MuteMic}});
        }
        break;
      case call::PlanRing:
        break;
    }
    busyTarget = snap.Forward.Busy();
    noAnswerTarget = snap.Forward.NoAnswer();
    noAnswerAfter = snap.Forward.NoAnswerTimeout();  // 20 s when unset
  }

  // 3-5. Line limit, with busy forwarding.
  if (auto admitted = focus().CanAdmitInbound(Registry->Len(), inboundCount()); !admitted) {
    // A busy target turns the line-limit refusal into a redirect. The history entry then says
    // Forwarded rather than Busy, and an event is published, which the plain refusal does not do.
    if (!busyTarget.empty()) {
      std::string target = resolveForward(invite.AccountID, busyTarget);
      log().Info("incoming call forwarded (busy)", {{"from", invite.From}, {"target", target}});
      PublishRejected(*this, invite, kMovedTemporarily, "busy-forward", target);
      logRejectedOffer(history::Result::Forwarded, invite);
      return Redirect(std::move(target));
    }
    log().Info("incoming call refused: line limit", {{"from", invite.From}});
    logRejectedOffer(history::Result::Busy, invite);
    return Reject(kBusyHere);
  }

  // 6. Account: an unparseable one is refused by the aggregate below.
  account::ID accountID;
  if (auto acc = account::ParseID(invite.AccountID)) {
    accountID = *acc;
  } else {
    log().Warn("incoming invite: account id does not parse", {{"account", invite.AccountID}});
  }

  // 7. Caller.
  auto from = sipuri::Parse(invite.From);
  if (!from) {
    log().Warn("incoming invite: unparseable From, rejecting", {{"from", invite.From}});
    // A bad From is the sender's error and gets 400, whereas identifiers that cannot be made are
    // this side's failure and get 500.
    return Reject(kBadRequest);
  }

  // 8. Identifiers.
  auto id = newCallID();
  auto dialogID = call::NewDialogID(invite.Dialog, "", "");
  if (!id || !dialogID) return Reject(kServerError);

  // 9. Aggregate. The platform's caller name, when given, wins over From's.
  const std::string& display = invite.Context.Name.empty() ? invite.FromDisplay : invite.Context.Name;
  auto c = call::NewIncoming(*id, accountID, *from, display, *dialogID, now());
  if (!c) {
    log().Warn("incoming invite: aggregate rejected", {{"err", c.error()}});
    return Reject(kBadRequest);
  }

  // 10. Registration.
  Registry->Add(std::move(*c), "");
  // Binding comes after Add because later dialog reports find the call through this handle. The
  // offer body is stored as well before events are drained, so a listener that reacts at once
  // finds both.
  Registry->BindDialog(*id, invite.Dialog);
  Registry->StashOffer(*id, invite.SDP.Body);
  publishDrained(*id);
  if (!invite.Context.Empty()) {
    Registry->StashContext(*id, invite.Context);
    publish(ContextEvent(*id, invite.Context, now()));
  }
  // Ringing starts for automatically answered calls too; it covers the delay until the answer.
  startRing();
  log().Info("incoming call", {{"call", id->String()}, {"from", from->String()}, {"journey", invite.JourneyID}});

  // 11. Automatic answer.
  if (autoAnswer) {
    log().Info("auto answer armed", {{"call", id->String()}, {"after", autoAnswer->After}});
    armAutoAnswer(*id, *autoAnswer);
  }

  // 12. No-answer forwarding.
  if (!noAnswerTarget.empty()) {
    // Resolved when the timer is armed, so a change to the account or its registrar during the
    // ringing does not alter where the call goes.
    std::string target = resolveForward(invite.AccountID, noAnswerTarget);
    log().Info("no-answer forward armed", {{"call", id->String()}, {"target", target}, {"after", noAnswerAfter}});
    // Nothing here cancels this timer when the call is answered or ends; ForwardNoAnswer looks at
    // the state when it fires and does nothing unless the call still rings. The captures are
    // copies because the invite will be gone by then.
    schedule(noAnswerAfter, [d = Deps(*this), callID = *id, dialog = invite.Dialog, target]() {
      ForwardNoAnswer(d, callID, dialog, target);
    });
  }

  // 13. Ring; call control answers automatically itself.
  return hooked.value_or(vport::InviteDecision{});
}

// Waits for the planned delay, answers, then mutes, then beeps. Muting and the beep depend on a
// successful answer, so a call that was answered by hand or hung up during the delay gets neither
// from here.
void SipEvents::armAutoAnswer(const call::ID& id, const AutoAnswerPlan& plan) const {
  // The action holds its own copy of the dependencies: it may outlive this
  // value's caller, never this value's ports.
  schedule(plan.After, [d = Deps(*this), seq = toneSeq_, id, plan]() {
    const AnswerCall answer{d};
    // AnswerCall refuses a call that no longer rings before touching anything.
    if (auto st = answer.Execute(Context::Background(), id.String(), false); !st) {
      d.log().Debug("auto answer skipped", {{"call", id.String()}, {"err", st.error()}});
      return;
    }
    if (plan.MuteMic) {
      if (auto st = applyMute(d, id.String(), true); !st) {
        d.log().Warn("intercom: mic-muted start failed", {{"call", id.String()}, {"err", st.error()}});
      }
    }
    if (plan.Beep && d.Tones) {
      // A beep that does not start is passed over: without a tone number there is nothing to stop
      // later.
      if (auto mine = StartTone(*d.Tones, seq, vport::ToneNotice)) StopToneLater(d, seq, *mine, kNoticeToneFor);
    }
  });
}

// Falls back to the target as configured whenever a step fails: an account ID that does not parse,
// an unknown account or an unusable target. For example, 200 normally becomes user 200 at the
// registrar's host, but stays plain 200 if the account is not found.
std::string SipEvents::resolveForward(std::string_view accountID, std::string_view target) const {
  auto id = account::ParseID(accountID);
  if (!id) return std::string(target);
  auto acc = Accounts->ByID(Context::Background(), *id);
  if (!acc) return std::string(target);
  auto uri = resolveTarget(*acc, target);
  if (!uri) return std::string(target);
  return uri->String();
}

// ---------------------------------------------------------------- incoming REFER

bool SipEvents::OnIncomingRefer(const Context& ctx, const vport::IncomingRefer& refer) {
  const auto id = Registry->CallByDialog(refer.Dialog);
  if (!id) return false;
  // A REFER makes this side place a call, so it is honoured only on an answered call, active or on
  // hold. The flag stays false if the call has gone from the registry.
  bool trusted = false;
  (void)Registry->With(*id, [&](call::Call& c) -> base::Status {
    trusted = c.State() == State::Established || c.State() == State::OnHold;
    return {};
  });
  if (!trusted) {
    log().Info("incoming refer refused: call not in a trusted state", {{"dialog", refer.Dialog}});
    return false;
  }

  // The referred call goes through the ordinary outgoing path, on the account the REFER came in
  // on. True is returned only if that call started.
  PlaceCallInput in;
  in.AccountID = refer.AccountID;
  in.Target = refer.TargetURI;
  in.Replaces = refer.Replaces;
  in.Origin = "refer";
  const PlaceCall place{static_cast<const Deps&>(*this)};
  auto placed = place.Execute(ctx, in);
  if (!placed) {
    log().Warn("incoming refer: referred call failed to start", {{"target", refer.TargetURI}, {"err", placed.error()}});
    return false;
  }
  const call::ID newID(*placed);
  {
    std::lock_guard lock(referMu_);
    // Keyed by the new call, with the dialog that carried the REFER as the value. Each later
    // change of the new call looks here to find whom to tell.
    referJobs_[newID] = refer.Dialog;
  }
  log().Info("incoming refer accepted",
             {{"target", refer.TargetURI}, {"call", newID.String()}, {"referred-by", refer.ReferredBy}});
  return true;
}

// Counts referred calls whose final status has not yet been seen; a provisional status leaves the
// entry in place.
std::size_t SipEvents::PendingReferJobs() const {
  std::lock_guard lock(referMu_);
  return referJobs_.size();
}

// Translates changes of a referred call into SIP status codes for the peer that sent the REFER. A
// call that proceeds and then fails with 404 yields 180, then 404, and the second removes the
// entry. Kinds outside the switch, such as early media, return before the map is touched.
void SipEvents::reportReferProgress(const Context& ctx, const call::ID& id, const vport::DialogStateChange& change) {
  int code = 0;
  bool final = true;
  switch (change.Kind) {
    case vport::DialogProceeding:
      code = 180;
      final = false;
      break;
    case vport::DialogAnswered:
      code = 200;
      break;
    case vport::DialogFailed:
      code = change.Code != 0 ? change.Code : kServerError;
      break;
    case vport::DialogCanceled:
      code = 487;
      break;
    default:
      return;
  }
  vport::DialogHandle referDialog;
  {
    // Lookup and removal share one lock, so two final reports cannot both find the entry. The lock
    // ends with this block and is not held while the notification is sent.
    std::lock_guard lock(referMu_);
    auto it = referJobs_.find(id);
    if (it == referJobs_.end()) return;
    referDialog = it->second;
    // The entry goes with the first final status, whether it is told or not.
    if (final) referJobs_.erase(it);
  }
  if (!Refer) return;
  if (auto st = Refer->NotifyReferStatus(ctx, referDialog, code); !st) {
    log().Warn("refer progress notify failed", {{"code", code}, {"err", st.error()}});
  }
}

// ---------------------------------------------------------------- dialog changes

void SipEvents::OnDialogStateChanged(const Context& ctx, const vport::DialogStateChange& change) {
  // A report that overtook its INVITE waits for the handle to be bound;
  // PlaceCall replays it then. The held copy outlives the adapter's context.
  if (Registry->HoldReport(change.Dialog,
                           [this, change] { applyDialogChange(Context::Background(), change); })) {
    return;
  }
  applyDialogChange(ctx, change);
}

// The call ID serves the logs only and may be empty, as it is when the registry no longer links
// the dialog to a call. A failed BYE is logged and not retried here.
void SipEvents::byeAnswered(const Context& ctx, const vport::DialogHandle& dialog, std::string_view callID) const {
  log().Info("dialog: 2xx for a call already ended -- sending bye", {{"call", callID}, {"dialog", dialog}});
  if (auto st = Sip->Bye(ctx, dialog); !st) {
    log().Warn("dialog: bye after late 2xx failed", {{"call", callID}, {"err", st.error()}});
  }
}

void SipEvents::applyDialogChange(const Context& ctx, const vport::DialogStateChange& change) {
  // 1. The peer answered a call this side has already hung up (its CANCEL
  // crossed the 2xx): CANCEL changes nothing there, only BYE ends it.
  const auto found = Registry->CallByDialog(change.Dialog);
  // Reports for an unknown handle are dropped, except an answer on a dialog the registry remembers
  // as ended. That one needs a BYE, or the peer would stay connected to nobody.
  if (!found) {
    if (change.Kind == vport::DialogAnswered && Registry->DialogEnded(change.Dialog)) {
      byeAnswered(ctx, change.Dialog, "");
    }
    return;
  }
  const call::ID id = *found;

  // 2. Connected line.
  if (change.Kind == vport::DialogConnectedLine) {
    // This kind and DTMF return early: they carry no state change, so the media, transition and
    // tone steps must not run for them.
    applyConnectedLine(id, change);
    return;
  }

  // 3. DTMF by SIP INFO.
  if (change.Kind == vport::DialogInfoDtmf) {
    const call::Time t = now();
    // For this kind the code field holds a character, not a SIP status: 53 is the digit 5.
    // Characters that NewDtmfSignal refuses are dropped without a log entry.
    auto sig = call::NewDtmfSignal(static_cast<char32_t>(change.Code), call::DtmfDirection::Received, t);
    if (!sig || !Bus) return;
    publish(std::make_shared<call::EventDtmfReceived>(id, sig->Digit(), t));
    return;
  }

  // 4. The peer's description.
  const vport::MediaSessionHandle media = Registry->Media(id).value_or("");
  if (change.SDP && !media.empty()) {
    // The description is applied before the transition, so a call whose media is refused ends
    // without first being marked as answered.
    auto negotiated = Media->ApplyRemoteSdp(ctx, media, vport::RemoteSdp{change.SDP->Body});
    if (!negotiated) {
      if (base::Is(negotiated.error(), vport::ErrIncompatibleSdp)) {
        log().Warn("dialog: peer answer failed media security -- hanging up",
                   {{"call", id.String()}, {"err", negotiated.error()}});
        // Still ringing out: CANCEL. Answered (now or before): BYE, since a
        // CANCEL would leave the peer connected. Either way the call ends as
        // refused media (failed 488), not as cancelled.
        PeerLeg leg = PeerLeg::Confirmed;
        if (change.Kind != vport::DialogAnswered) {
          (void)Registry->With(id, [&](call::Call& c) -> base::Status {
            if (c.State() == State::Dialing || c.State() == State::Proceeding || c.State() == State::EarlyMedia) {
              leg = PeerLeg::OutgoingEarly;
            }
            return {};
          });
        }
        refuseMedia(ctx, id, leg, change.Dialog);
        return;
      }
      // Other media errors do not end the call: control goes on to the transition, so an answer is
      // still recorded as an answer.
      log().Warn("dialog: apply remote sdp failed", {{"call", id.String()}, {"err", negotiated.error()}});
    } else {
      const bool early = change.Kind == vport::DialogProceeding || change.Kind == vport::DialogEarlyMedia;
      // Insecure media on a call that requires it: the call was ended there.
      if (!applyNegotiatedMedia(ctx, id, *negotiated, early ? PeerLeg::OutgoingEarly : PeerLeg::Confirmed)) return;
    }
  }

  // 5. Transition.
  State before = State::Terminated;
  bool outgoing = false;
  bool ends = false;
  call::TerminationCause cause;
  const call::Time t = now();
  // State and direction are read in the same callback that makes the transition, so later steps
  // see exactly the state it started from. The captured variables carry the outcome to the tone,
  // recording and teardown steps.
  auto transition = Registry->With(id, [&](call::Call& c) -> base::Status {
    before = c.State();
    outgoing = c.Direction() == call::Direction::Outbound;
    switch (change.Kind) {
      case vport::DialogProceeding:
        return c.MarkProceeding(t);
      case vport::DialogEarlyMedia:
        return c.MarkEarlyMedia(t);
      case vport::DialogAnswered:
        return c.MarkAnswered(t);
      case vport::DialogFailed:
        ends = true;
        cause = FailedCause(change, !outgoing, before);
        return c.Terminate(cause, t);
      case vport::DialogEnded:
        ends = true;
        cause = call::TerminationCause(CauseKind::Normal, 0);
        return c.Terminate(cause, t);
      case vport::DialogCanceled:
        ends = true;
        cause = call::TerminationCause(CauseKind::Canceled, 0);
        return c.Terminate(cause, t);
      case vport::DialogRemoteHold:
        return c.SetRemoteHeld(true, t);
      case vport::DialogRemoteResume:
        return c.SetRemoteHeld(false, t);
      // A transfer this side asked for: 200 ends this call as transferred, 300 and above reports
      // the failure and keeps the call, and other codes, such as 100, leave the state alone.
      case vport::DialogReferProgress:
        if (change.Code == 200) {
          ends = true;
          cause = call::TerminationCause(CauseKind::Transferred, 0);
          return c.Terminate(cause, t);
        }
        if (change.Code >= 300) return c.TransferFailed(change.Code, t);
        return {};
      default:  // trying
        return {};
    }
  });
  if (!transition) {
    const bool gone = base::Is(transition.error(), callreg::ErrCallNotRegistered);
    // Ended by this side meanwhile (a hang-up that chose CANCEL): the 2xx
    // still needs its BYE.
    if (change.Kind == vport::DialogAnswered && (gone || before == State::Terminated)) {
      byeAnswered(ctx, change.Dialog, id.String());
      return;
    }
    // Gone meanwhile (ended by another path): nothing left to do.
    if (gone) return;
    // A rejected transition does not return. The following steps still run, but with ended false,
    // so tones and REFER progress may be handled while the teardown is skipped.
    log().Warn("dialog: transition rejected",
               {{"call", id.String()}, {"kind", vport::String(change.Kind)}, {"err", transition.error()}});
  }
  // Wanting to end is not enough: if Terminate was refused, the call counts as still alive and
  // stays registered.
  const bool ended = ends && transition.has_value();

  // 6. Tones.
  progressTones(id, outgoing, before, ended, change);

  // 7. Automatic recording once answered.
  if (change.Kind == vport::DialogAnswered && before != State::Established && transition) autoRecordIfPolicy(id);

  // 8. Progress of a call this side placed for a REFER.
  reportReferProgress(ctx, id, change);

  // 9. Progress of a REFER this side sent.
  if (change.Kind == vport::DialogReferProgress) {
    // Provisional transfer codes are published straight from here, because the transition above
    // does nothing for them.
    if (change.Code >= 1 && change.Code <= 199) {
      publish(std::make_shared<call::EventCallTransferProgress>(id, change.Code, t));
    }
    if (ended) {
      if (auto st = Sip->Bye(ctx, change.Dialog); !st) {
        log().Warn("transfer: bye after 200 sipfrag failed", {{"call", id.String()}, {"err", st.error()}});
      }
      // An attended transfer has a second call, the consult leg, which is hung up as well once the
      // transfer succeeded. The pair is looked up here while this call is still registered. A
      // consult leg that has already ended is normal and is logged as information only.
      if (auto consult = Registry->TransferPair(id)) {
        const HangupCall hangup{static_cast<const Deps&>(*this)};
        if (auto st = hangup.Execute(ctx, consult->String(), 0); !st) {
          log().Info("transfer: consult leg already gone", {{"consult", consult->String()}, {"err", st.error()}});
        }
      }
    } else if (change.Code >= 300) {
      // The transfer failed, so both calls live on. Without dropping the pair, a later successful
      // transfer of this call would also hang up the former consult call.
      Registry->UnpairTransfer(id);
    }
  }

  // 10. The peer held or resumed: follow with the media direction.
  if ((change.Kind == vport::DialogRemoteHold || change.Kind == vport::DialogRemoteResume) && !media.empty()) {
    // Both sides can hold at once. If the peer resumes while this side is still OnHold, hold stays
    // true and the media remains held; otherwise a resume sets it to false. A hold by the peer
    // always sets it.
    bool hold = true;
    if (change.Kind == vport::DialogRemoteResume) {
      bool heldHere = false;
      (void)Registry->With(id, [&](call::Call& c) -> base::Status {
        heldHere = c.State() == State::OnHold;
        return {};
      });
      hold = heldHere;
    }
    if (auto st = Media->SetHold(media, hold); !st) {
      log().Warn("dialog: remote-hold media failed", {{"call", id.String()}, {"err", st.error()}});
    }
  }

  // 11.
  publishDrained(id);

  // 12. Teardown.
  if (!ended) return;
  // The ring is stopped only for a call that ended unanswered; one that was answered earlier has a
  // different state before the end.
  if (!outgoing && before == State::IncomingRinging) stopRingFor(id);
  logTerminatedOnce(id, cause);
  stopRecordingIfActive(id);
  closeMedia(id);
  // Removal comes last: history, recording and media above are all handled by the call's ID while
  // it is still registered.
  Registry->Remove(id);
}

void SipEvents::applyConnectedLine(const call::ID& id, const vport::DialogStateChange& change) const {
  auto uri = sipuri::Parse(change.PeerURI);
  if (!uri) {
    log().Warn("colp: unparseable connected-line uri",
               {{"call", id.String()}, {"uri", change.PeerURI}, {"err", uri.error()}});
    return;
  }
  bool changed = false;
  const call::Time t = now();
  (void)Registry->With(id, [&](call::Call& c) -> base::Status {
    // Repeated reports of the same peer are common enough to matter here: unless UpdatePeer says
    // something changed, no event is published and nothing is logged.
    changed = c.UpdatePeer(*uri, change.PeerDisplay, t);
    return {};
  });
  if (!changed) return;
  publishDrained(id);
  log().Info("colp: connected line updated", {{"call", id.String()}, {"peer", uri->String()}});
}

// Plays call progress for outgoing calls only, and does nothing without a tone player. It needs
// the state before the transition, because afterwards an ended call no longer shows whether it was
// still being set up.
void SipEvents::progressTones(const call::ID& id, bool outgoing, State before, bool ended,
                              const vport::DialogStateChange& change) const {
  if (!outgoing || !Tones) return;
  if (ended) {
    const bool settingUp = before == State::Dialing || before == State::Proceeding || before == State::EarlyMedia;
    // Busy tone is for a refusal during setup: a 603 while Proceeding plays it for 2.5 s, while a
    // 404, or the end of an established call, just stops whatever is playing.
    if (change.Kind == vport::DialogFailed && (change.Code == kBusyHere || change.Code == kDecline) && settingUp) {
      if (auto mine = StartTone(*Tones, toneSeq_, vport::ToneBusy)) {
        StopToneLater(*this, toneSeq_, *mine, kBusyToneFor);
      }
      return;
    }
    Tones->StopTone();
    return;
  }
  switch (change.Kind) {
    case vport::DialogProceeding:
      // With a description the early media plays instead.
      if (change.SDP) return;
      // Ringback gets no delayed stop. It plays until early media, an answer or the end of the
      // call stops it, or another tone takes over.
      if (auto st = StartTone(*Tones, toneSeq_, vport::ToneRingback); !st) {
        log().Warn("tones: ringback failed", {{"call", id.String()}, {"err", st.error()}});
      }
      return;
    case vport::DialogEarlyMedia:
    case vport::DialogAnswered:
      Tones->StopTone();
      return;
    default:
      return;
  }
}

}  // namespace tovu::usecase
