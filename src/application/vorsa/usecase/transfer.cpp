// Blind and attended transfer by REFER.
#include "application/vorsa/usecase/transfer.hpp"

#include "domain/vorsa/call/planner.hpp"

namespace tovu::usecase {

namespace {

// A calling platform may want to know the call moved; nothing is required
// of it, so a failure is only a warning.
void registerMovement(const Deps& d, const Context& ctx, const call::ID& id, std::string_view movement,
                      std::string_view failureMessage) {
  // Tracking is optional, and a call without a contact ID has nothing to register it under; both
  // cases return silently.
  if (!d.Track) return;
  const vport::CallContext cc = d.Registry->Context(id);
  if (cc.ContactID.empty()) return;
  if (auto ids = d.Track->RegisterMovement(ctx, cc.ContactID, "", movement); !ids) {
    d.log().Warn(failureMessage, {{"call", id.String()}, {"err", ids.error()}});
  }
}

// The call's dialog handle, or "call <id> not found" when it has none.
base::Result<vport::DialogHandle> dialogOf(const Deps& d, const call::ID& id) {
  // An unknown call and a call with an empty handle give the same error, so callers can use the
  // returned handle without checking it again.
  auto dialog = d.Registry->Dialog(id);
  if (!dialog || dialog->empty()) return base::Fail(base::Errorf("transfer: {}", errUnknownCall(id)));
  return *dialog;
}

// The REFER could not be sent: the call goes back to where it was.
void undoTransfer(const Deps& d, const call::ID& id) {
  const call::Time t = d.now();
  (void)d.Registry->With(id, [&](call::Call& c) { return c.TransferFailed(0, t); });
  // Events queued by TransferFailed go out here, after those of BeginTransfer, so subscribers see
  // the two steps in order.
  d.publishDrained(id);
}

}  // namespace

// Everything that can be rejected is checked before BeginTransfer changes the call, so those early
// returns need no undo. Success means the REFER was accepted for sending; the outcome of the
// transfer is not awaited here.
base::Status BlindTransfer::Execute(const Context& ctx, const BlindTransferInput& in) const {
  if (auto st = requireVorsa(); !st) return st;
  if (auto st = requirePermission(vport::kPermTransferBlind); !st) return st;
  if (!Refer) return base::Fail(base::Errorf("transfer: {}: refer transport not wired", ErrInvalidInput));
  auto id = call::ParseID(in.CallID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  auto dialog = dialogOf(*this, *id);
  if (!dialog) return base::Fail(dialog.error());

  account::ID accountID;
  // The account ID is copied out so that the account lookup and target resolution run outside the
  // registry callback. The callback itself cannot fail, so an error here means the call went away
  // after dialogOf found it.
  if (auto st = Registry->With(*id, [&](call::Call& c) -> base::Status {
        accountID = c.AccountID();
        return {};
      });
      !st) {
    return base::Fail(base::Errorf("transfer: {}", errUnknownCall(*id)));
  }
  auto acc = Accounts->ByID(ctx, accountID);
  if (!acc) return base::Fail(base::Errorf("{}: {}", ErrAccountNotFound, accountID.String()));
  auto target = resolveTarget(*acc, in.Target);
  if (!target) return base::Fail(target.error());
  const std::string targetText = target->String();

  const call::Time t = now();
  // The call may have changed state since the checks above, so BeginTransfer has the last word. If
  // it refuses, no event is published and no REFER is sent.
  if (auto st = Registry->With(*id, [&](call::Call& c) { return c.BeginTransfer(targetText, t); }); !st) {
    return base::Fail(base::Errorf("transfer: {}", st.error()));
  }
  publishDrained(*id);

  // The empty second field means no dialog is to be replaced; the attended transfer fills it from
  // DialogReplaces.
  if (auto st = Refer->Refer(ctx, *dialog, vport::ReferTarget{targetText, ""}); !st) {
    undoTransfer(*this, *id);
    return base::Fail(base::Errorf("transfer: refer: {}", st.error()));
  }
  registerMovement(*this, ctx, *id, "blind", "track: register blind failed");
  log().Info("blind transfer referred", {{"call", id->String()}, {"target", targetText}});
  return {};
}

// The primary's peer is referred to the consult's peer. With bob on the primary call and carol on
// the consult call, bob receives a REFER naming carol's address plus the consult dialog his new
// call is to replace.
base::Status AttendedTransfer::Execute(const Context& ctx, const AttendedTransferInput& in) const {
  if (auto st = requireOutbound(); !st) return st;
  if (auto st = requirePermission(vport::kPermTransferAttended); !st) return st;
  if (!Refer) return base::Fail(base::Errorf("transfer: {}: refer transport not wired", ErrInvalidInput));
  auto primary = call::ParseID(in.PrimaryCallID);
  if (!primary) return base::Fail(base::Errorf("{}: primary call id", ErrInvalidInput));
  auto consult = call::ParseID(in.ConsultCallID);
  if (!consult) return base::Fail(base::Errorf("{}: consult call id", ErrInvalidInput));
  if (*primary == *consult) {
    return base::Fail(base::Errorf("transfer: {}: primary and consult are the same call", call::ErrValidation));
  }
  auto primaryDialog = dialogOf(*this, *primary);
  if (!primaryDialog) return base::Fail(primaryDialog.error());
  auto consultDialog = dialogOf(*this, *consult);
  if (!consultDialog) return base::Fail(consultDialog.error());

  // Both calls locked together (in ascending ID order, whatever the order
  // asked) so the pair is checked as one consistent picture.
  std::string target;
  if (auto st = Registry->WithPair(*primary, *consult,
                                   [&](call::Call& p, call::Call& c) -> base::Status {
                                     if (auto v = call::TransferCoordinator{}.ValidatePair(&p, &c); !v) return v;
                                     // Copied while both calls are held, because the references
                                     // must not be used after WithPair returns.
                                     target = c.Remote().String();
                                     return {};
                                   });
      !st) {
    return base::Fail(base::Errorf("transfer: {}", st.error()));
  }

  // Fetched before BeginTransfer, so a failure here leaves the primary call as it was.
  auto replaces = Refer->DialogReplaces(*consultDialog);
  if (!replaces) return base::Fail(base::Errorf("transfer: {}", replaces.error()));

  const call::Time t = now();
  // The pair lock has been released by now, so the primary is checked again by its own state
  // change. Only the primary enters the transfer; the consult call is left unchanged here.
  if (auto st = Registry->With(*primary, [&](call::Call& c) { return c.BeginTransfer(target, t); }); !st) {
    return base::Fail(base::Errorf("transfer: {}", st.error()));
  }
  // The pairing is recorded before the REFER goes out, so it is already in place when reports
  // about the transfer arrive. In return, a failed send must remove it as well as undo the call
  // state.
  Registry->PairTransfer(*primary, *consult);
  publishDrained(*primary);

  if (auto st = Refer->Refer(ctx, *primaryDialog, vport::ReferTarget{target, *replaces}); !st) {
    Registry->UnpairTransfer(*primary);
    undoTransfer(*this, *primary);
    return base::Fail(base::Errorf("transfer: refer: {}", st.error()));
  }
  log().Info("attended transfer referred",
             {{"primary", primary->String()}, {"consult", consult->String()}, {"target", target}});
  return {};
}

// Takes the local side out of a two-call bridge by splitting the bridge and then running an
// attended transfer between the two calls, so that their peers talk directly.
base::Status LeaveJoined::Execute(const Context& ctx, const LeaveJoinedInput& in) const {
  auto id = call::ParseID(in.CallID);
  if (!id) return base::Fail(base::Errorf("{}: call id", ErrInvalidInput));
  auto partner = Registry->JoinedWith(*id);
  if (!partner) return base::Fail(base::Error(fmt::format("leave: call {} is not in a bridge", id->String())));

  if (Bridge) {
    // A call without media yields an empty handle. A failed unjoin is only logged, and the
    // registry pairing is dropped all the same.
    const vport::MediaSessionHandle a = Registry->Media(*id).value_or("");
    const vport::MediaSessionHandle b = Registry->Media(*partner).value_or("");
    if (auto st = Bridge->Unjoin(a, b); !st) log().Warn("leave: bridge unjoin", {{"err", st.error()}});
  }
  Registry->UnpairJoin(*id, *partner);
  const call::Time t = now();
  // Both calls leave the bridge, so each gets its own event, with the same time.
  publish(std::make_shared<call::EventCallUnjoined>(*id, t));
  publish(std::make_shared<call::EventCallUnjoined>(*partner, t));

  // AttendedTransfer registers no movement itself, so it is done here, before the transfer and
  // whatever its result.
  registerMovement(*this, ctx, *id, "pendulum-leave", "track: register pendulum-leave failed");
  // The call that asked to leave acts as the primary, so its peer gets the REFER and the partner's
  // dialog is the one to be replaced.
  return AttendedTransfer{*this}.Execute(ctx, AttendedTransferInput{id->String(), partner->String()});
}

}  // namespace tovu::usecase
